"""Model registries, artifact provisioning and model configuration through the module functions."""
import copy
import hashlib
import json
import os
import warnings

import pytest

from quorvex import _native

from batch_support import options, write_png

MODEL_ENV = ("QUORVEX_CONFIG", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "USERPROFILE", "QUORVEX_MODELS_DIR",
             "QUORVEX_MODEL_CACHE", "QUORVEX_MODELS_REGISTRY", "QUORVEX_MODELS_RUNTIME_LIBRARY",
             "QUORVEX_MODELS_EMBEDDING_CONTRACT")
HEX = "a" * 64
INVALID = "invalid vision input: "
PADDLE = {
    "schema": "quorvex-paddle-ocr.v1", "cache": "models",
    "detection": {"role": "detection", "version": "e" * 40, "format": "onnx", "url": "https://x/" + "e" * 40,
                  "bytes": 10, "sha256": HEX, "license": "Apache-2.0"},
    "recognition": {"role": "recognition", "version": "f" * 40, "format": "onnx", "url": "https://x/" + "f" * 40,
                    "bytes": 10, "sha256": HEX, "license": "Apache-2.0"},
    "dictionary": {"role": "dictionary", "version": "f" * 40, "format": "checkpoint",
                   "url": "https://x/" + "f" * 40 + "/dict.txt", "bytes": 10, "sha256": HEX, "license": "Apache-2.0"},
    "license_evidence": "declared upstream",
}
EMBEDDING = {
    "schema": "quorvex-embedding-model.v1", "family": "dinov2-small",
    "artifact": {"role": "image", "version": "v", "format": "onnx", "url": "https://x", "bytes": 10, "sha256": HEX,
                 "license": "Apache-2.0"},
    "input": "pixel_values", "output": "embedding", "size": [224, 224], "mean": [0.5, 0.5, 0.5],
    "std": [0.5, 0.5, 0.5], "dimensions": 384,
}
TESSERACT = {
    "schema": "quorvex-tesseract.v1", "executable": "/usr/bin/tesseract", "executable_sha256": "sha256:" + HEX,
    "version": "5.3.0", "version_output_sha256": "sha256:" + HEX, "tessdata": "/t", "models": {}, "psm": 6,
    "timeout_ms": 1000,
}


def model(ident="m1", content=b"graph bytes"):
    return {
        "id": ident, "task": "face_detection", "version": "v1", "code_license": "MIT", "weights_license": "MIT",
        "source_url": "https://example.org/m", "runtime": "onnx",
        "input": {"adapter": "yunet-v1", "preprocessing": "native pixels", "resolution": [320, 240], "color": "BGR",
                  "scale": 1, "mean": [0, 0, 0], "std": [1, 1, 1], "image_input": "input", "output": "boxes"},
        "artifacts": [{"role": "graph", "revision": "r1", "url": "https://example.org/g", "bytes": len(content),
                       "sha256": hashlib.sha256(content).hexdigest(), "license": "MIT"}],
    }


BASE = {"schema": "quorvex-model-registry.v1", "models": [model()],
        "contracts": {"ocr": PADDLE, "text": TESSERACT, "vectors": EMBEDDING}}


def at(path, value):
    def edit(doc):
        node = doc
        for key in path[:-1]:
            node = node[key]
        node[path[-1]] = value
    return edit


def in_model(key, value):
    return at(["models", 0] + (key if isinstance(key, list) else [key]), value)


def in_artifact(key, value):
    return at(["models", 0, "artifacts", 0, key], value)


def many_models(n):
    return lambda doc: doc.__setitem__("models", [model(f"m{i}") for i in range(n)])


def second_artifact(**changes):
    def edit(doc):
        extra = dict(doc["models"][0]["artifacts"][0], **changes)
        doc["models"][0]["artifacts"].append(extra)
    return edit


# Each rule of the registry validation broken once, in the order the rules run.
BROKEN = [
    ("contract id", at(["contracts", "bad id"], TESSERACT), INVALID + "contract id"),
    ("contract schema", at(["contracts", "ocr", "schema"], "quorvex-paddle-ocr.v2"),
     INVALID + "unknown registry contract schema"),
    ("contract reads", at(["contracts", "text", "extra"], 1),
     "vision JSON: unknown field `extra`, expected one of `schema`, `executable`, `executable_sha256`, `version`, "
     "`version_output_sha256`, `tessdata`, `models`, `psm`, `timeout_ms`, `review_status`"),
    ("PP-OCR rules", at(["contracts", "ocr", "cache"], ""),
     INVALID + "invalid configuration: invalid PP-OCRv5 graph/dictionary/licence contract"),
    ("embedding rules", at(["contracts", "vectors", "dimensions"], 4097),
     INVALID + "invalid configuration: invalid embedding export interface"),
    ("registry schema", at(["schema"], "quorvex-model-registry.v2"), INVALID + "registry schema/count"),
    ("model count", many_models(65), INVALID + "registry schema/count"),
    ("model id", in_model("id", "a b"), INVALID + "invalid model contract: a b"),
    ("unique id", lambda doc: doc["models"].append(model("m1")), INVALID + "invalid model contract: m1"),
    ("task", in_model("task", ""), INVALID + "invalid model contract: m1"),
    ("version", in_model("version", ""), INVALID + "invalid model contract: m1"),
    ("code licence", in_model("code_license", "GPL-3.0"), INVALID + "invalid model contract: m1"),
    ("weights licence", in_model("weights_license", "mit"), INVALID + "invalid model contract: m1"),
    ("source url", in_model("source_url", "http://example.org/m"), INVALID + "invalid model contract: m1"),
    ("runtime", in_model("runtime", "tensorrt"), INVALID + "invalid model contract: m1"),
    ("artifact count", in_model("artifacts", []), INVALID + "invalid model contract: m1"),
    ("preprocessing", in_model(["input", "preprocessing"], ""), INVALID + "invalid model contract: m1"),
    ("image input", in_model(["input", "image_input"], ""), INVALID + "invalid model contract: m1"),
    ("output", in_model(["input", "output"], ""), INVALID + "invalid model contract: m1"),
    ("adapter", in_model(["input", "adapter"], "yunet-v2"), INVALID + "invalid model contract: m1"),
    ("colour", in_model(["input", "color"], "rgb"), INVALID + "invalid model contract: m1"),
    ("finite scale", in_model(["input", "scale"], 1e39), INVALID + "invalid model contract: m1"),
    ("positive std", in_model(["input", "std"], [1, 0, 1]), INVALID + "invalid model contract: m1"),
    ("resolution", in_model(["input", "resolution"], [4097, 1]), INVALID + "invalid model contract: m1"),
    ("parity digest form", in_model("parity_sha256", "A" * 64), INVALID + "invalid model contract: m1"),
    ("parity artifact", in_model("parity_sha256", HEX),
     INVALID + "parity digest requires a separately pinned parity artifact"),
    ("artifact role", in_artifact("role", "graph/1"), INVALID + "invalid artifact: m1"),
    ("unique role", second_artifact(), INVALID + "invalid artifact: m1"),
    ("artifact revision", in_artifact("revision", ""), INVALID + "invalid artifact: m1"),
    ("artifact url", in_artifact("url", "http://example.org/g"), INVALID + "invalid artifact: m1"),
    ("artifact size", in_artifact("bytes", 0), INVALID + "invalid artifact: m1"),
    ("artifact digest", in_artifact("sha256", HEX.upper()), INVALID + "invalid artifact: m1"),
    ("artifact licence", in_artifact("license", "Unlicense"), INVALID + "invalid artifact: m1"),
]


@pytest.fixture
def clean_env(tmp_path, monkeypatch):
    for name in MODEL_ENV:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    return monkeypatch


def write_registry(path, doc):
    path.write_text(json.dumps(doc))
    return str(path)


def quietly(call):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return call()


def test_the_base_registry_is_valid_on_every_road(tmp_path, clean_env):
    path = write_registry(tmp_path / "registry.json", BASE)
    quietly(lambda: _native.Analyzer(registry=path))
    assert quietly(lambda: _native.pull_models([], registry=path)) == {"models": [],
                                                                       "schema": "quorvex-model-status.v1"}
    clean_env.setenv("QUORVEX_MODELS_REGISTRY", path)
    write_png(tmp_path / "src" / "a.png")
    [receipt] = _native.batch(tmp_path / "src", tmp_path / "out", options(["tofu"]))
    assert receipt["sections"][0]["command"] == "tofu"


@pytest.mark.parametrize("rule, edit, message", BROKEN, ids=[b[0] for b in BROKEN])
def test_broken_registries_are_refused_on_every_road(tmp_path, clean_env, rule, edit, message):
    doc = copy.deepcopy(BASE)
    edit(doc)
    path = write_registry(tmp_path / "registry.json", doc)
    exception = _native.InputError
    code = "invalid_json" if message.startswith("vision JSON: ") else "invalid_vision_input"
    for call in (lambda: _native.Analyzer(registry=path), lambda: _native.pull_models(["m1"], registry=path)):
        with pytest.raises(exception) as info:
            quietly(call)
        assert (info.value.code, str(info.value)) == (code, message)
    clean_env.setenv("QUORVEX_MODELS_REGISTRY", path)
    write_png(tmp_path / "src" / "a.png")
    with pytest.raises(_native.AnalysisError) as info:
        _native.batch(tmp_path / "src", tmp_path / "out", options(["tofu"]))
    assert str(info.value) == "invalid configuration: " + message
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("text, reader_message", [
    ('{"schema": "quorvex-model-registry.v1"}', "missing field `models`"),
    ('{"schema": "quorvex-model-registry.v1", "models": [], "models": []}', "duplicate field `models`"),
    ('{"schema": "quorvex-model-registry.v1", "models": [], "contracts": null}',
     "invalid type: null, expected a map"),
    ('{"schema": "quorvex-model-registry.v1", "models": []} []', "trailing characters"),
])
def test_documents_that_do_not_read(tmp_path, clean_env, text, reader_message):
    path = tmp_path / "registry.json"
    path.write_text(text)
    for call in (lambda: _native.Analyzer(registry=str(path)), lambda: _native.pull_models([], registry=str(path))):
        with pytest.raises(_native.InputError) as info:
            quietly(call)
        assert info.value.code == "invalid_json"
        assert str(info.value).startswith("vision JSON: " + reader_message + " at line ")
    clean_env.setenv("QUORVEX_MODELS_REGISTRY", str(path))
    write_png(tmp_path / "src" / "a.png")
    with pytest.raises(_native.AnalysisError) as info:
        _native.batch(tmp_path / "src", tmp_path / "out", options(["tofu"]))
    assert str(info.value).startswith("report JSON error: " + reader_message + " at line ")


def test_registry_files_that_are_not_regular_are_refused_without_waiting(tmp_path, clean_env):
    fifo = tmp_path / "registry.fifo"
    os.mkfifo(fifo)
    with pytest.raises(_native.AnalysisError) as info:
        quietly(lambda: _native.pull_models([], registry=str(fifo)))
    assert (info.value.code, str(info.value)) == ("io_error", "vision IO: not a regular file")


@pytest.mark.parametrize("state", ["missing", "truncated", "wrong digest", "correct"])
def test_provisioning_never_downloads_whatever_the_store_holds(tmp_path, clean_env, state):
    content = b"graph bytes"
    store = tmp_path / "models"
    store.mkdir()
    name = store / hashlib.sha256(content).hexdigest()
    if state != "missing":
        name.write_bytes({"truncated": content[:-1], "wrong digest": b"graph bytez", "correct": content}[state])
    before = {p.name: p.read_bytes() for p in store.iterdir()}
    path = write_registry(tmp_path / "registry.json", {"schema": "quorvex-model-registry.v1", "models": [model()]})
    clean_env.setenv("QUORVEX_MODELS_DIR", str(store))
    clean_env.setenv("QUORVEX_MODELS_REGISTRY", path)
    with pytest.raises(_native.ModelError) as info:
        _native.pull_models(["m1"])
    assert (info.value.code, str(info.value)) == ("vision_unavailable",
                                                  "vision capability unavailable: compile local-models to download")
    assert {p.name: p.read_bytes() for p in store.iterdir()} == before
    with pytest.raises(_native.ModelError) as info:
        _native.pull_models(["m2", "m1"])
    assert str(info.value) == "vision capability unavailable: m2: reviewed artifact pins/export contract required"
    assert _native.pull_models([]) == {"models": [], "schema": "quorvex-model-status.v1"}


def entry(value, kind="default", **source):
    return {"source": dict(kind=kind, **source), "value": value}


def test_model_config_from_the_environment(tmp_path, clean_env):
    home = tmp_path / "home"
    cases = [
        ({}, "dir", entry(str(home / ".cache/quorvex/models"))),
        ({"XDG_CACHE_HOME": "/cache"}, "dir", entry("/cache/quorvex/models")),
        ({"QUORVEX_MODEL_CACHE": "/c"}, "dir", entry("/c", "env", name="QUORVEX_MODEL_CACHE")),
        ({"QUORVEX_MODELS_DIR": "", "QUORVEX_MODEL_CACHE": "/c"}, "dir",
         entry("/c", "env", name="QUORVEX_MODEL_CACHE")),
        ({"QUORVEX_MODELS_DIR": "/d", "QUORVEX_MODEL_CACHE": "/c"}, "dir",
         entry("/d", "env", name="QUORVEX_MODELS_DIR")),
        ({"QUORVEX_MODELS_REGISTRY": "rel/reg.json"}, "registry",
         entry("rel/reg.json", "env", name="QUORVEX_MODELS_REGISTRY")),
        ({"QUORVEX_MODELS_RUNTIME_LIBRARY": "/lib.so"}, "runtime_library",
         entry("/lib.so", "env", name="QUORVEX_MODELS_RUNTIME_LIBRARY")),
        ({"QUORVEX_MODELS_EMBEDDING_CONTRACT": "c.json"}, "embedding_contract",
         entry("c.json", "env", name="QUORVEX_MODELS_EMBEDDING_CONTRACT")),
    ]
    for env, key, expected in cases:
        for name in MODEL_ENV:
            clean_env.delenv(name, raising=False)
        for name, value in env.items():
            clean_env.setenv(name, value)
        record = _native.model_config()
        assert record[key] == expected, env
        assert record["config_file"] is None


@pytest.mark.parametrize("where", ["XDG_CONFIG_HOME", "HOME", "QUORVEX_CONFIG"])
def test_model_config_from_the_user_configuration_file(tmp_path, clean_env, where):
    home = tmp_path / "home"
    file = {"XDG_CONFIG_HOME": tmp_path / "xdg" / "quorvex" / "config.toml",
            "HOME": home / ".config" / "quorvex" / "config.toml",
            "QUORVEX_CONFIG": tmp_path / "elsewhere.toml"}[where]
    if where == "XDG_CONFIG_HOME":
        clean_env.setenv("XDG_CONFIG_HOME", str(tmp_path / "xdg"))
    if where == "QUORVEX_CONFIG":
        clean_env.setenv("QUORVEX_CONFIG", str(file))
    file.parent.mkdir(parents=True, exist_ok=True)
    file.write_text('[models]\ndir = "/abs/models"\nregistry = "reg.json"\nruntime_library = "~/rt.so"\n'
                    'embedding_contract = ""\n')
    record = _native.model_config()
    source = {"kind": "config_file", "path": str(file)}
    assert record["config_file"] == str(file)
    assert record["dir"] == {"source": source, "value": "/abs/models"}
    assert record["registry"] == {"source": source, "value": str(file.parent / "reg.json")}
    assert record["runtime_library"] == {"source": source, "value": str(file.parent / "~" / "rt.so")}
    assert record["embedding_contract"] == {"source": source, "value": str(file.parent) + "/"}
    # An environment variable wins over the file, and the file's entry is then not looked at.
    file.write_text('[models]\ndir = 5\n')
    clean_env.setenv("QUORVEX_MODELS_DIR", "/env")
    assert _native.model_config()["dir"] == entry("/env", "env", name="QUORVEX_MODELS_DIR")
    clean_env.delenv("QUORVEX_MODELS_DIR")
    with pytest.raises(_native.InputError) as info:
        _native.model_config()
    assert (info.value.code, str(info.value)) == ("invalid_media_options",
                                                  "invalid configuration: [models].dir must be a path string")


def test_model_config_file_that_is_not_a_regular_file(tmp_path, clean_env):
    fifo = tmp_path / "config.fifo"
    os.mkfifo(fifo)
    clean_env.setenv("QUORVEX_CONFIG", str(fifo))
    with pytest.raises(_native.InputError) as info:
        _native.model_config()
    assert str(info.value) == f"invalid configuration: reading config file {fifo}: not a regular file"


def test_arguments_replace_the_configuration_after_a_warning(tmp_path, clean_env):
    good = write_registry(tmp_path / "good.json", {"schema": "quorvex-model-registry.v1", "models": [model()]})
    broken = write_registry(tmp_path / "broken.json", {"schema": "other", "models": []})
    clean_env.setenv("QUORVEX_MODELS_REGISTRY", broken)
    with pytest.raises(_native.InputError):
        _native.pull_models([])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert _native.pull_models([], model_dir=str(tmp_path), registry=good) == {
            "models": [], "schema": "quorvex-model-status.v1"}
        _native.Analyzer(registry=good)
    assert [(w.category, str(w.message)) for w in caught] == [
        (DeprecationWarning, "model_dir= is deprecated; use QUORVEX_MODELS_DIR or [models].dir (see "
                             "quorvex.model_config()). It keeps working and will not be removed before 0.4.0"),
        (DeprecationWarning, "registry= is deprecated; use QUORVEX_MODELS_REGISTRY or [models].registry. "
                             "It keeps working and will not be removed before 0.4.0"),
        (DeprecationWarning, "registry= is deprecated; use QUORVEX_MODELS_REGISTRY or [models].registry. "
                             "It keeps working and will not be removed before 0.4.0"),
    ]
    # The record reports the configuration as resolved; arguments never reach it.
    assert _native.model_config()["registry"] == entry(broken, "env", name="QUORVEX_MODELS_REGISTRY")

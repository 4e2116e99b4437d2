"""Text arguments that are not UTF-8, through every entry point of the module:
a path given as str with the lone surrogates that os.fsdecode makes of a file
name that is not UTF-8 names that very file; a surrogate in a text that is not
a path is a ValueError naming its argument; a value of a wrong type where a
path goes is a TypeError naming the argument and the types it takes."""
import hashlib
import json
import os
import warnings

import pytest

from quorvex import _native

from batch_support import png_bytes
from test_index import contract, core_save, registry

RAW = b"caf\xe9-\xff"          # not UTF-8
BAD = "x\udcff"               # what os.fsdecode makes of b"x\xff", in a text that is not a path


@pytest.fixture
def world(tmp_path, monkeypatch):
    """A folder whose name is not UTF-8, holding an image, a registry with an
    embedding contract and an index directory, all under names that are not UTF-8."""
    for name in ("QUORVEX_CONFIG", "QUORVEX_MODELS_DIR", "QUORVEX_MODELS_REGISTRY", "QUORVEX_MODEL_CACHE"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    root = os.path.join(os.fsencode(tmp_path), RAW)
    os.mkdir(root)
    image = os.path.join(root, RAW + b".png")
    with open(image, "wb") as f:
        f.write(png_bytes(12, 9, seed=3))
    reg = os.path.join(root, RAW + b".json")
    with open(reg, "wb") as f:
        f.write(json.dumps(registry(contract(8))).encode())
    (tmp_path / "registry.json").write_text(json.dumps(registry(contract(8))))
    monkeypatch.setenv("QUORVEX_MODELS_REGISTRY", str(tmp_path / "registry.json"))
    analyzer = _native.Analyzer()
    vectors = [[float(i + j) for j in range(8)] for i in range(3)]
    plain_index = core_save(tmp_path, "idx", vectors, ["a", "b", "c"], 8)
    index = core_save(tmp_path, "idx2", vectors, ["a", "b", "c"], 8)
    os.rename(os.fsencode(index), os.path.join(root, RAW + b"-index"))
    w = {name: os.fsdecode(p) for name, p in (("root", root), ("image", image), ("registry", reg),
                                                ("index", os.path.join(root, RAW + b"-index")))}
    w["sha256"] = hashlib.sha256(png_bytes(12, 9, seed=3)).hexdigest()
    os.mkdir(tmp_path / "plain")
    (tmp_path / "plain" / (os.fsdecode(RAW) + ".png").replace("\udce9", "e").replace("\udcff", "y")).write_bytes(
        png_bytes(12, 9, seed=3))
    w["plain"] = str(tmp_path / "plain")
    w["out"] = os.fsdecode(os.path.join(os.fsencode(tmp_path), RAW + b"-out"))
    w["analyzer"] = analyzer
    w["index"] = _native.Index.load(analyzer, str(plain_index))
    return w


def embedding_unavailable(call):
    # The file was read: only the missing embedding model stops the call.
    with pytest.raises(_native.ModelError) as info:
        call()
    assert info.value.code == "embedding_unavailable"


def batch_refuses_the_name(call):
    with pytest.raises(_native.AnalysisError) as info:
        call()
    # Refused before any item runs, naming the path with its bytes escaped.
    text = str(info.value)
    return text.startswith('invalid configuration: batch paths must be UTF-8: "') and "caf\\xe9-\\xff" in text


def deprecated(call):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return call()


PATHS = {
    "analyze_media": lambda w: w["analyzer"].analyze_media(w["image"])["identity"]["data"]["sha256"] == w["sha256"],
    "hash": lambda w: w["analyzer"].hash(w["image"]) == w["analyzer"].hash(png_bytes(12, 9, seed=3)),
    "compare": lambda w: w["analyzer"].compare(w["image"], png_bytes(12, 9, seed=3)) is not None,
    "compare_maps": lambda w: _native.compare_maps(png_bytes(12, 9, seed=3), w["image"])["flip"].shape == (9, 12),
    "embed_image": lambda w: embedding_unavailable(lambda: w["analyzer"].embed_image(w["image"])) is None,
    # The batch names its files in its receipts and section arguments as
    # text: the folders are refused for their names, an output folder before
    # it is made.
    "batch out": lambda w: batch_refuses_the_name(lambda: _native.batch(w["plain"], w["out"]))
    and not os.path.exists(os.fsencode(w["out"])),
    "batch source": lambda w: batch_refuses_the_name(lambda: _native.batch(w["root"], w["out"])),
    "batch reference_dir": lambda w: batch_refuses_the_name(lambda: _native.batch(w["plain"], w["out"], None,
                                                                                  w["root"])),
    "Analyzer registry": lambda w: isinstance(_native.Index(deprecated(
        lambda: _native.Analyzer(registry=w["registry"]))), _native.Index),
    "Analyzer model_dir": lambda w: deprecated(lambda: _native.Analyzer(model_dir=w["root"])) is not None,
    "pull_models": lambda w: deprecated(lambda: _native.pull_models([], model_dir=w["root"], registry=w["registry"]))
    == {"models": [], "schema": "quorvex-model-status.v1"},
    "Index.load": lambda w: isinstance(_native.Index.load(w["analyzer"], os.fsdecode(
        os.path.join(os.fsencode(w["root"]), RAW + b"-index"))), _native.Index),
    "Index.save": lambda w: w["index"].save(w["out"]) is None and os.path.isdir(os.fsencode(w["out"])),
    "Index.build": lambda w: embedding_unavailable(lambda: _native.Index.build(w["analyzer"], [w["image"]])) is None,
    "Index.add": lambda w: embedding_unavailable(lambda: w["index"].add(w["image"])) is None,
    "Index.query": lambda w: embedding_unavailable(lambda: w["index"].query(image=w["image"])) is None,
}


@pytest.mark.parametrize("entry", sorted(PATHS))
def test_a_file_name_that_is_not_utf8_opens(world, entry):
    assert PATHS[entry](world)


TEXTS = [
    ("options_json", lambda w: _native.batch(w["root"], w["out"], BAD)),
    ("profile", lambda w: _native.Analyzer(profile=BAD)),
    ("profile", lambda w: w["analyzer"].analyze_media(png_bytes(4, 4), profile=BAD)),
    ("crops", lambda w: w["analyzer"].analyze_media(png_bytes(4, 4), output_sizes=[], crops=[[BAD, 1, 1]])),
    ("text", lambda w: w["analyzer"].embed_text(BAD)),
    ("text", lambda w: w["index"].query(text=BAD)),
    ("label", lambda w: w["index"].add(png_bytes(4, 4), label=BAD)),
    ("ids", lambda w: _native.pull_models([BAD])),
]


@pytest.mark.parametrize("name, call", TEXTS, ids=[f"{n}-{i}" for i, (n, _) in enumerate(TEXTS)])
def test_a_surrogate_in_a_text_that_is_no_path_is_a_value_error(world, name, call):
    with pytest.raises(ValueError, match=f"^argument '{name}': ") as info:
        call(world)
    assert type(info.value) is ValueError


WRONG = [
    ("source", lambda w: w["analyzer"].analyze_media(3)),
    ("source", lambda w: w["analyzer"].hash(3)),
    ("a", lambda w: w["analyzer"].compare(3, b"x")),
    ("b", lambda w: w["analyzer"].compare(b"x", 3)),
    ("reference", lambda w: _native.compare_maps(3, b"x")),
    ("candidate", lambda w: _native.compare_maps(b"x", bytearray(b"x"))),
    ("source", lambda w: w["analyzer"].embed_image(3)),
    ("source", lambda w: _native.batch(3, w["out"])),
    ("out", lambda w: _native.batch(w["root"], 3)),
    ("reference_dir", lambda w: _native.batch(w["root"], w["out"], None, 3)),
    ("model_dir", lambda w: _native.Analyzer(model_dir=3)),
    ("registry", lambda w: _native.Analyzer(registry=3)),
    ("model_dir", lambda w: _native.pull_models([], model_dir=3)),
    ("registry", lambda w: _native.pull_models([], registry=3)),
    ("model_dir", lambda w: _native.pull_runtime(model_dir=3)),
    ("path", lambda w: _native.Index.load(w["analyzer"], 3)),
    ("path", lambda w: w["index"].save(3)),
    ("paths", lambda w: _native.Index.build(w["analyzer"], [3])),
    ("source", lambda w: w["index"].add(3)),
    ("image", lambda w: w["index"].query(image=3)),
]


@pytest.mark.parametrize("name, call", WRONG, ids=[f"{n}-{i}" for i, (n, _) in enumerate(WRONG)])
def test_a_wrong_type_where_a_path_goes_is_a_type_error(world, name, call):
    with pytest.raises(TypeError, match=f"^argument '{name}': expected .*str.*, not (int|bytearray)$"):
        call(world)

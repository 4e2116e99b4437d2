"""The module object, its exceptions, signatures, argument conversion and error mapping."""
import inspect
import os
import pathlib
import warnings

import pytest

from quorvex import _native

from batch_support import png_bytes

LIMIT = 67108864


def test_attributes_in_order():
    names = [n for n in _native.__dict__ if not n.startswith("__") or n == "__version__"]
    assert names == [
        "__version__", "compare_maps", "batch", "Analyzer", "Index", "QuorvexError", "InputError", "ModelError",
        "AnalysisError", "pull_runtime", "pull_models", "model_config",
    ]
    assert _native.__version__ == "0.3.0"
    assert _native.__doc__ == ""


def test_exception_types():
    assert _native.QuorvexError.__bases__ == (Exception,)
    docs = {
        "QuorvexError": "Stable Quorvex error carrying a machine-readable code.",
        "InputError": "Invalid media input or options.",
        "ModelError": "Model, runtime or inference unavailable.",
        "AnalysisError": "Analysis or persistence failure.",
    }
    for name, doc in docs.items():
        t = getattr(_native, name)
        assert t.__module__ == "quorvex"
        assert t.__name__ == name
        assert t.__doc__ == doc
        if name != "QuorvexError":
            assert t.__bases__ == (_native.QuorvexError,)


def test_classes_and_signatures():
    assert _native.Analyzer.__module__ == "quorvex._native"
    assert _native.Index.__module__ == "quorvex._native"
    sig = inspect.signature(_native.Analyzer)
    assert [(p.name, p.default) for p in sig.parameters.values()] == [
        ("profile", "cpu-lite"), ("model_dir", None), ("allow_download", False), ("registry", None)]
    assert list(inspect.signature(_native.Index).parameters) == ["analyzer"]
    assert _native.Analyzer.__doc__.endswith("Reusable thread-safe lazy analyzer.")
    q = inspect.signature(_native.Index.query).parameters
    assert [(n, p.kind) for n, p in q.items() if n != "self"] == [
        ("image", inspect.Parameter.KEYWORD_ONLY), ("text", inspect.Parameter.KEYWORD_ONLY),
        ("top", inspect.Parameter.KEYWORD_ONLY)]
    assert q["top"].default == 10
    assert str(inspect.signature(_native.Analyzer.compare)) == "(self, /, a, b, *, ppd=67.0)"
    assert str(inspect.signature(_native.Index.add)) == "(self, /, source, *, label='image')"
    assert str(inspect.signature(_native.Index.build)) == "(analyzer, paths)"
    assert str(inspect.signature(_native.Index.load)) == "(analyzer, path)"
    assert str(inspect.signature(_native.batch)) == "(source, out, options_json=None, reference_dir=None)"
    assert str(inspect.signature(_native.compare_maps)) == "(reference, candidate, tile_size=32)"
    assert str(inspect.signature(_native.model_config)) == "()"
    assert str(inspect.signature(_native.pull_models)) == "(ids, model_dir=None, registry=None)"
    assert _native.model_config.__doc__.endswith("The resolved model configuration and where each value came from.")
    assert "Deadlines are cooperative; active bounded operations finish before returning." in _native.batch.__doc__


@pytest.mark.parametrize("call, message", [
    (lambda: _native.model_config(1), "quorvex._native.model_config() takes no arguments (1 given)"),
    (lambda: _native.batch("a"), "batch() missing required argument 'out' (pos 2)"),
    (lambda: _native.batch(), "batch() missing required argument 'source' (pos 1)"),
    (lambda: _native.batch("a", "b", None, None, None), "batch() takes at most 4 arguments (5 given)"),
    (lambda: _native.batch("a", "b", bogus=1), "'bogus' is an invalid keyword argument for batch()"),
    (lambda: _native.batch("a", "b", source="c"), "argument for batch() given by name ('source') and position (1)"),
    (lambda: _native.pull_runtime("a", "b"), "pull_runtime() takes at most 1 argument (2 given)"),
    (lambda: _native.Analyzer().compare(b"a", b"b", 3.0), "compare() takes exactly 2 positional arguments (3 given)"),
    (lambda: _native.Analyzer(x=1), "'x' is an invalid keyword argument for Analyzer()"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_batch_refuses_bad_arguments_before_any_work(tmp_path):
    out = tmp_path / "out"
    for kwargs in ({"source": b"x", "out": str(out)}, {"source": str(tmp_path), "out": 5},
                   {"source": str(tmp_path), "out": str(out), "options_json": pathlib.Path("x")}):
        with pytest.raises(TypeError) as info:
            _native.batch(**kwargs)
        assert str(info.value).startswith("argument '")

    class BytesPath:
        def __fspath__(self):
            return b"/tmp"

    with pytest.raises(TypeError, match="^argument 'reference_dir'"):
        _native.batch(str(tmp_path), str(out), None, BytesPath())
    assert not out.exists()


def test_input_conversion(tmp_path):
    # Exactly 64 MiB passes conversion and reaches the core; one byte more does not.
    with pytest.raises(_native.InputError) as info:
        _native.compare_maps(b"\0" * LIMIT, b"x")
    assert info.value.code == "invalid_map_input"
    with pytest.raises(_native.InputError) as info:
        _native.compare_maps(b"\0" * (LIMIT + 1), b"x")
    assert (info.value.code, str(info.value), info.value.args) == (
        "request_too_large", "encoded input exceeds 64 MiB", ("encoded input exceeds 64 MiB",))
    with pytest.raises(TypeError, match="^argument 'reference': expected bytes, str or os.PathLike object, not bytearray$"):
        _native.compare_maps(bytearray(b"x"), b"x")

    class BytesPath:
        def __fspath__(self):
            return b"/tmp/x.png"

    with pytest.raises(TypeError, match="^argument 'candidate'"):
        _native.compare_maps(b"x", BytesPath())
    with pytest.raises(TypeError, match="^argument 'tile_size'"):
        _native.compare_maps(b"x", b"y", None)
    with pytest.raises(OverflowError, match="^argument 'tile_size'"):
        _native.compare_maps(b"x", b"y", -1)
    with pytest.raises(OverflowError, match="^argument 'tile_size'"):
        _native.compare_maps(b"x", b"y", 2 ** 32)


def test_string_and_list_conversions(tmp_path):
    for bad in ("abc", {"abc"}, (x for x in ["abc"]), ["a", 1]):
        with pytest.raises(TypeError, match="^argument 'ids'"):
            _native.pull_models(bad)
    for good in (["abc"], ("abc",)):
        with pytest.raises(_native.ModelError):
            _native.pull_models(good)
    with pytest.raises(TypeError, match="^argument 'model_dir'"):
        _native.pull_models([], model_dir=tmp_path)
    with pytest.raises(TypeError, match="^argument 'registry'"):
        _native.Analyzer(registry=tmp_path)
    with pytest.raises(TypeError, match="^argument 'profile'"):
        _native.Analyzer(profile=None)
    for flag in (1, 0, None):
        with pytest.raises(TypeError, match="^argument 'allow_download'"):
            _native.Analyzer(allow_download=flag)
    with pytest.raises(TypeError, match="^argument 'model_dir'"):
        _native.pull_runtime(model_dir=3)


@pytest.mark.parametrize("call, cls, code, message", [
    (lambda: _native.pull_runtime(), "ModelError", "vision_unavailable", "install a wheel built with models feature"),
    (lambda: _native.pull_runtime(model_dir="x"), "ModelError", "vision_unavailable",
     "install a wheel built with models feature"),
    (lambda: _native.pull_models(["no-such-model"]), "ModelError", "vision_unavailable",
     "vision capability unavailable: no-such-model: reviewed artifact pins/export contract required"),
    (lambda: _native.pull_models(["YUNET-2026MAY"]), "ModelError", "vision_unavailable",
     "vision capability unavailable: YUNET-2026MAY: reviewed artifact pins/export contract required"),
    (lambda: _native.pull_models(["yunet-2026may", "nope"]), "ModelError", "vision_unavailable",
     "vision capability unavailable: compile local-models to download"),
    (lambda: _native.Analyzer(profile="CPU-LITE"), "InputError", "invalid_media_options", "unknown profile"),
    (lambda: _native.Analyzer().embed_text("hello"), "ModelError", "text_embedding_unavailable",
     "compile embeddings and supply a joint contract"),
    (lambda: _native.Analyzer().hash("https://example.com/a.png"), "ModelError", "media_fetch_unavailable",
     "compile media-http for URL inputs"),
    (lambda: _native.Analyzer().embed_image(b"\0" * (LIMIT + 1)), "InputError", "request_too_large",
     "encoded input exceeds 64 MiB"),
    (lambda: _native.Analyzer(profile="gpu").embed_image(png_bytes(4, 4)), "ModelError", "gpu_unavailable",
     "embedding GPU provider not provisioned"),
    (lambda: _native.Analyzer(profile="cpu-full").embed_image(png_bytes(4, 4)), "ModelError",
     "embedding_unavailable", "compile embeddings and supply a pinned contract"),
    (lambda: _native.Index(_native.Analyzer()), "ModelError", "embedding_unavailable",
     "no matching pinned registry contract"),
    (lambda: _native.Index.build(_native.Analyzer(), []), "ModelError", "embedding_unavailable",
     "no matching pinned registry contract"),
    (lambda: _native.batch("/nonexistent/quorvex/source", "/nonexistent/quorvex/out"), "AnalysisError",
     "batch_failed", "batch IO: No such file or directory"),
    (lambda: _native.batch("/tmp", "/tmp/out", "{"), "InputError", "invalid_batch_options",
     "EOF while parsing an object at line 1 column 1"),
])
def test_failures_map_to_classes(call, cls, code, message):
    with pytest.raises(getattr(_native, cls)) as info:
        call()
    assert info.value.code == code
    assert str(info.value) == message
    assert info.value.args == (message,)
    assert isinstance(info.value, _native.QuorvexError)


def test_embed_image_of_undecodable_bytes_is_an_input_error():
    with pytest.raises(_native.InputError) as info:
        _native.Analyzer().embed_image(b"definitely not an image")
    assert info.value.code == "invalid_media_input"


def test_index_needs_an_analyzer():
    for call in (lambda: _native.Index(3), lambda: _native.Index.build("x", []), lambda: _native.Index.load(3, "p")):
        with pytest.raises(TypeError, match="^argument 'analyzer'"):
            call()
    with pytest.raises(TypeError, match="^argument 'paths'"):
        _native.Index.build(_native.Analyzer(), "abc")


def test_deprecated_parameters(tmp_path):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        _native.Analyzer()
    assert caught == []

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert _native.pull_models([], model_dir=str(tmp_path)) == {"models": [], "schema": "quorvex-model-status.v1"}
    assert [str(w.message) for w in caught] == [
        "model_dir= is deprecated; use QUORVEX_MODELS_DIR or [models].dir (see quorvex.model_config()). "
        "It keeps working and will not be removed before 0.4.0"]
    assert caught[0].category is DeprecationWarning

    missing = str(tmp_path / "missing-registry.json")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(_native.AnalysisError) as info:
            _native.Analyzer(allow_download=True, model_dir=str(tmp_path), registry=missing)
    assert [str(w.message).split(" ")[0] for w in caught] == ["allow_download=", "model_dir=", "registry="]
    assert info.value.code == "io_error"
    assert str(info.value).startswith("vision IO: ")

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            _native.Analyzer(model_dir="x")


def test_model_config_record(tmp_path, monkeypatch):
    for name in ("QUORVEX_CONFIG", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "QUORVEX_MODELS_DIR", "QUORVEX_MODEL_CACHE",
                 "QUORVEX_MODELS_REGISTRY", "QUORVEX_MODELS_RUNTIME_LIBRARY", "QUORVEX_MODELS_EMBEDDING_CONTRACT"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HOME", str(tmp_path))
    record = _native.model_config()
    assert list(record) == ["config_file", "dir", "downloads", "embedding_contract", "registry", "runtime_library",
                            "schema"]
    assert record["schema"] == "quorvex-model-config.v1"
    assert record["config_file"] is None
    assert record["dir"] == {"source": {"kind": "default"}, "value": str(tmp_path / ".cache/quorvex/models")}
    assert record["registry"] == {"source": {"kind": "default"}, "value": None}

    config = tmp_path / ".config" / "quorvex" / "config.toml"
    config.parent.mkdir(parents=True)
    config.write_text('[models]\nregistry = "reg.json"\ndir = "/abs/models"\n')
    monkeypatch.setenv("QUORVEX_MODELS_DIR", "")
    monkeypatch.setenv("QUORVEX_MODEL_CACHE", "/m")
    record = _native.model_config()
    assert record["config_file"] == str(config)
    assert record["dir"] == {"source": {"kind": "env", "name": "QUORVEX_MODEL_CACHE"}, "value": "/m"}
    assert record["registry"] == {"source": {"kind": "config_file", "path": str(config)},
                                  "value": str(config.parent / "reg.json")}

    config.write_text("[models]\ncache = 1\nzeta = 2\n")
    with pytest.raises(_native.InputError) as info:
        _native.model_config()
    assert info.value.code == "invalid_media_options"
    assert str(info.value) == (f"invalid configuration: {config}: unknown [models] key `cache`; expected one of dir, "
                               "registry, runtime_library, embedding_contract")
    # Resolution failures reach the other callers the same way, before any warning.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(_native.InputError):
            _native.pull_models([], model_dir="x")
    assert caught == []


SUBINTERPRETER = """
import importlib, sys
sys.path.insert(0, {pkg!r})
from quorvex import _native
first = _native
del sys.modules["quorvex._native"]
assert importlib.import_module("quorvex._native") is first
import _xxsubinterpreters as si
interp = si.create()
si.run_string(interp, '''
import sys
sys.path.insert(0, {pkg!r})
try:
    import quorvex._native
    result = "imported"
except ImportError as e:
    result = str(e)
open({report!r}, "w").write(result)
''')
"""


def test_module_is_built_once_per_process(tmp_path):
    import subprocess
    import sys
    pytest.importorskip("_xxsubinterpreters")
    pkg = str(pathlib.Path(_native.__file__).resolve().parent.parent)
    report = tmp_path / "report.txt"
    subprocess.run([sys.executable, "-c", SUBINTERPRETER.format(pkg=pkg, report=str(report))], check=True)
    assert report.read_text() == "quorvex._native does not support subinterpreters"

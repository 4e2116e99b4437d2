"""The Index class: an index bound to the embedding contract of an analyzer's registry, index directories
written by the core loaded and saved again, exact top-k answers checked against a NumPy brute force, and
the failures of additions and queries, which need embeddings this build does not compute."""
import hashlib
import json
import os
import pathlib
import subprocess

import numpy as np
import pytest

from quorvex import _native

from batch_support import png_bytes, write_png

HEX = "a" * 64
MODEL_ENV = ("QUORVEX_CONFIG", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "USERPROFILE", "QUORVEX_MODELS_DIR",
             "QUORVEX_MODEL_CACHE", "QUORVEX_MODELS_REGISTRY", "QUORVEX_MODELS_RUNTIME_LIBRARY",
             "QUORVEX_MODELS_EMBEDDING_CONTRACT")


def contract(dims):
    return {
        "schema": "quorvex-embedding-model.v1", "family": "dinov2-small",
        "artifact": {"role": "image", "version": "v1", "format": "onnx", "url": "https://example.org/image",
                     "bytes": 10, "sha256": HEX, "license": "Apache-2.0"},
        "input": "pixel_values", "output": "embedding", "size": [224, 224], "mean": [0.485, 0.456, 0.406],
        "std": [0.229, 0.224, 0.225], "dimensions": dims,
    }


def registry(*contracts):
    model = {
        "id": "m1", "task": "face_detection", "version": "v1", "code_license": "MIT", "weights_license": "MIT",
        "source_url": "https://example.org/m", "runtime": "onnx",
        "input": {"adapter": "yunet-v1", "preprocessing": "native pixels", "resolution": [320, 240], "color": "BGR",
                  "scale": 1, "mean": [0, 0, 0], "std": [1, 1, 1], "image_input": "input", "output": "boxes"},
        "artifacts": [{"role": "graph", "revision": "r1", "url": "https://example.org/g", "bytes": 5,
                       "sha256": HEX, "license": "MIT"}],
    }
    return {"schema": "quorvex-model-registry.v1", "models": [model],
            "contracts": {f"c{i}": c for i, c in enumerate(contracts)}}


@pytest.fixture
def make_analyzer(tmp_path, monkeypatch):
    """Analyzers whose registry file holds the given contracts (through QUORVEX_MODELS_REGISTRY)."""
    for name in MODEL_ENV:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    count = [0]

    def make(*contracts, profile="cpu-lite"):
        count[0] += 1
        path = tmp_path / f"registry-{count[0]}.json"
        path.write_text(json.dumps(registry(*contracts)))
        monkeypatch.setenv("QUORVEX_MODELS_REGISTRY", str(path))
        return _native.Analyzer(profile=profile)
    return make


def tool():
    pkg = os.environ.get("QUORVEX_PKG")
    assert pkg, "QUORVEX_PKG must name the build's package folder"
    path = pathlib.Path(pkg).resolve().parent / "core" / "tests" / "index_query_tool"
    assert path.exists(), f"{path} is missing: build the project first"
    return str(path)


def core_save(tmp_path, name, vectors, labels, dims):
    """An index directory saved by the core from these vectors and labels."""
    (tmp_path / "contract.json").write_text(json.dumps(contract(dims)))
    (tmp_path / f"{name}.f32").write_bytes(np.asarray(vectors, dtype="<f4").tobytes())
    (tmp_path / f"{name}.txt").write_text("".join(label + "\n" for label in labels))
    out = tmp_path / name
    subprocess.run([tool(), "save", str(tmp_path / "contract.json"), str(tmp_path / f"{name}.f32"),
                    str(tmp_path / f"{name}.txt"), str(out)], check=True)
    return out


def core_query(tmp_path, directory, query, top):
    (tmp_path / "query.f32").write_bytes(np.asarray(query, dtype="<f4").tobytes())
    done = subprocess.run([tool(), "query", str(directory), str(tmp_path / "query.f32"), str(top)],
                          check=True, capture_output=True, text=True)
    return json.loads(done.stdout)


# ---------------------------------------------------------------------------
# NumPy brute force: each sum runs over the components in order, in float64,
# across all rows at once, which is the summation order of the index.

def in_order_sums(a, b):
    total = np.zeros(a.shape[0], dtype=np.float64)
    for j in range(a.shape[1]):
        total += a[:, j].astype(np.float64) * b[:, j].astype(np.float64)
    return total


def normalised(vectors):
    v = np.asarray(vectors, dtype=np.float32)
    norms = np.sqrt(in_order_sums(v, v))
    return (v.astype(np.float64) / norms[:, None]).astype(np.float32)


def brute_force(stored, query, top, tie_keys):
    q = np.asarray(query, dtype=np.float32)[None, :]
    qq = np.broadcast_to(q, stored.shape)
    scores = in_order_sums(stored, qq) / np.sqrt(in_order_sums(qq, qq) * in_order_sums(stored, stored))
    scores = np.clip(scores, -1.0, 1.0)
    order = sorted(range(len(stored)), key=lambda i: (-scores[i], tie_keys[i]))[:top]
    return [(i, float(scores[i])) for i in order]


def hits_of(record):
    return [(h["row_index"], h["cosine"]) for h in record["hits"]]


@pytest.mark.parametrize("dims, rows", [(1, 7), (3, 40), (16, 33), (33, 250), (384, 300)])
def test_top_k_of_a_saved_index_equals_numpy(tmp_path, dims, rows):
    rng = np.random.default_rng(dims * 1000 + rows)
    vectors = rng.standard_normal((rows, dims)).astype(np.float32)
    vectors[rows // 2] = vectors[1]  # a duplicate: an exact tie
    vectors[rows - 1] = -vectors[0]
    labels = [f"img-{i:04d}.png" for i in range(rows)]
    directory = core_save(tmp_path, "idx", vectors, labels, dims)
    # Saved once normalised; loading normalises again.
    stored = normalised(normalised(vectors))
    queries = [rng.standard_normal(dims), vectors[1] * 3.0, rng.standard_normal(dims) * 1e-3]
    for query in queries:
        for top in (1, 5, 100):
            record = core_query(tmp_path, directory, query, top)
            assert hits_of(record) == brute_force(stored, query, top, list(range(rows)))
            assert record["schema"] == "quorvex-media-index-query.v1"
            assert all(h["band"] is None and h["row"]["path"] == labels[h["row_index"]] for h in record["hits"])
    if dims > 1:  # with one dimension every positive row ties at 1.0
        tied = [h["row_index"] for h in core_query(tmp_path, directory, vectors[1], 2)["hits"]]
        assert tied == [1, rows // 2]


def write_snapshot(directory, vectors, labels, dims):
    """A v2 snapshot as an outside producer writes it: one segment per shard, rows in path order."""
    directory.mkdir()
    by_shard = {}
    for i, label in enumerate(labels):
        by_shard.setdefault(hashlib.sha256(label.encode()).digest()[0], []).append(i)
    segments = []
    for shard in sorted(by_shard):
        rows = sorted(by_shard[shard], key=lambda i: labels[i].encode())
        meta = json.dumps([{"path": labels[i], "encoded_sha256": hashlib.sha256(labels[i].encode()).hexdigest()}
                           for i in rows]).encode()
        vecs = np.asarray(vectors[rows], dtype="<f4").tobytes()
        (directory / f"m{shard}.json").write_bytes(meta)
        (directory / f"v{shard}.bin").write_bytes(vecs)
        segments.append({"shard": shard, "rows": len(rows), "metadata": f"m{shard}.json",
                         "metadata_sha256": hashlib.sha256(meta).hexdigest(), "vectors": f"v{shard}.bin",
                         "vectors_sha256": hashlib.sha256(vecs).hexdigest()})
    order = [i for shard in sorted(by_shard) for i in sorted(by_shard[shard], key=lambda i: labels[i].encode())]
    return segments, order


def test_top_k_of_a_snapshot_equals_numpy(tmp_path, make_analyzer):
    dims, rows = 24, 120
    rng = np.random.default_rng(11)
    vectors = normalised(rng.standard_normal((rows, dims)))
    vectors[7] = vectors[3]
    labels = [f"frames/{i:03d}.png" for i in range(rows)]
    directory = tmp_path / "snap"
    segments, order = write_snapshot(directory, vectors, labels, dims)
    # The identity of the contract as the core computes it: taken from a saved index.
    saved = core_save(tmp_path, "probe", vectors[:1], ["probe"], dims)
    identity = json.loads((saved / "quorvex-embedding-index.v1.json").read_text())["model_contract_sha256"]
    (directory / "quorvex-embedding-index.v2.json").write_text(json.dumps({
        "schema": "quorvex-embedding-index.v2", "model": contract(dims), "model_contract_sha256": identity,
        "dimensions": dims, "vector_encoding": "f32-little-endian-row-major-l2-normalized", "rows": rows,
        "segments": segments}))
    stored = vectors[order]
    paths = [labels[i].encode() for i in order]
    for query in (rng.standard_normal(dims), vectors[3]):
        for top in (1, 10, 100):
            got = [(h["row"]["path"], h["cosine"]) for h in core_query(tmp_path, directory, query, top)["hits"]]
            want = [(paths[i].decode(), s) for i, s in brute_force(stored, query, top, paths)]
            assert got == want
    # The Python class loads it as a read-only, snapshot-backed index.
    index = _native.Index.load(make_analyzer(contract(dims)), str(directory))
    with pytest.raises(_native.AnalysisError) as info:
        index.save(str(tmp_path / "copy"))
    assert (info.value.code, str(info.value)) == (
        "index_mismatch", "segmented snapshots are read-only; use embedding_index::Update")


def test_index_bound_to_the_analyzer_contract(tmp_path, make_analyzer):
    analyzer = make_analyzer(contract(8))
    index = _native.Index(analyzer)
    with pytest.raises(_native.AnalysisError) as info:
        index.save(str(tmp_path / "empty"))
    assert (info.value.code, str(info.value)) == ("index_mismatch", "cannot save an empty index")
    assert not (tmp_path / "empty").exists()
    assert isinstance(_native.Index.build(analyzer, []), _native.Index)

    write_png(tmp_path / "a.png")
    failures = [
        (lambda: index.query(top=5), _native.InputError, "invalid_media_options", "supply exactly one of image or text"),
        (lambda: index.query(image=b"x", text="t"), _native.InputError, "invalid_media_options",
         "supply exactly one of image or text"),
        (lambda: index.query(text="t"), _native.ModelError, "text_embedding_unavailable",
         "compile embeddings and supply a joint contract"),
        (lambda: index.query(image=png_bytes(4, 4)), _native.ModelError, "embedding_unavailable",
         "compile embeddings and supply a pinned contract"),
        (lambda: index.add(png_bytes(4, 4), label="a"), _native.ModelError, "embedding_unavailable",
         "compile embeddings and supply a pinned contract"),
        (lambda: index.add(str(tmp_path / "a.png")), _native.ModelError, "embedding_unavailable",
         "compile embeddings and supply a pinned contract"),
        (lambda: index.add(tmp_path / "a.png"), _native.ModelError, "embedding_unavailable",
         "compile embeddings and supply a pinned contract"),
        (lambda: index.add(b"\0" * (64 * 1024 * 1024 + 1)), _native.InputError, "request_too_large",
         "encoded input exceeds 64 MiB"),
        (lambda: index.add("https://example.org/a.png"), _native.ModelError, "media_fetch_unavailable",
         "compile media-http for URL inputs"),
        (lambda: _native.Index.build(analyzer, [str(tmp_path / "a.png")]), _native.ModelError,
         "embedding_unavailable", "compile embeddings and supply a pinned contract"),
        (lambda: _native.Index(make_analyzer(contract(8), contract(8))), _native.InputError,
         "invalid_media_options", "registry contract selection is ambiguous"),
    ]
    for call, cls, code, message in failures:
        with pytest.raises(cls) as info:
            call()
        assert (info.value.code, str(info.value)) == (code, message)
    with pytest.raises(_native.InputError) as info:
        index.add(b"not an image")
    assert info.value.code == "invalid_media_input"
    gpu_index = _native.Index(make_analyzer(contract(8), profile="gpu"))
    with pytest.raises(_native.ModelError) as info:
        gpu_index.query(image=png_bytes(4, 4))
    assert info.value.code == "gpu_unavailable"


def test_load_and_save_a_directory_written_by_the_core(tmp_path, make_analyzer):
    rng = np.random.default_rng(5)
    vectors = rng.standard_normal((20, 8)).astype(np.float32)
    labels = [f"shots/{i}.png" for i in range(20)]
    directory = core_save(tmp_path, "idx", vectors, labels, 8)
    analyzer = make_analyzer(contract(8))
    index = _native.Index.load(analyzer, str(directory))
    index.save(str(tmp_path / "again"))
    first = json.loads((directory / "quorvex-embedding-index.v1.json").read_text())
    again = json.loads((tmp_path / "again" / "quorvex-embedding-index.v1.json").read_text())
    assert again["rows"] == first["rows"] == [
        {"encoded_sha256": hashlib.sha256(label.encode()).hexdigest(), "path": label} for label in labels]
    for key in ("model", "model_contract_sha256", "dimensions", "calibration", "errors", "schema"):
        assert again[key] == first[key]
    a = np.frombuffer((directory / "vectors.bin").read_bytes(), dtype="<f4")
    b = np.frombuffer((tmp_path / "again" / "vectors.bin").read_bytes(), dtype="<f4")
    assert np.array_equal(b, normalised(a.reshape(20, 8)).reshape(-1))

    with pytest.raises(_native.AnalysisError) as info:
        index.save(str(tmp_path / "again"))
    assert (info.value.code, str(info.value)) == ("io_error", "new index directory cannot be created")

    # Loading takes no notice of the analyzer's contract; the next query does.
    other = _native.Index.load(make_analyzer(contract(16)), str(directory))
    with pytest.raises(_native.AnalysisError) as info:
        other.query(text="t")
    assert (info.value.code, str(info.value)) == ("index_mismatch", "query model contract differs from index")
    with pytest.raises(_native.ModelError):
        index.query(text="t")

    (directory / "vectors.bin").write_bytes((directory / "vectors.bin").read_bytes()[:-1])
    with pytest.raises(_native.AnalysisError) as info:
        _native.Index.load(analyzer, str(directory))
    assert (info.value.code, str(info.value)) == ("index_mismatch", "retained vector bytes/hash mismatch")
    with pytest.raises(_native.InputError) as info:
        _native.Index.load(analyzer, str(tmp_path / "missing"))
    assert info.value.code == "invalid_media_input"
    with pytest.raises(TypeError, match="^argument 'path'"):
        _native.Index.load(analyzer, 3)

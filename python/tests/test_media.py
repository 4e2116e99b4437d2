"""The media analyzer through the public module: perceptual hashes, the media
record and its measures against an independent NumPy computation, image
comparison, concurrency, and the batch's default analyze-media section."""
import hashlib
import io
import json
import math
import struct
import threading
import zlib

import numpy as np
import pytest

from quorvex import _native
import media_reference as ref


def png(pixels):
    """PNG bytes of an (h, w, 3) or (h, w, 4) uint8 array."""
    h, w, c = pixels.shape
    raw = b"".join(b"\x00" + pixels[y].tobytes() for y in range(h))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    head = struct.pack(">IIBBBBB", w, h, 8, {3: 2, 4: 6}[c], 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def rgba(pixels):
    if pixels.shape[2] == 4:
        return pixels
    return np.concatenate([pixels, np.full(pixels.shape[:2] + (1,), 255, np.uint8)], axis=2)


def scene(w, h, seed=0):
    """A photograph-like image: smooth shapes, an edge, mild noise."""
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)
    rng = np.random.default_rng(seed)
    base = 120 + 70 * np.sin(x / w * 5 + seed) * np.cos(y / h * 3)
    disc = ((x - w * 0.3) ** 2 + (y - h * 0.6) ** 2) < (min(w, h) * 0.2) ** 2
    out = np.stack([base, base * 0.8 + 30, 255 - base], axis=2)
    out[disc] = [240, 40, 40]
    out += rng.normal(0, 3, out.shape)
    return np.clip(np.round(out), 0, 255).astype(np.uint8)


def fixtures():
    rng = np.random.default_rng(7)
    checker = ((np.indices((40, 56)).sum(axis=0) // 8) % 2 * 200 + 20).astype(np.uint8)
    alpha = rng.integers(0, 256, (30, 20, 4), dtype=np.uint8)
    alpha[:10, :, 3] = 0
    bands = np.repeat(np.repeat((np.arange(16) // 4 * 10 + 60).astype(np.uint8)[None, :, None], 6, 0), 3, 2)
    return {
        "noise": rng.integers(0, 256, (37, 53, 3), dtype=np.uint8),
        "scene": scene(300, 200),
        "checker": np.repeat(checker[:, :, None], 3, axis=2),
        "transparent": alpha,
        "bands": bands,
        "tiny": rng.integers(0, 256, (3, 3, 3), dtype=np.uint8),
        "nine": rng.integers(100, 110, (9, 9, 3), dtype=np.uint8),
        "tall": rng.integers(0, 256, (130, 7, 3), dtype=np.uint8),
        "flat": np.full((20, 30, 3), 77, np.uint8),
    }


FIXTURES = fixtures()


@pytest.fixture(scope="module")
def analyzer():
    return _native.Analyzer()


@pytest.mark.parametrize("name", sorted(FIXTURES))
def test_measures_match_an_independent_computation(analyzer, name):
    pixels = FIXTURES[name]
    data = png(pixels)
    record = analyzer.analyze_media(data)
    expected = rgba(pixels)

    assert analyzer.hash(data) == ref.hashes(expected)
    assert record["fingerprints"]["data"]["hashes"] == ref.hashes(expected)

    measures = record["quality"]["data"]["measures"]
    for key, value in ref.measures(expected).items():
        assert measures[key] == value, key

    sal = record["focal"]["data"]["saliency"]
    want = ref.saliency(expected)
    assert sal["size"] == want["size"]
    assert sal["informative"] == want["informative"]
    assert sal["focal_point"] == want["focal_point"]
    assert sal["map"] == want["map"]
    assert record["focal"]["data"]["focal_point"] == want["focal_point"]
    assert record["focal"]["data"]["basis"] == ("saliency" if want["informative"] else "centre")


def test_one_pixel_image_hashes_and_saliency(analyzer):
    pixels = np.array([[[10, 200, 30]]], np.uint8)
    record = analyzer.analyze_media(png(pixels))
    assert record["fingerprints"]["data"]["hashes"] == ref.hashes(rgba(pixels))
    assert record["focal"]["data"]["saliency"] == {"focal_point": [0.5, 0.5], "informative": False, "map": [0.0],
                                                   "size": [1, 1]}
    assert record["quality"]["status"] == "failed"


@pytest.mark.parametrize("size,output,adequate,upscale,retained", [
    ((1000, 500), [2000, 1000], False, 2.0, 1.0),
    ((1000, 500), [500, 500], True, 1.0, 0.5),
    ((192, 108), [1920, 1080], False, 10.0, 1.0),
    ((301, 207), [17, 13], True, 1.0, ((17 * 13) * min(301 / 17, 207 / 13)) * min(301 / 17, 207 / 13) / (301 * 207)),
    ((300, 200), [7, 1], True, 1.0, ((7 * 1) * min(300 / 7, 200)) * min(300 / 7, 200) / 60000),
])
def test_fitness_per_output_size(analyzer, size, output, adequate, upscale, retained):
    w, h = size
    record = analyzer.analyze_media(png(np.full((h, w, 3), 90, np.uint8)), output_sizes=[output])
    [fit] = record["quality"]["data"]["fitness"]
    assert fit == {"adequate_resolution": adequate, "output_size": output, "retained_area_fraction": retained,
                   "upscale_factor": upscale}
    [crop] = record["focal"]["data"]["crops"]
    assert crop["declared"] == {"kind": "ratio", "width": float(output[0]), "height": float(output[1])}


def test_hash_distances_behave_as_users_expect(analyzer):
    Image = pytest.importorskip("PIL.Image")
    big = scene(640, 480, seed=3)
    small = np.asarray(Image.fromarray(big).resize((320, 240), Image.BILINEAR))
    jpeg = io.BytesIO()
    Image.fromarray(big).save(jpeg, format="JPEG", quality=70)
    blocks = np.random.default_rng(5).integers(0, 256, (12, 16, 3), dtype=np.uint8)
    other = np.repeat(np.repeat(blocks, 40, axis=0), 40, axis=1)

    def distance(a, b, key):
        return bin(a[key] ^ b[key]).count("1")

    base = analyzer.hash(png(big))
    for near in (analyzer.hash(png(small)), analyzer.hash(jpeg.getvalue())):
        assert distance(base, near, "phash") <= 8
        assert distance(base, near, "dhash") <= 10
    far = analyzer.hash(png(other))
    assert distance(base, far, "phash") >= 20
    assert distance(base, far, "dhash") >= 20


def test_hash_of_bytes_and_path_agree(analyzer, tmp_path):
    data = png(FIXTURES["scene"])
    path = tmp_path / "s.png"
    path.write_bytes(data)
    assert analyzer.hash(data) == analyzer.hash(str(path)) == analyzer.hash(path)
    assert set(analyzer.hash(data)) == {"ahash", "dhash", "phash"}


def test_default_record_and_jpeg_identity(analyzer):
    Image = pytest.importorskip("PIL.Image")
    buf = io.BytesIO()
    Image.fromarray(scene(120, 80)).save(buf, format="JPEG", quality=85)
    record = analyzer.analyze_media(buf.getvalue())
    assert list(record) == sorted(record)
    assert record["schema"] == "quorvex-media-record.v1"
    assert record["profile"] == "cpu-lite"
    assert record["identity"]["data"]["format"] == "jpeg"
    assert record["identity"]["data"]["dimensions"] == [120, 80]
    statuses = {k: record[k]["status"] for k in ("identity", "metadata", "quality", "focal", "text", "fingerprints",
                                                  "embeddings", "description", "video")}
    assert statuses == {"identity": "ok", "metadata": "ok", "quality": "ok", "focal": "ok", "text": "skipped",
                        "fingerprints": "ok", "embeddings": "skipped", "description": "skipped", "video": "skipped"}
    assert record["fingerprints"]["data"]["keypoint_algorithm"] == "FAST-oriented-BRIEF/1"


def test_keyword_options_and_their_errors(analyzer):
    data = png(FIXTURES["noise"])
    record = analyzer.analyze_media(data, profile="gpu", saliency=False, quality_tile_size=16,
                                    crops=[{"kind": "rectangle", "rect": {"x": 0, "y": 0, "width": 53, "height": 37}}])
    assert record["profile"] == "gpu"
    assert record["text"]["error_code"] == "gpu_unavailable"
    assert record["focal"]["error_code"] == "gpu_unavailable"
    assert record["focal"]["data"]["saliency"] is None
    assert record["focal"]["data"]["focal_point"] == [26.5, 18.5]
    assert record["quality"]["provenance"]["pins"] == ["quorvex/assess-output-fitness/1", "quorvex/spatial/spatial-1"]
    assert len(record["quality"]["data"]["spatial"]["tiles"]) == 4 * 3
    with pytest.raises(_native.InputError) as e:
        analyzer.analyze_media(data, colour=1)
    assert e.value.code == "invalid_media_options"
    assert e.value.args[0].startswith("unknown field `colour`")
    with pytest.raises(TypeError):
        analyzer.analyze_media(data, bogus=object())
    with pytest.raises(_native.QuorvexError) as e:
        analyzer.analyze_media(data, strict=True, profile="cpu-full")
    assert e.value.code == "media_section_failed"
    with pytest.raises(_native.InputError) as e:
        analyzer.analyze_media(b"not an image")
    assert e.value.code == "invalid_media_input"
    assert e.value.args[0].startswith("invalid configuration: ")


def test_compare_takes_a_as_the_reference(analyzer):
    a = png(FIXTURES["scene"])
    b = png(np.clip(FIXTURES["scene"].astype(int) + 40, 0, 255).astype(np.uint8))
    import hashlib
    out = analyzer.compare(a, b)
    assert out["schema"] == "quorvex-media-compare.v1"
    assert out["reference_sha256"] == hashlib.sha256(a).hexdigest()
    assert out["capture_sha256"] == hashlib.sha256(b).hexdigest()
    assert out["ppd"] == 67.0
    assert out["metrics"]["mean"] > 0
    same = analyzer.compare(a, a, ppd=30.0)
    assert same["metrics"]["max"] == 0.0 and same["ppd"] == 30.0
    with pytest.raises(_native.InputError) as e:
        analyzer.compare(png(np.zeros((100, 100, 3), np.uint8)), png(np.zeros((101, 100, 3), np.uint8)))
    assert e.value.code == "invalid_media_input"
    assert e.value.args[0] == "dimensions differ: capture is 100x101, baseline is 100x100"


def test_concurrent_calls_give_identical_records(analyzer):
    data = [png(FIXTURES[name]) for name in ("scene", "noise", "checker")]

    def strip(record):
        for section in record.values():
            if isinstance(section, dict):
                section.pop("timing_ms", None)
        return record

    expected = [strip(analyzer.analyze_media(d, output_sizes=[[16, 9]], quality_tile_size=32)) for d in data]
    results, errors = {}, []

    def work(t):
        try:
            for i in range(4):
                k = (t + i) % len(data)
                results[(t, i)] = (k, strip(analyzer.analyze_media(data[k], output_sizes=[[16, 9]],
                                                                   quality_tile_size=32)))
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert len(results) == 24
    for k, record in results.values():
        assert record == expected[k]


def test_batch_default_section_analyses_each_input(tmp_path):
    Image = pytest.importorskip("PIL.Image")
    src = tmp_path / "in"
    src.mkdir()
    (src / "photo.jpg").write_bytes((lambda b: (Image.fromarray(scene(200, 150)).save(b, "JPEG"), b.getvalue())[1])(io.BytesIO()))
    (src / "screen.png").write_bytes(png(FIXTURES["checker"]))
    rows = _native.batch(str(src), str(tmp_path / "out"))
    assert [r["status"] for r in rows] == ["ok", "ok"]
    for row in rows:
        [section] = row["sections"]
        assert section["command"] == "analyze-media"
        assert section["result"]["schema"] == "quorvex-media-record.v1"
        assert section["result"]["fingerprints"]["status"] == "ok"


def test_batch_analyze_media_flags_and_options_file(tmp_path):
    src = tmp_path / "in"
    src.mkdir()
    (src / "a.png").write_bytes(png(FIXTURES["scene"]))
    opts = tmp_path / "media.json"
    opts.write_text(json.dumps({"output_sizes": [[16, 9]], "profile": "cpu-full"}))
    options = json.dumps({"sections": [{"command": "analyze-media",
                                        "args": ["--options", str(opts), "--output-size", "2x1", "--profile", "gpu"]}],
                          "concurrency": 1, "timeout_ms": 30000})
    [row] = _native.batch(str(src), str(tmp_path / "out"), options)
    record = row["sections"][0]["result"]
    assert record["profile"] == "cpu-full"
    assert [f["output_size"] for f in record["quality"]["data"]["fitness"]] == [[16, 9], [2, 1]]
    assert record["focal"]["error_code"] == "vision_unavailable"


# Digests of records written before the tile statistics were held as columns
# (section timings zeroed): the record must not change by a byte.
RECORD_DIGESTS = {
    ("scene", None): "1f9281fe033e2e023b7d4235b80f5e78fae3b69f2ced8d07a8a410f07dd0ae99",
    ("scene", 4): "ace3221bf6680dd2d1fa4ee2509ef7ffab3f7da88a58f1f66450a66bdeca253f",
    ("scene", 5): "e81cca4190e6603590a4461954caf190e00c751689189952630a917daae1498c",
    ("scene", 7): "f2d8f9330179cda27b0543faf36017c438a13d3e229a0b1aab78cdf127a2d6ff",
    ("scene", 8): "d8383d9896d0fb5847c692f992f8f7cf43a868d054a2ad69fe7e21c8f27c32df",
    ("scene", 13): "8653a18dd001d3fe15dd7f272708284eeff24cb3413f905308a6cae316c0b46b",
    ("scene", 32): "6c5098fb30357de13c503a2b0f47cdb00e1ea9268ad2169507d9d9bc88db78ce",
    ("scene", 53): "ee7b67b32ab732d77448eb26b65228a1df32c90a6c590fe0e6e68eec68261488",
    ("scene", 4096): "e67d8e6813d2d2c105e8f64b1215419585603904e591cf4faf8de800a3f5c7ea",
    ("transparent", 4): "99eee44ee1c4d005e5326e585c63867b2683768ac116c4a507c45419666185e2",
    ("tiny", 4): "c24c4acfc6d3d5a962665842f403829f0a62dcb45e21d380560b2cb0aed3736d",
    ("tall", 6): "378552c2605c86b494822f812eb99bb77e8c9926778046a54ca67128d04ff508",
    ("noise", 9): "bdb60059262d4d75732b89db68f148748ffc38487d0f682153ba1043dd930050",
    ("flat", 4): "fc98198219d12dc54eaa2bb406ecf5258c3b9eb64e1bc638a58886eb0a9a3ce2",
}


def zero_timing(v):
    if isinstance(v, dict):
        return {k: (0.0 if k == "timing_ms" else zero_timing(x)) for k, x in v.items()}
    if isinstance(v, list):
        return [zero_timing(x) for x in v]
    return v


@pytest.mark.parametrize("name, tile", sorted(RECORD_DIGESTS, key=str))
def test_records_with_tile_statistics_are_unchanged(analyzer, name, tile):
    images = dict(FIXTURES, scene=scene(53, 37, seed=3))
    options = {} if tile is None else {"quality_tile_size": tile}
    record = zero_timing(analyzer.analyze_media(png(images[name]), output_sizes=[[16, 9]], **options))
    text = json.dumps(record, separators=(",", ":"))
    assert hashlib.sha256(text.encode()).hexdigest() == RECORD_DIGESTS[(name, tile)]

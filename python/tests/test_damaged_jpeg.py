"""A damaged JPEG is refused on every road, as a truncated PNG is: the media analyzer's calls raise
InputError, the batch probe answers "corrupt", and the compare run records an entry error, each
naming the decoder's text for the damage. The table holds files cut at many offsets inside their
scans, files without their end marker, frames declaring more rows than their scans hold and
progressive files cut between scans. Bytes after the end marker are no damage."""
import io
import pathlib
import re

import numpy as np
import pytest
from PIL import Image

from quorvex import _native
from batch_support import intake_file, options, png_bytes

RASTER = "invalid configuration: raster decode: "
DAMAGE = re.compile(r"(Premature end of JPEG file|Corrupt JPEG data: .+)\Z")


def textured(width, height, seed):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    base = np.stack([x * 2, y * 3, (x + y) % 256], axis=2) + rng.integers(0, 60, (height, width, 3))
    return np.clip(base, 0, 255).astype(np.uint8)


def jpeg(pixels, **save):
    out = io.BytesIO()
    Image.fromarray(pixels).save(out, "JPEG", quality=85, **save)
    return out.getvalue()


# 96 x 64 at 4:2:0: four whole rows of 16 x 16 blocks.
BASELINE = jpeg(textured(96, 64, 1))
PROGRESSIVE = jpeg(textured(96, 64, 2), progressive=True)


def markers(data, code):
    return [m.start() for m in re.finditer(re.escape(bytes([0xFF, code])), data)]


def scan_data(data):
    """Offset of the first scan's entropy-coded data."""
    sos = markers(data, 0xDA)[0]
    return sos + 2 + int.from_bytes(data[sos + 2:sos + 4], "big")


def with_height(data, rows):
    sof = next(at for code in (0xC0, 0xC2) for at in markers(data, code))
    return data[:sof + 5] + rows.to_bytes(2, "big") + data[sof + 7:]


def damaged():
    cases = {}
    for kind, good in (("baseline", BASELINE), ("progressive", PROGRESSIVE)):
        start, end = scan_data(good), len(good) - 2
        for k in range(1, 12):
            cut = start + (end - start) * k // 12
            cases[f"{kind} cut at {cut} of {len(good)}"] = good[:cut]
        cases[f"{kind} without its end marker"] = good[:-2]
        cases[f"{kind} frame of 80 rows"] = with_height(good, 80)
        cases[f"{kind} frame of 1000 rows"] = with_height(good, 1000)
    for n, sos in enumerate(markers(PROGRESSIVE, 0xDA)[1:], start=2):
        cases[f"progressive cut before scan {n}"] = PROGRESSIVE[:sos]
    return cases


DAMAGED = damaged()


@pytest.fixture(scope="module")
def analyzer():
    return _native.Analyzer()


def refusals(analyzer, data, good):
    """The InputError of each analyzer call on `data`; `good` is an intact image of the same size."""
    calls = {
        "analyze_media": lambda: analyzer.analyze_media(data),
        "hash": lambda: analyzer.hash(data),
        "compare as a": lambda: analyzer.compare(data, good),
        "compare as b": lambda: analyzer.compare(good, data),
    }
    out = {}
    for name, call in calls.items():
        with pytest.raises(_native.InputError) as info:
            call()
        out[name] = (info.value.code, info.value.args[0])
    return out


def decoder_text(analyzer, data):
    with pytest.raises(_native.InputError) as info:
        analyzer.hash(data)
    assert info.value.args[0].startswith(RASTER)
    return info.value.args[0][len(RASTER):]


def test_the_intact_files_decode(analyzer):
    assert len(markers(PROGRESSIVE, 0xDA)) > 4
    for good in (BASELINE, PROGRESSIVE):
        assert analyzer.analyze_media(good)["schema"]
        assert set(analyzer.hash(good)) == {"ahash", "dhash", "phash"}
        assert analyzer.compare(good, good)["metrics"]["max"] == 0.0
    assert analyzer.compare(BASELINE, PROGRESSIVE)["metrics"]["mean"] > 0


@pytest.mark.parametrize("name", sorted(DAMAGED))
def test_every_analyzer_call_refuses_the_damage_by_name(analyzer, name):
    data = DAMAGED[name]
    good = BASELINE if name.startswith("progressive") else PROGRESSIVE
    got = refusals(analyzer, data, good)
    [(code, message)] = set(got.values())
    assert code == "invalid_media_input"
    assert message.startswith(RASTER) and DAMAGE.match(message[len(RASTER):]), message


def test_a_cut_jpeg_is_refused_as_a_cut_png_is(analyzer):
    png = png_bytes(96, 64, seed=3)
    cut_png, cut_jpeg = png[:len(png) // 2], BASELINE[:len(BASELINE) // 2]
    png_refusals = refusals(analyzer, cut_png, png)
    jpeg_refusals = refusals(analyzer, cut_jpeg, PROGRESSIVE)
    for call in png_refusals:
        (png_code, png_message), (jpeg_code, jpeg_message) = png_refusals[call], jpeg_refusals[call]
        assert png_code == jpeg_code == "invalid_media_input"
        assert png_message.startswith(RASTER) and jpeg_message.startswith(RASTER)
    assert jpeg_refusals["hash"][1] == RASTER + "Premature end of JPEG file"


def test_the_batch_probe_answers_corrupt_with_the_decoder_text(analyzer, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    names = {}
    for i, (case, data) in enumerate(sorted(DAMAGED.items())):
        name = f"damaged-{i:02d}.jpg"
        (src / name).write_bytes(data)
        names[name] = case
    (src / "cut.png").write_bytes(png_bytes(96, 64)[:200])
    (src / "trailer.jpg").write_bytes(BASELINE + b"\0" * 64)
    (src / "intact.jpg").write_bytes(PROGRESSIVE)
    receipts = {pathlib.Path(r["path"]).name: r for r in _native.batch(src, tmp_path / "out",
                                                                      options(["tofu"], concurrency=4))}
    for name, case in names.items():
        r = receipts[name]
        text = decoder_text(analyzer, DAMAGED[case])
        assert r["probe"] == {"error": text, "status": "corrupt"}, case
        assert (r["status"], r["thumbnail"], r["sections"]) == ("corrupt", None, []), case
    assert receipts["cut.png"]["probe"]["status"] == "corrupt"
    for name in ("trailer.jpg", "intact.jpg"):
        assert receipts[name]["probe"] == {"dimensions": [96, 64], "status": "ok"}


def test_the_compare_run_records_the_damage_as_an_entry_error(analyzer, tmp_path):
    src, ref = tmp_path / "S", tmp_path / "R"
    src.mkdir()
    ref.mkdir()
    chosen = [name for name in sorted(DAMAGED) if "cut at" not in name] + \
             [name for name in sorted(DAMAGED) if "cut at" in name][::5]
    inputs, expected = [], {}
    for i, case in enumerate(chosen):
        capture, reference = src / f"p{i:02d}.jpg", ref / f"p{i:02d}.jpg"
        capture.write_bytes(BASELINE)
        reference.write_bytes(DAMAGED[case])
        inputs.append({"path": str(capture), "reference": str(reference)})
        expected[str(capture)] = (case, f"R/{reference.name}: {decoder_text(analyzer, DAMAGED[case])}")
    # A cut PNG reference beside them, for the shape of the message.
    (src / "q.png").write_bytes(png_bytes(96, 64, seed=1))
    (ref / "q.png").write_bytes(png_bytes(96, 64, seed=2)[:200])
    inputs.append({"path": str(src / "q.png"), "reference": str(ref / "q.png")})
    receipts = _native.batch(intake_file(tmp_path / "intake.json", inputs), tmp_path / "out",
                             options(["compare"], concurrency=4))
    for r in receipts:
        [section] = r["sections"]
        [entry] = section["result"]["entries"]
        # The run names the reference by its path from the section's output folder.
        assert entry["status"] == "error"
        assert entry["error"].startswith("failed to decode image ")
        if r["path"].endswith("q.png"):
            assert entry["error"].endswith("R/q.png: unexpected end of PNG data")
            continue
        case, message = expected[r["path"]]
        assert entry["error"].endswith("/" + message), case
        assert r["status"] != "ok", case


@pytest.mark.parametrize("tail", [b"\0" * 16, b"trailing text\n", b"\xff\xd9\xff", PROGRESSIVE],
                         ids=["zeros", "text", "markers", "a second file"])
def test_bytes_after_the_end_marker_change_nothing(analyzer, tail):
    for good in (BASELINE, PROGRESSIVE):
        longer = good + tail
        assert analyzer.hash(longer) == analyzer.hash(good)
        assert analyzer.compare(good, longer)["metrics"]["max"] == 0.0
        assert analyzer.analyze_media(longer)["schema"] == analyzer.analyze_media(good)["schema"]


@pytest.mark.parametrize("name", ["baseline without its end marker", "baseline frame of 80 rows",
                                  "progressive cut before scan 3"])
def test_the_evidence_maps_refuse_the_damage_too(analyzer, name):
    data = DAMAGED[name]
    good = BASELINE if name.startswith("progressive") else PROGRESSIVE
    text = decoder_text(analyzer, data)
    for ref, cand, side in ((data, good, "reference"), (good, data, "candidate")):
        with pytest.raises(_native.InputError) as info:
            _native.compare_maps(ref, cand, 32)
        assert info.value.code == "invalid_map_input"
        assert info.value.args[0] == f"failed to decode image {side}: {text}"

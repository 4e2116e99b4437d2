"""The batch's mask-metrics section: a predicted label image scored against its reference."""
import struct
import zlib

import pytest

from quorvex import _native

from batch_support import options

INVALID = "invalid configuration: "


def grey_png(path, rows):
    """An 8-bit grey PNG whose labels are `rows` (a list of lists)."""
    height, width = len(rows), len(rows[0])
    raw = b"".join(b"\x00" + bytes(r) for r in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw))
                     + chunk(b"IEND", b""))


def square(size, x0, y0, side, label):
    rows = [[0] * size for _ in range(size)]
    for y in range(y0, y0 + side):
        for x in range(x0, x0 + side):
            rows[y][x] = label
    return rows


@pytest.fixture
def pair(tmp_path):
    src, ref = tmp_path / "S", tmp_path / "R"
    # The prediction is the reference square moved one pixel to the right.
    grey_png(src / "a.png", square(16, 5, 4, 6, 3))
    grey_png(ref / "a.png", square(16, 4, 4, 6, 3))
    return src, ref


def section_of(tmp_path, pair, args):
    src, ref = pair
    [r] = _native.batch(src, tmp_path / "out", options([("mask-metrics", args)]), ref)
    return r["sections"][0]


def test_scores_named_classes(tmp_path, pair):
    s = section_of(tmp_path, pair, ["--class", "obj=id=3", "--class", "bg=id=0", "--boundary-px", "1"])
    assert (s["command"], s["status"], s["exit_code"], s["error"]) == ("mask-metrics", "ok", 0, None)
    report = s["result"]
    assert report["schema"] == "quorvex-mask-metrics.v1"
    assert (report["width"], report["height"]) == (16, 16)
    assert report["policy"] == {"boundary_tolerance_px": 1.0, "classes": "named", "void": None}
    assert (report["void_pixels"], report["evaluated_pixels"]) == (0, 256)
    obj, bg = report["classes"]
    assert (obj["name"], bg["name"]) == ("obj", "bg")
    assert (obj["reference_pixels"], obj["predicted_pixels"], obj["intersection"], obj["union"]) == (36, 36, 30, 42)
    assert obj["iou"] == 30 / 42 and obj["dice"] == 60 / 72
    assert obj["boundary"]["f_score"] == 1.0
    summary = report["summary"]
    assert summary["state"] == "scored"
    assert summary["label_agreement"] == (256 - 12) / 256
    assert summary["missed_classes"] == [] and summary["absent_classes"] == []
    assert list(report) == sorted(report) and list(obj) == sorted(obj)


def test_default_selection_and_void(tmp_path, pair):
    s = section_of(tmp_path, pair, ["--void", "bg=id=0", "--boundary-px=0"])
    report = s["result"]
    assert report["policy"] == {"boundary_tolerance_px": 0.0, "classes": "foreground", "void": "bg"}
    assert (report["void_pixels"], report["evaluated_pixels"]) == (256 - 36, 36)
    [fg] = report["classes"]
    assert fg["name"] == "foreground" and fg["predicted_pixels"] == 30


def test_each_label(tmp_path, pair):
    report = section_of(tmp_path, pair, ["--each-label"])["result"]
    assert [c["name"] for c in report["classes"]] == ["id=0", "id=3"]
    assert report["policy"]["classes"] == "each_label"


@pytest.mark.parametrize("args, message", [
    (["--each-label", "--class", "a=mask"], "each-label conflicts with class"),
    (["--class", "a=label=car*"], "label-glob predicates need a dictionary; use id=, range=, above= or mask"),
    (["--boundary-px", "64.5"], "boundary tolerance must be finite and between 0 and 64 pixels"),
    (["--each-label", "--each-label"], "repeated batch flag --each-label"),
    (["--zeta", "x"], "batch flag --zeta is unavailable in-process (no CLI fallback)"),
])
def test_flag_errors(tmp_path, pair, args, message):
    s = section_of(tmp_path, pair, args)
    assert (s["status"], s["exit_code"], s["result"], s["error"]) == ("partial", 2, None, INVALID + message)


def test_sizes_must_match(tmp_path):
    src, ref = tmp_path / "S", tmp_path / "R"
    grey_png(src / "a.png", square(8, 0, 0, 2, 1))
    grey_png(ref / "a.png", square(6, 0, 0, 2, 1))
    [r] = _native.batch(src, tmp_path / "out", options(["mask-metrics"]), ref)
    assert r["sections"][0]["error"] == INVALID + "prediction is 8x8 but reference is 6x6; masks are never resampled"

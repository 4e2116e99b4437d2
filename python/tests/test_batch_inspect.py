"""The inspect section through batch(): the inspection record of real JPEG and PNG files with their
metadata, the error-level picture, copy-move candidates, and the arithmetic of keypoints, DCT
histograms and conventional quality checked against an independent computation."""
import hashlib
import io
import json
import math
import pathlib
import shutil
import struct
import subprocess
import zlib

import pytest

np = pytest.importorskip("numpy")
Image = pytest.importorskip("PIL.Image")
PngImagePlugin = pytest.importorskip("PIL.PngImagePlugin")

from quorvex import _native

from batch_support import options

EXIFTOOL = shutil.which("exiftool")
needs_exiftool = pytest.mark.skipif(EXIFTOOL is None, reason="exiftool is not installed")

XMP_PACKET = (
    "<?xpacket begin='\ufeff' id='W5M0MpCehiHzreSzNTczkc9d'?>"
    "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
    "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/' "
    "xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmp:CreatorTool='GIMP 2.10'>"
    "<dc:creator><rdf:Seq><rdf:li>Ann Example</rdf:li></rdf:Seq></dc:creator>"
    "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>"
)


def textured(width, height, seed=1, grey=False):
    """Blocky noise over a gradient: corners everywhere, stable under JPEG."""
    rng = np.random.default_rng(seed)
    blocks = rng.integers(0, 256, size=((height + 3) // 4, (width + 3) // 4, 1 if grey else 3), dtype=np.uint8)
    img = np.repeat(np.repeat(blocks, 4, axis=0), 4, axis=1)[:height, :width]
    return img[:, :, 0] if grey else img


def save(array, path, **params):
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    Image.fromarray(array).save(path, **params)
    return path


def run_inspect(tmp_path, image, args=()):
    """The inspect section's receipt entry and its output directory."""
    out = tmp_path / "out"
    [receipt] = _native.batch(image.parent, out, options([("inspect", list(args))]))
    [section] = receipt["sections"]
    dirs = sorted((out / "attempts").glob("*/section-0"))
    return section, (dirs[0] if dirs else None)


def record_of(tmp_path, image, args=()):
    section, out_dir = run_inspect(tmp_path, image, args)
    # The record always names parts that are unavailable (text legibility), so
    # the failure scan marks the section partial although it succeeded.
    assert (section["status"], section["exit_code"], section["error"]) == ("partial", 0, None), section
    return section["result"], out_dir


# ---- the record and its files ----

@needs_exiftool
def test_jpeg_with_exif_gps_xmp_and_iptc(tmp_path):
    img = save(textured(96, 64), tmp_path / "src" / "photo.jpg", quality=85)
    subprocess.run([EXIFTOOL, "-q", "-overwrite_original", "-Make=Acme", "-Model=Cam 1", "-Artist=Ann Example",
                    "-Copyright=(c) Ann", "-Software=Adobe Photoshop 25.0", "-Orientation#=6",
                    "-DateTimeOriginal=2024:05:01 10:00:00", "-CreateDate=2024:05:01 09:59:59",
                    "-OffsetTimeOriginal=+02:00", "-OffsetTimeDigitized=+02:00",
                    "-GPSLatitude=51.5", "-GPSLatitudeRef=N", "-GPSLongitude=0.25", "-GPSLongitudeRef=W",
                    "-XMP-dc:Creator=Ann Example", "-XMP-dc:Creator=Bo Second", "-XMP-photoshop:Credit=Agency",
                    "-XMP-exif:GPSLatitude=51.5N",
                    "-IPTC:CodedCharacterSet=UTF8", "-IPTC:By-line=Zoë", "-IPTC:CopyrightNotice=(c) Ann",
                    "-IPTC:Keywords=one", "-IPTC:Keywords=two", "-IPTC:City=Hidden", str(img)], check=True)
    data = img.read_bytes()
    record, out_dir = record_of(tmp_path, img)

    assert list(record) == sorted(record)
    assert set(record) == {"ai_generation", "copy_move", "counts", "credentials", "error_level_analysis", "headers",
                           "input", "limitations", "near_duplicates", "operation", "publication", "schema", "verdict"}
    assert record["schema"] == "quorvex-inspect-image.v1"
    assert (record["operation"], record["verdict"], record["near_duplicates"]) == ("inspect_image", "unknown", None)
    assert record["ai_generation"] == "unknown"
    assert record["credentials"] == {"ai_generation": "unknown", "required_feature": "credentials",
                                     "status": "feature_unavailable"}
    assert record["input"] == {"dimensions": [96, 64], "sha256": hashlib.sha256(data).hexdigest(),
                               "orientation_policy": "raw raster dimensions; EXIF orientation not applied"}
    assert record["limitations"] == ["heuristics never produce real/fake or AI-generation verdicts",
                                     "GPS is unsigned metadata and only emitted with include-gps",
                                     "optional source/OCR/archive flags are unavailable in-process"]
    assert record["counts"] == {"copy_move_candidates": len(record["copy_move"]["candidates"]),
                                "publication_outputs": 0}
    ela = record["error_level_analysis"]
    assert (ela["artifact"], ela["display_gain"], ela["quality"]) == ("error-level-analysis.png", 16, 90)
    assert ela["assurance"] == "weak visual layer only"
    publication = record["publication"]
    assert publication["outputs"] == []
    assert publication["text_legibility"] == {"reason": "no image-bound OCR/source observations supplied",
                                              "status": "unavailable"}
    assert len(publication["quality"]) == 11

    headers = record["headers"]
    assert headers["container"] == "jpeg"
    exif = headers["metadata"]["exif"]
    assert {k: exif[k] for k in ("camera_make", "camera_model", "creator", "copyright", "software", "orientation",
                                 "capture_time", "digitized_time", "gps_status")} == {
        "camera_make": "Acme", "camera_model": "Cam 1", "creator": "Ann Example", "copyright": "(c) Ann",
        "software": "Adobe Photoshop 25.0", "orientation": 6, "capture_time": "2024:05:01 10:00:00",
        "digitized_time": "2024:05:01 09:59:59", "gps_status": "withheld"}
    assert "gps" not in exif
    indicators = [c["indicator"] for c in headers["consistency"]]
    assert indicators == ["editor_software_tag", "digitization_precedes_capture"]
    xmp = headers["metadata"]["xmp"]
    assert xmp["status"] == "parsed_known_properties" and xmp["gps_policy"] == "withheld"
    assert xmp["fields"]["creator"] == ["Ann Example", "Bo Second"]
    assert xmp["fields"]["Credit"] == "Agency"
    assert "GPSLatitude" not in xmp["fields"]
    iptc = headers["metadata"]["iptc"]
    assert iptc["status"] == "parsed_known_datasets"
    assert [(r["dataset"], r["text"], r["encoding"]) for r in iptc["records"]] == [
        (25, "one", "UTF-8"), (25, "two", "UTF-8"), (80, "Zoë", "UTF-8"), (116, "(c) Ann", "UTF-8")]
    tables = headers["compression"]["quantisation_tables"]
    assert [t["id"] for t in tables] == [0, 1]
    assert tables[0]["conventional_luminance_quality"] == 85
    assert headers["compression"]["history_indicators"]["encoder_signatures"]["compatible_quality"] == 85

    # The files beside the record.
    names = {p.name for p in out_dir.iterdir()}
    assert {"error-level-analysis.png", "quorvex-inspect-image.v1.json", "reports", "quorvex-manifest.json"} <= names
    linked = json.loads((out_dir / "quorvex-inspect-image.v1.json").read_text())
    assert linked["schema"] == "quorvex-inspect-image.v2"
    assert linked["report_id"] and linked["source_refs"] == []
    assert "report_id" not in record
    [row] = (out_dir / "reports" / "index.jsonl").read_text().splitlines()
    assert json.loads(row)["report_id"] == linked["report_id"]
    manifest = json.loads((out_dir / "quorvex-manifest.json").read_text())
    listed = json.dumps(manifest)
    assert "error-level-analysis.png" in listed and "quorvex-inspect-image.v1.json" in listed
    assert Image.open(out_dir / "error-level-analysis.png").size == (96, 64)

    gps_record, _ = record_of(tmp_path / "gps", img, ["--include-gps"])
    exif = gps_record["headers"]["metadata"]["exif"]
    assert exif["gps_status"] == "requested"
    assert exif["gps"] == {"latitude": 51.5, "longitude": -0.25, "authority": "unsigned metadata"}
    assert gps_record["headers"]["metadata"]["xmp"]["gps_policy"] == "included_if_present"
    assert gps_record["headers"]["metadata"]["xmp"]["fields"]["GPSLatitude"].startswith("51,30")


def test_png_with_text_chunks(tmp_path):
    info = PngImagePlugin.PngInfo()
    info.add_text("Software", "GIMP 2.10")
    info.add_itxt("XML:com.adobe.xmp", XMP_PACKET)
    img = save(textured(64, 48), tmp_path / "src" / "shot.png", pnginfo=info)
    record, _ = record_of(tmp_path, img)
    headers = record["headers"]
    assert headers["container"] == "png"
    assert headers["metadata"]["png_software"] == "GIMP 2.10"
    assert headers["metadata"]["exif"] is None
    assert headers["metadata"]["iptc"] == {"status": "absent"}
    assert headers["metadata"]["xmp"]["fields"] == {"CreatorTool": "GIMP 2.10", "creator": ["Ann Example"]}
    assert [c["indicator"] for c in headers["consistency"]] == ["editor_software_tag"]
    assert headers["compression"]["quantisation_tables"] == []
    history = headers["compression"]["history_indicators"]
    assert history["double_compression"]["approximate_decoded_dct"] == []
    assert history["encoder_signatures"]["compatible_quality"] is None
    assert history["resampling"]["sample_rect"] == [0, 0, 64, 48]
    assert len(history["resampling"]["horizontal"]) == 15


def test_pasted_region_is_covered_by_a_candidate(tmp_path):
    base = np.full((240, 360, 3), 120, np.uint8)
    patch = textured(70, 70, seed=5)
    base[40:110, 30:100] = patch
    base[120:190, 230:300] = patch  # the pasted copy: 200 right, 80 down
    img = save(base, tmp_path / "src" / "pasted.png")
    record, _ = record_of(tmp_path, img)
    candidates = record["copy_move"]["candidates"]
    assert record["counts"]["copy_move_candidates"] == len(candidates) > 0
    best = candidates[0]
    assert best["displacement"][0] == pytest.approx(200, abs=1) and best["displacement"][1] == pytest.approx(80, abs=1)

    def covers(box, x, y, w, h):
        return box[0] <= x and box[1] <= y and box[0] + box[2] >= x + w and box[1] + box[3] >= y + h

    assert covers(best["second"], 230, 120, 70, 70), best
    assert covers(best["first"], 30, 40, 70, 70), best
    assert record["copy_move"]["can_show"] == "reciprocal FAST/oriented BRIEF self-matches clustered by translation"


def test_resaved_jpeg(tmp_path):
    first = io.BytesIO()
    Image.fromarray(textured(128, 96, seed=9)).save(first, "JPEG", quality=60)
    again = Image.open(io.BytesIO(first.getvalue()))
    img = save(np.asarray(again), tmp_path / "src" / "resaved.jpg", quality=90)
    record, out_dir = record_of(tmp_path, img)
    compression = record["headers"]["compression"]
    assert compression["quantisation_tables"][0]["conventional_luminance_quality"] == 90
    history = compression["history_indicators"]
    assert history["encoder_signatures"]["compatible_quality"] == 90
    records = history["double_compression"]["approximate_decoded_dct"]
    assert [r["frequency"] for r in records] == [[1, 0], [0, 1], [1, 1], [2, 0]]
    assert all(r["blocks"] == 192 and sum(r["histogram"]) == 192 for r in records)
    picture = np.asarray(Image.open(out_dir / "error-level-analysis.png"))
    assert picture.shape == (96, 128, 3)
    assert np.all((picture % 16 == 0) | (picture == 255))
    assert picture.max() > 0


def test_transparent_pixels_are_compared_as_white(tmp_path):
    rgba = np.zeros((32, 40, 4), np.uint8)  # fully transparent: white after compositing
    img = save(rgba, tmp_path / "src" / "clear.png")
    record, out_dir = record_of(tmp_path, img)
    picture = np.asarray(Image.open(out_dir / "error-level-analysis.png"))
    assert picture.shape == (32, 40, 3) and picture.max() == 0
    assert record["publication"]["quality"]["transparent_fraction"] == 1.0
    assert record["copy_move"]["candidates"] == []


# ---- refusals and malformed headers ----

@pytest.mark.parametrize("args, message", [
    (["--include-gps=yes"], "boolean flag --include-gps takes no value"),
    (["--bogus", "1"], "batch flag --bogus is unavailable in-process (no CLI fallback)"),
    (["--include-gps", "--include-gps"], "repeated batch flag --include-gps"),
])
def test_flag_refusals(tmp_path, args, message):
    img = save(textured(32, 32), tmp_path / "src" / "a.png")
    section, _ = run_inspect(tmp_path, img, args)
    assert section["status"] != "ok"
    assert section["error"] == "invalid configuration: " + message


def jpeg_with(segments, quality=80, seed=2, after_app0=b""):
    """A real JPEG with extra segments right after its start marker, and extra
    bytes after its first (JFIF) segment."""
    buf = io.BytesIO()
    Image.fromarray(textured(48, 32, seed=seed)).save(buf, "JPEG", quality=quality)
    data = buf.getvalue()
    assert data[2:4] == b"\xff\xe0"
    app0_end = 4 + struct.unpack(">H", data[4:6])[0]
    return data[:2] + b"".join(segments) + data[2:app0_end] + after_app0 + data[app0_end:]


def segment(code, payload):
    return bytes([0xFF, code]) + struct.pack(">H", len(payload) + 2) + payload


def tiff_looping():
    """EXIF whose IFD0 points back at itself and holds an entry with a huge count."""
    entries = [(0x010F, 2, 0xFFFFFFFF, 8), (0x0110, 2, 6, 8)]
    body = b"II*\x00" + struct.pack("<I", 8) + struct.pack("<H", len(entries))
    for tag, typ, count, value in entries:
        body += struct.pack("<HHII", tag, typ, count, value)
    return body + struct.pack("<I", 8)


@pytest.mark.parametrize("name, data, path, expected", [
    ("looping IFD and huge count", jpeg_with([segment(0xE1, b"Exif\0\0" + tiff_looping())]),
     ("exif",), None),
    ("EXIF that is not TIFF", jpeg_with([segment(0xE1, b"Exif\0\0" + b"XX\x2a\x00" + b"\0" * 8)]),
     ("exif",), {"status": "malformed_or_unsupported"}),
    ("XMP with a document type", jpeg_with([segment(0xE1, b"http://ns.adobe.com/xap/1.0/\0"
                                                   b"<!DOCTYPE x [<!ENTITY a 'b'>]><x>&a;</x>")]),
     ("xmp",), {"status": "malformed"}),
    ("XMP in UTF-16", jpeg_with([segment(0xE1, b"http://ns.adobe.com/xap/1.0/\0" + "<x/>".encode("utf-16"))]),
     ("xmp",), {"status": "invalid_utf8"}),
    ("IPTC block cut short", jpeg_with([segment(0xED, b"Photoshop 3.0\x008BIM\x04\x04\0\0\0\0\0\x09\x1c\x02\x50\0\x09abcd\0")]),
     ("iptc",), {"status": "malformed_iim"}),
    ("IPTC without its header", jpeg_with([segment(0xED, b"Adobe_CM")]), ("iptc",), {"status": "unsupported_app13"}),
])
def test_damaged_metadata_blocks_are_statuses(tmp_path, name, data, path, expected):
    img = tmp_path / "src" / "m.jpg"
    img.parent.mkdir(parents=True)
    img.write_bytes(data)
    record, _ = record_of(tmp_path, img)
    got = record["headers"]["metadata"]
    for key in path:
        got = got[key]
    if expected is None:  # the looping directory is read once; the huge entry is left out
        assert "camera_make" not in got and "thumbnail" not in got
        assert got["gps_status"] == "absent" and isinstance(got["camera_model"], str)
    else:
        assert got == expected, name


XMP_ROOT = XMP_PACKET[XMP_PACKET.index("<x:xmpmeta"):XMP_PACKET.index("<?xpacket end")]
XMP_BEGIN = XMP_PACKET[:XMP_PACKET.index("<x:xmpmeta")]
XMP_END = "<?xpacket end='w'?>"


@pytest.mark.parametrize("name, packet, parsed", [
    ("wrapped root", XMP_PACKET, True),
    ("comments and white space around", XMP_BEGIN + "\n<!-- by hand -->\t" + XMP_ROOT + " " * 64 + "\r\n" + XMP_END, True),
    ("empty CDATA section after the root", XMP_BEGIN + XMP_ROOT + "<![CDATA[]]>" + XMP_END, False),
    ("blank CDATA section before the root", XMP_BEGIN + "<![CDATA[ \n\t]]>" + XMP_ROOT + XMP_END, False),
    ("blank CDATA section after the wrapper", XMP_PACKET + "<![CDATA[ ]]>", False),
    ("CDATA section with text after the root", XMP_BEGIN + XMP_ROOT + "<![CDATA[x]]>" + XMP_END, False),
])
@pytest.mark.parametrize("container", ["jpeg", "png"])
def test_xmp_outside_its_root_on_the_inspect_and_media_roads(tmp_path, name, packet, parsed, container):
    if container == "jpeg":
        data = jpeg_with([segment(0xE1, b"http://ns.adobe.com/xap/1.0/\0" + packet.encode())])
    else:
        info = PngImagePlugin.PngInfo()
        info.add_itxt("XML:com.adobe.xmp", packet)
        buf = io.BytesIO()
        Image.fromarray(textured(48, 32)).save(buf, "PNG", pnginfo=info)
        data = buf.getvalue()
    img = tmp_path / "src" / f"m.{'jpg' if container == 'jpeg' else 'png'}"
    img.parent.mkdir(parents=True)
    img.write_bytes(data)
    record, _ = record_of(tmp_path, img)
    media = _native.Analyzer().analyze_media(data)
    for xmp in (record["headers"]["metadata"]["xmp"], media["metadata"]["data"]["fields"]["xmp"]):
        if parsed:
            assert xmp["status"] == "parsed_known_properties", name
            assert xmp["fields"] == {"CreatorTool": "GIMP 2.10", "creator": ["Ann Example"]}, name
        else:
            assert xmp == {"status": "malformed"}, name


def test_structural_header_fault_fails_the_section(tmp_path):
    # The decoder never reads a table that no component uses; the header walk refuses its zeros.
    img = tmp_path / "src" / "zeros.jpg"
    img.parent.mkdir(parents=True)
    img.write_bytes(jpeg_with([segment(0xDB, bytes([0x03]) + bytes(64))]))
    section, _ = run_inspect(tmp_path, img)
    assert section["error"] == "invalid configuration: zero JPEG quantisation coefficient"


def test_stray_byte_between_segments_is_refused_by_the_probe(tmp_path):
    # Corrupt data to the decoder as to the header walk: the input is "corrupt" and no section runs.
    img = tmp_path / "src" / "stray.jpg"
    img.parent.mkdir(parents=True)
    img.write_bytes(jpeg_with([], after_app0=b"\x00"))
    [receipt] = _native.batch(img.parent, tmp_path / "out", options(["inspect"]))
    assert receipt["probe"] == {"error": "Corrupt JPEG data: 1 extraneous bytes before marker 0xdb", "status": "corrupt"}
    assert (receipt["status"], receipt["sections"]) == ("corrupt", [])


# ---- independent computations ----

def round_half_away(v):
    return math.copysign(math.floor(abs(v) + 0.5), v)


ANNEX_K = [16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55, 14, 13, 16, 24, 40, 57, 69, 56, 14, 17,
           22, 29, 51, 87, 80, 62, 18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92, 49, 64, 78,
           87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99]


def zigzag():
    order = []
    for d in range(15):
        rows = range(max(0, d - 7), min(7, d) + 1)
        for i in (reversed(rows) if d % 2 == 0 else rows):
            order.append(8 * i + d - i)
    return order


def conventional_quality(values):
    if len(values) != 64:
        return None
    zz = zigzag()
    for q in range(1, 100):
        scale = 5000 // q if q < 50 else 200 - 2 * q
        if all(values[k] == max(1, min(255, (scale * ANNEX_K[zz[k]] + 50) // 100)) for k in range(64)):
            return q
    return 100 if all(v == 1 for v in values) else None


def dqt_tables(data):
    """(slot, values) of each quantisation table, by walking the markers in Python."""
    out, p = [], 2
    while p + 4 <= len(data) and data[p] == 0xFF:
        code, length = data[p + 1], struct.unpack(">H", data[p + 2:p + 4])[0]
        if code == 0xDA:
            break
        if code == 0xDB:
            payload, o = data[p + 4:p + 2 + length], 0
            while o < len(payload):
                pq, tq = payload[o] >> 4, payload[o] & 15
                n = 64 * (pq + 1)
                raw = payload[o + 1:o + 1 + n]
                vals = list(raw) if pq == 0 else [struct.unpack(">H", raw[i:i + 2])[0] for i in range(0, n, 2)]
                out.append((tq, vals))
                o += 1 + n
        p += 2 + length
    return out


def dct_records(luma, table):
    h, w = len(luma), len(luma[0])
    bw, bh = w // 8, h // 8
    n = bw * bh
    s = min(n, 4096)
    stride = max(1, n // s) if s else 1
    records = []
    for u, v, pos in [(1, 0, 1), (0, 1, 2), (1, 1, 4), (2, 0, 5)]:
        q = float(table[pos])
        cu = [math.cos(float(u * (2 * i + 1)) * math.pi / 16.0) for i in range(8)]
        cv = [math.cos(float(v * (2 * i + 1)) * math.pi / 16.0) for i in range(8)]
        c = 0.25 if u and v else 0.1767766952966369
        hist = [0] * 257
        for t in range(s):
            b = t * stride
            x0, y0 = (b % bw) * 8, (b // bw) * 8
            acc = 0.0
            for y in range(8):
                for x in range(8):
                    acc += cv[y] * cu[x] * (luma[y0 + y][x0 + x] - 128.0)
            r = int(max(-128.0, min(128.0, round_half_away(c * acc / q))))
            hist[r + 128] += 1
        occupied = [i for i, k in enumerate(hist) if k]
        lo, hi = (occupied[0], occupied[-1]) if occupied else (0, 0)
        records.append({"frequency": [u, v], "current_quantizer": q, "blocks": s,
                        "coefficient_range": [lo - 128, hi - 128],
                        "empty_bins_between_extrema": sum(1 for i in range(lo, hi + 1) if hist[i] == 0),
                        "histogram": hist})
    return records


def test_dct_histograms_and_quality_match_an_independent_computation(tmp_path):
    img = save(textured(96, 80, seed=4, grey=True), tmp_path / "src" / "grey.jpg", quality=70)
    data = img.read_bytes()
    record, _ = record_of(tmp_path, img)
    tables = record["headers"]["compression"]["quantisation_tables"]
    python_tables = dqt_tables(data)
    assert [(t["id"], t["zigzag_values"]) for t in tables] == python_tables
    assert tables[0]["conventional_luminance_quality"] == conventional_quality(python_tables[0][1]) == 70
    grey = np.asarray(Image.open(io.BytesIO(data)).convert("L"), dtype=np.int64)
    luma = [[0.0 * 255.0 + 1.0 * (0.2126 * g + 0.7152 * g + 0.0722 * g) for g in row] for row in grey.tolist()]
    expected = dct_records(luma, python_tables[0][1])
    assert record["headers"]["compression"]["history_indicators"]["double_compression"]["approximate_decoded_dct"] == expected


CIRCLE = [(0, -3), (1, -3), (2, -2), (3, -1), (3, 0), (3, 1), (2, 2), (1, 3), (0, 3), (-1, 3), (-2, 2), (-3, 1),
          (-3, 0), (-3, -1), (-2, -2), (-1, -3)]
MASK = (1 << 64) - 1


def pattern():
    s, out = 0x6B3E94F271, []
    for _ in range(256):
        test = []
        for _ in range(4):
            s ^= (s << 13) & MASK
            s ^= s >> 7
            s ^= (s << 17) & MASK
            test.append(s % 19 - 9)
        out.append(test)
    return out


def level_zero_features(plane):
    """Features of a plane small enough that only pyramid level 0 (the plane itself) qualifies."""
    h, w = plane.shape
    p = plane.astype(np.int64)
    core = p[3:h - 3, 3:w - 3]
    d = np.stack([p[3 + dy:h - 3 + dy, 3 + dx:w - 3 + dx] - core for dx, dy in CIRCLE])
    best = np.zeros(core.shape, np.int64)
    for i in range(16):
        arc = d[[(i + k) % 16 for k in range(9)]]
        best = np.maximum(best, np.maximum(arc.min(0), -arc.max(0)))
    score = np.zeros((h, w), np.int64)
    score[3:h - 3, 3:w - 3] = best
    candidates = []
    for y in range(16, h - 16):
        for x in range(16, w - 16):
            s = score[y, x]
            if s >= 20 and s >= score[y - 1:y + 2, x - 1:x + 2].max():
                candidates.append((-int(s), y, x))
    candidates.sort()
    tests, accepted, features = pattern(), [], []
    for neg, y, x in candidates:
        if len(accepted) >= 240:
            break
        if any(abs(ax - x) <= 6 and abs(ay - y) <= 6 for ax, ay in accepted):
            continue
        accepted.append((x, y))
        m10 = m01 = 0
        for dy in range(-7, 8):
            for dx in range(-7, 8):
                if dx * dx + dy * dy <= 49:
                    m10 += dx * int(p[y + dy, x + dx])
                    m01 += dy * int(p[y + dy, x + dx])
        theta = math.atan2(float(m01), float(m10))
        sn, cs = math.sin(theta), math.cos(theta)

        def at(a, b):
            return p[y + int(round_half_away(sn * a + cs * b)), x + int(round_half_away(cs * a - sn * b))]

        desc = 0
        for j, (a1, b1, a2, b2) in enumerate(tests):
            if at(a1, b1) < at(a2, b2):
                desc |= 1 << j
        features.append({"score": -neg, "x": float(x), "y": float(y), "desc": desc})
    features.sort(key=lambda f: -f["score"])
    return features[:1200]


def copy_moves(features, w, h):
    n = len(features)
    partner = [None] * n
    for i in range(n):
        best = second = 2 ** 32 - 1
        index = None
        for k in range(n):
            if k == i or math.hypot(features[i]["x"] - features[k]["x"], features[i]["y"] - features[k]["y"]) < 24:
                continue
            dist = bin(features[i]["desc"] ^ features[k]["desc"]).count("1")
            if dist < best:
                second, best, index = best, dist, k
            else:
                second = min(second, dist)
        if second != 2 ** 32 - 1 and best <= 80 and 5 * best < min(4 * second, 2 ** 32 - 1):
            partner[i] = index
    bins = {}
    for i in range(n):
        j = partner[i]
        if j is None or j <= i or partner[j] != i:
            continue
        s, e = (features[i]["x"], features[i]["y"]), (features[j]["x"], features[j]["y"])
        if e[0] < s[0] or (e[0] == s[0] and e[1] < s[1]):
            s, e = e, s
        dx, dy = e[0] - s[0], e[1] - s[1]
        bins.setdefault((int(round_half_away(dx / 12)), int(round_half_away(dy / 12))), []).append((s, e))
    out = []
    for key in sorted(bins):
        pairs = bins[key]
        if len(pairs) < 4:
            continue
        m = len(pairs)
        sx = sy = 0.0
        for s, e in pairs:
            sx += e[0] - s[0]
            sy += e[1] - s[1]
        mx, my = sx / m, sy / m
        sq = 0.0
        for s, e in pairs:
            ex, ey = (e[0] - s[0]) - mx, (e[1] - s[1]) - my
            sq += ex * ex + ey * ey

        def box(points):
            x0 = max(math.floor(min(q[0] for q in points) - 16), 0)
            y0 = max(math.floor(min(q[1] for q in points) - 16), 0)
            x1 = min(math.ceil(max(q[0] for q in points) + 16), w)
            y1 = min(math.ceil(max(q[1] for q in points) + 16), h)
            return [int(x0), int(y0), int(x1 - x0), int(y1 - y0)]

        out.append({"displacement": [mx, my], "first": box([s for s, _ in pairs]),
                    "matches": m, "residual_px": math.sqrt(sq / m), "second": box([e for _, e in pairs])})
    out.sort(key=lambda c: (-c["matches"], c["first"], c["second"]))
    return out[:32]


def test_keypoints_and_copy_move_match_an_independent_computation(tmp_path):
    # 55 pixels high: only the first pyramid level (the plane itself) has both sides of 40 or more.
    plane = np.full((55, 420), 90, np.uint8)
    patch = textured(44, 44, seed=11, grey=True)
    plane[5:49, 20:64] = patch
    plane[5:49, 250:294] = patch
    plane[10:40, 330:360] = textured(30, 30, seed=12, grey=True)
    img = save(plane, tmp_path / "src" / "strip.png")
    record, _ = record_of(tmp_path, img)
    features = level_zero_features(plane)
    assert len(features) > 8
    expected = copy_moves(features, 420, 55)
    assert expected, "the fixture must hold a copy-move cluster"
    assert record["copy_move"]["candidates"] == expected

"""The outputs of a fixed set of compares stay the same, byte for byte, apart from what a run's
time or identity makes vary, and apart from the shift estimate and the fields made from it, which
may move in their last digits (the transform's rounding is its own): those are checked against
their recorded values within bounds, and the recorded text is put back before the digest is taken.
Every PNG written is also recorded by the digest of its decoded pixels. The pictures drawn by the
compare (heat map, signed difference, non-finite mask) and the batch thumbnails are fixed by their
pixels, not by the encoder's bytes: their bytes are recorded apart ("encoded"), so that a change of
encoder moves that part alone while the pixels and every other file stay as recorded.
QUORVEX_WRITE_GOLDEN=1 records the digests anew; QUORVEX_WRITE_SHIFT_VALUES=1 records the shift
values."""
import hashlib
import json
import os
import pathlib
import re
import struct
import zlib

import numpy as np
import pytest

from compare_pairs import pairs, png_bytes, write_pairs
from quorvex import _native

GOLDEN = pathlib.Path(__file__).parent / "data" / "compare_outputs.json"
SHIFT_VALUES = pathlib.Path(__file__).parent / "data" / "compare_shift_values.json"

# Members whose values depend on the clock or on an identity that covers a clock reading.
_VOLATILE = re.compile(
    rb'("(?:elapsed_ms|estimate_ms|generated_at[a-z_]*|timestamp_unix|report_id|case_id|semantic_sha256)"\s*:\s*)'
    rb'(?:"[^"]*"|[-+0-9.eE]+)')
# The evidence record's digest of the report file covers the members above.
_REPORT_DIGEST = re.compile(rb'("report"\s*:\s*\{\s*"path"\s*:\s*"[^"]*"\s*,\s*"sha256"\s*:\s*)"[^"]*"')
_ATTEMPT = re.compile(rb"item-[A-Za-z0-9]{6}")


def normalised(data, root):
    data = data.replace(str(root).encode(), b"<root>")
    data = _ATTEMPT.sub(b"item-*", data)
    data = _VOLATILE.sub(rb'\1"*"', data)
    return _REPORT_DIGEST.sub(rb'\1"*"', data)


# Members made from the shift estimate, with the bound each may move by: "px" an absolute 1e-4
# pixels, "rel" a relative 1e-6, "ratio" a relative 1e-5 (the peak ratio divides by a surface
# value that carries the single-precision rounding of the whole surface), "text" the FFT's name.
_SHIFT_MEMBERS = {
    b"dx": "px", b"dy": "px", b"forward_backward_error": "px", b"translation": "px",
    b"confidence": "rel", b"phase_coherence": "rel", b"aligned_valid_flip_mean": "rel",
    b"shift_explained_fraction": "rel", b"peak_ratio": "ratio", b"phase": "text",
}
_NUMBER = rb"-?[0-9][0-9.eE+-]*|null"
# The review page holds the report escaped for HTML: its quotes are &quot;.
_Q = rb'(?:"|&quot;)'
_SHIFT_MEMBER = re.compile(
    _Q + rb'(' + b"|".join(k for k in _SHIFT_MEMBERS if k not in (b"translation", b"phase")) + rb')' + _Q
    + rb'(\s*:\s*)(' + _NUMBER + rb')|' + _Q + rb'(translation)' + _Q + rb'(\s*:\s*)(\[\s*(?:' + _NUMBER
    + rb')\s*,\s*(?:' + _NUMBER + rb')\s*\])|' + _Q + rb'(phase)' + _Q + rb'(\s*:\s*)("[^"]*"|&quot;[^"&]*&quot;)')
FFT_PHASE = (b'"quorvex-real-radix2-fft 0.3.0 (MIT); Hann window; whitened cross-spectrum; '
             b'low-frequency phase-slope subpixel fit"')


def shift_members(data):
    """(member, value text) of every shift-derived member in the text, in order."""
    found = []
    for m in _SHIFT_MEMBER.finditer(data):
        key, value = (m.group(1), m.group(3)) if m.group(1) else \
            (m.group(4), m.group(6)) if m.group(4) else (m.group(7), m.group(9))
        found.append((key.decode(), value.decode()))
    return found


def _numbers(text):
    return [None if v == "null" else float(v) for v in re.findall(_NUMBER.decode(), text)]


def _near(kind, got, want):
    if kind == "text":
        return got.replace("&quot;", '"') == FFT_PHASE.decode()
    a, b = _numbers(got), _numbers(want)
    if len(a) != len(b):
        return False
    for x, y in zip(a, b):
        if x is None or y is None:
            if x is not y:
                return False
        elif kind == "px":
            if abs(x - y) > 1e-4:
                return False
        elif abs(x - y) > (1e-5 if kind == "ratio" else 1e-6) * abs(y):
            return False
    return True


def restored(key, data, recorded):
    """The text with each shift-derived member checked against its recorded value and the recorded
    text put back."""
    got = shift_members(data)
    assert [k for k, _ in got] == [k for k, _ in recorded], key
    for (member, value), (_, want) in zip(got, recorded):
        assert _near(_SHIFT_MEMBERS[member.encode()], value, want), (key, member, value, want)
    values = iter(want for _, want in recorded)

    def put_back(m):
        g = 1 if m.group(1) else 4 if m.group(4) else 7
        return m.group(0)[:m.start(g + 2) - m.start(0)] + next(values).encode()

    return _SHIFT_MEMBER.sub(put_back, data)


# Section files that are pictures drawn by the compare, fixed by their pixels.
_DRAWN = re.compile(r"(^|/)images/[^/]+\.d/(heatmap|signed_diff|nonfinite_mask)\.png$")


def _unfilter(kind, row, prior, bpp):
    if kind == 0:
        return row
    if kind == 1:
        # Each byte plus the one bpp before it: a running sum per byte position of the pixel.
        return (np.cumsum(row.reshape(-1, bpp).astype(np.int64), axis=0) % 256).astype(np.uint8).reshape(-1)
    if kind == 2:
        return (row.astype(np.int64) + prior) % 256
    out = np.zeros(len(row), np.int64)
    for i in range(len(row)):
        a = int(out[i - bpp]) if i >= bpp else 0
        b = int(prior[i])
        if kind == 3:
            pred = (a + b) // 2
        else:
            c = int(prior[i - bpp]) if i >= bpp else 0
            pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
            pred = a if pa <= pb and pa <= pc else b if pb <= pc else c
        out[i] = (int(row[i]) + pred) % 256
    return out


def png_pixels(data):
    """(samples as big-endian bytes, shape text) of a non-interlaced PNG, read with Python's zlib,
    independent of the engine's codec; every chunk's CRC is checked."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, header = 8, [], None
    while pos < len(data):
        (n,), tag = struct.unpack(">I", data[pos:pos + 4]), data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + n]
        assert struct.unpack(">I", data[pos + 8 + n:pos + 12 + n])[0] == zlib.crc32(tag + body), tag
        pos += 12 + n
        if tag == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif tag == b"IDAT":
            idat.append(body)
        elif tag == b"IEND":
            break
    w, h, depth, colour, _, _, interlace = header
    assert interlace == 0 and depth in (8, 16) and colour in (0, 2, 4, 6)
    channels = {0: 1, 2: 3, 4: 2, 6: 4}[colour]
    bpp = channels * depth // 8
    raw = np.frombuffer(zlib.decompress(b"".join(idat)), np.uint8)
    stride = w * bpp + 1
    assert len(raw) == h * stride
    prior = np.zeros(w * bpp, np.int64)
    rows = []
    for y in range(h):
        line = raw[y * stride: (y + 1) * stride]
        prior = _unfilter(int(line[0]), line[1:], prior, bpp).astype(np.int64)
        rows.append(prior.astype(np.uint8).tobytes())
    return b"".join(rows), f"{w}x{h}x{channels} {depth}-bit"


def pixel_digest(data):
    samples, shape = png_pixels(data)
    return hashlib.sha256(samples).hexdigest() + " " + shape


def section_files(out, root, named=None):
    """The normalised bytes of every file each compare section wrote, keyed by pair name and file path;
    the output folder's path read as `named` when given."""
    files = {}
    for row in sorted((out / "rows").glob("*.json")):
        receipt = json.loads(row.read_text())
        name = pathlib.Path(receipt["path"]).name
        section = out / pathlib.Path(receipt["thumbnail"]).parent / "section-0"
        assert receipt["sections"][0]["error"] is None, (name, receipt["sections"][0])
        for f in sorted(p for p in section.rglob("*") if p.is_file()):
            rel = f.relative_to(section).as_posix()
            if rel.endswith(".lock"):
                continue
            data = f.read_bytes()
            if named is not None:
                data = data.replace(str(out).encode(), str(named).encode())
            files[f"{name}/{rel}"] = normalised(data, root)
    return files


def section_digests(files, recorded):
    """Digest of every file, the shift-derived members' recorded text put back first."""
    return {k: hashlib.sha256(restored(k, data, recorded.get(k, []))).hexdigest() for k, data in files.items()}


def thumbnails(out):
    """The bytes of each pair's batch thumbnail, keyed by pair name."""
    found = {}
    for row in sorted((out / "rows").glob("*.json")):
        receipt = json.loads(row.read_text())
        found[pathlib.Path(receipt["path"]).name] = (out / receipt["thumbnail"]).read_bytes()
    return found


def map_digests():
    digests = {}
    for name, b, c in pairs():
        if b.shape != c.shape:
            continue
        maps = _native.compare_maps(png_bytes(b), png_bytes(c), tile_size=24)
        for key, arr in maps.items():
            digests[f"{name}/{key}"] = hashlib.sha256(arr.astype("<f4").tobytes()).hexdigest() + f" {arr.shape}"
    return digests


@pytest.fixture(scope="module")
def outputs(tmp_path_factory):
    root = tmp_path_factory.mktemp("pairs")
    write_pairs(root)
    out = root / "out"
    options = json.dumps({"sections": [{"command": "compare"}], "concurrency": 4, "timeout_ms": 300000})
    _native.batch(root / "S", out, options, root / "R")
    files = section_files(out, root)
    # The same bytes whatever the number of pairs run side by side.
    for concurrency in (1, 16):
        again = root / f"out-{concurrency}"
        _native.batch(root / "S", again, options.replace('"concurrency": 4', f'"concurrency": {concurrency}'), root / "R")
        assert section_files(again, root, out) == files, concurrency
    if os.environ.get("QUORVEX_WRITE_SHIFT_VALUES") == "1":
        values = {k: shift_members(data) for k, data in files.items() if shift_members(data)}
        SHIFT_VALUES.write_text(json.dumps(values, indent=1, sort_keys=True) + "\n")
    recorded = json.loads(SHIFT_VALUES.read_text())
    drawn = {k: v for k, v in files.items() if _DRAWN.search(k)}
    fixed = {k: v for k, v in files.items() if k not in drawn}
    thumbs = thumbnails(out)
    pictures = {k: v for k, v in files.items() if k.endswith(".png")}
    pictures.update({f"{name}/thumbnail": data for name, data in thumbs.items()})
    found = {"sections": section_digests(fixed, recorded), "maps": map_digests(),
             "pixels": {k: pixel_digest(v) for k, v in pictures.items()},
             "encoded": {k: hashlib.sha256(v).hexdigest() for k, v in drawn.items()} |
                        {f"{name}/thumbnail": hashlib.sha256(data).hexdigest() for name, data in thumbs.items()},
             "files": sorted(files)}
    if os.environ.get("QUORVEX_WRITE_GOLDEN") == "1":
        GOLDEN.write_text(json.dumps(found, indent=1, sort_keys=True) + "\n")
    return found


@pytest.mark.parametrize("part", ["sections", "maps", "pixels", "encoded"])
def test_outputs_unchanged(outputs, part):
    want = json.loads(GOLDEN.read_text())[part]
    got = outputs[part]
    assert sorted(got) == sorted(want)
    changed = [k for k in want if got[k] != want[k]]
    assert changed == []


def test_every_pair_is_covered(outputs):
    names = {n for n, _, _ in pairs()}
    assert {k.split("/")[0] for k in outputs["sections"]} == names
    # Each compared pair leaves its report, page and pictures.
    for n in names:
        for f in ("quorvex-report.v1.json", "evidence.json", "index.html"):
            assert f"{n}/{f}" in outputs["sections"]
    # Every file is recorded: the drawn pictures by pixels and encoded bytes, the others by bytes,
    # every PNG by its pixels too.
    files = outputs["files"]
    assert files == json.loads(GOLDEN.read_text())["files"]
    assert sorted(outputs["sections"]) == sorted(f for f in files if not _DRAWN.search(f))
    assert {f for f in files if _DRAWN.search(f)} | {f"{n}/thumbnail" for n in names} == set(outputs["encoded"])
    assert {f for f in files if f.endswith(".png")} | {f"{n}/thumbnail" for n in names} == set(outputs["pixels"])


def test_pixel_reader_follows_every_filter():
    # The reader the pixel digests rest on: the same samples from rows stored with each of the five
    # filters, against a plain unfiltered copy.
    rng = np.random.default_rng(7)
    img = rng.integers(0, 256, (6, 5, 3), dtype=np.uint8)
    want = png_pixels(png_bytes(img))
    assert want[1] == "5x6x3 8-bit" and want[0] == img.tobytes()
    bpp, rows = 3, img.reshape(6, -1).astype(np.int64)
    filtered = []
    for y, kind in enumerate([0, 1, 2, 3, 4, 4]):
        cur, prior = rows[y], rows[y - 1] if y else np.zeros(15, np.int64)
        left = np.concatenate([np.zeros(bpp, np.int64), cur[:-bpp]])
        upleft = np.concatenate([np.zeros(bpp, np.int64), prior[:-bpp]])
        p = left + prior - upleft
        pa, pb, pc = abs(p - left), abs(p - prior), abs(p - upleft)
        paeth = np.where((pa <= pb) & (pa <= pc), left, np.where(pb <= pc, prior, upleft))
        pred = [0 * cur, left, prior, (left + prior) // 2, paeth][kind]
        filtered.append(bytes([kind]) + ((cur - pred) % 256).astype(np.uint8).tobytes())
    data = bytearray(png_bytes(img))
    start = data.index(b"IDAT") - 4
    end = start + 12 + struct.unpack(">I", data[start:start + 4])[0]
    body = zlib.compress(b"".join(filtered))
    data[start:end] = struct.pack(">I", len(body)) + b"IDAT" + body + struct.pack(">I", zlib.crc32(b"IDAT" + body))
    assert png_pixels(bytes(data)) == want

"""The outputs of a fixed set of compares stay the same, byte for byte, apart from what a run's
time or identity makes vary, and apart from the shift estimate and the fields made from it, which
may move in their last digits (the transform's rounding is its own): those are checked against
their recorded values within bounds, and the recorded text is put back before the digest is taken.
QUORVEX_WRITE_GOLDEN=1 records the digests anew; QUORVEX_WRITE_SHIFT_VALUES=1 records the shift
values."""
import hashlib
import json
import os
import pathlib
import re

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


def thumbnail_digests(out):
    """Digest of each pair's batch thumbnail, keyed by pair name."""
    digests = {}
    for row in sorted((out / "rows").glob("*.json")):
        receipt = json.loads(row.read_text())
        digests[pathlib.Path(receipt["path"]).name] = hashlib.sha256((out / receipt["thumbnail"]).read_bytes()).hexdigest()
    return digests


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
    found = {"sections": section_digests(files, recorded), "maps": map_digests(), "thumbnails": thumbnail_digests(out)}
    if os.environ.get("QUORVEX_WRITE_GOLDEN") == "1":
        GOLDEN.write_text(json.dumps(found, indent=1, sort_keys=True) + "\n")
    return found


@pytest.mark.parametrize("part", ["sections", "maps", "thumbnails"])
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

"""The outputs of a fixed set of compares stay the same, byte for byte, apart from what a run's
time or identity makes vary. QUORVEX_WRITE_GOLDEN=1 records the digests anew."""
import hashlib
import json
import os
import pathlib
import re

import pytest

from compare_pairs import pairs, png_bytes, write_pairs
from quorvex import _native

GOLDEN = pathlib.Path(__file__).parent / "data" / "compare_outputs.json"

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


def section_digests(out, root):
    """Digest of every file each compare section wrote, keyed by pair name and file path."""
    digests = {}
    for row in sorted((out / "rows").glob("*.json")):
        receipt = json.loads(row.read_text())
        name = pathlib.Path(receipt["path"]).name
        section = out / pathlib.Path(receipt["thumbnail"]).parent / "section-0"
        assert receipt["sections"][0]["error"] is None, (name, receipt["sections"][0])
        for f in sorted(p for p in section.rglob("*") if p.is_file()):
            rel = f.relative_to(section).as_posix()
            if rel.endswith(".lock"):
                continue
            digests[f"{name}/{rel}"] = hashlib.sha256(normalised(f.read_bytes(), root)).hexdigest()
    return digests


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
    found = {"sections": section_digests(out, root), "maps": map_digests(), "thumbnails": thumbnail_digests(out)}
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

"""Verdicts and identities of the compare section that a reviewer acts on: the
same inputs give the same identities, no failure reads as success, and what
the section hands back is what it wrote."""
import copy
import json
import os
import pathlib
import struct
import zlib

import pytest

from quorvex import _native

from batch_support import intake_file, options, png_bytes, write_png


def grey_png(width, height, values, depth=8):
    """A grey PNG (8 or 16 bit) holding `values` row by row."""
    rows = bytearray()
    fmt = ">H" if depth == 16 else ">B"
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(struct.pack(fmt, values[y * width + x]))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, depth, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows))) + chunk(b"IEND", b"")


def section_dir(out, receipt):
    return pathlib.Path(out) / pathlib.Path(receipt["thumbnail"]).parent / "section-0"


def compare_one(tmp_path, out_name, args=(), baseline_seed=1, capture_seed=2, size=32):
    """One compare section over one file pair named a.png; returns (receipt, section, its directory)."""
    src, ref = tmp_path / "S", tmp_path / "R"
    if not (src / "a.png").exists():
        write_png(src / "a.png", size, size, seed=capture_seed)
        write_png(ref / "a.png", size, size, seed=baseline_seed)
    intake = intake_file(tmp_path / "intake.json", [{"path": str(src / "a.png"), "reference": str(ref / "a.png")}])
    out = tmp_path / out_name
    [r] = _native.batch(intake, out, options([("compare", list(args))]))
    return r, r["sections"][0], section_dir(out, r)


def without_volatile(report):
    """The report without the members that change from run to run."""
    report = copy.deepcopy(report)
    for key in ("generated_at_unix", "generated_at", "generated_at_utc", "report_id"):
        report.pop(key, None)
    for entry in report["entries"]:
        diagnostics = entry.get("diagnostics") or {}
        diagnostics.pop("elapsed_ms", None)
        (diagnostics.get("shift") or {}).pop("estimate_ms", None)
    return report


def test_same_inputs_give_the_same_identities(tmp_path):
    runs = [compare_one(tmp_path, name) for name in ("out1", "out2")]
    reports = [json.loads((d / "quorvex-report.v1.json").read_text()) for _, _, d in runs]
    cases = [json.loads((d / "evidence.json").read_text()) for _, _, d in runs]
    assert all(rep["entries"][0].get("diagnostics") for rep in reports)
    assert reports[0]["report_id"] == reports[1]["report_id"]
    assert cases[0]["case_id"] == cases[1]["case_id"]
    assert cases[0]["measurement"]["semantic_sha256"] == reports[0]["report_id"]
    assert without_volatile(reports[0]) == without_volatile(reports[1])
    # The section's result is the report as written, `source_refs` included.
    for (_, section, _), written in zip(runs, reports):
        assert section["result"] == written
        assert section["result"]["source_refs"] == []


MAP = 'compare = "mapped_only"\n[fields."run.mode"]\npath = "mode"\n'
ABSENT = "{} metadata is absent or empty; supply --meta-name quorvex-meta.json with a sidecar"


@pytest.mark.parametrize("mapped", [False, True], ids=["plain", "fingerprint map"])
def test_no_metadata_is_never_valid(tmp_path, mapped):
    args = []
    if mapped:
        (tmp_path / "map.toml").write_text(MAP)
        config = tmp_path / "run.toml"
        config.write_text('fingerprint_map = "map.toml"\n')
        args = ["--config", str(config)]
    _, section, _ = compare_one(tmp_path, "out", args)
    validity = section["result"]["entries"][0]["capture_validity"]
    assert validity["status"] == "unknown"
    assert validity["reasons"][:2] == [ABSENT.format("baseline"), ABSENT.format("capture")]


def test_map_record_names_are_checked_beside_the_map(tmp_path, monkeypatch):
    maps = tmp_path / "maps"
    maps.mkdir()
    (maps / "map.toml").write_text('record_files = ["run-record.json"]\n' + MAP)
    config = tmp_path / "run.toml"
    config.write_text('fingerprint_map = "maps/map.toml"\n')
    # A link in the working directory named like the record file is no concern of the map.
    elsewhere = tmp_path / "cwd"
    elsewhere.mkdir()
    os.symlink(tmp_path / "nowhere", elsewhere / "run-record.json")
    monkeypatch.chdir(elsewhere)
    for side in ("S", "R"):
        (tmp_path / side).mkdir()
        (tmp_path / side / "quorvex-meta.json").write_text('{"mode": "fast"}')
    _, section, _ = compare_one(tmp_path, "out", ["--config", str(config)])
    [entry] = section["result"]["entries"]
    assert entry.get("error") is None
    assert "mapping files cannot follow symlinks" not in json.dumps(entry)
    assert entry["capture_validity"]["status"] != "invalid"


@pytest.mark.parametrize("baseline, happened", [
    (b"not a png", "failed to decode image"),
    (png_bytes(16, 16, seed=2), "dimensions differ: capture is 32x32, baseline is 16x16"),
], ids=["decode failure", "size mismatch"])
def test_empty_run_warning_says_what_happened(tmp_path, capfd, baseline, happened):
    src, ref = tmp_path / "S", tmp_path / "R"
    write_png(src / "a.png", 32, 32, seed=1)
    ref.mkdir()
    (ref / "a.png").write_bytes(baseline)
    compare_one(tmp_path, "out")
    err = capfd.readouterr().err
    assert "no image exists in both directories" not in err
    [line] = [l for l in err.splitlines() if "nothing compared" in l]
    assert line.startswith("quorvex: warning: nothing compared: 1 image in both directories ended in an error "
                           "(first, a.png: ")
    assert happened in line
    assert line.endswith("; empty comparisons are not evidence")


def write_id_sidecar(folder, image_bytes, ids):
    (folder / "a.object-id.png").write_bytes(image_bytes)
    legend = {"schema": "quorvex-object-ids.v1", "kind": "object", "ids": {str(i): f"thing {i}" for i in ids}}
    (folder / "a.object-id.json").write_text(json.dumps(legend))


@pytest.mark.parametrize("depth, value", [(8, 5), (16, 300)])
def test_grey_object_ids_read_alike_by_both_steps(tmp_path, depth, value):
    src, ref = tmp_path / "S", tmp_path / "R"
    write_png(src / "a.png", 32, 32, seed=2)
    write_png(ref / "a.png", 32, 32, seed=1)
    write_id_sidecar(src, grey_png(32, 32, [value] * 32 * 32, depth), [value])
    _, section, _ = compare_one(tmp_path, "out")
    [entry] = section["result"]["entries"]
    assert entry.get("error") is None, entry.get("error")
    [attribution] = entry["object_attribution"]
    attributed = {c["id"] for h in attribution["hotspots"] for c in h["contributions"]}
    assert attributed == {value}
    assert {s["id"] for s in entry["field_evidence"]["per_id"]} == {value}


def test_oversized_legend_is_refused_unread(tmp_path):
    src, ref = tmp_path / "S", tmp_path / "R"
    write_png(src / "a.png", 32, 32, seed=2)
    write_png(ref / "a.png", 32, 32, seed=1)
    write_id_sidecar(src, grey_png(32, 32, [5] * 32 * 32), [5])
    with open(src / "a.object-id.json", "r+b") as f:
        f.truncate((64 << 20) + 1)
    _, section, _ = compare_one(tmp_path, "out")
    [entry] = section["result"]["entries"]
    assert entry["status"] == "error"
    assert "evidence input must be a bounded regular file: " in entry["error"]
    assert entry["error"].endswith("a.object-id.json")

"""batch(): receipts, the probe, the index files, resumption, workers and the lock."""
import hashlib
import html
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

from quorvex import _native

from batch_support import intake_file, options, png_bytes, png_size, receipts_on_disk, write_png

INVALID = "invalid configuration: "


def receipt_id(path, sha, reference=None, reference_sha=None, skip=False, occurrence=0, timeout=30000):
    identity = [path, sha, reference, reference_sha, skip, occurrence, timeout]
    text = json.dumps(identity, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(text.encode()).hexdigest()


def sha(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def test_receipt_fields_and_id(tmp_path):
    src = tmp_path / "src"
    img = write_png(src / "pic.png", 12, 8)
    out = tmp_path / "out"
    [r] = _native.batch(src, out, options(["tofu"]))
    assert list(r) == sorted(r)
    assert r["id"] == receipt_id(str(img), sha(img))
    assert r["schema"] == "quorvex-batch-row.v1"
    assert (r["path"], r["content_sha256"], r["occurrence"], r["timeout_ms"]) == (str(img), sha(img), 0, 30000)
    assert (r["reference"], r["reference_sha256"], r["duplicate_basename"]) == (None, None, False)
    assert r["probe"] == {"dimensions": [12, 8], "status": "ok"}
    assert r["status"] == "partial"
    assert r["sections"] == [{"command": "tofu", "error": INVALID + "requires text-quality", "exit_code": 2,
                              "result": None, "status": "partial"}]
    attempt = out / pathlib.Path(r["thumbnail"]).parent
    assert r["thumbnail"].startswith("attempts/item-") and r["thumbnail"].endswith("/thumbnail.png")
    assert (attempt / "input.png").read_bytes() == img.read_bytes()
    assert png_size((out / r["thumbnail"]).read_bytes()) == (160, 107)
    stored = (out / "rows" / f"{r['id']}.json").read_text()
    assert stored == json.dumps(r, separators=(",", ":"), ensure_ascii=False)


def test_ids_follow_content_options_and_occurrence(tmp_path):
    img = write_png(tmp_path / "a.png")
    ref = write_png(tmp_path / "r.png", seed=5)
    listing = intake_file(tmp_path / "list.json", [
        {"path": "a.png"}, {"path": "a.png"}, {"path": "a.png", "skip": True, "reference": "r.png"},
        {"path": "a.png", "timeout_ms": 500},
    ])
    receipts = _native.batch(listing, tmp_path / "out", options(["tofu"]))
    ids = {r["id"] for r in receipts}
    assert ids == {
        receipt_id(str(img), sha(img)),
        receipt_id(str(img), sha(img), occurrence=1),
        receipt_id(str(img), None, str(ref), sha(ref), True, 0),
        receipt_id(str(img), sha(img), occurrence=2, timeout=500),
    }
    skipped = next(r for r in receipts if r["status"] == "skipped")
    assert skipped["thumbnail"] is None and skipped["sections"] == [] and "probe" not in skipped
    assert all(r["duplicate_basename"] for r in receipts)
    # The skipped item's attempt directory holds the reference copy, and no input copy.
    copies = sorted(p.name for p in (tmp_path / "out" / "attempts").glob("*/reference.png"))
    assert copies == ["reference.png"]


def test_probe_classification(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "fake.PNG").write_bytes(b"this is not an image at all")
    (src / "fake.txt").write_bytes(b"this is not an image at all")
    (src / "fake").write_bytes(b"this is not an image at all")
    (src / "anim.gif").write_bytes(b"GIF89a" + b"\0" * 40)
    (src / "cut.png").write_bytes(png_bytes(20, 20)[:60])
    (src / "wide.png").write_bytes(png_bytes(40000, 10))
    (src / "huge.png").write_bytes(b"\0")
    os.truncate(src / "huge.png", 67108865)
    for name, (w, h) in {"one.png": (1, 1), "long.png": (1000, 10), "tall.png": (10, 1000), "line.png": (3000, 1)}.items():
        write_png(src / name, w, h)
    out = tmp_path / "out"
    receipts = {pathlib.Path(r["path"]).name: r for r in _native.batch(src, out, options(["tofu"], concurrency=4))}

    def probe(name):
        return receipts[name]["probe"]

    assert probe("fake.PNG") == {"error": "unrecognized image bytes", "status": "corrupt"}
    assert probe("fake.txt") == {"error": "unrecognized image bytes", "status": "unsupported"}
    assert probe("fake") == {"error": "unrecognized image bytes", "status": "unsupported"}
    assert probe("anim.gif")["status"] == "unsupported" and "not supported" in probe("anim.gif")["error"]
    assert probe("cut.png")["status"] == "corrupt"
    assert probe("wide.png")["status"] == "corrupt"
    assert probe("huge.png") == {"error": INVALID + "batch input exceeds 64 MiB", "status": "corrupt"}
    assert receipts["huge.png"]["content_sha256"] is None
    for name in ("fake.PNG", "fake.txt", "anim.gif", "cut.png", "wide.png", "huge.png"):
        r = receipts[name]
        assert r["status"] == r["probe"]["status"] and r["thumbnail"] is None and r["sections"] == []
    sizes = {"one.png": (160, 160), "long.png": (160, 2), "tall.png": (2, 160), "line.png": (160, 1)}
    for name, size in sizes.items():
        r = receipts[name]
        dims = list(map(int, {"one.png": (1, 1), "long.png": (1000, 10), "tall.png": (10, 1000),
                              "line.png": (3000, 1)}[name]))
        assert r["probe"] == {"dimensions": dims, "status": "ok"}
        assert png_size((out / r["thumbnail"]).read_bytes()) == size


def test_probe_of_non_regular_input(tmp_path):
    img = write_png(tmp_path / "a.png")
    os.symlink(img, tmp_path / "link.png")
    (tmp_path / "dir.png").mkdir()
    listing = intake_file(tmp_path / "list.json", [{"path": "link.png"}, {"path": "dir.png"}])
    receipts = _native.batch(listing, tmp_path / "out", options(["tofu"]))
    for r in receipts:
        assert r["probe"] == {"error": INVALID + "batch reads only regular files, never symlinks", "status": "corrupt"}
        assert r["status"] == "corrupt" and r["content_sha256"] is None


def test_deadline_during_probe(tmp_path):
    big = write_png(tmp_path / "big.png", 1500, 1500)
    listing = intake_file(tmp_path / "list.json", [{"path": str(big), "timeout_ms": 1}])
    [r] = _native.batch(listing, tmp_path / "out", options(["tofu"]))
    assert r["probe"] == {"status": "timed-out"}
    assert (r["status"], r["sections"], r["thumbnail"]) == ("timed-out", [], None)


def test_paired_section_without_reference(tmp_path):
    src = tmp_path / "src"
    write_png(src / "a.png")
    [r] = _native.batch(src, tmp_path / "out", options(["compare", "tofu"]))
    assert r["sections"][0] == {"command": "compare", "error": "paired reference required", "status": "skipped"}
    assert r["sections"][1]["command"] == "tofu"
    assert r["status"] == "partial"


def expected_index(receipts):
    jsonl = "".join(json.dumps(r, separators=(",", ":"), ensure_ascii=False) + "\n" for r in receipts)
    lines = ["id,path,content_sha256,status,duplicate_basename,thumbnail\n"]
    for r in receipts:
        cells = []
        for key in ("id", "path", "content_sha256", "status", "duplicate_basename", "thumbnail"):
            v = r.get(key)
            t = v if isinstance(v, str) else json.dumps(v, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
            cells.append('"' + t.replace('"', '""') + '"')
        lines.append(",".join(cells) + "\n")
    page = ('<!doctype html><meta charset="utf-8"><title>Batch index</title><style>body{font:16px system-ui}article'
            '{display:inline-block;vertical-align:top;width:240px;padding:12px;overflow-wrap:anywhere}img{width:160px;'
            'height:160px;object-fit:contain}</style><h1>Batch index</h1>')
    assert len(page) == 267
    for r in receipts:
        page += "<article>"
        if isinstance(r.get("thumbnail"), str):
            page += f'<img src="{html.escape(r["thumbnail"])}" alt="">'
        text = lambda k: html.escape(r[k]) if isinstance(r.get(k), str) else ""
        page += f'<p>{text("path")}</p><p>{text("status")}</p><a href="rows/{text("id")}.json">Receipt</a></article>'
    return jsonl, "".join(lines), page


def test_index_files(tmp_path):
    src = tmp_path / "src"
    write_png(src / 'q"uote&<x>.png')
    write_png(src / "b.png", seed=1)
    (src / "c.txt").write_text("plain")
    out = tmp_path / "out"
    receipts = _native.batch(src, out, options(["tofu"]))
    assert [r["path"] for r in receipts] == sorted(r["path"] for r in receipts)
    jsonl, csv, page = expected_index(receipts)
    assert (out / "rows.jsonl").read_text() == jsonl
    assert (out / "rows.csv").read_text() == csv
    assert (out / "index.html").read_text() == page
    assert '"q""uote&<x>.png"' not in csv and 'q""uote&<x>.png' in csv
    assert "q&quot;uote&amp;&lt;x&gt;.png" in page
    assert '"null"' in csv  # the text file has no thumbnail
    assert not [p for p in out.rglob(".tmp*")]


# Foreign receipts name paths below "/!", which sorts before any folder the
# suite may run in, so their place in the index never depends on the checkout.
def test_index_lists_foreign_receipts_and_refuses_other_schemas(tmp_path):
    src = tmp_path / "src"
    write_png(src / "a.png")
    out = tmp_path / "out"
    _native.batch(src, out, options(["tofu"]))
    (out / "rows" / "notes.txt").write_text("ignored")
    old = {"schema": "quorvex-batch-row.v1", "id": "0" * 64, "path": "/!elsewhere/z.png", "status": "ok",
           "thumbnail": None}
    (out / "rows" / ("0" * 64 + ".json")).write_text(json.dumps(old))
    receipts = _native.batch(src, out, options(["tofu"]))
    assert [r["path"] for r in receipts] == ["/!elsewhere/z.png", str(src / "a.png")]
    assert (out / "rows.jsonl").read_text().count("\n") == 2
    before = (out / "rows.csv").read_bytes()
    (out / "rows" / "x.json").write_text(json.dumps({"schema": "quorvex-batch-row.v2"}))
    with pytest.raises(_native.AnalysisError) as info:
        _native.batch(src, out, options(["tofu"]))
    assert str(info.value) == INVALID + (
        'unsupported batch row schema: "rows/x.json" is a file the batch did not write; '
        "move it out or choose another output folder")
    assert (out / "rows.csv").read_bytes() == before
    # Something other than a file under a receipt's name is named for what it is.
    (out / "rows" / "x.json").unlink()
    os.mkfifo(out / "rows" / "zz.json")
    with pytest.raises(_native.AnalysisError) as info:
        _native.batch(src, out, options(["tofu"]))
    assert str(info.value) == INVALID + (
        'unsupported batch row schema: "rows/zz.json" is a FIFO the batch did not write; '
        "move it out or choose another output folder")
    assert (out / "rows.csv").read_bytes() == before


def test_index_of_members_of_other_kinds(tmp_path):
    # Index members that are no strings: the CSV holds their compact text with
    # keys in byte order, the page shows nothing of them, and a receipt
    # without a path comes first.
    src = tmp_path / "src"
    write_png(src / "a.png")
    out = tmp_path / "out"
    _native.batch(src, out, options(["tofu"]))
    foreign = [
        '{"thumbnail": {"b": [1, 2.5, -0.0], "a": null, "\\u00e9": "\\"q\\""}, "status": 3, "schema": '
        '"quorvex-batch-row.v1", "id": "' + "1" * 64 + '", "duplicate_basename": true, "content_sha256": ["x"]}',
        '{"schema": "quorvex-batch-row.v1", "id": 7, "path": "/!elsewhere/a&b.png", "status": "ok", '
        '"thumbnail": "t/x<1>.png", "path": "/!elsewhere/b.png"}',
    ]
    for n, text in enumerate(foreign):
        (out / "rows" / f"foreign-{n}.json").write_text(text)
    receipts = _native.batch(src, out, options(["tofu"]))
    assert [r.get("path") for r in receipts] == [None, "/!elsewhere/b.png", str(src / "a.png")]
    jsonl, csv, page = expected_index(receipts)
    assert (out / "rows.jsonl").read_text() == jsonl
    assert (out / "rows.csv").read_text() == csv
    assert (out / "index.html").read_text() == page
    assert '"{""a"":null,""b"":[1,2.5,-0.0],""\u00e9"":""\\""q\\""""}"' in csv
    assert ',"3","true",' in csv


def compact_sorted_line(line):
    """Whether a line of rows.jsonl is compact JSON with the keys of every object in byte order, once each."""
    def pairs(members):
        keys = [k.encode("utf-8", "surrogatepass") for k, _ in members]
        assert keys == sorted(set(keys)), keys
        return dict(members)
    json.loads(line, object_pairs_hook=pairs)
    outside_strings = re.sub(r'"(?:[^"\\]|\\.)*"', '""', line)
    return not any(c in outside_strings for c in " \t\r\n")


def same_json(a, b):
    """Equal as json.loads makes them: types, key order and float bits included."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same_json(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same_json(x, y) for x, y in zip(a, b))
    if isinstance(a, float):
        return a.hex() == b.hex()
    return a == b


# Receipt members written as raw JSON text, read back and handed over.
AWKWARD_MEMBERS = [
    ("zeros", '[0, -0, 0.0, -0.0, 1.0, -1.0, 1e0]'),
    ("float edges", '[5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 0.1, 1e16, 1e-7, 123456789.125]'),
    ("integer edges", '[18446744073709551615, -9223372036854775808, 9223372036854775807, 4294967296]'),
    ("strings", '["", "q\\"uote\\\\", "tab\\tnl\\ncr\\r", "\\u0000\\u001f\\u007f", "\\u2028\\u00e9\\ud83d\\ude00", "/"]'),
    ("raw non-ASCII", '"\u00e9\u4e2d\U0001f600 raw"'),
    ("nested unsorted keys", '{"b": {"z": 1, "a": [null, true, false]}, "a": {}, "B": []}'),
    ("non-ASCII keys", '{"\\u00e9": 1, "e": 2, "\\ud83d\\ude00": 3}'),
    ("repeated keys", '{"k": 1, "a": {"x": [1], "x": [2]}, "k": {"z": 0, "y": 1}}'),
    ("pretty", '{\n  "b" : [ 1 ,\t2 ],\r\n  "a" : "x y"\n}'),
]


@pytest.mark.parametrize("name,member", AWKWARD_MEMBERS, ids=[c[0] for c in AWKWARD_MEMBERS])
def test_returned_receipts_equal_their_index_lines(tmp_path, name, member):
    src = tmp_path / "src"
    write_png(src / "a.png")
    out = tmp_path / "out"
    _native.batch(src, out, options(["tofu"]))
    text = ('{"schema": "quorvex-batch-row.v1", "id": "' + "0" * 64 + '", "path": "/!elsewhere/z.png", '
            '"status": "ok", "thumbnail": null, "extra": ' + member + "}")
    (out / "rows" / ("0" * 64 + ".json")).write_text(text)
    receipts = _native.batch(src, out, options(["tofu"]))
    lines = (out / "rows.jsonl").read_bytes().split(b"\n")
    assert lines[-1] == b""
    expected = [json.loads(line.decode("utf-8", "replace")) for line in lines[:-1]]
    assert len(receipts) == 2 and same_json(receipts, expected)
    assert "extra" in receipts[0]
    assert all(compact_sorted_line(line.decode("utf-8", "replace")) for line in lines[:-1])


def test_run_record(tmp_path):
    src = tmp_path / "src"
    write_png(src / "a.png")
    out = tmp_path / "out"
    _native.batch(src, out, options(["tofu", ("inspect", ["--x", "1"])], concurrency=3, timeout_ms=900))
    text = (out / "batch-run.json").read_text()
    record = json.loads(text)
    library = os.path.realpath(_native.__file__)
    assert record == {
        "backend": "in-process",
        "deadline": "cooperative-before-and-after-operation",
        "library": library,
        "library_sha256": sha(library),
        "model_config": _native.model_config(),
        "options": {"concurrency": 3, "sections": [{"args": [], "command": "tofu"},
                                                  {"args": ["--x", "1"], "command": "inspect"}], "timeout_ms": 900},
        "registry_sha256": None,
        "schema": "quorvex-batch-run.v1",
    }
    assert text == json.dumps(record, indent=2, sort_keys=True, ensure_ascii=False)
    assert sorted(p.name for p in out.iterdir()) == [
        ".batch-lock", "attempts", "batch-run.json", "index.html", "quorvex-manifest.json", "rows", "rows.csv",
        "rows.jsonl"]


def test_directory_manifest(tmp_path):
    src = tmp_path / "src"
    write_png(src / "a.png")
    write_png(src / "b.png", seed=1)
    out = tmp_path / "out"
    receipts = _native.batch(src, out, options(["tofu"]))
    manifest = json.loads((out / "quorvex-manifest.json").read_text())
    assert manifest["schema"] == "quorvex-manifest.v1"
    listed = {a["path"]: a for a in manifest["artifacts"]}
    for r in receipts:
        assert listed[f"rows/{r['id']}.json"]["schema"] == "quorvex-batch-row.v1"
        assert r["thumbnail"] in listed
    assert listed["rows.jsonl"]["schema"] == "quorvex-batch-row.v1"
    assert listed["batch-run.json"]["schema"] == "quorvex-batch-run.v1"
    assert ".batch-lock" not in listed

    # A manifest that cannot be replaced fails the call: no list comes back.
    (out / "quorvex-manifest.json").write_text("{}")
    with pytest.raises(_native.AnalysisError) as info:
        _native.batch(src, out, options(["tofu"]))
    assert info.value.code == "batch_failed"
    assert "refusing to overwrite it" in str(info.value)


def test_rerun_reuses_receipts(tmp_path):
    src = tmp_path / "src"
    for i in range(3):
        write_png(src / f"{i}.png", seed=i)
    out = tmp_path / "out"
    first = _native.batch(src, out, options(["tofu"]))
    files = {p: (p.read_bytes(), p.stat().st_mtime_ns) for p in (out / "rows").glob("*.json")}
    attempts = sorted(p.name for p in (out / "attempts").iterdir())
    assert _native.batch(src, out, options(["tofu"])) == first
    assert {p: (p.read_bytes(), p.stat().st_mtime_ns) for p in (out / "rows").glob("*.json")} == files
    assert sorted(p.name for p in (out / "attempts").iterdir()) == attempts
    # Changed content is a new item.
    write_png(src / "0.png", seed=9)
    assert len(_native.batch(src, out, options(["tofu"]))) == 4


@pytest.mark.parametrize("changed", [
    options(["tofu"], concurrency=3), options(["tofu"], timeout_ms=100), options([("tofu", ["--a"])]),
    options(["tofu", "inspect"]),
])
def test_resume_refuses_changed_options(tmp_path, changed):
    src = tmp_path / "src"
    write_png(src / "a.png")
    out = tmp_path / "out"
    _native.batch(src, out, options(["tofu"]))
    with pytest.raises(_native.AnalysisError) as info:
        _native.batch(src, out, changed)
    assert str(info.value) == INVALID + "resume configuration differs; choose a new output directory"


CHILD = """
import sys
sys.path.insert(0, {pkg!r})
from quorvex import _native
_native.batch({src!r}, {out!r}, {opts!r})
"""


def slow_batch(tmp_path):
    """A source of 300 images run on one worker: long enough to be caught part-way."""
    src = tmp_path / "src"
    for i in range(300):
        write_png(src / f"{i:03}.png", 96, 96, seed=i)
    return src, tmp_path / "out", options(["tofu"], concurrency=1)


def test_killed_batch_resumes_only_missing_items(tmp_path):
    src, out, opts = slow_batch(tmp_path)
    pkg = str(pathlib.Path(_native.__file__).resolve().parent.parent)
    child = subprocess.Popen([sys.executable, "-c", CHILD.format(pkg=pkg, src=str(src), out=str(out), opts=opts)])
    try:
        deadline = time.monotonic() + 60
        while len(list((out / "rows").glob("*.json"))) < 5 and time.monotonic() < deadline:
            time.sleep(0.005)
            assert child.poll() is None, "the batch finished before it could be interrupted"
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    before = receipts_on_disk(out)
    assert 5 <= len(before) < 300
    assert not (out / "rows.jsonl").exists()
    attempts_before = set(p.name for p in (out / "attempts").iterdir())

    receipts = _native.batch(src, out, opts)
    assert len(receipts) == 300
    after = receipts_on_disk(out)
    assert {k: after[k] for k in before} == before
    new_attempts = set(p.name for p in (out / "attempts").iterdir()) - attempts_before
    assert len(new_attempts) == 300 - len(before)
    assert len((out / "rows.jsonl").read_text().splitlines()) == 300


STARTING_CHILD = """
import sys
sys.path.insert(0, {pkg!r})
from quorvex import _native
sys.stdout.write("go\\n")
sys.stdout.flush()
_native.batch({src!r}, {out!r}, {opts!r})
"""


# Kill delays after the child enters the batch: the first of them fall before
# the run record (the module digest is taken beside the first items), the
# later ones among the first receipts.
KILL_DELAYS_MS = [0, 1, 2, 3, 5, 7, 10, 14, 19, 25, 32, 40, 50, 62, 75, 90, 100]


def test_kill_in_the_first_hundred_milliseconds_leaves_a_usable_folder(tmp_path):
    src = tmp_path / "src"
    for i in range(6):
        write_png(src / f"{i}.png", 64, 48, seed=i)
    opts = options(["tofu"], concurrency=2)
    expected = {r["id"] for r in _native.batch(src, tmp_path / "reference", opts)}
    pkg = str(pathlib.Path(_native.__file__).resolve().parent.parent)
    for delay in KILL_DELAYS_MS:
        out = tmp_path / f"out-{delay}"
        child = subprocess.Popen([sys.executable, "-c", STARTING_CHILD.format(pkg=pkg, src=str(src), out=str(out),
                                                                              opts=opts)],
                                 stdout=subprocess.PIPE)
        try:
            assert child.stdout.readline() == b"go\n"
            time.sleep(delay / 1000)
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait()
            child.stdout.close()
        receipts = _native.batch(src, out, opts)
        assert sorted(r["id"] for r in receipts) == sorted(expected), delay
        assert sorted(p.stem for p in (out / "rows").glob("*.json")) == sorted(expected), delay
        lines = (out / "rows.jsonl").read_text().splitlines()
        assert sorted(json.loads(line)["id"] for line in lines) == sorted(expected), delay
        # One attempt folder per receipt, and the lock empty: the folder is owned.
        assert len(list((out / "attempts").iterdir())) == len(expected), delay
        assert (out / ".batch-lock").read_bytes() == b"", delay


def test_sixteen_workers_over_two_hundred_inputs(tmp_path):
    src = tmp_path / "src"
    for i in range(200):
        write_png(src / f"d{i % 7}" / f"{i:03}.png", 16 + i % 5, 9 + i % 3, seed=i)
    out = tmp_path / "out"
    receipts = _native.batch(src, out, options(["tofu", "compare"], concurrency=16))
    assert len(receipts) == 200
    assert len(receipts_on_disk(out)) == 200
    for r in receipts:
        assert r["content_sha256"] == sha(r["path"])
        assert r["probe"]["status"] == "ok"
        assert (out / r["thumbnail"]).is_file()
        assert [s["command"] for s in r["sections"]] == ["tofu", "compare"]
        assert json.loads((out / "rows" / f"{r['id']}.json").read_text()) == r
    assert len({pathlib.Path(r["thumbnail"]).parent for r in receipts}) == 200


def test_two_concurrent_calls_on_one_output(tmp_path):
    src, out, opts = slow_batch(tmp_path)
    outcome = {}

    def first():
        outcome["first"] = _native.batch(src, out, opts)

    t = threading.Thread(target=first)
    t.start()
    deadline = time.monotonic() + 60
    while not ((out / "rows").exists() and any((out / "rows").glob("*.json"))):
        assert t.is_alive() and time.monotonic() < deadline
        time.sleep(0.001)
    with pytest.raises(_native.AnalysisError) as info:
        _native.batch(src, out, opts)
    t.join()
    assert str(info.value) == INVALID + "batch output is already in use"
    assert len(outcome["first"]) == 300


def test_compare_section_runs_each_pair(tmp_path):
    src, ref = tmp_path / "S", tmp_path / "R"
    write_png(src / "a.png", 32, 32, seed=1)
    write_png(ref / "a.png", 32, 32, seed=1)
    out = tmp_path / "out"
    [r] = _native.batch(src, out, options(["compare"]), ref)
    section = r["sections"][0]
    # Without capture metadata the pair's capture context stays "unknown", which
    # the failure scan counts: the section passes (exit 0) but reads partial.
    assert section["exit_code"] == 0 and section["error"] is None
    assert section["status"] == "partial"
    report = section["result"]
    assert report["schema"].startswith("quorvex-report.v")
    [entry] = report["entries"]
    assert entry["status"] == "pass" and entry["bit_identical"] is True
    assert entry["capture_validity"]["status"] == "unknown"
    assert r["status"] == "partial"
    page_dir = out / pathlib.Path(r["thumbnail"]).parent / "section-0"
    assert (page_dir / "index.html").is_file()
    assert (page_dir / "quorvex-report.v1.json").is_file()
    assert (page_dir / ".quorvex-run").read_text() == "complete quorvex run\n"


def test_compare_section_regression_exits_one(tmp_path):
    src, ref = tmp_path / "S", tmp_path / "R"
    write_png(src / "a.png", 32, 32, seed=1)
    write_png(ref / "a.png", 32, 32, seed=200)
    [r] = _native.batch(src, tmp_path / "out", options([("compare", ["--threshold", "0.0001"])]), ref)
    assert r["sections"][0]["exit_code"] == 1


@pytest.mark.parametrize("args, message", [
    (["--metric", "P95"], INVALID + "metric must be mean, p95, p99 or max"),
    (["--threshold", "0.1x"], INVALID + "invalid threshold"),
    (["--bogus", "1"], INVALID + "batch flag --bogus is unavailable in-process (no CLI fallback)"),
    (["--threshold", "0.1", "--threshold", "0.2"], INVALID + "repeated batch flag --threshold"),
    (["--ppd", "0"], INVALID + "pixels per degree must be finite and > 0, got 0"),
])
def test_compare_section_flag_errors(tmp_path, args, message):
    src, ref = tmp_path / "S", tmp_path / "R"
    write_png(src / "a.png")
    write_png(ref / "a.png")
    [r] = _native.batch(src, tmp_path / "out", options([("compare", args)]), ref)
    section = r["sections"][0]
    assert (section["status"], section["exit_code"], section["error"]) == ("partial", 2, message)


def test_compare_section_reads_its_configuration_file(tmp_path):
    src, ref = tmp_path / "S", tmp_path / "R"
    write_png(src / "a.png", 32, 32, seed=1)
    write_png(ref / "a.png", 32, 32, seed=200)
    config = tmp_path / "run.toml"
    config.write_text("threshold = 1.0\nmetric = \"max\"\n")
    [r] = _native.batch(src, tmp_path / "out", options([("compare", ["--config", str(config)])]), ref)
    report = r["sections"][0]["result"]
    assert report["config"]["default_threshold"] == 1.0 and report["config"]["default_metric"] == "max"
    assert r["sections"][0]["exit_code"] == 0
    config.write_text("bogus = 1\n")
    [r] = _native.batch(src, tmp_path / "out2", options([("compare", ["--config", str(config)])]), ref)
    assert "unknown field `bogus`" in r["sections"][0]["error"]
    assert r["sections"][0]["exit_code"] == 2


def test_configured_registry_file(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    for name in ("QUORVEX_CONFIG", "XDG_CONFIG_HOME", "QUORVEX_MODELS_REGISTRY"):
        monkeypatch.delenv(name, raising=False)
    src = tmp_path / "src"
    write_png(src / "a.png")
    registry = tmp_path / "registry.json"
    monkeypatch.setenv("QUORVEX_MODELS_REGISTRY", str(registry))
    with pytest.raises(_native.AnalysisError) as info:
        _native.batch(src, tmp_path / "o1", options(["tofu"]))
    assert str(info.value) == INVALID + "vision IO: No such file or directory"
    registry.write_text("{")
    with pytest.raises(_native.AnalysisError) as info:
        _native.batch(src, tmp_path / "o2", options(["tofu"]))
    assert str(info.value) == "report JSON error: EOF while parsing an object at line 1 column 1"
    registry.write_bytes(b"x" * 2097153)
    with pytest.raises(_native.AnalysisError) as info:
        _native.batch(src, tmp_path / "o3", options(["tofu"]))
    assert str(info.value) == INVALID + "invalid vision input: input exceeds byte limit"
    assert not (tmp_path / "o1").exists()

    registry.write_text(json.dumps({"schema": "quorvex-model-registry.v1", "models": []}))
    out = tmp_path / "o4"
    _native.batch(src, out, options(["tofu"]))
    record = json.loads((out / "batch-run.json").read_text())
    assert record["registry_sha256"] == sha(registry)
    assert record["model_config"]["registry"] == {"source": {"kind": "env", "name": "QUORVEX_MODELS_REGISTRY"},
                                                  "value": str(registry)}
    # The registry's bytes are part of the identity: a changed file refuses the resume.
    registry.write_text(json.dumps({"schema": "quorvex-model-registry.v1", "models": [], "contracts": {}}))
    with pytest.raises(_native.AnalysisError) as info:
        _native.batch(src, out, options(["tofu"]))
    assert str(info.value) == INVALID + "resume configuration differs; choose a new output directory"

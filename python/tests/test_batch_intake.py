"""batch(): option limits, folder and intake-file intake, and the output checks."""
import fcntl
import json
import os
import pathlib

import pytest

from quorvex import _native

from batch_support import intake_file, options, write_png

INVALID = "invalid configuration: "
LIMITS = "batch limits: 1\u201316 workers/sections, timeout 1\u2013300000 ms"
ARGS = "batch section cannot select output, dispatch providers or download"
NEEDS = "batch needs 1\u20131000 inputs"


def batch_error(*args, **kwargs):
    with pytest.raises(_native.AnalysisError) as info:
        _native.batch(*args, **kwargs)
    assert info.value.code == "batch_failed"
    return str(info.value)


@pytest.fixture
def source(tmp_path):
    src = tmp_path / "src"
    write_png(src / "a.png")
    return src


def sections_text(sections, concurrency=2, timeout_ms=30000):
    return json.dumps({"sections": sections, "concurrency": concurrency, "timeout_ms": timeout_ms})


@pytest.mark.parametrize("text, message", [
    (sections_text([{"command": "inspect"}], 0), LIMITS),
    (sections_text([{"command": "inspect"}], 17), LIMITS),
    (sections_text([{"command": "inspect"}], 2, 0), LIMITS),
    (sections_text([{"command": "inspect"}], 2, 300001), LIMITS),
    (sections_text([]), LIMITS),
    (sections_text([{"command": "inspect"}] * 17), LIMITS),
    (sections_text([{"command": "compare"}, {"command": "compare"}]), "unsupported or repeated batch section"),
    (sections_text([{"command": "Compare"}]), "unsupported or repeated batch section"),
    (sections_text([{"command": "inspect-image"}]), "unsupported or repeated batch section"),
    (sections_text([{"command": "inspect", "args": ["x"] * 129}]), ARGS),
    (sections_text([{"command": "inspect", "args": ["a" * 8193]}]), ARGS),
    (sections_text([{"command": "inspect", "args": ["--out=x"]}]), ARGS),
    (sections_text([{"command": "inspect", "args": ["--jsonl"]}]), ARGS),
    (sections_text([{"command": "inspect", "args": ["--run-id", "3"]}]), ARGS),
    (sections_text([{"command": "inspect", "args": ["--description-file"]}]), ARGS),
    (sections_text([{"command": "inspect", "args": ["--"]}]), ARGS),
])
def test_option_limits(source, tmp_path, text, message):
    out = tmp_path / "out"
    assert batch_error(str(source), str(out), text) == INVALID + message
    assert not out.exists()


def test_option_limit_edges_pass(source, tmp_path):
    text = sections_text([{"command": "tofu", "args": ["a" * 8192] * 128}], 16, 300000)
    receipts = _native.batch(str(source), str(tmp_path / "out"), text)
    assert [r["status"] for r in receipts] == ["partial"]
    assert receipts[0]["sections"][0]["error"] == INVALID + "requires text-quality"


@pytest.mark.parametrize("text, start", [
    ("not json", "expected ident at line 1 column 2"),
    ("[", "EOF while parsing a list at line 1 column 1"),
    ("[1", "invalid type: integer `1`, expected a sequence at line 1 column 2"),
    ('{"sections": [], "concurrency": 1}', "missing field `timeout_ms` at line 1 column 34"),
    ('{"sections": [], "concurrency": 1, "timeout_ms": 1, "workers": 2}', "unknown field `workers`, expected one of"),
    ('{"sections": [], "concurrency": 1, "timeout_ms": 1, "timeout_ms": 1}', "duplicate field `timeout_ms`"),
])
def test_unreadable_options_touch_nothing(source, tmp_path, text, start):
    out = tmp_path / "out"
    with pytest.raises(_native.InputError) as info:
        _native.batch(str(source), str(out), text)
    assert info.value.code == "invalid_batch_options"
    assert str(info.value).startswith(start)
    assert not out.exists()


def test_default_options_are_one_analyze_media_section(source, tmp_path):
    for i, call in enumerate((lambda o: _native.batch(str(source), o), lambda o: _native.batch(str(source), o, None))):
        out = tmp_path / f"out{i}"
        receipts = call(str(out))
        assert [s["command"] for s in receipts[0]["sections"]] == ["analyze-media"]
        run = json.loads((out / "batch-run.json").read_text())
        assert run["options"] == {"concurrency": 2, "sections": [{"args": [], "command": "analyze-media"}],
                                  "timeout_ms": 30000}


def test_folder_walk_order_and_skips(tmp_path):
    src = tmp_path / "src"
    write_png(src / "c.png")
    write_png(src / "b" / "c.png", seed=1)
    write_png(src / "a.png", seed=2)
    (src / "empty").mkdir()
    os.mkfifo(src / "pipe")
    os.symlink(src / "a.png", src / "link.png")
    os.symlink(src / "b", src / "linkdir")
    receipts = _native.batch(src, tmp_path / "out", options())
    paths = [r["path"] for r in receipts]
    assert paths == sorted(str(src / n) for n in ["a.png", "b/c.png", "c.png", "link.png", "linkdir", "pipe"])
    status = {pathlib.Path(r["path"]).name: r["status"] for r in receipts}
    assert status["pipe"] == status["link.png"] == status["linkdir"] == "skipped"
    skipped = next(r for r in receipts if r["path"].endswith("pipe"))
    assert skipped["content_sha256"] is None and "probe" not in skipped and skipped["sections"] == []
    dup = {r["path"]: r["duplicate_basename"] for r in receipts}
    assert dup[str(src / "c.png")] and dup[str(src / "b/c.png")] and not dup[str(src / "a.png")]


def test_folder_limits(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "d1").mkdir()
    (src / "d2" / "d3").mkdir(parents=True)
    assert batch_error(src, tmp_path / "out", options()) == INVALID + NEEDS
    for i in range(1000):
        (src / f"f{i:04}.bin").write_bytes(b"x")
    os.symlink("nowhere", src / "zz-link")
    assert batch_error(src, tmp_path / "out", options()) == INVALID + "batch intake exceeds 1000 items"
    assert not (tmp_path / "out").exists()
    os.unlink(src / "zz-link")
    receipts = _native.batch(src, tmp_path / "out", options(["tofu"], concurrency=16))
    assert len(receipts) == 1000
    assert {r["status"] for r in receipts} == {"unsupported"}


def test_reference_folder_pairs_by_relative_path(tmp_path):
    src, ref = tmp_path / "S", tmp_path / "R"
    write_png(src / "x" / "y.png")
    write_png(ref / "x" / "y.png", seed=3)
    write_png(src / "z.png")
    receipts = {r["path"]: r for r in _native.batch(src, tmp_path / "out", options(["compare"]), ref)}
    y = receipts[str(src / "x" / "y.png")]
    assert y["reference"] == str(ref / "x" / "y.png")
    assert y["reference_sha256"] is not None
    z = receipts[str(src / "z.png")]
    assert z["reference"] == str(ref / "z.png") and z["reference_sha256"] is None


def test_intake_file_resolution(tmp_path, monkeypatch):
    d = tmp_path / "d"
    write_png(d / "img" / "a.png")
    absolute = write_png(tmp_path / "abs.png", seed=4)
    listing = intake_file(d / "list.json", [{"path": "img/a.png"}, {"path": str(absolute), "reference": "img/a.png",
                                                                    "timeout_ms": None, "skip": False}])
    monkeypatch.chdir(tmp_path)
    receipts = _native.batch(pathlib.Path("d/list.json"), "out", options())
    assert sorted(r["path"] for r in receipts) == sorted([str(tmp_path / "d/img/a.png"), str(absolute)])
    with_ref = next(r for r in receipts if r["path"] == str(absolute))
    assert with_ref["reference"] == str(d / "img/a.png")
    assert (tmp_path / "out" / "batch-run.json").is_file()


@pytest.mark.parametrize("document, message", [
    ({"schema": "quorvex-batch-input.v2", "inputs": [{"path": "a"}]},
     INVALID + "unsupported batch intake schema; upgrade for newer versions"),
    ({"schema": "Quorvex-batch-input.v1", "inputs": [{"path": "a"}]},
     INVALID + "unsupported batch intake schema; upgrade for newer versions"),
    ({"schema": "quorvex-batch-input.v1", "inputs": []}, INVALID + NEEDS),
    ({"schema": "quorvex-batch-input.v1", "inputs": [{"path": "a"}] * 1001}, INVALID + NEEDS),
    ({"schema": "quorvex-batch-input.v1", "inputs": [{"path": "a", "label": "x"}]},
     "report JSON error: unknown field `label`, expected one of `path`, `reference`, `skip`, `timeout_ms`"),
    ({"schema": "quorvex-batch-input.v1"}, "report JSON error: missing field `inputs`"),
])
def test_intake_file_refusals(tmp_path, document, message):
    path = tmp_path / "list.json"
    path.write_text(json.dumps(document))
    error = batch_error(path, tmp_path / "out", options())
    assert error.startswith(message)
    # A file that does not read as an intake is named after the reader's message.
    if message.startswith("report JSON error: "):
        assert error.endswith(' in "' + str(path) + '"')
    assert not (tmp_path / "out").exists()


def test_intake_file_checks_in_order(tmp_path):
    path = tmp_path / "list.json"
    path.write_text(json.dumps({"schema": "quorvex-batch-input.v9", "inputs": [{"path": "a"}]}))
    # A wrong schema is reported before the reference folder.
    assert batch_error(path, tmp_path / "out", options(), tmp_path).endswith("upgrade for newer versions")
    intake_file(path, [{"path": "a"}])
    assert batch_error(path, tmp_path / "out", options(), tmp_path) == INVALID + "reference-dir applies only to folders"
    os.symlink(path, tmp_path / "link.json")
    assert batch_error(tmp_path / "link.json", tmp_path / "out", options()) == (
        INVALID + "batch reads only regular files, never symlinks")
    assert batch_error(tmp_path / "missing.json", tmp_path / "out", options()) == "batch IO: No such file or directory"


def test_item_timeout_ceiling(tmp_path):
    img = write_png(tmp_path / "a.png")
    for timeout, ok in ((30000, True), (0, False), (30001, False)):
        path = intake_file(tmp_path / "list.json", [{"path": str(img), "timeout_ms": timeout}])
        out = tmp_path / f"out{timeout}"
        if ok:
            assert _native.batch(path, out, options())[0]["timeout_ms"] == 30000
        else:
            assert batch_error(path, out, options()) == (
                INVALID + "item timeout must be positive and at most the run timeout")


def test_output_guard(tmp_path):
    src = tmp_path / "src"
    write_png(src / "a.png")
    os.symlink(src, tmp_path / "alias")
    inside = INVALID + "batch output is inside an input directory"
    for out in (src, src / "deeper" / "out", tmp_path / "alias" / "out", src / ".." / "src" / "x"):
        assert batch_error(src, out, options()) == inside
    assert not (src / "deeper").exists()
    # A sibling whose name merely begins with the source's name passes.
    assert len(_native.batch(src, tmp_path / "src-out", options())) == 1
    # With an intake file the guard does not run; the driver still separates inputs from the output.
    listing = intake_file(src / "list.json", [{"path": "a.png"}])
    assert len(_native.batch(listing, src / "out", options())) == 1
    listing = intake_file(src / "list.json", [{"path": "out2/a.png"}])
    write_png(src / "out2" / "a.png")
    assert batch_error(listing, src / "out2", options()) == (
        INVALID + "batch output must be separate from input directories")


def test_output_directory_states(tmp_path):
    src = tmp_path / "src"
    write_png(src / "a.png")
    out = tmp_path / "out"
    out.mkdir()
    (out / ".batch-lock").touch()
    assert len(_native.batch(src, out, options())) == 1
    foreign = tmp_path / "foreign"
    foreign.mkdir()
    (foreign / "notes.txt").write_text("x")
    assert batch_error(src, foreign, options()) == INVALID + (
        'batch output must be empty or an owned batch directory: "notes.txt" is a file the batch did not write; '
        "move it out or choose another output folder")
    os.symlink(src / "a.png", out / "attempts" / "link")
    assert batch_error(src, out, options()) == INVALID + (
        'batch output contains a symlink: "attempts/link" is a symbolic link the batch did not write; '
        "move it out or choose another output folder")


def test_lock_refuses_a_second_user(tmp_path):
    src = tmp_path / "src"
    write_png(src / "a.png")
    out = tmp_path / "out"
    out.mkdir()
    with open(out / ".batch-lock", "a") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        assert batch_error(src, out, options()) == INVALID + "batch output is already in use"
    assert len(_native.batch(src, out, options())) == 1


# What a run writes into its lock file before anything else in a folder that
# has no run record yet; the lock is emptied once the record is in place.
MARK = b"quorvex-batch-run.v1 pending\n"
USERS = b"a user's own notes"
NOT_OWNED = INVALID + "batch output must be empty or an owned batch directory"
LOCK_NOT_OURS = (NOT_OWNED + ': ".batch-lock" holds bytes that no batch run writes; empty it if no run uses this '
                 "folder, or choose another output folder")


def lay_out(out, entries, lock=MARK, content=b"x"):
    """Creates `entries` below `out`: a name ending in "/" is a folder, any other
    a file; `.batch-lock` holds `lock`, every other file `content`."""
    for name in entries:
        path = out / name
        if name.endswith("/"):
            path.mkdir(parents=True, exist_ok=True)
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(lock if name == ".batch-lock" else content)


def tree(out):
    """Every entry below `out` with its content (None for a folder)."""
    return {str(p.relative_to(out)): None if p.is_dir() else p.read_bytes() for p in out.rglob("*")}


# What a run killed before its run record can leave, its lock marked: taken
# as fresh and cleared. A section folder counts as its section's when it is
# empty or carries the file the section writes first.
LEFT_BEFORE_RECORD = [
    [".batch-lock"],
    [".batch-lock", "rows/", "attempts/"],
    [".batch-lock", "rows/", "attempts/", ".tmpA1b2C3"],
    [".batch-lock", "rows/.tmpZz9900", "attempts/"],
    [".batch-lock", "rows/", "attempts/item-Ab12Cd/input.png", "attempts/item-Ab12Cd/thumbnail.png",
     "attempts/item-Ab12Cd/section-0/", "attempts/item-xyZ789/"],
    [".batch-lock", "rows/", "attempts/item-Ab12Cd/input.png", "attempts/item-Ab12Cd/reference.bin",
     "attempts/item-Ab12Cd/section-0/.quorvex-run", "attempts/item-Ab12Cd/section-0/images/a.png.d/heatmap.png",
     "attempts/item-Ab12Cd/section-1/error-level-analysis.png", "attempts/item-Ab12Cd/section-2/.tmpQ1w2E3"],
]

# Anything else is another's: refused, and left as it was. The refusal names
# the entry that is not the batch's, and what it is.
FOREIGN_NAMED = [
    (["rows/", "attempts/", "rows/0123.json"], '"rows/0123.json" is a file'),
    (["rows/", "attempts/notes.txt"], '"attempts/notes.txt" is a file'),
    (["rows/", "attempts/mine/"], '"attempts/mine" is a folder'),
    (["rows/", "attempts/item-Ab12C/"], '"attempts/item-Ab12C" is a folder'),
    (["rows/", "attempts/", "rows.jsonl"], '"rows.jsonl" is a file'),
    (["rows/", "attempts/", ".tmpA1b2C"], '".tmpA1b2C" is a file'),
    (["rows/", "attempts/", ".tmpA1b2C3/"], '".tmpA1b2C3" is a folder'),
    (["rows", "attempts/"], '"rows" is a file'),
    (["rows/", "attempts/", "rows/sub/"], '"rows/sub" is a folder'),
    (["rows/", "attempts/", "other/"], '"other" is a folder'),
    ([".batch-lock", "rows/", "attempts/", ".quorvex-tmp-1-1"], '".quorvex-tmp-1-1" is a file'),
    ([".batch-lock", "rows/", "attempts/", "rows/.quorvex-tmp-1-1"], '"rows/.quorvex-tmp-1-1" is a file'),
    ([".batch-lock", "rows/", "attempts/", "rows/my-notes.json"], '"rows/my-notes.json" is a file'),
]
FOREIGN = [entries for entries, _ in FOREIGN_NAMED]


@pytest.mark.parametrize("entries", LEFT_BEFORE_RECORD + FOREIGN)
def test_output_left_before_the_run_record(tmp_path, entries):
    src = tmp_path / "src"
    write_png(src / "a.png")
    out = tmp_path / "out"
    out.mkdir()
    lay_out(out, entries)
    if entries in FOREIGN:
        before = tree(out)
        named = dict((str(e), n) for e, n in FOREIGN_NAMED)[str(entries)]
        assert batch_error(src, out, options()) == (
            f"{NOT_OWNED}: {named} the batch did not write; move it out or choose another output folder")
        # Left as it was, but for the lock that the refusal was made under.
        before.setdefault(".batch-lock", b"")
        assert tree(out) == before
        return
    receipts = _native.batch(src, out, options())
    assert len(receipts) == 1
    # Only this run's own attempt folder and receipt remain; the temporaries are gone.
    assert [p.name for p in (out / "attempts").iterdir()] == [receipts[0]["thumbnail"].split("/")[1]]
    assert [p.name for p in (out / "rows").iterdir()] == [receipts[0]["id"] + ".json"]
    assert not [p for p in out.iterdir() if p.name.startswith(".tmp")]
    # The folder is owned now: its lock is empty again.
    assert (out / ".batch-lock").read_bytes() == b""


@pytest.mark.parametrize("entries", LEFT_BEFORE_RECORD[1:])
def test_without_the_mark_nothing_is_taken_as_the_batchs(tmp_path, entries):
    # The same layouts with an empty lock (one an earlier version or a refused
    # run left), or with a lock holding anything but the mark: refused, and
    # nothing is deleted.
    src = tmp_path / "src"
    write_png(src / "a.png")
    for lock in (b"", MARK[:-1], b"x", MARK + b"x"):
        out = tmp_path / f"out-{len(lock)}"
        out.mkdir()
        lay_out(out, entries, lock)
        before = tree(out)
        message = batch_error(src, out, options())
        if MARK.startswith(lock):
            # What an earlier version, which wrote no mark, left: said so.
            first = sorted({e.rstrip("/").split("/")[0] for e in entries} - {".batch-lock"})[0]
            assert message.startswith(f'{NOT_OWNED}: "{first}" is a '), message
            assert message.endswith(
                " such as a batch run of an earlier version left when killed before its run record (the lock "
                "carries no mark); remove it or choose another output folder"), message
        else:
            assert message == LOCK_NOT_OURS
        assert tree(out) == before


def test_a_lock_alone_counts_as_empty_unless_another_wrote_it(tmp_path):
    src = tmp_path / "src"
    write_png(src / "a.png")
    # Empty (an earlier version's, a refused run's) or marked, whole or cut short.
    for lock in (b"", MARK[:7], MARK):
        out = tmp_path / f"out-{len(lock)}"
        lay_out(out, [".batch-lock"], lock)
        assert len(_native.batch(src, out, options())) == 1
        assert (out / ".batch-lock").read_bytes() == b""
    # A file of that name holding anything else is not a lock of this system.
    out = tmp_path / "foreign"
    lay_out(out, [".batch-lock"], USERS)
    assert batch_error(src, out, options()) == LOCK_NOT_OURS
    assert tree(out) == {".batch-lock": USERS}


# A user's file at a name the batch gives its own files, in a folder given as
# output: never deleted without the mark. In a folder the batch owns, only its
# own temporaries (at the top and in rows/) may go.
USER_LAYOUTS = [
    (".tmpABCDEF", True),
    ("rows/.tmpNOTES1", True),
    ("attempts/item-000001/my-notes.txt", False),
    ("attempts/item-000001/drafts/a.txt", False),
    ("attempts/item-Review/section-0/decisions.json", False),
    (".quorvex-tmp-1-1", False),
    ("rows/.quorvex-tmp-1-1", False),
]


@pytest.mark.parametrize("name, may_go", USER_LAYOUTS)
def test_a_users_file_survives_fresh_marked_and_owned_folders(tmp_path, name, may_go):
    src = tmp_path / "src"
    write_png(src / "a.png")
    write_png(src / "b.png", seed=2)
    expected = sorted(r["id"] for r in _native.batch(src, tmp_path / "reference", options()))

    # Fresh, with or without an empty lock beside it: refused, untouched.
    for lock in ([], [".batch-lock"]):
        out = tmp_path / f"fresh{len(lock)}"
        out.mkdir()
        lay_out(out, lock + [name], b"", USERS)
        before = tree(out)
        message = batch_error(src, out, options())
        assert message.startswith(NOT_OWNED + ': "' + name.split("/")[0]), (name, message)
        before.setdefault(".batch-lock", b"")
        assert tree(out) == before, name

    # Marked by a run killed before its record: cleared of the batch's own
    # leftovers only. A file beside the attempt folders is another's and
    # refuses the run; one inside an attempt folder keeps that folder.
    out = tmp_path / "marked"
    lay_out(out, [".batch-lock", "rows/", "attempts/", name], MARK, USERS)
    inside_attempt = name.startswith("attempts/")
    if not inside_attempt and not may_go:
        before = tree(out)
        assert batch_error(src, out, options()) == (
            f'{NOT_OWNED}: "{name}" is a file the batch did not write; move it out or choose another output folder')
        assert tree(out) == before, name
    else:
        assert sorted(r["id"] for r in _native.batch(src, out, options())) == expected, name
        assert (out / name).exists() != may_go, name
        if not may_go:
            assert (out / name).read_bytes() == USERS

    # Owned (a finished run), the file placed afterwards: the resume completes.
    out = tmp_path / "owned"
    assert len(_native.batch(src, out, options())) == 2
    lay_out(out, [name], b"", USERS)
    assert sorted(r["id"] for r in _native.batch(src, out, options())) == expected, name
    if may_go:
        assert not (out / name).exists(), name
    else:
        assert (out / name).read_bytes() == USERS, name


NOT_UTF8 = b"caf\xe9.png"


def test_a_name_that_is_not_utf8_refuses_the_run_before_it_writes(tmp_path):
    src = tmp_path / "src"
    write_png(src / "a.png")
    write_png(src / "z.png", seed=2)
    bad = os.path.join(os.fsencode(src), NOT_UTF8)
    with open(bad, "wb") as f:
        f.write((src / "a.png").read_bytes())
    refused = INVALID + 'batch paths must be UTF-8: "' + str(src) + '/caf\\xe9.png"'
    # Into a fresh folder: nothing at all is written.
    out = tmp_path / "out"
    assert batch_error(src, out, options()) == refused
    assert not out.exists()
    # Into an owned folder: the stored run and its index stay as they were.
    os.rename(bad, src / "b.png")
    assert len(_native.batch(src, out, options())) == 3
    index = (out / "rows.jsonl").read_bytes()
    on_disk = sorted(str(p.relative_to(out)) for p in out.rglob("*"))
    os.rename(src / "b.png", bad)
    for _ in range(2):
        assert batch_error(src, out, options()) == refused
        assert sorted(str(p.relative_to(out)) for p in out.rglob("*")) == on_disk
        assert (out / "rows.jsonl").read_bytes() == index
    # With the file renamed the run resumes.
    os.rename(bad, src / "c.png")
    assert len(_native.batch(src, out, options())) == 4
    # A skipped entry (a link) under such a name is refused alike, and so is a
    # reference folder whose name is not UTF-8.
    os.symlink(src / "a.png", bad)
    assert batch_error(src, out, options()) == refused
    os.unlink(bad)
    ref = os.path.join(os.fsencode(tmp_path), b"ref\xff")
    os.mkdir(ref)
    assert batch_error(src, tmp_path / "out2", options(), os.fsdecode(ref)) == (
        INVALID + 'batch paths must be UTF-8: "' + str(tmp_path) + '/ref\\xff/a.png"')
    assert not (tmp_path / "out2").exists()
    # An output folder that cannot be named as text is refused before it is made.
    out3 = os.path.join(os.fsencode(tmp_path), b"out\xff", b"sub")
    assert batch_error(src, os.fsdecode(out3), options()) == (
        INVALID + 'batch paths must be UTF-8: "' + str(tmp_path) + '/out\\xff/sub"')
    assert not os.path.exists(os.path.dirname(out3))


def test_an_intake_file_naming_a_file_that_is_not_utf8_is_refused_before_output(tmp_path):
    write_png(tmp_path / "a.png")
    folder = os.path.join(os.fsencode(tmp_path), b"list\xff")
    os.mkdir(folder)
    with open(os.path.join(folder, b"a.png"), "wb") as f:
        f.write((tmp_path / "a.png").read_bytes())
    head = b'{"schema":"quorvex-batch-input.v1","inputs":[{"path":'
    cases = [
        (tmp_path / "raw.json", head + b'"caf\xe9.png"}]}', "report JSON error: "),
        (tmp_path / "escape.json", head + b'"caf\\udce9.png"}]}', "report JSON error: "),
        (tmp_path / "reference.json", head + b'"a.png","reference":"r\xff.png"}]}', "report JSON error: "),
        (os.fsdecode(os.path.join(folder, b"list.json")), head + b'"a.png"}]}',
         INVALID + 'batch paths must be UTF-8: "' + str(tmp_path) + '/list\\xff/a.png"'),
    ]
    for listing, text, refused in cases:
        with open(listing, "wb") as f:
            f.write(text)
        out = tmp_path / "out"
        assert batch_error(listing, out, options()).startswith(refused), listing
        assert not out.exists()

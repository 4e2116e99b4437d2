"""The batch writes only inside its output folder, and a resume clears what an interrupted run left.

Links planted in an output folder before a run fail the run and nothing reaches their targets; so do
folders swapped for links while the run writes. core/tests/batch_containment_test.cpp plants the same
links at each section's entry point and midway through its writes, where the moment is exact."""
import ctypes
import json
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from quorvex import _native

from batch_support import options, write_png

SECTIONS = ["compare", "inspect", "watermark", "mask-metrics", "analyze-media"]
# Sections that write into an output folder of their own ("section-0" of the attempt folder).
WITH_FOLDER = {"compare", "inspect"}


def tree(path):
    """Every entry below `path` with its bytes (None for a folder), links not followed."""
    path = pathlib.Path(path)
    out = {}
    for p in sorted(path.rglob("*")):
        rel = str(p.relative_to(path))
        out[rel] = None if p.is_dir() and not p.is_symlink() else p.read_bytes()
    return out


def sources(tmp_path):
    src, ref = tmp_path / "src", tmp_path / "ref"
    write_png(src / "a.png", 64, 64, seed=1)
    write_png(ref / "a.png", 64, 64, seed=2)
    return src, ref


_LIBC = ctypes.CDLL(None, use_errno=True)
_AT_FDCWD, _RENAME_EXCHANGE = -100, 2


def swap_for_link(target, outside):
    """Moves `target` aside inside the output and puts a link to `outside` in its place, in one step
    (renameat2's exchange): a run never sees the name missing, so it cannot make the folder anew
    between a move and the link."""
    aside = target.with_name(target.name + "-moved")
    os.symlink(outside, aside)
    if _LIBC.renameat2(_AT_FDCWD, os.fsencode(aside), _AT_FDCWD, os.fsencode(target), _RENAME_EXCHANGE) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err), str(target))


# Where a link is planted: the attempts folder, one attempt folder, the section folder, a sub-folder of it.
LEVELS = {
    "attempts": lambda out: out / "attempts",
    "attempt": lambda out: next((out / "attempts").glob("item-*")),
    "section": lambda out: next((out / "attempts").glob("item-*/section-0")),
    "reports": lambda out: next((out / "attempts").glob("item-*/section-0/reports")),
}
CASES = [(s, level) for s in SECTIONS for level in LEVELS if s in WITH_FOLDER or level in ("attempts", "attempt")]


@pytest.mark.parametrize("section,level", CASES)
def test_links_planted_before_a_run_fail_it_and_nothing_reaches_their_targets(tmp_path, section, level):
    src, ref = sources(tmp_path)
    out, outside = tmp_path / "out", tmp_path / "outside"
    [first] = _native.batch(src, out, options([section]), ref)
    assert "refusing" not in json.dumps(first["sections"])
    # The item runs again (its receipt is gone), into a tree that now holds a link.
    for row in (out / "rows").glob("*.json"):
        row.unlink()
    outside.mkdir()
    (outside / "keep.txt").write_text("keep")
    swap_for_link(LEVELS[level](out), outside)
    with pytest.raises(_native.AnalysisError) as info:
        _native.batch(src, out, options([section]), ref)
    assert "batch output contains a symlink" in str(info.value)
    assert tree(outside) == {"keep.txt": b"keep"}
    assert not list((out / "rows").glob("*.json"))


def swap_first(out, pattern, outside, done):
    """Swaps the first folder matching `pattern` below `out` for a link to `outside`, as soon as it appears."""
    while not done.is_set():
        found = sorted(out.glob(pattern)) if (out / "attempts").exists() else []
        if found:
            swap_for_link(found[0], outside)
            break
        time.sleep(0.001)
    done.set()


@pytest.mark.parametrize("section", SECTIONS)
def test_a_link_swapped_in_while_the_run_writes_fails_it_and_nothing_reaches_its_target(tmp_path, section):
    src, ref = tmp_path / "src", tmp_path / "ref"
    # Enough items that the run is still going when the first one's folder is swapped.
    for i in range(12):
        write_png(src / f"f{i:02}.png", 96, 96, seed=i)
        write_png(ref / f"f{i:02}.png", 96, 96, seed=i + 50)
    out, outside = tmp_path / "out", tmp_path / "outside"
    outside.mkdir()
    pattern = "attempts/item-*/section-0" if section in WITH_FOLDER else "attempts/item-*"
    done = threading.Event()
    swapper = threading.Thread(target=swap_first, args=(out, pattern, outside, done))
    swapper.start()
    try:
        with pytest.raises(_native.AnalysisError) as info:
            _native.batch(src, out, options([section], concurrency=1), ref)
    finally:
        done.set()
        swapper.join()
    assert "batch output contains a symlink" in str(info.value) or "refusing output symlink" in str(info.value)
    assert tree(outside) == {}
    assert not (out / "rows.jsonl").exists()


# ---- interrupted runs ------------------------------------------------------------------------------

CHILD = textwrap.dedent(
    """
    import sys
    from quorvex import _native
    _native.batch(sys.argv[1], sys.argv[2], sys.argv[3])
    """
)


def attempt_of(receipt):
    return pathlib.PurePosixPath(receipt["thumbnail"]).parent.name if receipt["thumbnail"] else None


def test_a_resume_removes_what_killed_runs_left_and_nothing_else(tmp_path):
    src = tmp_path / "src"
    # Input order and one worker: the undecodable input is done before the run is killed.
    (src / "a_bad.png").parent.mkdir(parents=True)
    (src / "a_bad.png").write_bytes(b"\x89PNG\r\n\x1a\n" + b"not an image" * 10)
    for i in range(40):
        write_png(src / f"f{i:02}.png", 160, 120, seed=i)
    out = tmp_path / "out"
    opts = options(["inspect"], concurrency=1)

    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(src), str(out), opts], env=env)
    deadline = time.monotonic() + 120
    rows, attempts = out / "rows", out / "attempts"
    # Killed while an item is under way: more attempt folders than receipts.
    while time.monotonic() < deadline and child.poll() is None:
        done = len(list(rows.glob("*.json"))) if rows.exists() else 0
        started = len(list(attempts.glob("item-*"))) if attempts.exists() else 0
        if done >= 3 and started > done:
            break
        time.sleep(0.002)
    if child.poll() is None:
        os.kill(child.pid, signal.SIGKILL)
    child.wait()
    assert not (out / "rows.jsonl").exists(), "the run ended before it could be killed"

    # What other kills leave: an attempt folder without receipt, half-written temporaries of this
    # system's naming beside the receipts, the index files and inside a finished attempt.
    # The orphan's inspect section had written its picture, the first file it writes.
    orphan = attempts / "item-Zz09Yy"
    (orphan / "section-0" / "reports").mkdir(parents=True)
    (orphan / "input.png").write_bytes(b"half")
    (orphan / "section-0" / "error-level-analysis.png").write_bytes(b"picture")
    (orphan / "section-0" / ".tmpQw3rTy").write_bytes(b"half")
    receipts = [json.loads(p.read_bytes()) for p in rows.glob("*.json")]
    finished = attempts / next(a for a in map(attempt_of, receipts) if a)
    own = [rows / ".tmpAb3dE9", out / ".tmpZZ00zz", finished / "section-0" / ".tmp0a1B2c",
           finished / "section-0" / "reports" / ".quorvex-tmp-4242-7"]
    # Files and folders of other naming stay, wherever they are.
    foreign = [rows / "notes.txt", rows / ".tmp-not-ours", rows / ".tmpshort", out / "notes.txt",
               attempts / "notes.txt", attempts / "item-toolong1" / "x.txt", attempts / "keep" / "input.png",
               finished / "section-0" / ".tmpToolong1", finished / "section-0" / ".quorvex-tmp-x-1"]
    for p in own + foreign:
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(b"x")

    result = _native.batch(src, out, opts)
    assert len(result) == 41
    named = {attempt_of(r) for r in result}
    bad = next(r for r in result if r["path"].endswith("a_bad.png"))
    assert bad["status"] == "corrupt" and bad["thumbnail"] is None
    present = {p.name for p in attempts.iterdir() if p.name.startswith("item-") and len(p.name) == 11}
    # Every attempt folder left is one that a receipt names: by its thumbnail, or, for the
    # undecodable input that has none, by the copy it holds.
    assert present - named == {
        p.name for p in attempts.iterdir() if (p / "input.png").exists()
        and (p / "input.png").read_bytes() == (src / "a_bad.png").read_bytes()
    }
    assert len(present) == 41
    assert not orphan.exists()
    for p in own:
        assert not p.exists(), p
    for p in foreign:
        assert p.read_bytes() == b"x", p
    # The run's own index and manifest list only what is left.
    manifest = json.loads((out / "quorvex-manifest.json").read_text())
    assert not [a for a in manifest["artifacts"] if ".tmp" in a["path"] or "Zz09Yy" in a["path"]]

"""batch(): receipts hold only what the input did. A full or read-only file system stores no receipt and
the next run with room measures what had none; permission problems are refused before any work, naming
the entry and what to do."""
import json
import os
import pathlib
import shutil
import stat
import subprocess
import sys
import tempfile

import pytest

from quorvex import _native

from batch_support import options, write_png

PKG = str(pathlib.Path(_native.__file__).resolve().parent.parent)
NOBODY = 65534


def compare_sources(base, count=4):
    src, ref = base / "S", base / "R"
    for i in range(count):
        write_png(src / f"{i}.png", 64, 64, seed=i)
        write_png(ref / f"{i}.png", 64, 64, seed=i + 7)
    return src, ref


def outcomes(receipts):
    """What each input came to: its status and those of its sections."""
    return sorted((r["path"], r["status"], tuple(s["status"] for s in r["sections"])) for r in receipts)


def temporaries(folder):
    return [p for p in pathlib.Path(folder).rglob("*") if p.name.startswith(".tmp") or p.name.startswith(".quorvex-tmp-")]


def stored_texts(out):
    return [p.read_text() for p in (pathlib.Path(out) / "rows").glob("*.json")]


# ---- a full file system ---------------------------------------------------------------------------


@pytest.fixture
def small_fs():
    """Mounts tmpfs file systems of a given size (remount(where, size) resizes one), or skips where mounting
    is not permitted; all are unmounted afterwards."""
    if os.geteuid() != 0 or shutil.which("mount") is None:
        pytest.skip("mounting a file system needs root")
    mounted = []

    def mount(size):
        where = pathlib.Path(tempfile.mkdtemp(prefix="quorvex-fs-"))
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(where)], capture_output=True)
        if done.returncode != 0:
            where.rmdir()
            pytest.skip("mount is not permitted here: " + done.stderr.decode(errors="replace"))
        mounted.append(where)
        return where

    try:
        yield mount
    finally:
        for where in mounted:
            subprocess.run(["umount", str(where)], check=False)
            where.rmdir()


def remount(where, how):
    subprocess.run(["mount", "-o", f"remount,{how}", str(where)], check=True)


# From a few KiB to past what the run writes (about 1 MiB): the first runs fail at their first copies, the
# later ones inside a comparison's report or page, or while the index is written.
SIZES = ["8k", "24k", "64k", "128k", "256k", "400k", "600k", "800k", "2m"]


@pytest.mark.parametrize("size", SIZES)
def test_a_full_file_system_stores_no_receipt_and_the_run_with_room_measures_the_rest(tmp_path, small_fs, size):
    src, ref = compare_sources(tmp_path)
    opts = options(["compare"], concurrency=2)
    calm = outcomes(_native.batch(src, tmp_path / "calm", opts, ref))
    where = small_fs(size)
    out = where / "out"
    try:
        _native.batch(src, out, opts, ref)
    except _native.QuorvexError as e:
        text = str(e)
        # The batch's own writers name the path "at path"; the owned documents (run record, manifest) in
        # their writer's words.
        assert "No space left on device" in text and f"{out}/" in text, text
        assert ".tmp" not in text and ".quorvex-tmp-" not in text, text
    else:
        assert size == SIZES[-1]
    for receipt in stored_texts(out):
        assert "No space" not in receipt
    assert temporaries(out) == []
    remount(where, "size=64m")
    assert outcomes(_native.batch(src, out, opts, ref)) == calm


def test_a_read_only_file_system_is_refused_at_the_lock_and_the_folder_left_as_found(tmp_path, small_fs):
    where = small_fs("64m")
    src, ref = compare_sources(tmp_path, count=2)
    out = where / "out"
    opts = options(["compare"], concurrency=2)
    _native.batch(src, out, opts, ref)
    write_png(src / "new.png", 64, 64, seed=9)
    write_png(ref / "new.png", 64, 64, seed=3)
    before = listing(out)
    remount(where, "ro")
    try:
        with pytest.raises(_native.QuorvexError) as info:
            _native.batch(src, out, opts, ref)
        assert str(info.value) == f'batch IO: Read-only file system at path "{out}/.batch-lock"'
    finally:
        remount(where, "rw")
    assert listing(out) == before
    assert len(_native.batch(src, out, opts, ref)) == 3


# ---- a file size limit, where no file system can be mounted -------------------------------------

LIMITED_CHILD = """
import json, resource, signal, sys
sys.path.insert(0, {pkg!r})
from quorvex import _native
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))
try:
    _native.batch({src!r}, {out!r}, {opts!r}, {ref!r})
    print(json.dumps(None))
except Exception as e:
    print(json.dumps(str(e)))
"""


@pytest.mark.parametrize("limit", [2048, 8192, 32768])
def test_writes_past_a_file_size_limit_store_no_receipt(tmp_path, limit):
    src, ref = compare_sources(tmp_path)
    opts = options(["compare"], concurrency=2)
    calm = outcomes(_native.batch(src, tmp_path / "calm", opts, ref))
    out = tmp_path / "out"
    code = LIMITED_CHILD.format(pkg=PKG, src=str(src), out=str(out), opts=opts, ref=str(ref), limit=limit)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    error = json.loads(done.stdout)
    assert error is not None and "File too large" in error, error
    assert str(out) in error
    for receipt in stored_texts(out):
        assert "too large" not in receipt
    assert temporaries(out) == []
    assert outcomes(_native.batch(src, out, opts, ref)) == calm


# ---- permissions ---------------------------------------------------------------------------------

NOBODY_CHILD = """
import json, os, sys, warnings
sys.path.insert(0, {pkg!r})
from quorvex import _native
os.setgroups([])
os.setgid({uid})
os.setuid({uid})
try:
    _native.batch({src!r}, {out!r}, {opts!r})
    print(json.dumps(None))
except Exception as e:
    print(json.dumps(str(e)))
"""


def listing(folder):
    """Every entry below `folder` with its mode, owner and modification time."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            p = pathlib.Path(root) / name
            st = p.lstat()
            found[str(p.relative_to(folder))] = (st.st_mode, st.st_uid, st.st_gid, st.st_mtime_ns, st.st_size)
    return found


@pytest.fixture
def shared_base():
    """A folder that the unprivileged account can reach, or a skip where it cannot be had.

    It is made in /tmp, not in the suite's temporary folder, which lies inside the checkout and may sit in a home
    folder that other accounts cannot search."""
    if os.geteuid() != 0:
        pytest.skip("switching to another account needs root")
    base = pathlib.Path(tempfile.mkdtemp(prefix="quorvex-perm-", dir="/tmp"))
    base.chmod(0o755)
    # The children import the package as root and then read the module's own file as the other account,
    # as any user can read the module it loaded: a copy beside the folders keeps that true here too.
    shutil.copytree(pathlib.Path(PKG) / "quorvex", base / "pkg" / "quorvex")
    try:
        yield base
    finally:
        for root, dirs, _ in os.walk(base):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o755)
        shutil.rmtree(base)


def chown_tree(folder, uid):
    os.chown(folder, uid, uid)
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            os.chown(os.path.join(root, name), uid, uid, follow_symlinks=False)


def first_attempt(out):
    return sorted((out / "attempts").iterdir())[0]


def first_receipt(out):
    return sorted((out / "rows").glob("*.json"))[0]


NOT_CHECKED = "invalid configuration: batch output cannot be checked for symlinks: "
NOT_USED = "invalid configuration: batch output cannot be used: "
FOLDER_FIX = "give this user read, write and search permission on it, or choose another output folder"


def unexamined(path):
    return (NOT_CHECKED + f'"{path}" cannot be examined (Permission denied), so it is not the batch\'s; move it out '
            "or choose another output folder")


# Each layout: what to change in an output folder that nobody owns, and the exact refusal.
LAYOUTS = {
    "a private folder": (
        lambda out: (out / "private").mkdir(mode=0o000) or "private",
        lambda out, name: unexamined(name),
    ),
    "an attempt folder": (
        lambda out: first_attempt(out).chmod(0o000) or f"attempts/{first_attempt(out).name}",
        lambda out, name: unexamined(name),
    ),
    "a section folder": (
        lambda out: (first_attempt(out) / "section-0").chmod(0o000) or f"attempts/{first_attempt(out).name}/section-0",
        lambda out, name: unexamined(name),
    ),
    "a receipt": (
        lambda out: first_receipt(out).chmod(0o000) or f"rows/{first_receipt(out).name}",
        lambda out, name: NOT_USED + f'"{name}" is a receipt and cannot be read (Permission denied), owned by nobody; '
        "give this user read permission on it, or choose another output folder",
    ),
    "rows without search": (
        lambda out: (out / "rows").chmod(0o600) or "rows",
        lambda out, name: NOT_USED + '"rows" is the receipts folder and cannot be listed, searched and written '
        f"(Permission denied), owned by nobody; {FOLDER_FIX}",
    ),
    "attempts without search": (
        lambda out: (out / "attempts").chmod(0o600) or "attempts",
        lambda out, name: NOT_USED + '"attempts" is the attempts folder and cannot be listed, searched and written '
        f"(Permission denied), owned by nobody; {FOLDER_FIX}",
    ),
}


@pytest.mark.parametrize("layout", sorted(LAYOUTS))
def test_permission_layouts_are_refused_before_work_naming_the_entry(shared_base, layout):
    change, refusal = LAYOUTS[layout]
    src = shared_base / "S"
    for i in range(3):
        write_png(src / f"{i}.png", 16, 16, seed=i)
    out = shared_base / "out"
    opts = options(["inspect"], concurrency=2)
    _native.batch(src, out, opts)
    for p in (out / "rows").glob("*.json"):  # the inputs run again into the same folder
        p.unlink()
    (out / "rows" / "keep.json").write_text('{"schema":"quorvex-batch-row.v1","id":"x","path":"x"}')
    chown_tree(out, NOBODY)
    name = change(out)
    before = listing(out)
    code = NOBODY_CHILD.format(pkg=str(shared_base / "pkg"), uid=NOBODY, src=str(src), out=str(out), opts=opts)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                          env={"HOME": str(shared_base), "XDG_CONFIG_HOME": str(shared_base / "cfg"),
                               "XDG_CACHE_HOME": str(shared_base / "cache"), "PATH": os.environ.get("PATH", "")})
    assert json.loads(done.stdout) == refusal(out, name)
    assert listing(out) == before


def test_a_folder_written_by_another_account_names_the_lock_and_its_owner(shared_base):
    src = shared_base / "S"
    write_png(src / "a.png", 16, 16)
    out = shared_base / "out"
    opts = options(["inspect"], concurrency=1)
    _native.batch(src, out, opts)  # as root
    write_png(src / "b.png", 16, 16, seed=4)
    before = listing(out)
    code = NOBODY_CHILD.format(pkg=str(shared_base / "pkg"), uid=NOBODY, src=str(src), out=str(out), opts=opts)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                          env={"HOME": str(shared_base), "XDG_CONFIG_HOME": str(shared_base / "cfg"),
                               "XDG_CACHE_HOME": str(shared_base / "cache"), "PATH": os.environ.get("PATH", "")})
    assert json.loads(done.stdout) == (
        'invalid configuration: batch output cannot be locked: ".batch-lock" is the batch\'s lock file and cannot be '
        "opened for reading and writing (Permission denied), owned by root; the folder was written by another user; "
        "run as that user or choose another output folder")
    assert listing(out) == before

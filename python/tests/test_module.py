import os
import platform
import subprocess
import sys
import textwrap

import pytest

import quorvex
from quorvex import _native


def test_version():
    assert _native.__version__ == "0.3.0"
    assert quorvex.__version__ == "0.3.0"


# What a linker may define in any shared object besides the names of its code.
LINKER_SYMBOLS = {"_init", "_fini", "__bss_start", "_edata", "_end"}


def test_the_module_exports_its_init_function_alone():
    r = subprocess.run(["nm", "-D", "--defined-only", _native.__file__], capture_output=True, text=True, check=True)
    names = {line.split()[-1] for line in r.stdout.splitlines() if line.strip()}
    assert "PyInit__native" in names
    assert names - LINKER_SYMBOLS == {"PyInit__native"}, sorted(names)[:20]


# A child that may set glibc's arena limit as a host program would, imports the module, runs a small
# batch (the module's own worker and pool threads allocate), then holds eight more threads alive, each
# having allocated, and prints how many heaps malloc_info reports. glibc gives a thread without a heap
# a new one while the limit allows, so the count shows the limit in force.
ARENAS = """
    import ctypes, json, pathlib, sys, threading
    libc = ctypes.CDLL(None)
    M_ARENA_MAX = -8
    if {limit} is not None:
        assert libc.mallopt(M_ARENA_MAX, {limit}) == 1
    import quorvex._native as q
    sys.path.insert(0, {tests!r})
    from batch_support import options, write_png
    tmp = pathlib.Path({tmp!r})
    for i in range(4):
        write_png(tmp / "src" / f"{{i}}.png", 64, 48, seed=i)
    q.batch(tmp / "src", tmp / "out", options(["inspect"], concurrency=4))

    libc.malloc.restype = ctypes.c_void_p
    libc.free.argtypes = [ctypes.c_void_p]
    allocated, release = threading.Barrier(9), threading.Event()
    def hold():
        p = libc.malloc(1 << 16)
        allocated.wait()
        release.wait()
        libc.free(p)
    threads = [threading.Thread(target=hold) for _ in range(8)]
    for t in threads:
        t.start()
    allocated.wait()

    buf, size = ctypes.c_char_p(), ctypes.c_size_t()
    libc.open_memstream.restype = ctypes.c_void_p
    libc.malloc_info.argtypes = [ctypes.c_int, ctypes.c_void_p]
    libc.fclose.argtypes = [ctypes.c_void_p]
    stream = libc.open_memstream(ctypes.byref(buf), ctypes.byref(size))
    assert libc.malloc_info(0, stream) == 0
    libc.fclose(stream)
    print(buf.value.decode().count("<heap nr="))
    release.set()
    for t in threads:
        t.join()
"""


@pytest.mark.skipif(platform.libc_ver()[0] != "glibc", reason="glibc's arena limit")
@pytest.mark.parametrize("limit, heaps", [
    (2, lambda n: n == 2),
    (None, lambda n: n > 4),
], ids=["the host's limit stands", "no limit of the module's own"])
def test_the_import_leaves_the_hosts_arena_limit(tmp_path, limit, heaps):
    code = textwrap.dedent(ARENAS.format(limit=limit, tests=os.path.dirname(__file__), tmp=str(tmp_path)))
    env = {k: v for k, v in os.environ.items() if k not in ("MALLOC_ARENA_MAX", "GLIBC_TUNABLES")}
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert heaps(int(r.stdout)), r.stdout


# A host that replaced malloc (here jemalloc, preloaded): glibc's heaps are then set up by the
# first call of glibc's trim, and several workers trimming at once could walk them half-made. The
# batch gives freed memory back only under glibc's own malloc.
REPLACED_MALLOC = """
    import json, pathlib, sys
    import quorvex._native as q
    sys.path.insert(0, {tests!r})
    from batch_support import options, write_png
    tmp = pathlib.Path({tmp!r})
    for i in range(24):
        write_png(tmp / "src" / f"{{i:02}}.png", 96, 64, seed=i)
    rows = q.batch(tmp / "src", tmp / "out", options(["inspect"], concurrency=8))
    print(len(rows), sorted({{r["status"] for r in rows}}))
"""
JEMALLOC = "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2"


@pytest.mark.skipif(platform.libc_ver()[0] != "glibc" or platform.machine() != "x86_64",
                    reason="jemalloc preloaded into a glibc process")
def test_a_batch_runs_under_a_malloc_the_host_preloaded(tmp_path):
    assert os.path.exists(JEMALLOC), "scripts/install-deps.sh installs libjemalloc2"
    code = textwrap.dedent(REPLACED_MALLOC.format(tests=os.path.dirname(__file__), tmp=str(tmp_path)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), LD_PRELOAD=JEMALLOC)
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split(None, 1) == ["24", "['partial']\n"], r.stdout

"""The module when the system gives fewer threads than it asks for, or none.

glibc gives a thread started without a stack size of its own a stack of the
process's stack limit; the module's threads have a fixed one, so a child
process whose stack limit is large under an address-space limit still gets
them. Under a limit on tasks it gets only a few, or none at all: the batch,
compare_maps and the analyses run on what they get, and the process never
ends for it. Every case runs in a child process of its own, on real-sized
page captures.
"""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

import quorvex._native as q

from compare_pairs import page, png_bytes

# ulimit -s (KiB), ulimit -v (KiB): threads of the default stack of 256 MiB,
# of 1 GiB, and of 8 GiB, which no thread gets under a 4 GB address space.
LIMITS = {
    "stacks of 256 MiB": (262144, 4000000),
    "stacks of 1 GiB": (1048576, 4000000),
    "no thread at all": (8388608, 4000000),
}

SECTIONS = {
    "compare": {"command": "compare"},
    "media analysis": {"command": "analyze-media"},
}

CAPTURES = 12


@pytest.fixture(scope="module")
def captures():
    """Twelve 1280x800 page captures and their references."""
    root = pathlib.Path(tempfile.mkdtemp(prefix="quorvex-threads-"))
    src, refs = root / "src", root / "refs"
    src.mkdir()
    refs.mkdir()
    reference = png_bytes(page(1280, 800))
    kinds = [reference, png_bytes(page(1280, 800, glyph_width=3)), png_bytes(page(1280, 800, shift_block=9)),
             png_bytes(page(1280, 800, colour=(200, 60, 40)))]
    for i in range(CAPTURES):
        (refs / f"p{i:02}.png").write_bytes(reference)
        (src / f"p{i:02}.png").write_bytes(kinds[i % len(kinds)])
    yield root
    shutil.rmtree(root, ignore_errors=True)


def _out_dir(captures, name):
    out = captures / "runs" / name
    out.parent.mkdir(exist_ok=True)
    return out


def _run_limited(code, limits, timeout=600):
    script = " && ".join(limits + ['exec "$0" -c "$1"'])
    cmd = ["bash", "-c", script, sys.executable, textwrap.dedent(code)]
    # numpy's BLAS starts threads of its own at import, which these limits refuse.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OPENBLAS_NUM_THREADS="1",
               PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout)


def _outcomes(receipts):
    return sorted([pathlib.Path(r["path"]).name, r["status"],
                   [[s["status"], s.get("exit_code"), s.get("error")] for s in r["sections"]]] for r in receipts)


def _maps_text(maps):
    return json.dumps(sorted((k, v.shape, float(v.sum())) for k, v in maps.items()))


def _options(section):
    return json.dumps({"sections": [SECTIONS[section]], "concurrency": 16, "timeout_ms": 300000})


@pytest.fixture(scope="module")
def unlimited(captures):
    """What every call gives with threads and memory to spare."""
    src, refs = captures / "src", captures / "refs"
    outcomes = {section: _outcomes(q.batch(src, _out_dir(captures, f"unlimited-{i}"), _options(section), refs))
                for i, section in enumerate(SECTIONS)}
    maps = _maps_text(q.compare_maps(refs / "p01.png", src / "p01.png"))
    return outcomes, maps


@pytest.mark.parametrize("section", SECTIONS)
@pytest.mark.parametrize("stack_kb, space_kb", LIMITS.values(), ids=LIMITS.keys())
def test_a_batch_runs_on_the_threads_it_gets(captures, unlimited, stack_kb, space_kb, section):
    src, refs = captures / "src", captures / "refs"
    out = _out_dir(captures, f"limited-{stack_kb}-{section.replace(' ', '-')}")
    code = f"""
        import json, quorvex._native as q
        receipts = q.batch({str(src)!r}, {str(out)!r}, {_options(section)!r}, {str(refs)!r})
        maps = q.compare_maps({str(refs / "p01.png")!r}, {str(src / "p01.png")!r})
        print(json.dumps(sorted((k, v.shape, float(v.sum())) for k, v in maps.items())))
        print(json.dumps(receipts))
    """
    r = _run_limited(code, [f"ulimit -s {stack_kb}", f"ulimit -v {space_kb}"])
    assert r.returncode == 0, r.stderr[-3000:]
    maps, receipts = r.stdout.splitlines()[-2], json.loads(r.stdout.splitlines()[-1])
    # Every item ran its section to the end, as it does with threads to spare.
    assert _outcomes(receipts) == unlimited[0][section]
    assert len(list((out / "rows").glob("*.json"))) == CAPTURES
    assert (out / "rows.jsonl").read_text().count("\n") == CAPTURES
    assert json.loads((out / "quorvex-manifest.json").read_text())["schema"]
    assert maps == unlimited[1]


def test_the_pool_outlives_the_thread_that_made_the_first_call(captures, unlimited):
    src, refs = captures / "src", captures / "refs"
    code = f"""
        import os, resource, threading, quorvex._native as q
        import json
        def tasks():
            return set(os.listdir("/proc/self/task"))
        workers = set()
        def first():
            q.compare_maps({str(refs / "p01.png")!r}, {str(src / "p01.png")!r})
            workers.update(tasks() - {{str(os.getpid()), str(threading.get_native_id())}})
        thread = threading.Thread(target=first)
        thread.start()
        thread.join()
        # Room for the work's own memory only: no thread could start now.
        size = int(next(l for l in open("/proc/self/status") if l.startswith("VmSize")).split()[1]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + (4 << 20), resource.RLIM_INFINITY))
        for _ in range(3):
            try:
                q.compare_maps({str(refs / "p01.png")!r}, {str(src / "p01.png")!r})
                print("maps")
            except MemoryError:
                print("MemoryError")
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(len(workers), workers <= tasks())
        print(json.dumps(sorted((k, v.shape, float(v.sum())) for k, v in
                                q.compare_maps({str(refs / "p01.png")!r}, {str(src / "p01.png")!r}).items())))
    """
    r = _run_limited(code, [])
    assert r.returncode == 0, r.stderr[-3000:]
    lines = r.stdout.splitlines()
    assert set(lines[:3]) <= {"maps", "MemoryError"}
    workers, alive = lines[3].split()
    # The pool's workers, started by the first call, are all still there.
    assert int(workers) >= min(1, len(os.sched_getaffinity(0)) - 1)
    assert alive == "True"
    assert lines[4] == unlimited[1]


PIDS = pathlib.Path("/sys/fs/cgroup/pids")


def _pids_group():
    """A fresh group of the pids controller (cgroup v1 or v2), or None when none can be made here."""
    for parent in (PIDS, pathlib.Path("/sys/fs/cgroup")):
        if not (parent / "cgroup.procs").exists() or not os.access(parent, os.W_OK):
            continue
        if parent != PIDS and "pids" not in (parent / "cgroup.subtree_control").read_text().split():
            continue
        try:
            return pathlib.Path(tempfile.mkdtemp(prefix="quorvex-tasks-", dir=parent))
        except OSError:
            continue
    return None


@pytest.fixture
def pids_group():
    group = _pids_group()
    if group is None:
        pytest.skip("no group of the pids controller can be made here")
    yield group
    group.rmdir()


@pytest.mark.parametrize("tasks", [1, 2, 6])
def test_calls_under_a_limit_on_tasks(captures, unlimited, pids_group, tasks):
    src, refs = captures / "src", captures / "refs"
    out = _out_dir(captures, f"tasks-{tasks}")
    code = f"""
        import json, threading, quorvex._native as q
        # Sixteen threads of the host, as many as start, and this one.
        results = []
        def work():
            try:
                maps = q.compare_maps({str(refs / "p01.png")!r}, {str(src / "p01.png")!r})
                results.append(json.dumps(sorted((k, v.shape, float(v.sum())) for k, v in maps.items())))
            except MemoryError:
                results.append("MemoryError")
        started = []
        for _ in range(16):
            thread = threading.Thread(target=work)
            try:
                thread.start()
                started.append(thread)
            except RuntimeError:
                pass
        work()
        for thread in started:
            thread.join()
        print(json.dumps(sorted(set(results))))
        print(json.dumps(q.batch({str(src)!r}, {str(out)!r}, {_options("compare")!r}, {str(refs)!r})))
    """
    (pids_group / "pids.max").write_text(str(tasks))
    r = _run_limited(code, [f"echo 0 > {pids_group / 'cgroup.procs'}"])
    assert r.returncode == 0, r.stderr[-3000:]
    results, receipts = json.loads(r.stdout.splitlines()[-2]), json.loads(r.stdout.splitlines()[-1])
    assert results == [unlimited[1]]
    assert _outcomes(receipts) == unlimited[0]["compare"]


def test_no_thread_is_started_after_the_first_call(captures, pids_group):
    src, refs = captures / "src", captures / "refs"
    code = f"""
        import json, os, pathlib, threading, quorvex._native as q
        src, refs = pathlib.Path({str(src)!r}), pathlib.Path({str(refs)!r})
        names = sorted(p.name for p in src.glob("*.png"))
        def tasks():
            return set(os.listdir("/proc/self/task"))
        analyzer = q.Analyzer()
        def record(name):
            return str(sorted(analyzer.analyze_media((src / name).read_bytes())))
        def maps(name):
            made = q.compare_maps(refs / name, src / name)
            return json.dumps(sorted((k, v.shape, float(v.sum())) for k, v in made.items()))
        expected = {{name: (record(name), maps(name)) for name in names[:4]}}
        # Sixteen threads of the host, started while threads can be had and
        # waiting; then the group is held to the tasks it has now, so that any
        # thread started for their work fails.
        gate = threading.Event()
        results = []
        def work():
            gate.wait()
            for name in names[:4] * 3:
                results.append((name, record(name), maps(name)))
        threads = [threading.Thread(target=work) for _ in range(16)]
        for thread in threads:
            thread.start()
        before = tasks()
        pathlib.Path({str(pids_group / "pids.max")!r}).write_text(str(len(before)))
        gate.set()
        for thread in threads:
            thread.join()
        after = tasks()
        print(json.dumps([after <= before, len(results), all(expected[n] == (r, m) for n, r, m in results)]))
    """
    r = _run_limited(code, [f"echo 0 > {pids_group / 'cgroup.procs'}"])
    assert r.returncode == 0, r.stderr[-3000:]
    no_new_task, count, as_alone = json.loads(r.stdout.splitlines()[-1])
    assert no_new_task
    assert count == 16 * 4 * 3
    assert as_alone

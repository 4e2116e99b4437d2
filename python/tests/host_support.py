"""What Python hosts do to the module in their own process, as programs run one to a process.

A host forks children after it has used the module (os.fork, a multiprocessing pool of the fork
kind), and ends while its daemon threads are still inside a call. Each of those patterns is a
scenario here: `trial()` runs it in a fresh interpreter of its own (in a process group of its own,
so that a crash or a hang is an outcome to count and never takes the caller with it) and classifies
what happened as one of KINDS.

Run as a script, this file is the scenario program itself:
    python host_support.py <scenario> <captures folder> <work folder>
It prints one JSON line (its last line on stdout) that `trial()` reads.
"""
import hashlib
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import threading

HERE = pathlib.Path(__file__).resolve()

WIDTH, HEIGHT = 1280, 800
CAPTURES = 20
POOL_PAIRS = 8

# A child forked after the pool was settled does the work on ...
FORK_SCENARIOS = {
    "fork-main-thread": "analyze_media on the child's main thread",
    "fork-compare-maps": "compare_maps (its own worker thread) called from the child's main thread",
    "fork-batch": "a compare batch with 4 workers",
    "fork-python-thread": "analyze_media on a threading.Thread the child starts",
    "fork-pool": "multiprocessing fork Pool(4).map over compare_maps of 8 pairs",
}
# The process ends with the status given while work is in flight.
EXIT_SCENARIOS = {
    "exit-batch-0": "sys.exit(0) while a daemon thread runs a compare batch (8 workers, 20 captures)",
    "exit-batch-3": "sys.exit(3) while a daemon thread runs a compare batch (8 workers, 20 captures)",
    "exit-compare-maps": "the main thread returns while 8 daemon threads are inside compare_maps",
    "exit-analyze-media": "the main thread returns while 8 daemon threads are inside analyze_media",
}
SCENARIOS = {**FORK_SCENARIOS, **EXIT_SCENARIOS}
EXIT_STATUS = {"exit-batch-0": 0, "exit-batch-3": 3, "exit-compare-maps": 0, "exit-analyze-media": 0}

# ok; killed by a signal; an exit status other than the one expected; no end before the guard;
# results unlike the parent's (or a resume that did not give every receipt); a crash report on
# stderr (heap corruption, an abort, a fatal error) whatever the status.
KINDS = ["ok", "signal", "status", "hang", "mismatch", "message"]
CRASH_TEXTS = ["double free", "corrupted", "FATAL", "Fatal Python error", "Segmentation", "Aborted",
               "terminate called", "free(): ", "malloc(): "]
GUARD_SECONDS = 300


# ---------------------------------------------------------------- captures

def make_captures(root):
    """20 page captures of 1280x800 (src/) and their reference (refs/, of the same names).

    Every capture differs from the reference in a region: its coloured block moved, its text
    strokes wider, or the block's colour changed, so each comparison has something to find.
    """
    import numpy as np
    from PIL import Image

    sys.path.insert(0, str(HERE.parent))
    from compare_pairs import page

    root = pathlib.Path(root)
    src, refs = root / "src", root / "refs"
    src.mkdir(parents=True, exist_ok=True)
    refs.mkdir(parents=True, exist_ok=True)
    reference = page(WIDTH, HEIGHT)
    Image.fromarray(reference).save(refs / "p00.png")
    for i in range(CAPTURES):
        capture = page(WIDTH, HEIGHT, shift_block=3 + i, glyph_width=2 + i % 2,
                       colour=(200, 60, 40) if i % 5 == 4 else (40, 90, 200))
        assert not np.array_equal(capture, reference)
        if i:
            shutil.copyfile(refs / "p00.png", refs / f"p{i:02}.png")
        Image.fromarray(capture).save(src / f"p{i:02}.png")
    return root


def pair(root, i):
    root = pathlib.Path(root)
    return root / "refs" / f"p{i:02}.png", root / "src" / f"p{i:02}.png"


# ---------------------------------------------------------------- results, as digests

def maps_digest(maps):
    h = hashlib.sha256()
    for key, array in maps.items():
        h.update(f"{key} {array.dtype.str} {array.shape}\n".encode())
        h.update(array.tobytes())
    return h.hexdigest()


# What differs between two runs of the same work: times, and where a batch wrote (paths relative
# to its output folder).
VARYING_KEYS = {"generated_at_unix", "baseline_dir", "capture_dir"}


def _steady(value):
    if isinstance(value, dict):
        return {k: _steady(v) for k, v in value.items() if k not in VARYING_KEYS and not k.endswith("_ms")}
    if isinstance(value, list):
        return [_steady(v) for v in value]
    return value


def record_digest(record):
    text = json.dumps(_steady(record), sort_keys=True)
    return hashlib.sha256(text.encode()).hexdigest()


def batch_options(concurrency):
    return json.dumps({"sections": [{"command": "compare"}], "concurrency": concurrency, "timeout_ms": 300000})


def batch_summary(receipts):
    """Per input: its name, status and each section's outcome and result (where it ran is left out)."""
    rows = []
    for r in receipts:
        sections = [[s.get("command"), s.get("status"), s.get("exit_code"), s.get("error"),
                     record_digest(s.get("result"))] for s in r["sections"]]
        rows.append([pathlib.Path(r["path"]).name, r["status"], sections])
    return sorted(rows)


# ---------------------------------------------------------------- the scenario programs

def _report(**fields):
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


def _child_status(status):
    if os.WIFSIGNALED(status):
        return {"signal": signal.Signals(os.WTERMSIG(status)).name}
    return {"status": os.WEXITSTATUS(status)}


def _fork_and_compare(expected, child_work, work):
    """Forks; the child writes child_work()'s result and exits as a program does; the parent waits."""
    result_file = work / "child.json"
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        result = child_work()
        result_file.write_text(json.dumps(result))
        sys.exit(0)
    _, status = os.waitpid(pid, 0)
    got = json.loads(result_file.read_text()) if result_file.exists() else None
    _report(child=_child_status(status), equal=got == expected, expected=expected, got=got)


def _scenario_fork(name, root, work, q):
    ref, cand = pair(root, 3)
    # The parent's first call settles the pool.
    settled = maps_digest(q.compare_maps(ref, cand))
    analyzer = q.Analyzer()
    capture = cand.read_bytes()

    if name == "fork-main-thread":
        expected = record_digest(analyzer.analyze_media(capture))
        _fork_and_compare(expected, lambda: record_digest(analyzer.analyze_media(capture)), work)
    elif name == "fork-compare-maps":
        _fork_and_compare(settled, lambda: maps_digest(q.compare_maps(ref, cand)), work)
    elif name == "fork-batch":
        src, refs = root / "src", root / "refs"
        expected = batch_summary(q.batch(src, work / "parent-out", batch_options(4), refs))
        _fork_and_compare(expected, lambda: batch_summary(q.batch(src, work / "child-out", batch_options(4), refs)),
                          work)
    elif name == "fork-python-thread":
        import threading

        expected = record_digest(analyzer.analyze_media(capture))

        def on_a_thread():
            out = {}

            def run():
                out["digest"] = record_digest(analyzer.analyze_media(capture))

            thread = threading.Thread(target=run)
            thread.start()
            thread.join()
            return out.get("digest")

        _fork_and_compare(expected, on_a_thread, work)
    elif name == "fork-pool":
        import multiprocessing

        expected = [pair_maps_digest(str(root), i) for i in range(POOL_PAIRS)]
        with multiprocessing.get_context("fork").Pool(4) as pool:
            got = pool.starmap(pair_maps_digest, [(str(root), i) for i in range(POOL_PAIRS)])
        _report(child={"status": 0}, equal=got == expected, expected=expected, got=got)


def pair_maps_digest(root, i):
    import quorvex._native as q

    return maps_digest(q.compare_maps(*pair(root, i)))


def _scenario_exit_batch(name, root, work, q):
    import threading
    import time

    out = work / "out"

    def run():
        q.batch(root / "src", out, batch_options(8), root / "refs")

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    # The batch is under way once its first receipt is there: every worker has an item.
    rows = out / "rows"
    while thread.is_alive() and not (rows.is_dir() and any(rows.glob("*.json"))):
        time.sleep(0.001)
    _report(in_flight=thread.is_alive())
    sys.exit(EXIT_STATUS[name])


def _scenario_exit_calls(name, root, work, q):
    import threading

    ref, cand = pair(root, 3)
    analyzer = q.Analyzer()
    capture = cand.read_bytes()
    call = (lambda: q.compare_maps(ref, cand)) if name == "exit-compare-maps" else \
        (lambda: analyzer.analyze_media(capture))
    ready = [threading.Event() for _ in range(8)]

    def run(event):
        while True:
            event.set()
            call()

    for event in ready:
        threading.Thread(target=run, args=(event,), daemon=True).start()
    for event in ready:
        event.wait()
    _report(in_flight=True)


def _scenario_batch(root, out, q):
    """The batch the exit scenarios run, to completion: a reference, or the resume of a folder."""
    receipts = q.batch(root / "src", out, batch_options(8), root / "refs")
    rows = pathlib.Path(out) / "rows"
    _report(summary=batch_summary(receipts), receipts_on_disk=len(list(rows.glob("*.json"))))


def main(argv):
    name, root, work = argv[0], pathlib.Path(argv[1]), pathlib.Path(argv[2])
    import quorvex._native as q

    if name == "batch":
        _scenario_batch(root, work, q)
        return
    work.mkdir(parents=True, exist_ok=True)
    if name in FORK_SCENARIOS:
        _scenario_fork(name, root, work, q)
    elif name.startswith("exit-batch"):
        _scenario_exit_batch(name, root, work, q)
    else:
        _scenario_exit_calls(name, root, work, q)


# ---------------------------------------------------------------- running and judging a trial

class Outcome:
    def __init__(self, kind, detail=""):
        self.kind, self.detail = kind, detail

    def __repr__(self):
        return f"{self.kind}: {self.detail}" if self.detail else self.kind


def _run(pkg, args, guard):
    env = dict(os.environ, PYTHONPATH=str(pkg), OPENBLAS_NUM_THREADS="1", PYTHONDONTWRITEBYTECODE="1")
    proc = subprocess.Popen([sys.executable, str(HERE), *map(str, args)], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=guard)
        hung = False
    except subprocess.TimeoutExpired:
        hung = True
    # Forked children and pool workers are in the program's group: none outlives it.
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    if hung:
        out, err = proc.communicate()
    report = None
    for line in reversed(out.splitlines()):
        if line.startswith("{"):
            report = json.loads(line)
            break
    return proc.returncode, hung, report, err


def _tail(err):
    return " | ".join(err.strip().splitlines()[-6:])


def _verdict(rc, hung, report, err, expected_status, what, guard):
    if hung:
        return Outcome("hang", f"{what} had not ended after {guard} s; {_tail(err)}")
    if rc < 0:
        return Outcome("signal", f"{what} killed by {signal.Signals(-rc).name}; {_tail(err)}")
    crash = [t for t in CRASH_TEXTS if t in err]
    if crash:
        return Outcome("message", f"{what} wrote {crash} (status {rc}); {_tail(err)}")
    if rc != expected_status or report is None:
        return Outcome("status", f"{what} ended with status {rc}, not {expected_status}; {_tail(err)}")
    return None


_reference_lock = threading.Lock()


def reference_batch(pkg, root, guard=GUARD_SECONDS):
    """The summary of the exit scenarios' batch run to completion in a folder of its own (cached)."""
    root = pathlib.Path(root)
    cached = root / "reference-batch.json"
    with _reference_lock:
        if not cached.exists():
            rc, hung, report, err = _run(pkg, ["batch", root, root / "reference-out"], guard)
            bad = _verdict(rc, hung, report, err, 0, "the reference batch", guard)
            if bad is not None:
                raise RuntimeError(repr(bad))
            cached.write_text(json.dumps(report["summary"]))
        return json.loads(cached.read_text())


def trial(name, pkg, root, work, guard=GUARD_SECONDS):
    """Runs one scenario once in a process of its own, in the empty folder `work`; an Outcome."""
    root, work = pathlib.Path(root), pathlib.Path(work)
    if name in FORK_SCENARIOS:
        rc, hung, report, err = _run(pkg, [name, root, work], guard)
        bad = _verdict(rc, hung, report, err, 0, "the parent", guard)
        if bad is not None:
            return bad
        child = report["child"]
        if "signal" in child:
            return Outcome("signal", f"the child was killed by {child['signal']}; {_tail(err)}")
        if child["status"] != 0:
            return Outcome("status", f"the child ended with status {child['status']}; {_tail(err)}")
        if not report["equal"]:
            return Outcome("mismatch", f"the child's result {report['got']} is not the parent's {report['expected']}")
        return Outcome("ok")

    expected = reference_batch(pkg, root, guard) if name.startswith("exit-batch") else None
    rc, hung, report, err = _run(pkg, [name, root, work], guard)
    bad = _verdict(rc, hung, report, err, EXIT_STATUS[name], "the host", guard)
    if bad is not None:
        return bad
    if expected is None:
        return Outcome("ok")
    # The folder left behind resumes: every input gets its receipt, as in a run never stopped.
    rc, hung, resumed, err = _run(pkg, ["batch", root, work / "out"], guard)
    bad = _verdict(rc, hung, resumed, err, 0, "the resume", guard)
    if bad is not None:
        return bad
    if resumed["summary"] != expected or resumed["receipts_on_disk"] != CAPTURES:
        unlike = [row for row in resumed["summary"] if row not in expected]
        return Outcome("mismatch", f"the resume gave {len(resumed['summary'])} receipts "
                                   f"({resumed['receipts_on_disk']} on disk); unlike a run never stopped: {unlike}")
    return Outcome("ok", "" if report["in_flight"] else "the batch had ended before the exit")


if __name__ == "__main__":
    main(sys.argv[1:])

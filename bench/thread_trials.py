#!/usr/bin/env python3
"""Trials of the module under stack, address-space and task limits, on real-sized page captures.

Each trial is a fresh child process (bash with `ulimit -s`/`ulimit -v`, or placed in a group of the
pids controller) that runs one workload on N 1280x800 page captures: a batch with the compare
section (with references), a batch with the default section (media analysis), Analyzer.analyze_media
of every capture from `concurrency` Python threads, or compare_maps of every pair from `concurrency`
Python threads. A trial passes when the child ends with status 0 (never by a signal, never 127) and,
for a batch, every input has its receipt. Receipts that record "out of memory", and calls that
raised MemoryError, are counted apart; outcomes are compared with an unlimited run's.

Usage: python3 bench/thread_trials.py --pkg build/pkg [--captures 20] [--repeat 1] [--work DIR]
       [--only batch-compare,...] [--jobs 2] [--limits all|space|tasks]
"""
import argparse
import collections
import concurrent.futures
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap

STACKS_KB = [8192, 262144, 1048576, 8388608]
SPACES_KB = [2000000, 4000000, 8000000]
CONCURRENCY = [1, 8, 16]
TASK_LIMITS = [3, 6, 10]
WORKLOADS = ["batch-compare", "batch-default", "analyze_media", "compare_maps"]

CHILD = r'''
import json, sys, threading, pathlib
import quorvex._native as q
workload, src, refs, out, concurrency = sys.argv[1], pathlib.Path(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
names = sorted(p.name for p in src.glob("*.png"))
def run_threads(call):
    results = {}
    def work(chunk):
        for name in chunk:
            try:
                results[name] = call(name)
            except MemoryError:
                results[name] = "MemoryError"
    chunks = [names[i::concurrency] for i in range(concurrency)]
    threads, here = [], []
    for chunk in chunks:
        t = threading.Thread(target=work, args=(chunk,))
        try:
            t.start()
            threads.append(t)
        except RuntimeError:
            here.append(chunk)
    for chunk in here:
        work(chunk)
    for t in threads:
        t.join()
    return results
if workload.startswith("batch"):
    section = "compare" if workload == "batch-compare" else "analyze-media"
    opts = json.dumps({"sections": [{"command": section}], "concurrency": concurrency, "timeout_ms": 300000})
    try:
        receipts = q.batch(src, out, opts, refs if section == "compare" else None)
        print(json.dumps({"receipts": [[pathlib.Path(r["path"]).name, r["status"],
                                        [[s["status"], s.get("error")] for s in r["sections"]]] for r in receipts]}))
    except MemoryError:
        print(json.dumps({"raised": "MemoryError"}))
    except Exception as e:
        print(json.dumps({"raised": f"{type(e).__name__}: {e}"}))
elif workload == "analyze_media":
    analyzer = q.Analyzer()
    def call(name):
        record = analyzer.analyze_media((src / name).read_bytes())
        return str(sorted(record))
    print(json.dumps({"calls": run_threads(call)}))
else:
    def call(name):
        maps = q.compare_maps(pathlib.Path(refs) / name, src / name)
        return json.dumps(sorted((k, v.shape, round(float(v.sum()), 3)) for k, v in maps.items()))
    print(json.dumps({"calls": run_threads(call)}))
'''


def make_captures(root, count, tests_dir):
    sys.path.insert(0, str(tests_dir))
    from compare_pairs import page, png_bytes
    src, refs = root / "src", root / "refs"
    src.mkdir(parents=True, exist_ok=True)
    refs.mkdir(parents=True, exist_ok=True)
    reference = png_bytes(page(1280, 800))
    kinds = [reference, png_bytes(page(1280, 800, glyph_width=3)), png_bytes(page(1280, 800, shift_block=9)),
             png_bytes(page(1280, 800, colour=(200, 60, 40)))]
    for i in range(count):
        # Each capture its own bytes: a different block shift per input.
        data = kinds[i % 4] if i < 4 else png_bytes(page(1280, 800, shift_block=i, glyph_width=2 + i % 2))
        (refs / f"p{i:03}.png").write_bytes(reference)
        (src / f"p{i:03}.png").write_bytes(data)
    return src, refs


def trial(pkg, root, workload, concurrency, limits, group=None):
    src, refs = root / "src", root / "refs"
    out = pathlib.Path(tempfile.mkdtemp(dir=root / "runs"))
    out.rmdir()
    prefix = list(limits)
    if group is not None:
        prefix.insert(0, f"echo 0 > {group / 'cgroup.procs'}")
    script = " && ".join(prefix + ['exec "$0" -c "$1" "$2" "$3" "$4" "$5" "$6"'])
    env = dict(os.environ, PYTHONPATH=str(pkg), OPENBLAS_NUM_THREADS="1", PYTHONDONTWRITEBYTECODE="1")
    r = subprocess.run(["bash", "-c", script, sys.executable, CHILD, workload, str(src), str(refs), str(out),
                        str(concurrency)], env=env, capture_output=True, text=True, timeout=1800)
    result = {"rc": r.returncode, "stderr": r.stderr[-400:]}
    if r.returncode == 0 and r.stdout.strip():
        result.update(json.loads(r.stdout.splitlines()[-1]))
    return result


def verdict(result, reference, inputs):
    if result["rc"] != 0:
        return f"DIED rc={result['rc']}", 0
    if "raised" in result:
        return f"raised {result['raised']}", 0
    if "receipts" in result:
        receipts = result["receipts"]
        oom = sum(any("out of memory" in (s[1] or "") for s in r[2]) for r in receipts)
        if len(receipts) != inputs:
            return f"missing receipts ({len(receipts)}/{inputs})", oom
        if reference is not None and sorted(receipts) != sorted(reference["receipts"]):
            return ("ok, oom receipts" if oom else "ok, outcomes differ"), oom
        return "ok", oom
    calls = result["calls"]
    oom = sum(v == "MemoryError" for v in calls.values())
    if reference is not None and any(v != reference["calls"].get(k) and v != "MemoryError" for k, v in calls.items()):
        return "ok, outcomes differ", oom
    return ("ok, MemoryError" if oom else "ok"), oom


def pids_group(n):
    parent = pathlib.Path("/sys/fs/cgroup/pids")
    if not os.access(parent, os.W_OK):
        return None
    group = pathlib.Path(tempfile.mkdtemp(prefix="quorvex-trial-", dir=parent))
    (group / "pids.max").write_text(str(n))
    return group


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--pkg", required=True)
    ap.add_argument("--captures", type=int, default=20)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--work")
    ap.add_argument("--only", default=",".join(WORKLOADS))
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--limits", choices=["all", "space", "tasks"], default="all",
                    help="the stack and address-space limits, the task limits, or both")
    args = ap.parse_args()
    pkg = pathlib.Path(args.pkg).resolve()
    root = pathlib.Path(args.work or tempfile.mkdtemp(prefix="quorvex-trials-"))
    (root / "runs").mkdir(parents=True, exist_ok=True)
    make_captures(root, args.captures, pathlib.Path(__file__).resolve().parent.parent / "python" / "tests")
    workloads = args.only.split(",")
    reference = {w: trial(pkg, root, w, 8, []) for w in workloads}
    for w, r in reference.items():
        print(f"unlimited {w}: {verdict(r, None, args.captures)[0]}", flush=True)

    plans = []
    for _ in range(args.repeat):
        for w in workloads:
            for c in CONCURRENCY:
                for s in STACKS_KB if args.limits != "tasks" else []:
                    for v in SPACES_KB:
                        plans.append((w, c, f"s={s >> 10}MiB v={v // 1000000}GB", [f"ulimit -s {s}", f"ulimit -v {v}"], None))
                for t in TASK_LIMITS if args.limits != "space" else []:
                    plans.append((w, c, f"pids.max={t}", [], t))
    tally = collections.Counter()
    ooms = collections.Counter()

    def run(plan):
        w, c, label, limits, tasks = plan
        group = pids_group(tasks) if tasks else None
        if tasks and group is None:
            return plan, None
        try:
            return plan, trial(pkg, root, w, c, limits, group)
        finally:
            if group is not None:
                group.rmdir()

    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for plan, result in pool.map(run, plans):
            w, c, label, _, _ = plan
            if result is None:
                print(f"{w} c={c} {label}: skipped (no pids group)", flush=True)
                continue
            what, oom = verdict(result, reference[w], args.captures)
            tally[(w, what.split(" rc=")[0] if what.startswith("DIED") else what)] += 1
            ooms[w] += oom
            line = f"{w} c={c} {label}: {what}" + (f" ({oom} out of memory)" if oom else "")
            if what.startswith("DIED"):
                line += " | " + result["stderr"].replace("\n", " ")[-200:]
            print(line, flush=True)
    print("\nsummary (trials per workload and outcome):")
    for (w, what), n in sorted(tally.items()):
        print(f"  {w:14} {what:28} {n}")
    for w, n in sorted(ooms.items()):
        print(f"  {w:14} out-of-memory receipts/calls in all trials: {n}")


if __name__ == "__main__":
    main()

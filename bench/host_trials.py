#!/usr/bin/env python3
"""Trials of what Python hosts do to the module in their process, counted over many runs.

Every scenario of python/tests/host_support.py (a child forked after the parent's first call doing
the work on one kind of thread, a fork multiprocessing pool, a host ending while daemon threads are
inside compare_maps, analyze_media or a batch) runs --runs times, each in a process of its own on
1280x800 page captures. A run is ok, or killed by a signal, or ended with another status, or hung
(still running after --timeout seconds), or gave results unlike the parent's (mismatch; for an
exit, a resume of the batch folder not giving a receipt per input), or wrote a crash report on
stderr (message). The counts are printed per scenario; the exit status is 1 if any run was not ok.

Usage: python3 bench/host_trials.py [--pkg build/pkg] [--runs 20] [--only fork-pool,exit-batch-0,...]
       [--jobs 1] [--timeout 300] [--work DIR]
"""
import argparse
import collections
import concurrent.futures
import pathlib
import shutil
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python" / "tests"))

import host_support  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--pkg", default=str(ROOT / "build" / "pkg"))
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--only", default=",".join(host_support.SCENARIOS))
    ap.add_argument("--jobs", type=int, default=1, help="trials run at once")
    ap.add_argument("--timeout", type=float, default=host_support.GUARD_SECONDS,
                    help="seconds after which a trial's process counts as hung")
    ap.add_argument("--work", help="folder for the captures and the runs (kept); a temporary one otherwise")
    args = ap.parse_args()
    scenarios = args.only.split(",")
    unknown = [s for s in scenarios if s not in host_support.SCENARIOS]
    if unknown:
        ap.error(f"unknown scenarios {unknown}; known: {', '.join(host_support.SCENARIOS)}")
    pkg = pathlib.Path(args.pkg).resolve()
    work = pathlib.Path(args.work) if args.work else pathlib.Path(tempfile.mkdtemp(prefix="quorvex-host-"))
    work.mkdir(parents=True, exist_ok=True)
    host_support.make_captures(work / "captures")

    def run(plan):
        scenario, i = plan
        folder = work / "runs" / f"{scenario}-{i:03}"
        outcome = host_support.trial(scenario, pkg, work / "captures", folder, guard=args.timeout)
        if outcome.kind == "ok":
            shutil.rmtree(folder, ignore_errors=True)
        return plan, outcome

    tally = {s: collections.Counter() for s in scenarios}
    plans = [(s, i) for s in scenarios for i in range(args.runs)]
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for (scenario, i), outcome in pool.map(run, plans):
            tally[scenario][outcome.kind] += 1
            print(f"{scenario} run {i + 1}: {outcome!r}", flush=True)

    print("\nruns per scenario and outcome:")
    print(f"  {'scenario':20}" + "".join(f"{k:>9}" for k in host_support.KINDS))
    for scenario in scenarios:
        print(f"  {scenario:20}" + "".join(f"{tally[scenario][k]:>9}" for k in host_support.KINDS))
    if not args.work:
        shutil.rmtree(work, ignore_errors=True)
    failed = sum(n for counts in tally.values() for k, n in counts.items() if k != "ok")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

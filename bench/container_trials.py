#!/usr/bin/env python3
"""The library in a container: a batch under a memory cgroup's limit, and the pool under a CPU quota.

Memory: N pairs of 1920x1080 PNGs (default 50) compared at concurrency 16, once in a child process
inside a fresh memory cgroup limited to 512 MiB and once in one without a limit; prints each run's
exit status, wall time and receipt count, and whether the receipts are the same but for times,
attempt names and the output folder. CPU: a child in a cgroup with a quota of one CPU counts its
threads before and after one compare_maps call (the threads the pool started), beside a child
without a quota.

The cgroups are made below this process's own (v1 or v2, whichever is mounted and writable; root
is needed on most machines) and removed at the end.

Usage: QUORVEX_PKG=build/pkg python3 bench/container_trials.py [--pairs 50] [--limit-mib 512]
       [--concurrency 16] [--work DIR]
"""
import argparse
import os
import pathlib
import shutil
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python" / "tests"))
if os.environ.get("QUORVEX_PKG"):
    sys.path.insert(0, os.environ["QUORVEX_PKG"])

import cgroup_support as cg  # noqa: E402


def batch(root, out, concurrency, procs):
    start = time.perf_counter()
    done = cg.run_child(cg.BATCH, procs, root, out, concurrency, timeout=3600)
    took = time.perf_counter() - start
    receipts = cg.normalised_receipts(done.stdout.strip().splitlines()[-1], out) if done.returncode == 0 else None
    return done, took, receipts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pairs", type=int, default=50)
    parser.add_argument("--limit-mib", type=int, default=512)
    parser.add_argument("--concurrency", type=int, default=16)
    parser.add_argument("--work")
    args = parser.parse_args()
    work = pathlib.Path(args.work or tempfile.mkdtemp(prefix="quorvex-container-"))
    try:
        start = time.perf_counter()
        cg.make_pairs(work, args.pairs)
        print(f"{args.pairs} pairs of 1920x1080 made in {time.perf_counter() - start:.1f} s")

        results = {}
        with cg.ChildCgroup("memory", cg.memory_limit(args.limit_mib << 20), "quorvex-trial-memory") as group:
            results["limited"] = batch(work, work / "limited", args.concurrency, [group.procs])
        results["unlimited"] = batch(work, work / "unlimited", args.concurrency, [])
        for name, (done, took, receipts) in results.items():
            count = len(receipts) if receipts is not None else 0
            print(f"{name}: exit {done.returncode}, {took:.1f} s, {count} receipts")
            if done.returncode != 0:
                print(done.stderr[-2000:])
        same = results["limited"][2] is not None and results["limited"][2] == results["unlimited"][2]
        print(f"receipts equal: {same}")

        threads = {}
        with cg.ChildCgroup("cpu", cg.cpu_quota(100000), "quorvex-trial-cpu") as group:
            threads["quota 1 CPU"] = cg.run_child(cg.THREADS, [group.procs])
        threads["no quota"] = cg.run_child(cg.THREADS, [])
        for name, done in threads.items():
            before, after = map(int, done.stdout.split())
            print(f"{name}: {after - before} threads started by the pool ({os.cpu_count()} CPUs in the mask)")
    except cg.Unavailable as e:
        print(f"no cgroup can be made here: {e}")
        return 1
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""A batch of large PNGs under an address-space limit: does every run end, with a receipt per input, and
does Ctrl-C end it within a second?

Makes N noise PNGs of SIDE x SIDE RGB pixels (default 16 of 4400 x 4400, about 58 MB each, all different),
then runs `_native.batch` over them at concurrency 16 in fresh child processes, each under
`resource.setrlimit(RLIMIT_AS)` of the given sizes (default 1.8, 2.0 and 2.3 GB). A run that has not
ended after --timeout seconds counts as hung and is killed. Each run reports whether it ended, how, its
receipt count and the statuses. With --interrupt S, one more run per limit gets SIGINT S seconds after the
batch started; the time from the signal to the child's end, and whether it ended with KeyboardInterrupt,
are reported.

Usage: python3 bench/large_batch_trial.py --pkg <build>/pkg [--count 16] [--side 4400]
       [--limits 1.8,2.0,2.3] [--repeat 2] [--sections inspect] [--interrupt 3] [--work DIR]
"""
import argparse
import json
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

CHILD = r"""
import json, resource, sys, time
sys.path.insert(0, {pkg!r})
limit = int({limit})
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
from quorvex import _native
sections = [{{"command": s}} for s in {sections!r}]
opts = json.dumps({{"sections": sections, "concurrency": 16, "timeout_ms": 300000}})
print("start", flush=True)
started = time.monotonic()
try:
    receipts = _native.batch({src!r}, {out!r}, opts)
    print(json.dumps({{"ended": "ok", "receipts": len(receipts),
                      "statuses": sorted(r["status"] for r in receipts),
                      "seconds": round(time.monotonic() - started, 1)}}), flush=True)
except KeyboardInterrupt:
    print(json.dumps({{"ended": "KeyboardInterrupt"}}), flush=True)
except Exception as e:
    print(json.dumps({{"ended": type(e).__name__, "error": str(e)[:300]}}), flush=True)
"""


def make_inputs(folder, count, side):
    import numpy as np
    from PIL import Image

    folder.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(7)
    base = rng.integers(0, 256, size=(side, side, 3), dtype=np.uint8)
    for i in range(count):
        path = folder / f"large-{i:02d}.png"
        if path.exists():
            continue
        Image.fromarray(np.roll(base, i * 17, axis=1)).save(path, compress_level=1)
    return folder


def run_once(args, src, out, limit_gb, interrupt_after=None):
    shutil.rmtree(out, ignore_errors=True)
    code = CHILD.format(pkg=args.pkg, limit=int(limit_gb * 1e9), sections=args.sections.split(","), src=str(src),
                        out=str(out))
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "start"
    started = time.monotonic()
    signalled = None
    if interrupt_after is not None:
        time.sleep(interrupt_after)
        if child.poll() is None:
            child.send_signal(signal.SIGINT)
            signalled = time.monotonic()
    try:
        stdout, stderr = child.communicate(timeout=args.timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        return {"ended": "hung (killed)", "limit_gb": limit_gb}
    ended = time.monotonic()
    lines = [line for line in stdout.splitlines() if line.startswith("{")]
    result = json.loads(lines[-1]) if lines else {"ended": f"exit {child.returncode}", "stderr": stderr[-300:]}
    result["limit_gb"] = limit_gb
    result["wall_seconds"] = round(ended - started, 1)
    if signalled is not None:
        result["seconds_after_sigint"] = round(ended - signalled, 2)
    rows = out / "rows"
    result["receipts_on_disk"] = len(list(rows.glob("*.json"))) if rows.is_dir() else 0
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pkg", required=True)
    parser.add_argument("--count", type=int, default=16)
    parser.add_argument("--side", type=int, default=4400)
    parser.add_argument("--limits", default="1.8,2.0,2.3")
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--sections", default="inspect")
    parser.add_argument("--interrupt", type=float, default=None)
    parser.add_argument("--timeout", type=float, default=600)
    parser.add_argument("--work", default=None)
    args = parser.parse_args()
    args.pkg = str(pathlib.Path(args.pkg).resolve())

    work = pathlib.Path(args.work) if args.work else pathlib.Path(tempfile.mkdtemp(prefix="quorvex-large-"))
    src = make_inputs(work / "in", args.count, args.side)
    summary = []
    for limit in [float(x) for x in args.limits.split(",")]:
        for _ in range(args.repeat):
            r = run_once(args, src, work / "out", limit)
            print(json.dumps(r), flush=True)
            summary.append(r)
        if args.interrupt is not None:
            r = run_once(args, src, work / "out", limit, interrupt_after=args.interrupt)
            print(json.dumps(r), flush=True)
    complete = sum(1 for r in summary if r.get("ended") == "ok" and r.get("receipts") == args.count)
    print(f"{complete} of {len(summary)} runs completed with a receipt per input", flush=True)


if __name__ == "__main__":
    main()

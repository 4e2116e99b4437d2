#!/usr/bin/env python3
"""Peak resident memory and wall time of a large compare batch, for one or more builds.

Makes N pairs of 1280x800 page captures (default 1000, the batch's cap): a few pages rendered by
headless Chromium with the usual kinds of change (`whole_process.py` renders them), each pair then
given its own content (a strip of per-pair labels and a status block drawn into both sides), so no
two inputs are the same file; a quarter of the pairs differ only by that shared content. Each run
is a fresh child process calling `_native.batch` with one compare section at concurrency 8; the
child reports its peak RSS (getrusage) and the batch's time as the call returns, before it writes
anything out (the whole child's peak, from os.wait4, is shown beside). With several builds (--pkg
given more than once) the runs alternate build by build, so a busy machine weighs on each alike.

With --compare, the first run of each build keeps its output folder and its returned list, and the
builds are compared in two ways. The fresh runs: rows.jsonl, rows.csv, index.html and the returned
lists (json.dumps with sorted keys) must be the same but for what differs between any two runs (the
receipts' times and the randomly named attempt folders). Exactly: the first build's output is
resumed by each other build (the run record made that build's: it names the library and its
digest), which reuses every receipt and writes the end of the batch anew; rows.jsonl, rows.csv,
index.html and the returned list must then be the first build's byte for byte, and the manifest
too but for the run record's entry.

Usage: python3 bench/batch_peak_rss.py --pkg <build>/pkg [--pkg <other build>/pkg] [--pairs 1000]
       [--repeat N] [--compare] [--work DIR]
"""
import argparse
import hashlib
import json
import os
import pathlib
import random
import re
import shutil
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import whole_process  # noqa: E402  (the page renders and the measured child)

WIDTH, HEIGHT = 1280, 800

CHILD = r"""
import json, resource, sys, time
from quorvex import _native
source, reference, out, concurrency, keep = sys.argv[1:6]
options = json.dumps({"sections": [{"command": "compare"}], "concurrency": int(concurrency), "timeout_ms": 300000})
start = time.perf_counter()
receipts = _native.batch(source, out, options, reference)
took = time.perf_counter() - start
# The peak as the batch left it, before this script writes the list out.
peak_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
if keep:
    with open(keep, "w") as f:
        json.dump(receipts, f, sort_keys=True)
ok = sum(1 for r in receipts if r["sections"][0]["error"] is None)
print(json.dumps({"batch_s": took, "peak_mib": peak_kib / 1024, "receipts": len(receipts), "compared": ok}))
"""


def make_pairs(work, pairs):
    """S/ and R/ folders of `pairs` distinct capture pairs; cached in the work folder."""
    root = work / f"pairs-{pairs}"
    if (root / "done").exists():
        return root
    from PIL import Image, ImageDraw
    pages = 4
    caps = whole_process.capture_set(work, WIDTH, HEIGHT, pages)
    changed = [(page, k) for k in whole_process.KINDS if k != "identical" for page in range(pages)]
    if root.exists():
        shutil.rmtree(root)
    for side in ("S", "R"):
        (root / side).mkdir(parents=True)
    loaded = {}
    rng = random.Random(45)
    for n in range(pairs):
        page, kind = (n % pages, "identical") if n % 4 == 3 else changed[(n - n // 4) % len(changed)]
        # The pair's own content, the same on both sides: a row of labels and a block of status
        # cells, as a page would show its own data.
        labels = [f"run {n}-{k}" for k in range(rng.randint(3, 7))]
        cells = [(rng.randint(0, 5), rng.choice(["#2c6fbb", "#27ae60", "#e67e22", "#7f8c8d"])) for _ in range(12)]
        y = HEIGHT - 120 - (n % 5) * 14
        for side, key in (("R", (page, "base")), ("S", (page, kind))):
            if key not in loaded:
                loaded[key] = Image.open(caps[key]).convert("RGB")
            image = loaded[key].copy()
            draw = ImageDraw.Draw(image)
            draw.rectangle([20, y, WIDTH - 20, y + 96], fill="#ffffff", outline="#ccccdd")
            for k, label in enumerate(labels):
                draw.text((36 + k * 150, y + 10), label, fill="#222222")
            for k, (level, colour) in enumerate(cells):
                x = 36 + k * 98
                draw.rectangle([x, y + 40, x + 80, y + 86], fill="#f0f2f5")
                draw.rectangle([x + 4, y + 80 - level * 7, x + 76, y + 82], fill=colour)
            image.save(root / side / f"{n:04}.png", optimize=False)
    (root / "done").write_text("")
    return root


def run_measured(pkg, python, root, out, concurrency, keep, fresh=True):
    """One batch in a fresh child (into a new output folder unless `fresh` is false): (wall s, peak RSS MiB,
    the child's report)."""
    whole_process.PYTHON = python
    argv = [str(root / "S"), str(root / "R"), str(out), str(concurrency), keep or ""]
    code = f"import sys; sys.argv[1:] = {argv!r}\n" + CHILD
    wall, _, peak, said = whole_process.child(code, str(pkg), 0, out if fresh else None)
    return wall, peak, json.loads(said.strip().splitlines()[-1])


# What differs between two fresh runs of the same inputs by nature: times and the random attempt names.
VOLATILE = [(re.compile(r'"(elapsed_ms|estimate_ms|generated_at_unix)":( ?)[-0-9.eE+]+'), r'"\1":\g<2>0'),
            (re.compile(r"item-[A-Za-z0-9]{6}"), "item-XXXXXX")]


def normalised(text):
    for pattern, replacement in VOLATILE:
        text = pattern.sub(replacement, text)
    return text


def manifest_without_run_record(path):
    """The manifest but for the run record's entry, which names the library and its digest."""
    doc = json.loads(path.read_text())
    doc["artifacts"] = [a for a in doc["artifacts"] if a["path"] != "batch-run.json"]
    return doc


def compare_fresh(first, other, lists):
    """Two fresh runs of the same inputs: the index files and the returned lists, times and attempt names aside."""
    problems = []
    for name in ("rows.jsonl", "rows.csv", "index.html"):
        if normalised((first / name).read_text()) != normalised((other / name).read_text()):
            problems.append(f"{name} differs beyond times and attempt names")
    texts = [normalised(pathlib.Path(p).read_text()) for p in lists]
    if texts[0] != texts[1]:
        problems.append("returned lists differ beyond times and attempt names")
    return problems


def compare_resumed(kept, first_list, pkg, python, work, root, concurrency):
    """The first build's finished output, resumed by another build (the run record made that build's): every
    receipt is reused, so the index files, the manifest and the returned list must be the first build's, byte for
    byte (the manifest but for the run record's entry)."""
    out = work / "out"
    shutil.rmtree(out, ignore_errors=True)
    shutil.copytree(kept, out, symlinks=True)
    record = json.loads((out / "batch-run.json").read_text())
    library = pathlib.Path(pkg, "quorvex", "_native.abi3.so").resolve()
    record["library"] = str(library)
    record["library_sha256"] = hashlib.sha256(library.read_bytes()).hexdigest()
    (out / "batch-run.json").write_text(json.dumps(record, indent=2) + "\n")
    keep = str(work / "list-resumed.json")
    run_measured(pkg, python, root, out, concurrency, keep, fresh=False)
    problems = []
    for name in ("rows.jsonl", "rows.csv", "index.html"):
        if (kept / name).read_bytes() != (out / name).read_bytes():
            problems.append(f"resumed: {name} differs")
    if manifest_without_run_record(kept / "quorvex-manifest.json") != manifest_without_run_record(
            out / "quorvex-manifest.json"):
        problems.append("resumed: the manifests differ beyond the run record")
    if pathlib.Path(first_list).read_bytes() != pathlib.Path(keep).read_bytes():
        problems.append("resumed: returned lists differ")
    shutil.rmtree(out, ignore_errors=True)
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pkg", action="append", required=True, help="a build's pkg folder; give several to compare")
    ap.add_argument("--pairs", type=int, default=1000)
    ap.add_argument("--concurrency", type=int, default=8)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--compare", action="store_true", help="compare the builds' outputs and returned lists")
    ap.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "quorvex-batch-peak"))
    venv = pathlib.Path(__file__).resolve().parent.parent / ".venv" / "bin" / "python"
    ap.add_argument("--python", default=str(venv) if venv.exists() else sys.executable)
    args = ap.parse_args()
    work = pathlib.Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    root = make_pairs(work, args.pairs)
    results = {k: [] for k in range(len(args.pkg))}
    outs, lists = [], []
    for r in range(args.repeat):
        for k, pkg in enumerate(args.pkg):
            # One output path for every run: receipts name the folder they were written in.
            out = work / "out"
            keep = str(work / f"list-{k}.json") if args.compare and r == 0 else None
            wall, peak, said = run_measured(pkg, args.python, root, out, args.concurrency, keep)
            results[k].append((wall, said["peak_mib"], said["batch_s"]))
            print(f"build {k} run {r}: wall {wall:7.2f} s  batch {said['batch_s']:7.2f} s  peak {said['peak_mib']:7.1f} MiB"
                  f" (whole child {peak:7.1f} MiB)  receipts {said['receipts']} compared {said['compared']}", flush=True)
            if args.compare and r == 0:
                kept = work / f"kept-{k}"
                shutil.rmtree(kept, ignore_errors=True)
                out.rename(kept)
                outs.append(kept)
                lists.append(keep)
            else:
                shutil.rmtree(out, ignore_errors=True)
    for k, pkg in enumerate(args.pkg):
        times = sorted(t for _, _, t in results[k])
        peaks = sorted(p for _, p, _ in results[k])
        print(f"build {k} ({pkg}): {args.pairs} pairs, concurrency {args.concurrency}: median batch time "
              f"{times[len(times) // 2]:.2f} s (min {times[0]:.2f}), median peak {peaks[len(peaks) // 2]:.0f} MiB "
              f"(max {peaks[-1]:.0f})")
    if args.compare:
        problems = []
        for k in range(1, len(args.pkg)):
            problems += compare_fresh(outs[0], outs[k], [lists[0], lists[k]])
            problems += compare_resumed(outs[0], lists[0], args.pkg[k], args.python, work, root, args.concurrency)
        print("outputs and returned lists: " + ("identical" if not problems else "; ".join(problems)))
        if problems:
            sys.exit(f"the outputs are kept for a look: {' '.join(map(str, outs))}")
        for out in outs:
            shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()

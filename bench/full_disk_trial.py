#!/usr/bin/env python3
"""A compare batch writing into a file system that fills up, then run again with room.

Makes PAIRS pairs of WIDTH x HEIGHT PNGs (default 28 of 640 x 400, every capture a little different from
its baseline), runs one undisturbed batch (one compare section, concurrency 4) for reference, then for
each of SIZES tmpfs sizes (default 15, geometric from 8 KiB to 38 MiB): mounts a fresh tmpfs of that size,
runs the batch into it, checks that no stored receipt mentions the disk and that no temporary is left,
grows the file system to 512 MiB and runs the batch again, whose outcomes (status of each input and of
its sections) must equal the undisturbed run's. Needs root (mount).

Usage: sudo python3 bench/full_disk_trial.py --pkg <build>/pkg [--pairs 28] [--sizes 15]
"""
import argparse
import json
import pathlib
import subprocess
import sys
import tempfile


def write_pairs(base, pairs, width, height):
    import numpy as np
    from PIL import Image

    rng = np.random.default_rng(3)
    src, ref = base / "S", base / "R"
    src.mkdir(parents=True, exist_ok=True)
    ref.mkdir(parents=True, exist_ok=True)
    y, x = np.mgrid[0:height, 0:width]
    for i in range(pairs):
        page = ((x * (3 + i % 5) + y * (7 + i % 3)) % 256).astype(np.uint8)
        rgb = np.stack([page, np.roll(page, i, axis=1), 255 - page], axis=-1)
        Image.fromarray(rgb).save(ref / f"p{i:02d}.png")
        changed = rgb.copy()
        top, left = int(rng.integers(0, height - 40)), int(rng.integers(0, width - 60))
        changed[top:top + 40, left:left + 60] = rng.integers(0, 256, size=(40, 60, 3), dtype=np.uint8)
        Image.fromarray(changed).save(src / f"p{i:02d}.png")
    return src, ref


def outcomes(receipts):
    return sorted((r["path"], r["status"], tuple(s["status"] for s in r["sections"])) for r in receipts)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pkg", required=True)
    parser.add_argument("--pairs", type=int, default=28)
    parser.add_argument("--width", type=int, default=640)
    parser.add_argument("--height", type=int, default=400)
    parser.add_argument("--sizes", type=int, default=15)
    args = parser.parse_args()
    sys.path.insert(0, str(pathlib.Path(args.pkg).resolve()))
    from quorvex import _native

    work = pathlib.Path(tempfile.mkdtemp(prefix="quorvex-disk-"))
    src, ref = write_pairs(work, args.pairs, args.width, args.height)
    opts = json.dumps({"sections": [{"command": "compare"}], "concurrency": 4, "timeout_ms": 300000})
    calm = outcomes(_native.batch(src, work / "calm", opts, ref))
    low, high = 8 * 1024, 38 * 1024 * 1024
    sizes = [int(low * (high / low) ** (k / (args.sizes - 1))) for k in range(args.sizes)]
    counts = {"failed first": 0, "receipts mentioning the disk": 0, "temporaries left": 0, "rerun equal": 0}
    for size in sizes:
        where = work / f"fs-{size}"
        where.mkdir()
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size // 1024}k", "tmpfs", str(where)], check=True)
        try:
            out = where / "out"
            error = None
            try:
                _native.batch(src, out, opts, ref)
            except Exception as e:  # noqa: BLE001 (any failure of the run is what is looked at)
                error = str(e)
                counts["failed first"] += 1
            rows = list((out / "rows").glob("*.json")) if (out / "rows").is_dir() else []
            mentions = [p.name for p in rows if "space" in p.read_text() or "No space" in p.read_text()]
            temps = [str(p) for p in out.rglob("*") if p.name.startswith((".tmp", ".quorvex-tmp-"))] if out.exists() else []
            counts["receipts mentioning the disk"] += len(mentions)
            counts["temporaries left"] += len(temps)
            subprocess.run(["mount", "-o", "remount,size=512m", str(where)], check=True)
            equal = outcomes(_native.batch(src, out, opts, ref)) == calm
            counts["rerun equal"] += equal
            print(json.dumps({"size_kib": size // 1024, "stored_before": len(rows), "error": error,
                              "mentions": mentions, "temporaries": temps, "rerun_equal": equal}), flush=True)
        finally:
            subprocess.run(["umount", str(where)], check=False)
    print(json.dumps({"runs": len(sizes), **counts}), flush=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Whole-process cost of compares, as a user waits for them.

Renders page captures with headless Chromium (a few HTML pages and the usual kinds of change), then
runs each scenario in a fresh child process (`python -c` calling the module) and reports wall time,
CPU time and peak resident memory of that child (os.wait4), as the median of --repeat runs, on one
core (`taskset -c 0`) and on all cores.

Scenarios:
  pair1080  one 1920x1080 pair through `batch` with one compare section (default configuration)
  batch100  100 pairs at 1280x800 through `batch`, concurrency 8; pairs per second
  maps1080  `compare_maps` of the 1920x1080 pair

Yardstick: with --idiff PATH (the `idiff` of the openimageio wheel, installed apart, for instance in
a venv of its own outside the checkout), pair1080 also times `idiff` on the same pair, on the same
cores, alternating with our runs.

The child interpreter is the project's own `.venv/bin/python` when it exists (what the README tells a
user to run), else this script's interpreter; --python names another. An interpreter whose site
imports extra packages at start-up (a `.pth` file) adds that time to every figure.

Usage: QUORVEX_PKG=<build>/pkg python3 bench/whole_process.py [--work DIR] [--repeat N] [--idiff PATH]
       [--python PATH] [scenario...]
"""
import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PYTHON = sys.executable

KINDS = ["identical", "font", "colour", "shift", "tone", "hidden", "zoom"]


def page_html(page, kind):
    """One of a few page layouts, with one kind of change applied."""
    font = "DejaVu Serif" if kind == "font" else "DejaVu Sans"
    accent = "#c0392b" if kind == "colour" else "#2c6fbb"
    shift = "margin-left:14px;" if kind == "shift" else ""
    tone = "filter:brightness(1.06);" if kind == "tone" else ""
    hidden = "visibility:hidden;" if kind == "hidden" else ""
    zoom = "zoom:1.04;" if kind == "zoom" else ""
    words = ("quality evidence capture render frame pixel review baseline change layout colour "
             "shadow border column header footer panel metric").split()
    paras = []
    for i in range(6 + page * 2):
        text = " ".join(words[(i * 7 + k * (page + 3)) % len(words)] for k in range(28 + page * 5))
        paras.append(f"<p>{text}.</p>")
    cards = "".join(
        f'<div class="card" style="{shift if n == 1 else ""}{hidden if n == 2 else ""}">'
        f"<h3>Panel {n + 1}</h3><p>{' '.join(words[(n * 3 + k) % len(words)] for k in range(12))}</p>"
        f'<button>Action {n}</button></div>' for n in range(3 + page % 3))
    layouts = [
        f'<header><h1>Report {page}</h1><nav>Home · Runs · Settings</nav></header>'
        f'<main><section class="cards">{cards}</section><article>{"".join(paras)}</article></main>',
        f'<header><h1>Dashboard {page}</h1></header><aside><ul>'
        + "".join(f"<li>Item {k}</li>" for k in range(12)) + f'</ul></aside><main>{cards}{"".join(paras[:4])}</main>',
        f'<header><h1>Article {page}</h1><nav style="{hidden}">Home · Archive</nav></header>'
        f'<main><article style="{shift}">{"".join(paras)}</article>'
        f'<form><label>Name <input value="capture"></label><label>Mail <input value="x@y.z"></label>'
        f'<button>Send</button></form></main>',
    ]
    return f"""<!doctype html><html><head><meta charset="utf-8"><style>
body{{margin:0;font-family:"{font}";font-size:15px;color:#222;background:#f6f7f9;{tone}{zoom}}}
header{{background:{accent};color:white;padding:14px 28px}} nav{{opacity:.85}}
main{{padding:18px 28px}} aside{{float:left;width:180px;padding:18px;background:#e8ecf1;height:640px}}
.cards{{display:flex;gap:16px}} .card{{background:white;border:1px solid #ccd;border-radius:8px;padding:12px;width:260px;
box-shadow:0 2px 6px rgba(0,0,0,.15)}} button{{background:{accent};color:white;border:0;padding:6px 12px;border-radius:4px}}
article p{{line-height:1.5;max-width:900px}} form{{margin-top:12px}} input{{margin:4px 12px}}
</style></head><body>{layouts[page % len(layouts)]}</body></html>"""


def render(html, out_png, width, height, scratch):
    src = scratch / (out_png.stem + ".html")
    src.write_text(html)
    chromium = shutil.which("chromium") or shutil.which("chromium-browser") or shutil.which("google-chrome")
    if chromium is None:
        sys.exit("chromium is needed to render the page captures")
    subprocess.run([chromium, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                    "--force-device-scale-factor=1", f"--window-size={width},{height}",
                    f"--screenshot={out_png}", src.as_uri()], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def capture_set(work, width, height, pages):
    """Renders every (page, kind) once; returns {(page, kind): png path}."""
    folder = work / f"captures-{width}x{height}"
    folder.mkdir(parents=True, exist_ok=True)
    scratch = work / "html"
    scratch.mkdir(exist_ok=True)
    found = {}
    for page in range(pages):
        for kind in ["base"] + KINDS:
            png = folder / f"p{page}-{kind}.png"
            if not png.exists():
                # The identical kind is a second render of the unchanged page.
                render(page_html(page, "identical" if kind == "base" else kind), png, width, height, scratch)
            found[(page, kind)] = png
    return found


def pair_dirs(work, name, captures, pairs):
    """S/ and R/ folders holding the given (page, kind) pairs."""
    root = work / name
    if root.exists():
        shutil.rmtree(root)
    for side in ("S", "R"):
        (root / side).mkdir(parents=True)
    for n, (page, kind) in enumerate(pairs):
        shutil.copyfile(captures[(page, "base")], root / "R" / f"{n:03}.png")
        shutil.copyfile(captures[(page, kind)], root / "S" / f"{n:03}.png")
    return root


def child(code, pkg, cores, out=None, argv=None):
    """Runs `python -c code` (or `argv`, when given) and returns (wall s, cpu s, peak RSS MiB, stdout)."""
    env = dict(os.environ, PYTHONPATH=pkg)
    cmd = list(argv) if argv else [PYTHON, "-c", code]
    if out is not None:
        # A run's output folder must not exist; clearing the last one is not part of the run.
        shutil.rmtree(out, ignore_errors=True)
    if cores == 1:
        cmd = ["taskset", "-c", "0"] + cmd
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = proc.stdout.read()
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    # idiff answers 1 (warning) or 2 (failure) for pairs that differ; only a crash is an error.
    if proc.returncode != 0 and not (argv and proc.returncode in (1, 2)):
        sys.exit(f"child failed ({proc.returncode}): {err.decode(errors='replace')}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024, out.decode()


def batch_code(root, out, concurrency):
    return (f"import json; from quorvex import _native; "
            f"r=_native.batch({str(root / 'S')!r}, {str(out)!r}, json.dumps({{'sections':[{{'command':'compare'}}],"
            f"'concurrency':{concurrency},'timeout_ms':300000}}), {str(root / 'R')!r}); "
            f"print(sum(1 for x in r if x['sections'][0]['error'] is None))")


def maps_code(a, b):
    return (f"from quorvex import _native; m=_native.compare_maps(open({str(a)!r},'rb').read(), "
            f"open({str(b)!r},'rb').read()); print(len(m))")


def measure(label, code, pkg, repeat, cores_list, per_second=None, out=None, yardstick=None):
    for cores in cores_list:
        runs, others = [], []
        for _ in range(repeat):
            runs.append(child(code, pkg, cores, out))
            if yardstick:
                others.append(child(None, pkg, cores, argv=yardstick))
        if others:
            report("idiff", others, cores)
        report(label, runs, cores, per_second)


def report(label, runs, cores, per_second=None):
    wall = statistics.median(r[0] for r in runs)
    cpu = statistics.median(r[1] for r in runs)
    rss = statistics.median(r[2] for r in runs)
    extra = f"  {per_second / wall:6.1f} pairs/s" if per_second else ""
    walls = " ".join(f"{r[0]:.3f}" for r in runs)
    print(f"{label:9} cores={'1' if cores == 1 else 'all'}  wall {wall:7.3f} s  cpu {cpu:7.3f} s  "
          f"peak {rss:7.1f} MiB{extra}   (walls: {walls})", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "quorvex-whole-process"))
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--cores", choices=["1", "all", "both"], default="both")
    ap.add_argument("--idiff", help="idiff of the openimageio wheel, timed on the 1080p pair as a yardstick")
    venv = pathlib.Path(__file__).resolve().parent.parent / ".venv" / "bin" / "python"
    ap.add_argument("--python", default=str(venv) if venv.exists() else sys.executable,
                    help="interpreter of the timed children (default: the project's .venv, else this one)")
    ap.add_argument("scenarios", nargs="*", default=["pair1080", "batch100", "maps1080"])
    args = ap.parse_args()
    global PYTHON
    PYTHON = args.python
    print(f"interpreter: {PYTHON}", flush=True)
    pkg = os.environ.get("QUORVEX_PKG") or sys.exit("set QUORVEX_PKG to <build>/pkg")
    work = pathlib.Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    cores = {"1": [1], "all": [0], "both": [1, 0]}[args.cores]

    if {"pair1080", "maps1080"} & set(args.scenarios):
        hd = capture_set(work, 1920, 1080, 1)
        root = pair_dirs(work, "pair1080", hd, [(0, "shift")])
        if "pair1080" in args.scenarios:
            yardstick = [args.idiff, str(root / "R" / "000.png"), str(root / "S" / "000.png")] if args.idiff else None
            measure("pair1080", batch_code(root, work / "out-pair1080", 1), pkg, args.repeat, cores,
                    out=work / "out-pair1080", yardstick=yardstick)
        if "maps1080" in args.scenarios:
            measure("maps1080", maps_code(root / "R" / "000.png", root / "S" / "000.png"), pkg, args.repeat, cores)
    if "batch100" in args.scenarios:
        pages = 4
        caps = capture_set(work, 1280, 800, pages)
        changed = [(page, k) for k in KINDS if k != "identical" for page in range(pages)]
        pairs = []
        for n in range(100):
            # Every fourth pair identical (a quarter); the rest cycle through every page with
            # every kind of change.
            pairs.append((n % pages, "identical") if n % 4 == 3 else changed[(n - n // 4) % len(changed)])
        same = sum(caps[(page, "base")].read_bytes() == caps[pair].read_bytes() for page, pair in
                   ((p, (p, k)) for p, k in pairs))
        print(f"batch100: {same} of 100 pairs are identical files")
        if same > 100 // 3:
            sys.exit("more than a third of the pairs are identical: a change did not show in its render")
        root = pair_dirs(work, "batch100", caps, pairs)
        measure("batch100", batch_code(root, work / "out-batch100", 8), pkg, max(1, args.repeat // 2),
                [c for c in cores if c != 1], per_second=100, out=work / "out-batch100")


if __name__ == "__main__":
    main()

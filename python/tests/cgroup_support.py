"""Control groups for the container tests and trials: a child cgroup below this process's own.

A child cgroup is made below the folder of this process's cgroup that holds a controller's files:
the v1 hierarchy whose mount names the controller (also beside a unified mount, the hybrid
layout), else the unified (v2) one with the controller enabled for its children. Where the
machine lets no cgroup be made (nothing mounted, not writable, the controller not available),
`ChildCgroup` raises `Unavailable` with the reason. A child process joins one by writing its own
pid to the cgroup's process list before it imports anything heavy (`JOIN`).
"""
import json
import os
import pathlib
import re
import subprocess
import sys
import textwrap

# What differs between two runs of the same batch by nature: times and the random attempt names.
VOLATILE = [(re.compile(r'"(elapsed_ms|estimate_ms|generated_at_unix)":( ?)[-0-9.eE+]+'), r'"\1":\g<2>0'),
            (re.compile(r"item-[A-Za-z0-9]{6}"), "item-XXXXXX")]


class Unavailable(Exception):
    """No cgroup of the kind asked for can be made here."""


def _unescape(field):
    return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), field)


def _mounts():
    """(root, mount point, type, super options) of every cgroup mount."""
    mounts = []
    for line in pathlib.Path("/proc/self/mountinfo").read_text().splitlines():
        fields = line.split(" ")
        if "-" not in fields:
            continue
        dash = fields.index("-")
        kind, options = fields[dash + 1], fields[dash + 3].split(",")
        if kind in ("cgroup", "cgroup2"):
            mounts.append((_unescape(fields[3]), _unescape(fields[4]), kind, options))
    return mounts


def _below(path, root):
    if root == "/":
        return path.lstrip("/")
    if path == root or path.startswith(root + "/"):
        return path[len(root):].lstrip("/")
    return None


def own_folder(controller):
    """(folder of this process's cgroup holding `controller`, whether it is v2)."""
    try:
        membership = pathlib.Path("/proc/self/cgroup").read_text().splitlines()
        mounts = _mounts()
    except OSError as e:
        raise Unavailable(f"the process's cgroups cannot be read: {e}") from None
    unified = None
    for line in membership:
        ident, controllers, path = line.split(":", 2)
        if ident == "0" and controllers == "":
            unified = path
        elif controller in controllers.split(","):
            for root, point, kind, options in mounts:
                rel = _below(path, root)
                if kind == "cgroup" and controller in options and rel is not None:
                    return pathlib.Path(point) / rel, False
    if unified is not None:
        for root, point, kind, _ in mounts:
            rel = _below(unified, root)
            if kind == "cgroup2" and rel is not None:
                folder = pathlib.Path(point) / rel
                try:
                    available = (folder / "cgroup.controllers").read_text().split()
                except OSError as e:
                    raise Unavailable(f"the controllers of {folder} cannot be read: {e}") from None
                if controller not in available:
                    raise Unavailable(f"the {controller} controller is not available in {folder}")
                return folder, True
    raise Unavailable(f"no cgroup hierarchy holding {controller} is mounted")


class ChildCgroup:
    """A fresh cgroup below the process's own for `controller`, with `settings` ({v1 or v2 file: text}
    by version: {"v1": {...}, "v2": {...}}); removed on exit, once every process left it."""

    def __init__(self, controller, settings, name):
        self.controller = controller
        self.settings = settings
        self.name = name
        self.path = None

    def __enter__(self):
        base, v2 = own_folder(self.controller)
        path = base / f"{self.name}-{os.getpid()}"
        try:
            path.mkdir()
        except OSError as e:
            raise Unavailable(f"cannot make a {self.controller} cgroup below {base}: {e}") from None
        self.path, self.base = path, base
        try:
            if v2:
                # A v2 cgroup has a controller's files once its parent enables it for its children.
                (base / "cgroup.subtree_control").write_text(f"+{self.controller}")
            for name, text in self.settings["v2" if v2 else "v1"].items():
                (path / name).write_text(text)
        except OSError as e:
            self._remove()
            raise Unavailable(f"cannot set the {self.controller} cgroup {path}: {e}") from None
        return self

    @property
    def procs(self):
        return str(self.path / "cgroup.procs")

    def _remove(self):
        # Whatever is left in it goes back to the parent first.
        try:
            for pid in (self.path / "cgroup.procs").read_text().split():
                try:
                    (self.base / "cgroup.procs").write_text(pid)
                except OSError:
                    pass
        except OSError:
            pass
        try:
            self.path.rmdir()
        except OSError:
            pass

    def __exit__(self, *exc):
        self._remove()
        return False


def memory_limit(limit):
    return {"v1": {"memory.limit_in_bytes": str(limit)}, "v2": {"memory.max": str(limit)}}


def cpu_quota(quota, period=100000):
    return {"v1": {"cpu.cfs_period_us": str(period), "cpu.cfs_quota_us": str(quota)},
            "v2": {"cpu.max": f"{quota} {period}"}}


# The first lines of every child: it joins the cgroups named in sys.argv[1] (a JSON list of process
# lists) before it imports anything else.
JOIN = """\
import json, os, sys
for procs in json.loads(sys.argv[1]):
    with open(procs, "w") as f:
        f.write(str(os.getpid()))
"""


def run_child(code, procs, *args, timeout=900):
    """Runs `code` after JOIN in a fresh interpreter that sees this one's import path; numpy's BLAS
    starts no threads of its own."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OPENBLAS_NUM_THREADS="1",
               PYTHONDONTWRITEBYTECODE="1")
    cmd = [sys.executable, "-c", JOIN + textwrap.dedent(code), json.dumps(procs), *map(str, args)]
    return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout)


def make_pairs(root, count, width=1920, height=1080):
    """`count` pairs of width x height PNGs in root/S and root/R: smooth content with fine noise, each
    pair its own, the candidate differing from its reference in a small patch."""
    import numpy as np
    from PIL import Image

    src, ref = root / "S", root / "R"
    src.mkdir(parents=True, exist_ok=True)
    ref.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(7)
    y, x = np.mgrid[0:height, 0:width]
    base = np.stack([(x * 255 // width), (y * 255 // height), ((x + y) * 255 // (width + height))], axis=-1)
    base = base + rng.integers(0, 8, size=(height, width, 3))
    for i in range(count):
        reference = ((base + i * 3) % 256).astype(np.uint8)
        candidate = reference.copy()
        top, left = 100 + (i * 17) % (height - 300), 100 + (i * 29) % (width - 300)
        candidate[top:top + 120, left:left + 160] += 40  # wraps around, as uint8 does
        Image.fromarray(reference).save(ref / f"p{i:03}.png", compress_level=1)
        Image.fromarray(candidate).save(src / f"p{i:03}.png", compress_level=1)
    return src, ref


# A batch of one compare section over root/S against root/R into the folder sys.argv[3] at
# concurrency sys.argv[4]; prints the returned receipts as JSON.
BATCH = """
import json, pathlib, sys
import quorvex
root, out, concurrency = pathlib.Path(sys.argv[2]), sys.argv[3], int(sys.argv[4])
options = json.dumps({"sections": [{"command": "compare"}], "concurrency": concurrency, "timeout_ms": 300000})
receipts = quorvex.batch(root / "S", out, options, root / "R")
print(json.dumps(receipts, sort_keys=True))
"""


def normalised_receipts(text, out):
    """The printed receipts with their times, attempt names and output folder made alike."""
    text = text.replace(json.dumps(str(out))[1:-1], "OUT")
    for pattern, replacement in VOLATILE:
        text = pattern.sub(replacement, text)
    return json.loads(text)


# Counts the process's threads, makes one compare_maps call, counts again; prints both.
THREADS = """
import io, os
import numpy as np
from PIL import Image
def threads():
    return len(os.listdir("/proc/self/task"))
image = np.zeros((256, 256, 4), np.uint8)
image[..., 3] = 255
buf = io.BytesIO()
Image.fromarray(image).save(buf, format="PNG")
before = threads()
import quorvex
quorvex.compare_maps(buf.getvalue(), buf.getvalue())
print(before, threads())
"""

"""A batch when the system gives fewer threads than it asks for, or none.

glibc gives a new thread a stack of the process's stack limit, so a child
process whose stack limit is large under an address-space limit can start only
a few threads, or none at all: the batch runs on what it gets.
"""
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import quorvex._native as q

from batch_support import write_png

# ulimit -s (KiB), ulimit -v (KiB): threads of 256 MiB, of 1 GiB, and of 8 GiB,
# which no thread gets under a 4 GB address space.
LIMITS = {
    "stacks of 256 MiB": (262144, 4000000),
    "stacks of 1 GiB": (1048576, 4000000),
    "no thread at all": (8388608, 4000000),
}


def _run_limited(code, stack_kb, space_kb, timeout=600):
    script = f'ulimit -s {stack_kb} && ulimit -v {space_kb} && exec "$0" -c "$1"'
    cmd = ["bash", "-c", script, sys.executable, textwrap.dedent(code)]
    # numpy's BLAS starts threads of its own at import, which these limits refuse.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OPENBLAS_NUM_THREADS="1")
    return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout)


def _outcomes(receipts):
    return sorted([pathlib.Path(r["path"]).name, r["status"],
                   [[s["status"], s.get("exit_code"), s.get("error")] for s in r["sections"]]] for r in receipts)


@pytest.mark.parametrize("stack_kb, space_kb", LIMITS.values(), ids=LIMITS.keys())
def test_a_batch_runs_on_the_threads_it_gets(tmp_path, stack_kb, space_kb):
    src, refs, out = tmp_path / "src", tmp_path / "refs", tmp_path / "out"
    for i in range(20):
        write_png(src / f"p{i:02}.png", 24, 16, seed=i)
        write_png(refs / f"p{i:02}.png", 24, 16, seed=i + (i % 2))
    opts = json.dumps({"sections": [{"command": "compare"}], "concurrency": 16, "timeout_ms": 300000})
    code = f"""
        import json, quorvex._native as q
        receipts = q.batch({str(src)!r}, {str(out)!r}, {opts!r}, {str(refs)!r})
        maps = q.compare_maps({str(refs / "p01.png")!r}, {str(src / "p01.png")!r})
        print(json.dumps(sorted((k, v.shape, float(v.sum())) for k, v in maps.items())))
        print(json.dumps(receipts))
    """
    r = _run_limited(code, stack_kb, space_kb)
    assert r.returncode == 0, r.stderr[-3000:]
    maps, receipts = r.stdout.splitlines()[-2], json.loads(r.stdout.splitlines()[-1])
    # Every item ran its section to the end, as it does with threads to spare.
    assert _outcomes(receipts) == _outcomes(q.batch(src, tmp_path / "unlimited", opts, refs))
    assert len(receipts) == 20
    assert len(list((out / "rows").glob("*.json"))) == 20
    assert (out / "rows.jsonl").read_text().count("\n") == 20
    assert json.loads((out / "quorvex-manifest.json").read_text())["schema"]
    expected = q.compare_maps(refs / "p01.png", src / "p01.png")
    assert maps == json.dumps(sorted((k, v.shape, float(v.sum())) for k, v in expected.items()))

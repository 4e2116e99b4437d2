"""The batch and the module's paths against hostile inputs, huge inputs and interrupts."""
import json
import os
import pathlib
import signal
import struct
import subprocess
import sys
import textwrap
import time
import zlib

import pytest

import quorvex._native as q
from batch_support import options, receipts_on_disk, write_png


@pytest.mark.parametrize("call", [
    lambda t: q.batch(str(t / "dir") + "\0x", str(t / "out")),
    lambda t: q.batch(str(t / "dir"), str(t / "out") + "\0x"),
    lambda t: q.batch(str(t / "dir"), str(t / "out"), None, str(t / "ref") + "\0"),
    lambda t: q.compare_maps(str(t / "dir" / "a.png") + "\0zz", str(t / "dir" / "a.png")),
    lambda t: q.Analyzer(model_dir="m\0x"),
], ids=["source", "out", "reference_dir", "compare_maps", "model_dir"])
def test_nul_in_a_path_argument_is_refused(tmp_path, call):
    write_png(tmp_path / "dir" / "a.png")
    with pytest.raises(ValueError, match="^embedded null byte$"):
        call(tmp_path)
    assert not (tmp_path / "out").exists()


def test_raw_bytes_in_codec_errors_keep_the_output_readable(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "a.hdr").write_bytes(b"#?RADIANCE\nFORMAT=\xff\n\n-Y 1 +X 1\n\x80\x80\x80\x80")
    (src / "b.hdr").write_bytes(b"#?RADIANCE\nFORMAT=32-bit_rle_xyze\n\n-Y 1 +X 1\n\x80\x80\x80\x80")
    out = tmp_path / "out"
    receipts = q.batch(src, out, options(["inspect"]))
    assert [r["status"] for r in receipts] == ["unsupported", "unsupported"]
    assert "\ufffd" in receipts[0]["probe"]["error"]
    # The receipts read back: the index is written and a resume works.
    assert (out / "rows.jsonl").exists()
    assert q.batch(src, out, options(["inspect"])) == receipts


def test_symlinked_or_huge_reference_is_not_copied(tmp_path):
    src, refs = tmp_path / "src", tmp_path / "refs"
    write_png(src / "a.png")
    write_png(src / "b.png")
    secret = write_png(tmp_path / "secret.png", seed=9)
    refs.mkdir()
    os.symlink(secret, refs / "a.png")
    with open(refs / "b.png", "wb") as f:  # sparse: 64 MiB + 1 byte
        f.truncate(64 * 1024 * 1024 + 1)
    out = tmp_path / "out"
    receipts = {pathlib.Path(r["path"]).name: r for r in q.batch(src, out, options(["compare"]), refs)}
    link = receipts["a.png"]["sections"][0]
    assert link["status"] == "partial"
    assert link["error"] == "invalid configuration: batch reads only regular files, never symlinks"
    big = receipts["b.png"]["sections"][0]
    assert big["error"] == "invalid configuration: batch input exceeds 64 MiB"
    copied = [p for p in out.rglob("*") if p.is_file() and p.read_bytes() == secret.read_bytes()]
    assert copied == []


@pytest.mark.parametrize("kind, reason", [
    ("large", "configuration file exceeds 1 MiB"),
    ("device", "not a regular file"),
    ("fifo", "not a regular file"),
])
def test_compare_configuration_file_is_bounded(tmp_path, kind, reason):
    src, refs = tmp_path / "src", tmp_path / "refs"
    write_png(src / "a.png")
    write_png(refs / "a.png")
    if kind == "large":
        config = tmp_path / "big.toml"
        config.write_bytes(b"#" * (1024 * 1024 + 1))
    elif kind == "fifo":
        config = tmp_path / "run.toml"
        os.mkfifo(config)
    else:
        config = pathlib.Path("/dev/zero")
    receipts = q.batch(src, tmp_path / "out", options([("compare", ["--config", str(config)])]), refs)
    assert receipts[0]["sections"][0]["error"] == f"reading config {config}: {reason}"


def _run_child(code, env=None, timeout=120, limit_kb=None, stack_kb=None):
    prefix = f"ulimit -v {limit_kb}; " if limit_kb else ""
    if stack_kb:
        prefix = f"ulimit -s {stack_kb}; " + prefix
    cmd = ["bash", "-c", prefix + 'exec "$0" -c "$1"', sys.executable, textwrap.dedent(code)]
    full_env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), **(env or {}))
    return subprocess.run(cmd, env=full_env, capture_output=True, text=True, timeout=timeout)


def test_a_fifo_as_registry_is_refused_without_waiting(tmp_path):
    fifo = tmp_path / "registry.json"
    os.mkfifo(fifo)
    write_png(tmp_path / "src" / "a.png")
    code = f"""
        import quorvex._native as q
        for call in (lambda: q.Analyzer(), lambda: q.batch({str(tmp_path / 'src')!r}, {str(tmp_path / 'out')!r})):
            try:
                call()
            except Exception as e:
                print(type(e).__name__, e)
    """
    r = _run_child(code, env={"QUORVEX_MODELS_REGISTRY": str(fifo)}, timeout=60)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert len(lines) == 2 and all("not a regular file" in line for line in lines), r.stdout


def _bomb_png(width, height):
    """An 8-bit RGB PNG of zeros: a few hundred KB that inflate to width*height*3 bytes."""
    row = b"\0" * (1 + width * 3)
    z = zlib.compressobj(9)
    data = b"".join(z.compress(row) for _ in range(height)) + z.flush()

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", data) + chunk(b"IEND", b""))


def test_decompression_bombs_under_an_address_space_limit(tmp_path):
    src, refs = tmp_path / "src", tmp_path / "refs"
    src.mkdir()
    refs.mkdir()
    # The largest bomb the decoder takes (32768 wide, 256 MiB of samples): decoded, compared and diagnosed
    # it needs more than the address-space limit below on any number of cores, so every bomb item meets
    # an allocation failure.
    bomb = _bomb_png(32768, 2730)
    for i in range(4):
        (src / f"bomb{i}.png").write_bytes(bomb)
        (refs / f"bomb{i}.png").write_bytes(bomb)
    write_png(src / "small.png")
    write_png(refs / "small.png")
    out = tmp_path / "out"
    code = f"""
        import json, quorvex._native as q
        opts = json.dumps({{"sections": [{{"command": "compare"}}], "concurrency": 16, "timeout_ms": 300000}})
        receipts = q.batch({str(src)!r}, {str(out)!r}, opts, {str(refs)!r})
        print(json.dumps([[r["path"], r["status"], [x.get("error") for x in r["sections"]]] for r in receipts]))
    """
    r = _run_child(code, timeout=600, limit_kb=1200 * 1024)
    assert r.returncode == 0, r.stderr[-2000:]
    rows = {pathlib.Path(p).name: (s, e) for p, s, e in json.loads(r.stdout.splitlines()[-1])}
    assert rows.pop("small.png")[1] == [None]
    assert set(rows) == {f"bomb{i}.png" for i in range(4)}
    # Each bomb fails its own item (decoding refused or out of memory); the run completes.
    assert all(s != "ok" and (e == [] or e[0] is not None) for s, e in rows.values()), rows
    for row in (out / "rows").glob("*.json"):
        json.loads(row.read_text())
    assert (out / "rows.jsonl").exists()


def _page_png(seed, indent=0, width=1280, height=800):
    """A page-like capture: a header bar and lines of word-like dark blocks on a light page."""
    state = seed * 7919 + 17

    def rand(lo, hi):
        nonlocal state
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        return lo + state % (hi - lo)

    blank = b"\0" + bytes([250]) * (width * 3)
    header = b"\0" + bytes([30 + seed % 60, 60, 120]) * width
    rows = [header] * 64 + [blank] * 32
    while len(rows) < height - 40:
        line = bytearray([250]) * (width * 3)
        x = 48 + indent
        while x < width - 120:
            word = rand(12, 90)
            line[x * 3:(x + word) * 3] = bytes([rand(10, 80)]) * (word * 3)
            x += word + rand(6, 14)
        rows += [b"\0" + bytes(line)] * 14 + [blank] * (10 + rand(0, 10))
    rows = (rows + [blank] * height)[:height]

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b""))


def _outcomes(receipts):
    return sorted([pathlib.Path(r["path"]).name, r["status"],
                   [[s["status"], s.get("exit_code"), s.get("error")] for s in r["sections"]]] for r in receipts)


@pytest.mark.parametrize("section", ["compare", "analyze-media"])
@pytest.mark.parametrize("space_kb", [2000000, 4000000], ids=["2 GB", "4 GB"])
def test_real_captures_under_an_address_space_limit_are_never_out_of_memory(tmp_path, section, space_kb):
    src, refs = tmp_path / "src", tmp_path / "refs"
    src.mkdir()
    refs.mkdir()
    for i in range(20):
        (src / f"p{i:02}.png").write_bytes(_page_png(i, indent=i % 3))
        (refs / f"p{i:02}.png").write_bytes(_page_png(i))
    reference = str(refs) if section == "compare" else None
    opts = json.dumps({"sections": [{"command": section}], "concurrency": 16, "timeout_ms": 300000})
    out = tmp_path / "out"
    code = f"""
        import json, quorvex._native as q
        print(json.dumps(q.batch({str(src)!r}, {str(out)!r}, {opts!r}, {reference!r})))
    """
    # Threads of a known stack size, as the module's own threads have.
    r = _run_child(code, timeout=600, limit_kb=space_kb, stack_kb=8192)
    assert r.returncode == 0, r.stderr[-3000:]
    receipts = json.loads(r.stdout.splitlines()[-1])
    # Every input has its receipt, none of them records a shortage, and each is what an unlimited run finds.
    assert len(receipts) == 20 and len(list((out / "rows").glob("*.json"))) == 20
    assert [r["path"] for r in receipts if "out of memory" in json.dumps(r)] == []
    assert _outcomes(receipts) == _outcomes(q.batch(src, tmp_path / "unlimited", opts, reference))


def test_ctrl_c_stops_the_batch_and_leaves_it_resumable(tmp_path):
    src = tmp_path / "src"
    for i in range(300):
        write_png(src / f"f{i:03}.png", 24, 16, seed=i)
    out = tmp_path / "out"
    opts = options(["inspect"], concurrency=1)

    # Ctrl-C is sent from inside the batch, at the point this test picks: a timer keeps a signal
    # pending from before the call, so the batch's first look at pending signals (it takes one every
    # 50 ms while items run; 300 items on one worker take far longer) runs `tick` while the run is in
    # progress. `tick` waits there for a first receipt, then raises SIGINT through Python's own
    # handler, as a terminal would. No thread has to be scheduled in time.
    sent = []

    def tick(signum, frame):
        if sent or not (out / ".batch-lock").exists():
            return  # not yet inside the batch
        signal.setitimer(signal.ITIMER_REAL, 0)
        sent.append(True)
        deadline = time.monotonic() + 60
        while not any((out / "rows").glob("*.json")) and time.monotonic() < deadline:
            time.sleep(0.001)
        signal.raise_signal(signal.SIGINT)

    # A process started in the background of a shell inherits SIGINT ignored; Ctrl-C must reach
    # Python's handler.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler), signal.signal(signal.SIGALRM, tick)
    signal.siginterrupt(signal.SIGALRM, False)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
        with pytest.raises(KeyboardInterrupt):
            q.batch(src, out, opts)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGINT, previous[0])
        signal.signal(signal.SIGALRM, previous[1])
    assert sent
    # The batch stopped before its end, keeping what it finished, with no index written.
    done = receipts_on_disk(out)
    assert 1 <= len(done) < 300
    assert not (out / "rows.jsonl").exists()
    assert not list((out / "rows").glob(".tmp*"))

    # The resume keeps what was finished and runs only the rest: one receipt per input.
    attempts = {p.name for p in (out / "attempts").iterdir()}
    receipts = q.batch(src, out, opts)
    assert sorted(r["path"] for r in receipts) == sorted(str(p) for p in src.iterdir())
    after = receipts_on_disk(out)
    assert len(after) == 300 and {k: after[k] for k in done} == done
    assert len({p.name for p in (out / "attempts").iterdir()} - attempts) == 300 - len(done)
    assert len((out / "rows.jsonl").read_text().splitlines()) == 300


def _plant(tmp_path, kind):
    """Plants a link of one kind of compare-road input; returns the compare flags and the expected text."""
    outside = tmp_path / "outside"
    outside.mkdir()
    if kind == "metadata sidecar":
        (outside / "meta.json").write_text('{"renderer": "secret"}')
        os.symlink(outside / "meta.json", tmp_path / "refs" / "quorvex-meta.json")
        return [], "quorvex-meta.json: symlinks are not followed"
    if kind == "ID sidecar":
        write_png(outside / "ids.png", seed=7)
        (tmp_path / "src" / "a.object-id.json").write_text("{}")
        os.symlink(outside / "ids.png", tmp_path / "src" / "a.object-id.png")
        return [], "ID sidecar is a symlink: "
    # A mask image may be reached through a link only inside the configuration directory.
    cfg = tmp_path / "cfg"
    cfg.mkdir()
    write_png(outside / "m.png", seed=9)
    os.symlink(outside / "m.png", cfg / "m.png")
    (cfg / "run.toml").write_text('mask_mode = "neutralize"\n[[mask]]\nimage = "m.png"\n')
    return ["--config", str(cfg / "run.toml")], 'mask image "m.png" resolves outside the config directory'


@pytest.mark.parametrize("kind", ["metadata sidecar", "ID sidecar", "mask image"])
def test_planted_links_in_the_compare_road_are_refused(tmp_path, kind):
    src, refs = tmp_path / "src", tmp_path / "refs"
    write_png(src / "a.png")
    write_png(refs / "a.png", seed=1)
    flags, expected = _plant(tmp_path, kind)
    out = tmp_path / "out"
    receipts = {pathlib.Path(r["path"]).name: r for r in q.batch(src, out, options([("compare", flags)]), refs)}
    section = receipts["a.png"]["sections"][0]
    assert section["status"] == "partial"
    errors = [e["error"] for e in section["result"]["entries"]]
    assert len(errors) == 1 and expected in errors[0], errors
    # Nothing behind a link reaches the output.
    secrets = {p.read_bytes() for p in (tmp_path / "outside").iterdir()}
    leaked = [p for p in out.rglob("*") if p.is_file() and p.read_bytes() in secrets]
    assert leaked == []

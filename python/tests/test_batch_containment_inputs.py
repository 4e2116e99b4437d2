"""No symbolic link below an input root of the batch is followed: the target of a linked folder below the
source, reference or intake folder is never hashed, copied or compared, and the item says why."""
import hashlib
import os
import pathlib
import struct
import threading
import time
import zlib

import pytest

import quorvex._native as q
from batch_support import intake_file, options, write_png

LINK = "invalid configuration: batch reads only regular files, never symlinks"


def _outputs_holding(out, data):
    """The files below `out` whose bytes are `data`."""
    return [p for p in pathlib.Path(out).rglob("*") if p.is_file() and not p.is_symlink() and p.read_bytes() == data]


@pytest.fixture
def elsewhere(tmp_path):
    """A folder outside every root holding a.png, whose bytes must never reach an output."""
    secret = write_png(tmp_path / "elsewhere" / "a.png", seed=9)
    return secret.parent, secret.read_bytes()


@pytest.mark.parametrize("section", ["compare", "mask-metrics"])
def test_linked_reference_subfolder_is_not_read(tmp_path, elsewhere, section):
    folder, secret = elsewhere
    src, ref, out = tmp_path / "src", tmp_path / "ref", tmp_path / "out"
    write_png(src / "sub" / "a.png")
    write_png(src / "b.png", seed=2)
    write_png(ref / "b.png", seed=2)
    os.symlink(folder, ref / "sub")
    receipts = q.batch(src, out, options([section], concurrency=1), ref)
    linked = next(r for r in receipts if r["path"].endswith("/sub/a.png"))
    # Not hashed, not copied, not compared.
    assert linked["reference"] == str(ref / "sub" / "a.png")
    assert linked["reference_sha256"] is None
    entry = linked["sections"][0]
    assert entry["status"] != "ok"
    if section == "compare":
        assert entry["error"] == LINK
    else:
        assert entry["error"] == (f"failed to decode image {ref / 'sub' / 'a.png'}: "
                                  "evidence input must be a bounded regular file")
    assert _outputs_holding(out, secret) == []
    # The plain item beside it is untouched by the refusal.
    plain = next(r for r in receipts if r["path"].endswith("/b.png"))
    assert plain["reference_sha256"] is not None
    assert plain["sections"][0]["error"] is None


def test_linked_source_subfolder_is_listed_skipped_and_not_read(tmp_path, elsewhere):
    folder, secret = elsewhere
    src, out = tmp_path / "src", tmp_path / "out"
    write_png(src / "real" / "b.png")
    os.symlink(folder, src / "sub")
    receipts = q.batch(src, out, options(["inspect"]))
    assert [(pathlib.Path(r["path"]).relative_to(src).as_posix(), r["status"] == "skipped") for r in receipts] == [
        ("real/b.png", False), ("sub", True)]
    assert all(r["content_sha256"] != hashlib.sha256(secret).hexdigest() for r in receipts)
    assert _outputs_holding(out, secret) == []


def test_intake_file_entries_below_a_linked_folder_are_not_read(tmp_path, elsewhere):
    folder, secret = elsewhere
    lists, out = tmp_path / "lists", tmp_path / "out"
    write_png(lists / "real" / "b.png")
    os.symlink(folder, lists / "sub")
    listing = intake_file(lists / "intake.json", [{"path": "sub/a.png"}, {"path": "real/b.png"}])
    receipts = q.batch(listing, out, options(["inspect"]))
    linked = next(r for r in receipts if r["path"].endswith("/sub/a.png"))
    plain = next(r for r in receipts if r["path"].endswith("/real/b.png"))
    assert linked["content_sha256"] is None
    assert linked["status"] == "corrupt"
    assert linked["probe"]["error"] == LINK
    assert plain["content_sha256"] is not None and plain["status"] != "corrupt"
    assert _outputs_holding(out, secret) == []


def test_linked_capture_layer_folder_is_not_read(tmp_path):
    """The instance dump of a compared input's capture layers sits in a folder that is a link (even one to
    a folder of the same root): refused, never read."""
    src, ref, out = tmp_path / "src", tmp_path / "ref", tmp_path / "out"
    write_png(src / "a.png")
    write_png(ref / "a.png")
    for root in (src, ref):
        (root / "real").mkdir()
        (root / "real" / "a.dump").write_text("{}")
        os.symlink(root / "real", root / "layers")
    config = tmp_path / "run.toml"
    config.write_text('[layers]\ndump = "layers/a.dump"\n')
    receipts = q.batch(src, out, options([("compare", ["--config", str(config)])]), ref)
    entry = receipts[0]["sections"][0]
    report = entry["result"] if isinstance(entry.get("result"), dict) else {}
    errors = [e.get("error") for e in report.get("entries", [])]
    assert errors == ["invalid configuration: evidence input must be a bounded regular file"], entry


def _large_png(width, height, seed):
    """An 8-bit RGB PNG large enough that comparing it takes a while, made quickly."""
    rows = [b"\0" + bytes((x * 7 + y * 13 + seed * 31) & 0xFF for x in range(width * 3)) for y in range(16)]
    data = b"".join(rows[y % 16] for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(data, 1)) + chunk(b"IEND", b""))


def test_folders_swapped_for_links_during_the_run_are_not_read(tmp_path, elsewhere):
    """With one worker, the second item's folders are swapped for links while the first (slow) item is
    compared. Whenever the swap lands, nothing of the target is hashed, copied or compared; when it lands
    before the second item starts (the first takes seconds), that item is refused with the link message."""
    folder, secret = elsewhere
    (folder / "y.png").write_bytes(secret)
    src, ref, out = tmp_path / "src", tmp_path / "ref", tmp_path / "out"
    for root, seed in ((src, 1), (ref, 2)):
        (root / "a").mkdir(parents=True)
        (root / "a" / "x.png").write_bytes(_large_png(2048, 2048, seed))
        write_png(root / "b" / "y.png", seed=3)
    swapped = {}

    def swap_when_the_first_item_starts():
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            attempts = out / "attempts"
            if attempts.is_dir() and any(attempts.iterdir()):
                first_done = any((out / "rows").glob("*.json"))
                for root in (src, ref):
                    os.rename(root / "b", root / "b-old")
                    os.symlink(folder, root / "b")
                swapped["before_first_done"] = not first_done
                return
            time.sleep(0.001)

    watcher = threading.Thread(target=swap_when_the_first_item_starts)
    watcher.start()
    try:
        receipts = q.batch(src, out, options(["compare"], concurrency=1), ref)
    finally:
        watcher.join()
    assert "before_first_done" in swapped
    digest = hashlib.sha256(secret).hexdigest()
    assert all(r["content_sha256"] != digest and r["reference_sha256"] != digest for r in receipts)
    assert _outputs_holding(out, secret) == []
    if swapped["before_first_done"]:
        second = next(r for r in receipts if r["path"].endswith("/b/y.png"))
        assert second["content_sha256"] is None and second["reference_sha256"] is None
        assert second["status"] == "corrupt"
        assert second["probe"]["error"] == LINK

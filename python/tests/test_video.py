"""Video inputs through Analyzer.analyze_media: a clip made by the real ffmpeg
with two scene cuts, frame directories, inputs the tools refuse, and small fake
ffmpeg/ffprobe scripts on PATH for the failures of child processes. No child
process and no temporary frame directory may survive a call."""
import hashlib
import json
import os
import shutil
import stat
import subprocess
import threading

import pytest

from quorvex import _native

FFMPEG = shutil.which("ffmpeg")
needs_ffmpeg = pytest.mark.skipif(FFMPEG is None, reason="ffmpeg is not installed")

CUT_CLIP = [
    # Three scenes of 3 s at 10 fps: a moving test pattern, flat red, colour bars.
    "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=3",
    "-f", "lavfi", "-i", "color=c=red:size=160x120:rate=10:duration=3",
    "-f", "lavfi", "-i", "smptebars=size=160x120:rate=10:duration=3",
    "-filter_complex", "[0:v][1:v][2:v]concat=n=3:v=1:a=0[v]", "-map", "[v]", "-c:v", "libx264", "-pix_fmt", "yuv420p",
]


def ffmpeg(out, *args):
    subprocess.run([FFMPEG, "-nostdin", "-v", "error", *args, str(out)], check=True)
    return out


def children():
    """Pids whose parent is this process."""
    me = os.getpid()
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == me:
            out.append(int(name))
    return out


@pytest.fixture
def analyzer():
    return _native.Analyzer()


@pytest.fixture
def tmpdir_env(tmp_path, monkeypatch):
    """A private TMPDIR, checked empty after the test (no frames left behind)."""
    d = tmp_path / "tmp"
    d.mkdir()
    monkeypatch.setenv("TMPDIR", str(d))
    yield d
    assert list(d.iterdir()) == []
    assert children() == []


@pytest.fixture(scope="module")
def cut_clip(tmp_path_factory):
    if FFMPEG is None:
        pytest.skip("ffmpeg is not installed")
    return ffmpeg(tmp_path_factory.mktemp("clip") / "cuts.mp4", *CUT_CLIP)


@needs_ffmpeg
def test_keyframes_at_the_cuts_and_a_record_per_keyframe(analyzer, cut_clip, tmpdir_env):
    record = analyzer.analyze_media(str(cut_clip))
    assert record["schema"] == "quorvex-media-record.v1"
    video = record["video"]
    assert video["status"] == "ok"
    summary = video["data"]["summary"]
    assert summary["schema"] == "quorvex-keyframes.v1"
    assert summary["duration_basis"] == "ffprobe format duration"
    assert summary["samples"] == 9
    assert [(s["start_sample"], s["end_sample"]) for s in summary["shots"]] == [(0, 3), (3, 6), (6, 9)]
    assert [k["sample"] for k in summary["keyframes"]] == [1, 4, 7]
    assert [k["path"] for k in summary["keyframes"]] == ["keyframe:1", "keyframe:4", "keyframe:7"]
    entries = video["data"]["keyframe_records"]
    assert [e["timestamp_seconds"] for e in entries] == [1.0, 4.0, 7.0]
    for entry, key in zip(entries, summary["keyframes"]):
        inner = entry["record"]
        assert inner["identity"]["data"]["sha256"] == key["sha256"]
        assert inner["quality"]["status"] == "ok"
        assert inner["video"]["status"] == "skipped"
    identity = record["identity"]["data"]
    digest = hashlib.sha256(cut_clip.read_bytes()).hexdigest()
    assert identity == {
        "dimensions": [{"height": 120, "width": 160}],
        "directory_hash_basis": "ordered sampled encoded hashes plus declared sample rate",
        "duration_seconds": summary["duration_seconds"],
        "kind": "video",
        "sha256": digest,
    }
    assert summary["provenance"]["decoder"]["source_sha256"] == digest
    # The first keyframe's record is the frame; its image sections point to the keyframe records.
    for name in ("metadata", "quality", "focal", "text", "fingerprints", "embeddings", "description"):
        assert record[name]["status"] == "skipped"
        assert record[name]["reason"] == "see video.keyframe_records"
    # No local path leaves the call.
    assert str(tmpdir_env) not in json.dumps(record)


def write_png(path, rgb):
    import struct
    import zlib
    raw = b"".join(b"\x00" + bytes(rgb) * 8 for _ in range(8))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 8, 8, 8, 2, 0, 0, 0))
                     + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def test_frame_directory(analyzer, tmp_path, tmpdir_env):
    for name in ("a.png", "b.png", "c.png"):
        write_png(tmp_path / "frames" / name, (10, 120, 200))
    record = analyzer.analyze_media(tmp_path / "frames")
    summary = record["video"]["data"]["summary"]
    assert [k["sample"] for k in summary["keyframes"]] == [1]
    assert summary["keyframes"][0]["path"] == "keyframe:1"
    assert len(record["video"]["data"]["keyframe_records"]) == 1
    identity = record["identity"]["data"]
    basis = json.dumps({"sample_fps": 1.0, "sampled_frames_sha256": summary["provenance"]["sampled_frames_sha256"]},
                       separators=(",", ":"))
    assert identity["sha256"] == hashlib.sha256(basis.encode()).hexdigest()
    assert identity["dimensions"] is None and identity["kind"] == "video"
    # The caller's frames are only read.
    assert sorted(p.name for p in (tmp_path / "frames").iterdir()) == ["a.png", "b.png", "c.png"]


def test_keyframe_records_carry_their_tile_statistics(analyzer, tmp_path, tmpdir_env):
    write_png(tmp_path / "frames" / "a.png", (10, 120, 200))
    record = analyzer.analyze_media(tmp_path / "frames", quality_tile_size=4)
    inner = record["video"]["data"]["keyframe_records"][0]["record"]
    tiles = inner["quality"]["data"]["spatial"]["tiles"]
    assert [t["rect_px"] for t in tiles] == [[0, 0, 4, 4], [4, 0, 4, 4], [0, 4, 4, 4], [4, 4, 4, 4]]
    assert record["quality"]["status"] == "skipped"
    alone = analyzer.analyze_media((tmp_path / "frames" / "a.png").read_bytes(), quality_tile_size=4)
    assert inner["quality"]["data"] == alone["quality"]["data"]


@needs_ffmpeg
@pytest.mark.parametrize("name, make, error, code, message", [
    ("audio.mp4", ["-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac"], _native.AnalysisError,
     "video_decode_failed", "external decoder failed; no stderr or input URL logged"),
    ("empty.mp4", None, _native.AnalysisError,
     "video_decode_failed", "external decoder failed; no stderr or input URL logged"),
    ("long.mkv", ["-f", "lavfi", "-i", "color=c=blue:size=32x32:rate=1:duration=601", "-c:v", "ffv1"],
     _native.InputError, "invalid_video_input", "video duration must be <=600 seconds"),
    ("corrupt.mov", b"\x00\x00\x00\x18ftypqt  " + bytes(range(256)) * 8, _native.AnalysisError,
     "video_decode_failed", "external decoder failed; no stderr or input URL logged"),
])
def test_inputs_the_tools_refuse(analyzer, tmp_path, tmpdir_env, name, make, error, code, message):
    path = tmp_path / name
    if isinstance(make, list):
        ffmpeg(path, *make)
    else:
        path.write_bytes(make or b"")
    with pytest.raises(error) as e:
        analyzer.analyze_media(str(path))
    assert e.value.code == code
    assert e.value.args[0] == message


@pytest.fixture(scope="module")
def other_clip(tmp_path_factory):
    """A real clip elsewhere on disk that a hostile input may name."""
    if FFMPEG is None:
        pytest.skip("ffmpeg is not installed")
    return ffmpeg(tmp_path_factory.mktemp("elsewhere") / "secret.mkv",
                  "-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=2", "-c:v", "ffv1")


def hls_playlist(folder, other):
    return ("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n"
            f"{other}\n#EXT-X-ENDLIST\n").encode()


def concat_script(folder, other):
    # Named relative to the script, so that the demuxer's safe mode lets it through.
    (folder / "secret.mkv").write_bytes(other.read_bytes())
    return b"ffconcat version 1.0\nfile secret.mkv\nduration 2.0\n"


def image_pattern(folder, other):
    # A still image under a video name, next to numbered files a pattern would read.
    write_png(folder / "frame1.mp4", (250, 0, 0))
    return (folder / "frame1.mp4").read_bytes()


@needs_ffmpeg
@pytest.mark.parametrize("name, make, container", [
    ("playlist.mp4", hls_playlist, "hls"),
    ("script.mp4", concat_script, "concat"),
    ("frame%d.mp4", image_pattern, "png_pipe"),
])
def test_a_video_is_one_file_in_a_real_container(analyzer, other_clip, tmp_path, tmpdir_env, name, make, container):
    folder = tmp_path / "upload"
    folder.mkdir()
    path = folder / name
    path.write_bytes(make(folder, other_clip))
    with pytest.raises(_native.InputError) as e:
        analyzer.analyze_media(str(path))
    assert e.value.code == "invalid_video_input"
    assert e.value.args[0] == f"video container format {container} is not accepted"
    # The clip named by the input is still decodable on its own: the refusal is the input's.
    own = analyzer.analyze_media(str(other_clip))
    assert own["video"]["status"] == "ok"


# ---------------------------------------------------------------------------
# Fake tools on PATH.

PROBE_OK = '{"streams":[{"width":8,"height":8}],"format":{"format_name":"matroska,webm","duration":"3.0"}}'


def fake_tools(tmp_path, probe, sampler=""):
    """ffprobe runs `probe`; ffmpeg copies three prepared frames next to its
    output pattern, then runs `sampler`."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir(exist_ok=True)
    frames = tmp_path / "prepared"
    for i, rgb in enumerate([(200, 0, 0), (200, 0, 0), (0, 0, 200)]):
        write_png(frames / f"{i + 1:06d}.png", rgb)
    scripts = {
        "ffprobe": probe,
        "ffmpeg": f'for a; do last=$a; done\ncp "{frames}"/*.png "${{last%/*}}"/\n{sampler}',
    }
    for name, body in scripts.items():
        p = bin_dir / name
        p.write_text("#!/bin/sh\nPATH=/usr/bin:/bin\n" + body + "\n")
        p.chmod(p.stat().st_mode | stat.S_IXUSR)
    return bin_dir


@pytest.mark.parametrize("probe, sampler, error, code, message", [
    (f"printf '%s' '{PROBE_OK}'", "", None, None, None),
    ("exit 2", "", _native.AnalysisError, "video_decode_failed",
     "external decoder failed; no stderr or input URL logged"),
    ("kill -SEGV $$", "", _native.AnalysisError, "video_decode_failed",
     "external decoder failed; no stderr or input URL logged"),
    # Past the cap on standard output, the same message whether the child has exited or still runs.
    ("head -c 1048577 /dev/zero", "", _native.AnalysisError, "video_decode_failed", "decoder output limit"),
    ("head -c 1048577 /dev/zero; exec sleep 60", "", _native.AnalysisError, "video_decode_failed",
     "decoder output limit"),
    ("head -c 1048577 /dev/zero >&2; exec sleep 60", "", _native.AnalysisError, "video_decode_failed",
     "external decoder deadline/output limit"),
    ("printf '{\"format\": {\"duration\": \"3.0\"'", "", _native.InputError, "invalid_json", None),
    ("printf '{\"format\": {\"format_name\": \"avi\", \"duration\": 3.0}}'", "", _native.InputError,
     "invalid_video_input", "video duration unavailable"),
    ("printf '{\"format\": {\"format_name\": \"hls\", \"duration\": \"3.0\"}}'", "", _native.InputError,
     "invalid_video_input", "video container format hls is not accepted"),
    (f"printf '%s' '{PROBE_OK}'", "p=${11#file:}; printf x >> \"$p\"", _native.AnalysisError, "video_decode_failed",
     "video changed during external decoding"),
    (f"printf '%s' '{PROBE_OK}'", "head -c 1048577 /dev/zero >&2; exec sleep 60", _native.AnalysisError,
     "video_decode_failed", "external decoder deadline/output limit"),
])
def test_fake_tools(analyzer, tmp_path, tmpdir_env, monkeypatch, probe, sampler, error, code, message):
    clip = tmp_path / "clip.webm"
    clip.write_bytes(b"stand-in for a video")
    monkeypatch.setenv("PATH", str(fake_tools(tmp_path, probe, sampler)))
    if error is None:
        record = analyzer.analyze_media(clip)
        assert record["identity"]["data"]["sha256"] == hashlib.sha256(b"stand-in for a video").hexdigest()
        assert record["identity"]["data"]["dimensions"] == [{"height": 8, "width": 8}]
        assert [k["sample"] for k in record["video"]["data"]["summary"]["keyframes"]] == [0, 2]
        return
    with pytest.raises(error) as e:
        analyzer.analyze_media(clip)
    assert e.value.code == code
    if message is not None:
        assert e.value.args[0] == message
    else:
        assert "line 1 column" in e.value.args[0]


def test_missing_tools(analyzer, tmp_path, tmpdir_env, monkeypatch):
    clip = tmp_path / "clip.mkv"
    clip.write_bytes(b"x")
    monkeypatch.setenv("PATH", str(tmp_path / "nothing-here"))
    with pytest.raises(_native.ModelError) as e:
        analyzer.analyze_media(str(clip))
    assert e.value.code == "video_decode_unavailable"
    assert e.value.args[0] == ("invalid configuration: missing optional dependencies: requires ffmpeg on PATH, "
                               "ffprobe on PATH; fix: brew install ffmpeg dav1d; or supply numbered PNG frames")


@needs_ffmpeg
def test_concurrent_video_analyses_do_not_interfere(analyzer, cut_clip, tmp_path, tmpdir_env):
    other = ffmpeg(tmp_path / "other.mkv", "-f", "lavfi", "-i", "smptebars=size=64x48:rate=5:duration=2",
                   "-c:v", "ffv1")
    expected = {p: analyzer.analyze_media(str(p)) for p in (cut_clip, other)}
    results, failures = [], []

    def work(p):
        try:
            results.append((p, analyzer.analyze_media(str(p))))
        except Exception as exc:  # pragma: no cover - reported below
            failures.append(exc)

    threads = [threading.Thread(target=work, args=(p,)) for p in [cut_clip, other] * 3]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert len(results) == 6

    def stable(record):
        # Timings differ from run to run; everything else must not.
        text = json.dumps(record, sort_keys=True)
        out = json.loads(text)

        def strip(v):
            if isinstance(v, dict):
                return {k: strip(x) for k, x in v.items() if k != "timing_ms"}
            if isinstance(v, list):
                return [strip(x) for x in v]
            return v
        return strip(out)

    for p, record in results:
        assert stable(record) == stable(expected[p])

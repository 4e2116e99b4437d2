"""The watermark section through batch(): the report it returns and its refusals."""
import hashlib
import pathlib
import struct
import zlib

import pytest

from quorvex import _native

from batch_support import options, write_png

INVALID = "invalid configuration: "

ABSENCE = (
    "No detected watermark does not establish human origin, absence of AI generation, or authenticity. "
    "Decoders cover only named compatible schemes; cropping, resizing and encoding may destroy markers. "
    "Recovered payloads do not authenticate a generator or signer."
)
TRUSTMARK = {
    "scheme": "trustmark",
    "status": "unavailable",
    "payload_hex": None,
    "confidence": None,
    "interpretation": "TrustMark decoder not selected. Use --trustmark with an explicitly provisioned model and "
    "runtime; quorvex models pull trustmark; quorvex models pull runtime.",
    "provenance": None,
}


def uniform_png(path, width, height, rgb=(40, 90, 200)):
    """An 8-bit RGB PNG of one colour."""
    rows = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


def run_section(tmp_path, image, args):
    [r] = _native.batch(image.parent, tmp_path / "out", options([("watermark", args)]))
    return r["sections"][0]


def test_report_without_expected_message(tmp_path):
    img = write_png(tmp_path / "src" / "a.png", 16, 16)
    section = run_section(tmp_path, img, [])
    assert (section["exit_code"], section["error"]) == (0, None)
    report = section["result"]
    assert report == {
        "schema": "quorvex-watermark.v3",
        "image_sha256": hashlib.sha256(img.read_bytes()).hexdigest(),
        "findings": [TRUSTMARK],
        "absence_limit": ABSENCE,
    }
    assert list(report) == sorted(report)
    assert list(report["findings"][0]) == sorted(report["findings"][0])


@pytest.mark.parametrize("payload, status, payload_hex, confidence", [
    ("00", "detected", "00", 1.0),
    ("0000", "detected", "0000", 1.0),
    ("01", "not_detected", None, 0.0),
])
def test_expected_message_on_a_uniform_image(tmp_path, payload, status, payload_hex, confidence):
    img = uniform_png(tmp_path / "src" / "u.png", 64, 48)
    section = run_section(tmp_path, img, ["--expected-payload", payload])
    assert (section["exit_code"], section["error"]) == (0, None)
    trustmark, dwt = section["result"]["findings"]
    assert trustmark == TRUSTMARK
    assert dwt == {
        "scheme": "invisible-watermark-dwt-dct",
        "status": status,
        "payload_hex": payload_hex,
        "confidence": confidence,
        "interpretation": "Known-message match only, minimum per-bit block agreement; U-channel Haar LL, 4x4 "
        "orthonormal DCT, maximum AC magnitude, step 36. Not generator authentication. Upstream/export parity "
        "remains unqualified.",
        "provenance": None,
    }


def test_too_few_blocks_is_a_finding(tmp_path):
    img = uniform_png(tmp_path / "src" / "small.png", 40, 32)
    section = run_section(tmp_path, img, ["--expected-payload=ab", "--quantization-step", "0.5"])
    assert section["error"] is None
    dwt = section["result"]["findings"][1]
    assert (dwt["status"], dwt["payload_hex"], dwt["confidence"]) == ("unavailable", None, None)
    assert dwt["interpretation"] == "Too few complete blocks for three repetitions of the declared payload."


@pytest.mark.parametrize("args, message", [
    (["--expected-payload", "abc"], "payload needs 1..64 hex-encoded bytes"),
    (["--expected-payload", "xy"], "payload needs 1..64 hex-encoded bytes"),
    (["--expected-payload", "00" * 65], "payload needs 1..64 hex-encoded bytes"),
    (["--expected-payload", "00", "--minimum-agreement", "0.7"], "invalid vision input: legacy watermark settings"),
    (["--expected-payload", "00", "--quantization-step", "0"], "invalid vision input: legacy watermark settings"),
    (["--quantization-step", "fast"], "invalid --quantization-step"),
    (["--expected-payload", "00", "--expected-payload", "01"], "repeated batch flag --expected-payload"),
])
def test_refusals(tmp_path, args, message):
    img = uniform_png(tmp_path / "src" / "u.png", 64, 48)
    section = run_section(tmp_path, img, args)
    assert (section["exit_code"], section["error"]) == (2, INVALID + message)

"""Peak resident memory of one media analysis with fine quality tiles.

Each measurement runs in a child process of its own, which reports its own
peak resident set (resource.getrusage), so no case inherits another's
high-water mark.

    QUORVEX_PKG=build/pkg python3 bench/media_peak_rss.py [--side 4096] [--tile 4]

Cases: the Python call Analyzer().analyze_media(path, quality_tile_size=T)
(the record handed back as Python objects), the same call without tiles, and
a batch of that one image whose analyze-media section asks for the tiles.
"""
import argparse
import json
import os
import pathlib
import struct
import subprocess
import sys
import tempfile
import zlib


def png(path, side):
    """A side x side RGB PNG with smooth gradients and fine texture."""
    rows = []
    for y in range(side):
        row = bytearray(b"\x00")
        for x in range(side):
            row += bytes(((x * 7 + y) & 255, (y * 5 + (x ^ y)) & 255, ((x * y) >> 6) & 255))
        rows.append(bytes(row))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    head = struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(b"".join(rows), 1))
                     + chunk(b"IEND", b""))


CHILD = r"""
import json, resource, sys
from quorvex import _native
case, image, tile, work = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
if case == "python":
    record = _native.Analyzer().analyze_media(image, quality_tile_size=tile)
    print(len(record["quality"]["data"]["spatial"]["tiles"]))
elif case == "python-no-tiles":
    record = _native.Analyzer().analyze_media(image)
    print(record["quality"]["status"])
else:
    options = json.dumps({"sections": [{"command": "analyze-media", "args": ["--options", work + "/options.json"]}],
                          "concurrency": 1, "timeout_ms": 300000})
    receipts = _native.batch(work + "/in", work + "/out", options)
    print(receipts[0]["sections"][0].get("status"), receipts[0]["sections"][0].get("error"))
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def measure(case, image, tile, work):
    done = subprocess.run([sys.executable, "-c", CHILD, case, str(image), str(tile), str(work)],
                          capture_output=True, text=True, check=True)
    said, peak_kib = done.stdout.strip().rsplit("\n", 1)
    return int(peak_kib) / 1024, said


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--side", type=int, default=4096)
    parser.add_argument("--tile", type=int, default=4)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        (work / "in").mkdir()
        image = work / "in" / "big.png"
        png(image, args.side)
        (work / "options.json").write_text(json.dumps({"quality_tile_size": args.tile}))
        for case in ("python-no-tiles", "python", "batch"):
            peak, said = measure(case, image, args.tile, work)
            print(f"{case:16} peak {peak:7.0f} MiB   ({said})")


if __name__ == "__main__":
    main()

"""Small fixtures for the batch tests: PNG files written without any imaging library."""
import json
import pathlib
import struct
import zlib


def png_bytes(width, height, seed=0, channels=3):
    """An 8-bit RGB (or RGBA with channels=4) PNG whose pixels depend on `seed`."""
    colour_type = {3: 2, 4: 6}[channels]
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            v = (x * 7 + y * 13 + seed * 31) & 0xFF
            px = [v, (v + seed) & 0xFF, (255 - v) & 0xFF, 255][:channels]
            rows.extend(px)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows))) + chunk(b"IEND", b"")


def png_size(data):
    """(width, height) of PNG bytes."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])


def write_png(path, width=8, height=6, seed=0):
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(png_bytes(width, height, seed))
    return path


def options(sections=None, concurrency=2, timeout_ms=30000):
    """Options text with the given sections (names, or (name, args) pairs)."""
    secs = []
    for s in sections or ["inspect"]:
        if isinstance(s, str):
            secs.append({"command": s})
        else:
            secs.append({"command": s[0], "args": list(s[1])})
    return json.dumps({"sections": secs, "concurrency": concurrency, "timeout_ms": timeout_ms})


def intake_file(path, inputs):
    path = pathlib.Path(path)
    path.write_text(json.dumps({"schema": "quorvex-batch-input.v1", "inputs": inputs}))
    return path


def receipts_on_disk(out):
    rows = pathlib.Path(out) / "rows"
    return {p.name: p.read_bytes() for p in rows.glob("*.json")}

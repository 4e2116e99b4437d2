"""A fixed set of baseline / capture pairs with the usual kinds of change, built from formulas only."""
import struct
import zlib

import numpy as np


def png_bytes(pixels):
    """PNG bytes of an (h, w, 3|4) array: uint8 gives 8-bit samples, uint16 16-bit."""
    h, w, c = pixels.shape
    depth = 16 if pixels.dtype == np.uint16 else 8
    data = pixels.astype(">u2" if depth == 16 else "u1").tobytes()
    row = w * c * depth // 8
    raw = b"".join(b"\x00" + data[y * row:(y + 1) * row] for y in range(h))

    def chunk(tag, body):
        return struct.pack(">I", len(body)) + tag + body + struct.pack(">I", zlib.crc32(tag + body))

    header = struct.pack(">IIBBBBB", w, h, depth, {3: 2, 4: 6}[c], 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b"")


def _hash(x, y, salt):
    """Deterministic integer noise in 0..255."""
    v = (x.astype(np.uint64) * 73856093) ^ (y.astype(np.uint64) * 19349663) ^ np.uint64(salt * 83492791)
    v = (v ^ (v >> np.uint64(13))) * np.uint64(0x5bd1e995) & np.uint64(0xFFFFFFFF)
    return ((v >> np.uint64(7)) & np.uint64(0xFF)).astype(np.int64)


def page(w, h, glyph_width=2, shift_block=0, colour=(40, 90, 200), hide=False):
    """A page-like picture: gradient background, a header bar, text-like strokes, a coloured block."""
    y, x = np.mgrid[0:h, 0:w]
    img = np.empty((h, w, 3), np.int64)
    img[..., 0] = 235 - (y * 20) // h
    img[..., 1] = 238 - (x * 16) // w
    img[..., 2] = 242
    img[: h // 8] = (30, 34, 48)
    # Text lines: strokes whose width is the "font".
    for line in range(4):
        top = h // 4 + line * (h // 12)
        band = (y >= top) & (y < top + h // 20)
        strokes = ((x // 3 + line * 5) % 9) < glyph_width
        words = ((x // 37 + line) % 5) != 0
        img[band & strokes & words & (x > w // 10) & (x < w * 2 // 3)] = (20, 20, 20)
    if not hide:
        bx, by, bw, bh = w * 7 // 10 + shift_block, h // 3, w // 6, h // 4
        img[by:by + bh, bx:bx + bw] = colour
    img += ((_hash(x, y, 1) % 3) - 1)[..., None]
    return np.clip(img, 0, 255).astype(np.uint8)


def zoomed(img, factor_num, factor_den):
    h, w, _ = img.shape
    y, x = np.mgrid[0:h, 0:w]
    sy = np.clip((y * factor_den) // factor_num + h // 40, 0, h - 1)
    sx = np.clip((x * factor_den) // factor_num + w // 40, 0, w - 1)
    return img[sy, sx]


def pairs():
    """(name, baseline array, capture array) for every pair of the fixed set."""
    w, h = 320, 200
    base = page(w, h)
    out = [("identical.png", base, base.copy()),
           ("font.png", base, page(w, h, glyph_width=3)),
           ("colour.png", base, page(w, h, colour=(200, 60, 40))),
           ("shifted-block.png", base, page(w, h, shift_block=4)),
           ("hidden.png", base, page(w, h, hide=True)),
           ("zoom.png", base, zoomed(base, 21, 20))]
    tone = np.clip(base.astype(np.int64) + 14, 0, 255).astype(np.uint8)
    out.append(("tone.png", base, tone))
    moved = np.roll(base, (2, 3), axis=(0, 1))
    out.append(("translated.png", base, moved))
    y, x = np.mgrid[0:h, 0:w]
    speckle = base.copy()
    spots = (_hash(x, y, 5) < 3) & (x % 2 == 0)
    speckle[spots] = 255 - speckle[spots]
    out.append(("speckle.png", base, speckle))
    alpha = np.dstack([base, np.full((h, w), 255, np.uint8)])
    faded = alpha.copy()
    faded[h // 2:, : w // 3, 3] = 128
    out.append(("alpha.png", alpha, faded))
    wide = (base.astype(np.uint16) * 257)
    wide_c = wide.copy()
    wide_c[h // 3: h // 2, w // 4: w // 2] += 900
    out.append(("deep.png", wide, wide_c))
    out.append(("resized.png", base, page(w + 16, h)))
    large = page(960, 600)
    out.append(("large-shift.png", large, page(960, 600, shift_block=7, glyph_width=3)))
    # Wider than the shift estimate's fine window: a coarse pass runs first.
    wide = page(1280, 300)
    half_step = (np.roll(wide, (3, 7), axis=(0, 1)).astype(np.int64) + np.roll(wide, (3, 8), axis=(0, 1))) // 2
    out.append(("wide-translated.png", wide, half_step.astype(np.uint8)))
    return out


def write_pairs(root):
    """Writes the pairs as root/R/<name> (baselines) and root/S/<name> (captures)."""
    for name, b, c in pairs():
        for side, arr in (("R", b), ("S", c)):
            (root / side).mkdir(parents=True, exist_ok=True)
            (root / side / name).write_bytes(png_bytes(arr))

"""Independent NumPy computations of the single-image measures of the media
record (perceptual hashes, output-fitness measures, saliency), written from
their published arithmetic: flattening over white, rounded Rec. 709 luma,
triangle-filter resizing in 32-bit floats, a truncated DCT and a Gaussian
surround."""
import math

import numpy as np

F = np.float32


def flatten_over(rgba, grey):
    a = rgba[..., 3:4].astype(np.uint32)
    c = rgba[..., :3].astype(np.uint32)
    return ((c * a + grey * (255 - a) + 127) // 255).astype(np.uint8)


def luma(rgb):
    r, g, b = (rgb[..., i].astype(np.uint32) for i in range(3))
    return ((2126 * r + 7152 * g + 722 * b + 5000) // 10000).astype(np.uint8)


def _taps(source, target):
    ratio = F(source) / F(target)
    widening = max(ratio, F(1))
    out = []
    for o in range(target):
        centre = (F(o) + F(0.5)) * ratio
        i0 = min(max(int(np.floor(centre - widening)), 0), source - 1)
        up = int(np.ceil(centre + widening))
        i1 = min(up, source)
        if up <= i0 or i1 <= i0:
            i1 = i0 + 1
        ws = []
        for i in range(i0, i1):
            t = abs((F(i) - (centre - F(0.5))) / widening)
            ws.append(F(1) - t if t < F(1) else F(0))
        total = F(0)
        for w in ws:
            total = total + w
        if total > 0:
            ws = [w / total for w in ws]
        out.append((i0, ws))
    return out


def _round_level(v):
    v = np.clip(v, F(0), F(255)).astype(np.float64)
    fl = np.floor(v)
    return np.where(v - fl >= 0.5, fl + 1, fl).astype(np.uint8)


def resize(plane, tw, th):
    """Triangle resize of an (h, w) or (h, w, c) uint8 plane."""
    h, w = plane.shape[:2]
    if (w, h) == (tw, th):
        return plane.copy()
    src = plane.astype(F)
    mid = np.zeros((th,) + src.shape[1:], dtype=F)
    for o, (i0, ws) in enumerate(_taps(h, th)):
        acc = np.zeros(src.shape[1:], dtype=F)
        for k, wt in enumerate(ws):
            acc = acc + wt * src[i0 + k]
        mid[o] = acc
    out = np.zeros((th, tw) + src.shape[2:], dtype=F)
    for o, (i0, ws) in enumerate(_taps(w, tw)):
        acc = np.zeros((th,) + src.shape[2:], dtype=F)
        for k, wt in enumerate(ws):
            acc = acc + wt * mid[:, i0 + k]
        out[:, o] = acc
    return _round_level(out)


def gaussian_blur(plane, sigma):
    n = int(max(((F(sigma) - F(0.8)) / F(0.3) + F(1)) * F(2) + F(1), F(3))) | 1
    half = n // 2
    s = float(F(sigma))
    kernel = [F(math.exp(-(x * x) / (2.0 * s * s))) for x in range(-half, half + 1)]
    total = F(0)
    for k in kernel:
        total = total + k
    kernel = [k / total for k in kernel]
    h, w = plane.shape[:2]
    src = plane.astype(F)
    mid = np.zeros_like(src)
    for y in range(h):
        acc = np.zeros(src.shape[1:], dtype=F)
        for i, k in enumerate(kernel):
            acc = acc + k * src[min(max(y + i - half, 0), h - 1)]
        mid[y] = acc
    out = np.zeros_like(src)
    for x in range(w):
        acc = np.zeros((h,) + src.shape[2:], dtype=F)
        for i, k in enumerate(kernel):
            acc = acc + k * mid[:, min(max(x + i - half, 0), w - 1)]
        out[:, x] = acc
    return _round_level(out)


def hashes(rgba):
    lum = luma(flatten_over(rgba, 255))
    a = resize(lum, 8, 8).astype(np.int64).ravel()
    mean = a.sum() / 64.0
    ahash = sum(1 << i for i in range(64) if a[i] > mean)
    d = resize(lum, 9, 8).astype(np.int64)
    dhash = sum(1 << (8 * y + x) for y in range(8) for x in range(8) if d[y, x] > d[y, x + 1])
    p = resize(lum, 32, 32).astype(np.float64)
    c = np.array([[math.cos(((u * (2 * x + 1)) * math.pi) * 0.015625) for x in range(32)] for u in range(8)])
    r = np.zeros((32, 8))
    for x in range(32):
        r = r + p[:, x:x + 1] * c[:, x][None, :]
    f = np.zeros((8, 8))
    for y in range(32):
        f = f + c[:, y][:, None] * r[y][None, :]
    flat = f.ravel()
    median = sorted(flat[1:])[31]
    phash = sum(1 << j for j in range(1, 64) if flat[j] > median)
    return {"ahash": ahash, "dhash": dhash, "phash": phash}


def measures(rgba):
    h, w = rgba.shape[:2]
    n = w * h
    flat = flatten_over(rgba, 255)
    L = luma(flat).astype(np.int64)
    lap = (L[1:-1, :-2] + L[1:-1, 2:] + L[:-2, 1:-1] + L[2:, 1:-1] - 4 * L[1:-1, 1:-1])
    count = float(lap.size)
    mean = float(lap.sum()) / count
    variance = max(float((lap * lap).sum()) / count - mean * mean, 0.0)

    step = max(1, math.ceil(math.sqrt(n / 262144)))
    samples = []
    for y in range(1, h - 1):
        if y % step:
            continue
        for x in range(1, w - 1):
            if x % step:
                continue
            nb = [L[y, x - 1], L[y, x + 1], L[y - 1, x], L[y + 1, x]]
            if max(nb) - min(nb) <= 24:
                samples.append(abs(float(lap[y - 1, x - 1])) * 0.25)
    noise = sorted(samples)[len(samples) // 2] / 0.7541024655634194 if len(samples) >= 32 else None

    edge = None
    if w >= 9 and h >= 9:
        es = max(1, math.ceil(math.sqrt(n / 16384)))
        total, widths = 0.0, 0
        for y in range(4, h - 4, es):
            for x in range(4, w - 4, es):
                gx = abs(int(L[y, x + 1]) - int(L[y, x - 1])) * 0.5
                gy = abs(int(L[y + 1, x]) - int(L[y - 1, x])) * 0.5
                if max(gx, gy) < 8:
                    continue
                line = L[y, x - 4:x + 5] if gx >= gy else L[y - 4:y + 5, x]
                v = [float(line[d + 4]) for d in range(-3, 4)]
                g = [abs(float(line[d + 5]) - float(line[d + 3])) * 0.5 for d in range(-3, 4)]
                if max(g) > 0:
                    total += (max(v) - min(v)) / max(g)
                    widths += 1
        edge = total / widths if widths else None

    dh = np.abs(L[:, 1:] - L[:, :-1])
    dv = np.abs(L[1:, :] - L[:-1, :])
    xs = np.arange(1, w)
    ys = np.arange(1, h)
    grid_sum = int(dh[:, xs % 8 == 0].sum()) + int(dv[ys % 8 == 0, :].sum())
    grid_count = int((xs % 8 == 0).sum()) * h + int((ys % 8 == 0).sum()) * w
    inner_sum = int(dh[:, xs % 8 != 0].sum()) + int(dv[ys % 8 != 0, :].sum())
    inner_count = int((xs % 8 != 0).sum()) * h + int((ys % 8 != 0).sum()) * w
    block = None
    if grid_count and inner_count:
        block = max(grid_sum / grid_count - inner_sum / inner_count, 0.0)
    plateau = 0
    if w >= 4:
        d = dh[:, 1:-1]
        plateau += int(((d >= 3) & (d <= 24) & (L[:, :-3] == L[:, 1:-2]) & (L[:, 3:] == L[:, 2:-1])).sum())
    if h >= 4:
        d = dv[1:-1, :]
        plateau += int(((d >= 3) & (d <= 24) & (L[:-3, :] == L[1:-2, :]) & (L[3:, :] == L[2:-1, :])).sum())

    f = flat.reshape(-1, 3)
    return {
        "laplacian_variance": variance,
        "edge_width_px": edge,
        "noise_sigma": noise,
        "block_boundary_excess": block,
        "occupied_luma_fraction": len(np.unique(L)) / 256,
        "shallow_plateau_step_fraction": plateau / (h * (w - 1) + w * (h - 1)),
        "black_clip_fraction": int((f == 0).all(axis=1).sum()) / n,
        "white_clip_fraction": int((f == 255).all(axis=1).sum()) / n,
        "low_channel_fraction": int((f == 0).sum()) / (3 * n),
        "high_channel_fraction": int((f == 255).sum()) / (3 * n),
        "transparent_fraction": int((rgba[..., 3] != 255).sum()) / n,
    }


def saliency(rgba):
    H, W = rgba.shape[:2]
    mw, mh = max(min(W, 64), 1), max(min(H, 64), 1)
    thumb = resize(flatten_over(rgba, 255), mw, mh)
    sigma = max(F(min(mw, mh)) / F(6), F(1))
    surround = gaussian_blur(thumb, sigma)
    values = []
    total = sx = sy = largest = F(0)
    for y in range(mh):
        for x in range(mw):
            dr, dg, db = (F(thumb[y, x, i]) - F(surround[y, x, i]) for i in range(3))
            c = (dr * dr + dg * dg) + db * db
            nx = (F(x) + F(0.5)) / F(mw)
            ny = (F(y) + F(0.5)) / F(mh)
            e = min(min(nx, F(1) - nx), min(ny, F(1) - ny))
            v = (e * F(0.5) + F(0.75)) * c
            values.append(v)
            total = total + v
            sx = sx + nx * v
            sy = sy + ny * v
            largest = max(largest, v)
    if largest > 0:
        values = [v / largest for v in values]
    informative = bool(largest > F(1) and total > F(0))
    if informative:
        focal = [float((sx / total) * F(W)), float((sy / total) * F(H))]
    else:
        focal = [float(F(W) * F(0.5)), float(F(H) * F(0.5))]
    return {"focal_point": focal, "informative": informative, "map": [float(v) for v in values], "size": [mw, mh]}

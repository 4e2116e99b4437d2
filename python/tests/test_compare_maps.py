import pathlib
import sys
import struct
import zlib

import numpy as np
import pytest

from quorvex import _native

STATS = ["baseline_mean", "candidate_mean", "signed_shift", "relative_shift", "shift_ci_low", "shift_ci_high",
         "baseline_contrast", "candidate_contrast", "variance_ratio", "detail_energy_ratio", "baseline_gap",
         "candidate_gap", "gap_change", "mean_flip", "coarse_mean_flip"]
KEYS = ["flip"] + ["tile_" + s for s in STATS]


def png(pixels):
    """An RGBA (8-bit) or RGB (16-bit) PNG of an (h, w, c) array."""
    h, w, c = pixels.shape
    depth = 16 if pixels.dtype == np.uint16 else 8
    colour = {3: 2, 4: 6}[c]
    data = pixels.astype(">u2" if depth == 16 else "u1").tobytes()
    row = w * c * depth // 8
    raw = b"".join(b"\x00" + data[y * row:(y + 1) * row] for y in range(h))

    def chunk(tag, body):
        return struct.pack(">I", len(body)) + tag + body + struct.pack(">I", zlib.crc32(tag + body))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, colour, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def solid(w, h, v):
    return np.full((h, w, 4), [v, v, v, 255], dtype=np.uint8)


def luminance(rgba):
    f = rgba.astype(np.float64)
    a = f[..., 3] / 255.0
    r, g, b = (a * (f[..., k] / 255.0) for k in range(3))
    return (0.2126 * r + 0.7152 * g) + 0.0722 * b


def test_identical_images_shapes_and_order():
    img = png(solid(100, 50, 77))
    maps = _native.compare_maps(img, img)
    assert list(maps) == KEYS
    assert maps["flip"].shape == (50, 100)
    assert not maps["flip"].any()
    for k in KEYS:
        assert maps[k].dtype == np.dtype("<f4")
        assert maps[k].flags.writeable
    for k in KEYS[1:]:
        assert maps[k].shape == (2, 4), k
    for k in ("tile_baseline_gap", "tile_candidate_gap", "tile_gap_change"):
        assert np.isnan(maps[k]).all()
    assert not np.isnan(maps["tile_baseline_mean"]).any()
    arrays = list(maps.values())
    for i, a in enumerate(arrays):
        for b in arrays[i + 1:]:
            assert not np.shares_memory(a, b)


@pytest.mark.parametrize("w,h,t,grid", [(70, 33, 32, (2, 3)), (8, 8, 4, (2, 2)), (9, 5, 4096, (1, 1)), (1, 1, 4, (1, 1))])
def test_tile_grid_shapes(w, h, t, grid):
    img = png(solid(w, h, 10))
    maps = _native.compare_maps(img, img, tile_size=t)
    assert maps["flip"].shape == (h, w)
    assert maps["tile_mean_flip"].shape == grid


def test_values_against_direct_computation():
    rng = np.random.default_rng(7)
    base = rng.integers(0, 256, size=(40, 52, 4), dtype=np.uint8)
    cand = base.copy()
    cand[:20, :26, :3] = np.clip(cand[:20, :26, :3].astype(int) + 40, 0, 255).astype(np.uint8)
    cand[30:, 40:, 3] = 0  # transparent: counts as black
    t = 16
    maps = _native.compare_maps(png(base), png(cand), t)
    lb, lc = luminance(base), luminance(cand)
    flip = maps["flip"].astype(np.float64)
    assert ((flip >= 0) & (flip <= 1)).all()
    assert (flip[:20, :26] > 0).any()
    for r in range(maps["tile_mean_flip"].shape[0]):
        for c in range(maps["tile_mean_flip"].shape[1]):
            sl = (slice(r * t, (r + 1) * t), slice(c * t, (c + 1) * t))
            b, k = lb[sl], lc[sl]
            n = b.size
            bm, cm = b.mean(), k.mean()
            s = cm - bm
            half = 1.96 * np.sqrt(((k - b - s) ** 2).sum() / max(n - 1, 1) / n)
            want = {
                "baseline_mean": bm, "candidate_mean": cm, "signed_shift": s,
                "relative_shift": s / max(bm, 0.02), "shift_ci_low": s - half, "shift_ci_high": s + half,
                "baseline_contrast": b.std() / max(bm, 0.02), "candidate_contrast": k.std() / max(cm, 0.02),
                "variance_ratio": k.var() / b.var(), "mean_flip": flip[sl].mean(),
            }
            for name, v in want.items():
                assert maps["tile_" + name][r, c] == pytest.approx(v, rel=1e-5, abs=1e-6), (name, r, c)


def test_paths_and_bytes_agree(tmp_path):
    base = solid(30, 20, 40)
    cand = solid(30, 20, 40)
    cand[5:10, 5:10, :3] = 200
    (tmp_path / "b.png").write_bytes(png(base))
    (tmp_path / "c.png").write_bytes(png(cand))
    from_paths = _native.compare_maps(tmp_path / "b.png", str(tmp_path / "c.png"), 8)
    from_bytes = _native.compare_maps(png(base), png(cand), 8)
    assert list(from_paths) == list(from_bytes)
    for k in KEYS:
        np.testing.assert_array_equal(from_paths[k], from_bytes[k])


def test_sixteen_bit_input_is_converted():
    deep = np.full((8, 8, 3), 0x8080, dtype=np.uint16)
    maps = _native.compare_maps(png(deep), png(solid(8, 8, 128)), 4)
    assert not maps["flip"].any()


@pytest.mark.parametrize("make,message", [
    (lambda p: (png(solid(64, 64, 0)), png(solid(64, 65, 0)), 32),
     "^dimensions differ: capture is 64x65, baseline is 64x64$"),
    (lambda p: (png(solid(8, 8, 0)), png(solid(8, 8, 0)), 3),
     "^invalid configuration: invalid spatial policy version/grid/scales$"),
    (lambda p: (png(solid(8, 8, 0)), png(solid(8, 8, 0)), 4097),
     "^invalid configuration: invalid spatial policy version/grid/scales$"),
    (lambda p: (b"not an image", png(solid(8, 8, 0)), 32), "^failed to decode image reference: "),
    (lambda p: (png(solid(8, 8, 0)), b"", 32), "^failed to decode image candidate: "),
    (lambda p: (p / "missing.png", png(solid(8, 8, 0)), 32), "^reading .*missing.png: "),
    (lambda p: (p, png(solid(8, 8, 0)), 32), "^invalid configuration: evidence input must be a bounded regular file$"),
])
def test_failures(tmp_path, make, message):
    ref, cand, tile = make(tmp_path)
    with pytest.raises(_native.InputError, match=message) as info:
        _native.compare_maps(ref, cand, tile)
    assert info.value.code == "invalid_map_input"


def test_symlinked_path_is_refused(tmp_path):
    (tmp_path / "real.png").write_bytes(png(solid(4, 4, 0)))
    (tmp_path / "link.png").symlink_to(tmp_path / "real.png")
    with pytest.raises(_native.InputError, match="bounded regular file"):
        _native.compare_maps(pathlib.Path(tmp_path / "link.png"), tmp_path / "real.png")


@pytest.mark.parametrize("ref,cand,tile", [
    (png(solid(8, 8, 0)), png(solid(8, 8, 0)), 32),
    (b"not an image", png(solid(8, 8, 0)), 32),
    (png(solid(8, 8, 0)), png(solid(8, 9, 0)), 32),
    (png(solid(8, 8, 0)), png(solid(8, 8, 0)), 3),
    (12, png(solid(8, 8, 0)), 32),
    (png(solid(8, 8, 0)), "bad\0path", 32),
])
def test_without_numpy_its_import_error_comes_first(monkeypatch, ref, cand, tile):
    monkeypatch.setitem(sys.modules, "numpy", None)
    with pytest.raises(ImportError):
        _native.compare_maps(ref, cand, tile)


def test_many_calls_side_by_side_give_equal_maps():
    import concurrent.futures
    rng = np.random.default_rng(3)
    base = rng.integers(0, 256, size=(60, 90, 4), dtype=np.uint8)
    cand = base.copy()
    cand[10:30, 20:50, :3] //= 2
    a, b = png(base), png(cand)
    first = _native.compare_maps(a, b, 8)
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for maps in pool.map(lambda _: _native.compare_maps(a, b, 8), range(8)):
            assert list(maps) == KEYS
            for k in KEYS:
                np.testing.assert_array_equal(maps[k], first[k])
                assert maps[k].flags.owndata is first[k].flags.owndata
                assert maps[k].base is not None and maps[k].base.flags.owndata

#include "general/assessment.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "compare.hpp"
#include "image/parallel.hpp"
#include "image/resample.hpp"

namespace quorvex::general::assessment {

namespace {

constexpr uint64_t kMaxPixels = 16'777'216;

// max(1, ceil(sqrt(n / d)))
size_t sampling_step(size_t n, double d) {
  const double s = std::ceil(std::sqrt(static_cast<double>(n) / d));
  return s < 1.0 ? 1 : static_cast<size_t>(s);
}

}  // namespace

Result<Measures> assess(const image::RgbaImage& raster) {
  const size_t w = raster.width, h = raster.height;
  if (w < 3 || h < 3 || size_t(w) * h > kMaxPixels) return fail(Error::invalid_configuration(std::string(kTooSmall)));
  const image::RgbImage flat = compare::flatten_over(raster, 255);
  return assess(raster, flat, image::luma_plane(flat));
}

namespace {

// Whole-number sums of a band of rows. Every sum is a whole number far below
// 2^53, so adding the bands in any order gives the same doubles as one
// sequential pass.
struct Sums {
  int64_t lap = 0, lap_squares = 0, lap_count = 0;
  int64_t grid = 0, grid_count = 0, inner = 0, inner_count = 0, plateau = 0;
  uint64_t black = 0, white = 0, low = 0, high = 0, transparent = 0;
  std::array<bool, 256> seen{};
  std::vector<double> noise;

  void add(const Sums& o) {
    lap += o.lap;
    lap_squares += o.lap_squares;
    lap_count += o.lap_count;
    grid += o.grid;
    grid_count += o.grid_count;
    inner += o.inner;
    inner_count += o.inner_count;
    plateau += o.plateau;
    black += o.black;
    white += o.white;
    low += o.low;
    high += o.high;
    transparent += o.transparent;
    for (size_t i = 0; i < 256; ++i) seen[i] = seen[i] || o.seen[i];
    noise.insert(noise.end(), o.noise.begin(), o.noise.end());
  }
};

}  // namespace

Result<Measures> assess(const image::RgbaImage& raster, const image::RgbImage& flat, std::span<const uint8_t> lum) {
  const size_t w = raster.width, h = raster.height, n = w * h;
  if (w < 3 || h < 3 || n > kMaxPixels) return fail(Error::invalid_configuration(std::string(kTooSmall)));
  const size_t noise_step = sampling_step(n, 262144.0);
  auto L = [&](size_t x, size_t y) -> int { return lum[y * w + x]; };

  Sums total;
  std::mutex merge;
  image::parallel_rows(h, w, [&](size_t y0, size_t y1) {
    Sums s;
    for (size_t y = y0; y < y1; ++y) {
      const uint8_t* row = lum.data() + y * w;
      // Laplacian of the interior, with noise candidates on a sparse grid.
      if (y >= 1 && y + 1 < h) {
        const uint8_t* up = row - w;
        const uint8_t* down = row + w;
        // Noise candidates sit where x and y are multiples of the step.
        size_t next_noise = y % noise_step == 0 ? noise_step : SIZE_MAX;
        for (size_t x = 1; x + 1 < w; ++x) {
          const int l = row[x - 1], r = row[x + 1], u = up[x], d = down[x];
          const int lap = l + r + u + d - 4 * row[x];
          s.lap += lap;
          s.lap_squares += int64_t(lap) * lap;
          if (x == next_noise) {
            next_noise += noise_step;
            const int span = std::max({l, r, u, d}) - std::min({l, r, u, d});
            if (span <= 24) s.noise.push_back(std::fabs(static_cast<double>(lap)) * 0.25);
          }
        }
        s.lap_count += int64_t(w - 2);
      }
      // Horizontal pairs: block boundaries and shallow plateau steps.
      for (size_t x = 1; x < w; ++x) {
        const int d = std::abs(row[x] - row[x - 1]);
        if (x % 8 == 0) {
          s.grid += d;
          ++s.grid_count;
        } else {
          s.inner += d;
          ++s.inner_count;
        }
        if (x >= 2 && x + 1 < w && d >= 3 && d <= 24 && row[x - 2] == row[x - 1] && row[x + 1] == row[x]) ++s.plateau;
      }
      // Vertical pairs ending on this row.
      if (y >= 1) {
        const uint8_t* up = row - w;
        const bool on_grid = y % 8 == 0;
        const bool plateau_row = y >= 2 && y + 1 < h;
        for (size_t x = 0; x < w; ++x) {
          const int d = std::abs(row[x] - up[x]);
          if (on_grid) {
            s.grid += d;
            ++s.grid_count;
          } else {
            s.inner += d;
            ++s.inner_count;
          }
          if (plateau_row && d >= 3 && d <= 24 && L(x, y - 2) == up[x] && L(x, y + 1) == row[x]) ++s.plateau;
        }
      }
      // Tonal occupancy, clipping and transparency.
      const uint8_t* p = flat.data.data() + y * w * 3;
      const uint8_t* a = raster.data.data() + y * w * 4 + 3;
      for (size_t x = 0; x < w; ++x, p += 3, a += 4) {
        s.seen[row[x]] = true;
        s.black += (p[0] == 0 && p[1] == 0 && p[2] == 0);
        s.white += (p[0] == 255 && p[1] == 255 && p[2] == 255);
        s.low += (p[0] == 0) + (p[1] == 0) + (p[2] == 0);
        s.high += (p[0] == 255) + (p[1] == 255) + (p[2] == 255);
        s.transparent += *a != 255;
      }
    }
    std::lock_guard lock(merge);
    total.add(s);
  });

  Measures m;
  const double count = static_cast<double>(total.lap_count);
  const double mean = static_cast<double>(total.lap) / count;
  m.laplacian_variance = std::max(static_cast<double>(total.lap_squares) / count - mean * mean, 0.0);
  if (total.noise.size() >= 32) {
    std::sort(total.noise.begin(), total.noise.end());
    m.noise_sigma = total.noise[total.noise.size() / 2] / kNoiseScale;
  }

  // Edge widths at sampled strong gradients, in row-major order.
  if (w >= 9 && h >= 9) {
    const size_t step = sampling_step(n, 16384.0);
    double widths = 0.0;
    size_t edges = 0;
    for (size_t y = 4; y < h - 4; y += step) {
      for (size_t x = 4; x < w - 4; x += step) {
        const double gx = std::abs(L(x + 1, y) - L(x - 1, y)) * 0.5;
        const double gy = std::abs(L(x, y + 1) - L(x, y - 1)) * 0.5;
        if (std::max(gx, gy) < 8.0) continue;
        const bool along_row = gx >= gy;
        auto at = [&](long d) {
          return along_row ? L(static_cast<size_t>(long(x) + d), y) : L(x, static_cast<size_t>(long(y) + d));
        };
        double vmax = -INFINITY, vmin = INFINITY, gmax = 0.0;
        for (long d = -3; d <= 3; ++d) {
          const double v = at(d);
          const double g = std::abs(at(d + 1) - at(d - 1)) * 0.5;
          vmax = std::max(vmax, v);
          vmin = std::min(vmin, v);
          gmax = std::max(gmax, g);
        }
        if (gmax > 0.0) {
          widths += (vmax - vmin) / gmax;
          ++edges;
        }
      }
    }
    if (edges > 0) m.edge_width_px = widths / static_cast<double>(edges);
  }

  if (total.grid_count > 0 && total.inner_count > 0)
    m.block_boundary_excess = std::max(static_cast<double>(total.grid) / static_cast<double>(total.grid_count) -
                                           static_cast<double>(total.inner) / static_cast<double>(total.inner_count),
                                       0.0);
  m.shallow_plateau_step_fraction =
      static_cast<double>(total.plateau) / static_cast<double>(h * (w - 1) + w * (h - 1));
  m.occupied_luma_fraction =
      static_cast<double>(std::count(total.seen.begin(), total.seen.end(), true)) / 256.0;
  const double dn = static_cast<double>(n);
  m.black_clip_fraction = static_cast<double>(total.black) / dn;
  m.white_clip_fraction = static_cast<double>(total.white) / dn;
  m.low_channel_fraction = static_cast<double>(total.low) / (3.0 * dn);
  m.high_channel_fraction = static_cast<double>(total.high) / (3.0 * dn);
  m.transparent_fraction = static_cast<double>(total.transparent) / dn;
  return m;
}

}  // namespace quorvex::general::assessment

#include "general/assessment.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "compare.hpp"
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
  const size_t w = raster.width, h = raster.height, n = w * h;
  if (w < 3 || h < 3 || n > kMaxPixels) return fail(Error::invalid_configuration(std::string(kTooSmall)));
  const image::RgbImage flat = compare::flatten_over(raster, 255);
  const std::vector<uint8_t> lum = image::luma_plane(flat);
  auto L = [&](size_t x, size_t y) -> int { return lum[y * w + x]; };
  Measures m;

  // Laplacian over the interior, with noise candidates on a sparse grid.
  const size_t noise_step = sampling_step(n, 262144.0);
  double sum = 0.0, squares = 0.0, count = 0.0;
  std::vector<double> noise;
  for (size_t y = 1; y + 1 < h; ++y) {
    for (size_t x = 1; x + 1 < w; ++x) {
      const int l = L(x - 1, y), r = L(x + 1, y), u = L(x, y - 1), d = L(x, y + 1);
      const double lap = static_cast<double>(l + r + u + d - 4 * L(x, y));
      sum += lap;
      squares += lap * lap;
      count += 1.0;
      if (x % noise_step == 0 && y % noise_step == 0) {
        const int span = std::max({l, r, u, d}) - std::min({l, r, u, d});
        if (span <= 24) noise.push_back(std::fabs(lap) * 0.25);
      }
    }
  }
  const double mean = sum / count;
  m.laplacian_variance = std::max(squares / count - mean * mean, 0.0);

  if (noise.size() >= 32) {
    std::sort(noise.begin(), noise.end());
    m.noise_sigma = noise[noise.size() / 2] / kNoiseScale;
  }

  // Edge widths at sampled strong gradients.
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

  // Block boundaries and shallow plateau steps, horizontal then vertical pairs.
  double grid_sum = 0.0, inner_sum = 0.0;
  uint64_t grid_count = 0, inner_count = 0, plateau = 0;
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 1; x < w; ++x) {
      const int d = std::abs(L(x, y) - L(x - 1, y));
      if (x % 8 == 0) {
        grid_sum += d;
        ++grid_count;
      } else {
        inner_sum += d;
        ++inner_count;
      }
      if (x >= 2 && x + 1 < w && d >= 3 && d <= 24 && L(x - 2, y) == L(x - 1, y) && L(x + 1, y) == L(x, y))
        ++plateau;
    }
  }
  // Row-major walk of the vertical pairs: the sums are whole numbers held
  // exactly, so the visiting order does not change them.
  for (size_t y = 1; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) {
      const int d = std::abs(L(x, y) - L(x, y - 1));
      if (y % 8 == 0) {
        grid_sum += d;
        ++grid_count;
      } else {
        inner_sum += d;
        ++inner_count;
      }
      if (y >= 2 && y + 1 < h && d >= 3 && d <= 24 && L(x, y - 2) == L(x, y - 1) && L(x, y + 1) == L(x, y))
        ++plateau;
    }
  }
  if (grid_count > 0 && inner_count > 0)
    m.block_boundary_excess = std::max(grid_sum / static_cast<double>(grid_count) -
                                           inner_sum / static_cast<double>(inner_count),
                                       0.0);
  m.shallow_plateau_step_fraction = static_cast<double>(plateau) / static_cast<double>(h * (w - 1) + w * (h - 1));

  // Tonal occupancy.
  std::array<bool, 256> seen{};
  for (uint8_t v : lum) seen[v] = true;
  m.occupied_luma_fraction = static_cast<double>(std::count(seen.begin(), seen.end(), true)) / 256.0;

  // Clipping over the flattened pixels, transparency over the input.
  uint64_t black = 0, white = 0, low = 0, high = 0, transparent = 0;
  const uint8_t* p = flat.data.data();
  for (size_t i = 0; i < n; ++i, p += 3) {
    black += (p[0] == 0 && p[1] == 0 && p[2] == 0);
    white += (p[0] == 255 && p[1] == 255 && p[2] == 255);
    low += (p[0] == 0) + (p[1] == 0) + (p[2] == 0);
    high += (p[0] == 255) + (p[1] == 255) + (p[2] == 255);
  }
  for (size_t i = 0; i < n; ++i) transparent += raster.data[i * 4 + 3] != 255;
  const double dn = static_cast<double>(n);
  m.black_clip_fraction = static_cast<double>(black) / dn;
  m.white_clip_fraction = static_cast<double>(white) / dn;
  m.low_channel_fraction = static_cast<double>(low) / (3.0 * dn);
  m.high_channel_fraction = static_cast<double>(high) / (3.0 * dn);
  m.transparent_fraction = static_cast<double>(transparent) / dn;
  return m;
}

}  // namespace quorvex::general::assessment

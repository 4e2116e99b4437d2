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
  return assess(raster, flat.data, image::luma_plane(flat));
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

// Row loops add into 32-bit sums over pieces of at most kPiece pixels, each
// piece's sum then added into a 64-bit one. No piece sum can overflow
// (2048 * 1020^2 < 2^31) and all are whole numbers, so the totals are those
// of one 64-bit sum, while 32-bit lanes let the compiler vectorise wider.
constexpr size_t kPiece = 2048;

template <class Piece>
int64_t by_pieces(size_t first, size_t end, Piece&& piece) {
  int64_t total = 0;
  for (size_t x0 = first; x0 < end; x0 += kPiece) total += piece(x0, std::min(end, x0 + kPiece));
  return total;
}

// The planes one band of rows reads.
struct Planes {
  std::span<const uint8_t> lum, flat;
  const image::RgbaImage& raster;
  size_t w, h, noise_step;
};

// The sums of rows [y0, y1). `composited` is scratch for a row that is not
// opaque when `flat` is empty. Inlined into one function per instruction
// form; its sums are whole numbers, the same in every form.
[[gnu::always_inline]] inline void band_sums(const Planes& in, size_t y0, size_t y1, Sums& s,
                                             std::vector<uint8_t>& composited) {
  const std::span<const uint8_t> lum = in.lum, flat = in.flat;
  const image::RgbaImage& raster = in.raster;
  const size_t w = in.w, h = in.h, noise_step = in.noise_step;
  for (size_t y = y0; y < y1; ++y) {
    const uint8_t* row = lum.data() + y * w;
    // Laplacian of the interior (simple loops the compiler vectorises),
    // then the noise candidates where x and y are multiples of the step.
    if (y >= 1 && y + 1 < h) {
      const uint8_t* up = row - w;
      const uint8_t* down = row + w;
      const auto lap = [&](size_t x) {
        return int16_t(int32_t(row[x - 1]) + row[x + 1] + up[x] + down[x] - 4 * int32_t(row[x]));
      };
      // The sum and the sum of squares in one sweep, piece by piece.
      for (size_t x0 = 1; x0 < w - 1; x0 += kPiece) {
        const size_t x1 = std::min(w - 1, x0 + kPiece);
        int32_t sum = 0, squares = 0;
        for (size_t x = x0; x < x1; ++x) {
          const int32_t l = lap(x);
          sum += l;
          squares += l * l;
        }
        s.lap += sum;
        s.lap_squares += squares;
      }
      s.lap_count += int64_t(w - 2);
      if (y % noise_step == 0) {
        for (size_t x = noise_step; x + 1 < w; x += noise_step) {
          const int l = row[x - 1], r = row[x + 1], u = up[x], d = down[x];
          if (std::max({l, r, u, d}) - std::min({l, r, u, d}) <= 24)
            s.noise.push_back(std::fabs(static_cast<double>(l + r + u + d - 4 * row[x])) * 0.25);
        }
      }
    }
    // Horizontal pairs: the steps across grid lines (x = 8, 16, ...) and
    // the others; shallow plateau steps between two flat pairs.
    {
      // Steps 2 .. w - 2 with their plateau tests in one sweep, then the
      // first and the last step.
      int64_t all = std::abs(int32_t(row[1]) - row[0]) + std::abs(int32_t(row[w - 1]) - row[w - 2]);
      int64_t plateau = 0;
      for (size_t x0 = 2; x0 < w - 1; x0 += kPiece) {
        const size_t x1 = std::min(w - 1, x0 + kPiece);
        int32_t sum = 0, count = 0;
        for (size_t x = x0; x < x1; ++x) {
          const int32_t d = std::abs(int32_t(row[x]) - row[x - 1]);
          sum += d;
          count += (d >= 3) & (d <= 24) & (row[x - 2] == row[x - 1]) & (row[x + 1] == row[x]);
        }
        all += sum;
        plateau += count;
      }
      int64_t grid = 0;
      for (size_t x = 8; x < w; x += 8) grid += std::abs(int32_t(row[x]) - row[x - 1]);
      const int64_t pairs = int64_t(w - 1), on_grid = int64_t((w - 1) / 8);
      s.grid += grid;
      s.grid_count += on_grid;
      s.inner += all - grid;
      s.inner_count += pairs - on_grid;
      s.plateau += plateau;
    }
    // Vertical pairs ending on this row.
    if (y >= 1) {
      const uint8_t* up = row - w;
      int64_t all = 0, plateau = 0;
      if (y >= 2 && y + 1 < h) {
        // The steps and their plateau tests in one sweep.
        const uint8_t* up2 = up - w;
        const uint8_t* down = row + w;
        for (size_t x0 = 0; x0 < w; x0 += kPiece) {
          const size_t x1 = std::min(w, x0 + kPiece);
          int32_t sum = 0, count = 0;
          for (size_t x = x0; x < x1; ++x) {
            const int32_t d = std::abs(int32_t(row[x]) - up[x]);
            sum += d;
            count += (d >= 3) & (d <= 24) & (up2[x] == up[x]) & (down[x] == row[x]);
          }
          all += sum;
          plateau += count;
        }
      } else {
        all = by_pieces(0, w, [&](size_t x0, size_t x1) {
          int32_t sum = 0;
          for (size_t x = x0; x < x1; ++x) sum += std::abs(int32_t(row[x]) - up[x]);
          return sum;
        });
      }
      if (y % 8 == 0) {
        s.grid += all;
        s.grid_count += int64_t(w);
      } else {
        s.inner += all;
        s.inner_count += int64_t(w);
      }
      s.plateau += plateau;
    }
    // Grey levels: a row whose range of levels was all seen already adds
    // none (its range is found by a loop the compiler vectorises).
    {
      uint8_t lo = 255, hi = 0;
      for (size_t x = 0; x < w; ++x) {
        lo = std::min(lo, row[x]);
        hi = std::max(hi, row[x]);
      }
      if (std::find(s.seen.begin() + lo, s.seen.begin() + hi + 1, false) != s.seen.begin() + hi + 1)
        for (size_t x = 0; x < w; ++x) s.seen[row[x]] = true;
    }
    // Tonal occupancy, clipping and transparency: counts of one row (at
    // most 4 * 2^24 each), in loops of independent lanes the compiler
    // vectorises.
    {
      const uint8_t* a = raster.data.data() + y * w * 4;
      uint32_t black = 0, white = 0, low = 0, high = 0, transparent = 0;
      for (size_t x = 0; x < w; ++x) transparent += a[4 * x + 3] != 255;
      const uint8_t* p = nullptr;
      if (!flat.empty()) {
        p = flat.data() + y * w * 3;
      } else if (transparent != 0) {
        composited.resize(w * 3);
        image::over_background_row(a, composited.data(), w, 255, nullptr);
        p = composited.data();
      }
      if (p != nullptr) {
        for (size_t i = 0; i < 3 * w; ++i) {
          low += p[i] == 0;
          high += p[i] == 255;
        }
      } else {
        // The raster's own bytes: every alpha is 255, never 0.
        for (size_t i = 0; i < 4 * w; ++i) {
          low += a[i] == 0;
          high += a[i] == 255;
        }
        high -= uint32_t(w);
      }
      // An opaque row's flattened pixels are its raster's: read four bytes
      // apart, which vectorises where three apart does not.
      const auto clipped = [&]<size_t Step>(const uint8_t* q) {
        for (size_t x = 0; x < w; ++x) {
          const uint32_t r = q[Step * x], g = q[Step * x + 1], b = q[Step * x + 2];
          black += (r | g | b) == 0;
          white += (r & g & b) == 255;
        }
      };
      if (transparent == 0) clipped.template operator()<4>(a);
      else clipped.template operator()<3>(p);
      s.black += black;
      s.white += white;
      s.low += low;
      s.high += high;
      s.transparent += transparent;
    }
  }
}

void band_plain(const Planes& in, size_t y0, size_t y1, Sums& s, std::vector<uint8_t>& composited) {
  band_sums(in, y0, y1, s, composited);
}
[[gnu::target("avx2"), gnu::flatten]] void band_avx2(const Planes& in, size_t y0, size_t y1, Sums& s,
                                                    std::vector<uint8_t>& composited) {
  band_sums(in, y0, y1, s, composited);
}
[[gnu::target("avx512f,avx512bw,avx512vl,avx512dq"), gnu::flatten]] void band_avx512(
    const Planes& in, size_t y0, size_t y1, Sums& s, std::vector<uint8_t>& composited) {
  band_sums(in, y0, y1, s, composited);
}

}  // namespace

Result<Measures> assess(const image::RgbaImage& raster, std::span<const uint8_t> flat, std::span<const uint8_t> lum) {
  const size_t w = raster.width, h = raster.height, n = w * h;
  if (w < 3 || h < 3 || n > kMaxPixels) return fail(Error::invalid_configuration(std::string(kTooSmall)));
  const size_t noise_step = sampling_step(n, 262144.0);
  auto L = [&](size_t x, size_t y) -> int { return lum[y * w + x]; };

  const Planes planes{lum, flat, raster, w, h, noise_step};
  const image::KernelForm form = image::kernel_form();
  Sums total;
  std::mutex merge;
  image::parallel_rows(h, w, [&](size_t y0, size_t y1) {
    Sums s;
    std::vector<uint8_t> composited;
    switch (form) {
      case image::KernelForm::avx512: band_avx512(planes, y0, y1, s, composited); break;
      case image::KernelForm::avx2: band_avx2(planes, y0, y1, s, composited); break;
      case image::KernelForm::plain: band_plain(planes, y0, y1, s, composited); break;
    }
    std::lock_guard lock(merge);
    total.add(s);
  });

  Measures m;
  const double count = static_cast<double>(total.lap_count);
  const double mean = static_cast<double>(total.lap) / count;
  m.laplacian_variance = std::max(static_cast<double>(total.lap_squares) / count - mean * mean, 0.0);
  if (total.noise.size() >= 32) {
    // The middle value of the sorted candidates; the values around it need no order.
    const auto middle = total.noise.begin() + std::ptrdiff_t(total.noise.size() / 2);
    std::nth_element(total.noise.begin(), middle, total.noise.end());
    m.noise_sigma = *middle / kNoiseScale;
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

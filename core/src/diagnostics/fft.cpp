#include "diagnostics/fft.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "image/parallel.hpp"

namespace quorvex::diagnostics {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr size_t kTile = 32;

Cf unit(double angle) { return Cf{static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))}; }

}  // namespace

size_t next_pow2(size_t n) { return n <= 1 ? 1 : std::bit_ceil(n); }

FftPlan::FftPlan(size_t n, Direction dir) : n_(n), dir_(dir), pow2_(n > 0 && std::has_single_bit(n)) {
  const double sign = dir == Direction::Forward ? -1.0 : 1.0;
  if (!pow2_) {
    twiddle_.resize(n);
    for (size_t k = 0; k < n; ++k) twiddle_[k] = unit(sign * kTwoPi * static_cast<double>(k) / static_cast<double>(n));
    return;
  }
  twiddle_.resize(n / 2);
  for (size_t k = 0; k < n / 2; ++k) twiddle_[k] = unit(sign * kTwoPi * static_cast<double>(k) / static_cast<double>(n));
  reverse_.resize(n);
  const int bits = std::countr_zero(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t r = 0;
    for (int b = 0; b < bits; ++b)
      if (i & (size_t{1} << b)) r |= uint32_t{1} << (bits - 1 - b);
    reverse_[i] = r;
  }
}

void FftPlan::run(std::span<Cf> data) const {
  const size_t n = n_;
  if (n <= 1) return;
  if (!pow2_) {
    // Direct sum, kept for completeness: sum_j x_j * w^(jk mod n).
    std::vector<Cf> out(n);
    for (size_t k = 0; k < n; ++k) {
      double re = 0.0, im = 0.0;
      for (size_t j = 0; j < n; ++j) {
        const Cf w = twiddle_[(j * k) % n];
        re += double(data[j].re) * w.re - double(data[j].im) * w.im;
        im += double(data[j].re) * w.im + double(data[j].im) * w.re;
      }
      out[k] = Cf{static_cast<float>(re), static_cast<float>(im)};
    }
    std::copy(out.begin(), out.end(), data.begin());
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    const size_t j = reverse_[i];
    if (j > i) std::swap(data[i], data[j]);
  }
  // Iterative decimation in time; stage `half` joins pairs of half-length transforms.
  for (size_t half = 1; half < n; half <<= 1) {
    const size_t stride = n / (2 * half);
    for (size_t start = 0; start < n; start += 2 * half) {
      Cf* a = data.data() + start;
      Cf* b = a + half;
      for (size_t k = 0; k < half; ++k) {
        const Cf w = twiddle_[k * stride];
        const float tr = b[k].re * w.re - b[k].im * w.im;
        const float ti = b[k].re * w.im + b[k].im * w.re;
        const Cf u = a[k];
        a[k] = Cf{u.re + tr, u.im + ti};
        b[k] = Cf{u.re - tr, u.im - ti};
      }
    }
  }
}

std::shared_ptr<const FftPlan> FftPlanCache::plan(size_t n, Direction dir) {
  auto& slot = plans_[{n, dir}];
  if (!slot) slot = std::make_shared<const FftPlan>(n, dir);
  return slot;
}

Grid transpose(const Grid& grid, size_t w, size_t h) {
  Grid out(grid.size());
  // Row blocks write disjoint rows of the output's columns, so they may run
  // side by side; within a block the tiles go left to right.
  const size_t blocks = (h + kTile - 1) / kTile;
  image::parallel_rows(blocks, kTile * w, [&](size_t first, size_t end) {
    for (size_t b = first; b < end; ++b) {
      const size_t y0 = b * kTile, y1 = std::min(h, y0 + kTile);
      for (size_t x0 = 0; x0 < w; x0 += kTile) {
        const size_t x1 = std::min(w, x0 + kTile);
        for (size_t y = y0; y < y1; ++y)
          for (size_t x = x0; x < x1; ++x) out[x * h + y] = grid[y * w + x];
      }
    }
  });
  return out;
}

void FftPlan::run_lanes(float* re, float* im) const {
  constexpr size_t L = kLanes;
  typedef float V __attribute__((vector_size(16)));
  constexpr size_t kVec = L / 4;
  const size_t n = n_;
  if (n <= 1) return;
  for (size_t i = 0; i < n; ++i) {
    const size_t j = reverse_[i];
    if (j > i) {
      std::swap_ranges(re + i * L, re + i * L + L, re + j * L);
      std::swap_ranges(im + i * L, im + i * L + L, im + j * L);
    }
  }
  // The butterflies of run(), one twiddle applied to every lane.
  for (size_t half = 1; half < n; half <<= 1) {
    const size_t stride = n / (2 * half);
    for (size_t start = 0; start < n; start += 2 * half) {
      for (size_t k = 0; k < half; ++k) {
        const Cf w = twiddle_[k * stride];
        const V wr = {w.re, w.re, w.re, w.re};
        const V wi = {w.im, w.im, w.im, w.im};
        float* ar = re + (start + k) * L;
        float* ai = im + (start + k) * L;
        float* br = ar + half * L;
        float* bi = ai + half * L;
        for (size_t v = 0; v < kVec; ++v) {
          V xr, xi, ur, ui;
          __builtin_memcpy(&xr, br + 4 * v, sizeof(V));
          __builtin_memcpy(&xi, bi + 4 * v, sizeof(V));
          __builtin_memcpy(&ur, ar + 4 * v, sizeof(V));
          __builtin_memcpy(&ui, ai + 4 * v, sizeof(V));
          const V tr = xr * wr - xi * wi;
          const V ti = xr * wi + xi * wr;
          const V a_r = ur + tr, a_i = ui + ti, b_r = ur - tr, b_i = ui - ti;
          __builtin_memcpy(ar + 4 * v, &a_r, sizeof(V));
          __builtin_memcpy(ai + 4 * v, &a_i, sizeof(V));
          __builtin_memcpy(br + 4 * v, &b_r, sizeof(V));
          __builtin_memcpy(bi + 4 * v, &b_i, sizeof(V));
        }
      }
    }
  }
}

namespace {

constexpr size_t kLanes = FftPlan::kLanes;

// Rows [0, rows) of a w-wide grid, kLanes rows per block.
void rows_pass(const FftPlan& plan, Grid& grid, size_t w, size_t rows) {
  if (!plan.radix2()) {
    image::parallel_rows(rows, w, [&](size_t first, size_t end) {
      for (size_t y = first; y < end; ++y) plan.run(std::span<Cf>(grid.data() + y * w, w));
    });
    return;
  }
  const size_t blocks = (rows + kLanes - 1) / kLanes;
  image::parallel_rows(blocks, kLanes * w, [&](size_t first, size_t end) {
    std::vector<float> re(w * kLanes, 0.0f), im(w * kLanes, 0.0f);
    for (size_t b = first; b < end; ++b) {
      const size_t y0 = b * kLanes, lanes = std::min(kLanes, rows - y0);
      for (size_t l = 0; l < lanes; ++l) {
        const Cf* src = grid.data() + (y0 + l) * w;
        for (size_t x = 0; x < w; ++x) {
          re[x * kLanes + l] = src[x].re;
          im[x * kLanes + l] = src[x].im;
        }
      }
      plan.run_lanes(re.data(), im.data());
      for (size_t l = 0; l < lanes; ++l) {
        Cf* dst = grid.data() + (y0 + l) * w;
        for (size_t x = 0; x < w; ++x) dst[x] = Cf{re[x * kLanes + l], im[x * kLanes + l]};
      }
    }
  });
}

// All columns of a w x h grid, kLanes neighbouring columns per block.
void columns_pass(const FftPlan& plan, Grid& grid, size_t w, size_t h) {
  if (!plan.radix2()) {
    image::parallel_rows(w, h, [&](size_t first, size_t end) {
      std::vector<Cf> col(h);
      for (size_t x = first; x < end; ++x) {
        for (size_t y = 0; y < h; ++y) col[y] = grid[y * w + x];
        plan.run(col);
        for (size_t y = 0; y < h; ++y) grid[y * w + x] = col[y];
      }
    });
    return;
  }
  const size_t blocks = (w + kLanes - 1) / kLanes;
  image::parallel_rows(blocks, kLanes * h, [&](size_t first, size_t end) {
    std::vector<float> re(h * kLanes, 0.0f), im(h * kLanes, 0.0f);
    for (size_t b = first; b < end; ++b) {
      const size_t x0 = b * kLanes, lanes = std::min(kLanes, w - x0);
      for (size_t y = 0; y < h; ++y) {
        const Cf* src = grid.data() + y * w + x0;
        for (size_t l = 0; l < lanes; ++l) {
          re[y * kLanes + l] = src[l].re;
          im[y * kLanes + l] = src[l].im;
        }
      }
      plan.run_lanes(re.data(), im.data());
      for (size_t y = 0; y < h; ++y) {
        Cf* dst = grid.data() + y * w + x0;
        for (size_t l = 0; l < lanes; ++l) dst[l] = Cf{re[y * kLanes + l], im[y * kLanes + l]};
      }
    }
  });
}

}  // namespace

void fft2(FftPlanCache& plans, Grid& grid, size_t w, size_t h, Direction dir, size_t nonzero_rows) {
  rows_pass(*plans.plan(w, dir), grid, w, std::min(nonzero_rows, h));
  columns_pass(*plans.plan(h, dir), grid, w, h);
}

void fft2(FftPlanCache& plans, Grid& grid, size_t w, size_t h, Direction dir) { fft2(plans, grid, w, h, dir, h); }

Grid spectrum(FftPlanCache& plans, std::span<const float> plane, size_t w, size_t h, size_t pw, size_t ph) {
  const size_t count = w * h;
  double sum = 0.0;
  for (size_t i = 0; i < count; ++i) sum += plane[i];
  const double mean = sum / static_cast<double>(count < 2 ? 1 : count);

  std::vector<double> wx(w);
  for (size_t x = 0; x < w; ++x) wx[x] = 0.5 - 0.5 * std::cos(kTwoPi * (static_cast<double>(x) + 0.5) / static_cast<double>(w));

  Grid grid(pw * ph);
  for (size_t y = 0; y < h; ++y) {
    const double wy = 0.5 - 0.5 * std::cos(kTwoPi * (static_cast<double>(y) + 0.5) / static_cast<double>(h));
    const float* src = plane.data() + y * w;
    Cf* dst = grid.data() + y * pw;
    for (size_t x = 0; x < w; ++x) dst[x].re = static_cast<float>((static_cast<double>(src[x]) - mean) * wx[x] * wy);
  }
  fft2(plans, grid, pw, ph, Direction::Forward, h);
  return grid;
}

}  // namespace quorvex::diagnostics

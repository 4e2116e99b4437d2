#include "diagnostics/fft.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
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
  // Stage `half` (from 4 on) reads twiddle k * n / (2 * half), k < half: laid
  // out per stage, each twice, imaginary parts negated in the real lanes.
  if (n >= 8) {
    stage_re_.resize(2 * (n - 4));
    stage_im_.resize(2 * (n - 4));
    for (size_t half = 4; half < n; half <<= 1) {
      const size_t stride = n / (2 * half);
      for (size_t k = 0; k < half; ++k) {
        const Cf w = twiddle_[k * stride];
        const size_t at = 2 * (half - 4 + k);
        stage_re_[at] = stage_re_[at + 1] = w.re;
        stage_im_[at] = -w.im;
        stage_im_[at + 1] = w.im;
      }
    }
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
  std::vector<Cf> scratch(n);
  run_contiguous(data.data(), scratch.data());
}

void FftPlan::run(std::span<Cf> data, std::vector<Cf>& scratch) const {
  if (!pow2_ || n_ <= 1) return run(data);
  scratch.resize(n_);
  run_contiguous(data.data(), scratch.data());
}

std::shared_ptr<const FftPlan> FftPlanCache::plan(size_t n, Direction dir) {
  auto& slot = plans_[{n, dir}];
  if (!slot) slot = std::make_shared<const FftPlan>(n, dir);
  return slot;
}

std::shared_ptr<const RealFftPlan> FftPlanCache::real_plan(size_t n, Direction dir) {
  auto& slot = real_plans_[{n, dir}];
  if (!slot) slot = std::make_shared<const RealFftPlan>(n, dir);
  return slot;
}

RealFftPlan::RealFftPlan(size_t n, Direction dir) : n_(n), dir_(dir), full_(n, dir) {}

void RealFftPlan::run_pair(Cf* first, Cf* second, RealFftScratch& scratch) const {
  const size_t n = n_, m = n / 2;
  if (m == 0) return;
  scratch.values.resize(n);
  Cf* z = scratch.values.data();
  float* a = reinterpret_cast<float*>(first);
  float* b = reinterpret_cast<float*>(second);
  if (dir_ == Direction::Forward) {
    // Z = X1 + i X2, so X1[k] = (Z[k] + conj Z[n-k]) / 2 and
    // X2[k] = (Z[k] - conj Z[n-k]) / 2i.
    for (size_t i = 0; i < n; ++i) z[i] = Cf{a[i], b[i]};
    full_.run(std::span<Cf>(z, n), scratch.work);
    for (size_t k = 0; k <= m; ++k) {
      const Cf p = z[k], q = z[(n - k) & (n - 1)];
      first[k] = Cf{0.5f * (p.re + q.re), 0.5f * (p.im - q.im)};
      second[k] = Cf{0.5f * (p.im + q.im), -0.5f * (p.re - q.re)};
    }
    return;
  }
  // Z = X1 + i X2 over the whole spectrum (bins right of the half from the
  // symmetry); its inverse holds x1 in the real parts and x2 in the
  // imaginary parts.
  z[0] = Cf{first[0].re, second[0].re};
  z[m] = Cf{first[m].re, second[m].re};
  for (size_t k = 1; k < m; ++k) {
    const Cf p = first[k], q = second[k];
    z[k] = Cf{p.re - q.im, p.im + q.re};
    z[n - k] = Cf{p.re + q.im, q.re - p.im};
  }
  full_.run(std::span<Cf>(z, n), scratch.work);
  for (size_t i = 0; i < n; ++i) {
    a[i] = z[i].re;
    b[i] = z[i].im;
  }
}

void RealFftPlan::run(Cf* data, RealFftScratch& scratch) const {
  std::vector<Cf> zero(n_ / 2 + 1);
  run_pair(data, zero.data(), scratch);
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

namespace {

constexpr size_t kBlock = FftPlan::kBlock;
constexpr size_t kAhead = 8;

// Eight floats: four interleaved complex samples. The helpers below are
// always inlined, so the vector ABI of their signatures never applies.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef float V8 __attribute__((vector_size(32)));

[[gnu::always_inline]] inline V8 load8(const float* p) {
  V8 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
[[gnu::always_inline]] inline void store8(float* p, V8 v) { __builtin_memcpy(p, &v, sizeof v); }

// The butterfly of run() on four interleaved samples: with wr = the twiddle's
// real parts and wi = its imaginary parts negated in the real lanes, the real
// lane of t is b.re * w.re + -(b.im * w.im) = b.re * w.re - b.im * w.im, the
// imaginary lane b.im * w.re + b.re * w.im (the same two products and sum).
[[gnu::always_inline]] inline void butterfly(V8& a, V8& b, V8 wr, V8 wi) {
  const V8 swapped = __builtin_shufflevector(b, b, 1, 0, 3, 2, 5, 4, 7, 6);
  const V8 t = b * wr + swapped * wi;
  const V8 u = a;
  a = u + t;
  b = u - t;
}
[[gnu::always_inline]] inline void butterfly(float* a, float* b, V8 wr, V8 wi) {
  V8 x = load8(a), y = load8(b);
  butterfly(x, y, wr, wi);
  store8(a, x);
  store8(b, y);
}

inline void scalar_butterfly(Cf* a, Cf* b, Cf w) {
  const float tr = b->re * w.re - b->im * w.im;
  const float ti = b->re * w.im + b->im * w.re;
  const Cf u = *a;
  *a = Cf{u.re + tr, u.im + ti};
  *b = Cf{u.re - tr, u.im - ti};
}

}  // namespace

// Stages of half 1 and 2 go sample by sample; from half 4 on, four
// neighbouring k at once with the stage's contiguous twiddles.
__attribute__((target_clones("avx2", "default"))) void FftPlan::run_contiguous(Cf* data, Cf* scratch) const {
  const size_t n = n_;
  if (n < 8) {
    for (size_t i = 0; i < n; ++i) {
      const size_t j = reverse_[i];
      if (j > i) std::swap(data[i], data[j]);
    }
    for (size_t half = 1; half < n; half <<= 1) {
      const size_t stride = n / (2 * half);
      for (size_t start = 0; start < n; start += 2 * half)
        for (size_t k = 0; k < half; ++k)
          scalar_butterfly(data + start + k, data + start + half + k, twiddle_[k * stride]);
    }
    return;
  }
  // Stages of half 1 and 2 with the bit-reversed reading, eight samples (two
  // groups of four, g and h) at a time: stage 1 pairs (0, 1) and (2, 3) with
  // twiddle 0, stage 2 pairs (0, 2) with twiddle 0 and (1, 3) with twiddle n/4.
  std::memcpy(scratch, data, n * sizeof(Cf));
  {
    const Cf w0 = twiddle_[0], w1 = twiddle_[n / 4];
    const V8 r1 = {w0.re, w0.re, w0.re, w0.re, w0.re, w0.re, w0.re, w0.re};
    const V8 i1 = {-w0.im, w0.im, -w0.im, w0.im, -w0.im, w0.im, -w0.im, w0.im};
    const V8 r2 = {w0.re, w0.re, w1.re, w1.re, w0.re, w0.re, w1.re, w1.re};
    const V8 i2 = {-w0.im, w0.im, -w1.im, w1.im, -w0.im, w0.im, -w1.im, w1.im};
    const uint32_t* rev = reverse_.data();
    for (size_t i = 0; i < n; i += 8) {
      const auto at = [&](size_t j) { return scratch[rev[i + j]]; };
      const Cf g0 = at(0), g1 = at(1), g2 = at(2), g3 = at(3), h0 = at(4), h1 = at(5), h2 = at(6), h3 = at(7);
      // a = [g0 g2 h0 h2], b = [g1 g3 h1 h3]
      V8 a = {g0.re, g0.im, g2.re, g2.im, h0.re, h0.im, h2.re, h2.im};
      V8 b = {g1.re, g1.im, g3.re, g3.im, h1.re, h1.im, h3.re, h3.im};
      butterfly(a, b, r1, i1);
      // c = [g0 g1 h0 h1], d = [g2 g3 h2 h3]
      V8 c = __builtin_shufflevector(a, b, 0, 1, 8, 9, 4, 5, 12, 13);
      V8 d = __builtin_shufflevector(a, b, 2, 3, 10, 11, 6, 7, 14, 15);
      butterfly(c, d, r2, i2);
      const V8 lo = __builtin_shufflevector(c, d, 0, 1, 2, 3, 8, 9, 10, 11);
      const V8 hi = __builtin_shufflevector(c, d, 4, 5, 6, 7, 12, 13, 14, 15);
      float* out = reinterpret_cast<float*>(data + i);
      store8(out, lo);
      store8(out + 8, hi);
    }
  }
  // Stages in pairs, as run_blocks takes them.
  size_t half = 4;
  for (; 2 * half < n; half <<= 2) {
    const float* wr1 = stage_re_.data() + 2 * (half - 4);
    const float* wi1 = stage_im_.data() + 2 * (half - 4);
    const float* wr2 = stage_re_.data() + 2 * (2 * half - 4);
    const float* wi2 = stage_im_.data() + 2 * (2 * half - 4);
    for (size_t start = 0; start < n; start += 4 * half) {
      float* p0 = reinterpret_cast<float*>(data + start);
      float* p1 = p0 + 2 * half;
      float* p2 = p1 + 2 * half;
      float* p3 = p2 + 2 * half;
      for (size_t k = 0; k < 2 * half; k += 8) {
        V8 a = load8(p0 + k), b = load8(p1 + k), c = load8(p2 + k), d = load8(p3 + k);
        const V8 r1 = load8(wr1 + k), i1 = load8(wi1 + k);
        butterfly(a, b, r1, i1);
        butterfly(c, d, r1, i1);
        butterfly(a, c, load8(wr2 + k), load8(wi2 + k));
        butterfly(b, d, load8(wr2 + 2 * half + k), load8(wi2 + 2 * half + k));
        store8(p0 + k, a);
        store8(p1 + k, b);
        store8(p2 + k, c);
        store8(p3 + k, d);
      }
    }
  }
  if (half < n) {  // an odd number of vector stages: the last one alone
    const float* wr = stage_re_.data() + 2 * (half - 4);
    const float* wi = stage_im_.data() + 2 * (half - 4);
    float* a = reinterpret_cast<float*>(data);
    float* b = a + 2 * half;
    for (size_t k = 0; k < 2 * half; k += 8) butterfly(a + k, b + k, load8(wr + k), load8(wi + k));
  }
}

namespace {

// The four butterflies of a stage pair on the points whose kBlock samples
// lie at s0..s3, written to d0..d3 (which may be s0..s3): (0, 1) and (2, 3)
// of the first stage with twiddle 1, then (0, 2) with twiddle 2 and (1, 3)
// with twiddle 3. Each chunk of eight floats is read from all four points
// before any of it is written.
template <class V>
[[gnu::always_inline]] inline void pair_points(const float* s0, const float* s1, const float* s2, const float* s3,
                                               float* d0, float* d1, float* d2, float* d3, const V (&w)[6]) {
  for (size_t v = 0; v < 2 * kBlock; v += 8) {
    V a = load8(s0 + v), b = load8(s1 + v), c = load8(s2 + v), d = load8(s3 + v);
    butterfly(a, b, w[0], w[1]);
    butterfly(c, d, w[0], w[1]);
    butterfly(a, c, w[2], w[3]);
    butterfly(b, d, w[4], w[5]);
    store8(d0 + v, a);
    store8(d1 + v, b);
    store8(d2 + v, c);
    store8(d3 + v, d);
  }
}

// The butterfly of one stage on the points at s0 and s1, written to d0 and d1.
[[gnu::always_inline]] inline void single_points(const float* s0, const float* s1, float* d0, float* d1, V8 wr,
                                                 V8 wi) {
  for (size_t v = 0; v < 2 * kBlock; v += 8) {
    V8 a = load8(s0 + v), b = load8(s1 + v);
    butterfly(a, b, wr, wi);
    store8(d0 + v, a);
    store8(d1 + v, b);
  }
}

[[gnu::always_inline]] inline V8 splat_re(Cf w) { return V8{w.re, w.re, w.re, w.re, w.re, w.re, w.re, w.re}; }
[[gnu::always_inline]] inline V8 splat_im(Cf w) {
  return V8{-w.im, w.im, -w.im, w.im, -w.im, w.im, -w.im, w.im};
}

// The twiddles of the stage pair from `half`, for k.
[[gnu::always_inline]] inline void pair_twiddles(const Cf* twiddle, size_t n, size_t half, size_t k, V8 (&w)[6]) {
  const size_t stride = n / (2 * half), stride2 = stride / 2;
  const Cf w1 = twiddle[k * stride], w2 = twiddle[k * stride2], w3 = twiddle[(k + half) * stride2];
  w[0] = splat_re(w1);
  w[1] = splat_im(w1);
  w[2] = splat_re(w2);
  w[3] = splat_im(w2);
  w[4] = splat_re(w3);
  w[5] = splat_im(w3);
}

// The stage pairs of a block from `half` on while a whole pair remains before
// stage `last` (exclusive); returns the first stage not taken.
[[gnu::always_inline]] inline size_t block_pairs(Cf* data, size_t n, const Cf* twiddle, size_t half, size_t last) {
  constexpr size_t kFloats = 2 * kBlock;
  for (; 2 * half < last; half <<= 2) {
    for (size_t k = 0; k < half; ++k) {
      V8 w[6];
      pair_twiddles(twiddle, n, half, k, w);
      for (size_t start = 0; start < n; start += 4 * half) {
        float* p0 = reinterpret_cast<float*>(data + (start + k) * kBlock);
        float* p1 = p0 + half * kFloats;
        float* p2 = p1 + half * kFloats;
        float* p3 = p2 + half * kFloats;
        pair_points(p0, p1, p2, p3, p0, p1, p2, p3, w);
      }
    }
  }
  return half;
}

// Point j of the transform is the kBlock samples at data + j * kBlock; every
// butterfly of run() is applied to all of them with one twiddle. Stages go in
// pairs: points p, p + half, p + 2 half, p + 3 half take their two
// butterflies of stage `half`, then their two of stage 2 half, in registers.
[[gnu::always_inline]] inline void blocks_body(Cf* data, size_t n, const Cf* twiddle) {
  const size_t half = block_pairs(data, n, twiddle, 1, n);
  if (half < n)  // an odd number of stages: the last one alone
    for (size_t k = 0; k < half; ++k) {
      float* a = reinterpret_cast<float*>(data + k * kBlock);
      float* b = a + half * 2 * kBlock;
      single_points(a, b, a, b, splat_re(twiddle[k]), splat_im(twiddle[k]));
    }
}

// kBlock whole columns of a grid (rows `stride` samples apart, from `grid`)
// through the block transform, n >= 8: the first stage pair reads the rows
// in bit-reversed order straight from the grid into `buf`, and the last
// stage (or pair) writes its points straight back to the grid's rows; the
// stages between run in `buf`. The arithmetic is blocks_body's.
[[gnu::always_inline]] inline void columns_body(Cf* grid, size_t stride, Cf* buf, size_t n, const Cf* twiddle,
                                                const uint32_t* reverse) {
  const auto row = [&](size_t y) { return reinterpret_cast<float*>(grid + y * stride); };
  const auto point = [&](size_t j) { return reinterpret_cast<float*>(buf + j * kBlock); };
  // The rows lie a grid stride apart: their lines are asked for a few rows
  // ahead.
  const auto prefetch = [&](size_t y, int write) {
    const char* p = reinterpret_cast<const char*>(grid + y * stride);
    for (size_t off = 0; off < kBlock * sizeof(Cf); off += 64) {
      if (write) __builtin_prefetch(p + off, 1);
      else __builtin_prefetch(p + off, 0);
    }
  };
  {
    V8 w[6];
    pair_twiddles(twiddle, n, 1, 0, w);
    for (size_t start = 0; start < n; start += 4) {
      if (start + kAhead < n)
        for (size_t i = 0; i < 4; ++i) prefetch(reverse[start + kAhead + i], 0);
      pair_points(row(reverse[start]), row(reverse[start + 1]), row(reverse[start + 2]), row(reverse[start + 3]),
                  point(start), point(start + 1), point(start + 2), point(start + 3), w);
    }
  }
  // The stage the grid's rows are written by: the last pair (4 half = n) or
  // the last single stage (2 half = n).
  size_t last = 1;
  while (4 * last < n) last <<= 2;
  const bool pair_last = 4 * last == n;
  if (!pair_last) last = n / 2;
  block_pairs(buf, n, twiddle, 4, last);
  if (pair_last) {
    for (size_t k = 0; k < last; ++k) {
      if (k + kAhead < last)
        for (size_t i = 0; i < 4; ++i) prefetch(k + kAhead + i * last, 1);
      V8 w[6];
      pair_twiddles(twiddle, n, last, k, w);
      pair_points(point(k), point(k + last), point(k + 2 * last), point(k + 3 * last), row(k), row(k + last),
                  row(k + 2 * last), row(k + 3 * last), w);
    }
  } else {
    for (size_t k = 0; k < last; ++k) {
      if (k + kAhead < last)
        for (size_t i = 0; i < 2; ++i) prefetch(k + kAhead + i * last, 1);
      single_points(point(k), point(k + last), row(k), row(k + last), splat_re(twiddle[k]), splat_im(twiddle[k]));
    }
  }
}

void blocks_plain(Cf* data, size_t n, const Cf* twiddle) { blocks_body(data, n, twiddle); }
[[gnu::target("avx2")]] void blocks_avx2(Cf* data, size_t n, const Cf* twiddle) { blocks_body(data, n, twiddle); }

void columns_plain(Cf* grid, size_t stride, Cf* buf, size_t n, const Cf* twiddle, const uint32_t* reverse) {
  columns_body(grid, stride, buf, n, twiddle, reverse);
}
[[gnu::target("avx2")]] void columns_avx2(Cf* grid, size_t stride, Cf* buf, size_t n, const Cf* twiddle,
                                          const uint32_t* reverse) {
  columns_body(grid, stride, buf, n, twiddle, reverse);
}

}  // namespace

bool fft_form_available(FftForm form) {
  switch (form) {
    case FftForm::plain:
      return true;
    case FftForm::avx2:
      return __builtin_cpu_supports("avx2");
  }
  return false;
}

FftForm best_fft_form() {
  static const FftForm best = fft_form_available(FftForm::avx2) ? FftForm::avx2 : FftForm::plain;
  return best;
}

void FftPlan::run_blocks(Cf* data) const { run_blocks(data, best_fft_form()); }

void FftPlan::run_blocks(Cf* data, FftForm form) const {
  if (form == FftForm::avx2) return blocks_avx2(data, n_, twiddle_.data());
  blocks_plain(data, n_, twiddle_.data());
}

void FftPlan::run_columns(Cf* grid, size_t stride, Cf* buf) const { run_columns(grid, stride, buf, best_fft_form()); }

void FftPlan::run_columns(Cf* grid, size_t stride, Cf* buf, FftForm form) const {
  const size_t n = n_;
  if (n < 8) {
    for (size_t y = 0; y < n; ++y) std::memcpy(buf + y * kBlock, grid + reverse_[y] * stride, kBlock * sizeof(Cf));
    run_blocks(buf, form);
    for (size_t y = 0; y < n; ++y) std::memcpy(grid + y * stride, buf + y * kBlock, kBlock * sizeof(Cf));
    return;
  }
  if (form == FftForm::avx2) return columns_avx2(grid, stride, buf, n, twiddle_.data(), reverse_.data());
  columns_plain(grid, stride, buf, n, twiddle_.data(), reverse_.data());
}

namespace {

// Rows [0, rows) of a w-wide grid, each transformed where it lies, after
// `before_row` (when given) has run on it.
void rows_pass(const FftPlan& plan, Grid& grid, size_t w, size_t rows, const RowStep* before_row) {
  image::parallel_rows(rows, w, [&](size_t first, size_t end) {
    std::vector<Cf> scratch;
    for (size_t y = first; y < end; ++y) {
      Cf* row = grid.data() + y * w;
      if (before_row) (*before_row)(y, row);
      plan.run(std::span<Cf>(row, w), scratch);
    }
  });
}

// Gives a column block's buffer back.
struct BlockFree {
  size_t n;
  void operator()(Cf* p) const noexcept { std::allocator<Cf>().deallocate(p, n); }
};

// All columns of a w x h grid, kBlock neighbouring columns at a time: their
// rows are copied, in bit-reversed order, into a contiguous block, transformed
// together and copied back.
void columns_pass(const FftPlan& plan, Grid& grid, size_t w, size_t h, size_t stride) {
  if (!plan.radix2() || h <= 1) {
    image::parallel_rows(w, h, [&](size_t first, size_t end) {
      std::vector<Cf> col(h);
      for (size_t x = first; x < end; ++x) {
        for (size_t y = 0; y < h; ++y) col[y] = grid[y * stride + x];
        plan.run(col);
        for (size_t y = 0; y < h; ++y) grid[y * stride + x] = col[y];
      }
    });
    return;
  }
  const size_t blocks = (w + kBlock - 1) / kBlock;
  image::parallel_rows(blocks, kBlock * h, [&](size_t first, size_t end) {
    // Every sample of the buffer is written before it is read, so it is
    // made without a fill.
    const size_t samples = h * kBlock;
    const std::unique_ptr<Cf, BlockFree> buf(std::allocator<Cf>().allocate(samples), BlockFree{samples});
    for (size_t b = first; b < end; ++b) {
      const size_t x0 = b * kBlock, cols = std::min(kBlock, w - x0);
      if (cols == kBlock) {
        plan.run_columns(grid.data() + x0, stride, buf.get());
        continue;
      }
      // A narrower block (a grid under kBlock wide, or the last columns of
      // a half grid) goes through the buffer with its unused lanes zero.
      std::fill_n(buf.get(), samples, Cf{});
      for (size_t y = 0; y < h; ++y)
        std::memcpy(buf.get() + y * kBlock, grid.data() + plan.reversed(y) * stride + x0, cols * sizeof(Cf));
      plan.run_blocks(buf.get());
      for (size_t y = 0; y < h; ++y)
        std::memcpy(grid.data() + y * stride + x0, buf.get() + y * kBlock, cols * sizeof(Cf));
    }
  });
}

}  // namespace

void fft2(FftPlanCache& plans, Grid& grid, size_t w, size_t h, Direction dir, size_t nonzero_rows) {
  rows_pass(*plans.plan(w, dir), grid, w, std::min(nonzero_rows, h), nullptr);
  columns_pass(*plans.plan(h, dir), grid, w, h, w);
}

void fft_rows(FftPlanCache& plans, Grid& grid, size_t w, size_t h, Direction dir, RowStep before_row) {
  rows_pass(*plans.plan(w, dir), grid, w, h, &before_row);
}

void fft_columns(FftPlanCache& plans, Grid& grid, size_t w, size_t h, Direction dir) {
  columns_pass(*plans.plan(h, dir), grid, w, h, w);
}

void real_fft2(FftPlanCache& plans, Grid& grid, size_t pw, size_t ph, size_t nonzero_rows) {
  const size_t hw = half_width(pw);
  const RealFftPlan& rows = *plans.real_plan(pw, Direction::Forward);
  // Rows two at a time (a row past the plane's is zero, and stays zero).
  const size_t pairs = (std::min(nonzero_rows, ph) + 1) / 2;
  image::parallel_rows(pairs, 2 * pw, [&](size_t first, size_t end) {
    RealFftScratch scratch;
    for (size_t p = first; p < end; ++p) {
      Cf* row = grid.data() + 2 * p * hw;
      if (2 * p + 1 < ph)
        rows.run_pair(row, row + hw, scratch);
      else
        rows.run(row, scratch);
    }
  });
  columns_pass(*plans.plan(ph, Direction::Forward), grid, hw, ph, hw);
}

void real_inverse_fft2(FftPlanCache& plans, Grid& grid, size_t pw, size_t ph, RealRowStep after_row) {
  const size_t hw = half_width(pw);
  columns_pass(*plans.plan(ph, Direction::Inverse), grid, hw, ph, hw);
  const RealFftPlan& rows = *plans.real_plan(pw, Direction::Inverse);
  image::parallel_rows((ph + 1) / 2, 2 * pw, [&](size_t first, size_t end) {
    RealFftScratch scratch;
    for (size_t p = first; p < end; ++p) {
      const size_t y = 2 * p;
      Cf* row = grid.data() + y * hw;
      if (y + 1 < ph) {
        rows.run_pair(row, row + hw, scratch);
        after_row(y, reinterpret_cast<const float*>(row));
        after_row(y + 1, reinterpret_cast<const float*>(row + hw));
      } else {
        rows.run(row, scratch);
        after_row(y, reinterpret_cast<const float*>(row));
      }
    }
  });
}

void fft2(FftPlanCache& plans, Grid& grid, size_t w, size_t h, Direction dir) { fft2(plans, grid, w, h, dir, h); }

void magnitudes(const Cf* in, float* out, size_t n) {
  const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const __m128 inf = _mm_set1_ps(std::numeric_limits<float>::infinity());
  size_t k = 0;
  for (; k + 2 <= n; k += 2) {
    const __m128 v = _mm_loadu_ps(&in[k].re);  // re0 im0 re1 im1
    if (_mm_movemask_ps(_mm_cmplt_ps(_mm_and_ps(v, abs_mask), inf)) != 0xf) {
      out[k] = std::hypot(in[k].re, in[k].im);
      out[k + 1] = std::hypot(in[k + 1].re, in[k + 1].im);
      continue;
    }
    const __m128d first = _mm_cvtps_pd(v);
    const __m128d second = _mm_cvtps_pd(_mm_movehl_ps(v, v));
    const __m128d sq0 = _mm_mul_pd(first, first), sq1 = _mm_mul_pd(second, second);
    const __m128d sums = _mm_add_pd(_mm_unpacklo_pd(sq0, sq1), _mm_unpackhi_pd(sq0, sq1));
    _mm_storel_pi(reinterpret_cast<__m64*>(out + k), _mm_cvtpd_ps(_mm_sqrt_pd(sums)));
  }
  for (; k < n; ++k) out[k] = std::hypot(in[k].re, in[k].im);
}

SumAndLargest sum_and_largest(const float* values, size_t n) {
  typedef float V8 __attribute__((vector_size(32)));
  V8 best = {};
  double sum = 0.0;
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    V8 v;
    std::memcpy(&v, values + k, sizeof v);
    best = best < v ? v : best;
    for (int l = 0; l < 8; ++l) sum += v[l];
  }
  float out = 0.0f;
  for (int l = 0; l < 8; ++l) out = out < best[l] ? best[l] : out;
  for (; k < n; ++k) {
    out = out < values[k] ? values[k] : out;
    sum += values[k];
  }
  return SumAndLargest{sum, out};
}

__attribute__((target_clones("avx2", "default"))) RowPeak row_peak(const Cf* row, size_t w) {
  typedef float V8 __attribute__((vector_size(32)));
  typedef int32_t I8 __attribute__((vector_size(32)));
  const float none = -std::numeric_limits<float>::infinity();
  V8 best = {none, none, none, none, none, none, none, none};
  I8 at = {-1, -1, -1, -1, -1, -1, -1, -1};
  const I8 step = {0, 1, 2, 3, 4, 5, 6, 7};
  size_t x = 0;
  for (; x + 8 <= w; x += 8) {
    V8 lo, hi;
    std::memcpy(&lo, row + x, sizeof lo);
    std::memcpy(&hi, row + x + 4, sizeof hi);
    const V8 re = __builtin_shufflevector(lo, hi, 0, 2, 4, 6, 8, 10, 12, 14);
    const I8 wins = re > best;
    best = wins ? re : best;
    at = wins ? step + static_cast<int32_t>(x) : at;
  }
  RowPeak out{none, w};
  for (int l = 0; l < 8; ++l) {
    if (at[l] < 0) continue;
    const size_t i = static_cast<size_t>(at[l]);
    if (best[l] > out.value || (best[l] == out.value && i < out.at)) out = RowPeak{best[l], i};
  }
  for (; x < w; ++x)
    if (row[x].re > out.value) out = RowPeak{row[x].re, x};
  return out;
}

namespace {

// The samples summed in double, one at a time in index order; kept apart so
// that the running sum stays in a register.
[[gnu::noinline]] double serial_sum(const float* values, size_t count) {
  double sum = 0.0;
  for (size_t i = 0; i < count; ++i) sum += values[i];
  return sum;
}

}  // namespace

Grid grid_storage(Grid storage, size_t n) {
  // Storage too small for the grid goes before the grid is made: growing it
  // would copy samples nobody reads while both are held.
  Grid grid = std::move(storage);
  if (grid.capacity() < n) Grid().swap(grid);
  grid.resize(n);
  return grid;
}

namespace {

// The mean of a w x h plane as the windowed grid removes it.
double plane_mean(const float* plane, size_t w, size_t h) {
  const size_t count = w * h;
  return serial_sum(plane, count) / static_cast<double>(count < 2 ? 1 : count);
}

// The periodic Hann weight of sample i of n, sampled at its centre.
double hann(size_t i, size_t n) {
  return 0.5 - 0.5 * std::cos(kTwoPi * (static_cast<double>(i) + 0.5) / static_cast<double>(n));
}

std::vector<double> hann_row(size_t w) {
  std::vector<double> wx(w);
  for (size_t x = 0; x < w; ++x) wx[x] = hann(x, w);
  return wx;
}

inline float windowed_sample(float v, double mean, double wx, double wy) {
  return static_cast<float>((static_cast<double>(v) - mean) * wx * wy);
}

}  // namespace

Grid windowed(std::span<const float> plane, size_t w, size_t h, size_t pw, size_t ph, Grid storage) {
  const double mean = plane_mean(plane.data(), w, h);
  const std::vector<double> wx = hann_row(w);

  // Every sample is written (the storage may hold an earlier grid), rows in
  // parallel.
  Grid grid = grid_storage(std::move(storage), pw * ph);
  image::parallel_rows(ph, pw, [&](size_t first, size_t end) {
    for (size_t y = first; y < end; ++y) {
      Cf* dst = grid.data() + y * pw;
      if (y >= h) {
        std::fill(dst, dst + pw, Cf{});
        continue;
      }
      const double wy = hann(y, h);
      const float* src = plane.data() + y * w;
      for (size_t x = 0; x < w; ++x) dst[x] = Cf{windowed_sample(src[x], mean, wx[x], wy), 0.0f};
      std::fill(dst + w, dst + pw, Cf{});
    }
  });
  return grid;
}

std::vector<RowStage> window_stages(size_t h) {
  // Rows [ceil(end / 2), end) write from float 2 * ceil(end / 2) * pw >=
  // end * w on: past the sources of every row still to go, theirs included.
  std::vector<RowStage> stages;
  size_t end = h;
  while (end > 1) {
    const size_t first = (end + 1) / 2;
    stages.push_back({first, end});
    end = first;
  }
  return stages;
}

void window_in_place(Grid& grid, size_t w, size_t h, size_t pw, size_t ph) {
  // The plane is read as floats and the samples written as floats, so the
  // reads and writes that share memory are seen as such.
  float* const base = reinterpret_cast<float*>(grid.data());
  const double mean = plane_mean(base, w, h);
  const std::vector<double> wx = hann_row(w);

  // Row y's samples go to floats [2 y pw, 2 (y + 1) pw) from the plane's
  // floats [y w, (y + 1) w). Rows from h on (padding) and the stages of
  // window_stages write only past every source not yet read, so each runs
  // with its rows in parallel; for y >= 1 a row's own source lies wholly
  // before its destination. Row 0 comes last, right to left: sample x
  // writes floats 2x and 2x + 1, at or past source x, and reads its source
  // before writing.
  const auto spread_row = [&](size_t y) {
    const double wy = hann(y, h);
    const float* src = base + y * w;
    float* dst = base + 2 * y * pw;
    for (size_t x = 0; x < w; ++x) {
      dst[2 * x] = windowed_sample(src[x], mean, wx[x], wy);
      dst[2 * x + 1] = 0.0f;
    }
    std::fill(dst + 2 * w, dst + 2 * pw, 0.0f);
  };
  image::parallel_rows(ph - h, pw, [&](size_t first, size_t end) {
    std::fill(base + 2 * (h + first) * pw, base + 2 * (h + end) * pw, 0.0f);
  });
  for (const RowStage& stage : window_stages(h))
    image::parallel_rows(stage.end - stage.first, pw, [&](size_t first, size_t end) {
      for (size_t y = stage.first + first; y < stage.first + end; ++y) spread_row(y);
    });
  if (h == 0) return;
  std::fill(base + 2 * w, base + 2 * pw, 0.0f);
  const double wy = hann(0, h);
  for (size_t x = w; x-- > 0;) {
    const float v = base[x];
    base[2 * x + 1] = 0.0f;
    base[2 * x] = windowed_sample(v, mean, wx[x], wy);
  }
}

Grid spectrum(FftPlanCache& plans, std::span<const float> plane, size_t w, size_t h, size_t pw, size_t ph,
              Grid storage) {
  Grid grid = windowed(plane, w, h, pw, ph, std::move(storage));
  fft2(plans, grid, pw, ph, Direction::Forward, h);
  return grid;
}

Grid half_spectrum(FftPlanCache& plans, std::span<const float> plane, size_t w, size_t h, size_t pw, size_t ph,
                   Grid storage) {
  const double mean = plane_mean(plane.data(), w, h);
  const std::vector<double> wx = hann_row(w);
  const size_t hw = half_width(pw);
  // Every float of the half grid is written (the storage may hold an
  // earlier grid): row y's windowed reals, then zeros.
  Grid grid = grid_storage(std::move(storage), hw * ph);
  image::parallel_rows(ph, pw, [&](size_t first, size_t end) {
    for (size_t y = first; y < end; ++y) {
      float* dst = reinterpret_cast<float*>(grid.data() + y * hw);
      if (y >= h) {
        std::fill(dst, dst + 2 * hw, 0.0f);
        continue;
      }
      const double wy = hann(y, h);
      const float* src = plane.data() + y * w;
      for (size_t x = 0; x < w; ++x) dst[x] = windowed_sample(src[x], mean, wx[x], wy);
      std::fill(dst + w, dst + 2 * hw, 0.0f);
    }
  });
  real_fft2(plans, grid, pw, ph, h);
  return grid;
}

SumAndLargest half_sum_and_largest(const float* mag, size_t pw, size_t ph) {
  const size_t hw = half_width(pw);
  std::vector<SumAndLargest> rows(ph);
  image::parallel_rows(ph, hw, [&](size_t first, size_t end) {
    for (size_t y = first; y < end; ++y) {
      const float* m = mag + y * hw;
      // The inner bins (1 to pw / 2 - 1) stand for themselves and their mirrors.
      const SumAndLargest inner = sum_and_largest(m + 1, hw - 2);
      float largest = inner.largest;
      for (const float v : {m[0], m[hw - 1]}) largest = largest < v ? v : largest;
      rows[y] = SumAndLargest{(static_cast<double>(m[0]) + static_cast<double>(m[hw - 1])) + 2.0 * inner.sum, largest};
    }
  });
  double sum = 0.0;
  float largest = 0.0f;
  for (const SumAndLargest& r : rows) {
    sum += r.sum;
    largest = largest < r.largest ? r.largest : largest;
  }
  return SumAndLargest{sum, largest};
}

__attribute__((target_clones("avx2", "default"))) RowPeak real_row_peak(const float* row, size_t w) {
  typedef float V8 __attribute__((vector_size(32)));
  typedef int32_t I8 __attribute__((vector_size(32)));
  const float none = -std::numeric_limits<float>::infinity();
  V8 best = {none, none, none, none, none, none, none, none};
  I8 at = {-1, -1, -1, -1, -1, -1, -1, -1};
  const I8 step = {0, 1, 2, 3, 4, 5, 6, 7};
  size_t x = 0;
  for (; x + 8 <= w; x += 8) {
    V8 v;
    std::memcpy(&v, row + x, sizeof v);
    const I8 wins = v > best;
    best = wins ? v : best;
    at = wins ? step + static_cast<int32_t>(x) : at;
  }
  RowPeak out{none, w};
  for (int l = 0; l < 8; ++l) {
    if (at[l] < 0) continue;
    const size_t i = static_cast<size_t>(at[l]);
    if (best[l] > out.value || (best[l] == out.value && i < out.at)) out = RowPeak{best[l], i};
  }
  for (; x < w; ++x)
    if (row[x] > out.value) out = RowPeak{row[x], x};
  return out;
}

}  // namespace quorvex::diagnostics

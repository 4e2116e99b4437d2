// The radix-2 transform, the two-dimensional transform, the blocked transpose
// and the windowed spectrum.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <complex>
#include <cstring>
#include <numbers>
#include <random>

#include "diagnostics/fft.hpp"

namespace quorvex::diagnostics {
namespace {

Grid random_grid(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  Grid g(n);
  for (auto& c : g) c = Cf{u(rng), u(rng)};
  return g;
}

// The defining sum, in double precision.
std::vector<std::complex<double>> direct_dft(const Grid& x, Direction dir) {
  const size_t n = x.size();
  const double sign = dir == Direction::Forward ? -1.0 : 1.0;
  std::vector<std::complex<double>> out(n);
  for (size_t k = 0; k < n; ++k) {
    std::complex<double> s = 0;
    for (size_t j = 0; j < n; ++j)
      s += std::complex<double>(x[j].re, x[j].im) *
           std::polar(1.0, sign * 2.0 * std::numbers::pi * double((j * k) % n) / double(n));
    out[k] = s;
  }
  return out;
}

TEST(Fft, OneDimensionalMatchesTheDefiningSum) {
  for (size_t n : {1u, 2u, 4u, 8u, 16u, 64u, 256u, 12u, 7u}) {
    for (Direction dir : {Direction::Forward, Direction::Inverse}) {
      Grid x = random_grid(n, static_cast<uint32_t>(n));
      const auto want = direct_dft(x, dir);
      FftPlan plan(n, dir);
      plan.run(x);
      for (size_t k = 0; k < n; ++k) {
        EXPECT_NEAR(x[k].re, want[k].real(), 1e-4 * std::sqrt(double(n)) + 1e-5) << "n=" << n << " k=" << k;
        EXPECT_NEAR(x[k].im, want[k].imag(), 1e-4 * std::sqrt(double(n)) + 1e-5) << "n=" << n << " k=" << k;
      }
    }
  }
}

TEST(Fft, ImpulseAtOneGivesTheKernel) {
  // x = delta at 1: forward gives e^(-2 pi i k/n), inverse e^(+2 pi i k/n).
  const size_t n = 8;
  for (Direction dir : {Direction::Forward, Direction::Inverse}) {
    Grid x(n);
    x[1].re = 1.0f;
    FftPlan(n, dir).run(x);
    const double sign = dir == Direction::Forward ? -1.0 : 1.0;
    for (size_t k = 0; k < n; ++k) {
      EXPECT_NEAR(x[k].re, std::cos(2 * std::numbers::pi * k / n), 1e-6);
      EXPECT_NEAR(x[k].im, sign * std::sin(2 * std::numbers::pi * k / n), 1e-6);
    }
  }
}

TEST(Fft, TwoDimensionalRoundTripScalesByTheSampleCount) {
  const struct {
    size_t w, h;
  } sizes[] = {{16, 16}, {64, 32}, {32, 128}, {1, 8}, {8, 1}, {256, 64}};
  for (const auto& s : sizes) {
    const Grid orig = random_grid(s.w * s.h, 11);
    Grid g = orig;
    FftPlanCache plans;
    fft2(plans, g, s.w, s.h, Direction::Forward);
    fft2(plans, g, s.w, s.h, Direction::Inverse);
    const double n = double(s.w * s.h);
    for (size_t i = 0; i < g.size(); ++i) {
      EXPECT_NEAR(g[i].re, orig[i].re * n, 2e-4 * n) << s.w << "x" << s.h;
      EXPECT_NEAR(g[i].im, orig[i].im * n, 2e-4 * n) << s.w << "x" << s.h;
    }
  }
}

TEST(Fft, TwoDimensionalIsRowsThenColumns) {
  // A separable grid a(x) * b(y) transforms into A(u) * B(v).
  const size_t w = 16, h = 8;
  Grid a = random_grid(w, 3), b = random_grid(h, 4);
  Grid g(w * h);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      const std::complex<float> v = std::complex<float>(a[x].re, a[x].im) * std::complex<float>(b[y].re, b[y].im);
      g[y * w + x] = Cf{v.real(), v.imag()};
    }
  FftPlanCache plans;
  fft2(plans, g, w, h, Direction::Forward);
  const auto A = direct_dft(a, Direction::Forward), B = direct_dft(b, Direction::Forward);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      const auto want = A[x] * B[y];
      EXPECT_NEAR(g[y * w + x].re, want.real(), 1e-3);
      EXPECT_NEAR(g[y * w + x].im, want.imag(), 1e-3);
    }
}

TEST(Fft, RowStepsBeforeTheHalvesEqualTheStepsThenTheWholeTransform) {
  // A step that scales each row by its own factor and records a sample of
  // it, run by the row half just before each row's transform, against the
  // same steps over the whole grid and then fft2: bit for bit, awkward
  // samples (not-a-number, infinities, zeros of both signs, denormals)
  // included, on square, wide, tall and non-power-of-two grids.
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), -0.0f, 0.0f,
                            std::numeric_limits<float>::denorm_min(), -1e-40f};
  const struct {
    size_t w, h;
  } sizes[] = {{64, 64}, {128, 16}, {16, 256}, {12, 10}, {32, 1}};
  for (const auto& sz : sizes) {
    for (const bool awkward : {false, true}) {
      Grid g = random_grid(sz.w * sz.h, 7);
      if (awkward)
        for (size_t k = 0; k < g.size(); k += 5) g[k].re = specials[k % std::size(specials)];
      const auto step = [&](size_t y, Cf* row, std::vector<float>& seen) {
        const float f = 1.0f / static_cast<float>(y + 3);
        for (size_t x = 0; x < sz.w; ++x) row[x] = Cf{row[x].re * f, row[x].im / f};
        seen[y] = row[sz.w / 2].re;
      };
      std::vector<float> want_seen(sz.h), got_seen(sz.h);
      Grid want = g;
      for (size_t y = 0; y < sz.h; ++y) step(y, want.data() + y * sz.w, want_seen);
      FftPlanCache plans;
      fft2(plans, want, sz.w, sz.h, Direction::Inverse);
      fft_rows(plans, g, sz.w, sz.h, Direction::Inverse, [&](size_t y, Cf* row) { step(y, row, got_seen); });
      fft_columns(plans, g, sz.w, sz.h, Direction::Inverse);
      EXPECT_EQ(std::memcmp(g.data(), want.data(), g.size() * sizeof(Cf)), 0) << sz.w << "x" << sz.h;
      EXPECT_EQ(std::memcmp(got_seen.data(), want_seen.data(), sz.h * sizeof(float)), 0) << sz.w << "x" << sz.h;
    }
  }
}

TEST(Fft, TwoDimensionalRepeatsTheOneDimensionalArithmeticExactly) {
  // Rows, then columns, each through FftPlan::run: the same bits, whatever
  // the blocking. Widths and heights that are not multiples of the lane
  // count, and zero rows at the bottom that the row pass may skip.
  const struct {
    size_t w, h, nonzero;
  } cases[] = {{16, 16, 16}, {64, 32, 32}, {8, 128, 100}, {1, 8, 8}, {8, 1, 1}, {256, 64, 17}, {32, 4, 0}};
  for (const auto& c : cases) {
    for (Direction dir : {Direction::Forward, Direction::Inverse}) {
      Grid g = random_grid(c.w * c.h, 21);
      for (size_t i = c.nonzero * c.w; i < g.size(); ++i) g[i] = Cf{};
      Grid want = g;
      FftPlan rows(c.w, dir), cols(c.h, dir);
      for (size_t y = 0; y < c.h; ++y) rows.run(std::span<Cf>(want.data() + y * c.w, c.w));
      for (size_t x = 0; x < c.w; ++x) {
        Grid col(c.h);
        for (size_t y = 0; y < c.h; ++y) col[y] = want[y * c.w + x];
        cols.run(col);
        for (size_t y = 0; y < c.h; ++y) want[y * c.w + x] = col[y];
      }
      FftPlanCache plans;
      Grid got = g;
      fft2(plans, got, c.w, c.h, dir, c.nonzero);
      ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(Cf)), 0) << c.w << "x" << c.h;
      got = g;
      fft2(plans, got, c.w, c.h, dir);
      ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(Cf)), 0) << c.w << "x" << c.h;
    }
  }
}

// The plain radix-2 transform: bit-reversal swaps, then every stage's
// butterflies one sample at a time, twiddles e^(-+2*pi*i*k/n) rounded from
// double to float.
void plain_radix2(std::span<Cf> data, Direction dir) {
  const size_t n = data.size();
  if (n <= 1) return;
  const double sign = dir == Direction::Forward ? -1.0 : 1.0;
  std::vector<Cf> tw(n / 2);
  for (size_t k = 0; k < n / 2; ++k) {
    const double angle = sign * 2.0 * std::numbers::pi * double(k) / double(n);
    tw[k] = Cf{float(std::cos(angle)), float(std::sin(angle))};
  }
  const int bits = std::countr_zero(n);
  for (size_t i = 0; i < n; ++i) {
    size_t j = 0;
    for (int b = 0; b < bits; ++b)
      if (i & (size_t{1} << b)) j |= size_t{1} << (bits - 1 - b);
    if (j > i) std::swap(data[i], data[j]);
  }
  for (size_t half = 1; half < n; half <<= 1)
    for (size_t start = 0; start < n; start += 2 * half)
      for (size_t k = 0; k < half; ++k) {
        const Cf w = tw[k * (n / (2 * half))];
        Cf& a = data[start + k];
        Cf& b = data[start + half + k];
        const float tr = b.re * w.re - b.im * w.im;
        const float ti = b.re * w.im + b.im * w.re;
        const Cf u = a;
        a = Cf{u.re + tr, u.im + ti};
        b = Cf{u.re - tr, u.im - ti};
      }
}

// Random samples of mixed magnitude with signed zeros and denormals among
// them, and infinities (from kind 1 on) and not-a-number (kind 2).
Grid awkward_grid(size_t n, uint32_t seed, int kind) {
  const bool infinities = kind >= 1;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::uniform_int_distribution<int> e(-20, 20), pick(0, 63);
  Grid g(n);
  const auto value = [&] {
    switch (pick(rng)) {
      case 0: return 0.0f;
      case 1: return -0.0f;
      case 2: return infinities ? std::numeric_limits<float>::infinity() : 1e30f;
      case 3: return infinities ? -std::numeric_limits<float>::infinity() : -1e30f;
      case 4: return std::ldexp(u(rng), -130);  // denormal
      case 5: return kind == 2 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::denorm_min();
      default: return std::ldexp(u(rng), e(rng));
    }
  };
  for (auto& c : g) c = Cf{value(), value()};
  return g;
}

bool same_bits(const Grid& a, const Grid& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Cf)) == 0;
}

// Equal bits, except that any two not-a-numbers count as equal: which of
// two not-a-number operands an x86 sum or product passes on (and so its
// sign) follows the operand order the compiler picks for the plain loop.
bool same_bits_or_both_nan(const Grid& a, const Grid& b) {
  if (a.size() != b.size()) return false;
  const auto same = [](float x, float y) {
    return std::memcmp(&x, &y, sizeof x) == 0 || (std::isnan(x) && std::isnan(y));
  };
  for (size_t i = 0; i < a.size(); ++i)
    if (!same(a[i].re, b[i].re) || !same(a[i].im, b[i].im)) return false;
  return true;
}

TEST(Fft, RadixTwoRepeatsThePlainTransformBitForBit) {
  for (size_t n = 2; n <= 4096; n <<= 1)
    for (Direction dir : {Direction::Forward, Direction::Inverse})
      for (int kind : {0, 1, 2}) {
        const Grid x = awkward_grid(n, uint32_t(n * 3 + kind), kind);
        Grid want = x, got = x;
        plain_radix2(want, dir);
        FftPlan(n, dir).run(got);
        ASSERT_TRUE(kind == 2 ? same_bits_or_both_nan(got, want) : same_bits(got, want))
            << "n=" << n << " inverse=" << (dir == Direction::Inverse) << " kind " << kind;
      }
}

TEST(Fft, TwoDimensionalRepeatsThePlainTransformBitForBit) {
  // Rows by the plain transform, then columns; widths below, at and above the
  // column block, one-sample sides, and zero rows the row pass may skip.
  const struct {
    size_t w, h, nonzero;
  } cases[] = {{1, 1, 1},   {2, 1, 1},     {1, 2, 2},    {2, 2, 1},      {4, 64, 64},  {8, 16, 3},
               {16, 8, 8},  {32, 2, 2},    {2, 32, 32},  {64, 128, 100}, {128, 4, 4},  {256, 32, 0},
               {512, 16, 9}, {1024, 8, 8}, {8, 1024, 700}, {2048, 2, 2},  {2, 2048, 2048}};
  for (const auto& c : cases)
    for (Direction dir : {Direction::Forward, Direction::Inverse}) {
      Grid g = awkward_grid(c.w * c.h, uint32_t(c.w * 7 + c.h), dir == Direction::Inverse ? 1 : 0);
      for (size_t i = c.nonzero * c.w; i < g.size(); ++i) g[i] = Cf{};
      Grid want = g;
      for (size_t y = 0; y < c.h; ++y) plain_radix2(std::span<Cf>(want.data() + y * c.w, c.w), dir);
      Grid col(c.h);
      for (size_t x = 0; x < c.w; ++x) {
        for (size_t y = 0; y < c.h; ++y) col[y] = want[y * c.w + x];
        plain_radix2(col, dir);
        for (size_t y = 0; y < c.h; ++y) want[y * c.w + x] = col[y];
      }
      FftPlanCache plans;
      Grid got = g;
      fft2(plans, got, c.w, c.h, dir, c.nonzero);
      ASSERT_TRUE(same_bits(got, want)) << c.w << "x" << c.h << " nonzero " << c.nonzero;
    }
}

TEST(Fft, EveryBlockFormRepeatsThePlainTransformBitForBit) {
  // kBlock sequences, each of which must come out as the plain transform
  // gives it, in every form this CPU runs: given in bit-reversed order in a
  // block, and as whole columns of a wider grid (whose other columns stay as
  // they were); odd and even numbers of stages, infinities among the samples.
  constexpr size_t kB = FftPlan::kBlock;
  constexpr size_t kStride = kB + 5, kLeft = 3;
  for (FftForm form : {FftForm::plain, FftForm::avx2}) {
    if (!fft_form_available(form)) continue;
    for (size_t n = 1; n <= 1024; n <<= 1)
      for (Direction dir : {Direction::Forward, Direction::Inverse}) {
        const FftPlan plan(n, dir);
        const Grid x = awkward_grid(n * kB, uint32_t(n * 5 + int(form)), 1);
        Grid block(n * kB), grid = awkward_grid(n * kStride, uint32_t(n), 0);
        const Grid around = grid;
        for (size_t j = 0; j < n; ++j)
          for (size_t l = 0; l < kB; ++l) {
            block[j * kB + l] = x[l * n + plan.reversed(j)];
            grid[j * kStride + kLeft + l] = x[l * n + j];
          }
        plan.run_blocks(block.data(), form);
        Grid buf(n * kB);
        plan.run_columns(grid.data() + kLeft, kStride, buf.data(), form);
        for (size_t l = 0; l < kB; ++l) {
          Grid want(x.begin() + l * n, x.begin() + (l + 1) * n), got(n), column(n);
          plain_radix2(want, dir);
          for (size_t j = 0; j < n; ++j) {
            got[j] = block[j * kB + l];
            column[j] = grid[j * kStride + kLeft + l];
          }
          ASSERT_TRUE(same_bits(got, want)) << "form " << int(form) << " n=" << n << " sequence " << l;
          ASSERT_TRUE(same_bits(column, want)) << "form " << int(form) << " n=" << n << " column " << l;
        }
        for (size_t j = 0; j < n; ++j)
          for (size_t x0 : {size_t{0}, size_t{1}, size_t{2}, kLeft + kB, kLeft + kB + 1})
            ASSERT_EQ(grid[j * kStride + x0], around[j * kStride + x0]) << "n=" << n << " row " << j;
      }
  }
}

TEST(RowPeak, FirstIndexOfTheLargestRealPart) {
  // Rows of every width up to 70 drawn from few values (so ties are common),
  // signed zeros, infinities and not-a-number; each against the plain scan.
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const float pool[] = {0.0f, -0.0f, 1.0f, 1.0f, 2.5f, -3.0f, inf, -inf, nan, 0.25f};
  std::mt19937 rng(41);
  std::uniform_int_distribution<size_t> pick(0, std::size(pool) - 1);
  for (size_t w = 1; w <= 70; ++w)
    for (int trial = 0; trial < 60; ++trial) {
      Grid row(w);
      const size_t kinds = 1 + trial % std::size(pool);  // the first trials use fewer kinds of value
      for (auto& c : row) c = Cf{pool[pick(rng) % kinds], pool[pick(rng)]};
      if (trial % 7 == 0)
        for (auto& c : row) c.re = nan;
      float want = -inf;
      size_t want_at = w;
      for (size_t x = 0; x < w; ++x)
        if (row[x].re > want) want = row[x].re, want_at = x;
      const RowPeak got = row_peak(row.data(), w);
      ASSERT_EQ(got.at, want_at) << "w=" << w << " trial " << trial;
      ASSERT_EQ(std::memcmp(&got.value, &want, sizeof want), 0) << "w=" << w << " trial " << trial;
    }
}

TEST(SumAndLargest, EqualsThePlainInOrderSumAndRunningMaximumBitForBit) {
  // Every length up to 70 (whole vectors and tails), values drawn from few
  // kinds: signed zeros, infinities, not-a-number, denormals, negatives.
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const float denormal = std::numeric_limits<float>::denorm_min() * 3;
  const float pool[] = {0.0f, -0.0f, nan, denormal, 1.0f, 2.5f, -3.0f, inf, -inf, 0.25f, -nan};
  std::mt19937 rng(43);
  std::uniform_int_distribution<size_t> pick(0, std::size(pool) - 1);
  for (size_t n = 0; n <= 70; ++n)
    for (int trial = 0; trial < 40; ++trial) {
      std::vector<float> v(n);
      const size_t kinds = 1 + trial % std::size(pool);
      for (auto& x : v) x = pool[pick(rng) % kinds];
      float want = 0.0f;
      double want_sum = 0.0;
      for (float x : v) {
        want = want < x ? x : want;
        want_sum += x;
      }
      const SumAndLargest got = sum_and_largest(v.data(), n);
      ASSERT_EQ(std::memcmp(&got.largest, &want, sizeof want), 0) << "n=" << n << " trial " << trial;
      // Where two NaNs meet, which one an addition passes on depends on the
      // operand order the compiler picks; any NaN is the same sum here.
      if (std::isnan(want_sum))
        ASSERT_TRUE(std::isnan(got.sum)) << "n=" << n << " trial " << trial;
      else
        ASSERT_EQ(std::memcmp(&got.sum, &want_sum, sizeof want_sum), 0) << "n=" << n << " trial " << trial;
    }
  // Magnitudes over many orders, where nearly every addition rounds: only
  // the order of the plain loop gives its sum.
  std::uniform_real_distribution<float> exponent(-20.0f, 20.0f);
  std::vector<float> wide(10007);
  for (auto& x : wide) x = std::exp2(exponent(rng));
  double want_sum = 0.0;
  for (float x : wide) want_sum += x;
  const SumAndLargest got = sum_and_largest(wide.data(), wide.size());
  EXPECT_EQ(std::memcmp(&got.sum, &want_sum, sizeof want_sum), 0);
  EXPECT_EQ(got.largest, *std::max_element(wide.begin(), wide.end()));
}

TEST(Fft, TransposeMovesEverySampleAndIsItsOwnInverse) {
  const struct {
    size_t w, h;
  } sizes[] = {{1, 5}, {5, 1}, {3, 7}, {32, 32}, {33, 65}, {70, 40}};
  for (const auto& s : sizes) {
    Grid g(s.w * s.h);
    for (size_t i = 0; i < g.size(); ++i) g[i] = Cf{float(i), -float(i)};
    const Grid t = transpose(g, s.w, s.h);
    for (size_t y = 0; y < s.h; ++y)
      for (size_t x = 0; x < s.w; ++x) ASSERT_EQ(t[x * s.h + y], g[y * s.w + x]);
    EXPECT_EQ(transpose(t, s.h, s.w), g);
  }
  // A 1 x n grid and an n x 1 grid hold the same sequence.
  Grid row(6);
  for (size_t i = 0; i < 6; ++i) row[i] = Cf{float(i), 0};
  EXPECT_EQ(transpose(row, 6, 1), row);
  EXPECT_EQ(transpose(row, 1, 6), row);
}

TEST(GridMemory, MappedAndHeapGridsHoldTheirSamplesAndRefusalIsBadAlloc) {
  // Below 1 MiB from the heap, from 1 MiB on mapped pages; both keep what is
  // written, grow and shrink like any vector, and go back when dropped.
  for (const size_t n : {size_t(1), size_t(1000), (size_t(1) << 20) / sizeof(Cf) - 1, (size_t(1) << 20) / sizeof(Cf),
                         (size_t(2) << 20) / sizeof(Cf), (size_t(8) << 20) / sizeof(Cf), size_t(1024) * 1024 + 3}) {
    Grid g(n);
    for (size_t i = 0; i < n; i += 997) g[i] = Cf{float(i), -float(i)};
    g.resize(n + 5000);
    for (size_t i = 0; i < n; i += 997) ASSERT_EQ(g[i], (Cf{float(i), -float(i)})) << n;
    EXPECT_EQ(g.back(), Cf{}) << n;
    Grid().swap(g);
  }
  // Memory the system refuses fails the one buffer with bad_alloc.
  MappedAllocator<Cf> a;
  EXPECT_THROW((void)a.allocate(size_t(1) << 60), std::bad_alloc);
  EXPECT_THROW((void)a.allocate(SIZE_MAX / 4), std::bad_alloc);
}

TEST(Fft, NextPowerOfTwo) {
  const std::pair<size_t, size_t> cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {16, 16}, {17, 32}, {33, 64}, {1024, 1024}, {1025, 2048}};
  for (auto [n, want] : cases) EXPECT_EQ(next_pow2(n), want) << n;
}

TEST(Spectrum, ConstantPlaneIsZero) {
  std::vector<float> plane(20 * 18, 0.37f);
  FftPlanCache plans;
  const Grid g = spectrum(plans, plane, 20, 18, 32, 32);
  ASSERT_EQ(g.size(), 32u * 32u);
  for (const Cf& c : g) {
    EXPECT_NEAR(c.re, 0.0f, 1e-5);
    EXPECT_NEAR(c.im, 0.0f, 1e-5);
  }
}

TEST(Spectrum, WindowedPlaneSitsTopLeftOfTheZeroPadding) {
  // Undo the transform and look at the samples before it.
  const size_t w = 33, h = 17, pw = 64, ph = 32;
  std::vector<float> plane(w * h);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (auto& v : plane) v = u(rng);
  double mean = 0;
  for (float v : plane) mean += v;
  mean /= double(w * h);
  FftPlanCache plans;
  Grid g = spectrum(plans, plane, w, h, pw, ph);
  fft2(plans, g, pw, ph, Direction::Inverse);
  const double n = double(pw * ph);
  for (size_t y = 0; y < ph; ++y)
    for (size_t x = 0; x < pw; ++x) {
      const Cf c = g[y * pw + x];
      double want = 0.0;
      if (x < w && y < h) {
        const double wx = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * (x + 0.5) / w);
        const double wy = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * (y + 0.5) / h);
        want = (plane[y * w + x] - mean) * wx * wy;
        EXPECT_GT(wx * wy, 0.0);  // no sample gets weight 0
      }
      EXPECT_NEAR(c.re / n, want, 1e-5) << x << "," << y;
      EXPECT_NEAR(c.im / n, 0.0, 1e-5);
    }
}

TEST(Spectrum, WindowedGridHasThePlainSamplesWhateverItsStorageHeld) {
  // (v - mean) * wx * wy in double with the mean a serial sum, zeros around
  // it, in fresh storage and in storage left over from a larger grid.
  const struct {
    size_t w, h, pw, ph;
  } sizes[] = {{1, 1, 1, 1}, {16, 16, 16, 16}, {33, 17, 64, 32}, {5, 40, 8, 64}, {100, 3, 128, 4}};
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (const auto& s : sizes) {
    std::vector<float> plane(s.w * s.h);
    for (auto& v : plane) v = u(rng);
    double sum = 0.0;
    for (float v : plane) sum += v;
    const double mean = sum / double(plane.size() < 2 ? 1 : plane.size());
    Grid want(s.pw * s.ph);
    for (size_t y = 0; y < s.h; ++y)
      for (size_t x = 0; x < s.w; ++x) {
        const double wx = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (double(x) + 0.5) / double(s.w));
        const double wy = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (double(y) + 0.5) / double(s.h));
        want[y * s.pw + x].re = float((double(plane[y * s.w + x]) - mean) * wx * wy);
      }
    EXPECT_TRUE(same_bits(windowed(plane, s.w, s.h, s.pw, s.ph), want)) << s.w << "x" << s.h;
    Grid dirty(s.pw * s.ph * 2, Cf{7.0f, -3.0f});
    EXPECT_TRUE(same_bits(windowed(plane, s.w, s.h, s.pw, s.ph, std::move(dirty)), want)) << s.w << "x" << s.h;
  }
}

TEST(Spectrum, WindowInPlaceRepeatsWindowedBitForBit) {
  // The plane written into the first w * h floats of a grid (whose other
  // floats hold leftovers), then spread where it lies: odd and even sides,
  // sides already powers of two, one row, one column; the plane's values
  // include signed zeros, infinities and not-a-number.
  const struct {
    size_t w, h, pw, ph;
  } sizes[] = {{1, 1, 1, 1},    {16, 16, 16, 16}, {33, 17, 64, 32}, {5, 40, 8, 64},  {100, 3, 128, 4},
               {16, 1, 16, 1},  {17, 1, 32, 1},   {1, 16, 1, 16},   {64, 33, 64, 64}, {31, 64, 32, 64},
               {64, 63, 64, 64}, {127, 129, 128, 256}, {3, 7, 4, 8}, {2, 1000, 2, 1024}};
  std::mt19937 rng(41);
  std::uniform_real_distribution<float> u(-1.0f, 2.0f);
  std::uniform_int_distribution<int> pick(0, 49);
  for (const auto& s : sizes)
    for (bool special : {false, true}) {
      std::vector<float> plane(s.w * s.h);
      for (auto& v : plane) {
        const int k = special ? pick(rng) : 9;
        v = k == 0 ? -0.0f : k == 1 ? 0.0f : k == 2 ? std::numeric_limits<float>::infinity()
                                                    : k == 3 ? std::numeric_limits<float>::quiet_NaN() : u(rng);
      }
      const Grid want = windowed(plane, s.w, s.h, s.pw, s.ph);
      Grid grid(s.pw * s.ph, Cf{7.0f, -3.0f});
      std::memcpy(static_cast<void*>(grid.data()), plane.data(), plane.size() * sizeof(float));
      window_in_place(grid, s.w, s.h, s.pw, s.ph);
      EXPECT_TRUE(same_bits(grid, want)) << s.w << "x" << s.h << " in " << s.pw << "x" << s.ph << " special=" << special;
    }
}

TEST(Spectrum, WindowStagesNeverWriteOverASourceStillToBeRead) {
  // Row y reads floats [y w, (y + 1) w) and writes [2 y pw, 2 (y + 1) pw).
  // Every row of [1, h) is in exactly one stage; a stage's rows write only
  // past the sources of its own rows and of the rows of later stages and of
  // row 0 (which goes last), for every w <= pw.
  for (size_t h = 0; h <= 300; ++h)
    for (size_t w : {size_t{1}, size_t{2}, size_t{3}, size_t{16}, size_t{17}, size_t{64}}) {
      const std::vector<RowStage> stages = window_stages(h);
      std::vector<int> seen(h, 0);
      for (size_t k = 0; k < stages.size(); ++k) {
        const RowStage st = stages[k];
        ASSERT_LT(st.first, st.end) << "h=" << h;
        // Rows still to be read when this stage runs: [0, st.end).
        for (size_t y = st.first; y < st.end; ++y) {
          ++seen[y];
          const size_t pws[] = {w, w + 1, std::bit_ceil(w)};
          for (size_t pw : pws)
            ASSERT_GE(2 * y * pw, st.end * w) << "h=" << h << " w=" << w << " pw=" << pw << " row " << y;
        }
        if (k > 0) { ASSERT_EQ(st.end, stages[k - 1].first) << "h=" << h; }
      }
      for (size_t y = 1; y < h; ++y) ASSERT_EQ(seen[y], 1) << "h=" << h << " row " << y;
      if (h > 0) { ASSERT_EQ(seen[0], 0) << "h=" << h; }
    }
}

TEST(Spectrum, PowerOfTwoPlaneIsNotPadded) {
  std::vector<float> plane(16 * 16);
  for (size_t i = 0; i < plane.size(); ++i) plane[i] = float(i % 7);
  FftPlanCache plans;
  EXPECT_EQ(spectrum(plans, plane, 16, 16, next_pow2(16), next_pow2(16)).size(), 256u);
}

// magnitudes must give std::hypot's bits for every pair of parts: random
// bit patterns (every exponent, subnormals, infinities, not-a-number),
// parts of like and of far-apart sizes, and the special values crossed, in
// runs of awkward lengths so the paired and the leftover samples are all hit.
TEST(Magnitudes, EqualHypotBitForBit) {
  const float inf = std::numeric_limits<float>::infinity();
  const float specials[] = {0.0f, -0.0f, inf, -inf, std::numeric_limits<float>::quiet_NaN(),
                            -std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min(),
                            std::numeric_limits<float>::min(), std::numeric_limits<float>::max(),
                            -std::numeric_limits<float>::max(), 1.0f, -1.0f, 3.0f, 4.0f, 1e-20f, 1e20f,
                            0x1.fffffep+63f, 0x1p-75f};
  Grid in;
  for (float re : specials)
    for (float im : specials) in.push_back(Cf{re, im});
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
  std::uniform_int_distribution<int> exponent(-149, 127);
  const auto scaled = [&](int e) { return std::ldexp(mantissa(rng), e) * ((rng() & 1) ? -1.0f : 1.0f); };
  for (size_t i = 0; i < 6'000'000; ++i) {
    const uint32_t kind = i % 3;
    if (kind == 0) {
      in.push_back(Cf{std::bit_cast<float>(uint32_t(rng())), std::bit_cast<float>(uint32_t(rng()))});
    } else if (kind == 1) {
      const int e = exponent(rng);
      in.push_back(Cf{scaled(e), scaled(std::clamp(e + int(rng() % 9) - 4, -149, 127))});
    } else {
      in.push_back(Cf{scaled(exponent(rng)), scaled(exponent(rng))});
    }
  }
  for (size_t start = 0, len = 1; start < in.size(); start += len, len = len % 37 + 1) {
    const size_t n = std::min(len, in.size() - start);
    std::vector<float> out(n + 1, -1.0f);
    magnitudes(in.data() + start, out.data(), n);
    for (size_t k = 0; k < n; ++k) {
      const Cf z = in[start + k];
      ASSERT_EQ(std::bit_cast<uint32_t>(out[k]), std::bit_cast<uint32_t>(std::hypot(z.re, z.im)))
          << z.re << " " << z.im;
    }
    ASSERT_EQ(out[n], -1.0f);  // nothing written past the end
  }
}

TEST(FftPlanCache, PlansOncePerLengthAndDirection) {
  FftPlanCache plans;
  const auto a = plans.plan(64, Direction::Forward);
  EXPECT_EQ(plans.plan(64, Direction::Forward), a);
  EXPECT_NE(plans.plan(64, Direction::Inverse), a);
  EXPECT_NE(plans.plan(32, Direction::Forward), a);
  EXPECT_EQ(a->size(), 64u);
}

}  // namespace
}  // namespace quorvex::diagnostics

namespace quorvex::diagnostics {
namespace {

// The largest |a - b| over the half of a spectrum, against the scale of b.
double half_error(const Cf* got, const Grid& full, size_t pw, size_t ph, size_t got_stride) {
  double err = 0.0, scale = 0.0;
  for (size_t y = 0; y < ph; ++y)
    for (size_t x = 0; x <= pw / 2; ++x) {
      const Cf a = got[y * got_stride + x], b = full[y * pw + x];
      err = std::max(err, std::hypot(double(a.re) - b.re, double(a.im) - b.im));
      scale = std::max(scale, std::hypot(double(b.re), double(b.im)));
    }
  return err / scale;
}

TEST(RealFft, OneDimensionalMatchesTheComplexTransformOfTheRealRow) {
  // Forward: the half spectrum of n reals; inverse: the n reals of a half
  // spectrum that has the symmetry, both near the complex transform.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (size_t n : {2, 4, 8, 16, 64, 1024}) {
    Grid full(n);
    for (auto& c : full) c = Cf{u(rng), 0.0f};
    std::vector<Cf> row(n / 2 + 1);
    for (size_t i = 0; i < n; ++i) reinterpret_cast<float*>(row.data())[i] = full[i].re;
    RealFftScratch scratch;
    RealFftPlan(n, Direction::Forward).run(row.data(), scratch);
    FftPlan(n, Direction::Forward).run(full);
    EXPECT_LT(half_error(row.data(), full, n, 1, n), 1e-6) << n;
    // The inverse of the half gives back n times the reals (and the complex
    // inverse of the whole spectrum gives them as its real parts).
    Grid back = full;
    FftPlan(n, Direction::Inverse).run(back);
    RealFftPlan(n, Direction::Inverse).run(row.data(), scratch);
    const float* reals = reinterpret_cast<const float*>(row.data());
    for (size_t i = 0; i < n; ++i) EXPECT_NEAR(reals[i], back[i].re, 2e-6 * double(n)) << n << " " << i;
  }
}

TEST(RealFft, HalfSpectrumIsTheLeftHalfOfTheComplexSpectrum) {
  // Awkward plane sizes, padded; the half grid's bins against the complex
  // spectrum's, and the inverse back to the windowed plane times pw * ph.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (const auto& [w, h] : {std::pair<size_t, size_t>{16, 16}, {33, 17}, {100, 37}, {256, 64}}) {
    std::vector<float> plane(w * h);
    for (auto& v : plane) v = u(rng);
    const size_t pw = next_pow2(w), ph = next_pow2(h), hw = half_width(pw);
    FftPlanCache plans;
    const Grid full = spectrum(plans, plane, w, h, pw, ph);
    Grid half = half_spectrum(plans, plane, w, h, pw, ph);
    ASSERT_EQ(half.size(), hw * ph);
    EXPECT_LT(half_error(half.data(), full, pw, ph, hw), 1e-6) << w << "x" << h;
    const Grid window = windowed(plane, w, h, pw, ph);
    real_inverse_fft2(plans, half, pw, ph, [&](size_t y, const float* reals) {
      for (size_t x = 0; x < pw; ++x)
        EXPECT_NEAR(reals[x] / double(pw * ph), window[y * pw + x].re, 1e-6) << w << "x" << h << " " << x << "," << y;
    });
  }
}

TEST(RealFft, HalfSumCountsTheMirrorBinsAndTakesTheLargest) {
  const size_t pw = 8, ph = 2, hw = half_width(pw);
  std::vector<float> mag(hw * ph);
  for (size_t i = 0; i < mag.size(); ++i) mag[i] = float(i + 1);
  mag[3] = 0.5f;
  const SumAndLargest got = half_sum_and_largest(mag.data(), pw, ph);
  double want = 0.0;
  for (size_t y = 0; y < ph; ++y)
    for (size_t x = 0; x < hw; ++x) want += (x == 0 || x == hw - 1 ? 1.0 : 2.0) * mag[y * hw + x];
  EXPECT_EQ(got.sum, want);
  EXPECT_EQ(got.largest, 10.0f);
}

TEST(RealRowPeak, FirstIndexOfTheLargestValue) {
  std::vector<float> row(37, 0.25f);
  row[3] = 2.0f;
  row[29] = 2.0f;
  row[30] = std::numeric_limits<float>::quiet_NaN();
  const RowPeak p = real_row_peak(row.data(), row.size());
  EXPECT_EQ(p.at, 3u);
  EXPECT_EQ(p.value, 2.0f);
  const std::vector<float> none(9, -std::numeric_limits<float>::infinity());
  EXPECT_EQ(real_row_peak(none.data(), none.size()).at, none.size());
}

}  // namespace
}  // namespace quorvex::diagnostics

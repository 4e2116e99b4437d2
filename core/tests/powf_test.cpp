// The block powers against the C library's powf, bit for bit: strided sweeps
// of every float bit pattern for the exponents FLIP uses, random pairs in the
// range of its variable exponent, and the special values.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "flip/powf.hpp"

namespace {

using quorvex::flip::pow_floats;
namespace detail = quorvex::flip::detail;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kMin = std::numeric_limits<float>::min();
constexpr float kDenorm = std::numeric_limits<float>::denorm_min();
constexpr float kMax = std::numeric_limits<float>::max();

// The fixed exponents of FLIP: the Lab cube root, the colour and feature
// difference powers, the sRGB decoding power.
constexpr float kFixed[] = {1.0f / 3.0f, 0.7f, 0.5f, 2.4f};

uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }

// How the block functions are reached: the dispatched entry, and each form
// of the port itself where the CPU can run it.
enum class Road { dispatched, avx2, avx512 };

const char* road_name(Road road) {
  return road == Road::dispatched ? "dispatched" : road == Road::avx2 ? "avx2" : "avx512";
}

detail::PowfForm form_of(Road road) {
  return road == Road::avx512 ? detail::PowfForm::avx512 : detail::PowfForm::avx2;
}

// Raises x to y per value (or to *y_scalar) by `road`; `out` may be x or y.
void run(Road road, const float* x, const float* y, const float* y_scalar, float* out, size_t n) {
  if (y_scalar) {
    if (road == Road::dispatched) pow_floats(x, *y_scalar, out, n);
    else detail::powf_port(form_of(road), x, *y_scalar, out, n);
  } else {
    if (road == Road::dispatched) pow_floats(x, y, out, n);
    else detail::powf_port(form_of(road), x, y, out, n);
  }
}

struct Mismatch {
  size_t count = 0;
  std::string first;
};

// Runs `road` over x (with y per value or broadcast) and counts results whose
// bits differ from the C library's.
Mismatch compare(Road road, const std::vector<float>& x, const std::vector<float>& y, const float* y_scalar) {
  std::vector<float> got(x.size());
  run(road, x.data(), y.data(), y_scalar, got.data(), x.size());
  Mismatch m;
  for (size_t i = 0; i < x.size(); ++i) {
    const float b = y_scalar ? *y_scalar : y[i];
    const float want = detail::libm_powf(x[i], b);
    if (bits(got[i]) != bits(want)) {
      if (m.count++ == 0)
        m.first = "pow(" + std::to_string(bits(x[i])) + "u, " + std::to_string(bits(b)) + "u) gave bits " +
                  std::to_string(bits(got[i])) + ", libm " + std::to_string(bits(want));
    }
  }
  return m;
}

std::vector<Road> roads() {
  std::vector<Road> r{Road::dispatched};
  if (detail::powf_port_supported(detail::PowfForm::avx2)) r.push_back(Road::avx2);
  if (detail::powf_port_supported(detail::PowfForm::avx512)) r.push_back(Road::avx512);
  return r;
}

// On x86-64 with FMA and AVX2 the port must pass its start-up check: if it
// did not, the C library is not the one the port reproduces and every
// comparison below would only test std::pow against itself.
TEST(PowFloats, PortIsChosenWhereTheCpuCanRunIt) {
  if (!detail::powf_port_supported()) GTEST_SKIP() << "no FMA and AVX2";
  EXPECT_TRUE(quorvex::flip::fast_powf());
}

TEST(PowFloats, SpecialValuesGiveTheLibraryBits) {
  const std::vector<float> xs = {0.0f,   -0.0f, kDenorm, -kDenorm, 3 * kDenorm, kMin * 0.5f, kMin, -kMin, 1.0f,
                                 -1.0f,  2.0f,  -2.0f,   -8.0f,    0.5f,        kInf,        -kInf, kNan, -kNan,
                                 kMax,   -kMax, 1e-38f,  1e38f,    0.999999f,   1.000001f,   -0.5f, 1e-45f};
  const std::vector<float> ys = {1.0f / 3.0f, 0.7f, 0.5f, 2.4f, 0.0f, -0.0f, 1.0f, -1.0f, 2.0f, 3.0f, -3.0f, 0.25f,
                                 kInf,        -kInf, kNan, 1e-30f, 1e30f, -1e30f, 126.0f, 150.0f, -150.0f, 200.0f,
                                 1e-45f,      0.9999999f};
  // Every pair, both as a per-value exponent and broadcast.
  std::vector<float> x, y;
  for (float b : ys)
    for (float a : xs) {
      x.push_back(a);
      y.push_back(b);
    }
  for (Road road : roads()) {
    SCOPED_TRACE(road_name(road));
    const Mismatch pairs = compare(road, x, y, nullptr);
    EXPECT_EQ(pairs.count, 0u) << pairs.first;
    for (float b : ys) {
      const Mismatch m = compare(road, xs, {}, &b);
      EXPECT_EQ(m.count, 0u) << m.first;
    }
  }
}

// Results near the overflow and underflow thresholds, where |y log2 x| is
// about 126 to 150 and the C library takes its careful path.
TEST(PowFloats, ResultsAtTheEdgesOfTheRange) {
  std::vector<float> x, y;
  for (float b : {2.4f, 0.7f, 1.5f, 3.0f, 37.5f, -2.4f})
    for (int e = -160; e <= 160; ++e)
      for (float m : {1.0f, 1.37f, 1.9999f}) {
        x.push_back(std::ldexp(m, int(float(e) / b)));
        y.push_back(b);
      }
  for (Road road : roads()) {
    const Mismatch m = compare(road, x, y, nullptr);
    EXPECT_EQ(m.count, 0u) << m.first;
  }
}

// Every 251st bit pattern (all signs, zeros, subnormals, infinities and nans
// included) for each fixed exponent.
TEST(PowFloats, StridedSweepOfAllFloatsForTheFixedExponents) {
  constexpr uint64_t kStride = 251;
  std::vector<float> x;
  x.reserve(size_t((uint64_t(1) << 32) / kStride + 1));
  for (uint64_t b = 7; b < (uint64_t(1) << 32); b += kStride) x.push_back(std::bit_cast<float>(uint32_t(b)));
  for (Road road : roads())
    for (float y : kFixed) {
      SCOPED_TRACE(y);
      const Mismatch m = compare(road, x, {}, &y);
      EXPECT_EQ(m.count, 0u) << m.first;
    }
}

// The variable exponent 1 - feature: colour differences in [0, 1] raised to
// exponents in about [-0.5, 1.5], plus pairs of any positive finite x.
TEST(PowFloats, RandomPairsInTheRangeOfTheVariableExponent) {
  std::mt19937_64 rng(20261214);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f), exponent(-0.5f, 1.5f);
  std::uniform_int_distribution<uint32_t> positive(0u, 0x7f800000u);
  constexpr size_t kPairs = 3'000'000;
  std::vector<float> x(kPairs), y(kPairs);
  for (size_t i = 0; i < kPairs; ++i) {
    x[i] = i % 4 == 3 ? std::bit_cast<float>(positive(rng)) : unit(rng);
    y[i] = i % 8 == 7 ? 1.0f - std::sqrt(unit(rng)) : exponent(rng);
  }
  for (Road road : roads()) {
    const Mismatch m = compare(road, x, y, nullptr);
    EXPECT_EQ(m.count, 0u) << m.first;
  }
}

// Every length up to two groups of sixteen lanes and past them, by every
// road, results written over either input or to their own place: the tails
// of each vector width, with special values at every position of a tail so
// that lanes handed to the C library sit beside padding lanes.
TEST(PowFloats, LengthsTailsAndInPlace) {
  const float specials[] = {kNan, 0.0f, -0.0f, kInf, kDenorm, -0.5f};
  for (Road road : roads()) {
    SCOPED_TRACE(road_name(road));
    for (size_t n = 0; n <= 40; ++n) {
      SCOPED_TRACE(n);
      std::vector<float> x(n), y(n), want(n), want_fixed(n);
      for (size_t i = 0; i < n; ++i) {
        x[i] = i % 3 == 0 ? 0.25f : 0.01f * float(i + 1);
        y[i] = i % 5 == 0 ? 0.0f : 0.1f * float(i % 11);
        if (i % 7 == n % 7) x[i] = specials[(i + n) % std::size(specials)];
        if (i % 13 == n % 13) y[i] = specials[(i + 2 * n) % std::size(specials)];
        want[i] = detail::libm_powf(x[i], y[i]);
        want_fixed[i] = detail::libm_powf(x[i], 0.7f);
      }
      std::vector<float> xv = x, yv = y, apart(n), broadcast = x;
      run(road, xv.data(), y.data(), nullptr, xv.data(), n);
      run(road, x.data(), yv.data(), nullptr, yv.data(), n);
      run(road, x.data(), y.data(), nullptr, apart.data(), n);
      const float fixed = 0.7f;
      run(road, broadcast.data(), nullptr, &fixed, broadcast.data(), n);
      for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(bits(xv[i]), bits(want[i])) << i;
        EXPECT_EQ(bits(yv[i]), bits(want[i])) << i;
        EXPECT_EQ(bits(apart[i]), bits(want[i])) << i;
        EXPECT_EQ(bits(broadcast[i]), bits(want_fixed[i])) << i;
      }
    }
  }
}

// A write past the end of a tail would show in the guard values after it.
TEST(PowFloats, TailsWriteNothingPastTheEnd) {
  for (Road road : roads()) {
    SCOPED_TRACE(road_name(road));
    for (size_t n = 0; n <= 17; ++n) {
      std::vector<float> x(n + 16, 0.5f), out(n + 16, -7.0f);
      const float y = 0.5f;
      run(road, x.data(), nullptr, &y, out.data(), n);
      for (size_t i = n; i < out.size(); ++i) EXPECT_EQ(out[i], -7.0f) << "n " << n << " at " << i;
    }
  }
}

// All 2^32 bit patterns of x for each fixed exponent, on every core. Minutes
// of work: run by hand with --gtest_also_run_disabled_tests.
TEST(PowFloats, DISABLED_ExhaustiveSweepForTheFixedExponents) {
  if (!detail::powf_port_supported()) GTEST_SKIP() << "no FMA and AVX2";
  const detail::PowfForm form =
      detail::powf_port_supported(detail::PowfForm::avx512) ? detail::PowfForm::avx512 : detail::PowfForm::avx2;
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  constexpr uint64_t kAll = uint64_t(1) << 32;
  for (float y : kFixed) {
    std::vector<uint64_t> bad(threads, 0);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        constexpr size_t kBlock = 1 << 16;
        std::vector<float> x(kBlock), got(kBlock);
        for (uint64_t start = uint64_t(t) * kBlock; start < kAll; start += uint64_t(threads) * kBlock) {
          for (size_t i = 0; i < kBlock; ++i) x[i] = std::bit_cast<float>(uint32_t(start + i));
          detail::powf_port(form, x.data(), y, got.data(), kBlock);
          for (size_t i = 0; i < kBlock; ++i)
            if (bits(got[i]) != bits(detail::libm_powf(x[i], y))) ++bad[t];
        }
      });
    for (auto& th : pool) th.join();
    uint64_t total = 0;
    for (uint64_t b : bad) total += b;
    EXPECT_EQ(total, 0u) << "y = " << y;
    std::printf("y = %.9g: %llu of 2^32 differ\n", double(y), static_cast<unsigned long long>(total));
  }
}

}  // namespace

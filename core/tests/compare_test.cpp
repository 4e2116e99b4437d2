// The 8-bit comparison: statistics, compositing, transparency, masks, heat
// maps, native identity and the mask-mode names.
#include "compare.hpp"

#include <functional>

#include <gtest/gtest.h>
#include "threads.hpp"
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <tuple>

#include "image/codec.hpp"
#include "json.hpp"
#include "support/images.hpp"
#include "support/files.hpp"

namespace {

using namespace quorvex;
using compare::MaskMode;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using quorvex::testing::solid_rgb;
using quorvex::testing::solid_rgba;

// A textured RGBA image: a ramp with a square of another colour.
image::RgbaImage scene(uint32_t w, uint32_t h, uint32_t square_x, uint8_t alpha = 255) {
  image::RgbaImage img(w, h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.data.data() + (size_t(y) * w + x) * 4;
      // The square is 8 × 8 pixels, from column square_x and rows 12 to 19. Two scenes with
      // different square_x differ only around the squares.
      const bool sq = x >= square_x && x < square_x + 8 && y >= 12 && y < 20;
      // Casting x * 4 and y * 4 to uint8_t makes the ramp wrap after 64 pixels, as it does in the
      // 300-wide scenes.
      p[0] = sq ? 220 : uint8_t(x * 4);
      p[1] = sq ? 40 : uint8_t(y * 4);
      p[2] = sq ? 40 : 128;
      p[3] = alpha;
    }
  }
  return img;
}

// A default HdrConfig with only the pixels per degree changed. 67 is the value most tests use.
compare::HdrConfig settings(float ppd = 67.0f) {
  compare::HdrConfig s;
  s.ppd = ppd;
  return s;
}

// ---- metrics_of ----

TEST(MetricsOf, EmptyMapGivesNegativeZeroMeanAndZeros) {
  // An empty map still yields metrics: the mean is -0.0 and every order statistic and fraction is
  // +0. Width and height are passed through unchanged.
  const auto m = compare::metrics_of({}, 7, 3);
  EXPECT_EQ(m.mean, 0.0);
  EXPECT_TRUE(std::signbit(m.mean));
  for (double v : {m.max, m.p50, m.p95, m.p99, m.frac_above_0_1, m.frac_above_0_5}) {
    EXPECT_EQ(v, 0.0);
    EXPECT_FALSE(std::signbit(v));
  }
  EXPECT_EQ(m.width, 7u);
  EXPECT_EQ(m.height, 3u);
}

// The percentile at q is sorted[ceil(n·q) − 1]. For 100 values, p50 is index 49, p95 index 94 and
// p99 index 98. A shuffled copy must give the same results, so input order does not matter.
TEST(MetricsOf, HundredValuesInAnyOrder) {
  std::vector<float> map;
  for (int i = 0; i < 100; ++i) map.push_back(float(i) / 100.0f);
  std::vector<float> shuffled = map;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
  for (const auto& values : {map, shuffled}) {
    const auto m = compare::metrics_of(values, 10, 10);
    EXPECT_EQ(m.p50, double(map[49]));
    EXPECT_EQ(m.p95, double(map[94]));
    EXPECT_EQ(m.p99, double(map[98]));
    EXPECT_EQ(m.max, double(map[99]));
    // Values strictly above the single-precision 0.1 and 0.5.
    const auto above = [&](float t) { return double(std::count_if(map.begin(), map.end(), [t](float v) { return v > t; })); };
    EXPECT_EQ(m.frac_above_0_1, above(0.1f) / 100.0);
    EXPECT_EQ(m.frac_above_0_5, above(0.5f) / 100.0);
  }
}

TEST(MetricsOf, Table) {
  struct Case {
    const char* name;
    std::vector<float> map;
    double mean, max, p50, p95, p99, f01, f05;
  };
  const float tenth = 0.1f, half = 0.5f;
  const std::vector<Case> cases = {
      {"single value", {0.3f}, double(0.3f), double(0.3f), double(0.3f), double(0.3f), double(0.3f), 1, 0},
      {"single zero", {0.0f}, 0, 0, 0, 0, 0, 0, 0},
      {"thresholds do not count", {tenth, half}, (double(tenth) + double(half)) / 2, double(half), double(tenth),
       double(half), double(half), 0.5, 0},
      {"infinity counts and is the max", {kInf, 0.2f}, double(kInf), double(kInf), double(0.2f), double(kInf),
       double(kInf), 1, 0.5},
      {"two values: p50 is the first", {0.9f, 0.1f}, (double(0.9f) + double(0.1f)) / 2, double(0.9f), double(0.1f),
       double(0.9f), double(0.9f), 0.5, 0.5},
  };
  for (const auto& c : cases) {
    const auto m = compare::metrics_of(c.map, 1, 1);
    EXPECT_EQ(m.mean, c.mean) << c.name;
    EXPECT_EQ(m.max, c.max) << c.name;
    EXPECT_EQ(m.p50, c.p50) << c.name;
    EXPECT_EQ(m.p95, c.p95) << c.name;
    EXPECT_EQ(m.p99, c.p99) << c.name;
    EXPECT_EQ(m.frac_above_0_1, c.f01) << c.name;
    EXPECT_EQ(m.frac_above_0_5, c.f05) << c.name;
  }
}

TEST(MetricsOf, NanMakesMeanNanAndSortsAsInfinity) {
  // NaN of either sign ranks as +infinity among the order statistics, so max is infinity while the
  // mean, a plain sum, is NaN.
  const std::vector<float> map = {0.2f, kNaN, 0.6f, -kNaN};
  const auto m = compare::metrics_of(map, 2, 2);
  EXPECT_TRUE(std::isnan(m.mean));
  EXPECT_EQ(m.max, double(kInf));
  EXPECT_EQ(m.p50, double(0.6f));  // sorted: 0.2, 0.6, inf, inf; index ceil(2) - 1
  EXPECT_EQ(m.p95, double(kInf));
  EXPECT_EQ(m.frac_above_0_1, 0.5);  // NaN never counts
  EXPECT_EQ(m.frac_above_0_5, 0.25);
}

TEST(MetricsOf, NegativeZeroSortsBeforePositiveZero) {
  // -0 and +0 compare equal, yet the ranking puts the -0s first, so p50 keeps the sign bit.
  const std::vector<float> map = {0.0f, -0.0f, -0.0f, 0.0f};
  const auto m = compare::metrics_of(map, 4, 1);
  EXPECT_TRUE(std::signbit(m.p50));  // index 1 of (-0, -0, +0, +0)
  EXPECT_FALSE(std::signbit(m.p95));
  EXPECT_FALSE(std::signbit(m.max));
}

TEST(MetricsOf, OrderStatisticsEqualAFullSortOnLargeMaps) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  // Up to maps counted and gathered in several pieces.
  for (const size_t n : {size_t(1000), size_t(65537), size_t(250000), size_t(800001)}) {
    std::vector<float> map(n);
    for (auto& v : map) v = u(rng) < 0.3f ? 0.0f : u(rng);  // many ties, one crowded bucket
    std::vector<float> sorted = map;
    std::sort(sorted.begin(), sorted.end());
    const auto m = compare::metrics_of(map, 1, 1);
    double sum = -0.0;
    for (float v : map) sum += double(v);
    EXPECT_EQ(m.mean, sum / double(n)) << n;
    // The rank rule with at least index 0. For n = 65537, p95 is sorted[ceil(62260.15) − 1] =
    // sorted[62260].
    auto at = [&](double q) { return double(sorted[size_t(std::max(std::ceil(double(n) * q), 1.0)) - 1]); };
    EXPECT_EQ(m.p50, at(0.5)) << n;
    EXPECT_EQ(m.p95, at(0.95)) << n;
    EXPECT_EQ(m.p99, at(0.99)) << n;
    EXPECT_EQ(m.max, double(sorted.back())) << n;
  }
}

// The mean is the plain chain of additions in map order, to the bit, also
// for maps of zeros of both signs (where the sign of the sum depends on the
// order), runs of zeros between values, infinities and not-a-number.
TEST(MetricsOf, MeanIsThePlainSumInMapOrder) {
  const float pool[] = {0.0f, -0.0f, 0.0f, -0.0f, 0.3f, -0.3f, 1e-30f, kInf, -kInf, kNaN};
  std::mt19937 rng(21);
  std::vector<std::vector<float>> maps = {{-0.0f}, {-0.0f, 0.0f}, {0.0f, -0.0f}, {-0.0f, -0.0f},
                                          {0.3f, -0.3f, -0.0f}, {0.3f, -0.3f, 0.0f, 0.0f}, {kInf, 0.0f},
                                          std::vector<float>(64, -0.0f)};
  // Blocks of -0 only, then one +0 in a block of zeros.
  maps.push_back(std::vector<float>(48, -0.0f));
  maps.back()[40] = 0.0f;
  for (size_t n : {3, 17, 64, 1001, 5003}) {
    for (size_t kinds : {2, 4, 7, 10}) {
      for (uint32_t rate : {5u, 80u}) {  // one value in `rate` is drawn from the pool
        std::vector<float> map(n);
        // Mostly zeros of random sign, with one pool value in `rate`. `kinds` limits how far into
        // the pool draws reach: 2 and 4 give only zeros, 7 adds ±0.3 and 1e-30, and 10 adds both
        // infinities and NaN.
        for (auto& v : map) v = rng() % rate == 0 ? pool[rng() % kinds] : (rng() % 2 ? 0.0f : -0.0f);
        maps.push_back(map);
      }
    }
  }
  for (const auto& map : maps) {
    // The sum starts from -0.0 so that an all -0 map sums to -0: -0 + -0 is -0, whereas starting
    // from 0 would give +0.
    double sum = -0.0;
    for (float v : map) sum += double(v);
    const double want = sum / double(map.size());
    const double got = compare::metrics_of(map, 1, 1).mean;
    // Bits are compared so the sign of a zero mean must match; any NaN matches any NaN.
    EXPECT_TRUE(std::bit_cast<uint64_t>(got) == std::bit_cast<uint64_t>(want) || (std::isnan(got) && std::isnan(want)))
        << map.size() << ": " << got << " vs " << want;
  }
}

// The median, 95th and 99th percentile and the largest value of `m` against a
// full sort of `map` (not-a-number read as +infinity, -0 before +0), bit for bit.
void expect_sorted_order_statistics(const std::vector<float>& map, const report::Metrics& m, const std::string& label) {
  std::vector<float> sorted = map;
  // NaN becomes +infinity before sorting, and the comparator puts -0 before +0 when they tie,
  // which is how metrics_of ranks them.
  for (auto& v : sorted)
    if (std::isnan(v)) v = kInf;
  std::sort(sorted.begin(), sorted.end(),
            [](float a, float b) { return a < b || (a == b && std::signbit(a) && !std::signbit(b)); });
  const size_t n = sorted.size();
  const auto at = [&](double q) { return sorted[size_t(std::max(std::ceil(double(n) * q), 1.0)) - 1]; };
  // The double result is compared with the widened float, bit for bit, so zero signs must agree
  // too.
  const auto same = [](double got, float want) {
    return std::bit_cast<uint64_t>(got) == std::bit_cast<uint64_t>(double(want));
  };
  EXPECT_TRUE(same(m.p50, at(0.5))) << label;
  EXPECT_TRUE(same(m.p95, at(0.95))) << label;
  EXPECT_TRUE(same(m.p99, at(0.99))) << label;
  EXPECT_TRUE(same(m.max, sorted.back())) << label;
}

TEST(MetricsOf, OrderStatisticsEqualAFullSortOnMapsOfLongRuns) {
  // Runs of one value (zeros of both signs, infinity, not-a-number, a few
  // others), short and long, across the pieces the counting is split into.
  const float values[] = {0.0f, -0.0f, 0.0f, 0.25f, 0.0f, kInf, 0.0f, kNaN, 0.0f, 0.75f, 0.0f, 0.25f + 1e-7f};
  std::mt19937 rng(9);
  for (const size_t n : {size_t(1), size_t(7), size_t(262144), size_t(262145), size_t(786437)}) {
    std::vector<float> map;
    while (map.size() < n) {
      const float v = values[rng() % std::size(values)];
      // Three runs in four are long, up to 300000 values, so one value can fill most of a large
      // map. The rest are 1 to 5 values.
      const size_t len = rng() % 4 == 0 ? 1 + rng() % 5 : 1 + rng() % 300000;
      // The last run is cut so the map holds exactly n values.
      map.insert(map.end(), std::min(len, n - map.size()), v);
    }
    expect_sorted_order_statistics(map, compare::metrics_of(map, 1, 1), std::to_string(n));
  }
}

// Blocks that mix +0 with -0, the smallest values of either sign (whose keys
// share the bucket of the zeros) and not-a-number: the +0s counted apart give
// the same order statistics as a full sort.
TEST(MetricsOf, OrderStatisticsOfMixedZerosAndTinyValues) {
  const float tiny = std::numeric_limits<float>::denorm_min();
  const float pool[] = {0.0f, -0.0f, tiny, -tiny, 2 * tiny, 1e-39f, -1e-39f, kNaN, 0.4f};
  std::mt19937 rng(17);
  for (const size_t n : {size_t(15), size_t(16), size_t(33), size_t(4099), size_t(262161)}) {
    // Zeros (+0, or -0 three times in five) but for one value in `zero_rate`.
    for (const auto& [zero_rate, negative] : {std::pair(2u, false), std::pair(8u, false), std::pair(64u, false),
                                             std::pair(8u, true), std::pair(64u, true)}) {
      std::vector<float> map(n);
      for (auto& v : map) {
        const float zero = negative && rng() % 5 < 3 ? -0.0f : 0.0f;
        v = rng() % zero_rate == 0 ? pool[rng() % std::size(pool)] : zero;
      }
      const auto m = compare::metrics_of(map, 1, 1);
      expect_sorted_order_statistics(map, m, std::to_string(n) + " " + std::to_string(zero_rate));
      double sum = -0.0;
      for (float v : map) sum += double(v);
      // If the map holds NaN the mean must be NaN; otherwise it must equal, bit for bit, the
      // ordered sum divided by n.
      EXPECT_TRUE(std::isnan(m.mean) ? std::isnan(sum) : std::bit_cast<uint64_t>(m.mean) ==
                                                             std::bit_cast<uint64_t>(sum / double(n)));
    }
  }
}

// Ranks on either side of the last +0, where the next key is the smallest
// positive value (the same bucket as +0) or a larger one, after -0s or not.
TEST(MetricsOf, RanksAtTheEdgeOfThePositiveZeros) {
  const float tiny = std::numeric_limits<float>::denorm_min();
  struct Case {
    size_t negative_zeros, zeros, above;
    float value;
  };
  const Case cases[] = {
      {0, 50, 50, tiny}, {0, 49, 51, tiny}, {0, 95, 5, tiny},  {0, 94, 6, tiny},   {0, 99, 1, tiny},
      {0, 100, 0, tiny}, {1, 49, 50, tiny}, {3, 96, 1, 0.5f}, {0, 49, 51, 0.25f}, {20, 29, 51, 2 * tiny},
      {0, 4999, 1, tiny}, {0, 300000, 0, tiny}, {0, 299999, 1, tiny},
  };
  for (const auto& c : cases) {
    // The map is built already sorted (-0s, then +0s, then `above` copies of value); the shuffle
    // only changes what metrics_of sees. Example {0, 95, 5, tiny}: p95 is index 94, the last +0,
    // and p99 is index 98, tiny.
    std::vector<float> map(c.negative_zeros, -0.0f);
    map.insert(map.end(), c.zeros, 0.0f);
    map.insert(map.end(), c.above, c.value);
    std::shuffle(map.begin(), map.end(), std::mt19937(uint32_t(c.zeros)));
    const size_t n = map.size();
    std::vector<float> sorted(c.negative_zeros, -0.0f);
    sorted.insert(sorted.end(), c.zeros, 0.0f);
    sorted.insert(sorted.end(), c.above, c.value);
    const auto m = compare::metrics_of(map, 1, 1);
    auto at = [&](double q) { return sorted[size_t(std::max(std::ceil(double(n) * q), 1.0)) - 1]; };
    const auto same = [](double got, float want) { return std::bit_cast<uint64_t>(got) == std::bit_cast<uint64_t>(double(want)); };
    EXPECT_TRUE(same(m.p50, at(0.5))) << c.zeros << " " << c.above;
    EXPECT_TRUE(same(m.p95, at(0.95))) << c.zeros << " " << c.above;
    EXPECT_TRUE(same(m.p99, at(0.99))) << c.zeros << " " << c.above;
    EXPECT_TRUE(same(m.max, sorted.back())) << c.zeros << " " << c.above;
  }
}

TEST(MeanAndMaxOf, EqualsTheFullMetricsBitForBit) {
  // Maps of zeros of both signs, infinities, not-a-numbers of both signs and
  // ordinary values, short and across the pieces the largest value is looked
  // for in; and the empty map.
  const float pool[] = {0.0f, -0.0f, 0.3f, -0.3f, 1e-30f, 0.999f, kInf, -kInf, kNaN, -kNaN};
  std::mt19937 rng(5);
  std::vector<std::vector<float>> maps = {{}, {-0.0f}, {0.0f, -0.0f}, {-kNaN}, {-kInf, -0.3f}, {0.0f, kNaN, 0.5f}};
  for (size_t n : {size_t(3), size_t(4095), size_t(4097), size_t(70001), size_t(262145)}) {
    for (size_t kinds : {size_t(3), size_t(6), size_t(8), size_t(10)}) {
      std::vector<float> map(n);
      // One value in 50 comes from the pool. Otherwise the value is zero two times in three, or a
      // multiple of 0.001 below 1.
      for (auto& v : map) v = rng() % 50 == 0 ? pool[rng() % kinds] : (rng() % 3 ? 0.0f : float(rng() % 1000) / 1000.0f);
      maps.push_back(map);
    }
  }
  const auto same = [](double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); };
  for (const auto& map : maps) {
    // mean_and_max_of must give the full metrics' mean and max bits, including for the empty map
    // and NaN of either sign, and must pass width and height through.
    const auto full = compare::metrics_of(map, 7, 3);
    const auto light = compare::mean_and_max_of(map, 7, 3);
    EXPECT_TRUE(same(light.mean, full.mean) || (std::isnan(light.mean) && std::isnan(full.mean))) << map.size();
    EXPECT_TRUE(same(light.max, full.max)) << map.size() << ": " << light.max << " vs " << full.max;
    EXPECT_EQ(light.width, 7u);
    EXPECT_EQ(light.height, 3u);
  }
}

// ---- compare ----

TEST(Compare, RefusalsInOrder) {
  struct Case {
    const char* name;
    image::RgbImage capture, baseline;
    float ppd;
    std::string message;
  };
  // The ppd is checked first, so empty or mismatched images still fail on it; then emptiness is
  // checked, then dimensions. The value prints plainly: -0 as "-0" and -1e-7 with no exponent.
  const std::string ppd_msg = "invalid configuration: pixels per degree must be finite and > 0, got ";
  const std::vector<Case> cases = {
      {"zero ppd before size checks", {}, {}, 0.0f, ppd_msg + "0"},
      {"negative zero", {}, {}, -0.0f, ppd_msg + "-0"},
      {"negative", solid_rgb(2, 2, 0, 0, 0), solid_rgb(2, 2, 0, 0, 0), -1.5f, ppd_msg + "-1.5"},
      {"NaN", solid_rgb(2, 2, 0, 0, 0), solid_rgb(3, 2, 0, 0, 0), kNaN, ppd_msg + "NaN"},
      {"infinity", {}, {}, kInf, ppd_msg + "inf"},
      {"negative infinity", {}, {}, -kInf, ppd_msg + "-inf"},
      {"tiny ppd has no exponent", {}, {}, -1e-7f, ppd_msg + "-0.0000001"},
      {"zero width both sides", image::RgbImage(0, 10), image::RgbImage(0, 10), 67.0f, "image is empty (0 pixels)"},
      {"empty baseline only", solid_rgb(2, 2, 0, 0, 0), image::RgbImage(2, 0), 67.0f, "image is empty (0 pixels)"},
      {"sizes differ", solid_rgb(4, 3, 0, 0, 0), solid_rgb(3, 4, 0, 0, 0), 67.0f, "dimensions differ: capture is 4x3, baseline is 3x4"},
  };
  for (const auto& c : cases) {
    const auto r = compare::compare(c.capture, c.baseline, settings(c.ppd));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.message) << c.name;
  }
}

// The size says 4 × 4, which needs 48 bytes, but the buffer holds 10. The dimensions still match,
// so the failure comes from the metric as FlipFailed.
TEST(Compare, BrokenSampleBufferIsAMetricFailure) {
  image::RgbImage short_capture = solid_rgb(4, 4, 1, 2, 3);
  short_capture.data.resize(10);
  const auto r = compare::compare(short_capture, solid_rgb(4, 4, 1, 2, 3), settings());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::FlipFailed);
  EXPECT_TRUE(r.error().to_string().starts_with("FLIP comparison failed: "));
}

// With one pixel, the mean and every order statistic equal that pixel's value. Red against blue is
// above 0.1.
TEST(Compare, OnePixelPair) {
  const auto r = compare::compare(solid_rgb(1, 1, 255, 0, 0), solid_rgb(1, 1, 0, 0, 255), settings());
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->map.size(), 1u);
  const double v = r->map[0];
  EXPECT_GT(v, 0.1);
  for (double s : {r->metrics.mean, r->metrics.max, r->metrics.p50, r->metrics.p95, r->metrics.p99}) EXPECT_EQ(s, v);
  EXPECT_EQ(r->metrics.frac_above_0_1, 1.0);
  EXPECT_EQ(r->metrics.width, 1u);
  EXPECT_EQ(r->metrics.height, 1u);
}

// flip::ldr_bytes takes the baseline first; compare's map equals that call with baseline, then
// capture.
TEST(Compare, CaptureIsTheTestImageAndBaselineTheReference) {
  const auto capture = compare::flatten_over(scene(32, 32, 4), 0);
  const auto baseline = compare::flatten_over(scene(32, 32, 9), 0);
  const auto r = compare::compare(capture, baseline, settings());
  const auto direct = flip::ldr_bytes(baseline.data, capture.data, 32, 32, 67.0f);
  ASSERT_TRUE(r && direct);
  EXPECT_EQ(r->map, *direct);
  EXPECT_EQ(r->metrics.mean, compare::metrics_of(*direct, 32, 32).mean);
}

// A one-thread Cap is held for the inner block, forcing a serial run. The map must match the
// pooled run exactly.
TEST(Compare, ResultDoesNotDependOnTheThreadCount) {
  const auto capture = compare::flatten_over(scene(300, 200, 40), 0);
  const auto baseline = compare::flatten_over(scene(300, 200, 47), 0);
  const auto pooled = compare::compare(capture, baseline, settings());
  std::vector<float> serial;
  {
    ::quorvex::threads::Cap one{1};
    const auto r = compare::compare(capture, baseline, settings());
    ASSERT_TRUE(r);
    serial = r->map;
  }
  ASSERT_TRUE(pooled);
  EXPECT_EQ(pooled->map, serial);
}

// The metric runs in bands of rows whose height follows the thread count; the
// map must not depend on where the bands meet.
TEST(Compare, ResultDoesNotDependOnTheBandLayout) {
  // Differences on every row, so that a row read from the wrong place shows.
  image::RgbaImage a(130, 400), b(130, 400);
  // A linear congruential sequence fills the colour channels. Every seventh byte of the baseline
  // takes different bits, so every row differs, and alpha stays 255.
  uint32_t seed = 12345;
  for (size_t i = 0; i < a.data.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    a.data[i] = i % 4 == 3 ? 255 : uint8_t(seed >> 24);
    b.data[i] = i % 4 == 3 ? 255 : uint8_t(i % 7 == 0 ? seed >> 16 : seed >> 24);
  }
  const auto capture = compare::flatten_over(a, 0);
  const auto baseline = compare::flatten_over(b, 0);
  const auto pooled = compare::compare(capture, baseline, settings());
  ASSERT_TRUE(pooled);
  for (int threads : {1, 2, 3}) {
    ::quorvex::threads::Cap arena{int(threads)};
    std::optional<std::vector<float>> map;
    std::invoke([&] {
      if (auto r = compare::compare(capture, baseline, settings())) map = r->map;
    });
    ASSERT_TRUE(map) << threads;
    EXPECT_EQ(*map, pooled->map) << threads << " threads";
  }
}

// ---- flatten_over ----

TEST(FlattenOver, Table) {
  struct Case {
    std::array<uint8_t, 4> px;
    uint8_t grey;
    std::array<uint8_t, 3> want;
  };
  const Case cases[] = {
      {{200, 100, 0, 128}, 0, {100, 50, 0}},
      {{200, 100, 0, 128}, 255, {227, 177, 127}},
      {{10, 20, 30, 255}, 77, {10, 20, 30}},
      {{10, 20, 30, 0}, 77, {77, 77, 77}},
      {{255, 0, 1, 1}, 0, {1, 0, 0}},
      {{1, 0, 0, 127}, 255, {128, 128, 128}},
  };
  for (const auto& c : cases) {
    const auto out = compare::flatten_over(solid_rgba(1, 1, c.px), c.grey);
    for (int k = 0; k < 3; ++k) {
      const unsigned a = c.px[3];
      // Composite with rounding: (c·a + g·(255 − a) + 127) / 255. For red 200 at alpha 128 over
      // black: (25600 + 127) / 255 = 100; over white: (25600 + 32385 + 127) / 255 = 227.
      const unsigned expect = (c.px[k] * a + c.grey * (255u - a) + 127u) / 255u;
      EXPECT_EQ(out.data[k], expect);
    }
  }
  for (const auto& c : cases) {
    const auto out = compare::flatten_over(solid_rgba(1, 1, c.px), c.grey);
    EXPECT_EQ(out.data, std::vector<uint8_t>(c.want.begin(), c.want.end()));
  }
  // A 3 × 2 image flattens to 6 pixels.
  EXPECT_EQ(compare::flatten_over(solid_rgba(3, 2, {1, 2, 3, 4}), 9).pixels(), 6u);
  // A large frame (flattened in bands of rows) of opaque, clear and translucent pixels.
  image::RgbaImage big(301, 211);
  std::mt19937 rng(3);
  // Alpha is 255 about half the time and random otherwise, so opaque, clear and translucent pixels
  // mix.
  for (size_t i = 0; i < big.data.size(); ++i) big.data[i] = uint8_t(i % 4 == 3 && rng() % 2 ? 255 : rng() % 256);
  for (const uint8_t grey : {uint8_t{0}, uint8_t{255}}) {
    const auto out = compare::flatten_over(big, grey);
    for (size_t i = 0; i < big.pixels(); ++i)
      for (int k = 0; k < 3; ++k) {
        const unsigned a = big.data[i * 4 + 3];
        ASSERT_EQ(out.data[i * 3 + k], (big.data[i * 4 + k] * a + grey * (255u - a) + 127u) / 255u) << i;
      }
  }
}

// The plain per-pixel composite the fast paths must equal.
std::vector<uint8_t> flattened_plainly(const image::RgbaImage& img, uint8_t grey) {
  std::vector<uint8_t> out(img.pixels() * 3);
  for (size_t i = 0; i < img.pixels(); ++i)
    for (int k = 0; k < 3; ++k) {
      const unsigned a = img.data[i * 4 + 3];
      out[i * 3 + k] = uint8_t((img.data[i * 4 + k] * a + grey * (255u - a) + 127u) / 255u);
    }
  return out;
}

TEST(FlattenOver, OpaqueRunsAndLoneTranslucentPixelsEqualThePlainComposite) {
  // Opaque images copied in blocks, with one translucent pixel placed at the
  // edges of those blocks, of rows and of the image, at awkward sizes.
  struct Size {
    uint32_t w, h;
  };
  const Size sizes[] = {{1, 1}, {1, 130}, {63, 3}, {64, 2}, {65, 5}, {129, 7}, {301, 211}};
  std::mt19937 rng(5);
  for (const auto [w, h] : sizes) {
    image::RgbaImage img(w, h);
    for (size_t i = 0; i < img.data.size(); ++i) img.data[i] = i % 4 == 3 ? 255 : uint8_t(rng());
    const size_t n = img.pixels();
    // Pixels 63, 64 and 65, together with the first, middle and last pixel. The extra spot n means
    // no translucent pixel, and spots past a small image are skipped.
    const size_t spots[] = {0, 63, 64, 65, n / 2, n - 1};
    for (const size_t spot : {n, spots[0], spots[1], spots[2], spots[3], spots[4], spots[5]}) {
      image::RgbaImage one = img;
      // rng() % 255 keeps the new alpha at 254 or below, so the pixel is never opaque.
      if (spot < n) one.data[spot * 4 + 3] = uint8_t(rng() % 255);
      for (const uint8_t grey : {uint8_t{0}, uint8_t{200}, uint8_t{255}}) {
        ASSERT_EQ(compare::flatten_over(one, grey).data, flattened_plainly(one, grey)) << w << "x" << h << " " << spot;
      }
      // The transparent comparison sees a lone translucent pixel too.
      if (spot < n && n > 1) {
        image::RgbaImage other = one;
        other.data[spot * 4 + 3] = 255;
        const auto r = compare::compare_rgba(one, other, settings());
        const auto white = compare::compare(compare::flatten_over(one, 255), compare::flatten_over(other, 255), settings());
        const auto black = compare::compare(compare::flatten_over(one, 0), compare::flatten_over(other, 0), settings());
        ASSERT_TRUE(r && white && black);
        // Each pixel of the transparent map equals the larger of the two comparisons flattened
        // over black and over white.
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(r->map[i], std::fmax(black->map[i], white->map[i])) << i;
      }
    }
  }
}

// ---- compare_rgba ----

TEST(CompareRgba, OpaquePairEqualsTheComparisonOverBlack) {
  // With every alpha at 255, flattening changes nothing, so the transparent comparison must equal
  // the comparison over black exactly.
  const auto capture = scene(48, 40, 10), baseline = scene(48, 40, 14);
  const auto r = compare::compare_rgba(capture, baseline, settings());
  const auto black = compare::compare(compare::flatten_over(capture, 0), compare::flatten_over(baseline, 0), settings());
  ASSERT_TRUE(r && black);
  EXPECT_EQ(r->map, black->map);
  EXPECT_EQ(r->metrics.mean, black->metrics.mean);
}

// Opaque images are read in place: every size and content gives, bit for bit,
// the comparison of their flattened copies.
TEST(CompareRgba, OpaqueImagesInPlaceEqualTheFlattenedComparison) {
  struct Case {
    const char* name;
    uint32_t w, h;
    uint32_t seed;
    size_t changed;  // pixels of the capture given new colours
  };
  const Case cases[] = {
      {"one pixel", 1, 1, 1, 1},        {"one row", 37, 1, 2, 5},        {"one column", 1, 29, 3, 4},
      {"odd sizes", 7, 3, 4, 2},        {"identical", 65, 33, 5, 0},     {"scattered", 301, 97, 6, 40},
      {"dense", 130, 70, 7, 5000},
  };
  for (const auto& c : cases) {
    std::mt19937 rng(c.seed);
    image::RgbaImage baseline(c.w, c.h);
    for (size_t i = 0; i < baseline.data.size(); ++i) baseline.data[i] = i % 4 == 3 ? 255 : uint8_t(rng());
    image::RgbaImage capture = baseline;
    // Only colour channels are changed (rng() % 3), so the capture stays opaque. Several draws may
    // hit the same pixel.
    for (size_t k = 0; k < c.changed; ++k) capture.data[(rng() % capture.pixels()) * 4 + rng() % 3] = uint8_t(rng());
    const auto r = compare::compare_rgba(capture, baseline, settings());
    const auto flat = compare::compare(compare::flatten_over(capture, 0), compare::flatten_over(baseline, 0), settings());
    ASSERT_TRUE(r && flat) << c.name;
    ASSERT_EQ(r->map.size(), flat->map.size()) << c.name;
    // memcmp compares the maps' bits, so zero signs and NaN must match too.
    EXPECT_EQ(0, std::memcmp(r->map.data(), flat->map.data(), r->map.size() * sizeof(float))) << c.name;
    const auto& a = r->metrics;
    const auto& b = flat->metrics;
    EXPECT_EQ(std::tie(a.mean, a.max, a.p50, a.p95, a.p99, a.frac_above_0_1, a.frac_above_0_5, a.width, a.height),
              std::tie(b.mean, b.max, b.p50, b.p95, b.p99, b.frac_above_0_1, b.frac_above_0_5, b.width, b.height))
        << c.name;
  }
  // A refused ppd is refused the same way on both roads.
  compare::HdrConfig bad = settings();
  bad.ppd = -1.0f;
  const auto opaque = compare::compare_rgba(scene(8, 8, 2), scene(8, 8, 3), bad);
  const auto flat = compare::compare(compare::flatten_over(scene(8, 8, 2), 0), compare::flatten_over(scene(8, 8, 3), 0), bad);
  ASSERT_FALSE(opaque);
  ASSERT_FALSE(flat);
  EXPECT_EQ(opaque.error().to_string(), flat.error().to_string());
}

TEST(CompareRgba, TransparencyTakesTheLargerOfBothBackgrounds) {
  const auto capture = scene(48, 40, 10);
  auto baseline = scene(48, 40, 14);
  baseline.data[(5 * 48 + 5) * 4 + 3] = 0;  // one transparent baseline pixel
  // A run of alpha 90 across columns 20 to 39 of row 30, where black and white backgrounds
  // composite differently.
  for (uint32_t x = 20; x < 40; ++x) baseline.data[(30 * 48 + x) * 4 + 3] = 90;
  const auto r = compare::compare_rgba(capture, baseline, settings());
  const auto black = compare::compare(compare::flatten_over(capture, 0), compare::flatten_over(baseline, 0), settings());
  const auto white =
      compare::compare(compare::flatten_over(capture, 255), compare::flatten_over(baseline, 255), settings());
  ASSERT_TRUE(r && black && white);
  ASSERT_EQ(r->map.size(), black->map.size());
  bool white_won = false;
  for (size_t i = 0; i < r->map.size(); ++i) {
    EXPECT_EQ(r->map[i], std::max(black->map[i], white->map[i]));
    white_won = white_won || white->map[i] > black->map[i];
  }
  // At least one pixel must be worse over white, or the max rule would not be exercised.
  EXPECT_TRUE(white_won);
  EXPECT_EQ(r->metrics.mean, compare::metrics_of(r->map, 48, 40).mean);
}

TEST(CompareRgba, HiddenDifferenceStillReports) {
  // Both fully transparent but with different colours: over black they
  // composite to the same black, over white to the same white... except the
  // capture's alpha lets part of its colour through.
  auto capture = solid_rgba(16, 16, {255, 255, 255, 0});
  auto baseline = solid_rgba(16, 16, {0, 0, 0, 0});
  capture.data[(8 * 16 + 8) * 4 + 3] = 255;  // one opaque white pixel: invisible over white
  const auto r = compare::compare_rgba(capture, baseline, settings());
  ASSERT_TRUE(r);
  EXPECT_GT(r->map[8 * 16 + 8], 0.1f);  // seen against the black background
}

// A size mismatch comes back with compare's text, capture size first.
TEST(CompareRgba, FailuresPassThrough) {
  const auto r = compare::compare_rgba(solid_rgba(2, 2, {0, 0, 0, 0}), solid_rgba(3, 2, {0, 0, 0, 0}), settings());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "dimensions differ: capture is 2x2, baseline is 3x2");
}

// The map-only comparisons give the full comparisons' maps bit for bit and
// fail where they fail, with the same text.
TEST(CompareMap, EqualsTheFullComparisonsMapAndFailures) {
  const auto same_bits = [](const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
  };
  auto translucent = scene(48, 40, 14);
  translucent.data[(5 * 48 + 5) * 4 + 3] = 0;
  for (uint32_t x = 20; x < 40; ++x) translucent.data[(30 * 48 + x) * 4 + 3] = 90;
  auto padded = scene(48, 40, 14);  // opaque pixels plus a stored byte beyond the image
  padded.data.push_back(7);
  auto nan_scene = scene(17, 9, 3, 0);  // fully transparent on both sides
  struct Case {
    const char* name;
    image::RgbaImage capture, baseline;
    float ppd;
  };
  // The map-only functions must agree with the full ones on success or failure, and then on the
  // map's bits or the error text.
  const std::vector<Case> cases = {
      {"opaque", scene(48, 40, 10), scene(48, 40, 14), 67.0f},
      {"translucent baseline", scene(48, 40, 10), translucent, 67.0f},
      {"stored beyond the size", scene(48, 40, 10), padded, 67.0f},
      {"transparent", nan_scene, scene(17, 9, 5, 0), 67.0f},
      {"one pixel", solid_rgba(1, 1, {255, 0, 0, 255}), solid_rgba(1, 1, {0, 0, 255, 128}), 12.5f},
      {"refused ppd", scene(8, 8, 2), scene(8, 8, 3), -1.0f},
      {"refused ppd, translucent", scene(8, 8, 2, 30), scene(8, 8, 3), kNaN},
      {"sizes differ", solid_rgba(2, 2, {0, 0, 0, 0}), solid_rgba(3, 2, {0, 0, 0, 0}), 67.0f},
      {"empty", image::RgbaImage(0, 4), image::RgbaImage(0, 4), 67.0f},
  };
  for (const auto& c : cases) {
    const auto full = compare::compare_rgba(c.capture, c.baseline, settings(c.ppd));
    const auto only = compare::compare_rgba_map(c.capture, c.baseline, settings(c.ppd));
    ASSERT_EQ(full.has_value(), only.has_value()) << c.name;
    if (full)
      EXPECT_TRUE(same_bits(full->map, *only)) << c.name;
    else
      EXPECT_EQ(full.error().to_string(), only.error().to_string()) << c.name;
    // The same pair flattened over grey through the 8-bit comparison.
    const auto cap = compare::flatten_over(c.capture, 128), base = compare::flatten_over(c.baseline, 128);
    const auto full_rgb = compare::compare(cap, base, settings(c.ppd));
    const auto only_rgb = compare::compare_map(cap, base, settings(c.ppd));
    ASSERT_EQ(full_rgb.has_value(), only_rgb.has_value()) << c.name;
    if (full_rgb)
      EXPECT_TRUE(same_bits(full_rgb->map, *only_rgb)) << c.name;
    else
      EXPECT_EQ(full_rgb.error().to_string(), only_rgb.error().to_string()) << c.name;
  }
  // A sample buffer too short for its size fails as the full comparison does.
  image::RgbImage short_capture = solid_rgb(4, 4, 1, 2, 3);
  short_capture.data.resize(10);
  const auto broken = compare::compare_map(short_capture, solid_rgb(4, 4, 1, 2, 3), settings());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().to_string(), compare::compare(short_capture, solid_rgb(4, 4, 1, 2, 3), settings()).error().to_string());
}

// ---- masks ----

TEST(MaskedMetrics, RectangleAndMaskRules) {
  // Map values equal their index, 0 to 11 in a 4 × 3 frame, and the rectangle is x, y, width,
  // height. For example, {2, 1, 2, 2} covers indices 6, 7, 10 and 11. A mask shorter than the map
  // masks only its own pixels: indices 0 and 1 here, leaving (2 + 3) / 2. A rectangle past the
  // frame, one whose end overflows, an empty one or a fully masked one yields no metrics.
  const uint32_t w = 4, h = 3;
  std::vector<float> map(w * h);
  for (size_t i = 0; i < map.size(); ++i) map[i] = float(i);
  std::vector<uint8_t> mask(w * h, 0);
  mask[5] = 1;
  struct Case {
    const char* name;
    std::optional<compare::Mask> mask;
    compare::Rect rect;
    std::optional<double> mean;  // none: nothing measured
  };
  const std::vector<uint8_t> short_mask = {1, 1};
  const std::vector<uint8_t> all(w * h, 1);
  const std::vector<Case> cases = {
      {"whole frame, no mask", std::nullopt, {0, 0, 4, 3}, 5.5},
      {"reaches right and bottom edge", std::nullopt, {2, 1, 2, 2}, (6.0 + 7 + 10 + 11) / 4},
      {"one column too wide", std::nullopt, {2, 1, 3, 2}, std::nullopt},
      {"one row too tall", std::nullopt, {0, 1, 1, 3}, std::nullopt},
      {"x + width overflows", std::nullopt, {UINT32_MAX, 0, 2, 1}, std::nullopt},
      {"y + height overflows", std::nullopt, {0, 1, 1, UINT32_MAX}, std::nullopt},
      {"masked pixel left out", compare::Mask(mask), {0, 1, 4, 1}, (4.0 + 6 + 7) / 3},
      {"short mask leaves the rest unmasked", compare::Mask(short_mask), {0, 0, 4, 1}, 2.5},
      {"every pixel masked", compare::Mask(all), {0, 0, 4, 3}, std::nullopt},
      {"empty rectangle", std::nullopt, {1, 1, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto m = compare::masked_metrics(map, c.mask, w, h, c.rect);
    ASSERT_EQ(m.has_value(), c.mean.has_value()) << c.name;
    if (m) {
      EXPECT_DOUBLE_EQ(m->mean, *c.mean) << c.name;
      EXPECT_EQ(m->width, c.rect[2]) << c.name;
      EXPECT_EQ(m->height, c.rect[3]) << c.name;
    }
  }
  // A map of 11 values for a 12-pixel frame yields no metrics, even for a one-pixel rectangle.
  EXPECT_FALSE(compare::masked_metrics(std::span(map).first(11), std::nullopt, w, h, {0, 0, 1, 1}));
}

TEST(CompareRgbaMasked, Refusals) {
  const auto a = scene(16, 16, 2), b = scene(16, 16, 4), wide = scene(17, 16, 2);
  const std::vector<uint8_t> ok(16 * 16, 0), wrong(16 * 15, 0), all(16 * 16, 1);
  struct Case {
    const char* name;
    const image::RgbaImage& capture;
    const image::RgbaImage& baseline;
    const std::vector<uint8_t>& mask;
    MaskMode mode;
    std::string message;
  };
  const std::string dims = "invalid configuration: mask dimensions differ from comparison images";
  const std::string every = "invalid configuration: every pixel is masked";
  // A mask of the wrong length and images of different sizes both report mask dimensions. A mask
  // that covers every pixel is refused in both modes.
  const Case cases[] = {
      {"mask of the wrong length", a, b, wrong, MaskMode::exclude, dims},
      {"sizes differ with a mask", a, wide, ok, MaskMode::exclude, dims},
      {"all masked, exclude", a, b, all, MaskMode::exclude, every},
      {"all masked, neutralize", a, b, all, MaskMode::neutralize, every},
  };
  for (const auto& c : cases) {
    const auto r = compare::compare_rgba_masked(c.capture, c.baseline, settings(), compare::Mask(c.mask), c.mode);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.message) << c.name;
  }
}

// With no mask, neutralize mode gives exactly compare_rgba's map.
TEST(CompareRgbaMasked, WithoutMaskIsTheTransparentComparison) {
  const auto a = scene(24, 24, 2, 200), b = scene(24, 24, 6);
  const auto masked = compare::compare_rgba_masked(a, b, settings(), std::nullopt, MaskMode::neutralize);
  const auto plain = compare::compare_rgba(a, b, settings());
  ASSERT_TRUE(masked && plain);
  EXPECT_EQ(masked->map, plain->map);
}

TEST(CompareRgbaMasked, DifferenceOnlyInsideTheMask) {
  const uint32_t w = 48, h = 40;
  const auto baseline = scene(w, h, 10);
  auto capture = baseline;
  std::vector<uint8_t> mask(w * h, 0);
  for (uint32_t y = 10; y < 22; ++y) {
    for (uint32_t x = 8; x < 20; ++x) {
      mask[y * w + x] = 1;
      // Inverts the red channel inside the masked 12 × 12 square, the only difference between the
      // images.
      capture.data[(y * w + x) * 4] = 255 - capture.data[(y * w + x) * 4];
    }
  }
  const auto neutral = compare::compare_rgba_masked(capture, baseline, settings(), compare::Mask(mask), MaskMode::neutralize);
  ASSERT_TRUE(neutral);
  // Neutralize removes the masked difference completely: every map value is zero.
  EXPECT_TRUE(std::all_of(neutral->map.begin(), neutral->map.end(), [](float v) { return v == 0.0f; }));
  EXPECT_EQ(neutral->metrics.max, 0.0);
  EXPECT_EQ(neutral->metrics.mean, 0.0);

  const auto excluded = compare::compare_rgba_masked(capture, baseline, settings(), compare::Mask(mask), MaskMode::exclude);
  ASSERT_TRUE(excluded);
  EXPECT_EQ(excluded->map.size(), size_t(w) * h);
  EXPECT_GT(excluded->map[15 * w + 12], 0.1f);  // the masked change stays in the map
  EXPECT_GT(excluded->metrics.max, 0.0);        // its spill-over reaches unmasked pixels
  // The largest map values lie inside the mask, which exclude leaves out of the statistics, so the
  // metrics' max is below the map's max.
  EXPECT_LT(excluded->metrics.max, double(*std::max_element(excluded->map.begin(), excluded->map.end())));
  // The exclude metrics equal masked_metrics over the whole frame with the same mask.
  const auto expect = compare::masked_metrics(excluded->map, compare::Mask(mask), w, h, {0, 0, w, h});
  ASSERT_TRUE(expect);
  EXPECT_EQ(excluded->metrics.mean, expect->mean);
  EXPECT_EQ(excluded->metrics.width, w);
  EXPECT_EQ(excluded->metrics.height, h);
}

// ---- heat map ----

TEST(Heatmap, BytesFollowTheColourMap) {
  compare::Comparison c;
  c.map = {0.0f, 1.0f, 0.5f, 0.25f, 7.0f, 0.0019f};
  c.metrics = compare::metrics_of(c.map, 3, 2);
  const auto img = c.heatmap_rgb();
  ASSERT_EQ(img.width, 3u);
  ASSERT_EQ(img.height, 2u);
  const auto& table = flip::magma_table();
  // A float colour channel becomes a byte: clamp to [0, 1], scale by 255, round half up, cap at
  // 255.
  auto byte = [](float v) { return uint8_t(std::min(255.0f, std::trunc(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f))); };
  // Table entries are round(min(v, 1) · 255): 0.5 gives 128 (127.5 rounds up), 0.25 gives 64
  // (63.75), 7 clamps to 255, and 0.0019 gives 0 (0.48).
  const size_t entries[] = {0, 255, 128, 64, 255, 0};
  for (size_t i = 0; i < c.map.size(); ++i)
    for (int k = 0; k < 3; ++k) EXPECT_EQ(img.data[i * 3 + k], byte(table[entries[i]][k])) << i;
  // Entry 0 of magma is near black, entry 255 a light yellow.
  EXPECT_EQ(img.data[0], 0);
  EXPECT_EQ(img.data[3], 252);
  // Frames coloured in bands of rows (one pixel, one row, one column, odd
  // sizes; -0, exact entries and values above one among them) equal the
  // colour map's floats as bytes.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(0.0f, 1.2f);
  const std::array<uint32_t, 2> sizes[] = {{1, 1}, {1, 7}, {7, 1}, {301, 203}};
  for (const auto [w, h] : sizes) {
    compare::Comparison big;
    // Every fifth value hits a table entry exactly. The rest spread up to 1.2, past the table's
    // end, and the last value is -0.
    for (uint32_t i = 0; i < w * h; ++i) big.map.push_back(i % 5 == 1 ? float(i % 256) / 255.0f : u(rng));
    big.map.back() = -0.0f;
    big.metrics.width = w;
    big.metrics.height = h;
    const auto colours = flip::magma(big.map, w, h);
    ASSERT_TRUE(colours);
    const auto heat = big.heatmap_rgb();
    ASSERT_EQ(heat.data.size(), colours->size());
    for (size_t i = 0; i < colours->size(); ++i) ASSERT_EQ(heat.data[i], byte((*colours)[i])) << w << "x" << h << " " << i;
    // Drawn a band at a time (one row, a few rows, a short last band) into
    // a buffer of the band's own, the rows are the same.
    const compare::HeatmapRows rows(big);
    for (const uint32_t band : {1u, 3u, 64u}) {
      std::vector<uint8_t> drawn;
      for (uint32_t first = 0; first < h; first += band) {
        const uint32_t end = std::min(h, first + band);
        // Parts are prefilled with 0xAB so that any byte draw leaves unwritten shows as a
        // mismatch.
        std::vector<uint8_t> part(size_t(end - first) * w * 3, 0xAB);
        rows.draw(first, end, part);
        drawn.insert(drawn.end(), part.begin(), part.end());
      }
      EXPECT_EQ(drawn, heat.data) << w << "x" << h << " in bands of " << band;
    }
  }
}

// Maps of runs of zeros of both signs with lone values placed at the edges of
// the runs, across rows and bands: every pixel is the colour map's.
TEST(Heatmap, RunsOfZerosEqualTheColourMap) {
  const auto& table = flip::magma_table();
  auto byte = [](float v) { return uint8_t(std::min(255.0f, std::trunc(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f))); };
  struct Case {
    const char* name;
    uint32_t w, h;
    std::vector<size_t> lone;  // positions of values other than zero
    bool negative_zeros;
  };
  const Case cases[] = {
      {"all zeros", 40, 3, {}, false},
      {"all negative zeros", 17, 5, {}, true},
      {"first and last", 33, 3, {0, 98}, false},
      {"block edges", 48, 2, {15, 16, 31, 47, 63, 64}, true},
      {"one short of a block", 15, 4, {14, 29}, false},
      {"every other pixel", 16, 2, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30}, false},
      {"one pixel", 1, 1, {0}, false},
  };
  std::mt19937 rng(4);
  for (const auto& c : cases) {
    compare::Comparison cmp;
    cmp.map.assign(size_t(c.w) * c.h, 0.0f);
    for (size_t i = 0; i < cmp.map.size(); ++i)
      if (c.negative_zeros && rng() % 2) cmp.map[i] = -0.0f;
    // Lone values run from 0.05 to about 1.15, so some lie above 1 and take the last entry.
    for (size_t i : c.lone) cmp.map[i] = 0.05f + float(rng() % 100) / 90.0f;
    cmp.metrics.width = c.w;
    cmp.metrics.height = c.h;
    std::vector<uint8_t> want;
    for (float v : cmp.map) {
      // The expected entry is round(min(v, 1) · 255); both zeros land on entry 0.
      const size_t e = size_t(std::min(v, 1.0f) * 255.0f + 0.5f);
      for (int k = 0; k < 3; ++k) want.push_back(byte(table[e][k]));
    }
    EXPECT_EQ(cmp.heatmap_rgb().data, want) << c.name;
    const compare::HeatmapRows rows(cmp);
    for (const uint32_t band : {1u, 2u}) {
      std::vector<uint8_t> drawn;
      for (uint32_t first = 0; first < c.h; first += band) {
        const uint32_t end = std::min(c.h, first + band);
        std::vector<uint8_t> part(size_t(end - first) * c.w * 3, 0xAB);
        rows.draw(first, end, part);
        drawn.insert(drawn.end(), part.begin(), part.end());
      }
      EXPECT_EQ(drawn, want) << c.name << " in bands of " << band;
    }
  }
}

// One refused value anywhere in a large map, inside a block or in the tail,
// makes the image black; -0 is taken.
TEST(Heatmap, OneRefusedValueAnywhereGivesBlack) {
  const float refused[] = {kNaN, -kNaN, kInf, -kInf, -1.0f, -std::numeric_limits<float>::denorm_min(),
                           std::bit_cast<float>(0x7fffffffu), std::bit_cast<float>(0x80000001u)};
  const uint32_t w = 13, h = 11;  // 143 values: two blocks of 64 and a tail
  for (const size_t at : {size_t(0), size_t(63), size_t(64), size_t(127), size_t(128), size_t(142)}) {
    for (const float v : refused) {
      compare::Comparison cmp;
      cmp.map.assign(size_t(w) * h, 0.3f);
      cmp.map[at] = v;
      cmp.metrics.width = w;
      cmp.metrics.height = h;
      EXPECT_EQ(cmp.heatmap_rgb().data, std::vector<uint8_t>(size_t(w) * h * 3, 0)) << at << " " << v;
    }
    compare::Comparison taken;
    taken.map.assign(size_t(w) * h, 0.3f);
    taken.map[at] = -0.0f;
    taken.metrics.width = w;
    taken.metrics.height = h;
    const auto img = taken.heatmap_rgb();
    // The neighbour keeps the colour of 0.3, which is not black, so an all-black image would fail
    // here. The -0 pixel takes entry 0, whose red byte is 0.
    const size_t neighbour = at == 0 ? 1 : at - 1;
    EXPECT_NE(img.data[neighbour * 3], 0) << at;
    EXPECT_EQ(img.data[at * 3], 0) << at;  // -0 takes the colour of zero
  }
}

// With three values for a 2 × 2 frame, the image still has the stated size and is all black.
// Drawing a one-row band gives black as well.
TEST(Heatmap, RefusedValuesGiveAllBlack) {
  struct Case {
    const char* name;
    std::vector<float> map;
    uint32_t w, h;
  };
  const Case cases[] = {
      {"negative value", {0.2f, -0.01f}, 2, 1},
      {"NaN", {kNaN, 0.3f}, 1, 2},
      {"infinity", {kInf, 0.3f}, 2, 1},
      {"size mismatch", {0.5f, 0.5f, 0.5f}, 2, 2},
  };
  for (const auto& c : cases) {
    compare::Comparison cmp;
    cmp.map = c.map;
    cmp.metrics.width = c.w;
    cmp.metrics.height = c.h;
    const auto img = cmp.heatmap_rgb();
    EXPECT_EQ(img.width, c.w) << c.name;
    EXPECT_EQ(img.height, c.h) << c.name;
    EXPECT_EQ(img.data, std::vector<uint8_t>(size_t(c.w) * c.h * 3, 0)) << c.name;
    std::vector<uint8_t> band(size_t(c.w) * 3, 0xAB);
    compare::HeatmapRows(cmp).draw(0, 1, band);
    EXPECT_EQ(band, std::vector<uint8_t>(size_t(c.w) * 3, 0)) << c.name;
  }
}

// Each row of the reference CSV, indexed by its first column, must match the table exactly as
// floats, and there must be 256 rows, so a missing file fails on the count.
TEST(Magma, TableIsThePublishedMap) {
  std::ifstream csv(QUORVEX_SHARED_DIR "/reference/magma.csv");
  std::string line;
  std::getline(csv, line);  // header
  const auto& table = flip::magma_table();
  size_t rows = 0;
  while (std::getline(csv, line)) {
    int idx;
    float r, g, b;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d,%f,%f,%f", &idx, &r, &g, &b), 4);
    EXPECT_EQ(table[size_t(idx)][0], r);
    EXPECT_EQ(table[size_t(idx)][1], g);
    EXPECT_EQ(table[size_t(idx)][2], b);
    ++rows;
  }
  EXPECT_EQ(rows, 256u);
}

// ---- native identity ----

using NativeIdentity = quorvex::testing::TempDirTest;

TEST_F(NativeIdentity, ColourTypeSizeAndSamplesDecide) {
  image::Image grey = image::Image::blank(image::ColorType::L8, 2, 2);
  grey.as<uint8_t>() = {10, 20, 30, 40};
  image::Image same_rgb = image::Image::blank(image::ColorType::Rgb8, 2, 2);
  same_rgb.as<uint8_t>() = {10, 10, 10, 20, 20, 20, 30, 30, 30, 40, 40, 40};
  image::Image grey2 = grey;
  image::Image taller = image::Image::blank(image::ColorType::L8, 1, 4);
  taller.as<uint8_t>() = grey.as<uint8_t>();
  image::Image nan_a = image::Image::from_rgb32f(1, 1, {kNaN, 0.0f, 1.0f});
  image::Image nan_b = nan_a;

  // Identity needs the same colour type and shape as well as equal samples. Grey and its RGB copy
  // differ by type, and the 1 × 4 image differs by shape even with the same bytes.
  EXPECT_TRUE(compare::native_images_identical(grey, grey2));
  EXPECT_FALSE(compare::native_images_identical(grey, same_rgb));
  EXPECT_FALSE(compare::native_images_identical(grey, taller));
  EXPECT_TRUE(compare::native_images_identical(nan_a, nan_b));  // bytes, not float equality
  grey2.as<uint8_t>()[3] = 41;
  EXPECT_FALSE(compare::native_images_identical(grey, grey2));
}

TEST_F(NativeIdentity, FilesGreyVersusRgbMissingAndAcrossFormats) {
  image::Image grey = image::Image::blank(image::ColorType::L8, 3, 2);
  grey.as<uint8_t>() = {0, 50, 100, 150, 200, 250};
  image::Image rgb_img = image::Image::blank(image::ColorType::Rgb8, 3, 2);
  for (size_t i = 0; i < 6; ++i)
    for (int k = 0; k < 3; ++k) rgb_img.as<uint8_t>()[i * 3 + k] = grey.as<uint8_t>()[i];
  const auto a = write("grey.png", *image::encode_png(grey));
  const auto a2 = write("grey-copy.PNG", *image::encode_png(grey));
  const auto b = write("rgb.png", *image::encode_png(rgb_img));
  // Files are decoded and their samples compared, so the extension's case does not matter. A
  // missing file or undecodable bytes are never identical, even when two files' bytes are equal.
  EXPECT_TRUE(compare::native_samples_identical(a, a2));
  EXPECT_FALSE(compare::native_samples_identical(a, b));
  EXPECT_FALSE(compare::native_samples_identical(a, dir / "missing.png"));
  EXPECT_FALSE(compare::native_samples_identical(write("junk.png", {1, 2, 3}), write("junk2.png", {1, 2, 3})));

  // Float samples that RGBE holds exactly: an EXR and a Radiance file agree.
  const std::vector<float> samples = {0.5f, 1.0f, 2.0f, 0.25f, 0.0f, 4.0f};
  const auto exr = write("x.exr", *image::encode_exr(image::Image::from_rgb32f(2, 1, samples)));
  std::vector<uint8_t> hdr;
  // A Radiance header: the format line, a blank line, then a resolution of 1 row by 2 columns,
  // followed by the raw RGBE pixels.
  const std::string head = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 2\n";
  hdr.assign(head.begin(), head.end());
  // (0.5, 1, 2) = (32, 64, 128) * 2^(130-136); (0.25, 0, 4) = (8, 0, 128) * 2^(131-136).
  for (uint8_t b : {32, 64, 128, 130, 8, 0, 128, 131}) hdr.push_back(b);
  const auto rad = write("x.hdr", hdr);
  EXPECT_TRUE(compare::native_samples_identical(exr, rad));
}

// ---- mask mode names ----

struct ModeHolder {
  MaskMode mask_mode = MaskMode::exclude;
};
template <class V>
void describe(V& v, ModeHolder& r) {
  v.name("ModeHolder");
  v.field("mask_mode", r.mask_mode);
}

// Mask modes are written as lower-case strings. Readers accept a string, or a single-key map whose
// value is null in JSON or an empty table in TOML. They refuse capitals, numbers, empty maps, two
// entries, and a value that is not an empty table.
TEST(MaskModeNames, TextAndReaders) {
  EXPECT_EQ(compare::name(MaskMode::exclude), "exclude");
  EXPECT_EQ(compare::name(MaskMode::neutralize), "neutralize");

  struct Case {
    const char* name;
    std::string json;
    std::optional<MaskMode> want;
  };
  const Case json_cases[] = {
      {"string", R"({"mask_mode":"neutralize"})", MaskMode::neutralize},
      {"single-key object", R"({"mask_mode":{"exclude":null}})", MaskMode::exclude},
      {"capital letter", R"({"mask_mode":"Exclude"})", std::nullopt},
      {"number", R"({"mask_mode":1})", std::nullopt},
  };
  for (const auto& c : json_cases) {
    const auto text = json::from_text<ModeHolder>(c.json);
    ASSERT_EQ(text.has_value(), c.want.has_value()) << c.name;
    if (text) {
      EXPECT_EQ(text->mask_mode, *c.want) << c.name;
    }
    // The same text also goes through a parsed generic value, which must accept and refuse alike.
    const auto parsed = json::parse(c.json);
    ASSERT_TRUE(parsed);
    const auto value = json::from_value<ModeHolder>(*parsed);
    EXPECT_EQ(value.has_value(), c.want.has_value()) << c.name;
  }
  const Case toml_cases[] = {
      {"string", "mask_mode = \"neutralize\"", MaskMode::neutralize},
      {"inline table form", "mask_mode = { exclude = {} }", MaskMode::exclude},
      {"table form with a value", "mask_mode = { neutralize = 1 }", std::nullopt},
      {"table section form", "[mask_mode.exclude]", MaskMode::exclude},
      {"capital letter", "mask_mode = \"Neutralize\"", std::nullopt},
      {"empty table", "mask_mode = {}", std::nullopt},
      {"two entries", "mask_mode = { exclude = {}, neutralize = {} }", std::nullopt},
  };
  for (const auto& c : toml_cases) {
    const auto r = json::from_toml<ModeHolder>(c.json);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.name;
    if (r) {
      EXPECT_EQ(r->mask_mode, *c.want) << c.name;
    }
  }
  EXPECT_EQ(json::to_compact(ModeHolder{MaskMode::neutralize}), R"({"mask_mode":"neutralize"})");
}

}  // namespace

// The comparison of byte-identical 8-bit pairs without the metric against
// the metric itself.
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "compare.hpp"
#include "run/support.hpp"

namespace {

using namespace quorvex;

// Fills every byte from a Mersenne Twister seeded with seed, so the same arguments always give the
// same image. Unless translucent, each fourth byte (alpha, offset 3 of each RGBA pixel) is then
// set to 255.
image::RgbaImage random_image(uint32_t w, uint32_t h, uint32_t seed, bool translucent) {
  image::RgbaImage img(w, h);
  std::mt19937 rng{seed};
  for (size_t i = 0; i < img.data.size(); ++i) img.data[i] = uint8_t(rng());
  if (!translucent)
    for (size_t i = 3; i < img.data.size(); i += 4) img.data[i] = 255;
  return img;
}

// The fast path must match the full metric exactly: the same success or failure, the same error
// text, an identical per-pixel map, and metrics compared with exact equality rather than a
// tolerance.
void expect_same(const Result<compare::Comparison>& fast, const Result<compare::Comparison>& full) {
  ASSERT_EQ(fast.has_value(), full.has_value());
  if (!full) {
    EXPECT_EQ(fast.error().to_string(), full.error().to_string());
    return;
  }
  ASSERT_EQ(fast->map.size(), full->map.size());
  for (size_t i = 0; i < full->map.size(); ++i) ASSERT_EQ(fast->map[i], full->map[i]) << "pixel " << i;
  const auto& a = fast->metrics;
  const auto& b = full->metrics;
  EXPECT_EQ(std::tie(a.mean, a.max, a.p50, a.p95, a.p99, a.frac_above_0_1, a.frac_above_0_5, a.width, a.height),
            std::tie(b.mean, b.max, b.p50, b.p95, b.p99, b.frac_above_0_1, b.frac_above_0_5, b.width, b.height));
}

TEST(CompareSdr, IdenticalPairsMatchTheMetric) {
  struct Case {
    uint32_t w, h;
    bool translucent;
    float ppd;
  };
  const Case cases[] = {
      {1, 1, false, 67.0f}, {7, 5, false, 67.0f}, {32, 24, true, 67.0f}, {31, 17, true, 10.0f},
      {64, 3, false, 200.0f}, {3, 64, true, 1.0f},
  };
  // The seed rises per case so that each size gets different random content.
  uint32_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " translucent " << c.translucent << " ppd " << c.ppd);
    const auto img = random_image(c.w, c.h, seed++, c.translucent);
    compare::HdrConfig settings;
    settings.ppd = c.ppd;
    // Comparing an image with itself is the byte-identical case the fast path handles without the
    // metric.
    expect_same(run::compare_sdr(img, img, settings), compare::compare_rgba(img, img, settings));
  }
}

TEST(CompareSdr, OtherPairsAndRefusalsAreTheMetricItself) {
  const auto a = random_image(12, 9, 3, true);
  auto b = a;
  // Byte 17 is channel 1 of pixel 4 (17 = 4 * 4 + 1). Flipping one bit makes the pair differ, so
  // the result must equal the full metric's.
  b.data[17] ^= 0x40;
  compare::HdrConfig settings;
  expect_same(run::compare_sdr(b, a, settings), compare::compare_rgba(b, a, settings));
  const image::RgbaImage empty;
  expect_same(run::compare_sdr(empty, empty, settings), compare::compare_rgba(empty, empty, settings));
  // Zero, negative, NaN and infinite ppd must give whatever the metric gives, even for an
  // identical pair.
  for (float ppd : {0.0f, -1.0f, NAN, INFINITY}) {
    compare::HdrConfig bad;
    bad.ppd = ppd;
    expect_same(run::compare_sdr(a, a, bad), compare::compare_rgba(a, a, bad));
  }
}

}  // namespace

// The robust tone fit and the tone correction.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <limits>
#include <random>

#include "diagnostics/tone.hpp"
#include "diagnostics_support.hpp"

namespace quorvex::diagnostics {
namespace {

using testing::solid_rgba;
using testing::Texture;
using testing::texture_hdr;
using testing::texture_rgba;

using Pairs = std::vector<std::pair<float, float>>;

// Builds n exact pairs whose baselines spread evenly from 0.05 towards 0.95 (n = 100 gives 0.05 up
// to 0.941), so the spread is far above the flat-baseline threshold and the fit takes the affine
// branch.
Pairs linear_pairs(size_t n, double gain, double bias) {
  Pairs p;
  for (size_t i = 0; i < n; ++i) {
    const float b = 0.05f + 0.9f * float(i) / float(n);
    p.emplace_back(b, static_cast<float>(gain * b + bias));
  }
  return p;
}

TEST(RobustFit, ExactLineAndGates) {
  const auto fit = robust_fit(linear_pairs(100, 1.25, 0.02));
  ASSERT_TRUE(fit);
  EXPECT_NEAR(fit->gain, 1.25, 1e-6);
  EXPECT_NEAR(fit->bias, 0.02, 1e-6);
  EXPECT_TRUE(fit->affine);
  // 63 and 64 bracket the minimum pair count, so the first is refused and the second is fitted.
  EXPECT_FALSE(robust_fit(linear_pairs(63, 1.25, 0.02)));  // fewer than 64 pairs
  EXPECT_TRUE(robust_fit(linear_pairs(64, 1.25, 0.02)));
  EXPECT_FALSE(robust_fit(linear_pairs(100, -0.5, 0.6)));  // a negative gain is no model
}

// Baselines span only 0.300 to 0.304, a standard deviation near 0.0014, so the fit must drop the
// bias and fit a gain through the origin.
TEST(RobustFit, FlatBaselineGetsAGainFit) {
  // sigma of b below 0.02: gain = sum(bv) / sum(b^2), bias 0.
  Pairs p;
  // The i % 5 and i % 3 offsets give repeating values, so baseline and capture vary out of step
  // without forming a line.
  for (int i = 0; i < 80; ++i) p.emplace_back(0.3f + 0.001f * float(i % 5), 0.36f + 0.001f * float(i % 3));
  const auto fit = robust_fit(p);
  ASSERT_TRUE(fit);
  EXPECT_FALSE(fit->affine);
  EXPECT_EQ(fit->bias, 0.0);
  double bb = 0, bv = 0;
  for (auto [b, v] : p) {
    bb += double(b) * b;
    bv += double(b) * v;
  }
  // Trimming refits on the kept pairs, so the gain is close to, not equal to, the full quotient.
  EXPECT_NEAR(fit->gain, bv / bb, 2e-3);
}

// One in six of 200 pairs gets a random capture value; keeping the best four fifths (160 pairs)
// must leave only the exact line.
TEST(RobustFit, TrimmingRejectsOutliers) {
  Pairs p = linear_pairs(200, 0.8, 0.05);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int i = 0; i < 30; ++i) p[size_t(i) * 6].second = u(rng);  // 15 % wild values
  const auto fit = robust_fit(p);
  ASSERT_TRUE(fit);
  EXPECT_NEAR(fit->gain, 0.8, 1e-4);
  EXPECT_NEAR(fit->bias, 0.05, 1e-4);
}

// The robust fit as first written: residuals ranked with the total order of
// doubles by a plain selection.
std::optional<ChannelFit> reference_robust_fit(const Pairs& pairs) {
  // Running sums for a least-squares line; plain() builds a fit from any subset of the pairs out
  // of these sums alone.
  struct Sums {
    double b = 0, v = 0, bb = 0, bv = 0;
    size_t n = 0;
    void add(double b_, double v_) {
      b += b_;
      v += v_;
      bb += b_ * b_;
      bv += b_ * v_;
      ++n;
    }
  };
  // Closed-form least squares: when the baseline's standard deviation reaches 0.02, gain is
  // covariance over variance and bias is mean capture minus gain times mean baseline; otherwise a
  // gain-only fit sum(bv)/sum(b²); with no non-zero baseline, no fit.
  const auto plain = [](const Sums& s) -> std::optional<ChannelFit> {
    const double n = double(s.n), mb = s.b / n, mv = s.v / n, var = s.bb / n - mb * mb;
    // Rounding can make the variance slightly negative, so it is clamped at zero before the square
    // root.
    if (std::sqrt(std::max(var, 0.0)) >= 0.02) {
      const double gain = (s.bv / n - mv * mb) / var;
      return ChannelFit{gain, s.v / n - gain * s.b / n, true};
    }
    if (s.bb > 0.0) return ChannelFit{s.bv / s.bb, 0.0, false};
    return std::nullopt;
  };
  const size_t n = pairs.size();
  if (n < kMinTonePairs) return std::nullopt;
  Sums all;
  for (const auto& [b, v] : pairs) all.add(b, v);
  auto fit = plain(all);
  if (!fit) return std::nullopt;
  // Residual rank that sets the trimming threshold; for n = 64 it is 4 * 64 / 5 = 51, so the 52
  // smallest residuals and any ties with the 52nd are kept.
  const size_t k = std::min(n - 1, (4 * n) / 5);
  // Three trimming rounds, each ranking residuals against the previous round's fit.
  for (int round = 0; round < 3; ++round) {
    std::vector<double> r(n);
    for (size_t i = 0; i < n; ++i)
      r[i] = std::abs(double(pairs[i].second) - fit->gain * double(pairs[i].first) - fit->bias);
    std::vector<double> order = r;
    // strong_order is a total order over every double, so the selection stays well defined when
    // residuals are not-a-number or infinite.
    std::nth_element(order.begin(), order.begin() + std::ptrdiff_t(k), order.end(),
                     [](double a, double b) { return std::strong_order(a, b) < 0; });
    Sums kept;
    for (size_t i = 0; i < n; ++i)
      if (r[i] <= order[k]) kept.add(pairs[i].first, pairs[i].second);
    // When too few pairs survive, the last fit stands and trimming stops early.
    if (kept.n < kMinTonePairs) break;
    fit = plain(kept);
    if (!fit) return std::nullopt;
  }
  // The negated form also rejects a not-a-number gain, which fails both tests.
  if (!(std::isfinite(fit->gain) && fit->gain > 0.0)) return std::nullopt;
  return fit;
}

TEST(RobustFit, EqualsTheReferenceBitForBit) {
  // Awkward sizes; noisy lines, repeated values (ties at the trimming rank),
  // flat baselines, and pairs with not-a-number or infinite members.
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  // 64 is the smallest accepted count; the odd and prime sizes rule out luck with even splits, and
  // 250003 covers large inputs.
  const size_t sizes[] = {64, 65, 77, 128, 1001, 4099, 250003};
  for (size_t n : sizes) {
    // Kinds: 0 a noisy line, 1 captures rounded to eighths so residuals tie, 2 baselines within
    // 0.3 to 0.31 for the gain-only branch, 3 not-a-number or infinite captures at every 17th
    // pair, 4 wild captures at every 5th pair.
    for (int kind = 0; kind < 5; ++kind) {
      Pairs p(n);
      for (size_t i = 0; i < n; ++i) {
        const float b = kind == 2 ? 0.3f + 0.01f * u(rng) : u(rng);
        float v = 1.1f * b + 0.02f + 0.05f * (u(rng) - 0.5f);
        if (kind == 1) v = float(int(v * 8.0f)) / 8.0f;  // few distinct residuals
        if (kind == 3 && i % 17 == 0) v = i % 34 == 0 ? nan : inf;
        if (kind == 4 && i % 5 == 0) v = 5.0f * u(rng);  // wild values
        p[i] = {b, v};
      }
      const auto got = robust_fit(p);
      const auto want = reference_robust_fit(p);
      ASSERT_EQ(bool(got), bool(want)) << n << " kind " << kind;
      if (!got) continue;
      // Comparing bit patterns catches differences that EXPECT_DOUBLE_EQ or == would let through,
      // such as the sign of a zero.
      EXPECT_EQ(std::bit_cast<uint64_t>(got->gain), std::bit_cast<uint64_t>(want->gain)) << n << " kind " << kind;
      EXPECT_EQ(std::bit_cast<uint64_t>(got->bias), std::bit_cast<uint64_t>(want->bias)) << n << " kind " << kind;
      EXPECT_EQ(got->affine, want->affine);
    }
  }
}

// Checks kth_smallest against a full sort at the first, fifth, median, four-fifths and last ranks.
template <class U>
void expect_ranks_match(std::vector<U> values, const std::string& what) {
  std::vector<U> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const size_t n = values.size();
  for (size_t k : {size_t{0}, n / 5, n / 2, (4 * n) / 5, n - 1}) {
    // Guards the empty case, where n - 1 would wrap round.
    if (k >= n) continue;
    // A fresh copy per rank, so whatever one call leaves in the buffer cannot affect the next.
    std::vector<U> scratch = values;
    EXPECT_EQ(kth_smallest(std::span<U>(scratch), k), sorted[k]) << what << " n " << n << " k " << k;
  }
}

TEST(KthSmallest, EqualsTheSortedRank) {
  // Values that differ in every digit, share their high digits, are few and
  // repeated, or are all equal; sizes around the small-array cut-off.
  std::mt19937_64 rng(3);
  // Sizes 31, 32 and 33 straddle the small-array cut-off; 1 and 2 are the smallest inputs and
  // 65537 a large odd one.
  for (size_t n : {size_t{1}, size_t{2}, size_t{31}, size_t{32}, size_t{33}, size_t{1000}, size_t{65537}}) {
    std::vector<uint64_t> wide(n), narrow(n), few(n), same(n, 0x3f50624dd2f1a9fcull), mostly(n);
    std::vector<uint32_t> wide32(n), narrow32(n), few32(n);
    for (size_t i = 0; i < n; ++i) {
      wide[i] = rng();
      // Bit patterns of non-negative doubles below 0.001, which share their high bits and differ
      // only low down.
      narrow[i] = std::bit_cast<uint64_t>(std::abs(0.001 * (double(rng() % 1000000) / 1e6)));
      few[i] = 0x7ff8000000000000ull + rng() % 3;  // positive not-a-number payloads
      wide32[i] = uint32_t(rng());
      narrow32[i] = std::bit_cast<uint32_t>(0.25f + float(rng() % 4096) / 65536.0f);
      // Only four values, each differing from the next at bit 20.
      few32[i] = uint32_t(rng() % 4) << 20;
      // 97 % of entries hold one pattern and the rest lie within two of it (the unsigned
      // wrap-round of the subtraction cancels), so the selected rank usually falls among long runs
      // of equal keys.
      mostly[i] = rng() % 100 < 97 ? 0x3f50624dd2f1a9fcull : 0x3f50624dd2f1a9fcull + rng() % 5 - 2;
    }
    expect_ranks_match(mostly, "mostly one value");
    expect_ranks_match(wide, "wide");
    expect_ranks_match(narrow, "narrow");
    expect_ranks_match(few, "few");
    expect_ranks_match(same, "same");
    expect_ranks_match(wide32, "wide32");
    expect_ranks_match(narrow32, "narrow32");
    expect_ranks_match(few32, "few32");
  }
}

// A 1000 x 1000 image keeps step 1, while one more column (1001 x 1000) already moves to step 2.
TEST(ToneFit, GridStep) {
  const struct {
    size_t w, h, step;
  } cases[] = {{1000, 1000, 1}, {2000, 2000, 2}, {1001, 1000, 2}, {3, 3, 1}, {4000, 3000, 4}};
  for (const auto& c : cases) EXPECT_EQ(tone_grid_step(c.w, c.h), c.step) << c.w << "x" << c.h;
}

TEST(ToneFit, NoModelCases) {
  const Texture t;
  // 9 x 9: 49 grid points.
  EXPECT_FALSE(fit_tone(texture_rgba(t, 9, 9), texture_rgba(t, 9, 9), std::nullopt));
  // An all-black baseline has no pair with b > 0.
  const auto black = solid_rgba(40, 40, 0, 0, 0);
  // Every baseline channel is zero, so no pair has b > 0.
  EXPECT_FALSE(fit_tone(black, texture_rgba(t, 40, 40), std::nullopt));
  // Every capture pixel coded not-a-number.
  const std::vector<uint8_t> codes(40 * 40, 1);
  EXPECT_FALSE(fit_tone(texture_rgba(t, 40, 40), texture_rgba(t, 40, 40), CodeMap(codes)));
}

TEST(ToneFit, RecoversALinearLightGain) {
  const auto base = texture_rgba(Texture(3), 120, 90);
  // (l - 0) / (1 / 1.2) = 1.2 l in linear light.
  const auto cap = std::get<image::RgbaImage>(apply_tone(base, {1 / 1.2, 1 / 1.2, 1 / 1.2}, {0, 0, 0}).image);
  const auto fit = fit_tone(base, cap, std::nullopt);
  ASSERT_TRUE(fit);
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(fit->gain[c], 1.2, 0.01) << c;
    EXPECT_NEAR(fit->bias[c], 0.0, 0.003) << c;
  }
  EXPECT_GE(fit->samples, 64u);
  // A 120 x 90 image has 118 x 88 interior points at step 1, the most pairs any channel can have.
  EXPECT_LE(fit->samples, 88u * 118u);
}

TEST(ToneFit, HdrPairWithOffsetAndNoUpperLimit) {
  const Texture t(4);
  // HDR baseline scaled by 3.0, so many samples lie above 1.
  const auto base = texture_hdr(t, 64, 64, 3.0);
  hdr::HdrImage cap = base;
  const double gain[3] = {0.9, 1.1, 1.3}, bias[3] = {0.05, 0.0, -0.02};
  for (size_t i = 0; i < cap.samples.size(); ++i)
    cap.samples[i] = static_cast<float>(gain[i % 3] * base.samples[i] + bias[i % 3]);
  const auto fit = fit_tone(base, cap, std::nullopt);
  ASSERT_TRUE(fit);
  EXPECT_TRUE(fit->affine);
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(fit->gain[c], gain[c], 1e-4);
    EXPECT_NEAR(fit->bias[c], bias[c], 1e-4);
  }
  // HDR values above 0.999 count: every chosen grid point is a pair. The
  // chosen points are the 62 x 62 interior points whose gradient is at or
  // below the median (element n / 2 in ascending order), the median included.
  EXPECT_EQ(fit->samples, 62u * 62u / 2 + 1);
}

TEST(ToneFit, CodedPixelsAreLeftOut) {
  const Texture t(5);
  const auto base = texture_hdr(t, 40, 40, 2.0);
  const auto all = fit_tone(base, base, std::nullopt);
  std::vector<uint8_t> codes(40 * 40, 0);
  // The first 20 rows alternate codes 1 and 2, both of which leave pixels out.
  for (size_t i = 0; i < 40 * 20; ++i) codes[i] = (i % 2) ? 1 : 2;
  codes[40 * 30 + 5] = 3;  // negative samples do not leave a pixel out
  const auto half = fit_tone(base, base, CodeMap(codes));
  ASSERT_TRUE(all);
  ASSERT_TRUE(half);
  EXPECT_LT(half->samples, all->samples);
  // Baseline and capture are the same image, so the fit on the kept half still gives a gain of
  // one.
  EXPECT_NEAR(half->gain[1], 1.0, 1e-6);
}

// The tone fit as first written: every grid sample read once into three
// lists of (baseline, capture) pairs, each fitted by the reference fit.
std::optional<ToneFit> reference_fit_tone(ImageRef base, ImageRef cap, std::optional<CodeMap> codes) {
  const size_t W = base.width(), H = base.height();
  // Needs at least one interior point with all four neighbours.
  if (W < 3 || H < 3) return std::nullopt;
  const size_t step = tone_grid_step(W, H);
  const auto luma = [](ImageRef img, size_t i) {
    return img.is_hdr() ? hdr_luma(img.hdr().samples.data() + i * 3) : encoded_luma(img.rgba().data.data() + i * 4);
  };
  const auto linear = [](ImageRef img, size_t i, int c) {
    if (img.is_hdr()) return img.hdr().samples[i * 3 + size_t(c)];
    const uint8_t* px = img.rgba().data.data() + i * 4;
    return linear_channel(px[c], px[3], srgb_lut());
  };
  struct S {
    float g, b[3], v[3];
  };
  std::vector<S> samples;
  // The grid starts at 1 and stops one short of each edge, so the i ± 1 and i ± W neighbours stay
  // in the image.
  for (size_t y = 1; y < H - 1; y += step)
    for (size_t x = 1; x < W - 1; x += step) {
      const size_t i = y * W + x;
      S s;
      // Gradient is the sum of absolute horizontal and vertical luma differences in the baseline.
      s.g = std::abs(luma(base, i + 1) - luma(base, i - 1)) + std::abs(luma(base, i + W) - luma(base, i - W));
      // Points with a non-finite gradient or a leaving-out code are dropped before any channel is
      // read.
      if (!std::isfinite(s.g) || masked_out(codes, i)) continue;
      bool finite = true;
      for (int c = 0; c < 3; ++c) {
        s.b[c] = linear(base, i, c);
        s.v[c] = linear(cap, i, c);
        finite = finite && std::isfinite(s.b[c]) && std::isfinite(s.v[c]);
      }
      // A point is used only when every channel of both images is finite.
      if (finite) samples.push_back(s);
    }
  if (samples.size() < kMinTonePairs) return std::nullopt;
  std::vector<float> sorted;
  for (const S& s : samples) sorted.push_back(s.g);
  std::sort(sorted.begin(), sorted.end());
  // Element size / 2 of the ascending list, the upper median when the count is even.
  const float median = sorted[sorted.size() / 2];
  // When fewer than kMinTonePairs points lie at or below the median, the median filter is switched
  // off and all points are used.
  const bool all = std::count_if(samples.begin(), samples.end(), [&](const S& s) { return s.g <= median; }) <
                   std::ptrdiff_t(kMinTonePairs);
  ToneFit out;
  out.affine = true;
  // Starts at the maximum so the per-channel minimum below leaves the smallest channel's pair
  // count.
  out.samples = UINT64_MAX;
  for (int c = 0; c < 3; ++c) {
    Pairs pairs;
    for (const S& s : samples) {
      const float b = s.b[c], v = s.v[c];
      // Each channel keeps only pairs where both values are strictly positive.
      if (!(all || s.g <= median) || !(b > 0.0f && v > 0.0f)) continue;
      // The 0.999 ceiling depends only on whether the baseline is HDR, so an 8-bit baseline with
      // an HDR capture still caps both values.
      if (!base.is_hdr() && !(b < 0.999f && v < 0.999f)) continue;
      pairs.emplace_back(b, v);
    }
    const auto fit = reference_robust_fit(pairs);
    // A channel without a fit means the whole tone fit fails.
    if (!fit) return std::nullopt;
    out.gain[c] = fit->gain;
    out.bias[c] = fit->bias;
    out.affine = out.affine && fit->affine;
    out.samples = std::min<uint64_t>(out.samples, pairs.size());
  }
  return out;
}

// An 8-bit image of texture 3 with per-channel noise from `seed`;
// `edit(x, y, px)` then reworks each pixel.
template <class Edit>
image::RgbaImage noisy_rgba(uint32_t w, uint32_t h, uint32_t seed, Edit edit) {
  // Adds noise between -3 and +3 to each colour channel, clamped to 0..255; alpha is left to the
  // edit.
  image::RgbaImage img = texture_rgba(Texture(3), w, h);
  std::mt19937 rng(seed);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* px = img.data.data() + (size_t(y) * w + x) * 4;
      for (int c = 0; c < 3; ++c) px[c] = uint8_t(std::clamp(int(px[c]) + int(rng() % 7) - 3, 0, 255));
      // The edit gets the same generator, so its random changes are fixed by the seed.
      edit(x, y, px, rng);
    }
  return img;
}

// A textured HDR image, each channel scaled apart, with `edit(x, y, px)` on each pixel.
template <class Edit>
hdr::HdrImage edited_hdr(uint32_t w, uint32_t h, uint32_t seed, double scale, Edit edit) {
  // The seed picks both the texture and the generator handed to the edit.
  hdr::HdrImage img = texture_hdr(Texture(seed), w, h, scale);
  std::mt19937 rng(seed);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      float* px = img.samples.data() + (size_t(y) * w + x) * 3;
      // Scaling green by 1.2 and blue by 0.7 makes the three channels differ.
      px[1] *= 1.2f;
      px[2] *= 0.7f;
      edit(x, y, px, rng);
    }
  return img;
}

TEST(ToneFit, EqualsThePairListFitBitForBit) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const auto plain = [](uint32_t, uint32_t, uint8_t*, std::mt19937&) {};
  const auto plain_hdr = [](uint32_t, uint32_t, float*, std::mt19937&) {};
  // Two columns in three get random alpha, which reaches 0; every third keeps the texture's alpha.
  const auto translucent = [](uint32_t x, uint32_t, uint8_t* px, std::mt19937& rng) {
    if (x % 3 != 0) px[3] = uint8_t(rng() % 256);  // alpha 0 included
  };
  // 255 puts a channel at full value, which the 0.999 ceiling excludes, and 254 puts one just
  // below it.
  const auto saturated = [](uint32_t x, uint32_t y, uint8_t* px, std::mt19937&) {
    if ((x + y) % 4 == 0) px[(x / 4) % 3] = 255;
    if ((x + y) % 7 == 0) px[1] = 254;
  };
  // A zero channel gives b or v of 0, which the strictly-positive test drops.
  const auto zeros = [](uint32_t x, uint32_t y, uint8_t* px, std::mt19937&) {
    if ((x * y) % 5 == 0) px[(x + y) % 3] = 0;
  };
  // A baseline with no blue leaves the blue channel no pairs, so the case expects no fit.
  const auto dark_blue = [](uint32_t, uint32_t, uint8_t* px, std::mt19937&) { px[2] = 0; };
  // Zeros, negative infinities, not-a-number values and bright values of 40 mix the HDR paths:
  // non-finite gradients, non-finite samples and samples well above 1.
  const auto bright = [=](uint32_t x, uint32_t y, float* px, std::mt19937&) {
    if ((x + y) % 3 == 0) px[(x + 2 * y) % 3] = 0;
    if (x % 11 == 0) px[y % 3] = -inf;
    if (y % 13 == 0) px[x % 3] = nan;
    if ((x ^ y) % 9 == 0) px[0] = 40.0f;
  };
  const auto capture_hdr = [&](uint32_t x, uint32_t y, float* px, std::mt19937& rng) {
    // Per-channel gains of 0.9, 1.0 and 1.1 plus a small random offset; the occasional infinite
    // green sample must drop its point.
    for (int c = 0; c < 3; ++c) px[c] = px[c] * (0.9f + 0.1f * float(c)) + 0.001f * float(rng() % 10);
    if ((x * 7 + y) % 23 == 0) px[1] = inf;
  };
  // Page-like pairs: a few colours over most pixels, so that few pairs of
  // bytes repeat many times; the capture a little brighter, with some
  // stray pixels (outliers of the fit) and ties of residuals at the rank.
  const auto page = [](uint32_t w, uint32_t h, int lift, uint32_t seed) {
    image::RgbaImage img(w, h);
    std::mt19937 rng(seed);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        uint8_t* px = img.data.data() + (size_t(y) * w + x) * 4;
        // Rows 0..6 of every 12 carry slanted strokes at byte 40; the background is 230 on the
        // left half and 200 on the right.
        const bool line = y % 12 < 7 && (x / 2 + y) % 5 < 2;
        const uint8_t v = line ? 40 : (x > w / 2 ? 200 : 230);
        // The capping at 254 keeps lifted channels off 255 so they are not excluded.
        for (int c = 0; c < 3; ++c) px[c] = uint8_t(std::min(254, v + lift + 5 * c));
        // About one pixel in fifty gets one channel set to a random byte, the stray outliers.
        if (rng() % 50 == 0) px[rng() % 3] = uint8_t(rng() % 256);
        px[3] = 255;
      }
    return img;
  };
  const std::vector<uint8_t> no_codes;
  std::vector<uint8_t> codes(61 * 47);
  // Every fifth pixel gets code 1, 2 or 3 in turn.
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = uint8_t(i % 5 == 0 ? 1 + i % 3 : 0);  // 1, 2 leave out, 3 does not

  struct Case {
    const char* name;
    Owned base, cap;
    // Refers to no_codes or codes above, both of which outlive the case table.
    const std::vector<uint8_t>& codes;
    bool fits;
  };
  const auto own = [](auto img) { return Owned{std::move(img)}; };
  const Case cases[] = {
      {"opaque", own(noisy_rgba(61, 47, 3, plain)), own(noisy_rgba(61, 47, 4, plain)), no_codes, true},
      {"translucent", own(noisy_rgba(61, 47, 3, translucent)), own(noisy_rgba(61, 47, 5, translucent)), no_codes,
       true},
      {"saturated", own(noisy_rgba(61, 47, 3, saturated)), own(noisy_rgba(61, 47, 6, saturated)), no_codes, true},
      {"zeros", own(noisy_rgba(61, 47, 3, zeros)), own(noisy_rgba(61, 47, 7, zeros)), no_codes, true},
      {"masked", own(noisy_rgba(61, 47, 3, plain)), own(noisy_rgba(61, 47, 8, plain)), codes, true},
      {"hdr", own(edited_hdr(61, 47, 3, 2.0, bright)), own(edited_hdr(61, 47, 3, 2.0, capture_hdr)), codes, true},
      {"hdr baseline", own(edited_hdr(61, 47, 3, 1.0, bright)), own(noisy_rgba(61, 47, 9, saturated)), no_codes, true},
      {"hdr capture", own(noisy_rgba(61, 47, 3, translucent)), own(edited_hdr(61, 47, 3, 1.5, capture_hdr)),
       no_codes, true},
      {"flat", own(solid_rgba(40, 30, 90, 120, 200)), own(solid_rgba(40, 30, 100, 110, 220)), no_codes, true},
      {"flat baseline", own(solid_rgba(40, 30, 90, 120, 200)), own(noisy_rgba(40, 30, 10, plain)), no_codes, true},
      {"translucent flat", own(solid_rgba(40, 30, 90, 120, 200, 77)), own(noisy_rgba(40, 30, 11, translucent)),
       no_codes, true},
      {"odd size", own(noisy_rgba(37, 23, 12, zeros)), own(noisy_rgba(37, 23, 13, translucent)), no_codes, true},
      {"one column", own(noisy_rgba(3, 200, 14, plain)), own(noisy_rgba(3, 200, 15, plain)), no_codes, true},
      {"too few", own(noisy_rgba(9, 9, 16, plain)), own(noisy_rgba(9, 9, 17, plain)), no_codes, false},
      {"one point", own(noisy_rgba(3, 3, 18, plain)), own(noisy_rgba(3, 3, 19, plain)), no_codes, false},
      {"no blue", own(noisy_rgba(61, 47, 20, dark_blue)), own(noisy_rgba(61, 47, 21, plain)), no_codes, false},
      {"no positive gain", own(noisy_rgba(61, 47, 22, plain)),
       own(noisy_rgba(61, 47, 22, [](uint32_t, uint32_t, uint8_t* px, std::mt19937&) {
         // Inverting every colour channel makes the capture fall as the baseline rises, so the
         // gain is negative and no fit is given.
         for (int c = 0; c < 3; ++c) px[c] = uint8_t(255 - px[c]);
       })),
       no_codes, false},
      {"page", own(page(97, 61, 0, 30)), own(page(97, 61, 3, 31)), no_codes, true},
      {"page masked", own(page(61, 47, 0, 32)), own(page(61, 47, 0, 33)), codes, true},
      {"page and noise", own(page(61, 47, 0, 34)), own(noisy_rgba(61, 47, 35, plain)), no_codes, true},
      {"page step 2", own(page(1201, 1001, 0, 36)), own(page(1201, 1001, 2, 37)), no_codes, true},
      // Over a million pixels: a grid step of 2.
      {"step 2", own(noisy_rgba(1201, 1001, 23, translucent)), own(noisy_rgba(1201, 1001, 24, zeros)), no_codes,
       true},
      {"step 2 hdr", own(edited_hdr(1201, 1001, 25, 3.0, plain_hdr)), own(edited_hdr(1201, 1001, 25, 3.0, capture_hdr)),
       no_codes, true},
  };
  for (const Case& c : cases) {
    // An empty code list stands for no code map.
    const std::optional<CodeMap> map = c.codes.empty() ? std::nullopt : std::optional<CodeMap>(CodeMap(c.codes));
    const auto got = fit_tone(c.base.view(), c.cap.view(), map);
    const auto want = reference_fit_tone(c.base.view(), c.cap.view(), map);
    // The reference's outcome is checked against the case's expectation first, so a case that no
    // longer tests what it claims fails by name.
    ASSERT_EQ(bool(want), c.fits) << c.name;
    ASSERT_EQ(bool(got), bool(want)) << c.name;
    if (!got) continue;
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_EQ(std::bit_cast<uint64_t>(got->gain[ch]), std::bit_cast<uint64_t>(want->gain[ch])) << c.name << " " << ch;
      EXPECT_EQ(std::bit_cast<uint64_t>(got->bias[ch]), std::bit_cast<uint64_t>(want->bias[ch])) << c.name << " " << ch;
    }
    EXPECT_EQ(got->affine, want->affine) << c.name;
    EXPECT_EQ(got->samples, want->samples) << c.name;
  }
}

TEST(ApplyTone, EightBitIdentityAndAlpha) {
  image::RgbaImage img(3, 1);
  const uint8_t px[] = {100, 150, 200, 255, 10, 20, 30, 0, 200, 100, 50, 128};
  std::copy(std::begin(px), std::end(px), img.data.begin());
  // Gain 1 and bias 0 must return identical bytes, alpha included.
  const auto same = std::get<image::RgbaImage>(apply_tone(img, {1, 1, 1}, {0, 0, 0}).image);
  EXPECT_EQ(same, img);
  // A pixel with alpha 0 is never changed; others are.
  const auto dark = std::get<image::RgbaImage>(apply_tone(img, {2, 2, 2}, {0, 0, 0}).image);
  EXPECT_EQ(std::vector<uint8_t>(dark.data.begin() + 4, dark.data.begin() + 8), std::vector<uint8_t>({10, 20, 30, 0}));
  EXPECT_LT(dark.data[0], 100);
  EXPECT_EQ(dark.data[3], 255);
  EXPECT_EQ(dark.data[11], 128);
  // Gain 0.25 saturates a bright channel at 255.
  const auto bright = std::get<image::RgbaImage>(apply_tone(img, {0.25, 0.25, 0.25}, {0, 0, 0}).image);
  // Gain 0.25 multiplies linear light by four, so the blue byte 200 exceeds full value and is
  // clamped.
  EXPECT_EQ(bright.data[2], 255);
}

TEST(ApplyTone, EightBitMatchesTheFormula) {
  // Every byte of every channel, opaque and translucent.
  const double g[3] = {1.1, 0.9, 1.0}, b[3] = {0.01, -0.02, 0.0};
  for (const uint8_t alpha : {uint8_t{200}, uint8_t{255}}) {
    image::RgbaImage img(256, 1);
    for (int x = 0; x < 256; ++x) {
      img.data[x * 4] = uint8_t(x);
      img.data[x * 4 + 1] = uint8_t(255 - x);
      // 7 is odd, so (x * 7) % 256 runs through every byte and blue covers all 256 values too.
      img.data[x * 4 + 2] = uint8_t((x * 7) % 256);
      img.data[x * 4 + 3] = alpha;
    }
    const auto out = std::get<image::RgbaImage>(apply_tone(img, {g[0], g[1], g[2]}, {b[0], b[1], b[2]}).image);
    for (size_t i = 0; i < img.data.size(); ++i) {
      const int c = int(i % 4);
      if (c == 3) {
        EXPECT_EQ(out.data[i], alpha);
        continue;
      }
      const float a = float(alpha) / 255.0f;
      // Opaque bytes decode through the table; translucent ones decode the byte scaled by alpha.
      const float l = alpha == 255 ? srgb_lut()[img.data[i]] : srgb_decode(a * (img.data[i] / 255.0f));
      float v = std::clamp(static_cast<float>((l - b[c]) / g[c]), 0.0f, 1.0f);
      const float e = v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1 / 2.4f) - 0.055f;
      // The result is re-encoded to sRGB, divided back by alpha, clamped to 0..1 and rounded to a
      // byte.
      const float o = std::clamp(e / a, 0.0f, 1.0f);
      ASSERT_EQ(out.data[i], static_cast<uint8_t>(std::round(o * 255.0f))) << i << " alpha " << int(alpha);
    }
  }
}

TEST(ApplyTone, HdrDividesAndClamps) {
  hdr::HdrImage h;
  h.width = 2;
  h.height = 1;
  h.samples = {0.25f, 1.0f, 6e14f, std::nanf(""), 0.1f, 0.0f};
  h.nan_count = 4;
  const auto out = std::get<hdr::HdrImage>(apply_tone(h, {0.5, 0.5, 0.5}, {0, 0, 0.05}).image);
  EXPECT_EQ(out.samples[0], 0.5f);
  EXPECT_EQ(out.samples[1], 2.0f);
  // The huge sample divided by 0.5 is capped at hdr::kMaxSample instead of being kept as a float.
  EXPECT_EQ(out.samples[2], hdr::kMaxSample);  // (6e14 - 0.05) / 0.5 capped
  EXPECT_TRUE(std::isnan(out.samples[3]));
  // Green has bias 0, so 0.1 / 0.5 gives 0.2.
  EXPECT_EQ(out.samples[4], 0.2f);
  EXPECT_EQ(out.samples[5], 0.0f);  // (0 - 0.05) / 0.5 clamped at 0
  EXPECT_EQ(out.nan_count, 4u);
}

}  // namespace
}  // namespace quorvex::diagnostics

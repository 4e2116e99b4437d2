// Motion evidence: envelopes, qualification gates, texture and periodicity
// tests, the border mask, hotspot labels and the provenance settings.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "diagnostics/diagnostics.hpp"
#include "diagnostics/luma_table.hpp"
#include "diagnostics/motion.hpp"
#include "diagnostics_support.hpp"
#include "localized.hpp"

namespace quorvex::diagnostics::motion {
namespace {

using quorvex::testing::solid_rgba;
using quorvex::testing::Texture;
using quorvex::testing::texture_hdr;
using quorvex::testing::texture_rgba;

// The exact limitation list, in order, that the analysis is expected to return whenever motion
// evidence is produced; WithoutForwardEstimate compares against it element by element.
const std::vector<std::string> kMeasuredLimitations = {
    "Unaligned FLIP, entry thresholds and verdict remain authoritative; movement can itself be a regression.",
    "Hotspot labels are conditional on one global translation, not independent-object flow or causal proof. Interior "
    "disocclusion and local deformation are not qualified.",
    "HDR, transparency and dense DIS flow are unsupported for these hotspot labels. Ambiguous, untextured or "
    "border-dominated hotspots stay unknown."};

compare::Comparison flat_comparison(uint32_t w, uint32_t h, float v) {
  compare::Comparison c;
  c.map.assign(size_t(w) * h, v);
  c.metrics.mean = v;
  c.metrics.max = v;
  c.metrics.width = w;
  c.metrics.height = h;
  return c;
}

TEST(MotionEnvelope, Unavailable) {
  // Passing true gives an excluded capability, and false gives unknown with the same reason.
  // Either way the JSON carries null provenance and evidence and a single limitation line.
  const auto ex = unavailable("r", true);
  EXPECT_EQ(json::to_compact(ex),
            R"({"capability":{"state":"excluded","reason":"r"},"provenance":null,"evidence":null,)"
            R"("limitations":["Raw unaligned FLIP remains authoritative."]})");
  EXPECT_EQ(unavailable("r", false).capability, Capability::unknown("r"));
}

// Each row pairs a refusal with a plausible forward shift (peak ratio 2, shift (1, 0), coherence
// 0.9). The refusal must still win, with no provenance and no evidence. The rows also fix
// precedence: a disabled setting beats everything, and HDR beats transparency whichever side
// carries it.
TEST(MotionEnvelope, RefusalsComeBeforeAnyEstimate) {
  const Texture t;
  const auto rgba = texture_rgba(t, 40, 30);
  auto transparent = rgba;
  // One alpha of 254 at pixel 7 is enough to make the image count as transparent.
  transparent.data[7 * 4 + 3] = 254;
  const auto hdr_img = texture_hdr(t, 40, 30);
  const auto cmp = flat_comparison(40, 30, 0.1f);
  const std::string B = "Raw unaligned FLIP remains authoritative; this motion capability was not qualified.";
  const struct {
    ImageRef base, cap;
    bool enabled, shift_detection;
    Capability want;
    std::string limitation;
  } cases[] = {
      {rgba, rgba, true, false, Capability::excluded("shift_detection_disabled"), "Raw unaligned FLIP remains authoritative."},
      {rgba, rgba, false, true, Capability::excluded("shift_detection_disabled"), "Raw unaligned FLIP remains authoritative."},
      {hdr_img, transparent, true, true, Capability::unsupported("motion_hotspot_hdr_unqualified"), B},
      {transparent, hdr_img, true, true, Capability::unsupported("motion_hotspot_hdr_unqualified"), B},
      {transparent, rgba, true, true, Capability::unsupported("motion_hotspot_transparency_unqualified"), B},
      {rgba, transparent, true, true, Capability::unsupported("motion_hotspot_transparency_unqualified"), B},
  };
  for (const auto& c : cases) {
    DiagnoseInput in{.baseline = c.base, .capture = c.cap, .comparison = cmp};
    in.settings.enabled = c.enabled;
    in.settings.shift_detection = c.shift_detection;
    // Fields follow the rev lambda below: peak ratio, dx, dy, coherence, then a fifth value.
    const auto a = analyze(in, MeasuredShift{2.0, 1.0, 0.0, 0.9, 1}, nullptr);
    EXPECT_EQ(a.capability, c.want);
    EXPECT_FALSE(a.provenance);
    EXPECT_FALSE(a.evidence);
    EXPECT_EQ(a.limitations, std::vector<std::string>{c.limitation});
  }
}

// The rules probed here are: forward-backward error at most 0.2, each coherence at least 0.5, each
// peak ratio at least 1.2, and any NaN fails. Each limit is tested on both sides of its boundary.
TEST(MotionQualification, NumericGates) {
  const MeasuredShift fwd{1.3, 3.0, 0.0, 0.9, 1};
  // Reorders the arguments so each case reads shift first. The stored order puts the peak ratio
  // first.
  const auto rev = [](double dx, double dy, double coh, double pr) { return MeasuredShift{pr, dx, dy, coh, 1}; };
  // Forward (3, 0) plus reverse (-2.7, 0.1) leaves (0.3, 0.1), so the error is the length of the
  // sum of the two shifts, about 0.316.
  EXPECT_NEAR(forward_backward_error(fwd, rev(-2.7, 0.1, 0.9, 2)), std::hypot(0.3, 0.1), 1e-12);
  const struct {
    MeasuredShift f, r;
    bool want;
  } cases[] = {
      {fwd, rev(-3.0, 0.0, 0.9, 2.0), true},
      {fwd, rev(-2.7, 0.1, 0.9, 2.0), false},  // e ~ 0.316 > 0.2
      {MeasuredShift{1.3, 0.2, 0.0, 0.9, 1}, rev(0.0, 0.0, 0.9, 2.0), true},  // e = 0.2 passes
      {fwd, rev(-2.75, 0.0, 0.9, 2.0), false},
      {fwd, rev(-3.0, 0.0, 0.49, 2.0), false},
      {fwd, rev(-3.0, 0.0, 0.5, 1.2), true},  // both peak ratios exactly 1.2 pass
      {MeasuredShift{1.2, 3.0, 0.0, 0.9, 1}, rev(-3.0, 0.0, 0.9, 1.2), true},
      {fwd, rev(-3.0, 0.0, 0.9, 1.1999), false},
      {MeasuredShift{1.1999, 3.0, 0.0, 0.9, 1}, rev(-3.0, 0.0, 0.9, 2.0), false},
      {MeasuredShift{1.3, 3.0, 0.0, 0.4, 1}, rev(-3.0, 0.0, 0.9, 2.0), false},
      {MeasuredShift{1.3, std::nan(""), 0.0, 0.9, 1}, rev(-3.0, 0.0, 0.9, 2.0), false},
      {fwd, rev(-3.0, 0.0, std::nan(""), 2.0), false},
  };
  // The 0.5 passed here is the coherence limit the cases straddle: 0.49 and 0.4 fail, while 0.5
  // passes.
  for (const auto& c : cases) EXPECT_EQ(numeric_gates(c.f, c.r, 0.5), c.want) << c.r.dx << " " << c.r.peak_ratio;
}

// texture_rank must reject any image whose gradients do not span two independent directions. Flat,
// x-only stripes, y-only stripes and perfectly correlated diagonal gradients all fail. So do the
// 2-pixel-thin images, which have no interior pixel to differentiate.
TEST(MotionTexture, GradientRank) {
  image::RgbaImage vstripes(32, 32), hstripes(32, 32);
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 32; ++x) {
      // Luma switches between 40 and 200 every 3 pixels, varying along x only for vstripes and
      // along y only for hstripes.
      const uint8_t v = (x / 3) % 2 ? 200 : 40, u = (y / 3) % 2 ? 200 : 40;
      uint8_t* p = vstripes.data.data() + (y * 32 + x) * 4;
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
      uint8_t* q = hstripes.data.data() + (y * 32 + x) * 4;
      q[0] = q[1] = q[2] = u;
      q[3] = 255;
    }
  image::RgbaImage diag(32, 32);  // stripes along the diagonal: gx and gy fully correlated
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 32; ++x) {
      uint8_t* p = diag.data.data() + (y * 32 + x) * 4;
      // Luma depends only on x + y, so the x and y central differences are identical at every
      // interior pixel, even across the wrap at 256.
      p[0] = p[1] = p[2] = static_cast<uint8_t>(((x + y) * 9) % 256);
      p[3] = 255;
    }
  const struct {
    image::RgbaImage img;
    bool want;
  } cases[] = {
      {solid_rgba(32, 32, 90, 90, 90), false},
      {vstripes, false},
      {hstripes, false},
      {diag, false},
      {texture_rgba(Texture(), 2, 100), false},
      {texture_rgba(Texture(), 100, 2), false},
      {texture_rgba(Texture(), 40, 30), true},
      {solid_rgba(32, 32, 255, 255, 255, 0), false},  // fully transparent: luma 0
  };
  for (const auto& c : cases) EXPECT_EQ(texture_rank(c.img), c.want) << c.img.width << "x" << c.img.height;
}

// The plain loop takes central differences of encoded luma over interior pixels only. The bit_cast
// comparisons require gradient_energy to reproduce its summation order and rounding exactly, not
// merely approximately.
TEST(MotionTexture, GradientEnergyEqualsThePerPixelSums) {
  // The sums as first written, every luma computed where it is read; sizes
  // at and near the smallest, odd widths, transparency and random bytes.
  const auto reference = [](const image::RgbaImage& img) {
    const size_t w = img.width, h = img.height;
    const uint8_t* d = img.data.data();
    GradientEnergy e;
    for (size_t y = 1; y + 1 < h; ++y)
      for (size_t x = 1; x + 1 < w; ++x) {
        const size_t i = y * w + x;
        const double gx = encoded_luma(d + (i + 1) * 4) - encoded_luma(d + (i - 1) * 4);
        const double gy = encoded_luma(d + (i + w) * 4) - encoded_luma(d + (i - w) * 4);
        e.xx += gx * gx;
        e.yy += gy * gy;
        e.xy += gx * gy;
      }
    return e;
  };
  std::mt19937 rng(8);
  const uint32_t sizes[][2] = {{3, 3}, {4, 3}, {3, 7}, {17, 5}, {33, 31}, {257, 64}};
  enum Kind { random_opaque, random_bytes, page };
  for (const auto& sz : sizes) {
    for (Kind kind : {random_opaque, random_bytes, page}) {
      image::RgbaImage img(sz[0], sz[1]);
      // Alpha is forced to 255 except in the random_bytes kind, which also exercises translucent
      // pixels.
      for (size_t i = 0; i < img.data.size(); ++i) img.data[i] = uint8_t(i % 4 == 3 && kind != random_bytes ? 255 : rng() % 256);
      if (kind == page) {
        // A flat background with sparse strokes: most differences are zero,
        // some only in x or only in y.
        for (size_t i = 0; i < img.pixels(); ++i)
          if (rng() % 11 != 0) std::fill_n(img.data.begin() + i * 4, 3, uint8_t{240});
      }
      const GradientEnergy got = gradient_energy(img), want = reference(img);
      SCOPED_TRACE(::testing::Message() << "kind " << int(kind));
      EXPECT_EQ(std::bit_cast<uint64_t>(got.xx), std::bit_cast<uint64_t>(want.xx)) << sz[0] << "x" << sz[1];
      EXPECT_EQ(std::bit_cast<uint64_t>(got.yy), std::bit_cast<uint64_t>(want.yy)) << sz[0] << "x" << sz[1];
      EXPECT_EQ(std::bit_cast<uint64_t>(got.xy), std::bit_cast<uint64_t>(want.xy)) << sz[0] << "x" << sz[1];
    }
  }
  // A 2-pixel width has no interior column, so all three sums must stay zero.
  const GradientEnergy small = gradient_energy(image::RgbaImage(2, 9));
  EXPECT_EQ(small.xx + small.yy + small.xy, 0.0);
}

TEST(MotionTexture, TableLumaEqualsTheDivision) {
  // Every alpha factor and every colour sum of the table luma, against the
  // luma that divides per pixel.
  const float* factors = alpha_factors().data();
  // Entry a of the table must equal a / 65025 in float arithmetic, bit for bit (65025 is 255
  // squared).
  for (int a = 0; a < 256; ++a) EXPECT_EQ(std::bit_cast<uint32_t>(factors[a]), std::bit_cast<uint32_t>(float(a) / 65025.0f));
  size_t mismatched = 0;
  // Every seventh packed colour, at five alphas including 0 and 255, checks that the table luma
  // matches the dividing luma in every bit.
  for (uint32_t rgb = 0; rgb < (1u << 24); rgb += 7) {
    for (uint8_t a : {uint8_t{0}, uint8_t{1}, uint8_t{128}, uint8_t{254}, uint8_t{255}}) {
      const uint8_t px[4] = {uint8_t(rgb), uint8_t(rgb >> 8), uint8_t(rgb >> 16), a};
      mismatched += std::bit_cast<uint32_t>(table_luma(px, factors)) != std::bit_cast<uint32_t>(encoded_luma(px));
    }
  }
  EXPECT_EQ(mismatched, 0u);
  // Rows of every length up to 13 and one long row, opaque runs broken by
  // translucent pixels at every position of a block of four.
  std::mt19937 rng(2);
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{7}, size_t{8}, size_t{13},
                   size_t{4099}}) {
    std::vector<uint8_t> row(n * 4);
    // Alpha is 255 four times in five and random otherwise, so opaque runs are broken at varied
    // positions.
    for (size_t i = 0; i < row.size(); ++i) row[i] = i % 4 == 3 ? (rng() % 5 ? 255 : uint8_t(rng() % 256)) : uint8_t(rng());
    // The extra slot holds a -1 sentinel, so any write past n is caught below.
    std::vector<float> got(n + 1, -1.0f);
    encoded_luma_row(row.data(), n, got.data());
    for (size_t i = 0; i < n; ++i)
      ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(encoded_luma(row.data() + i * 4))) << n << " " << i;
    EXPECT_EQ(got[n], -1.0f) << "written past the row of " << n;
  }
}

// periodic_alias must flag the 16-pixel checkerboard and the 40-pixel tiled strip. It must not
// flag flat, noisy, narrow or non-repeating textured images.
TEST(MotionTexture, PeriodicAlias) {
  image::RgbaImage checker(128, 128);
  for (uint32_t y = 0; y < 128; ++y)
    for (uint32_t x = 0; x < 128; ++x) {
      uint8_t* p = checker.data.data() + (y * 128 + x) * 4;
      p[0] = p[1] = p[2] = ((x / 16) + (y / 16)) % 2 ? 255 : 0;
      p[3] = 255;
    }
  image::RgbaImage noise(120, 90);
  std::mt19937 rng(3);
  for (size_t i = 0; i < noise.pixels(); ++i) {
    noise.data[i * 4] = noise.data[i * 4 + 1] = noise.data[i * 4 + 2] = static_cast<uint8_t>(rng() & 255);
    noise.data[i * 4 + 3] = 255;
  }
  // A tile repeated every 40 pixels across a larger frame (downsampled by 2).
  image::RgbaImage tiled(600, 100);
  const auto tile = texture_rgba(Texture(8), 40, 100);
  for (uint32_t y = 0; y < 100; ++y)
    for (uint32_t x = 0; x < 600; ++x)
      for (int c = 0; c < 4; ++c) tiled.data[(y * 600 + x) * 4 + c] = tile.data[(y * 40 + x % 40) * 4 + c];
  const struct {
    const char* name;
    image::RgbaImage img;
    bool want;
  } cases[] = {
      {"uniform", solid_rgba(64, 64, 120, 120, 120), false},
      {"checkerboard", checker, true},
      {"narrow", texture_rgba(Texture(), 15, 200), false},
      {"noise", noise, false},
      {"texture", texture_rgba(Texture(5), 160, 120), false},
      {"tiled", tiled, true},
  };
  for (const auto& c : cases) EXPECT_EQ(periodic_alias(c.img), c.want) << c.name;
}

// Non-positive and NaN densities leave only the fixed 2 pixels. 10 ppd gives 4.
TEST(MotionBorder, Margin) {
  const struct {
    float ppd;
    uint64_t want;
  } cases[] = {
      {67.0f, 12},  // ceil(9.048...) + 2
      {10.0f, 4},
      {0.0f, 2},
      {-5.0f, 2},
      {std::numeric_limits<float>::quiet_NaN(), 2},
  };
  for (const auto& c : cases) EXPECT_EQ(border_margin(c.ppd), c.want) << c.ppd;
}

TEST(MotionBorder, MaskAndRuns) {
  // 100 x 60 at margin 12 and translation (5.5, 0): valid exactly when
  // 12 <= x <= 82 and 12 <= y <= 47.
  const auto mask = border_mask(100, 60, 12, 5.5, 0.0);
  ASSERT_EQ(mask.size(), 6000u);
  for (uint32_t y = 0; y < 60; ++y)
    for (uint32_t x = 0; x < 100; ++x)
      ASSERT_EQ(mask[y * 100 + x], !(x >= 12 && x <= 82 && y >= 12 && y <= 47)) << x << "," << y;
  // Runs are {start, length} over the row-major index.
  const auto runs = invalid_runs(mask);
  // The top rows and the first row's left border make one run; the right border
  // of each interior row joins the next row's left border.
  ASSERT_EQ(runs.front(), (std::array<uint32_t, 2>{0, 12 * 100 + 12}));
  // Row 12 from x = 83 contributes 17 pixels, and row 13's left border adds 12.
  EXPECT_EQ(runs[1], (std::array<uint32_t, 2>{12 * 100 + 83, 17 + 12}));
  // The tail is 17 pixels of row 47 plus all 12 bottom rows of 100.
  EXPECT_EQ(runs.back(), (std::array<uint32_t, 2>{47 * 100 + 83, 17 + 12 * 100}));
  // Rows 12 to 47 each end in one joined right/left run, giving 36, plus the leading run.
  EXPECT_EQ(runs.size(), 36u + 1);

  // A margin of at least half the shorter side leaves nothing valid.
  const auto all = border_mask(30, 20, 10, 0, 0);
  // A 20-pixel side at margin 10 leaves no valid pixel, so all 600 pixels form one run.
  EXPECT_EQ(invalid_runs(all), (std::vector<std::array<uint32_t, 2>>{{0, 600}}));
  // A negative translation moves the lower bound.
  const auto left = border_mask(40, 40, 2, -3.0, 0.0);
  // With margin 2 and dx = -3, column 4 is still invalid and column 5 is the first valid one.
  EXPECT_EQ(left[10 * 40 + 4], 1);
  EXPECT_EQ(left[10 * 40 + 5], 0);
  // An all-valid mask yields no runs at all.
  EXPECT_TRUE(invalid_runs(std::vector<uint8_t>(5, 0)).empty());
}

TEST(MotionBorder, RunsAndValidSumEqualThePlainLoops) {
  // The loops as first written, one index at a time.
  const auto runs_reference = [](std::span<const uint8_t> mask) {
    std::vector<std::array<uint32_t, 2>> runs;
    for (size_t i = 0; i < mask.size();) {
      if (!mask[i]) {
        ++i;
        continue;
      }
      const size_t start = i;
      while (i < mask.size() && mask[i]) ++i;
      runs.push_back({uint32_t(start), uint32_t(i - start)});
    }
    return runs;
  };
  // Counts every zero-mask pixel as valid, but adds the map only where the map reaches. A shorter
  // map leaves later valid pixels counted with nothing added, and a longer map's excess is
  // ignored.
  const auto sum_reference = [](std::span<const uint8_t> mask, std::span<const float> map) {
    ValidSum out;
    for (size_t i = 0; i < mask.size(); ++i) {
      if (mask[i]) continue;
      ++out.valid;
      if (i < map.size()) out.sum += static_cast<double>(map[i]);
    }
    return out;
  };
  std::mt19937 rng(21);
  const float inf = std::numeric_limits<float>::infinity();
  // Signed zeros and subnormals (1e-40) check that the sum keeps the same order and rounding, with
  // no flushing.
  const float awkward[] = {0.0f, -0.0f, 1e-40f, -1e-40f, 0.37f, 1.0f, 3e-8f, 0.999f};
  // Masks of runs of random lengths (short and long, any non-zero byte
  // counting as invalid); maps mostly zero, of every awkward value, and
  // shorter or longer than the mask.
  for (const size_t n : {0u, 1u, 7u, 8u, 9u, 63u, 1023u, 1024u, 1025u, 3000u, 20000u}) {
    for (const int density : {0, 1, 50, 99, 100}) {
      std::vector<uint8_t> mask(n);
      for (size_t i = 0; i < n;) {
        // density is the percentage of runs that are invalid. Invalid bytes take any value from 1
        // to 255.
        const uint8_t v = uint8_t(int(rng() % 100) < density ? 1 + rng() % 255 : 0);
        // Runs are mostly 1 to 3 long; one in four is 0 to 39, so zero-length runs can occur.
        const size_t len = rng() % 4 == 0 ? rng() % 40 : 1 + rng() % 3;
        // Inside an invalid run some bytes change value, so run detection cannot compare against
        // the run's first byte.
        for (size_t j = 0; j < len && i < n; ++j, ++i) mask[i] = v == 0 ? 0 : (rng() % 5 == 0 ? uint8_t(1 + rng() % 255) : v);
      }
      SCOPED_TRACE(::testing::Message() << n << " bytes, density " << density);
      EXPECT_EQ(invalid_runs(mask), runs_reference(mask));
      // Maps equal to, half of, and 5 longer than the mask cover all three length relations.
      for (const size_t held : {n, n / 2, n + 5}) {
        std::vector<float> map(held);
        for (float& v : map) v = rng() % 3 ? 0.0f : awkward[rng() % std::size(awkward)];
        const ValidSum got = valid_sum(mask, map), want = sum_reference(mask, map);
        EXPECT_EQ(got.valid, want.valid);
        EXPECT_EQ(std::bit_cast<uint64_t>(got.sum), std::bit_cast<uint64_t>(want.sum));
        if (held > 10) {
          // A single infinity or NaN inside the map must propagate into the sum exactly as the
          // plain loop propagates it.
          for (const float special : {inf, std::numeric_limits<float>::quiet_NaN()}) {
            std::vector<float> odd = map;
            odd[held / 3] = special;
            const ValidSum a = valid_sum(mask, odd), b = sum_reference(mask, odd);
            EXPECT_EQ(std::bit_cast<uint64_t>(a.sum), std::bit_cast<uint64_t>(b.sum));
          }
        }
      }
    }
  }
}

// The reference checks every fourth byte from index 3. opaque must agree with it for every size,
// including sizes that straddle 256-pixel (1 KiB) blocks.
TEST(MotionEnvelope, OpaqueSeesEveryAlpha) {
  // One alpha below 255 anywhere (first pixel, around each 1 KiB block edge,
  // the tail) makes the image not opaque; a colour byte of any value does not.
  const auto reference = [](const image::RgbaImage& img) {
    for (size_t i = 3; i < img.data.size(); i += 4)
      if (img.data[i] != 255) return false;
    return true;
  };
  for (const uint32_t pixels : {0u, 1u, 255u, 256u, 257u, 700u, 1000u}) {
    image::RgbaImage img(pixels, 1);
    for (size_t i = 0; i < img.data.size(); ++i) img.data[i] = i % 4 == 3 ? 255 : uint8_t(i * 37);
    EXPECT_TRUE(opaque(img)) << pixels;
    // For 0 pixels, pixels - 1 wraps to the largest size_t and is skipped by the check below.
    for (const size_t at : {size_t{0}, size_t{255}, size_t{256}, size_t{511}, size_t{512}, size_t{pixels} - 1}) {
      if (at >= pixels) continue;
      for (const uint8_t alpha : {uint8_t{0}, uint8_t{254}, uint8_t{127}}) {
        image::RgbaImage odd = img;
        odd.data[at * 4 + 3] = alpha;
        EXPECT_EQ(opaque(odd), reference(odd));
        EXPECT_FALSE(opaque(odd)) << pixels << " pixels, at " << at;
      }
    }
    // A buffer cut inside a pixel: only the alpha bytes it holds count.
    if (pixels > 0) {
      image::RgbaImage cut = img;
      // Dropping the last byte removes the final pixel's alpha. After that, back() is a colour
      // byte, so zeroing it must not change the answer.
      cut.data.pop_back();
      EXPECT_EQ(opaque(cut), reference(cut)) << pixels;
      cut.data.back() = 0;
      EXPECT_EQ(opaque(cut), reference(cut)) << pixels;
    }
  }
}

// ---- labels --------------------------------------------------------------------

struct LabelFixture {
  // The default is a 20 by 20 frame with no border pixels. Raw FLIP is 0.3 and aligned FLIP is
  // 0.03 everywhere, giving an explained fraction of 0.9 over a textured baseline.
  uint32_t w = 20, h = 20;
  std::vector<uint8_t> border = std::vector<uint8_t>(400, 0);
  std::vector<float> raw = std::vector<float>(400, 0.3f);
  std::vector<float> aligned = std::vector<float>(400, 0.03f);
  image::RgbaImage base = texture_rgba(Texture(12), 20, 20);

  // The baseline is passed as a pointer to base, so the fixture must outlive the returned inputs.
  // Leaving out the aligned map is how tests request the aligned_error_unavailable path.
  LabelInputs inputs(bool with_aligned = true, bool qualified = true, bool moved = true) const {
    LabelInputs in;
    in.border = border;
    in.width = w;
    in.height = h;
    in.raw = raw;
    if (with_aligned) in.aligned = std::span<const float>(aligned);
    in.baseline = &base;
    in.qualified = qualified;
    in.moved = moved;
    return in;
  }
};

// Makes a hotspot that carries only pixel runs; everything else stays default.
report::Hotspot runs_of(std::vector<std::array<uint32_t, 2>> runs) {
  report::Hotspot h;
  h.pixel_runs = std::move(runs);
  return h;
}

// With no runs nothing is valid, so the means stay empty and texture_std is 0. The reasons then
// appear in a fixed order. Qualified inputs with an aligned map drop the first two reasons, and
// the hotspot index is echoed unchanged.
TEST(MotionLabels, EmptyHotspot) {
  LabelFixture f;
  const auto m = label(runs_of({}), 4, f.inputs(false, false, false));
  EXPECT_EQ(m.hotspot, 4u);
  EXPECT_EQ(m.motion_class, MotionClass::Unknown);
  EXPECT_EQ(m.valid_pixels, 0u);
  EXPECT_EQ(m.valid_fraction, 0.0);
  EXPECT_FALSE(m.raw_flip_mean);
  EXPECT_FALSE(m.aligned_flip_mean);
  EXPECT_FALSE(m.aligned_flip_max);
  EXPECT_FALSE(m.explained_fraction);
  EXPECT_EQ(m.texture_std, 0.0);
  EXPECT_EQ(m.reasons, (std::vector<std::string>{"global_correspondence_unqualified", "aligned_error_unavailable",
                                                 "insufficient_valid_interior_pixels", "local_texture_insufficient"}));
  const auto q = label(runs_of({}), 0, f.inputs(true, true, true));
  EXPECT_EQ(q.reasons, (std::vector<std::string>{"insufficient_valid_interior_pixels", "local_texture_insufficient"}));
}

TEST(MotionLabels, ValidPixelsAndFractions) {
  LabelFixture f;
  // With odd indices invalid, the trace for {100, 10} is: 100, 102 to 108 are valid, 5 of 10.
  for (size_t i = 0; i < 400; ++i) f.border[i] = i % 2;  // every odd index invalid
  const struct {
    std::vector<std::array<uint32_t, 2>> runs;
    uint64_t valid;
    double fraction;
    bool few;
  } cases[] = {
      {{{100, 10}}, 5, 0.5, true},          // 10 inside, 5 valid: 5 < 8
      {{{100, 18}, {300, 2}}, 10, 0.5, false},
      {{{395, 20}}, 2, 0.4, true},          // cut at w * h: 5 inside
      {{{100, 4}, {100, 4}}, 4, 0.5, true}, // a shared pixel counts twice
  };
  for (const auto& c : cases) {
    const auto m = label(runs_of(c.runs), 0, f.inputs());
    EXPECT_EQ(m.valid_pixels, c.valid);
    EXPECT_EQ(m.valid_fraction, c.fraction);
    const bool few = std::find(m.reasons.begin(), m.reasons.end(), "insufficient_valid_interior_pixels") != m.reasons.end();
    EXPECT_EQ(few, c.few);
  }
  // 20 inside, 9 valid: 0.45 < 0.5 although 9 >= 8.
  LabelFixture g;
  // Indices 200 to 210 become invalid, so the run 200 to 219 keeps 9 valid pixels.
  for (size_t i = 0; i < 11; ++i) g.border[200 + i] = 1;
  const auto m = label(runs_of({{200, 20}}), 0, g.inputs());
  EXPECT_EQ(m.valid_pixels, 9u);
  EXPECT_EQ(m.reasons, std::vector<std::string>{"insufficient_valid_interior_pixels"});
}

// The explained fraction is (raw - aligned) / raw: 0.3 against 0.03 gives 0.9, and 0.1 against
// 0.03 gives 0.7. Moved needs movement, an explained fraction of at least 0.8, and aligned mean
// and peak within noise. Without movement, aligned error above noise gives Changed, otherwise
// Stable.
TEST(MotionLabels, Classes) {
  const struct {
    float raw, aligned_mean, aligned_peak;
    bool moved;
    double explained_min;
    MotionClass want;
  } cases[] = {
      {0.30f, 0.03f, 0.04f, true, 0.8, MotionClass::Moved},              // explained 0.9
      {0.10f, 0.03f, 0.04f, true, 0.8, MotionClass::MovedAndChanged},    // explained 0.7
      {0.30f, 0.02f, 0.05f, true, 0.8, MotionClass::Moved},              // a peak at the limit is within noise
      {0.30f, 0.02f, 0.0501f, true, 0.8, MotionClass::MovedAndChanged},  // above noise
      {0.30f, 0.02f, 0.0501f, false, 0.8, MotionClass::Changed},
      {0.30f, 0.02f, 0.04f, false, 0.8, MotionClass::Stable},
      {0.30f, 0.06f, 0.04f, false, 0.8, MotionClass::Changed},  // mean above noise
  };
  for (const auto& c : cases) {
    LabelFixture f;
    std::fill(f.raw.begin(), f.raw.end(), c.raw);
    std::fill(f.aligned.begin(), f.aligned.end(), c.aligned_mean);
    // Index 105 lies inside the labelled run 100 to 109, so the peak also enters the mean: with
    // the peak at 0.05, the mean is (9 × 0.02 + 0.05) / 10 = 0.023.
    f.aligned[105] = c.aligned_peak;
    auto in = f.inputs(true, true, c.moved);
    in.explained_min = c.explained_min;
    in.noise_max_flip = static_cast<double>(0.05f);  // the limit as the float maps hold it
    const auto m = label(runs_of({{100, 10}}), 1, in);
    EXPECT_TRUE(m.reasons.empty());
    EXPECT_EQ(m.motion_class, c.want) << c.raw << " " << c.aligned_peak;
    EXPECT_NEAR(*m.raw_flip_mean, c.raw, 1e-7);
    // The max over the run is the larger of the fill value and the single peak.
    EXPECT_EQ(*m.aligned_flip_max, std::max<double>(c.aligned_peak, c.aligned_mean));
  }
}

TEST(MotionLabels, ExplainedFractionAndTexture) {
  LabelFixture f;
  // Aligned error above raw error would make the fraction negative; it is expected to clamp to 0.
  std::fill(f.aligned.begin(), f.aligned.end(), 0.5f);  // aligned worse than raw: q < 0
  auto m = label(runs_of({{100, 10}}), 0, f.inputs());
  EXPECT_EQ(*m.explained_fraction, 0.0);
  std::fill(f.raw.begin(), f.raw.end(), 0.0f);  // a raw mean of 0 explains nothing
  m = label(runs_of({{100, 10}}), 0, f.inputs());
  EXPECT_EQ(*m.explained_fraction, 0.0);
  // raw is still 0 here, so the explained fraction stays 0 and the class comes out as
  // MovedAndChanged.
  f.aligned[100] = std::numeric_limits<float>::quiet_NaN();  // the max ignores NaN; the mean is NaN
  m = label(runs_of({{100, 10}}), 0, f.inputs());
  EXPECT_EQ(*m.aligned_flip_max, 0.5);
  EXPECT_EQ(m.motion_class, MotionClass::MovedAndChanged);
  // A flat grey baseline has no texture.
  f.base = solid_rgba(20, 20, 128, 128, 128);
  m = label(runs_of({{100, 10}}), 0, f.inputs());
  EXPECT_EQ(m.texture_std, 0.0);
  EXPECT_EQ(m.reasons, std::vector<std::string>{"local_texture_insufficient"});
  EXPECT_EQ(m.motion_class, MotionClass::Unknown);
}

// ---- analysis -------------------------------------------------------------------

struct MotionPair {
  image::RgbaImage base, cap;
  compare::Comparison cmp;
  std::vector<report::Hotspot> hotspots;
};

// Renders the same seeded texture twice, the capture shifted by (dx, dy). It compares the capture
// against the baseline in that argument order and finds hotspots on the raw map. value() requires
// the comparison to succeed.
MotionPair motion_pair(double dx, double dy, uint32_t w = 160, uint32_t h = 120) {
  const Texture t(51);
  MotionPair p{texture_rgba(t, w, h), texture_rgba(t, w, h, dx, dy), {}, {}};
  p.cmp = compare::compare_rgba(p.cap, p.base, compare::HdrConfig{}).value();
  p.hotspots = hotspots::find_hotspots(p.cmp.map, std::nullopt, w, h, {});
  return p;
}

// Without a forward estimate, the capability is still available and border and hotspot evidence is
// filled. Every translation-derived field stays empty, and each hotspot is Unknown with the
// correspondence and aligned-error reasons first.
TEST(MotionAnalysis, WithoutForwardEstimate) {
  const auto p = motion_pair(3, 0);
  DiagnoseInput in{.baseline = p.base, .capture = p.cap, .comparison = p.cmp, .entry_hotspots = p.hotspots};
  const auto a = analyze(in, std::nullopt, nullptr);
  EXPECT_EQ(a.capability, Capability::available());
  EXPECT_EQ(a.limitations, kMeasuredLimitations);
  ASSERT_TRUE(a.evidence);
  const MotionEvidence& e = *a.evidence;
  EXPECT_EQ(e.correspondence, Capability::unknown("global_translation_ambiguous_or_inconsistent_or_untextured"));
  EXPECT_FALSE(e.translation);
  EXPECT_FALSE(e.phase_coherence);
  EXPECT_FALSE(e.peak_ratio);
  EXPECT_FALSE(e.forward_backward_error);
  EXPECT_FALSE(e.aligned_valid_flip_mean);
  EXPECT_EQ(e.raw_full_frame_flip_mean, p.cmp.metrics.mean);
  // The margin is 12 under the default settings, and the mask is taken at zero translation because
  // no shift was accepted.
  EXPECT_EQ(e.border_margin_px, 12u);
  EXPECT_EQ(e.invalid_border_runs, invalid_runs(border_mask(160, 120, 12, 0, 0)));
  EXPECT_EQ(e.dense_flow, Capability::unsupported("dense_flow_requires_explicit_review_motion"));
  ASSERT_EQ(e.hotspots.size(), p.hotspots.size());
  ASSERT_FALSE(e.hotspots.empty());
  for (size_t i = 0; i < e.hotspots.size(); ++i) {
    EXPECT_EQ(e.hotspots[i].hotspot, i);
    EXPECT_EQ(e.hotspots[i].motion_class, MotionClass::Unknown);
    ASSERT_GE(e.hotspots[i].reasons.size(), 2u);
    EXPECT_EQ(e.hotspots[i].reasons[0], "global_correspondence_unqualified");
    EXPECT_EQ(e.hotspots[i].reasons[1], "aligned_error_unavailable");
  }
}

// A qualified 3-pixel shift must keep the error at most 0.2 and at least halve the mean FLIP. It
// must also label at least one hotspot Moved and none Changed or Stable.
TEST(MotionAnalysis, QualifiedTranslationLabelsHotspotsMoved) {
  const auto p = motion_pair(3, 0);
  DiagnoseInput in{.baseline = p.base, .capture = p.cap, .comparison = p.cmp, .entry_hotspots = p.hotspots};
  const auto fwd = estimate_shift(p.base, p.cap, std::nullopt);
  ASSERT_TRUE(fwd);
  const auto a = analyze(in, fwd, nullptr);  // the analysis makes its own aligned comparison
  ASSERT_TRUE(a.evidence);
  const MotionEvidence& e = *a.evidence;
  EXPECT_EQ(e.correspondence, Capability::available());
  EXPECT_EQ(e.translation, (std::array<double, 2>{fwd->dx, fwd->dy}));
  EXPECT_EQ(e.phase_coherence, fwd->coherence);
  ASSERT_TRUE(e.forward_backward_error);
  EXPECT_LE(*e.forward_backward_error, 0.2);
  ASSERT_TRUE(e.aligned_valid_flip_mean);
  EXPECT_LT(*e.aligned_valid_flip_mean, 0.5 * p.cmp.metrics.mean);
  size_t moved = 0;
  for (const auto& h : e.hotspots) {
    EXPECT_NE(h.motion_class, MotionClass::Changed);
    EXPECT_NE(h.motion_class, MotionClass::Stable);
    moved += h.motion_class == MotionClass::Moved;
  }
  EXPECT_GT(moved, 0u);

  // With a minimum displacement above the translation nothing is "moved".
  in.settings.shift_min_px = 5.0;
  const auto far = analyze(in, fwd, nullptr);
  for (const auto& h : far.evidence->hotspots) {
    EXPECT_NE(h.motion_class, MotionClass::Moved);
    EXPECT_NE(h.motion_class, MotionClass::MovedAndChanged);
  }
}

TEST(MotionAnalysis, GivenAlignedComparisonIsUsedOnlyWhenQualified) {
  const auto p = motion_pair(3, 0);
  DiagnoseInput in{.baseline = p.base, .capture = p.cap, .comparison = p.cmp, .entry_hotspots = p.hotspots};
  const auto fwd = estimate_shift(p.base, p.cap, std::nullopt);
  // A flat map means whatever valid subset the analysis averages, the result is exactly 0.25,
  // which shows the given comparison was used.
  const auto given = flat_comparison(160, 120, 0.25f);
  const auto a = analyze(in, fwd, &given);
  EXPECT_EQ(a.evidence->aligned_valid_flip_mean, 0.25f);
  // An inconsistent forward estimate: not qualified, the given comparison is ignored.
  MeasuredShift wrong = *fwd;
  // Adding 1 pixel breaks forward-backward consistency. The error exceeds 0.2, so the given
  // comparison is ignored, yet the wrong translation is still reported.
  wrong.dx += 1.0;
  const auto b = analyze(in, wrong, &given);
  EXPECT_EQ(b.evidence->correspondence.state, Capability::State::Unknown);
  EXPECT_FALSE(b.evidence->aligned_valid_flip_mean);
  ASSERT_TRUE(b.evidence->forward_backward_error);
  EXPECT_GT(*b.evidence->forward_backward_error, 0.2);
  EXPECT_EQ(b.evidence->translation, (std::array<double, 2>{wrong.dx, wrong.dy}));
}

TEST(MotionAnalysis, Provenance) {
  const auto p = motion_pair(2, 1, 96, 64);
  DiagnoseInput in{.baseline = p.base, .capture = p.cap, .comparison = p.cmp, .entry_hotspots = p.hotspots};
  // 67.3f is not exact in float. The settings map records it as the shortest decimal that
  // round-trips the double, 67.30000305175781, while 67 and 1.0 print without a fractional part.
  in.compare_options.ppd = 67.3f;
  const auto a = analyze(in, std::nullopt, nullptr);
  ASSERT_TRUE(a.provenance);
  const auto& pv = *a.provenance;
  EXPECT_EQ(pv.implementation, "phase-correlation-hotspots/2");
  EXPECT_EQ(pv.tool_version, "0.3.0");
  ASSERT_EQ(pv.resources.size(), 2u);
  EXPECT_EQ(pv.resources[0].name, "baseline");
  EXPECT_EQ(pv.resources[0].role, "decoded_rgba8_diagnostic_pixels");
  // Each digest is taken over the raw decoded RGBA bytes of the image.
  EXPECT_EQ(pv.resources[0].sha256, localized::digest(std::span<const uint8_t>(p.base.data)));
  EXPECT_FALSE(pv.resources[0].license);
  EXPECT_EQ(pv.resources[1].name, "capture");
  EXPECT_EQ(pv.resources[1].sha256, localized::digest(std::span<const uint8_t>(p.cap.data)));
  const std::map<std::string, std::string> want = {
      {"coarse_max_side", "1024"},
      {"dimensions", "96x64"},
      {"fft_precision", "f32 with ordered f64 reductions"},
      {"interpolation",
       "one Catmull-Rom bicubic inverse warp in encoded RGBA8; rounded/clamped samples; border support excluded"},
      {"maximum_aligned_flip_mean_and_peak", "0.05"},
      {"maximum_forward_backward_error_px", "0.2"},
      {"minimum_displacement_px", "0.25"},
      {"minimum_explained_fraction", "0.8"},
      {"minimum_global_gradient_rank", "0.01; gradient energies each > 1e-8"},
      {"minimum_local_texture_std", "0.002"},
      {"minimum_peak_ratio", "1.2 outside 3px peak neighbourhood"},
      {"minimum_phase_coherence", "0.5"},
      {"minimum_valid_pixels_and_fraction", "8 and 0.5"},
      {"periodic_alias_test",
       "unwindowed linear autocorrelation; distant local peak >=0.9995 with at least half-axis overlap; maximum side 256"},
      {"phase", "quorvex-real-radix2-fft 0.3.0 (MIT); Hann window; whitened cross-spectrum; low-frequency phase-slope "
                "subpixel fit"},
      {"pixels_per_degree", "67.30000305175781"},
  };
  EXPECT_EQ(pv.settings, want);
  in.compare_options.ppd = 67.0f;
  in.settings.shift_min_px = 1.0;
  const auto b = analyze(in, std::nullopt, nullptr);
  EXPECT_EQ(b.provenance->settings.at("pixels_per_degree"), "67");
  EXPECT_EQ(b.provenance->settings.at("minimum_displacement_px"), "1");
}

}  // namespace
}  // namespace quorvex::diagnostics::motion

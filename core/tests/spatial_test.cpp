// Spatial evidence: image operations, scales and tiles, regions and class,
// background masks and the record's JSON form.
#include <gtest/gtest.h>

#include <limits>

#include "record_roads.hpp"

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "compare.hpp"
#include "evidence_quality/spatial.hpp"
#include "support/images.hpp"

namespace sp = quorvex::evidence_quality::spatial;
using quorvex::diagnostics::ChangeClass;
using quorvex::image::RgbaImage;

namespace {

using quorvex::testing::solid_rgba;

// Sets the three colour channels of a w by h rectangle to v and leaves alpha as it is. The
// rectangle must lie inside the image, because indices are not checked.
void paint(RgbaImage& img, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint8_t v) {
  for (uint32_t y = y0; y < y0 + h; ++y)
    for (uint32_t x = x0; x < x0 + w; ++x)
      for (int k = 0; k < 3; ++k) img.data[(size_t(y) * img.width + x) * 4 + size_t(k)] = v;
}

// A textured image: a deterministic pattern of grey levels.
RgbaImage texture(uint32_t w, uint32_t h, uint32_t seed = 1) {
  // The generator is a linear congruential step. Grey levels are 60 + ((s >> 16) % 120), so they
  // span 60 to 179, well clear of 0 and 255; adding 40 later still fits in a byte. Different seeds
  // give unrelated textures of the same size.
  RgbaImage img = solid_rgba(w, h, 0, 0, 0);
  uint32_t s = seed;
  for (size_t i = 0; i < img.pixels(); ++i) {
    s = s * 1103515245u + 12345u;
    const uint8_t v = uint8_t(60 + (s >> 16) % 120);
    for (int k = 0; k < 3; ++k) img.data[i * 4 + size_t(k)] = v;
  }
  return img;
}

// A FLIP map of zeros, one float per pixel.
std::vector<float> zeros(const RgbaImage& img) { return std::vector<float>(img.pixels(), 0.0f); }

// Runs analyze with a zero FLIP map, default options and the prior class LocalStructure. Tests
// that expect the class to stay unchanged depend on that prior.
quorvex::Result<sp::SpatialReport> run(const RgbaImage& b, const RgbaImage& c, const sp::Policy& p = {},
                                       quorvex::MaskView scope = std::nullopt,
                                       sp::BackgroundMasks bg = std::nullopt) {
  std::vector<float> flip = zeros(b);
  return sp::analyze(b, c, flip, scope, bg, p, {}, ChangeClass::LocalStructure);
}

}  // namespace

// ---------------------------------------------------------------------------
// Image operations

TEST(SpatialArea, CellGridAndFractionalWeights) {
  // A uniform 100 × 60 frame at divisor 8 gives 12 × 7 cells, so the cell count is the
  // rounded-down quotient. Each cell averages back to the same values.
  std::vector<sp::Triple> img(100 * 60, sp::Triple{0.25, 0.5, 1});
  auto d8 = sp::area(img, 100, 60, 8);
  EXPECT_EQ(d8.width, 12u);
  EXPECT_EQ(d8.height, 7u);
  for (const auto& v : d8.values) {
    EXPECT_NEAR(v[0], 0.25, 1e-12);
    EXPECT_NEAR(v[2], 1.0, 1e-12);
  }
  // 5 x 1 with divisor 2: cells of 2.5 pixels; the middle pixel is split.
  std::vector<sp::Triple> row;
  for (int i = 0; i < 5; ++i) row.push_back({double(i), 0, 0});
  // The worked values are (0 + 1 + 1) / 2.5 = 0.8 for the left cell and (1 + 3 + 4) / 2.5 = 3.2
  // for the right.
  auto d2 = sp::area(row, 5, 1, 2);
  ASSERT_EQ(d2.width, 2u);
  EXPECT_DOUBLE_EQ(d2.values[0][0], (0 + 1 + 0.5 * 2) / 2.5);
  EXPECT_DOUBLE_EQ(d2.values[1][0], (0.5 * 2 + 3 + 4) / 2.5);
  // A divisor larger than the frame still gives one cell.
  auto big = sp::area(row, 5, 1, 64);
  EXPECT_EQ(big.width, 1u);
  EXPECT_DOUBLE_EQ(big.values[0][0], 2.0);
}

TEST(SpatialArea, DivisorOneIsIdentity) {
  std::vector<sp::Triple> img;
  for (int i = 0; i < 12; ++i) img.push_back({i / 12.0, 1 - i / 12.0, 0.3});
  auto d1 = sp::area(img, 4, 3, 1);
  EXPECT_EQ(d1.width, 4u);
  EXPECT_EQ(d1.height, 3u);
  // Exact equality: divisor 1 must return every value untouched, with no rescaling error.
  EXPECT_EQ(d1.values, img);
}

// 0.5 × 255 = 127.5 rounds up to 128, and 0.2 × 255 = 51. Values below 0 or above 1 clamp to 0 and
// 255 before rounding.
TEST(SpatialImage, RoundsHalvesAwayAndClamps) {
  struct Case {
    double v;
    uint8_t want;
  } cases[] = {{0.5, 128}, {-0.1, 0}, {1.5, 255}, {1.0, 255}, {0.0, 0}, {1.0 / 255, 1}, {0.2, 51}};
  for (const auto& c : cases) {
    std::vector<sp::Triple> t{{c.v, c.v, c.v}};
    auto img = sp::image(1, 1, t);
    EXPECT_EQ(img.data[0], c.want) << c.v;
  }
}

TEST(SpatialImage, RoundingEqualsTheLibraryRoundOnAwkwardFractions) {
  // Fractions whose byte value lies on, just below and just above each half,
  // out of range, signed zeros, infinities and NaN: each byte as clamp, scale,
  // std::round and the cap at 255 give it.
  std::vector<double> fractions = {-0.0, 0.0, -1e-300, 4.9e-324, 1.0, std::nextafter(1.0, 2.0), 2.0, -2.0,
                                   std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                   std::numeric_limits<double>::quiet_NaN()};
  // For each byte k, the fraction at k and at the half k + 0.5, together with the doubles one step
  // above and one and two steps below. These are the points where a different rounding or scaling
  // order would give a different byte.
  for (int k = 0; k < 256; ++k) {
    const double half = (k + 0.5) / 255.0, whole = k / 255.0;
    for (double f : {half, whole})
      for (double g : {f, std::nextafter(f, 0.0), std::nextafter(f, 1.0), std::nextafter(std::nextafter(f, 0.0), 0.0)})
        fractions.push_back(g);
  }
  std::vector<sp::Triple> triples;
  for (double f : fractions) triples.push_back({f, f, f});
  // All fractions go in one row. The output is read at i * 3, so sp::image writes three bytes per
  // pixel.
  const auto img = sp::image(uint32_t(triples.size()), 1, triples);
  for (size_t i = 0; i < fractions.size(); ++i) {
    const double v = std::clamp(fractions[i], 0.0, 1.0) * 255.0;
    // For NaN this expression gives 255: std::clamp and std::round pass NaN through, and std::min
    // returns its first argument when the comparison is false.
    const uint8_t want = uint8_t(std::min(255.0, std::round(v)));
    EXPECT_EQ(img.data[i * 3], want) << fractions[i];
  }
}

TEST(SpatialRgb, ByteFractionsAreTheQuotientsComputedAtRunTime) {
  // volatile keeps the quotient from being worked out ahead of run time. The table must match, to
  // the bit, the division done while the program runs.
  volatile double divisor = 255.0;
  for (int v = 0; v < 256; ++v) {
    volatile double value = v;
    EXPECT_EQ(std::bit_cast<uint64_t>(sp::byte_fractions()[size_t(v)]), std::bit_cast<uint64_t>(value / divisor)) << v;
  }
}

TEST(SpatialRgb, NormalisedOverBlack) {
  RgbaImage img = solid_rgba(2, 1, 255, 255, 255, 255);
  // Byte 7 is the second pixel's alpha.
  img.data[4 + 3] = 0;  // second pixel fully transparent
  // Colour is weighted by alpha over black. Opaque white gives (1, 1, 1), a transparent pixel
  // gives zeros, and luminance of white is exactly 1.
  auto c = sp::rgb(img);
  EXPECT_EQ(c[0], (sp::Triple{1, 1, 1}));
  EXPECT_EQ(c[1], (sp::Triple{0, 0, 0}));
  EXPECT_EQ(sp::luminance(c[0]), 1.0);
}

TEST(SpatialDetail, Table) {
  // A 32 × 32 black frame with a single 1.0 at (16, 16). Going by the expected values, the dot as
  // a centre gives 4 and each of its four edge neighbours gives 1. That makes 8 over the 30 × 30 =
  // 900 centres whose neighbours lie inside the frame.
  std::vector<double> black(32 * 32, 0.0), dot = black;
  dot[16 * 32 + 16] = 1.0;
  std::vector<uint8_t> mask(32 * 32, 0);
  // A mask value of 1 excludes a pixel.
  mask[16 * 32 + 17] = 1;  // right neighbour of the dot excluded
  struct Case {
    const char* what;
    const std::vector<double>* lum;
    sp::Rect rect;
    bool masked;
    double want;
  } cases[] = {
      {"single dot over whole frame", &dot, {0, 0, 32, 32}, false, 8.0 / 900},
      {"flat frame", &black, {0, 0, 32, 32}, false, 0},
      {"rectangle two wide", &dot, {15, 0, 2, 32}, false, 0},
      {"rectangle two high", &dot, {0, 15, 32, 2}, false, 0},
      {"dot inside 3x3", &dot, {15, 15, 3, 3}, false, 4},
      {"rectangle past the frame edge", &dot, {30, 30, 10, 10}, false, 0},
      // Centres that are the excluded pixel or touch it are skipped (5 of 900),
      // among them the dot; its other three neighbours contribute 1 each.
      {"masked neighbourhood", &dot, {0, 0, 32, 32}, true, 3.0 / (900 - 5)},
  };
  for (const auto& c : cases) {
    // nullopt means no pixel is excluded.
    quorvex::MaskView m = c.masked ? quorvex::MaskView(std::span<const uint8_t>(mask)) : std::nullopt;
    EXPECT_DOUBLE_EQ(sp::detail_scoped(*c.lum, 32, 32, c.rect, m), c.want) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Analysis: inputs

TEST(SpatialAnalyze, RefusesBadInputs) {
  RgbaImage a = solid_rgba(8, 8, 10, 10, 10);
  std::vector<float> flip(64, 0.0f), short_flip(63, 0.0f);
  // all marks every pixel excluded, which is what makes the scope empty.
  std::vector<uint8_t> short_mask(63, 0), all(64, 1), ok(64, 0);
  sp::Policy bad;
  // The divisor 2 appears twice. The refused policy {2, 2} below also repeats a divisor, while
  // orders such as {8, 2} are accepted.
  bad.scales = {2, 4, 2};
  sp::Policy compression;
  compression.ssimulacra2 = true;
  struct Case {
    const char* what;
    RgbaImage candidate;
    const std::vector<float>* flip;
    quorvex::MaskView scope;
    sp::BackgroundMasks bg;
    sp::Policy policy;
    std::string want;
  } cases[] = {
      {"bad policy", a, &flip, std::nullopt, std::nullopt, bad,
       "invalid configuration: invalid spatial policy version/grid/scales"},
      {"ssimulacra2", a, &flip, std::nullopt, std::nullopt, compression,
       "feature_unavailable: requires feature compression"},
      {"flip length", a, &short_flip, std::nullopt, std::nullopt, {},
       "invalid configuration: spatial pair/map dimensions differ"},
      {"candidate size", solid_rgba(8, 7, 0, 0, 0), &flip, std::nullopt, std::nullopt, {},
       "invalid configuration: spatial pair/map dimensions differ"},
      {"scope length", a, &flip, std::span<const uint8_t>(short_mask), std::nullopt, {},
       "invalid configuration: spatial pair/map dimensions differ"},
      {"background length", a, &flip, std::nullopt,
       std::pair{std::span<const uint8_t>(ok), std::span<const uint8_t>(short_mask)}, {},
       "invalid configuration: spatial pair/map dimensions differ"},
      {"empty scope", a, &flip, std::span<const uint8_t>(all), std::nullopt, {},
       "invalid configuration: spatial scope is empty"},
  };
  for (const auto& c : cases) {
    auto r = sp::analyze(a, c.candidate, *c.flip, c.scope, c.bg, c.policy, {}, ChangeClass::Noise);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().to_string(), c.want) << c.what;
  }
  // A 0 × 0 pair has matching sizes and is still refused, with the dimension message.
  RgbaImage empty(0, 0);
  auto r = sp::analyze(empty, empty, {}, std::nullopt, std::nullopt, {}, {}, ChangeClass::Noise);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid configuration: spatial pair/map dimensions differ");
}

// ---------------------------------------------------------------------------
// Analysis: scales and tiles

TEST(SpatialAnalyze, ScalesAndTileGrid) {
  RgbaImage b = texture(70, 33), c = texture(70, 33, 2);
  sp::Policy p;
  // Divisors are given out of order. The report lists divisor 1 first, then 2, then 8, while
  // policy keeps {8, 2} as given.
  p.scales = {8, 2};
  auto r = run(b, c, p);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->scales.size(), 3u);
  EXPECT_EQ(r->scales[0].divisor, 1u);
  EXPECT_EQ(r->scales[0].dimensions, (std::array<uint32_t, 2>{70, 33}));
  // Sizes round down: 70 / 2 = 35 and 33 / 2 = 16, then 70 / 8 = 8 and 33 / 8 = 4.
  EXPECT_EQ(r->scales[1].dimensions, (std::array<uint32_t, 2>{35, 16}));
  EXPECT_EQ(r->scales[2].dimensions, (std::array<uint32_t, 2>{8, 4}));
  for (const auto& s : r->scales) EXPECT_FALSE(s.ssimulacra2);
  ASSERT_EQ(r->tiles.size(), 6u);
  // 32-pixel tiles run left to right, then top to bottom, and are clipped at the frame. The last
  // column is 6 wide (64 to 70) and the bottom row is 1 high (32 to 33).
  const sp::Rect want[] = {{0, 0, 32, 32}, {32, 0, 32, 32}, {64, 0, 6, 32},
                           {0, 32, 32, 1}, {32, 32, 32, 1}, {64, 32, 6, 1}};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(r->tiles[i].rect_px, want[i]) << i;
  // One-row tiles have no centre with neighbours above and below. Their detail ratio is reported
  // as exactly 1.0.
  for (size_t i = 3; i < 6; ++i) EXPECT_EQ(r->tiles[i].detail_energy_ratio, 1.0) << i;
  EXPECT_EQ(r->limits.size(), 3u);
  EXPECT_EQ(r->schema, "quorvex-spatial-evidence.v1");
  EXPECT_EQ(r->policy, p);
}

TEST(SpatialAnalyze, ScaleDifferencesEqualTheAreaAveragesOfTheColours) {
  // Each scale's mean absolute difference as the area averages of the
  // normalised colours give it (excluded pixels black with weight 0, the
  // candidate's neutralised first), with and without a scope; the larger
  // pair holds more pixels than one piece of the summation; the sides of
  // 96 x 48 are whole multiples of every divisor.
  for (const auto& [W, H] : {std::pair<uint32_t, uint32_t>{70, 45}, {301, 233}, {96, 48}}) {
    RgbaImage b = texture(W, H), c = texture(W, H, 5);
    // Every third candidate pixel gets an alpha from 0 to 255, so weighting colour over black
    // changes it.
    for (size_t i = 0; i < c.pixels(); i += 3) c.data[i * 4 + 3] = uint8_t(i % 256);  // translucent pixels
    std::vector<uint8_t> scope(b.pixels(), 0);
    // Every fifth pixel is excluded in the scoped run.
    for (size_t i = 0; i < scope.size(); i += 5) scope[i] = 1;
    sp::Policy p;
    p.scales = {2, 3, 8};
    for (const bool scoped : {false, true}) {
      const quorvex::MaskView view = scoped ? quorvex::MaskView(std::span<const uint8_t>(scope)) : std::nullopt;
      auto r = run(b, c, p, view);
      ASSERT_TRUE(r) << r.error().to_string();
      // ws is a weight of 1 per pixel. Excluded pixels get weight 0 and black colour, so a cell's
      // averaged weight is the share of its area that is included.
      std::vector<sp::Triple> bs = sp::rgb(b), cs = sp::rgb(c), ws(b.pixels(), sp::Triple{1, 1, 1});
      for (size_t i = 0; i < bs.size(); ++i)
        if (scoped && scope[i]) bs[i] = cs[i] = ws[i] = sp::Triple{0, 0, 0};
      ASSERT_EQ(r->scales.size(), 4u);
      for (const auto& scale : r->scales) {
        const uint32_t d = scale.divisor;
        auto wd = sp::area(ws, W, H, d), bd = sp::area(bs, W, H, d), cd = sp::area(cs, W, H, d);
        double sum = 0, total = 0;
        for (size_t i = 0; i < wd.values.size(); ++i) {
          const double w = wd.values[i][0];
          // Dividing by that share turns area sums into averages over included pixels. For
          // example, a cell half excluded has w = 0.5 and its colour sums are doubled. Fully
          // excluded cells keep w = 0 and add nothing.
          if (w > 0)
            for (int k = 0; k < 3; ++k) {
              bd.values[i][k] /= w;
              cd.values[i][k] /= w;
            }
          total += w;
          // Each cell's three channel differences are weighted by its included share. Dividing by
          // 3 × total gives the mean absolute difference per channel.
          sum += w * (std::fabs(bd.values[i][0] - cd.values[i][0]) + std::fabs(bd.values[i][1] - cd.values[i][1]) +
                      std::fabs(bd.values[i][2] - cd.values[i][2]));
        }
        // Exact equality: the analysis must produce these very bits, not merely close values.
        EXPECT_EQ(scale.mad_rgb, sum / (3.0 * total)) << W << "x" << H << " divisor " << d << (scoped ? " scoped" : "");
      }
    }
  }
}

TEST(SpatialAnalyze, ScaleFlipMeansAndMaximaEqualTheMaskedMetrics) {
  // Each scale's FLIP mean and maximum, bit for bit, as compare::masked_metrics
  // gives them for the supplied map (divisor 1) and for the comparison of the
  // area-averaged images over the cells with weight (coarser scales); maps
  // with signed zeros first, NaN, infinity and negative values, with and
  // without a scope that empties whole cells.
  const uint32_t W = 67, H = 41;
  RgbaImage b = texture(W, H), c = texture(W, H, 9);
  std::vector<uint8_t> scope(b.pixels(), 0);
  // The excluded block is 24 × 16 pixels in the top-left, plus one lone pixel at (50, 30).
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 24; ++x) scope[size_t(y) * W + x] = 1;
  scope[size_t(30) * W + 50] = 1;
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Fill {
    const char* name;
    float rest;
    std::vector<std::pair<size_t, float>> values;
  } fills[] = {
      {"plain", 0.25f, {{5, 0.75f}}},
      {"signed zeros first", 0.25f, {{0, -0.0f}, {1, 0.0f}, {2, -0.0f}}},
      {"negative zeros", -0.0f, {}},
      {"NaN outside the scope", 0.25f, {{size_t(30) * W + 60, nan}}},
      {"NaN inside the scope only", 0.25f, {{size_t(30) * W + 50, nan}, {3, 0.9f}}},
      {"infinity and negatives", 0.25f, {{size_t(40) * W + 66, inf}, {size_t(20) * W + 30, -3.0f}, {7, -0.0f}}},
      {"all negative", -0.5f, {}},
  };
  // Every NaN maps to one fixed pattern, so NaNs compare equal whatever their sign or payload. Any
  // other value compares by its exact bits, which keeps -0.0 apart from 0.0.
  const auto bits = [](double v) { return std::isnan(v) ? uint64_t(0x7ff8000000000000u) : std::bit_cast<uint64_t>(v); };
  for (const Fill& fill : fills) {
    std::vector<float> flip(b.pixels(), fill.rest);
    for (const auto& [i, v] : fill.values) flip[i] = v;
    sp::Policy p;
    p.scales = {2, 5};
    for (const bool scoped : {false, true}) {
      const quorvex::MaskView view = scoped ? quorvex::MaskView(std::span<const uint8_t>(scope)) : std::nullopt;
      auto r = sp::analyze(b, c, flip, view, std::nullopt, p, {}, ChangeClass::LocalStructure);
      ASSERT_TRUE(r) << r.error().to_string();
      ASSERT_EQ(r->scales.size(), 3u);
      const std::string what = std::string(fill.name) + (scoped ? " scoped" : "");
      // Divisor 1 must report exactly what masked_metrics gives for the supplied map over the
      // whole frame with the same scope.
      auto whole = quorvex::compare::masked_metrics(flip, view, W, H, {0, 0, W, H});
      ASSERT_TRUE(whole) << what;
      EXPECT_EQ(bits(r->scales[0].mean_flip), bits(whole->mean)) << what;
      EXPECT_EQ(bits(r->scales[0].max_flip), bits(whole->max)) << what;
      std::vector<sp::Triple> bs = sp::rgb(b), cs = sp::rgb(c), ws(b.pixels(), sp::Triple{1, 1, 1});
      for (size_t i = 0; i < bs.size(); ++i)
        if (scoped && scope[i]) bs[i] = cs[i] = ws[i] = sp::Triple{0, 0, 0};
      for (size_t k = 1; k < 3; ++k) {
        const uint32_t d = r->scales[k].divisor;
        auto wd = sp::area(ws, W, H, d), bd = sp::area(bs, W, H, d), cd = sp::area(cs, W, H, d);
        std::vector<uint8_t> cells(wd.values.size(), 0);
        for (size_t i = 0; i < wd.values.size(); ++i) {
          const double w = wd.values[i][0];
          // Cells with no included weight become excluded cells (value 1) in the coarse
          // comparison.
          cells[i] = w == 0;
          if (w > 0)
            for (int j = 0; j < 3; ++j) {
              bd.values[i][j] /= w;
              cd.values[i][j] /= w;
            }
        }
        // The candidate's cell image goes first and the baseline's second. The FLIP map at each
        // coarse scale is this comparison of averaged colours, not the supplied map.
        auto cmp = quorvex::compare::compare(sp::image(cd.width, cd.height, cd.values),
                                             sp::image(bd.width, bd.height, bd.values), {});
        ASSERT_TRUE(cmp);
        auto m = quorvex::compare::masked_metrics(cmp->map, std::span<const uint8_t>(cells), wd.width, wd.height,
                                                  {0, 0, wd.width, wd.height});
        ASSERT_TRUE(m);
        EXPECT_EQ(bits(r->scales[k].mean_flip), bits(m->mean)) << what << " divisor " << d;
        EXPECT_EQ(bits(r->scales[k].max_flip), bits(m->max)) << what << " divisor " << d;
      }
    }
  }
}

TEST(SpatialAnalyze, DivisorOneReportsSuppliedMapOverScope) {
  RgbaImage b = solid_rgba(4, 4, 50, 50, 50);
  std::vector<float> flip(16, 0.25f);
  // With pixel 0 excluded, 15 pixels remain. The maximum is 0.5, and the mean is (14 × 0.25 + 0.5)
  // / 15 = 4 / 15.
  flip[0] = 0.9f;  // excluded below
  flip[5] = 0.5f;
  std::vector<uint8_t> scope(16, 0);
  scope[0] = 1;
  sp::Policy p;
  // With tile_size 4, the whole 4 × 4 image is a single tile.
  p.tile_size = 4;
  auto r = sp::analyze(b, b, flip, std::span<const uint8_t>(scope), std::nullopt, p, {}, ChangeClass::Noise);
  ASSERT_TRUE(r);
  EXPECT_FLOAT_EQ(float(r->scales[0].max_flip), 0.5f);
  EXPECT_NEAR(r->scales[0].mean_flip, (0.25 * 14 + 0.5) / 15, 1e-7);
  EXPECT_EQ(r->tiles[0].pixels, 15u);
  EXPECT_NEAR(r->tiles[0].mean_flip, (0.25 * 14 + 0.5) / 15, 1e-12);
}

TEST(SpatialAnalyze, OnePixelPair) {
  struct Case {
    uint8_t b, c;
    bool shifted;
  } cases[] = {{100, 100, false}, {100, 120, true}, {100, 101, false}};
  for (const auto& k : cases) {
    auto r = run(solid_rgba(1, 1, k.b, k.b, k.b), solid_rgba(1, 1, k.c, k.c, k.c));
    ASSERT_TRUE(r);
    // Every scale of a 1 × 1 frame stays one cell.
    for (const auto& s : r->scales) EXPECT_EQ(s.dimensions, (std::array<uint32_t, 2>{1, 1}));
    const sp::Tile& t = r->tiles.at(0);
    EXPECT_EQ(t.pixels, 1u);
    // With a single pixel there is no spread, so both ends of the interval collapse to the shift
    // itself.
    EXPECT_EQ(t.shift_ci[0], t.signed_shift);
    EXPECT_EQ(t.shift_ci[1], t.signed_shift);
    // A change of 20 grey levels counts as shifted, while a change of 1 level, or none, does not.
    EXPECT_EQ(t.absolute_shifted, k.shifted) << int(k.c);
  }
}

TEST(SpatialAnalyze, TileStatistics) {
  // One tile of 4 pixels: baseline luminances 0.2, 0.2, 0.4, 0.4 (grey
  // levels 51 and 102), candidate each plus 0.2 except the last.
  RgbaImage b = solid_rgba(2, 2, 51, 51, 51), c = solid_rgba(2, 2, 102, 102, 102);
  paint(b, 0, 1, 2, 1, 102);
  paint(c, 0, 1, 2, 1, 153);
  paint(c, 1, 1, 1, 1, 102);
  sp::Policy p;
  p.tile_size = 4;
  auto r = run(b, c, p);
  ASSERT_TRUE(r);
  const sp::Tile& t = r->tiles.at(0);
  const double lb[] = {0.2, 0.2, 0.4, 0.4}, lc[] = {0.4, 0.4, 0.6, 0.4};
  double bm = 0, cm = 0;
  // Means are bm = 0.3 and cm = 0.45, so s = 0.15.
  for (int i = 0; i < 4; ++i) bm += lb[i] / 4, cm += lc[i] / 4;
  const double s = cm - bm;
  double ss = 0, vb = 0, vc = 0;
  for (int i = 0; i < 4; ++i) {
    // Per-pixel differences are 0.2, 0.2, 0.2 and 0, which sit 0.05, 0.05, 0.05 and -0.15 from s,
    // so ss = 0.03. The variances are vb = 0.01 and vc = 0.0075, which gives a ratio of 0.75.
    ss += (lc[i] - lb[i] - s) * (lc[i] - lb[i] - s);
    vb += (lb[i] - bm) * (lb[i] - bm) / 4;
    vc += (lc[i] - cm) * (lc[i] - cm) / 4;
  }
  // half = 1.96 × sqrt(0.03 / 3 / 4) = 1.96 × 0.05 = 0.098. That is the sample variance (n - 1 =
  // 3) divided by n, with a 1.96 multiplier, so the interval is [0.052, 0.248].
  const double half = 1.96 * std::sqrt(ss / 3 / 4);
  EXPECT_NEAR(t.baseline_mean, bm, 1e-12);
  EXPECT_NEAR(t.signed_shift, s, 1e-12);
  EXPECT_NEAR(t.relative_shift, s / bm, 1e-12);
  EXPECT_NEAR(t.shift_ci[0], s - half, 1e-12);
  EXPECT_NEAR(t.shift_ci[1], s + half, 1e-12);
  EXPECT_NEAR(t.baseline_contrast, std::sqrt(vb) / bm, 1e-12);
  EXPECT_NEAR(t.candidate_contrast, std::sqrt(vc) / cm, 1e-12);
  ASSERT_TRUE(t.variance_ratio);
  EXPECT_NEAR(*t.variance_ratio, vc / vb, 1e-9);
  EXPECT_TRUE(t.absolute_shifted);  // interval [s - half, s + half] lies above 0
  // Without background masks there is no gap value.
  EXPECT_FALSE(t.baseline_gap);
}

TEST(SpatialAnalyze, FlatBaselineAndLuminanceFloor) {
  RgbaImage b = solid_rgba(4, 4, 0, 0, 0), c = texture(4, 4);
  sp::Policy p;
  p.tile_size = 4;
  auto r = run(b, c, p);
  ASSERT_TRUE(r);
  const sp::Tile& t = r->tiles[0];
  // The baseline has zero variance, so the variance ratio is absent. Two equal flat images give
  // exactly 1.0 below.
  EXPECT_FALSE(t.variance_ratio);                      // flat baseline, textured candidate
  EXPECT_NEAR(t.relative_shift, t.signed_shift / 0.02, 1e-12);  // floor, not the mean 0
  EXPECT_EQ(t.baseline_contrast, 0.0);
  auto same = run(b, b, p);
  EXPECT_EQ(same->tiles[0].variance_ratio, 1.0);
}

TEST(SpatialAnalyze, ExcludedPixelsNeverCount) {
  RgbaImage b = texture(64, 64), c = b;
  std::vector<uint8_t> scope(64 * 64, 0);
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 32; ++x) scope[y * 64 + x] = 1;  // the whole first tile
  RgbaImage c2 = c;
  paint(c2, 0, 0, 32, 32, 255);  // differs only where excluded
  auto r1 = run(b, c, {}, std::span<const uint8_t>(scope));
  auto r2 = run(b, c2, {}, std::span<const uint8_t>(scope));
  ASSERT_TRUE(r1 && r2);
  // Every scale and tile is equal, so the excluded change leaves no trace in them.
  EXPECT_EQ(r1->scales, r2->scales);
  EXPECT_EQ(r1->tiles, r2->tiles);
  const sp::Tile& empty = r2->tiles[0];
  EXPECT_EQ(empty.pixels, 0u);
  EXPECT_EQ(empty.signed_shift, 0.0);
  EXPECT_FALSE(empty.variance_ratio || empty.detail_energy_ratio || empty.gap_change);
  EXPECT_FALSE(empty.absolute_shifted || empty.relative_shifted);
  EXPECT_EQ(r1->change_class, ChangeClass::Identical);
  // The class still tells the pairs apart: r1's images are byte for byte equal, while r2's differ,
  // even though all reported scales and tiles match.
  EXPECT_EQ(r2->change_class, ChangeClass::TextureNoiseOnly);
}

// The tiles alone are those of the whole analysis, bit for bit (NaN and the
// sign of zero included), and fail where it fails with the same text.
TEST(SpatialAnalyzeTiles, EqualTheWholeAnalysisTiles) {
  // Fields are compared by their exact bits. Optional fields must agree on presence and, when
  // present, on bits.
  const auto bits = [](double v) { return std::bit_cast<uint64_t>(v); };
  const auto obits = [&](std::optional<double> v) { return v ? std::optional<uint64_t>(bits(*v)) : std::nullopt; };
  const auto same = [&](const sp::Tile& a, const sp::Tile& b) {
    return a.rect_px == b.rect_px && a.pixels == b.pixels && bits(a.baseline_mean) == bits(b.baseline_mean) &&
           bits(a.candidate_mean) == bits(b.candidate_mean) && bits(a.signed_shift) == bits(b.signed_shift) &&
           bits(a.relative_shift) == bits(b.relative_shift) && bits(a.shift_ci[0]) == bits(b.shift_ci[0]) &&
           bits(a.shift_ci[1]) == bits(b.shift_ci[1]) && bits(a.baseline_contrast) == bits(b.baseline_contrast) &&
           bits(a.candidate_contrast) == bits(b.candidate_contrast) &&
           obits(a.variance_ratio) == obits(b.variance_ratio) &&
           obits(a.detail_energy_ratio) == obits(b.detail_energy_ratio) &&
           obits(a.baseline_gap) == obits(b.baseline_gap) && obits(a.candidate_gap) == obits(b.candidate_gap) &&
           obits(a.gap_change) == obits(b.gap_change) && bits(a.mean_flip) == bits(b.mean_flip) &&
           bits(a.coarse_mean_flip) == bits(b.coarse_mean_flip) && a.absolute_shifted == b.absolute_shifted &&
           a.relative_shifted == b.relative_shifted;
  };
  const RgbaImage b = texture(70, 33), c = texture(70, 33, 2);
  RgbaImage block = b;
  paint(block, 10, 5, 30, 20, 250);
  RgbaImage translucent = c;
  // Starting at byte 3 and stepping 28 bytes touches the alpha of every seventh pixel, setting it
  // to a varying level.
  for (size_t i = 3; i < translucent.data.size(); i += 28) translucent.data[i] = uint8_t(i % 256);
  // A FLIP map with awkward values: NaN, infinity, negative zero and a ramp.
  std::vector<float> awkward(70 * 33);
  // A ramp from 0 to 1 in steps of 1/96, repeating every 97 pixels.
  for (size_t i = 0; i < awkward.size(); ++i) awkward[i] = float(i % 97) / 96.0f;
  awkward[3] = std::numeric_limits<float>::quiet_NaN();
  awkward[500] = std::numeric_limits<float>::infinity();
  awkward[900] = -0.0f;
  const std::vector<float> none(70 * 33, 0.0f), short_flip(70 * 32, 0.0f);
  std::vector<uint8_t> scope(70 * 33, 0), all(70 * 33, 1), bgb(70 * 33, 0), bgc(70 * 33, 0);
  for (uint32_t y = 0; y < 33; ++y)
    for (uint32_t x = 0; x < 70; ++x) {
      // Pixels with x < 32 and y < 32 are excluded. That is one tile at the default size and many
      // tiles at tile_size 4.
      scope[y * 70 + x] = x < 32 && y < 32;  // the whole first tile and more
      bgb[y * 70 + x] = (x + y) % 3 == 0;
      bgc[y * 70 + x] = (x * y) % 5 == 0;
    }
  const sp::BackgroundMasks bg = std::pair{std::span<const uint8_t>(bgb), std::span<const uint8_t>(bgc)};
  sp::Policy odd_scales;
  odd_scales.scales = {8, 3};
  odd_scales.tile_size = 4;
  sp::Policy one_scale;
  one_scale.scales = {2};
  one_scale.tile_size = 13;
  sp::Policy bad;
  bad.scales = {2, 2};
  quorvex::compare::HdrConfig bad_ppd;
  // A ppd of 0 must be refused the same way by both calls.
  bad_ppd.ppd = 0.0f;
  struct Case {
    const char* what;
    RgbaImage candidate;
    const std::vector<float>* flip;
    quorvex::MaskView scope;
    sp::BackgroundMasks bg;
    sp::Policy policy;
    quorvex::compare::HdrConfig options;
  };
  const Case cases[] = {
      {"textured pair", c, &awkward, std::nullopt, std::nullopt, {}, {}},
      {"bright block", block, &none, std::nullopt, std::nullopt, {}, {}},
      {"translucent, odd scales, tiny tiles", translucent, &awkward, std::nullopt, std::nullopt, odd_scales, {}},
      {"one scale", c, &awkward, std::nullopt, std::nullopt, one_scale, {}},
      {"scope and backgrounds", block, &awkward, std::span<const uint8_t>(scope), bg, odd_scales, {}},
      {"identical", b, &none, std::nullopt, bg, {}, {}},
      {"refused policy", c, &none, std::nullopt, std::nullopt, bad, {}},
      {"refused ppd", c, &none, std::nullopt, std::nullopt, {}, bad_ppd},
      {"flip length", c, &short_flip, std::nullopt, std::nullopt, {}, {}},
      {"empty scope", c, &none, std::span<const uint8_t>(all), std::nullopt, {}, {}},
      {"candidate size", texture(70, 32), &none, std::nullopt, std::nullopt, {}, {}},
  };
  for (const auto& k : cases) {
    // analyze_tiles takes no prior class. The prior only affects the class, which is not part of
    // any tile.
    const auto whole = sp::analyze(b, k.candidate, *k.flip, k.scope, k.bg, k.policy, k.options, ChangeClass::Noise);
    const auto tiles = sp::analyze_tiles(b, k.candidate, *k.flip, k.scope, k.bg, k.policy, k.options);
    ASSERT_EQ(whole.has_value(), tiles.has_value()) << k.what;
    if (!whole) {
      EXPECT_EQ(whole.error().to_string(), tiles.error().to_string()) << k.what;
      continue;
    }
    // Both calls must yield the same number of tiles, in the same order.
    ASSERT_EQ(whole->tiles.size(), tiles->size()) << k.what;
    for (size_t i = 0; i < tiles->size(); ++i) EXPECT_TRUE(same(whole->tiles[i], (*tiles)[i])) << k.what << " tile " << i;
  }
}

// ---------------------------------------------------------------------------
// Analysis: regions, ratios and class

TEST(SpatialAnalyze, BrightBlockIsSystematicShift) {
  // A 128 × 128 frame holds 16 tiles in a 4 × 4 grid. The brightened 64 × 64 corner covers tiles
  // 0, 1, 4 and 5, which is 4 of 16.
  RgbaImage b = texture(128, 128), c = b;
  for (uint32_t y = 0; y < 64; ++y)
    for (uint32_t x = 0; x < 64; ++x)
      for (int k = 0; k < 3; ++k) c.data[(size_t(y) * 128 + x) * 4 + size_t(k)] += 40;
  auto r = run(b, c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->change_class, ChangeClass::SystematicShift);
  ASSERT_EQ(r->regions.size(), 1u);
  EXPECT_EQ(r->regions[0].rect_px, (sp::Rect{0, 0, 64, 64}));
  EXPECT_EQ(r->regions[0].tiles, (std::vector<uint64_t>{0, 1, 4, 5}));
  EXPECT_EQ(r->regions[0].reasons, (std::vector<std::string>{"signed_bias"}));
  EXPECT_EQ(r->absolute_shifted_tiles, 4u);
  EXPECT_DOUBLE_EQ(r->absolute_shifted_share, 4.0 / 16);
  // The region's shift is the 40-level step expressed as a fraction of 255.
  EXPECT_NEAR(r->regions[0].signed_shift, 40.0 / 255, 1e-9);
}

TEST(SpatialAnalyze, ClassRules) {
  RgbaImage b = texture(64, 64);
  // Equal images: identical whatever the prior class.
  std::vector<float> flip(64 * 64, 0.0f);
  // The prior is Mixed here, not the LocalStructure that run() uses.
  auto same = sp::analyze(b, b, flip, std::nullopt, std::nullopt, {}, {}, ChangeClass::Mixed);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->change_class, ChangeClass::Identical);
  EXPECT_TRUE(same->regions.empty());
  // One changed pixel of one grey level: texture noise.
  RgbaImage c = b;
  // Only the red channel of the first pixel changes.
  c.data[0] += 1;
  auto tiny = sp::analyze(b, c, flip, std::nullopt, std::nullopt, {}, {}, ChangeClass::Mixed);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->change_class, ChangeClass::TextureNoiseOnly);
  // Flat baseline, textured candidate: detail changed, no vanishing FLIP (map
  // is zero, so 0 <= 0.3 * 0 holds, but detail changed blocks rule 3) and
  // no region unless tiles cluster: the frame is flagged everywhere.
  RgbaImage flat = solid_rgba(64, 64, 100, 100, 100);
  auto detail = sp::analyze(flat, b, flip, std::nullopt, std::nullopt, {}, {}, ChangeClass::Mixed);
  ASSERT_TRUE(detail);
  // With a flat baseline, the report-level detail ratio is absent.
  EXPECT_FALSE(detail->detail_energy_ratio);
  EXPECT_EQ(detail->change_class, ChangeClass::SystematicShift);
}

TEST(SpatialAnalyze, BackgroundRatios) {
  // Two black 8 × 8 images with tile_size 8, so there is a single tile. A mask value of 1 marks
  // background.
  RgbaImage b = solid_rgba(8, 8, 0, 0, 0), c = b;
  struct Case {
    const char* what;
    std::vector<uint8_t> base, cand;
    std::optional<double> coverage;
    double silhouette;
  };
  std::vector<uint8_t> all(64, 1), none(64, 0), half(64, 1);
  // half is 32 foreground pixels followed by 32 background ones, and none is all foreground.
  for (int i = 0; i < 32; ++i) half[size_t(i)] = 0;
  // The numbers fit the following. Coverage is candidate foreground over baseline foreground: 64 /
  // 32 = 2. It is 1 when both are zero and absent when only the baseline's is zero. Silhouette is
  // disagreeing pixels over foreground in either mask: 32 / 64 = 0.5, or 32 / 32 = 1, or 0 when
  // there is none.
  const Case cases[] = {
      {"both all background", all, all, 1.0, 0.0},
      {"baseline all background, candidate some foreground", all, half, std::nullopt, 1.0},
      {"half against none", half, none, 2.0, 0.5},
  };
  sp::Policy p;
  p.tile_size = 8;
  for (const auto& k : cases) {
    auto r = run(b, c, p, std::nullopt, std::pair{std::span<const uint8_t>(k.base), std::span<const uint8_t>(k.cand)});
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->coverage_ratio, k.coverage) << k.what;
    EXPECT_EQ(r->silhouette_disagreement, k.silhouette) << k.what;
    const sp::Tile& t = r->tiles[0];
    ASSERT_TRUE(t.gap_change) << k.what;
    // gap_change is candidate gap minus baseline gap.
    EXPECT_DOUBLE_EQ(*t.gap_change, *t.candidate_gap - *t.baseline_gap);
  }
  auto without = run(b, c, p);
  // Without masks, none of the background values are present.
  EXPECT_FALSE(without->coverage_ratio || without->silhouette_disagreement || without->tiles[0].baseline_gap);
}

TEST(SpatialClusters, NeighboursAndReasons) {
  // A 3 x 3 grid.
  std::vector<sp::Tile> tiles(9);
  for (size_t i = 0; i < 9; ++i) {
    // A 3 × 3 grid of 10-pixel tiles. The last row is 5 high, so the bounding box height shows up
    // in the result. Each tile's shift equals its index.
    tiles[i].rect_px = {uint32_t(i % 3 * 10), uint32_t(i / 3 * 10), 10, i / 3 == 2 ? 5u : 10u};
    tiles[i].signed_shift = double(i);
  }
  auto flags = [](std::initializer_list<size_t> on) {
    std::vector<char> f(9, 0);
    for (size_t i : on) f[i] = 1;
    return f;
  };
  auto go = [&](std::vector<char> f, uint64_t min) {
    // A plain bool array is used because std::vector<bool> stores packed bits and cannot back a
    // std::span<const bool>.
    std::unique_ptr<bool[]> b(new bool[9]);
    for (size_t i = 0; i < 9; ++i) b[i] = f[i] != 0;
    // 3 is the number of columns. min is the smallest cluster size kept.
    return sp::clusters(tiles, std::span<const bool>(b.get(), 9), 3, min);
  };
  // Corner contact only: two clusters of one.
  EXPECT_TRUE(go(flags({0, 4}), 3).empty());
  EXPECT_EQ(go(flags({0, 4}), 1).size(), 2u);
  // End of one row and start of the next are not neighbours.
  EXPECT_EQ(go(flags({2, 3}), 1).size(), 2u);
  // An L of four tiles: one region, bounding box and mean shift.
  auto l = go(flags({1, 4, 7, 8}), 3);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].tiles, (std::vector<uint64_t>{1, 4, 7, 8}));
  EXPECT_EQ(l[0].rect_px, (sp::Rect{10, 0, 20, 25}));
  EXPECT_DOUBLE_EQ(l[0].signed_shift, (1 + 4 + 7 + 8) / 4.0);
  EXPECT_EQ(l[0].reasons, (std::vector<std::string>{"detail_energy"}));
  tiles[4].relative_shifted = true;
  tiles[7].gap_change = std::nan("");
  // When tile 4 is relatively shifted and tile 7 has a NaN gap change, the reasons become
  // signed_bias and coverage, and detail_energy is not listed. Resetting both brings back
  // detail_energy alone.
  EXPECT_EQ(go(flags({1, 4, 7, 8}), 3)[0].reasons, (std::vector<std::string>{"signed_bias", "coverage"}));
  tiles[4].relative_shifted = false;
  tiles[7].gap_change = 0.0;
  EXPECT_EQ(go(flags({1, 4, 7, 8}), 3)[0].reasons, (std::vector<std::string>{"detail_energy"}));
  // Regions in the order of their smallest tile.
  auto two = go(flags({6, 7, 8, 0, 1, 2}), 3);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].tiles.front(), 0u);
  EXPECT_EQ(two[1].tiles.front(), 6u);
}

// ---------------------------------------------------------------------------
// Background masks

TEST(SpatialBackground, LuminanceAndColourRules) {
  RgbaImage img(5, 1);
  // Over black the pixels read as 0, 0 (transparent), 1 (white), 128/255 (half-transparent white)
  // and 128/255 (grey).
  const uint8_t px[5][4] = {{0, 0, 0, 255}, {255, 255, 255, 0}, {255, 255, 255, 255}, {255, 255, 255, 128},
                            {128, 128, 128, 255}};
  for (size_t i = 0; i < 5; ++i) std::copy_n(px[i], 4, &img.data[i * 4]);
  const double grey = 128.0 / 255;
  const double half_white = 128.0 / 255;
  struct Case {
    const char* what;
    sp::Background rule;
    std::vector<uint8_t> want;
  } cases[] = {
      {"luminance 0", sp::Background::luminance(0), {1, 1, 0, 0, 0}},
      {"luminance 1", sp::Background::luminance(1), {1, 1, 1, 1, 1}},
      {"luminance equal to the grey", sp::Background::luminance(grey), {1, 1, 0, 1, 1}},
      {"black colour", sp::Background::colour({0, 0, 0}, 0), {1, 1, 0, 0, 0}},
      {"half-transparent white", sp::Background::colour({half_white, half_white, half_white}, 0), {0, 0, 0, 1, 1}},
      {"exact 0.5 matches nothing", sp::Background::colour({0.5, 0.5, 0.5}, 0), {0, 0, 0, 0, 0}},
      {"tolerance per channel", sp::Background::colour({0.41, 0.41, 0.41}, 0.1), {0, 0, 0, 1, 1}},
      {"one channel beyond", sp::Background::colour({grey, grey, grey + 0.11}, 0.1), {0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto m = sp::background(c.rule, img, "b.png", ".");
    ASSERT_TRUE(m) << c.what;
    EXPECT_EQ(*m, c.want) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Record JSON form

TEST(SpatialRecord, WritesEveryKeyAndReadsBack) {
  RgbaImage b = texture(40, 40), c = texture(40, 40, 3);
  std::vector<uint8_t> scope(40 * 40, 0);
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 32; ++x) scope[y * 40 + x] = 1;
  // Tile 0 is fully excluded. That gives the zero-pixel tile, the 0.0 mean and the null optionals
  // checked below.
  auto r = run(b, c, {}, std::span<const uint8_t>(scope));
  ASSERT_TRUE(r);
  const std::string text = quorvex::json::to_compact(*r);
  // to_compact writes fields in declaration order, starting with schema and then policy.
  EXPECT_EQ(text.rfind("{\"schema\":\"quorvex-spatial-evidence.v1\",\"policy\":{\"version\":\"spatial-1\"", 0), 0u);
  // Two unrelated textures: no rule of its own applies, the prior class stays.
  EXPECT_NE(text.find("\"class\":\"local_structure\""), std::string::npos);
  EXPECT_NE(text.find("\"ssimulacra2\":null}"), std::string::npos);
  EXPECT_NE(text.find("{\"rect_px\":[0,0,32,32],\"pixels\":0,\"baseline_mean\":0.0,"), std::string::npos);
  EXPECT_NE(text.find("\"variance_ratio\":null,\"detail_energy_ratio\":null,\"baseline_gap\":null,"
                      "\"candidate_gap\":null,\"gap_change\":null,"),
            std::string::npos);
  EXPECT_NE(text.find("\"coverage_ratio\":null,\"silhouette_disagreement\":null,\"limits\":["), std::string::npos);
  // Reading back must give a report equal to the original.
  auto back = quorvex::json::from_text<sp::SpatialReport>(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, *r);
  // The generic value form sorts keys.
  const std::string sorted = quorvex::json::write_compact(quorvex::json::to_value(*r));
  // write_compact on a generic value sorts keys alphabetically instead.
  EXPECT_EQ(sorted.rfind("{\"absolute_shifted_share\":", 0), 0u);
}

TEST(SpatialRecord, ReadingRules) {
  sp::SpatialReport rec;
  rec.scales.push_back({1, {2, 2}, 0.5, 1, 0, std::nullopt});
  rec.tiles.push_back({});
  rec.regions.push_back({{0, 0, 2, 2}, {0}, 0.1, {"signed_bias"}});
  rec.limits = {"a"};
  const std::string text = quorvex::json::to_compact(rec);
  // Only the first match is replaced. For rect_px [0,0,0,0] and signed_shift 0.0 that is the
  // default tile, because the region's rect and shift differ.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = text;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: reads
  } cases[] = {
      {"extra key in record", replace("{\"schema\"", "{\"extra\":[1,{}],\"schema\""), ""},
      {"extra key in scale", replace("{\"divisor\"", "{\"x\":1,\"divisor\""), ""},
      {"extra key in tile", replace("{\"rect_px\":[0,0,0,0]", "{\"x\":null,\"rect_px\":[0,0,0,0]"), ""},
      {"extra key in region", replace("{\"rect_px\":[0,0,2,2]", "{\"x\":true,\"rect_px\":[0,0,2,2]"), ""},
      {"ssimulacra2 present", replace("\"ssimulacra2\":null", "\"ssimulacra2\":3"), ""},
      {"integer mean_flip", replace("\"mean_flip\":0.5", "\"mean_flip\":1"), ""},
      {"any schema", replace("quorvex-spatial-evidence.v1", ""), ""},
      {"divisor 2.0", replace("\"divisor\":1", "\"divisor\":2.0"), "invalid type"},
      {"divisor -2", replace("\"divisor\":1", "\"divisor\":-2"), "invalid value"},
      {"null signed_shift reads as NaN", replace("\"signed_shift\":0.0", "\"signed_shift\":null"), ""},
      {"null shift_ci element reads as NaN", replace("\"shift_ci\":[0.0,0.0]", "\"shift_ci\":[null,0.0]"), ""},
      {"string shift_ci element", replace("\"shift_ci\":[0.0,0.0]", "\"shift_ci\":[\"x\",0.0]"), "invalid type"},
      {"unknown class", replace("\"class\":\"local_structure\"", "\"class\":\"other\""), "unknown variant"},
      {"shift_ci of three", replace("\"shift_ci\":[0.0,0.0]", "\"shift_ci\":[0.0,0.0,0.0]"), "*"},
      {"duplicate key", replace("{\"schema\"", "{\"limits\":[],\"schema\""), "duplicate field `limits`"},
  };
  for (const auto& c : cases) {
    auto r = quorvex::json::from_text<sp::SpatialReport>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.what;
      if (c.error != "*") {
        EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << c.what << ": " << r.error().to_string();
      }
    }
  }
  // The extra key is dropped entirely, so the result equals the record.
  auto with_extra = quorvex::json::from_text<sp::SpatialReport>(cases[0].text);
  EXPECT_EQ(*with_extra, rec);
  auto mean1 = quorvex::json::from_text<sp::SpatialReport>(cases[5].text);
  EXPECT_EQ(mean1->scales[0].mean_flip, 1.0);

  // Both tiles and limits missing: the first in field order is named.
  auto v = quorvex::json::parse(text);
  ASSERT_TRUE(v);
  quorvex::json::Value obj = quorvex::json::Value::object();
  for (const auto& m : v->as_object())
    if (m.key != "tiles" && m.key != "limits") obj.insert(m.key, m.value);
  auto missing = quorvex::json::from_value<sp::SpatialReport>(obj);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "missing field `tiles`");

  // A non-finite number is written as null and read back there as NaN.
  sp::SpatialReport nan = rec;
  nan.tiles[0].signed_shift = std::nan("");
  const std::string nan_text = quorvex::json::to_compact(nan);
  EXPECT_NE(nan_text.find("\"signed_shift\":null"), std::string::npos);
  auto nan_back = quorvex::json::from_text<sp::SpatialReport>(nan_text);
  ASSERT_TRUE(nan_back) << nan_back.error().to_string();
  EXPECT_TRUE(std::isnan(nan_back->tiles[0].signed_shift));

  // Positional form with the wrong count.
  auto positional = quorvex::json::from_text<sp::Region>("[[0,0,1,1],[0],0.5]");
  ASSERT_FALSE(positional);
  EXPECT_NE(positional.error().to_string().find("struct Region with 4 elements"), std::string::npos)
      << positional.error().to_string();
  auto region = quorvex::json::from_text<sp::Region>("[[0,0,1,1],[0],0.5,[\"coverage\"]]");
  ASSERT_TRUE(region);
  EXPECT_EQ(region->reasons, (std::vector<std::string>{"coverage"}));
}

// What the writer makes of a record with non-finite floats reads back on both
// roads, and writes again to the same text.
template <class T>
void expect_nonfinite_round_trip(const T& record) {
  // Both reading routes must lead back to the same text. An infinity is written as null, read as
  // NaN and written as null again, so the text stays stable even though the value does not.
  const std::string text = quorvex::json::to_compact(record);
  EXPECT_EQ(quorvex::testing::text_outcome<T>(text), text);
  EXPECT_EQ(quorvex::testing::value_outcome<T>(text), text);
}

TEST(SpatialRecord, NonFiniteFloatsReadBack) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  sp::SpatialReport r;
  // NaN and both infinities are used in every float field, optional ones included. The Tile is
  // also checked on its own.
  r.scales.push_back({1, {2, 2}, nan, inf, -inf, nan});
  sp::Tile t;
  t.baseline_mean = t.candidate_mean = nan;
  t.signed_shift = t.relative_shift = inf;
  t.shift_ci = {-inf, nan};
  t.baseline_contrast = t.candidate_contrast = nan;
  t.variance_ratio = t.detail_energy_ratio = t.baseline_gap = t.candidate_gap = t.gap_change = nan;
  t.mean_flip = t.coarse_mean_flip = inf;
  r.tiles.push_back(t);
  r.regions.push_back({{0, 0, 1, 1}, {0}, nan, {"r"}});
  r.detail_energy_ratio = r.coverage_ratio = r.silhouette_disagreement = inf;
  r.absolute_shifted_share = nan;
  r.relative_shifted_share = -inf;
  expect_nonfinite_round_trip(r);
  expect_nonfinite_round_trip(t);
}

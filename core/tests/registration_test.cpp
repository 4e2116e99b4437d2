// Keypoints, descriptors, descriptor matching and copy-move clusters, with
// the kernels they rest on.
#include "general/registration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "general/kernels.hpp"
#include "support/images.hpp"

namespace {

using namespace quorvex;
namespace reg = general::registration;
namespace kernels = general::kernels;

using quorvex::testing::grey_rgba;

// Writes v to the red, green and blue bytes of pixel (x, y) and leaves alpha alone; the byte
// offset is (y * width + x) * 4, so callers must keep x below width and y below height.
void set(image::RgbaImage& img, uint32_t x, uint32_t y, uint8_t v) {
  uint8_t* p = img.data.data() + (size_t(y) * img.width + x) * 4;
  p[0] = p[1] = p[2] = v;
}

// Seeded noise texture, so corners are plentiful and descriptors distinct.
image::RgbaImage noise(uint32_t w, uint32_t h, uint32_t seed) {
  image::RgbaImage img = grey_rgba(w, h, 0);
  std::mt19937 rng(seed);
  // The texture is made of 2 x 2 blocks that share one random value. The inner bounds clip the
  // last block when a side is odd: at width 39, the block starting at x = 38 covers one column.
  for (uint32_t y = 0; y < h; y += 2)
    for (uint32_t x = 0; x < w; x += 2) {
      const uint8_t v = uint8_t(rng() % 256);
      for (uint32_t dy = 0; dy < 2 && y + dy < h; ++dy)
        for (uint32_t dx = 0; dx < 2 && x + dx < w; ++dx) set(img, x + dx, y + dy, v);
    }
  return img;
}

// Keeps only the red byte of each pixel. Images built with set hold equal channels, so this is
// their grey level.
reg::Plane plane_of(const image::RgbaImage& img) {
  reg::Plane p{img.width, img.height, {}};
  for (size_t i = 0; i < img.pixels(); ++i) p.data.push_back(img.data[i * 4]);
  return p;
}

TEST(Fast, Scores) {
  struct Case {
    const char* name;
    uint8_t surround, centre;
    uint32_t expected;
  };
  // Each score is the absolute gap between the centre and its uniform surround: 130 - 90 = 40, 90
  // - 20 = 70, and 0 when flat.
  const std::vector<Case> cases{{"uniform", 90, 90, 0}, {"bright dot", 90, 130, 40}, {"dark dot", 90, 20, 70}};
  for (const Case& c : cases) {
    image::RgbaImage img = grey_rgba(9, 9, c.surround);
    set(img, 4, 4, c.centre);
    EXPECT_EQ(reg::fast(plane_of(img), 4, 4), c.expected) << c.name;
  }
  // Eight contiguous brighter circle pixels are not enough; nine are.
  const int circle[16][2] = {{0, -3}, {1, -3}, {2, -2}, {3, -1}, {3, 0}, {3, 1}, {2, 2}, {1, 3},
                             {0, 3},  {-1, 3}, {-2, 2}, {-3, 1}, {-3, 0}, {-3, -1}, {-2, -2}, {-1, -3}};
  // The circle offsets run in order around a radius-3 ring. Starting at index 5 and wrapping
  // modulo 16, the lit pixels form one unbroken arc. Nine pixels at 150 on 100 score 150 - 100 =
  // 50, while eight score 0.
  for (const int arc : {8, 9}) {
    image::RgbaImage img = grey_rgba(9, 9, 100);
    for (int k = 0; k < arc; ++k) set(img, uint32_t(4 + circle[(k + 5) % 16][0]), uint32_t(4 + circle[(k + 5) % 16][1]), 150);
    EXPECT_EQ(reg::fast(plane_of(img), 4, 4), arc == 9 ? 50u : 0u) << arc;
  }
}

// A flat image has no corner at any size. The 39-pixel-wide noise image gives neither features nor
// a fingerprint, however much texture it holds.
TEST(Features, SizesWithoutCorners) {
  EXPECT_TRUE(reg::features(grey_rgba(300, 200, 77)).empty());
  image::RgbaImage narrow = noise(39, 1000, 1);
  EXPECT_TRUE(reg::features(narrow).empty());
  EXPECT_TRUE(reg::fingerprint(narrow).empty());
}

TEST(Features, SingleDotAtItsExactPosition) {
  image::RgbaImage img = grey_rgba(40, 40, 60);
  set(img, 20, 17, 95);
  // On a 40 x 40 image the point comes back in full-resolution pixels, exactly at the dot. The
  // score is 95 - 60 = 35.
  const auto f = reg::features(img);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].point[0], 20.0);
  EXPECT_EQ(f[0].point[1], 17.0);
  EXPECT_EQ(f[0].score, 35);
  // Within the 16-pixel border nothing is a candidate; 19 levels is too faint.
  image::RgbaImage edge = grey_rgba(40, 40, 60);
  set(edge, 15, 20, 200);
  set(edge, 24, 20, 200);
  // With a 16-pixel border on a 40-pixel side, x = 15 is one short of the left limit and x = 24 =
  // 40 - 16 is inside the right one, so both bright dots are dropped.
  EXPECT_TRUE(reg::features(edge).empty());
  image::RgbaImage faint = grey_rgba(40, 40, 60);
  set(faint, 20, 20, 79);
  EXPECT_TRUE(reg::features(faint).empty());
}

TEST(Features, SuppressionWithinSixPixels) {
  struct Case {
    uint32_t x2, y2;
    size_t kept;
  };
  // Equal dots at (16, 16) and a second place. Offsets of (4, 4) and (6, 6) fall within six pixels
  // and lose the second dot. Offsets of 7 along one axis keep both dots, and (16, 16) stays first
  // in each case.
  for (const Case& c : std::vector<Case>{{20, 20, 1}, {22, 22, 1}, {23, 16, 2}, {16, 23, 2}}) {
    image::RgbaImage img = grey_rgba(40, 40, 50);
    set(img, 16, 16, 90);
    set(img, c.x2, c.y2, 90);
    const auto f = reg::features(img);
    ASSERT_EQ(f.size(), c.kept) << c.x2 << "," << c.y2;
    EXPECT_EQ(f[0].point[0], 16.0);
    EXPECT_EQ(f[0].point[1], 16.0);
  }
}

TEST(Features, PyramidScalesAndLimits) {
  const image::RgbaImage img = noise(2048, 1024, 7);
  const auto f = reg::features(img);
  ASSERT_FALSE(f.empty());
  // The result is capped at kMaxFeatures and ordered by descending score.
  EXPECT_LE(f.size(), reg::kMaxFeatures);
  for (size_t i = 1; i < f.size(); ++i) EXPECT_GE(f[i - 1].score, f[i].score);
  // Level 0 is 1024 x 512 (scale 0.5): its points are even; the other levels
  // scale back by 1 / (0.5 * 2^(-i/2)).
  bool off_grid = false;
  for (const auto& p : f) {
    EXPECT_GE(p.score, 20);
    EXPECT_LE(p.score, 255);
    // 16 / 0.5 * 0.5 is 16, the border width in full-image pixels.
    EXPECT_GE(p.point[0], 16.0 / 0.5 * 0.5);
    EXPECT_LT(p.point[0], 2048.0);
    if (std::fmod(p.point[0], 2.0) != 0.0) off_grid = true;
  }
  EXPECT_TRUE(off_grid) << "points of the smaller levels are scaled back";
  // Two runs on the same image give the same count and the same descriptors in the same order.
  // fingerprint returns as many keypoints as features, starting with the same point.
  const auto again = reg::features(img);
  ASSERT_EQ(again.size(), f.size());
  for (size_t i = 0; i < f.size(); ++i) EXPECT_EQ(again[i].descriptor, f[i].descriptor);
  const auto keys = reg::fingerprint(img);
  ASSERT_EQ(keys.size(), f.size());
  EXPECT_EQ(keys[0].point, f[0].point);
}

TEST(Keypoints, JsonForm) {
  reg::Keypoint k{{1.5, 2.0}, {1, 2, 3, UINT64_MAX}};
  // Keys come out sorted, so "descriptor" precedes "point". UINT64_MAX is written as a full
  // integer, and 2.0 keeps its ".0".
  EXPECT_EQ(json::write_compact(reg::to_value(k)), R"({"descriptor":[1,2,3,18446744073709551615],"point":[1.5,2.0]})");
  EXPECT_EQ(json::write_compact(reg::keypoints_to_value({})), "[]");
}

// ---- kernels ----

TEST(Kernels, BasisRows) {
  const auto rows = kernels::basis_rows();
  for (double v : rows[0]) EXPECT_EQ(v, 1.0);
  // Row 0 is constant. Row 1 matches cos((2k + 1) * pi / 64) for k = 0 and k = 31, a 32-sample
  // cosine basis.
  EXPECT_EQ(rows[1][0], std::cos(M_PI / 64));
  EXPECT_EQ(rows[1][31], std::cos(63 * M_PI / 64));
}

TEST(Kernels, LagCorrelation) {
  std::vector<double> flat(40, 3.0);
  // A constant series has no variance, so no correlation is reported.
  EXPECT_FALSE(kernels::lag_correlation(flat, 3.0, 2).correlation);
  std::vector<double> periodic;
  // A spike of 8 every 8 samples over 64 samples gives a mean of 8 * 8 / 64 = 1.
  for (int i = 0; i < 64; ++i) periodic.push_back(i % 8 == 0 ? 8.0 : 0.0);
  double mean = 0;
  for (double v : periodic) mean += v;
  mean /= periodic.size();
  // Lags 8 and 16 align spike with spike and give 1. Lag 4 pairs spikes with gaps and gives a
  // negative value.
  EXPECT_NEAR(*kernels::lag_correlation(periodic, mean, 8).correlation, 1.0, 1e-12);
  EXPECT_NEAR(*kernels::lag_correlation(periodic, mean, 16).correlation, 1.0, 1e-12);
  EXPECT_LT(*kernels::lag_correlation(periodic, mean, 4).correlation, 0.0);
  // A lag equal to the series length leaves no pairs, so the result is empty.
  EXPECT_FALSE(kernels::lag_correlation(periodic, mean, 64).correlation);
  // An empty correlation serialises as null next to the lag that was asked for.
  EXPECT_EQ(json::write_compact(kernels::to_value(kernels::lag_correlation(flat, 3.0, 5))),
            R"({"correlation":null,"lag_pixels":5})");
}

// Descriptors at chosen Hamming distances from an all-zero one.
std::array<uint64_t, 4> bits(uint32_t n) {
  std::array<uint64_t, 4> d{};
  // Sets the lowest n bits, filling word 0 first. n must be at most 256, and bits(256) sets every
  // bit.
  for (uint32_t i = 0; i < n; ++i) d[i / 64] |= uint64_t(1) << (i % 64);
  return d;
}

TEST(Kernels, RatioTestedMatching) {
  struct Case {
    const char* name;
    std::vector<kernels::MatchFeature> features;
    std::optional<size_t> first;
  };
  // The two numbers after each descriptor act as a position in these cases, and feature 0 is the
  // query. Distance 80 against 101 passes and 80 against 100 fails, so the best distance must be
  // below 0.8 of the second best. 81 fails even against 256, so 80 is an absolute ceiling. A tie,
  // or a single candidate, gives no match. Candidates at (23.9, 0) and (0, 23) are skipped as too
  // near, while (24, 0) counts.
  const std::vector<Case> cases{
      {"80 against 101", {{bits(0), 0, 0}, {bits(80), 100, 0}, {bits(101), 200, 0}}, 1},
      {"80 against 100", {{bits(0), 0, 0}, {bits(80), 100, 0}, {bits(100), 200, 0}}, std::nullopt},
      {"81 never", {{bits(0), 0, 0}, {bits(81), 100, 0}, {bits(256), 200, 0}}, std::nullopt},
      {"tie", {{bits(0), 0, 0}, {bits(10), 100, 0}, {bits(10), 200, 0}}, std::nullopt},
      {"one candidate", {{bits(0), 0, 0}, {bits(0), 100, 0}}, std::nullopt},
      {"near ones ignored", {{bits(0), 0, 0}, {bits(0), 23.9, 0}, {bits(0), 0, 23}, {bits(5), 24, 0}, {bits(200), 300, 0}}, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(kernels::match_descriptors(c.features)[0], c.first) << c.name;
}

// ---- copy-move ----

TEST(CopyMove, Guard) {
  // Zero width, zero height or a 4097-pixel side is refused before any pixel data is read; these
  // images have no data at all.
  for (const auto& [w, h] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {0, 10}, {4097, 4097}}) {
    image::RgbaImage img;
    img.width = w;
    img.height = h;
    const auto r = reg::copy_move(img);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "empty image, singular transform, or excessive raster size");
  }
  // 4096 is the largest accepted side; a flat image of that size yields no candidates rather than
  // an error.
  EXPECT_TRUE(reg::copy_move(grey_rgba(4096, 4096, 10)).value().empty());
  EXPECT_EQ((reg::RegistrationError{reg::RegistrationError::Kind::InsufficientInliers, 3}).message(),
            "insufficient inliers: 3 ratio-tested matches");
}

TEST(CopyMove, PastedRegionIsFound) {
  // A textured patch copied 150 pixels to the right and 40 down on a flat
  // background: the candidate's boxes cover the source and the copy.
  image::RgbaImage img = grey_rgba(400, 300, 128);
  const image::RgbaImage patch = noise(80, 80, 3);
  // Each patch pixel goes to (40 + x, 60 + y) and to (190 + x, 100 + y), so the expected
  // displacement is (190 - 40, 100 - 60) = (150, 40).
  for (uint32_t y = 0; y < 80; ++y)
    for (uint32_t x = 0; x < 80; ++x) {
      set(img, 40 + x, 60 + y, patch.data[(size_t(y) * 80 + x) * 4]);
      set(img, 190 + x, 100 + y, patch.data[(size_t(y) * 80 + x) * 4]);
    }
  const auto found = reg::copy_move(img);
  ASSERT_TRUE(found);
  ASSERT_FALSE(found->empty());
  const reg::CopyMove& c = found->front();
  EXPECT_GE(c.matches, 4u);
  EXPECT_NEAR(c.displacement[0], 150.0, 1.0);
  EXPECT_NEAR(c.displacement[1], 40.0, 1.0);
  EXPECT_GE(c.displacement[0], 0.0);
  // Boxes lie around the patches, padded by 16 pixels.
  EXPECT_GE(c.first[0] + 16, 40u);
  EXPECT_LE(c.first[0] + c.first[2], 40u + 80 + 16);
  EXPECT_GE(c.second[0] + 16, 190u);
  EXPECT_LE(c.second[1] + c.second[3], 100u + 80 + 16);
  // Candidates are ordered by descending match count. Their JSON array starts with the
  // "displacement" key because keys are sorted.
  for (size_t i = 1; i < found->size(); ++i) EXPECT_GE((*found)[i - 1].matches, (*found)[i].matches);
  const std::string text = json::write_compact(reg::copy_moves_to_value(*found));
  EXPECT_EQ(text.rfind(R"([{"displacement":[)", 0), 0u) << text;
  // A flat image yields an empty list, not an error.
  EXPECT_TRUE(reg::copy_move(grey_rgba(64, 64, 3)).value().empty());
}

TEST(CopyMove, JsonForm) {
  // The fields serialise under sorted keys, and residual_px keeps its fraction.
  reg::CopyMove c{{0, 1, 2, 3}, {4, 5, 6, 7}, 4, {12.5, -1.0}, 0.25};
  EXPECT_EQ(json::write_compact(reg::to_value(c)),
            R"({"displacement":[12.5,-1.0],"first":[0,1,2,3],"matches":4,"residual_px":0.25,"second":[4,5,6,7]})");
}

}  // namespace

#include "hotspots.hpp"

#include "record_cases.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace quorvex::hotspots {
namespace {

using report::Hotspot;
using Runs = std::vector<std::array<std::uint32_t, 2>>;
using RunList = std::vector<hotspots::Run>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A frame of zeros with some pixels set.
struct Frame {
  std::uint32_t w, h;
  std::vector<float> map;
  Frame(std::uint32_t w_, std::uint32_t h_, float fill = 0.0f) : w(w_), h(h_), map(std::size_t{w_} * h_, fill) {}
  Frame& set(std::uint32_t x, std::uint32_t y, float v) {
    map[std::size_t{y} * w + x] = v;
    return *this;
  }
  Frame& box(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, float v) {
    for (std::uint32_t y = y0; y <= y1; ++y)
      for (std::uint32_t x = x0; x <= x1; ++x) set(x, y, v);
    return *this;
  }
};

Settings all_of(std::size_t n = 100) { return Settings{n, 0.0, 0.1f}; }

std::vector<Hotspot> find(const Frame& f, Settings s = all_of(), MaskView mask = std::nullopt) {
  return find_hotspots(f.map, mask, f.w, f.h, s);
}

TEST(Hotspots, NothingAboveThresholdGivesNoHotspotsAndNoRuns) {
  Frame f(8, 8, 0.05f);
  f.set(3, 3, 0.1f);  // equal to the threshold: not hot
  EXPECT_TRUE(find(f).empty());
  EXPECT_TRUE(threshold_runs(f.map, std::nullopt, 0.1f).empty());
}

TEST(Hotspots, ThresholdIsComparedInSinglePrecision) {
  Frame f(4, 1);
  f.set(0, 0, 0.1f).set(1, 0, std::nextafter(0.1f, 1.0f));
  ASSERT_EQ(find(f).size(), 1u);
  EXPECT_EQ(find(f)[0].rect_px, (std::array<std::uint32_t, 4>{1, 0, 1, 1}));
  EXPECT_EQ(threshold_runs(f.map, std::nullopt, 0.1f), (RunList{{1, 1}}));
}

TEST(Hotspots, CornerTouchingPixelsFormOneComponent) {
  // Diagonals in both directions: (0,0)-(1,1) and (5,0)-(4,1).
  Frame f(300, 300);
  f.set(0, 0, 0.5f).set(1, 1, 0.5f).set(150, 0, 0.5f).set(149, 1, 0.5f);
  auto hs = find(f);
  ASSERT_EQ(hs.size(), 2u);
  EXPECT_EQ(hs[0].area_px, 2u);
  EXPECT_EQ(hs[1].area_px, 2u);
  EXPECT_EQ(hs[0].rect_px, (std::array<std::uint32_t, 4>{0, 0, 2, 2}));
  EXPECT_EQ(hs[1].rect_px, (std::array<std::uint32_t, 4>{149, 0, 2, 2}));
}

TEST(Hotspots, MergeGapFollowsFrameSize) {
  struct Case {
    std::uint32_t w, h, gap;
  };
  for (const Case& c : {Case{1000, 400, 10}, Case{150, 150, 2}, Case{300, 300, 3}, Case{1, 1, 2}, Case{400, 1000, 10},
                        Case{199, 10, 2}, Case{3840, 2160, 38}})
    EXPECT_EQ(detail::merge_gap(c.w, c.h), c.gap) << c.w << "x" << c.h;
}

TEST(Hotspots, BoxesWithinTheGapMerge) {
  // 1000 x 400: gap 10. A box ends at column 100; another on the same rows starts at 110 or 111.
  struct Case {
    std::uint32_t start;
    std::size_t hotspots;
  };
  for (const Case& c : {Case{110, 1}, Case{111, 2}}) {
    Frame f(1000, 400);
    f.box(90, 50, 100, 52, 0.5f).box(c.start, 50, c.start + 5, 52, 0.5f);
    EXPECT_EQ(find(f).size(), c.hotspots) << c.start;
  }
  // Vertically too: rows 10 and 20 (gap 10) merge, 10 and 21 do not.
  for (const Case& c : {Case{20, 1}, Case{21, 2}}) {
    Frame f(1000, 400);
    f.set(500, 10, 0.5f).set(500, c.start, 0.5f);
    EXPECT_EQ(find(f).size(), c.hotspots) << c.start;
  }
}

TEST(Hotspots, MergedHotspotReportsTheUnionOfItsParts) {
  Frame f(100, 4);
  // Two boxes 3 columns apart (gap 2 does not reach); a bridge pixel touching the
  // second one at a corner brings the pair within the gap.
  f.box(0, 0, 1, 1, 0.5f).box(4, 2, 5, 3, 0.9f);
  f.set(3, 1, 0.2f);
  auto hs = find(f);
  ASSERT_EQ(hs.size(), 1u);
  const Hotspot& h = hs[0];
  EXPECT_EQ(h.area_px, 9u);
  EXPECT_EQ(h.rect_px, (std::array<std::uint32_t, 4>{0, 0, 6, 4}));
  EXPECT_EQ(h.pixel_runs, (Runs{{0, 2}, {100, 2}, {103, 1}, {204, 2}, {304, 2}}));
  EXPECT_DOUBLE_EQ(h.share_of_total_error, 1.0);
}

TEST(Hotspots, ComponentsMergeAcrossTheGapWithoutTouching) {
  Frame f(100, 2);
  f.set(0, 0, 0.5f).set(2, 0, 0.25f);  // gap 2: 0 + 2 >= 2
  auto hs = find(f);
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].pixel_runs, (Runs{{0, 1}, {2, 1}}));
  EXPECT_EQ(hs[0].area_px, 2u);
  EXPECT_EQ(hs[0].rect_px, (std::array<std::uint32_t, 4>{0, 0, 3, 1}));
  // mean over the box includes the cold pixel between.
  EXPECT_DOUBLE_EQ(hs[0].mean_flip, 0.75 / 3);
}

TEST(Hotspots, EqualSumsKeepScanOrder) {
  Frame f(200, 200);
  f.set(150, 10, 0.5f).set(10, 100, 0.5f).set(100, 50, 0.5f);
  auto hs = find(f);
  ASSERT_EQ(hs.size(), 3u);
  EXPECT_EQ(hs[0].rect_px[0], 150u);
  EXPECT_EQ(hs[1].rect_px[0], 100u);
  EXPECT_EQ(hs[2].rect_px[0], 10u);
}

TEST(Hotspots, FirstRootFoundStaysTheRoot) {
  // A (index 0) at (5,0), C (index 1) at row 0 far right, B (index 2) from (0,1).
  // The pixel (4,1) sees B on its left before A above-right, so A joins B and the
  // joined component ranks after C, which carries the same error.
  Frame f(40, 3);
  f.set(5, 0, 0.5f).box(20, 0, 25, 0, 0.5f).box(0, 1, 4, 1, 0.5f);
  auto hs = find(f);
  ASSERT_EQ(hs.size(), 2u);
  EXPECT_EQ(hs[0].rect_px, (std::array<std::uint32_t, 4>{20, 0, 6, 1}));
  EXPECT_EQ(hs[1].rect_px, (std::array<std::uint32_t, 4>{0, 0, 6, 2}));
  EXPECT_EQ(hs[1].area_px, 6u);
}

TEST(Hotspots, RankingByErrorSum) {
  Frame f(300, 300);
  f.box(10, 10, 11, 11, 0.2f)    // 0.8
      .box(100, 100, 100, 100, 1.0f)  // 1.0
      .box(200, 200, 202, 200, 0.3f);  // 0.9
  auto hs = find(f);
  ASSERT_EQ(hs.size(), 3u);
  EXPECT_EQ(hs[0].rect_px[0], 100u);
  EXPECT_EQ(hs[1].rect_px[0], 200u);
  EXPECT_EQ(hs[2].rect_px[0], 10u);
  // The count limit keeps the strongest.
  auto two = find(f, all_of(2));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].rect_px[0], 200u);
  EXPECT_TRUE(find(f, all_of(0)).empty());
}

TEST(Hotspots, MinimumShareFilter) {
  // A big component with 99.5 % of the error and a small one with 0.5 %.
  Frame f(300, 300);
  f.box(0, 0, 198, 0, 1.0f);  // 199
  f.set(250, 250, 1.0f);      // 1 of 200 = 0.5 %
  struct Case {
    double min_share;
    std::size_t kept;
  };
  for (const Case& c : {Case{0.01, 1}, Case{0.0, 2}, Case{0.005, 2}, Case{-1.0, 2}}) {
    auto hs = find(f, Settings{5, c.min_share, 0.1f});
    EXPECT_EQ(hs.size(), c.kept) << c.min_share;
  }
  // The share counts every usable pixel, cold ones too.
  Frame g(300, 300, 0.05f);
  g.set(10, 10, 0.5f);
  auto hs = find(g, Settings{5, 0.0, 0.1f});
  ASSERT_EQ(hs.size(), 1u);
  double total = 0;
  for (float v : g.map) total += static_cast<double>(v);
  EXPECT_EQ(hs[0].share_of_total_error, 0.5 / total);
  EXPECT_TRUE(find(g, Settings{5, 0.01, 0.1f}).empty());
}

TEST(Hotspots, PositionLabels) {
  struct Case {
    std::uint32_t w, h, x, y;
    const char* position;
  };
  const Case cases[] = {
      {3, 3, 0, 0, "top-left"},     {3, 3, 1, 0, "top-center"},    {3, 3, 2, 0, "top-right"},
      {3, 3, 0, 1, "middle-left"},  {3, 3, 1, 1, "center"},        {3, 3, 2, 1, "middle-right"},
      {3, 3, 0, 2, "bottom-left"},  {3, 3, 1, 2, "bottom-center"}, {3, 3, 2, 2, "bottom-right"},
      {2, 2, 1, 1, "bottom-right"}, {2, 2, 0, 0, "top-left"},
      // 6 wide: the centre of column 1 is 1.5, below 2; of column 2 is 2.5 -> centre third.
      {6, 1, 1, 0, "middle-left"},  {6, 1, 2, 0, "center"},        {6, 1, 3, 0, "center"},
      {6, 1, 4, 0, "middle-right"}, {1, 3, 0, 1, "center"},
  };
  for (const Case& c : cases) {
    Frame f(c.w, c.h);
    f.set(c.x, c.y, 0.5f);
    auto hs = find(f);
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].position, c.position) << c.w << "x" << c.h << " at " << c.x << "," << c.y;
  }
  Frame f(3, 3);
  f.set(0, 0, 0.5f);
  auto hs = find(f);
  EXPECT_EQ(hs[0].rect_px, (std::array<std::uint32_t, 4>{0, 0, 1, 1}));
  EXPECT_EQ(hs[0].rect_frac, (std::array<double, 4>{0.0, 0.0, 1.0 / 3, 1.0 / 3}));
  EXPECT_DOUBLE_EQ(hs[0].area_frac, 1.0 / 9);
}

TEST(Hotspots, BoundaryCentreGoesToTheLaterThird) {
  // Two-pixel boxes on the middle row; a centre exactly on 1/3 or 2/3 of the width
  // (3 wide, box [0, 1]: centre 1.0) belongs to the later third.
  struct Case {
    std::uint32_t w, x0, x1;
    const char* position;
  };
  for (const Case& c : {Case{3, 0, 1, "center"}, Case{3, 1, 2, "middle-right"}, Case{9, 2, 3, "center"},
                        Case{9, 1, 2, "middle-left"}, Case{9, 5, 6, "middle-right"}, Case{9, 4, 5, "center"}}) {
    Frame f(c.w, 3);
    f.box(c.x0, 1, c.x1, 1, 0.5f);
    auto hs = find(f);
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].position, c.position) << c.w << " " << c.x0 << ".." << c.x1;
  }
}

TEST(Hotspots, MeanAndMaxOverTheBox) {
  Frame f(10, 10);
  f.set(2, 2, 0.6f).set(3, 3, 0.6f).set(2, 3, 0.04f);  // (3,2) stays 0
  auto hs = find(f);
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_DOUBLE_EQ(hs[0].mean_flip, (static_cast<double>(0.6f) * 2 + static_cast<double>(0.04f)) / 4);
  EXPECT_DOUBLE_EQ(hs[0].max_flip, static_cast<double>(0.6f));

  // Negative values around a hot pixel: max starts from 0, mean can go below the threshold.
  Frame g(3, 1, -0.5f);
  g.set(1, 0, -0.25f);
  auto neg = find(g, Settings{5, 0.0, -0.3f});
  ASSERT_EQ(neg.size(), 1u);
  EXPECT_EQ(neg[0].max_flip, 0.0);
  EXPECT_DOUBLE_EQ(neg[0].mean_flip, -0.25);
  EXPECT_EQ(neg[0].share_of_total_error, 0.0);  // total error not above 0
}

TEST(Hotspots, MaskedAndNonFinitePixelsAreInvisible) {
  Frame f(10, 1);
  f.set(1, 0, 0.5f).set(2, 0, 0.9f).set(3, 0, 0.5f).set(5, 0, kNaN).set(6, 0, kInf).set(8, 0, 0.7f);
  std::vector<std::uint8_t> mask(10, 0);
  mask[2] = 1;  // hot but masked
  mask[8] = 1;
  auto hs = find(f, all_of(), std::span<const std::uint8_t>(mask));
  ASSERT_EQ(hs.size(), 1u);  // (1) and (3) merge across the masked pixel
  EXPECT_EQ(hs[0].pixel_runs, (Runs{{1, 1}, {3, 1}}));
  EXPECT_EQ(hs[0].area_px, 2u);
  EXPECT_DOUBLE_EQ(hs[0].mean_flip, 0.5);  // the masked 0.9 is left out of the box
  EXPECT_DOUBLE_EQ(hs[0].max_flip, 0.5);
  EXPECT_DOUBLE_EQ(hs[0].share_of_total_error, 1.0);  // masked and non-finite values are not in the total
  EXPECT_EQ(threshold_runs(f.map, std::span<const std::uint8_t>(mask), 0.1f), (RunList{{1, 1}, {3, 1}}));
  EXPECT_EQ(threshold_runs(f.map, std::nullopt, 0.1f), (RunList{{1, 3}, {8, 1}}));
}

TEST(Hotspots, ThresholdRunsContinueAcrossRows) {
  Frame f(4, 3);
  f.set(3, 0, 0.5f).set(0, 1, 0.5f).set(1, 1, 0.5f).set(3, 2, 0.5f);
  EXPECT_EQ(threshold_runs(f.map, std::nullopt, 0.1f), (RunList{{3, 3}, {11, 1}}));
  // The hotspot's own runs join the same way.
  auto hs = find(f);
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].pixel_runs, (Runs{{3, 3}, {11, 1}}));
}

TEST(Hotspots, ThresholdRunsOverBlocksOfZerosEqualThePixelWalk) {
  // Maps mostly of zeros (blocks of them are passed over whole when zeros are
  // cold), with signed zeros, values beside and across block edges, NaN and
  // masked pixels; and a negative threshold, where zeros are hot.
  const auto plain = [](std::span<const float> map, MaskView mask, float threshold) {
    RunList runs;
    for (std::size_t i = 0; i < map.size(); ++i) {
      const float v = map[i];
      if (!std::isfinite(v) || !(v > threshold) || (mask && (*mask)[i] != 0)) continue;
      const auto at = static_cast<std::uint32_t>(i);
      if (!runs.empty() && runs.back().first + runs.back().second == at)
        ++runs.back().second;
      else
        runs.emplace_back(at, 1);
    }
    return runs;
  };
  std::mt19937 rng(41);
  for (const std::size_t n : {std::size_t{15}, std::size_t{16}, std::size_t{17}, std::size_t{250}, std::size_t{4099}})
    for (const float threshold : {0.1f, 0.0f, -0.0f, -0.25f})
      for (int trial = 0; trial < 4; ++trial) {
        std::vector<float> map(n, 0.0f);
        std::vector<std::uint8_t> mask(n, 0);
        for (std::size_t i = 0; i < n; ++i) {
          const unsigned r = rng() % 40;
          map[i] = r == 0 ? 0.5f : r == 1 ? -0.0f : r == 2 ? kNaN : r == 3 ? -0.5f : r == 4 ? 1e-30f : 0.0f;
          mask[i] = rng() % 23 == 0;
        }
        // A run across the edge of the first two blocks and one at the end.
        if (n > 17) map[15] = map[16] = 0.75f;
        map[n - 1] = 0.3f;
        const MaskView masked = std::span<const std::uint8_t>(mask);
        EXPECT_EQ(threshold_runs(map, std::nullopt, threshold), plain(map, std::nullopt, threshold))
            << n << " " << threshold;
        EXPECT_EQ(threshold_runs(map, masked, threshold), plain(map, masked, threshold)) << n << " " << threshold;
      }
}

TEST(Hotspots, SevereComponent) {
  struct Case {
    const char* what;
    int pixels;  // filled row-major inside an 8 x 8 block area
    std::uint32_t min_pixels;
    double level;
    float value;
    bool expect;
  };
  const Case cases[] = {
      {"4x4 block, 16 needed", 16, 16, 0.5, 0.6f, true},
      {"15 pixels, 16 needed", 15, 16, 0.5, 0.6f, false},
      {"value equal to level qualifies", 16, 16, 0.5, 0.5f, true},
      {"below level", 16, 16, 0.5, 0.49f, false},
      {"minimum 0 behaves as 1", 1, 0, 0.5, 0.6f, true},
      {"no pixel, minimum 0", 0, 0, 0.5, 0.6f, false},
  };
  for (const Case& c : cases) {
    Frame f(8, 8);
    for (int k = 0; k < c.pixels; ++k) f.set(2 + k % 4, 2 + k / 4, c.value);
    EXPECT_EQ(has_severe_component(f.map, std::nullopt, f.w, f.h, c.min_pixels, c.level), c.expect) << c.what;
  }
  // Diagonal links count; separate areas do not add up.
  Frame d(6, 6);
  for (std::uint32_t k = 0; k < 6; ++k) d.set(k, k, 0.9f);
  EXPECT_TRUE(has_severe_component(d.map, std::nullopt, 6, 6, 6, 0.5));
  Frame s(9, 1);
  s.box(0, 0, 3, 0, 0.9f).box(5, 0, 8, 0, 0.9f);
  EXPECT_FALSE(has_severe_component(s.map, std::nullopt, 9, 1, 5, 0.5));
  EXPECT_TRUE(has_severe_component(s.map, std::nullopt, 9, 1, 4, 0.5));
  // Masked and non-finite pixels break an area.
  Frame m(5, 1, 0.9f);
  m.set(2, 0, kInf);
  EXPECT_FALSE(has_severe_component(m.map, std::nullopt, 5, 1, 3, 0.5));
  std::vector<std::uint8_t> mask(5, 0);
  mask[0] = 1;
  Frame m2(5, 1, 0.9f);
  EXPECT_FALSE(has_severe_component(m2.map, std::span<const std::uint8_t>(mask), 5, 1, 5, 0.5));
  EXPECT_TRUE(has_severe_component(m2.map, std::span<const std::uint8_t>(mask), 5, 1, 4, 0.5));
}

TEST(Hotspots, InputsThatDoNotAgree) {
  Frame f(4, 4, 0.9f);
  std::vector<std::uint8_t> short_mask(15, 0), empty_mask;
  const std::span<const std::uint8_t> sm(short_mask), em(empty_mask);
  EXPECT_TRUE(find(f, all_of(), sm).empty());
  EXPECT_TRUE(threshold_runs(f.map, sm, 0.1f).empty());
  EXPECT_FALSE(has_severe_component(f.map, sm, 4, 4, 1, 0.5));
  EXPECT_TRUE(find(f, all_of(), em).empty());
  EXPECT_TRUE(threshold_runs(f.map, em, 0.1f).empty());
  // Wrong sizes or an empty frame.
  EXPECT_TRUE(find_hotspots(f.map, std::nullopt, 4, 3, all_of()).empty());
  EXPECT_TRUE(find_hotspots(f.map, std::nullopt, 0, 4, all_of()).empty());
  EXPECT_FALSE(has_severe_component(f.map, std::nullopt, 5, 4, 1, 0.5));
  EXPECT_FALSE(has_severe_component({}, std::nullopt, 0, 0, 1, 0.5));
  EXPECT_TRUE(find_hotspots({}, std::nullopt, 0, 0, all_of()).empty());
}

// ---- the record -----------------------------------------------------------------------------

TEST(HotspotRecord, WrittenWithoutEmptyRunsAndReadBack) {
  Hotspot h;
  h.rect_px = {1, 2, 3, 4};
  h.rect_frac = {0.25, 0.5, 0.75, 1.0};
  h.area_px = 4294967296ull;
  h.area_frac = 0.5;
  h.mean_flip = 0.125;
  h.max_flip = 1;
  h.share_of_total_error = 0.75;
  h.position = "center";
  EXPECT_EQ(json::to_compact(h), R"({"rect_px":[1,2,3,4],"rect_frac":[0.25,0.5,0.75,1.0],"area_px":4294967296,)"
                                 R"("area_frac":0.5,"mean_flip":0.125,"max_flip":1.0,"share_of_total_error":0.75,)"
                                 R"("position":"center"})");
  h.pixel_runs = {{7, 2}};
  EXPECT_TRUE(json::to_compact(h).starts_with(R"({"pixel_runs":[[7,2]],"rect_px")"));
  auto back = json::from_value<Hotspot>(json::to_value(h));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, h);
}

TEST(HotspotRecord, ReadingRules) {
  const std::string tail = R"("rect_px":[0,0,1,1],"rect_frac":[0,0,1,1],"area_px":1,"area_frac":1,"mean_flip":0.5,)"
                           R"("max_flip":0.5,"share_of_total_error":1,"position":"center")";
  const testing_records::ReadCase cases[] = {
      {"without pixel runs", "{" + tail + "}", ""},
      {"with runs", R"({"pixel_runs":[[0,1]],)" + tail + "}", ""},
      {"extra key", "{" + tail + R"(,"note":[{"a":1}]})", ""},
      {"run of one number", R"({"pixel_runs":[[0]],)" + tail + "}", "invalid length 1"},
      {"run of three numbers", R"({"pixel_runs":[[0,1,2]],)" + tail + "}", "trailing characters"},
      {"rect of three", R"({"rect_px":[0,0,1],"rect_frac":[0,0,1,1]})", "invalid length 3"},
      {"start beyond u32", R"({"pixel_runs":[[4294967296,1]],)" + tail + "}", "invalid value"},
      {"missing position", R"({"rect_px":[0,0,1,1],"rect_frac":[0,0,1,1],"area_px":1,"area_frac":1,)"
                           R"("mean_flip":0.5,"max_flip":0.5,"share_of_total_error":1})",
       "missing field `position`"},
      {"repeated key", "{" + tail + R"(,"area_px":1})", "duplicate field `area_px`"},
      {"positional nine", R"([[[0,1]],[0,0,1,1],[0,0,1,1],1,1,0.5,0.5,1,"center"])", ""},
      {"positional empty", "[]", "invalid length 1"},
      {"positional eight", R"([[],[0,0,1,1],[0,0,1,1],1,1,0.5,0.5,1])", "invalid length 8"},
      {"null", "null", "invalid type: null"},
  };
  testing_records::check_reads<Hotspot>(cases);
  auto keyed = json::from_text<Hotspot>("{" + tail + "}");
  ASSERT_TRUE(keyed.has_value());
  EXPECT_TRUE(keyed->pixel_runs.empty());
  // A double written as null for a non-finite value reads back as NaN.
  auto nan = json::from_text<Hotspot>(R"({"rect_px":[0,0,1,1],"rect_frac":[0,0,1,1],"area_px":1,"area_frac":1,)"
                                      R"("mean_flip":null,"max_flip":0.5,"share_of_total_error":1,"position":"x"})");
  ASSERT_TRUE(nan.has_value()) << nan.error().to_string();
  EXPECT_TRUE(std::isnan(nan->mean_flip));
}

// ---- the merge against its literal form ----------------------------------------------------

// Takes the first close pair from the start, merges, moves the last element into
// the hole and starts over: the rule as written, cubic in the number of components.
void merge_literal(std::vector<detail::Ranked>& list, std::uint32_t gap) {
restart:
  for (std::size_t a = 0; a < list.size(); ++a)
    for (std::size_t b = a + 1; b < list.size(); ++b) {
      if (!detail::close(list[a].comp, list[b].comp, gap)) continue;
      detail::absorb(list[a].comp, list[b].comp);
      list[a].labels.insert(list[a].labels.end(), list[b].labels.begin(), list[b].labels.end());
      if (b + 1 != list.size()) list[b] = std::move(list.back());
      list.pop_back();
      goto restart;
    }
}

void expect_same(const std::vector<detail::Ranked>& got, const std::vector<detail::Ranked>& want,
                 const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto &g = got[i].comp, &w = want[i].comp;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(g.error_sum), std::bit_cast<std::uint64_t>(w.error_sum)) << what << " #" << i;
    EXPECT_EQ(g.count, w.count) << what << " #" << i;
    EXPECT_EQ((std::array{g.min_x, g.min_y, g.max_x, g.max_y}), (std::array{w.min_x, w.min_y, w.max_x, w.max_y}))
        << what << " #" << i;
    EXPECT_EQ(got[i].labels, want[i].labels) << what << " #" << i;
  }
}

// The total error is the plain sum, in map order, of the finite values the
// mask keeps, to the bit, and every row stretch of hot pixels has a run label: zeros of both signs, runs of zeros,
// negatives that bring the sum back to zero, infinities and not-a-number (left out), masked.
TEST(HotspotLabels, TotalErrorIsThePlainSumInMapOrder) {
  std::mt19937 rng(33);
  const float pool[] = {0.0f, -0.0f, 0.25f, -0.25f, 0.7f, 1e-30f, kInf, std::numeric_limits<float>::quiet_NaN()};
  for (int round = 0; round < 400; ++round) {
    const std::uint32_t w = 1 + rng() % 70, h = 1 + rng() % 9;
    const std::uint32_t rate = round % 4 < 2 ? 3 : 60;  // one pixel in `rate` is drawn from the pool
    const float threshold = round % 8 == 7 ? -0.1f : 0.2f;  // below zero, zeros are hot
    Frame f(w, h);
    std::vector<std::uint8_t> out(f.map.size());  // nonzero: masked out
    for (std::size_t i = 0; i < f.map.size(); ++i) {
      f.map[i] = rng() % rate == 0 ? pool[rng() % std::size(pool)] : (rng() % 2 ? 0.0f : -0.0f);
      out[i] = rng() % 5 == 0;
    }
    const bool masked = round % 2 == 1;
    double want = 0;
    for (std::size_t i = 0; i < f.map.size(); ++i)
      if (std::isfinite(f.map[i]) && (!masked || out[i] == 0)) want += static_cast<double>(f.map[i]);
    const MaskView mask = masked ? MaskView(out) : std::nullopt;
    const auto labelled = detail::label_components(f.map, mask, w, h, threshold);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(labelled.total_error), std::bit_cast<std::uint64_t>(want)) << "round " << round;
    std::size_t stretches = 0;
    bool after_hot = false;
    for (std::size_t i = 0; i < f.map.size(); ++i) {
      const bool hot = std::isfinite(f.map[i]) && (!masked || out[i] == 0) && f.map[i] > threshold;
      stretches += hot && (i % w == 0 || !after_hot);
      after_hot = hot;
    }
    ASSERT_EQ(labelled.run_labels.size(), stretches) << "round " << round;
    for (std::uint32_t l : labelled.run_labels) ASSERT_NE(l, 0u) << "round " << round;
  }
}

// ---- the labelling against a label plane ---------------------------------------------------

// The labelling as first written: a label for every pixel of the map, no zero
// blocks passed over, every pixel relabelled by its root at the end.
struct PlaneLabels {
  std::vector<std::uint32_t> labels;  // per pixel: 0, or the 1-based label of its root
  std::vector<detail::Ranked> roots;
  double total_error = 0;
};

PlaneLabels label_plane(const std::vector<float>& map, MaskView mask, std::uint32_t w, std::uint32_t h,
                        float threshold) {
  PlaneLabels out;
  out.labels.assign(map.size(), 0);
  std::vector<detail::Comp> comps;
  const auto root_of = [&](std::uint32_t c) {
    while (comps[c].parent != c) c = comps[c].parent;
    return c;
  };
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t i = std::size_t{y} * w + x;
      const float v = map[i];
      if (!std::isfinite(v) || (mask && (*mask)[i] != 0)) continue;
      out.total_error += static_cast<double>(v);
      if (!(v > threshold)) continue;
      std::vector<std::size_t> neighbours;
      if (x > 0) neighbours.push_back(i - 1);
      if (y > 0) {
        if (x > 0) neighbours.push_back(i - w - 1);
        neighbours.push_back(i - w);
        if (x + 1 < w) neighbours.push_back(i - w + 1);
      }
      std::optional<std::uint32_t> root;
      for (std::size_t n : neighbours) {
        if (out.labels[n] == 0) continue;
        const std::uint32_t r = root_of(out.labels[n] - 1);
        if (!root) {
          root = r;
        } else if (r != *root) {
          comps[r].parent = *root;
          detail::absorb(comps[*root], comps[r]);
        }
      }
      if (!root) {
        root = static_cast<std::uint32_t>(comps.size());
        comps.push_back(detail::Comp{0, 0.0, *root, x, y, x, y});
      }
      detail::Comp& c = comps[*root];
      c.count += 1;
      c.error_sum += static_cast<double>(v);
      c.min_x = std::min(c.min_x, x);
      c.max_x = std::max(c.max_x, x);
      c.max_y = std::max(c.max_y, y);
      out.labels[i] = *root + 1;
    }
  for (auto& l : out.labels)
    if (l != 0) l = root_of(l - 1) + 1;
  for (std::uint32_t i = 0; i < comps.size(); ++i)
    if (comps[i].parent == i) out.roots.push_back({comps[i], {i + 1}});
  return out;
}

// find_hotspots's steps after the labelling, with the pixel runs read off the plane.
struct PlaneHotspot {
  detail::Comp comp;
  Runs runs;
};

std::vector<PlaneHotspot> plane_hotspots(const PlaneLabels& plane, std::uint32_t w, std::uint32_t h, const Settings& s) {
  auto list = plane.roots;
  detail::rank(list);
  detail::merge_close(list, detail::merge_gap(w, h));
  detail::rank(list);
  const double total = plane.total_error;
  if (s.min_share > 0 && total > 0)
    std::erase_if(list, [&](const detail::Ranked& r) { return !(r.comp.error_sum / total >= s.min_share); });
  if (list.size() > s.count) list.resize(s.count);
  std::vector<PlaneHotspot> out;
  for (const auto& r : list) {
    PlaneHotspot p{r.comp, {}};
    for (std::size_t i = 0; i < plane.labels.size(); ++i) {
      if (std::find(r.labels.begin(), r.labels.end(), plane.labels[i]) == r.labels.end()) continue;
      const auto index = static_cast<std::uint32_t>(i);
      if (!p.runs.empty() && p.runs.back()[0] + p.runs.back()[1] == index)
        ++p.runs.back()[1];
      else
        p.runs.push_back({index, 1});
    }
    out.push_back(std::move(p));
  }
  return out;
}

// The two-row labelling and find_hotspots against the plane: the same total and
// roots to the bit, one run label per row stretch of hot pixels holding the
// plane's label, and the same hotspots with the same pixel runs.
void expect_as_plane(const Frame& f, MaskView mask, float threshold, const std::string& what) {
  SCOPED_TRACE(what);
  const PlaneLabels plane = label_plane(f.map, mask, f.w, f.h, threshold);
  const detail::Labelled got = detail::label_components(f.map, mask, f.w, f.h, threshold);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(got.total_error), std::bit_cast<std::uint64_t>(plane.total_error));
  ASSERT_EQ(got.roots.size(), plane.roots.size());
  for (std::size_t k = 0; k < got.roots.size(); ++k) {
    const auto &g = got.roots[k].comp, &p = plane.roots[k].comp;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(g.error_sum), std::bit_cast<std::uint64_t>(p.error_sum)) << "root " << k;
    EXPECT_EQ((std::array<std::uint64_t, 6>{g.count, g.parent, g.min_x, g.min_y, g.max_x, g.max_y}),
              (std::array<std::uint64_t, 6>{p.count, p.parent, p.min_x, p.min_y, p.max_x, p.max_y}))
        << "root " << k;
    EXPECT_EQ(got.roots[k].labels, plane.roots[k].labels) << "root " << k;
  }
  std::vector<std::uint32_t> stretch_labels;
  for (std::size_t i = 0; i < plane.labels.size(); ++i)
    if (plane.labels[i] != 0 && (i % f.w == 0 || plane.labels[i - 1] == 0)) stretch_labels.push_back(plane.labels[i]);
  EXPECT_EQ(std::vector<std::uint32_t>(got.run_labels.begin(), got.run_labels.end()), stretch_labels);

  for (const Settings& s : {Settings{1000, 0.0, threshold}, Settings{2, 0.05, threshold}}) {
    const auto want = plane_hotspots(plane, f.w, f.h, s);
    const auto hs = find_hotspots(f.map, mask, f.w, f.h, s);
    ASSERT_EQ(hs.size(), want.size()) << "count " << s.count;
    for (std::size_t k = 0; k < hs.size(); ++k) {
      const detail::Comp& c = want[k].comp;
      EXPECT_EQ(hs[k].pixel_runs, want[k].runs) << "count " << s.count << " #" << k;
      EXPECT_EQ(hs[k].area_px, c.count) << "count " << s.count << " #" << k;
      EXPECT_EQ(hs[k].rect_px, (std::array<std::uint32_t, 4>{c.min_x, c.min_y, c.max_x - c.min_x + 1,
                                                              c.max_y - c.min_y + 1}))
          << "count " << s.count << " #" << k;
      const double share = plane.total_error > 0 ? c.error_sum / plane.total_error : 0.0;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(hs[k].share_of_total_error), std::bit_cast<std::uint64_t>(share))
          << "count " << s.count << " #" << k;
    }
  }
}

TEST(HotspotLabels, TwoRowLabellingMatchesThePlane) {
  struct Case {
    const char* what;
    Frame frame;
    std::vector<std::uint8_t> mask;  // empty: no mask
    float threshold = 0.1f;
  };
  std::vector<Case> cases;
  {  // Arms of U shapes that meet only at their bottoms, the later one nested in
     // the earlier: the unions come rows after the arms were labelled.
    Frame f(60, 12);
    f.box(2, 0, 2, 9, 0.5f).box(20, 0, 20, 9, 0.25f).box(2, 10, 20, 10, 0.75f);
    f.box(6, 2, 6, 7, 0.3f).box(12, 3, 12, 7, 0.9f).box(6, 8, 12, 8, 0.4f);
    f.box(40, 1, 40, 6, 0.5f).box(44, 0, 44, 6, 0.5f).box(48, 2, 48, 6, 0.5f).box(41, 7, 47, 7, 0.5f);
    cases.push_back({"U shapes joined late", f, {}});
  }
  {  // Stairs both ways, and a join through an above-right neighbour after a left one.
    Frame f(40, 10);
    for (std::uint32_t k = 0; k < 8; ++k) f.set(k, k, 0.5f).set(30 - k, k, 0.6f).set(17 + (k % 2), k, 0.7f);
    f.set(5, 0, 0.5f).box(0, 1, 4, 1, 0.5f);
    cases.push_back({"diagonal contacts only", f, {}});
  }
  {  // The last pixel of a row and the first of the next are neighbours in index
     // order, not in the image.
    Frame f(9, 6);
    f.box(0, 0, 0, 5, 0.5f).box(8, 0, 8, 5, 0.6f).set(7, 2, 0.4f).set(1, 3, 0.4f);
    cases.push_back({"left and right edges", f, {}});
  }
  {
    Frame f(20, 5);
    f.box(0, 0, 19, 4, 0.5f);
    f.set(3, 1, kNaN).set(4, 1, kInf).set(5, 1, -kInf).box(10, 0, 10, 4, kNaN);
    std::vector<std::uint8_t> mask(f.map.size(), 0);
    for (std::uint32_t y = 0; y < 5; ++y) mask[std::size_t{y} * 20 + 15] = 1;
    mask[2 * 20 + 4] = 1;
    cases.push_back({"masked and non-finite pixels cut", f, mask});
  }
  {  // Zero blocks of both signs, hot pixels at the blocks' first and last places,
     // and negatives bringing the total back to zero.
    Frame f(50, 6);
    for (std::uint32_t x = 16; x < 32; ++x) f.set(x, 2, -0.0f);
    f.set(15, 1, 0.5f).set(16, 2, 0.5f).set(31, 3, 0.5f).set(32, 4, 0.5f).set(47, 0, 0.5f).set(49, 5, -0.5f);
    f.set(48, 5, 1e-30f);
    cases.push_back({"zero blocks", f, {}});
    cases.push_back({"zero blocks, zeros hot", f, {}, -0.1f});
  }
  {
    Frame f(33, 17);
    for (std::uint32_t y = 0; y < f.h; ++y)
      for (std::uint32_t x = (y % 2); x < f.w; x += 2) f.set(x, y, 0.2f + 0.01f * static_cast<float>(x % 7));
    cases.push_back({"checkerboard", f, {}});
    Frame g(33, 17);  // every other column: one-pixel runs, no diagonal contacts
    for (std::uint32_t y = 0; y < g.h; ++y)
      for (std::uint32_t x = 0; x < g.w; x += 2) g.set(x, y, 0.3f);
    cases.push_back({"every other column", g, {}});
  }
  {
    Frame row(300, 1);
    row.box(0, 0, 3, 0, 0.5f).box(5, 0, 5, 0, 0.7f).box(100, 0, 140, 0, 0.2f).set(299, 0, 0.9f);
    cases.push_back({"one row", row, {}});
    Frame col(1, 300);
    col.box(0, 0, 0, 3, 0.5f).box(0, 5, 0, 5, 0.7f).box(0, 100, 0, 140, 0.2f).set(0, 299, 0.9f);
    cases.push_back({"one column", col, {}});
  }
  {  // Isolated pixels every third place both ways, chained together by the merge.
    Frame f(256, 256);
    for (std::uint32_t y = 0; y < f.h; y += 3)
      for (std::uint32_t x = 0; x < f.w; x += 3 + (y % 2)) f.set(x, y, 0.9f);
    f.box(250, 250, 255, 255, 0.0f).set(255, 255, 0.95f);
    cases.push_back({"lattice", f, {}});
  }
  {  // Noise with a mask and every kind of value.
    std::mt19937 rng(33);
    const float pool[] = {0.0f, -0.0f, 0.25f, -0.25f, 0.7f, 1e-30f, kInf, kNaN, 0.15f, 0.9f};
    for (int round = 0; round < 60; ++round) {
      Frame f(1 + rng() % 70, 1 + rng() % 20);
      const std::uint32_t rate = round % 3 == 0 ? 2 : 9;
      std::vector<std::uint8_t> mask(round % 2 == 1 ? f.map.size() : 0);
      for (std::size_t i = 0; i < f.map.size(); ++i)
        if (rng() % rate == 0) f.map[i] = pool[rng() % std::size(pool)];
      for (auto& m : mask) m = rng() % 6 == 0;
      cases.push_back({"noise", f, mask, round % 8 == 7 ? -0.1f : 0.2f});
    }
  }
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    const MaskView mask = c.mask.empty() ? MaskView(std::nullopt) : MaskView(c.mask);
    expect_as_plane(c.frame, mask, c.threshold, std::string(c.what) + " (case " + std::to_string(n) + ")");
    if (HasFailure()) return;
  }
}

TEST(HotspotMerge, MatchesTheLiteralMergeOnRandomMaps) {
  std::mt19937 rng(20240611);
  const float levels[] = {0.0f, 0.0f, 0.0f, 0.3f, 0.6f, 0.6f, 0.9f, 0.125f};
  for (int round = 0; round < 400; ++round) {
    const std::uint32_t w = 1 + rng() % 48, h = 1 + rng() % 48;
    const std::uint32_t density = 2 + rng() % 14;  // one pixel in `density` is touched
    Frame f(w, h);
    for (auto& v : f.map)
      if (rng() % density == 0) v = levels[rng() % std::size(levels)];
    auto labelled = detail::label_components(f.map, std::nullopt, w, h, 0.2f);
    auto list = labelled.roots;
    detail::rank(list);
    auto want = list;
    const std::uint32_t gap = round % 3 == 0 ? 1 + rng() % 6 : detail::merge_gap(w, h);
    merge_literal(want, gap);
    detail::merge_close(list, gap);
    expect_same(list, want, "round " + std::to_string(round));
    if (HasFailure()) return;
  }
}

TEST(HotspotMerge, MatchesTheLiteralMergeOnRandomBoxLists) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    const std::size_t n = 1 + rng() % 160;
    const std::uint32_t extent = 20 + rng() % 2000;
    const std::uint32_t gap = 1 + rng() % 40;
    std::vector<detail::Ranked> list;
    for (std::size_t i = 0; i < n; ++i) {
      detail::Comp c;
      c.min_x = rng() % extent;
      c.min_y = rng() % extent;
      c.max_x = c.min_x + rng() % (rng() % 4 == 0 ? 200 : 6);
      c.max_y = c.min_y + rng() % 6;
      c.count = 1 + rng() % 9;
      c.error_sum = static_cast<double>(rng() % 5) * 0.1 + static_cast<double>(rng() % 3) * 1e-9;
      list.push_back({c, {static_cast<std::uint32_t>(i + 1)}});
    }
    detail::rank(list);
    auto want = list;
    merge_literal(want, gap);
    detail::merge_close(list, gap);
    expect_same(list, want, "round " + std::to_string(round));
    if (HasFailure()) return;
  }
}

TEST(HotspotMerge, SaturatingGapAtTheEdgeOfTheCoordinateRange) {
  const std::uint32_t big = std::numeric_limits<std::uint32_t>::max();
  detail::Comp a{1, 1.0, 0, big - 1, 0, big - 1, 0}, b{1, 0.5, 0, 0, 0, 0, 0}, c{1, 0.5, 0, big - 3, 0, big - 3, 0};
  EXPECT_FALSE(detail::close(a, b, 10));
  EXPECT_TRUE(detail::close(a, c, 2));
  EXPECT_TRUE(detail::close(c, a, 2));
  std::vector<detail::Ranked> list{{a, {1}}, {b, {2}}, {c, {3}}};
  auto want = list;
  merge_literal(want, 2);
  detail::merge_close(list, 2);
  expect_same(list, want, "edge");
  EXPECT_EQ(list.size(), 2u);
}

}  // namespace
}  // namespace quorvex::hotspots

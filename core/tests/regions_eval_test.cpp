/*
 * Checks `detail::evaluate_with`, which takes a report entry, the measured error map with its
 * whole-frame statistics, an optional pixel mask and the region settings. It fills the entry's
 * masked fraction and per-region results, and returns either a summary together with the mask it
 * used or an invalid-configuration error. The fixed 10 x 10 ramp lets each expected mean, max and
 * fraction be worked out by hand. The last test writes a region result to compact JSON and reads
 * it back, with a NaN value travelling as null.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "regions/regions_eval.hpp"
#include "report/report.hpp"

namespace quorvex::regions {
namespace {

using report::Metric;
using report::Status;

// Planted in the map to show that a NaN pixel carries through to a region's value.
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// A 10 x 10 error map whose pixel (x, y) holds (y * 10 + x) / 100.
struct Fixture {
  std::uint32_t w = 10, h = 10;
  std::vector<float> map;
  // Index i is y * 10 + x, so pixel (2, 1) holds 0.12, and the whole-map mean is 49.5 / 100 =
  // 0.495.
  Fixture() : map(100) {
    for (std::size_t i = 0; i < map.size(); ++i) map[i] = static_cast<float>(i) / 100.0f;
  }
  // Pairs the map with statistics taken from `masked_stats` with no mask over the full frame. The
  // result is dereferenced directly, so the fixture depends on those statistics always being
  // present for this map.
  detail::Measured measured() const {
    return detail::Measured{map, *detail::masked_stats(map, std::nullopt, w, h, PixelRect{0, 0, w, h})};
  }
};

// A metric of -1 gives the region no metric of its own, so it uses the entry's metric. In these
// cases 0 selects Mean and 3 selects Max.
detail::RegionEntry region(std::string name, Rect rect, std::optional<double> threshold = std::nullopt,
                           int metric = -1, std::optional<std::string> glob = std::nullopt) {
  return detail::RegionEntry{std::move(name), std::move(glob), rect, threshold, metric};
}

// Each entry is for the file a.png, with threshold 0.01 and the given metric.
report::Entry entry(Metric metric = Metric::Mean) { return report::Entry::start("a.png", metric, 0.01); }

// Sets rows [from, to) at ten pixels per row, so rows_masked(0, 5) sets indexes 0 to 49.
PixelMask rows_masked(std::uint32_t from, std::uint32_t to) {
  PixelMask m(100, 0);
  for (std::uint32_t i = from * 10; i < to * 10; ++i) m[i] = 1;
  return m;
}

// When no regions are configured, any results already on the entry are cleared. The masked
// fraction stays unset because no mask was given.
TEST(RegionEvaluation, WithoutMaskTheSummaryIsTheComparisonsOwn) {
  Fixture f;
  auto e = entry();
  e.regions = {report::RegionResult{}};  // replaced
  auto ev = detail::evaluate_with(e, f.measured(), std::nullopt, {});
  ASSERT_TRUE(ev.has_value()) << ev.error().to_string();
  EXPECT_FALSE(ev->mask.has_value());
  EXPECT_EQ(ev->summary.mean, f.measured().metrics.mean);
  EXPECT_EQ(ev->summary.p99, f.measured().metrics.p99);
  EXPECT_EQ(ev->summary.width, 10u);
  EXPECT_FALSE(e.masked_fraction.has_value());
  EXPECT_TRUE(e.regions.empty());
}

// An all-zero mask still counts as present: the fraction is 0 and the mean stays 0.495. Masking
// the top half leaves the values 0.50 to 0.99, whose mean is 0.745. In both cases the summary
// keeps the full frame width of 10.
TEST(RegionEvaluation, MaskedSummaryAndFraction) {
  Fixture f;
  struct Case {
    const char* what;
    PixelMask mask;
    double fraction;
    double mean;
  };
  const Case cases[] = {
      {"zeros: present, through the masked path", PixelMask(100, 0), 0.0, 0.495},
      {"top half masked", rows_masked(0, 5), 0.5, 0.745},
  };
  for (const Case& c : cases) {
    auto e = entry();
    auto ev = detail::evaluate_with(e, f.measured(), c.mask, {});
    ASSERT_TRUE(ev.has_value()) << c.what;
    EXPECT_EQ(e.masked_fraction, c.fraction) << c.what;
    EXPECT_NEAR(ev->summary.mean, c.mean, 1e-6) << c.what;
    EXPECT_EQ(ev->summary.width, 10u) << c.what;
    EXPECT_EQ(ev->mask, c.mask) << c.what;
  }
  // When nothing is left to measure, the result is an error rather than an empty summary.
  auto e = entry();
  auto all = detail::evaluate_with(e, f.measured(), PixelMask(100, 1), {});
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().to_string(), "invalid configuration: every pixel is masked");
}

TEST(RegionEvaluation, RegionResults) {
  Fixture f;
  // The region [0.1, 0.1, 0.2, 0.2] holds pixels 11, 12, 21, 22: mean 0.165, max 0.22.
  const Rect small{0.1, 0.1, 0.2, 0.2};
  // Adds the four float pixels as doubles in index order, starting from -0.0. EXPECT_DOUBLE_EQ
  // then compares within a few units in the last place.
  const double mean = ((((-0.0 + f.map[11]) + f.map[12]) + f.map[21]) + f.map[22]) / 4.0;
  struct Case {
    const char* what;
    detail::RegionEntry r;
    Metric entry_metric;
    std::optional<Status> status;
    Metric metric;
    double value;
  };
  // A value equal to the threshold passes and one above it fails. With no threshold there is no
  // status at all. For P99, the four values 0.11 to 0.22 give 0.22.
  const Case cases[] = {
      {"informational", region("r", small), Metric::Mean, std::nullopt, Metric::Mean, mean},
      {"value equal to threshold passes", region("r", small, static_cast<double>(f.map[22]), 3), Metric::Mean,
       Status::Pass, Metric::Max, static_cast<double>(f.map[22])},
      {"value above threshold fails", region("r", small, 0.2, 3), Metric::Mean, Status::Fail, Metric::Max,
       static_cast<double>(f.map[22])},
      {"entry's metric when none given", region("r", small, 1.0), Metric::P99, Status::Pass, Metric::P99,
       static_cast<double>(f.map[22])},
      {"region's own metric", region("r", small, 1.0, 0), Metric::Max, Status::Pass, Metric::Mean, mean},
  };
  for (const Case& c : cases) {
    auto e = entry(c.entry_metric);
    // The braces build Settings from the region list, an empty second member and false.
    ASSERT_TRUE(detail::evaluate_with(e, f.measured(), std::nullopt, {{c.r}, {}, false}).has_value()) << c.what;
    ASSERT_EQ(e.regions.size(), 1u) << c.what;
    const auto& got = e.regions[0];
    EXPECT_EQ(got.name, "r");
    // rect_px is {x, y, width, height} in pixels, so the 0.1 to 0.3 fractions of a 10-pixel side
    // give 1 and 2.
    EXPECT_EQ(got.rect_px, (std::array<std::uint32_t, 4>{1, 1, 2, 2})) << c.what;
    EXPECT_EQ(got.status, c.status) << c.what;
    EXPECT_EQ(got.metric_used, c.metric) << c.what;
    EXPECT_EQ(got.threshold, c.r.threshold) << c.what;
    EXPECT_DOUBLE_EQ(got.value, c.value) << c.what;
    EXPECT_EQ(got.metrics.width, 2u) << c.what;
    EXPECT_EQ(got.metrics.height, 2u) << c.what;
  }
}

TEST(RegionEvaluation, NotANumberAndFullyMaskedRegions) {
  Fixture f;
  f.map[11] = kNaNf;
  // A NaN in the region makes its mean NaN, which fails its threshold.
  auto e = entry();
  ASSERT_TRUE(detail::evaluate_with(e, f.measured(), std::nullopt, {{region("n", {0.1, 0.1, 0.2, 0.2}, 1.0)}, {}, false})
                  .has_value());
  EXPECT_TRUE(std::isnan(e.regions[0].value));
  // NaN compared against a threshold does not pass, so the status is Fail.
  EXPECT_EQ(e.regions[0].status, Status::Fail);

  // Every pixel of the rectangle masked: NaN, no status even with a threshold, zero metrics of its size.
  Fixture g;
  auto m = entry();
  // rows_masked(0, 4) masks rows 0 to 3. "hidden" covers rows 0 to 2, all of which are masked.
  // "seen" keeps rows 4 to 9, whose values are 0.40 to 0.99 with mean 0.695, which is above 0.5.
  const detail::Settings s{{region("hidden", {0, 0, 1, 0.3}, 0.5), region("seen", {0, 0, 1, 1}, 0.5)}, {}, false};
  ASSERT_TRUE(detail::evaluate_with(m, g.measured(), rows_masked(0, 4), s).has_value());
  ASSERT_EQ(m.regions.size(), 2u);
  const auto& hidden = m.regions[0];
  EXPECT_TRUE(std::isnan(hidden.value));
  EXPECT_FALSE(hidden.status.has_value());
  EXPECT_EQ(hidden.threshold, 0.5);
  EXPECT_EQ(hidden.rect_px, (std::array<std::uint32_t, 4>{0, 0, 10, 3}));
  EXPECT_EQ(hidden.metrics.mean, 0.0);
  EXPECT_EQ(hidden.metrics.max, 0.0);
  EXPECT_EQ(hidden.metrics.frac_above_0_5, 0.0);
  EXPECT_EQ(hidden.metrics.width, 10u);
  EXPECT_EQ(hidden.metrics.height, 3u);
  // The other region is measured over its unmasked pixels only.
  EXPECT_NEAR(m.regions[1].value, (0.40 + 0.99) / 2, 1e-6);
  EXPECT_EQ(m.regions[1].status, Status::Fail);
}

TEST(RegionEvaluation, PatternsAndFailures) {
  Fixture f;
  {
    auto e = entry();
    // Regions without a glob apply to every file. "*.jpg" does not match a.png, so only "png" and
    // "any" remain, in configuration order.
    const detail::Settings s{{region("png", {0, 0, 1, 1}, {}, -1, "*.png"), region("jpg", {0, 0, 1, 1}, {}, -1, "*.jpg"),
                              region("any", {0, 0, 1, 1})},
                             {},
                             false};
    ASSERT_TRUE(detail::evaluate_with(e, f.measured(), std::nullopt, s).has_value());
    ASSERT_EQ(e.regions.size(), 2u);
    EXPECT_EQ(e.regions[0].name, "png");
    EXPECT_EQ(e.regions[1].name, "any");
  }
  struct Case {
    const char* what;
    detail::Settings s;
    std::string message;
    std::size_t kept;
  };
  // The region name is quoted with JSON escaping in the message. `kept` counts the results left on
  // the entry when evaluation fails: the region before the empty one stays.
  const Case cases[] = {
      {"region covering no pixel", {{region("ok", {0, 0, 1, 1}), region("edge \"e\"", {1.0, 0, 0.5, 1})}, {}, false},
       "invalid configuration: region \"edge \\\"e\\\"\" is empty at 10x10", 1},
      {"bad pattern", {{region("bad", {0, 0, 1, 1}, {}, -1, "[abc")}, {}, false},
       "invalid configuration: invalid glob \"[abc\": error parsing glob '[abc': unclosed character class; missing "
       "']'",
       0},
  };
  for (const Case& c : cases) {
    auto e = entry();
    auto ev = detail::evaluate_with(e, f.measured(), std::nullopt, c.s);
    ASSERT_FALSE(ev.has_value()) << c.what;
    EXPECT_EQ(ev.error().to_string(), c.message) << c.what;
    EXPECT_EQ(e.regions.size(), c.kept) << c.what;
  }
}

TEST(RegionResultRecord, WrittenAndReadBack) {
  report::RegionResult r;
  r.name = "logo";
  r.rect_px = {1, 2, 3, 4};
  r.metric_used = Metric::P95;
  r.value = std::numeric_limits<double>::quiet_NaN();
  r.metrics.width = 3;
  r.metrics.height = 4;
  // Absent status and threshold are written as null, as is the NaN value.
  const std::string text = json::to_compact(r);
  EXPECT_EQ(text,
            R"({"name":"logo","rect_px":[1,2,3,4],"status":null,"metric_used":"p95","threshold":null,"value":null,)"
            R"("metrics":{"mean":0.0,"max":0.0,"p50":0.0,"p95":0.0,"p99":0.0,"frac_above_0_1":0.0,)"
            R"("frac_above_0_5":0.0,"width":3,"height":4}})");
  auto back = json::from_text<report::RegionResult>(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_TRUE(std::isnan(back->value));
  EXPECT_FALSE(back->status.has_value());
  EXPECT_EQ(back->metric_used, Metric::P95);
}

}  // namespace
}  // namespace quorvex::regions

/*
 * Tests for the exclusion audit, grouped by the layer each exercises. detail::excluded resolves a
 * byte mask against an error map into runs, sums and a digest. detail::without_masks and
 * detail::pixels_with decide the unmasked verdict. PixelExclusions, Threshold and the audit
 * records are written and read as JSON. audit() turns a report::Report into an envelope that
 * text() renders. The audit tests share one sequence: build entries with the helpers, call
 * audit(r, excluded names), store the envelope in r.exclusion_audit, then compare text(r) or a
 * serialized round trip.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "threads.hpp"

#include "exclusions.hpp"
#include "exclusions_audit/exclusions_audit.hpp"
#include "localized.hpp"
#include "record_cases.hpp"
#include "report/report.hpp"

namespace quorvex::exclusions {
namespace {

using report::Metric;
using report::Status;
using Runs = std::vector<std::array<std::uint64_t, 2>>;

// Non-finite inputs are used to check that NaN is summed but never becomes a maximum, and that
// non-finite record values are written as null.
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The expected digest for a frame where nothing is masked: the resolved mask holds one byte per
// map pixel, so an n-pixel frame hashes n zero bytes.
std::string zeros_digest(std::size_t n) { return localized::digest(std::string(n, '\0')); }

// ---- excluded pixels ------------------------------------------------------------------

TEST(ExcludedPixels, NoMaskExcludesNothing) {
  // Twelve pixels with no mask give zero excluded pixels, an empty run list and zero sums, while
  // the digest still covers all twelve zero bytes.
  const std::vector<float> map(12, 0.5f);
  auto x = detail::excluded(map, std::nullopt);
  EXPECT_EQ(x.pixels, 0u);
  EXPECT_TRUE(x.runs.empty());
  EXPECT_EQ(x.error_sum, 0.0);
  EXPECT_EQ(x.error_max, 0.0);
  EXPECT_EQ(x.mask_sha256, zeros_digest(12));
  // Every frame of a size without a mask carries the same digest.
  EXPECT_EQ(detail::excluded(std::vector<float>(12, 0.1f), std::nullopt).mask_sha256, x.mask_sha256);
}

// A mask that sets no low bit resolves to zeros as no mask does, and the
// digests of zeros stay right as frame sizes come and go (more sizes than
// are kept, each asked for again after others, from several threads at once).
TEST(ExcludedPixels, NothingMaskedAtManySizes) {
  // The sizes include 0 and values on either side of 64 and 65536. The loop runs k up to 4 *
  // sizes.size() and takes k modulo the count, so each size is tested four times; for example, k =
  // 12 picks sizes[1] = 1.
  const std::vector<std::size_t> sizes = {0, 1, 63, 64, 65, 1000, 65535, 65536, 65537, 200000, 12};
  ::quorvex::threads::parallel_for_each(0, 4 * sizes.size(), [&](std::size_t k) {
    const std::size_t n = sizes[k % sizes.size()];
    const std::vector<float> map(n, 0.25f);
    // Every byte of high_bits is 0xfe and every byte of shorter is 0x02. Both leave the low bit
    // clear, so neither marks any pixel.
    const std::vector<std::uint8_t> high_bits(n, 0xfe);
    const std::vector<std::uint8_t> shorter(n / 2, 0x02);
    // Only index n + 2 of longer is set, and it lies beyond the map. This checks that mask bytes
    // past the map's last pixel are ignored, including for n = 0.
    std::vector<std::uint8_t> longer(n + 3, 0);
    longer.back() = 1;  // past the map's last pixel
    // All four views, including a default-constructed MaskView, must resolve to n zero bytes.
    for (MaskView mask : {MaskView(), MaskView(high_bits), MaskView(shorter), MaskView(longer)}) {
      auto x = detail::excluded(map, mask);
      EXPECT_EQ(x.pixels, 0u) << n;
      EXPECT_TRUE(x.runs.empty()) << n;
      EXPECT_EQ(x.error_sum, 0.0) << n;
      EXPECT_EQ(x.mask_sha256, zeros_digest(n)) << n;
    }
  });
}

// Runs are [start, length] pairs of flat row-major indices. Indices 3, 4 and 5 join into {3, 3}
// even though they cross a row boundary, and index 8 alone gives {8, 1}.
TEST(ExcludedPixels, RunsSumsAndMaximum) {
  // 5 wide: (3, 0), (4, 0) and (0, 1) are indices 3, 4 and 5, one run.
  std::vector<float> map(10, 0.0f);
  map[3] = 0.25f;
  map[4] = 0.5f;
  map[5] = 0.125f;
  map[8] = 0.75f;
  std::vector<std::uint8_t> mask(10, 0);
  mask[3] = mask[4] = mask[5] = 1;
  mask[8] = 3;  // only the lowest bit counts
  // Byte 2 has its low bit clear, so pixel 9 is not excluded and its 0.0 error adds nothing.
  mask[9] = 2;
  // The four excluded errors sum to 1.625, and the largest of them, 0.75, is error_max.
  auto x = detail::excluded(map, std::span<const std::uint8_t>(mask));
  EXPECT_EQ(x.runs, (Runs{{3, 3}, {8, 1}}));
  EXPECT_EQ(x.pixels, 4u);
  EXPECT_EQ(x.error_sum, 0.25 + 0.5 + 0.125 + 0.75);
  EXPECT_EQ(x.error_max, 0.75);
  // The resolved mask stores 1 for pixel 8, not the input byte 3. The digest therefore hashes a
  // normalized 0/1 mask rather than the bytes supplied.
  std::string resolved(10, '\0');
  resolved[3] = resolved[4] = resolved[5] = resolved[8] = 1;
  EXPECT_EQ(x.mask_sha256, localized::digest(resolved));
}

// Both NaN pixels are counted as excluded. NaN propagates through the sum, but a NaN never
// replaces the maximum, which keeps its 0.0 start.
TEST(ExcludedPixels, NotANumberIsCountedButNotAMaximum) {
  const std::vector<float> map = {kNaNf, kNaNf, 0.0f};
  const std::vector<std::uint8_t> mask = {1, 1, 0};
  auto x = detail::excluded(map, std::span<const std::uint8_t>(mask));
  EXPECT_EQ(x.pixels, 2u);
  EXPECT_TRUE(std::isnan(x.error_sum));
  EXPECT_EQ(x.error_max, 0.0);
}

// The generator is seeded with 3, so the 200001-bit random mask is the same on every run. The
// seven trailing mask bytes stay 1 but fall outside the map and must not enter the digest.
TEST(ExcludedPixels, DigestCoversTheMapsPixelsOnly) {
  // Longer than one hashing chunk, with a mask longer than the map.
  const std::size_t n = 200'001;
  std::vector<float> map(n, 0.0f);
  std::vector<std::uint8_t> mask(n + 7, 1);
  std::mt19937 rng(3);
  std::string resolved(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    mask[i] = static_cast<std::uint8_t>(rng() % 2);
    resolved[i] = static_cast<char>(mask[i]);
  }
  auto x = detail::excluded(map, std::span<const std::uint8_t>(mask));
  EXPECT_EQ(x.mask_sha256, localized::digest(resolved));
  // A mask shorter than the map leaves the rest measured.
  const std::vector<std::uint8_t> short_mask = {1};
  auto s = detail::excluded(std::vector<float>(3, 1.0f), std::span<const std::uint8_t>(short_mask));
  EXPECT_EQ(s.pixels, 1u);
  EXPECT_EQ(s.mask_sha256, localized::digest(std::string("\x01\x00\x00", 3)));
}

// As the case names show, each Verdict lists: identity mode, the optional bit-identity result, the
// full-frame value, its threshold, the region results, an optional hotspot limit and the frame
// maximum. A value equal to the threshold passes, while NaN, any failing region, or a maximum at
// or above the hotspot limit fails. A region with no status does not fail. In identity mode only a
// known true identity passes, whatever the value, regions or hotspot.
TEST(WithoutMasks, VerdictRule) {
  report::RegionResult failing, passing, unjudged;
  failing.status = Status::Fail;
  passing.status = Status::Pass;
  const std::vector<report::RegionResult> with_fail = {passing, failing}, fine = {passing, unjudged};
  struct Case {
    const char* what;
    detail::Verdict v;
    Status want;
  };
  const Case cases[] = {
      {"within threshold", {false, {}, 0.01, 0.01, fine, {}, 0.9}, Status::Pass},
      {"above threshold", {false, {}, 0.0100001, 0.01, fine, {}, 0.9}, Status::Fail},
      {"value not a number", {false, {}, kNaN, 0.01, fine, {}, 0.9}, Status::Fail},
      {"failing region", {false, {}, 0.0, 0.01, with_fail, {}, 0.9}, Status::Fail},
      {"hotspot limit reached", {false, {}, 0.0, 0.01, fine, 0.5, 0.5}, Status::Fail},
      {"hotspot limit not reached", {false, {}, 0.0, 0.01, fine, 0.5, 0.4999}, Status::Pass},
      {"identity, identical", {true, true, 0.9, 0.0, with_fail, 0.1, 1.0}, Status::Pass},
      {"identity, not identical", {true, false, 0.0, 0.0, fine, {}, 0.0}, Status::Fail},
      {"identity, unknown", {true, {}, 0.0, 0.0, fine, {}, 0.0}, Status::Fail},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::without_masks(c.v), c.want) << c.what;
}

// Builds a region result whose threshold and status may each be absent. Such absent values decide
// whether the audit treats the region as judged or informational.
report::RegionResult region(std::string name, std::optional<double> threshold, std::optional<Status> status,
                            double value, Metric metric = Metric::Mean) {
  report::RegionResult r;
  r.name = std::move(name);
  r.threshold = threshold;
  r.status = status;
  r.value = value;
  r.metric_used = metric;
  return r;
}

// ---- building the record ----------------------------------------------------------------

// A 4 x 2 frame of small errors with one large difference at pixel 5.
struct Pair {
  std::uint32_t w = 4, h = 2;
  std::vector<float> map = {0.0f, 0.01f, 0.0f, 0.0f, 0.0f, 0.9f, 0.0f, 0.0f};
  regions::detail::Measured measured() const {
    return regions::detail::Measured{map, *regions::detail::masked_stats(map, std::nullopt, w, h, {0, 0, w, h})};
  }
};

// An entry for "a.png" whose status is already Pass, so a Fail from pixels_with comes from its own
// recomputation and not from the entry.
report::Entry entry_of(Metric metric, double threshold) {
  report::Entry e = report::Entry::start("a.png", metric, threshold);
  e.status = Status::Pass;
  return e;
}

// With no mask nothing is excluded. The mean and maximum of the excluded error stay absent rather
// than zero, and they serialize as null.
TEST(PixelExclusionsBuild, WithoutMask) {
  Pair p;
  const report::Entry e = entry_of(Metric::Max, 1.0);
  auto got = detail::pixels_with(p.measured(), std::nullopt, e, std::nullopt, {});
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->dimensions, (std::array<std::uint32_t, 2>{4, 2}));
  EXPECT_TRUE(got->runs.empty());
  EXPECT_EQ(got->pixels, 0u);
  EXPECT_EQ(got->error_sum, 0.0);
  EXPECT_FALSE(got->error_mean.has_value());
  EXPECT_FALSE(got->error_max.has_value());
  EXPECT_EQ(got->mask_sha256, zeros_digest(8));
  // The full-frame value is the frame's Max statistic, 0.9f widened to double. It is at most the
  // 1.0 threshold, so the verdict without masks is Pass.
  EXPECT_EQ(got->full_frame_value, static_cast<double>(0.9f));
  EXPECT_EQ(got->without_masks, Status::Pass);
  EXPECT_EQ(json::to_compact(*got).find(R"("error_mean":null,"error_max":null)") != std::string::npos, true);
}

// Masking pixels 5 and 6 gives the run {5, 2}. The excluded sum is 0.9f + 0.0f and the mean is
// half of it, identical in every case. Only the verdict changes, driven by the entry's metric and
// threshold, the layer scope and the settings.
TEST(PixelExclusionsBuild, WhatTheMaskHid) {
  Pair p;
  PixelMask mask(8, 0);
  mask[5] = mask[6] = 1;
  struct Case {
    const char* what;
    report::Entry entry;
    std::optional<PixelMask> scope_only;
    regions::detail::Settings settings;
    Status want;
  };
  report::Entry identical = entry_of(Metric::Max, 0.0);
  identical.bit_identical = true;
  report::Entry different = entry_of(Metric::Max, 0.0);
  different.bit_identical = false;
  // The same region settings appear in the third and fourth cases. They differ only in scope_only:
  // with the mask passed as scope, the region still loses pixel 5 and passes; without it, the
  // region sees pixel 5 and fails.
  const regions::detail::RegionEntry around{"around", std::nullopt, {0.25, 0.5, 0.5, 0.5}, 0.5, 3};
  const Case cases[] = {
      {"difference lifts the full frame above the threshold", entry_of(Metric::Max, 0.5), std::nullopt, {}, Status::Fail},
      {"mean stays below", entry_of(Metric::Mean, 0.5), std::nullopt, {}, Status::Pass},
      {"region fails only without the masks", entry_of(Metric::Mean, 0.5), std::nullopt, {{around}, {}, false},
       Status::Fail},
      {"region still masked by the layer scope", entry_of(Metric::Mean, 0.5), mask, {{around}, {}, false},
       Status::Pass},
      {"hotspot limit reached at equality", entry_of(Metric::Mean, 0.5), std::nullopt,
       {{}, static_cast<double>(0.9f), false}, Status::Fail},
      {"hotspot limit above the maximum", entry_of(Metric::Mean, 0.5), std::nullopt, {{}, 0.95, false},
       Status::Pass},
      {"identity, identical", identical, std::nullopt, {{}, {}, true}, Status::Pass},
      {"identity, different", different, std::nullopt, {{}, {}, true}, Status::Fail},
      {"identity, unknown", entry_of(Metric::Max, 0.0), std::nullopt, {{}, {}, true}, Status::Fail},
  };
  for (const Case& c : cases) {
    // The same eight-pixel mask is passed in every case, so the excluded-pixel figures checked
    // below do not depend on the case.
    auto got = detail::pixels_with(p.measured(), std::span<const std::uint8_t>(mask), c.entry, c.scope_only, c.settings);
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().to_string();
    EXPECT_EQ(got->without_masks, c.want) << c.what;
    EXPECT_EQ(got->runs, (Runs{{5, 2}})) << c.what;
    EXPECT_EQ(got->pixels, 2u);
    EXPECT_EQ(got->error_sum, static_cast<double>(0.9f));
    EXPECT_EQ(got->error_mean, static_cast<double>(0.9f) / 2);
    EXPECT_EQ(got->error_max, static_cast<double>(0.9f));
  }
  // The entry itself is not changed.
  report::Entry e = entry_of(Metric::Mean, 0.5);
  e.regions = {region("kept", 1.0, Status::Pass, 0.0)};
  ASSERT_TRUE(detail::pixels_with(p.measured(), std::span<const std::uint8_t>(mask), e, std::nullopt,
                                  {{around}, {}, false})
                  .has_value());
  ASSERT_EQ(e.regions.size(), 1u);
  EXPECT_EQ(e.regions[0].name, "kept");
}

// A NaN at pixel 0 makes the frame Mean NaN. The full-frame value then carries NaN, and the
// verdict fails as a NaN value does in without_masks.
TEST(PixelExclusionsBuild, FullFrameValueOfNotANumberFails) {
  Pair p;
  p.map[0] = kNaNf;
  auto got = detail::pixels_with(p.measured(), std::nullopt, entry_of(Metric::Mean, 1.0), std::nullopt, {});
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(std::isnan(got->full_frame_value));
  EXPECT_EQ(got->without_masks, Status::Fail);
}

// Errors from recomputing the frame come back unchanged as the error of pixels_with. A scope mask
// of all ones and a region that selects no pixel at 4x2 each give their configuration message.
TEST(PixelExclusionsBuild, RecomputationFailuresPassThrough) {
  Pair p;
  struct Case {
    const char* what;
    std::optional<PixelMask> scope_only;
    regions::detail::Settings settings;
    std::string message;
  };
  const Case cases[] = {
      {"scope hides everything", PixelMask(8, 1), {}, "invalid configuration: every pixel is masked"},
      {"region covers no pixel", std::nullopt, {{{"r", std::nullopt, {1.0, 0, 0.5, 1}, {}, -1}}, {}, false},
       "invalid configuration: region \"r\" is empty at 4x2"},
  };
  for (const Case& c : cases) {
    auto got = detail::pixels_with(p.measured(), std::nullopt, entry_of(Metric::Mean, 1.0), c.scope_only, c.settings);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().to_string(), c.message) << c.what;
  }
}

// ---- pixel exclusion record -------------------------------------------------------------

PixelExclusions sample_record() {
  PixelExclusions p;
  p.dimensions = {5, 2};
  p.runs = {{3, 3}};
  p.mask_sha256 = std::string(64, 'a');
  p.pixels = 3;
  p.error_sum = 0.75;
  p.error_mean = 0.25;
  p.error_max = 0.5;
  p.full_frame_value = 0.125;
  p.without_masks = Status::Fail;
  return p;
}

// Keys are written in a fixed order, and absent optionals are written as null. A zero sum is
// written as 0.0, not 0.
TEST(PixelExclusionsRecord, WritesEveryKeyInOrder) {
  PixelExclusions none;
  none.dimensions = {2, 1};
  none.mask_sha256 = "d";
  EXPECT_EQ(json::to_compact(none),
            R"({"dimensions":[2,1],"runs":[],"mask_sha256":"d","pixels":0,"error_sum":0.0,"error_mean":null,)"
            R"("error_max":null,"full_frame_value":0.0,"without_masks":"pass"})");
  EXPECT_EQ(json::to_compact(sample_record()),
            R"({"dimensions":[5,2],"runs":[[3,3]],"mask_sha256":")" + std::string(64, 'a') +
                R"(","pixels":3,"error_sum":0.75,"error_mean":0.25,"error_max":0.5,"full_frame_value":0.125,)"
                R"("without_masks":"fail"})");
  // Non-finite values are written as null and read back as NaN.
  PixelExclusions odd = sample_record();
  odd.error_sum = kNaN;
  odd.error_mean = kNaN;
  odd.full_frame_value = kInf;
  const std::string text = json::to_compact(odd);
  EXPECT_NE(text.find(R"("error_sum":null,"error_mean":null)"), std::string::npos) << text;
  auto back = json::from_text<PixelExclusions>(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_TRUE(std::isnan(back->error_sum));
  EXPECT_TRUE(std::isnan(back->full_frame_value));
  EXPECT_FALSE(back->error_mean.has_value());
}

// Each ReadCase gives a label, the input text and an expected message. The cases with an empty
// message are the inputs this test treats as readable.
TEST(PixelExclusionsRecord, ReadingRules) {
  const std::string digest(64, 'a');
  const std::string base = R"("dimensions":[5,2],"runs":[[3,3]],"mask_sha256":")" + digest +
                           R"(","pixels":3,"error_sum":0.75,"full_frame_value":0.125,"without_masks":"fail")";
  // A record with the given dimensions, runs, pixel count (left out when empty) and status.
  auto doc = [](std::string dims, std::string runs, std::string pixels, std::string status) {
    return R"({"dimensions":)" + dims + R"(,"runs":)" + runs + R"(,"mask_sha256":"x",)" +
           (pixels.empty() ? "" : R"("pixels":)" + pixels + ",") + R"("error_sum":0,"full_frame_value":0,)" +
           R"("without_masks":")" + status + R"("})";
  };
  // A record can also be read as a nine-element array in key order. Eight elements fail as too
  // short, and a tenth element read from text is reported as trailing characters.
  const testing_records::ReadCase cases[] = {
      {"without mean and max", "{" + base + "}", ""},
      {"mean and max null", "{" + base + R"(,"error_mean":null,"error_max":null})", ""},
      {"extra key ignored", "{" + base + R"(,"other":{"a":[1,2]}})", ""},
      {"missing pixels", doc("[5,2]", "[]", "", "pass"), "missing field `pixels`"},
      {"repeated key", "{" + base + R"(,"pixels":3})", "duplicate field `pixels`"},
      {"negative pixels", doc("[5,2]", "[]", "-1", "pass"), "invalid value: integer `-1`, expected u64"},
      {"three dimensions", doc("[5,2,1]", "[]", "0", "pass"), "trailing characters"},
      {"short run", doc("[5,2]", "[[1]]", "0", "pass"), "invalid length 1"},
      {"unknown status", doc("[5,2]", "[]", "0", "Pass"), "unknown variant `Pass`"},
      {"error sum a string", R"({"dimensions":[5,2],"runs":[],"mask_sha256":"x","pixels":0,"error_sum":"0",)"
                             R"("full_frame_value":0,"without_masks":"pass"})",
       "invalid type"},
      {"positional nine", R"([[5,2],[[3,3]],"x",3,0.75,null,null,0.125,"fail"])", ""},
      {"positional eight", R"([[5,2],[[3,3]],"x",3,0.75,null,null,0.125])", "invalid length 8"},
      {"positional ten", R"([[5,2],[[3,3]],"x",3,0.75,null,null,0.125,"fail",1])", "trailing characters"},
      {"a string", R"("record")", "invalid type"},
  };
  testing_records::check_reads<PixelExclusions>(cases);
  auto keyed = json::from_text<PixelExclusions>("{" + base + "}");
  ASSERT_TRUE(keyed.has_value());
  EXPECT_FALSE(keyed->error_mean.has_value());
  EXPECT_FALSE(keyed->error_max.has_value());
  EXPECT_EQ(keyed->runs, (Runs{{3, 3}}));
  // A positional array too long for a parsed value is an invalid length.
  auto long_value = json::parse(R"([[5,2],[],"x",0,0,null,null,0,"pass",1])");
  ASSERT_TRUE(long_value.has_value());
  auto long_read = json::from_value<PixelExclusions>(*long_value);
  ASSERT_FALSE(long_read.has_value());
  EXPECT_NE(long_read.error().to_string().find("invalid length 10"), std::string::npos)
      << long_read.error().to_string();
}

// ---- thresholds --------------------------------------------------------------------------

TEST(AuditThreshold, HeadroomOnlyForFiniteValues) {
  struct Case {
    std::optional<double> value;
    std::optional<double> headroom;
  };
  const Case cases[] = {
      {0.02, 0.01 - 0.02}, {0.004, 0.01 - 0.004}, {0.01, 0.0}, {std::nullopt, std::nullopt},
      {kNaN, std::nullopt}, {kInf, std::nullopt}, {-kInf, std::nullopt},
  };
  for (const Case& c : cases) {
    Threshold t = threshold("entry", Metric::P99, 0.01, c.value);
    EXPECT_EQ(t.scope, "entry");
    EXPECT_EQ(t.metric, "p99");
    EXPECT_EQ(t.limit, 0.01);
    EXPECT_EQ(t.headroom, c.headroom);
    EXPECT_EQ(t.value.has_value(), c.headroom.has_value());
  }
  EXPECT_DOUBLE_EQ(*threshold("entry", Metric::Mean, 0.01, 0.02).headroom, -0.01);
  EXPECT_DOUBLE_EQ(*threshold("entry", Metric::Mean, 0.01, 0.004).headroom, 0.006);
  // Metric names are written in lower case.
  EXPECT_EQ(threshold("x", Metric::Mean, 1, {}).metric, "mean");
  EXPECT_EQ(threshold("x", Metric::P95, 1, {}).metric, "p95");
  EXPECT_EQ(threshold("x", Metric::Max, 1, {}).metric, "max");
}

// A Threshold reads from five keys or from a five-element array. value and headroom may be omitted
// or null and then read as absent.
TEST(AuditRecords, ReadingRules) {
  const testing_records::ReadCase thresholds[] = {
      {"without value and headroom", R"({"scope":"entry","metric":"mean","limit":0.01})", ""},
      {"value and headroom null", R"({"scope":"entry","metric":"mean","limit":1,"value":null,"headroom":null})", ""},
      {"without limit", R"({"scope":"entry","metric":"mean"})", "missing field `limit`"},
      {"limit a string", R"({"scope":"entry","metric":"mean","limit":"1"})", "invalid type"},
      {"metric not a string", R"({"scope":"entry","metric":1,"limit":1})", "invalid type"},
      {"repeated scope", R"({"scope":"entry","scope":"entry","metric":"mean","limit":1})",
       "duplicate field `scope`"},
      {"positional five", R"(["entry","mean",1,null,null])", ""},
      {"positional four", R"(["entry","mean",1,null])", "invalid length 4, expected struct Threshold with 5 elements"},
      {"positional six", R"(["entry","mean",1,null,null,1])", "trailing characters"},
      {"null", "null", "invalid type: null"},
  };
  testing_records::check_reads<Threshold>(thresholds);
  for (const char* text : {R"({"scope":"entry","metric":"mean","limit":0.01})", R"(["entry","mean",1,null,null])"}) {
    auto got = json::from_text<Threshold>(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_FALSE(got->value.has_value()) << text;
    EXPECT_FALSE(got->headroom.has_value()) << text;
  }

  const std::string entry_audit =
      R"({"name":"a.png","configured_status":"pass","thresholds":[],"informational_regions":["r"],)"
      R"("ignored_metadata":[{"key":"k","baseline":"1","capture":"2"}],)"
      R"("validity":{"status":"valid","reasons":[]},"limitations":["x"]})";
  // The closing brace is cut off so that an extra key with nested content can be appended. Unknown
  // keys in an EntryAudit are skipped.
  auto ea = json::from_text<EntryAudit>(entry_audit.substr(0, entry_audit.size() - 1) + R"(,"extra":[1,{}]})");
  ASSERT_TRUE(ea.has_value()) << ea.error().to_string();
  EXPECT_EQ(ea->name, "a.png");
  EXPECT_EQ(ea->ignored_metadata.at(0).capture, "2");
  EXPECT_EQ(ea->validity.status, meta::Validity::Valid);
  // A six-element array is too short for an EntryAudit, whose keyed form has seven fields.
  auto short_ea = json::from_text<EntryAudit>(R"(["a.png","pass",[],[],[],{"status":"valid","reasons":[]}])");
  ASSERT_FALSE(short_ea.has_value());
  EXPECT_NE(short_ea.error().to_string().find("invalid length 6"), std::string::npos);
  // Status names are matched exactly, so "passed" is rejected.
  auto bad_status = json::from_text<EntryAudit>(
      R"({"name":"a","configured_status":"passed","thresholds":[],"informational_regions":[],)"
      R"("ignored_metadata":[],"validity":{"status":"valid","reasons":[]},"limitations":[]})");
  ASSERT_FALSE(bad_status.has_value());
  EXPECT_NE(bad_status.error().to_string().find("unknown variant `passed`"), std::string::npos);

  // entries is required in an ExclusionAudit. A performance state of "unknown" with no other field
  // is also not read.
  auto no_entries = json::from_text<ExclusionAudit>(
      R"({"excluded_captures":[],"incomplete_captures":[],"performance":{"state":"available"},)"
      R"("selection":[],"ignore":[],"metadata_ignore":[]})");
  ASSERT_FALSE(no_entries.has_value());
  EXPECT_NE(no_entries.error().to_string().find("missing field `entries`"), std::string::npos);
  auto bad_capability = json::from_text<ExclusionAudit>(
      R"({"excluded_captures":[],"incomplete_captures":[],"performance":{"state":"unknown"},)"
      R"("selection":[],"ignore":[],"metadata_ignore":[],"entries":[]})");
  EXPECT_FALSE(bad_capability.has_value());
}

// ---- the audit -----------------------------------------------------------------------------

report::Entry measured(std::string name, double threshold, double value) {
  report::Entry e = report::Entry::start(std::move(name), Metric::Mean, threshold);
  e.status = value <= threshold ? Status::Pass : Status::Fail;
  e.value = value;
  report::Metrics m;
  m.mean = value;
  m.max = 0.25;
  m.width = 4;
  m.height = 4;
  e.metrics = m;
  return e;
}


// Per-entry limitation sentences that audit() picks from each entry's buffer, HDR,
// sample-exclusion, pixel-exclusion and mode settings. kManifest and kCounterfactual instead close
// every envelope.
const std::string kSdr =
    "SDR colour/alpha appearance only; HDR radiance, spectral channels and physical display output are not checked.";
const std::string kHdr =
    "HDR-FLIP covers the recorded exposure range; spectral channels, display output and physical luminance "
    "calibration are not checked.";
const std::string kBuffer = "Numeric buffer channels only; colour FLIP and rendered appearance are not checked.";
const std::string kNative = "Native channel and precision losses were not recorded; decoder scope is unknown.";
const std::string kMask = "Resolved mask and excluded error were not recorded; exclusion coverage is unknown.";
const std::string kIdentity = "Thresholds are diagnostic; exact native sample identity determines this verdict.";
const std::string kManifest = "Only supplied capture names are known; no expected-capture manifest was provided.";
const std::string kCounterfactual =
    "Excluded FLIP error is measured on the original full-map neighbourhoods; removing masks is a diagnostic "
    "counterfactual, not approval.";

// An empty report still gives an available envelope with fixed provenance and no resources.
// Performance is unknown because there is no perf_diff.
TEST(Audit, EmptyReport) {
  report::Report r;
  auto env = audit(r, {});
  EXPECT_EQ(env.capability, evidence::analysis::Capability::available());
  ASSERT_TRUE(env.evidence.has_value());
  EXPECT_TRUE(env.evidence->entries.empty());
  EXPECT_TRUE(env.evidence->incomplete_captures.empty());
  EXPECT_EQ(env.limitations, (std::vector<std::string>{kManifest, kCounterfactual}));
  ASSERT_TRUE(env.provenance.has_value());
  EXPECT_EQ(env.provenance->implementation, "exclusion-audit/1");
  EXPECT_EQ(env.provenance->tool_version, "0.3.0");
  EXPECT_TRUE(env.provenance->resources.empty());
  EXPECT_EQ(env.provenance->settings, (std::map<std::string, std::string>{{"mask_encoding", "row-major 0/1 bytes"}}));
  EXPECT_EQ(env.evidence->performance, evidence::analysis::Capability::unknown("performance_missing_or_unqualified"));

  r.exclusion_audit = env;
  // text() writes the configuration line, then the capture and performance line, then each
  // envelope limitation on its own line.
  EXPECT_EQ(text(r), "Selection: []; ignore: []; metadata ignore: [].\n"
                     "Excluded captures: []. Incomplete captures: []. "
                     "Performance: Unknown { reason: \"performance_missing_or_unqualified\" }.\n" +
                         kManifest + "\n" + kCounterfactual);
}

// With no envelope, text() names a historical or non-comparison producer. An envelope with no
// evidence gives the shorter message.
TEST(Audit, UnavailableTexts) {
  report::Report r;
  EXPECT_EQ(text(r), "Exclusion audit unavailable (historical or non-comparison producer).");
  r.exclusion_audit = report::ExclusionAuditEnvelope{};
  EXPECT_EQ(text(r), "Exclusion audit unavailable.");
}

// The entry threshold comes first, then each region that has both a threshold and a status, then a
// hotspot threshold on max when config.hotspot_fail is set. Regions without a status are
// informational. "status only" is neither, so entry a has three thresholds.
TEST(Audit, ThresholdsAndInformationalRegions) {
  report::Report r;
  r.config.hotspot_fail = 0.5;
  report::Entry a = measured("a.png", 0.01, 0.02);
  a.regions = {region("judged", 0.1, Status::Pass, 0.05, Metric::P95), region("info", std::nullopt, std::nullopt, 0.3),
               region("status only", std::nullopt, Status::Pass, 0.3),
               region("threshold only", 0.2, std::nullopt, kNaN)};
  report::Entry b = report::Entry::start("b.png", Metric::Max, 0.5);
  b.status = Status::Missing;
  report::Entry c = measured("c.png", 0.01, kNaN);
  r.entries = {a, b, c};

  auto env = audit(r, {"z.png"});
  const ExclusionAudit& au = *env.evidence;
  ASSERT_EQ(au.entries.size(), 3u);
  const auto& ta = au.entries[0].thresholds;
  ASSERT_EQ(ta.size(), 3u);
  EXPECT_EQ(ta[0], threshold("entry", Metric::Mean, 0.01, 0.02));
  EXPECT_EQ(ta[1], threshold("region:judged", Metric::P95, 0.1, 0.05));
  EXPECT_EQ(ta[2], threshold("hotspot (fails at equality)", Metric::Max, 0.5, 0.25));
  EXPECT_EQ(au.entries[0].informational_regions, (std::vector<std::string>{"info", "threshold only"}));

  // b.png has no metrics, so its entry threshold (metric max) and its hotspot threshold both lack
  // a value.
  const auto& tb = au.entries[1].thresholds;
  ASSERT_EQ(tb.size(), 2u);
  EXPECT_EQ(tb[0].metric, "max");
  EXPECT_FALSE(tb[0].value.has_value());
  EXPECT_FALSE(tb[1].value.has_value());  // no metrics
  EXPECT_EQ(tb[1].limit, 0.5);
  EXPECT_EQ(au.entries[1].configured_status, Status::Missing);

  EXPECT_FALSE(au.entries[2].thresholds[0].value.has_value());
  EXPECT_EQ(au.entries[2].thresholds[0].limit, 0.01);

  // Only the Missing entry is incomplete. z.png is listed as excluded solely because it was passed
  // to audit.
  EXPECT_EQ(au.incomplete_captures, (std::vector<std::string>{"b.png"}));
  EXPECT_EQ(au.excluded_captures, (std::vector<std::string>{"z.png"}));

  // Without a hotspot limit no entry gets one.
  r.config.hotspot_fail.reset();
  const auto unlimited = audit(r, {});
  for (const auto& e : unlimited.evidence->entries)
    for (const auto& t : e.thresholds) EXPECT_NE(t.scope, "hotspot (fails at equality)");
}

// Error, New and Missing entries are incomplete, while Pass and Fail are not. The list keeps entry
// order.
TEST(Audit, IncompleteCapturesInEntryOrder) {
  report::Report r;
  for (auto [name, status] : {std::pair{"a", Status::Error}, {"b", Status::Pass}, {"c", Status::New},
                              {"d", Status::Fail}, {"e", Status::Missing}}) {
    report::Entry e = report::Entry::start(name, Metric::Mean, 0.01);
    e.status = status;
    r.entries.push_back(e);
  }
  EXPECT_EQ(audit(r, {}).evidence->incomplete_captures, (std::vector<std::string>{"a", "c", "e"}));
}

// A buffer result replaces kSdr with kBuffer and removes kNative, even when HDR is also set. HDR
// alone gives kHdr. A pixel-exclusion record removes kMask. Sample exclusions, even an empty list,
// replace kNative with their own sentences. Identity mode appends kIdentity.
TEST(Audit, LimitationSentences) {
  PixelExclusions px;
  const buffer::BufferResult buffer_value{};
  struct Case {
    const char* what;
    bool buffer, hdr, pixel_exclusions;
    std::optional<std::vector<std::string>> samples;
    report::Mode mode;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"plain", false, false, false, std::nullopt, report::Mode::Regression, {kSdr, kNative, kMask}},
      {"with pixel exclusions", false, false, true, std::nullopt, report::Mode::Regression, {kSdr, kNative}},
      {"buffer", true, true, false, std::nullopt, report::Mode::Regression, {kBuffer, kMask}},
      {"buffer with pixel exclusions", true, false, true, std::nullopt, report::Mode::Regression, {kBuffer}},
      {"hdr", false, true, true, std::nullopt, report::Mode::Regression, {kHdr, kNative}},
      {"sample exclusions", false, false, true, std::vector<std::string>{"alpha dropped", "16-bit to 8-bit"},
       report::Mode::Regression, {kSdr, "alpha dropped", "16-bit to 8-bit"}},
      {"empty sample exclusions", false, false, true, std::vector<std::string>{}, report::Mode::Regression, {kSdr}},
      {"buffer with samples", true, false, true, std::vector<std::string>{"s"}, report::Mode::Regression,
       {kBuffer, "s"}},
      {"identity", false, false, false, std::nullopt, report::Mode::Identity, {kSdr, kNative, kMask, kIdentity}},
  };
  for (const Case& c : cases) {
    report::Report r;
    r.config.mode = c.mode;
    report::Entry e = measured("a.png", 0.01, 0.0);
    if (c.buffer) e.buffer = buffer_value;
    if (c.hdr) e.hdr = report::HdrInfo{"aces", -2.0f, 2.0f, 5, true};
    if (c.pixel_exclusions) e.pixel_exclusions = px;
    e.sample_exclusions = c.samples;
    r.entries = {e};
    EXPECT_EQ(audit(r, {}).evidence->entries.at(0).limitations, c.want) << c.what;
  }
}

// Each entry contributes a baseline, capture and resolved-mask resource only for the digests it
// holds, with ids of the form "name:kind". bare adds none, and c.png adds only its capture.
TEST(Audit, ProvenanceResources) {
  report::Report r;
  report::Entry full = measured("a.png", 0.01, 0.0);
  full.baseline_sha256 = std::string(64, 'b');
  full.capture_sha256 = std::string(64, 'c');
  full.pixel_exclusions = PixelExclusions{};
  full.pixel_exclusions->mask_sha256 = std::string(64, 'm');
  report::Entry bare = measured("b.png", 0.01, 0.0);
  report::Entry capture_only = measured("c.png", 0.01, 0.0);
  capture_only.capture_sha256 = "cc";
  r.entries = {full, bare, capture_only};
  const auto env = audit(r, {});
  const auto& res = env.provenance->resources;
  using evidence::analysis::Resource;
  const std::vector<Resource> want = {
      {"a.png:baseline", "baseline", std::string(64, 'b'), std::nullopt},
      {"a.png:capture", "capture", std::string(64, 'c'), std::nullopt},
      {"a.png:resolved_mask", "resolved_mask", std::string(64, 'm'), std::nullopt},
      {"c.png:capture", "capture", "cc", std::nullopt},
  };
  EXPECT_EQ(res, want);
}

// A rejected comparability wins over everything else. Otherwise a rejected repeat noise gives
// repeat_noise_rejected, even when comparability is unknown. An unknown comparability gives
// missing_or_unqualified. Qualified comparability with unknown noise gives
// repeat_noise_unqualified. Only both qualified is available.
TEST(Audit, PerformanceCapability) {
  using evidence::analysis::Capability;
  struct Case {
    const char* perf;  // nullptr: no performance comparison
    Capability want;
  };
  const Case cases[] = {
      {nullptr, Capability::unknown("performance_missing_or_unqualified")},
      {R"({"comparability":"rejected","noise_comparability":"rejected"})",
       Capability::rejected("performance_comparability_rejected")},
      {R"({"comparability":"unknown","noise_comparability":"rejected"})",
       Capability::rejected("performance_repeat_noise_rejected")},
      {R"({"comparability":"qualified","noise_comparability":"rejected"})",
       Capability::rejected("performance_repeat_noise_rejected")},
      {R"({"comparability":"unknown","noise_comparability":"qualified"})",
       Capability::unknown("performance_missing_or_unqualified")},
      {R"({"comparability":"qualified","noise_comparability":"unknown"})",
       Capability::unknown("performance_repeat_noise_unqualified")},
      {R"({"comparability":"qualified","noise_comparability":"qualified"})", Capability::available()},
      {R"({"comparability":"qualified"})", Capability::unknown("performance_repeat_noise_unqualified")},
  };
  for (const Case& c : cases) {
    report::Report r;
    if (c.perf) {
      // A key missing from the case text leaves that qualification unknown, which is why the last
      // case matches the qualified/unknown case.
      perf::PerfDiff d;  // both qualifications unknown unless given
      const json::Value v = *json::parse(c.perf);
      if (const json::Value* x = v.find("comparability")) d.comparability = *json::from_value<perf::Comparability>(*x);
      if (const json::Value* x = v.find("noise_comparability"))
        d.noise_comparability = *json::from_value<perf::Comparability>(*x);
      r.perf_diff = d;
    }
    EXPECT_EQ(audit(r, {}).evidence->performance, c.want) << (c.perf ? c.perf : "none");
  }
}

// Selection, ignore and metadata patterns are copied from the config, and excluded captures keep
// the order given to audit. Each entry's ignored metadata and validity are copied unchanged.
TEST(Audit, SettingsAreCopied) {
  report::Report r;
  r.config.entries = {"ui/*.png"};
  r.config.ignore = {"tmp/*"};
  r.config.meta.ignored = {"driver.*"};
  report::Entry e = measured("a.png", 0.01, 0.0);
  e.meta_ignored_diff = {{"driver.version", "1", "2"}};
  e.capture_validity = meta::CaptureValidity{meta::Validity::Invalid, {"no sidecar"}};
  r.entries = {e};
  const auto a = *audit(r, {"b.png", "a b.png"}).evidence;
  EXPECT_EQ(a.selection, r.config.entries);
  EXPECT_EQ(a.ignore, r.config.ignore);
  EXPECT_EQ(a.metadata_ignore, r.config.meta.ignored);
  EXPECT_EQ(a.excluded_captures, (std::vector<std::string>{"b.png", "a b.png"}));
  EXPECT_EQ(a.entries[0].ignored_metadata, e.meta_ignored_diff);
  EXPECT_EQ(a.entries[0].validity, e.capture_validity);
}

// Each entry line is made of: name and configured status; thresholds; informational regions;
// ignored metadata; validity; and the limitations joined by spaces. A "Masked pixels" line follows
// when the entry has a pixel-exclusion record.
TEST(Audit, TextLines) {
  report::Report r;
  r.config.entries = {"*.png"};
  r.config.meta.ignored = {"k*"};
  r.config.hotspot_fail = 0.5;
  report::Entry a = measured("a.png", 1.0, 0.75);
  a.regions = {region("logo", 0.00001, Status::Pass, 0.0, Metric::P95), region("info", std::nullopt, std::nullopt, 1)};
  a.meta_ignored_diff = {{"k", "1", "<absent>"}};
  a.pixel_exclusions = PixelExclusions{};
  report::Entry b = report::Entry::start("b.png", Metric::Mean, 1.0);
  b.status = Status::Missing;
  report::Entry c = measured("c \"q\".png", 1.0, 0.5);
  c.pixel_exclusions = sample_record();
  // Only c.png records validity. The other entries show Unknown with the reason that capture
  // context was not checked.
  c.capture_validity = meta::CaptureValidity{meta::Validity::Valid, {}};
  r.entries = {a, b, c};
  r.exclusion_audit = audit(r, {"z.png"});

  const std::string want =
      "Selection: [\"*.png\"]; ignore: []; metadata ignore: [\"k*\"].\n"
      "Excluded captures: [\"z.png\"]. Incomplete captures: [\"b.png\"]. "
      "Performance: Unknown { reason: \"performance_missing_or_unqualified\" }.\n"
      "a.png: Pass; thresholds [Threshold { scope: \"entry\", metric: \"mean\", limit: 1.0, value: Some(0.75), "
      "headroom: Some(0.25) }, Threshold { scope: \"region:logo\", metric: \"p95\", limit: 1e-5, value: Some(0.0), "
      "headroom: Some(1e-5) }, Threshold { scope: \"hotspot (fails at equality)\", metric: \"max\", limit: 0.5, "
      "value: Some(0.25), headroom: Some(0.25) }]; informational regions [\"info\"]; ignored metadata "
      "[MetaDiff { key: \"k\", baseline: \"1\", capture: \"<absent>\" }]; validity CaptureValidity { status: Unknown, "
      "reasons: [\"capture context was not checked\"] }; " +
      kSdr + " " + kNative +
      "\n"
      "Masked pixels: 0; excluded error mean None, max None; without masks: Pass.\n"
      "b.png: Missing; thresholds [Threshold { scope: \"entry\", metric: \"mean\", limit: 1.0, value: None, "
      "headroom: None }, Threshold { scope: \"hotspot (fails at equality)\", metric: \"max\", limit: 0.5, "
      "value: None, headroom: None }]; informational regions []; ignored metadata []; validity CaptureValidity { "
      "status: Unknown, reasons: [\"capture context was not checked\"] }; " +
      kSdr + " " + kNative + " " + kMask +
      "\n"
      "c \"q\".png: Pass; thresholds [Threshold { scope: \"entry\", metric: \"mean\", limit: 1.0, value: Some(0.5), "
      "headroom: Some(0.5) }, Threshold { scope: \"hotspot (fails at equality)\", metric: \"max\", limit: 0.5, "
      "value: Some(0.25), headroom: Some(0.25) }]; informational regions []; ignored metadata []; validity "
      "CaptureValidity { status: Valid, reasons: [] }; " +
      kSdr + " " + kNative +
      "\n"
      "Masked pixels: 3; excluded error mean Some(0.25), max Some(0.5); without masks: Fail.\n" +
      kManifest + "\n" + kCounterfactual;
  EXPECT_EQ(text(r), want);

  // The same text from the report written and read back.
  auto back = report::Report::deserialize(r.to_value());
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(text(*back), want);
}

TEST(Audit, TextLimitationsAndMaskedLineForms) {
  // An entry audit with no limitations ends in the semicolon and space; the
  // masked-pixels line follows the first entry of the same name only.
  report::Report r;
  report::Entry e = measured("a", 1.0, 0.0);
  e.pixel_exclusions = sample_record();
  report::Entry twin = measured("a", 1.0, 0.0);
  r.entries = {e, twin};
  auto env = audit(r, {});
  // The twin's entry audit is removed and all limitations are cleared. Nothing then follows the
  // last entry's "; ", and nothing follows the masked-pixels line drawn from e's record.
  env.evidence->entries[0].limitations.clear();
  env.evidence->entries.pop_back();
  env.limitations.clear();
  r.exclusion_audit = env;
  const std::string t = text(r);
  const auto lines_start = t.find("a: Pass;");
  ASSERT_NE(lines_start, std::string::npos);
  // The two characters before the entry line's newline are the trailing semicolon and space.
  EXPECT_EQ(t.substr(t.find('\n', lines_start) - 2, 2), "; ");
  EXPECT_TRUE(t.ends_with("Masked pixels: 3; excluded error mean Some(0.25), max Some(0.5); without masks: Fail."))
      << t;
}

// The envelope must survive both compact text and the in-memory value form unchanged, and must
// also round-trip inside a report.
TEST(Audit, EnvelopeRoundTripsThroughBothRoads) {
  report::Report r;
  report::Entry e = measured("a.png", 0.01, 0.02);
  e.regions = {region("r", 0.1, Status::Fail, 0.2)};
  e.pixel_exclusions = sample_record();
  e.baseline_sha256 = "b";
  r.entries = {e};
  const AuditEnvelope env = audit(r, {"x"});
  const std::string text_form = json::to_compact(env);
  auto from_text = json::from_text<AuditEnvelope>(text_form);
  ASSERT_TRUE(from_text.has_value()) << from_text.error().to_string();
  EXPECT_EQ(*from_text, env);
  auto from_value = json::from_value<AuditEnvelope>(json::to_value(env));
  ASSERT_TRUE(from_value.has_value()) << from_value.error().to_string();
  EXPECT_EQ(*from_value, env);
  // A report carries the envelope and reads it back with the audit's own reader.
  report::Report holder;
  holder.exclusion_audit = env;
  auto carried = report::Report::deserialize(holder.to_value());
  ASSERT_TRUE(carried.has_value()) << carried.error().to_string();
  EXPECT_EQ(carried->exclusion_audit, std::optional<AuditEnvelope>(env));
  // Compact text keeps declaration order.
  EXPECT_TRUE(text_form.find(R"("evidence":{"excluded_captures":["x"],"incomplete_captures":[],"performance")") !=
              std::string::npos)
      << text_form;
}

}  // namespace
}  // namespace quorvex::exclusions

// What the report writers produce, the readers read back to the same record:
// over generated reports with every optional member present and absent, the
// file form and the page form are written, read on both roads and written
// again with the same bytes, and the report identity does not move.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "evidence/case.hpp"
#include "report/report.hpp"
#include "report_links.hpp"
#include "perf_support.hpp"
#include "report_support.hpp"

namespace quorvex::report {
namespace {

using evidence::case_::Measurement;

// Draws every report member from small fixed tables of edge values with a seeded mt19937, so a
// given seed yields the same reports in a given build. Each call consumes draws, so adding,
// removing or reordering a call shifts every value drawn after it.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // A fair coin. It decides whether optional members are present and sets the boolean fields.
  bool coin() { return std::uniform_int_distribution<int>(0, 1)(rng_) == 1; }
  template <class T>
  const T& pick(std::span<const T> items) {
    // The index is drawn from [0, size-1], so the span must be non-empty. Every table passed below
    // has at least three items.
    return items[std::uniform_int_distribution<size_t>(0, items.size() - 1)(rng_)];
  }
  uint32_t u32() { return pick(std::span<const uint32_t>(kU32)); }
  uint64_t u64() { return pick(std::span<const uint64_t>(kU64)); }
  double finite() { return pick(std::span<const double>(kFinite)); }
  // Any double, non-finite ones included.
  double any() { return coin() ? finite() : pick(std::span<const double>(kNonFinite)); }
  // Retries until the double, narrowed to float, stays finite. For example, kMax and 2.5e300
  // overflow to infinity and are drawn again, while 5e-324 narrows to zero and is kept.
  float finite_single() {
    for (;;)
      if (const float f = static_cast<float>(finite()); std::isfinite(f)) return f;
  }
  // Any single, non-finite ones included.
  float single() {
    // Even this half can be non-finite, because narrowing kMax or 2.5e300 gives infinity. The
    // other half draws from kSingles, which holds NaN and infinity outright.
    const float f = static_cast<float>(finite());
    return coin() ? f : pick(std::span<const float>(kSingles));
  }
  std::string text() { return pick(std::span<const std::string>(kTexts)); }
  std::vector<std::string> texts() {
    // Holds zero to three items, so empty lists are written too.
    std::vector<std::string> out(std::uniform_int_distribution<int>(0, 3)(rng_));
    for (auto& s : out) s = text();
    return out;
  }
  template <class T>
  std::optional<T> maybe(T v) {
    return coin() ? std::optional<T>(std::move(v)) : std::nullopt;
  }
  Metrics metrics() {
    // Seven doubles, any of which may be NaN or infinite, followed by two uint32 values.
    return {any(), any(), any(), any(), any(), any(), any(), u32(), u32()};
  }
  Properties properties() {
    // Two booleans, three floats that may be non-finite, and three uint64 values.
    return {coin(), coin(), single(), single(), single(), u64(), u64(), u64()};
  }
  HdrInfo hdr() { return {text(), single(), single(), u32(), coin()}; }
  Hotspot hotspot() {
    Hotspot h;
    if (coin()) h.pixel_runs = {{u32(), u32()}, {u32(), u32()}};
    h.rect_px = {u32(), u32(), u32(), u32()};
    // The fractional rectangle takes only finite values, while the area and flip figures below may
    // be non-finite.
    h.rect_frac = {finite(), finite(), finite(), finite()};
    h.area_px = u64();
    h.area_frac = any();
    h.mean_flip = any();
    h.max_flip = any();
    h.share_of_total_error = any();
    h.position = text();
    return h;
  }
  RegionResult region() {
    RegionResult r;
    r.name = text();
    r.rect_px = {u32(), u32(), u32(), u32()};
    // Half the time the status is left unset. Otherwise it is Pass or Fail with equal odds.
    if (coin()) r.status = coin() ? Status::Pass : Status::Fail;
    r.metric_used = coin() ? Metric::P99 : Metric::Max;
    r.threshold = maybe(any());
    r.value = any();
    r.metrics = metrics();
    return r;
  }
  std::vector<MetaDiff> diffs() {
    std::vector<MetaDiff> out(std::uniform_int_distribution<int>(0, 2)(rng_));
    // The third member is always "<absent>", a string that kTexts can also produce for the first
    // two members.
    for (auto& d : out) d = {text(), text(), "<absent>"};
    return out;
  }
  // Nested records of the other subsystems: each family as its own record,
  // the performance comparison with every member filled.
  template <class T>
  T record() {
    // Only the performance comparison is filled, through full_perf_diff. Every other family is a
    // default-constructed record.
    if constexpr (std::is_same_v<T, perf::PerfDiff>) return quorvex::testing::full_perf_diff();
    else return T{};
  }
  template <class T>
  std::vector<T> record_list() {
    // Holds zero to two default-constructed or filled records, so empty and repeated lists both
    // occur.
    std::vector<T> out(std::uniform_int_distribution<int>(0, 2)(rng_));
    for (auto& c : out) c = record<T>();
    return out;
  }
  template <class T>
  std::optional<T> maybe_record() {
    if (!coin()) return std::nullopt;
    return record<T>();
  }

  Entry entry() {
    // Starts the entry with a name, a metric and a finite threshold, before the optional members
    // are filled.
    Entry e = Entry::start(text(), coin() ? Metric::Mean : Metric::P95, finite());
    e.field_evidence = maybe_record<evidence_quality::field::Report>();
    e.layers = maybe_record<evidence_quality::layers::LayerResult>();
    e.gallery = record_list<evidence_quality::gallery::GalleryRegion>();
    e.spatial = maybe_record<evidence_quality::spatial::SpatialReport>();
    e.intended_variables = diffs();
    e.covered_by_derivation = diffs();
    e.required_effects = record_list<evidence_quality::effect::EffectResult>();
    // Picks among five Status values through their underlying integers 0 to 4.
    e.status = static_cast<Status>(std::uniform_int_distribution<int>(0, 4)(rng_));
    e.value = maybe(any());
    if (coin()) e.metrics = metrics();
    if (coin()) e.properties = properties();
    // Each of the five paths is present or absent on its own coin.
    e.paths = {maybe(text()), maybe(text()), maybe(text()), maybe(text()), maybe(text())};
    e.error = maybe(text());
    for (int i = 0, n = std::uniform_int_distribution<int>(0, 2)(rng_); i < n; ++i) e.regions.push_back(region());
    e.masked_fraction = maybe(any());
    if (coin()) {
      exclusions::PixelExclusions p;
      p.dimensions = {u32(), u32()};
      p.runs = {{u64(), u64()}};
      // A fixed string of 64 hex characters, so the mask digest has a digest-like length.
      p.mask_sha256 = std::string(64, 'f');
      p.pixels = u64();
      p.error_sum = any();
      p.error_mean = maybe(any());
      // error_max is drawn only from finite values, unlike error_sum and error_mean.
      p.error_max = maybe(finite());
      p.full_frame_value = any();
      p.without_masks = coin() ? Status::Pass : Status::Fail;
      e.pixel_exclusions = p;
    }
    e.sample_exclusions = maybe(texts());
    e.bit_identical = maybe(coin());
    e.file_bytes_identical = maybe(coin());
    // Picks one of three Validity values through the integers 0 to 2, with zero to three reasons.
    e.capture_validity = {static_cast<meta::Validity>(std::uniform_int_distribution<int>(0, 2)(rng_)), texts()};
    // When present, the provenance map holds exactly these two keys.
    if (coin()) e.capture_provenance = {{"capture.capture_id", text()}, {"baseline.timestamp", text()}};
    e.meta_declared_unchanged = texts();
    if (coin()) e.hdr = hdr();
    e.meta_diff = diffs();
    e.meta_ignored_diff = diffs();
    if (coin()) e.baseline_properties = properties();
    e.warnings = texts();
    e.baseline_sha256 = maybe(std::string(64, 'a'));
    e.capture_sha256 = maybe(text());
    for (int i = 0, n = std::uniform_int_distribution<int>(0, 2)(rng_); i < n; ++i) e.hotspots.push_back(hotspot());
    if (coin()) e.changed_pixel_runs = {{u32(), u32()}};
    e.object_attribution = record_list<object_ids::Attribution>();
    e.pass_with_local_change = coin();
    e.buffer = maybe_record<buffer::BufferResult>();
    e.diagnostics = maybe_record<diagnostics::Diagnostics>();
    return e;
  }

  // Builds a report whose configuration is mostly finite. NonFiniteSettingsDoNotReadBack shows
  // that a non-finite default_threshold makes the report unreadable.
  Report report() {
    Report r;
    r.report_id = maybe(text());
    r.source_refs = texts();
    // Alternates between two schema strings, so readers meet both.
    r.schema = coin() ? "quorvex-report.v1" : "quorvex-report.v2";
    r.tool_version = text();
    r.generated_at_unix = u64();
    r.baseline_dir = maybe(text());
    r.capture_dir = maybe(text());
    ReportConfig& c = r.config;
    c.mask_mode = coin() ? compare::MaskMode::exclude : compare::MaskMode::neutralize;
    c.entries = texts();
    c.ignore = texts();
    c.default_threshold = finite();
    c.default_metric = coin() ? Metric::P99 : Metric::Max;
    // This setting is a float, so it uses finite_single. A NaN or infinity produced by narrowing
    // would not be a finite setting.
    c.pixels_per_degree = finite_single();
    c.fail_on_new = coin();
    c.mode = coin() ? Mode::Regression : Mode::Identity;
    c.labels = {text(), text()};
    c.meta.arm_validation = maybe_record<arms::Check>();
    c.meta.allow_unreached = texts();
    c.meta.require_valid_arms = coin();
    c.meta.arm_ignore = texts();
    c.meta.intended = texts();
    c.meta.required_keys = texts();
    for (int i = 0, n = std::uniform_int_distribution<int>(0, 2)(rng_); i < n; ++i)
      c.meta.changes.push_back({text(), text(), maybe(json::Value(finite())), maybe(json::Value(text()))});
    c.meta.name = text();
    c.meta.required = coin();
    c.meta.declared = texts();
    c.meta.ignored = texts();
    c.allow_empty = coin();
    c.fail_on_nonfinite = coin();
    // This is the one setting that may be non-finite. It is optional, and the next test shows that
    // a non-finite value reads back empty.
    c.hotspot_fail = maybe(any());
    c.hotspot_local_max = finite();
    c.hotspot_local_min_pixels = u32();
    // Zero to three entries per report, so reports without any entries are exercised as well.
    for (int i = 0, n = std::uniform_int_distribution<int>(0, 3)(rng_); i < n; ++i) r.entries.push_back(entry());
    // The totals are drawn independently of the entries, so the readers see counts that need not
    // match the entries.
    r.totals = {u64(), u64(), u64(), u64(), u64(), u64()};
    r.perf_diff = maybe_record<perf::PerfDiff>();
    r.perf_errors = record_list<perf::PerfError>();
    r.combined_verdict = maybe(text());
    if (coin()) {
      ExclusionAuditEnvelope env;
      // Capability, provenance and evidence each appear on their own coin, while limitations are
      // always set.
      if (coin()) env.capability = evidence::analysis::Capability::excluded("masks_hidden");
      if (coin()) env.provenance = evidence::analysis::Provenance::native("exclusion-audit/1");
      if (coin()) env.evidence = exclusions::ExclusionAudit{};
      env.limitations = texts();
      r.exclusion_audit = env;
    }
    return r;
  }

 private:
  static constexpr double kMax = std::numeric_limits<double>::max();
  static constexpr uint32_t kU32[] = {0, 1, 7, 1920, 4294967295u};
  static constexpr uint64_t kU64[] = {0, 3, 4294967296ull, 18446744073709551615ull};
  // Edge values for number writing: both signed zeros, the smallest subnormal, the largest double,
  // and decimals with no exact binary form.
  static constexpr double kFinite[] = {0.0, -0.0, 0.1, 1.0, 3.0, 67.0, 42.1, 1e-7, 1e16, 2.5e300, 5e-324,
                                       kMax, -0.5, 0.30000000000000004};
  static constexpr double kNonFinite[] = {std::numeric_limits<double>::quiet_NaN(),
                                          std::numeric_limits<double>::infinity(),
                                          -std::numeric_limits<double>::infinity()};
  // Float edges: 3.4e38f lies near the float maximum, and the table also holds NaN and positive
  // infinity.
  static constexpr float kSingles[] = {0.1f, 42.1f, 1e-8f, 3.4e38f, std::numeric_limits<float>::quiet_NaN(),
                                       std::numeric_limits<float>::infinity()};
  // Texts that exercise string escaping: an empty string, a space and a slash, a quote and a
  // backslash, control characters, non-ASCII bytes, and the "<absent>" marker.
  inline static const std::string kTexts[] = {"a.png", "", "dir/b c.exr", "quote\" back\\slash",
                                              "ctl\n\t\x01", "\xC3\xA9t\xC3\xA9 \xE2\x9C\x93", "<absent>"};
  std::mt19937 rng_;
};

// How often each key was written and how often it was left out.
struct KeyCoverage {
  // Counts per key. The first count is how often the key was written, and the second how often it
  // was left out.
  std::map<std::string, std::pair<int, int>> seen;
  void note(const json::Value& object, std::span<const std::string_view> keys) {
    // Every listed key is counted on each call, either as found or as missing. A key therefore
    // enters the map on its first note.
    for (auto k : keys) (object.find(k) ? seen[std::string(k)].first : seen[std::string(k)].second)++;
  }
};

// Entry keys that a writer may omit. The test requires each of them to be seen both written and
// omitted over the run.
constexpr std::string_view kOmissibleEntryKeys[] = {
    "field_evidence", "layers", "gallery", "spatial", "intended_variables", "covered_by_derivation",
    "required_effects", "pixel_exclusions", "sample_exclusions", "capture_provenance", "changed_pixel_runs",
    "object_attribution", "buffer", "diagnostics"};
constexpr std::string_view kOmissibleReportKeys[] = {"report_id", "source_refs", "perf_diff", "perf_errors",
                                                     "combined_verdict", "exclusion_audit"};

TEST(ReportRoundTrip, WriteReadWriteKeepsBytesAndIdentity) {
  // A fixed seed, so every run checks the same 400 reports.
  Generator gen(20261214);
  KeyCoverage coverage;
  for (int i = 0; i < 400; ++i) {
    SCOPED_TRACE(i);
    const Report r = gen.report();
    const json::Value value = r.to_value();
    // Coverage is taken from the written value, so it records what the writer actually omits, not
    // what the record holds.
    coverage.note(value, kOmissibleReportKeys);
    for (const auto& e : value.find("entries")->as_array()) coverage.note(e, kOmissibleEntryKeys);

    // The file form, read back on both roads and written again.
    const std::string file1 = json::write_pretty(r.to_value());
    auto from_text = Report::deserialize(file1);
    ASSERT_TRUE(from_text) << from_text.error().to_string() << "\n" << file1;
    // The value road parses the text first and then deserializes the parsed value, whereas the
    // text road reads the string directly.
    auto from_value = Report::deserialize(*json::parse(file1));
    ASSERT_TRUE(from_value) << from_value.error().to_string();
    // A second write must reproduce the first byte for byte on both roads. This catches any member
    // that is lost, or changed by rounding, when it is read back.
    EXPECT_EQ(json::write_pretty(from_text->to_value()), file1);
    EXPECT_EQ(json::write_pretty(from_value->to_value()), file1);

    // The page form: declaration order, single precision in its own digits.
    const std::string page1 = r.to_compact();
    auto from_page = Report::deserialize(page1);
    ASSERT_TRUE(from_page) << from_page.error().to_string() << "\n" << page1;
    EXPECT_EQ(from_page->to_compact(), page1);
    // The record read from the file form writes the same page form. Both forms therefore carry the
    // same record.
    EXPECT_EQ(from_text->to_compact(), page1);
    EXPECT_EQ(json::write_pretty(from_page->to_value()), file1);

    // The identity of the record, of its value and of what was read back.
    auto id = Measurement::report_identity(r);
    ASSERT_TRUE(id);
    EXPECT_EQ(Measurement::report_identity(*from_text), id);
    EXPECT_EQ(Measurement::report_identity(*from_page), id);
    EXPECT_EQ(Measurement::report_identity_value(*json::parse(file1)), id);

    // Linking, reading the linked value back and linking again.
    auto linked = report_links::decorate(r.to_value());
    ASSERT_TRUE(linked);
    auto relinked_report = Report::deserialize(*linked);
    ASSERT_TRUE(relinked_report) << relinked_report.error().to_string();
    auto relinked = report_links::decorate(relinked_report->to_value());
    ASSERT_TRUE(relinked);
    EXPECT_EQ(*relinked->find("report_id"), *linked->find("report_id"));
    EXPECT_EQ(json::write_pretty(*relinked), json::write_pretty(*linked));
  }
  // Every member that a writer may leave out was both written and left out.
  for (const auto& [key, counts] : coverage.seen) {
    // Each omissible key must have been written at least once.
    EXPECT_GT(counts.first, 0) << key;
    EXPECT_GT(counts.second, 0) << key;
  }
  // Every note touches every listed key. The map can therefore fall short only if no report had an
  // entry, or if a name appears in both lists.
  EXPECT_EQ(coverage.seen.size(), std::size(kOmissibleEntryKeys) + std::size(kOmissibleReportKeys));
}

// Writes one report in both forms and reads each back. Non-finite required numbers return as NaN,
// and non-finite optional numbers return empty.
TEST(ReportRoundTrip, NonFiniteValuesReadBackByTheirFieldRule) {
  Report r = testing::small_report();
  Entry& e = r.entries.front();
  e.metrics = testing::metrics(testing::kNaN);
  // metrics(kNaN) leaves mean, max and the percentiles all NaN, because NaN times 4 is still NaN.
  // max is then set to infinity so that an infinite value is checked as well.
  e.metrics->max = testing::kInf;
  e.value = testing::kNaN;
  // This is a negative infinity in an optional number, which the reader below expects to come back
  // empty.
  e.masked_fraction = -testing::kInf;
  RegionResult region;
  region.value = testing::kInf;
  e.regions.push_back(region);
  // A float infinity in mean_luminance, which the reader below expects to come back as NaN.
  e.properties = testing::properties(std::numeric_limits<float>::infinity());
  Hotspot h;
  h.mean_flip = testing::kNaN;
  e.hotspots.push_back(h);
  r.config.hotspot_fail = testing::kInf;

  // The same expectations hold for the pretty file form and for the compact page form.
  for (const std::string& text : {json::write_pretty(r.to_value()), r.to_compact()}) {
    auto back = Report::deserialize(text);
    ASSERT_TRUE(back) << back.error().to_string();
    const Entry& b = back->entries.front();
    EXPECT_TRUE(std::isnan(b.metrics->mean));
    EXPECT_TRUE(std::isnan(b.metrics->max));  // an infinity comes back as NaN
    EXPECT_FALSE(b.value);                   // an optional number comes back empty
    EXPECT_FALSE(b.masked_fraction);
    EXPECT_TRUE(std::isnan(b.regions.front().value));
    // A single-precision infinity also comes back as NaN.
    EXPECT_TRUE(std::isnan(b.properties->mean_luminance));
    EXPECT_TRUE(std::isnan(b.hotspots.front().mean_flip));
    EXPECT_FALSE(back->config.hotspot_fail);
  }
}

TEST(ReportRoundTrip, NonFiniteSettingsDoNotReadBack) {
  // The run configuration admits only finite values here; a non-finite one
  // would be written as null, which these keys refuse.
  Report r = testing::small_report();
  r.config.default_threshold = testing::kNaN;
  auto back = Report::deserialize(json::write_pretty(r.to_value()));
  ASSERT_FALSE(back);
  // The text road's message begins with this type error. The position suffix is not compared.
  EXPECT_TRUE(back.error().to_string().starts_with("invalid type: null, expected f64"));
}

}  // namespace
}  // namespace quorvex::report

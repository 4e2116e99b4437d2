// The two written forms of the report records: which keys are written, their
// order, the spelling of numbers and non-finite values.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "report/report.hpp"
#include "report_support.hpp"

namespace quorvex::report {
namespace {

using testing::kInf;
using testing::kNaN;

// Collects an object's member keys in the order the value holds them, so tests can check the order
// json::to_value produces; it calls as_object, so v must be an object.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& m : v.as_object()) out.push_back(m.key);
  return out;
}

// A freshly started entry with nothing analysed still writes all of its keys in the compact form:
// absent members are spelled null, empty lists [], and capture_validity starts as unknown with a
// single reason.
TEST(EntryForms, EveryAnalysisAbsentWritesTheTwentyFourKeys) {
  // start fills only name, metric and threshold; status begins as "error" and value as null until
  // an analysis sets them.
  const Entry e = Entry::start("a.png", Metric::P95, 0.05);
  EXPECT_EQ(json::to_compact(e),
            R"({"name":"a.png","status":"error","metric_used":"p95","threshold":0.05,"value":null,)"
            R"("metrics":null,"properties":null,"paths":{"baseline":null,"capture":null,"heatmap":null,)"
            R"("signed_diff":null,"nonfinite_mask":null},"error":null,"regions":[],"masked_fraction":null,)"
            R"("bit_identical":null,"file_bytes_identical":null,"capture_validity":{"status":"unknown",)"
            R"("reasons":["capture context was not checked"]},"meta_declared_unchanged":[],"hdr":null,)"
            R"("meta_diff":[],"meta_ignored_diff":[],"baseline_properties":null,"warnings":[],)"
            R"("baseline_sha256":null,"capture_sha256":null,"hotspots":[],"pass_with_local_change":false})");

  // to_value builds the sorted form, with the same 24 keys ordered by bytes rather than by
  // declaration, so "baseline_properties" comes first and "warnings" last.
  const json::Value v = json::to_value(e);
  const std::vector<std::string> expected = {
      "baseline_properties", "baseline_sha256", "bit_identical", "capture_sha256", "capture_validity",
      "error", "file_bytes_identical", "hdr", "hotspots", "masked_fraction", "meta_declared_unchanged",
      "meta_diff", "meta_ignored_diff", "metric_used", "metrics", "name", "pass_with_local_change", "paths",
      "properties", "regions", "status", "threshold", "value", "warnings"};
  EXPECT_EQ(keys_of(v), expected);
  // Checks the expected list itself, so a key added to Entry without updating the list shows up as
  // a size mismatch here.
  EXPECT_EQ(expected.size(), 24u);
}

// Each optional member adds one key only once set: setting the fourteen below raises the count
// from 24 to 38, so none of them is written while unset or empty.
TEST(EntryForms, OptionalMembersAppearOnlyWhenPresent) {
  Entry e = Entry::start("a.png", Metric::Mean, 0.01);
  e.field_evidence.emplace();
  e.layers.emplace();
  e.gallery.emplace_back();
  e.spatial.emplace();
  e.intended_variables.push_back({"k", "1", "2"});
  e.covered_by_derivation.push_back({"k", "1", "2"});
  e.required_effects.emplace_back();
  e.pixel_exclusions.emplace();
  e.sample_exclusions.emplace();
  e.capture_provenance["capture.capture_id"] = "c";
  e.changed_pixel_runs.push_back({0, 5});
  e.object_attribution.emplace_back();
  e.buffer.emplace();
  e.diagnostics.emplace();
  EXPECT_EQ(keys_of(json::to_value(e)).size(), 38u);
  // The declaration-order form starts with the first member written.
  EXPECT_TRUE(json::to_compact(e).starts_with(R"({"field_evidence":{"class":)"));

  // With the two leading members cleared, gallery becomes the first key of the declaration-order
  // form.
  e.field_evidence.reset();
  e.layers.reset();
  EXPECT_TRUE(json::to_compact(e).starts_with(R"({"gallery":[{"rect_px":)"));
  e.gallery.clear();
  e.spatial.reset();
  e.intended_variables.clear();
  e.covered_by_derivation.clear();
  e.required_effects.clear();
  // With the seven members above cleared, name leads even though pixel_exclusions, buffer,
  // diagnostics and the others are still set, so those are declared after name.
  EXPECT_TRUE(json::to_compact(e).starts_with(R"({"name":"a.png",)"));
}

// sample_exclusions keeps unset (key omitted) apart from set but empty (written as []), and the
// difference survives a round trip through deserialize.
TEST(EntryForms, SampleExclusionsAbsentAndEmptyStayApart) {
  Entry e = Entry::start("a.png", Metric::Mean, 0.01);
  EXPECT_EQ(json::to_compact(e).find("sample_exclusions"), std::string::npos);
  e.sample_exclusions.emplace();
  EXPECT_NE(json::to_compact(e).find(R"("sample_exclusions":[])"), std::string::npos);
  // Reading back must give an engaged optional holding an empty list; a reader that took [] as
  // absent would fail the has_value assertion.
  auto back = Entry::deserialize(json::to_compact(e));
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->sample_exclusions.has_value());
  EXPECT_TRUE(back->sample_exclusions->empty());
}

// The keys are inserted out of order, yet both forms write them sorted by bytes, so every
// "baseline." key precedes every "capture." key.
TEST(EntryForms, CaptureProvenanceIsWrittenInByteOrder) {
  Entry e = Entry::start("a.png", Metric::Mean, 0.01);
  e.capture_provenance["capture.timestamp"] = "t2";
  e.capture_provenance["baseline.timestamp"] = "t1";
  e.capture_provenance["capture.capture_id"] = "c2";
  e.capture_provenance["baseline.content_hash"] = "h1";
  const std::string expected =
      R"("capture_provenance":{"baseline.content_hash":"h1","baseline.timestamp":"t1",)"
      R"("capture.capture_id":"c2","capture.timestamp":"t2"})";
  EXPECT_NE(json::to_compact(e).find(expected), std::string::npos);
  EXPECT_NE(json::write_compact(json::to_value(e)).find(expected), std::string::npos);
}

// The pretty writer of to_value orders keys by bytes: "baseline_properties" precedes
// "baseline_sha256" because 'p' < 's', and both precede "bit_identical" because 'a' < 'i'.
TEST(EntryForms, SortedFormOrdersKeysByBytes) {
  Entry e = Entry::start("a.png", Metric::Mean, 0.01);
  e.baseline_properties = testing::properties(0.5f);
  e.baseline_sha256 = std::string(64, 'a');
  e.bit_identical = false;
  const std::string text = json::write_pretty(json::to_value(e));
  const auto a = text.find("\"baseline_properties\"");
  const auto b = text.find("\"baseline_sha256\"");
  const auto c = text.find("\"bit_identical\"");
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

// A float has two spellings: the compact form writes the shortest digits that read back to the
// same float (0.1f as 0.1), while the sorted form writes the value widened to double
// (0.10000000149011612). Whole values keep ".0" in both forms.
TEST(RecordForms, SinglePrecisionSpelling) {
  struct Case {
    float value;
    const char* compact;
    const char* sorted;
  };
  const Case cases[] = {
      {0.1f, "0.1", "0.10000000149011612"},
      {42.1f, "42.1", "42.099998474121094"},
      {67.0f, "67.0", "67.0"},
      {0.0f, "0.0", "0.0"},
      {1.5f, "1.5", "1.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.compact);
    ReportConfig cfg;
    cfg.pixels_per_degree = c.value;
    // In the compact configuration echo another member follows pixels_per_degree, hence the
    // trailing comma in the first search.
    const std::string key = R"("pixels_per_degree":)";
    EXPECT_NE(json::to_compact(cfg).find(key + c.compact + ","), std::string::npos) << json::to_compact(cfg);
    // Last key of the configuration echo in byte order.
    EXPECT_NE(json::write_compact(json::to_value(cfg)).find(key + c.sorted + "}"), std::string::npos);

    // mean_luminance is a float member of Properties and follows the same two spellings.
    Properties p = testing::properties(c.value);
    EXPECT_NE(json::to_compact(p).find(std::string(R"("mean_luminance":)") + c.compact + ","), std::string::npos);
    EXPECT_NE(json::write_compact(json::to_value(p)).find(std::string(R"("mean_luminance":)") + c.sorted + ","),
              std::string::npos);

    // Either text reads back to the same single.
    for (const std::string& text : {json::to_compact(p), json::write_compact(json::to_value(p))}) {
      // Even the long double spelling must read back to exactly the original float, compared with
      // ==.
      auto back = json::from_text<Properties>(text);
      ASSERT_TRUE(back) << back.error().to_string();
      EXPECT_EQ(back->mean_luminance, c.value);
    }
  }
}

// Doubles use their shortest decimal and keep ".0" when whole (2.0), integers have no fraction
// (16), and an unset hotspot_fail is written as null.
TEST(RecordForms, DoublesAndIntegersSpelling) {
  ReportConfig cfg;
  cfg.default_threshold = 0.1;
  cfg.hotspot_local_max = 2.0;
  cfg.hotspot_local_min_pixels = 16;
  const std::string compact = json::to_compact(cfg);
  EXPECT_NE(compact.find(R"("default_threshold":0.1,)"), std::string::npos);
  EXPECT_NE(compact.find(R"("hotspot_local_max":2.0,)"), std::string::npos);
  EXPECT_NE(compact.find(R"("hotspot_local_min_pixels":16})"), std::string::npos);
  EXPECT_NE(compact.find(R"("hotspot_fail":null,)"), std::string::npos);

  Report r = testing::small_report();
  // A 64-bit Unix time is written as a plain integer, with no fraction or exponent.
  r.generated_at_unix = 1700000000;
  EXPECT_NE(r.to_compact().find(R"("generated_at_unix":1700000000,)"), std::string::npos);
}

// Non-finite floats and doubles (NaN, +infinity, -infinity) at any depth of an entry are written
// as null in both forms, never as a bare token that JSON cannot hold.
TEST(RecordForms, NonFiniteValuesAreWrittenAsNull) {
  struct Case {
    const char* label;
    std::function<void(Entry&)> set;
    const char* written;
  };
  const std::vector<Case> cases = {
      {"metrics mean NaN", [](Entry& e) { e.metrics = testing::metrics(kNaN); }, R"("mean":null)"},
      {"metrics max infinite", [](Entry& e) { e.metrics = testing::metrics(kInf); }, R"("max":null)"},
      {"entry value NaN", [](Entry& e) { e.value = kNaN; }, R"("value":null)"},
      {"masked fraction -inf", [](Entry& e) { e.masked_fraction = -kInf; }, R"("masked_fraction":null)"},
      {"region value NaN",
       [](Entry& e) {
         RegionResult rr;
         rr.name = "r";
         rr.value = kNaN;
         e.regions.push_back(rr);
       },
       R"("value":null)"},
      {"luminance infinite",
       [](Entry& e) {
         e.properties = testing::properties(std::numeric_limits<float>::infinity());
       },
       R"("mean_luminance":null)"},
      {"hotspot mean NaN",
       [](Entry& e) {
         Hotspot h;
         h.mean_flip = kNaN;
         e.hotspots.push_back(h);
       },
       R"("mean_flip":null)"},
      {"exposure NaN",
       [](Entry& e) {
         HdrInfo h;
         h.start_exposure = std::numeric_limits<float>::quiet_NaN();
         e.hdr = h;
       },
       R"("start_exposure":null)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from a fresh entry and applies its one change before both forms are
    // searched.
    Entry e = Entry::start("a.png", Metric::Mean, 0.01);
    c.set(e);
    EXPECT_NE(json::to_compact(e).find(c.written), std::string::npos) << json::to_compact(e);
    EXPECT_NE(json::write_compact(json::to_value(e)).find(c.written), std::string::npos);
  }
}

// A region writes every key even when unset (status and threshold as null); its NaN value becomes
// null, float zeros are 0.0, and width and height stay integers.
TEST(RecordForms, RegionAndHotspotWritingRules) {
  RegionResult rr;
  rr.name = "logo";
  rr.rect_px = {1, 2, 3, 4};
  rr.value = kNaN;
  rr.metrics = testing::metrics(0, 3, 4);
  // Zeroes the other statistics so each metric in the expected text is 0.0.
  rr.metrics.max = rr.metrics.p50 = rr.metrics.p95 = rr.metrics.p99 = rr.metrics.frac_above_0_1 = 0;
  EXPECT_EQ(json::to_compact(rr),
            R"({"name":"logo","rect_px":[1,2,3,4],"status":null,"metric_used":"mean","threshold":null,)"
            R"("value":null,"metrics":{"mean":0.0,"max":0.0,"p50":0.0,"p95":0.0,"p99":0.0,)"
            R"("frac_above_0_1":0.0,"frac_above_0_5":0.0,"width":3,"height":4}})");

  // Without pixel_runs a hotspot leaves that key out, and whole-number doubles such as max_flip 1
  // are spelled 1.0.
  Hotspot h;
  h.rect_px = {0, 0, 2, 2};
  h.rect_frac = {0, 0, 0.5, 0.5};
  h.area_px = 4;
  h.area_frac = 0.25;
  h.mean_flip = 0.5;
  h.max_flip = 1;
  h.share_of_total_error = 1;
  h.position = "top-left";
  EXPECT_EQ(json::to_compact(h),
            R"({"rect_px":[0,0,2,2],"rect_frac":[0.0,0.0,0.5,0.5],"area_px":4,"area_frac":0.25,)"
            R"("mean_flip":0.5,"max_flip":1.0,"share_of_total_error":1.0,"position":"top-left"})");
  // Once set, pixel_runs is written first, ahead of rect_px, as a list of two-number arrays.
  h.pixel_runs = {{0, 2}, {4, 2}};
  EXPECT_TRUE(json::to_compact(h).starts_with(R"({"pixel_runs":[[0,2],[4,2]],"rect_px")"));
}

// text_form renders a MetaDiff with its fields quoted, escaping an inner quote as \" and a tab as
// \t; a list is bracketed and joined by ", ", and an empty list gives "[]".
TEST(RecordForms, MetaDiffTextForm) {
  const std::vector<MetaDiff> list = {{"k", "b", "c"}, {"q\"uote", "<absent>", "tab\there"}};
  EXPECT_EQ(text_form(list[0]), R"(MetaDiff { key: "k", baseline: "b", capture: "c" })");
  EXPECT_EQ(text_form(list),
            R"([MetaDiff { key: "k", baseline: "b", capture: "c" }, )"
            R"(MetaDiff { key: "q\"uote", baseline: "<absent>", capture: "tab\there" }])");
  EXPECT_EQ(text_form(std::span<const MetaDiff>{}), "[]");
}

// display gives capitalised variant names, unlike the lowercase spelling the JSON forms use for
// the same values (metric_used "p95").
TEST(RecordForms, DisplayNames) {
  EXPECT_EQ(display(Status::Pass), "Pass");
  EXPECT_EQ(display(Status::Missing), "Missing");
  EXPECT_EQ(display(Metric::P95), "P95");
  EXPECT_EQ(display(Metric::Max), "Max");
  EXPECT_EQ(display(Mode::Identity), "Identity");
  EXPECT_EQ(meta::display(meta::Validity::Invalid), "Invalid");
}

// In a default report only the time is set: to_compact keeps declaration order, writes the two
// directories as null, and leaves report_id, source_refs and the other optional members out.
TEST(ReportForms, OmissionsOfAnAssembledReport) {
  Report r;
  r.generated_at_unix = 5;
  const std::string compact = r.to_compact();
  EXPECT_EQ(compact,
            R"({"schema":"quorvex-report.v1","tool_version":"0.3.0","generated_at_unix":5,)"
            R"("baseline_dir":null,"capture_dir":null,"config":{"mask_mode":"exclude","entries":[],)"
            R"("ignore":[],"default_threshold":0.01,"default_metric":"mean","pixels_per_degree":67.0,)"
            R"("fail_on_new":true,"mode":"regression","labels":{"baseline":"baseline","capture":"capture"},)"
            R"("meta":{"allow_unreached":[],"require_valid_arms":false,"arm_ignore":[],"intended":[],)"
            R"("required_keys":[],"changes":[],"name":"quorvex-meta.json","required":false,"declared":[],)"
            R"("ignored":[]},"allow_empty":false,"fail_on_nonfinite":true,"hotspot_fail":null,)"
            R"("hotspot_local_max":0.5,"hotspot_local_min_pixels":16},"totals":{"total":0,"pass":0,)"
            R"("fail":0,"new":0,"missing":0,"error":0},"entries":[]})");
  // The sorted value holds the same eight keys in byte order, so schema and tool_version move
  // after generated_at_unix.
  const json::Value v = r.to_value();
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{"baseline_dir", "capture_dir", "config", "entries",
                                                  "generated_at_unix", "schema", "tool_version", "totals"}));

  // Setting the six optional members adds exactly six keys, each placed in byte order among the
  // others.
  r.report_id = "sha256:" + std::string(64, '0');
  r.source_refs = {"git:abc"};
  r.perf_diff.emplace();
  r.perf_errors.emplace_back();
  r.combined_verdict = "pass";
  r.exclusion_audit.emplace();
  EXPECT_EQ(keys_of(r.to_value()),
            (std::vector<std::string>{"baseline_dir", "capture_dir", "combined_verdict", "config", "entries",
                                      "exclusion_audit", "generated_at_unix", "perf_diff", "perf_errors",
                                      "report_id", "schema", "source_refs", "tool_version", "totals"}));
  // report_id is declared first, so it leads the compact text once present.
  EXPECT_TRUE(r.to_compact().starts_with(R"({"report_id":"sha256:)"));
}

// The pretty form indents two spaces per level, puts ": " after keys and ",\n" between members,
// uses the long double spelling for floats, and ends at the closing brace with no line feed.
TEST(ReportForms, PrettyFileForm) {
  Report r = testing::small_report();
  r.entries.clear();
  r.totals = {};
  r.config.pixels_per_degree = 42.1f;
  // arm_validation sits inside the meta section of the configuration, at six spaces of
  // indentation, and appears only once set.
  r.config.meta.arm_validation.emplace();
  const std::string text = json::write_pretty(r.to_value());
  EXPECT_TRUE(text.starts_with("{\n  \"baseline_dir\": \"base\",\n  \"capture_dir\": \"cap\",\n  \"config\": {\n"));
  EXPECT_NE(text.find("\n    \"pixels_per_degree\": 42.099998474121094\n  },\n"), std::string::npos);
  EXPECT_NE(text.find("\n      \"arm_validation\": {\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"entries\": [],\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n    \"total\": 0\n  }\n}"));
}

}  // namespace
}  // namespace quorvex::report

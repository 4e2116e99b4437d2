// Reading the report records back, from JSON text and from a parsed value:
// required keys, defaults, null, unknown and repeated keys, positional forms.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "report/report.hpp"
#include "report_support.hpp"

namespace quorvex::report {
namespace {

using testing::entry_with;
using testing::kSameError;
using testing::kTextOnly;
using testing::ReadCase;
using testing::run_read_cases;

// Listed in the reader's declared member order, not alphabetically. Its 38 names match the 38
// elements the positional form expects. Position in this order decides which of several missing
// keys is reported.
const std::string kEntryKeys =
    "one of `field_evidence`, `layers`, `gallery`, `spatial`, `intended_variables`, `covered_by_derivation`, "
    "`required_effects`, `name`, `status`, `metric_used`, `threshold`, `value`, `metrics`, `properties`, "
    "`paths`, `error`, `regions`, `masked_fraction`, `pixel_exclusions`, `sample_exclusions`, `bit_identical`, "
    "`file_bytes_identical`, `capture_validity`, `capture_provenance`, `meta_declared_unchanged`, `hdr`, "
    "`meta_diff`, `meta_ignored_diff`, `baseline_properties`, `warnings`, `baseline_sha256`, `capture_sha256`, "
    "`hotspots`, `changed_pixel_runs`, `object_attribution`, `pass_with_local_change`, `buffer`, `diagnostics`";

// Eleven names, the count the positional MetaSettings form expects. The four required members
// (name, required, declared, ignored) follow seven that may be left out.
const std::string kMetaKeys =
    "one of `arm_validation`, `allow_unreached`, `require_valid_arms`, `arm_ignore`, `intended`, "
    "`required_keys`, `changes`, `name`, `required`, `declared`, `ignored`";

// Fourteen top-level members, the count the positional Report form expects.
const std::string kReportKeys =
    "one of `report_id`, `source_refs`, `schema`, `tool_version`, `generated_at_unix`, `baseline_dir`, "
    "`capture_dir`, `config`, `totals`, `entries`, `perf_diff`, `perf_errors`, `combined_verdict`, "
    "`exclusion_audit`";

// A positional entry: `n` elements, the first seven and those after the
// sixteenth empty or false, positions 12 to 14 and 16 null.
std::string positional_entry(size_t n) {
  // Thirty-nine strings in the entry's declared order. Index 7 is the name, 8 the status, 9 the
  // metric, 10 the threshold and 22 a valid capture validity. n may not exceed this count, since
  // all[i] is unchecked.
  const std::vector<std::string> all = {
      "null", "null", "[]", "null", "[]", "[]", "[]", R"("a.png")", R"("fail")", R"("p99")", "0.5", "null",
      "null", "null", "{}", "null", "[]", "null", "null", "null", "null", "null",
      R"({"status":"valid","reasons":[]})", "{}", "[]", "null", "[]", "[]", "null", "[]", "null", "null", "[]",
      "[]", "[]", "false", "null", "null", "null"};
  // Example: positional_entry(3) gives "[null,null,[]]", the first three positions.
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ",";
    s += all[i];
  }
  return s + "]";
}

// Each row gives a label, an input text and the expected error, with "" meaning the read must
// succeed. Next comes kSameError, kTextOnly or a second message, and optionally a check on the
// record read.
TEST(EntryReader, Cases) {
  // Missing keys are reported in declared order: with name and paths both gone, the message names
  // name, which precedes paths. Threshold accepts the integer 1 as 1.0 but refuses null and a
  // string. Runs are pairs of u32, and 1e3 is reported as floating point 1000.0.
  const std::vector<ReadCase<Entry>> cases = {
      {"the five required keys alone", entry_with(), "", kSameError,
       [](const Entry& e) {
         // entry_with() without an argument holds only name, status, metric_used, threshold and
         // paths. Every other member must come out at its default.
         EXPECT_EQ(e.name, "a.png");
         EXPECT_EQ(e.status, Status::Pass);
         EXPECT_EQ(e.metric_used, Metric::Mean);
         EXPECT_EQ(e.threshold, 0.01);
         EXPECT_FALSE(e.value || e.metrics || e.properties || e.error || e.masked_fraction || e.hdr);
         EXPECT_FALSE(e.field_evidence || e.layers || e.spatial || e.pixel_exclusions || e.sample_exclusions);
         EXPECT_FALSE(e.bit_identical || e.file_bytes_identical || e.baseline_properties || e.buffer);
         EXPECT_FALSE(e.diagnostics || e.baseline_sha256 || e.capture_sha256);
         EXPECT_TRUE(e.gallery.empty() && e.regions.empty() && e.hotspots.empty() && e.warnings.empty());
         EXPECT_TRUE(e.capture_provenance.empty() && e.changed_pixel_runs.empty() && e.meta_diff.empty());
         EXPECT_FALSE(e.pass_with_local_change);
         // An absent capture_validity defaults to Unknown with one reason, while an explicit null
         // is refused further down.
         EXPECT_EQ(e.capture_validity.status, meta::Validity::Unknown);
         EXPECT_EQ(e.capture_validity.reasons, std::vector<std::string>{"capture context was not checked"});
       }},
      {"paths missing", R"({"name":"a","status":"pass","metric_used":"mean","threshold":1})",
       "missing field `paths`"},
      {"name and paths missing", R"({"status":"pass","metric_used":"mean","threshold":1})",
       "missing field `name`"},
      {"value null reads as none", entry_with(R"("value":null)"), "", kSameError,
       [](const Entry& e) { EXPECT_FALSE(e.value); }},
      {"value given", entry_with(R"("value":0.25)"), "", kSameError,
       [](const Entry& e) { EXPECT_EQ(e.value, 0.25); }},
      {"threshold null", R"({"name":"a","status":"pass","metric_used":"mean","threshold":null,"paths":{}})",
       "invalid type: null, expected f64"},
      {"threshold as integer", R"({"name":"a","status":"pass","metric_used":"mean","threshold":1,"paths":{}})",
       "", kSameError, [](const Entry& e) { EXPECT_EQ(e.threshold, 1.0); }},
      {"threshold as string", R"({"name":"a","status":"pass","metric_used":"mean","threshold":"1","paths":{}})",
       "invalid type: string \"1\", expected f64"},
      {"capture validity null", entry_with(R"("capture_validity":null)"),
       "invalid type: null, expected struct CaptureValidity"},
      {"capture validity given", entry_with(R"("capture_validity":{"status":"invalid","reasons":["x"],"note":1})"),
       "", kSameError,
       [](const Entry& e) {
         // The extra "note" member is skipped by the capture validity reader. The entry reader, by
         // contrast, refuses any key outside kEntryKeys.
         EXPECT_EQ(e.capture_validity.status, meta::Validity::Invalid);
         EXPECT_EQ(e.capture_validity.reasons, std::vector<std::string>{"x"});
       }},
      {"capture validity positional", entry_with(R"("capture_validity":["unknown",["r"]])"), "", kSameError,
       [](const Entry& e) { EXPECT_EQ(e.capture_validity.reasons, std::vector<std::string>{"r"}); }},
      {"pass_with_local_change null", entry_with(R"("pass_with_local_change":null)"),
       "invalid type: null, expected a boolean"},
      {"pass_with_local_change number", entry_with(R"("pass_with_local_change":1)"),
       "invalid type: integer `1`, expected a boolean"},
      {"sample exclusions empty", entry_with(R"("sample_exclusions":[])"), "", kSameError,
       [](const Entry& e) {
         // An empty list is kept as a present value, distinct from null, which reads as absent.
         ASSERT_TRUE(e.sample_exclusions);
         EXPECT_TRUE(e.sample_exclusions->empty());
       }},
      {"sample exclusions null", entry_with(R"("sample_exclusions":null)"), "", kSameError,
       [](const Entry& e) { EXPECT_FALSE(e.sample_exclusions); }},
      {"gallery null", entry_with(R"("gallery":null)"), "invalid type: null, expected a sequence"},
      {"warnings null", entry_with(R"("warnings":null)"), "invalid type: null, expected a sequence"},
      {"meta_diff null", entry_with(R"("meta_diff":null)"), "invalid type: null, expected a sequence"},
      {"capture provenance null", entry_with(R"("capture_provenance":null)"), "invalid type: null, expected a map"},
      {"capture provenance number value", entry_with(R"("capture_provenance":{"capture.capture_id":5})"),
       "invalid type: integer `5`, expected a string"},
      {"an extra key another record uses", entry_with(R"("schema":"x")"),
       "unknown field `schema`, expected " + kEntryKeys},
      {"keys keep their letter case", R"({"Name":"a","status":"pass","metric_used":"mean","threshold":1,"paths":{}})",
       "unknown field `Name`, expected " + kEntryKeys},
      {"name twice", entry_with(R"("name":"b")"), "duplicate field `name`", kTextOnly},
      {"error null then text", entry_with(R"("error":null,"error":"boom")"), "duplicate field `error`", kTextOnly},
      {"status spelled for display", entry_with().replace(entry_with().find("\"pass\""), 6, "\"Pass\""),
       "unknown variant `Pass`, expected one of `pass`, `fail`, `new`, `missing`, `error`"},
      {"metric spelled upper case", entry_with().replace(entry_with().find("\"mean\""), 6, "\"P95\""),
       "unknown variant `P95`, expected one of `mean`, `p95`, `p99`, `max`"},
      {"status as an ordinal", entry_with().replace(entry_with().find("\"pass\""), 6, "0"),
       "invalid type: integer `0`, expected string or map"},
      {"pass while over threshold, and read as written", entry_with(R"("value":5.0)"), "", kSameError,
       [](const Entry& e) { EXPECT_EQ(e.status, Status::Pass); }},
      {"positional of 16", positional_entry(16), "", kSameError,
       [](const Entry& e) {
         // Sixteen elements end at the error position. Members after it take the keyed defaults,
         // including the unchecked capture validity reason. Fifteen elements are refused.
         EXPECT_EQ(e.name, "a.png");
         EXPECT_EQ(e.status, Status::Fail);
         EXPECT_EQ(e.metric_used, Metric::P99);
         EXPECT_FALSE(e.value);
         EXPECT_EQ(e.capture_validity.reasons, std::vector<std::string>{"capture context was not checked"});
       }},
      {"positional of 38", positional_entry(38), "", kSameError,
       [](const Entry& e) { EXPECT_EQ(e.capture_validity.status, meta::Validity::Valid); }},
      {"positional of 15", positional_entry(15), "invalid length 15, expected struct Entry with 38 elements"},
      {"positional empty", "[]", "invalid length 7, expected struct Entry with 38 elements"},
      {"positional of 39", positional_entry(38).insert(positional_entry(38).size() - 1, ",null"),
       "trailing characters", "invalid length 39, expected fewer elements in array"},
      {"a string", R"("a.png")", "invalid type: string \"a.png\", expected struct Entry"},
      {"null", "null", "invalid type: null, expected struct Entry"},
      {"two runs", entry_with(R"("changed_pixel_runs":[[0,5],[10,3]])"), "", kSameError,
       [](const Entry& e) { EXPECT_EQ(e.changed_pixel_runs, (std::vector<report::Run>{{0, 5}, {10, 3}})); }},
      {"run of three numbers", entry_with(R"("changed_pixel_runs":[[0,5,1]])"), "trailing characters",
       "invalid length 3, expected fewer elements in array"},
      {"run of one number", entry_with(R"("changed_pixel_runs":[[0]])"),
       "invalid length 1, expected a tuple of size 2"},
      {"negative run start", entry_with(R"("changed_pixel_runs":[[-1,5]])"),
       "invalid value: integer `-1`, expected u32"},
      {"run start beyond 32 bits", entry_with(R"("changed_pixel_runs":[[4294967296,5]])"),
       "invalid value: integer `4294967296`, expected u32"},
      {"run start with a fraction", entry_with(R"("changed_pixel_runs":[[1.0,5]])"),
       "invalid type: floating point `1.0`, expected u32"},
      {"run start with an exponent", entry_with(R"("changed_pixel_runs":[[1e3,5]])"),
       "invalid type: floating point `1000.0`, expected u32"},
      {"nested record given as a number", entry_with(R"("diagnostics":7)"),
       "invalid type: integer `7`, expected struct Diagnostics"},
      {"nested record null", entry_with(R"("spatial":null,"layers":null,"field_evidence":null,"buffer":null)"), "",
       kSameError, [](const Entry& e) { EXPECT_FALSE(e.spatial || e.layers || e.field_evidence || e.buffer); }},
      {"nested list element given as a string", entry_with(R"("gallery":["x"])"),
       "invalid type: string \"x\", expected struct GalleryRegion"},
      {"nested record repeating a key", entry_with(R"("diagnostics":{"class":"noise","class":"mixed"})"),
       "duplicate field `class`", kTextOnly},
      // A nested record is read by its own reader: keys it does not know are
      // no substitute for the keys it requires.
      {"nested record of unknown keys only", entry_with(R"("diagnostics":{"z":[1,2.5,{"b":null,"a":-3}],"a":"t"})"),
       "missing field `class`"},
      {"pixel exclusions read by their record", entry_with(R"("pixel_exclusions":{"dimensions":[2,2]})"),
       "missing field `runs`"},
  };
  // The reader keeps status as written: a pass whose value 5.0 is above threshold 0.01 still reads
  // as Pass, so no threshold check happens while reading.
  run_read_cases(cases);
}

// Inside a map member, a repeated key is not refused; the later value replaces the earlier one. A
// repeated record field, by contrast, is a duplicate error.
TEST(EntryReader, CaptureProvenanceKeepsTheLaterOfTwoEqualKeys) {
  auto e = Entry::deserialize(entry_with(R"("capture_provenance":{"capture.timestamp":"1","capture.timestamp":"2"})"));
  ASSERT_TRUE(e) << e.error().to_string();
  // "2" is the second of the two values given for the key.
  EXPECT_EQ(e->capture_provenance.at("capture.timestamp"), "2");
}

TEST(EntryReader, AListFailsWhole) {
  const std::string good = entry_with();
  // Only the third element is damaged, by a number inside warnings.
  const std::string list = "[" + good + "," + good + "," + entry_with(R"("warnings":[1])") + "]";
  auto text = read_entries(list);
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().to_string().starts_with("invalid type: integer `1`, expected a string at line 1"));
  // The parsed value of the same list is refused too; only the text road's message is checked.
  auto value = read_entries(*json::parse(list));
  ASSERT_FALSE(value);

  auto two = read_entries("[" + good + "," + good + "]");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  // Both elements come from the same text, so both names are "a.png".
  EXPECT_EQ((*two)[0].name, (*two)[1].name);
  // An empty list reads as zero entries, not as an error.
  auto none = read_entries("[]");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // An object where a list is expected is refused, even an empty one.
  EXPECT_FALSE(read_entries("{}"));
}

TEST(MetaSettingsReader, Cases) {
  // The four members the keyed form requires; every other member has a default.
  const std::string required = R"("name":"quorvex-meta.json","required":false,"declared":[],"ignored":[])";
  // Adds a comma only when there are extra members. with("") is "{" + required + "}", and
  // with(R"("x":1)") adds ,"x":1 before the closing brace.
  const auto with = [&](std::string_view more) { return "{" + required + (more.empty() ? "" : ",") + std::string(more) + "}"; };
  const std::vector<ReadCase<MetaSettings>> cases = {
      {"the four required keys", with(""), "", kSameError,
       [](const MetaSettings& m) {
         // With only the required keys, no arm check is present, every list is empty and
         // require_valid_arms is false.
         EXPECT_FALSE(m.arm_validation);
         EXPECT_TRUE(m.allow_unreached.empty() && m.arm_ignore.empty() && m.intended.empty());
         EXPECT_TRUE(m.required_keys.empty() && m.changes.empty());
         EXPECT_FALSE(m.require_valid_arms);
       }},
      {"ignored missing", R"({"name":"n","required":true,"declared":[]})", "missing field `ignored`"},
      {"name and declared missing", R"({"required":true,"ignored":[]})", "missing field `name`"},
      {"name checked for nothing", R"({"name":"a/b","required":true,"declared":[],"ignored":[]})", "", kSameError,
       [](const MetaSettings& m) { EXPECT_EQ(m.name, "a/b"); }},
      {"empty name", R"({"name":"","required":true,"declared":[],"ignored":[]})", "", kSameError,
       [](const MetaSettings& m) { EXPECT_EQ(m.name, ""); }},
      {"unknown key", with(R"("schema":"x")"), "unknown field `schema`, expected " + kMetaKeys},
      {"arm check null", with(R"("arm_validation":null)"), "", kSameError,
       [](const MetaSettings& m) { EXPECT_FALSE(m.arm_validation); }},
      {"arm check kept", with(R"("arm_validation":)" + json::to_compact(arms::Check{})), "", kSameError,
       [](const MetaSettings& m) { ASSERT_TRUE(m.arm_validation); }},
      {"allow_unreached null", with(R"("allow_unreached":null)"), "invalid type: null, expected a sequence"},
      {"arm check null then given", with(R"("arm_validation":null,"arm_validation":{})"),
       "duplicate field `arm_validation`", kTextOnly},
      {"changes kept", with(R"("changes":[{"key":"k","reason":"r","before":null,"after":1}])"), "", kSameError,
       [](const MetaSettings& m) {
         // A null before reads as an absent value, while after keeps the JSON number 1 as a free
         // value.
         ASSERT_EQ(m.changes.size(), 1u);
         EXPECT_FALSE(m.changes[0].before);
         EXPECT_EQ(m.changes[0].after, json::Value(1));
       }},
      {"changes element a string", with(R"("changes":["k"])"),
       "invalid type: string \"k\", expected struct DeclaredChange"},
      {"changes element with a misspelt key", with(R"("changes":[{"key":"k","reason":"r","befor":1}])"),
       "unknown field `befor`, expected one of `key`, `reason`, `before`, `after`"},
      {"empty array", "[]", "invalid length 7, expected struct MetaSettings with 11 elements"},
      {"array of 8", R"([null,[],false,[],[],[],[],"n"])",
       "invalid length 8, expected struct MetaSettings with 11 elements"},
      {"array of 11", R"([null,[],false,[],[],[],[],"n",true,[],[]])", "", kSameError,
       [](const MetaSettings& m) {
         // Positions follow kMetaKeys: index 7 is the name "n" and index 8 the required flag true.
         // The seven members before them are null, empty or false.
         EXPECT_EQ(m.name, "n");
         EXPECT_TRUE(m.required);
       }},
      {"array of 12", R"([null,[],false,[],[],[],[],"n",true,[],[],null])", "trailing characters",
       "invalid length 12, expected fewer elements in array"},
      {"null", "null", "invalid type: null, expected struct MetaSettings"},
  };
  // Eight elements stop before the required flag and are refused; twelve are one too many.
  run_read_cases(cases);
}

// MetaDiff holds three strings: key, baseline and capture. "<absent>" is an ordinary string here,
// a null or a number is refused, and unknown keys such as "note" are skipped.
TEST(MetaDiffReader, Cases) {
  const std::vector<ReadCase<MetaDiff>> cases = {
      {"keyed", R"({"key":"k","baseline":"<absent>","capture":"2"})", "", kSameError,
       [](const MetaDiff& d) { EXPECT_EQ(d, (MetaDiff{"k", "<absent>", "2"})); }},
      {"baseline a number", R"({"key":"k","baseline":5,"capture":"2"})",
       "invalid type: integer `5`, expected a string"},
      {"baseline null", R"({"key":"k","baseline":null,"capture":"2"})", "invalid type: null, expected a string"},
      {"extra key skipped", R"({"key":"k","note":{"a":[1]},"baseline":"1","capture":"2"})", "", kSameError,
       [](const MetaDiff& d) { EXPECT_EQ(d, (MetaDiff{"k", "1", "2"})); }},
      {"capture missing", R"({"key":"k","baseline":"1"})", "missing field `capture`"},
      {"key repeated", R"({"key":"k","key":"j","baseline":"1","capture":"2"})", "duplicate field `key`", kTextOnly},
      {"positional three", R"(["k","1","2"])", "", kSameError,
       [](const MetaDiff& d) { EXPECT_EQ(d.key, "k"); }},
      {"positional two", R"(["k","1"])", "invalid length 2, expected struct MetaDiff with 3 elements"},
      {"positional four", R"(["k","1","2","3"])", "trailing characters",
       "invalid length 4, expected fewer elements in array"},
  };
  // Exactly three positional elements are accepted; two are too few and four too many.
  run_read_cases(cases);

  // The list reader takes each element in either form. Below, the first element is positional and
  // reads, but the second is keyed and lacks baseline, which fails the whole list.
  const std::vector<ReadCase<std::vector<MetaDiff>>> lists = {
      {"null list", "null", "invalid type: null, expected a sequence"},
      {"empty list", "[]", "", kSameError, [](const std::vector<MetaDiff>& l) { EXPECT_TRUE(l.empty()); }},
      {"second element fails", R"([["k","1","2"],{"key":"k"}])", "missing field `baseline`"},
  };
  // A null list is refused, while an empty one reads as no differences.
  run_read_cases(lists);
}

// All five path members are optional, so an empty object, a null member or an unknown key such as
// "thumbnail" all read. The positional form needs three to five elements.
TEST(EntryPathsReader, Cases) {
  const std::vector<ReadCase<EntryPaths>> cases = {
      {"empty object", "{}", "", kSameError, [](const EntryPaths& p) { EXPECT_EQ(p, EntryPaths{}); }},
      {"heatmap null", R"({"heatmap":null})", "", kSameError,
       [](const EntryPaths& p) { EXPECT_EQ(p, EntryPaths{}); }},
      {"positional three", R"(["b.png",null,"h.png"])", "", kSameError,
       [](const EntryPaths& p) {
         // A null at position 1 leaves capture absent, and the members beyond a three-element
         // array stay absent too.
         EXPECT_EQ(p.baseline, "b.png");
         EXPECT_FALSE(p.capture);
         EXPECT_EQ(p.heatmap, "h.png");
         EXPECT_FALSE(p.signed_diff || p.nonfinite_mask);
       }},
      {"positional five", R"([null,null,null,"s.png","n.png"])", "", kSameError,
       [](const EntryPaths& p) { EXPECT_EQ(p.nonfinite_mask, "n.png"); }},
      {"positional one", R"(["b.png"])", "invalid length 1, expected struct EntryPaths with 5 elements"},
      {"positional six", R"([null,null,null,null,null,null])", "trailing characters",
       "invalid length 6, expected fewer elements in array"},
      {"unknown key skipped", R"({"thumbnail":"t.png","capture":"c.png"})", "", kSameError,
       [](const EntryPaths& p) { EXPECT_EQ(p.capture, "c.png"); }},
      {"heatmap a number", R"({"heatmap":3})", "invalid type: integer `3`, expected a string"},
      {"heatmap null then text", R"({"heatmap":null,"heatmap":"h"})", "duplicate field `heatmap`", kTextOnly},
  };
  run_read_cases(cases);
}

// Nine members in the Metrics order, the order the positional form also uses, with height last at
// index 8. Every value is a plain number with no comma inside.
const std::string kMetricsText =
    R"({"mean":0.1,"max":0.9,"p50":0.05,"p95":0.5,"p99":0.8,"frac_above_0_1":0.2,"frac_above_0_5":0.1,"width":4,"height":2})";

// Removes one member together with its value. The key must be present and its value must contain
// no comma.
std::string metrics_without(std::string_view key) {
  std::string s = kMetricsText;
  const auto at = s.find("\"" + std::string(key) + "\"");
  // A middle member ends at the next comma, and both are erased: metrics_without("mean") begins
  // {"max":0.9,.
  auto end = s.find(',', at);
  // The last member has no comma after it. The erase runs from the comma before it up to, but not
  // including, the closing brace, so metrics_without("height") ends "width":4}.
  if (end == std::string::npos) {
    end = s.size() - 1;
    s.erase(at - 1, end - at + 1);  // last member: drop the comma before it
  } else {
    s.erase(at, end - at + 1);
  }
  return s;
}

TEST(MetricsReader, Cases) {
  std::string with_null_mean = kMetricsText;
  // The first "0.1" in the text is the mean's value. frac_above_0_5 also holds 0.1 but comes
  // later, so only the mean changes.
  with_null_mean.replace(with_null_mean.find("0.1"), 3, "null");
  std::string with_nan_text = kMetricsText;
  with_nan_text.replace(with_nan_text.find("0.1"), 3, R"("NaN")");
  const std::vector<ReadCase<Metrics>> cases = {
      {"whole", kMetricsText, "", kSameError,
       [](const Metrics& m) {
         EXPECT_EQ(m.mean, 0.1);
         EXPECT_EQ(m.height, 2u);
       }},
      {"mean null reads as NaN", with_null_mean, "", kSameError,
       [](const Metrics& m) { EXPECT_TRUE(std::isnan(m.mean)); }},
      {"mean as the text NaN", with_nan_text, "invalid type: string \"NaN\", expected f64"},
      {"mean and height missing", metrics_without("mean").replace(metrics_without("mean").find(",\"height\":2"), 11, ""),
       "missing field `mean`"},
      {"height missing", metrics_without("height"), "missing field `height`"},
      {"width with a fraction", R"({"mean":0,"max":0,"p50":0,"p95":0,"p99":0,"frac_above_0_1":0,"frac_above_0_5":0,"width":1920.0,"height":1})",
       "invalid type: floating point `1920.0`, expected u32"},
      {"width negative", R"({"mean":0,"max":0,"p50":0,"p95":0,"p99":0,"frac_above_0_1":0,"frac_above_0_5":0,"width":-1,"height":1})",
       "invalid value: integer `-1`, expected u32"},
      {"width beyond 32 bits", R"({"mean":0,"max":0,"p50":0,"p95":0,"p99":0,"frac_above_0_1":0,"frac_above_0_5":0,"width":4294967296,"height":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {"width null", R"({"mean":0,"max":0,"p50":0,"p95":0,"p99":0,"frac_above_0_1":0,"frac_above_0_5":0,"width":null,"height":1})",
       "invalid type: null, expected u32"},
      {"positional nine", "[null,1,2,3,4,5,6,7,8]", "", kSameError,
       [](const Metrics& m) {
         // A null at position 0 reads as NaN, the same as a keyed null mean.
         EXPECT_TRUE(std::isnan(m.mean));
         EXPECT_EQ(m.height, 8u);
       }},
      {"positional eight", "[0,1,2,3,4,5,6,7]", "invalid length 8, expected struct Metrics with 9 elements"},
      {"extra keys skipped", R"({"note":{"a":[1,{"b":2}]},"more":[],"n":3,)" + kMetricsText.substr(1), "", kSameError},
      {"mean repeated with equal values", R"({"mean":0.1,)" + kMetricsText.substr(1), "duplicate field `mean`",
       kTextOnly},
      {"null record", "null", "invalid type: null, expected struct Metrics"},
      {"keys compared after unescaping", R"({"\u006dean":0.5,)" + metrics_without("mean").substr(1), "", kSameError,
       [](const Metrics& m) { EXPECT_EQ(m.mean, 0.5); }},
  };
  run_read_cases(cases);
}

// The two flags and three luminances are required. The three counts default to 0, so the
// positional form accepts five to eight elements.
TEST(PropertiesReader, Cases) {
  const std::vector<ReadCase<Properties>> cases = {
      {"counts missing read as zero",
       R"({"is_all_black":false,"is_all_white":true,"mean_luminance":1,"min_luminance":1,"max_luminance":1})", "",
       kSameError,
       [](const Properties& p) {
         // Each absent count reads as 0, so the sum is 0.
         EXPECT_TRUE(p.is_all_white);
         EXPECT_EQ(p.nan_count + p.inf_count + p.negative_count, 0u);
       }},
      {"counts given", R"({"is_all_black":false,"is_all_white":false,"mean_luminance":0.5,"min_luminance":0,"max_luminance":1,"nan_count":3,"inf_count":4,"negative_count":18446744073709551615})",
       "", kSameError,
       [](const Properties& p) {
         EXPECT_EQ(p.nan_count, 3u);
         // 18446744073709551615 is 2^64 - 1, so the counts take the full unsigned 64-bit range.
         EXPECT_EQ(p.negative_count, UINT64_MAX);
       }},
      {"a null luminance written for a non-finite value reads as NaN",
       R"({"is_all_black":false,"is_all_white":false,"mean_luminance":null,"min_luminance":0,"max_luminance":1})",
       "", kSameError, [](const Properties& p) { EXPECT_TRUE(std::isnan(p.mean_luminance)); }},
      {"a flag as a number", R"({"is_all_black":0,"is_all_white":false,"mean_luminance":0,"min_luminance":0,"max_luminance":1})",
       "invalid type: integer `0`, expected a boolean"},
      {"a count null", R"({"is_all_black":false,"is_all_white":false,"mean_luminance":0,"min_luminance":0,"max_luminance":1,"nan_count":null})",
       "invalid type: null, expected u64"},
      {"positional five", "[false,false,0.5,0,1]", "", kSameError},
      {"positional four", "[false,false,0.5,0]", "invalid length 4, expected struct Properties with 8 elements"},
      {"positional nine", "[false,false,0.5,0,1,0,0,0,0]", "trailing characters",
       "invalid length 9, expected fewer elements in array"},
      {"max missing", R"({"is_all_black":false,"is_all_white":false,"mean_luminance":0,"min_luminance":0})",
       "missing field `max_luminance`"},
  };
  run_read_cases(cases);
}

// The Hotspot members after pixel_runs, without the opening brace, so each row prepends "{" or a
// pixel_runs member. area_px is 2^32, one past the 32-bit range.
const std::string kHotspotTail =
    R"("rect_px":[1,2,3,4],"rect_frac":[0.1,0.2,0.3,0.4],"area_px":4294967296,"area_frac":0.5,"mean_flip":0.25,"max_flip":0.75,"share_of_total_error":1,"position":"center"})";

TEST(HotspotReader, Cases) {
  std::string null_mean = "{" + kHotspotTail;
  // The first "0.25" is mean_flip's value. rect_frac holds 0.2 but not 0.25, so nothing else
  // changes.
  null_mean.replace(null_mean.find("0.25"), 4, "null");
  const std::vector<ReadCase<Hotspot>> cases = {
      {"without runs", "{" + kHotspotTail, "", kSameError,
       [](const Hotspot& h) {
         EXPECT_TRUE(h.pixel_runs.empty());
         // 4294967296 reads back exactly, so area_px holds values that the u32 run starts and
         // widths refuse.
         EXPECT_EQ(h.area_px, 4294967296u);
         EXPECT_EQ(h.position, "center");
       }},
      {"with runs", R"({"pixel_runs":[[0,2],[5,1]],)" + kHotspotTail, "", kSameError,
       [](const Hotspot& h) { EXPECT_EQ(h.pixel_runs.size(), 2u); }},
      {"a null mean written for a non-finite value reads as NaN", null_mean, "", kSameError,
       [](const Hotspot& h) { EXPECT_TRUE(std::isnan(h.mean_flip)); }},
      {"runs null", R"({"pixel_runs":null,)" + kHotspotTail, "invalid type: null, expected a sequence"},
      {"run of one number", R"({"pixel_runs":[[0]],)" + kHotspotTail,
       "invalid length 1, expected an array of length 2"},
      {"run of three numbers", R"({"pixel_runs":[[0,1,2]],)" + kHotspotTail, "trailing characters",
       "invalid length 3, expected fewer elements in array"},
      {"rect of three numbers", R"({"rect_px":[1,2,3],)" + kHotspotTail.substr(kHotspotTail.find("\"rect_frac")),
       "invalid length 3, expected an array of length 4"},
      {"rect of five numbers", R"({"rect_px":[1,2,3,4,5],)" + kHotspotTail.substr(kHotspotTail.find("\"rect_frac")),
       "trailing characters", "invalid length 5, expected fewer elements in array"},
      {"positional empty", "[]", "invalid length 1, expected struct Hotspot with 9 elements"},
      {"positional eight", R"([[],[1,2,3,4],[0,0,0,0],1,0,0,0,0])",
       "invalid length 8, expected struct Hotspot with 9 elements"},
      {"position missing", "{" + kHotspotTail.substr(0, kHotspotTail.find(",\"position")) + "}",
       "missing field `position`"},
      {"rect repeated", R"({"rect_px":[0,0,1,1],)" + kHotspotTail, "duplicate field `rect_px`", kTextOnly},
  };
  run_read_cases(cases);

  // A complete hotspot, used twice before the failing empty object.
  const std::string good = "{" + kHotspotTail;
  // A list must be an array: null and an object are both refused, and one bad element fails the
  // whole list.
  const std::vector<ReadCase<std::vector<Hotspot>>> lists = {
      {"null list", "null", "invalid type: null, expected a sequence"},
      {"object list", "{}", "invalid type: map, expected a sequence"},
      {"empty list", "[]", ""},
      {"third element fails", "[" + good + "," + good + ",{}]", "missing field `rect_px`"},
  };
  run_read_cases(lists);
}

// status and threshold are optional. value is required but may be null, which reads as NaN. The
// positional order is name, rect_px, status, metric_used, threshold, value, metrics, and all seven
// are needed.
TEST(RegionResultReader, Cases) {
  const std::string metrics = kMetricsText;
  const std::vector<ReadCase<RegionResult>> cases = {
      {"no status, no threshold", R"({"name":"r","rect_px":[0,0,1,1],"metric_used":"p95","value":0.5,"metrics":)" +
                                      metrics + "}",
       "", kSameError,
       [](const RegionResult& r) {
         // Both optional members read as absent, not as defaults, and "p95" reads as P95.
         EXPECT_FALSE(r.status);
         EXPECT_FALSE(r.threshold);
         EXPECT_EQ(r.metric_used, Metric::P95);
       }},
      {"status and threshold null", R"({"name":"r","rect_px":[0,0,1,1],"status":null,"metric_used":"mean","threshold":null,"value":0.5,"metrics":)" +
                                        metrics + "}",
       "", kSameError, [](const RegionResult& r) { EXPECT_FALSE(r.status || r.threshold); }},
      {"status as one-key object", R"({"name":"r","rect_px":[0,0,1,1],"status":{"fail":null},"metric_used":"mean","threshold":0.1,"value":0.5,"metrics":)" +
                                       metrics + "}",
       "", kSameError, [](const RegionResult& r) { EXPECT_EQ(r.status, Status::Fail); }},
      {"value missing", R"({"name":"r","rect_px":[0,0,1,1],"metric_used":"mean","metrics":)" + metrics + "}",
       "missing field `value`"},
      {"value null reads as NaN", R"({"name":"r","rect_px":[0,0,1,1],"metric_used":"mean","value":null,"metrics":)" +
                                      metrics + "}",
       "", kSameError, [](const RegionResult& r) { EXPECT_TRUE(std::isnan(r.value)); }},
      {"positional seven", R"(["r",[0,0,1,1],null,"max",null,null,)" + metrics + "]", "", kSameError,
       [](const RegionResult& r) { EXPECT_EQ(r.metric_used, Metric::Max); }},
      {"positional six", R"(["r",[0,0,1,1],null,"max",null,null])",
       "invalid length 6, expected struct RegionResult with 7 elements"},
      {"metrics null", R"({"name":"r","rect_px":[0,0,1,1],"metric_used":"mean","value":1,"metrics":null})",
       "invalid type: null, expected struct Metrics"},
  };
  run_read_cases(cases);

  // A null list of regions is refused, while an empty one reads.
  const std::vector<ReadCase<std::vector<RegionResult>>> lists = {
      {"null list", "null", "invalid type: null, expected a sequence"},
      {"empty list", "[]", ""},
  };
  run_read_cases(lists);
}

// tonemapper is free text, so "filmic" is kept as given. Exposures are single precision, and a
// null exposure reads as NaN. The positional form needs all five members.
TEST(HdrInfoReader, Cases) {
  const std::vector<ReadCase<HdrInfo>> cases = {
      {"unknown tone mapper", R"({"tonemapper":"filmic","start_exposure":-2,"stop_exposure":3.5,"num_exposures":6,"auto_range":true})",
       "", kSameError,
       [](const HdrInfo& h) {
         EXPECT_EQ(h.tonemapper, "filmic");
         // -2 reads into the float member as -2.0f.
         EXPECT_EQ(h.start_exposure, -2.0f);
         EXPECT_TRUE(h.auto_range);
       }},
      {"exposure narrowed to single precision", R"({"tonemapper":"aces","start_exposure":0.1,"stop_exposure":0,"num_exposures":1,"auto_range":false})",
       "", kSameError, [](const HdrInfo& h) { EXPECT_EQ(h.start_exposure, 0.1f); }},
      {"a null exposure written for a non-finite value reads as NaN", R"({"tonemapper":"aces","start_exposure":null,"stop_exposure":0,"num_exposures":1,"auto_range":false})",
       "", kSameError, [](const HdrInfo& h) { EXPECT_TRUE(std::isnan(h.start_exposure)); }},
      {"auto_range missing", R"({"tonemapper":"aces","start_exposure":0,"stop_exposure":0,"num_exposures":1})",
       "missing field `auto_range`"},
      {"positional five", R"(["aces",0,1,2,false])", "", kSameError},
      {"positional four", R"(["aces",0,1,2])", "invalid length 4, expected struct HdrInfo with 5 elements"},
  };
  run_read_cases(cases);
}

TEST(EnumerationReaders, Cases) {
  // A status reads from its exact lower-case name, or from a one-key object whose value is null.
  // The two-key rows show that the key count is checked before any key name, so an unknown first
  // key still gets the single-key message.
  const std::vector<ReadCase<Status>> statuses = {
      {"written name", R"("pass")", "", kSameError, [](const Status& s) { EXPECT_EQ(s, Status::Pass); }},
      {"display form", R"("Pass")", "unknown variant `Pass`, expected one of `pass`, `fail`, `new`, `missing`, `error`"},
      {"upper case", R"("PASS")", "unknown variant `PASS`, expected one of `pass`, `fail`, `new`, `missing`, `error`"},
      {"leading space", R"(" pass")", "unknown variant ` pass`, expected one of `pass`, `fail`, `new`, `missing`, `error`"},
      {"one-key object", R"({"fail":null})", "", kSameError, [](const Status& s) { EXPECT_EQ(s, Status::Fail); }},
      {"one-key object with a value", R"({"fail":1})", "invalid type: integer `1`, expected unit"},
      {"two-key object", R"({"fail":null,"pass":null})", "invalid value: map, expected map with a single key"},
      {"two-key object, the first key unknown", R"({"Fail":null,"pass":null})",
       "invalid value: map, expected map with a single key"},
      {"empty object", "{}", "invalid value: map, expected map with a single key"},
      {"one-key object of an unknown variant", R"({"Fail":null})",
       "unknown variant `Fail`, expected one of `pass`, `fail`, `new`, `missing`, `error`"},
      {"ordinal", "0", "invalid type: integer `0`, expected string or map"},
      {"null", "null", "invalid type: null, expected string or map"},
      {"boolean", "true", "invalid type: boolean `true`, expected string or map"},
      {"array", R"(["pass"])", "invalid type: sequence, expected string or map"},
  };
  run_read_cases(statuses);

  // null reads as absent, while the text "missing" is the Missing variant, not absence.
  const std::vector<ReadCase<std::optional<Status>>> optional = {
      {"null", "null", "", kSameError, [](const std::optional<Status>& s) { EXPECT_FALSE(s); }},
      {"missing", R"("missing")", "", kSameError,
       [](const std::optional<Status>& s) { EXPECT_EQ(s, Status::Missing); }},
  };
  run_read_cases(optional);

  // Mode keeps the same exact-case rule, with two variants.
  const std::vector<ReadCase<Mode>> modes = {
      {"identity", R"("identity")", "", kSameError, [](const Mode& m) { EXPECT_EQ(m, Mode::Identity); }},
      {"capitalised", R"("Identity")", "unknown variant `Identity`, expected `regression` or `identity`"},
  };
  run_read_cases(modes);
}

// A one-member record, used only to read a Metric through the TOML road.
struct MetricSetting {
  Metric metric = Metric::Mean;
};
// Declares the record name and its only member, metric, to the visitor v.
template <class V>
void describe(V& v, MetricSetting& s) {
  v.name("MetricSetting");
  v.field("metric", s.metric);
}

TEST(EnumerationReaders, MetricFromToml) {
  struct Case {
    const char* toml;
    std::optional<Metric> metric;
    const char* error;
  };
  // TOML accepts the name, or a table with one key holding an empty table. Two keys, a non-empty
  // value, a capitalised name or a number fail.
  const Case cases[] = {
      {R"(metric = "p95")", Metric::P95, nullptr},
      {"metric = { p95 = {} }", Metric::P95, nullptr},
      {"metric = { p95 = {}, max = {} }", std::nullopt, "invalid"},
      {"metric = { p95 = 1 }", std::nullopt, "invalid"},
      {R"(metric = "P95")", std::nullopt, "unknown variant `P95`, expected one of `mean`, `p95`, `p99`, `max`"},
      {"metric = 95", std::nullopt, "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    auto r = json::from_toml<MetricSetting>(c.toml);
    if (c.metric) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->metric, *c.metric);
    } else {
      ASSERT_FALSE(r);
      // Only the start of the message is compared, so "invalid" and "invalid type" accept any
      // message that begins with them.
      EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
    }
  }
}

// ---- report ------------------------------------------------------------------

const std::string kConfigRequired =
    R"("default_threshold":0.01,"default_metric":"mean","pixels_per_degree":67,"fail_on_new":true)";
// All six counters are zero, matching the empty entries list that report_with writes.
const std::string kTotals = R"({"total":0,"pass":0,"fail":0,"new":0,"missing":0,"error":0})";

// Builds the smallest accepted report: schema, tool version, time, the four required config
// members, totals and an empty entries list. config_more goes inside config and more after
// entries, each with a comma only when non-empty.
std::string report_with(std::string_view more = {}, std::string_view config_more = {}) {
  std::string s = R"({"schema":"quorvex-report.v1","tool_version":"0.3.0","generated_at_unix":0,"config":{)" +
                  kConfigRequired + (config_more.empty() ? "" : ",") + std::string(config_more) +
                  R"(},"totals":)" + kTotals + R"(,"entries":[])";
  // more may repeat a key already written; "schema twice" relies on that to produce a duplicate.
  if (!more.empty()) s += "," + std::string(more);
  return s + "}";
}

// Fifteen strings in Report member order: index 2 is schema "quorvex-report.v2", 4 the time 7, 5
// baseline_dir "b" and 12 combined_verdict "v". The fifteenth is one past the record, for the
// too-long row, so n may not exceed 15.
std::string positional_report(size_t n) {
  const std::vector<std::string> all = {"null", "[]", R"("quorvex-report.v2")", R"("0.3.0")", "7", R"("b")",
                                        "null", "{" + kConfigRequired + "}", kTotals, "[]", "null", "[]",
                                        R"("v")", "null", "null"};
  std::string s = "[";
  // Example: positional_report(2) is "[null,[]]".
  for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + all[i];
  return s + "]";
}

// The top-level record and the nested config refuse unknown keys, while totals and labels skip
// them. A positional report reads with ten to fourteen elements.
TEST(ReportReader, Cases) {
  const std::vector<ReadCase<Report>> cases = {
      {"minimal", report_with(), "", kSameError,
       [](const Report& r) {
         EXPECT_FALSE(r.report_id || r.baseline_dir || r.capture_dir || r.perf_diff || r.combined_verdict);
         EXPECT_FALSE(r.exclusion_audit);
         EXPECT_TRUE(r.source_refs.empty() && r.perf_errors.empty());
         // Config members beyond the four required keys take these values when absent.
         const ReportConfig& c = r.config;
         EXPECT_EQ(c.mask_mode, compare::MaskMode::exclude);
         EXPECT_TRUE(c.entries.empty() && c.ignore.empty());
         EXPECT_EQ(c.mode, Mode::Regression);
         EXPECT_EQ(c.labels, Labels{});
         EXPECT_EQ(c.meta, MetaSettings{});
         EXPECT_EQ(c.meta.name, "quorvex-meta.json");
         EXPECT_FALSE(c.allow_empty);
         EXPECT_TRUE(c.fail_on_nonfinite);
         EXPECT_FALSE(c.hotspot_fail);
         EXPECT_EQ(c.hotspot_local_max, 0.5);
         EXPECT_EQ(c.hotspot_local_min_pixels, 16u);
         // pixels_per_degree is single precision, so 67 reads as 67.0f.
         EXPECT_EQ(c.pixels_per_degree, 67.0f);
       }},
      {"an extra top-level key", report_with(R"("extra":1)"), "unknown field `extra`, expected " + kReportKeys},
      {"schema and entries missing", R"({"tool_version":"0.3.0","generated_at_unix":0,"config":{)" + kConfigRequired +
                                         R"(},"totals":)" + kTotals + "}",
       "missing field `schema`"},
      {"optional members null", report_with(R"("report_id":null,"baseline_dir":null,"capture_dir":null,"perf_diff":null,"combined_verdict":null,"exclusion_audit":null)"),
       "", kSameError,
       [](const Report& r) { EXPECT_FALSE(r.report_id || r.perf_diff || r.combined_verdict || r.exclusion_audit); }},
      {"source_refs null", report_with(R"("source_refs":null)"), "invalid type: null, expected a sequence"},
      {"perf_errors null", report_with(R"("perf_errors":null)"), "invalid type: null, expected a sequence"},
      {"any schema text", report_with().replace(report_with().find("quorvex-report.v1"), 17, "something-else"), "",
       kSameError, [](const Report& r) { EXPECT_EQ(r.schema, "something-else"); }},
      {"totals read as given", report_with().replace(report_with().find(R"("total":0)"), 9, R"("total":9,"x":[])"), "",
       kSameError, [](const Report& r) { EXPECT_EQ(r.totals.total, 9u); }},
      {"config without fail_on_new",
       R"({"schema":"s","tool_version":"v","generated_at_unix":0,"config":{"default_threshold":0.01,"default_metric":"mean","pixels_per_degree":67},"totals":)" +
           kTotals + R"(,"entries":[]})",
       "missing field `fail_on_new`"},
      {"config with an unknown key", report_with({}, R"("threshold":1)"), "unknown field `threshold`, expected one of `mask_mode`, `entries`, `ignore`, `default_threshold`, "
       "`default_metric`, `pixels_per_degree`, `fail_on_new`, `mode`, `labels`, `meta`, `allow_empty`, "
       "`fail_on_nonfinite`, `hotspot_fail`, `hotspot_local_max`, `hotspot_local_min_pixels`"},
      {"config fields given", report_with({}, R"("mask_mode":"neutralize","mode":"identity","labels":{"baseline":"A","capture":"B","note":1},"allow_empty":true,"fail_on_nonfinite":false,"hotspot_fail":0.3,"hotspot_local_max":0.25,"hotspot_local_min_pixels":4294967295)"),
       "", kSameError,
       [](const Report& r) {
         EXPECT_EQ(r.config.mask_mode, compare::MaskMode::neutralize);
         EXPECT_EQ(r.config.mode, Mode::Identity);
         EXPECT_EQ(r.config.labels, (Labels{"A", "B"}));
         EXPECT_TRUE(r.config.allow_empty);
         EXPECT_FALSE(r.config.fail_on_nonfinite);
         EXPECT_EQ(r.config.hotspot_fail, 0.3);
         EXPECT_EQ(r.config.hotspot_local_min_pixels, 4294967295u);
       }},
      {"labels with baseline alone", report_with({}, R"("labels":{"baseline":"A"})"), "missing field `capture`"},
      {"mask mode null", report_with({}, R"("mask_mode":null)"), "invalid type: null, expected string or map"},
      {"hotspot_fail null", report_with({}, R"("hotspot_fail":null)"), "", kSameError,
       [](const Report& r) { EXPECT_FALSE(r.config.hotspot_fail); }},
      {"meta without declared", report_with({}, R"("meta":{"name":"m","required":false,"ignored":[]})"),
       "missing field `declared`"},
      {"meta without changes", report_with({}, R"("meta":{"name":"m","required":true,"declared":["k"],"ignored":[]})"),
       "", kSameError, [](const Report& r) { EXPECT_EQ(r.config.meta.declared, std::vector<std::string>{"k"}); }},
      {"default threshold null", report_with().replace(report_with().find("0.01"), 4, "null"),
       "invalid type: null, expected f64"},
      {"positional of ten", positional_report(10), "", kSameError,
       [](const Report& r) {
         EXPECT_EQ(r.schema, "quorvex-report.v2");
         EXPECT_EQ(r.generated_at_unix, 7u);
         EXPECT_EQ(r.baseline_dir, "b");
         EXPECT_FALSE(r.perf_diff || r.combined_verdict || r.exclusion_audit);
       }},
      {"positional of thirteen", positional_report(13), "", kSameError,
       [](const Report& r) { EXPECT_EQ(r.combined_verdict, "v"); }},
      {"positional of nine", positional_report(9), "invalid length 9, expected struct Report with 14 elements"},
      {"positional of fifteen", positional_report(15), "trailing characters",
       "invalid length 15, expected fewer elements in array"},
      {"config positional of seven", report_with().replace(report_with().find("{" + kConfigRequired + "}"),
                                                           kConfigRequired.size() + 2,
                                                           R"(["exclude",[],[],0.5,"max",60,false])"),
       "", kSameError, [](const Report& r) { EXPECT_EQ(r.config.default_metric, Metric::Max); }},
      {"config positional of six", report_with().replace(report_with().find("{" + kConfigRequired + "}"),
                                                         kConfigRequired.size() + 2,
                                                         R"(["exclude",[],[],0.5,"max",60])"),
       "invalid length 6, expected struct ReportConfig with 15 elements"},
      {"generated at -1", report_with().replace(report_with().find(R"("generated_at_unix":0)"), 21, R"("generated_at_unix":-1)"),
       "invalid value: integer `-1`, expected u64"},
      {"generated at 1.5", report_with().replace(report_with().find(R"("generated_at_unix":0)"), 21, R"("generated_at_unix":1.5)"),
       "invalid type: floating point `1.5`, expected u64"},
      {"min pixels beyond 32 bits", report_with({}, R"("hotspot_local_min_pixels":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {"schema twice", report_with(R"("schema":"quorvex-report.v1")"), "duplicate field `schema`", kTextOnly},
      {"an array entry list element failing", report_with().replace(report_with().find(R"("entries":[])"), 12, R"("entries":[{}])"),
       "missing field `name`"},
      {"exclusion audit envelope", report_with(R"("exclusion_audit":{"capability":{"state":"available"},"provenance":null,"evidence":)" +
                   json::to_compact(exclusions::ExclusionAudit{}) + R"(,"limitations":[]})"),
       "", kSameError,
       [](const Report& r) {
         ASSERT_TRUE(r.exclusion_audit);
         ASSERT_TRUE(r.exclusion_audit->evidence);
       }},
      {"exclusion audit with an unknown member", report_with(R"("exclusion_audit":{"capability":{"state":"available"},"provenance":null,"evidence":null,"limitations":[],"x":1})"),
       "unknown field `x`, expected one of `capability`, `provenance`, `evidence`, `limitations`"},
      {"perf records kept", report_with(R"("perf_diff":{"schema":"s","unit":"ms","noise_k":3,"frame":{"status":"paired"},"terms":[],"warnings":[],"comparability":"rejected"},"perf_errors":[{"path":"p","message":"m"}])"),
       "", kSameError, [](const Report& r) { EXPECT_EQ(r.perf_errors.size(), 1u); }},
      {"a string", R"("report")", "invalid type: string \"report\", expected struct Report"},
  };
  run_read_cases(cases);
}

// Whitespace before and after the document is allowed. Any further character, even a complete
// second value, is refused.
TEST(ReportReader, TextRoadBoundaries) {
  EXPECT_TRUE(Report::deserialize(report_with() + "\n"));
  EXPECT_TRUE(Report::deserialize(" \t\r\n" + report_with() + " \r\n\t"));
  // An empty object after the report still counts as trailing characters, not as a second
  // document.
  auto second = Report::deserialize(report_with() + "{}");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().to_string().starts_with("trailing characters"));
  EXPECT_FALSE(Report::deserialize(report_with() + "x"));

  // 127 levels of nesting read (inside a free value a nested record keeps), a 128th fails.
  const auto nested = [](int levels) {
    // Document, "config", "meta", "changes" and the declared change, then arrays.
    const int arrays = levels - 5;
    // The document, config, meta, the changes array and the declared change make five levels.
    // nested(127) therefore puts 122 opening and 122 closing brackets in before.
    return report_with({}, R"("meta":{"name":"m","required":false,"declared":[],"ignored":[],"changes":[)"
                           R"({"key":"k","reason":"r","after":1,"before":)" +
                               std::string(arrays, '[') + std::string(arrays, ']') + "}]}");
  };
  // 127 levels read and 128 fail, so the limit lies exactly between them.
  auto ok = Report::deserialize(nested(127));
  EXPECT_TRUE(ok) << ok.error().to_string();
  EXPECT_FALSE(Report::deserialize(nested(128)));
}

// to_value writes keys in sorted order, unlike the declared order that error messages list.
TEST(ReportReader, ToValueOrdersKeysAtEveryDepth) {
  Report r = testing::small_report();
  const json::Value v = r.to_value();
  std::vector<std::string> keys;
  // Only the top-level key order is checked in full; deeper objects are checked by their first
  // key.
  for (const auto& m : v.as_object()) keys.push_back(m.key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  const auto& config = *v.find("config");
  // allow_empty sorts first among the config keys, though mask_mode comes first in declared order.
  EXPECT_EQ(config.as_object().front().key, "allow_empty");
  const auto& entry = v.find("entries")->as_array().front();
  // baseline_properties sorts first among the keys written for the entry.
  EXPECT_EQ(entry.as_object().front().key, "baseline_properties");
}

}  // namespace
}  // namespace quorvex::report

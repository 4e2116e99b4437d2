// Report links: the schema alias table, report schema recognition, verdict
// classes, decoration, the report identity, linked writing, the report index
// and its export.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "evidence/case.hpp"
#include "paths.hpp"
#include "report/report.hpp"
#include "report_links.hpp"
#include "perf_support.hpp"
#include "report_support.hpp"
#include "run/run.hpp"
#include "support/files.hpp"

namespace quorvex::report_links {
namespace {

namespace fs = std::filesystem;
using evidence::case_::Measurement;

// Parses text and returns it with keys sorted by bytes, so comparisons do not depend on a
// literal's member order; on a parse error the calling test fails and a default Value is returned.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << v.error().to_string();
  return v ? json::sorted(*v) : json::Value();
}

// Reads the whole file in binary mode so that line endings are compared byte for byte.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file's content with exactly these bytes, CR and blank lines included, so the index
// tests control every byte.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

using quorvex::testing::TempDir;

// ---- schema identifiers ------------------------------------------------------

TEST(SchemaAliases, TableShape) {
  // The table has 70 rows. Each canonical id and each alias appears once, and no alias is also a
  // canonical id, so a lookup in either direction has exactly one answer.
  const auto rows = schema_aliases();
  ASSERT_EQ(rows.size(), 70u);
  std::set<std::string_view> canonical, alias;
  for (const auto& row : rows) {
    EXPECT_TRUE(canonical.insert(row.canonical).second) << row.canonical;
    EXPECT_TRUE(alias.insert(row.alias).second) << row.alias;
  }
  for (auto a : alias) EXPECT_FALSE(canonical.contains(a)) << a;
  EXPECT_EQ(rows.front().canonical, "quorvex-review-board.v1");
  EXPECT_EQ(rows.back().canonical, "quorvex-ui-review.v1");
}

// alias_of maps a canonical id to its alias and leaves an alias unchanged; canonical_of does the
// reverse. Ids not in the table, including a differently capitalised one and the empty string,
// come back unchanged from both.
TEST(SchemaAliases, Lookups) {
  struct Case {
    const char* id;
    const char* alias;
    const char* canonical;
  };
  const Case cases[] = {
      {"quorvex-report.v1", "quorvex-report.v2", "quorvex-report.v1"},
      {"quorvex-report.v2", "quorvex-report.v2", "quorvex-report.v1"},
      {"quorvex-result.v1", "quorvex-result.v3", "quorvex-result.v1"},
      {"quorvex-result.v2", "quorvex-result.v4", "quorvex-result.v2"},
      {"quorvex-result.v3", "quorvex-result.v3", "quorvex-result.v1"},
      {"quorvex-result.v4", "quorvex-result.v4", "quorvex-result.v2"},
      {"quorvex-watermark.v3", "quorvex-watermark.v4", "quorvex-watermark.v3"},
      {"quorvex-watermark.v2", "quorvex-watermark.v2", "quorvex-watermark.v1"},
      {"quorvex-inspect-image.v1", "quorvex-inspect-image.v2", "quorvex-inspect-image.v1"},
      {"quorvex-ui-review.v2", "quorvex-ui-review.v2", "quorvex-ui-review.v1"},
      {"Quorvex-report.v1", "Quorvex-report.v1", "Quorvex-report.v1"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(alias_of(c.id), c.alias);
    EXPECT_EQ(canonical_of(c.id), c.canonical);
  }
}

// Ids unknown to the tool (the empty id, another tool's id) count as reports, while the listed ids
// are refused, including one that only begins with a report id's text.
TEST(ReportSchemas, Recognition) {
  struct Case {
    const char* id;
    bool report;
  };
  const Case cases[] = {
      {"quorvex-report.v1", true},
      {"quorvex-report.v2", true},
      {"quorvex-inspect-image.v1", true},
      {"quorvex-sweep-report.v1", true},
      {"quorvex-review-board.v1", true},
      {"quorvex-labels.v3", true},
      {"", true},
      {"other-tool.v1", true},
      {"quorvex-labels.v2", false},
      {"quorvex-report-index-row.v1", false},
      {"quorvex-review-board-trial.v1", false},
      {"quorvex-evidence.v1", false},
      {"quorvex-manifest.v1", false},
      {"quorvex-sensitivity-catalogue.v1", false},
      {"quorvex-ocrs.v1", false},
      {"anything-index.v9", false},
      {"quorvex-constructed-x", false},
      {"quorvex-run-timing-session.v1", false},
      {"quorvex-report.v1-map.x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_report_schema(c.id), c.report) << c.id;
  // Every row of the alias table must count as a report in both spellings.
  for (const auto& row : schema_aliases()) {
    EXPECT_TRUE(is_report_schema(row.canonical)) << row.canonical;
    EXPECT_TRUE(is_report_schema(row.alias)) << row.alias;
  }
}

// ---- verdict classes -----------------------------------------------------------

std::string report_text(const report::Report& r) { return json::write_compact(r.to_value()); }

// A report with its one entry failing, totals counted again.
report::Report failing_report(report::Report r) {
  r.entries.front().status = report::Status::Fail;
  // Totals are recounted from the entries so that they agree with the changed status.
  r.totals = report::Totals::count(r.entries);
  return r;
}

// A report with a full performance comparison of the given comparability.
report::Report with_perf(report::Report r, perf::Comparability comparability) {
  // Starts from a complete comparison so that only comparability differs between these reports.
  r.perf_diff = testing::full_perf_diff();
  r.perf_diff->comparability = comparability;
  return r;
}

// A string verdict wins, then a string result, then a string coverage; a verdict of another type
// stops the fallback to result. Documents with an arms member become ablation_table, and readable
// compare reports give pass or fail, or diagnostic_performance when their performance comparison
// is not qualified. The rest is recorded.
TEST(VerdictClass, Cases) {
  const report::Report passing = report::testing::small_report();
  const report::Report failing = failing_report(passing);
  const report::Report unknown_perf = with_perf(passing, perf::Comparability::unknown);
  const report::Report rejected_perf = with_perf(passing, perf::Comparability::rejected);
  const report::Report qualified_perf = with_perf(passing, perf::Comparability::qualified);
  report::Report defaulted_perf = passing;
  // A default-constructed comparison counts as not qualified.
  defaulted_perf.perf_diff.emplace();
  // Damaged performance comparisons: the classification needs a well-formed record.
  json::Value bare_perf = passing.to_value();
  bare_perf.insert("perf_diff", parse(R"({"comparability":"qualified"})"));
  json::Value bad_perf = qualified_perf.to_value();
  bad_perf.find("perf_diff")->insert("frame_change", json::Value("Faster"));
  json::Value bad_errors = passing.to_value();
  bad_errors.insert("perf_errors", parse(R"([{"path":"p"}])"));
  // A report under the alias schema still reads and classifies as pass.
  report::Report linked = passing;
  linked.schema = "quorvex-report.v2";
  // An unknown member stops the document from reading as a report, so it is only recorded even
  // though its schema is a report schema.
  json::Value extra = passing.to_value();
  extra.insert("schema", json::Value("quorvex-report.v2"));
  extra.insert("surplus", json::Value(1));

  struct Case {
    const char* label;
    std::string document;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"own verdict text", R"({"schema":"quorvex-report.v1","verdict":"custom"})", "custom"},
      {"own result text", R"({"result":"ok"})", "ok"},
      {"verdict wins over result", R"({"verdict":"v","result":"r"})", "v"},
      {"numeric verdict does not fall back to result", R"({"verdict":1,"result":"r","arms":[]})", "ablation_table"},
      {"non-string result", R"({"result":1})", "recorded"},
      {"passing compare report", report_text(passing), "pass"},
      {"passing linked compare report", report_text(linked), "pass"},
      {"failing compare report", report_text(failing), "fail"},
      {"performance not qualified", report_text(unknown_perf), "diagnostic_performance"},
      {"performance rejected", report_text(rejected_perf), "diagnostic_performance"},
      {"performance without comparability", report_text(defaulted_perf), "diagnostic_performance"},
      {"performance qualified", report_text(qualified_perf), "pass"},
      {"performance comparison of one key", json::write_compact(bare_perf), "recorded"},
      {"performance comparison with a bad member", json::write_compact(bad_perf), "recorded"},
      {"performance error without message", json::write_compact(bad_errors), "recorded"},
      {"report that does not read", json::write_compact(extra), "recorded"},
      {"report schema with nothing else", R"({"schema":"quorvex-report.v2"})", "recorded"},
      {"arms null", R"({"schema":"quorvex-sweep-report.v1","arms":null})", "ablation_table"},
      {"coverage text", R"({"coverage":"partial"})", "partial"},
      {"coverage number", R"({"coverage":0.5})", "recorded"},
      {"an array", "[1,2]", "recorded"},
      {"a string", R"("pass")", "recorded"},
      {"an empty object", "{}", "recorded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Documents are parsed with sorted keys first, so the class cannot depend on member order.
    EXPECT_EQ(verdict_class(parse(c.document)), c.expected);
  }
}

// ---- report identity -------------------------------------------------------------

TEST(ReportIdentity, LeavesOutRunAndMachineDetails) {
  // The identity digests the report's content but not when or where it was produced: time, an
  // earlier identity, references, directories, entry paths and the alias schema all leave the
  // digest unchanged.
  const report::Report base = report::testing::small_report();
  const auto id = Measurement::report_identity(base);
  ASSERT_TRUE(id);
  EXPECT_TRUE(evidence::canonical::Digest::parse(id->text()));

  report::Report moved = base;
  moved.generated_at_unix = 1;
  moved.report_id = "sha256:" + std::string(64, '1');
  moved.source_refs = {"git:1"};
  moved.baseline_dir = "/elsewhere/base";
  moved.capture_dir.reset();
  moved.entries.front().paths.heatmap = "images/x/heatmap.png";
  moved.schema = "quorvex-report.v2";
  EXPECT_EQ(Measurement::report_identity(moved), id);

  // Changing a measured value or adding a warning must change the digest.
  report::Report changed = base;
  changed.entries.front().value = 0.002;
  EXPECT_NE(Measurement::report_identity(changed), id);
  changed = base;
  changed.entries.front().warnings.push_back("w");
  EXPECT_NE(Measurement::report_identity(changed), id);

  // Values carrying the other time keys and an unsorted member order.
  json::Value v = base.to_value();
  // The value path must give the same digest for keys that are not sorted and for the other
  // generation-time keys.
  v.insert("generated_at", json::Value("2026-01-01"));
  v.insert("generated_at_utc", json::Value("2026-01-01T00:00:00Z"));
  EXPECT_EQ(Measurement::report_identity_value(v), id);
}

// Each value must digest like its reduced form. For any object the schema becomes canonical, and
// report_id, source_refs and the generation times go. For a report schema, the directories, each
// object entry's paths and the diagnostic durations go too. Non-string schemas become "", and
// arrays and strings are kept whole.
TEST(ReportIdentity, ValueCases) {
  struct Case {
    const char* label;
    const char* value;
    const char* same_as;  // the value whose canonical digest it must equal
  };
  const Case cases[] = {
      {"alias of another document: only the five members go",
       R"({"schema":"quorvex-inspect-image.v2","report_id":"x","source_refs":[],"generated_at_unix":1,"baseline_dir":"b","entries":[{"paths":{},"n":1}]})",
       R"({"schema":"quorvex-inspect-image.v1","baseline_dir":"b","entries":[{"paths":{},"n":1}]})"},
      {"pair report: directories and entry paths go",
       R"({"schema":"quorvex-report.v2","baseline_dir":"b","capture_dir":"c","entries":[{"paths":{"a":1},"n":1},7]})",
       R"({"schema":"quorvex-report.v1","entries":[{"n":1},7]})"},
      {"pair report whose entries are no array", R"({"schema":"quorvex-report.v1","entries":{"paths":1}})",
       R"({"schema":"quorvex-report.v1","entries":{"paths":1}})"},
      {"numeric schema becomes the empty text", R"({"schema":5,"report_id":"x"})", R"({"schema":""})"},
      {"no schema gets none", R"({"generated_at":"t","k":1})", R"({"k":1})"},
      {"an array is digested unchanged", R"([{"report_id":1}])", R"([{"report_id":1}])"},
      {"pair report: durations of each diagnosis go, at both depths",
       R"({"schema":"quorvex-report.v1","entries":[{"diagnostics":{"elapsed_ms":3,"shift":{"estimate_ms":2,"dx":1},"k":1}}]})",
       R"({"schema":"quorvex-report.v1","entries":[{"diagnostics":{"shift":{"dx":1},"k":1}}]})"},
      {"a shift or diagnosis that is no object stays",
       R"({"schema":"quorvex-report.v1","entries":[{"diagnostics":{"shift":5,"elapsed_ms":1}},{"diagnostics":[1]}]})",
       R"({"schema":"quorvex-report.v1","entries":[{"diagnostics":{"shift":5}},{"diagnostics":[1]}]})"},
      {"another document keeps its durations",
       R"({"schema":"quorvex-inspect-image.v1","entries":[{"paths":1,"diagnostics":{"elapsed_ms":1}}]})",
       R"({"schema":"quorvex-inspect-image.v1","entries":[{"paths":1,"diagnostics":{"elapsed_ms":1}}]})"},
      {"repeated keys: the last of each is the one reduced",
       R"({"schema":"x","entries":[],"schema":"quorvex-report.v2","report_id":"a","entries":[{"paths":1,)"
       R"("diagnostics":{"elapsed_ms":1},"diagnostics":{"elapsed_ms":2,"elapsed_ms":3,"k":1}}],"report_id":"b"})",
       R"({"schema":"quorvex-report.v1","entries":[{"diagnostics":{"k":1}}]})"},
      {"a string is digested unchanged", R"("quorvex-report.v2")", R"("quorvex-report.v2")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto id = Measurement::report_identity_value(parse(c.value));
    ASSERT_TRUE(id);
    // The expected side is digested directly, without any reduction.
    EXPECT_EQ(*id, *evidence::canonical::digest(parse(c.same_as)));
  }
  // The caller's value is not changed.
  json::Value v = parse(R"({"schema":"quorvex-report.v2","report_id":"x"})");
  const json::Value before = v;
  ASSERT_TRUE(Measurement::report_identity_value(v));
  EXPECT_EQ(v, before);
}

// ---- decoration ----------------------------------------------------------------

TEST(Decorate, Cases) {
  // decorate leaves values unchanged unless they are objects whose string schema is report-like,
  // so index rows, evidence, manifests, numeric or missing schemas, arrays and strings pass
  // through unchanged. Linked ones gain the identity digest as report_id and an empty source_refs.
  struct Case {
    const char* label;
    const char* document;
    bool linked;
  };
  const Case cases[] = {
      {"index row", R"({"schema":"quorvex-report-index-row.v1","a":1})", false},
      {"evidence", R"({"schema":"quorvex-evidence.v1"})", false},
      {"manifest", R"({"schema":"quorvex-run-manifest.v1"})", false},
      {"no schema", R"({"a":1})", false},
      {"numeric schema", R"({"schema":1})", false},
      {"an array", R"([{"schema":"quorvex-report.v1"}])", false},
      {"a string", R"("quorvex-report.v1")", false},
      {"compare report", R"({"schema":"quorvex-report.v1","entries":[]})", true},
      {"other report-like", R"({"schema":"quorvex-result.v1"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const json::Value in = parse(c.document);
    auto out = decorate(in);
    ASSERT_TRUE(out);
    if (!c.linked) {
      EXPECT_EQ(*out, in);
      continue;
    }
    // The identity is computed from the undecorated input, which equals the digest of the
    // decorated output because decoration touches only members the digest ignores.
    EXPECT_EQ(*out->find("report_id"), json::Value(Measurement::report_identity_value(in)->text()));
    EXPECT_EQ(*out->find("source_refs"), json::Value::array());
  }

  // Schemas move to their alias; an alias stays; own references are kept; an
  // earlier identity is replaced.
  auto linked = decorate(parse(R"({"schema":"quorvex-result.v2","source_refs":["a"],"report_id":"old"})"));
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->find("schema")->as_string(), "quorvex-result.v4");
  EXPECT_EQ(*linked->find("source_refs"), parse(R"(["a"])"));
  EXPECT_NE(linked->find("report_id")->as_string(), "old");
  // Decorating twice gives the same value, because the identity ignores exactly what decoration
  // changes.
  auto again = decorate(*linked);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *linked);

  // A decorated compare report decorates to itself, member order and all.
  auto report = decorate(report::testing::small_report().to_value());
  ASSERT_TRUE(report);
  auto twice = decorate(*report);
  ASSERT_TRUE(twice);
  // json::identical is used because member order must match as well as content.
  EXPECT_TRUE(json::identical(*twice, *report));

  // The report read back from its decorated value converts to a value that
  // decorates to that very value; a changed one does not.
  auto read_back = report::Report::deserialize(*report);
  ASSERT_TRUE(read_back);
  json::Value candidate = read_back->to_value();
  // decorates_to holds when decorating the candidate gives exactly the target.
  EXPECT_TRUE(decorates_to(candidate, *report));
  EXPECT_TRUE(json::identical(*decorate(candidate), *report));
  candidate = read_back->to_value();
  candidate.insert("generated_at_unix", json::Value(uint64_t{1}));
  // A changed time leaves the identity alone but still changes the decorated value, so the check
  // fails.
  EXPECT_FALSE(decorates_to(candidate, *report));
  json::Value plain = report::testing::small_report().to_value();
  EXPECT_FALSE(decorates_to(plain, *decorate(plain)));  // canonical schema, no identity
  json::Value not_report = parse(R"({"a":1})");
  // A value that decorate passes through unchanged is still refused, even against itself.
  EXPECT_FALSE(decorates_to(not_report, not_report));

  // The context holds nothing: no thread ever sees references or an index path.
  EXPECT_TRUE(context().source_refs.empty());
  EXPECT_FALSE(context_index_path());
}

// ---- linked writing and the index --------------------------------------------

std::vector<json::Value> rows_of(const fs::path& index) {
  // Exports the index into its values; on error the calling test fails and an empty list is
  // returned.
  auto rows = export_(index);
  EXPECT_TRUE(rows) << rows.error().to_string();
  return rows ? *rows : std::vector<json::Value>{};
}

// write decorates the report, writes it as pretty JSON at the path (creating "out" on the way),
// then appends one row to reports/index.jsonl beside it.
TEST(LinkedWrite, CompareReportIsLinkedWrittenAndIndexed) {
  TempDir dir;
  const fs::path path = dir.path() / "out" / "quorvex-report.v1.json";
  const report::Report r = report::testing::small_report();
  const auto before = std::chrono::system_clock::now();
  auto linked = write(path, r);
  ASSERT_TRUE(linked) << linked.error().to_string();

  // The schema moves to its alias even though the file name still says v1, and the identity equals
  // the report's own digest.
  EXPECT_EQ(linked->find("schema")->as_string(), "quorvex-report.v2");
  EXPECT_EQ(*linked->find("source_refs"), json::Value::array());
  const std::string id = linked->find("report_id")->as_string();
  EXPECT_EQ(id, Measurement::report_identity(r)->text());
  EXPECT_EQ(read_file(path), json::write_pretty(*linked));

  const auto rows = rows_of(dir.path() / "out" / "reports" / "index.jsonl");
  ASSERT_EQ(rows.size(), 1u);
  const json::Value& row = rows[0];
  EXPECT_EQ(row.find("schema")->as_string(), "quorvex-report-index-row.v1");
  EXPECT_EQ(row.find("report_id")->as_string(), id);
  EXPECT_EQ(row.find("report_schema")->as_string(), "quorvex-report.v2");
  // The row stores the report path normalised and in portable form.
  EXPECT_EQ(row.find("report_path")->as_string(), paths::portable(run::normalise_path(path)));
  EXPECT_EQ(*row.find("source_refs"), json::Value::array());
  EXPECT_EQ(row.find("verdict_class")->as_string(), "pass");
  // timestamp_unix is the time of the append in whole seconds, so it is at least the time taken
  // before the write began.
  const auto stamp = row.find("timestamp_unix")->as_u64();
  EXPECT_GE(stamp, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                            before.time_since_epoch())
                                            .count()));
  // The index line: compact, keys in byte order, one line feed.
  const std::string text = read_file(dir.path() / "out" / "reports" / "index.jsonl");
  EXPECT_TRUE(text.starts_with(R"({"report_id":")")) << text;
  EXPECT_NE(text.find(R"(","report_path":")"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"(,"verdict_class":"pass"})" "\n"));
  // A lock file is created in the index directory and remains after the write.
  EXPECT_TRUE(fs::exists(dir.path() / "out" / "reports" / ".quorvex-index.lock"));

  // The linked report read back and written again keeps its identity and
  // schema and leaves the empty references out.
  auto back = report::Report::deserialize(*linked);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->report_id, id);
  const std::string page = back->to_compact();
  EXPECT_TRUE(page.starts_with(R"({"report_id":")"));
  EXPECT_EQ(page.find("source_refs"), std::string::npos);
  EXPECT_NE(page.find(R"("schema":"quorvex-report.v2")"), std::string::npos);

  // Written again: the same identity, a second row.
  auto second = write(path, *back);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->find("report_id")->as_string(), id);
  const auto rows2 = rows_of(dir.path() / "out" / "reports" / "index.jsonl");
  ASSERT_EQ(rows2.size(), 2u);
  EXPECT_EQ(rows2[1].find("report_id")->as_string(), id);
}

// Writing a decorated document alone or together with the Report read from it must give the same
// returned value, the same file bytes and the same verdict class in each index.
TEST(LinkedWrite, ReadBackReportGivesTheSameRowsAsTheDocument) {
  const report::Report passing = report::testing::small_report();
  const report::Report failing = failing_report(passing);
  const report::Report unknown_perf = with_perf(passing, perf::Comparability::unknown);
  const report::Report qualified_perf = with_perf(passing, perf::Comparability::qualified);
  struct Case {
    const char* label;
    const report::Report* report;
    const char* expected;
  };
  const Case cases[] = {
      {"passing", &passing, "pass"},
      {"failing", &failing, "fail"},
      {"performance not qualified", &unknown_perf, "diagnostic_performance"},
      {"performance qualified", &qualified_perf, "pass"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    auto decorated = decorate(c.report->to_value());
    ASSERT_TRUE(decorated);
    auto back = report::Report::deserialize(*decorated);
    ASSERT_TRUE(back);
    const fs::path by_document = dir.path() / "a" / "quorvex-report.v1.json";
    const fs::path by_report = dir.path() / "b" / "quorvex-report.v1.json";
    auto plain = write_decorated(by_document, *decorated);
    auto given = write_decorated(by_report, *decorated, *back);
    ASSERT_TRUE(plain && given);
    EXPECT_TRUE(json::identical(*plain, *given));
    EXPECT_EQ(read_file(by_document), read_file(by_report));
    const auto rows_a = rows_of(dir.path() / "a" / "reports" / "index.jsonl");
    const auto rows_b = rows_of(dir.path() / "b" / "reports" / "index.jsonl");
    ASSERT_EQ(rows_a.size(), 1u);
    ASSERT_EQ(rows_b.size(), 1u);
    EXPECT_EQ(rows_a[0].find("verdict_class")->as_string(), c.expected);
    EXPECT_EQ(rows_b[0].find("verdict_class")->as_string(), c.expected);
  }
}

// Documents that decorate leaves unchanged are written as pretty JSON but never indexed, so no
// reports directory appears.
TEST(LinkedWrite, DocumentsThatAreNotReportsAreWrittenUnchanged) {
  TempDir dir;
  const char* documents[] = {R"({"schema":"quorvex-report-index-row.v1","a":1})", R"({"schema":"quorvex-evidence.v1"})",
                             R"({"schema":"quorvex-dir-manifest.v1"})", R"([1,2])", R"("text")"};
  for (const char* doc : documents) {
    SCOPED_TRACE(doc);
    const fs::path path = dir.path() / "doc.json";
    auto out = write(path, parse(doc));
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(*out, parse(doc));
    EXPECT_EQ(read_file(path), json::write_pretty(parse(doc)));
  }
  // The check covers all five documents, which were written to the same path in turn.
  EXPECT_FALSE(fs::exists(dir.path() / "reports"));
}

// Another report-like schema moves to its alias and is indexed, with its own verdict text as the
// row's verdict_class.
TEST(LinkedWrite, OtherReportLikeDocumentsAndTheirVerdicts) {
  TempDir dir;
  auto out = write(dir.path() / "inspect.json", parse(R"({"schema":"quorvex-inspect-image.v1","verdict":"needs_review"})"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->find("schema")->as_string(), "quorvex-inspect-image.v2");
  const auto rows = rows_of(dir.path() / "reports" / "index.jsonl");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].find("verdict_class")->as_string(), "needs_review");
  EXPECT_EQ(rows[0].find("report_schema")->as_string(), "quorvex-inspect-image.v2");
}

// A symlink at the report path is refused before anything is written. A symlinked index directory
// or index file is refused only after the report is written, and the directory link's target
// receives no index.
TEST(LinkedWrite, SymbolicLinksAreRefused) {
  TempDir dir;
  const report::Report r = report::testing::small_report();
  fs::create_directories(dir.path() / "target");

  // The report path itself.
  fs::create_symlink(dir.path() / "target" / "x.json", dir.path() / "link.json");
  auto at_link = write(dir.path() / "link.json", r);
  ASSERT_FALSE(at_link);
  EXPECT_EQ(at_link.error().to_string(), "writing linked report: refusing output symlink");
  EXPECT_FALSE(fs::exists(dir.path() / "target" / "x.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "reports"));

  // The index directory.
  fs::create_directories(dir.path() / "a");
  fs::create_directory_symlink(dir.path() / "target", dir.path() / "a" / "reports");
  auto dir_link = write(dir.path() / "a" / "r.json", r);
  ASSERT_FALSE(dir_link);
  EXPECT_EQ(dir_link.error().to_string(), "invalid configuration: report index directory cannot be a symlink");
  // The report is written before the index directory is checked, so this failure leaves the report
  // in place.
  EXPECT_TRUE(fs::exists(dir.path() / "a" / "r.json"));  // the report stays written
  EXPECT_FALSE(fs::exists(dir.path() / "target" / "index.jsonl"));

  // The index file.
  fs::create_directories(dir.path() / "b" / "reports");
  fs::create_symlink(dir.path() / "target" / "index.jsonl", dir.path() / "b" / "reports" / "index.jsonl");
  auto file_link = write(dir.path() / "b" / "r.json", r);
  ASSERT_FALSE(file_link);
  EXPECT_EQ(file_link.error().to_string(), "invalid configuration: report index cannot be a symlink");
}

// index returns success without writing anything unless the document is an object with a report_id
// and a string schema that counts as a report.
TEST(LinkedWrite, IndexNeedsAnIdentityAndAReportSchema) {
  TempDir dir;
  const fs::path path = dir.path() / "r.json";
  EXPECT_TRUE(index(path, parse(R"({"schema":"quorvex-report.v2"})")));
  EXPECT_TRUE(index(path, parse(R"({"report_id":"x","schema":"quorvex-evidence.v1"})")));
  EXPECT_TRUE(index(path, parse(R"({"report_id":"x","schema":7})")));
  EXPECT_TRUE(index(path, parse(R"([1])")));
  EXPECT_FALSE(fs::exists(dir.path() / "reports"));

  // An unknown schema counts as a report. With no source_refs the row holds null, and with nothing
  // to classify the verdict is recorded.
  ASSERT_TRUE(index(path, parse(R"({"report_id":"x","schema":"custom.v1"})")));
  const auto rows = rows_of(dir.path() / "reports" / "index.jsonl");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].find("source_refs")->is_null());
  EXPECT_EQ(rows[0].find("verdict_class")->as_string(), "recorded");
}

// A bare file name puts the index under reports/ in the current directory, and the row records the
// path normalised against that directory.
TEST(LinkedWrite, ReportPathWithoutDirectoryIndexesInTheCurrentDirectory) {
  TempDir dir;
  auto out = [&] {
    // ScopedCwd restores the working directory when the lambda returns, before the assertions look
    // under dir.
    quorvex::testing::ScopedCwd cwd(dir.path());
    return write("plain.json", report::testing::small_report());
  }();
  ASSERT_TRUE(out) << out.error().to_string();
  const auto rows = rows_of(dir.path() / "reports" / "index.jsonl");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].find("report_path")->as_string(), paths::portable(run::normalise_path(dir.path() / "plain.json")));
}

// Six forked processes each append fifteen rows to one index. All 90 rows must be present with
// distinct ids, so concurrent appends neither drop nor merge lines.
TEST(LinkedWrite, ConcurrentAppendsFromSeveralProcessesLoseNoRow) {
  TempDir dir;
  const fs::path report = dir.path() / "r.json";
  constexpr int kProcesses = 6;
  constexpr int kRows = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // A child's exit status is its count of failed appends; _exit leaves without running the
    // parent's test teardown.
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < kRows; ++i) {
        json::Value doc = json::Value::object();
        // Ids join the process and row numbers, for example "2-7", so each one is unique across
        // all children.
        doc.insert("report_id", json::Value(std::to_string(p) + "-" + std::to_string(i)));
        doc.insert("schema", json::Value("quorvex-report.v2"));
        if (!index(report, doc)) ++failures;
      }
      ::_exit(failures);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  const auto rows = rows_of(dir.path() / "reports" / "index.jsonl");
  std::set<std::string> ids;
  for (const auto& row : rows) ids.insert(row.find("report_id")->as_string());
  EXPECT_EQ(rows.size(), static_cast<size_t>(kProcesses * kRows));
  EXPECT_EQ(ids.size(), static_cast<size_t>(kProcesses * kRows));
}

// ---- index lines and export -------------------------------------------------------

TEST(IndexLines, Cases) {
  // index_lines takes one JSON value per line, dropping a trailing CR and surrounding ASCII
  // blanks, skipping blank lines, and sorting object keys. A line of only no-break spaces counts
  // as blank, yet a no-break space before a value, or a byte-order mark, makes the parse fail.
  struct Case {
    const char* label;
    std::string text;
    std::vector<std::string> values;  // compact texts of the values
    const char* error;                // prefix of the error, or none
  };
  const std::string nbsp = "\xC2\xA0";
  const std::vector<Case> cases = {
      {"empty", "", {}, nullptr},
      {"line feeds and blanks", "\n \n\t\t\n\n", {}, nullptr},
      {"two objects with CRLF", "{\"a\":1}\r\n{\"b\":2}\r\n", {R"({"a":1})", R"({"b":2})"}, nullptr},
      {"without the final line break", "{\"a\":1}\r\n{\"b\":2}", {R"({"a":1})", R"({"b":2})"}, nullptr},
      {"blank lines between", "\n{\"a\":1}\n\n  \n{\"b\":2}\n", {R"({"a":1})", R"({"b":2})"}, nullptr},
      {"any value", "7\n\"s\"\nnull\n[1]\n", {"7", R"("s")", "null", "[1]"}, nullptr},
      {"white space around a value", " \t{\"a\":1}\r \n", {R"({"a":1})"}, nullptr},
      {"keys in byte order", "{\"b\":1,\"a\":2}\n", {R"({"a":2,"b":1})"}, nullptr},
      {"a line of no-break spaces", nbsp + nbsp + "\n{\"a\":1}\n", {R"({"a":1})"}, nullptr},
      {"two objects on a line", "{\"a\":1}{\"b\":2}\n", {}, "report JSON error: trailing characters at line 1"},
      {"no-break space before a value", nbsp + "{\"a\":1}\n", {}, "report JSON error: "},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":1}\n", {}, "report JSON error: "},
      {"an open brace", "{\"a\":1}\n{\n", {}, "report JSON error: "},
      {"third of five lines", "1\n2\n[3,\n4\n5\n", {}, "report JSON error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto values = index_lines(c.text);
    if (c.error) {
      ASSERT_FALSE(values);
      // Only the prefix is checked, since the parser's own wording follows it.
      EXPECT_TRUE(values.error().to_string().starts_with(c.error)) << values.error().to_string();
      continue;
    }
    ASSERT_TRUE(values) << values.error().to_string();
    std::vector<std::string> texts;
    for (const auto& v : *values) texts.push_back(json::write_compact(v));
    EXPECT_EQ(texts, c.values);
  }

  // The position of a faulty line counts within that line.
  auto third = index_lines("1\n2\n[3, x]\n4\n5\n");
  ASSERT_FALSE(third);
  EXPECT_NE(third.error().to_string().find(" at line 1 column 5"), std::string::npos) << third.error().to_string();
}

// export_ reads an index file and splits it like index_lines. CRLF and blank lines are accepted,
// while malformed JSON, invalid UTF-8 and a path that is missing or a directory all fail, each
// with its own message prefix.
TEST(IndexExport, Files) {
  TempDir dir;
  const fs::path index = dir.path() / "index.jsonl";

  write_file(index, "{\"a\":1}\r\n\r\n   \r\n{\"b\":2}\r\n\n");
  auto rows = export_(index);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);

  write_file(index, "{\"a\":1}\n{\n");
  auto bad = export_(index);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("report JSON error: ")) << bad.error().to_string();

  // A lone 0xFF byte inside the string is not valid UTF-8, so reading fails before parsing.
  write_file(index, "{\"a\":\"\xFF\"}\n");
  auto not_utf8 = export_(index);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().to_string(), "reading report index: stream did not contain valid UTF-8");

  auto missing = export_(dir.path() / "none.jsonl");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("opening report index: ")) << missing.error().to_string();

  auto directory = export_(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_TRUE(directory.error().to_string().starts_with("opening report index: "));

  // The 16 MiB bound: a file of exactly 16 MiB is read, one byte more is refused.
  constexpr size_t kLimit = 16u * 1024 * 1024;
  // The file is one value line followed by spaces up to exactly 16 MiB (16,777,216 bytes); the
  // spaces form a final blank line, so a single row comes back.
  std::string big = "{\"a\":1}\n";
  big.append(kLimit - big.size(), ' ');
  ASSERT_EQ(big.size(), kLimit);
  write_file(index, big);
  auto at_limit = export_(index);
  ASSERT_TRUE(at_limit) << at_limit.error().to_string();
  EXPECT_EQ(at_limit->size(), 1u);
  // One byte over the limit is refused as a whole, with no partial export.
  big.push_back(' ');
  write_file(index, big);
  auto over = export_(index);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "invalid configuration: report index exceeds 16 MiB");
}

}  // namespace
}  // namespace quorvex::report_links

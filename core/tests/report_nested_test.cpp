// The nested records a report carries are read by their own readers: a
// report with one damaged member in any of them is refused with that reader's
// message, by the report readers and by the evidence case that measures a
// stored report; and the verdict class and the audit's performance status
// follow the typed performance comparison.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "evidence/case.hpp"
#include "exclusions_audit/exclusions_audit.hpp"
#include "perf_support.hpp"
#include "report/report.hpp"
#include "report_links.hpp"
#include "report_support.hpp"
#include "support/files.hpp"

namespace quorvex::report {
namespace {

// One measured entry holding a record of every nested family, the arm check,
// the exclusion audit and both performance keys.
Report filled_report() {
  // Only the first entry is filled below, so the base report must hold at least one entry.
  Report r = testing::small_report();
  Entry& e = r.entries.front();
  // Each emplace adds a default-constructed record. Each list member gets one element, so every
  // path in damages() meets an existing parent. The "0" steps into gallery, required_effects and
  // object_attribution depend on that element.
  e.field_evidence.emplace();
  e.layers.emplace();
  e.gallery.emplace_back();
  e.spatial.emplace();
  e.required_effects.emplace_back();
  e.object_attribution.emplace_back();
  e.buffer.emplace();
  e.diagnostics.emplace();
  r.config.meta.arm_validation.emplace();
  // The damage paths into perf_diff go through terms "0", gpu_clock_after windows "0",
  // robust_effect samples plan, context_before and warmup_after. A fully filled comparison is
  // needed to give each of them a parent.
  r.perf_diff = quorvex::testing::full_perf_diff();
  // One error record gives the "perf_errors", "0", "message" damage its target.
  r.perf_errors = {{"perf/before.json", "unreadable"}};
  // Runs last, over the already filled report, so the stored audit carries the evidence record
  // that the "exclusion_audit", "evidence", "entries" damage reaches.
  r.exclusion_audit = exclusions::audit(r, {});
  return r;
}

// Sets the member at `path` (object keys, or array positions as digits).
void set_member(json::Value& root, const std::vector<std::string>& path, json::Value v) {
  // Walks every step but the last, then writes the last step as a key on the parent it reached.
  // Example: {"entries","0","layers","included_pixels"} finds "entries" and takes element 0 of
  // that array. It then finds "layers" and sets "included_pixels" there.
  json::Value* cur = &root;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    // Digit steps are taken only on arrays, through at(), which throws past the end. Other steps
    // go through find, and a null result stops at the assertion below, which names the step.
    cur = cur->is_array() ? &cur->as_array().at(std::stoul(path[i])) : cur->find(path[i]);
    ASSERT_NE(cur, nullptr) << path[i];
  }
  // The last step is always used as an object key, never as an array position. Every path in
  // damages() ends on a member name inside an object.
  cur->insert(path.back(), std::move(v));
}

// One refusal case. The family labels the trace, and the path leads to the member. The value is
// parsed and written there, and the message is what the value road must report exactly.
struct Damage {
  const char* family;
  std::vector<std::string> path;
  const char* value;    // JSON text put there
  std::string message;  // the owning reader's message (the value road's, without position)
};

// Built once on first call and shared by the plain test and the stored-report test, so both check
// the same seventeen damages.
const std::vector<Damage>& damages() {
  static const std::vector<Damage> cases = {
      {"field evidence", {"entries", "0", "field_evidence", "scope"}, "1",
       "invalid type: integer `1`, expected a string"},
      {"layers", {"entries", "0", "layers", "included_pixels"}, "-1", "invalid value: integer `-1`, expected u64"},
      {"gallery", {"entries", "0", "gallery", "0", "rect_px"}, "[1,2,3]",
       "invalid length 3, expected an array of length 4"},
      {"spatial", {"entries", "0", "spatial", "class"}, R"("sideways")", "unknown variant `sideways`, expected one of "
       "`texture_noise_only`, `systematic_shift`, `identical`, `zero_flip_native_difference`, `noise`, "
       "`global_tone`, `local_structure`, `mixed`, `misaligned`, `broken_frame`"},
      {"required effects", {"entries", "0", "required_effects", "0", "baseline_pixels"}, "1.5",
       "invalid type: floating point `1.5`, expected u64"},
      {"object attribution", {"entries", "0", "object_attribution", "0", "kind"}, "null",
       "invalid type: null, expected a string"},
      {"buffer", {"entries", "0", "buffer", "kind"}, R"("Depth")",
       "unknown variant `Depth`, expected one of `depth`, `normal`, `motion`, `mask`, `id`"},
      {"diagnostics", {"entries", "0", "diagnostics", "description"}, "[]",
       "invalid type: sequence, expected a string"},
      {"arm check", {"config", "meta", "arm_validation", "exit_code"}, "300",
       "invalid value: integer `300`, expected u8"},
      {"exclusion audit", {"exclusion_audit", "evidence", "entries"}, "null",
       "invalid type: null, expected a sequence"},
      {"performance comparison", {"perf_diff", "noise_k"}, R"("3")", "invalid type: string \"3\", expected f64"},
      {"performance term", {"perf_diff", "terms", "0", "kind"}, R"("Pass")",
       "unknown variant `Pass`, expected one of `pass`, `gap`, `scope`"},
      {"performance context digest", {"perf_diff", "context_before", "capture_hash"}, R"("sha256:abc")",
       "invalid evidence: expected sha256: followed by 64 lowercase hex digits"},
      {"performance warm-up", {"perf_diff", "warmup_after", "evaluated_range"}, "[1]",
       "invalid length 1, expected an array of length 2"},
      {"paired statistics", {"perf_diff", "robust_effect", "samples", "plan", "resamples"}, "-1",
       "invalid value: integer `-1`, expected u32"},
      {"GPU clock", {"perf_diff", "gpu_clock_after", "windows", "0", "core_mhz", "median"}, R"("fast")",
       "invalid type: string \"fast\", expected f64"},
      {"performance errors", {"perf_errors", "0", "message"}, "1", "invalid type: integer `1`, expected a string"},
  };
  return cases;
}

// Writing pretty text, reading it back and writing again must give the same bytes. The compact
// forms of the original and the copy must also match. So no nested family is dropped or reshaped
// by its reader.
TEST(NestedRecords, FilledReportReadsBack) {
  const Report r = filled_report();
  const std::string file = json::write_pretty(r.to_value());
  auto back = Report::deserialize(file);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(json::write_pretty(back->to_value()), file);
  EXPECT_EQ(back->to_compact(), r.to_compact());
}

TEST(NestedRecords, OneDamagedMemberRefusesTheReport) {
  const json::Value good = filled_report().to_value();
  // Without this guard, the "recorded" check in the loop could pass whether or not the damage
  // mattered.
  ASSERT_NE(report_links::verdict_class(good), "recorded");
  for (const Damage& d : damages()) {
    SCOPED_TRACE(d.family);
    // A fresh copy per case, so each report carries exactly one damaged member.
    json::Value bad = good;
    set_member(bad, d.path, *json::parse(d.value));
    auto from_value = Report::deserialize(bad);
    ASSERT_FALSE(from_value);
    // The value road reports the bare message. The text road below gives the same message followed
    // by " at line " and a position.
    EXPECT_EQ(from_value.error().to_string(), d.message);
    auto from_text = Report::deserialize(json::write_pretty(bad));
    ASSERT_FALSE(from_text);
    EXPECT_TRUE(from_text.error().to_string().starts_with(d.message + " at line ")) << from_text.error().to_string();
    // A report that does not read is only "recorded".
    EXPECT_EQ(report_links::verdict_class(bad), "recorded");
  }
}

class StoredReport : public quorvex::testing::TempDirTest {};

TEST_F(StoredReport, TheEvidenceCaseRefusesADamagedNestedRecord) {
  const json::Value good = filled_report().to_value();
  const auto measure = [&](const std::string& name, const json::Value& v) {
    const std::filesystem::path path = write(name, json::write_pretty(v));
    // Each call rewrites the named file in the fixture's directory and measures it with the same
    // fixed arguments, so only the report text differs between calls.
    return evidence::case_::Measurement::from_report(path, dir / "evidence.json", {"a.png"}, "m", "c");
  };
  // The undamaged report must measure, so a refusal in the loop comes from the damage alone.
  auto ok = measure("good.json", good);
  ASSERT_TRUE(ok) << ok.error().to_string();
  for (const Damage& d : damages()) {
    SCOPED_TRACE(d.family);
    json::Value bad = good;
    set_member(bad, d.path, *json::parse(d.value));
    auto m = measure("bad.json", bad);
    ASSERT_FALSE(m);
    // The case reads the stored text, so the error is of the Json kind. It wraps the owning
    // reader's message, with its position, behind the "evidence JSON: " prefix.
    EXPECT_EQ(m.error().kind(), evidence::ContractError::Kind::Json);
    EXPECT_TRUE(m.error().to_string().starts_with("evidence JSON: " + d.message + " at line "))
        << m.error().to_string();
  }
}

// Traced from the table, the verdict is "diagnostic_performance" whenever a comparison is present
// and its comparability is not qualified, and "pass" otherwise. The audit status names which of
// the two fields fell short, or the missing comparison. It is available only when both fields are
// qualified.
TEST(NestedRecords, PerformanceStatusFollowsTheTypedComparison) {
  using perf::Comparability;
  using Capability = evidence::analysis::Capability;
  struct Case {
    // Pair order is comparability, then noise comparability. nullopt leaves perf_diff unset.
    std::optional<std::pair<Comparability, Comparability>> perf;  // comparability, noise comparability
    Capability audit;
    const char* verdict;
  } cases[] = {
      {std::nullopt, Capability::unknown("performance_missing_or_unqualified"), "pass"},
      {{{Comparability::rejected, Comparability::qualified}}, Capability::rejected("performance_comparability_rejected"),
       "diagnostic_performance"},
      {{{Comparability::unknown, Comparability::rejected}}, Capability::rejected("performance_repeat_noise_rejected"),
       "diagnostic_performance"},
      {{{Comparability::unknown, Comparability::qualified}}, Capability::unknown("performance_missing_or_unqualified"),
       "diagnostic_performance"},
      {{{Comparability::qualified, Comparability::unknown}},
       Capability::unknown("performance_repeat_noise_unqualified"), "pass"},
      {{{Comparability::qualified, Comparability::qualified}}, Capability::available(), "pass"},
  };
  for (const Case& c : cases) {
    // A new report per row, so settings from one row never carry into the next.
    Report r = testing::small_report();
    if (c.perf) {
      r.perf_diff = quorvex::testing::full_perf_diff();
      r.perf_diff->comparability = c.perf->first;
      r.perf_diff->noise_comparability = c.perf->second;
    }
    // Read back from the document, as the page and the index see it.
    auto back = Report::deserialize(r.to_value());
    ASSERT_TRUE(back) << back.error().to_string();
    // The audit is computed from the read-back report, while the verdict class is taken from the
    // written value. Both must match the row.
    EXPECT_EQ(exclusions::audit(*back, {}).evidence->performance, c.audit);
    EXPECT_EQ(report_links::verdict_class(r.to_value()), c.verdict);
  }
}

}  // namespace
}  // namespace quorvex::report

/*
 * Builds the review summary section of the report page from a report and, when one is supplied,
 * its evidence-case JSON. verdict_class and verdict_sentence turn the report's verdict rules into
 * a CSS class and a sentence. summary collects two lists of label/value findings: the first is
 * shown open and the second sits inside a details element. It then formats both lists and the
 * verdict into one HTML fragment. The evidence case only adds or replaces findings in the second
 * list, and fixed fallback texts fill those slots when there is no case.
 */
#include "render/summary.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "render/html.hpp"
#include "render/json_view.hpp"
#include "render/markdown.hpp"
#include "report/report.hpp"

namespace quorvex::render::bundle {
namespace {

using Finding = std::pair<std::string_view, std::string>;

// This is the text of "What remains unproven" when no evidence-case object is supplied; with a
// case, the case's own limits are shown instead.
constexpr std::string_view kNoCaseUnproven =
    "Missing repeat noise stays unknown. Image equality does not qualify performance. No model or threshold result "
    "authenticates a human or proves renderer correctness.";

std::string image_word(uint64_t total) { return total == 1 ? "image" : "images"; }

// "1 fail, 2 new": the counts above zero in the order fail, error, missing, new.
std::string problem_parts(const report::Totals& t) {
  std::vector<std::string> parts;
  // The array order fixes the output order; pass is left out because it is not a problem count.
  const std::pair<uint64_t, std::string_view> counts[] = {
      {t.fail, "fail"}, {t.error, "error"}, {t.missing, "missing"}, {t.new_, "new"}};
  for (const auto& [n, word] : counts)
    if (n > 0) parts.push_back(fmt::format("{} {}", n, word));
  return join(parts, ", ");
}

std::string entry_names(const report::Report& report) {
  std::vector<std::string> names;
  for (const auto& e : report.entries) names.push_back(e.name);
  return join(names, ", ");
}

// Each finding becomes one dt/dd pair wrapped in a div. Label and value both pass through
// html::escape, so callers hand in plain text.
std::string render(const std::vector<Finding>& findings) {
  std::string out;
  for (const auto& [label, value] : findings)
    out += fmt::format("<div><dt>{}</dt><dd>{}</dd></div>", html::escape(label), html::escape(value));
  return out;
}

}  // namespace

std::string verdict_class(const report::Report& report) {
  // This check must come before the regression rule, because is_regression also returns true when
  // no entry is measured; in the other order an empty run would show as v-fail.
  if (report.is_empty_run()) return "v-empty";
  return report.is_regression() ? "v-fail" : "v-pass";
}

std::string verdict_sentence(const report::Report& report) {
  // Whenever markdown::identity_headline yields a value, it is returned unchanged and none of the
  // rules below apply.
  if (auto headline = markdown::identity_headline(report)) return *headline;
  const report::Totals& t = report.totals;
  const std::string word = image_word(t.total);
  if (report.is_empty_run())
    return fmt::format("Nothing compared: no image exists in both directories ({} {} found)", t.total, word);
  const std::string parts = problem_parts(t);
  // For example, 3 pass and 1 fail out of 4 gives "Regression: 1 fail of 4 images".
  if (report.is_regression()) return fmt::format("Regression: {} of {} {}", parts, t.total, word);
  // This is reached only when is_regression is false and no problem count is above zero, e.g. "No
  // regression: 4 of 4 images passed".
  if (parts.empty()) return fmt::format("No regression: {} of {} {} passed", t.pass, t.total, word);
  // Here problem counts exist without a regression, e.g. new entries in regression mode with
  // fail_on_new off: 2 pass and 1 new gives "No regression: 2 passed; 1 new not gated".
  return fmt::format("No regression: {} passed; {} not gated", t.pass, parts);
}

Result<std::string> summary(const report::Report& report, const json::Value* evidence_case) {
  const report::Totals& t = report.totals;
  const report::ReportConfig& config = report.config;
  const bool identity = config.mode == report::Mode::Identity;
  const meta::CaptureValidity validity = report.capture_validity();
  // This is empty in regression mode, and also in identity mode when no headline is produced; it
  // becomes the "What changed" value in identity mode.
  const std::string headline = identity ? markdown::identity_headline(report).value_or("") : std::string();

  std::vector<Finding> main;
  main.emplace_back("Claim", identity ? "Exact native decoded-sample equality across the selected scope"
                                      : "Image change against the declared numerical thresholds");
  // Any fail, error, missing or new entry selects the inspection advice, even when new entries do
  // not gate the verdict.
  main.emplace_back("Next action",
                    t.fail + t.error + t.missing + t.new_ > 0
                        ? "Inspect the failing entries and numbered hotspots; resolve missing evidence before approval."
                        : "Review capture validity and performance qualification before making a broader claim.");
  // Only the report-level status, the reason count and the first reason appear here; an empty
  // entry list gives the single reason "selected scope is empty".
  main.emplace_back("Comparison validity",
                    fmt::format("{}: {} recorded validity findings. {}", meta::display(validity.status),
                                validity.reasons.size(),
                                validity.reasons.empty() ? std::string("No missing capture checks recorded.")
                                                         : validity.reasons.front()));
  main.emplace_back("What changed", identity ? headline
                                             : fmt::format("{} passing; {} failing; {} errors; {} missing; {} new",
                                                           t.pass, t.fail, t.error, t.missing, t.new_));

  std::vector<Finding> more;
  if (identity) {
    more.emplace_back("Captures and configuration",
                      fmt::format("{} vs {}; exact native decoded-sample equality for supplied captures: {}. Capture "
                                  "comparability and performance are separate findings.",
                                  config.labels.baseline, config.labels.capture, entry_names(report)));
    more.emplace_back("Acceptance criteria",
                      "All selected pairs must exist and decode with equal native samples, dimensions, channel "
                      "interpretation and sample type. No tolerance or mask establishes identity.");
  } else {
    more.emplace_back("Captures and configuration",
                      fmt::format("{} vs {}; mode {}; metric {}; threshold {}; {} pixels per degree",
                                  config.labels.baseline, config.labels.capture, report::display(config.mode),
                                  report::display(config.default_metric),
                                  json::text::display_number(config.default_threshold),
                                  json::text::display_number(config.pixels_per_degree)));
    more.emplace_back("Acceptance criteria",
                      "Per-entry numerical criteria appear below. Missing/error entries are unresolved evidence.");
  }
  // A supplied case that is not a JSON object is treated as absent, so each case-dependent finding
  // below falls back to its fixed text.
  const json::Value* c = evidence_case && evidence_case->is_object() ? evidence_case : nullptr;
  if (c) {
    const json::Value& intent = member_of(*c, "intent");
    if (string_of(intent, "availability") == "available") {
      const json::Value& value = member_of(intent, "value");
      more.emplace_back("Declared intent", fmt::format("{}; criteria: {}", string_of(value, "objective"),
                                                       json::write_compact(member_of(value, "criteria"))));
    }
    const json::Value& scope = member_of(*c, "scope");
    more.emplace_back("Scope", fmt::format("{}; exclusions: {}", join(strings_of(scope, "entries"), ", "),
                                           join(strings_of(scope, "exclusions"), ", ")));
  }
  // This finding is added with or without a case; "None recorded." covers no case, a non-array
  // value and an empty array.
  const json::Value* proposals = c ? &member_of(*c, "proposals") : nullptr;
  more.emplace_back("Model proposals", proposals && proposals->is_array() && !proposals->as_array().empty()
                                           ? json::write_compact(*proposals)
                                           : std::string("None recorded."));
  if (c) {
    const json::Value& human = member_of(*c, "human_decisions");
    more.emplace_back("Human disposition",
                      human.is_array() && !human.as_array().empty()
                          ? json::write_compact(human)
                          : std::string("No human decision recorded. Offline controls export proposals; workbench "
                                        "attestation requires a live scoped session."));
    // Each element of the case's inputs array gives one "id: sha256" item, and the items are
    // joined with "; ". A non-array inputs value leaves the list empty.
    std::vector<std::string> hashes;
    const json::Value& inputs = member_of(*c, "inputs");
    if (inputs.is_array())
      for (const auto& input : inputs.as_array())
        hashes.push_back(fmt::format("{}: {}", string_of(input, "id"), string_of(member_of(input, "content"), "sha256")));
    more.emplace_back("Exact input hashes", join(hashes, "; "));
    more.emplace_back("What remains unproven", join(strings_of(*c, "limits"), " "));
  } else {
    more.emplace_back("Human disposition", "No attested human decision recorded.");
    more.emplace_back("What remains unproven", std::string(kNoCaseUnproven));
  }
  // Unlike the one-line count above, this lists every reason. Each reason carries its entry-name
  // prefix, except the empty-scope reason.
  more.emplace_back("Validity findings", join(validity.reasons, "; "));

  // Only the verdict sentence is escaped here, because the class comes from fixed strings and
  // render has already escaped both lists.
  return fmt::format(
      "<section class=\"review-summary\" aria-label=\"Evidence and review\">"
      "<p class=\"verdict {}\" role=\"status\">{}</p>"
      "<h2>Evidence and review</h2>"
      "<dl>{}</dl>"
      "<details><summary>Configuration, criteria, scope and review records</summary><dl>{}</dl></details>"
      "<p><a href=\"quorvex-report.v1.json\">Measurement</a> · <a href=\"evidence.json\">Evidence case</a> · "
      "<a href=\"decisions.json\">Recorded decisions</a></p>"
      "</section>",
      verdict_class(report), html::escape(verdict_sentence(report)), render(main), render(more));
}

}  // namespace quorvex::render::bundle

/*
 * Implements the report's display names, entry construction and reading, status counting and
 * verdict rules. Totals::count and the Report rules work on the same entry list. is_regression and
 * is_empty_run share Entry::is_measured. capture_validity merges the status of each entry with the
 * name-prefixed reasons from validity_reasons.
 */
#include "report/report.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quorvex::meta {

std::string_view display(Validity v) {
  static constexpr std::string_view kDisplay[] = {"Valid", "Invalid", "Unknown"};
  // The arrays are indexed by enum value, so their order must follow the enum declaration order;
  // display(Metric) and display(Mode) depend on this in the same way.
  return kDisplay[static_cast<int>(v)];
}

}  // namespace quorvex::meta

namespace quorvex::report {

std::string_view display(Metric m) {
  static constexpr std::string_view kDisplay[] = {"Mean", "P95", "P99", "Max"};
  return kDisplay[static_cast<int>(m)];
}

std::string_view display(Mode m) {
  static constexpr std::string_view kDisplay[] = {"Regression", "Identity"};
  return kDisplay[static_cast<int>(m)];
}

// ---- entry -----------------------------------------------------------------

Entry Entry::start(std::string name, Metric metric, double threshold) {
  Entry e;
  e.name = std::move(name);
  // The entry starts as Error, so an entry that is never completed counts against the run in
  // Totals and in is_regression.
  e.status = Status::Error;
  e.metric_used = metric;
  e.threshold = threshold;
  return e;
}

json::JsonResult<Entry> Entry::deserialize(std::string_view text) { return json::from_text<Entry>(text); }


bool Entry::is_measured(Mode mode) const {
  if (value.has_value() || metrics.has_value()) return true;
  return mode == Mode::Identity && bit_identical.has_value();
}

json::JsonResult<std::vector<Entry>> read_entries(std::string_view text) {
  return json::from_text<std::vector<Entry>>(text);
}


// ---- totals ----------------------------------------------------------------

Totals Totals::count(std::span<const Entry> entries) {
  Totals t;
  // Total is the list size and each entry adds to exactly one status, so the five status counts
  // sum to total.
  t.total = entries.size();
  for (const auto& e : entries) {
    switch (e.status) {
      case Status::Pass: ++t.pass; break;
      case Status::Fail: ++t.fail; break;
      case Status::New: ++t.new_; break;
      case Status::Missing: ++t.missing; break;
      case Status::Error: ++t.error; break;
    }
  }
  return t;
}

// ---- report ----------------------------------------------------------------

json::JsonResult<Report> Report::deserialize(std::string_view text) { return json::from_text<Report>(text); }

json::JsonResult<Report> Report::deserialize_unique_keys(std::string_view text) {
  Report out;
  // On a parse failure the error is rewrapped through json::fail; on success, out has been filled
  // during the same walk.
  if (auto st = json::from_text_unique(text, out); !st) return json::fail(std::move(st.error()));
  return out;
}


json::Value Report::to_value() const { return json::to_value(*this); }

std::string Report::to_compact() const { return json::to_compact(*this); }

bool Report::is_regression() const {
  // The rules apply in order and the first true one decides. Fail, error and missing always
  // regress; new regresses in identity mode or when fail_on_new is set.
  if (totals.fail > 0 || totals.error > 0 || totals.missing > 0) return true;
  const bool identity = config.mode == Mode::Identity;
  if ((config.fail_on_new || identity) && totals.new_ > 0) return true;
  // An empty list regresses, and so does a list with no measured entry, e.g. one whose entries all
  // lack value and metrics and, in identity mode, bit_identical.
  if (entries.empty()) return true;
  const auto measured = [&](const Entry& e) { return e.is_measured(config.mode); };
  if (std::none_of(entries.begin(), entries.end(), measured)) return true;
  if (!identity) return false;
  // Identity mode also requires every entry to be known bit identical; a false value and an
  // unknown value both regress.
  const auto differs = [](const Entry& e) { return e.bit_identical == std::optional<bool>(false); };
  if (std::any_of(entries.begin(), entries.end(), differs)) return true;
  const auto unknown = [](const Entry& e) { return !e.bit_identical.has_value(); };
  return std::any_of(entries.begin(), entries.end(), unknown);
}

bool Report::is_empty_run() const {
  const auto measured = [&](const Entry& e) { return e.is_measured(config.mode); };
  return std::none_of(entries.begin(), entries.end(), measured);
}

meta::CaptureValidity Report::capture_validity() const {
  meta::CaptureValidity out;
  out.reasons = validity_reasons(entries);
  const auto has = [&](meta::Validity v) {
    return std::any_of(entries.begin(), entries.end(),
                       [v](const Entry& e) { return e.capture_validity.status == v; });
  };
  // Precedence is empty scope, then any Invalid, then any Unknown, else Valid. The empty case
  // replaces the collected reasons.
  if (entries.empty()) {
    out.status = meta::Validity::Unknown;
    out.reasons = {"selected scope is empty"};
  } else if (has(meta::Validity::Invalid)) {
    out.status = meta::Validity::Invalid;
  } else if (has(meta::Validity::Unknown)) {
    out.status = meta::Validity::Unknown;
  } else {
    out.status = meta::Validity::Valid;
  }
  return out;
}

std::vector<std::string> validity_reasons(std::span<const Entry> entries) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    for (const auto& reason : e.capture_validity.reasons) out.push_back(fmt::format("{}: {}", e.name, reason));
  return out;
}

}  // namespace quorvex::report

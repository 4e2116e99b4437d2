#pragma once
// The report as the page renderers read it: the report's compact JSON text
// in declaration order (what the page's data slot carries) and the value
// parsed from it, with the verdict facts the summary needs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json.hpp"

namespace quorvex::render {

struct Totals {
  uint64_t total = 0, pass = 0, fail = 0, new_ = 0, missing = 0, error = 0;
};

// Aggregate capture validity of a run: "valid", "invalid" or "unknown".
struct RunValidity {
  std::string status;
  std::vector<std::string> reasons;
};

class ReportDoc {
 public:
  // Parses the compact declaration-order JSON of a report; a malformed text
  // is the report-JSON error.
  static Result<ReportDoc> from_json(std::string compact);

  const std::string& compact() const { return compact_; }
  const json::Value& value() const { return value_; }
  // Members of the report object (a missing member reads as null).
  const json::Value& member(std::string_view key) const;
  const json::Value& config() const { return member("config"); }
  const json::Array& entries() const;

  bool identity() const;
  Totals totals() const;
  // The arm labels, "baseline" and "capture" by default.
  std::string baseline_label() const;
  std::string capture_label() const;

  // Verdict rules over the report: an entry is measured when it has a value
  // or metrics, or, in identity mode, a known bit_identical.
  bool measured(const json::Value& entry) const;
  bool any_measured() const;
  bool is_regression() const;
  RunValidity capture_validity() const;

  // The human-readable exclusion audit lines of the report.
  const std::string& exclusion_text() const { return exclusion_text_; }
  void set_exclusion_text(std::string text) { exclusion_text_ = std::move(text); }

 private:
  std::string compact_;
  json::Value value_;
  std::string exclusion_text_;
};

// Small readers of optional members: null/absent/other kinds give the default.
const json::Value& member_of(const json::Value& object, std::string_view key);
std::string string_of(const json::Value& object, std::string_view key, std::string_view fallback = {});
std::optional<double> number_of(const json::Value& object, std::string_view key);
uint64_t count_of(const json::Value& object, std::string_view key);
// The strings of an array member, in order (non-strings skipped).
std::vector<std::string> strings_of(const json::Value& object, std::string_view key);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Display names of the report's enumerations.
std::string_view metric_display(std::string_view spelling);
std::string_view mode_display(bool identity);

}  // namespace quorvex::render

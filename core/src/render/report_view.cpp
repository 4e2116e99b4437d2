/*
 * Reads verdict facts from a parsed report. ReportDoc::from_json keeps the compact text beside its
 * parsed object. Every accessor reads members through member_of and the typed readers, so a
 * missing or mistyped member gives a default instead of an error. is_regression and
 * capture_validity build on totals, entries, measured and identity, and reread the JSON on each
 * call.
 */
#include "render/report_view.hpp"

#include <array>
#include <utility>

namespace quorvex::render {
namespace {

const json::Value& null_value() {
  static const json::Value null;
  return null;
}

const json::Array& empty_array() {
  static const json::Array empty;
  return empty;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kMetricDisplay = {{
    {"mean", "Mean"},
    {"p95", "P95"},
    {"p99", "P99"},
    {"max", "Max"},
}};

}  // namespace

const json::Value& member_of(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return null_value();
  const json::Value* v = object.find(key);
  return v ? *v : null_value();
}

std::string string_of(const json::Value& object, std::string_view key, std::string_view fallback) {
  const json::Value& v = member_of(object, key);
  return v.is_string() ? v.as_string() : std::string(fallback);
}

std::optional<double> number_of(const json::Value& object, std::string_view key) {
  const json::Value& v = member_of(object, key);
  if (!v.is_number()) return std::nullopt;
  return v.as_double();
}

uint64_t count_of(const json::Value& object, std::string_view key) {
  const json::Value& v = member_of(object, key);
  // Only an unsigned-integer value counts; any other kind of value reads as 0.
  return v.kind() == json::Kind::U64 ? v.as_u64() : 0;
}

std::vector<std::string> strings_of(const json::Value& object, std::string_view key) {
  std::vector<std::string> out;
  const json::Value& v = member_of(object, key);
  if (!v.is_array()) return out;
  for (const auto& e : v.as_array())
    if (e.is_string()) out.push_back(e.as_string());
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// An unknown spelling passes through unchanged as its own display name.
std::string_view metric_display(std::string_view spelling) {
  for (const auto& [name, display] : kMetricDisplay)
    if (name == spelling) return display;
  return spelling;
}

std::string_view mode_display(bool identity) { return identity ? "Identity" : "Regression"; }

Result<ReportDoc> ReportDoc::from_json(std::string compact) {
  auto parsed = json::parse(compact);
  // The parser's own message is reported for a syntax error. The text is moved into the document
  // only after both checks pass.
  if (!parsed) return fail(Error::report_json(parsed.error().to_string()));
  if (!parsed->is_object()) return fail(Error::report_json("the report is not a JSON object"));
  ReportDoc doc;
  doc.compact_ = std::move(compact);
  doc.value_ = std::move(*parsed);
  return doc;
}

const json::Value& ReportDoc::member(std::string_view key) const { return member_of(value_, key); }

const json::Array& ReportDoc::entries() const {
  const json::Value& e = member("entries");
  return e.is_array() ? e.as_array() : empty_array();
}

bool ReportDoc::identity() const { return string_of(config(), "mode") == "identity"; }

Totals ReportDoc::totals() const {
  const json::Value& t = member("totals");
  return {count_of(t, "total"), count_of(t, "pass"),    count_of(t, "fail"),
          count_of(t, "new"),   count_of(t, "missing"), count_of(t, "error")};
}

std::string ReportDoc::baseline_label() const {
  return string_of(member_of(config(), "labels"), "baseline", "baseline");
}

std::string ReportDoc::capture_label() const { return string_of(member_of(config(), "labels"), "capture", "capture"); }

bool ReportDoc::measured(const json::Value& entry) const {
  // A value or metrics member counts whatever its content. A bit_identical member alone counts
  // only in identity mode and only when it is a real boolean.
  if (!member_of(entry, "value").is_null() || !member_of(entry, "metrics").is_null()) return true;
  return identity() && member_of(entry, "bit_identical").is_bool();
}

bool ReportDoc::any_measured() const {
  for (const auto& e : entries())
    if (measured(e)) return true;
  return false;
}

bool ReportDoc::is_regression() const {
  const Totals t = totals();
  // Any one rule is enough, and they are tried in this order: failures, errors or missing entries;
  // then new entries when fail_on_new is true or the mode is identity; then no entries; then no
  // measured entry; and, in identity mode only, any entry whose bit_identical is not true.
  if (t.fail > 0 || t.error > 0 || t.missing > 0) return true;
  const json::Value& fail_on_new = member_of(config(), "fail_on_new");
  if (((fail_on_new.is_bool() && fail_on_new.as_bool()) || identity()) && t.new_ > 0) return true;
  if (entries().empty()) return true;
  if (!any_measured()) return true;
  if (!identity()) return false;
  for (const auto& e : entries()) {
    const json::Value& b = member_of(e, "bit_identical");
    // A missing or non-boolean bit_identical counts the same as false, so one entry out of ten
    // without it makes the run a regression.
    if (!b.is_bool() || !b.as_bool()) return true;
  }
  return false;
}

RunValidity ReportDoc::capture_validity() const {
  RunValidity out;
  // An empty scope proves nothing, so it is unknown rather than valid.
  if (entries().empty()) {
    out.status = "unknown";
    out.reasons.push_back("selected scope is empty");
    return out;
  }
  bool invalid = false, unknown = false;
  for (const auto& e : entries()) {
    const json::Value& cv = member_of(e, "capture_validity");
    // An entry without a recorded verdict keeps the default: unknown,
    // "capture context was not checked".
    const std::string status = cv.is_object() ? string_of(cv, "status", "unknown") : "unknown";
    invalid = invalid || status == "invalid";
    unknown = unknown || status == "unknown";
    const std::string name = string_of(e, "name");
    const auto reasons =
        cv.is_object() ? strings_of(cv, "reasons") : std::vector<std::string>{"capture context was not checked"};
    for (const auto& r : reasons) out.reasons.push_back(name + ": " + r);
  }
  // Invalid outranks unknown, which outranks valid: one invalid entry among many unknown ones
  // makes the run invalid. Reasons from every entry are kept, each prefixed with the entry name
  // and ": ".
  out.status = invalid ? "invalid" : unknown ? "unknown" : "valid";
  return out;
}

}  // namespace quorvex::render

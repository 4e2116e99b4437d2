#pragma once
// The exclusion audit of a compare run: which captures the run left out or did
// not complete, the selection and ignore settings it ran with, whether a
// performance comparison can be relied on, and per entry its limits with their
// headroom, its informational regions, ignored metadata differences, capture
// validity and the limits of what its measurement covers; plus its text lines.
#include <optional>
#include <string>
#include <vector>

#include "evidence/analysis.hpp"
#include "json.hpp"
#include "report/report.hpp"

namespace quorvex::exclusions {

// One limit that applied to an entry.
struct Threshold {
  std::string scope;   // "entry", "region:<name>" or "hotspot (fails at equality)"
  std::string metric;  // "mean", "p95", "p99" or "max"
  double limit = 0;
  std::optional<double> value;     // present only when measured and finite
  std::optional<double> headroom;  // limit - value, present exactly with value

  friend bool operator==(const Threshold&, const Threshold&) = default;
};

template <class V>
void describe(V& v, Threshold& t) {
  v.name("Threshold");
  v.ignore_unknown_fields();
  v.field("scope", t.scope);
  v.field("metric", t.metric);
  v.field("limit", t.limit, json::opt::nan_if_null);
  v.field("value", t.value);
  v.field("headroom", t.headroom);
}

struct EntryAudit {
  std::string name;
  report::Status configured_status = report::Status::Error;
  std::vector<Threshold> thresholds;
  std::vector<std::string> informational_regions;
  std::vector<report::MetaDiff> ignored_metadata;
  meta::CaptureValidity validity;
  std::vector<std::string> limitations;

  friend bool operator==(const EntryAudit&, const EntryAudit&) = default;
};

template <class V>
void describe(V& v, EntryAudit& e) {
  v.name("EntryAudit");
  v.ignore_unknown_fields();
  v.field("name", e.name);
  v.field("configured_status", e.configured_status);
  v.field("thresholds", e.thresholds);
  v.field("informational_regions", e.informational_regions);
  v.field("ignored_metadata", e.ignored_metadata);
  v.field("validity", e.validity);
  v.field("limitations", e.limitations);
}

struct ExclusionAudit {
  std::vector<std::string> excluded_captures;
  std::vector<std::string> incomplete_captures;
  evidence::analysis::Capability performance;
  std::vector<std::string> selection;
  std::vector<std::string> ignore;
  std::vector<std::string> metadata_ignore;
  std::vector<EntryAudit> entries;

  friend bool operator==(const ExclusionAudit&, const ExclusionAudit&) = default;
};

template <class V>
void describe(V& v, ExclusionAudit& a) {
  v.name("ExclusionAudit");
  v.ignore_unknown_fields();
  v.field("excluded_captures", a.excluded_captures);
  v.field("incomplete_captures", a.incomplete_captures);
  v.field("performance", a.performance);
  v.field("selection", a.selection);
  v.field("ignore", a.ignore);
  v.field("metadata_ignore", a.metadata_ignore);
  v.field("entries", a.entries);
}

using AuditEnvelope = evidence::analysis::Analysis<ExclusionAudit>;

// The audit of an assembled report. `excluded` are the capture names the run
// left out, as the caller gives them. Cannot fail.
AuditEnvelope audit(const report::Report& report, std::vector<std::string> excluded);

// One limit: the metric's lower-case name; value and headroom only for a
// finite value.
Threshold threshold(std::string scope, report::Metric metric, double limit, std::optional<double> value);

// The audit the report holds, as text lines joined by line feeds.
std::string text(const report::Report& report);

// The envelope in the form the report record carries it, and back.
report::ExclusionAuditEnvelope to_report(const AuditEnvelope& envelope);
json::JsonResult<AuditEnvelope> from_report(const report::ExclusionAuditEnvelope& envelope);

}  // namespace quorvex::exclusions

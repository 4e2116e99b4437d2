#pragma once
// The records of the exclusion audit: one limit with its headroom, the audit
// of one entry, and the run's audit. They sit below the report, which carries
// the audit in its analysis envelope; building the audit is
// exclusions_audit.hpp's.
#include <optional>
#include <string>
#include <vector>

#include "evidence/analysis.hpp"
#include "json.hpp"
#include "report/capture_validity.hpp"
#include "report/meta_diff.hpp"
#include "report_enums.hpp"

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

}  // namespace quorvex::exclusions

#pragma once
// The report document: the settings a compare run used, the entry counts by
// status, one entry per compared name with its nested results, and the
// optional performance records and exclusion audit.
//
// Every record has one `describe`, which gives its readers (JSON text with
// duplicate-key refusal and positions; a parsed JSON value) and its two
// written forms:
//   - the generic value form (json::to_value): objects in byte order of keys,
//     single-precision numbers widened to double; the report file is its
//     pretty print;
//   - the declaration-order form (json::to_compact): keys in declaration
//     order, single-precision numbers in their shortest 32-bit digits; the
//     data slot of the review page.
// Both forms leave out the same members and write a non-finite number as null.
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "arms/check_records.hpp"
#include "buffer/buffer_result.hpp"
#include "compare.hpp"
#include "diagnostics/records.hpp"
#include "evidence/analysis.hpp"
#include "evidence_quality/records.hpp"
#include "exclusions.hpp"
#include "exclusions_audit/records.hpp"
#include "hotspots.hpp"
#include "json.hpp"
#include "measures.hpp"
#include "meta/meta_settings.hpp"
#include "object_ids/records.hpp"
#include "perf/diff.hpp"
#include "regions/regions_eval.hpp"
#include "report/capture_validity.hpp"
#include "report/labels.hpp"
#include "report/meta_diff.hpp"
#include "report_enums.hpp"

namespace quorvex::report {

inline constexpr std::string_view kReportSchema = "quorvex-report.v1";
inline constexpr std::string_view kReportFileName = "quorvex-report.v1.json";
inline constexpr std::string_view kDefaultMetaName = "quorvex-meta.json";

// "Mean", "P95", "P99", "Max" and "Regression", "Identity": the page header
// and the review summary show these.
std::string_view display(Metric m);
std::string_view display(Mode m);

// ---- measurement records ---------------------------------------------------
// Keys they do not define are skipped. The doubles of Metrics (and a region's
// `value`) are finite-or-null: null reads back as NaN. The floats of
// Properties and HdrInfo read a null written for a non-finite value as NaN too,
// so a report always reads back.

template <class V>
void describe(V& v, Metrics& m) {
  v.name("Metrics");
  v.ignore_unknown_fields();
  v.field("mean", m.mean, json::opt::nan_if_null);
  v.field("max", m.max, json::opt::nan_if_null);
  v.field("p50", m.p50, json::opt::nan_if_null);
  v.field("p95", m.p95, json::opt::nan_if_null);
  v.field("p99", m.p99, json::opt::nan_if_null);
  v.field("frac_above_0_1", m.frac_above_0_1, json::opt::nan_if_null);
  v.field("frac_above_0_5", m.frac_above_0_5, json::opt::nan_if_null);
  v.field("width", m.width);
  v.field("height", m.height);
}

template <class V>
void describe(V& v, Properties& p) {
  v.name("Properties");
  v.ignore_unknown_fields();
  v.field("is_all_black", p.is_all_black);
  v.field("is_all_white", p.is_all_white);
  v.field("mean_luminance", p.mean_luminance, json::opt::nan_if_null);
  v.field("min_luminance", p.min_luminance, json::opt::nan_if_null);
  v.field("max_luminance", p.max_luminance, json::opt::nan_if_null);
  v.field("nan_count", p.nan_count, json::opt::defaulted);
  v.field("inf_count", p.inf_count, json::opt::defaulted);
  v.field("negative_count", p.negative_count, json::opt::defaulted);
}

template <class V>
void describe(V& v, HdrInfo& h) {
  v.name("HdrInfo");
  v.ignore_unknown_fields();
  v.field("tonemapper", h.tonemapper);
  v.field("start_exposure", h.start_exposure, json::opt::nan_if_null);
  v.field("stop_exposure", h.stop_exposure, json::opt::nan_if_null);
  v.field("num_exposures", h.num_exposures);
  v.field("auto_range", h.auto_range);
}

// The files of one entry, "/"-separated and relative to the output directory.
struct EntryPaths {
  std::optional<std::string> baseline;
  std::optional<std::string> capture;
  std::optional<std::string> heatmap;
  std::optional<std::string> signed_diff;
  std::optional<std::string> nonfinite_mask;
  friend bool operator==(const EntryPaths&, const EntryPaths&) = default;
};

// Positional form: the first three elements are required, the last two may be missing.
template <class V>
void describe(V& v, EntryPaths& p) {
  v.name("EntryPaths");
  v.ignore_unknown_fields();
  v.field("baseline", p.baseline);
  v.field("capture", p.capture);
  v.field("heatmap", p.heatmap);
  v.field("signed_diff", p.signed_diff, json::opt::defaulted);
  v.field("nonfinite_mask", p.nonfinite_mask, json::opt::defaulted);
}

// ---- entry -----------------------------------------------------------------

using Run = std::pair<std::uint32_t, std::uint32_t>;  // (start, length) of row-major pixel indices

struct Entry {
  std::optional<evidence_quality::field::Report> field_evidence;
  std::optional<evidence_quality::layers::LayerResult> layers;
  std::vector<evidence_quality::gallery::GalleryRegion> gallery;
  std::optional<evidence_quality::spatial::SpatialReport> spatial;
  std::vector<MetaDiff> intended_variables;
  std::vector<MetaDiff> covered_by_derivation;
  std::vector<evidence_quality::effect::EffectResult> required_effects;
  std::string name;
  Status status = Status::Error;
  Metric metric_used = Metric::Mean;
  double threshold = 0;
  std::optional<double> value;
  std::optional<Metrics> metrics;
  std::optional<Properties> properties;
  EntryPaths paths;
  std::optional<std::string> error;
  std::vector<RegionResult> regions;
  std::optional<double> masked_fraction;
  std::optional<exclusions::PixelExclusions> pixel_exclusions;
  std::optional<std::vector<std::string>> sample_exclusions;
  std::optional<bool> bit_identical;
  std::optional<bool> file_bytes_identical;
  meta::CaptureValidity capture_validity;
  std::map<std::string, std::string> capture_provenance;
  std::vector<std::string> meta_declared_unchanged;
  std::optional<HdrInfo> hdr;
  std::vector<MetaDiff> meta_diff;
  std::vector<MetaDiff> meta_ignored_diff;
  std::optional<Properties> baseline_properties;
  std::vector<std::string> warnings;
  std::optional<std::string> baseline_sha256;
  std::optional<std::string> capture_sha256;
  std::vector<Hotspot> hotspots;
  std::vector<Run> changed_pixel_runs;
  std::vector<object_ids::Attribution> object_attribution;
  bool pass_with_local_change = false;
  std::optional<::quorvex::buffer::BufferResult> buffer;
  std::optional<::quorvex::diagnostics::Diagnostics> diagnostics;

  // A freshly started entry: status error, the effective metric and
  // threshold, the default capture validity, nothing else.
  static Entry start(std::string name, Metric metric, double threshold);

  // One entry from JSON text (the whole text holds the entry) or from a value.
  static json::JsonResult<Entry> deserialize(std::string_view text);
  // (A template, so that a string never converts to a value here.)
  template <std::same_as<json::Value> V>
  static json::JsonResult<Entry> deserialize(const V& value) {
    return json::from_value<Entry>(value);
  }

  // Measured: a value or metrics are present; in identity mode a known
  // bit_identical counts as well.
  bool is_measured(Mode mode) const;
};

// An entry refuses keys it does not define. In the positional form the
// elements through `error` are required, those after may be left out.
template <class V>
void describe(V& v, Entry& e) {
  using json::opt::defaulted;
  using json::opt::skip_if_empty;
  using json::opt::skip_if_none;
  v.name("Entry");
  v.field("field_evidence", e.field_evidence, defaulted | skip_if_none);
  v.field("layers", e.layers, defaulted | skip_if_none);
  v.field("gallery", e.gallery, defaulted | skip_if_empty);
  v.field("spatial", e.spatial, defaulted | skip_if_none);
  v.field("intended_variables", e.intended_variables, defaulted | skip_if_empty);
  v.field("covered_by_derivation", e.covered_by_derivation, defaulted | skip_if_empty);
  v.field("required_effects", e.required_effects, defaulted | skip_if_empty);
  v.field("name", e.name);
  v.field("status", e.status);
  v.field("metric_used", e.metric_used);
  v.field("threshold", e.threshold);
  v.field("value", e.value);
  v.field("metrics", e.metrics);
  v.field("properties", e.properties);
  v.field("paths", e.paths);
  v.field("error", e.error);
  v.field("regions", e.regions, defaulted);
  v.field("masked_fraction", e.masked_fraction, defaulted);
  v.field("pixel_exclusions", e.pixel_exclusions, defaulted | skip_if_none);
  v.field("sample_exclusions", e.sample_exclusions, defaulted | skip_if_none);
  v.field("bit_identical", e.bit_identical, defaulted);
  v.field("file_bytes_identical", e.file_bytes_identical, defaulted);
  v.field("capture_validity", e.capture_validity, defaulted);
  v.field("capture_provenance", e.capture_provenance, defaulted | skip_if_empty);
  v.field("meta_declared_unchanged", e.meta_declared_unchanged, defaulted);
  v.field("hdr", e.hdr, defaulted);
  v.field("meta_diff", e.meta_diff, defaulted);
  v.field("meta_ignored_diff", e.meta_ignored_diff, defaulted);
  v.field("baseline_properties", e.baseline_properties, defaulted);
  v.field("warnings", e.warnings, defaulted);
  v.field("baseline_sha256", e.baseline_sha256, defaulted);
  v.field("capture_sha256", e.capture_sha256, defaulted);
  v.field("hotspots", e.hotspots, defaulted);
  v.field("changed_pixel_runs", e.changed_pixel_runs, defaulted | skip_if_empty);
  v.field("object_attribution", e.object_attribution, defaulted | skip_if_empty);
  v.field("pass_with_local_change", e.pass_with_local_change, defaulted);
  v.field("buffer", e.buffer, defaulted | skip_if_none);
  v.field("diagnostics", e.diagnostics, defaulted | skip_if_none);
}

// The `entries` list: from JSON text holding one array, or from a value.
json::JsonResult<std::vector<Entry>> read_entries(std::string_view text);
template <std::same_as<json::Value> V>
json::JsonResult<std::vector<Entry>> read_entries(const V& value) {
  return json::from_value<std::vector<Entry>>(value);
}

// ---- settings echo -------------------------------------------------------

struct MetaSettings {
  std::optional<arms::Check> arm_validation;
  std::vector<std::string> allow_unreached;
  bool require_valid_arms = false;
  std::vector<std::string> arm_ignore;
  std::vector<std::string> intended;
  std::vector<std::string> required_keys;
  std::vector<meta::DeclaredChange> changes;
  std::string name{kDefaultMetaName};
  bool required = false;
  std::vector<std::string> declared;
  std::vector<std::string> ignored;
  friend bool operator==(const MetaSettings&, const MetaSettings&) = default;
};

// Refuses keys it does not define; `name`, `required`, `declared` and
// `ignored` are required (positional: 8 to 11 elements).
template <class V>
void describe(V& v, MetaSettings& m) {
  using json::opt::defaulted;
  v.name("MetaSettings");
  v.field("arm_validation", m.arm_validation, defaulted | json::opt::skip_if_none);
  v.field("allow_unreached", m.allow_unreached, defaulted);
  v.field("require_valid_arms", m.require_valid_arms, defaulted);
  v.field("arm_ignore", m.arm_ignore, defaulted);
  v.field("intended", m.intended, defaulted);
  v.field("required_keys", m.required_keys, defaulted);
  v.field("changes", m.changes, defaulted);
  v.field("name", m.name);
  v.field("required", m.required);
  v.field("declared", m.declared);
  v.field("ignored", m.ignored);
}

struct ReportConfig {
  compare::MaskMode mask_mode = compare::MaskMode::exclude;
  std::vector<std::string> entries;
  std::vector<std::string> ignore;
  double default_threshold = 0.01;
  Metric default_metric = Metric::Mean;
  float pixels_per_degree = 67.0f;
  bool fail_on_new = true;
  Mode mode = Mode::Regression;
  Labels labels;
  MetaSettings meta;
  bool allow_empty = false;
  bool fail_on_nonfinite = true;
  std::optional<double> hotspot_fail;
  double hotspot_local_max = 0.5;
  std::uint32_t hotspot_local_min_pixels = 16;
  friend bool operator==(const ReportConfig&, const ReportConfig&) = default;
};

template <class V>
void describe(V& v, ReportConfig& c) {
  using json::opt::defaulted;
  v.name("ReportConfig");
  v.field("mask_mode", c.mask_mode, defaulted);
  v.field("entries", c.entries, defaulted);
  v.field("ignore", c.ignore, defaulted);
  v.field("default_threshold", c.default_threshold);
  v.field("default_metric", c.default_metric);
  v.field("pixels_per_degree", c.pixels_per_degree);
  v.field("fail_on_new", c.fail_on_new);
  v.field("mode", c.mode, defaulted);
  v.field("labels", c.labels, defaulted);
  v.field("meta", c.meta, defaulted);
  v.field("allow_empty", c.allow_empty, defaulted);
  v.field("fail_on_nonfinite", c.fail_on_nonfinite, defaulted);
  v.field("hotspot_fail", c.hotspot_fail, defaulted);
  v.field("hotspot_local_max", c.hotspot_local_max, defaulted);
  v.field("hotspot_local_min_pixels", c.hotspot_local_min_pixels, defaulted);
}

// Entry counts: all entries, then the entries of each status.
struct Totals {
  std::uint64_t total = 0;
  std::uint64_t pass = 0;
  std::uint64_t fail = 0;
  std::uint64_t new_ = 0;
  std::uint64_t missing = 0;
  std::uint64_t error = 0;

  // The counts of a list of entries.
  static Totals count(std::span<const Entry> entries);
  friend bool operator==(const Totals&, const Totals&) = default;
};

template <class V>
void describe(V& v, Totals& t) {
  v.name("Totals");
  v.ignore_unknown_fields();
  v.field("total", t.total);
  v.field("pass", t.pass);
  v.field("fail", t.fail);
  v.field("new", t.new_);
  v.field("missing", t.missing);
  v.field("error", t.error);
}

// ---- report ----------------------------------------------------------------

using ExclusionAuditEnvelope = evidence::analysis::Analysis<exclusions::ExclusionAudit>;

struct Report {
  std::optional<std::string> report_id;
  std::vector<std::string> source_refs;
  std::string schema{kReportSchema};
  std::string tool_version{evidence::analysis::kToolVersion};
  std::uint64_t generated_at_unix = 0;
  std::optional<std::string> baseline_dir;
  std::optional<std::string> capture_dir;
  ReportConfig config;
  Totals totals;
  std::vector<Entry> entries;
  std::optional<perf::PerfDiff> perf_diff;
  std::vector<perf::PerfError> perf_errors;
  std::optional<std::string> combined_verdict;
  std::optional<ExclusionAuditEnvelope> exclusion_audit;

  // From JSON text holding the whole document (whitespace around it only).
  static json::JsonResult<Report> deserialize(std::string_view text);
  // The same, in the one walk that also refuses an object holding a key twice
  // anywhere in the text (json::from_text_unique).
  static json::JsonResult<Report> deserialize_unique_keys(std::string_view text);
  // From a parsed value.
  template <std::same_as<json::Value> V>
  static json::JsonResult<Report> deserialize(const V& value) {
    return json::from_value<Report>(value);
  }

  // The generic value form (keys in byte order at every depth).
  json::Value to_value() const;
  // The declaration-order compact form (the page data slot).
  std::string to_compact() const;

  // The verdict rules.
  bool is_regression() const;
  bool is_empty_run() const;
  meta::CaptureValidity capture_validity() const;
};

template <class V>
void describe(V& v, Report& r) {
  using json::opt::defaulted;
  using json::opt::skip_if_empty;
  using json::opt::skip_if_none;
  v.name("Report");
  v.field("report_id", r.report_id, defaulted | skip_if_none);
  v.field("source_refs", r.source_refs, defaulted | skip_if_empty);
  v.field("schema", r.schema);
  v.field("tool_version", r.tool_version);
  v.field("generated_at_unix", r.generated_at_unix);
  v.field("baseline_dir", r.baseline_dir, defaulted);
  v.field("capture_dir", r.capture_dir, defaulted);
  v.field("config", r.config);
  v.field("totals", r.totals);
  v.field("entries", r.entries);
  v.field("perf_diff", r.perf_diff, defaulted | skip_if_none);
  v.field("perf_errors", r.perf_errors, defaulted | skip_if_empty);
  v.field("combined_verdict", r.combined_verdict, defaulted | skip_if_none);
  v.field("exclusion_audit", r.exclusion_audit, defaulted | skip_if_none);
}

// "{name}: {reason}" for each reason of each entry, in entry order.
std::vector<std::string> validity_reasons(std::span<const Entry> entries);

}  // namespace quorvex::report

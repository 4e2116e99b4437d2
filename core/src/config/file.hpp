/*
 * Declares the records that a run configuration file is read into and, for each record, a describe
 * template that passes a visitor the record's name and then each key with its member, so one
 * listing drives reading, text writing and value building. A key held in std::optional stays empty
 * when the file omits it, and the loader's fold then keeps the built-in setting. Fields passed
 * with defaulted are plain lists, maps and policies, which fold moves into the settings as they
 * stand. The value of perf_noise has no describe; its Codec specialisation at the end reads it as
 * inline thresholds or as a path.
 */
#pragma once
// The records of the run configuration file: its top level and the nested
// tables that the loader folds into the run settings.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "brand.hpp"
#include "buffer/buffer_settings.hpp"
#include "config/codecs.hpp"
#include "config/settings_image.hpp"
#include "config/settings_report.hpp"
#include "decision/decision_settings.hpp"
#include "evidence_quality/effect_settings.hpp"
#include "evidence_quality/field_settings.hpp"
#include "evidence_quality/layers_settings.hpp"
#include "evidence_quality/spatial_settings.hpp"
#include "evidence_quality/temporal.hpp"
#include "json.hpp"
#include "meta/meta_settings.hpp"
#include "perf/perf_settings.hpp"
#include "regions/regions_settings.hpp"

namespace quorvex::config {

// The `diagnostics` table: each key given replaces one diagnostics setting.
struct FileDiagnostics {
  // Each member left empty keeps the value already in the diagnostics settings, because
  // fold_diagnostics copies only the members that are present.
  std::optional<bool> enabled;
  std::optional<bool> shift_detection;
  std::optional<double> shift_min_px;
  std::optional<double> shift_min_confidence;
  std::optional<double> noise_max_flip;
  std::optional<double> explained_min;
  std::optional<double> partial_min;
  // A present list replaces the whole built-in list; entries are not merged.
  std::optional<std::vector<std::string>> perf_keys;
};

// Key names equal member names; a new member is read from or written to the file only once a field
// line for it is added here.
template <class V>
void describe(V& v, FileDiagnostics& d) {
  v.name("FileDiagnostics");
  v.field("enabled", d.enabled);
  v.field("shift_detection", d.shift_detection);
  v.field("shift_min_px", d.shift_min_px);
  v.field("shift_min_confidence", d.shift_min_confidence);
  v.field("noise_max_flip", d.noise_max_flip);
  v.field("explained_min", d.explained_min);
  v.field("partial_min", d.partial_min);
  v.field("perf_keys", d.perf_keys);
}

// The `hdr` table; the pixels per degree come from the top-level `ppd`.
struct FileHdr {
  // Only the tonemapper is copied when present; the three exposure members are assigned as they
  // stand whenever the hdr table exists, so an hdr table that leaves one out clears that setting.
  std::optional<hdr::Tonemapper> tonemapper;
  std::optional<float> start_exposure;
  std::optional<float> stop_exposure;
  std::optional<uint32_t> num_exposures;
};

template <class V>
void describe(V& v, FileHdr& h) {
  v.name("FileHdr");
  v.field("tonemapper", h.tonemapper);
  v.field("start_exposure", h.start_exposure);
  v.field("stop_exposure", h.stop_exposure);
  v.field("num_exposures", h.num_exposures);
}

// One `[[override]]` entry.
struct FileOverride {
  // Kept as text; fold copies the entries in file order into RunConfig::override, where the first
  // entry whose pattern matches a name decides.
  std::string glob;
  // A missing threshold or metric is carried over empty into the Override.
  std::optional<double> threshold;
  std::optional<report::Metric> metric;
};

template <class V>
void describe(V& v, FileOverride& o) {
  v.name("FileOverride");
  v.field("glob", o.glob);
  v.field("threshold", o.threshold);
  v.field("metric", o.metric);
}

// The `capture` table: the capture contract.
struct FileCapture {
  // fold refuses a capture table whose list is empty with the capture-contract error, so a table
  // that is present must name at least one key.
  std::vector<std::string> required_keys;
};

template <class V>
void describe(V& v, FileCapture& c) {
  v.name("FileCapture");
  v.field("required_keys", c.required_keys);
}

// The value of `perf_noise`: inline noise thresholds, else the path of a noise file.
struct FilePerfNoise {
  // The codec sets at most one of the two: the value is tried as perf::PerfNoise first, and only a
  // string that is not a datetime becomes the path.
  std::optional<perf::PerfNoise> inline_noise;
  // When only this path form is used, fold refuses it together with a top-level perf_noise_file,
  // and the path is later resolved against the configuration file's folder.
  std::optional<std::string> file;
};

// The top level of the file, one field per key in declaration order.
struct FileConfig {
  std::optional<bool> require_valid_arms;
  std::vector<std::string> allow_unreached;
  std::vector<std::string> arm_ignore;
  // Turned into a path by fold; a relative one is resolved against the configuration file's folder
  // before validation.
  std::optional<std::string> fingerprint_map;
  std::optional<uint64_t> max_record_bytes;
  std::optional<evidence_quality::temporal::Policy> temporal_tiles;
  std::optional<evidence_quality::layers::Policy> layers;
  evidence_quality::field::Policy render_evidence;
  std::optional<evidence_quality::spatial::Policy> spatial;
  std::vector<std::string> intended_variables;
  std::map<std::string, std::vector<std::string>> arm_variables;
  std::vector<evidence_quality::effect::RequiredEffect> required_effect;
  std::optional<FileCapture> capture;
  brand::Policy brand;
  std::vector<meta::DeclaredChange> changes;
  // Converted to paths; relative entries are resolved against the configuration file's folder.
  std::vector<std::string> symlink_targets;
  // A value of 0 is refused by fold; when absent the built-in value stays.
  std::optional<uint64_t> fs_timeout_ms;
  // The presence of threshold or metric, either one, sets tolerance_declared.
  std::optional<double> threshold;
  std::optional<report::Metric> metric;
  std::optional<bool> fail_on_new;
  // Lands in the hdr settings' ppd although it sits at the top level, outside the hdr table.
  std::optional<float> ppd;
  std::optional<std::string> meta_name;
  std::optional<std::string> perf_name;
  std::optional<std::string> gpu_clock_map;
  std::optional<FilePerfNoise> perf_noise;
  std::optional<std::string> perf_noise_file;
  // Each of these five scalars that is present is recorded in policy_sources under its short name
  // with the value project_config.
  std::optional<double> perf_noise_k;
  std::optional<double> perf_resolution_ms;
  std::optional<uint32_t> perf_resolution_ticks;
  std::optional<double> perf_min_delta_ms;
  std::optional<double> perf_min_delta_pct;
  std::optional<bool> require_matching_meta;
  std::optional<float> hotspot_threshold;
  std::optional<uint64_t> hotspots;
  std::optional<double> hotspot_min_share;
  // Copied only when present, so an absent key leaves no fail limit at all.
  std::optional<double> hotspot_fail;
  std::optional<double> hotspot_local_max;
  std::optional<uint32_t> hotspot_local_min_pixels;
  std::optional<bool> allow_empty;
  std::optional<bool> fail_on_nonfinite;
  std::vector<std::string> ignore;
  std::vector<FileOverride> override;
  std::vector<buffer::BufferSpec> buffer;
  std::vector<regions::RegionSpec> region;
  std::vector<regions::MaskSpec> mask;
  // Same default as RunConfig's mask_mode; fold assigns it unconditionally.
  compare::MaskMode mask_mode = compare::MaskMode::exclude;
  std::optional<FileHdr> hdr;
  std::optional<FileDiagnostics> diagnostics;
  std::optional<decision::DecisionsConfig> decisions;
};

// Keys without defaulted are the optional members; their order here follows the member order.
template <class V>
void describe(V& v, FileConfig& f) {
  using json::opt::defaulted;
  v.name("FileConfig");
  v.field("require_valid_arms", f.require_valid_arms);
  v.field("allow_unreached", f.allow_unreached, defaulted);
  v.field("arm_ignore", f.arm_ignore, defaulted);
  v.field("fingerprint_map", f.fingerprint_map);
  v.field("max_record_bytes", f.max_record_bytes);
  v.field("temporal_tiles", f.temporal_tiles);
  v.field("layers", f.layers);
  v.field("render_evidence", f.render_evidence, defaulted);
  v.field("spatial", f.spatial);
  v.field("intended_variables", f.intended_variables, defaulted);
  v.field("arm_variables", f.arm_variables, defaulted);
  v.field("required_effect", f.required_effect, defaulted);
  v.field("capture", f.capture);
  v.field("brand", f.brand, defaulted);
  v.field("changes", f.changes, defaulted);
  v.field("symlink_targets", f.symlink_targets, defaulted);
  v.field("fs_timeout_ms", f.fs_timeout_ms);
  v.field("threshold", f.threshold);
  v.field("metric", f.metric);
  v.field("fail_on_new", f.fail_on_new);
  v.field("ppd", f.ppd);
  v.field("meta_name", f.meta_name);
  v.field("perf_name", f.perf_name);
  v.field("gpu_clock_map", f.gpu_clock_map);
  v.field("perf_noise", f.perf_noise);
  v.field("perf_noise_file", f.perf_noise_file);
  v.field("perf_noise_k", f.perf_noise_k);
  v.field("perf_resolution_ms", f.perf_resolution_ms);
  v.field("perf_resolution_ticks", f.perf_resolution_ticks);
  v.field("perf_min_delta_ms", f.perf_min_delta_ms);
  v.field("perf_min_delta_pct", f.perf_min_delta_pct);
  v.field("require_matching_meta", f.require_matching_meta);
  v.field("hotspot_threshold", f.hotspot_threshold);
  v.field("hotspots", f.hotspots);
  v.field("hotspot_min_share", f.hotspot_min_share);
  v.field("hotspot_fail", f.hotspot_fail);
  v.field("hotspot_local_max", f.hotspot_local_max);
  v.field("hotspot_local_min_pixels", f.hotspot_local_min_pixels);
  v.field("allow_empty", f.allow_empty);
  v.field("fail_on_nonfinite", f.fail_on_nonfinite);
  v.field("ignore", f.ignore, defaulted);
  v.field("override", f.override, defaulted);
  v.field("buffer", f.buffer, defaulted);
  v.field("region", f.region, defaulted);
  v.field("mask", f.mask, defaulted);
  v.field("mask_mode", f.mask_mode, defaulted);
  v.field("hdr", f.hdr);
  v.field("diagnostics", f.diagnostics);
  v.field("decisions", f.decisions);
}

}  // namespace quorvex::config

// FilePerfNoise has no describe because its value is either a table or a string; this codec reads
// it by hand.
template <>
struct quorvex::json::Codec<quorvex::config::FilePerfNoise> {
  // Tried as inline noise thresholds, then as a path; otherwise refused with
  // "data did not match any variant of untagged enum FilePerfNoise".
  static JsonStatus read(Reader& r, quorvex::config::FilePerfNoise& out);
  // Emits the inline thresholds, else the path as a string, else null.
  static void write(Writer& w, const quorvex::config::FilePerfNoise& v);
  // Builds the same value that write emits.
  static Value to_value(const quorvex::config::FilePerfNoise& v);
};

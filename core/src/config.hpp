#pragma once
// The settings of one compare run: built-in values, the TOML run
// configuration file laid over them, the caller's command-line values, and
// the validation that a run applies before it touches any input.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brand.hpp"
#include "buffer/buffer_settings.hpp"
#include "config/glob.hpp"
#include "config/settings_image.hpp"
#include "config/settings_report.hpp"
#include "diagnostics/diagnostics_settings.hpp"
#include "error.hpp"
#include "evidence_quality/effect_settings.hpp"
#include "evidence_quality/field_settings.hpp"
#include "evidence_quality/layers_settings.hpp"
#include "evidence_quality/spatial_settings.hpp"
#include "evidence_quality/temporal.hpp"
#include "meta/meta_settings.hpp"
#include "perf/perf_settings.hpp"
#include "regions/regions_settings.hpp"

namespace quorvex::config {

// Per-capture threshold and metric, one `[[override]]` entry.
struct Override {
  std::string glob;
  std::optional<double> threshold;
  std::optional<report::Metric> metric;
  bool operator==(const Override&) const = default;
};

struct RunConfig {
  // Tolerances and verdict.
  double threshold = 0.01;
  report::Metric metric = report::Metric::Mean;
  std::vector<Override> override;
  bool tolerance_declared = false;
  bool fail_on_new = true;
  bool fail_on_nonfinite = true;
  bool allow_empty = false;
  bool identity = false;

  // Hotspots.
  float hotspot_threshold = 0.1f;
  uint64_t hotspots = 5;
  double hotspot_min_share = 0.01;
  std::optional<double> hotspot_fail;
  double hotspot_local_max = 0.5;
  uint32_t hotspot_local_min_pixels = 16;

  // Selection of pairs and pixels.
  std::vector<std::string> ignore;
  std::vector<std::string> entries;
  std::vector<regions::RegionSpec> region;
  std::vector<regions::MaskSpec> mask;
  compare::MaskMode mask_mode = compare::MaskMode::exclude;
  std::vector<buffer::BufferSpec> buffer;
  // Per pair only: 1 marks a pixel outside the capture-layer comparison scope.
  // Set by the compare run on its per-pair copy; never read from a file.
  std::optional<std::vector<uint8_t>> layer_scope_exclusion;

  // Comparison and option records.
  hdr::HdrConfig hdr;
  diagnostics::DiagnosticsConfig diagnostics;
  meta::MetaOptions meta;
  perf::PerfOptions perf;
  std::optional<evidence_quality::layers::Policy> layers;
  evidence_quality::field::Policy render_evidence;
  std::optional<std::pair<evidence_quality::field::IdLayer, evidence_quality::field::IdLayer>> id_layers;
  std::optional<evidence_quality::spatial::Policy> spatial;
  std::optional<evidence_quality::temporal::Policy> temporal_tiles;
  std::vector<evidence_quality::effect::RequiredEffect> required_effect;
  std::map<std::string, std::filesystem::path> effect_dirs;
  brand::Policy brand;
  std::map<std::string, std::vector<std::string>> arm_variables;
  report::Labels labels;

  // Files and paths.
  std::optional<std::filesystem::path> config_dir;
  std::vector<std::filesystem::path> symlink_targets;
  uint64_t fs_timeout_ms = 3000;
  bool absolute_paths = false;

  // An independent deep copy.
  RunConfig clone() const { return *this; }

  // The threshold and metric that apply to one image pair: the first override
  // whose pattern matches decides; patterns that do not compile are skipped.
  std::pair<double, report::Metric> effective_for(std::string_view name) const;

  // The first buffer rule whose pattern matches, or none.
  const buffer::BufferSpec* buffer_for(std::string_view name) const;

  // The ordered rules; the first failing rule's error.
  Status validate() const;

  // Reads a configuration file: its text, then the settings, then
  // `config_dir` and the relative paths resolved against it.
  static Result<RunConfig> from_toml_file(const std::filesystem::path& path);
  // Converts the text of a configuration file into validated settings.
  static Result<RunConfig> from_toml_str(std::string_view text);

  bool operator==(const RunConfig&) const = default;
};

}  // namespace quorvex::config

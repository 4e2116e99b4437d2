#pragma once
// Performance options of the run configuration and the noise thresholds.
// Frame-time comparison is not available: the options are read, validated and
// compared with their defaults, and nothing else consumes them.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/codecs.hpp"
#include "error.hpp"
#include "evidence/canonical.hpp"

namespace quorvex::perf {

// Qualification state of a noise measurement.
enum class Comparability { qualified, rejected, unknown };
inline constexpr std::string_view kComparabilityNames[] = {"qualified", "rejected", "unknown"};
constexpr std::span<const std::string_view> enum_names(Comparability) { return kComparabilityNames; }

// Noise thresholds, given inline (`perf_noise` table) or built from the
// scalar performance options.
struct PerfNoise {
  double frame = 0.0;
  std::map<std::string, double> terms;
  std::optional<double> resolution_ms;
  uint32_t resolution_ticks = 2;
  double min_delta_ms = 0.05;
  double min_delta_pct = 0.5;
  Comparability comparability = Comparability::unknown;
  std::optional<std::string> timer;
  std::optional<evidence::canonical::Digest> context_identity;

  Status validate() const;

  bool operator==(const PerfNoise&) const = default;
};

template <class V>
void describe(V& v, PerfNoise& n) {
  using json::opt::defaulted;
  v.name("PerfNoise");
  v.field("frame", n.frame);
  v.field("terms", n.terms, defaulted);
  v.field("resolution_ms", n.resolution_ms, defaulted);
  v.field("resolution_ticks", n.resolution_ticks, defaulted);
  v.field("min_delta_ms", n.min_delta_ms, defaulted);
  v.field("min_delta_pct", n.min_delta_pct, defaulted);
  v.field("comparability", n.comparability, defaulted);
  v.field("timer", n.timer, defaulted);
  v.field("context_identity", n.context_identity, defaulted);
}

struct PerfOptions {
  std::string perf_name = "quorvex-perf.json";
  std::optional<std::filesystem::path> gpu_clock_map;
  std::optional<std::filesystem::path> perf_noise_file;
  std::optional<PerfNoise> perf_noise;
  double perf_noise_k = 3.0;
  std::optional<double> perf_resolution_ms;
  std::optional<uint32_t> perf_resolution_ticks;
  std::optional<double> perf_min_delta_ms;
  std::optional<double> perf_min_delta_pct;
  // For each scalar key a configuration file set: its name without "perf_"
  // mapped to the source tag "project_config".
  std::map<std::string, std::string> policy_sources;

  Status validate() const;

  // Every field compared, the policy sources included.
  bool operator==(const PerfOptions&) const = default;
};

}  // namespace quorvex::perf

template <>
struct quorvex::json::Codec<quorvex::perf::Comparability>
    : quorvex::config::UnitEnumCodec<quorvex::perf::Comparability> {};

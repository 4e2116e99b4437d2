#pragma once
// The performance comparison a report may carry under `perf_diff`, and the
// record of a failed performance input (`perf_errors`). The system never
// computes them: a report that holds them is read, refused when malformed,
// written back and shown.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "evidence/canonical.hpp"
#include "json.hpp"
#include "perf/context.hpp"
#include "perf/delta.hpp"
#include "perf/gpu_clock.hpp"
#include "perf/numbers.hpp"
#include "perf/paired_stats.hpp"
#include "perf/perf_settings.hpp"
#include "perf/warmup.hpp"

namespace quorvex::perf {

enum class FrameChange { faster, slower, within_measured_noise, unknown };
inline constexpr std::string_view kFrameChangeNames[] = {"faster", "slower", "within_measured_noise", "unknown"};
constexpr std::span<const std::string_view> enum_names(FrameChange) { return kFrameChangeNames; }

// How completely the terms account for the frame change.
enum class Attribution { complete, partial, inconsistent, unavailable };
inline constexpr std::string_view kAttributionNames[] = {"complete", "partial", "inconsistent", "unavailable"};
constexpr std::span<const std::string_view> enum_names(Attribution) { return kAttributionNames; }

// Keys it does not define are skipped.
struct Materiality {
  std::optional<double> floor_ms;
  std::optional<double> unexplained_upper_bound_ms;
  bool blocks_no_effect = false;
  std::vector<std::string> reasons;
  friend bool operator==(const Materiality&, const Materiality&) = default;
};

template <class V>
void describe(V& v, Materiality& m) {
  v.name("Materiality");
  v.ignore_unknown_fields();
  v.field("floor_ms", m.floor_ms);
  v.field("unexplained_upper_bound_ms", m.unexplained_upper_bound_ms);
  v.field("blocks_no_effect", m.blocks_no_effect);
  v.field("reasons", m.reasons);
}

// A performance input that failed. Keys it does not define are skipped.
struct PerfError {
  std::string path;
  std::string message;
  friend bool operator==(const PerfError&, const PerfError&) = default;
};

template <class V>
void describe(V& v, PerfError& e) {
  v.name("PerfError");
  v.ignore_unknown_fields();
  v.field("path", e.path);
  v.field("message", e.message);
}

struct PerfDiff {
  std::optional<paired_stats::Effect> robust_effect;
  std::optional<Digest> history_identity;
  std::string schema;
  std::string unit;
  double noise_k = 0;
  std::optional<double> resolution_ms;
  uint32_t resolution_ticks = 2;
  double min_delta_ms = 0.05;
  double min_delta_pct = 0.5;
  double minimum_delta_ms = 0.0;
  Delta frame;
  std::optional<double> unattributed_before;
  std::optional<double> unattributed_after;
  std::vector<TermDiff> terms;
  std::vector<std::string> warnings;
  Comparability comparability = Comparability::unknown;
  Comparability noise_comparability = Comparability::unknown;
  std::vector<std::string> qualification_reasons;
  std::vector<warmup::Reason> qualification_reason_codes;
  std::optional<warmup::Convergence> warmup_before;
  std::optional<warmup::Convergence> warmup_after;
  FrameChange frame_change = FrameChange::unknown;
  Attribution attribution = Attribution::unavailable;
  Materiality materiality;
  std::map<std::string, std::string> policy_sources;
  std::optional<PerfContext> context_before;
  std::optional<PerfContext> context_after;
  std::optional<gpu_clock::GpuClock> gpu_clock_before;
  std::optional<gpu_clock::GpuClock> gpu_clock_after;
  friend bool operator==(const PerfDiff&, const PerfDiff&) = default;
};

// Keys it does not define are skipped. Required: `schema`, `unit`, `noise_k`,
// `frame`, `terms`, `warnings`; in the positional form `unattributed_before`
// and `unattributed_after` must be given as well (15 to 29 elements).
// `robust_effect`, `history_identity` and the two GPU clock records are left
// out when none; every other none is written as null.
template <class V>
void describe(V& v, PerfDiff& d) {
  using json::opt::defaulted;
  using json::opt::skip_if_none;
  using numbers::NanIfNull;
  v.name("PerfDiff");
  v.ignore_unknown_fields();
  v.field("robust_effect", d.robust_effect, defaulted | skip_if_none);
  v.field("history_identity", d.history_identity, defaulted | skip_if_none);
  v.field("schema", d.schema);
  v.field("unit", d.unit);
  v.template field_with<NanIfNull>("noise_k", d.noise_k);
  v.field("resolution_ms", d.resolution_ms, defaulted);
  v.field("resolution_ticks", d.resolution_ticks, defaulted);
  v.template field_with<NanIfNull>("min_delta_ms", d.min_delta_ms, defaulted);
  v.template field_with<NanIfNull>("min_delta_pct", d.min_delta_pct, defaulted);
  v.template field_with<NanIfNull>("minimum_delta_ms", d.minimum_delta_ms, defaulted);
  v.field("frame", d.frame);
  v.field("unattributed_before", d.unattributed_before);
  v.field("unattributed_after", d.unattributed_after);
  v.field("terms", d.terms);
  v.field("warnings", d.warnings);
  v.field("comparability", d.comparability, defaulted);
  v.field("noise_comparability", d.noise_comparability, defaulted);
  v.field("qualification_reasons", d.qualification_reasons, defaulted);
  v.field("qualification_reason_codes", d.qualification_reason_codes, defaulted);
  v.field("warmup_before", d.warmup_before, defaulted);
  v.field("warmup_after", d.warmup_after, defaulted);
  v.field("frame_change", d.frame_change, defaulted);
  v.field("attribution", d.attribution, defaulted);
  v.field("materiality", d.materiality, defaulted);
  v.field("policy_sources", d.policy_sources, defaulted);
  v.field("context_before", d.context_before, defaulted);
  v.field("context_after", d.context_after, defaulted);
  v.field("gpu_clock_before", d.gpu_clock_before, defaulted | skip_if_none);
  v.field("gpu_clock_after", d.gpu_clock_after, defaulted | skip_if_none);
}

}  // namespace quorvex::perf

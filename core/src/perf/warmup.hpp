/*
 * Evidence pairs a Policy with the raw iteration times, and Convergence pairs a Policy with the
 * figures derived from such times. kReasonNames lists one name for each Reason, in the same order
 * as the enumerators, and enum_names hands that list out.
 */
#pragma once
// Warm-up records of a performance comparison: the convergence policy, the
// raw warm-up evidence, the convergence verdict of one side and the reason
// codes of a qualification. They are carried, never computed.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "perf/numbers.hpp"

namespace quorvex::perf::warmup {

// Element type of PerfDiff's `qualification_reason_codes`. Adding a code means adding its name at
// the same position in kReasonNames.
enum class Reason {
  warmup_not_converged,
  warmup_evidence_unavailable,
  warmup_data_invalid,
  clock_unqualified,
  noise_unqualified,
  qualification_unavailable,
  producer_rejected,
  condition_mismatch,
};
inline constexpr std::string_view kReasonNames[] = {
    "warmup_not_converged", "warmup_evidence_unavailable", "warmup_data_invalid", "clock_unqualified",
    "noise_unqualified",    "qualification_unavailable",   "producer_rejected",   "condition_mismatch"};
constexpr std::span<const std::string_view> enum_names(Reason) { return kReasonNames; }

// Every key has a default: an empty object (or array) is a complete policy.
struct Policy {
  // Each field falls back to the value shown when its key is absent. A threshold given as null
  // reads as NaN, not as the default.
  std::string version = "warmup-1";
  uint64_t window = 16;
  double mean_relative_tolerance = 0.02;
  double coefficient_of_variation_max = 0.03;
  double slope_relative_max = 0.001;
  friend bool operator==(const Policy&, const Policy&) = default;
};

template <class V>
void describe(V& v, Policy& p) {
  using json::opt::defaulted;
  using numbers::NanIfNull;
  v.name("Policy");
  v.field("version", p.version, defaulted);
  v.field("window", p.window, defaulted);
  v.template field_with<NanIfNull>("mean_relative_tolerance", p.mean_relative_tolerance, defaulted);
  v.template field_with<NanIfNull>("coefficient_of_variation_max", p.coefficient_of_variation_max, defaulted);
  v.template field_with<NanIfNull>("slope_relative_max", p.slope_relative_max, defaulted);
}

struct Evidence {
  Policy policy;
  // Accepts a list of any length, empty included, and each null entry becomes NaN.
  std::vector<double> iterations_ms;
  friend bool operator==(const Evidence&, const Evidence&) = default;
};

template <class V>
void describe(V& v, Evidence& e) {
  v.name("Evidence");
  v.field("policy", e.policy);
  v.template field_with<numbers::ListNanIfNull>("iterations_ms", e.iterations_ms);
}

// Keys it does not define are skipped (and not kept).
struct Convergence {
  Policy policy;
  uint64_t samples = 0;
  // `evaluated_range` uses the default array codec, while `window_means_ms` takes null entries as
  // NaN.
  std::array<uint64_t, 2> evaluated_range{};
  std::array<double, 2> window_means_ms{};
  double relative_mean_change = 0;
  double coefficient_of_variation = 0;
  double relative_slope_per_iteration = 0;
  bool converged = false;
  friend bool operator==(const Convergence&, const Convergence&) = default;
};

template <class V>
void describe(V& v, Convergence& c) {
  using numbers::NanIfNull;
  v.name("Convergence");
  // Unknown keys are skipped, but `policy` itself is required here, unlike every key inside a
  // Policy.
  v.ignore_unknown_fields();
  v.field("policy", c.policy);
  v.field("samples", c.samples);
  v.field("evaluated_range", c.evaluated_range);
  v.template field_with<numbers::PairNanIfNull>("window_means_ms", c.window_means_ms);
  v.template field_with<NanIfNull>("relative_mean_change", c.relative_mean_change);
  v.template field_with<NanIfNull>("coefficient_of_variation", c.coefficient_of_variation);
  v.template field_with<NanIfNull>("relative_slope_per_iteration", c.relative_slope_per_iteration);
  v.field("converged", c.converged);
}

}  // namespace quorvex::perf::warmup

/*
 * Validates the performance options in a fixed order: the file name, the noise multiplier, the
 * inline noise table if one is given, and then the scalar resolution options. The scalar options
 * are checked by packing them into a PerfNoise, with the default of each unset key, and reusing
 * PerfNoise's own check. The first failure returns its message.
 */
#include "perf/perf_settings.hpp"

#include <cmath>

#include "config/text.hpp"

namespace quorvex::perf {

namespace msg {
constexpr const char* kName = "perf_name must be a plain file name";
constexpr const char* kNoiseK = "perf_noise_k must be finite and positive";
constexpr const char* kValues = "perf_noise values must be finite and nonnegative";
constexpr const char* kResolution =
    "perf_resolution_ms must be finite and positive; perf_resolution_ticks must be positive; perf_min_delta_ms and "
    "perf_min_delta_pct must be finite and nonnegative";
}  // namespace msg

namespace {

Error invalid(const char* m) { return Error::invalid_configuration(m); }
// NaN fails isfinite, and `!(v < 0.0)` lets -0.0 through as nonnegative.
bool nonnegative(double v) { return std::isfinite(v) && !(v < 0.0); }

}  // namespace

Status PerfNoise::validate() const {
  if (!nonnegative(frame)) return fail(invalid(msg::kValues));
  for (const auto& [name, value] : terms)
    if (config::text::blank(name) || !nonnegative(value)) return fail(invalid(msg::kValues));
  // The last term rejects a resolution whose span over all ticks overflows. For example,
  // resolution_ms 1e308 with 2 ticks gives inf and fails.
  const bool ok = (!resolution_ms || (std::isfinite(*resolution_ms) && *resolution_ms > 0.0)) &&
                  resolution_ticks >= 1 && nonnegative(min_delta_ms) && nonnegative(min_delta_pct) &&
                  (!resolution_ms || std::isfinite(*resolution_ms * static_cast<double>(resolution_ticks)));
  if (!ok) return fail(invalid(msg::kResolution));
  return {};
}

Status PerfOptions::validate() const {
  const std::string& n = perf_name;
  // The four-character view includes the NUL byte, so an embedded '\0' fails along with '/', ':'
  // and '\\'.
  if (n.empty() || n == "." || n == ".." || n.find_first_of(std::string_view("/:\\\0", 4)) != std::string::npos)
    return fail(invalid(msg::kName));
  if (!(std::isfinite(perf_noise_k) && perf_noise_k > 0.0)) return fail(invalid(msg::kNoiseK));
  if (perf_noise)
    if (auto s = perf_noise->validate(); !s) return s;
  PerfNoise built;
  built.frame = 0.0;
  built.resolution_ms = perf_resolution_ms;
  built.resolution_ticks = perf_resolution_ticks.value_or(2);
  built.min_delta_ms = perf_min_delta_ms.value_or(0.05);
  built.min_delta_pct = perf_min_delta_pct.value_or(0.5);
  return built.validate();
}

}  // namespace quorvex::perf

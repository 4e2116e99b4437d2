/*
 * Checks a diagnostics configuration and returns the first invalid-configuration error found, in
 * the order the checks are written.
 */
#include "diagnostics/diagnostics_settings.hpp"

#include <cmath>

#include <fmt/format.h>

#include "config/glob.hpp"
#include "json.hpp"

namespace quorvex::diagnostics {

Status DiagnosticsConfig::validate() const {
  using json::text::display_number;
  // The four fractions share one [0, 1] check, and a failure names the offending key.
  const std::pair<const char*, double> unit_fields[] = {
      {"shift_min_confidence", shift_min_confidence},
      {"noise_max_flip", noise_max_flip},
      {"explained_min", explained_min},
      {"partial_min", partial_min},
  };
  // The negated conjunction also rejects NaN, since every comparison with NaN is false: 0.3
  // passes, while NaN or 1.2 fails.
  for (auto [key, v] : unit_fields)
    if (!(std::isfinite(v) && v >= 0.0 && v <= 1.0))
      return fail(Error::invalid_configuration(fmt::format("diagnostics {} must be in [0, 1], got {}", key, display_number(v))));
  // Equal values pass, e.g. partial_min 0.5 with explained_min 0.5.
  if (partial_min > explained_min)
    return fail(Error::invalid_configuration(fmt::format("diagnostics partial_min ({}) must not exceed explained_min ({})",
                                                         display_number(partial_min), display_number(explained_min))));
  if (!(std::isfinite(shift_min_px) && shift_min_px >= 0.0))
    return fail(Error::invalid_configuration(
        fmt::format("diagnostics shift_min_px must be finite and >= 0, got {}", display_number(shift_min_px))));
  // Each timing-key pattern must compile as a glob, and the glob compiler's own error is returned
  // unchanged.
  for (const std::string& p : perf_keys)
    if (auto g = config::compile_glob(p); !g) return fail(g.error());
  return {};
}

}  // namespace quorvex::diagnostics

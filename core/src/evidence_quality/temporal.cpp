/*
 * Validates the fixed-camera temporal settings in one combined test and returns a single
 * invalid-configuration error that does not say which setting failed.
 */
#include "evidence_quality/temporal.hpp"

#include <cmath>

namespace quorvex::evidence_quality::temporal {

namespace {
bool positive(double v) { return std::isfinite(v) && v > 0.0; }
}  // namespace

Status Policy::validate() const {
  // fixed_camera must be true, increase_ratio must exceed 1, and motion_confidence must lie in (0,
  // 1].
  const bool ok = fixed_camera && tile_size >= 4 && tile_size <= 4096 && positive(fps) &&
                  positive(variance_increase) && positive(energy_increase) && std::isfinite(increase_ratio) &&
                  increase_ratio > 1.0 && positive(motion_max_px) && positive(motion_confidence) &&
                  motion_confidence <= 1.0;
  if (ok) return {};
  return fail(Error::invalid_configuration("invalid fixed-camera temporal policy"));
}

}  // namespace quorvex::evidence_quality::temporal

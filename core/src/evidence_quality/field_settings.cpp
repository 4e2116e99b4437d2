/*
 * Checks the attribution settings; top, threshold and repeat count are tested together and share
 * one message.
 */
#include "evidence_quality/field_settings.hpp"

#include <cmath>

namespace quorvex::evidence_quality::field {

namespace {
constexpr uint64_t kMaxTop = 32;
constexpr size_t kMaxRepeats = 32;
}  // namespace

Status Policy::validate() const {
  const bool threshold_ok = std::isfinite(threshold) && !(threshold < 0.0);
  // A single repeat capture is refused; zero, or two to 32, pass.
  const bool repeats_ok = noise_from.size() != 1 && noise_from.size() <= kMaxRepeats;
  if (top > kMaxTop || !threshold_ok || !repeats_ok)
    return fail(Error::invalid_configuration("invalid field top/threshold/repeat count"));
  return {};
}

}  // namespace quorvex::evidence_quality::field

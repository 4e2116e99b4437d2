/*
 * Checks the optional HDR comparison settings one at a time, skipping unset fields, and returns
 * the first invalid-configuration failure it meets.
 */
#include "config/settings_image.hpp"

#include <cmath>

#include <fmt/format.h>

#include "json.hpp"

namespace quorvex::hdr {

namespace {
constexpr uint32_t kMaxExposures = 128;
}

Status HdrConfig::validate() const {
  using json::text::display_number;
  if (start_exposure && !std::isfinite(*start_exposure))
    return fail(Error::invalid_configuration("hdr start_exposure must be finite"));
  if (stop_exposure && !std::isfinite(*stop_exposure))
    return fail(Error::invalid_configuration("hdr stop_exposure must be finite"));
  // The ordering test runs only when both ends are set, so a lone start or stop is accepted, and
  // equal values pass.
  if (start_exposure && stop_exposure && *start_exposure > *stop_exposure)
    return fail(Error::invalid_configuration(fmt::format("hdr start_exposure ({}) must not exceed stop_exposure ({})",
                                                         display_number(*start_exposure), display_number(*stop_exposure))));
  // With kMaxExposures at 128, a count of 1 or 129 fails while 2 through 128 pass.
  if (num_exposures && (*num_exposures < 2 || *num_exposures > kMaxExposures))
    return fail(Error::invalid_configuration(fmt::format("hdr num_exposures must be between 2 and {}", kMaxExposures)));
  return {};
}

}  // namespace quorvex::hdr

#pragma once
// The image-comparison settings that the run configuration holds: the mask
// mode, the tone mapper and the HDR comparison settings (defined with the
// comparison itself).
#include "compare.hpp"
#include "flip/flip.hpp"

namespace quorvex::hdr {
using compare::HdrConfig;
using flip::Tonemapper;
}  // namespace quorvex::hdr

namespace quorvex::compare {
inline bool operator==(const HdrConfig& a, const HdrConfig& b) {
  return a.start_exposure == b.start_exposure && a.stop_exposure == b.stop_exposure &&
         a.num_exposures == b.num_exposures && a.tonemapper == b.tonemapper && a.ppd == b.ppd;
}
}  // namespace quorvex::compare

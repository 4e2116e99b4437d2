#pragma once
// Luminance properties of an 8-bit capture (composited over black beforehand).
#include "image/image.hpp"
#include "measures.hpp"

namespace quorvex::properties {

// Rec. 709 weights on the display-encoded values; all-black and all-white
// flags; the repair counters are 0 for 8-bit samples.
report::Properties validate(const image::RgbImage& img);
// The same properties of an RGBA image laid over black, read in place:
// equal to validate() of its composite over black, without making it.
report::Properties validate_over_black(const image::RgbaImage& img);

}  // namespace quorvex::properties

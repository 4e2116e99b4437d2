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

// The ways validate_over_black can run: the plain per-pixel loop, or AVX2 /
// AVX-512 passes that give the same bits. The unforced call takes the widest
// this CPU has; tests pin each one.
enum class Form { plain, avx2, avx512 };
bool form_available(Form form);
report::Properties validate_over_black(const image::RgbaImage& img, Form form);
// The ordered sum of the luminances that validate_over_black divides by the
// pixel count, to hold the forms to the same bits before that rounding.
double luminance_sum_over_black(const image::RgbaImage& img, Form form);

}  // namespace quorvex::properties

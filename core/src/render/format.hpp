#pragma once
// Number texts of the rendered pages and summaries.
#include <string>

namespace quorvex::render::format {

// Shortest round-trip decimal, never in exponent form: 67 -> "67",
// 0.01 -> "0.01", 1e-7 -> "0.0000001"; "NaN", "inf", "-inf".
std::string decimal(double x);
// The same for a single-precision value, with the digits that round-trip
// at single precision (42.1f -> "42.1").
std::string decimal(float x);
// Shortest round-trip digits as a debugging view shows them: an integral
// value keeps ".0" (1.0 -> "1.0"), values below 1e-4 or from 1e16 up use
// exponent form ("1e-7", "1.5e16").
std::string debug(double x);
// Fixed number of decimals, rounded from the exact binary value; with
// `sign` a "+" precedes non-negative values. "NaN", "inf", "-inf" ("+inf").
std::string fixed(double x, int decimals, bool sign = false);

}  // namespace quorvex::render::format

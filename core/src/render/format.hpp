#pragma once
// Fixed-decimal number texts of the rendered pages and summaries (the
// shortest round-trip forms are json::text::display_number and
// json::text::structural_number).
#include <string>

namespace quorvex::render::format {

// Fixed number of decimals, rounded from the exact binary value; with
// `sign` a "+" precedes non-negative values. "NaN", "inf", "-inf" ("+inf").
std::string fixed(double x, int decimals, bool sign = false);

}  // namespace quorvex::render::format

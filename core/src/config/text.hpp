#pragma once
// Text forms of values inside messages: quoted strings and the two number
// layouts (display: shortest digits, no exponent; structural: always a
// fraction or an exponent).
#include <string>
#include <string_view>

namespace quorvex::config::text {

// A text in double quotes; backslash, double quote, tab, carriage return, line
// feed and NUL escaped with a backslash, other unprintable characters as \u{hex}.
std::string quoted(std::string_view s);

// Shortest decimal digits that read back as the same value, written without an
// exponent and without a trailing ".0" ("0.25", "1", "-0", "inf", "NaN").
std::string display(double v);
std::string display(float v);

// Structural form: shortest digits, ".0" on whole numbers, exponent form
// (lower-case e, no plus sign) for non-zero magnitudes below 1e-4 or from 1e16.
std::string structural(double v);

}  // namespace quorvex::config::text

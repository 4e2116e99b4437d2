/*
 * Formats a double with a fixed count of decimals through snprintf, writing NaN and infinities by
 * hand.
 */
#include "render/format.hpp"

#include <cmath>
#include <cstdio>

namespace quorvex::render::format {

std::string fixed(double x, int decimals, bool sign) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : (sign ? "+inf" : "inf");
  char buf[400];
  std::snprintf(buf, sizeof buf, sign ? "%+.*f" : "%.*f", decimals, x);
  return buf;
}

}  // namespace quorvex::render::format

/*
 * Renders MetaDiff records as debug-style text, quoting each string with json::text::quoted; the
 * doubled braces in the format string produce literal braces.
 */
#include "report/meta_diff.hpp"

#include <fmt/format.h>

namespace quorvex::report {

std::string text_form(const MetaDiff& d) {
  return fmt::format("MetaDiff {{ key: {}, baseline: {}, capture: {} }}", json::text::quoted(d.key),
                     json::text::quoted(d.baseline), json::text::quoted(d.capture));
}

std::string text_form(std::span<const MetaDiff> list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += text_form(list[i]);
  }
  out += "]";
  return out;
}

}  // namespace quorvex::report

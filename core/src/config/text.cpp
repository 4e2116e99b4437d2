#include "config/text.hpp"

#include <cstdint>

namespace quorvex::config::text {

namespace {

bool is_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

// Length of the leading white space of a text.
size_t leading_space(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    uint32_t cp = b;
    size_t len = 1;
    auto cont = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3fu); };
    if (b >= 0xf0 && i + 3 < s.size()) cp = ((b & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), len = 4;
    else if (b >= 0xe0 && i + 2 < s.size()) cp = ((b & 0x0fu) << 12) | (cont(1) << 6) | cont(2), len = 3;
    else if (b >= 0xc0 && i + 1 < s.size()) cp = ((b & 0x1fu) << 6) | cont(1), len = 2;
    if (!is_space(cp)) return i;
    i += len;
  }
  return i;
}

}  // namespace

bool blank(std::string_view s) { return leading_space(s) == s.size(); }

std::string_view trim_start(std::string_view s) { return s.substr(leading_space(s)); }

}  // namespace quorvex::config::text

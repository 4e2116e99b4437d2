/*
 * Decodes UTF-8 one character at a time and builds the validity test and the Unicode white-space
 * tests on that decoder; leading_space feeds both blank and trim_start.
 */
#include "config/text.hpp"

namespace quorvex::config::text {

// Requires i < s.size(). For bytes C3 A9 the lead byte gives len 2 and cp 0x03, then (0x03 << 6) |
// 0x29 yields 0xE9.
std::pair<uint32_t, size_t> decode_utf8(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  uint32_t cp = 0, min = 0;
  if ((b0 & 0xe0) == 0xc0) len = 2, cp = b0 & 0x1f, min = 0x80;
  else if ((b0 & 0xf0) == 0xe0) len = 3, cp = b0 & 0x0f, min = 0x800;
  else if ((b0 & 0xf8) == 0xf0) len = 4, cp = b0 & 0x07, min = 0x10000;
  bool ok = len != 0 && i + len <= s.size();
  for (size_t k = 1; ok && k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) ok = false;
    else cp = (cp << 6) | (b & 0x3f);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below min 0x80), values past 0x10FFFF and
  // surrogates.
  if (ok && (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))) ok = false;
  // An invalid sequence always consumes exactly one byte, so callers resume scanning at the next
  // byte.
  if (!ok) return {kInvalidByte + b0, 1};
  return {cp, len};
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = decode_utf8(s, i);
    if (cp >= kInvalidByte) return false;
    i += len;
  }
  return true;
}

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
    auto [cp, len] = decode_utf8(s, i);
    if (!is_space(cp)) return i;
    i += len;
  }
  return i;
}

}  // namespace

// Only leading space is measured; when it spans the whole text nothing else remains, so an empty
// text counts as blank.
bool blank(std::string_view s) { return leading_space(s) == s.size(); }

std::string_view trim_start(std::string_view s) { return s.substr(leading_space(s)); }

}  // namespace quorvex::config::text

#include "meta/text.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace quorvex::meta::text {

namespace {

// Decodes one code point at `i`; its length, or 0 when the bytes there are
// not a well-formed sequence. `incomplete` is set when the text ends inside
// an otherwise valid prefix.
size_t decode(std::string_view s, size_t i, char32_t& cp, bool& incomplete, size_t& valid_prefix) {
  incomplete = false;
  valid_prefix = 0;
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t len = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    valid_prefix = 1;
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      incomplete = true;
      return 0;
    }
    const uint8_t cc = b(i + k);
    const uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) {
      valid_prefix = k;
      return 0;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  return len;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::optional<Utf8Fault> utf8_fault(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp = 0;
    bool incomplete = false;
    size_t prefix = 0;
    const size_t n = decode(bytes, i, cp, incomplete, prefix);
    if (n == 0) return Utf8Fault{i, incomplete ? 0 : prefix};
    i += n;
  }
  return std::nullopt;
}

std::string describe(const Utf8Fault& fault) {
  if (fault.length == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", fault.index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault.length, fault.index);
}

bool is_blank(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    bool incomplete = false;
    size_t prefix = 0;
    const size_t n = decode(text, i, cp, incomplete, prefix);
    if (n == 0 || !is_white_space(cp)) return false;
    i += n;
  }
  return true;
}

}  // namespace quorvex::meta::text

#include "meta/text.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace quorvex::meta::text {

namespace {

// The length of the well-formed sequence at `i`, or 0 with `fault` set: the
// number of bytes of the invalid prefix, 0 when the text ends inside it.
size_t sequence_length(std::string_view s, size_t i, size_t& fault) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  if (c < 0x80) return 1;
  size_t len = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // bounds of the first continuation byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    fault = 1;
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      fault = 0;
      return 0;
    }
    const uint8_t cc = b(i + k);
    if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF)) {
      fault = k;
      return 0;
    }
  }
  return len;
}

}  // namespace

std::optional<Utf8Fault> utf8_fault(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t fault = 0;
    const size_t n = sequence_length(bytes, i, fault);
    if (n == 0) return Utf8Fault{i, fault};
    i += n;
  }
  return std::nullopt;
}

std::string describe(const Utf8Fault& fault) {
  if (fault.length == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", fault.index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault.length, fault.index);
}

}  // namespace quorvex::meta::text

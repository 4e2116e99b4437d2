#pragma once
// Small text tests shared by the settings validators.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace quorvex::config::text {

// A byte that is not part of a valid UTF-8 sequence decodes to this value
// plus the byte (above the Unicode range).
inline constexpr uint32_t kInvalidByte = 0x110000;

// Decodes the character at s[i]: its code point (or kInvalidByte + the byte)
// and its length in bytes (1 for an invalid byte).
std::pair<uint32_t, size_t> decode_utf8(std::string_view s, size_t i);

// Whether a text is valid UTF-8.
bool valid_utf8(std::string_view s);

// Whether a text is empty after removing leading and trailing Unicode white space.
bool blank(std::string_view s);

// The text without its leading Unicode white space.
std::string_view trim_start(std::string_view s);

}  // namespace quorvex::config::text

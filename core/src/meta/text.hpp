#pragma once
// UTF-8 validity of byte texts, as the metadata, arm-identity and object-ID
// modules test file names and file contents.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvex::meta::text {

// Where the first invalid UTF-8 sequence starts and how many bytes it spans
// (0 when the text ends inside it); nothing for valid UTF-8.
struct Utf8Fault {
  size_t index = 0;
  size_t length = 0;
};
std::optional<Utf8Fault> utf8_fault(std::string_view bytes);
inline bool valid_utf8(std::string_view bytes) { return !utf8_fault(bytes).has_value(); }

// "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}".
std::string describe(const Utf8Fault& fault);

}  // namespace quorvex::meta::text

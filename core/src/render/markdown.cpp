#include "render/markdown.hpp"

#include <cstdint>

namespace quorvex::render::markdown {
namespace {

// Decodes one UTF-8 sequence at `i`; invalid bytes count as one unit that is
// copied unchanged.
struct Unit {
  uint32_t code;
  size_t len;
};

Unit next_unit(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (len == 1 || i + len > s.size()) return {0xFFFFFFFF, 1};
  uint32_t code = b & (0x3F >> (len - 1));
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0xFFFFFFFF, 1};
    code = (code << 6) | (c & 0x3F);
  }
  return {code, len};
}

}  // namespace

std::string md_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    Unit u = next_unit(text, i);
    if (u.code < 32 || (u.code >= 127 && u.code <= 159))
      out += ' ';
    else
      out.append(text.substr(i, u.len));
    i += u.len;
  }
  return out;
}

std::string code_name(std::string_view name) {
  std::string out = "`";
  for (char c : md_text(name)) {
    if (c == '`')
      out += "\xCB\x8B";  // U+02CB
    else if (c == '|')
      out += "\\|";
    else
      out += c;
  }
  out += '`';
  return out;
}

}  // namespace quorvex::render::markdown

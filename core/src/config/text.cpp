#include "config/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

namespace quorvex::config::text {
namespace {

// Shortest round-trip digits of a finite value: the significant digits and the
// position of the decimal point relative to their start.
struct Digits {
  bool negative = false;
  std::string digits;
  int point = 0;  // value = 0.digits * 10^point
};

template <class F>
Digits shortest(F v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  Digits d;
  if (!s.empty() && s.front() == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  for (char c : s.substr(0, e))
    if (c != '.') d.digits.push_back(c);
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  d.point = exp + 1;
  // Trailing zeros of the mantissa carry no information ("1e+16" has one digit).
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

template <class F>
std::string non_finite(F v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}

std::string plain_layout(const Digits& d, bool force_fraction) {
  std::string out;
  if (d.negative) out.push_back('-');
  const int n = static_cast<int>(d.digits.size());
  if (d.digits == "0") {
    out += force_fraction ? "0.0" : "0";
    return out;
  }
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    out += d.digits;
    out.append(static_cast<size_t>(d.point - n), '0');
    if (force_fraction) out += ".0";
  } else {
    out += d.digits.substr(0, static_cast<size_t>(d.point));
    out.push_back('.');
    out += d.digits.substr(static_cast<size_t>(d.point));
  }
  return out;
}

template <class F>
std::string display_impl(F v) {
  if (!std::isfinite(v)) return non_finite(v);
  return plain_layout(shortest(v), false);
}

void append_utf8_escape(std::string& out, uint32_t cp) { out += fmt::format("\\u{{{:x}}}", cp); }

bool unprintable(uint32_t cp) { return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0); }

}  // namespace

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    switch (b) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    if (b < 0x80) {
      if (unprintable(b)) append_utf8_escape(out, b); else out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Multi-byte sequence: C1 controls are escaped, everything else is copied.
    size_t len = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
    if (i + len > s.size()) len = s.size() - i;
    uint32_t cp = 0;
    if (len == 2) cp = ((b & 0x1fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3fu);
    if (len == 2 && unprintable(cp)) append_utf8_escape(out, cp); else out.append(s.substr(i, len));
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string display(double v) { return display_impl(v); }
std::string display(float v) { return display_impl(v); }

std::string structural(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  const Digits d = shortest(v);
  const double a = std::fabs(v);
  if (a != 0.0 && (a < 1e-4 || a >= 1e16)) {
    std::string out;
    if (d.negative) out.push_back('-');
    out += d.digits.substr(0, 1);
    if (d.digits.size() > 1) {
      out.push_back('.');
      out += d.digits.substr(1);
    }
    out += fmt::format("e{}", d.point - 1);
    return out;
  }
  return plain_layout(d, true);
}

}  // namespace quorvex::config::text

#include "render/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace quorvex::render::format {
namespace {

// Shortest digits and decimal exponent of a finite non-zero value:
// value = 0.d1d2d3... * 10^point.
struct Digits {
  bool negative = false;
  std::string digits;
  int point = 0;
};

template <class F>
Digits shortest(F x) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  Digits d;
  if (!s.empty() && s[0] == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  for (char c : mant)
    if (c != '.') d.digits.push_back(c);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.point = exp + 1;
  return d;
}

std::string plain(const Digits& d) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    out += d.digits;
    out.append(static_cast<size_t>(d.point - n), '0');
  } else {
    out += d.digits.substr(0, static_cast<size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(d.point));
  }
  return out;
}

template <class F>
std::string special(F x) {
  if (std::isnan(x)) return "NaN";
  return x < 0 ? "-inf" : "inf";
}

template <class F>
std::string decimal_of(F x) {
  if (!std::isfinite(x)) return special(x);
  if (x == 0) return std::signbit(x) ? "-0" : "0";
  return plain(shortest(x));
}

}  // namespace

std::string decimal(double x) { return decimal_of(x); }
std::string decimal(float x) { return decimal_of(x); }

std::string debug(double x) {
  if (!std::isfinite(x)) return special(x);
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
  const double a = std::fabs(x);
  Digits d = shortest(x);
  if (a >= 1e-4 && a < 1e16) {
    std::string s = plain(d);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  out += std::to_string(d.point - 1);
  return out;
}

std::string fixed(double x, int decimals, bool sign) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : (sign ? "+inf" : "inf");
  char buf[400];
  std::snprintf(buf, sizeof buf, sign ? "%+.*f" : "%.*f", decimals, x);
  return buf;
}

}  // namespace quorvex::render::format

/*
 * Builds one-line Markdown fragments for the review summary. md_text walks the text one UTF-8
 * sequence at a time through next_unit. code_name escapes that result into a code span that cannot
 * close early or split a table cell. identity_headline counts an identity report's entries and
 * totals into a headline that names the worst differing entry through code_name.
 */
#include "render/markdown.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "render/format.hpp"
#include "render/json_view.hpp"
#include "report/report.hpp"

namespace quorvex::render::markdown {
namespace {

// Decodes one UTF-8 sequence at `i`; invalid bytes count as one unit that is
// copied unchanged.
struct Unit {
  uint32_t code;
  size_t len;
};

// The lead byte sets the length to 2, 3 or 4. A stray continuation byte, a sequence past the end
// or a bad continuation byte yields code 0xFFFFFFFF with length 1, which md_text copies unchanged
// because it is in neither control range.
Unit next_unit(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (len == 1 || i + len > s.size()) return {0xFFFFFFFF, 1};
  // The mask keeps the lead byte's payload bits: for len 2 it is 0x3F >> 1 = 0x1F, so 0xC3 gives
  // 3, and a following 0xA9 makes (3 << 6) | 0x29 = 0xE9.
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

namespace {

// IEEE total order key (negative NaN < -inf < ... < inf < positive NaN).
int64_t total_order_key(double x) {
  // For a negative value the arithmetic shift gives all ones, and the unsigned shift makes that
  // 0x7FFF...F. This flips every bit except the sign, so larger magnitudes sort lower, while
  // positive values are unchanged; -0.0 maps to -1 and +0.0 to 0.
  auto bits = std::bit_cast<int64_t>(x);
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

void append_count(std::vector<std::string>& parts, uint64_t n, std::string_view word) {
  if (n > 0) parts.push_back(fmt::format("{} {}", n, word));
}

}  // namespace

std::optional<std::string> identity_headline(const report::Report& report) {
  using report::Status;
  if (report.config.mode != report::Mode::Identity) return std::nullopt;
  uint64_t known = 0, identical = 0;
  std::vector<const report::Entry*> differing;
  for (const auto& e : report.entries) {
    if (e.bit_identical) {
      ++known;
      if (*e.bit_identical) ++identical;
    }
    // A failed entry counts as differing unless it is known to be bit-identical, so one with no
    // bit_identical value is included.
    if (e.status == Status::Fail && e.bit_identical != true) differing.push_back(&e);
  }
  const auto& t = report.totals;
  std::vector<std::string> gaps;
  append_count(gaps, t.error, "error");
  append_count(gaps, t.missing, "missing");
  append_count(gaps, t.new_, "new");
  const std::string_view marker = report.is_regression() ? "\u274C" : "\u2705";

  std::string text;
  if (!differing.empty()) {
    std::string first = fmt::format("{} differ", differing.size());
    const report::Entry* worst = nullptr;
    for (const report::Entry* e : differing) {
      if (!e->metrics) continue;
      // With >= a later entry wins a tie, so among equal maxima the last in report order is named.
      // An entry without metrics is never named.
      if (!worst || total_order_key(e->metrics->max) >= total_order_key(worst->metrics->max)) worst = e;
    }
    if (worst) first += fmt::format(" (max FLIP {} on {})", format::fixed(worst->metrics->max, 3), code_name(worst->name));
    std::vector<std::string> parts{first};
    parts.insert(parts.end(), gaps.begin(), gaps.end());
    text = fmt::format("{} {}", marker, join(parts, ", "));
  } else if (gaps.empty()) {
    // With 5 known entries of which 3 are identical, this gives "3/5 bit-identical, 2 within
    // threshold".
    text = fmt::format("{} {}/{} bit-identical", marker, identical, known);
    if (known > identical) text += fmt::format(", {} within threshold", known - identical);
  } else {
    text = fmt::format("{} {}", marker, join(gaps, ", "));
  }
  // Entry names can carry line breaks; replacing them keeps the headline on one line.
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return "identity: " + text;
}

}  // namespace quorvex::render::markdown

/*
 * Reads JSON text through one Lexer that holds a read index, a tracked line and a nesting budget,
 * and builds three walks on it: value() builds a tree, ignore_value() skips a value without
 * recursion, and unique_value() checks a value while tracking each open object's keys. Strings
 * without escapes come back as views into the input; strings with escapes come back as views into
 * a caller's scratch buffer, which lasts only until the next string read with that buffer. Error
 * positions come from the read index: at() names the last consumed byte and ahead() names the next
 * one. parse(), parse_members() and check_unique_keys() each create a fresh Lexer and allow only
 * whitespace after the value.
 */
#include "json/lexer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <optional>
#include <unordered_set>

namespace quorvex::json::detail {

// Maps each code to its message text; at() and ahead() copy it into the JsonError.
std::string_view code_text(Code c) {
  switch (c) {
    case Code::EofWhileParsingList: return "EOF while parsing a list";
    case Code::EofWhileParsingObject: return "EOF while parsing an object";
    case Code::EofWhileParsingString: return "EOF while parsing a string";
    case Code::EofWhileParsingValue: return "EOF while parsing a value";
    case Code::ExpectedColon: return "expected `:`";
    case Code::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Code::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Code::ExpectedSomeIdent: return "expected ident";
    case Code::ExpectedSomeValue: return "expected value";
    case Code::InvalidEscape: return "invalid escape";
    case Code::InvalidNumber: return "invalid number";
    case Code::NumberOutOfRange: return "number out of range";
    case Code::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Code::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::KeyMustBeAString: return "key must be a string";
    case Code::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Code::TrailingComma: return "trailing comma";
    case Code::TrailingCharacters: return "trailing characters";
    case Code::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Code::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  // Reached only for a value outside the enumerators, which yields an empty message.
  return "";
}

namespace {

// The four EOF codes make Eof errors, so a caller can tell truncated input from malformed input;
// every other code is Syntax.
JsonError::Category category_of(Code c) {
  switch (c) {
    case Code::EofWhileParsingList:
    case Code::EofWhileParsingObject:
    case Code::EofWhileParsingString:
    case Code::EofWhileParsingValue: return JsonError::Category::Eof;
    default: return JsonError::Category::Syntax;
  }
}

inline bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// Value of one hex digit in either case, or -1, which hex4() turns into InvalidEscape.
int hex_val(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends cp as one to four UTF-8 bytes; callers pass at most U+10FFFF (hex4 yields up to U+FFFF,
// a surrogate pair up to U+10FFFF). Example: 0xE9 takes two bytes, 0xC0|3 = 0xC3 and 0x80|0x29 =
// 0xA9.
void push_utf8(std::string& s, uint32_t cp) {
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xc0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xe0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    s += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    s += static_cast<char>(0xf0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    s += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool utf8_valid(std::string_view sv) {
  const auto* s = reinterpret_cast<const uint8_t*>(sv.data());
  size_t n = sv.size(), i = 0;
  while (i < n) {
    const uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // lo and hi bound only the second byte, and the lead byte chooses them. E0 needs A0 or above,
    // which refuses overlong three-byte forms. ED stops at 9F, which refuses surrogates (ED A0 80
    // would be U+D800). F0 needs 90 or above, which refuses overlong four-byte forms. F4 stops at
    // 8F, so nothing passes U+10FFFF.
    size_t len;
    uint8_t lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      // Continuation bytes 80-BF used as a lead, C0 and C1 (always overlong), and F5 and above all
      // fail here.
      return false;
    }
    // A sequence cut off by the end of the view is invalid, and this check also keeps the reads
    // below in bounds.
    if (i + len > n) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    // Bytes after the second need only the 10xxxxxx form.
    for (size_t k = 2; k < len; ++k)
      if ((s[i + k] & 0xc0) != 0x80) return false;
    i += len;
  }
  return true;
}

// Bytes that end a plain run inside a string: quote, backslash, controls.
struct StopTable {
  // Indexed by the raw byte, so string() tests each byte with one lookup; constexpr construction
  // fills the table at compile time.
  bool stop[256] = {};
  constexpr StopTable() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop[static_cast<int>('"')] = true;
    stop[static_cast<int>('\\')] = true;
  }
};
constexpr StopTable kStop;

}  // namespace

Position Lexer::position_of(size_t index) const {
  // Clamps the index so that an index past the end names the end of input.
  index = std::min(index, n_);
  uint32_t line = 1;
  size_t start = 0;
  for (size_t k = 0; k < index; ++k) {
    if (p_[k] == '\n') {
      ++line;
      start = k + 1;
    }
  }
  return Position{line, static_cast<uint32_t>(index - start)};
}

JsonError Lexer::at(Code c) const {
  return JsonError::syntax(std::string(code_text(c)), position_of(i_), category_of(c));
}

JsonError Lexer::ahead(Code c) const {
  // i_ + 1 is clamped to n_, so at the end of input ahead() gives the same position as at().
  return JsonError::syntax(std::string(code_text(c)), position_of(std::min(n_, i_ + 1)), category_of(c));
}

// Each byte is consumed before it is compared, so a mismatch is reported at the wrong byte itself.
// "nulx" fails with ExpectedSomeIdent at 'x', and "nul" fails with EofWhileParsingValue.
JsonStatus Lexer::ident(std::string_view rest) {
  for (char expected : rest) {
    if (i_ >= n_) return fail(at(Code::EofWhileParsingValue));
    const uint8_t c = p_[i_++];
    if (c != static_cast<uint8_t>(expected)) return fail(at(Code::ExpectedSomeIdent));
  }
  return {};
}

// Reached when the short-integer path in number() does not apply: long integers, fractions,
// exponents, a zero followed by more digits, or a bad first byte. Integers accumulate in sig.
// Anything with '.', with an exponent, or too large for 64 bits is reread from the text as a
// double.
JsonStatus Lexer::full_number(bool positive, Number& out) {
  // For negative numbers the caller already consumed the '-', so start steps back one byte to hand
  // from_chars the sign as well.
  const size_t start = positive ? i_ : i_ - 1;
  if (i_ >= n_) return fail(at(Code::EofWhileParsingValue));
  const uint8_t first = p_[i_++];
  uint64_t sig = 0;
  bool overflow = false;
  if (first == '0') {
    // A leading zero may not be followed by digits: "01" fails, pointing at the '1'.
    if (i_ < n_ && is_digit(p_[i_])) return fail(ahead(Code::InvalidNumber));
  } else if (first >= '1' && first <= '9') {
    sig = first - '0';
    // Nineteen digits always fit in 64 bits; only longer runs are checked.
    const size_t unchecked = std::min(n_, i_ + 18);
    while (i_ < unchecked && is_digit(p_[i_])) sig = sig * 10 + (p_[i_++] - '0');
    // Once sig overflows, the remaining digits are still consumed but no longer accumulated, and
    // the number becomes a double. The test is sig*10+d > UINT64_MAX, rearranged to avoid
    // overflow. With sig = 1844674407370955161, the bound for d = 6 is 1844674407370955160, so 6
    // overflows, while d = 5 gives exactly UINT64_MAX.
    while (i_ < n_ && is_digit(p_[i_])) {
      const uint64_t d = p_[i_] - '0';
      if (!overflow) {
        if (sig > (UINT64_MAX - d) / 10) overflow = true;
        else sig = sig * 10 + d;
      }
      ++i_;
    }
  } else {
    return fail(at(Code::InvalidNumber));
  }
  bool is_float = overflow;
  if (i_ < n_ && p_[i_] == '.') {
    ++i_;
    const size_t digits = i_;
    while (i_ < n_ && is_digit(p_[i_])) ++i_;
    // A '.' needs at least one digit after it; the error is EOF when the text ends right after the
    // dot.
    if (i_ == digits) return fail(ahead(i_ < n_ ? Code::InvalidNumber : Code::EofWhileParsingValue));
    is_float = true;
  }
  if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
    ++i_;
    // The sign is optional, but at least one digit must follow it.
    if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
    if (i_ >= n_) return fail(at(Code::EofWhileParsingValue));
    if (!is_digit(p_[i_++])) return fail(at(Code::InvalidNumber));
    while (i_ < n_ && is_digit(p_[i_])) ++i_;
    is_float = true;
  }
  if (!is_float) {
    if (positive) {
      out.kind = Number::Kind::U64;
      out.u = sig;
      return {};
    }
    // The negation is done in unsigned arithmetic and the bits are read as signed. sig = 2^63
    // gives INT64_MIN, which stays I64. sig = 0, or any sig above 2^63, gives a non-negative
    // result and falls to a double.
    const int64_t neg = static_cast<int64_t>(0ULL - sig);
    if (neg >= 0) {  // -0 and magnitudes beyond the signed range
      out.kind = Number::Kind::F64;
      // When sig is 0 this gives -0.0, which keeps the sign of "-0".
      out.f = -static_cast<double>(sig);
    } else {
      out.kind = Number::Kind::I64;
      out.i = neg;
    }
    return {};
  }
  const char* b = reinterpret_cast<const char*>(p_ + start);
  const char* e = reinterpret_cast<const char*>(p_ + i_);
  double d = 0;
  // The slice from start to i_ holds only text that passed the grammar checks above, so from_chars
  // reads all of it.
  auto res = std::from_chars(b, e, d);
  // from_chars reports result_out_of_range both for values too large and for values too small, and
  // in that case leaves d unchanged.
  if (res.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal magnitude of the text.
    const char* q = b;
    if (*q == '-') ++q;
    // mag is the decimal exponent of the first nonzero digit: 0 for "1.5", 2 for "123", -3 for
    // "0.001". found stays false when every digit is zero.
    long mag = 0;
    bool found = false;
    long int_len = 0;
    const char* r = q;
    while (r < e && is_digit(static_cast<uint8_t>(*r))) ++r, ++int_len;
    for (long k = 0; k < int_len && !found; ++k)
      if (q[k] != '0') mag = int_len - 1 - k, found = true;
    if (r < e && *r == '.') {
      ++r;
      for (long k = 0; r + k < e && is_digit(static_cast<uint8_t>(r[k])) && !found; ++k)
        if (r[k] != '0') mag = -(k + 1), found = true;
    }
    const char* x = std::find_if(b, e, [](char c) { return c == 'e' || c == 'E'; });
    long ex = 0;
    if (x < e) {
      ++x;
      bool neg = false;
      if (*x == '+' || *x == '-') neg = *x++ == '-';
      // Accumulation stops once ex reaches 100000000, so a very long exponent cannot overflow
      // long, yet it keeps its sign and its order of size.
      for (; x < e && ex < 100000000; ++x) ex = ex * 10 + (*x - '0');
      if (neg) ex = -ex;
    }
    // mag + ex is the decimal exponent of the value. "1e400" gives 400 and fails. "1e-400" gives
    // -400 and underflows to a zero with the number's sign.
    if (found && mag + ex > 0) return fail(at(Code::NumberOutOfRange));
    d = positive ? 0.0 : -0.0;
  } else if (!std::isfinite(d)) {
    return fail(at(Code::NumberOutOfRange));
  }
  out.kind = Number::Kind::F64;
  out.f = d;
  return {};
}

JsonResult<uint16_t> Lexer::hex4() {
  // On short input the index moves to the end, so the EOF error names the end of input.
  if (i_ + 4 > n_) {
    i_ = n_;
    return fail(at(Code::EofWhileParsingString));
  }
  uint16_t v = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_val(p_[i_++]);
    if (h < 0) return fail(at(Code::InvalidEscape));
    // The four digits build the code unit from the most significant digit down: "00e9" gives
    // 0x00E9.
    v = static_cast<uint16_t>((v << 4) | h);
  }
  return v;
}

JsonStatus Lexer::escape(std::string& s, bool validate) {
  if (i_ >= n_) return fail(at(Code::EofWhileParsingString));
  const uint8_t c = p_[i_++];
  switch (c) {
    case '"': s += '"'; return {};
    case '\\': s += '\\'; return {};
    case '/': s += '/'; return {};
    case 'b': s += '\b'; return {};
    case 'f': s += '\f'; return {};
    case 'n': s += '\n'; return {};
    case 'r': s += '\r'; return {};
    case 't': s += '\t'; return {};
    case 'u': break;
    default: return fail(at(Code::InvalidEscape));
  }
  auto n1 = hex4();
  if (!n1) return fail(std::move(n1.error()));
  if (!validate) return {};
  // A code unit in DC00-DFFF cannot open a pair, so it is refused here.
  if (*n1 >= 0xdc00 && *n1 <= 0xdfff) return fail(at(Code::LoneLeadingSurrogateInHexEscape));
  // Code units outside D800-DBFF are whole characters on their own.
  if (*n1 < 0xd800 || *n1 > 0xdbff) {
    push_utf8(s, *n1);
    return {};
  }
  if (i_ >= n_) return fail(at(Code::EofWhileParsingString));
  if (p_[i_] != '\\') {
    ++i_;
    return fail(at(Code::UnexpectedEndOfHexEscape));
  }
  ++i_;
  if (i_ >= n_) return fail(at(Code::EofWhileParsingString));
  if (p_[i_] != 'u') {
    ++i_;
    return fail(at(Code::UnexpectedEndOfHexEscape));
  }
  ++i_;
  auto n2 = hex4();
  if (!n2) return fail(std::move(n2.error()));
  if (*n2 < 0xdc00 || *n2 > 0xdfff) return fail(at(Code::LoneLeadingSurrogateInHexEscape));
  const uint32_t cp = ((static_cast<uint32_t>(*n1 - 0xd800) << 10) | (*n2 - 0xdc00)) + 0x10000;
  push_utf8(s, cp);
  return {};
}

// Plain runs are skipped using the stop table and are copied to scratch only once an escape
// appears. Without escapes, out views the input and scratch stays empty. high records any byte >=
// 0x80 seen in a plain run, so pure ASCII skips the UTF-8 check; escaped text comes from
// push_utf8.
JsonStatus Lexer::string(std::string& scratch, std::string_view& out, bool validate_utf8) {
  scratch.clear();
  size_t start = i_;
  bool copied = false;
  bool high = false;
  for (;;) {
    while (i_ < n_ && !kStop.stop[p_[i_]]) {
      high |= p_[i_] >= 0x80;
      ++i_;
    }
    if (i_ >= n_) return fail(at(Code::EofWhileParsingString));
    const uint8_t c = p_[i_];
    if (c == '"') {
      if (copied) {
        // The plain run after the last escape completes scratch before out views it.
        scratch.append(reinterpret_cast<const char*>(p_ + start), i_ - start);
        out = scratch;
      } else {
        out = std::string_view(reinterpret_cast<const char*>(p_ + start), i_ - start);
      }
      ++i_;
      // The index is already past the quote, so a UTF-8 error names the closing quote.
      if (validate_utf8 && high && !utf8_valid(out)) return fail(at(Code::InvalidUnicodeCodePoint));
      return {};
    }
    if (c == '\\') {
      // The run before the backslash is copied first, so escaped bytes land in order.
      scratch.append(reinterpret_cast<const char*>(p_ + start), i_ - start);
      copied = true;
      ++i_;
      if (auto st = escape(scratch, true); !st) return st;
      start = i_;
      continue;
    }
    // The only stop byte left is a control character below 0x20; it is consumed so that the error
    // names it.
    ++i_;
    return fail(at(Code::ControlCharacterWhileParsingString));
  }
}

// Runs the same scan as string() but keeps nothing. Escapes are checked without surrogate pairing,
// and UTF-8 is not validated. unused only absorbs what escape() appends.
JsonStatus Lexer::ignore_string() {
  std::string unused;
  for (;;) {
    while (i_ < n_ && !kStop.stop[p_[i_]]) ++i_;
    if (i_ >= n_) return fail(at(Code::EofWhileParsingString));
    const uint8_t c = p_[i_];
    if (c == '"') {
      ++i_;
      return {};
    }
    if (c == '\\') {
      ++i_;
      if (auto st = escape(unused, false); !st) return st;
      unused.clear();
      continue;
    }
    return fail(at(Code::ControlCharacterWhileParsingString));
  }
}

// Checks number grammar only, producing no value and doing no range check. At the end of input
// first is 0, which falls to InvalidNumber.
JsonStatus Lexer::ignore_number() {
  const uint8_t first = i_ < n_ ? p_[i_] : 0;
  // The first byte is consumed whatever it is, so an error names it.
  if (i_ < n_) ++i_;
  if (first == '0') {
    if (i_ < n_ && is_digit(p_[i_])) return fail(ahead(Code::InvalidNumber));
  } else if (first >= '1' && first <= '9') {
    while (i_ < n_ && is_digit(p_[i_])) ++i_;
  } else {
    return fail(at(Code::InvalidNumber));
  }
  if (i_ < n_ && p_[i_] == '.') {
    ++i_;
    const size_t digits = i_;
    while (i_ < n_ && is_digit(p_[i_])) ++i_;
    if (i_ == digits) return fail(ahead(Code::InvalidNumber));
  }
  if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
    ++i_;
    if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
    // d is 0 at the end of input, which fails is_digit.
    const uint8_t d = i_ < n_ ? p_[i_] : 0;
    if (i_ < n_) ++i_;
    if (!is_digit(d)) return fail(at(Code::InvalidNumber));
    while (i_ < n_ && is_digit(p_[i_])) ++i_;
  }
  return {};
}

// Skips one value without recursion: open containers are kept in a string rather than in call
// frames, and no nesting budget is taken. enclosing is the container that the next value belongs
// to (0 at top level). stack holds the containers around it, innermost last. Each round reads one
// value, handles the commas and closes after it, and inside an object reads the next key and
// colon.
JsonStatus Lexer::ignore_value() {
  std::string stack;  // open '[' and '{', innermost last
  char enclosing = 0;
  for (;;) {
    const int c = whitespace();
    if (c < 0) return fail(ahead(Code::EofWhileParsingValue));
    char frame = 0;
    switch (c) {
      case 'n':
        eat();
        if (auto st = ident("ull"); !st) return st;
        break;
      case 't':
        eat();
        if (auto st = ident("rue"); !st) return st;
        break;
      case 'f':
        eat();
        if (auto st = ident("alse"); !st) return st;
        break;
      case '-':
        eat();
        if (auto st = ignore_number(); !st) return st;
        break;
      case '"':
        eat();
        if (auto st = ignore_string(); !st) return st;
        break;
      case '[':
      case '{':
        // A container opened inside another pushes the outer one. At top level nothing is pushed,
        // so an empty stack at a close means the outermost value has ended.
        if (enclosing) stack += enclosing;
        enclosing = 0;
        eat();
        frame = static_cast<char>(c);
        break;
      default:
        if (is_digit(static_cast<uint8_t>(c))) {
          if (auto st = ignore_number(); !st) return st;
          break;
        }
        return fail(ahead(Code::ExpectedSomeValue));
    }
    bool accept_comma;
    if (frame) {
      // Just after '[' or '{' a comma is not allowed but a close is, so "[]" and "{}" end at once.
      accept_comma = false;
    } else if (enclosing) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!stack.empty()) {
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    } else {
      return {};
    }
    // A comma ends this loop so the next value can be read. A matching close pops back to the
    // outer container and looks for its comma or close. Any other byte right after an opening
    // bracket starts the first member.
    for (;;) {
      const int d = whitespace();
      if (d == ',' && accept_comma) {
        eat();
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        eat();
        // A close with an empty stack ends the outermost container, which is the whole value.
        if (stack.empty()) return {};
        frame = stack.back();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (d < 0)
        return fail(ahead(frame == '[' ? Code::EofWhileParsingList : Code::EofWhileParsingObject));
      if (accept_comma)
        return fail(ahead(frame == '[' ? Code::ExpectedListCommaOrEnd : Code::ExpectedObjectCommaOrEnd));
      // Reached only just after an opening bracket; the byte is left for the next round to read as
      // a value or key.
      break;
    }
    // Inside an object, each member starts with a string key and a colon before its value.
    if (frame == '{') {
      const int k = whitespace();
      if (k == '"') eat();
      else if (k < 0) return fail(ahead(Code::EofWhileParsingObject));
      else return fail(ahead(Code::KeyMustBeAString));
      if (auto st = ignore_string(); !st) return st;
      const int col = whitespace();
      if (col == ':') eat();
      else if (col < 0) return fail(ahead(Code::EofWhileParsingObject));
      else return fail(ahead(Code::ExpectedColon));
    }
    // The next value read belongs to frame.
    enclosing = frame;
  }
}

// Any byte other than whitespace after the value fails, and the error points at that byte.
JsonStatus Lexer::end() {
  if (whitespace() >= 0) return fail(ahead(Code::TrailingCharacters));
  return {};
}

// Eats the ']' where next_element() stopped. When a reader stopped before the end, a ',' followed
// by ']' reports TrailingComma, and anything else reports TrailingCharacters.
JsonStatus Lexer::end_seq() {
  const int c = whitespace();
  if (c == ']') {
    eat();
    return {};
  }
  if (c == ',') {
    eat();
    if (whitespace() == ']') return fail(ahead(Code::TrailingComma));
    return fail(ahead(Code::TrailingCharacters));
  }
  if (c < 0) return fail(ahead(Code::EofWhileParsingList));
  return fail(ahead(Code::TrailingCharacters));
}

JsonStatus Lexer::end_map() {
  const int c = whitespace();
  if (c == '}') {
    eat();
    return {};
  }
  // A comma here is reported as TrailingComma, whatever follows it.
  if (c == ',') return fail(ahead(Code::TrailingComma));
  if (c < 0) return fail(ahead(Code::EofWhileParsingObject));
  return fail(ahead(Code::TrailingCharacters));
}

JsonStatus Lexer::colon() {
  const int c = whitespace();
  if (c == ':') {
    eat();
    return {};
  }
  if (c < 0) return fail(ahead(Code::EofWhileParsingObject));
  return fail(ahead(Code::ExpectedColon));
}

// first is true before the first element and is cleared by this call. Between elements a comma is
// required and consumed, and the next byte must then start a value. "[1,]" fails with
// TrailingComma and "[1 2]" with ExpectedListCommaOrEnd. The ']' is left for end_seq().
JsonResult<bool> Lexer::next_element(bool& first) {
  int c = whitespace();
  if (c == ']') return false;
  if (c == ',' && !first) {
    eat();
    c = whitespace();
  } else if (c >= 0) {
    if (!first) return fail(ahead(Code::ExpectedListCommaOrEnd));
    first = false;
  } else {
    return fail(ahead(Code::EofWhileParsingList));
  }
  if (c == ']') return fail(ahead(Code::TrailingComma));
  if (c < 0) return fail(ahead(Code::EofWhileParsingValue));
  return true;
}

// Works like next_element() but stops at the key's opening quote, leaving it unconsumed.
// "{"a":1,}" fails with TrailingComma, and "{1:2}" fails with KeyMustBeAString.
JsonResult<bool> Lexer::next_key(bool& first) {
  int c = whitespace();
  if (c == '}') return false;
  if (c == ',' && !first) {
    eat();
    c = whitespace();
  } else if (c >= 0) {
    if (!first) return fail(ahead(Code::ExpectedObjectCommaOrEnd));
    first = false;
  } else {
    return fail(ahead(Code::EofWhileParsingObject));
  }
  if (c == '"') return true;
  if (c == '}') return fail(ahead(Code::TrailingComma));
  if (c < 0) return fail(ahead(Code::EofWhileParsingValue));
  return fail(ahead(Code::KeyMustBeAString));
}

namespace {
// Flags each member whose key already appeared earlier, so a first occurrence stays unmarked. Up
// to 16 members, each key is compared with the keys before it. Larger objects sort member indexes
// by key; stable_sort keeps equal keys in document order, so flagging each entry equal to its
// predecessor gives the same result in O(n log n).
void mark_duplicates(Object& o) {
  const size_t n = o.size();
  if (n < 2) return;
  if (n <= 16) {
    for (size_t i = 1; i < n; ++i)
      for (size_t j = 0; j < i; ++j)
        if (o[j].key == o[i].key) {
          o[i].duplicate = true;
          break;
        }
    return;
  }
  std::vector<uint32_t> idx(n);
  for (size_t i = 0; i < n; ++i) idx[i] = static_cast<uint32_t>(i);
  std::stable_sort(idx.begin(), idx.end(), [&](uint32_t a, uint32_t b) { return o[a].key < o[b].key; });
  for (size_t k = 1; k < n; ++k)
    if (o[idx[k]].key == o[idx[k - 1]].key) o[idx[k]].duplicate = true;
}
}  // namespace

// Builds the value at the read index into out, recursing for containers, each of which takes one
// level of the nesting budget. Elements collect in this depth's reused buffer and are then moved
// into a container reserved at the final size, which leaves the buffer empty but keeps its
// capacity.
JsonStatus Lexer::value(Value& out) {
  const int c = whitespace();
  if (c < 0) return fail(ahead(Code::EofWhileParsingValue));
  // Taken before the first byte is consumed, so the position names the value's first byte.
  const Position pos = here();
  switch (c) {
    case 'n':
      eat();
      if (auto st = ident("ull"); !st) return st;
      out = Value();
      break;
    case 't':
      eat();
      if (auto st = ident("rue"); !st) return st;
      out = Value(true);
      break;
    case 'f':
      eat();
      if (auto st = ident("alse"); !st) return st;
      out = Value(false);
      break;
    case '"': {
      eat();
      std::string_view s;
      if (auto st = string(scratch_, s); !st) return st;
      // The view may point into scratch_, which the next string read overwrites, so it is copied
      // now.
      out = Value(std::string(s));
      break;
    }
    case '[': {
      if (!take_level()) return fail(ahead(Code::RecursionLimitExceeded));
      eat();
      // Sized once: a buffer must not move while outer levels hold it.
      if (arrays_.empty()) arrays_.resize(max_depth_ + 1);
      // level_ counts the containers open in this call chain. It is decremented on every exit, so
      // the outer level finds its own buffer again.
      Array& buf = arrays_[level_++];
      buf.clear();
      bool first = true;
      for (;;) {
        auto more = next_element(first);
        if (!more) {
          --level_;
          return fail(std::move(more.error()));
        }
        if (!*more) break;
        buf.emplace_back();
        if (auto st = value(buf.back()); !st) {
          --level_;
          return st;
        }
      }
      --level_;
      give_level();
      // The loop stopped at ']', which end_seq() consumes.
      if (auto st = end_seq(); !st) return st;
      Array a;
      a.reserve(buf.size());
      for (auto& e : buf) a.push_back(std::move(e));
      buf.clear();
      out = Value(std::move(a));
      break;
    }
    case '{': {
      if (!take_level()) return fail(ahead(Code::RecursionLimitExceeded));
      eat();
      if (objects_.empty()) objects_.resize(max_depth_ + 1);
      Object& buf = objects_[level_++];
      buf.clear();
      bool first = true;
      // Errors break out of the loop instead of returning, so level_ is restored in one place
      // below.
      JsonStatus st;
      for (;;) {
        auto more = next_key(first);
        if (!more) {
          st = fail(std::move(more.error()));
          break;
        }
        if (!*more) break;
        eat();
        std::string_view key;
        if (st = string(scratch_, key); !st) break;
        // The key is copied into the member before colon() and value(), whose string reads may
        // overwrite scratch_.
        buf.emplace_back().key.assign(key);
        if (st = colon(); !st) break;
        // The member's value is written in place. Nested containers use the next level's buffer,
        // so buf does not grow meanwhile.
        if (st = value(buf.back().value); !st) break;
      }
      --level_;
      if (!st) return st;
      give_level();
      if (auto end = end_map(); !end) return end;
      Object o;
      o.reserve(buf.size());
      for (auto& m : buf) o.push_back(std::move(m));
      buf.clear();
      // Repeated keys are kept in document order and only flagged.
      mark_duplicates(o);
      out = Value(std::move(o));
      break;
    }
    default: {
      if (c == '-' || is_digit(static_cast<uint8_t>(c))) {
        if (c == '-') eat();
        Number num;
        // positive is false when a '-' was just consumed; number() then reads the digits after it.
        if (auto st = number(c != '-', num); !st) return st;
        switch (num.kind) {
          case Number::Kind::U64: out = Value(num.u); break;
          case Number::Kind::I64: out = Value(num.i); break;
          case Number::Kind::F64: out = Value(num.f); break;
        }
        break;
      }
      return fail(ahead(Code::ExpectedSomeValue));
    }
  }
  out.set_position(pos);
  return {};
}

// ---------------------------------------------------------------------------


ObjectKeys::ObjectKeys(UniqueState& state)
    : state_(state), first_(state.keys.size()), owned_(state.unescaped.size()) {}

// Drops the keys and copied strings this object added, so the enclosing object's tail is again the
// top of the shared stacks.
ObjectKeys::~ObjectKeys() {
  state_.keys.resize(first_);
  state_.unescaped.resize(owned_);
}

// This object's keys live on the shared stack from first_ on. Lookups are linear until 24 keys are
// held; after that a hash set built from them is used. A transient key is first copied into the
// deque, which keeps earlier strings in place as it grows at the end, so views of them stay valid.
bool ObjectKeys::add(std::string_view key, bool transient) {
  if (transient) key = state_.unescaped.emplace_back(key);
  auto& keys = state_.keys;
  if (hashed_) {
    if (!hashed_->insert(key).second) return false;
  } else {
    const auto begin = keys.begin() + static_cast<std::ptrdiff_t>(first_);
    if (std::find(begin, keys.end(), key) != keys.end()) return false;
    // Checked before push_back: with 24 keys already held, the set is built from them and then
    // takes the new key.
    if (keys.size() - first_ >= kLinearKeys) {
      hashed_.emplace(begin, keys.end());
      hashed_->insert(key);
    }
  }
  keys.push_back(key);
  return true;
}

// Walks one value, building nothing. When refuse_duplicates is set, each object key is checked
// against the earlier keys of the same object. Containers recurse, each taking one level of the
// budget.
JsonStatus unique_value(Lexer& lx, UniqueState& state) {
  const int c = lx.whitespace();
  if (c < 0) return fail(lx.ahead(Code::EofWhileParsingValue));
  switch (c) {
    case 'n': lx.eat(); return lx.ident("ull");
    case 't': lx.eat(); return lx.ident("rue");
    case 'f': lx.eat(); return lx.ident("alse");
    case '"': {
      lx.eat();
      std::string_view s;
      // The view is needed only for the checks; state.scratch is reused by every string read.
      return lx.string(state.scratch, s);
    }
    case '[': {
      if (!lx.take_level()) return fail(lx.ahead(Code::RecursionLimitExceeded));
      lx.eat();
      JsonStatus st;
      bool first = true;
      for (;;) {
        auto more = lx.next_element(first);
        if (!more) {
          st = fail(std::move(more.error()));
          break;
        }
        if (!*more) break;
        if (st = unique_value(lx, state); !st) break;
      }
      // The level is given back and end_seq() runs even after an error, but the earlier error is
      // the one returned. fix() gives a position to an error that carries none.
      lx.give_level();
      auto end = lx.end_seq();
      if (!st) return fail(lx.fix(std::move(st.error())));
      if (!end) return fail(lx.fix(std::move(end.error())));
      return {};
    }
    case '{': {
      if (!lx.take_level()) return fail(lx.ahead(Code::RecursionLimitExceeded));
      lx.eat();
      JsonStatus st;
      bool first = true;
      {
        ObjectKeys keys(state);
        for (;;) {
          auto more = lx.next_key(first);
          if (!more) {
            st = fail(std::move(more.error()));
            break;
          }
          if (!*more) break;
          lx.eat();
          std::string_view key;
          if (st = lx.string(state.scratch, key); !st) break;
          // A key that views state.scratch held escapes and will be overwritten by the next read,
          // so add() is told to copy it.
          if (state.refuse_duplicates && !keys.add(key, key.data() == state.scratch.data())) {
            st = fail(JsonError::custom("duplicate JSON key"));
            break;
          }
          if (st = lx.colon(); !st) break;
          if (st = unique_value(lx, state); !st) break;
        }
      }
      lx.give_level();
      auto end = lx.end_map();
      if (!st) return fail(lx.fix(std::move(st.error())));
      if (!end) return fail(lx.fix(std::move(end.error())));
      return {};
    }
    default:
      if (c == '-' || is_digit(static_cast<uint8_t>(c))) {
        if (c == '-') lx.eat();
        Number num;
        return lx.number(c != '-', num);
      }
      return fail(lx.ahead(Code::ExpectedSomeValue));
  }
}

}  // namespace quorvex::json::detail

namespace quorvex::json {

// Parses exactly one value, allowing only whitespace after it.
JsonResult<Value> parse(std::string_view text, ParseOptions options) {
  detail::Lexer lx(text, options.max_depth);
  Value v;
  if (auto st = lx.value(v); !st) return fail(std::move(st.error()));
  if (auto st = lx.end(); !st) return fail(std::move(st.error()));
  return v;
}

// For an object, keeps only the members whose keys are listed, in document order. Other members
// are walked by unique_value() with duplicate refusal off, which checks their syntax without
// building them. Any text that does not start with '{', after whitespace, falls back to parse().
JsonResult<Value> parse_members(std::string_view text, std::span<const std::string_view> keys, ParseOptions options) {
  detail::Lexer lx(text, options.max_depth);
  if (lx.whitespace() != '{') return parse(text, options);
  // The outer object takes one level, as value() would, so its members get the same budget.
  if (!lx.take_level()) return fail(lx.ahead(detail::Code::RecursionLimitExceeded));
  const Position pos = lx.here();
  lx.eat();
  Object kept;
  // skipped tracks no keys; its scratch serves every key read here.
  detail::UniqueState skipped(false);
  std::string& scratch = skipped.scratch;
  JsonStatus st;
  bool first = true;
  for (;;) {
    auto more = lx.next_key(first);
    if (!more) {
      st = fail(std::move(more.error()));
      break;
    }
    if (!*more) break;
    lx.eat();
    std::string_view key;
    if (st = lx.string(scratch, key); !st) break;
    const bool wanted = std::find(keys.begin(), keys.end(), key) != keys.end();
    // The name is copied before colon() and value(), either of which may overwrite scratch.
    std::string name = wanted ? std::string(key) : std::string();
    if (st = lx.colon(); !st) break;
    if (!wanted) {
      if (st = detail::unique_value(lx, skipped); !st) break;
      continue;
    }
    Value v;
    if (st = lx.value(v); !st) break;
    kept.push_back(Member{std::move(name), std::move(v)});
  }
  lx.give_level();
  if (!st) return fail(lx.fix(std::move(st.error())));
  if (auto end = lx.end_map(); !end) return fail(lx.fix(std::move(end.error())));
  if (auto end = lx.end(); !end) return fail(std::move(end.error()));
  // Only the kept members are checked for repeats and flagged.
  detail::mark_duplicates(kept);
  Value out(std::move(kept));
  out.set_position(pos);
  return out;
}

// Succeeds only for one value the lexer accepts, followed by nothing but whitespace, in which no
// object repeats a key. The nesting budget is fixed at 128.
JsonStatus check_unique_keys(std::string_view text) {
  detail::Lexer lx(text, 128);
  detail::UniqueState state(true);
  if (auto st = detail::unique_value(lx, state); !st) return st;
  return lx.end();
}

}  // namespace quorvex::json

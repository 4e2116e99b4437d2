#pragma once
// The byte-level reader of JSON text shared by the parser, the duplicate-key
// check and the text road of the record reader. Positions follow one rule:
// an error "at" the reader names the last byte consumed (column = bytes
// before the read index on its line); an error "ahead" names the next byte.
#include <bit>
#include <cstddef>
#include <cstring>
#include <deque>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "json.hpp"

namespace quorvex::json::detail {

enum class Code : uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

std::string_view code_text(Code c);

class Lexer {
 public:
  Lexer(std::string_view text, uint32_t max_depth)
      : p_(reinterpret_cast<const uint8_t*>(text.data())), n_(text.size()), depth_(max_depth), max_depth_(max_depth) {}

  size_t index() const { return i_; }
  bool eof() const { return i_ >= n_; }
  uint8_t byte() const { return p_[i_]; }
  void eat() { ++i_; }

  // Skips space, tab, LF and CR; the next byte or -1 at the end.
  int whitespace() {
    while (i_ < n_) {
      const uint8_t c = p_[i_];
      if (c > ' ') return c;
      if (c == ' ') {
        ++i_;
        skip_spaces();
      } else if (c == '\n') {
        ++i_;
        ++line_;
        line_start_ = i_;
        skip_spaces();
      } else if (c == '\t' || c == '\r') {
        ++i_;
      } else {
        return c;
      }
    }
    return -1;
  }

  Position position_of(size_t index) const;
  // Position of the value starting at the read index (cheap, for values).
  Position here() const {
    return Position{line_, static_cast<uint32_t>(i_ - line_start_ + 1)};
  }
  JsonError at(Code c) const;     // the last consumed byte
  JsonError ahead(Code c) const;  // the next byte
  // Gives an error without position the reader's place (last consumed byte).
  JsonError fix(JsonError e) const {
    if (!e.position().known()) e.set_position(position_of(i_));
    return e;
  }

  // The bytes after the first letter of true/false/null.
  JsonStatus ident(std::string_view rest);
  // A number; the minus sign, if any, is already consumed (positive false).
  JsonStatus number(bool positive, Number& out) {
    // Most numbers are short integers: up to eighteen digits fit in 63 bits
    // with room for the sign. Anything else takes the full reading.
    if (i_ < n_) {
      const uint8_t first = p_[i_];
      if (first >= '1' && first <= '9') {
        size_t k = i_ + 1;
        uint64_t sig = first - '0';
        const size_t limit = n_ - k < 17 ? n_ : k + 17;
        while (k < limit && static_cast<unsigned>(p_[k] - '0') < 10u) sig = sig * 10 + (p_[k++] - '0');
        if (k == n_ || !continues_number(p_[k])) {
          i_ = k;
          if (positive) {
            out.kind = Number::Kind::U64;
            out.u = sig;
          } else {
            out.kind = Number::Kind::I64;
            out.i = -static_cast<int64_t>(sig);
          }
          return {};
        }
      } else if (first == '0' && positive && (i_ + 1 == n_ || !continues_number(p_[i_ + 1]))) {
        ++i_;
        out.kind = Number::Kind::U64;
        out.u = 0;
        return {};
      }
    }
    return full_number(positive, out);
  }
  // A string; the opening quote is already consumed. The result views either
  // the input or `scratch`.
  JsonStatus string(std::string& scratch, std::string_view& out, bool validate_utf8 = true);
  // Skips one value (no nesting budget, no UTF-8 or range checks).
  JsonStatus ignore_value();
  // Parses one value into a tree (document order, repeated keys kept).
  JsonStatus value(Value& out);

  // The nesting budget: taking a level fails at zero.
  bool take_level() { return --depth_ != 0; }
  void give_level() { ++depth_; }

  // After the value: only whitespace may follow.
  JsonStatus end();
  // The closing bracket of an array whose reader has stopped.
  JsonStatus end_seq();
  // The closing brace of an object whose reader has stopped.
  JsonStatus end_map();
  // ':' between key and value.
  JsonStatus colon();
  // Array stepping: true at an element, false at ']' (not consumed).
  JsonResult<bool> next_element(bool& first);
  // Object stepping: true at a key's opening quote (not consumed), false at '}'.
  JsonResult<bool> next_key(bool& first);

 private:
  // A byte that would make the digits before it part of a longer number.
  static bool continues_number(uint8_t c) { return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E'; }
  JsonStatus full_number(bool positive, Number& out);
  // Skips a run of spaces (indentation) eight bytes at a time.
  void skip_spaces() {
    constexpr uint64_t kSpaces = 0x2020202020202020ULL;
    if constexpr (std::endian::native != std::endian::little) return;
    while (i_ + 8 <= n_) {
      uint64_t word;
      std::memcpy(&word, p_ + i_, 8);
      const uint64_t differ = word ^ kSpaces;
      if (differ) {
        i_ += static_cast<size_t>(std::countr_zero(differ)) / 8;
        return;
      }
      i_ += 8;
    }
  }
  JsonStatus ignore_number();
  JsonStatus ignore_string();
  JsonStatus escape(std::string& scratch, bool validate);
  JsonResult<uint16_t> hex4();

  // Reused element buffers, one per nesting level, so that containers are
  // built at their final size.
  std::vector<Array> arrays_;
  std::vector<Object> objects_;
  size_t level_ = 0;
  std::string scratch_;

  const uint8_t* p_;
  size_t n_;
  size_t i_ = 0;
  uint32_t line_ = 1;
  size_t line_start_ = 0;
  uint32_t depth_;
  uint32_t max_depth_;
};

// What the duplicate-key walk keeps: the keys of the objects open on the
// way down, one stack for all levels (each object owns its tail), and the
// keys that held escapes, which view no input text and so are kept here.
struct UniqueState {
  explicit UniqueState(bool refuse) : refuse_duplicates(refuse) {}
  bool refuse_duplicates;
  std::string scratch;
  std::vector<std::string_view> keys;
  std::deque<std::string> unescaped;
};

// The keys of one object, for as long as it is open.
class ObjectKeys {
 public:
  explicit ObjectKeys(UniqueState& state);
  ~ObjectKeys();
  ObjectKeys(const ObjectKeys&) = delete;
  ObjectKeys& operator=(const ObjectKeys&) = delete;
  // True when `key` had not been seen in this object yet. A `transient` key
  // views a buffer that the next read overwrites, and is copied.
  bool add(std::string_view key, bool transient);

 private:
  // Up to this many keys, a key is compared with each earlier one.
  static constexpr size_t kLinearKeys = 24;
  UniqueState& state_;
  size_t first_;
  size_t owned_;
  std::optional<std::unordered_set<std::string_view>> hashed_;
};

// Walks one value as check_unique_keys does (refusing repeated keys when the
// state says so), building nothing.
JsonStatus unique_value(Lexer& lx, UniqueState& state);

}  // namespace quorvex::json::detail

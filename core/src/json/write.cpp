// JSON text writers.
#include <charconv>
#include <cmath>

#include <algorithm>
#include <vector>

#include "threads.hpp"

#include "json.hpp"

namespace quorvex::json {

namespace {

// Bytes written as escapes: quote, backslash and the controls below 0x20.
struct EscapeTable {
  char code[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) code[c] = 'u';
    code[0x08] = 'b';
    code[0x09] = 't';
    code[0x0a] = 'n';
    code[0x0c] = 'f';
    code[0x0d] = 'r';
    code[static_cast<int>('"')] = '"';
    code[static_cast<int>('\\')] = '\\';
  }
};
constexpr EscapeTable kEscape;

template <class I>
void append_integer(std::string& out, I v) {
  // 24 bytes covers the 20 digits of the largest uint64 and the sign plus 19 digits of the
  // smallest int64.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

enum class FloatForm { Json, Canonical };

// Short arrays of integers (pixel runs, boxes) are laid out in one buffer.
constexpr size_t kShortIntegers = 8;

bool short_integers(const Array& a) {
  // Only 1 to 8 elements, all integers; a float or nested value makes the array go through the
  // general path.
  if (a.empty() || a.size() > kShortIntegers) return false;
  for (const Value& e : a)
    if (e.kind() != Kind::U64 && e.kind() != Kind::I64) return false;
  return true;
}

char* put_integer(char* p, const Value& e) {
  // 20 chars fits any uint64 (up to 20 digits) or int64 (sign plus 19 digits).
  return e.kind() == Kind::U64 ? std::to_chars(p, p + 20, e.as_u64()).ptr : std::to_chars(p, p + 20, e.as_i64()).ptr;
}

// The compact text of a short_integers array.
void append_short_integers(std::string& out, const Array& a) {
  // Two brackets plus 8 × (20 digits + comma) fits in 170 bytes. For example, [3,-1] is written as
  // "[3,-1]".
  char buf[2 + kShortIntegers * 21];
  char* p = buf;
  *p++ = '[';
  for (size_t i = 0; i < a.size(); ++i) {
    if (i) *p++ = ',';
    p = put_integer(p, a[i]);
  }
  *p++ = ']';
  out.append(buf, p);
}

// The pretty text of a short_integers array whose elements sit at `depth`.
void append_pretty_short_integers(std::string& out, const Array& a, size_t depth) {
  // Holds one comma, a newline and one number. Elements are indented to `depth` and the closing
  // bracket to depth - 1. For example, depth 2 and [1,2] give "[", "    1,", "    2" and "  ]" on
  // separate lines.
  char buf[kShortIntegers * 22];
  out += '[';
  for (size_t i = 0; i < a.size(); ++i) {
    char* p = buf;
    if (i) *p++ = ',';
    *p++ = '\n';
    out.append(buf, p);
    out.append(2 * depth, ' ');
    p = put_integer(buf, a[i]);
    out.append(buf, p);
  }
  out += '\n';
  out.append(2 * (depth - 1), ' ');
  out += ']';
}

// Arrays at least this long are written as parallel pieces; the pieces'
// own arrays are written in order.
constexpr size_t kParallelArray = 8;
// Caps the number of piece strings, and so the number of tasks, however long the array is.
constexpr size_t kMaxPieces = 256;

// Object members in document order, or in byte order of the keys with one
// member per key (what `sorted` would hold).
enum class Keys { Document, Sorted };

void append_compact(std::string& out, const Value& v, FloatForm form, bool parallel = false,
                    Keys keys = Keys::Document);

// The elements of an array, comma-separated, written in pieces side by side.
void append_compact_pieces(std::string& out, const Array& elements, FloatForm form, Keys keys) {
  const size_t n = elements.size();
  const size_t pieces = std::min(n, kMaxPieces);
  std::vector<std::string> text(pieces);
  threads::parallel_for_each(size_t{0}, pieces, [&](size_t p) {
    // Piece p covers indices p*n/pieces up to (p+1)*n/pieces. With n = 1000 and 256 pieces, piece
    // 0 covers 0..2 and piece 1 covers 3..6. Every element except index 0 gets a leading comma, so
    // joining the pieces in order matches the serial text.
    for (size_t i = p * n / pieces; i < (p + 1) * n / pieces; ++i) {
      if (i > 0) text[p] += ',';
      append_compact(text[p], elements[i], form, false, keys);
    }
  });
  for (const std::string& t : text) out += t;
}

void append_member(std::string& out, const Member& m, bool first, FloatForm form, bool parallel, Keys keys) {
  if (!first) out += ',';
  append_quoted_json(out, m.key);
  out += ':';
  append_compact(out, m.value, form, parallel, keys);
}

void append_compact(std::string& out, const Value& v, FloatForm form, bool parallel, Keys keys) {
  switch (v.kind()) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Kind::U64: append_integer(out, v.as_u64()); break;
    case Kind::I64: append_integer(out, v.as_i64()); break;
    case Kind::F64:
      // JSON has no NaN or infinity, so these are written as null.
      if (!std::isfinite(v.as_f64())) out += "null";
      else if (form == FloatForm::Json) text::append_json_number(out, v.as_f64());
      else text::append_canonical_number(out, v.as_f64());
      break;
    case Kind::String: append_quoted_json(out, v.as_string()); break;
    case Kind::Array: {
      // Checked before the parallel branch, so a short integer array is always written from one
      // buffer.
      if (short_integers(v.as_array())) {
        append_short_integers(out, v.as_array());
        break;
      }
      out += '[';
      if (parallel && v.as_array().size() >= kParallelArray) {
        append_compact_pieces(out, v.as_array(), form, keys);
        out += ']';
        break;
      }
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        append_compact(out, e, form, parallel, keys);
      }
      out += ']';
      break;
    }
    case Kind::Object: {
      out += '{';
      const Object& o = v.as_object();
      // With Keys::Sorted, only objects that are not strictly ascending need the sorted, last-wins
      // member list; ascending ones are written directly.
      if (keys == Keys::Sorted && !keys_ascending(o)) {
        const auto members = members_in_key_order(o);
        for (size_t i = 0; i < members.size(); ++i) append_member(out, *members[i], i == 0, form, parallel, keys);
      } else {
        for (size_t i = 0; i < o.size(); ++i) append_member(out, o[i], i == 0, form, parallel, keys);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

void append_quoted_json(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<uint8_t>(s[i]);
    const char code = kEscape.code[c];
    if (!code) continue;
    out.append(s.data() + start, i - start);
    out += '\\';
    if (code == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += code;
    }
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

std::string write_compact(const Value& v) {
  std::string out;
  append_compact(out, v, FloatForm::Json);
  return out;
}

std::string write_pretty(const Value& v) {
  std::string out;
  Writer w(out, Writer::Style::Pretty);
  // Lets long arrays in the tree be written as parallel pieces.
  w.parallel_ = true;
  w.value(v);
  return out;
}

std::string write_canonical(const Value& v) {
  std::string out;
  // Canonical text has keys in byte order with one member per key and '+' in positive exponents.
  append_compact(out, v, FloatForm::Canonical, true, Keys::Sorted);
  return out;
}

void append_canonical(std::string& out, const Value& v) {
  append_compact(out, v, FloatForm::Canonical, true, Keys::Sorted);
}

std::string write_compact_sorted(const Value& v) {
  std::string out;
  append_compact(out, v, FloatForm::Json, true, Keys::Sorted);
  return out;
}

void Writer::u64(uint64_t v) { append_integer(out_, v); }
void Writer::i64(int64_t v) { append_integer(out_, v); }

void Writer::f64(double v) {
  if (std::isfinite(v)) text::append_json_number(out_, v);
  else out_ += "null";
}

void Writer::f32(float v) {
  // The float overload uses the float exponent range -6..12 for plain notation.
  if (std::isfinite(v)) text::append_json_number(out_, v);
  else out_ += "null";
}

void Writer::string(std::string_view s) { append_quoted_json(out_, s); }

void Writer::newline_indent() {
  out_ += '\n';
  // The indent is 2 spaces × (base_depth_ + open containers), so nested Writers line up with their
  // parent.
  out_.append(2 * (static_cast<size_t>(base_depth_) + first_.size()), ' ');
}

void Writer::begin_object() {
  out_ += '{';
  // Each open container pushes a "nothing written yet" flag; key and element clear it.
  first_.push_back(true);
}

void Writer::key(std::string_view k) {
  // Every key except the first is preceded by a comma; the pretty style adds ": " after the key.
  if (!first_.back()) out_ += ',';
  first_.back() = false;
  if (style_ == Style::Pretty) newline_indent();
  append_quoted_json(out_, k);
  out_ += style_ == Style::Pretty ? ": " : ":";
}

void Writer::end_object() {
  const bool empty = first_.back();
  first_.pop_back();
  // An empty object stays "{}" on one line.
  if (style_ == Style::Pretty && !empty) newline_indent();
  out_ += '}';
}

void Writer::begin_array() {
  out_ += '[';
  first_.push_back(true);
}

// Must be called before each array value: begin_array, then element and value pairs, then
// end_array.
void Writer::element() {
  if (!first_.back()) out_ += ',';
  first_.back() = false;
  if (style_ == Style::Pretty) newline_indent();
}

void Writer::end_array() {
  const bool empty = first_.back();
  first_.pop_back();
  if (style_ == Style::Pretty && !empty) newline_indent();
  out_ += ']';
}

void Writer::pretty_array_in_parallel(const Array& elements) {
  begin_array();
  // Read after begin_array, so it counts the new level: the depth of the elements.
  const int depth = base_depth_ + static_cast<int>(first_.size());
  const size_t n = elements.size();
  const size_t pieces = std::min(n, kMaxPieces);
  std::vector<std::string> text(pieces);
  threads::parallel_for_each(size_t{0}, pieces, [&](size_t p) {
    std::string& s = text[p];
    for (size_t i = p * n / pieces; i < (p + 1) * n / pieces; ++i) {
      if (i > 0) s += ',';
      s += '\n';
      s.append(2 * static_cast<size_t>(depth), ' ');
      // Each piece writes into its own string through a Writer whose base depth is `depth`, so
      // nested indentation matches the serial output.
      Writer piece(s, Style::Pretty, depth);
      piece.value(elements[i]);
    }
  });
  for (const std::string& s : text) out_ += s;
  // Marks the array non-empty so end_array puts the closing bracket on its own line.
  first_.back() = false;
  end_array();
}

void Writer::value(const Value& v) {
  if (style_ == Style::Compact) {
    append_compact(out_, v, FloatForm::Json);
    return;
  }
  switch (v.kind()) {
    case Kind::Array:
      // At exactly 8 elements the parallel branch wins over the short-integer form when parallel_
      // is set.
      if (parallel_ && v.as_array().size() >= kParallelArray) {
        pretty_array_in_parallel(v.as_array());
        break;
      }
      if (short_integers(v.as_array())) {
        // The elements sit one level deeper than the current open containers.
        append_pretty_short_integers(out_, v.as_array(), static_cast<size_t>(base_depth_) + first_.size() + 1);
        break;
      }
      begin_array();
      for (const auto& e : v.as_array()) {
        element();
        value(e);
      }
      end_array();
      break;
    case Kind::Object:
      begin_object();
      // Members go out in stored order, with repeated keys written as they are.
      for (const auto& m : v.as_object()) {
        key(m.key);
        value(m.value);
      }
      end_object();
      break;
    default: append_compact(out_, v, FloatForm::Json); break;
  }
}

}  // namespace quorvex::json

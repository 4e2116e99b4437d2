// The JSON value, reader messages and number texts.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include "threads.hpp"

#include "json.hpp"

namespace quorvex::json {

// ---------------------------------------------------------------------------
// Errors.

JsonError JsonError::custom(std::string message) {
  // Only the message and the Data category are set; position_ and key_path_ keep their defaults.
  JsonError e;
  e.message_ = std::move(message);
  e.category_ = Category::Data;
  return e;
}

// Records where the reader stopped, with a category chosen by the caller.
JsonError JsonError::syntax(std::string message, Position at, Category category) {
  JsonError e;
  e.message_ = std::move(message);
  e.position_ = at;
  e.category_ = category;
  return e;
}

std::string JsonError::to_string() const {
  std::string out = message_;
  if (!key_path_.empty()) out += fmt::format(" for key `{}`", key_path_);
  if (position_.known()) out += fmt::format(" at line {} column {}", position_.line, position_.column);
  return out;
}

// ---------------------------------------------------------------------------
// Number texts.

namespace {

// Shortest round-trip digits d1..dn (no trailing zeros) and the decimal
// exponent E of d1.d2...dn x 10^E.
struct Shortest {
  bool negative = false;
  bool zero = false;
  // Holds the significant digits without the point; shortest round-trip digits of a double number
  // at most 17, so 32 chars is enough.
  char digits[32] = {};
  int n = 0;
  // Decimal exponent of the first digit, as in d1.d2...dn x 10^exp.
  int exp = 0;
};

template <class F>
Shortest shortest(F v) {
  // Calls to_chars in scientific form with no precision, which gives the shortest text that reads
  // back to the same value. The digits are then collected with the point skipped, stopping at 'e'.
  // For example, 1234.5 becomes "1.2345e+03", so digits is "12345", n is 5 and exp is 3.
  Shortest s;
  // signbit also catches -0.0, so negative zero keeps its minus sign in the output.
  s.negative = std::signbit(v);
  // Zero returns early with n = 0; callers print their own zero text instead of the digits.
  if (v == 0) {
    s.zero = true;
    return s;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  while (p < end && *p != 'e') {
    if (*p != '.') s.digits[s.n++] = *p;
    ++p;
  }
  while (s.n > 1 && s.digits[s.n - 1] == '0') --s.n;
  // from_chars does not accept a leading '+', so the plus sign of a positive exponent is skipped
  // before parsing.
  if (p < end) {
    ++p;  // 'e'
    int e = 0;
    std::from_chars(*p == '+' ? p + 1 : p, end, e);
    s.exp = e;
  }
  return s;
}

const char* nonfinite_text(double v) {
  // NaN is spelled the same whatever its sign bit; only infinities carry a sign.
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}

// Plain notation: all digits, padded with zeros, point where it falls.
// `point_zero` adds ".0" to whole values.
void append_plain(std::string& out, const Shortest& s, bool point_zero) {
  // Three cases follow. If the point falls at or after the last digit, the digits are padded with
  // zeros: "12" with exp 3 gives "1200", or "1200.0" with point_zero. A negative exp puts zeros
  // after "0.": "5" with exp -3 gives "0.005". Otherwise the point splits the digits: "12345" with
  // exp 1 gives "12.345".
  const int n = s.n, e = s.exp;
  if (e >= n - 1) {
    out.append(s.digits, n);
    out.append(static_cast<size_t>(e - n + 1), '0');
    if (point_zero) out += ".0";
  } else if (e < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-e - 1), '0');
    out.append(s.digits, n);
  } else {
    out.append(s.digits, static_cast<size_t>(e + 1));
    out += '.';
    out.append(s.digits + e + 1, static_cast<size_t>(n - e - 1));
  }
}

// The point appears only when there is more than one digit. The exponent has no leading zeros, and
// its '+' appears only with `plus`. For example, "15" with exp -7 gives "1.5e-7", and "1" with exp
// 20 and plus gives "1e+20".
void append_scientific(std::string& out, const Shortest& s, bool plus) {
  out += s.digits[0];
  if (s.n > 1) {
    out += '.';
    out.append(s.digits + 1, static_cast<size_t>(s.n - 1));
  }
  out += 'e';
  if (s.exp < 0) out += '-';
  else if (plus) out += '+';
  char buf[8];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::abs(s.exp));
  out.append(buf, r.ptr);
}

// One number form: its text for zero, whether whole values keep ".0",
// whether a positive exponent shows "+", and when plain notation is used.
template <class F, class PlainWhen>
void lay_out_into(std::string& out, F v, const char* zero, bool point_zero, bool plus, PlainWhen plain_when) {
  // Non-finite values skip the sign step because nonfinite_text already carries the sign.
  if (!std::isfinite(v)) {
    out += nonfinite_text(static_cast<double>(v));
    return;
  }
  const Shortest s = shortest(v);
  // The sign goes out before the zero check, so -0.0 comes out as "-0.0" or "-0".
  if (s.negative) out += '-';
  if (s.zero) {
    out += zero;
    return;
  }
  if (plain_when(s)) append_plain(out, s, point_zero);
  else append_scientific(out, s, plus);
}

template <class F, class PlainWhen>
std::string lay_out(F v, const char* zero, bool point_zero, bool plus, PlainWhen plain_when) {
  std::string out;
  lay_out_into(out, v, zero, point_zero, plus, plain_when);
  return out;
}

// JSON: plain for decimal exponents lo..hi, scientific otherwise.
template <class F>
void json_layout_into(std::string& out, F v, int lo, int hi, bool plus) {
  // Zero is "0.0" and whole values keep ".0". For json_number(double), 1e15 has exp 15 and prints
  // as "1000000000000000.0", while 1e16 prints as "1e16" (canonical: "1e+16"). Likewise 1e-5 gives
  // "0.00001" and 1e-6 gives "1e-6".
  lay_out_into(out, v, "0.0", true, plus, [&](const Shortest& s) { return s.exp >= lo && s.exp <= hi; });
}

template <class F>
std::string json_layout(F v, int lo, int hi, bool plus) {
  std::string out;
  json_layout_into(out, v, lo, hi, plus);
  return out;
}

template <class F>
std::string display_layout(F v) {
  // Always plain, with no ".0" and bare "0" for zero. So 1e20 prints as 1 followed by 20 zeros,
  // and 2.5 prints as "2.5".
  return lay_out(v, "0", false, false, [](const Shortest&) { return true; });
}

template <class F>
std::string structural_layout(F v) {
  // The choice rests on the magnitude of v, not on the digits' exponent. Values with 1e-4 <= |v| <
  // 1e16 are plain; others are scientific without '+'. So 0.0001 gives "0.0001" and 1e16 gives
  // "1e16".
  const F a = std::fabs(v);
  return lay_out(v, "0.0", true, false,
                 [&](const Shortest&) { return a < static_cast<F>(1e16) && a >= static_cast<F>(1e-4); });
}

// Code points shown escaped in the structural form of a string.
bool printable(uint32_t c) {
  // Rejects everything below 0x20 and the range 0x7f..0x9f.
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
  if (c == 0xa0 || c == 0xad || c == 0x1680 || (c >= 0x2000 && c <= 0x200f) || (c >= 0x2028 && c <= 0x202f) ||
      (c >= 0x205f && c <= 0x206f) || c == 0x3000 || c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb))
    return false;
  if (c >= 0x300 && c <= 0x36f) return false;  // combining marks
  if (c >= 0xd800 && c <= 0xdfff) return false;
  if (c >= 0xe000 && c <= 0xf8ff) return false;  // private use
  // Matches every code point whose low 16 bits are fffe or ffff, in any plane; for example,
  // 0x1fffe & 0xfffe is 0xfffe.
  if ((c & 0xfffe) == 0xfffe) return false;      // noncharacters
  // Everything from 0xf0000 upward is escaped.
  if (c >= 0xf0000) return false;
  return true;
}

// Decodes one UTF-8 sequence at s[i]; invalid bytes give U+FFFD, one byte long.
uint32_t decode_utf8(std::string_view s, size_t& i) {
  // Requires i < s.size(); advances i past what was consumed.
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // The lead byte sets the length: 0xf0 and above means 4, 0xe0 means 3, 0xc0 means 2. A stray
  // continuation byte (0x80..0xbf) gets 0 and becomes U+FFFD.
  int len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
  // A sequence cut short by the end of the input also yields U+FFFD. Only one byte is consumed, so
  // the following bytes are decoded afresh.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xfffd;
  }
  // The lead byte's payload mask is 0x7f >> len: 0x1f, 0x0f or 0x07. For example, C3 A9 gives 0xC3
  // & 0x1f = 3, then (3 << 6) | 0x29 = 0xE9.
  uint32_t cp = c & (0x7f >> len);
  for (int k = 1; k < len; ++k) {
    // A missing continuation byte also consumes just the lead byte, so the byte that broke the
    // sequence is read again as a new start.
    if ((b(i + k) & 0xc0) != 0x80) {
      ++i;
      return 0xfffd;
    }
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  i += len;
  return cp;
}

}  // namespace

namespace text {
// Plain notation is used for exponents -5..15; the float overload below narrows this to -6..12.
std::string json_number(double v) { return json_layout(v, -5, 15, false); }
std::string json_number(float v) { return json_layout(v, -6, 12, false); }
// Canonical forms write '+' in positive exponents. Their float overload uses the double range
// -5..15.
std::string canonical_number(double v) { return json_layout(v, -5, 15, true); }
std::string canonical_number(float v) { return json_layout(v, -5, 15, true); }
void append_json_number(std::string& out, double v) { json_layout_into(out, v, -5, 15, false); }
void append_json_number(std::string& out, float v) { json_layout_into(out, v, -6, 12, false); }
void append_canonical_number(std::string& out, double v) { json_layout_into(out, v, -5, 15, true); }
std::string display_number(double v) { return display_layout(v); }
std::string display_number(float v) { return display_layout(v); }
std::string structural_number(double v) { return structural_layout(v); }
std::string structural_number(float v) { return structural_layout(v); }

std::string quoted(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const size_t start = i;
    const uint32_t c = decode_utf8(s, i);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      // NUL gets its own short escape, "\0".
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (printable(c) && !(c == 0xfffd && i - start == 1 && static_cast<uint8_t>(s[start]) >= 0x80)) {
      out.append(s.substr(start, i - start));
    } else {
      out += fmt::format("\\u{{{:x}}}", c);
    }
  }
  out += '"';
  return out;
}
}  // namespace text

// ---------------------------------------------------------------------------
// Value.

void Value::destroy() noexcept {
  // Only string, array and object members own storage needing a destructor. Resetting kind_ to
  // Null means a later destroy or copy_from sees no live member.
  switch (kind_) {
    case Kind::String: u_.s.~basic_string(); break;
    case Kind::Array: u_.a.~Array(); break;
    case Kind::Object: u_.o.~Object(); break;
    default: break;
  }
  kind_ = Kind::Null;
}

void Value::copy_from(const Value& o) {
  // Requires that this holds no live string, array or object, because the placement new overwrites
  // without destroying. The scalar kinds copy through the u member.
  kind_ = o.kind_;
  datetime_ = o.datetime_;
  pos_ = o.pos_;
  switch (kind_) {
    case Kind::String: new (&u_.s) std::string(o.u_.s); break;
    case Kind::Array: new (&u_.a) Array(o.u_.a); break;
    case Kind::Object: new (&u_.o) Object(o.u_.o); break;
    default: u_.u = o.u_.u; break;
  }
}

// Has the same precondition as copy_from. kind_ must be set before move_heap, which switches on
// it.
void Value::move_from(Value&& o) noexcept {
  kind_ = o.kind_;
  datetime_ = o.datetime_;
  pos_ = o.pos_;
  move_heap(std::move(o));
}

Value::Value(const Value& other) : kind_(Kind::Null) { copy_from(other); }

// Switches on this->kind_, which move_from has already set to o's kind. The moved-from o keeps its
// kind and is cleaned up by its own destructor.
void Value::move_heap(Value&& o) noexcept {
  switch (kind_) {
    case Kind::String: new (&u_.s) std::string(std::move(o.u_.s)); break;
    case Kind::Array: new (&u_.a) Array(std::move(o.u_.a)); break;
    case Kind::Object: new (&u_.o) Object(std::move(o.u_.o)); break;
    default: u_.u = o.u_.u; break;
  }
}

// Copying into tmp first leaves *this untouched if the copy throws. After that, destroy and the
// noexcept move cannot fail.
Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value tmp(other);
    destroy();
    move_from(std::move(tmp));
  }
  return *this;
}

Value& Value::assign_over_heap(Value&& other) noexcept {
  // `other` may live inside this value: move it out first.
  Value tmp(std::move(other));
  // Destroying is safe only now, since tmp already owns other's contents.
  destroy();
  move_from(std::move(tmp));
  return *this;
}

double Value::as_double() const {
  switch (kind_) {
    // Integers above 2^53 are rounded, so 2^53 + 1 returns 2^53.
    case Kind::U64: return static_cast<double>(u_.u);
    case Kind::I64: return static_cast<double>(u_.i);
    case Kind::F64: return u_.f;
    // Non-numeric kinds give a quiet NaN instead of failing.
    default: return std::nan("");
  }
}

const Value* Value::find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  // Scans from the back so that, with repeated keys, the last one wins; map_view follows the same
  // rule.
  for (auto it = u_.o.rbegin(); it != u_.o.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

// The non-const overload reuses the const search.
Value* Value::find(std::string_view key) { return const_cast<Value*>(std::as_const(*this).find(key)); }

void Value::insert(std::string key, Value v) {
  // Replaces any non-object, and its contents, with Value::object().
  if (kind_ != Kind::Object) *this = Value::object();
  // The binary search keeps keys ascending only if they already were. For example, inserting "b"
  // into "a","c" gives "a","b","c"; an existing "b" would just have its value replaced.
  auto it = std::lower_bound(u_.o.begin(), u_.o.end(), key,
                             [](const Member& m, const std::string& k) { return m.key < k; });
  if (it != u_.o.end() && it->key == key) it->value = std::move(v);
  else u_.o.insert(it, Member{std::move(key), std::move(v)});
}

void Value::push(std::string key, Value v) {
  if (kind_ != Kind::Object) *this = Value::object();
  // Appends in document order with no search, so repeated keys can occur.
  u_.o.push_back(Member{std::move(key), std::move(v)});
}

bool keys_ascending(const Object& o) {
  for (size_t i = 1; i < o.size(); ++i)
    if (!(o[i - 1].key < o[i].key)) return false;
  return true;
}

namespace {
// Members in byte order of keys, the last of repeated keys.
std::vector<const Member*> map_view(const Object& o) {
  std::vector<const Member*> v;
  v.reserve(o.size());
  for (const auto& m : o) v.push_back(&m);
  // An object already strictly ascending has no duplicates, so the document order is returned as
  // it is.
  if (keys_ascending(o)) return v;
  // Stable sorting keeps document order within equal keys, so the last of each run is the last in
  // the document. For example, keys b, a, b' sort to a, b, b' and the loop keeps a and b'.
  std::stable_sort(v.begin(), v.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
  std::vector<const Member*> out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (i + 1 < v.size() && v[i + 1]->key == v[i]->key) continue;
    out.push_back(v[i]);
  }
  return out;
}
}  // namespace

bool operator==(const Value& a, const Value& b) {
  // Kinds must match, so U64 5 differs from I64 5. The datetime flag and position are not
  // compared.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return a.u_.b == b.u_.b;
    case Kind::U64: return a.u_.u == b.u_.u;
    case Kind::I64: return a.u_.i == b.u_.i;
    // Uses float ==, so NaN never equals itself and 0.0 equals -0.0.
    case Kind::F64: return a.u_.f == b.u_.f;
    case Kind::String: return a.u_.s == b.u_.s;
    case Kind::Array: return a.u_.a == b.u_.a;
    case Kind::Object: {
      // Objects are compared as maps: member order and shadowed duplicates do not matter.
      auto va = map_view(a.u_.o), vb = map_view(b.u_.o);
      if (va.size() != vb.size()) return false;
      for (size_t i = 0; i < va.size(); ++i)
        if (va[i]->key != vb[i]->key || !(va[i]->value == vb[i]->value)) return false;
      return true;
    }
  }
  return false;
}

// Stricter than ==. Floats compare by bit pattern, so -0.0 differs from 0.0 and a NaN equals one
// with the same bits. Objects compare member by member in stored order, duplicates included.
bool identical(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return a.as_bool() == b.as_bool();
    case Kind::U64: return a.as_u64() == b.as_u64();
    case Kind::I64: return a.as_i64() == b.as_i64();
    case Kind::F64: return std::bit_cast<uint64_t>(a.as_f64()) == std::bit_cast<uint64_t>(b.as_f64());
    case Kind::String: return a.as_string() == b.as_string();
    case Kind::Array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!identical(x[i], y[i])) return false;
      return true;
    }
    case Kind::Object: {
      const auto& x = a.as_object();
      const auto& y = b.as_object();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (x[i].key != y[i].key || !identical(x[i].value, y[i].value)) return false;
      return true;
    }
  }
  return false;
}

namespace {

// Arrays at least this long are sorted element by element in parallel; the
// elements' own arrays in order.
constexpr size_t kParallelArray = 8;

Value sorted_copy(const Value& v, bool parallel) {
  switch (v.kind()) {
    case Kind::Array: {
      const Array& in = v.as_array();
      Array a;
      // Each element is sorted in its own task with parallel set to false, so nested arrays are
      // handled serially inside a worker. The slots are sized first so each task writes only its
      // own index.
      if (parallel && in.size() >= kParallelArray) {
        a.resize(in.size());
        threads::parallel_for_each(size_t{0}, in.size(), [&](size_t i) { a[i] = sorted_copy(in[i], false); });
      } else {
        a.reserve(in.size());
        for (const auto& e : in) a.push_back(sorted_copy(e, parallel));
      }
      Value out(std::move(a));
      // The copy keeps the source position so later errors can still point at the original text.
      out.set_position(v.position());
      return out;
    }
    case Kind::Object: {
      const Object& in = v.as_object();
      Object o;
      o.reserve(in.size());
      if (keys_ascending(in)) {
        for (const Member& m : in) o.push_back(Member{m.key, sorted_copy(m.value, parallel)});
      } else {
        // With unsorted or repeated keys, map_view supplies key order with the last duplicate
        // kept.
        for (const Member* m : map_view(in)) o.push_back(Member{m->key, sorted_copy(m->value, parallel)});
      }
      Value out(std::move(o));
      out.set_position(v.position());
      return out;
    }
    default: return v;
  }
}

// What sorted makes of a value it may take apart.
void sort_in_place(Value& v) {
  if (v.is_array()) {
    for (Value& e : v.as_array()) sort_in_place(e);
    return;
  }
  if (!v.is_object()) return;
  Object& o = v.as_object();
  if (!keys_ascending(o)) {
    // Stable sort followed by keeping the last of each run of equal keys gives the same members as
    // map_view, but moved rather than copied.
    std::stable_sort(o.begin(), o.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    Object kept;
    kept.reserve(o.size());
    for (size_t i = 0; i < o.size(); ++i)
      if (i + 1 == o.size() || o[i + 1].key != o[i].key) kept.push_back(std::move(o[i]));
    o = std::move(kept);
  }
  for (Member& m : o) {
    // No key repeats after the step above, so every member's duplicate flag is cleared.
    m.duplicate = false;
    sort_in_place(m.value);
  }
}

}  // namespace

// Copies, and builds long arrays in parallel.
Value sorted(const Value& v) { return sorted_copy(v, true); }

// Takes ownership and reorders in place on one thread, with no copies.
Value sorted(Value&& v) {
  Value out(std::move(v));
  sort_in_place(out);
  return out;
}

std::vector<const Member*> members_in_key_order(const Object& o) { return map_view(o); }

// ---------------------------------------------------------------------------
// Messages.

Unexpected Unexpected::of(const Value& v) {
  using K = json::Kind;
  switch (v.kind()) {
    case K::Null: return null();
    case K::Bool: return boolean(v.as_bool());
    case K::U64: return unsigned_(v.as_u64());
    case K::I64: return signed_(v.as_i64());
    case K::F64: return floating(v.as_f64());
    // A string marked as a datetime is reported as "datetime", without its text.
    case K::String: return v.is_datetime() ? make(Kind::Datetime) : str(v.as_string());
    case K::Array: return seq();
    case K::Object: return map();
  }
  return null();
}

std::string Unexpected::to_string() const {
  switch (kind) {
    case Kind::Bool: return fmt::format("boolean `{}`", b ? "true" : "false");
    case Kind::Unsigned: return fmt::format("integer `{}`", u);
    case Kind::Signed: return fmt::format("integer `{}`", i);
    // Floats use the JSON number form, so 1e20 appears as "floating point `1e20`".
    case Kind::Float: return fmt::format("floating point `{}`", text::json_number(f));
    case Kind::Str: return "string " + text::quoted(s);
    case Kind::Null: return "null";
    case Kind::Seq: return "sequence";
    case Kind::Map: return "map";
    case Kind::Datetime: return "datetime";
  }
  return "null";
}

Unexpected Number::unexpected() const {
  switch (kind) {
    case Kind::U64: return Unexpected::unsigned_(u);
    case Kind::I64: return Unexpected::signed_(i);
    case Kind::F64: return Unexpected::floating(f);
  }
  return Unexpected::null();
}

namespace err {

std::string one_of(std::span<const std::string_view> names) {
  // One name gives "`a`", two give "`a` or `b`", and more give "one of `a`, `b`, `c`".
  // unknown_field and unknown_variant handle the empty case before calling this.
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

JsonError invalid_type(const Unexpected& found, std::string_view expected) {
  // For example, "invalid type: integer `5`, expected a string".
  return JsonError::custom(fmt::format("invalid type: {}, expected {}", found.to_string(), expected));
}
JsonError invalid_value(const Unexpected& found, std::string_view expected) {
  return JsonError::custom(fmt::format("invalid value: {}, expected {}", found.to_string(), expected));
}
JsonError invalid_length(size_t len, std::string_view expected) {
  return JsonError::custom(fmt::format("invalid length {}, expected {}", len, expected));
}
JsonError unknown_field(std::string_view field, std::span<const std::string_view> expected) {
  // An empty expected list gets its own wording instead of an empty "one of".
  if (expected.empty()) return JsonError::custom(fmt::format("unknown field `{}`, there are no fields", field));
  return JsonError::custom(fmt::format("unknown field `{}`, expected {}", field, one_of(expected)));
}
JsonError unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  if (expected.empty()) return JsonError::custom(fmt::format("unknown variant `{}`, there are no variants", variant));
  return JsonError::custom(fmt::format("unknown variant `{}`, expected {}", variant, one_of(expected)));
}
JsonError missing_field(std::string_view field) {
  return JsonError::custom(fmt::format("missing field `{}`", field));
}
JsonError duplicate_field(std::string_view field) {
  return JsonError::custom(fmt::format("duplicate field `{}`", field));
}

}  // namespace err

}  // namespace quorvex::json

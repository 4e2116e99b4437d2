#pragma once
// JSON for the whole core: the value type, a strict parser, the compact,
// pretty and canonical writers, the number texts, and the record toolkit
// through which every record of the system is read and written.
//
// Record toolkit in one page
// --------------------------
// A record is declared once, by a `describe` function found by argument
// dependent lookup; every reader and writer walks it:
//
//   struct Resource { std::string name, role; std::optional<std::string> sha256; };
//   template <class V> void describe(V& v, Resource& r) {
//     v.name("Resource");                  // "struct Resource", "... with 3 elements"
//     v.field("name", r.name);             // required
//     v.field("role", r.role);
//     v.field("sha256", r.sha256);         // optional: missing or null read as none
//   }
//
// Field options (combine with |): opt::defaulted (a missing key or position
// keeps the member's initial value), opt::nan_if_null (JSON null reads as NaN
// for a float member), opt::skip_if_none / opt::skip_if_empty (left out on
// write), opt::no_read / opt::no_write, opt::alias("other").
// Other field forms: v.field(key, m, options, skip_pred) leaves the field
// out on write when skip_pred(m) holds; v.field_with<MyCodec>(key, m) reads
// and writes the member through another codec.
// Record options: v.ignore_unknown_fields() (the default refuses keys the
// record does not define), v.tag("kind", r.kind, type_names) for internally
// tagged records whose fields depend on the tag value.
//
// Reading rules. They and their messages follow the conventions of serde,
// the Rust serialisation library ("invalid type: ..., expected ...",
// "missing field `x`"): the message texts are part of the output contract,
// since the records this system writes are also written and read by other
// tools that use that wording, and a refusal must read the same whichever
// tool made it. Keys in any order, a repeated key is "duplicate field", the
// first missing required field in declaration order is "missing field"; an
// optional member reads a missing key or null as none; a plain float refuses
// null; the positional form is an array of all fields in declaration order
// (defaulted ones may be left off), too short gives "invalid length i,
// expected struct X with N elements". Writers emit every field (none as
// null) unless a skip option says otherwise, and write non-finite floats as
// null.
//
// Enumerations get a name table found by lookup:
//   enum class Metric { Mean, P95 };
//   inline constexpr std::string_view kMetricNames[] = {"mean", "p95"};
//   constexpr std::span<const std::string_view> enum_names(Metric) { return kMetricNames; }
//
// Anything else gets a `json::Codec<T>` specialisation with
//   static JsonStatus read(Reader&, T&);     // reads exactly one value
//   static void write(Writer&, const T&);    // writes exactly one value
//   static Value to_value(const T&);
// A codec refuses a value by returning JsonError::custom(message) (or one of
// the json::err messages); the road adds its position. Buffered reading
// (tagged or untagged shapes, flattened records) goes through
// Reader::buffer and json::from_content.
//
// Roads: from_text (JSON text, positions, duplicate-field refusals),
// from_value (a parsed value; keys in byte order, last duplicate wins),
// from_toml (a TOML document). Writers: to_compact / to_pretty (declaration
// order) and to_value (objects byte-sorted: the generic value form).
#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "function_ref.hpp"

namespace quorvex::json {

// ---------------------------------------------------------------------------
// Errors of the JSON and TOML readers.

// A place in a source text: line counted from 1, column counted in bytes.
// line 0 means "no position".
struct Position {
  uint32_t line = 0;
  uint32_t column = 0;
  bool known() const { return line != 0; }
  friend bool operator==(const Position&, const Position&) = default;
};

class JsonError {
 public:
  enum class Category : uint8_t { Syntax, Data, Eof };

  JsonError() = default;
  // A data error without position (the road that reports it adds one).
  static JsonError custom(std::string message);
  static JsonError syntax(std::string message, Position at, Category category = Category::Syntax);

  const std::string& message() const { return message_; }
  Position position() const { return position_; }
  Category category() const { return category_; }
  // Dotted key path where a TOML read stopped (empty elsewhere).
  const std::string& key_path() const { return key_path_; }
  void set_position(Position p) { position_ = p; }
  void set_key_path(std::string path) { key_path_ = std::move(path); }

  // The message, then " for key `a.b`" (TOML) and " at line L column C" when known.
  std::string to_string() const;

  friend bool operator==(const JsonError&, const JsonError&) = default;

 private:
  std::string message_;
  std::string key_path_;
  Position position_;
  Category category_ = Category::Data;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;
using JsonStatus = std::expected<void, JsonError>;
inline std::unexpected<JsonError> fail(JsonError e) { return std::unexpected<JsonError>(std::move(e)); }

// ---------------------------------------------------------------------------
// Number texts. Each form is built from the shortest round-trip digits.
namespace text {
// JSON writer form: 0.1, 1.0, 1e16, 1.5e-7 (plain notation for exponents
// -5..15). Non-finite values give "NaN", "inf", "-inf" (messages only; the
// writers emit null).
std::string json_number(double v);
// Same layout at 32-bit precision (plain notation for exponents -6..12).
std::string json_number(float v);
// Canonical JSON form: as json_number but the exponent always signed (1e+16).
std::string canonical_number(double v);
// Canonical layout of the shortest digits that read back to the same 32-bit
// value (0.1f gives 0.1, 1e16f gives 1e+16, 2.0f gives 2.0).
std::string canonical_number(float v);
// The same texts appended to `out`.
void append_json_number(std::string& out, double v);
void append_json_number(std::string& out, float v);
void append_canonical_number(std::string& out, double v);
// Display form of numbers inside messages: shortest round trip, never an
// exponent, no ".0" on whole values (67, 0.1, 1e16 -> 10000000000000000),
// "inf", "-inf", "NaN".
std::string display_number(double v);
std::string display_number(float v);
// Structural form of values in diagnostic lines: ".0" on whole values,
// exponent (lower-case e, no plus) below 1e-4 and from 1e16 up.
std::string structural_number(double v);
std::string structural_number(float v);
// A text in double quotes with \" \\ \t \r \n \0 and \u{hex} for other
// control characters (the structural form of a string).
std::string quoted(std::string_view s);
}  // namespace text

// ---------------------------------------------------------------------------
// The JSON value.

enum class Kind : uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

class Value {
 public:
  Value() noexcept : kind_(Kind::Null) { u_.u = 0; }
  Value(std::nullptr_t) noexcept : Value() {}
  Value(bool b) noexcept : kind_(Kind::Bool) { u_.b = b; }
  // Integers: a negative value is I64, any other U64 (the number kind as written).
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I v) noexcept {
    if constexpr (std::is_signed_v<I>) {
      if (v < 0) {
        kind_ = Kind::I64;
        u_.i = static_cast<int64_t>(v);
        return;
      }
    }
    kind_ = Kind::U64;
    u_.u = static_cast<uint64_t>(v);
  }
  Value(double d) noexcept : kind_(Kind::F64) { u_.f = d; }
  // A 32-bit float becomes the double of exactly the same value.
  Value(float f) noexcept : kind_(Kind::F64) { u_.f = static_cast<double>(f); }
  Value(std::string s) : kind_(Kind::String) { new (&u_.s) std::string(std::move(s)); }
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(Array a) : kind_(Kind::Array) { new (&u_.a) Array(std::move(a)); }
  Value(Object o) : kind_(Kind::Object) { new (&u_.o) Object(std::move(o)); }
  static Value array() { return Value(Array{}); }
  static Value object() { return Value(Object{}); }
  static Value u64(uint64_t v) { return Value(v); }
  static Value i64(int64_t v) { return Value(v); }

  Value(const Value& other);
  Value(Value&& other) noexcept : kind_(other.kind_), datetime_(other.datetime_), pos_(other.pos_) {
    if (owns_heap()) move_heap(std::move(other));
    else u_.u = other.u_.u;
  }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept {
    if (this == &other) return *this;
    if (owns_heap()) return assign_over_heap(std::move(other));
    kind_ = other.kind_;
    datetime_ = other.datetime_;
    pos_ = other.pos_;
    if (owns_heap()) move_heap(std::move(other));
    else u_.u = other.u_.u;
    return *this;
  }
  ~Value() {
    if (owns_heap()) destroy();
  }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_number() const { return kind_ == Kind::U64 || kind_ == Kind::I64 || kind_ == Kind::F64; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  // Accessors; calling one for another kind is a programming error.
  bool as_bool() const { return u_.b; }
  uint64_t as_u64() const { return u_.u; }
  int64_t as_i64() const { return u_.i; }
  double as_f64() const { return u_.f; }
  // Any number as a double (integers converted).
  double as_double() const;
  const std::string& as_string() const { return u_.s; }
  std::string& as_string() { return u_.s; }
  const Array& as_array() const { return u_.a; }
  Array& as_array() { return u_.a; }
  const Object& as_object() const { return u_.o; }
  Object& as_object() { return u_.o; }

  // Object member lookup: the last member with this key, or nullptr.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Insert into an object kept in byte order of keys, replacing a present key
  // (a value that is not an object becomes an empty object first).
  void insert(std::string key, Value v);
  // Append a member at the end (document order), keys not checked.
  void push(std::string key, Value v);
  // Append an array element.
  void push_back(Value v) { u_.a.push_back(std::move(v)); }

  // Where the value began in its source text (parsed values only).
  Position position() const { return pos_; }
  void set_position(Position p) { pos_ = p; }
  // TOML date-times are carried as strings with this mark.
  bool is_datetime() const { return datetime_; }
  void set_datetime(bool d) { datetime_ = d; }

  // Content equality: numbers must have the same kind and value; objects are
  // compared as maps (byte order, the last of repeated keys).
  friend bool operator==(const Value& a, const Value& b);

 private:
  bool owns_heap() const { return kind_ == Kind::String || kind_ == Kind::Array || kind_ == Kind::Object; }
  void destroy() noexcept;
  void copy_from(const Value& other);
  void move_from(Value&& other) noexcept;
  void move_heap(Value&& other) noexcept;  // kind_ already set from other
  Value& assign_over_heap(Value&& other) noexcept;
  union U {
    U() {}
    ~U() {}
    bool b;
    uint64_t u;
    int64_t i;
    double f;
    std::string s;
    Array a;
    Object o;
  } u_;
  Kind kind_;
  bool datetime_ = false;
  Position pos_;
};

struct Member {
  std::string key;
  Value value;
  // Set by the parser when an earlier member of the same object has this key.
  bool duplicate = false;
  friend bool operator==(const Member& a, const Member& b) { return a.key == b.key && a.value == b.value; }
};

// A copy whose objects, at every depth, hold their members in byte order of
// the keys, one member per key (the last one given wins).
Value sorted(const Value& v);
// The same, made from `v` itself: objects already in key order stay as they
// are, nothing else is copied.
Value sorted(Value&& v);

// True when the keys strictly ascend in byte order: the object holds its
// members as `sorted` would (one per key, in key order).
bool keys_ascending(const Object& o);

// The members of `sorted` for one object, in its order, without copying.
std::vector<const Member*> members_in_key_order(const Object& o);

// True when both values write the same text: same kinds, object members in
// the same order, numbers of the same bits. (operator== ignores member order
// and takes 0 and -0 as equal.)
bool identical(const Value& a, const Value& b);

// ---------------------------------------------------------------------------
// Parsing and writing values.

struct ParseOptions {
  // The nesting level at which the parser refuses: with 128, 127 nested
  // arrays or objects are accepted and the 128th fails.
  uint32_t max_depth = 128;
};

// Strict RFC 8259 text (UTF-8 checked, whitespace = space, tab, LF, CR),
// exactly one value followed only by whitespace. Members keep document order
// and repeated keys (marked `duplicate`); every value keeps its position.
JsonResult<Value> parse(std::string_view text, ParseOptions options = {});

// Reads the text as parse does, refusing what parse refuses, but keeps of a
// top-level object only the members whose keys are listed (document order,
// repeated keys kept and marked); the other members are checked, not built.
// A top-level value that is no object is parsed whole.
JsonResult<Value> parse_members(std::string_view text, std::span<const std::string_view> keys,
                                ParseOptions options = {});

// Walks the text as one strict JSON value without building it and refuses an
// object that holds a key twice ("duplicate JSON key"), with positions.
JsonStatus check_unique_keys(std::string_view text);

// Document-order writers. Non-finite floats are written as null.
std::string write_compact(const Value& v);
std::string write_pretty(const Value& v);
// Canonical bytes: compact, keys in byte order at every depth, canonical
// number form.
std::string write_canonical(const Value& v);
// Appends the canonical bytes of `v` to `out`.
void append_canonical(std::string& out, const Value& v);
// The bytes of write_compact(sorted(v)), written straight from `v`.
std::string write_compact_sorted(const Value& v);

// Reads a TOML document into a value: tables become objects in the order the
// TOML library keeps them, integers U64/I64, floats F64 (non-finite kept),
// date-times strings marked is_datetime().
JsonResult<Value> toml_to_value(std::string_view toml_text);

// ---------------------------------------------------------------------------
// Writer: streams JSON text (compact or with two-space indentation).

class Writer {
 public:
  enum class Style : uint8_t { Compact, Pretty };
  // `depth` is the indentation level the first value starts at (pretty only).
  explicit Writer(std::string& out, Style style = Style::Compact, int depth = 0)
      : out_(out), style_(style), base_depth_(depth) {}

  Style style() const { return style_; }
  void null() { out_ += "null"; }
  void boolean(bool b) { out_ += b ? "true" : "false"; }
  void u64(uint64_t v);
  void i64(int64_t v);
  void f64(double v);  // null when not finite
  void f32(float v);   // 32-bit shortest digits; null when not finite
  void string(std::string_view s);
  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void element();  // before each array element
  void end_array();
  void value(const Value& v);  // members in their order

 private:
  void newline_indent();
  void pretty_array_in_parallel(const Array& elements);
  std::string& out_;
  Style style_;
  int base_depth_;
  std::vector<bool> first_;
  bool parallel_ = false;  // long arrays written in parallel pieces (write_pretty)

  friend std::string write_pretty(const Value& v);
};

// Appends the escaped string with its quotes (the escapes of every writer).
void append_quoted_json(std::string& out, std::string_view s);

// ---------------------------------------------------------------------------
// Reader messages (the serde-style vocabulary).

// What a reader found, for "invalid type" and "invalid value" messages.
struct Unexpected {
  enum class Kind : uint8_t { Bool, Unsigned, Signed, Float, Str, Null, Seq, Map, Datetime };
  Kind kind = Kind::Null;
  bool b = false;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string_view s{};
  static Unexpected make(Kind k) {
    Unexpected x;
    x.kind = k;
    return x;
  }
  static Unexpected boolean(bool v) { auto x = make(Kind::Bool); x.b = v; return x; }
  static Unexpected unsigned_(uint64_t v) { auto x = make(Kind::Unsigned); x.u = v; return x; }
  static Unexpected signed_(int64_t v) { auto x = make(Kind::Signed); x.i = v; return x; }
  static Unexpected floating(double v) { auto x = make(Kind::Float); x.f = v; return x; }
  static Unexpected str(std::string_view v) { auto x = make(Kind::Str); x.s = v; return x; }
  static Unexpected null() { return make(Kind::Null); }
  static Unexpected seq() { return make(Kind::Seq); }
  static Unexpected map() { return make(Kind::Map); }
  static Unexpected of(const Value& v);
  // "string \"abc\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
  std::string to_string() const;
};

namespace err {
JsonError invalid_type(const Unexpected& found, std::string_view expected);
JsonError invalid_value(const Unexpected& found, std::string_view expected);
JsonError invalid_length(size_t len, std::string_view expected);
JsonError unknown_field(std::string_view field, std::span<const std::string_view> expected);
JsonError unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
JsonError missing_field(std::string_view field);
JsonError duplicate_field(std::string_view field);
// "one of `a`, `b`, `c`" / "`a` or `b`" / "`a`".
std::string one_of(std::span<const std::string_view> names);
}  // namespace err

// ---------------------------------------------------------------------------
// Reader: one value source (JSON text, a JSON value, buffered content or a
// TOML document). Codecs call these operations; each refuses a value of
// another JSON type with "invalid type: ..., expected <expected>".

// The callbacks of the reader operations (function_ref.hpp).
using quorvex::FunctionRef;

struct Number {
  enum class Kind : uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  Unexpected unexpected() const;
};

// A field or variant name as found; `index` is set instead of `text` when a
// buffered value names a variant by its position.
struct Identifier {
  std::string_view text;
  std::optional<uint64_t> index;
};

class Reader;

class SeqAccess {
 public:
  // Positions the reader at the next element (true) or at the end (false).
  virtual JsonResult<bool> next() = 0;
  // Elements taken so far.
  virtual size_t taken() const = 0;

 protected:
  ~SeqAccess() = default;
};

class MapAccess {
 public:
  // The next key (true), or the end of the object (false).
  virtual JsonResult<bool> next_key(std::string& key) = 0;
  // Positions the reader at the value of the key just read.
  virtual JsonStatus value() = 0;
  // Skips the value of the key just read.
  virtual JsonStatus skip_value() = 0;

 protected:
  ~MapAccess() = default;
};

class Reader {
 public:
  enum class Road : uint8_t { Text, Value, Content, Toml };
  virtual ~Reader() = default;
  virtual Road road() const = 0;

  // The JSON type of the next value (text: fails on malformed text; the
  // text road tells numbers only as U64 for a digit and I64 for '-').
  virtual JsonResult<Kind> peek() = 0;
  // True when the next value is a TOML date-time (read as its text where a
  // string is expected).
  virtual bool next_is_datetime() { return false; }

  virtual JsonStatus read_bool(std::string_view expected, FunctionRef<JsonStatus(bool)> visit) = 0;
  virtual JsonStatus read_number(std::string_view expected, FunctionRef<JsonStatus(const Number&)> visit) = 0;
  virtual JsonStatus read_string(std::string_view expected, FunctionRef<JsonStatus(std::string_view)> visit) = 0;
  // A field or variant name: a string (buffered content also gives an index
  // for a non-negative integer).
  virtual JsonStatus read_identifier(std::string_view expected, FunctionRef<JsonStatus(const Identifier&)> visit) = 0;
  // Consumes the next value when it is null and says so; otherwise leaves it.
  virtual JsonResult<bool> read_null() = 0;
  // Null only ("unit").
  virtual JsonStatus read_unit(std::string_view expected) = 0;
  // An array. After `body` returns, elements it left are refused: in text as
  // trailing characters, from a value as "invalid length N, expected fewer
  // elements in array", from buffered content as "... M elements in sequence";
  // a TOML road ignores them.
  virtual JsonStatus read_seq(std::string_view expected, FunctionRef<JsonStatus(SeqAccess&)> body) = 0;
  // An object.
  virtual JsonStatus read_map(std::string_view expected, FunctionRef<JsonStatus(MapAccess&)> body) = 0;
  // An object (keyed) or an array (positional); anything else is refused.
  virtual JsonStatus read_struct(std::string_view expected, FunctionRef<JsonStatus(MapAccess&)> keyed,
                                 FunctionRef<JsonStatus(SeqAccess&)> positional) = 0;
  // A unit variant of an enumeration: a string, or a one-member object whose
  // value is null (TOML: an empty table). Every road refuses the other shapes
  // with the same words: an object with no member or several as "invalid
  // value: map, expected map with a single key" (whatever its first key),
  // a value of another type as "invalid type: ..., expected string or map".
  virtual JsonStatus read_enum(FunctionRef<JsonStatus(const Identifier&)> variant) = 0;
  // Copies the next value as buffered content (document order, repeated keys kept).
  virtual JsonStatus buffer(Value& out) = 0;
  // Skips the next value.
  virtual JsonStatus skip() = 0;
  // Refuses the next value whatever it is: "invalid type: <found>, expected <expected>".
  virtual JsonStatus refuse(std::string_view expected) = 0;

 protected:
  Reader() = default;
};

// ---------------------------------------------------------------------------
// Field options.

struct FieldOptions {
  bool defaulted = false;     // missing key / position keeps the member's initial value
  bool nan_if_null = false;   // null reads as NaN (float members)
  bool skip_if_none = false;  // an empty optional is left out on write
  bool skip_if_empty = false; // an empty string, list or map is left out on write
  bool no_read = false;       // never read; keeps its initial value; not a known key
  bool no_write = false;      // never written
  std::string_view alias{};   // a second accepted key
  constexpr FieldOptions operator|(const FieldOptions& o) const {
    FieldOptions r = *this;
    r.defaulted |= o.defaulted;
    r.nan_if_null |= o.nan_if_null;
    r.skip_if_none |= o.skip_if_none;
    r.skip_if_empty |= o.skip_if_empty;
    r.no_read |= o.no_read;
    r.no_write |= o.no_write;
    if (!o.alias.empty()) r.alias = o.alias;
    return r;
  }
};

namespace opt {
inline constexpr FieldOptions defaulted{.defaulted = true};
inline constexpr FieldOptions nan_if_null{.nan_if_null = true};
inline constexpr FieldOptions skip_if_none{.skip_if_none = true};
inline constexpr FieldOptions skip_if_empty{.skip_if_empty = true};
inline constexpr FieldOptions no_read{.no_read = true};
inline constexpr FieldOptions no_write{.no_write = true};
constexpr FieldOptions alias(std::string_view name) { return FieldOptions{.alias = name}; }
}  // namespace opt

// ---------------------------------------------------------------------------
// Codecs.

template <class T, class Enable = void>
struct Codec;  // specialise for custom types

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

namespace detail {
class FieldTable;
template <class T>
concept Described = requires(FieldTable& v, T& t) { describe(v, t); };
template <class E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) {
  { enum_names(e) } -> std::convertible_to<std::span<const std::string_view>>;
};
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, int64_t>) return "i64";
  else if constexpr (std::is_unsigned_v<T>) return sizeof(T) == 8 ? "u64" : "u32";
  else return sizeof(T) == 8 ? "i64" : "i32";
}
JsonStatus read_integer(Reader& r, std::string_view name, int64_t min, uint64_t max, uint64_t& u, int64_t& i, bool& neg);
JsonStatus read_f64(Reader& r, double& out);
JsonStatus read_f32(Reader& r, float& out);
JsonStatus read_std_string(Reader& r, std::string& out);
// Matches a variant identifier against the wire names; index or unknown-variant error.
JsonResult<size_t> match_variant(const Identifier& id, std::span<const std::string_view> names);
}  // namespace detail

template <>
struct Codec<bool> {
  static JsonStatus read(Reader& r, bool& out) {
    return r.read_bool("a boolean", [&](bool b) -> JsonStatus {
      out = b;
      return {};
    });
  }
  static void write(Writer& w, const bool& v) { w.boolean(v); }
  static Value to_value(const bool& v) { return Value(v); }
};

template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
struct Codec<I> {
  static JsonStatus read(Reader& r, I& out) {
    uint64_t u = 0;
    int64_t i = 0;
    bool neg = false;
    auto st = detail::read_integer(r, detail::int_name<I>(), static_cast<int64_t>(std::numeric_limits<I>::min()),
                                   static_cast<uint64_t>(std::numeric_limits<I>::max()), u, i, neg);
    if (!st) return st;
    out = neg ? static_cast<I>(i) : static_cast<I>(u);
    return {};
  }
  static void write(Writer& w, const I& v) {
    if constexpr (std::is_signed_v<I>) w.i64(v);
    else w.u64(v);
  }
  static Value to_value(const I& v) { return Value(v); }
};

template <>
struct Codec<double> {
  static JsonStatus read(Reader& r, double& out) { return detail::read_f64(r, out); }
  static void write(Writer& w, const double& v) { w.f64(v); }
  static Value to_value(const double& v) { return std::isfinite(v) ? Value(v) : Value(); }
};

template <>
struct Codec<float> {
  static JsonStatus read(Reader& r, float& out) { return detail::read_f32(r, out); }
  static void write(Writer& w, const float& v) { w.f32(v); }
  static Value to_value(const float& v) { return std::isfinite(v) ? Value(v) : Value(); }
};

template <>
struct Codec<std::string> {
  static JsonStatus read(Reader& r, std::string& out) { return detail::read_std_string(r, out); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static Value to_value(const std::string& v) { return Value(v); }
};

template <>
struct Codec<Value> {
  // Any JSON value; objects end up in byte order of keys, last repeat wins.
  static JsonStatus read(Reader& r, Value& out);
  static void write(Writer& w, const Value& v) { w.value(v); }
  static Value to_value(const Value& v) { return sorted(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static JsonStatus read(Reader& r, std::optional<T>& out) {
    auto null = r.read_null();
    if (!null) return fail(std::move(null.error()));
    if (*null) {
      out.reset();
      return {};
    }
    T v{};
    auto st = Codec<T>::read(r, v);
    if (!st) return st;
    out = std::move(v);
    return {};
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) Codec<T>::write(w, *v);
    else w.null();
  }
  static Value to_value(const std::optional<T>& v) { return v ? Codec<T>::to_value(*v) : Value(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static JsonStatus read(Reader& r, std::vector<T>& out) {
    out.clear();
    return r.read_seq("a sequence", [&](SeqAccess& seq) -> JsonStatus {
      for (;;) {
        auto more = seq.next();
        if (!more) return fail(std::move(more.error()));
        if (!*more) return {};
        T v{};
        auto st = Codec<T>::read(r, v);
        if (!st) return st;
        out.push_back(std::move(v));
      }
    });
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) {
      w.element();
      Codec<T>::write(w, e);
    }
    w.end_array();
  }
  static Value to_value(const std::vector<T>& v) {
    Array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(Codec<T>::to_value(e));
    return Value(std::move(a));
  }
};

namespace detail {
std::string array_length_text(size_t n);
}

namespace detail {
// Reads exactly N elements, each with `Element::read`.
template <class Element, class T, size_t N>
JsonStatus read_fixed_array(Reader& r, std::array<T, N>& out) {
  static const std::string expected = array_length_text(N);
  return r.read_seq(expected, [&](SeqAccess& seq) -> JsonStatus {
    for (size_t i = 0; i < N; ++i) {
      auto more = seq.next();
      if (!more) return fail(std::move(more.error()));
      if (!*more) return fail(err::invalid_length(i, expected));
      auto st = Element::read(r, out[i]);
      if (!st) return st;
    }
    return {};
  });
}
}  // namespace detail

template <class T, size_t N>
struct Codec<std::array<T, N>> {
  static JsonStatus read(Reader& r, std::array<T, N>& out) { return detail::read_fixed_array<Codec<T>>(r, out); }
  static void write(Writer& w, const std::array<T, N>& v) {
    w.begin_array();
    for (const auto& e : v) {
      w.element();
      Codec<T>::write(w, e);
    }
    w.end_array();
  }
  static Value to_value(const std::array<T, N>& v) {
    Array a;
    a.reserve(N);
    for (const auto& e : v) a.push_back(Codec<T>::to_value(e));
    return Value(std::move(a));
  }
};

// A float read by the null-reads-as-NaN rule where opt::nan_if_null cannot
// reach: the elements of a fixed array (`field_with<NanF64Array<N>>`).
struct NanF64 {
  static JsonStatus read(Reader& r, double& out) {
    auto null = r.read_null();
    if (!null) return fail(std::move(null.error()));
    if (*null) {
      out = std::numeric_limits<double>::quiet_NaN();
      return {};
    }
    return Codec<double>::read(r, out);
  }
};

template <size_t N>
struct NanF64Array {
  static JsonStatus read(Reader& r, std::array<double, N>& out) { return detail::read_fixed_array<NanF64>(r, out); }
  static void write(Writer& w, const std::array<double, N>& v) { Codec<std::array<double, N>>::write(w, v); }
  static Value to_value(const std::array<double, N>& v) { return Codec<std::array<double, N>>::to_value(v); }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static JsonStatus read(Reader& r, std::pair<A, B>& out) {
    constexpr std::string_view expected = "a tuple of size 2";
    return r.read_seq(expected, [&](SeqAccess& seq) -> JsonStatus {
      auto more = seq.next();
      if (!more) return fail(std::move(more.error()));
      if (!*more) return fail(err::invalid_length(0, expected));
      if (auto st = Codec<A>::read(r, out.first); !st) return st;
      more = seq.next();
      if (!more) return fail(std::move(more.error()));
      if (!*more) return fail(err::invalid_length(1, expected));
      return Codec<B>::read(r, out.second);
    });
  }
  static void write(Writer& w, const std::pair<A, B>& v) {
    w.begin_array();
    w.element();
    Codec<A>::write(w, v.first);
    w.element();
    Codec<B>::write(w, v.second);
    w.end_array();
  }
  static Value to_value(const std::pair<A, B>& v) {
    Array a;
    a.reserve(2);
    a.push_back(Codec<A>::to_value(v.first));
    a.push_back(Codec<B>::to_value(v.second));
    return Value(std::move(a));
  }
};

// Maps from text: iterated and written in byte order of keys; a repeated key
// read from text keeps its last value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static JsonStatus read(Reader& r, std::map<std::string, T>& out) {
    out.clear();
    return r.read_map("a map", [&](MapAccess& map) -> JsonStatus {
      std::string key;
      for (;;) {
        auto more = map.next_key(key);
        if (!more) return fail(std::move(more.error()));
        if (!*more) return {};
        if (auto st = map.value(); !st) return st;
        T v{};
        auto st = Codec<T>::read(r, v);
        if (!st) return st;
        out.insert_or_assign(key, std::move(v));
      }
    });
  }
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
  static Value to_value(const std::map<std::string, T>& v) {
    Object o;
    o.reserve(v.size());
    for (const auto& [k, e] : v) o.push_back(Member{k, Codec<T>::to_value(e)});
    return Value(std::move(o));
  }
};

// Enumerations with a name table (unit variants, externally named).
template <class E>
  requires detail::NamedEnum<E>
struct Codec<E> {
  static std::span<const std::string_view> names() { return enum_names(E{}); }
  static JsonStatus read(Reader& r, E& out) {
    return r.read_enum([&](const Identifier& id) -> JsonStatus {
      auto idx = detail::match_variant(id, names());
      if (!idx) return fail(std::move(idx.error()));
      out = static_cast<E>(*idx);
      return {};
    });
  }
  static std::string_view name_of(E v) {
    auto n = names();
    auto i = static_cast<size_t>(v);
    return i < n.size() ? n[i] : std::string_view{};
  }
  static void write(Writer& w, const E& v) { w.string(name_of(v)); }
  static Value to_value(const E& v) { return Value(std::string(name_of(v))); }
};

// ---------------------------------------------------------------------------
// Describe visitors (used through the record codec below).

namespace detail {

// One declared field, type-erased for the readers.
struct FieldSlot {
  std::string_view name;
  FieldOptions options;
  void* target = nullptr;
  JsonStatus (*read)(Reader&, void* target, const FieldOptions&) = nullptr;
  bool missing_is_none = false;  // an optional member: a missing key reads as none
  void (*set_none)(void* target) = nullptr;
  bool seen = false;
};

// The reader's view of a record: its name, unknown-key policy, fields, tag.
class FieldTable {
 public:
  void name(std::string_view n) { name_ = n; }
  void ignore_unknown_fields() { deny_unknown_ = false; }

  template <class M>
  void field(std::string_view key, M& member, FieldOptions options = {}) {
    field_with<Codec<M>>(key, member, options);
  }
  template <class M, class Pred>
  void field(std::string_view key, M& member, FieldOptions options, Pred&&) {
    field_with<Codec<M>>(key, member, options);
  }
  template <class C, class M>
  void field_with(std::string_view key, M& member, FieldOptions options = {}) {
    if (options.no_read) return;
    FieldSlot s;
    s.name = key;
    s.options = options;
    s.target = &member;
    s.read = &read_slot<C, M>;
    if constexpr (is_optional<M>::value) {
      if constexpr (std::is_same_v<C, Codec<M>>) {
        s.missing_is_none = true;
        s.set_none = [](void* t) { static_cast<M*>(t)->reset(); };
      }
    }
    slots_.push_back(s);
  }
  template <class E>
  void tag(std::string_view key, E& value, std::span<const std::string_view> type_names) {
    tag_key_ = key;
    tag_target_ = &value;
    tag_names_ = Codec<E>::names();
    tag_type_names_ = type_names;
    tag_set_ = [](void* t, size_t i) { *static_cast<E*>(t) = static_cast<E>(i); };
    tag_get_ = [](const void* t) { return static_cast<size_t>(*static_cast<const E*>(t)); };
  }

  // Implementation side (json.cpp).
  std::string_view record_name() const { return name_; }
  bool deny_unknown() const { return deny_unknown_; }
  std::vector<FieldSlot>& slots() { return slots_; }
  bool tagged() const { return tag_target_ != nullptr; }
  std::string_view tag_key() const { return tag_key_; }
  std::span<const std::string_view> tag_names() const { return tag_names_; }
  std::span<const std::string_view> tag_type_names() const { return tag_type_names_; }
  void set_tag(size_t i) { tag_set_(tag_target_, i); }
  size_t tag_index() const { return tag_get_(tag_target_); }
  void clear_fields() { slots_.clear(); }

 private:
  template <class C, class M>
  static JsonStatus read_slot(Reader& r, void* target, const FieldOptions& options) {
    M& m = *static_cast<M*>(target);
    if constexpr (std::is_floating_point_v<M>) {
      if (options.nan_if_null) {
        auto null = r.read_null();
        if (!null) return fail(std::move(null.error()));
        if (*null) {
          m = std::numeric_limits<M>::quiet_NaN();
          return {};
        }
      }
    }
    return C::read(r, m);
  }
  std::string_view name_;
  bool deny_unknown_ = true;
  std::vector<FieldSlot> slots_;
  std::string_view tag_key_;
  void* tag_target_ = nullptr;
  std::span<const std::string_view> tag_names_;
  std::span<const std::string_view> tag_type_names_;
  void (*tag_set_)(void*, size_t) = nullptr;
  size_t (*tag_get_)(const void*) = nullptr;
};

// Reads a record whose table has been filled; `redescribe` refills the table
// after a tag value is known. `expected` is what a value of another type is
// told it should have been (record_expected of the table when left empty).
JsonStatus read_record(Reader& r, FieldTable& table, FunctionRef<void(FieldTable&)> redescribe,
                       std::string_view expected = {});
// "struct Name", or "internally tagged enum Name" for a tagged record.
std::string record_expected(const FieldTable& table);

template <class M>
bool is_empty_member(const M& m) {
  if constexpr (is_optional<M>::value) return !m.has_value();
  else if constexpr (requires { m.empty(); }) return m.empty();
  else return false;
}

template <class M>
bool skipped(const M& m, const FieldOptions& o) {
  if (o.no_write) return true;
  if constexpr (is_optional<M>::value) {
    if (o.skip_if_none && !m.has_value()) return true;
  }
  if (o.skip_if_empty && is_empty_member(m)) return true;
  return false;
}

// The writers' view of a record: each field that is not skipped goes to
// `Derived::emit<Codec>(key, member)`, the tag first.
template <class Derived>
class FieldWriter {
 public:
  void name(std::string_view) {}
  void ignore_unknown_fields() {}
  template <class M>
  void field(std::string_view key, M& member, FieldOptions options = {}) {
    field_with<Codec<M>>(key, member, options);
  }
  template <class M, class Pred>
  void field(std::string_view key, M& member, FieldOptions options, Pred&& skip) {
    if (skip(static_cast<const M&>(member))) return;
    field_with<Codec<M>>(key, member, options);
  }
  template <class C, class M>
  void field_with(std::string_view key, M& member, FieldOptions options = {}) {
    if (skipped(member, options)) return;
    static_cast<Derived*>(this)->template emit<C>(key, static_cast<const M&>(member));
  }
  template <class E>
  void tag(std::string_view key, E& value, std::span<const std::string_view>) {
    static_cast<Derived*>(this)->template emit<Codec<E>>(key, static_cast<const E&>(value));
  }
};

// Writes the fields of a record as JSON text, in declaration order.
class TextFields : public FieldWriter<TextFields> {
 public:
  explicit TextFields(Writer& w) : w_(w) {}
  template <class C, class M>
  void emit(std::string_view key, const M& member) {
    w_.key(key);
    C::write(w_, member);
  }

 private:
  Writer& w_;
};

// Builds the generic value of a record: an object in byte order of keys.
class ValueFields : public FieldWriter<ValueFields> {
 public:
  explicit ValueFields(Value& obj) : obj_(obj) {}
  template <class C, class M>
  void emit(std::string_view key, const M& member) {
    obj_.insert(std::string(key), C::to_value(member));
  }

 private:
  Value& obj_;
};

}  // namespace detail

// Records declared with `describe`.
template <class T>
  requires detail::Described<T>
struct Codec<T> {
  static JsonStatus read(Reader& r, T& out) {
    out = T{};
    detail::FieldTable table;
    describe(table, out);
    // The name a record gives its table does not change from read to read.
    static const std::string expected = detail::record_expected(table);
    return detail::read_record(r, table, [&](detail::FieldTable& t) { describe(t, out); }, expected);
  }
  static void write(Writer& w, const T& v) {
    w.begin_object();
    detail::TextFields f(w);
    describe(f, const_cast<T&>(v));
    w.end_object();
  }
  static Value to_value(const T& v) {
    Value obj = Value::object();
    detail::ValueFields f(obj);
    describe(f, const_cast<T&>(v));
    return obj;
  }
};

// ---------------------------------------------------------------------------
// Entry points.

namespace detail {
JsonStatus run_text(std::string_view text, FunctionRef<JsonStatus(Reader&)> body);
JsonStatus run_text_unique(std::string_view text, FunctionRef<JsonStatus(Reader&)> body);
JsonStatus run_value(const Value& v, FunctionRef<JsonStatus(Reader&)> body);
JsonStatus run_content(const Value& v, FunctionRef<JsonStatus(Reader&)> body);
JsonStatus run_toml(std::string_view toml_text, FunctionRef<JsonStatus(Reader&)> body);
}  // namespace detail

// JSON text: one value followed only by whitespace ("trailing characters").
template <class T>
JsonStatus from_text(std::string_view text, T& out) {
  return detail::run_text(text, [&](Reader& r) { return Codec<T>::read(r, out); });
}
template <class T>
JsonResult<T> from_text(std::string_view text) {
  T out{};
  auto st = from_text(text, out);
  if (!st) return fail(std::move(st.error()));
  return out;
}

// JSON text read in one walk that also refuses, as check_unique_keys does, an
// object holding a key twice anywhere in the text. A refusal is the one
// check_unique_keys gives, or else the one from_text gives.
template <class T>
JsonStatus from_text_unique(std::string_view text, T& out) {
  return detail::run_text_unique(text, [&](Reader& r) { return Codec<T>::read(r, out); });
}

// A parsed JSON value: keys taken in byte order, a repeated key's last value.
template <class T>
JsonStatus from_value(const Value& v, T& out) {
  return detail::run_value(v, [&](Reader& r) { return Codec<T>::read(r, out); });
}
template <class T>
JsonResult<T> from_value(const Value& v) {
  T out{};
  auto st = from_value(v, out);
  if (!st) return fail(std::move(st.error()));
  return out;
}

// Buffered content (a value in document order, repeated keys kept, no
// positions): what tagged and untagged readers replay.
template <class T>
JsonStatus from_content(const Value& v, T& out) {
  return detail::run_content(v, [&](Reader& r) { return Codec<T>::read(r, out); });
}

// A TOML document read as T.
template <class T>
JsonStatus from_toml(std::string_view toml_text, T& out) {
  return detail::run_toml(toml_text, [&](Reader& r) { return Codec<T>::read(r, out); });
}
template <class T>
JsonResult<T> from_toml(std::string_view toml_text) {
  T out{};
  auto st = from_toml(toml_text, out);
  if (!st) return fail(std::move(st.error()));
  return out;
}

// Declaration-order text.
template <class T>
void write_compact(const T& v, std::string& out) {
  Writer w(out, Writer::Style::Compact);
  Codec<T>::write(w, v);
}
template <class T>
std::string to_compact(const T& v) {
  std::string out;
  write_compact(v, out);
  return out;
}
// Two spaces per level, ": " after keys; `depth` is the starting level.
template <class T>
void write_pretty(const T& v, std::string& out, int depth = 0) {
  Writer w(out, Writer::Style::Pretty, depth);
  Codec<T>::write(w, v);
}
template <class T>
std::string to_pretty(const T& v) {
  std::string out;
  write_pretty(v, out);
  return out;
}
// The generic value form: objects in byte order of keys at every depth.
template <class T>
Value to_value(const T& v) {
  return Codec<T>::to_value(v);
}

}  // namespace quorvex::json

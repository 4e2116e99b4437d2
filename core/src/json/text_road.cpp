// Reading records straight from JSON text. Errors that a codec raises
// without a position take the reader's place at the end of the innermost
// read that saw them (after a container's closing byte, or after the key
// and blanks where a member was refused).
#include <algorithm>
#include <optional>

#include "json/lexer.hpp"

namespace quorvex::json::detail {

namespace {

class TextRoad final : public Reader, private SeqAccess, private MapAccess {
 public:
  // A road that refuses repeated keys walks every byte as check_unique_keys
  // does: skipped values are checked in full and buffered ones for repeats.
  TextRoad(std::string_view text, bool refuse_repeated_keys)
      : lx_(text, 128), unique_(refuse_repeated_keys) {}

  Lexer& lexer() { return lx_; }
  Road road() const override { return Road::Text; }

  JsonResult<Kind> peek() override {
    const int c = lx_.whitespace();
    if (c < 0) return fail(lx_.ahead(Code::EofWhileParsingValue));
    switch (c) {
      case 'n': return Kind::Null;
      case 't':
      case 'f': return Kind::Bool;
      case '"': return Kind::String;
      case '[': return Kind::Array;
      case '{': return Kind::Object;
      case '-': return Kind::I64;
      default:
        if (c >= '0' && c <= '9') return Kind::U64;
        return fail(lx_.ahead(Code::ExpectedSomeValue));
    }
  }

  JsonStatus read_bool(std::string_view expected, FunctionRef<JsonStatus(bool)> visit) override {
    const int c = lx_.whitespace();
    if (c < 0) return fail(lx_.ahead(Code::EofWhileParsingValue));
    JsonStatus st;
    if (c == 't' || c == 'f') {
      lx_.eat();
      st = lx_.ident(c == 't' ? "rue" : "alse");
      if (st) st = visit(c == 't');
    } else {
      st = invalid(expected);
    }
    return fixed(std::move(st));
  }

  JsonStatus read_number(std::string_view expected, FunctionRef<JsonStatus(const Number&)> visit) override {
    const int c = lx_.whitespace();
    if (c < 0) return fail(lx_.ahead(Code::EofWhileParsingValue));
    JsonStatus st;
    if (c == '-' || (c >= '0' && c <= '9')) {
      if (c == '-') lx_.eat();
      Number n;
      st = lx_.number(c != '-', n);
      if (st) st = visit(n);
    } else {
      st = invalid(expected);
    }
    return fixed(std::move(st));
  }

  JsonStatus read_string(std::string_view expected, FunctionRef<JsonStatus(std::string_view)> visit) override {
    const int c = lx_.whitespace();
    if (c < 0) return fail(lx_.ahead(Code::EofWhileParsingValue));
    JsonStatus st;
    if (c == '"') {
      lx_.eat();
      std::string_view s;
      st = lx_.string(scratch_, s);
      if (st) st = visit(s);
    } else {
      st = invalid(expected);
    }
    return fixed(std::move(st));
  }

  JsonStatus read_identifier(std::string_view expected, FunctionRef<JsonStatus(const Identifier&)> visit) override {
    return read_string(expected, [&](std::string_view s) { return visit(Identifier{s, std::nullopt}); });
  }

  JsonResult<bool> read_null() override {
    if (lx_.whitespace() != 'n') return false;
    lx_.eat();
    if (auto st = lx_.ident("ull"); !st) return fail(std::move(st.error()));
    return true;
  }

  JsonStatus read_unit(std::string_view expected) override {
    const int c = lx_.whitespace();
    if (c < 0) return fail(lx_.ahead(Code::EofWhileParsingValue));
    if (c == 'n') {
      lx_.eat();
      return lx_.ident("ull");
    }
    return fixed(invalid(expected));
  }

  JsonStatus read_seq(std::string_view expected, FunctionRef<JsonStatus(SeqAccess&)> body) override {
    const int c = lx_.whitespace();
    if (c < 0) return fail(lx_.ahead(Code::EofWhileParsingValue));
    if (c != '[') return fixed(invalid(expected));
    return fixed(seq(body));
  }

  JsonStatus read_map(std::string_view expected, FunctionRef<JsonStatus(MapAccess&)> body) override {
    const int c = lx_.whitespace();
    if (c < 0) return fail(lx_.ahead(Code::EofWhileParsingValue));
    if (c != '{') return fixed(invalid(expected));
    return fixed(map(body));
  }

  JsonStatus read_struct(std::string_view expected, FunctionRef<JsonStatus(MapAccess&)> keyed,
                         FunctionRef<JsonStatus(SeqAccess&)> positional) override {
    const int c = lx_.whitespace();
    if (c < 0) return fail(lx_.ahead(Code::EofWhileParsingValue));
    if (c == '[') return fixed(seq(positional));
    if (c == '{') return fixed(map(keyed));
    return fixed(invalid(expected));
  }

  JsonStatus read_enum(FunctionRef<JsonStatus(const Identifier&)> variant) override {
    const int c = lx_.whitespace();
    if (c == '"') return read_identifier("variant identifier", variant);
    if (c < 0) return fail(lx_.ahead(Code::EofWhileParsingValue));
    // A value of another type is refused as from a parsed value.
    if (c != '{') return fixed(invalid("string or map"));
    // An object names a variant only when it has exactly one member. The
    // parsed-value road sees the member count before the name, so the whole
    // object is read first and its name and unit value are judged after:
    // both roads then refuse an empty or a longer object alike, whatever its
    // first key. Each refusal keeps the place where its part was read.
    size_t members = 0;
    std::string name;
    Position name_end;
    JsonError unit_error;
    bool unit_refused = false;
    auto st = map([&](MapAccess&) -> JsonStatus {
      std::string key;
      for (;;) {
        auto more = next_key(key);
        if (!more) return fail(std::move(more.error()));
        if (!*more) return {};
        if (++members > 1) {
          if (auto skipped = skip_value(); !skipped) return skipped;
          continue;
        }
        name = std::move(key);
        name_end = lx_.position_of(lx_.index());
        if (auto colon = value(); !colon) return colon;
        if (auto unit = read_unit_kept("unit", unit_error, unit_refused); !unit) return unit;
      }
    });
    if (!st) return st;
    if (members != 1) return fixed(fail(err::invalid_value(Unexpected::map(), "map with a single key")));
    if (auto named = variant(Identifier{name, std::nullopt}); !named) {
      if (!named.error().position().known()) named.error().set_position(name_end);
      return named;
    }
    if (unit_refused) return fail(std::move(unit_error));
    return {};
  }

  JsonStatus buffer(Value& out) override {
    if (auto st = lx_.value(out); !st) return st;
    if (unique_.refuse_duplicates && has_repeat(out)) return fail(lx_.fix(JsonError::custom(std::string(kRepeatedKey))));
    return {};
  }
  JsonStatus skip() override { return unique_.refuse_duplicates ? unique_value(lx_, unique_) : lx_.ignore_value(); }
  JsonStatus refuse(std::string_view expected) override {
    const int c = lx_.whitespace();
    if (c < 0) return fail(lx_.ahead(Code::EofWhileParsingValue));
    return fixed(invalid(expected));
  }

 private:
  // SeqAccess
  JsonResult<bool> next() override {
    auto more = lx_.next_element(first_);
    if (more && *more) ++taken_;
    return more;
  }
  size_t taken() const override { return taken_; }

  // MapAccess
  JsonResult<bool> next_key(std::string& key) override {
    auto more = lx_.next_key(first_);
    if (!more || !*more) return more;
    lx_.eat();
    std::string_view k;
    if (auto st = lx_.string(scratch_, k); !st) return fail(std::move(st.error()));
    if (keys_ && !keys_->add(k, k.data() == scratch_.data())) return fail(lx_.fix(JsonError::custom(std::string(kRepeatedKey))));
    key.assign(k);
    return true;
  }
  JsonStatus value() override { return lx_.colon(); }
  JsonStatus skip_value() override {
    if (auto st = lx_.colon(); !st) return st;
    return skip();
  }

  // True when an object anywhere in `v` holds a key twice.
  static bool has_repeat(const Value& v) {
    if (v.is_array())
      return std::ranges::any_of(v.as_array(), [](const Value& e) { return has_repeat(e); });
    if (v.is_object())
      return std::ranges::any_of(v.as_object(), [](const Member& m) { return m.duplicate || has_repeat(m.value); });
    return false;
  }

  JsonStatus fixed(JsonStatus st) const {
    if (st) return st;
    return fail(lx_.fix(std::move(st.error())));
  }

  // Reads a unit value. A value of another type is consumed whole and its
  // refusal (placed where the value ended) is kept in `refusal` with
  // `refused` set; faults of the text itself fail the read.
  JsonStatus read_unit_kept(std::string_view expected, JsonError& refusal, bool& refused) {
    const int c = lx_.whitespace();
    if (c < 0) return fail(lx_.ahead(Code::EofWhileParsingValue));
    if (c == 'n') {
      lx_.eat();
      return lx_.ident("ull");
    }
    auto st = invalid(expected);
    if (st) return st;
    if (st.error().category() != JsonError::Category::Data) return st;
    refusal = lx_.fix(std::move(st.error()));
    refused = true;
    if (c == '[' || c == '{') return skip();
    return {};
  }

  // The refusal of a value of another type: scalars are consumed first.
  JsonStatus invalid(std::string_view expected) {
    const int c = lx_.whitespace();
    switch (c) {
      case 'n':
        lx_.eat();
        if (auto st = lx_.ident("ull"); !st) return st;
        return fail(err::invalid_type(Unexpected::null(), expected));
      case 't':
      case 'f':
        lx_.eat();
        if (auto st = lx_.ident(c == 't' ? "rue" : "alse"); !st) return st;
        return fail(err::invalid_type(Unexpected::boolean(c == 't'), expected));
      case '"': {
        lx_.eat();
        std::string_view s;
        if (auto st = lx_.string(scratch_, s); !st) return st;
        return fail(err::invalid_type(Unexpected::str(s), expected));
      }
      case '[': return fail(err::invalid_type(Unexpected::seq(), expected));
      case '{': return fail(err::invalid_type(Unexpected::map(), expected));
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          if (c == '-') lx_.eat();
          Number n;
          if (auto st = lx_.number(c != '-', n); !st) return st;
          return fail(err::invalid_type(n.unexpected(), expected));
        }
        return fail(lx_.ahead(Code::ExpectedSomeValue));
    }
  }

  JsonStatus seq(FunctionRef<JsonStatus(SeqAccess&)> body) {
    if (!lx_.take_level()) return fail(lx_.ahead(Code::RecursionLimitExceeded));
    lx_.eat();
    const bool saved_first = first_;
    const size_t saved_taken = taken_;
    first_ = true;
    taken_ = 0;
    auto st = body(*this);
    first_ = saved_first;
    taken_ = saved_taken;
    lx_.give_level();
    auto end = lx_.end_seq();
    if (!st) return st;
    return end;
  }

  JsonStatus map(FunctionRef<JsonStatus(MapAccess&)> body) {
    if (!lx_.take_level()) return fail(lx_.ahead(Code::RecursionLimitExceeded));
    lx_.eat();
    const bool saved_first = first_;
    first_ = true;
    std::optional<ObjectKeys> keys;
    ObjectKeys* const saved_keys = keys_;
    if (unique_.refuse_duplicates) keys_ = &keys.emplace(unique_);
    auto st = body(*this);
    keys_ = saved_keys;
    keys.reset();
    first_ = saved_first;
    lx_.give_level();
    auto end = lx_.end_map();
    if (!st) return st;
    return end;
  }

  static constexpr std::string_view kRepeatedKey = "duplicate JSON key";

  Lexer lx_;
  std::string scratch_;
  bool first_ = true;
  size_t taken_ = 0;
  UniqueState unique_;
  ObjectKeys* keys_ = nullptr;  // the innermost open object's keys (refusing road)
};

JsonStatus run_road(std::string_view text, bool refuse_repeated_keys, FunctionRef<JsonStatus(Reader&)> body) {
  TextRoad road(text, refuse_repeated_keys);
  if (auto st = body(road); !st) return st;
  return road.lexer().end();
}

}  // namespace

JsonStatus run_text(std::string_view text, FunctionRef<JsonStatus(Reader&)> body) {
  return run_road(text, false, body);
}

JsonStatus run_text_unique(std::string_view text, FunctionRef<JsonStatus(Reader&)> body) {
  if (run_road(text, true, body)) return {};
  // A refusal is told as the two separate walks tell it: a fault of the
  // duplicate-key check first, then the reader's own.
  if (auto unique = check_unique_keys(text); !unique) return unique;
  return run_road(text, false, body);
}

}  // namespace quorvex::json::detail

// Reading records through their field tables.
#include <algorithm>

#include <fmt/format.h>

#include "json.hpp"

namespace quorvex::json {

// The buffered value goes into a local first, so `out` is assigned only when buffering succeeds; a
// failed read leaves `out` unchanged.
JsonStatus Codec<Value>::read(Reader& r, Value& out) {
  Value v;
  if (auto st = r.buffer(v); !st) return st;
  out = sorted(v);
  return {};
}

namespace detail {

// For example, n = 3 gives "an array of length 3".
std::string array_length_text(size_t n) { return fmt::format("an array of length {}", n); }

// Serves both signed and unsigned targets through one range check. A value that fits in [min, max]
// is stored either in `u` with `neg` false (zero or above) or in `i` with `neg` true (below zero),
// so the caller must pick the output by `neg`. For example, with min -128 and max 127: -5 gives i
// = -5 and neg true, while 200 and -200 both fail as invalid values.
JsonStatus read_integer(Reader& r, std::string_view name, int64_t min, uint64_t max, uint64_t& u, int64_t& i,
                        bool& neg) {
  return r.read_number(name, [&](const Number& n) -> JsonStatus {
    switch (n.kind) {
      case Number::Kind::U64:
        if (n.u <= max) {
          u = n.u;
          neg = false;
          return {};
        }
        return fail(err::invalid_value(Unexpected::unsigned_(n.u), name));
      case Number::Kind::I64:
        // An I64 that is zero or positive is treated like an unsigned number and lands in `u`.
        if (n.i >= 0 && static_cast<uint64_t>(n.i) <= max) {
          u = static_cast<uint64_t>(n.i);
          neg = false;
          return {};
        }
        // Unsigned targets pass a `min` that is not negative, so every negative number fails this
        // test and falls through to the invalid-value error.
        if (n.i < 0 && min < 0 && n.i >= min) {
          i = n.i;
          neg = true;
          return {};
        }
        return fail(err::invalid_value(Unexpected::signed_(n.i), name));
      // A float is refused as the wrong type even when it holds a whole number, such as 3.0.
      case Number::Kind::F64: return fail(err::invalid_type(Unexpected::floating(n.f), name));
    }
    // Reached only if `kind` holds none of the three enumerators.
    return {};
  });
}

namespace {
// Converts any of the three number kinds with static_cast, so integers are also accepted for float
// targets; `name` only labels the error when the value is not a number.
template <class F>
JsonStatus read_float(Reader& r, std::string_view name, F& out) {
  return r.read_number(name, [&](const Number& n) -> JsonStatus {
    switch (n.kind) {
      case Number::Kind::U64: out = static_cast<F>(n.u); break;
      case Number::Kind::I64: out = static_cast<F>(n.i); break;
      case Number::Kind::F64: out = static_cast<F>(n.f); break;
    }
    return {};
  });
}
}  // namespace

JsonStatus read_f64(Reader& r, double& out) { return read_float(r, "f64", out); }
JsonStatus read_f32(Reader& r, float& out) { return read_float(r, "f32", out); }

// Copies inside the visitor because the view may point into the reader's scratch buffer, as it
// does on the text road, and a later read overwrites that buffer.
JsonStatus read_std_string(Reader& r, std::string& out) {
  return r.read_string("a string", [&](std::string_view s) -> JsonStatus {
    out.assign(s);
    return {};
  });
}

// An index, which only the content road produces, is bounds-checked; a name is compared byte for
// byte and the first equal entry wins. With names {"a","b"}: index 1 gives 1, index 2 fails with
// "variant index 0 <= i < 2", and text "c" fails as an unknown variant listing both names.
JsonResult<size_t> match_variant(const Identifier& id, std::span<const std::string_view> names) {
  if (id.index) {
    if (*id.index < names.size()) return static_cast<size_t>(*id.index);
    return fail(err::invalid_value(Unexpected::unsigned_(*id.index),
                                   fmt::format("variant index 0 <= i < {}", names.size())));
  }
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == id.text) return i;
  return fail(err::unknown_variant(id.text, names));
}

namespace {

// Linear search where the first slot whose name or alias equals the key wins; an empty alias
// counts as no alias.
FieldSlot* find_slot(std::vector<FieldSlot>& slots, std::string_view key) {
  for (auto& s : slots)
    if (s.name == key || (!s.options.alias.empty() && s.options.alias == key)) return &s;
  return nullptr;
}

// Every accepted key, field by field; a field's own names in byte order.
std::vector<std::string_view> accepted_keys(const std::vector<FieldSlot>& slots) {
  // With slot x (no alias) and slot y aliased "b", the result is x, b, y, because "b" sorts before
  // "y".
  std::vector<std::string_view> names;
  for (const auto& s : slots) {
    if (s.options.alias.empty()) {
      names.push_back(s.name);
    } else {
      names.push_back(std::min(s.name, s.options.alias));
      names.push_back(std::max(s.name, s.options.alias));
    }
  }
  return names;
}

// Precondition: every slot's `seen` flag is false on entry, since a set flag reads as a repeated
// key. An object fills slots by key and an array fills them in order; `expected` only labels
// errors.
JsonStatus read_fields(Reader& r, FieldTable& t, std::string_view expected) {
  auto& slots = t.slots();
  auto keyed = [&](MapAccess& m) -> JsonStatus {
    std::string key;
    for (;;) {
      auto more = m.next_key(key);
      if (!more) return fail(std::move(more.error()));
      if (!*more) break;
      FieldSlot* slot = find_slot(slots, key);
      if (!slot) {
        if (t.deny_unknown()) return fail(err::unknown_field(key, accepted_keys(slots)));
        // The unknown member's value must still be consumed, so the next key is read from the
        // right place.
        if (auto st = m.skip_value(); !st) return st;
        continue;
      }
      // A repeat through the alias is reported under the slot's name: with name x and alias y,
      // {"x":1,"y":2} fails as a duplicate of "x".
      if (slot->seen) return fail(err::duplicate_field(slot->name));
      slot->seen = true;
      // Steps onto the member's value (past the colon on the text road, onto the pending value on
      // the tree road) before the slot reader runs.
      if (auto st = m.value(); !st) return st;
      if (auto st = slot->read(r, slot->target, slot->options); !st) return st;
    }
    // Defaulted slots keep whatever their target already held; a slot with missing_is_none is set
    // to none; any other absent slot fails.
    for (auto& s : slots) {
      if (s.seen || s.options.defaulted) continue;
      if (s.missing_is_none) {
        s.set_none(s.target);
        continue;
      }
      return fail(err::missing_field(s.name));
    }
    return {};
  };
  // A short array is allowed only while the missing slots are defaulted; here missing_is_none does
  // not excuse a missing element.
  auto positional = [&](SeqAccess& q) -> JsonStatus {
    for (size_t i = 0; i < slots.size(); ++i) {
      auto more = q.next();
      if (!more) return fail(std::move(more.error()));
      if (!*more) {
        if (slots[i].options.defaulted) continue;
        // With 3 slots, [1] fails on the second slot as invalid_length(1, "struct P with 3
        // elements"); with 1 slot the word is "element".
        return fail(err::invalid_length(
            i, fmt::format("{} with {} element{}", expected, slots.size(), slots.size() == 1 ? "" : "s")));
      }
      if (auto st = slots[i].read(r, slots[i].target, slots[i].options); !st) return st;
    }
    return {};
  };
  return r.read_struct(expected, keyed, positional);
}

// Internally tagged: the tag picks the variant; the other members are
// buffered and replayed into the variant's fields.
JsonStatus read_tagged(Reader& r, FieldTable& t, FunctionRef<void(FieldTable&)> redescribe,
                       std::string_view expected) {
  // The tag key is copied into an owned string so it does not depend on the table while the table
  // is cleared and redescribed below.
  const std::string tag_key(t.tag_key());
  const auto tag_names = t.tag_names();
  size_t tag = 0;
  bool have_tag = false;
  Value rest;
  auto read_tag = [&]() -> JsonStatus {
    return r.read_identifier("variant identifier", [&](const Identifier& id) -> JsonStatus {
      auto idx = match_variant(id, tag_names);
      if (!idx) return fail(std::move(idx.error()));
      tag = *idx;
      return {};
    });
  };
  auto keyed = [&](MapAccess& m) -> JsonStatus {
    // `rest` becomes an object or an array depending on the form read; the unit-variant check
    // below relies on that to tell the two apart.
    rest = Value::object();
    std::string key;
    for (;;) {
      auto more = m.next_key(key);
      if (!more) return fail(std::move(more.error()));
      if (!*more) break;
      // The tag may come anywhere among the members; the members before and after it are buffered
      // alike.
      if (key == tag_key) {
        if (have_tag) return fail(err::duplicate_field(tag_key));
        if (auto st = m.value(); !st) return st;
        if (auto st = read_tag(); !st) return st;
        have_tag = true;
        continue;
      }
      if (auto st = m.value(); !st) return st;
      Value v;
      if (auto st = r.buffer(v); !st) return st;
      rest.push(key, std::move(v));
    }
    if (!have_tag) return fail(err::missing_field(tag_key));
    return {};
  };
  auto positional = [&](SeqAccess& q) -> JsonStatus {
    rest = Value::array();
    auto more = q.next();
    if (!more) return fail(std::move(more.error()));
    // In the array form the tag must be the first element; the remaining elements are buffered in
    // order for positional replay.
    if (!*more) return fail(err::missing_field(tag_key));
    if (auto st = read_tag(); !st) return st;
    for (;;) {
      more = q.next();
      if (!more) return fail(std::move(more.error()));
      if (!*more) return {};
      Value v;
      if (auto st = r.buffer(v); !st) return st;
      rest.push_back(std::move(v));
    }
  };
  if (auto st = r.read_struct(expected, keyed, positional); !st) return st;

  // redescribe runs after set_tag, so it can see which variant was chosen, and after clear_fields,
  // so it rebuilds the slots from empty.
  t.set_tag(tag);
  t.clear_fields();
  redescribe(t);
  // ["Unit", 5] fails as invalid_length(1, "0 elements in sequence"), while an object such as
  // {"type":"Unit","x":5} is accepted.
  if (t.slots().empty()) {
    // A unit variant ignores other members but takes no further elements.
    if (rest.is_array() && !rest.as_array().empty())
      return fail(err::invalid_length(rest.as_array().size(), "0 elements in sequence"));
    return {};
  }
  // With record "Shape", tag names {"circle"} and type names {"Circle"}, tag 0 gives "struct
  // variant Shape::Circle"; without a type name it falls back to the tag name.
  const auto type_names = t.tag_type_names();
  const std::string variant = fmt::format("struct variant {}::{}", t.record_name(),
                                          tag < type_names.size() ? type_names[tag] : tag_names[tag]);
  // Replays the buffered members or elements through the content road, which keeps document order
  // and repeated keys, into the variant's slots.
  return run_content(rest, [&](Reader& c) { return read_fields(c, t, variant); });
}

}  // namespace

// For example "internally tagged enum Shape" or "struct Point".
std::string record_expected(const FieldTable& table) {
  if (table.tagged()) return fmt::format("internally tagged enum {}", table.record_name());
  return fmt::format("struct {}", table.record_name());
}

JsonStatus read_record(Reader& r, FieldTable& table, FunctionRef<void(FieldTable&)> redescribe,
                       std::string_view expected) {
  // `made` owns the formatted text, so the `expected` view stays valid for the whole read; it is
  // declared at function scope for that reason.
  std::string made;
  if (expected.empty()) {
    made = record_expected(table);
    expected = made;
  }
  if (table.tagged()) return read_tagged(r, table, redescribe, expected);
  return read_fields(r, table, expected);
}

}  // namespace detail
}  // namespace quorvex::json

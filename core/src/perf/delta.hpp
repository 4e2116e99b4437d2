#pragma once
// Timing delta records of a performance comparison: one quantity on both
// runs with its change against measured noise (`Delta`), the timing terms and
// their counters, which hold a Delta with its keys flattened into their own
// object, and the terms a measurement holds no timing for.
#include <concepts>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace quorvex::perf {

// Kind of a timing term; `scope` terms nest under their parent and are not
// part of the frame's additive composition.
enum class Kind { pass, gap, scope };
inline constexpr std::string_view kKindNames[] = {"pass", "gap", "scope"};
constexpr std::span<const std::string_view> enum_names(Kind) { return kKindNames; }

struct Delta {
  std::optional<double> before;
  std::optional<double> after;
  std::optional<double> delta;
  std::optional<double> delta_pct;
  std::optional<double> noise_floor;
  std::optional<double> noise_threshold;
  std::optional<bool> beyond_noise;
  std::string status;  // "paired" for a quantity comparable on both runs; any text is kept
  friend bool operator==(const Delta&, const Delta&) = default;
};

// The eight keys, in order, as they stand in a Delta's own object or
// flattened into a term or counter. In the positional form a missing
// `noise_threshold` is none; the other optional values must be given.
template <class V>
void delta_fields(V& v, Delta& d) {
  v.field("before", d.before);
  v.field("after", d.after);
  v.field("delta", d.delta);
  v.field("delta_pct", d.delta_pct);
  v.field("noise_floor", d.noise_floor);
  v.field("noise_threshold", d.noise_threshold, json::opt::defaulted);
  v.field("beyond_noise", d.beyond_noise);
  v.field("status", d.status);
}

// Keys it does not define are skipped.
template <class V>
void describe(V& v, Delta& d) {
  v.name("Delta");
  v.ignore_unknown_fields();
  delta_fields(v, d);
}

struct CounterDiff {
  std::string name;
  Delta delta;  // flattened
  friend bool operator==(const CounterDiff&, const CounterDiff&) = default;
};

struct TermDiff {
  std::string id;
  std::string label;
  Kind kind = Kind::pass;
  std::optional<std::string> parent;
  std::optional<Kind> before_kind;
  std::optional<Kind> after_kind;
  std::optional<std::string> before_parent;
  std::optional<std::string> after_parent;
  Delta delta;  // flattened
  std::optional<double> share_before;
  std::optional<double> share_after;
  std::vector<CounterDiff> counters;
  friend bool operator==(const TermDiff&, const TermDiff&) = default;
};

// The record's own keys, before and after the place of its flattened Delta.
template <class V>
void own_fields_head(V& v, CounterDiff& c) {
  v.name("CounterDiff");
  v.field("name", c.name);
}
template <class V>
void own_fields_tail(V&, CounterDiff&) {}

template <class V>
void own_fields_head(V& v, TermDiff& t) {
  v.name("TermDiff");
  v.field("id", t.id);
  v.field("label", t.label);
  v.field("kind", t.kind);
  v.field("parent", t.parent);
  v.field("before_kind", t.before_kind);
  v.field("after_kind", t.after_kind);
  v.field("before_parent", t.before_parent);
  v.field("after_parent", t.after_parent);
}
template <class V>
void own_fields_tail(V& v, TermDiff& t) {
  v.field("share_before", t.share_before);
  v.field("share_after", t.share_after);
  v.field("counters", t.counters);
}

// A timing term without timing. Refuses keys it does not define.
struct UnavailableTerm {
  std::string id;
  std::optional<std::string> parent;
  std::optional<double> upper_bound_ms;
  friend bool operator==(const UnavailableTerm&, const UnavailableTerm&) = default;
};

template <class V>
void describe(V& v, UnavailableTerm& u) {
  v.name("UnavailableTerm");
  v.field("id", u.id);
  v.field("parent", u.parent);
  v.field("upper_bound_ms", u.upper_bound_ms);
}

// Reads a term or counter, an object only. Its own keys (the table) are read
// as they come; every other key is set aside with its value. Once the object
// ends and the own required keys are checked, `rest` reads the Delta from
// what was set aside (which drops the keys it does not know).
json::JsonStatus read_flattened(json::Reader& r, std::string_view expected, json::detail::FieldTable& own,
                                json::FunctionRef<json::JsonStatus(const json::Value&)> rest);

}  // namespace quorvex::perf

namespace quorvex::json {

template <class T>
  requires(std::same_as<T, perf::TermDiff> || std::same_as<T, perf::CounterDiff>)
struct Codec<T> {
  static JsonStatus read(Reader& r, T& out) {
    out = T{};
    detail::FieldTable own;
    perf::own_fields_head(own, out);
    perf::own_fields_tail(own, out);
    const std::string expected = std::string("struct ") + std::string(own.record_name());
    return perf::read_flattened(r, expected, own, [&](const Value& rest) {
      return from_content(rest, out.delta);
    });
  }
  template <class F>
  static void fields(F& f, T& v) {
    perf::own_fields_head(f, v);
    perf::delta_fields(f, v.delta);
    perf::own_fields_tail(f, v);
  }
  static void write(Writer& w, const T& v) {
    w.begin_object();
    detail::TextFields f(w);
    fields(f, const_cast<T&>(v));
    w.end_object();
  }
  static Value to_value(const T& v) {
    Value obj = Value::object();
    detail::ValueFields f(obj);
    fields(f, const_cast<T&>(v));
    return obj;
  }
};

}  // namespace quorvex::json

#pragma once
// Local codecs of the settings records, on top of the json record toolkit:
//  - UnitEnumCodec: unit enumerations. Each enumeration declares its name
//    table (`enum_names`) and specialises json::Codec with this codec. Besides
//    the name as a string (and, from JSON, a one-key object whose value is
//    null), a TOML file may write a value as a one-entry table whose key is
//    the name and whose value is an empty table or an empty array:
//    `metric = { p95 = {} }`.
//  - PathCodec, PathListCodec: file-system paths, read and written as text
//    exactly as given (nothing is resolved here).
//  - read_described / write_described / described_value: the toolkit's record
//    road for a described type, for codecs that add a step around it.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace quorvex::config {

template <class E>
struct UnitEnumCodec {
  static std::span<const std::string_view> names() { return enum_names(E{}); }

  static json::JsonStatus read(json::Reader& r, E& out) {
    auto pick = [&](const json::Identifier& id) -> json::JsonStatus {
      auto idx = json::detail::match_variant(id, names());
      if (!idx) return json::fail(std::move(idx.error()));
      out = static_cast<E>(*idx);
      return {};
    };
    if (r.road() == json::Reader::Road::Toml) {
      auto kind = r.peek();
      if (!kind) return json::fail(std::move(kind.error()));
      if (*kind == json::Kind::Object) return read_toml_table(r, pick);
    }
    return r.read_enum(pick);
  }

  static std::string_view name_of(E v) {
    auto n = names();
    const auto i = static_cast<size_t>(v);
    return i < n.size() ? n[i] : std::string_view{};
  }
  static void write(json::Writer& w, const E& v) { w.string(name_of(v)); }
  static json::Value to_value(const E& v) { return json::Value(std::string(name_of(v))); }

 private:
  template <class Pick>
  static json::JsonStatus read_toml_table(json::Reader& r, Pick& pick) {
    json::Value table;
    if (auto st = r.buffer(table); !st) return st;
    const auto& members = table.as_object();
    if (members.size() != 1)
      return json::fail(json::err::invalid_value(json::Unexpected::map(), "map with a single key"));
    if (auto st = pick(json::Identifier{members[0].key, std::nullopt}); !st) return st;
    const json::Value& unit = members[0].value;
    const bool empty = (unit.is_object() && unit.as_object().empty()) || (unit.is_array() && unit.as_array().empty());
    if (!empty) return json::fail(json::err::invalid_type(json::Unexpected::of(unit), "unit"));
    return {};
  }
};



struct PathCodec {
  static json::JsonStatus read(json::Reader& r, std::filesystem::path& out) {
    std::string s;
    if (auto st = json::Codec<std::string>::read(r, s); !st) return st;
    out = std::filesystem::path(std::move(s));
    return {};
  }
  static void write(json::Writer& w, const std::filesystem::path& p) { w.string(p.string()); }
  static json::Value to_value(const std::filesystem::path& p) { return json::Value(p.string()); }
};

struct PathListCodec {
  static json::JsonStatus read(json::Reader& r, std::vector<std::filesystem::path>& out) {
    std::vector<std::string> texts;
    if (auto st = json::Codec<std::vector<std::string>>::read(r, texts); !st) return st;
    out.assign(texts.begin(), texts.end());
    return {};
  }
  static void write(json::Writer& w, const std::vector<std::filesystem::path>& v) {
    w.begin_array();
    for (const auto& p : v) {
      w.element();
      PathCodec::write(w, p);
    }
    w.end_array();
  }
  static json::Value to_value(const std::vector<std::filesystem::path>& v) {
    json::Array a;
    for (const auto& p : v) a.push_back(PathCodec::to_value(p));
    return json::Value(std::move(a));
  }
};


template <class T>
json::JsonStatus read_described(json::Reader& r, T& out) {
  out = T{};
  json::detail::FieldTable table;
  describe(table, out);
  return json::detail::read_record(r, table, [&](json::detail::FieldTable& t) { describe(t, out); });
}

template <class T>
void write_described(json::Writer& w, const T& v) {
  w.begin_object();
  json::detail::TextFields f(w);
  describe(f, const_cast<T&>(v));
  w.end_object();
}

template <class T>
json::Value described_value(const T& v) {
  json::Value obj = json::Value::object();
  json::detail::ValueFields f(obj);
  describe(f, const_cast<T&>(v));
  return obj;
}

}  // namespace quorvex::config

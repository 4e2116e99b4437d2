/*
 * Read-only lookups into parsed JSON that never fail. Each reader goes through member_of, which
 * returns a shared null for a non-object or a missing key. The typed readers then turn a value of
 * the wrong kind into their default, so lookups can be chained over records of any shape.
 */
#include "render/json_view.hpp"

namespace quorvex::render {
namespace {

// A function-local static, so the references that member_of and its callers return stay valid
// after the call.
const json::Value& null_value() {
  static const json::Value null;
  return null;
}

}  // namespace

const json::Value& member_of(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return null_value();
  const json::Value* v = object.find(key);
  return v ? *v : null_value();
}

std::string string_of(const json::Value& object, std::string_view key, std::string_view fallback) {
  const json::Value& v = member_of(object, key);
  return v.is_string() ? v.as_string() : std::string(fallback);
}

std::optional<double> number_of(const json::Value& object, std::string_view key) {
  const json::Value& v = member_of(object, key);
  if (!v.is_number()) return std::nullopt;
  return v.as_double();
}

std::vector<std::string> strings_of(const json::Value& object, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& e : array_of(object, key))
    if (e.is_string()) out.push_back(e.as_string());
  return out;
}

const json::Array& array_of(const json::Value& object, std::string_view key) {
  static const json::Array empty;
  const json::Value& v = member_of(object, key);
  return v.is_array() ? v.as_array() : empty;
}

// The separator goes only between parts: {"a","b"} with ", " gives "a, b", and no parts give an
// empty string.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace quorvex::render

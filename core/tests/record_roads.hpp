#pragma once
// Test support: the outcome of reading a record on each road, as the compact
// text of what was read or "ERR " and the reader's message.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace quorvex::testing {

template <class T>
std::string text_outcome(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r ? json::to_compact(*r) : "ERR " + r.error().to_string();
}

// Parses first ("PARSE " and the parser's message when that fails).
template <class T>
std::string value_outcome(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "PARSE " + v.error().to_string();
  auto r = json::from_value<T>(*v);
  return r ? json::to_compact(*r) : "ERR " + r.error().to_string();
}

template <class T>
std::string toml_outcome(std::string_view text) {
  auto r = json::from_toml<T>(text);
  return r ? json::to_compact(*r) : "ERR " + r.error().to_string();
}

struct RoadCase {
  std::string input;
  std::string text;   // outcome from JSON text
  std::string value = {};  // outcome from a parsed value; "" = same as text
};

template <class T>
void check_roads(const std::vector<RoadCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(text_outcome<T>(c.input), c.text) << c.input;
    EXPECT_EQ(value_outcome<T>(c.input), c.value.empty() ? c.text : c.value) << c.input;
  }
}

}  // namespace quorvex::testing

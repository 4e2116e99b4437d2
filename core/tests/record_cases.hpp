#pragma once
// Table-driven reading checks of a record on both JSON roads.
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "json.hpp"

namespace quorvex::testing_records {

struct ReadCase {
  const char* what;
  std::string text;
  std::string error;  // a part of the expected message; empty when the text reads
};

// Each text either reads, and then reads to the same record from its parsed
// value, or fails with a message holding the case's error text.
template <class T>
void check_reads(std::span<const ReadCase> cases) {
  for (const ReadCase& c : cases) {
    auto got = json::from_text<T>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().to_string();
      auto value = json::parse(c.text);
      ASSERT_TRUE(value.has_value()) << c.what;
      auto via_value = json::from_value<T>(*value);
      ASSERT_TRUE(via_value.has_value()) << c.what << ": " << via_value.error().to_string();
      EXPECT_EQ(*via_value, *got) << c.what;
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_NE(got.error().to_string().find(c.error), std::string::npos) << c.what << ": " << got.error().to_string();
    }
  }
}

}  // namespace quorvex::testing_records

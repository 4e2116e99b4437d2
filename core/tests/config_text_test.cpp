/*
 * Checks the three formatters in config::text against fixed tables of inputs and expected strings.
 * display writes plain decimal with no exponent. structural adds ".0" to integral values unless it
 * switches to exponent form. quoted wraps a string in double quotes and escapes it. Each row's
 * expected text is streamed as the failure message, so a failing row can be identified.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "config/text.hpp"

namespace text = quorvex::config::text;

namespace {

TEST(ConfigText, DisplayDouble) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double v;
    const char* s;
  } cases[] = {
      {0.0, "0"},      {-0.0, "-0"},         {1.0, "1"},        {0.25, "0.25"},    {67.0, "67"},
      {0.1, "0.1"},    {-1.5, "-1.5"},       {1e-7, "0.0000001"}, {1.5e-5, "0.000015"},
      {1e16, "10000000000000000"},           {123456.789, "123456.789"},
      {inf, "inf"},    {-inf, "-inf"},       {std::nan(""), "NaN"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::display(c.v), c.s) << c.s;
  // Plain decimal for 1e300 is the digit 1 followed by 300 zeros, 301 characters, so display stays
  // positional even at this magnitude.
  EXPECT_EQ(text::display(1e300).size(), 301u);
}

// The float overload prints 0.1f as "0.1" rather than the longer digits of its exact value widened
// to double.
TEST(ConfigText, DisplayFloatUsesShortestSingleDigits) {
  EXPECT_EQ(text::display(0.1f), "0.1");
  EXPECT_EQ(text::display(67.0f), "67");
  EXPECT_EQ(text::display(0.0f), "0");
  EXPECT_EQ(text::display(std::numeric_limits<float>::infinity()), "inf");
}

TEST(ConfigText, Structural) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double v;
    const char* s;
  } cases[] = {
      {0.0, "0.0"},     {-0.0, "-0.0"},   {1.0, "1.0"},      {0.1, "0.1"},     {0.0001, "0.0001"},
      {0.00001, "1e-5"}, {1.5e-5, "1.5e-5"}, {1e16, "1e16"},  {1.5e16, "1.5e16"}, {9999999999999998.0, "9999999999999998.0"},
      {-2.0, "-2.0"},   {inf, "inf"},     {-inf, "-inf"},    {std::nan(""), "NaN"}, {1e300, "1e300"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::structural(c.v), c.s) << c.s;
}

TEST(ConfigText, Quoted) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x01", "\"\\u{1}\""},
      {"\x7f", "\"\\u{7f}\""},
      {"\xc2\x85", "\"\\u{85}\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::quoted(c.in), c.out) << c.out;
}

}  // namespace

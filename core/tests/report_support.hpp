#pragma once
// Helpers shared by the report tests: reading one text on both roads and
// checking a table of reader cases, and record fixtures.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "json.hpp"
#include "report/report.hpp"

namespace quorvex::report::testing {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// Expected outcome of one reader case. An empty text error means that both
// roads read the text and agree. A text error is matched as a prefix of the
// text road's message (which must carry a position) and, unless the value
// error differs, exactly against the value road's message (which carries none).
inline const std::string kSameError = "=";
// The value road cannot meet this fault (a repeated key): only the text road is checked.
inline const std::string kTextOnly = "text only";

template <class T>
struct ReadCase {
  std::string label;
  std::string json;
  std::string text_error;
  std::string value_error = kSameError;
  std::function<void(const T&)> check = {};
};

template <class T>
json::JsonResult<T> read_value_road(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  return json::from_value<T>(*v);
}

// Two records are taken as equal when their declaration-order texts are.
template <class T>
std::string compact(const T& v) {
  return json::to_compact(v);
}

template <class T>
void run_read_cases(const std::vector<ReadCase<T>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + ": " + c.json);
    auto text = json::from_text<T>(c.json);
    if (c.text_error.empty()) {
      ASSERT_TRUE(text.has_value()) << text.error().to_string();
      auto value = read_value_road<T>(c.json);
      ASSERT_TRUE(value.has_value()) << value.error().to_string();
      EXPECT_EQ(compact(*text), compact(*value));
      if (c.check) {
        c.check(*text);
        c.check(*value);
      }
      continue;
    }
    ASSERT_FALSE(text.has_value()) << compact(*text);
    const std::string text_message = text.error().to_string();
    EXPECT_TRUE(text_message.starts_with(c.text_error)) << text_message;
    EXPECT_NE(text_message.find(" at line "), std::string::npos) << text_message;
    if (c.value_error == kTextOnly) continue;
    const std::string& expected = c.value_error == kSameError ? c.text_error : c.value_error;
    auto value = read_value_road<T>(c.json);
    ASSERT_FALSE(value.has_value()) << compact(*value);
    EXPECT_EQ(value.error().to_string(), expected);
  }
}

// The five keys every entry needs, inside an object that may hold more.
inline std::string entry_with(std::string_view more = {}) {
  std::string s = R"({"name":"a.png","status":"pass","metric_used":"mean","threshold":0.01,"paths":{})";
  if (!more.empty()) {
    s += ",";
    s += more;
  }
  s += "}";
  return s;
}

inline Metrics metrics(double mean, uint32_t w = 4, uint32_t h = 3) {
  Metrics m;
  m.mean = mean;
  m.max = mean * 4;
  m.p50 = mean / 2;
  m.p95 = mean * 2;
  m.p99 = mean * 3;
  m.frac_above_0_1 = 0.25;
  m.frac_above_0_5 = 0.0;
  m.width = w;
  m.height = h;
  return m;
}

inline Properties properties(float mean) {
  Properties p;
  p.mean_luminance = mean;
  p.min_luminance = 0.0f;
  p.max_luminance = 1.0f;
  return p;
}

// A report with one measured, passing entry in regression mode.
inline Report small_report() {
  Report r;
  r.generated_at_unix = 1700000000;
  r.baseline_dir = "base";
  r.capture_dir = "cap";
  Entry e = Entry::start("a.png", Metric::Mean, 0.01);
  e.status = Status::Pass;
  e.value = 0.001;
  e.metrics = metrics(0.001);
  e.capture_validity = {meta::Validity::Valid, {}};
  e.paths.baseline = "images/a.png.d/baseline.png";
  r.entries.push_back(e);
  r.totals = Totals::count(r.entries);
  return r;
}

}  // namespace quorvex::report::testing

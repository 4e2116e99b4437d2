/*
 * Checks how a BufferResult and its BufferStats go to and from JSON. The compact writer emits the
 * keys in the order kind, encoding, unit, scale, metric, value, threshold, stats, heatmap_max,
 * while a generic value holds them sorted by bytes. Non-finite doubles are written as null and
 * read back as NaN. Reading accepts a keyed object or a nine-element positional array, and a table
 * run through the shared check_reads helper pins the error text for each kind of bad input. A
 * separate loop covers the limits of the changed-pixel count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "buffer/buffer_result.hpp"
#include "record_cases.hpp"

namespace quorvex::buffer {
namespace {

// Only the four required statistics. The optional relative means, exact-match fraction and
// changed-pixel count are left out, so a reader must default them to empty, as the end of
// ReadingRules checks.
const std::string kStats = R"({"mean":0.5,"max":2,"p95":1.5,"p99":1.75})";

// Builds a complete keyed result and splices `extra` in just before the closing brace, so a case
// can add an unknown key or repeat a known one. `extra` must therefore start with a comma. With an
// empty `extra` it reads back as a depth result, metric p95 and heat-map maximum 4.
std::string result_with(const std::string& extra) {
  return R"({"kind":"depth","encoding":"r32f","unit":"m","scale":1,"metric":"p95","value":0.25,)"
         R"("threshold":0.01,"stats":)" +
         kStats + R"(,"heatmap_max":4)" + extra + "}";
}

// Fills every field, with a NaN heat-map maximum, and checks the compact text byte for byte. Whole
// doubles such as mean 1 come out as 1.0, and both empty optionals and the NaN come out as null.
TEST(BufferResultRecord, WrittenWithEveryKeyInOrder) {
  BufferResult r;
  r.kind = BufferKind::motion;
  r.encoding = "rg16f";
  r.unit = "px";
  r.scale = 0.5;
  r.metric = report::Metric::Max;
  r.value = 1.5;
  r.threshold = 0.5;
  // Positional order, as the expected text shows: mean 1, max 2, p95 1.5, p99 1.75, mean_relative
  // empty, max_relative 0.25, exact_match_fraction empty, changed_pixels 7.
  r.stats = BufferStats{1, 2, 1.5, 1.75, std::nullopt, 0.25, std::nullopt, 7};
  r.heatmap_max = std::numeric_limits<double>::quiet_NaN();
  const std::string text = json::to_compact(r);
  EXPECT_EQ(text, R"({"kind":"motion","encoding":"rg16f","unit":"px","scale":0.5,"metric":"max","value":1.5,)"
                  R"("threshold":0.5,"stats":{"mean":1.0,"max":2.0,"p95":1.5,"p99":1.75,"mean_relative":null,)"
                  R"("max_relative":0.25,"exact_match_fraction":null,"changed_pixels":7},"heatmap_max":null})");
  // Through a generic value the keys are in byte order.
  const json::Value v = json::to_value(r);
  ASSERT_TRUE(v.is_object());
  // Sorted by bytes, "encoding" is the smallest key of the record, so it comes first here although
  // the compact text starts with "kind".
  EXPECT_EQ(v.as_object().front().key, "encoding");
  // The non-finite heat-map maximum written as null reads back as NaN.
  auto back = json::from_text<BufferResult>(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_TRUE(std::isnan(back->heatmap_max));
  // NaN never equals itself, so both heat-map maxima are set to zero before the whole records are
  // compared field by field.
  back->heatmap_max = 0;
  r.heatmap_max = 0;
  EXPECT_EQ(*back, r);
}

TEST(BufferResultRecord, ReadingRules) {
  // An empty third entry means the read must succeed. Variants are lower-case names, given as a
  // string or as a single-key map to null; capitalised names fail as unknown variants. An unknown
  // key is dropped, but a repeated known key fails. Reading stops at the first problem, so "kind
  // capitalised" never gets as far as its missing fields. A positional result needs exactly nine
  // elements, and its stats array exactly eight; one element too many shows up as trailing
  // characters rather than as a length error.
  const testing_records::ReadCase cases[] = {
      {"keyed", result_with(""), ""},
      {"unknown key dropped", result_with(R"(,"extra":{"a":[null]})"), ""},
      {"kind in object form", R"({"kind":{"depth":null},"encoding":"","unit":"","scale":1,"metric":"mean",)"
                              R"("value":0,"threshold":0,"stats":)" + kStats + R"(,"heatmap_max":1})",
       ""},
      {"kind capitalised", R"({"kind":"Depth"})", "unknown variant `Depth`"},
      {"kind a number", R"({"kind":1})", "invalid type: integer `1`, expected string or map at line 1 column 9"},
      {"metric capitalised", R"({"kind":"id","metric":"P95"})", "unknown variant `P95`"},
      {"missing heatmap_max", R"({"kind":"depth","encoding":"r32f","unit":"m","scale":1,"metric":"p95",)"
                              R"("value":0.25,"threshold":0.01,"stats":)" + kStats + "}",
       "missing field `heatmap_max`"},
      {"repeated key", result_with(R"(,"unit":"m")"), "duplicate field `unit`"},
      {"scale a string", R"({"kind":"depth","encoding":"","unit":"","scale":"1"})", "invalid type"},
      {"positional nine", R"(["mask","","",1,"mean",0,0,[0,0,0,0,null,null,null,null],0])", ""},
      {"positional eight", R"(["mask","","",1,"mean",0,0,[0,0,0,0,null,null,null,null]])", "invalid length 8"},
      {"positional ten", R"(["mask","","",1,"mean",0,0,[0,0,0,0,null,null,null,null],0,1])",
       "trailing characters"},
      {"positional stats of seven", R"(["mask","","",1,"mean",0,0,[0,0,0,0,null,null,null],0])",
       "invalid length 7"},
  };
  testing_records::check_reads<BufferResult>(cases);
  // The plain keyed case again, to check decoded values. The absent optional statistics read as
  // empty, not as zero.
  auto keyed = json::from_text<BufferResult>(result_with(""));
  ASSERT_TRUE(keyed.has_value());
  EXPECT_EQ(keyed->kind, BufferKind::depth);
  EXPECT_EQ(keyed->metric, report::Metric::P95);
  EXPECT_EQ(keyed->heatmap_max, 4.0);
  EXPECT_FALSE(keyed->stats.mean_relative.has_value());
  EXPECT_FALSE(keyed->stats.changed_pixels.has_value());
}

// changed_pixels accepts zero, the full uint64 range up to 18446744073709551615, and null. It
// refuses a fraction as the wrong type and a negative number as an invalid value, and p99 is
// required.
TEST(BufferResultRecord, StatisticsValues) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::uint64_t> changed;
    std::string error;
  };
  const std::string head = R"({"mean":0,"max":0,"p95":0,"p99":0)";
  const Case cases[] = {
      {"changed pixels zero", head + R"(,"changed_pixels":0})", 0, ""},
      {"changed pixels large", head + R"(,"changed_pixels":18446744073709551615})", 18446744073709551615ull, ""},
      {"changed pixels null", head + R"(,"changed_pixels":null})", std::nullopt, ""},
      {"changed pixels with a fraction", head + R"(,"changed_pixels":3.5})", std::nullopt, "invalid type"},
      {"changed pixels negative", head + R"(,"changed_pixels":-1})", std::nullopt, "invalid value"},
      {"relative mean null", head + R"(,"mean_relative":null})", std::nullopt, ""},
      {"missing p99", R"({"mean":0,"max":0,"p95":0})", std::nullopt, "missing field `p99`"},
  };
  for (const Case& c : cases) {
    auto got = json::from_text<BufferStats>(c.text);
    // An empty expected error means the read must succeed. Otherwise the error text only has to
    // contain the expected words somewhere, not equal them.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().to_string();
      EXPECT_EQ(got->changed_pixels, c.changed) << c.what;
      // No case gives mean_relative a number, so it is empty in every successful case, including
      // the explicit null.
      EXPECT_FALSE(got->mean_relative.has_value()) << c.what;
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_NE(got.error().to_string().find(c.error), std::string::npos) << c.what << ": " << got.error().to_string();
    }
  }
}

// Required doubles written as null, which is how the writer emits non-finite values, read back as
// NaN instead of failing as missing or as the wrong type.
TEST(BufferResultRecord, NonFiniteRequiredValuesReadBackAsNaN) {
  auto got = json::from_text<BufferResult>(R"({"kind":"normal","encoding":"","unit":"","scale":null,"metric":"mean",)"
                                           R"("value":null,"threshold":null,"stats":{"mean":null,"max":null,)"
                                           R"("p95":null,"p99":null},"heatmap_max":null})");
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_TRUE(std::isnan(got->value));
  EXPECT_TRUE(std::isnan(got->scale));
  EXPECT_TRUE(std::isnan(got->stats.p99));
}

}  // namespace
}  // namespace quorvex::buffer

// The arm check record: its written forms and its readers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "arms/check.hpp"

namespace quorvex::arms {
namespace {

// Parses text and marks the test failed on bad input, returning a default Value so the calling
// test can carry on.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// The compact form of a default ArmCheck: all seventeen keys in written order, with empty lists,
// compare set to all, empty key summaries and the default max_record_bytes.
constexpr std::string_view kEmptyCheck =
    R"({"schema":"quorvex-arms-check.v1","result":"valid_comparison","exit_code":0,"offending":[],"ignore":[],)"
    R"("ignored":[],"covered_by_vary":[],"covered_by_derivation":[],"allowed_unreached":[],"diagnostics":[],)"
    R"("compare":"all","unmapped":{"count":0,"keys":[],"truncated":false},)"
    R"("outcomes":{"count":0,"keys":[],"truncated":false},"absent_fields":[],"vary":[],"mapped_keys":[],)"
    R"("max_record_bytes":16777216})";

// The seven keys a reader requires; every other member is filled with its default when left out.
constexpr std::string_view kRequiredOnly =
    R"({"schema":"s","result":"invalid_comparison","exit_code":3,"offending":[],"ignore":[],"ignored":[],"vary":[]})";

TEST(CheckRecord, EmptyCheckWritesAllSeventeenKeysInOrder) {
  // Compact text keeps the member order shown in kEmptyCheck.
  EXPECT_EQ(json::to_compact(ArmCheck{}), kEmptyCheck);
  // The value form sorts its keys and holds the same members.
  const json::Value v = json::to_value(ArmCheck{});
  // Seventeen members, and once kEmptyCheck is parsed it matches key for key.
  EXPECT_EQ(v.as_object().size(), 17u);
  EXPECT_EQ(v, parse(kEmptyCheck));
}

TEST(CheckRecord, FindingForms) {
  Finding f;
  f.key = "run.mode";
  f.baseline = json::Value(std::string("a"));
  f.baseline_state = "value";
  f.capture_state = "missing";
  f.reason = "missing";
  // capture was never set, so it is written as null, and token_matches is left out while it is
  // empty.
  EXPECT_EQ(json::to_compact(f),
            R"({"key":"run.mode","baseline":"a","capture":null,"baseline_state":"value","capture_state":"missing",)"
            R"("reason":"missing"})");
  f.token_matches.push_back({"mode", MatchedName::Source, "cfg.mode"});
  // Once it holds a match, token_matches is written last, with via as a lower-case name.
  EXPECT_EQ(json::to_compact(f),
            R"({"key":"run.mode","baseline":"a","capture":null,"baseline_state":"value","capture_state":"missing",)"
            R"("reason":"missing","token_matches":[{"token":"mode","via":"source","name":"cfg.mode"}]})");
  auto back = json::from_text<Finding>(json::to_compact(f));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, f);
}

TEST(CheckRecord, ReadingFillsDefaultsAndSkipsUnknownKeys) {
  // The text reader and the value reader fill the same defaults and skip keys they do not know,
  // unlike the strict envelope and capability records in the analysis test.
  for (bool from_value : {false, true}) {
    SCOPED_TRACE(from_value ? "value" : "text");
    // Splices an unknown note key holding nested values in just before the closing brace.
    const std::string text = std::string(kRequiredOnly.substr(0, kRequiredOnly.size() - 1)) + R"(,"note":[1,{"x":2}]})";
    auto c = from_value ? json::from_value<ArmCheck>(parse(text)) : json::from_text<ArmCheck>(text);
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_EQ(c->schema, "s");
    EXPECT_EQ(c->result, ComparisonResult::InvalidComparison);
    EXPECT_EQ(c->exit_code, 3);
    EXPECT_EQ(c->compare, CompareMode::All);
    EXPECT_EQ(c->max_record_bytes, 16777216u);
    EXPECT_EQ(c->unmapped, KeySummary{});
    EXPECT_EQ(c->outcomes, KeySummary{});
    EXPECT_TRUE(c->covered_by_vary.empty() && c->absent_fields.empty() && c->mapped_keys.empty());
    // The skipped key is not kept, so it does not come back when the record is written.
    EXPECT_EQ(json::to_compact(*c).find("note"), std::string::npos);
  }
}

TEST(CheckRecord, RefusalsAndAcceptedOddities) {
  // exit_code must be an integer from 0 to 255, so 256, -1 and 3.0 are refused. compare takes the
  // lower-case names or the one-key object form. A key summary's count is not checked against its
  // keys, and a finding needs only key and reason.
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const std::string head = R"({"schema":"s","result":"valid_comparison","exit_code":)";
  const std::string tail = R"(,"offending":[],"ignore":[],"ignored":[],"vary":[])";
  const Case cases[] = {
      {"{}", "missing field `schema`"},
      {R"({"schema":"s"})", "missing field `result`"},
      {R"({"schema":"s","result":"valid_comparison","exit_code":0,"offending":[],"ignore":[],"ignored":[]})",
       "missing field `vary`"},
      {head + "256" + tail + "}", "u8"},
      {head + "-1" + tail + "}", "u8"},
      {head + "3.0" + tail + "}", "u8"},
      {head + "255" + tail + "}", ""},
      {head + "0" + tail + R"(,"compare":"mapped"})", "unknown variant `mapped`"},
      {head + "0" + tail + R"(,"compare":"ALL"})", "unknown variant `ALL`"},
      {head + "0" + tail + R"(,"compare":{"mapped_only":null}})", ""},
      {head + "0" + tail + R"(,"unmapped":{"count":100,"keys":["a","b","c"],"truncated":false}})", ""},
      {head + "0" + R"(,"offending":[{"key":"k","reason":"difference"}],"ignore":[],"ignored":[],"vary":[]})", ""},
      {R"("text")", "expected struct Check"},
      {head + "0" + R"(,"offending":[7],"ignore":[],"ignored":[],"vary":[]})", "expected struct Finding"},
      {head + "0" + R"(,"offending":[],"offending":[],"ignore":[],"ignored":[],"vary":[]})",
       "duplicate field `offending`"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    auto c = json::from_text<ArmCheck>(k.text);
    if (k.error.empty()) {
      EXPECT_TRUE(c) << c.error().to_string();
    } else {
      ASSERT_FALSE(c);
      // Matching is by substring, so each case names only the telling part of the message.
      EXPECT_NE(c.error().to_string().find(k.error), std::string::npos) << c.error().to_string();
    }
  }
  // The object form with a null payload reads as MappedOnly.
  auto mode = json::from_text<ArmCheck>(head + "0" + tail + R"(,"compare":{"mapped_only":null}})");
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->compare, CompareMode::MappedOnly);
}

TEST(CheckRecord, FindingReading) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The array form of a Finding has seven slots and token_matches may be left off, so six elements
  // read and eight fail. via accepts only known names. Every accepted case here has a null
  // baseline and no matches.
  const Case cases[] = {
      {R"({"key":"k","reason":"r"})", ""},
      {R"({"key":"k","baseline":null,"reason":"r","baseline_state":"null"})", ""},
      {R"({"reason":"r"})", "missing field `key`"},
      {R"(["k","b"])", "invalid length 2, expected struct Finding with 7 elements"},
      {R"(["k",null,1,"null","value","difference"])", ""},
      {R"(["k",null,1,"null","value","difference",[],8])", "trailing characters"},
      {R"({"key":"k","reason":"r","token_matches":[{"token":"t","via":"dest","name":"n"}]})",
       "unknown variant `dest`"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    auto f = json::from_text<Finding>(k.text);
    if (k.error.empty()) {
      ASSERT_TRUE(f) << f.error().to_string();
      EXPECT_FALSE(f->baseline);
      EXPECT_TRUE(f->token_matches.empty());
      // An empty token_matches is left out of the written form.
      EXPECT_EQ(json::to_compact(*f).find("token_matches"), std::string::npos);
    } else {
      ASSERT_FALSE(f);
      EXPECT_NE(f.error().to_string().find(k.error), std::string::npos) << f.error().to_string();
    }
  }
  // A null baseline reads as none while its state still says "null".
  auto f = json::from_text<Finding>(R"({"key":"k","baseline":null,"reason":"r","baseline_state":"null"})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->baseline_state, "null");
  // capture_state was not given and reads as an empty string, which is still written.
  EXPECT_EQ(f->capture_state, "");
  EXPECT_EQ(json::to_compact(*f), R"({"key":"k","baseline":null,"capture":null,"baseline_state":"null",)"
                                  R"("capture_state":"","reason":"r"})");
}

TEST(CheckRecord, SubRecordsRoundTripAndRefuse) {
  // A null baseline observation is a real null Value, written as null, beside an integer capture
  // observation.
  AllowedUnreached a{"warm", json::Value(), json::Value(uint64_t{3})};
  EXPECT_EQ(json::to_compact(a), R"({"criterion":"warm","baseline_observed":null,"capture_observed":3})");
  auto back = json::from_text<AllowedUnreached>(json::to_compact(a));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a);
  // The list writer wraps each compact record in a JSON array.
  EXPECT_EQ(allowed_unreached_json(std::vector{a}), "[" + json::to_compact(a) + "]");
  EXPECT_EQ(compare_mode_json(CompareMode::MappedOnly), R"("mapped_only")");

  struct Case {
    std::string_view what, text, error;
  };
  const Case cases[] = {
      {"summary without truncated", R"({"count":1,"keys":["a"]})", "missing field `truncated`"},
      {"summary with text count", R"({"count":"1","keys":[],"truncated":false})", "invalid type"},
      {"allowed without capture", R"({"criterion":"w","baseline_observed":1})", "missing field `capture_observed`"},
      {"token match without name", R"({"token":"t","via":"source"})", "missing field `name`"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::string error;
    // The label's prefix picks which record type to read.
    if (k.what.starts_with("summary")) {
      auto r = json::from_text<KeySummary>(k.text);
      error = r ? "" : r.error().to_string();
    } else if (k.what.starts_with("allowed")) {
      auto r = json::from_text<AllowedUnreached>(k.text);
      error = r ? "" : r.error().to_string();
    } else {
      auto r = json::from_text<TokenMatch>(k.text);
      error = r ? "" : r.error().to_string();
    }
    // An accepted read leaves error empty, and finding a non-empty text in an empty string fails,
    // so every case here must be refused.
    EXPECT_NE(error.find(k.error), std::string::npos) << error;
  }
}

TEST(CheckRecord, OptionalCheckReadsNullAsNone) {
  // A literal null reads as an empty optional rather than as a refusal.
  auto none = json::from_text<std::optional<ArmCheck>>("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto some = json::from_text<std::optional<ArmCheck>>(kEmptyCheck);
  ASSERT_TRUE(some && *some);
  // The default check's compact text reads back equal to a default ArmCheck.
  EXPECT_EQ(**some, ArmCheck{});
}

TEST(CheckRecord, FinishCountsCapsAndSorts) {
  ArmCheck c;
  // Seventy distinct keys are pushed in reverse order, then k05 is pushed again.
  for (int i = 69; i >= 0; --i) c.unmapped.keys.push_back(fmt::format("k{:02}", i));
  c.unmapped.keys.push_back("k05");
  c.outcomes.keys = {"b", "a", "b"};
  c.mapped_keys = {"z", "a", "z"};
  // finish sorts each key list, removes duplicates and records the distinct count, then keeps only
  // the first 64 keys and marks truncation. Here 71 pushes give 70 distinct keys, so count is 70
  // and k00 through k63 remain. outcomes becomes a, b with count 2 and no truncation, and
  // mapped_keys is only sorted and deduplicated.
  c.finish();
  EXPECT_EQ(c.unmapped.count, 70u);
  EXPECT_TRUE(c.unmapped.truncated);
  ASSERT_EQ(c.unmapped.keys.size(), 64u);
  EXPECT_EQ(c.unmapped.keys.front(), "k00");
  EXPECT_EQ(c.unmapped.keys.back(), "k63");
  EXPECT_EQ(c.outcomes, (KeySummary{2, {"a", "b"}, false}));
  EXPECT_EQ(c.mapped_keys, (std::vector<std::string>{"a", "z"}));
}

}  // namespace
}  // namespace quorvex::arms

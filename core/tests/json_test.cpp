// The JSON value, parser, writers, number texts and record toolkit.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "json.hpp"
#include "record_roads.hpp"

using namespace quorvex;
using json::Kind;
using json::Value;
using namespace quorvex::testing;

namespace {

// Tests a JSON library end to end: the parser's accepted texts, number kinds and refusals with
// line and column, repeated-key marks and positions; value equality, sorting and identity; the
// compact, pretty, sorted and canonical writers; four number text forms; and a record toolkit
// whose describe functions drive reading from text, from parsed values, from buffered content and
// from TOML. Most checks compare strings, built by parse_outcome here and by text_outcome,
// value_outcome, toml_outcome and check_roads. The fuzz tests at the end feed random, mutated and
// truncated texts and require only known refusals. They also require parse, parse_members,
// check_unique_keys and the one-walk reader to agree, and accepted text to survive a compact round
// trip.
std::string parse_outcome(std::string_view text) {
  auto v = json::parse(text);
  // A parsed value is written back in compact form, so every case compares normalized text. A
  // refusal becomes "ERR " plus the error text with its line and column, which lets accepted and
  // refused cases share one string column.
  return v ? json::write_compact(*v) : "ERR " + v.error().to_string();
}

// ---------------------------------------------------------------------------
// Parser

struct TextCase {
  // Input given to the parser.
  std::string text;
  // Compact text of the parsed value, or, in the refusal test, the error text that follows "ERR ".
  std::string expected;
};

// Each pair is an input and the compact text expected back. Members keep input order and repeated
// keys. Integers stay integers, while fraction or exponent texts come back as floats with a
// fraction, so 1E2 gives 100.0. A 20-digit unsigned maximum stays an integer, but one more becomes
// a float, as does any 20-digit number. 1e-400 underflows to 0.0, whereas 1e400 in the refusal
// test is refused.
TEST(JsonParse, AcceptsStrictJsonKeepingOrderAndKinds) {
  const std::vector<TextCase> cases = {
      {"[]", "[]"},
      {"{}", "{}"},
      {" \t\r\n[1,-1,1.5,true,false,null,\"x\"] \n", "[1,-1,1.5,true,false,null,\"x\"]"},
      {"{\"b\":1,\"a\":2}", "{\"b\":1,\"a\":2}"},
      {"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}"},
      {"\"\\u00e9\\/\\n\\\"\\\\\"", "\"\xc3\xa9/\\n\\\"\\\\\""},
      {"\"\\ud83d\\ude00\"", "\"\xf0\x9f\x98\x80\""},
      {"\"\xc3\xa9\"", "\"\xc3\xa9\""},
      {"1E2", "100.0"},
      {"-0", "-0.0"},
      {"0.5e-3", "0.0005"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"9999999999999999999", "9999999999999999999"},
      {"10000000000000000000", "10000000000000000000"},
      {"99999999999999999999", "1e20"},
      {"-1234567890123456789", "-1234567890123456789"},
      {"[0,-0,7,-7,999999999999999999,-999999999999999999,1000000000000000000,-1000000000000000000]",
       "[0,-0.0,7,-7,999999999999999999,-999999999999999999,1000000000000000000,-1000000000000000000]"},
      {"[10.5,-3e2,0e1,12E-1,4]", "[10.5,-300.0,0.0,1.2,4]"},
      {"[\n                    1,\n       \t   2 ,  \r\n  3          ]", "[1,2,3]"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1e-400", "0.0"},
      {"\"\x7f\"", "\"\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_outcome(c.text), c.expected) << c.text;
}

// Shows the kind chosen for number text: a non-negative integer is U64, a negative one I64, and
// anything with a fraction or exponent F64. -0 is F64 because no integer kind holds a negative
// zero. Integers below the I64 minimum, such as -9223372036854775809, and above the U64 maximum
// fall back to F64 rather than being refused.
TEST(JsonParse, NumberKindsAsWritten) {
  const std::vector<std::pair<std::string, Kind>> cases = {
      {"0", Kind::U64},   {"7", Kind::U64},      {"-1", Kind::I64},
      {"1.0", Kind::F64}, {"1e2", Kind::F64},    {"-0", Kind::F64},
      {"-9223372036854775809", Kind::F64},        {"99999999999999999999", Kind::F64},
  };
  for (const auto& [text, kind] : cases) {
    auto v = json::parse(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(v->kind(), kind) << text;
  }
}

TEST(JsonParse, RefusalsWithPositions) {
  // 128 opening brackets followed by 128 closing ones; the parser gives up at the 128th opening
  // bracket, column 128.
  std::string deep_128(128, '[');
  deep_128 += std::string(128, ']');
  std::string deep_127(127, '[');
  deep_127 += std::string(127, ']');
  const std::vector<TextCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nulL", "expected ident at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\x\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc0\x80\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"[00]", "invalid number at line 1 column 3"},
      {"[123.]", "invalid number at line 1 column 6"},
      {"[7e]", "invalid number at line 1 column 4"},
      {"123.", "EOF while parsing a value at line 1 column 4"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"[1] 2", "trailing characters at line 1 column 5"},
      {"1 ,", "trailing characters at line 1 column 3"},
      {"{\n  \"a\": 1\n  ]", "expected `,` or `}` at line 3 column 3"},
      // Long runs of indentation, cut at every length around the word size.
      {"[\n" + std::string(17, ' ') + "1,\n" + std::string(9, ' ') + "x]", "expected value at line 3 column 10"},
      {"[\n" + std::string(8, ' ') + "1\n" + std::string(16, ' ') + "2]", "expected `,` or `]` at line 3 column 17"},
      {"{\n" + std::string(23, ' ') + "\"a\":" + std::string(31, ' ') + "}",
       "expected value at line 2 column 59"},
      {"[1," + std::string(13, ' '), "EOF while parsing a value at line 1 column 16"},
      {deep_128, "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_outcome(c.text), "ERR " + c.expected) << c.text;
  // One level below deep_128, so it must parse; together the two cases pin the limit at 127
  // levels.
  EXPECT_TRUE(json::parse(deep_127));
}

// A parsed object keeps every member. Each later repeat of a key is marked duplicate, and the
// first occurrence stays unmarked.
TEST(JsonParse, KeepsRepeatedKeysPositionsAndMarks) {
  auto v = json::parse("{\"a\": 1,\n \"b\": [true],\n \"a\": 2}");
  ASSERT_TRUE(v);
  const auto& o = v->as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_FALSE(o[0].duplicate);
  EXPECT_FALSE(o[1].duplicate);
  EXPECT_TRUE(o[2].duplicate);
  EXPECT_EQ(v->position(), (json::Position{1, 1}));
  EXPECT_EQ(o[1].value.position(), (json::Position{2, 7}));
  EXPECT_EQ(o[1].value.as_array()[0].position(), (json::Position{2, 8}));
  EXPECT_EQ(o[2].value.position(), (json::Position{3, 7}));
  // Lookup and map-like equality take the last of repeated keys.
  EXPECT_EQ(v->find("a")->as_u64(), 2u);
  // Equality ignores member order and the earlier a:1, so this object equals one written with b
  // first and a single a:2, and differs once that a holds 1.
  EXPECT_EQ(*v, *json::parse("{\"b\":[true],\"a\":2}"));
  EXPECT_FALSE(*v == *json::parse("{\"b\":[true],\"a\":1}"));

  // Many members go through the sorted duplicate check.
  std::string big = "{";
  // Builds keys k0 to k39, each with its index, and leaves a trailing comma that the appended
  // repeat of k7 consumes.
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k7\":0}";
  auto b = json::parse(big);
  ASSERT_TRUE(b);
  int dups = 0;
  // Each bool mark adds 0 or 1, so dups counts the marked members; only the final k7 may be
  // marked.
  for (const auto& m : b->as_object()) dups += m.duplicate;
  EXPECT_EQ(dups, 1);
  EXPECT_TRUE(b->as_object().back().duplicate);
}

TEST(JsonValue, EqualityKeepsNumberKindsApart) {
  // Equality compares kind before number, so integer 2 and float 2.0 differ, as do unsigned 1 and
  // signed -1.
  EXPECT_FALSE(Value(2) == Value(2.0));
  EXPECT_FALSE(Value(uint64_t{1}) == Value(int64_t{-1}));
  // A signed 64-bit argument lands in U64 when it is non-negative and in I64 only when it is
  // negative.
  EXPECT_EQ(Value(int64_t{5}).kind(), Kind::U64);
  EXPECT_EQ(Value(int64_t{-5}).kind(), Kind::I64);
  // A float argument widens to the double it exactly represents, not to the double nearest 0.1.
  EXPECT_EQ(Value(0.1f).as_f64(), static_cast<double>(0.1f));
  Value o = Value::object();
  o.insert("b", 1);
  o.insert("a", 2);
  o.insert("B", 3);
  o.insert("a", 4);
  // insert keeps one member per key, so the second a replaces 2 with 4. The written order B, a, b
  // is byte order, not insertion order: the uppercase letter sorts first.
  EXPECT_EQ(json::write_compact(o), "{\"B\":3,\"a\":4,\"b\":1}");
  // Self-assignment through a member survives.
  Value holder = Value::array();
  holder.push_back(Value("inner"));
  // Value(...) copies the element into a temporary before the assignment replaces holder's array,
  // so the string must stay intact even though its old storage is dropped.
  holder = Value(holder.as_array()[0]);
  EXPECT_EQ(holder.as_string(), "inner");
}

TEST(JsonValue, SortedOrdersKeysAtEveryDepthLastWins) {
  auto v = json::parse("{\"b\":[{\"z\":1,\"y\":2}],\"a\":{\"d\":1,\"c\":2,\"d\":3}}");
  ASSERT_TRUE(v);
  // Sorting reaches objects inside arrays, and a repeated key keeps its last value, so
  // {d:1,c:2,d:3} becomes {c:2,d:3}.
  EXPECT_EQ(json::write_compact(json::sorted(*v)), "{\"a\":{\"c\":2,\"d\":3},\"b\":[{\"y\":2,\"z\":1}]}");
  // Objects already in order, with a key repeated next to itself, or out of
  // order below an ordered one: each keeps one member per key, the last.
  const std::vector<TextCase> cases = {
      {"{\"a\":1,\"b\":{\"c\":1,\"d\":2}}", "{\"a\":1,\"b\":{\"c\":1,\"d\":2}}"},
      {"{\"a\":1,\"a\":2,\"b\":3}", "{\"a\":2,\"b\":3}"},
      {"{\"a\":1,\"b\":{\"d\":1,\"c\":2,\"c\":3}}", "{\"a\":1,\"b\":{\"c\":3,\"d\":1}}"},
      {"[{\"a\":1},{\"b\":1,\"b\":2}]", "[{\"a\":1},{\"b\":2}]"},
  };
  // Each case is checked four ways: sorted then written, written sorted in place, equal to the
  // unsorted parse, and sorted from an rvalue copy giving an identical tree.
  for (const auto& c : cases) {
    auto parsed = json::parse(c.text);
    ASSERT_TRUE(parsed) << c.text;
    const Value s = json::sorted(*parsed);
    EXPECT_EQ(json::write_compact(s), c.expected) << c.text;
    EXPECT_EQ(json::write_compact_sorted(*parsed), c.expected) << c.text;
    // Equality ignores member order and takes the last repeat, so sorting never changes equality.
    EXPECT_EQ(s, *parsed) << c.text;
    // Made from the value itself: the same members, marks and positions.
    const Value moved = json::sorted(Value(*parsed));
    EXPECT_TRUE(json::identical(moved, s)) << c.text;
    // Walks both trees in step with an explicit stack of pointer pairs. identical has already
    // matched their shapes, so indexing y with x's sizes stays in range.
    std::vector<std::pair<const Value*, const Value*>> walk{{&moved, &s}};
    while (!walk.empty()) {
      const auto [x, y] = walk.back();
      walk.pop_back();
      EXPECT_EQ(x->position(), y->position()) << c.text;
      if (x->is_array())
        for (size_t i = 0; i < x->as_array().size(); ++i) walk.emplace_back(&x->as_array()[i], &y->as_array()[i]);
      if (x->is_object())
        for (size_t i = 0; i < x->as_object().size(); ++i) {
          // A sorted object keeps one member per key, so no member may carry the duplicate mark.
          EXPECT_FALSE(x->as_object()[i].duplicate) << c.text;
          walk.emplace_back(&x->as_object()[i].value, &y->as_object()[i].value);
        }
    }
  }
}

// identical is stricter than ==: member order, number kind and the sign of zero all count. So
// [0.0] and [-0.0] are equal but not identical, and the same holds for {a,b} against {b,a}. Each
// case is checked in both argument orders, and identical pairs must also give equal pretty text.
TEST(JsonValue, IdenticalMeansTheSameWrittenText) {
  const struct {
    const char* a;
    const char* b;
    bool identical;
  } cases[] = {
      {R"({"a":1,"b":[2,{"c":null}]})", R"({"a":1,"b":[2,{"c":null}]})", true},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", false},  // equal, but in another order
      {R"([0.0])", R"([-0.0])", false},                  // equal, but written apart
      {R"([1.5,"x",true])", R"([1.5,"x",true])", true},
      {R"([1])", R"([1.0])", false},
      {R"([1,2])", R"([1])", false},
      {R"({"a":{"b":1}})", R"({"a":{"c":1}})", false},
      {R"("s")", R"("t")", false},
  };
  for (const auto& c : cases) {
    auto a = json::parse(c.a), b = json::parse(c.b);
    ASSERT_TRUE(a && b) << c.a;
    EXPECT_EQ(json::identical(*a, *b), c.identical) << c.a << " vs " << c.b;
    EXPECT_EQ(json::identical(*b, *a), c.identical) << c.b << " vs " << c.a;
    if (c.identical) {
      EXPECT_EQ(json::write_pretty(*a), json::write_pretty(*b));
    }
  }
}

// ---------------------------------------------------------------------------
// Writers

TEST(JsonWrite, CompactPrettyAndEscapes) {
  auto v = json::parse("{\"a\":[1,{\"b\":null,\"c\":[]},{}],\"d\":\"\\u0001\\t\\b\\f\\r\\n/\\u007f\\u00e9\"}");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::write_compact(*v),
            "{\"a\":[1,{\"b\":null,\"c\":[]},{}],\"d\":\"\\u0001\\t\\b\\f\\r\\n/\x7f\xc3\xa9\"}");
  // Pretty text uses two spaces per level and a space after each colon, and empty containers stay
  // on one line as [] and {}.
  EXPECT_EQ(json::write_pretty(*v),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": null,\n"
            "      \"c\": []\n"
            "    },\n"
            "    {}\n"
            "  ],\n"
            "  \"d\": \"\\u0001\\t\\b\\f\\r\\n/\x7f\xc3\xa9\"\n"
            "}");
  // An empty object or a scalar at the top has no line breaks at all.
  EXPECT_EQ(json::write_pretty(Value::object()), "{}");
  EXPECT_EQ(json::write_pretty(Value(1.5)), "1.5");
}

TEST(JsonWrite, IntegerArraysOfValuesAsTheTypedWriterLaysThemOut) {
  // Value writers lay out short integer arrays in one piece; the typed
  // writers go element by element. Both give the same text at every depth.
  using Rows = std::vector<std::vector<int64_t>>;
  // The rows run from empty to nine elements and include the int64 extremes, so the widest integer
  // texts are compared as well.
  const Rows rows = {{},
                     {0},
                     {-1, 2},
                     {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()},
                     {1, 2, 3, 4, 5, 6, 7, 8},
                     {1, 2, 3, 4, 5, 6, 7, 8, 9}};
  std::map<std::string, std::vector<std::array<uint64_t, 2>>> runs = {
      {"a", {}}, {"b", {{0, 1}}}, {"c", {{174140, 1}, {UINT64_MAX, 0}, {7, 9}}}};
  std::map<std::string, Rows> nested = {{"deep", rows}};
  // For one typed value, compares the text of its converted Value with the typed writers in
  // pretty, compact and canonical form, and again in pretty form from depth 3. Canonical equals
  // typed compact text here because std::map already iterates keys in byte order.
  const auto check = [](const auto& typed) {
    const Value v = json::to_value(typed);
    EXPECT_EQ(json::write_pretty(v), json::to_pretty(typed));
    EXPECT_EQ(json::write_compact(v), json::to_compact(typed));
    EXPECT_EQ(json::write_canonical(v), json::to_compact(typed));
    std::string deeper;
    json::Writer(deeper, json::Writer::Style::Pretty, 3).value(v);
    std::string typed_deeper;
    json::write_pretty(typed, typed_deeper, 3);
    EXPECT_EQ(deeper, typed_deeper);
  };
  check(rows);
  check(runs);
  check(nested);
  // Even a short inner integer array is broken one element per line in pretty text.
  EXPECT_EQ(json::write_pretty(*json::parse("[[1,-2]]")), "[\n  [\n    1,\n    -2\n  ]\n]");
}

TEST(JsonWrite, PrettyTextOfLongArraysIsTheSequentialText) {
  // write_pretty writes long arrays in pieces; a plain pretty Writer goes
  // value by value. Both must give the same bytes at every depth.
  Value runs = Value::array();
  // 1000 pairs [7i, i mod 13] make one long array of two-element integer arrays.
  for (uint64_t i = 0; i < 1000; ++i) {
    Value pair = Value::array();
    pair.push_back(Value(i * 7));
    pair.push_back(Value(i % 13));
    runs.push_back(std::move(pair));
  }
  Value entries = Value::array();
  // Every third of the 300 entries holds a copy of runs and the others an empty array, so long and
  // empty arrays alternate under objects.
  for (int e = 0; e < 300; ++e) {
    Value entry = Value::object();
    entry.insert("name", Value(std::string("entry-") + std::to_string(e)));
    entry.insert("runs", e % 3 == 0 ? runs : Value::array());
    entry.insert("empty", Value::object());
    entries.push_back(std::move(entry));
  }
  Value doc = Value::object();
  doc.insert("entries", std::move(entries));
  doc.insert("short", *json::parse("[1,[2,3],{}]"));
  Value mixed = Value::array();
  // Even positions get the floats 0.0, 1.0, 2.0, 3.0 and 4.0, and odd ones empty arrays, so one
  // array mixes numbers and containers.
  for (int i = 0; i < 9; ++i) mixed.push_back(i % 2 ? Value::array() : Value(0.5 * i));
  doc.insert("mixed", std::move(mixed));
  // The whole document, the bare long array and the mixed array are each compared, covering arrays
  // at the top and nested inside objects.
  for (const Value* v : {&doc, &runs, doc.find("mixed")}) {
    std::string sequential;
    json::Writer(sequential, json::Writer::Style::Pretty).value(*v);
    EXPECT_EQ(json::write_pretty(*v), sequential);
  }
}

TEST(JsonWrite, SortedAndCanonicalTextOfLongArrays) {
  // Long arrays are sorted and written in pieces; the text is the one of
  // element after element, whatever the depth.
  Value doc = Value::array();
  std::string want = "[";
  // Each of the 500 inner arrays holds ten objects pushed with z before a. want is written by hand
  // with a first, so it is the sorted text built element after element.
  for (int i = 0; i < 500; ++i) {
    Value inner = Value::array();
    std::string inner_text = "[";
    for (int j = 0; j < 10; ++j) {
      Value o = Value::object();
      o.push("z", Value(j));
      o.push("a", Value(std::to_string(i)));
      inner.push_back(std::move(o));
      if (j) inner_text += ',';
      // fmt doubles braces to write literal ones; for i=2 and j=3 this appends {"a":"2","z":3}.
      inner_text += fmt::format("{{\"a\":\"{}\",\"z\":{}}}", i, j);
    }
    doc.push_back(std::move(inner));
    if (i) want += ',';
    want += inner_text;
    want += ']';
  }
  want += "]";
  EXPECT_EQ(json::write_compact(json::sorted(doc)), want);
  // Canonical text of the unsorted document must equal the sorted compact text, so canonical
  // writing sorts keys.
  EXPECT_EQ(json::write_canonical(doc), want);
  Value wrapped = Value::object();
  wrapped.push("k", doc);
  wrapped.push("b", Value::array());
  // k is pushed before b, yet the canonical text puts b first and embeds the same sorted array
  // text after k.
  EXPECT_EQ(json::write_canonical(wrapped), fmt::format("{{\"b\":[],\"k\":{}}}", want));
}

TEST(JsonWrite, SortedTextWrittenInPlaceEqualsTheSortedCopy) {
  // The direct writer against its reference, the sorted copy written in
  // document order: keys out of order, repeated keys (the parser's and
  // inserted ones), keys ordered only by their later bytes or their length,
  // escapes, non-finite floats, and arrays long enough to be written in
  // pieces with objects inside them.
  const char* texts[] = {
      "{}",
      "[]",
      "null",
      "{\"a\":1,\"b\":2}",
      "{\"b\":1,\"a\":2}",
      "{\"a\":1,\"a\":2}",
      "{\"b\":{\"d\":1,\"c\":2,\"d\":3},\"a\":[{\"z\":1,\"y\":2},{\"y\":1}]}",
      "{\"ab\":1,\"a\":2,\"\":3,\"b\\u0000\":4,\"b\":5,\"\\u00e9\":6,\"Z\":7}",
      "{\"x\":\"q\\\"\\\\\\n\\u0001\",\"k\":[1,-2,3.5,1e300,-0.0,18446744073709551615]}",
      "[{\"b\":1,\"a\":2},{\"a\":1,\"b\":2},{\"c\":1,\"c\":2},3,4,5,6,7,{\"z\":[{\"y\":1,\"x\":2}]},[{\"q\":1,\"p\":2}]]",
      "{\"a\":{\"a\":{\"b\":1,\"a\":[{\"b\":1,\"a\":2},1,2,3,4,5,6,7,8]}},\"a\":0}",
  };
  for (const char* text : texts) {
    auto v = json::parse(text);
    ASSERT_TRUE(v) << text;
    // The reference is the sorted copy written in document order; the direct sorted writer must
    // produce the same bytes for each text.
    EXPECT_EQ(json::write_compact_sorted(*v), json::write_compact(json::sorted(*v))) << text;
  }
  Value built = Value::object();
  built.push("m", Value(std::nan("")));
  // Two pushes of m keep both members, so the sorted writer has to drop the first the same way
  // sorted does.
  built.push("m", Value(std::numeric_limits<double>::infinity()));
  built.push("c", Value(0.1));
  Value big = Value::array();
  for (int i = 0; i < 300; ++i) {
    Value o = Value::object();
    // The keys vary with i mod 2 and i mod 3, and a is always pushed last, so a key often repeats:
    // for i=1 the keys are b, a, a; for i=0 they are a, c, a; for i=2 all three are a.
    o.push(i % 2 ? "b" : "a", Value(i));
    o.push(i % 3 ? "a" : "c", Value(std::to_string(i)));
    o.push("a", Value(-i));
    big.push_back(std::move(o));
  }
  built.push("big", std::move(big));
  EXPECT_EQ(json::write_compact_sorted(built), json::write_compact(json::sorted(built)));
}

TEST(JsonWrite, NonFiniteFloatsAreNull) {
  Value a = Value::array();
  a.push_back(Value(std::nan("")));
  a.push_back(Value(std::numeric_limits<double>::infinity()));
  a.push_back(Value(-std::numeric_limits<double>::infinity()));
  a.push_back(Value(2.0));
  // NaN and both infinities are written as null by the compact and canonical writers, while 2.0
  // keeps its fraction.
  EXPECT_EQ(json::write_compact(a), "[null,null,null,2.0]");
  EXPECT_EQ(json::write_canonical(a), "[null,null,null,2.0]");
  std::string out;
  json::Writer w(out);
  // element() is called before each item of the hand-driven array, and the commas in the output
  // appear between items.
  w.begin_array();
  w.element();
  w.f32(std::numeric_limits<float>::quiet_NaN());
  w.element();
  // f32 writes the shortest text for the float, so 0.1f reads 0.1.
  w.f32(0.1f);
  w.element();
  // The float argument widens to double, and f64 writes the 17 digits 0.10000000149011612 that
  // this double needs.
  w.f64(0.1f);
  w.end_array();
  EXPECT_EQ(out, "[null,0.1,0.10000000149011612]");
}

TEST(JsonWrite, PrettyStartsAtGivenDepth) {
  auto v = json::parse("{\"a\":[1]}");
  ASSERT_TRUE(v);
  std::string out;
  // The starting depth indents every line after the first by two spaces per level. At depth 2 the
  // opening brace gets no indent, its member gets six spaces, the array element eight and the
  // closing brace four.
  json::Writer w(out, json::Writer::Style::Pretty, 2);
  w.value(*v);
  EXPECT_EQ(out, "{\n      \"a\": [\n        1\n      ]\n    }");
}

// ---------------------------------------------------------------------------
// Number texts

struct NumberCase {
  double v;
  // json_number text: plain up to 1e15, with .0 on whole values; exponent without a plus sign from
  // 1e16 up and from 1e-6 down.
  const char* json;
  // canonical_number text: the same cut points as json_number, but a positive exponent carries a
  // plus sign, as in 1e+16.
  const char* canonical;
  // display_number text: never an exponent and no .0 on whole values. nullptr skips the check for
  // values whose plain text would be very long.
  const char* display;
  // structural_number text: like json_number, except that 0.00001 already takes the exponent form
  // 1e-5.
  const char* structural;
};

TEST(JsonNumberText, EachFormOfDoubles) {
  const double inf = std::numeric_limits<double>::infinity();
  // All four forms give inf, -inf and NaN for non-finite values, and a float widened to double
  // shows its full 17 digits.
  const std::vector<NumberCase> cases = {
      {0.1, "0.1", "0.1", "0.1", "0.1"},
      {12.5, "12.5", "12.5", "12.5", "12.5"},
      {100.0, "100.0", "100.0", "100", "100.0"},
      {67.0, "67.0", "67.0", "67", "67.0"},
      {1e15, "1000000000000000.0", "1000000000000000.0", "1000000000000000", "1000000000000000.0"},
      {1e16, "1e16", "1e+16", "10000000000000000", "1e16"},
      {1.25e17, "1.25e17", "1.25e+17", "125000000000000000", "1.25e17"},
      {0.00001, "0.00001", "0.00001", "0.00001", "1e-5"},
      {0.0001, "0.0001", "0.0001", "0.0001", "0.0001"},
      {0.000001, "1e-6", "1e-6", "0.000001", "1e-6"},
      {1.5e-7, "1.5e-7", "1.5e-7", "0.00000015", "1.5e-7"},
      {2.5e300, "2.5e300", "2.5e+300", nullptr, "2.5e300"},
      {0.0, "0.0", "0.0", "0", "0.0"},
      {-0.0, "-0.0", "-0.0", "-0", "-0.0"},
      {-1.5, "-1.5", "-1.5", "-1.5", "-1.5"},
      {5e-324, "5e-324", "5e-324", nullptr, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308", "1.7976931348623157e+308", nullptr,
       "1.7976931348623157e308"},
      {static_cast<double>(0.1f), "0.10000000149011612", "0.10000000149011612", "0.10000000149011612",
       "0.10000000149011612"},
      {inf, "inf", "inf", "inf", "inf"},
      {-inf, "-inf", "-inf", "-inf", "-inf"},
      {std::nan(""), "NaN", "NaN", "NaN", "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::text::json_number(c.v), c.json) << c.json;
    EXPECT_EQ(json::text::canonical_number(c.v), c.canonical) << c.json;
    if (c.display) {
      EXPECT_EQ(json::text::display_number(c.v), c.display) << c.json;
    }
    EXPECT_EQ(json::text::structural_number(c.v), c.structural) << c.json;
  }
  // Display never uses an exponent.
  EXPECT_EQ(json::text::display_number(2.5e20), "250000000000000000000");
  // The smallest subnormal written without an exponent starts with 0.00; only that prefix is
  // compared.
  EXPECT_EQ(json::text::display_number(5e-324).substr(0, 4), "0.00");
}

TEST(JsonNumberText, SinglePrecisionForms) {
  struct Case {
    float v;
    const char* json;
    const char* display;
    const char* structural;
  };
  // Float cut points differ from double ones. json switches to an exponent from 1e13 up, while
  // 1e-6f stays plain, and structural keeps 1e13f plain with .0. 999999986991104.0f is written as
  // 1e15 and as 1000000000000000, so float texts use the shortest digits that identify the float,
  // not its exact value.
  const std::vector<Case> cases = {
      {0.1f, "0.1", "0.1", "0.1"},
      {42.1f, "42.1", "42.1", "42.1"},
      {67.0f, "67.0", "67", "67.0"},
      {1e12f, "1000000000000.0", "1000000000000", "1000000000000.0"},
      {1e13f, "1e13", "10000000000000", "10000000000000.0"},
      {1e-6f, "0.000001", "0.000001", "1e-6"},
      {1e-7f, "1e-7", "0.0000001", "1e-7"},
      {999999986991104.0f, "1e15", "1000000000000000", "1000000000000000.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::text::json_number(c.v), c.json) << c.json;
    EXPECT_EQ(json::text::display_number(c.v), c.display) << c.json;
    EXPECT_EQ(json::text::structural_number(c.v), c.structural) << c.json;
  }
}

TEST(JsonNumberText, QuotedStrings) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("\0x", 2), "\"\\0x\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"it's", "\"it's\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},
      {"\xc2\x85", "\"\\u{85}\""},
      {"\xff", "\"\\u{fffd}\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(json::text::quoted(in), out) << in;
}

// ---------------------------------------------------------------------------
// Record toolkit

enum class Color { Red, DarkBlue };
// Names indexed by enumerator position, red then dark_blue. enum_names returns them for Color, and
// the record tests read and write Color as these strings and list them in unknown-variant
// messages.
inline constexpr std::string_view kColorNames[] = {"red", "dark_blue"};
constexpr std::span<const std::string_view> enum_names(Color) { return kColorNames; }

// Two-field record, used nested in Sample's items and on its own in the map and buffered-content
// tests.
struct Inner {
  uint32_t id = 0;
  std::string name;
};
template <class V>
void describe(V& v, Inner& r) {
  // describe lists the fields in order for any visitor V. The same list gives the written key
  // order and the positional order, where id is element 0 and name element 1.
  v.name("Inner");
  v.field("id", r.id);
  v.field("name", r.name);
}

// Covers each codec the toolkit offers: string, narrow and wide integers, doubles with and without
// null-as-NaN, float, bool, optional, a nested record list, a map, an enumeration and two
// defaulted fields. That makes twelve fields, the count the positional errors name.
struct Sample {
  std::string text;
  uint8_t small = 0;
  double real = 0;
  double nan_ok = 0;
  float single = 0;
  bool flag = false;
  std::optional<std::string> note;
  std::vector<Inner> items;
  std::map<std::string, double> table;
  Color color = Color::Red;
  uint32_t count = 7;
  std::vector<uint32_t> boxes;
};
template <class V>
void describe(V& v, Sample& r) {
  // nan_ok reads null as NaN. count and boxes may be left out and keep their initial values, 7 and
  // empty. boxes is also read under bounding_boxes and is not written while empty. note, an
  // optional, may be absent and is then written as null.
  v.name("Sample");
  v.field("text", r.text);
  v.field("small", r.small);
  v.field("real", r.real);
  v.field("nan_ok", r.nan_ok, json::opt::nan_if_null);
  v.field("single", r.single);
  v.field("flag", r.flag);
  v.field("note", r.note);
  v.field("items", r.items);
  v.field("table", r.table);
  v.field("color", r.color);
  v.field("count", r.count, json::opt::defaulted);
  v.field("boxes", r.boxes, json::opt::defaulted | json::opt::skip_if_empty | json::opt::alias("bounding_boxes"));
}

// Skips keys it does not define.
struct Loose {
  std::string a;
  std::optional<int64_t> b;
};
template <class V>
void describe(V& v, Loose& r) {
  v.name("Loose");
  // Undefined keys are walked past instead of refused. b, with skip_if_none, is left out of
  // written text while it holds nothing; a stays required.
  v.ignore_unknown_fields();
  v.field("a", r.a);
  v.field("b", r.b, json::opt::skip_if_none);
}

// Every field without a default, holding a simple value, in 117 characters. Columns in the record
// tests count from here, so a member appended by with() starts at column 118.
const std::string kMinimal =
    "{\"text\":\"t\",\"small\":1,\"real\":1.5,\"nan_ok\":2,\"single\":0.1,\"flag\":true,\"note\":null,"
    "\"items\":[],\"table\":{},\"color\":\"red\"}";
// kMinimal as written back: nan_ok 2 becomes 2.0, count appears with its default 7, and boxes is
// absent because it is empty and marked skip_if_empty.
const std::string kMinimalOut =
    "{\"text\":\"t\",\"small\":1,\"real\":1.5,\"nan_ok\":2.0,\"single\":0.1,\"flag\":true,\"note\":null,"
    "\"items\":[],\"table\":{},\"color\":\"red\",\"count\":7}";

std::string with(std::string_view key_value) {
  // The minimal record with one more member at its end.
  std::string s = kMinimal;
  // Drops the closing brace so that the new member joins the object. For "zzz":1 the key then
  // occupies columns 118 to 122, where the unknown-field error points.
  s.pop_back();
  return s + "," + std::string(key_value) + "}";
}

TEST(JsonRecord, KeyedFormOnBothRoads) {
  // The unknown-field message lists every field in describe order, with the alias bounding_boxes
  // just before boxes.
  const std::string fields =
      "expected one of `text`, `small`, `real`, `nan_ok`, `single`, `flag`, `note`, `items`, `table`, "
      "`color`, `count`, `bounding_boxes`, `boxes`";
  // On the text road a key error points at the key's closing quote, so the appended text key is
  // refused at column 123 and bounding_boxes after boxes at 145. On the value road the repeated
  // text takes its last value u. A missing field is reported at the object's end, column 11 for
  // {"small":1}. A scalar type error points at the value's last character, column 23 for 256. Even
  // a whole 1.0 is refused for u8. 1e300 read into single comes back as null.
  const std::vector<RoadCase> cases = {
      {kMinimal, kMinimalOut, ""},
      {with("\"count\":3,\"boxes\":[1,2]").replace(kMinimal.find("\"note\":null"), 11, "\"note\":\"n\""),
       "{\"text\":\"t\",\"small\":1,\"real\":1.5,\"nan_ok\":2.0,\"single\":0.1,\"flag\":true,\"note\":\"n\","
       "\"items\":[],\"table\":{},\"color\":\"red\",\"count\":3,\"boxes\":[1,2]}",
       ""},
      {with("\"bounding_boxes\":[4]"), kMinimalOut.substr(0, kMinimalOut.size() - 1) + ",\"boxes\":[4]}", ""},
      {with("\"boxes\":[1],\"bounding_boxes\":[4]"), "ERR duplicate field `boxes` at line 1 column 145",
       "ERR duplicate field `boxes`"},
      {with("\"text\":\"u\""), "ERR duplicate field `text` at line 1 column 123",
       kMinimalOut.substr(0, 9) + "u" + kMinimalOut.substr(10)},
      {with("\"zzz\":1"), "ERR unknown field `zzz`, " + fields + " at line 1 column 122",
       "ERR unknown field `zzz`, " + fields},
      {"{\"small\":1}", "ERR missing field `text` at line 1 column 11", "ERR missing field `text`"},
      {"{\"text\":\"t\",\"small\":1,\"real\":1.5}", "ERR missing field `nan_ok` at line 1 column 33",
       "ERR missing field `nan_ok`"},
      {"5", "ERR invalid type: integer `5`, expected struct Sample at line 1 column 1",
       "ERR invalid type: integer `5`, expected struct Sample"},
      {"\"x\"", "ERR invalid type: string \"x\", expected struct Sample at line 1 column 3",
       "ERR invalid type: string \"x\", expected struct Sample"},
      {"null", "ERR invalid type: null, expected struct Sample at line 1 column 4",
       "ERR invalid type: null, expected struct Sample"},
      // Integer ranges and kinds.
      {"{\"text\":\"t\",\"small\":256}", "ERR invalid value: integer `256`, expected u8 at line 1 column 23",
       "ERR invalid value: integer `256`, expected u8"},
      {"{\"text\":\"t\",\"small\":-1}", "ERR invalid value: integer `-1`, expected u8 at line 1 column 22",
       "ERR invalid value: integer `-1`, expected u8"},
      {"{\"text\":\"t\",\"small\":1.5}", "ERR invalid type: floating point `1.5`, expected u8 at line 1 column 23",
       "ERR invalid type: floating point `1.5`, expected u8"},
      {"{\"text\":\"t\",\"small\":1.0}", "ERR invalid type: floating point `1.0`, expected u8 at line 1 column 23",
       "ERR invalid type: floating point `1.0`, expected u8"},
      {"{\"text\":\"t\",\"small\":\"1\"}", "ERR invalid type: string \"1\", expected u8 at line 1 column 23",
       "ERR invalid type: string \"1\", expected u8"},
      {"{\"text\":\"t\",\"small\":[1]}", "ERR invalid type: sequence, expected u8 at line 1 column 20",
       "ERR invalid type: sequence, expected u8"},
      {"{\"text\":7}", "ERR invalid type: integer `7`, expected a string at line 1 column 9",
       "ERR invalid type: integer `7`, expected a string"},
      // Null: refused by a plain float, NaN where the field says so.
      {"{\"text\":\"t\",\"small\":1,\"real\":null}", "ERR invalid type: null, expected f64 at line 1 column 33",
       "ERR invalid type: null, expected f64"},
      {"{\"text\":\"t\",\"small\":1,\"real\":1,\"nan_ok\":null,\"single\":1e300,\"flag\":false,\"items\":[],"
       "\"table\":{},\"color\":\"dark_blue\"}",
       "{\"text\":\"t\",\"small\":1,\"real\":1.0,\"nan_ok\":null,\"single\":null,\"flag\":false,\"note\":null,"
       "\"items\":[],\"table\":{},\"color\":\"dark_blue\",\"count\":7}",
       ""},
      {"{\"text\":\"t\",\"small\":1,\"real\":1,\"nan_ok\":\"NaN\"}",
       "ERR invalid type: string \"NaN\", expected f64 at line 1 column 45",
       "ERR invalid type: string \"NaN\", expected f64"},
      {"{\"text\":\"t\",\"flag\":1}", "ERR invalid type: integer `1`, expected a boolean at line 1 column 20",
       "ERR invalid type: integer `1`, expected a boolean"},
      // Nested records and lists.
      {with("\"items\":[{\"id\":1}]").replace(kMinimal.find("\"items\":[],"), 11, ""),
       "ERR missing field `name` at line 1 column 123", "ERR missing field `name`"},
      {with("\"items\":{}").replace(kMinimal.find("\"items\":[],"), 11, ""),
       "ERR invalid type: map, expected a sequence at line 1 column 114",
       "ERR invalid type: map, expected a sequence"},
      {with("\"items\":[{\"id\":1,\"name\":\"a\",\"x\":0}]").replace(kMinimal.find("\"items\":[],"), 11, ""),
       "ERR unknown field `x`, expected `id` or `name` at line 1 column 137",
       "ERR unknown field `x`, expected `id` or `name`"},
      // Enumerations.
      {"{\"text\":\"t\",\"small\":1,\"real\":1,\"nan_ok\":1,\"single\":1,\"flag\":true,\"items\":[],\"table\":{},"
       "\"color\":\"blue\"}",
       "ERR unknown variant `blue`, expected `red` or `dark_blue` at line 1 column 101",
       "ERR unknown variant `blue`, expected `red` or `dark_blue`"},
      {"{\"text\":\"t\",\"small\":1,\"real\":1,\"nan_ok\":1,\"single\":1,\"flag\":true,\"items\":[],\"table\":{},"
       "\"color\":{\"dark_blue\":null}}",
       "{\"text\":\"t\",\"small\":1,\"real\":1.0,\"nan_ok\":1.0,\"single\":1.0,\"flag\":true,\"note\":null,"
       "\"items\":[],\"table\":{},\"color\":\"dark_blue\",\"count\":7}",
       ""},
      {"{\"text\":\"t\",\"small\":1,\"real\":1,\"nan_ok\":1,\"single\":1,\"flag\":true,\"items\":[],\"table\":{},"
       "\"color\":3}",
       "ERR invalid type: integer `3`, expected string or map at line 1 column 96",
       "ERR invalid type: integer `3`, expected string or map"},
      {"{\"text\":\"t\",\"small\":1,\"real\":1,\"nan_ok\":1,\"single\":1,\"flag\":true,\"items\":[],\"table\":{},"
       "\"color\":{\"red\":null,\"dark_blue\":null}}",
       "ERR invalid value: map, expected map with a single key at line 1 column 124",
       "ERR invalid value: map, expected map with a single key"},
      {"{\"text\":\"t\",\"small\":1,\"real\":1,\"nan_ok\":1,\"single\":1,\"flag\":true,\"items\":[],\"table\":{},"
       "\"color\":{\"red\":1}}",
       "ERR invalid type: integer `1`, expected unit at line 1 column 103",
       "ERR invalid type: integer `1`, expected unit"},
  };
  check_roads<Sample>(cases);
}

// One-field record, so each enumeration shape is tried with nothing else around it.
struct Paint {
  Color color = Color::Red;
};
template <class V>
void describe(V& v, Paint& p) {
  v.name("Paint");
  v.field("color", p.color);
}

// An enumeration refuses every wrong shape with one message on both roads;
// the text road only adds where it stopped. An object names a variant only
// with exactly one member, so a member count other than one is refused
// before its first key is looked up, whatever that key is.
TEST(JsonRecord, EnumerationShapesAreRefusedAlikeOnBothRoads) {
  const std::string kUnknownBlue = "unknown variant `blue`, expected `red` or `dark_blue`";
  const std::string kSingleKey = "invalid value: map, expected map with a single key";
  struct Case {
    std::string shape, color, message;
    std::string column;  // where the text road stops
  };
  // Columns count from {"color":, nine characters, so the string "blue" ends at column 15 and an
  // empty object's brace at 11. Two-key objects are refused at their closing brace: column 38 for
  // the two known names, 33 when the first key is unknown. Where the column is blank, only the
  // message and its prefix are checked.
  const std::vector<Case> cases = {
      {"empty object", "{}", kSingleKey, "11"},
      {"empty object with blanks", "{ }", kSingleKey, "12"},
      {"one key, unknown variant", R"({"blue":null})", kUnknownBlue, "16"},
      {"one key, known variant, value not null", R"({"red":1})", "invalid type: integer `1`, expected unit", "17"},
      {"one key, known variant, object value", R"({"red":{}})", "invalid type: map, expected unit", ""},
      {"one key, known variant, array value", R"({"red":[null]})", "invalid type: sequence, expected unit", ""},
      {"two keys, both known", R"({"red":null,"dark_blue":null})", kSingleKey, "38"},
      {"two keys, the first unknown", R"({"blue":null,"red":null})", kSingleKey, "33"},
      {"two keys, the first with a value", R"({"red":1,"red":null})", kSingleKey, "29"},
      {"array", "[]", "invalid type: sequence, expected string or map", "9"},
      {"array of a name", R"(["red"])", "invalid type: sequence, expected string or map", "9"},
      {"unsigned number", "3", "invalid type: integer `3`, expected string or map", "10"},
      {"negative number", "-3", "invalid type: integer `-3`, expected string or map", "11"},
      {"fraction", "2.5", "invalid type: floating point `2.5`, expected string or map", "12"},
      {"boolean", "false", "invalid type: boolean `false`, expected string or map", "14"},
      {"null", "null", "invalid type: null, expected string or map", "13"},
      {"string of an unknown variant", R"("blue")", kUnknownBlue, "15"},
      {"string of a name in another case", R"("Red")", "unknown variant `Red`, expected `red` or `dark_blue`", "14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    const std::string in = R"({"color":)" + c.color + "}";
    auto parsed = json::parse(in);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    // from_value reads the parsed Value and gives the bare message. from_text adds the position,
    // which message() leaves out, so the two roads are compared on the message alone.
    auto from_value = json::from_value<Paint>(*parsed);
    ASSERT_FALSE(from_value);
    EXPECT_EQ(from_value.error().to_string(), c.message);
    auto from_text = json::from_text<Paint>(in);
    ASSERT_FALSE(from_text);
    EXPECT_EQ(from_text.error().message(), c.message);
    const std::string at = from_text.error().to_string();
    EXPECT_TRUE(at.starts_with(c.message + " at line 1 column ")) << at;
    if (!c.column.empty()) {
      EXPECT_EQ(at, c.message + " at line 1 column " + c.column);
    }
  }
  // The accepted forms, for contrast.
  for (std::string_view color : {R"("dark_blue")", R"({"dark_blue":null})", R"({ "dark_blue" : null })"}) {
    const std::string in = R"({"color":)" + std::string(color) + "}";
    EXPECT_EQ(text_outcome<Paint>(in), R"({"color":"dark_blue"})") << in;
    EXPECT_EQ(value_outcome<Paint>(in), R"({"color":"dark_blue"})") << in;
  }
}

TEST(JsonRecord, MapsTakeTheLastRepeatInByteOrder) {
  // The table member is replaced by one whose map text repeats b.
  const std::string in = with("\"table\":{\"b\":1,\"a\":2,\"b\":3}").replace(kMinimal.find("\"table\":{},"), 11, "");
  const std::string out = text_outcome<Sample>(in);
  // The map keeps the last value of b and is written in byte order, a before b, even though b came
  // first.
  EXPECT_NE(out.find("\"table\":{\"a\":2.0,\"b\":3.0}"), std::string::npos) << out;
  EXPECT_EQ(value_outcome<Sample>(in), out);
  // A repeated key reaches the value reader once, with its last value.
  EXPECT_EQ(value_outcome<Inner>("{\"id\":1,\"name\":\"a\",\"id\":2}"), "{\"id\":2,\"name\":\"a\"}");
  EXPECT_EQ(value_outcome<Inner>("{\"id\":1,\"id\":2,\"name\":\"a\"}"), "{\"id\":2,\"name\":\"a\"}");
  // The text road refuses the same repeat at the second id's closing quote: {"id":1,"name":"a",
  // takes 19 characters, so that quote is at column 23.
  EXPECT_EQ(text_outcome<Inner>("{\"id\":1,\"name\":\"a\",\"id\":2}"),
            "ERR duplicate field `id` at line 1 column 23");
}

TEST(JsonRecord, PositionalForm) {
  // An array reads Sample by position in describe order. Ten elements are enough because count and
  // boxes are defaulted, while nine leave color missing, and the error counts the received
  // elements against all twelve.
  const std::string full = "[\"t\",1,1.5,null,0.1,true,null,[],{},\"red\"]";
  // On the text road a thirteenth element surfaces as trailing characters, while the value road
  // sees the whole array and reports its length 13. Nested records may be positional too, as
  // [[1,"a"]] for items shows, and [[1]] is refused as one element of Inner's two.
  const std::vector<RoadCase> cases = {
      {full,
       "{\"text\":\"t\",\"small\":1,\"real\":1.5,\"nan_ok\":null,\"single\":0.1,\"flag\":true,\"note\":null,"
       "\"items\":[],\"table\":{},\"color\":\"red\",\"count\":7}",
       ""},
      {"[\"t\",1,1.5,null,0.1,true,null,[],{},\"red\",9,[3]]",
       "{\"text\":\"t\",\"small\":1,\"real\":1.5,\"nan_ok\":null,\"single\":0.1,\"flag\":true,\"note\":null,"
       "\"items\":[],\"table\":{},\"color\":\"red\",\"count\":9,\"boxes\":[3]}",
       ""},
      {"[\"t\",1,1.5,null,0.1,true,null,[],{}]",
       "ERR invalid length 9, expected struct Sample with 12 elements at line 1 column 36",
       "ERR invalid length 9, expected struct Sample with 12 elements"},
      {"[\"t\",1,1.5,null,0.1,true]", "ERR invalid length 6, expected struct Sample with 12 elements at line 1 column 25",
       "ERR invalid length 6, expected struct Sample with 12 elements"},
      {"[]", "ERR invalid length 0, expected struct Sample with 12 elements at line 1 column 2",
       "ERR invalid length 0, expected struct Sample with 12 elements"},
      {"[\"t\",1,1.5,null,0.1,true,null,[],{},\"red\",9,[3],0]", "ERR trailing characters at line 1 column 49",
       "ERR invalid length 13, expected fewer elements in array"},
      {"[\"t\",1,1.5,null,0.1,true,null,[],{},\"red\",9,[3],]", "ERR trailing comma at line 1 column 49",
       "PARSE trailing comma at line 1 column 49"},
      {"[[1,\"a\"]]", "ERR invalid type: sequence, expected a string at line 1 column 1",
       "ERR invalid type: sequence, expected a string"},
      {"[\"t\",1,1.5,null,0.1,true,null,[[1,\"a\"]],{},\"red\"]",
       "{\"text\":\"t\",\"small\":1,\"real\":1.5,\"nan_ok\":null,\"single\":0.1,\"flag\":true,\"note\":null,"
       "\"items\":[{\"id\":1,\"name\":\"a\"}],\"table\":{},\"color\":\"red\",\"count\":7}",
       ""},
      {"[\"t\",1,1.5,null,0.1,true,null,[[1]],{},\"red\"]",
       "ERR invalid length 1, expected struct Inner with 2 elements at line 1 column 34",
       "ERR invalid length 1, expected struct Inner with 2 elements"},
  };
  check_roads<Sample>(cases);
}

TEST(JsonRecord, UnknownKeysSkippedWhereTheRecordSaysSo) {
  // Loose walks past whole nested values under undefined keys and past repeats of an undefined
  // key, yet a missing a is still refused at the object's end, column 10.
  const std::vector<RoadCase> cases = {
      {"{\"x\":[1,{\"y\":[[{}]]}],\"a\":\"ok\",\"z\":null}", "{\"a\":\"ok\"}", ""},
      {"{\"a\":\"ok\",\"b\":-3}", "{\"a\":\"ok\",\"b\":-3}", ""},
      {"{\"b\":null}", "ERR missing field `a` at line 1 column 10", "ERR missing field `a`"},
      // A skipped value must still be well formed.
      {"{\"x\":[1,,2],\"a\":\"ok\"}", "ERR expected value at line 1 column 9", "PARSE expected value at line 1 column 9"},
      // An undefined key may repeat.
      {"{\"x\":1,\"x\":2,\"a\":\"ok\"}", "{\"a\":\"ok\"}", ""},
  };
  check_roads<Loose>(cases);
  // Skipping needs no nesting budget.
  std::string deep = "{\"x\":" + std::string(5000, '[') + std::string(5000, ']') + ",\"a\":\"deep\"}";
  // 5000 levels is far past parse's limit of 127, yet the text road accepts the text and reads a.
  EXPECT_EQ(text_outcome<Loose>(deep), "{\"a\":\"deep\"}");
}

TEST(JsonRecord, WritersHonourOrderAndSkips) {
  Sample s;
  s.text = "x";
  s.real = std::numeric_limits<double>::infinity();
  s.nan_ok = std::nan("");
  s.single = 0.1f;
  s.table = {{"b", 1}, {"B", 2}};
  s.items.push_back(Inner{3, "c"});
  // to_compact writes fields in describe order, infinity and NaN as null, 0.1f as 0.1, and the
  // table in map order B then b.
  EXPECT_EQ(json::to_compact(s),
            "{\"text\":\"x\",\"small\":0,\"real\":null,\"nan_ok\":null,\"single\":0.1,\"flag\":false,\"note\":null,"
            "\"items\":[{\"id\":3,\"name\":\"c\"}],\"table\":{\"B\":2.0,\"b\":1.0},\"color\":\"red\",\"count\":7}");
  const Value v = json::to_value(s);
  // to_value builds an object whose written keys come out sorted. The float field is stored as a
  // double, so its text shows 0.10000000149011612.
  EXPECT_EQ(json::write_compact(v),
            "{\"color\":\"red\",\"count\":7,\"flag\":false,\"items\":[{\"id\":3,\"name\":\"c\"}],\"nan_ok\":null,"
            "\"note\":null,\"real\":null,\"single\":0.10000000149011612,\"small\":0,\"table\":{\"B\":2.0,\"b\":1.0},"
            "\"text\":\"x\"}");
  // The nan-if-null field reads its own null back; the plain float does not.
  auto back = json::from_value<Sample>(v);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().to_string(), "invalid type: null, expected f64");
  // With real finite the round trip succeeds. single comes back equal to 0.1f because narrowing
  // the stored double recovers the same float.
  s.real = 2;
  auto again = json::from_value<Sample>(json::to_value(s));
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::isnan(again->nan_ok));
  EXPECT_EQ(again->single, 0.1f);

  Loose l;
  l.a = "a";
  // b holds nothing, so skip_if_none leaves it out; once set to 0 it appears, so only absence is
  // skipped, not a zero value.
  EXPECT_EQ(json::to_compact(l), "{\"a\":\"a\"}");
  l.b = 0;
  EXPECT_EQ(json::to_pretty(l), "{\n  \"a\": \"a\",\n  \"b\": 0\n}");
}

TEST(JsonRecord, ContainerCodecs) {
  using Triple = std::array<double, 3>;
  // A fixed-size array demands its exact length. On the text road a fourth element is refused as
  // trailing characters at column 8, where the 4 sits, while the value road reports length 4.
  EXPECT_EQ(text_outcome<Triple>("[1,2,3]"), "[1.0,2.0,3.0]");
  EXPECT_EQ(text_outcome<Triple>("[1,2]"), "ERR invalid length 2, expected an array of length 3 at line 1 column 5");
  EXPECT_EQ(text_outcome<Triple>("[1,2,3,4]"), "ERR trailing characters at line 1 column 8");
  EXPECT_EQ(value_outcome<Triple>("[1,2,3,4]"), "ERR invalid length 4, expected fewer elements in array");
  using Run = std::pair<uint64_t, uint64_t>;
  // A pair is read as a two-element tuple, and a float element is refused for u64 even when whole.
  EXPECT_EQ(text_outcome<Run>("[1,2]"), "[1,2]");
  EXPECT_EQ(text_outcome<Run>("[1]"), "ERR invalid length 1, expected a tuple of size 2 at line 1 column 3");
  EXPECT_EQ(text_outcome<Run>("[1,2.0]"), "ERR invalid type: floating point `2.0`, expected u64 at line 1 column 6");
  EXPECT_EQ(text_outcome<std::vector<std::string>>("null"),
            "ERR invalid type: null, expected a sequence at line 1 column 4");
  using IntMap = std::map<std::string, int32_t>;
  EXPECT_EQ(text_outcome<IntMap>("[]"), "ERR invalid type: sequence, expected a map at line 1 column 0");
  EXPECT_EQ(text_outcome<std::optional<int8_t>>("null"), "null");
  EXPECT_EQ(text_outcome<std::optional<int8_t>>("-128"), "-128");
  EXPECT_EQ(text_outcome<std::optional<int8_t>>("-129"), "ERR invalid value: integer `-129`, expected i8 at line 1 column 4");
  // A number too big for i64 is refused as an integer. One past u64's maximum was already parsed
  // as a float, so it is refused as floating point.
  EXPECT_EQ(text_outcome<int64_t>("9223372036854775808"),
            "ERR invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  EXPECT_EQ(text_outcome<uint64_t>("18446744073709551616"),
            "ERR invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20");
  // Reading into Value writes keys sorted at every depth and keeps the last value of the repeated
  // d.
  EXPECT_EQ(text_outcome<Value>("{\"b\":1,\"a\":[2.5,{\"d\":1,\"c\":2,\"d\":3}]}"),
            "{\"a\":[2.5,{\"c\":2,\"d\":3}],\"b\":1}");
  EXPECT_EQ(text_outcome<std::string>("\"a\" x"), "ERR trailing characters at line 1 column 5");
}

// An internally tagged record whose fields depend on its tag.
enum class CropKind { Ratio, Rectangle };
// kCropKindNames are the names used in JSON and TOML text. kCropVariantNames go to tag() and
// appear in positional error messages such as CropSpec::Ratio; TOML with kind = "Ratio" is
// refused.
inline constexpr std::string_view kCropKindNames[] = {"ratio", "rectangle"};
inline constexpr std::string_view kCropVariantNames[] = {"Ratio", "Rectangle"};
constexpr std::span<const std::string_view> enum_names(CropKind) { return kCropKindNames; }

// kind decides which other fields exist: width and height for Ratio, rect for Rectangle.
struct CropSpec {
  CropKind kind = CropKind::Ratio;
  uint32_t width = 0;
  uint32_t height = 0;
  Inner rect;
};
template <class V>
void describe(V& v, CropSpec& c) {
  v.name("CropSpec");
  // The tag must be described before the branch, because describe reads c.kind to choose the
  // fields. On reading, the tag is found even when it comes last in the object.
  v.tag("kind", c.kind, kCropVariantNames);
  if (c.kind == CropKind::Ratio) {
    v.field("width", c.width);
    v.field("height", c.height);
  } else {
    v.field("rect", c.rect);
  }
}

TEST(JsonRecord, InternallyTaggedRecords) {
  // Keyed input is written back with kind first, then the variant's fields. A positional array
  // starts with the tag, and its length errors count only the variant's fields, 1 of 2 for
  // ["ratio",16]. Once the tag is read, the text road's errors come without a line and column.
  check_roads<CropSpec>({
      {"{\"kind\":\"ratio\",\"width\":16,\"height\":9}", "{\"kind\":\"ratio\",\"width\":16,\"height\":9}", ""},
      {"{\"height\":9,\"width\":16,\"kind\":\"ratio\"}", "{\"kind\":\"ratio\",\"width\":16,\"height\":9}", ""},
      {"{\"kind\":\"rectangle\",\"rect\":{\"id\":1,\"name\":\"r\"}}",
       "{\"kind\":\"rectangle\",\"rect\":{\"id\":1,\"name\":\"r\"}}", ""},
      {"{\"width\":16,\"height\":9}", "ERR missing field `kind` at line 1 column 23", "ERR missing field `kind`"},
      {"{\"kind\":\"square\"}", "ERR unknown variant `square`, expected `ratio` or `rectangle` at line 1 column 16",
       "ERR unknown variant `square`, expected `ratio` or `rectangle`"},
      {"{\"kind\":\"ratio\",\"width\":16,\"height\":9,\"depth\":1}",
       "ERR unknown field `depth`, expected `width` or `height`", ""},
      {"{\"kind\":\"ratio\",\"width\":16}", "ERR missing field `height`", ""},
      {"{\"kind\":\"ratio\",\"width\":-16,\"height\":9}", "ERR invalid value: integer `-16`, expected u32", ""},
      {"[\"ratio\",16,9]", "{\"kind\":\"ratio\",\"width\":16,\"height\":9}", ""},
      {"[\"ratio\",16]", "ERR invalid length 1, expected struct variant CropSpec::Ratio with 2 elements", ""},
      {"[\"rectangle\"]", "ERR invalid length 0, expected struct variant CropSpec::Rectangle with 1 element", ""},
      {"[\"ratio\",16,9,1]", "ERR invalid length 3, expected 2 elements in sequence", ""},
      {"[4,16,9]", "ERR invalid type: integer `4`, expected variant identifier at line 1 column 2",
       "ERR invalid type: integer `4`, expected variant identifier"},
      {"\"ratio\"", "ERR invalid type: string \"ratio\", expected internally tagged enum CropSpec at line 1 column 7",
       "ERR invalid type: string \"ratio\", expected internally tagged enum CropSpec"},
  });
  // TOML keys come in any order, and the tag still chooses the variant.
  EXPECT_EQ(toml_outcome<CropSpec>("height = 9\nkind = \"ratio\"\nwidth = 16"),
            "{\"kind\":\"ratio\",\"width\":16,\"height\":9}");
  EXPECT_EQ(toml_outcome<CropSpec>("kind = \"Ratio\""),
            "ERR unknown variant `Ratio`, expected `ratio` or `rectangle` for key `kind` at line 1 column 8");
  CropSpec c;
  c.kind = CropKind::Rectangle;
  c.rect = Inner{2, "b"};
  EXPECT_EQ(json::to_pretty(c), "{\n  \"kind\": \"rectangle\",\n  \"rect\": {\n    \"id\": 2,\n    \"name\": \"b\"\n  }\n}");
  EXPECT_EQ(json::write_compact(json::to_value(c)), "{\"kind\":\"rectangle\",\"rect\":{\"id\":2,\"name\":\"b\"}}");
  // Buffered content may name a variant by its position.
  CropSpec from_index;
  // Through from_content a tag may be an integer variant index, so 1 selects Rectangle, and rect
  // may be given positionally; 5 is out of range for two variants.
  ASSERT_TRUE(json::from_content(*json::parse("{\"kind\":1,\"rect\":[3,\"c\"]}"), from_index));
  EXPECT_EQ(from_index.kind, CropKind::Rectangle);
  auto bad_index = json::from_content(*json::parse("{\"kind\":5}"), from_index);
  ASSERT_FALSE(bad_index);
  EXPECT_EQ(bad_index.error().to_string(), "invalid value: integer `5`, expected variant index 0 <= i < 2");
}

// ---------------------------------------------------------------------------
// Buffered content and TOML

TEST(JsonRecord, BufferedContentRoad) {
  // from_content reads an already parsed value; four elements into std::array<int,3> are refused
  // with the received and expected counts.
  auto v = json::parse("[1,2,3,4]");
  ASSERT_TRUE(v);
  std::array<int, 3> a{};
  auto st = json::from_content(*v, a);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().to_string(), "invalid length 4, expected 3 elements in sequence");
  // Content keeps repeated keys: the record refuses the repeat.
  auto d = json::parse("{\"id\":1,\"name\":\"a\",\"id\":2}");
  Inner in;
  st = json::from_content(*d, in);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().to_string(), "duplicate field `id`");
  // A unit variant's payload may be null or an empty object here.
  Color c{};
  // Text and parsed-value reading refuse an object payload for a unit variant, but content reading
  // accepts {} here.
  ASSERT_TRUE(json::from_content(*json::parse("{\"dark_blue\":{}}"), c));
  EXPECT_EQ(c, Color::DarkBlue);
}

TEST(JsonRecord, TomlRoad) {
  // TOML errors name the key path, items[0] for the first array-of-tables entry, and add its
  // position. An inline table {} stands for an empty map, and color may be an inline table whose
  // single key names the variant. items may be an array of arrays read positionally, and the extra
  // third element there is accepted.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"text = \"t\"\nsmall = 2\nreal = 1\nnan_ok = 0.5\nsingle = 1e300\nflag = true\nitems = []\ntable = {}\n"
       "color = \"dark_blue\"\nbounding_boxes = [1, 2]",
       "{\"text\":\"t\",\"small\":2,\"real\":1.0,\"nan_ok\":0.5,\"single\":null,\"flag\":true,\"note\":null,"
       "\"items\":[],\"table\":{},\"color\":\"dark_blue\",\"count\":7,\"boxes\":[1,2]}"},
      {"text = \"t\"\nsmall = 300",
       "ERR invalid value: integer `300`, expected u8 for key `small` at line 2 column 9"},
      {"text = \"t\"\nsmall = 1\nreal = 1\nnan_ok = 1\nsingle = 1\nflag = true\ntable = {}\ncolor = \"red\"\n"
       "[[items]]\nid = 1\n[[items]]\nid = 2\nname = \"b\"",
       "ERR missing field `name` for key `items[0]` at line 9 column 1"},
      {"text = \"t\"\nsmall = 1\nreal = 1\nnan_ok = 1\nsingle = 1\nflag = true\nitems = [[1, \"a\", \"extra\"]]\n"
       "table = {}\ncolor = { red = {} }",
       "{\"text\":\"t\",\"small\":1,\"real\":1.0,\"nan_ok\":1.0,\"single\":1.0,\"flag\":true,\"note\":null,"
       "\"items\":[{\"id\":1,\"name\":\"a\"}],\"table\":{},\"color\":\"red\",\"count\":7}"},
      {"text = 1979-05-27T07:32:00Z\nsmall = true",
       "ERR invalid type: boolean `true`, expected u8 for key `small` at line 2 column 9"},
      {"[table]\nx = \"y\"\n[nope]",
       "ERR unknown field `nope`, expected one of `text`, `small`, `real`, `nan_ok`, `single`, `flag`, `note`, "
       "`items`, `table`, `color`, `count`, `bounding_boxes`, `boxes` for key `nope` at line 3 column 1"},
      {"text = ", "ERR Error while parsing key-value pair: encountered end-of-file at line 1 column 8"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(toml_outcome<Sample>(in), out) << in;
}

// ---------------------------------------------------------------------------
// Random and truncated input: no crash, no hang, only the reader's refusals.

bool known_refusal(const std::string& message) {
  // The parser's, the duplicate check's and the record readers' message starts; any other message
  // from fuzzed input fails the tests.
  static const char* const kPrefixes[] = {
      "EOF while parsing", "expected value", "expected ident", "expected `", "key must be a string",
      "trailing comma", "trailing characters", "recursion limit exceeded", "invalid escape", "invalid number",
      "number out of range", "invalid unicode code point", "control character", "lone leading surrogate",
      "unexpected end of hex escape", "duplicate JSON key", "invalid type: ", "invalid value: ", "invalid length ",
      "missing field `", "unknown field `", "unknown variant `", "duplicate field `",
  };
  // rfind from position 0 matches only at the start, so a listed text that appears later in the
  // message does not count.
  for (const char* p : kPrefixes)
    if (message.rfind(p, 0) == 0) return true;
  return false;
}

std::string random_json(std::mt19937& rng, int depth) {
  // Scalars include texts the parser refuses, such as 1e400, 01, a lone surrogate escape and a
  // bare minus, so that refusals appear inside otherwise valid containers.
  static const char* const kScalars[] = {"0", "-1", "1.5e3", "true", "false", "null", "\"a\"", "\"\\u00e9\"",
                                         "\"text\"", "\"t\"", "1e400", "01", "\"\\ud800\"", "-"};
  std::uniform_int_distribution<int> pick(0, 9);
  // Below depth 7, six draws in ten give a scalar, two an array and two an object; at depth 7 only
  // scalars are chosen, which caps nesting at seven containers.
  const int k = depth > 6 ? 0 : pick(rng);
  if (k < 6) return kScalars[rng() % std::size(kScalars)];
  std::string out;
  // Each container gets 0 to 3 children.
  const int n = static_cast<int>(rng() % 4);
  if (k < 8) {
    out = "[";
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + random_json(rng, depth + 1);
    return out + "]";
  }
  // Keys are drawn from Sample's, Inner's and Loose's fields plus x, so the record readers meet
  // both known and unknown members.
  static const char* const kKeys[] = {"text", "small", "a", "b", "items", "id", "name", "x"};
  out = "{";
  for (int i = 0; i < n; ++i)
    out += std::string(i ? "," : "") + "\"" + kKeys[rng() % std::size(kKeys)] + "\":" + random_json(rng, depth + 1);
  return out + "}";
}

std::string mutate(std::mt19937& rng, std::string s) {
  static const char kBytes[] = "[]{}\",:\\ \n0-e.tnu\x01\xff";
  // Zero to two edits, each deleting, inserting or overwriting one byte at a random position.
  const int edits = static_cast<int>(rng() % 3);
  // The loop stops once deletions empty the string, so rng() % s.size() never divides by zero.
  for (int e = 0; e < edits && !s.empty(); ++e) {
    const size_t at = rng() % s.size();
    switch (rng() % 3) {
      case 0: s.erase(at, 1); break;
      // sizeof kBytes - 1 leaves out the array's terminating NUL.
      case 1: s.insert(s.begin() + static_cast<long>(at), kBytes[rng() % (sizeof kBytes - 1)]); break;
      default: s[at] = kBytes[rng() % (sizeof kBytes - 1)]; break;
    }
  }
  return s;
}

// parse_members refuses what parse refuses, with the same error, and keeps of
// a top-level object exactly parse's members of the listed keys.
void expect_members_of_parse(const std::string& doc, const json::JsonResult<Value>& parsed) {
  // Only id and text are kept; the result is compared member by member with parse of the same
  // document.
  static constexpr std::string_view kWanted[] = {"id", "text"};
  auto members = json::parse_members(doc, kWanted);
  ASSERT_EQ(static_cast<bool>(members), static_cast<bool>(parsed)) << doc;
  if (!parsed) {
    EXPECT_EQ(members.error(), parsed.error()) << doc;
    return;
  }
  // A top level that is not an object is not filtered, so the result must be the whole parsed
  // value.
  if (!parsed->is_object()) {
    EXPECT_TRUE(json::identical(*members, *parsed)) << doc;
    return;
  }
  ASSERT_TRUE(members->is_object()) << doc;
  // expected holds parse's members with wanted keys in document order, repeats included, so
  // duplicate marks and positions are compared too.
  std::vector<const json::Member*> expected;
  for (const auto& m : parsed->as_object())
    if (std::find(std::begin(kWanted), std::end(kWanted), m.key) != std::end(kWanted)) expected.push_back(&m);
  const auto& kept = members->as_object();
  ASSERT_EQ(kept.size(), expected.size()) << doc;
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].key, expected[i]->key) << doc;
    EXPECT_EQ(kept[i].duplicate, expected[i]->duplicate) << doc;
    EXPECT_TRUE(json::identical(kept[i].value, expected[i]->value)) << doc;
    EXPECT_EQ(kept[i].value.position(), expected[i]->value.position()) << doc;
  }
}

// Reading with repeated keys refused in the same walk tells what the two
// separate walks tell: the duplicate-key check's refusal first, then the
// reader's; what it reads is what from_text reads.
template <class T>
std::string unique_outcome(std::string_view text) {
  T out{};
  auto st = json::from_text_unique(text, out);
  // A success is written back in compact form, so it compares directly with text_outcome.
  return st ? json::to_compact(out) : "ERR " + st.error().to_string();
}

template <class T>
std::string separate_outcome(std::string_view text) {
  // Runs the key check first and reads only if it passes, so the check's error wins whenever the
  // text holds a repeat. This is the reference that unique_outcome must match.
  if (auto unique = json::check_unique_keys(text); !unique) return "ERR " + unique.error().to_string();
  return text_outcome<T>(text);
}

using ValueMap = std::map<std::string, Value>;
using IntMap = std::map<std::string, int>;

TEST(JsonRecord, OneWalkReadsAndRefusesRepeatedKeys) {
  // A byte that is not valid UTF-8 inside an array under z, which Loose never reads; parse refuses
  // it, so the one walk must refuse it too.
  const std::string skipped_bad_utf8 = "{\"a\":\"x\",\"z\":[\"\xff\"]}";
  const std::vector<std::pair<std::string, std::string>> loose = {
      {"{\"a\":\"x\",\"b\":1}", "{\"a\":\"x\",\"b\":1}"},
      {"{\"a\":\"x\",\"b\":1,\"a\":\"y\"}", "ERR duplicate JSON key at line 1 column 18"},
      // Repeats and faults inside skipped members, which from_text walks past.
      {"{\"a\":\"x\",\"z\":{\"k\":1,\"k\":2}}", "ERR duplicate JSON key at line 1 column 23"},
      {"{\"a\":\"x\",\"z\":[{\"k\":1},{\"k\":2,\"\\u006b\":3}]}", "ERR duplicate JSON key at line 1 column 37"},
      {"{\"z\":1,\"z\":2,\"a\":\"x\"}", "ERR duplicate JSON key at line 1 column 10"},
      {"{\"a\":\"x\",\"z\":1e999}", "ERR number out of range at line 1 column 18"},
      {skipped_bad_utf8, "ERR invalid unicode code point at line 1 column 17"},
      {"{\"a\":\"x\",\"z\":" + std::string(130, '[') + std::string(130, ']') + "}",
       "ERR recursion limit exceeded at line 1 column 140"},
      // The reader's own refusal when the text holds no repeat; the check's
      // refusal when it does, even further on.
      {"{\"a\":7,\"z\":{}}", "ERR invalid type: integer `7`, expected a string at line 1 column 6"},
      {"{\"a\":7,\"z\":{\"q\":1,\"q\":1}}", "ERR duplicate JSON key at line 1 column 21"},
      {"{\"a\":\"x\",\"z\":{\"k\":1,\"k\":2}", "ERR duplicate JSON key at line 1 column 23"},
  };
  // Each case must give its listed outcome and also match the two separate walks.
  for (const auto& [text, outcome] : loose) {
    EXPECT_EQ(unique_outcome<Loose>(text), outcome) << text;
    EXPECT_EQ(unique_outcome<Loose>(text), separate_outcome<Loose>(text)) << text;
  }
  // Buffered values and maps keep every member: a repeat there is refused too.
  for (const std::string text : {"{\"a\":{\"b\":[1,{\"c\":1,\"c\":2}]}}", "{\"a\":{\"b\":1},\"c\":{\"b\":2}}"}) {
    EXPECT_EQ(unique_outcome<Value>(text), separate_outcome<Value>(text)) << text;
    EXPECT_EQ(unique_outcome<ValueMap>(text), separate_outcome<ValueMap>(text)) << text;
  }
  // The second a's closing quote is at column 16.
  EXPECT_EQ(unique_outcome<IntMap>("{\"a\":1,\"b\":2,\"a\":3}"), "ERR duplicate JSON key at line 1 column 16");
  // Without repeats, the one walk reads exactly what from_text reads.
  EXPECT_EQ(unique_outcome<Sample>(kMinimal), text_outcome<Sample>(kMinimal));
}

TEST(JsonParseMembers, KeepsOnlyTheListedMembersOfCheckedText) {
  // Only top-level members with these keys are kept. Repeats of them are kept, matches nested
  // inside other members are not extracted, and a text that is not an object comes back whole.
  static constexpr std::string_view kWanted[] = {"schema", "report_id"};
  std::string deep = "{\"schema\":\"s\",\"x\":";
  // The top object plus 127 arrays makes 128 levels, one past what parse accepts.
  for (int i = 0; i < 127; ++i) deep += '[';
  std::string deep_ok = "{\"schema\":\"s\",\"x\":";
  // 126 arrays plus the object reach 127 levels, which parse accepts.
  for (int i = 0; i < 126; ++i) deep_ok += '[';
  deep_ok += std::string(126, ']') + "}";
  struct Case {
    std::string text;
    bool accepted;
    std::string kept;  // compact text of what is kept
  };
  const Case cases[] = {
      {R"({"schema":"a","items":[1,{"b":2}],"report_id":"r"})", true, R"({"schema":"a","report_id":"r"})"},
      {R"( {"items":{"schema":"inner"}} )", true, "{}"},
      {R"({"schema":"a","schema":"b"})", true, R"({"schema":"a","schema":"b"})"},
      {R"({"schema":{"report_id":1}})", true, R"({"schema":{"report_id":1}})"},
      {R"(["schema"])", true, R"(["schema"])"},
      {R"("text")", true, R"("text")"},
      {"{}", true, "{}"},
      // Faults inside a member that is not kept still refuse the text.
      {"{\"schema\":\"a\",\"x\":\"\xff\"}", false, ""},
      {R"({"schema":"a","x":1e400})", false, ""},
      {R"({"schema":"a","x":[1,]})", false, ""},
      {R"({"schema":"a","x":"\ud800"})", false, ""},
      {R"({"schema":"a"} x)", false, ""},
      {R"({"schema":"a",})", false, ""},
      {R"({"schema":"a")", false, ""},
      {deep + std::string(127, ']') + "}", false, ""},
      {deep_ok, true, R"({"schema":"s"})"},
  };
  for (const Case& c : cases) {
    auto kept = json::parse_members(c.text, kWanted);
    auto parsed = json::parse(c.text);
    EXPECT_EQ(static_cast<bool>(parsed), c.accepted) << c.text;
    ASSERT_EQ(static_cast<bool>(kept), c.accepted) << c.text;
    if (!kept) {
      // A refused text gives parse's very error, position included, even when the fault lies in a
      // member that is not kept.
      EXPECT_EQ(kept.error(), parsed.error()) << c.text;
      continue;
    }
    EXPECT_EQ(json::write_compact(*kept), c.kept) << c.text;
  }
}

TEST(JsonFuzz, RandomAndTruncatedInputOnlyGivesRefusals) {
  // A fixed seed makes every round, and so every failure, repeat exactly.
  std::mt19937 rng(12345);
  for (int round = 0; round < 20000; ++round) {
    std::string doc = mutate(rng, random_json(rng, 0));
    // Every third round also cuts the document short; rng() % doc.size() removes at least one byte
    // and may leave it empty.
    if (round % 3 == 0 && !doc.empty()) doc.resize(rng() % doc.size());
    auto parsed = json::parse(doc);
    // The key check and parse_members run on every document, accepted or not.
    auto unique = json::check_unique_keys(doc);
    expect_members_of_parse(doc, parsed);
    if (!parsed) {
      EXPECT_TRUE(known_refusal(parsed.error().message())) << doc << " -> " << parsed.error().to_string();
      // Both walks meet the same first fault, unless a repeated key came first.
      ASSERT_FALSE(unique) << doc;
      // When the key check met a repeat before parse's fault, its message differs, so only other
      // refusals are compared.
      if (unique.error().message() != "duplicate JSON key") {
        EXPECT_EQ(unique.error(), parsed.error()) << doc;
      }
    } else {
      bool repeated = false;
      // Walks the accepted tree with an explicit stack and records whether any member carries the
      // duplicate mark; check_unique_keys must refuse exactly those documents.
      std::vector<const Value*> stack{&*parsed};
      while (!stack.empty()) {
        const Value* v = stack.back();
        stack.pop_back();
        if (v->is_array())
          for (const auto& e : v->as_array()) stack.push_back(&e);
        if (v->is_object())
          for (const auto& m : v->as_object()) {
            repeated |= m.duplicate;
            stack.push_back(&m.value);
          }
      }
      EXPECT_EQ(static_cast<bool>(unique), !repeated) << doc;
      // The compact text parses back to the same value.
      auto again = json::parse(json::write_compact(*parsed));
      ASSERT_TRUE(again) << doc;
      EXPECT_EQ(*again, *parsed) << doc;
    }
    // The one walk must match check-then-read for a record that requires fields, one that skips
    // undefined keys, and Value, which keeps every member.
    EXPECT_EQ(unique_outcome<Sample>(doc), separate_outcome<Sample>(doc)) << doc;
    EXPECT_EQ(unique_outcome<Loose>(doc), separate_outcome<Loose>(doc)) << doc;
    EXPECT_EQ(unique_outcome<Value>(doc), separate_outcome<Value>(doc)) << doc;
    // Every text-road refusal must be a known message, not only the parser's refusals.
    for (const auto& outcome : {text_outcome<Sample>(doc), text_outcome<Loose>(doc), text_outcome<Value>(doc)}) {
      if (outcome.rfind("ERR ", 0) == 0) {
        EXPECT_TRUE(known_refusal(outcome.substr(4))) << doc << " -> " << outcome;
      }
    }
    // The value road is checked only on documents that parse accepted.
    if (parsed) {
      for (const auto& outcome : {value_outcome<Sample>(doc), value_outcome<Loose>(doc)})
        if (outcome.rfind("ERR ", 0) == 0) {
        EXPECT_TRUE(known_refusal(outcome.substr(4))) << doc << " -> " << outcome;
      }
    }
  }
}

TEST(JsonFuzz, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  // Both openings are tried: a run of arrays and a run of objects, each holding the next through
  // key a.
  for (const char* open : {"[", "{\"a\":"}) {
    std::string doc;
    // 200000 openings, far past the nesting limit, which every entry point must refuse with the
    // same message.
    for (int i = 0; i < 200000; ++i) doc += open;
    auto parsed = json::parse(doc);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), "recursion limit exceeded");
    auto unique = json::check_unique_keys(doc);
    ASSERT_FALSE(unique);
    EXPECT_EQ(unique.error().message(), "recursion limit exceeded");
    static constexpr std::string_view kWanted[] = {"a"};
    auto members = json::parse_members(doc, kWanted);
    ASSERT_FALSE(members);
    EXPECT_EQ(members.error(), parsed.error());
    // "ERR " plus "recursion limit exceeded" is 28 characters, so the position is left out of the
    // comparison.
    EXPECT_EQ(text_outcome<Value>(doc).substr(0, 28), "ERR recursion limit exceeded");
  }
}

}  // namespace

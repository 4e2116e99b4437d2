// Canonical JSON bytes, digests, the duplicate-key check, the contract error
// and hex digests of bytes and files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "evidence/canonical.hpp"
#include "evidence/error.hpp"
#include "localized.hpp"
#include "record_roads.hpp"
#include "support/files.hpp"

using namespace quorvex;
using evidence::ContractError;
using evidence::canonical::Digest;
using json::Value;
using namespace quorvex::testing;

namespace {

// Hex SHA-256 of no bytes. Tests below check it against Digest::of_bytes and localized::digest of
// an empty view.
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Canonical bytes of a value. On failure it records a test failure and returns an empty string, so
// later comparisons fail as well instead of dereferencing an error.
std::string canon(const Value& v) {
  auto b = evidence::canonical::bytes(v);
  EXPECT_TRUE(b);
  return b ? *b : std::string();
}

// Parses JSON text. On error it records a failure that shows the text and returns a default Value,
// so the test can continue.
Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// ---------------------------------------------------------------------------
// Canonical bytes

TEST(CanonicalBytes, KeysSortedAtEveryDepthArraysKeepOrder) {
  // Keys are pushed out of order at both levels. Canonical form sorts object keys at every depth,
  // while the array keeps "first" before the inner object.
  Value inner = Value::object();
  inner.push("z", 1);
  inner.push("y", 2);
  Value arr = Value::array();
  arr.push_back(Value("first"));
  arr.push_back(inner);
  Value v = Value::object();
  v.push("b", true);
  v.push("a", arr);
  EXPECT_EQ(canon(v), "{\"a\":[\"first\",{\"y\":2,\"z\":1}],\"b\":true}");

  Value keys = Value::object();
  // Keys order by their raw bytes: upper-case B (0x42) before any lower-case letter, the prefix
  // "a" before "ab", and the key whose first byte is 0xc3 last, since that byte is above every
  // ASCII byte.
  for (const char* k : {"\xc3\xa9t\xc3\xa9", "b", "ab", "a", "B"}) keys.push(k, Value());
  EXPECT_EQ(canon(keys), "{\"B\":null,\"a\":null,\"ab\":null,\"b\":null,\"\xc3\xa9t\xc3\xa9\":null}");

  EXPECT_EQ(canon(Value::object()), "{}");
  EXPECT_EQ(canon(Value::array()), "[]");
  // Whitespace from the parsed text disappears, and empty containers keep their brackets.
  EXPECT_EQ(canon(parsed(" { \"k\" : [ 1 , { } , [ ] ] } ")), "{\"k\":[1,{},[]]}");
}

TEST(CanonicalBytes, StringEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\tb", "\"a\\tb\""},
      {std::string("\x01", 1), "\"\\u0001\""},
      {std::string("\x00", 1), "\"\\u0000\""},
      {"\x1f", "\"\\u001f\""},
      {"\b\f\n\r", "\"\\b\\f\\n\\r\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"/\x7f\xc3\xa9", "\"/\x7f\xc3\xa9\""},
      {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(canon(Value(in)), out) << in;
    Value o = Value::object();
    o.push(in, 1);
    EXPECT_EQ(canon(o), "{" + out + ":1}") << in;
  }
}

// Doubles always show a fraction or an exponent. Whole values up to 1e15 get ".0", while 1e16 and
// above switch to an exponent with an explicit "+". Small values stay plain down to 0.00001, but
// 1e-6 already uses an exponent. The shortest text that reads back to the same double is written,
// so the float 0.1f, once widened, shows all its digits. Integers get no ".0", and -0.0 keeps its
// sign.
TEST(CanonicalBytes, Numbers) {
  const double smallest = std::numeric_limits<double>::denorm_min();
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value(0.1), "0.1"},
      {Value(12.5), "12.5"},
      {Value(100.0), "100.0"},
      {Value(1e15), "1000000000000000.0"},
      {Value(1e16), "1e+16"},
      {Value(0.00001), "0.00001"},
      {Value(0.000001), "1e-6"},
      {Value(1.5e-7), "1.5e-7"},
      {Value(2.5e300), "2.5e+300"},
      {Value(-0.0), "-0.0"},
      {Value(0.0), "0.0"},
      {Value(smallest), "5e-324"},
      {Value(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
      {Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value(2), "2"},
      {Value(2.0), "2.0"},
      {Value(0.1f), "0.10000000149011612"},
  };
  for (const auto& [v, out] : cases) EXPECT_EQ(canon(v), out) << out;
  // The integer 2 and the double 2.0 canonicalise to "2" and "2.0", so their digests differ: the
  // number's type is part of the hashed content.
  EXPECT_NE(evidence::canonical::digest(Value(2))->text(), evidence::canonical::digest(Value(2.0))->text());
}

// A record with a float field, a NaN double and an empty optional digest, to see how record fields
// become canonical values.
struct Measured {
  float luminance = 0.1f;
  double ratio = std::nan("");
  std::optional<evidence::canonical::Digest> source;
};
// Names the record and its fields for the json visitor. ratio is marked nan_if_null, so its
// default NaN goes out as null, as the next test expects.
template <class V>
void describe(V& v, Measured& m) {
  v.name("Measured");
  v.field("luminance", m.luminance);
  v.field("ratio", m.ratio, json::opt::nan_if_null);
  v.field("source", m.source);
}

TEST(CanonicalBytes, RecordValuesWidenFloatsAndNullNonFinite) {
  const Measured m;
  // The float luminance is widened to double before writing, so every digit of 0.1f appears. The
  // NaN ratio and the empty digest both become null.
  EXPECT_EQ(canon(json::to_value(m)), "{\"luminance\":0.10000000149011612,\"ratio\":null,\"source\":null}");
}

// Two texts with the same content but keys in a different order at both levels give the same
// digest. It equals the SHA-256 of the sorted compact text, while swapping array elements changes
// it.
TEST(CanonicalDigest, SameContentSameDigestWhateverTheOrder) {
  const Value a = parsed("{\"x\":{\"q\":[1,2],\"p\":\"s\"},\"y\":null}");
  const Value b = parsed("{\"y\":null,\"x\":{\"p\":\"s\",\"q\":[1,2]}}");
  auto da = evidence::canonical::digest(a);
  auto db = evidence::canonical::digest(b);
  ASSERT_TRUE(da && db);
  EXPECT_EQ(*da, *db);
  EXPECT_EQ(da->text(), Digest::of_bytes(std::string_view("{\"x\":{\"p\":\"s\",\"q\":[1,2]},\"y\":null}")).text());
  EXPECT_NE(*da, *evidence::canonical::digest(parsed("{\"y\":null,\"x\":{\"p\":\"s\",\"q\":[2,1]}}")));
}

// ---------------------------------------------------------------------------
// Digest values

TEST(DigestParse, AcceptsExactlyTheForm) {
  // Only "sha256:" followed by exactly 64 lower-case hex digits, with no surrounding space, is
  // accepted. Every other form in the list fails with the same Invalid contract error text.
  const std::string good = "sha256:" + kEmptySha;
  auto d = Digest::parse(good);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->text(), good);
  const std::vector<std::string> bad = {
      "sha256:" + std::string(63, 'a'),
      "sha256:" + std::string(65, 'a'),
      "SHA256:" + kEmptySha,
      "sha256:" + std::string(63, 'a') + "A",
      " sha256:" + kEmptySha,
      "sha256:" + kEmptySha + " ",
      "sha512:" + kEmptySha,
      kEmptySha,
      "",
      "sha256:" + std::string(63, 'a') + "g",
  };
  for (const auto& b : bad) {
    auto r = Digest::parse(b);
    ASSERT_FALSE(r) << b;
    EXPECT_EQ(r.error().kind(), ContractError::Kind::Invalid);
    EXPECT_EQ(r.error().to_string(), "invalid evidence: expected sha256: followed by 64 lowercase hex digits");
  }
  EXPECT_EQ(Digest::of_bytes(std::string_view()).text(), "sha256:" + kEmptySha);
  // from_hex adds the prefix to a bare 64-digit text, but refuses a short upper-case one.
  EXPECT_EQ(Digest::from_hex(kEmptySha)->text(), "sha256:" + kEmptySha);
  EXPECT_FALSE(Digest::from_hex("E3B0"));
  // The prefix's 7 characters plus 64 hex digits: even a default digest prints the full width.
  EXPECT_EQ(Digest().text().size(), 71u);
}

// Digests compare by their text, so a run of "1" orders before a run of "a" (0x31 is below 0x61).
// Vectors of digests compare element by element and then by length.
TEST(DigestParse, ComparedAndOrderedByText) {
  const Digest a = *Digest::parse("sha256:" + std::string(64, '1'));
  const Digest b = *Digest::parse("sha256:" + std::string(64, 'a'));
  EXPECT_LT(a, b);
  EXPECT_EQ(std::vector<Digest>({a, b}), std::vector<Digest>({a, b}));
  EXPECT_NE(std::vector<Digest>({a, b}), std::vector<Digest>({b, a}));
  EXPECT_NE(std::vector<Digest>({a}), std::vector<Digest>({a, a}));
}

// Digests in each container shape: plain, optional, vector and string map. Each reading road then
// has to apply the digest form inside all of them.
struct Bound {
  evidence::canonical::Digest id;
  std::optional<evidence::canonical::Digest> previous;
  std::vector<evidence::canonical::Digest> inputs;
  std::map<std::string, evidence::canonical::Digest> named;
};
// inputs and named are defaulted, so they may be absent and then read as empty, as the TOML case
// with only id shows.
template <class V>
void describe(V& v, Bound& b) {
  v.name("Bound");
  v.field("id", b.id);
  v.field("previous", b.previous);
  v.field("inputs", b.inputs, json::opt::defaulted);
  v.field("named", b.named, json::opt::defaulted);
}

// Each case gives the input, the expected canonical result or "ERR" with a positioned message, and
// the same message without a position, which is empty for successes. Map keys come out sorted (a
// before b) and absent defaulted fields come out empty. The three-element array fills id, previous
// and inputs by position. Error columns point just past the offending value, for example column 79
// after the upper-case digest.
TEST(DigestRead, EveryShapeOnEveryRoad) {
  const std::string h = "sha256:" + kEmptySha;
  const std::string form = "invalid evidence: expected sha256: followed by 64 lowercase hex digits";
  const std::string upper = "sha256:" + std::string(64, 'A');
  check_roads<Bound>({
      {"{\"id\":\"" + h + "\",\"previous\":null,\"named\":{\"b\":\"" + h + "\",\"a\":\"" + h + "\"}}",
       "{\"id\":\"" + h + "\",\"previous\":null,\"inputs\":[],\"named\":{\"a\":\"" + h + "\",\"b\":\"" + h + "\"}}", ""},
      {"[\"" + h + "\",\"" + h + "\",[\"" + h + "\"]]",
       "{\"id\":\"" + h + "\",\"previous\":\"" + h + "\",\"inputs\":[\"" + h + "\"],\"named\":{}}", ""},
      {"{\"id\":\"" + upper + "\"}", "ERR " + form + " at line 1 column 79", "ERR " + form},
      {"{\"id\":5}", "ERR invalid type: integer `5`, expected a string at line 1 column 7",
       "ERR invalid type: integer `5`, expected a string"},
      {"{\"id\":{\"text\":\"" + h + "\"}}", "ERR invalid type: map, expected a string at line 1 column 6",
       "ERR invalid type: map, expected a string"},
      {"{\"id\":\"" + h + "\",\"previous\":\"sha256:\"}", "ERR " + form + " at line 1 column 100", "ERR " + form},
      {"{\"id\":\"" + h + "\",\"inputs\":[\"" + h + "\",\"" + h + " \"]}", "ERR " + form + " at line 1 column 238",
       "ERR " + form},
  });
  // TOML has no null: the optional previous is simply left out and reads as null, and the
  // defaulted containers read as empty.
  EXPECT_EQ(toml_outcome<Bound>("id = \"" + h + "\""),
            "{\"id\":\"" + h + "\",\"previous\":null,\"inputs\":[],\"named\":{}}");
  // A bare hex id lacks the prefix. TOML errors name the key and point at the start of the value,
  // column 6 after "id = ".
  EXPECT_EQ(toml_outcome<Bound>("id = \"" + kEmptySha + "\""), "ERR " + form + " for key `id` at line 1 column 6");
  // A TOML datetime is not a string, yet it fails with the digest-form message rather than a type
  // message.
  EXPECT_EQ(toml_outcome<Bound>("id = 1979-05-27T07:32:00Z"), "ERR " + form + " for key `id` at line 1 column 6");
  // Column 12 follows the eleven characters of "previous = " on the second line.
  EXPECT_EQ(toml_outcome<Bound>("id = \"" + h + "\"\nprevious = 2024-01-01"),
            "ERR " + form + " for key `previous` at line 2 column 12");
}

// ---------------------------------------------------------------------------
// Duplicate-key check

std::string unique_outcome(std::string_view text) {
  // Runs only the duplicate-key scan over raw text and turns its result into "ok" or the error
  // text, so one column of cases can list both.
  auto st = evidence::canonical::decode::Unique::check(text);
  return st ? "ok" : st.error().to_string();
}

TEST(UniqueCheck, RepeatedKeysAndWhereTheyAreReported) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"a\":1,\"a\":2}", "duplicate JSON key at line 1 column 10"},
      {"{\"a\":1,\"a\" :2}", "duplicate JSON key at line 1 column 11"},
      {"{\"a\":1,\"a\":1}", "duplicate JSON key at line 1 column 10"},
      {"{\"a\":1,\"\\u0061\":2}", "duplicate JSON key at line 1 column 15"},
      {"{\"a\":1,\"A\":2}", "ok"},
      {"{\"x\":{\"a\":1},\"y\":{\"a\":1}}", "ok"},
      {"{\"a\":{\"a\":{\"a\":1}}}", "ok"},
      {"[{\"a\":1},{\"a\":2}]", "ok"},
      {"{\"o\":[1,{\"k\":[{\"d\":1,\"e\":2,\"d\":3}]}]}", "duplicate JSON key at line 1 column 30"},
      {"{\n  \"a\": 1,\n  \"a\": 2\n}", "duplicate JSON key at line 3 column 5"},
      {"{\"a\":1,\"a\"}", "duplicate JSON key at line 1 column 11"},
      // An inner object's keys do not count for the object around it.
      {"{\"a\":{\"b\":1,\"c\":2},\"b\":3,\"c\":{\"a\":4}}", "ok"},
      {"{\"a\":{\"\\u0062\":1},\"b\":2,\"\\u0062x\":3}", "ok"},
      {"{\"\\u0061\":{\"x\":1},\"b\":2,\"a\":3}", "duplicate JSON key at line 1 column 27"},
  };
  // Objects with many keys: a repeat anywhere, written plainly or escaped.
  const auto many = [](int n, std::string_view last) {
    // Outer keys run from k0 to k{n-1}, each holding one inner key k{i+1}. The last key repeats an
    // outer key unless it is k{n}, which appears only inside, so many(100, "k100") passes. Entries
    // take 14, 15 or 16 characters as the digits grow.
    std::string s = "{";
    for (int i = 0; i < n; ++i) s += fmt::format("\"k{}\":{{\"k{}\":0}},", i, i + 1);
    return s + fmt::format("\"{}\":1}}", last);
  };
  cases.push_back({many(100, "k100"), "ok"});
  cases.push_back({many(100, "k0"), "duplicate JSON key at line 1 column 1587"});
  cases.push_back({many(100, "k99"), "duplicate JSON key at line 1 column 1588"});
  cases.push_back({many(100, "\\u006b57"), "duplicate JSON key at line 1 column 1593"});
  // Worked column: 24 entries plus the opening brace make 366 characters, so the quoted "k23" that
  // follows closes at column 371.
  cases.push_back({many(24, "k23"), "duplicate JSON key at line 1 column 371"});
  cases.push_back({many(25, "k24"), "duplicate JSON key at line 1 column 387"});
  cases.push_back({many(25, "k25"), "ok"});
  for (const auto& [in, out] : cases) EXPECT_EQ(unique_outcome(in), out) << in;
}

// 127 nested levels pass and 128 fail, reported at the 128th opening. That is column 128 for
// arrays, and 636 = 127 × 5 + 1 for objects, since each object level adds the five characters
// {"k": before the next one.
TEST(UniqueCheck, NestingBudget) {
  auto nested = [](int n, const std::string& open, const std::string& close) {
    std::string s;
    for (int i = 0; i < n; ++i) s += open;
    s += "1";
    for (int i = 0; i < n; ++i) s += close;
    return s;
  };
  EXPECT_EQ(unique_outcome(nested(127, "[", "]")), "ok");
  EXPECT_EQ(unique_outcome(nested(128, "[", "]")), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(unique_outcome(nested(127, "{\"k\":", "}")), "ok");
  EXPECT_EQ(unique_outcome(nested(128, "{\"k\":", "}")), "recursion limit exceeded at line 1 column 636");
  // Each [{"k": adds two levels, so 63 of them make 126 levels and 64 make 128.
  EXPECT_EQ(unique_outcome(nested(63, "[{\"k\":", "}]") + ""), "ok");
  std::string mixed = nested(64, "[{\"k\":", "}]");
  EXPECT_EQ(unique_outcome(mixed).substr(0, 24), "recursion limit exceeded");
}

// The scan checks the full JSON syntax, not only the keys, and reports a line and column. The
// empty text reports column 0, and a leading byte order mark is refused as an unexpected value.
// Trailing whitespace, including CR LF, is allowed, but anything else after the single top-level
// value is trailing characters.
TEST(UniqueCheck, MalformedTextAndTrailingText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n\t ", "EOF while parsing a value at line 2 column 2"},
      {"\"s\"", "ok"},
      {"-1.5e3", "ok"},
      {"true", "ok"},
      {"false", "ok"},
      {"null", "ok"},
      {"{}\n \r\n", "ok"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"[],", "trailing characters at line 1 column 3"},
      {"[]]", "trailing characters at line 1 column 3"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"01", "invalid number at line 1 column 2"},
      {"[0 1]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{2:1}", "key must be a string at line 1 column 2"},
      {"[nul]", "expected ident at line 1 column 5"},
      {"[tru", "EOF while parsing a value at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\t\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800 \"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\xfe\"", "invalid unicode code point at line 1 column 3"},
      {"1e999", "number out of range at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unique_outcome(in), out) << in;
}

// ---------------------------------------------------------------------------
// Contract error

TEST(ContractErrorText, KindsRequireAndReaderConversion) {
  // Each error kind has its own prefix: "invalid evidence: ", "evidence IO: " and "evidence JSON:
  // ". The JSON kind keeps the reader error, whose own message carries no position. require gives
  // success for true and an Invalid error with the message for false. Converting to a reader error
  // keeps the text, but the position is unknown.
  EXPECT_EQ(ContractError::invalid("m").to_string(), "invalid evidence: m");
  EXPECT_EQ(ContractError::io("No such file or directory").to_string(), "evidence IO: No such file or directory");
  auto dup = json::check_unique_keys("{\"a\":1,\"a\":2}");
  ASSERT_FALSE(dup);
  const auto j = ContractError::json(dup.error());
  EXPECT_EQ(j.kind(), ContractError::Kind::Json);
  EXPECT_EQ(j.to_string(), "evidence JSON: duplicate JSON key at line 1 column 10");
  EXPECT_EQ(j.json_error().message(), "duplicate JSON key");
  EXPECT_TRUE(evidence::require(true, "never"));
  auto r = evidence::require(false, "empty or duplicate evidence ID");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ContractError::Kind::Invalid);
  EXPECT_EQ(r.error().message(), "empty or duplicate evidence ID");
  EXPECT_EQ(r.error().to_string(), "invalid evidence: empty or duplicate evidence ID");
  const auto reader = ContractError::invalid("x").to_reader_error();
  EXPECT_EQ(reader.to_string(), "invalid evidence: x");
  EXPECT_FALSE(reader.position().known());
}

// ---------------------------------------------------------------------------
// Hex digests

TEST(HexDigest, BytesAndText) {
  // localized::digest returns the bare 64-digit hex, without a "sha256:" prefix. Feeding Sha256 in
  // two pieces gives the same result as one call.
  EXPECT_EQ(localized::digest(std::string_view()), kEmptySha);
  EXPECT_EQ(localized::digest(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const uint8_t two[] = {0x00, 0xff};
  EXPECT_EQ(localized::hex_text(two), "00ff");
  EXPECT_EQ(localized::hex_text({}), "");
  localized::Sha256 h;
  h.update(std::string_view("a"));
  h.update(std::string_view("bc"));
  EXPECT_EQ(localized::hex_text(h.finish()), localized::digest(std::string_view("abc")));
}

// Sizes of zero, one byte, exactly one piece, and two pieces plus 17 bytes cover an empty file, a
// full last piece and a short last piece. The file digest must equal the in-memory digest of the
// same content.
TEST(HexDigest, FilesInPiecesMatchTheWholeContent) {
  const quorvex::testing::TempDir tmp;
  const auto& dir = tmp.path();
  for (size_t size : {size_t{0}, size_t{1}, localized::kFilePieceBytes, 2 * localized::kFilePieceBytes + 17}) {
    std::string content(size, '\0');
    // The byte pattern changes along the file, so a piece read twice or skipped would change the
    // digest.
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 31 + 7) & 0xff);
    std::string name = "f";
    name += std::to_string(size);
    const auto path = dir / name;
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    auto d = localized::file_digest(path);
    ASSERT_TRUE(d) << size;
    EXPECT_EQ(*d, localized::digest(std::string_view(content))) << size;
    EXPECT_EQ(d->size(), 64u);
  }
  // A missing file comes back as the errc code, not as a digest.
  auto missing = localized::file_digest(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace

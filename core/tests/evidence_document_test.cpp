// Reading, checking and writing evidence documents and their case records.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "evidence/document.hpp"
#include "evidence_support.hpp"
#include "support/files.hpp"

namespace quorvex::evidence {
namespace {

using testing::edited_document;
using testing::remove_key;
using testing::small_case;

// Expected display text for a malformed `case_id`. It is shared by three cases: upper-case hex
// digits, only 63 digits, and a missing `sha256:` prefix.
const std::string kBadDigest = "invalid evidence: expected sha256: followed by 64 lowercase hex digits";
// The case record's keys in the order the reader names them in an unknown-field error. This is the
// same order in which WrittenFormAndRoundTrip requires the keys to be written.
const std::string kCaseKeys =
    "one of `case_id`, `inputs`, `measurement`, `scope`, `effective_config`, `calibration`, `validity`, `facts`, "
    "`intent`, `requests`, `proposals`, `human_decisions`, `next_actions`, `limits`, `provenance`";

// One refusal to check: `label` names the case in failure output through SCOPED_TRACE, `text` is
// fed to the reader, and `kind` must match exactly.
struct ReadCase {
  std::string label;
  std::string text;
  ContractError::Kind kind;
  std::string message;  // the start of the error's display text
};

// Reads each text and requires a refusal with the given kind and message prefix. If a read
// succeeds, ASSERT_FALSE returns from this helper, so the cases after it in the same list are not
// run.
void check_read_cases(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto doc = Document::read_bytes(c.text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().kind(), c.kind);
    // Only a prefix is compared, so any detail after `message` is free; the full text is printed
    // when the prefix does not match.
    EXPECT_TRUE(doc.error().to_string().starts_with(c.message)) << doc.error().to_string();
  }
}

// Dereferences the result of `find` without checking it, so `key` must already exist in `v`.
json::Value& at(json::Value& v, std::string_view key) { return *v.find(key); }

// An execution audit document with the given provider, model and ledger path.
std::string audit_text(std::string provider, std::string model, std::string ledger) {
  // The third provider field is left empty, and the ledger gets a digest built from a fixed
  // string, so only the three arguments vary.
  action::ExecutionAudit a;
  a.provider = {std::move(provider), std::move(model), std::nullopt};
  a.ledger = {std::move(ledger), testing::digest_of("ledger")};
  // The text comes from the writer, so these documents are valid JSON. The audit cases in
  // TopLevelRefusals therefore fail with K::Invalid during checking rather than with K::Json.
  return Document::of(a).to_pretty();
}

TEST(EvidenceDocument, TopLevelRefusals) {
  using K = ContractError::Kind;
  // Parse failures report K::Json, including duplicate keys, a wrong-case `kind` and stray fields
  // beside `action`. The last two entries get past parsing and fail the content checks with
  // K::Invalid.
  check_read_cases({
      {"not JSON", "{\"schema\": \"quorvex-evidence.v2\",", K::Json, "evidence JSON: "},
      {"array", "[]", K::Json, "evidence JSON: invalid type: sequence, expected struct Document"},
      {"no schema", R"({"kind":"case"})", K::Json, "evidence JSON: missing field `schema`"},
      {"schema number", R"({"schema":1,"kind":"case"})", K::Json,
       "evidence JSON: invalid type: integer `1`, expected a string"},
      {"no kind", R"({"schema":"quorvex-evidence.v1"})", K::Json, "evidence JSON: missing field `kind`"},
      {"kind capitalised", R"({"schema":"quorvex-evidence.v1","kind":"Case"})", K::Json,
       "evidence JSON: unknown variant `Case`, expected one of `case`, `decision_request`, `decision_proposal`, "
       "`human_decision`, `automated_decision`, `approval_receipt`, `presentation_map`, `next_action`, "
       "`execution_audit`"},
      {"kind null", R"({"schema":"quorvex-evidence.v1","kind":null})", K::Json,
       "evidence JSON: invalid type: null, expected variant identifier"},
      {"kind twice", R"({"schema":"quorvex-evidence.v1","kind":"case","kind":"case"})", K::Json,
       "evidence JSON: duplicate JSON key"},
      {"next action beside action", R"({"schema":"quorvex-evidence.v1","kind":"next_action","action":{},"x":1})",
       K::Json, "evidence JSON: unknown field `x`, expected `action`"},
      {"next action flat", R"({"schema":"quorvex-evidence.v1","kind":"next_action","id":"a"})", K::Json,
       "evidence JSON: unknown field `id`, expected `action`"},
      {"next action without action", R"({"schema":"quorvex-evidence.v1","kind":"next_action"})", K::Json,
       "evidence JSON: missing field `action`"},
      {"audit without provider", audit_text("", "m", "a"), K::Invalid,
       "invalid evidence: actual provider and model identities are required"},
      {"audit ledger backslash", audit_text("p", "m", "a\\b"), K::Invalid,
       "invalid evidence: artifact paths must be nonempty and use / separators"},
  });
}

// `schema` parses as any string; the supported value is compared only after parsing. Both a
// different version and the right version with a trailing space give K::Invalid, so the comparison
// is exact.
TEST(EvidenceDocument, SchemaCheckedAfterParse) {
  using K = ContractError::Kind;
  check_read_cases({
      {"other version", edited_document([](json::Value& v) { at(v, "schema") = "quorvex-evidence.v2"; }), K::Invalid,
       "invalid evidence: unsupported evidence schema"},
      {"trailing space", edited_document([](json::Value& v) { at(v, "schema") = "quorvex-evidence.v1 "; }),
       K::Invalid, "invalid evidence: unsupported evidence schema"},
  });
}

TEST(EvidenceDocument, CaseRecordRefusals) {
  using K = ContractError::Kind;
  // Wraps a std::string as a JSON string value for the edits below.
  auto str = [](std::string s) { return json::Value(std::move(s)); };
  // Each case edits one spot of the sample case document through edited_document, so the refusal
  // can be traced to that single edit.
  check_read_cases({
      {"extra key", edited_document([](json::Value& v) { v.push("notes", json::Value("x")); }), K::Json,
       "evidence JSON: unknown field `notes`, expected " + kCaseKeys},
      {"extra key in next action document beside action",
       R"({"schema":"quorvex-evidence.v1","kind":"next_action","action":{},"notes":1})", K::Json,
       "evidence JSON: unknown field `notes`, expected `action`"},
      {"requests absent", edited_document([](json::Value& v) { remove_key(v, "requests"); }), K::Json,
       "evidence JSON: missing field `requests`"},
      {"requests null", edited_document([](json::Value& v) { at(v, "requests") = json::Value(); }), K::Json,
       "evidence JSON: invalid type: null, expected a sequence"},
      {"inputs and limits absent",
       edited_document([](json::Value& v) {
         // `limits` is removed before `inputs`, yet the expected error names `inputs`. The
         // reported missing field follows the case's member order, not the order of removal.
         remove_key(v, "limits");
         remove_key(v, "inputs");
       }),
       K::Json, "evidence JSON: missing field `inputs`"},
      {"case_id upper case", edited_document([&](json::Value& v) {
         // 64 hex digits in upper case are refused, so the digits must be lowercase.
         at(v, "case_id") = str("sha256:" + std::string(64, 'A'));
       }),
       K::Json, "evidence JSON: " + kBadDigest},
      {"case_id 63 digits", edited_document([&](json::Value& v) {
         // 63 lowercase digits are refused, so exactly 64 are needed after the prefix.
         at(v, "case_id") = str("sha256:" + std::string(63, 'a'));
       }),
       K::Json, "evidence JSON: " + kBadDigest},
      {"case_id without prefix",
       edited_document([&](json::Value& v) { at(v, "case_id") = str(std::string(64, 'a')); }), K::Json,
       "evidence JSON: " + kBadDigest},
      {"status capitalised",
       edited_document([&](json::Value& v) { at(at(v, "validity"), "status") = str("Valid"); }), K::Json,
       "evidence JSON: unknown variant `Valid`, expected one of `valid`, `invalid`, `unknown`"},
      {"status a number", edited_document([](json::Value& v) { at(at(v, "validity"), "status") = json::Value(2); }),
       K::Json, "evidence JSON: invalid type: integer `2`, expected variant identifier"},
      {"validity extra key", edited_document([](json::Value& v) { at(v, "validity").push("x", json::Value(1)); }),
       K::Json, "evidence JSON: unknown field `x`, expected `status` or `reasons`"},
      {"measurement extra key",
       edited_document([](json::Value& v) { at(v, "measurement").push("x", json::Value(1)); }), K::Json,
       "evidence JSON: unknown field `x`, expected one of `report`, `semantic_sha256`, `entry_ids`, "
       "`metric_version`, `config_version`"},
      {"measurement a string", edited_document([&](json::Value& v) { at(v, "measurement") = str("m"); }), K::Json,
       "evidence JSON: invalid type: string \"m\", expected struct Measurement"},
      {"scope extra key", edited_document([](json::Value& v) { at(v, "scope").push("x", json::Value(1)); }),
       K::Json, "evidence JSON: unknown field `x`, expected `entries` or `exclusions`"},
      {"scope without exclusions", edited_document([](json::Value& v) { remove_key(at(v, "scope"), "exclusions"); }),
       K::Json, "evidence JSON: missing field `exclusions`"},
      {"scope entries null", edited_document([](json::Value& v) { at(at(v, "scope"), "entries") = json::Value(); }),
       K::Json, "evidence JSON: invalid type: null, expected a sequence"},
      {"effective_config an array",
       edited_document([](json::Value& v) { at(v, "effective_config") = json::Value::array(); }), K::Json,
       "evidence JSON: invalid type: sequence, expected a map"},
      {"artifact ref third key", edited_document([](json::Value& v) {
         // An artifact reference accepts only `path` and `sha256`; a third key such as `size` is
         // refused.
         at(at(v, "measurement"), "report").push("size", json::Value(3));
       }),
       K::Json, "evidence JSON: unknown field `size`, expected `path` or `sha256`"},
      {"provenance without source_roots",
       edited_document([](json::Value& v) { remove_key(at(v, "provenance"), "source_roots"); }), K::Json,
       "evidence JSON: missing field `source_roots`"},
      {"input without provenance", edited_document([](json::Value& v) {
         // Indexes the first element of `inputs`, so the sample document must hold at least one
         // input.
         remove_key(at(v, "inputs").as_array()[0], "provenance");
       }),
       K::Json, "evidence JSON: missing field `provenance`"},
      {"fact a number", edited_document([](json::Value& v) { at(v, "facts").push_back(json::Value(2)); }), K::Json,
       "evidence JSON: invalid type: integer `2`, expected struct Fact"},
  });
}

// Width values the sample reader must refuse: a negative, a fraction, and 4294967296, which is one
// past the largest 32-bit unsigned value.
TEST(EvidenceDocument, NativeSampleNumbersRefusedAtReading) {
  const char* widths[] = {"-1", "1.5", "4294967296"};
  for (const char* w : widths) {
    SCOPED_TRACE(w);
    // Every field except `width` is valid, so a refusal can only come from the width.
    const std::string text = std::string(R"({"availability":"available","value":{"width":)") + w +
                             R"(,"height":1,"channels":["r"],"sample_type":"u8","color":"srgb"}})";
    // Parses the availability wrapper directly with json::from_text rather than through Document,
    // so no evidence envelope is needed.
    EXPECT_FALSE(json::from_text<case_::Availability<case_::NativeSamples>>(text).has_value());
  }
}

TEST(EvidenceDocument, WrittenFormAndRoundTrip) {
  auto c = small_case();
  // `zeta` is added before `alpha`, and inside the nested object `b` before `a`. This way the
  // sorted output checked below cannot come from insertion order.
  c.effective_config.emplace("zeta", json::Value(1));
  json::Value nested = json::Value::object();
  // Whole-valued doubles; the writer must still show them with a fraction, as 1.0 and 3.0.
  nested.push("b", json::Value(1.0));
  nested.push("a", json::Value(3.0));
  c.effective_config.emplace("alpha", nested);
  // Called after the config edits and before filling, and it must succeed for the test to go on.
  ASSERT_TRUE(c.refresh_id());
  // Replaces `c` with the filled case; the fact with id `f1` expected below comes from here.
  c = testing::workflow(c).filled();
  const std::string text = Document::of_case(c).to_pretty();

  // The envelope keys `schema` and `kind` come first, followed directly by the case members at the
  // same two-space indent.
  EXPECT_TRUE(text.starts_with("{\n  \"schema\": \"quorvex-evidence.v1\",\n  \"kind\": \"case\",\n  \"case_id\": "));
  EXPECT_EQ(text.back(), '}');
  // Member order of the case, every key present.
  size_t last = 0;
  // Each key is searched with a newline and exactly two spaces before it, so nested keys at deeper
  // indents cannot match. Each position must be strictly greater than the one before.
  for (std::string_view key : {"case_id", "inputs", "measurement", "scope", "effective_config", "calibration",
                               "validity", "facts", "intent", "requests", "proposals", "human_decisions",
                               "next_actions", "limits", "provenance"}) {
    const size_t at_key = text.find(fmt::format("\n  \"{}\": ", key));
    ASSERT_NE(at_key, std::string::npos) << key;
    EXPECT_GT(at_key, last) << key;
    last = at_key;
  }
  // effective_config sorted at every depth, floats with a fraction.
  EXPECT_LT(text.find("\"alpha\""), text.find("\"zeta\""));
  // Six spaces of indent place these keys inside `alpha` within `effective_config`. Here `a`
  // precedes `b` despite being inserted second.
  EXPECT_NE(text.find("\"a\": 3.0,\n      \"b\": 1.0"), std::string::npos) << text;
  // An empty provenance keeps its four keys with nulls.
  EXPECT_NE(text.find("\"provenance\": {\n    \"timestamp_unix_ms\": null,\n    \"paths\": [],\n    \"source_roots\": "
                      "[],\n    \"source\": null\n  }\n}"),
            std::string::npos)
      << text;
  // The case's calibration is written in the missing form together with a reason.
  EXPECT_NE(text.find("\"calibration\": {\n    \"availability\": \"missing\",\n    \"reason\": "), std::string::npos);
  EXPECT_NE(text.find("\"facts\": [\n    {\n      \"id\": \"f1\",\n"), std::string::npos);

  // Reading the written text must give back an equal case, and writing that again must reproduce
  // the text byte for byte.
  auto back = Document::read_bytes(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->artifact.case_, c);
  EXPECT_EQ(back->to_pretty(), text);
}

// File reading failures report K::Io, both for a path that does not exist and for a path that
// names a directory.
TEST(EvidenceDocument, ReadFromFile) {
  const quorvex::testing::TempDir tmp;
  const auto& dir = tmp.path();
  // `absent.json` is never created inside the fresh temporary directory, so opening it fails with
  // an `evidence IO: ` message.
  auto missing = Document::read(dir / "absent.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ContractError::Kind::Io);
  EXPECT_TRUE(missing.error().to_string().starts_with("evidence IO: "));
  // A directory path also fails with K::Io; only the kind is checked, not the message.
  auto directory = Document::read(dir);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().kind(), ContractError::Kind::Io);
}

}  // namespace
}  // namespace quorvex::evidence

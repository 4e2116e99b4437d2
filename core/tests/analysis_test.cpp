// The analysis envelope, its capability state and the provenance records.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "evidence/analysis.hpp"
#include "record_roads.hpp"

using namespace quorvex;
using namespace quorvex::evidence::analysis;
using namespace quorvex::testing;

namespace {

// A payload standing in for the audit records that travel in an envelope.
struct Audit {
  // Read as an unsigned 32-bit count: the envelope cases show a negative value refused with a
  // message naming u32, on both roads.
  uint32_t excluded_pixels = 0;
  // A nested Capability, so the reading cases can check that a refusal inside it still reports its
  // position in the whole text.
  Capability performance;
};
// The order of the field calls fixes the key order of the compact and pretty text forms; the value
// form made by to_value sorts its keys instead, as the envelope writer case shows.
template <class V>
void describe(V& v, Audit& a) {
  v.name("Audit");
  v.field("excluded_pixels", a.excluded_pixels);
  v.field("performance", a.performance);
}
// Member-wise equality, used when the round-trip checks compare a read-back value with the one
// that was written.
bool operator==(const Audit& a, const Audit& b) {
  return a.excluded_pixels == b.excluded_pixels && a.performance == b.performance;
}

using Envelope = Analysis<Audit>;

// A container that holds an optional envelope and leaves its key out when absent.
struct Report {
  std::string name;
  // Both an absent key and a null read as none here, and none is written by leaving the key out,
  // as the container case shows.
  std::optional<Envelope> exclusion_audit;
};
template <class V>
void describe(V& v, Report& r) {
  v.name("Report");
  v.field("name", r.name);
  // skip_if_none drops the key on write when the optional is empty; a present envelope is written
  // in full even when every part holds its default.
  v.field("exclusion_audit", r.exclusion_audit, json::opt::skip_if_none);
}

// The tail that every unknown-variant refusal for Capability ends with, naming all five states in
// the order the messages use.
const std::string kStates = "expected one of `available`, `unknown`, `unsupported`, `excluded`, `rejected`";

// ---------------------------------------------------------------------------
// Capability

TEST(Capability, ReadOnBothRoads) {
  // Each case holds the input, the expected outcome of reading it from text, and the expected
  // outcome of reading it through a parsed value when that differs; an empty third string means
  // the same. An outcome is either the compact rewrite of what was read or ERR and the message,
  // and only text reads carry line and column. "available" drops every other key, while the other
  // states need a string reason and refuse any other key. Duplicate keys fail on text, but the
  // value road keeps the last one, as with reason y. The array form takes the state first and the
  // reason second.
  check_roads<Capability>({
      {"{\"state\":\"available\",\"reason\":\"x\",\"extra\":1}", "{\"state\":\"available\"}", ""},
      {"{\"extra\":[1,{}],\"state\":\"available\"}", "{\"state\":\"available\"}", ""},
      {"{\"state\":\"unknown\",\"reason\":\"no_texture\"}", "{\"state\":\"unknown\",\"reason\":\"no_texture\"}", ""},
      {"{\"reason\":\"r\",\"state\":\"unsupported\"}", "{\"state\":\"unsupported\",\"reason\":\"r\"}", ""},
      {"{\"state\":\"excluded\",\"reason\":\"\"}", "{\"state\":\"excluded\",\"reason\":\"\"}", ""},
      {"{\"state\":\"unknown\"}", "ERR missing field `reason`", ""},
      {"{\"reason\":\"x\"}", "ERR missing field `state` at line 1 column 14", "ERR missing field `state`"},
      {"{\"state\":\"Unknown\",\"reason\":\"x\"}", "ERR unknown variant `Unknown`, " + kStates + " at line 1 column 18",
       "ERR unknown variant `Unknown`, " + kStates},
      {"{\"state\":\"rejected\",\"reason\":\"x\",\"note\":\"y\"}", "ERR unknown field `note`, expected `reason`", ""},
      {"{\"state\":\"unknown\",\"reason\":null}", "ERR invalid type: null, expected a string", ""},
      {"{\"state\":\"unknown\",\"reason\":3}", "ERR invalid type: integer `3`, expected a string", ""},
      {"{\"state\":\"unknown\",\"state\":\"unknown\",\"reason\":\"x\"}",
       "ERR duplicate field `state` at line 1 column 26", "{\"state\":\"unknown\",\"reason\":\"x\"}"},
      {"{\"state\":\"unknown\",\"reason\":\"x\",\"reason\":\"y\"}", "ERR duplicate field `reason`",
       "{\"state\":\"unknown\",\"reason\":\"y\"}"},
      {"{\"state\":1}", "ERR invalid type: integer `1`, expected variant identifier at line 1 column 10",
       "ERR invalid type: integer `1`, expected variant identifier"},
      {"{\"state\":null,\"reason\":\"x\"}", "ERR invalid type: null, expected variant identifier at line 1 column 13",
       "ERR invalid type: null, expected variant identifier"},
      {"\"available\"",
       "ERR invalid type: string \"available\", expected internally tagged enum Capability at line 1 column 11",
       "ERR invalid type: string \"available\", expected internally tagged enum Capability"},
      {"true", "ERR invalid type: boolean `true`, expected internally tagged enum Capability at line 1 column 4",
       "ERR invalid type: boolean `true`, expected internally tagged enum Capability"},
      {"[]", "ERR missing field `state` at line 1 column 2", "ERR missing field `state`"},
      {"[\"available\"]", "{\"state\":\"available\"}", ""},
      {"[\"unknown\",\"r\"]", "{\"state\":\"unknown\",\"reason\":\"r\"}", ""},
      {"[\"available\",\"r\"]", "ERR invalid length 1, expected 0 elements in sequence", ""},
      {"[\"unknown\"]", "ERR invalid length 0, expected struct variant Capability::Unknown with 1 element", ""},
      {"[\"rejected\",\"a\",\"b\"]", "ERR invalid length 2, expected 1 element in sequence", ""},
      {"[\"bogus\",\"a\"]", "ERR unknown variant `bogus`, " + kStates + " at line 1 column 8",
       "ERR unknown variant `bogus`, " + kStates},
  });
}

// A refusal inside the nested Capability still reports the column within the whole Audit text,
// such as column 55 for the missing reason; the value road drops the position as before.
TEST(Capability, RefusalsInsideARecordCarryThePosition) {
  check_roads<Audit>({
      {"{\"excluded_pixels\":1,\"performance\":{\"state\":\"unknown\"}}",
       "ERR missing field `reason` at line 1 column 55", "ERR missing field `reason`"},
      {"{\"excluded_pixels\":1,\"performance\":{\"state\":\"excluded\",\"reason\":\"x\",\"note\":1} }",
       "ERR unknown field `note`, expected `reason` at line 1 column 79", "ERR unknown field `note`, expected `reason`"},
      {"{\"excluded_pixels\":1,\"performance\":{\"state\":\"available\"}}",
       "{\"excluded_pixels\":1,\"performance\":{\"state\":\"available\"}}", ""},
  });
}

TEST(Capability, WrittenInEveryForm) {
  // "available" carries no reason, while "excluded" keeps the reason exactly as given.
  const Capability a = Capability::available();
  const Capability e = Capability::excluded("shift_detection_disabled");
  // Compact text keeps the described order, so state is written before reason.
  EXPECT_EQ(json::to_compact(a), "{\"state\":\"available\"}");
  EXPECT_EQ(json::to_compact(e), "{\"state\":\"excluded\",\"reason\":\"shift_detection_disabled\"}");
  // Pretty text indents by two spaces and puts a space after each colon.
  EXPECT_EQ(json::to_pretty(e), "{\n  \"state\": \"excluded\",\n  \"reason\": \"shift_detection_disabled\"\n}");
  // The value form sorts its keys, so reason comes before state here.
  EXPECT_EQ(json::write_compact(json::to_value(e)), "{\"reason\":\"shift_detection_disabled\",\"state\":\"excluded\"}");
  EXPECT_EQ(json::write_compact(json::to_value(a)), "{\"state\":\"available\"}");
  // A reason held with "available" is never written.
  Capability odd = Capability::available();
  odd.reason = "stale";
  EXPECT_EQ(json::to_compact(odd), "{\"state\":\"available\"}");
  // Every state, including one with an empty reason, must read back equal from compact text and
  // from the value form.
  for (const auto& c : {a, e, Capability::unknown(""), Capability::unsupported("u"), Capability::rejected("r")}) {
    EXPECT_EQ(json::from_text<Capability>(json::to_compact(c)).value(), c);
    EXPECT_EQ(json::from_value<Capability>(json::to_value(c)).value(), c);
  }
}

TEST(Capability, DiagnosticText) {
  const std::vector<std::pair<Capability, std::string>> cases = {
      {Capability::available(), "Available"},
      {Capability::excluded("shift_detection_disabled"), "Excluded { reason: \"shift_detection_disabled\" }"},
      {Capability::unknown("a\"b\nc"), "Unknown { reason: \"a\\\"b\\nc\" }"},
      {Capability::unsupported("tab\there\\"), "Unsupported { reason: \"tab\\there\\\\\" }"},
      {Capability::rejected(std::string("nul\0", 4)), "Rejected { reason: \"nul\\0\" }"},
      {Capability::rejected("\x07"), "Rejected { reason: \"\\u{7}\" }"},
      {Capability::unknown(""), "Unknown { reason: \"\" }"},
  };
  // EXPECT_EQ does not stop the test on failure, so one wrong text does not hide the others.
  for (const auto& [c, text] : cases) EXPECT_EQ(c.diagnostic(), text);
}

// ---------------------------------------------------------------------------
// Analysis envelope

const std::string kProv =
    "{\"implementation\":\"exclusion-audit/1\",\"tool_version\":\"0.3.0\",\"code_license\":\"MIT\","
    "\"resources\":[{\"name\":\"a:baseline\",\"role\":\"baseline\",\"sha256\":null,\"license\":null}],"
    "\"settings\":{\"mask_encoding\":\"row-major 0/1 bytes\"}}";
// Audit evidence in its compact key order, with a nested unknown capability whose reason is r.
const std::string kEvidence = "{\"excluded_pixels\":4,\"performance\":{\"state\":\"unknown\",\"reason\":\"r\"}}";
// Every envelope member is filled, and the compact writer puts capability, provenance, evidence
// and limitations in that order.
const std::string kFull = "{\"capability\":{\"state\":\"available\"},\"provenance\":" + kProv +
                          ",\"evidence\":" + kEvidence + ",\"limitations\":[\"one\",\"two\"]}";
// The smallest valid envelope as written: provenance and evidence are written as null, never left
// out, and limitations as an empty list.
const std::string kBare =
    "{\"capability\":{\"state\":\"available\"},\"provenance\":null,\"evidence\":null,\"limitations\":[]}";
// The tail of the envelope's unknown-field refusal, listing its four keys.
const std::string kEnvelopeFields =
    "expected one of `capability`, `provenance`, `evidence`, `limitations`";

TEST(AnalysisEnvelope, ReadOnBothRoads) {
  // Provenance and evidence may be left out or be null, and both read as none, but capability and
  // limitations are required. Unknown keys such as schema are refused. The array form needs
  // exactly four elements in member order; a fifth element is a trailing-characters error on text
  // but a length error on the value road. Refusals from deeper records, such as a negative
  // excluded_pixels or an empty Provenance list, come through with their own messages.
  check_roads<Envelope>({
      {kFull, kFull, ""},
      {kBare, kBare, ""},
      {"{\"limitations\":[],\"capability\":{\"state\":\"available\"}}", kBare, ""},
      {"[{\"state\":\"available\"},null,null,[]]", kBare, ""},
      {"{\"capability\":{\"state\":\"unknown\",\"reason\":\"disabled\"},\"evidence\":" + kEvidence +
           ",\"limitations\":[\"x\"]}",
       "{\"capability\":{\"state\":\"unknown\",\"reason\":\"disabled\"},\"provenance\":null,\"evidence\":" + kEvidence +
           ",\"limitations\":[\"x\"]}",
       ""},
      {"{\"capability\":{\"state\":\"available\"},\"provenance\":null,\"evidence\":null}",
       "ERR missing field `limitations` at line 1 column 70", "ERR missing field `limitations`"},
      {"{\"limitations\":[]}", "ERR missing field `capability` at line 1 column 18", "ERR missing field `capability`"},
      {"{\"schema\":\"x\",\"capability\":{\"state\":\"available\"},\"limitations\":[]}",
       "ERR unknown field `schema`, " + kEnvelopeFields + " at line 1 column 9",
       "ERR unknown field `schema`, " + kEnvelopeFields},
      {"{\"capability\":{\"state\":\"available\"},\"limitations\":[],\"limitations\":[]}",
       "ERR duplicate field `limitations` at line 1 column 66", kBare},
      {"1", "ERR invalid type: integer `1`, expected struct Analysis at line 1 column 1",
       "ERR invalid type: integer `1`, expected struct Analysis"},
      {"null", "ERR invalid type: null, expected struct Analysis at line 1 column 4",
       "ERR invalid type: null, expected struct Analysis"},
      {"[{\"state\":\"available\"},null,null]",
       "ERR invalid length 3, expected struct Analysis with 4 elements at line 1 column 33",
       "ERR invalid length 3, expected struct Analysis with 4 elements"},
      {"[{\"state\":\"available\"},null,null,[],1]", "ERR trailing characters at line 1 column 37",
       "ERR invalid length 5, expected fewer elements in array"},
      {"{\"capability\":{\"state\":\"available\"},\"limitations\":[1]}",
       "ERR invalid type: integer `1`, expected a string at line 1 column 52",
       "ERR invalid type: integer `1`, expected a string"},
      {"{\"capability\":{\"state\":\"available\"},\"limitations\":\"one\"}",
       "ERR invalid type: string \"one\", expected a sequence at line 1 column 55",
       "ERR invalid type: string \"one\", expected a sequence"},
      {"{\"capability\":{\"state\":\"available\"},\"evidence\":{\"excluded_pixels\":-1},\"limitations\":[]}",
       "ERR invalid value: integer `-1`, expected u32 at line 1 column 68",
       "ERR invalid value: integer `-1`, expected u32"},
      {"{\"capability\":\"available\",\"limitations\":[]}",
       "ERR invalid type: string \"available\", expected internally tagged enum Capability at line 1 column 25",
       "ERR invalid type: string \"available\", expected internally tagged enum Capability"},
      {"{\"capability\":{\"state\":\"available\"},\"provenance\":[],\"limitations\":[]}",
       "ERR invalid length 0, expected struct Provenance with 5 elements at line 1 column 51",
       "ERR invalid length 0, expected struct Provenance with 5 elements"},
  });
}

TEST(AnalysisEnvelope, WrittenInEveryForm) {
  // A default envelope, filled member by member so that its compact text must equal kFull.
  Envelope e;
  e.capability = Capability::available();
  // As kProv shows, native takes the implementation from its argument and fills the tool version
  // and code licence, with no resources and no settings.
  e.provenance = Provenance::native("exclusion-audit/1");
  // The digest and the licence are left empty and are written as null.
  e.provenance->resources.push_back(Resource{"a:baseline", "baseline", std::nullopt, std::nullopt});
  e.provenance->set("mask_encoding", "row-major 0/1 bytes");
  // Evidence of 4 excluded pixels with an unknown performance capability, matching kEvidence.
  e.evidence = Audit{4, Capability::unknown("r")};
  e.limitations = {"one", "two"};
  EXPECT_EQ(json::to_compact(e), kFull);
  // The value form sorts keys at every depth, including inside provenance, evidence and each
  // resource.
  EXPECT_EQ(json::write_compact(json::to_value(e)),
            "{\"capability\":{\"state\":\"available\"},\"evidence\":{\"excluded_pixels\":4,\"performance\":"
            "{\"reason\":\"r\",\"state\":\"unknown\"}},\"limitations\":[\"one\",\"two\"],\"provenance\":"
            "{\"code_license\":\"MIT\",\"implementation\":\"exclusion-audit/1\",\"resources\":[{\"license\":null,"
            "\"name\":\"a:baseline\",\"role\":\"baseline\",\"sha256\":null}],\"settings\":{\"mask_encoding\":"
            "\"row-major 0/1 bytes\"},\"tool_version\":\"0.3.0\"}}");
  // Indented text, as a page shows a pair's envelope.
  Envelope bare;
  // Only capability and limitations are set; provenance and evidence stay empty and are printed as
  // null.
  bare.capability = Capability::excluded("disabled");
  bare.limitations = {"Motion evidence was not requested."};
  EXPECT_EQ(json::to_pretty(bare),
            "{\n"
            "  \"capability\": {\n"
            "    \"state\": \"excluded\",\n"
            "    \"reason\": \"disabled\"\n"
            "  },\n"
            "  \"provenance\": null,\n"
            "  \"evidence\": null,\n"
            "  \"limitations\": [\n"
            "    \"Motion evidence was not requested.\"\n"
            "  ]\n"
            "}");
  // What any writer wrote reads back equal on both roads.
  EXPECT_EQ(json::from_text<Envelope>(json::to_compact(e)).value(), e);
  EXPECT_EQ(json::from_text<Envelope>(json::to_pretty(e)).value(), e);
  EXPECT_EQ(json::from_value<Envelope>(json::to_value(e)).value(), e);
  EXPECT_EQ(json::from_value<Envelope>(json::to_value(bare)).value(), bare);
}

TEST(AnalysisEnvelope, AbsentEnvelopeInAContainer) {
  // Inside Report, an absent envelope and a null one both read as none and are written without the
  // key. The array form carries the name, then null.
  check_roads<Report>({
      {"{\"name\":\"r\"}", "{\"name\":\"r\"}", ""},
      {"{\"name\":\"r\",\"exclusion_audit\":null}", "{\"name\":\"r\"}", ""},
      {"{\"name\":\"r\",\"exclusion_audit\":" + kBare + "}", "{\"name\":\"r\",\"exclusion_audit\":" + kBare + "}", ""},
      {"[\"r\",null]", "{\"name\":\"r\"}", ""},
      {"{\"name\":\"r\",\"exclusion_audit\":5}",
       "ERR invalid type: integer `5`, expected struct Analysis at line 1 column 31",
       "ERR invalid type: integer `5`, expected struct Analysis"},
  });
  Report r;
  r.name = "r";
  // With no envelope, the value form holds only name.
  EXPECT_EQ(json::write_compact(json::to_value(r)), "{\"name\":\"r\"}");
  // A default-constructed envelope has an available capability, no provenance, no evidence and no
  // limitations, and is still written in full.
  r.exclusion_audit = Envelope{};
  // The value form sorts keys, so exclusion_audit comes before name.
  EXPECT_EQ(json::write_compact(json::to_value(r)),
            "{\"exclusion_audit\":{\"capability\":{\"state\":\"available\"},\"evidence\":null,\"limitations\":[],"
            "\"provenance\":null},\"name\":\"r\"}");
}

// ---------------------------------------------------------------------------
// Provenance and Resource

const std::string kProvFields = "expected one of `implementation`, `tool_version`, `code_license`, `resources`, `settings`";
// The tail of Resource's unknown-field refusal, listing its four keys.
const std::string kResFields = "expected one of `name`, `role`, `sha256`, `license`";

TEST(Provenance, NativeAndWriters) {
  const Provenance p = Provenance::native("x");
  // With only an implementation, native gives an empty resources list and an empty settings
  // object, and both are still written.
  EXPECT_EQ(json::to_compact(p),
            "{\"implementation\":\"x\",\"tool_version\":\"0.3.0\",\"code_license\":\"MIT\",\"resources\":[],"
            "\"settings\":{}}");
  // The value form sorts keys, so code_license comes first.
  EXPECT_EQ(json::write_compact(json::to_value(p)),
            "{\"code_license\":\"MIT\",\"implementation\":\"x\",\"resources\":[],\"settings\":{},"
            "\"tool_version\":\"0.3.0\"}");
  Provenance q = Provenance::native("phase-correlation-hotspots/2");
  // Settings act as a sorted map. A repeated key replaces its value, so a ends as 4, and keys are
  // ordered by byte, so B sorts before a and b.
  q.set("b", "1");
  q.set("a", "2");
  q.set("B", "3");
  q.set("a", "4");
  // sha256 holds any string. Here it is 64 hex characters, and the Resource reading cases also
  // accept an empty string and a prefixed one.
  q.resources.push_back(Resource{"baseline", "decoded_rgba8_diagnostic_pixels", std::string(64, 'f'), std::nullopt});
  EXPECT_EQ(json::to_compact(q.settings), "{\"B\":\"3\",\"a\":\"4\",\"b\":\"1\"}");
  EXPECT_EQ(json::to_compact(q.resources[0]),
            "{\"name\":\"baseline\",\"role\":\"decoded_rgba8_diagnostic_pixels\",\"sha256\":\"" + std::string(64, 'f') +
                "\",\"license\":null}");
  // The value form of a Resource sorts its keys and keeps both nulls.
  EXPECT_EQ(json::write_compact(json::to_value(Resource{"n", "r", std::nullopt, std::nullopt})),
            "{\"license\":null,\"name\":\"n\",\"role\":\"r\",\"sha256\":null}");
  EXPECT_EQ(json::to_pretty(p),
            "{\n  \"implementation\": \"x\",\n  \"tool_version\": \"0.3.0\",\n  \"code_license\": \"MIT\",\n"
            "  \"resources\": [],\n  \"settings\": {}\n}");
  // Pretty text and the value form both read back equal, with settings and resources included.
  EXPECT_EQ(json::from_text<Provenance>(json::to_pretty(q)).value(), q);
  EXPECT_EQ(json::from_value<Provenance>(json::to_value(q)).value(), q);
}

TEST(Provenance, ReadOnBothRoads) {
  // The three leading string fields shared by the cases below.
  const std::string head = "\"implementation\":\"i\",\"tool_version\":\"v\",\"code_license\":\"l\"";
  const std::string ok = "{" + head + ",\"resources\":[],\"settings\":{}}";
  // All five fields are required, and settings values must be strings. A repeated settings key
  // keeps its last value on both roads. A repeated implementation fails at once on text, while the
  // value road keeps the last value and then fails on the first missing field, tool_version. The
  // array form needs exactly five elements.
  check_roads<Provenance>({
      {ok, ok, ""},
      {"{" + head + ",\"resources\":[]}", "ERR missing field `settings` at line 1 column 75",
       "ERR missing field `settings`"},
      {"{" + head + ",\"settings\":{}}", "ERR missing field `resources` at line 1 column 74",
       "ERR missing field `resources`"},
      {"{\"tool_version\":\"v\"}", "ERR missing field `implementation` at line 1 column 20",
       "ERR missing field `implementation`"},
      {"{" + head + ",\"resources\":[],\"settings\":{},\"extra\":1}",
       "ERR unknown field `extra`, " + kProvFields + " at line 1 column 96", "ERR unknown field `extra`, " + kProvFields},
      {"{\"implementation\":\"i\",\"implementation\":\"j\"}", "ERR duplicate field `implementation` at line 1 column 38",
       "ERR missing field `tool_version`"},
      {"{" + head + ",\"resources\":[],\"settings\":{\"k\":1}}",
       "ERR invalid type: integer `1`, expected a string at line 1 column 92",
       "ERR invalid type: integer `1`, expected a string"},
      {"{" + head + ",\"resources\":[],\"settings\":{\"k\":\"1\",\"k\":\"2\"}}",
       "{" + head + ",\"resources\":[],\"settings\":{\"k\":\"2\"}}", ""},
      {"{" + head + ",\"resources\":{},\"settings\":{}}",
       "ERR invalid type: map, expected a sequence at line 1 column 72", "ERR invalid type: map, expected a sequence"},
      {"{" + head + ",\"resources\":[],\"settings\":[]}", "ERR invalid type: sequence, expected a map at line 1 column 86",
       "ERR invalid type: sequence, expected a map"},
      {"{\"implementation\":null}", "ERR invalid type: null, expected a string at line 1 column 22",
       "ERR invalid type: null, expected a string"},
      {"\"p\"", "ERR invalid type: string \"p\", expected struct Provenance at line 1 column 3",
       "ERR invalid type: string \"p\", expected struct Provenance"},
      {"[\"i\",\"v\",\"l\",[],{}]", ok, ""},
      {"[\"i\",\"v\",\"l\",[]]", "ERR invalid length 4, expected struct Provenance with 5 elements at line 1 column 16",
       "ERR invalid length 4, expected struct Provenance with 5 elements"},
      {"[\"i\",\"v\",\"l\",[],{},null]", "ERR trailing characters at line 1 column 20",
       "ERR invalid length 6, expected fewer elements in array"},
  });
}

TEST(Resource, ReadOnBothRoads) {
  // name and role are required; sha256 and license may be left out and read as null, and no format
  // is checked on sha256. A repeated role fails on text but keeps the last value on the value
  // road. The array form needs exactly four elements.
  check_roads<Resource>({
      {"{\"name\":\"n\",\"role\":\"r\"}", "{\"name\":\"n\",\"role\":\"r\",\"sha256\":null,\"license\":null}", ""},
      {"{\"role\":\"r\",\"name\":\"n\",\"sha256\":\"\",\"license\":\"MIT\"}",
       "{\"name\":\"n\",\"role\":\"r\",\"sha256\":\"\",\"license\":\"MIT\"}", ""},
      {"{\"name\":\"n\",\"role\":\"r\",\"sha256\":\"sha256:abc\"}",
       "{\"name\":\"n\",\"role\":\"r\",\"sha256\":\"sha256:abc\",\"license\":null}", ""},
      {"{\"name\":\"n\"}", "ERR missing field `role` at line 1 column 12", "ERR missing field `role`"},
      {"{\"role\":\"r\"}", "ERR missing field `name` at line 1 column 12", "ERR missing field `name`"},
      {"{\"name\":null,\"role\":\"r\"}", "ERR invalid type: null, expected a string at line 1 column 12",
       "ERR invalid type: null, expected a string"},
      {"{\"name\":\"n\",\"role\":\"r\",\"digest\":\"x\"}", "ERR unknown field `digest`, " + kResFields + " at line 1 column 31",
       "ERR unknown field `digest`, " + kResFields},
      {"{\"name\":\"n\",\"role\":\"r\",\"role\":\"s\"}", "ERR duplicate field `role` at line 1 column 29",
       "{\"name\":\"n\",\"role\":\"s\",\"sha256\":null,\"license\":null}"},
      {"{\"name\":\"n\",\"role\":\"r\",\"sha256\":5}", "ERR invalid type: integer `5`, expected a string at line 1 column 33",
       "ERR invalid type: integer `5`, expected a string"},
      {"7", "ERR invalid type: integer `7`, expected struct Resource at line 1 column 1",
       "ERR invalid type: integer `7`, expected struct Resource"},
      {"[\"n\",\"r\",null,null]", "{\"name\":\"n\",\"role\":\"r\",\"sha256\":null,\"license\":null}", ""},
      {"[\"n\",\"r\",null]", "ERR invalid length 3, expected struct Resource with 4 elements at line 1 column 14",
       "ERR invalid length 3, expected struct Resource with 4 elements"},
      {"[\"n\",\"r\",null,null,null]", "ERR trailing characters at line 1 column 20",
       "ERR invalid length 5, expected fewer elements in array"},
  });
}

}  // namespace

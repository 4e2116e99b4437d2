// Facts, their tagged values and declared intents: reading, writing, the
// semantic form, the fact rules, and the intent and fact rules of a case.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "evidence/case.hpp"
#include "evidence_support.hpp"

namespace quorvex::evidence::case_ {
namespace {

using testing::digest_of;
using testing::small_case;

// One reading case: a JSON text and the start of the error display text it must produce, where an
// empty error means the text must read. Matching only a prefix lets a case, such as the integer
// source below, leave the rest of the expected-type list unstated.
struct ReadCase {
  std::string text;
  std::string error;  // empty: reads
};

// Reads each text as T and checks the outcome against its case. On a refusal the assertion stops
// the case before the error is inspected, and the error's display text must then begin with the
// expected prefix.
template <class T>
void check_reads(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    // Each failure is labelled with the JSON text that caused it, since one test runs many cases
    // through this loop.
    SCOPED_TRACE(c.text);
    auto v = json::from_text<T>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(v.has_value()) << v.error().to_string();
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_TRUE(v.error().to_string().starts_with(c.error)) << v.error().to_string();
    }
  }
}

// A fact value is an adjacently tagged pair of "type" and "value" that reads in either member
// order; the first case puts value first. The tag is case-sensitive, duplicate and extra members
// are refused, and an aggregate nests its own strict struct of members and semantics.
TEST(FactValue, Reading) {
  check_reads<FactValue>({
      {R"({"value":3,"type":"number"})", ""},
      {R"({"type":"aggregate","value":{"semantics":"nested","members":[]}})", ""},
      {R"({"type":"number"})", "missing field `value`"},
      {R"({"value":1})", "missing field `type`"},
      {R"({"type":"number","value":null})", "invalid type: null, expected f64"},
      {R"({"type":"boolean","value":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"type":"text","value":1})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"number","value":1,"units":"px"})",
       "invalid value: string \"units\", expected \"type\" or \"value\""},
      {R"({"type":"Number","value":1})",
       "unknown variant `Number`, expected one of `number`, `boolean`, `text`, `aggregate`"},
      {R"({"type":"number","type":"number","value":1})", "duplicate field `type`"},
      {R"("number")", "invalid type: string \"number\", expected adjacently tagged enum FactValue"},
      {R"({"type":"aggregate","value":{"members":[],"semantics":"nested","x":1}})",
       "unknown field `x`, expected `members` or `semantics`"},
      {R"({"type":"aggregate","value":{"members":[],"semantics":"Nested"}})",
       "unknown variant `Nested`, expected one of `ordered`, `additive`, `non_additive`, `nested`"},
      {R"({"type":"aggregate","value":7})", "invalid type: integer `7`, expected struct Aggregate"},
  });
  // Writing puts "type" before "value" whatever the input order, and the number read from the
  // integer 3 is written as the float 3.0.
  auto three = json::from_text<FactValue>(R"({"value":3,"type":"number"})").value();
  EXPECT_EQ(json::to_compact(three), R"({"type":"number","value":3.0})");
  // A NaN number is written with a null value.
  EXPECT_EQ(json::to_compact(FactValue::of_number(std::nan(""))), R"({"type":"number","value":null})");
  // The aggregate body is written with members before semantics, and the NonAdditive variant takes
  // the snake_case name non_additive.
  EXPECT_EQ(json::to_compact(FactValue::of_aggregate({{"a"}, Aggregation::NonAdditive})),
            R"({"type":"aggregate","value":{"members":["a"],"semantics":"non_additive"}})");
}

// Builds the compact text of a valid fact with its ten members in written order. A nonempty
// replacement is spliced in verbatim as raw JSON for the member named replace_key, and an empty
// replacement drops that member. With the defaults no key matches, so the full fact comes out.
std::string fact_text(std::string_view replace_key = {}, std::string_view replacement = {}) {
  json::Value v = json::Value::object();
  // The same digest serves as the artifact's sha256 and as the source identity, so a fact whose
  // source is switched to model_observation still passes, as the case rules below rely on.
  const std::string d = digest_of("a").text();
  const std::pair<const char*, std::string> members[] = {
      {"id", "\"f\""},
      {"name", "\"n\""},
      {"units", "\"u\""},
      {"scope", R"({"entries":[],"exclusions":[]})"},
      {"source", "\"inference\""},
      {"artifact", fmt::format(R"({{"path":"a.json","sha256":"{}"}})", d)},
      {"source_identity", fmt::format("\"{}\"", d)},
      {"value", R"({"availability":"available","value":{"type":"boolean","value":true}})"},
      {"depends_on_model_observation", "false"},
      {"observation_refs", "[]"},
  };
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // The drop happens before the separator step, so a removed member leaves no stray comma.
    if (key == replace_key && replacement.empty()) continue;
    // out holds only "{" until the first member is written, so commas go only between members.
    if (out.size() > 1) out += ",";
    // The replacement must already be JSON text, so a string needs its own quotes, as in
    // "\"Measured\"".
    out += fmt::format("\"{}\":{}", key, key == replace_key ? std::string(replacement) : value);
  }
  return out + "}";
}

// Source variants are snake_case and case-sensitive, the source identity's digest format is
// checked while reading, and an unknown member is refused with the list of all ten allowed
// members.
TEST(Fact, Reading) {
  check_reads<Fact>({
      {fact_text(), ""},
      {fact_text("source", "\"Measured\""),
       "unknown variant `Measured`, expected one of `measured`, `declared`, `model_observation`, `inference`"},
      {fact_text("source", "2"), "invalid type: integer `2`, expected"},
      {fact_text("observation_refs"), "missing field `observation_refs`"},
      {fact_text("observation_refs", "null"), "invalid type: null, expected a sequence"},
      {fact_text("source_identity", "\"sha256:abc\""),
       "invalid evidence: expected sha256: followed by 64 lowercase hex digits"},
      {fact_text("depends_on_model_observation", "1"), "invalid type: integer `1`, expected a boolean"},
      {"\"f\"", "invalid type: string \"f\", expected struct Fact"},
      {fact_text().substr(0, fact_text().size() - 1) + ",\"notes\":1}",
       "unknown field `notes`, expected one of `id`, `name`, `units`, `scope`, `source`, `artifact`, "
       "`source_identity`, `value`, `depends_on_model_observation`, `observation_refs`"},
  });
  // Reading and writing back yields the exact input text, so fact_text's member order is the
  // written order and nothing is added or reformatted.
  auto f = json::from_text<Fact>(fact_text()).value();
  EXPECT_EQ(json::to_compact(f), fact_text());
}

// The starting point for the rule and case tests: an inference fact with an available boolean
// true, matching identity and artifact digests, and no observation references.
Fact valid_fact() { return json::from_text<Fact>(fact_text()).value(); }

// Each rule edits a fresh valid fact and expects the message of the first rule that fails, or a
// pass when the message is empty. A one-space id passes, so ids are refused only when empty.
TEST(Fact, Rules) {
  struct Rule {
    std::string label;
    std::function<void(Fact&)> edit;
    std::string message;  // empty: passes
  };
  const std::vector<Rule> rules = {
      {"as read", [](Fact&) {}, ""},
      {"id of one space", [](Fact& f) { f.id = " "; }, ""},
      {"empty units and path",
       [](Fact& f) {
         // Units and path are both emptied, yet the identity, name and units message is reported,
         // so that check runs before the artifact path check.
         f.units.clear();
         f.artifact.path.clear();
       },
       "facts need identity, name and units"},
      {"backslash path", [](Fact& f) { f.artifact.path = "dir\\a.json"; },
       "artifact paths must be nonempty and use / separators"},
      {"blank reason", [](Fact& f) { f.value = Availability<FactValue>::missing("   "); },
       "missing evidence needs a reason"},
      {"no-break space reason", [](Fact& f) { f.value = Availability<FactValue>::missing("\xC2\xA0"); },
       "missing evidence needs a reason"},
      {"empty unavailable reason", [](Fact& f) { f.value = {AvailabilityState::Unavailable, {}, ""}; },
       "missing evidence needs a reason"},
      {"reason before model identity",
       [](Fact& f) {
         // Two rules are broken at once here, and the reason message wins over the model-identity
         // message, which fixes their order.
         f.source = FactSource::ModelObservation;
         f.source_identity = digest_of("other");
         // A reason of one space counts as blank, like the three spaces and the lone no-break
         // space above.
         f.value = Availability<FactValue>::missing(" ");
       },
       "missing evidence needs a reason"},
      {"model observation of other content",
       [](Fact& f) {
         // The source identity no longer equals the artifact digest, which valid_fact sets to the
         // same digest_of("a").
         f.source = FactSource::ModelObservation;
         f.source_identity = digest_of("other");
       },
       "model observations must identify actual response content"},
      {"measured with other identity",
       [](Fact& f) {
         // The same mismatch passes for a measured fact, so the identity check above is not
         // applied to that source.
         f.source = FactSource::Measured;
         f.source_identity = digest_of("other");
       },
       ""},
      {"not a number", [](Fact& f) { f.value.value = FactValue::of_number(std::nan("")); }, "fact numbers must be finite"},
      {"infinite", [](Fact& f) { f.value.value = FactValue::of_number(-std::numeric_limits<double>::infinity()); },
       "fact numbers must be finite"},
      {"empty text", [](Fact& f) { f.value.value = FactValue::of_text(""); }, ""},
      {"depends without refs", [](Fact& f) { f.depends_on_model_observation = true; },
       "fact observation dependence must match its references"},
      {"refs without dependence", [](Fact& f) { f.observation_refs = {"o"}; },
       "fact observation dependence must match its references"},
      {"refs with dependence",
       [](Fact& f) {
         // The flag and the references must agree in both directions. "o" names no fact here,
         // which Fact::validate accepts because it sees one fact alone; the case rules check what
         // references name.
         f.observation_refs = {"o"};
         f.depends_on_model_observation = true;
       },
       ""},
  };
  for (const auto& r : rules) {
    SCOPED_TRACE(r.label);
    // A fresh copy for each rule keeps one rule's edit from leaking into the next.
    Fact f = valid_fact();
    r.edit(f);
    // expect_rule compares the validation result with the expected message, where empty means
    // success.
    testing::expect_rule(f.validate(), r.message);
  }
}

// The semantic form drops the artifact but keeps the id and the order of references, so facts that
// differ only in where they were stored compare equal.
TEST(Fact, SemanticForm) {
  const Fact a = valid_fact();
  Fact b = a;
  b.artifact = {"elsewhere.json", digest_of("z")};
  EXPECT_EQ(a.semantic(), b.semantic());
  EXPECT_EQ(a.semantic().find("artifact"), nullptr);
  // fact_text has ten members; without the artifact nine remain.
  EXPECT_EQ(a.semantic().as_object().size(), 9u);
  b = a;
  b.id = "g";
  EXPECT_NE(a.semantic(), b.semantic());
  // References are not sorted, so the same two ids in another order give a different semantic
  // form.
  Fact c = a, d = a;
  c.observation_refs = {"x", "y"};
  d.observation_refs = {"y", "x"};
  EXPECT_NE(c.semantic(), d.semantic());
  Fact nan = a;
  nan.value.value = FactValue::of_number(std::nan(""));
  // The path runs from the fact's availability to the tagged FactValue to the number itself, which
  // is null for NaN.
  EXPECT_TRUE(nan.semantic().find("value")->find("value")->find("value")->is_null());
}

// ---- intent -------------------------------------------------------------------

std::string intent_text(std::string_view more = {}) {
  // The braces are doubled for fmt. `more` lands right after the empty criteria list, so an added
  // member must start with a comma, and source and mask_sources are absent unless added.
  return fmt::format(R"({{"id":"i","objective":"o","assurance":"structured","expected_changes":[],"invariants":[],)"
                     R"("criteria":[]{},"provenance":{{"paths":[],"source_roots":[]}}}})",
                     more);
}

// The optional source may be null but mask_sources may not. Criteria require a units member even
// when it is empty, since the last case with "units":"" fails on the comparator instead.
TEST(Intent, Reading) {
  const std::string d = digest_of("m").text();
  // The lengths given to replace, 10, 21 and 13, are the lengths of "structured",
  // "\"expected_changes\":[]" and "\"criteria\":[]", so each case swaps exactly that piece of the
  // default text.
  check_reads<Intent>({
      {intent_text(), ""},
      {intent_text(R"(,"source":null,"mask_sources":[])"), ""},
      {intent_text(R"(,"mask_sources":null)"), "invalid type: null, expected a sequence"},
      {intent_text(R"(,"notes":1)"), "unknown field `notes`, expected one of `id`, `objective`, `assurance`, "
                                     "`expected_changes`, `invariants`, `criteria`, `source`, `mask_sources`, "
                                     "`provenance`"},
      {R"({"assurance":"text","expected_changes":[],"invariants":[],"criteria":[],"provenance":{"paths":[],"source_roots":[]}})",
       "missing field `id`"},
      {R"({"id":"i","objective":"o","assurance":"text","expected_changes":[],"invariants":[],"criteria":[]})",
       "missing field `provenance`"},
      {intent_text().replace(intent_text().find("structured"), 10, "Structured"),
       "unknown variant `Structured`, expected `structured` or `text`"},
      {intent_text().replace(intent_text().find(R"("expected_changes":[])"), 21,
                             R"("expected_changes":[{"key":"k","reason":"r","before":1}])"),
       "unknown field `before`, expected one of `key`, `reason`, `expected_before`, `expected_after`"},
      {intent_text().replace(intent_text().find(R"("criteria":[])"), 13,
                             R"("criteria":[{"id":"c","fact_id":"f","comparator":"equal","expected":{"type":"number","value":1}}])"),
       "missing field `units`"},
      {intent_text().replace(intent_text().find(R"("criteria":[])"), 13,
                             R"("criteria":[{"id":"c","fact_id":"f","comparator":"Equal","expected":{"type":"number","value":1},"units":""}])"),
       "unknown variant `Equal`, expected one of `equal`, `less_or_equal`, `greater_or_equal`"},
  });
}

// Writing fills absent members: source becomes null and provenance gains a null timestamp_unix_ms
// and a null source, while an empty mask_sources is left out entirely.
TEST(Intent, WrittenForm) {
  Intent i = json::from_text<Intent>(intent_text()).value();
  EXPECT_EQ(json::to_compact(i), R"({"id":"i","objective":"o","assurance":"structured","expected_changes":[],)"
                                 R"("invariants":[],"criteria":[],"source":null,"provenance":{"timestamp_unix_ms":null,)"
                                 R"("paths":[],"source_roots":[],"source":null}})");
  // Once nonempty, mask_sources is written between source and provenance.
  i.mask_sources = {{"m.png", digest_of("m")}};
  const std::string with_mask = json::to_compact(i);
  EXPECT_NE(with_mask.find(R"("source":null,"mask_sources":[{"path":"m.png")"), std::string::npos) << with_mask;
  EXPECT_LT(with_mask.find("mask_sources"), with_mask.find("provenance"));

  // The expected values of a declared change are arbitrary JSON. An absent expected_after is
  // written as null, object keys are re-sorted so "z","a" becomes "a","z", and array order is
  // kept.
  auto changes = json::from_text<std::vector<DeclaredChange>>(
      R"([{"key":"k","reason":"r","expected_before":false,"expected_after":{"z":1,"a":[2,1]}},)"
      R"({"key":"k2","reason":"r","expected_before":null}])");
  ASSERT_TRUE(changes.has_value()) << changes.error().to_string();
  EXPECT_EQ(json::to_compact(*changes),
            R"([{"key":"k","reason":"r","expected_before":false,"expected_after":{"a":[2,1],"z":1}},)"
            R"({"key":"k2","reason":"r","expected_before":null,"expected_after":null}])");

  // compact_criteria writes an empty list as "[]" and the number 2 as 2.0.
  std::vector<Criterion> criteria;
  EXPECT_EQ(compact_criteria(criteria), "[]");
  criteria.push_back({"c", "f", Comparator::LessOrEqual, FactValue::of_number(2), "px"});
  EXPECT_EQ(compact_criteria(criteria),
            R"([{"id":"c","fact_id":"f","comparator":"less_or_equal","expected":{"type":"number","value":2.0},"units":"px"}])");
}

// ---- the case rules on intent and facts ------------------------------------------------

TEST(CaseValidation, IntentAndFactRules) {
  using Rule = testing::CaseRule;
  // Installs an available intent with id "i" and objective "o" and returns the intent held by the
  // case, so a rule can break one member of what is validated.
  auto with_intent = [](EvidenceCase& c) -> Intent& {
    Intent i;
    i.id = "i";
    i.objective = "o";
    c.intent = Availability<Intent>::available(i);
    return c.intent.value;
  };
  // A valid fact given a new id and source; its identity and artifact digests still match each
  // other.
  auto fact_of = [](std::string id, FactSource source) {
    Fact f = valid_fact();
    f.id = std::move(id);
    f.source = source;
    return f;
  };
  // A fact whose artifact is the measured report file.
  auto report_fact = [&](FactSource source, bool semantic) {
    return [=](EvidenceCase& c) {
      Fact f = fact_of("f", source);
      // The artifact names the measured report by its byte digest. Only source_identity varies: it
      // is either the report's semantic digest or that same byte digest.
      f.artifact.sha256 = c.measurement.report.sha256;
      f.source_identity = semantic ? c.measurement.semantic_sha256 : c.measurement.report.sha256;
      c.facts = {f};
    };
  };
  // A fact resting on the observation "o", a fact of the given source.
  auto observing = [&](FactSource source) {
    // The inference fact "f" depends on "o", so whether the reference is accepted turns only on
    // the source given to the second fact "o".
    return [=](EvidenceCase& c) {
      Fact f = fact_of("f", FactSource::Inference);
      f.observation_refs = {"o"};
      f.depends_on_model_observation = true;
      c.facts = {f, fact_of("o", source)};
    };
  };
  // A measured fact taken from the report must carry the semantic digest, a declared one need not,
  // and an observation reference must name a model-observation fact.
  const std::vector<Rule> rules = {
      {"available intent", [&](EvidenceCase& c) { with_intent(c); }, ""},
      {"blank objective", [&](EvidenceCase& c) { with_intent(c).objective = "   "; },
       "intent requires identity and objective"},
      {"empty intent id", [&](EvidenceCase& c) { with_intent(c).id.clear(); }, "intent requires identity and objective"},
      {"source backslash", [&](EvidenceCase& c) { with_intent(c).source = ArtifactRef{"a\\b", digest_of("s")}; },
       "artifact paths must be nonempty and use / separators"},
      {"mask source empty", [&](EvidenceCase& c) { with_intent(c).mask_sources = {{"", digest_of("s")}}; },
       "artifact paths must be nonempty and use / separators"},
      {"blank declaration reason",
       [&](EvidenceCase& c) { with_intent(c).expected_changes = {{"k", "  ", std::nullopt, std::nullopt}}; },
       "declarations need a key and reason"},
      {"duplicate criteria",
       [&](EvidenceCase& c) {
         // Two criteria with the same id "c" fail the shared evidence ID check.
         with_intent(c).criteria = {{"c", "f", Comparator::Equal, FactValue::of_boolean(true), "u"},
                                    {"c", "f", Comparator::Equal, FactValue::of_boolean(true), "u"}};
       },
       "empty or duplicate evidence ID"},
      {"criterion without units",
       [&](EvidenceCase& c) {
         // The units are empty and the number is NaN, and the units message is reported, so that
         // check comes before finiteness.
         with_intent(c).criteria = {{"c", "f", Comparator::Equal, FactValue::of_number(std::nan("")), ""}};
       },
       "criteria need fact references and units"},
      {"criterion number infinite",
       [&](EvidenceCase& c) {
         with_intent(c).criteria = {
             {"c", "f", Comparator::Equal, FactValue::of_number(std::numeric_limits<double>::infinity()), "u"}};
       },
       "criterion numbers must be finite"},
      {"criterion text", [&](EvidenceCase& c) {
         // A text expectation needs no finiteness check, and this rule passes with the fact_id
         // "unknown fact".
         with_intent(c).criteria = {{"c", "unknown fact", Comparator::Equal, FactValue::of_text("x"), "u"}};
       },
       ""},
      {"duplicate facts",
       [&](EvidenceCase& c) {
         // Fact ids must be unique whatever the facts' sources.
         c.facts = {fact_of("f", FactSource::Inference), fact_of("f", FactSource::Declared)};
       },
       "empty or duplicate evidence ID"},
      {"fact rule", [&](EvidenceCase& c) { c.facts = {fact_of("", FactSource::Inference)}; },
       "empty or duplicate evidence ID"},
      {"fact own rule",
       [&](EvidenceCase& c) {
         // A fact's own rules still apply inside a case, so an empty name gives the fact's
         // message.
         Fact f = fact_of("f", FactSource::Inference);
         f.name.clear();
         c.facts = {f};
       },
       "facts need identity, name and units"},
      // A fact taken from the measured report must carry its semantic digest.
      {"report fact with byte digest", report_fact(FactSource::Measured, false),
       "report fact has a different semantic source"},
      {"report fact with semantic digest", report_fact(FactSource::Measured, true), ""},
      {"declared fact from the report", report_fact(FactSource::Declared, false), ""},
      {"reference to a measured fact", observing(FactSource::Measured), "unknown fact observation reference"},
      {"reference to a model observation", observing(FactSource::ModelObservation), ""},
  };
  // Applies each rule's edit to a case and compares the validation outcome with the rule's
  // message.
  testing::check_case_rules(rules);
}

}  // namespace
}  // namespace quorvex::evidence::case_

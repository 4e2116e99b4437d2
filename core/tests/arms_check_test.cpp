// The key-by-key comparison of two arm fingerprints.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "arms/check.hpp"

namespace quorvex::arms {
namespace {

// Returns the parsed value passed through json::sorted; a parse failure marks the test failed and
// yields a default Value.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? json::sorted(*v) : json::Value();
}

// Sets the members of a flat JSON object as fingerprint keys.
void set(Fingerprint& fp, std::string_view flat) {
  const json::Value members = parse(flat);
  for (const auto& m : members.as_object()) fp.insert_or_assign(m.key, m.value);
}

// Two fingerprints that pass every rule: identity keys, build and env, and
// one reached readiness criterion.
Fingerprint valid_arm() {
  Fingerprint fp;
  set(fp, R"({"fingerprint.schema":"quorvex-arm-fingerprint.v1","producer.binary":"qb","inputs.identity":"id",
              "run.mode":"fast","run.session":"s1","producer.build.version":"1.2","run.env.os":"linux",
              "run.readiness.warm.criterion":{"name":"warm","parameters":{}},
              "run.readiness.warm.reached":true,"run.readiness.warm.observed":10})");
  return fp;
}

// Builds a map source from a path, an optional absence policy and the keys derived from that
// field.
Source src(std::string path, std::optional<AbsencePolicy> absent = {}, std::vector<std::string> derives = {}) {
  Source s;
  s.path = std::move(path);
  s.absent = absent;
  s.derives = std::move(derives);
  return s;
}

// "list:key:reason" for every finding, and "allowed:criterion".
std::vector<std::string> summary(const ArmCheck& c) {
  std::vector<std::string> out;
  // The lists are read in this fixed order, then the allowed criteria, so the expected findings in
  // each case must follow it.
  const std::pair<const char*, const std::vector<Finding>*> lists[] = {
      {"offending", &c.offending},          {"ignored", &c.ignored},
      {"vary", &c.covered_by_vary},         {"derivation", &c.covered_by_derivation},
      {"absent", &c.absent_fields},
  };
  for (const auto& [name, list] : lists)
    for (const Finding& f : *list) out.push_back(fmt::format("{}:{}:{}", name, f.key, f.reason));
  for (const auto& a : c.allowed_unreached) out.push_back("allowed:" + a.criterion);
  return out;
}

using Edit = std::function<void(Fingerprint&)>;
// Returns an edit that merges the given flat object into a fingerprint.
Edit put(std::string flat) {
  return [flat](Fingerprint& fp) { set(fp, flat); };
}
// Returns an edit that erases the given keys; a key that is not there is left alone.
Edit drop(std::vector<std::string> keys) {
  return [keys](Fingerprint& fp) {
    for (const auto& k : keys) fp.erase(k);
  };
}
// Applies a, then b, so a drop can clear keys before a put sets new ones.
Edit both(Edit a, Edit b) {
  return [a, b](Fingerprint& fp) {
    a(fp);
    b(fp);
  };
}
const Edit kNone = [](Fingerprint&) {};

// One comparison: edits applied to fresh valid arms; the vary, ignore and allowed-unreached
// tokens; an optional map, where nullptr compares without one; and the expected exit code and
// summarized findings.
struct Case {
  std::string what;
  Edit baseline, capture;
  std::vector<std::string> vary, ignore, allowed;
  const FingerprintMap* map;
  int exit_code;
  std::vector<std::string> findings;
};

void run_cases(std::span<const Case> cases) {
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Fingerprint b = valid_arm();
    Fingerprint c = valid_arm();
    k.baseline(b);
    k.capture(c);
    // Copies are taken before the check so the case can show that check_mapped leaves both arms
    // unchanged.
    const Fingerprint b0 = b, c0 = c;
    const ArmCheck check = check_mapped(b, c, k.vary, k.ignore, k.map, k.allowed);
    EXPECT_EQ(b, b0);
    EXPECT_EQ(c, c0);
    EXPECT_EQ(check.exit_code, k.exit_code);
    // The result follows the exit code alone: zero means a valid comparison, anything else an
    // invalid one.
    EXPECT_EQ(check.result, k.exit_code == 0 ? ComparisonResult::ValidComparison : ComparisonResult::InvalidComparison);
    EXPECT_EQ(summary(check), k.findings);
    // The record echoes the vary and ignore tokens as given.
    EXPECT_EQ(check.vary, k.vary);
    EXPECT_EQ(check.ignore, k.ignore);
  }
}

TEST(CheckMapped, WithoutAMap) {
  const Edit schema_other = put(R"({"fingerprint.schema":"other"})");
  // In these cases, an offending missing key gives exit 4 and other offending findings give 3. The
  // token mode covers run.mode under vary or ignore. Neither covers a schema difference, and
  // ignore cannot cover run.session though vary can. A blank run.mode, even one made of a no-break
  // space, is malformed, and an integer differs from a float. An empty run.env passes but an empty
  // producer.build counts as missing. Nulls on both arms are silent unless an ignore token records
  // them.
  const Case cases[] = {
      {"identical valid arms", kNone, kNone, {}, {}, {}, nullptr, 0, {}},
      {"a missing session", drop({"run.session"}), kNone, {}, {}, {}, nullptr, 4, {"offending:run.session:missing"}},
      {"a number as run.mode", put(R"({"run.mode":5})"), put(R"({"run.mode":5})"), {}, {}, {}, nullptr, 3,
       {"offending:run.mode:malformed"}},
      {"blank run.mode", put(R"({"run.mode":" \u00a0"})"), put(R"({"run.mode":" \u00a0"})"), {}, {}, {}, nullptr, 3,
       {"offending:run.mode:malformed"}},
      {"same foreign schema", schema_other, schema_other, {}, {}, {}, nullptr, 3,
       {"offending:fingerprint.schema:malformed"}},
      {"different schemas cannot be covered", schema_other, kNone, {"fingerprint"}, {"fingerprint"}, {}, nullptr, 3,
       {"offending:fingerprint.schema:malformed", "offending:fingerprint.schema:difference"}},
      {"empty run.env passes", both(drop({"run.env.os"}), put(R"({"run.env":{}})")),
       both(drop({"run.env.os"}), put(R"({"run.env":{}})")), {}, {}, {}, nullptr, 0, {}},
      {"empty producer.build is missing", both(drop({"producer.build.version"}), put(R"({"producer.build":{}})")),
       both(drop({"producer.build.version"}), put(R"({"producer.build":{}})")), {}, {}, {}, nullptr, 4,
       {"offending:producer.build:missing"}},
      {"null build is malformed", both(drop({"producer.build.version"}), put(R"({"producer.build":null})")), kNone, {},
       {}, {}, nullptr, 3, {"offending:producer.build:malformed", "offending:producer.build:difference"}},
      {"null meets the keys below", put(R"({"gpu":null})"), put(R"({"gpu.a":1,"gpu.b":2})"), {}, {}, {}, nullptr, 3,
       {"offending:gpu:difference"}},
      {"vary covers a difference", kNone, put(R"({"run.mode":"slow"})"), {"mode"}, {}, {}, nullptr, 0,
       {"vary:run.mode:difference"}},
      {"ignore covers a difference", kNone, put(R"({"run.mode":"slow"})"), {}, {"mode"}, {}, nullptr, 0,
       {"ignored:run.mode:difference"}},
      {"ignore wins over vary", kNone, put(R"({"run.mode":"slow"})"), {"run"}, {"mode"}, {}, nullptr, 0,
       {"ignored:run.mode:difference"}},
      {"ignore never covers the session", kNone, put(R"({"run.session":"s2"})"), {}, {"run.session"}, {}, nullptr, 3,
       {"offending:run.session:difference"}},
      {"vary covers the session", kNone, put(R"({"run.session":"s2"})"), {"session"}, {}, {}, nullptr, 0,
       {"vary:run.session:difference"}},
      {"missing key ignored late", kNone, drop({"run.mode"}), {}, {"run.mode"}, {}, nullptr, 0,
       {"ignored:run.mode:missing"}},
      {"nulls on both arms under an ignore token", put(R"({"gpu":null})"), put(R"({"gpu":null})"), {}, {"gpu"}, {},
       nullptr, 0, {"ignored:gpu:equal_null"}},
      {"nulls on both arms otherwise", put(R"({"gpu":null})"), put(R"({"gpu":null})"), {}, {}, {}, nullptr, 0, {}},
      {"one integer and one float", put(R"({"n":1})"), put(R"({"n":1.0})"), {}, {}, {}, nullptr, 3,
       {"offending:n:difference"}},
      {"no readiness at all", drop({"run.readiness.warm.criterion", "run.readiness.warm.reached",
                                    "run.readiness.warm.observed"}),
       kNone, {}, {}, {}, nullptr, 4,
       {"offending:run.readiness:missing", "offending:run.readiness.warm.criterion:readiness_criteria_mismatch",
        "offending:run.readiness.warm.observed:readiness_criteria_mismatch",
        "offending:run.readiness.warm.reached:readiness_criteria_mismatch"}},
  };
  run_cases(cases);
}

TEST(CheckMapped, Readiness) {
  // An unreached criterion passes only when it is allowed and both arms observed the same value;
  // otherwise the reached key is offending. A criterion on one arm alone gives a mismatch plus
  // missing companion keys.
  const Edit unreached = put(R"({"run.readiness.warm.reached":false})");
  const Edit other_observed = put(R"({"run.readiness.warm.reached":false,"run.readiness.warm.observed":11})");
  // Removes every run.readiness key, moving on with the iterator that erase returns, then sets
  // run.readiness itself to an object, which is reported as malformed.
  const Edit list = [](Fingerprint& fp) {
    for (auto it = fp.begin(); it != fp.end();) it = it->first.starts_with("run.readiness") ? fp.erase(it) : std::next(it);
    set(fp, R"({"run.readiness":{"not":"a list"}})");
  };
  const Case cases[] = {
      {"allowed unreached with equal observations", unreached, unreached, {}, {}, {"warm"}, nullptr, 0,
       {"allowed:warm"}},
      {"allowed unreached with other observations", unreached, other_observed, {}, {}, {"warm"}, nullptr, 3,
       {"offending:run.readiness.warm.observed:unreached_observation_mismatch",
        "offending:run.readiness.warm.reached:readiness_not_reached"}},
      {"unreached and not allowed", unreached, unreached, {}, {}, {}, nullptr, 3,
       {"offending:run.readiness.warm.reached:readiness_not_reached"}},
      {"a criterion on one arm only", kNone, put(R"({"run.readiness.cold.criterion":{"name":"cold","parameters":{}}})"),
       {}, {}, {}, nullptr, 4,
       {"offending:run.readiness.cold.criterion:readiness_criteria_mismatch",
        "offending:run.readiness.cold.observed:missing", "offending:run.readiness.cold.reached:missing"}},
      {"a criterion naming another criterion", put(R"({"run.readiness.warm.criterion":{"name":"w","parameters":{}}})"),
       put(R"({"run.readiness.warm.criterion":{"name":"w","parameters":{}}})"), {}, {}, {}, nullptr, 3,
       {"offending:run.readiness.warm.criterion:malformed"}},
      {"a readiness value that is not a list", kNone, list, {}, {}, {}, nullptr, 3,
       {"offending:run.readiness:malformed", "offending:run.readiness.malformed:malformed",
        "offending:run.readiness.warm.criterion:readiness_criteria_mismatch",
        "offending:run.readiness.warm.observed:readiness_criteria_mismatch",
        "offending:run.readiness.warm.reached:readiness_criteria_mismatch"}},
  };
  run_cases(cases);
}

TEST(CheckMapped, ThroughAMap) {
  // Under a value absence policy, a field absent on both arms is equal_absent, while one absent on
  // one arm is offending and is also listed among the absent fields. In mapped-only mode only
  // mapped fields are compared. Derived keys are covered only when their field is covered by vary.
  // Keys that match an outcome pattern take no part, even with an odd pattern like [bad listed
  // too.
  FingerprintMap value_map;
  value_map.fields["inputs.model"] = src("model", AbsencePolicy::Value);

  FingerprintMap mapped_only;
  mapped_only.compare = CompareMode::MappedOnly;
  mapped_only.fields["run.mode"] = src("mode");

  FingerprintMap derives;
  derives.fields["inputs.model"] = src("model", {}, {"inputs.model_hash"});

  FingerprintMap outcomes;
  outcomes.outcomes = {"timing.*", "[bad"};

  const Case cases[] = {
      {"value policy, absent on one arm", put(R"({"inputs.model":"a"})"), kNone, {}, {}, {}, &value_map, 3,
       {"offending:inputs.model:difference", "absent:inputs.model:difference"}},
      {"value policy, absent on both arms", kNone, kNone, {}, {}, {}, &value_map, 0,
       {"absent:inputs.model:equal_absent"}},
      {"mapped only: unmapped keys are not compared", both(drop({"run.session"}), put(R"({"other.x":1})")),
       put(R"({"other.x":2,"run.mode":"slow"})"), {}, {}, {}, &mapped_only, 3, {"offending:run.mode:difference"}},
      {"mapped only: a mapped field missing", drop({"run.mode"}), kNone, {}, {}, {}, &mapped_only, 4,
       {"offending:run.mode:missing"}},
      {"derived keys follow a varied field", put(R"({"inputs.model":"a","inputs.model_hash":"1"})"),
       put(R"({"inputs.model":"b","inputs.model_hash":"2"})"), {"inputs.model"}, {}, {}, &derives, 0,
       {"vary:inputs.model:difference", "derivation:inputs.model_hash:covered_by_derivation"}},
      {"derived keys without a vary token", put(R"({"inputs.model_hash":"1"})"), put(R"({"inputs.model_hash":"2"})"),
       {}, {}, {}, &derives, 3, {"offending:inputs.model_hash:difference"}},
      {"outcome keys take no part", put(R"({"timing.gpu_ms":1})"), put(R"({"timing.gpu_ms":2})"), {}, {}, {},
       &outcomes, 0, {}},
  };
  run_cases(cases);
}

TEST(CheckMapped, RecordFieldsAndFindingDetail) {
  FingerprintMap map;
  map.compare = CompareMode::MappedOnly;
  map.max_record_bytes = 4096;
  map.outcomes = {"timing.*"};
  map.fields["run.mode"] = src("mode");
  map.fields["inputs.model"] = src("model", AbsencePolicy::Value);
  Fingerprint b = valid_arm(), c = valid_arm();
  set(b, R"({"timing.gpu_ms":1,"inputs.model":"m","zz":1})");
  set(c, R"({"run.mode":"slow"})");
  // The baseline adds an outcome key, the model field and an unmapped zz; the capture changes
  // run.mode, which the vary token mode covers.
  const ArmCheck check = check_mapped(b, c, std::vector<std::string>{"mode"}, {}, &map, {});
  EXPECT_EQ(check.compare, CompareMode::MappedOnly);
  EXPECT_EQ(check.max_record_bytes, 4096u);
  // The matching outcome key is listed even though it takes no part in the comparison.
  EXPECT_EQ(check.outcomes.keys, std::vector<std::string>{"timing.gpu_ms"});
  // Mapped destinations in sorted order, plus fingerprint.schema although the map does not name
  // it; the unmapped zz is not listed.
  EXPECT_EQ(check.mapped_keys, (std::vector<std::string>{"fingerprint.schema", "inputs.model", "run.mode"}));
  ASSERT_EQ(check.covered_by_vary.size(), 1u);
  // The token matched both the destination key and the source path, with the destination listed
  // first.
  EXPECT_EQ(check.covered_by_vary[0].token_matches,
            (std::vector<TokenMatch>{{"mode", MatchedName::Destination, "run.mode"},
                                     {"mode", MatchedName::Source, "mode"}}));
  // The value-policy field absent on the capture arm shows "absent".
  ASSERT_EQ(check.absent_fields.size(), 1u);
  EXPECT_EQ(check.absent_fields[0].capture_state, "absent");
  EXPECT_EQ(check.absent_fields[0].baseline, json::Value(std::string("m")));
  // The same absent field is also the single offending finding.
  ASSERT_EQ(check.offending.size(), 1u);
  EXPECT_EQ(check.offending[0].key, "inputs.model");
  EXPECT_EQ(check.offending[0].capture_state, "absent");
  EXPECT_EQ(check.offending[0].baseline_state, "value");

  // A folded null meets the object on the other arm.
  Fingerprint nb = valid_arm(), nc = valid_arm();
  set(nb, R"({"gpu":null})");
  set(nc, R"({"gpu.a":1,"gpu.b":2})");
  const ArmCheck folded = check_mapped(nb, nc, {}, {}, nullptr, {});
  ASSERT_EQ(folded.offending.size(), 1u);
  // The finding carries the capture side folded into one object made from gpu.a and gpu.b.
  EXPECT_EQ(folded.offending[0].capture, parse(R"({"a":1,"b":2})"));
  EXPECT_EQ(folded.offending[0].baseline_state, "null");
  // Without a map, the record takes the default max_record_bytes and lists no mapped keys.
  EXPECT_EQ(folded.max_record_bytes, 16777216u);
  EXPECT_TRUE(folded.mapped_keys.empty());
}

TEST(Finding, StatesAndValues) {
  Fingerprint b, c;
  set(b, R"({"k":null,"v":1})");
  // finding reads each side from its fingerprint: a null value gives state null, any other value
  // gives state value, and an absent key leaves the side empty, with state missing in this case.
  const Finding f = finding("k", b, c, "missing");
  EXPECT_EQ(f.baseline, json::Value());
  EXPECT_FALSE(f.capture);
  EXPECT_EQ(f.baseline_state, "null");
  EXPECT_EQ(f.capture_state, "missing");
  EXPECT_EQ(f.reason, "missing");
  EXPECT_TRUE(f.token_matches.empty());
  EXPECT_EQ(finding("v", b, c, "difference").baseline_state, "value");
}

}  // namespace
}  // namespace quorvex::arms

// Availability, case identity, case validation, artifact references and the
// measurement of a pair report.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "evidence/case.hpp"
#include "evidence_support.hpp"
#include "report/report.hpp"
#include "report_support.hpp"
#include "support/files.hpp"

namespace quorvex::evidence::case_ {
namespace {

namespace fs = std::filesystem;
using testing::digest_of;
using testing::small_case;

// ---- availability -------------------------------------------------------------

TEST(Availability, Reading) {
  // An empty error means the text must read; errors are compared by prefix. Available needs value
  // and forbids reason, missing and unavailable need reason and forbid value, tags are lower case
  // and repeats are refused.
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const std::vector<Case> cases = {
      {R"({"reason":"r","availability":"missing"})", ""},
      {R"({"availability":"unavailable","reason":""})", ""},
      {R"({"availability":"available","reason":"r"})", "unknown field `reason`, expected `value`"},
      {R"({"availability":"missing","value":true})", "unknown field `value`, expected `reason`"},
      {R"({"availability":"available"})", "missing field `value`"},
      {R"({"availability":"missing"})", "missing field `reason`"},
      {R"({"reason":"r"})", "missing field `availability`"},
      {R"({"availability":"missing","availability":"missing","reason":"r"})", "duplicate field `availability`"},
      {R"({"availability":"Available","value":true})",
       "unknown variant `Available`, expected one of `available`, `missing`, `unavailable`"},
      {R"({"availability":null,"value":true})", "invalid type: null, expected variant identifier"},
      {R"({"availability":"available","value":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"availability":"available","value":null})", "invalid type: null, expected a boolean"},
      {R"({"availability":"missing","reason":null})", "invalid type: null, expected a string"},
      {R"("available")", "invalid type: string \"available\", expected internally tagged enum Availability"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = json::from_text<Availability<bool>>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(a.has_value()) << a.error().to_string();
    } else {
      ASSERT_FALSE(a.has_value());
      EXPECT_TRUE(a.error().to_string().starts_with(c.error)) << a.error().to_string();
    }
  }
  // A digest written with upper-case hex is refused while reading, with the evidence message
  // instead of a JSON one.
  auto upper = json::from_text<Availability<Digest>>(
      R"({"availability":"available","value":"sha256:)" + std::string(64, 'F') + "\"}");
  ASSERT_FALSE(upper.has_value());
  EXPECT_TRUE(upper.error().to_string().starts_with(
      "invalid evidence: expected sha256: followed by 64 lowercase hex digits"));
}

TEST(Availability, ValidateAndForms) {
  struct Case {
    std::string reason;
    bool passes;
  };
  // The literal "\xE2\x80\xAF" "a" is split in two so the hex escape cannot swallow the a. Blank
  // means empty or only whitespace, including no-break space (C2 A0), ideographic space (E3 80 80)
  // and the ASCII controls, while a zero-width space counts as content.
  const std::vector<Case> cases = {
      {"   ", false},         {"", false},         {"\xC2\xA0\xC2\xA0", false}, {"\xE3\x80\x80", false},
      {"\t\n\r\v\f", false},  {"\xE2\x80\x8B", true}, {" x ", true},             {"\xE2\x80\xAF" "a", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // The reason rule holds for both missing and unavailable.
    for (auto state : {AvailabilityState::Missing, AvailabilityState::Unavailable}) {
      Availability<bool> a{state, false, c.reason};
      auto v = a.validate();
      EXPECT_EQ(v.has_value(), c.passes);
      if (!v) { EXPECT_EQ(v.error().to_string(), "invalid evidence: missing evidence needs a reason"); }
    }
  }
  // An available value needs no reason.
  EXPECT_TRUE(Availability<bool>::available(false).validate());

  const auto yes = Availability<bool>::available(true);
  // Writing puts availability before value, and to_compact agrees with to_value followed by
  // write_compact.
  EXPECT_EQ(json::to_compact(yes), R"({"availability":"available","value":true})");
  EXPECT_EQ(json::write_compact(json::to_value(yes)), R"({"availability":"available","value":true})");
  // The factory does not validate, so an empty reason still serializes.
  EXPECT_EQ(json::to_compact(Availability<bool>::missing("")), R"({"availability":"missing","reason":""})");
  JsonMap map;
  json::Value nested = json::Value::object();
  nested.push("z", json::Value(1));
  nested.push("a", json::Value(2));
  // The nested keys are pushed z then a but written a then z, so objects inside a JsonMap are
  // written with sorted keys.
  map.emplace("k", nested);
  EXPECT_EQ(json::to_compact(Availability<JsonMap>::available(map)),
            R"({"availability":"available","value":{"k":{"a":2,"z":1}}})");
}

// ---- identity ----------------------------------------------------------------------

Fact fact(std::string id, FactSource source, std::string artifact_path = "f.json") {
  // Only id, source and artifact path vary, so the identity cases can show which of them count.
  Fact f;
  f.id = std::move(id);
  f.name = "n";
  f.units = "u";
  f.source = source;
  f.artifact = {std::move(artifact_path), digest_of("a")};
  f.source_identity = digest_of("a");
  f.value = Availability<FactValue>::available(FactValue::of_number(1.5));
  return f;
}

// Intent with a source reference whose path and digest are set apart, to show that only the digest
// counts.
Intent intent_from(std::string source_path, Digest source_digest) {
  Intent i;
  i.id = "i";
  i.objective = "o";
  i.source = ArtifactRef{std::move(source_path), std::move(source_digest)};
  return i;
}

// changes says whether the edit must alter the identity. Workflow records, provenance, input
// paths, the report reference and model-observation or inference facts are left out; content and
// sidecar digests, measured and declared facts, limit order and config count.
TEST(CaseIdentity, WhatTheIdentityCovers) {
  struct Edit {
    std::string label;
    std::function<void(EvidenceCase&)> edit;
    bool changes;
  };
  const std::vector<Edit> edits = {
      {"request added", [](EvidenceCase& c) { c.requests.push_back({}); }, false},
      {"proposal added", [](EvidenceCase& c) { c.proposals.push_back({}); }, false},
      {"human decision added", [](EvidenceCase& c) { c.human_decisions.push_back({}); }, false},
      {"next action added", [](EvidenceCase& c) { c.next_actions.push_back({}); }, false},
      {"provenance", [](EvidenceCase& c) { c.provenance.source = "tool"; }, false},
      {"input path", [](EvidenceCase& c) { c.inputs[0].content.path = "elsewhere.png"; }, false},
      {"input provenance", [](EvidenceCase& c) { c.inputs[0].provenance.paths = {"p"}; }, false},
      {"report reference", [](EvidenceCase& c) { c.measurement.report = {"r.json", digest_of("x")}; }, false},
      {"model observation fact", [](EvidenceCase& c) { c.facts.push_back(fact("f", FactSource::ModelObservation)); }, false},
      {"inference fact", [](EvidenceCase& c) { c.facts.push_back(fact("f", FactSource::Inference)); }, false},
      {"input content digest", [](EvidenceCase& c) { c.inputs[0].content.sha256 = digest_of("other"); }, true},
      {"sidecar digest", [](EvidenceCase& c) { c.inputs[0].sidecars.push_back({"s", digest_of("s")}); }, true},
      {"semantic digest", [](EvidenceCase& c) { c.measurement.semantic_sha256 = digest_of("x"); }, true},
      {"entry ids", [](EvidenceCase& c) { c.measurement.entry_ids.push_back("b"); }, true},
      {"metric version", [](EvidenceCase& c) { c.measurement.metric_version = "v"; }, true},
      {"measured fact", [](EvidenceCase& c) { c.facts.push_back(fact("f", FactSource::Measured)); }, true},
      {"declared fact", [](EvidenceCase& c) { c.facts.push_back(fact("f", FactSource::Declared)); }, true},
      {"limits reordered", [](EvidenceCase& c) { std::swap(c.limits[0], c.limits[1]); }, true},
      {"scope exclusions", [](EvidenceCase& c) { c.scope.exclusions = {"x"}; }, true},
      {"validity", [](EvidenceCase& c) { c.validity.status = ValidityStatus::Invalid; }, true},
      {"calibration reason", [](EvidenceCase& c) { c.calibration.reason = "b"; }, true},
      {"intent reason", [](EvidenceCase& c) { c.intent.reason = "b"; }, true},
      {"config member", [](EvidenceCase& c) { c.effective_config.emplace("k", json::Value(1)); }, true},
  };
  // The small case stores the identity it computes.
  const EvidenceCase base = small_case();
  const Digest id = base.identity().value();
  EXPECT_EQ(base.case_id, id);
  for (const auto& e : edits) {
    SCOPED_TRACE(e.label);
    EvidenceCase c = base;
    e.edit(c);
    EXPECT_EQ(c.identity().value() != id, e.changes);
  }
}

TEST(CaseIdentity, FactsAndIntentReduction) {
  EvidenceCase a = small_case();
  a.facts.push_back(fact("f", FactSource::Measured, "one.json"));
  EvidenceCase b = a;
  b.facts[0] = fact("f", FactSource::Measured, "two.json");
  // A fact's ID counts; its artifact path does not.
  EXPECT_EQ(a.identity().value(), b.identity().value());  // the artifact is not semantic
  b.facts[0] = fact("g", FactSource::Measured, "one.json");
  EXPECT_NE(a.identity().value(), b.identity().value());

  // Key order inside free maps does not count; inputs reordered do.
  EvidenceCase m1 = small_case(), m2 = small_case();
  json::Value o1 = json::Value::object(), o2 = json::Value::object();
  o1.push("a", json::Value(1));
  o1.push("b", json::Value(2));
  o2.push("b", json::Value(2));
  o2.push("a", json::Value(1));
  // Keys pushed in different orders into a capture map give the same identity.
  m1.inputs[0].capture = Availability<JsonMap>::available({{"m", o1}});
  m2.inputs[0].capture = Availability<JsonMap>::available({{"m", o2}});
  EXPECT_EQ(m1.identity().value(), m2.identity().value());

  EvidenceCase i1 = small_case();
  i1.intent = Availability<Intent>::available(intent_from("a.json", digest_of("s")));
  EvidenceCase i2 = i1;
  // The intent source's path and provenance do not count, but its digest does, and removing the
  // source changes the identity.
  i2.intent.value.source->path = "b/other.json";
  i2.intent.value.provenance.paths = {"p"};
  EXPECT_EQ(i1.identity().value(), i2.identity().value());
  i2.intent.value.source->sha256 = digest_of("t");
  EXPECT_NE(i1.identity().value(), i2.identity().value());
  i2.intent.value.source.reset();
  EXPECT_NE(i1.identity().value(), i2.identity().value());
  // Mask sources count by digest only.
  EvidenceCase m3 = i1, m4 = i1;
  // Two mask sources at different paths with the same digest give one identity.
  m3.intent.value.mask_sources = {{"m1.png", digest_of("m")}};
  m4.intent.value.mask_sources = {{"elsewhere/m1.png", digest_of("m")}};
  EXPECT_EQ(m3.identity().value(), m4.identity().value());
  EXPECT_NE(m3.identity().value(), i1.identity().value());
}

TEST(CaseIdentity, KnownDigest) {
  // The identity object of the small case, written out by hand.
  const EvidenceCase c = small_case();
  // The identity is the digest of this compact JSON, with keys sorted and inputs reduced to their
  // content digest. "{{" and "}}" are fmt escapes for literal braces; the two {} slots take the
  // capture's content digest and the semantic digest.
  const std::string object = fmt::format(
      R"({{"calibration":{{"availability":"missing","reason":"no decision calibration supplied"}},)"
      R"("effective_config":{{}},"facts":[],"inputs":[{{"build":{{"availability":"missing","reason":"build not verified"}},)"
      R"("capture":{{"availability":"missing","reason":"capture not verified"}},"content":"{}","id":"capture:a.png",)"
      R"("native_samples":{{"availability":"missing","reason":"native samples are described elsewhere"}},"sidecars":[]}}],)"
      R"("intent":{{"availability":"missing","reason":"no structured intent supplied with this measured report"}},)"
      R"("limits":["limit one","limit two"],"measurement":{{"config_version":"quorvex-config.v1","entry_ids":["a.png"],)"
      R"("metric_version":"quorvex-report.v1","semantic_sha256":"{}"}},"scope":{{"entries":["a.png"],"exclusions":[]}},)"
      R"("validity":{{"reasons":[],"status":"valid"}}}})",
      digest_of("capture").text(), digest_of("report meaning").text());
  EXPECT_EQ(c.identity().value(), digest_of(object));
}

// ---- validation ------------------------------------------------------------------

TEST(CaseValidation, RulesInOrder) {
  using Rule = testing::CaseRule;
  auto native = [](uint32_t w, uint32_t h) {
    // An available native sample description of the given size; a zero height is refused.
    return Availability<NativeSamples>::available({w, h, {"r"}, "u8", "srgb"});
  };
  // An empty message means the edited case must pass validation.
  const std::vector<Rule> rules = {
      {"as built", [](EvidenceCase&) {}, ""},
      {"no inputs", [](EvidenceCase& c) { c.inputs.clear(); }, "case needs inputs and a nonempty scope"},
      {"empty scope",
       [](EvidenceCase& c) {
         c.scope.entries.clear();
         c.measurement.entry_ids.clear();
       },
       "case needs inputs and a nonempty scope"},
      {"duplicate input ids", [](EvidenceCase& c) { c.inputs.push_back(c.inputs[0]); }, "empty or duplicate evidence ID"},
      {"empty input id", [](EvidenceCase& c) { c.inputs[0].id.clear(); }, "empty or duplicate evidence ID"},
      {"input id of one space", [](EvidenceCase& c) { c.inputs[0].id = " "; }, ""},
      {"scope entry twice",
       [](EvidenceCase& c) {
         c.scope.entries = {"a.png", "a.png"};
         c.measurement.entry_ids = c.scope.entries;
       },
       "empty or duplicate evidence ID"},
      {"entries reordered",
       [](EvidenceCase& c) {
         c.scope.entries = {"a.png", "b.png"};
         c.measurement.entry_ids = {"b.png", "a.png"};
       },
       "measurement scope differs from case scope"},
      {"report path backslash", [](EvidenceCase& c) { c.measurement.report.path = "a\\r.json"; },
       "artifact paths must be nonempty and use / separators"},
      {"empty config version", [](EvidenceCase& c) { c.measurement.config_version.clear(); },
       "measurement versions are required"},
      {"blank calibration reason", [](EvidenceCase& c) { c.calibration.reason = "  "; },
       "missing evidence needs a reason"},
      {"blank intent reason", [](EvidenceCase& c) { c.intent.reason = ""; }, "missing evidence needs a reason"},
      {"empty content path", [](EvidenceCase& c) { c.inputs[0].content.path.clear(); },
       "artifact paths must be nonempty and use / separators"},
      {"sidecar backslash", [](EvidenceCase& c) { c.inputs[0].sidecars.push_back({"a\\b", digest_of("s")}); },
       "artifact paths must be nonempty and use / separators"},
      {"blank build reason", [](EvidenceCase& c) { c.inputs[0].build.reason = "\xE3\x80\x80"; },
       "missing evidence needs a reason"},
      {"native height 0", [&](EvidenceCase& c) { c.inputs[0].native_samples = native(2, 0); },
       "invalid native sample description"},
      {"native samples missing with a reason", [&](EvidenceCase& c) { c.inputs[0].native_samples.reason = "r"; }, ""},
      {"native valid", [&](EvidenceCase& c) { c.inputs[0].native_samples = native(2, 2); }, ""},
      {"duplicate fact ids",
       [](EvidenceCase& c) {
         c.facts.push_back(fact("f", FactSource::Inference));
         c.facts.push_back(fact("f", FactSource::Inference));
       },
       "empty or duplicate evidence ID"},
  };
  testing::check_case_rules(rules);
}

TEST(CaseValidation, StaleIdentityComesFirst) {
  EvidenceCase c = small_case();
  // Clearing inputs breaks the scope rule too, but the stale case_id is reported first.
  c.inputs.clear();  // also breaks a later rule
  EXPECT_EQ(c.validate().error().to_string(), "invalid evidence: stale case_id");
  EvidenceCase review = small_case();
  // The provenance timestamp is outside the identity, so changing it after filling still
  // validates.
  review.provenance.timestamp_unix_ms = 5;
  review = testing::workflow(review).filled();
  review.provenance.timestamp_unix_ms = 6;
  EXPECT_TRUE(review.validate());
}

TEST(CaseValidation, Unique) {
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{}, true}, {{"a", "b"}, true}, {{" "}, true}, {{""}, false}, {{"a", "a"}, false}, {{"a", "b", "a"}, false}};
  for (const auto& [ids, ok] : cases) EXPECT_EQ(unique(ids).has_value(), ok);
}

// ---- artifact references -----------------------------------------------------------

class ArtifactRefs : public quorvex::testing::TempDirTest {};

TEST_F(ArtifactRefs, RecordedPaths) {
  const fs::path out = dir / "out";
  write("out/images/a.d/a.orig.png", "png");
  write("out.png", "x");
  write("data/x.png", "");
  write("out/evidence.json", "{}");
  const fs::path anchor = out / "evidence.json";
  struct Case {
    fs::path file;
    bool absolute;
    std::string recorded;
  };
  // Absolute paths are recorded in canonical form, so the temporary directory is resolved the same
  // way to compare.
  const fs::path real = fs::canonical(dir);
  // Paths are recorded relative to the anchor file's folder, with ".." segments collapsed and ".."
  // used to leave that folder.
  const std::vector<Case> cases = {
      {out / "images/a.d/a.orig.png", false, "images/a.d/a.orig.png"},
      {out / "images/a.d/../a.d/a.orig.png", false, "images/a.d/a.orig.png"},
      {anchor, false, "evidence.json"},
      {dir / "out.png", false, "../out.png"},
      {dir / "data/x.png", false, "../data/x.png"},
      {out / "images/a.d/a.orig.png", true, (real / "out/images/a.d/a.orig.png").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    auto ref = ArtifactRef::from_file(c.file, anchor, c.absolute);
    ASSERT_TRUE(ref.has_value()) << ref.error().to_string();
    EXPECT_EQ(ref->path, c.recorded);
    EXPECT_TRUE(ref->validate());
  }
  // data/x.png is empty, so this is the SHA-256 digest of zero bytes.
  EXPECT_EQ(ArtifactRef::from_file(dir / "data/x.png", anchor, false)->sha256.text(),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(ArtifactRefs, LinksAndMissingAnchors) {
  write("real/target.png", "target");
  fs::create_directories(dir / "real/out");
  fs::create_symlink(dir / "real", dir / "via");
  fs::create_symlink(dir / "real/target.png", dir / "real/out/link.png");
  // A base reached through a link still gives a relative path.
  auto through = ArtifactRef::from_file(dir / "via/target.png", dir / "via/out/evidence.json", false);
  ASSERT_TRUE(through.has_value());
  EXPECT_EQ(through->path, "../target.png");
  // A linked file is recorded at its target, with the target's digest.
  auto link = ArtifactRef::from_file(dir / "real/out/link.png", dir / "real/out/evidence.json", false);
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->path, "../target.png");
  EXPECT_EQ(link->sha256, digest_of("target"));
  // An anchor directory that does not exist yet.
  auto later = ArtifactRef::from_file(dir / "real/target.png", dir / "real/new/deeper/evidence.json", false);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->path, "../../target.png");
}

TEST_F(ArtifactRefs, IoFailures) {
  fs::create_directories(dir / "d");
  fs::create_symlink(dir / "gone", dir / "dangling");
  // An absent file, a directory and a dangling link each give an Io error starting "evidence IO:
  // ".
  for (const fs::path& p : {dir / "absent.png", dir / "d", dir / "dangling"}) {
    SCOPED_TRACE(p.string());
    auto ref = ArtifactRef::from_file(p, dir / "evidence.json", false);
    ASSERT_FALSE(ref.has_value());
    EXPECT_EQ(ref.error().kind(), ContractError::Kind::Io);
    EXPECT_TRUE(ref.error().to_string().starts_with("evidence IO: "));
  }
}

TEST(ArtifactRef, ValidateAndEquality) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false}, {"images\\a.png", false}, {"../a.png", true}, {"/abs/a.png", true}, {"C:/a.png", true}};
  for (const auto& [path, ok] : cases) {
    SCOPED_TRACE(path);
    auto v = ArtifactRef{path, Digest{}}.validate();
    EXPECT_EQ(v.has_value(), ok);
    if (!v) { EXPECT_EQ(v.error().to_string(), "invalid evidence: artifact paths must be nonempty and use / separators"); }
  }
  EXPECT_NE((ArtifactRef{"a/b", digest_of("1")}), (ArtifactRef{"a/b", digest_of("2")}));
  // Equality compares path text exactly, so "./a/b" is not "a/b".
  EXPECT_NE((ArtifactRef{"a/b", digest_of("1")}), (ArtifactRef{"./a/b", digest_of("1")}));
  EXPECT_EQ(json::to_compact(std::optional<ArtifactRef>()), "null");
}

TEST(Provenance, ReadsWithoutOptionalMembers) {
  auto p = json::from_text<Provenance>(R"({"paths":[],"source_roots":[]})");
  ASSERT_TRUE(p.has_value());
  // timestamp_unix_ms and source are optional when read and are written back as null, in the
  // member order shown.
  EXPECT_EQ(json::to_compact(*p), R"({"timestamp_unix_ms":null,"paths":[],"source_roots":[],"source":null})");
}

// ---- measurement --------------------------------------------------------------------

class Measuring : public quorvex::testing::TempDirTest {
 protected:
  fs::path write_report(const fs::path& rel, const report::Report& r) {
    // Returns the written path, which from_report takes.
    return write(rel, json::write_pretty(r.to_value()));
  }
};

TEST_F(Measuring, FromReport) {
  report::Report r = report::testing::small_report();
  const fs::path one = write_report("one/quorvex-report.v1.json", r);
  report::Report later = r;
  // The generation time, baseline folder and schema name differ, yet both reports measure to the
  // same semantic digest, while their byte digests differ.
  later.generated_at_unix += 60;
  later.baseline_dir = "elsewhere";
  later.schema = "quorvex-report.v2";
  const fs::path two = write_report("two/quorvex-report.v1.json", later);

  auto a = Measurement::from_report(one, dir / "one/evidence.json", {"a.png"}, "quorvex-report.v1", "quorvex-config.v1");
  auto b = Measurement::from_report(two, dir / "two/evidence.json", {"a.png"}, "m", "c");
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  EXPECT_EQ(a->report.path, "quorvex-report.v1.json");
  EXPECT_EQ(a->semantic_sha256, b->semantic_sha256);
  EXPECT_NE(a->report.sha256, b->report.sha256);
  EXPECT_EQ(a->semantic_sha256, Measurement::report_identity(r).value());
  EXPECT_EQ(a->entry_ids, std::vector<std::string>{"a.png"});
  // Metric and config versions come from the arguments, not from the report.
  EXPECT_EQ(b->metric_version, "m");
  EXPECT_EQ(b->config_version, "c");
  // An anchor in another directory.
  auto c = Measurement::from_report(one, dir / "two/evidence.json", {"a.png"}, "m", "c");
  // From another folder the report path climbs with "../".
  EXPECT_EQ(c->report.path, "../one/quorvex-report.v1.json");
}

TEST_F(Measuring, Refusals) {
  report::Report r = report::testing::small_report();
  const fs::path good = write_report("quorvex-report.v1.json", r);
  report::Report other = r;
  other.schema = "quorvex-batch.v1";
  const fs::path wrong = write_report("other.json", other);
  report::Report empty = r;
  empty.entries.clear();
  const fs::path none = write_report("empty.json", empty);
  const fs::path dup = write("dup.json", R"({"schema":"quorvex-report.v1","schema":"quorvex-report.v1"})");
  const fs::path bad = write("bad.json", "{");
  // Past the record bound: refused by its size, before anything is read.
  const fs::path huge = write("huge.json", "{");
  // 64 << 20 is 67,108,864 bytes; one more byte puts the file past the bound, so it is refused by
  // size alone.
  fs::resize_file(huge, (64ull << 20) + 1);
  struct Case {
    fs::path report;
    std::vector<std::string> ids;
    ContractError::Kind kind;
    std::string message;
  };
  using K = ContractError::Kind;
  // The scope must be nonempty and each ID must name an entry with exact case, so "A.png", an
  // extra "b.png" or a report with no entries are all refused.
  const std::vector<Case> cases = {
      {good, {}, K::Invalid, "invalid evidence: measurement scope must name existing report entries"},
      {good, {"a.png", "b.png"}, K::Invalid, "invalid evidence: measurement scope must name existing report entries"},
      {good, {"A.png"}, K::Invalid, "invalid evidence: measurement scope must name existing report entries"},
      {none, {"a.png"}, K::Invalid, "invalid evidence: measurement scope must name existing report entries"},
      {wrong, {"a.png"}, K::Invalid, "invalid evidence: expected a supported pair-report schema"},
      {dup, {"a.png"}, K::Json, "evidence JSON: duplicate JSON key"},
      {bad, {"a.png"}, K::Json, "evidence JSON: "},
      {dir / "absent.json", {"a.png"}, K::Io, "evidence IO: "},
      {huge, {"a.png"}, K::Io, "evidence IO: evidence input must be a bounded regular file: " + huge.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report.string());
    auto m = Measurement::from_report(c.report, dir / "evidence.json", c.ids, "m", "c");
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind(), c.kind);
    EXPECT_TRUE(m.error().to_string().starts_with(c.message)) << m.error().to_string();
  }
  // from_report only checks that each ID names an entry, so a repeated ID passes here; case
  // validation refuses it instead.
  EXPECT_TRUE(Measurement::from_report(good, dir / "evidence.json", {"a.png", "a.png"}, "m", "c").has_value());
}

}  // namespace
}  // namespace quorvex::evidence::case_

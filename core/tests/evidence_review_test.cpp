// Decision requests and proposals: identities against independently computed
// digests, the own rules and the rules against a case or a request in their
// order, reading refusals and the written forms.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "evidence/document.hpp"
#include "evidence/proposal.hpp"
#include "evidence/request.hpp"
#include "evidence_support.hpp"

namespace quorvex::evidence {
namespace {

using canonical::Digest;
using testing::After;
using testing::at_path;
using testing::digest_of;
using testing::edited;
using testing::Workflow;
using testing::WorkflowRule;

// Fixture documents (ASCII) whose ids were computed outside this code base,
// in Python, from the canonical JSON rules (keys sorted by bytes, compact,
// shortest round-trip floats with a fraction, integers kept as integers).
// decision_request: sha256:6db434b5f70b1aed35a6f5590a702f67068e6020d6a3ce5f0f91537c9f161ce6
const std::string kRequestText =
    R"({"schema":"quorvex-evidence.v1","kind":"decision_request","request_id":"sha256:6db434b5f70b1aed3)"
    R"(5a6f5590a702f67068e6020d6a3ce5f0f91537c9f161ce6","case_id":"sha256:11111111111111111111111111111)"
    R"(11111111111111111111111111111111111","question":{"id":"q1","text":"Intended?","answers":["accept)"
    R"(","reject","abstain"]},"evidence":{"encoder_version":"enc-1","facts":[{"id":"f1","name":"mean_er)"
    R"(ror","units":"flip","scope":{"entries":["a.png"],"exclusions":[]},"source":"measured","artifact")"
    R"(:{"path":"report.json","sha256":"sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa)"
    R"(aaaaaaaa"},"source_identity":"sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb)"
    R"(bbbbb","value":{"availability":"available","value":{"type":"number","value":2.0}},"depends_on_mo)"
    R"(del_observation":true,"observation_refs":["o1"]}],"observations":[{"id":"o1","name":"caption","u)"
    R"(nits":"text","scope":{"entries":["a.png"],"exclusions":[]},"source":"model_observation","artifac)"
    R"(t":{"path":"obs/o1.json","sha256":"sha256:cccccccccccccccccccccccccccccccccccccccccccccccccccccc)"
    R"(cccccccccc"},"source_identity":"sha256:ccccccccccccccccccccccccccccccccccccccccccccccccccccccccc)"
    R"(ccccccc","value":{"availability":"available","value":{"type":"text","value":"grey"}},"depends_on)"
    R"(_model_observation":false,"observation_refs":[]}],"missing":["noise"],"observation_context":{"ex)"
    R"(tractor":{"provider":"vendor","model":"vision-1"},"rubric_version":"rubric-1","transform_identit)"
    R"(y":"sha256:dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd","fallback_chain_ide)"
    R"(ntity":"sha256:eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee","fallback_outco)"
    R"(me_identity":"sha256:ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},"present)"
    R"(ation_identity":"sha256:2222222222222222222222222222222222222222222222222222222222222222"},"cons)"
    R"(traints":{"role":"proposal","required_citations":true,"max_reason_chars":18446744073709551615},")"
    R"(policy":{"zeta":{"b":0.5,"a":-2},"alpha":[1,1.0,18446744073709551615],"mid":null}})";

// decision_proposal: sha256:e8c496ffb0ca871072161fc491fd5e79db1e8e414e549bb929805794cf5551d7
const std::string kProposalText =
    R"({"schema":"quorvex-evidence.v1","kind":"decision_proposal","proposal_id":"sha256:e8c496ffb0ca871)"
    R"(072161fc491fd5e79db1e8e414e549bb929805794cf5551d7","case_id":"sha256:111111111111111111111111111)"
    R"(1111111111111111111111111111111111111","request_id":"sha256:6db434b5f70b1aed35a6f5590a702f67068e)"
    R"(6020d6a3ce5f0f91537c9f161ce6","response":{"request_id":"sha256:6db434b5f70b1aed35a6f5590a702f670)"
    R"(68e6020d6a3ce5f0f91537c9f161ce6","answer":"accept","probabilities":{"reject":0,"accept":1,"absta)"
    R"(in":0},"reason_codes":["uniform"],"evidence_ids":["f1"],"missing_evidence":[],"depends_on_model_)"
    R"(observation":true,"note":"Uniform shift."},"provider":{"identity":{"provider":"vendor","model":")"
    R"(m-1","revision":"r7"},"payload_sha256":"sha256:3333333333333333333333333333333333333333333333333)"
    R"(333333333333333","response_sha256":"sha256:44444444444444444444444444444444444444444444444444444)"
    R"(44444444444","execution_ref":{"path":"ledger/1.json","sha256":"sha256:55555555555555555555555555)"
    R"(55555555555555555555555555555555555555"},"timestamp_unix_ms":1700000000000}})";

// human_decision: sha256:1ef92d5bae4f9cdd03d68380f1188f486b2c3cab4838bc8c3ce440f07cb56c29
const std::string kHumanText =
    R"({"schema":"quorvex-evidence.v1","kind":"human_decision","decision_id":"sha256:1ef92d5bae4f9cdd03)"
    R"(d68380f1188f486b2c3cab4838bc8c3ce440f07cb56c29","binding":{"case_id":"sha256:1111111111111111111)"
    R"(111111111111111111111111111111111111111111111","input_hashes":{"capture:a.png":"sha256:666666666)"
    R"(6666666666666666666666666666666666666666666666666666666","baseline:a.png":"sha256:77777777777777)"
    R"(77777777777777777777777777777777777777777777777777"},"scope":{"entries":["a.png"],"exclusions":[)"
    R"("skip.png"]},"request_ids":["sha256:6db434b5f70b1aed35a6f5590a702f67068e6020d6a3ce5f0f91537c9f16)"
    R"(1ce6"],"reviewed_content":{"path":"review/index.html","sha256":"sha256:8888888888888888888888888)"
    R"(888888888888888888888888888888888888888"}},"disposition":"needs_work","approve_deletions":false,)"
    R"("channel":"workbench","exposure":{"mapping_access":{"availability":"available","value":true},"im)"
    R"(plementation_context":{"availability":"unavailable","reason":"not recorded"}},"note":"Check the )"
    R"(edge.","timestamp_unix_ms":1700000000001})";

// automated_decision: sha256:d718a941a2cdaf30e0e02856e0ae0b8d21b30cbec80f90670f76d3d0594c6374
const std::string kAutomatedText =
    R"({"schema":"quorvex-evidence.v1","kind":"automated_decision","decision_id":"sha256:d718a941a2cdaf)"
    R"(30e0e02856e0ae0b8d21b30cbec80f90670f76d3d0594c6374","binding":{"case_id":"sha256:111111111111111)"
    R"(1111111111111111111111111111111111111111111111111","input_hashes":{"capture:a.png":"sha256:66666)"
    R"(66666666666666666666666666666666666666666666666666666666666","baseline:a.png":"sha256:7777777777)"
    R"(777777777777777777777777777777777777777777777777777777"},"scope":{"entries":["a.png"],"exclusion)"
    R"(s":["skip.png"]},"request_ids":["sha256:6db434b5f70b1aed35a6f5590a702f67068e6020d6a3ce5f0f91537c)"
    R"(9f161ce6"],"reviewed_content":{"path":"review/index.html","sha256":"sha256:888888888888888888888)"
    R"(8888888888888888888888888888888888888888888"}},"authority":{"level":"automated","policy_id":" po)"
    R"(licy-1 ","evidence_digest":"sha256:1111111111111111111111111111111111111111111111111111111111111)"
    R"(111"},"disposition":"tie"})";

// One fixture paired with the id computed for it; the text is referred to by pointer to the
// fixture constant.
struct KnownIdentity {
  std::string label;
  const std::string* text;
  std::string id;
};

// For each fixture, reads the document, computes the identity of whatever record kind it holds and
// compares it with the known id, then checks that the pretty form round-trips.
TEST(ReviewIdentities, MatchDigestsComputedIndependently) {
  const std::vector<KnownIdentity> cases = {
      {"request", &kRequestText, "sha256:6db434b5f70b1aed35a6f5590a702f67068e6020d6a3ce5f0f91537c9f161ce6"},
      {"proposal", &kProposalText, "sha256:e8c496ffb0ca871072161fc491fd5e79db1e8e414e549bb929805794cf5551d7"},
      {"human decision", &kHumanText, "sha256:1ef92d5bae4f9cdd03d68380f1188f486b2c3cab4838bc8c3ce440f07cb56c29"},
      {"automated decision", &kAutomatedText,
       "sha256:d718a941a2cdaf30e0e02856e0ae0b8d21b30cbec80f90670f76d3d0594c6374"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Reading must succeed before the record can be inspected, so the assertion ends the case on a
    // refusal.
    auto doc = Document::read_bytes(*c.text);
    ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
    const Artifact& a = doc->artifact;
    // Any kind other than the first three is taken as an automated decision, which covers the
    // fourth fixture.
    ContractResult<Digest> id = a.kind == ArtifactKind::DecisionRequest    ? a.decision_request.identity()
                                : a.kind == ArtifactKind::DecisionProposal ? a.decision_proposal.identity()
                                : a.kind == ArtifactKind::HumanDecision    ? a.human_decision.identity()
                                                                           : a.automated_decision.identity();
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->text(), c.id);
    // Written and read back: the same record and the same text.
    const std::string text = doc->to_pretty();
    auto back = Document::read_bytes(text);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    // The re-read record must equal the first one, so nothing is lost in the pretty form.
    EXPECT_EQ(*back, *doc);
    // Writing the re-read document gives the same text again, so the pretty form is stable after
    // one pass.
    EXPECT_EQ(back->to_pretty(), text);
  }
}

// Checks details of the pretty form that the round trip cannot show: nulls for absent members, key
// order, and number kinds.
TEST(ReviewIdentities, WrittenFormsOfTheFixtures) {
  auto request = Document::read_bytes(kRequestText).value();
  const std::string r = request.to_pretty();
  // Absent optional members are written as null; the policy is byte-sorted at
  // every depth and keeps its number kinds; a full u64 stays exact.
  EXPECT_NE(r.find("\"intent_ref\": null,"), std::string::npos) << r;
  // The fixture's extractor identity has no revision.
  EXPECT_NE(r.find("\"revision\": null"), std::string::npos);
  EXPECT_NE(r.find("\"max_reason_chars\": 18446744073709551615"), std::string::npos);
  // Byte order puts alpha, mid and zeta in sequence, and a before b inside zeta. 1 and 1.0 stay
  // distinct, and the largest u64 is not turned into a float.
  EXPECT_NE(r.find("\"policy\": {\n    \"alpha\": [\n      1,\n      1.0,\n      18446744073709551615\n    ],\n"
                   "    \"mid\": null,\n    \"zeta\": {\n      \"a\": -2,\n      \"b\": 0.5\n    }\n  }\n}"),
            std::string::npos)
      << r;
  // Top-level members keep their declared order, since byte order would put case_id first.
  EXPECT_LT(r.find("\"request_id\""), r.find("\"case_id\""));

  auto proposal = Document::read_bytes(kProposalText).value();
  const std::string p = proposal.to_pretty();
  // Integer probabilities are floats once read, keys in byte order.
  EXPECT_NE(p.find("\"probabilities\": {\n      \"abstain\": 0.0,\n      \"accept\": 1.0,\n"
                   "      \"reject\": 0.0\n    }"),
            std::string::npos)
      << p;

  auto human = Document::read_bytes(kHumanText).value();
  const std::string h = human.to_pretty();
  // The fixture lists the capture entry first; the written map is sorted, so baseline comes first.
  EXPECT_NE(h.find("\"input_hashes\": {\n      \"baseline:a.png\""), std::string::npos) << h;
  // The fixture has no reviewer, and it is written as null.
  EXPECT_NE(h.find("\"reviewer\": null"), std::string::npos);
}

// ---- decision requests -------------------------------------------------------------

struct IdentityEdit {
  std::string label;
  std::function<void(Workflow&)> edit;
  bool changes;
};

// The request identity leaves out request_id itself and the artifacts of facts and observations,
// and covers everything else edited here, including a null policy member as distinct from an
// absent one.
TEST(RequestIdentity, WhatItCovers) {
  const std::vector<IdentityEdit> edits = {
      {"request_id", [](Workflow& w) { w.request.request_id = digest_of("x"); }, false},
      {"fact artifact", [](Workflow& w) { w.request.evidence.facts[0].artifact = {"else/r.json", digest_of("x")}; },
       false},
      {"observation artifact",
       [](Workflow& w) {
         // Only the path changes; the observation's artifact digest keeps its value.
         auto& o = w.request.evidence.observations[0];
         o.artifact.path = "else/o.json";
       },
       false},
      {"null policy member kept apart from a missing one",
       [](Workflow& w) { w.request.policy.emplace("extra", json::Value()); }, true},
      {"policy integer against float", [](Workflow& w) { w.request.policy["budget"] = json::Value(3.0); }, true},
      {"case_id", [](Workflow& w) { w.request.case_id = digest_of("x"); }, true},
      {"question text", [](Workflow& w) { w.request.question.text += "?"; }, true},
      {"answer order", [](Workflow& w) { std::swap(w.request.question.answers[0], w.request.question.answers[1]); },
       true},
      {"max_reason_chars", [](Workflow& w) { w.request.constraints.max_reason_chars = 41; }, true},
      {"required_citations", [](Workflow& w) { w.request.constraints.required_citations = false; }, true},
      {"encoder_version", [](Workflow& w) { w.request.evidence.encoder_version = "encoder-2"; }, true},
      {"intent_ref", [](Workflow& w) { w.request.evidence.intent_ref = "i"; }, true},
      {"missing entry", [](Workflow& w) { w.request.evidence.missing.push_back("x"); }, true},
      {"observation context", [](Workflow& w) { w.request.evidence.observation_context->rubric_version = "r2"; },
       true},
      {"context revision", [](Workflow& w) { w.request.evidence.observation_context->extractor.revision = "r"; },
       true},
      {"presentation identity", [](Workflow& w) { w.request.evidence.presentation_identity = digest_of("x"); }, true},
      {"fact value",
       [](Workflow& w) {
         // A changed fact value must change the identity even though facts enter it only in
         // semantic form.
         w.request.evidence.facts[0].value.value = case_::FactValue::of_number(0.5);
       },
       true},
      // The semantic form of a fact holds its id.
      {"fact id", [](Workflow& w) { w.request.evidence.facts[0].id = "f9"; }, true},
      {"observation source identity",
       [](Workflow& w) { w.request.evidence.observations[0].source_identity = digest_of("x"); }, true},
  };
  // The base is computed once. Each edit then works on a fresh workflow, and the test compares
  // "differs from base" with the expected flag.
  const Digest base = testing::workflow().request.identity().value();
  for (const auto& e : edits) {
    SCOPED_TRACE(e.label);
    Workflow w = testing::workflow();
    e.edit(w);
    // value() on the identity also requires the edited request to still yield an identity.
    EXPECT_EQ(w.request.identity().value() != base, e.changes);
  }
}

// Reading ignores member order and whitespace and treats an absent intent_ref like a written null,
// since the result equals the original request.
TEST(RequestIdentity, KeyOrderWhitespaceAndNullForAbsent) {
  const Workflow w = testing::workflow();
  auto v = json::parse(Document::of(w.request).to_pretty()).value();
  // Members reversed, compact, and an absent intent_ref instead of null.
  std::ranges::reverse(v.as_object());
  // Removing the member, rather than leaving it null, covers the absent case.
  testing::remove_key(at_path(v, {"evidence"}), "intent_ref");
  auto doc = Document::read_bytes(json::write_compact(v));
  ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
  EXPECT_EQ(doc->artifact.decision_request, w.request);
}

// Each rule edits the as-built workflow and expects the first failing message of request.validate.
// With After::Nothing the stored request_id stays as it was, so its staleness is reported before
// any later rule.
TEST(RequestRules, OwnRulesInOrder) {
  using R = WorkflowRule;
  // Shortcut for a measured fact with the given id, taken from the support helpers.
  auto fact = [](std::string id) { return testing::measured_fact(std::move(id)); };
  // Question ids and the encoder version are refused only when empty, and question text when
  // blank. Answers form an id list, so a repeat or an empty answer hits the ID rule. Abstain must
  // appear in exact lowercase beside another answer, and facts and observations share one id
  // space.
  const std::vector<R> rules = {
      {"as built", [](Workflow&) {}, ""},
      {"stale id wins over a later rule", [](Workflow& w) { w.request.question.answers.clear(); },
       "stale request_id", After::Nothing},
      {"question id empty", [](Workflow& w) { w.request.question.id.clear(); },
       "question identity and text are required"},
      {"question id of one space", [](Workflow& w) { w.request.question.id = " "; }, ""},
      {"question text blank", [](Workflow& w) { w.request.question.text = " \t "; },
       "question identity and text are required"},
      {"abstain twice", [](Workflow& w) { w.request.question.answers = {"abstain", "abstain"}; },
       "empty or duplicate evidence ID"},
      {"empty answer", [](Workflow& w) { w.request.question.answers = {"accept", "", "abstain"}; },
       "empty or duplicate evidence ID"},
      {"abstain alone", [](Workflow& w) { w.request.question.answers = {"abstain"}; },
       "closed questions must include abstain and another answer"},
      {"capital abstain", [](Workflow& w) { w.request.question.answers = {"accept", "Abstain"}; },
       "closed questions must include abstain and another answer"},
      {"no abstain, no answers", [](Workflow& w) { w.request.question.answers.clear(); },
       "closed questions must include abstain and another answer"},
      {"empty encoder version", [](Workflow& w) { w.request.evidence.encoder_version.clear(); },
       "encoder version and answer bound are required"},
      {"encoder version of one space", [](Workflow& w) { w.request.evidence.encoder_version = " "; }, ""},
      {"zero answer bound", [](Workflow& w) { w.request.constraints.max_reason_chars = 0; },
       "encoder version and answer bound are required"},
      {"fact and observation share an id", [](Workflow& w) { w.request.evidence.observations[0].id = "f1"; },
       "empty or duplicate evidence ID"},
      {"two facts share an id", [&](Workflow& w) { w.request.evidence.facts.push_back(fact("f1")); },
       "empty or duplicate evidence ID"},
      {"fact rules", [](Workflow& w) { w.request.evidence.facts[0].units.clear(); },
       "facts need identity, name and units"},
      {"observation fact rules", [](Workflow& w) { w.request.evidence.observations[0].artifact.path = "o\\o.json"; },
       "artifact paths must be nonempty and use / separators"},
      {"observation among facts",
       [](Workflow& w) { w.request.evidence.facts.push_back(testing::observation("o2")); },
       "model observations belong in observations"},
      {"measured fact among observations", [&](Workflow& w) { w.request.evidence.observations.push_back(fact("f2")); },
       "observations need model attribution"},
      {"fact refers to a fact",
       [&](Workflow& w) {
         // Observation references must name an observation; f2 exists but is a measured fact.
         w.request.evidence.facts.push_back(fact("f2"));
         w.request.evidence.facts[0].observation_refs = {"f2"};
         w.request.evidence.facts[0].depends_on_model_observation = true;
       },
       "unknown request observation reference"},
      {"fact refers to an observation",
       [](Workflow& w) {
         // o1 is an observation in the workflow's request, so this reference passes once the flag
         // agrees.
         w.request.evidence.facts[0].observation_refs = {"o1"};
         w.request.evidence.facts[0].depends_on_model_observation = true;
       },
       ""},
      {"extractor without model", [](Workflow& w) { w.request.evidence.observation_context->extractor.model.clear(); },
       "actual provider and model identities are required"},
      {"extractor without provider",
       [](Workflow& w) { w.request.evidence.observation_context->extractor.provider.clear(); },
       "actual provider and model identities are required"},
      {"empty rubric version", [](Workflow& w) { w.request.evidence.observation_context->rubric_version.clear(); },
       "observation rubric version is required"},
      {"observations without context", [](Workflow& w) { w.request.evidence.observation_context.reset(); },
       "enriched requests require actual observation identity"},
      {"context without observations",
       [](Workflow& w) {
         // Observations cleared while the context is kept passes, though the reverse fails above.
         // The proposal's citation moves to f1 so nothing in the workflow still cites the removed
         // o1.
         w.request.evidence.observations.clear();
         w.proposal.response.evidence_ids = {"f1"};
       },
       ""},
  };
  // Only the request's own validate judges these rules.
  testing::check_workflow_rules(rules, [](const Workflow& w) { return w.request.validate(); });
}

// Each rule is judged by validate_for against the workflow's case, after the request's own rules.
TEST(RequestRules, AgainstTheCaseInOrder) {
  using R = WorkflowRule;
  // Gives the case an intent, refreshes the case id and re-points the request at it, so only the
  // intent reference is left to disagree.
  auto with_intent = [](Workflow& w) {
    case_::Intent i;
    i.id = "intent-1";
    i.objective = "brighter sky";
    w.kase.intent = case_::Availability<case_::Intent>::available(i);
    // The case content changed, so without the refreshed id the request would no longer refer to
    // the current case.
    ASSERT_TRUE(w.kase.refresh_id());
    w.request.case_id = w.kase.case_id;
  };
  // Request facts are compared with the case's facts in semantic form, so a changed name fails
  // while a moved artifact passes. intent_ref must be present exactly when the case's intent is
  // available, and must equal its id.
  const std::vector<R> rules = {
      {"as built", [](Workflow&) {}, ""},
      {"own rules first", [](Workflow& w) { w.request.case_id = digest_of("other"); }, "stale request_id",
       After::Nothing},
      {"another case", [](Workflow& w) { w.request.case_id = digest_of("other"); },
       "request refers to a stale or different case"},
      {"case no longer current",
       [](Workflow& w) {
         // Only the case is edited; its content no longer matches what the request was bound to,
         // and that alone is reported as a stale case.
         w.kase.limits.push_back("edited");
       },
       "request refers to a stale or different case"},
      {"intent ref on a missing intent", [](Workflow& w) { w.request.evidence.intent_ref = "intent-1"; },
       "request intent reference differs from the case"},
      {"no intent ref on an available intent", with_intent, "request intent reference differs from the case"},
      {"intent ref names another intent",
       [&](Workflow& w) {
         // The ids differ only in their last character, which is enough to fail.
         with_intent(w);
         w.request.evidence.intent_ref = "intent-2";
       },
       "request intent reference differs from the case"},
      {"intent ref names the intent",
       [&](Workflow& w) {
         with_intent(w);
         w.request.evidence.intent_ref = "intent-1";
       },
       ""},
      {"fact differs from the case", [](Workflow& w) { w.request.evidence.facts[0].name = "other"; },
       "request fact differs from the case"},
      {"fact differs only in artifact",
       [](Workflow& w) { w.request.evidence.facts[0].artifact = {"elsewhere.json", digest_of("e")}; }, ""},
      {"no facts", [](Workflow& w) {
         // A request without facts passes. The proposal cites o1 instead, so it cites nothing that
         // was removed.
         w.request.evidence.facts.clear();
         w.proposal.response.evidence_ids = {"o1"};
       }, ""},
  };
  testing::check_workflow_rules(rules, [](const Workflow& w) { return w.request.validate_for(w.kase); });
}

// ---- decision proposals ------------------------------------------------------------

TEST(ProposalIdentity, WhatItCovers) {
  // The proposal identity ignores proposal_id, the timestamp and the execution record's path. It
  // covers that record's digest and presence, the note, each probability down to a change of
  // 1e-10, the model revision, the payload digest and the missing-evidence list.
  const std::vector<IdentityEdit> edits = {
      {"proposal_id", [](Workflow& w) { w.proposal.proposal_id = digest_of("x"); }, false},
      {"timestamp", [](Workflow& w) { w.proposal.provider.timestamp_unix_ms = 5; }, false},
      {"timestamp removed", [](Workflow& w) { w.proposal.provider.timestamp_unix_ms.reset(); }, false},
      {"execution ref path", [](Workflow& w) { w.proposal.provider.execution_ref->path = "moved/call.json"; }, false},
      {"execution ref digest", [](Workflow& w) { w.proposal.provider.execution_ref->sha256 = digest_of("x"); }, true},
      {"execution ref removed", [](Workflow& w) { w.proposal.provider.execution_ref.reset(); }, true},
      {"note", [](Workflow& w) { w.proposal.response.note += "."; }, true},
      {"probability", [](Workflow& w) { (*w.proposal.response.probabilities)["accept"] = 0.7500000001; }, true},
      {"probabilities removed", [](Workflow& w) { w.proposal.response.probabilities.reset(); }, true},
      {"revision", [](Workflow& w) { w.proposal.provider.identity.revision.reset(); }, true},
      {"payload digest", [](Workflow& w) { w.proposal.provider.payload_sha256 = digest_of("x"); }, true},
      {"missing evidence", [](Workflow& w) { w.proposal.response.missing_evidence = {"x"}; }, true},
  };
  const Digest base = testing::workflow().proposal.identity().value();
  for (const auto& e : edits) {
    SCOPED_TRACE(e.label);
    Workflow w = testing::workflow();
    e.edit(w);
    // Each edit starts from a fresh workflow, so only that edit decides whether the identity
    // moves.
    EXPECT_EQ(w.proposal.identity().value() != base, e.changes);
  }
}

// Replaces the whole probability map, so a rule can drop choices or leave the map empty.
void set_probabilities(Workflow& w, std::map<std::string, double> p) { w.proposal.response.probabilities = p; }

// The id check runs first. The timestamp is outside the identity, so editing it without a new id
// passes, while editing the note does not.
TEST(ProposalRules, OwnRulesInOrder) {
  using R = WorkflowRule;
  // Each probability must be finite and within zero to one, where -0.0 counts as zero but -1e-300
  // does not. An empty map is refused, though an absent one passes. The sum may miss one by up to
  // 1e-6: 0.5 + 0.5000005 = 1.0000005 passes, while 0.5 + 0.500002 = 1.000002 fails.
  const std::vector<R> rules = {
      {"as built", [](Workflow&) {}, ""},
      {"stale id first", [](Workflow& w) { w.proposal.response.answer.clear(); }, "stale proposal_id",
       After::Nothing},
      {"note edited", [](Workflow& w) { w.proposal.response.note = "edited"; }, "stale proposal_id", After::Nothing},
      {"timestamp edited", [](Workflow& w) { w.proposal.provider.timestamp_unix_ms = 1; }, "", After::Nothing},
      {"response names another request", [](Workflow& w) { w.proposal.response.request_id = digest_of("x"); },
       "proposal response has a different request", After::Stamp},
      {"empty answer", [](Workflow& w) { w.proposal.response.answer.clear(); },
       "proposal response has a different request"},
      {"empty provider", [](Workflow& w) { w.proposal.provider.identity.provider.clear(); },
       "actual provider and model identities are required"},
      {"empty model", [](Workflow& w) { w.proposal.provider.identity.model.clear(); },
       "actual provider and model identities are required"},
      {"execution ref backslash", [](Workflow& w) { w.proposal.provider.execution_ref->path = "ledger\\a.json"; },
       "artifact paths must be nonempty and use / separators"},
      {"no execution ref", [](Workflow& w) { w.proposal.provider.execution_ref.reset(); }, ""},
      {"empty probabilities", [](Workflow& w) { set_probabilities(w, {}); }, "invalid probability value"},
      {"no probabilities", [](Workflow& w) { w.proposal.response.probabilities.reset(); }, ""},
      {"negative zero", [](Workflow& w) { set_probabilities(w, {{"abstain", -0.0}, {"accept", 1}, {"reject", 0}}); },
       ""},
      {"tiny negative",
       [](Workflow& w) { set_probabilities(w, {{"abstain", -1e-300}, {"accept", 1}, {"reject", 0}}); },
       "invalid probability value"},
      {"above one", [](Workflow& w) { set_probabilities(w, {{"abstain", 0}, {"accept", 1.0000001}, {"reject", 0}}); },
       "invalid probability value"},
      {"not a number",
       [](Workflow& w) { set_probabilities(w, {{"abstain", std::nan("")}, {"accept", 1}, {"reject", 0}}); },
       "invalid probability value"},
      {"infinite", [](Workflow& w) { set_probabilities(w, {{"abstain", INFINITY}, {"accept", 1}, {"reject", 0}}); },
       "invalid probability value"},
      {"sum within 1e-6",
       [](Workflow& w) { set_probabilities(w, {{"abstain", 0}, {"accept", 0.5}, {"reject", 0.5000005}}); },
       ""},
      {"sum off by 2e-6",
       [](Workflow& w) { set_probabilities(w, {{"abstain", 0}, {"accept", 0.5}, {"reject", 0.500002}}); },
       "probabilities must sum to one"},
      {"chosen answer alone passes the own rules", [](Workflow& w) { set_probabilities(w, {{"accept", 1}}); }, ""},
  };
  // Whether the probability keys match the request's answers is left to validate_for, so a map
  // with only the chosen answer passes here.
  testing::check_workflow_rules(rules, [](const Workflow& w) { return w.proposal.validate(); });
}

TEST(ProposalRules, AgainstTheRequestInOrder) {
  using R = WorkflowRule;
  // Forty x's. Appending one more character gives 41, one over the 40 that the as-built request
  // allows, as its positional constraints in the reading test show.
  const std::string bound(40, 'x');
  // The proposal's own rules run first, then the request's own rules, and only then the rules that
  // tie the two together.
  const std::vector<R> rules = {
      {"as built", [](Workflow&) {}, ""},
      {"own rules first",
       [](Workflow& w) {
         // The proposal and the request are both broken, and the proposal's stale id is reported
         // first.
         w.proposal.response.note = "edited";
         w.request.question.answers.clear();
       },
       "stale proposal_id", After::Nothing},
      {"request's own rules next", [](Workflow& w) { w.request.question.text = " "; }, "stale request_id",
       After::Nothing},
      {"another case", [](Workflow& w) { w.proposal.case_id = digest_of("x"); },
       "proposal refers to a different request or case", After::Stamp},
      {"another request",
       [](Workflow& w) {
         // Both request ids move together, so the response still agrees with its proposal and only
         // the link to the request fails.
         w.proposal.request_id = digest_of("x");
         w.proposal.response.request_id = digest_of("x");
       },
       "proposal refers to a different request or case", After::Stamp},
      {"answer outside the choices", [](Workflow& w) { w.proposal.response.answer = "Accept"; },
       "answer is outside the closed choice set"},
      {"probabilities over the chosen answer alone", [](Workflow& w) { set_probabilities(w, {{"accept", 1}}); },
       "probability choices differ from request answers"},
      {"note at the bound, multi-byte",
       [](Workflow& w) {
         // Forty two-byte characters are 80 bytes but 40 characters, exactly the bound, so the
         // bound counts characters rather than bytes.
         std::string note;
         for (int i = 0; i < 40; ++i) note += "\xC3\xA9";  // e acute, two bytes
         w.proposal.response.note = note;
       },
       ""},
      {"note one over the bound", [&](Workflow& w) { w.proposal.response.note = bound + "\xE2\x82\xAC"; },
       "answer explanation exceeds its bound"},
      {"no citations", [](Workflow& w) {
         // With citations required, an empty list fails for a non-abstain answer. The flag is
         // cleared so only the citation rule can fail.
         w.proposal.response.evidence_ids.clear();
         w.proposal.response.depends_on_model_observation = false;
       }, "answer needs evidence citations"},
      {"abstain needs no citations",
       [](Workflow& w) {
         // Abstaining needs no citations, but the dependence flag must still match what is cited:
         // with nothing cited it must be false, as the next rule shows.
         w.proposal.response.answer = "abstain";
         w.proposal.response.evidence_ids.clear();
         w.proposal.response.depends_on_model_observation = false;
       },
       ""},
      {"abstain without citations claims dependence",
       [](Workflow& w) {
         w.proposal.response.answer = "abstain";
         w.proposal.response.evidence_ids.clear();
       },
       "incorrect observation-dependency flag"},
      {"citations optional",
       [](Workflow& w) {
         // Turning off required_citations lets a non-abstain answer stand with no citations.
         w.request.constraints.required_citations = false;
         w.proposal.response.evidence_ids.clear();
         w.proposal.response.depends_on_model_observation = false;
       },
       ""},
      {"unknown citation after an observation", [](Workflow& w) { w.proposal.response.evidence_ids = {"o1", "zz"}; },
       "unknown evidence citation \"zz\""},
      {"fact only, claims dependence", [](Workflow& w) { w.proposal.response.evidence_ids = {"f1"}; },
       "incorrect observation-dependency flag"},
      {"fact only, no dependence",
       [](Workflow& w) {
         // f1 does not depend on an observation, so citing it alone requires the flag to be false.
         w.proposal.response.evidence_ids = {"f1"};
         w.proposal.response.depends_on_model_observation = false;
       },
       ""},
  };
  // Each rule is judged by validate_for against the workflow's request, answers and bound
  // included.
  testing::check_workflow_rules(rules, [](const Workflow& w) { return w.proposal.validate_for(w.request); });
}

// observation_dependency derives the flag from the cited ids. It is true once any cited id is an
// observation or a fact that depends on one, and false for no citations. An unknown id gives an
// error that names it, even when an observation is also cited.
TEST(ProposalRules, ObservationDependency) {
  struct Case {
    std::vector<std::string> cited;
    std::string result;  // "true", "false" or the error's display text
  };
  Workflow w = testing::workflow();
  auto flagged = testing::measured_fact("f2");
  flagged.depends_on_model_observation = true;
  flagged.observation_refs = {"o1"};
  // f2 is a measured fact flagged as depending on o1, so citing it alone yields true.
  w.request.evidence.facts.push_back(flagged);
  // An id that is both an observation and a fact counts as an observation.
  auto both = testing::measured_fact("o1");
  w.request.evidence.facts.push_back(both);
  const std::vector<Case> cases = {
      {{}, "false"},
      {{"f1"}, "false"},
      {{"f2"}, "true"},
      {{"o1"}, "true"},
      {{"f1", "o1"}, "true"},
      {{"o1", "zz"}, "invalid evidence: unknown evidence citation \"zz\""},
      {{"a\"b\\c\n"}, "invalid evidence: unknown evidence citation \"a\\\"b\\\\c\\n\""},
  };
  for (const auto& c : cases) {
    auto r = proposal::observation_dependency(w.request, c.cited);
    // The result is rendered as "true", "false" or the error's display text, so one string column
    // covers all outcomes. The last case shows the unknown id quoted with escapes for quote,
    // backslash and newline.
    EXPECT_EQ(r ? (*r ? "true" : "false") : r.error().to_string(), c.result);
  }
}

// ---- reading and writing -----------------------------------------------------------

struct ReadRefusal {
  std::string label;
  std::function<void(json::Value&)> edit;
  std::string message;  // start of the display text
};

// Applies each edit to the document's JSON and reads the result. It must fail as a JSON error
// whose display text starts with the expected message.
void check_refusals(const Document& d, const std::vector<ReadRefusal>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto doc = Document::read_bytes(edited(d, c.edit));
    // A read that succeeded has no error to inspect, so the assertion ends the case.
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().kind(), ContractError::Kind::Json);
    EXPECT_TRUE(doc.error().to_string().starts_with(c.message)) << doc.error().to_string();
  }
}

// The request reader refuses unknown and missing members, a null policy, a digest with capital hex
// digits, and any role but proposal. It also refuses a negative bound, or a fractional one even
// when the fraction is .0. Structs may also come as arrays, and their lengths are checked.
TEST(RequestReading, Refusals) {
  const Document d = Document::of(testing::workflow().request);
  const std::string keys =
      "one of `request_id`, `case_id`, `question`, `evidence`, `constraints`, `policy`";
  check_refusals(d, {
      {"unknown key", [](json::Value& v) { v.push("note", json::Value("x")); },
       "evidence JSON: unknown field `note`, expected " + keys},
      {"missing question", [](json::Value& v) { testing::remove_key(v, "question"); },
       "evidence JSON: missing field `question`"},
      {"null policy", [](json::Value& v) { at_path(v, {"policy"}) = json::Value(); },
       "evidence JSON: invalid type: null, expected a map"},
      {"bad digest", [](json::Value& v) { at_path(v, {"case_id"}) = json::Value("sha256:ABC"); },
       "evidence JSON: invalid evidence: expected sha256: followed by 64 lowercase hex digits"},
      {"role", [](json::Value& v) { at_path(v, {"constraints", "role"}) = json::Value("review"); },
       "evidence JSON: unknown variant `review`, expected `proposal`"},
      {"negative bound", [](json::Value& v) { at_path(v, {"constraints", "max_reason_chars"}) = json::Value(-1); },
       "evidence JSON: invalid value: integer `-1`, expected u64"},
      {"fractional bound", [](json::Value& v) { at_path(v, {"constraints", "max_reason_chars"}) = json::Value(4.0); },
       "evidence JSON: invalid type: floating point `4.0`, expected u64"},
      {"citations as text",
       [](json::Value& v) { at_path(v, {"constraints", "required_citations"}) = json::Value("true"); },
       "evidence JSON: invalid type: string \"true\", expected a boolean"},
      {"question as text", [](json::Value& v) { at_path(v, {"question"}) = json::Value("q"); },
       "evidence JSON: invalid type: string \"q\", expected struct Question"},
      {"short question array",
       [](json::Value& v) {
         // A one-element array is taken as the positional form of the question, which needs three
         // elements.
         json::Value a = json::Value::array();
         a.push_back(json::Value("q1"));
         at_path(v, {"question"}) = a;
       },
       "evidence JSON: invalid length 1, expected struct Question with 3 elements"},
      {"long constraints array",
       [](json::Value& v) {
         // Four elements for constraints, one more than its three members.
         json::Value a = json::Value::array();
         a.push_back(json::Value("proposal"));
         a.push_back(json::Value(true));
         a.push_back(json::Value(40));
         a.push_back(json::Value(1));
         at_path(v, {"constraints"}) = a;
       },
       "evidence JSON: invalid length 4, expected 3 elements in sequence"},
      {"context extractor as number",
       [](json::Value& v) { at_path(v, {"evidence", "observation_context", "extractor"}) = json::Value(1); },
       "evidence JSON: invalid type: integer `1`, expected struct ProviderIdentity"},
  });
}

TEST(RequestReading, PositionalAndEnumForms) {
  const Workflow w = testing::workflow();
  // Constraints as an array, the role as a one-key object.
  auto v = json::parse(Document::of(w.request).to_pretty()).value();
  json::Value role = json::Value::object();
  role.push("proposal", json::Value::object());
  json::Value a = json::Value::array();
  a.push_back(role);
  a.push_back(json::Value(true));
  a.push_back(json::Value(40));
  at_path(v, {"constraints"}) = a;
  auto doc = Document::read_bytes(json::write_compact(v));
  ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
  EXPECT_EQ(doc->artifact.decision_request, w.request);
}

// The proposal reader names every allowed member of the record and of the response, requires
// payload_sha256, and refuses a null probability and a negative timestamp.
TEST(ProposalReading, Refusals) {
  const Document d = Document::of(testing::workflow().proposal);
  check_refusals(d, {
      {"unknown key", [](json::Value& v) { v.push("extra", json::Value(1)); },
       "evidence JSON: unknown field `extra`, expected one of `proposal_id`, `case_id`, `request_id`, `response`, "
       "`provider`"},
      {"unknown answer key", [](json::Value& v) { at_path(v, {"response"}).push("score", json::Value(1)); },
       "evidence JSON: unknown field `score`, expected one of `request_id`, `answer`, `probabilities`, "
       "`reason_codes`, `evidence_ids`, `missing_evidence`, `depends_on_model_observation`, `note`"},
      {"missing audit member", [](json::Value& v) { testing::remove_key(at_path(v, {"provider"}), "payload_sha256"); },
       "evidence JSON: missing field `payload_sha256`"},
      {"null probability",
       [](json::Value& v) { at_path(v, {"response", "probabilities", "accept"}) = json::Value(); },
       "evidence JSON: invalid type: null, expected f64"},
      {"negative timestamp",
       [](json::Value& v) { at_path(v, {"provider", "timestamp_unix_ms"}) = json::Value(-5); },
       "evidence JSON: invalid value: integer `-5`, expected u64"},
      {"response as array of two",
       [](json::Value& v) {
         // A two-element response array is refused; only the start of the message is fixed.
         json::Value a = json::Value::array();
         a.push_back(json::Value("x"));
         a.push_back(json::Value("y"));
         at_path(v, {"response"}) = a;
       },
       "evidence JSON: invalid"},
      {"audit as text", [](json::Value& v) { at_path(v, {"provider"}) = json::Value("p"); },
       "evidence JSON: invalid type: string \"p\", expected struct ProviderAudit"},
  });
}

// compact_list joins each proposal's compact form with commas inside brackets, and gives "[]" when
// the list is empty.
TEST(ProposalWriting, CompactListsAndNulls) {
  Workflow w = testing::workflow();
  EXPECT_EQ(proposal::compact_list({}), "[]");
  w.proposal.response.probabilities.reset();
  w.proposal.provider.execution_ref.reset();
  w.proposal.provider.timestamp_unix_ms.reset();
  w.proposal.provider.identity.revision.reset();
  w.restamp();
  const std::string one = json::to_compact(w.proposal);
  EXPECT_EQ(proposal::compact_list({w.proposal, w.proposal}), "[" + one + "," + one + "]");
  // proposal_id is written first.
  EXPECT_TRUE(one.starts_with("{\"proposal_id\":\"sha256:"));
  // Cleared optional members are written as null, not omitted.
  EXPECT_NE(one.find("\"probabilities\":null,"), std::string::npos);
  EXPECT_NE(one.find("\"identity\":{\"provider\":\"vendor\",\"model\":\"model-1\",\"revision\":null},"),
            std::string::npos);
  // The provider record ends with the two cleared members in that order.
  EXPECT_TRUE(one.ends_with("\"execution_ref\":null,\"timestamp_unix_ms\":null}}"));
  // Read back from the document: equal.
  auto back = Document::read_bytes(Document::of(w.proposal).to_pretty());
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  // Reading the document back gives an equal proposal, nulls included.
  EXPECT_EQ(back->artifact.decision_proposal, w.proposal);
}

}  // namespace
}  // namespace quorvex::evidence

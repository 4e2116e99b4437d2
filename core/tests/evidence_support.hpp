#pragma once
// Fixtures of the evidence tests: a small valid case and a document text
// edited as a JSON value.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "evidence/case.hpp"
#include "evidence/document.hpp"
#include "json.hpp"

namespace quorvex::evidence::testing {

using case_::Availability;
using case_::Digest;
using case_::EvidenceCase;

inline Digest digest_of(std::string_view text) { return Digest::of_bytes(text); }

// One input, one scope entry matching the measurement, missing calibration
// and intent, identity stamped.
inline EvidenceCase small_case() {
  EvidenceCase c;
  case_::Input in;
  in.id = "capture:a.png";
  in.content = {"images/a.png.d/capture.png", digest_of("capture")};
  in.native_samples = Availability<case_::NativeSamples>::missing("native samples are described elsewhere");
  in.capture = Availability<case_::JsonMap>::missing("capture not verified");
  in.build = Availability<case_::JsonMap>::missing("build not verified");
  c.inputs.push_back(in);
  c.measurement.report = {"quorvex-report.v1.json", digest_of("report bytes")};
  c.measurement.semantic_sha256 = digest_of("report meaning");
  c.measurement.entry_ids = {"a.png"};
  c.measurement.metric_version = "quorvex-report.v1";
  c.measurement.config_version = "quorvex-config.v1";
  c.scope.entries = {"a.png"};
  c.calibration = Availability<Digest>::missing("no decision calibration supplied");
  c.intent = Availability<case_::Intent>::missing("no structured intent supplied with this measured report");
  c.validity.status = case_::ValidityStatus::Valid;
  c.limits = {"limit one", "limit two"};
  if (!c.refresh_id()) std::abort();
  return c;
}

// The pretty text of a case document after `edit` changed its JSON value.
inline std::string edited_document(const std::function<void(json::Value&)>& edit,
                                   const EvidenceCase& c = small_case()) {
  auto v = json::parse(Document::of_case(c).to_pretty());
  if (!v) std::abort();
  edit(*v);
  return json::write_pretty(*v);
}

// The member at a path of keys (an all-digit key indexes an array).
inline json::Value& at_path(json::Value& v, std::initializer_list<std::string_view> keys) {
  json::Value* cur = &v;
  for (auto k : keys) {
    if (cur->is_array()) cur = &cur->as_array().at(std::stoul(std::string(k)));
    else cur = cur->find(k);
    if (!cur) std::abort();
  }
  return *cur;
}

// The pretty text of a document after `edit` changed its JSON value.
inline std::string edited(const Document& d, const std::function<void(json::Value&)>& edit) {
  auto v = json::parse(d.to_pretty());
  if (!v) std::abort();
  edit(*v);
  return json::write_pretty(*v);
}

inline void remove_key(json::Value& object, std::string_view key) {
  std::erase_if(object.as_object(), [&](const json::Member& m) { return m.key == key; });
}

// Success when `message` is empty, else the Invalid error of that message.
inline void expect_rule(const ContractStatus& v, const std::string& message) {
  if (message.empty()) {
    EXPECT_TRUE(v.has_value()) << v.error().to_string();
  } else {
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().to_string(), "invalid evidence: " + message);
  }
}

// One edit of the small case (its identity restamped) and the rule message
// that validation then gives ("" when the case passes).
struct CaseRule {
  std::string label;
  std::function<void(EvidenceCase&)> edit;
  std::string message;
};

inline void check_case_rules(const std::vector<CaseRule>& rules) {
  for (const auto& r : rules) {
    SCOPED_TRACE(r.label);
    EvidenceCase c = small_case();
    r.edit(c);
    ASSERT_TRUE(c.refresh_id());
    expect_rule(c.validate(), r.message);
  }
}

// ---- review workflow records bound to a case ------------------------------------------

// A measured fact of the case and its copy shown to a provider.
inline case_::Fact measured_fact(std::string id) {
  case_::Fact f;
  f.id = std::move(id);
  f.name = "mean_error";
  f.units = "flip";
  f.scope.entries = {"a.png"};
  f.source = case_::FactSource::Measured;
  f.artifact = {"quorvex-report.v1.json", digest_of("report bytes")};
  f.source_identity = digest_of("report meaning");
  f.value = Availability<case_::FactValue>::available(case_::FactValue::of_number(0.25));
  return f;
}

// A model observation (its source identity is its artifact's digest).
inline case_::Fact observation(std::string id) {
  case_::Fact f;
  f.id = std::move(id);
  f.name = "caption";
  f.units = "text";
  f.scope.entries = {"a.png"};
  f.source = case_::FactSource::ModelObservation;
  f.artifact = {"observations/o.json", digest_of("observation")};
  f.source_identity = f.artifact.sha256;
  f.value = Availability<case_::FactValue>::available(case_::FactValue::of_text("a grey square"));
  return f;
}

// One valid record of each kind for a case (the case gains the fact that the
// request shows; its identity is restamped), ids stamped and linked.
struct Workflow {
  EvidenceCase kase;
  request::DecisionRequest request;
  proposal::DecisionProposal proposal;
  human::HumanDecision human;
  human::AutomatedDecision automated;
  human::ApprovalReceipt receipt;
  action::NextAction action;

  // Recomputes the stored identities of the records from their content.
  void stamp() {
    request.request_id = request.identity().value();
    proposal.proposal_id = proposal.identity().value();
    human.decision_id = human.identity().value();
    automated.decision_id = automated.identity().value();
  }
  // Points the proposal and the bindings at the request (ids as stamped).
  void link() {
    proposal.case_id = request.case_id;
    proposal.request_id = request.request_id;
    proposal.response.request_id = request.request_id;
    for (auto* b : {&human.binding, &automated.binding, &receipt.binding}) b->request_ids = {request.request_id};
    receipt.decision_id = human.decision_id;
  }
  // Stamps, links and stamps again: a consistent set after any edit.
  void restamp() {
    stamp();
    link();
    stamp();
    receipt.decision_id = human.decision_id;
  }

  // The case holding the request, the proposal, the decision and the action.
  EvidenceCase filled() const {
    EvidenceCase c = kase;
    c.requests = {request};
    c.proposals = {proposal};
    c.human_decisions = {human};
    c.next_actions = {action};
    return c;
  }
};

inline human::ReviewBinding binding_of(const EvidenceCase& c, std::vector<Digest> request_ids) {
  human::ReviewBinding b;
  b.case_id = c.case_id;
  for (const auto& in : c.inputs) b.input_hashes.emplace(in.id, in.content.sha256);
  b.scope = c.scope;
  b.request_ids = std::move(request_ids);
  b.reviewed_content = {"review/index.html", digest_of("page")};
  return b;
}

// With `show_fact` false the case is left as given and the request shows
// only its observation.
inline Workflow workflow(EvidenceCase c = small_case(), bool show_fact = true) {
  Workflow w;
  if (show_fact) {
    c.facts.push_back(measured_fact("f1"));
    if (!c.refresh_id()) std::abort();
  }
  w.kase = c;

  auto& r = w.request;
  r.case_id = c.case_id;
  r.question = {"q1", "Is the change intended?", {"accept", "reject", "abstain"}};
  r.evidence.encoder_version = "encoder-1";
  r.evidence.facts = {measured_fact("f1")};
  r.evidence.observations = {observation("o1")};
  r.evidence.missing = {"repeat noise"};
  r.evidence.observation_context = request::ObservationContext{
      {"vendor", "vision-1", std::nullopt}, "rubric-1", digest_of("t"), digest_of("c"), digest_of("o")};
  r.evidence.presentation_identity = digest_of("presentation");
  r.constraints = {request::Role::Proposal, true, 40};
  r.policy = {{"budget", json::Value(3)}};

  auto& p = w.proposal;
  p.response.answer = "accept";
  p.response.probabilities = std::map<std::string, double>{{"abstain", 0.0}, {"accept", 0.75}, {"reject", 0.25}};
  p.response.reason_codes = {"tone_shift"};
  p.response.evidence_ids = {"f1", "o1"};
  if (!show_fact) {
    r.evidence.facts.clear();
    p.response.evidence_ids = {"o1"};
  }
  p.response.depends_on_model_observation = true;
  p.response.note = "The shift is uniform.";
  p.provider.identity = {"vendor", "model-1", std::string("2026-01")};
  p.provider.payload_sha256 = digest_of("payload");
  p.provider.response_sha256 = digest_of("response");
  p.provider.execution_ref = case_::ArtifactRef{"ledger/call-1.json", digest_of("ledger")};
  p.provider.timestamp_unix_ms = 1700000000000ull;

  auto& h = w.human;
  h.disposition = human::Disposition::Accept;
  h.channel = human::Channel::Cli;
  h.exposure.mapping_access = Availability<bool>::available(false);
  h.exposure.implementation_context = Availability<bool>::missing("not asked");
  h.exposure.reviewer = "rev";
  h.note = "Looks intended.";
  h.timestamp_unix_ms = 1700000000001ull;

  auto& a = w.automated;
  a.authority.level = human::AuthorityLevel::Automated;
  a.authority.policy_id = "policy-1";
  a.authority.evidence_digest = c.case_id;
  a.disposition = human::Disposition::Reject;

  auto& rc = w.receipt;
  rc.channel = human::Channel::Cli;
  rc.applied = {{c.scope.entries.at(0), digest_of("old"), digest_of("new")}};
  rc.timestamp_unix_ms = 1700000000002ull;

  auto& act = w.action;
  act.id = "act-1";
  act.kind = action::ActionKind::PrepareBaselineChange;
  act.reason_code = "human_accepted";
  act.priority = 1;
  act.requires_ = {action::Requirement::HumanDecision};
  act.tool = action::Tool::Review;
  act.cli_argv = {"quorvex", "review"};
  act.expected_case_id = c.case_id;

  h.binding = binding_of(c, {});
  a.binding = binding_of(c, {});
  rc.binding = binding_of(c, {});
  w.restamp();
  return w;
}

// What follows an edit of a workflow row: a consistent restamp, only the
// records' own ids recomputed, or nothing (the edit makes a record stale).
enum class After { Restamp, Stamp, Nothing };

struct WorkflowRule {
  std::string label;
  std::function<void(Workflow&)> edit;
  std::string message;  // "" when the check passes
  After after = After::Restamp;
};

// Applies each row to a fresh workflow and runs `check` on it.
inline void check_workflow_rules(const std::vector<WorkflowRule>& rules,
                                 const std::function<ContractStatus(const Workflow&)>& check) {
  for (const auto& r : rules) {
    SCOPED_TRACE(r.label);
    Workflow w = workflow();
    r.edit(w);
    if (r.after == After::Restamp) w.restamp();
    if (r.after == After::Stamp) w.stamp();
    expect_rule(check(w), r.message);
  }
}

}  // namespace quorvex::evidence::testing

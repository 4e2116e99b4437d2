#pragma once
// A decision proposal: a model provider's answer to one decision request,
// with optional probabilities over the request's answers, the evidence it
// cites and misses, a note, and an audit of the provider call. The proposal
// is content-addressed: `proposal_id` is the canonical digest of the proposal
// without that id, the call's time and the path of its execution record.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "evidence/case_records.hpp"
#include "evidence/error.hpp"
#include "evidence/request.hpp"
#include "json.hpp"

namespace quorvex::evidence::proposal {

using canonical::Digest;

struct ProviderAnswer {
  Digest request_id;
  std::string answer;
  std::optional<std::map<std::string, double>> probabilities;
  std::vector<std::string> reason_codes;
  std::vector<std::string> evidence_ids;
  std::vector<std::string> missing_evidence;
  bool depends_on_model_observation = false;
  std::string note;
  friend bool operator==(const ProviderAnswer&, const ProviderAnswer&) = default;
};

template <class V>
void describe(V& v, ProviderAnswer& a) {
  v.name("ProviderAnswer");
  v.field("request_id", a.request_id);
  v.field("answer", a.answer);
  v.field("probabilities", a.probabilities);
  v.field("reason_codes", a.reason_codes);
  v.field("evidence_ids", a.evidence_ids);
  v.field("missing_evidence", a.missing_evidence);
  v.field("depends_on_model_observation", a.depends_on_model_observation);
  v.field("note", a.note);
}

struct ProviderAudit {
  request::ProviderIdentity identity;
  Digest payload_sha256;
  Digest response_sha256;
  std::optional<case_::ArtifactRef> execution_ref;
  std::optional<std::uint64_t> timestamp_unix_ms;
  friend bool operator==(const ProviderAudit&, const ProviderAudit&) = default;
};

template <class V>
void describe(V& v, ProviderAudit& a) {
  v.name("ProviderAudit");
  v.field("identity", a.identity);
  v.field("payload_sha256", a.payload_sha256);
  v.field("response_sha256", a.response_sha256);
  v.field("execution_ref", a.execution_ref);
  v.field("timestamp_unix_ms", a.timestamp_unix_ms);
}

struct DecisionProposal {
  Digest proposal_id;
  Digest case_id;
  Digest request_id;
  ProviderAnswer response;
  ProviderAudit provider;

  // Computed from the fields every time it is asked for.
  ContractResult<Digest> identity() const;
  // The proposal's own rules, in order.
  ContractStatus validate() const;
  // The own rules, the request's own rules, then the rules that bind the
  // proposal to that request.
  ContractStatus validate_for(const request::DecisionRequest& request) const;

  friend bool operator==(const DecisionProposal&, const DecisionProposal&) = default;
};

template <class V>
void describe(V& v, DecisionProposal& p) {
  v.name("DecisionProposal");
  v.field("proposal_id", p.proposal_id);
  v.field("case_id", p.case_id);
  v.field("request_id", p.request_id);
  v.field("response", p.response);
  v.field("provider", p.provider);
}

// Whether the cited evidence of a request rests on a model observation: an
// observation id makes it true, a fact adds its own flag, and an id that is
// neither fails with "unknown evidence citation \"id\"". Every id is looked up.
ContractResult<bool> observation_dependency(const request::DecisionRequest& request,
                                            std::span<const std::string> cited);

// The compact list "[{...},{...}]" ("[]" when empty), fields in declared order.
std::string compact_list(const std::vector<DecisionProposal>& proposals);

}  // namespace quorvex::evidence::proposal

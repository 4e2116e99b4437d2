#pragma once
// A decision request: a closed question about one evidence case put to a
// model provider, with the slice of the case's evidence the provider is shown,
// the constraints on its answer and a free-form policy. The request is
// content-addressed: `request_id` is the canonical digest of everything else.
//
// Requests are read from evidence documents and from a case's `requests`
// list, validated on their own (`validate`) or against their case
// (`validate_for`), and written back field for field; nothing here builds one.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "evidence/case_records.hpp"
#include "evidence/error.hpp"
#include "json.hpp"

namespace quorvex::evidence::case_ {
struct EvidenceCase;
}

namespace quorvex::evidence::request {

using canonical::Digest;
using case_::Fact;

enum class Role { Proposal };
inline constexpr std::string_view kRoleNames[] = {"proposal"};
constexpr std::span<const std::string_view> enum_names(Role) { return kRoleNames; }

// The provider and model that answered or extracted. Each holder states its
// own rule on the two texts.
struct ProviderIdentity {
  std::string provider;
  std::string model;
  std::optional<std::string> revision;
  // Both `provider` and `model` nonempty (no trimming).
  bool is_identified() const { return !provider.empty() && !model.empty(); }
  friend bool operator==(const ProviderIdentity&, const ProviderIdentity&) = default;
};

template <class V>
void describe(V& v, ProviderIdentity& p) {
  v.name("ProviderIdentity");
  v.field("provider", p.provider);
  v.field("model", p.model);
  v.field("revision", p.revision);
}

struct Question {
  std::string id;
  std::string text;
  std::vector<std::string> answers;
  friend bool operator==(const Question&, const Question&) = default;
};

template <class V>
void describe(V& v, Question& q) {
  v.name("Question");
  v.field("id", q.id);
  v.field("text", q.text);
  v.field("answers", q.answers);
}

struct ObservationContext {
  ProviderIdentity extractor;
  std::string rubric_version;
  Digest transform_identity;
  Digest fallback_chain_identity;
  Digest fallback_outcome_identity;
  friend bool operator==(const ObservationContext&, const ObservationContext&) = default;
};

template <class V>
void describe(V& v, ObservationContext& o) {
  v.name("ObservationContext");
  v.field("extractor", o.extractor);
  v.field("rubric_version", o.rubric_version);
  v.field("transform_identity", o.transform_identity);
  v.field("fallback_chain_identity", o.fallback_chain_identity);
  v.field("fallback_outcome_identity", o.fallback_outcome_identity);
}

struct RequestEvidence {
  std::string encoder_version;
  std::vector<Fact> facts;
  std::vector<Fact> observations;
  std::optional<std::string> intent_ref;
  std::vector<std::string> missing;
  std::optional<ObservationContext> observation_context;
  Digest presentation_identity;
  friend bool operator==(const RequestEvidence&, const RequestEvidence&) = default;
};

template <class V>
void describe(V& v, RequestEvidence& e) {
  v.name("RequestEvidence");
  v.field("encoder_version", e.encoder_version);
  v.field("facts", e.facts);
  v.field("observations", e.observations);
  v.field("intent_ref", e.intent_ref);
  v.field("missing", e.missing);
  v.field("observation_context", e.observation_context);
  v.field("presentation_identity", e.presentation_identity);
}

struct Constraints {
  Role role = Role::Proposal;
  bool required_citations = false;
  std::uint64_t max_reason_chars = 0;
  friend bool operator==(const Constraints&, const Constraints&) = default;
};

template <class V>
void describe(V& v, Constraints& c) {
  v.name("Constraints");
  v.field("role", c.role);
  v.field("required_citations", c.required_citations);
  v.field("max_reason_chars", c.max_reason_chars);
}

struct DecisionRequest {
  Digest request_id;
  Digest case_id;
  Question question;
  RequestEvidence evidence;
  Constraints constraints;
  case_::JsonMap policy;

  // The canonical digest of the request without its `request_id`; facts and
  // observations enter through their semantic forms.
  ContractResult<Digest> identity() const;
  // The request's own rules, in order; the first failure is returned.
  ContractStatus validate() const;
  // `validate`, then the rules that bind the request to the case.
  ContractStatus validate_for(const case_::EvidenceCase& c) const;

  friend bool operator==(const DecisionRequest&, const DecisionRequest&) = default;
};

template <class V>
void describe(V& v, DecisionRequest& r) {
  v.name("DecisionRequest");
  v.field("request_id", r.request_id);
  v.field("case_id", r.case_id);
  v.field("question", r.question);
  v.field("evidence", r.evidence);
  v.field("constraints", r.constraints);
  v.template field_with<case_::JsonMapCodec>("policy", r.policy);
}

}  // namespace quorvex::evidence::request

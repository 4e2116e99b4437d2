#pragma once
// Who decided what about one evidence case, and how that answer is bound to
// exactly the evidence that was shown: the review binding and the decision
// vocabulary, human and automated decisions (content-addressed by
// `decision_id`), approval receipts, and the presentation map of a blinded
// review.
//
// These records are read, validated and written back; nothing here builds
// one, and a receipt is a record of what a tool says it applied, never a
// proof that an approval took place.
#include <cstdint>
#include <map>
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

namespace quorvex::evidence::human {

using canonical::Digest;
using case_::ArtifactRef;
using case_::Availability;
using case_::Scope;

// ---- vocabulary ------------------------------------------------------------------

enum class Disposition { Accept, Reject, NeedsWork, Tie };
inline constexpr std::string_view kDispositionNames[] = {"accept", "reject", "needs_work", "tie"};
constexpr std::span<const std::string_view> enum_names(Disposition) { return kDispositionNames; }

enum class Channel { Cli, Workbench };
inline constexpr std::string_view kChannelNames[] = {"cli", "workbench"};
constexpr std::span<const std::string_view> enum_names(Channel) { return kChannelNames; }

enum class AuthorityLevel { Human, Cli, Automated };
inline constexpr std::string_view kAuthorityLevelNames[] = {"human", "cli", "automated"};
inline constexpr std::string_view kAuthorityVariantNames[] = {"Human", "Cli", "Automated"};
constexpr std::span<const std::string_view> enum_names(AuthorityLevel) { return kAuthorityLevelNames; }

// Who or what decided, tagged by "level"; only the automated level carries a
// payload.
struct Authority {
  AuthorityLevel level = AuthorityLevel::Human;
  std::string policy_id;
  Digest evidence_digest;
  bool is_automated() const { return level == AuthorityLevel::Automated; }
  friend bool operator==(const Authority&, const Authority&) = default;
};

template <class V>
void describe(V& v, Authority& a) {
  v.name("Authority");
  v.tag("level", a.level, kAuthorityVariantNames);
  if (a.level == AuthorityLevel::Automated) {
    v.field("policy_id", a.policy_id);
    v.field("evidence_digest", a.evidence_digest);
  }
}

// ---- review binding --------------------------------------------------------------

// What a decision is bound to. Equality compares the five fields in declared
// order, the reviewed content by path and digest.
struct ReviewBinding {
  Digest case_id;
  std::map<std::string, Digest> input_hashes;
  Scope scope;
  std::vector<Digest> request_ids;
  ArtifactRef reviewed_content;

  // Path rule, current case, inputs and scope, question instances.
  ContractStatus validate_for(const case_::EvidenceCase& c) const;
  // The form that decision identities digest: the reviewed content enters as
  // its digest text alone.
  json::Value identity_value() const;

  friend bool operator==(const ReviewBinding&, const ReviewBinding&) = default;
};

template <class V>
void describe(V& v, ReviewBinding& b) {
  v.name("ReviewBinding");
  v.field("case_id", b.case_id);
  v.field("input_hashes", b.input_hashes);
  v.field("scope", b.scope);
  v.field("request_ids", b.request_ids);
  v.field("reviewed_content", b.reviewed_content);
}

struct ReviewerExposure {
  Availability<bool> mapping_access;
  Availability<bool> implementation_context;
  std::optional<std::string> reviewer;
  friend bool operator==(const ReviewerExposure&, const ReviewerExposure&) = default;
};

template <class V>
void describe(V& v, ReviewerExposure& e) {
  v.name("ReviewerExposure");
  v.field("mapping_access", e.mapping_access);
  v.field("implementation_context", e.implementation_context);
  v.field("reviewer", e.reviewer);
}

// ---- decisions --------------------------------------------------------------------

struct HumanDecision {
  Digest decision_id;
  ReviewBinding binding;
  Disposition disposition = Disposition::Accept;
  bool approve_deletions = false;
  Channel channel = Channel::Cli;
  ReviewerExposure exposure;
  std::string note;
  std::optional<std::uint64_t> timestamp_unix_ms;

  // Everything but the id, the time and the reviewed content's path.
  ContractResult<Digest> identity() const;
  // The decision's own rules; a stale id is reported before anything else.
  ContractStatus validate() const;
  // `validate`, then the binding against the case.
  ContractStatus validate_for(const case_::EvidenceCase& c) const;

  friend bool operator==(const HumanDecision&, const HumanDecision&) = default;
};

template <class V>
void describe(V& v, HumanDecision& d) {
  v.name("HumanDecision");
  v.field("decision_id", d.decision_id);
  v.field("binding", d.binding);
  v.field("disposition", d.disposition);
  v.field("approve_deletions", d.approve_deletions);
  v.field("channel", d.channel);
  v.field("exposure", d.exposure);
  v.field("note", d.note);
  v.field("timestamp_unix_ms", d.timestamp_unix_ms);
}

// The compact list "[{...},{...}]" ("[]" when empty), fields in declared order.
std::string compact_list(const std::vector<HumanDecision>& decisions);

struct AutomatedDecision {
  Digest decision_id;
  ReviewBinding binding;
  Authority authority;
  Disposition disposition = Disposition::Accept;

  // Everything but the id and the reviewed content's path.
  ContractResult<Digest> identity() const;
  // The decision's rules; the identity is computed last.
  ContractStatus validate() const;

  friend bool operator==(const AutomatedDecision&, const AutomatedDecision&) = default;
};

template <class V>
void describe(V& v, AutomatedDecision& d) {
  v.name("AutomatedDecision");
  v.field("decision_id", d.decision_id);
  v.field("binding", d.binding);
  v.field("authority", d.authority);
  v.field("disposition", d.disposition);
}

// ---- approval receipt -------------------------------------------------------------

struct HumanAttestation {
  Digest decision_id;
  ReviewBinding binding;
  ArtifactRef audit_ref;
  std::uint64_t timestamp_unix_ms = 0;
  friend bool operator==(const HumanAttestation&, const HumanAttestation&) = default;
};

template <class V>
void describe(V& v, HumanAttestation& a) {
  v.name("HumanAttestation");
  v.field("decision_id", a.decision_id);
  v.field("binding", a.binding);
  v.field("audit_ref", a.audit_ref);
  v.field("timestamp_unix_ms", a.timestamp_unix_ms);
}

struct AppliedEntry {
  std::string entry_id;
  std::optional<Digest> before;
  std::optional<Digest> after;
  friend bool operator==(const AppliedEntry&, const AppliedEntry&) = default;
};

template <class V>
void describe(V& v, AppliedEntry& e) {
  v.name("AppliedEntry");
  v.field("entry_id", e.entry_id);
  v.field("before", e.before);
  v.field("after", e.after);
}

// That one reviewed decision was applied to baseline entries. It stands
// alone: no rule relates it to a case or to a stored decision.
struct ApprovalReceipt {
  Digest decision_id;
  ReviewBinding binding;
  Channel channel = Channel::Cli;
  std::optional<HumanAttestation> human_attestation;
  std::vector<AppliedEntry> applied;
  std::uint64_t timestamp_unix_ms = 0;

  ContractStatus validate() const;

  friend bool operator==(const ApprovalReceipt&, const ApprovalReceipt&) = default;
};

template <class V>
void describe(V& v, ApprovalReceipt& r) {
  v.name("ApprovalReceipt");
  v.field("decision_id", r.decision_id);
  v.field("binding", r.binding);
  v.field("channel", r.channel);
  v.field("human_attestation", r.human_attestation);
  v.field("applied", r.applied);
  v.field("timestamp_unix_ms", r.timestamp_unix_ms);
}

// ---- presentation map -------------------------------------------------------------

// For each entry of a blinded review, the source shown in each slot; both maps
// are kept and written in byte order of their keys.
struct PresentationMap {
  Digest case_id;
  Digest presentation_identity;
  std::map<std::string, std::map<std::string, std::string>> entries;
  std::optional<ArtifactRef> unblinding_ref;

  ContractStatus validate() const;

  friend bool operator==(const PresentationMap&, const PresentationMap&) = default;
};

template <class V>
void describe(V& v, PresentationMap& m) {
  v.name("PresentationMap");
  v.field("case_id", m.case_id);
  v.field("presentation_identity", m.presentation_identity);
  v.field("entries", m.entries);
  v.field("unblinding_ref", m.unblinding_ref);
}

}  // namespace quorvex::evidence::human

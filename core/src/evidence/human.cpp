/*
 * Validates review records. It checks that a binding matches a case's current id, inputs, scope
 * and questions, and that decisions carry the canonical digest of their content as their id. It
 * also checks automated authority, approval receipt entries and attestation, and that presentation
 * maps have distinct slot sources. Every check returns at its first failure, so the order of the
 * require calls decides which message is reported.
 */
#include "evidence/human.hpp"

#include <algorithm>

#include "evidence/case.hpp"

namespace quorvex::evidence::human {

namespace msg {
constexpr std::string_view kStaleCase = "stale review case";
constexpr std::string_view kInputsOrScope = "review input hashes or scope differ";
constexpr std::string_view kUnknownQuestion = "review refers to an unknown question instance";
constexpr std::string_view kStaleHuman = "stale human decision";
constexpr std::string_view kHumanBinding = "human decision needs input hashes and scope";
constexpr std::string_view kAutomatedAuthority = "automated record needs automated authority";
constexpr std::string_view kAutomatedPolicy = "automated authority needs a policy ID and the exact evidence digest";
constexpr std::string_view kAutomatedBinding = "automated record needs bound inputs and scope";
constexpr std::string_view kStaleAutomated = "stale automated decision";
constexpr std::string_view kReceiptEntries = "receipt needs applied entries";
constexpr std::string_view kAppliedEntry = "applied entry is outside scope or has no content";
constexpr std::string_view kAttestationChannel = "CLI receipts are unattested; workbench receipts require attestation";
constexpr std::string_view kAttestationBinding = "attestation differs from receipt binding";
constexpr std::string_view kMapEntries = "presentation map needs entries";
constexpr std::string_view kMapSlots = "presentation mapping needs an entry and at least two slots";
}  // namespace msg

namespace {

// The artifact path rule applied to the reviewed content's path alone.
ContractStatus reviewed_path(const ReviewBinding& b) { return b.reviewed_content.validate(); }

// An empty input map or an empty scope entry list fails; scope exclusions are not considered.
bool binds_inputs_and_scope(const ReviewBinding& b) { return !b.input_hashes.empty() && !b.scope.entries.empty(); }

}  // namespace

// ---- review binding ------------------------------------------------------------------

ContractStatus ReviewBinding::validate_for(const case_::EvidenceCase& c) const {
  if (auto s = reviewed_path(*this); !s) return s;
  // The binding is current only if its case_id equals the case's stored id and that stored id
  // equals the case's recomputed identity. A case with a stale id therefore fails as a stale
  // review case, and an error from computing the identity is returned as it is.
  bool current = case_id == c.case_id;
  if (current) {
    auto id = c.identity();
    if (!id) return std::unexpected(std::move(id.error()));
    current = c.case_id == *id;
  }
  if (auto s = require(current, msg::kStaleCase); !s) return s;
  std::map<std::string, Digest> expected;
  // Builds the expected map from input id to content digest. insert_or_assign means that when an
  // id repeats, the last input's digest is the one kept.
  for (const auto& input : c.inputs) expected.insert_or_assign(input.id, input.content.sha256);
  // The two maps must hold the same ids with the same digests. A binding that omits one input, or
  // adds an extra one, fails.
  const bool same = input_hashes == expected && scope.entries == c.scope.entries &&
                    scope.exclusions == c.scope.exclusions;
  if (auto s = require(same, msg::kInputsOrScope); !s) return s;
  // Each request id must name one of the case's requests; an empty list passes.
  for (const auto& id : request_ids) {
    const bool known = std::ranges::any_of(c.requests, [&](const auto& r) { return r.request_id == id; });
    if (auto s = require(known, msg::kUnknownQuestion); !s) return s;
  }
  return {};
}

json::Value ReviewBinding::identity_value() const {
  json::Value v = json::Value::object();
  v.insert("case_id", json::Value(case_id.text()));
  v.insert("input_hashes", json::to_value(input_hashes));
  v.insert("scope", json::to_value(scope));
  v.insert("request_ids", json::to_value(request_ids));
  // Only the reviewed content's digest enters the identity, so moving the content to a new path
  // leaves every decision id unchanged.
  v.insert("reviewed_content", json::Value(reviewed_content.sha256.text()));
  return v;
}

// ---- human decision ------------------------------------------------------------------

ContractResult<Digest> HumanDecision::identity() const {
  // The decision_id is left out, since it is the digest being computed, and so is the timestamp. A
  // decision's time can therefore change without making it stale.
  json::Value v = json::Value::object();
  v.insert("binding", binding.identity_value());
  v.insert("disposition", json::to_value(disposition));
  v.insert("approve_deletions", json::Value(approve_deletions));
  v.insert("channel", json::to_value(channel));
  v.insert("exposure", json::to_value(exposure));
  v.insert("note", json::Value(note));
  return canonical::digest(v);
}

ContractStatus HumanDecision::validate() const {
  // The identity is computed first, so any edit to a digested field reports as a stale decision
  // before other rule failures.
  auto id = identity();
  if (!id) return std::unexpected(std::move(id.error()));
  if (auto s = require(decision_id == *id, msg::kStaleHuman); !s) return s;
  if (auto s = reviewed_path(binding); !s) return s;
  if (auto s = require(binds_inputs_and_scope(binding), msg::kHumanBinding); !s) return s;
  if (auto s = exposure.mapping_access.validate(); !s) return s;
  return exposure.implementation_context.validate();
}

ContractStatus HumanDecision::validate_for(const case_::EvidenceCase& c) const {
  if (auto s = validate(); !s) return s;
  return binding.validate_for(c);
}

std::string compact_list(const std::vector<HumanDecision>& decisions) { return json::to_compact(decisions); }

// ---- automated decision --------------------------------------------------------------

ContractResult<Digest> AutomatedDecision::identity() const {
  json::Value v = json::Value::object();
  v.insert("binding", binding.identity_value());
  v.insert("authority", json::to_value(authority));
  v.insert("disposition", json::to_value(disposition));
  return canonical::digest(v);
}

ContractStatus AutomatedDecision::validate() const {
  if (auto s = require(authority.is_automated(), msg::kAutomatedAuthority); !s) return s;
  // The authority must name a non-blank policy, and its evidence digest must be exactly the
  // binding's case id.
  if (auto s = require(!case_::is_blank(authority.policy_id) && authority.evidence_digest == binding.case_id,
                       msg::kAutomatedPolicy);
      !s)
    return s;
  if (auto s = reviewed_path(binding); !s) return s;
  if (auto s = require(binds_inputs_and_scope(binding), msg::kAutomatedBinding); !s) return s;
  // The identity is checked last here, so rule failures are reported in preference to staleness.
  auto id = identity();
  if (!id) return std::unexpected(std::move(id.error()));
  return require(decision_id == *id, msg::kStaleAutomated);
}

// ---- approval receipt ----------------------------------------------------------------

ContractStatus ApprovalReceipt::validate() const {
  if (auto s = reviewed_path(binding); !s) return s;
  if (auto s = require(!applied.empty(), msg::kReceiptEntries); !s) return s;
  {
    std::vector<std::string_view> ids;
    for (const auto& e : applied) ids.push_back(e.entry_id);
    // Entry ids must not repeat across the applied list.
    if (auto s = case_::unique(ids); !s) return s;
  }
  const auto& entries = binding.scope.entries;
  for (const auto& e : applied) {
    const bool in_scope = std::ranges::find(entries, e.entry_id) != entries.end();
    // Each entry must be in the binding's scope and record a before or an after digest. An entry
    // with neither, meaning no content on either side, fails.
    if (auto s = require(in_scope && (e.before || e.after), msg::kAppliedEntry); !s) return s;
  }
  const bool workbench = channel == Channel::Workbench;
  // A CLI receipt with an attestation fails, and so does a workbench receipt without one.
  if (auto s = require(workbench == human_attestation.has_value(), msg::kAttestationChannel); !s) return s;
  if (!workbench) return {};
  if (auto s = human_attestation->audit_ref.validate(); !s) return s;
  // The attestation must repeat the receipt's decision id and its whole binding, including the
  // reviewed content's path.
  return require(human_attestation->decision_id == decision_id && human_attestation->binding == binding,
                 msg::kAttestationBinding);
}

// ---- presentation map ----------------------------------------------------------------

ContractStatus PresentationMap::validate() const {
  if (auto s = require(!entries.empty(), msg::kMapEntries); !s) return s;
  for (const auto& [name, slots] : entries) {
    // An entry needs a non-empty name and at least two slots. For example, {"x":{"A":"s1"}} fails.
    if (auto s = require(!name.empty() && slots.size() >= 2, msg::kMapSlots); !s) return s;
    std::vector<std::string_view> slot_names;
    std::vector<std::string_view> sources;
    for (const auto& [slot, source] : slots) {
      slot_names.push_back(slot);
      sources.push_back(source);
    }
    if (auto s = case_::unique(slot_names); !s) return s;
    // No two slots may show the same source. For example, {"A":"s1","B":"s1"} fails.
    if (auto s = case_::unique(sources); !s) return s;
  }
  if (unblinding_ref)
    if (auto s = unblinding_ref->validate(); !s) return s;
  return {};
}

}  // namespace quorvex::evidence::human

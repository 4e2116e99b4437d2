#pragma once
// The evidence document "quorvex-evidence.v1": one JSON object carrying one
// record of the evidence contract (a case, or a review workflow record),
// selected by the member "kind". Reading runs the duplicate-key check, the
// parse and the validation; writing gives the indented form.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "evidence/action.hpp"
#include "evidence/case.hpp"
#include "evidence/human.hpp"
#include "evidence/proposal.hpp"
#include "evidence/request.hpp"
#include "evidence/error.hpp"
#include "json.hpp"

namespace quorvex::evidence {

inline constexpr std::string_view kEvidenceSchema = "quorvex-evidence.v1";

enum class ArtifactKind {
  Case,
  DecisionRequest,
  DecisionProposal,
  HumanDecision,
  AutomatedDecision,
  ApprovalReceipt,
  PresentationMap,
  NextAction,
  ExecutionAudit,
};
inline constexpr std::string_view kArtifactKindNames[] = {
    "case",           "decision_request", "decision_proposal", "human_decision", "automated_decision",
    "approval_receipt", "presentation_map", "next_action",       "execution_audit"};
constexpr std::span<const std::string_view> enum_names(ArtifactKind) { return kArtifactKindNames; }

// The carried record, selected by `kind`: the member of that kind holds it
// and the others stay at their defaults.
struct Artifact {
  ArtifactKind kind = ArtifactKind::Case;
  case_::EvidenceCase case_;
  request::DecisionRequest decision_request;
  proposal::DecisionProposal decision_proposal;
  human::HumanDecision human_decision;
  human::AutomatedDecision automated_decision;
  human::ApprovalReceipt approval_receipt;
  human::PresentationMap presentation_map;
  action::NextAction next_action;
  action::ExecutionAudit execution_audit;

  bool is_case() const { return kind == ArtifactKind::Case; }
  friend bool operator==(const Artifact&, const Artifact&) = default;
};

struct Document {
  std::string schema{kEvidenceSchema};
  Artifact artifact;

  static Document of_case(case_::EvidenceCase c);
  static Document of(request::DecisionRequest r);
  static Document of(proposal::DecisionProposal p);
  static Document of(human::HumanDecision d);
  static Document of(human::AutomatedDecision d);
  static Document of(human::ApprovalReceipt r);
  static Document of(human::PresentationMap m);
  static Document of(action::NextAction a);
  static Document of(action::ExecutionAudit a);

  // Reads the whole file, refuses repeated keys, parses and validates.
  static ContractResult<Document> read(const std::filesystem::path& path);
  // The same over bytes already read (no Io step).
  static ContractResult<Document> read_bytes(std::string_view bytes);
  // The schema, then the carried record's own rules.
  ContractStatus validate() const;
  // The indented form: two spaces a level, no line break after the final "}".
  std::string to_pretty() const;

  friend bool operator==(const Document&, const Document&) = default;
};

}  // namespace quorvex::evidence

namespace quorvex::json {
template <>
struct Codec<evidence::Document> {
  static JsonStatus read(Reader& r, evidence::Document& out);
  static void write(Writer& w, const evidence::Document& v);
};
}  // namespace quorvex::json

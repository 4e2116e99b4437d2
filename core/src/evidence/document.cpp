/*
 * Builds, reads, validates and writes the evidence document, a JSON object with a schema string, a
 * "kind" name and the record of that kind. The factory functions fill one member of an otherwise
 * default Artifact and set its kind. Reading goes read, then read_bytes, then the Codec reader,
 * then validate. The Codec writer mirrors the reader's layout: the record's fields sit beside
 * "schema" and "kind", except a next action, which is nested under "action". Kind names map to
 * enum values by their index in kArtifactKindNames, so that array must keep the enum's order.
 */
#include "evidence/document.hpp"

#include <algorithm>
#include <array>

#include "root_policy/io.hpp"

namespace quorvex::evidence {

namespace {
constexpr std::string_view kUnsupportedSchema = "unsupported evidence schema";
constexpr std::string_view kAuditIdentities = "actual provider and model identities are required";
constexpr std::array<std::string_view, 1> kActionKeys = {"action"};

// The execution audit rules: provider and model identities, then the ledger
// path.
ContractStatus validate_audit(const action::ExecutionAudit& audit) {
  // The identity check comes first, so an audit that lacks identities and also has a bad ledger
  // path reports only the identity message.
  if (auto s = require(audit.provider.is_identified(), kAuditIdentities); !s) return s;
  return audit.ledger.validate();
}

// Starts from a default Document, so the schema is kEvidenceSchema and every other Artifact member
// keeps its default; only the member named by the pointer-to-member receives the record. For
// example, of(NextAction) sets kind NextAction and fills next_action.
template <class R>
Document document_of(ArtifactKind kind, R Artifact::*member, R record) {
  Document d;
  d.artifact.kind = kind;
  d.artifact.*member = std::move(record);
  return d;
}
}  // namespace

Document Document::of_case(case_::EvidenceCase c) {
  return document_of(ArtifactKind::Case, &Artifact::case_, std::move(c));
}
Document Document::of(request::DecisionRequest r) {
  return document_of(ArtifactKind::DecisionRequest, &Artifact::decision_request, std::move(r));
}
Document Document::of(proposal::DecisionProposal p) {
  return document_of(ArtifactKind::DecisionProposal, &Artifact::decision_proposal, std::move(p));
}
Document Document::of(human::HumanDecision d) {
  return document_of(ArtifactKind::HumanDecision, &Artifact::human_decision, std::move(d));
}
Document Document::of(human::AutomatedDecision d) {
  return document_of(ArtifactKind::AutomatedDecision, &Artifact::automated_decision, std::move(d));
}
Document Document::of(human::ApprovalReceipt r) {
  return document_of(ArtifactKind::ApprovalReceipt, &Artifact::approval_receipt, std::move(r));
}
Document Document::of(human::PresentationMap m) {
  return document_of(ArtifactKind::PresentationMap, &Artifact::presentation_map, std::move(m));
}
Document Document::of(action::NextAction a) {
  return document_of(ArtifactKind::NextAction, &Artifact::next_action, std::move(a));
}
Document Document::of(action::ExecutionAudit a) {
  return document_of(ArtifactKind::ExecutionAudit, &Artifact::execution_audit, std::move(a));
}

ContractResult<Document> Document::read(const std::filesystem::path& path) {
  auto bytes = root_policy::io::read(path);
  // A failed file read becomes an Io error that carries the reader's message text.
  if (!bytes) return std::unexpected(ContractError::io(bytes.error().message()));
  // The file's bytes are viewed as characters without copying, and then pass through exactly the
  // same path as in-memory input.
  return read_bytes(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

ContractResult<Document> Document::read_bytes(std::string_view bytes) {
  // The duplicate-key check runs over the raw text before parsing, so a repeated key anywhere is
  // refused as a Json error. The Codec reader by itself catches only a repeated "schema".
  if (auto u = canonical::decode::Unique::check(bytes); !u) return std::unexpected(ContractError::json(u.error()));
  Document doc;
  if (auto st = json::from_text(bytes, doc); !st) return std::unexpected(ContractError::json(st.error()));
  // Validation errors are passed on unchanged, so they keep their Invalid kind instead of being
  // wrapped as Json.
  if (auto v = doc.validate(); !v) return std::unexpected(std::move(v.error()));
  return doc;
}

ContractStatus Document::validate() const {
  // The schema must match exactly, with no version range. It is checked before the record, so a
  // wrong schema hides any record errors.
  if (auto s = require(schema == kEvidenceSchema, kUnsupportedSchema); !s) return s;
  const Artifact& a = artifact;
  switch (a.kind) {
    case ArtifactKind::Case: return a.case_.validate();
    case ArtifactKind::DecisionRequest: return a.decision_request.validate();
    case ArtifactKind::DecisionProposal: return a.decision_proposal.validate();
    case ArtifactKind::HumanDecision: return a.human_decision.validate();
    case ArtifactKind::AutomatedDecision: return a.automated_decision.validate();
    case ArtifactKind::ApprovalReceipt: return a.approval_receipt.validate();
    case ArtifactKind::PresentationMap: return a.presentation_map.validate();
    case ArtifactKind::NextAction: return a.next_action.validate();
    // For this kind the check is limited to the provider identity and the ledger path, as done by
    // validate_audit.
    case ArtifactKind::ExecutionAudit: return validate_audit(a.execution_audit);
  }
  return {};
}

std::string Document::to_pretty() const { return json::to_pretty(*this); }

}  // namespace quorvex::evidence

namespace quorvex::json {

using evidence::ArtifactKind;

// Parses in two passes. First every member except "schema" is buffered, in order, into a generic
// object. Then "kind" picks the record type and is removed, and the remaining members are parsed
// as that record. Because of this, "kind" may appear at any position in the object.
JsonStatus Codec<evidence::Document>::read(Reader& r, evidence::Document& out) {
  // Resets the output so that nothing from a previous read survives a partial or failed parse.
  out = evidence::Document{};
  bool have_schema = false;
  Value rest = Value::object();
  auto st = r.read_map("struct Document", [&](MapAccess& m) -> JsonStatus {
    std::string key;
    for (;;) {
      auto more = m.next_key(key);
      if (!more) return fail(std::move(more.error()));
      if (!*more) return {};
      // Advances to the member's value; each branch below must then consume that value exactly
      // once.
      if (auto v = m.value(); !v) return v;
      if (key == "schema") {
        if (have_schema) return fail(err::duplicate_field("schema"));
        have_schema = true;
        if (auto s = Codec<std::string>::read(r, out.schema); !s) return s;
        continue;
      }
      Value v;
      if (auto b = r.buffer(v); !b) return b;
      rest.push(key, std::move(v));
    }
  });
  if (!st) return st;
  if (!have_schema) return fail(err::missing_field("schema"));

  auto& members = rest.as_object();
  auto kind_at = std::ranges::find_if(members, [](const Member& m) { return m.key == "kind"; });
  if (kind_at == members.end()) return fail(err::missing_field("kind"));
  // A kind that is not a string, such as 3, is refused here, before any name lookup.
  if (!kind_at->value.is_string()) return fail(err::invalid_type(Unexpected::of(kind_at->value), "variant identifier"));
  auto idx = detail::match_variant(Identifier{kind_at->value.as_string(), std::nullopt}, evidence::kArtifactKindNames);
  if (!idx) return fail(std::move(idx.error()));
  // The matched index is cast straight to the enum, which is correct only while the names array
  // and the enum share their order.
  out.artifact.kind = static_cast<ArtifactKind>(*idx);
  // Removing "kind" leaves only the record's own members, so the record reader does not see it as
  // an unknown field.
  members.erase(kind_at);

  evidence::Artifact& a = out.artifact;
  switch (a.kind) {
    case ArtifactKind::Case: return from_content(rest, a.case_);
    case ArtifactKind::DecisionRequest: return from_content(rest, a.decision_request);
    case ArtifactKind::DecisionProposal: return from_content(rest, a.decision_proposal);
    case ArtifactKind::HumanDecision: return from_content(rest, a.human_decision);
    case ArtifactKind::AutomatedDecision: return from_content(rest, a.automated_decision);
    case ArtifactKind::ApprovalReceipt: return from_content(rest, a.approval_receipt);
    case ArtifactKind::PresentationMap: return from_content(rest, a.presentation_map);
    case ArtifactKind::ExecutionAudit: return from_content(rest, a.execution_audit);
    // A next action is nested: the object must hold only the member "action", for example
    // {"schema":…,"kind":"next_action","action":{…}}. Any other key fails as unknown, and an
    // object with no "action" fails as missing.
    case ArtifactKind::NextAction:
      for (const auto& m : members)
        if (m.key != "action") return fail(err::unknown_field(m.key, evidence::kActionKeys));
      if (members.empty()) return fail(err::missing_field("action"));
      return from_content(members.front().value, a.next_action);
  }
  return {};
}

namespace {
// The record's own members, flattened into the enclosing object.
template <class R>
void write_members(Writer& w, const R& record) {
  // Writes the record's fields into the object already opened by the caller, with no nested object
  // of their own. The const_cast is needed because describe takes a mutable reference, since the
  // same template also serves reading.
  detail::TextFields fields(w);
  describe(fields, const_cast<R&>(record));
}
}  // namespace

void Codec<evidence::Document>::write(Writer& w, const evidence::Document& v) {
  // Members are written as "schema", then "kind", then the record, so the output order is fixed
  // whatever order the input had.
  w.begin_object();
  w.key("schema");
  w.string(v.schema);
  w.key("kind");
  w.string(evidence::kArtifactKindNames[static_cast<size_t>(v.artifact.kind)]);
  const evidence::Artifact& a = v.artifact;
  switch (a.kind) {
    case ArtifactKind::Case: write_members(w, a.case_); break;
    case ArtifactKind::DecisionRequest: write_members(w, a.decision_request); break;
    case ArtifactKind::DecisionProposal: write_members(w, a.decision_proposal); break;
    case ArtifactKind::HumanDecision: write_members(w, a.human_decision); break;
    case ArtifactKind::AutomatedDecision: write_members(w, a.automated_decision); break;
    case ArtifactKind::ApprovalReceipt: write_members(w, a.approval_receipt); break;
    case ArtifactKind::PresentationMap: write_members(w, a.presentation_map); break;
    case ArtifactKind::ExecutionAudit: write_members(w, a.execution_audit); break;
    case ArtifactKind::NextAction:
      w.key("action");
      Codec<evidence::action::NextAction>::write(w, a.next_action);
      break;
  }
  w.end_object();
}

}  // namespace quorvex::json

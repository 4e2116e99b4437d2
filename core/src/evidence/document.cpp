#include "evidence/document.hpp"

#include <algorithm>
#include <array>

#include "evidence_quality/evidence_quality.hpp"

namespace quorvex::evidence {

namespace {
constexpr std::string_view kUnsupportedSchema = "unsupported evidence schema";
constexpr std::string_view kAuditIdentities = "actual provider and model identities are required";
constexpr std::array<std::string_view, 1> kActionKeys = {"action"};

std::string_view string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  return m && m->is_string() ? std::string_view(m->as_string()) : std::string_view{};
}

// The execution audit rule: provider and model identities, and a ledger path
// of the artifact path form.
ContractStatus validate_audit(const json::Value& audit) {
  const json::Value* provider = audit.find("provider");
  const bool identified = provider && !string_member(*provider, "provider").empty() &&
                          !string_member(*provider, "model").empty();
  if (auto s = require(identified, kAuditIdentities); !s) return s;
  const json::Value* ledger = audit.find("ledger");
  case_::ArtifactRef ref;
  ref.path = ledger ? std::string(string_member(*ledger, "path")) : std::string();
  return ref.validate();
}
}  // namespace

Document Document::of_case(case_::EvidenceCase c) {
  Document d;
  d.artifact.kind = ArtifactKind::Case;
  d.artifact.case_ = std::move(c);
  return d;
}

ContractResult<Document> Document::read(const std::filesystem::path& path) {
  // Bounded before it is parsed: past the record limit nothing of the rest is read.
  auto bytes = evidence_quality::read_named(path, evidence_quality::kRecordByteLimit);
  if (!bytes) {
    return std::unexpected(ContractError::io(evidence_quality::read_failure(bytes.error())));
  }
  return read_bytes(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

ContractResult<Document> Document::read_bytes(std::string_view bytes) {
  if (auto u = canonical::decode::Unique::check(bytes); !u) return std::unexpected(ContractError::json(u.error()));
  Document doc;
  if (auto st = json::from_text(bytes, doc); !st) return std::unexpected(ContractError::json(st.error()));
  if (auto v = doc.validate(); !v) return std::unexpected(std::move(v.error()));
  return doc;
}

ContractStatus Document::validate() const {
  if (auto s = require(schema == kEvidenceSchema, kUnsupportedSchema); !s) return s;
  switch (artifact.kind) {
    case ArtifactKind::Case: return artifact.case_.validate();
    case ArtifactKind::ExecutionAudit: return validate_audit(artifact.record);
    default: return {};
  }
}

std::string Document::to_pretty() const { return json::to_pretty(*this); }

}  // namespace quorvex::evidence

namespace quorvex::json {

using evidence::ArtifactKind;

JsonStatus Codec<evidence::Document>::read(Reader& r, evidence::Document& out) {
  out = evidence::Document{};
  bool have_schema = false;
  Value rest = Value::object();
  auto st = r.read_map("struct Document", [&](MapAccess& m) -> JsonStatus {
    std::string key;
    for (;;) {
      auto more = m.next_key(key);
      if (!more) return fail(std::move(more.error()));
      if (!*more) return {};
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
  if (!kind_at->value.is_string()) return fail(err::invalid_type(Unexpected::of(kind_at->value), "variant identifier"));
  auto idx = detail::match_variant(Identifier{kind_at->value.as_string(), std::nullopt}, evidence::kArtifactKindNames);
  if (!idx) return fail(std::move(idx.error()));
  out.artifact.kind = static_cast<ArtifactKind>(*idx);
  members.erase(kind_at);

  switch (out.artifact.kind) {
    case ArtifactKind::Case:
      return from_content(rest, out.artifact.case_);
    case ArtifactKind::NextAction: {
      for (const auto& m : members)
        if (m.key != "action") return fail(err::unknown_field(m.key, evidence::kActionKeys));
      if (members.empty()) return fail(err::missing_field("action"));
      evidence::case_::NextAction action;
      if (auto a = from_content(members.front().value, action); !a) return a;
      out.artifact.record = std::move(action.value);
      return {};
    }
    default:
      out.artifact.record = std::move(rest);
      return {};
  }
}

void Codec<evidence::Document>::write(Writer& w, const evidence::Document& v) {
  w.begin_object();
  w.key("schema");
  w.string(v.schema);
  w.key("kind");
  w.string(evidence::kArtifactKindNames[static_cast<size_t>(v.artifact.kind)]);
  switch (v.artifact.kind) {
    case ArtifactKind::Case: {
      detail::TextFields fields(w);
      describe(fields, const_cast<evidence::case_::EvidenceCase&>(v.artifact.case_));
      break;
    }
    case ArtifactKind::NextAction:
      w.key("action");
      w.value(v.artifact.record);
      break;
    default:
      for (const auto& m : v.artifact.record.as_object()) {
        w.key(m.key);
        w.value(m.value);
      }
  }
  w.end_object();
}

}  // namespace quorvex::json

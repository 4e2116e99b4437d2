/*
 * Computes a decision request's content digest and checks its rules, first on their own and then
 * against an evidence case. `identity` builds a JSON object of every field but `request_id` and
 * digests it canonically. `validate` recomputes that digest and compares it before any other rule,
 * then walks the remaining rules in a fixed order and returns the first failure. `validate_for`
 * runs `validate`, then checks that the case is the one named and still matches its own identity,
 * that the intent references agree, and that each request fact appears among the case's facts.
 */
#include "evidence/request.hpp"

#include <algorithm>

#include "evidence/case.hpp"

namespace quorvex::evidence::request {

namespace msg {
// Failure texts, one per rule; `validate_for` reuses kDifferentCase both for a mismatched case_id
// and for a case whose id no longer matches its recomputed identity.
constexpr std::string_view kStale = "stale request_id";
constexpr std::string_view kQuestion = "question identity and text are required";
constexpr std::string_view kDuplicateId = "empty or duplicate evidence ID";
constexpr std::string_view kClosedChoice = "closed questions must include abstain and another answer";
constexpr std::string_view kEncoderAndBound = "encoder version and answer bound are required";
constexpr std::string_view kObservationInFacts = "model observations belong in observations";
constexpr std::string_view kObservationAttribution = "observations need model attribution";
constexpr std::string_view kObservationReference = "unknown request observation reference";
constexpr std::string_view kProviderIdentities = "actual provider and model identities are required";
constexpr std::string_view kRubricVersion = "observation rubric version is required";
constexpr std::string_view kObservationIdentity = "enriched requests require actual observation identity";
constexpr std::string_view kDifferentCase = "request refers to a stale or different case";
constexpr std::string_view kIntentReference = "request intent reference differs from the case";
constexpr std::string_view kFactDiffers = "request fact differs from the case";
}  // namespace msg

namespace {

// Compared exactly, with no trimming or case folding, against each offered answer.
constexpr std::string_view kAbstain = "abstain";

// Builds a JSON array of the facts' semantic forms in list order, so only those forms, not the
// full fact records, feed the request digest.
json::Value semantic_forms(const std::vector<Fact>& facts) {
  json::Value out = json::Value::array();
  for (const auto& f : facts) out.push_back(f.semantic());
  return out;
}

bool is_observation(const Fact& f) { return f.source == case_::FactSource::ModelObservation; }

}  // namespace

ContractResult<Digest> DecisionRequest::identity() const {
  json::Value e = json::Value::object();
  e.insert("encoder_version", json::Value(evidence.encoder_version));
  e.insert("facts", semantic_forms(evidence.facts));
  e.insert("observations", semantic_forms(evidence.observations));
  e.insert("intent_ref", json::to_value(evidence.intent_ref));
  e.insert("missing", json::to_value(evidence.missing));
  e.insert("observation_context", json::to_value(evidence.observation_context));
  e.insert("presentation_identity", json::Value(evidence.presentation_identity.text()));

  // case_id enters as text, and request_id is left out, so the digest can be compared against the
  // stored request_id.
  json::Value id = json::Value::object();
  id.insert("case_id", json::Value(case_id.text()));
  id.insert("question", json::to_value(question));
  id.insert("evidence", std::move(e));
  id.insert("constraints", json::to_value(constraints));
  id.insert("policy", json::to_value(policy));
  return canonical::digest(id);
}

ContractStatus DecisionRequest::validate() const {
  // The digest check runs first: an error from computing the identity is passed on unchanged, and
  // any edited field makes request_id stale before the other rules are tried.
  auto id = identity();
  if (!id) return std::unexpected(std::move(id.error()));
  if (auto s = require(request_id == *id, msg::kStale); !s) return s;
  if (auto s = require(!question.id.empty() && !case_::is_blank(question.text), msg::kQuestion); !s) return s;
  if (auto s = case_::unique(question.answers); !s) return s;
  // Duplicates were already refused above, so two or more answers including abstain means at least
  // one other answer; e.g. {"yes","abstain"} passes, while {"abstain"} or {"yes","no"} fails.
  const bool closed = question.answers.size() >= 2 && std::ranges::find(question.answers, kAbstain) !=
                                                          question.answers.end();
  if (auto s = require(closed, msg::kClosedChoice); !s) return s;
  if (auto s = require(!evidence.encoder_version.empty() && constraints.max_reason_chars > 0, msg::kEncoderAndBound);
      !s)
    return s;
  {
    // Facts and observations share one id space, so an observation may not reuse a fact's id.
    std::vector<std::string_view> ids;
    for (const auto& f : evidence.facts) ids.push_back(f.id);
    for (const auto& o : evidence.observations) ids.push_back(o.id);
    if (auto s = case_::unique(ids); !s) return s;
  }
  for (const auto& f : evidence.facts)
    if (auto s = f.validate(); !s) return s;
  for (const auto& o : evidence.observations)
    if (auto s = o.validate(); !s) return s;
  // Each list holds only its own source: no fact may carry the model-observation source, and every
  // observation must.
  if (auto s = require(std::ranges::none_of(evidence.facts, is_observation), msg::kObservationInFacts); !s) return s;
  if (auto s = require(std::ranges::all_of(evidence.observations, is_observation), msg::kObservationAttribution); !s)
    return s;
  // Each observation ref of a fact must name an observation carried in this request.
  for (const auto& f : evidence.facts)
    for (const auto& ref : f.observation_refs) {
      const bool known = std::ranges::any_of(evidence.observations, [&](const Fact& o) { return o.id == ref; });
      if (auto s = require(known, msg::kObservationReference); !s) return s;
    }
  if (const auto& context = evidence.observation_context) {
    if (auto s = require(context->extractor.is_identified(), msg::kProviderIdentities); !s) return s;
    if (auto s = require(!context->rubric_version.empty(), msg::kRubricVersion); !s) return s;
  }
  // Observations require a context, but a context with no observations is accepted.
  return require(evidence.observations.empty() || evidence.observation_context.has_value(),
                 msg::kObservationIdentity);
}

ContractStatus DecisionRequest::validate_for(const case_::EvidenceCase& c) const {
  if (auto s = validate(); !s) return s;
  if (auto s = require(case_id == c.case_id, msg::kDifferentCase); !s) return s;
  auto current = c.identity();
  if (!current) return std::unexpected(std::move(current.error()));
  if (auto s = require(c.case_id == *current, msg::kDifferentCase); !s) return s;
  // With an available intent the request must cite exactly that intent's id; without one it must
  // cite none.
  const bool intent_matches = c.intent.is_available()
                                  ? evidence.intent_ref.has_value() && *evidence.intent_ref == c.intent.value.id
                                  : !evidence.intent_ref.has_value();
  if (auto s = require(intent_matches, msg::kIntentReference); !s) return s;
  // Facts match by semantic form against any case fact; observations are not checked against the
  // case here.
  for (const auto& f : evidence.facts) {
    const json::Value form = f.semantic();
    const bool found = std::ranges::any_of(c.facts, [&](const Fact& k) { return k.semantic() == form; });
    if (auto s = require(found, msg::kFactDiffers); !s) return s;
  }
  return {};
}

}  // namespace quorvex::evidence::request

/*
 * Validates decision proposals. It checks that the id is the canonical digest of the proposal's
 * content, checks the proposal's own rules, and checks the proposal against the decision request
 * it answers. It also derives whether the cited evidence depends on model observations and
 * requires the stored flag to agree. validate_for runs validate first and then the request's own
 * validation.
 */
#include "evidence/proposal.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

namespace quorvex::evidence::proposal {

namespace msg {
constexpr std::string_view kStale = "stale proposal_id";
constexpr std::string_view kDifferentResponse = "proposal response has a different request";
constexpr std::string_view kProviderIdentities = "actual provider and model identities are required";
constexpr std::string_view kProbabilityValue = "invalid probability value";
constexpr std::string_view kProbabilitySum = "probabilities must sum to one";
constexpr std::string_view kDifferentRequest = "proposal refers to a different request or case";
constexpr std::string_view kOutsideChoices = "answer is outside the closed choice set";
constexpr std::string_view kProbabilityChoices = "probability choices differ from request answers";
constexpr std::string_view kExplanationBound = "answer explanation exceeds its bound";
constexpr std::string_view kCitations = "answer needs evidence citations";
constexpr std::string_view kUnknownCitation = "unknown evidence citation {}";
constexpr std::string_view kDependencyFlag = "incorrect observation-dependency flag";
}  // namespace msg

namespace {

constexpr std::string_view kAbstain = "abstain";
// The allowed gap between the probability sum and one. For example, a sum of 0.9999995 passes and
// 0.9999 fails.
constexpr double kSumTolerance = 0.000001;

// Unicode scalar values of UTF-8 text: the bytes that do not continue a
// sequence.
std::uint64_t code_points(std::string_view text) {
  // Counts every byte that is not a continuation byte of the form 10xxxxxx. "é" (C3 A9) counts 1
  // and "ab" counts 2.
  return static_cast<std::uint64_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

ContractResult<Digest> DecisionProposal::identity() const {
  // The provider enters the identity only as its identity, the payload and response digests, and
  // the execution reference's digest, or null when there is none.
  json::Value audit = json::Value::object();
  audit.insert("identity", json::to_value(provider.identity));
  audit.insert("payload_sha256", json::Value(provider.payload_sha256.text()));
  audit.insert("response_sha256", json::Value(provider.response_sha256.text()));
  audit.insert("execution_ref",
               provider.execution_ref ? json::Value(provider.execution_ref->sha256.text()) : json::Value());

  json::Value id = json::Value::object();
  id.insert("case_id", json::Value(case_id.text()));
  id.insert("request_id", json::Value(request_id.text()));
  id.insert("response", json::to_value(response));
  id.insert("provider", std::move(audit));
  return canonical::digest(id);
}

ContractStatus DecisionProposal::validate() const {
  auto id = identity();
  if (!id) return std::unexpected(std::move(id.error()));
  // Staleness is checked first, so any edit to a digested field reports only as a stale
  // proposal_id.
  if (auto s = require(proposal_id == *id, msg::kStale); !s) return s;
  if (auto s = require(response.request_id == request_id && !response.answer.empty(), msg::kDifferentResponse); !s)
    return s;
  if (auto s = require(provider.identity.is_identified(), msg::kProviderIdentities); !s) return s;
  if (provider.execution_ref)
    if (auto s = provider.execution_ref->validate(); !s) return s;
  if (const auto& p = response.probabilities) {
    // An empty probability map fails here. So does any value that is NaN, infinite, negative or
    // above 1.
    const bool in_range =
        !p->empty() && std::ranges::all_of(*p, [](const auto& kv) {
          return std::isfinite(kv.second) && kv.second >= 0.0 && kv.second <= 1.0;
        });
    if (auto s = require(in_range, msg::kProbabilityValue); !s) return s;
    double sum = 0.0;
    for (const auto& [answer, value] : *p) sum += value;
    // For example, {"yes":0.7,"no":0.3} passes, while {"yes":0.7,"no":0.2} sums to 0.9 and fails.
    if (auto s = require(std::fabs(sum - 1.0) <= kSumTolerance, msg::kProbabilitySum); !s) return s;
  }
  return {};
}

ContractResult<bool> observation_dependency(const request::DecisionRequest& request,
                                            std::span<const std::string> cited) {
  // An empty citation list yields false. A cited observation sets the result to true, and a cited
  // fact adds its own flag.
  bool depends = false;
  for (const auto& id : cited) {
    auto named = [&](const case_::Fact& f) { return f.id == id; };
    if (std::ranges::any_of(request.evidence.observations, named)) {
      depends = true;
      continue;
    }
    auto fact = std::ranges::find_if(request.evidence.facts, named);
    // An id that names neither an observation nor a fact fails with the quoted id, even when an
    // earlier citation has already set the result.
    if (fact == request.evidence.facts.end())
      return std::unexpected(
          ContractError::invalid(fmt::format(fmt::runtime(msg::kUnknownCitation), json::text::quoted(id))));
    depends = depends || fact->depends_on_model_observation;
  }
  return depends;
}

ContractStatus DecisionProposal::validate_for(const request::DecisionRequest& request) const {
  if (auto s = validate(); !s) return s;
  if (auto s = request.validate(); !s) return s;
  if (auto s = require(case_id == request.case_id && request_id == request.request_id, msg::kDifferentRequest); !s)
    return s;
  const auto& answers = request.question.answers;
  if (auto s = require(std::ranges::find(answers, response.answer) != answers.end(), msg::kOutsideChoices); !s)
    return s;
  if (const auto& p = response.probabilities) {
    // The answers are compared as sets, so repeated answers collapse. The probability keys must
    // then match that set exactly: for answers {yes, no}, a map with only "yes" fails.
    const std::set<std::string> choices(answers.begin(), answers.end());
    std::set<std::string> keys;
    for (const auto& [answer, value] : *p) keys.insert(answer);
    if (auto s = require(keys == choices, msg::kProbabilityChoices); !s) return s;
  }
  // The note is bounded in code points rather than bytes, as counted by code_points.
  if (auto s = require(code_points(response.note) <= request.constraints.max_reason_chars, msg::kExplanationBound);
      !s)
    return s;
  if (request.constraints.required_citations)
    if (auto s = require(response.answer == kAbstain || !response.evidence_ids.empty(), msg::kCitations); !s) return s;
  auto depends = observation_dependency(request, response.evidence_ids);
  if (!depends) return std::unexpected(std::move(depends.error()));
  // The stored flag must equal the value derived from the citations. Citing an observation while
  // the flag is false fails.
  return require(response.depends_on_model_observation == *depends, msg::kDependencyFlag);
}

std::string compact_list(const std::vector<DecisionProposal>& proposals) { return json::to_compact(proposals); }

}  // namespace quorvex::evidence::proposal

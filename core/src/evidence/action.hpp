#pragma once
// Next actions an agent may take on an evidence case, and the audit of one
// execution of a model provider. Both are read, validated and written back;
// this system plans no action and runs none: an action's `cli_argv` and `cwd`
// are checked as data and never executed.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "evidence/case_records.hpp"
#include "evidence/error.hpp"
#include "evidence/request.hpp"
#include "json.hpp"

namespace quorvex::evidence::action {

using canonical::Digest;
using case_::ArtifactRef;

enum class ActionKind {
  InspectEvidence,
  CollectMissingEvidence,
  RepairCapture,
  RequestVision,
  RequestHuman,
  RetryAt,
  PrepareBaselineChange,
  None,
};
inline constexpr std::string_view kActionKindNames[] = {
    "inspect_evidence", "collect_missing_evidence", "repair_capture",          "request_vision",
    "request_human",    "retry_at",                 "prepare_baseline_change", "none"};
constexpr std::span<const std::string_view> enum_names(ActionKind) { return kActionKindNames; }

enum class Requirement { HumanDecision, NetworkAuthorization, CaptureExecution };
inline constexpr std::string_view kRequirementNames[] = {"human_decision", "network_authorization",
                                                         "capture_execution"};
constexpr std::span<const std::string_view> enum_names(Requirement) { return kRequirementNames; }

enum class Tool { Measure, Inspect, Evidence, Review, Propose, AskHuman };
inline constexpr std::string_view kToolNames[] = {"quorvex_measure", "quorvex_inspect", "quorvex_evidence",
                                                  "quorvex_review",  "quorvex_propose", "quorvex_ask_human"};
constexpr std::span<const std::string_view> enum_names(Tool) { return kToolNames; }

enum class PolicyResult { Allowed, Denied, Unknown };
inline constexpr std::string_view kPolicyResultNames[] = {"allowed", "denied", "unknown"};
constexpr std::span<const std::string_view> enum_names(PolicyResult) { return kPolicyResultNames; }

// The tool's arguments. Optional texts, the digest and the time are written
// only when present, `include_images` only when true, `artifact` always.
struct ActionArguments {
  std::optional<std::string> operation;
  std::optional<ArtifactRef> artifact;
  std::optional<std::string> entry;
  bool include_images = false;
  std::optional<Digest> request_id;
  std::optional<std::uint64_t> retry_unix_ms;
  friend bool operator==(const ActionArguments&, const ActionArguments&) = default;
};

template <class V>
void describe(V& v, ActionArguments& a) {
  using json::opt::defaulted;
  using json::opt::skip_if_none;
  v.name("ActionArguments");
  v.field("operation", a.operation, skip_if_none);
  v.field("artifact", a.artifact);
  v.field("entry", a.entry, skip_if_none);
  v.field("include_images", a.include_images, defaulted, [](bool set) { return !set; });
  v.field("request_id", a.request_id, skip_if_none);
  v.field("retry_unix_ms", a.retry_unix_ms, skip_if_none);
}

struct NextAction {
  std::string id;
  ActionKind kind = ActionKind::InspectEvidence;
  std::string reason_code;
  std::uint32_t priority = 0;
  std::vector<Requirement> requires_;
  std::optional<Tool> tool;
  ActionArguments arguments;
  std::vector<std::string> cli_argv;
  std::optional<std::string> cwd;
  Digest expected_case_id;

  // The action's own rules, in order.
  ContractStatus validate() const;
  // `validate`, then `expected_case_id` must be the given case id.
  ContractStatus validate_for(const Digest& case_id) const;

  friend bool operator==(const NextAction&, const NextAction&) = default;
};

template <class V>
void describe(V& v, NextAction& a) {
  v.name("NextAction");
  v.field("id", a.id);
  v.field("kind", a.kind);
  v.field("reason_code", a.reason_code);
  v.field("priority", a.priority);
  v.field("requires", a.requires_);
  v.field("tool", a.tool);
  v.field("arguments", a.arguments);
  v.field("cli_argv", a.cli_argv);
  v.field("cwd", a.cwd, json::opt::skip_if_none);
  v.field("expected_case_id", a.expected_case_id);
}

// One execution of a model provider for a case. Its rules are applied by the
// evidence document's validation.
struct ExecutionAudit {
  Digest case_id;
  std::optional<Digest> request_id;
  request::ProviderIdentity provider;
  Digest payload_sha256;
  std::vector<std::string> source_roots;
  PolicyResult policy_result = PolicyResult::Unknown;
  ArtifactRef ledger;
  friend bool operator==(const ExecutionAudit&, const ExecutionAudit&) = default;
};

template <class V>
void describe(V& v, ExecutionAudit& a) {
  v.name("ExecutionAudit");
  v.field("case_id", a.case_id);
  v.field("request_id", a.request_id);
  v.field("provider", a.provider);
  v.field("payload_sha256", a.payload_sha256);
  v.field("source_roots", a.source_roots);
  v.field("policy_result", a.policy_result);
  v.field("ledger", a.ledger);
}

}  // namespace quorvex::evidence::action

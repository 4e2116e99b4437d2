/*
 * Checks one NextAction record, first against its own rules and then against the case it belongs
 * to. validate tests its rules in a fixed order and returns the first failure's message.
 * validate_for runs validate before the case-id check, so a record that breaks both kinds of rule
 * reports its own rule rather than "stale expected_case_id".
 */
#include "evidence/action.hpp"

#include <algorithm>
#include <optional>

namespace quorvex::evidence::action {

namespace msg {
constexpr std::string_view kIdentityAndReason = "actions need identity and reason";
constexpr std::string_view kCliArgv = "CLI action must be an argument array starting with quorvex";
constexpr std::string_view kAuthority = "action omits required authority";
constexpr std::string_view kRetryTime = "retry_at needs a retry time";
constexpr std::string_view kNoneExecutable = "none cannot be executable";
constexpr std::string_view kStaleCase = "stale expected_case_id";
}  // namespace msg

namespace {

constexpr std::string_view kProgram = "quorvex";

// The authority an action kind needs in `requires`, if any.
std::optional<Requirement> required_authority(ActionKind kind) {
  // Only three kinds name an authority. For example, a RequestVision action passes only when
  // requires_ lists NetworkAuthorization, while InspectEvidence or RetryAt need nothing in
  // requires_.
  switch (kind) {
    case ActionKind::RepairCapture: return Requirement::CaptureExecution;
    case ActionKind::RequestVision: return Requirement::NetworkAuthorization;
    case ActionKind::PrepareBaselineChange: return Requirement::HumanDecision;
    default: return std::nullopt;
  }
}

}  // namespace

ContractStatus NextAction::validate() const {
  if (auto s = require(!id.empty() && !reason_code.empty(), msg::kIdentityAndReason); !s) return s;
  if (arguments.artifact)
    if (auto s = arguments.artifact->validate(); !s) return s;
  // An empty argv is allowed. Otherwise it needs the program name first plus at least one
  // argument, so {"quorvex"} alone fails, and so does {"other", "x"}.
  if (auto s = require(cli_argv.empty() || (cli_argv.size() >= 2 && cli_argv.front() == kProgram), msg::kCliArgv); !s)
    return s;
  if (auto needed = required_authority(kind))
    if (auto s = require(std::ranges::find(requires_, *needed) != requires_.end(), msg::kAuthority); !s) return s;
  if (kind == ActionKind::RetryAt)
    if (auto s = require(arguments.retry_unix_ms.has_value(), msg::kRetryTime); !s) return s;
  // A None action must carry neither an argv nor a tool.
  if (kind == ActionKind::None)
    if (auto s = require(cli_argv.empty() && !tool.has_value(), msg::kNoneExecutable); !s) return s;
  return {};
}

ContractStatus NextAction::validate_for(const Digest& case_id) const {
  if (auto s = validate(); !s) return s;
  return require(expected_case_id == case_id, msg::kStaleCase);
}

}  // namespace quorvex::evidence::action

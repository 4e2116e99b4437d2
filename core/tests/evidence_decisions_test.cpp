// Review bindings, human and automated decisions, approval receipts,
// presentation maps, next actions and execution audits: rule order, reading
// refusals, written forms, and the case rules that bind review records.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "evidence/action.hpp"
#include "evidence/document.hpp"
#include "evidence/human.hpp"
#include "evidence_support.hpp"

namespace quorvex::evidence {
namespace {

using canonical::Digest;
using case_::Availability;
using testing::After;
using testing::at_path;
using testing::digest_of;
using testing::edited;
using testing::Workflow;
using testing::WorkflowRule;

// Checks, one rule at a time, how decision records validate and how they are written and read:
// human and automated decisions with their bindings, approval receipts, presentation maps, next
// actions and execution audits, plus the case rules that tie them together. Most tests start from
// testing::workflow(), apply one labelled edit per row, and compare the first failing rule's
// message. A row that breaks two rules therefore pins which rule is checked first. Reading tests
// edit the JSON of a written Document and match the error prefix, which separates decoding errors
// ("evidence JSON: ") from rule failures ("invalid evidence: "). kPath is the message shared by
// every artifact path check.
const std::string kPath = "artifact paths must be nonempty and use / separators";

// ---- review binding and human decisions ---------------------------------------------

TEST(HumanDecisionRules, OwnRulesInOrder) {
  using R = WorkflowRule;
  // Each row gives an edit, the expected first failure and, where set, After::Nothing, which
  // leaves the record without a restamp so its stored id no longer matches the edited content.
  // Rows that still pass that way show which fields sit outside the identity: the timestamp and
  // the reviewed content path.
  const std::vector<R> rules = {
      {"as built", [](Workflow&) {}, ""},
      {"stale id before an empty path",
       [](Workflow& w) {
         // The empty path alone would fail kPath, but the stale id is reported instead, so the
         // identity check runs before any path rule.
         w.human.binding.reviewed_content.path.clear();
         w.human.note = "edited";
       },
       "stale human decision", After::Nothing},
      {"note edited", [](Workflow& w) { w.human.note = "x"; }, "stale human decision", After::Nothing},
      {"channel edited", [](Workflow& w) { w.human.channel = human::Channel::Workbench; }, "stale human decision",
       After::Nothing},
      {"deletions edited", [](Workflow& w) { w.human.approve_deletions = true; }, "stale human decision",
       After::Nothing},
      {"reviewer edited", [](Workflow& w) { w.human.exposure.reviewer.reset(); }, "stale human decision",
       After::Nothing},
      {"input digest edited", [](Workflow& w) { w.human.binding.input_hashes.begin()->second = digest_of("x"); },
       "stale human decision", After::Nothing},
      {"timestamp edited", [](Workflow& w) { w.human.timestamp_unix_ms = 7; }, "", After::Nothing},
      {"timestamp removed", [](Workflow& w) { w.human.timestamp_unix_ms.reset(); }, "", After::Nothing},
      {"reviewed content moved", [](Workflow& w) { w.human.binding.reviewed_content.path = "moved/page.html"; }, "",
       After::Nothing},
      {"empty reviewed path", [](Workflow& w) { w.human.binding.reviewed_content.path.clear(); }, kPath},
      {"backslash reviewed path", [](Workflow& w) { w.human.binding.reviewed_content.path = "r\\p.html"; }, kPath},
      {"no input hashes", [](Workflow& w) { w.human.binding.input_hashes.clear(); },
       "human decision needs input hashes and scope"},
      {"exclusions without entries",
       [](Workflow& w) {
         // Exclusions cannot stand in for entries: with no scope entries the binding fails the
         // same rule as missing input hashes.
         w.human.binding.scope.entries.clear();
         w.human.binding.scope.exclusions = {"a.png"};
       },
       "human decision needs input hashes and scope"},
      {"mapping access missing, blank reason",
       [](Workflow& w) { w.human.exposure.mapping_access = Availability<bool>::missing("   "); },
       "missing evidence needs a reason"},
      {"implementation context unavailable, empty reason",
       [](Workflow& w) {
         // Unavailable with an empty reason fails just like missing with a blank one. In either
         // state the reason must hold more than whitespace, while available(false) needs no reason
         // at all.
         w.human.exposure.implementation_context.state = case_::AvailabilityState::Unavailable;
         w.human.exposure.implementation_context.reason.clear();
       },
       "missing evidence needs a reason"},
      {"available false passes",
       [](Workflow& w) { w.human.exposure.implementation_context = Availability<bool>::available(false); }, ""},
  };
  // Only the record's own rules run here; no case is consulted.
  testing::check_workflow_rules(rules, [](const Workflow& w) { return w.human.validate(); });
}

TEST(HumanDecisionRules, BindingAgainstTheCase) {
  using R = WorkflowRule;
  // validate_for runs the own rules first and then compares the binding with the case from
  // filled(). Case id, input hashes and scope must equal the case exactly, and every request id
  // must name a known request.
  const std::vector<R> rules = {
      {"as built", [](Workflow&) {}, ""},
      {"own rules first", [](Workflow& w) { w.human.binding.case_id = digest_of("other"); }, "stale human decision",
       After::Nothing},
      {"path rule before the case", [](Workflow& w) {
         // Both the backslash path and the foreign case id are wrong, and kPath is reported, so
         // path checks precede the case comparison.
         w.human.binding.reviewed_content.path = "a\\b";
         w.human.binding.case_id = digest_of("other");
       }, kPath},
      {"bound to another case", [](Workflow& w) { w.human.binding.case_id = digest_of("other"); },
       "stale review case"},
      {"case no longer current", [](Workflow& w) { w.kase.limits.push_back("edited"); }, "stale review case"},
      {"one input more",
       [](Workflow& w) { w.human.binding.input_hashes.emplace("baseline:a.png", digest_of("b")); },
       "review input hashes or scope differ"},
      {"one input fewer", [](Workflow& w) {
         // The case gains a second input, baseline:a.png, and is restamped, and the binding moves
         // to the new case id. That lets the case-id check pass, so only the missing baseline hash
         // is left to fail.
         w.human.binding.input_hashes.clear();
         w.kase.inputs.push_back(w.kase.inputs[0]);
         w.kase.inputs[1].id = "baseline:a.png";
         ASSERT_TRUE(w.kase.refresh_id());
         w.human.binding.case_id = w.kase.case_id;
         w.human.binding.input_hashes.emplace("capture:a.png", w.kase.inputs[0].content.sha256);
       }, "review input hashes or scope differ"},
      {"another digest", [](Workflow& w) { w.human.binding.input_hashes.begin()->second = digest_of("x"); },
       "review input hashes or scope differ"},
      {"other exclusions", [](Workflow& w) { w.human.binding.scope.exclusions = {"skip.png"}; },
       "review input hashes or scope differ"},
      {"same entries in another order",
       [](Workflow& w) {
         // Scope entries are compared as ordered lists: the same two names in another order count
         // as a different scope.
         w.kase.scope.entries = {"a.png", "b.png"};
         ASSERT_TRUE(w.kase.refresh_id());
         w.human.binding.case_id = w.kase.case_id;
         w.human.binding.scope.entries = {"b.png", "a.png"};
       },
       "review input hashes or scope differ"},
      {"unknown question", [](Workflow& w) { w.human.binding.request_ids.push_back(digest_of("q")); },
       "review refers to an unknown question instance", After::Stamp},
      {"no request ids", [](Workflow& w) { w.human.binding.request_ids.clear(); }, "", After::Stamp},
      {"known request twice",
       [](Workflow& w) { w.human.binding.request_ids.push_back(w.human.binding.request_ids[0]); }, "", After::Stamp},
  };
  // filled() supplies the requests that request ids are checked against. An empty request list
  // passes, and so does a known id listed twice.
  testing::check_workflow_rules(rules, [](const Workflow& w) { return w.human.validate_for(w.filled()); });

  // A nonempty request list fails on a case without requests.
  const Workflow w = testing::workflow();
  // The plain w.kase has no requests, so the decision's own request id is unknown there.
  testing::expect_rule(w.human.validate_for(w.kase), "review refers to an unknown question instance");
}

TEST(ReviewBinding, EqualityAndIdentityForm) {
  // Equality covers the reviewed content path but the identity value does not: moving the page
  // changes == and leaves the identity untouched.
  const Workflow w = testing::workflow();
  human::ReviewBinding moved = w.human.binding;
  moved.reviewed_content.path = "elsewhere.html";
  EXPECT_NE(moved, w.human.binding);
  EXPECT_EQ(moved.identity_value(), w.human.binding.identity_value());
  // In the canonical identity form the reviewed content is written as its digest alone. The scope
  // keeps both of its lists, and an empty exclusions list is written as [] rather than left out.
  const std::string form = json::write_canonical(w.human.binding.identity_value());
  EXPECT_NE(form.find(fmt::format("\"reviewed_content\":\"{}\"", digest_of("page").text())), std::string::npos)
      << form;
  EXPECT_NE(form.find("\"scope\":{\"entries\":[\"a.png\"],\"exclusions\":[]}"), std::string::npos);
}

// ---- automated decisions --------------------------------------------------------------

TEST(AutomatedDecisionRules, RulesInOrderIdentityLast) {
  using R = WorkflowRule;
  // Builds an edit that changes only the authority level, so each row that uses it varies that one
  // field.
  auto level = [](human::AuthorityLevel l) { return [l](Workflow& w) { w.automated.authority.level = l; }; };
  // Authority checks run before the stale-id check: a Cli level fails even without a restamp. A
  // policy id of only spaces and a tab fails, while one padded with spaces passes, so the rule
  // asks for non-blank text and leaves padding alone. Any evidence digest other than the one the
  // record expects fails the same rule as a blank policy id.
  const std::vector<R> rules = {
      {"as built", [](Workflow&) {}, ""},
      {"cli authority before a stale id", level(human::AuthorityLevel::Cli),
       "automated record needs automated authority", After::Nothing},
      {"human authority", level(human::AuthorityLevel::Human), "automated record needs automated authority"},
      {"blank policy id", [](Workflow& w) { w.automated.authority.policy_id = " \t "; },
       "automated authority needs a policy ID and the exact evidence digest"},
      {"policy id with surrounding spaces", [](Workflow& w) { w.automated.authority.policy_id = " p "; }, ""},
      {"evidence digest of another case", [](Workflow& w) { w.automated.authority.evidence_digest = digest_of("x"); },
       "automated authority needs a policy ID and the exact evidence digest"},
      {"empty reviewed path", [](Workflow& w) { w.automated.binding.reviewed_content.path.clear(); }, kPath},
      {"no inputs before a stale id", [](Workflow& w) { w.automated.binding.input_hashes.clear(); },
       "automated record needs bound inputs and scope", After::Nothing},
      {"no scope entries", [](Workflow& w) { w.automated.binding.scope.entries.clear(); },
       "automated record needs bound inputs and scope"},
      {"disposition edited", [](Workflow& w) { w.automated.disposition = human::Disposition::Tie; },
       "stale automated decision", After::Nothing},
      {"policy edited", [](Workflow& w) { w.automated.authority.policy_id = "policy-2"; },
       "stale automated decision", After::Nothing},
      {"reviewed content moved", [](Workflow& w) { w.automated.binding.reviewed_content.path = "m.html"; }, "",
       After::Nothing},
      {"request ids not tested", [](Workflow& w) { w.automated.binding.request_ids = {digest_of("q")}; }, ""},
  };
  // Missing inputs are reported before the stale id. Disposition and policy id are part of the
  // identity and the reviewed content path is not, and validate() leaves the automated binding's
  // request ids unchecked.
  testing::check_workflow_rules(rules, [](const Workflow& w) { return w.automated.validate(); });
}

// ---- approval receipts ----------------------------------------------------------------

human::HumanAttestation attestation_of(const Workflow& w) {
  // Copies the receipt's decision id and binding so the attestation matches it exactly. The audit
  // path and the timestamp 99 are fixed values that later rows edit to probe the attestation
  // checks.
  return {w.receipt.decision_id, w.receipt.binding, {"audit/1.json", digest_of("audit")}, 99};
}

// Turns the CLI receipt into a workbench receipt that carries a matching attestation, the pairing
// the channel rule accepts for workbench.
void workbench(Workflow& w) {
  w.receipt.channel = human::Channel::Workbench;
  w.receipt.human_attestation = attestation_of(w);
}

TEST(ApprovalReceiptRules, RulesInOrder) {
  using R = WorkflowRule;
  using human::AppliedEntry;
  const std::string outside = "applied entry is outside scope or has no content";
  const std::string binding = "attestation differs from receipt binding";
  // Rows with two broken fields pin parts of the order. The binding path comes before the applied
  // list. Entry ids must be nonempty and unique, which is checked before scope. The attestation's
  // audit path comes before the binding comparison. Before and after digests are optional one at a
  // time and may be equal.
  const std::vector<R> rules = {
      {"cli receipt", [](Workflow&) {}, ""},
      {"path before empty entries",
       [](Workflow& w) {
         // An empty path with no entries still reports kPath: the binding's path is checked before
         // the applied list.
         w.receipt.binding.reviewed_content.path = "";
         w.receipt.applied.clear();
       },
       kPath},
      {"no entries", [](Workflow& w) { w.receipt.applied.clear(); }, "receipt needs applied entries"},
      {"same entry twice, outside scope",
       [](Workflow& w) { w.receipt.applied = {{"z.png", digest_of("a"), {}}, {"z.png", digest_of("a"), {}}}; },
       "empty or duplicate evidence ID"},
      {"empty entry id", [](Workflow& w) { w.receipt.applied[0].entry_id.clear(); }, "empty or duplicate evidence ID"},
      {"entry only excluded",
       [](Workflow& w) {
         // A name listed only in the exclusions is not in scope; an applied entry must appear
         // among the scope entries.
         w.receipt.binding.scope.exclusions = {"skip.png"};
         w.receipt.applied = {{"skip.png", digest_of("a"), {}}};
       },
       outside},
      {"entry without content", [](Workflow& w) { w.receipt.applied[0] = {"a.png", {}, {}}; }, outside},
      {"empty scope", [](Workflow& w) { w.receipt.binding.scope.entries.clear(); }, outside},
      {"only before", [](Workflow& w) { w.receipt.applied[0].after.reset(); }, ""},
      {"only after", [](Workflow& w) { w.receipt.applied[0].before.reset(); }, ""},
      {"equal before and after", [](Workflow& w) { w.receipt.applied[0].after = w.receipt.applied[0].before; }, ""},
      {"cli with attestation",
       [](Workflow& w) {
         // workbench() attaches an attestation, and then the channel goes back to CLI. The result
         // is an attested CLI receipt, which the channel rule rejects.
         workbench(w);
         w.receipt.channel = human::Channel::Cli;
       },
       "CLI receipts are unattested; workbench receipts require attestation"},
      {"workbench without attestation", [](Workflow& w) { w.receipt.channel = human::Channel::Workbench; },
       "CLI receipts are unattested; workbench receipts require attestation"},
      {"workbench attested", workbench, ""},
      {"audit path before the binding",
       [](Workflow& w) {
         // Both the audit path and the decision id are wrong, and kPath is reported, so the audit
         // reference is checked before the attested binding.
         workbench(w);
         w.receipt.human_attestation->audit_ref.path = "audit\\1.json";
         w.receipt.human_attestation->decision_id = digest_of("x");
       },
       kPath},
      {"attested decision differs",
       [](Workflow& w) {
         workbench(w);
         w.receipt.human_attestation->decision_id = digest_of("x");
       },
       binding},
      {"request ids in another order",
       [](Workflow& w) {
         // A second request id is added before workbench() copies the binding, so the attestation
         // holds two ids that can be swapped. The comparison is order sensitive.
         w.receipt.binding.request_ids.push_back(digest_of("q2"));
         workbench(w);
         std::swap(w.receipt.human_attestation->binding.request_ids[0],
                   w.receipt.human_attestation->binding.request_ids[1]);
       },
       binding},
      {"scope entries in another order",
       [](Workflow& w) {
         // Scope entries are compared in order too: [a.png, b.png] against [b.png, a.png] fails.
         w.receipt.binding.scope.entries = {"a.png", "b.png"};
         workbench(w);
         w.receipt.human_attestation->binding.scope.entries = {"b.png", "a.png"};
       },
       binding},
      {"reviewed content moved in the attestation",
       [](Workflow& w) {
         // The attestation is compared on the full binding, not on its identity value. A moved
         // reviewed path leaves the identity unchanged but still fails.
         workbench(w);
         w.receipt.human_attestation->binding.reviewed_content.path = "moved.html";
       },
       binding},
      {"attestation at another time",
       [](Workflow& w) {
         // The attestation's timestamp is not compared with the receipt's.
         workbench(w);
         w.receipt.human_attestation->timestamp_unix_ms = 1;
       },
       ""},
  };
  // No restamp: a receipt has no identity, and its decision id is not checked.
  std::vector<R> plain = rules;
  // Every row is switched to After::Nothing, so each receipt is checked exactly as edited.
  for (auto& r : plain) r.after = After::Nothing;
  testing::check_workflow_rules(plain, [](const Workflow& w) { return w.receipt.validate(); });
}

// ---- presentation maps -----------------------------------------------------------------

TEST(PresentationMapRules, RulesInOrder) {
  using Entries = std::map<std::string, std::map<std::string, std::string>>;
  // One row per map: the entries to set, an optional unblinding path and the expected first
  // failure.
  struct Case {
    std::string label;
    Entries entries;
    std::string unblinding;  // "" for none
    std::string message;
  };
  const std::string dup = "empty or duplicate evidence ID";
  const std::string slots = "presentation mapping needs an entry and at least two slots";
  // Entries map an entry name to slot-to-source pairs. Two entries may share the same sources.
  // Within one entry every source must be nonempty and distinct, and every slot name nonempty.
  // Each entry needs a name and at least two slots.
  const std::vector<Case> cases = {
      {"two entries with the same sources",
       {{"e1", {{"left", "x"}, {"right", "y"}}}, {"e2", {{"left", "x"}, {"right", "y"}}}},
       "", ""},
      {"no entries", {}, "", "presentation map needs entries"},
      {"one slot", {{"e1", {{"left", "x"}}}}, "", slots},
      {"empty entry name", {{"", {{"left", "x"}, {"right", "y"}}}}, "", slots},
      {"one source twice", {{"e1", {{"a", "x"}, {"b", "x"}}}}, "", dup},
      {"empty source", {{"e1", {{"a", ""}, {"b", "x"}}}}, "", dup},
      {"empty slot name", {{"e1", {{"", "w"}, {"b", "x"}}}}, "", dup},
      {"first faulty entry in byte order wins", {{"b", {{"a", "x"}}}, {"a", {{"a", "x"}, {"b", "x"}}}}, "", dup},
      {"entries before the unblinding path", {{"e", {{"a", "x"}}}}, "u\\v", slots},
      {"unblinding backslash", {{"e", {{"a", "x"}, {"b", "y"}}}}, "u\\v", kPath},
      {"unblinding path", {{"e", {{"a", "x"}, {"b", "y"}}}}, "u/v", ""},
  };
  // std::map orders entries by key. In the byte-order row, entry "a" (duplicate source) is
  // therefore checked before "b" (one slot), and the duplicate message wins. Entry checks also run
  // before the unblinding path, as the row with both kinds of error shows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    human::PresentationMap m;
    m.entries = c.entries;
    // The reference gets a fixed digest; only its path is under test.
    if (!c.unblinding.empty()) m.unblinding_ref = case_::ArtifactRef{c.unblinding, digest_of("u")};
    testing::expect_rule(m.validate(), c.message);
  }
}

// ---- next actions and execution audits ---------------------------------------------------

TEST(NextActionRules, RulesInOrder) {
  using R = WorkflowRule;
  using action::ActionKind;
  using action::Requirement;
  // Returns an edit that replaces the CLI argument vector.
  auto argv = [](std::vector<std::string> a) { return [a](Workflow& w) { w.action.cli_argv = a; }; };
  // Returns an edit that sets the kind and the requirement list together, since the requirement
  // rule depends on both.
  auto kind = [](ActionKind k, std::vector<Requirement> req) {
    return [k, req](Workflow& w) {
      w.action.kind = k;
      w.action.requires_ = req;
    };
  };
  // An empty argv passes. Otherwise the first element must be exactly quorvex and at least one
  // argument must follow: a capitalised name, quorvex in second place, or a path prefix all fail.
  const std::string cli = "CLI action must be an argument array starting with quorvex";
  const std::string authority = "action omits required authority";
  // Requirement rows: RepairCapture passes once CaptureExecution is listed, even beside others.
  // RequestVision needs NetworkAuthorization, PrepareBaselineChange fails with an empty list, and
  // RequestHuman and InspectEvidence need nothing.
  const std::vector<R> rules = {
      {"as built", [](Workflow&) {}, ""},
      {"no argument vector", argv({}), ""},
      {"program alone", argv({"quorvex"}), cli},
      {"capital program", argv({"Quorvex", "measure"}), cli},
      {"program second", argv({"measure", "quorvex"}), cli},
      {"program as a path", argv({"/usr/bin/quorvex", "measure"}), cli},
      {"identity before the argument vector",
       [](Workflow& w) {
         // An empty id is reported before the bad argv, so identity and reason come first.
         w.action.id.clear();
         w.action.cli_argv = {"x"};
       },
       "actions need identity and reason"},
      {"empty reason", [](Workflow& w) { w.action.reason_code.clear(); }, "actions need identity and reason"},
      {"artifact path before the argument vector",
       [](Workflow& w) {
         // A backslash in the artifact path is reported ahead of the bad argv.
         w.action.arguments.artifact = case_::ArtifactRef{"a\\b.png", digest_of("a")};
         w.action.cli_argv = {"x"};
       },
       kPath},
      {"repair without capture execution", kind(ActionKind::RepairCapture, {Requirement::HumanDecision}), authority},
      {"repair with it beside another",
       kind(ActionKind::RepairCapture, {Requirement::HumanDecision, Requirement::CaptureExecution}), ""},
      {"vision without network", kind(ActionKind::RequestVision, {}), authority},
      {"vision with network", kind(ActionKind::RequestVision, {Requirement::NetworkAuthorization}), ""},
      {"baseline change without a human decision", kind(ActionKind::PrepareBaselineChange, {}), authority},
      {"request human needs nothing", kind(ActionKind::RequestHuman, {}), ""},
      {"inspect needs nothing", kind(ActionKind::InspectEvidence, {}), ""},
      {"retry at 0",
       [&](Workflow& w) {
         // RetryAt only needs a retry time to be present; 0 counts as present.
         kind(ActionKind::RetryAt, {})(w);
         w.action.arguments.retry_unix_ms = 0;
       },
       ""},
      {"retry without a time", kind(ActionKind::RetryAt, {}), "retry_at needs a retry time"},
      {"none with a tool", kind(ActionKind::None, {}), "none cannot be executable"},
      {"none with an argument vector",
       [&](Workflow& w) {
         // With the tool cleared, the argument vector alone still makes a None action executable,
         // so both must be empty.
         kind(ActionKind::None, {})(w);
         w.action.tool.reset();
       },
       "none cannot be executable"},
      {"none, inert, with requirements and arguments",
       [&](Workflow& w) {
         // None may keep requirements and arguments as long as it has no tool and no argv.
         kind(ActionKind::None, {Requirement::HumanDecision})(w);
         w.action.tool.reset();
         w.action.cli_argv.clear();
         w.action.arguments.entry = "a.png";
       },
       ""},
  };
  testing::check_workflow_rules(rules, [](const Workflow& w) { return w.action.validate(); });

  // Against a case id: the own rules first, then the planned case.
  Workflow w = testing::workflow();
  // validate_for adds one rule after the own ones: the expected case id must equal the id passed
  // in.
  testing::expect_rule(w.action.validate_for(w.kase.case_id), "");
  testing::expect_rule(w.action.validate_for(digest_of("other")), "stale expected_case_id");
  // With a bad argv and a foreign case id, the argv message wins, so the own rules run first.
  w.action.cli_argv = {"x"};
  testing::expect_rule(w.action.validate_for(digest_of("other")),
                       "CLI action must be an argument array starting with quorvex");
}

TEST(NextActionWriting, DeclaredOrderAndLeftOutMembers) {
  action::NextAction a;
  a.id = "a1";
  a.kind = action::ActionKind::InspectEvidence;
  a.reason_code = "look";
  // The largest u32 value, to show that priority is written as a plain integer and read back
  // without loss.
  a.priority = 4294967295u;
  a.expected_case_id = digest_of("case");
  // Members are written in declared order. tool is written as null. Of the unset arguments only
  // artifact appears, as null; the rest are left out. An unset cwd is left out entirely.
  const std::string doc = Document::of(a).to_pretty();
  EXPECT_EQ(doc, fmt::format("{{\n  \"schema\": \"quorvex-evidence.v1\",\n  \"kind\": \"next_action\",\n  \"action\": {{\n"
                             "    \"id\": \"a1\",\n    \"kind\": \"inspect_evidence\",\n    \"reason_code\": \"look\",\n"
                             "    \"priority\": 4294967295,\n    \"requires\": [],\n    \"tool\": null,\n"
                             "    \"arguments\": {{\n      \"artifact\": null\n    }},\n    \"cli_argv\": [],\n"
                             "    \"expected_case_id\": \"{}\"\n  }}\n}}",
                             digest_of("case").text()));
  // Reading the written text back must give an action equal to the original.
  auto back = Document::read_bytes(doc);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->artifact.next_action, a);

  a.cwd = "work";
  // Aggregate order: operation, artifact, entry, include_images, request_id, retry_unix_ms. Once
  // set, cwd is written between cli_argv and expected_case_id.
  a.arguments = {"measure", std::nullopt, "a.png", true, digest_of("r"), 5};
  const std::string full = json::to_compact(a);
  EXPECT_NE(full.find(fmt::format("\"arguments\":{{\"operation\":\"measure\",\"artifact\":null,\"entry\":\"a.png\","
                                  "\"include_images\":true,\"request_id\":\"{}\",\"retry_unix_ms\":5}},"
                                  "\"cli_argv\":[],\"cwd\":\"work\",\"expected_case_id\"",
                                  digest_of("r").text())),
            std::string::npos)
      << full;
  back = Document::read_bytes(Document::of(a).to_pretty());
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->artifact.next_action, a);
}

TEST(ExecutionAudit, DocumentRules) {
  struct Case {
    std::string label;
    std::string provider, model, ledger;
    std::string message;
  };
  // Provider and model are both required and are checked before the ledger path. The ledger path
  // must be nonempty and use / separators.
  const std::vector<Case> cases = {
      {"empty model before a bad ledger", "p", "", "a\\b", "actual provider and model identities are required"},
      {"empty provider", "", "m", "l.json", "actual provider and model identities are required"},
      {"ledger backslash", "p", "m", "a\\b", kPath},
      {"empty ledger", "p", "m", "", kPath},
      {"valid", "p", "m", "ledger/l.json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    action::ExecutionAudit a;
    a.provider = {c.provider, c.model, std::nullopt};
    a.ledger = {c.ledger, digest_of("ledger")};
    // Denied stays fixed on every row, so only provider, model and ledger vary.
    a.policy_result = action::PolicyResult::Denied;
    // read_bytes applies the record rules, so a rule failure comes back as a reading error
    // prefixed with "invalid evidence: ".
    auto doc = Document::read_bytes(Document::of(a).to_pretty());
    if (c.message.empty()) {
      ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
      EXPECT_EQ(doc->artifact.execution_audit, a);
    } else {
      ASSERT_FALSE(doc.has_value());
      EXPECT_EQ(doc.error().to_string(), "invalid evidence: " + c.message);
    }
  }
  // A request id given as null reads as absent and is written back as null.
  action::ExecutionAudit a;
  a.provider = {"p", "m", "r"};
  a.ledger = {"l.json", digest_of("l")};
  const std::string text = Document::of(a).to_pretty();
  // The unset request id keeps its place right before the provider object in the written order.
  EXPECT_NE(text.find("\"request_id\": null,\n  \"provider\": {"), std::string::npos) << text;
  auto back = Document::read_bytes(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->artifact.execution_audit.request_id.has_value());
}

// ---- reading the records of these kinds ---------------------------------------------------

struct Reading {
  std::string label;
  // The valid record whose JSON form the row edits.
  Document doc;
  // Edits the JSON of doc in place before it is read.
  std::function<void(json::Value&)> edit;
  std::string result;  // "" when the document reads and validates, else the start of the error text
};

// Parses a JSON literal for a row; .value() assumes the text is well formed.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

TEST(DecisionReading, RecordsOfEveryKind) {
  // One valid document per kind serves as the base each row edits. A disposition may be a bare
  // name or a one-key object with a null value, but not two keys. Priority must fit a u32. A
  // receipt may leave out human_attestation but not timestamp_unix_ms.
  const Workflow w = testing::workflow();
  const Document human = Document::of(w.human);
  const Document automated = Document::of(w.automated);
  const Document receipt = Document::of(w.receipt);
  const Document action = Document::of(w.action);
  human::PresentationMap map;
  map.entries = {{"e", {{"a", "x"}, {"b", "y"}}}};
  const Document presentation = Document::of(map);
  action::ExecutionAudit audit_record;
  audit_record.provider = {"p", "m", std::nullopt};
  audit_record.ledger = {"l.json", digest_of("l")};
  const Document audit = Document::of(audit_record);
  // Returns an edit that replaces the whole authority value with the parsed text.
  auto authority = [](std::string text) {
    return [text](json::Value& v) { at_path(v, {"authority"}) = parse(text); };
  };
  // Prefix of errors raised while decoding JSON. A digest format error also appears under it,
  // because digests are checked while decoding.
  const std::string j = "evidence JSON: ";
  // A well-formed digest text that is not the record's own, for rows that test only the decoding.
  const std::string digest = digest_of("x").text();
  // Authority accepts several forms. One is an object tagged by level: a human level ignores extra
  // keys, but an automated one rejects unknown keys. Another is a level given by position, where 2
  // reads and 3 is out of range. The third is an array of the level followed by its payload, empty
  // for human and two values for automated. A human authority on an automated record decodes, then
  // fails validation.
  const std::vector<Reading> cases = {
      {"human authority with extra keys reads", automated, authority(R"({"level":"human","policy_id":"x"})"),
       "invalid evidence: automated record needs automated authority"},
      {"automated authority with an extra key", automated,
       authority(fmt::format(R"({{"level":"automated","policy_id":"p","evidence_digest":"{}","note":"x"}})", digest)),
       j + "unknown field `note`, expected `policy_id` or `evidence_digest`"},
      {"capitalised level", automated, authority(R"({"level":"Human"})"),
       j + "unknown variant `Human`, expected one of `human`, `cli`, `automated`"},
      {"level by position", automated,
       [&](json::Value& v) { at_path(v, {"authority", "level"}) = json::Value(2); }, ""},
      {"level position out of range", automated, authority(R"({"level":3})"), j + "invalid value: integer `3`"},
      {"level as boolean", automated, authority(R"({"level":true})"), j + "invalid type: boolean `true`"},
      {"no level", automated, authority(R"({"policy_id":"p"})"), j + "missing field `level`"},
      {"authority as text", automated, authority(R"("automated")"),
       j + "invalid type: string \"automated\", expected internally tagged enum Authority"},
      {"authority as an array", automated,
       [&](json::Value& v) {
         // The array form puts the level first, then policy id and evidence digest. The case id is
         // used as the digest because that is what the workflow's automated authority holds.
         at_path(v, {"authority"}) = parse(fmt::format(R"(["automated","policy-1","{}"])", w.kase.case_id.text()));
       },
       ""},
      {"human authority array with a payload", automated, authority(R"(["human","x"])"),
       j + "invalid length 1, expected 0 elements in sequence"},
      {"automated payload too short", automated, authority(R"(["automated","p"])"),
       j + "invalid length 1, expected struct variant Authority::Automated with 2 elements"},
      {"empty authority array", automated, authority("[]"), j + "missing field `level`"},
      {"disposition as a one-key object", automated,
       [](json::Value& v) { at_path(v, {"disposition"}) = parse(R"({"reject":null})"); }, ""},
      {"capitalised disposition", automated,
       [](json::Value& v) { at_path(v, {"disposition"}) = json::Value("Reject"); },
       j + "unknown variant `Reject`, expected one of `accept`, `reject`, `needs_work`, `tie`"},
      {"two-key disposition", automated,
       [](json::Value& v) { at_path(v, {"disposition"}) = parse(R"({"reject":null,"tie":null})"); }, j + "invalid"},
      {"channel in capitals", human, [](json::Value& v) { at_path(v, {"channel"}) = json::Value("CLI"); },
       j + "unknown variant `CLI`, expected `cli` or `workbench`"},
      {"human decision as text", human, [](json::Value& v) { v = parse(R"({"schema":"quorvex-evidence.v1","kind":"human_decision","binding":"b"})"); },
       j + "invalid type: string \"b\", expected struct ReviewBinding"},
      {"exposure array too short", human,
       [](json::Value& v) {
         // Exposure may be a positional array, but it needs all three members.
         at_path(v, {"exposure"}) = parse(R"([{"availability":"available","value":true}])");
       },
       j + "invalid length 1, expected struct ReviewerExposure with 3 elements"},
      {"exposure array with a null reviewer", human,
       [](json::Value& v) {
         // Three positional members read, including a missing value that carries a reason.
         at_path(v, {"exposure"}) = parse(
             R"([{"availability":"available","value":false},{"availability":"missing","reason":"not asked"},"rev"])");
       },
       ""},
      {"binding array too long", human,
       [](json::Value& v) {
         // Rebuilds the binding as an array of its member values in written order, then appends a
         // sixth value; the array form takes exactly five.
         json::Value b = at_path(v, {"binding"});
         json::Value a = json::Value::array();
         for (const auto& m : b.as_object()) a.push_back(m.value);
         a.push_back(json::Value(1));
         at_path(v, {"binding"}) = a;
       },
       j + "invalid length 6, expected 5 elements in sequence"},
      {"deletions as text", human, [](json::Value& v) { at_path(v, {"approve_deletions"}) = json::Value("no"); },
       j + "invalid type: string \"no\", expected a boolean"},
      {"unknown binding key", human, [](json::Value& v) { at_path(v, {"binding"}).push("x", json::Value(1)); },
       j + "unknown field `x`, expected one of `case_id`, `input_hashes`, `scope`, `request_ids`, `reviewed_content`"},
      {"bad input digest", human,
       [](json::Value& v) { at_path(v, {"binding", "input_hashes", "capture:a.png"}) = json::Value("sha256:1"); },
       j + "invalid evidence: expected sha256: followed by 64 lowercase hex digits"},
      {"receipt note", receipt, [](json::Value& v) { v.push("note", json::Value("x")); },
       j + "unknown field `note`, expected one of `decision_id`, `binding`, `channel`, `human_attestation`, "
           "`applied`, `timestamp_unix_ms`"},
      {"receipt without time", receipt, [](json::Value& v) { testing::remove_key(v, "timestamp_unix_ms"); },
       j + "missing field `timestamp_unix_ms`"},
      {"receipt time as text", receipt, [](json::Value& v) { at_path(v, {"timestamp_unix_ms"}) = json::Value("1"); },
       j + "invalid type: string \"1\", expected u64"},
      {"receipt time negative", receipt, [](json::Value& v) { at_path(v, {"timestamp_unix_ms"}) = json::Value(-1); },
       j + "invalid value: integer `-1`, expected u64"},
      {"receipt entries null", receipt, [](json::Value& v) { at_path(v, {"applied"}) = json::Value(); },
       j + "invalid type: null, expected a sequence"},
      {"receipt without attestation key", receipt, [](json::Value& v) { testing::remove_key(v, "human_attestation"); },
       ""},
      {"applied entry key", receipt, [](json::Value& v) { at_path(v, {"applied", "0"}).push("x", json::Value(1)); },
       j + "unknown field `x`, expected one of `entry_id`, `before`, `after`"},
      {"attestation as text", receipt, [](json::Value& v) { at_path(v, {"human_attestation"}) = json::Value("a"); },
       j + "invalid type: string \"a\", expected struct HumanAttestation"},
      {"attestation key", receipt,
       [&](json::Value& v) {
         // Starts from an attestation that matches the receipt, so the unknown key is the only
         // error.
         json::Value a = json::to_value(attestation_of(w));
         a.push("x", json::Value(1));
         at_path(v, {"human_attestation"}) = a;
       },
       j + "unknown field `x`, expected one of `decision_id`, `binding`, `audit_ref`, `timestamp_unix_ms`"},
      {"applied entry as text", receipt, [](json::Value& v) { at_path(v, {"applied", "0"}) = json::Value("a"); },
       j + "invalid type: string \"a\", expected struct AppliedEntry"},
      {"slot source as number", presentation,
       [](json::Value& v) { at_path(v, {"entries", "e", "a"}) = json::Value(1); },
       j + "invalid type: integer `1`, expected a string"},
      {"map key", presentation, [](json::Value& v) { v.push("x", json::Value(1)); },
       j + "unknown field `x`, expected one of `case_id`, `presentation_identity`, `entries`, `unblinding_ref`"},
      {"entries as an array", presentation, [](json::Value& v) { at_path(v, {"entries"}) = parse("[1,2]"); },
       j + "invalid type: sequence, expected a map"},
      {"priority above u32", action,
       [](json::Value& v) { at_path(v, {"action", "priority"}) = json::Value(uint64_t{4294967296}); },
       j + "invalid value: integer `4294967296`, expected u32"},
      {"priority negative", action, [](json::Value& v) { at_path(v, {"action", "priority"}) = json::Value(-1); },
       j + "invalid value: integer `-1`, expected u32"},
      {"priority as text", action, [](json::Value& v) { at_path(v, {"action", "priority"}) = json::Value("1"); },
       j + "invalid type: string \"1\", expected u32"},
      {"unknown requirement", action,
       [](json::Value& v) { at_path(v, {"action", "requires", "0"}) = json::Value("root"); },
       j + "unknown variant `root`, expected one of `human_decision`, `network_authorization`, `capture_execution`"},
      {"unknown tool", action, [](json::Value& v) { at_path(v, {"action", "tool"}) = json::Value("shell"); },
       j + "unknown variant `shell`, expected one of `quorvex_measure`"},
      {"arguments null", action, [](json::Value& v) { at_path(v, {"action", "arguments"}) = json::Value(); },
       j + "invalid type: null, expected struct ActionArguments"},
      {"include_images null", action,
       [](json::Value& v) { at_path(v, {"action", "arguments"}).push("include_images", json::Value()); },
       j + "invalid type: null, expected a boolean"},
      {"unknown argument", action,
       [](json::Value& v) { at_path(v, {"action", "arguments"}).push("shell", json::Value("rm")); },
       j + "unknown field `shell`, expected one of `operation`, `artifact`, `entry`, `include_images`, "
           "`request_id`, `retry_unix_ms`"},
      {"action without kind", action, [](json::Value& v) { testing::remove_key(at_path(v, {"action"}), "kind"); },
       j + "missing field `kind`"},
      {"action as text", action, [](json::Value& v) { at_path(v, {"action"}) = json::Value("a"); },
       j + "invalid type: string \"a\", expected struct NextAction"},
      {"audit policy outcome", audit, [](json::Value& v) { at_path(v, {"policy_result"}) = json::Value("maybe"); },
       j + "unknown variant `maybe`, expected one of `allowed`, `denied`, `unknown`"},
      {"audit request id null", audit, [](json::Value& v) { at_path(v, {"request_id"}) = json::Value(); }, ""},
      {"audit key", audit, [](json::Value& v) { v.push("x", json::Value(1)); },
       j + "unknown field `x`, expected one of `case_id`, `request_id`, `provider`, `payload_sha256`, "
           "`source_roots`, `policy_result`, `ledger`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // edited() applies the row's change to the base document's JSON before it is read. Errors are
    // matched by prefix, so a row can give only the start of a long message.
    auto doc = Document::read_bytes(edited(c.doc, c.edit));
    if (c.result.empty()) {
      EXPECT_TRUE(doc.has_value()) << doc.error().to_string();
    } else {
      ASSERT_FALSE(doc.has_value());
      EXPECT_TRUE(doc.error().to_string().starts_with(c.result)) << doc.error().to_string();
    }
  }
}

TEST(DecisionWriting, RoundTripsAndForms) {
  Workflow w = testing::workflow();
  // The receipt becomes a workbench receipt and gains a second entry, b.png, with neither before
  // nor after, so null digests show up in the written form.
  workbench(w);
  w.receipt.applied.push_back({"a.png", std::nullopt, std::nullopt});
  w.receipt.applied[1].entry_id = "b.png";
  human::PresentationMap map;
  // e2 is given first, but std::map stores entries by key, so they are written as e1 and then e2.
  map.entries = {{"e2", {{"b", "y"}, {"a", "x"}}}, {"e1", {{"a", "x"}, {"b", "y"}}}};
  map.unblinding_ref = case_::ArtifactRef{"u/map.json", digest_of("u")};
  for (const Document& d : {Document::of(w.human), Document::of(w.automated), Document::of(w.receipt),
                            Document::of(map), Document::of(w.action)}) {
    SCOPED_TRACE(d.to_pretty());
    // Each document's pretty text must parse back through json::from_text into an equal Document.
    auto back = json::from_text<Document>(d.to_pretty());
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, d);
  }
  // Receipt: attestation and digests written as null when none, declared order.
  w.receipt.human_attestation.reset();
  const std::string r = Document::of(w.receipt).to_pretty();
  EXPECT_NE(r.find("\"channel\": \"workbench\",\n  \"human_attestation\": null,\n  \"applied\": ["), std::string::npos)
      << r;
  EXPECT_NE(r.find("{\n      \"entry_id\": \"b.png\",\n      \"before\": null,\n      \"after\": null\n    }"),
            std::string::npos);
  // Automated authority and presentation entries in byte order.
  const std::string a = Document::of(w.automated).to_pretty();
  // The automated authority is written as an object with level first, and the disposition as a
  // bare string.
  EXPECT_NE(a.find(fmt::format("\"authority\": {{\n    \"level\": \"automated\",\n    \"policy_id\": \"policy-1\",\n"
                               "    \"evidence_digest\": \"{}\"\n  }},\n  \"disposition\": \"reject\"\n}}",
                               w.kase.case_id.text())),
            std::string::npos)
      << a;
  // Keys are out of order at both levels. After reading, the map is written back with entry names
  // and slot names in byte order, and unblinding_ref last.
  auto shuffled = parse(R"({"schema":"quorvex-evidence.v1","kind":"presentation_map","unblinding_ref":null,)"
                        R"("entries":{"z":{"b":"y","a":"x"},"m":{"d":"q","c":"p"}},)"
                        R"("presentation_identity":")" + digest_of("p").text() + R"(","case_id":")" +
                        digest_of("c").text() + R"("})");
  auto read = Document::read_bytes(json::write_compact(shuffled));
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  const std::string m = read->to_pretty();
  EXPECT_NE(m.find("\"entries\": {\n    \"m\": {\n      \"c\": \"p\",\n      \"d\": \"q\"\n    },\n    \"z\": {\n"
                   "      \"a\": \"x\",\n      \"b\": \"y\"\n    }\n  },\n  \"unblinding_ref\": null\n}"),
            std::string::npos)
      << m;
  // Human decisions: one compact line.
  const std::string one = json::to_compact(w.human);
  // compact_list joins the compact forms with commas inside brackets and gives [] for an empty
  // list; each form is one line starting with decision_id.
  EXPECT_EQ(human::compact_list({w.human, w.human}), "[" + one + "," + one + "]");
  EXPECT_EQ(human::compact_list({}), "[]");
  EXPECT_EQ(one.find('\n'), std::string::npos);
  EXPECT_TRUE(one.starts_with("{\"decision_id\":"));
}

TEST(DecisionDocuments, OwnRulesOnlyWithoutACase) {
  Workflow w = testing::workflow();
  // Bound to another case, planned for another case, answering no request:
  // valid as lone documents.
  w.human.binding.case_id = digest_of("other");
  w.action.expected_case_id = digest_of("other");
  w.proposal.request_id = digest_of("none");
  w.proposal.response.request_id = w.proposal.request_id;
  w.stamp();
  // read_bytes on a lone record applies only that record's own rules, so all three documents read.
  for (const Document& d : {Document::of(w.human), Document::of(w.action), Document::of(w.proposal)}) {
    auto read = Document::read_bytes(d.to_pretty());
    EXPECT_TRUE(read.has_value()) << read.error().to_string();
  }
}

// ---- the case rules that reach review records ----------------------------------------------

TEST(CaseReviewRules, RulesInOrder) {
  struct Case {
    std::string label;
    std::function<void(Workflow&, case_::EvidenceCase&)> edit;
    std::string message;
  };
  using K = case_::EvidenceCase;
  // Rows with two broken records fix the order of case validation. Case rules such as facts come
  // before any decision-record rule. Then come duplicate ids, requests, proposals, human decisions
  // and last next actions, where each action's own rules run ahead of its expected case id.
  const std::vector<Case> cases = {
      {"all bound", [](Workflow&, K&) {}, ""},
      {"no review records",
       [](Workflow&, K& c) {
         c.requests.clear();
         c.proposals.clear();
         c.human_decisions.clear();
         c.next_actions.clear();
       },
       ""},
      {"request id twice before any request rule",
       [](Workflow&, K& c) {
         // The copy shares the original's request id, and the original is then pointed at another
         // case; the duplicate id is reported first.
         c.requests.push_back(c.requests[0]);
         c.requests[0].case_id = digest_of("other");
       },
       "empty or duplicate evidence ID"},
      {"request of another case", [](Workflow& w, K& c) {
         // After w.restamp() the edited request replaces the list. The reported error is the
         // foreign case, not a stale id.
         w.request.case_id = digest_of("other");
         w.restamp();
         c.requests = {w.request};
       }, "request refers to a stale or different case"},
      {"proposal without its request",
       [](Workflow&, K& c) {
         c.proposals[0].request_id = digest_of("other");
       },
       "proposal has no matching request"},
      {"proposal outside the choices",
       [](Workflow& w, K& c) {
         // The answer lies outside the request's closed choices. w.stamp() keeps the proposal's
         // ids consistent, so that answer is the only error.
         w.proposal.response.answer = "maybe";
         w.stamp();
         c.proposals = {w.proposal};
       },
       "answer is outside the closed choice set"},
      {"request before proposal",
       [](Workflow&, K& c) {
         // Editing the request's evidence makes its request_id stale, and that is reported ahead
         // of the stale proposal.
         c.requests[0].evidence.encoder_version.clear();
         c.proposals[0].response.note = "stale";
       },
       "stale request_id"},
      {"stale human decision", [](Workflow&, K& c) { c.human_decisions[0].note = "edited"; }, "stale human decision"},
      {"human decision of another case",
       [](Workflow& w, K& c) {
         // Inside a filled case, a human decision bound to another case fails the case binding
         // check.
         w.human.binding.case_id = digest_of("other");
         w.stamp();
         c.human_decisions = {w.human};
       },
       "stale review case"},
      {"proposal before human decision",
       [](Workflow&, K& c) {
         c.proposals[0].response.note = "stale";
         c.human_decisions[0].note = "stale";
       },
       "stale proposal_id"},
      {"action of another case", [](Workflow&, K& c) { c.next_actions[0].expected_case_id = digest_of("o"); },
       "stale expected_case_id"},
      {"invalid and stale action", [](Workflow&, K& c) {
         // The action is both for another case and invalid as RetryAt without a time; its own rule
         // is reported.
         c.next_actions[0].expected_case_id = digest_of("o");
         c.next_actions[0].kind = action::ActionKind::RetryAt;
       }, "retry_at needs a retry time"},
      {"human decision before action",
       [](Workflow&, K& c) {
         c.human_decisions[0].note = "stale";
         c.next_actions[0].expected_case_id = digest_of("o");
       },
       "stale human decision"},
      {"case rules before review rules",
       [](Workflow&, K& c) {
         // refresh_id keeps the case id current, so only the facts rule fails, and it is reported
         // before any decision-record rule.
         c.facts[0].units.clear();
         ASSERT_TRUE(c.refresh_id());
       },
       "facts need identity, name and units"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row starts from a fresh workflow and its filled case.
    Workflow w = testing::workflow();
    K k = w.filled();
    c.edit(w, k);
    testing::expect_rule(k.validate(), c.message);
    // The case document applies the same rules.
    auto doc = Document::read_bytes(Document::of_case(k).to_pretty());
    if (c.message.empty()) {
      ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
      EXPECT_EQ(doc->artifact.case_, k);
    } else {
      ASSERT_FALSE(doc.has_value());
      EXPECT_EQ(doc.error().to_string(), "invalid evidence: " + c.message);
    }
  }
}

TEST(CaseReviewRules, ListsAreReadByTheirRecords) {
  const Workflow w = testing::workflow();
  const Document d = Document::of_case(w.filled());
  struct Case {
    std::string label;
    std::function<void(json::Value&)> edit;
    std::string message;
  };
  // Inside a case, list items are decoded as bare records: a request carries no kind key, and a
  // next action is not wrapped in an action object as it is in its own document.
  const std::vector<Case> cases = {
      {"kind inside a listed request",
       [](json::Value& v) { at_path(v, {"requests", "0"}).push("kind", json::Value("decision_request")); },
       "evidence JSON: unknown field `kind`, expected one of `request_id`"},
      {"next action wrapped as in a document",
       [](json::Value& v) {
         json::Value wrapped = json::Value::object();
         wrapped.push("action", at_path(v, {"next_actions", "0"}));
         at_path(v, {"next_actions", "0"}) = wrapped;
       },
       "evidence JSON: unknown field `action`, expected one of `id`"},
      {"human decision as a number", [](json::Value& v) { at_path(v, {"human_decisions", "0"}) = json::Value(1); },
       "evidence JSON: invalid type: integer `1`, expected struct HumanDecision"},
      {"proposal missing its response",
       [](json::Value& v) { testing::remove_key(at_path(v, {"proposals", "0"}), "response"); },
       "evidence JSON: missing field `response`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto doc = Document::read_bytes(edited(d, c.edit));
    ASSERT_FALSE(doc.has_value());
    EXPECT_TRUE(doc.error().to_string().starts_with(c.message)) << doc.error().to_string();
  }
}

}  // namespace
}  // namespace quorvex::evidence

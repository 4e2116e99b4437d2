#pragma once
// The evidence case of a measured comparison: its records (inputs by path and
// content digest, the measured report, scope, availability of evidence,
// validity, limits, provenance), its content identity, its validation, and
// the semantic identity of a report (a digest of its content without the
// members that change from run to run or name the machine's directories).
//
// The case holds four lists of review records (requests, proposals, human
// decisions, next actions), each read and written by the record's own reader
// and writer; validation binds every one of them to the case.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "evidence/canonical.hpp"
#include "evidence/action.hpp"
#include "evidence/case_records.hpp"
#include "evidence/human.hpp"
#include "evidence/proposal.hpp"
#include "evidence/request.hpp"
#include "evidence/error.hpp"
#include "json.hpp"

namespace quorvex::report {
struct Report;
}

namespace quorvex::evidence::case_ {

using canonical::Digest;

// ---- declared intent -----------------------------------------------------------------

enum class IntentAssurance { Structured, Text };
inline constexpr std::string_view kIntentAssuranceNames[] = {"structured", "text"};
constexpr std::span<const std::string_view> enum_names(IntentAssurance) { return kIntentAssuranceNames; }

enum class Comparator { Equal, LessOrEqual, GreaterOrEqual };
inline constexpr std::string_view kComparatorNames[] = {"equal", "less_or_equal", "greater_or_equal"};
constexpr std::span<const std::string_view> enum_names(Comparator) { return kComparatorNames; }

struct DeclaredChange {
  std::string key;
  std::string reason;
  std::optional<json::Value> expected_before;
  std::optional<json::Value> expected_after;
  friend bool operator==(const DeclaredChange&, const DeclaredChange&) = default;
};

// Expected values are free JSON: objects written with keys in byte order.
struct ExpectedValueCodec {
  using T = std::optional<json::Value>;
  static json::JsonStatus read(json::Reader& r, T& out) { return json::Codec<T>::read(r, out); }
  static void write(json::Writer& w, const T& v) {
    if (v) w.value(json::sorted(*v));
    else w.null();
  }
  static json::Value to_value(const T& v) { return json::Codec<T>::to_value(v); }
};

template <class V>
void describe(V& v, DeclaredChange& d) {
  v.name("DeclaredChange");
  v.field("key", d.key);
  v.field("reason", d.reason);
  v.template field_with<ExpectedValueCodec>("expected_before", d.expected_before, json::opt::defaulted);
  v.template field_with<ExpectedValueCodec>("expected_after", d.expected_after, json::opt::defaulted);
}

struct Criterion {
  std::string id;
  std::string fact_id;
  Comparator comparator = Comparator::Equal;
  FactValue expected;
  std::string units;
  friend bool operator==(const Criterion&, const Criterion&) = default;
};

template <class V>
void describe(V& v, Criterion& c) {
  v.name("Criterion");
  v.field("id", c.id);
  v.field("fact_id", c.fact_id);
  v.field("comparator", c.comparator);
  v.field("expected", c.expected);
  v.field("units", c.units);
}

struct Intent {
  std::string id;
  std::string objective;
  IntentAssurance assurance = IntentAssurance::Structured;
  std::vector<DeclaredChange> expected_changes;
  std::vector<std::string> invariants;
  std::vector<Criterion> criteria;
  std::optional<ArtifactRef> source;
  std::vector<ArtifactRef> mask_sources;
  Provenance provenance;
  friend bool operator==(const Intent&, const Intent&) = default;
};

template <class V>
void describe(V& v, Intent& i) {
  using json::opt::defaulted;
  using json::opt::skip_if_empty;
  v.name("Intent");
  v.field("id", i.id);
  v.field("objective", i.objective);
  v.field("assurance", i.assurance);
  v.field("expected_changes", i.expected_changes);
  v.field("invariants", i.invariants);
  v.field("criteria", i.criteria);
  v.field("source", i.source);
  v.field("mask_sources", i.mask_sources, defaulted | skip_if_empty);
  v.field("provenance", i.provenance);
}

// The compact list of criteria: "[{...},{...}]", "[]" when empty.
std::string compact_criteria(const std::vector<Criterion>& criteria);

// ---- inputs -------------------------------------------------------------------

struct Input {
  std::string id;
  ArtifactRef content;
  std::vector<ArtifactRef> sidecars;
  Availability<NativeSamples> native_samples;
  Availability<JsonMap> capture;
  Availability<JsonMap> build;
  Provenance provenance;
  friend bool operator==(const Input&, const Input&) = default;
};

template <class V>
void describe(V& v, Input& i) {
  v.name("Input");
  v.field("id", i.id);
  v.field("content", i.content);
  v.field("sidecars", i.sidecars);
  v.field("native_samples", i.native_samples);
  v.field("capture", i.capture);
  v.field("build", i.build);
  v.field("provenance", i.provenance);
}

// ---- measurement and validity -----------------------------------------------------

struct Measurement {
  ArtifactRef report;
  Digest semantic_sha256;
  std::vector<std::string> entry_ids;
  std::string metric_version;
  std::string config_version;

  // Measures a pair report file: its path recorded relative to the anchor's
  // directory, the digest of its bytes, its report identity, and the given
  // entry names and versions. The entries must name entries of the report
  // and its schema must be the pair report's (or an alias of it).
  static ContractResult<Measurement> from_report(const std::filesystem::path& report_path,
                                                 const std::filesystem::path& anchor,
                                                 std::vector<std::string> entry_ids, std::string metric_version,
                                                 std::string config_version);

  // The report written as a generic JSON value, then report_identity_value.
  static ContractResult<Digest> report_identity(const report::Report& report);

  // The canonical digest of a copy of `value` with its schema mapped from
  // alias to canonical identifier and without `generated_at_unix`,
  // `generated_at`, `generated_at_utc`, `report_id` and `source_refs`; a pair
  // report ("quorvex-report.v1") also loses `baseline_dir`, `capture_dir` and
  // the `paths` of every entry. A value that is no object is digested as is.
  static ContractResult<Digest> report_identity_value(const json::Value& value);
  // The same, working on `value` itself instead of a copy.
  static ContractResult<Digest> report_identity_owned(json::Value value);

  friend bool operator==(const Measurement&, const Measurement&) = default;
};

template <class V>
void describe(V& v, Measurement& m) {
  v.name("Measurement");
  v.field("report", m.report);
  v.field("semantic_sha256", m.semantic_sha256);
  v.field("entry_ids", m.entry_ids);
  v.field("metric_version", m.metric_version);
  v.field("config_version", m.config_version);
}

enum class ValidityStatus { Valid, Invalid, Unknown };
inline constexpr std::string_view kValidityStatusNames[] = {"valid", "invalid", "unknown"};
constexpr std::span<const std::string_view> enum_names(ValidityStatus) { return kValidityStatusNames; }

struct Validity {
  ValidityStatus status = ValidityStatus::Unknown;
  std::vector<std::string> reasons;
  friend bool operator==(const Validity&, const Validity&) = default;
};

template <class V>
void describe(V& v, Validity& x) {
  v.name("Validity");
  v.field("status", x.status);
  v.field("reasons", x.reasons);
}

// ---- the case -------------------------------------------------------------------

struct EvidenceCase {
  Digest case_id;
  std::vector<Input> inputs;
  Measurement measurement;
  Scope scope;
  JsonMap effective_config;
  Availability<Digest> calibration;
  Validity validity;
  std::vector<Fact> facts;
  Availability<Intent> intent;
  std::vector<request::DecisionRequest> requests;
  std::vector<proposal::DecisionProposal> proposals;
  std::vector<human::HumanDecision> human_decisions;
  std::vector<action::NextAction> next_actions;
  std::vector<std::string> limits;
  Provenance provenance;

  // The canonical digest of the case's evidence: inputs by content digest,
  // the measurement without its report reference, scope, configuration,
  // calibration, reduced intent, validity, measured and declared facts and
  // limits. Review records, provenance and paths are left out.
  ContractResult<Digest> identity() const;
  // Stores the identity in case_id (left as it was on failure).
  ContractStatus refresh_id();
  // The case rules in their fixed order; the first failure is returned.
  ContractStatus validate() const;

  friend bool operator==(const EvidenceCase&, const EvidenceCase&) = default;
};

template <class V>
void describe(V& v, EvidenceCase& c) {
  v.name("EvidenceCase");
  v.field("case_id", c.case_id);
  v.field("inputs", c.inputs);
  v.field("measurement", c.measurement);
  v.field("scope", c.scope);
  v.template field_with<JsonMapCodec>("effective_config", c.effective_config);
  v.field("calibration", c.calibration);
  v.field("validity", c.validity);
  v.field("facts", c.facts);
  v.field("intent", c.intent);
  v.field("requests", c.requests);
  v.field("proposals", c.proposals);
  v.field("human_decisions", c.human_decisions);
  v.field("next_actions", c.next_actions);
  v.field("limits", c.limits);
  v.field("provenance", c.provenance);
}

}  // namespace quorvex::evidence::case_

namespace quorvex::json {
template <>
struct Codec<evidence::case_::IntentAssurance> : IdentifierEnumCodec<evidence::case_::IntentAssurance> {};
template <>
struct Codec<evidence::case_::Comparator> : IdentifierEnumCodec<evidence::case_::Comparator> {};
template <>
struct Codec<evidence::case_::ValidityStatus> : IdentifierEnumCodec<evidence::case_::ValidityStatus> {};
}  // namespace quorvex::json

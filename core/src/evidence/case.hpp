#pragma once
// The evidence case of a measured comparison: its records (inputs by path and
// content digest, the measured report, scope, availability of evidence,
// validity, limits, provenance), its content identity, its validation, and
// the semantic identity of a report (a digest of its content without the
// members that change from run to run or name the machine's directories).
//
// The four lists of review records are carried as the JSON objects they were
// read from (document order, written back unchanged); the rules that bind
// them to the case read those objects.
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
#include "evidence/error.hpp"
#include "json.hpp"

namespace quorvex::report {
struct Report;
}

namespace quorvex::evidence::case_ {

using canonical::Digest;

// Every identifier nonempty and none repeated, else Invalid
// "empty or duplicate evidence ID".
ContractStatus unique(std::span<const std::string> ids);
ContractStatus unique(std::span<const std::string_view> ids);

// ---- scope -------------------------------------------------------------------

struct Scope {
  std::vector<std::string> entries;
  std::vector<std::string> exclusions;
  friend bool operator==(const Scope&, const Scope&) = default;
};

template <class V>
void describe(V& v, Scope& s) {
  v.name("Scope");
  v.field("entries", s.entries);
  v.field("exclusions", s.exclusions);
}

// ---- artifact references, provenance, native samples --------------------------

struct ArtifactRef {
  std::string path;
  Digest sha256;

  // Records an existing file: its canonical path written relative to the
  // anchor's directory (or absolute), and the digest of its whole content.
  // A path that cannot be resolved or a file that cannot be read is Io.
  static ContractResult<ArtifactRef> from_file(const std::filesystem::path& path,
                                               const std::filesystem::path& anchor, bool absolute);
  // A nonempty path without backslashes, else Invalid
  // "artifact paths must be nonempty and use / separators".
  ContractStatus validate() const;
  friend bool operator==(const ArtifactRef&, const ArtifactRef&) = default;
};

template <class V>
void describe(V& v, ArtifactRef& a) {
  v.name("ArtifactRef");
  v.field("path", a.path);
  v.field("sha256", a.sha256);
}

struct Provenance {
  std::optional<std::uint64_t> timestamp_unix_ms;
  std::vector<std::string> paths;
  std::vector<std::string> source_roots;
  std::optional<std::string> source;
  friend bool operator==(const Provenance&, const Provenance&) = default;
};

template <class V>
void describe(V& v, Provenance& p) {
  v.name("Provenance");
  v.field("timestamp_unix_ms", p.timestamp_unix_ms);
  v.field("paths", p.paths);
  v.field("source_roots", p.source_roots);
  v.field("source", p.source);
}

struct NativeSamples {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::string> channels;
  std::string sample_type;
  std::string color;
  // Width and height above zero, a channel, nonempty sample type and colour.
  bool is_valid() const;
  friend bool operator==(const NativeSamples&, const NativeSamples&) = default;
};

template <class V>
void describe(V& v, NativeSamples& n) {
  v.name("NativeSamples");
  v.field("width", n.width);
  v.field("height", n.height);
  v.field("channels", n.channels);
  v.field("sample_type", n.sample_type);
  v.field("color", n.color);
}

// ---- availability ---------------------------------------------------------------

enum class AvailabilityState { Available, Missing, Unavailable };
inline constexpr std::string_view kAvailabilityNames[] = {"available", "missing", "unavailable"};
inline constexpr std::string_view kAvailabilityVariantNames[] = {"Available", "Missing", "Unavailable"};
constexpr std::span<const std::string_view> enum_names(AvailabilityState) { return kAvailabilityNames; }

// A reason is blank when nothing is left after trimming Unicode white space.
bool is_blank(std::string_view text);
inline constexpr std::string_view kMissingReasonMessage = "missing evidence needs a reason";

// One piece of evidence: available with its value, or missing or
// unavailable with a reason.
template <class T>
struct Availability {
  AvailabilityState state = AvailabilityState::Missing;
  T value{};
  std::string reason;

  static Availability missing(std::string reason) { return {AvailabilityState::Missing, T{}, std::move(reason)}; }
  static Availability available(T v) { return {AvailabilityState::Available, std::move(v), {}}; }
  bool is_available() const { return state == AvailabilityState::Available; }
  // Available passes; otherwise the reason must not be blank.
  ContractStatus validate() const { return require(is_available() || !is_blank(reason), kMissingReasonMessage); }

  friend bool operator==(const Availability& a, const Availability& b) {
    if (a.state != b.state) return false;
    return a.is_available() ? a.value == b.value : a.reason == b.reason;
  }
};

// A free JSON map: keys in byte order at every depth, however its values
// were built.
using JsonMap = std::map<std::string, json::Value>;

struct JsonMapCodec {
  static json::JsonStatus read(json::Reader& r, JsonMap& out) { return json::Codec<JsonMap>::read(r, out); }
  static void write(json::Writer& w, const JsonMap& v) {
    w.begin_object();
    for (const auto& [key, value] : v) {
      w.key(key);
      w.value(json::sorted(value));
    }
    w.end_object();
  }
  static json::Value to_value(const JsonMap& v) { return json::Codec<JsonMap>::to_value(v); }
};

template <class V, class T>
void describe(V& v, Availability<T>& a) {
  v.name("Availability");
  v.tag("availability", a.state, kAvailabilityVariantNames);
  if (!a.is_available()) v.field("reason", a.reason);
  else if constexpr (std::is_same_v<T, JsonMap>) v.template field_with<JsonMapCodec>("value", a.value);
  else v.field("value", a.value);
}

// ---- facts -----------------------------------------------------------------------

enum class FactSource { Measured, Declared, ModelObservation, Inference };
inline constexpr std::string_view kFactSourceNames[] = {"measured", "declared", "model_observation", "inference"};
constexpr std::span<const std::string_view> enum_names(FactSource) { return kFactSourceNames; }

enum class Aggregation { Ordered, Additive, NonAdditive, Nested };
inline constexpr std::string_view kAggregationNames[] = {"ordered", "additive", "non_additive", "nested"};
constexpr std::span<const std::string_view> enum_names(Aggregation) { return kAggregationNames; }

struct Aggregate {
  std::vector<std::string> members;
  Aggregation semantics = Aggregation::Ordered;
  friend bool operator==(const Aggregate&, const Aggregate&) = default;
};

template <class V>
void describe(V& v, Aggregate& a) {
  v.name("Aggregate");
  v.field("members", a.members);
  v.field("semantics", a.semantics);
}

// A tagged value: {"type": name, "value": content}.
struct FactValue {
  enum class Type { Number, Boolean, Text, Aggregate };
  Type type = Type::Number;
  double number = 0;
  bool boolean = false;
  std::string text;
  Aggregate aggregate;

  static FactValue of_number(double v) { return {Type::Number, v, false, {}, {}}; }
  static FactValue of_boolean(bool v) { return {Type::Boolean, 0, v, {}, {}}; }
  static FactValue of_text(std::string v) { return {Type::Text, 0, false, std::move(v), {}}; }
  static FactValue of_aggregate(Aggregate v) { return {Type::Aggregate, 0, false, {}, std::move(v)}; }

  friend bool operator==(const FactValue& a, const FactValue& b);
};
inline constexpr std::string_view kFactValueTypeNames[] = {"number", "boolean", "text", "aggregate"};

}  // namespace quorvex::evidence::case_

namespace quorvex::json {
// Adjacently tagged: "type" and "value" in either order.
template <>
struct Codec<evidence::case_::FactValue> {
  static JsonStatus read(Reader& r, evidence::case_::FactValue& out);
  static void write(Writer& w, const evidence::case_::FactValue& v);
  static Value to_value(const evidence::case_::FactValue& v);
};

}  // namespace quorvex::json

namespace quorvex::evidence::case_ {

struct Fact {
  std::string id;
  std::string name;
  std::string units;
  Scope scope;
  FactSource source = FactSource::Measured;
  ArtifactRef artifact;
  Digest source_identity;
  Availability<FactValue> value;
  bool depends_on_model_observation = false;
  std::vector<std::string> observation_refs;

  // The fact as a JSON value without its `artifact` (keys in byte order).
  json::Value semantic() const;
  // The fact rules in order; the first failure is returned.
  ContractStatus validate() const;
  friend bool operator==(const Fact&, const Fact&) = default;
};

template <class V>
void describe(V& v, Fact& f) {
  v.name("Fact");
  v.field("id", f.id);
  v.field("name", f.name);
  v.field("units", f.units);
  v.field("scope", f.scope);
  v.field("source", f.source);
  v.field("artifact", f.artifact);
  v.field("source_identity", f.source_identity);
  v.field("value", f.value);
  v.field("depends_on_model_observation", f.depends_on_model_observation);
  v.field("observation_refs", f.observation_refs);
}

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

// ---- review records carried as JSON objects ------------------------------------------

// A record kept as the JSON object it was read from; anything but an object
// is refused with the record's name ("struct DecisionRequest").
template <class Tag>
struct Carried {
  json::Value value = json::Value::object();
  friend bool operator==(const Carried&, const Carried&) = default;
};

namespace tag {
struct DecisionRequest { static constexpr std::string_view expected = "struct DecisionRequest"; };
struct DecisionProposal { static constexpr std::string_view expected = "struct DecisionProposal"; };
struct HumanDecision { static constexpr std::string_view expected = "struct HumanDecision"; };
struct NextAction { static constexpr std::string_view expected = "struct NextAction"; };
}  // namespace tag

using DecisionRequest = Carried<tag::DecisionRequest>;
using DecisionProposal = Carried<tag::DecisionProposal>;
using HumanDecision = Carried<tag::HumanDecision>;
using NextAction = Carried<tag::NextAction>;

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
  // report ("quorvex-report.v1") also loses `baseline_dir`, `capture_dir`,
  // the `paths` of every entry and the measured durations of each entry's
  // diagnostics (`elapsed_ms`, `shift.estimate_ms`). A value that is no object
  // is digested as is.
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
  std::vector<DecisionRequest> requests;
  std::vector<DecisionProposal> proposals;
  std::vector<HumanDecision> human_decisions;
  std::vector<NextAction> next_actions;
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
template <class Tag>
struct Codec<evidence::case_::Carried<Tag>> {
  static JsonStatus read(Reader& r, evidence::case_::Carried<Tag>& out) {
    auto kind = r.peek();
    if (!kind) return fail(std::move(kind.error()));
    if (*kind != Kind::Object) return r.refuse(Tag::expected);
    return r.buffer(out.value);
  }
  static void write(Writer& w, const evidence::case_::Carried<Tag>& v) { w.value(v.value); }
  static Value to_value(const evidence::case_::Carried<Tag>& v) { return sorted(v.value); }
};
}  // namespace quorvex::json

namespace quorvex::json {
// The evidence enumerations take a JSON string only; any other kind is an
// invalid type.
template <class E>
struct IdentifierEnumCodec {
  static JsonStatus read(Reader& r, E& out) {
    return r.read_identifier("variant identifier", [&](const Identifier& id) -> JsonStatus {
      if (id.index) return fail(err::invalid_type(Unexpected::unsigned_(*id.index), "variant identifier"));
      auto idx = detail::match_variant(id, enum_names(E{}));
      if (!idx) return fail(std::move(idx.error()));
      out = static_cast<E>(*idx);
      return {};
    });
  }
  static void write(Writer& w, const E& v) { w.string(enum_names(E{})[static_cast<size_t>(v)]); }
  static Value to_value(const E& v) { return Value(std::string(enum_names(E{})[static_cast<size_t>(v)])); }
};
template <>
struct Codec<evidence::case_::FactSource> : IdentifierEnumCodec<evidence::case_::FactSource> {};
template <>
struct Codec<evidence::case_::Aggregation> : IdentifierEnumCodec<evidence::case_::Aggregation> {};
template <>
struct Codec<evidence::case_::IntentAssurance> : IdentifierEnumCodec<evidence::case_::IntentAssurance> {};
template <>
struct Codec<evidence::case_::Comparator> : IdentifierEnumCodec<evidence::case_::Comparator> {};
template <>
struct Codec<evidence::case_::ValidityStatus> : IdentifierEnumCodec<evidence::case_::ValidityStatus> {};
}  // namespace quorvex::json

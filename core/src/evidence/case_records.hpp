#pragma once
// The records that an evidence case shares with the review workflow: scope,
// artifact references, provenance, native samples, availability of evidence,
// facts, and the uniqueness check of identifiers. They belong to the case
// module; the workflow records (request, proposal, human, action) build on
// them and the case holds the workflow records.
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

  // The fact as a JSON value without its `artifact` (keys in byte order). It
  // keeps the fact's `id`: a request that shows a fact to a provider digests
  // this form, id included, so renaming a fact changes the request identity.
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

}  // namespace quorvex::evidence::case_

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
}  // namespace quorvex::json

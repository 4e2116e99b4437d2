#pragma once
// The envelope of an optional analysis (`Analysis<T>`), its capability
// state, and the provenance records of how an analysis was produced.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace quorvex::evidence::analysis {

// Licence expression of the library's own code (a build setting).
#ifndef QUORVEX_CODE_LICENSE
#define QUORVEX_CODE_LICENSE "MIT"
#endif
inline constexpr std::string_view kCodeLicense = QUORVEX_CODE_LICENSE;
// The project's version, written once in pyproject.toml; the build passes it
// (core/CMakeLists.txt), so no copy here can fall out of step.
#ifndef QUORVEX_VERSION
#error "QUORVEX_VERSION is defined by the build (the version in pyproject.toml)"
#endif
inline constexpr std::string_view kToolVersion = QUORVEX_VERSION;

struct Capability {
  enum class State { Available, Unknown, Unsupported, Excluded, Rejected };
  State state = State::Available;
  std::string reason;  // empty and unused for Available

  static Capability available() { return {}; }
  static Capability unknown(std::string reason) { return {State::Unknown, std::move(reason)}; }
  static Capability unsupported(std::string reason) { return {State::Unsupported, std::move(reason)}; }
  static Capability excluded(std::string reason) { return {State::Excluded, std::move(reason)}; }
  static Capability rejected(std::string reason) { return {State::Rejected, std::move(reason)}; }

  // "Available", or e.g. `Excluded { reason: "shift_detection_disabled" }`.
  std::string diagnostic() const;

  friend bool operator==(const Capability& a, const Capability& b) {
    return a.state == b.state && (a.state == State::Available || a.reason == b.reason);
  }
};

inline constexpr std::string_view kCapabilityStateNames[] = {"available", "unknown", "unsupported", "excluded",
                                                             "rejected"};
inline constexpr std::string_view kCapabilityVariantNames[] = {"Available", "Unknown", "Unsupported", "Excluded",
                                                               "Rejected"};
constexpr std::span<const std::string_view> enum_names(Capability::State) { return kCapabilityStateNames; }

template <class V>
void describe(V& v, Capability& c) {
  v.name("Capability");
  v.tag("state", c.state, kCapabilityVariantNames);
  if (c.state != Capability::State::Available) v.field("reason", c.reason);
}

// One input of an analysis.
struct Resource {
  std::string name;
  std::string role;
  std::optional<std::string> sha256;   // any text; builders write 64 lowercase hex digits
  std::optional<std::string> license;
  friend bool operator==(const Resource&, const Resource&) = default;
};

template <class V>
void describe(V& v, Resource& r) {
  v.name("Resource");
  v.field("name", r.name);
  v.field("role", r.role);
  v.field("sha256", r.sha256);
  v.field("license", r.license);
}

// How one analysis was produced.
struct Provenance {
  std::string implementation;  // method, slash, revision: "exclusion-audit/1"
  std::string tool_version;
  std::string code_license;
  std::vector<Resource> resources;
  std::map<std::string, std::string> settings;  // byte order of keys

  // implementation as given, this library's version and licence, nothing else.
  static Provenance native(std::string implementation);
  // Inserts or replaces a setting.
  void set(std::string key, std::string value) { settings.insert_or_assign(std::move(key), std::move(value)); }

  friend bool operator==(const Provenance&, const Provenance&) = default;
};

template <class V>
void describe(V& v, Provenance& p) {
  v.name("Provenance");
  v.field("implementation", p.implementation);
  v.field("tool_version", p.tool_version);
  v.field("code_license", p.code_license);
  v.field("resources", p.resources);
  v.field("settings", p.settings);
}

// The envelope of an optional analysis with payload T (any type with a json
// codec). Every member is always written; provenance and evidence as null
// when absent. A container that holds no envelope leaves its key out
// (declare it std::optional<Analysis<T>> with json::opt::skip_if_none).
template <class T>
struct Analysis {
  Capability capability;
  std::optional<Provenance> provenance;
  std::optional<T> evidence;
  std::vector<std::string> limitations;
  friend bool operator==(const Analysis&, const Analysis&) = default;
};

template <class V, class T>
void describe(V& v, Analysis<T>& a) {
  v.name("Analysis");
  v.field("capability", a.capability);
  v.field("provenance", a.provenance);
  v.field("evidence", a.evidence);
  v.field("limitations", a.limitations);
}

}  // namespace quorvex::evidence::analysis

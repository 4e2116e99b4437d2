#pragma once
// Arm identity: the fingerprint map file and the rules by which fingerprint
// keys are named (key matching, vary and ignore tokens, derivation, absence).
//
// An arm fingerprint is a flat map from dotted key text to a JSON value, in
// byte order of the keys. A fingerprint map, written by the user, says how
// capture records become the fingerprint and how two fingerprints are judged.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "arms/check_records.hpp"
#include "error.hpp"
#include "json.hpp"

namespace quorvex::arms {

// Dotted key -> JSON value, byte order of keys; inserting a present key replaces it.
using Fingerprint = std::map<std::string, json::Value>;

// Schema identifier of an arm fingerprint built through a map.
inline constexpr std::string_view kFingerprintSchema = "quorvex-arm-fingerprint.v1";

// Hard ceiling of any capture record limit (the map's default limit,
// kDefaultRecordBytes, is in check_records.hpp).
inline constexpr uint64_t kRecordCeiling = 67108864;

// ---- enumerations -----------------------------------------------------------

enum class AbsencePolicy { Missing, Value };
enum class UnreachedPolicy { Refuse, Matched };

inline constexpr std::string_view kAbsencePolicyNames[] = {"missing", "value"};
inline constexpr std::string_view kUnreachedPolicyNames[] = {"refuse", "matched"};
constexpr std::span<const std::string_view> enum_names(AbsencePolicy) { return kAbsencePolicyNames; }
constexpr std::span<const std::string_view> enum_names(UnreachedPolicy) { return kUnreachedPolicyNames; }

// ---- the fingerprint map ----------------------------------------------------

// One mapping: where a fingerprint value comes from.
struct Source {
  std::optional<std::string> file;       // a record file beside the arm's records; none: the merged record
  std::string path;                      // dotted source path; array elements by numeric components
  std::optional<AbsencePolicy> absent;   // field mappings only; none: the map's policy
  std::vector<std::string> derives;      // exact keys this field derives (field mappings only)
  std::vector<std::string> exclude;      // patterns of keys left out of a subtree copy
  bool subtree = false;                  // copies the whole subtree under `path`
  friend bool operator==(const Source&, const Source&) = default;
};

// One readiness criterion of a run.
struct ReadinessMap {
  std::string name;
  std::map<std::string, json::Value> parameters;
  UnreachedPolicy unreached_policy = UnreachedPolicy::Refuse;
  Source reached;
  Source observed;
  friend bool operator==(const ReadinessMap&, const ReadinessMap&) = default;
};

struct FingerprintMap {
  uint64_t max_record_bytes = kDefaultRecordBytes;
  CompareMode compare = CompareMode::All;
  AbsencePolicy absent = AbsencePolicy::Missing;
  std::vector<std::string> outcomes;
  std::vector<std::string> record_files;
  std::map<std::string, Source> fields;    // destination -> mapping (subtree mappings merged in)
  std::map<std::string, Source> subtrees;  // always empty after `read`
  std::vector<ReadinessMap> readiness;

  // Reads, parses and validates a map file: JSON when the extension is exactly
  // "json", TOML otherwise. No partial map is ever returned.
  static Result<FingerprintMap> read(const std::filesystem::path& path);

  // Whether a fingerprint key counts as mapped.
  bool names(std::string_view key) const;

  friend bool operator==(const FingerprintMap&, const FingerprintMap&) = default;
};

template <class V>
void describe(V& v, Source& r) {
  v.name("Source");
  v.field("file", r.file);
  v.field("path", r.path);
  v.field("absent", r.absent, json::opt::defaulted);
  v.field("derives", r.derives, json::opt::defaulted);
  v.field("exclude", r.exclude, json::opt::defaulted);
  v.field("subtree", r.subtree, json::opt::defaulted);
}

template <class V>
void describe(V& v, ReadinessMap& r) {
  v.name("ReadinessMap");
  v.field("name", r.name);
  v.field("parameters", r.parameters, json::opt::defaulted);
  v.field("unreached_policy", r.unreached_policy, json::opt::defaulted);
  v.field("reached", r.reached);
  v.field("observed", r.observed);
}

template <class V>
void describe(V& v, FingerprintMap& r) {
  v.name("FingerprintMap");
  v.field("max_record_bytes", r.max_record_bytes, json::opt::defaulted);
  v.field("compare", r.compare, json::opt::defaulted);
  v.field("absent", r.absent, json::opt::defaulted);
  v.field("outcomes", r.outcomes, json::opt::defaulted);
  v.field("record_files", r.record_files, json::opt::defaulted);
  v.field("fields", r.fields, json::opt::defaulted);
  v.field("subtrees", r.subtrees, json::opt::defaulted);
  v.field("readiness", r.readiness, json::opt::defaulted);
}

// ---- key rules ----------------------------------------------------------------

// One token that matched a key, and what it matched.
// The key equals the pattern, begins with it and ".", ends with "." and it, or
// the pattern compiles as a capture-name pattern that matches the key. A
// pattern that does not compile matches only by the first three rules.
bool matches(std::string_view pattern, std::string_view key);

// The tokens that match the key itself ("destination") or one of its source
// names under the map ("source"), in token order, without repeats.
std::vector<TokenMatch> token_matches(std::span<const std::string> tokens, std::string_view key,
                                      const FingerprintMap* map);

// Keys derived, directly or through a chain, from the mappings that a token names.
std::set<std::string> derived_keys(const FingerprintMap* map, std::span<const std::string> tokens);

// How an absent key is judged: the policy of the most specific field mapping
// that covers it; "missing" without a map, under run.readiness, or uncovered.
AbsencePolicy absence_policy(const FingerprintMap* map, std::string_view key);

// The fingerprint's value under the key, or the object gathered from the keys
// below it; nothing when neither exists.
std::optional<json::Value> field_value(const Fingerprint& fingerprint, std::string_view key);

// The base of a destination: every trailing "[]" removed.
std::string_view destination_base(std::string_view destination);

}  // namespace quorvex::arms

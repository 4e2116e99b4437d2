#pragma once
// The record of an arm check as the report carries it: findings filed by what
// became of them, the verdict and the settings that produced it, with the
// enumerations and the token match it holds. It sits below the report; the
// comparison that fills it is check.hpp's.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace quorvex::arms {

// The fingerprint map's default capture record limit.
inline constexpr uint64_t kDefaultRecordBytes = 16777216;

enum class CompareMode { All, MappedOnly };
// What a token matched: the fingerprint key itself, or a source name of it.
enum class MatchedName { Destination, Source };

inline constexpr std::string_view kCompareModeNames[] = {"all", "mapped_only"};
inline constexpr std::string_view kMatchedNameNames[] = {"destination", "source"};
constexpr std::span<const std::string_view> enum_names(CompareMode) { return kCompareModeNames; }
constexpr std::span<const std::string_view> enum_names(MatchedName) { return kMatchedNameNames; }

struct TokenMatch {
  std::string token;
  MatchedName via = MatchedName::Destination;
  std::string name;
  friend bool operator==(const TokenMatch&, const TokenMatch&) = default;
};

template <class V>
void describe(V& v, TokenMatch& r) {
  v.name("TokenMatch");
  v.ignore_unknown_fields();
  v.field("token", r.token);
  v.field("via", r.via);
  v.field("name", r.name);
}

inline constexpr std::string_view kCheckSchema = "quorvex-arms-check.v1";
// Keys kept in a key summary.
inline constexpr size_t kSummaryKeys = 64;

enum class ComparisonResult { ValidComparison, InvalidComparison };
inline constexpr std::string_view kComparisonResultNames[] = {"valid_comparison", "invalid_comparison"};
constexpr std::span<const std::string_view> enum_names(ComparisonResult) { return kComparisonResultNames; }

// One fingerprint key and what the two arms hold under it.
struct Finding {
  std::string key;
  std::optional<json::Value> baseline;  // none: the arm has no value (written as null)
  std::optional<json::Value> capture;
  std::string baseline_state;  // "missing", "absent", "null" or "value"
  std::string capture_state;
  std::string reason;
  std::vector<TokenMatch> token_matches;
  friend bool operator==(const Finding&, const Finding&) = default;
};

// A capped list of keys: the count of distinct keys and the first 64 of them.
struct KeySummary {
  uint64_t count = 0;
  std::vector<std::string> keys;
  bool truncated = false;
  friend bool operator==(const KeySummary&, const KeySummary&) = default;
};

// A readiness criterion accepted while unreached, with both observed values.
struct AllowedUnreached {
  std::string criterion;
  json::Value baseline_observed;
  json::Value capture_observed;
  friend bool operator==(const AllowedUnreached&, const AllowedUnreached&) = default;
};

struct ArmCheck {
  std::string schema = std::string(kCheckSchema);
  ComparisonResult result = ComparisonResult::ValidComparison;
  uint8_t exit_code = 0;  // 0 valid, 3 refused by findings, 4 refused with a missing key
  std::vector<Finding> offending;
  std::vector<std::string> ignore;
  std::vector<Finding> ignored;
  std::vector<Finding> covered_by_vary;
  std::vector<Finding> covered_by_derivation;
  std::vector<AllowedUnreached> allowed_unreached;
  std::vector<std::string> diagnostics;
  CompareMode compare = CompareMode::All;
  KeySummary unmapped;
  KeySummary outcomes;
  std::vector<Finding> absent_fields;
  std::vector<std::string> vary;
  std::vector<std::string> mapped_keys;
  uint64_t max_record_bytes = kDefaultRecordBytes;

  // Completes the key summaries (sorted, distinct, counted, capped) and sorts
  // `mapped_keys` without repeats.
  void finish();

  friend bool operator==(const ArmCheck&, const ArmCheck&) = default;
};
using Check = ArmCheck;

template <class V>
void describe(V& v, Finding& r) {
  v.name("Finding");
  v.ignore_unknown_fields();
  v.field("key", r.key);
  v.field("baseline", r.baseline);
  v.field("capture", r.capture);
  v.field("baseline_state", r.baseline_state, json::opt::defaulted);
  v.field("capture_state", r.capture_state, json::opt::defaulted);
  v.field("reason", r.reason);
  v.field("token_matches", r.token_matches, json::opt::defaulted | json::opt::skip_if_empty);
}

template <class V>
void describe(V& v, KeySummary& r) {
  v.name("KeySummary");
  v.ignore_unknown_fields();
  v.field("count", r.count);
  v.field("keys", r.keys);
  v.field("truncated", r.truncated);
}

template <class V>
void describe(V& v, AllowedUnreached& r) {
  v.name("AllowedUnreached");
  v.ignore_unknown_fields();
  v.field("criterion", r.criterion);
  v.field("baseline_observed", r.baseline_observed);
  v.field("capture_observed", r.capture_observed);
}

template <class V>
void describe(V& v, ArmCheck& r) {
  using json::opt::defaulted;
  v.name("Check");
  v.ignore_unknown_fields();
  v.field("schema", r.schema);
  v.field("result", r.result);
  v.field("exit_code", r.exit_code);
  v.field("offending", r.offending);
  v.field("ignore", r.ignore);
  v.field("ignored", r.ignored);
  v.field("covered_by_vary", r.covered_by_vary, defaulted);
  v.field("covered_by_derivation", r.covered_by_derivation, defaulted);
  v.field("allowed_unreached", r.allowed_unreached, defaulted);
  v.field("diagnostics", r.diagnostics, defaulted);
  v.field("compare", r.compare, defaulted);
  v.field("unmapped", r.unmapped, defaulted);
  v.field("outcomes", r.outcomes, defaulted);
  v.field("absent_fields", r.absent_fields, defaulted);
  v.field("vary", r.vary);
  v.field("mapped_keys", r.mapped_keys, defaulted);
  v.field("max_record_bytes", r.max_record_bytes, defaulted);
}

}  // namespace quorvex::arms

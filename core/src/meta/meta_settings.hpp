#pragma once
// Capture-metadata options of a run, declared changes, and the compiled
// checker built from the options.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/codecs.hpp"
#include "config/glob.hpp"
#include "error.hpp"
#include "json.hpp"

namespace quorvex::meta {

// One metadata key whose difference between the arms is declared intentional.
struct DeclaredChange {
  std::string key;
  std::string reason;
  std::optional<json::Value> before;  // expected baseline value; none: not checked
  std::optional<json::Value> after;   // expected capture value; none: not checked
  bool operator==(const DeclaredChange&) const = default;
};

// Keyed, `key` and `reason` are required and a missing `before` or `after`
// is none (JSON null too); positional, all four values are given. Read from
// TOML, a date-time becomes an object and a float that is not finite becomes
// a given null (the codec below).
template <class V>
void describe(V& v, DeclaredChange& c) {
  v.name("DeclaredChange");
  v.field("key", c.key);
  v.field("reason", c.reason);
  v.field("before", c.before);
  v.field("after", c.after);
}

class MetaChecker;

struct MetaOptions {
  std::string meta_name = "quorvex-meta.json";
  std::vector<std::string> intended;
  std::vector<std::string> declared;
  std::vector<std::string> arm_ignore;
  std::vector<std::string> required_keys;
  std::vector<DeclaredChange> changes;
  std::vector<std::string> allow_unreached;
  bool require_valid_arms = false;
  bool require_matching_meta = false;
  std::optional<uint64_t> max_record_bytes;
  std::optional<std::filesystem::path> fingerprint_map;

  // Validates the options and compiles their patterns.
  Result<MetaChecker> checker() const;

  bool operator==(const MetaOptions&) const = default;
};

// The compiled, read-only form of the options.
class MetaChecker {
 public:
  std::optional<uint64_t> max_record_bytes;
  std::vector<config::Glob> intended_globs;
  std::string meta_name;
  std::vector<std::string> declared;
  std::vector<config::Glob> declared_globs;
  std::vector<config::Glob> ignore_globs;
  std::vector<config::Glob> arm_ignore_globs;
  std::vector<std::string> ignored;  // the effective ignore list as text, built-in entries first
  std::vector<std::string> required_keys;
  std::vector<DeclaredChange> changes;
  std::optional<std::filesystem::path> fingerprint_map;
  bool required = false;
  // Copies kept for the settings snapshot of the report.
  std::vector<std::string> allow_unreached;
  bool require_valid_arms = false;
  std::vector<std::string> arm_ignore;
  std::vector<std::string> intended;
};

// The per-record byte limit must lie in 1..=67108864:
// "max_record_bytes must be in 1..={} bytes (hard ceiling)".
Status validate_record_limit(uint64_t limit);

}  // namespace quorvex::meta

template <>
struct quorvex::json::Codec<quorvex::meta::DeclaredChange> {
  static JsonStatus read(Reader& r, quorvex::meta::DeclaredChange& out);
  static void write(Writer& w, const quorvex::meta::DeclaredChange& v) { quorvex::config::write_described(w, v); }
  static Value to_value(const quorvex::meta::DeclaredChange& v) { return quorvex::config::described_value(v); }
};

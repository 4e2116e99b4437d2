/*
 * Validates a run's capture-metadata options and compiles them into a MetaChecker, and reads a
 * DeclaredChange from JSON or TOML. checker() first refuses a bad meta name, blank required keys
 * and malformed declared changes. It then picks a built-in ignore list, appends the user's
 * arm_ignore entries, compiles every pattern list to globs and copies the options into the
 * checker. A nonempty required_keys switches on capture-proof mode, which changes both the
 * built-in list and the rule on arm_ignore patterns. The codec rewrites TOML date-times and
 * non-finite floats in before/after after the generic described read.
 */
#include "meta/meta_settings.hpp"

#include <cmath>

#include <fmt/format.h>

#include "config/text.hpp"
#include "json.hpp"

namespace quorvex::meta {

namespace msg {
// In capture-proof mode (any required key) each arm_ignore entry must be an exact field name, so
// any entry with a glob character produces this refusal.
constexpr const char* kProofIgnores = "capture proof ignores must name explicit fields, not globs";
constexpr const char* kRequiredKeys = "capture required_keys must name nonempty metadata keys";
constexpr const char* kChanges = "changes require an exact key, a reason, and scalar expected values";
}  // namespace msg

namespace {

// Inclusive upper bound for max_record_bytes; validate_record_limit also refuses zero.
constexpr uint64_t kRecordCeiling = 67108864;

// Built-in ignore entries for capture-proof mode: all exact names with no glob characters,
// consistent with the rule that proof ignores name explicit fields.
constexpr const char* kCaptureProofIgnores[] = {
    "run.id",      "generated_at_unix", "capture.timestamp", "capture.started_at", "capture.finished_at",
    "gpu_ms",      "frame_ms",          "timing.gpu_ms",     "timing.frame_ms",    "elapsed.s",
};
// Built-in glob ignore entries used when no required key is given and require_valid_arms is off.
constexpr const char* kDefaultIgnores[] = {
    "*timestamp*", "*_ms",  "*.ms", "timing.*", "*duration*", "*elapsed*", "run.id", "*.started_at", "*.finished_at",
    "generated_at*",
};

Error invalid(std::string m) { return Error::invalid_configuration(std::move(m)); }

// Any of '*', '?', '[' or '{' counts as a glob character: "timing.gpu_ms" passes, "timing.*" does
// not.
bool has_glob_chars(std::string_view s) { return s.find_first_of("*?[{") != std::string_view::npos; }

// An absent value passes, so an unchecked before/after is accepted; strings, numbers, booleans and
// null pass, while arrays and objects fail.
bool scalar(const std::optional<json::Value>& v) { return !v || (!v->is_array() && !v->is_object()); }

// Stops at the first pattern that fails to compile and returns its error; an empty list yields an
// empty vector.
Result<std::vector<config::Glob>> compile_all(const std::vector<std::string>& patterns) {
  std::vector<config::Glob> out;
  out.reserve(patterns.size());
  for (const std::string& p : patterns) {
    auto g = config::compile_glob(p);
    if (!g) return fail(g.error());
    out.push_back(std::move(*g));
  }
  return out;
}

}  // namespace

Status validate_record_limit(uint64_t limit) {
  if (limit == 0 || limit > kRecordCeiling)
    return fail(invalid(fmt::format("max_record_bytes must be in 1..={} bytes (hard ceiling)", kRecordCeiling)));
  return {};
}

Result<MetaChecker> MetaOptions::checker() const {
  // The search set is built with an explicit length of 3 so the NUL byte is part of it; a plain
  // literal would end at the NUL. Empty names and names containing '/', '\\' or NUL are refused.
  if (meta_name.empty() || meta_name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return fail(invalid(fmt::format("meta name {} must be a plain file name", json::text::quoted(meta_name))));
  // Capture-proof mode follows only from required_keys being nonempty.
  const bool capture_proof = !required_keys.empty();
  if (capture_proof)
    for (const std::string& a : arm_ignore)
      if (has_glob_chars(a)) return fail(invalid(msg::kProofIgnores));
  for (const std::string& k : required_keys)
    if (config::text::blank(k)) return fail(invalid(msg::kRequiredKeys));
  for (const DeclaredChange& c : changes)
    if (config::text::blank(c.key) || config::text::blank(c.reason) || has_glob_chars(c.key) || !scalar(c.before) || !scalar(c.after))
      return fail(invalid(msg::kChanges));

  MetaChecker ch;
  // With require_valid_arms the built-in entries are skipped, so the ignore list holds only the
  // user's arm_ignore entries.
  if (!require_valid_arms) {
    if (capture_proof) ch.ignored.assign(std::begin(kCaptureProofIgnores), std::end(kCaptureProofIgnores));
    else ch.ignored.assign(std::begin(kDefaultIgnores), std::end(kDefaultIgnores));
  }
  // User entries go after the built-in ones, so ignore_globs covers both lists while
  // arm_ignore_globs below covers only the user list.
  ch.ignored.insert(ch.ignored.end(), arm_ignore.begin(), arm_ignore.end());
  auto ignore = compile_all(ch.ignored);
  if (!ignore) return fail(ignore.error());
  auto declared_globs = compile_all(declared);
  if (!declared_globs) return fail(declared_globs.error());
  // The record limit is checked only when one is set; an unset limit stays unset in the checker.
  if (max_record_bytes)
    if (auto s = validate_record_limit(*max_record_bytes); !s) return fail(s.error());
  auto intended_globs = compile_all(intended);
  if (!intended_globs) return fail(intended_globs.error());
  auto arm_ignore_globs = compile_all(arm_ignore);
  if (!arm_ignore_globs) return fail(arm_ignore_globs.error());

  ch.max_record_bytes = max_record_bytes;
  ch.intended_globs = std::move(*intended_globs);
  ch.meta_name = meta_name;
  ch.declared = declared;
  ch.declared_globs = std::move(*declared_globs);
  ch.ignore_globs = std::move(*ignore);
  ch.arm_ignore_globs = std::move(*arm_ignore_globs);
  ch.required_keys = required_keys;
  ch.changes = changes;
  ch.fingerprint_map = fingerprint_map;
  // The checker requires metadata when any of capture-proof mode, require_matching_meta or
  // require_valid_arms applies.
  ch.required = capture_proof || require_matching_meta || require_valid_arms;
  ch.allow_unreached = allow_unreached;
  ch.require_valid_arms = require_valid_arms;
  ch.arm_ignore = arm_ignore;
  ch.intended = intended;
  return ch;
}

}  // namespace quorvex::meta

namespace quorvex::json {

namespace {

// TOML values as expected metadata values: a date-time becomes the object
// that a TOML date-time deserialises to, and a float that is not finite
// becomes null; arrays and tables are converted element by element.
void expected_from_toml(Value& v) {
  // A TOML date-time reaches here as a string value flagged as a date-time. It is wrapped in an
  // object under the private key, so it compares equal to the object a TOML date-time deserialises
  // to elsewhere.
  if (v.is_string() && v.is_datetime()) {
    Value o = Value::object();
    o.insert("$__toml_private_datetime", Value(v.as_string()));
    v = std::move(o);
  } else if (v.kind() == Kind::F64 && !std::isfinite(v.as_f64())) {
    // A NaN or infinite float becomes the default Value, which is the given null described in the
    // header.
    v = Value();
  } else if (v.is_array()) {
    for (Value& e : v.as_array()) expected_from_toml(e);
  } else if (v.is_object()) {
    for (Member& m : v.as_object()) expected_from_toml(m.value);
  }
}

}  // namespace

// The generic described read runs first and its error is returned unchanged. Only values read
// through the TOML road are then rewritten, and an absent before or after is left absent.
JsonStatus Codec<meta::DeclaredChange>::read(Reader& r, meta::DeclaredChange& out) {
  if (auto st = config::read_described(r, out); !st) return st;
  if (r.road() == Reader::Road::Toml) {
    if (out.before) expected_from_toml(*out.before);
    if (out.after) expected_from_toml(*out.after);
  }
  return {};
}

}  // namespace quorvex::json

#pragma once
// Capture-name patterns: one compilation rule for every selector of the
// system. ASCII letter case is ignored, `*` and `?` never match "/", a
// backslash makes the next character literal, empty alternatives inside braces
// are dropped, and the whole subject must match.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

namespace quorvex::config {

// A compiled pattern. Matching simulates a small automaton over the subject's
// characters with a set of live states, so its cost is linear in the subject
// length times the pattern length, whatever the pattern.
class Glob {
 public:
  bool matches(std::string_view subject) const;
  const std::string& pattern() const { return pattern_; }

  struct Program;  // the automaton, opaque

 private:
  friend Result<Glob> compile_glob(std::string_view pattern);
  std::string pattern_;
  std::shared_ptr<const Program> program_;
};

// Compiles a pattern, or fails with the invalid-configuration error
// "invalid glob {quoted pattern}: {description of the fault}".
Result<Glob> compile_glob(std::string_view pattern);

}  // namespace quorvex::config

namespace quorvex::paths {

// Whether a name is selected by a list of patterns: an empty list selects
// everything; a pattern that does not compile is skipped.
bool matches_entries(std::span<const std::string> patterns, std::string_view name);

}  // namespace quorvex::paths

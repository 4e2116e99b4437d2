/*
 * Renders a capability for diagnostics and builds provenance stamped with this build's version and
 * licence.
 */
#include "evidence/analysis.hpp"

#include <fmt/format.h>

namespace quorvex::evidence::analysis {

std::string Capability::diagnostic() const {
  const auto name = kCapabilityVariantNames[static_cast<size_t>(state)];
  if (state == State::Available) return std::string(name);
  // Doubled braces are literal braces in fmt, so Excluded with reason x prints Excluded { reason:
  // "x" }.
  return fmt::format("{} {{ reason: {} }}", name, json::text::quoted(reason));
}

Provenance Provenance::native(std::string implementation) {
  Provenance p;
  p.implementation = std::move(implementation);
  p.tool_version = std::string(kToolVersion);
  p.code_license = std::string(kCodeLicense);
  return p;
}

}  // namespace quorvex::evidence::analysis

/*
 * Checks a model manifest against fixed schema, runtime and provider strings, a non-empty source
 * and status, and one to kMaxArtifacts artifacts, then checks each artifact in order. The first
 * failing rule returns an invalid-configuration error, so manifest rules are reported before
 * artifact rules.
 */
#include "semantic.hpp"

#include <algorithm>
#include <set>
#include <string_view>

namespace quorvex::semantic {

namespace {

constexpr std::uint64_t kMaxArtifactBytes = 1073741824;  // 1 GiB
constexpr std::size_t kMaxArtifacts = 16;

bool hex64(std::string_view s) {
  // Only lowercase hex digits pass, so an uppercase digest is refused.
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool artifact_ok(const ModelArtifact& a, std::set<std::string_view>& roles) {
  // roles is shared by all artifacts of one manifest, so a repeated role fails the later artifact;
  // its views point into the manifest, which outlives the call.
  if (a.role.empty() || !roles.insert(a.role).second) return false;
  if (a.version.empty()) return false;
  if (a.format != "onnx" && a.format != "parity" && a.format != "tokenizer" && a.format != "checkpoint") return false;
  if (!a.url.starts_with("https://")) return false;
  if (a.bytes < 1 || a.bytes > kMaxArtifactBytes) return false;
  if (!hex64(a.sha256)) return false;
  return a.license == "MIT" || a.license == "Apache-2.0";
}

}  // namespace

Result<void> validate(const ModelManifest& m) {
  const bool manifest_ok = m.schema == "quorvex-region-models.v1" && m.runtime == "ONNX Runtime 1.22" &&
                           m.provider == "CPU f32" && !m.source.empty() && !m.artifacts.empty() &&
                           m.artifacts.size() <= kMaxArtifacts && !m.status.empty();
  if (!manifest_ok) return fail(Error::invalid_configuration("invalid model manifest or unsupported runtime/provider"));
  std::set<std::string_view> roles;
  for (const ModelArtifact& a : m.artifacts)
    if (!artifact_ok(a, roles)) return fail(Error::invalid_configuration("invalid artifact identity, size, URL or license"));
  return {};
}

}  // namespace quorvex::semantic

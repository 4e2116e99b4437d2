// The ordered validation rules of the run configuration and the per-pair lookups.
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "config.hpp"
#include "json.hpp"

namespace quorvex::config {

namespace msg {
// Fixed failure messages for the rules below; messages that embed values are formatted where those
// values are known.
constexpr const char* kIdentityTolerance =
    "identity rejects perceptual tolerances, [[override]], and numerical buffer acceptance; use compare for measured "
    "thresholds";
constexpr const char* kIdentityMasks = "identity rejects masks and region acceptance; select a named scope with --entries";
constexpr const char* kThreshold = "threshold must be finite";
constexpr const char* kLocalMax = "hotspot_local_max must be in [0, 1]";
constexpr const char* kLocalMinPixels = "hotspot_local_min_pixels must be positive";
constexpr const char* kDuplicateEffect = "duplicate required-effect name";
constexpr const char* kIdentityRepeats = "identity cannot accept repeat-noise tolerances";
constexpr const char* kGraphics = "graphics";
}  // namespace msg

namespace {

Error invalid(std::string m) { return Error::invalid_configuration(std::move(m)); }

// Reduces a pattern compile to a Status, passing the glob's own error through unchanged.
Status compile(const std::string& pattern) {
  if (auto g = compile_glob(pattern); !g) return fail(g.error());
  return {};
}

}  // namespace

// Overrides are tried in list order, and the first whose pattern compiles and matches wins. Its
// unset threshold or metric falls back to the run-wide value, and with no match both run-wide
// values are returned.
std::pair<double, report::Metric> RunConfig::effective_for(std::string_view name) const {
  for (const Override& o : override) {
    auto g = compile_glob(o.glob);
    if (!g || !g->matches(name)) continue;
    return {o.threshold.value_or(threshold), o.metric.value_or(metric)};
  }
  return {threshold, metric};
}

// Returns the first buffer spec whose pattern compiles and matches, in list order, or null; the
// pointer refers into this configuration's own buffer list.
const buffer::BufferSpec* RunConfig::buffer_for(std::string_view name) const {
  for (const buffer::BufferSpec& b : buffer) {
    auto g = compile_glob(b.glob);
    if (g && g->matches(name)) return &b;
  }
  return nullptr;
}

// Checks run in a fixed order and the first failure is returned, so a configuration with several
// faults reports only the earliest one.
Status RunConfig::validate() const {
  using json::text::display_number;
  // Identity rules.
  if (identity) {
    // Runs before the scalar and feature checks, so an identity run with tolerances or buffers
    // gets the identity message rather than a later one.
    if (tolerance_declared || threshold != 0.0 || metric != report::Metric::Max || !override.empty() ||
        hotspot_fail.has_value() || !buffer.empty())
      return fail(invalid(msg::kIdentityTolerance));
    bool region_acceptance = false;
    // Only regions that carry a threshold count as acceptance; regions without one are allowed
    // under identity.
    for (const auto& r : region) region_acceptance = region_acceptance || r.threshold.has_value();
    if (!mask.empty() || region_acceptance) return fail(invalid(msg::kIdentityMasks));
  }
  // Scalar rules.
  if (!std::isfinite(threshold)) return fail(invalid(msg::kThreshold));
  // Written as a negated comparison so that NaN, for which every comparison is false, fails too.
  if (!(std::isfinite(hdr.ppd) && hdr.ppd > 0.0f))
    return fail(invalid(fmt::format("pixels per degree must be finite and > 0, got {}", display_number(hdr.ppd))));
  if (!(hotspot_threshold >= 0.0f && hotspot_threshold < 1.0f))
    return fail(invalid(fmt::format("hotspot_threshold must be in [0, 1), got {}", display_number(hotspot_threshold))));
  if (!(std::isfinite(hotspot_min_share) && hotspot_min_share >= 0.0 && hotspot_min_share <= 1.0))
    return fail(invalid(fmt::format("hotspot_min_share must be in [0, 1], got {}", display_number(hotspot_min_share))));
  if (hotspot_fail) {
    const double f = *hotspot_fail;
    if (!(std::isfinite(f) && f > 0.0 && f <= 1.0))
      return fail(invalid(fmt::format("hotspot_fail must be in (0, 1], got {}", display_number(f))));
    // With hotspot_threshold 0.5, a hotspot_fail of 0.4 fails here while 0.5 passes.
    if (f < static_cast<double>(hotspot_threshold))
      return fail(invalid(fmt::format("hotspot_fail ({}) must not be below hotspot_threshold ({})", display_number(f),
                                      display_number(hotspot_threshold))));
  }
  if (!(std::isfinite(hotspot_local_max) && hotspot_local_max >= 0.0 && hotspot_local_max <= 1.0))
    return fail(invalid(msg::kLocalMax));
  if (hotspot_local_min_pixels == 0) return fail(invalid(msg::kLocalMinPixels));
  // Option records.
  std::set<std::string_view> effect_names;
  for (const auto& e : required_effect) {
    if (auto s = e.validate(); !s) return s;
    // Each effect is validated before its name is recorded; a name seen twice fails on its second
    // occurrence.
    if (!effect_names.insert(e.name).second) return fail(invalid(msg::kDuplicateEffect));
  }
  if (auto s = render_evidence.validate(); !s) return s;
  if (identity && !render_evidence.noise_from.empty()) return fail(invalid(msg::kIdentityRepeats));
  if (layers)
    if (auto s = layers->validate(); !s) return s;
  if (spatial)
    if (auto s = spatial->validate(); !s) return s;
  if (temporal_tiles)
    if (auto s = temporal_tiles->validate(); !s) return s;
  if (auto s = perf.validate(); !s) return s;
  if (auto s = brand.validate(); !s) return s;
  // Feature gate.
  if (!buffer.empty()) return fail(Error::feature_unavailable(msg::kGraphics));
  if (perf != perf::PerfOptions{}) return fail(Error::feature_unavailable(msg::kGraphics));
  // Remaining records and patterns.
  if (auto s = hdr.validate(); !s) return s;
  if (auto s = diagnostics.validate(); !s) return s;
  if (auto c = meta.checker(); !c) return fail(c.error());
  // Every pattern is compiled here only to surface its error; effective_for and buffer_for compile
  // the patterns again on each call.
  for (const auto& [key, patterns] : arm_variables)
    for (const std::string& p : patterns)
      if (auto s = compile(p); !s) return s;
  for (const std::string& p : ignore)
    if (auto s = compile(p); !s) return s;
  for (const std::string& p : entries)
    if (auto s = compile(p); !s) return s;
  for (const Override& o : override) {
    if (auto s = compile(o.glob); !s) return s;
    if (o.threshold && !std::isfinite(*o.threshold))
      return fail(invalid(fmt::format("override {}: threshold must be finite", json::text::quoted(o.glob))));
  }
  // Region and mask consistency is checked last, and its Status becomes the result when everything
  // else has passed.
  return regions::validate(region, mask);
}

}  // namespace quorvex::config

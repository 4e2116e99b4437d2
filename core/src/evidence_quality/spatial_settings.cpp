/*
 * Builds the three kinds of background rule and checks a spatial policy before use.
 * Policy::validate runs its checks in a fixed order: grid, thresholds, shares, the background's
 * ranges, then the ssimulacra2 switch. It returns only the first failure, so a policy with several
 * faults reports just the earliest one.
 */
#include "evidence_quality/spatial_settings.hpp"

#include <algorithm>
#include <cmath>

namespace quorvex::evidence_quality::spatial {

namespace msg {
constexpr const char* kGrid = "invalid spatial policy version/grid/scales";
constexpr const char* kThresholds = "spatial thresholds must be finite and positive";
constexpr const char* kShares = "spatial shares must be <=1";
constexpr const char* kLuminance = "background luminance must be in [0,1]";
constexpr const char* kColour = "invalid background colour";
}  // namespace msg

namespace {

Error invalid(const char* m) { return Error::invalid_configuration(m); }
bool unit(double v) { return std::isfinite(v) && v >= 0.0 && v <= 1.0; }

// Scale rule: one to eight divisors, each in 2..64, with no repeats. Repeats are found by sorting
// a copy and looking for equal neighbours, so {4, 2, 4} fails while {8, 2, 4} passes whatever the
// order.
bool grid_ok(const Policy& p) {
  if (p.version != "spatial-1") return false;
  if (p.scales.empty() || p.scales.size() > 8) return false;
  for (uint32_t s : p.scales)
    if (s < 2 || s > 64) return false;
  std::vector<uint32_t> sorted = p.scales;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return false;
  if (p.tile_size < 4 || p.tile_size > 4096) return false;
  // A cluster needs at least one tile; gallery_top may be anything from 0 to 32.
  if (p.min_cluster_tiles == 0) return false;
  return p.gallery_top <= 32;
}

}  // namespace

Background Background::luminance(double max) {
  Background b;
  b.kind = BackgroundKind::luminance;
  b.max = max;
  return b;
}

Background Background::colour(std::array<double, 3> rgb, double tolerance) {
  Background b;
  b.kind = BackgroundKind::colour;
  b.rgb = rgb;
  b.tolerance = tolerance;
  return b;
}

Background Background::selected(effect::Selection selection) {
  Background b;
  b.kind = BackgroundKind::selection;
  b.selection = std::move(selection);
  return b;
}

Status Policy::validate() const {
  if (!grid_ok(*this)) return fail(invalid(msg::kGrid));
  // Every listed value must be finite and strictly positive; the test is a negated comparison, so
  // NaN fails too.
  const double thresholds[] = {coarse_mad_max,  coarse_flip_ratio_max, absolute_shift,
                               relative_shift,  luminance_floor,       ci_z,
                               shifted_share_max, detail_ratio_tolerance, gap_shift};
  for (double t : thresholds)
    if (!(std::isfinite(t) && t > 0.0)) return fail(invalid(msg::kThresholds));
  // Together with the check above, these two then lie in (0, 1].
  if (shifted_share_max > 1.0 || gap_shift > 1.0) return fail(invalid(msg::kShares));
  // Only the fields of the rule's kind are bounded: a luminance max in [0,1], or a colour in [0,1]
  // per channel with a finite tolerance of at least 0. A selection rule passes unchecked here.
  if (background && background->kind == BackgroundKind::luminance && !unit(background->max))
    return fail(invalid(msg::kLuminance));
  if (background && background->kind == BackgroundKind::colour) {
    const auto& b = *background;
    const bool ok = std::isfinite(b.tolerance) && b.tolerance >= 0.0 && unit(b.rgb[0]) && unit(b.rgb[1]) &&
                    unit(b.rgb[2]);
    if (!ok) return fail(invalid(msg::kColour));
  }
  // A policy that passes every range check is still refused when ssimulacra2 is on, and with a
  // feature-unavailable error rather than an invalid configuration.
  if (ssimulacra2) return fail(Error::feature_unavailable("compression"));
  return {};
}

}  // namespace quorvex::evidence_quality::spatial

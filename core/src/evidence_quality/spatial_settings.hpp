/*
 * Declares the spatial policy and the background rule, and how each is read from and written to
 * configuration through a describe() visitor. Every Policy field is marked defaulted, so an absent
 * key keeps the member's initial value. Background writes a kind tag and then only the fields of
 * that kind. BackgroundKind is coded as a unit enum through its name table, and Policy::validate
 * bounds the values once they are read.
 */
#pragma once
// Spatial evidence settings (the `spatial` table) and the background rule.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "evidence_quality/effect_settings.hpp"
#include "json.hpp"

namespace quorvex::evidence_quality::spatial {

enum class BackgroundKind { luminance, colour, selection };
// Both tables are kept in the enum's declaration order. The lower-case names serve enum_names and
// the enum codec; the capitalised ones are the kind tag written for a Background.
inline constexpr std::string_view kBackgroundKindNames[] = {"luminance", "colour", "selection"};
inline constexpr std::string_view kBackgroundVariantNames[] = {"Luminance", "Colour", "Selection"};
constexpr std::span<const std::string_view> enum_names(BackgroundKind) { return kBackgroundKindNames; }

// Which pixels of a side are background. Only the fields of the kind are
// meaningful: luminance `max` (luminance at most this), colour `rgb` and
// `tolerance` (every normalised channel within the tolerance), selection
// `selection` (the pixels it selects).
struct Background {
  // A default-built rule is luminance with max 0; under the luminance rule that means only pixels
  // whose luminance is at most 0 count as background.
  BackgroundKind kind = BackgroundKind::luminance;
  double max = 0.0;
  std::array<double, 3> rgb{};
  double tolerance = 0.0;
  effect::Selection selection;

  // Each factory sets the kind and that kind's fields and leaves the rest at their defaults. The
  // defaulted == compares every member, so two rules built the same way compare equal.
  static Background luminance(double max);
  static Background colour(std::array<double, 3> rgb, double tolerance);
  static Background selected(effect::Selection selection);

  bool operator==(const Background&) const = default;
};

template <class V>
void describe(V& v, Background& b) {
  v.name("Background");
  // The switch looks at b.kind only after the tag has been visited, so only the fields of the
  // tagged kind are visited.
  v.tag("kind", b.kind, kBackgroundVariantNames);
  switch (b.kind) {
    case BackgroundKind::luminance: v.field("max", b.max); break;
    case BackgroundKind::colour:
      v.field("rgb", b.rgb);
      v.field("tolerance", b.tolerance);
      break;
    case BackgroundKind::selection: v.field("selection", b.selection); break;
  }
}

struct Policy {
  std::string version = "spatial-1";
  // The default scales meet grid_ok: three distinct divisors within 2..64.
  std::vector<uint32_t> scales = {2, 4, 8};
  uint32_t tile_size = 32;
  // validate refuses a policy with this set to true.
  bool ssimulacra2 = false;
  double coarse_mad_max = 0.002;
  double coarse_flip_ratio_max = 0.3;
  double absolute_shift = 0.02;
  double relative_shift = 0.02;
  double luminance_floor = 0.02;
  double ci_z = 1.96;
  // validate refuses 0 here.
  uint64_t min_cluster_tiles = 3;
  uint64_t sparse_tiles = 2;
  double shifted_share_max = 0.25;
  double detail_ratio_tolerance = 0.1;
  double gap_shift = 0.05;
  // When absent, validate has no background ranges to check.
  std::optional<Background> background;
  bool decide = false;
  // validate caps this at 32.
  uint64_t gallery_top = 5;

  Status validate() const;

  bool operator==(const Policy&) const = default;
};

template <class V>
void describe(V& v, Policy& p) {
  using json::opt::defaulted;
  v.name("Policy");
  v.field("version", p.version, defaulted);
  v.field("scales", p.scales, defaulted);
  v.field("tile_size", p.tile_size, defaulted);
  v.field("ssimulacra2", p.ssimulacra2, defaulted);
  v.field("coarse_mad_max", p.coarse_mad_max, defaulted);
  v.field("coarse_flip_ratio_max", p.coarse_flip_ratio_max, defaulted);
  v.field("absolute_shift", p.absolute_shift, defaulted);
  v.field("relative_shift", p.relative_shift, defaulted);
  v.field("luminance_floor", p.luminance_floor, defaulted);
  v.field("ci_z", p.ci_z, defaulted);
  v.field("min_cluster_tiles", p.min_cluster_tiles, defaulted);
  v.field("sparse_tiles", p.sparse_tiles, defaulted);
  v.field("shifted_share_max", p.shifted_share_max, defaulted);
  v.field("detail_ratio_tolerance", p.detail_ratio_tolerance, defaulted);
  v.field("gap_shift", p.gap_shift, defaulted);
  v.field("background", p.background, defaulted);
  v.field("decide", p.decide, defaulted);
  v.field("gallery_top", p.gallery_top, defaulted);
}

}  // namespace quorvex::evidence_quality::spatial

// BackgroundKind is read and written as a plain name through the unit-enum codec, using the names
// enum_names returns.
template <>
struct quorvex::json::Codec<quorvex::evidence_quality::spatial::BackgroundKind>
    : quorvex::config::UnitEnumCodec<quorvex::evidence_quality::spatial::BackgroundKind> {};

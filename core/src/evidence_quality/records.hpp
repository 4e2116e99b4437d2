/*
 * Record types for the evidence-quality results, each paired with a describe template. Each
 * describe names its type, allows unknown keys and binds members to JSON keys, in a fixed order,
 * through one visitor V. The analyses fill these structs in memory. A nested record reaches the
 * visitor through its own describe: SpatialReport does this with Scale, Tile and Region, and
 * field::Report with repeat_noise::Decision. Every struct defaults operator==, which compares
 * member by member.
 */
#pragma once
// The records of the evidence-quality analyses as an entry of the report
// carries them: spatial evidence, the repeat-noise decision, field evidence,
// required effects, the region gallery and capture layers. They sit below the
// report; the analyses beside them (spatial.hpp, repeat_noise.hpp, field.hpp,
// effect.hpp, gallery.hpp, layers.hpp) produce them.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/codecs.hpp"
#include "diagnostics/change_class.hpp"
#include "evidence_quality/effect_settings.hpp"
#include "evidence_quality/field_settings.hpp"
#include "evidence_quality/layers_settings.hpp"
#include "evidence_quality/spatial_settings.hpp"
#include "json.hpp"

namespace quorvex::evidence_quality::spatial {

using Rect = std::array<uint32_t, 4>;
using Triple = std::array<double, 3>;

// This is the default value of SpatialReport::schema, so every report built in memory carries this
// tag.
inline constexpr std::string_view kSchema = "quorvex-spatial-evidence.v1";

// One resolution of the pair. Divisor 1 is the full frame; a larger divisor is an area average
// with max(1, size / divisor) cells per axis, and those cell counts go into dimensions. mad_rgb is
// the weighted sum of absolute RGB differences over the cells, divided by three times the total
// weight. mean_flip and max_flip are the mean and the largest value of the comparison map, taken
// over the cells whose weight is not zero.
struct Scale {
  uint32_t divisor = 1;
  std::array<uint32_t, 2> dimensions{};
  double mean_flip = 0;
  double max_flip = 0;
  double mad_rgb = 0;
  std::optional<double> ssimulacra2;
  // The defaulted comparison uses double ==, so a record that holds a NaN compares unequal even to
  // a copy of itself.
  bool operator==(const Scale&) const = default;
};

// One tile of the spatial grid, with edge tiles clipped to the frame. It is measured over its
// in-scope pixels only; when pixels is 0, every other member keeps its default.
struct Tile {
  Rect rect_px{};
  uint64_t pixels = 0;
  double baseline_mean = 0;
  double candidate_mean = 0;
  // The candidate mean minus the baseline mean luminance. relative_shift divides it by the
  // baseline mean raised to the policy's luminance floor: a shift of 0.02 over a mean of 0.1 gives
  // 0.2.
  double signed_shift = 0;
  double relative_shift = 0;
  // The interval is shift ± ci_z · sqrt(residual variance / n), where the residual variance
  // divides by n − 1.
  std::array<double, 2> shift_ci{};
  double baseline_contrast = 0;
  double candidate_contrast = 0;
  // Candidate variance over baseline variance. It is absent when only the baseline value is below
  // 1e-15, and 1 when both are. detail_energy_ratio follows the same rule on the tile's mean
  // absolute discrete Laplacian.
  std::optional<double> variance_ratio;
  std::optional<double> detail_energy_ratio;
  // These are the fractions of in-scope pixels that each side's background mask marks, and their
  // difference (candidate minus baseline). All three are set only when background masks are given.
  std::optional<double> baseline_gap;
  std::optional<double> candidate_gap;
  std::optional<double> gap_change;
  double mean_flip = 0;
  double coarse_mean_flip = 0;
  // True only when the interval excludes zero and the absolute shift is above the policy
  // threshold. relative_shifted applies the same test to the relative shift.
  bool absolute_shifted = false;
  bool relative_shifted = false;
  bool operator==(const Tile&) const = default;
};

// A 4-connected cluster of flagged tiles with at least the policy's minimum count. rect_px bounds
// the member tiles, and signed_shift is the unweighted mean of their shifts.
struct Region {
  Rect rect_px{};
  // Indices into SpatialReport::tiles, in ascending order.
  std::vector<uint64_t> tiles;
  double signed_shift = 0;
  // Holds "signed_bias" and/or "coverage", taken from the member tiles' flags, or "detail_energy"
  // alone when neither applies.
  std::vector<std::string> reasons;
  bool operator==(const Region&) const = default;
};

// The whole-pair result of analyze. It replaces the prior class passed to analyze only when the
// pair is identical, texture noise only or a systematic shift.
struct SpatialReport {
  std::string schema{kSchema};
  Policy policy;
  // This is only the starting value until analyze assigns one; describe writes it under the key
  // "class".
  diagnostics::ChangeClass change_class = diagnostics::ChangeClass::LocalStructure;
  std::vector<Scale> scales;
  std::vector<Tile> tiles;
  std::vector<Region> regions;
  std::optional<double> detail_energy_ratio;
  // The count of tiles with absolute_shifted. Both shares divide by the number of tiles that have
  // an in-scope pixel, with a minimum of 1: 3 of 40 measured tiles gives 0.075.
  uint64_t absolute_shifted_tiles = 0;
  double absolute_shifted_share = 0;
  double relative_shifted_share = 0;
  // Non-background candidate pixels over non-background baseline pixels. It is 1 when both counts
  // are zero and absent when only the baseline count is zero. silhouette_disagreement counts
  // pixels where the two masks differ, over pixels that are non-background on either side. Both
  // stay empty without background masks.
  std::optional<double> coverage_ratio;
  std::optional<double> silhouette_disagreement;
  // The fixed caveat texts, copied into every report.
  std::vector<std::string> limits;
  bool operator==(const SpatialReport&) const = default;
};

template <class V>
void describe(V& v, Scale& s) {
  v.name("Scale");
  v.ignore_unknown_fields();
  v.field("divisor", s.divisor);
  v.field("dimensions", s.dimensions);
  v.field("mean_flip", s.mean_flip, json::opt::nan_if_null);
  v.field("max_flip", s.max_flip, json::opt::nan_if_null);
  v.field("mad_rgb", s.mad_rgb, json::opt::nan_if_null);
  v.field("ssimulacra2", s.ssimulacra2);
}

template <class V>
void describe(V& v, Tile& t) {
  v.name("Tile");
  v.ignore_unknown_fields();
  v.field("rect_px", t.rect_px);
  v.field("pixels", t.pixels);
  v.field("baseline_mean", t.baseline_mean, json::opt::nan_if_null);
  v.field("candidate_mean", t.candidate_mean, json::opt::nan_if_null);
  v.field("signed_shift", t.signed_shift, json::opt::nan_if_null);
  v.field("relative_shift", t.relative_shift, json::opt::nan_if_null);
  v.template field_with<json::NanF64Array<2>>("shift_ci", t.shift_ci);
  v.field("baseline_contrast", t.baseline_contrast, json::opt::nan_if_null);
  v.field("candidate_contrast", t.candidate_contrast, json::opt::nan_if_null);
  v.field("variance_ratio", t.variance_ratio);
  v.field("detail_energy_ratio", t.detail_energy_ratio);
  v.field("baseline_gap", t.baseline_gap);
  v.field("candidate_gap", t.candidate_gap);
  v.field("gap_change", t.gap_change);
  v.field("mean_flip", t.mean_flip, json::opt::nan_if_null);
  v.field("coarse_mean_flip", t.coarse_mean_flip, json::opt::nan_if_null);
  v.field("absolute_shifted", t.absolute_shifted);
  v.field("relative_shifted", t.relative_shifted);
}

template <class V>
void describe(V& v, Region& r) {
  v.name("Region");
  v.ignore_unknown_fields();
  v.field("rect_px", r.rect_px);
  v.field("tiles", r.tiles);
  v.field("signed_shift", r.signed_shift, json::opt::nan_if_null);
  v.field("reasons", r.reasons);
}

template <class V>
void describe(V& v, SpatialReport& r) {
  v.name("SpatialReport");
  v.ignore_unknown_fields();
  v.field("schema", r.schema);
  v.field("policy", r.policy);
  // The JSON key is "class" while the member is change_class, so renaming either one changes the
  // written form.
  v.field("class", r.change_class);
  v.field("scales", r.scales);
  v.field("tiles", r.tiles);
  v.field("regions", r.regions);
  v.field("detail_energy_ratio", r.detail_energy_ratio);
  v.field("absolute_shifted_tiles", r.absolute_shifted_tiles);
  v.field("absolute_shifted_share", r.absolute_shifted_share, json::opt::nan_if_null);
  v.field("relative_shifted_share", r.relative_shifted_share, json::opt::nan_if_null);
  v.field("coverage_ratio", r.coverage_ratio);
  v.field("silhouette_disagreement", r.silhouette_disagreement);
  v.field("limits", r.limits);
}

}  // namespace quorvex::evidence_quality::spatial

namespace quorvex::evidence_quality::repeat_noise {

// This is the default text of Decision::method. The epsilon it names equals kEpsilon, the
// tolerance used when the floor is built and applied.
inline constexpr const char* kMethod =
    "max_pairwise_rgb_luminance_envelope_v1; numeric epsilon=1e-12; finite repeats are an empirical envelope, not "
    "population coverage";
inline constexpr const char* kTextureNoiseOnly = "texture_noise_only";
inline constexpr const char* kSystematicShift = "systematic_shift";

// One tile of a repeat floor. pixels is the in-scope count, and the limits are the largest |signed
// luma mean| and the largest RMS seen in this tile over all repeat pairs.
struct Tile {
  std::array<uint32_t, 4> rect_px{};
  uint64_t pixels = 0;
  double mean_limit = 0;
  double rms_limit = 0;
  bool operator==(const Tile&) const = default;
};

template <class V>
void describe(V& v, Tile& t) {
  v.name("Tile");
  v.ignore_unknown_fields();
  v.field("rect_px", t.rect_px);
  v.field("pixels", t.pixels);
  v.field("mean_limit", t.mean_limit);
  v.field("rms_limit", t.rms_limit);
}

// The noise envelope of the repeats, made by build. decide refuses a pair whose size differs from
// dimensions, or whose per-tile in-scope counts differ from those in tiles.
struct Floor {
  // A digest of each capture file's bytes, in the order the captures were given.
  std::vector<std::string> repeat_sha256;
  std::array<uint32_t, 2> dimensions{};
  uint32_t tile_size = 0;
  double global_mean_limit = 0;
  double global_rms_limit = 0;
  std::vector<Tile> tiles;
  bool operator==(const Floor&) const = default;
};

template <class V>
void describe(V& v, Floor& f) {
  v.name("Floor");
  v.ignore_unknown_fields();
  v.field("repeat_sha256", f.repeat_sha256);
  v.field("dimensions", f.dimensions);
  v.field("tile_size", f.tile_size);
  v.field("global_mean_limit", f.global_mean_limit);
  v.field("global_rms_limit", f.global_rms_limit);
  v.field("tiles", f.tiles);
}

// A pair judged against a floor. The whole floor is copied in, and signed_mean and rms are the
// pair's whole-frame moments, capture minus baseline.
struct Decision {
  // decide sets this to kTextureNoiseOnly or kSystematicShift. The underscore avoids the keyword,
  // and the JSON key is "class".
  std::string class_;
  Floor floor;
  double signed_mean = 0;
  double rms = 0;
  // Ascending indices into floor.tiles of the tiles whose mean or RMS went past the tile limit by
  // more than kEpsilon.
  std::vector<uint64_t> beyond_tiles;
  std::string method = kMethod;
  bool operator==(const Decision&) const = default;
};

template <class V>
void describe(V& v, Decision& d) {
  v.name("Decision");
  v.ignore_unknown_fields();
  v.field("class", d.class_);
  v.field("floor", d.floor);
  v.field("signed_mean", d.signed_mean);
  v.field("rms", d.rms);
  v.field("beyond_tiles", d.beyond_tiles);
  v.field("method", d.method);
}

}  // namespace quorvex::evidence_quality::repeat_noise

namespace quorvex::evidence_quality::field {

// Unit of the shift field that the compare run attributes.
inline constexpr std::string_view kLuminanceUnit = "normalized_srgb_luminance";

// Summary of signed shift values over a set of pixels.
struct Statistics {
  double signed_mean_shift = 0;
  double mean_absolute = 0;
  double p95 = 0;  // nearest-rank 95th percentile of the absolute values
  double threshold = 0;
  double share_over_threshold = 0;  // fraction with |value| > threshold
  bool operator==(const Statistics&) const = default;
};

template <class V>
void describe(V& v, Statistics& s) {
  v.name("Statistics");
  v.ignore_unknown_fields();
  v.field("signed_mean_shift", s.signed_mean_shift, json::opt::nan_if_null);
  v.field("mean_absolute", s.mean_absolute, json::opt::nan_if_null);
  v.field("p95", s.p95, json::opt::nan_if_null);
  v.field("threshold", s.threshold, json::opt::nan_if_null);
  v.field("share_over_threshold", s.share_over_threshold, json::opt::nan_if_null);
}

// One object ID's part of the shift.
struct IdShift {
  uint32_t id = 0;
  std::string name;
  uint64_t pixels = 0;  // measured pixels where either side shows the ID
  std::array<uint32_t, 4> rect_px{};  // [x, y, width, height]
  std::string unit;
  Statistics shift;
  std::optional<Statistics> relative;
  double contribution = 0;  // sum of weight x |shift|
  double contribution_share = 0;
  std::optional<std::string> crop;  // "regions/{hash}-id-{id}.png"
  bool operator==(const IdShift&) const = default;
};

template <class V>
void describe(V& v, IdShift& s) {
  v.name("IdShift");
  v.ignore_unknown_fields();
  v.field("id", s.id);
  v.field("name", s.name);
  v.field("pixels", s.pixels);
  v.field("rect_px", s.rect_px);
  v.field("unit", s.unit);
  v.field("shift", s.shift);
  v.field("relative", s.relative);
  v.field("contribution", s.contribution, json::opt::nan_if_null);
  v.field("contribution_share", s.contribution_share, json::opt::nan_if_null);
  v.field("crop", s.crop);
}

// The field evidence of one pair.
struct Report {
  std::string class_;
  std::string scope;
  std::vector<IdShift> per_id;
  uint64_t ids_measured = 0;
  std::vector<std::string> provenance;
  std::optional<std::string> maps;
  // The repeat-noise decision, when one exists; it carries its whole floor.
  std::optional<repeat_noise::Decision> noise;
  bool operator==(const Report&) const = default;
};

template <class V>
void describe(V& v, Report& r) {
  v.name("Report");
  v.ignore_unknown_fields();
  v.field("class", r.class_);
  v.field("scope", r.scope);
  v.field("per_id", r.per_id);
  v.field("ids_measured", r.ids_measured);
  v.field("provenance", r.provenance);
  v.field("maps", r.maps);
  v.field("noise", r.noise);
}

}  // namespace quorvex::evidence_quality::field

namespace quorvex::evidence_quality::effect {

inline constexpr const char* kResultSchema = "quorvex-required-effect.v1";

// Statistics of one part of the frame.
struct Stats {
  uint64_t pixels = 0;
  uint64_t changed_pixels = 0;
  std::optional<double> mean_flip;
  std::optional<double> max_flip;
  bool operator==(const Stats&) const = default;
};

template <class V>
void describe(V& v, Stats& s) {
  v.name("Stats");
  v.ignore_unknown_fields();
  v.field("pixels", s.pixels);
  v.field("changed_pixels", s.changed_pixels);
  v.field("mean_flip", s.mean_flip);
  v.field("max_flip", s.max_flip);
}

// There is a single failure kind. enum_names hands out kFailureKindNames, while describe tags
// Failure with the spelling in kFailureVariantNames, so keep one entry per enumerator, in the same
// order, in both arrays.
enum class FailureKind { insufficient_effect_coverage };
inline constexpr std::string_view kFailureKindNames[] = {"insufficient_effect_coverage"};
inline constexpr std::string_view kFailureVariantNames[] = {"InsufficientEffectCoverage"};
constexpr std::span<const std::string_view> enum_names(FailureKind) { return kFailureKindNames; }

// A side whose region is smaller than the declaration requires.
struct Failure {
  FailureKind kind = FailureKind::insufficient_effect_coverage;
  std::string side;
  uint64_t covered = 0;
  uint64_t required = 0;
  bool operator==(const Failure&) const = default;
};

template <class V>
void describe(V& v, Failure& f) {
  v.name("Failure");
  v.ignore_unknown_fields();
  v.tag("kind", f.kind, kFailureVariantNames);
  v.field("side", f.side);
  v.field("covered", f.covered);
  v.field("required", f.required);
}

// The result of one declaration on one pair.
struct EffectResult {
  std::string schema = kResultSchema;
  RequiredEffect policy;
  uint64_t baseline_pixels = 0;
  uint64_t candidate_pixels = 0;
  double baseline_fraction = 0;
  double candidate_fraction = 0;
  Stats inside;
  Stats outside;
  std::vector<Failure> failures;
  bool operator==(const EffectResult&) const = default;
};

template <class V>
void describe(V& v, EffectResult& r) {
  v.name("EffectResult");
  v.ignore_unknown_fields();
  v.field("schema", r.schema);
  v.field("policy", r.policy);
  v.field("baseline_pixels", r.baseline_pixels);
  v.field("candidate_pixels", r.candidate_pixels);
  v.field("baseline_fraction", r.baseline_fraction);
  v.field("candidate_fraction", r.candidate_fraction);
  v.field("inside", r.inside);
  v.field("outside", r.outside);
  v.field("failures", r.failures);
}

}  // namespace quorvex::evidence_quality::effect

// Gives FailureKind its JSON codec through config::UnitEnumCodec. The specialisation of
// quorvex::json::Codec has to sit outside the effect namespace.
template <>
struct quorvex::json::Codec<quorvex::evidence_quality::effect::FailureKind>
    : quorvex::config::UnitEnumCodec<quorvex::evidence_quality::effect::FailureKind> {};

namespace quorvex::evidence_quality::gallery {

struct GalleryRegion {
  std::array<uint32_t, 4> rect_px{};
  std::vector<std::string> reasons;
  uint64_t pixels = 0;
  double mean_flip = 0;
  double max_flip = 0;
  double signed_shift = 0;
  std::optional<double> detail_energy_ratio;
  std::optional<double> gap_change;
  std::string strip;
  std::string zoom_2x;
  bool operator==(const GalleryRegion&) const = default;
};

template <class V>
void describe(V& v, GalleryRegion& g) {
  v.name("GalleryRegion");
  v.ignore_unknown_fields();
  v.field("rect_px", g.rect_px);
  v.field("reasons", g.reasons);
  v.field("pixels", g.pixels);
  v.field("mean_flip", g.mean_flip, json::opt::nan_if_null);
  v.field("max_flip", g.max_flip, json::opt::nan_if_null);
  v.field("signed_shift", g.signed_shift, json::opt::nan_if_null);
  v.field("detail_energy_ratio", g.detail_energy_ratio);
  v.field("gap_change", g.gap_change);
  v.field("strip", g.strip);
  v.field("zoom_2x", g.zoom_2x);
}

}  // namespace quorvex::evidence_quality::gallery

namespace quorvex::evidence_quality::layers {

// How one side's layers were obtained and where their copies are.
struct Witness {
  std::string provenance;
  std::optional<std::string> manifest_path;
  std::map<std::string, std::string> paths;
  std::string manifest_sha256;
  std::map<std::string, std::string> layers;
  bool operator==(const Witness&) const = default;
};

template <class V>
void describe(V& v, Witness& w) {
  using json::opt::defaulted;
  v.name("Witness");
  v.ignore_unknown_fields();
  v.field("provenance", w.provenance, defaulted);
  v.field("manifest_path", w.manifest_path, defaulted);
  v.field("paths", w.paths, defaulted);
  v.field("manifest_sha256", w.manifest_sha256);
  v.field("layers", w.layers);
}

struct ComponentDelta {
  std::string name;
  std::array<double, 3> mean_signed_rgb{};
  double mean_absolute = 0;
  std::optional<double> projected_share;
  bool operator==(const ComponentDelta&) const = default;
};

template <class V>
void describe(V& v, ComponentDelta& d) {
  v.name("ComponentDelta");
  v.ignore_unknown_fields();
  v.field("name", d.name);
  v.field("mean_signed_rgb", d.mean_signed_rgb);
  v.field("mean_absolute", d.mean_absolute);
  v.field("projected_share", d.projected_share, json::opt::defaulted);
}

struct Attribution {
  ComponentDelta final_delta;
  std::vector<ComponentDelta> components;
  ComponentDelta residual;
  bool operator==(const Attribution&) const = default;
};

template <class V>
void describe(V& v, Attribution& a) {
  v.name("Attribution");
  v.ignore_unknown_fields();
  v.field("final_delta", a.final_delta);
  v.field("components", a.components);
  v.field("residual", a.residual);
}

// The capture-layer evidence of one pair (report entry key `layers`).
struct LayerResult {
  Policy policy;
  Witness baseline;
  Witness candidate;
  uint64_t included_pixels = 0;
  uint64_t baseline_pixels = 0;
  uint64_t candidate_pixels = 0;
  std::optional<Attribution> attribution;
  bool operator==(const LayerResult&) const = default;
};

template <class V>
void describe(V& v, LayerResult& r) {
  v.name("LayerResult");
  v.ignore_unknown_fields();
  v.field("policy", r.policy);
  v.field("baseline", r.baseline);
  v.field("candidate", r.candidate);
  v.field("included_pixels", r.included_pixels);
  v.field("baseline_pixels", r.baseline_pixels);
  v.field("candidate_pixels", r.candidate_pixels);
  v.field("attribution", r.attribution, json::opt::defaulted);
}

}  // namespace quorvex::evidence_quality::layers

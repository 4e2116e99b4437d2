#pragma once
// Attribution of a pair's signed luminance shift to object IDs: ID images
// turned into one ID per pixel, per-ID shift statistics and contributions,
// and a small picture (baseline, candidate, heat map) of every listed ID.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "evidence_quality/field_settings.hpp"
#include "evidence_quality/repeat_noise.hpp"
#include "image/image.hpp"
#include "json.hpp"
#include "pixel_mask.hpp"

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

// The result of `attribute`: at most `top` IDs, largest contribution first,
// and the number of distinct IDs among the measured pixels before the cut.
struct Attributed {
  std::vector<IdShift> per_id;
  uint64_t ids_measured = 0;
};

// One ID per pixel, row-major, from an ID image in its stored layout: grey
// 8/16-bit samples, packed 8-bit RGB (R*65536 + G*256 + B), or the red
// sample of float RGB/RGBA. Every value must be an integer in [0, 2^24 - 1].
Result<std::vector<uint32_t>> ids(const image::Image& img);

// Statistics of a non-empty list of signed values.
Statistics statistics(std::span<const double> values, double threshold);

// Groups the measured pixels (those the mask does not exclude) by the IDs of
// both sides: a pixel where the sides agree weighs 1.0 for its ID, one where
// they differ 0.5 for each. Returns the per-ID records without `crop` and
// `relative`.
Result<Attributed> attribute(const IdLayer& baseline, const IdLayer& candidate, uint32_t width, uint32_t height,
                             std::span<const double> shift, double threshold, MaskView mask, std::string_view unit,
                             uint64_t top);

// Writes "regions/{hash}-id-{id}.png" under `out` for every record and sets its
// `crop`: baseline, candidate and heat map of the ID's rectangle side by side,
// each panel at most 512 pixels on its longer side.
Status crops(std::vector<IdShift>& per_id, const image::RgbaImage& baseline, const image::RgbaImage& candidate,
             std::span<const float> flip, const std::filesystem::path& out, std::string_view key);

}  // namespace quorvex::evidence_quality::field

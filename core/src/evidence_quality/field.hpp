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
#include "evidence_quality/records.hpp"
#include "evidence_quality/repeat_noise.hpp"
#include "image/image.hpp"
#include "json.hpp"
#include "pixel_mask.hpp"

namespace quorvex::evidence_quality::field {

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

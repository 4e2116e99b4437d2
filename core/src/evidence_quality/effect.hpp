#pragma once
// Required effects: the evaluation of a region selection into a per-pixel
// mask, and the measurement of one declaration on one compared pair (coverage
// of the region on each side and the difference inside it against outside).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "evidence_quality/evidence_quality.hpp"
#include "evidence_quality/effect_settings.hpp"
#include "evidence_quality/records.hpp"
#include "image/image.hpp"
#include "json.hpp"

namespace quorvex::evidence_quality::effect {

inline constexpr uint64_t kMaxMaskPixels = uint64_t(1) << 24;
inline constexpr size_t kMaxBoxes = 4096;

// One entry per pixel, row-major; true = selected.
using RegionMask = std::vector<bool>;

// Evaluates a selection for one side: `capture` is that side's image file,
// `base_dir` the directory a `mask` image is resolved against, `width` and
// `height` the size of the side's measured 8-bit image.
Result<RegionMask> select(const Selection& selection, const std::filesystem::path& capture,
                          const std::filesystem::path& base_dir, uint32_t width, uint32_t height);

// Pixels a checked side must cover: max(min_pixels, ceil(min_fraction * n)).
uint64_t required_coverage(const RequiredEffect& effect, uint64_t n);

// Coverage check and inside/outside statistics of one declaration. The two
// images are 8-bit RGBA of one size; masks and FLIP map hold one entry per pixel.
Result<EffectResult> measure(const RequiredEffect& effect, const RegionMask& baseline_mask,
                             const RegionMask& candidate_mask, const image::RgbaImage& baseline_image,
                             const image::RgbaImage& candidate_image, std::span<const float> flip_map);

}  // namespace quorvex::evidence_quality::effect

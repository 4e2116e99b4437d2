#pragma once
// The region gallery of a compared pair: the hotspots, spatial regions and
// flagged tiles most worth a look, each cut out as a strip (baseline,
// candidate, FLIP heat map side by side) and a 2x zoom of it under "regions/",
// with measurements of the rectangle.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "evidence_quality/records.hpp"
#include "evidence_quality/spatial.hpp"
#include "hotspots.hpp"
#include "image/image.hpp"
#include "json.hpp"
#include "pixel_mask.hpp"

namespace quorvex::evidence_quality::gallery {

// Selects up to the policy's `gallery_top` rectangles, writes their pictures
// under `out`/regions and measures them. `mask` true = pixel left out.
Result<std::vector<GalleryRegion>> generate(std::string_view name, const image::RgbaImage& baseline,
                                            const image::RgbaImage& candidate, std::span<const float> flip,
                                            MaskView mask, std::span<const report::Hotspot> hotspots,
                                            const spatial::SpatialReport& spatial, const std::filesystem::path& out);

// Writes an 8-bit RGB image, encoded by the path's extension, replacing a file.
Status save(const image::RgbImage& img, const std::filesystem::path& path);

}  // namespace quorvex::evidence_quality::gallery

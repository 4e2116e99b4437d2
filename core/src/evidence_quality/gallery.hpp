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
#include "evidence_quality/spatial.hpp"
#include "hotspots.hpp"
#include "image/image.hpp"
#include "json.hpp"
#include "pixel_mask.hpp"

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

// Selects up to the policy's `gallery_top` rectangles, writes their pictures
// under `out`/regions and measures them. `mask` true = pixel left out.
Result<std::vector<GalleryRegion>> generate(std::string_view name, const image::RgbaImage& baseline,
                                            const image::RgbaImage& candidate, std::span<const float> flip,
                                            MaskView mask, std::span<const report::Hotspot> hotspots,
                                            const spatial::SpatialReport& spatial, const std::filesystem::path& out);

// Writes an 8-bit RGB image, encoded by the path's extension, replacing a file.
Status save(const image::RgbImage& img, const std::filesystem::path& path);

}  // namespace quorvex::evidence_quality::gallery

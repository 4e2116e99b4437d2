#pragma once
// Output-fitness measures of one decoded image: sharpness (Laplacian
// variance, edge width), noise, 8x8 block artefacts, banding, tonal
// occupancy, clipping and transparency. A pure function of the raster.
#include <optional>
#include <span>

#include "error.hpp"
#include "image/image.hpp"
#include "json.hpp"

namespace quorvex::general::assessment {

struct Measures {
  double laplacian_variance = 0.0;
  std::optional<double> edge_width_px;
  std::optional<double> noise_sigma;
  std::optional<double> block_boundary_excess;
  double occupied_luma_fraction = 0.0;
  double shallow_plateau_step_fraction = 0.0;
  double black_clip_fraction = 0.0;
  double white_clip_fraction = 0.0;
  double low_channel_fraction = 0.0;
  double high_channel_fraction = 0.0;
  double transparent_fraction = 0.0;

  friend bool operator==(const Measures&, const Measures&) = default;
};

template <class V>
void describe(V& v, Measures& m) {
  v.name("Measures");
  v.field("laplacian_variance", m.laplacian_variance);
  v.field("edge_width_px", m.edge_width_px);
  v.field("noise_sigma", m.noise_sigma);
  v.field("block_boundary_excess", m.block_boundary_excess);
  v.field("occupied_luma_fraction", m.occupied_luma_fraction);
  v.field("shallow_plateau_step_fraction", m.shallow_plateau_step_fraction);
  v.field("black_clip_fraction", m.black_clip_fraction);
  v.field("white_clip_fraction", m.white_clip_fraction);
  v.field("low_channel_fraction", m.low_channel_fraction);
  v.field("high_channel_fraction", m.high_channel_fraction);
  v.field("transparent_fraction", m.transparent_fraction);
}

inline constexpr std::string_view kTooSmall = "assessment needs >=3x3 pixels within raster limits";
// Divisor that turns the median absolute Laplacian response into a sigma.
inline constexpr double kNoiseScale = 0.7541024655634194;

// Refuses an image under 3 x 3 or over 2^24 pixels (invalid configuration).
Result<Measures> assess(const image::RgbaImage& raster);
// The same measures from planes the caller already holds: the raster
// flattened over white (3 bytes per pixel) and its 8-bit luma. An empty
// `flat` stands for that flattening without its plane: opaque rows are read
// from the raster, the others flattened a row at a time.
Result<Measures> assess(const image::RgbaImage& raster, std::span<const uint8_t> flat, std::span<const uint8_t> luma);

}  // namespace quorvex::general::assessment

#pragma once
// Spatial evidence of a compared pair: where in the frame the difference lies.
// The pair is compared again at several downsampling divisors, described tile
// by tile with a confidence interval on each tile's luminance shift, flagged
// tiles are clustered into regions, and the pair receives a change class.
//
// Colours are "normalised": each 8-bit RGBA pixel as three doubles
// a * (channel / 255) with a = alpha / 255 (sRGB values over black, not
// linearised). Luminance is (0.2126 R + 0.7152 G) + 0.0722 B of those.
// Masks are one byte per pixel, row-major, non-zero = true.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "compare.hpp"
#include "diagnostics/change_class.hpp"
#include "error.hpp"
#include "evidence_quality/spatial_settings.hpp"
#include "evidence_quality/records.hpp"
#include "image/image.hpp"
#include "json.hpp"
#include "pixel_mask.hpp"

namespace quorvex::evidence_quality::spatial {

// ---------------------------------------------------------------------------
// Image operations.

// Entry v: double(v) / 255.0 (a quotient the compiler rounds as the
// machine does).
inline constexpr std::array<double, 256> kByteFractions = [] {
  std::array<double, 256> t{};
  for (int v = 0; v < 256; ++v) t[size_t(v)] = double(v) / 255.0;
  return t;
}();
const std::array<double, 256>& byte_fractions();

// Normalised colour of pixel i: each channel over 255, times alpha over 255.
inline Triple colour(const image::RgbaImage& img, size_t i) {
  const uint8_t* p = &img.data[i * 4];
  const std::array<double, 256>& f = kByteFractions;
  const double a = f[p[3]];
  return {a * f[p[0]], a * f[p[1]], a * f[p[2]]};
}

// Normalised colour of every pixel, row-major.
std::vector<Triple> rgb(const image::RgbaImage& img);

// Luminance of one normalised colour.
inline double luminance(const Triple& c) { return (0.2126 * c[0] + 0.7152 * c[1]) + 0.0722 * c[2]; }

struct Downsampled {
  std::vector<Triple> values;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Area downsampling by an integer divisor (>= 1) with fractional overlap
// weights: max(1, W / d) x max(1, H / d) cells.
Downsampled area(std::span<const Triple> values, uint32_t width, uint32_t height, uint32_t divisor);

// Rounds triples to 8 bits: min(255, round(clamp(v, 0, 1) * 255)), halves away from zero.
image::RgbImage image(uint32_t width, uint32_t height, std::span<const Triple> triples);

// Mean absolute 4-neighbour Laplacian over the interior of `rect`; centres
// touching an excluded pixel are skipped. 0 when nothing contributes.
double detail_scoped(std::span<const double> luminance, uint32_t width, uint32_t height, Rect rect, MaskView scope);

// ---------------------------------------------------------------------------
// Single-image tile statistics.

// One square tile of a single image: luminance descriptors, no second image.
struct CaptureTile {
  Rect rect_px{};
  uint64_t pixels = 0;
  double mean_luminance = 0;
  double variance = 0;
  double contrast = 0;
  double detail_energy = 0;

  bool operator==(const CaptureTile&) const = default;
};

template <class V>
void describe(V& v, CaptureTile& t) {
  v.name("CaptureTile");
  v.field("rect_px", t.rect_px);
  v.field("pixels", t.pixels);
  v.field("mean_luminance", t.mean_luminance);
  v.field("variance", t.variance);
  v.field("contrast", t.contrast);
  v.field("detail_energy", t.detail_energy);
}

// The default luminance floor under each tile's contrast.
inline constexpr double kCaptureLuminanceFloor = 0.02;

// The tiles of one image held as columns: the rectangles and pixel counts
// follow from the grid, the four descriptors are one number per tile each,
// in grid order. A million tiles take 32 MB here, against a JSON value per
// tile that would take a kilobyte each.
struct CaptureTileTable {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t tile_size = 0;
  std::vector<double> mean_luminance;
  std::vector<double> variance;
  std::vector<double> contrast;
  std::vector<double> detail_energy;

  size_t columns() const { return tile_size == 0 ? 0 : (size_t(width) + tile_size - 1) / tile_size; }
  size_t size() const { return mean_luminance.size(); }
  Rect rect(size_t i) const;
  // The record of tile i.
  CaptureTile tile(size_t i) const;
};

// Tiles of `tile_size` (4..4096) pixels in grid order, row by row; the last
// column and row are cut at the frame's edge. Luminance is that of the
// normalised colour composited over black. An empty image or one over 2^24
// pixels is refused like a bad tile size.
Result<CaptureTileTable> capture_tile_table(const image::RgbaImage& image, uint32_t tile_size);
// The same tiles as records.
Result<std::vector<CaptureTile>> capture_tiles(const image::RgbaImage& image, uint32_t tile_size);

// The list of records as a generic JSON value (json::to_value of the records).
json::Value capture_tiles_value(const CaptureTileTable& table);
// Appends the compact text of that value, written straight from the columns:
// byte for byte json::write_compact(capture_tiles_value(table)).
void append_capture_tiles_json(std::string& out, const CaptureTileTable& table);
// The length of that text, without writing it.
uint64_t capture_tiles_json_size(const CaptureTileTable& table);

// ---------------------------------------------------------------------------
// Analysis.

// Background masks of the two sides: (baseline, candidate), true = background.
using BackgroundMasks = std::optional<std::pair<std::span<const uint8_t>, std::span<const uint8_t>>>;

// 4-connected clusters of flagged tiles with at least `min_cluster_tiles` members.
std::vector<Region> clusters(std::span<const Tile> tiles, std::span<const bool> flagged, size_t nx,
                             uint64_t min_cluster_tiles);

// The spatial evidence of a pair. `flip` is the full-resolution FLIP map
// (baseline as reference); `scope` true = pixel excluded.
Result<SpatialReport> analyze(const image::RgbaImage& baseline, const image::RgbaImage& candidate,
                              std::span<const float> flip, MaskView scope, BackgroundMasks backgrounds,
                              const Policy& policy, const compare::HdrConfig& options,
                              diagnostics::ChangeClass prior);

// The tiles `analyze` gives for the same inputs, bit for bit, and its
// failures, for callers that read only the tiles: neither the finer scales'
// records nor the regions and the change class are made.
Result<std::vector<Tile>> analyze_tiles(const image::RgbaImage& baseline, const image::RgbaImage& candidate,
                                        std::span<const float> flip, MaskView scope, BackgroundMasks backgrounds,
                                        const Policy& policy, const compare::HdrConfig& options);

// One side's background mask (1 = background). `image_path` and `base_dir`
// serve a selection rule only.
Result<PixelMask> background(const Background& rule, const image::RgbaImage& image,
                             const std::filesystem::path& image_path, const std::filesystem::path& base_dir);

}  // namespace quorvex::evidence_quality::spatial

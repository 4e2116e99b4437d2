#pragma once
// Masks of a capture: the pixel rectangles of fractional rectangles, the mask
// built from the configuration's mask entries (rectangles and mask images
// beside the configuration file) and the pair's layer-scope exclusion.
//
// This header uses only plain types, so that it can sit beside the run
// configuration's headers and beside the report's.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "image/image.hpp"
#include "pixel_mask.hpp"

namespace quorvex::config {
struct RunConfig;
}

namespace quorvex::regions {

struct MaskSpec;

using Rect = std::array<double, 4>;              // x, y, w, h as fractions of the frame
using PixelRect = std::array<std::uint32_t, 4>;  // x, y, width, height in pixels

// Pixels p with first <= p < end on an axis; empty when end <= first.
struct Span {
  std::uint32_t first = 0;
  std::uint32_t end = 0;
  bool empty() const { return end <= first; }
  friend bool operator==(const Span&, const Span&) = default;
};

// The pixels that a fraction start and length cover on an axis of n pixels:
// first = clamp(floor(start * n + 1e-9), 0, n), end = clamp(ceil((start + length) * n - 1e-9), 0, n).
Span pixel_span(double start, double length, std::uint32_t n);

// The rectangle in pixels, or nothing when it covers no pixel at this size.
std::optional<PixelRect> to_pixels(const Rect& rect, std::uint32_t width, std::uint32_t height);

// Defined with the region and mask tables (regions_settings): the mask image
// path rule of validation, and the structural text of a rectangle.
Status check_mask_image_path(std::string_view image);
std::string rect_text(const Rect& r);

// The mask bits of a mask image file named by `image`, relative to `config_dir`
// ("." when none), resampled to width x height by nearest neighbour: 1 where the
// grey value is at least 128. The file must resolve inside the configuration
// directory and is decoded under the bounded decoder's limits.
Result<PixelMask> mask_image_bits(std::string_view image, const std::optional<std::filesystem::path>& config_dir,
                                  std::uint32_t width, std::uint32_t height);

// The mask of the entries that apply to a capture name, in list order; none
// when no entry applies. Mask images are read and decoded at every call.
Result<std::optional<PixelMask>> mask_for(std::string_view name, std::uint32_t width, std::uint32_t height,
                                          std::span<const MaskSpec> masks,
                                          const std::optional<std::filesystem::path>& config_dir);

// mask_for over the configuration's masks, joined with its layer-scope exclusion.
Result<std::optional<PixelMask>> effective_mask(std::string_view name, std::uint32_t width, std::uint32_t height,
                                                const config::RunConfig& config);

namespace detail {

// 8-bit grey of a decoded image, alpha dropped (Rec. 709 luma of colour samples).
std::vector<std::uint8_t> grey8(const image::Image& img);
// Nearest-neighbour resampling of a grey image's top bit to width x height.
PixelMask resample_bits(std::span<const std::uint8_t> grey, std::uint32_t grey_width, std::uint32_t grey_height,
                        std::uint32_t width, std::uint32_t height);

// What region evaluation and the pixel exclusions read of the run configuration.
struct RegionEntry {
  std::string name;
  std::optional<std::string> glob;
  Rect rect{};
  std::optional<double> threshold;
  int metric = -1;  // position of the statistic in mean, p95, p99, max; -1 for the entry's own
};
struct Settings {
  std::vector<RegionEntry> regions;
  std::optional<double> hotspot_fail;
  bool identity = false;
};
Settings settings_of(const config::RunConfig& config);

// The effective mask, with or without the configuration's mask entries (the
// layer-scope exclusion always applies).
Result<std::optional<PixelMask>> effective_mask(std::string_view name, std::uint32_t width, std::uint32_t height,
                                                const config::RunConfig& config, bool with_mask_entries);

}  // namespace detail

}  // namespace quorvex::regions

#pragma once
// Region evaluation and mask construction: the pixel rectangles of fractional
// region and mask rectangles, the mask of a capture built from the mask
// entries (rectangles and mask images beside the configuration file) and the
// pair's layer scope, and the per-region results of a compared entry.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "error.hpp"
#include "image.hpp"
#include "json.hpp"
#include "measures.hpp"
#include "pixel_mask.hpp"
#include "report_enums.hpp"

namespace quorvex::report {

// The result of one configured region of an entry.
struct RegionResult {
  std::string name;
  std::array<std::uint32_t, 4> rect_px{};  // x, y, width, height in pixels
  std::optional<Status> status;            // none when the region is not judged
  Metric metric_used = Metric::Mean;
  std::optional<double> threshold;
  double value = 0;  // NaN when nothing could be measured
  Metrics metrics;
};

// Keys not listed are skipped; `status` and `threshold` read none from null or
// absence and are written as null when none; `value` null reads as NaN.
template <class V>
void describe(V& v, RegionResult& r) {
  v.name("RegionResult");
  v.ignore_unknown_fields();
  v.field("name", r.name);
  v.field("rect_px", r.rect_px);
  v.field("status", r.status);
  v.field("metric_used", r.metric_used);
  v.field("threshold", r.threshold);
  v.field("value", r.value, json::opt::nan_if_null);
  v.field("metrics", r.metrics);
}

}  // namespace quorvex::report

namespace quorvex::regions {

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

using Rect = std::array<double, 4>;            // x, y, w, h as fractions of the frame
using PixelRect = std::array<std::uint32_t, 4>;  // x, y, width, height in pixels

// The rectangle in pixels, or nothing when it covers no pixel at this size.
std::optional<PixelRect> to_pixels(const Rect& rect, std::uint32_t width, std::uint32_t height);

// Whether a mask image path is a non-empty relative path of plain and "."
// components: no root, no prefix, no "..".
bool is_plain_relative(std::string_view image);

// The mask bits of a mask image file named by `image`, relative to `config_dir`
// ("." when none), resampled to width x height by nearest neighbour: 1 where the
// grey value is at least 128. The file must resolve inside the configuration
// directory and is decoded under the bounded decoder's limits.
Result<PixelMask> mask_image_bits(std::string_view image, const std::optional<std::filesystem::path>& config_dir,
                                  std::uint32_t width, std::uint32_t height);

// Pieces of mask_image_bits, open for tests.
namespace detail {
// 8-bit grey of a decoded image, alpha dropped (Rec. 709 luma of colour samples).
std::vector<std::uint8_t> grey8(const image::Image& img);
// Nearest-neighbour resampling of a grey image's top bit to width x height.
PixelMask resample_bits(std::span<const std::uint8_t> grey, std::uint32_t grey_width, std::uint32_t grey_height,
                        std::uint32_t width, std::uint32_t height);
}  // namespace detail

}  // namespace quorvex::regions

#pragma once
// What the media record takes from the single-image inspection tools that
// live elsewhere in the library: the header walk (container, EXIF, XMP,
// IPTC, colour profile) and the keypoint list. The media sections call only
// these two functions, so the tools behind them can change without touching
// the sections.
#include <cstdint>
#include <span>

#include "../error.hpp"  // the core error (a plain "error.hpp" names media/error.hpp)
#include "image/image.hpp"
#include "json.hpp"

namespace quorvex::media::bridge {

// The header walk of an encoded image: an object whose "metadata" object
// holds the header fields ("colour_profile", "exif", "xmp", "iptc", ...).
Result<json::Value> headers(std::span<const uint8_t> bytes, const image::RgbaImage& raster, bool include_gps);

// The keypoints of the raster as a JSON array of {"descriptor", "point"}.
// `luma_over_white` is the luma of the raster composited over white: when
// every pixel is opaque it is the raster's own luma and is not made again.
json::Value keypoints(const image::RgbaImage& raster, std::span<const uint8_t> luma_over_white);
// The same when the caller knows whether every pixel is opaque.
json::Value keypoints(const image::RgbaImage& raster, std::span<const uint8_t> luma_over_white, bool opaque);

}  // namespace quorvex::media::bridge

#pragma once
// Keypoints with binary descriptors ("FAST-oriented-BRIEF/1") and copy-move
// search over one decoded image.
//
// Corners are FAST scores on a 16-pixel circle (9 contiguous pixels) over a
// five-level pyramid whose first level has its longer side at most 1,024
// pixels; each accepted corner gets an intensity-centroid orientation and a
// 256-bit rotated BRIEF-style descriptor drawn from a fixed-seed pattern.
// Copy-move search matches those descriptors against themselves and groups
// reciprocal matches by displacement.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "image/image.hpp"
#include "json.hpp"

namespace quorvex::general::registration {

// An 8-bit grey plane, one byte per pixel, row-major.
struct Plane {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> data;
  uint8_t at(uint32_t x, uint32_t y) const { return data[size_t(y) * width + x]; }
};

struct Keypoint {
  std::array<double, 2> point{};        // (x, y) in input pixel coordinates
  std::array<uint64_t, 4> descriptor{};  // bit j is bit j % 64 of word j / 64
};

struct Feature {
  std::array<double, 2> point{};
  std::array<uint64_t, 4> descriptor{};
  int32_t score = 0;  // FAST score in its pyramid level, 20..255
};

inline constexpr uint32_t kMaxFeatures = 1200;
inline constexpr uint32_t kMaxPerLevel = 240;
inline constexpr uint64_t kDescriptorSeed = 0x6b3e94f271;

// FAST score of (x, y): the largest t >= 0 such that 9 contiguous circle
// pixels are all at least centre + t or all at most centre - t. The circle
// must lie inside the plane.
uint32_t fast(const Plane& plane, uint32_t x, uint32_t y);

// Up to 1,200 features, highest score first. The pyramid levels are
// resampled and searched side by side on the pool; the result does not
// depend on the number of threads.
std::vector<Feature> features(const image::RgbaImage& raster);
// The same from `luma`, the raster's image::luma_plane, for a caller that
// already holds it.
std::vector<Feature> features(const image::RgbaImage& raster, std::span<const uint8_t> luma);
// The same points without scores, in the same order.
std::vector<Keypoint> fingerprint(const image::RgbaImage& raster);
std::vector<Keypoint> fingerprint(const image::RgbaImage& raster, std::span<const uint8_t> luma);

// {"descriptor": [4 integers], "point": [x, y]}
json::Value to_value(const Keypoint& keypoint);
json::Value keypoints_to_value(const std::vector<Keypoint>& keypoints);

// One translation shared by at least four reciprocal matches.
struct CopyMove {
  std::array<uint32_t, 4> first{};   // [x, y, w, h] around the source ends, padded 16 px, clipped
  std::array<uint32_t, 4> second{};  // the same around the destination ends
  uint64_t matches = 0;
  std::array<double, 2> displacement{};  // mean (dx, dy), dx >= 0
  double residual_px = 0;
};

// Refusal of the registration tools.
struct RegistrationError {
  enum class Kind { DegenerateInput, InsufficientInliers };
  Kind kind = Kind::DegenerateInput;
  uint64_t matches = 0;  // ratio-tested matches, for InsufficientInliers
  std::string message() const;
};

inline constexpr uint64_t kMaxRasterPixels = 16'777'216;
inline constexpr uint32_t kMaxCandidates = 32;

// Copy-move candidates, most matches first, at most 32.
std::expected<std::vector<CopyMove>, RegistrationError> copy_move(const image::RgbaImage& raster);

// {"displacement", "first", "matches", "residual_px", "second"}
json::Value to_value(const CopyMove& candidate);
json::Value copy_moves_to_value(const std::vector<CopyMove>& candidates);

}  // namespace quorvex::general::registration

#pragma once
// HDR captures: recognising them by file name, decoding them into repaired
// linear RGB samples, their luminance properties, the HDR FLIP comparison over
// a range of exposures, and tone-mapped 8-bit display images.
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "compare.hpp"
#include "error.hpp"
#include "image/image.hpp"
#include "measures.hpp"

namespace quorvex::hdr {

// Largest sample after repair: the single-precision value nearest to 1e15.
inline constexpr float kMaxSample = 1e15f;

// An HDR capture decoded for measurement: three linear samples per pixel, each
// finite and within [0, 1e15], with the counts of what decoding repaired.
struct HdrImage {
  std::vector<float> samples;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t nan_count = 0;
  uint64_t inf_count = 0;
  uint64_t negative_count = 0;
};

struct HdrComparison {
  compare::Comparison comparison;
  report::HdrInfo info;
};

// The file name's extension is "hdr" or "exr" (ASCII case ignored).
bool is_hdr_path(const std::filesystem::path& path);
// Both paths HDR or both not; otherwise the HDR/LDR mismatch.
Status check_same_kind(const std::filesystem::path& baseline, const std::filesystem::path& capture);
HdrImage from_decoded(image::Image img);
Result<HdrImage> decode_hdr(const std::filesystem::path& path);
// The same for the bytes already read from the file at `path`.
Result<HdrImage> decode_hdr(const std::filesystem::path& path, std::span<const uint8_t> bytes);
report::Properties validate_hdr(const HdrImage& img);
Result<HdrComparison> compare_hdr(const HdrImage& capture, const HdrImage& baseline, const compare::HdrConfig& settings);
image::RgbImage display_image(const HdrImage& img, compare::Tonemapper tonemapper);

}  // namespace quorvex::hdr

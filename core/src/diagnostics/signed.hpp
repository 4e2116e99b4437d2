#pragma once
// Two per-pixel views of a compared pair that FLIP does not give: where the
// capture is brighter or darker than the baseline (the signed luminance
// difference, drawn as "signed_diff.png"), and where the capture holds
// not-a-number, infinite or negative samples (the census, drawn as
// "nonfinite_mask.png"). Both images go to "images/{image dir}/" of the
// output directory.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/diagnostics.hpp"
#include "error.hpp"
#include "image/image.hpp"

namespace quorvex::diagnostics {

inline constexpr std::string_view kSignedDiffFile = "signed_diff.png";
inline constexpr std::string_view kNonFiniteMaskFile = "nonfinite_mask.png";

// Half an 8-bit step: a pixel is brighter or darker beyond this difference.
inline constexpr float kDeltaThreshold = 0.5f / 255.0f;
// Smallest colour scale of the signed-difference image.
inline constexpr float kMinScale = 0.004f;
// Clusters listed in a NonFiniteMap.
inline constexpr size_t kMaxListedClusters = 16;

// Writes an 8-bit RGB PNG to "{out_dir}/images/{image_dir}/{file}", creating
// the missing directories; returns "images/{image_dir}/{file}".
Result<std::string> save_png(const std::filesystem::path& out_dir, std::string_view image_dir, std::string_view file,
                             const image::RgbImage& img);

// Per-pixel codes of three samples per pixel over `pixels` pixels: 1 any
// not-a-number, else 2 any infinite, else 3 any negative, else 0.
std::vector<uint8_t> code_map(std::span<const float> rgb, size_t pixels);

// 8-connected clusters of non-zero codes, in raster order of their first
// pixel: the count of all, the first 16 listed.
struct Clusters {
  uint64_t count = 0;
  std::vector<NonFiniteCluster> listed;
};
Clusters find_clusters(std::span<const uint8_t> codes, uint32_t width, uint32_t height);

struct Census {
  std::vector<uint8_t> codes;
  NonFiniteMap map;
  std::optional<std::string> image_path;
};

// The census of the capture file: nothing when the capture properties count
// no not-a-number, infinite or negative sample, when the path is unknown or
// when the file cannot be read again; an error only when the mask image
// cannot be written.
Result<std::optional<Census>> census(const DiagnoseInput& input);

struct Signed {
  SignedDiff summary;
  bool flat_capture = false;  // capture luminance deviation < 0.001 while the baseline's > 0.02
  std::optional<std::string> image_path;
};

// The signed difference over the baseline's pixels; pixels coded
// not-a-number or infinite do not count. An error only when the image cannot
// be written.
Result<Signed> signed_difference(const DiagnoseInput& input, std::optional<CodeMap> codes);

}  // namespace quorvex::diagnostics

#pragma once
// FLIP comparison of 8-bit captures: a capture against its baseline (the
// baseline is the FLIP reference, the capture the test image), with
// transparency and pixel masks; the summary statistics of an error map; the
// heat map; and the native identity tests of decoded images and files.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "flip/flip.hpp"
#include "image/image.hpp"
#include "measures.hpp"

namespace quorvex::compare {

using flip::Tonemapper;

// What the metric sees of masked pixels.
enum class MaskMode : uint8_t { exclude, neutralize };
inline constexpr std::string_view kMaskModeNames[] = {"exclude", "neutralize"};
// The name table the record readers and writers use: the exact lower-case names.
constexpr std::span<const std::string_view> enum_names(MaskMode) { return kMaskModeNames; }
// "exclude", "neutralize"
std::string_view name(MaskMode m);
// "aces", "hable", "reinhard"
inline std::string_view name(Tonemapper t) { return flip::name(t); }

// The settings every comparison receives. The 8-bit comparison reads only `ppd`.
struct HdrConfig {
  std::optional<float> start_exposure;
  std::optional<float> stop_exposure;
  std::optional<uint32_t> num_exposures;
  Tonemapper tonemapper = Tonemapper::aces;
  float ppd = 67.0f;

  // The HDR settings rules, first failure returned (invalid configuration).
  Status validate() const;
};

inline constexpr uint32_t kMaxExposures = 128;

// One error map and its summary; the map always holds width * height values.
struct Comparison {
  std::vector<float> map;
  report::Metrics metrics;

  // The map through the error colour map, one RGB byte triple per pixel; an
  // all-black image when the colour map refuses the values.
  image::RgbImage heatmap_rgb() const;
};

// The heat map of a comparison's map drawn a band of rows at a time (for an
// image encoded while it is drawn): the rows are those of heatmap_rgb.
class HeatmapRows {
 public:
  explicit HeatmapRows(const Comparison& c);
  // Rows [first, end), packed RGB, into `rows` ((end - first) * width * 3 bytes).
  void draw(uint32_t first, uint32_t end, std::span<uint8_t> rows) const;

 private:
  std::span<const float> map_;
  uint32_t width_ = 0;
  bool black_ = true;
  // Each colour padded to four bytes: a pixel is written with one four-byte
  // copy whose last byte the next pixel overwrites.
  std::array<std::array<uint8_t, 4>, 256> bytes_{};
  // Entry 0 (the colour of zero) for a run of pixels, packed.
  static constexpr size_t kZeroRun = 16;
  std::array<uint8_t, kZeroRun * 3> zero_run_{};
};

// One byte per pixel, row-major; non-zero means masked (left out of statistics).
using Mask = std::span<const uint8_t>;
// Rectangle [x, y, width, height] in pixels.
using Rect = std::array<uint32_t, 4>;

// `ppd` finite and above zero, else invalid configuration.
Status check_ppd(float ppd);

report::Metrics metrics_of(std::span<const float> map, uint32_t width, uint32_t height);
// The width, height, mean and largest value of `metrics_of`, bit for bit,
// without its order statistics and counts (left at zero), for callers that
// read no more.
report::Metrics mean_and_max_of(std::span<const float> map, uint32_t width, uint32_t height);

Result<Comparison> compare(const image::RgbImage& capture, const image::RgbImage& baseline, const HdrConfig& settings);
// The error map `compare` makes, bit for bit, with the same failures, for
// callers that read only the map (no summary statistics are computed).
Result<std::vector<float>> compare_map(const image::RgbImage& capture, const image::RgbImage& baseline,
                                       const HdrConfig& settings);

// Each channel becomes (c * a + grey * (255 - a) + 127) / 255; alpha is dropped.
image::RgbImage flatten_over(const image::RgbaImage& img, uint8_t grey);

Result<Comparison> compare_rgba(const image::RgbaImage& capture, const image::RgbaImage& baseline,
                                const HdrConfig& settings);
// The error map `compare_rgba` makes, bit for bit, with the same failures,
// without its summary statistics.
Result<std::vector<float>> compare_rgba_map(const image::RgbaImage& capture, const image::RgbaImage& baseline,
                                            const HdrConfig& settings);

// Statistics of the unmasked pixels of a rectangle; nothing when the inputs do
// not fit together or no pixel is left.
std::optional<report::Metrics> masked_metrics(std::span<const float> map, std::optional<Mask> mask, uint32_t width,
                                              uint32_t height, Rect rect);

Result<Comparison> compare_rgba_masked(const image::RgbaImage& capture, const image::RgbaImage& baseline,
                                       const HdrConfig& settings, std::optional<Mask> mask, MaskMode mode);

// Same colour type, size and raw sample bytes.
bool native_images_identical(const image::Image& a, const image::Image& b);
// Both files decode (format by extension) to natively identical images; false
// when either cannot be read or decoded.
bool native_samples_identical(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace quorvex::compare

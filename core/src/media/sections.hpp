#pragma once
// The steps of the media record's sections for one decoded image. Each takes
// what the analyzer prepared once per call and yields the section's data or
// the error that fails it; the section runner adds provenance and timing.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "dezu7/vision.hpp"
#include "../error.hpp"  // the core error (a plain "error.hpp" names media/error.hpp)
#include "image/image.hpp"
#include "json.hpp"
#include "media/mod.hpp"

namespace quorvex::media::sections {

// What one call prepared for its sections.
struct Prepared {
  std::span<const uint8_t> bytes;
  const image::RgbaImage& raster;
  std::span<const uint8_t> flat;      // the raster composited over white, RGB; empty when
                                      // the raster is opaque and nothing needs that plane
  std::span<const uint8_t> luma;      // 8-bit luma of the raster composited over white
  const std::string& digest;
  const Result<json::Value>& header;  // the header walk, or its error
  const Options& options;
  Profile profile;
  std::optional<bool> opaque;  // whether every alpha value is 255, when known
};

inline constexpr std::string_view kPixelPolicy =
    "encoded orientation; SDR RGBA8; colour profile presence is not profile validation";
inline constexpr std::string_view kAssurance = "unsigned metadata candidates are not verified rights";
inline constexpr std::string_view kThresholds = "content-dependent; no heuristic quality verdict";
inline constexpr std::string_view kSpatialLimits =
    "normalized sRGB over black; single-image descriptors, no paired bias, FLIP or quality verdict";
inline constexpr std::string_view kKeypointAlgorithm = "FAST-oriented-BRIEF/1";
inline constexpr std::string_view kSpatialPin = "quorvex/spatial/spatial-1";
inline constexpr std::string_view kNoFaceInference = "no-face-inference";

std::expected<json::Value, MediaError> identity(const Prepared& p);
std::expected<json::Value, MediaError> metadata(const Prepared& p);
// The tile statistics that the options ask for go to `tiles`, compact; the
// data holds null in their place ("spatial" -> "tiles").
std::expected<json::Value, MediaError> quality(
    const Prepared& p, std::shared_ptr<const evidence_quality::spatial::CaptureTileTable>& tiles);
// `face_result`: none when detection was off, else its failure.
std::expected<json::Value, MediaError> focal(const Prepared& p, const std::optional<MediaError>& face_failure,
                                             const dezu7::vision::VisionImage& composited);
std::expected<json::Value, MediaError> text(Profile profile);
std::expected<json::Value, MediaError> fingerprints(const Prepared& p);
std::expected<json::Value, MediaError> embeddings(Profile profile);
std::expected<json::Value, MediaError> description();

// The face report used when detection produced none: no faces, the fixture
// provenance, bound to the image.
dezu7::faces::FaceReport empty_face_report(const std::string& digest, uint32_t width, uint32_t height);

}  // namespace quorvex::media::sections

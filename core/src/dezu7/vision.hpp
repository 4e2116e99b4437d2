#pragma once
// Vision records shared by the image inspections: the decoded image bound to
// the digest of its encoded bytes, and the provenance of a model result.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "dezu7/models.hpp"
#include "json.hpp"

namespace quorvex::dezu7::vision {

using models::VisionError;
using models::VisionResult;

inline constexpr std::uint64_t kImageByteLimit = 67108864;    // 64 MiB of encoded bytes
inline constexpr std::uint64_t kDecoderAllocLimit = 268435456;  // 256 MiB
inline constexpr std::uint32_t kMaxSide = 16384;
inline constexpr std::uint64_t kMaxPixels = 16777216;

// An image ready for inspection: 8-bit R, G, B samples, row-major from the
// top-left pixel, and the SHA-256 of the encoded file as lowercase hex.
struct VisionImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
  std::string sha256;

  // Reads at most 64 MiB, decodes by content (PNG, JPEG, OpenEXR, Radiance)
  // under the side and allocation limits and converts to 8-bit RGB.
  static VisionResult<VisionImage> load(const std::filesystem::path& path);
};

// An axis-aligned rectangle in image pixels: top-left corner, y downwards.
struct Rect {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;

  // Inside a W x H image: all four values finite, x >= 0, y >= 0, width > 0,
  // height > 0, x + width <= W and y + height <= H (32-bit sums); else
  // "box outside original image".
  static VisionResult<void> validate(const Rect& r, std::array<std::uint32_t, 2> size);

  friend bool operator==(const Rect&, const Rect&) = default;
};

template <class V>
void describe(V& v, Rect& r) {
  v.name("Rect");
  v.field("x", r.x);
  v.field("y", r.y);
  v.field("width", r.width);
  v.field("height", r.height);
}

// The identity of the model behind a vision result.
struct Provenance {
  std::string model_id;
  std::string version;
  std::vector<std::string> artifact_sha256;
  std::string runtime;
  std::array<std::uint32_t, 2> input_resolution{0, 0};
  std::string resolution_handling;
  bool source_parity = false;

  // A provenance for results that no model produced.
  static Provenance fixture(std::string model_id);
  // Non-empty identity texts and at most 32 lowercase hex digests; else
  // "incomplete model provenance".
  static VisionResult<void> validate(const Provenance& p);

  friend bool operator==(const Provenance&, const Provenance&) = default;
};

template <class V>
void describe(V& v, Provenance& p) {
  v.name("Provenance");
  v.field("model_id", p.model_id);
  v.field("version", p.version);
  v.field("artifact_sha256", p.artifact_sha256);
  v.field("runtime", p.runtime);
  v.field("input_resolution", p.input_resolution);
  v.field("resolution_handling", p.resolution_handling);
  v.field("source_parity", p.source_parity);
}

}  // namespace quorvex::dezu7::vision

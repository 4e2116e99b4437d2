#pragma once
// Where the eye goes in one image, without a model: the colour contrast of a
// small thumbnail against a blurred copy of itself, weighted towards the
// centre of the frame, and the focal point it implies.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "image/image.hpp"
#include "json.hpp"

namespace quorvex::media::saliency {

struct Saliency {
  std::array<uint32_t, 2> size{1, 1};
  std::vector<float> map;
  std::array<float, 2> focal_point{0.0f, 0.0f};
  bool informative = false;

  friend bool operator==(const Saliency&, const Saliency&) = default;
};

template <class V>
void describe(V& v, Saliency& s) {
  v.name("Saliency");
  v.field("size", s.size);
  v.field("map", s.map);
  v.field("focal_point", s.focal_point);
  v.field("informative", s.informative);
}

inline constexpr uint32_t kMapSide = 64;

// The saliency record of a non-empty raster (flattened over white first).
Saliency compute(const image::RgbaImage& raster);
// The same record from the W x H raster already flattened over white
// (3 bytes per pixel).
Saliency compute_flat(std::span<const uint8_t> flat, uint32_t W, uint32_t H);
// The same record from an opaque raster (its flattening is its own RGB),
// without a flattened plane.
Saliency compute_opaque(const image::RgbaImage& raster);

}  // namespace quorvex::media::saliency

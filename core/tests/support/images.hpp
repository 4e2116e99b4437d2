#pragma once
// Test support: images of one colour.
#include <algorithm>
#include <array>
#include <cstdint>

#include "image/image.hpp"

namespace quorvex::testing {

// A w x h 8-bit image whose every pixel is `px`.
template <uint32_t N>
image::Raster8<N> solid_raster(uint32_t w, uint32_t h, const std::array<uint8_t, N>& px) {
  image::Raster8<N> img(w, h);
  for (size_t i = 0; i < img.pixels(); ++i) std::copy(px.begin(), px.end(), img.data.begin() + i * N);
  return img;
}

// A w x h RGBA image of one colour.
inline image::RgbaImage solid_rgba(uint32_t w, uint32_t h, std::array<uint8_t, 4> px) {
  return solid_raster<4>(w, h, px);
}
inline image::RgbaImage solid_rgba(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  return solid_raster<4>(w, h, {r, g, b, a});
}

// A w x h opaque grey RGBA image.
inline image::RgbaImage grey_rgba(uint32_t w, uint32_t h, uint8_t v) { return solid_rgba(w, h, v, v, v); }

// A w x h RGB image of one colour.
inline image::RgbImage solid_rgb(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  return solid_raster<3>(w, h, {r, g, b});
}

}  // namespace quorvex::testing

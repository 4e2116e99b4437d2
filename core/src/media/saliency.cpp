/*
 * Computes a saliency map without a model. The image is shrunk by a triangle resize to at most 64
 * cells a side and blurred with a Gaussian whose sigma is a sixth of the shorter thumbnail side.
 * Each cell's squared RGB distance from its blurred surround, weighted towards the centre, becomes
 * a map value. All three entries end in from_thumbnail, which normalises the map to its peak and
 * derives the focal point in source pixels.
 */
#include "media/saliency.hpp"

#include <algorithm>

#include "compare.hpp"
#include "image/resample.hpp"

namespace quorvex::media::saliency {

Saliency compute(const image::RgbaImage& raster) {
  const image::RgbImage flat = compare::flatten_over(raster, 255);
  return compute_flat(flat.data, flat.width, flat.height);
}

namespace {

// Clamps a side into 1..64: a 1000-pixel side gives 64, a 10-pixel side stays 10 and a zero side
// gives 1.
uint32_t map_side(uint32_t side) { return std::max<uint32_t>(std::min(side, kMapSide), 1); }

Saliency from_thumbnail(const std::vector<uint8_t>& thumb, uint32_t W, uint32_t H) {
  const uint32_t mw = map_side(W), mh = map_side(H);
  const float sigma = std::max(static_cast<float>(std::min(mw, mh)) / 6.0f, 1.0f);
  const std::vector<uint8_t> surround = image::gaussian_blur(thumb, mw, mh, 3, sigma);

  Saliency s;
  s.size = {mw, mh};
  s.map.reserve(size_t(mw) * mh);
  float total = 0.0f, sx = 0.0f, sy = 0.0f, largest = 0.0f;
  for (uint32_t y = 0; y < mh; ++y) {
    for (uint32_t x = 0; x < mw; ++x) {
      const size_t i = (size_t(y) * mw + x) * 3;
      const float dr = static_cast<float>(thumb[i]) - static_cast<float>(surround[i]);
      const float dg = static_cast<float>(thumb[i + 1]) - static_cast<float>(surround[i + 1]);
      const float db = static_cast<float>(thumb[i + 2]) - static_cast<float>(surround[i + 2]);
      const float c = (dr * dr + dg * dg) + db * db;
      const float nx = (static_cast<float>(x) + 0.5f) / static_cast<float>(mw);
      const float ny = (static_cast<float>(y) + 0.5f) / static_cast<float>(mh);
      const float e = std::min(std::min(nx, 1.0f - nx), std::min(ny, 1.0f - ny));
      // e is the distance to the nearest edge, from 0 to 0.5, so the weight rises from 0.75 at the
      // border to 1.0 at the centre.
      const float g = e * 0.5f + 0.75f;
      const float v = g * c;
      s.map.push_back(v);
      total += v;
      sx += nx * v;
      sy += ny * v;
      largest = std::max(largest, v);
    }
  }
  // A uniform thumbnail has a peak of zero, so its map stays all zeros.
  if (largest > 0.0f)
    for (float& v : s.map) v /= largest;
  // Below a raw peak of 1 the focal point falls back to the frame centre: 640 x 480 gives (320,
  // 240).
  s.informative = largest > 1.0f && total > 0.0f;
  if (s.informative)
    s.focal_point = {(sx / total) * static_cast<float>(W), (sy / total) * static_cast<float>(H)};
  else
    s.focal_point = {static_cast<float>(W) * 0.5f, static_cast<float>(H) * 0.5f};
  return s;
}

}  // namespace

Saliency compute_flat(std::span<const uint8_t> flat, uint32_t W, uint32_t H) {
  return from_thumbnail(image::resize_triangle(flat, W, H, 3, map_side(W), map_side(H)), W, H);
}

Saliency compute_opaque(const image::RgbaImage& raster) {
  const uint32_t W = raster.width, H = raster.height, mw = map_side(W), mh = map_side(H);
  // Each channel of the triangle resize is summed on its own, so the RGB of
  // the four-channel thumbnail is the thumbnail of the RGB plane.
  const std::vector<uint8_t> four = image::resize_triangle(raster.data, W, H, 4, mw, mh);
  std::vector<uint8_t> thumb(size_t(mw) * mh * 3);
  for (size_t i = 0; i < size_t(mw) * mh; ++i)
    for (size_t c = 0; c < 3; ++c) thumb[3 * i + c] = four[4 * i + c];
  return from_thumbnail(thumb, W, H);
}

}  // namespace quorvex::media::saliency

#include "media/bridge.hpp"

#include <cstring>

#include "threads.hpp"

// The header walk and the keypoint detector are the single-image tools of
// general/; the media record takes their results.
#include "general/integrity.hpp"
#include "general/registration.hpp"

namespace quorvex::media::bridge {

Result<json::Value> headers(std::span<const uint8_t> bytes, const image::RgbaImage& raster, bool include_gps) {
  return general::integrity::headers(bytes, raster, include_gps);
}

namespace {

// True when every alpha value is 255 (compositing then changes nothing):
// the pixels ANDed as 32-bit words, rows in parallel.
bool opaque(const image::RgbaImage& raster) {
  const size_t pixels = size_t(raster.width) * raster.height;
  const uint32_t all = threads::parallel_reduce(
      0, pixels, 1 << 16, ~uint32_t{0},
      [&](size_t first, size_t end, uint32_t acc) {
        for (size_t i = first; i != end; ++i) {
          uint32_t px;
          std::memcpy(&px, raster.data.data() + 4 * i, 4);
          acc &= px;
        }
        return acc;
      },
      [](uint32_t a, uint32_t b) { return a & b; });
  uint8_t alpha[4];
  std::memcpy(alpha, &all, 4);
  return alpha[3] == 255;
}

}  // namespace

json::Value keypoints(const image::RgbaImage& raster, std::span<const uint8_t> luma_over_white) {
  return keypoints(raster, luma_over_white,
                   luma_over_white.size() == size_t(raster.width) * raster.height && opaque(raster));
}

json::Value keypoints(const image::RgbaImage& raster, std::span<const uint8_t> luma_over_white, bool opaque) {
  namespace registration = general::registration;
  const bool same = opaque && luma_over_white.size() == size_t(raster.width) * raster.height;
  return registration::keypoints_to_value(same ? registration::fingerprint(raster, luma_over_white)
                                               : registration::fingerprint(raster));
}

}  // namespace quorvex::media::bridge

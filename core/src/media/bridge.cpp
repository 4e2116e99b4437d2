#include "media/bridge.hpp"

// The header walk and the keypoint detector are separate single-image tools;
// when a build holds them, the media record takes their results.
#if __has_include("general/integrity.hpp")
#include "general/integrity.hpp"
#define QUORVEX_MEDIA_HEADER_WALK 1
#endif
#if __has_include("general/registration.hpp")
#include "general/registration.hpp"
#define QUORVEX_MEDIA_KEYPOINTS 1
#endif

namespace quorvex::media::bridge {

Result<json::Value> headers(std::span<const uint8_t> bytes, const image::RgbaImage& raster, bool include_gps) {
#ifdef QUORVEX_MEDIA_HEADER_WALK
  return general::integrity::headers(bytes, raster, include_gps);
#else
  (void)bytes;
  (void)raster;
  (void)include_gps;
  json::Value out = json::Value::object();
  out.insert("metadata", json::Value::object());
  return out;
#endif
}

namespace {

// True when every alpha value is 255 (compositing then changes nothing).
bool opaque(const image::RgbaImage& raster) {
  uint8_t all = 255;
  for (size_t i = 3; i < raster.data.size(); i += 4) all &= raster.data[i];
  return all == 255;
}

}  // namespace

json::Value keypoints(const image::RgbaImage& raster, std::span<const uint8_t> luma_over_white) {
#ifdef QUORVEX_MEDIA_KEYPOINTS
  namespace registration = general::registration;
  const bool same = luma_over_white.size() == size_t(raster.width) * raster.height && opaque(raster);
  return registration::keypoints_to_value(same ? registration::fingerprint(raster, luma_over_white)
                                               : registration::fingerprint(raster));
#else
  (void)raster;
  (void)luma_over_white;
  return json::Value::array();
#endif
}

}  // namespace quorvex::media::bridge

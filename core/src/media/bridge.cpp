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

json::Value keypoints(const image::RgbaImage& raster) {
#ifdef QUORVEX_MEDIA_KEYPOINTS
  return general::registration::keypoints_to_value(general::registration::fingerprint(raster));
#else
  (void)raster;
  return json::Value::array();
#endif
}

}  // namespace quorvex::media::bridge

#include "media/bridge.hpp"

namespace quorvex::media::bridge {

// Until the header walk and the keypoint detector are linked here, the
// record carries an empty header object and an empty keypoint list.
Result<json::Value> headers(std::span<const uint8_t>, const image::RgbaImage&, bool) {
  json::Value out = json::Value::object();
  out.insert("metadata", json::Value::object());
  return out;
}

json::Value keypoints(const image::RgbaImage&) { return json::Value::array(); }

}  // namespace quorvex::media::bridge

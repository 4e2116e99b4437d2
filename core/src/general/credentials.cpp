/*
 * Gives a fixed feature-unavailable record for any input within the byte limit.
 */
#include "general/credentials.hpp"

namespace quorvex::general::credentials {

Result<json::Value> inspect(std::span<const uint8_t> bytes) {
  // Only the size is checked; the bytes themselves are never read.
  if (bytes.size() > kInputLimit) return fail(Error::invalid_configuration("C2PA input exceeds byte limit"));
  json::Value out = json::Value::object();
  out.insert("ai_generation", json::Value("unknown"));
  out.insert("required_feature", json::Value("credentials"));
  out.insert("status", json::Value("feature_unavailable"));
  return out;
}

}  // namespace quorvex::general::credentials

#pragma once
// Content credentials (C2PA): reading them is not part of this library, so
// every answer says the feature is unavailable and AI generation unknown.
#include <cstdint>
#include <span>

#include "error.hpp"
#include "json.hpp"

namespace quorvex::general::credentials {

inline constexpr uint64_t kInputLimit = 67'108'864;

// {"ai_generation": "unknown", "required_feature": "credentials",
//  "status": "feature_unavailable"}; more than 64 MiB is refused.
Result<json::Value> inspect(std::span<const uint8_t> bytes);

}  // namespace quorvex::general::credentials

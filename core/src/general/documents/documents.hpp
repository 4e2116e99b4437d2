#pragma once
// Document (PDF and SVG) page requests. Nothing here renders a document: a
// well-formed request answers that the documents feature is unavailable.
#include <cstdint>
#include <span>

#include "error.hpp"

namespace quorvex::general::documents {

inline constexpr double kMinDpi = 36.0;
inline constexpr double kMaxDpi = 600.0;
inline constexpr uint64_t kMaxPages = 500;

// Always fails: "not a supported document", the feature-unavailable answer for
// a valid request, or "invalid document byte/DPI/page request".
Error page(std::span<const uint8_t> bytes, uint64_t page, double dpi);

}  // namespace quorvex::general::documents

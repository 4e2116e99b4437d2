#pragma once
// The per-pair pixel mask: one byte per pixel of the compared frame, row-major
// (index y * width + x); 1 leaves the pixel out of every statistic, 0 measures it.
// An absent mask (std::nullopt) excludes nothing and is distinct from a mask of zeros.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorvex {

using PixelMask = std::vector<std::uint8_t>;

// A borrowed, possibly absent mask as the measuring functions take it.
using MaskView = std::optional<std::span<const std::uint8_t>>;

inline MaskView view(const std::optional<PixelMask>& mask) {
  if (!mask) return std::nullopt;
  return std::span<const std::uint8_t>(*mask);
}

}  // namespace quorvex

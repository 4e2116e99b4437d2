#pragma once
// Encoded luma of 8-bit RGBA pixels without a division per pixel: the alpha
// factor A / 65025 of each alpha byte is computed once, by the same single
// precision division, and read from a table. Every value has the bits of
// `encoded_luma`.
#include <array>
#include <cstddef>
#include <cstdint>

namespace quorvex::diagnostics {

// Entry a: static_cast<float>(a) / 65025.0f.
inline const std::array<float, 256>& alpha_factors() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int a = 0; a < 256; ++a) t[a] = static_cast<float>(a) / 65025.0f;
    return t;
  }();
  return table;
}

// encoded_luma(px), with `factors` from alpha_factors().
inline float table_luma(const uint8_t* px, const float* factors) {
  return factors[px[3]] * ((0.2126f * px[0] + 0.7152f * px[1]) + 0.0722f * px[2]);
}

// out[i] = encoded_luma(rgba + 4 * i) for i < n.
inline void encoded_luma_row(const uint8_t* rgba, size_t n, float* out) {
  const float* factors = alpha_factors().data();
  for (size_t i = 0; i < n; ++i) out[i] = table_luma(rgba + i * 4, factors);
}

}  // namespace quorvex::diagnostics

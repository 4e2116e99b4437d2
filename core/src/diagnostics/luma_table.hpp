#pragma once
// Encoded luma of 8-bit RGBA pixels without a division per pixel: the alpha
// factor A / 65025 of each alpha byte is computed once, by the same single
// precision division, and read from a table. Every value has the bits of
// `encoded_luma`.
#include <emmintrin.h>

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

// out[i] = encoded_luma(rgba + 4 * i) for i < n; four pixels at a time, each
// lane through the same single precision operations.
inline void encoded_luma_row_sse(const uint8_t* rgba, size_t n, float* out) {
  const float* factors = alpha_factors().data();
  size_t i = 0;
  const __m128i low = _mm_set1_epi32(0xff);
  const __m128i opaque = _mm_set1_epi32(0xff);
  for (; i + 4 <= n; i += 4) {
    const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgba + i * 4));
    const __m128 r = _mm_cvtepi32_ps(_mm_and_si128(px, low));
    const __m128 g = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(px, 8), low));
    const __m128 b = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(px, 16), low));
    const __m128i alpha = _mm_srli_epi32(px, 24);
    const __m128 a = _mm_movemask_epi8(_mm_cmpeq_epi32(alpha, opaque)) == 0xffff
                         ? _mm_set1_ps(factors[255])
                         : _mm_setr_ps(factors[rgba[i * 4 + 3]], factors[rgba[i * 4 + 7]], factors[rgba[i * 4 + 11]],
                                       factors[rgba[i * 4 + 15]]);
    const __m128 rg = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.2126f), r), _mm_mul_ps(_mm_set1_ps(0.7152f), g));
    const __m128 sum = _mm_add_ps(rg, _mm_mul_ps(_mm_set1_ps(0.0722f), b));
    _mm_storeu_ps(out + i, _mm_mul_ps(a, sum));
  }
  for (; i < n; ++i) out[i] = table_luma(rgba + i * 4, factors);
}

// The same, sixteen pixels at a time with AVX-512 instructions; only where
// encoded_luma_row_avx512_available().
void encoded_luma_row_avx512(const uint8_t* rgba, size_t n, float* out);
bool encoded_luma_row_avx512_available();

// The same, in the widest form this processor runs.
inline void encoded_luma_row(const uint8_t* rgba, size_t n, float* out) {
  static const bool wide = encoded_luma_row_avx512_available();
  if (wide) encoded_luma_row_avx512(rgba, n, out);
  else encoded_luma_row_sse(rgba, n, out);
}

}  // namespace quorvex::diagnostics

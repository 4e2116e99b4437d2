#include "diagnostics/planes.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "diagnostics/luma_table.hpp"
#include "image/parallel.hpp"

namespace quorvex::diagnostics {

const std::array<float, 256>& srgb_lut() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = srgb_decode(static_cast<float>(i) / 255.0f);
    return t;
  }();
  return table;
}

namespace {

// The compressed luma of one 8-bit pixel.
inline float pixel_luma(const uint8_t* px, const std::array<float, 256>& table) {
  const float y = (0.2126f * linear_channel(px[0], px[3], table) + 0.7152f * linear_channel(px[1], px[3], table)) +
                  0.0722f * linear_channel(px[2], px[3], table);
  // Values of channels in [0, 1] give a finite luminance.
  return compress_luma(y);
}

// The last pixel met and its value, reused for a run of equal pixels (the
// value depends on the four bytes alone).
struct LastPixel {
  uint32_t bytes = 0;
  float value = 0.0f;
  bool known = false;
};

inline float cached_luma(const uint8_t* px, const std::array<float, 256>& lut, LastPixel& last) {
  uint32_t bytes;
  std::memcpy(&bytes, px, sizeof bytes);
  if (!last.known || bytes != last.bytes) {
    last.value = pixel_luma(px, lut);
    last.bytes = bytes;
    last.known = true;
  }
  return last.value;
}

void luma_row_plain(const uint8_t* rgba, size_t n, float* out, LastPixel& last) {
  const auto& lut = srgb_lut();
  for (size_t i = 0; i < n; ++i) out[i] = cached_luma(rgba + i * 4, lut, last);
}

// Sixteen pixels at a time: a group equal to the last pixel is a fill; an
// opaque group takes its channels from the table, a group with a translucent
// pixel goes one pixel at a time. max(0, y) gives y for y = -0 and
// not-a-number, as std::max(y, 0) does.
// (GCC 12 takes the undefined vectors its AVX-512 intrinsics start from for
// uninitialised values.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f"))) void luma_row_avx512(const uint8_t* rgba, size_t n, float* out,
                                                        LastPixel& last) {
  const auto& lut = srgb_lut();
  const float* table = lut.data();
  const __m512i low = _mm512_set1_epi32(0xff);
  const __m512 wr = _mm512_set1_ps(0.2126f), wg = _mm512_set1_ps(0.7152f), wb = _mm512_set1_ps(0.0722f);
  const __m512 one = _mm512_set1_ps(1.0f), zero = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i px = _mm512_loadu_si512(rgba + i * 4);
    if (last.known && _mm512_cmpneq_epi32_mask(px, _mm512_set1_epi32(static_cast<int>(last.bytes))) == 0) {
      _mm512_storeu_ps(out + i, _mm512_set1_ps(last.value));
      continue;
    }
    if (_mm512_cmpneq_epi32_mask(_mm512_srli_epi32(px, 24), low) != 0) {
      for (size_t k = 0; k < 16; ++k) out[i + k] = cached_luma(rgba + (i + k) * 4, lut, last);
      continue;
    }
    const __m512 r = _mm512_i32gather_ps(_mm512_and_si512(px, low), table, 4);
    const __m512 g = _mm512_i32gather_ps(_mm512_and_si512(_mm512_srli_epi32(px, 8), low), table, 4);
    const __m512 b = _mm512_i32gather_ps(_mm512_and_si512(_mm512_srli_epi32(px, 16), low), table, 4);
    const __m512 y = _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(wr, r), _mm512_mul_ps(wg, g)), _mm512_mul_ps(wb, b));
    const __m512 c = _mm512_max_ps(zero, y);
    const __m512 v = _mm512_sqrt_ps(_mm512_div_ps(c, _mm512_add_ps(one, c)));
    _mm512_storeu_ps(out + i, v);
    std::memcpy(&last.bytes, rgba + (i + 15) * 4, sizeof last.bytes);
    last.value = out[i + 15];
    last.known = true;
  }
  for (; i < n; ++i) out[i] = cached_luma(rgba + i * 4, lut, last);
}

__attribute__((target("avx512f"))) void encoded_luma_row_wide(const uint8_t* rgba, size_t n, float* out) {
  const float* factors = alpha_factors().data();
  const __m512i low = _mm512_set1_epi32(0xff);
  const __m512 wr = _mm512_set1_ps(0.2126f), wg = _mm512_set1_ps(0.7152f), wb = _mm512_set1_ps(0.0722f);
  const __m512 opaque = _mm512_set1_ps(factors[255]);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i px = _mm512_loadu_si512(rgba + i * 4);
    const __m512 r = _mm512_cvtepi32_ps(_mm512_and_si512(px, low));
    const __m512 g = _mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(px, 8), low));
    const __m512 b = _mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(px, 16), low));
    const __m512i alpha = _mm512_srli_epi32(px, 24);
    const __m512 a = _mm512_cmpneq_epi32_mask(alpha, low) == 0 ? opaque : _mm512_i32gather_ps(alpha, factors, 4);
    const __m512 rg = _mm512_add_ps(_mm512_mul_ps(wr, r), _mm512_mul_ps(wg, g));
    _mm512_storeu_ps(out + i, _mm512_mul_ps(a, _mm512_add_ps(rg, _mm512_mul_ps(wb, b))));
  }
  for (; i < n; ++i) out[i] = table_luma(rgba + i * 4, factors);
}
#pragma GCC diagnostic pop

// The same, eight pixels at a time.
__attribute__((target("avx2"))) void luma_row_avx2(const uint8_t* rgba, size_t n, float* out, LastPixel& last) {
  const auto& lut = srgb_lut();
  const float* table = lut.data();
  const __m256i low = _mm256_set1_epi32(0xff);
  const __m256 wr = _mm256_set1_ps(0.2126f), wg = _mm256_set1_ps(0.7152f), wb = _mm256_set1_ps(0.0722f);
  const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rgba + i * 4));
    if (last.known &&
        _mm256_movemask_epi8(_mm256_cmpeq_epi32(px, _mm256_set1_epi32(static_cast<int>(last.bytes)))) == -1) {
      _mm256_storeu_ps(out + i, _mm256_set1_ps(last.value));
      continue;
    }
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_srli_epi32(px, 24), low)) != -1) {
      for (size_t k = 0; k < 8; ++k) out[i + k] = cached_luma(rgba + (i + k) * 4, lut, last);
      continue;
    }
    const __m256 r = _mm256_i32gather_ps(table, _mm256_and_si256(px, low), 4);
    const __m256 g = _mm256_i32gather_ps(table, _mm256_and_si256(_mm256_srli_epi32(px, 8), low), 4);
    const __m256 b = _mm256_i32gather_ps(table, _mm256_and_si256(_mm256_srli_epi32(px, 16), low), 4);
    const __m256 y = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(wr, r), _mm256_mul_ps(wg, g)), _mm256_mul_ps(wb, b));
    const __m256 c = _mm256_max_ps(zero, y);
    const __m256 v = _mm256_sqrt_ps(_mm256_div_ps(c, _mm256_add_ps(one, c)));
    _mm256_storeu_ps(out + i, v);
    std::memcpy(&last.bytes, rgba + (i + 7) * 4, sizeof last.bytes);
    last.value = out[i + 7];
    last.known = true;
  }
  for (; i < n; ++i) out[i] = cached_luma(rgba + i * 4, lut, last);
}

void luma_row(const uint8_t* rgba, size_t n, float* out, LumaForm form, LastPixel& last) {
  switch (form) {
    case LumaForm::avx512: return luma_row_avx512(rgba, n, out, last);
    case LumaForm::avx2: return luma_row_avx2(rgba, n, out, last);
    case LumaForm::plain: return luma_row_plain(rgba, n, out, last);
  }
}

}  // namespace

bool encoded_luma_row_avx512_available() { return luma_form_available(LumaForm::avx512); }

void encoded_luma_row_avx512(const uint8_t* rgba, size_t n, float* out) { encoded_luma_row_wide(rgba, n, out); }

bool luma_form_available(LumaForm form) {
  switch (form) {
    case LumaForm::avx512: return __builtin_cpu_supports("avx512f");
    case LumaForm::avx2: return __builtin_cpu_supports("avx2");
    case LumaForm::plain: return true;
  }
  return false;
}

LumaForm best_luma_form() {
  static const LumaForm best = luma_form_available(LumaForm::avx512) ? LumaForm::avx512
                               : luma_form_available(LumaForm::avx2) ? LumaForm::avx2
                                                                     : LumaForm::plain;
  return best;
}

void compressed_luma_row(const uint8_t* rgba, size_t n, float* out, LumaForm form) {
  LastPixel last;
  luma_row(rgba, n, out, form, last);
}

Plane luma_plane(ImageRef img, size_t x0, size_t y0, size_t w, size_t h, size_t f, std::optional<CodeMap> mask) {
  Plane p;
  p.width = (w + f - 1) / f;
  p.height = (h + f - 1) / f;
  p.values.resize(p.width * p.height);
  luma_plane(img, x0, y0, w, h, f, mask, p.values);
  return p;
}

void luma_plane(ImageRef img, size_t x0, size_t y0, size_t w, size_t h, size_t f, std::optional<CodeMap> mask,
                std::span<float> values) {
  const size_t pw = (w + f - 1) / f, ph = (h + f - 1) / f;
  float* const cells = values.data();
  const size_t stride = img.width();
  const LumaForm form = best_luma_form();
  // Pixels that do not count (masked out, or of a luminance that is not
  // finite) are given the value +0 and left out of their cell's count.
  // Adding +0 leaves a cell's sum as it was: the sum starts at +0 and every
  // value is +0, -0 or positive, so it is never -0.
  const bool all_count = !img.is_hdr() && !mask;

  // One window row's pixel values into `vals`, and with `counted` (when not
  // every pixel counts) 1 for each pixel that counts, else 0.
  const auto row_values = [&](size_t r, float* vals, uint8_t* counted, LastPixel& last) {
    const size_t row = (y0 + r) * stride + x0;
    if (img.is_hdr()) {
      const float* px = img.hdr().samples.data() + row * 3;
      for (size_t c = 0; c < w; ++c) {
        const float y = hdr_luma(px + c * 3);
        const bool finite = std::isfinite(y);
        vals[c] = finite ? compress_luma(y) : 0.0f;
        counted[c] = finite ? 1 : 0;
      }
    } else {
      luma_row(img.rgba().data.data() + row * 4, w, vals, form, last);
      if (counted) std::fill(counted, counted + w, uint8_t{1});
    }
    if (mask && row < mask->size()) {
      const uint8_t* code = mask->data() + row;
      const size_t n = std::min(w, mask->size() - row);
      for (size_t c = 0; c < n; ++c)
        if (code[c] == 1 || code[c] == 2) {
          vals[c] = 0.0f;
          counted[c] = 0;
        }
    }
  };

  // Cell rows are independent; within a cell the pixels are added row by
  // row, left to right.
  image::parallel_rows(ph, w * f, [&](size_t first, size_t end) {
    LastPixel last;
    std::vector<uint8_t> counted(all_count ? 0 : w);
    uint8_t* const cnt = all_count ? nullptr : counted.data();
    if (f == 1) {
      // A cell is one pixel: its value is 0 + v over a count of 1, i.e.
      // 0 + v (division by 1 is exact), or 0 + 0 when the pixel does not
      // count. Without a mask an 8-bit value is never -0, so 0 + v is v.
      for (size_t cy = first; cy < end; ++cy) {
        float* out = cells + cy * pw;
        row_values(cy, out, cnt, last);
        if (!all_count)
          for (size_t c = 0; c < w; ++c) out[c] = 0.0f + out[c];
      }
      return;
    }
    std::vector<float> vals(w), sums(pw);
    std::vector<uint32_t> counts(all_count ? 0 : pw);
    const size_t full = w / f;  // cells of f columns
    for (size_t cy = first; cy < end; ++cy) {
      std::fill(sums.begin(), sums.end(), 0.0f);
      std::fill(counts.begin(), counts.end(), 0u);
      const size_t r0 = cy * f, r1 = std::min(r0 + f, h);
      for (size_t r = r0; r < r1; ++r) {
        row_values(r, vals.data(), cnt, last);
        const float* v = vals.data();
        if (f == 2) {
          for (size_t cx = 0; cx < full; ++cx) sums[cx] = (sums[cx] + v[2 * cx]) + v[2 * cx + 1];
        } else {
          for (size_t cx = 0; cx < full; ++cx) {
            float s = sums[cx];
            for (size_t k = 0; k < f; ++k) s += v[cx * f + k];
            sums[cx] = s;
          }
        }
        if (full < pw) {
          float s = sums[full];
          for (size_t c = full * f; c < w; ++c) s += v[c];
          sums[full] = s;
        }
        if (!all_count) {
          for (size_t cx = 0; cx < pw; ++cx) {
            uint32_t n = 0;
            for (size_t c = cx * f; c < std::min(cx * f + f, w); ++c) n += cnt[c];
            counts[cx] += n;
          }
        }
      }
      float* out = cells + cy * pw;
      if (all_count) {
        const uint32_t rows = static_cast<uint32_t>(r1 - r0);
        for (size_t cx = 0; cx < pw; ++cx) {
          const uint32_t n = rows * static_cast<uint32_t>(std::min(f, w - cx * f));
          out[cx] = sums[cx] / static_cast<float>(n);
        }
      } else {
        for (size_t cx = 0; cx < pw; ++cx)
          out[cx] = sums[cx] / static_cast<float>(std::max<uint32_t>(counts[cx], 1));
      }
    }
  });
}

Grid luma_spectrum(FftPlanCache& plans, ImageRef img, size_t x0, size_t y0, size_t w, size_t h, size_t f,
                   std::optional<CodeMap> mask, Grid storage) {
  const size_t width = (w + f - 1) / f, height = (h + f - 1) / f;
  const size_t pw = next_pow2(width), ph = next_pow2(height);
  // The plane is made in the grid's own memory (its first width * height
  // floats; a grid holds twice as many floats as the plane has cells), then
  // spread over the grid where it lies.
  Grid grid = grid_storage(std::move(storage), pw * ph);
  luma_plane(img, x0, y0, w, h, f, mask, std::span<float>(reinterpret_cast<float*>(grid.data()), width * height));
  window_in_place(grid, width, height, pw, ph);
  fft2(plans, grid, pw, ph, Direction::Forward, height);
  return grid;
}

}  // namespace quorvex::diagnostics

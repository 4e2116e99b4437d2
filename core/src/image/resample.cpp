#include "image/resample.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>

#include "image/parallel.hpp"

namespace quorvex::image {

namespace {

// The taps of one output position along an axis.
struct Taps {
  uint32_t first = 0;
  std::vector<float> weights;
};

std::vector<Taps> axis_taps(uint32_t source, uint32_t target) {
  std::vector<Taps> out(target);
  const float ratio = static_cast<float>(source) / static_cast<float>(target);
  const float widening = std::max(ratio, 1.0f);
  const int64_t last = static_cast<int64_t>(source) - 1;
  for (uint32_t o = 0; o < target; ++o) {
    const float centre = (static_cast<float>(o) + 0.5f) * ratio;
    const int64_t i0 = std::clamp(static_cast<int64_t>(std::floor(centre - widening)), int64_t{0}, last);
    const int64_t up = static_cast<int64_t>(std::ceil(centre + widening));
    int64_t i1 = std::min(up, static_cast<int64_t>(source));
    if (up <= i0) i1 = i0 + 1;
    if (i1 <= i0) i1 = i0 + 1;
    Taps& t = out[o];
    t.first = static_cast<uint32_t>(i0);
    t.weights.reserve(static_cast<size_t>(i1 - i0));
    float sum = 0.0f;
    for (int64_t i = i0; i < i1; ++i) {
      const float x = (static_cast<float>(i) - (centre - 0.5f)) / widening;
      const float ax = std::fabs(x);
      const float k = ax < 1.0f ? 1.0f - ax : 0.0f;
      t.weights.push_back(k);
      sum += k;
    }
    if (sum > 0.0f)
      for (float& k : t.weights) k /= sum;
  }
  return out;
}

uint8_t to_level(float v) {
  const float c = std::clamp(v, 0.0f, 255.0f);
  return static_cast<uint8_t>(std::round(c));
}

// One output row of the vertical pass: out[x] = sum over k, in order, of
// weights[k] * src[first + k][x], starting from 0 (a multiply, then an add).
void vertical_row_plain(const uint8_t* src, size_t stride, const float* weights, size_t taps, float* out,
                        size_t n) {
  std::fill(out, out + n, 0.0f);
  for (size_t k = 0; k < taps; ++k) {
    const float wt = weights[k];
    const uint8_t* in = src + k * stride;
    for (size_t x = 0; x < n; ++x) out[x] += wt * static_cast<float>(in[x]);
  }
}

// The same with AVX2 / AVX-512, every lane doing the plain code's operations
// in its order (from 0, taps ascending, a multiply then an add). Columns go
// in blocks whose sums stay in the first-level cache; each block takes its
// taps kGroup rows at a time, a few source rows streaming side by side, the
// sums held in registers across a group's taps.
constexpr size_t kBlock = 2048;
constexpr size_t kGroup = 4;

[[gnu::target("avx2")]] void vertical_row_avx2(const uint8_t* src, size_t stride, const float* weights, size_t taps,
                                               float* out, size_t n) {
  const size_t wide = n - n % 32;
  for (size_t b0 = 0; b0 < wide; b0 += kBlock) {
    const size_t b1 = std::min(wide, b0 + kBlock);
    for (size_t k0 = 0; k0 < taps; k0 += kGroup) {
      const size_t k1 = std::min(taps, k0 + kGroup);
      for (size_t x = b0; x < b1; x += 32) {
        float* o = out + x;
        __m256 acc[4];
        for (int j = 0; j < 4; ++j) acc[j] = k0 == 0 ? _mm256_setzero_ps() : _mm256_loadu_ps(o + 8 * j);
        for (size_t k = k0; k < k1; ++k) {
          const __m256 wt = _mm256_set1_ps(weights[k]);
          const uint8_t* in = src + k * stride + x;
          for (int j = 0; j < 4; ++j) {
            const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + 8 * j));
            acc[j] = _mm256_add_ps(acc[j], _mm256_mul_ps(wt, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes))));
          }
        }
        for (int j = 0; j < 4; ++j) _mm256_storeu_ps(o + 8 * j, acc[j]);
      }
    }
  }
  vertical_row_plain(src + wide, stride, weights, taps, out + wide, n - wide);
}

[[gnu::target("avx512f")]] void vertical_row_avx512(const uint8_t* src, size_t stride, const float* weights,
                                                    size_t taps, float* out, size_t n) {
  const size_t wide = n - n % 64;
  for (size_t b0 = 0; b0 < wide; b0 += kBlock) {
    const size_t b1 = std::min(wide, b0 + kBlock);
    for (size_t k0 = 0; k0 < taps; k0 += kGroup) {
      const size_t k1 = std::min(taps, k0 + kGroup);
      for (size_t x = b0; x < b1; x += 64) {
        float* o = out + x;
        __m512 acc[4];
        for (int j = 0; j < 4; ++j) acc[j] = k0 == 0 ? _mm512_setzero_ps() : _mm512_loadu_ps(o + 16 * j);
        for (size_t k = k0; k < k1; ++k) {
          const __m512 wt = _mm512_set1_ps(weights[k]);
          const uint8_t* in = src + k * stride + x;
          for (int j = 0; j < 4; ++j) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * j));
            // All-lane masked forms: the unmasked ones leave GCC 12 warning
            // about their undefined source operand.
            const __m512 v = _mm512_maskz_cvtepi32_ps(0xffff, _mm512_maskz_cvtepu8_epi32(0xffff, bytes));
            acc[j] = _mm512_add_ps(acc[j], _mm512_mul_ps(wt, v));
          }
        }
        for (int j = 0; j < 4; ++j) _mm512_storeu_ps(o + 16 * j, acc[j]);
      }
    }
  }
  vertical_row_plain(src + wide, stride, weights, taps, out + wide, n - wide);
}

// Eight consecutive outputs of the horizontal pass of a one-channel plane:
// their first taps, and their weights tap by tap (w[8k + j] of output j),
// shorter lists padded with zero weights after their end.
struct Eight {
  alignas(32) int32_t first[8];
  size_t taps = 0;
  std::vector<float> w;
};

std::vector<Eight> eights_of(const std::vector<Taps>& cols) {
  std::vector<Eight> out(cols.size() / 8);
  for (size_t g = 0; g < out.size(); ++g) {
    Eight& e = out[g];
    for (size_t j = 0; j < 8; ++j) e.taps = std::max(e.taps, cols[8 * g + j].weights.size());
    e.w.assign(e.taps * 8, 0.0f);
    for (size_t j = 0; j < 8; ++j) {
      const Taps& t = cols[8 * g + j];
      e.first[j] = static_cast<int32_t>(t.first);
      for (size_t k = 0; k < t.weights.size(); ++k) e.w[8 * k + j] = t.weights[k];
    }
  }
  return out;
}

// The most floats the horizontal pass of `eights` reads past a row's end.
size_t eights_slack(const std::vector<Eight>& eights) {
  size_t taps = 0;
  for (const Eight& e : eights) taps = std::max(taps, e.taps);
  return (taps + 7) / 8 * 8 + 8;
}

// Rows r[0..8) become columns: r[k][j] becomes r[j][k].
[[gnu::target("avx2"), gnu::always_inline]] inline void transpose8(__m256 r[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// The horizontal pass of one row for the outputs of `eights`, one output per
// lane, each sum in the plain code's order: each lane's next eight samples
// are loaded as a row and the eight rows transposed, giving a tap across
// the lanes. `in` holds eights_slack(eights) zeros after the row; a padded
// tap adds 0 * a finite sample, which leaves a sum of non-negative terms
// unchanged.
__attribute__((target("avx2"))) void horizontal_eights_avx2(const float* in, const std::vector<Eight>& eights,
                                                            uint8_t* row) {
  for (size_t g = 0; g < eights.size(); ++g) {
    const Eight& e = eights[g];
    __m256 acc = _mm256_setzero_ps();
    for (size_t k0 = 0; k0 < e.taps; k0 += 8) {
      __m256 r[8];
      for (size_t j = 0; j < 8; ++j) r[j] = _mm256_loadu_ps(in + size_t(e.first[j]) + k0);
      transpose8(r);
      const size_t n = std::min<size_t>(8, e.taps - k0);
      for (size_t k = 0; k < n; ++k)
        acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(e.w.data() + 8 * (k0 + k)), r[k]));
    }
    // to_level of the eight sums: clamped, then rounded half away from
    // zero as the whole part plus one where the fraction is at least a half
    // (the fraction of a value in [0, 255] is exact).
    const __m256 c = _mm256_min_ps(_mm256_max_ps(acc, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
    const __m256 whole = _mm256_round_ps(c, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256 up = _mm256_cmp_ps(_mm256_sub_ps(c, whole), _mm256_set1_ps(0.5f), _CMP_GE_OQ);
    const __m256i level = _mm256_cvttps_epi32(_mm256_add_ps(whole, _mm256_and_ps(up, _mm256_set1_ps(1.0f))));
    const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(level), _mm256_extracti128_si256(level, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(row + 8 * g), _mm_packus_epi16(words, words));
  }
}

using VerticalRow = void (*)(const uint8_t*, size_t, const float*, size_t, float*, size_t);

std::atomic<bool>& plain_resize() {
  static std::atomic<bool> plain{false};
  return plain;
}

// The vertical pass of the form the passes take, or the plain one when pinned.
VerticalRow vertical_row() {
  if (plain_resize().load(std::memory_order_relaxed)) return vertical_row_plain;
  switch (kernel_form()) {
    case KernelForm::avx512: return vertical_row_avx512;
    case KernelForm::avx2: return vertical_row_avx2;
    case KernelForm::plain: break;
  }
  return vertical_row_plain;
}

}  // namespace

namespace detail {
void use_plain_resize(bool plain) { plain_resize().store(plain); }
}  // namespace detail

void over_background_row(const uint8_t* p, uint8_t* o, size_t n, unsigned g, uint8_t* luma) {
  unsigned all = 255;
  for (size_t x = 0; x < n; ++x) all &= p[4 * x + 3];
  if (all == 255) {
    // Four bytes per pixel copied, the fourth overwritten by the next pixel.
    for (size_t x = 0; x + 1 < n; ++x) std::memcpy(o + 3 * x, p + 4 * x, 4);
    if (n > 0) std::memcpy(o + 3 * (n - 1), p + 4 * (n - 1), 3);
    if (luma != nullptr)
      for (size_t x = 0; x < n; ++x) luma[x] = luma8(p[4 * x], p[4 * x + 1], p[4 * x + 2]);
    return;
  }
  for (size_t x = 0; x < n; ++x) {
    const unsigned a = p[4 * x + 3];
    for (unsigned c = 0; c < 3; ++c)
      o[3 * x + c] = a == 255 ? p[4 * x + c] : uint8_t((p[4 * x + c] * a + g * (255u - a) + 127u) / 255u);
  }
  if (luma != nullptr)
    for (size_t x = 0; x < n; ++x) luma[x] = luma8(o[3 * x], o[3 * x + 1], o[3 * x + 2]);
}

namespace {

RgbImage over_background_rows(const RgbaImage& img, uint8_t grey, uint8_t* luma) {
  RgbImage out;
  out.width = img.width;
  out.height = img.height;
  out.data = zeroed_plane(img.pixels() * 3);
  const size_t w = img.width;
  parallel_rows(img.height, w, [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y)
      over_background_row(img.data.data() + y * w * 4, out.data.data() + y * w * 3, w, grey,
                          luma != nullptr ? luma + y * w : nullptr);
  });
  return out;
}

}  // namespace

RgbImage over_background(const RgbaImage& img, uint8_t grey) { return over_background_rows(img, grey, nullptr); }

RgbImage over_background(const RgbaImage& img, uint8_t grey, std::vector<uint8_t>& luma) {
  luma = zeroed_plane(img.pixels());
  return over_background_rows(img, grey, luma.data());
}

namespace {

// The luma of `n` RGBA pixels into `l` when all are opaque; false, with `l`
// untouched, when one is not. Compiled once per instruction form (integer
// arithmetic: the same bytes in each).
[[gnu::always_inline]] inline bool opaque_luma_body(const uint8_t* p, uint8_t* l, size_t n) {
  unsigned all = 255;
  for (size_t x = 0; x < n; ++x) all &= p[4 * x + 3];
  if (all != 255) return false;
  for (size_t x = 0; x < n; ++x) l[x] = luma8(p[4 * x], p[4 * x + 1], p[4 * x + 2]);
  return true;
}
bool opaque_luma_plain(const uint8_t* p, uint8_t* l, size_t n) { return opaque_luma_body(p, l, n); }
[[gnu::target("avx2")]] bool opaque_luma_avx2(const uint8_t* p, uint8_t* l, size_t n) {
  return opaque_luma_body(p, l, n);
}
[[gnu::target("avx512f,avx512bw,avx512vl,avx512dq")]] bool opaque_luma_avx512(const uint8_t* p, uint8_t* l, size_t n) {
  return opaque_luma_body(p, l, n);
}

using OpaqueLuma = bool (*)(const uint8_t*, uint8_t*, size_t);
OpaqueLuma opaque_luma(KernelForm form) {
  switch (form) {
    case KernelForm::avx512: return opaque_luma_avx512;
    case KernelForm::avx2: return opaque_luma_avx2;
    case KernelForm::plain: break;
  }
  return opaque_luma_plain;
}

}  // namespace

bool luma_over_background(const RgbaImage& img, uint8_t grey, std::vector<uint8_t>& luma) {
  luma = zeroed_plane(img.pixels());
  const size_t w = img.width;
  const OpaqueLuma row_luma = opaque_luma(kernel_form());
  std::atomic<bool> opaque{true};
  parallel_rows(img.height, w, [&](size_t y0, size_t y1) {
    std::vector<uint8_t> composited;
    for (size_t y = y0; y < y1; ++y) {
      const uint8_t* p = img.data.data() + y * w * 4;
      uint8_t* l = luma.data() + y * w;
      if (row_luma(p, l, w)) continue;
      opaque.store(false, std::memory_order_relaxed);
      composited.resize(w * 3);
      over_background_row(p, composited.data(), w, grey, l);
    }
  });
  return opaque.load();
}

std::vector<uint8_t> luma_plane(const RgbImage& img) {
  std::vector<uint8_t> out(img.pixels());
  parallel_rows(img.height, img.width, [&](size_t y0, size_t y1) {
    const uint8_t* p = img.data.data() + y0 * img.width * 3;
    for (size_t i = y0 * img.width; i < y1 * img.width; ++i, p += 3) out[i] = luma8(p[0], p[1], p[2]);
  });
  return out;
}

std::vector<uint8_t> luma_plane(const RgbaImage& img) {
  std::vector<uint8_t> out(img.pixels());
  parallel_rows(img.height, img.width, [&](size_t y0, size_t y1) {
    const uint8_t* p = img.data.data() + y0 * img.width * 4;
    for (size_t i = y0 * img.width; i < y1 * img.width; ++i, p += 4) out[i] = luma8(p[0], p[1], p[2]);
  });
  return out;
}

std::vector<uint8_t> resize_triangle(std::span<const uint8_t> src, uint32_t w, uint32_t h, uint32_t channels,
                                     uint32_t tw, uint32_t th) {
  if (tw == w && th == h) return std::vector<uint8_t>(src.begin(), src.end());
  const size_t c = channels, span = size_t(w) * c;
  const std::vector<Taps> rows = axis_taps(h, th);
  const std::vector<Taps> cols = axis_taps(w, tw);
  std::vector<uint8_t> out(size_t(tw) * th * c);
  const VerticalRow vertical = vertical_row();
  // The horizontal pass of a one-channel plane takes AVX2 in the vector forms.
  const std::vector<Eight> eights =
      c == 1 && vertical != vertical_row_plain ? eights_of(cols) : std::vector<Eight>{};
  // Output rows are independent: each is summed vertically (its taps in
  // ascending order) into a row of float samples, then horizontally,
  // clamped and rounded, before the next; the float row stays in cache.
  const size_t work = span * rows.front().weights.size() + size_t(tw) * c * cols.front().weights.size();
  parallel_rows(th, work, [&](size_t o0, size_t o1) {
    // Every value of the row is written by the vertical pass, which starts
    // each sum at 0; the zeros after it are read by the horizontal pass.
    const size_t slack = eights.empty() ? 0 : eights_slack(eights);
    const std::unique_ptr<float[]> mid(new float[span + slack]);
    std::fill(mid.get() + span, mid.get() + span + slack, 0.0f);
    for (size_t o = o0; o < o1; ++o) {
      const Taps& t = rows[o];
      vertical(src.data() + size_t(t.first) * span, span, t.weights.data(), t.weights.size(), mid.get(), span);
      uint8_t* row = out.data() + o * tw * c;
      uint32_t x = 0;
      if (!eights.empty()) {
        horizontal_eights_avx2(mid.get(), eights, row);
        x = uint32_t(eights.size() * 8);
      }
      for (; x < tw; ++x) {
        const Taps& tap = cols[x];
        for (size_t ch = 0; ch < c; ++ch) {
          float sum = 0.0f;
          for (size_t k = 0; k < tap.weights.size(); ++k) sum += tap.weights[k] * mid[(tap.first + k) * c + ch];
          row[size_t(x) * c + ch] = to_level(sum);
        }
      }
    }
  });
  return out;
}

uint32_t gaussian_kernel_length(float sigma) {
  const float n = std::max(((sigma - 0.8f) / 0.3f + 1.0f) * 2.0f + 1.0f, 3.0f);
  return static_cast<uint32_t>(n) | 1u;
}

std::vector<uint8_t> gaussian_blur(std::span<const uint8_t> src, uint32_t w, uint32_t h, uint32_t channels,
                                   float sigma) {
  const uint32_t len = gaussian_kernel_length(sigma);
  const int64_t half = len / 2;
  std::vector<float> kernel(len);
  float sum = 0.0f;
  for (uint32_t i = 0; i < len; ++i) {
    // Each weight is evaluated in double precision and stored as a float.
    const double x = static_cast<double>(static_cast<int64_t>(i) - half);
    const double s = static_cast<double>(sigma);
    kernel[i] = static_cast<float>(std::exp(-(x * x) / (2.0 * s * s)));
    sum += kernel[i];
  }
  for (float& k : kernel) k /= sum;
  const size_t c = channels;
  auto clampi = [](int64_t v, int64_t hi) { return static_cast<size_t>(std::clamp<int64_t>(v, 0, hi)); };
  std::vector<float> mid(size_t(w) * h * c, 0.0f);
  for (uint32_t y = 0; y < h; ++y) {
    float* out = mid.data() + size_t(y) * w * c;
    for (uint32_t i = 0; i < len; ++i) {
      const uint8_t* in = src.data() + clampi(int64_t(y) + int64_t(i) - half, int64_t(h) - 1) * w * c;
      for (size_t x = 0; x < size_t(w) * c; ++x) out[x] += kernel[i] * static_cast<float>(in[x]);
    }
  }
  std::vector<uint8_t> out(size_t(w) * h * c);
  for (uint32_t y = 0; y < h; ++y) {
    const float* in = mid.data() + size_t(y) * w * c;
    for (uint32_t x = 0; x < w; ++x)
      for (size_t ch = 0; ch < c; ++ch) {
        float s = 0.0f;
        for (uint32_t i = 0; i < len; ++i)
          s += kernel[i] * in[clampi(int64_t(x) + int64_t(i) - half, int64_t(w) - 1) * c + ch];
        out[(size_t(y) * w + x) * c + ch] = to_level(s);
      }
  }
  return out;
}

}  // namespace quorvex::image

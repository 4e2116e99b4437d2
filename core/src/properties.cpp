#include "properties.hpp"

// GCC 12 reports its own AVX-512 intrinsics as reading an uninitialised
// value: they start from _mm512_undefined_*(), a self-initialised register
// that the instruction overwrites whole. A false positive inside the
// compiler's header, silenced for that header only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <array>
#include <cmath>

namespace quorvex::properties {

namespace {

struct Weighted {
  std::array<float, 256> r, g, b;
};

// (byte / 255) times each channel's weight, for every byte value.
const Weighted& weighted() {
  static const Weighted table = [] {
    Weighted t{};
    for (int i = 0; i < 256; ++i) {
      const float v = float(i) / 255.0f;
      t.r[size_t(i)] = v * 0.2126f;
      t.g[size_t(i)] = v * 0.7152f;
      t.b[size_t(i)] = v * 0.0722f;
    }
    return t;
  }();
  return table;
}

float luminance(const Weighted& w, const uint8_t* px) { return w.r[px[0]] + w.g[px[1]] + w.b[px[2]]; }

// The running state of the pass: the sum is taken in pixel order.
struct Running {
  bool black = true, white = true;
  double sum = 0.0;
  float lo = 0.0f, hi = 0.0f;

  explicit Running(const Weighted& w) : lo(w.r[255] + w.g[255] + w.b[255]) {}

  void add(const Weighted& w, const uint8_t* px) {
    const float y = luminance(w, px);
    sum += double(y);
    lo = std::min(lo, y);
    hi = std::max(hi, y);
    black = black && (px[0] | px[1] | px[2]) == 0;
    white = white && (px[0] & px[1] & px[2]) == 255;
  }

  report::Properties finish(size_t n) const {
    report::Properties p;
    p.is_all_black = black;
    p.is_all_white = white;
    p.mean_luminance = float(sum / double(n));
    p.min_luminance = lo;
    p.max_luminance = hi;
    return p;
  }
};

// The properties of n pixels, `rgb(i, px)` filling px with pixel i's colour.
template <class Rgb>
report::Properties measure(size_t n, Rgb&& rgb) {
  if (n == 0) return {};
  const Weighted& w = weighted();
  Running run(w);
  uint8_t px[3];
  for (size_t i = 0; i < n; ++i) {
    rgb(i, px);
    run.add(w, px);
  }
  return run.finish(n);
}

// A stored pixel over black: p * a / 255, rounded (an opaque pixel keeps its
// colour).
void over_black(const uint8_t* p, uint8_t* px) {
  const unsigned a = p[3];
  for (int c = 0; c < 3; ++c) px[c] = a == 255 ? p[c] : uint8_t((p[c] * a + 127u) / 255u);
}

Running over_black_plain(const image::RgbaImage& img) {
  const Weighted& w = weighted();
  const uint8_t* data = img.data.data();
  const size_t n = img.pixels();
  const size_t stored = std::min(n, img.data.size() / 4);
  Running run(w);
  uint8_t px[3];
  for (size_t i = 0; i < stored; ++i) {
    over_black(data + i * 4, px);
    run.add(w, px);
  }
  // A pixel the buffer lacks is black, as in the composite.
  const uint8_t none[3] = {0, 0, 0};
  for (size_t i = stored; i < n; ++i) run.add(w, none);
  return run;
}

// ---- the vector passes ------------------------------------------------------
//
// Every luminance is >= +0 and at most about 1, so with n pixels every running
// sum stays below 2^52 / 2^k once n * 2^k <= 2^52. While the sum so far and
// every value added are whole multiples of 2^-k, no addition rounds: the
// ordered sum is the exact sum, which any grouping gives too. A block of
// pixels whose values all pass is summed in vector lanes; a block with a
// finer value (very dark colours) is summed in order, one pixel after the
// other, and lanes are used again once the running sum is a multiple again.
// Minimum, maximum and the flags do not depend on order (no NaN, no -0).

// What a block pass leaves: the block's lane sum (exact only when `whole`).
struct Block {
  double sum = 0.0;
  bool whole = false;
};

// c * a / 255 rounded, in 32-bit lanes holding bytes: c * a + 127 fits in 16
// bits and (t * 0x8081) >> 23 is t / 255 for every such t. An opaque lane
// gives its colour back ((c * 255 + 127) / 255 = c).
__attribute__((target("avx512f,avx512bw"))) inline __m512i over_black_512(__m512i c, __m512i a) {
  const __m512i t = _mm512_add_epi32(_mm512_mullo_epi16(c, a), _mm512_set1_epi32(127));
  return _mm512_srli_epi32(_mm512_mulhi_epu16(t, _mm512_set1_epi32(0x8081)), 7);
}

__attribute__((target("avx512f,avx512bw"))) Block block_avx512(const uint8_t* rgba, size_t m, float scale,
                                                               const Weighted& w, Running& run) {
  const __m512i byte = _mm512_set1_epi32(0xff);
  const __m512 vscale = _mm512_set1_ps(scale);
  __m512 lo = _mm512_set1_ps(run.lo), hi = _mm512_set1_ps(run.hi);
  __m512i any = _mm512_setzero_si512(), all = _mm512_set1_epi32(0xff);
  __m512d s0 = _mm512_setzero_pd(), s1 = _mm512_setzero_pd();
  __mmask16 whole = 0xffff;
  for (size_t j = 0; j < m; j += 16) {
    const __m512i v = _mm512_loadu_si512(rgba + j * 4);
    __m512i r = _mm512_and_si512(v, byte);
    __m512i g = _mm512_and_si512(_mm512_srli_epi32(v, 8), byte);
    __m512i b = _mm512_and_si512(_mm512_srli_epi32(v, 16), byte);
    const __m512i a = _mm512_srli_epi32(v, 24);
    if (_mm512_cmpneq_epi32_mask(a, byte)) {
      r = over_black_512(r, a);
      g = over_black_512(g, a);
      b = over_black_512(b, a);
    }
    any = _mm512_or_si512(any, _mm512_or_si512(_mm512_or_si512(r, g), b));
    all = _mm512_and_si512(all, _mm512_and_si512(_mm512_and_si512(r, g), b));
    __m512 y;
    if (_mm512_cmpeq_epi32_mask(v, _mm512_set1_epi32(_mm_cvtsi128_si32(_mm512_castsi512_si128(v)))) == 0xffff) {
      // Sixteen pixels of one colour (a page's background): one lookup.
      const uint8_t px[3] = {uint8_t(_mm_cvtsi128_si32(_mm512_castsi512_si128(r))),
                             uint8_t(_mm_cvtsi128_si32(_mm512_castsi512_si128(g))),
                             uint8_t(_mm_cvtsi128_si32(_mm512_castsi512_si128(b)))};
      y = _mm512_set1_ps(luminance(w, px));
    } else {
      y = _mm512_add_ps(_mm512_add_ps(_mm512_i32gather_ps(r, w.r.data(), 4), _mm512_i32gather_ps(g, w.g.data(), 4)),
                        _mm512_i32gather_ps(b, w.b.data(), 4));
    }
    lo = _mm512_min_ps(lo, y);
    hi = _mm512_max_ps(hi, y);
    const __m512 t = _mm512_mul_ps(y, vscale);
    whole &= _mm512_cmp_ps_mask(_mm512_roundscale_ps(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC), t, _CMP_EQ_OQ);
    s0 = _mm512_add_pd(s0, _mm512_cvtps_pd(_mm512_castps512_ps256(y)));
    s1 = _mm512_add_pd(s1, _mm512_cvtps_pd(_mm256_castsi256_ps(_mm512_extracti64x4_epi64(_mm512_castps_si512(y), 1))));
  }
  run.lo = _mm512_reduce_min_ps(lo);
  run.hi = _mm512_reduce_max_ps(hi);
  run.black = run.black && _mm512_reduce_or_epi32(any) == 0;
  run.white = run.white && _mm512_reduce_and_epi32(all) == 0xff;
  return {_mm512_reduce_add_pd(_mm512_add_pd(s0, s1)), whole == 0xffff};
}

__attribute__((target("avx2"))) inline __m256i over_black_256(__m256i c, __m256i a) {
  const __m256i t = _mm256_add_epi32(_mm256_mullo_epi16(c, a), _mm256_set1_epi32(127));
  return _mm256_srli_epi32(_mm256_mulhi_epu16(t, _mm256_set1_epi32(0x8081)), 7);
}

__attribute__((target("avx2"))) Block block_avx2(const uint8_t* rgba, size_t m, float scale, const Weighted& w,
                                                 Running& run) {
  const __m256i byte = _mm256_set1_epi32(0xff);
  const __m256 vscale = _mm256_set1_ps(scale);
  __m256 lo = _mm256_set1_ps(run.lo), hi = _mm256_set1_ps(run.hi);
  __m256i any = _mm256_setzero_si256(), all = _mm256_set1_epi32(0xff);
  __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
  int whole = 0xff;
  for (size_t j = 0; j < m; j += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rgba + j * 4));
    __m256i r = _mm256_and_si256(v, byte);
    __m256i g = _mm256_and_si256(_mm256_srli_epi32(v, 8), byte);
    __m256i b = _mm256_and_si256(_mm256_srli_epi32(v, 16), byte);
    const __m256i a = _mm256_srli_epi32(v, 24);
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(a, byte)) != -1) {
      r = over_black_256(r, a);
      g = over_black_256(g, a);
      b = over_black_256(b, a);
    }
    any = _mm256_or_si256(any, _mm256_or_si256(_mm256_or_si256(r, g), b));
    all = _mm256_and_si256(all, _mm256_and_si256(_mm256_and_si256(r, g), b));
    __m256 y;
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(v, _mm256_set1_epi32(_mm256_cvtsi256_si32(v)))) == -1) {
      // Eight pixels of one colour (a page's background): one lookup.
      const uint8_t px[3] = {uint8_t(_mm256_cvtsi256_si32(r)), uint8_t(_mm256_cvtsi256_si32(g)),
                             uint8_t(_mm256_cvtsi256_si32(b))};
      y = _mm256_set1_ps(luminance(w, px));
    } else {
      y = _mm256_add_ps(
          _mm256_add_ps(_mm256_i32gather_ps(w.r.data(), r, 4), _mm256_i32gather_ps(w.g.data(), g, 4)),
          _mm256_i32gather_ps(w.b.data(), b, 4));
    }
    lo = _mm256_min_ps(lo, y);
    hi = _mm256_max_ps(hi, y);
    const __m256 t = _mm256_mul_ps(y, vscale);
    whole &= _mm256_movemask_ps(
        _mm256_cmp_ps(_mm256_round_ps(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC), t, _CMP_EQ_OQ));
    s0 = _mm256_add_pd(s0, _mm256_cvtps_pd(_mm256_castps256_ps128(y)));
    s1 = _mm256_add_pd(s1, _mm256_cvtps_pd(_mm256_extractf128_ps(y, 1)));
  }
  alignas(32) float los[8], his[8];
  alignas(32) uint32_t anys[8], alls[8];
  alignas(32) double sums[4];
  _mm256_store_ps(los, lo);
  _mm256_store_ps(his, hi);
  _mm256_store_si256(reinterpret_cast<__m256i*>(anys), any);
  _mm256_store_si256(reinterpret_cast<__m256i*>(alls), all);
  _mm256_store_pd(sums, _mm256_add_pd(s0, s1));
  uint32_t any_bits = 0, all_bits = 0xff;
  for (int l = 0; l < 8; ++l) {
    run.lo = std::min(run.lo, los[l]);
    run.hi = std::max(run.hi, his[l]);
    any_bits |= anys[l];
    all_bits &= alls[l];
  }
  run.black = run.black && any_bits == 0;
  run.white = run.white && all_bits == 0xff;
  return {(sums[0] + sums[1]) + (sums[2] + sums[3]), whole == 0xff};
}

Running over_black_wide(const image::RgbaImage& img, Form form) {
  const size_t n = img.pixels();
  // k: the largest with n * 2^k <= 2^52.
  constexpr uint64_t kLimit = uint64_t{1} << 52;
  if (n == 0 || n > kLimit) return over_black_plain(img);
  int k = 0;
  while (k < 52 && (uint64_t(n) << (k + 1)) <= kLimit) ++k;
  const float scale = std::ldexp(1.0f, k);
  const double dscale = std::ldexp(1.0, k);

  const Weighted& w = weighted();
  const uint8_t* data = img.data.data();
  const size_t stored = std::min(n, img.data.size() / 4);
  const size_t lanes_end = stored - stored % 16;
  constexpr size_t kBlock = 4096;
  Running run(w);
  bool exact = true;
  size_t i = 0;
  while (i < lanes_end) {
    const size_t m = std::min(kBlock, lanes_end - i);
    const uint8_t* p = data + i * 4;
    const Block blk = form == Form::avx512 ? block_avx512(p, m, scale, w, run) : block_avx2(p, m, scale, w, run);
    if (exact && blk.whole) {
      run.sum += blk.sum;
    } else {
      uint8_t px[3];
      for (size_t j = 0; j < m; ++j) {
        over_black(p + j * 4, px);
        run.sum += double(luminance(w, px));
      }
      const double s = run.sum * dscale;
      exact = std::floor(s) == s;
    }
    i += m;
  }
  uint8_t px[3];
  for (; i < stored; ++i) {
    over_black(data + i * 4, px);
    run.add(w, px);
  }
  const uint8_t none[3] = {0, 0, 0};
  for (; i < n; ++i) run.add(w, none);
  return run;
}

Running pass(const image::RgbaImage& img, Form form) {
  if (form == Form::plain || !form_available(form)) return over_black_plain(img);
  return over_black_wide(img, form);
}

}  // namespace

report::Properties validate(const image::RgbImage& img) {
  const uint8_t* data = img.data.data();
  return measure(std::min(img.pixels(), img.data.size() / 3), [data](size_t i, uint8_t* px) {
    px[0] = data[i * 3];
    px[1] = data[i * 3 + 1];
    px[2] = data[i * 3 + 2];
  });
}

bool form_available(Form form) {
  switch (form) {
    case Form::avx512: return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    case Form::avx2: return __builtin_cpu_supports("avx2");
    case Form::plain: return true;
  }
  return false;
}

report::Properties validate_over_black(const image::RgbaImage& img, Form form) {
  if (img.pixels() == 0) return {};
  return pass(img, form).finish(img.pixels());
}

double luminance_sum_over_black(const image::RgbaImage& img, Form form) { return pass(img, form).sum; }

report::Properties validate_over_black(const image::RgbaImage& img) {
  static const Form best = form_available(Form::avx512) ? Form::avx512
                           : form_available(Form::avx2) ? Form::avx2
                                                        : Form::plain;
  return validate_over_black(img, best);
}

}  // namespace quorvex::properties

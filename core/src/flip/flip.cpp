// FLIP, written from the published algorithm. The pipeline, top to bottom:
//
//   1. Colours to YCxCz planes (one plane per channel, structure of arrays).
//   2. Colour pipeline: contrast-sensitivity filters (separable, horizontal
//      pass then vertical pass, edges clamped), then per pixel back to linear
//      RGB, clamp, CIELab with the Hunt adjustment, HyAB distance, remap.
//   3. Feature pipeline on the achromatic channel: edge and point detectors
//      (Gaussian derivatives), feature difference.
//   4. Error = colour difference ^ (1 - feature difference).
//
// All arithmetic is single precision and the order of every sum is fixed, so
// results do not depend on the thread count. Every per-pixel pass runs rows in
// parallel through image::parallel_rows and allocates its scratch rows once
// per chunk of rows, never per pixel.
#include "flip/flip.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
// GCC 12's AVX-512 intrinsics start from an undefined vector
// (_mm512_undefined_*(), a self-initialised register that the instruction
// overwrites whole), which -Wmaybe-uninitialized reports inside the
// compiler's header at each use: a false positive, silenced for that header
// only. Included before any header that could bring it in unsilenced
// (oneTBB's headers do).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "flip/powf.hpp"
#include "heap.hpp"
#include "image/blocks.hpp"
#include "image/parallel.hpp"
#include "threads.hpp"

// The vector helpers below take and return vectors wider than the baseline
// ISA; they are always inlined into functions built for that width, so the
// calling convention whose change GCC notes (-Wpsabi) is never used. GCC
// reports it when it generates the helpers' instances, at the end of the
// file, so this one note cannot be silenced for fewer lines than the file.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace quorvex::flip {

namespace {

// ---------------------------------------------------------------------------
// Constants of the metric
// ---------------------------------------------------------------------------

constexpr float kPi = 3.14159265358979f;
constexpr float kPiSquared = kPi * kPi;

// Colour pipeline.
constexpr float kQc = 0.7f;   // exponent of the HyAB distance
constexpr float kPc = 0.4f;   // share of cmax below which the remap is linear
constexpr float kPt = 0.95f;  // remapped value at pc * cmax
// Feature pipeline.
constexpr float kW = 0.082f;  // detector width in degrees
constexpr float kQf = 0.5f;   // exponent of the feature difference

// Contrast-sensitivity functions per channel (Y', Cx, Cz): a1 G(b1) + a2 G(b2).
struct Csf {
  float a1, b1, a2, b2;
};
constexpr Csf kCsf[3] = {
    {1.0f, 0.0047f, 0.0f, 1e-5f},
    {1.0f, 0.0053f, 0.0f, 1e-5f},
    {34.1f, 0.04f, 13.5f, 0.025f},
};
constexpr float kCsfMaxB = 0.04f;  // largest b over all channels

// Filters wider than this are refused: the ppd is far outside viewing conditions.
constexpr int kMaxFilterRadius = 4096;

// Colour spaces (D65).
constexpr float kRgbToXyz[3][3] = {
    {10135552.0f / 24577794.0f, 8788810.0f / 24577794.0f, 4435075.0f / 24577794.0f},
    {2613072.0f / 12288897.0f, 8788810.0f / 12288897.0f, 887015.0f / 12288897.0f},
    {1425312.0f / 73733382.0f, 8788810.0f / 73733382.0f, 70074185.0f / 73733382.0f},
};
constexpr float kXyzToRgb[3][3] = {
    {3.241003275f, -1.537398934f, -0.498615861f},
    {-0.969224334f, 1.875930071f, 0.041554224f},
    {0.055639423f, -0.204011202f, 1.057148933f},
};
constexpr float kIlluminant[3] = {0.950428545f, 1.0f, 1.088900371f};
constexpr float kInvIlluminant[3] = {1.052156925f, 1.0f, 0.918357670f};

// CIELab.
constexpr float kLabDelta = 6.0f / 29.0f;
constexpr float kLabDeltaCube = kLabDelta * kLabDelta * kLabDelta;
constexpr float kLabLinearDivisor = 3.0f * (kLabDelta * kLabDelta);
constexpr float kLabLinearOffset = 4.0f / 29.0f;

// Tone mappers as (k0 c^2 + k1 c + k2) / (k3 c^2 + k4 c + k5).
constexpr float kToneCurves[3][6] = {
    {0.6f * 0.6f * 2.51f, 0.6f * 0.03f, 0.0f, 0.6f * 0.6f * 2.43f, 0.6f * 0.59f, 0.14f},  // aces
    {0.231683f, 0.013791f, 0.0f, 0.18f, 0.3f, 0.018f},                                  // hable
    {0.0f, 1.0f, 0.0f, 0.0f, 1.0f, 1.0f},                                               // reinhard
};
constexpr float kAutoRangeTarget = 0.85f;  // tone-mapped value that the range's ends reach

// ---------------------------------------------------------------------------
// Colour conversions, per pixel
// ---------------------------------------------------------------------------

template <class T>
struct V3 {
  T a, b, c;
};
using C3 = V3<float>;
// Four floats at any float-aligned address.
typedef float Quad __attribute__((vector_size(16), aligned(4), may_alias));
// N floats at any float-aligned address (T), and as a value (Value), for
// templates over the vector width: a template argument would lose T's
// alignment and aliasing attributes.
template <size_t N>
struct Vec;
template <>
struct Vec<4> {
  typedef float T __attribute__((vector_size(16), aligned(4), may_alias));
  typedef float Value __attribute__((vector_size(16)));
};
template <>
struct Vec<8> {
  typedef float T __attribute__((vector_size(32), aligned(4), may_alias));
  typedef float Value __attribute__((vector_size(32)));
};
template <>
struct Vec<16> {
  typedef float T __attribute__((vector_size(64), aligned(4), may_alias));
  typedef float Value __attribute__((vector_size(64)));
};

// The linear conversions are written once for single values and for vectors
// of lanes (Vec), which compute exactly the same per element.
template <class T>
[[gnu::always_inline]] inline V3<T> linear_rgb_to_xyz(V3<T> rgb) {
  const auto& m = kRgbToXyz;
  return {m[0][0] * rgb.a + m[0][1] * rgb.b + m[0][2] * rgb.c, m[1][0] * rgb.a + m[1][1] * rgb.b + m[1][2] * rgb.c,
          m[2][0] * rgb.a + m[2][1] * rgb.b + m[2][2] * rgb.c};
}

template <class T>
[[gnu::always_inline]] inline V3<T> xyz_to_linear_rgb(V3<T> xyz) {
  const auto& m = kXyzToRgb;
  return {m[0][0] * xyz.a + m[0][1] * xyz.b + m[0][2] * xyz.c, m[1][0] * xyz.a + m[1][1] * xyz.b + m[1][2] * xyz.c,
          m[2][0] * xyz.a + m[2][1] * xyz.b + m[2][2] * xyz.c};
}

template <class T>
[[gnu::always_inline]] inline V3<T> xyz_to_ycxcz(V3<T> xyz) {
  const T x = xyz.a * kInvIlluminant[0];
  const T y = xyz.b * kInvIlluminant[1];
  const T z = xyz.c * kInvIlluminant[2];
  return {116.0f * y - 16.0f, 500.0f * (x - y), 200.0f * (y - z)};
}

template <class T>
[[gnu::always_inline]] inline V3<T> ycxcz_to_xyz(V3<T> ycc) {
  const T y = (ycc.a + 16.0f) / 116.0f;
  const T x = y + ycc.b / 500.0f;
  const T z = y - ycc.c / 200.0f;
  return {x * kIlluminant[0], y * kIlluminant[1], z * kIlluminant[2]};
}

// Both comparisons are always made, so lanes need no branches.
template <class T>
[[gnu::always_inline]] inline T clamp01(T v) {
  const T zero{};
  const T one = zero + 1.0f;
  v = v < zero ? zero : v;
  return v > one ? one : v;
}

template <class T>
[[gnu::always_inline]] inline V3<T> clamp01(V3<T> v) {
  return {clamp01(v.a), clamp01(v.b), clamp01(v.c)};
}

float lab_f(float t) { return t > kLabDeltaCube ? std::pow(t, 1.0f / 3.0f) : t / kLabLinearDivisor + kLabLinearOffset; }

C3 xyz_to_lab(C3 xyz) {
  const float fx = lab_f(xyz.a * kInvIlluminant[0]);
  const float fy = lab_f(xyz.b * kInvIlluminant[1]);
  const float fz = lab_f(xyz.c * kInvIlluminant[2]);
  return {116.0f * fy - 16.0f, 500.0f * (fx - fy), 200.0f * (fy - fz)};
}

C3 hunt_adjust(C3 lab) { return {lab.a, 0.01f * lab.a * lab.b, 0.01f * lab.a * lab.c}; }

float hyab(C3 x, C3 y) {
  const float da = x.b - y.b;
  const float db = x.c - y.c;
  return std::fabs(x.a - y.a) + std::sqrt(da * da + db * db);
}

float srgb_to_linear(float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }

float luminance(C3 rgb) { return 0.2126f * rgb.a + 0.7152f * rgb.b + 0.0722f * rgb.c; }

C3 tone_map(C3 c, Tonemapper t) {
  if (t == Tonemapper::reinhard) {
    const float scale = 1.0f / (1.0f + luminance(c));
    return {c.a * scale, c.b * scale, c.c * scale};
  }
  const float* k = kToneCurves[static_cast<int>(t)];
  auto curve = [k](float x) {
    const float x2 = x * x;
    return (k[0] * x2 + k[1] * x + k[2]) / (k[3] * x2 + k[4] * x + k[5]);
  };
  return {curve(c.a), curve(c.b), curve(c.c)};
}

// ---------------------------------------------------------------------------
// Vector forms
// ---------------------------------------------------------------------------

#if defined(__x86_64__) && defined(__GNUC__)
#define QUORVEX_FLIP_X86 1
#else
#define QUORVEX_FLIP_X86 0
#endif

detail::VectorForm cpu_vector_form() {
#if QUORVEX_FLIP_X86
  if (__builtin_cpu_supports("avx512f")) return detail::VectorForm::avx512;
  if (__builtin_cpu_supports("avx2")) return detail::VectorForm::avx2;
#endif
  return detail::VectorForm::baseline;
}

std::atomic<detail::VectorForm>& chosen_form() {
  static std::atomic<detail::VectorForm> form{cpu_vector_form()};
  return form;
}

// The form the vector passes run in.
detail::VectorForm vector_form() { return chosen_form().load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------
// Planes and separable filters
// ---------------------------------------------------------------------------

// Columns handled together in the fused vertical passes, so that the rows
// under the filter stay in cache.
constexpr size_t kColumnBlock = 512;

// 2r + 1 weights for offsets -r..r.
struct Kernel {
  int radius = 0;
  std::vector<float> w;
};

// out[j][x] = sum over taps k, in order, of w[j][k] * src[k][from + x], x < n,
// for J kernels (j < J) over the same taps, which share the loads. Used by
// both passes: horizontally src[k] is a padded row shifted by k, vertically
// the row k - r below. The main loop keeps kAcc independent vectors per
// kernel; each lane adds its taps in the same order as the scalar tail, so
// every vector width and every J gives the same bits.
//
// With R = 2 output rows (vertically: rows y and y + 1) src holds taps + 1
// rows and out[J + j][x] is the sum of kernel j over src[1 .. taps]: a row
// loaded once feeds both sums, and each sum adds its terms in the order of
// the one-row sum.
// Eight floats at any float-aligned address.
typedef float Lanes __attribute__((vector_size(32), aligned(4), may_alias));

// At most this many kernels are summed over one set of taps.
constexpr size_t kMaxKernels = 3;
// At most this many output rows are summed over one set of taps.
constexpr size_t kMaxRows = 2;

// Adds kAcc vectors from p, times tap k - r of each kernel, to the sums of
// output rows r = first .. last.
template <size_t kL, size_t J, size_t R, size_t kAcc>
[[gnu::always_inline]] inline void add_source_row(const float* p, const float* const* w, size_t k, size_t first,
                                                  size_t last, typename Vec<kL>::Value (&acc)[R][J][kAcc]) {
  using V = typename Vec<kL>::T;
  using Value = typename Vec<kL>::Value;
  const V* v = reinterpret_cast<const V*>(p);
  Value in[kAcc];
  for (size_t i = 0; i < kAcc; ++i) in[i] = v[i];
  for (size_t r = first; r <= last; ++r)
    for (size_t j = 0; j < J; ++j) {
      const float wk = w[j][k - r];
      for (size_t i = 0; i < kAcc; ++i) acc[r][j][i] += wk * in[i];
    }
}

template <size_t kL, size_t J, size_t R, size_t kAcc>
[[gnu::always_inline]] inline size_t weighted_sums_lanes(const float* const* src, const float* const* w, size_t taps,
                                                         size_t from, float* const* out, size_t n, size_t x) {
  static_assert(R == 1 || R == 2);
  using V = typename Vec<kL>::T;
  using Value = typename Vec<kL>::Value;
  for (; x + kAcc * kL <= n; x += kAcc * kL) {
    Value acc[R][J][kAcc] = {};
    // Source row k adds tap k of output row 0 and tap k - 1 of output row 1.
    if constexpr (R == 1) {
      for (size_t k = 0; k < taps; ++k) add_source_row<kL, J, R, kAcc>(src[k] + from + x, w, k, 0, 0, acc);
    } else {
      add_source_row<kL, J, R, kAcc>(src[0] + from + x, w, 0, 0, 0, acc);
      for (size_t k = 1; k < taps; ++k) add_source_row<kL, J, R, kAcc>(src[k] + from + x, w, k, 0, 1, acc);
      add_source_row<kL, J, R, kAcc>(src[taps] + from + x, w, taps, 1, 1, acc);
    }
    for (size_t r = 0; r < R; ++r)
      for (size_t j = 0; j < J; ++j)
        for (size_t i = 0; i < kAcc; ++i) reinterpret_cast<V*>(out[r * J + j] + x)[i] = acc[r][j][i];
  }
  for (; x + kL <= n; x += kL) {
    Value acc[R][J] = {};
    for (size_t k = 0; k < taps + R - 1; ++k) {
      const Value in = *reinterpret_cast<const V*>(src[k] + from + x);
      for (size_t r = 0; r < R; ++r) {
        if (k < r || k - r >= taps) continue;
        for (size_t j = 0; j < J; ++j) acc[r][j] += w[j][k - r] * in;
      }
    }
    for (size_t r = 0; r < R; ++r)
      for (size_t j = 0; j < J; ++j) *reinterpret_cast<V*>(out[r * J + j] + x) = acc[r][j];
  }
  return x;
}

template <size_t J, size_t R>
[[gnu::always_inline]] inline void weighted_sums_tail(const float* const* src, const float* const* w, size_t taps,
                                                      size_t from, float* const* out, size_t n, size_t x) {
  for (; x < n; ++x) {
    for (size_t r = 0; r < R; ++r)
      for (size_t j = 0; j < J; ++j) {
        float acc = 0.0f;
        for (size_t k = 0; k < taps; ++k) acc += w[j][k] * src[k + r][from + x];
        out[r * J + j][x] = acc;
      }
  }
}

// The accumulators per kernel and output row: four, or two where the
// registers are sixteen and there are several kernels or rows.
template <size_t J, size_t R>
constexpr size_t kNarrowAcc = J * R == 1 ? 4 : 2;

template <size_t J, size_t R>
void weighted_sums_baseline(const float* const* src, const float* const* w, size_t taps, size_t from,
                            float* const* out, size_t n) {
  const size_t x = weighted_sums_lanes<8, J, R, kNarrowAcc<J, R>>(src, w, taps, from, out, n, 0);
  weighted_sums_tail<J, R>(src, w, taps, from, out, n, x);
}

#if QUORVEX_FLIP_X86
template <size_t J, size_t R>
[[gnu::target("avx2")]] void weighted_sums_avx2(const float* const* src, const float* const* w, size_t taps,
                                                size_t from, float* const* out, size_t n) {
  const size_t x = weighted_sums_lanes<8, J, R, kNarrowAcc<J, R>>(src, w, taps, from, out, n, 0);
  weighted_sums_tail<J, R>(src, w, taps, from, out, n, x);
}

template <size_t J, size_t R>
[[gnu::target("avx512f")]] void weighted_sums_avx512(const float* const* src, const float* const* w, size_t taps,
                                                     size_t from, float* const* out, size_t n) {
  const size_t x = weighted_sums_lanes<16, J, R, 4>(src, w, taps, from, out, n, 0);
  if (x == n) return;
  // The last n - x < 16 outputs in one vector whose other lanes are neither
  // loaded nor stored.
  const __mmask16 live = __mmask16((1u << (n - x)) - 1);
  __m512 acc[R][J];
  for (size_t r = 0; r < R; ++r)
    for (size_t j = 0; j < J; ++j) acc[r][j] = _mm512_setzero_ps();
  for (size_t k = 0; k < taps + R - 1; ++k) {
    const __m512 in = _mm512_maskz_loadu_ps(live, src[k] + from + x);
    for (size_t r = 0; r < R; ++r) {
      if (k < r || k - r >= taps) continue;
      for (size_t j = 0; j < J; ++j)
        acc[r][j] = _mm512_add_ps(acc[r][j], _mm512_mul_ps(_mm512_set1_ps(w[j][k - r]), in));
    }
  }
  for (size_t r = 0; r < R; ++r)
    for (size_t j = 0; j < J; ++j) _mm512_mask_storeu_ps(out[r * J + j] + x, live, acc[r][j]);
}
#endif

template <size_t J, size_t R>
void weighted_sums_in(const float* const* src, const float* const* w, size_t taps, size_t from, float* const* out,
                      size_t n) {
  switch (vector_form()) {
#if QUORVEX_FLIP_X86
    case detail::VectorForm::avx512: return weighted_sums_avx512<J, R>(src, w, taps, from, out, n);
    case detail::VectorForm::avx2: return weighted_sums_avx2<J, R>(src, w, taps, from, out, n);
#endif
    default: return weighted_sums_baseline<J, R>(src, w, taps, from, out, n);
  }
}

// `kernels` (1 to kMaxKernels) weight sets w[0..kernels) over `rows` (1 to
// kMaxRows) output rows, src holding taps + rows - 1 rows: kernel j of
// output row r into out[r * kernels + j]. Two rows are summed with at most
// two kernels.
void weighted_sums(const float* const* src, const float* const* w, size_t kernels, size_t rows, size_t taps,
                   size_t from, float* const* out, size_t n) {
  if (n == 0) return;
  if (rows == 2) {
    if (kernels == 1) return weighted_sums_in<1, 2>(src, w, taps, from, out, n);
    return weighted_sums_in<2, 2>(src, w, taps, from, out, n);
  }
  switch (kernels) {
    case 1: return weighted_sums_in<1, 1>(src, w, taps, from, out, n);
    case 2: return weighted_sums_in<2, 1>(src, w, taps, from, out, n);
    default: return weighted_sums_in<3, 1>(src, w, taps, from, out, n);
  }
}

// Outputs of a horizontal pass whose windows hold one value throughout
// (compared bit for bit), as spans [a, b) of at least kMinFlat outputs, in
// order: output x reads padded[x .. x + taps - 1], x < n.
constexpr size_t kMinFlat = 32;

void flat_windows(const float* padded, size_t n, size_t taps, std::vector<std::pair<size_t, size_t>>& flats) {
  flats.clear();
  const size_t len = n + taps - 1;
  const auto bits = [padded](size_t i) { return std::bit_cast<uint32_t>(padded[i]); };
  // A run long enough to give kMinFlat windows holds one of the blocks
  // [j, j + step) with j a multiple of step whole; the runs are looked for
  // only around blocks whose ends agree (a span found is checked value by
  // value; one missed is only summed the ordinary way).
  const size_t step = (taps - 1 + kMinFlat) / 2;
  size_t done = 0;  // the values below are looked at
  for (size_t j = 0; j + step <= len; j += step) {
    if (j < done) continue;
    const uint32_t v = bits(j);
    if (bits(j + step - 1) != v) continue;
    // The run [s, e) of values with the bits of padded[j].
    size_t s = j;
    while (s > done && bits(s - 1) == v) --s;
    size_t e = j + 1;
    // padded[e - 1 .. e + 8) agree when the eight values from e - 1 equal
    // the eight from e.
    while (e + 8 <= len && std::memcmp(padded + e - 1, padded + e, 8 * sizeof(float)) == 0) e += 8;
    while (e < len && bits(e) == v) ++e;
    done = e;
    // Windows from s to e - taps lie inside the run.
    if (e - s >= taps - 1 + kMinFlat) {
      const size_t b = std::min(n, e - taps + 1);
      if (b - s >= kMinFlat) flats.push_back({s, b});
    }
  }
}

using Spans = std::vector<std::pair<size_t, size_t>>;

// weighted_sums(src, w, kernels, rows, taps, from, out, n) where, over each
// of `flats` (spans [a, b) of source columns, in order, not overlapping), every
// source row holds one value throughout: there the sums of column a are made
// once and copied.
void sums_with_flats(const float* const* src, const float* const* w, size_t kernels, size_t rows, size_t taps,
                     size_t from, float* const* out, size_t n, const Spans& flats) {
  size_t x = from;
  const size_t end = from + n;
  const size_t outs = kernels * rows;
  float* at[kMaxKernels * kMaxRows];
  const auto shifted = [&](size_t col) {
    for (size_t j = 0; j < outs; ++j) at[j] = out[j] + (col - from);
    return static_cast<float* const*>(at);
  };
  for (auto [a, b] : flats) {
    a = std::max(a, x);
    b = std::min(b, end);
    if (a >= b) continue;
    weighted_sums(src, w, kernels, rows, taps, x, shifted(x), a - x);
    // A flat window's sum: the products weighted_sums would add, in its order
    // (a lane starts at +0 as here).
    for (size_t r = 0; r < rows; ++r)
      for (size_t j = 0; j < kernels; ++j) {
        float acc = 0.0f;
        for (size_t k = 0; k < taps; ++k) acc += w[j][k] * src[k + r][a];
        std::fill(out[r * kernels + j] + (a - from), out[r * kernels + j] + (b - from), acc);
      }
    x = b;
  }
  weighted_sums(src, w, kernels, rows, taps, x, shifted(x), end - x);
}

// Keeps in `acc` the columns also in `other`; `tmp` is scratch.
void intersect(Spans& acc, const Spans& other, Spans& tmp) {
  tmp.clear();
  size_t i = 0, j = 0;
  while (i < acc.size() && j < other.size()) {
    const size_t a = std::max(acc[i].first, other[j].first), b = std::min(acc[i].second, other[j].second);
    if (a < b) tmp.push_back({a, b});
    if (acc[i].second < other[j].second) ++i;
    else ++j;
  }
  std::swap(acc, tmp);
}

// Linear RGB rows (a, b, c) to Y', Cx, Cz in place, a vector of pixels at a
// time, then the rest one by one: the same operations per pixel either way.
template <size_t kL>
[[gnu::always_inline]] inline void to_ycxcz_body(float* a, float* b, float* c, size_t n) {
  using V = typename Vec<kL>::T;
  size_t x = 0;
  for (; x + kL <= n; x += kL) {
    V* pa = reinterpret_cast<V*>(a + x);
    V* pb = reinterpret_cast<V*>(b + x);
    V* pc = reinterpret_cast<V*>(c + x);
    using Value = typename Vec<kL>::Value;
    const V3<Value> v = xyz_to_ycxcz(linear_rgb_to_xyz(V3<Value>{*pa, *pb, *pc}));
    *pa = v.a;
    *pb = v.b;
    *pc = v.c;
  }
  for (; x < n; ++x) {
    const C3 v = xyz_to_ycxcz(linear_rgb_to_xyz(C3{a[x], b[x], c[x]}));
    a[x] = v.a;
    b[x] = v.b;
    c[x] = v.c;
  }
}

void to_ycxcz_baseline(float* a, float* b, float* c, size_t n) { to_ycxcz_body<4>(a, b, c, n); }

#if QUORVEX_FLIP_X86
[[gnu::target("avx2")]] void to_ycxcz_avx2(float* a, float* b, float* c, size_t n) {
  to_ycxcz_body<8>(a, b, c, n);
}

[[gnu::target("avx512f")]] void to_ycxcz_avx512(float* a, float* b, float* c, size_t n) {
  to_ycxcz_body<16>(a, b, c, n);
}
#endif

void to_ycxcz(float* a, float* b, float* c, size_t n) {
  switch (vector_form()) {
#if QUORVEX_FLIP_X86
    case detail::VectorForm::avx512: return to_ycxcz_avx512(a, b, c, n);
    case detail::VectorForm::avx2: return to_ycxcz_avx2(a, b, c, n);
#endif
    default: return to_ycxcz_baseline(a, b, c, n);
  }
}

// Scratch of one chunk of rows: the shifted source pointers of a pass.
struct Taps {
  std::vector<const float*> src;
  explicit Taps(int radius) : src(size_t(2 * radius + 1)) {}
  // Horizontal: tap k reads the padded row from offset k.
  const float* const* along(const float* padded) {
    for (size_t k = 0; k < src.size(); ++k) src[k] = padded + k;
    return src.data();
  }
};

// Copies a row into `padded` with `radius` edge copies on each side.
template <class Sample>
void pad_row(const float* row, size_t n, int radius, float* padded, Sample sample) {
  for (int i = 0; i < radius; ++i) padded[i] = sample(row[0]);
  for (size_t x = 0; x < n; ++x) padded[size_t(radius) + x] = sample(row[x]);
  for (int i = 0; i < radius; ++i) padded[size_t(radius) + n + size_t(i)] = sample(row[n - 1]);
}

// The sample map of passes that filter values as they are.
constexpr auto identity = [](float v) { return v; };

// ---------------------------------------------------------------------------
// Filter kernels
// ---------------------------------------------------------------------------

float gaussian(float x2, float a, float b) { return a * std::sqrt(kPi / b) * std::exp(-kPiSquared * x2 / b); }
float gaussian_sqrt(float x2, float a, float b) { return std::sqrt(a * std::sqrt(kPi / b)) * std::exp(-kPiSquared * x2 / b); }

struct SpatialKernels {
  Kernel y, cx, cz1, cz2;
};

struct FeatureKernels {
  Kernel g, dg, ddg;
};

Result<int> spatial_radius(float ppd) {
  const float r = std::ceil(3.0f * std::sqrt(kCsfMaxB / (2.0f * kPiSquared)) * ppd);
  if (!(r <= float(kMaxFilterRadius)))
    return std::unexpected(fmt::format("pixels per degree {} needs a filter wider than {} pixels", ppd,
                                       2 * kMaxFilterRadius + 1));
  return int(r);
}

SpatialKernels spatial_kernels(float ppd, int radius) {
  const size_t n = size_t(2 * radius + 1);
  SpatialKernels k;
  for (Kernel* kk : {&k.y, &k.cx, &k.cz1, &k.cz2}) {
    kk->radius = radius;
    kk->w.resize(n);
  }
  for (size_t i = 0; i < n; ++i) {
    const float x = float(int(i) - radius) / ppd;
    const float x2 = x * x;
    k.y.w[i] = gaussian(x2, kCsf[0].a1, kCsf[0].b1);
    k.cx.w[i] = gaussian(x2, kCsf[1].a1, kCsf[1].b1);
    k.cz1.w[i] = gaussian_sqrt(x2, kCsf[2].a1, kCsf[2].b1);
    k.cz2.w[i] = gaussian_sqrt(x2, kCsf[2].a2, kCsf[2].b2);
  }
  auto sum = [](const Kernel& kk) {
    float s = 0.0f;
    for (float v : kk.w) s += v;
    return s;
  };
  const float sy = sum(k.y), scx = sum(k.cx), s1 = sum(k.cz1), s2 = sum(k.cz2);
  const float scz = std::sqrt(s1 * s1 + s2 * s2);
  // Normalised by multiplying with the reciprocal of the sum, as the published
  // metric does (a division differs in the last place and shows in its maps).
  const float iy = 1.0f / sy, icx = 1.0f / scx, icz = 1.0f / scz;
  for (size_t i = 0; i < n; ++i) {
    k.y.w[i] *= iy;
    k.cx.w[i] *= icx;
    k.cz1.w[i] *= icz;
    k.cz2.w[i] *= icz;
  }
  return k;
}

// Scales positive weights to sum 1 and negative ones to sum -1.
void normalise_signed(Kernel& k) {
  float pos = 0.0f, neg = 0.0f;
  for (float v : k.w) {
    if (v > 0.0f) pos += v;
    if (v < 0.0f) neg += -v;
  }
  for (float& v : k.w) {
    if (v > 0.0f) v /= pos;
    if (v < 0.0f) v /= neg;
  }
}

FeatureKernels feature_kernels(float ppd) {
  const float sigma = 0.5f * kW * ppd;
  const int radius = int(std::ceil(3.0f * sigma));
  const size_t n = size_t(2 * radius + 1);
  FeatureKernels k;
  for (Kernel* kk : {&k.g, &k.dg, &k.ddg}) {
    kk->radius = radius;
    kk->w.resize(n);
  }
  for (size_t i = 0; i < n; ++i) {
    const int off = int(i) - radius;
    const float x2 = float(off * off);
    // At the centre exp(0) = 1 exactly; said outright so a vanishing sigma
    // (a subnormal ppd) cannot turn 0 / 0 into NaN.
    const float g = off == 0 ? 1.0f : std::exp(-x2 / (2.0f * sigma * sigma));
    k.g.w[i] = g;
    k.dg.w[i] = -float(off) * g;
    k.ddg.w[i] = off == 0 ? -g : (x2 / (sigma * sigma) - 1.0f) * g;
  }
  float sum = 0.0f;
  for (float v : k.g.w) sum += v;
  for (float& v : k.g.w) v /= sum;
  normalise_signed(k.dg);
  normalise_signed(k.ddg);
  return k;
}

// ---------------------------------------------------------------------------
// Step 2: colour pipeline
// ---------------------------------------------------------------------------
//
// Step 1 (colours to YCxCz planes) is to_ycxcz above, which the band driver
// below applies to each row as it reads it before filtering it. The filtered
// rows meet here: colour_block gives the colour difference of one column
// block of n pixels from the filtered Y', Cx, Cz part 1 and Cz part 2 of the
// reference (f[0..3]) and the test (f[4..7]). Per pixel, in four passes over
// the block so that they compile to vector code:
//   1. back to linear RGB, clamped to [0, 1], then to XYZ scaled by the
//      inverse illuminant (lab_inputs);
//   2. CIELab's cube roots;
//   3. Lab with the Hunt adjustment, and the two terms of the HyAB distance;
//   4. HyAB distance, power and remap
// (passes 2 to 4: colour_block_rest, or colour_block_rest_avx512), the powers
// gathered and raised in blocks. `t` is scratch for 7 * n values.

// Columns whose powers are gathered and raised together.
constexpr size_t kPowChunk = 256;

// Back to linear RGB, clamped, then to XYZ scaled by the inverse illuminant.
template <class T>
[[gnu::always_inline]] inline V3<T> lab_input(T y, T cx, T cz) {
  const auto xyz = linear_rgb_to_xyz(clamp01(xyz_to_linear_rgb(ycxcz_to_xyz(V3<T>{y, cx, cz}))));
  return V3<T>{xyz.a * kInvIlluminant[0], xyz.b * kInvIlluminant[1], xyz.c * kInvIlluminant[2]};
}

// Pass 1 of colour_block.
template <size_t kQuad>
[[gnu::always_inline]] inline void lab_inputs(const float* const* f, size_t n, float* t) {
  // 1. Back to linear RGB, clamped, then to XYZ scaled by the inverse
  //    illuminant; a vector of pixels at a time, then the rest one by one.
  using V = typename Vec<kQuad>::T;
  for (size_t img = 0; img < 2; ++img) {
    const float* const* g = f + 4 * img;
    float* tx = t + (3 * img) * n;
    float* ty = tx + n;
    float* tz = ty + n;
    size_t x = 0;
    for (; x + kQuad <= n; x += kQuad) {
      const V* p0 = reinterpret_cast<const V*>(g[0] + x);
      const V* p1 = reinterpret_cast<const V*>(g[1] + x);
      const V* p2 = reinterpret_cast<const V*>(g[2] + x);
      const V* p3 = reinterpret_cast<const V*>(g[3] + x);
      const auto v = lab_input(*p0, *p1, *p2 + *p3);
      *reinterpret_cast<V*>(tx + x) = v.a;
      *reinterpret_cast<V*>(ty + x) = v.b;
      *reinterpret_cast<V*>(tz + x) = v.c;
    }
    for (; x < n; ++x) {
      const auto v = lab_input(g[0][x], g[1][x], g[2][x] + g[3][x]);
      tx[x] = v.a;
      ty[x] = v.b;
      tz[x] = v.c;
    }
  }
}

// Passes 2 to 4 of colour_block, one column at a time.
[[gnu::always_inline]] inline void colour_block_rest(const float* const* f, size_t n, float cmax, float pccmax,
                                                     float* t, float* d) {
  auto equal = [f](size_t x) {
    return f[0][x] == f[4][x] && f[1][x] == f[5][x] && f[2][x] + f[3][x] == f[6][x] + f[7][x];
  };
  // 2. CIELab's cube roots. Equal colours are at distance +0 whatever their
  //    Lab values, so their powers are skipped. The values that need a power
  //    are gathered per chunk of columns and raised together.
  {
    std::array<uint8_t, kPowChunk> eq;
    std::array<float, kPowChunk> xs;
    std::array<uint16_t, kPowChunk> at;
    for (size_t x0 = 0; x0 < n; x0 += kPowChunk) {
      const size_t m = std::min(kPowChunk, n - x0);
      for (size_t i = 0; i < m; ++i) eq[i] = equal(x0 + i);
      for (size_t j = 0; j < 6; ++j) {
        float* col = t + j * n + x0;
        size_t k = 0;
        for (size_t i = 0; i < m; ++i) {
          const float v = col[i];
          xs[k] = v;
          at[k] = uint16_t(i);
          k += !eq[i] && v > kLabDeltaCube;
          if (!eq[i] && !(v > kLabDeltaCube)) col[i] = v / kLabLinearDivisor + kLabLinearOffset;
        }
        pow_floats(xs.data(), 1.0f / 3.0f, xs.data(), k);
        for (size_t i = 0; i < k; ++i) col[at[i]] = xs[i];
      }
    }
  }
  // 3. Lab with the Hunt adjustment; the two terms of the HyAB distance.
  float* ab2 = t + 6 * n;
  for (size_t x = 0; x < n; ++x) {
    auto lab = [&](size_t img) {
      const float fx = t[(3 * img) * n + x], fy = t[(3 * img + 1) * n + x], fz = t[(3 * img + 2) * n + x];
      return hunt_adjust({116.0f * fy - 16.0f, 500.0f * (fx - fy), 200.0f * (fy - fz)});
    };
    const C3 r = lab(0), s = lab(1);
    const float da = r.b - s.b, db = r.c - s.c;
    d[x] = std::fabs(r.a - s.a);
    ab2[x] = da * da + db * db;
  }
  // 4. HyAB distance, power and remap.
  std::array<float, kPowChunk> hs;
  std::array<uint16_t, kPowChunk> at;
  for (size_t x0 = 0; x0 < n; x0 += kPowChunk) {
    const size_t m = std::min(kPowChunk, n - x0);
    size_t k = 0;
    for (size_t i = 0; i < m; ++i) {
      const size_t x = x0 + i;
      hs[k] = d[x] + std::sqrt(ab2[x]);
      at[k] = uint16_t(i);
      const bool eq = equal(x);
      k += !eq;
      if (eq) d[x] = 0.0f;
    }
    pow_floats(hs.data(), kQc, hs.data(), k);
    for (size_t i = 0; i < k; ++i) {
      const float dist = hs[i];
      d[x0 + at[i]] =
          dist < pccmax ? dist * kPt / pccmax : kPt + (dist - pccmax) / (cmax - pccmax) * (1.0f - kPt);
    }
  }
}

template <size_t kQuad>
[[gnu::always_inline]] inline void colour_block_body(const float* const* f, size_t n, float cmax, float pccmax,
                                                     float* t, float* d) {
  lab_inputs<kQuad>(f, n, t);
  colour_block_rest(f, n, cmax, pccmax, t, d);
}

void colour_block_baseline(const float* const* f, size_t n, float cmax, float pccmax, float* t, float* d) {
  colour_block_body<4>(f, n, cmax, pccmax, t, d);
}

#if QUORVEX_FLIP_X86
[[gnu::target("avx2")]] void colour_block_avx2(const float* const* f, size_t n, float cmax, float pccmax, float* t,
                                               float* d) {
  colour_block_body<8>(f, n, cmax, pccmax, t, d);
}

// Lanes [0, m) of sixteen, m <= 16.
[[gnu::always_inline]] inline __mmask16 first_lanes(size_t m) {
  return m >= 16 ? __mmask16(0xffff) : __mmask16((1u << m) - 1);
}

// Of the live lanes from column x, those whose colours are equal in both
// images (as colour_block_rest's `equal`: ordered comparisons).
[[gnu::target("avx512f")]] inline __mmask16 equal_lanes(const float* const* f, size_t x, __mmask16 live) {
  __m512 v[8];
  for (size_t k = 0; k < 8; ++k) v[k] = _mm512_maskz_loadu_ps(live, f[k] + x);
  return _mm512_mask_cmp_ps_mask(live, v[0], v[4], _CMP_EQ_OQ) & _mm512_mask_cmp_ps_mask(live, v[1], v[5], _CMP_EQ_OQ) &
         _mm512_mask_cmp_ps_mask(live, _mm512_add_ps(v[2], v[3]), _mm512_add_ps(v[6], v[7]), _CMP_EQ_OQ);
}

// Lab with the Hunt adjustment of the live lanes of fx, fy, fz (as
// xyz_to_lab's last step and hunt_adjust).
struct Lab16 {
  __m512 l, a, b;
};
[[gnu::target("avx512f")]] inline Lab16 hunt_lab(const float* fx, const float* fy, const float* fz, __mmask16 live) {
  const __m512 x = _mm512_maskz_loadu_ps(live, fx), y = _mm512_maskz_loadu_ps(live, fy);
  const __m512 z = _mm512_maskz_loadu_ps(live, fz);
  const __m512 l = _mm512_sub_ps(_mm512_mul_ps(_mm512_set1_ps(116.0f), y), _mm512_set1_ps(16.0f));
  const __m512 a = _mm512_mul_ps(_mm512_set1_ps(500.0f), _mm512_sub_ps(x, y));
  const __m512 b = _mm512_mul_ps(_mm512_set1_ps(200.0f), _mm512_sub_ps(y, z));
  const __m512 hunt = _mm512_mul_ps(_mm512_set1_ps(0.01f), l);
  return {l, _mm512_mul_ps(hunt, a), _mm512_mul_ps(hunt, b)};
}

// Passes 2 to 4 of colour_block sixteen columns at a time: the values that
// need a power are packed with compress stores and their powers put back with
// expand loads, where the scalar form keeps an index per value.
[[gnu::target("avx512f")]] void colour_block_rest_avx512(const float* const* f, size_t n, float cmax, float pccmax,
                                                         float* t, float* d) {
  constexpr size_t kBlocks = kPowChunk / 16;
  std::array<__mmask16, kBlocks> eq, packed;
  alignas(64) std::array<float, kPowChunk> xs;
  // 2. CIELab's cube roots.
  const __m512 delta_cube = _mm512_set1_ps(kLabDeltaCube);
  for (size_t x0 = 0; x0 < n; x0 += kPowChunk) {
    const size_t m = std::min(kPowChunk, n - x0);
    for (size_t b = 0; b * 16 < m; ++b) eq[b] = equal_lanes(f, x0 + b * 16, first_lanes(m - b * 16));
    for (size_t j = 0; j < 6; ++j) {
      float* col = t + j * n + x0;
      size_t k = 0;
      for (size_t b = 0; b * 16 < m; ++b) {
        const __mmask16 live = first_lanes(m - b * 16);
        const __m512 v = _mm512_maskz_loadu_ps(live, col + b * 16);
        const __mmask16 above = _mm512_mask_cmp_ps_mask(live, v, delta_cube, _CMP_GT_OQ);
        const __mmask16 linear = live & ~eq[b] & ~above;
        packed[b] = above & ~eq[b];
        _mm512_mask_storeu_ps(col + b * 16, linear,
                              _mm512_add_ps(_mm512_div_ps(v, _mm512_set1_ps(kLabLinearDivisor)),
                                            _mm512_set1_ps(kLabLinearOffset)));
        _mm512_mask_compressstoreu_ps(xs.data() + k, packed[b], v);
        k += size_t(__builtin_popcount(packed[b]));
      }
      pow_floats(xs.data(), 1.0f / 3.0f, xs.data(), k);
      k = 0;
      for (size_t b = 0; b * 16 < m; ++b) {
        _mm512_mask_storeu_ps(col + b * 16, packed[b], _mm512_maskz_expandloadu_ps(packed[b], xs.data() + k));
        k += size_t(__builtin_popcount(packed[b]));
      }
    }
  }
  // 3. Lab with the Hunt adjustment; the two terms of the HyAB distance.
  float* ab2 = t + 6 * n;
  const __m512i magnitude = _mm512_set1_epi32(0x7fffffff);
  for (size_t x = 0; x < n; x += 16) {
    const __mmask16 live = first_lanes(n - x);
    const Lab16 r = hunt_lab(t + x, t + n + x, t + 2 * n + x, live);
    const Lab16 q = hunt_lab(t + 3 * n + x, t + 4 * n + x, t + 5 * n + x, live);
    const __m512 da = _mm512_sub_ps(r.a, q.a), db = _mm512_sub_ps(r.b, q.b);
    const __m512 dl = _mm512_castsi512_ps(_mm512_and_epi32(_mm512_castps_si512(_mm512_sub_ps(r.l, q.l)), magnitude));
    _mm512_mask_storeu_ps(d + x, live, dl);
    _mm512_mask_storeu_ps(ab2 + x, live, _mm512_add_ps(_mm512_mul_ps(da, da), _mm512_mul_ps(db, db)));
  }
  // 4. HyAB distance, power and remap.
  const __m512 vpc = _mm512_set1_ps(pccmax), vpt = _mm512_set1_ps(kPt);
  const __m512 span = _mm512_set1_ps(cmax - pccmax), rest = _mm512_set1_ps(1.0f - kPt);
  for (size_t x0 = 0; x0 < n; x0 += kPowChunk) {
    const size_t m = std::min(kPowChunk, n - x0);
    size_t k = 0;
    for (size_t b = 0; b * 16 < m; ++b) {
      const size_t x = x0 + b * 16;
      const __mmask16 live = first_lanes(m - b * 16);
      const __mmask16 same = equal_lanes(f, x, live);
      packed[b] = live & ~same;
      const __m512 h = _mm512_add_ps(_mm512_maskz_loadu_ps(live, d + x), _mm512_sqrt_ps(_mm512_maskz_loadu_ps(live, ab2 + x)));
      _mm512_mask_compressstoreu_ps(xs.data() + k, packed[b], h);
      _mm512_mask_storeu_ps(d + x, same, _mm512_setzero_ps());
      k += size_t(__builtin_popcount(packed[b]));
    }
    pow_floats(xs.data(), kQc, xs.data(), k);
    for (size_t i = 0; i < k; i += 16) {
      const __mmask16 live = first_lanes(k - i);
      const __m512 dist = _mm512_maskz_loadu_ps(live, xs.data() + i);
      const __m512 below = _mm512_div_ps(_mm512_mul_ps(dist, vpt), vpc);
      const __m512 above = _mm512_add_ps(vpt, _mm512_mul_ps(_mm512_div_ps(_mm512_sub_ps(dist, vpc), span), rest));
      _mm512_mask_storeu_ps(xs.data() + i, live,
                            _mm512_mask_blend_ps(_mm512_cmp_ps_mask(dist, vpc, _CMP_LT_OQ), above, below));
    }
    k = 0;
    for (size_t b = 0; b * 16 < m; ++b) {
      _mm512_mask_storeu_ps(d + x0 + b * 16, packed[b], _mm512_maskz_expandloadu_ps(packed[b], xs.data() + k));
      k += size_t(__builtin_popcount(packed[b]));
    }
  }
}

[[gnu::target("avx512f")]] void colour_block_avx512(const float* const* f, size_t n, float cmax, float pccmax,
                                                    float* t, float* d) {
  lab_inputs<16>(f, n, t);
  colour_block_rest_avx512(f, n, cmax, pccmax, t, d);
}
#endif

// The colour difference of one column block into d (see the head of this
// section), in the vector form the passes run in.
void colour_block(const float* const* f, size_t n, float cmax, float pccmax, float* t, float* d) {
  switch (vector_form()) {
#if QUORVEX_FLIP_X86
    case detail::VectorForm::avx512: return colour_block_avx512(f, n, cmax, pccmax, t, d);
    case detail::VectorForm::avx2: return colour_block_avx2(f, n, cmax, pccmax, t, d);
#endif
    default: return colour_block_baseline(f, n, cmax, pccmax, t, d);
  }
}

// ---------------------------------------------------------------------------
// Steps 3 and 4: feature pipeline and the final error
// ---------------------------------------------------------------------------

// The final combination of one column block: f[0..3] the reference's dx',
// ddx', dy, ddy and f[4..7] the test's; `e` holds the colour difference on
// entry and the FLIP error on return.
void combine_block_baseline(float* const* f, size_t n, float sqrt2, float* e) {
  std::array<float, kPowChunk> xs, ys;
  std::array<uint16_t, kPowChunk> at;
  for (size_t x0 = 0; x0 < n; x0 += kPowChunk) {
    const size_t m = std::min(kPowChunk, n - x0);
    // The feature differences that are not zero: pow(+0, q) = +0 and
    // pow(d, 1) = d exactly, so equal features leave the colour difference.
    size_t k = 0;
    for (size_t i = 0; i < m; ++i) {
      const size_t x = x0 + i;
      const float edge_ref = std::sqrt(f[0][x] * f[0][x] + f[2][x] * f[2][x]);
      const float point_ref = std::sqrt(f[1][x] * f[1][x] + f[3][x] * f[3][x]);
      const float edge_test = std::sqrt(f[4][x] * f[4][x] + f[6][x] * f[6][x]);
      const float point_test = std::sqrt(f[5][x] * f[5][x] + f[7][x] * f[7][x]);
      const float diff = std::max(std::fabs(edge_ref - edge_test), std::fabs(point_ref - point_test));
      xs[k] = diff / sqrt2;
      at[k] = uint16_t(i);
      k += diff != 0.0f;
    }
    pow_floats(xs.data(), kQf, xs.data(), k);
    // pow(+0, y) = +0 for y > 0.
    size_t kept = 0;
    for (size_t i = 0; i < k; ++i) {
      const float feature = xs[i];
      const float v = e[x0 + at[i]];
      xs[kept] = v;
      ys[kept] = 1.0f - feature;
      at[kept] = at[i];
      kept += !(v == 0.0f && feature < 1.0f);
    }
    pow_floats(xs.data(), ys.data(), xs.data(), kept);
    for (size_t i = 0; i < kept; ++i) e[x0 + at[i]] = xs[i];
  }
}

#if QUORVEX_FLIP_X86
// combine_block sixteen columns at a time, the values to raise packed by
// compress stores and put back by expand loads.
[[gnu::target("avx512f")]] void combine_block_avx512(float* const* f, size_t n, float sqrt2, float* e) {
  constexpr size_t kBlocks = kPowChunk / 16;
  std::array<__mmask16, kBlocks> moved, kept;
  alignas(64) std::array<float, kPowChunk> features, xs, ys;
  const __m512 one = _mm512_set1_ps(1.0f), zero = _mm512_setzero_ps();
  const __m512i magnitude = _mm512_set1_epi32(0x7fffffff);
  for (size_t x0 = 0; x0 < n; x0 += kPowChunk) {
    const size_t m = std::min(kPowChunk, n - x0);
    // The feature differences that are not zero (a NaN is not zero).
    size_t k = 0;
    for (size_t b = 0; b * 16 < m; ++b) {
      const size_t x = x0 + b * 16;
      const __mmask16 live = first_lanes(m - b * 16);
      __m512 v[8];
      for (size_t j = 0; j < 8; ++j) v[j] = _mm512_maskz_loadu_ps(live, f[j] + x);
      const __m512 edge_ref = _mm512_sqrt_ps(_mm512_add_ps(_mm512_mul_ps(v[0], v[0]), _mm512_mul_ps(v[2], v[2])));
      const __m512 point_ref = _mm512_sqrt_ps(_mm512_add_ps(_mm512_mul_ps(v[1], v[1]), _mm512_mul_ps(v[3], v[3])));
      const __m512 edge_test = _mm512_sqrt_ps(_mm512_add_ps(_mm512_mul_ps(v[4], v[4]), _mm512_mul_ps(v[6], v[6])));
      const __m512 point_test = _mm512_sqrt_ps(_mm512_add_ps(_mm512_mul_ps(v[5], v[5]), _mm512_mul_ps(v[7], v[7])));
      const __m512 de = _mm512_castsi512_ps(_mm512_and_epi32(_mm512_castps_si512(_mm512_sub_ps(edge_ref, edge_test)), magnitude));
      const __m512 dp = _mm512_castsi512_ps(_mm512_and_epi32(_mm512_castps_si512(_mm512_sub_ps(point_ref, point_test)), magnitude));
      // std::max(de, dp): dp where de < dp, else de.
      const __m512 diff = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(de, dp, _CMP_LT_OQ), de, dp);
      moved[b] = _mm512_mask_cmp_ps_mask(live, diff, zero, _CMP_NEQ_UQ);
      _mm512_mask_compressstoreu_ps(features.data() + k, moved[b], _mm512_div_ps(diff, _mm512_set1_ps(sqrt2)));
      k += size_t(__builtin_popcount(moved[b]));
    }
    pow_floats(features.data(), kQf, features.data(), k);
    // pow(+0, y) = +0 for y > 0.
    size_t i = 0, held = 0;
    for (size_t b = 0; b * 16 < m; ++b) {
      const size_t x = x0 + b * 16;
      const __m512 feature = _mm512_maskz_expandloadu_ps(moved[b], features.data() + i);
      i += size_t(__builtin_popcount(moved[b]));
      const __m512 v = _mm512_maskz_loadu_ps(moved[b], e + x);
      kept[b] = moved[b] & ~(_mm512_cmp_ps_mask(v, zero, _CMP_EQ_OQ) & _mm512_cmp_ps_mask(feature, one, _CMP_LT_OQ));
      _mm512_mask_compressstoreu_ps(xs.data() + held, kept[b], v);
      _mm512_mask_compressstoreu_ps(ys.data() + held, kept[b], _mm512_sub_ps(one, feature));
      held += size_t(__builtin_popcount(kept[b]));
    }
    pow_floats(xs.data(), ys.data(), xs.data(), held);
    held = 0;
    for (size_t b = 0; b * 16 < m; ++b) {
      _mm512_mask_storeu_ps(e + x0 + b * 16, kept[b], _mm512_maskz_expandloadu_ps(kept[b], xs.data() + held));
      held += size_t(__builtin_popcount(kept[b]));
    }
  }
}
#endif

void combine_block(float* const* f, size_t n, float sqrt2, float* e) {
#if QUORVEX_FLIP_X86
  if (vector_form() == detail::VectorForm::avx512) return combine_block_avx512(f, n, sqrt2, e);
#endif
  combine_block_baseline(f, n, sqrt2, e);
}

// The largest colour difference: between pure green and pure blue.
float colour_cmax() {
  return std::pow(hyab(hunt_adjust(xyz_to_lab(linear_rgb_to_xyz(C3{0.0f, 1.0f, 0.0f}))),
                       hunt_adjust(xyz_to_lab(linear_rgb_to_xyz(C3{0.0f, 0.0f, 1.0f})))),
                  kQc);
}

// The per-pixel powers of passes 2 and 4 as plain loops, one std::pow per
// value: the reference the gathered block powers above are tested against.
void colour_block_plain(const float* const* f, size_t n, float cmax, float pccmax, float* t, float* d) {
  auto equal = [f](size_t x) {
    return f[0][x] == f[4][x] && f[1][x] == f[5][x] && f[2][x] + f[3][x] == f[6][x] + f[7][x];
  };
  for (size_t img = 0; img < 2; ++img) {
    const float* const* g = f + 4 * img;
    for (size_t x = 0; x < n; ++x) {
      const auto xyz = linear_rgb_to_xyz(clamp01(xyz_to_linear_rgb(ycxcz_to_xyz(C3{g[0][x], g[1][x], g[2][x] + g[3][x]}))));
      t[(3 * img) * n + x] = xyz.a * kInvIlluminant[0];
      t[(3 * img + 1) * n + x] = xyz.b * kInvIlluminant[1];
      t[(3 * img + 2) * n + x] = xyz.c * kInvIlluminant[2];
    }
  }
  for (size_t x = 0; x < n; ++x) {
    if (equal(x)) {
      d[x] = 0.0f;
      continue;
    }
    auto lab = [&](size_t img) {
      const float fx = lab_f(t[(3 * img) * n + x]), fy = lab_f(t[(3 * img + 1) * n + x]);
      const float fz = lab_f(t[(3 * img + 2) * n + x]);
      return hunt_adjust({116.0f * fy - 16.0f, 500.0f * (fx - fy), 200.0f * (fy - fz)});
    };
    const C3 r = lab(0), s = lab(1);
    const float da = r.b - s.b, db = r.c - s.c;
    const float dist = std::pow(std::fabs(r.a - s.a) + std::sqrt(da * da + db * db), kQc);
    d[x] = dist < pccmax ? dist * kPt / pccmax : kPt + (dist - pccmax) / (cmax - pccmax) * (1.0f - kPt);
  }
}

void combine_block_plain(float* const* f, size_t n, float sqrt2, float* e) {
  for (size_t x = 0; x < n; ++x) {
    const float edge_ref = std::sqrt(f[0][x] * f[0][x] + f[2][x] * f[2][x]);
    const float point_ref = std::sqrt(f[1][x] * f[1][x] + f[3][x] * f[3][x]);
    const float edge_test = std::sqrt(f[4][x] * f[4][x] + f[6][x] * f[6][x]);
    const float point_test = std::sqrt(f[5][x] * f[5][x] + f[7][x] * f[7][x]);
    const float diff = std::max(std::fabs(edge_ref - edge_test), std::fabs(point_ref - point_test));
    e[x] = std::pow(e[x], 1.0f - std::pow(diff / sqrt2, kQf));
  }
}

// ---------------------------------------------------------------------------
// The streamed band driver: steps 1 to 4, band by band
// ---------------------------------------------------------------------------
//
// Two images given by their linear colours (`linear(i)` gives pixel i) are
// compared in bands of rows: a band converts and filters each row
// horizontally once into rings that hold just the rows its vertical filters
// reach, then runs the vertical passes fused with the colour difference and
// the feature combination, so no full-frame plane but the error map is ever
// held. Each value is the same sum, in the same order, as filtering whole
// planes would give. The rows within the filter reach of a band's edge are
// filtered by both bands that read them.

// A band is at least this many rows; with fewer threads bands grow, so that
// fewer edge rows are filtered twice.
constexpr size_t kMinBandRows = 48;

size_t band_rows(uint32_t height) {
  const size_t threads = size_t(threads::concurrency());
  return std::max(kMinBandRows, (size_t(height) + 2 * threads - 1) / (2 * threads));
}

// Ring storage of a band, its own and given back with it. A wide band's
// rings are a block of the image block store, which hands them to the next
// band (of any thread, or of the next pair of a batch) without fresh pages;
// nothing stays resident past the batch. Every ring row is written before it
// is read, so the storage is handed out as it is.
using BandRings = image::BlockArray<float>;

// The columns of one row where the two images differ, first..last inclusive;
// an empty span (first > last) when the row is the same in both.
struct DiffSpan {
  size_t first = 1, last = 0;
  bool empty() const { return first > last; }
};

// The first index below n where a and b differ, or n; compared eight bytes
// at a time.
size_t first_difference(const uint8_t* a, const uint8_t* b, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t u, v;
    std::memcpy(&u, a + i, 8);
    std::memcpy(&v, b + i, 8);
    if (u != v) break;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// The last index below n where a and b differ; they differ somewhere.
size_t last_difference(const uint8_t* a, const uint8_t* b, size_t n) {
  size_t j = n;
  for (; j >= 8; j -= 8) {
    uint64_t u, v;
    std::memcpy(&u, a + j - 8, 8);
    std::memcpy(&v, b + j - 8, 8);
    if (u != v) break;
  }
  while (a[j - 1] == b[j - 1]) --j;
  return j - 1;
}

// Where two 8-bit images differ, row by row.
// A pixel's bytes beyond its colour (an opaque alpha) count as part of it:
// a span may then only be wider than the colours alone would make it.
std::vector<DiffSpan> diff_spans(std::span<const uint8_t> reference, std::span<const uint8_t> test, uint32_t width,
                                 uint32_t height, size_t pixel_bytes) {
  std::vector<DiffSpan> spans(height);
  const size_t row_bytes = size_t(width) * pixel_bytes;
  image::parallel_rows(height, width, [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      const uint8_t* a = reference.data() + y * row_bytes;
      const uint8_t* b = test.data() + y * row_bytes;
      const size_t i = first_difference(a, b, row_bytes);
      if (i == row_bytes) continue;
      spans[y] = {i / pixel_bytes, last_difference(a, b, row_bytes) / pixel_bytes};
    }
  });
  return spans;
}

// The column block buffers of a band, one block of kColumnBlock floats each,
// all in one allocation: per output row r, colour[r] holds the colour rows
// (filtered Y', Cx, Cz part 1, Cz part 2) and feature[r] the feature rows
// (dx', ddx', dy, ddy), four for the reference from kReferenceAt and four for
// one test from kTestAt, as colour_block and combine_block read them; then
// the error block and the scratch of the colour difference.
class ColumnBlocks {
 public:
  static constexpr size_t kReferenceAt = 0;
  static constexpr size_t kTestAt = 4;
  static constexpr size_t kPerImage = 4;
  static constexpr size_t kScratchBlocks = 7;  // colour_block's 7 * n

  using Rows = float* [kMaxRows][2 * kPerImage];

  ColumnBlocks() {
    for (size_t r = 0; r < kMaxRows; ++r)
      for (size_t i = 0; i < 2 * kPerImage; ++i) {
        colour[r][i] = block(r * kRowBlocks + i);
        feature[r][i] = block(r * kRowBlocks + 2 * kPerImage + i);
      }
    error = block(kMaxRows * kRowBlocks);
    scratch = block(kMaxRows * kRowBlocks + 1);
  }
  ColumnBlocks(const ColumnBlocks&) = delete;
  ColumnBlocks& operator=(const ColumnBlocks&) = delete;

  Rows colour;
  Rows feature;
  float* error;
  float* scratch;

 private:
  // Colour and feature blocks of both images for one output row.
  static constexpr size_t kRowBlocks = 4 * kPerImage;

  float* block(size_t i) { return buffer_.data() + i * kColumnBlock; }

  std::vector<float> buffer_ = std::vector<float>((kMaxRows * kRowBlocks + 1 + kScratchBlocks) * kColumnBlock);
};

// Whether rows a and b of an image hold the same colours; images that cannot
// tell say no.
template <class Linear>
bool same_rows(const Linear& linear, size_t a, size_t b) {
  if constexpr (requires { linear.same_rows(a, b); }) {
    return linear.same_rows(a, b);
  } else {
    return false;
  }
}

// Steps 1 to 4 of one reference against each of `tests`: one error map per
// test. The reference's rows are converted and filtered once for all tests,
// and its vertical passes run once per column block; each test's map holds
// exactly the values a comparison of that test alone would give (every value
// is a function of its own inputs only, computed by the same operations in
// the same order).
//
// With `spans` (per test, where it differs from the reference, per row) the
// work is confined to what a difference can reach: an error pixel whose
// filter window (rows and columns within the larger filter radius, clamped at
// the edges) holds no difference sees the same filtered values in both
// images, so its colour and feature differences are both zero and its error
// stays +0; such pixels are left at +0 uncomputed, rows no computed pixel
// reads are not filtered, and a test row the same as the reference's is
// copied from it. Every computed value is the same sum, in the same order, as
// without spans. Spans are given only for linear colours that are finite.
template <class Linear>
std::vector<std::vector<float>> flip_streamed_each(uint32_t width, uint32_t height, const Linear& ref_linear,
                                                   std::span<const Linear> tests, float ppd, int radius,
                                                   std::span<const std::vector<DiffSpan>> spans = {}) {
  const SpatialKernels sk = spatial_kernels(ppd, radius);
  const FeatureKernels fk = feature_kernels(ppd);
  const int rc = sk.y.radius, rf = fk.g.radius;
  const int reach = std::max(rc, rf);
  // Rows are made kMaxRows at a time: the rings hold the rows their vertical
  // filters reach.
  const size_t ring = size_t(2 * reach) + kMaxRows;
  const size_t w = width;
  const size_t images = 1 + tests.size();
  const bool confined = !spans.empty();
  const float cmax = colour_cmax();
  const float pccmax = kPc * cmax;
  const float sqrt2 = std::sqrt(2.0f);
  const auto feature_sample = [](float v) { return v / 116.0f + 16.0f / 116.0f; };
  std::vector<std::vector<float>> errors(tests.size());
  for (auto& e : errors) e.resize(w * height);

  // Ring planes per image (the reference first, then the tests): filtered Y',
  // Cx, Cz part 1, Cz part 2, then the detector rows dx, ddx, gx.
  enum : size_t { kY, kCx, kCz1, kCz2, kDx, kDdx, kGx, kPlanes };
  // The planes filtered from one padded row: Y', Cx, both parts of Cz, the
  // three detector rows.
  enum : size_t { kGroupY, kGroupCx, kGroupCz, kGroupF, kGroups };
  image::parallel_rows(height, std::max<size_t>(1, image::kMinChunkPixels / band_rows(height)), [&](size_t y0, size_t y1) {
    const BandRings storage(images * kPlanes * ring * w);
    float* const rings = storage.get();
    const auto ring_row = [&](size_t img, size_t plane, int64_t yy) {
      return rings + ((img * kPlanes + plane) * ring + size_t(yy) % ring) * w;
    };
    std::vector<float> ycc(3 * w);
    std::vector<float> padded(w + 2 * size_t(reach));
    // Per image, group of planes filtered from one padded row, and ring row:
    // where the filtered row is flat (flat_windows of its padded row).
    std::vector<Spans> flats_store(images * kGroups * ring);
    const auto row_flats = [&](size_t img, size_t group, int64_t yy) -> Spans& {
      return flats_store[(img * kGroups + group) * ring + size_t(yy) % ring];
    };
    ColumnBlocks blocks;
    Taps colour_along(rc), feature_along(rf);
    // Vertical taps of up to kMaxRows output rows.
    std::vector<const float*> colour_taps(size_t(2 * rc) + kMaxRows), feature_taps(size_t(2 * rf) + kMaxRows);

    // Step 1 and the horizontal passes of one row of one image.
    const auto filter_row = [&](size_t img, int64_t yy, const Linear& linear) {
      float* yr = ycc.data();
      float* cxr = yr + w;
      float* czr = cxr + w;
      if constexpr (requires { linear.row(size_t(yy), yr, cxr, czr); }) {
        linear.row(size_t(yy), yr, cxr, czr);
      } else {
        for (size_t x = 0; x < w; ++x) {
          const C3 c = linear(size_t(yy) * w + x);
          yr[x] = c.a;
          cxr[x] = c.b;
          czr[x] = c.c;
        }
      }
      to_ycxcz(yr, cxr, czr, w);
      const auto pass = [&](const float* row, Taps& taps, auto sample, size_t group,
                            std::initializer_list<std::pair<const Kernel*, size_t>> jobs) {
        const size_t taps_n = taps.src.size();
        pad_row(row, w, int(taps_n / 2), padded.data(), sample);
        const float* const* src = taps.along(padded.data());
        Spans& flats = row_flats(img, group, yy);
        flat_windows(padded.data(), w, taps_n, flats);
        const float* weights[kMaxKernels];
        float* outs[kMaxKernels];
        size_t kernels = 0;
        for (const auto& [k, plane] : jobs) {
          weights[kernels] = k->w.data();
          outs[kernels++] = ring_row(img, plane, yy);
        }
        sums_with_flats(src, weights, kernels, 1, taps_n, 0, outs, w, flats);
      };
      pass(yr, colour_along, identity, kGroupY, {{&sk.y, kY}});
      pass(cxr, colour_along, identity, kGroupCx, {{&sk.cx, kCx}});
      pass(czr, colour_along, identity, kGroupCz, {{&sk.cz1, kCz1}, {&sk.cz2, kCz2}});
      pass(yr, feature_along, feature_sample, kGroupF, {{&fk.dg, kDx}, {&fk.ddg, kDdx}, {&fk.g, kGx}});
    };
    // Row yy of image `to` in the rings becomes row `from_yy` of image `from`.
    const auto copy_row = [&](size_t to, size_t from, int64_t from_yy, int64_t yy) {
      for (size_t plane = 0; plane < kPlanes; ++plane)
        std::memcpy(ring_row(to, plane, yy), ring_row(from, plane, from_yy), w * sizeof(float));
      for (size_t g = 0; g < kGroups; ++g) row_flats(to, g, yy) = row_flats(from, g, from_yy);
    };
    // The columns where every row the vertical passes of rows y .. y + rows - 1
    // read is flat, per group of planes.
    std::vector<std::array<Spans, kGroups>> vertical_flats(images);
    Spans tmp;
    const auto find_vertical_flats = [&](size_t img, size_t y, size_t rows) {
      for (size_t g = 0; g < kGroups; ++g) {
        const int64_t r = g == kGroupF ? rf : rc;
        Spans& acc = vertical_flats[img][g];
        for (int64_t k = -r; k <= r + int64_t(rows) - 1; ++k) {
          const int64_t yy = std::clamp<int64_t>(int64_t(y) + k, 0, int64_t(height) - 1);
          if (k == -r) acc = row_flats(img, g, yy);
          else intersect(acc, row_flats(img, g, yy), tmp);
          if (acc.empty()) break;
        }
      }
    };
    // Vertical taps of `rows` output rows from y: row clamp(y + k - r) of a
    // ring plane, k < 2r + rows.
    const auto across = [&](std::vector<const float*>& taps, size_t img, size_t plane, size_t y, size_t rows) {
      const int r = int(taps.size() - kMaxRows) / 2;
      for (size_t k = 0; k < size_t(2 * r) + rows; ++k) {
        const int64_t yy = std::clamp<int64_t>(int64_t(y) + int64_t(k) - r, 0, int64_t(height) - 1);
        taps[k] = ring_row(img, plane, yy);
      }
      return static_cast<const float* const*>(taps.data());
    };
    // The vertical passes of one column block of one image for output rows
    // y .. y + rows - 1: colour rows of output row i into c[i][at + 0..3],
    // feature rows (dx', ddx', dy, ddy) into f[i][at + 0..3].
    // `vertical_flats` of the image must be those of these rows.
    using Blocks = ColumnBlocks::Rows;
    const auto vertical = [&](size_t img, size_t y, size_t rows, size_t x0, size_t n, size_t at, const Blocks& c,
                              const Blocks& f) {
      const auto& vf = vertical_flats[img];
      const auto one = [&](std::vector<const float*>& taps, size_t plane, const Kernel& k, const Blocks& o, size_t i,
                           size_t group) {
        float* out[kMaxRows] = {o[0][at + i], o[1][at + i]};
        const float* wk = k.w.data();
        sums_with_flats(across(taps, img, plane, y, rows), &wk, 1, rows, k.w.size(), x0, out, n, vf[group]);
      };
      one(colour_taps, kY, sk.y, c, 0, kGroupY);
      one(colour_taps, kCx, sk.cx, c, 1, kGroupCx);
      one(colour_taps, kCz1, sk.cz1, c, 2, kGroupCz);
      one(colour_taps, kCz2, sk.cz2, c, 3, kGroupCz);
      one(feature_taps, kDx, fk.g, f, 0, kGroupF);
      one(feature_taps, kDdx, fk.g, f, 1, kGroupF);
      const float* derivatives[] = {fk.dg.w.data(), fk.ddg.w.data()};
      float* out[2 * kMaxRows] = {f[0][at + 2], f[0][at + 3], f[1][at + 2], f[1][at + 3]};
      sums_with_flats(across(feature_taps, img, kGx, y, rows), derivatives, 2, rows, fk.dg.w.size(), x0, out, n,
                      vf[kGroupF]);
    };

    // The differences of test t within `r` rows of row y, as one span of columns.
    const auto near = [&](size_t t, int64_t y, int64_t r) {
      DiffSpan u;
      const int64_t a = std::max<int64_t>(0, y - r), b = std::min<int64_t>(int64_t(height) - 1, y + r);
      for (int64_t k = a; k <= b; ++k) {
        const DiffSpan& s = spans[t][size_t(k)];
        if (s.empty()) continue;
        if (u.empty()) u = s;
        u.first = std::min(u.first, s.first);
        u.last = std::max(u.last, s.last);
      }
      return u;
    };
    // Per output row of a step, the columns [first, second) computed per
    // test; empty when first >= second.
    std::vector<std::pair<size_t, size_t>> cols[kMaxRows];
    for (auto& c : cols) c.assign(tests.size(), {0, w});
    // Fills `c` for row y; gives the columns [from, to) computed for some test.
    const auto row_cols = [&](size_t y, std::vector<std::pair<size_t, size_t>>& c) -> std::pair<size_t, size_t> {
      if (!confined) return {0, w};
      size_t from = w, to = 0;
      for (size_t t = 0; t < tests.size(); ++t) {
        const DiffSpan u = near(t, int64_t(y), reach);
        if (u.empty()) {
          c[t] = {0, 0};
          continue;
        }
        c[t] = {u.first > size_t(reach) ? u.first - size_t(reach) : 0, std::min(w, u.last + size_t(reach) + 1)};
        from = std::min(from, c[t].first);
        to = std::max(to, c[t].second);
      }
      return {from, to};
    };
    int64_t next = std::max<int64_t>(0, int64_t(y0) - reach);
    // Per image the last row put in its rings (-2: none).
    std::vector<int64_t> last(images, -2);
    for (size_t y = y0; y < y1;) {
      // Up to kMaxRows output rows from y that compute some column, made
      // together.
      auto [from, to] = row_cols(y, cols[0]);
      if (from >= to) {  // nothing reaches this row
        ++y;
        continue;
      }
      size_t rows = 1;
      if (y + 1 < y1) {
        const auto [from1, to1] = row_cols(y + 1, cols[1]);
        if (from1 < to1) {
          rows = 2;
          from = std::min(from, from1);
          to = std::max(to, to1);
        }
      }
      const int64_t need = std::min<int64_t>(int64_t(height) - 1, int64_t(y + rows - 1) + reach);
      // Rows above this row's reach are read by no later row either.
      if (confined) next = std::max(next, int64_t(y) - reach);
      for (; next <= need; ++next) {
        // A row that is the one filtered just before, byte for byte, filters
        // to the same values: they are copied.
        const auto filter_or_copy = [&](size_t img, const Linear& linear) {
          if (last[img] == next - 1 && same_rows(linear, size_t(next) - 1, size_t(next))) {
            copy_row(img, img, next - 1, next);
          } else {
            filter_row(img, next, linear);
          }
          last[img] = next;
        };
        filter_or_copy(0, ref_linear);
        for (size_t t = 0; t < tests.size(); ++t) {
          if (confined && spans[t][size_t(next)].empty()) {
            copy_row(1 + t, 0, next, next);
            last[1 + t] = next;
          } else {
            filter_or_copy(1 + t, tests[t]);
          }
        }
      }
      // Whether test t computes columns of some row of this step.
      const auto computes = [&](size_t t) {
        for (size_t r = 0; r < rows; ++r)
          if (cols[r][t].first < cols[r][t].second) return true;
        return false;
      };
      find_vertical_flats(0, y, rows);
      for (size_t t = 0; t < tests.size(); ++t)
        if (computes(t)) find_vertical_flats(1 + t, y, rows);
      for (size_t x0 = from; x0 < to; x0 += kColumnBlock) {
        const size_t n = std::min<size_t>(kColumnBlock, to - x0);
        vertical(0, y, rows, x0, n, ColumnBlocks::kReferenceAt, blocks.colour, blocks.feature);
        for (size_t t = 0; t < tests.size(); ++t) {
          // The parts of this block the test computes, per row.
          std::pair<size_t, size_t> part[kMaxRows];
          bool any = false;
          for (size_t r = 0; r < rows; ++r) {
            part[r] = {std::max(x0, cols[r][t].first), std::min(x0 + n, cols[r][t].second)};
            any = any || part[r].first < part[r].second;
          }
          if (!any) continue;
          vertical(1 + t, y, rows, x0, n, ColumnBlocks::kTestAt, blocks.colour, blocks.feature);
          for (size_t r = 0; r < rows; ++r) {
            const auto [a, b] = part[r];
            if (a >= b) continue;
            // Colour difference, then the features combined into the error.
            colour_block(blocks.colour[r], n, cmax, pccmax, blocks.scratch, blocks.error);
            combine_block(blocks.feature[r], n, sqrt2, blocks.error);
            std::memcpy(errors[t].data() + (y + r) * w + a, blocks.error + (a - x0), (b - a) * sizeof(float));
          }
        }
      }
      y += rows;
    }
  });
  return errors;
}

template <class Linear>
std::vector<float> flip_streamed(uint32_t width, uint32_t height, const Linear& ref_linear, const Linear& test_linear,
                                 float ppd, int radius) {
  return std::move(flip_streamed_each(width, height, ref_linear, std::span(&test_linear, 1), ppd, radius)[0]);
}

// ---------------------------------------------------------------------------
// Input checks
// ---------------------------------------------------------------------------

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

Result<int> check_common(size_t ref_values, size_t test_values, uint32_t width, uint32_t height, float ppd,
                         uint32_t channels = 3) {
  const uint64_t expected = uint64_t(width) * height * channels;
  const std::string_view layout = channels == 4 ? "RGBA" : "RGB";
  if (width == 0 || height == 0) return refuse("image has no pixels");
  if (ref_values != expected)
    return refuse(fmt::format("reference holds {} values, expected {} for {}x{} {}", ref_values, expected, width,
                              height, layout));
  if (test_values != expected)
    return refuse(fmt::format("test holds {} values, expected {} for {}x{} {}", test_values, expected, width,
                              height, layout));
  if (!(std::isfinite(ppd) && ppd > 0.0f)) return refuse(fmt::format("pixels per degree must be positive, got {}", ppd));
  return spatial_radius(ppd);
}

std::optional<std::string> check_finite(std::span<const float> v, std::string_view which) {
  for (float x : v)
    if (!std::isfinite(x)) return fmt::format("{} holds a value that is not finite", which);
  return std::nullopt;
}

// Sizes, ppd and finiteness of float inputs; the spatial filter radius.
Result<int> check_hdr_inputs(std::span<const float> reference, std::span<const float> test, uint32_t width,
                             uint32_t height, float ppd) {
  auto radius = check_common(reference.size(), test.size(), width, height, ppd);
  if (!radius) return radius;
  if (auto e = check_finite(reference, "reference")) return refuse(std::move(*e));
  if (auto e = check_finite(test, "test")) return refuse(std::move(*e));
  return radius;
}

template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    heap::note_allocation_failure();
    return refuse("out of memory");
  }
}

// Linear values of the 256 display-encoded byte levels.
const std::array<float, 256>& byte_to_linear() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) t[size_t(i)] = srgb_to_linear(std::clamp(float(i) / 255.0f, 0.0f, 1.0f));
    return t;
  }();
  return table;
}

}  // namespace

std::string_view name(Tonemapper t) { return kTonemapperNames[static_cast<size_t>(t)]; }


Result<std::vector<float>> ldr(std::span<const float> reference, std::span<const float> test, uint32_t width,
                               uint32_t height, float ppd) {
  auto radius = check_hdr_inputs(reference, test, width, height, ppd);
  if (!radius) return std::unexpected(std::move(radius.error()));
  return guarded([&]() -> Result<std::vector<float>> {
    auto display = [](std::span<const float> img) {
      return [img](size_t i) {
        const float* p = img.data() + i * 3;
        return C3{srgb_to_linear(std::clamp(p[0], 0.0f, 1.0f)), srgb_to_linear(std::clamp(p[1], 0.0f, 1.0f)),
                  srgb_to_linear(std::clamp(p[2], 0.0f, 1.0f))};
      };
    };
    return flip_streamed(width, height, display(reference), display(test), ppd, *radius);
  });
}

namespace {

// The table values of the first three bytes of each of n pixels `stride`
// bytes apart (x from `x` on) into r, g, b.
void linear_row_plain(const uint8_t* p, size_t stride, const float* lin, size_t n, float* r, float* g, float* b,
                      size_t x = 0) {
  for (; x < n; ++x) {
    const uint8_t* q = p + x * stride;
    r[x] = lin[q[0]];
    g[x] = lin[q[1]];
    b[x] = lin[q[2]];
  }
}

#if QUORVEX_FLIP_X86
// Sixteen pixels at a time: a gather of each pixel's first four bytes, then
// one gather from the table per channel. The four bytes of the row's last
// pixel may run past the row, so it is read one byte at a time.
[[gnu::target("avx512f")]] void linear_row_avx512(const uint8_t* p, size_t stride, const float* lin, size_t n,
                                                  float* r, float* g, float* b) {
  const __m512i offsets = _mm512_mullo_epi32(
      _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), _mm512_set1_epi32(int(stride)));
  const __m512i byte = _mm512_set1_epi32(0xff);
  size_t x = 0;
  for (; x + 16 < n; x += 16) {
    const __m512i words = _mm512_i32gather_epi32(offsets, p + x * stride, 1);
    _mm512_storeu_ps(r + x, _mm512_i32gather_ps(_mm512_and_si512(words, byte), lin, 4));
    _mm512_storeu_ps(g + x, _mm512_i32gather_ps(_mm512_and_si512(_mm512_srli_epi32(words, 8), byte), lin, 4));
    _mm512_storeu_ps(b + x, _mm512_i32gather_ps(_mm512_and_si512(_mm512_srli_epi32(words, 16), byte), lin, 4));
  }
  linear_row_plain(p, stride, lin, n, r, g, b, x);
}
#endif

void linear_row(const uint8_t* p, size_t stride, const float* lin, size_t n, float* r, float* g, float* b) {
#if QUORVEX_FLIP_X86
  if (vector_form() == detail::VectorForm::avx512) return linear_row_avx512(p, stride, lin, n, r, g, b);
#endif
  linear_row_plain(p, stride, lin, n, r, g, b);
}

// A display-encoded 8-bit image read as linear colours, pixel by pixel; a
// pixel takes `stride` bytes, its colour the first three.
struct ByteLinear {
  std::span<const uint8_t> img;
  const std::array<float, 256>* lin;
  size_t width = 0;
  size_t stride = 3;
  C3 operator()(size_t i) const {
    const uint8_t* p = img.data() + i * stride;
    return C3{(*lin)[p[0]], (*lin)[p[1]], (*lin)[p[2]]};
  }
  // The colours of row y into r, g, b (width values each).
  void row(size_t y, float* r, float* g, float* b) const {
    linear_row(img.data() + y * width * stride, stride, lin->data(), width, r, g, b);
  }
  bool same_rows(size_t a, size_t b) const {
    const size_t row = width * stride;
    return std::memcmp(img.data() + a * row, img.data() + b * row, row) == 0;
  }
};

}  // namespace

namespace {

// One reference against each of `tests`, every pixel `channels` bytes.
Result<std::vector<std::vector<float>>> bytes_each(std::span<const uint8_t> reference,
                                                   std::span<const std::span<const uint8_t>> tests, uint32_t width,
                                                   uint32_t height, float ppd, uint32_t channels) {
  Result<int> radius = refuse("no test image");
  for (std::span<const uint8_t> test : tests) {
    radius = check_common(reference.size(), test.size(), width, height, ppd, channels);
    if (!radius) return std::unexpected(std::move(radius.error()));
  }
  if (!radius) return std::unexpected(std::move(radius.error()));
  return guarded([&]() -> Result<std::vector<std::vector<float>>> {
    const auto& lin = byte_to_linear();
    std::vector<ByteLinear> linear;
    std::vector<std::vector<DiffSpan>> spans;
    for (std::span<const uint8_t> test : tests) {
      linear.push_back({test, &lin, width, channels});
      spans.push_back(diff_spans(reference, test, width, height, channels));
    }
    return flip_streamed_each(width, height, ByteLinear{reference, &lin, width, channels},
                              std::span<const ByteLinear>(linear), ppd, *radius,
                              std::span<const std::vector<DiffSpan>>(spans));
  });
}

}  // namespace

Result<std::vector<float>> ldr_bytes(std::span<const uint8_t> reference, std::span<const uint8_t> test,
                                     uint32_t width, uint32_t height, float ppd) {
  auto maps = ldr_bytes_each(reference, std::span(&test, 1), width, height, ppd);
  if (!maps) return std::unexpected(std::move(maps.error()));
  return std::move((*maps)[0]);
}

Result<std::vector<float>> ldr_opaque_rgba(std::span<const uint8_t> reference, std::span<const uint8_t> test,
                                           uint32_t width, uint32_t height, float ppd) {
  auto maps = bytes_each(reference, std::span(&test, 1), width, height, ppd, 4);
  if (!maps) return std::unexpected(std::move(maps.error()));
  return std::move((*maps)[0]);
}

Result<std::vector<std::vector<float>>> ldr_bytes_each(std::span<const uint8_t> reference,
                                                       std::span<const std::span<const uint8_t>> tests,
                                                       uint32_t width, uint32_t height, float ppd) {
  return bytes_each(reference, tests, width, height, ppd, 3);
}

Result<ExposureRange> exposure_range(std::span<const float> reference, std::span<const float> test, uint32_t width,
                                     uint32_t height, const HdrOptions& options) {
  if (auto checked = check_hdr_inputs(reference, test, width, height, options.ppd); !checked)
    return std::unexpected(std::move(checked.error()));
  ExposureRange range;
  range.tonemapper = options.tonemapper;
  const bool automatic = !options.start_exposure || !options.stop_exposure;
  float start = options.start_exposure.value_or(0.0f);
  float stop = options.stop_exposure.value_or(0.0f);
  if (automatic) {
    const size_t n = size_t(width) * height;
    // Largest root of (k0 - t k3) x^2 + (k1 - t k4) x + (k2 - t k5) = 0.
    const float* k = kToneCurves[static_cast<int>(options.tonemapper)];
    const float t = kAutoRangeTarget;
    const float a = k[0] - t * k[3];
    const float b = k[1] - t * k[4];
    const float c = k[2] - t * k[5];
    float x_max;
    if (a == 0.0f) {
      x_max = -c / b;
    } else {
      const float d1 = -0.5f * b / a;
      const float d2 = std::sqrt(d1 * d1 - c / a);
      x_max = d1 + d2;
    }
    std::vector<float> lum(n);
    for (size_t i = 0; i < n; ++i) {
      const float* p = reference.data() + i * 3;
      lum[i] = luminance({p[0], p[1], p[2]});
    }
    const float y_max = *std::max_element(lum.begin(), lum.end());
    std::nth_element(lum.begin(), lum.begin() + std::ptrdiff_t(n / 2), lum.end());
    const float y_median = lum[n / 2];
    if (!options.start_exposure) start = std::log2(x_max / y_max);
    if (!options.stop_exposure) stop = std::log2(x_max / y_median);
    if (!std::isfinite(start) || !std::isfinite(stop))
      return refuse(fmt::format("the reference gives no finite automatic exposure range (maximum luminance {}, "
                                "median luminance {})",
                                y_max, y_median));
  }
  if (start > stop) return refuse(fmt::format("start exposure {} exceeds stop exposure {}", start, stop));
  range.start = start;
  range.stop = stop;
  if (options.num_exposures) {
    range.count = *options.num_exposures;
  } else {
    const float steps = std::ceil(stop - start);
    range.count = steps >= 18446744073709551615.0f ? std::numeric_limits<uint64_t>::max()
                                                   : std::max<uint64_t>(2, uint64_t(std::max(steps, 0.0f)));
  }
  return range;
}

Result<std::vector<float>> hdr(std::span<const float> reference, std::span<const float> test, uint32_t width,
                               uint32_t height, const ExposureRange& range, float ppd) {
  auto radius = check_hdr_inputs(reference, test, width, height, ppd);
  if (!radius) return std::unexpected(std::move(radius.error()));
  if (range.count < 2) return refuse("an HDR comparison needs at least two exposures");
  if (!(range.start <= range.stop)) return refuse("the exposure range runs backwards");
  return guarded([&]() -> Result<std::vector<float>> {
    const float step = (range.stop - range.start) / float(range.count - 1);
    std::vector<float> map(size_t(width) * height, 0.0f);
    for (uint64_t i = 0; i < range.count; ++i) {
      const float exposure = range.start + float(i) * step;
      const float scale = std::pow(2.0f, exposure);
      auto exposed = [scale, &range](std::span<const float> img) {
        return [img, scale, &range](size_t p) {
          const float* c = img.data() + p * 3;
          return clamp01(tone_map({c[0] * scale, c[1] * scale, c[2] * scale}, range.tonemapper));
        };
      };
      const std::vector<float> e =
          flip_streamed(width, height, exposed(reference), exposed(test), ppd, *radius);
      for (size_t p = 0; p < map.size(); ++p) map[p] = std::max(map[p], e[p]);
    }
    return map;
  });
}

Result<std::vector<float>> magma(std::span<const float> values, uint32_t width, uint32_t height) {
  if (values.size() != uint64_t(width) * height)
    return refuse(fmt::format("{} values do not fill a {}x{} image", values.size(), width, height));
  for (float v : values)
    if (!std::isfinite(v) || v < 0.0f) return refuse(fmt::format("error value {} is outside the colour map", v));
  const auto& table = magma_table();
  std::vector<float> out(values.size() * 3);
  for (size_t i = 0; i < values.size(); ++i) {
    const auto& c = table[size_t(std::min(values[i], 1.0f) * 255.0f + 0.5f)];
    std::copy(c.begin(), c.end(), out.begin() + std::ptrdiff_t(i * 3));
  }
  return out;
}

namespace detail {

std::vector<float> block_error(std::span<const std::span<const float>> colour,
                               std::span<const std::span<const float>> feature, bool plain) {
  const size_t n = colour[0].size();
  const float* c[8];
  std::vector<std::vector<float>> fcopy(8);
  float* fp[8];
  for (size_t k = 0; k < 8; ++k) {
    c[k] = colour[k].data();
    fcopy[k].assign(feature[k].begin(), feature[k].end());
    fp[k] = fcopy[k].data();
  }
  const float cmax = colour_cmax();
  const float pccmax = kPc * cmax;
  const float sqrt2 = std::sqrt(2.0f);
  std::vector<float> scratch(7 * n), e(n);
  if (plain) {
    colour_block_plain(c, n, cmax, pccmax, scratch.data(), e.data());
    combine_block_plain(fp, n, sqrt2, e.data());
  } else {
    colour_block(c, n, cmax, pccmax, scratch.data(), e.data());
    combine_block(fp, n, sqrt2, e.data());
  }
  return e;
}

VectorForm widest_vector_form() { return cpu_vector_form(); }

void use_vector_form(VectorForm form) {
  chosen_form().store(std::min(form, cpu_vector_form()), std::memory_order_relaxed);
}

namespace {

// The weight and output pointers of 1 to kMaxKernels weight sets of one
// length, over `rows` output rows (outs row by row).
struct KernelSet {
  const float* w[kMaxKernels];
  float* out[kMaxKernels * kMaxRows];
  size_t count = 0;
  KernelSet(std::span<const std::span<const float>> weights, std::span<const std::span<float>> outs,
            size_t rows = 1) {
    count = std::min(weights.size(), kMaxKernels);
    for (size_t j = 0; j < count; ++j) w[j] = weights[j].data();
    for (size_t j = 0; j < count * rows; ++j) out[j] = outs[j].data();
  }
};

}  // namespace

void horizontal_passes(std::span<const float> padded, std::span<const std::span<const float>> weights,
                       std::span<const std::span<float>> outs) {
  const size_t taps = weights[0].size();
  const size_t n = outs[0].size();
  std::vector<const float*> src(taps);
  for (size_t k = 0; k < taps; ++k) src[k] = padded.data() + k;
  Spans flats;
  flat_windows(padded.data(), n, taps, flats);
  const KernelSet set(weights, outs);
  sums_with_flats(src.data(), set.w, set.count, 1, taps, 0, set.out, n, flats);
}

void horizontal_pass(std::span<const float> padded, std::span<const float> weights, std::span<float> out) {
  horizontal_passes(padded, std::span(&weights, 1), std::span(&out, 1));
}

void vertical_passes(std::span<const std::span<const float>> rows, std::span<const std::span<const float>> weights,
                     size_t from, std::span<const std::span<float>> outs) {
  const size_t taps = weights[0].size();
  const size_t out_rows = std::min(rows.size() - taps + 1, kMaxRows);
  std::vector<const float*> src(taps + out_rows - 1);
  Spans acc, row, tmp;
  for (size_t k = 0; k < src.size(); ++k) {
    src[k] = rows[k].data();
    flat_windows(rows[k].data(), rows[k].size(), 1, row);
    if (k == 0) acc = row;
    else intersect(acc, row, tmp);
  }
  const KernelSet set(weights, outs, out_rows);
  sums_with_flats(src.data(), set.w, out_rows == 2 ? std::min<size_t>(set.count, 2) : set.count, out_rows, taps, from,
                  set.out, outs[0].size(), acc);
}

void vertical_pass(std::span<const std::span<const float>> rows, std::span<const float> weights, size_t from,
                   std::span<float> out) {
  vertical_passes(rows, std::span(&weights, 1), from, std::span(&out, 1));
}

}  // namespace detail

}  // namespace quorvex::flip

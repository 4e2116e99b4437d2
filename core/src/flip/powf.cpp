#include "flip/powf.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>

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
#define QUORVEX_POWF_PORT 1
#else
#define QUORVEX_POWF_PORT 0
#endif

namespace quorvex::flip {

namespace detail {

float libm_powf(float x, float y) {
  // Hidden from the optimiser, so the call is never replaced by a value
  // rounded at compile time.
#if defined(__GNUC__)
  asm volatile("" : "+m"(x), "+m"(y));
#endif
  return ::powf(x, y);
}

}  // namespace detail

namespace {

#if QUORVEX_POWF_PORT

// log2(x) = log2(c) + k + log1p(z / c - 1) / ln 2 for x = 2^k z, with 1/c and
// log2(c) from the table entry of z's leading mantissa bits.
struct LogEntry {
  double invc, logc;
};
constexpr LogEntry kLogTable[16] = {
    {0x1.661ec79f8f3bep+0, -0x1.efec65b963019p-2}, {0x1.571ed4aaf883dp+0, -0x1.b0b6832d4fca4p-2},
    {0x1.49539f0f010b0p+0, -0x1.7418b0a1fb77bp-2}, {0x1.3c995b0b80385p+0, -0x1.39de91a6dcf7bp-2},
    {0x1.30d190c8864a5p+0, -0x1.01d9bf3f2b631p-2}, {0x1.25e227b0b8ea0p+0, -0x1.97c1d1b3b7af0p-3},
    {0x1.1bb4a4a1a343fp+0, -0x1.2f9e393af3c9fp-3}, {0x1.12358f08ae5bap+0, -0x1.960cbbf788d5cp-4},
    {0x1.0953f419900a7p+0, -0x1.a6f9db6475fcep-5}, {0x1.0000000000000p+0, 0x0.0p+0},
    {0x1.e608cfd9a47acp-1, 0x1.338ca9f24f53dp-4},  {0x1.ca4b31f026aa0p-1, 0x1.476a9543891bap-3},
    {0x1.b2036576afce6p-1, 0x1.e840b4ac4e4d2p-3},  {0x1.9c2d163a1aa2dp-1, 0x1.40645f0c6651cp-2},
    {0x1.886e6037841edp-1, 0x1.88e9c2c1b9ff8p-2},  {0x1.767dcf5534862p-1, 0x1.ce0a44eb17bccp-2},
};
// log1p(r) / ln 2 ~ A0 r^5 + A1 r^4 + A2 r^3 + A3 r^2 + A4 r.
constexpr double kLogPoly[5] = {0x1.27616c9496e0bp-2, -0x1.71969a075c67ap-2, 0x1.ec70a6ca7baddp-2,
                                -0x1.7154748bef6c8p-1, 0x1.71547652ab82bp+0};
constexpr uint32_t kLogOff = 0x3f330000;

// 2^(j/32) for j < 32, as bits with j << 47 taken off, so that adding k << 47
// for k = 32 m + j scales the entry by 2^m.
constexpr uint64_t kExpTable[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51, 0x3fef72b83c7d517b,
    0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1, 0x3fef06fe0a31b715, 0x3feef1a7373aa9cb,
    0x3feedea64c123422, 0x3feece086061892d, 0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429,
    0x3feea47eb03a5585, 0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d, 0x3feee89f995ad3ad,
    0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069, 0x3fef5818dcfba487, 0x3fef7c97337b9b5f,
    0x3fefa4afa2a490da, 0x3fefd0765b6e4540,
};
// 2^r ~ C0 r^3 + C1 r^2 + C2 r + 1 for |r| <= 1/64.
constexpr double kExpPoly[3] = {0x1.c6af84b912394p-5, 0x1.ebfce50fac4f3p-3, 0x1.62e42ff0c52d6p-1};
// Adding and taking off 1.5 * 2^47 rounds to a multiple of 1/32, whose
// 32-nds land in the low bits.
constexpr double kExpShift = 0x1.8p+47;
// (bits of |y log2 x| >> 47) from this on: |y log2 x| >= 126, where the
// result may overflow or underflow.
constexpr int64_t kBigExponentTop = 0x80bf;

// Four lanes: x and y as floats, the powers in double before the last
// rounding. `slow` marks the lanes the C library must give.
__attribute__((target("avx2,fma"))) inline __m128 pow4(__m128 x, __m128 y, __m128i& slow) {
  const __m128i ix = _mm_castps_si128(x);
  const __m128i iy = _mm_castps_si128(y);
  // x a positive normal number, y not zero, inf or nan.
  const __m128i x_ok = _mm_and_si128(_mm_cmpgt_epi32(ix, _mm_set1_epi32(0x007fffff)),
                                     _mm_cmplt_epi32(ix, _mm_set1_epi32(0x7f800000)));
  const __m128i ay = _mm_and_si128(iy, _mm_set1_epi32(0x7fffffff));
  const __m128i y_ok =
      _mm_and_si128(_mm_cmpgt_epi32(ay, _mm_setzero_si128()), _mm_cmplt_epi32(ay, _mm_set1_epi32(0x7f800000)));
  const __m128i ok = _mm_and_si128(x_ok, y_ok);

  // log2(x).
  const __m128i tmp = _mm_sub_epi32(ix, _mm_set1_epi32(int32_t(kLogOff)));
  const __m128i i = _mm_and_si128(_mm_srli_epi32(tmp, 19), _mm_set1_epi32(15));
  const __m128i top = _mm_and_si128(tmp, _mm_set1_epi32(int32_t(0xff800000u)));
  const __m128i iz = _mm_sub_epi32(ix, top);
  const __m128i k = _mm_srai_epi32(top, 23);
  const __m128i i2 = _mm_slli_epi32(i, 1);
  const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  const __m256d invc = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), &kLogTable[0].invc, i2, all, 8);
  const __m256d logc = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), &kLogTable[0].logc, i2, all, 8);
  const __m256d z = _mm256_cvtps_pd(_mm_castsi128_ps(iz));
  const __m256d r = _mm256_fmadd_pd(z, invc, _mm256_set1_pd(-1.0));
  const __m256d y0 = _mm256_add_pd(_mm256_cvtepi32_pd(k), logc);
  const __m256d r2 = _mm256_mul_pd(r, r);
  __m256d yl = _mm256_fmadd_pd(r, _mm256_set1_pd(kLogPoly[0]), _mm256_set1_pd(kLogPoly[1]));
  const __m256d p = _mm256_fmadd_pd(r, _mm256_set1_pd(kLogPoly[2]), _mm256_set1_pd(kLogPoly[3]));
  const __m256d r4 = _mm256_mul_pd(r2, r2);
  __m256d q = _mm256_fmadd_pd(r, _mm256_set1_pd(kLogPoly[4]), y0);
  q = _mm256_fmadd_pd(r2, p, q);
  yl = _mm256_fmadd_pd(yl, r4, q);
  const __m256d ylogx = _mm256_mul_pd(_mm256_cvtps_pd(y), yl);

  // |y log2 x| >= 126 goes to the C library.
  const __m256i top16 =
      _mm256_and_si256(_mm256_srli_epi64(_mm256_castpd_si256(ylogx), 47), _mm256_set1_epi64x(0xffff));
  const __m256i big = _mm256_cmpgt_epi64(top16, _mm256_set1_epi64x(kBigExponentTop - 1));
  // The 64-bit lane masks narrowed to 32 bits: the low halves, in order.
  const __m256i big32 = _mm256_permutevar8x32_epi32(big, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
  slow = _mm_andnot_si128(_mm_andnot_si128(_mm256_castsi256_si128(big32), ok), _mm_set1_epi32(-1));

  // exp2(y log2 x).
  const __m256d shift = _mm256_set1_pd(kExpShift);
  __m256d kd = _mm256_add_pd(ylogx, shift);
  const __m256i ki = _mm256_castpd_si256(kd);
  kd = _mm256_sub_pd(kd, shift);
  const __m256d rr = _mm256_sub_pd(ylogx, kd);
  const __m256i j = _mm256_and_si256(ki, _mm256_set1_epi64x(31));
  __m256i t = _mm256_mask_i64gather_epi64(_mm256_setzero_si256(), reinterpret_cast<const long long*>(kExpTable), j,
                                               _mm256_set1_epi64x(-1), 8);
  t = _mm256_add_epi64(t, _mm256_slli_epi64(ki, 47));
  const __m256d s = _mm256_castsi256_pd(t);
  const __m256d ze = _mm256_fmadd_pd(rr, _mm256_set1_pd(kExpPoly[0]), _mm256_set1_pd(kExpPoly[1]));
  const __m256d rr2 = _mm256_mul_pd(rr, rr);
  __m256d ye = _mm256_fmadd_pd(rr, _mm256_set1_pd(kExpPoly[2]), _mm256_set1_pd(1.0));
  ye = _mm256_fmadd_pd(ze, rr2, ye);
  ye = _mm256_mul_pd(ye, s);
  return _mm256_cvtpd_ps(ye);
}

// Eight lanes from x[0..8), y[0..8) (y broadcast when `Scalar`), to out.
template <bool Scalar>
__attribute__((target("avx2,fma"))) inline void pow8(const float* x, const float* y, float* out) {
  const __m256 vx = _mm256_loadu_ps(x);
  const __m256 vy = Scalar ? _mm256_set1_ps(*y) : _mm256_loadu_ps(y);
  __m128i slow_lo, slow_hi;
  const __m128 lo = pow4(_mm256_castps256_ps128(vx), _mm256_castps256_ps128(vy), slow_lo);
  const __m128 hi = pow4(_mm256_extractf128_ps(vx, 1), _mm256_extractf128_ps(vy, 1), slow_hi);
  const int slow = _mm_movemask_ps(_mm_castsi128_ps(slow_lo)) | (_mm_movemask_ps(_mm_castsi128_ps(slow_hi)) << 4);
  // The halves joined in registers (a 32-byte load of two 16-byte stores
  // just made would wait for them).
  __m256 res = _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
  if (slow != 0) {
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, res);
    for (int l = 0; l < 8; ++l)
      if (slow & (1 << l)) lanes[l] = detail::libm_powf(x[l], Scalar ? *y : y[l]);
    res = _mm256_load_ps(lanes);
  }
  _mm256_storeu_ps(out, res);
}

template <bool Scalar>
__attribute__((target("avx2,fma"))) void port(const float* x, const float* y, float* out, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) pow8<Scalar>(x + i, Scalar ? y : y + i, out + i);
  if (i < n) {
    // The tail padded with 1^1, which stays on the fast path.
    float xs[8], ys[8], rs[8];
    for (size_t l = 0; l < 8; ++l) {
      xs[l] = i + l < n ? x[i + l] : 1.0f;
      ys[l] = Scalar ? *y : (i + l < n ? y[i + l] : 1.0f);
    }
    pow8<Scalar>(xs, ys, rs);
    std::memcpy(out + i, rs, (n - i) * sizeof(float));
  }
}

// The same operations eight doubles per vector with AVX-512F, sixteen lanes
// a call. The table entries are picked with two-source permutes instead of
// gathers: the very entries, so the very bits.
struct LogColumns {
  double invc[16], logc[16];
};
constexpr LogColumns kLogColumns = [] {
  LogColumns c{};
  for (size_t i = 0; i < 16; ++i) {
    c.invc[i] = kLogTable[i].invc;
    c.logc[i] = kLogTable[i].logc;
  }
  return c;
}();

// Eight lanes: the powers rounded to float; `big` marks |y log2 x| >= 126.
__attribute__((target("avx512f"))) inline __m256 pow8_zmm(__m512d z, __m512i i, __m256i k, __m512d y,
                                                          __mmask8& big) {
  const __m512d invc = _mm512_permutex2var_pd(_mm512_loadu_pd(kLogColumns.invc), i,
                                              _mm512_loadu_pd(kLogColumns.invc + 8));
  const __m512d logc = _mm512_permutex2var_pd(_mm512_loadu_pd(kLogColumns.logc), i,
                                              _mm512_loadu_pd(kLogColumns.logc + 8));
  const __m512d r = _mm512_fmadd_pd(z, invc, _mm512_set1_pd(-1.0));
  const __m512d y0 = _mm512_add_pd(_mm512_cvtepi32_pd(k), logc);
  const __m512d r2 = _mm512_mul_pd(r, r);
  __m512d yl = _mm512_fmadd_pd(r, _mm512_set1_pd(kLogPoly[0]), _mm512_set1_pd(kLogPoly[1]));
  const __m512d p = _mm512_fmadd_pd(r, _mm512_set1_pd(kLogPoly[2]), _mm512_set1_pd(kLogPoly[3]));
  const __m512d r4 = _mm512_mul_pd(r2, r2);
  __m512d q = _mm512_fmadd_pd(r, _mm512_set1_pd(kLogPoly[4]), y0);
  q = _mm512_fmadd_pd(r2, p, q);
  yl = _mm512_fmadd_pd(yl, r4, q);
  const __m512d ylogx = _mm512_mul_pd(y, yl);

  const __m512i top16 =
      _mm512_and_si512(_mm512_srli_epi64(_mm512_castpd_si512(ylogx), 47), _mm512_set1_epi64(0xffff));
  big = _mm512_cmpgt_epi64_mask(top16, _mm512_set1_epi64(kBigExponentTop - 1));

  const __m512d shift = _mm512_set1_pd(kExpShift);
  __m512d kd = _mm512_add_pd(ylogx, shift);
  const __m512i ki = _mm512_castpd_si512(kd);
  kd = _mm512_sub_pd(kd, shift);
  const __m512d rr = _mm512_sub_pd(ylogx, kd);
  // Entry j of 32: the low four bits pick within a half, bit 4 the half.
  const __m512i j = _mm512_and_si512(ki, _mm512_set1_epi64(31));
  const long long* et = reinterpret_cast<const long long*>(kExpTable);
  const __m512i t_lo = _mm512_permutex2var_epi64(_mm512_loadu_si512(et), j, _mm512_loadu_si512(et + 8));
  const __m512i t_hi = _mm512_permutex2var_epi64(_mm512_loadu_si512(et + 16), j, _mm512_loadu_si512(et + 24));
  __m512i t = _mm512_mask_blend_epi64(_mm512_test_epi64_mask(j, _mm512_set1_epi64(16)), t_lo, t_hi);
  t = _mm512_add_epi64(t, _mm512_slli_epi64(ki, 47));
  const __m512d s = _mm512_castsi512_pd(t);
  const __m512d ze = _mm512_fmadd_pd(rr, _mm512_set1_pd(kExpPoly[0]), _mm512_set1_pd(kExpPoly[1]));
  const __m512d rr2 = _mm512_mul_pd(rr, rr);
  __m512d ye = _mm512_fmadd_pd(rr, _mm512_set1_pd(kExpPoly[2]), _mm512_set1_pd(1.0));
  ye = _mm512_fmadd_pd(ze, rr2, ye);
  ye = _mm512_mul_pd(ye, s);
  return _mm512_cvtpd_ps(ye);
}

// Sixteen lanes from x[0..m), y[0..m) (y broadcast when `Scalar`) to out,
// m <= 16; the lanes past m are raised as 1^1, which stays on the fast path,
// and not stored.
template <bool Scalar>
__attribute__((target("avx512f"))) inline void pow16(const float* x, const float* y, float* out, size_t m) {
  const __mmask16 live = m >= 16 ? __mmask16(0xffff) : __mmask16((1u << m) - 1);
  const __m512 one = _mm512_set1_ps(1.0f);
  const __m512 vx = _mm512_mask_loadu_ps(one, live, x);
  const __m512 vy = Scalar ? _mm512_set1_ps(*y) : _mm512_mask_loadu_ps(one, live, y);
  const __m512i ix = _mm512_castps_si512(vx);
  const __m512i iy = _mm512_castps_si512(vy);
  // x a positive normal number, y not zero, inf or nan.
  const __m512i ay = _mm512_and_si512(iy, _mm512_set1_epi32(0x7fffffff));
  const __mmask16 ok = _mm512_cmpgt_epi32_mask(ix, _mm512_set1_epi32(0x007fffff)) &
                       _mm512_cmplt_epi32_mask(ix, _mm512_set1_epi32(0x7f800000)) &
                       _mm512_cmpgt_epi32_mask(ay, _mm512_setzero_si512()) &
                       _mm512_cmplt_epi32_mask(ay, _mm512_set1_epi32(0x7f800000));
  const __m512i tmp = _mm512_sub_epi32(ix, _mm512_set1_epi32(int32_t(kLogOff)));
  const __m512i i = _mm512_and_si512(_mm512_srli_epi32(tmp, 19), _mm512_set1_epi32(15));
  const __m512i top = _mm512_and_si512(tmp, _mm512_set1_epi32(int32_t(0xff800000u)));
  const __m512i iz = _mm512_sub_epi32(ix, top);
  const __m512i k = _mm512_srai_epi32(top, 23);
  const __m256i iz_lo = _mm512_castsi512_si256(iz), iz_hi = _mm512_extracti64x4_epi64(iz, 1);
  const __m256i i_lo = _mm512_castsi512_si256(i), i_hi = _mm512_extracti64x4_epi64(i, 1);
  const __m256i k_lo = _mm512_castsi512_si256(k), k_hi = _mm512_extracti64x4_epi64(k, 1);
  const __m256i iy_lo = _mm512_castsi512_si256(iy), iy_hi = _mm512_extracti64x4_epi64(iy, 1);
  __mmask8 big_lo, big_hi;
  const __m256 r_lo = pow8_zmm(_mm512_cvtps_pd(_mm256_castsi256_ps(iz_lo)), _mm512_cvtepu32_epi64(i_lo), k_lo,
                               _mm512_cvtps_pd(_mm256_castsi256_ps(iy_lo)), big_lo);
  const __m256 r_hi = pow8_zmm(_mm512_cvtps_pd(_mm256_castsi256_ps(iz_hi)), _mm512_cvtepu32_epi64(i_hi), k_hi,
                               _mm512_cvtps_pd(_mm256_castsi256_ps(iy_hi)), big_hi);
  const __mmask16 slow = __mmask16(~ok | big_lo | (unsigned(big_hi) << 8)) & live;
  // The halves joined in registers: a 64-byte load of two 32-byte stores
  // just made would wait for them to leave the store buffer.
  __m512 res = _mm512_castpd_ps(
      _mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(r_lo)), _mm256_castps_pd(r_hi), 1));
  if (slow != 0) {
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, res);
    for (unsigned l = 0; l < 16; ++l)
      if (slow & (1u << l)) lanes[l] = detail::libm_powf(x[l], Scalar ? *y : y[l]);
    res = _mm512_load_ps(lanes);
  }
  _mm512_mask_storeu_ps(out, live, res);
}

template <bool Scalar>
__attribute__((target("avx512f"))) void port512(const float* x, const float* y, float* out, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) pow16<Scalar>(x + i, Scalar ? y : y + i, out + i, 16);
  if (i < n) pow16<Scalar>(x + i, Scalar ? y : y + i, out + i, n - i);
}

bool cpu_supported(detail::PowfForm form) {
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return false;
  return form == detail::PowfForm::avx2 || __builtin_cpu_supports("avx512f");
}

#else

bool cpu_supported(detail::PowfForm) { return false; }

#endif

// Compares a form of the port with the C library on values that reach every
// table entry over a wide range of magnitudes, for the exponents in use and a
// spread of others, plus the values handed to the C library.
bool port_agrees(detail::PowfForm form) {
  if (!cpu_supported(form)) return false;
  constexpr size_t kXs = 1024;
  static const float kYs[] = {1.0f / 3.0f, 0.7f, 0.5f, 2.4f, 0.25f, 0.9f, 1.0f, 1.5f, -0.75f, 3.0f, 37.5f};
  float xs[kXs], got[kXs];
  for (size_t i = 0; i < kXs; ++i) {
    // Bit patterns striding over positive floats, with a few specials.
    uint32_t bits = uint32_t(0x00000001u + i * 0x001fe7a3u);
    if (i % 97 == 0) bits |= 0x80000000u;
    xs[i] = std::bit_cast<float>(bits);
  }
  xs[0] = 0.0f;
  xs[1] = 1.0f;
  xs[2] = std::numeric_limits<float>::infinity();
  xs[3] = std::numeric_limits<float>::quiet_NaN();
  for (float y : kYs) {
    detail::powf_port(form, xs, y, got, kXs);
    for (size_t i = 0; i < kXs; ++i)
      if (std::bit_cast<uint32_t>(got[i]) != std::bit_cast<uint32_t>(detail::libm_powf(xs[i], y))) return false;
  }
  return true;
}

// Without the port: the C library per value, reusing the last result for a
// run of equal inputs.
void scalar(const float* x, const float* y, size_t y_step, float* out, size_t n) {
  uint32_t last_x = 0, last_y = 0;
  float last = 0.0f;
  bool held = false;
  for (size_t i = 0; i < n; ++i) {
    const float a = x[i], b = y[i * y_step];
    const uint32_t bx = std::bit_cast<uint32_t>(a), by = std::bit_cast<uint32_t>(b);
    if (!held || bx != last_x || by != last_y) {
      last = std::pow(a, b);
      last_x = bx;
      last_y = by;
      held = true;
    }
    out[i] = last;
  }
}

}  // namespace

namespace detail {

bool powf_port_supported(PowfForm form) { return cpu_supported(form); }

#if QUORVEX_POWF_PORT
void powf_port(PowfForm form, const float* x, const float* y, float* out, size_t n) {
  if (form == PowfForm::avx512) port512<false>(x, y, out, n);
  else port<false>(x, y, out, n);
}
void powf_port(PowfForm form, const float* x, float y, float* out, size_t n) {
  if (form == PowfForm::avx512) port512<true>(x, &y, out, n);
  else port<true>(x, &y, out, n);
}
#else
void powf_port(PowfForm, const float* x, const float* y, float* out, size_t n) { scalar(x, y, 1, out, n); }
void powf_port(PowfForm, const float* x, float y, float* out, size_t n) { scalar(x, &y, 0, out, n); }
#endif

}  // namespace detail

namespace {

// The widest form of the port that agrees with the C library here, if any.
struct Choice {
  bool port = false;
  detail::PowfForm form = detail::PowfForm::avx2;
};

const Choice& choice() {
  static const Choice chosen = [] {
    for (detail::PowfForm form : {detail::PowfForm::avx512, detail::PowfForm::avx2})
      if (port_agrees(form)) return Choice{true, form};
    return Choice{};
  }();
  return chosen;
}

}  // namespace

bool fast_powf() { return choice().port; }

void pow_floats(const float* x, float y, float* out, size_t n) {
  const Choice& c = choice();
  if (c.port) detail::powf_port(c.form, x, y, out, n);
  else scalar(x, &y, 0, out, n);
}

void pow_floats(const float* x, const float* y, float* out, size_t n) {
  const Choice& c = choice();
  if (c.port) detail::powf_port(c.form, x, y, out, n);
  else scalar(x, y, 1, out, n);
}

}  // namespace quorvex::flip

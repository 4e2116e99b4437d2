#pragma once
// Single-precision powers in blocks, giving exactly the bits of the C
// library's powf (std::pow of two floats) for every input.
//
// On x86-64 with FMA and AVX2, glibc 2.28 and later computes powf as log2 of x
// from a 16-entry table and a polynomial, times y, then exp2 from a 32-entry
// table and a polynomial, all in double with fused multiply-adds, rounded to
// float once. `pow_floats` runs those very operations eight lanes at a time,
// and hands every lane off that path (x zero, negative, subnormal, inf or nan;
// y zero, inf or nan; |y log2 x| >= 126) to the C library itself. It is used
// only when the CPU has FMA and AVX2 and a check at first use finds the C
// library giving the same bits on a fixed set of inputs; otherwise each value
// is std::pow's own.
#include <cstddef>

namespace quorvex::flip {

// True when `pow_floats` runs the vector port rather than std::pow.
bool fast_powf();

// out[i] = std::pow(x[i], y) for i < n, bit for bit. `out` may be `x`.
void pow_floats(const float* x, float y, float* out, size_t n);
// out[i] = std::pow(x[i], y[i]) for i < n, bit for bit. `out` may be `x` or `y`.
void pow_floats(const float* x, const float* y, float* out, size_t n);

namespace detail {

// The CPU can run the port (FMA and AVX2, as the OS enables them).
bool powf_port_supported();
// The port itself, whatever the dispatch decided; only when
// powf_port_supported().
void powf_port(const float* x, const float* y, float* out, size_t n);
void powf_port(const float* x, float y, float* out, size_t n);
// The C library's powf, never folded at compile time.
float libm_powf(float x, float y);

}  // namespace detail

}  // namespace quorvex::flip

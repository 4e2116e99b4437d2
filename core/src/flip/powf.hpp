#pragma once
// Single-precision powers in blocks, giving exactly the bits of the C
// library's powf (std::pow of two floats) for every input.
//
// On x86-64 with FMA and AVX2, glibc 2.28 and later computes powf as log2 of x
// from a 16-entry table and a polynomial, times y, then exp2 from a 32-entry
// table and a polynomial, all in double with fused multiply-adds, rounded to
// float once. `pow_floats` runs those very operations on vectors of doubles
// (four per vector with AVX2 and FMA, eight with AVX-512F), and hands every
// lane off that path (x zero, negative, subnormal, inf or nan; y zero, inf or
// nan; |y log2 x| >= 126) to the C library itself. It runs the widest form
// the CPU has that a check at first use finds giving the C library's bits on
// a fixed set of inputs; with none, each value is std::pow's own.
#include <cstddef>

namespace quorvex::flip {

// True when `pow_floats` runs the vector port rather than std::pow.
bool fast_powf();

// out[i] = std::pow(x[i], y) for i < n, bit for bit. `out` may be `x`.
void pow_floats(const float* x, float y, float* out, size_t n);
// out[i] = std::pow(x[i], y[i]) for i < n, bit for bit. `out` may be `x` or `y`.
void pow_floats(const float* x, const float* y, float* out, size_t n);

namespace detail {

// The vector forms of the port.
enum class PowfForm : unsigned char { avx2, avx512 };
// The CPU can run `form` of the port (FMA and AVX2, and AVX-512F for the wider
// form, as the OS enables them).
bool powf_port_supported(PowfForm form = PowfForm::avx2);
// A form of the port itself, whatever the dispatch decided; only when
// powf_port_supported(form).
void powf_port(PowfForm form, const float* x, const float* y, float* out, size_t n);
void powf_port(PowfForm form, const float* x, float y, float* out, size_t n);
// The C library's powf, never folded at compile time.
float libm_powf(float x, float y);

}  // namespace detail

}  // namespace quorvex::flip

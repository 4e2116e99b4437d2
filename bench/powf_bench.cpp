// The block powers against one C library call per value, on inputs in the
// ranges FLIP raises: Lab cube roots, colour differences to 0.7 and to a
// per-pixel exponent.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "flip/powf.hpp"

namespace {

// Every call processes 4096 values.
constexpr size_t kN = 4096;

struct Inputs {
  std::vector<float> x, y, out;
  Inputs() : x(kN), y(kN), out(kN) {
    std::mt19937 rng(7);
    // Bases start at 0.009 so that no input is zero; exponents lie in [0, 1).
    std::uniform_real_distribution<float> unit(0.009f, 1.0f), exponent(0.0f, 1.0f);
    for (size_t i = 0; i < kN; ++i) {
      x[i] = unit(rng);
      y[i] = exponent(rng);
    }
  }
};

void BM_LibmFixed(benchmark::State& state) {
  Inputs in;
  // Argument 0 selects the cube root (1/3), and argument 1 selects 0.7.
  const float y = state.range(0) == 0 ? 1.0f / 3.0f : 0.7f;
  for (auto _ : state) {
    // One std::pow call per value, which is the baseline that pow_floats is compared against.
    for (size_t i = 0; i < kN; ++i) in.out[i] = std::pow(in.x[i], y);
    benchmark::DoNotOptimize(in.out.data());
  }
  // Items are iterations times 4096 values, so each line reports values per second.
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kN));
}
BENCHMARK(BM_LibmFixed)->Arg(0)->Arg(1);

void BM_PortFixed(benchmark::State& state) {
  Inputs in;
  const float y = state.range(0) == 0 ? 1.0f / 3.0f : 0.7f;
  for (auto _ : state) {
    // The fixed-exponent overload: one exponent applied to every base.
    quorvex::flip::pow_floats(in.x.data(), y, in.out.data(), kN);
    benchmark::DoNotOptimize(in.out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kN));
}
BENCHMARK(BM_PortFixed)->Arg(0)->Arg(1);

void BM_LibmVariable(benchmark::State& state) {
  Inputs in;
  for (auto _ : state) {
    for (size_t i = 0; i < kN; ++i) in.out[i] = std::pow(in.x[i], in.y[i]);
    benchmark::DoNotOptimize(in.out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kN));
}
BENCHMARK(BM_LibmVariable);

void BM_PortVariable(benchmark::State& state) {
  Inputs in;
  for (auto _ : state) {
    // The per-value overload: base i is raised to exponent i.
    quorvex::flip::pow_floats(in.x.data(), in.y.data(), in.out.data(), kN);
    benchmark::DoNotOptimize(in.out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kN));
}
BENCHMARK(BM_PortVariable);

// Each form of the port itself (0 AVX2, 1 AVX-512F), fixed exponent 0.7 and
// per-value exponents, where this CPU runs it.
void BM_PortForm(benchmark::State& state) {
  namespace detail = quorvex::flip::detail;
  const auto form = state.range(0) == 0 ? detail::PowfForm::avx2 : detail::PowfForm::avx512;
  // A form this CPU cannot run is reported as skipped instead of timed.
  if (!detail::powf_port_supported(form)) {
    state.SkipWithError("this CPU lacks the form");
    return;
  }
  Inputs in;
  for (auto _ : state) {
    // The second argument selects the fixed exponent 0.7 (0) or the per-value exponents (1).
    if (state.range(1) == 0) detail::powf_port(form, in.x.data(), 0.7f, in.out.data(), kN);
    else detail::powf_port(form, in.x.data(), in.y.data(), in.out.data(), kN);
    benchmark::DoNotOptimize(in.out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kN));
}
// All four pairings: AVX2 or AVX-512F, each with a fixed or a per-value exponent.
BENCHMARK(BM_PortForm)->ArgsProduct({{0, 1}, {0, 1}});

}  // namespace

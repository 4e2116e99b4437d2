// Per-ID attribution of a 1920 x 1080 shift field with 64 objects whose
// outlines differ between the sides.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "evidence_quality/field.hpp"

namespace {

namespace field = quorvex::evidence_quality::field;

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;

// The ids cut the frame into an 8 x 8 grid of 240 x 135 objects (id = row * 8 + column), 64 in
// all; the candidate takes the id of the pixel two rows lower, wrapping at the bottom, so every
// outline moves by two rows: at y = 133 the baseline gives row 0 and the candidate (135 / 135) row
// 1.
struct Fixture {
  field::IdLayer baseline, candidate;
  std::vector<double> shift;
  Fixture() {
    const size_t n = size_t(kWidth) * kHeight;
    baseline.ids.resize(n);
    candidate.ids.resize(n);
    shift.resize(n);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> s(-0.1, 0.1);
    for (uint32_t y = 0; y < kHeight; ++y)
      for (uint32_t x = 0; x < kWidth; ++x) {
        const size_t i = size_t(y) * kWidth + x;
        baseline.ids[i] = (y / 135) * 8 + x / 240;
        candidate.ids[i] = ((y + 2) % kHeight / 135) * 8 + x / 240;
        shift[i] = s(rng);
      }
  }
};

void BM_Attribute(benchmark::State& state) {
  // Static, so the frame is built once and outside the timed loop.
  static const Fixture f;
  for (auto _ : state) {
    auto r = field::attribute(f.baseline, f.candidate, kWidth, kHeight, f.shift, 0.02, std::nullopt,
                              field::kLuminanceUnit, 5);
    benchmark::DoNotOptimize(r);
  }
  // One item per pixel, 2,073,600 per call, so the rate reads as pixels per second.
  state.SetItemsProcessed(int64_t(state.iterations()) * kWidth * kHeight);
}
BENCHMARK(BM_Attribute)->Unit(benchmark::kMillisecond);

}  // namespace

// Mask metrics of a 1920x1080 label map of 16 blocky labels against the same
// map shifted by two pixels, every label scored separately; the argument is
// the outline tolerance in pixels.
#include <benchmark/benchmark.h>

#include <vector>

#include "mask_metrics.hpp"

namespace {

using namespace quorvex::mask_metrics;

constexpr uint32_t kWidth = 1920, kHeight = 1080;

Labels blocks(uint32_t shift) {
  std::vector<uint32_t> v(size_t(kWidth) * kHeight);
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) v[size_t(y) * kWidth + x] = ((x + shift) / 240) % 4 + 4 * ((y / 135) % 4);
  return *Labels::create(kWidth, kHeight, std::move(v));
}

void BM_EachLabel1080p(benchmark::State& state) {
  const Labels reference = blocks(0), prediction = blocks(2);
  Policy policy;
  policy.classes = ClassSelection::each_label();
  policy.boundary_tolerance_px = double(state.range(0));
  for (auto _ : state) {
    auto report = evaluate(prediction, reference, policy);
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_EachLabel1080p)->Arg(2)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace

// Hotspot detection on a 4K error map of random noise: about 10^5 separate hot
// components, all within the merge gap of one another, so the merge does the
// most work it can.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "hotspots.hpp"

namespace {

constexpr std::uint32_t kWidth = 3840, kHeight = 2160;

std::vector<float> noise_map(double hot_share) {
  std::mt19937 rng(12345);
  std::uniform_real_distribution<float> cold(0.0f, 0.1f), hot(0.1001f, 1.0f);
  std::bernoulli_distribution is_hot(hot_share);
  std::vector<float> map(std::size_t{kWidth} * kHeight);
  for (auto& v : map) v = is_hot(rng) ? hot(rng) : cold(rng);
  return map;
}

// Labelling of a 1280 x 800 page map: zero but for scattered bands of
// differences, as comparisons of page captures mostly give.
constexpr std::uint32_t kPageWidth = 1280, kPageHeight = 800;

std::vector<float> page_map() {
  std::vector<float> map(std::size_t{kPageWidth} * kPageHeight, 0.0f);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> value(0.0f, 1.0f);
  for (std::size_t i = 0; i < map.size(); ++i)
    if ((i / kPageWidth) % 97 < 30 && rng() % 3 == 0) map[i] = value(rng) * value(rng);
  return map;
}

void BM_LabelComponentsPage(benchmark::State& state) {
  const auto map = page_map();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        quorvex::hotspots::detail::label_components(map, std::nullopt, kPageWidth, kPageHeight, 0.1f).roots.size());
}
BENCHMARK(BM_LabelComponentsPage)->Unit(benchmark::kMillisecond);

void BM_ThresholdRunsPage(benchmark::State& state) {
  const auto map = page_map();
  for (auto _ : state) benchmark::DoNotOptimize(quorvex::hotspots::threshold_runs(map, std::nullopt, 0.1f));
}
BENCHMARK(BM_ThresholdRunsPage)->Unit(benchmark::kMillisecond);

void BM_FindHotspots4kNoise(benchmark::State& state) {
  const auto map = noise_map(static_cast<double>(state.range(0)) / 10000.0);
  const quorvex::hotspots::Settings settings{5, 0.01, 0.1f};
  const auto components =
      quorvex::hotspots::detail::label_components(map, std::nullopt, kWidth, kHeight, settings.threshold).roots.size();
  for (auto _ : state) {
    auto hs = quorvex::hotspots::find_hotspots(map, std::nullopt, kWidth, kHeight, settings);
    benchmark::DoNotOptimize(hs);
  }
  state.counters["components"] = static_cast<double>(components);
}
// Hot share in units of 1/10000: 1.3 % gives about 10^5 components, 10 % about 5 * 10^5.
BENCHMARK(BM_FindHotspots4kNoise)->Arg(130)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_ThresholdRuns4kNoise(benchmark::State& state) {
  const auto map = noise_map(0.013);
  for (auto _ : state) {
    auto runs = quorvex::hotspots::threshold_runs(map, std::nullopt, 0.1f);
    benchmark::DoNotOptimize(runs);
  }
}
BENCHMARK(BM_ThresholdRuns4kNoise)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The merge's worst case: isolated single-pixel components on a sparse lattice
// (every third pixel both ways), all of equal error, so that every component
// lies within the merge gap of its neighbours and the merge chains across the
// whole frame.
void BM_FindHotspotsSparseLattice(benchmark::State& state) {
  constexpr std::uint32_t side = 2048;
  std::vector<float> map(std::size_t{side} * side, 0.0f);
  std::size_t components = 0;
  for (std::uint32_t y = 0; y < side; y += 3)
    for (std::uint32_t x = 0; x < side; x += 3 + (y % 2)) {
      map[std::size_t{y} * side + x] = 0.9f;
      ++components;
    }
  const quorvex::hotspots::Settings settings{5, 0.01, 0.1f};
  for (auto _ : state) {
    auto hs = quorvex::hotspots::find_hotspots(map, std::nullopt, side, side, settings);
    benchmark::DoNotOptimize(hs);
  }
  state.counters["components"] = static_cast<double>(components);
}
BENCHMARK(BM_FindHotspotsSparseLattice)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

namespace {

// The most runs a map can hold: a 1080p checkerboard of hot pixels, every run one
// pixel long, all of them joined diagonally into one hotspot.
void BM_FindHotspotsCheckerboard(benchmark::State& state) {
  constexpr std::uint32_t w = 1920, h = 1080;
  std::vector<float> map(std::size_t{w} * h, 0.0f);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = y % 2; x < w; x += 2) map[std::size_t{y} * w + x] = 0.5f;
  const quorvex::hotspots::Settings settings{5, 0.01, 0.1f};
  for (auto _ : state) {
    auto hs = quorvex::hotspots::find_hotspots(map, std::nullopt, w, h, settings);
    benchmark::DoNotOptimize(hs);
  }
}
BENCHMARK(BM_FindHotspotsCheckerboard)->Unit(benchmark::kMillisecond);

}  // namespace

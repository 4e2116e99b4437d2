// Spatial analysis and error-map collection of a 1920 x 1080 pair, and the
// whole map comparison of the pair as encoded PNGs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "compare.hpp"
#include "evidence_quality/maps.hpp"
#include "evidence_quality/spatial.hpp"
#include "image/codec.hpp"

namespace {

using namespace quorvex;
namespace sp = evidence_quality::spatial;

// One frame has 1920 × 1080 = 2,073,600 pixels.
constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;

// A noisy baseline and a capture with a brighter block.
struct Pair {
  image::RgbaImage baseline{kWidth, kHeight};
  image::RgbaImage capture{kWidth, kHeight};
  // Holds the FLIP error map of capture against baseline, computed once so that analyze and
  // collect can reuse it.
  std::vector<float> flip;
  Pair() {
    // The fixed seed gives the same gray noise on every run: equal channels from 40 to 200, with
    // alpha at 255.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> v(40, 200);
    for (size_t i = 0; i < baseline.pixels(); ++i) {
      const uint8_t g = uint8_t(v(rng));
      for (int k = 0; k < 3; ++k) baseline.data[i * 4 + size_t(k)] = g;
      baseline.data[i * 4 + 3] = 255;
    }
    capture = baseline;
    // Brightens a 600 × 300 block at x 300 and y 200 by 40. With gray at most 200, the uint8 sum
    // reaches at most 240 and never wraps.
    for (uint32_t y = 200; y < 500; ++y)
      for (uint32_t x = 300; x < 900; ++x)
        for (int k = 0; k < 3; ++k) capture.data[(size_t(y) * kWidth + x) * 4 + size_t(k)] += 40;
    flip = compare::compare_rgba(capture, baseline, {}).value().map;
  }
};

// The static is built on the first call, outside every timed loop.
const Pair& pair() {
  static const Pair p;
  return p;
}

void BM_Analyze(benchmark::State& state) {
  const Pair& p = pair();
  for (auto _ : state) {
    auto r = sp::analyze(p.baseline, p.capture, p.flip, std::nullopt, std::nullopt, {}, {},
                         diagnostics::ChangeClass::LocalStructure);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Analyze)->Unit(benchmark::kMillisecond);

void BM_Collect(benchmark::State& state) {
  const Pair& p = pair();
  // The spatial record is computed once before the loop, so only collection is timed.
  auto rec = sp::analyze(p.baseline, p.capture, p.flip, std::nullopt, std::nullopt, {}, {},
                         diagnostics::ChangeClass::LocalStructure).value();
  for (auto _ : state) {
    auto m = evidence_quality::maps::collect(p.flip, kWidth, kHeight, std::nullopt, &rec);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_Collect)->Unit(benchmark::kMillisecond);

// Decoding both PNGs, FLIP, the spatial evidence and the map collection.
void BM_CompareMaps(benchmark::State& state) {
  const Pair& p = pair();
  // Drops alpha, encodes the pixels as an RGB PNG and returns its bytes as a string. Each
  // iteration therefore starts from encoded input.
  const auto png = [](const image::RgbaImage& img) {
    image::RgbImage rgb(img.width, img.height);
    for (size_t i = 0; i < img.pixels(); ++i)
      for (int k = 0; k < 3; ++k) rgb.data[i * 3 + size_t(k)] = img.data[i * 4 + size_t(k)];
    const auto bytes = image::encode_png(rgb).value();
    return std::string(bytes.begin(), bytes.end());
  };
  const evidence_quality::maps::Source reference{false, png(p.baseline), {}}, candidate{false, png(p.capture), {}};
  for (auto _ : state) {
    auto m = evidence_quality::maps::compare(reference, candidate, 32);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_CompareMaps)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

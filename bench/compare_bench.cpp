// `compare` of a 1920 x 1080 8-bit pair, on one thread and on the shared pool;
// the two corrective comparisons of a diagnosis.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include "threads.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>

#include "compare.hpp"
#include "flip/flip.hpp"

namespace {

using namespace quorvex;

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;

// A render-like baseline (gradients, a shape, fine noise) and a capture that
// moves the shape and shifts the tone of a band; with `own_noise` the capture
// draws its own noise, so that every pixel differs (the metric's worst case).
struct Pair {
  image::RgbImage baseline{kWidth, kHeight};
  image::RgbImage capture{kWidth, kHeight};
  explicit Pair(bool own_noise) {
    std::mt19937 rng(7), rng2(11);
    std::uniform_int_distribution<int> noise(-6, 6);
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        const size_t i = (size_t(y) * kWidth + x) * 3;
        const bool disc = (x - 600) * (x - 600) + (y - 500) * (y - 500) < 200 * 200;
        const bool moved = (x - 612) * (x - 612) + (y - 505) * (y - 505) < 200 * 200;
        for (int c = 0; c < 3; ++c) {
          const int base = int((x * (c + 1) + y * (3 - c)) / 12 % 256);
          const int n = noise(rng);
          const int m = own_noise ? noise(rng2) : n;
          baseline.data[i + c] = uint8_t(std::clamp((disc ? 230 - c * 60 : base) + n, 0, 255));
          const int tone = (y > 800 && y < 900) ? 9 : 0;
          capture.data[i + c] = uint8_t(std::clamp((moved ? 230 - c * 60 : base) + m + tone, 0, 255));
        }
      }
    }
  }
};

const Pair& pair(bool own_noise) {
  static const Pair shared(false), own(true);
  return own_noise ? own : shared;
}

// Resident memory of the process now, in MiB.
double resident_mib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

void run(benchmark::State& state, int threads, bool every_pixel_differs = false) {
  const Pair& p = pair(every_pixel_differs);
  // What one comparison adds to the process high-water mark (meaningful for
  // the first benchmark that runs; later ones start below an old peak).
  const double before = resident_mib();
  ::quorvex::threads::Cap limit{int(size_t(threads))};
  compare::HdrConfig settings;
  for (auto _ : state) {
    auto c = compare::compare(p.capture, p.baseline, settings);
    if (!c) state.SkipWithError(c.error().to_string().c_str());
    benchmark::DoNotOptimize(c);
  }
  state.counters["peak_rss_mib"] = peak_mib();
  state.counters["added_peak_mib"] = peak_mib() - before;
  state.counters["threads"] = threads;
}

// The two corrective comparisons of a diagnosis on one thread: two captures
// (one tone-changed, one moved) against the same opaque RGBA baseline.
struct Corrected {
  image::RgbaImage baseline{kWidth, kHeight}, toned{kWidth, kHeight}, moved{kWidth, kHeight};
  Corrected() {
    const Pair& p = pair(false);
    for (size_t i = 0; i < size_t(kWidth) * kHeight; ++i) {
      for (int c = 0; c < 3; ++c) {
        baseline.data[i * 4 + c] = p.baseline.data[i * 3 + c];
        toned.data[i * 4 + c] = uint8_t(std::min(255, p.baseline.data[i * 3 + c] * 9 / 8 + 2));
        moved.data[i * 4 + c] = p.capture.data[i * 3 + c];
      }
      baseline.data[i * 4 + 3] = toned.data[i * 4 + 3] = moved.data[i * 4 + 3] = 255;
    }
  }
};

void BM_RerunPair(benchmark::State& state) {
  static const Corrected images;
  ::quorvex::threads::Cap limit{1};
  compare::HdrConfig settings;
  for (auto _ : state) {
    auto a = compare::compare_rgba(images.toned, images.baseline, settings);
    auto b = compare::compare_rgba(images.moved, images.baseline, settings);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}

void BM_CompareOneThread(benchmark::State& state) { run(state, 1); }
void BM_ComparePool(benchmark::State& state) { run(state, int(state.range(0))); }
void BM_CompareEveryPixelDiffers(benchmark::State& state) { run(state, int(state.range(0)), true); }

// The summaries of one 1280 x 800 comparison on one thread: a map that is
// zero over most of the page with scattered differences, and an opaque page.
std::vector<float> page_map() {
  std::vector<float> map(size_t(1280) * 800, 0.0f);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> value(0.0f, 1.0f);
  for (size_t i = 0; i < map.size(); ++i)
    if ((i / 1280) % 97 < 30 && rng() % 3 == 0) map[i] = value(rng) * value(rng);
  return map;
}

void BM_MetricsOfPage(benchmark::State& state) {
  ::quorvex::threads::Cap limit{1};
  const std::vector<float> map = page_map();
  for (auto _ : state) benchmark::DoNotOptimize(compare::metrics_of(map, 1280, 800));
}

// An unchanged page: a map of zeros.
void BM_MetricsOfUnchangedPage(benchmark::State& state) {
  ::quorvex::threads::Cap limit{1};
  const std::vector<float> map(size_t(1280) * 800, 0.0f);
  for (auto _ : state) benchmark::DoNotOptimize(compare::metrics_of(map, 1280, 800));
}

void BM_MeanAndMaxOfPage(benchmark::State& state) {
  ::quorvex::threads::Cap limit{1};
  const std::vector<float> map = page_map();
  for (auto _ : state) benchmark::DoNotOptimize(compare::mean_and_max_of(map, 1280, 800));
}

void BM_FlattenOverOpaquePage(benchmark::State& state) {
  ::quorvex::threads::Cap limit{1};
  image::RgbaImage img(1280, 800);
  std::mt19937 rng(5);
  for (size_t i = 0; i < img.data.size(); ++i) img.data[i] = i % 4 == 3 ? 255 : uint8_t(rng());
  for (auto _ : state) benchmark::DoNotOptimize(compare::flatten_over(img, 0));
}

void BM_HeatmapPage(benchmark::State& state) {
  ::quorvex::threads::Cap limit{1};
  compare::Comparison c;
  c.map = page_map();
  c.metrics = compare::metrics_of(c.map, 1280, 800);
  for (auto _ : state) benchmark::DoNotOptimize(c.heatmap_rgb());
}

// The FLIP map alone of a 1920 x 1080 pair that differs everywhere and of a
// 1280 x 800 page with a local change, on one thread, in each vector form
// this CPU runs (0 baseline, 1 AVX2, 2 AVX-512).
void BM_FlipMap(benchmark::State& state) {
  const auto form = flip::detail::VectorForm(state.range(0));
  if (form > flip::detail::widest_vector_form()) {
    state.SkipWithError("this CPU lacks the form");
    return;
  }
  const bool page = state.range(1) != 0;
  const Pair& p = pair(!page);
  std::vector<uint8_t> ref, test;
  uint32_t w = kWidth, h = kHeight;
  if (page) {
    w = 1280;
    h = 800;
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* b = p.baseline.data.data() + size_t(y) * kWidth * 3;
      const uint8_t* c = p.capture.data.data() + size_t(y) * kWidth * 3;
      ref.insert(ref.end(), b, b + size_t(w) * 3);
      test.insert(test.end(), c, c + size_t(w) * 3);
    }
  } else {
    ref = p.baseline.data;
    test = p.capture.data;
  }
  ::quorvex::threads::Cap limit{1};
  flip::detail::use_vector_form(form);
  for (auto _ : state) {
    auto m = flip::ldr_bytes(ref, test, w, h, 67.0f);
    benchmark::DoNotOptimize(m);
  }
  flip::detail::use_vector_form(flip::detail::widest_vector_form());
}

}  // namespace

BENCHMARK(BM_FlipMap)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompareOneThread)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ComparePool)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RerunPair)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CompareEveryPixelDiffers)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_MetricsOfPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MetricsOfUnchangedPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeanAndMaxOfPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlattenOverOpaquePage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeatmapPage)->Unit(benchmark::kMillisecond);

// Media analysis of one image with default options: a 12-megapixel JPEG
// photograph and a 1920 x 1080 PNG screenshot, with the shared pool limited
// to one thread and to eight; and the fingerprints of the 12-megapixel
// photograph alone (keypoints over the five-level pyramid, the three
// perceptual hashes), its decode alone, and single resizes of its luma in
// each form. Peak resident memory and the CPU
// time of all threads per iteration are reported as counters: on a busy
// machine the wall time depends on what else runs, the CPU time much less.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include "threads.hpp"
#include <turbojpeg.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <optional>
#include <string>

#include "general/hashing.hpp"
#include "general/input.hpp"
#include "general/registration.hpp"
#include "image/codec.hpp"
#include "image/blocks.hpp"
#include "image/parallel.hpp"
#include "image/resample.hpp"
#include "media/mod.hpp"

namespace {

using namespace quorvex;

// A photograph-like raster: smooth gradients, shapes and sensor noise.
image::RgbaImage photo(uint32_t w, uint32_t h) {
  image::RgbaImage img(w, h);
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 3.0f);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const float u = float(x) / float(w), v = float(y) / float(h);
      const float base = 120.0f + 70.0f * std::sin(u * 5.0f) * std::cos(v * 3.0f);
      const bool disc = (u - 0.3f) * (u - 0.3f) + (v - 0.6f) * (v - 0.6f) < 0.02f;
      const float rgb[3] = {disc ? 240.0f : base, disc ? 40.0f : base * 0.8f + 30.0f, disc ? 40.0f : 255.0f - base};
      uint8_t* p = &img.data[(size_t(y) * w + x) * 4];
      for (int c = 0; c < 3; ++c) p[c] = uint8_t(std::clamp(rgb[c] + noise(rng), 0.0f, 255.0f));
      p[3] = 255;
    }
  return img;
}

// A screenshot-like raster: flat panels, text-like strokes.
image::RgbaImage screenshot(uint32_t w, uint32_t h) {
  image::RgbaImage img(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &img.data[(size_t(y) * w + x) * 4];
      const bool panel = x < w / 5;
      const bool stroke = (y / 18) % 3 == 1 && (x / 3) % 7 < 4 && (y % 18) < 12;
      const uint8_t g = stroke ? 30 : panel ? 235 : 250;
      p[0] = g;
      p[1] = g;
      p[2] = panel ? 255 : g;
      p[3] = 255;
    }
  return img;
}

std::string jpeg_of(const image::RgbaImage& img) {
  tjhandle h = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(h, img.data.data(), int(img.width), 0, int(img.height), TJPF_RGBA, &out, &size, TJSAMP_420, 90, 0);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  tjDestroy(h);
  return bytes;
}

std::string png_of(image::RgbaImage img) {
  auto bytes = *image::encode_png(image::Image::from_rgba(std::move(img)));
  return std::string(bytes.begin(), bytes.end());
}

const std::string& photo_jpeg() {
  static const std::string bytes = jpeg_of(photo(4000, 3000));
  return bytes;
}
const std::string& screenshot_png() {
  static const std::string bytes = png_of(screenshot(1920, 1080));
  return bytes;
}

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

void counters(benchmark::State& state, double cpu_before) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = double(usage.ru_maxrss) / 1024.0;
  state.counters["all_threads_cpu_ms"] =
      (process_cpu_seconds() - cpu_before) * 1e3 / double(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

// Repeated analyses inside a block scope, as a batch runs its items (the
// planes one analysis hands back serve the next), or each on fresh memory, as
// single calls from Python are.
void run(benchmark::State& state, const std::string& bytes, bool keep_planes = true) {
  ::quorvex::threads::Cap limit{int(size_t(state.range(0)))};
  std::optional<image::BlockScope> keep;
  if (keep_planes) keep.emplace();
  const auto analyzer = *media::Analyzer::create(media::Profile::CpuLite, {}, false);
  const media::Options options;
  const double cpu = process_cpu_seconds();
  for (auto _ : state) {
    auto record = analyzer->analyze_bytes(bytes, options);
    if (!record) state.SkipWithError(record.error().to_string().c_str());
    benchmark::DoNotOptimize(record);
  }
  counters(state, cpu);
}

// What the fingerprints section computes from the decoded photograph and the
// luma of its composite (the raster is opaque, so that luma serves the
// keypoints too).
void BM_FingerprintsJpeg12Mp(benchmark::State& state) {
  ::quorvex::threads::Cap limit{int(size_t(state.range(0)))};
  const std::string& bytes = photo_jpeg();
  const auto raster = *general::input::decode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  const std::vector<uint8_t> luma = image::luma_plane(image::over_background(raster, 255));
  const double cpu = process_cpu_seconds();
  for (auto _ : state) {
    auto hashes = general::hashing::hash_luma(luma, raster.width, raster.height);
    auto keypoints = general::registration::fingerprint(raster, luma);
    benchmark::DoNotOptimize(hashes);
    benchmark::DoNotOptimize(keypoints);
  }
  counters(state, cpu);
}
BENCHMARK(BM_FingerprintsJpeg12Mp)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The decode of the 12-megapixel photograph to RGBA alone: one decoder over
// all rows on one thread, bands of rows side by side on eight.
void BM_DecodeJpeg12Mp(benchmark::State& state) {
  ::quorvex::threads::Cap limit{int(size_t(state.range(0)))};
  const std::string& bytes = photo_jpeg();
  const double cpu = process_cpu_seconds();
  for (auto _ : state) {
    auto raster = general::input::decode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    benchmark::DoNotOptimize(raster);
  }
  counters(state, cpu);
}
BENCHMARK(BM_DecodeJpeg12Mp)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// One triangle resize of the photograph's luma on one thread, in each form
// of its vertical pass (0 plain, 1 AVX2, 2 AVX-512; the horizontal pass of
// the vector forms is AVX2): a pyramid level of few taps, a thumbnail of
// very many, and one between.
void BM_ResizeLuma12Mp(benchmark::State& state) {
  ::quorvex::threads::Cap limit{1};
  const std::string& bytes = photo_jpeg();
  const auto raster = *general::input::decode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  const std::vector<uint8_t> luma = image::luma_plane(raster);
  const auto form = state.range(0) == 2 ? image::KernelForm::avx512 : image::KernelForm::avx2;
  if (state.range(0) != 0 && !image::kernel_form_available(form)) {
    state.SkipWithError("form not available on this CPU");
    return;
  }
  image::detail::use_plain_resize(state.range(0) == 0);
  image::detail::pin_kernel_form(form);
  const uint32_t tw = uint32_t(state.range(1)), th = uint32_t(state.range(2));
  for (auto _ : state) {
    auto out = image::resize_triangle(luma, raster.width, raster.height, 1, tw, th);
    benchmark::DoNotOptimize(out);
  }
  image::detail::use_plain_resize(false);
  image::detail::pin_kernel_form(std::nullopt);
}
BENCHMARK(BM_ResizeLuma12Mp)
    ->ArgsProduct({{0, 1, 2}, {1024}, {768}})
    ->ArgsProduct({{0, 1, 2}, {256}, {192}})
    ->ArgsProduct({{0, 1, 2}, {8}, {8}})
    ->Unit(benchmark::kMillisecond);

void BM_AnalyzeJpeg12Mp(benchmark::State& state) { run(state, photo_jpeg()); }
void BM_AnalyzeJpeg12MpFreshPlanes(benchmark::State& state) { run(state, photo_jpeg(), false); }
void BM_AnalyzePng1080p(benchmark::State& state) { run(state, screenshot_png()); }

BENCHMARK(BM_AnalyzePng1080p)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AnalyzeJpeg12Mp)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AnalyzeJpeg12MpFreshPlanes)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// What every decoded 8-bit side of a pair goes through before the comparison:
// the RGBA form of an RGB page capture and its luminance properties.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "image/image.hpp"
#include "properties.hpp"

namespace {

using namespace quorvex;

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 800;

// A page-like RGB capture: a pale background, a header band, dark text-like
// strokes with grey edges.
const image::Image& page() {
  static const image::Image img = [] {
    image::Image out = image::Image::blank(image::ColorType::Rgb8, kWidth, kHeight);
    auto& s = out.as<uint8_t>();
    for (uint32_t y = 0; y < kHeight; ++y)
      for (uint32_t x = 0; x < kWidth; ++x) {
        uint8_t* px = s.data() + (size_t(y) * kWidth + x) * 3;
        uint8_t r = 246, g = 247, b = 249;
        if (y < 60) r = 44, g = 111, b = 187;
        else if ((y / 18) % 2 == 1 && (x / 7) % 3 != 0 && x > 40 && x < 1200) r = g = b = uint8_t(34 + (x * 13 + y * 7) % 90);
        px[0] = r, px[1] = g, px[2] = b;
      }
    return out;
  }();
  return img;
}

void BM_ToRgba8Page(benchmark::State& state) {
  const image::Image& img = page();
  for (auto _ : state) benchmark::DoNotOptimize(image::to_rgba8(img));
}

// form: 0 plain, 1 AVX2, 2 AVX-512 (skipped where the CPU lacks it).
void BM_PropertiesOverBlackPage(benchmark::State& state) {
  const auto form = static_cast<properties::Form>(state.range(0));
  if (!properties::form_available(form)) return state.SkipWithError("form not available on this CPU");
  const image::RgbaImage rgba = image::to_rgba8(page());
  for (auto _ : state) benchmark::DoNotOptimize(properties::validate_over_black(rgba, form));
}

}  // namespace

BENCHMARK(BM_ToRgba8Page)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PropertiesOverBlackPage)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"form"})->Unit(benchmark::kMillisecond);

// PNG encoding and decoding on one thread: a page-like 1280x800 picture
// (flat areas, repeated rows, text-like strokes), or the PNG files named in
// QUORVEX_PNG_BENCH_FILES (colon-separated), re-encoded from their pixels.
#include <functional>

#include <benchmark/benchmark.h>
#include "threads.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/codec.hpp"

namespace {

namespace image = quorvex::image;

image::Image page_like() {
  const uint32_t w = 1280, h = 800;
  image::Image img = image::Image::blank(image::ColorType::Rgb8, w, h);
  // A blank Rgb8 image holds its samples as a byte vector; std::get throws if the variant holds
  // any other type.
  auto& v = std::get<std::vector<uint8_t>>(img.samples);
  uint32_t noise = 1;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* px = v.data() + (size_t(y) * w + x) * 3;
      // Text bands are rows where (y / 20) % 3 == 1, that is rows 20 to 39, 80 to 99 and so on.
      // Within a band, x lies between 100 and 900, and every fifth group of 7 columns is left as a
      // gap.
      const bool text = (y / 20) % 3 == 1 && (x / 7) % 5 != 0 && x > 100 && x < 900;
      // The noise state advances once for every pixel, text or not, and its top byte n is 0 to
      // 255.
      noise = noise * 1103515245u + 12345u;
      const uint8_t n = uint8_t(noise >> 24);
      // Text channels range over red 60 to 187, green 20 to 83 and blue 90 to 175; all other
      // pixels are (0, 0, 4).
      px[0] = text ? uint8_t(60 + n / 2) : 0;
      px[1] = text ? uint8_t(20 + n / 4) : 0;
      px[2] = text ? uint8_t(90 + n / 3) : 4;
    }
  return img;
}

// The bytes of the files named in QUORVEX_PNG_BENCH_FILES.
std::vector<std::vector<uint8_t>> named_files() {
  std::vector<std::vector<uint8_t>> out;
  if (const char* files = std::getenv("QUORVEX_PNG_BENCH_FILES")) {
    std::string list = files;
    // Using <= lets the piece after the last colon be read. For "a.png:b.png" (11 characters), the
    // pieces run from 0 to 5 and from 6 to 11, then at becomes 12 and the loop stops.
    for (size_t at = 0; at <= list.size();) {
      const size_t end = std::min(list.find(':', at), list.size());
      std::ifstream in(list.substr(at, end - at), std::ios::binary);
      // A path that cannot be opened yields an empty byte vector rather than being skipped.
      out.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      at = end + 1;
    }
  }
  return out;
}

std::vector<image::Image> inputs() {
  std::vector<image::Image> out;
  for (const auto& bytes : named_files())
    if (auto img = image::decode_png(bytes, {})) out.push_back(std::move(*img));
  if (out.empty()) out.push_back(page_like());
  return out;
}

void BM_EncodePng(benchmark::State& state) {
  const auto images = inputs();
  ::quorvex::threads::Cap one{1};
  size_t bytes = 0, written = 0;
  for (auto _ : state)
    std::invoke([&] {
      for (const auto& img : images) {
        auto png = image::encode_png(img);
        benchmark::DoNotOptimize(png);
        // Both counters accumulate over all iterations. ratio is encoded size over raw size: a
        // 1280x800 RGB page is 3,072,000 raw bytes, so an encoding of 307,200 bytes gives 0.1.
        bytes += img.bytes().size();
        written += png->size();
      }
    });
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["ratio"] = double(written) / double(bytes);
}
BENCHMARK(BM_EncodePng)->Unit(benchmark::kMillisecond);

// The named files as they are (other writers' filters), else the written ones.
void BM_DecodePng(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> files = named_files();
  // Without named files, the inputs are encoded once here, outside the timed loop.
  if (files.empty())
    for (const auto& img : inputs()) files.push_back(*image::encode_png(img));
  size_t bytes = 0;
  for (auto _ : state)
    for (const auto& f : files) {
      auto img = image::decode_png(f, {});
      benchmark::DoNotOptimize(img);
      // Only successful decodes add their decoded pixel bytes to the total.
      if (img) bytes += img->bytes().size();
    }
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_DecodePng)->Unit(benchmark::kMillisecond);

}  // namespace

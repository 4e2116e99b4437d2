// The compare run over two directories of 100 pairs of 1280 x 800 captures:
// discovery, decoding, FLIP, heat maps, hotspots, diagnostics, the report and
// its page, end to end. Reported as pairs per second.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "image/codec.hpp"
#include "run/run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvex;

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 800;
constexpr int kPairs = 100;

// A screenshot-like capture: flat panels, a gradient header and text-like
// strokes; the capture of every third pair moves a panel and shifts a band.
image::Image capture_image(int index, bool changed) {
  image::RgbImage img(kWidth, kHeight);
  std::mt19937 rng{static_cast<uint32_t>(index)};
  std::uniform_int_distribution<int> stroke(0, 9);
  const uint32_t panel_x = 200 + uint32_t(index % 7) * 40 + (changed ? 6 : 0);
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) {
      uint8_t* p = img.data.data() + (size_t(y) * kWidth + x) * 3;
      int r = 245, g = 246, b = 248;
      if (y < 64) {
        r = 30 + int(x * 60 / kWidth);
        g = 60;
        b = 120;
      } else if (x >= panel_x && x < panel_x + 420 && y >= 140 && y < 520) {
        r = g = b = 225;
        if ((y / 14) % 2 == 0 && stroke(rng) == 0) r = g = b = 40;
      }
      if (changed && y > 600 && y < 640) b = std::min(255, b + 7);
      p[0] = uint8_t(r);
      p[1] = uint8_t(g);
      p[2] = uint8_t(b);
    }
  return image::Image::from_rgb(std::move(img));
}

void write(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

struct Dirs {
  fs::path root = fs::temp_directory_path() / fmt::format("quorvex-run-bench-{}", ::getpid());
  Dirs() {
    fs::remove_all(root);
    fs::create_directories(root / "baseline");
    fs::create_directories(root / "capture");
    for (int i = 0; i < kPairs; ++i) {
      const std::string name = fmt::format("screen-{:03}.png", i);
      write(root / "baseline" / name, image::encode_png(capture_image(i, false)).value());
      write(root / "capture" / name, image::encode_png(capture_image(i, i % 3 == 0)).value());
    }
  }
  ~Dirs() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// User and system CPU seconds of the whole process so far (all threads).
double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

void BM_CompareRun(benchmark::State& state) {
  static const Dirs dirs;
  config::RunConfig config;
  config.diagnostics.enabled = state.range(0) != 0;
  const fs::path out = dirs.root / "out";
  const double cpu_before = process_cpu_seconds();
  for (auto _ : state) {
    auto report = run::run_inner(dirs.root / "baseline", dirs.root / "capture", out, config, false);
    if (!report || report->entries.size() != kPairs) state.SkipWithError("run failed");
  }
  // All threads' CPU time per pair: what the run costs whatever else the machine is doing.
  state.counters["cpu_ms_per_pair"] =
      (process_cpu_seconds() - cpu_before) * 1000.0 / (double(kPairs) * double(state.iterations()));
  state.counters["pairs_per_s"] =
      benchmark::Counter(double(kPairs) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CompareRun)->ArgName("diagnostics")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

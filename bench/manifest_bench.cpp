// The directory manifest of batch outputs of 1, 4 and 100 pairs (the files
// a compare item leaves, at their usual sizes): the whole build, and the
// same files hashed one at a time on every thread for comparison. Process
// CPU time is what a busy batch pays; real time what the run waits for.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include "threads.hpp"

#include "manifest.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvex;

// The files of one compare item, in bytes, before the item's own scale.
constexpr std::pair<const char*, std::size_t> kItemFiles[] = {
    {"input.png", 140000},          {"reference.png", 140000},      {"section-0/images/a.png.d/capture.png", 140000},
    {"section-0/images/a.png.d/baseline.png", 140000}, {"section-0/images/a.png.d/heatmap.png", 500000},
    {"section-0/images/a.png.d/signed_diff.png", 250000}, {"section-0/quorvex-report.v1.json", 900000},
    {"section-0/index.html", 300000}, {"section-0/evidence.json", 4927}, {"section-0/decisions.json", 3},
    {"thumbnail.png", 9000}};

// A batch output of `pairs` items under a fresh temporary directory.
fs::path batch_output(int pairs) {
  const fs::path root = fs::temp_directory_path() / fmt::format("quorvex-manifest-bench-{}-{}", ::getpid(), pairs);
  if (fs::exists(root)) return root;
  std::mt19937_64 rng(pairs);
  std::uniform_real_distribution<double> scale(0.3, 2.0);
  std::string bytes;
  for (int p = 0; p < pairs; ++p) {
    const double s = scale(rng);
    for (const auto& [name, size] : kItemFiles) {
      const fs::path path = root / "attempts" / fmt::format("item-{:06}", p) / name;
      fs::create_directories(path.parent_path());
      bytes.resize(static_cast<std::size_t>(static_cast<double>(size) * s));
      for (char& c : bytes) c = static_cast<char>(rng());
      std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    bytes.resize(static_cast<std::size_t>(250000 * s));
    for (char& c : bytes) c = static_cast<char>(rng());
    fs::create_directories(root / "rows");
    std::ofstream(root / "rows" / fmt::format("{:064}.json", p), std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  return root;
}

void BM_ManifestBuild(benchmark::State& state) {
  const fs::path dir = batch_output(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(manifest::build(dir));
}
BENCHMARK(BM_ManifestBuild)->Arg(1)->Arg(4)->Arg(100)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HashEachFile(benchmark::State& state) {
  const fs::path dir = batch_output(static_cast<int>(state.range(0)));
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  for (auto _ : state)
    ::quorvex::threads::parallel_for_each(0, files.size(), [&](std::size_t i) { benchmark::DoNotOptimize(manifest::hash_file(files[i])); });
}
BENCHMARK(BM_HashEachFile)->Arg(1)->Arg(4)->Arg(100)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

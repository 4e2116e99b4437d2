// Exact top-10 cosine queries: the parallel blocked scan over 1,000,000
// vectors of 512 f32 values (2 GiB), and a full in-memory index query at the
// index's own limit (100,000 rows of 512 values). Counters: the process's
// resident memory against the vectors' own size.
// GCC 12's libstdc++ reports "text" + std::string as an overlapping copy
// (-Wrestrict): a known false positive of that compiler, silenced at <string>.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#include <string>
#pragma GCC diagnostic pop
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <immintrin.h>

#include "general/embedding/embedding.hpp"
#include "json.hpp"
#include "media/search/scan.hpp"
#include "media/search/search.hpp"

namespace {

using namespace quorvex;

double resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return double(resident) * double(::sysconf(_SC_PAGESIZE));
}

// Deterministic pseudo-random values in [-1, 1), filled in parallel.
void fill(std::vector<float>& v, std::uint64_t seed) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, v.size(), 1 << 16), [&](const auto& r) {
    std::uint64_t s = seed ^ (r.begin() * 0x9e3779b97f4a7c15ull);
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      v[i] = float(std::int64_t(s >> 40) - (1ll << 23)) / float(1 << 23);
    }
  });
}

struct Corpus {
  std::size_t rows, dims;
  std::vector<float> values;
  std::vector<double> squares;
  Corpus(std::size_t r, std::size_t d) : rows(r), dims(d), values(r * d), squares(r) {
    fill(values, 42);
    tbb::parallel_for(std::size_t(0), rows, [&](std::size_t i) {
      squares[i] = general::embedding::sum_of_squares(std::span<const float>(values).subspan(i * dims, dims));
    });
  }
};

Corpus& big_corpus() {
  static Corpus corpus(1000000, 512);
  return corpus;
}

// The floor any exact scan meets: one parallel pass that only reads the 2 GiB.
__attribute__((target("avx2"))) std::uint64_t or_of(const float* data, std::size_t first, std::size_t last) {
  __m256i x = _mm256_setzero_si256();
  for (std::size_t i = first; i != last; ++i)
    x = _mm256_or_si256(x, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + 8 * i)));
  return std::uint64_t(_mm256_extract_epi64(x, 0) | _mm256_extract_epi64(x, 3));
}

std::uint64_t read_pass(const float* data, std::size_t n) {
  return tbb::parallel_reduce(
      tbb::blocked_range<std::size_t>(0, n / 8, 1 << 14), std::uint64_t{0},
      [&](const tbb::blocked_range<std::size_t>& r, std::uint64_t acc) { return acc | or_of(data, r.begin(), r.end()); },
      [](std::uint64_t a, std::uint64_t b) { return a | b; });
}

void BM_ReadOnlyFloor_1M_x512(benchmark::State& state) {
  Corpus& corpus = big_corpus();
  for (auto _ : state) benchmark::DoNotOptimize(read_pass(corpus.values.data(), corpus.values.size()));
  state.counters["GB_per_s"] =
      benchmark::Counter(double(corpus.values.size()) * 4 / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReadOnlyFloor_1M_x512)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_ScanTop10_1M_x512(benchmark::State& state) {
  Corpus& corpus = big_corpus();
  std::vector<float> query(corpus.dims);
  fill(query, 7);
  for (auto _ : state) {
    auto hits = media::search::scan::top_k(corpus.values, corpus.squares, corpus.dims, query, 10);
    benchmark::DoNotOptimize(hits);
  }
  const double vector_bytes = double(corpus.values.size()) * 4;
  state.counters["vector_GiB"] = vector_bytes / (1 << 30);
  state.counters["rss_over_vectors"] = resident_bytes() / vector_bytes;
  state.counters["GB_per_s"] = benchmark::Counter(vector_bytes / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ScanTop10_1M_x512)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_IndexQueryTop10_100k_x512(benchmark::State& state) {
  static media::search::Index index = [] {
    json::Value contract = *json::parse(
        R"({"schema":"quorvex-embedding-model.v1","family":"dinov2-small","artifact":{"role":"image","version":"v1",)"
        R"("format":"onnx","url":"https://example.org/image","bytes":10,"sha256":")" + std::string(64, 'a') +
        R"(","license":"Apache-2.0"},"input":"pixel_values","output":"embedding","size":[224,224],)"
        R"("mean":[0.5,0.5,0.5],"std":[0.5,0.5,0.5],"dimensions":512})");
    auto made = media::search::Index::create(contract);
    std::vector<float> values(512 * 100000);
    fill(values, 9);
    for (std::size_t r = 0; r < 100000; ++r)
      (void)made->add_vector("r" + std::to_string(r), std::string(64, 'b'),
                             std::vector<float>(values.begin() + r * 512, values.begin() + (r + 1) * 512));
    return std::move(*made);
  }();
  std::vector<float> query(512);
  fill(query, 3);
  for (auto _ : state) {
    auto record = index.query_vector(query, 10, "image");
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_IndexQueryTop10_100k_x512)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

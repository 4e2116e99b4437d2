// Exact top-10 cosine queries: the parallel blocked scan over 1,000,000
// vectors of 512 f32 values (2 GiB), a full in-memory index query at the
// index's own limit (100,000 rows of 512 values), and a query over a
// segmented snapshot of 200,000 rows of 512 values (every segment file read
// and verified by SHA-256 on each query), on one thread and on eight.
// Counters: the process's resident memory against the vectors' own size.
#include <stdlib.h>
#include <sys/resource.h>
// GCC 12's libstdc++ reports "text" + std::string as an overlapping copy
// (-Wrestrict): a known false positive of that compiler, silenced at <string>.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#include <string>
#pragma GCC diagnostic pop
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include "threads.hpp"

#include <immintrin.h>

#include "general/embedding/embedding.hpp"
#include "general/embedding/parse.hpp"
#include "general/embedding_index.hpp"
#include "general/sha256_lanes.hpp"
#include "localized.hpp"
#include "json.hpp"
#include "media/search/scan.hpp"
#include "media/search/search.hpp"

namespace {

using namespace quorvex;

// The second field of /proc/self/statm is the resident page count, and multiplying it by the page
// size gives bytes. The first field is read only to reach the second. If the file cannot be read,
// both stay zero and the result is 0.
double resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return double(resident) * double(::sysconf(_SC_PAGESIZE));
}

// Adds user and system time over all threads. The seconds and the microseconds are each summed
// separately, and the microsecond total, which may exceed one million, is then scaled and added.
double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Deterministic pseudo-random values in [-1, 1), filled in parallel.
void fill(std::vector<float>& v, std::uint64_t seed) {
  ::quorvex::threads::parallel_for(0, v.size(), 1 << 16, [&](std::size_t first, std::size_t end) {
    // Each chunk starts its own state from the seed and its first index. The values therefore
    // depend only on the seed and the chunk bounds, not on which thread runs a chunk or when.
    std::uint64_t s = seed ^ (first * 0x9e3779b97f4a7c15ull);
    for (std::size_t i = first; i != end; ++i) {
      // Three xorshift steps advance the 64-bit state once per value.
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      // The top 24 bits give 0 to 2^24 - 1. Subtracting 2^23 and dividing by 2^23 maps 0 to -1.0
      // and 2^24 - 1 to just under 1.0, so every value lies in [-1, 1).
      v[i] = float(std::int64_t(s >> 40) - (1ll << 23)) / float(1 << 23);
    }
  });
}

// Holds rows × dims floats, row-major, with squares[i] as row i's sum of squares. Both are
// computed once at construction and handed to the scan together.
struct Corpus {
  std::size_t rows, dims;
  std::vector<float> values;
  std::vector<double> squares;
  Corpus(std::size_t r, std::size_t d) : rows(r), dims(d), values(r * d), squares(r) {
    fill(values, 42);
    ::quorvex::threads::parallel_for_each(0, rows, [&](std::size_t i) {
      squares[i] = general::embedding::sum_of_squares(std::span<const float>(values).subspan(i * dims, dims));
    });
  }
};

// The static is built on the first call, before any timed loop starts. Both scan benchmarks then
// share the same 1,000,000 × 512 floats (2,048,000,000 bytes).
Corpus& big_corpus() {
  static Corpus corpus(1000000, 512);
  return corpus;
}

// The floor any exact scan meets: one parallel pass that only reads the 2 GiB.
__attribute__((target("avx2"))) std::uint64_t or_of(const float* data, std::size_t first, std::size_t last) {
  // Index i counts blocks of eight floats, hence data + 8 * i. OR-ing every load into x makes the
  // result depend on all of them, so no read can be dropped. Two of the four 64-bit lanes are
  // enough for a value to keep.
  __m256i x = _mm256_setzero_si256();
  for (std::size_t i = first; i != last; ++i)
    x = _mm256_or_si256(x, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + 8 * i)));
  return std::uint64_t(_mm256_extract_epi64(x, 0) | _mm256_extract_epi64(x, 3));
}

// Splits the data into n / 8 blocks of 32 bytes, with 16,384 blocks (512 KiB) per chunk. A
// remainder of n % 8 floats is not read, but the corpus has 512,000,000 floats, a multiple of
// eight.
std::uint64_t read_pass(const float* data, std::size_t n) {
  return ::quorvex::threads::parallel_reduce(
      0, n / 8, 1 << 14, std::uint64_t{0},
      [&](std::size_t first, std::size_t end, std::uint64_t acc) { return acc | or_of(data, first, end); },
      [](std::uint64_t a, std::uint64_t b) { return a | b; });
}

// The rate counter multiplies the per-pass bytes, 2.048 GB, by the iteration count and divides by
// the elapsed time.
void BM_ReadOnlyFloor_1M_x512(benchmark::State& state) {
  Corpus& corpus = big_corpus();
  for (auto _ : state) benchmark::DoNotOptimize(read_pass(corpus.values.data(), corpus.values.size()));
  state.counters["GB_per_s"] =
      benchmark::Counter(double(corpus.values.size()) * 4 / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReadOnlyFloor_1M_x512)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_ScanTop10_1M_x512(benchmark::State& state) {
  Corpus& corpus = big_corpus();
  // The query is filled from its own seed and is not normalized.
  std::vector<float> query(corpus.dims);
  fill(query, 7);
  for (auto _ : state) {
    auto hits = media::search::scan::top_k(corpus.values, corpus.squares, corpus.dims, query, 10);
    benchmark::DoNotOptimize(hits);
  }
  // Here 1,000,000 × 512 × 4 = 2,048,000,000 bytes, which is about 1.91 GiB.
  const double vector_bytes = double(corpus.values.size()) * 4;
  state.counters["vector_GiB"] = vector_bytes / (1 << 30);
  // Resident memory is sampled after the loop, so it includes the corpus, its row squares and
  // whatever the scan left resident.
  state.counters["rss_over_vectors"] = resident_bytes() / vector_bytes;
  state.counters["GB_per_s"] = benchmark::Counter(vector_bytes / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ScanTop10_1M_x512)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Builds a model contract whose dimension count is appended as a number. The snapshot manifest
// parses this text twice: once to embed it and once to derive its identity.
std::string contract_text(std::size_t dims) {
  return R"({"schema":"quorvex-embedding-model.v1","family":"dinov2-small","artifact":{"role":"image","version":"v1",)"
         R"("format":"onnx","url":"https://example.org/image","bytes":10,"sha256":")" +
         std::string(64, 'a') +
         R"(","license":"Apache-2.0"},"input":"pixel_values","output":"embedding","size":[224,224],)"
         R"("mean":[0.5,0.5,0.5],"std":[0.5,0.5,0.5],"dimensions":)" +
         std::to_string(dims) + "}";
}

void write_bytes(const std::filesystem::path& p, const void* data, std::size_t n) {
  // Truncates so that rerunning into an existing directory leaves no stale tail.
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(static_cast<const char*>(data), std::streamsize(n));
}

// A segmented snapshot written the way a producer lays one out: rows grouped
// by the first byte of their path's digest, one segment per shard (a shard
// of more than 4,096 rows split), paths ascending; unit vectors of
// pseudo-random values. Removed at exit.
struct SnapshotDir {
  std::filesystem::path dir;
  // Counts the segments written, and also numbers their file names seg-0, seg-1 and so on.
  std::size_t segments = 0;
  SnapshotDir(std::size_t rows, std::size_t dims) {
    // mkdtemp replaces the XXXXXX in this writable array in place and returns it, so the path is
    // taken from the changed name.
    char name[] = "/tmp/quorvex-snapshot-bench-XXXXXX";
    dir = ::mkdtemp(name);
    std::vector<float> values(rows * dims);
    fill(values, 11);
    ::quorvex::threads::parallel_for_each(0, rows, [&](std::size_t r) {
      float* v = values.data() + r * dims;
      double s = 0;
      for (std::size_t j = 0; j < dims; ++j) s += double(v[j]) * double(v[j]);
      const double n = std::sqrt(s);
      for (std::size_t j = 0; j < dims; ++j) v[j] = float(double(v[j]) / n);
    });
    // Maps are ordered, so iterating shards visits digest first bytes in ascending order, and
    // segments are written shard by shard in that order.
    std::map<int, std::vector<std::string>> shards;
    for (std::size_t r = 0; r < rows; ++r) {
      std::string path = "photos/" + std::to_string(r / 1000) + "/img-" + std::to_string(r) + ".jpg";
      localized::Sha256 h;
      h.update(path);
      shards[h.finish()[0]].push_back(std::move(path));
    }
    json::Value list = json::Value::array();
    // Rows of values are handed out in write order, so the vectors of segment k follow those of
    // segment k - 1. The row behind a path is not its number r.
    std::size_t next = 0;  // vectors are handed out in segment order
    for (auto& [shard, paths] : shards) {
      std::sort(paths.begin(), paths.end());
      // 200,000 rows over 256 possible first bytes average about 781 rows per shard. A split into
      // several segments happens only for a shard above 4,096 rows.
      for (std::size_t first = 0; first < paths.size(); first += 4096) {
        const std::size_t n = std::min<std::size_t>(4096, paths.size() - first);
        json::Value rows_value = json::Value::array();
        for (std::size_t i = 0; i < n; ++i) {
          json::Value row = json::Value::object();
          row.push("path", paths[first + i]);
          row.push("encoded_sha256", localized::digest(paths[first + i]));
          rows_value.push_back(std::move(row));
        }
        const std::string metadata = json::write_compact(rows_value);
        const std::string id = "seg-" + std::to_string(segments++);
        write_bytes(dir / (id + ".json"), metadata.data(), metadata.size());
        // The segment's vectors are the floats' in-memory bytes, n × 512 × 4 of them. For a full
        // segment of 4,096 rows that is 8,388,608 bytes.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(values.data() + next * dims);
        const std::size_t size = n * dims * 4;
        write_bytes(dir / (id + ".f32"), bytes, size);
        next += n;
        json::Value seg = json::Value::object();
        seg.push("shard", std::uint64_t(shard));
        seg.push("rows", std::uint64_t(n));
        seg.push("metadata", id + ".json");
        seg.push("metadata_sha256", localized::digest(metadata));
        seg.push("vectors", id + ".f32");
        // The digest covers exactly the bytes just written to the .f32 file.
        seg.push("vectors_sha256", localized::digest(std::span<const std::uint8_t>(bytes, size)));
        list.push_back(std::move(seg));
      }
    }
    json::Value m = json::Value::object();
    m.push("schema", "quorvex-embedding-index.v2");
    // The same contract appears as a JSON value and as the identity of its parsed model. That
    // identity is what queries are later keyed by.
    m.push("model", *json::parse(contract_text(dims)));
    m.push("model_contract_sha256", general::embedding::identity(*general::embedding::parse_model(contract_text(dims))));
    m.push("dimensions", std::uint64_t(dims));
    m.push("vector_encoding", "f32-little-endian-row-major-l2-normalized");
    m.push("rows", std::uint64_t(rows));
    m.push("segments", std::move(list));
    const std::string text = json::write_compact(m);
    write_bytes(dir / "quorvex-embedding-index.v2.json", text.data(), text.size());
  }
  ~SnapshotDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_SnapshotQueryTop10_200k_x512(benchmark::State& state) {
  // Built once, on the first of the two argument runs, and removed by its destructor at exit.
  static SnapshotDir snapshot(200000, 512);
  ::quorvex::threads::Cap limit{int(std::size_t(state.range(0)))};
  // Loading happens outside the timed loop, so only the queries are measured.
  auto index = general::embedding_index::Index::load(snapshot.dir);
  if (!index) {
    state.SkipWithError(index.error().to_string().c_str());
    return;
  }
  std::vector<float> query(512);
  fill(query, 5);
  // Queries name the model by the contract identity the manifest recorded.
  const std::string id = index->manifest.model_contract_sha256;
  const double cpu_before = process_cpu_seconds();
  for (auto _ : state) {
    auto hits = index->query(id, query, 10);
    if (!hits) state.SkipWithError(hits.error().to_string().c_str());
    benchmark::DoNotOptimize(hits);
  }
  // CPU time of all threads per query: on a busy machine the wall time
  // depends on what else runs, this much less.
  state.counters["all_threads_cpu_ms"] =
      (process_cpu_seconds() - cpu_before) * 1e3 / double(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["segments"] = double(snapshot.segments);
  // Each query covers 200,000 × 512 × 4 = 409,600,000 bytes, that is 0.4096 GB.
  state.counters["GB_per_s"] = benchmark::Counter(200000.0 * 512 * 4 / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SnapshotQueryTop10_200k_x512)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The SHA-256 lane kernel alone: every thread hashes its own sixteen
// streams of 32 KiB chunks (cache-resident), as a query's segment groups
// do; on one thread and on eight, to show how the kernel scales when
// every core runs it.
void BM_Sha256Lanes16x32KiB(benchmark::State& state) {
  // The argument, 1 or 8, sets both the thread cap and the number of tasks, each of which hashes
  // its own sixteen streams.
  const std::size_t threads = std::size_t(state.range(0));
  ::quorvex::threads::Cap limit{int(threads)};
  constexpr std::size_t kStreams = 16, kChunk = 32768, kRounds = 64;
  // Here 16 × 32,768 / 4 = 131,072 floats, so the sixteen 32 KiB slices tile the buffer exactly
  // without overlap.
  std::vector<float> data(kStreams * kChunk / 4);
  fill(data, 13);
  const auto* base = reinterpret_cast<const std::uint8_t*>(data.data());
  for (auto _ : state) {
    ::quorvex::threads::parallel_for_each(0, threads, [&](std::size_t) {
      general::sha256_lanes::Streams streams(kStreams);
      std::vector<std::span<const std::uint8_t>> pieces(kStreams);
      for (std::size_t i = 0; i < kStreams; ++i) pieces[i] = std::span<const std::uint8_t>(base + i * kChunk, kChunk);
      // Each round feeds the same sixteen pieces again, so every stream hashes 64 × 32 KiB = 2
      // MiB.
      for (std::size_t r = 0; r < kRounds; ++r) streams.update(pieces);
      benchmark::DoNotOptimize(streams.finish(0));
    });
  }
  // Bytes per iteration are threads × 16 × 32,768 × 64: 33,554,432 on one thread and 268,435,456
  // on eight.
  state.counters["GB_per_s"] = benchmark::Counter(double(threads * kStreams * kChunk * kRounds) / 1e9,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Sha256Lanes16x32KiB)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IndexQueryTop10_100k_x512(benchmark::State& state) {
  // The immediately invoked lambda runs once, on the first call, so building 100,000 rows stays
  // outside the timing.
  static media::search::Index index = [] {
    json::Value contract = *json::parse(
        R"({"schema":"quorvex-embedding-model.v1","family":"dinov2-small","artifact":{"role":"image","version":"v1",)"
        R"("format":"onnx","url":"https://example.org/image","bytes":10,"sha256":")" + std::string(64, 'a') +
        R"(","license":"Apache-2.0"},"input":"pixel_values","output":"embedding","size":[224,224],)"
        R"("mean":[0.5,0.5,0.5],"std":[0.5,0.5,0.5],"dimensions":512})");
    auto made = media::search::Index::create(contract);
    std::vector<float> values(512 * 100000);
    fill(values, 9);
    // Row names are r0 to r99999, made by inserting 'r' before the number. Each row is a fresh
    // 512-float copy of its slice of values.
    for (std::size_t r = 0; r < 100000; ++r)
      (void)made->add_vector(std::to_string(r).insert(0, 1, 'r'), std::string(64, 'b'),
                             std::vector<float>(values.begin() + r * 512, values.begin() + (r + 1) * 512));
    return std::move(*made);
  }();
  std::vector<float> query(512);
  fill(query, 3);
  for (auto _ : state) {
    // Each query asks for the top 10 under the "image" role, over every row in memory.
    auto record = index.query_vector(query, 10, "image");
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_IndexQueryTop10_100k_x512)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

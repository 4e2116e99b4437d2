// What the shared pool costs per parallel call: a pass over a page's rows
// whose body is nearly free (the overhead alone), and a run of such passes
// one right after another, as the stages of a comparison make them.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <vector>

#include "threads.hpp"

namespace {

using namespace quorvex;

// One pass over `rows` rows with a body that touches one value per row.
void BM_PassOverhead(benchmark::State& state) {
  const int threads = int(state.range(0));
  const std::size_t rows = std::size_t(state.range(1));
  threads::prepare();
  threads::Cap limit{threads};
  std::vector<float> values(rows, 1.0f);
  for (auto _ : state) {
    threads::parallel_for(0, rows, 1, [&](std::size_t first, std::size_t last) {
      for (std::size_t i = first; i < last; ++i) values[i] = values[i] * 0.5f + 0.5f;
    });
    benchmark::DoNotOptimize(values.data());
  }
  state.counters["threads"] = threads;
}

// A reduction over a page's rows, which every summary of a map is.
void BM_ReduceOverhead(benchmark::State& state) {
  const int threads = int(state.range(0));
  threads::prepare();
  threads::Cap limit{threads};
  std::vector<float> values(800, 1.0f);
  for (auto _ : state) {
    const double total = threads::parallel_reduce(
        std::size_t{0}, values.size(), std::size_t{8}, 0.0,
        [&](std::size_t first, std::size_t last, double sum) {
          for (std::size_t i = first; i < last; ++i) sum += values[i];
          return sum;
        },
        [](double a, double b) { return a + b; });
    benchmark::DoNotOptimize(total);
  }
}

// Two calls side by side, each with a nested pass.
void BM_InvokeOverhead(benchmark::State& state) {
  const int threads = int(state.range(0));
  threads::prepare();
  threads::Cap limit{threads};
  std::atomic<std::size_t> count{0};
  for (auto _ : state) {
    const auto nested = [&] {
      threads::parallel_for(0, 64, 1, [&](std::size_t first, std::size_t last) {
        count.fetch_add(last - first, std::memory_order_relaxed);
      });
    };
    threads::parallel_invoke(nested, nested);
  }
  benchmark::DoNotOptimize(count.load());
}

}  // namespace

BENCHMARK(BM_PassOverhead)->ArgsProduct({{1, 2, 4, 8}, {64, 800}})->ArgNames({"threads", "rows"})->UseRealTime();
BENCHMARK(BM_ReduceOverhead)->Arg(1)->Arg(4)->Arg(8)->ArgName("threads")->UseRealTime();
BENCHMARK(BM_InvokeOverhead)->Arg(1)->Arg(4)->Arg(8)->ArgName("threads")->UseRealTime();

/*
 * Times glob matching: three patterns of stars, recursive `**` and braces against 10,000-character
 * names, and one ordinary capture path. The pathological globs are compiled once before the loop,
 * so only matching is timed; the typical glob is compiled inside the loop.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "config/glob.hpp"

namespace {

// A 10,000-character name against patterns that make backtracking matchers
// explode; the automaton answers in time linear in the name.
void BM_PathologicalStars(benchmark::State& state) {
  const std::string name(10000, 'a');
  // The name holds no `b`, so the match can only fail.
  auto glob = quorvex::config::compile_glob("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b");
  for (auto _ : state) benchmark::DoNotOptimize(glob->matches(name));
}
BENCHMARK(BM_PathologicalStars)->Unit(benchmark::kMicrosecond);

void BM_PathologicalRecursive(benchmark::State& state) {
  std::string name;
  while (name.size() < 10000) name += "a/";
  auto glob = quorvex::config::compile_glob("**/a/**/a/**/a/**/a/**/a/**/a/**/b");
  for (auto _ : state) benchmark::DoNotOptimize(glob->matches(name));
}
BENCHMARK(BM_PathologicalRecursive)->Unit(benchmark::kMicrosecond);

void BM_PathologicalBraces(benchmark::State& state) {
  const std::string name(10000, 'a');
  auto glob = quorvex::config::compile_glob("{a,aa,*a}{a,aa,*a}{a,aa,*a}{a,aa,*a}{a,aa,*a}b");
  for (auto _ : state) benchmark::DoNotOptimize(glob->matches(name));
}
BENCHMARK(BM_PathologicalBraces)->Unit(benchmark::kMicrosecond);

void BM_TypicalCaptureName(benchmark::State& state) {
  const std::string name = "scenes/forest/frame_0042.png";
  for (auto _ : state) {
    // Compiled on each pass, so its cost is counted too.
    auto glob = quorvex::config::compile_glob("scenes/**/frame_*.{png,exr}");
    benchmark::DoNotOptimize(glob->matches(name));
  }
}
BENCHMARK(BM_TypicalCaptureName);

}  // namespace

// Parsing and re-writing a generated 10 MiB JSON document.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "json.hpp"

namespace json = quorvex::json;

namespace {

// A report-like document: entries with names, paths, numbers of every kind,
// nested records and lists, spread over lines with indentation.
const std::string& document() {
  // The document is built once, on the first call, from the fixed seed 7, so every benchmark in
  // every run sees the same bytes and no timed loop pays for the build.
  static const std::string doc = [] {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::string s = "{\n  \"schema\": \"quorvex-report.v1\",\n  \"entries\": [\n";
    // The size is checked before each entry, so the loop stops at the first entry that takes the
    // text past 10 MiB (10,485,760 bytes); the document ends slightly larger than that once the
    // closing lines are added.
    for (int i = 0; s.size() < 10u * 1024 * 1024; ++i) {
      // A separator goes before every entry but the first, which keeps the array valid JSON.
      if (i) s += ",\n";
      s += fmt::format(
          "    {{\"name\": \"captures/scene_{}/frame \\u00e9.png\", \"status\": \"pass\", \"value\": {}, "
          "\"pixels\": {}, \"offset\": -{}, \"metrics\": {{\"mean\": {}, \"p95\": {}, \"max\": {}}}, "
          "\"hotspots\": [",
          i, json::text::json_number(unit(rng)), rng() % 100000000, rng() % 1000, json::text::json_number(unit(rng)),
          json::text::json_number(unit(rng) * 1e-7), json::text::json_number(unit(rng) * 1e20));
      // Four hotspots per entry, each holding two integers below 4096 and one fraction.
      for (int k = 0; k < 4; ++k) {
        if (k) s += ", ";
        s += fmt::format("[{}, {}, {}]", rng() % 4096, rng() % 4096, json::text::json_number(unit(rng)));
      }
      s += "], \"warnings\": [\"capture is all black\", null, true, false]}";
    }
    // Closes the "entries" array and the top-level object.
    s += "\n  ]\n}\n";
    return s;
  }();
  return doc;
}

void BM_Parse(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto v = json::parse(doc);
    // A failed parse reports the parser's own message and marks the run as failed, so a broken
    // document is not reported as a fast parse.
    if (!v) state.SkipWithError(v.error().to_string().c_str());
    benchmark::DoNotOptimize(v);
  }
  // Throughput is the input size times the iteration count. For example, 50 iterations over about
  // 10.5 MB are reported as roughly 525 MB processed.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

// The two members that name a document, the rest checked only.
void BM_ParseMembers(benchmark::State& state) {
  const std::string& doc = document();
  // Of these two keys, only "schema" occurs in the generated document; "report_id" appears nowhere
  // in it.
  static constexpr std::string_view kKeys[] = {"schema", "report_id"};
  for (auto _ : state) {
    auto v = json::parse_members(doc, kKeys);
    if (!v) state.SkipWithError(v.error().to_string().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_ParseMembers)->Unit(benchmark::kMillisecond);

void BM_UniqueCheck(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto st = json::check_unique_keys(doc);
    if (!st) state.SkipWithError(st.error().to_string().c_str());
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_UniqueCheck)->Unit(benchmark::kMillisecond);

// Writes the parsed document with one of the writers, counting output bytes.
void write_document(benchmark::State& state, std::string (*writer)(const json::Value&)) {
  // The document is parsed once, outside the timed loop, so only writing is measured; .value()
  // needs the parse to succeed.
  const auto v = json::parse(document()).value();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = writer(v);
    // Every iteration writes the same value, so the last output size times the iteration count
    // gives the total bytes written.
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void BM_WriteCompact(benchmark::State& state) { write_document(state, &json::write_compact); }
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond);

void BM_WritePretty(benchmark::State& state) { write_document(state, &json::write_pretty); }
BENCHMARK(BM_WritePretty)->Unit(benchmark::kMillisecond);

void BM_WriteCanonical(benchmark::State& state) { write_document(state, &json::write_canonical); }
BENCHMARK(BM_WriteCanonical)->Unit(benchmark::kMillisecond);

// A pretty report section as the run writes it: most of its bytes are pixel
// runs, short integer pairs on indented lines.
struct Runs {
  // Each element is a pair: a start position and a length.
  std::vector<std::array<uint32_t, 2>> runs;
};
// Gives a visitor of type V the record's name and its one field; the key "runs" matches the key
// runs_document writes.
template <class V>
void describe(V& v, Runs& r) {
  v.name("Runs");
  v.field("runs", r.runs);
}

const std::string& runs_document() {
  static const std::string doc = [] {
    std::mt19937_64 rng(11);
    json::Value runs = json::Value::array();
    uint64_t at = 0;
    for (int i = 0; i < 40000; ++i) {
      // The start grows by 1 to 2000 on each step, so starts strictly increase. After 40000 steps
      // the start is at most 80,000,000, which still fits the uint32_t pairs of Runs.
      at += 1 + rng() % 2000;
      json::Array pair;
      pair.push_back(json::Value(at));
      pair.push_back(json::Value(1 + rng() % 40));
      runs.push_back(json::Value(std::move(pair)));
    }
    json::Value doc = json::Value::object();
    doc.insert("runs", std::move(runs));
    // The text comes from write_pretty, so its layout matches what the pretty writer produces.
    return json::write_pretty(doc);
  }();
  return doc;
}

void BM_RunsParse(benchmark::State& state) {
  const std::string& doc = runs_document();
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(doc));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_RunsParse)->Unit(benchmark::kMillisecond);

// The record read and the duplicate-key check, as two walks and as one.
void BM_RunsReadThenCheck(benchmark::State& state) {
  const std::string& doc = runs_document();
  for (auto _ : state) {
    // Two separate walks over the whole text: first the duplicate-key check, then the typed read.
    benchmark::DoNotOptimize(json::check_unique_keys(doc));
    benchmark::DoNotOptimize(json::from_text<Runs>(doc));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_RunsReadThenCheck)->Unit(benchmark::kMillisecond);

void BM_RunsReadChecked(benchmark::State& state) {
  const std::string& doc = runs_document();
  for (auto _ : state) {
    Runs out;
    // out is made inside the loop, so every iteration reads into a newly constructed record.
    benchmark::DoNotOptimize(json::from_text_unique(doc, out));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_RunsReadChecked)->Unit(benchmark::kMillisecond);

void BM_RunsWritePretty(benchmark::State& state) {
  const auto v = json::parse(runs_document()).value();
  for (auto _ : state) benchmark::DoNotOptimize(json::write_pretty(v));
  // Throughput is counted in the size of the pretty text the value was parsed from.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(runs_document().size()));
}
BENCHMARK(BM_RunsWritePretty)->Unit(benchmark::kMillisecond);

}  // namespace

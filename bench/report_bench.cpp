// The report of a 1000-pair run, each entry with hotspots, regions and
// warnings: the file form (value conversion and pretty print), the page form
// (declaration-order compact text), reading the file text back, and the
// report identity.
#include <benchmark/benchmark.h>

#include "evidence/case.hpp"
#include "json.hpp"
#include "report/report.hpp"

namespace {

using namespace quorvex;

// Every entry has identical contents except its name and value, so the cost grows with the entry
// count rather than with varied data.
report::Report large_report(int entries) {
  report::Report r;
  // A fixed timestamp keeps the written text the same in every run.
  r.generated_at_unix = 1700000000;
  r.baseline_dir = "baseline";
  r.capture_dir = "capture";
  for (int i = 0; i < entries; ++i) {
    auto e = report::Entry::start("shots/frame-" + std::to_string(i) + ".png", report::Metric::P95, 0.05);
    e.status = report::Status::Pass;
    // Values step by 0.001, for example 0.25 at entry 250.
    e.value = 0.001 * i;
    e.metrics = report::Metrics{0.01, 0.9, 0.001, 0.04, 0.2, 0.03, 0.001, 1920, 1080};
    e.properties = report::Properties{false, false, 0.42f, 0.0f, 1.0f, 0, 0, 0};
    e.baseline_properties = e.properties;
    for (int h = 0; h < 5; ++h) {
      report::Hotspot hs;
      // Two runs of 40 pixels on consecutive 1920-pixel rows, 80 pixels in all, which matches
      // area_px.
      hs.pixel_runs = {{static_cast<uint32_t>(h * 1920), 40}, {static_cast<uint32_t>(h * 1920 + 1920), 40}};
      hs.rect_px = {0, static_cast<uint32_t>(h), 40, 2};
      // Fractions are the pixel rectangle divided by 1920 and 1080; for h = 3 the top is 3 / 1080,
      // about 0.00278.
      hs.rect_frac = {0.0, h / 1080.0, 40 / 1920.0, 2 / 1080.0};
      hs.area_px = 80;
      hs.area_frac = 80 / (1920.0 * 1080.0);
      hs.mean_flip = 0.3;
      hs.max_flip = 0.9;
      hs.share_of_total_error = 0.1;
      hs.position = "top-left";
      e.hotspots.push_back(hs);
    }
    report::RegionResult region;
    region.name = "logo";
    region.rect_px = {10, 10, 100, 50};
    region.value = 0.01;
    // The region copies the entry's metrics, which were set just above.
    region.metrics = *e.metrics;
    e.regions.push_back(region);
    e.warnings = {"capture is darker than its baseline"};
    // 64 characters, the length of a hex SHA-256 digest.
    e.baseline_sha256 = std::string(64, 'a');
    e.capture_sha256 = std::string(64, 'b');
    r.entries.push_back(std::move(e));
  }
  // Totals are counted after all entries are added, so they cover every one of them.
  r.totals = report::Totals::count(r.entries);
  return r;
}

const report::Report& fixture() {
  // Built once on first use; every benchmark reads the same 1000-entry report.
  static const report::Report r = large_report(1000);
  return r;
}

void BM_ReportFileForm(benchmark::State& state) {
  for (auto _ : state) {
    // Both the value conversion and the pretty print are inside the timed loop.
    auto text = json::write_pretty(fixture().to_value());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ReportFileForm)->Unit(benchmark::kMillisecond);

void BM_ReportPageForm(benchmark::State& state) {
  for (auto _ : state) {
    auto text = fixture().to_compact();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ReportPageForm)->Unit(benchmark::kMillisecond);

void BM_ReportReadText(benchmark::State& state) {
  // The text is written once, outside the loop, so only reading it back is timed.
  const std::string text = json::write_pretty(fixture().to_value());
  for (auto _ : state) {
    auto r = report::Report::deserialize(text);
    benchmark::DoNotOptimize(r);
  }
  // Bytes read are the text size times the iteration count.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReportReadText)->Unit(benchmark::kMillisecond);

void BM_ReportIdentity(benchmark::State& state) {
  for (auto _ : state) {
    auto id = evidence::case_::Measurement::report_identity(fixture());
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_ReportIdentity)->Unit(benchmark::kMillisecond);

}  // namespace

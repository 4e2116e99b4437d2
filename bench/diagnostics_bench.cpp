// `diagnose` of a 1920 x 1080 8-bit pair whose capture is shifted and
// brightened, with and without writing the diagnostic images; and its
// costliest pieces on their own: the shift estimate (one and both directions),
// one alias test and the resampling that undoes a shift.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

#include <unistd.h>

#include "threads.hpp"

#include "diagnostics/diagnostics.hpp"
#include "diagnostics/fft.hpp"
#include "diagnostics/planes.hpp"
#include "diagnostics/motion.hpp"
#include "diagnostics/shift.hpp"
#include "diagnostics/signed.hpp"
#include "diagnostics/tone.hpp"
#include "hotspots.hpp"

namespace {

using namespace quorvex;

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;

// A textured render-like frame: smooth waves, a disc and fine noise.
double scene(double x, double y) {
  const double waves = 0.5 + 0.18 * std::sin(0.031 * x + 0.017 * y) + 0.12 * std::sin(0.113 * x - 0.071 * y + 1.3) +
                       0.07 * std::sin(0.29 * x + 0.23 * y + 0.4);
  const bool disc = (x - 900) * (x - 900) + (y - 520) * (y - 520) < 180 * 180;
  return disc ? 0.85 - 0.2 * waves : waves;
}

struct Fixture {
  image::RgbaImage baseline{kWidth, kHeight};
  image::RgbaImage capture{kWidth, kHeight};
  compare::Comparison comparison;
  std::vector<report::Hotspot> hotspots;

  Fixture() {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> noise(-0.01, 0.01);
    for (uint32_t y = 0; y < kHeight; ++y)
      for (uint32_t x = 0; x < kWidth; ++x) {
        const size_t i = (size_t(y) * kWidth + x) * 4;
        const double b = scene(x, y) + noise(rng);
        const double c = 1.08 * scene(x - 2.0, y - 1.0) + noise(rng);  // moved and brighter
        for (int k = 0; k < 3; ++k) {
          baseline.data[i + k] = uint8_t(std::lround(std::clamp(b * (0.9 + 0.05 * k), 0.0, 1.0) * 255));
          capture.data[i + k] = uint8_t(std::lround(std::clamp(c * (0.9 + 0.05 * k), 0.0, 1.0) * 255));
        }
        baseline.data[i + 3] = capture.data[i + 3] = 255;
      }
    comparison = compare::compare_rgba(capture, baseline, compare::HdrConfig{}).value();
    hotspots = hotspots::find_hotspots(comparison.map, std::nullopt, kWidth, kHeight, {});
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_Diagnose(benchmark::State& state) {
  const Fixture& f = fixture();
  const bool images = state.range(0) != 0;
  const auto dir = std::filesystem::temp_directory_path() / "quorvex-diagnostics-bench";
  diagnostics::DiagnoseInput in{.baseline = f.baseline, .capture = f.capture, .comparison = f.comparison,
                                .entry_hotspots = f.hotspots};
  if (images) {
    in.output_dir = dir;
    in.image_dir = "bench.png.d";
  }
  for (auto _ : state) {
    auto r = diagnostics::diagnose(in);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    benchmark::DoNotOptimize(r);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_Diagnose)->Arg(0)->Arg(1)->ArgNames({"images"})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EstimateShift(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(diagnostics::estimate_shift(f.baseline, f.capture, std::nullopt));
}
BENCHMARK(BM_EstimateShift)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both directions, as the diagnosis takes them.
void BM_EstimateShifts(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state)
    benchmark::DoNotOptimize(diagnostics::estimate_shifts(f.baseline, f.capture, std::nullopt, true, true));
}
BENCHMARK(BM_EstimateShifts)->Unit(benchmark::kMillisecond)->UseRealTime();
// The same on one thread: its CPU time, as a loaded batch pays it.
void BM_EstimateShiftsOneThread(benchmark::State& state) {
  ::quorvex::threads::Cap one{1};
  BM_EstimateShifts(state);
}
BENCHMARK(BM_EstimateShiftsOneThread)->Unit(benchmark::kMillisecond);

void BM_PeriodicAlias(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(diagnostics::motion::periodic_alias(f.baseline));
}
BENCHMARK(BM_PeriodicAlias)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShiftCapture(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(diagnostics::shift_capture(f.capture, 2.37, -1.18));
}
BENCHMARK(BM_ShiftCapture)->Unit(benchmark::kMillisecond)->UseRealTime();

// The kernels of the shift estimate on their own: the two-dimensional
// transform of a 1024 x 1024 grid (the lower 400 rows zero, as a spectrum of
// a 1024 x 624 plane leaves them), one correlation of two 1024 x 624 planes
// and the luma plane of a page-like frame, whole and at a factor of 2.
void BM_Fft2(benchmark::State& state) {
  constexpr size_t kSide = 1024, kRows = 624;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  diagnostics::Grid src(kSide * kSide);
  for (size_t i = 0; i < kRows * kSide; ++i) src[i] = diagnostics::Cf{u(rng), u(rng)};
  diagnostics::FftPlanCache plans;
  diagnostics::Grid g;
  for (auto _ : state) {
    g = src;
    diagnostics::fft2(plans, g, kSide, kSide, diagnostics::Direction::Forward, kRows);
    benchmark::DoNotOptimize(g.data());
  }
}
BENCHMARK(BM_Fft2)->Unit(benchmark::kMillisecond)->UseRealTime();
// The same on one thread: its CPU time, as a loaded batch pays it.
void BM_Fft2OneThread(benchmark::State& state) {
  ::quorvex::threads::Cap one{1};
  BM_Fft2(state);
}
BENCHMARK(BM_Fft2OneThread)->Unit(benchmark::kMillisecond);

// The transform the shift estimate now uses for the same plane: the real
// rows (624 of them) two at a time and the half grid's columns, then back
// to the real surface (as a correlation reads it).
void BM_RealFft2(benchmark::State& state) {
  constexpr size_t kSide = 1024, kRows = 624;
  const size_t hw = diagnostics::half_width(kSide);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  diagnostics::Grid src(hw * kSide);
  for (size_t y = 0; y < kRows; ++y)
    for (size_t x = 0; x < kSide; ++x) reinterpret_cast<float*>(src.data() + y * hw)[x] = u(rng);
  diagnostics::FftPlanCache plans;
  diagnostics::Grid g;
  for (auto _ : state) {
    g = src;
    diagnostics::real_fft2(plans, g, kSide, kSide, kRows);
    if (state.range(0) == 1)
      diagnostics::real_inverse_fft2(plans, g, kSide, kSide, [](size_t, const float* row) { benchmark::DoNotOptimize(row); });
    benchmark::DoNotOptimize(g.data());
  }
}
BENCHMARK(BM_RealFft2)->Arg(0)->Arg(1)->ArgNames({"and_back"})->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_RealFft2OneThread(benchmark::State& state) {
  ::quorvex::threads::Cap one{1};
  BM_RealFft2(state);
}
BENCHMARK(BM_RealFft2OneThread)->Arg(0)->Arg(1)->ArgNames({"and_back"})->Unit(benchmark::kMillisecond);
// The complex forward and inverse of the same grid, for comparison.
void BM_Fft2AndBackOneThread(benchmark::State& state) {
  ::quorvex::threads::Cap one{1};
  constexpr size_t kSide = 1024, kRows = 624;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  diagnostics::Grid src(kSide * kSide);
  for (size_t i = 0; i < kRows * kSide; ++i) src[i] = diagnostics::Cf{u(rng), 0.0f};
  diagnostics::FftPlanCache plans;
  diagnostics::Grid g;
  for (auto _ : state) {
    g = src;
    diagnostics::fft2(plans, g, kSide, kSide, diagnostics::Direction::Forward, kRows);
    diagnostics::fft2(plans, g, kSide, kSide, diagnostics::Direction::Inverse);
    benchmark::DoNotOptimize(g.data());
  }
}
BENCHMARK(BM_Fft2AndBackOneThread)->Unit(benchmark::kMillisecond);

// The column transform of one block of 1024-sample columns, in each form
// this CPU runs (0 plain, 1 AVX2).
void BM_RunBlocks(benchmark::State& state) {
  const auto form = static_cast<diagnostics::FftForm>(state.range(0));
  if (!diagnostics::fft_form_available(form)) return state.SkipWithError("form not available");
  const diagnostics::FftPlan plan(1024, diagnostics::Direction::Forward);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<diagnostics::Cf> block(1024 * diagnostics::FftPlan::kBlock);
  for (auto& c : block) c = diagnostics::Cf{u(rng), u(rng)};
  for (auto _ : state) {
    plan.run_blocks(block.data(), form);
    benchmark::DoNotOptimize(block.data());
  }
}
BENCHMARK(BM_RunBlocks)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// |z| of a 1024 x 1024 cross-power spectrum, as the correlation takes it,
// against the plain std::hypot loop it replaces.
diagnostics::Grid random_spectrum() {
  std::mt19937 rng(4);
  std::normal_distribution<float> u(0.0f, 30.0f);
  diagnostics::Grid g(size_t(1024) * 1024);
  for (auto& c : g) c = diagnostics::Cf{u(rng), u(rng)};
  return g;
}
void BM_Magnitudes(benchmark::State& state) {
  const auto g = random_spectrum();
  std::vector<float> out(g.size());
  for (auto _ : state) {
    diagnostics::magnitudes(g.data(), out.data(), g.size());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Magnitudes)->Unit(benchmark::kMillisecond);
void BM_MagnitudesPlainHypot(benchmark::State& state) {
  const auto g = random_spectrum();
  std::vector<float> out(g.size());
  for (auto _ : state) {
    for (size_t k = 0; k < g.size(); ++k) out[k] = std::hypot(g[k].re, g[k].im);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_MagnitudesPlainHypot)->Unit(benchmark::kMillisecond);

void BM_PhaseCorrelate(benchmark::State& state) {
  const Fixture& f = fixture();
  const auto a = diagnostics::luma_plane(f.baseline, 0, 0, 1024, 624, 1, std::nullopt);
  const auto b = diagnostics::luma_plane(f.capture, 0, 0, 1024, 624, 1, std::nullopt);
  for (auto _ : state) benchmark::DoNotOptimize(diagnostics::phase_correlate(a.values, b.values, 1024, 624));
}
BENCHMARK(BM_PhaseCorrelate)->Unit(benchmark::kMillisecond)->UseRealTime();

// A page-like frame: flat background and panels, lines of dark strokes with
// a grey edge, so most pixels repeat their left neighbour.
const image::RgbaImage& page() {
  static const image::RgbaImage img = [] {
    image::RgbaImage p(kWidth, kHeight);
    for (uint32_t y = 0; y < kHeight; ++y)
      for (uint32_t x = 0; x < kWidth; ++x) {
        uint8_t* px = p.data.data() + (size_t(y) * kWidth + x) * 4;
        const bool panel = x > 1300 && y > 200 && y < 700;
        const bool line = y % 24 < 14 && x > 100 && x < 1200;
        const uint32_t glyph = (x / 3 + y * 7) % 9;
        uint8_t v = panel ? 236 : 255;
        if (line && glyph < 2) v = 30;
        if (line && glyph == 2) v = 150;
        px[0] = v;
        px[1] = v;
        px[2] = uint8_t(std::min(255, v + 10));
        px[3] = 255;
      }
    return p;
  }();
  return img;
}

void BM_LumaPlane(benchmark::State& state) {
  const size_t step = static_cast<size_t>(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(diagnostics::luma_plane(page(), 0, 0, kWidth, kHeight, step, std::nullopt));
}
BENCHMARK(BM_LumaPlane)->Arg(1)->Arg(2)->ArgNames({"step"})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// ---- the diagnosis's pixel kernels, one thread each ------------------------

namespace {

using namespace quorvex;

// The kernels' own cost: the thread pool is held to one thread.
struct OneThread {
  ::quorvex::threads::Cap limit{1};
};

void BM_ShiftCaptureOneThread(benchmark::State& state) {
  const Fixture& f = fixture();
  OneThread one;
  for (auto _ : state) benchmark::DoNotOptimize(diagnostics::shift_capture(f.capture, 2.37, -1.18));
}
BENCHMARK(BM_ShiftCaptureOneThread)->Unit(benchmark::kMillisecond);

void BM_SignedDifference(benchmark::State& state) {
  const Fixture& f = fixture();
  OneThread one;
  diagnostics::DiagnoseInput in{.baseline = f.baseline, .capture = f.capture, .comparison = f.comparison,
                                .entry_hotspots = f.hotspots};
  for (auto _ : state) benchmark::DoNotOptimize(diagnostics::signed_difference(in, std::nullopt));
}
BENCHMARK(BM_SignedDifference)->Unit(benchmark::kMillisecond);

// The same with its image drawn, encoded and written.
void BM_SignedDifferenceImage(benchmark::State& state) {
  const Fixture& f = fixture();
  OneThread one;
  const std::filesystem::path out =
      std::filesystem::temp_directory_path() / ("quorvex-signed-bench-" + std::to_string(::getpid()));
  diagnostics::DiagnoseInput in{.baseline = f.baseline, .capture = f.capture, .comparison = f.comparison,
                                .entry_hotspots = f.hotspots, .output_dir = out, .image_dir = "bench.d"};
  for (auto _ : state) benchmark::DoNotOptimize(diagnostics::signed_difference(in, std::nullopt));
  std::filesystem::remove_all(out);
}
BENCHMARK(BM_SignedDifferenceImage)->Unit(benchmark::kMillisecond);

void BM_FitTone(benchmark::State& state) {
  const Fixture& f = fixture();
  OneThread one;
  for (auto _ : state) benchmark::DoNotOptimize(diagnostics::fit_tone(f.baseline, f.capture, std::nullopt));
}
BENCHMARK(BM_FitTone)->Unit(benchmark::kMillisecond);

// The fit on the fixture's pair made translucent (1: every capture pixel at
// alpha 200), or HDR on both sides (2: the pixels' linear values as samples).
void BM_FitToneOtherPixels(benchmark::State& state) {
  const Fixture& f = fixture();
  OneThread one;
  image::RgbaImage translucent = f.capture;
  for (size_t i = 0; i < translucent.pixels(); ++i) translucent.data[i * 4 + 3] = 200;
  const auto as_hdr = [](const image::RgbaImage& img) {
    hdr::HdrImage h;
    h.width = img.width;
    h.height = img.height;
    h.samples.resize(img.pixels() * 3);
    for (size_t i = 0; i < img.pixels(); ++i)
      for (size_t c = 0; c < 3; ++c) h.samples[i * 3 + c] = diagnostics::srgb_lut()[img.data[i * 4 + c]];
    return h;
  };
  const hdr::HdrImage base_hdr = as_hdr(f.baseline), cap_hdr = as_hdr(f.capture);
  for (auto _ : state) {
    if (state.range(0) == 1) benchmark::DoNotOptimize(diagnostics::fit_tone(f.baseline, translucent, std::nullopt));
    else benchmark::DoNotOptimize(diagnostics::fit_tone(base_hdr, cap_hdr, std::nullopt));
  }
}
BENCHMARK(BM_FitToneOtherPixels)->Arg(1)->Arg(2)->ArgNames({"kind"})->Unit(benchmark::kMillisecond);

// One channel's robust fit on 250 000 pairs: noisy (0), or as a page gives
// them (1), most pairs one of a few colours, some antialiased, few noisy.
void BM_RobustFit(benchmark::State& state) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(0.01f, 0.95f), noise(-0.02f, 0.02f);
  std::vector<std::pair<float, float>> pairs(250000);
  const float page[] = {0.913f, 0.913f, 0.913f, 0.913f, 0.913f, 0.913f, 0.0513f, 0.2140f, 0.6038f};
  for (auto& [b, v] : pairs) {
    if (state.range(0) == 0) {
      b = u(rng);
      v = std::clamp(1.07f * b + 0.01f + noise(rng), 0.001f, 0.998f);
      continue;
    }
    const uint32_t r = rng() % 100;
    b = r < 85 ? page[rng() % 9] : u(rng);
    v = r < 97 ? b : std::clamp(b + noise(rng), 0.001f, 0.998f);
  }
  for (auto _ : state) benchmark::DoNotOptimize(diagnostics::robust_fit(pairs));
}
BENCHMARK(BM_RobustFit)->Arg(0)->Arg(1)->ArgNames({"page"})->Unit(benchmark::kMillisecond);

void BM_TextureRank(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(diagnostics::motion::texture_rank(f.baseline));
}
BENCHMARK(BM_TextureRank)->Unit(benchmark::kMillisecond);

void BM_PeriodicAliasOneThread(benchmark::State& state) {
  const Fixture& f = fixture();
  OneThread one;
  for (auto _ : state) benchmark::DoNotOptimize(diagnostics::motion::periodic_alias(f.baseline));
}
BENCHMARK(BM_PeriodicAliasOneThread)->Unit(benchmark::kMillisecond);

}  // namespace

// ---- a real 1280 x 800 page capture pair, one thread -------------------------
// The pair is read from QUORVEX_PAGE_PAIR (a directory holding R/072.png, the
// baseline, and S/072.png, the capture; default /tmp/p072); without it these
// benchmarks are skipped.

#include "image/codec.hpp"

namespace {

using namespace quorvex;

struct PagePair {
  image::RgbaImage baseline, capture;
  bool ok = false;
  PagePair() {
    const char* env = std::getenv("QUORVEX_PAGE_PAIR");
    const std::filesystem::path dir = env ? env : "/tmp/p072";
    auto b = image::open(dir / "R" / "072.png");
    auto c = image::open(dir / "S" / "072.png");
    if (!b || !c) return;
    baseline = image::to_rgba8(*b);
    capture = image::to_rgba8(*c);
    ok = baseline.width == capture.width && baseline.height == capture.height;
  }
};

const PagePair& page_pair() {
  static const PagePair p;
  return p;
}

void BM_PageLumaPlane(benchmark::State& state) {
  const PagePair& p = page_pair();
  if (!p.ok) return state.SkipWithError("no page pair");
  ::quorvex::threads::Cap one{1};
  const size_t f = static_cast<size_t>(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(
        diagnostics::luma_plane(p.capture, 0, 0, p.capture.width, p.capture.height, f, std::nullopt));
}
BENCHMARK(BM_PageLumaPlane)->Arg(1)->Arg(2)->ArgNames({"f"})->Unit(benchmark::kMicrosecond);

void BM_PageSignedDifference(benchmark::State& state) {
  const PagePair& p = page_pair();
  if (!p.ok) return state.SkipWithError("no page pair");
  ::quorvex::threads::Cap one{1};
  compare::Comparison comparison;
  const std::filesystem::path out =
      std::filesystem::temp_directory_path() / ("quorvex-page-signed-bench-" + std::to_string(::getpid()));
  diagnostics::DiagnoseInput in{.baseline = p.baseline, .capture = p.capture, .comparison = comparison,
                                .entry_hotspots = {}};
  if (state.range(0) == 1) {
    in.output_dir = out;
    in.image_dir = "bench.d";
  }
  for (auto _ : state) benchmark::DoNotOptimize(diagnostics::signed_difference(in, std::nullopt));
  std::filesystem::remove_all(out);
}
BENCHMARK(BM_PageSignedDifference)->Arg(0)->Arg(1)->ArgNames({"image"})->Unit(benchmark::kMicrosecond);

void BM_PageFitTone(benchmark::State& state) {
  const PagePair& p = page_pair();
  if (!p.ok) return state.SkipWithError("no page pair");
  ::quorvex::threads::Cap one{1};
  for (auto _ : state) benchmark::DoNotOptimize(diagnostics::fit_tone(p.baseline, p.capture, std::nullopt));
}
BENCHMARK(BM_PageFitTone)->Unit(benchmark::kMicrosecond);

}  // namespace

// ---- motion evidence on the page pair, one thread ----------------------------

#include <cstring>

#include "diagnostics/motion.hpp"

namespace {

void BM_PageGradientEnergy(benchmark::State& state) {
  const PagePair& p = page_pair();
  if (!p.ok) return state.SkipWithError("no page pair");
  for (auto _ : state) benchmark::DoNotOptimize(diagnostics::motion::gradient_energy(p.baseline));
}
BENCHMARK(BM_PageGradientEnergy)->Unit(benchmark::kMicrosecond);

void BM_PagePeriodicAlias(benchmark::State& state) {
  const PagePair& p = page_pair();
  if (!p.ok) return state.SkipWithError("no page pair");
  ::quorvex::threads::Cap one{1};
  for (auto _ : state) benchmark::DoNotOptimize(diagnostics::motion::periodic_alias(p.baseline));
}
BENCHMARK(BM_PagePeriodicAlias)->Unit(benchmark::kMicrosecond);

// The border of a translation of (2.5, -1.5) at 67 pixels per degree: its mask,
// runs, and the sum of an aligned map (zero where the pair agrees) over it,
// each on its own.
void BM_PageBorder(benchmark::State& state) {
  const PagePair& p = page_pair();
  if (!p.ok) return state.SkipWithError("no page pair");
  const uint32_t w = p.baseline.width, h = p.baseline.height;
  std::vector<float> map(size_t(w) * h, 0.0f);
  for (size_t i = 0; i < map.size(); ++i)
    if (std::memcmp(p.baseline.data.data() + i * 4, p.capture.data.data() + i * 4, 4) != 0) map[i] = 0.25f;
  const auto mask = diagnostics::motion::border_mask(w, h, diagnostics::motion::border_margin(67.0f), 2.5, -1.5);
  for (auto _ : state) {
    if (state.range(0) == 0)
      benchmark::DoNotOptimize(
          diagnostics::motion::border_mask(w, h, diagnostics::motion::border_margin(67.0f), 2.5, -1.5));
    if (state.range(0) == 1) benchmark::DoNotOptimize(diagnostics::motion::invalid_runs(mask));
    if (state.range(0) == 2) benchmark::DoNotOptimize(diagnostics::motion::valid_sum(mask, map));
  }
}
BENCHMARK(BM_PageBorder)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"mask_runs_sum"})->Unit(benchmark::kMicrosecond);

void BM_PageOpaque(benchmark::State& state) {
  const PagePair& p = page_pair();
  if (!p.ok) return state.SkipWithError("no page pair");
  for (auto _ : state) benchmark::DoNotOptimize(diagnostics::motion::opaque(p.baseline));
}
BENCHMARK(BM_PageOpaque)->Unit(benchmark::kMicrosecond);

}  // namespace

#pragma once
// Difference diagnostics: why a capture differs from its baseline.
//
// `diagnose` explains the FLIP difference of one compared pair: a robust
// per-channel tone model, a global shift measured by phase correlation, FLIP
// reruns on the tone- and shift-corrected captures, the error that remains,
// a signed luminance difference, the capture's non-finite samples, qualified
// motion evidence per hotspot, one change class and one English sentence;
// it may write two diagnostic images beside the report.
//
// The records below are read and written with the JSON record toolkit. They
// skip keys they do not define, refuse a defined key given twice (JSON text)
// and read null in a real member as an error: a non-finite real written as
// null cannot be read back.
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tbb/task_group.h>

#include "diagnostics/change_class.hpp"
#include "diagnostics/input.hpp"
#include "diagnostics/motion.hpp"
#include "diagnostics/diagnostics_settings.hpp"
#include "diagnostics/shift.hpp"
#include "diagnostics/tone.hpp"
#include "error.hpp"
#include "evidence/analysis.hpp"
#include "hotspots.hpp"
#include "json.hpp"

namespace quorvex::diagnostics {

// ---- sub-records -------------------------------------------------------------

struct ToneShift {
  std::array<double, 3> gain{};  // red, green, blue
  std::array<double, 3> bias{};
  std::string model;  // "affine" or "gain"
  double exposure_stops = 0.0;
  std::string white_balance;
  std::string summary;
  double tone_explained_fraction = 0.0;
  uint64_t samples = 0;
  friend bool operator==(const ToneShift&, const ToneShift&) = default;
};

template <class V>
void describe(V& v, ToneShift& t) {
  v.name("ToneShift");
  v.ignore_unknown_fields();
  v.field("gain", t.gain);
  v.field("bias", t.bias);
  v.field("model", t.model);
  v.field("exposure_stops", t.exposure_stops);
  v.field("white_balance", t.white_balance);
  v.field("summary", t.summary);
  v.field("tone_explained_fraction", t.tone_explained_fraction);
  v.field("samples", t.samples);
}

struct Residual {
  double flip_mean = 0.0;
  double flip_max = 0.0;
  std::vector<report::Hotspot> hotspots;
  friend bool operator==(const Residual&, const Residual&) = default;
};

template <class V>
void describe(V& v, Residual& r) {
  v.name("Residual");
  v.ignore_unknown_fields();
  v.field("flip_mean", r.flip_mean);
  v.field("flip_max", r.flip_max);
  v.field("hotspots", r.hotspots);
}

struct ShiftEstimate {
  double dx = 0.0;
  double dy = 0.0;
  double confidence = 0.0;
  bool detected = false;
  std::optional<double> shift_explained_fraction;
  uint32_t coarse_downsample = 1;
  double estimate_ms = 0.0;
  friend bool operator==(const ShiftEstimate&, const ShiftEstimate&) = default;
};

template <class V>
void describe(V& v, ShiftEstimate& s) {
  v.name("ShiftEstimate");
  v.ignore_unknown_fields();
  v.field("dx", s.dx);
  v.field("dy", s.dy);
  v.field("confidence", s.confidence);
  v.field("detected", s.detected);
  v.field("shift_explained_fraction", s.shift_explained_fraction);
  v.field("coarse_downsample", s.coarse_downsample);
  v.field("estimate_ms", s.estimate_ms);
}

struct SignedDiff {
  double mean_delta = 0.0;
  double frac_brighter = 0.0;
  double frac_darker = 0.0;
  double scale = 0.0;  // a single-precision value widened
  friend bool operator==(const SignedDiff&, const SignedDiff&) = default;
};

template <class V>
void describe(V& v, SignedDiff& s) {
  v.name("SignedDiff");
  v.ignore_unknown_fields();
  v.field("mean_delta", s.mean_delta);
  v.field("frac_brighter", s.frac_brighter);
  v.field("frac_darker", s.frac_darker);
  v.field("scale", s.scale);
}

struct NonFiniteCluster {
  std::array<uint32_t, 4> rect_px{};  // left, top, width, height
  uint64_t pixels = 0;
  friend bool operator==(const NonFiniteCluster&, const NonFiniteCluster&) = default;
};

template <class V>
void describe(V& v, NonFiniteCluster& c) {
  v.name("NonFiniteCluster");
  v.ignore_unknown_fields();
  v.field("rect_px", c.rect_px);
  v.field("pixels", c.pixels);
}

struct NonFiniteMap {
  uint64_t nan = 0;
  uint64_t inf = 0;
  uint64_t negative = 0;
  uint64_t cluster_count = 0;
  std::vector<NonFiniteCluster> clusters;  // the first 16 in raster order
  friend bool operator==(const NonFiniteMap&, const NonFiniteMap&) = default;
};

template <class V>
void describe(V& v, NonFiniteMap& m) {
  v.name("NonFiniteMap");
  v.ignore_unknown_fields();
  v.field("nan", m.nan);
  v.field("inf", m.inf);
  v.field("negative", m.negative);
  v.field("cluster_count", m.cluster_count);
  v.field("clusters", m.clusters);
}

// ---- timing comparisons (carried, never computed) ---------------------------

enum class PerfSide : uint8_t { Baseline, Capture };
inline constexpr std::string_view kPerfSideNames[] = {"baseline", "capture"};
constexpr std::span<const std::string_view> enum_names(PerfSide) { return kPerfSideNames; }

struct PerfDelta {
  std::string key;
  double baseline = 0.0;
  double capture = 0.0;
  double delta = 0.0;
  std::optional<double> delta_pct;
  friend bool operator==(const PerfDelta&, const PerfDelta&) = default;
};

template <class V>
void describe(V& v, PerfDelta& d) {
  v.name("PerfDelta");
  v.ignore_unknown_fields();
  v.field("key", d.key);
  v.field("baseline", d.baseline);
  v.field("capture", d.capture);
  v.field("delta", d.delta);
  v.field("delta_pct", d.delta_pct);
}

struct PerfNotComparable {
  std::string key;
  PerfSide side = PerfSide::Baseline;
  friend bool operator==(const PerfNotComparable&, const PerfNotComparable&) = default;
};

template <class V>
void describe(V& v, PerfNotComparable& p) {
  v.name("PerfNotComparable");
  v.ignore_unknown_fields();
  v.field("key", p.key);
  v.field("side", p.side);
}

// ---- the record --------------------------------------------------------------

struct Diagnostics {
  std::optional<motion::MotionAnalysis> motion;  // always filled by the diagnosis
  ChangeClass change_class = ChangeClass::Noise;
  std::string description;
  std::optional<ToneShift> tone;
  std::optional<Residual> residual;
  std::optional<ShiftEstimate> shift;
  std::optional<SignedDiff> signed_diff;
  std::optional<NonFiniteMap> nonfinite;
  std::vector<PerfDelta> perf;
  std::vector<PerfNotComparable> perf_not_comparable;
  double elapsed_ms = 0.0;
  friend bool operator==(const Diagnostics&, const Diagnostics&) = default;
};

// `motion` is left out when absent and `perf_not_comparable` when empty; the
// five sub-records are written as null when absent. In the positional form
// only `class` and `description` are required.
template <class V>
void describe(V& v, Diagnostics& d) {
  using json::opt::defaulted;
  v.name("Diagnostics");
  v.ignore_unknown_fields();
  v.field("motion", d.motion, defaulted | json::opt::skip_if_none);
  v.field("class", d.change_class);
  v.field("description", d.description);
  v.field("tone", d.tone, defaulted);
  v.field("residual", d.residual, defaulted);
  v.field("shift", d.shift, defaulted);
  v.field("signed", d.signed_diff, defaulted);
  v.field("nonfinite", d.nonfinite, defaulted);
  v.field("perf", d.perf, defaulted);
  v.field("perf_not_comparable", d.perf_not_comparable, defaulted | json::opt::skip_if_empty);
  v.field("elapsed_ms", d.elapsed_ms, defaulted);
}

// ---- the diagnosis -------------------------------------------------------------

struct Diagnosis {
  Diagnostics record;
  std::optional<std::string> signed_diff;     // "images/{image dir}/signed_diff.png" when written
  std::optional<std::string> nonfinite_mask;  // "images/{image dir}/nonfinite_mask.png" when written
};

// Fails only when one of the two images cannot be written.
Result<Diagnosis> diagnose(const DiagnoseInput& input);

// What the diagnosis of a measured pair takes from its two images and
// settings alone: the tone fit, the shift estimates in both directions, the
// qualification of the translation and the corrective comparisons they call
// for. Reads only the images, `settings` and `compare_options` of `input`.
struct Prepared {
  std::optional<ToneFit> tone;
  std::optional<MeasuredShift> estimate;
  std::optional<MeasuredShift> reverse;
  double estimate_ms = 0.0;
  std::optional<motion::Qualification> qualification;
  std::optional<compare::Comparison> tone_cmp;
  std::optional<compare::Comparison> shift_cmp;
  // The shifted capture came out as the capture itself, bit for bit (a shift
  // of a few hundred-thousandths of a pixel rounds away): its comparison is
  // the pair's own, so it was not rerun.
  bool shift_unchanged = false;
  std::optional<std::array<std::string, 2>> digests;  // motion::image_digests when the translation is measured
};
// `called_off`, when given and set, skips the steps not yet begun.
Prepared prepare(const DiagnoseInput& input, std::optional<CodeMap> codes,
                 const std::atomic<bool>* called_off = nullptr);

// prepare() of a pair without a non-finite map, started on the pool before
// the pair's own comparison is made (it needs none). The images must stay
// where they are until the object is gone; it waits for the work on the way
// out. A diagnosis of the same images and settings takes its result instead
// of preparing them again.
class HeadStart {
 public:
  HeadStart(ImageRef baseline, ImageRef capture, const DiagnosticsConfig& settings,
            const compare::HdrConfig& compare_options);
  ~HeadStart();
  HeadStart(const HeadStart&) = delete;
  HeadStart& operator=(const HeadStart&) = delete;

  // Whether the work was started for the images and settings of `input`.
  bool serves(const DiagnoseInput& input) const;
  // Waits for the work and hands over its result; an exception it raised is
  // raised here. Taken at most once.
  Prepared take();

 private:
  compare::Comparison none_;
  DiagnoseInput input_;
  Prepared result_;
  std::exception_ptr error_;
  std::atomic<bool> called_off_{false};
  tbb::task_group work_;
  bool waited_ = false;
};

// ---- sentences -----------------------------------------------------------------

// "3.2 px right", "13 px left and 40 px down"; empty below 0.05 px on both axes.
std::string shift_text(double dx, double dy);
// "0.05 stops darker, black-level offset +0.01 red -0.01 blue"; "small tone offsets".
std::string tone_phrase(const ToneShift& tone);
// Where the error lies: `label` is "Local structural change" or "local structural change".
std::string local_sentence(double comparison_mean, double comparison_max, std::span<const report::Hotspot> hotspots,
                           std::string_view label, double mean, double area);

}  // namespace quorvex::diagnostics

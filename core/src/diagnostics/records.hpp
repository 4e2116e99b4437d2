/*
 * Each record is a plain struct paired with a describe template that hands a visitor its type
 * name, tells it to skip unknown keys, then registers every member under its JSON key in a fixed
 * order; reading and writing both go through that one description. Each enum is paired with a
 * table of its JSON names and an enum_names overload returning it. Diagnostics gathers the motion
 * analysis and the sub-records as optional members beside the always-present class and
 * description. Every record compares memberwise through a defaulted operator==.
 */
#pragma once
// The records of the difference diagnostics as an entry of the report carries
// them: the motion evidence envelope and the diagnosis record with its
// sub-records. They sit below the report; producing them is diagnose()'s
// (diagnostics.hpp) and motion::analyze()'s (motion.hpp).
//
// The records are read and written with the JSON record toolkit. They skip
// keys they do not define, refuse a defined key given twice (JSON text) and
// read null in a real member as an error: a non-finite real written as null
// cannot be read back.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/change_class.hpp"
#include "evidence/analysis.hpp"
#include "json.hpp"
#include "report/hotspot.hpp"

namespace quorvex::diagnostics::motion {

using evidence::analysis::Analysis;
using evidence::analysis::Capability;

// kMotionClassNames below holds one name per enumerator in the same order, so reordering or
// inserting an enumerator without the matching name changes which name each value is paired with.
enum class MotionClass : uint8_t { Stable, Moved, Changed, MovedAndChanged, Unknown };
inline constexpr std::string_view kMotionClassNames[] = {"stable", "moved", "changed", "moved_and_changed", "unknown"};
// Only the parameter's type matters here: it selects this table by overload, and the value passed
// is never read.
constexpr std::span<const std::string_view> enum_names(MotionClass) { return kMotionClassNames; }

struct MotionHotspot {
  uint64_t hotspot = 0;  // index in the entry's hotspot list
  MotionClass motion_class = MotionClass::Unknown;
  uint64_t valid_pixels = 0;
  double valid_fraction = 0.0;
  // The three FLIP statistics and explained_fraction are optional, so each may be absent while
  // valid_pixels and texture_std always hold a number.
  std::optional<double> raw_flip_mean;
  std::optional<double> aligned_flip_mean;
  std::optional<double> aligned_flip_max;
  std::optional<double> explained_fraction;
  double texture_std = 0.0;
  std::vector<std::string> reasons;  // why the label is "unknown"; empty otherwise
  friend bool operator==(const MotionHotspot&, const MotionHotspot&) = default;
};

template <class V>
void describe(V& v, MotionHotspot& h) {
  v.name("MotionHotspot");
  v.ignore_unknown_fields();
  v.field("hotspot", h.hotspot);
  // The JSON key is "class" while the member is motion_class; renaming either one does not rename
  // the other.
  v.field("class", h.motion_class);
  v.field("valid_pixels", h.valid_pixels);
  v.field("valid_fraction", h.valid_fraction);
  v.field("raw_flip_mean", h.raw_flip_mean);
  v.field("aligned_flip_mean", h.aligned_flip_mean);
  v.field("aligned_flip_max", h.aligned_flip_max);
  v.field("explained_fraction", h.explained_fraction);
  v.field("texture_std", h.texture_std);
  v.field("reasons", h.reasons);
}

// The evidence carried by an Analysis (MotionAnalysis below); correspondence and dense_flow are
// Capability values, and the rest are the measurements and the per-hotspot records.
struct MotionEvidence {
  Capability correspondence;
  // Written as a two-element array when present, or per the toolkit's rule for an empty optional
  // when no translation was measured.
  std::optional<std::array<double, 2>> translation;  // forward (dx, dy) whenever measured
  std::optional<double> phase_coherence;
  std::optional<double> peak_ratio;
  std::optional<double> forward_backward_error;
  double raw_full_frame_flip_mean = 0.0;
  std::optional<double> aligned_valid_flip_mean;
  uint64_t border_margin_px = 0;
  std::vector<std::array<uint32_t, 2>> invalid_border_runs;  // [start index, length]
  // Each entry's hotspot member indexes the entry's own hotspot list, so the order of that list
  // must be kept for these indices to stay valid.
  std::vector<MotionHotspot> hotspots;
  Capability dense_flow;
  friend bool operator==(const MotionEvidence&, const MotionEvidence&) = default;
};

template <class V>
void describe(V& v, MotionEvidence& e) {
  v.name("MotionEvidence");
  v.ignore_unknown_fields();
  v.field("correspondence", e.correspondence);
  v.field("translation", e.translation);
  v.field("phase_coherence", e.phase_coherence);
  v.field("peak_ratio", e.peak_ratio);
  v.field("forward_backward_error", e.forward_backward_error);
  v.field("raw_full_frame_flip_mean", e.raw_full_frame_flip_mean);
  v.field("aligned_valid_flip_mean", e.aligned_valid_flip_mean);
  v.field("border_margin_px", e.border_margin_px);
  v.field("invalid_border_runs", e.invalid_border_runs);
  v.field("hotspots", e.hotspots);
  v.field("dense_flow", e.dense_flow);
}

using MotionAnalysis = Analysis<MotionEvidence>;

}  // namespace quorvex::diagnostics::motion

namespace quorvex::diagnostics {

// ---- sub-records -------------------------------------------------------------

struct ToneShift {
  // Index 0, 1 and 2 are red, green and blue for both gain and bias; the sentence code weights
  // gain in that order to get a luma gain.
  std::array<double, 3> gain{};  // red, green, blue
  std::array<double, 3> bias{};
  std::string model;  // "affine" or "gain"
  // Signed: the sentence code reads a negative value as darker and a positive one as brighter.
  double exposure_stops = 0.0;
  std::string white_balance;
  std::string summary;
  double tone_explained_fraction = 0.0;
  // A count only; nothing in these records ties it to the size of any other member.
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

// dx and dy are in pixels, with positive dx read as rightward and positive dy as downward by the
// sentence code.
struct ShiftEstimate {
  double dx = 0.0;
  double dy = 0.0;
  double confidence = 0.0;
  bool detected = false;
  // Optional, unlike confidence: when absent, the sentence code treats the explained share as 0.
  std::optional<double> shift_explained_fraction;
  // Defaults to 1, the value for no downsampling, rather than 0.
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

// cluster_count counts every cluster while clusters keeps at most the first 16, so cluster_count
// can exceed clusters.size().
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
// One name per PerfSide enumerator, in enumerator order.
inline constexpr std::string_view kPerfSideNames[] = {"baseline", "capture"};
constexpr std::span<const std::string_view> enum_names(PerfSide) { return kPerfSideNames; }

struct PerfDelta {
  std::string key;
  double baseline = 0.0;
  double capture = 0.0;
  double delta = 0.0;
  // Optional, so a percentage can be left out while the absolute delta is still given.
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
  // Which side's value could not be compared for this key.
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
  // Noise is only the default; a record read without a class key fails before this default could
  // matter, because the key is required.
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
  // skip_if_none drops the key from the output when motion is empty; defaulted lets a read succeed
  // without the key.
  v.field("motion", d.motion, defaulted | json::opt::skip_if_none);
  v.field("class", d.change_class);
  v.field("description", d.description);
  v.field("tone", d.tone, defaulted);
  v.field("residual", d.residual, defaulted);
  v.field("shift", d.shift, defaulted);
  // The JSON key is "signed" while the member is signed_diff.
  v.field("signed", d.signed_diff, defaulted);
  v.field("nonfinite", d.nonfinite, defaulted);
  v.field("perf", d.perf, defaulted);
  // Omitted from the output when the vector is empty, unlike perf, which is always written.
  v.field("perf_not_comparable", d.perf_not_comparable, defaulted | json::opt::skip_if_empty);
  v.field("elapsed_ms", d.elapsed_ms, defaulted);
}

}  // namespace quorvex::diagnostics

#pragma once
// Qualified motion evidence of one compared pair: whether one global
// translation of the capture against the baseline can serve as evidence
// (forward and backward phase-correlation estimates, numeric gates, a
// gradient rank test and periodic-alias tests), and under it a label for
// every FLIP hotspot of the entry. Evidence only: the raw, unaligned
// comparison, the entry thresholds and the verdict are never changed.
//
// Only 8-bit, fully opaque pairs are analysed; every refusal is expressed in
// the envelope, never as an error.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compare.hpp"
#include "diagnostics/input.hpp"
#include "diagnostics/records.hpp"
#include "diagnostics/shift.hpp"
#include "evidence/analysis.hpp"
#include "hotspots.hpp"
#include "json.hpp"

namespace quorvex::diagnostics::motion {

// Texts of the envelope.
inline constexpr std::string_view kMethod = "phase-correlation-hotspots/2";
inline constexpr std::string_view kLimitationRaw = "Raw unaligned FLIP remains authoritative.";
inline constexpr std::string_view kLimitationUnqualified =
    "Raw unaligned FLIP remains authoritative; this motion capability was not qualified.";
inline constexpr std::string_view kReasonDisabled = "shift_detection_disabled";
inline constexpr std::string_view kReasonHdr = "motion_hotspot_hdr_unqualified";
inline constexpr std::string_view kReasonTransparent = "motion_hotspot_transparency_unqualified";
inline constexpr std::string_view kReasonAmbiguous = "global_translation_ambiguous_or_inconsistent_or_untextured";
inline constexpr std::string_view kReasonDenseFlow = "dense_flow_requires_explicit_review_motion";

// Capability "excluded" (excluded) or "unknown" with the reason, no provenance,
// no evidence, the single limitation "Raw unaligned FLIP remains authoritative.".
MotionAnalysis unavailable(std::string_view reason, bool excluded);

// The motion evidence of a pair: `forward` is the driver's estimate of the
// capture against the baseline, `aligned` its shift-corrected comparison.
// What the analysis measures of the translation before labelling: the reverse
// estimate (capture against baseline) and whether the translation qualifies.
struct Qualification {
  std::optional<MeasuredShift> reverse;
  bool qualified = false;
};

// Whether analyze() measures the translation at all: enabled with shift
// detection, both sides 8-bit and opaque.
bool measures_translation(const DiagnoseInput& input);

// The reverse estimate of the pair; computed ahead of the forward estimate's
// outcome so that the two can run side by side.
std::optional<MeasuredShift> reverse_estimate(const DiagnoseInput& input);

// The qualification of a forward estimate given its reverse estimate: the
// numeric gates, then the texture and periodicity tests (these three side by side).
Qualification qualify(const DiagnoseInput& input, const MeasuredShift& forward, std::optional<MeasuredShift> reverse);

// `aligned` is the comparison of the capture shifted by the forward estimate,
// when already made; `pre` the qualification of the forward estimate, when
// already made. Either is computed here when absent.
// `digests`, when given, are the SHA-256 digests of the baseline's and the
// capture's decoded pixels (image_digests).
MotionAnalysis analyze(const DiagnoseInput& input, const std::optional<MeasuredShift>& forward,
                       const compare::Comparison* aligned, const Qualification* pre = nullptr,
                       const std::array<std::string, 2>* digests = nullptr);

// The digests of the baseline's and the capture's decoded 8-bit pixels, side by side.
std::array<std::string, 2> image_digests(const DiagnoseInput& input);

// ---- qualification ---------------------------------------------------------

// hypot(fwd.dx + rev.dx, fwd.dy + rev.dy): the two estimates cancel for a
// consistent translation.
double forward_backward_error(const MeasuredShift& fwd, const MeasuredShift& rev);
// The numeric gates, in order: forward coherence >= min_confidence, the
// forward-backward error <= 0.2 px, reverse coherence >= min_confidence, both
// peak ratios >= 1.2. A not-a-number operand fails.
bool numeric_gates(const MeasuredShift& fwd, const MeasuredShift& rev, double min_confidence);

// ---- texture and periodicity -----------------------------------------------

// Sums over the interior pixels, in raster order, of gx * gx, gy * gy and
// gx * gy: gx and gy the central differences of encoded luma, each taken in
// single precision and widened before the products. Zeros below 3 x 3.
struct GradientEnergy {
  double xx = 0.0, yy = 0.0, xy = 0.0;
};
GradientEnergy gradient_energy(const image::RgbaImage& img);

// Gradients in two independent directions over the interior of the image.
bool texture_rank(const image::RgbaImage& img);
// A repetition at a distant offset (normalised autocorrelation >= 0.9995 at a
// local maximum) on a plane of at most 256 samples on its longer side.
bool periodic_alias(const image::RgbaImage& img);

// ---- border and labels -----------------------------------------------------

// ceil(max(ppd * 0.13504744742356592, ppd * 0.123)) + 2; a not-a-number
// product is ignored, a negative or not-a-number ceiling counts as 0.
uint64_t border_margin(float ppd);
// One flag per pixel (1 = invalid): within m of the frame edge where the pixel
// is or where (tx, ty) takes it.
std::vector<uint8_t> border_mask(uint32_t w, uint32_t h, uint64_t m, double tx, double ty);
// Maximal runs of consecutive invalid indices, continuing across row ends.
std::vector<std::array<uint32_t, 2>> invalid_runs(std::span<const uint8_t> mask);
// The valid pixels of the mask, and the sum in index order of the map's value
// at each of them that the map holds.
struct ValidSum {
  uint64_t valid = 0;
  double sum = 0.0;
};
ValidSum valid_sum(std::span<const uint8_t> mask, std::span<const float> map);
// Every alpha byte is 255.
bool opaque(const image::RgbaImage& img);

struct LabelInputs {
  std::span<const uint8_t> border;  // 1 = invalid
  uint32_t width = 0;
  uint32_t height = 0;
  std::span<const float> raw;                     // raw FLIP map
  std::optional<std::span<const float>> aligned;  // aligned FLIP map
  const image::RgbaImage* baseline = nullptr;
  bool qualified = false;
  bool moved = false;
  double noise_max_flip = 0.05;
  double explained_min = 0.8;
};

MotionHotspot label(const report::Hotspot& hotspot, uint64_t index, const LabelInputs& in);

}  // namespace quorvex::diagnostics::motion

namespace quorvex::diagnostics {
using motion::MotionClass;
using motion::MotionEvidence;
using motion::MotionHotspot;
}  // namespace quorvex::diagnostics

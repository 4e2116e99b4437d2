#include "diagnostics/diagnostics.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <tbb/parallel_invoke.h>

#include "diagnostics/motion.hpp"
#include "diagnostics/rerun.hpp"
#include "diagnostics/sentences.hpp"
#include "diagnostics/shift.hpp"
#include "diagnostics/signed.hpp"
#include "diagnostics/tone.hpp"

namespace quorvex::diagnostics {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kReasonEarly = "no_motion_estimation_for_identical_or_unusable_map";
// Below this mean FLIP neither tone nor shift is measured.
constexpr double kMinMeasuredMean = 0.0001;
// A tone model this close to identity is not rerun.
constexpr double kNearUnitGain = 0.004;
constexpr double kNearZeroBias = 0.002;
constexpr size_t kMaxResidualHotspots = 3;

double rounded_tenth(double ms) { return std::round(ms * 10.0) / 10.0; }

double elapsed_ms(Clock::time_point since) {
  return rounded_tenth(std::chrono::duration<double, std::milli>(Clock::now() - since).count());
}

double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

// Share of the mean error m that a corrected comparison of mean m2 removes.
double explained(double m, double m2) {
  if (!(m > 0.0) || !std::isfinite(m2)) return 0.0;
  const double q = (m - m2) / m;
  if (!std::isfinite(q)) return 0.0;
  return std::clamp(q, 0.0, 1.0);
}

bool near_identity(const ToneFit& fit) {
  for (int c = 0; c < 3; ++c)
    if (!(std::abs(fit.gain[c] - 1.0) < kNearUnitGain && std::abs(fit.bias[c]) < kNearZeroBias)) return false;
  return true;
}

ToneShift tone_record(const ToneFit& fit) {
  ToneShift t;
  for (int c = 0; c < 3; ++c) {
    t.gain[c] = finite_or_zero(fit.gain[c]);
    t.bias[c] = finite_or_zero(fit.bias[c]);
  }
  t.model = fit.affine ? "affine" : "gain";
  const double y = 0.2126 * fit.gain[0] + 0.7152 * fit.gain[1] + 0.0722 * fit.gain[2];
  t.exposure_stops = y > 0.0 ? std::log2(y) : 0.0;
  t.white_balance = white_balance_text(fit.gain);
  t.summary = tone_summary(fit.gain, fit.bias, t.exposure_stops);
  t.samples = fit.samples;
  return t;
}

}  // namespace

Result<Diagnosis> diagnose(const DiagnoseInput& in) {
  const Clock::time_point start = Clock::now();
  const DiagnosticsConfig& cfg = in.settings;
  Diagnosis out;
  Diagnostics& d = out.record;
  d.motion = motion::unavailable(kReasonEarly, !cfg.shift_detection);

  const double mean = in.comparison.metrics.mean;
  const double max = in.comparison.metrics.max;
  const bool bit_identical = in.bit_identical.value_or(false);
  const uint32_t W = in.baseline.width(), H = in.baseline.height();
  const bool unusable = !std::isfinite(mean) || W == 0 || H == 0 || in.capture.width() != W || in.capture.height() != H;
  if (bit_identical || max == 0.0 || unusable) {
    if (bit_identical) {
      d.change_class = ChangeClass::Identical;
      d.description = kBitIdentical;
    } else if (max == 0.0) {
      d.change_class = ChangeClass::ZeroFlipNativeDifference;
      d.description = kZeroFlip;
    } else {
      d.change_class = ChangeClass::Noise;
      d.description = kUnusableMap;
    }
    d.elapsed_ms = elapsed_ms(start);
    return out;
  }

  // Non-finite census, then the signed difference.
  auto cen = census(in);
  if (!cen) return fail(std::move(cen.error()));
  std::optional<CodeMap> codes;
  if (*cen) {
    codes = CodeMap((*cen)->codes);
    d.nonfinite = (*cen)->map;
    out.nonfinite_mask = (*cen)->image_path;
  }
  // The signed difference, the tone fit and the shift estimates in both
  // directions are independent of one another: one fork-join. The reverse
  // estimate is taken whenever the motion analysis would ask for it, together
  // with the forward estimate (they share their coarse planes and spectra).
  const bool measured = mean >= kMinMeasuredMean;
  const bool forward_wanted = measured && cfg.shift_detection;
  const bool reverse_wanted = forward_wanted && motion::measures_translation(in);
  Result<Signed> sig = fail(Error::empty_image());
  std::optional<ToneFit> tone;
  std::optional<MeasuredShift> estimate, reverse;
  double estimate_ms = 0.0;
  tbb::parallel_invoke([&] { sig = signed_difference(in, codes); },
                       [&] {
                         if (measured && W >= 3 && H >= 3) tone = fit_tone(in.baseline, in.capture, codes);
                       },
                       [&] {
                         if (!forward_wanted) return;
                         const Clock::time_point t0 = Clock::now();
                         ShiftEstimates both = estimate_shifts(in.baseline, in.capture, codes, true, reverse_wanted);
                         estimate = both.forward;
                         reverse = both.reverse;
                         estimate_ms = elapsed_ms(t0);
                       });
  if (!sig) return fail(std::move(sig.error()));
  d.signed_diff = sig->summary;
  out.signed_diff = sig->image_path;
  const bool detected = estimate && std::hypot(estimate->dx, estimate->dy) >= cfg.shift_min_px &&
                        estimate->coherence >= cfg.shift_min_confidence;

  // The motion analysis's qualification of the forward estimate; a qualified
  // translation needs the shifted comparison even when it is not detected.
  std::optional<motion::Qualification> qualification;
  if (estimate && reverse_wanted) qualification = motion::qualify(in, *estimate, std::move(reverse));
  const bool shift_wanted = detected || (qualification && qualification->qualified);

  // The two corrective reruns as one fork-join.
  std::optional<compare::Comparison> tone_cmp, shift_cmp;
  tbb::parallel_invoke(
      [&] {
        if (tone && !near_identity(*tone)) tone_cmp = rerun(in, apply_tone(in.capture, tone->gain, tone->bias));
      },
      [&] {
        if (shift_wanted) shift_cmp = rerun(in, shift_capture(in.capture, estimate->dx, estimate->dy));
      });

  d.motion = motion::analyze(in, estimate, shift_cmp ? &*shift_cmp : nullptr,
                             qualification ? &*qualification : nullptr);
  // The shift's own figures come from a detected shift only.
  if (!detected) shift_cmp.reset();

  if (tone) {
    ToneShift t = tone_record(*tone);
    Residual r;
    if (tone_cmp) {
      const report::Metrics& tm = tone_cmp->metrics;
      t.tone_explained_fraction = explained(mean, tm.mean);
      r.flip_mean = finite_or_zero(tm.mean);
      r.flip_max = finite_or_zero(tm.max);
      hotspots::Settings hs = in.hotspot_settings;
      hs.count = std::min(std::max<size_t>(hs.count, 1), kMaxResidualHotspots);
      r.hotspots = hotspots::find_hotspots(tone_cmp->map, std::nullopt, tm.width, tm.height, hs);
    } else {
      r.flip_mean = mean;
      r.flip_max = finite_or_zero(max);
    }
    d.tone = std::move(t);
    d.residual = std::move(r);
  }

  if (estimate) {
    ShiftEstimate s;
    s.dx = finite_or_zero(estimate->dx);
    s.dy = finite_or_zero(estimate->dy);
    s.confidence = std::isfinite(estimate->coherence) ? std::clamp(estimate->coherence, 0.0, 1.0) : 0.0;
    s.detected = detected;
    if (shift_cmp) s.shift_explained_fraction = explained(mean, shift_cmp->metrics.mean);
    s.coarse_downsample = estimate->downsample;
    s.estimate_ms = estimate_ms;
    d.shift = s;
  }

  const double t = d.tone ? d.tone->tone_explained_fraction : 0.0;
  const double s = d.shift && d.shift->shift_explained_fraction ? *d.shift->shift_explained_fraction : 0.0;
  const std::string reason =
      broken_reason(d.nonfinite, in.capture_properties, in.baseline_properties, sig->flat_capture);
  d.change_class = classify(!reason.empty(), t, s, max, cfg);

  SentenceInputs si;
  si.change_class = d.change_class;
  si.broken_reason = reason;
  si.mean = mean;
  si.max = max;
  si.area = double(W) * double(H);
  si.entry_hotspots = in.entry_hotspots;
  si.tone = d.tone ? &*d.tone : nullptr;
  si.residual = d.residual ? &*d.residual : nullptr;
  si.shift = d.shift ? &*d.shift : nullptr;
  si.signed_diff = d.signed_diff ? &*d.signed_diff : nullptr;
  si.noise_max_flip = cfg.noise_max_flip;
  si.partial_min = cfg.partial_min;
  d.description = describe_change(si);

  d.elapsed_ms = elapsed_ms(start);
  return out;
}

}  // namespace quorvex::diagnostics

/*
 * Diagnoses why a capture differs from its baseline, given their FLIP comparison. Bit-identical,
 * zero-error or unusable pairs return at once. Otherwise a census of non-finite values runs first,
 * then the signed difference in parallel with prepare. prepare fits a tone model and reruns the
 * corrected comparison, estimates shifts and lets the motion analysis qualify them, and reruns a
 * shifted comparison. HeadStart runs prepare early on a worker; diagnose takes that result once if
 * the inputs match, and a HeadStart destroyed untaken cancels its pending steps. The tone,
 * residual and shift records then feed classify and describe_change.
 */
#include "diagnostics/diagnostics.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <tuple>

#include <fmt/format.h>
#include "threads.hpp"

#include "config/settings_image.hpp"
#include "diagnostics/motion.hpp"
#include "diagnostics/rerun.hpp"
#include "diagnostics/sentences.hpp"
#include "diagnostics/shift.hpp"
#include "diagnostics/signed.hpp"
#include "diagnostics/tone.hpp"

namespace quorvex::diagnostics {

namespace {

using Clock = std::chrono::steady_clock;

// Motion reason for the early exits; motion::analyze replaces it once measurements are made.
constexpr std::string_view kReasonEarly = "no_motion_estimation_for_identical_or_unusable_map";
// Below this mean FLIP neither tone nor shift is measured.
constexpr double kMinMeasuredMean = 0.0001;
// A tone model this close to identity is not rerun.
constexpr double kNearUnitGain = 0.004;
constexpr double kNearZeroBias = 0.002;
constexpr size_t kMaxResidualHotspots = 3;

// For example, 12.34 ms becomes 12.3.
double rounded_tenth(double ms) { return std::round(ms * 10.0) / 10.0; }

double elapsed_ms(Clock::time_point since) {
  return rounded_tenth(std::chrono::duration<double, std::milli>(Clock::now() - since).count());
}

double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

// Share of the mean error m that a corrected comparison of mean m2 removes.
double explained(double m, double m2) {
  // For example, m = 0.2 and m2 = 0.05 give 0.75. A corrected mean above m would be negative and
  // is clamped to 0, and a non-positive or NaN m gives 0.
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
  // Rec. 709 luma of the raw gains. All gains at 2 give y = 2, which is +1 stop. A NaN or
  // non-positive y gives 0.
  const double y = 0.2126 * fit.gain[0] + 0.7152 * fit.gain[1] + 0.0722 * fit.gain[2];
  t.exposure_stops = y > 0.0 ? std::log2(y) : 0.0;
  t.white_balance = white_balance_text(fit.gain);
  t.summary = tone_summary(fit.gain, fit.bias, t.exposure_stops);
  t.samples = fit.samples;
  return t;
}

// Whether a corrected 8-bit capture is the capture itself, bit for bit.
bool unchanged(const Owned& corrected, ImageRef capture) {
  // HDR images are never treated as unchanged, so they always get a rerun.
  if (corrected.is_hdr() || capture.is_hdr()) return false;
  return std::get<image::RgbaImage>(corrected.image) == capture.rgba();
}

}  // namespace

Prepared prepare(const DiagnoseInput& in, std::optional<CodeMap> codes, const std::atomic<bool>* called_off) {
  // Each step checks for cancellation before it starts. A cancelled prepare returns whatever
  // fields were already filled.
  const auto go_on = [called_off] { return called_off == nullptr || !called_off->load(std::memory_order_relaxed); };
  const DiagnosticsConfig& cfg = in.settings;
  const uint32_t W = in.baseline.width(), H = in.baseline.height();
  // The tone fit and its corrective comparison; beside them the shift
  // estimates in both directions (the reverse one whenever the motion
  // analysis would ask for it; they share their coarse planes and spectra),
  // the motion analysis's qualification of the forward estimate, and the
  // shifted comparison a detected or qualified translation needs.
  const bool forward_wanted = cfg.shift_detection;
  // The reverse estimate and the image digests are only computed when forward detection is on and
  // the motion analysis measures translation.
  const bool reverse_wanted = forward_wanted && motion::measures_translation(in);
  Prepared p;
  // The three tasks write disjoint members of p, so they need no locking.
  threads::parallel_invoke(
      [&] {
        if (reverse_wanted && go_on()) p.digests = motion::image_digests(in);
      },
      [&] {
        // Tone fitting needs at least a 3x3 image. A near-identity fit skips the corrective rerun,
        // which leaves tone_cmp empty.
        if (W >= 3 && H >= 3 && go_on()) p.tone = fit_tone(in.baseline, in.capture, codes);
        if (p.tone && !near_identity(*p.tone) && go_on())
          p.tone_cmp = rerun(in, apply_tone(in.capture, p.tone->gain, p.tone->bias));
      },
      [&] {
        if (!forward_wanted || !go_on()) return;
        const Clock::time_point t0 = Clock::now();
        ShiftEstimates both = estimate_shifts(in.baseline, in.capture, codes, true, reverse_wanted);
        p.estimate = both.forward;
        p.estimate_ms = elapsed_ms(t0);
        if (p.estimate && reverse_wanted && go_on())
          p.qualification = motion::qualify(in, *p.estimate, std::move(both.reverse));
        // This must match the detected rule in diagnose, which recomputes it from the same
        // estimate.
        const bool detected = p.estimate && std::hypot(p.estimate->dx, p.estimate->dy) >= cfg.shift_min_px &&
                              p.estimate->coherence >= cfg.shift_min_confidence;
        if ((detected || (p.qualification && p.qualification->qualified)) && go_on()) {
          Owned shifted = shift_capture(in.capture, p.estimate->dx, p.estimate->dy);
          // An unchanged shift records only the flag; diagnose then supplies the comparison.
          if (unchanged(shifted, in.capture)) p.shift_unchanged = true;
          else p.shift_cmp = rerun(in, shifted);
        }
      });
  return p;
}

// prepare starts on the worker right away, without a code map. Any exception is kept and rethrown
// by take.
HeadStart::HeadStart(ImageRef baseline, ImageRef capture, const DiagnosticsConfig& settings,
                     const compare::HdrConfig& compare_options)
    : input_{.baseline = baseline, .capture = capture, .comparison = none_, .compare_options = compare_options,
             .settings = settings} {
  work_.run([this] {
    try {
      result_ = prepare(input_, std::nullopt, &called_off_);
    } catch (...) {
      error_ = std::current_exception();
    }
  });
}

HeadStart::~HeadStart() {
  // Work nobody took is called off: the steps not yet begun are skipped.
  if (waited_) return;
  called_off_.store(true, std::memory_order_relaxed);
  // Waiting keeps the worker from outliving input_ and result_.
  work_.wait();
}

bool HeadStart::serves(const DiagnoseInput& in) const {
  const auto same = [](ImageRef a, ImageRef b) {
    if (a.is_hdr() != b.is_hdr()) return false;
    // Images are matched by address, not content. After take, the head start no longer serves any
    // input.
    return a.is_hdr() ? &a.hdr() == &b.hdr() : &a.rgba() == &b.rgba();
  };
  return !waited_ && same(in.baseline, input_.baseline) && same(in.capture, input_.capture) &&
         in.settings == input_.settings && in.compare_options == input_.compare_options;
}

Prepared HeadStart::take() {
  work_.wait();
  waited_ = true;
  // std::exchange clears the error so it is rethrown only once.
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  return std::move(result_);
}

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
  // Bit identity takes precedence over zero maximum FLIP, and zero maximum over an unusable map.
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
  // A census result means the images hold non-finite values. Its code map steers every later
  // measurement.
  if (*cen) {
    codes = CodeMap((*cen)->codes);
    d.nonfinite = (*cen)->map;
    out.nonfinite_mask = (*cen)->image_path;
  }
  // The signed difference and the measurements of the images (taken ahead
  // when a head start serves this pair) are independent: one fork-join.
  const bool measured = mean >= kMinMeasuredMean;
  // This is only a placeholder; the first task always overwrites it.
  Result<Signed> sig = fail(Error::empty_image());
  Prepared prep;
  threads::parallel_invoke([&] { sig = signed_difference(in, codes); },
                       [&] {
                         if (!measured) return;
                         // The head start was prepared without codes, so it is used only when the
                         // census found none.
                         if (in.head_start && !codes && in.head_start->serves(in)) prep = in.head_start->take();
                         else prep = prepare(in, codes);
                       });
  if (!sig) return fail(std::move(sig.error()));
  d.signed_diff = sig->summary;
  out.signed_diff = sig->image_path;
  std::optional<ToneFit>& tone = prep.tone;
  std::optional<MeasuredShift>& estimate = prep.estimate;
  const double estimate_ms = prep.estimate_ms;
  std::optional<motion::Qualification>& qualification = prep.qualification;
  std::optional<compare::Comparison>& tone_cmp = prep.tone_cmp;
  std::optional<compare::Comparison>& shift_cmp = prep.shift_cmp;
  const bool detected = estimate && std::hypot(estimate->dx, estimate->dy) >= cfg.shift_min_px &&
                        estimate->coherence >= cfg.shift_min_confidence;
  // An unchanged shifted capture compares as the capture: the pair's own
  // comparison when that is a plain one, else rerun here.
  if (prep.shift_unchanged && !in.plain_comparison) shift_cmp = rerun(in, shift_capture(in.capture, estimate->dx, estimate->dy));
  const compare::Comparison* shifted =
      shift_cmp ? &*shift_cmp : (prep.shift_unchanged && in.plain_comparison ? &in.comparison : nullptr);

  d.motion = motion::analyze(in, estimate, shifted, qualification ? &*qualification : nullptr,
                             prep.digests ? &*prep.digests : nullptr);
  // The shift's own figures come from a detected shift only.
  if (!detected) shifted = nullptr;

  if (tone) {
    ToneShift t = tone_record(*tone);
    Residual r;
    if (tone_cmp) {
      const report::Metrics& tm = tone_cmp->metrics;
      t.tone_explained_fraction = explained(mean, tm.mean);
      r.flip_mean = finite_or_zero(tm.mean);
      r.flip_max = finite_or_zero(tm.max);
      hotspots::Settings hs = in.hotspot_settings;
      // The residual hotspot count is clamped to 1..3. For example, 0 becomes 1 and 10 becomes 3.
      hs.count = std::min(std::max<size_t>(hs.count, 1), kMaxResidualHotspots);
      r.hotspots = hotspots::find_hotspots(tone_cmp->map, std::nullopt, tm.width, tm.height, hs);
    } else {
      // Without a corrective rerun (a near-identity fit), the residual is the original error.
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
    // A NaN coherence becomes 0, and other values are clamped to [0, 1].
    s.confidence = std::isfinite(estimate->coherence) ? std::clamp(estimate->coherence, 0.0, 1.0) : 0.0;
    s.detected = detected;
    if (shifted) s.shift_explained_fraction = explained(mean, shifted->metrics.mean);
    s.coarse_downsample = estimate->downsample;
    s.estimate_ms = estimate_ms;
    d.shift = s;
  }

  const double t = d.tone ? d.tone->tone_explained_fraction : 0.0;
  const double s = d.shift && d.shift->shift_explained_fraction ? *d.shift->shift_explained_fraction : 0.0;
  const std::string reason =
      broken_reason(d.nonfinite, in.capture_properties, in.baseline_properties, sig->flat_capture);
  // A non-empty broken reason, the tone and shift explained fractions and the maximum FLIP decide
  // the class.
  d.change_class = classify(!reason.empty(), t, s, max, cfg);

  SentenceInputs si;
  si.change_class = d.change_class;
  si.broken_reason = reason;
  si.mean = mean;
  si.max = max;
  // Pixel area as double, so large images cannot overflow 32 bits.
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

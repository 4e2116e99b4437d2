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
// The records it fills are declared in diagnostics/records.hpp.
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

#include "threads.hpp"

#include "diagnostics/change_class.hpp"
#include "diagnostics/input.hpp"
#include "diagnostics/motion.hpp"
#include "diagnostics/records.hpp"
#include "diagnostics/diagnostics_settings.hpp"
#include "diagnostics/shift.hpp"
#include "diagnostics/tone.hpp"
#include "error.hpp"
#include "evidence/analysis.hpp"
#include "hotspots.hpp"
#include "json.hpp"

namespace quorvex::diagnostics {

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
  threads::TaskGroup work_;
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

#pragma once
// The change class rules and the English sentences of the diagnosis: the
// description of each change class, the tone texts of a ToneShift and the
// broken-frame reasons.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "diagnostics/diagnostics.hpp"

namespace quorvex::diagnostics {

// Fixed descriptions of the early results.
inline constexpr std::string_view kBitIdentical = "Bit-identical.";
inline constexpr std::string_view kZeroFlip = "FLIP is zero, but native decoded samples differ.";
inline constexpr std::string_view kUnusableMap = "No analysis: the error map is not usable.";

// x * 100 rounded to a whole number, halves away from zero.
long whole_percent(double x);

// Tone texts from the model's gains and biases.
std::string white_balance_text(const std::array<double, 3>& gain);
std::string tone_summary(const std::array<double, 3>& gain, const std::array<double, 3>& bias, double exposure_stops);

// Why a capture is unusable, tested in order: non-finite samples (with the
// census's areas when there is one), then by the capture properties an
// all-black or all-white capture against a baseline that is not, then a
// single flat colour. Empty when none holds; negative samples never count.
std::string broken_reason(const std::optional<NonFiniteMap>& nonfinite, const report::Properties* capture,
                          const report::Properties* baseline, bool flat_capture);

// The first rule that holds: broken, misaligned (s >= t and s >= explained_min),
// global tone, mixed (max(t, s) >= partial_min), noise (max FLIP <=
// noise_max_flip), else local structure. t and s are the tone and shift
// explained fractions (0 when absent).
ChangeClass classify(bool broken, double t, double s, double max_flip, const DiagnosticsConfig& settings);

// What a finished diagnosis knows when it writes its sentence.
struct SentenceInputs {
  ChangeClass change_class = ChangeClass::Noise;
  std::string_view broken_reason;  // for "broken_frame"
  double mean = 0.0;               // the comparison's mean FLIP
  double max = 0.0;                // and its max
  double area = 0.0;               // width * height
  std::span<const report::Hotspot> entry_hotspots;
  const ToneShift* tone = nullptr;
  const Residual* residual = nullptr;
  const ShiftEstimate* shift = nullptr;
  const SignedDiff* signed_diff = nullptr;
  double noise_max_flip = 0.05;
  double partial_min = 0.2;
};

// The description of a classified (not early-stopped) diagnosis.
std::string describe_change(const SentenceInputs& in);

}  // namespace quorvex::diagnostics

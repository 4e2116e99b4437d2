#pragma once
// Translation between two images: phase correlation of two planes with a
// sub-pixel phase-plane fit, the global shift estimate (a coarse pass on
// downsampled planes for large images, then a fine pass on a window of at
// most 1024 x 1024), and the cubic resampling that undoes a shift.
//
// Shift sign: (dx, dy) is the displacement of the second image's content
// relative to the first, positive dx to the right, positive dy downwards;
// resampling the second image at (x + dx, y + dy) aligns it with the first.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "diagnostics/planes.hpp"

namespace quorvex::diagnostics {

struct PhaseCorrelation {
  double dx = 0.0;
  double dy = 0.0;
  double coherence = 0.0;   // weighted phasor coherence of the fitted phase plane, [0, 1]
  double peak_ratio = 0.0;  // peak over the largest value outside its 7 x 7 block
};

// None when a side is below 16 samples, a plane is featureless, or the
// correlation surface has no value above 0.
std::optional<PhaseCorrelation> phase_correlate(std::span<const float> first, std::span<const float> second,
                                                size_t w, size_t h);

struct MeasuredShift {
  double peak_ratio = 0.0;
  double dx = 0.0;
  double dy = 0.0;
  double coherence = 0.0;
  uint32_t downsample = 1;  // coarse factor; 1 without a coarse pass
};

// Largest side the coarse pass works on (and the fine window's limit).
inline constexpr size_t kCoarseMaxSide = 1024;

// A phase wrapped into [-pi, pi]: fmod(v + pi, 2 pi), moved up by 2 pi when
// negative, less pi.
double wrap_phase(double v);

// Start of the fine window on one axis of `side` pixels: centred when the
// window moved by the coarse offset stays inside, else moved just far enough.
long fine_window_origin(size_t side, size_t window, long offset);

// The shift of `second` against `first` (same size); the mask covers the
// second image and goes to each of its plane extractions.
std::optional<MeasuredShift> estimate_shift(ImageRef first, ImageRef second, std::optional<CodeMap> mask);

// The forward estimate, estimate_shift(baseline, capture, mask), and the
// reverse estimate, estimate_shift(capture, baseline, none), each when asked
// for, with the luma planes and spectra the two have in common (the coarse
// pass of each side; a fine window both read) made once.
struct ShiftEstimates {
  std::optional<MeasuredShift> forward;
  std::optional<MeasuredShift> reverse;
};
ShiftEstimates estimate_shifts(ImageRef baseline, ImageRef capture, std::optional<CodeMap> mask, bool forward,
                               bool reverse);

// One axis of the cubic resampling: four clamped source indices and four
// Catmull-Rom weights per output coordinate.
struct Taps {
  std::array<uint32_t, 4> index{};
  std::array<float, 4> weight{};
};
std::vector<Taps> cubic_taps(double shift, size_t n);

// The resampling's 8-bit store, for each of min(in, out) values: std::round
// to a byte, clamped (half away from zero; 0 at or below 0 and for
// not-a-number, 255 from 254.5 on).
void rounded_bytes(std::span<const float> in, std::span<uint8_t> out);

// A copy of the image sampled at (x + dx, y + dy); the content moves by
// (-dx, -dy). HDR copies keep the input's decoding counts.
Owned shift_capture(ImageRef img, double dx, double dy);

}  // namespace quorvex::diagnostics

#pragma once
// Global tone change between baseline and capture: one affine model per colour
// channel in linear light, capture ~ gain * baseline + bias, fitted robustly
// on a sparse grid of low-gradient pixel pairs; and the correction that
// applies the model's inverse to the capture.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "diagnostics/planes.hpp"

namespace quorvex::diagnostics {

// One grid point: its pixel index and the baseline's gradient there.
struct Sample {
  size_t index;
  float gradient;
};

struct ToneFit {
  std::array<double, 3> gain{};
  std::array<double, 3> bias{};
  uint64_t samples = 0;  // smallest pair count of the three channels, before trimming
  bool affine = false;   // every channel's final fit had an offset
};

struct ChannelFit {
  double gain = 0.0;
  double bias = 0.0;
  bool affine = false;
};

// The value of rank k (from 0, k < size) of the values in unsigned order, as
// the k-th element after a sort; the values are used as scratch and
// overwritten.
template <class U>
U kth_smallest(std::span<U> values, size_t k);

// Fewest pairs (and grid samples) a fit works with.
inline constexpr size_t kMinTonePairs = 64;

// The fit of one channel on (baseline, capture) pairs: a plain fit, then at
// most three trimming rounds keeping the pairs at or below the residual of
// rank floor(4n/5). None with fewer than 64 pairs, a degenerate fit, or a
// gain that is not positive and finite.
std::optional<ChannelFit> robust_fit(std::span<const std::pair<float, float>> pairs);

// Grid step of the fit: max(1, ceil(sqrt(w * h / 1e6))), about a million points at most.
size_t tone_grid_step(size_t w, size_t h);

// Needs a baseline of at least 3 x 3 pixels. The code map, when given, leaves
// capture pixels coded not-a-number or infinite out.
std::optional<ToneFit> fit_tone(ImageRef baseline, ImageRef capture, std::optional<CodeMap> codes);

// A corrected copy of the capture: each channel value v becomes (v - bias) / gain.
Owned apply_tone(ImageRef capture, const std::array<double, 3>& gains, const std::array<double, 3>& biases);

}  // namespace quorvex::diagnostics

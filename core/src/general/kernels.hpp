#pragma once
// Numeric kernels of the single-image tools: the cosine basis of the
// perceptual hash, the lag correlation of the periodicity indicator, and the
// ratio-tested self-matching of binary descriptors used by copy-move search.
// Each is a pure function of its arguments.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "json.hpp"

namespace quorvex::general::kernels {

// Rows u = 0..7 of the DCT-II basis over 32 samples:
// row[u][x] = cos(((u * (2x + 1)) * pi) * (1/64)).
using BasisRows = std::array<std::array<double, 32>, 8>;
BasisRows basis_rows();

// Correlation of a signal with itself shifted by `lag` samples.
struct LagEntry {
  uint32_t lag_pixels = 0;
  std::optional<double> correlation;  // none when the energy product is too small
};
// With d_i = x_i - mean: sum d_i * d_(i-k) over i = k..n-1, divided by the
// root of the two energies; null when their product is at most 1e-12, not a
// number, or when the lag is not shorter than the signal.
LagEntry lag_correlation(std::span<const double> signal, double mean, uint32_t lag);
// {"correlation": number | null, "lag_pixels": k}
json::Value to_value(const LagEntry& entry);

// A binary descriptor at a position, as the matcher sees it.
struct MatchFeature {
  std::array<uint64_t, 4> descriptor{};
  double x = 0;
  double y = 0;
};

// Candidates closer than this are never matched.
inline constexpr double kMinMatchDistance = 24.0;
// A best distance above this never matches.
inline constexpr uint32_t kMaxMatchHamming = 80;

// Number of differing bits of two 256-bit descriptors.
uint32_t hamming(const std::array<uint64_t, 4>& a, const std::array<uint64_t, 4>& b);

// For each feature, in order: the index of its best candidate among the
// features at least 24 pixels away, when there were at least two candidates,
// the best distance is at most 80 and 5 * best < 4 * second best (ties never
// match); otherwise none.
std::vector<std::optional<std::size_t>> match_descriptors(std::span<const MatchFeature> features);

}  // namespace quorvex::general::kernels

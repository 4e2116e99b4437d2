// Numeric kernels shared by the hash, forensic and copy-move tools.
#include "general/kernels.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

namespace quorvex::general::kernels {

// Fills the 8 by 32 cosine table once per call; for example u = 1, x = 0 gives cos(pi/64), and row
// 0 is all ones.
BasisRows basis_rows() {
  BasisRows rows{};
  for (int u = 0; u < 8; ++u) {
    for (int x = 0; x < 32; ++x) {
      const double arg = ((static_cast<double>(u) * static_cast<double>(2 * x + 1)) * std::numbers::pi) * (1.0 / 64.0);
      rows[size_t(u)][size_t(x)] = std::cos(arg);
    }
  }
  return rows;
}

LagEntry lag_correlation(std::span<const double> signal, double mean, uint32_t lag) {
  LagEntry entry{lag, std::nullopt};
  const size_t n = signal.size();
  const size_t k = lag;
  // A lag of n or more leaves no pair to compare, so the correlation stays empty.
  if (k >= n) return entry;
  double num = 0, a = 0, b = 0;
  for (size_t j = 0; j + k < n; ++j) {
    const double late = signal[j + k] - mean;
    const double early = signal[j] - mean;
    num += late * early;
    a += late * late;
    b += early * early;
  }
  const double energy = a * b;
  // A constant signal gives zero energy on both sides, so the product is 0 and the result stays
  // null instead of dividing by zero.
  if (energy > 1e-12) {
    const double c = num / std::sqrt(energy);
    if (!std::isnan(c)) entry.correlation = c;
  }
  return entry;
}

json::Value to_value(const LagEntry& entry) {
  json::Value out = json::Value::object();
  out.insert("correlation", entry.correlation ? json::Value(*entry.correlation) : json::Value());
  out.insert("lag_pixels", json::Value(entry.lag_pixels));
  return out;
}

uint32_t hamming(const std::array<uint64_t, 4>& a, const std::array<uint64_t, 4>& b) {
  uint32_t d = 0;
  // XOR marks the differing bits of each word; the total runs from 0 to 256.
  for (size_t w = 0; w < 4; ++w) d += static_cast<uint32_t>(std::popcount(a[w] ^ b[w]));
  return d;
}

// Compares every feature with every other, so the work grows with the square of the count.
std::vector<std::optional<std::size_t>> match_descriptors(std::span<const MatchFeature> features) {
  constexpr uint32_t kUnset = std::numeric_limits<uint32_t>::max();
  std::vector<std::optional<std::size_t>> out(features.size());
  for (size_t i = 0; i < features.size(); ++i) {
    uint32_t best = kUnset, second = kUnset;
    size_t best_index = 0;
    for (size_t k = 0; k < features.size(); ++k) {
      if (k == i) continue;
      if (std::hypot(features[i].x - features[k].x, features[i].y - features[k].y) < kMinMatchDistance) continue;
      const uint32_t d = hamming(features[i].descriptor, features[k].descriptor);
      // A distance equal to the current best falls to the else branch and becomes the second best,
      // so a tie then fails the ratio test.
      if (d < best) {
        second = best;
        best = d;
        best_index = k;
      } else {
        second = std::min(second, d);
      }
    }
    // 4 * second saturates at the largest 32-bit value.
    const uint64_t four_second = std::min<uint64_t>(uint64_t(second) * 4, kUnset);
    // A second still at kUnset means fewer than two candidates. With best 40 and second 60, 200 <
    // 240 matches; with second 50, 200 < 200 fails.
    if (second != kUnset && best <= kMaxMatchHamming && uint64_t(best) * 5 < four_second) out[i] = best_index;
  }
  return out;
}

}  // namespace quorvex::general::kernels

#include "onset.hpp"

#include <algorithm>
#include <limits>

namespace quorvex::onset {

Segmentation segment(const std::vector<std::vector<double>>& costs, size_t n, size_t min_length, double penalty) {
  // best[j]: smallest cost of samples 0 .. j - 1; back[j]: start of its last segment.
  std::vector<double> best(n + 1, std::numeric_limits<double>::infinity());
  std::vector<size_t> back(n + 1, 0);
  best[0] = -penalty;
  if (min_length == 0) min_length = 1;  // a segment holds at least one sample
  for (size_t j = min_length; j <= n; ++j) {
    for (size_t l = 0; l + min_length <= j; ++l) {
      const double candidate = penalty + (best[l] + costs[l][j]);
      // Strictly better only: ties keep the earlier start, NaN never wins.
      if (candidate < best[j]) {
        best[j] = candidate;
        back[j] = l;
      }
    }
  }
  Segmentation out;
  out.total = best[n];
  if (n >= 1) {
    for (size_t i = n; i != 0; i = back[i]) out.ends.push_back(i);
    std::reverse(out.ends.begin(), out.ends.end());
  }
  return out;
}

}  // namespace quorvex::onset

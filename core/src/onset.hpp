#pragma once
// Optimal partitioning of a run of samples into consecutive segments: the
// split whose segment costs plus a fixed penalty per additional segment is
// smallest, found by dynamic programming over every segment start.
//
// The routine knows nothing of what the samples are; the caller supplies the
// cost of every candidate segment.
#include <cstddef>
#include <vector>

namespace quorvex::onset {

struct Segmentation {
  // Exclusive segment ends, strictly ascending; the last is n when n >= 1.
  std::vector<size_t> ends;
  // Sum of the chosen segments' costs plus penalty * (segments - 1).
  double total = 0.0;
};

// costs[l][j] (l < j) is the cost of the segment of samples l .. j - 1.
// The caller guarantees min_length >= 1, at least n - min_length + 1 rows and
// n + 1 entries in every consulted row. Ties keep the earlier start; a
// not-a-number candidate never wins; an unreachable end keeps +infinity.
Segmentation segment(const std::vector<std::vector<double>>& costs, size_t n, size_t min_length, double penalty);

}  // namespace quorvex::onset

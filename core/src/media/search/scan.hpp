#pragma once
// The exact top-k cosine scan over a contiguous block of row-major f32
// vectors. Scores are bit-identical to general::embedding::cosine: each row's
// dot product adds its terms one at a time in index order in double
// precision (rows are scored side by side, never a row's sum split), and
// the squared norm of every stored vector is computed once and kept.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"

namespace quorvex::media::search::scan {

struct Hit {
  std::uint64_t row = 0;
  double score = 0;
  friend bool operator==(const Hit&, const Hit&) = default;
};

// Rank order: the higher score first under the IEEE-754 total order (+0.0
// above -0.0), then the smaller row index.
bool ranks_before(const Hit& a, const Hit& b);

// The best `top` rows of `vectors` (rows x dims values) against `query`, in
// rank order. `squares[r]` is the sum of squares of row r as
// general::embedding::sum_of_squares gives it. The rows are scanned in
// parallel blocks; each block keeps its own best `top` and the blocks'
// lists are merged under the rank order, so the result never depends on the
// scheduling. A row whose cosine is refused refuses the query ("invalid
// embedding").
Result<std::vector<Hit>> top_k(std::span<const float> vectors, std::span<const double> squares, std::size_t dims,
                               std::span<const float> query, std::size_t top);

// The same, one row after another with general::embedding::cosine: the
// reference the fast scan is checked against.
Result<std::vector<Hit>> top_k_reference(std::span<const float> vectors, std::size_t dims,
                                         std::span<const float> query, std::size_t top);

}  // namespace quorvex::media::search::scan

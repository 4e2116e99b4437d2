#include "media/search/scan.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <optional>

#include "threads.hpp"

#include "general/embedding/embedding.hpp"

namespace quorvex::media::search::scan {

namespace {

namespace embedding = general::embedding;

// Rows per parallel block: each block keeps its own best `top`.
constexpr std::size_t kBlockRows = 2048;

std::int64_t total_key(double d) {
  const auto b = std::bit_cast<std::int64_t>(d);
  return b ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(b >> 63) >> 1);
}

// Dot products of n rows with the query (already widened to double), each
// row's terms added one at a time in index order; four rows side by side.
void dots_plain(const float* v, std::size_t dims, const double* q, std::size_t n, double* out) {
  std::size_t r = 0;
  for (; r + 4 <= n; r += 4) {
    const float* a = v + r * dims;
    const float* b = a + dims;
    const float* c = b + dims;
    const float* d = c + dims;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (std::size_t j = 0; j < dims; ++j) {
      s0 += static_cast<double>(a[j]) * q[j];
      s1 += static_cast<double>(b[j]) * q[j];
      s2 += static_cast<double>(c[j]) * q[j];
      s3 += static_cast<double>(d[j]) * q[j];
    }
    out[r] = s0;
    out[r + 1] = s1;
    out[r + 2] = s2;
    out[r + 3] = s3;
  }
  for (; r < n; ++r) {
    const float* a = v + r * dims;
    double s = 0.0;
    for (std::size_t j = 0; j < dims; ++j) s += static_cast<double>(a[j]) * q[j];
    out[r] = s;
  }
}

// The same with AVX2: sixteen rows at a time, four values of each row
// transposed so that one lane holds one row. Every lane still adds its row's
// products one at a time in index order (separate multiply and add, no fused
// operation), so the sums equal those of dots_plain bit for bit.
// Four values (j..j+3) of four consecutive rows at p, p + dims, ...: one lane
// per row, the products added to `acc` in index order.
__attribute__((target("avx2"), always_inline)) inline __m256d four_rows(const float* p, std::size_t dims,
                                                                        __m256d q0, __m256d q1, __m256d q2,
                                                                        __m256d q3, __m256d acc) {
  __m128 x0 = _mm_loadu_ps(p);
  __m128 x1 = _mm_loadu_ps(p + dims);
  __m128 x2 = _mm_loadu_ps(p + 2 * dims);
  __m128 x3 = _mm_loadu_ps(p + 3 * dims);
  _MM_TRANSPOSE4_PS(x0, x1, x2, x3);
  acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_cvtps_pd(x0), q0));
  acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_cvtps_pd(x1), q1));
  acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_cvtps_pd(x2), q2));
  acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_cvtps_pd(x3), q3));
  return acc;
}

__attribute__((target("avx2"))) void dots_avx2(const float* v, std::size_t dims, const double* q, std::size_t n,
                                               double* out) {
  constexpr std::size_t kRows = 16;
  std::size_t r = 0;
  for (; r + kRows <= n; r += kRows) {
    const float* base = v + r * dims;
    __m256d acc0 = _mm256_setzero_pd(), acc1 = _mm256_setzero_pd(), acc2 = _mm256_setzero_pd(),
            acc3 = _mm256_setzero_pd();
    std::size_t j = 0;
    for (; j + 4 <= dims; j += 4) {
      const __m256d q0 = _mm256_broadcast_sd(q + j);
      const __m256d q1 = _mm256_broadcast_sd(q + j + 1);
      const __m256d q2 = _mm256_broadcast_sd(q + j + 2);
      const __m256d q3 = _mm256_broadcast_sd(q + j + 3);
      acc0 = four_rows(base + j, dims, q0, q1, q2, q3, acc0);
      acc1 = four_rows(base + 4 * dims + j, dims, q0, q1, q2, q3, acc1);
      acc2 = four_rows(base + 8 * dims + j, dims, q0, q1, q2, q3, acc2);
      acc3 = four_rows(base + 12 * dims + j, dims, q0, q1, q2, q3, acc3);
    }
    alignas(32) double lanes[kRows];
    _mm256_store_pd(lanes, acc0);
    _mm256_store_pd(lanes + 4, acc1);
    _mm256_store_pd(lanes + 8, acc2);
    _mm256_store_pd(lanes + 12, acc3);
    for (; j < dims; ++j)
      for (std::size_t k = 0; k < kRows; ++k) lanes[k] += static_cast<double>(base[k * dims + j]) * q[j];
    std::copy(lanes, lanes + kRows, out + r);
  }
  dots_plain(v + r * dims, dims, q, n - r, out + r);
}

using DotsFn = void (*)(const float*, std::size_t, const double*, std::size_t, double*);

DotsFn pick_dots() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? dots_avx2 : dots_plain;
}

// Inserts `hit` into `best` (kept in rank order, at most `top` long).
void keep(std::vector<Hit>& best, const Hit& hit, std::size_t top) {
  if (best.size() == top && !ranks_before(hit, best.back())) return;
  best.insert(std::upper_bound(best.begin(), best.end(), hit, ranks_before), hit);
  if (best.size() > top) best.pop_back();
}

std::vector<Hit> merged(std::vector<std::vector<Hit>>& lists, std::size_t top) {
  std::vector<Hit> all;
  for (auto& l : lists) all.insert(all.end(), l.begin(), l.end());
  const std::size_t n = std::min(top, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(), ranks_before);
  all.resize(n);
  return all;
}

}  // namespace

bool ranks_before(const Hit& a, const Hit& b) {
  const std::int64_t ka = total_key(a.score), kb = total_key(b.score);
  if (ka != kb) return ka > kb;
  return a.row < b.row;
}

Result<std::vector<Hit>> top_k(std::span<const float> vectors, std::span<const double> squares, std::size_t dims,
                               std::span<const float> query, std::size_t top) {
  static const DotsFn dots = pick_dots();
  const std::size_t rows = squares.size();
  if (rows == 0 || top == 0) return std::vector<Hit>{};
  const double aa = embedding::sum_of_squares(query);
  std::vector<double> q(query.begin(), query.end());

  const std::size_t blocks = (rows + kBlockRows - 1) / kBlockRows;
  std::vector<std::vector<Hit>> lists(blocks);
  std::vector<std::optional<Error>> refusals(blocks);
  threads::parallel_for(0, blocks, 1, [&](std::size_t first_block, std::size_t end_block) {
    std::vector<double> ab(kBlockRows);
    for (std::size_t b = first_block; b != end_block; ++b) {
      const std::size_t first = b * kBlockRows;
      const std::size_t n = std::min(kBlockRows, rows - first);
      dots(vectors.data() + first * dims, dims, q.data(), n, ab.data());
      std::vector<Hit>& best = lists[b];
      best.reserve(top + 1);
      for (std::size_t i = 0; i < n; ++i) {
        auto score = embedding::cosine_of_sums(aa, squares[first + i], ab[i]);
        if (!score) {
          refusals[b] = std::move(score.error());
          break;
        }
        keep(best, Hit{first + i, *score}, top);
      }
    }
  });
  for (auto& r : refusals)
    if (r) return fail(std::move(*r));
  return merged(lists, top);
}

Result<std::vector<Hit>> top_k_reference(std::span<const float> vectors, std::size_t dims,
                                         std::span<const float> query, std::size_t top) {
  std::vector<Hit> best;
  const std::size_t rows = dims == 0 ? 0 : vectors.size() / dims;
  for (std::size_t r = 0; r < rows; ++r) {
    auto score = embedding::cosine(query, vectors.subspan(r * dims, dims));
    if (!score) return fail(std::move(score.error()));
    keep(best, Hit{r, *score}, top);
  }
  return best;
}

}  // namespace quorvex::media::search::scan

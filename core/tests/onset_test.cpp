// Optimal partitioning: the documented edge cases, and agreement with an
// exhaustive search over every split of small random cost matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "onset.hpp"

namespace {

using quorvex::onset::segment;
using Matrix = std::vector<std::vector<double>>;

// Expected total when no split meets the minimum length, and the starting best for the exhaustive
// search.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each of the n rows has n + 1 columns, so c[l][j] holds the cost of every half-open segment [l,
// j) with l < n and j <= n.
Matrix zeros(size_t n) { return Matrix(n, std::vector<double>(n + 1, 0.0)); }

// Two blocks {0,1} and {2,3}: a segment inside one block costs 0, a mixed one 10.
Matrix two_blocks() {
  Matrix m = zeros(4);
  for (size_t l = 0; l < 4; ++l)
    for (size_t j = l + 1; j <= 4; ++j) m[l][j] = (j <= 2 || l >= 2) ? 0.0 : 10.0;
  return m;
}

// n is the sample count, m the minimum segment length, p the penalty per segment; ends holds each
// segment's exclusive end.
struct Case {
  const char* name;
  Matrix costs;
  size_t n;
  size_t m;
  double p;
  std::vector<size_t> ends;
  double total;
};

TEST(Onset, DocumentedCases) {
  // Totals add p for every segment and then subtract one p, so an empty run gives -2.5 and the
  // split blocks give 0 + 0 + 1.0; with p = 20, the whole run costs 10, which is less than 20.
  const Case cases[] = {
      {"no samples", {}, 0, 1, 2.5, {}, -2.5},
      {"minimum longer than the run", zeros(3), 3, 4, 1.0, {3}, kInf},
      {"zeros with a penalty", zeros(5), 5, 1, 0.5, {5}, 0.0},
      {"two blocks split", two_blocks(), 4, 1, 1.0, {2, 4}, 1.0},
      {"two blocks kept whole", two_blocks(), 4, 1, 20.0, {4}, 10.0},
      {"ties keep the earlier start", zeros(6), 6, 1, 0.0, {6}, 0.0},
      {"minimum length two", two_blocks(), 4, 2, 1.0, {2, 4}, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = segment(c.costs, c.n, c.m, c.p);
    EXPECT_EQ(r.ends, c.ends);
    // Exact equality holds here because the totals are small sums or infinity.
    EXPECT_EQ(r.total, c.total);
  }
}

TEST(Onset, NotANumberNeverWins) {
  Matrix m = zeros(3);
  m[0][3] = std::nan("");
  m[0][1] = 1.0;
  m[0][2] = 5.0;
  const auto r = segment(m, 3, 1, 0.25);
  // Whole run is NaN; the best finite split is [0,1) [1,3) = 1 + 0 + 0.25.
  EXPECT_EQ(r.ends, (std::vector<size_t>{1, 3}));
  EXPECT_DOUBLE_EQ(r.total, 1.25);
}

// Every split into segments of at least m samples, by recursion.
void exhaustive(const Matrix& c, size_t n, size_t m, double p, size_t from, double acc, std::vector<size_t>& path,
                double& best, std::vector<std::vector<size_t>>& best_paths) {
  // Each segment added p, so subtracting one p matches the totals that segment reports.
  if (from == n) {
    const double total = acc - p;
    if (total < best - 1e-12) {
      best = total;
      best_paths = {path};
    } else if (std::fabs(total - best) <= 1e-12) {
      best_paths.push_back(path);
    }
    return;
  }
  // Starting j at from + m keeps every segment at least m long; when from + m > n, the loop is
  // empty and best stays infinite.
  for (size_t j = from + m; j <= n; ++j) {
    path.push_back(j);
    exhaustive(c, n, m, p, j, acc + p + c[from][j], path, best, best_paths);
    path.pop_back();
  }
}

TEST(Onset, MatchesExhaustiveSearch) {
  std::mt19937 rng(1234);
  std::uniform_real_distribution<double> cost(0.0, 3.0);
  for (int trial = 0; trial < 300; ++trial) {
    // m can exceed n (for example n = 2, m = 3), which checks the infeasible case below.
    const size_t n = 1 + rng() % 8;
    const size_t m = 1 + rng() % 3;
    const double p = cost(rng);
    Matrix c = zeros(n);
    for (size_t l = 0; l < n; ++l)
      for (size_t j = l + 1; j <= n; ++j) c[l][j] = cost(rng);
    const auto r = segment(c, n, m, p);
    double best = kInf;
    std::vector<std::vector<size_t>> best_paths;
    std::vector<size_t> path;
    exhaustive(c, n, m, p, 0, 0.0, path, best, best_paths);
    SCOPED_TRACE(trial);
    if (best == kInf) {
      EXPECT_EQ(r.total, kInf);
      continue;
    }
    EXPECT_NEAR(r.total, best, 1e-9);
    // The ends describe a split of that total.
    double total = -p;
    size_t start = 0;
    for (size_t e : r.ends) {
      // ASSERT ends the trial here, before a short segment is priced.
      ASSERT_GE(e, start + m);
      total += p + c[start][e];
      start = e;
    }
    // The last end must be the run's length, so every sample is covered.
    EXPECT_EQ(start, n);
    EXPECT_NEAR(total, r.total, 1e-9);
  }
}

}  // namespace

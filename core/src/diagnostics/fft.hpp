#pragma once
// Frequency-domain grids of the difference diagnostics: a radix-2 complex FFT
// in single precision, its per-correlation plan cache, the two-dimensional
// transform over a row-major grid, the blocked transpose it uses, and the
// windowed spectrum of a real plane; and the transform of real planes that
// the shift estimate uses, which makes and reads only the half of each
// spectrum that the symmetry of a real plane's spectrum does not repeat.
//
// Neither direction scales: forward (kernel e^(-2*pi*i*jk/n)) followed by
// inverse (kernel e^(+2*pi*i*jk/n)) multiplies every sample by n.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <new>
#include <vector>

#include "image/blocks.hpp"
#include "image/parallel.hpp"

namespace quorvex::diagnostics {

// One complex sample: real part, then imaginary part.
struct Cf {
  float re = 0.0f;
  float im = 0.0f;
  friend bool operator==(const Cf&, const Cf&) = default;
};

// Buffers of 1 MiB and more are blocks of the image block store (whole
// pages, kept for the next pair of a batch); smaller ones come from the heap.
// A spectrum grid (8 MiB at 1024 x 1024) then never passes through the heap,
// whose per-thread arenas would keep its memory (and, once one such block is
// freed, take every smaller big buffer of the run into themselves as well).
template <class T>
using MappedAllocator = image::BlockAllocator<T>;

// A row-major grid of complex samples; sample (x, y) is at y * width + x.
using Grid = std::vector<Cf, MappedAllocator<Cf>>;

enum class Direction : uint8_t { Forward, Inverse };

// The instruction sets the block transform is built for; each gives the
// same bits. The best this CPU runs is used unless a form is asked for.
enum class FftForm : uint8_t { plain, avx2 };
bool fft_form_available(FftForm form);
FftForm best_fft_form();

// Name, version and licence of the transform, as the motion evidence reports them.
inline constexpr std::string_view kFftName = "quorvex-real-radix2-fft";

// A planned one-dimensional transform of one (length, direction). Read-only
// once made, so one plan serves several threads at once. Power-of-two lengths
// run as an iterative radix-2 transform; any other length (never asked for by
// the diagnostics) falls back to the direct sum.
class FftPlan {
 public:
  FftPlan(size_t n, Direction dir);
  size_t size() const { return n_; }
  Direction direction() const { return dir_; }
  // Transforms `data` (exactly size() samples) in place.
  void run(std::span<Cf> data) const;
  // The same, with a scratch buffer the caller keeps between calls.
  void run(std::span<Cf> data, std::vector<Cf>& scratch) const;
  // Transforms kBlock sequences at once, in place, given already in
  // bit-reversed order: data[j * kBlock + l] holds sample reversed(j) of
  // sequence l. Each sequence goes through exactly the arithmetic of run().
  // Power-of-two plans only.
  static constexpr size_t kBlock = 32;
  void run_blocks(Cf* data) const;
  // The same in a given form (one this CPU runs).
  void run_blocks(Cf* data, FftForm form) const;
  // Transforms kBlock whole columns in place: sample y of column l at
  // grid[y * stride + l], by way of `buf` (size() * kBlock samples). Each
  // column goes through exactly the arithmetic of run(). Power-of-two plans
  // only.
  void run_columns(Cf* grid, size_t stride, Cf* buf) const;
  void run_columns(Cf* grid, size_t stride, Cf* buf, FftForm form) const;
  bool radix2() const { return pow2_; }
  // The bit-reversed index of position i (power-of-two plans).
  size_t reversed(size_t i) const { return reverse_[i]; }

 private:
  size_t n_;
  Direction dir_;
  bool pow2_;
  std::vector<Cf> twiddle_;        // e^(-+2*pi*i*k/n), k < n/2 (all n for the direct sum)
  std::vector<uint32_t> reverse_;  // bit-reversed index of every position
  // Twiddles of the stages from half 4 on, as run_contiguous reads them.
  std::vector<float> stage_re_, stage_im_;
  void run_contiguous(Cf* data, Cf* scratch) const;
};

// The transform of real sequences of n samples (n a power of two, at least
// 2), whose spectrum X has X[n - k] = conj(X[k]): only its half k <= n / 2,
// n / 2 + 1 samples, is made or read. Two sequences go through one complex
// transform of n samples, the first as real parts and the second as
// imaginary parts; their spectra are then parted (or joined, for the
// inverse) by the symmetry.
// Working memory of RealFftPlan, kept by the caller between calls.
struct RealFftScratch {
  std::vector<Cf> values, work;
};

class RealFftPlan {
 public:
  RealFftPlan(size_t n, Direction dir);
  size_t size() const { return n_; }
  // In place on two rows of n / 2 + 1 samples each. Forward: the n reals in
  // the first n floats of each row become its half spectrum. Inverse: each
  // half spectrum becomes the n reals (the unscaled inverse of the whole
  // spectrum it is the half of; the imaginary parts of bins 0 and n / 2 are
  // taken as 0) in the first n floats of its row.
  void run_pair(Cf* first, Cf* second, RealFftScratch& scratch) const;
  // The same for one row.
  void run(Cf* data, RealFftScratch& scratch) const;

 private:
  size_t n_;
  Direction dir_;
  FftPlan full_;
};

// The plans of one correlation (or one alias test): each (length, direction)
// is planned on first request and reused afterwards. Requests come from one
// thread; the plans handed out are shared read-only.
class FftPlanCache {
 public:
  std::shared_ptr<const FftPlan> plan(size_t n, Direction dir);
  std::shared_ptr<const RealFftPlan> real_plan(size_t n, Direction dir);

 private:
  std::map<std::pair<size_t, Direction>, std::shared_ptr<const FftPlan>> plans_;
  std::map<std::pair<size_t, Direction>, std::shared_ptr<const RealFftPlan>> real_plans_;
};

// The spectrum of a real pw x ph plane is held as its half grid: for each of
// the ph rows the bins x <= pw / 2, so half_width(pw) = pw / 2 + 1 samples a
// row. Bin (x, y) for x > pw / 2 is conj of bin (pw - x, (ph - y) mod ph).
inline size_t half_width(size_t pw) { return pw / 2 + 1; }

// The forward two-dimensional transform of a real pw x ph plane laid out in a
// half grid (row y's pw reals in the first pw floats of its row; rows from
// `nonzero_rows` on all zero): real rows, then the half grid's columns.
void real_fft2(FftPlanCache& plans, Grid& grid, size_t pw, size_t ph, size_t nonzero_rows);

// A step run on one row of reals: after_row(y, reals) with pw floats.
using RealRowStep = image::FunctionRef<void(size_t, const float*)>;

// The inverse two-dimensional transform of the half grid of a pw x ph
// spectrum with the symmetry above, in place: the half grid's columns, then
// each row back to pw reals (the first pw floats of its row), after which
// after_row(y, reals) runs on the same thread while the row is in cache.
void real_inverse_fft2(FftPlanCache& plans, Grid& grid, size_t pw, size_t ph, RealRowStep after_row);

// The windowed spectrum of `spectrum` below as its half grid, the plane with
// its mean removed and windowed (in double, rounded to float) laid out as
// real_fft2 reads it.
Grid half_spectrum(FftPlanCache& plans, std::span<const float> plane, size_t w, size_t h, size_t pw, size_t ph,
                   Grid storage = {});

// The first index of the largest of w reals, as row_peak below.
struct RowPeak;
RowPeak real_row_peak(const float* row, size_t w);

// out[x * h + y] = in[y * w + x], walked in 32 x 32 tiles (row blocks of 32 on
// the shared pool).
Grid transpose(const Grid& grid, size_t w, size_t h);

// The two-dimensional transform of a w x h grid, in place: rows, each where
// it lies, then columns, kBlock neighbouring ones at a time, both on the
// shared pool. Rows from
// `nonzero_rows` on must hold only +0 samples (they stay +0 under the row
// transform, so that pass skips them).
void fft2(FftPlanCache& plans, Grid& grid, size_t w, size_t h, Direction dir, size_t nonzero_rows);
void fft2(FftPlanCache& plans, Grid& grid, size_t w, size_t h, Direction dir);

// A step run on one row of a grid: before_row(y, row) with row = grid + y * w.
using RowStep = image::FunctionRef<void(size_t, Cf*)>;

// fft2 in its two halves: the row transforms, each row's with
// before_row(y, row) run on the row just before, on the same thread while
// the row is in cache; then the column transforms. The two give fft2 of the
// grid the steps leave, when each step reads and writes only its own row
// (and memory of its own). Memory the steps read can go before the columns.
void fft_rows(FftPlanCache& plans, Grid& grid, size_t w, size_t h, Direction dir, RowStep before_row);
void fft_columns(FftPlanCache& plans, Grid& grid, size_t w, size_t h, Direction dir);

// The w x h real plane with its mean removed and the window below applied,
// in the top-left corner of a zero pw x ph grid (made in `storage` when given):
// (v - mean) * wx * wy in double, rounded to float.
Grid windowed(std::span<const float> plane, size_t w, size_t h, size_t pw, size_t ph, Grid storage = {});

// windowed(plane, w, h, pw, ph) made where the plane lies: `grid` holds pw * ph
// samples (pw >= w, ph >= h) and the plane in its first w * h floats.
void window_in_place(Grid& grid, size_t w, size_t h, size_t pw, size_t ph);

// The order in which window_in_place spreads the rows [1, h) of a plane:
// stage after stage, the rows of one stage side by side.
struct RowStage {
  size_t first, end;
};
std::vector<RowStage> window_stages(size_t h);

// A grid of n samples made in `storage` when that is large enough (its
// samples then left as they were), else a new one.
Grid grid_storage(Grid storage, size_t n);

// The forward spectrum of a w x h real plane with its mean removed and a
// periodic Hann window (sampled at pixel centres) on both axes, placed in the
// top-left corner of a zero pw x ph grid. The grid is made in `storage`
// when given (a grid of an earlier step, so its memory serves again).
Grid spectrum(FftPlanCache& plans, std::span<const float> plane, size_t w, size_t h, size_t pw, size_t ph,
              Grid storage = {});

// The first index of the largest real part of a row of w samples (strict
// comparison, so not-a-number never wins and of equal values the first
// does); {-infinity, w} when nothing beats -infinity.
struct RowPeak {
  float value;
  size_t at;
};
RowPeak row_peak(const Cf* row, size_t w);

// out[k] = |in[k]|, bit for bit what std::hypot(re, im) gives. For finite
// parts that is the square root of the sum of squares taken in double (both
// squares exact, one rounding each for the sum, the root and the narrowing
// to float); other samples go to std::hypot itself.
void magnitudes(const Cf* in, float* out, size_t n);

// The sum over a whole pw x ph spectrum of the magnitudes of its half grid
// (`mag`, half_width(pw) a row): bins 0 and pw / 2 of each row once, the
// others twice (for their mirror bins), each row's sum taken in a fixed
// order and the rows added in order; and the largest magnitude, +0 at least
// (not-a-number never wins).
struct SumAndLargest;
SumAndLargest half_sum_and_largest(const float* mag, size_t pw, size_t ph);

// The sum of n values taken in double one at a time in index order, and the
// largest of +0 and the values, as `m = m < v ? v : m` taken over them in
// order gives it: not-a-number never wins, and only +0 or values above it
// can. One pass serves both: the comparisons go 8 at a time, which cannot
// change the largest value, while the sum keeps its order.
struct SumAndLargest {
  double sum;
  float largest;
};
SumAndLargest sum_and_largest(const float* values, size_t n);

// The smallest power of two that is at least n (1 for n = 0).
size_t next_pow2(size_t n);

}  // namespace quorvex::diagnostics

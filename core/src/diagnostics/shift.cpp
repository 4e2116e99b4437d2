#include "diagnostics/shift.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <limits>
#include <memory>
#include <numbers>

#include "diagnostics/fft.hpp"
#include "threads.hpp"

#include "image/blocks.hpp"
#include "image/parallel.hpp"

namespace quorvex::diagnostics {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr size_t kMinCorrelationSide = 16;
constexpr size_t kMinOverlap = 32;

// Circular distance between two positions on an axis of length n.
size_t circular(size_t a, size_t b, size_t n) {
  const size_t d = a > b ? a - b : b - a;
  return std::min(d, n - d);
}

// Buffers wholly written before they are read, made without a fill (the
// large ones blocks of the store, which a batch's next pair takes again).
template <class T>
using Unfilled = image::BlockArray<T>;
template <class T>
Unfilled<T> unfilled(size_t n) {
  return Unfilled<T>(n);
}

// One sample of the cross-power spectrum P = B * conj(A). The swapped pair's
// sample, A * conj(B), is cross(b, a): the same real part bit for bit, and an
// imaginary part that is minus this one's except for the sign of a zero.
inline Cf cross(Cf av, Cf bv) { return Cf{bv.re * av.re + bv.im * av.im, bv.im * av.re - bv.re * av.im}; }

// The cross-power spectrum of two half-grid spectra into `c` (which may be
// the grid of a or b: each sample of A and B is read before P's sample of the
// same index is written) and its magnitudes, rows in parallel. P of two real
// planes' spectra has their symmetry, so its half grid is all of it.
void cross_power(const Grid& a, const Grid& b, Grid& c, float* mag, size_t pw, size_t ph) {
  const Cf* pa = a.data();
  const Cf* pb = b.data();
  const size_t hw = half_width(pw);
  image::parallel_rows(ph, hw, [&](size_t first, size_t end) {
    for (size_t y = first; y < end; ++y) {
      for (size_t k = y * hw; k < (y + 1) * hw; ++k) c[k] = cross(pa[k], pb[k]);
      magnitudes(c.data() + y * hw, mag + y * hw, hw);
    }
  });
}

// The correlation of w x h planes from their cross-power spectrum `c`
// (pw x ph), in place: whitened, its phase-plane fit and its surface. `mag`
// holds the magnitudes of c, or is null and they are made here. With `keep` the
// grid stays in `c` (holding the surface); without, it goes once the surface
// is read. Without `with_coherence` the coherence is not measured (left 0): a
// caller that reads only the shift is spared its terms.
std::optional<PhaseCorrelation> correlate_cross_power(Grid& c, Unfilled<float> mag, size_t pw, size_t ph,
                                                      bool keep, bool with_coherence = true) {
  FftPlanCache plans;
  const size_t n = pw * ph;
  const size_t hw = half_width(pw);
  if (!mag) {
    mag = unfilled<float>(hw * ph);
    image::parallel_rows(ph, hw, [&](size_t first, size_t end) {
      for (size_t y = first; y < end; ++y) magnitudes(c.data() + y * hw, mag.get() + y * hw, hw);
    });
  }
  const auto release = [&] {
    if (!keep) Grid().swap(c);
  };
  // The mean magnitude over the whole spectrum and the largest magnitude
  // (not-a-number never wins), from the half grid.
  const SumAndLargest taken = half_sum_and_largest(mag.get(), pw, ph);
  double mmax = taken.largest;
  const double m = taken.sum / static_cast<double>(n);
  if (m < 1e-9) {
    release();
    return std::nullopt;
  }
  mmax = std::max(mmax, 1e-30);

  // The refinement uses only the central band |k| <= size / 4 of each axis
  // (the Nyquist bins are out), and of it only the bins whose weight
  // |P| / max |P| reaches 1e-4. The band is a (pw / 2 + 1) x (ph / 2 + 1)
  // grid whose slots keep the bins' order.
  const auto signed_freq = [](size_t i, size_t size) {
    return i < size / 2 ? static_cast<long>(i) : static_cast<long>(i) - static_cast<long>(size);
  };
  const auto bin_of = [](size_t slot, size_t size) { return slot <= size / 4 ? slot : slot + size / 2 - 1; };
  const auto fitted = [](double wgt) { return !(wgt < 1e-4); };
  const size_t bw = pw / 2 + 1, bh = ph / 2 + 1;

  // Whitened spectrum R = P / (|P| + eps), in place (its half grid); the
  // band's magnitudes are kept for the fit, and the phases of its fitted bins
  // (only those slots are written, and read) taken from R. A bin right of the
  // half grid is the conjugate of its mirror bin, whose magnitude it shares.
  // The inverse transform then makes R the correlation surface C, real.
  const float eps = static_cast<float>(m * 0.001);
  image::parallel_rows(ph, hw, [&](size_t first, size_t end) {
    for (size_t y = first; y < end; ++y) {
      Cf* row = c.data() + y * hw;
      const float* mrow = mag.get() + y * hw;
      for (size_t x = 0; x < hw; ++x) {
        const float den = mrow[x] + eps;
        row[x] = Cf{row[x].re / den, row[x].im / den};
      }
    }
  });
  // Every slot of the band is written: rows [0, ph / 4] and [3 ph / 4, ph)
  // are in it, columns likewise.
  const Unfilled<float> band_mag = unfilled<float>(bw * bh);
  const Unfilled<double> band = unfilled<double>(bw * bh);
  const auto weight = [&](size_t slot) { return static_cast<double>(band_mag[slot]) / mmax; };
  image::parallel_rows(bh, bw, [&](size_t first, size_t end) {
    for (size_t by = first; by < end; ++by) {
      const size_t y = bin_of(by, ph);
      const size_t mirror_y = (ph - y) % ph;
      for (size_t bx = 0; bx < bw; ++bx) {
        const size_t x = bin_of(bx, pw);
        const bool left = x < hw;
        const size_t at = left ? y * hw + x : mirror_y * hw + (pw - x);
        const size_t slot = by * bw + bx;
        band_mag[slot] = mag[at];
        if (!fitted(weight(slot))) continue;
        const Cf r = c[at];
        const double im = left ? static_cast<double>(r.im) : -static_cast<double>(r.im);
        band[slot] = std::atan2(im, static_cast<double>(r.re));
      }
    }
  });
  mag.reset();

  // Peak: the first index of the largest value; found row by row as each
  // row of the surface is made, then the rows taken in order. Each row's
  // largest value also serves the competitor search below.
  std::vector<RowPeak> row_peaks(ph);
  real_inverse_fft2(plans, c, pw, ph, [&](size_t y, const float* row) { row_peaks[y] = real_row_peak(row, pw); });
  const float* surface = reinterpret_cast<const float*>(c.data());
  const size_t surface_stride = 2 * hw;
  float peak = -std::numeric_limits<float>::infinity();
  size_t peak_at = n;
  for (size_t y = 0; y < ph; ++y)
    if (row_peaks[y].value > peak) {
      peak = row_peaks[y].value;
      peak_at = y * pw + row_peaks[y].at;
    }
  if (peak_at == n || !(peak > 0.0f)) {
    release();
    return std::nullopt;
  }
  const size_t px = peak_at % pw;
  const size_t py = peak_at / pw;
  const long sx = signed_freq(px, pw);
  const long sy = signed_freq(py, ph);

  // Largest competitor outside the 7 x 7 block around the peak (wrapping):
  // a row away from the peak gives its largest value, a row near it is read
  // again without the block.
  float competing = 0.0f;
  for (size_t y = 0; y < ph; ++y) {
    if (circular(y, py, ph) > 3) {
      if (row_peaks[y].value > competing) competing = row_peaks[y].value;
      continue;
    }
    for (size_t x = 0; x < pw; ++x) {
      if (circular(x, px, pw) <= 3) continue;
      const float v = surface[y * surface_stride + x];
      if (v > competing) competing = v;
    }
  }
  competing = std::max(competing, 1e-9f);
  const double peak_ratio = static_cast<double>(peak) / static_cast<double>(competing);
  // The surface has given its peak.
  release();

  // Sub-pixel refinement: weighted least-squares phase plane. The residuals
  // against the integer peak are computed in parallel; the sums take them
  // one at a time in bin order.
  const auto omega = [](long k, size_t size) { return 2.0 * kPi * static_cast<double>(k) / static_cast<double>(size); };
  // Calls f(slot, wx, wy) for every fitted bin of band rows [first, end), in
  // bin order (the band's slots keep it).
  const auto each_fitted = [&](size_t first, size_t end, auto&& f) {
    for (size_t by = first; by < end; ++by) {
      const double wy = omega(signed_freq(bin_of(by, ph), ph), ph);
      for (size_t bx = 0; bx < bw; ++bx) {
        const size_t slot = by * bw + bx;
        if (!fitted(weight(slot))) continue;
        f(slot, omega(signed_freq(bin_of(bx, pw), pw), pw), wy);
      }
    }
  };
  image::parallel_rows(bh, bw, [&](size_t first, size_t end) {
    each_fitted(first, end, [&](size_t slot, double wx, double wy) {
      double& v = band[slot];
      v = wrap_phase(v + wx * static_cast<double>(sx) + wy * static_cast<double>(sy));
    });
  });
  double sxx = 0.0, syy = 1e-9, sxy = 0.0, bx = 0.0, by = 0.0;
  each_fitted(0, bh, [&](size_t slot, double wx, double wy) {
    const double wgt = weight(slot);
    const double res = band[slot];
    sxx += wgt * wx * wx;
    syy += wgt * wy * wy;
    sxy += wgt * wx * wy;
    bx += wgt * wx * res;
    by += wgt * wy * res;
  });
  double ddx = 0.0, ddy = 0.0;
  const double det = sxx * syy - sxy * sxy;
  if (!(std::abs(det) <= 1e-12)) {
    ddx = -(bx * syy - by * sxy) / det;
    ddy = -(by * sxx - bx * sxy) / det;
  }
  ddx = std::clamp(ddx, -1.0, 1.0);
  ddy = std::clamp(ddy, -1.0, 1.0);

  if (!with_coherence)
    return PhaseCorrelation{static_cast<double>(sx) + ddx, static_cast<double>(sy) + ddy, 0.0, peak_ratio};

  // Coherence: the terms in parallel (the cosine term takes the residual's
  // slot), their sums in bin order.
  const Unfilled<double> sines = unfilled<double>(bw * bh);
  image::parallel_rows(bh, bw, [&](size_t first, size_t end) {
    each_fitted(first, end, [&](size_t slot, double wx, double wy) {
      const double e = band[slot] + wx * ddx + wy * ddy;
      const double wgt = weight(slot);
      band[slot] = wgt * std::cos(e);
      sines[slot] = wgt * std::sin(e);
    });
  });
  double cw = 0.0, sw = 0.0, wsum = 0.0;
  each_fitted(0, bh, [&](size_t slot, double, double) {
    cw += band[slot];
    sw += sines[slot];
    wsum += weight(slot);
  });
  double coherence = 0.0;
  if (wsum > 0.0) coherence = std::clamp(std::hypot(cw, sw) / wsum, 0.0, 1.0);

  return PhaseCorrelation{static_cast<double>(sx) + ddx, static_cast<double>(sy) + ddy, coherence, peak_ratio};
}

}  // namespace

double wrap_phase(double v) {
  double r = v + kPi;
  // std::fmod gives r itself (exactly, sign of zero included) while
  // |r| < 2 pi, which is nearly always: the call is made only beyond.
  if (!(std::abs(r) < 2.0 * kPi)) r = std::fmod(r, 2.0 * kPi);
  if (r < 0.0) r += 2.0 * kPi;
  return r - kPi;
}

std::optional<PhaseCorrelation> phase_correlate(std::span<const float> first, std::span<const float> second,
                                                size_t w, size_t h) {
  if (w < kMinCorrelationSide || h < kMinCorrelationSide) return std::nullopt;
  const size_t pw = next_pow2(w);
  const size_t ph = next_pow2(h);
  // The two spectra side by side, each with its own plans; the cross-power
  // spectrum takes the second's grid, and the first goes once it is read.
  FftPlanCache first_plans, second_plans;
  Grid a, b;
  threads::parallel_invoke([&] { a = half_spectrum(first_plans, first, w, h, pw, ph); },
                       [&] { b = half_spectrum(second_plans, second, w, h, pw, ph); });
  Unfilled<float> mag = unfilled<float>(half_width(pw) * ph);
  cross_power(a, b, b, mag.get(), pw, ph);
  Grid().swap(a);
  return correlate_cross_power(b, std::move(mag), pw, ph, false);
}

long fine_window_origin(size_t side, size_t window, long offset) {
  const long centred = static_cast<long>((side - window) / 2);
  const long lo = std::max(0L, -offset);
  const long hi = static_cast<long>(side) - static_cast<long>(window) - std::max(0L, offset);
  return std::clamp(centred, lo, hi);
}

namespace {

// One side of a correlation: an image and the mask its planes are taken with.
struct Side {
  ImageRef image;
  std::optional<CodeMap> mask;
};

// A luma plane window of one side and its windowed spectrum.
struct Window {
  size_t side = 0;  // index into the distinct sides
  size_t x0 = 0, y0 = 0, w = 0, h = 0, f = 1;
  bool operator==(const Window&) const = default;
};

struct Transformed {
  Grid grid;
  size_t width = 0, height = 0;  // of the plane
};

// The windowed spectrum of a window's luma plane (none below the smallest
// side), made with the plane in the grid's memory.
Transformed transform(const std::vector<Side>& sides, const Window& win, Grid storage) {
  Transformed out;
  out.width = (win.w + win.f - 1) / win.f;
  out.height = (win.h + win.f - 1) / win.f;
  if (out.width < kMinCorrelationSide || out.height < kMinCorrelationSide) return out;
  FftPlanCache plans;
  const size_t cells = out.width * out.height;
  const Unfilled<float> plane = unfilled<float>(cells);
  const std::span<float> values(plane.get(), cells);
  luma_plane(sides[win.side].image, win.x0, win.y0, win.w, win.h, win.f, sides[win.side].mask, values);
  out.grid = half_spectrum(plans, values, out.width, out.height, next_pow2(out.width), next_pow2(out.height),
                           std::move(storage));
  return out;
}

size_t window_index(std::vector<Window>& windows, const Window& w) {
  for (size_t i = 0; i < windows.size(); ++i)
    if (windows[i] == w) return i;
  windows.push_back(w);
  return windows.size() - 1;
}

// The correlations of the live directions (window `at[d][0]` against
// `at[d][1]`; none below the smallest side, as phase_correlate), one after
// the other, each itself data-parallel. Before each, the spectra it needs
// that are not made yet are made side by side, each window's once.
//
// A direction whose two windows a later direction reads swapped, and no
// other, makes both cross-power spectra in one pass, each in the grid of one
// spectrum, and each correlation then runs in place on its own grid.
// Otherwise a spectrum goes as soon as its last reader is done, and that
// reader's cross-power spectrum takes its grid. With `keep`, grids no longer
// read go to `spare`, where the next spectra find their memory; without,
// they go at once. Without `coherence`, the correlations leave it out.
std::vector<std::optional<PhaseCorrelation>> correlate_directions(const std::vector<Side>& sides,
                                                                  const std::vector<Window>& windows,
                                                                  const std::vector<std::array<size_t, 2>>& at,
                                                                  const std::vector<bool>& live,
                                                                  std::vector<Grid>& spare, bool keep,
                                                                  bool coherence) {
  const size_t count = at.size();
  std::vector<size_t> readers(windows.size(), 0);
  for (size_t d = 0; d < count; ++d)
    if (live[d]) {
      ++readers[at[d][0]];
      ++readers[at[d][1]];
    }
  std::vector<Transformed> t(windows.size());
  std::vector<bool> made(windows.size(), false);
  // Directions whose cross-power spectrum is already in their first window's grid.
  std::vector<bool> ready(count, false);
  std::vector<std::optional<PhaseCorrelation>> out(count);
  const auto done_with = [&](size_t i) {
    if (readers[i] != 0 || t[i].grid.capacity() == 0) return;
    if (keep)
      spare.push_back(std::move(t[i].grid));
    else
      Grid().swap(t[i].grid);
  };
  for (size_t d = 0; d < count; ++d) {
    if (!live[d]) continue;
    const size_t first = at[d][0], second = at[d][1];
    if (ready[d]) {
      --readers[first];
      out[d] = correlate_cross_power(t[first].grid, {}, next_pow2(t[first].width), next_pow2(t[first].height), keep,
                                     coherence);
      done_with(first);
      continue;
    }
    std::vector<size_t> todo;
    for (size_t i : {first, second})
      if (!made[i] && std::find(todo.begin(), todo.end(), i) == todo.end()) todo.push_back(i);
    std::vector<Grid> storage(todo.size());
    for (Grid& g : storage)
      if (!spare.empty()) {
        g = std::move(spare.back());
        spare.pop_back();
      }
    threads::parallel_for_each(size_t(0), todo.size(),
                      [&](size_t j) { t[todo[j]] = transform(sides, windows[todo[j]], std::move(storage[j])); });
    for (size_t i : todo) made[i] = true;
    --readers[first];
    --readers[second];
    const size_t w = t[first].width, h = t[first].height;
    if (w >= kMinCorrelationSide && h >= kMinCorrelationSide) {
      const size_t pw = next_pow2(w), ph = next_pow2(h), hw = half_width(pw), n = hw * ph;
      size_t partner = count;
      if (first != second && readers[first] == 1 && readers[second] == 1)
        for (size_t e = d + 1; e < count && partner == count; ++e)
          if (live[e] && at[e][0] == second && at[e][1] == first) partner = e;
      Unfilled<float> mag = unfilled<float>(n);
      if (partner < count) {
        // P = B * conj(A) into A's grid, the partner's A * conj(B) into B's.
        Cf* pa = t[first].grid.data();
        Cf* pb = t[second].grid.data();
        image::parallel_rows(ph, hw, [&](size_t lo, size_t hi) {
          for (size_t y = lo; y < hi; ++y) {
            for (size_t k = y * hw; k < (y + 1) * hw; ++k) {
              const Cf av = pa[k], bv = pb[k];
              pa[k] = cross(av, bv);
              pb[k] = cross(bv, av);
            }
            magnitudes(pa + y * hw, mag.get() + y * hw, hw);
          }
        });
        ready[partner] = true;
        --readers[first];
        out[d] = correlate_cross_power(t[first].grid, std::move(mag), pw, ph, keep, coherence);
      } else {
        Grid* reuse = nullptr;
        if (first != second) reuse = readers[second] == 0 ? &t[second].grid : readers[first] == 0 ? &t[first].grid : nullptr;
        Grid fresh;
        if (!reuse) fresh = Grid(n);
        Grid& c = reuse ? *reuse : fresh;
        cross_power(t[first].grid, t[second].grid, c, mag.get(), pw, ph);
        for (size_t i : {first, second})
          if (&t[i].grid != reuse) done_with(i);
        out[d] = correlate_cross_power(c, std::move(mag), pw, ph, keep && reuse, coherence);
      }
    }
    for (size_t i : {first, second}) done_with(i);
  }
  return out;
}

// The shift estimates of several directions (pairs of sides of one size), with
// every plane and spectrum that two of them share made once.
std::vector<std::optional<MeasuredShift>> estimate_directions(const std::vector<Side>& sides,
                                                              const std::vector<std::array<size_t, 2>>& directions) {
  const size_t count = directions.size();
  std::vector<std::optional<MeasuredShift>> out(count);
  if (count == 0) return out;
  const size_t W = sides[directions[0][0]].image.width();
  const size_t H = sides[directions[0][0]].image.height();
  const size_t longest = std::max(W, H);
  size_t F = std::max<size_t>(1, (longest + kCoarseMaxSide - 1) / kCoarseMaxSide);
  std::vector<long> cx(count, 0), cy(count, 0);
  std::vector<bool> live(count, true);
  std::vector<Grid> spare;  // grids of the coarse pass, for the fine pass's spectra

  if (longest > kCoarseMaxSide) {
    std::vector<Window> windows;
    std::vector<std::array<size_t, 2>> at(count);
    for (size_t d = 0; d < count; ++d)
      for (size_t k = 0; k < 2; ++k) at[d][k] = window_index(windows, Window{directions[d][k], 0, 0, W, H, F});
    // Of the coarse pass only the rounded shift is read.
    const auto c = correlate_directions(sides, windows, at, live, spare, true, false);
    for (size_t d = 0; d < count; ++d) {
      if (!c[d]) {
        live[d] = false;
        continue;
      }
      cx[d] = static_cast<long>(std::round(c[d]->dx * static_cast<double>(F)));
      cy[d] = static_cast<long>(std::round(c[d]->dy * static_cast<double>(F)));
    }
  } else {
    F = 1;
  }

  const auto overlap = [](size_t side, long off) -> size_t {
    const size_t a = static_cast<size_t>(std::labs(off));
    return a > side ? 0 : side - a;
  };
  std::vector<Window> windows;
  std::vector<std::array<size_t, 2>> at(count);
  for (size_t d = 0; d < count; ++d) {
    if (!live[d]) continue;
    const size_t ox = overlap(W, cx[d]);
    const size_t oy = overlap(H, cy[d]);
    if (ox < kMinOverlap || oy < kMinOverlap) {
      live[d] = false;
      continue;
    }
    const size_t fw = std::min(ox, kCoarseMaxSide);
    const size_t fh = std::min(oy, kCoarseMaxSide);
    const long xa = fine_window_origin(W, fw, cx[d]);
    const long ya = fine_window_origin(H, fh, cy[d]);
    at[d][0] = window_index(windows, Window{directions[d][0], static_cast<size_t>(xa), static_cast<size_t>(ya), fw, fh, 1});
    at[d][1] = window_index(
        windows, Window{directions[d][1], static_cast<size_t>(xa + cx[d]), static_cast<size_t>(ya + cy[d]), fw, fh, 1});
  }
  const auto fine = correlate_directions(sides, windows, at, live, spare, false, true);
  for (size_t d = 0; d < count; ++d) {
    const auto& f = fine[d];
    if (!f) continue;
    out[d] = MeasuredShift{f->peak_ratio, f->dx + static_cast<double>(cx[d]), f->dy + static_cast<double>(cy[d]),
                           f->coherence, static_cast<uint32_t>(F)};
  }
  return out;
}

}  // namespace

std::optional<MeasuredShift> estimate_shift(ImageRef first, ImageRef second, std::optional<CodeMap> mask) {
  return estimate_directions({Side{first, std::nullopt}, Side{second, mask}}, {{0, 1}}).front();
}

ShiftEstimates estimate_shifts(ImageRef baseline, ImageRef capture, std::optional<CodeMap> mask, bool forward,
                               bool reverse) {
  // Sides: the baseline, the capture with the mask, the capture without it
  // (the same side when there is no mask).
  std::vector<Side> sides{Side{baseline, std::nullopt}, Side{capture, mask}};
  size_t plain_capture = 1;
  if (mask) {
    sides.push_back(Side{capture, std::nullopt});
    plain_capture = 2;
  }
  std::vector<std::array<size_t, 2>> directions;
  if (forward) directions.push_back({0, 1});
  if (reverse) directions.push_back({plain_capture, 0});
  const auto found = estimate_directions(sides, directions);
  ShiftEstimates out;
  size_t d = 0;
  if (forward) out.forward = found[d++];
  if (reverse) out.reverse = found[d++];
  return out;
}

std::vector<Taps> cubic_taps(double shift, size_t n) {
  std::vector<Taps> taps(n);
  const long last = static_cast<long>(n) - 1;
  for (size_t i = 0; i < n; ++i) {
    const double p = static_cast<double>(i) + shift;
    const double fl = std::floor(p);
    const float t = static_cast<float>(p - fl);
    Taps& tp = taps[i];
    for (int k = 0; k < 4; ++k) {
      // Clamp in double so that a shift beyond the image never overflows.
      const double src = std::clamp(fl - 1.0 + k, 0.0, static_cast<double>(last));
      tp.index[k] = src >= 0.0 ? static_cast<uint32_t>(src) : 0;
    }
    const float t2 = t * t;
    const float t3 = t2 * t;
    tp.weight[0] = -0.5f * t3 + t2 - 0.5f * t;
    tp.weight[1] = 1.5f * t3 - 2.5f * t2 + 1.0f;
    tp.weight[2] = -1.5f * t3 + 2.0f * t2 + 0.5f * t;
    tp.weight[3] = 0.5f * t3 - 0.5f * t2;
  }
  return taps;
}

namespace {

// Output rows per task of the resampling.
constexpr size_t kResampleBand = 32;

// Four floats; every lane goes through the scalar arithmetic of one channel.
typedef float F4 __attribute__((vector_size(16)));
typedef uint8_t U4 __attribute__((vector_size(4)));

inline F4 splat(float v) { return F4{v, v, v, v}; }

// Eight floats, and eight rounded bytes; every lane goes through the scalar
// arithmetic of rounded_byte below.
typedef float F8 __attribute__((vector_size(32)));
typedef int32_t I8 __attribute__((vector_size(32)));
typedef uint8_t B8 __attribute__((vector_size(8)));

// Vectors of eight lanes go by reference: passed by value, their ABI would
// depend on the instruction set.
inline void fill8(F8& out, float v) { out = F8{v, v, v, v, v, v, v, v}; }

// rounded_byte of each lane without a branch: not-a-number and values at or
// below 0 become 0, values from 255 on become 255; in between the whole part
// plus one when the fraction is at least one half.
inline B8 rounded_bytes8(const F8& v) {
  const I8 positive = v > 0.0f;
  F8 x = reinterpret_cast<F8>(reinterpret_cast<I8>(v) & positive);
  F8 top;
  fill8(top, 255.0f);
  x = x < 255.0f ? x : top;
  const I8 whole = __builtin_convertvector(x, I8);
  const F8 fraction = x - __builtin_convertvector(whole, F8);
  const I8 r = whole - reinterpret_cast<I8>(fraction >= 0.5f);
  // Every lane is in [0, 255]: the saturating packs narrow it unchanged.
  __m128i half[2];
  std::memcpy(half, &r, sizeof r);
  const __m128i words = _mm_packs_epi32(half[0], half[1]);
  const __m128i bytes = _mm_packus_epi16(words, words);
  B8 out;
  std::memcpy(&out, &bytes, sizeof out);
  return out;
}

// One output row of 8-bit RGBA, `n` bytes: v = 0 + w0 * h0, then + w1 * h1,
// + w2 * h2, + w3 * h3 per byte, rounded.
__attribute__((target_clones("avx2", "default"))) void vertical_rgba8(const float* h0, const float* h1,
                                                                     const float* h2, const float* h3,
                                                                     const float (&w)[4], uint8_t* dst, size_t n) {
  F8 w0, w1, w2, w3;
  fill8(w0, w[0]);
  fill8(w1, w[1]);
  fill8(w2, w[2]);
  fill8(w3, w[3]);
  // Up to eight outputs from position i: a full block, or the last 1 to 7
  // as a padded block stored in part.
  const auto block = [&](size_t i, size_t count) {
    F8 a{}, b{}, c{}, d{};
    std::memcpy(&a, h0 + i, count * sizeof(float));
    std::memcpy(&b, h1 + i, count * sizeof(float));
    std::memcpy(&c, h2 + i, count * sizeof(float));
    std::memcpy(&d, h3 + i, count * sizeof(float));
    F8 v;
    fill8(v, 0.0f);
    v = v + w0 * a;
    v = v + w1 * b;
    v = v + w2 * c;
    v = v + w3 * d;
    const B8 bytes = rounded_bytes8(v);
    std::memcpy(dst + i, &bytes, count);
  };
  size_t i = 0;
  for (; i + 8 <= n; i += 8) block(i, 8);
  if (i < n) block(i, n - i);
}

// The four bytes of an 8-bit RGBA pixel as floats, by widening shuffles.
inline F4 pixel_floats(const uint8_t* px) {
  int32_t bits;
  std::memcpy(&bits, px, sizeof bits);
  const __m128i zero = _mm_setzero_si128();
  const __m128i words = _mm_unpacklo_epi8(_mm_cvtsi32_si128(bits), zero);
  const __m128 f = _mm_cvtepi32_ps(_mm_unpacklo_epi16(words, zero));
  F4 out;
  std::memcpy(&out, &f, sizeof out);
  return out;
}

// The horizontal pass below for 8-bit RGBA: all four channels of a column
// at once.
__attribute__((target_clones("avx2", "default"))) void horizontal_rgba8(const uint8_t* row, float* out, size_t W,
                                                                       const Taps* cols) {
  for (size_t x = 0; x < W; ++x) {
    const Taps& rx = cols[x];
    F4 acc = splat(0.0f);
    acc = acc + splat(rx.weight[0]) * pixel_floats(row + static_cast<size_t>(rx.index[0]) * 4);
    acc = acc + splat(rx.weight[1]) * pixel_floats(row + static_cast<size_t>(rx.index[1]) * 4);
    acc = acc + splat(rx.weight[2]) * pixel_floats(row + static_cast<size_t>(rx.index[2]) * 4);
    acc = acc + splat(rx.weight[3]) * pixel_floats(row + static_cast<size_t>(rx.index[3]) * 4);
    std::memcpy(out + x * 4, &acc, sizeof acc);
  }
}

// Horizontal pass of one source row: for every output column and channel,
// acc = 0 + w0 * s0, then + w1 * s1, + w2 * s2, + w3 * s3 (the taps of `cols`).
template <class Sample, size_t C>
void horizontal(const Sample* row, float* out, size_t W, const std::vector<Taps>& cols) {
  for (size_t x = 0; x < W; ++x) {
    const Taps& rx = cols[x];
    for (size_t c = 0; c < C; ++c) {
      float acc = 0.0f;
      acc = acc + rx.weight[0] * static_cast<float>(row[rx.index[0] * C + c]);
      acc = acc + rx.weight[1] * static_cast<float>(row[rx.index[1] * C + c]);
      acc = acc + rx.weight[2] * static_cast<float>(row[rx.index[2] * C + c]);
      acc = acc + rx.weight[3] * static_cast<float>(row[rx.index[3] * C + c]);
      out[x * C + c] = acc;
    }
  }
}

// Output (x, y), channel c: v = 0 + wy0 * h0, then + wy1 * h1, + wy2 * h2,
// + wy3 * h3, where hj is the horizontal pass of source row rows[y].index[j]
// at (x, c); then store(v). Each source row's horizontal pass is made once per
// band of output rows and kept in a ring of four rows: the rows one output row
// reads are at most four consecutive source rows, and they never go back.
template <class Sample, size_t C, class Store = std::nullptr_t>
void resample(const std::vector<Sample>& in, std::vector<Sample>& out, size_t W, size_t H, const std::vector<Taps>& cols,
              const std::vector<Taps>& rows, Store store = nullptr) {
  const size_t bands = (H + kResampleBand - 1) / kResampleBand;
  image::parallel_rows(bands, kResampleBand * W, [&](size_t first, size_t end) {
    const size_t stride = W * C;
    std::vector<float> ring(4 * stride);
    std::array<int64_t, 4> held{-1, -1, -1, -1};
    const auto source_row = [&](uint32_t r) -> const float* {
      float* slot = ring.data() + (r % 4) * stride;
      if (held[r % 4] != static_cast<int64_t>(r)) {
        if constexpr (std::is_same_v<Sample, uint8_t> && C == 4)
          horizontal_rgba8(in.data() + static_cast<size_t>(r) * stride, slot, W, cols.data());
        else
          horizontal<Sample, C>(in.data() + static_cast<size_t>(r) * stride, slot, W, cols);
        held[r % 4] = r;
      }
      return slot;
    };
    for (size_t y = first * kResampleBand; y < std::min(H, end * kResampleBand); ++y) {
      const Taps& ry = rows[y];
      const float* h0 = source_row(ry.index[0]);
      const float* h1 = source_row(ry.index[1]);
      const float* h2 = source_row(ry.index[2]);
      const float* h3 = source_row(ry.index[3]);
      Sample* dst = out.data() + y * stride;
      if constexpr (std::is_same_v<Sample, uint8_t> && C == 4) {
        const float w[4] = {ry.weight[0], ry.weight[1], ry.weight[2], ry.weight[3]};
        vertical_rgba8(h0, h1, h2, h3, w, dst, stride);
      } else {
        for (size_t i = 0; i < stride; ++i) {
          float v = 0.0f;
          v = v + ry.weight[0] * h0[i];
          v = v + ry.weight[1] * h1[i];
          v = v + ry.weight[2] * h2[i];
          v = v + ry.weight[3] * h3[i];
          dst[i] = store(v);
        }
      }
    }
  });
}

}  // namespace

void rounded_bytes(std::span<const float> in, std::span<uint8_t> out) {
  const size_t n = std::min(in.size(), out.size());
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    F8 v;
    std::memcpy(&v, in.data() + i, sizeof v);
    const B8 bytes = rounded_bytes8(v);
    std::memcpy(out.data() + i, &bytes, sizeof bytes);
  }
  if (i < n) {
    F8 v{};
    std::memcpy(&v, in.data() + i, (n - i) * sizeof(float));
    const B8 bytes = rounded_bytes8(v);
    std::memcpy(out.data() + i, &bytes, n - i);
  }
}

Owned shift_capture(ImageRef img, double dx, double dy) {
  const size_t W = img.width();
  const size_t H = img.height();
  const auto cols = cubic_taps(dx, W);
  const auto rows = cubic_taps(dy, H);
  if (img.is_hdr()) {
    const hdr::HdrImage& src = img.hdr();
    hdr::HdrImage out;
    out.width = src.width;
    out.height = src.height;
    out.nan_count = src.nan_count;
    out.inf_count = src.inf_count;
    out.negative_count = src.negative_count;
    out.samples.assign(src.samples.size(), 0.0f);
    resample<float, 3>(src.samples, out.samples, W, H, cols, rows, [](float v) {
      if (v < 0.0f) return 0.0f;
      if (v > hdr::kMaxSample) return hdr::kMaxSample;
      return v;
    });
    return Owned{std::move(out)};
  }
  const image::RgbaImage& src = img.rgba();
  image::RgbaImage out(src.width, src.height);
  resample<uint8_t, 4>(src.data, out.data, W, H, cols, rows);
  return Owned{std::move(out)};
}

}  // namespace quorvex::diagnostics

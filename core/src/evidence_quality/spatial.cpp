#include "evidence_quality/spatial.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <deque>
#include <memory>

#include "threads.hpp"

#include "evidence_quality/effect.hpp"
#include "image/parallel.hpp"

namespace quorvex::evidence_quality::spatial {
namespace {

namespace msg {
constexpr const char* kDimensions = "spatial pair/map dimensions differ";
constexpr const char* kEmptyScope = "spatial scope is empty";
constexpr const char* kEmptyReduced = "empty reduced scope";
constexpr const char* kMissingScales = "missing spatial scales";
}  // namespace msg

constexpr uint64_t kMaxPixels = uint64_t(1) << 24;
constexpr double kTiny = 1e-15;

constexpr std::string_view kLimits[] = {
    "Normalized sRGB over black; area RGB MAD retains floating means; perceptual metrics use rounded RGB8 area "
    "images.",
    "Pixel CI assumes independent residuals; spatial correlation reduces its inferential strength. Thresholds and "
    "connected tiles supply additional practical gates.",
    "Scope exclusions neutralize samples before downsampling; texture classification is evidence, not causal or "
    "timing qualification.",
};

Error invalid(const char* text) { return Error::invalid_configuration(text); }

bool excluded(MaskView scope, size_t i) { return scope && (*scope)[i] != 0; }

// The area average of the values `at(i)` gives, pixel by pixel.
template <class At>
Downsampled area_of(At at, uint32_t width, uint32_t height, uint32_t divisor) {
  Downsampled out;
  out.width = std::max<uint32_t>(1, width / divisor);
  out.height = std::max<uint32_t>(1, height / divisor);
  out.values.assign(size_t(out.width) * out.height, Triple{0, 0, 0});
  const double W = width, H = height;
  // Cell rows are independent of one another.
  const size_t rows_per_cell = std::max<size_t>(1, height / out.height);
  image::parallel_rows(out.height, size_t(width) * rows_per_cell, [&](size_t first_row, size_t end_row) {
    for (uint32_t oy = uint32_t(first_row); oy < uint32_t(end_row); ++oy) {
      const double y0 = H * double(oy) / double(out.height), y1 = H * double(oy + 1) / double(out.height);
      const uint32_t iy0 = uint32_t(std::floor(y0));
      const uint32_t iy1 = uint32_t(std::min(H, std::ceil(y1)));
      for (uint32_t ox = 0; ox < out.width; ++ox) {
        const double x0 = W * double(ox) / double(out.width), x1 = W * double(ox + 1) / double(out.width);
        const uint32_t ix0 = uint32_t(std::floor(x0));
        const uint32_t ix1 = uint32_t(std::min(W, std::ceil(x1)));
        Triple acc{0, 0, 0};
        for (uint32_t iy = iy0; iy < iy1; ++iy) {
          const double wy = std::min(y1, double(iy) + 1) - std::max(y0, double(iy));
          for (uint32_t ix = ix0; ix < ix1; ++ix) {
            const double wgt = (std::min(x1, double(ix) + 1) - std::max(x0, double(ix))) * wy;
            const Triple v = at(size_t(iy) * width + ix);
            for (int k = 0; k < 3; ++k) acc[k] += wgt * v[k];
          }
        }
        const double cell = (x1 - x0) * (y1 - y0);
        for (int k = 0; k < 3; ++k) acc[k] /= cell;
        out.values[size_t(oy) * out.width + ox] = acc;
      }
    }
  });
  return out;
}

// Area averages of a weight and of two colour sources over the same cells.
struct Averages {
  std::vector<double> weight;  // the first channel of the weight source's average
  Downsampled b, c;
};

// The area averages of three sources over the same cells at once: per cell
// and source exactly the sums `area_of` makes (the same weights, each the
// same product, added in the same order), each pixel's weights computed once;
// of the first source only the first channel is kept. `unit_first` says the
// first source gives 1 in every channel, so its sums are the weights
// themselves.
template <class At0, class At1, class At2>
Averages area_of3(At0 at0, At1 at1, At2 at2, bool unit_first, uint32_t width, uint32_t height, uint32_t divisor) {
  Averages out;
  const uint32_t ow = std::max<uint32_t>(1, width / divisor), oh = std::max<uint32_t>(1, height / divisor);
  out.weight.resize(size_t(ow) * oh);
  for (Downsampled* d : {&out.b, &out.c}) {
    d->width = ow;
    d->height = oh;
    d->values.resize(size_t(ow) * oh);
  }
  const double W = width, H = height;
  // Per cell column: its first pixel column and each pixel column's share.
  std::vector<uint32_t> col_from(ow), col_to(ow);
  std::vector<double> x_from(ow), x_to(ow);
  std::vector<double> share;
  std::vector<size_t> share_at(ow);
  for (uint32_t ox = 0; ox < ow; ++ox) {
    const double x0 = W * double(ox) / double(ow), x1 = W * double(ox + 1) / double(ow);
    x_from[ox] = x0;
    x_to[ox] = x1;
    col_from[ox] = uint32_t(std::floor(x0));
    col_to[ox] = uint32_t(std::min(W, std::ceil(x1)));
    share_at[ox] = share.size();
    for (uint32_t ix = col_from[ox]; ix < col_to[ox]; ++ix)
      share.push_back(std::min(x1, double(ix) + 1) - std::max(x0, double(ix)));
  }
  const bool whole_columns = std::all_of(share.begin(), share.end(), [](double w) { return w == 1.0; });
  const size_t rows_per_cell = std::max<size_t>(1, height / oh);
  image::parallel_rows(oh, size_t(width) * rows_per_cell, [&](size_t first_row, size_t end_row) {
    for (uint32_t oy = uint32_t(first_row); oy < uint32_t(end_row); ++oy) {
      const double y0 = H * double(oy) / double(oh), y1 = H * double(oy + 1) / double(oh);
      const uint32_t iy0 = uint32_t(std::floor(y0));
      const uint32_t iy1 = uint32_t(std::min(H, std::ceil(y1)));
      bool whole_rows = true;
      for (uint32_t iy = iy0; iy < iy1; ++iy)
        whole_rows = whole_rows && std::min(y1, double(iy) + 1) - std::max(y0, double(iy)) == 1.0;
      // Where every pixel's weight is exactly 1, each product is the value
      // itself and the sums are taken without the multiplications.
      const auto cells = [&](auto unit) {
        for (uint32_t ox = 0; ox < ow; ++ox) {
          const double x0 = x_from[ox], x1 = x_to[ox];
          const uint32_t ix0 = col_from[ox], ix1 = col_to[ox];
          const double* sx = share.data() + share_at[ox];
          double a0 = 0;
          Triple a1{0, 0, 0}, a2{0, 0, 0};
          for (uint32_t iy = iy0; iy < iy1; ++iy) {
            const double wy = std::min(y1, double(iy) + 1) - std::max(y0, double(iy));
            for (uint32_t ix = ix0; ix < ix1; ++ix) {
              const size_t i = size_t(iy) * width + ix;
              const Triple v1 = at1(i), v2 = at2(i);
              if constexpr (decltype(unit)::value) {
                a0 += unit_first ? 1.0 : at0(i)[0];
                for (int k = 0; k < 3; ++k) a1[k] += v1[k];
                for (int k = 0; k < 3; ++k) a2[k] += v2[k];
              } else {
                const double wgt = sx[ix - ix0] * wy;
                a0 += wgt * (unit_first ? 1.0 : at0(i)[0]);
                for (int k = 0; k < 3; ++k) a1[k] += wgt * v1[k];
                for (int k = 0; k < 3; ++k) a2[k] += wgt * v2[k];
              }
            }
          }
          const double cell = (x1 - x0) * (y1 - y0);
          const size_t at = size_t(oy) * ow + ox;
          out.weight[at] = a0 / cell;
          for (int k = 0; k < 3; ++k) {
            out.b.values[at][k] = a1[k] / cell;
            out.c.values[at][k] = a2[k] / cell;
          }
        }
      };
      if (whole_columns && whole_rows)
        cells(std::true_type{});
      else
        cells(std::false_type{});
    }
  });
  return out;
}

// Candidate over baseline of two non-negative quantities, 1 when both vanish,
// absent when only the baseline does.
std::optional<double> ratio_of(double baseline, double candidate) {
  if (std::fabs(baseline) < kTiny) {
    if (std::fabs(candidate) < kTiny) return 1.0;
    return std::nullopt;
  }
  return candidate / baseline;
}

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// The mean and the largest value of a map over the pixels a mask leaves (all
// of them without a mask), as compare::masked_metrics gives them: the sum one
// chain of additions in map order starting from -0, the largest in IEEE total
// order with NaN read as +infinity. Nothing when no pixel is left.
struct MeanMax {
  double mean = 0;
  double max = 0;
};

std::optional<MeanMax> mean_and_max(std::span<const float> map, MaskView mask) {
  const auto key = [](float v) {
    if (std::isnan(v)) v = std::numeric_limits<float>::infinity();
    const uint32_t bits = std::bit_cast<uint32_t>(v);
    return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
  };
  double sum = -0.0;
  uint32_t top = 0;
  size_t count = 0;
  for (size_t i = 0; i < map.size(); ++i) {
    if (mask && i < mask->size() && (*mask)[i] != 0) continue;
    sum += double(map[i]);
    top = std::max(top, key(map[i]));
    ++count;
  }
  if (count == 0) return std::nullopt;
  const float largest = std::bit_cast<float>((top & 0x80000000u) ? top & 0x7fffffffu : ~top);
  return MeanMax{sum / double(count), double(largest)};
}

struct Coarsest {
  std::vector<float> map;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Per-scale records and the coarsest comparison map. `base_at(i)` and
// `cand_at(i)` give the colours of pixel i. With `coarsest_only` only the
// largest divisor is measured (the others' records are not wanted): the
// coarsest map is the same, and so are the failures, since every scale of a
// pair with an in-scope pixel fails or succeeds as the coarsest does.
template <class BaseAt, class CandAt>
Result<std::vector<Scale>> measure_scales(const BaseAt& base_at, const CandAt& cand_at, uint32_t W, uint32_t H,
                                          std::span<const float> flip, MaskView scope, const Policy& policy,
                                          const compare::HdrConfig& options, Coarsest& coarsest,
                                          bool coarsest_only = false) {
  std::vector<uint32_t> divisors = policy.scales;
  divisors.push_back(1);
  std::sort(divisors.begin(), divisors.end());
  if (coarsest_only) divisors.erase(divisors.begin(), divisors.end() - 1);
  const size_t n = size_t(W) * H;
  std::vector<Scale> scales;
  bool compared = false;
  // Excluded pixels are black on both sides with weight 0, at every scale;
  // without any, the colours are read as they are.
  const bool any_excluded = scope && std::any_of(scope->begin(), scope->end(), [](uint8_t m) { return m != 0; });
  const auto b_at = [&](size_t i) { return any_excluded && excluded(scope, i) ? Triple{0, 0, 0} : base_at(i); };
  const auto c_at = [&](size_t i) { return any_excluded && excluded(scope, i) ? Triple{0, 0, 0} : cand_at(i); };
  const auto w_at = [&](size_t i) { return any_excluded && excluded(scope, i) ? Triple{0, 0, 0} : Triple{1, 1, 1}; };
  // One scale's record; a coarser scale's comparison map into `coarse`.
  const auto measure = [&](uint32_t d, Coarsest& coarse) -> Result<Scale> {
    // Each cell's colours divided by its weight when positive, and the
    // weighted sum of absolute differences over the cells.
    double sum = 0, total = 0;
    // Each item's weight and weighted difference; the items' colours divided
    // by the weight in place.
    const auto term = [](double w, Triple& b, Triple& c) {
      // Division by exactly 1 leaves every value as it is.
      if (w > 0 && w != 1.0) {
        for (int k = 0; k < 3; ++k) {
          b[k] /= w;
          c[k] /= w;
        }
      }
      return std::pair<double, double>(w, w * (std::fabs(b[0] - c[0]) + std::fabs(b[1] - c[1]) + std::fabs(b[2] - c[2])));
    };
    // The terms of items 0..count-1 are made side by side, a piece at a time,
    // and added in item order: the same two chains of additions.
    const auto add_all = [&](size_t count, const auto& term_of) {
      constexpr size_t kPiece = size_t(1) << 16;
      std::vector<std::pair<double, double>> terms(std::min(count, kPiece));
      for (size_t from = 0; from < count; from += kPiece) {
        const size_t m = std::min(kPiece, count - from);
        image::parallel_rows(m, 1, [&](size_t first, size_t end) {
          for (size_t j = first; j < end; ++j) terms[j] = term_of(from + j);
        });
        for (size_t j = 0; j < m; ++j) {
          total += terms[j].first;
          sum += terms[j].second;
        }
      }
    };
    Scale s;
    s.divisor = d;
    std::optional<MeanMax> metrics;
    if (d == 1) {
      // The area average at divisor 1 is each pixel itself (weight 1 over a
      // cell of area 1), so the pixels are read in place; the map's mean is
      // summed alongside.
      threads::parallel_invoke(
          [&] {
            add_all(n, [&](size_t i) {
              Triple b = b_at(i), c = c_at(i);
              return term(w_at(i)[0], b, c);
            });
          },
          [&] { metrics = mean_and_max(flip, scope); });
      s.dimensions = {W, H};
    } else {
      auto [wd, bd, cd] = area_of3(w_at, b_at, c_at, !any_excluded, W, H, d);
      const size_t cells = wd.size();
      std::vector<uint8_t> cell_mask(cells, 0);
      add_all(cells, [&](size_t i) {
        const double w = wd[i];
        if (w == 0) cell_mask[i] = 1;
        return term(w, bd.values[i], cd.values[i]);
      });
      s.dimensions = {bd.width, bd.height};
      // Only the comparison's map is read: its mean and largest value are
      // taken over the kept cells below.
      auto cmp = compare::compare_map(image(cd.width, cd.height, cd.values), image(bd.width, bd.height, bd.values),
                                      options);
      if (!cmp) return fail(cmp.error());
      metrics = mean_and_max(*cmp, std::span<const uint8_t>(cell_mask));
      coarse = Coarsest{std::move(*cmp), bd.width, bd.height};
    }
    s.mad_rgb = sum / (3.0 * total);
    if (!metrics) return fail(invalid(msg::kEmptyReduced));
    s.mean_flip = metrics->mean;
    s.max_flip = metrics->max;
    return s;
  };
  // The full-size scale, whose chains of additions run over every pixel, is
  // measured alongside the coarser ones, which follow one another; records
  // and failures are taken in divisor order.
  std::vector<std::optional<Result<Scale>>> measured(divisors.size());
  std::vector<Coarsest> coarse(divisors.size());
  threads::parallel_invoke([&] { measured[0] = measure(divisors[0], coarse[0]); },
                       [&] {
                         for (size_t j = 1; j < divisors.size(); ++j) {
                           measured[j] = measure(divisors[j], coarse[j]);
                           if (!*measured[j]) break;
                         }
                       });
  for (size_t j = 0; j < divisors.size() && measured[j]; ++j) {
    if (!*measured[j]) return fail(measured[j]->error());
    scales.push_back(std::move(**measured[j]));
    if (divisors[j] != 1) {
      coarsest = std::move(coarse[j]);
      compared = true;
    }
  }
  if (!compared) return fail(invalid(msg::kMissingScales));
  return scales;
}

// The mean of the coarsest comparison over the cells under a tile, found in
// exact integers.
double coarse_mean(Rect rect, uint32_t W, uint32_t H, const Coarsest& coarsest) {
  const auto [x, y, w, h] = rect;
  const uint64_t CW = coarsest.width, CH = coarsest.height;
  const uint64_t cx0 = uint64_t(x) * CW / W, cx1 = ceil_div((uint64_t(x) + w) * CW, W);
  const uint64_t cy0 = uint64_t(y) * CH / H, cy1 = ceil_div((uint64_t(y) + h) * CH, H);
  double csum = 0;
  uint64_t cells = 0;
  for (uint64_t r = cy0; r < cy1; ++r)
    for (uint64_t c = cx0; c < cx1; ++c) {
      csum += double(coarsest.map[r * CW + c]);
      ++cells;
    }
  return csum / double(std::max<uint64_t>(cells, 1));
}

// One tile's record. `lb` and `lc` hold the luminance of the frame's rows
// from `band_y` on (W values a row); the other inputs cover the whole frame.
// Without `coarsest` the coarse mean is left at 0 for the caller to fill.
Tile measure_tile(Rect rect, uint32_t W, uint32_t H, std::span<const double> lb, std::span<const double> lc,
                  uint32_t band_y, std::span<const float> flip, MaskView scope, const BackgroundMasks& backgrounds,
                  const Policy& policy, const Coarsest* coarsest) {
  Tile t;
  t.rect_px = rect;
  const auto [x, y, w, h] = rect;
  uint64_t n = 0;
  double sb = 0, sc = 0, sflip = 0;
  uint64_t gb = 0, gc = 0;
  const size_t band = size_t(band_y) * W;
  for (uint32_t r = y; r < y + h; ++r)
    for (uint32_t c = x; c < x + w; ++c) {
      const size_t i = size_t(r) * W + c;
      if (excluded(scope, i)) continue;
      ++n;
      sb += lb[i - band];
      sc += lc[i - band];
      sflip += double(flip[i]);
      if (backgrounds) {
        gb += backgrounds->first[i] != 0;
        gc += backgrounds->second[i] != 0;
      }
    }
  if (n == 0) return t;
  const double nn = double(n);
  const double bm = sb / nn, cm = sc / nn, s = cm - bm;
  double vb = 0, vc = 0, ss = 0;
  for (uint32_t r = y; r < y + h; ++r)
    for (uint32_t c = x; c < x + w; ++c) {
      const size_t i = size_t(r) * W + c;
      if (excluded(scope, i)) continue;
      const double b = lb[i - band], c2 = lc[i - band];
      vb += (b - bm) * (b - bm);
      vc += (c2 - cm) * (c2 - cm);
      const double e = c2 - b - s;
      ss += e * e;
    }
  vb /= nn;
  vc /= nn;
  const double half = policy.ci_z * std::sqrt(ss / double(std::max<uint64_t>(n - 1, 1)) / nn);
  t.pixels = n;
  t.baseline_mean = bm;
  t.candidate_mean = cm;
  t.signed_shift = s;
  t.shift_ci = {s - half, s + half};
  const double fb = std::max(bm, policy.luminance_floor), fc = std::max(cm, policy.luminance_floor);
  t.relative_shift = s / fb;
  t.baseline_contrast = std::sqrt(vb) / fb;
  t.candidate_contrast = std::sqrt(vc) / fc;
  t.variance_ratio = ratio_of(vb, vc);
  {
    // The detail reads only pixels of the tile's own rows: over the band,
    // with the rectangle and the scope moved up by its first row.
    const uint32_t band_h = uint32_t(lb.size() / W);
    const Rect in_band{x, y - band_y, w, h};
    MaskView band_scope;
    if (scope) band_scope = scope->subspan(band, size_t(band_h) * W);
    t.detail_energy_ratio = ratio_of(detail_scoped(lb, W, band_h, in_band, band_scope),
                                     detail_scoped(lc, W, band_h, in_band, band_scope));
  }
  if (backgrounds) {
    t.baseline_gap = double(gb) / nn;
    t.candidate_gap = double(gc) / nn;
    t.gap_change = *t.candidate_gap - *t.baseline_gap;
  }
  t.mean_flip = sflip / nn;
  if (coarsest) t.coarse_mean_flip = coarse_mean(rect, W, H, *coarsest);
  const bool excludes_zero = t.shift_ci[0] > 0 || t.shift_ci[1] < 0;
  t.absolute_shifted = excludes_zero && std::fabs(s) > policy.absolute_shift;
  t.relative_shifted = excludes_zero && std::fabs(t.relative_shift) > policy.relative_shift;
  return t;
}

// A fraction as a byte: clamped to [0, 1], times 255, rounded half away from
// zero (what std::round does, without the call: the whole part and the
// remainder of a value in [0, 255] are exact); NaN gives 255.
uint8_t byte_of(double fraction) {
  const double v = std::clamp(fraction, 0.0, 1.0) * 255.0;
  if (std::isnan(v)) return 255;
  const int whole = int(v);
  return uint8_t(whole + int(v - double(whole) >= 0.5));
}

}  // namespace

const std::array<double, 256>& byte_fractions() { return kByteFractions; }

std::vector<Triple> rgb(const image::RgbaImage& img) {
  std::vector<Triple> out(img.pixels());
  for (size_t i = 0; i < out.size(); ++i) out[i] = colour(img, i);
  return out;
}

Downsampled area(std::span<const Triple> values, uint32_t width, uint32_t height, uint32_t divisor) {
  return area_of([values](size_t i) { return values[i]; }, width, height, divisor);
}

image::RgbImage image(uint32_t width, uint32_t height, std::span<const Triple> triples) {
  image::RgbImage out(width, height);
  const size_t pixels = std::min(out.pixels(), triples.size());
  const Triple* source = triples.data();
  uint8_t* target = out.data.data();
  image::parallel_rows(height, width, [&](size_t first, size_t end) {
    // Locals: the byte stores may not alias them, so they stay in registers.
    const Triple* from = source;
    uint8_t* to = target;
    const size_t last = std::min(pixels, end * width);
    for (size_t i = first * width; i < last; ++i)
      for (int k = 0; k < 3; ++k) to[i * 3 + size_t(k)] = byte_of(from[i][k]);
  });
  return out;
}

double detail_scoped(std::span<const double> lum, uint32_t width, uint32_t height, Rect rect, MaskView scope) {
  const auto [x, y, w, h] = rect;
  if (w < 3 || h < 3) return 0;
  const uint64_t r_end = std::min<uint64_t>(uint64_t(height) - 1, uint64_t(y) + h - 1);
  const uint64_t c_end = std::min<uint64_t>(uint64_t(width) - 1, uint64_t(x) + w - 1);
  double sum = 0;
  uint64_t count = 0;
  for (uint64_t r = uint64_t(y) + 1; r < r_end; ++r)
    for (uint64_t c = uint64_t(x) + 1; c < c_end; ++c) {
      const size_t p = r * width + c;
      const size_t left = p - 1, right = p + 1, above = p - width, below = p + width;
      if (scope && (excluded(scope, p) || excluded(scope, left) || excluded(scope, right) ||
                    excluded(scope, above) || excluded(scope, below)))
        continue;
      sum += std::fabs(4 * lum[p] - lum[left] - lum[right] - lum[above] - lum[below]);
      ++count;
    }
  return count == 0 ? 0.0 : sum / double(count);
}

std::vector<Region> clusters(std::span<const Tile> tiles, std::span<const bool> flagged, size_t nx,
                             uint64_t min_cluster_tiles) {
  const size_t N = tiles.size();
  std::vector<bool> visited(N, false);
  std::vector<Region> out;
  for (size_t seed = 0; seed < N; ++seed) {
    if (!flagged[seed] || visited[seed]) continue;
    std::vector<uint64_t> members;
    std::deque<size_t> queue{seed};
    visited[seed] = true;
    while (!queue.empty()) {
      const size_t i = queue.front();
      queue.pop_front();
      members.push_back(i);
      auto look = [&](size_t j) {
        if (flagged[j] && !visited[j]) {
          visited[j] = true;
          queue.push_back(j);
        }
      };
      if (i % nx != 0) look(i - 1);
      if (i % nx + 1 < nx) look(i + 1);
      if (i >= nx) look(i - nx);
      if (i + nx < N) look(i + nx);
    }
    if (members.size() < min_cluster_tiles) continue;
    std::sort(members.begin(), members.end());
    Region region;
    uint64_t x0 = UINT64_MAX, y0 = UINT64_MAX, x1 = 0, y1 = 0;
    double shift = 0;
    bool biased = false, coverage = false;
    for (uint64_t m : members) {
      const Tile& t = tiles[m];
      x0 = std::min<uint64_t>(x0, t.rect_px[0]);
      y0 = std::min<uint64_t>(y0, t.rect_px[1]);
      x1 = std::max<uint64_t>(x1, uint64_t(t.rect_px[0]) + t.rect_px[2]);
      y1 = std::max<uint64_t>(y1, uint64_t(t.rect_px[1]) + t.rect_px[3]);
      shift += t.signed_shift;
      biased = biased || t.absolute_shifted || t.relative_shifted;
      coverage = coverage || (t.gap_change && !(*t.gap_change == 0));
    }
    region.rect_px = {uint32_t(x0), uint32_t(y0), uint32_t(x1 - x0), uint32_t(y1 - y0)};
    region.signed_shift = shift / double(members.size());
    if (biased) region.reasons.emplace_back("signed_bias");
    if (coverage) region.reasons.emplace_back("coverage");
    if (region.reasons.empty()) region.reasons.emplace_back("detail_energy");
    region.tiles = std::move(members);
    out.push_back(std::move(region));
  }
  return out;
}

namespace {

// The checks that come before any image work: settings, sizes and scope.
Status check_inputs(const image::RgbaImage& baseline, const image::RgbaImage& candidate, std::span<const float> flip,
                    MaskView scope, const BackgroundMasks& backgrounds, const Policy& policy) {
  if (auto st = policy.validate(); !st) return fail(st.error());
  const uint32_t W = baseline.width, H = baseline.height;
  const uint64_t n = uint64_t(W) * H;
  if (n < 1 || n > kMaxPixels || flip.size() != n || candidate.width != W || candidate.height != H ||
      (scope && scope->size() != n) ||
      (backgrounds && (backgrounds->first.size() != n || backgrounds->second.size() != n)))
    return fail(invalid(msg::kDimensions));
  if (scope && std::all_of(scope->begin(), scope->end(), [](uint8_t m) { return m != 0; }))
    return fail(invalid(msg::kEmptyScope));
  return {};
}

// The baseline and candidate luminance of every pixel. Every entry is written
// before it is read, so the planes start uninitialised (their pages first
// touched by the rows' own threads).
struct Planes {
  std::unique_ptr<double[]> b, c;
};

template <class BaseAt, class CandAt>
Planes luminance_planes(const BaseAt& base_at, const CandAt& cand_at, uint32_t W, uint32_t H) {
  const size_t n = size_t(W) * H;
  Planes p{std::unique_ptr<double[]>(new double[n]), std::unique_ptr<double[]>(new double[n])};
  double* lb = p.b.get();
  double* lc = p.c.get();
  image::parallel_rows(H, W, [&](size_t first, size_t end) {
    for (size_t i = first * W; i < end * W; ++i) {
      lb[i] = luminance(base_at(i));
      lc[i] = luminance(cand_at(i));
    }
  });
  return p;
}

// The tile grid, row-major, each tile measured on its own, rows of tiles side
// by side.
std::vector<Tile> measure_tiles(uint32_t W, uint32_t H, std::span<const double> lb, std::span<const double> lc,
                                std::span<const float> flip, MaskView scope, const BackgroundMasks& backgrounds,
                                const Policy& policy, const Coarsest& coarsest) {
  const uint32_t t = policy.tile_size;
  const size_t nx = ceil_div(W, t), ny = ceil_div(H, t);
  std::vector<Tile> tiles(nx * ny);
  image::parallel_rows(ny, size_t(W) * t, [&](size_t first, size_t end) {
    for (size_t r = first; r < end; ++r)
      for (size_t c = 0; c < nx; ++c) {
        const uint32_t x = uint32_t(c * t), y = uint32_t(r * t);
        const Rect rect{x, y, std::min(t, W - x), std::min(t, H - y)};
        tiles[r * nx + c] = measure_tile(rect, W, H, lb, lc, 0, flip, scope, backgrounds, policy, &coarsest);
      }
  });
  return tiles;
}

}  // namespace

Result<SpatialReport> analyze(const image::RgbaImage& baseline, const image::RgbaImage& candidate,
                              std::span<const float> flip, MaskView scope, BackgroundMasks backgrounds,
                              const Policy& policy, const compare::HdrConfig& options,
                              diagnostics::ChangeClass prior) {
  if (auto st = check_inputs(baseline, candidate, flip, scope, backgrounds, policy); !st) return fail(st.error());
  const uint32_t W = baseline.width, H = baseline.height;
  const uint64_t n = uint64_t(W) * H;

  // Colour with excluded candidate pixels neutralised (read from the images
  // where needed), then luminance.
  const auto base_at = [&](size_t i) { return colour(baseline, i); };
  const auto cand_at = [&](size_t i) { return excluded(scope, i) ? colour(baseline, i) : colour(candidate, i); };
  Coarsest coarsest;
  auto scales = measure_scales(base_at, cand_at, W, H, flip, scope, policy, options, coarsest);
  if (!scales) return fail(scales.error());

  // The luminance planes, made once the scales' buffers are let go.
  const Planes planes = luminance_planes(base_at, cand_at, W, H);
  const std::span<const double> lb(planes.b.get(), n), lc(planes.c.get(), n);

  // Tile grid, row-major, with the frame's detail energies (two chains of
  // additions) alongside.
  const size_t nx = ceil_div(W, policy.tile_size);
  std::vector<Tile> tiles;
  std::optional<double> frame_detail;
  const Rect frame{0, 0, W, H};
  threads::parallel_invoke(
      [&] { tiles = measure_tiles(W, H, lb, lc, flip, scope, backgrounds, policy, coarsest); },
      [&] {
        double db = 0, dc = 0;
        threads::parallel_invoke([&] { db = detail_scoped(lb, W, H, frame, scope); },
                             [&] { dc = detail_scoped(lc, W, H, frame, scope); });
        frame_detail = ratio_of(db, dc);
      });

  // Frame-level counts and ratios.
  uint64_t E = 0, A = 0, R = 0;
  for (const Tile& tile : tiles) {
    E += tile.pixels > 0;
    A += tile.absolute_shifted;
    R += tile.relative_shifted;
  }
  const double D = double(std::max<uint64_t>(E, 1));
  std::optional<double> coverage, silhouette;
  if (backgrounds) {
    uint64_t fb = 0, fc = 0, U = 0, X = 0;
    for (size_t i = 0; i < n; ++i) {
      if (excluded(scope, i)) continue;
      const bool bb = backgrounds->first[i] != 0, cb = backgrounds->second[i] != 0;
      fb += !bb;
      fc += !cb;
      U += !bb || !cb;
      X += bb != cb;
    }
    if (fb > 0)
      coverage = double(fc) / double(fb);
    else if (fc == 0)
      coverage = 1.0;
    silhouette = double(X) / double(std::max<uint64_t>(U, 1));
  }

  const Scale* coarse = &scales->back();
  for (const Scale& s : *scales)
    if (s.divisor == 4) {
      coarse = &s;
      break;
    }
  const bool coarse_mad_ok = coarse->mad_rgb <= policy.coarse_mad_max;
  const bool detail_changed = !frame_detail || std::fabs(*frame_detail - 1) > policy.detail_ratio_tolerance;
  const bool shape_changed = (coverage && std::fabs(*coverage - 1) > policy.gap_shift) ||
                             (silhouette && *silhouette > policy.gap_shift);
  const bool texture_only = coarse_mad_ok && !detail_changed && !shape_changed && A <= policy.sparse_tiles &&
                            double(R) / D <= policy.shifted_share_max;

  std::unique_ptr<bool[]> flagged(new bool[tiles.size()]());
  if (!texture_only)
    for (size_t i = 0; i < tiles.size(); ++i) {
      const Tile& tile = tiles[i];
      flagged[i] = tile.absolute_shifted || tile.relative_shifted ||
                   (tile.gap_change && std::fabs(*tile.gap_change) > policy.gap_shift) ||
                   (!coarse_mad_ok && detail_changed &&
                    (!tile.detail_energy_ratio ||
                     std::fabs(*tile.detail_energy_ratio - 1) > policy.detail_ratio_tolerance));
    }
  std::vector<Region> regions =
      clusters(tiles, std::span<const bool>(flagged.get(), tiles.size()), nx, policy.min_cluster_tiles);

  const bool flip_vanishes = scales->back().mean_flip <= policy.coarse_flip_ratio_max * scales->front().mean_flip;
  diagnostics::ChangeClass cls = prior;
  if (baseline == candidate)
    cls = diagnostics::ChangeClass::Identical;
  else if (texture_only)
    cls = diagnostics::ChangeClass::TextureNoiseOnly;
  else if (flip_vanishes && regions.empty() && !detail_changed && !shape_changed)
    cls = diagnostics::ChangeClass::TextureNoiseOnly;
  else if (!regions.empty() || shape_changed)
    cls = diagnostics::ChangeClass::SystematicShift;

  SpatialReport out;
  out.policy = policy;
  out.change_class = cls;
  out.scales = std::move(*scales);
  out.tiles = std::move(tiles);
  out.regions = std::move(regions);
  out.detail_energy_ratio = frame_detail;
  out.absolute_shifted_tiles = A;
  out.absolute_shifted_share = double(A) / D;
  out.relative_shifted_share = double(R) / D;
  out.coverage_ratio = coverage;
  out.silhouette_disagreement = silhouette;
  out.limits.assign(std::begin(kLimits), std::end(kLimits));
  return out;
}

Result<std::vector<Tile>> analyze_tiles(const image::RgbaImage& baseline, const image::RgbaImage& candidate,
                                        std::span<const float> flip, MaskView scope, BackgroundMasks backgrounds,
                                        const Policy& policy, const compare::HdrConfig& options) {
  if (auto st = check_inputs(baseline, candidate, flip, scope, backgrounds, policy); !st) return fail(st.error());
  const uint32_t W = baseline.width, H = baseline.height;
  const auto base_at = [&](size_t i) { return colour(baseline, i); };
  const auto cand_at = [&](size_t i) { return excluded(scope, i) ? colour(baseline, i) : colour(candidate, i); };
  // Only the coarsest scale is measured. Alongside, the tiles are measured a
  // row of tiles at a time from that row's luminance, made into a band of
  // the thread's own (no planes of the whole frame); their coarse means are
  // filled in once the coarsest map is there.
  Coarsest coarsest;
  std::optional<Result<std::vector<Scale>>> scales;
  const uint32_t t = policy.tile_size;
  const size_t nx = ceil_div(W, t), ny = ceil_div(H, t);
  std::vector<Tile> tiles(nx * ny);
  threads::parallel_invoke(
      [&] { scales.emplace(measure_scales(base_at, cand_at, W, H, flip, scope, policy, options, coarsest, true)); },
      [&] {
        image::parallel_rows(ny, size_t(W) * t, [&](size_t first, size_t end) {
          const size_t rows = std::min<size_t>(t, H);
          std::unique_ptr<double[]> lb(new double[rows * W]), lc(new double[rows * W]);
          for (size_t r = first; r < end; ++r) {
            const uint32_t y = uint32_t(r * t), h = std::min(t, H - y);
            const size_t from = size_t(y) * W, count = size_t(h) * W;
            for (size_t k = 0; k < count; ++k) {
              lb[k] = luminance(base_at(from + k));
              lc[k] = luminance(cand_at(from + k));
            }
            const std::span<const double> band_b(lb.get(), count), band_c(lc.get(), count);
            for (size_t c = 0; c < nx; ++c) {
              const uint32_t x = uint32_t(c * t);
              const Rect rect{x, y, std::min(t, W - x), h};
              tiles[r * nx + c] = measure_tile(rect, W, H, band_b, band_c, y, flip, scope, backgrounds, policy, nullptr);
            }
          }
        });
      });
  if (!*scales) return fail(scales->error());
  for (Tile& tile : tiles)
    if (tile.pixels > 0) tile.coarse_mean_flip = coarse_mean(tile.rect_px, W, H, coarsest);
  return tiles;
}

Result<PixelMask> background(const Background& rule, const image::RgbaImage& img,
                             const std::filesystem::path& image_path, const std::filesystem::path& base_dir) {
  if (rule.kind == BackgroundKind::selection) {
    auto selected = effect::select(rule.selection, image_path, base_dir, img.width, img.height);
    if (!selected) return fail(selected.error());
    return PixelMask(selected->begin(), selected->end());
  }
  const std::vector<Triple> colours = rgb(img);
  PixelMask out(colours.size(), 0);
  for (size_t i = 0; i < colours.size(); ++i) {
    const Triple& c = colours[i];
    if (rule.kind == BackgroundKind::luminance)
      out[i] = luminance(c) <= rule.max;
    else
      out[i] = std::fabs(c[0] - rule.rgb[0]) <= rule.tolerance && std::fabs(c[1] - rule.rgb[1]) <= rule.tolerance &&
               std::fabs(c[2] - rule.rgb[2]) <= rule.tolerance;
  }
  return out;
}

Rect CaptureTileTable::rect(size_t i) const {
  const uint64_t t = tile_size, nx = columns();
  const uint64_t x = (i % nx) * t, y = (i / nx) * t;
  return {uint32_t(x), uint32_t(y), uint32_t(std::min(t, width - x)), uint32_t(std::min(t, height - y))};
}

CaptureTile CaptureTileTable::tile(size_t i) const {
  CaptureTile out;
  out.rect_px = rect(i);
  out.pixels = uint64_t(out.rect_px[2]) * out.rect_px[3];
  out.mean_luminance = mean_luminance[i];
  out.variance = variance[i];
  out.contrast = contrast[i];
  out.detail_energy = detail_energy[i];
  return out;
}

Result<CaptureTileTable> capture_tile_table(const image::RgbaImage& image, uint32_t tile_size) {
  const uint64_t W = image.width, H = image.height;
  if (tile_size < 4 || tile_size > 4096 || W == 0 || H == 0 || W * H > 16'777'216)
    return fail(Error::invalid_configuration("invalid capture tile grid or pixel budget"));
  const uint64_t t = tile_size;
  const uint64_t nx = (W + t - 1) / t, ny = (H + t - 1) / t;
  CaptureTileTable out;
  out.width = image.width;
  out.height = image.height;
  out.tile_size = tile_size;
  for (auto* column : {&out.mean_luminance, &out.variance, &out.contrast, &out.detail_energy}) column->resize(nx * ny);
  // One row of tiles at a time: its luminance band is all a tile reads, the
  // detail energy's neighbours included (its centres are the tile's interior).
  std::vector<double> band(size_t(std::min(t, H) * W));
  for (uint64_t r = 0; r < ny; ++r) {
    const uint64_t y = r * t, h = std::min(t, H - y);
    for (uint64_t i = 0; i < h * W; ++i) band[i] = luminance(colour(image, size_t(y * W + i)));
    for (uint64_t c = 0; c < nx; ++c) {
      const uint64_t x = c * t, w = std::min(t, W - x);
      const double n = double(w * h);
      double sum = 0;
      for (uint64_t yy = 0; yy < h; ++yy)
        for (uint64_t xx = x; xx < x + w; ++xx) sum += band[yy * W + xx];
      const double m = sum / n;
      double squares = 0;
      for (uint64_t yy = 0; yy < h; ++yy)
        for (uint64_t xx = x; xx < x + w; ++xx) {
          const double d = band[yy * W + xx] - m;
          squares += d * d;
        }
      const size_t i = size_t(r * nx + c);
      out.mean_luminance[i] = m;
      out.variance[i] = squares / n;
      out.contrast[i] = std::sqrt(out.variance[i]) / std::max(m, kCaptureLuminanceFloor);
      out.detail_energy[i] = detail_scoped(std::span<const double>(band.data(), size_t(h * W)), image.width,
                                           uint32_t(h), Rect{uint32_t(x), 0, uint32_t(w), uint32_t(h)}, MaskView{});
    }
  }
  return out;
}

Result<std::vector<CaptureTile>> capture_tiles(const image::RgbaImage& image, uint32_t tile_size) {
  auto table = capture_tile_table(image, tile_size);
  if (!table) return fail(std::move(table.error()));
  std::vector<CaptureTile> out;
  out.reserve(table->size());
  for (size_t i = 0; i < table->size(); ++i) out.push_back(table->tile(i));
  return out;
}

json::Value capture_tiles_value(const CaptureTileTable& table) {
  json::Array out;
  out.reserve(table.size());
  for (size_t i = 0; i < table.size(); ++i) out.push_back(json::to_value(table.tile(i)));
  return json::Value(std::move(out));
}

namespace {

// One tile's object with its keys in byte order, as the generic value form
// writes it: the numbers as the JSON writer writes them, null when not finite.
template <class Sink>
void write_tile(Sink& out, const CaptureTile& t) {
  const auto number = [&](double v) {
    if (std::isfinite(v)) out += json::text::json_number(v);
    else out += "null";
  };
  const auto integer = [&](uint64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out += std::string_view(buf, size_t(r.ptr - buf));
  };
  out += "{\"contrast\":";
  number(t.contrast);
  out += ",\"detail_energy\":";
  number(t.detail_energy);
  out += ",\"mean_luminance\":";
  number(t.mean_luminance);
  out += ",\"pixels\":";
  integer(t.pixels);
  out += ",\"rect_px\":[";
  for (size_t k = 0; k < 4; ++k) {
    if (k > 0) out += ',';
    integer(t.rect_px[k]);
  }
  out += "],\"variance\":";
  number(t.variance);
  out += '}';
}

// Counts what it is given instead of keeping it.
struct Counter {
  uint64_t bytes = 0;
  Counter& operator+=(std::string_view s) {
    bytes += s.size();
    return *this;
  }
  Counter& operator+=(char) {
    ++bytes;
    return *this;
  }
};

template <class Sink>
void write_tiles(Sink& out, const CaptureTileTable& table) {
  out += '[';
  for (size_t i = 0; i < table.size(); ++i) {
    if (i > 0) out += ',';
    write_tile(out, table.tile(i));
  }
  out += ']';
}

}  // namespace

void append_capture_tiles_json(std::string& out, const CaptureTileTable& table) { write_tiles(out, table); }

uint64_t capture_tiles_json_size(const CaptureTileTable& table) {
  Counter counter;
  write_tiles(counter, table);
  return counter.bytes;
}

}  // namespace quorvex::evidence_quality::spatial

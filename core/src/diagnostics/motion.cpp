/*
 * Decides whether one global translation explains the differences of an opaque 8-bit pair, and
 * labels each of the entry's hotspots by it. analyze is the path through the code. It refuses
 * disabled, HDR and transparent pairs, then takes the forward shift and a Qualification, either
 * given or built by qualify from the reverse shift, numeric_gates, texture_rank and
 * periodic_alias. Only when the shift qualifies does it take an aligned comparison, given or rerun
 * on the shifted capture. The mask from border_mask (margin from border_margin, plus the shift) is
 * shared by invalid_runs, valid_sum and every label call. The result carries evidence, a
 * provenance with image digests and fill_settings, and three limitations.
 */
#include "diagnostics/motion.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include "threads.hpp"

#include "diagnostics/fft.hpp"
#include "diagnostics/luma_table.hpp"
#include "diagnostics/rerun.hpp"
#include "localized.hpp"

namespace quorvex::diagnostics::motion {

using evidence::analysis::Provenance;
using evidence::analysis::Resource;

namespace {

// Fixed gates of the translation and of the labels.
constexpr double kMaxForwardBackwardPx = 0.2;
// numeric_gates requires both the forward and the reverse estimate to reach this peak ratio, while
// kMaxForwardBackwardPx bounds the length of their sum.
constexpr double kMinPeakRatio = 1.2;
// border_margin multiplies both radii by the pixels per degree, keeps the larger, rounds it up and
// adds two pixels.
constexpr double kColourFilterRadius = 0.13504744742356592;  // 3 * sqrt(0.04 / (2 pi^2)) per ppd
constexpr double kFeatureFilterRadius = 0.123;               // 3 * 0.041 per ppd
// label reports too few pixels when a hotspot keeps fewer than 8 pixels outside the border mask,
// or fewer than half of the pixels its runs cover.
constexpr uint64_t kMinValidPixels = 8;
constexpr double kMinValidFraction = 0.5;
// The population standard deviation of the baseline's encoded luma over a hotspot's valid pixels
// must reach this, or the hotspot stays unknown as untextured.
constexpr double kMinTextureStd = 0.002;
// texture_rank needs both squared-gradient sums above kMinGradientEnergy and (exx*eyy -
// exy^2)/(exx*eyy) above kMinGradientRank. With exx = eyy = 1 and exy = 0.995 the ratio is
// 0.009975, so gradients lying nearly all along one direction fail.
constexpr double kMinGradientEnergy = 1e-8;
constexpr double kMinGradientRank = 0.01;
// periodic_alias picks f = ceil(max(w, h) / 256), so 1000 x 600 gives f = 4. kAliasMinRho is the
// normalised correlation an off-centre peak must reach to count as an alias.
constexpr size_t kAliasMaxSide = 256;
constexpr double kAliasMinRho = 0.9995;

// analyze attaches all three limitations to every analysis it completes, whereas a refusal carries
// a single one.
constexpr std::string_view kLimitationC1 =
    "Unaligned FLIP, entry thresholds and verdict remain authoritative; movement can itself be a regression.";
constexpr std::string_view kLimitationC2 =
    "Hotspot labels are conditional on one global translation, not independent-object flow or causal proof. "
    "Interior disocclusion and local deformation are not qualified.";
constexpr std::string_view kLimitationC3 =
    "HDR, transparency and dense DIS flow are unsupported for these hotspot labels. Ambiguous, untextured or "
    "border-dominated hotspots stay unknown.";

// label adds each of these reasons that applies, and any one of them leaves the hotspot's class
// Unknown.
constexpr std::string_view kReasonUnqualified = "global_correspondence_unqualified";
constexpr std::string_view kReasonNoAligned = "aligned_error_unavailable";
constexpr std::string_view kReasonFewPixels = "insufficient_valid_interior_pixels";
constexpr std::string_view kReasonFlat = "local_texture_insufficient";

// The role of both provenance resources, whose digests are taken over the decoded RGBA bytes.
constexpr std::string_view kResourceRole = "decoded_rgba8_diagnostic_pixels";

// A refusal carries only a capability and one limitation; its evidence and provenance stay as a
// default MotionAnalysis has them.
MotionAnalysis refusal(Capability capability, std::string_view limitation) {
  MotionAnalysis a;
  a.capability = std::move(capability);
  a.limitations.emplace_back(limitation);
  return a;
}

using json::text::display_number;

// Records the gates and settings of the analysis as text. The peak ratio, gradient rank,
// valid-pixel and alias entries are literal text restating the constants above rather than
// formatted from them.
void fill_settings(Provenance& p, const DiagnoseInput& in) {
  const DiagnosticsConfig& s = in.settings;
  p.set("coarse_max_side", fmt::format("{}", kCoarseMaxSide));
  p.set("dimensions", fmt::format("{}x{}", in.baseline.width(), in.baseline.height()));
  p.set("fft_precision", "f32 with ordered f64 reductions");
  p.set("interpolation",
        "one Catmull-Rom bicubic inverse warp in encoded RGBA8; rounded/clamped samples; border support excluded");
  p.set("maximum_aligned_flip_mean_and_peak", display_number(s.noise_max_flip));
  p.set("maximum_forward_backward_error_px", display_number(kMaxForwardBackwardPx));
  p.set("minimum_displacement_px", display_number(s.shift_min_px));
  p.set("minimum_explained_fraction", display_number(s.explained_min));
  p.set("minimum_global_gradient_rank", "0.01; gradient energies each > 1e-8");
  p.set("minimum_local_texture_std", display_number(kMinTextureStd));
  p.set("minimum_peak_ratio", "1.2 outside 3px peak neighbourhood");
  p.set("minimum_phase_coherence", display_number(s.shift_min_confidence));
  p.set("minimum_valid_pixels_and_fraction", "8 and 0.5");
  p.set("periodic_alias_test",
        "unwindowed linear autocorrelation; distant local peak >=0.9995 with at least half-axis overlap; "
        "maximum side 256");
  p.set("phase", fmt::format("{} {} ({}); Hann window; whitened cross-spectrum; low-frequency phase-slope subpixel fit",
                             kFftName, evidence::analysis::kToolVersion, evidence::analysis::kCodeLicense));
  p.set("pixels_per_degree", display_number(static_cast<double>(in.compare_options.ppd)));
}

}  // namespace

// True when every alpha byte (byte 3 of each RGBA pixel) is 255; an empty image counts as opaque.
// Each whole 1 KiB block is anded together, then kColours sets every colour byte, so one
// comparison with all ones tests the block's 256 alphas.
bool opaque(const image::RgbaImage& img) {
  const uint8_t* d = img.data.data();
  const size_t n = img.data.size();
  constexpr uint64_t kColours = 0x00ffffff00ffffffull;
  // Blocks of 1 KiB (whole pixels): the and of every word, then one test.
  constexpr size_t kBlock = 1024;
  size_t i = 0;
  const __m128i colours = _mm_set1_epi64x(static_cast<long long>(kColours));
  for (; i + kBlock <= n; i += kBlock) {
    __m128i all = _mm_set1_epi8(-1);
    for (size_t j = 0; j < kBlock; j += 16)
      all = _mm_and_si128(all, _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + j)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(all, colours), _mm_set1_epi8(-1))) != 0xffff) return false;
  }
  // i is a multiple of 1024 here, so i + 3 is the alpha byte of the first pixel after the last
  // whole block.
  for (i += 3; i < n; i += 4)
    if (d[i] != 255) return false;
  return true;
}

// A disabled analysis is reported as excluded, anything else as unknown, and both carry only the
// raw-comparison limitation.
MotionAnalysis unavailable(std::string_view reason, bool excluded) {
  return refusal(excluded ? Capability::excluded(std::string(reason)) : Capability::unknown(std::string(reason)),
                 kLimitationRaw);
}

// ---- qualification ---------------------------------------------------------

double forward_backward_error(const MeasuredShift& fwd, const MeasuredShift& rev) {
  // A consistent reverse estimate is the negation of the forward one, so their sum is the
  // residual. Forward (3.1, -2.0) and reverse (-3.0, 2.05) give hypot(0.1, 0.05) = 0.112, within
  // the 0.2 px gate.
  return std::hypot(fwd.dx + rev.dx, fwd.dy + rev.dy);
}

// All five tests must hold, and because they are written as >= and <=, a not-a-number coherence,
// ratio or error fails them.
bool numeric_gates(const MeasuredShift& fwd, const MeasuredShift& rev, double min_confidence) {
  return fwd.coherence >= min_confidence && forward_backward_error(fwd, rev) <= kMaxForwardBackwardPx &&
         rev.coherence >= min_confidence && fwd.peak_ratio >= kMinPeakRatio && rev.peak_ratio >= kMinPeakRatio;
}

// ---- texture and periodicity -----------------------------------------------

namespace {

// One bit for each of 16 pixels whose two differences are not both zero.
unsigned moving(const float* gx, const float* gy) {
  // Clearing the sign bit makes -0 count as zero, while a not-a-number difference counts as
  // moving.
  const __m128i magnitude = _mm_set1_epi32(0x7fffffff);
  const auto flat = [&](size_t k) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(gx + k));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(gy + k));
    return _mm_cmpeq_epi32(_mm_and_si128(_mm_or_si128(x, y), magnitude), _mm_setzero_si128());
  };
  // Signed saturating packs keep each all-ones or all-zero lane, so byte k stands for pixel k and
  // the movemask bits follow pixel order.
  const __m128i all = _mm_packs_epi16(_mm_packs_epi32(flat(0), flat(4)), _mm_packs_epi32(flat(8), flat(12)));
  return ~static_cast<unsigned>(_mm_movemask_epi8(all)) & 0xffffu;
}

}  // namespace

// Sums gx^2, gy^2 and gx*gy of the central differences of encoded luma over the interior pixels;
// images under 3 pixels on a side give zeros. Luma rows live in a ring of three slots, with row y
// in slot y % 3.
GradientEnergy gradient_energy(const image::RgbaImage& img) {
  const size_t w = img.width, h = img.height;
  if (w < 3 || h < 3) return {};
  const uint8_t* d = img.data.data();
  // Three rows of luma, each computed once; the central differences of a row
  // are taken in single precision first, then summed in raster order.
  std::vector<float> luma(3 * w), gxs(w), gys(w);
  // Rows 0 and 1 are loaded ahead; each step below loads row y + 1 into the slot of row y - 2,
  // which is no longer needed.
  for (size_t r = 0; r < 2; ++r) encoded_luma_row(d + r * w * 4, w, luma.data() + r * w);
  //
  // A pixel whose two differences are both zero adds zeros to the three sums,
  // which leaves them as they are (they start at +0 and never become -0), so
  // only the other pixels of a row are added, in order: on a page most of
  // them are flat.
  double exx = 0.0, eyy = 0.0, exy = 0.0;
  for (size_t y = 1; y + 1 < h; ++y) {
    const float* above = luma.data() + ((y - 1) % 3) * w;
    const float* row = luma.data() + (y % 3) * w;
    float* below = luma.data() + ((y + 1) % 3) * w;
    encoded_luma_row(d + (y + 1) * w * 4, w, below);
    for (size_t x = 1; x + 1 < w; ++x) {
      gxs[x] = row[x + 1] - row[x - 1];
      gys[x] = below[x] - above[x];
    }
    const auto add = [&](size_t x) {
      const double gx = gxs[x];
      const double gy = gys[x];
      exx += gx * gx;
      eyy += gy * gy;
      exy += gx * gy;
    };
    size_t x = 1;
    // The test x + 16 < w keeps the whole block x .. x + 15 at most w - 2, inside the interior.
    // Bits are cleared lowest first, so pixels are added in index order and the sums equal those
    // of the scalar loop.
    for (; x + 16 < w; x += 16)
      for (unsigned bits = moving(gxs.data() + x, gys.data() + x); bits != 0; bits &= bits - 1)
        add(x + static_cast<size_t>(std::countr_zero(bits)));
    for (; x + 1 < w; ++x) add(x);
  }
  return {exx, eyy, exy};
}

bool texture_rank(const image::RgbaImage& img) {
  if (img.width < 3 || img.height < 3) return false;
  const auto [exx, eyy, exy] = gradient_energy(img);
  return exx > kMinGradientEnergy && eyy > kMinGradientEnergy && (exx * eyy - exy * exy) / (exx * eyy) > kMinGradientRank;
}

// Whether the image repeats itself: an autocorrelation peak beyond 3 pixels of zero shift in the
// reduced plane, reaching kAliasMinRho, with shifts of up to half of each axis. Planes of 15 or
// fewer pixels on a side never count, and neither do flat ones.
bool periodic_alias(const image::RgbaImage& img) {
  const size_t w = img.width, h = img.height;
  const size_t f = std::max<size_t>(1, (std::max(w, h) + kAliasMaxSide - 1) / kAliasMaxSide);
  const Plane plane = luma_plane(ImageRef(img), 0, 0, w, h, f, std::nullopt);
  const size_t pw = plane.width, ph = plane.height;
  if (pw <= 15 || ph <= 15) return false;
  // Padding each side to at least twice its length makes the FFT's circular correlation a linear
  // one, because for shifts up to half an axis the wrapped samples fall on zeros.
  const size_t G = next_pow2(2 * pw);
  const size_t H = next_pow2(2 * ph);

  double sum = 0.0;
  for (float v : plane.values) sum += v;
  const double mean = sum / static_cast<double>(pw * ph);

  // The mean-removed values go in the top-left pw x ph corner. S holds running sums of their
  // squares as rounded to float, so the overlap energies match the correlated values.
  Grid grid(G * H);
  // Summed-area table of v^2: (pw + 1) columns, (ph + 1) rows.
  const size_t sw = pw + 1;
  std::vector<double> S(sw * (ph + 1), 0.0);
  for (size_t y = 0; y < ph; ++y) {
    for (size_t x = 0; x < pw; ++x) {
      const float v = static_cast<float>(static_cast<double>(plane.values[y * pw + x]) - mean);
      grid[y * G + x].re = v;
      const double e = static_cast<double>(v) * static_cast<double>(v);
      S[(y + 1) * sw + (x + 1)] = e + S[(y + 1) * sw + x] + S[y * sw + (x + 1)] - S[y * sw + x];
    }
  }
  // S's last entry is the energy of the whole plane, and a plane this close to constant has
  // nothing to correlate.
  if (S[ph * sw + pw] < 1e-8) return false;

  FftPlanCache plans;
  // Rows from ph on are zero, so the row pass skips them.
  fft2(plans, grid, G, H, Direction::Forward, ph);
  // This is the power spectrum |F|^2, whose unscaled inverse is the autocorrelation multiplied by
  // G * H; rho divides that factor out.
  for (Cf& c : grid) c = Cf{c.re * c.re + c.im * c.im, 0.0f};
  fft2(plans, grid, G, H, Direction::Inverse);

  // Sum of v^2 over columns [x0, x1) and rows [y0, y1), read from four table entries.
  const auto energy = [&](long x0, long y0, long x1, long y1) {
    return S[y1 * sw + x1] - S[y0 * sw + x1] - S[y1 * sw + x0] + S[y0 * sw + x0];
  };
  const long lpw = static_cast<long>(pw), lph = static_cast<long>(ph);
  const long lG = static_cast<long>(G), lH = static_cast<long>(H);
  const double scale = static_cast<double>(G) * static_cast<double>(H);
  // Normalised correlation over the overlap for shift (dx, dy), the pixels p where both p and p -
  // d lie in the plane. With pw = 100 and dx = 10, columns 10 .. 99 are matched with 0 .. 89.
  // Overlaps of near-zero energy give 0.
  const auto rho = [&](long dx, long dy) -> double {
    const long x0 = std::max(dx, 0L), x1 = lpw - std::max(-dx, 0L);
    const long y0 = std::max(dy, 0L), y1 = lph - std::max(-dy, 0L);
    const double e1 = energy(x0, y0, x1, y1);
    const double e2 = energy(x0 - dx, y0 - dy, x1 - dx, y1 - dy);
    const double s = std::sqrt(e1 * e2);
    if (s < 1e-10) return 0.0;
    // A negative shift wraps to the far end of the padded grid, where the inverse transform leaves
    // that shift's correlation.
    const long ix = ((dx % lG) + lG) % lG;
    const long iy = ((dy % lH) + lH) % lH;
    return static_cast<double>(grid[static_cast<size_t>(iy * lG + ix)].re) / scale / s;
  };

  const long hx = lpw / 2, hy = lph / 2;
  // The autocorrelation is symmetric, rho(-d) = rho(d), so only dx >= 0 is searched while dy takes
  // both signs.
  for (long dy = -hy; dy <= hy; ++dy) {
    for (long dx = 0; dx <= hx; ++dx) {
      // The neighbourhood of zero shift, where rho is near 1 for any image, is left out of the
      // search.
      if (std::max(dx, std::labs(dy)) <= 3) continue;
      const double r = rho(dx, dy);
      // The test is negated so that a not-a-number rho is skipped.
      if (!(r >= kAliasMinRho)) continue;
      const long nb[4][2] = {{dx - 1, dy}, {dx + 1, dy}, {dx, dy - 1}, {dx, dy + 1}};
      bool local_max = true;
      for (const auto& n : nb) {
        // A candidate must reach each of its four neighbours, within 1e-6, to count as a local
        // peak.
        if (!(r + 1e-6 >= rho(n[0], n[1]))) {
          local_max = false;
          break;
        }
      }
      if (local_max) return true;
    }
  }
  return false;
}

// ---- border and labels -----------------------------------------------------

uint64_t border_margin(float ppd) {
  // With ppd 60, a = 8.103 and b = 7.38; the ceiling is 9 and the margin 11. A not-a-number or
  // negative ppd leaves m at 0, so the margin is 2.
  const double p = static_cast<double>(ppd);
  const double a = p * kColourFilterRadius;
  const double b = p * kFeatureFilterRadius;
  double m = std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b);
  m = std::ceil(m);
  if (!(m >= 0.0)) m = 0.0;
  // A frame is at most 2^32 pixels on a side; a larger margin covers it anyway.
  m = std::min(m, 9007199254740992.0);
  return static_cast<uint64_t>(m) + 2;
}

// One byte per pixel, row-major, set to 1 where the pixel, or its position shifted by (tx, ty),
// lies within m of an edge. With n = 100, m = 11 and t = 3.4, the bytes for i < 11 and i >= 86 are
// set, leaving 11 .. 85 valid.
std::vector<uint8_t> border_mask(uint32_t w, uint32_t h, uint64_t m, double tx, double ty) {
  const double md = static_cast<double>(m);
  // The conditions split into one on x and one on y.
  const auto invalid = [&](uint32_t n, double t, std::vector<uint8_t>& out) {
    out.resize(n);
    const double hi = static_cast<double>(n) - md;
    for (uint32_t i = 0; i < n; ++i) {
      const double v = static_cast<double>(i);
      out[i] = v < md || v >= hi || v + t < md || v + t >= hi;
    }
  };
  std::vector<uint8_t> cols, rows;
  invalid(w, tx, cols);
  invalid(h, ty, rows);
  std::vector<uint8_t> mask(size_t(w) * h);
  // A row that is invalid on y is filled with ones; any other row takes the column pattern.
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = mask.data() + size_t(y) * w;
    if (rows[y]) std::fill(row, row + w, uint8_t{1});
    else std::copy(cols.begin(), cols.end(), row);
  }
  return mask;
}

namespace {

constexpr uint64_t kLowBits = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

uint64_t word_at(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Whether any byte of the word is zero.
bool has_zero_byte(uint64_t w) { return ((w - kLowBits) & ~w & kHighBits) != 0; }

}  // namespace

// Runs of nonzero bytes, as (start, length) in row-major pixel index and in order; an all-zero
// mask gives no runs. Starts and lengths are narrowed to 32 bits.
std::vector<std::array<uint32_t, 2>> invalid_runs(std::span<const uint8_t> mask) {
  std::vector<std::array<uint32_t, 2>> runs;
  const uint8_t* d = mask.data();
  const size_t n = mask.size();
  size_t i = 0;
  while (i < n) {
    // Valid bytes, eight at a time while a whole word is zero.
    while (i + 8 <= n && word_at(d + i) == 0) i += 8;
    while (i < n && !d[i]) ++i;
    if (i == n) break;
    const size_t start = i;
    // Invalid bytes, eight at a time while no byte of the word is zero.
    while (i + 8 <= n && !has_zero_byte(word_at(d + i))) i += 8;
    while (i < n && d[i]) ++i;
    runs.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(i - start)});
  }
  return runs;
}

// Counts the zero (valid) bytes of the whole mask and sums the map over them in double. Positions
// beyond the map's end count as valid but add nothing to the sum.
ValidSum valid_sum(std::span<const uint8_t> mask, std::span<const float> map) {
  // Zeros of the map leave the sum as it is (it starts at +0 and never becomes
  // -0), so only the valid non-zero values (a NaN among them) are added, in
  // index order, found 16 pixels at a time.
  ValidSum out;
  const uint8_t* m = mask.data();
  const float* v = map.data();
  const size_t held = std::min(mask.size(), map.size());
  const __m128i zero = _mm_setzero_si128();
  const __m128i magnitude = _mm_set1_epi32(0x7fffffff);
  const auto zeros = [&](const float* p) {
    return _mm_cmpeq_epi32(_mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), magnitude), zero);
  };
  size_t i = 0;
  for (; i + 16 <= held; i += 16) {
    const __m128i valid = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m + i)), zero);
    const __m128i flat = _mm_packs_epi16(_mm_packs_epi32(zeros(v + i), zeros(v + i + 4)),
                                         _mm_packs_epi32(zeros(v + i + 8), zeros(v + i + 12)));
    // valid holds one byte per pixel, so its 16 movemask bits count the block's valid pixels.
    out.valid += static_cast<uint64_t>(std::popcount(static_cast<unsigned>(_mm_movemask_epi8(valid))));
    // These are the bits of pixels that are both valid and not ±0, taken lowest first.
    for (unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(flat, valid))); bits != 0;
         bits &= bits - 1)
      out.sum += static_cast<double>(v[i + static_cast<size_t>(std::countr_zero(bits))]);
  }
  for (; i < held; ++i) {
    if (m[i]) continue;
    ++out.valid;
    out.sum += static_cast<double>(v[i]);
  }
  for (; i < mask.size(); ++i) out.valid += m[i] == 0;
  return out;
}

// Labels one hotspot from its pixel runs, counting only pixels outside the border mask. Their raw
// and aligned FLIP values and baseline luma give the means, the explained fraction and the
// texture. The class then follows from these, from whether the shift moved, and from the noise
// gate.
MotionHotspot label(const report::Hotspot& hotspot, uint64_t index, const LabelInputs& in) {
  MotionHotspot out;
  out.hotspot = index;
  const uint64_t frame = uint64_t(in.width) * in.height;
  const uint64_t limit = std::min<uint64_t>({frame, in.border.size(), in.raw.size()});
  const uint8_t* base = in.baseline ? in.baseline->data.data() : nullptr;
  const uint64_t base_pixels = in.baseline ? in.baseline->data.size() / 4 : 0;
  uint64_t inside = 0;
  double raw_sum = 0.0, aligned_sum = 0.0, aligned_max = 0.0, s1 = 0.0, s2 = 0.0;
  for (const auto& run : hotspot.pixel_runs) {
    // Runs are clipped to the frame, the border mask and the raw map, so every index into those is
    // in range; the aligned map and the baseline are bounds-checked on their own.
    const uint64_t end = std::min<uint64_t>(uint64_t(run[0]) + run[1], limit);
    for (uint64_t i = run[0]; i < end; ++i) {
      ++inside;
      if (in.border[i]) continue;
      ++out.valid_pixels;
      raw_sum += static_cast<double>(in.raw[i]);
      if (in.aligned && i < in.aligned->size()) {
        const double v = static_cast<double>((*in.aligned)[i]);
        aligned_sum += v;
        // aligned_max starts at 0, so it is never negative and a not-a-number value never replaces
        // it.
        if (v > aligned_max) aligned_max = v;
      }
      if (base && i < base_pixels) {
        const double l = encoded_luma(base + i * 4);
        s1 += l;
        s2 += l * l;
      }
    }
  }
  // A hotspot with no pixels in range gets a fraction of 0 instead of dividing by zero.
  out.valid_fraction = static_cast<double>(out.valid_pixels) / static_cast<double>(std::max<uint64_t>(1, inside));
  if (out.valid_pixels > 0) {
    const double n = static_cast<double>(out.valid_pixels);
    const double raw_mean = raw_sum / n;
    out.raw_flip_mean = raw_mean;
    if (in.aligned) {
      const double aligned_mean = aligned_sum / n;
      out.aligned_flip_mean = aligned_mean;
      out.aligned_flip_max = aligned_max;
      double q = 0.0;
      if (raw_mean > 0.0) {
        // The share of the raw error that alignment removes: raw 0.2 and aligned 0.05 give 0.75. A
        // larger aligned error makes q negative, which is clamped to 0, and a raw mean of 0 leaves
        // it 0.
        q = (raw_mean - aligned_mean) / raw_mean;
        if (!std::isfinite(q) || !std::isfinite(aligned_mean)) q = 0.0;
      }
      out.explained_fraction = std::clamp(q, 0.0, 1.0);
    }
  }
  const double n = static_cast<double>(std::max<uint64_t>(1, out.valid_pixels));
  // E[l^2] - E[l]^2 can round below zero on flat areas, hence the clamp. Without a baseline, s1
  // and s2 stay 0, so the texture is 0 and the hotspot counts as flat.
  const double var = s2 / n - (s1 / n) * (s1 / n);
  out.texture_std = std::sqrt(var > 0.0 ? var : 0.0);

  if (!in.qualified) out.reasons.emplace_back(kReasonUnqualified);
  if (!in.aligned) out.reasons.emplace_back(kReasonNoAligned);
  if (out.valid_fraction < kMinValidFraction || out.valid_pixels < kMinValidPixels)
    out.reasons.emplace_back(kReasonFewPixels);
  if (out.texture_std < kMinTextureStd) out.reasons.emplace_back(kReasonFlat);

  // Getting past this point needs in.aligned and at least kMinValidPixels valid pixels, so the
  // aligned mean, max and explained fraction dereferenced below are set.
  if (!out.reasons.empty()) {
    out.motion_class = MotionClass::Unknown;
    return out;
  }
  // The test on the mean is negated so that a not-a-number aligned mean counts as above the noise
  // gate.
  const bool above_noise = *out.aligned_flip_max > in.noise_max_flip || !(*out.aligned_flip_mean <= in.noise_max_flip);
  // Above the noise gate the class is Changed, or MovedAndChanged if moved. Within it, the class
  // is Stable if not moved, Moved if alignment explains at least explained_min, and
  // MovedAndChanged otherwise.
  if (above_noise) out.motion_class = in.moved ? MotionClass::MovedAndChanged : MotionClass::Changed;
  else if (!in.moved) out.motion_class = MotionClass::Stable;
  else if (*out.explained_fraction < in.explained_min) out.motion_class = MotionClass::MovedAndChanged;
  else out.motion_class = MotionClass::Moved;
  return out;
}

// ---- the analysis ----------------------------------------------------------

bool measures_translation(const DiagnoseInput& input) {
  // These are the preconditions analyze checks before it uses a shift: enabled, shift detection
  // on, neither image HDR, both opaque.
  const DiagnosticsConfig& s = input.settings;
  if (!s.enabled || !s.shift_detection) return false;
  if (input.baseline.is_hdr() || input.capture.is_hdr()) return false;
  return opaque(input.baseline.rgba()) && opaque(input.capture.rgba());
}

// The same estimate with the roles swapped, the shift of the baseline against the capture.
std::optional<MeasuredShift> reverse_estimate(const DiagnoseInput& input) {
  return estimate_shift(input.capture, input.baseline, std::nullopt);
}

// The reverse estimate is kept even when the gates fail, so analyze can still report the
// forward-backward error. qualified is set only when the numeric gates pass, the baseline is
// textured in both directions and neither image is periodic.
Qualification qualify(const DiagnoseInput& input, const MeasuredShift& forward, std::optional<MeasuredShift> reverse) {
  Qualification q;
  q.reverse = std::move(reverse);
  if (!q.reverse || !numeric_gates(forward, *q.reverse, input.settings.shift_min_confidence)) return q;
  // The three image tests are pure; all three are taken and combined in the documented order.
  bool textured = false, alias_base = true, alias_capture = true;
  // The three tests run in parallel, each writing only its own flag.
  threads::parallel_invoke([&] { textured = texture_rank(input.baseline.rgba()); },
                       [&] { alias_base = periodic_alias(input.baseline.rgba()); },
                       [&] { alias_capture = periodic_alias(input.capture.rgba()); });
  q.qualified = textured && !alias_base && !alias_capture;
  return q;
}

std::array<std::string, 2> image_digests(const DiagnoseInput& input) {
  std::array<std::string, 2> out;
  threads::parallel_invoke(
      [&] { out[0] = localized::digest(std::span<const uint8_t>(input.baseline.rgba().data)); },
      [&] { out[1] = localized::digest(std::span<const uint8_t>(input.capture.rgba().data)); });
  return out;
}

// Builds the motion analysis of one pair. aligned, pre and digests are results the caller may have
// ready; each one that is null is computed here, and those given are used without checks against
// this input.
MotionAnalysis analyze(const DiagnoseInput& input, const std::optional<MeasuredShift>& forward,
                       const compare::Comparison* aligned, const Qualification* pre,
                       const std::array<std::string, 2>* digests) {
  const DiagnosticsConfig& s = input.settings;
  if (!s.enabled || !s.shift_detection) return unavailable(kReasonDisabled, true);
  if (input.baseline.is_hdr() || input.capture.is_hdr())
    return refusal(Capability::unsupported(std::string(kReasonHdr)), kLimitationUnqualified);
  const image::RgbaImage& baseline = input.baseline.rgba();
  const image::RgbaImage& capture = input.capture.rgba();
  if (!opaque(baseline) || !opaque(capture))
    return refusal(Capability::unsupported(std::string(kReasonTransparent)), kLimitationUnqualified);

  MotionEvidence ev;
  bool qualified = false;
  // Without a forward estimate there is no translation or qualification, and every hotspot ends up
  // Unknown.
  if (forward) {
    ev.translation = std::array<double, 2>{forward->dx, forward->dy};
    ev.phase_coherence = forward->coherence;
    ev.peak_ratio = forward->peak_ratio;
    const Qualification q = pre ? *pre : qualify(input, *forward, reverse_estimate(input));
    if (q.reverse) ev.forward_backward_error = forward_backward_error(*forward, *q.reverse);
    qualified = q.qualified;
  }

  std::optional<compare::Comparison> own_aligned;
  const compare::Comparison* aligned_cmp = nullptr;
  // An aligned comparison is used only for a qualified shift. A rerun that gives nothing leaves
  // aligned_cmp null, and the hotspots then carry aligned_error_unavailable.
  if (qualified) {
    if (aligned) {
      aligned_cmp = aligned;
    } else {
      // qualified is only set when a forward estimate exists, so dereferencing forward here is
      // sound.
      own_aligned = rerun(input, shift_capture(input.capture, forward->dx, forward->dy));
      if (own_aligned) aligned_cmp = &*own_aligned;
    }
  }

  const uint32_t w = baseline.width, h = baseline.height;
  // Without a forward estimate the mask is the margin frame alone.
  const double tx = forward ? forward->dx : 0.0;
  const double ty = forward ? forward->dy : 0.0;
  ev.border_margin_px = border_margin(input.compare_options.ppd);
  const std::vector<uint8_t> mask = border_mask(w, h, ev.border_margin_px, tx, ty);
  ev.invalid_border_runs = invalid_runs(mask);

  // The mean aligned FLIP over the pixels the mask leaves valid.
  if (aligned_cmp) {
    const auto [valid, sum] = valid_sum(mask, aligned_cmp->map);
    if (valid > 0) ev.aligned_valid_flip_mean = sum / static_cast<double>(valid);
  }

  const double distance = std::hypot(tx, ty);
  LabelInputs li;
  li.border = mask;
  li.width = w;
  li.height = h;
  li.raw = input.comparison.map;
  if (aligned_cmp) li.aligned = std::span<const float>(aligned_cmp->map);
  li.baseline = &baseline;
  li.qualified = qualified;
  // moved needs a qualified shift whose length reaches shift_min_px; a shift of (0.3, 0.4) has
  // length 0.5.
  li.moved = qualified && distance >= s.shift_min_px;
  li.noise_max_flip = s.noise_max_flip;
  li.explained_min = s.explained_min;
  ev.hotspots.reserve(input.entry_hotspots.size());
  for (size_t i = 0; i < input.entry_hotspots.size(); ++i) ev.hotspots.push_back(label(input.entry_hotspots[i], i, li));

  // correspondence is available exactly when the shift qualified, and dense flow is always
  // reported unsupported.
  ev.correspondence = qualified ? Capability::available() : Capability::unknown(std::string(kReasonAmbiguous));
  ev.raw_full_frame_flip_mean = input.comparison.metrics.mean;
  ev.dense_flow = Capability::unsupported(std::string(kReasonDenseFlow));

  Provenance p = Provenance::native(std::string(kMethod));
  std::array<std::string, 2> own_digests;
  if (digests == nullptr) {
    own_digests = image_digests(input);
    digests = &own_digests;
  }
  p.resources = {
      Resource{"baseline", std::string(kResourceRole), (*digests)[0], std::nullopt},
      Resource{"capture", std::string(kResourceRole), (*digests)[1], std::nullopt},
  };
  fill_settings(p, input);

  MotionAnalysis a;
  a.capability = Capability::available();
  a.provenance = std::move(p);
  a.evidence = std::move(ev);
  // A completed analysis is available and carries all three limitations, whatever labels its
  // hotspots received.
  a.limitations = {std::string(kLimitationC1), std::string(kLimitationC2), std::string(kLimitationC3)};
  return a;
}

}  // namespace quorvex::diagnostics::motion

#include "diagnostics/signed.hpp"

#include <emmintrin.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include "threads.hpp"

#include "diagnostics/luma_table.hpp"
#include "image/codec.hpp"
#include "image/parallel.hpp"
#include "root_policy/io.hpp"

namespace quorvex::diagnostics {

namespace fs = std::filesystem;

namespace {

// Colours of the two images.
constexpr uint8_t kNanColour[3] = {255, 0, 255};
constexpr uint8_t kInfColour[3] = {255, 220, 0};
constexpr uint8_t kNegativeColour[3] = {0, 200, 255};
constexpr uint8_t kOtherColour[3] = {128, 128, 128};
// The colour of a difference of zero: s = 0 on the side d >= 0.
constexpr uint8_t kZeroColour[3] = {30, 30, 34};
constexpr size_t kScaleBins = 4096;
constexpr double kScaleQuantile = 0.995;
constexpr double kFlatCaptureStd = 0.001;
constexpr double kTexturedBaselineStd = 0.02;

void put(uint8_t* px, const uint8_t (&c)[3]) {
  px[0] = c[0];
  px[1] = c[1];
  px[2] = c[2];
}

// std::round of v in [0, 255] to a byte: the whole part, plus one when the
// fraction (exact) is at least one half.
uint8_t channel(float v) {
  const int whole = static_cast<int>(v);
  return static_cast<uint8_t>(whole + (v - static_cast<float>(whole) >= 0.5f ? 1 : 0));
}

// Luminances of pixels [i, i + n) of an image of a known kind.
template <bool Hdr>
void luminance_row(ImageRef img, size_t i, size_t n, float* out) {
  if constexpr (Hdr) {
    const float* px = img.hdr().samples.data() + i * 3;
    for (size_t k = 0; k < n; ++k) out[k] = hdr_luma(px + k * 3);
  } else {
    encoded_luma_row(img.rgba().data.data() + i * 4, n, out);
  }
}

// Per-row sums of the signed difference, joined in row order.
struct RowSums {
  double d = 0, b = 0, bb = 0, c = 0, cc = 0;
  uint64_t n = 0, brighter = 0, darker = 0;
  float max_abs = 0.0f;
};

// The sums of rows ys[0 .. K); pixels whose luminance is not finite or that
// the code map leaves out do not count. An 8-bit luminance is always finite;
// an HDR one is checked, then clamped to [0, 1] for the difference. `base`
// and `cap` are K * W floats of scratch; row y's sums go to out[y]. Each
// row's sums are added in its own order; the K rows go side by side so that
// their additions, each a chain that waits on the one before, overlap.
template <bool BaseHdr, bool CapHdr, size_t K>
void row_sums(ImageRef baseline, ImageRef capture, std::optional<CodeMap> codes, size_t W, const size_t* ys,
              float* base, float* cap, RowSums* out) {
  for (size_t k = 0; k < K; ++k) {
    luminance_row<BaseHdr>(baseline, ys[k] * W, W, base + k * W);
    luminance_row<CapHdr>(capture, ys[k] * W, W, cap + k * W);
  }
  RowSums s[K];
  for (size_t x = 0; x < W; ++x) {
    for (size_t k = 0; k < K; ++k) {
      const float lb = base[k * W + x];
      const float lc = cap[k * W + x];
      if ((BaseHdr && !std::isfinite(lb)) || (CapHdr && !std::isfinite(lc)) || masked_out(codes, ys[k] * W + x))
        continue;
      const float cb = BaseHdr ? std::clamp(lb, 0.0f, 1.0f) : lb;
      const float cc = CapHdr ? std::clamp(lc, 0.0f, 1.0f) : lc;
      const float d = cc - cb;
      RowSums& t = s[k];
      ++t.n;
      t.d += d;
      if (d > kDeltaThreshold) ++t.brighter;
      if (d < -kDeltaThreshold) ++t.darker;
      t.max_abs = std::max(t.max_abs, std::abs(d));
      t.b += lb;
      t.bb += double(lb) * double(lb);
      t.c += lc;
      t.cc += double(lc) * double(lc);
    }
  }
  for (size_t k = 0; k < K; ++k) out[ys[k]] = s[k];
}

// row_sums of 8-bit rows ys[0 .. K) whose baseline and capture bytes are
// equal: every counted difference is lc - lb = +0, so the difference sum
// stays +0, no pixel is brighter or darker, the largest difference is +0,
// and the capture's sums are the baseline's, added in the same order.
template <size_t K>
void equal_row_sums(ImageRef baseline, std::optional<CodeMap> codes, size_t W, const size_t* ys, float* base,
                    RowSums* out) {
  for (size_t k = 0; k < K; ++k) luminance_row<false>(baseline, ys[k] * W, W, base + k * W);
  RowSums s[K];
  for (size_t x = 0; x < W; ++x) {
    for (size_t k = 0; k < K; ++k) {
      if (masked_out(codes, ys[k] * W + x)) continue;
      const float lb = base[k * W + x];
      RowSums& t = s[k];
      ++t.n;
      t.b += lb;
      t.bb += double(lb) * double(lb);
    }
  }
  for (size_t k = 0; k < K; ++k) {
    s[k].c = s[k].b;
    s[k].cc = s[k].bb;
    out[ys[k]] = s[k];
  }
}

// The differences of row y that row_sums counts, into delta[0, W), and
// not-a-number for the pixels it leaves out. Written without branches: every
// difference first, then not-a-number where a luminance is not finite (the
// comparison below is false for not-a-number and infinities) or the code map
// leaves the pixel out.
template <bool BaseHdr, bool CapHdr>
void row_deltas(ImageRef baseline, ImageRef capture, std::optional<CodeMap> codes, size_t W, size_t y, float* base,
                float* cap, float* delta) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float largest = std::numeric_limits<float>::max();
  luminance_row<BaseHdr>(baseline, y * W, W, base);
  luminance_row<CapHdr>(capture, y * W, W, cap);
  for (size_t x = 0; x < W; ++x) {
    const float lb = base[x];
    const float lc = cap[x];
    const float cb = BaseHdr ? std::clamp(lb, 0.0f, 1.0f) : lb;
    const float cc = CapHdr ? std::clamp(lc, 0.0f, 1.0f) : lc;
    const bool counts = (!BaseHdr || std::abs(lb) <= largest) && (!CapHdr || std::abs(lc) <= largest);
    delta[x] = counts ? cc - cb : nan;
  }
  if (codes && y * W < codes->size()) {
    const uint8_t* code = codes->data() + y * W;
    const size_t n = std::min(W, codes->size() - y * W);
    for (size_t x = 0; x < n; ++x) delta[x] = code[x] == 1 || code[x] == 2 ? nan : delta[x];
  }
}

// Row access of one thread's share of a pass: the sums or the differences of
// a row, through scratch of its own.
template <bool BaseHdr, bool CapHdr>
class Rows {
 public:
  Rows(ImageRef base, ImageRef cap, std::optional<CodeMap> codes, size_t W)
      : base_(base), cap_(cap), codes_(codes), W_(W) {}
  // The sums of rows [first, end), row y's into out[y]. Rows of equal
  // 8-bit bytes on both sides are summed apart, kSumRows at a time, as are
  // the others.
  void sums(size_t first, size_t end, RowSums* out) {
    scratch_.resize(2 * kSumRows * W_);
    float* const b = lb();
    float* const c = lb() + kSumRows * W_;
    size_t equal[kSumRows], other[kSumRows];
    size_t ne = 0, no = 0;
    for (size_t y = first; y < end; ++y) {
      if (equal_bytes(y)) {
        equal[ne++] = y;
        if (ne == kSumRows) {
          equal_row_sums<kSumRows>(base_, codes_, W_, equal, b, out);
          ne = 0;
        }
      } else {
        other[no++] = y;
        if (no == kSumRows) {
          row_sums<BaseHdr, CapHdr, kSumRows>(base_, cap_, codes_, W_, other, b, c, out);
          no = 0;
        }
      }
    }
    for (size_t k = 0; k < ne; ++k) equal_row_sums<1>(base_, codes_, W_, equal + k, b, out);
    for (size_t k = 0; k < no; ++k) row_sums<BaseHdr, CapHdr, 1>(base_, cap_, codes_, W_, other + k, b, c, out);
  }
  // W floats, valid until the next call.
  const float* deltas(size_t y) {
    scratch_.resize(3 * W_);
    row_deltas<BaseHdr, CapHdr>(base_, cap_, codes_, W_, y, lb(), lc(), lb() + 2 * W_);
    return lb() + 2 * W_;
  }

 private:
  static constexpr size_t kSumRows = 4;
  // Whether row y holds the same bytes in two 8-bit images.
  bool equal_bytes(size_t y) const {
    if constexpr (BaseHdr || CapHdr) {
      return false;
    } else {
      const size_t row = y * W_ * 4;
      return std::memcmp(base_.rgba().data.data() + row, cap_.rgba().data.data() + row, W_ * 4) == 0;
    }
  }
  float* lb() { return scratch_.data(); }
  float* lc() { return scratch_.data() + W_; }
  ImageRef base_, cap_;
  std::optional<CodeMap> codes_;
  size_t W_;
  std::vector<float> scratch_;
};

// f.template operator()<BaseHdr, CapHdr>() for the kinds of the two images.
template <class F>
void with_kinds(ImageRef base, ImageRef cap, F&& f) {
  if (base.is_hdr()) {
    if (cap.is_hdr()) f.template operator()<true, true>();
    else f.template operator()<true, false>();
  } else {
    if (cap.is_hdr()) f.template operator()<false, true>();
    else f.template operator()<false, false>();
  }
}

// Calls pass(first, end, rows) for row ranges that cover [0, H), in
// parallel, with `rows` a Rows of the two images' kinds.
template <class Pass>
void difference_pass(ImageRef base, ImageRef cap, std::optional<CodeMap> codes, size_t W, size_t H, Pass&& pass) {
  image::parallel_rows(H, W, [&](size_t first, size_t end) {
    with_kinds(base, cap, [&]<bool BaseHdr, bool CapHdr>() {
      Rows<BaseHdr, CapHdr> rows(base, cap, codes, W);
      pass(first, end, rows);
    });
  });
}

// Draws n pixels of the signed-difference image from their differences, with
// colour scale `scale`; `codes` are those of the first pixels (fewer, or
// none, when the map ends before).
void draw_pixels(const float* delta, size_t n, std::span<const uint8_t> codes, float scale, uint8_t* out) {
  const auto draw = [&](size_t i) {
    uint8_t* px = out + i * 3;
    const float d = delta[i];
    if (std::isnan(d)) {
      const uint8_t code = i < codes.size() ? codes[i] : 0;
      put(px, code == 1 ? kNanColour : code == 2 ? kInfColour : kOtherColour);
      return;
    }
    const float s = std::min(std::abs(d) / scale, 1.0f);
    if (d >= 0.0f) {
      px[0] = channel(30.0f + 225.0f * s);
      px[1] = channel(30.0f + 110.0f * s);
      px[2] = channel(34.0f - 34.0f * s);
    } else {
      px[0] = channel(30.0f - 30.0f * s);
      px[1] = channel(30.0f + 90.0f * s);
      px[2] = channel(34.0f + 221.0f * s);
    }
  };
  // Four pixels at a time where none is not-a-number, each lane through
  // draw's operations: the same quotient, minimum (finite operands),
  // products and sums, and rounding of values in [0, 255].
  const __m128 scale4 = _mm_set1_ps(scale), one = _mm_set1_ps(1.0f), sign = _mm_set1_ps(-0.0f);
  const __m128 half = _mm_set1_ps(0.5f), zero = _mm_setzero_ps();
  const auto round4 = [&](__m128 v) {
    const __m128i whole = _mm_cvttps_epi32(v);
    const __m128 fraction = _mm_sub_ps(v, _mm_cvtepi32_ps(whole));
    return _mm_sub_epi32(whole, _mm_castps_si128(_mm_cmpge_ps(fraction, half)));
  };
  const auto plus = [](float a, float b, __m128 s) { return _mm_add_ps(_mm_set1_ps(a), _mm_mul_ps(_mm_set1_ps(b), s)); };
  const auto minus = [](float a, float b, __m128 s) {
    return _mm_sub_ps(_mm_set1_ps(a), _mm_mul_ps(_mm_set1_ps(b), s));
  };
  const auto pick = [&](__m128 up, __m128 a, __m128 b) {
    return round4(_mm_or_ps(_mm_and_ps(up, a), _mm_andnot_ps(up, b)));
  };
  // Four differences of zero (either sign) draw four pixels of kZeroColour.
  const uint8_t zero_run[12] = {30, 30, 34, 30, 30, 34, 30, 30, 34, 30, 30, 34};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 d = _mm_loadu_ps(delta + i);
    if (_mm_movemask_ps(_mm_cmpeq_ps(d, zero)) == 0xf) {
      std::memcpy(out + i * 3, zero_run, sizeof zero_run);
      continue;
    }
    if (_mm_movemask_ps(_mm_cmpunord_ps(d, d)) != 0) {
      for (size_t k = 0; k < 4; ++k) draw(i + k);
      continue;
    }
    const __m128 s = _mm_min_ps(_mm_div_ps(_mm_andnot_ps(sign, d), scale4), one);
    const __m128 up = _mm_cmpge_ps(d, zero);
    alignas(16) int32_t r[4], g[4], b[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(r), pick(up, plus(30.0f, 225.0f, s), minus(30.0f, 30.0f, s)));
    _mm_store_si128(reinterpret_cast<__m128i*>(g), pick(up, plus(30.0f, 110.0f, s), plus(30.0f, 90.0f, s)));
    _mm_store_si128(reinterpret_cast<__m128i*>(b), pick(up, minus(34.0f, 34.0f, s), plus(34.0f, 221.0f, s)));
    uint8_t* px = out + i * 3;
    for (size_t k = 0; k < 4; ++k) {
      px[k * 3] = static_cast<uint8_t>(r[k]);
      px[k * 3 + 1] = static_cast<uint8_t>(g[k]);
      px[k * 3 + 2] = static_cast<uint8_t>(b[k]);
    }
  }
  for (; i < n; ++i) draw(i);
}

// Adds the n differences that are not not-a-number to the bins of the colour
// scale: |d| / M over [0, 1] in 4096 bins.
void count_bins(const float* delta, size_t n, float M, uint64_t* bins) {
  // Four quotients at a time, each lane through the scalar operations below.
  const __m128 m4 = _mm_set1_ps(M), top = _mm_set1_ps(4095.0f), sign = _mm_set1_ps(-0.0f);
  // Sixteen differences of zero (either sign) all go to bin 0: q = 0.
  const __m128 zero = _mm_setzero_ps();
  const auto zeros = [&](const float* d) {
    const __m128 z = _mm_and_ps(_mm_and_ps(_mm_cmpeq_ps(_mm_loadu_ps(d), zero), _mm_cmpeq_ps(_mm_loadu_ps(d + 4), zero)),
                                _mm_and_ps(_mm_cmpeq_ps(_mm_loadu_ps(d + 8), zero), _mm_cmpeq_ps(_mm_loadu_ps(d + 12), zero)));
    return _mm_movemask_ps(z) == 0xf;
  };
  size_t x = 0;
  for (; x + 4 <= n; x += 4) {
    if (x + 16 <= n && zeros(delta + x)) {
      bins[0] += 16;
      x += 12;
      continue;
    }
    const __m128 d = _mm_loadu_ps(delta + x);
    const int skip = _mm_movemask_ps(_mm_cmpunord_ps(d, d));
    alignas(16) int32_t q[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(q),
                    _mm_cvttps_epi32(_mm_mul_ps(_mm_div_ps(_mm_andnot_ps(sign, d), m4), top)));
    for (int k = 0; k < 4; ++k)
      if (!(skip >> k & 1)) bins[std::min<size_t>(static_cast<size_t>(q[k]), kScaleBins - 1)] += 1;
  }
  for (; x < n; ++x) {
    const float d = delta[x];
    if (std::isnan(d)) continue;
    // q is in [0, 4095] (|d| <= M, both finite): truncation is its floor.
    const float q = (std::abs(d) / M) * 4095.0f;
    bins[std::min<size_t>(static_cast<size_t>(q), kScaleBins - 1)] += 1;
  }
}

}  // namespace

namespace {

// Creates the directories of "{out_dir}/images/{image_dir}/{file}", then
// writes there what `encode` gives.
template <class Encode>
Result<std::string> save_encoded(const fs::path& out_dir, std::string_view image_dir, std::string_view file,
                                 Encode&& encode) {
  std::string rel = fmt::format("images/{}/{}", image_dir, file);
  const fs::path full = out_dir / rel;
  const fs::path dir = full.parent_path();
  if (auto made = root_policy::io::make_output_dirs(dir); !made)
    return fail(Error::io(fmt::format("creating {}", dir.string()), made.error().message()));
  auto bytes = encode();
  if (!bytes) return fail(Error::write_image_failed(full, bytes.error()));
  if (auto w = root_policy::io::write_output(full, *bytes); !w)
    return fail(Error::write_image_failed(full, w.error().message()));
  return rel;
}

}  // namespace

Result<std::string> save_png(const fs::path& out_dir, std::string_view image_dir, std::string_view file,
                             const image::RgbImage& img) {
  return save_encoded(out_dir, image_dir, file, [&] { return image::encode_png(img); });
}

std::vector<uint8_t> code_map(std::span<const float> rgb, size_t pixels) {
  std::vector<uint8_t> codes(pixels, 0);
  for (size_t p = 0; p < pixels; ++p) {
    uint8_t code = 0;
    for (size_t c = 0; c < 3; ++c) {
      const float v = rgb[p * 3 + c];
      if (std::isnan(v)) code = 1;
      else if (std::isinf(v) && code != 1) code = 2;
      else if (v < 0.0f && code == 0) code = 3;
    }
    codes[p] = code;
  }
  return codes;
}

Clusters find_clusters(std::span<const uint8_t> codes, uint32_t width, uint32_t height) {
  Clusters out;
  const size_t n = std::min(codes.size(), size_t(width) * height);
  std::vector<uint8_t> seen(n, 0);
  std::vector<size_t> stack;
  for (size_t start = 0; start < n; ++start) {
    if (!codes[start] || seen[start]) continue;
    seen[start] = 1;
    stack.assign(1, start);
    uint64_t count = 0;
    uint32_t left = UINT32_MAX, top = UINT32_MAX, right = 0, bottom = 0;
    while (!stack.empty()) {
      const size_t i = stack.back();
      stack.pop_back();
      const uint32_t x = static_cast<uint32_t>(i % width), y = static_cast<uint32_t>(i / width);
      ++count;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          if (dx == 0 && dy == 0) continue;
          const int64_t nx = int64_t(x) + dx, ny = int64_t(y) + dy;
          if (nx < 0 || ny < 0 || nx >= int64_t(width) || ny >= int64_t(height)) continue;
          const size_t j = size_t(ny) * width + size_t(nx);
          if (j >= n || !codes[j] || seen[j]) continue;
          seen[j] = 1;
          stack.push_back(j);
        }
      }
    }
    ++out.count;
    if (out.listed.size() < kMaxListedClusters)
      out.listed.push_back(NonFiniteCluster{{left, top, right - left + 1, bottom - top + 1}, count});
  }
  return out;
}

Result<std::optional<Census>> census(const DiagnoseInput& input) {
  const report::Properties* props = input.capture_properties;
  if (!props || !input.capture_path) return std::optional<Census>{};
  if (props->nan_count == 0 && props->inf_count == 0 && props->negative_count == 0) return std::optional<Census>{};
  auto decoded = input.capture_bytes.empty() ? image::open(*input.capture_path)
                                             : image::decode_named(*input.capture_path, input.capture_bytes);
  if (!decoded) return std::optional<Census>{};
  const uint32_t w = decoded->width, h = decoded->height;
  const std::vector<float> rgb = image::to_rgb32f(*decoded);
  const size_t pixels = std::min(rgb.size() / 3, size_t(w) * h);

  Census c;
  c.codes = code_map(rgb, pixels);
  if (input.output_dir) {
    // Drawn band by band while the encoder takes the rows; black where a
    // pixel has no code (or no samples).
    const auto fill = [&](uint32_t first_row, uint32_t end_row, std::span<uint8_t> band) {
      std::fill(band.begin(), band.end(), uint8_t{0});
      const size_t first = size_t(first_row) * w, end = std::min(size_t(end_row) * w, pixels);
      for (size_t i = first; i < end; ++i) {
        uint8_t* px = band.data() + (i - first) * 3;
        switch (c.codes[i]) {
          case 1: put(px, kNanColour); break;
          case 2: put(px, kInfColour); break;
          case 3: put(px, kNegativeColour); break;
          default: break;
        }
      }
    };
    auto path = save_encoded(*input.output_dir, input.image_dir, kNonFiniteMaskFile, [&] {
      return image::encode_png_rows(w, h, image::ColorType::Rgb8, image::band_rows(w), fill);
    });
    if (!path) return fail(std::move(path.error()));
    c.image_path = std::move(*path);
  }
  Clusters clusters = find_clusters(c.codes, w, h);
  c.map.nan = props->nan_count;
  c.map.inf = props->inf_count;
  c.map.negative = props->negative_count;
  c.map.cluster_count = clusters.count;
  c.map.clusters = std::move(clusters.listed);
  return std::optional<Census>(std::move(c));
}

Result<Signed> signed_difference(const DiagnoseInput& input, std::optional<CodeMap> codes) {
  const ImageRef base = input.baseline;
  const ImageRef cap = input.capture;
  const size_t W = base.width(), H = base.height();

  // Per-row sums, joined in row order so that the totals do not depend on the
  // split. The differences are not kept: the scale and the image take them
  // again from the pixels, which costs less than a plane of W * H floats,
  // except in rows whose sums tell that every counted difference is zero.
  std::vector<RowSums> rows(H);
  difference_pass(base, cap, codes, W, H, [&](size_t first, size_t end, auto& pixels) {
    pixels.sums(first, end, rows.data());
  });
  RowSums t;
  for (const RowSums& s : rows) {
    t.d += s.d;
    t.b += s.b;
    t.bb += s.bb;
    t.c += s.c;
    t.cc += s.cc;
    t.n += s.n;
    t.brighter += s.brighter;
    t.darker += s.darker;
    t.max_abs = std::max(t.max_abs, s.max_abs);
  }
  const double n1 = static_cast<double>(std::max<uint64_t>(t.n, 1));

  Signed out;
  const double mean = t.d / n1;
  out.summary.mean_delta = std::isfinite(mean) ? mean : 0.0;
  out.summary.frac_brighter = static_cast<double>(t.brighter) / n1;
  out.summary.frac_darker = static_cast<double>(t.darker) / n1;

  // The colour scale: about the 99.5th percentile of |d|, from a fixed histogram.
  float scale = kMinScale;
  const float M = t.max_abs;
  if (t.n > 0 && M > 0.0f) {
    std::vector<uint64_t> bins(kScaleBins, 0);
    // Counts per range of rows, added up after: integers, so in any order.
    std::mutex adding;
    difference_pass(base, cap, codes, W, H, [&](size_t first, size_t end, auto& pixels) {
      std::vector<uint64_t> counts(kScaleBins, 0);
      for (size_t y = first; y < end; ++y) {
        // A row whose counted differences are all zero puts them in bin 0.
        if (rows[y].max_abs == 0.0f) counts[0] += rows[y].n;
        else count_bins(pixels.deltas(y), W, M, counts.data());
      }
      const std::lock_guard<std::mutex> guard(adding);
      for (size_t k = 0; k < kScaleBins; ++k) bins[k] += counts[k];
    });
    const double target = std::ceil(kScaleQuantile * n1);
    scale = M;
    uint64_t sum = 0;
    for (size_t k = 0; k < kScaleBins; ++k) {
      sum += bins[k];
      if (static_cast<double>(sum) >= target) {
        scale = M * static_cast<float>(k + 1) / 4096.0f;
        break;
      }
    }
    scale = std::max(scale, kMinScale);
  }
  out.summary.scale = static_cast<double>(scale);

  const auto deviation = [&](double s, double ss) {
    const double m = s / n1;
    return std::sqrt(std::max(ss / n1 - m * m, 0.0));
  };
  out.flat_capture = deviation(t.c, t.cc) < kFlatCaptureStd && deviation(t.b, t.bb) > kTexturedBaselineStd;

  if (input.output_dir) {
    // Drawn band by band while the encoder takes the rows: neither the
    // differences nor the whole image are held.
    const auto fill = [&](uint32_t first_row, uint32_t end_row, std::span<uint8_t> band) {
      const auto draw = [&]<bool BaseHdr, bool CapHdr>() {
        Rows<BaseHdr, CapHdr> pixels(base, cap, codes, W);
        for (size_t y = first_row; y < end_row; ++y) {
          if (rows[y].max_abs == 0.0f && rows[y].n == W) {
            // Every pixel counted with a difference of zero: the colour of s = 0.
            uint8_t* px = band.data() + (y - first_row) * W * 3;
            for (size_t x = 0; x < W; ++x, px += 3) put(px, kZeroColour);
            continue;
          }
          std::span<const uint8_t> row_codes;
          if (codes && y * W < codes->size()) row_codes = codes->subspan(y * W, std::min(W, codes->size() - y * W));
          draw_pixels(pixels.deltas(y), W, row_codes, scale, band.data() + (y - first_row) * W * 3);
        }
      };
      with_kinds(base, cap, draw);
    };
    auto path = save_encoded(*input.output_dir, input.image_dir, kSignedDiffFile, [&] {
      return image::encode_png_rows(static_cast<uint32_t>(W), static_cast<uint32_t>(H), image::ColorType::Rgb8,
                                    image::band_rows(W), fill);
    });
    if (!path) return fail(std::move(path.error()));
    out.image_path = std::move(*path);
  }
  return out;
}

}  // namespace quorvex::diagnostics

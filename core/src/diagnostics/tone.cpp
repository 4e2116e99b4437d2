#include "diagnostics/tone.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <memory>

#include "diagnostics/luma_table.hpp"
#include "image/parallel.hpp"

namespace quorvex::diagnostics {

namespace {

constexpr double kAffineMinSigma = 0.02;
constexpr float kSaturated = 0.999f;
constexpr int kTrimRounds = 3;
// Pairs are ranked among the distinct ones when there are at most one
// distinct pair in this many.
constexpr size_t kFewDistinct = 8;

struct Sums {
  double b = 0, v = 0, bb = 0, bv = 0;
  size_t n = 0;
  void add(double b_, double v_) {
    b += b_;
    v += v_;
    bb += b_ * b_;
    bv += b_ * v_;
    ++n;
  }
};

std::optional<ChannelFit> plain_fit(const Sums& s) {
  const double n = static_cast<double>(s.n);
  const double mb = s.b / n;
  const double mv = s.v / n;
  const double var = s.bb / n - mb * mb;
  const double sigma = std::sqrt(std::max(var, 0.0));
  if (sigma >= kAffineMinSigma) {
    const double gain = (s.bv / n - mv * mb) / var;
    return ChannelFit{gain, s.v / n - gain * s.b / n, true};
  }
  if (s.bb > 0.0) return ChannelFit{s.bv / s.bb, 0.0, false};
  return std::nullopt;
}

// The pixels of one image, read as 8-bit RGBA or as HDR RGB (`Hdr`).
template <bool Hdr>
struct Pixels {
  const uint8_t* rgba = nullptr;
  const float* hdr = nullptr;

  const float* factors = alpha_factors().data();

  explicit Pixels(ImageRef img) {
    if constexpr (Hdr) hdr = img.hdr().samples.data();
    else rgba = img.rgba().data.data();
  }
  // Luma for gradients.
  float luma(size_t i) const {
    if constexpr (Hdr) return hdr_luma(hdr + i * 3);
    else return table_luma(rgba + i * 4, factors);
  }
  // Whether the pixel's values are finite (8-bit values always are: table
  // entries, or decodes of values in [0, 1]).
  bool finite(size_t i) const {
    if constexpr (Hdr) return std::isfinite(hdr[i * 3]) && std::isfinite(hdr[i * 3 + 1]) && std::isfinite(hdr[i * 3 + 2]);
    else return true;
  }
  // The linear value of channel c of pixel i, with `lut` the sRGB table and
  // `translucent` the table by alpha and byte (unused for HDR).
  float channel(size_t i, int c, const float* lut, const float* translucent) const {
    if constexpr (Hdr) {
      return hdr[i * 3 + static_cast<size_t>(c)];
    } else {
      const uint8_t* px = rgba + i * 4;
      const uint8_t a = px[3];
      return a == 255 ? lut[px[c]] : translucent[size_t{a} * 256 + px[c]];
    }
  }
};

// Entry a * 256 + v: linear_channel(v, a), for every alpha and byte.
const std::array<float, 256 * 256>& translucent_table() {
  static const auto table = [] {
    auto t = std::make_unique<std::array<float, 256 * 256>>();
    const auto& lut = srgb_lut();
    for (int a = 0; a < 256; ++a)
      for (int v = 0; v < 256; ++v)
        (*t)[static_cast<size_t>(a) * 256 + static_cast<size_t>(v)] =
            linear_channel(static_cast<uint8_t>(v), static_cast<uint8_t>(a), lut);
    return t;
  }();
  return *table;
}

// The tone grid's samples, in row order; those that are not finite or are
// masked out do not count. `keep(gradient)` is asked first: a sample it
// refuses is not read further and not taken.
template <bool BaseHdr, bool CapHdr, class Keep, class Take>
void each_sample(ImageRef baseline, ImageRef capture, size_t step, std::optional<CodeMap> codes, Keep keep,
                 Take take) {
  const size_t W = baseline.width();
  const size_t H = baseline.height();
  const Pixels<BaseHdr> base(baseline);
  const Pixels<CapHdr> cap(capture);
  // With an 8-bit baseline and a grid step of 1 or 2, the rows about a grid
  // row cover most of the image: their lumas are made a row at a time, four
  // pixels at once (the same bits as one at a time), each row once for the
  // grid rows that share it.
  const bool by_rows = !BaseHdr && step <= 2;
  std::array<std::vector<float>, 3> held;
  std::array<size_t, 3> held_row{SIZE_MAX, SIZE_MAX, SIZE_MAX};
  const auto row_lumas = [&](size_t r, size_t y) -> const float* {
    for (size_t k = 0; k < 3; ++k)
      if (held_row[k] == r) return held[k].data();
    for (size_t k = 0; k < 3; ++k) {
      if (held_row[k] + 1 >= y && held_row[k] <= y + 1 && held_row[k] != SIZE_MAX) continue;  // needed for row y
      held[k].resize(W);
      encoded_luma_row(base.rgba + r * W * 4, W, held[k].data());
      held_row[k] = r;
      return held[k].data();
    }
    return nullptr;  // not reached: three buffers for three rows
  };
  for (size_t y = 1; y < H - 1; y += step) {
    const float *up = nullptr, *mid = nullptr, *down = nullptr;
    if constexpr (!BaseHdr) {
      if (by_rows) {
        up = row_lumas(y - 1, y);
        mid = row_lumas(y, y);
        down = row_lumas(y + 1, y);
      }
    }
    for (size_t x = 1; x < W - 1; x += step) {
      const size_t i = y * W + x;
      Sample s;
      s.index = i;
      if (by_rows)
        s.gradient = std::abs(mid[x + 1] - mid[x - 1]) + std::abs(down[x] - up[x]);
      else
        s.gradient = std::abs(base.luma(i + 1) - base.luma(i - 1)) + std::abs(base.luma(i + W) - base.luma(i - W));
      if (!std::isfinite(s.gradient) || !keep(s.gradient) || masked_out(codes, i)) continue;
      if (!base.finite(i) || !cap.finite(i)) continue;
      take(s);
    }
  }
}

template <class Keep, class Take>
void each_sample(ImageRef baseline, ImageRef capture, size_t step, std::optional<CodeMap> codes, Keep keep,
                 Take take) {
  if (baseline.is_hdr()) {
    if (capture.is_hdr()) each_sample<true, true>(baseline, capture, step, codes, keep, take);
    else each_sample<true, false>(baseline, capture, step, codes, keep, take);
  } else {
    if (capture.is_hdr()) each_sample<false, true>(baseline, capture, step, codes, keep, take);
    else each_sample<false, false>(baseline, capture, step, codes, keep, take);
  }
}

}  // namespace

template <class U>
U kth_smallest(std::span<U> values, size_t k) {
  // Most significant digit first: count the digits of the candidates, keep
  // those whose digit holds rank k; the kept ones share every higher digit.
  constexpr int kDigit = 11;
  constexpr int kBits = static_cast<int>(sizeof(U) * 8);
  constexpr size_t kBins = size_t{1} << kDigit;
  // Four tables counted in turn, so that runs of one digit do not wait on
  // each other's increments.
  std::vector<uint32_t> tables(4 * kBins);
  std::array<uint32_t, kBins> counts;
  std::span<U> cur = values;
  for (int shift = kBits - kDigit;; shift -= kDigit) {
    if (cur.size() <= 32) {
      std::nth_element(cur.begin(), cur.begin() + static_cast<std::ptrdiff_t>(k), cur.end());
      return cur[k];
    }
    const int at = std::max(shift, 0);
    const U mask = static_cast<U>((U{1} << (shift < 0 ? kDigit + shift : kDigit)) - 1);
    std::fill(tables.begin(), tables.end(), 0u);
    uint32_t* t = tables.data();
    size_t i = 0;
    for (; i + 4 <= cur.size(); i += 4) {
      ++t[(cur[i] >> at) & mask];
      ++t[kBins + ((cur[i + 1] >> at) & mask)];
      ++t[2 * kBins + ((cur[i + 2] >> at) & mask)];
      ++t[3 * kBins + ((cur[i + 3] >> at) & mask)];
    }
    for (; i < cur.size(); ++i) ++t[(cur[i] >> at) & mask];
    for (size_t b = 0; b < kBins; ++b) counts[b] = t[b] + t[kBins + b] + t[2 * kBins + b] + t[3 * kBins + b];
    size_t bin = 0, below = 0;
    while (below + counts[bin] <= k) below += counts[bin++];
    k -= below;
    // A digit that leaves nearly all candidates (a value repeated many
    // times) is not worth another count: the selection finishes by comparing.
    if (counts[bin] > cur.size() - cur.size() / 4 && counts[bin] != cur.size()) {
      std::nth_element(cur.begin(), cur.begin() + static_cast<std::ptrdiff_t>(k + below), cur.end());
      return cur[k + below];
    }
    if (counts[bin] != cur.size()) {
      // Kept values are written over the front of the candidates, each slot
      // at or before the one being read.
      size_t kept = 0;
      for (U v : cur) {
        cur[kept] = v;
        kept += ((v >> at) & mask) == bin ? 1 : 0;
      }
      cur = cur.first(kept);
    }
    if (shift <= 0) return cur[k];  // every digit read: the candidates are equal
  }
}
template uint32_t kth_smallest<uint32_t>(std::span<uint32_t>, size_t);
template uint64_t kth_smallest<uint64_t>(std::span<uint64_t>, size_t);

namespace {

// The residual of rank k (from 0) of the pairs `each(f)` hands to f(b, v),
// found among all n of them: each residual is written to a scratch array
// and selected there. A residual is an absolute value, its sign bit always
// clear: the total order of such doubles is the order of their bit patterns
// as unsigned integers, which the selection compares.
template <class Each>
struct RankEach {
  Each each;
  std::vector<uint64_t> order{};
  template <class Residual>
  double operator()(const Residual& residual, size_t n, size_t k) {
    order.resize(n);
    size_t i = 0;
    each([&](float b, float v) { order[i++] = std::bit_cast<uint64_t>(residual(b, v)); });
    return std::bit_cast<double>(kth_smallest(std::span<uint64_t>(order), k));
  }
};

// The same rank among pairs that repeat: a pair's residual depends on the
// pair alone, so the distinct pairs, each with its number of repeats, are
// ranked by residual and the repeats counted off up to rank k. `distinct`
// holds (key, repeats); `value(key)` gives the pair of a key.
template <class Value>
struct RankDistinct {
  std::span<const std::pair<uint32_t, uint32_t>> distinct;
  Value value;
  std::vector<std::pair<uint64_t, uint32_t>> ranked{};
  template <class Residual>
  double operator()(const Residual& residual, size_t, size_t k) {
    ranked.resize(distinct.size());
    for (size_t j = 0; j < distinct.size(); ++j) {
      const auto [b, v] = value(distinct[j].first);
      ranked[j] = {std::bit_cast<uint64_t>(residual(b, v)), distinct[j].second};
    }
    std::sort(ranked.begin(), ranked.end());
    size_t below = 0;
    for (const auto& [bits, repeats] : ranked) {
      below += repeats;
      if (below > k) return std::bit_cast<double>(bits);
    }
    return std::bit_cast<double>(ranked.back().first);  // not reached: k < n
  }
};

// The robust fit of the pairs `each(f)` hands to f(b, v), in the same order
// on every call, with `rank(residual, n, k)` the residual of rank k of the
// n pairs; `count` receives the number of pairs.
template <class Each, class Rank>
std::optional<ChannelFit> robust_fit_each(Each each, Rank& rank, size_t& count) {
  Sums all;
  each([&all](float b, float v) { all.add(b, v); });
  const size_t n = all.n;
  count = n;
  if (n < kMinTonePairs) return std::nullopt;
  auto fit = plain_fit(all);
  if (!fit) return std::nullopt;

  // The residuals are ranked, then computed again, the same way, where the
  // pairs are kept: no array of them is held beside the pairs.
  const size_t k = std::min(n - 1, (4 * n) / 5);
  for (int round = 0; round < kTrimRounds; ++round) {
    const double gain = fit->gain, bias = fit->bias;
    const auto residual = [gain, bias](float pb, float pv) {
      const double b = pb, v = pv;
      return std::abs(v - gain * b - bias);
    };
    const double t = rank(residual, n, k);
    Sums kept;
    each([&](float b, float v) {
      if (residual(b, v) <= t) kept.add(b, v);
    });
    if (kept.n < kMinTonePairs) break;
    fit = plain_fit(kept);
    if (!fit) return std::nullopt;
  }
  if (!(std::isfinite(fit->gain) && fit->gain > 0.0)) return std::nullopt;
  return fit;
}

template <class Each>
std::optional<ChannelFit> robust_fit_each(Each each, size_t& count) {
  RankEach<Each> rank{each};
  return robust_fit_each(each, rank, count);
}

// The pairs of one channel of opaque 8-bit pixels, each held as its two
// bytes (baseline << 8 | capture), whose sRGB table entries are the pair;
// and the way its trimming rank is found.
struct OpaqueChannel {
  std::vector<uint16_t> bytes;
  std::vector<std::pair<uint32_t, uint32_t>> distinct;  // (bytes, repeats) when few are distinct
  bool few = false;
  std::optional<ChannelFit> fit;
  bool trimming = true;
};

// Sums of the three channels' pairs that keep(c, b, v) accepts, the channels
// side by side (each channel's pairs in order): the additions of one channel
// wait on each other, those of the three overlap.
template <class Keep>
std::array<Sums, 3> channel_sums(const std::array<OpaqueChannel, 3>& ch, const float* lut, Keep&& keep) {
  std::array<Sums, 3> sums;
  const size_t m = std::min({ch[0].bytes.size(), ch[1].bytes.size(), ch[2].bytes.size()});
  // A pair left out adds +0 to each sum, which leaves it as it was: the
  // sums start at +0 and add positive values only, so they are never -0.
  // Without a branch, a mix of kept and left-out pairs costs no mispredicted
  // jumps.
  const auto one = [&](size_t c, size_t i) {
    const uint16_t w = ch[c].bytes[i];
    const float b = lut[w >> 8], v = lut[w & 0xff];
    const bool k = keep(c, b, v);
    const double kb = k ? static_cast<double>(b) : 0.0, kv = k ? static_cast<double>(v) : 0.0;
    Sums& s = sums[c];
    s.b += kb;
    s.v += kv;
    s.bb += kb * kb;
    s.bv += kb * kv;
    s.n += k ? 1 : 0;
  };
  for (size_t i = 0; i < m; ++i) {
    one(0, i);
    one(1, i);
    one(2, i);
  }
  for (size_t c = 0; c < 3; ++c)
    for (size_t i = m; i < ch[c].bytes.size(); ++i) one(c, i);
  return sums;
}

// fit_channels of 8-bit images whose grid points are all opaque: each
// channel's robust fit as robust_fit_each makes it, the three channels'
// passes made together. Nothing (the outer optional) when a point is
// translucent on either side.
template <class Index>
std::optional<std::optional<ToneFit>> fit_opaque(const uint8_t* base, const uint8_t* cap,
                                                 std::span<const Index> points, const float* lut) {
  // A pair is taken when both values are positive and below saturation:
  // usable[v] tells it of a byte's table entry. Every pair is written, and
  // the end moves past the taken ones only, without a branch.
  std::array<uint8_t, 256> usable;
  for (size_t v = 0; v < 256; ++v) usable[v] = lut[v] > 0.0f && lut[v] < kSaturated ? 1 : 0;
  std::array<OpaqueChannel, 3> ch;
  std::array<size_t, 3> taken{};
  for (auto& c : ch) c.bytes.resize(points.size());
  uint8_t alphas = 255;  // all alpha bytes and-ed together
  for (Index i : points) {
    const uint8_t* bp = base + size_t{i} * 4;
    const uint8_t* cp = cap + size_t{i} * 4;
    for (size_t c = 0; c < 3; ++c) {
      ch[c].bytes[taken[c]] = static_cast<uint16_t>(bp[c] << 8 | cp[c]);
      taken[c] += usable[bp[c]] & usable[cp[c]];
    }
    alphas &= bp[3] & cp[3];
  }
  if (alphas != 255) return std::nullopt;
  const std::optional<std::optional<ToneFit>> no_fit(std::in_place);  // opaque, and no model
  for (size_t c = 0; c < 3; ++c) ch[c].bytes.resize(taken[c]);
  // Pages repeat a few colours: when the distinct pairs are few, the
  // residuals are ranked among them. Repeats are counted by runs of one
  // pair: adding one to the same counter pair after pair would wait on each
  // addition.
  std::vector<uint32_t> repeats;
  for (OpaqueChannel& c : ch) {
    const std::vector<uint16_t>& bytes = c.bytes;
    repeats.assign(size_t{1} << 16, 0u);
    for (size_t i = 0; i < bytes.size();) {
      const uint16_t w = bytes[i];
      size_t j = i + 1;
      while (j < bytes.size() && bytes[j] == w) ++j;
      repeats[w] += static_cast<uint32_t>(j - i);
      i = j;
    }
    for (uint32_t w = 0; w < repeats.size() && c.distinct.size() * kFewDistinct <= bytes.size(); ++w)
      if (repeats[w] != 0) c.distinct.emplace_back(w, repeats[w]);
    c.few = c.distinct.size() * kFewDistinct <= bytes.size();
    if (!c.few) std::vector<std::pair<uint32_t, uint32_t>>().swap(c.distinct);
  }

  const std::array<Sums, 3> all = channel_sums(ch, lut, [](size_t, float, float) { return true; });
  for (size_t c = 0; c < 3; ++c) {
    if (all[c].n < kMinTonePairs) return no_fit;
    ch[c].fit = plain_fit(all[c]);
    if (!ch[c].fit) return no_fit;
  }
  const auto value = [lut](uint32_t w) { return std::pair<float, float>(lut[w >> 8], lut[w & 0xff]); };
  for (int round = 0; round < kTrimRounds; ++round) {
    std::array<double, 3> gain{}, bias{}, t{};
    for (size_t c = 0; c < 3; ++c) {
      if (!ch[c].trimming) continue;
      gain[c] = ch[c].fit->gain;
      bias[c] = ch[c].fit->bias;
      const double g = gain[c], o = bias[c];
      const auto residual = [g, o](float pb, float pv) {
        const double b = pb, v = pv;
        return std::abs(v - g * b - o);
      };
      const size_t n = ch[c].bytes.size(), k = std::min(n - 1, (4 * n) / 5);
      if (ch[c].few) {
        RankDistinct<decltype(value)> rank{ch[c].distinct, value};
        t[c] = rank(residual, n, k);
      } else {
        const auto each = [&](auto&& f) {
          for (uint16_t w : ch[c].bytes) f(lut[w >> 8], lut[w & 0xff]);
        };
        RankEach<decltype(each)> rank{each};
        t[c] = rank(residual, n, k);
      }
    }
    const std::array<bool, 3> trimming{ch[0].trimming, ch[1].trimming, ch[2].trimming};
    const std::array<Sums, 3> kept = channel_sums(ch, lut, [&](size_t c, float pb, float pv) {
      if (!trimming[c]) return false;
      const double b = pb, v = pv;
      return std::abs(v - gain[c] * b - bias[c]) <= t[c];
    });
    for (size_t c = 0; c < 3; ++c) {
      if (!ch[c].trimming) continue;
      if (kept[c].n < kMinTonePairs) {
        ch[c].trimming = false;
        continue;
      }
      ch[c].fit = plain_fit(kept[c]);
      if (!ch[c].fit) return no_fit;
    }
  }
  ToneFit out;
  out.affine = true;
  out.samples = UINT64_MAX;
  for (size_t c = 0; c < 3; ++c) {
    const ChannelFit& fit = *ch[c].fit;
    if (!(std::isfinite(fit.gain) && fit.gain > 0.0)) return no_fit;
    out.gain[c] = fit.gain;
    out.bias[c] = fit.bias;
    out.affine = out.affine && fit.affine;
    out.samples = std::min<uint64_t>(out.samples, ch[c].bytes.size());
  }
  return out;
}

// The three channels' fits on the grid points `points` (pixel indices, in
// grid order). A channel takes the pairs of the points where both values are
// positive and, with an 8-bit baseline, below saturation.
template <bool BaseHdr, bool CapHdr, class Index>
std::optional<ToneFit> fit_channels(ImageRef baseline, ImageRef capture, std::span<const Index> points) {
  const Pixels<BaseHdr> base(baseline);
  const Pixels<CapHdr> cap(capture);
  const float* lut = srgb_lut().data();
  // Opaque 8-bit images, the common case, are told and fitted in one go.
  if constexpr (!BaseHdr && !CapHdr) {
    if (auto fit = fit_opaque<Index>(base.rgba, cap.rgba, points, lut)) return *fit;
  }
  // The table of translucent values is only built for an 8-bit image with a
  // translucent grid point.
  bool translucent = false;
  for (Index i : points) {
    if constexpr (!BaseHdr) translucent = translucent || base.rgba[size_t{i} * 4 + 3] != 255;
    if constexpr (!CapHdr) translucent = translucent || cap.rgba[size_t{i} * 4 + 3] != 255;
  }
  const float* table = translucent ? translucent_table().data() : nullptr;
  constexpr bool bounded = !BaseHdr;

  // One channel at a time, its pairs are gathered from the points in a
  // compact form, the refused ones left out, so that the fit's passes read
  // them in a row: 8-bit pairs as the bytes and alphas whose table entries
  // they are, others as the values.
  const auto refused = [](float b, float v) {
    return !(b > 0.0f && v > 0.0f) || (bounded && !(b < kSaturated && v < kSaturated));
  };
  ToneFit out;
  out.affine = true;
  out.samples = UINT64_MAX;
  for (int c = 0; c < 3; ++c) {
    const size_t at = static_cast<size_t>(c);
    size_t count = 0;
    std::optional<ChannelFit> fit;
    if constexpr (!BaseHdr && !CapHdr) {
      // A pair is two entries of the table by alpha and byte, whose opaque
      // row is the sRGB table.
      std::vector<uint32_t> keys;
      keys.reserve(points.size());
      for (Index i : points) {
        const uint8_t* bp = base.rgba + size_t{i} * 4;
        const uint8_t* cp = cap.rgba + size_t{i} * 4;
        const uint32_t bk = uint32_t{bp[3]} << 8 | bp[at], ck = uint32_t{cp[3]} << 8 | cp[at];
        if (refused(table[bk], table[ck])) continue;
        keys.push_back(bk << 16 | ck);
      }
      fit = robust_fit_each(
          [&](auto&& f) {
            for (uint32_t k : keys) f(table[k >> 16], table[k & 0xffff]);
          },
          count);
    } else {
      std::vector<std::pair<float, float>> pairs;
      pairs.reserve(points.size());
      for (Index i : points) {
        const float b = base.channel(i, c, lut, table), v = cap.channel(i, c, lut, table);
        if (!refused(b, v)) pairs.emplace_back(b, v);
      }
      fit = robust_fit(pairs);
      count = pairs.size();
    }
    if (!fit) return std::nullopt;
    out.gain[c] = fit->gain;
    out.bias[c] = fit->bias;
    out.affine = out.affine && fit->affine;
    out.samples = std::min<uint64_t>(out.samples, count);
  }
  return out;
}

template <class Index>
std::optional<ToneFit> fit_channels(ImageRef baseline, ImageRef capture, std::span<const Index> points) {
  if (baseline.is_hdr()) {
    if (capture.is_hdr()) return fit_channels<true, true>(baseline, capture, points);
    return fit_channels<true, false>(baseline, capture, points);
  }
  if (capture.is_hdr()) return fit_channels<false, true>(baseline, capture, points);
  return fit_channels<false, false>(baseline, capture, points);
}

// The chosen grid points' pixel indices, then the fits on them.
template <class Index>
std::optional<ToneFit> fit_chosen(ImageRef baseline, ImageRef capture, size_t step, std::optional<CodeMap> codes,
                                  bool all, float median, size_t chosen) {
  std::vector<Index> points;
  points.reserve(chosen);
  each_sample(baseline, capture, step, codes, [&](float g) { return all || g <= median; },
              [&](const Sample& s) { points.push_back(static_cast<Index>(s.index)); });
  return fit_channels(baseline, capture, std::span<const Index>(points));
}

}  // namespace

std::optional<ChannelFit> robust_fit(std::span<const std::pair<float, float>> pairs) {
  size_t count = 0;
  return robust_fit_each(
      [pairs](auto&& f) {
        for (const auto& [b, v] : pairs) f(b, v);
      },
      count);
}

size_t tone_grid_step(size_t w, size_t h) {
  return std::max<size_t>(1, static_cast<size_t>(std::ceil(std::sqrt(static_cast<double>(w) * static_cast<double>(h) / 1e6))));
}

std::optional<ToneFit> fit_tone(ImageRef baseline, ImageRef capture, std::optional<CodeMap> codes) {
  const size_t W = baseline.width();
  const size_t H = baseline.height();
  if (W < 3 || H < 3) return std::nullopt;
  const size_t step = tone_grid_step(W, H);

  // Two passes read the grid from the images: the first keeps only the
  // gradients, the second only the pixel indices of the chosen points, so no
  // full sample table is held.
  const auto any = [](float) { return true; };
  // A kept gradient is a finite sum of absolute values, its sign bit clear:
  // it is held as its bit pattern, whose unsigned order is the float order.
  std::vector<uint32_t> gradients;
  gradients.reserve(((H - 2 + step - 1) / step) * ((W - 2 + step - 1) / step));
  each_sample(baseline, capture, step, codes, any,
              [&](const Sample& s) { gradients.push_back(std::bit_cast<uint32_t>(s.gradient)); });
  const size_t count = gradients.size();
  if (count < kMinTonePairs) return std::nullopt;

  // Prefer the flatter half of the grid: gradients at or below the median.
  const size_t mid = count / 2;
  // On a page most of the grid is flat: when more than half the gradients
  // are +0, the smallest value, the median is +0 without a selection.
  size_t zeros = 0;
  for (uint32_t g : gradients) zeros += g == 0 ? 1 : 0;
  const uint32_t median_bits = zeros > mid ? 0u : kth_smallest(std::span<uint32_t>(gradients), mid);
  const float median = std::bit_cast<float>(median_bits);
  size_t flat = 0;
  for (uint32_t g : gradients) flat += g <= median_bits ? 1 : 0;
  std::vector<uint32_t>().swap(gradients);
  const bool all = flat < kMinTonePairs;

  // The chosen points are held as pixel indices, one list for the three
  // channels: each channel's pairs are gathered from the images through it.
  const size_t chosen = all ? count : flat;
  if (W * H - 1 <= UINT32_MAX) return fit_chosen<uint32_t>(baseline, capture, step, codes, all, median, chosen);
  return fit_chosen<uint64_t>(baseline, capture, step, codes, all, median, chosen);
}

Owned apply_tone(ImageRef capture, const std::array<double, 3>& gains, const std::array<double, 3>& biases) {
  const size_t W = capture.width();
  const size_t H = capture.height();
  if (capture.is_hdr()) {
    const hdr::HdrImage& src = capture.hdr();
    hdr::HdrImage out = src;
    image::parallel_rows(H, W, [&](size_t first, size_t end) {
      for (size_t i = first * W * 3; i < end * W * 3; ++i) {
        const size_t c = i % 3;
        const float v = static_cast<float>((static_cast<double>(src.samples[i]) - biases[c]) / gains[c]);
        if (std::isnan(v)) out.samples[i] = v;
        else out.samples[i] = std::clamp(v, 0.0f, hdr::kMaxSample);
      }
    });
    return Owned{std::move(out)};
  }
  const image::RgbaImage& src = capture.rgba();
  image::RgbaImage out = src;
  const auto& lut = srgb_lut();
  // One channel byte of a pixel with alpha a8 > 0, corrected.
  const auto corrected = [&](uint8_t byte, uint8_t a8, int c) -> uint8_t {
    const float a = static_cast<float>(a8) / 255.0f;
    const float l = linear_channel(byte, a8, lut);
    float v = static_cast<float>((static_cast<double>(l) - biases[c]) / gains[c]);
    v = std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
    const float e = v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
    const float o = std::clamp(e / a, 0.0f, 1.0f);
    return static_cast<uint8_t>(std::min(std::round(o * 255.0f), 255.0f));
  };
  // An opaque pixel's channel depends on its byte alone: one table per channel.
  std::array<std::array<uint8_t, 256>, 3> opaque{};
  for (int c = 0; c < 3; ++c)
    for (int v = 0; v < 256; ++v) opaque[c][v] = corrected(static_cast<uint8_t>(v), 255, c);
  image::parallel_rows(H, W, [&](size_t first, size_t end) {
    for (size_t p = first * W; p < end * W; ++p) {
      const uint8_t* in = src.data.data() + p * 4;
      const uint8_t a8 = in[3];
      if (a8 == 0) continue;
      uint8_t* dst = out.data.data() + p * 4;
      for (int c = 0; c < 3; ++c) dst[c] = a8 == 255 ? opaque[c][in[c]] : corrected(in[c], a8, c);
    }
  });
  return Owned{std::move(out)};
}

}  // namespace quorvex::diagnostics

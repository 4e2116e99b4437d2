#include "compare.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include "threads.hpp"

#include "image/codec.hpp"
#include "image/parallel.hpp"
#include "json.hpp"

namespace quorvex::compare {

namespace {

namespace msg {
constexpr const char* kPpd = "pixels per degree must be finite and > 0, got {}";
constexpr const char* kMaskSize = "mask dimensions differ from comparison images";
constexpr const char* kAllMasked = "every pixel is masked";
}  // namespace msg

// Keys that order floats by IEEE total order (-0 before +0) as unsigned integers.
constexpr uint32_t total_order_key(float v) {
  const uint32_t bits = std::bit_cast<uint32_t>(v);
  return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}

// A map value's key in the order of the statistics: its total order key, with
// NaN read as +infinity.
uint32_t rank_key(float v) {
  constexpr uint32_t kInfKey = total_order_key(std::numeric_limits<float>::infinity());
  return std::isnan(v) ? kInfKey : total_order_key(v);
}

// The key of +0, the value most of a map holds.
constexpr uint32_t kZeroKey = total_order_key(0.0f);

float from_total_order_key(uint32_t k) {
  return std::bit_cast<float>((k & 0x80000000u) ? k & 0x7fffffffu : ~k);
}

// Index of the order statistic for fraction q of n sorted values.
size_t order_index(size_t n, double q) {
  const double k = std::ceil(double(n) * q);
  const uint64_t ki = k <= 0.0 ? 0 : uint64_t(k);
  return size_t(std::min<uint64_t>(std::max<uint64_t>(ki, 1), std::max<uint64_t>(n, 1)) - 1);
}

// Keys per piece of the parallel passes of keys_at_ranks.
constexpr size_t kKeyPiece = size_t(1) << 18;
// Map values looked at together when summing: a block of zeros is skipped.
constexpr size_t kSumBlock = 16;
// Keys looked at together when counting: a block of one key counts at once.
constexpr size_t kKeyBlock = 16;

// The keys at the given ranks of the ascending order of key(0..n-1). A
// histogram of the top 16 bits finds the bucket of each rank; a histogram of
// the low 16 bits of the keys in those buckets then finds the key itself.
// Linear in n, and exactly what a sort gives. Both passes count in pieces side
// by side: counts add up the same in any order.
template <size_t R>
std::array<uint32_t, R> keys_at_ranks(std::span<const float> map, const std::array<size_t, R>& ranks) {
  const size_t n = map.size();
  static_assert(R < 256);
  constexpr int kShift = 16;
  constexpr size_t kBuckets = size_t(1) << kShift;
  constexpr uint32_t kLow = uint32_t(kBuckets - 1);
  const size_t pieces = (n + kKeyPiece - 1) / kKeyPiece;
  // Sums the pieces' counts, each piece counting into `width` slots the keys
  // whose slot_of(key) is below `width` (the others are not wanted). Maps
  // hold long stretches of one key (most often exact zeros): a block of equal
  // keys is counted with one addition, rather than by one increment after
  // another on the same counter.
  // The +0s, counted apart as well.
  std::vector<size_t> piece_zeros(pieces, 0);
  const auto histogram = [&](size_t width, const auto& slot_of) {
    std::vector<std::vector<uint32_t>> piece_counts(pieces);
    image::parallel_rows(pieces, kKeyPiece, [&](size_t first, size_t end) {
      for (size_t p = first; p < end; ++p) {
        std::vector<uint32_t>& c = piece_counts[p];
        c.assign(width, 0);
        size_t zeros = 0;
        const auto count = [&](uint32_t k, uint32_t times) {
          const size_t s = slot_of(k);
          if (s < width) c[s] += times;
        };
        const size_t stop = std::min(n, (p + 1) * kKeyPiece);
        size_t i = p * kKeyPiece;
        // A block of one bit pattern has one key. In the others the +0s are
        // counted apart, with one addition, and only the other keys one by one.
        for (; i + kKeyBlock <= stop; i += kKeyBlock) {
          uint32_t b[kKeyBlock];
          std::memcpy(b, map.data() + i, sizeof b);
          uint32_t differ = 0;
          for (size_t j = 0; j < kKeyBlock; ++j) differ |= b[j] ^ b[0];
          if (differ == 0) {
            count(rank_key(map[i]), uint32_t(kKeyBlock));
            if (b[0] == 0) zeros += kKeyBlock;
            continue;
          }
          uint32_t k[kKeyBlock];
          uint32_t kept = 0;
          for (size_t j = 0; j < kKeyBlock; ++j) {
            k[kept] = rank_key(map[i + j]);
            kept += b[j] != 0;
          }
          if (kept < kKeyBlock) count(kZeroKey, uint32_t(kKeyBlock) - kept);
          zeros += kKeyBlock - kept;
          for (size_t j = 0; j < kept; ++j) count(k[j], 1);
        }
        for (; i < stop; ++i) {
          count(rank_key(map[i]), 1);
          zeros += std::bit_cast<uint32_t>(map[i]) == 0;
        }
        piece_zeros[p] = zeros;
      }
    });
    std::vector<size_t> counts(width, 0);
    for (const auto& c : piece_counts)
      for (size_t b = 0; b < width; ++b) counts[b] += c[b];
    return counts;
  };
  // The slot holding rank r of the counts, and r's rank within that slot.
  const auto locate = [](const std::vector<size_t>& counts, size_t from, size_t r) {
    size_t below = 0, b = from;
    while (below + counts[b] <= r) below += counts[b++];
    return std::pair<size_t, size_t>(b - from, r - below);
  };

  const std::vector<size_t> high = histogram(kBuckets, [](uint32_t k) { return size_t(k >> kShift); });
  size_t zeros = 0;
  for (const size_t z : piece_zeros) zeros += z;
  std::array<uint32_t, R> out{};
  std::array<bool, R> known{};
  std::array<uint32_t, R> bucket{};
  std::array<size_t, R> offset{};  // rank within its bucket
  std::array<size_t, R> slot{};    // which distinct bucket
  std::array<uint32_t, R> distinct{};
  size_t used = 0;
  for (size_t r = 0; r < R; ++r) {
    const auto [b, o] = locate(high, 0, ranks[r]);
    bucket[r] = uint32_t(b);
    offset[r] = o;
    // +0 has the smallest key of its bucket: a rank among the +0s is +0.
    if (bucket[r] == (kZeroKey >> kShift) && o < zeros) {
      out[r] = kZeroKey;
      known[r] = true;
      continue;
    }
    if (used == 0 || distinct[used - 1] != bucket[r]) distinct[used++] = bucket[r];  // ranks ascend
    slot[r] = used - 1;
  }
  if (used == 0) return out;
  const size_t low_width = used * kBuckets;
  // Each bucket's place among the distinct ones, `used` for the others.
  std::vector<uint8_t> place(kBuckets, uint8_t(used));
  for (size_t d = 0; d < used; ++d) place[distinct[d]] = uint8_t(d);
  const std::vector<size_t> low = histogram(low_width, [&](uint32_t k) {
    return size_t(place[k >> kShift]) * kBuckets + (k & kLow);  // from low_width on: not counted
  });
  for (size_t r = 0; r < R; ++r) {
    if (known[r]) continue;
    const auto [l, ignored] = locate(low, slot[r] * kBuckets, offset[r]);
    out[r] = (bucket[r] << kShift) | uint32_t(l);
  }
  return out;
}

bool all_opaque(const image::RgbaImage& img) {
  for (size_t i = 3; i < img.data.size(); i += 4)
    if (img.data[i] != 255) return false;
  return true;
}

}  // namespace

std::string_view name(MaskMode m) { return kMaskModeNames[static_cast<size_t>(m)]; }


Status check_ppd(float ppd) {
  if (std::isfinite(ppd) && ppd > 0.0f) return {};
  return fail(Error::invalid_configuration(fmt::format(msg::kPpd, json::text::display_number(ppd))));
}

namespace {

// The sum of a map in map order, one chain of additions from -0, and the
// counts above 0.1 and 0.5. Adding zeros to a sum other than -0 leaves it as
// it is (also infinity and not-a-number), and zeros count above no threshold,
// so zeros, most of a map, skip the chain of additions; -0 + +0 is +0, so a
// sum of -0 becomes +0 at the first +0.
struct MapSum {
  double sum = -0.0;
  size_t above_0_1 = 0, above_0_5 = 0;
};

MapSum map_sum(std::span<const float> map) {
  const size_t n = map.size();
  MapSum s;
  const auto add = [&](float v) {
    s.sum += double(v);
    s.above_0_1 += v > 0.1f;
    s.above_0_5 += v > 0.5f;
  };
  size_t i = 0;
  for (; i + kSumBlock <= n; i += kSumBlock) {
    uint32_t bits = 0, signs = ~uint32_t(0);
    for (size_t j = 0; j < kSumBlock; ++j) {
      const uint32_t b = std::bit_cast<uint32_t>(map[i + j]);
      bits |= b & 0x7fffffffu;
      signs &= b;
    }
    if (bits == 0) {
      // Zeros only: they leave any sum as it is but -0, which a +0 makes +0.
      if (s.sum == 0.0 && signs == 0) s.sum = 0.0;
      continue;
    }
    if (s.sum == 0.0) {
      for (size_t j = 0; j < kSumBlock; ++j) add(map[i + j]);
      continue;
    }
    // A sum other than zero: the block's zeros are passed over, the other
    // values gathered in order and added in one chain.
    float kept[kSumBlock];
    size_t k = 0;
    for (size_t j = 0; j < kSumBlock; ++j) {
      const float v = map[i + j];
      kept[k] = v;
      k += (std::bit_cast<uint32_t>(v) & 0x7fffffffu) != 0;
    }
    for (size_t j = 0; j < k; ++j) add(kept[j]);
  }
  for (; i < n; ++i) add(map[i]);
  return s;
}

// The largest rank_key of the values (0 for none). Every NaN's key is that of
// +infinity, the largest of the other keys: the search takes the largest total
// order key and, apart, whether a NaN was seen. Both in whole blocks, without
// branches.
uint32_t largest_key(std::span<const float> values) {
  constexpr uint32_t kInfKey = total_order_key(std::numeric_limits<float>::infinity());
  constexpr size_t kBlock = 64;
  uint32_t top = 0, nan = 0;
  const auto take = [&](float v) {
    const uint32_t b = std::bit_cast<uint32_t>(v);
    const uint32_t sign = uint32_t(int32_t(b) >> 31);  // all ones for a negative sign
    const uint32_t key = b ^ (sign | 0x80000000u);
    top = std::max(top, key);
    nan |= uint32_t((b & 0x7fffffffu) > 0x7f800000u);
  };
  size_t i = 0;
  for (; i + kBlock <= values.size(); i += kBlock)
    for (size_t j = 0; j < kBlock; ++j) take(values[i + j]);
  for (; i < values.size(); ++i) take(values[i]);
  return nan != 0 ? kInfKey : top;
}

// The largest-value search reads the map as rows of this many values.
constexpr size_t kLargestRow = 4096;

}  // namespace

report::Metrics metrics_of(std::span<const float> map, uint32_t width, uint32_t height) {
  const size_t n = map.size();
  report::Metrics m;
  m.width = width;
  m.height = height;

  // The sum in map order (one chain of additions) and the order statistics
  // side by side.
  MapSum total;
  std::array<uint32_t, 4> at{};
  // The order statistics of the map with NaN read as +infinity, as a full
  // sort by total order would place them.
  threads::parallel_invoke([&] { total = map_sum(map); },
                       [&] {
                         if (n == 0) return;
                         at = keys_at_ranks(map,
                                            std::array<size_t, 4>{order_index(n, 0.5), order_index(n, 0.95),
                                                                  order_index(n, 0.99), n - 1});
                       });
  const double sum = total.sum;
  const size_t above_0_1 = total.above_0_1, above_0_5 = total.above_0_5;
  const double count = double(std::max<size_t>(n, 1));
  m.mean = sum / count;
  m.frac_above_0_1 = double(above_0_1) / count;
  m.frac_above_0_5 = double(above_0_5) / count;
  if (n == 0) return m;
  m.p50 = double(from_total_order_key(at[0]));
  m.p95 = double(from_total_order_key(at[1]));
  m.p99 = double(from_total_order_key(at[2]));
  m.max = double(from_total_order_key(at[3]));
  return m;
}

report::Metrics mean_and_max_of(std::span<const float> map, uint32_t width, uint32_t height) {
  const size_t n = map.size();
  report::Metrics m;
  m.width = width;
  m.height = height;
  MapSum total;
  uint32_t top = 0;
  threads::parallel_invoke([&] { total = map_sum(map); },
                       [&] {
                         // The largest key, NaN read as +infinity: a maximum
                         // is the same whatever the order it is taken in.
                         std::atomic<uint32_t> largest{0};
                         const size_t rows = (n + kLargestRow - 1) / kLargestRow;
                         image::parallel_rows(rows, kLargestRow, [&](size_t first, size_t last) {
                           const size_t begin = first * kLargestRow, end = std::min(n, last * kLargestRow);
                           const uint32_t local = largest_key(map.subspan(begin, end - begin));
                           uint32_t seen = largest.load(std::memory_order_relaxed);
                           while (seen < local && !largest.compare_exchange_weak(seen, local)) {
                           }
                         });
                         top = largest.load();
                       });
  m.mean = total.sum / double(std::max<size_t>(n, 1));
  if (n > 0) m.max = double(from_total_order_key(top));
  return m;
}

Result<std::vector<float>> compare_map(const image::RgbImage& capture, const image::RgbImage& baseline,
                                       const HdrConfig& settings) {
  if (auto ok = check_ppd(settings.ppd); !ok) return fail(std::move(ok.error()));
  if (capture.width == 0 || capture.height == 0 || baseline.width == 0 || baseline.height == 0)
    return fail(Error::empty_image());
  if (capture.width != baseline.width || capture.height != baseline.height)
    return fail(Error::dimensions_differ(capture.width, capture.height, baseline.width, baseline.height));
  auto map = flip::ldr_bytes(baseline.data, capture.data, capture.width, capture.height, settings.ppd);
  if (!map) return fail(Error::flip_failed(std::move(map.error())));
  return std::move(*map);
}

namespace {

// A comparison from its map (or the map's failure) and the map's statistics.
Result<Comparison> summarised(Result<std::vector<float>> map, uint32_t width, uint32_t height) {
  if (!map) return fail(std::move(map.error()));
  Comparison c;
  c.metrics = metrics_of(*map, width, height);
  c.map = std::move(*map);
  return c;
}

}  // namespace

Result<Comparison> compare(const image::RgbImage& capture, const image::RgbImage& baseline,
                           const HdrConfig& settings) {
  return summarised(compare_map(capture, baseline, settings), capture.width, capture.height);
}

namespace {

// Pixels per test of opacity: a block whose alphas are all 255 is copied.
constexpr size_t kOpaqueBlock = 64;

// Whether the `count` RGBA pixels at p all have alpha 255: the bytes of the
// pixels ANDed together, whose alpha byte is 255 only then.
bool alphas_opaque(const uint8_t* p, size_t count) {
  uint32_t all = ~uint32_t(0);
  for (size_t k = 0; k < count; ++k) {
    uint32_t word;
    std::memcpy(&word, p + k * 4, 4);
    all &= word;
  }
  uint8_t alpha[4];
  std::memcpy(alpha, &all, 4);
  return alpha[3] == 255;
}

// Flattens `count` pixels of p into o and says whether all were opaque. A
// block of opaque pixels is copied four bytes at a time, each copy's fourth
// byte overwritten by the next pixel's first; other blocks take the formula.
bool flatten_pixels(const uint8_t* p, uint8_t* o, size_t count, unsigned g) {
  bool opaque = true;
  for (size_t first = 0; first < count; first += kOpaqueBlock) {
    const size_t m = std::min(kOpaqueBlock, count - first);
    const uint8_t* bp = p + first * 4;
    uint8_t* bo = o + first * 3;
    if (alphas_opaque(bp, m)) {
      for (size_t k = 0; k + 1 < m; ++k) std::memcpy(bo + k * 3, bp + k * 4, 4);
      std::memcpy(bo + (m - 1) * 3, bp + (m - 1) * 4, 3);
      continue;
    }
    opaque = false;
    // (p * 255 + 127) / 255 is p: an opaque pixel's colour is copied.
    for (size_t k = 0; k < m; ++k) {
      const uint8_t* q = bp + k * 4;
      uint8_t* d = bo + k * 3;
      const unsigned a = q[3];
      if (a == 255) {
        d[0] = q[0];
        d[1] = q[1];
        d[2] = q[2];
        continue;
      }
      for (int c = 0; c < 3; ++c) d[c] = uint8_t((q[c] * a + g * (255u - a) + 127u) / 255u);
    }
  }
  return opaque;
}

// The flattened image and whether every stored pixel of img is opaque.
std::pair<image::RgbImage, bool> flatten_checked(const image::RgbaImage& img, uint8_t grey) {
  image::RgbImage out(img.width, img.height);
  const size_t n = std::min(img.pixels(), img.data.size() / 4);
  std::atomic<bool> opaque{true};
  image::parallel_rows(img.height, img.width, [&](size_t first, size_t end) {
    const size_t row = img.width;
    const size_t from = std::min(n, first * row), to = std::min(n, end * row);
    if (from < to && !flatten_pixels(img.data.data() + from * 4, out.data.data() + from * 3, to - from, grey))
      opaque.store(false, std::memory_order_relaxed);
  });
  // Pixels stored beyond the image's size count for opacity as well.
  bool all = opaque.load(std::memory_order_relaxed);
  if (all && n * 4 < img.data.size()) all = all_opaque(img);
  return {std::move(out), all};
}

}  // namespace

image::RgbImage flatten_over(const image::RgbaImage& img, uint8_t grey) { return flatten_checked(img, grey).first; }

namespace {

// Whether every pixel holds exactly four bytes and every alpha is 255.
bool stored_opaque(const image::RgbaImage& img) {
  if (img.data.size() != img.pixels() * 4) return false;
  std::atomic<bool> opaque{true};
  image::parallel_rows(img.height, img.width, [&](size_t first, size_t end) {
    const uint8_t* p = img.data.data() + first * img.width * 4;
    if (!alphas_opaque(p, (end - first) * img.width)) opaque.store(false, std::memory_order_relaxed);
  });
  return opaque.load(std::memory_order_relaxed);
}

}  // namespace

Result<std::vector<float>> compare_rgba_map(const image::RgbaImage& capture, const image::RgbaImage& baseline,
                                            const HdrConfig& settings) {
  // Opaque images flatten to their own colours over any background: the
  // metric reads them in place, with no flattened copies.
  if (capture.width != 0 && capture.height != 0 && capture.width == baseline.width &&
      capture.height == baseline.height && stored_opaque(capture) && stored_opaque(baseline)) {
    if (auto ok = check_ppd(settings.ppd); !ok) return fail(std::move(ok.error()));
    auto map = flip::ldr_opaque_rgba(baseline.data, capture.data, capture.width, capture.height, settings.ppd);
    if (!map) return fail(Error::flip_failed(std::move(map.error())));
    return std::move(*map);
  }
  bool opaque = false;
  Result<std::vector<float>> over_black = fail(Error::empty_image());
  {
    auto [capture_black, capture_opaque] = flatten_checked(capture, 0);
    auto [baseline_black, baseline_opaque] = flatten_checked(baseline, 0);
    opaque = capture_opaque && baseline_opaque;
    over_black = compare_map(capture_black, baseline_black, settings);
  }
  if (!over_black) return over_black;
  if (opaque) return over_black;
  auto over_white = compare_map(flatten_over(capture, 255), flatten_over(baseline, 255), settings);
  if (!over_white) return over_white;
  // Per pixel the larger error of the two backgrounds; NaN yields to a number.
  std::vector<float>& map = *over_black;
  const std::vector<float>& white = *over_white;
  map.resize(std::min(map.size(), white.size()));
  for (size_t i = 0; i < map.size(); ++i) map[i] = std::fmax(map[i], white[i]);
  return over_black;
}

Result<Comparison> compare_rgba(const image::RgbaImage& capture, const image::RgbaImage& baseline,
                                const HdrConfig& settings) {
  return summarised(compare_rgba_map(capture, baseline, settings), capture.width, capture.height);
}

std::optional<report::Metrics> masked_metrics(std::span<const float> map, std::optional<Mask> mask, uint32_t width,
                                              uint32_t height, Rect rect) {
  const auto [x, y, rw, rh] = rect;
  if (map.size() != uint64_t(width) * height) return std::nullopt;
  if (uint64_t(x) + rw > UINT32_MAX || x + rw > width) return std::nullopt;
  if (uint64_t(y) + rh > UINT32_MAX || y + rh > height) return std::nullopt;
  // The whole map, unmasked, is taken as it is.
  if (!mask && x == 0 && y == 0 && rw == width && rh == height) {
    if (map.empty()) return std::nullopt;
    return metrics_of(map, rw, rh);
  }
  std::vector<float> taken;
  taken.reserve(size_t(rw) * rh);
  for (uint32_t row = y; row < y + rh; ++row) {
    for (uint32_t col = x; col < x + rw; ++col) {
      const size_t i = size_t(row) * width + col;
      if (!mask || i >= mask->size() || (*mask)[i] == 0) taken.push_back(map[i]);
    }
  }
  if (taken.empty()) return std::nullopt;
  return metrics_of(taken, rw, rh);
}

Result<Comparison> compare_rgba_masked(const image::RgbaImage& capture, const image::RgbaImage& baseline,
                                       const HdrConfig& settings, std::optional<Mask> mask, MaskMode mode) {
  if (!mask) return compare_rgba(capture, baseline, settings);
  if (mask->size() != capture.pixels() || capture.width != baseline.width || capture.height != baseline.height)
    return fail(Error::invalid_configuration(msg::kMaskSize));
  image::RgbaImage seen = capture;
  if (mode == MaskMode::neutralize) {
    for (size_t i = 0; i < mask->size(); ++i) {
      if ((*mask)[i] != 0) std::copy_n(baseline.data.begin() + std::ptrdiff_t(i * 4), 4, seen.data.begin() + std::ptrdiff_t(i * 4));
    }
  }
  auto result = compare_rgba(seen, baseline, settings);
  if (!result) return result;
  auto metrics = masked_metrics(result->map, mask, capture.width, capture.height, {0, 0, capture.width, capture.height});
  if (!metrics) return fail(Error::invalid_configuration(msg::kAllMasked));
  result->metrics = *metrics;
  return result;
}

namespace {

// Whether the colour map takes every value: finite and not below zero (-0
// included). Blocks of values are tested whole, with no early exit inside.
bool drawable(std::span<const float> map) {
  constexpr size_t kBlock = 64;
  const auto refused = [](float v) {
    const uint32_t b = std::bit_cast<uint32_t>(v);
    return uint32_t(b >= 0x7f800000u) & uint32_t(b != 0x80000000u);
  };
  size_t i = 0;
  for (; i + kBlock <= map.size(); i += kBlock) {
    uint32_t bad = 0;
    for (size_t j = 0; j < kBlock; ++j) bad |= refused(map[i + j]);
    if (bad != 0) return false;
  }
  for (; i < map.size(); ++i)
    if (refused(map[i])) return false;
  return true;
}

}  // namespace

HeatmapRows::HeatmapRows(const Comparison& c) : map_(c.map), width_(c.metrics.width) {
  // A map the colour map refuses (a size that does not fit, a value that is
  // not finite or is negative) leaves the image black.
  if (map_.size() != uint64_t(c.metrics.width) * c.metrics.height) return;
  if (!drawable(map_)) return;
  black_ = false;
  const auto& table = flip::magma_table();
  for (size_t e = 0; e < 256; ++e)
    for (size_t k = 0; k < 3; ++k) {
      const float v = table[e][k];
      bytes_[e][k] = std::isnan(v) ? 0 : uint8_t(std::min(255.0f, std::trunc(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f)));
    }
  for (size_t p = 0; p < kZeroRun; ++p) std::memcpy(zero_run_.data() + p * 3, bytes_[0].data(), 3);
}

void HeatmapRows::draw(uint32_t first, uint32_t end, std::span<uint8_t> rows) const {
  const size_t from = size_t(first) * width_, to = size_t(end) * width_;
  if (black_) {
    std::fill(rows.begin(), rows.end(), uint8_t{0});
    return;
  }
  if (from >= to) return;
  const auto colour = [&](size_t i) { return bytes_[size_t(std::min(map_[i], 1.0f) * 255.0f + 0.5f)].data(); };
  uint8_t* o = rows.data() - from * 3;
  // Zeros of either sign take entry 0: a run of them is one copy.
  size_t i = from;
  while (i + kZeroRun <= to) {
    uint32_t bits = 0;
    for (size_t j = 0; j < kZeroRun; ++j) bits |= std::bit_cast<uint32_t>(map_[i + j]) & 0x7fffffffu;
    if (bits == 0) {
      std::memcpy(o + i * 3, zero_run_.data(), kZeroRun * 3);
      i += kZeroRun;
      continue;
    }
    for (const size_t stop = std::min(i + kZeroRun, to - 1); i < stop; ++i) std::memcpy(o + i * 3, colour(i), 4);
  }
  for (; i + 1 < to; ++i) std::memcpy(o + i * 3, colour(i), 4);
  if (i < to) std::memcpy(o + i * 3, colour(i), 3);
}

image::RgbImage Comparison::heatmap_rgb() const {
  image::RgbImage out(metrics.width, metrics.height);
  const HeatmapRows heat(*this);
  image::parallel_rows(metrics.height, metrics.width, [&](size_t first, size_t end) {
    const size_t row = size_t(metrics.width) * 3;
    heat.draw(uint32_t(first), uint32_t(end), std::span(out.data).subspan(first * row, (end - first) * row));
  });
  return out;
}

bool native_images_identical(const image::Image& a, const image::Image& b) { return image::identical(a, b); }

bool native_samples_identical(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto x = image::open(a);
  if (!x) return false;
  const auto y = image::open(b);
  return y && image::identical(*x, *y);
}

}  // namespace quorvex::compare

// FAST corners with oriented binary descriptors, and copy-move search.
#include "general/registration.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>
#include "threads.hpp"

#include "general/kernels.hpp"
#include "image/parallel.hpp"
#include "image/resample.hpp"

namespace quorvex::general::registration {

namespace {

// The 16-pixel circle of radius 3, clockwise from the top.
constexpr std::array<std::array<int, 2>, 16> kCircle{{{0, -3}, {1, -3}, {2, -2}, {3, -1}, {3, 0}, {3, 1},
                                                      {2, 2}, {1, 3}, {0, 3}, {-1, 3}, {-2, 2}, {-3, 1},
                                                      {-3, 0}, {-3, -1}, {-2, -2}, {-1, -3}}};
// A corner needs this many contiguous pixels of the 16-pixel circle.
constexpr int kArc = 9;
// Candidates lie in [16, side - 17]. Descriptor offsets are in [-9, 9], so a rotated sample lands
// at most 13 pixels away (|(9, 9)| ≈ 12.7). The orientation disc has radius 7. Both stay inside
// the plane.
constexpr int kBorder = 16;
// Scores below this are not candidates; reach_body uses the same threshold to skip scoring.
constexpr int32_t kMinScore = 20;
constexpr int kSuppress = 6;
constexpr int kLevels = 5;
// A pyramid level whose rounded width or height is under 40 is skipped.
constexpr uint32_t kMinLevelSide = 40;
// Only shrinks: a raster whose longer side is 1024 or less keeps base scale 1.
constexpr double kMaxBaseSide = 1024.0;
constexpr int kOrientationRadius = 7;
constexpr double kCopyMinPairs = 4;
// Displacements are binned to the nearest multiple of 12 px per axis. With std::round, dx 17 gives
// bin 1 (1.42) and dx 18 gives bin 2 (1.5 rounds away from zero).
constexpr double kBinWidth = 12.0;
constexpr double kBoxPad = 16.0;

// The 256 test pairs of offsets (a1, b1, a2, b2), drawn from the xorshift
// generator restarted at the fixed seed.
using Pattern = std::array<std::array<int, 4>, 256>;

// Each test takes four consecutive draws in the order a1, b1, a2, b2, so the pattern depends only
// on kDescriptorSeed and the xorshift shifts 13, 7, 17.
Pattern make_pattern() {
  Pattern p{};
  uint64_t s = kDescriptorSeed;
  const auto draw = [&s] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    // s % 19 is 0..18, so each offset lies in [-9, 9].
    return static_cast<int>(s % 19) - 9;
  };
  for (auto& test : p)
    for (int& v : test) v = draw();
  return p;
}

const Pattern& pattern() {
  // A function-local static is built once, even when parallel detect_level calls reach it first
  // together.
  static const Pattern p = make_pattern();
  return p;
}

// Marks out[x] for x in [x0, x1) of the row at `row` where the corner may
// score at least the minimum: any 9 contiguous circle pixels include at
// least two of the four compass pixels, so two of those must be that much
// brighter, or two that much darker. Compiled once per instruction form
// (integer tests, the same marks in each).
[[gnu::always_inline]] inline void reach_body(const uint8_t* row, size_t stride, size_t x0, size_t x1, uint8_t* out) {
  // The caller must keep the row at least 3 rows from top and bottom and x within [3, width - 4].
  const uint8_t* up = row - 3 * stride;
  const uint8_t* down = row + 3 * stride;
  for (size_t x = x0; x < x1; ++x) {
    const int c = row[x], n = up[x], e = row[x + 3], s = down[x], w = row[x - 3];
    const int bright = (n - c >= kMinScore) + (e - c >= kMinScore) + (s - c >= kMinScore) + (w - c >= kMinScore);
    const int dark = (c - n >= kMinScore) + (c - e >= kMinScore) + (c - s >= kMinScore) + (c - w >= kMinScore);
    // A mark only allows scoring. fast still computes the exact score, and a marked pixel may
    // still score below 20.
    out[x] = uint8_t((bright >= 2) | (dark >= 2));
  }
}
void reach_plain(const uint8_t* row, size_t stride, size_t x0, size_t x1, uint8_t* out) {
  reach_body(row, stride, x0, x1, out);
}
[[gnu::target("avx2")]] void reach_avx2(const uint8_t* row, size_t stride, size_t x0, size_t x1, uint8_t* out) {
  reach_body(row, stride, x0, x1, out);
}
[[gnu::target("avx512f,avx512bw,avx512vl,avx512dq")]] void reach_avx512(const uint8_t* row, size_t stride, size_t x0,
                                                                       size_t x1, uint8_t* out) {
  reach_body(row, stride, x0, x1, out);
}

using Reach = void (*)(const uint8_t*, size_t, size_t, size_t, uint8_t*);
// Each form compiles the same body, so the marks and therefore the features do not depend on the
// CPU.
Reach reach_form(image::KernelForm form) {
  switch (form) {
    case image::KernelForm::avx512: return reach_avx512;
    case image::KernelForm::avx2: return reach_avx2;
    case image::KernelForm::plain: break;
  }
  return reach_plain;
}

// std::round sends halves away from zero: 2.5 gives 3 and -2.5 gives -3.
int32_t round_half_away(double v) { return static_cast<int32_t>(std::round(v)); }

struct Candidate {
  int32_t score;
  int32_t x, y;
};

// Rows of a level scored per parallel task.
constexpr int kRowsPerTask = 32;

// Detection, acceptance, orientation and descriptors of one pyramid level.
void detect_level(const Plane& plane, double scale, std::vector<Feature>& out) {
  const int w = int(plane.width), h = int(plane.height);
  // Scores of every position that is a candidate or a candidate's
  // neighbour; positions that cannot reach the minimum keep 0, which is
  // enough since a candidate only compares with neighbours at its own score.
  // Rows are scored in parallel, then the candidates of each band of rows
  // found in parallel; their order does not matter, the sort below is total.
  const int lo = kBorder - 1;
  // Scoring covers [15, side - 16], one pixel wider than the candidate range, so that every
  // candidate's eight neighbours carry a score when the peak test reads them.
  std::vector<int32_t> scores(size_t(w) * size_t(h), 0);
  // The positions that may reach it are marked a row at a time first.
  const Reach reach = reach_form(image::kernel_form());
  // If h is under 31, end_row equals lo and no row is scored.
  const int end_row = std::max(lo, h - kBorder + 1);
  // Each task owns its marks buffer and writes only its own rows of scores, so tasks never share a
  // cell.
  threads::parallel_for(size_t(lo), size_t(end_row), kRowsPerTask, [&](size_t first, size_t end) {
    std::vector<uint8_t> marks(size_t(w), 0);
    for (int y = int(first); y != int(end); ++y) {
      reach(plane.data.data() + size_t(y) * size_t(w), size_t(w), size_t(lo), size_t(w - kBorder + 1), marks.data());
      for (int x = lo; x <= w - kBorder; ++x)
        if (marks[size_t(x)]) scores[size_t(y) * size_t(w) + size_t(x)] = int32_t(fast(plane, uint32_t(x), uint32_t(y)));
    }
  });

  const int first_row = kBorder, last_row = h - kBorder - 1;
  // Bands of 32 candidate rows. For h = 100, rows 16..83 give (67 / 32) + 1 = 3 bands: 16–47,
  // 48–79 and 80–83.
  const size_t band_count = last_row >= first_row ? size_t((last_row - first_row) / kRowsPerTask + 1) : 0;
  std::vector<std::vector<Candidate>> found(band_count);
  threads::parallel_for_each(size_t(0), band_count, [&](size_t b) {
    const int y0 = first_row + int(b) * kRowsPerTask, y1 = std::min(last_row, y0 + kRowsPerTask - 1);
    for (int y = y0; y <= y1; ++y) {
      for (int x = kBorder; x <= w - kBorder - 1; ++x) {
        const int32_t s = scores[size_t(y) * size_t(w) + size_t(x)];
        // This also skips unmarked positions, whose score stayed 0.
        if (s < kMinScore) continue;
        bool peak = true;
        // A candidate survives unless a neighbour scores strictly higher. Equal neighbours both
        // survive and are left to the suppression below.
        for (int dy = -1; dy <= 1 && peak; ++dy)
          for (int dx = -1; dx <= 1; ++dx)
            if ((dx || dy) && scores[size_t(y + dy) * size_t(w) + size_t(x + dx)] > s) {
              peak = false;
              break;
            }
        if (peak) found[b].push_back({s, x, y});
      }
    }
  });
  std::vector<Candidate> candidates;
  for (auto& f : found) candidates.insert(candidates.end(), f.begin(), f.end());
  // Score descending, then y, then x: a total order, so acceptance does not depend on the band or
  // thread order.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.y != b.y) return a.y < b.y;
    return a.x < b.x;
  });

  // A candidate within kSuppress on both axes of an accepted corner is
  // dropped: each accepted corner marks that square around it.
  const Pattern& tests = pattern();
  std::vector<uint8_t> near(size_t(w) * size_t(h), 0);
  size_t accepted = 0;
  for (const Candidate& c : candidates) {
    // At most 240 corners per level, taken strongest first.
    if (accepted >= kMaxPerLevel) break;
    if (near[size_t(c.y) * size_t(w) + size_t(c.x)]) continue;
    ++accepted;
    // Marks the 13 × 13 square centred on the accepted corner. Later, weaker candidates inside it
    // are skipped.
    for (int dy = -kSuppress; dy <= kSuppress; ++dy)
      std::fill_n(near.begin() + std::ptrdiff_t(size_t(c.y + dy) * size_t(w) + size_t(c.x - kSuppress)),
                  2 * kSuppress + 1, uint8_t{1});

    // First moments of intensity over the disc dx² + dy² ≤ 49 give the orientation.
    int64_t m10 = 0, m01 = 0;
    for (int dy = -kOrientationRadius; dy <= kOrientationRadius; ++dy)
      for (int dx = -kOrientationRadius; dx <= kOrientationRadius; ++dx) {
        if (dx * dx + dy * dy > kOrientationRadius * kOrientationRadius) continue;
        const int64_t v = plane.at(uint32_t(c.x + dx), uint32_t(c.y + dy));
        m10 += dx * v;
        m01 += dy * v;
      }
    // When both moments are 0, atan2(0, 0) is 0 and the pattern is not rotated.
    const double theta = std::atan2(static_cast<double>(m01), static_cast<double>(m10));
    const double sn = std::sin(theta), cs = std::cos(theta);
    // Rotates the offset (a, b) by theta before sampling, so the descriptor turns with the corner.
    const auto sample = [&](int a, int b) {
      const double ca = cs * a, sb = sn * b, sa = sn * a, cb = cs * b;
      const int col = c.x + round_half_away(ca - sb);
      const int row = c.y + round_half_away(sa + cb);
      return plane.at(uint32_t(col), uint32_t(row));
    };
    Feature f;
    for (size_t j = 0; j < 256; ++j) {
      const auto& t = tests[j];
      // Bit j is set when the first sample is darker. For example, j = 70 sets bit 6 of word 1.
      if (sample(t[0], t[1]) < sample(t[2], t[3])) f.descriptor[j / 64] |= uint64_t(1) << (j % 64);
    }
    // Maps back to input pixels. At scale 0.5, level x = 100 becomes 200.
    f.point = {static_cast<double>(c.x) / scale, static_cast<double>(c.y) / scale};
    f.score = c.score;
    out.push_back(f);
  }
}

json::Value box_value(const std::array<uint32_t, 4>& box) {
  json::Array a;
  for (uint32_t v : box) a.emplace_back(v);
  return json::Value(std::move(a));
}

}  // namespace

// d[k] is each circle pixel minus the centre. For each of 16 start positions, with wraparound via
// % 16, the arc's brightness margin is the minimum of d and its darkness margin the minimum of -d.
// The score is the largest margin, floored at 0. For example, if nine contiguous pixels are all at
// least centre + 25, the score is at least 25.
uint32_t fast(const Plane& plane, uint32_t x, uint32_t y) {
  const int c = plane.at(x, y);
  std::array<int, 16> d{};
  for (size_t k = 0; k < 16; ++k)
    d[k] = int(plane.at(uint32_t(int(x) + kCircle[k][0]), uint32_t(int(y) + kCircle[k][1]))) - c;
  int best = 0;
  for (int i = 0; i < 16; ++i) {
    int bright = std::numeric_limits<int>::max(), dark = std::numeric_limits<int>::max();
    for (int k = 0; k < kArc; ++k) {
      const int v = d[size_t((i + k) % 16)];
      bright = std::min(bright, v);
      dark = std::min(dark, -v);
    }
    best = std::max({best, bright, dark});
  }
  return static_cast<uint32_t>(best);
}

std::vector<Feature> features(const image::RgbaImage& raster) {
  // Returns before luma_plane is built for an empty raster.
  if (raster.width == 0 || raster.height == 0) return {};
  return features(raster, image::luma_plane(raster));
}

std::vector<Feature> features(const image::RgbaImage& raster, std::span<const uint8_t> luma) {
  std::vector<Feature> out;
  if (raster.width == 0 || raster.height == 0) return out;
  // For a 4000 × 3000 raster, base is 1024 / 4000 = 0.256.
  const double base = std::min(kMaxBaseSide / static_cast<double>(std::max(raster.width, raster.height)), 1.0);
  struct Level {
    double scale;
    uint32_t w, h;
  };
  std::vector<Level> levels;
  for (int i = 0; i < kLevels; ++i) {
    // Scales fall by √2 per level. A 100 × 100 raster gives sides 100, 71, 50, 35 and 25; the last
    // two are under 40 and skipped.
    const double scale = base * std::exp2(i * -0.5);
    const double w = std::round(scale * raster.width), h = std::round(scale * raster.height);
    if (w < kMinLevelSide || h < kMinLevelSide) continue;
    levels.push_back({scale, uint32_t(w), uint32_t(h)});
  }
  // The levels are resampled and searched side by side; their features are
  // appended level by level, as one after the other would give them.
  std::vector<std::vector<Feature>> found(levels.size());
  // Each level writes only its own found[i].
  threads::parallel_for_each(size_t(0), levels.size(), [&](size_t i) {
    const Level& l = levels[i];
    const Plane level{l.w, l.h, image::resize_triangle(luma, raster.width, raster.height, 1, l.w, l.h)};
    detect_level(level, l.scale, found[i]);
  });
  for (auto& f : found) out.insert(out.end(), f.begin(), f.end());
  // Stable on score alone, so equal scores keep level order, then acceptance order. The cap below
  // then cuts the same features on every run.
  std::stable_sort(out.begin(), out.end(), [](const Feature& a, const Feature& b) { return a.score > b.score; });
  if (out.size() > kMaxFeatures) out.resize(kMaxFeatures);
  return out;
}

std::vector<Keypoint> fingerprint(const image::RgbaImage& raster) {
  // An empty raster gets an empty luma vector; features returns before reading it.
  return fingerprint(raster, raster.width == 0 || raster.height == 0 ? std::vector<uint8_t>{} : image::luma_plane(raster));
}

std::vector<Keypoint> fingerprint(const image::RgbaImage& raster, std::span<const uint8_t> luma) {
  std::vector<Keypoint> out;
  for (const Feature& f : features(raster, luma)) out.push_back({f.point, f.descriptor});
  return out;
}

json::Value to_value(const Keypoint& keypoint) {
  json::Value out = json::Value::object();
  json::Array words;
  for (uint64_t w : keypoint.descriptor) words.emplace_back(w);
  out.insert("descriptor", json::Value(std::move(words)));
  out.insert("point", json::Value(json::Array{json::Value(keypoint.point[0]), json::Value(keypoint.point[1])}));
  return out;
}

json::Value keypoints_to_value(const std::vector<Keypoint>& keypoints) {
  json::Array a;
  for (const Keypoint& k : keypoints) a.push_back(to_value(k));
  return json::Value(std::move(a));
}

std::string RegistrationError::message() const {
  if (kind == Kind::InsufficientInliers) return fmt::format("insufficient inliers: {} ratio-tested matches", matches);
  return "empty image, singular transform, or excessive raster size";
}

std::expected<std::vector<CopyMove>, RegistrationError> copy_move(const image::RgbaImage& raster) {
  const uint64_t W = raster.width, H = raster.height;
  // Both sides fit in 32 bits, so W * H cannot overflow 64 bits. A 4096 × 4096 raster passes; a
  // 4097 × 4096 raster is refused.
  if (W == 0 || H == 0 || W * H > kMaxRasterPixels) return std::unexpected(RegistrationError{});
  const std::vector<Feature> found = features(raster);
  std::vector<kernels::MatchFeature> probes;
  probes.reserve(found.size());
  for (const Feature& f : found) probes.push_back({f.descriptor, f.point[0], f.point[1]});
  const auto partner = kernels::match_descriptors(probes);

  struct Pair {
    std::array<double, 2> s, e;
  };
  std::map<std::pair<int32_t, int32_t>, std::vector<Pair>> bins;
  for (size_t i = 0; i < partner.size(); ++i) {
    if (!partner[i]) continue;
    const size_t j = *partner[i];
    // Keeps only reciprocal matches (i's partner is j and j's partner is i), each counted once,
    // from its lower index.
    if (j <= i || !partner[j] || *partner[j] != i) continue;
    auto s = found[i].point, e = found[j].point;
    // Puts the endpoint with the smaller x (on a tie, the smaller y) first. Each pair then has dx
    // ≥ 0, and a copy and its mirror share a bin.
    if (e[0] < s[0] || (e[0] == s[0] && e[1] < s[1])) std::swap(s, e);
    const double dx = e[0] - s[0], dy = e[1] - s[1];
    const auto key = std::make_pair(static_cast<int32_t>(std::round(dx / kBinWidth)),
                                    static_cast<int32_t>(std::round(dy / kBinWidth)));
    bins[key].push_back({s, e});
  }

  const auto box = [&](const std::vector<Pair>& pairs, bool source) {
    // Maxima may start at 0 because point coordinates are never negative.
    double min_x = std::numeric_limits<double>::infinity(), min_y = min_x, max_x = 0, max_y = 0;
    for (const Pair& p : pairs) {
      const auto& q = source ? p.s : p.e;
      min_x = std::min(min_x, q[0]);
      min_y = std::min(min_y, q[1]);
      max_x = std::max(max_x, q[0]);
      max_y = std::max(max_y, q[1]);
    }
    const double x0 = std::max(std::floor(min_x - kBoxPad), 0.0), y0 = std::max(std::floor(min_y - kBoxPad), 0.0);
    // Pads by 16 and clips to the raster. Ends at x 20..50 with W = 60 give x0 = 4, x1 = 60, and
    // width 56.
    const double x1 = std::min(std::ceil(max_x + kBoxPad), double(W)), y1 = std::min(std::ceil(max_y + kBoxPad), double(H));
    const auto ux0 = uint32_t(x0), uy0 = uint32_t(y0), ux1 = uint32_t(x1), uy1 = uint32_t(y1);
    return std::array<uint32_t, 4>{ux0, uy0, ux1 - ux0, uy1 - uy0};
  };

  std::vector<CopyMove> out;
  // std::map visits bins in key order, which keeps the later stable sort deterministic.
  for (const auto& [key, pairs] : bins) {
    if (double(pairs.size()) < kCopyMinPairs) continue;
    const double n = double(pairs.size());
    double sx = 0, sy = 0;
    for (const Pair& p : pairs) {
      sx += p.e[0] - p.s[0];
      sy += p.e[1] - p.s[1];
    }
    const double mx = sx / n, my = sy / n;
    double sq = 0;
    for (const Pair& p : pairs) {
      const double ex = (p.e[0] - p.s[0]) - mx, ey = (p.e[1] - p.s[1]) - my;
      sq += ex * ex + ey * ey;
    }
    CopyMove c;
    c.displacement = {mx, my};
    // RMS spread of the displacements around their mean. Displacements of 24, 26, 24 and 26 in x
    // give a mean of 25 and a residual of 1.
    c.residual_px = std::sqrt(sq / n);
    c.first = box(pairs, true);
    c.second = box(pairs, false);
    c.matches = pairs.size();
    out.push_back(c);
  }
  std::stable_sort(out.begin(), out.end(), [](const CopyMove& a, const CopyMove& b) {
    if (a.matches != b.matches) return a.matches > b.matches;
    // Ties fall back to the boxes, compared lexicographically as arrays.
    if (a.first != b.first) return a.first < b.first;
    return a.second < b.second;
  });
  if (out.size() > kMaxCandidates) out.resize(kMaxCandidates);
  return out;
}

json::Value to_value(const CopyMove& c) {
  // Keys are inserted in alphabetical order.
  json::Value out = json::Value::object();
  out.insert("displacement", json::Value(json::Array{json::Value(c.displacement[0]), json::Value(c.displacement[1])}));
  out.insert("first", box_value(c.first));
  out.insert("matches", json::Value(c.matches));
  out.insert("residual_px", json::Value(c.residual_px));
  out.insert("second", box_value(c.second));
  return out;
}

json::Value copy_moves_to_value(const std::vector<CopyMove>& candidates) {
  json::Array a;
  for (const CopyMove& c : candidates) a.push_back(to_value(c));
  return json::Value(std::move(a));
}

}  // namespace quorvex::general::registration

/*
 * Builds a noise envelope from 2 to 32 repeat captures of one arm and judges a baseline/capture
 * pair against it. build decodes every repeat and checks its size and colour type. For each pair
 * of repeats it takes whole-frame and per-tile moments, keeping the largest |signed mean| and RMS
 * in a Floor. decide takes the same moments between the pair and calls it a systematic shift when
 * any tile, or the whole frame, goes past its limit by more than kEpsilon. The floor and the pair
 * must share frame size, tile grid and scope.
 */
#include "evidence_quality/repeat_noise.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "evidence_quality/evidence_quality.hpp"
#include "evidence_quality/effect.hpp"
#include "localized.hpp"

namespace fs = std::filesystem;

namespace quorvex::evidence_quality::repeat_noise {
namespace {

namespace msg {
constexpr const char* kRepeatCount = "noise requires 2..32 repeats of the same arm";
constexpr const char* kCountGrid = "invalid repeat noise count/grid";
constexpr const char* kSdrOnly =
    "repeat noise requires SDR colour captures; native float/HDR samples need their own noise model";
constexpr const char* kBudget = "repeat pairwise work exceeds pixel budget";
constexpr const char* kGeometry = "repeat noise geometry differs";
constexpr const char* kScope = "invalid repeat noise scope";
constexpr const char* kPairGeometry = "noise comparison geometry differs";
constexpr const char* kPairScope = "repeat/pair scope differs";
}  // namespace msg

Error invalid(const char* text) { return Error::invalid_configuration(text); }

// build refuses float captures before rgba8 converts them.
bool is_float(image::ColorType c) { return c == image::ColorType::Rgb32F || c == image::ColorType::Rgba32F; }

// Row-major tiles of side T, with the last column and row clipped: W = 10 and T = 4 give x = 0, 4
// and 8 with widths 4, 4 and 2. The limits start at 0 for build to raise.
std::vector<Tile> grid(uint32_t W, uint32_t H, uint32_t T) {
  std::vector<Tile> tiles;
  for (uint32_t y = 0; y < H; y += T)
    for (uint32_t x = 0; x < W; x += T) tiles.push_back(Tile{{x, y, std::min(T, W - x), std::min(T, H - y)}, 0, 0, 0});
  return tiles;
}

}  // namespace

Result<std::vector<fs::path>> paths(std::span<const fs::path> repeats, std::string_view name) {
  if (repeats.size() < kMinRepeats || repeats.size() > kMaxRepeats) return fail(invalid(msg::kRepeatCount));
  std::vector<fs::path> out;
  out.reserve(repeats.size());
  for (const fs::path& r : repeats) {
    std::error_code ec;
    // An entry that is not a directory, including one whose status cannot be read, is used as the
    // capture path unchanged.
    if (fs::is_directory(r, ec)) {
      auto p = evidence_quality::relative(r, name);
      if (!p) return fail(p.error());
      out.push_back(std::move(*p));
    } else {
      out.push_back(r);
    }
  }
  return out;
}

Moments moments(std::span<const spatial::Triple> first, std::span<const spatial::Triple> second, uint32_t width,
                std::array<uint32_t, 4> rect, MaskView scope) {
  const auto [x, y, w, h] = rect;
  double signed_sum = 0, square_sum = 0;
  uint64_t n = 0;
  for (uint32_t row = y; row < y + h; ++row) {
    for (uint32_t col = x; col < x + w; ++col) {
      const size_t i = size_t(row) * width + col;
      // A nonzero scope byte marks an excluded pixel, which adds nothing to either sum or to the
      // count.
      if (scope && (*scope)[i] != 0) continue;
      const double dr = second[i][0] - first[i][0];
      const double dg = second[i][1] - first[i][1];
      const double db = second[i][2] - first[i][2];
      signed_sum += (0.2126 * dr + 0.7152 * dg) + 0.0722 * db;
      // The squared term averages the three channels' squared differences, so rms is the square
      // root of that average over the counted pixels.
      square_sum += (dr * dr + dg * dg + db * db) / 3.0;
      ++n;
    }
  }
  // A rectangle with no in-scope pixel gives all zeros.
  if (n == 0) return {};
  return {signed_sum / double(n), std::sqrt(square_sum / double(n)), n};
}

Result<Floor> build(std::span<const fs::path> captures, uint32_t tile_size, MaskView scope) {
  const size_t K = captures.size();
  if (K < kMinRepeats || K > kMaxRepeats || tile_size < kMinTile || tile_size > kMaxTile)
    return fail(invalid(msg::kCountGrid));
  Floor floor;
  floor.tile_size = tile_size;
  std::vector<std::vector<spatial::Triple>> work;
  work.reserve(K);
  uint32_t W = 0, H = 0;
  for (size_t k = 0; k < K; ++k) {
    auto bytes = read(captures[k], kImageByteLimit);
    if (!bytes) return fail(bytes.error());
    auto img = decode(*bytes, captures[k].string());
    if (!img) return fail(img.error());
    if (is_float(img->color)) return fail(invalid(msg::kSdrOnly));
    if (k == 0) {
      W = img->width;
      H = img->height;
      // The budget is checked as soon as the size is known. With 32 repeats, 32 · 31 · 400 · 300 =
      // 119,040,000 passes, while 32 repeats at 512 × 512 give 260,046,848 and fail.
      if (uint64_t(K) * (K - 1) * W * H > kPairwiseBudget) return fail(invalid(msg::kBudget));
    } else if (img->width != W || img->height != H) {
      return fail(invalid(msg::kGeometry));
    }
    // The colours of all K captures are held at once, and no pair is compared until every decode
    // has succeeded.
    work.push_back(spatial::rgb(rgba8(*img)));
    floor.repeat_sha256.push_back(localized::digest(std::span<const uint8_t>(*bytes)));
  }
  const size_t n = size_t(W) * H;
  // A scope of the wrong size, or one that excludes every pixel, is refused.
  if (scope && (scope->size() != n || std::all_of(scope->begin(), scope->end(), [](uint8_t m) { return m != 0; })))
    return fail(invalid(msg::kScope));

  floor.dimensions = {W, H};
  floor.tiles = grid(W, H, tile_size);
  // Each unordered pair a < b is compared once, K(K−1)/2 pairs in all. Each limit is the maximum
  // over pairs, with the sign of the mean dropped; with K = 2 the limits are that single pair's
  // values.
  for (size_t a = 0; a + 1 < K; ++a) {
    for (size_t b = a + 1; b < K; ++b) {
      const Moments whole = moments(work[a], work[b], W, {0, 0, W, H}, scope);
      floor.global_mean_limit = std::max(floor.global_mean_limit, std::fabs(whole.signed_mean));
      floor.global_rms_limit = std::max(floor.global_rms_limit, whole.rms);
      for (Tile& t : floor.tiles) {
        const Moments m = moments(work[a], work[b], W, t.rect_px, scope);
        // Every pair gives the same count, because the count depends only on the rectangle and the
        // scope.
        t.pixels = m.pixels;
        t.mean_limit = std::max(t.mean_limit, std::fabs(m.signed_mean));
        t.rms_limit = std::max(t.rms_limit, m.rms);
      }
    }
  }
  return floor;
}

Result<Decision> decide(const image::RgbaImage& baseline, const image::RgbaImage& capture, const Floor& floor,
                        MaskView scope) {
  const uint32_t W = baseline.width, H = baseline.height;
  if (capture.width != W || capture.height != H || floor.dimensions != std::array<uint32_t, 2>{W, H} ||
      (scope && scope->size() != size_t(W) * H))
    return fail(invalid(msg::kPairGeometry));
  const std::vector<spatial::Triple> base = spatial::rgb(baseline);
  const std::vector<spatial::Triple> cand = spatial::rgb(capture);
  Decision d;
  const Moments whole = moments(base, cand, W, {0, 0, W, H}, scope);
  d.signed_mean = whole.signed_mean;
  d.rms = whole.rms;
  for (size_t i = 0; i < floor.tiles.size(); ++i) {
    const Tile& t = floor.tiles[i];
    // A tile reaching past the frame cannot come from `build`; refusing it
    // keeps a hand-made floor from reading outside the images.
    const auto [x, y, w, h] = t.rect_px;
    if (uint64_t(x) + w > W || uint64_t(y) + h > H) return fail(invalid(msg::kPairGeometry));
    const Moments m = moments(base, cand, W, t.rect_px, scope);
    // The in-scope count must match the one build recorded, which ties a floor to the scope it was
    // built with.
    if (m.pixels != t.pixels) return fail(invalid(msg::kPairScope));
    if (std::fabs(m.signed_mean) > t.mean_limit + kEpsilon || m.rms > t.rms_limit + kEpsilon)
      d.beyond_tiles.push_back(i);
  }
  // One tile past its limit, or a whole-frame |mean| or RMS past its global limit plus kEpsilon,
  // makes the pair a systematic shift; otherwise it is texture noise only.
  const bool shifted = !d.beyond_tiles.empty() || std::fabs(d.signed_mean) > floor.global_mean_limit + kEpsilon ||
                       d.rms > floor.global_rms_limit + kEpsilon;
  d.class_ = shifted ? kSystematicShift : kTextureNoiseOnly;
  d.floor = floor;
  return d;
}

}  // namespace quorvex::evidence_quality::repeat_noise

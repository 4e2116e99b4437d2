/*
 * Picks the most notable rectangles of a compared pair, then renders and measures each one.
 * Candidates come from hotspots, spatial regions and flagged tiles, each with a score. They are
 * sorted by descending score, exact duplicate rectangles are dropped, and at most the policy's
 * gallery_top are kept. Each kept rectangle is cut from the flattened baseline, the flattened
 * candidate and the FLIP heat map into a three-panel strip and a pixel-doubled copy, both saved as
 * PNG under out/regions. It is then measured over its unmasked pixels for FLIP, luminance shift,
 * detail energy and the gap change of overlapping tiles.
 */
#include "evidence_quality/gallery.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <fmt/format.h>

#include "compare.hpp"
#include "evidence_quality/maps.hpp"
#include "image/codec.hpp"
#include "root_policy/io.hpp"

namespace fs = std::filesystem;

namespace quorvex::evidence_quality::gallery {
namespace {

namespace msg {
constexpr const char* kDimensions = "gallery dimensions differ";
constexpr const char* kRectangle = "gallery rectangle exceeds image";
constexpr const char* kCreating = "creating ROI gallery";
}  // namespace msg

// Detail energy at or below this counts as none when the detail ratio is formed.
constexpr double kTiny = 1e-15;

// A rectangle proposed for the gallery, as x, y, width and height. It carries the reasons passed
// on to its GalleryRegion and the score it is ranked by.
struct Candidate {
  std::array<uint32_t, 4> rect;
  std::vector<std::string> reasons;
  double score;
};

// IEEE 754 total order key of a double.
int64_t total_order(double v) {
  // Negative values have every bit but the sign flipped. Comparing keys as signed integers then
  // gives -inf < negatives < -0 < +0 < positives < +inf, with NaNs beyond the infinities by their
  // sign bit, so the sort keeps a strict weak order even for NaN scores.
  const int64_t bits = std::bit_cast<int64_t>(v);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

// Hotspots score their mean FLIP plus a tenth of the peak, and regions score their absolute signed
// shift plus 1. Tiles score gap change and signed shift, each divided by a policy threshold: gap
// 0.3 over gap_shift 0.1 gives 3, shift -0.02 over absolute_shift 0.05 gives 0.4, for a score of
// 3.4.
std::vector<Candidate> gather(std::span<const report::Hotspot> hotspots, const spatial::SpatialReport& spatial) {
  std::vector<Candidate> out;
  for (const report::Hotspot& h : hotspots) out.push_back({h.rect_px, {"hotspot"}, h.mean_flip + 0.1 * h.max_flip});
  for (const spatial::Region& r : spatial.regions) out.push_back({r.rect_px, r.reasons, std::fabs(r.signed_shift) + 1.0});
  const spatial::Policy& p = spatial.policy;
  for (const spatial::Tile& t : spatial.tiles) {
    if (t.pixels == 0) continue;
    std::vector<std::string> reasons;
    if (t.absolute_shifted || t.relative_shifted) reasons.emplace_back("signed_bias");
    // Coverage is flagged only when the gap change strictly exceeds gap_shift in magnitude.
    if (t.gap_change && std::fabs(*t.gap_change) > p.gap_shift) reasons.emplace_back("coverage");
    if (reasons.empty()) continue;
    // A tile flagged only for signed bias, with no gap change, contributes 0 to the gap term.
    const double g = t.gap_change ? std::fabs(*t.gap_change) : 0.0;
    out.push_back({t.rect_px, std::move(reasons), g / p.gap_shift + std::fabs(t.signed_shift) / p.absolute_shift});
  }
  return out;
}

// Luminance in the same row-major order as flip and the mask, so one index serves all of them.
std::vector<double> luminance_plane(const image::RgbaImage& img) {
  std::vector<spatial::Triple> c = spatial::rgb(img);
  std::vector<double> out(c.size());
  for (size_t i = 0; i < c.size(); ++i) out[i] = spatial::luminance(c[i]);
  return out;
}

}  // namespace

Status save(const image::RgbImage& img, const fs::path& path) {
  const auto format = image::format_from_extension(path);
  // Only a .png extension is accepted; any other format fails before anything is encoded or
  // written.
  if (format != image::Format::Png) return fail(Error::write_image_failed(path, "unsupported image format"));
  auto bytes = image::encode_png(img);
  if (!bytes) return fail(Error::write_image_failed(path, std::move(bytes.error())));
  if (auto w = root_policy::io::write_output(path, *bytes); !w)
    return fail(Error::write_image_failed(path, w.error().message()));
  return {};
}

Result<std::vector<GalleryRegion>> generate(std::string_view name, const image::RgbaImage& baseline,
                                            const image::RgbaImage& candidate, std::span<const float> flip,
                                            MaskView mask, std::span<const report::Hotspot> hotspots,
                                            const spatial::SpatialReport& spatial, const fs::path& out) {
  const uint32_t W = baseline.width, H = baseline.height;
  const uint64_t n = uint64_t(W) * H;
  // Checked before any file or directory is made.
  if (flip.size() != n || candidate.width != W || candidate.height != H || (mask && mask->size() != n))
    return fail(Error::invalid_configuration(msg::kDimensions));
  const uint64_t top = spatial.policy.gallery_top;
  // A top of zero yields no regions and creates no directory.
  if (top == 0) return std::vector<GalleryRegion>{};

  std::vector<Candidate> candidates = gather(hotspots, spatial);
  // Highest score comes first. Equal scores fall back to the rectangle compared as x, y, width,
  // height, so input order matters only for identical rectangle and score.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    const int64_t ka = total_order(a.score), kb = total_order(b.score);
    if (ka != kb) return ka > kb;
    return a.rect < b.rect;
  });
  std::vector<Candidate> selected;
  for (Candidate& c : candidates) {
    if (selected.size() >= top) break;
    // A rectangle already chosen is skipped. When a hotspot and a tile share a rectangle, only the
    // higher-ranked entry and its reasons survive.
    if (std::any_of(selected.begin(), selected.end(), [&](const Candidate& s) { return s.rect == c.rect; })) continue;
    selected.push_back(std::move(c));
  }

  if (auto made = root_policy::io::make_output_dirs(out / "regions"); !made)
    return fail(Error::io(msg::kCreating, made.error().message()));
  const std::string hash = maps::entry_hash(name);

  const image::RgbImage base_rgb = compare::flatten_over(baseline, 0);
  const image::RgbImage cand_rgb = compare::flatten_over(candidate, 0);
  compare::Comparison heat_cmp{std::vector<float>(flip.begin(), flip.end()), compare::metrics_of(flip, W, H)};
  const image::RgbImage heat = heat_cmp.heatmap_rgb();
  const std::vector<double> lb = luminance_plane(baseline), lc = luminance_plane(candidate);

  std::vector<GalleryRegion> result;
  for (size_t idx = 0; idx < selected.size(); ++idx) {
    const auto [x, y, w, h] = selected[idx].rect;
    // The 64-bit sums keep x + w from wrapping. A failure here returns after earlier regions'
    // files were already written.
    if (w == 0 || h == 0 || uint64_t(x) + w > W || uint64_t(y) + h > H)
      return fail(Error::invalid_configuration(msg::kRectangle));
    // Baseline fills columns 0..w-1, candidate w..2w-1 and heat map 2w..3w-1. With w = 10,
    // candidate column offset 4 lands at strip column 14. All three sources are W by H RGB, so one
    // source offset serves every panel.
    image::RgbImage strip(3 * w, h);
    for (uint32_t r = 0; r < h; ++r)
      for (uint32_t c = 0; c < w; ++c) {
        const size_t src = (size_t(y + r) * W + (x + c)) * 3;
        for (uint32_t part = 0; part < 3; ++part) {
          const image::RgbImage& from = part == 0 ? base_rgb : part == 1 ? cand_rgb : heat;
          const size_t dst = (size_t(r) * strip.width + part * w + c) * 3;
          std::copy_n(&from.data[src], 3, &strip.data[dst]);
        }
      }
    // Nearest-neighbour doubling: zoom pixel (r, c) copies strip pixel (r/2, c/2), so each strip
    // pixel becomes a 2x2 block.
    image::RgbImage zoom(strip.width * 2, strip.height * 2);
    for (uint32_t r = 0; r < zoom.height; ++r)
      for (uint32_t c = 0; c < zoom.width; ++c)
        std::copy_n(&strip.data[(size_t(r / 2) * strip.width + c / 2) * 3], 3, &zoom.data[(size_t(r) * zoom.width + c) * 3]);
    GalleryRegion g;
    g.rect_px = selected[idx].rect;
    g.reasons = std::move(selected[idx].reasons);
    // Paths are relative to out and named by entry hash and rank, so a rerun for the same name
    // overwrites the same files.
    g.strip = fmt::format("regions/{}-{}.png", hash, idx);
    g.zoom_2x = fmt::format("regions/{}-{}-2x.png", hash, idx);
    if (auto st = save(strip, out / g.strip); !st) return fail(st.error());
    if (auto st = save(zoom, out / g.zoom_2x); !st) return fail(st.error());

    // With no unmasked pixel, k stays 0 and the max with 1 below gives a mean FLIP and shift of 0
    // instead of a division by zero. peak starts at 0 and so is never negative.
    uint64_t k = 0;
    double sum = 0, peak = 0, shift = 0;
    for (uint32_t r = y; r < y + h; ++r)
      for (uint32_t c = x; c < x + w; ++c) {
        const size_t i = size_t(r) * W + c;
        if (mask && (*mask)[i] != 0) continue;
        ++k;
        sum += double(flip[i]);
        if (double(flip[i]) > peak) peak = double(flip[i]);
        // Candidate minus baseline, so a positive mean means higher candidate luminance here.
        shift += lc[i] - lb[i];
      }
    g.pixels = k;
    g.mean_flip = sum / double(std::max<uint64_t>(k, 1));
    g.max_flip = peak;
    g.signed_shift = shift / double(std::max<uint64_t>(k, 1));
    const double db = spatial::detail_scoped(lb, W, H, g.rect_px, mask);
    const double dc = spatial::detail_scoped(lc, W, H, g.rect_px, mask);
    // Both sides flat gives a ratio of 1. A flat baseline with detail in the candidate leaves the
    // ratio unassigned rather than dividing by near zero.
    if (db <= kTiny) {
      if (dc <= kTiny) g.detail_energy_ratio = 1.0;
    } else {
      g.detail_energy_ratio = dc / db;
    }
    double gap = 0;
    uint64_t gaps = 0;
    // Signed mean over non-empty tiles that have a gap change and overlap the rectangle. The
    // half-open test excludes tiles that only touch an edge, and with no such tile gap_change is
    // not set.
    for (const spatial::Tile& t : spatial.tiles) {
      if (t.pixels == 0 || !t.gap_change) continue;
      const auto [tx, ty, tw, th] = t.rect_px;
      if (uint64_t(tx) < uint64_t(x) + w && uint64_t(x) < uint64_t(tx) + tw && uint64_t(ty) < uint64_t(y) + h &&
          uint64_t(y) < uint64_t(ty) + th) {
        gap += *t.gap_change;
        ++gaps;
      }
    }
    if (gaps > 0) g.gap_change = gap / double(gaps);
    result.push_back(std::move(g));
  }
  return result;
}

}  // namespace quorvex::evidence_quality::gallery

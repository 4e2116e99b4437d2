/*
 * Turns ID images into one label per pixel, groups a pair's per-pixel signed shift by the IDs of
 * both sides, and draws side-by-side crops for the IDs kept. attribute validates sizes and values,
 * then buckets unmasked pixels into a map ordered by ID. It then computes each ID's contribution
 * as a share of one weighted total, sorts by contribution and cuts to top, using statistics for
 * each ID's own values. crops takes that list, checks every rectangle lies in the frame, and
 * writes one PNG per ID under regions/, storing its name in the record.
 */
#include "evidence_quality/field.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "compare.hpp"
#include "evidence_quality/gallery.hpp"
#include "evidence_quality/maps.hpp"
#include "root_policy/io.hpp"

namespace fs = std::filesystem;

namespace quorvex::evidence_quality::field {
namespace {

namespace msg {
constexpr const char* kLayout = "ID layer requires L8, L16, RGB24 or float R samples";
constexpr const char* kLabels = "ID layer contains invalid integer labels";
constexpr const char* kSamples = "invalid ID attribution samples/policy";
constexpr const char* kBudget = "ID attribution exceeds label budget";
constexpr const char* kCropSize = "ID crop dimensions differ";
constexpr const char* kCreating = "creating ID crops";
}  // namespace msg

// 2^24 - 1, the largest value packed 8-bit RGB can hold.
constexpr double kMaxId = 16'777'215.0;
constexpr uint64_t kMaxPixels = uint64_t(1) << 24;
// Attribution fails once more than this many distinct IDs appear.
constexpr size_t kLabelBudget = 65'536;
constexpr uint64_t kMaxTop = 32;
constexpr uint32_t kPanelSide = 512;

// IEEE 754 total order key of a double.
int64_t total_order(double v) {
  const int64_t bits = std::bit_cast<int64_t>(v);
  // Raw bits of negative doubles compare in reverse (-1.0 reads below -2.0); XOR with INT64_MAX
  // flips the 63 low bits to restore the order, and puts -0.0 (key -1) just below +0.0 (key 0).
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

// One sample per pixel as a number, by stored layout; none for a layout that
// cannot hold IDs.
std::optional<std::vector<double>> id_samples(const image::Image& img) {
  const size_t n = size_t(img.width) * img.height;
  std::vector<double> out(n);
  switch (img.color) {
    case image::ColorType::L8: {
      const auto& s = std::get<std::vector<uint8_t>>(img.samples);
      for (size_t i = 0; i < n; ++i) out[i] = s[i];
      return out;
    }
    case image::ColorType::L16: {
      const auto& s = std::get<std::vector<uint16_t>>(img.samples);
      for (size_t i = 0; i < n; ++i) out[i] = s[i];
      return out;
    }
    case image::ColorType::Rgb8: {
      const auto& s = std::get<std::vector<uint8_t>>(img.samples);
      // R is the high byte: (1, 2, 3) gives 65536 + 512 + 3 = 66051.
      for (size_t i = 0; i < n; ++i) out[i] = double(s[i * 3]) * 65536.0 + double(s[i * 3 + 1]) * 256.0 + s[i * 3 + 2];
      return out;
    }
    case image::ColorType::Rgb32F:
    case image::ColorType::Rgba32F: {
      const auto& s = std::get<std::vector<float>>(img.samples);
      const size_t step = image::channel_count(img.color);
      // Only the first (red) sample of each float pixel is used.
      for (size_t i = 0; i < n; ++i) out[i] = s[i * step];
      return out;
    }
    default:
      return std::nullopt;
  }
}

// (pixel index, whether both sides show the ID there)
struct Hit {
  uint32_t index;
  bool shared;
  // A pixel where the sides disagree is listed under both IDs at half weight, so each pixel weighs
  // 1.0 in total.
  double weight() const { return shared ? 1.0 : 0.5; }
};

std::string label_of(uint32_t id, const IdLayer& baseline, const IdLayer& candidate) {
  // The candidate's label wins over the baseline's; an ID named by neither shows as its number.
  if (auto it = candidate.labels.find(id); it != candidate.labels.end()) return it->second;
  if (auto it = baseline.labels.find(id); it != baseline.labels.end()) return it->second;
  return fmt::format("{}", id);
}

}  // namespace

Result<std::vector<uint32_t>> ids(const image::Image& img) {
  auto samples = id_samples(img);
  if (!samples) return fail(Error::invalid_configuration(msg::kLayout));
  std::vector<uint32_t> out(samples->size());
  for (size_t i = 0; i < samples->size(); ++i) {
    const double v = (*samples)[i];
    // NaN fails every comparison below; -0.0 passes as 0.
    if (!(v >= 0.0 && v <= kMaxId && v == std::trunc(v))) return fail(Error::invalid_configuration(msg::kLabels));
    out[i] = uint32_t(v);
  }
  return out;
}

Statistics statistics(std::span<const double> values, double threshold) {
  const size_t n = values.size();
  const double dn = double(n);
  std::vector<double> a(n);
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    sum += values[i];
    a[i] = std::fabs(values[i]);
  }
  // Ascending magnitudes, so the percentile below is read by index.
  std::sort(a.begin(), a.end(), [](double x, double y) { return total_order(x) < total_order(y); });
  double abs_sum = 0;
  size_t over = 0;
  for (double v : a) {
    abs_sum += v;
    if (v > threshold) ++over;
  }
  // k is the 1-based rank of the 95th percentile: n = 10 gives ceil(9.5) = 10, the largest value;
  // n = 1 gives 1.
  const size_t k = std::max<size_t>(1, size_t(std::ceil(dn * 0.95)));
  Statistics s;
  s.signed_mean_shift = sum / dn;
  s.mean_absolute = abs_sum / dn;
  s.p95 = a[std::min(k, n) - 1];
  s.threshold = threshold;
  s.share_over_threshold = double(over) / dn;
  return s;
}

Result<Attributed> attribute(const IdLayer& baseline, const IdLayer& candidate, uint32_t width, uint32_t height,
                             std::span<const double> shift, double threshold, MaskView mask, std::string_view unit,
                             uint64_t top) {
  const uint64_t n = uint64_t(width) * height;
  // Every size must equal width * height, itself between 1 and 2^24 so a pixel index fits Hit's
  // uint32_t; shifts and threshold must be finite.
  const bool sound = shift.size() == n && n >= 1 && n <= kMaxPixels && baseline.ids.size() == n &&
                     candidate.ids.size() == n && (!mask || mask->size() == n) &&
                     std::all_of(shift.begin(), shift.end(), [](double v) { return std::isfinite(v); }) &&
                     std::isfinite(threshold) && threshold >= 0.0 && top <= kMaxTop;
  if (!sound) return fail(Error::invalid_configuration(msg::kSamples));

  std::map<uint32_t, std::vector<Hit>> groups;
  // Neighbouring pixels mostly show the same ID: remember the last list used
  // (map nodes stay where they are while others are inserted).
  uint32_t last_id = 0;
  std::vector<Hit>* last = nullptr;
  const auto list_of = [&](uint32_t id) -> std::vector<Hit>& {
    if (last == nullptr || id != last_id) {
      last = &groups[id];
      last_id = id;
    }
    return *last;
  };
  for (uint64_t j = 0; j < n; ++j) {
    // A nonzero mask entry excludes the pixel.
    if (mask && (*mask)[j] != 0) continue;
    const uint32_t b = baseline.ids[j], c = candidate.ids[j];
    if (b == c) {
      list_of(b).push_back({uint32_t(j), true});
    } else {
      list_of(b).push_back({uint32_t(j), false});
      list_of(c).push_back({uint32_t(j), false});
    }
    // Checked after each pixel, so the map stops at kLabelBudget + 1 entries when it fails.
    if (groups.size() > kLabelBudget) return fail(Error::invalid_configuration(msg::kBudget));
  }

  // One total over all hits: a pixel shifting by 0.1 adds 0.1 whether it sits under one ID or is
  // split 0.05 + 0.05.
  double total = 0;
  for (const auto& [id, hits] : groups)
    for (const Hit& h : hits) total += h.weight() * std::fabs(shift[h.index]);

  Attributed result;
  result.ids_measured = groups.size();
  std::vector<IdShift>& list = result.per_id;
  list.reserve(groups.size());
  std::vector<double> values;
  for (const auto& [id, hits] : groups) {
    IdShift s;
    s.id = id;
    // Counts hits, so a split pixel counts once for each of its two IDs.
    s.pixels = hits.size();
    uint32_t x0 = UINT32_MAX, y0 = UINT32_MAX, x1 = 0, y1 = 0;
    values.clear();
    for (const Hit& h : hits) {
      s.contribution += h.weight() * std::fabs(shift[h.index]);
      const uint32_t x = h.index % width, y = h.index / width;
      x0 = std::min(x0, x);
      y0 = std::min(y0, y);
      x1 = std::max(x1, x);
      y1 = std::max(y1, y);
      values.push_back(shift[h.index]);
    }
    // Inclusive bounds to [x, y, width, height]: hits at x = 3..5 give width 3. Each group has at
    // least one hit, so the box is never empty.
    s.rect_px = {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
    s.name = label_of(id, baseline, candidate);
    s.unit = std::string(unit);
    // Uses signed values, so signed_mean_shift keeps the direction of the shift.
    s.shift = statistics(values, threshold);
    // Shares sum to 1 over all IDs before the cut; with zero total shift every share is 0.
    s.contribution_share = total > 0 ? s.contribution / total : 0.0;
    list.push_back(std::move(s));
  }
  // Largest contribution first, ties broken by ascending ID.
  std::stable_sort(list.begin(), list.end(), [](const IdShift& a, const IdShift& b) {
    const int64_t ka = total_order(a.contribution), kb = total_order(b.contribution);
    if (ka != kb) return ka > kb;
    return a.id < b.id;
  });
  // ids_measured keeps the count from before this cut.
  if (list.size() > top) list.resize(top);
  return result;
}

Status crops(std::vector<IdShift>& per_id, const image::RgbaImage& baseline, const image::RgbaImage& candidate,
             std::span<const float> flip, const fs::path& out, std::string_view key) {
  const uint32_t W = baseline.width, H = baseline.height;
  // The FLIP map and both images must all match the baseline's size.
  if (flip.size() != uint64_t(W) * H || candidate.width != W || candidate.height != H)
    return fail(Error::invalid_configuration(msg::kCropSize));
  // A rectangle outside the frame would sample past the images.
  for (const IdShift& s : per_id) {
    const auto [x, y, w, h] = s.rect_px;
    if (w == 0 || h == 0 || uint64_t(x) + w > W || uint64_t(y) + h > H)
      return fail(Error::invalid_configuration(msg::kCropSize));
  }

  if (auto made = root_policy::io::make_output_dirs(out / "regions"); !made)
    return fail(Error::io(msg::kCreating, made.error().message()));
  // The regions directory is created even when no record needs a crop.
  if (per_id.empty()) return {};
  const std::string hash = maps::entry_hash(key);
  // Heat map colours are computed once for the whole FLIP map, and each crop samples them.
  const compare::Comparison heat_cmp{std::vector<float>(flip.begin(), flip.end()), compare::metrics_of(flip, W, H)};
  const image::RgbImage heat = heat_cmp.heatmap_rgb();

  for (IdShift& s : per_id) {
    const auto [x, y, w, h] = s.rect_px;
    // step keeps each panel's longer side at most 512: w = 1200 gives step (1200 + 511) / 512 = 3
    // and panels 400 wide; w <= 512 gives step 1.
    const uint32_t step = std::max<uint32_t>(1, (std::max(w, h) + kPanelSide - 1) / kPanelSide);
    const uint32_t pw = (w + step - 1) / step, ph = (h + step - 1) / step;
    image::RgbImage pic(3 * pw, ph);
    for (uint32_t Y = 0; Y < ph; ++Y) {
      // The source row is the rectangle's top plus Y * step, never past its last row.
      const size_t sy = size_t(y) + std::min<uint64_t>(uint64_t(Y) * step, h - 1);
      for (uint32_t X = 0; X < 3 * pw; ++X) {
        // X crosses three panels of width pw: 0 baseline, 1 candidate, 2 heat map; lx is the
        // column inside the panel.
        const uint32_t panel = X / pw, lx = X % pw;
        const size_t sx = size_t(x) + std::min<uint64_t>(uint64_t(lx) * step, w - 1);
        const size_t src = sy * W + sx;
        // RGBA sources step four bytes per pixel and the heat map three; copying three bytes drops
        // alpha.
        const uint8_t* from = panel == 0   ? &baseline.data[src * 4]
                              : panel == 1 ? &candidate.data[src * 4]
                                           : &heat.data[src * 3];
        std::copy_n(from, 3, &pic.data[(size_t(Y) * pic.width + X) * 3]);
      }
    }
    // Named by the key's entry hash and the ID, so each ID of one entry gets its own file.
    std::string name = fmt::format("regions/{}-id-{}.png", hash, s.id);
    // A failed save stops the loop: earlier records keep their crop, later ones get none.
    if (auto st = gallery::save(pic, out / name); !st) return fail(st.error());
    s.crop = std::move(name);
  }
  return {};
}

}  // namespace quorvex::evidence_quality::field

/*
 * Builds per-pixel region masks from effect selections and measures how a candidate render differs
 * from a baseline inside and outside those regions. `select` checks the image size once, then
 * dispatches on the selection kind to boxes, a greyscale mask image, a scalar layer tested by a
 * predicate, or a named capture layer. Each mask is a row-major vector of width×height flags.
 * `measure` first counts covered pixels on each side against the required coverage. It then splits
 * every pixel by the union of the two masks and accumulates changed-pixel counts and flip-map
 * statistics for each part.
 */
#include "evidence_quality/effect.hpp"

#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "evidence_quality/evidence_quality.hpp"
#include "evidence_quality/layers.hpp"

namespace fs = std::filesystem;

namespace quorvex::evidence_quality::effect {
namespace {

namespace msg {
constexpr const char* kDimensions = "invalid effect dimensions";
constexpr const char* kTooManyBoxes = "too many effect boxes";
constexpr const char* kBoxOutside = "effect box lies outside the image";
constexpr const char* kMaskPath =
    "masks must be relative to the config file (or declaring policy file), inside its directory; absolute paths, "
    "traversal and escaping symlinks are forbidden: {}";
constexpr const char* kMaskDimensions = "effect mask dimensions differ";
constexpr const char* kMapDimensions = "effect map dimensions differ";
}  // namespace msg

Error invalid(std::string text) { return Error::invalid_configuration(std::move(text)); }

Result<RegionMask> select_boxes(const std::vector<std::array<uint32_t, 4>>& boxes, uint32_t width,
                                uint32_t height) {
  if (boxes.size() > kMaxBoxes) return fail(invalid(msg::kTooManyBoxes));
  RegionMask mask(size_t(width) * height, false);
  for (const auto& [x, y, w, h] : boxes) {
    // Boxes must be nonempty and lie wholly inside the image; the 64-bit sum keeps x+w from
    // wrapping. Example: x=8, w=2 in width 10 passes, but w=3 fails.
    if (w == 0 || h == 0 || uint64_t(x) + w > width || uint64_t(y) + h > height)
      return fail(invalid(msg::kBoxOutside));
    // Overlapping boxes simply set the same flags again, so the mask is their union.
    for (uint32_t row = y; row < y + h; ++row)
      std::fill_n(mask.begin() + (size_t(row) * width + x), w, true);
  }
  return mask;
}

Result<RegionMask> select_mask(const std::string& image, const fs::path& base_dir, uint32_t width,
                               uint32_t height) {
  // Mask paths resolve against base_dir; a resolution failure puts its reason into kMaskPath's
  // text.
  auto path = evidence_quality::relative(base_dir, image);
  if (!path) return fail(invalid(fmt::format(fmt::runtime(msg::kMaskPath), path.error().to_string())));
  auto decoded = evidence_quality::image(*path);
  if (!decoded) return fail(decoded.error());
  if (decoded->width != width || decoded->height != height) return fail(invalid(msg::kMaskDimensions));
  // Grey of colour pixels by Rec. 709 luma in integer weights; a grey image
  // keeps its values since the weights sum to 10000.
  const image::RgbaImage rgba = rgba8(*decoded);
  RegionMask mask(rgba.pixels());
  for (size_t i = 0; i < mask.size(); ++i) {
    const uint8_t* p = &rgba.data[i * 4];
    // Alpha is ignored. Example: pure red 255 gives 2126*255/10000 = 54, so the pixel is selected;
    // blue 13 gives 722*13 = 9386, which floors to 0, so it is not.
    mask[i] = (2126u * p[0] + 7152u * p[1] + 722u * p[2]) / 10000u != 0;
  }
  return mask;
}

// A labels predicate never matches a scalar sample here; ids needs an exact numeric match, range
// is inclusive at both ends, and above is strict.
bool test(const layers::Predicate& p, double v) {
  switch (p.kind) {
    case layers::PredicateKind::labels: return false;
    case layers::PredicateKind::ids:
      for (uint32_t id : p.values)
        if (double(id) == v) return true;
      return false;
    case layers::PredicateKind::range: return p.min <= v && v <= p.max;
    case layers::PredicateKind::above: return v > p.threshold;
    case layers::PredicateKind::mask: return v != 0;
  }
  return false;
}

Result<RegionMask> select_layer(const Selection& s, const fs::path& capture, uint32_t width, uint32_t height) {
  if (auto ok = s.predicate.validate(); !ok) return fail(ok.error());
  // Layer images resolve against the capture's directory, or "." when the capture path has no
  // parent, not against base_dir as masks do.
  const fs::path dir = capture.has_parent_path() ? capture.parent_path() : fs::path(".");
  auto path = evidence_quality::relative(dir, s.image);
  if (!path) return fail(path.error());
  auto samples = layers::scalar(*path, width, height);
  if (!samples) return fail(samples.error());
  RegionMask mask(samples->size());
  for (size_t i = 0; i < mask.size(); ++i) mask[i] = test(s.predicate, (*samples)[i]);
  return mask;
}

// A layer of the capture's own layers, loaded with the selection's manifest
// and dump names and without a compared image.
Result<RegionMask> select_named_layer(const Selection& s, const fs::path& capture, uint32_t width,
                                      uint32_t height) {
  layers::Policy policy;
  policy.manifest = s.manifest;
  policy.dump = s.dump;
  auto loaded = layers::load_inner(capture, policy, width, height, nullptr);
  if (!loaded) return fail(loaded.error());
  // The selection's predicate picks the layer's pixels in union mode.
  return layers::selection(*loaded, layers::LayerScope{s.name, s.predicate, layers::ScopeMode::union_});
}

// A NaN flip value enters the sum, and so the mean, but never the maximum.
void add(Stats& s, double& sum, double& max, bool changed, float e) {
  ++s.pixels;
  s.changed_pixels += changed ? 1 : 0;
  sum += double(e);
  if (!std::isnan(e) && double(e) > max) max = double(e);
}

void finish(Stats& s, double sum, double max) {
  // An empty part leaves mean_flip and max_flip as they were instead of dividing by zero.
  if (s.pixels == 0) return;
  s.mean_flip = sum / double(s.pixels);
  s.max_flip = max;
}

}  // namespace

Result<RegionMask> select(const Selection& selection, const fs::path& capture, const fs::path& base_dir,
                          uint32_t width, uint32_t height) {
  const uint64_t n = uint64_t(width) * height;
  // Example: a 0×N image is refused here before any dispatch, as is any size above kMaxMaskPixels.
  if (n < 1 || n > kMaxMaskPixels) return fail(invalid(msg::kDimensions));
  switch (selection.kind) {
    case SelectionKind::boxes: return select_boxes(selection.boxes, width, height);
    case SelectionKind::mask: return select_mask(selection.image, base_dir, width, height);
    case SelectionKind::layer: return select_layer(selection, capture, width, height);
    // named_layer leaves the switch and reaches the call below it, so every kind returns a mask or
    // an error.
    case SelectionKind::named_layer: break;
  }
  return select_named_layer(selection, capture, width, height);
}

uint64_t required_coverage(const RequiredEffect& effect, uint64_t n) {
  // Example: min_fraction 0.01 over 1000 pixels needs ceil(10)=10 pixels, raised to min_pixels if
  // that is larger.
  const double product = std::ceil(effect.min_fraction * double(n));
  return std::max(effect.min_pixels, uint64_t(product));
}

Result<EffectResult> measure(const RequiredEffect& effect, const RegionMask& baseline_mask,
                             const RegionMask& candidate_mask, const image::RgbaImage& baseline_image,
                             const image::RgbaImage& candidate_image, std::span<const float> flip_map) {
  if (auto ok = effect.validate(); !ok) return fail(ok.error());
  const uint64_t n = baseline_image.pixels();
  if (n == 0 || candidate_image.width != baseline_image.width || candidate_image.height != baseline_image.height ||
      flip_map.size() != n || candidate_mask.size() != n || baseline_mask.size() != n)
    return fail(invalid(msg::kMapDimensions));

  EffectResult r;
  r.policy = effect;
  for (size_t i = 0; i < n; ++i) {
    r.baseline_pixels += baseline_mask[i] ? 1 : 0;
    r.candidate_pixels += candidate_mask[i] ? 1 : 0;
  }
  const uint64_t required = required_coverage(effect, n);
  // sides limits which counts are enforced: one-sided settings skip the other side. Shortfalls are
  // collected as failures in the result, not returned as errors.
  if (r.baseline_pixels < required && effect.sides != Sides::candidate)
    r.failures.push_back({FailureKind::insufficient_effect_coverage, "baseline", r.baseline_pixels, required});
  if (r.candidate_pixels < required && effect.sides != Sides::baseline)
    r.failures.push_back({FailureKind::insufficient_effect_coverage, "candidate", r.candidate_pixels, required});

  double in_sum = 0, in_max = 0, out_sum = 0, out_max = 0;
  const uint8_t* b = baseline_image.data.data();
  const uint8_t* c = candidate_image.data.data();
  for (size_t i = 0; i < n; ++i) {
    // A pixel counts as changed when any of its four RGBA bytes differ, alpha included.
    const bool changed = !std::equal(b + i * 4, b + i * 4 + 4, c + i * 4);
    // A pixel covered by either mask counts as inside.
    if (baseline_mask[i] || candidate_mask[i])
      add(r.inside, in_sum, in_max, changed, flip_map[i]);
    else
      add(r.outside, out_sum, out_max, changed, flip_map[i]);
  }
  finish(r.inside, in_sum, in_max);
  finish(r.outside, out_sum, out_max);
  // n was checked nonzero above, so both fractions are defined.
  r.baseline_fraction = double(r.baseline_pixels) / double(n);
  r.candidate_fraction = double(r.candidate_pixels) / double(n);
  return r;
}

}  // namespace quorvex::evidence_quality::effect

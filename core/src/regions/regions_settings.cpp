/*
 * Validates the configuration's region and mask tables and renders the rectangle text that their
 * error messages quote. validate walks the regions and then the masks in list order and returns at
 * the first failing check. It relies on check_rect for fractional rectangles, check_glob for
 * patterns (through the configuration's glob compiler) and check_mask_image_path for image paths.
 */
#include "regions/regions_settings.hpp"

#include <cmath>

#include <fmt/format.h>

#include "config/glob.hpp"
#include "json.hpp"

namespace quorvex::regions {

namespace {

// True only for finite values from 0 to 1 inclusive; NaN fails isfinite, so it never passes.
bool unit(double v) { return std::isfinite(v) && v >= 0.0 && v <= 1.0; }

Status check_rect(const std::string& context, const Rect& r) {
  // Each fraction must lie in [0, 1] and width and height must be strictly positive; x + w is not
  // bounded here, so [0.8, 0, 0.5, 1] passes.
  const bool ok = unit(r[0]) && unit(r[1]) && unit(r[2]) && unit(r[3]) && r[2] > 0.0 && r[3] > 0.0;
  if (ok) return {};
  return fail(Error::invalid_configuration(
      fmt::format("{}: rect {} needs finite fractions in [0, 1] with w > 0 and h > 0", context, rect_text(r))));
}

// An absent glob passes; a present one passes only if it compiles, and the compiler's own error is
// returned unchanged.
Status check_glob(const std::optional<std::string>& glob) {
  if (!glob) return {};
  if (auto g = config::compile_glob(*glob); !g) return fail(g.error());
  return {};
}

}  // namespace

std::string rect_text(const Rect& r) {
  using json::text::structural_number;
  return fmt::format("[{}, {}, {}, {}]", structural_number(r[0]), structural_number(r[1]), structural_number(r[2]), structural_number(r[3]));
}

Status check_mask_image_path(std::string_view image) {
  // Splits on '/' and rejects any component exactly equal to ".."; looping while start <= size
  // also checks the last component. "a/../b" fails at its second component, while "a..b" passes
  // because no component is exactly "..".
  bool ok = !image.empty() && image.front() != '/';
  size_t start = 0;
  while (ok && start <= image.size()) {
    const size_t end = std::min(image.find('/', start), image.size());
    if (image.substr(start, end - start) == "..") ok = false;
    start = end + 1;
  }
  if (ok) return {};
  return fail(Error::invalid_configuration(
      fmt::format("mask image {} must be a relative path without `..`", json::text::quoted(image))));
}

Status validate(std::span<const RegionSpec> regions, std::span<const MaskSpec> masks) {
  for (const RegionSpec& r : regions) {
    const std::string context = "region " + json::text::quoted(r.name);
    // The quoted name in `context` is built first, but an empty name gets its own message rather
    // than one quoting "".
    if (r.name.empty()) return fail(Error::invalid_configuration("region name must not be empty"));
    if (auto s = check_rect(context, r.rect); !s) return s;
    if (auto s = check_glob(r.glob); !s) return s;
    // Only finiteness is checked; a present threshold may be any finite value, negative included.
    if (r.threshold && !std::isfinite(*r.threshold))
      return fail(Error::invalid_configuration(fmt::format("{}: threshold must be finite", context)));
  }
  for (const MaskSpec& m : masks) {
    if (auto s = check_glob(m.glob); !s) return s;
    // Both or neither of rect and image fails; the branch below therefore sees exactly one of
    // them.
    if (m.rect.has_value() == m.image.has_value())
      return fail(Error::invalid_configuration("a mask needs exactly one of `rect` or `image`"));
    if (m.rect) {
      if (auto s = check_rect("mask", *m.rect); !s) return s;
    } else if (auto s = check_mask_image_path(*m.image); !s) {
      return s;
    }
  }
  return {};
}

}  // namespace quorvex::regions

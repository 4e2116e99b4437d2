// The masks and region settings of a capture, as the run configuration gives them.
#include <algorithm>

#include <fmt/format.h>

#include "config.hpp"
#include "config/glob.hpp"
#include "regions/regions_mask.hpp"

namespace quorvex::regions {

namespace {

// Sets to 1 every byte of the rectangle's rows and columns.
void fill(PixelMask& mask, std::uint32_t width, const PixelRect& r) {
  // The rectangle comes from to_pixels, so its rows and columns end within width and height and
  // every write stays inside the width * height bytes; overlapping rectangles just set bytes that
  // are already 1.
  for (std::uint32_t y = r[1]; y < r[1] + r[3]; ++y) {
    auto row = mask.begin() + static_cast<std::ptrdiff_t>(std::size_t{y} * width);
    std::fill(row + r[0], row + r[0] + r[2], std::uint8_t{1});
  }
}

}  // namespace

// Unions every entry that applies: one without a glob applies to any name, one with a glob only
// when it matches. The mask stays absent until an entry applies, so a name no entry matches gets
// no mask, while a matching entry with neither rect nor image gives an all-zero mask. A glob that
// fails to compile fails the whole call, even after earlier entries matched.
Result<std::optional<PixelMask>> mask_for(std::string_view name, std::uint32_t width, std::uint32_t height,
                                          std::span<const MaskSpec> masks,
                                          const std::optional<std::filesystem::path>& config_dir) {
  std::optional<PixelMask> mask;
  for (const MaskSpec& m : masks) {
    if (m.glob) {
      auto glob = config::compile_glob(*m.glob);
      if (!glob) return fail(glob.error());
      if (!glob->matches(name)) continue;
    }
    // Made all zeros at the first entry that applies, so later entries only add masked pixels.
    if (!mask) mask.emplace(std::size_t{width} * height, 0);
    if (m.rect) {
      auto px = to_pixels(*m.rect, width, height);
      // to_pixels gives nothing when the rect covers no pixel at this frame size, which is
      // reported rather than ignored.
      if (!px)
        return fail(Error::invalid_configuration(
            fmt::format("mask rect {} is empty at {}x{}", rect_text(*m.rect), width, height)));
      fill(*mask, width, *px);
    }
    if (m.image) {
      // The bits hold width * height bytes, each 0 or 1, the same size as the mask, so the
      // index-by-index OR stays within both.
      auto bits = mask_image_bits(*m.image, config_dir, width, height);
      if (!bits) return fail(bits.error());
      for (std::size_t i = 0; i < mask->size(); ++i) (*mask)[i] |= (*bits)[i];
    }
  }
  return mask;
}

Result<std::optional<PixelMask>> effective_mask(std::string_view name, std::uint32_t width, std::uint32_t height,
                                                const config::RunConfig& config) {
  return detail::effective_mask(name, width, height, config, true);
}

namespace detail {

// With with_mask_entries false, only the layer scope exclusion is applied; the public
// effective_mask always passes true.
Result<std::optional<PixelMask>> effective_mask(std::string_view name, std::uint32_t width, std::uint32_t height,
                                                const config::RunConfig& config, bool with_mask_entries) {
  std::optional<PixelMask> mask;
  if (with_mask_entries) {
    auto m = mask_for(name, width, height, config.mask, config.config_dir);
    if (!m) return fail(m.error());
    mask = std::move(*m);
  }
  if (!config.layer_scope_exclusion) return mask;
  const auto& scope = *config.layer_scope_exclusion;
  // The scope must hold one byte per frame pixel before it is merged index by index.
  if (scope.size() != std::size_t{width} * height)
    return fail(Error::invalid_configuration("layer scope dimensions differ"));
  if (!mask) mask.emplace(scope.size(), 0);
  // Any nonzero scope byte becomes 1, keeping every mask byte 0 or 1, since evaluation counts
  // masked pixels as bytes equal to 1.
  for (std::size_t i = 0; i < scope.size(); ++i) (*mask)[i] |= scope[i] != 0 ? 1 : 0;
  return mask;
}

Settings settings_of(const config::RunConfig& config) {
  Settings s;
  s.regions.reserve(config.region.size());
  for (const RegionSpec& r : config.region)
    s.regions.push_back(RegionEntry{r.name, r.glob, r.rect, r.threshold, r.metric ? static_cast<int>(*r.metric) : -1});
  s.hotspot_fail = config.hotspot_fail;
  s.identity = config.identity;
  return s;
}

}  // namespace detail

}  // namespace quorvex::regions

#include "exclusions.hpp"

#include <cmath>

#include "localized.hpp"
#include "report/report.hpp"

namespace quorvex::exclusions {

namespace detail {

Excluded excluded(std::span<const float> map, MaskView mask) {
  Excluded out;
  localized::Sha256 hash;
  std::array<std::uint8_t, 64 * 1024> chunk;
  std::size_t filled = 0;
  const std::size_t n = map.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t bit = mask && i < mask->size() ? ((*mask)[i] & 1) : 0;
    chunk[filled++] = bit;
    if (filled == chunk.size()) {
      hash.update(std::span<const std::uint8_t>(chunk.data(), filled));
      filled = 0;
    }
    if (bit == 0) continue;
    const double v = static_cast<double>(map[i]);
    ++out.pixels;
    out.error_sum += v;
    if (v > out.error_max) out.error_max = v;
    if (!out.runs.empty() && out.runs.back()[0] + out.runs.back()[1] == i)
      ++out.runs.back()[1];
    else
      out.runs.push_back({i, 1});
  }
  hash.update(std::span<const std::uint8_t>(chunk.data(), filled));
  out.mask_sha256 = localized::hex_text(hash.finish());
  return out;
}

report::Status without_masks(const Verdict& v) {
  using report::Status;
  if (v.identity) return v.bit_identical == true ? Status::Pass : Status::Fail;
  if (std::isnan(v.full_frame_value) || v.full_frame_value > v.threshold) return Status::Fail;
  for (const auto& r : v.regions)
    if (r.status == Status::Fail) return Status::Fail;
  if (v.hotspot_fail && v.comparison_max >= *v.hotspot_fail) return Status::Fail;
  return Status::Pass;
}

Result<PixelExclusions> pixels_with(const regions::detail::Measured& measured, MaskView mask,
                                    const report::Entry& entry, std::optional<PixelMask> scope_only,
                                    const regions::detail::Settings& settings) {
  const std::uint32_t w = measured.metrics.width, h = measured.metrics.height;
  Excluded ex = excluded(measured.map, mask);

  // The entry judged again with the mask entries removed; the layer scope stays.
  report::Entry copy = entry;
  if (auto ev = regions::detail::evaluate_with(copy, measured, std::move(scope_only), settings); !ev)
    return fail(ev.error());

  PixelExclusions out;
  out.dimensions = {w, h};
  out.full_frame_value = report::statistic(measured.metrics, entry.metric_used);
  out.without_masks = without_masks(Verdict{settings.identity, entry.bit_identical, out.full_frame_value,
                                            entry.threshold, copy.regions, settings.hotspot_fail,
                                            measured.metrics.max});
  out.runs = std::move(ex.runs);
  out.mask_sha256 = std::move(ex.mask_sha256);
  out.pixels = ex.pixels;
  out.error_sum = ex.error_sum;
  if (ex.pixels > 0) {
    out.error_mean = ex.error_sum / static_cast<double>(ex.pixels);
    out.error_max = ex.error_max;
  }
  return out;
}

}  // namespace detail

Result<PixelExclusions> pixels(const compare::Comparison& comparison, MaskView mask, const report::Entry& entry,
                               const config::RunConfig& config) {
  const regions::detail::Measured measured = regions::detail::measured(comparison);
  auto scope_only =
      regions::detail::effective_mask(entry.name, measured.metrics.width, measured.metrics.height, config, false);
  if (!scope_only) return fail(scope_only.error());
  return detail::pixels_with(measured, mask, entry, std::move(*scope_only), regions::detail::settings_of(config));
}

}  // namespace quorvex::exclusions

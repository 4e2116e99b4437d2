// Entry finishing: regions and masks, pixel exclusions, the heat map,
// hotspots, object-ID attribution, the status rules, the local-change flag,
// the difference diagnostics and the quality analyses of a compared pair.
#include <cmath>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include "threads.hpp"

#include "diagnostics/diagnostics.hpp"
#include "exclusions.hpp"
#include "hotspots.hpp"
#include "json.hpp"
#include "object_ids.hpp"
#include "paths.hpp"
#include "regions/regions_eval.hpp"
#include "run/run.hpp"
#include "run/support.hpp"

namespace fs = std::filesystem;

namespace quorvex::run {
namespace {

namespace msg {
constexpr std::string_view kKindsDiffer = "comparison pixel kinds differ";
constexpr std::string_view kHotspotFail = "hotspot_fail: local peak error {:.4f} reaches {}";
constexpr std::string_view kDiagnosticsFailed = "diagnostics failed: {}";
constexpr std::string_view kHeatmap = "images/{}/heatmap.png";
}  // namespace msg

// The comparison of the images as decoded, for the exclusions of a
// neutralized comparison.
Result<compare::Comparison> unaltered_comparison(const Compared& images) {
  const auto* bs = std::get_if<image::RgbaImage>(&images.baseline);
  const auto* cs = std::get_if<image::RgbaImage>(&images.capture);
  if (bs && cs) return compare_sdr(*cs, *bs, images.settings);
  const auto* bh = std::get_if<hdr::HdrImage>(&images.baseline);
  const auto* ch = std::get_if<hdr::HdrImage>(&images.capture);
  if (bh && ch) {
    auto cmp = hdr::compare_hdr(*ch, *bh, images.settings);
    if (!cmp) return fail(cmp.error());
    return std::move(cmp->comparison);
  }
  return fail(Error::invalid_configuration(std::string(msg::kKindsDiffer)));
}

// Masked pixels of heat-map rows [first, end) (of `width` pixels, packed RGB
// in `rows`) drawn as grey diagonal stripes.
void stripe_masked(uint32_t first, uint32_t end, uint32_t width, std::span<uint8_t> rows, const PixelMask& mask) {
  for (uint32_t y = first; y < end; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const size_t i = size_t(y) * width + x;
      if (!mask[i]) continue;
      const uint8_t level = (x + y) % 8 < 3 ? 150 : 96;
      uint8_t* px = rows.data() + (i - size_t(first) * width) * 3;
      px[0] = px[1] = px[2] = level;
    }
}

// The status rules of a measured pair: an identity run fails unless the
// pair is bit-identical; otherwise the statistic over its threshold (or not
// a number) or a failed region fails it, and so does a maximum error at or
// over the hotspot limit. A pass with a severe local component is marked as
// such. Returns whether the metric alone failed the pair (the repeat-noise
// floor may still turn that back).
bool decide_status(report::Entry& entry, double value, const report::Metrics& summary, std::span<const float> map,
                   MaskView mask_view, uint32_t width, uint32_t height, const config::RunConfig& config) {
  bool fails;
  bool metric_fail = false;
  if (config.identity) {
    fails = entry.bit_identical != std::optional<bool>(true);
  } else {
    metric_fail = value > entry.threshold || std::isnan(value);
    bool region_fail = false;
    for (const auto& r : entry.regions) region_fail = region_fail || r.status == std::optional(report::Status::Fail);
    fails = metric_fail || region_fail;
    metric_fail = metric_fail && !region_fail;
  }
  entry.status = fails ? report::Status::Fail : report::Status::Pass;
  if (entry.status == report::Status::Pass && config.hotspot_fail && summary.max >= *config.hotspot_fail) {
    entry.status = report::Status::Fail;
    entry.warnings.push_back(fmt::format(fmt::runtime(msg::kHotspotFail), summary.max,
                                         json::text::display_number(*config.hotspot_fail)));
  }
  entry.pass_with_local_change =
      entry.status == report::Status::Pass && entry.bit_identical == std::optional<bool>(false) &&
      hotspots::has_severe_component(map, mask_view, width, height, config.hotspot_local_min_pixels,
                                     config.hotspot_local_max);
  return metric_fail;
}

}  // namespace

Status finish_entry(report::Entry& entry, compare::Comparison comparison, const Compared& images, const fs::path& out,
                    const config::RunConfig& config) {
  const uint32_t width = comparison.metrics.width;
  const uint32_t height = comparison.metrics.height;

  auto evaluation = regions::evaluate(entry, comparison, config);
  if (!evaluation) return fail(evaluation.error());
  const std::optional<PixelMask>& mask = evaluation->mask;
  const MaskView mask_view = view(mask);

  std::optional<compare::Comparison> unaltered;
  if (config.mask_mode == compare::MaskMode::neutralize && mask) {
    auto basis = unaltered_comparison(images);
    if (!basis) return fail(basis.error());
    unaltered = std::move(*basis);
  }
  auto exclusions = exclusions::pixels(unaltered ? *unaltered : comparison, mask_view, entry, config);
  if (!exclusions) return fail(exclusions.error());
  entry.pixel_exclusions = std::move(*exclusions);
  unaltered.reset();

  const report::Metrics& summary = evaluation->summary;
  const double value = report::statistic(summary, entry.metric_used);

  // The heat map is encoded and written on the pool while the hotspots are
  // found and the diagnostics run. Every way out below waits for it, and a
  // heat map that could not be written fails the pair ahead of anything else,
  // with the entry as it was before the hotspots.
  const std::string heatmap = fmt::format(fmt::runtime(msg::kHeatmap), paths::image_dir(entry.name));
  const std::span<const float> map = comparison.map;
  Status written;
  std::exception_ptr heat_thrown;
  threads::TaskGroup heat_task;
  heat_task.run([&] {
    try {
      // Drawn band by band while it is encoded: the whole image is never held.
      const compare::HeatmapRows heat(comparison);
      const bool striped = mask && mask->size() == size_t(width) * height;
      const fs::path path = out / heatmap;
      (void)make_dirs(path.parent_path());
      written = write_png_rows(path, width, height, [&](uint32_t first, uint32_t end, std::span<uint8_t> rows) {
        heat.draw(first, end, rows);
        if (striped) stripe_masked(first, end, width, rows, *mask);
      });
    } catch (...) {
      heat_thrown = std::current_exception();
    }
  });
  report::Entry before = entry;
  const auto heat_written = [&]() -> Status {
    heat_task.wait();
    if (heat_thrown) std::rethrow_exception(std::exchange(heat_thrown, nullptr));
    if (!written) entry = std::move(before);
    return written;
  };
  entry.hotspots = hotspots::find_hotspots(
      map, mask_view, width, height,
      {static_cast<size_t>(config.hotspots), config.hotspot_min_share, config.hotspot_threshold});
  entry.changed_pixel_runs = hotspots::threshold_runs(map, mask_view, config.hotspot_threshold);

  auto attribution = object_ids::attribute({images.capture_path, out, entry.name},
                                           {map, entry.hotspots, mask_view, width, height, config.hotspot_threshold});
  if (!attribution) {
    if (auto h = heat_written(); !h) return fail(h.error());
    return fail(attribution.error());
  }
  entry.object_attribution = std::move(*attribution);

  const bool metric_fail = decide_status(entry, value, summary, map, mask_view, width, height, config);
  entry.value = value;
  entry.metrics = summary;
  entry.paths.heatmap = heatmap;

  run_diagnostics(entry, comparison, images, out, config);
  if (auto h = heat_written(); !h) return fail(h.error());
  before = {};
  return apply_quality(entry, map, width, height, images, out, config, metric_fail);
}

void run_diagnostics(report::Entry& entry, const compare::Comparison& comparison, const Compared& images,
                     const fs::path& out, const config::RunConfig& config) {
  if (!config.diagnostics.enabled) return;
  const report::Properties none;
  const auto ref = [](const SideImage& s) {
    return std::visit([](const auto& img) { return diagnostics::ImageRef(img); }, s);
  };
  diagnostics::DiagnoseInput input{
      .baseline = ref(images.baseline),
      .capture = ref(images.capture),
      .baseline_properties = entry.baseline_properties ? &*entry.baseline_properties : &none,
      .capture_properties = entry.properties ? &*entry.properties : &none,
      .comparison = comparison,
      .compare_options = images.settings,
      .entry_hotspots = entry.hotspots,
      .settings = config.diagnostics,
      .hotspot_settings = {static_cast<size_t>(config.hotspots), config.hotspot_min_share, config.hotspot_threshold},
      .capture_path = images.capture_path,
      .capture_bytes = images.capture_bytes,
      .output_dir = out,
      .image_dir = paths::image_dir(entry.name),
      .bit_identical = entry.bit_identical,
      .head_start = images.head_start,
      .plain_comparison = images.plain_comparison,
  };
  auto diagnosis = diagnostics::diagnose(input);
  if (!diagnosis) {
    entry.warnings.push_back(fmt::format(fmt::runtime(msg::kDiagnosticsFailed), diagnosis.error().to_string()));
    return;
  }
  entry.diagnostics = std::move(diagnosis->record);
  entry.paths.signed_diff = std::move(diagnosis->signed_diff);
  entry.paths.nonfinite_mask = std::move(diagnosis->nonfinite_mask);
}

}  // namespace quorvex::run

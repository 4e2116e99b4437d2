/*
 * Judges a compared entry by its mask and configured regions. evaluate takes the comparison's
 * error map and metrics, builds the effective mask for the entry's name and frame size, and hands
 * both with the region settings to evaluate_with. That sets the entry's masked_fraction, replaces
 * its region results, and returns the mask used and the summary: the comparison's own metrics
 * without a mask, those of the unmasked pixels with one. statistic picks which value of a summary
 * a region is judged by.
 */
#include "regions/regions_eval.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "config/glob.hpp"
#include "report/report.hpp"

namespace quorvex::report {

double statistic(const Metrics& m, Metric metric) {
  switch (metric) {
    case Metric::Mean:
      return m.mean;
    case Metric::P95:
      return m.p95;
    case Metric::P99:
      return m.p99;
    case Metric::Max:
      return m.max;
  }
  // Reached only by a Metric value outside the four enumerators.
  return m.mean;
}

}  // namespace quorvex::report

namespace quorvex::regions {

Result<Evaluation> evaluate(report::Entry& entry, const compare::Comparison& comparison,
                            const config::RunConfig& config) {
  const detail::Measured m = detail::measured(comparison);
  auto mask = effective_mask(entry.name, m.metrics.width, m.metrics.height, config);
  if (!mask) return fail(mask.error());
  return detail::evaluate_with(entry, m, std::move(*mask), detail::settings_of(config));
}

namespace detail {

Result<Evaluation> evaluate_with(report::Entry& entry, const Measured& measured, std::optional<PixelMask> mask,
                                 const Settings& settings) {
  const std::uint32_t w = measured.metrics.width, h = measured.metrics.height;
  Evaluation out;
  if (!mask) {
    out.summary = measured.metrics;
  } else {
    // Only bytes equal to 1 count; the max with 1 keeps a 0x0 frame from dividing by zero. For
    // example, 50 masked pixels of a 100x100 frame give 0.005.
    const auto masked = static_cast<std::uint64_t>(std::count(mask->begin(), mask->end(), std::uint8_t{1}));
    entry.masked_fraction =
        static_cast<double>(masked) / static_cast<double>(std::max<std::uint64_t>(std::uint64_t{w} * h, 1));
    auto summary = masked_stats(measured.map, view(mask), w, h, PixelRect{0, 0, w, h});
    // The whole frame masked leaves no summary, so the evaluation fails before any region is
    // evaluated.
    if (!summary) return fail(Error::invalid_configuration("every pixel is masked"));
    out.summary = *summary;
  }

  // Cleared only once the summary exists; a region failing further on leaves the results pushed
  // before it.
  entry.regions.clear();
  for (const RegionEntry& r : settings.regions) {
    if (r.glob) {
      auto glob = config::compile_glob(*r.glob);
      if (!glob) return fail(glob.error());
      if (!glob->matches(entry.name)) continue;
    }
    const auto px = to_pixels(r.rect, w, h);
    if (!px)
      return fail(Error::invalid_configuration(
          fmt::format("region {} is empty at {}x{}", json::text::quoted(r.name), w, h)));
    report::RegionResult result;
    result.name = r.name;
    result.rect_px = *px;
    // A metric of -1 falls back to the metric the entry was judged by.
    result.metric_used = r.metric >= 0 ? static_cast<report::Metric>(r.metric) : entry.metric_used;
    result.threshold = r.threshold;
    if (auto stats = masked_stats(measured.map, view(mask), w, h, *px)) {
      result.value = report::statistic(*stats, result.metric_used);
      // A NaN value fails the threshold; a region without a threshold keeps no status.
      if (r.threshold)
        result.status = std::isnan(result.value) || result.value > *r.threshold ? report::Status::Fail
                                                                                : report::Status::Pass;
      result.metrics = *stats;
    } else {
      // Every pixel of the rectangle is masked: nothing measured, nothing judged.
      result.value = std::numeric_limits<double>::quiet_NaN();
      result.metrics = report::Metrics{};
      // The rectangle's size is kept in the otherwise empty metrics.
      result.metrics.width = (*px)[2];
      result.metrics.height = (*px)[3];
    }
    entry.regions.push_back(std::move(result));
  }
  out.mask = std::move(mask);
  return out;
}

}  // namespace detail

}  // namespace quorvex::regions

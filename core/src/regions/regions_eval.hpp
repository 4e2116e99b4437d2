#pragma once
// Region evaluation of a compared entry: the entry's summary statistics over
// its unmasked pixels and one result per configured region that applies.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "error.hpp"
#include "json.hpp"
#include "measures.hpp"
#include "pixel_mask.hpp"
#include "regions/regions_mask.hpp"
#include "report_enums.hpp"

namespace quorvex::compare {
struct Comparison;
}

namespace quorvex::report {

struct Entry;

// The result of one configured region of an entry.
struct RegionResult {
  std::string name;
  std::array<std::uint32_t, 4> rect_px{};  // x, y, width, height in pixels
  std::optional<Status> status;            // none when the region is not judged
  Metric metric_used = Metric::Mean;
  std::optional<double> threshold;
  double value = 0;  // NaN when nothing could be measured
  Metrics metrics;
};

// Keys not listed are skipped; `status` and `threshold` read none from null or
// absence and are written as null when none; `value` null reads as NaN.
template <class V>
void describe(V& v, RegionResult& r) {
  v.name("RegionResult");
  v.ignore_unknown_fields();
  v.field("name", r.name);
  v.field("rect_px", r.rect_px);
  v.field("status", r.status);
  v.field("metric_used", r.metric_used);
  v.field("threshold", r.threshold);
  v.field("value", r.value, json::opt::nan_if_null);
  v.field("metrics", r.metrics);
}

// The statistic of a summary that a metric names.
double statistic(const Metrics& m, Metric metric);

}  // namespace quorvex::report

namespace quorvex::regions {

struct Evaluation {
  std::optional<PixelMask> mask;  // the mask used, none when none applies
  report::Metrics summary;        // the comparison's metrics, or those of the unmasked pixels
};

// Builds the entry's mask, sets its `masked_fraction` when a mask applies and
// replaces its `regions` with the results of the regions that apply to its name.
// A failure of the mask leaves the entry unchanged; a failing region leaves the
// results before it in the entry.
Result<Evaluation> evaluate(report::Entry& entry, const compare::Comparison& comparison,
                            const config::RunConfig& config);

namespace detail {

// The error map of a comparison and its metrics (width and height are the frame's).
struct Measured {
  std::span<const float> map;
  report::Metrics metrics;
};
Measured measured(const compare::Comparison& comparison);

// Statistics of the unmasked pixels of a rectangle; nothing when none is left.
std::optional<report::Metrics> masked_stats(std::span<const float> map, MaskView mask, std::uint32_t width,
                                            std::uint32_t height, const PixelRect& rect);

// The evaluation with a mask already built.
Result<Evaluation> evaluate_with(report::Entry& entry, const Measured& measured, std::optional<PixelMask> mask,
                                 const Settings& settings);

}  // namespace detail

}  // namespace quorvex::regions

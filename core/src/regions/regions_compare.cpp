// The parts of a comparison that region evaluation reads.
#include "compare.hpp"
#include "regions/regions_eval.hpp"

namespace quorvex::regions::detail {

Measured measured(const compare::Comparison& comparison) { return Measured{comparison.map, comparison.metrics}; }

std::optional<report::Metrics> masked_stats(std::span<const float> map, MaskView mask, std::uint32_t width,
                                            std::uint32_t height, const PixelRect& rect) {
  return compare::masked_metrics(map, mask, width, height, rect);
}

}  // namespace quorvex::regions::detail

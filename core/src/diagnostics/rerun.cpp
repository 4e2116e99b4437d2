/*
 * Runs FLIP again with the corrected capture in the first argument and the baseline in the second;
 * an HDR result is passed through whole, while for 8-bit a Comparison is assembled from the error
 * map and its mean and maximum.
 */
#include "diagnostics/rerun.hpp"

#include "hdr.hpp"

namespace quorvex::diagnostics {

std::optional<compare::Comparison> rerun(const DiagnoseInput& input, const Owned& corrected) {
  const ImageRef cap = corrected.view();
  if (input.baseline.is_hdr() != cap.is_hdr()) return std::nullopt;
  if (cap.is_hdr()) {
    auto r = hdr::compare_hdr(cap.hdr(), input.baseline.hdr(), input.compare_options);
    if (!r) return std::nullopt;
    return std::move(r->comparison);
  }
  // A corrective comparison is read for its map, mean and largest value only.
  auto map = compare::compare_rgba_map(cap.rgba(), input.baseline.rgba(), input.compare_options);
  if (!map) return std::nullopt;
  compare::Comparison c;
  c.metrics = compare::mean_and_max_of(*map, cap.rgba().width, cap.rgba().height);
  c.map = std::move(*map);
  return c;
}

}  // namespace quorvex::diagnostics

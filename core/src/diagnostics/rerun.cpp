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
  auto r = compare::compare_rgba(cap.rgba(), input.baseline.rgba(), input.compare_options);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace quorvex::diagnostics

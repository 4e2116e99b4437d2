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

std::pair<std::optional<compare::Comparison>, std::optional<compare::Comparison>> rerun_both(
    const DiagnoseInput& input, const Owned* first, const Owned* second) {
  const auto eight_bit = [](const Owned* o) { return o != nullptr && !o->is_hdr(); };
  if (input.baseline.is_hdr() || !eight_bit(first) || !eight_bit(second)) {
    std::pair<std::optional<compare::Comparison>, std::optional<compare::Comparison>> out;
    if (first) out.first = rerun(input, *first);
    if (second) out.second = rerun(input, *second);
    return out;
  }
  const image::RgbaImage* captures[] = {&first->view().rgba(), &second->view().rgba()};
  auto results = compare::compare_rgba_each(captures, input.baseline.rgba(), input.compare_options);
  const auto kept = [](Result<compare::Comparison>& r) {
    return r ? std::optional(std::move(*r)) : std::nullopt;
  };
  return {kept(results[0]), kept(results[1])};
}

}  // namespace quorvex::diagnostics

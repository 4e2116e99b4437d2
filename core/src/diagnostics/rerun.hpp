#pragma once
// FLIP once more, of a corrected capture against the pair's own baseline with
// the pair's own comparison settings.
#include <optional>
#include <utility>

#include "compare.hpp"
#include "diagnostics/input.hpp"
#include "diagnostics/planes.hpp"

namespace quorvex::diagnostics {

// HDR against HDR with the HDR metric, 8-bit against 8-bit with the 8-bit
// metric with transparency; kinds that differ, or a comparison that fails,
// give none (the error is dropped). Of an 8-bit comparison's statistics only
// the mean and the largest value are made: nothing reads the others.
std::optional<compare::Comparison> rerun(const DiagnoseInput& input, const Owned& corrected);

}  // namespace quorvex::diagnostics

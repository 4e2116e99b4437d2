#pragma once
// The review summary of the report page: the verdict sentence and the
// labelled findings, with the review records of the evidence case.
#include <string>

#include "error.hpp"
#include "json.hpp"
#include "render/report_view.hpp"

namespace quorvex::render::bundle {

// `evidence_case` is the case record in its declaration-order JSON form, or
// null when the run has no evidence case.
Result<std::string> summary(const ReportDoc& report, const json::Value* evidence_case);

// "v-empty", "v-fail" or "v-pass".
std::string verdict_class(const ReportDoc& report);
// The verdict sentence (the identity headline in identity mode).
std::string verdict_sentence(const ReportDoc& report);

}  // namespace quorvex::render::bundle

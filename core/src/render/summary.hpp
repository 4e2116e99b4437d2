#pragma once
// The review summary of the report page: the verdict sentence and the
// labelled findings, with the review records of the evidence case.
#include <string>

#include "error.hpp"
#include "json.hpp"

namespace quorvex::report {
struct Report;
}

namespace quorvex::render::bundle {

// The summary fragment. `evidence_case` is the case record in its
// declaration-order JSON form (json::parse of the case's compact text), or
// null when the run has no evidence case.
Result<std::string> summary(const report::Report& report, const json::Value* evidence_case);

// "v-empty" (nothing measured), "v-fail" (a regression) or "v-pass".
std::string verdict_class(const report::Report& report);
// The verdict sentence (the identity headline in identity mode).
std::string verdict_sentence(const report::Report& report);

}  // namespace quorvex::render::bundle

#pragma once
// The exclusion audit of a compare run: which captures the run left out or did
// not complete, the selection and ignore settings it ran with, whether a
// performance comparison can be relied on, and per entry its limits with their
// headroom, its informational regions, ignored metadata differences, capture
// validity and the limits of what its measurement covers; plus its text lines.
#include <optional>
#include <string>
#include <vector>

#include "evidence/analysis.hpp"
#include "exclusions_audit/records.hpp"
#include "json.hpp"
#include "report/report.hpp"

namespace quorvex::exclusions {

using AuditEnvelope = evidence::analysis::Analysis<ExclusionAudit>;

// The audit of an assembled report. `excluded` are the capture names the run
// left out, as the caller gives them. Cannot fail.
AuditEnvelope audit(const report::Report& report, std::vector<std::string> excluded);

// One limit: the metric's lower-case name; value and headroom only for a
// finite value.
Threshold threshold(std::string scope, report::Metric metric, double limit, std::optional<double> value);

// The audit the report holds, as text lines joined by line feeds.
std::string text(const report::Report& report);

}  // namespace quorvex::exclusions

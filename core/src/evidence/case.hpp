#pragma once
// The evidence case of a measured comparison: the semantic identity of a
// report, a digest of its content without the members that change from run
// to run or name the machine's directories.
#include "evidence/canonical.hpp"
#include "evidence/error.hpp"
#include "json.hpp"

namespace quorvex::report {
struct Report;
}

namespace quorvex::evidence::case_ {

struct Measurement {
  // The report written as a generic JSON value, then report_identity_value.
  static ContractResult<canonical::Digest> report_identity(const report::Report& report);

  // The canonical digest of a copy of `value` with its schema mapped from
  // alias to canonical identifier and without `generated_at_unix`,
  // `generated_at`, `generated_at_utc`, `report_id` and `source_refs`; a pair
  // report ("quorvex-report.v1") also loses `baseline_dir`, `capture_dir` and
  // the `paths` of every entry. A value that is no object is digested as is.
  static ContractResult<canonical::Digest> report_identity_value(const json::Value& value);
};

}  // namespace quorvex::evidence::case_

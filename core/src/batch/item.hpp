#pragma once
// What the run driver hands to each item besides the documented arguments:
// the output directories opened once, and the shared memory budget.
#include "batch/batch.hpp"
#include "batch/budget.hpp"
#include "batch/files.hpp"

namespace quorvex::batch {

struct ItemContext {
  const File& rows;      // <out>/rows
  const File& attempts;  // <out>/attempts
  MemoryBudget& budget;
  // Waited for before the item writes its receipt: the run record is then
  // final. A failure ends the item with it.
  std::function<Status()> before_receipt = {};
};

Result<json::Value> item(const Worker& worker, const Input& input, const Options& options, const fs::path& out,
                         bool duplicate, std::uint64_t occurrence, const ItemContext& context);

// A copy of `value` whose strings and keys are valid UTF-8 (invalid sequences
// replaced), so that what is written can always be read back.
json::Value valid_text(json::Value value);

}  // namespace quorvex::batch

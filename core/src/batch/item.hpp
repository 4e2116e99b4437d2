#pragma once
// What the run driver hands to each item besides the documented arguments:
// the output directories opened once, and the shared memory budget.
#include "batch/batch.hpp"
#include "batch/budget.hpp"
#include "batch/files.hpp"

#include <atomic>
#include <mutex>
#include <optional>

namespace quorvex::batch {

// What ends a run before its queue is done: the caller's interrupt, or a
// write of the batch's output that the machine refused. Shared by the
// driver, its workers and its items; stopping cancels the memory budget, so
// that no item goes on waiting for memory.
class RunStop {
 public:
  explicit RunStop(MemoryBudget& budget) : budget_(budget) {}
  RunStop(const RunStop&) = delete;
  RunStop& operator=(const RunStop&) = delete;

  void interrupt();
  // The first such failure is the run's error.
  void machine_failed(const Error& error);
  // Whether no new item may start.
  bool requested() const { return requested_.load(); }
  // Whether a running item ends at its next step: after a write the machine
  // refused (an interrupt lets running items finish, and only ends their
  // waits for memory).
  bool abandoned() const { return abandoned_.load(); }
  bool interrupted() const;
  std::optional<Error> machine_error() const;

 private:
  MemoryBudget& budget_;
  std::atomic<bool> requested_{false};
  std::atomic<bool> abandoned_{false};
  mutable std::mutex mutex_;
  bool interrupted_ = false;
  std::optional<Error> machine_;
};

// What an item stopped by RunStop fails with.
Error interrupted_error();

struct ItemContext {
  const File& rows;      // <out>/rows
  const File& attempts;  // <out>/attempts
  MemoryBudget& budget;
  // Waited for before the item writes its receipt: the run record is then
  // final. A failure ends the item with it.
  std::function<Status()> before_receipt = {};
  // Asked before each step of the item (RunStop::abandoned); told of a write
  // the machine refused.
  RunStop* stop = nullptr;
};

Result<json::Value> item(const Worker& worker, const Input& input, const Options& options, const fs::path& out,
                         bool duplicate, std::uint64_t occurrence, const ItemContext& context);

// A copy of `value` whose strings and keys are valid UTF-8 (invalid sequences
// replaced), so that what is written can always be read back.
json::Value valid_text(json::Value value);

}  // namespace quorvex::batch

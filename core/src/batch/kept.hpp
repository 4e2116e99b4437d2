#pragma once
// The input image an item's probe decoded, kept for the item's compare
// section so that the comparison need not decode the same bytes again. The
// slot belongs to the item running on the calling thread and lives no longer
// than the item.
#include <optional>

#include "run/run.hpp"

namespace quorvex::batch {

// The calling thread's slot, when the item running on it keeps its input's
// decode; none otherwise.
std::optional<run::KeptDecode>* kept_slot();

// Makes `slot` the calling thread's slot for the scope's life; the one before
// it (none, normally) comes back afterwards.
class KeptScope {
 public:
  explicit KeptScope(std::optional<run::KeptDecode>& slot);
  ~KeptScope();
  KeptScope(const KeptScope&) = delete;
  KeptScope& operator=(const KeptScope&) = delete;

 private:
  std::optional<run::KeptDecode>* previous_;
};

}  // namespace quorvex::batch

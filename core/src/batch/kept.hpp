#pragma once
// The input image an item's probe decoded, kept for the item's compare
// section so that the comparison need not decode the same bytes again, and
// its reference's image, decoded beside the probe. The slots belong to the
// item running on the calling thread and live no longer than the item.
#include <optional>

#include "run/run.hpp"

namespace quorvex::batch {

// The calling thread's slot, when the item running on it keeps its input's
// decode; none otherwise.
std::optional<run::KeptDecode>* kept_slot();
// The same for the reference's decode.
std::optional<run::KeptDecode>* kept_reference_slot();

// Makes `slot` (and `reference`) the calling thread's slots for the scope's
// life; the ones before (none, normally) come back afterwards.
class KeptScope {
 public:
  explicit KeptScope(std::optional<run::KeptDecode>& slot, std::optional<run::KeptDecode>* reference = nullptr);
  ~KeptScope();
  KeptScope(const KeptScope&) = delete;
  KeptScope& operator=(const KeptScope&) = delete;

 private:
  std::optional<run::KeptDecode>* previous_;
  std::optional<run::KeptDecode>* previous_reference_;
};

}  // namespace quorvex::batch

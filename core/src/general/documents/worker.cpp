/*
 * Holds one optional output-byte budget per thread, which each successful charge lowers.
 */
#include "general/documents/worker.hpp"

namespace quorvex::general::documents::worker {

namespace {
thread_local std::optional<uint64_t> t_budget;
}

Status charge_output(uint64_t n) {
  if (!t_budget) return {};
  // A refused charge leaves the budget as it was, so a smaller later charge can still pass.
  if (*t_budget < n) return fail(Error::operation_refused("document_output_byte_limit"));
  *t_budget -= n;
  return {};
}

std::optional<uint64_t> budget() { return t_budget; }
void set_budget(std::optional<uint64_t> bytes) { t_budget = bytes; }

}  // namespace quorvex::general::documents::worker

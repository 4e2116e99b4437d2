#pragma once
// The per-thread document output budget: an optional count of output bytes the
// calling thread may still produce. It starts absent, and every charge against
// an absent budget succeeds.
#include <cstdint>
#include <optional>

#include "error.hpp"

namespace quorvex::general::documents::worker {

// Charges n bytes; fails with "document_output_byte_limit" when the budget is
// present and below n, leaving it unchanged.
Status charge_output(uint64_t n);

// The calling thread's budget, and setting it (absent removes the bound).
std::optional<uint64_t> budget();
void set_budget(std::optional<uint64_t> bytes);

}  // namespace quorvex::general::documents::worker

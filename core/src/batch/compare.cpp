// The compare section: ["compare", baseline, capture, flags...]. It reads
// its flags with Flags, builds the run configuration and runs the compare
// run into the section's output directory.
#include <fmt/format.h>

#include "batch/native.hpp"

namespace quorvex::batch::native {

// The compare run is not part of the library yet: the section answers as an
// unavailable one.
Result<Command> run_compare_section(const std::vector<std::string>& arguments) {
  return fail(invalid(fmt::format("batch section {} is unavailable in-process; no CLI fallback", arguments.front())));
}

}  // namespace quorvex::batch::native

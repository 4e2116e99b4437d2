#include "decision/decision.hpp"

#include <sys/stat.h>

#include "root_policy/io.hpp"

namespace quorvex::decision {

void ensure_sidecar(const std::filesystem::path& out_dir) {
  const auto path = out_dir / sidecar_name;
  // Anything whose metadata can be read counts as present (links followed).
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return;
  // Replaced through a temporary sibling: a dangling link planted at the name
  // is refused, never written through.
  (void)root_policy::io::write(path, null_sidecar);
}

}  // namespace quorvex::decision

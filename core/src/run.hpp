#pragma once
// The compare run: one comparison of a baseline and a capture end to end.
#include <filesystem>

namespace quorvex::run {

// The absolute, link-resolved form of a path that need not exist: its longest
// existing leading part in canonical form, followed by the rest of the path
// with ".." applied. A relative path is joined to the current directory first
// (and stays relative when that cannot be read). Never fails.
std::filesystem::path normalise_path(const std::filesystem::path& path);

}  // namespace quorvex::run

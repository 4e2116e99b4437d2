#pragma once
// Outside executables the system may start (only ffmpeg and ffprobe), found
// on PATH.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

namespace quorvex::optional {

// The first PATH entry holding `name` as a regular file (symbolic links
// followed) with an execute bit set, as an absolute path; nothing when PATH
// is unset or no entry qualifies. Empty and relative entries are skipped, so
// the current directory is never searched, and a candidate whose metadata
// cannot be read does not qualify. PATH is read afresh on every call.
std::optional<std::filesystem::path> executable(std::string_view name);

// Success when every name is found; otherwise the general invalid-input error
// naming exactly the missing ones, in the order given.
Result<void> require_binaries(std::span<const std::string_view> names);

// The error of require_binaries for names known to be missing.
Error missing_binaries(std::span<const std::string_view> missing);

}  // namespace quorvex::optional

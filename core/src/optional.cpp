/*
 * Searches PATH for an executable by bare name and turns the names that fail the search into one
 * configuration error. require_binaries checks each name with executable and collects every miss
 * in the order given. Only after all names are checked does it hand the misses to
 * missing_binaries, so the error lists all of them at once rather than stopping at the first.
 */
#include "optional.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

namespace quorvex::optional {

namespace {

constexpr std::string_view kMissing = "missing optional dependencies: requires {}; fix: {}; or supply numbered PNG frames";
constexpr std::string_view kInstallHint = "brew install ffmpeg dav1d";

// A bare file name: no separator, no NUL, not "." or "..".
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<std::filesystem::path> executable(std::string_view name) {
  if (!plain_name(name)) return std::nullopt;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  const std::string_view list(path);
  size_t from = 0;
  // The loop runs while from <= size so that a trailing ':' still yields one last empty entry,
  // which is then skipped. After the final entry, from = to + 1 is past the end and the loop
  // stops. Example: "/bin:" gives "/bin", then "".
  while (from <= list.size()) {
    size_t to = list.find(':', from);
    if (to == std::string_view::npos) to = list.size();
    const std::string_view entry = list.substr(from, to - from);
    from = to + 1;
    // An empty or relative entry would resolve against the current directory.
    if (entry.empty() || entry.front() != '/') continue;
    std::filesystem::path candidate = std::filesystem::path(std::string(entry)) / std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) continue;
    // stat follows symbolic links, so a link to an executable regular file qualifies. The 0111
    // mask accepts any of the owner, group or other execute bits; it does not test whether this
    // process may actually run the file.
    if (S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return candidate;
  }
  return std::nullopt;
}

Error missing_binaries(std::span<const std::string_view> missing) {
  std::string list;
  for (std::string_view name : missing) {
    if (!list.empty()) list += ", ";
    list += fmt::format("{} on PATH", name);
  }
  // The joined list, such as "a on PATH, b on PATH", fills the message's first placeholder and the
  // install hint fills the second.
  return Error::invalid_configuration(fmt::format(fmt::runtime(kMissing), list, kInstallHint));
}

Result<void> require_binaries(std::span<const std::string_view> names) {
  std::vector<std::string_view> missing;
  for (std::string_view name : names)
    if (!executable(name)) missing.push_back(name);
  if (missing.empty()) return {};
  return fail(missing_binaries(missing));
}

}  // namespace quorvex::optional

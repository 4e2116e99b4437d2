#include "root_policy/root_policy.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "paths.hpp"

namespace quorvex::root_policy {

namespace fs = std::filesystem;
using paths::ComponentKind;

namespace {

namespace text {
constexpr const char* kResolving = "resolving {}: {}";
constexpr const char* kInputEscapes = "input escapes registered roots";
constexpr const char* kNeedOutRoot = "generated artifacts require --out-root";
constexpr const char* kTraversal = "output traversal is forbidden";
constexpr const char* kOutputEscapes = "output escapes --out-root";
constexpr const char* kMissingOutRoot = "missing output root";
constexpr const char* kOutputDirUnavailable = "output directory unavailable";
constexpr const char* kPrefixNotFound = "prefix not found";
constexpr const char* kOutputFilename = "output requires a filename";
constexpr const char* kInputRegular = "input must be a regular file";
constexpr const char* kOutputSymlink = "refusing output symlink";
}  // namespace text

bool same_path(const fs::path& a, const fs::path& b) { return paths::components(a) == paths::components(b); }

// Creates every missing directory of `rel` below `dir`, each step opened
// without leaving `dir`.
io::IoStatus create_dirs_beneath(const io::File& dir, const fs::path& rel) {
  auto parts = paths::components(rel);
  std::erase_if(parts, [](const paths::Component& c) { return c.kind == ComponentKind::CurDir; });
  for (size_t i = 0; i < parts.size(); ++i) {
    io::File parent;
    int at = dir.fd();
    if (i > 0) {
      auto opened = io::detail::open_beneath(dir, paths::from_components(std::span(parts).first(i)),
                                             O_PATH | O_DIRECTORY);
      if (!opened) return std::unexpected(opened.error());
      parent = std::move(*opened);
      at = parent.fd();
    }
    if (::mkdirat(at, parts[i].text.c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(io::IoError::os(errno));
  }
  return {};
}

}  // namespace

const Root* RootPolicy::root_of(const fs::path& path) const {
  const Root* best = nullptr;
  size_t best_len = 0;
  for (const auto& root : roots) {
    if (!paths::starts_with(path, root.path)) continue;
    const size_t len = paths::components(root.path).size();
    if (best == nullptr || len >= best_len) {
      best = &root;
      best_len = len;
    }
  }
  return best;
}

bool RootPolicy::allows(const fs::path& root_path, const fs::path& canonical) const {
  for (const auto& root : roots) {
    if ((cross_root_links || same_path(root.path, root_path)) && paths::starts_with(canonical, root.path)) return true;
  }
  for (const auto& target : link_targets)
    if (paths::starts_with(canonical, target)) return true;
  return false;
}

fs::path RootPolicy::route(const fs::path& path) const {
  std::vector<paths::Component> kept;
  for (auto& c : paths::components(path)) {
    if (c.kind == ComponentKind::CurDir) continue;
    if (c.kind == ComponentKind::ParentDir) {
      if (!kept.empty() && kept.back().kind != ComponentKind::Root) kept.pop_back();
      continue;
    }
    kept.push_back(std::move(c));
  }
  for (size_t i = 1; i <= kept.size(); ++i) {
    const fs::path normal = paths::normalise_path(paths::from_components(std::span(kept).first(i)));
    if (root_of(normal) == nullptr && !(out_root && paths::starts_with(normal, *out_root))) continue;
    auto routed = paths::components(normal);
    routed.insert(routed.end(), kept.begin() + static_cast<std::ptrdiff_t>(i), kept.end());
    return paths::from_components(routed);
  }
  return paths::from_components(kept);
}

Result<std::pair<fs::path, fs::path>> RootPolicy::resolve_read(const fs::path& path) const {
  fs::path absolute = path;
  if (!path.is_absolute() && !roots.empty()) absolute = roots.front().path / path;
  std::error_code ec;
  fs::path canonical = fs::canonical(absolute, ec);
  if (ec) return fail(Error::invalid_configuration(fmt::format(text::kResolving, paths::display(absolute), ec.message())));
  const fs::path routed = route(absolute);
  if (const Root* root = root_of(routed); root != nullptr && allows(root->path, canonical))
    return std::pair{std::move(absolute), std::move(canonical)};
  if (out_root && paths::starts_with(routed, *out_root) && paths::starts_with(canonical, *out_root))
    return std::pair{std::move(absolute), std::move(canonical)};
  return fail(Error::invalid_configuration(text::kInputEscapes));
}

Result<fs::path> RootPolicy::write(const fs::path& path) const {
  if (!out_root) return fail(Error::invalid_configuration(text::kNeedOutRoot));
  for (const auto& c : paths::components(path))
    if (c.kind == ComponentKind::ParentDir) return fail(Error::invalid_configuration(text::kTraversal));
  const fs::path absolute = path.is_absolute() ? path : *out_root / path;
  const fs::path normal = paths::normalise_path(absolute);
  fs::path routed = route(absolute);
  bool ok = paths::starts_with(routed, *out_root) && paths::starts_with(normal, *out_root);
  for (const auto& root : roots) ok = ok && !paths::starts_with(normal, root.path);
  for (const auto& target : link_targets) ok = ok && !paths::starts_with(normal, target);
  if (!ok) return fail(Error::invalid_configuration(text::kOutputEscapes));
  return routed;
}

io::IoResult<io::File> RootPolicy::open_file(const fs::path& path) const {
  auto resolved = resolve_read(path);
  if (!resolved) return std::unexpected(io::denied(resolved.error()));
  const fs::path& canonical = resolved->second;

  const std::pair<fs::path, DirHandle>* best = nullptr;
  size_t best_rest = 0;
  for (const auto& entry : dirs) {
    auto rest = paths::strip_prefix(canonical, entry.first);
    if (!rest) continue;
    const size_t n = paths::components(*rest).size();
    if (best == nullptr || n < best_rest) {
      best = &entry;
      best_rest = n;
    }
  }
  if (best == nullptr || !best->second) return std::unexpected(io::denied(text::kInputEscapes));

  const fs::path rel = *paths::strip_prefix(canonical, best->first);
  auto file = io::detail::open_beneath(*best->second, rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) return std::unexpected(file.error());
  return io::detail::require_regular(std::move(*file), text::kInputRegular);
}

io::IoResult<std::pair<io::File, std::string>> RootPolicy::output_parent(const fs::path& path) const {
  auto routed = write(path);
  if (!routed) return std::unexpected(io::denied(routed.error()));
  if (!out_root) return std::unexpected(io::denied(text::kMissingOutRoot));
  const DirHandle* handle = nullptr;
  for (const auto& entry : dirs) {
    if (same_path(entry.first, *out_root)) {
      handle = &entry.second;
      break;
    }
  }
  if (handle == nullptr || !*handle) return std::unexpected(io::denied(text::kOutputDirUnavailable));
  auto rel = paths::strip_prefix(*routed, *out_root);
  if (!rel) return std::unexpected(io::denied(text::kPrefixNotFound));

  fs::path dir_part = paths::parent(*rel).value_or(fs::path());
  if (dir_part.empty()) dir_part = ".";
  if (auto made = create_dirs_beneath(**handle, dir_part); !made) return std::unexpected(made.error());
  auto dir = io::detail::open_beneath(**handle, dir_part, O_RDONLY | O_DIRECTORY);
  if (!dir) return std::unexpected(dir.error());
  auto name = paths::file_name(*rel);
  if (!name) return std::unexpected(io::denied(text::kOutputFilename));
  return std::pair{std::move(*dir), std::move(*name)};
}

io::IoStatus RootPolicy::write_file(const fs::path& path, std::span<const std::uint8_t> bytes) const {
  auto parent = output_parent(path);
  if (!parent) return std::unexpected(parent.error());
  auto& [dir, name] = *parent;
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return std::unexpected(io::denied(text::kOutputSymlink));
  return io::atomic_replace(dir, name, bytes);
}

}  // namespace quorvex::root_policy

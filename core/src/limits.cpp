// Reading the memory and CPU limits of the process's control groups.
#include "limits.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::limits {

namespace {

// Bounds of the files read: /proc/self/cgroup and mountinfo (a host with
// thousands of mounts stays well below), and one figure of a cgroup.
constexpr std::size_t kListBytes = std::size_t{1} << 20;
constexpr std::size_t kFigureBytes = 256;

// cgroup v1 reports "no limit" as the largest page-aligned counter
// (0x7FFFFFFFFFFFF000 with 4 KiB pages, less with larger pages): any limit
// from 2^62 bytes up is taken for it.
constexpr std::uint64_t kV1Unlimited = std::uint64_t{1} << 62;

// The whole text of `path` when it is a regular file of at most `limit`
// bytes. Opened without waiting, so a FIFO planted in its place is never
// waited on, and refused.
std::optional<std::string> read_text(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text(limit + 1, '\0');
  std::size_t got = 0;
  bool failed = false;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed || got > limit) return std::nullopt;
  text.resize(got);
  return text;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t end = text.find(sep, at);
    parts.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return parts;
    at = end + 1;
  }
}

// Whether the comma-separated `list` holds `name` itself.
bool names(std::string_view list, std::string_view name) {
  const auto items = split(list, ',');
  return std::ranges::find(items, name) != items.end();
}

// A figure file's text without its final line break.
std::string_view figure_text(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  return text;
}

template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [stop, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || stop != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// mountinfo writes a space, tab, line break and backslash of a path as an
// octal escape (\040 and so on).
std::optional<std::string> unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out.push_back(field[i]);
      continue;
    }
    if (i + 3 >= field.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t k = 1; k <= 3; ++k) {
      const char c = field[i + k];
      if (c < '0' || c > '7') return std::nullopt;
      value = value * 8 + static_cast<unsigned>(c - '0');
    }
    if (value > 0xFF) return std::nullopt;
    out.push_back(static_cast<char>(value));
    i += 3;
  }
  return out;
}

struct Mount {
  std::string root;   // the hierarchy's folder shown at the mount point
  std::string point;
  bool v2 = false;
  std::string options;  // super options (v1: the controllers among them)
};

std::vector<Mount> cgroup_mounts(std::string_view text) {
  std::vector<Mount> mounts;
  for (const std::string_view line : split(text, '\n')) {
    const auto fields = split(line, ' ');
    // id parent major:minor root point options [optional...] - type source super
    const auto dash = std::ranges::find(fields, std::string_view("-"));
    if (fields.size() < 10 || dash - fields.begin() < 6 || fields.end() - dash != 4) continue;
    const std::string_view type = dash[1];
    if (type != "cgroup" && type != "cgroup2") continue;
    auto root = unescape(fields[3]);
    auto point = unescape(fields[4]);
    if (!root || !point || !root->starts_with('/') || !point->starts_with('/')) continue;
    mounts.push_back(Mount{std::move(*root), std::move(*point), type == "cgroup2", std::string(dash[3])});
  }
  return mounts;
}

// The path of the process's cgroup below a mount of root `root`, as its
// components; none when the mount does not show that cgroup.
std::optional<std::vector<std::string_view>> below(std::string_view path, std::string_view root) {
  if (root != "/") {
    if (!path.starts_with(root) || (path.size() > root.size() && path[root.size()] != '/')) return std::nullopt;
    path.remove_prefix(root.size());
  }
  std::vector<std::string_view> parts;
  for (const std::string_view part : split(path, '/')) {
    if (part.empty() || part == ".") continue;
    // A cgroup outside the namespace's root is shown with "..": not below.
    if (part == "..") return std::nullopt;
    parts.push_back(part);
  }
  return parts;
}

// The folders of the process's cgroup and of every parent up to the root of
// the mounted hierarchy that holds `controller` (v1), or of the unified
// hierarchy when no v1 mount holds it. Empty when neither is found.
std::vector<std::string> levels(const Sources& sources, std::string_view controller) {
  const auto membership = read_text(sources.cgroup.string(), kListBytes);
  const auto mountinfo = read_text(sources.mountinfo.string(), kListBytes);
  if (!membership || !mountinfo) return {};
  const std::vector<Mount> mounts = cgroup_mounts(*mountinfo);

  const auto folders = [&](std::string_view path, bool v2) -> std::vector<std::string> {
    // Of the mounts that show the cgroup, the one closest to the hierarchy's
    // root sees the most parents.
    const Mount* best = nullptr;
    std::vector<std::string_view> parts;
    for (const Mount& m : mounts) {
      if (m.v2 != v2 || (!v2 && !names(m.options, controller))) continue;
      auto seen = below(path, m.root);
      if (seen && (best == nullptr || m.root.size() < best->root.size())) {
        best = &m;
        parts = std::move(*seen);
      }
    }
    if (best == nullptr) return {};
    std::vector<std::string> out{sources.prefix.string() + best->point};
    for (const std::string_view part : parts) out.push_back(out.back() + "/" + std::string(part));
    return out;
  };

  std::optional<std::string_view> unified;
  for (const std::string_view line : split(*membership, '\n')) {
    // hierarchy-ID:controller-list:cgroup-path
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view list = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (!path.starts_with('/')) continue;
    if (id == "0" && list.empty()) {
      unified = path;
    } else if (names(list, controller)) {
      // A v1 controller's own files, also beside a unified mount (hybrid).
      if (auto out = folders(path, false); !out.empty()) return out;
    }
  }
  return unified ? folders(*unified, true) : std::vector<std::string>{};
}

std::optional<std::string> figure(const std::string& folder, std::string_view file) {
  return read_text(folder + "/" + std::string(file), kFigureBytes);
}

std::optional<std::uint64_t> bytes_in(const std::string& folder, std::string_view file) {
  const auto text = figure(folder, file);
  return text ? number<std::uint64_t>(figure_text(*text)) : std::nullopt;
}

// The room one level leaves: its limit less its usage, or none.
std::optional<std::uint64_t> room_at(const std::string& folder) {
  std::optional<std::uint64_t> limit, usage;
  if (const auto max = figure(folder, "memory.max")) {
    if (figure_text(*max) == "max") return std::nullopt;
    limit = number<std::uint64_t>(figure_text(*max));
    usage = bytes_in(folder, "memory.current");
  } else {
    limit = bytes_in(folder, "memory.limit_in_bytes");
    if (limit && *limit >= kV1Unlimited) return std::nullopt;
    usage = bytes_in(folder, "memory.usage_in_bytes");
  }
  if (!limit || !usage) return std::nullopt;
  return *limit > *usage ? *limit - *usage : 0;
}

unsigned cpus(std::uint64_t quota, std::uint64_t period) {
  const std::uint64_t n = quota / period + (quota % period != 0 ? 1 : 0);
  return static_cast<unsigned>(std::clamp<std::uint64_t>(n, 1, std::numeric_limits<unsigned>::max()));
}

// The CPUs one level's quota pays for, or none.
std::optional<unsigned> quota_at(const std::string& folder) {
  if (const auto max = figure(folder, "cpu.max")) {
    // "<quota> <period>", the quota "max" when there is none.
    const auto parts = split(figure_text(*max), ' ');
    if (parts.size() != 2 || parts[0] == "max") return std::nullopt;
    const auto quota = number<std::uint64_t>(parts[0]);
    const auto period = number<std::uint64_t>(parts[1]);
    if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
    return cpus(*quota, *period);
  }
  const auto quota_text = figure(folder, "cpu.cfs_quota_us");
  if (!quota_text) return std::nullopt;
  // -1: no quota.
  const std::int64_t quota = number<std::int64_t>(figure_text(*quota_text)).value_or(-1);
  const std::uint64_t period = bytes_in(folder, "cpu.cfs_period_us").value_or(0);
  if (quota <= 0 || period == 0) return std::nullopt;
  return cpus(static_cast<std::uint64_t>(quota), period);
}

template <class T, class At>
std::optional<T> smallest(const Sources& sources, std::string_view controller, At at) noexcept {
  try {
    std::optional<T> least;
    for (const std::string& folder : levels(sources, controller)) {
      if (const auto value = at(folder)) least = std::min(least.value_or(*value), *value);
    }
    return least;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::uint64_t> cgroup_memory_room(const Sources& sources) noexcept {
  return smallest<std::uint64_t>(sources, "memory", room_at);
}

std::optional<std::uint64_t> cgroup_memory_room() noexcept {
  try {
    return cgroup_memory_room(Sources{});
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<unsigned> cgroup_cpu_quota(const Sources& sources) noexcept {
  return smallest<unsigned>(sources, "cpu", quota_at);
}

std::optional<unsigned> cgroup_cpu_quota() noexcept {
  try {
    return cgroup_cpu_quota(Sources{});
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace quorvex::limits

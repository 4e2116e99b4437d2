/*
 * Opens files, directories and stats by path, resolving any path that lies lexically below a live
 * `Root` through that root's directory handle, so the lookup cannot climb out or pass through
 * symlinks. Each `Root` adds itself to a mutex-guarded global registry when built and removes
 * itself when destroyed. `below_root` picks the deepest matching root for a path. `open_below`
 * tries `openat2` with beneath/no-symlink resolution first and falls back to a
 * component-by-component `openat` walk with `O_NOFOLLOW`. A process-wide flag remembers when
 * `openat2` is unavailable. Paths below no root are opened directly with `O_NOFOLLOW`.
 */
#include "root_policy/inputs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "paths.hpp"
#include "root_policy/root_policy.hpp"

namespace quorvex::root_policy::inputs {

namespace fs = std::filesystem;

namespace {

// The message `require_regular` gives when an input is not a regular file.
constexpr const char* kInputRegular = "input must be a regular file";

// Once set, every later `open_below` in the process skips straight to the walk.
std::atomic<bool> openat2_missing{false};

// False when `fstatat` fails, for instance when the name does not exist.
bool is_link_at(int at, const char* name) {
  struct stat st {};
  return ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The names of `rel` in order; EXDEV for a component that climbs or starts at
// the root (what RESOLVE_BENEATH refuses).
IoResult<std::vector<std::string>> names_of(const fs::path& rel) {
  // "." components are dropped and anything else that is not a plain name is refused. "a/./b"
  // gives [a, b], "a/../b" gives EXDEV, and an empty path gives no names.
  std::vector<std::string> names;
  for (const auto& c : paths::components(rel)) {
    if (c.kind == paths::ComponentKind::CurDir) continue;
    if (c.kind != paths::ComponentKind::Normal) return std::unexpected(io::IoError::os(EXDEV));
    names.push_back(c.text);
  }
  return names;
}

// The failure of an open of `name` in `at`: a link there is always ELOOP,
// whatever the system said of it.
io::IoError open_failure(int err, int at, const std::string& name) {
  // An `O_PATH | O_DIRECTORY | O_NOFOLLOW` open of a link can report ENOTDIR. Mapping every link
  // to ELOOP lets `refused` recognise them all the same way.
  if (is_link_at(at, name.c_str())) return io::IoError::os(ELOOP);
  return io::IoError::os(err);
}

// ---- the registry of live roots ---------------------------------------------

// The components of the absolute, lexically normal form of a path.
std::vector<std::string> components_of(const fs::path& path) {
  // A relative path is joined to the working directory. If that cannot be read, the path's own
  // components are used as they stand.
  fs::path absolute = path;
  if (!path.is_absolute()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec) absolute = cwd / path;
  }
  std::vector<std::string> out;
  // Normalisation is lexical: "/r/a/../b" gives ["/", "r", "b"]. The root directory counts as a
  // component, and a trailing slash's empty element is skipped.
  for (const fs::path& c : absolute.lexically_normal()) {
    if (c.empty() || c == ".") continue;
    out.push_back(c.native());
  }
  return out;
}

// `err` is the errno kept for a root whose directory failed to open, in which case `dir` is null.
struct Entry {
  std::uint64_t id;
  std::vector<std::string> components;
  std::shared_ptr<const File> dir;
  int err;
};

std::mutex REGISTRY_MU;
std::vector<Entry> REGISTRY;
// Root ids start at 1 and only grow, so each destructor removes exactly its own entry.
std::uint64_t NEXT_ROOT = 1;

// A path below a live root: the root's handle (or its error) and the path
// below it. The deepest root wins; among equal ones the first registered.
struct Below {
  std::shared_ptr<const File> dir;
  int err = 0;
  fs::path rel;
};

std::optional<Below> below_root(const fs::path& path) {
  std::lock_guard lock(REGISTRY_MU);
  if (REGISTRY.empty()) return std::nullopt;
  const std::vector<std::string> target = components_of(path);
  const Entry* best = nullptr;
  for (const Entry& e : REGISTRY) {
    // Strict "deeper than best" means the first registered root wins among equal depths. With
    // roots /a and /a/b, path /a/b/c picks /a/b with rel "c". A path equal to a root gets an empty
    // rel.
    if (e.components.size() > target.size() || (best && e.components.size() <= best->components.size())) continue;
    if (std::equal(e.components.begin(), e.components.end(), target.begin())) best = &e;
  }
  if (best == nullptr) return std::nullopt;
  Below out{best->dir, best->err, fs::path()};
  for (size_t i = best->components.size(); i < target.size(); ++i) out.rel /= target[i];
  return out;
}

IoResult<File> open_in(const Below& b, int flags) {
  // A root whose open failed answers every lookup with its stored errno.
  if (!b.dir) return std::unexpected(io::IoError::os(b.err));
  return open_below(*b.dir, b.rel, flags);
}

}  // namespace

// ---- opening below a handle ---------------------------------------------------

namespace detail {

IoResult<File> open_below_walk(const File& root, const fs::path& rel, int flags) {
  auto names = names_of(rel);
  if (!names) return std::unexpected(names.error());
  // An empty path reopens the root itself with the caller's flags.
  if (names->empty()) {
    const int fd = ::openat(root.fd(), ".", flags | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io::IoError::os(errno));
    return File(fd);
  }
  File step;
  int at = root.fd();
  for (size_t i = 0; i + 1 < names->size(); ++i) {
    const std::string& name = (*names)[i];
    // Intermediate directories are opened as `O_PATH` handles without following links, each one
    // becoming the base for the next name.
    const int fd = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(open_failure(errno, at, name));
    step = File(fd);
    at = step.fd();
  }
  const std::string& last = names->back();
  // Only the last name gets the caller's flags, still with `O_NOFOLLOW`.
  const int fd = ::openat(at, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(open_failure(errno, at, last));
  return File(fd);
}

}  // namespace detail

IoResult<File> open_below(const File& root, const fs::path& rel, int flags) {
  if (!openat2_missing.load(std::memory_order_relaxed)) {
    // Names are checked first, so ".." is refused with EXDEV before `openat2` and the walk ever
    // see it.
    if (auto names = names_of(rel); !names) return std::unexpected(names.error());
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // An empty path opens the root itself as ".".
    const char* p = rel.empty() ? "." : rel.c_str();
    // EAGAIN: a rename below the root raced the lookup; after a few the
    // walk, which cannot be raced that way, answers.
    for (int again = 0; again < 8;) {
      const long fd = ::syscall(SYS_openat2, root.fd(), p, &how, sizeof how);
      if (fd >= 0) return File(static_cast<int>(fd));
      // Interrupts are retried and do not count towards the eight EAGAIN tries.
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        ++again;
        continue;
      }
      // A filter that does not know the call answers ENOSYS or EPERM; the
      // walk gives the true answer then.
      if (errno == ENOSYS) {
        openat2_missing.store(true, std::memory_order_relaxed);
        break;
      }
      // EPERM may come from such a filter too; ENOTDIR is what a link in the
      // last place of a directory open gives: the walk tells a link from the rest.
      if (errno == EPERM || errno == ENOTDIR) break;
      // Any other error, such as ENOENT or ELOOP, is returned from `openat2` directly.
      return std::unexpected(io::IoError::os(errno));
    }
  }
  return detail::open_below_walk(root, rel, flags);
}

IoResult<struct stat> stat_below(const File& root, const fs::path& rel) {
  auto names = names_of(rel);
  if (!names) return std::unexpected(names.error());
  struct stat st {};
  // An empty path stats the root handle itself.
  if (names->empty()) {
    if (::fstat(root.fd(), &st) != 0) return std::unexpected(io::IoError::os(errno));
    return st;
  }
  fs::path parent;
  for (size_t i = 0; i + 1 < names->size(); ++i) parent /= (*names)[i];
  // "a/b/c" opens "a/b" through `open_below` and then stats "c" there without following it, so a
  // link is reported as a link.
  auto dir = open_below(root, parent, O_PATH | O_DIRECTORY);
  if (!dir) return std::unexpected(dir.error());
  if (::fstatat(dir->fd(), names->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(io::IoError::os(errno));
  return st;
}

// ---- roots -------------------------------------------------------------------------

Root::Root(Token, fs::path path, std::shared_ptr<const File> dir, int err)
    : path_(std::move(path)), dir_(std::move(dir)), err_(err) {
  // Components are worked out before the lock; the id is taken under it.
  Entry entry{0, components_of(path_), dir_, err_};
  std::lock_guard lock(REGISTRY_MU);
  id_ = entry.id = NEXT_ROOT++;
  REGISTRY.push_back(std::move(entry));
}

Root::~Root() {
  std::lock_guard lock(REGISTRY_MU);
  std::erase_if(REGISTRY, [&](const Entry& e) { return e.id == id_; });
}

namespace {

std::shared_ptr<const Root> make_root(const fs::path& path, IoResult<File> opened) {
  if (!opened) {
    // A failure with no OS code is stored as EACCES, so `dir()` always has an errno to report.
    const int err = opened.error().os_error() != 0 ? opened.error().os_error() : EACCES;
    return std::make_shared<const Root>(Root::Token{}, path, nullptr, err);
  }
  return std::make_shared<const Root>(Root::Token{}, path, std::make_shared<const File>(std::move(*opened)), 0);
}

}  // namespace

std::shared_ptr<const Root> Root::open(const fs::path& path) {
  // A root that lies below a live root is opened through that root's handle and is confined the
  // same way.
  if (auto below = below_root(path)) return make_root(path, open_in(*below, O_RDONLY | O_DIRECTORY));
  return named(path);
}

std::shared_ptr<const Root> Root::named(const fs::path& path) {
  // A plain `open`, which may pass through links on the way.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return make_root(path, fd >= 0 ? IoResult<File>(File(fd)) : std::unexpected(io::IoError::os(errno)));
}

IoResult<const File*> Root::dir() const {
  // The pointer stays valid for as long as this Root lives.
  if (!dir_) return std::unexpected(io::IoError::os(err_));
  return dir_.get();
}

// ---- opens by path ------------------------------------------------------------------

IoResult<File> open_file(const fs::path& path) {
  // An installed policy handles the open entirely, bypassing the registry.
  if (auto policy = io::current_policy()) return policy->open_file(path);
  IoResult<File> file = std::unexpected(io::IoError::os(EINVAL));
  if (auto below = below_root(path)) {
    // `O_NONBLOCK` keeps a read-only open of a FIFO from waiting before `require_regular` rejects
    // it.
    file = open_in(*below, O_RDONLY | O_NONBLOCK);
  } else {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    file = fd >= 0 ? IoResult<File>(File(fd)) : std::unexpected(io::IoError::os(errno));
  }
  if (!file) return std::unexpected(file.error());
  return io::detail::require_regular(std::move(*file), kInputRegular);
}

IoResult<File> open_dir(const fs::path& path) {
  if (auto below = below_root(path)) return open_in(*below, O_RDONLY | O_DIRECTORY);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io::IoError::os(errno));
  return File(fd);
}

IoResult<struct stat> lstat(const fs::path& path) {
  if (auto below = below_root(path)) {
    // Below a root, the stat goes through the root's handle; a failed root returns its stored
    // errno.
    if (!below->dir) return std::unexpected(io::IoError::os(below->err));
    return stat_below(*below->dir, below->rel);
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(io::IoError::os(errno));
  return st;
}

bool refused(const io::IoError& error) {
  // True for a link refusal (ELOOP) or a permission-denied error that carries no OS code.
  return error.os_error() == ELOOP || (error.os_error() == 0 && error.kind() == std::errc::permission_denied);
}

IoResult<std::vector<std::string>> list(const File& dir) {
  // Reopens "." so that `fdopendir` owns a new descriptor and the caller's `dir` stays open.
  const int fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io::IoError::os(errno));
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(io::IoError::os(err));
  }
  std::vector<std::string> names;
  for (;;) {
    // errno is cleared so that a null from `readdir` can be told apart: end of listing or error.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      const int err = errno;
      ::closedir(listing);
      if (err != 0) return std::unexpected(io::IoError::os(err));
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  // Names are sorted bytewise, so the order does not depend on how the directory stores its
  // entries.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quorvex::root_policy::inputs

#include "root_policy/io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "paths.hpp"
#include "root_policy/root_policy.hpp"

namespace quorvex::root_policy::io {

namespace fs = std::filesystem;

namespace {

namespace text {
constexpr const char* kOutputSymlink = "refusing output symlink";
constexpr const char* kTooManyTemporary = "too many temporary files exist";
constexpr const char* kTemporaryQuota = "temporary name quota exhausted";
constexpr const char* kIndexFilename = "index requires a filename";
constexpr const char* kLockRegular = "index lock must be a regular file";
constexpr const char* kIndexRegular = "index must be a regular file";
constexpr const char* kInputRegular = "input must be a regular file";
constexpr const char* kOutputRegular = "output must be a regular file";
constexpr const char* kOutputFilename = "output requires a filename";
}  // namespace text

constexpr const char* kLockName = ".quorvex-index.lock";
constexpr int kDirectNames = 65536;
constexpr int kReplaceNames = 128;

thread_local std::shared_ptr<const RootPolicy> POLICY;
std::atomic<std::uint64_t> NEXT{0};

std::string os_text(int err) { return std::system_category().message(err); }

// An OS error whose text names the path concerned.
IoError at_path(int err, const fs::path& path) {
  return IoError::custom(static_cast<std::errc>(err), os_text(err) + " at path " + quoted(path));
}


// ---- writes the machine refused ------------------------------------------------

// The components of a lexically normal path, without "." and empty ones.
std::vector<std::string> components_of(const fs::path& path);

struct WatchEntry {
  std::uint64_t id;
  std::vector<std::string> root;
  std::optional<WriteFailure> first;
};

std::mutex WATCH_MU;
std::vector<WatchEntry> WATCHES;
std::atomic<std::size_t> WATCH_COUNT{0};
std::atomic<std::uint64_t> NEXT_WATCH{1};

// What a write in progress on this thread makes: a failure of any of its
// steps (the temporary sibling's among them) is named by it.
struct Target {
  const fs::path* path = nullptr;
  int dir = -1;
  const char* name = nullptr;
};
thread_local const Target* NAMING = nullptr;

class Naming {
 public:
  explicit Naming(const Target& target) : previous_(NAMING) { NAMING = &target; }
  ~Naming() { NAMING = previous_; }
  Naming(const Naming&) = delete;
  Naming& operator=(const Naming&) = delete;

 private:
  const Target* previous_;
};

bool watched(int err) { return WATCH_COUNT.load(std::memory_order_acquire) > 0 && is_machine_error(err); }

// The path the system gives for an open descriptor.
fs::path fd_path(int fd) {
  std::error_code ec;
  fs::path p = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(fd), ec);
  return ec ? fs::path() : p;
}

fs::path target_path(const Target& t) {
  if (t.path != nullptr) return *t.path;
  return fd_path(t.dir) / t.name;
}

void note_path(int err, const fs::path& named) {
  if (!watched(err) || named.empty()) return;
  std::error_code ec;
  const fs::path path = named.is_absolute() ? named : fs::absolute(named, ec);
  const std::vector<std::string> parts = components_of(path);
  std::lock_guard lock(WATCH_MU);
  for (WatchEntry& w : WATCHES) {
    if (w.first || w.root.size() > parts.size()) continue;
    if (std::equal(w.root.begin(), w.root.end(), parts.begin())) w.first = WriteFailure{path.lexically_normal(), err};
  }
}

// A failed step on the descriptor `fd`, named by the write in progress when
// there is one.
void note_fd(int err, int fd) {
  if (!watched(err)) return;
  note_path(err, NAMING != nullptr ? target_path(*NAMING) : fd_path(fd));
}

// A failed creation of `name` in the directory `dir`.
void note_at(int err, int dir, const char* name) {
  if (!watched(err)) return;
  note_path(err, NAMING != nullptr ? target_path(*NAMING) : (dir == AT_FDCWD ? fs::path(name) : fd_path(dir) / name));
}

IoStatus sync(int fd) {
  if (::fsync(fd) != 0) {
    const int err = errno;
    note_fd(err, fd);
    return std::unexpected(IoError::os(err));
  }
  return {};
}

IoResult<struct stat> stat_of(const File& f) {
  struct stat st {};
  if (::fstat(f.fd(), &st) != 0) return std::unexpected(IoError::os(errno));
  return st;
}

char random_alnum() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (;;) {
    unsigned char b = 0;
    if (::getrandom(&b, 1, 0) != 1) {
      thread_local std::mt19937 fallback{std::random_device{}()};
      b = static_cast<unsigned char>(fallback());
    }
    // 248 = 4 * 62: the bytes above it would favour the first letters.
    if (b < 248) return kAlphabet[b % kAlphabet.size()];
  }
}

fs::path parent_or_dot(const fs::path& path) {
  auto dir = paths::parent(path).value_or(fs::path());
  return dir.empty() ? fs::path(".") : dir;
}

IoStatus create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    note_path(ec.value(), dir);
    return std::unexpected(IoError::os(ec.value()));
  }
  return {};
}

void run_before_rename() {
  if (detail::before_rename) detail::before_rename();
}

// Gives the temporary file the permission bits `mode` exactly (the umask
// left out), when asked.
IoStatus keep_mode(int fd, std::optional<mode_t> mode) {
  if (mode && ::fchmod(fd, *mode) != 0) return std::unexpected(IoError::os(errno));
  return {};
}

IoStatus write_direct(const fs::path& path, std::span<const std::uint8_t> bytes, std::optional<mode_t> mode = {}) {
  const fs::path dir = parent_or_dot(path);
  if (auto made = create_dirs(dir); !made) return made;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::unexpected(denied(text::kOutputSymlink));
  const Target target{&path};
  const Naming naming(target);

  File tmp;
  fs::path tmp_path;
  for (int attempt = 0; attempt < kDirectNames && !tmp.is_open(); ++attempt) {
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name.push_back(random_alnum());
    tmp_path = dir / name;
    const int fd = ::open(tmp_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      tmp = File(fd);
    } else if (errno != EEXIST) {
      const int err = errno;
      note_path(err, path);
      return std::unexpected(at_path(err, tmp_path));
    }
  }
  if (!tmp.is_open()) return std::unexpected(IoError::custom(std::errc::file_exists, text::kTooManyTemporary));

  auto fail = [&](IoError e) -> IoStatus {
    tmp.close();
    ::unlink(tmp_path.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto m = keep_mode(tmp.fd(), mode); !m) return fail(m.error());
  if (auto w = write_all(tmp.fd(), bytes); !w) {
    return fail(at_path(w.error().os_error(), tmp_path));
  }
  if (auto s = sync(tmp.fd()); !s) return fail(s.error());
  tmp.close();
  run_before_rename();
  if (::rename(tmp_path.c_str(), path.c_str()) != 0) {
    const int err = errno;
    note_path(err, path);
    return fail(IoError::os(err));
  }
  return {};
}

// ---- confined output directories --------------------------------------------

// The components of a lexically normal path, without "." and empty ones.
std::vector<std::string> components_of(const fs::path& path) {
  std::vector<std::string> out;
  for (const fs::path& c : path.lexically_normal()) {
    if (c.empty() || c == ".") continue;
    out.push_back(c.native());
  }
  return out;
}

struct ScopeEntry {
  std::uint64_t id;
  std::vector<std::string> root;
  std::shared_ptr<const File> dir;
};

std::mutex SCOPES_MU;
std::vector<ScopeEntry> SCOPES;
std::atomic<std::uint64_t> NEXT_SCOPE{1};

// A path below the root of a live scope: the root's handle and the
// components below it. The deepest root wins; among equal roots the one
// registered first.
struct Confined {
  std::shared_ptr<const File> dir;
  std::vector<std::string> rel;
};

std::optional<Confined> confined(const fs::path& path) {
  std::lock_guard lock(SCOPES_MU);
  if (SCOPES.empty()) return std::nullopt;
  const std::vector<std::string> target = components_of(path);
  const ScopeEntry* best = nullptr;
  for (const ScopeEntry& e : SCOPES) {
    if (e.root.size() > target.size() || (best && e.root.size() <= best->root.size())) continue;
    if (std::equal(e.root.begin(), e.root.end(), target.begin())) best = &e;
  }
  if (!best) return std::nullopt;
  return Confined{best->dir, std::vector<std::string>(target.begin() + static_cast<std::ptrdiff_t>(best->root.size()),
                                                      target.end())};
}

bool is_link_at(int at, const char* name) {
  struct stat st {};
  return ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The directory below `root` named by `names`, each opened without following
// a link and created first when `create` is set.
IoResult<File> walk_dirs(const File& root, std::span<const std::string> names, bool create) {
  File step;
  int at = root.fd();
  if (names.empty()) {
    const int fd = ::fcntl(root.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(IoError::os(errno));
    return File(fd);
  }
  for (const std::string& name : names) {
    if (name == "..") return std::unexpected(IoError::os(EXDEV));
    if (create && ::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) {
      const int err = errno;
      note_at(err, at, name.c_str());
      return std::unexpected(IoError::os(err));
    }
    const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (is_link_at(at, name.c_str())) return std::unexpected(denied(text::kOutputSymlink));
      return std::unexpected(IoError::os(err));
    }
    step = File(fd);
    at = step.fd();
  }
  return step;
}

// The new file `name` in `at`, created exclusively without following a link
// after an earlier regular file there is removed.
IoResult<File> create_at(int at, const char* name) {
  struct stat st {};
  if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return std::unexpected(denied(text::kOutputSymlink));
    if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::os(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(denied(text::kOutputRegular));
    if (::unlinkat(at, name, 0) != 0 && errno != ENOENT) return std::unexpected(IoError::os(errno));
  }
  const int fd = ::openat(at, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    if (is_link_at(at, name)) return std::unexpected(denied(text::kOutputSymlink));
    note_at(err, at, name);
    return std::unexpected(IoError::os(err));
  }
  return File(fd);
}

// `write` below a scope's root: the same steps as the direct path, each
// relative to the opened parent directory.
IoStatus write_confined(const Confined& c, const fs::path& path, std::span<const std::uint8_t> bytes,
                        std::optional<mode_t> mode = {}) {
  const std::string& name = c.rel.back();
  auto dir = walk_dirs(*c.dir, std::span(c.rel).first(c.rel.size() - 1), true);
  if (!dir) return std::unexpected(dir.error());
  if (is_link_at(dir->fd(), name.c_str())) return std::unexpected(denied(text::kOutputSymlink));
  const Target target{&path};
  const Naming naming(target);

  const fs::path parent = parent_or_dot(path);
  File tmp;
  std::string tmp_name;
  for (int attempt = 0; attempt < kDirectNames && !tmp.is_open(); ++attempt) {
    tmp_name = ".tmp";
    for (int i = 0; i < 6; ++i) tmp_name.push_back(random_alnum());
    const int fd = ::openat(dir->fd(), tmp_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      tmp = File(fd);
    } else if (errno != EEXIST) {
      const int err = errno;
      note_path(err, path);
      return std::unexpected(at_path(err, parent / tmp_name));
    }
  }
  if (!tmp.is_open()) return std::unexpected(IoError::custom(std::errc::file_exists, text::kTooManyTemporary));

  auto fail = [&](IoError e) -> IoStatus {
    tmp.close();
    ::unlinkat(dir->fd(), tmp_name.c_str(), 0);
    return std::unexpected(std::move(e));
  };
  if (auto m = keep_mode(tmp.fd(), mode); !m) return fail(m.error());
  if (auto w = write_all(tmp.fd(), bytes); !w) return fail(at_path(w.error().os_error(), parent / tmp_name));
  if (auto s = sync(tmp.fd()); !s) return fail(s.error());
  tmp.close();
  run_before_rename();
  if (::renameat(dir->fd(), tmp_name.c_str(), dir->fd(), name.c_str()) != 0) {
    const int err = errno;
    note_path(err, path);
    return fail(IoError::os(err));
  }
  return {};
}

}  // namespace

// A path inside a message: double quotes, with backslash escapes for quotes,
// backslashes and control characters, and \xNN for bytes that are not UTF-8.
std::string quoted(const fs::path& path) {
  const std::string& raw = path.native();
  std::string out = "\"";
  size_t i = 0;
  while (i < raw.size()) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c >= 0x80) {
      // Take one UTF-8 sequence if it is valid, else escape the single byte.
      const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      const std::string_view seq(raw.data() + i, std::min(len, raw.size() - i));
      if (len > 1 && seq.size() == len && paths::lossy_utf8(seq) == seq) {
        out.append(seq);
        i += len;
      } else {
        out += fmt::format("\\x{:02x}", c);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  out += '"';
  return out;
}

IoStatus write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      note_fd(err, fd);
      return std::unexpected(IoError::os(err));
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

IoStatus write_all(int fd, std::string_view bytes) {
  return write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// ---- IoError ------------------------------------------------------------------

IoError IoError::os(int err) { return IoError(static_cast<std::errc>(err), err, {}); }

IoError IoError::custom(std::errc kind, std::string text) { return IoError(kind, 0, std::move(text)); }

std::string IoError::message() const { return os_ != 0 ? os_text(os_) : text_; }

IoError denied(const Error& error) { return denied(error.to_string()); }

IoError denied(std::string text) { return IoError::custom(std::errc::permission_denied, std::move(text)); }

// ---- File ---------------------------------------------------------------------

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

int File::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

IoStatus File::close() {
  if (fd_ < 0) return {};
  const int rc = ::close(release());
  if (rc != 0 && errno != EINTR) return std::unexpected(IoError::os(errno));
  return {};
}

IoResult<size_t> File::read_some(std::span<std::uint8_t> buf) const {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::os(errno));
  }
}

IoStatus File::read_up_to(Bytes& out, std::uint64_t max) const {
  constexpr size_t kChunk = 64 * 1024;
  std::uint64_t left = max;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(left, kChunk));
    const size_t at = out.size();
    out.resize(at + want);
    auto n = read_some(std::span(out).subspan(at, want));
    if (!n) {
      out.resize(at);
      return std::unexpected(n.error());
    }
    out.resize(at + *n);
    if (*n == 0) break;
    left -= *n;
  }
  return {};
}

IoStatus File::read_to_end(Bytes& out) const { return read_up_to(out, UINT64_MAX); }

IoStatus File::write_all(std::span<const std::uint8_t> bytes) const { return io::write_all(fd_, bytes); }

// ---- operations ----------------------------------------------------------------

IoResult<File> open_file(const fs::path& path) {
  if (auto policy = current_policy()) return policy->open_file(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::os(errno));
  return detail::require_regular(File(fd), text::kInputRegular);
}

IoResult<File> open_file_nofollow(const fs::path& path) {
  if (auto policy = current_policy()) return policy->open_file(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::os(errno));
  return detail::require_regular(File(fd), text::kInputRegular);
}

IoResult<Bytes> read(const fs::path& path) {
  auto f = open_file(path);
  if (!f) return std::unexpected(f.error());
  Bytes out;
  if (auto r = f->read_to_end(out); !r) return std::unexpected(r.error());
  return out;
}

IoResult<Bytes> read_bounded(const fs::path& path, std::uint64_t limit) {
  auto f = open_file(path);
  if (!f) return std::unexpected(f.error());
  Bytes out;
  const std::uint64_t max = limit == UINT64_MAX ? limit : limit + 1;
  if (auto r = f->read_up_to(out, max); !r) return std::unexpected(r.error());
  return out;
}

IoStatus write(const fs::path& path, std::span<const std::uint8_t> bytes) {
  if (auto policy = current_policy()) return policy->write_file(path, bytes);
  if (auto c = confined(path); c && !c->rel.empty()) return write_confined(*c, path, bytes);
  return write_direct(path, bytes);
}

IoStatus write(const fs::path& path, std::string_view bytes) {
  return write(path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

IoStatus atomic_replace(const File& dir, std::string_view name, std::span<const std::uint8_t> bytes) {
  const std::string target(name);
  const Target named{nullptr, dir.fd(), target.c_str()};
  const Naming naming(named);
  File tmp;
  std::string tmp_name;
  for (int attempt = 0; attempt < kReplaceNames && !tmp.is_open(); ++attempt) {
    tmp_name = fmt::format(".quorvex-tmp-{}-{}", ::getpid(), NEXT.fetch_add(1, std::memory_order_relaxed));
    const int fd = ::openat(dir.fd(), tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      tmp = File(fd);
    } else if (errno != EEXIST) {
      const int err = errno;
      note_at(err, dir.fd(), target.c_str());
      return std::unexpected(IoError::os(err));
    }
  }
  if (!tmp.is_open()) return std::unexpected(IoError::custom(std::errc::file_exists, text::kTemporaryQuota));

  auto fail = [&](IoError e) -> IoStatus {
    tmp.close();
    ::unlinkat(dir.fd(), tmp_name.c_str(), 0);
    return std::unexpected(std::move(e));
  };
  if (auto w = write_all(tmp.fd(), bytes); !w) return fail(w.error());
  if (auto s = sync(tmp.fd()); !s) return fail(s.error());
  if (auto c = tmp.close(); !c) return fail(c.error());
  run_before_rename();
  if (::renameat(dir.fd(), tmp_name.c_str(), dir.fd(), target.c_str()) != 0) {
    const int err = errno;
    note_at(err, dir.fd(), target.c_str());
    return fail(IoError::os(err));
  }
  return {};
}

IoStatus append(const fs::path& path, std::span<const std::uint8_t> bytes) {
  File dir;
  std::string name;
  if (auto policy = current_policy()) {
    auto parent = policy->output_parent(path);
    if (!parent) return std::unexpected(parent.error());
    dir = std::move(parent->first);
    name = std::move(parent->second);
  } else if (auto c = confined(path); c && !c->rel.empty()) {
    // Below a scope's root the index's folders are made and opened from the
    // root's handle, never through a link.
    auto opened = walk_dirs(*c->dir, std::span(c->rel).first(c->rel.size() - 1), true);
    if (!opened) return std::unexpected(opened.error());
    dir = std::move(*opened);
    name = c->rel.back();
  } else {
    const fs::path parent = parent_or_dot(path);
    if (auto made = create_dirs(parent); !made) return made;
    auto opened = open_directory(parent);
    if (!opened) return std::unexpected(opened.error());
    dir = std::move(*opened);
    auto file = paths::file_name(path);
    if (!file) return std::unexpected(denied(text::kIndexFilename));
    name = std::move(*file);
  }

  // Non-blocking, so that a named pipe at the lock path cannot hang the open.
  const int lock_fd = ::openat(dir.fd(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (lock_fd < 0) {
    // A directory or a socket fails the open itself.
    if (errno == EISDIR || errno == ENXIO) return std::unexpected(denied(text::kLockRegular));
    const int err = errno;
    note_at(err, dir.fd(), kLockName);
    return std::unexpected(IoError::os(err));
  }
  File lock(lock_fd);
  auto lock_st = stat_of(lock);
  if (!lock_st) return std::unexpected(lock_st.error());
  if (!S_ISREG(lock_st->st_mode)) return std::unexpected(denied(text::kLockRegular));
  while (::flock(lock.fd(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::os(errno));
  }

  Bytes content;
  const int index_fd = ::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (index_fd >= 0) {
    File index(index_fd);
    auto st = stat_of(index);
    if (!st) return std::unexpected(st.error());
    if (!S_ISREG(st->st_mode)) return std::unexpected(denied(text::kIndexRegular));
    content.reserve(static_cast<size_t>(st->st_size) + bytes.size());
    if (auto r = index.read_to_end(content); !r) return std::unexpected(r.error());
  } else if (errno == ENXIO) {
    return std::unexpected(denied(text::kIndexRegular));
  } else if (errno != ENOENT) {
    return std::unexpected(IoError::os(errno));
  }
  content.insert(content.end(), bytes.begin(), bytes.end());
  return atomic_replace(dir, name, content);
  // `lock` closes here and releases the lock, then `dir`.
}

IoStatus append(const fs::path& path, std::string_view bytes) {
  return append(path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

IoResult<File> open_directory(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::os(errno));
  return File(fd);
}

// ---- confined output directories ----------------------------------------------

OutputScope::OutputScope(fs::path root, File dir) : id_(NEXT_SCOPE.fetch_add(1, std::memory_order_relaxed)) {
  ScopeEntry entry{id_, components_of(root), std::make_shared<const File>(std::move(dir))};
  std::lock_guard lock(SCOPES_MU);
  SCOPES.push_back(std::move(entry));
}

OutputScope::~OutputScope() {
  std::lock_guard lock(SCOPES_MU);
  std::erase_if(SCOPES, [&](const ScopeEntry& e) { return e.id == id_; });
}

IoResult<File> open_output_root(const fs::path& path) {
  if (auto c = confined(path)) return walk_dirs(*c->dir, c->rel, false);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (is_link_at(AT_FDCWD, path.c_str())) return std::unexpected(denied(text::kOutputSymlink));
    return std::unexpected(IoError::os(err));
  }
  return File(fd);
}

IoResult<std::pair<File, std::string>> open_output_parent(const fs::path& path) {
  auto name = paths::file_name(path);
  if (!name) return std::unexpected(denied(text::kOutputFilename));
  if (auto c = confined(path); c && !c->rel.empty()) {
    auto dir = walk_dirs(*c->dir, std::span(c->rel).first(c->rel.size() - 1), false);
    if (!dir) return std::unexpected(dir.error());
    return std::pair{std::move(*dir), std::move(*name)};
  }
  auto dir = open_directory(parent_or_dot(path));
  if (!dir) return std::unexpected(dir.error());
  return std::pair{std::move(*dir), std::move(*name)};
}

IoStatus make_output_dirs(const fs::path& dir) {
  if (auto c = confined(dir)) {
    auto made = walk_dirs(*c->dir, c->rel, true);
    if (!made) return std::unexpected(made.error());
    return {};
  }
  return create_dirs(dir);
}

IoResult<File> create_output(const fs::path& path) {
  if (auto c = confined(path); c && !c->rel.empty()) {
    auto dir = walk_dirs(*c->dir, std::span(c->rel).first(c->rel.size() - 1), false);
    if (!dir) return std::unexpected(dir.error());
    return create_at(dir->fd(), c->rel.back().c_str());
  }
  return create_at(AT_FDCWD, path.c_str());
}

IoResult<File> create_new_output(const fs::path& path) {
  auto parent = open_output_parent(path);
  if (!parent) return std::unexpected(parent.error());
  const int at = parent->first.fd();
  const char* name = parent->second.c_str();
  const int fd = ::openat(at, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    if (is_link_at(at, name)) return std::unexpected(denied(text::kOutputSymlink));
    note_at(err, at, name);
    return std::unexpected(IoError::os(err));
  }
  return File(fd);
}

IoStatus write_output(const fs::path& path, std::span<const std::uint8_t> bytes) {
  auto parent = open_output_parent(path);
  if (!parent) return std::unexpected(parent.error());
  const int at = parent->first.fd();
  const char* name = parent->second.c_str();
  struct stat st {};
  if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return std::unexpected(denied(text::kOutputSymlink));
    if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::os(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(denied(text::kOutputRegular));
    // An earlier file is replaced through a temporary sibling and a rename,
    // so that a writer stopped at any moment leaves the old file or the new.
    const mode_t mode = st.st_mode & 0777;
    if (auto c = confined(path); c && !c->rel.empty()) return write_confined(*c, path, bytes, mode);
    return write_direct(path, bytes, mode);
  }
  auto file = create_at(at, name);
  if (!file) return std::unexpected(file.error());
  if (auto w = file->write_all(bytes); !w) return w;
  return file->close();
}

// ---- writes the machine refused ------------------------------------------------

bool is_machine_error(int err) {
  return err == ENOSPC || err == EDQUOT || err == EROFS || err == EIO || err == EFBIG;
}

WriteWatch::WriteWatch(const fs::path& root) : id_(NEXT_WATCH.fetch_add(1, std::memory_order_relaxed)) {
  std::error_code ec;
  const fs::path absolute = root.is_absolute() ? root : fs::absolute(root, ec);
  std::lock_guard lock(WATCH_MU);
  WATCHES.push_back(WatchEntry{id_, components_of(absolute), std::nullopt});
  WATCH_COUNT.fetch_add(1, std::memory_order_release);
}

WriteWatch::~WriteWatch() {
  std::lock_guard lock(WATCH_MU);
  std::erase_if(WATCHES, [&](const WatchEntry& w) { return w.id == id_; });
  WATCH_COUNT.fetch_sub(1, std::memory_order_release);
}

std::optional<WriteFailure> WriteWatch::first() const {
  std::lock_guard lock(WATCH_MU);
  for (const WatchEntry& w : WATCHES)
    if (w.id == id_) return w.first;
  return std::nullopt;
}

// ---- clearing what an interrupted writer left ----------------------------------

bool is_temporary_name(std::string_view name) {
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  const auto digits = [](std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (name.size() == 10 && name.starts_with(".tmp")) return std::all_of(name.begin() + 4, name.end(), alnum);
  constexpr std::string_view kReplacePrefix = ".quorvex-tmp-";
  if (!name.starts_with(kReplacePrefix)) return false;
  const std::string_view rest = name.substr(kReplacePrefix.size());
  const size_t dash = rest.find('-');
  return dash != std::string_view::npos && digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
}

IoResult<std::vector<std::string>> entry_names(const File& dir) {
  const int fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::os(errno));
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(IoError::os(err));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(listing);
  if (err != 0) return std::unexpected(IoError::os(err));
  std::sort(names.begin(), names.end());
  return names;
}

IoResult<File> open_subdirectory(const File& dir, const std::string& name) {
  return walk_dirs(dir, std::span(&name, 1), false);
}

IoResult<Bytes> read_at(const File& dir, const std::string& name, std::uint64_t limit) {
  const int fd = ::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::os(errno));
  auto file = detail::require_regular(File(fd), text::kInputRegular);
  if (!file) return std::unexpected(file.error());
  Bytes out;
  if (auto r = file->read_up_to(out, limit == UINT64_MAX ? limit : limit + 1); !r) return std::unexpected(r.error());
  return out;
}

namespace {

// Folders deeper than this below a cleared folder are left as they are.
constexpr int kClearDepth = 128;

void remove_temporaries_in(const File& dir, bool below, int depth) {
  auto names = entry_names(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    struct stat st {};
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && is_temporary_name(name)) {
      ::unlinkat(dir.fd(), name.c_str(), 0);
    } else if (S_ISDIR(st.st_mode) && below && depth < kClearDepth) {
      if (auto sub = open_subdirectory(dir, name)) remove_temporaries_in(*sub, below, depth + 1);
    }
  }
}

IoStatus remove_tree_in(const File& dir, const std::string& name, int depth) {
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(IoError::os(errno));
  if (S_ISDIR(st.st_mode)) {
    if (depth >= kClearDepth) return std::unexpected(IoError::os(ENOTEMPTY));
    auto sub = open_subdirectory(dir, name);
    if (!sub) return std::unexpected(sub.error());
    auto names = entry_names(*sub);
    if (!names) return std::unexpected(names.error());
    for (const std::string& entry : *names)
      if (auto removed = remove_tree_in(*sub, entry, depth + 1); !removed) return removed;
    if (::unlinkat(dir.fd(), name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(IoError::os(errno));
    return {};
  }
  if (::unlinkat(dir.fd(), name.c_str(), 0) != 0) return std::unexpected(IoError::os(errno));
  return {};
}

}  // namespace

void remove_temporaries(const File& dir, bool below) { remove_temporaries_in(dir, below, 0); }

IoStatus remove_tree_at(const File& dir, const std::string& name) { return remove_tree_in(dir, name, 0); }

IoStatus remove_output(const fs::path& path) {
  if (auto c = confined(path); c && !c->rel.empty()) {
    auto dir = walk_dirs(*c->dir, std::span(c->rel).first(c->rel.size() - 1), false);
    if (!dir) return dir.error().os_error() == ENOENT ? IoStatus{} : IoStatus(std::unexpected(dir.error()));
    struct stat st {};
    if (::fstatat(dir->fd(), c->rel.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    return remove_tree_at(*dir, c->rel.back());
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return std::unexpected(IoError::os(ec.value()));
  return {};
}

// ---- policy slot ----------------------------------------------------------------

std::shared_ptr<const RootPolicy> current_policy() { return POLICY; }

PolicyScope::PolicyScope(std::shared_ptr<const RootPolicy> policy) : previous_(std::move(POLICY)) {
  POLICY = std::move(policy);
}

PolicyScope::~PolicyScope() { POLICY = std::move(previous_); }

// ---- confined open -----------------------------------------------------------------

namespace detail {

void (*before_rename)() = nullptr;

IoResult<File> require_regular(File f, const char* refusal) {
  auto st = stat_of(f);
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode)) return std::unexpected(denied(refusal));
  const int fl = ::fcntl(f.fd(), F_GETFL);
  if (fl >= 0 && (fl & O_NONBLOCK)) ::fcntl(f.fd(), F_SETFL, fl & ~O_NONBLOCK);
  return f;
}

std::uint64_t peek_temp_counter() { return NEXT.load(std::memory_order_relaxed); }

namespace {
std::atomic<bool> openat2_missing{false};
}

IoResult<File> open_beneath_walk(const File& dir, const fs::path& rel, int flags, unsigned mode) {
  const auto parts = paths::components(rel);
  std::vector<const std::string*> names;
  for (const auto& c : parts) {
    if (c.kind == paths::ComponentKind::CurDir) continue;
    // What RESOLVE_BENEATH refuses: a path that starts at the root or climbs.
    if (c.kind != paths::ComponentKind::Normal) return std::unexpected(IoError::os(EXDEV));
    names.push_back(&c.text);
  }
  if (names.empty()) {
    const int fd = ::openat(dir.fd(), ".", flags | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(IoError::os(errno));
    return File(fd);
  }
  File step;
  int at = dir.fd();
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    const int fd = ::openat(at, names[i]->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::os(errno));
    step = File(fd);
    at = step.fd();
  }
  const int fd = ::openat(at, names.back()->c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(IoError::os(errno));
  return File(fd);
}

IoResult<File> open_beneath(const File& dir, const fs::path& rel, int flags, unsigned mode) {
  if (!openat2_missing.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const char* p = rel.empty() ? "." : rel.c_str();
    for (;;) {
      const long fd = ::syscall(SYS_openat2, dir.fd(), p, &how, sizeof how);
      if (fd >= 0) return File(static_cast<int>(fd));
      if (errno == EINTR) continue;
      if (errno != ENOSYS) return std::unexpected(IoError::os(errno));
      openat2_missing.store(true, std::memory_order_relaxed);
      break;
    }
  }
  return open_beneath_walk(dir, rel, flags, mode);
}

}  // namespace detail

}  // namespace quorvex::root_policy::io

// File operations shared by the batch runner: bounded reads, atomic
// replacement, HTML escaping and streamed digests.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <utility>
#include <random>

#include "threads.hpp"

#include "batch/batch.hpp"
#include "batch/files.hpp"
#include "localized.hpp"
#include "paths.hpp"
#include "render/html.hpp"
#include "root_policy/inputs.hpp"
#include "root_policy/io.hpp"

namespace quorvex::batch {

namespace {

constexpr std::size_t kChunk = 65536;

// Owns one descriptor and closes it when destroyed, unless release has handed it over; -1 means
// nothing is owned. executable_hash uses it so every early return closes the file.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};


}  // namespace

Error io(std::error_code ec) { return Error::io("batch IO", ec); }
Error io_errno(int err) { return Error::io_errno("batch IO", err); }
Error write_failed(const fs::path& path, int err) {
  return Error::io("batch IO", fmt::format("{} at path {}", std::strerror(err), root_policy::io::quoted(path)), err);
}

// Six characters drawn from the 62 letters and digits. The generator is per thread and seeded from
// random_device mixed with the process id (in the high 32 bits) and the address of that thread's
// generator, so threads and processes draw different names. sizeof(alphabet) counts the
// terminating NUL, so the highest index picked is sizeof - 2 = 61.
std::string random_suffix() {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}() ^
                                   (static_cast<std::uint64_t>(::getpid()) << 32) ^
                                   reinterpret_cast<std::uintptr_t>(&rng)};
  std::string out(6, ' ');
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(alphabet) - 2);
  for (char& c : out) c = alphabet[pick(rng)];
  return out;
}

namespace {

constexpr std::string_view kOutputSymlink = "refusing output symlink";

SysResult<TempFile> create_temp(int dir, int owned);

}  // namespace

SysResult<File> open_dir(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return File(fd);
}

SysResult<File> open_dir_at(const File& dir, const std::string& name) {
  const int fd = ::openat(dir.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return File(fd);
}

// O_EXCL with O_NOFOLLOW never opens an existing name or a link. On EEXIST or ELOOP the name is
// inspected without following: a link there gives the "refusing output symlink" error, and
// anything else gives the system error. Close failures are reported as well as write failures.
Status create_file_at(const File& dir, const std::string& name, std::string_view bytes) {
  const int fd = ::openat(dir.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if ((err == EEXIST || err == ELOOP) && ::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
      return fail(Error::io("batch IO", std::string(kOutputSymlink)));
    return fail(io_errno(err));
  }
  File file(fd);
  if (auto w = root_policy::io::write_all(file.fd(), bytes); !w) return fail(io_errno(w.error().os_error()));
  if (auto c = file.close(); !c) return fail(io_errno(c.error().os_error()));
  return {};
}

// release moves the directory descriptor into create_temp, which from then on owns it: it closes
// it on failure or hands it to the TempFile.
SysResult<TempFile> TempFile::create(const fs::path& dir) {
  auto opened = open_dir(dir);
  if (!opened) return std::unexpected(opened.error());
  const int d = opened->release();
  return create_temp(d, d);
}

// The directory is duplicated (close-on-exec), so the TempFile owns its own descriptor and the
// caller's File stays open and unaffected.
SysResult<TempFile> TempFile::create_in(const File& dir) {
  const int d = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
  if (d < 0) return std::unexpected(errno);
  return create_temp(d, d);
}

namespace {

// Up to 128 random names are tried; only EEXIST leads to another try. Any other error closes the
// owned directory and returns that errno, and 128 collisions in a row return EEXIST.
SysResult<TempFile> create_temp(int dir, int owned) {
  for (int attempt = 0; attempt < 128; ++attempt) {
    std::string name = ".tmp" + random_suffix();
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return TempFile::adopt(owned, std::move(name), fd);
    if (errno != EEXIST) {
      const int err = errno;
      ::close(owned);
      return std::unexpected(err);
    }
  }
  ::close(owned);
  return std::unexpected(EEXIST);
}

}  // namespace

// The source is left with -1 descriptors and an empty name, so its destructor neither closes nor
// unlinks anything.
TempFile::TempFile(TempFile&& o) noexcept
    : dir_(std::exchange(o.dir_, -1)), name_(std::move(o.name_)), fd_(std::exchange(o.fd_, -1)) {
  o.name_.clear();
}

// A temporary file that was never persisted is unlinked here, so a failed write or rename leaves
// no .tmp file behind.
TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (dir_ >= 0) {
    if (!name_.empty()) ::unlinkat(dir_, name_.c_str(), 0);
    ::close(dir_);
  }
}

// fd_ is set to -1 before close, so the destructor never closes it a second time, even when close
// fails. The name stays, so the file can still be persisted or removed.
SysResult<> TempFile::write(std::string_view bytes, bool sync) {
  if (auto w = root_policy::io::write_all(fd_, bytes); !w) return std::unexpected(w.error().os_error());
  if (sync && ::fsync(fd_) != 0) return std::unexpected(errno);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return std::unexpected(errno);
  return {};
}

// Must follow write, because it renames or links by name through dir_. Clearing name_ afterwards
// stops the destructor from unlinking a name that is now gone or belongs to the target.
SysResult<> TempFile::persist(const std::string& target, bool replace_existing) {
  if (replace_existing) {
    // A rename replaces whatever name is there (a planted link included) and never follows it.
    if (::renameat(dir_, name_.c_str(), dir_, target.c_str()) != 0) return std::unexpected(errno);
  } else {
    // A hard link refuses an existing target; the temporary name goes afterwards.
    if (::linkat(dir_, name_.c_str(), dir_, target.c_str(), 0) != 0) return std::unexpected(errno);
    ::unlinkat(dir_, name_.c_str(), 0);
  }
  name_.clear();
  return {};
}

namespace {

constexpr std::string_view kNotRegular = "batch reads only regular files, never symlinks";

// A failed open or inspection of an input: a link on the way or at the end
// (ELOOP), or anything but a regular file found at the end, is the batch's
// refusal; the rest is the system's error.
Error input_failure(const root_policy::io::IoError& e) {
  if (root_policy::inputs::refused(e)) return invalid(kNotRegular);
  return io_errno(e.os_error() != 0 ? e.os_error() : EACCES);
}

// The input open for reading: below the folder it was found in, no link is
// followed on the way; never at the end; never blocking.
Result<File> open_input(const fs::path& path) {
  // A NUL would cut the path short at the system call and name another file.
  if (path.native().find('\0') != std::string::npos) return fail(io_errno(EINVAL));
  // The type is checked with lstat before anything is opened, so a FIFO or device is refused
  // without being opened.
  auto st = root_policy::inputs::lstat(path);
  if (!st) return fail(input_failure(st.error()));
  if (!S_ISREG(st->st_mode)) return fail(invalid(kNotRegular));
  auto file = root_policy::inputs::open_file(path);
  if (!file) return fail(input_failure(file.error()));
  return std::move(*file);
}

}  // namespace

// The buffer starts at the announced size capped at kByteLimit, plus one byte, and doubles up to
// kByteLimit + 1 when the file turns out longer. That extra byte detects an oversized input
// without reading all of it. A file of exactly kByteLimit bytes leaves one byte free and succeeds.
// A longer one fills the buffer and stops with have = kByteLimit + 1, which fails. A size of 0 (as
// some special files report) starts at 1 byte and doubles to 2, 4 and so on.
Result<std::string> read(const fs::path& path) {
  auto fd = open_input(path);
  if (!fd) return fail(fd.error());
  struct stat st {};
  if (::fstat(fd->fd(), &st) != 0) return fail(io_errno(errno));
  std::string out;
  out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kByteLimit) + 1));
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (out.size() > kByteLimit) break;
      out.resize(std::min<std::size_t>(out.size() * 2, kByteLimit + 1));
    }
    const ssize_t n = ::read(fd->fd(), out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_errno(errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > kByteLimit) return fail(invalid("batch input exceeds 64 MiB"));
  out.resize(have);
  return out;
}

// Checks the same rules as read, but learns the size from fstat alone and reads no bytes.
Status check_input(const fs::path& path) {
  auto fd = open_input(path);
  if (!fd) return fail(fd.error());
  struct stat st {};
  if (::fstat(fd->fd(), &st) != 0) return fail(io_errno(errno));
  if (static_cast<std::uint64_t>(st.st_size) > kByteLimit) return fail(invalid("batch input exceeds 64 MiB"));
  return {};
}

Result<std::string> path_string(const fs::path& path) {
  const std::string& s = path.native();
  // A name that is not valid UTF-8 changes under lossy conversion (a stray 0xFF byte becomes a
  // replacement character), so any difference means it is rejected. A valid path is returned byte
  // for byte.
  if (paths::lossy_utf8(s) != s) return fail(invalid("batch paths must be UTF-8"));
  return s;
}

// The temporary file is written and fsynced in the target's own directory, then renamed over the
// target, so a reader sees either the old whole file or the new one. An empty parent means the
// current directory. Errors the machine reports name the path; others are plain I/O errors.
Status replace(const fs::path& path, std::string_view bytes) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // A write the machine refused names the file it was to replace.
  const auto failed = [&](int err) {
    return fail(root_policy::io::is_machine_error(err) ? write_failed(path, err) : io_errno(err));
  };
  auto temp = TempFile::create(dir);
  if (!temp) return failed(temp.error());
  if (auto s = temp->write(bytes, true); !s) return failed(s.error());
  if (auto s = temp->persist(path.filename().native(), true); !s) return failed(s.error());
  return {};
}

std::string escaped(std::string_view text) { return render::html::escape(text); }

Result<std::string> executable_hash(const fs::path& path) {
  // O_NONBLOCK keeps the open of a FIFO from hanging; the regular-file check then refuses it. The
  // file is hashed in 64 KiB chunks with no size limit.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return fail(io_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(io_errno(errno));
  if (!S_ISREG(st.st_mode)) return fail(invalid("input must be a regular file"));
  localized::Sha256 sha;
  std::vector<char> buf(kChunk);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_errno(errno));
    }
    if (n == 0) break;
    sha.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  const auto digest = sha.finish();
  return localized::hex_text(digest);
}

std::string compact(const json::Value& value) { return json::write_compact_sorted(value); }

// Items are serialised in parallel, each into its own slot, then joined. The reserve counts two
// brackets plus one comma per item, which is one more than needed unless the list is empty ("[]").
// Each text is freed as soon as it is copied, so peak memory stays near one copy of the output.
std::string compact_list(const std::vector<json::Value>& items) {
  std::vector<std::string> texts(items.size());
  threads::parallel_for_each(size_t(0), items.size(), [&](size_t i) { texts[i] = compact(items[i]); });
  size_t total = 2 + items.size();
  for (const auto& t : texts) total += t.size();
  std::string out;
  out.reserve(total);
  out += '[';
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    out += texts[i];
    std::string().swap(texts[i]);
  }
  out += ']';
  return out;
}

}  // namespace quorvex::batch

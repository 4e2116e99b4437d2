// File operations shared by the batch runner: bounded reads, atomic
// replacement, HTML escaping and streamed digests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "batch/batch.hpp"
#include "batch/files.hpp"
#include "localized.hpp"
#include "paths.hpp"
#include "render/html.hpp"

namespace quorvex::batch {

namespace {

constexpr std::size_t kChunk = 65536;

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

bool write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Error io(std::error_code ec) { return Error::io("batch IO", ec); }
Error io_errno(int err) { return Error::io_errno("batch IO", err); }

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

SysResult<TempFile> TempFile::create(const fs::path& dir) {
  for (int attempt = 0; attempt < 128; ++attempt) {
    fs::path path = dir / (".tmp" + random_suffix());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return TempFile(std::move(path), fd);
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

SysResult<> TempFile::write(std::string_view bytes, bool sync) {
  if (!write_all(fd_, bytes)) return std::unexpected(errno);
  if (sync && ::fsync(fd_) != 0) return std::unexpected(errno);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return std::unexpected(errno);
  return {};
}

SysResult<> TempFile::persist(const fs::path& target, bool replace_existing) {
  if (replace_existing) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return std::unexpected(errno);
  } else {
    // A hard link refuses an existing target; the temporary name goes afterwards.
    if (::link(path_.c_str(), target.c_str()) != 0) return std::unexpected(errno);
    ::unlink(path_.c_str());
  }
  path_.clear();
  return {};
}

Result<std::string> read(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(io_errno(errno));
  if (!S_ISREG(st.st_mode)) return fail(invalid("batch reads only regular files, never symlinks"));
  // O_NONBLOCK keeps a path swapped for a FIFO after the check from hanging the open.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP) return fail(invalid("batch reads only regular files, never symlinks"));
    return fail(io_errno(errno));
  }
  if (::fstat(fd.get(), &st) != 0) return fail(io_errno(errno));
  if (!S_ISREG(st.st_mode)) return fail(invalid("batch reads only regular files, never symlinks"));
  std::string out;
  out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kByteLimit) + 1));
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (out.size() > kByteLimit) break;
      out.resize(std::min<std::size_t>(out.size() * 2, kByteLimit + 1));
    }
    const ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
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

Result<std::string> path_string(const fs::path& path) {
  const std::string& s = path.native();
  if (paths::lossy_utf8(s) != s) return fail(invalid("batch paths must be UTF-8"));
  return s;
}

Status replace(const fs::path& path, std::string_view bytes) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  auto temp = TempFile::create(dir);
  if (!temp) return fail(io_errno(temp.error()));
  if (auto s = temp->write(bytes, true); !s) return fail(io_errno(s.error()));
  if (auto s = temp->persist(path, true); !s) return fail(io_errno(s.error()));
  return {};
}

std::string escaped(std::string_view text) { return render::html::escape(text); }

Result<std::string> executable_hash(const fs::path& path) {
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

std::string compact(const json::Value& value) { return json::write_compact(json::sorted(value)); }

}  // namespace quorvex::batch

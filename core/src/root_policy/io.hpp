#pragma once
// The one place through which the core reads and writes the documents whose
// integrity matters: whole-file reads, opens for reading, atomic replacement
// through a temporary sibling, and index appends under an exclusive lock file.
//
// Every operation first looks at the calling thread's policy slot. With a
// RootPolicy installed there the operation is confined by it; otherwise it
// works on the path as given (the direct path). Failures are I/O errors (an
// operating-system error, or a kind with a fixed text) that callers wrap with
// a context text into Error::io (IoError::wrap).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "error.hpp"

namespace quorvex::root_policy {
struct RootPolicy;
}

namespace quorvex::root_policy::io {

using Bytes = std::vector<std::uint8_t>;

class IoError {
 public:
  // The operating system's error for an errno value, shown with the system's text.
  static IoError os(int err);
  // An error of the given kind whose text is `text` itself.
  static IoError custom(std::errc kind, std::string text);

  std::errc kind() const { return kind_; }
  // errno of an unchanged operating-system error; 0 for errors with their own text.
  int os_error() const { return os_; }
  std::string message() const;
  // The core error "{context}: {message}", keeping the error's errno.
  Error wrap(std::string context) const { return Error::io(std::move(context), message(), static_cast<int>(kind_)); }

 private:
  IoError(std::errc kind, int os, std::string text) : kind_(kind), os_(os), text_(std::move(text)) {}
  std::errc kind_;
  int os_;
  std::string text_;
};

template <class T>
using IoResult = std::expected<T, IoError>;
using IoStatus = std::expected<void, IoError>;

// An open file descriptor, closed when the File is destroyed.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(o.release()) {}
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int release();
  // Closes now, reporting the system's error of the close.
  IoStatus close();

  // Reads what is available into `buf`; 0 at the end of the file.
  IoResult<size_t> read_some(std::span<std::uint8_t> buf) const;
  // Appends the rest of the file to `out`.
  IoStatus read_to_end(Bytes& out) const;
  // Appends the rest of the file to `out`, stopping after `max` bytes.
  IoStatus read_up_to(Bytes& out, std::uint64_t max) const;
  // Writes all of `bytes` at the current position.
  IoStatus write_all(std::span<const std::uint8_t> bytes) const;

 private:
  int fd_ = -1;
};

// The whole content of a file opened with open_file. No size limit.
IoResult<Bytes> read(const std::filesystem::path& path);
// The content of a file opened with open_file, at most limit + 1 bytes: a
// result longer than `limit` means the file exceeds the bound.
IoResult<Bytes> read_bounded(const std::filesystem::path& path, std::uint64_t limit);

// A regular file open for reading. The open never blocks (a named pipe or a
// device is refused with "input must be a regular file", not waited on).
IoResult<File> open_file(const std::filesystem::path& path);

// The same for a file whose last path component must not be a symbolic link:
// a link there fails with the operating system's error for a link (ELOOP), so
// that a link swapped in after an earlier check is never followed. Under a
// policy it is the policy's confined open, which never follows a final link.
IoResult<File> open_file_nofollow(const std::filesystem::path& path);

// Replaces the file at `path` with `bytes` through a temporary sibling, a full
// sync and a rename; the parent directories are created. A symbolic link at
// the path is refused ("refusing output symlink"). The new file is readable
// and writable by its owner only.
// Writes every byte to the descriptor, retrying short and interrupted writes.
IoStatus write_all(int fd, std::span<const std::uint8_t> bytes);
IoStatus write_all(int fd, std::string_view bytes);

IoStatus write(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
IoStatus write(const std::filesystem::path& path, std::string_view bytes);

// Appends `bytes` to an index file: under an exclusive lock on
// ".quorvex-index.lock" beside it, the index is read whole and replaced with
// its old content followed by the bytes.
IoStatus append(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
IoStatus append(const std::filesystem::path& path, std::string_view bytes);

// Replaces `name` inside the open directory `dir` through an exclusively
// created ".quorvex-tmp-{pid}-{n}" sibling; every step is relative to `dir`.
IoStatus atomic_replace(const File& dir, std::string_view name, std::span<const std::uint8_t> bytes);

// A directory opened as a handle for the *at operations.
IoResult<File> open_directory(const std::filesystem::path& path);

// ---- confined output directories -------------------------------------------
//
// While an OutputScope is alive, every write of this module to a path below
// its root (`write`, `create_output`, `make_output_dirs`, from any thread) is
// made relative to the root's handle, opened once: missing directories are
// created below it and no symbolic link below it is ever followed; a link met
// there fails the write with "refusing output symlink". Roots are matched by
// their lexical form, so writers must name outputs as `root / relative`.
class OutputScope {
 public:
  OutputScope(std::filesystem::path root, File dir);
  ~OutputScope();
  OutputScope(const OutputScope&) = delete;
  OutputScope& operator=(const OutputScope&) = delete;

 private:
  std::uint64_t id_;
};

// The directory `path` opened as the root of an OutputScope; a symbolic link
// at its last component is refused ("refusing output symlink"). Below the
// root of a live scope every component is opened from the scope's handle
// without following a link, so a nested scope stays inside the outer one.
IoResult<File> open_output_root(const std::filesystem::path& path);

// The directory that holds the output `path`, opened (never created) as
// `open_output_root` opens a folder, and the file name within it.
IoResult<std::pair<File, std::string>> open_output_parent(const std::filesystem::path& path);

// Creates the directory `dir` and its missing parents.
IoStatus make_output_dirs(const std::filesystem::path& dir);

// A new empty file at `path`, open for writing. An earlier regular file there
// is replaced; a symbolic link is refused ("refusing output symlink") and
// anything else too ("output must be a regular file"). The file is created
// exclusively and never through a link. The parent directory must exist.
IoResult<File> create_output(const std::filesystem::path& path);
// A new file at `path`, created exclusively: an existing entry there is an
// error (a symbolic link "refusing output symlink"), never replaced.
IoResult<File> create_new_output(const std::filesystem::path& path);
// create_output, then all bytes written and the file closed; an earlier
// regular file at `path` is replaced as `write` replaces it (a temporary
// sibling and a rename), never removed first, and the new file keeps the
// replaced file's permission bits (a new file has 0666 less the umask), so
// that rewriting an output never changes who may read it.
IoStatus write_output(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// ---- writes the machine refused -------------------------------------------------
//
// A write can fail because of what is written (a name, a link, a size the
// data asks for) or because the machine lacks something: space, quota, a
// writable file system, a working device. The second kind says nothing about
// the data, and a caller that keeps outcomes must not keep one made of it.

// Whether the errno of a failed write is the machine's: no space (ENOSPC), a
// quota (EDQUOT), a read-only file system (EROFS), an I/O error (EIO), a file
// size limit (EFBIG).
bool is_machine_error(int err);

struct WriteFailure {
  std::filesystem::path path;  // the file or folder being written (never a temporary sibling when known)
  int error = 0;               // its errno
};

// Collects, while it lives, the first write of this module below `root` that
// failed with a machine error, from any thread, whatever its caller made of
// the failure afterwards. The root is matched by its lexical form, as the
// roots of OutputScope are; writes made by descriptor are named by the path
// the system gives for it.
class WriteWatch {
 public:
  explicit WriteWatch(const std::filesystem::path& root);
  ~WriteWatch();
  WriteWatch(const WriteWatch&) = delete;
  WriteWatch& operator=(const WriteWatch&) = delete;
  std::optional<WriteFailure> first() const;

 private:
  std::uint64_t id_;
};

// ---- clearing what an interrupted writer left ---------------------------------
//
// Only the names this module and the writers beside it give their temporary
// files: ".tmp" and six letters or digits, and ".quorvex-tmp-{pid}-{n}".
bool is_temporary_name(std::string_view name);

// The names in an open directory ("." and ".." left out).
IoResult<std::vector<std::string>> entry_names(const File& dir);
// The directory `name` in `dir`, opened without following a link.
IoResult<File> open_subdirectory(const File& dir, const std::string& name);
// The regular file `name` in `dir`, read without following a link and never
// waiting on a pipe; at most limit + 1 bytes.
IoResult<Bytes> read_at(const File& dir, const std::string& name, std::uint64_t limit);
// Removes the regular files of temporary naming in `dir`, and with `below`
// in every folder under it too. Links are neither followed nor removed.
void remove_temporaries(const File& dir, bool below);
// Removes `name` in `dir` with everything below it; a link met on the way is
// removed itself, never followed.
IoStatus remove_tree_at(const File& dir, const std::string& name);
// Removes the output `path` with everything below it when it exists (a link
// there is removed itself); below the root of a live scope the folder that
// holds it is reached from the scope's handle without following a link.
IoStatus remove_output(const std::filesystem::path& path);

// A path inside a message: double quotes, with backslash escapes for quotes,
// backslashes and control characters, and \xNN for bytes that are not UTF-8.
std::string quoted(const std::filesystem::path& path);

// Refusals as permission-denied I/O errors: an Error gives its display text.
IoError denied(const Error& error);
IoError denied(std::string text);

// The policy in the calling thread's slot, or none.
std::shared_ptr<const RootPolicy> current_policy();

// Places a policy in the calling thread's slot for the scope's lifetime and
// puts the previous content back afterwards.
class PolicyScope {
 public:
  explicit PolicyScope(std::shared_ptr<const RootPolicy> policy);
  ~PolicyScope();
  PolicyScope(const PolicyScope&) = delete;
  PolicyScope& operator=(const PolicyScope&) = delete;

 private:
  std::shared_ptr<const RootPolicy> previous_;
};

namespace detail {

// Opens `rel` below the directory `dir` without ever leaving it (no "..",
// no absolute link, no link that resolves outside). Uses openat2 with
// RESOLVE_BENEATH where the kernel has it, else a component-by-component walk
// that refuses symbolic links in the directory part. O_CLOEXEC is always added.
IoResult<File> open_beneath(const File& dir, const std::filesystem::path& rel, int flags, unsigned mode = 0);
IoResult<File> open_beneath_walk(const File& dir, const std::filesystem::path& rel, int flags, unsigned mode = 0);

// Keeps `file` when it is a regular file (clearing the non-blocking mode it
// was opened in); anything else is refused with a permission-denied `refusal`.
IoResult<File> require_regular(File file, const char* refusal);

// Called right before each rename of a replacement, when set (tests use it to
// stop a process between the write and the rename).
extern void (*before_rename)();

// The value that the next temporary name of atomic_replace will carry.
std::uint64_t peek_temp_counter();

}  // namespace detail

}  // namespace quorvex::root_policy::io

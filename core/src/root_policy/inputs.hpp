#pragma once
// Reading below the folders a caller names (input roots) without ever
// following a symbolic link below them.
//
// A root is opened once; the link that may stand in the place of a folder the
// caller named is followed (the caller chose it), while a folder found below
// another live root is opened from that one like any other input. While a Root
// lives, every open of this module of a path lexically below it starts from
// the root's handle and opens each component with no link followed: a link
// met on the way fails with ELOOP (the same error as a link in the last
// place), and nothing of its target is opened. Since every open walks again
// from the handle, a folder swapped for a link after an earlier check is
// refused like one found by it, and a root swapped itself keeps being read
// through the handle taken first.
//
// Outside every root, a path is opened as given with no link followed at its
// last component. Every open of a file is non-blocking (a FIFO or device is
// refused, never waited on).
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "root_policy/io.hpp"

namespace quorvex::root_policy::inputs {

using io::File;
using io::IoResult;

// Opens `rel` below the directory `root` with no symbolic link followed on the
// way or at its end: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where
// the kernel has it, else the walk below. A link anywhere fails with ELOOP, a
// path that climbs ("..") or starts at the root with EXDEV. `flags` are those
// of the last component (O_NOFOLLOW and O_CLOEXEC are added). An empty `rel`
// (or ".") opens `root` itself again.
IoResult<File> open_below(const File& root, const std::filesystem::path& rel, int flags);

// The metadata of `rel` below `root` as lstat gives it: a link at the last
// component is reported as a link, one before it fails with ELOOP.
IoResult<struct stat> stat_below(const File& root, const std::filesystem::path& rel);

// A folder the caller named, held open while the value lives.
class Root {
 public:
  // A folder found below the roots: opened from the deepest live root that
  // holds it, with no link followed; only a folder below no live root is
  // opened as given. Never fails: a folder that cannot be opened gives a root
  // below which every open fails with that error.
  static std::shared_ptr<const Root> open(const std::filesystem::path& path);
  // A folder the caller named: opened as given (a link in its own place is
  // followed) even when it lies below another live root.
  static std::shared_ptr<const Root> named(const std::filesystem::path& path);
  ~Root();
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The handle, or the error of the open.
  IoResult<const File*> dir() const;

 public:
  // Only for make_shared inside this module.
  struct Token {};
  Root(Token, std::filesystem::path path, std::shared_ptr<const File> dir, int err);

 private:
  std::filesystem::path path_;
  std::shared_ptr<const File> dir_;
  int err_ = 0;
  std::uint64_t id_ = 0;
};

// A regular file open for reading under the rules above; anything else is
// refused ("input must be a regular file"). Under a RootPolicy in the calling
// thread's slot, the policy's confined open.
IoResult<File> open_file(const std::filesystem::path& path);

// A directory open for listing under the rules above (never through a link).
IoResult<File> open_dir(const std::filesystem::path& path);

// lstat under the rules above: a link at the last component is reported as a
// link, one on the way below a root fails with ELOOP.
IoResult<struct stat> lstat(const std::filesystem::path& path);

// Whether a failed open of this module is a refusal of what was found: a link
// on the way or at the end (ELOOP), or anything but a regular file.
bool refused(const io::IoError& error);

// The entry names of an open directory ("." and ".." left out), in byte order.
IoResult<std::vector<std::string>> list(const File& dir);

namespace detail {
// open_below by the walk alone: every directory component opened with
// O_NOFOLLOW | O_DIRECTORY from the one before, the last with `flags`.
IoResult<File> open_below_walk(const File& root, const std::filesystem::path& rel, int flags);
}  // namespace detail

}  // namespace quorvex::root_policy::inputs

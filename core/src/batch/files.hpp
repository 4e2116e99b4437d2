#pragma once
// Internal helpers of the batch runner's file writing. Every output file is
// created relative to a directory handle opened once, exclusively and never
// through a symbolic link.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"
#include "root_policy/io.hpp"

namespace quorvex::batch {

using root_policy::io::File;

// Six random letters or digits, unique enough within one directory.
std::string random_suffix();

// The errno of a failed system call.
template <class T = void>
using SysResult = std::expected<T, int>;

// Opens a directory for the *at calls, refusing a symbolic link in its place.
SysResult<File> open_dir(const std::filesystem::path& path);
SysResult<File> open_dir_at(const File& dir, const std::string& name);

// Creates the new file `name` in `dir` with `bytes`: exclusively, never
// through a symbolic link ("refusing output symlink" when one is planted there).
Status create_file_at(const File& dir, const std::string& name, std::string_view bytes);

// An exclusively created ".tmpXXXXXX" file in a directory; removed on
// destruction unless it was moved into place.
class TempFile {
 public:
  static SysResult<TempFile> create(const std::filesystem::path& dir);
  static SysResult<TempFile> create_in(const File& dir);
  // Takes over an open temporary `name` in the owned directory `dir`.
  static TempFile adopt(int dir, std::string name, int fd) { return TempFile(dir, std::move(name), fd); }
  TempFile(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  // Writes all bytes (synced to storage when asked) and closes the file.
  SysResult<> write(std::string_view bytes, bool sync);
  // Moves the file to `target` in the same directory, over an existing file
  // or refusing one.
  SysResult<> persist(const std::string& target, bool replace_existing);

 private:
  TempFile(int dir, std::string name, int fd) : dir_(dir), name_(std::move(name)), fd_(fd) {}
  int dir_ = -1;  // owned
  std::string name_;
  int fd_ = -1;
};

}  // namespace quorvex::batch

#pragma once
// Internal helpers of the batch runner's file writing.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"

namespace quorvex::batch {

// Six random letters or digits, unique enough within one directory.
std::string random_suffix();

// The errno of a failed system call.
template <class T = void>
using SysResult = std::expected<T, int>;

// An exclusively created ".tmpXXXXXX" file in a directory; removed on
// destruction unless it was moved into place.
class TempFile {
 public:
  static SysResult<TempFile> create(const std::filesystem::path& dir);
  TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) {
    o.path_.clear();
    o.fd_ = -1;
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  // Writes all bytes (synced to storage when asked) and closes the file.
  SysResult<> write(std::string_view bytes, bool sync);
  // Moves the file to `target`, over an existing file or refusing one.
  SysResult<> persist(const std::filesystem::path& target, bool replace_existing);

 private:
  TempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace quorvex::batch

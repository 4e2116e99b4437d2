#pragma once
// Fixtures of the video tests: solid PNG frames, fake tool scripts on a
// scoped PATH, and a census of this process's children.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "image/codec.hpp"
#include "image/image.hpp"
#include "support/images.hpp"

namespace quorvex::testing {

// A w x h PNG of one colour.
inline std::vector<uint8_t> solid_png(uint8_t r, uint8_t g, uint8_t b, uint32_t w = 16, uint32_t h = 16) {
  auto png = image::encode_png(solid_rgb(w, h, r, g, b));
  if (!png) std::abort();
  return *png;
}

// Writes an executable /bin/sh script.
inline void write_script(const fs::path& path, const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// Sets PATH for one scope and puts the old value back.
class ScopedPath {
 public:
  explicit ScopedPath(std::optional<std::string> value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    if (value)
      ::setenv("PATH", value->c_str(), 1);
    else
      ::unsetenv("PATH");
  }
  ~ScopedPath() {
    if (old_)
      ::setenv("PATH", old_->c_str(), 1);
    else
      ::unsetenv("PATH");
  }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  std::optional<std::string> old_;
};

// The text of /proc/<pid>/stat; empty once the process is gone, which it may
// be between finding it and reading it (the read then fails with ESRCH).
inline std::string process_stat(const std::string& pid) {
  const int fd = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[1024];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  return got > 0 ? std::string(buffer, std::size_t(got)) : std::string();
}

// Process ids whose parent is this process.
inline std::vector<pid_t> children() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = pid_t(std::atoi(e->d_name));
    if (pid <= 0) continue;
    const std::string stat = process_stat(e->d_name);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid()) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

// True while the process exists and is not a zombie.
inline bool alive(pid_t pid) {
  const std::string stat = process_stat(std::to_string(pid));
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace quorvex::testing

// The child-process runner of the video road: posix_spawn with an argument
// vector (never a shell), outputs into anonymous temporary files, polling
// without blocking until the child exits or passes its bounds.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "media/video/video.hpp"

extern char** environ;

namespace quorvex::media::video {

namespace {

namespace msg {
constexpr std::string_view kUnavailable =
    "external ffmpeg/ffprobe unavailable; fix: {}; or supply pre-extracted frame directory";
constexpr std::string_view kInstallHint = "brew install ffmpeg dav1d";
constexpr std::string_view kFailed = "external decoder failed; no stderr or input URL logged";
constexpr std::string_view kBounds = "external decoder deadline/output limit";
constexpr std::string_view kOutputLimit = "decoder output limit";
}  // namespace msg

MediaError os_error(std::string_view code, int err) {
  return MediaError::make(std::string(code), std::generic_category().message(err));
}

// An owned descriptor, closed on every path out.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A nameless file in the system's temporary directory: O_TMPFILE where the
// file system has it, otherwise a fresh name unlinked at once.
std::expected<int, int> anonymous_file() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::unexpected(errno);
  std::string name = (dir / "quorvex-child-XXXXXX").string();
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  ::unlink(name.c_str());
  return fd;
}

// Spawn attributes and file actions, destroyed on every path out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

// The child leads its own process group, so killing the group also ends
// anything the child started. While the child is an unreaped zombie its
// group id cannot be reused, which is why the group is killed before reaping.
void kill_group_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::expected<uint64_t, int> size_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  return uint64_t(st.st_size);
}

}  // namespace

std::expected<std::string, MediaError> external(Command command, const RunLimits& limits) {
  auto out_file = anonymous_file();
  if (!out_file) return std::unexpected(os_error("io_error", out_file.error()));
  Fd out(*out_file);
  auto err_file = anonymous_file();
  if (!err_file) return std::unexpected(os_error("io_error", err_file.error()));
  Fd err(*err_file);

  std::vector<char*> argv;
  argv.reserve(command.argv.size() + 1);
  for (std::string& a : command.argv) argv.push_back(a.data());
  argv.push_back(nullptr);

  SpawnSetup setup;
  if (int e = posix_spawn_file_actions_init(&setup.actions); e != 0) return std::unexpected(os_error("io_error", e));
  setup.actions_ok = true;
  if (int e = posix_spawnattr_init(&setup.attr); e != 0) return std::unexpected(os_error("io_error", e));
  setup.attr_ok = true;
  int e = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (e == 0) e = posix_spawn_file_actions_adddup2(&setup.actions, out.fd, STDOUT_FILENO);
  if (e == 0) e = posix_spawn_file_actions_adddup2(&setup.actions, err.fd, STDERR_FILENO);
  // Nothing else of this process leaks into the child.
  if (e == 0) e = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (e == 0) e = posix_spawnattr_setpgroup(&setup.attr, 0);
  if (e == 0) {
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigset_t none;
    sigemptyset(&none);
    e = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    if (e == 0) e = posix_spawnattr_setsigmask(&setup.attr, &none);
  }
  if (e == 0)
    e = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (e != 0) return std::unexpected(os_error("io_error", e));

  pid_t pid = -1;
  if (posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(), environ) != 0)
    return std::unexpected(MediaError::make("video_decode_unavailable",
                                            fmt::format(fmt::runtime(msg::kUnavailable), msg::kInstallHint)));

  // Every look measures both output files, the look that finds the child
  // exited included, and the sizes decide before the exit does: a child past
  // the cap on standard output gets "decoder output limit" and one past it on
  // standard error the bounds message, whether a poll caught it running or
  // its exit came first, and whatever its exit status.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Ask without reaping: the zombie keeps the group id reserved until the
    // group has been cleared below.
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      const int query_err = errno;
      kill_group_and_reap(pid);
      return std::unexpected(os_error("video_decode_failed", query_err));
    }
    const bool exited = info.si_pid == pid;
    const auto out_size = size_of(out.fd);
    const auto err_size = size_of(err.fd);
    if (out_size && *out_size > limits.output_cap) {
      kill_group_and_reap(pid);
      return std::unexpected(MediaError::make("video_decode_failed", std::string(msg::kOutputLimit)));
    }
    if (!out_size || !err_size || *err_size > limits.output_cap) {
      kill_group_and_reap(pid);
      return std::unexpected(MediaError::make("video_decode_failed", std::string(msg::kBounds)));
    }
    if (exited) {
      const bool success = info.si_code == CLD_EXITED && info.si_status == 0;
      kill_group_and_reap(pid);
      if (!success) return std::unexpected(MediaError::make("video_decode_failed", std::string(msg::kFailed)));
      // Read up to one byte past the cap: what the child started may have
      // written more before the group was killed.
      const uint64_t cap = limits.output_cap == UINT64_MAX ? UINT64_MAX : limits.output_cap + 1;
      std::string bytes;
      constexpr size_t kChunk = 1 << 16;
      uint64_t at = 0;
      while (at < cap) {
        const size_t want = size_t(std::min<uint64_t>(kChunk, cap - at));
        bytes.resize(size_t(at) + want);
        ssize_t n;
        do {
          n = ::pread(out.fd, bytes.data() + at, want, off_t(at));
        } while (n < 0 && errno == EINTR);
        if (n < 0) return std::unexpected(os_error("io_error", errno));
        at += uint64_t(n);
        bytes.resize(size_t(at));
        if (n == 0) break;
      }
      if (at > limits.output_cap)
        return std::unexpected(MediaError::make("video_decode_failed", std::string(msg::kOutputLimit)));
      return bytes;
    }
    if (std::chrono::steady_clock::now() - start > limits.deadline) {
      kill_group_and_reap(pid);
      return std::unexpected(MediaError::make("video_decode_failed", std::string(msg::kBounds)));
    }
    std::this_thread::sleep_for(limits.poll);
  }
}

}  // namespace quorvex::media::video

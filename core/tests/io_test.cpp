/*
 * Exercises the root_policy io layer: whole-file writes that go through a temporary file and a
 * rename, appends to an index serialized by a lock file kept beside it, counter-named temporaries
 * with a quota, regular-file-only reads, and output scopes that make writers below a root refuse
 * planted links. The helpers at the top build pipes and sockets, filter directory listings and
 * reap forked children. Tests that need a process-wide setting, a crash or real concurrency fork a
 * child. The child reports through its exit code, because gtest assertions made in a child never
 * reach the parent.
 */
#include "root_policy/io.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
namespace io = quorvex::root_policy::io;
using quorvex::testing::entries;
using quorvex::testing::os_text;
using quorvex::testing::Watchdog;
using quorvex::testing::mode_of;
using quorvex::testing::read_text;
using quorvex::testing::ScopedCwd;
using quorvex::testing::TempDir;
using quorvex::testing::write_text;


// Owner-only named pipe; an assertion failure here returns from this helper only, so the calling
// test keeps running.
void make_fifo(const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p; }

// Binding a Unix stream socket leaves a socket node at p. That node stays after the descriptor is
// closed, which is all the callers need.
void make_socket(const fs::path& p) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path plus its terminator must fit sun_path; the strcpy below relies on this check.
  ASSERT_LT(p.native().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, p.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// Used to detect leftover temporary files by their name prefix.
std::set<std::string> names_starting(const fs::path& dir, const std::string& prefix) {
  std::set<std::string> out;
  for (const auto& n : entries(dir))
    if (n.starts_with(prefix)) out.insert(n);
  return out;
}

// Blocks until the child ends and returns the raw status for WIFEXITED and WEXITSTATUS; the status
// starts at zero.
int child_status(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// ---- write -------------------------------------------------------------------

TEST(Write, CreatesMissingDirectoriesAndOwnerOnlyFile) {
  TempDir dir;
  // Neither a nor a/b exists yet, so write must create both levels.
  const fs::path target = dir / "a/b/report.json";
  ASSERT_TRUE(io::write(target, std::string_view("{\"x\":1}\n")));
  EXPECT_EQ(read_text(target), "{\"x\":1}\n");
  // Owner-only, whatever the process umask is.
  EXPECT_EQ(mode_of(target), 0600u);
  // Only the target is listed, so no temporary file was left behind.
  EXPECT_EQ(entries(dir / "a/b"), std::set<std::string>{"report.json"});
}

TEST(Write, ReplacesAnExistingFileWhole) {
  TempDir dir;
  const fs::path target = dir / "report.json";
  // The old content is far longer than the new, so a write done in place would leave a stale tail.
  write_text(target, std::string(10000, 'o'));
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(io::write(target, std::string_view("new")));
  EXPECT_EQ(read_text(target), "new");
  // The earlier 0644 is not carried over; the replacement is back to 0600.
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"report.json"});
}

TEST(Write, BareFileNameUsesTheWorkingDirectory) {
  TempDir dir;
  // A name with no directory part resolves against the working directory, which ScopedCwd switches
  // for this scope.
  ScopedCwd cwd(dir.path());
  ASSERT_TRUE(io::write("doc.json", std::string_view("[]")));
  EXPECT_EQ(read_text(dir / "doc.json"), "[]");
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"doc.json"});
}

TEST(Write, RefusesSymbolicLinkTargets) {
  // Each case plants one link and writes through a path that resolves to it.
  struct Case {
    const char* name;
    fs::path link;        // where the link is made
    fs::path link_to;     // what it points at
    fs::path write_path;  // the path given to write
  };
  TempDir dir;
  write_text(dir / "victim.txt", "keep");
  const Case cases[] = {
      {"to a file", dir / "l1", dir / "victim.txt", dir / "l1"},
      {"dangling", dir / "l2", dir / "nowhere.txt", dir / "l2"},
      {"to a directory", dir / "l3", dir.path(), dir / "l3"},
      // The missing directories are created before the link is found.
      {"after created dirs", dir / "l4", dir / "victim.txt", dir / "new/deeper/../../l4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses its own link name in the shared directory, so the cases do not disturb one
    // another.
    fs::create_symlink(c.link_to, c.link);
    auto r = io::write(c.write_path, std::string_view("evil"));
    ASSERT_FALSE(r);
    // Links are refused with a fixed message and kind, not with the system's error text.
    EXPECT_EQ(r.error().kind(), std::errc::permission_denied);
    EXPECT_EQ(r.error().message(), "refusing output symlink");
    // The link itself must still be there and unchanged, not replaced by a regular file.
    EXPECT_TRUE(fs::is_symlink(c.link));
    EXPECT_EQ(fs::read_symlink(c.link), c.link_to);
  }
  EXPECT_EQ(read_text(dir / "victim.txt"), "keep");
  // The dangling link's target must not be created through the link.
  EXPECT_FALSE(fs::exists(dir / "nowhere.txt"));
  // Shows that directory creation for the last case ran before the link was found and refused.
  EXPECT_TRUE(fs::is_directory(dir / "new/deeper"));
  EXPECT_TRUE(names_starting(dir.path(), ".tmp").empty());
}

TEST(Write, FailedRenameRemovesTheTemporaryFile) {
  TempDir dir;
  // A non-empty directory stands where the file should go, so renaming the temporary file over it
  // fails.
  write_text(dir / "target/inside.txt", "x");
  auto r = io::write(dir / "target", std::string_view("data"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().os_error(), 0);
  // For system failures the message is exactly the OS text for the stored errno.
  EXPECT_EQ(r.error().message(), os_text(r.error().os_error()));
  // Besides the failure itself, the temporary file must be gone.
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"target"});
  EXPECT_EQ(read_text(dir / "target/inside.txt"), "x");
}

TEST(Write, ParentThatIsAFileFails) {
  TempDir dir;
  write_text(dir / "file", "x");
  // Creating a directory where a regular file exists fails; the file's content must survive.
  auto r = io::write(dir / "file/doc.json", std::string_view("data"));
  ASSERT_FALSE(r);
  EXPECT_EQ(read_text(dir / "file"), "x");
}

TEST(Write, CreationFailureNamesTheTemporaryPath) {
  // A directory whose own path fits the system limit but whose temporary
  // file's path does not.
  TempDir dir;
  fs::path deep = dir.path();
  while (deep.native().size() < PATH_MAX - 120) deep /= std::string(100, 'd');
  // Sizes the last component so that deep totals PATH_MAX - 3 characters. With PATH_MAX 4096 that
  // is 4093, so deep/t is 4095 and fits with its terminator. The temporary name, ".tmp" plus six
  // more characters, pushes the full path past the limit.
  const std::string last(PATH_MAX - 1 - deep.native().size() - 1 - 2, 'e');
  deep /= last;
  ASSERT_LT(deep.native().size(), size_t(PATH_MAX) - 2);
  fs::create_directories(deep);
  auto r = io::write(deep / "t", std::string_view("data"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), std::errc::filename_too_long);
  const std::string msg = r.error().message();
  // Messages read "<os text> at path \"<path>\"", and the path named is the temporary's, not the
  // target's.
  const std::string head = os_text(ENAMETOOLONG) + " at path \"" + deep.string() + "/.tmp";
  ASSERT_TRUE(msg.starts_with(head)) << msg;
  // Seven characters follow the head: six completing the temporary name, then the closing quote.
  EXPECT_EQ(msg.size(), head.size() + 7);
  EXPECT_EQ(msg.back(), '"');
}

TEST(Write, WriteFailureNamesTheTemporaryPathAndCleansUp) {
  TempDir dir;
  // The file-size limit and the signal setting must not reach the test runner, so they are set in
  // a child that reports codes 10 to 13 for the separate failures.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A file-size limit makes the write of the temporary file fail.
    ::signal(SIGXFSZ, SIG_IGN);
    // A 16-byte limit against a 4096-byte body ensures the write fails.
    rlimit lim{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = io::write(dir / "big.bin", std::string(4096, 'x'));
    if (r) ::_exit(10);
    if (r.error().kind() != std::errc::file_too_large) ::_exit(11);
    const std::string head = os_text(EFBIG) + " at path \"" + dir.path().string() + "/.tmp";
    const std::string msg = r.error().message();
    if (!msg.starts_with(head) || msg.size() != head.size() + 7 || msg.back() != '"') ::_exit(12);
    // An empty directory means the temporary file was removed and the target was never created.
    if (!entries(dir.path()).empty()) ::_exit(13);
    ::_exit(0);
  }
  const int status = child_status(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Write, PathsInMessagesAreQuoted) {
  // A missing-directory failure inside creation would hide the quoting, so a
  // name with quotes, backslashes and a control byte is made too long instead.
  TempDir dir;
  fs::path deep = dir.path();
  while (deep.native().size() < PATH_MAX - 120) deep /= std::string(100, 'd');
  // Holds a double quote, a backslash followed by 'n', and the control byte 0x01. The padding
  // below subtracts its length, so the size arithmetic matches the test above.
  std::string last = "q\"b\\n\x01";
  last += std::string(PATH_MAX - 1 - deep.native().size() - 1 - 2 - last.size(), 'e');
  deep /= last;
  fs::create_directories(deep);
  auto r = io::write(deep / "t", std::string_view("data"));
  ASSERT_FALSE(r);
  const std::string escaped = (deep.parent_path() / "q\\\"b\\\\n\\u{1}").string();
  EXPECT_NE(r.error().message().find("\"" + escaped), std::string::npos) << r.error().message();
}

// ---- crash safety ------------------------------------------------------------

TEST(CrashSafety, DeathBeforeRenameLeavesTheOldFile) {
  TempDir dir;
  const fs::path target = dir / "report.json";
  const fs::path index = dir / "index.jsonl";
  write_text(target, "old report");
  // Gives the index one committed row, so a lost or partial second row would show.
  ASSERT_TRUE(io::append(index, std::string_view("row 1\n")));
  struct Case {
    const char* name;
    std::function<bool()> op;
  };
  const Case cases[] = {
      {"write", [&] { return bool(io::write(target, std::string(1 << 20, 'n'))); }},
      {"append", [&] { return bool(io::append(index, std::string_view("row 2\n"))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // before_rename is a hook that runs just before the rename step. Exiting there with 77
      // proves that both write and append reached it. The hook is set only in the child, so the
      // parent's later calls are unaffected.
      io::detail::before_rename = [] { ::_exit(77); };
      // If the operation returns without reaching the hook, exit 1 fails the status check.
      c.op();
      ::_exit(1);
    }
    const int status = child_status(pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 77);
  }
  // A death before the rename leaves both files exactly as they were.
  EXPECT_EQ(read_text(target), "old report");
  EXPECT_EQ(read_text(index), "row 1\n");
  // The dead process's lock is gone: the next append goes through.
  Watchdog guard(20);
  ASSERT_TRUE(io::append(index, std::string_view("row 3\n")));
  EXPECT_EQ(read_text(index), "row 1\nrow 3\n");
}

TEST(CrashSafety, KilledWriterNeverLeavesAPartialFile) {
  TempDir dir;
  const fs::path target = dir / "doc.bin";
  constexpr size_t kSize = 1 << 20;
  write_text(target, std::string(kSize, 'A'));
  // A fixed seed makes the kill timings repeat from run to run.
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Rewrite generation after generation until killed.
      for (int gen = 0;; ++gen) {
        // Each generation fills the whole file with a single letter, cycling through 'B' to 'U',
        // so any torn file would show a mix or a wrong size.
        std::string body(kSize, static_cast<char>('B' + gen % 20));
        if (!io::write(target, body)) ::_exit(2);
      }
    }
    ::usleep(1000 + rng() % 20000);
    ::kill(pid, SIGKILL);
    // Reaps the child before the file is read, so the killed writer can no longer touch it.
    child_status(pid);
    const std::string now = read_text(target);
    ASSERT_EQ(now.size(), kSize) << "round " << round;
    // The file must consist of one repeated byte: either the original 'A' content or one whole
    // generation.
    ASSERT_EQ(now.find_first_not_of(now.front()), std::string::npos) << "round " << round;
  }
}

// ---- append ------------------------------------------------------------------

TEST(Append, CreatesTheIndexAndKeepsTheLockFile) {
  TempDir dir;
  const fs::path index = dir / "reports/index.jsonl";
  // The reports directory does not exist yet and is created on the way.
  ASSERT_TRUE(io::append(index, std::string_view("{\"a\":1}\n")));
  EXPECT_EQ(read_text(index), "{\"a\":1}\n");
  // The lock file sits next to the index under a fixed name and stays after the append.
  EXPECT_TRUE(fs::is_regular_file(dir / "reports/.quorvex-index.lock"));
  // No newline is added; the second row goes in exactly as given.
  ASSERT_TRUE(io::append(index, std::string_view("{\"b\":2}")));
  EXPECT_EQ(read_text(index), "{\"a\":1}\n{\"b\":2}");
  // The lock file is only locked, never written, so it stays empty.
  EXPECT_EQ(read_text(dir / "reports/.quorvex-index.lock"), "");
  // Only the index and its lock remain, so no temporary file was left behind.
  EXPECT_EQ(entries(dir / "reports"), (std::set<std::string>{".quorvex-index.lock", "index.jsonl"}));
}

TEST(Append, BareFileNameUsesTheWorkingDirectory) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  ASSERT_TRUE(io::append("index.jsonl", std::string_view("x\n")));
  EXPECT_EQ(read_text(dir / "index.jsonl"), "x\n");
  // The lock file also lands in the working directory when the index is a bare name.
  EXPECT_TRUE(fs::exists(dir / ".quorvex-index.lock"));
}

TEST(Append, RefusesWhatIsNotARegularFile) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> setup;
    std::string index_name;
    std::string message;
  };
  // Wrong file kinds get permission_denied with a fixed message. Links for either file get the
  // ELOOP text, as a no-follow open reports.
  const Case cases[] = {
      {"index is a directory", [](const fs::path& d) { fs::create_directory(d / "index.jsonl"); }, "index.jsonl",
       "index must be a regular file"},
      {"index is a pipe", [](const fs::path& d) { make_fifo(d / "index.jsonl"); }, "index.jsonl",
       "index must be a regular file"},
      {"index is a socket", [](const fs::path& d) { make_socket(d / "index.jsonl"); }, "index.jsonl",
       "index must be a regular file"},
      {"index is a link",
       [](const fs::path& d) {
         write_text(d / "real.jsonl", "old\n");
         fs::create_symlink(d / "real.jsonl", d / "index.jsonl");
       },
       "index.jsonl", os_text(ELOOP)},
      {"lock is a link",
       [](const fs::path& d) {
         write_text(d / "real.lock", "");
         fs::create_symlink(d / "real.lock", d / ".quorvex-index.lock");
       },
       "index.jsonl", os_text(ELOOP)},
      {"lock is a dangling link", [](const fs::path& d) { fs::create_symlink(d / "nowhere", d / ".quorvex-index.lock"); },
       "index.jsonl", os_text(ELOOP)},
      {"lock is a pipe", [](const fs::path& d) { make_fifo(d / ".quorvex-index.lock"); }, "index.jsonl",
       "index lock must be a regular file"},
      {"lock is a directory", [](const fs::path& d) { fs::create_directory(d / ".quorvex-index.lock"); },
       "index.jsonl", "index lock must be a regular file"},
      {"lock is a socket", [](const fs::path& d) { make_socket(d / ".quorvex-index.lock"); }, "index.jsonl",
       "index lock must be a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, so one case's leftovers cannot affect the next.
    TempDir dir;
    c.setup(dir.path());
    const auto before = entries(dir.path());
    Watchdog guard(20);
    auto r = io::append(dir / c.index_name, std::string_view("row\n"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    // The cases whose message does not start with "index" are exactly the link cases.
    if (!c.message.starts_with("index")) {
      EXPECT_EQ(r.error().kind(), std::errc::too_many_symbolic_link_levels);
    } else {
      EXPECT_EQ(r.error().kind(), std::errc::permission_denied);
    }
    // Nothing was replaced; only the lock file may have appeared.
    auto after = entries(dir.path());
    after.erase(".quorvex-index.lock");
    auto expected = before;
    expected.erase(".quorvex-index.lock");
    EXPECT_EQ(after, expected);
    // Only the index-is-a-link case has real.jsonl, and its row must not have grown.
    if (fs::exists(dir / "real.jsonl")) {
      EXPECT_EQ(read_text(dir / "real.jsonl"), "old\n");
    }
  }
}

TEST(Append, PathWithoutAFileName) {
  TempDir dir;
  // "made/.." names no file. The made directory is still created before the refusal, as the last
  // check shows.
  auto r = io::append(dir / "made/..", std::string_view("row\n"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), std::errc::permission_denied);
  EXPECT_EQ(r.error().message(), "index requires a filename");
  EXPECT_TRUE(fs::is_directory(dir / "made"));
}

TEST(Append, ProcessesAndThreadsLoseNoRow) {
  TempDir dir;
  const fs::path index = dir / "index.jsonl";
  // Two forked processes write 1500 rows each and four threads in this process write 250 each:
  // 4000 rows in all.
  constexpr int kProcesses = 2;
  constexpr int kProcessRows = 1500;
  constexpr int kThreads = 4;
  constexpr int kThreadRows = 250;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kProcessRows; ++i)
        if (!io::append(index, fmt::format("{{\"p\":{},\"i\":{}}}\n", p, i))) ::_exit(3);
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, so each thread keeps its own number while the loop moves on.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kThreadRows; ++i)
        ASSERT_TRUE(io::append(index, fmt::format("{{\"t\":{},\"i\":{}}}\n", t, i)));
    });
  }
  for (auto& th : threads) th.join();
  for (pid_t pid : pids) {
    const int status = child_status(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  // Every row is whole and each writer's rows appear once, in its own order.
  std::istringstream in(read_text(index));
  // Maps a writer such as "p1" or "t3" to the row number it must write next.
  std::map<std::string, int> next;
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    ++rows;
    char who = 0;
    int id = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "{\"%c\":%d,\"i\":%d}", &who, &id, &i), 3) << line;
    const std::string writer = fmt::format("{}{}", who, id);
    // Each writer's rows must arrive in its own order, with none missing or repeated before this
    // one.
    ASSERT_EQ(i, next[writer]) << line;
    next[writer] = i + 1;
    // Reformatting must reproduce the line exactly, which rules out rows merged with or cut by
    // another writer's row.
    ASSERT_EQ(line, who == 'p' ? fmt::format("{{\"p\":{},\"i\":{}}}", id, i)
                               : fmt::format("{{\"t\":{},\"i\":{}}}", id, i));
  }
  EXPECT_EQ(rows, kProcesses * kProcessRows + kThreads * kThreadRows);
  for (int p = 0; p < kProcesses; ++p) EXPECT_EQ(next[fmt::format("p{}", p)], kProcessRows);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[fmt::format("t{}", t)], kThreadRows);
  // No temporary from any append may survive.
  EXPECT_TRUE(names_starting(dir.path(), ".quorvex-tmp-").empty());
}

TEST(Append, TwoHandlesInOneProcessExcludeEachOther) {
  // While one thread holds the lock through its own handle, an append from
  // another thread of the same process waits.
  TempDir dir;
  // The first append creates the lock file that is opened below.
  ASSERT_TRUE(io::append(dir / "index.jsonl", std::string_view("a\n")));
  const int fd = ::open((dir / ".quorvex-index.lock").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // flock locks belong to the open file description. The lock taken through this separate open
  // therefore blocks the io layer's own open of the same file, even within this process.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::atomic<bool> done{false};
  std::thread other([&] {
    EXPECT_TRUE(io::append(dir / "index.jsonl", std::string_view("b\n")));
    done = true;
  });
  // Polls for up to 50 × 2 ms = 100 ms, giving the other thread time to finish if it were not
  // blocked.
  for (int i = 0; i < 50 && !done; ++i) ::usleep(2000);
  EXPECT_FALSE(done.load());
  EXPECT_EQ(read_text(dir / "index.jsonl"), "a\n");
  ::close(fd);
  other.join();
  EXPECT_EQ(read_text(dir / "index.jsonl"), "a\nb\n");
}

// ---- atomic_replace ----------------------------------------------------------

TEST(AtomicReplace, TemporaryNameQuota) {
  struct Case {
    int existing;
    bool ok;
  };
  // 127 stale names still leave a free one within the 128 tried; 128 stale names use up the whole
  // quota.
  const Case cases[] = {{127, true}, {128, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    TempDir dir;
    write_text(dir / "index.jsonl", "old\n");
    auto handle = io::open_directory(dir.path());
    ASSERT_TRUE(handle);
    // Reads the process-wide temporary counter without advancing it, so the stale names can occupy
    // exactly the next values it will try.
    const std::uint64_t first = io::detail::peek_temp_counter();
    std::set<std::string> left;
    for (int i = 0; i < c.existing; ++i) {
      // Temporary names are ".quorvex-tmp-<pid>-<counter>", so these files take the first names
      // the call will try.
      const std::string name = fmt::format(".quorvex-tmp-{}-{}", ::getpid(), first + i);
      write_text(dir / name, "stale");
      left.insert(name);
    }
    auto r = io::atomic_replace(*handle, "index.jsonl", std::span<const std::uint8_t>(
                                                            reinterpret_cast<const std::uint8_t*>("new\n"), 4));
    // The counter moves by one per name tried. With 127 stale names that is 127 taken plus 1 free;
    // with 128 it stops after 128. Both come to first + 128.
    EXPECT_EQ(io::detail::peek_temp_counter(), first + (c.ok ? c.existing + 1 : 128));
    if (c.ok) {
      ASSERT_TRUE(r);
      EXPECT_EQ(read_text(dir / "index.jsonl"), "new\n");
    } else {
      ASSERT_FALSE(r);
      // Running out of names is reported as file_exists with a fixed message, and the old content
      // stays.
      EXPECT_EQ(r.error().kind(), std::errc::file_exists);
      EXPECT_EQ(r.error().message(), "temporary name quota exhausted");
      EXPECT_EQ(read_text(dir / "index.jsonl"), "old\n");
    }
    // Stale temporary files are skipped, never removed.
    EXPECT_EQ(names_starting(dir.path(), ".quorvex-tmp-"), left);
  }
}

TEST(AtomicReplace, NewFileFollowsTheUmask) {
  TempDir dir;
  auto handle = io::open_directory(dir.path());
  ASSERT_TRUE(handle);
  // Unlike write's fixed 0600, the new file here follows the umask: under 022 it comes out 0644.
  // The old mask is restored right after the call.
  const mode_t old = ::umask(022);
  // An empty span yields an empty file.
  auto r = io::atomic_replace(*handle, "f", {});
  ::umask(old);
  ASSERT_TRUE(r);
  EXPECT_EQ(mode_of(dir / "f"), 0644u);
  EXPECT_EQ(read_text(dir / "f"), "");
}

// ---- read and open_file ------------------------------------------------------

TEST(Read, RegularFilesAndBounds) {
  TempDir dir;
  write_text(dir / "ten.txt", "0123456789");
  // Through the plain read call this link is followed, unlike the no-follow open further down.
  fs::create_symlink(dir / "ten.txt", dir / "link.txt");
  auto whole = io::read(dir / "ten.txt");
  ASSERT_TRUE(whole);
  EXPECT_EQ(std::string(whole->begin(), whole->end()), "0123456789");
  // The direct path follows links.
  auto linked = io::read(dir / "link.txt");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->size(), 10u);

  struct Case {
    std::uint64_t limit;
    size_t got;
  };
  // read_bounded returns at most limit + 1 bytes, stopping early at end of file. Limit 4 gives 5
  // bytes, 9 gives 10, and 10 gives 10 because the file ends. UINT64_MAX still gives 10.
  const Case cases[] = {{0, 1}, {4, 5}, {9, 10}, {10, 10}, {1000, 10}, {UINT64_MAX, 10}};
  for (const auto& c : cases) {
    auto b = io::read_bounded(dir / "ten.txt", c.limit);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->size(), c.got) << c.limit;
  }

  // A larger file must come back byte for byte.
  auto big = std::string(200000, 'z');
  write_text(dir / "big.txt", big);
  auto b = io::read(dir / "big.txt");
  ASSERT_TRUE(b);
  EXPECT_EQ(std::string(b->begin(), b->end()), big);
}

TEST(Read, RefusesPipesAndDirectoriesWithoutBlocking) {
  TempDir dir;
  make_fifo(dir / "pipe");
  fs::create_directory(dir / "sub");
  Watchdog guard(20);
  // A pipe with no writer would block an ordinary open for reading. Both refusals here must return
  // without blocking.
  for (const char* name : {"pipe", "sub"}) {
    SCOPED_TRACE(name);
    auto r = io::read(dir / name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), std::errc::permission_denied);
    EXPECT_EQ(r.error().message(), "input must be a regular file");
    // open_file refuses the same kinds of file.
    auto f = io::open_file(dir / name);
    ASSERT_FALSE(f);
  }
  auto missing = io::read(dir / "missing");
  ASSERT_FALSE(missing);
  // A missing file keeps its errno, its message is the OS text, and wrap adds the context followed
  // by ": ".
  EXPECT_EQ(missing.error().os_error(), ENOENT);
  EXPECT_EQ(missing.error().message(), os_text(ENOENT));
  EXPECT_EQ(missing.error().wrap("reading evidence").to_string(), "reading evidence: " + os_text(ENOENT));
}

TEST(Read, OpenedFileReadsInPieces) {
  TempDir dir;
  write_text(dir / "f", "abcdef");
  auto f = io::open_file(dir / "f");
  ASSERT_TRUE(f);
  // The handle's descriptor is in blocking mode.
  EXPECT_EQ(::fcntl(f->fd(), F_GETFL) & O_NONBLOCK, 0);
  // A 4-byte buffer makes the 6-byte file take more than one read; read_some returns 0 at end of
  // file.
  std::uint8_t buf[4];
  std::string got;
  for (;;) {
    auto n = f->read_some(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(got, "abcdef");
}


// ---- output scopes and no-follow opens -------------------------------------------

// Every writer below a scope's root refuses a link planted anywhere below it,
// whether it stands for a directory on the way or for the file itself, and
// leaves the link's target untouched.
TEST(OutputScope, PlantedLinksBelowTheRootAreNeverFollowed) {
  // A link is planted somewhere below the root and pointed outside it.
  struct Case {
    const char* name;
    const char* link;    // planted below the root, pointing at the outside directory
    const char* target;  // what the writer is asked to write below the root
    std::function<io::IoStatus(const fs::path&)> write;
  };
  const std::vector<Case> cases = {
      {"write, directory on the way", "images", "images/a.d/x.png",
       [](const fs::path& p) { return io::write(p, std::string_view("x")); }},
      {"write, the file itself", "report.json", "report.json",
       [](const fs::path& p) { return io::write(p, std::string_view("x")); }},
      {"write_output, directory on the way", "images", "images/a.d/x.png",
       [](const fs::path& p) { return io::write_output(p, std::span<const uint8_t>()); }},
      {"write_output, nested directory", "images/a.d", "images/a.d/x.png",
       [](const fs::path& p) { return io::write_output(p, std::span<const uint8_t>()); }},
      {"write_output, the file itself", "marker", "marker",
       [](const fs::path& p) { return io::write_output(p, std::span<const uint8_t>()); }},
      {"make_output_dirs", "assets", "assets/fonts",
       [](const fs::path& p) { return io::make_output_dirs(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path root = dir / "out", outside = dir / "outside";
    fs::create_directories(root / "images");
    fs::create_directories(outside);
    const fs::path link = root / c.link;
    // The images directory made above must go before a link can be planted under the same name.
    // For the nested case, images stays a real directory.
    if (fs::is_directory(fs::symlink_status(link))) fs::remove(link);
    // A link to a file for the file cases, to a directory for the others.
    const bool file_case = std::string_view(c.link) == c.target;
    if (file_case) write_text(outside / "victim", "keep");
    fs::create_symlink(file_case ? outside / "victim" : outside, link);

    // Opens the root, which must not itself be a link. While scope lives, the plain write calls
    // apply its checks to paths below root.
    auto handle = io::open_output_root(root);
    ASSERT_TRUE(handle);
    io::OutputScope scope(root, std::move(*handle));
    // Writes go through the ordinary functions, not through the scope object.
    auto written = c.write(root / c.target);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "refusing output symlink");
    EXPECT_EQ(written.error().kind(), std::errc::permission_denied);
    // Nothing may appear in the outside directory, and the planted file must keep its content.
    if (file_case) {
      EXPECT_EQ(entries(outside), std::set<std::string>{"victim"});
    } else {
      EXPECT_TRUE(entries(outside).empty());
    }
    if (file_case) { EXPECT_EQ(read_text(outside / "victim"), "keep"); }
  }
}

TEST(OutputScope, WritesBelowTheRootAndOutsideItAsBefore) {
  TempDir dir;
  const fs::path root = dir / "out";
  fs::create_directories(root);
  write_text(root / "old.png", "old");
  {
    auto handle = io::open_output_root(root);
    ASSERT_TRUE(handle);
    io::OutputScope scope(root, std::move(*handle));
    // Intermediate directories below the root are created with the checks in force.
    ASSERT_TRUE(io::make_output_dirs(root / "images/a.d"));
    const std::string_view png("png bytes");
    ASSERT_TRUE(io::write_output(root / "images/a.d/x.png",
                                 std::span(reinterpret_cast<const uint8_t*>(png.data()), png.size())));
    // An empty span replaces the earlier file with an empty one.
    ASSERT_TRUE(io::write_output(root / "old.png", std::span<const uint8_t>()));  // an earlier file is replaced
    ASSERT_TRUE(io::write(root / "sub/report.json", std::string_view("{}")));
    // Inside a scope, write still gives owner-only files.
    EXPECT_EQ(mode_of(root / "sub/report.json"), 0600u);
    // A directory in a file's place keeps the system's reason.
    fs::create_directories(root / "d");
    auto dir_in_place = io::write_output(root / "d", std::span<const uint8_t>());
    ASSERT_FALSE(dir_in_place);
    // A real directory in the file's place reports the system's EISDIR text, not the symlink
    // refusal.
    EXPECT_EQ(dir_in_place.error().message(), os_text(EISDIR));
    // Paths outside the root are written as they always were, links followed.
    fs::create_directories(dir / "elsewhere");
    fs::create_symlink(dir / "elsewhere", dir / "via");
    // dir lies outside the scope's root, so the via link is followed.
    ASSERT_TRUE(io::write(dir / "via/r.json", std::string_view("{}")));
    EXPECT_EQ(read_text(dir / "elsewhere/r.json"), "{}");
  }
  // The scope ended at the closing brace above; everything written inside it persists.
  EXPECT_EQ(read_text(root / "images/a.d/x.png"), "png bytes");
  EXPECT_EQ(read_text(root / "old.png"), "");
  EXPECT_EQ(read_text(root / "sub/report.json"), "{}");
  // Once the scope is gone, the root is an ordinary path again.
  fs::remove_all(root / "images");
  // The same kind of planted link that was refused inside the scope is followed now.
  fs::create_symlink(dir / "elsewhere", root / "images");
  EXPECT_TRUE(io::make_output_dirs(root / "images/b"));
  EXPECT_TRUE(fs::is_directory(dir / "elsewhere/b"));
}

TEST(OutputScope, RootThatIsALinkIsRefused) {
  TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_symlink(dir / "real", dir / "out");
  // The root itself being a link is refused when it is opened.
  auto handle = io::open_output_root(dir / "out");
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().message(), "refusing output symlink");
}

TEST(OpenFileNofollow, RefusesALinkAndAnythingButARegularFile) {
  TempDir dir;
  write_text(dir / "a.json", "{}");
  fs::create_symlink(dir / "a.json", dir / "link.json");
  make_fifo(dir / "fifo");
  Watchdog watchdog(30);
  auto plain = io::open_file_nofollow(dir / "a.json");
  ASSERT_TRUE(plain);
  io::Bytes bytes;
  // read_to_end fills bytes with the whole file.
  ASSERT_TRUE(plain->read_to_end(bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "{}");
  auto link = io::open_file_nofollow(dir / "link.json");
  ASSERT_FALSE(link);
  // A link is refused by the system with ELOOP rather than followed.
  EXPECT_EQ(link.error().os_error(), ELOOP);
  auto fifo = io::open_file_nofollow(dir / "fifo");
  ASSERT_FALSE(fifo);
  // The pipe is refused with the regular-file message, without blocking on an open with no writer.
  EXPECT_EQ(fifo.error().message(), "input must be a regular file");
}

}  // namespace

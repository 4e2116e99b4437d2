// A batch killed at any moment leaves an output folder that the next run
// takes up: a child process runs a batch under ptrace and is killed just
// before its first, second, third ... write (any call that creates, writes,
// renames, links or removes), until it finishes untouched; after each kill a
// run into the same folder must end with exactly one receipt per input.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <future>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "batch/batch.hpp"
#include "batch/native.hpp"
#include "support/files.hpp"
#include "config.hpp"
#include "json.hpp"
#include "root_policy/io.hpp"
#include "run/run.hpp"

namespace quorvex::batch {
namespace {

using testing::TempDir;
using testing::write_text;

constexpr const char* kChildDir = "QUORVEX_BATCH_KILL_DIR";
constexpr const char* kChildInspects = "QUORVEX_BATCH_KILL_INSPECT";
constexpr const char* kChildCompares = "QUORVEX_BATCH_KILL_COMPARE";
constexpr const char* kSelf = "/proc/self/exe";

std::vector<Input> inputs_in(const fs::path& dir) {
  std::vector<Input> inputs;
  for (const char* name : {"a.png", "b.png", "c.png"}) inputs.push_back({dir / "src" / name, std::nullopt, false, std::nullopt});
  return inputs;
}

// The batch of the child and of the runs after it: three inputs, two
// workers, a scripted section, and the run record's digest still being
// taken as the items start (as the module's own digest is). Its section is
// "tofu", or with `inspect` one that writes an output folder as the
// image-inspection section does (its picture first).
//
// With `compare`, one input with its reference and a section that runs the
// compare run itself into its output folder (the bytes are no images, so its
// entry is an error, but it writes its marker, report, index and page).
Result<std::vector<json::Value>> run_batch(const fs::path& dir, const char* out = "out", bool inspect = false,
                                           bool compare = false) {
  const Worker worker(json::Value::object(), [](const std::vector<std::string>& a) -> Result<native::Command> {
    auto value = json::Value::object();
    value.insert("status", json::Value("ok"));
    if (a.front() == "compare") {
      const auto at = std::find(a.begin(), a.end(), "--out");
      if (at == a.end() || at + 1 == a.end()) return fail(Error::message("compare without --out"));
      auto report = run::run(a[1], a[2], *(at + 1), config::RunConfig{});
      if (!report) return fail(report.error());
      return native::Command{0, std::move(value)};
    }
    if (a.front() == "batch-probe") {
      auto dims = json::Value::array();
      dims.push_back(json::Value(4));
      dims.push_back(json::Value(3));
      value.insert("dimensions", std::move(dims));
    }
    if (const auto at = std::find(a.begin(), a.end(), "--out"); at != a.end() && at + 1 != a.end()) {
      const fs::path section = *(at + 1);
      const auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("bytes"), 5);
      for (const char* name : {"error-level-analysis.png", "quorvex-inspect-image.v1.json", "reports/index.jsonl"}) {
        if (auto made = root_policy::io::make_output_dirs((section / name).parent_path()); !made)
          return fail(made.error().wrap("section"));
        if (auto w = root_policy::io::write_output(section / name, bytes); !w) return fail(w.error().wrap("section"));
      }
    }
    return native::Command{0, std::move(value)};
  });
  Options options;
  options.sections = {Section{compare ? "compare" : inspect ? "inspect" : "tofu", {}}};
  RunControl control;
  control.pending = RunControl::PendingMember{
      "library_sha256", std::async(std::launch::async, [] { return executable_hash(kSelf); }).share()};
  std::vector<Input> inputs = inputs_in(dir);
  if (compare) inputs = {Input{dir / "src" / "a.png", dir / "src" / "b.png", false, std::nullopt}};
  return run_with_worker(worker, inputs, options, dir / out, control);
}

// The child's side: runs only when the parent names its folder.
TEST(BatchKillChild, RunsTheBatch) {
  const char* dir = std::getenv(kChildDir);
  if (dir == nullptr) GTEST_SKIP() << "run by BatchKill only";
  auto receipts = run_batch(dir, "out", std::getenv(kChildInspects) != nullptr, std::getenv(kChildCompares) != nullptr);
  ASSERT_TRUE(receipts.has_value()) << receipts.error().to_string();
}

bool is_write(const __ptrace_syscall_info& info) {
  const auto nr = static_cast<long>(info.entry.nr);
  const auto creates = [](std::uint64_t flags) { return (flags & (O_CREAT | O_WRONLY | O_RDWR | O_TRUNC)) != 0; };
  switch (nr) {
    case SYS_open: return creates(info.entry.args[1]);
    case SYS_openat: return creates(info.entry.args[2]);
    case SYS_write:
    case SYS_pwrite64:
    case SYS_writev: return info.entry.args[0] > 2;
    case SYS_creat:
    case SYS_mkdir:
    case SYS_mkdirat:
    case SYS_rename:
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_link:
    case SYS_linkat:
    case SYS_unlink:
    case SYS_unlinkat:
    case SYS_rmdir:
    case SYS_ftruncate:
    case SYS_fsync: return true;
    default: return false;
  }
}

enum class Traced { Killed, Finished, Failed, NoTrace };

// Runs the child batch into `dir` and kills it just before its write number
// `kill_at` (counting from 1, over all its threads).
Traced run_child_killed_at(const fs::path& dir, int kill_at, bool inspect = false, bool compare = false) {
  const std::string env = std::string(kChildDir) + "=" + dir.string();
  std::vector<std::string> args = {kSelf, "--gtest_filter=BatchKillChild.RunsTheBatch"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // LeakSanitizer cannot run in a traced process: the child of a sanitizer
  // build leaves leaks to the untraced runs of the suite.
  constexpr std::string_view kAsan = "ASAN_OPTIONS=";
  std::string asan(kAsan);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with(kAsan))
      asan = std::string(*e) + ":";
    else
      envp.push_back(*e);
  }
  asan += "detect_leaks=0";
  envp.push_back(asan.data());
  envp.push_back(const_cast<char*>(env.c_str()));
  std::string inspects = std::string(kChildInspects) + "=1";
  if (inspect) envp.push_back(inspects.data());
  std::string compares = std::string(kChildCompares) + "=1";
  if (compare) envp.push_back(compares.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(90);
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, 1);
    ::execve(kSelf, argv.data(), envp.data());
    ::_exit(91);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return Traced::NoTrace;
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL);
  ::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
  int writes = 0;
  bool killed = false;
  Traced outcome = Traced::Failed;
  for (;;) {
    const pid_t tid = ::waitpid(-1, &status, __WALL);
    if (tid < 0) break;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (tid == pid) outcome = killed ? Traced::Killed : WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Traced::Finished : Traced::Failed;
      continue;
    }
    int deliver = 0;
    const int sig = WSTOPSIG(status);
    if (sig == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      if (!killed && ::ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) > 0 &&
          info.op == PTRACE_SYSCALL_INFO_ENTRY && is_write(info) && ++writes == kill_at) {
        ::kill(pid, SIGKILL);
        killed = true;
      }
    } else if (sig != SIGTRAP && sig != SIGSTOP) {
      deliver = sig;
    }
    ::ptrace(PTRACE_SYSCALL, tid, nullptr, deliver);
  }
  return outcome;
}

std::set<std::string> ids_of(const std::vector<json::Value>& receipts) {
  std::set<std::string> ids;
  for (const json::Value& r : receipts) ids.insert(r.find("id")->as_string());
  return ids;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(BatchKill, EveryWriteOfAKilledRunLeavesAUsableFolder) {
  if (std::getenv(kChildDir) != nullptr) GTEST_SKIP();
  TempDir base;
  int kills = 0, marked = 0;
  for (int kill_at = 1;; ++kill_at) {
    ASSERT_LT(kill_at, 1000) << "the child never finished";
    const fs::path dir = base / std::to_string(kill_at);
    for (const char* name : {"a.png", "b.png", "c.png"}) write_text(dir / "src" / name, std::string("bytes of ") + name);
    // The receipts of these inputs, from a run that no one disturbed.
    auto clean = run_batch(dir, "clean");
    ASSERT_TRUE(clean.has_value()) << clean.error().to_string();
    const std::set<std::string> expected = ids_of(*clean);
    ASSERT_EQ(expected.size(), 3u);
    const Traced traced = run_child_killed_at(dir, kill_at);
    if (traced == Traced::NoTrace) GTEST_SKIP() << "ptrace is not permitted here";
    ASSERT_NE(traced, Traced::Failed) << "the traced child failed, write " << kill_at;
    // Killed after it marked the folder and before its run record.
    const fs::path lock = dir / "out" / ".batch-lock";
    if (fs::exists(lock) && !fs::exists(dir / "out" / "batch-run.json") &&
        testing::read_text(lock) == "quorvex-batch-run.v1 pending\n")
      ++marked;
    const auto receipts = run_batch(dir);
    ASSERT_TRUE(receipts.has_value()) << "killed before write " << kill_at << ": " << receipts.error().to_string();
    EXPECT_EQ(ids_of(*receipts), expected) << "killed before write " << kill_at;
    std::set<std::string> rows;
    for (const std::string& id : expected) rows.insert(id + ".json");
    EXPECT_EQ(names_in(dir / "out" / "rows"), rows) << "killed before write " << kill_at;
    // One attempt folder per receipt: what killed items left was cleared.
    EXPECT_EQ(names_in(dir / "out" / "attempts").size(), 3u) << "killed before write " << kill_at;
    // Owned now: the mark the killed run may have left in the lock has gone.
    EXPECT_EQ(testing::read_text(dir / "out" / ".batch-lock"), "") << "killed before write " << kill_at;
    fs::remove_all(dir);
    if (traced == Traced::Finished) break;
    ++kills;
  }
  // Every stage was met: lock, folders, copies, record, receipts, index,
  // manifest. The run's writes are more than 30 whatever the scheduling.
  EXPECT_GT(kills, 30) << kills;
  // How many item writes fall between the mark and the run record depends on
  // the scheduling; three writes always do: the mark's sync and the making
  // of rows/ and attempts/.
  EXPECT_GE(marked, 3) << marked;
}

// Kills at every write of a run into a folder that killed runs left: one
// owned (a receipt missing, its item's attempt folder and a copy of another
// without receipts, temporaries of the batch at the top and in rows/), and
// one marked before its run record with the same attempt folders. Removing
// what they left, cut short at any point, leaves a folder the next run
// takes up and clears.
TEST(BatchKill, EveryWriteOfARunClearingLitterLeavesAUsableFolder) {
  if (std::getenv(kChildDir) != nullptr) GTEST_SKIP();
  TempDir tmp;
  const fs::path& base = tmp.path();
  for (const char* name : {"a.png", "b.png", "c.png"}) write_text(base / "src" / name, std::string("bytes of ") + name);
  auto clean = run_batch(base, "clean", true);
  ASSERT_TRUE(clean.has_value()) << clean.error().to_string();
  const std::set<std::string> expected = ids_of(*clean);
  const std::set<std::string> rows = [&] {
    std::set<std::string> r;
    for (const std::string& id : expected) r.insert(id + ".json");
    return r;
  }();

  for (const bool owned : {true, false}) {
    const fs::path tpl = base / (owned ? "owned" : "marked");
    fs::copy(base / "clean", tpl, fs::copy_options::recursive);
    const fs::path first_receipt = tpl / "rows" / *rows.begin();
    fs::remove(first_receipt);
    const std::string kept = *std::prev(names_in(tpl / "attempts").end());
    fs::copy(tpl / "attempts" / kept, tpl / "attempts" / "item-Orphan", fs::copy_options::recursive);
    write_text(tpl / ".tmpAbCdE1", "half");
    write_text(tpl / "rows" / ".tmpAbCdE2", "half");
    if (!owned) {
      for (const char* name : {"batch-run.json", "rows.jsonl", "rows.csv", "index.html", "quorvex-manifest.json"})
        fs::remove(tpl / name);
      for (const std::string& name : rows) fs::remove(tpl / "rows" / name);
      write_text(tpl / ".batch-lock", "quorvex-batch-run.v1 pending\n");
    }
    int kills = 0;
    for (int kill_at = 1;; ++kill_at) {
      ASSERT_LT(kill_at, 1000) << "the child never finished";
      fs::remove_all(base / "out");
      fs::copy(tpl, base / "out", fs::copy_options::recursive);
      const Traced traced = run_child_killed_at(base, kill_at, true);
      if (traced == Traced::NoTrace) GTEST_SKIP() << "ptrace is not permitted here";
      ASSERT_NE(traced, Traced::Failed) << "the traced child failed, write " << kill_at;
      const auto receipts = run_batch(base, "out", true);
      ASSERT_TRUE(receipts.has_value()) << owned << " killed before write " << kill_at << ": " << receipts.error().to_string();
      EXPECT_EQ(ids_of(*receipts), expected) << owned << " killed before write " << kill_at;
      EXPECT_EQ(names_in(base / "out" / "rows"), rows) << owned << " killed before write " << kill_at;
      EXPECT_EQ(names_in(base / "out" / "attempts").size(), 3u) << owned << " killed before write " << kill_at;
      EXPECT_FALSE(fs::exists(base / "out" / ".tmpAbCdE1")) << owned << " killed before write " << kill_at;
      EXPECT_EQ(testing::read_text(base / "out" / ".batch-lock"), "") << owned << " killed before write " << kill_at;
      if (traced == Traced::Finished) break;
      ++kills;
    }
    EXPECT_GT(kills, 10) << kills;
  }
}

// Kills at every write of a run whose section is the compare run: its marker
// is replaced stage by stage, and a kill at any write (also between the
// stages) leaves an output folder the next run recognises: it completes with
// one receipt and clears the attempt folder that the killed run left.
TEST(BatchKill, EveryWriteOfACompareSectionLeavesARecognisedFolder) {
  if (std::getenv(kChildDir) != nullptr) GTEST_SKIP();
  TempDir tmp;
  const fs::path& base = tmp.path();
  for (const char* name : {"a.png", "b.png"}) write_text(base / "src" / name, std::string("bytes of ") + name);
  auto clean = run_batch(base, "clean", false, true);
  ASSERT_TRUE(clean.has_value()) << clean.error().to_string();
  ASSERT_EQ(clean->size(), 1u);
  const fs::path clean_attempt = base / "clean" / "attempts" / *names_in(base / "clean" / "attempts").begin();
  ASSERT_EQ(testing::read_text(clean_attempt / "section-0" / ".quorvex-run"), "complete quorvex run\n");
  const std::set<std::string> expected = ids_of(*clean);
  int kills = 0, marker_stages = 0;
  for (int kill_at = 1;; ++kill_at) {
    ASSERT_LT(kill_at, 2000) << "the child never finished";
    fs::remove_all(base / "out");
    const Traced traced = run_child_killed_at(base, kill_at, false, true);
    if (traced == Traced::NoTrace) GTEST_SKIP() << "ptrace is not permitted here";
    ASSERT_NE(traced, Traced::Failed) << "the traced child failed, write " << kill_at;
    // A section folder killed after the marker's first stage still holds a marker.
    if (fs::exists(base / "out" / "attempts")) {
      for (const std::string& attempt : names_in(base / "out" / "attempts")) {
        const fs::path section = base / "out" / "attempts" / attempt / "section-0";
        if (!fs::exists(section / "quorvex-report.v1.json")) continue;
        ++marker_stages;
        EXPECT_TRUE(fs::is_regular_file(section / ".quorvex-run")) << "killed before write " << kill_at;
      }
    }
    const auto receipts = run_batch(base, "out", false, true);
    ASSERT_TRUE(receipts.has_value()) << "killed before write " << kill_at << ": " << receipts.error().to_string();
    EXPECT_EQ(ids_of(*receipts), expected) << "killed before write " << kill_at;
    EXPECT_EQ(names_in(base / "out" / "attempts").size(), 1u) << "killed before write " << kill_at;
    if (traced == Traced::Finished) break;
    ++kills;
  }
  // The kills met the section after its report was written, when its marker
  // is replaced twice.
  EXPECT_GT(marker_stages, 2) << marker_stages;
  EXPECT_GT(kills, 20) << kills;
}

}  // namespace
}  // namespace quorvex::batch

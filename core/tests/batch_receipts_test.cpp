// What a receipt may hold: outcomes of the input only. Writes the machine
// refused store no receipt and stop the run naming the path; the memory
// budget never waits on itself and every wait ends when the run stops; an
// item too large even alone keeps its "out of memory" receipt; a rewritten
// output keeps its mode.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "batch/batch.hpp"
#include "batch/budget.hpp"
#include "batch/item.hpp"
#include "heap.hpp"
#include "image/codec.hpp"
#include "json.hpp"
#include "root_policy/io.hpp"
#include "run_support.hpp"
#include "support/files.hpp"

namespace quorvex::batch {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Views the string's own characters as bytes without copying them, so the span is usable only
// while the string lives and stays unchanged.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Fills every byte of a w×h RGB image with (i * 7 + seed) % 251 and returns the encoded PNG as a
// string. With seed 0, byte 1 is 7 and byte 36 is 252 % 251 = 1. A different seed shifts the whole
// pattern, so inputs built with different seeds have different contents.
std::string png(std::uint32_t w, std::uint32_t h, std::uint8_t seed = 0) {
  image::RgbImage img(w, h);
  for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = static_cast<std::uint8_t>((i * 7 + seed) % 251);
  auto bytes = image::encode_png(img);
  return std::string(bytes->begin(), bytes->end());
}

// Runs the real probe on an input and a thumbnail path and hands its record back as a command with
// exit code 0. A probe error passes through unchanged as the runner's failure.
Result<native::Command> probed(const std::string& input, const std::string& thumbnail) {
  auto record = probe(input, thumbnail);
  if (!record) return fail(record.error());
  return native::Command{0, std::move(*record)};
}

// Spins, yielding, until exactly n callers are blocked inside the budget. This lets a test start
// its waiting threads one by one, in a known order, before it cancels. It never returns if the
// count never reaches n.
void await_waiting(const MemoryBudget& budget, std::size_t n) {
  while (budget.waiting() != n) std::this_thread::yield();
}

// Writes count PNGs named f0.png, f1.png and so on, each side×side and seeded with its index so no
// two have the same bytes, and returns one Input for each in that order.
std::vector<Input> inputs_in(const fs::path& dir, int count, std::uint32_t side = 8) {
  std::vector<Input> inputs;
  for (int i = 0; i < count; ++i) {
    const fs::path p = dir / ("f" + std::to_string(i) + ".png");
    write_text(p, png(side, side, static_cast<std::uint8_t>(i)));
    inputs.push_back(Input{p, std::nullopt, false, std::nullopt});
  }
  return inputs;
}

// Counts the .json files in out/rows. The error-code form of the iterator makes a missing rows
// folder count as 0 instead of throwing.
std::size_t receipts_in(const fs::path& out) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(out / "rows", ec)) n += e.path().extension() == ".json";
  return n;
}

// Every temporary of the writers left anywhere below `dir`.
std::vector<std::string> temporaries_below(const fs::path& dir) {
  // The recursive iterator is used without an error code, so it throws if dir does not exist;
  // callers pass folders the run has created.
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (root_policy::io::is_temporary_name(e.path().filename().string())) found.push_back(e.path().string());
  return found;
}

// path -> status of every receipt a run returned.
std::map<std::string, std::string> statuses(const std::vector<json::Value>& receipts) {
  // A later receipt with the same path overwrites an earlier one. Both members are dereferenced
  // unchecked, so every receipt passed in must carry a string path and a string status.
  std::map<std::string, std::string> out;
  for (const json::Value& r : receipts) out[r.find("path")->as_string()] = r.find("status")->as_string();
  return out;
}

// ---- the budget -----------------------------------------------------------------

TEST(BatchBudget, AShareHeldAloneGrowsPastTheWholeBudgetWithoutWaitingForItself) {
  // The budget has 100 units, so each request below is measured against that whole.
  MemoryBudget budget(100);
  // Run again alone after an allocation failure, then asked for more than
  // the whole budget: it holds all there is.
  auto alone = budget.take_alone();
  ASSERT_TRUE(alone);
  // Growing to 1000 succeeds although only 100 exist. A share held alone is capped at the whole
  // budget; it is not made to wait for bytes it would have to release itself, so the next lines
  // see 100 and the alone flag.
  EXPECT_TRUE(budget.grow(*alone, 1000));
  EXPECT_EQ(alone->bytes(), 100u);
  EXPECT_TRUE(alone->alone());
  // Releasing the share returns everything it held, including the capped growth, so in_use falls
  // back to 0.
  alone.reset();
  EXPECT_EQ(budget.in_use(), 0u);

  // Taken alone through grow, then grown again.
  auto big = budget.take(500);
  // Asking for 500 out of 100 gives a share of exactly the whole budget, not a blocked request.
  EXPECT_EQ(big.bytes(), 100u);
  // The share already holds all 100, so a second grow to 5000 returns at once and in_use stays at
  // the budget.
  EXPECT_TRUE(budget.grow(big, 5000));
  EXPECT_EQ(budget.in_use(), 100u);
}

TEST(BatchBudget, CancellingEndsEveryWaitAndEveryLaterOne) {
  MemoryBudget budget(100);
  // Holding 80 of 100 leaves 20 free. That is enough neither for the grower's 50 nor for a request
  // to hold the whole budget alone.
  std::optional<MemoryBudget::Share> held(budget.take(80));
  std::optional<bool> grown;
  std::optional<bool> got_alone;
  std::atomic<bool> entered{false};
  // The share comes from enter() and starts empty, so growing it to 50 needs 50 of the 20 free
  // units and blocks.
  std::thread grower([&] {
    auto share = budget.enter();
    grown = budget.grow(share, 50);
  });
  // Each thread starts only after the previous one is counted as waiting, so the counts of 1, 2
  // and 3 each belong to one known thread.
  await_waiting(budget, 1);
  std::thread solo([&] { got_alone = budget.take_alone().has_value(); });
  await_waiting(budget, 2);
  // The third waiter shows that enter() itself blocks in this state, because the count reaches 3
  // only once this thread is inside the budget.
  std::thread enterer([&] {
    auto share = budget.enter();
    entered = true;
  });
  await_waiting(budget, 3);
  // One cancel has to release all three blocked threads, or the joins below would never return.
  budget.cancel();
  grower.join();
  solo.join();
  enterer.join();
  // After cancellation a blocked grow reports false and a blocked take_alone reports no share. The
  // waiting enter() still returns a share, which the entered flag confirms.
  EXPECT_EQ(grown, std::optional<bool>(false));
  EXPECT_EQ(got_alone, std::optional<bool>(false));
  EXPECT_TRUE(entered.load());
  EXPECT_TRUE(budget.cancelled());
  // Later waits end at once; a grow that needs no wait still succeeds.
  auto later = budget.enter();
  // After cancellation a grow that would have to wait fails at once. in_use stays at 80 after the
  // grow of the held share to 10, which shows grow takes a target size: a share already at 80
  // needs nothing more, never waits, and succeeds.
  EXPECT_FALSE(budget.grow(later, 50));
  EXPECT_TRUE(budget.grow(*held, 10));
  EXPECT_FALSE(budget.take_alone());
  // Only the share taken before the cancel still counts; the shares from the cancelled calls added
  // nothing.
  EXPECT_EQ(budget.in_use(), 80u);
}

// ---- interrupts and memory in a run ---------------------------------------------

TEST(BatchInterrupt, ItemsWaitingForMemoryEndWhenTheRunIsInterrupted) {
  TempDir dir;
  const std::vector<Input> inputs = inputs_in(dir / "in", 4);
  std::atomic<bool> asked{false};
  std::atomic<int> probes{0};
  // Only the first probe call sees probes at 0 before the post-increment, so only that call spins
  // until the driver has asked whether to stop. The remaining items keep waiting for the budget
  // meanwhile.
  const Worker worker(json::Value::object(), [&](const std::vector<std::string>& a) -> Result<native::Command> {
    // The first item holds the whole budget until the driver asked about an
    // interrupt; the others wait for memory meanwhile.
    if (a[0] == "batch-probe" && probes++ == 0) {
      while (!asked.load()) std::this_thread::yield();
    }
    if (a[0] == "batch-probe") return probed(a[1], a[2]);
    return native::Command{0, json::Value::object()};
  });
  Options options;
  options.sections = {Section{"inspect", {}}};
  // With three workers, two more items are started and left waiting on the budget the first one
  // holds, which is the case under test.
  options.concurrency = 3;
  RunControl control;
  control.memory_budget = 1;  // every item runs alone
  // The first question both releases the spinning probe and answers that the run is interrupted,
  // so the interrupt arrives while the first item holds the whole budget.
  control.interrupted = [&] {
    asked = true;
    return true;
  };
  auto stopped = run_with_worker(worker, inputs, options, dir / "out", control);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_string(), "batch interrupted");
  EXPECT_EQ(receipts_in(dir / "out"), 1u);  // the running item finished; none that waited ran
  // A single probe call shows that the items blocked on memory never reached their probe once the
  // interrupt ended their wait.
  EXPECT_EQ(probes.load(), 1);

  // A fresh control without an interrupt callback runs the same inputs into the same folder to
  // completion, and all four receipts come back.
  RunControl resume;
  resume.memory_budget = 1;
  auto resumed = run_with_worker(worker, inputs, options, dir / "out", resume);
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  EXPECT_EQ(resumed->size(), 4u);
}

TEST(BatchMemory, AnItemTooLargeEvenAloneGetsItsOutOfMemoryReceipt) {
  // Each case gives a runner that fails for lack of memory and the text the stored receipt must
  // contain.
  struct Case {
    const char* name;
    Runner runner;
    std::string text;  // what the stored receipt says
  };
  // The first case throws std::bad_alloc from every call, including the probe. The second probes
  // for real, then marks an allocation failure through the heap helper and returns an ordinary
  // error.
  const std::vector<Case> cases = {
      {"thrown by the probe",
       [](const std::vector<std::string>&) -> Result<native::Command> { throw std::bad_alloc(); }, "out of memory"},
      {"turned into a value by a section",
       [](const std::vector<std::string>& a) -> Result<native::Command> {
         if (a[0] == "batch-probe") return probed(a[1], a[2]);
         heap::note_allocation_failure();
         return fail(Error::message("FLIP comparison failed: out of memory"));
       },
       "FLIP comparison failed: out of memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::vector<Input> inputs = inputs_in(dir / "in", 3);
    const Worker worker(json::Value::object(), c.runner);
    Options options;
    options.sections = {Section{"inspect", {}}};
    options.concurrency = 3;
    RunControl control;
    control.memory_budget = 1;  // no item fits: each runs alone
    // Each item asks for more memory than exists, which gives it the whole budget alone (as the
    // budget tests show), and it still fails.
    auto r = run_with_worker(worker, inputs, options, dir / "out", control);
    ASSERT_TRUE(r) << r.error().to_string();
    // The run itself succeeds and returns one receipt for each of the three inputs; the failure
    // stays inside the items.
    ASSERT_EQ(r->size(), 3u);
    for (const json::Value& receipt : *r) {
      EXPECT_EQ(receipt.find("status")->as_string(), "partial");
      // The text is searched for anywhere in the compact receipt, so its place inside the receipt
      // does not matter.
      EXPECT_NE(compact(receipt).find(c.text), std::string::npos) << compact(receipt);
    }
  }
}

// ---- writes the machine refused --------------------------------------------------

// A file size limit for the calling process while it lives: writes past it
// fail with EFBIG, as on a full file system, and SIGXFSZ is ignored.
class FileSizeLimit {
 public:
  // Saves the current limit and SIGXFSZ disposition, then lowers only the soft limit. Under POSIX
  // a process that writes past RLIMIT_FSIZE gets SIGXFSZ, whose default action ends it; with the
  // signal ignored, the write fails with EFBIG instead.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    // Copying the saved limit keeps the hard limit, so the destructor may raise the soft limit
    // back to where it was.
    struct rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Restores the limit and the handler, so code after the scope writes without a cap.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_);
  }
  // Copying is deleted so the saved state is restored exactly once.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit saved_ {};
  void (*previous_)(int) = SIG_DFL;
};

// 64 << 10 is 65536 bytes; the writes and the input below are larger than this.
constexpr rlim_t kLimit = 64 << 10;

// The section folder of an inspect command's argument vector.
fs::path out_of(const std::vector<std::string>& a) { return *(std::find(a.begin(), a.end(), "--out") + 1); }

TEST(BatchMachine, AWriteTheMachineRefusedStoresNoReceiptAndStopsTheRunNamingThePath) {
  // At 131072 bytes, twice the limit, this payload makes every one of the three writes fail
  // partway through.
  const std::string big(kLimit * 2, 'x');
  struct Case {
    const char* name;
    // Writes into the section folder `out` during the second item's section.
    std::function<Result<native::Command>(const fs::path& out)> section;
    std::string failed;  // the end of the path the error names
  };
  const std::vector<Case> cases = {
      {"an output written in place, its failure kept as a warning",
       [&](const fs::path& out) -> Result<native::Command> {
         (void)root_policy::io::make_output_dirs(out / "maps");
         // A failed write here does not fail the command. Its message only goes into the warnings
         // and the command returns exit 0, yet the run must still stop and name the path.
         auto w = root_policy::io::write_output(out / "maps" / "big.npy", bytes_of(big));
         auto result = json::Value::object();
         // An empty warning string stands for a write that succeeded.
         result.insert("warnings", json::Value(w ? std::string() : w.error().message()));
         return native::Command{0, std::move(result)};
       },
       "/maps/big.npy\""},
      {"a document replaced through a temporary, its failure the command's",
       [&](const fs::path& out) -> Result<native::Command> {
         // A write through a temporary file; its failure is wrapped and becomes the section's
         // error.
         if (auto w = root_policy::io::write(out / "quorvex-report.v1.json", big); !w)
           return fail(w.error().wrap("writing linked report"));
         return native::Command{0, json::Value::object()};
       },
       "/quorvex-report.v1.json\""},
      {"an index appended under its lock",
       [&](const fs::path& out) -> Result<native::Command> {
         // An append under a lock; its failure is wrapped the same way.
         if (auto w = root_policy::io::append(out / "reports" / "index.jsonl", big); !w)
           return fail(w.error().wrap("appending report index"));
         return native::Command{0, json::Value::object()};
       },
       "/reports/index.jsonl\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::vector<Input> inputs = inputs_in(dir / "in", 3);
    // Every probe is real and every other section returns an empty result, except the section of
    // the second input.
    const Worker worker(json::Value::object(), [&](const std::vector<std::string>& a) -> Result<native::Command> {
      if (a[0] == "batch-probe") return probed(a[1], a[2]);
      // Sections get the item's copy, named input.png inside its attempt folder, so the second
      // item is recognised by comparing the copy's bytes with inputs[1]. The inputs were written
      // with distinct seeds, so their contents tell them apart.
      const bool second = fs::path(a[1]).filename() == "input.png" &&
                          read_text(a[1]) == read_text(inputs[1].path);
      if (second) return c.section(out_of(a));
      return native::Command{0, json::Value::object()};
    });
    Options options;
    options.sections = {Section{"inspect", {}}};
    // A single worker fixes the order: the first item finishes, the second hits the refused write
    // and the third is never started.
    options.concurrency = 1;

    // An unlimited run into a separate folder gives the statuses that the later recovery must
    // reproduce.
    const auto undisturbed = run_with_worker(worker, inputs, options, dir / "calm");
    ASSERT_TRUE(undisturbed);
    {
      // The limit holds only inside this block, so the checks after it and the rerun write freely.
      const FileSizeLimit limit(kLimit);
      auto r = run_with_worker(worker, inputs, options, dir / "out");
      ASSERT_FALSE(r);
      const std::string text = r.error().to_string();
      // The error must start with the IO prefix, the quoted output folder and the failing path
      // below it, and end with the path suffix and its closing quote.
      EXPECT_TRUE(text.starts_with("batch IO: File too large at path \"" + (dir / "out").string())) << text;
      EXPECT_TRUE(text.ends_with(c.failed)) << text;
    }
    // The first item's receipt stays; the second has none; the run stopped
    // before the third.
    EXPECT_EQ(receipts_in(dir / "out"), 1u);
    // Neither the writers nor the run may leave a temporary file behind after the refused write.
    EXPECT_EQ(temporaries_below(dir / "out"), std::vector<std::string>());
    // No stored receipt may record the refused write, so "too large" appears in none of them.
    for (const auto& e : fs::directory_iterator(dir / "out" / "rows"))
      EXPECT_EQ(read_text(e.path()).find("too large"), std::string::npos);

    // With room, the next run measures the items that had no receipt.
    auto again = run_with_worker(worker, inputs, options, dir / "out");
    ASSERT_TRUE(again) << again.error().to_string();
    // Resuming in the same folder must give each path the same status as the undisturbed run.
    EXPECT_EQ(statuses(*again), statuses(*undisturbed));
  }
}

TEST(BatchMachine, TheItemsOwnWritesNameTheirPath) {
  TempDir dir;
  std::vector<Input> inputs = inputs_in(dir / "in", 1);
  // An input larger than the limit: its copy cannot be written.
  write_text(dir / "in" / "large.png", png(256, 256) + std::string(kLimit, '\0'));
  inputs.push_back(Input{dir / "in" / "large.png", std::nullopt, false, std::nullopt});
  const Worker worker(json::Value::object(), [&](const std::vector<std::string>& a) -> Result<native::Command> {
    if (a[0] == "batch-probe") return probed(a[1], a[2]);
    return native::Command{0, json::Value::object()};
  });
  Options options;
  options.sections = {Section{"inspect", {}}};
  // One worker means the small input gets its receipt before the large one's copy fails.
  options.concurrency = 1;
  {
    const FileSizeLimit limit(kLimit);
    auto r = run_with_worker(worker, inputs, options, dir / "out");
    ASSERT_FALSE(r);
    const std::string text = r.error().to_string();
    // The failing path is the large input's copy, input.png inside its folder under attempts; the
    // run's own outputs are not the cause.
    EXPECT_TRUE(text.starts_with("batch IO: File too large at path \"" + (dir / "out" / "attempts").string())) << text;
    EXPECT_TRUE(text.ends_with("/input.png\"")) << text;
  }
  EXPECT_EQ(receipts_in(dir / "out"), 1u);
  // Without the limit the same folder resumes and returns receipts for both inputs.
  auto again = run_with_worker(worker, inputs, options, dir / "out");
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->size(), 2u);
}

// ---- modes of rewritten outputs ----------------------------------------------------

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  // Keeps the permission, setuid, setgid and sticky bits and returns 0 when stat fails, so a
  // missing file matches no expected mode.
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sets the process umask for its lifetime and restores the previous one afterwards. umask returns
// the old mask, which the constructor stores.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskScope() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST(OutputModes, ARewrittenOutputKeepsItsMode) {
  // A fixed mask makes the expected 0644 independent of the umask the tests were started with.
  const UmaskScope mask(022);
  TempDir dir;
  const fs::path file = dir / "map.npy";
  ASSERT_TRUE(root_policy::io::write_output(file, bytes_of("first")));
  EXPECT_EQ(mode_of(file), 0644u);
  // Rewriting replaces the contents but must keep the mode the first write produced.
  ASSERT_TRUE(root_policy::io::write_output(file, bytes_of("second")));
  EXPECT_EQ(mode_of(file), 0644u);
  EXPECT_EQ(read_text(file), "second");
  // A mode the owner gave it stays too, also inside an output scope.
  ::chmod(file.c_str(), 0640);
  {
    // Opens the output root for the test folder and installs it as the current output scope, so
    // the rewrite below happens inside that scope.
    const fs::path folder = dir.path();
    auto root = root_policy::io::open_output_root(folder);
    ASSERT_TRUE(root);
    const root_policy::io::OutputScope scope(folder, std::move(*root));
    ASSERT_TRUE(root_policy::io::write_output(file, bytes_of("third")));
  }
  // The mode is checked after the scope has ended, and the 0640 set by chmod must have survived
  // the rewrite made inside it.
  EXPECT_EQ(mode_of(file), 0640u);
}

// The fixture supplies the both helper and the b, c and out values the test uses.
class CompareModes : public quorvex::testing::RunDirs {};

TEST_F(CompareModes, MapsAndGalleryKeepTheirModesWhenTheRunIsRepeated) {
  const UmaskScope mask(022);
  // Builds a 128×128 grey picture with v = 60 + (x * 37 + y * 61) % 90. When block is set, the
  // top-left 64×64 quarter is raised by 60. At (0, 0) v is 60, or 120 with the block. The largest
  // value is 149 + 60 = 209, so the uint8 never wraps.
  const auto picture = [](bool block) {
    image::RgbImage img(128, 128);
    for (std::uint32_t y = 0; y < 128; ++y)
      for (std::uint32_t x = 0; x < 128; ++x) {
        std::uint8_t v = static_cast<std::uint8_t>(60 + (x * 37 + y * 61) % 90);
        if (block && x < 64 && y < 64) v = static_cast<std::uint8_t>(v + 60);
        // All three channels get the same value, so the picture is grey.
        for (int c = 0; c < 3; ++c) img.data[(std::size_t(y) * 128 + x) * 3 + std::size_t(c)] = v;
      }
    return *image::encode_png(img);
  };
  both("a.png", picture(false), picture(true));
  config::RunConfig config = quorvex::testing::plain_config();
  // Exporting maps and enabling the spatial section make the run write files under maps and
  // regions, the two folders whose modes are compared.
  config.render_evidence.export_maps = true;
  config.spatial.emplace();
  // Maps each regular file under maps and regions, by its path relative to out, to its permission
  // bits.
  const auto modes = [&] {
    std::map<std::string, mode_t> found;
    for (const char* sub : {"maps", "regions"})
      for (const auto& e : fs::recursive_directory_iterator(out / sub))
        if (e.is_regular_file()) found[e.path().lexically_relative(out).string()] = mode_of(e.path());
    return found;
  };
  ASSERT_TRUE(run::run(b, c, out, config));
  const auto first = modes();
  ASSERT_FALSE(first.empty());
  // At least one file lies under regions, so the regions folder really takes part in the check.
  EXPECT_TRUE(std::any_of(first.begin(), first.end(), [](const auto& m) { return m.first.starts_with("regions/"); }));
  for (const auto& [path, mode] : first) EXPECT_EQ(mode, 0644u) << path;
  // The second run rewrites the same outputs; the set of files and every mode must be the same as
  // after the first.
  ASSERT_TRUE(run::run(b, c, out, config));
  EXPECT_EQ(modes(), first);
}

}  // namespace
}  // namespace quorvex::batch

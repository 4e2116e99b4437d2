/*
 * Tests a policy that limits reads to registered input roots, to allowed link-target directories
 * and, when enabled, to other roots, and that limits writes to a single output root. The fixture
 * builds a temporary tree of regular files, a FIFO and symlinks, some pointing inside the roots
 * and some pointing out of them. policy() builds a RootPolicy over that tree with two input roots,
 * one link-target directory, open handles for in_a, in_b, targets and out (in that order) and the
 * output root. The tests cover root lookup, the allows decision, path routing, read resolution and
 * opening, output routing, and the per-thread policy slot set by io::PolicyScope that io::write,
 * io::append and io::read consult. They also cover the two low-level openers that stay beneath a
 * directory handle.
 */
#include "root_policy/root_policy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
namespace io = quorvex::root_policy::io;
using quorvex::root_policy::DirHandle;
using quorvex::root_policy::Root;
using quorvex::root_policy::RootPolicy;
using quorvex::testing::entries;
using quorvex::testing::os_text;
using quorvex::testing::Watchdog;
using quorvex::testing::read_text;
using quorvex::testing::TempDir;
using quorvex::testing::write_text;


// Wraps a directory handle in a shared const File for RootPolicy::dirs. A failure is recorded as a
// non-fatal test failure that names the path and the OS message, rather than stopping the test.
DirHandle open_handle(const fs::path& p) {
  auto f = io::open_directory(p);
  if (!f) ADD_FAILURE() << p << ": " << f.error().message();
  return std::make_shared<const io::File>(std::move(*f));
}

// Folds an open result into one string, so that a case can expect either file content or an error
// in a single field: the bytes read, "error: " plus the message, or "read failed".
std::string text_of(const io::IoResult<io::File>& f) {
  if (!f) return "error: " + f.error().message();
  io::Bytes b;
  if (!f->read_to_end(b)) return "read failed";
  return std::string(b.begin(), b.end());
}

// Two input roots, a link target, an unrelated directory and an output root:
//   in_a/x.txt, in_a/sub/y.txt, in_a/dir/, in_a/pipe, in_a/link_b -> in_b/z.txt,
//   in_a/link_t -> targets/t.txt, in_a/link_out -> elsewhere/e.txt,
//   in_a/link_sub -> in_a/sub, out/alias -> real (relative), out/esc -> elsewhere,
//   out/link.json -> elsewhere/e.txt, out-link -> out, out/real/t.json,
//   out/link_in.json -> out/real/t.json, out/dangling.json -> out/real/none.json.
class Policy : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path r = dir.path();
    write_text(r / "in_a/x.txt", "x");
    write_text(r / "in_a/sub/y.txt", "y");
    fs::create_directories(r / "in_a/dir");
    // The FIFO is the non-regular file that open_file must refuse. ASSERT stops SetUp if it cannot
    // be made, because the pipe case depends on it.
    ASSERT_EQ(::mkfifo((r / "in_a/pipe").c_str(), 0600), 0);
    write_text(r / "in_b/z.txt", "z");
    write_text(r / "targets/t.txt", "t");
    write_text(r / "elsewhere/e.txt", "e");
    fs::create_directories(r / "out/real");
    fs::create_symlink(r / "in_b/z.txt", r / "in_a/link_b");
    fs::create_symlink(r / "targets/t.txt", r / "in_a/link_t");
    fs::create_symlink(r / "elsewhere/e.txt", r / "in_a/link_out");
    fs::create_directory_symlink(r / "in_a/sub", r / "in_a/link_sub");
    // This is the only relative link target, so out/alias resolves against out to out/real and
    // stays inside the output root. The other links use absolute targets.
    fs::create_directory_symlink("real", r / "out/alias");
    fs::create_directory_symlink(r / "elsewhere", r / "out/esc");
    fs::create_symlink(r / "elsewhere/e.txt", r / "out/link.json");
    fs::create_directory_symlink(r / "out", r / "out-link");
    write_text(r / "out/real/t.json", "t");
    fs::create_symlink(r / "out/real/t.json", r / "out/link_in.json");
    fs::create_symlink(r / "out/real/none.json", r / "out/dangling.json");
  }

  std::shared_ptr<RootPolicy> policy(bool cross = false) {
    const fs::path r = dir.path();
    auto p = std::make_shared<RootPolicy>();
    // Root "a" is listed first, and relative read paths resolve against the first root, so "x.txt"
    // means in_a/x.txt.
    p->roots = {{"a", r / "in_a", "input"}, {"b", r / "in_b", "input"}};
    p->link_targets = {r / "targets"};
    // out is pushed last. MissingOutputRootOrHandle relies on this when it pops the back entry to
    // drop only the output handle.
    for (const char* d : {"in_a", "in_b", "targets", "out"}) p->dirs.emplace_back(r / d, open_handle(r / d));
    p->out_root = r / "out";
    p->cross_root_links = cross;
    return p;
  }

  // Each test gets a fresh temporary tree, built by SetUp.
  TempDir dir;
};

TEST_F(Policy, RootOfPicksTheDeepestThenTheLast) {
  const fs::path r = dir.path();
  RootPolicy p;
  // "again" repeats in_a after "inner" so that ties between equally deep roots are exercised.
  p.roots = {{"outer", r / "in_a", ""}, {"inner", r / "in_a/sub", ""}, {"again", r / "in_a", ""}};
  struct Case {
    fs::path path;
    const char* root;  // text of the expected root, or null
  };
  // in_a/sub picks "inner" because it is the deeper match. in_a picks "again" over "outer" because
  // it is the later of two equal roots. in_ab/x matches nothing: in_a is a string prefix of in_ab
  // but not a path-component prefix.
  const Case cases[] = {
      {r / "in_a/sub/y.txt", "inner"},
      {r / "in_a/sub", "inner"},
      {r / "in_a/x.txt", "again"},
      {r / "in_a", "again"},
      {r / "in_ab/x", nullptr},
      {r / "in_b/z.txt", nullptr},
  };
  for (const auto& c : cases) {
    const Root* got = p.root_of(c.path);
    if (c.root == nullptr)
      EXPECT_EQ(got, nullptr) << c.path;
    else
      EXPECT_TRUE(got != nullptr && got->text == c.root) << c.path;
  }
}

TEST_F(Policy, AllowsOwnRootLinkTargetsAndCrossRootWhenSet) {
  const fs::path r = dir.path();
  struct Case {
    bool cross;
    fs::path root, canonical;
    bool yes;
  };
  // targets is allowed with or without cross, whether as a file under it or the directory itself.
  // Another root is allowed only with cross. elsewhere is never allowed, even with cross. The in_b
  // case shows that cross-root refusal applies in both directions.
  const Case cases[] = {
      {false, r / "in_a", r / "in_a/x.txt", true},  {false, r / "in_a", r / "in_b/z.txt", false},
      {true, r / "in_a", r / "in_b/z.txt", true},   {false, r / "in_a", r / "targets/t.txt", true},
      {true, r / "in_a", r / "elsewhere/e.txt", false}, {false, r / "in_a", r / "targets", true},
      {false, r / "in_b", r / "in_a/x.txt", false},
  };
  // A fresh policy is built per case because cross_root_links is fixed when policy() builds it.
  for (const auto& c : cases) EXPECT_EQ(policy(c.cross)->allows(c.root, c.canonical), c.yes) << c.canonical;
}

TEST_F(Policy, RouteNormalisesTheFirstPartUnderARoot) {
  const fs::path r = dir.path();
  auto p = policy();
  struct Case {
    fs::path in, out;
  };
  const Case cases[] = {
      // Reached through a link to the output root: that part is replaced by its canonical form.
      {r / "out-link/new/f.json", r / "out/new/f.json"},
      // The first deciding part is the root itself, so a link below it stays a name.
      {r / "in_a/link_sub/y.txt", r / "in_a/link_sub/y.txt"},
      {r / "out/alias/./f", r / "out/alias/f"},
      // Lexical ".." first, and nothing under a root: the lexical form.
      {r / "elsewhere/../elsewhere/./e.txt", r / "elsewhere/e.txt"},
      {r / "in_a/sub/../x.txt", r / "in_a/x.txt"},
      {"/../x", "/x"},
  };
  // route only rewrites paths; none of the expected outputs depend on the routed file existing.
  for (const auto& c : cases) EXPECT_EQ(p->route(c.in), c.out) << c.in;
}

TEST_F(Policy, ReadsStayInsideTheirRoots) {
  const fs::path r = dir.path();
  const std::string escapes = "error: invalid configuration: input escapes registered roots";
  struct Case {
    fs::path path;
    bool cross;
    std::string result;  // content, or "error: " and the message
  };
  // link_t reads through whether or not cross is set, because its target lies in a link-target
  // directory. link_b needs cross. link_out is refused even with cross. Paths like
  // in_a/../elsewhere are judged after the ".." is applied, so they escape.
  const Case cases[] = {
      {"x.txt", false, "x"},  // relative to the first root
      {"sub/y.txt", false, "y"},
      {r / "in_b/z.txt", false, "z"},
      {"link_sub/y.txt", false, "y"},
      {"link_t", false, "t"},
      {"link_t", true, "t"},
      {"link_b", false, escapes},
      {"link_b", true, "z"},
      {"link_out", true, escapes},
      {r / "elsewhere/e.txt", false, escapes},
      {r / "in_a/../elsewhere/e.txt", false, escapes},
      // A link in the output root that leads out of it.
      {r / "out/link.json", false, escapes},
      {"missing.txt", false,
       "error: invalid configuration: resolving " + (r / "in_a/missing.txt").string() + ": " + os_text(ENOENT)},
      {"pipe", false, "error: input must be a regular file"},
      {"dir", false, "error: input must be a regular file"},
  };
  // Opening a FIFO for reading can block until a writer appears, so a watchdog is held over the
  // loop in case the pipe case hangs.
  Watchdog guard(20);
  for (const auto& c : cases) {
    auto p = policy(c.cross);
    auto f = p->open_file(c.path);
    EXPECT_EQ(text_of(f), c.result) << c.path << " cross=" << c.cross;
    if (!f) {
      // Every open failure, whether a configuration error or a wrong file type, carries
      // permission_denied as its kind.
      EXPECT_EQ(f.error().kind(), std::errc::permission_denied) << c.path;
    }
    auto resolved = p->resolve_read(c.path);
    // Only "invalid configuration" failures come from resolve_read. The pipe and dir cases resolve
    // successfully and fail only when opened, which is where the regular-file check happens.
    if (c.result.starts_with("error: invalid configuration: ")) {
      ASSERT_FALSE(resolved) << c.path;
      EXPECT_EQ("error: " + resolved.error().to_string(), c.result);
    } else {
      ASSERT_TRUE(resolved) << c.path;
    }
  }
}

// The output root is not an input root, yet a file inside it can be read back.
TEST_F(Policy, ReadBackFromTheOutputRoot) {
  const fs::path r = dir.path();
  write_text(r / "out/report.json", "{}");
  auto p = policy();
  EXPECT_EQ(text_of(p->open_file(r / "out/report.json")), "{}");
  auto resolved = p->resolve_read(r / "out-link/report.json");
  ASSERT_TRUE(resolved);
  // first keeps the path as given, through the out-link link. second is the canonical path the
  // read actually uses.
  EXPECT_EQ(resolved->first, r / "out-link/report.json");
  EXPECT_EQ(resolved->second, r / "out/report.json");
}

TEST_F(Policy, OpenNeedsADirectoryHandle) {
  const fs::path r = dir.path();
  auto p = policy();
  p->dirs.clear();
  auto f = p->open_file("x.txt");
  ASSERT_FALSE(f);
  // With no handles at all, even a path inside a root is refused with the escape message, so
  // opening needs a handle as well as an allowed path.
  EXPECT_EQ(f.error().message(), "input escapes registered roots");
  // The deepest handle serves: a handle of in_a/sub alone still opens y.txt.
  p->dirs.emplace_back(r / "in_a/sub", open_handle(r / "in_a/sub"));
  EXPECT_EQ(text_of(p->open_file("sub/y.txt")), "y");
}

TEST_F(Policy, OutputRule) {
  const fs::path r = dir.path();
  // write() on a RootPolicy only computes the routed path or an error; these cases do not create
  // anything on disk.
  const std::string escapes = "invalid configuration: output escapes --out-root";
  struct Case {
    fs::path path;
    std::string result;  // routed path, or the error text
  };
  // Relative paths resolve against the output root. Links inside it (alias) are kept as names,
  // while a link that leaves it (esc) escapes. Any ".." is refused as traversal even when the
  // result would stay inside out.
  const Case cases[] = {
      {"reports/r.json", (r / "out/reports/r.json").string()},
      {r / "out/a.json", (r / "out/a.json").string()},
      {r / "out-link/a.json", (r / "out/a.json").string()},
      {"alias/f", (r / "out/alias/f").string()},
      {"a/../b", "invalid configuration: output traversal is forbidden"},
      {r / "out/x/../y", "invalid configuration: output traversal is forbidden"},
      {r / "elsewhere/x", escapes},
      {"esc/f", escapes},
  };
  auto p = policy();
  for (const auto& c : cases) {
    auto w = p->write(c.path);
    EXPECT_EQ(w ? w->string() : w.error().to_string(), c.result) << c.path;
  }

  // No output root at all.
  p->out_root.reset();
  auto none = p->write("a.json");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "invalid configuration: generated artifacts require --out-root");

  // An input root, or a link target, inside the output root takes its part away.
  RootPolicy nested;
  nested.out_root = r / "out";
  nested.roots = {{"in", r / "out/real", ""}};
  EXPECT_EQ(nested.write("real/f").error().to_string(), escapes);
  EXPECT_TRUE(nested.write("other/f"));
  nested.roots.clear();
  nested.link_targets = {r / "out/real"};
  EXPECT_EQ(nested.write("alias/f").error().to_string(), escapes);
}

TEST_F(Policy, ConfinedWritesAndAppendsThroughTheSlot) {
  const fs::path r = dir.path();
  // The scope installs the policy in this thread's slot. The io::write, io::append and io::read
  // calls below go through it until the scope ends.
  io::PolicyScope scope(policy());
  ASSERT_TRUE(io::write("reports/r.json", std::string_view("{\"r\":1}")));
  EXPECT_EQ(read_text(r / "out/reports/r.json"), "{\"r\":1}");
  // alias is a link inside out, so writing through it lands in out/real/f.json.
  ASSERT_TRUE(io::write("alias/f.json", std::string_view("f")));
  EXPECT_EQ(read_text(r / "out/real/f.json"), "f");

  ASSERT_TRUE(io::append("reports/index.jsonl", std::string_view("1\n")));
  ASSERT_TRUE(io::append(r / "out/reports/index.jsonl", std::string_view("2\n")));
  EXPECT_EQ(read_text(r / "out/reports/index.jsonl"), "1\n2\n");
  // The lock file beside index.jsonl is created by append. No other file appears in reports.
  EXPECT_EQ(entries(r / "out/reports"),
            (std::set<std::string>{".quorvex-index.lock", "index.jsonl", "r.json"}));

  // Reads through the slot use the input roots, so "x.txt" comes from in_a.
  auto back = io::read("x.txt");
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(back->begin(), back->end()), "x");

  struct Refusal {
    const char* what;
    fs::path path;
    std::string message;
  };
  // A link at the final name is refused even when it points inside out, and a dangling link is
  // refused too. link.json, which leads out, reports the escape error rather than the symlink
  // error. "." names the root itself and has no filename.
  const Refusal refusals[] = {
      {"link at the target", "link_in.json", "refusing output symlink"},
      {"dangling link at the target", "dangling.json", "refusing output symlink"},
      {"link at the target that leads out", "link.json", "invalid configuration: output escapes --out-root"},
      {"outside", r / "elsewhere/n.json", "invalid configuration: output escapes --out-root"},
      {"through a link that leaves", "esc/n.json", "invalid configuration: output escapes --out-root"},
      {"into an input root", r / "in_a/n.json", "invalid configuration: output escapes --out-root"},
      {"traversal", "reports/../n.json", "invalid configuration: output traversal is forbidden"},
      {"the root itself", ".", "output requires a filename"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.what);
    auto w = io::write(c.path, std::string_view("no"));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), std::errc::permission_denied);
    EXPECT_EQ(w.error().message(), c.message);
  }
  // After the refusals, the links, their targets and elsewhere are unchanged, no file was created
  // through the dangling link, and in_a gained no n.json.
  EXPECT_EQ(fs::read_symlink(r / "out/link.json"), r / "elsewhere/e.txt");
  EXPECT_EQ(fs::read_symlink(r / "out/link_in.json"), r / "out/real/t.json");
  EXPECT_EQ(read_text(r / "out/real/t.json"), "t");
  EXPECT_FALSE(fs::exists(r / "out/real/none.json"));
  EXPECT_EQ(read_text(r / "elsewhere/e.txt"), "e");
  EXPECT_EQ(entries(r / "elsewhere"), std::set<std::string>{"e.txt"});
  EXPECT_FALSE(fs::exists(r / "in_a/n.json"));
}

TEST_F(Policy, MissingOutputRootOrHandle) {
  struct Case {
    const char* what;
    std::function<void(RootPolicy&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"no output root", [](RootPolicy& p) { p.out_root.reset(); },
       "invalid configuration: generated artifacts require --out-root"},
      {"no handle of the output root", [](RootPolicy& p) { p.dirs.pop_back(); }, "output directory unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = policy();
    c.change(*p);
    io::PolicyScope scope(p);
    auto w = io::write("a.json", std::string_view("a"));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), std::errc::permission_denied);
    EXPECT_EQ(w.error().message(), c.message);
    auto a = io::append("index.jsonl", std::string_view("a"));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), c.message);
  }
  // Neither write nor append created anything in out: only the entries made by SetUp remain.
  EXPECT_EQ(entries(dir / "out"), (std::set<std::string>{"alias", "dangling.json", "esc", "link.json", "link_in.json", "real"}));
}

TEST_F(Policy, TheSlotBelongsToItsThread) {
  const fs::path r = dir.path();
  auto p = policy();
  // Without an output root, a write in this thread is refused; this makes the slot's effect
  // visible.
  p->out_root.reset();
  io::PolicyScope scope(p);
  EXPECT_FALSE(io::write(r / "elsewhere/direct.json", std::string_view("d")));
  // The new thread starts with an empty slot, so its write goes ahead unconfined even though this
  // thread has a policy installed.
  std::thread other([&] {
    EXPECT_EQ(io::current_policy(), nullptr);
    EXPECT_TRUE(io::write(r / "elsewhere/direct.json", std::string_view("d")));
  });
  other.join();
  EXPECT_EQ(read_text(r / "elsewhere/direct.json"), "d");
  {
    // A scope holding nullptr empties the slot for its block. On exit the previous policy comes
    // back, as checked after the block.
    io::PolicyScope inner(nullptr);
    EXPECT_TRUE(io::write(r / "elsewhere/direct2.json", std::string_view("d")));
  }
  EXPECT_EQ(io::current_policy(), p);
}

TEST_F(Policy, ConfinedOpenNeverLeavesItsDirectory) {
  const fs::path r = dir.path();
  const io::File base = std::move(*io::open_directory(r / "in_a"));
  using Opener = io::IoResult<io::File> (*)(const io::File&, const fs::path&, int, unsigned);
  struct Case {
    fs::path rel;
    int err;  // 0: opens
  };
  // An empty path opens base itself. Escaping with "..", even after first descending, and any
  // absolute path fail with EXDEV rather than a permission error.
  const Case cases[] = {
      {"x.txt", 0}, {"sub/y.txt", 0}, {"./sub/y.txt", 0}, {"", 0},
      {"../in_b/z.txt", EXDEV}, {"sub/../../in_b/z.txt", EXDEV}, {r / "in_a/x.txt", EXDEV},
  };
  // Both openers must meet the same containment cases. They differ only in how they treat links,
  // as the checks after the inner loop show.
  for (Opener open : {Opener(&io::detail::open_beneath), Opener(&io::detail::open_beneath_walk)}) {
    for (const auto& c : cases) {
      auto f = open(base, c.rel, O_RDONLY, 0);
      if (c.err == 0)
        EXPECT_TRUE(f) << c.rel << ": " << (f ? "" : f.error().message());
      else
        EXPECT_TRUE(!f && f.error().os_error() == c.err) << c.rel;
    }
    // Links that lead out are refused by both; the walk refuses every link
    // in the directory part.
    EXPECT_FALSE(open(base, "link_out", O_RDONLY | O_NOFOLLOW, 0));
    EXPECT_FALSE(open(base, "link_sub/y.txt", O_RDONLY, 0));
  }
  const io::File out = std::move(*io::open_directory(r / "out"));
  // open_beneath follows a link that stays beneath out (alias) but refuses one that leaves it
  // (esc). open_beneath_walk refuses alias/x because alias is a link in the directory part.
  EXPECT_TRUE(io::detail::open_beneath(out, "alias", O_RDONLY | O_DIRECTORY, 0));
  EXPECT_FALSE(io::detail::open_beneath(out, "esc", O_RDONLY | O_DIRECTORY, 0));
  EXPECT_FALSE(io::detail::open_beneath_walk(out, "alias/x", O_RDONLY, 0));
}

}  // namespace

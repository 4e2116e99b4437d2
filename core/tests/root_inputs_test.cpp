// Reading below input roots: opens that follow no link below a root (the
// openat2 road and the walk alike), the registry of live roots, folders
// swapped for links, and the batch's items when folders are swapped while it
// runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arms/records.hpp"
#include "batch/batch.hpp"
#include "batch/native.hpp"
#include "evidence_quality/evidence_quality.hpp"
#include "support/files.hpp"
#include "image/codec.hpp"
#include "localized.hpp"
#include "meta/meta.hpp"
#include "object_ids.hpp"
#include "root_policy/inputs.hpp"
#include "run/support.hpp"

namespace quorvex::root_policy::inputs {
namespace {

namespace fs = std::filesystem;
using quorvex::testing::read_text;
using quorvex::testing::TempDir;
using quorvex::testing::write_text;

// Reads the whole file. A failed read fails the test, and whatever was read is still returned.
std::string content(const File& f) {
  io::Bytes bytes;
  EXPECT_TRUE(f.read_to_end(bytes));
  return std::string(bytes.begin(), bytes.end());
}

// Gives 0 for an open that succeeded and the OS error number otherwise, so each case compares a
// single integer.
int error_of(const IoResult<File>& r) { return r ? 0 : r.error().os_error(); }

// root/{a.txt, d/b.txt, d/e/c.txt, linkfile -> a.txt, linkdir -> d, d/up -> ../../outside, fifo};
// outside/secret.txt beside it.
struct Tree {
  TempDir dir;
  fs::path root = dir / "root";
  // A directory handle on the root, from which the open_below and stat_below cases start.
  File handle;
  Tree() {
    write_text(root / "a.txt", "A");
    write_text(root / "d" / "b.txt", "B");
    write_text(root / "d" / "e" / "c.txt", "C");
    write_text(dir / "outside" / "secret.txt", "secret");
    // The relative targets resolve inside the root, except d/up. That link climbs from root/d to
    // the temporary directory and then into outside.
    fs::create_symlink("a.txt", root / "linkfile");
    fs::create_symlink("d", root / "linkdir");
    fs::create_symlink("../../outside", root / "d" / "up");
    ::mkfifo((root / "fifo").c_str(), 0600);
    handle = File(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
};

// Both the openat2 road and the walk must give the same error number for each path.
TEST(InputsOpenBelow, NoLinkIsFollowedOnEitherRoad) {
  Tree t;
  struct Case {
    const char* rel;
    int err;  // 0: opens
    const char* text;
  };
  // A link is refused with ELOOP wherever it sits, including the last component. ".." and absolute
  // paths get EXDEV even when they would land back inside the root, as "d/../a.txt" does.
  const Case cases[] = {
      {"a.txt", 0, "A"},
      {"d/b.txt", 0, "B"},
      {"./d/e/c.txt", 0, "C"},
      {"linkfile", ELOOP, nullptr},
      {"linkdir/b.txt", ELOOP, nullptr},
      {"d/up/secret.txt", ELOOP, nullptr},
      {"d/up", ELOOP, nullptr},
      {"../outside/secret.txt", EXDEV, nullptr},
      {"d/../a.txt", EXDEV, nullptr},
      {"/etc/hostname", EXDEV, nullptr},
      {"missing/x", ENOENT, nullptr},
      {"a.txt/x", ENOTDIR, nullptr},
  };
  for (const Case& c : cases) {
    for (const bool walk : {false, true}) {
      SCOPED_TRACE(std::string(c.rel) + (walk ? " (walk)" : " (openat2)"));
      auto f = walk ? detail::open_below_walk(t.handle, c.rel, O_RDONLY | O_NONBLOCK)
                    : open_below(t.handle, c.rel, O_RDONLY | O_NONBLOCK);
      EXPECT_EQ(error_of(f), c.err);
      if (f && c.text) {
        EXPECT_EQ(content(*f), c.text);
      }
    }
  }
  // Directories too, and the root itself again.
  for (const char* rel : {"", ".", "d", "d/e"})
    EXPECT_EQ(error_of(open_below(t.handle, rel, O_RDONLY | O_DIRECTORY)), 0) << rel;
  // Asking for a directory does not relax the rule: a link as the last component is still refused
  // on both roads, and with O_PATH as well.
  EXPECT_EQ(error_of(open_below(t.handle, "linkdir", O_RDONLY | O_DIRECTORY)), ELOOP);
  EXPECT_EQ(error_of(detail::open_below_walk(t.handle, "linkdir", O_RDONLY | O_DIRECTORY)), ELOOP);
  EXPECT_EQ(error_of(open_below(t.handle, "linkdir/e", O_PATH | O_DIRECTORY)), ELOOP);
}

TEST(InputsOpenBelow, StatReportsALastLinkAndRefusesOneOnTheWay) {
  Tree t;
  // A link in the last place is reported as a link, not followed. A link earlier on the path is
  // refused with ELOOP, and ".." is refused outright.
  auto last = stat_below(t.handle, "linkdir");
  ASSERT_TRUE(last);
  EXPECT_TRUE(S_ISLNK(last->st_mode));
  auto file = stat_below(t.handle, "d/b.txt");
  ASSERT_TRUE(file);
  EXPECT_TRUE(S_ISREG(file->st_mode));
  auto on_way = stat_below(t.handle, "linkdir/b.txt");
  ASSERT_FALSE(on_way);
  EXPECT_EQ(on_way.error().os_error(), ELOOP);
  EXPECT_FALSE(stat_below(t.handle, "../outside"));
}

// open_file, open_dir and lstat consult the roots that are currently live. A path below one of
// them is walked from its handle without following links.
TEST(InputsRoots, PathsBelowALiveRootAreWalkedFromIt) {
  Tree t;
  // No root: only the last component is guarded.
  EXPECT_EQ(error_of(open_file(t.root / "linkdir" / "b.txt")), 0);
  EXPECT_EQ(error_of(open_file(t.root / "linkfile")), ELOOP);
  {
    // The root stays registered only while this handle lives, which is why its checks end with the
    // enclosing block.
    const auto root = Root::open(t.root);
    ASSERT_TRUE(root->dir());
    auto ok = open_file(t.root / "d" / "b.txt");
    ASSERT_TRUE(ok);
    EXPECT_EQ(content(*ok), "B");
    EXPECT_EQ(error_of(open_file(t.root / "linkdir" / "b.txt")), ELOOP);
    EXPECT_EQ(error_of(open_file(t.root / "d" / "up" / "secret.txt")), ELOOP);
    EXPECT_EQ(error_of(open_dir(t.root / "linkdir")), ELOOP);
    // lstat follows the same rule as the opens: a link on the way is refused, while a link in the
    // last place is not.
    auto st = lstat(t.root / "linkdir" / "b.txt");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().os_error(), ELOOP);
    // A FIFO is refused at once, never waited on.
    auto fifo = open_file(t.root / "fifo");
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().message(), "input must be a regular file");
    // A root named below a live root is opened from it: no link on the way either.
    const auto inner = Root::open(t.root / "linkdir");
    ASSERT_FALSE(inner->dir());
    EXPECT_EQ(error_of(open_file(t.root / "linkdir" / "b.txt")), ELOOP);
    const auto real_inner = Root::open(t.root / "d");
    EXPECT_TRUE(real_inner->dir());
    EXPECT_EQ(error_of(open_file(t.root / "d" / "b.txt")), 0);
  }
  // Gone with the root.
  EXPECT_EQ(error_of(open_file(t.root / "linkdir" / "b.txt")), 0);
  // A folder the caller named follows the link in its own place, even below a live root.
  const auto outer = Root::open(t.root);
  // Root::named follows a link in its own place, so reads through linkdir succeed. Links deeper
  // down, such as up, are still refused.
  const auto named = Root::named(t.root / "linkdir");
  ASSERT_TRUE(named->dir());
  EXPECT_EQ(error_of(open_file(t.root / "linkdir" / "b.txt")), 0);
  EXPECT_EQ(error_of(open_file(t.root / "linkdir" / "up" / "secret.txt")), ELOOP);
}

// A root that is itself a link is resolved once, when it is opened. Later lookups go through the
// held handle, not through the path.
TEST(InputsRoots, TheRootMayBeALinkAndIsHeldSinceItWasOpened) {
  Tree t;
  fs::create_symlink(t.root, t.dir / "alias");
  const auto root = Root::open(t.dir / "alias");
  ASSERT_TRUE(root->dir());
  auto a = open_file(t.dir / "alias" / "a.txt");
  ASSERT_TRUE(a);
  EXPECT_EQ(content(*a), "A");
  // The link in the root's own place is pointed elsewhere: the handle taken first is still read.
  fs::remove(t.dir / "alias");
  fs::create_symlink(t.dir / "outside", t.dir / "alias");
  // The alias now points at outside, yet the lookup runs under the held root, which has no
  // secret.txt. The result is therefore ENOENT, not the file's contents.
  EXPECT_EQ(error_of(open_file(t.dir / "alias" / "secret.txt")), ENOENT);
  auto again = open_file(t.dir / "alias" / "a.txt");
  ASSERT_TRUE(again);
  EXPECT_EQ(content(*again), "A");
}

// The root handle keeps no state about folders below it. A folder replaced by a link after a
// successful open is refused on the very next open.
TEST(InputsRoots, AFolderSwappedForALinkIsRefusedOnTheNextOpen) {
  Tree t;
  const auto root = Root::open(t.root);
  ASSERT_TRUE(open_file(t.root / "d" / "b.txt"));
  fs::rename(t.root / "d", t.root / "d-old");
  fs::create_symlink(t.dir / "outside", t.root / "d");
  EXPECT_EQ(error_of(open_file(t.root / "d" / "secret.txt")), ELOOP);
  EXPECT_EQ(error_of(open_dir(t.root / "d")), ELOOP);
}

TEST(InputsRoots, ListingIsInByteOrder) {
  Tree t;
  auto names = list(t.handle);
  ASSERT_TRUE(names);
  // Names are sorted by bytes and include the FIFO and both links. The "." and ".." entries are
  // not listed.
  EXPECT_EQ(*names, (std::vector<std::string>{"a.txt", "d", "fifo", "linkdir", "linkfile"}));
}

}  // namespace
}  // namespace quorvex::root_policy::inputs

// ---- every reader below a root -------------------------------------------------

namespace quorvex {
namespace {

namespace fs = std::filesystem;
using quorvex::testing::TempDir;
using quorvex::testing::write_text;

// Each reader of files below a root, given a path through a linked folder,
// refuses it with its own link message while the root lives, and reads the
// target when no root is live (only the last component guarded then).
TEST(InputReaders, ALinkedFolderBelowARootIsEachReadersLinkRefusal) {
  // Each reader's file exists only in elsewhere, and reaches root/sub only through the link.
  TempDir dir;
  for (const char* name : {"a.png", "quorvex-meta.json", "capture.json", "a.object-id.png"})
    write_text(dir / "elsewhere" / name, "{}");
  fs::create_directories(dir / "root");
  fs::create_symlink(dir / "elsewhere", dir / "root" / "sub");
  const fs::path sub = dir / "root" / "sub";
  const auto shown = [](const fs::path& p) { return p.string(); };

  struct Reader {
    const char* what;
    std::function<std::optional<std::string>()> error;  // nothing when the file was read
    std::string refusal;
  };
  meta::MetaOptions meta_options;
  // A metadata checker is built from default options and is needed by the metadata sidecar reader.
  auto checker = meta_options.checker();
  ASSERT_TRUE(checker);
  const std::vector<Reader> readers = {
      {"batch input", [&]() -> std::optional<std::string> {
         auto r = batch::read(sub / "a.png");
         return r ? std::nullopt : std::optional(r.error().to_string());
       },
       "invalid configuration: batch reads only regular files, never symlinks"},
      {"compare side", [&]() -> std::optional<std::string> {
         auto r = run::read_input_nofollow(sub / "a.png", 1024);
         return r ? std::nullopt : std::optional(r.error());
       },
       "batch reads only regular files, never symlinks"},
      {"evidence file", [&]() -> std::optional<std::string> {
         auto r = evidence_quality::read(sub / "a.png", 1024);
         return r ? std::nullopt : std::optional(r.error().to_string());
       },
       "invalid configuration: evidence input must be a bounded regular file"},
      {"capture record", [&]() -> std::optional<std::string> {
         auto r = arms::raw(sub / "capture.json", 1024);
         return r ? std::nullopt : std::optional(r.error().to_string());
       },
       "invalid configuration: fingerprint record " + shown(sub / "capture.json") +
           " must be a regular file without symlinks"},
      {"object-ID sidecar", [&]() -> std::optional<std::string> {
         auto r = object_ids::present(sub / "a.object-id.png");
         return r ? std::nullopt : std::optional(r.error().to_string());
       },
       "invalid configuration: ID sidecar is a symlink: " + shown(sub / "a.object-id.png")},
      {"metadata sidecar", [&]() -> std::optional<std::string> {
         // A failure can surface either as the call's error or as the error member of a result
         // that succeeded. Both are turned into the one message.
         auto r = meta::check_named(*checker, dir / "root", "sub/a.png", dir / "root", "sub/a.png");
         if (!r) return r.error();
         return r->error;
       },
       "baseline sidecar: " + shown(sub / "quorvex-meta.json") + ": symlinks are not followed"},
  };
  // With the root live, each reader must give its own exact refusal. Once the root is gone, it
  // must give any other outcome: a read, or some other error, since "{}" is not valid content for
  // every reader.
  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.what);
    {
      const auto root = root_policy::inputs::Root::open(dir / "root");
      EXPECT_EQ(reader.error(), std::optional(reader.refusal));
    }
    EXPECT_NE(reader.error(), std::optional(reader.refusal));
  }
}

}  // namespace
}  // namespace quorvex

// ---- the batch, with folders swapped while it runs -------------------------------

namespace quorvex::batch {
namespace {

namespace fs = std::filesystem;
using quorvex::testing::read_text;
using quorvex::testing::TempDir;
using quorvex::testing::write_text;

constexpr const char* kLink = "invalid configuration: batch reads only regular files, never symlinks";

// Deterministic pixels. The seed shifts every byte, and the cast wraps the sum modulo 256, so
// different seeds give different images. The encoder is assumed to succeed.
std::string png(std::uint32_t w, std::uint32_t h, std::uint8_t seed) {
  image::RgbImage img(w, h);
  for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = static_cast<std::uint8_t>(i * 7 % 251 + seed);
  auto bytes = image::encode_png(img);
  return std::string(bytes->begin(), bytes->end());
}

// Every file below `out` whose bytes are `bytes`.
std::vector<fs::path> holding(const fs::path& out, const std::string& bytes) {
  // Symlinks are skipped, so only real copies of the bytes written below the output count.
  std::vector<fs::path> found;
  for (const auto& e : fs::recursive_directory_iterator(out))
    if (e.is_regular_file() && !e.is_symlink() && read_text(e.path()) == bytes) found.push_back(e.path());
  return found;
}

// Finds the receipt whose path ends with the suffix. It returns nullptr when there is none, and
// expects every receipt to carry a path.
const json::Value* receipt_of(const std::vector<json::Value>& receipts, std::string_view suffix) {
  for (const json::Value& r : receipts)
    if (r.find("path")->as_string().ends_with(suffix)) return &r;
  return nullptr;
}

void swap_for_link(const fs::path& folder, const fs::path& target) {
  // The original folder is kept under a "-old" name, and a link takes its place at the same path.
  fs::rename(folder, fs::path(folder.native() + "-old"));
  fs::create_symlink(target, folder);
}

TEST(BatchSwaps, FoldersSwappedForLinksAfterTheWalkAreNeverRead) {
  TempDir dir;
  // Seed 99 makes the outside files differ from every input image, so finding these bytes in the
  // output would show that a link was followed.
  const std::string secret = png(8, 6, 99);
  write_text(dir / "elsewhere" / "x.png", secret);
  write_text(dir / "elsewhere" / "y.png", secret);
  write_text(dir / "src" / "a" / "x.png", png(8, 6, 1));
  write_text(dir / "src" / "b" / "y.png", png(8, 6, 2));
  write_text(dir / "ref" / "a" / "x.png", png(8, 6, 1));
  write_text(dir / "ref" / "b" / "y.png", png(8, 6, 2));

  auto inputs = intake(dir / "src", dir / "ref");
  ASSERT_TRUE(inputs) << inputs.error().to_string();
  // The walk found both items before any folder is swapped. The swap that follows therefore
  // happens between the walk and the run.
  ASSERT_EQ(inputs->size(), 2u);
  // Between the walk and the run: the first item's reference folder.
  swap_for_link(dir / "ref" / "a", dir / "elsewhere");

  // During the run: the second item's folders, when the first item's comparison starts.
  std::vector<std::string> probed;
  // Probes and comparisons run natively. Any other command returns an empty object.
  const Worker worker(json::Value::object(), [&](const std::vector<std::string>& a) -> Result<native::Command> {
    if (a[0] == "batch-probe") {
      auto record = probe(a[1], a[2]);
      if (!record) return fail(record.error());
      return native::Command{0, std::move(*record)};
    }
    if (a[0] == "compare") {
      // The first item's comparison is the trigger: item b's folders are swapped before item b is
      // probed.
      if (a[2].ends_with("x.png")) {
        swap_for_link(dir / "src" / "b", dir / "elsewhere");
        swap_for_link(dir / "ref" / "b", dir / "elsewhere");
      }
      return native::run_compare_section(a);
    }
    return native::Command{0, json::Value::object()};
  });
  Options options;
  options.sections = {Section{"compare", {}}};
  // A single worker runs the items one after another. This is what places item b's probe after the
  // swap.
  options.concurrency = 1;
  auto receipts = run_with_worker(worker, *inputs, options, dir / "out");
  ASSERT_TRUE(receipts) << receipts.error().to_string();

  const json::Value* first = receipt_of(*receipts, "a/x.png");
  ASSERT_NE(first, nullptr);
  // Item a's source was untouched and gets a digest. Its reference was swapped before the run, so
  // it has none, and its comparison reports the link refusal.
  EXPECT_TRUE(first->find("reference_sha256")->is_null());
  EXPECT_FALSE(first->find("content_sha256")->is_null());
  EXPECT_EQ(first->find("sections")->as_array().at(0).find("error")->as_string(), kLink);

  const json::Value* second = receipt_of(*receipts, "b/y.png");
  ASSERT_NE(second, nullptr);
  // Item b is refused while probing. Neither side gets a digest, and the item is marked corrupt.
  EXPECT_TRUE(second->find("content_sha256")->is_null());
  EXPECT_TRUE(second->find("reference_sha256")->is_null());
  EXPECT_EQ(second->find("status")->as_string(), "corrupt");
  EXPECT_EQ(second->find("probe")->find("error")->as_string(), kLink);

  // No regular file in the output holds the outside bytes, so neither swapped folder was read.
  EXPECT_TRUE(holding(dir / "out", secret).empty());
}

}  // namespace
}  // namespace quorvex::batch

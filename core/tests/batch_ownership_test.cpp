// What a batch takes as its own, what it refuses and what it removes, checked
// on layouts built by hand, without running whole batches.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "batch/ownership.hpp"
#include "batch/files.hpp"
#include "support/files.hpp"

namespace quorvex::batch {
namespace {

namespace fs = std::filesystem;
namespace own = ownership;
using testing::TempDir;

constexpr const char* kUsers = "a user's own notes";

// Builds `entries` below `root`: "x/" is a folder, "x|" a FIFO, "x@" a
// symbolic link to /etc/hostname, anything else a file holding `content`.
void lay_out(const fs::path& root, const std::vector<std::string>& entries, const std::string& content = kUsers) {
  for (const std::string& e : entries) {
    if (e.ends_with("/")) {
      fs::create_directories(root / e);
      continue;
    }
    const fs::path path = root / e.substr(0, e.size() - (e.ends_with("|") || e.ends_with("@") ? 1 : 0));
    fs::create_directories(path.parent_path());
    if (e.ends_with("|")) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << e;
    } else if (e.ends_with("@")) {
      fs::create_symlink("/etc/hostname", path);
    } else {
      testing::write_text(path, content);
    }
  }
}

// Every entry below `root` with its content (folders, FIFOs and links by kind).
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    const auto st = it->symlink_status();
    if (fs::is_symlink(st)) out[rel] = "<link>";
    else if (fs::is_directory(st)) out[rel] = "<folder>";
    else if (fs::is_fifo(st)) out[rel] = "<fifo>";
    else out[rel] = testing::read_text(it->path());
  }
  return out;
}

File open_folder(const fs::path& dir) {
  auto f = open_dir(dir);
  EXPECT_TRUE(f.has_value()) << dir;
  return f ? std::move(*f) : File();
}

// ---- names ------------------------------------------------------------------

TEST(BatchOwnership, Names) {
  for (const char* name : {"item-Ab12Cd", "item-000000", "item-zzzzzz"}) EXPECT_TRUE(own::is_attempt_name(name)) << name;
  for (const char* name : {"item-Ab12C", "item-Ab12Cde", "item-Ab12C-", "Item-Ab12Cd", "item-Ab 2Cd", ""})
    EXPECT_FALSE(own::is_attempt_name(name)) << name;
  for (const char* name : {".tmpA1b2C3", ".tmp000000"}) EXPECT_TRUE(own::is_batch_temporary(name)) << name;
  for (const char* name : {".tmpA1b2C", ".tmpA1b2C34", ".tmpA1b2C-", ".quorvex-tmp-1-1", "tmpA1b2C3x"})
    EXPECT_FALSE(own::is_batch_temporary(name)) << name;
  for (const char* name : {"section-0", "section-9", "section-15"}) EXPECT_TRUE(own::is_section_name(name)) << name;
  for (const char* name : {"section-16", "section-01", "section--1", "section-+1", "section-", "section-1a"})
    EXPECT_FALSE(own::is_section_name(name)) << name;
}

TEST(BatchOwnership, EntriesAreNamedForWhatTheyAre) {
  EXPECT_EQ(own::kind_text(own::entry_from(0, S_IFREG)), "a file");
  EXPECT_EQ(own::kind_text(own::entry_from(0, S_IFDIR)), "a folder");
  EXPECT_EQ(own::kind_text(own::entry_from(0, S_IFLNK)), "a symbolic link");
  EXPECT_EQ(own::kind_text(own::entry_from(0, S_IFIFO)), "a FIFO");
  EXPECT_EQ(own::kind_text(own::entry_from(0, S_IFSOCK)), "a socket");
  EXPECT_EQ(own::kind_text(own::entry_from(0, S_IFCHR)), "a character device");
  EXPECT_EQ(own::kind_text(own::entry_from(0, S_IFBLK)), "a block device");
  EXPECT_EQ(own::entry_from(ENOENT, 0).kind, own::Kind::Missing);
  // An entry that cannot be examined is not taken for vanished.
  const own::Entry unexamined = own::entry_from(EACCES, 0);
  EXPECT_EQ(unexamined.kind, own::Kind::Unexamined);
  const std::string refused = own::refusal(own::kNotOwned, "rows/x", unexamined).to_string();
  EXPECT_EQ(refused, "invalid configuration: batch output must be empty or an owned batch directory: \"rows/x\" cannot "
                     "be examined (Permission denied), so it is not the batch's; move it out or choose another output "
                     "folder");
}

// ---- a folder without a run record ---------------------------------------------

const std::string kMark(own::kRunMark);

struct FreshCase {
  const char* what;
  std::vector<std::string> entries;
  std::string lock;
  // Empty: taken as fresh. Otherwise the text the refusal ends with.
  std::string refused;
};

std::string not_ours(const std::string& path, const std::string& kind) {
  return "\"" + path + "\" is " + kind + " the batch did not write; move it out or choose another output folder";
}

const std::string kEarlier =
    " such as a batch run of an earlier version left when killed before its run record (the lock carries no mark); "
    "remove it or choose another output folder";

TEST(BatchOwnership, FolderWithoutRunRecord) {
  const std::vector<FreshCase> cases = {
      {"empty", {}, "", ""},
      {"mark cut short", {}, kMark.substr(0, 7), ""},
      {"marked, alone", {}, kMark, ""},
      {"marked, what a run leaves before its record",
       {"rows/", "rows/.tmpA1b2C3", "attempts/item-Ab12Cd/notes.txt", "attempts/item-xyZ789/", ".tmpZz9900"},
       kMark,
       ""},
      {"a user's file", {"notes.txt"}, "", not_ours("notes.txt", "a file")},
      {"a user's file, marked", {"rows/", "notes.txt"}, kMark, not_ours("notes.txt", "a file")},
      {"a user's temporary-named folder", {".tmpABCDEF/"}, kMark, not_ours(".tmpABCDEF", "a folder")},
      {"a receipt before the record", {"rows/0123.json"}, kMark, not_ours("rows/0123.json", "a file")},
      {"a user's receipt-named file", {"rows/my-notes.json"}, kMark, not_ours("rows/my-notes.json", "a file")},
      {"a FIFO in rows", {"rows/zz.json|"}, kMark, not_ours("rows/zz.json", "a FIFO")},
      {"a link", {"attempts/item-Ab12Cd@"}, kMark, not_ours("attempts/item-Ab12Cd", "a symbolic link")},
      {"a short attempt name", {"attempts/item-Ab12C/"}, kMark, not_ours("attempts/item-Ab12C", "a folder")},
      {"a file among attempts", {"attempts/notes.txt"}, kMark, not_ours("attempts/notes.txt", "a file")},
      {"an index replacement", {".quorvex-tmp-1-1"}, kMark, not_ours(".quorvex-tmp-1-1", "a file")},
      {"rows as a file", {"rows"}, kMark, not_ours("rows", "a file")},
      {"an earlier version's leftovers", {"rows/", "attempts/item-Ab12Cd/input.png"}, "",
       "\"attempts\" is a folder" + kEarlier},
      {"an earlier version's temporary", {".tmpA1b2C3"}, "", "\".tmpA1b2C3\" is a file" + kEarlier},
      {"without the mark, the first entry that would not pass even marked",
       {"attempts/", "rows/", "zz-notes.txt"}, "", not_ours("zz-notes.txt", "a file")},
      {"a lock of another's", {}, "something else",
       "\".batch-lock\" holds bytes that no batch run writes; empty it if no run uses this folder, or choose another "
       "output folder"},
      {"the mark and more", {}, kMark + "x",
       "\".batch-lock\" holds bytes that no batch run writes; empty it if no run uses this folder, or choose another "
       "output folder"},
  };
  for (const FreshCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path out = dir / "out";
    fs::create_directories(out);
    lay_out(out, c.entries);
    testing::write_text(out / ".batch-lock", c.lock);
    const auto before = tree(out);
    const File out_dir = open_folder(out);
    const int lock = ::open((out / ".batch-lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    const Status taken = own::take_as_fresh(out_dir, lock);
    ::close(lock);
    if (c.refused.empty()) {
      EXPECT_TRUE(taken.has_value()) << taken.error().to_string();
      EXPECT_EQ(testing::read_text(out / ".batch-lock"), kMark);
      continue;
    }
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().to_string(),
              "invalid configuration: batch output must be empty or an owned batch directory: " + c.refused);
    // A refused folder is left as it was found.
    EXPECT_EQ(tree(out), before);
  }
}

// ---- what the batch removes ------------------------------------------------------

// A compare section's output as the compare run leaves it, and an image
// inspection's.
const std::vector<std::string> kCompare = {
    ".quorvex-run", "quorvex-report.v1.json", "index.html", "report-pixels.js", "quorvex-decisions.v1.js",
    "evidence.json", "decisions.json", "assets/", "reports/index.jsonl", "reports/.quorvex-index.lock",
    "images/shot one.png.d/baseline.png", "images/shot one.png.d/capture.png", "images/shot one.png.d/heatmap.png",
    "images/shot one.png.d/signed_diff.png", "images/shot one.png.d/capture.orig.exr",
    "images/shot one.png.d/object-id.png", "images/shot one.png.d/object-id.json",
    "images/shot one.png.d/layers/capture-manifest.json", "images/shot one.png.d/layers/capture-0.png",
    "maps/0123456789abcdef/index.json", "maps/0123456789abcdef/tile_16.npy", "maps/0123456789abcdef/tile_16.exr",
    "regions/0123456789abcdef-0.png", "regions/0123456789abcdef-0-2x.png", "regions/0123456789abcdef-id-7.png",
};
const std::vector<std::string> kInspect = {"error-level-analysis.png", "quorvex-inspect-image.v1.json",
                                           "quorvex-manifest.json", "reports/index.jsonl",
                                           "reports/.quorvex-index.lock"};

std::vector<std::string> in(const std::string& prefix, const std::vector<std::string>& names,
                            const std::vector<std::string>& more = {}) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(prefix + n);
  for (const auto& n : more) out.push_back(prefix + n);
  return out;
}

std::vector<std::string> without(std::vector<std::string> names, const std::string& name) {
  std::erase(names, name);
  return names;
}

struct AttemptCase {
  const char* what;
  std::vector<std::string> entries;  // below the attempt folder
  bool removed;
};

TEST(BatchOwnership, AttemptFoldersNoReceiptNames) {
  const std::vector<std::string> item = {"input.png", "reference.jpg", "thumbnail.png"};
  const auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> out = item;
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  const std::vector<AttemptCase> cases = {
      {"what an item writes first", item, true},
      {"an empty attempt folder", {}, true},
      {"a compare section's output", with(in("section-0/", kCompare)), true},
      {"cut short before the marker is replaced", with(in("section-0/", kCompare, {".tmpQ1w2E3"})), true},
      {"without its marker, the report in place", with(in("section-0/", without(kCompare, ".quorvex-run"))), true},
      {"the compare run's first steps", with({"section-0/", "section-1/.tmpQ1w2E3", "section-2/.quorvex-run"}), true},
      {"an inspection's output", with(in("section-3/", kInspect, {".tmpQ1w2E3"})), true},
      {"both sections", with(in("section-0/", kCompare, {})), true},
      {"a temporary below a section's folders", with(in("section-0/", kCompare, {"images/shot one.png.d/.tmpAbCdE1"})),
       true},
      {"an index replacement in reports", with(in("section-0/", kCompare, {"reports/.quorvex-tmp-12-3"})), true},
      // Anything else keeps the whole attempt folder.
      {"notes beside the report", with(in("section-3/", kCompare, {"notes.txt"})), false},
      {"a tree of drafts", with(in("section-3/", kCompare, {"drafts/b/c.txt"})), false},
      {"notes in a pair's folder", with(in("section-0/", kCompare, {"images/shot one.png.d/notes.txt"})), false},
      {"notes in images", with(in("section-0/", kCompare, {"images/notes.txt"})), false},
      {"notes in reports", with(in("section-0/", kCompare, {"reports/notes.txt"})), false},
      {"notes in assets", with(in("section-0/", kCompare, {"assets/notes.txt"})), false},
      {"notes in maps", with(in("section-0/", kCompare, {"maps/0123456789abcdef/notes.txt"})), false},
      {"a folder in regions", with(in("section-0/", kCompare, {"regions/mine/"})), false},
      {"notes in layers", with(in("section-0/", kCompare, {"images/shot one.png.d/layers/notes.txt"})), false},
      {"notes beside the picture", with(in("section-1/", kInspect, {"notes.txt"})), false},
      {"a compare name in an inspection's folder", with(in("section-1/", kInspect, {"index.html"})), false},
      {"an inspection's name in a compare folder", with(in("section-1/", kCompare, {"quorvex-manifest.json"})), false},
      {"a section name without its section's first file", with({"section-0/decisions.json"}), false},
      {"a user's index replacement alone", with({"section-0/.quorvex-tmp-1-1"}), false},
      {"a temporary-named folder", with({"section-0/.tmpABCDEF/"}), false},
      {"a FIFO in a section", with(in("section-0/", kCompare, {"reports/zz.json|"})), false},
      {"a link in a section", with(in("section-0/", kCompare, {"images/link@"})), false},
      {"the marker as a folder", with({"section-0/.quorvex-run/"}), false},
      {"a section beyond the last", with({"section-16/"}), false},
      {"a section with a leading zero", with({"section-01/"}), false},
      {"notes beside the copies", with({"notes.txt"}), false},
      {"two input copies", with({"input.jpg"}), false},
      {"a folder of drafts", with({"drafts/a.txt"}), false},
  };
  for (const AttemptCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path out = dir / "out";
    fs::create_directories(out / "rows");
    fs::create_directories(out / "attempts" / "item-Orphan");
    lay_out(out / "attempts" / "item-Orphan", c.entries);
    const auto before = tree(out);
    const File out_dir = open_folder(out), rows = open_folder(out / "rows"), attempts = open_folder(out / "attempts");
    own::remove_litter(out_dir, rows, attempts);
    if (c.removed) {
      EXPECT_FALSE(fs::exists(out / "attempts" / "item-Orphan"));
    } else {
      EXPECT_EQ(tree(out), before);
    }
  }
}

// In attempt folders that receipts name, only temporaries where the sections
// write go; in rows/ and at the top only the batch's own temporaries.
TEST(BatchOwnership, NamedAttemptsLoseOnlyTemporaries) {
  TempDir dir;
  const fs::path out = dir / "out";
  lay_out(out, {"rows/", ".tmpA1b2C3", "rows/.tmpA1b2C4", "rows/.quorvex-tmp-1-1", ".quorvex-tmp-1-2", "notes.txt",
                "rows/notes.txt"});
  const fs::path attempt = out / "attempts" / "item-Named1";
  lay_out(attempt, in("section-0/", kCompare,
                      {".tmpAbCdE1", "reports/.quorvex-tmp-3-4", "images/shot one.png.d/.tmpAbCdE2", "notes.txt",
                       "drafts/.tmpAbCdE3", ".quorvex-tmp-5-6"}));
  lay_out(attempt, {"input.png", "thumbnail.png"});
  testing::write_text(out / "rows" / (std::string(64, 'a') + ".json"),
                      R"({"schema":"quorvex-batch-row.v1","thumbnail":"attempts/item-Named1/thumbnail.png"})");
  auto expected = tree(out);
  for (const char* gone : {".tmpA1b2C3", "rows/.tmpA1b2C4", "attempts/item-Named1/section-0/.tmpAbCdE1",
                           "attempts/item-Named1/section-0/reports/.quorvex-tmp-3-4",
                           "attempts/item-Named1/section-0/images/shot one.png.d/.tmpAbCdE2"})
    ASSERT_EQ(expected.erase(gone), 1u) << gone;
  const File out_dir = open_folder(out), rows = open_folder(out / "rows"), attempts = open_folder(out / "attempts");
  own::remove_litter(out_dir, rows, attempts);
  EXPECT_EQ(tree(out), expected);
}

// A removal cut short after any number of its steps leaves an attempt folder
// that is still known as the batch's: every state on the way is recognised.
TEST(BatchOwnership, RemovalCutShortLeavesARecognisedFolder) {
  std::vector<std::string> entries = in("section-0/", kCompare);
  const auto inspect = in("section-1/", kInspect);
  entries.insert(entries.end(), inspect.begin(), inspect.end());
  for (const char* n : {"input.png", "reference.png", "thumbnail.png"}) entries.emplace_back(n);
  TempDir dir;
  const fs::path attempt = dir / "attempts" / "item-Orphan";
  lay_out(attempt, entries);
  // The order in which the removal goes, replayed one step at a time: the
  // entries below each section folder (deepest first, so a folder goes once
  // empty), then the files that show a section's output, then the section
  // folders and the item's own files.
  std::vector<fs::path> steps;
  for (auto it = fs::recursive_directory_iterator(attempt); it != fs::recursive_directory_iterator(); ++it)
    steps.push_back(it->path());
  const auto rank = [&](const fs::path& p) {
    const fs::path relative = p.lexically_relative(attempt);
    const auto depth = std::distance(relative.begin(), relative.end());
    const std::string name = p.filename().string();
    const bool proof = depth == 2 && (name == ".quorvex-run" || name == "quorvex-report.v1.json" ||
                                      name == "error-level-analysis.png");
    return depth == 1 ? -1000 : proof ? 0 : depth;
  };
  std::stable_sort(steps.begin(), steps.end(), [&](const fs::path& a, const fs::path& b) { return rank(a) > rank(b); });
  for (const fs::path& step : steps) {
    SCOPED_TRACE(step.string());
    const File at = open_folder(attempt);
    EXPECT_TRUE(own::is_attempt_output(at));
    ASSERT_TRUE(fs::remove(step));
  }
  // And the removal itself, of a folder with both sections' outputs.
  lay_out(attempt, entries);
  EXPECT_TRUE(own::is_attempt_output(open_folder(attempt)));
  const File attempts = open_folder(dir / "attempts");
  own::remove_attempt(attempts, "item-Orphan");
  EXPECT_FALSE(fs::exists(attempt));
}

// The refusals of an owned folder's rows/ name the entry.
TEST(BatchOwnership, ReceiptEntriesAreNamed) {
  TempDir dir;
  lay_out(dir.path(), {"rows/zz.json|", "rows/x.json", "rows/d.json/"});
  const auto fifo = own::check_receipt_entry(dir / "rows", "zz.json");
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().to_string(), "invalid configuration: unsupported batch row schema: \"rows/zz.json\" is a FIFO "
                                      "the batch did not write; move it out or choose another output folder");
  const auto folder = own::check_receipt_entry(dir / "rows", "d.json");
  ASSERT_FALSE(folder.has_value());
  EXPECT_NE(folder.error().to_string().find("\"rows/d.json\" is a folder"), std::string::npos);
  EXPECT_TRUE(own::check_receipt_entry(dir / "rows", "x.json").has_value());
  EXPECT_EQ(own::not_a_receipt("my-notes.json").to_string(),
            "invalid configuration: unsupported batch row schema: \"rows/my-notes.json\" is a file the batch did not "
            "write; move it out or choose another output folder");
  EXPECT_EQ(own::receipt_not_json("x.json", "bad").to_string(),
            "report JSON error: bad: \"rows/x.json\" is a file the batch did not write; move it out or choose another "
            "output folder");
  const auto link = [&] {
    lay_out(dir.path(), {"attempts/item-Ab12Cd/link@"});
    return own::refuse_symlinks(dir.path());
  }();
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().to_string(), "invalid configuration: batch output contains a symlink: "
                                      "\"attempts/item-Ab12Cd/link\" is a symbolic link the batch did not write; move "
                                      "it out or choose another output folder");
}

}  // namespace
}  // namespace quorvex::batch

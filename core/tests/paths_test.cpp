/*
 * Checks the path helpers against literal expectations. portable is expected to turn backslashes
 * into slashes and replace invalid UTF-8. The component split and the prefix, parent and name
 * queries built on it are checked next, then record's relative and absolute forms against a base,
 * redact_entry's rewriting of absolute paths inside messages, and image_dir's bounded directory
 * names. The Record fixture builds a real tree in a temporary directory, including a directory
 * link, because record and redact_entry resolve the existing part of a path through the file
 * system. Tests that pass relative paths set the working directory with ScopedCwd, so their
 * results do not depend on where the suite runs.
 */
#include "paths.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvex;
using quorvex::testing::ScopedCwd;
using quorvex::testing::TempDir;
using quorvex::testing::write_text;

// The three bytes that portable writes in place of each invalid UTF-8 sequence, as the cases below
// expect.
const std::string kFffd = "\xEF\xBF\xBD";

// portable keeps valid multibyte text byte for byte and replaces only what cannot be decoded; in
// the last case the lone leading byte becomes one replacement and the backslash after it a slash.
TEST(Portable, TextForms) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"C:\\shots\\a.png", "C:/shots/a.png"},
      {"shots\\sub/a.png", "shots/sub/a.png"},
      // Nothing but backslashes changes: no merging, no trimming, no case folding.
      {"a//B/./c/", "a//B/./c/"},
      {"", ""},
      {"caf\xC3\xA9/\xF0\x9F\x98\x80.png", "caf\xC3\xA9/\xF0\x9F\x98\x80.png"},
      {"a\xFF" "b", "a" + kFffd + "b"},
      // A truncated sequence is one replacement, its next byte starts afresh.
      {"\xE2\x82" "x", kFffd + "x"},
      {"\xE2\x82", kFffd},
      {"\xF0\x9F\x98", kFffd},
      // Overlong forms and surrogates: every byte is its own invalid sequence.
      {"\xC0\xAF", kFffd + kFffd},
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"\x80\\", kFffd + "/"},
  };
  // The input is streamed into the failure message so a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(paths::portable(c.in), c.out) << c.in;
}

// components drops empty pieces and any "." after the first component but keeps a leading "."; so
// "/a//b/./c/" yields root, a, b, c, "//" yields a single root, and names that merely start with
// dots stay Normal.
TEST(Components, SplitLikeThePathLibrary) {
  using K = paths::ComponentKind;
  struct Case {
    std::string path;
    std::vector<paths::Component> parts;
  };
  const Case cases[] = {
      {"/a//b/./c/", {{K::Root, "/"}, {K::Normal, "a"}, {K::Normal, "b"}, {K::Normal, "c"}}},
      {"./a", {{K::CurDir, "."}, {K::Normal, "a"}}},
      {".", {{K::CurDir, "."}}},
      {"a/.", {{K::Normal, "a"}}},
      {"../x/..", {{K::ParentDir, ".."}, {K::Normal, "x"}, {K::ParentDir, ".."}}},
      {"//", {{K::Root, "/"}}},
      {"", {}},
      {".hidden/..a", {{K::Normal, ".hidden"}, {K::Normal, "..a"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::components(c.path), c.parts) << c.path;
}

// starts_with compares whole components: "/ab" does not start with "/a", and "/a/./b" starts with
// "/a/b" because the "." vanishes, yet ".." is not resolved, so "/a/../b" does not start with
// "/b".
TEST(Components, PrefixParentAndName) {
  struct Starts {
    std::string path, prefix;
    bool yes;
  };
  const Starts starts[] = {
      {"/a/b", "/a", true},     {"/a/b/", "/a/b", true}, {"/ab", "/a", false},
      {"/a", "/a/b", false},    {"a/b", "/a", false},    {"/a/./b", "/a/b", true},
      {"/a/../b", "/b", false}, {"/x", "/", true},
  };
  for (const auto& c : starts) EXPECT_EQ(paths::starts_with(c.path, c.prefix), c.yes) << c.path << " " << c.prefix;

  // strip_prefix gives the remaining components, an empty path for an exact match, and nullopt
  // when the prefix does not end on a component boundary.
  EXPECT_EQ(paths::strip_prefix("/a/b/c", "/a"), fs::path("b/c"));
  EXPECT_EQ(paths::strip_prefix("/a", "/a"), fs::path(""));
  EXPECT_EQ(paths::strip_prefix("/ab/c", "/a"), std::nullopt);

  struct Split {
    std::string path;
    std::optional<std::string> parent, name;
  };
  // The parent of a bare name is the empty path, not none; "/" and "" have neither part; "x/.."
  // has parent x but no file name; a trailing slash is ignored, so "/a/b/" splits as "/a" and "b".
  const Split splits[] = {
      {"a.png", "", "a.png"},   {"/dir/a.png", "/dir", "a.png"}, {"/", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt}, {"x/..", "x", std::nullopt}, {"a/.", "", "a"},
      {"/a/b/", "/a", "b"},
  };
  for (const auto& c : splits) {
    auto parent = paths::parent(c.path);
    // parent returns a path, so it is turned into text before comparing with the expected optional
    // string.
    EXPECT_EQ(parent ? std::optional<std::string>(parent->string()) : std::nullopt, c.parent) << c.path;
    EXPECT_EQ(paths::file_name(c.path), c.name) << c.path;
  }
}

// Real files and a link are needed because record and redact_entry resolve the existing part of a
// path through the file system; out-link gives the out directory a second spelling.
class Record : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "out" / "images");
    fs::create_directories(dir / "shots" / "base");
    write_text(dir / "out" / "images" / "a.png", "x");
    write_text(dir / "shots" / "base" / "a.png", "x");
    fs::create_directory_symlink(dir / "out", dir / "out-link");
  }
  // Temporary root holding the tree that SetUp builds.
  TempDir dir;
};

TEST_F(Record, RelativeAndAbsoluteForms) {
  const fs::path root = dir.path();
  struct Case {
    fs::path path, base;
    bool absolute;
    std::string text;
  };
  // In the last entry, missing does not exist, so the tail missing/../shots stays and its ".."
  // cancels missing; that leaves root/shots, which relative to root/out is ../shots.
  const Case cases[] = {
      {root / "out", root / "out", false, "."},
      {root / "out/", root / "out", false, "."},
      {root / "out/images/a.png", root / "out", false, "images/a.png"},
      {root / "shots/base/a.png", root / "out/images", false, "../../shots/base/a.png"},
      {root / "out", root / "out/images", false, ".."},
      // Both sides reach the same directory through a link: they compare equal.
      {root / "out-link/images/a.png", root / "out", false, "images/a.png"},
      {root / "out/images/a.png", root / "out-link", false, "images/a.png"},
      {root / "out-link/images/a.png", root / "out", true, (root / "out/images/a.png").string()},
      // A tail that does not exist stays, with ".." applied after the canonical part.
      {root / "out-link/new/x/../y.json", root / "out", false, "new/y.json"},
      {root / "out-link/new/x/../y.json", root / "out", true, (root / "out/new/y.json").string()},
      {root / "missing/../shots", root / "out", false, "../shots"},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::record(c.path, c.base, c.absolute), c.text) << c.path;
}

TEST_F(Record, RelativeArgumentsUseTheWorkingDirectory) {
  // record resolves relative arguments against the working directory; "." and the empty string
  // both name it, and the absolute form joins it in front.
  ScopedCwd cwd(dir.path() / "out");
  EXPECT_EQ(paths::record("images/a.png", ".", false), "images/a.png");
  EXPECT_EQ(paths::record("../shots/base/a.png", "", false), "../shots/base/a.png");
  EXPECT_EQ(paths::record("images", ".", true), (dir.path() / "out/images").string());
}

TEST_F(Record, RedactEntryRewritesAbsoluteForms) {
  const fs::path root = dir.path();
  const fs::path out = root / "out";
  const fs::path base_dir = root / "shots/base";
  struct Case {
    std::vector<fs::path> known;
    std::string text, expected;
  };
  const Case cases[] = {
      // The baseline directory's absolute form becomes relative to the output directory.
      {{base_dir}, "cannot read " + base_dir.string() + "/x.png", "cannot read ../shots/base/x.png"},
      // A relative form of it is left alone.
      {{base_dir}, "cannot read shots/base/x.png", "cannot read shots/base/x.png"},
      // Nothing to replace.
      {{base_dir}, "image is empty (0 pixels)", "image is empty (0 pixels)"},
      // Every occurrence, left to right.
      {{base_dir}, base_dir.string() + " vs " + base_dir.string(), "../shots/base vs ../shots/base"},
      // A single file: its own path and its directory's normalised form.
      {{base_dir / "a.png"},
       "decode " + (base_dir / "a.png").string() + " near " + (base_dir / "b.png").string(),
       "decode ../shots/base/a.png near ../shots/base/b.png"},
      // A path given through a link: its given form and its normalised form.
      {{root / "out-link/images"},
       (root / "out-link/images/a.png").string() + " | " + (out / "images/a.png").string(),
       "images/a.png | images/a.png"},
      // Several known paths, each in turn.
      {{base_dir, out / "images"},
       base_dir.string() + "/a.png;" + (out / "images").string() + "/a.png",
       "../shots/base/a.png;images/a.png"},
  };
  for (const auto& c : cases) {
    // redact_entry returns a rewriter built from the known paths and the output directory, and a
    // new one per case keeps each known list separate; the rewriter edits the text in place.
    auto rewrite = paths::redact_entry(c.known, out);
    std::string text = c.text;
    rewrite(text);
    EXPECT_EQ(text, c.expected) << c.text;
  }
}

// image_dir appends .d, shortening the name when the last component would exceed 255 bytes; the
// loop checks only properties of the result: the length bound, the suffix, the kept sub/
// directory, valid UTF-8, repeatability and distinct results.
TEST(ImageDir, TheNameWithDotDUnlessThatIsTooLongForAFileName) {
  EXPECT_EQ(paths::image_dir("a.png"), "a.png.d");
  EXPECT_EQ(paths::image_dir("sub/a.png"), "sub/a.png.d");
  // 253 bytes plus .d is exactly 255, the longest name kept whole.
  const std::string fits(253, 'x');  // 255 bytes with ".d"
  EXPECT_EQ(paths::image_dir(fits), fits + ".d");
  EXPECT_EQ(paths::image_dir("sub/" + fits), "sub/" + fits + ".d");
  std::set<std::string> seen;
  for (const std::string& name : {std::string(254, 'x'), std::string(255, 'x'), std::string(254, 'x') + "y",
                                  "sub/" + std::string(255, 'x'),
                                  // A cut that would split the two-byte character at bytes 236 and 237.
                                  std::string(236, 'x') + "\u00e9" + std::string(17, 'x')}) {
    const std::string dir = paths::image_dir(name);
    // The last component is the text after the final slash, or all of it when there is none.
    const std::string last = dir.substr(dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/') + 1);
    EXPECT_LE(last.size(), 255u) << name;
    EXPECT_TRUE(dir.ends_with(".d")) << dir;
    EXPECT_EQ(dir.starts_with("sub/"), name.starts_with("sub/")) << dir;
    // lossy_utf8 changes nothing in valid text, so equality means the shortening split no
    // character.
    EXPECT_TRUE(paths::lossy_utf8(dir) == dir) << dir;
    EXPECT_EQ(dir, paths::image_dir(name));
    // insert fails on a repeat, so the five names, two of which share their first 254 bytes, must
    // give five different directories.
    EXPECT_TRUE(seen.insert(dir).second) << dir;
  }
  // Where a cut would fall inside the two-byte character, byte 236 of the result is ~ rather than
  // half of that character.
  EXPECT_EQ(paths::image_dir(std::string(236, 'x') + "\u00e9" + std::string(17, 'x')).substr(236, 1), "~");
}

TEST_F(Record, RedactEntryOfABareFileNameSkipsTheWorkingDirectory) {
  // The working directory is the baseline directory, so the bare name a.png resolves to its full
  // path there.
  ScopedCwd cwd(dir.path() / "shots/base");
  auto rewrite = paths::redact_entry({"a.png"}, dir.path() / "out");
  const std::string cwd_text = (dir.path() / "shots/base").string();
  std::string text = cwd_text + "/a.png and " + cwd_text + "/b.png";
  rewrite(text);
  // Unlike a file given with its directory, a bare name's directory is the working directory and
  // is not rewritten: only a.png's full path changes, and b.png keeps its absolute form.
  EXPECT_EQ(text, "../shots/base/a.png and " + cwd_text + "/b.png");
}

}  // namespace

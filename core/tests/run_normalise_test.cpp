#include <string>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "run/run.hpp"

namespace {

namespace fs = std::filesystem;
using quorvex::run::normalise_path;
using quorvex::testing::ScopedCwd;
using quorvex::testing::TempDir;
using quorvex::testing::write_text;

TEST(NormalisePath, LongestExistingPartThenTheRest) {
  TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "real/inner");
  fs::create_directories(root / "a/b");
  write_text(root / "file.txt", "x");
  fs::create_directory_symlink(root / "real/inner", root / "link");
  fs::create_symlink(root / "nowhere", root / "dangling");

  struct Case {
    fs::path in;
    fs::path out;
  };
  const Case cases[] = {
      {root, root},
      {root / "a/b/", root / "a/b"},
      {root / "a/./b", root / "a/b"},
      // Deepest existing ancestor a/b, rest c/../d.
      {root / "a/b/c/../d", root / "a/b/d"},
      // The link is resolved before its ".." applies.
      {root / "link/../z", root / "real/z"},
      {root / "link", root / "real/inner"},
      {root / "link/new/deeper", root / "real/inner/new/deeper"},
      // ".." in the part that does not exist climbs past the existing part.
      {root / "missing/../../x", root.parent_path() / "x"},
      {root / "missing/../a", root / "a"},
      // A file in the middle: the path below it cannot resolve and is kept.
      {root / "file.txt/child", root / "file.txt/child"},
      // A dangling link cannot be canonicalised and stays as a name.
      {root / "dangling/x", root / "dangling/x"},
      {"/", "/"},
      {"/quorvex-no-such-root/a/../b", "/quorvex-no-such-root/b"},
      {"/quorvex-no-such-root/..", "/"},
      {"/..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_path(c.in), c.out) << c.in;
}

TEST(NormalisePath, RelativePathsJoinTheWorkingDirectory) {
  TempDir dir;
  fs::create_directories(dir / "sub");
  fs::create_directory_symlink(dir / "sub", dir / "alias");
  ScopedCwd cwd(dir.path());
  struct Case {
    fs::path in;
    fs::path out;
  };
  const Case cases[] = {
      {"sub", dir / "sub"},
      {"alias/new/file.json", dir / "sub/new/file.json"},
      {".", dir.path()},
      {"", dir.path()},
      {"../" + dir.path().filename().string() + "/sub", dir / "sub"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_path(c.in), c.out) << c.in;
}

}  // namespace

// Executable lookup on PATH and the missing-dependency error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include "support/files.hpp"
#include "video_support.hpp"
#include "optional.hpp"

namespace {

namespace fs = std::filesystem;
using quorvex::testing::ScopedCwd;
using quorvex::testing::ScopedPath;
using quorvex::testing::TempDir;


// The inner braces close the stream before chmod, so the script is written out before its mode is
// set.
void tool(const fs::path& p, mode_t mode) {
  fs::create_directories(p.parent_path());
  { std::ofstream(p) << "#!/bin/sh\nexit 0\n"; }
  ::chmod(p.c_str(), mode);
}

TEST(Optional, LookupSkipsWhatCannotRun) {
  TempDir t;
  tool(t / "noexec/ffmpeg", 0644);           // no execute bit
  fs::create_directories(t / "dir/ffmpeg");  // a directory of that name
  tool(t / "group/ffmpeg", 0610);            // group execute bit only
  tool(t / "later/ffmpeg", 0755);
  // An executable in the working directory, which relative PATH entries must not reach.
  tool(t / "cwd/ffmpeg", 0755);
  fs::create_directories(t / "linked");
  // linked/ffmpeg points to an executable, while dangle/ffmpeg points to nothing.
  fs::create_symlink(t / "later/ffmpeg", t / "linked/ffmpeg");
  fs::create_directories(t / "dangle");
  fs::create_symlink(t / "nowhere", t / "dangle/ffmpeg");
  // The working directory is t/cwd for the whole test.
  ScopedCwd cwd(t / "cwd");

  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::optional<fs::path> found;
  };
  const std::string d = t.path().string();
  // The expected result is the PATH entry joined with the name, so the linked case returns the
  // link itself and not its target.
  const Case cases[] = {
      {"PATH unset", std::nullopt, std::nullopt},
      {"PATH empty", "", std::nullopt},
      {"no execute bit, then a directory, then a tool", d + "/noexec:" + d + "/dir:" + d + "/later", t / "later/ffmpeg"},
      {"any execute bit qualifies", d + "/group:" + d + "/later", t / "group/ffmpeg"},
      {"empty and relative entries never search the working directory", "::.:cwd:" + d + "/noexec", std::nullopt},
      {"relative entry before an absolute one", ".:" + d + "/later", t / "later/ffmpeg"},
      {"a linked tool is followed", d + "/dangle:" + d + "/linked", t / "linked/ffmpeg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // PATH is set from the case for this iteration only; by the case names, nullopt leaves it
    // unset.
    ScopedPath path(c.path);
    EXPECT_EQ(quorvex::optional::executable("ffmpeg"), c.found);
  }
  ScopedPath path(d + "/later");
  // A name with a directory part is not searched, even though d/later/../later/ffmpeg exists; an
  // empty name finds nothing.
  EXPECT_FALSE(quorvex::optional::executable("../later/ffmpeg"));
  EXPECT_FALSE(quorvex::optional::executable(""));
}

TEST(Optional, MissingBinariesAreNamedInOrder) {
  TempDir t;
  tool(t / "bin/ffprobe", 0755);
  constexpr std::array<std::string_view, 2> tools = {"ffmpeg", "ffprobe"};
  {
    // With nothing on PATH, both tools are named in the array's order.
    ScopedPath path(std::nullopt);
    const auto r = quorvex::optional::require_binaries(tools);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "invalid configuration: missing optional dependencies: requires ffmpeg on PATH, ffprobe on PATH; fix: "
              "brew install ffmpeg dav1d; or supply numbered PNG frames");
  }
  {
    // Only ffprobe is present, so the message names just ffmpeg.
    ScopedPath path((t / "bin").string());
    const auto r = quorvex::optional::require_binaries(tools);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "invalid configuration: missing optional dependencies: requires ffmpeg on PATH; fix: brew install "
              "ffmpeg dav1d; or supply numbered PNG frames");
    // Once ffmpeg exists, the same call succeeds, so each call checks PATH again.
    tool(t / "bin/ffmpeg", 0755);
    EXPECT_TRUE(quorvex::optional::require_binaries(tools));
  }
}

}  // namespace

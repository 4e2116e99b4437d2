// Output directory guard, clearing of the previous report, image discovery,
// pairing, pair selection and the unmatched-pattern warning.
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/glob.hpp"
#include "support/files.hpp"
#include "run/run.hpp"

namespace {

namespace fs = std::filesystem;
using quorvex::Error;
using quorvex::config::RunConfig;
using quorvex::run::Collected;
using quorvex::run::Sides;
using quorvex::run::Source;
using quorvex::testing::entries;
using quorvex::testing::read_text;
using quorvex::testing::ScopedCwd;
using quorvex::testing::TempDir;
using quorvex::testing::write_text;

// A directory holding either name counts as a previous output that may be cleared.
constexpr std::string_view kMarkers[] = {"quorvex-report.v1.json", ".quorvex-run"};

// Returns an empty string when the directory is accepted, and the full error text otherwise.
std::string guard_error(const fs::path& out, std::vector<fs::path> inputs) {
  auto r = quorvex::run::guard_output_dir(out, inputs, kMarkers);
  return r ? std::string() : r.error().to_string();
}

std::string inside_text(const fs::path& out, const fs::path& input) {
  return "invalid configuration: the output directory " + out.string() + " must not be inside an input directory (" +
         input.string() + ")";
}

std::string foreign_text(const fs::path& out) {
  return "the output directory " + out.string() +
         " is not empty and is not a previous quorvex output (no quorvex-report.v1.json or .quorvex-run); refusing "
         "to clear or overwrite it. Use an empty or new directory";
}

TEST(GuardOutputDir, ContainmentOnNormalisedPaths) {
  TempDir t;
  const fs::path in = t / "in";
  const fs::path other = t / "other";
  fs::create_directories(in / "sub");
  fs::create_directories(other);
  fs::create_directory_symlink(in, t / "link");
  const fs::path out = t / "out";
  fs::create_directories(out / "images/prev");
  fs::create_directories(out / "keep");

  struct Case {
    std::string what;
    fs::path out;
    fs::path input;
    std::string error;  // empty: accepted
  };
  // Containment is judged after links and ".." are resolved, but the message names the output as
  // it was given. An input inside out/images conflicts, while an input elsewhere inside out does
  // not. in2 shares a string prefix with in but is not inside it, and an output that does not
  // exist yet is accepted.
  const Case cases[] = {
      {"output is the input", in, in, inside_text(in, in)},
      {"output below the input", in / "sub/new", in, inside_text(in / "sub/new", in)},
      {"output through a link into the input", t / "link/x", in, inside_text(t / "link/x", in)},
      {"output through .. into the input", t / "other/../in/y", in, inside_text(t / "other/../in/y", in)},
      {"input named through a link", in / "z", t / "link", inside_text(in / "z", in)},
      {"input inside out/images", out, out / "images/prev", inside_text(out, out / "images/prev")},
      {"out/images itself as input", t / "fresh", t / "fresh/images", inside_text(t / "fresh", t / "fresh/images")},
      {"input elsewhere inside out", t / "fresh2", t / "fresh2/keep", ""},
      {"sibling with a common prefix", t / "in2", in, ""},
      {"missing output directory", t / "missing/deeper", in, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // other is listed before the real input, so a refusal must name the input that conflicts
    // rather than the first one listed.
    EXPECT_EQ(guard_error(c.out, {other, c.input}), c.error);
  }
}

TEST(GuardOutputDir, OnlyEmptyOrMarkedDirectoriesAreAccepted) {
  TempDir t;
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> fill;
    bool accepted;
  };
  // A marker makes any other content acceptable. The report name counts only as a file, not as a
  // directory. A marker that is a link to a regular file is still accepted.
  const Case cases[] = {
      {"empty", [](const fs::path&) {}, true},
      {"marker only, any content", [](const fs::path& d) { write_text(d / ".quorvex-run", "garbage"); }, true},
      {"report only", [](const fs::path& d) { write_text(d / "quorvex-report.v1.json", "{}"); }, true},
      {"marker beside other files",
       [](const fs::path& d) {
         write_text(d / ".quorvex-run", "");
         write_text(d / "notes.txt", "x");
       },
       true},
      {"foreign file", [](const fs::path& d) { write_text(d / "notes.txt", "x"); }, false},
      {"directory named like the report",
       [](const fs::path& d) { fs::create_directories(d / "quorvex-report.v1.json"); }, false},
      {"marker as a link to a regular file",
       [](const fs::path& d) {
         write_text(d / "real", "");
         fs::create_symlink(d / "real", d / ".quorvex-run");
       },
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = t / ("out" + std::to_string(n++));
    fs::create_directories(out);
    c.fill(out);
    const auto before = entries(out);
    const std::string err = guard_error(out, {t / "in"});
    EXPECT_EQ(err, c.accepted ? "" : foreign_text(out));
    // Checking never changes the directory's contents, whether it is accepted or refused.
    EXPECT_EQ(entries(out), before);
  }
}

TEST(GuardOutputDir, AFileAsOutputCannotBeListed) {
  TempDir t;
  write_text(t / "file", "x");
  EXPECT_EQ(guard_error(t / "file", {t / "in"}),
            "reading output directory " + (t / "file").string() + ": " + quorvex::testing::os_text(ENOTDIR));
}

TEST(ClearPreviousReport, RemovesExactlyTheSixNames) {
  TempDir t;
  const fs::path out = t / "out";
  const fs::path elsewhere = t / "elsewhere";
  write_text(elsewhere / "kept.png", "x");
  // Six of these names are removed, counting images below. .quorvex-run, decisions.json,
  // evidence.json, report-pixels.js and reports stay, as the check after the first clear shows.
  for (const char* name : {"quorvex-pipeline-choice.v1.json", "quorvex-report.v1.json", "index.html",
                           "quorvex-decisions.v1.json", "quorvex-decisions.v1.js", "decisions.json",
                           "evidence.json", "report-pixels.js", ".quorvex-run"})
    write_text(out / name, "x");
  write_text(out / "reports/index.jsonl", "{}\n");
  // images is a link to elsewhere. Clearing removes the link itself and leaves kept.png in its
  // target.
  fs::create_directory_symlink(elsewhere, out / "images");

  ASSERT_TRUE(quorvex::run::clear_previous_report(out));
  EXPECT_EQ(entries(out), (std::set<std::string>{".quorvex-run", "decisions.json", "evidence.json", "report-pixels.js",
                                                 "reports"}));
  EXPECT_EQ(read_text(elsewhere / "kept.png"), "x");

  // The second clear removes images as a real directory, together with its nested contents.
  fs::create_directories(out / "images/a.png.d");
  write_text(out / "images/a.png.d/heatmap.png", "x");
  ASSERT_TRUE(quorvex::run::clear_previous_report(out));
  EXPECT_FALSE(fs::exists(out / "images"));
  // A missing output directory counts as already clear.
  EXPECT_TRUE(quorvex::run::clear_previous_report(t / "missing"));
}

TEST(ClearPreviousReport, FailedRemovalNamesThePath) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir t;
  const fs::path out = t / "out";
  write_text(out / "images/locked/f.png", "x");
  // Leaving only read and execute on locked makes removing its file fail. Permissions are restored
  // before the asserts so that the temporary tree can still be deleted.
  fs::permissions(out / "images/locked", fs::perms::owner_read | fs::perms::owner_exec);
  auto r = quorvex::run::clear_previous_report(out);
  fs::permissions(out / "images/locked", fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("removing stale " + (out / "images").string() + ": "));
}

TEST(CollectImages, ImagesLinksSidecarsAndOtherFiles) {
  TempDir t;
  const fs::path d = t / "shots";
  // These names cover upper-case extensions, sidecar names (object-id, material-id), a bare
  // ".png", a file with no extension and nested directories.
  for (const char* name : {"a/b.PNG", "a/c.txt", "z.jpeg", "x.object-id.png", "m/y.material-id.EXR", ".png",
                           "noext", "q.Svg", "h/r.hdr", "e.exr", "p.pdf", "j.jpg"})
    write_text(d / name, "x");
  fs::create_symlink(d / "z.jpeg", d / "l.png");
  fs::create_directory_symlink(d / "a", d / "dirlink");
  fs::create_directories(d / "empty/deeper");

  auto c = quorvex::run::collect_images(d);
  ASSERT_TRUE(c) << c.error().to_string();
  std::map<std::string, fs::path> images;
  // Only the files with image extensions are collected: the .object-id. and .material-id. sidecars
  // and ".png" are left out. Keys are slash-separated names relative to d.
  for (const char* name : {"a/b.PNG", "z.jpeg", "q.Svg", "h/r.hdr", "e.exr", "p.pdf", "j.jpg"}) images[name] = d / name;
  EXPECT_EQ(c->images, images);
  // Links, whether to a file or to a directory, are listed as unreadable and never followed. Empty
  // directories contribute nothing.
  EXPECT_EQ(c->unreadable, (std::map<std::string, std::string>{{"l.png", "symlinks are not followed"},
                                                                {"dirlink", "symlinks are not followed"}}));
}

TEST(CollectImages, ALinkGivenAsTheDirectoryIsFollowed) {
  TempDir t;
  write_text(t / "real/a.png", "x");
  fs::create_directory_symlink(t / "real", t / "link");
  auto c = quorvex::run::collect_images(t / "link");
  ASSERT_TRUE(c);
  // A link given as the directory itself is followed, and the collected paths keep the link's name
  // instead of the resolved path.
  EXPECT_EQ(c->images, (std::map<std::string, fs::path>{{"a.png", t / "link/a.png"}}));
}

TEST(CollectImages, RefusesWhatIsNotADirectory) {
  TempDir t;
  write_text(t / "file.png", "x");
  auto file = quorvex::run::collect_images(t / "file.png");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().to_string(),
            (t / "file.png").string() + ": this is a file; pass the directory that contains the images");
  auto missing = quorvex::run::collect_images(t / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), (t / "missing").string() + ": no such directory");
}

TEST(CollectImages, AnUnreadableSubdirectoryIsRecordedAndTheRestCollected) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir t;
  const fs::path d = t / "shots";
  write_text(d / "ok.png", "x");
  write_text(d / "locked/hidden.png", "x");
  fs::permissions(d / "locked", fs::perms::none);
  auto c = quorvex::run::collect_images(d);
  fs::permissions(d / "locked", fs::perms::owner_all);
  ASSERT_TRUE(c);
  // A subdirectory that cannot be read is recorded under its relative name, and the walk goes on
  // collecting the rest. When the top directory cannot be read, the whole collection fails.
  EXPECT_EQ(c->images, (std::map<std::string, fs::path>{{"ok.png", d / "ok.png"}}));
  ASSERT_EQ(c->unreadable.size(), 1u);
  const std::string& message = c->unreadable.at("locked");
  EXPECT_TRUE(message.starts_with("cannot read: ")) << message;
  EXPECT_NE(message.find((d / "locked").string()), std::string::npos) << message;

  fs::permissions(d, fs::perms::none);
  auto top = quorvex::run::collect_images(d);
  fs::permissions(d, fs::perms::owner_all);
  ASSERT_FALSE(top);
  EXPECT_TRUE(top.error().to_string().starts_with("walking " + d.string() + ": ")) << top.error().to_string();
}

TEST(RelativeName, ComponentsBelowTheRoot) {
  struct Case {
    fs::path root, path;
    std::optional<std::string> name;
  };
  // The root itself and paths outside it give no name. So does /a/bc under /a/b, because matching
  // is by path component, not by string prefix. Repeated and trailing slashes are ignored, and an
  // invalid byte is replaced rather than rejected.
  const Case cases[] = {
      {"/a/b", "/a/b/c/d.png", "c/d.png"}, {"/a/b", "/a/b", std::nullopt},     {"/a/b", "/a/bc/d.png", std::nullopt},
      {"/a/b/", "/a/b//c.png", "c.png"},   {"rel", "rel/x/y.png", "x/y.png"}, {"/a", "/b/c.png", std::nullopt},
      {"/a", std::string("/a/\xff.png"), "\xef\xbf\xbd.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(quorvex::run::relative_name(c.root, c.path), c.name);
  }
}

TEST(HasImageExtension, AcceptedExtensions) {
  // Matching ignores case and looks only at the final extension. A name that is only ".png" has no
  // extension, while "..png" does.
  const std::pair<const char*, bool> cases[] = {
      {"a.png", true},  {"a.PNG", true},   {"a.Jpeg", true}, {"a.jpg", true},     {"a.exr", true},
      {"a.hdr", true},  {"a.pdf", true},   {"a.svg", true},  {".png", false},     {"a.txt", false},
      {"a.", false},    {"png", false},    {"..png", true},  {"a.png.bak", false}, {"dir/a.tar.png", true},
      {"a.gif", false}, {"a.\xff", false},
  };
  for (const auto& [name, ok] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(quorvex::run::has_image_extension(name), ok);
  }
}

TEST(PairSides, SlotsAndReplacementOrder) {
  Collected b, c;
  // A.png and a.png are kept as different names. dup.png appears both as an image and as
  // unreadable on the same side, and the unreadable entry replaces the image.
  b.images = {{"both.png", "/b/both.png"}, {"gone.png", "/b/gone.png"}, {"A.png", "/b/A.png"}, {"dup.png", "/b/dup.png"}};
  b.unreadable = {{"dup.png", "cannot read: x"}};
  c.images = {{"both.png", "/c/both.png"}, {"new.png", "/c/new.png"}, {"a.png", "/c/a.png"}};
  c.unreadable = {{"link.png", "symlinks are not followed"}};
  const auto pairs = quorvex::run::pair_sides(b, c);
  const quorvex::run::PairMap expected = {
      {"A.png", {Source::image("/b/A.png"), std::nullopt}},
      {"a.png", {std::nullopt, Source::image("/c/a.png")}},
      {"both.png", {Source::image("/b/both.png"), Source::image("/c/both.png")}},
      {"dup.png", {Source::unreadable("cannot read: x"), std::nullopt}},
      {"gone.png", {Source::image("/b/gone.png"), std::nullopt}},
      {"link.png", {std::nullopt, Source::unreadable("symlinks are not followed")}},
      {"new.png", {std::nullopt, Source::image("/c/new.png")}},
  };
  EXPECT_EQ(pairs, expected);
}

TEST(SelectPairs, IgnoreAndEntryPatterns) {
  quorvex::run::PairMap pairs;
  for (const char* n : {"a/one.png", "a/two.png", "b/three.png", "skip.PNG"}) pairs[n] = Sides{};
  struct Case {
    std::vector<std::string> ignore, entries;
    std::vector<std::string> excluded, selected;
  };
  const Case cases[] = {
      {{}, {}, {}, {"a/one.png", "a/two.png", "b/three.png", "skip.PNG"}},
      {{"*.png"}, {}, {"skip.PNG"}, {"a/one.png", "a/two.png", "b/three.png"}},
      {{"*.png", "*/*"}, {}, {"a/one.png", "a/two.png", "b/three.png", "skip.PNG"}, {}},
      {{"skip.*"}, {"a/*"}, {"b/three.png", "skip.PNG"}, {"a/one.png", "a/two.png"}},
      {{}, {"*/t*"}, {"a/one.png", "skip.PNG"}, {"a/two.png", "b/three.png"}},
      {{"a/*"}, {"a/*", "[bad"}, {"a/one.png", "a/two.png", "b/three.png", "skip.PNG"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<quorvex::config::Glob> ignore;
    // value() expects each ignore pattern here to compile. Only entry patterns may be invalid, and
    // those are passed as raw text.
    for (const auto& p : c.ignore) ignore.push_back(quorvex::config::compile_glob(p).value());
    const auto s = quorvex::run::select_pairs(pairs, ignore, c.entries);
    std::vector<std::string> selected;
    for (const auto& [n, _] : s.pairs) selected.push_back(n);
    EXPECT_EQ(s.excluded, c.excluded);
    EXPECT_EQ(selected, c.selected);
  }
}

TEST(WarnUnmatchedGlobs, RegionThenMaskPatternsQuoted) {
  RunConfig config;
  quorvex::regions::RegionSpec r1;
  r1.name = "hdr";
  r1.glob = "*.exr";
  quorvex::regions::RegionSpec r2;
  r2.name = "no pattern";
  quorvex::regions::RegionSpec r3;
  r3.name = "matches";
  r3.glob = "A/*.PNG";
  // r2 has no pattern and produces no warning. r3 matches a/shot.png despite the case difference,
  // so it is not reported.
  config.region = {r1, r2, r3};
  quorvex::regions::MaskSpec m1;
  m1.glob = "say \"hi\"\\*\t";
  quorvex::regions::MaskSpec m2;
  // The invalid pattern produces no warning at all.
  m2.glob = "[bad";
  config.mask = {m1, m2};
  std::vector<quorvex::report::Entry> list(1);
  list[0].name = "a/shot.png";

  ::testing::internal::CaptureStderr();
  quorvex::run::warn_unmatched_globs(config, list);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Region warnings come before mask warnings. Quotes, backslashes and tabs in a pattern are
  // escaped inside the quoted text.
  EXPECT_EQ(err,
            "quorvex: warning: region glob \"*.exr\" matches no image in this run\n"
            "quorvex: warning: mask glob \"say \\\"hi\\\"\\\\*\\t\" matches no image in this run\n");
}

}  // namespace

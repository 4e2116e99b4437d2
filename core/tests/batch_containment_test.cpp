// The batch's writers stay inside the output folder while a second process
// swaps folders of the run for links: the swap is made at an exact moment
// (as a section starts, or at the first file a section moves into place),
// the real sections run, and nothing may reach the link's target; the section
// that met the link fails, and so does the run.
#include <unistd.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "batch/batch.hpp"
#include "batch/native.hpp"
#include "support/files.hpp"
#include "image/codec.hpp"
#include "json.hpp"
#include "media/mod.hpp"
#include "root_policy/io.hpp"
#include "run/run.hpp"

namespace quorvex::batch {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

std::string png(std::uint32_t w, std::uint32_t h, int seed) {
  image::RgbImage img(w, h);
  for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = static_cast<std::uint8_t>((i * 7 + seed * 31) % 251);
  auto bytes = image::encode_png(img);
  return std::string(bytes->begin(), bytes->end());
}

// Every file below `dir` with a digest of its bytes; links are listed, not followed.
std::map<std::string, std::string> files_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) out[rel] = "->" + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) out[rel] = std::to_string(std::hash<std::string>{}(read_text(it->path())));
  }
  return out;
}

// The folder a link replaces.
enum class Level { Attempts, Attempt, Section, Reports };

struct Case {
  const char* section;
  Level level;
  bool mid;  // planted at the section's first rename instead of at its start
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.section << (c.mid ? " midway" : " at start"); }

// What the failed section says: a link met below its folder, or, for the
// report index's folder, the index writer's own refusal.
std::string refusal(Level level) {
  return level == Level::Reports ? "report index directory cannot be a symlink" : "refusing output symlink";
}

// Where the swap goes: moved aside inside the output, a copy of it (or an
// empty folder) outside, and a link to the copy in its place.
struct Planter {
  fs::path out, outside;
  Level level;
  bool planted = false;

  fs::path target(const fs::path& attempt) const {
    switch (level) {
      case Level::Attempts: return out / "attempts";
      case Level::Attempt: return attempt;
      case Level::Section: return attempt / "section-0";
      case Level::Reports: return attempt / "section-0" / "reports";
    }
    return {};
  }

  void plant(const fs::path& attempt) {
    if (planted) return;
    planted = true;
    const fs::path at = target(attempt);
    fs::path copy = outside / at.filename();
    if (fs::exists(at)) {
      fs::copy(at, copy, fs::copy_options::recursive);
      fs::rename(at, at.string() + "-moved");
    } else {
      fs::create_directories(copy);
    }
    fs::create_symlink(copy, at);
  }
};

Planter* PLANTER = nullptr;
fs::path PLANT_ATTEMPT;

void plant_at_rename() {
  if (PLANTER != nullptr) PLANTER->plant(PLANT_ATTEMPT);
}

// The attempt folder an argument vector names.
fs::path attempt_of(const std::vector<std::string>& args, const fs::path& out) {
  const std::string prefix = (out / "attempts").string() + "/";
  for (const std::string& a : args) {
    if (!a.starts_with(prefix)) continue;
    const std::string rest = a.substr(prefix.size());
    return out / "attempts" / rest.substr(0, rest.find('/'));
  }
  return {};
}

class PlantedLinks : public ::testing::TestWithParam<Case> {};

TEST_P(PlantedLinks, NothingReachesTheTargetAndTheSectionFails) {
  const Case c = GetParam();
  TempDir dir;
  write_text(dir / "src" / "a.png", png(64, 64, 1));
  write_text(dir / "ref" / "a.png", png(64, 64, 2));
  fs::create_directories(dir / "outside");
  const fs::path out = dir / "out";
  Planter planter{out, dir / "outside", c.level};

  auto analyzer = media::Analyzer::create(media::Profile::CpuLite, dir / "models", false);
  ASSERT_TRUE(analyzer);
  std::map<std::string, std::string> planted;
  const Worker worker(json::Value::object(), [&](const std::vector<std::string>& args) -> Result<native::Command> {
    const bool mine = args[0] == c.section || (args[0] == "inspect-image" && std::string(c.section) == "inspect");
    if (mine && !c.mid) {
      planter.plant(attempt_of(args, out));
      planted = files_below(dir / "outside");
    }
    if (mine && c.mid) {
      PLANTER = &planter;
      PLANT_ATTEMPT = attempt_of(args, out);
      root_policy::io::detail::before_rename = plant_at_rename;
    }
    auto result = native::invoke(**analyzer, args);
    if (mine && c.mid) {
      root_policy::io::detail::before_rename = nullptr;
      PLANTER = nullptr;
      planted = files_below(dir / "outside");
    }
    return result;
  });
  Options options;
  options.sections = {Section{c.section, {}}};
  options.concurrency = 1;
  const std::vector<Input> inputs{Input{dir / "src" / "a.png", dir / "ref" / "a.png", false, std::nullopt}};

  auto run = run_with_worker(worker, inputs, options, out);
  ASSERT_TRUE(planter.planted);
  // Nothing below the link's target changed: what the planter put there is all there is.
  EXPECT_EQ(files_below(dir / "outside"), planted);
  ASSERT_FALSE(run);
  // The refusal names the link, by its path inside the output folder.
  EXPECT_TRUE(run.error().to_string().starts_with("invalid configuration: batch output contains a symlink: \"attempts"))
      << run.error().to_string();
  EXPECT_TRUE(run.error().to_string().ends_with(" is a symbolic link the batch did not write; move it out or choose "
                                                "another output folder"))
      << run.error().to_string();

  std::vector<fs::path> rows;
  for (const auto& e : fs::directory_iterator(out / "rows"))
    if (e.path().extension() == ".json") rows.push_back(e.path());
  ASSERT_EQ(rows.size(), 1u);
  auto receipt = json::parse(read_text(rows[0]));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->find("status")->as_string(), "partial");
  const json::Value& entry = receipt->find("sections")->as_array().at(0);
  EXPECT_EQ(entry.find("status")->as_string(), "partial");
  ASSERT_TRUE(entry.find("error")->is_string()) << json::write_compact(entry);
  EXPECT_NE(entry.find("error")->as_string().find(refusal(c.level)), std::string::npos)
      << entry.find("error")->as_string();
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  static const char* levels[] = {"Attempts", "Attempt", "Section", "Reports"};
  std::string name = info.param.section;
  std::erase(name, '-');
  return name + "_" + levels[static_cast<int>(info.param.level)] + (info.param.mid ? "_Midway" : "_AtStart");
}

INSTANTIATE_TEST_SUITE_P(
    EverySection, PlantedLinks,
    ::testing::Values(Case{"compare", Level::Attempts, false}, Case{"compare", Level::Attempt, false},
                      Case{"compare", Level::Section, false}, Case{"compare", Level::Section, true},
                      Case{"compare", Level::Reports, true}, Case{"inspect", Level::Attempts, false},
                      Case{"inspect", Level::Attempt, false}, Case{"inspect", Level::Section, false},
                      Case{"inspect", Level::Section, true}, Case{"inspect", Level::Reports, true},
                      Case{"watermark", Level::Attempts, false}, Case{"watermark", Level::Attempt, false},
                      Case{"mask-metrics", Level::Attempts, false}, Case{"mask-metrics", Level::Attempt, false},
                      Case{"analyze-media", Level::Attempts, false}, Case{"analyze-media", Level::Attempt, false}),
    case_name);

// The thumbnail is written by the probe: an attempt folder swapped for a link
// as the probe starts gets no thumbnail, and the item no sections.
TEST(PlantedLinksAtTheProbe, NoThumbnailReachesTheTarget) {
  TempDir dir;
  write_text(dir / "src" / "a.png", png(64, 64, 1));
  fs::create_directories(dir / "outside");
  const fs::path out = dir / "out";
  Planter planter{out, dir / "outside", Level::Attempt};
  std::map<std::string, std::string> planted;
  const Worker worker(json::Value::object(), [&](const std::vector<std::string>& args) -> Result<native::Command> {
    if (args[0] == "batch-probe") {
      planter.plant(attempt_of(args, out));
      planted = files_below(dir / "outside");
      auto record = probe(args[1], args[2]);
      if (!record) return fail(record.error());
      return native::Command{0, std::move(*record)};
    }
    return native::Command{0, json::Value::object()};
  });
  Options options;
  options.sections = {Section{"inspect", {}}};
  auto run = run_with_worker(worker, {Input{dir / "src" / "a.png", std::nullopt, false, std::nullopt}}, options, out);
  EXPECT_EQ(files_below(dir / "outside"), planted);
  ASSERT_FALSE(run);
  for (const auto& e : fs::directory_iterator(out / "rows")) {
    auto receipt = json::parse(read_text(e.path()));
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->find("status")->as_string(), "partial");
    EXPECT_TRUE(receipt->find("sections")->as_array().empty());
    EXPECT_NE(json::write_compact(*receipt->find("probe")).find("refusing output symlink"), std::string::npos);
  }
}

// The compare run clears the report files of an earlier run from its output
// folder: below the batch's output that removal never goes through a link,
// and the folder behind the link keeps its files.
TEST(PlantedLinksAtRemoval, TheClearedFolderBehindALinkKeepsItsFiles) {
  TempDir dir;
  write_text(dir / "outside" / "index.html", "keep");
  write_text(dir / "outside" / "images" / "a.png", "keep");
  fs::create_directories(dir / "out" / "attempts");
  fs::create_symlink(dir / "outside", dir / "out" / "attempts" / "section-0");
  auto root = root_policy::io::open_output_root(dir / "out");
  ASSERT_TRUE(root);
  {
    const root_policy::io::OutputScope scope(dir / "out", std::move(*root));
    auto cleared = run::clear_previous_report(dir / "out" / "attempts" / "section-0");
    ASSERT_FALSE(cleared);
    EXPECT_NE(cleared.error().to_string().find("refusing output symlink"), std::string::npos);
    // A link in the cleared name itself is removed, not followed.
    fs::create_symlink(dir / "outside" / "images", dir / "out" / "images");
    ASSERT_TRUE(run::clear_previous_report(dir / "out"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out" / "images")));
  }
  EXPECT_EQ(read_text(dir / "outside" / "index.html"), "keep");
  EXPECT_EQ(read_text(dir / "outside" / "images" / "a.png"), "keep");
}

// What a resume clears: a folder with links inside loses the links, never
// what they point to; temporaries are known by this system's names only.
TEST(ClearingLitter, LinksAreRemovedNotFollowedAndOnlyOwnTemporariesGo) {
  TempDir dir;
  write_text(dir / "outside" / "f.txt", "keep");
  write_text(dir / "out" / "orphan" / "section-0" / "a.json", "x");
  fs::create_symlink(dir / "outside", dir / "out" / "orphan" / "to-dir");
  fs::create_symlink(dir / "outside" / "f.txt", dir / "out" / "orphan" / "section-0" / "to-file");
  auto out = root_policy::io::open_output_root(dir / "out");
  ASSERT_TRUE(out);
  ASSERT_TRUE(root_policy::io::remove_tree_at(*out, "orphan"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out" / "orphan")));
  EXPECT_EQ(read_text(dir / "outside" / "f.txt"), "keep");

  struct Name {
    const char* name;
    bool temporary;
  };
  const Name names[] = {{".tmpAb3dE9", true},       {".quorvex-tmp-4242-0", true}, {".tmpAb3dE", false},
                        {".tmpAb3dE9x", false},     {".tmp-b3dE9", false},         {".quorvex-tmp-42-", false},
                        {".quorvex-tmp-x-1", false}, {".quorvex-tmp-1-2-3", false}, {"tmpAb3dE9", false}};
  for (const Name& n : names) {
    EXPECT_EQ(root_policy::io::is_temporary_name(n.name), n.temporary) << n.name;
    write_text(dir / "out" / "deep" / "er" / n.name, "x");
  }
  fs::create_symlink(dir / "outside" / "f.txt", dir / "out" / "deep" / ".tmpL1nk00");
  root_policy::io::remove_temporaries(*out, true);
  for (const Name& n : names) EXPECT_EQ(fs::exists(dir / "out" / "deep" / "er" / n.name), !n.temporary) << n.name;
  EXPECT_TRUE(fs::is_symlink(dir / "out" / "deep" / ".tmpL1nk00"));
  EXPECT_EQ(read_text(dir / "outside" / "f.txt"), "keep");
}

}  // namespace
}  // namespace quorvex::batch

// The inspect-image section driver: flag refusals before the image is read,
// the output directory failure, and the files it writes.
#include <gtest/gtest.h>

#include <filesystem>

#include "batch/native.hpp"
#include "image/codec.hpp"
#include "media/mod.hpp"
#include "support/files.hpp"

namespace {

using namespace quorvex;
namespace native = batch::native;
using InspectFiles = quorvex::testing::TempDirTest;

// Success becomes the text "<ok>", so every case compares as a plain string.
std::string error_of(const std::vector<std::string>& args) {
  auto r = native::run_inspect_section(args);
  return r ? std::string("<ok>") : r.error().to_string();
}

TEST_F(InspectFiles, InspectRefusalsComeFirst) {
  // The image path does not exist. Each case must be refused from its flags alone, before any
  // attempt to read the image.
  const std::string missing = (dir / "absent.png").string();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"inspect-image", missing, "--json"}, "invalid configuration: missing inspection output"},
      {{"inspect-image", missing, "--include-gps=1", "--out", "x"}, "invalid configuration: boolean flag --include-gps takes no value"},
      {{"inspect-image", missing, "--out", "a", "--out", "b"}, "invalid configuration: repeated batch flag --out"},
      {{"inspect-image", missing, "--out", "a", "--ocr"}, "invalid configuration: --ocr needs a value"},
      {{"inspect-image", missing, "--out", "a", "--ocr", "x"},
       "invalid configuration: batch flag --ocr is unavailable in-process (no CLI fallback)"},
      {{"inspect-image"}, "invalid configuration: inspect-image needs an image path"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.args), c.message);
  // No refusal may create the output directory named in its flags.
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
}

TEST_F(InspectFiles, InspectWritesItsFiles) {
  image::RgbImage rgb(24, 20);
  for (size_t i = 0; i < rgb.data.size(); ++i) rgb.data[i] = uint8_t(i * 31);
  const auto png = image::encode_png(rgb);
  const auto input = write("in.png", std::string(png->begin(), png->end()));

  // An output path below a regular file cannot be created.
  const auto blocked = write("file", "x") / "out";
  const std::string io = error_of({"inspect-image", input.string(), "--out", blocked.string()});
  // Failing to create the output directory is reported as a batch IO error. Only the prefix is
  // checked, because the rest carries the system message.
  EXPECT_EQ(io.rfind("batch IO: ", 0), 0u) << io;

  const auto out = dir / "nested" / "out";
  // The CPU-lite analyzer is created even with a models directory that does not exist, so this
  // test runs without models.
  auto analyzer = media::Analyzer::create(media::Profile::CpuLite, "/nonexistent/models", false);
  ASSERT_TRUE(analyzer);
  // The nested output directory does not exist beforehand, so invoke must create it.
  auto r = native::invoke(**analyzer, {"inspect-image", input.string(), "--out", out.string(), "--json"});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->value.find("schema")->as_string(), "quorvex-inspect-image.v1");
  EXPECT_EQ(r->value.find("report_id"), nullptr);
  for (const char* name : {"error-level-analysis.png", "quorvex-inspect-image.v1.json", "quorvex-manifest.json", "reports/index.jsonl"})
    EXPECT_TRUE(std::filesystem::is_regular_file(out / name)) << name;
}

}  // namespace

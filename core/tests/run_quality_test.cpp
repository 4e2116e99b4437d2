// The compare run's spatial evidence, region gallery and error-map export.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "evidence_quality/maps.hpp"
#include "run_support.hpp"

namespace {

namespace fs = std::filesystem;
using quorvex::config::RunConfig;
using quorvex::report::Entry;
using quorvex::report::Report;
using quorvex::report::Status;
using namespace quorvex::testing;

// A textured grey image; with `block` the top-left 64 x 64 pixels (four tiles) are 60 levels brighter.
std::vector<uint8_t> textured(bool block, uint32_t tweak = 0) {
  return png_bytes(128, 128, [=](uint32_t x, uint32_t y) -> Rgba {
    uint8_t v = uint8_t(60 + (x * 37 + y * 61) % 90);
    if (block && x < 64 && y < 64) v = uint8_t(v + 60);
    if (tweak != 0 && x == 127 && y == 127) v = uint8_t(v + tweak);
    return {v, v, v, 255};
  });
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const quorvex::json::Value* key(const quorvex::json::Value& v, std::string_view k) { return v.find(k); }

class RunQuality : public ::testing::Test {
 protected:
  TempDir t;
  fs::path b = t / "base";
  fs::path c = t / "cap";
  fs::path out = t / "out";

  void SetUp() override {
    fs::create_directories(b);
    fs::create_directories(c);
  }
  void both(const std::string& name, const std::vector<uint8_t>& base, const std::vector<uint8_t>& cap) {
    write_bytes(b / name, base);
    write_bytes(c / name, cap);
  }
  Entry one(const RunConfig& config, const std::string& name) {
    auto r = run_captured(b, c, out, config);
    EXPECT_TRUE(r.report) << (r.report ? "" : r.report.error().to_string());
    if (!r.report) return Entry{};
    for (const Entry& e : r.report->entries)
      if (e.name == name) return e;
    ADD_FAILURE() << "no entry " << name;
    return Entry{};
  }
};

}  // namespace

TEST_F(RunQuality, SpatialEvidenceAndGallery) {
  both("shift.png", textured(false), textured(true));
  RunConfig config = plain_config();
  config.spatial.emplace();
  const Entry e = one(config, "shift.png");
  ASSERT_NE(e.status, Status::Error) << e.error.value_or("");
  ASSERT_TRUE(e.spatial);
  EXPECT_EQ(key(e.spatial->value, "class")->as_string(), "systematic_shift");
  EXPECT_EQ(key(e.spatial->value, "schema")->as_string(), "quorvex-spatial-evidence.v1");
  EXPECT_EQ(key(e.spatial->value, "regions")->as_array().size(), 1u);
  ASSERT_FALSE(e.gallery.empty());
  for (const auto& g : e.gallery) {
    EXPECT_TRUE(fs::is_regular_file(out / key(g.value, "strip")->as_string()));
    EXPECT_TRUE(fs::is_regular_file(out / key(g.value, "zoom_2x")->as_string()));
  }
  ASSERT_TRUE(e.field_evidence);
  EXPECT_EQ(key(e.field_evidence->value, "class")->as_string(), "systematic_shift");
  EXPECT_TRUE(key(e.field_evidence->value, "maps")->is_null());
}

TEST_F(RunQuality, DiagnosticsSentenceFollowsTheSpatialClass) {
  both("shift.png", textured(false), textured(true));
  RunConfig config;
  config.spatial.emplace();
  const Entry e = one(config, "shift.png");
  ASSERT_TRUE(e.diagnostics) << e.error.value_or("");
  EXPECT_EQ(key(e.diagnostics->value, "class")->as_string(), "systematic_shift");
  EXPECT_EQ(key(e.diagnostics->value, "description")->as_string(),
            "systematic_shift under spatial-1; 1 systematic regions");
}

TEST_F(RunQuality, DecideSetsTheStatus) {
  // One pixel changed a little: texture noise, but above a zero threshold.
  both("noise.png", textured(false), textured(false, 9));
  both("shift.png", textured(false), textured(true));
  struct Case {
    const char* what;
    bool decide;
    bool identity;
    Status noise, shift;
  } cases[] = {
      {"decide", true, false, Status::Pass, Status::Fail},
      {"no decide", false, false, Status::Fail, Status::Fail},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    RunConfig config = plain_config();
    config.threshold = 0;
    config.spatial.emplace();
    config.spatial->decide = k.decide;
    const Entry noise = one(config, "noise.png");
    EXPECT_EQ(noise.status, k.noise) << noise.error.value_or("");
    ASSERT_TRUE(noise.spatial);
    EXPECT_EQ(key(noise.spatial->value, "class")->as_string(), "texture_noise_only");
    EXPECT_EQ(one(config, "shift.png").status, k.shift);
  }
}

TEST_F(RunQuality, ExportedMaps) {
  both("a.png", textured(false), textured(true));
  struct Case {
    const char* what;
    bool spatial;
    size_t maps;
  } cases[] = {{"without spatial evidence", false, 1}, {"with spatial evidence", true, 16}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    RunConfig config = plain_config();
    config.render_evidence.export_maps = true;
    if (k.spatial) config.spatial.emplace();
    const Entry e = one(config, "a.png");
    ASSERT_TRUE(e.field_evidence) << e.error.value_or("");
    const std::string path = key(e.field_evidence->value, "maps")->as_string();
    EXPECT_EQ(path, "maps/" + quorvex::evidence_quality::maps::entry_hash("a.png") + "/index.json");
    auto index = quorvex::json::parse(slurp(out / path));
    ASSERT_TRUE(index);
    EXPECT_EQ(key(*index, "maps")->as_array().size(), k.maps);
    EXPECT_TRUE(fs::is_regular_file(out / key(key(*index, "maps")->as_array()[0], "npy")->as_string()));
  }
}

TEST_F(RunQuality, HdrPairAndBackground) {
  const auto grey = exr_bytes(16, 16, [](uint32_t x, uint32_t) { return std::array<float, 3>{x / 16.0f, 0.2f, 0.2f}; });
  both("h.exr", grey, grey);
  both("p.png", textured(false), textured(true));
  RunConfig config = plain_config();
  config.spatial.emplace();
  config.spatial->background = quorvex::evidence_quality::spatial::Background::luminance(0.3);
  const Entry h = one(config, "h.exr");
  ASSERT_TRUE(h.spatial) << h.error.value_or("");
  EXPECT_EQ(key(h.spatial->value, "class")->as_string(), "identical");
  const Entry p = one(config, "p.png");
  ASSERT_TRUE(p.spatial) << p.error.value_or("");
  EXPECT_TRUE(key(p.spatial->value, "coverage_ratio")->is_number());
  EXPECT_TRUE(key(p.spatial->value, "silhouette_disagreement")->is_number());
}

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
  // The base value 60 + (37x + 61y) mod 90 stays within 60..149. The +60 block raises it to at
  // most 209 and a tweak of 9 to at most 158, so uint8_t never wraps here.
  return png_bytes(128, 128, [=](uint32_t x, uint32_t y) -> Rgba {
    uint8_t v = uint8_t(60 + (x * 37 + y * 61) % 90);
    // Only x < 64 and y < 64 is brightened, which makes a single coherent changed region rather
    // than scattered noise.
    if (block && x < 64 && y < 64) v = uint8_t(v + 60);
    // The tweak touches only the bottom-right pixel (127, 127), producing a one-pixel difference.
    if (tweak != 0 && x == 127 && y == 127) v = uint8_t(v + tweak);
    return {v, v, v, 255};
  });
}

// Reads the whole file as raw bytes. A missing file gives an empty string, which then fails to
// parse.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Looks up the member named k in v.
const quorvex::json::Value* key(const quorvex::json::Value& v, std::string_view k) { return v.find(k); }

class RunQuality : public RunDirs {
 protected:
  // Runs the full compare and returns the named entry. On failure it returns an empty Entry after
  // recording the failure, so the checks that follow fail rather than crash.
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
  // The brightened 64 x 64 block should be classed as a systematic shift with one region.
  both("shift.png", textured(false), textured(true));
  RunConfig config = plain_config();
  config.spatial.emplace();
  const Entry e = one(config, "shift.png");
  ASSERT_NE(e.status, Status::Error) << e.error.value_or("");
  ASSERT_TRUE(e.spatial);
  EXPECT_EQ(key(quorvex::json::to_value(*e.spatial), "class")->as_string(), "systematic_shift");
  EXPECT_EQ(key(quorvex::json::to_value(*e.spatial), "schema")->as_string(), "quorvex-spatial-evidence.v1");
  EXPECT_EQ(key(quorvex::json::to_value(*e.spatial), "regions")->as_array().size(), 1u);
  ASSERT_FALSE(e.gallery.empty());
  for (const auto& g : e.gallery) {
    // Gallery paths are relative to the output directory, and both the strip and its 2x zoom must
    // exist there.
    EXPECT_TRUE(fs::is_regular_file(out / key(quorvex::json::to_value(g), "strip")->as_string()));
    EXPECT_TRUE(fs::is_regular_file(out / key(quorvex::json::to_value(g), "zoom_2x")->as_string()));
  }
  ASSERT_TRUE(e.field_evidence);
  EXPECT_EQ(key(quorvex::json::to_value(*e.field_evidence), "class")->as_string(), "systematic_shift");
  // Maps stay null because export_maps is off.
  EXPECT_TRUE(key(quorvex::json::to_value(*e.field_evidence), "maps")->is_null());
}

TEST_F(RunQuality, DiagnosticsSentenceFollowsTheSpatialClass) {
  both("shift.png", textured(false), textured(true));
  // A default configuration, unlike plain_config, fills the diagnostics record, whose sentence
  // then names the spatial class and region count.
  RunConfig config;
  config.spatial.emplace();
  const Entry e = one(config, "shift.png");
  ASSERT_TRUE(e.diagnostics) << e.error.value_or("");
  EXPECT_EQ(key(quorvex::json::to_value(*e.diagnostics), "class")->as_string(), "systematic_shift");
  EXPECT_EQ(key(quorvex::json::to_value(*e.diagnostics), "description")->as_string(),
            "systematic_shift under spatial-1; 1 systematic regions");
}

// With the threshold at 0, any changed pixel fails unless the spatial decision is allowed to set
// the status.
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
    EXPECT_EQ(key(quorvex::json::to_value(*noise.spatial), "class")->as_string(), "texture_noise_only");
    // The block shift fails in both cases, so decide clears noise but not structure.
    EXPECT_EQ(one(config, "shift.png").status, k.shift);
  }
}

// Exporting maps writes an index under maps/<entry hash>/. With the spatial section it lists 16
// maps, and without it only 1.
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
    const std::string path = key(quorvex::json::to_value(*e.field_evidence), "maps")->as_string();
    EXPECT_EQ(path, "maps/" + quorvex::evidence_quality::maps::entry_hash("a.png") + "/index.json");
    auto index = quorvex::json::parse(slurp(out / path));
    ASSERT_TRUE(index);
    EXPECT_EQ(key(*index, "maps")->as_array().size(), k.maps);
    // The first map's .npy file must exist at its path relative to the output directory.
    EXPECT_TRUE(fs::is_regular_file(out / key(key(*index, "maps")->as_array()[0], "npy")->as_string()));
  }
}

TEST_F(RunQuality, HdrPairAndBackground) {
  // The 16 x 16 EXR is the same on both sides, with red rising from 0 along x, so the spatial
  // class is "identical" even with a luminance background.
  const auto grey = exr_bytes(16, 16, [](uint32_t x, uint32_t) { return std::array<float, 3>{x / 16.0f, 0.2f, 0.2f}; });
  both("h.exr", grey, grey);
  both("p.png", textured(false), textured(true));
  RunConfig config = plain_config();
  config.spatial.emplace();
  // Pixels below luminance 0.3 count as background. The PNG pair must still report coverage and
  // silhouette figures as numbers.
  config.spatial->background = quorvex::evidence_quality::spatial::Background::luminance(0.3);
  const Entry h = one(config, "h.exr");
  ASSERT_TRUE(h.spatial) << h.error.value_or("");
  EXPECT_EQ(key(quorvex::json::to_value(*h.spatial), "class")->as_string(), "identical");
  const Entry p = one(config, "p.png");
  ASSERT_TRUE(p.spatial) << p.error.value_or("");
  EXPECT_TRUE(key(quorvex::json::to_value(*p.spatial), "coverage_ratio")->is_number());
  EXPECT_TRUE(key(quorvex::json::to_value(*p.spatial), "silhouette_disagreement")->is_number());
}

namespace {
namespace ef = quorvex::evidence_quality::effect;

// Builds a required effect that selects pixels by a list of boxes and demands at least min_pixels
// of them.
ef::RequiredEffect box_effect(std::string name, std::string glob, std::vector<std::array<uint32_t, 4>> boxes,
                              uint64_t min_pixels) {
  ef::RequiredEffect e;
  e.name = std::move(name);
  e.glob = std::move(glob);
  e.selection = ef::Selection::box_list(std::move(boxes));
  e.min_pixels = min_pixels;
  return e;
}
}  // namespace

TEST_F(RunQuality, RequiredEffects) {
  // Both sides are identical, so any failure here comes from the required effects alone.
  both("ui/a.png", textured(false), textured(false));
  both("other.png", textured(false), textured(false));
  RunConfig config = plain_config();
  // "met" needs all 64 x 64 = 4096 box pixels. "short" needs 5 from a 2 x 2 box that holds only 4.
  // "unmatched" names no pair here.
  config.required_effect = {box_effect("met", "ui/*.png", {{0, 0, 64, 64}}, 4096),
                            box_effect("short", "UI/*.PNG", {{0, 0, 2, 2}}, 5),
                            box_effect("unmatched", "none/**", {{0, 0, 1, 1}}, 1)};
  const Entry a = one(config, "ui/a.png");
  EXPECT_EQ(a.status, Status::Fail) << a.error.value_or("");
  ASSERT_EQ(a.required_effects.size(), 2u);
  const auto& met = quorvex::json::to_value(a.required_effects[0]);
  EXPECT_EQ(key(*key(met, "policy"), "name")->as_string(), "met");
  EXPECT_EQ(key(met, "schema")->as_string(), "quorvex-required-effect.v1");
  EXPECT_EQ(key(met, "baseline_pixels")->as_u64(), 4096u);
  EXPECT_EQ(key(met, "failures")->as_array().size(), 0u);
  EXPECT_EQ(key(*key(met, "inside"), "pixels")->as_u64(), 4096u);
  // The outside region is the rest of the 128 x 128 image: 16384 - 4096 = 12288 pixels.
  EXPECT_EQ(key(*key(met, "outside"), "pixels")->as_u64(), 128u * 128 - 4096);
  const quorvex::json::Value unmet = quorvex::json::to_value(a.required_effects[1]);
  const auto& failures = key(unmet, "failures")->as_array();
  // 4 pixels are short of 5 on both the baseline and the candidate, giving two failures, and the
  // baseline's is listed first.
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(key(failures[0], "side")->as_string(), "baseline");
  EXPECT_EQ(key(failures[0], "required")->as_u64(), 5u);

  // A pair no pattern names keeps its status and gets no results.
  const Entry other = one(config, "other.png");
  EXPECT_EQ(other.status, Status::Pass);
  EXPECT_TRUE(other.required_effects.empty());

  // Only the declaration that is met: the pair passes.
  config.required_effect.resize(1);
  // Only "met" remains, so nothing fails.
  const Entry passing = one(config, "ui/a.png");
  EXPECT_EQ(passing.status, Status::Pass);
  ASSERT_EQ(passing.required_effects.size(), 1u);

  // A mask resolved against the configuration directory; a missing one is an error entry.
  write_bytes(t / "cfg" / "m.png", png_bytes(128, 128, [](uint32_t x, uint32_t) -> Rgba {
                return {uint8_t(x < 8 ? 255 : 0), 0, 0, 255};
              }));
  ef::RequiredEffect masked = box_effect("mask", "**", {}, 1024);
  masked.selection = ef::Selection::mask("m.png");
  config.required_effect = {masked};
  // Mask paths are resolved against this directory.
  config.config_dir = t / "cfg";
  const Entry m = one(config, "ui/a.png");
  ASSERT_EQ(m.required_effects.size(), 1u) << m.error.value_or("");
  EXPECT_EQ(key(quorvex::json::to_value(m.required_effects[0]), "candidate_pixels")->as_u64(), 1024u);
  EXPECT_EQ(m.status, Status::Pass);
  // "../" climbs out of the configuration directory, so the mask is rejected and the entry becomes
  // an error carrying the nested message.
  config.required_effect[0].selection = ef::Selection::mask("../m.png");
  const Entry bad = one(config, "ui/a.png");
  EXPECT_EQ(bad.status, Status::Error);
  EXPECT_EQ(bad.error,
            "invalid configuration: masks must be relative to the config file (or declaring policy file), inside its "
            "directory; absolute paths, traversal and escaping symlinks are forbidden: invalid configuration: "
            "evidence path must be relative without traversal");
}

TEST_F(RunQuality, SelectionBackground) {
  both("a.png", textured(false), textured(true));
  RunConfig config = plain_config();
  config.spatial.emplace();
  config.spatial->background = quorvex::evidence_quality::spatial::Background::selected(
      ef::Selection::box_list({{0, 0, 128, 16}}));
  const Entry e = one(config, "a.png");
  ASSERT_TRUE(e.spatial) << e.error.value_or("");
  config.spatial->background = quorvex::evidence_quality::spatial::Background::selected(
      ef::Selection::box_list({{0, 0, 129, 16}}));
  EXPECT_EQ(one(config, "a.png").error, "invalid configuration: effect box lies outside the image");
}

TEST_F(RunQuality, RepeatNoise) {
  // The pair differs by one level at one pixel; the repeats differ among
  // themselves by more, everywhere.
  both("noise.png", textured(false), textured(false, 1));
  both("shift.png", textured(false), textured(true));
  write_bytes(t / "r1" / "noise.png", textured(false));
  // The second repeat adds 3 on every pixel where x + y is odd, so the repeats differ by 3 in a
  // checkerboard over half the image. That is more than the pair's one-level, one-pixel
  // difference.
  write_bytes(t / "r2" / "noise.png", png_bytes(128, 128, [](uint32_t x, uint32_t y) -> Rgba {
                uint8_t v = uint8_t(60 + (x * 37 + y * 61) % 90 + ((x + y) % 2 ? 3 : 0));
                return {v, v, v, 255};
              }));
  // The shift repeats differ by one level at one pixel, so the 60-level block stands far above
  // their noise floor.
  write_bytes(t / "r1" / "shift.png", textured(false));
  write_bytes(t / "r2" / "shift.png", textured(false, 1));
  struct Case {
    const char* what;
    bool spatial, decide;
    Status noise, shift;
  } cases[] = {
      {"decide", true, true, Status::Pass, Status::Fail},
      {"spatial without decide", true, false, Status::Fail, Status::Fail},
      {"no spatial section", false, false, Status::Fail, Status::Fail},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    RunConfig config = plain_config();
    // A zero threshold fails both pairs unless the spatial decision is allowed to clear the noise
    // one.
    config.threshold = 0;
    config.render_evidence.noise_from = {t / "r1", t / "r2"};
    if (k.spatial) {
      config.spatial.emplace();
      config.spatial->decide = k.decide;
    }
    const Entry noise = one(config, "noise.png");
    EXPECT_EQ(noise.status, k.noise) << noise.error.value_or("");
    // Repeat captures produce a noise decision in the field evidence even when there is no spatial
    // section at all.
    ASSERT_TRUE(noise.field_evidence) << noise.error.value_or("");
    const quorvex::json::Value noise_record = quorvex::json::to_value(*noise.field_evidence);
    const auto* decision = key(noise_record, "noise");
    ASSERT_TRUE(decision && decision->is_object());
    EXPECT_EQ(key(*decision, "class")->as_string(), "texture_noise_only");
    EXPECT_EQ(key(quorvex::json::to_value(*noise.field_evidence), "class")->as_string(), "texture_noise_only");
    // The floor records one digest per repeat and one entry per tile; the 128 x 128 image gives 16
    // tiles.
    EXPECT_EQ(key(*key(*decision, "floor"), "repeat_sha256")->as_array().size(), 2u);
    EXPECT_EQ(key(*key(*decision, "floor"), "tiles")->as_array().size(), 16u);
    const Entry shift = one(config, "shift.png");
    EXPECT_EQ(shift.status, k.shift) << shift.error.value_or("");
    ASSERT_TRUE(shift.field_evidence);
    EXPECT_EQ(key(*key(quorvex::json::to_value(*shift.field_evidence), "noise"), "class")->as_string(), "systematic_shift");
    EXPECT_EQ(key(quorvex::json::to_value(*shift.field_evidence), "class")->as_string(), "systematic_shift");
    if (k.decide) {
      ASSERT_TRUE(shift.spatial);
      EXPECT_EQ(key(quorvex::json::to_value(*shift.spatial), "class")->as_string(), "systematic_shift");
    }
  }

  // With decide on, a required effect that fails keeps a texture-noise pair failed.
  RunConfig config = plain_config();
  config.render_evidence.noise_from = {t / "r1", t / "r2"};
  config.spatial.emplace();
  config.spatial->decide = true;
  // An empty box list can never reach min_pixels = 1, so the effect fails, and the pair stays
  // failed although its noise class would otherwise pass it.
  config.required_effect = {box_effect("tiny", "**", {}, 1)};
  EXPECT_EQ(one(config, "noise.png").status, Status::Fail);
}

TEST_F(RunQuality, RepeatNoiseNeverClearsAnEarlierFail) {
  // A structured change that the spatial decision fails; the repeats differ
  // among themselves by the same change, so the noise floor covers it.
  both("shift.png", textured(false), textured(true));
  write_bytes(t / "r1" / "shift.png", textured(false));
  // The repeats differ by the same 64 x 64 block as the pair, so the noise floor classes the
  // change as texture noise.
  write_bytes(t / "r2" / "shift.png", textured(true));
  RunConfig config = plain_config();
  config.spatial.emplace();
  config.spatial->decide = true;
  const Entry without = one(config, "shift.png");
  EXPECT_EQ(without.status, Status::Fail) << without.error.value_or("");

  config.render_evidence.noise_from = {t / "r1", t / "r2"};
  const Entry with = one(config, "shift.png");
  ASSERT_TRUE(with.field_evidence) << with.error.value_or("");
  ASSERT_TRUE(with.field_evidence->noise);
  EXPECT_EQ(with.field_evidence->noise->class_, "texture_noise_only");
  // The spatial decision had already failed the pair, and the noise class does not turn that Fail
  // into a Pass.
  EXPECT_EQ(with.status, Status::Fail);
}

// The compare run with capture layers: loading both sides, the comparison
// scope, the entry's layer record and the copies written with the report.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "evidence_quality/field.hpp"
#include "evidence_quality/effect.hpp"
#include "evidence_quality/layers.hpp"
#include "localized.hpp"
#include "perf_support.hpp"
#include "run_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace ly = quorvex::evidence_quality::layers;
using quorvex::config::RunConfig;
using quorvex::report::Entry;
using quorvex::report::Status;
using namespace quorvex::testing;

// 64 x 8: the first 8 columns black on the baseline and white on the
// capture, the rest grey on both.
std::vector<uint8_t> side_png(bool capture) {
  // Each side is 64 x 8, so the pair differs in 8 columns x 8 rows = 64 pixels, all at x < 8. A
  // comparison that leaves out those columns sees no difference.
  return png_bytes(64, 8, [=](uint32_t x, uint32_t) -> Rgba {
    // Every column from x = 8 on is the same grey on both sides, which is why a scope over the
    // right half compares equal pixels.
    if (x >= 8) return {128, 128, 128, 255};
    return capture ? Rgba{255, 255, 255, 255} : Rgba{0, 0, 0, 255};
  });
}

// Builds a one-channel 64 x 8 layer from f and returns it as PNG bytes, so each side's manifest
// can point at it as a layer image.
std::vector<uint8_t> grey_layer(const std::function<uint8_t(uint32_t, uint32_t)>& f) {
  quorvex::image::Image img = quorvex::image::Image::blank(quorvex::image::ColorType::L8, 64, 8);
  // Pixels are row-major, so (x, y) sits at y * 64 + x.
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 64; ++x) img.as<uint8_t>()[y * 64 + x] = f(x, y);
  return quorvex::image::encode_png(img).value();
}

class RunLayers : public RunDirs {
 protected:
  // The pair a.png with a manifest per side holding the given layers (JSON
  // objects) and files.
  void pair(const std::string& base_layers, const std::string& cap_layers) {
    // The same files are written under both sides: b is the baseline (no white columns) and c is
    // the capture. Calling pair again overwrites both sides, so each call starts from a fresh
    // pair.
    for (const auto& [dir, capture, layers] :
         {std::tuple{b, false, base_layers}, std::tuple{c, true, cap_layers}}) {
      const auto bytes = side_png(capture);
      write_bytes(dir / "a.png", bytes);
      // The mask is 1 for x >= 32, so it selects the right half: 32 x 8 = 256 pixels, all of them
      // grey on both sides.
      write_bytes(dir / "right.png", grey_layer([](uint32_t x, uint32_t) { return uint8_t(x >= 32 ? 1 : 0); }));
      // The ID layer gives id 1 to the left half and id 2 to the right half. Those two ids are
      // what the field evidence later reports.
      write_bytes(dir / "ids.png", grey_layer([](uint32_t x, uint32_t) { return uint8_t(x < 32 ? 1 : 2); }));
      // The manifest carries the digest of the exact a.png bytes on its own side, which binds the
      // layers to that image. The doubled braces are literal braces for fmt, and the layers text
      // is spliced into the array as given.
      write_text(dir / "a.png.layers.json",
                 fmt::format(R"({{"schema":"quorvex-capture-layers.v1","image_sha256":"{}","dimensions":[64,8],)"
                             R"("layers":[{}]}})",
                             quorvex::localized::digest(bytes), layers));
    }
  }
  // Runs the whole compare and picks out the a.png entry. An empty Entry is returned after a
  // recorded failure, so the caller's checks fail instead of crashing.
  Entry run(const RunConfig& config) {
    auto r = run_captured(b, c, out, config);
    EXPECT_TRUE(r.report) << (r.report ? "" : r.report.error().to_string());
    if (!r.report) return Entry{};
    // The layer images beside the captures are pairs of their own.
    for (const Entry& e : r.report->entries)
      if (e.name == "a.png") return e;
    ADD_FAILURE() << "no entry a.png";
    return Entry{};
  }
};

const std::string kRight = R"({"name":"right","image":"right.png","kind":"mask"})";
const std::string kIds = R"({"name":"ids","image":"ids.png","kind":"id"})";

// Without layers, the 64 differing pixels make the pair fail.
TEST_F(RunLayers, ScopeLimitsTheComparisonAndIsRecorded) {
  pair(kRight, kRight);
  RunConfig config = plain_config();
  EXPECT_EQ(run(config).status, Status::Fail);

  config.layers = ly::Policy{};
  // Scoping to the "right" mask compares only x >= 32, where both sides are grey, so the pair
  // passes.
  config.layers->scope = ly::LayerScope{"right", ly::Predicate::mask(), ly::ScopeMode::union_};
  const Entry e = run(config);
  EXPECT_EQ(e.status, Status::Pass) << e.error.value_or("");
  ASSERT_TRUE(e.layers);
  auto result = quorvex::json::from_value<ly::LayerResult>(quorvex::json::to_value(*e.layers));
  ASSERT_TRUE(result) << result.error().to_string();
  // 32 columns x 8 rows = 256 pixels are inside the scope, and the mask covers the same count on
  // each side.
  EXPECT_EQ(result->included_pixels, 256u);
  EXPECT_EQ(result->baseline_pixels, 256u);
  EXPECT_EQ(result->candidate_pixels, 256u);
  // The recorded policy must equal the configured one, so the entry shows which scope produced its
  // status.
  EXPECT_EQ(result->policy, *config.layers);
  // Layer copies are written beside the report under images/a.png.d/layers/. The candidate's first
  // layer is numbered 0 and is keyed by its layer name.
  EXPECT_EQ(result->baseline.manifest_path, "images/a.png.d/layers/baseline-manifest.json");
  EXPECT_EQ(result->candidate.paths.at("right"), "images/a.png.d/layers/candidate-0.png");
  EXPECT_TRUE(fs::is_regular_file(out / "images/a.png.d/layers/candidate-0.png"));
  EXPECT_TRUE(fs::is_regular_file(out / "images/a.png.d/layers/baseline-manifest.json"));
  // Only a mask layer is present, so there is nothing to attribute.
  EXPECT_FALSE(result->attribution);

  // Without a scope every pixel is compared again.
  config.layers->scope.reset();
  // With the scope reset, all 64 x 8 = 512 pixels count again, and the 64 changed ones fail the
  // pair.
  const Entry whole = run(config);
  EXPECT_EQ(whole.status, Status::Fail) << whole.error.value_or("");
  ASSERT_TRUE(whole.layers);
  EXPECT_EQ(quorvex::json::from_value<ly::LayerResult>(quorvex::json::to_value(*whole.layers))->included_pixels, 512u);
}

// ID layers on both sides switch the field evidence to per-id statistics, one per id found in the
// layers.
TEST_F(RunLayers, IdLayersOfBothSidesFeedTheFieldEvidence) {
  pair(kIds, kIds);
  RunConfig config = plain_config();
  config.layers = ly::Policy{};
  const Entry e = run(config);
  ASSERT_NE(e.status, Status::Error) << e.error.value_or("");
  ASSERT_TRUE(e.field_evidence);
  auto field = quorvex::json::from_value<quorvex::evidence_quality::field::Report>(quorvex::json::to_value(*e.field_evidence));
  ASSERT_TRUE(field) << field.error().to_string();
  EXPECT_EQ(field->scope, "id_layer");
  std::vector<uint32_t> ids;
  for (const auto& s : field->per_id) ids.push_back(s.id);
  // Sorted so the check does not depend on the order in which the report lists the ids.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2}));
  ASSERT_FALSE(field->provenance.empty());
  // The provenance lines are joined so that one substring search can find the source description
  // wherever it appears.
  const std::string joined = fmt::format("{}", fmt::join(field->provenance, "|"));
  EXPECT_NE(joined.find("real id buffer / source-bound capture layers; layer ids; sha256 "), std::string::npos)
      << joined;
}

// Each case leaves the pair unusable, which must yield an Error entry with the exact message.
TEST_F(RunLayers, PairFailures) {
  RunConfig config = plain_config();
  config.layers = ly::Policy{};
  struct Case {
    const char* what;
    std::string base_layers, cap_layers;
    std::optional<ly::LayerScope> scope;
    std::string error;
  } cases[] = {
      {"ID layer on one side", kIds, kRight, std::nullopt,
       "invalid configuration: ID layer missing on one comparison arm"},
      {"empty scope", kRight, kRight,
       ly::LayerScope{"right", ly::Predicate::range(5, 6), ly::ScopeMode::union_},
       "invalid configuration: layer comparison scope is empty"},
      {"unknown scope layer", kRight, kRight, ly::LayerScope{"depth", ly::Predicate::mask(), ly::ScopeMode::union_},
       "invalid configuration: layer \"depth\" missing"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Rewriting both manifests in each case keeps a layer from one case out of the next.
    pair(k.base_layers, k.cap_layers);
    // The scope is replaced in every case; the first case has none, so only the ID-layer mismatch
    // can trip it.
    config.layers->scope = k.scope;
    const Entry e = run(config);
    EXPECT_EQ(e.status, Status::Error);
    EXPECT_EQ(e.error.value_or(""), k.error);
  }

  // The capture side now has no manifest. The scope left from the last case still names "depth",
  // yet the expected error is about resolving evidence.
  fs::remove(c / "a.png.layers.json");
  const Entry missing = run(config);
  EXPECT_EQ(missing.status, Status::Error);
  EXPECT_TRUE(missing.error.value_or("").starts_with("resolving evidence")) << missing.error.value_or("");
}

}  // namespace

// One run fills every optional record of an entry and of the report. Each serialised form must
// then read back and write out byte-identical text.
TEST_F(RunLayers, EveryNestedRecordOfARunReadsBackAndWritesTheSameBytes) {
  pair(kIds, kIds);
  // An object-ID sidecar beside the capture: the left half object 7, the rest 9.
  quorvex::image::RgbImage ids(64, 8);
  // The third channel of each RGB pixel holds the object id: 7 where x < 32 and 9 elsewhere,
  // matching the names in the sidecar JSON.
  for (size_t i = 0; i < ids.pixels(); ++i) ids.data[i * 3 + 2] = i % 64 < 32 ? 7 : 9;
  write_bytes(c / "a.object-id.png", quorvex::image::encode_png(ids).value());
  write_text(c / "a.object-id.json",
             R"({"schema": "quorvex-object-ids.v1", "kind": "object", "ids": {"7": "left", "9": "right"}})");
  // A default configuration rather than plain_config, so the diagnostics record is filled too.
  RunConfig config;  // diagnostics on
  config.layers = ly::Policy{};
  config.spatial.emplace();
  quorvex::evidence_quality::effect::RequiredEffect effect;
  effect.name = "edge";
  effect.glob = "a.png";
  // The box covers exactly the 8 x 8 block of changed columns, so the required effect finds its
  // pixels.
  effect.selection = quorvex::evidence_quality::effect::Selection::box_list({{0, 0, 8, 8}});
  effect.min_pixels = 1;
  config.required_effect = {effect};
  auto run = run_captured(b, c, out, config);
  ASSERT_TRUE(run.report) << run.report.error().to_string();
  quorvex::report::Report report = *run.report;
  const auto a = std::find_if(report.entries.begin(), report.entries.end(), [](const Entry& e) { return e.name == "a.png"; });
  ASSERT_NE(a, report.entries.end());
  ASSERT_NE(a->status, Status::Error) << a->error.value_or("");
  EXPECT_TRUE(a->diagnostics && a->spatial && a->layers && a->field_evidence);
  EXPECT_FALSE(a->gallery.empty() || a->required_effects.empty() || a->object_attribution.empty());
  ASSERT_TRUE(report.exclusion_audit && report.exclusion_audit->evidence);
  // The performance records come from elsewhere: the run never measures them.
  report.perf_diff = full_perf_diff();
  report.perf_errors = {{"perf/a.json", "unreadable"}};

  // Two forms are written, pretty file text and compact page text. Each is read back both from
  // text and from an already parsed Value.
  const std::string file = quorvex::json::write_pretty(report.to_value());
  const std::string page = report.to_compact();
  for (const std::string& text : {file, page}) {
    auto from_text = quorvex::report::Report::deserialize(text);
    ASSERT_TRUE(from_text) << from_text.error().to_string();
    auto from_value = quorvex::report::Report::deserialize(*quorvex::json::parse(text));
    ASSERT_TRUE(from_value) << from_value.error().to_string();
    for (const auto* back : {&*from_text, &*from_value}) {
      // Each read-back must match structurally and also re-serialise to the very same bytes in
      // both forms.
      EXPECT_TRUE(quorvex::json::identical(back->to_value(), report.to_value()));
      EXPECT_EQ(quorvex::json::write_pretty(back->to_value()), file);
      EXPECT_EQ(back->to_compact(), page);
    }
  }
  // The report file the run wrote reads back and writes the same bytes, but
  // for the empty `source_refs` that linking stamps and the report writer
  // leaves out.
  const std::string written = read_text(out / "quorvex-report.v1.json");
  auto stored = quorvex::report::Report::deserialize(written);
  ASSERT_TRUE(stored) << stored.error().to_string();
  quorvex::json::Value file_value = *quorvex::json::parse(written);
  auto& members = file_value.as_object();
  // Only an empty top-level source_refs array is removed. Any other difference between the written
  // file and the re-serialised report still fails the comparison.
  std::erase_if(members, [](const quorvex::json::Member& m) {
    return m.key == "source_refs" && m.value.is_array() && m.value.as_array().empty();
  });
  EXPECT_EQ(quorvex::json::write_pretty(stored->to_value()), quorvex::json::write_pretty(file_value));
}

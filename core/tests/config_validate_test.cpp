// The ordered validation rules of the run configuration and of the settings
// records it holds, driven on records built in memory.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "config.hpp"

using namespace quorvex;
using config::RunConfig;

namespace {

// These feed the finiteness rules, so that both infinity and NaN are shown to be rejected.
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// One table row: a label used as the failure message, a change applied to a default RunConfig, and
// the expected outcome.
struct Case {
  const char* what;
  std::function<void(RunConfig&)> change;
  std::string expected;  // display text of the error; empty when the settings pass
};

// Folds validate's result into one string, empty on success and the error's display text
// otherwise, so passing and failing rows are compared by one EXPECT_EQ.
std::string outcome(const RunConfig& c) {
  auto s = c.validate();
  return s ? std::string() : s.error().to_string();
}

// Each row starts from a freshly default-constructed RunConfig, so no change leaks into the next
// row. validate reports a single error, so rows that set two faults show which rule is checked
// first.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    RunConfig cfg;
    c.change(cfg);
    EXPECT_EQ(outcome(cfg), c.expected) << c.what;
  }
}

// Prefix that the error's display text puts before every validation message.
std::string invalid(const std::string& m) { return "invalid configuration: " + m; }
// Error text expected when a setting that needs the graphics feature is used. Rows expecting it,
// or expecting another error instead, place this gate among the other rules.
const std::string kGraphics = "feature_unavailable: requires feature graphics";

// Every effect built here has the same one-box selection {0, 0, 1, 1}, so only the name tells two
// effects apart in the duplicate-name rule.
evidence_quality::effect::RequiredEffect effect(std::string name) {
  evidence_quality::effect::RequiredEffect e;
  e.name = std::move(name);
  e.selection = evidence_quality::effect::Selection::box_list({{0, 0, 1, 1}});
  return e;
}

// Setting identity alone fails, because the default threshold 0.01 and metric Mean count as a
// tolerance. Threshold 0 with metric Max is the change that makes identity pass, and the identity
// rows build on it.
void identity_ready(RunConfig& c) {
  c.identity = true;
  c.threshold = 0.0;
  c.metric = report::Metric::Max;
}

// Pins each default and confirms the defaults validate. Changing a default in RunConfig changes
// this test and may change which validation rows below pass.
TEST(RunConfigDefaults, BuiltInValues) {
  const RunConfig c;
  EXPECT_EQ(c.threshold, 0.01);
  EXPECT_EQ(c.metric, report::Metric::Mean);
  EXPECT_EQ(c.hotspots, 5u);
  EXPECT_EQ(c.hotspot_threshold, 0.1f);
  EXPECT_EQ(c.hotspot_min_share, 0.01);
  EXPECT_EQ(c.hotspot_local_max, 0.5);
  EXPECT_EQ(c.hotspot_local_min_pixels, 16u);
  EXPECT_EQ(c.fs_timeout_ms, 3000u);
  EXPECT_EQ(c.hdr.ppd, 67.0f);
  EXPECT_EQ(c.hdr.tonemapper, hdr::Tonemapper::aces);
  EXPECT_TRUE(c.fail_on_new);
  EXPECT_TRUE(c.fail_on_nonfinite);
  EXPECT_FALSE(c.allow_empty || c.identity || c.tolerance_declared || c.absolute_paths);
  EXPECT_TRUE(c.override.empty() && c.ignore.empty() && c.entries.empty() && c.region.empty() && c.mask.empty() &&
              c.buffer.empty() && c.required_effect.empty() && c.arm_variables.empty() && c.effect_dirs.empty() &&
              c.symlink_targets.empty());
  EXPECT_FALSE(c.layers || c.spatial || c.temporal_tiles || c.id_layers || c.config_dir || c.hotspot_fail ||
               c.layer_scope_exclusion);
  EXPECT_EQ(c.labels.baseline, "baseline");
  EXPECT_EQ(c.labels.capture, "capture");
  EXPECT_EQ(c.meta.meta_name, "quorvex-meta.json");
  EXPECT_EQ(c.perf.perf_name, "quorvex-perf.json");
  EXPECT_EQ(c.perf.perf_noise_k, 3.0);
  EXPECT_EQ(c.render_evidence.top, 5u);
  EXPECT_EQ(c.render_evidence.threshold, 0.02);
  EXPECT_EQ(c.diagnostics.perf_keys, (std::vector<std::string>{"*_ms", "gpu_ms", "frame_ms", "*.ms", "timing.*"}));
  EXPECT_TRUE(c.validate());
}

// Boundaries traced by the rows: hotspot_threshold is [0, 1), so 1 fails and 0 passes.
// hotspot_min_share is [0, 1], so 1 passes while 1.5 and inf fail. hotspot_fail is (0, 1] and must
// not be below hotspot_threshold, so 0.25 against 0.5 fails and 0.5 against 0.5 passes. A negative
// threshold passes because only finiteness is checked. A region whose fourth field is empty is
// informational and is allowed under identity. The ppd message prints -0.1f with its shortest
// float digits.
TEST(RunConfigValidate, IdentityAndScalarRules) {
  run_cases({
      {"defaults", [](RunConfig&) {}, ""},
      {"identity with built-in tolerance", [](RunConfig& c) { c.identity = true; }, invalid(
           "identity rejects perceptual tolerances, [[override]], and numerical buffer acceptance; use compare for "
           "measured thresholds")},
      {"identity ready", identity_ready, ""},
      {"identity with declared tolerance", [](RunConfig& c) { identity_ready(c); c.tolerance_declared = true; },
       invalid("identity rejects perceptual tolerances, [[override]], and numerical buffer acceptance; use compare for "
               "measured thresholds")},
      {"identity with hotspot_fail", [](RunConfig& c) { identity_ready(c); c.hotspot_fail = 0.5; },
       invalid("identity rejects perceptual tolerances, [[override]], and numerical buffer acceptance; use compare for "
               "measured thresholds")},
      {"identity with buffer", [](RunConfig& c) { identity_ready(c); c.buffer.push_back({}); },
       invalid("identity rejects perceptual tolerances, [[override]], and numerical buffer acceptance; use compare for "
               "measured thresholds")},
      {"identity with override", [](RunConfig& c) { identity_ready(c); c.override.push_back({"*", {}, {}}); },
       invalid("identity rejects perceptual tolerances, [[override]], and numerical buffer acceptance; use compare for "
               "measured thresholds")},
      {"identity with a mask",
       [](RunConfig& c) { identity_ready(c); c.mask.push_back({{}, regions::Rect{0, 0, 1, 1}, {}}); },
       invalid("identity rejects masks and region acceptance; select a named scope with --entries")},
      {"identity with region acceptance",
       [](RunConfig& c) { identity_ready(c); c.region.push_back({"r", {}, {0, 0, 1, 1}, 0.1, {}}); },
       invalid("identity rejects masks and region acceptance; select a named scope with --entries")},
      {"identity with informational region",
       [](RunConfig& c) { identity_ready(c); c.region.push_back({"r", {}, {0, 0, 1, 1}, {}, {}}); }, ""},
      {"identity with repeat captures",
       [](RunConfig& c) { identity_ready(c); c.render_evidence.noise_from = {"a", "b"}; },
       invalid("identity cannot accept repeat-noise tolerances")},
      {"threshold infinite", [](RunConfig& c) { c.threshold = kInf; }, invalid("threshold must be finite")},
      {"threshold NaN", [](RunConfig& c) { c.threshold = kNaN; }, invalid("threshold must be finite")},
      {"threshold negative", [](RunConfig& c) { c.threshold = -1; }, ""},
      {"ppd zero", [](RunConfig& c) { c.hdr.ppd = 0; }, invalid("pixels per degree must be finite and > 0, got 0")},
      {"ppd NaN", [](RunConfig& c) { c.hdr.ppd = NAN; }, invalid("pixels per degree must be finite and > 0, got NaN")},
      {"ppd single precision", [](RunConfig& c) { c.hdr.ppd = -0.1f; },
       invalid("pixels per degree must be finite and > 0, got -0.1")},
      {"hotspot_threshold 1", [](RunConfig& c) { c.hotspot_threshold = 1; },
       invalid("hotspot_threshold must be in [0, 1), got 1")},
      {"hotspot_threshold 0", [](RunConfig& c) { c.hotspot_threshold = 0; }, ""},
      {"hotspot_min_share 1", [](RunConfig& c) { c.hotspot_min_share = 1; }, ""},
      {"hotspot_min_share above", [](RunConfig& c) { c.hotspot_min_share = 1.5; },
       invalid("hotspot_min_share must be in [0, 1], got 1.5")},
      {"hotspot_min_share infinite", [](RunConfig& c) { c.hotspot_min_share = kInf; },
       invalid("hotspot_min_share must be in [0, 1], got inf")},
      {"hotspot_fail below threshold", [](RunConfig& c) { c.hotspot_threshold = 0.5f; c.hotspot_fail = 0.25; },
       invalid("hotspot_fail (0.25) must not be below hotspot_threshold (0.5)")},
      {"hotspot_fail zero", [](RunConfig& c) { c.hotspot_fail = 0; }, invalid("hotspot_fail must be in (0, 1], got 0")},
      {"hotspot_fail one", [](RunConfig& c) { c.hotspot_fail = 1; }, ""},
      {"hotspot_fail equal to threshold", [](RunConfig& c) { c.hotspot_threshold = 0.5f; c.hotspot_fail = 0.5; }, ""},
      {"hotspot_local_max NaN", [](RunConfig& c) { c.hotspot_local_max = kNaN; },
       invalid("hotspot_local_max must be in [0, 1]")},
      {"hotspot_local_min_pixels 0", [](RunConfig& c) { c.hotspot_local_min_pixels = 0; },
       invalid("hotspot_local_min_pixels must be positive")},
  });
}

// Row order shows rule order. The compression gate fires before the perf-driven graphics gate, the
// brand check runs before the buffer gate, and override patterns are checked before regions, which
// come last. Effect names are compared exactly, so "logo" and "Logo" may coexist.
TEST(RunConfigValidate, OptionRecordsAndFeatureGate) {
  run_cases({
      {"two effects", [](RunConfig& c) { c.required_effect = {effect("logo"), effect("Logo")}; }, ""},
      {"duplicate effect name", [](RunConfig& c) { c.required_effect = {effect("logo"), effect("logo")}; },
       invalid("duplicate required-effect name")},
      {"duplicate effect with bad pattern reports the pattern",
       [](RunConfig& c) {
         // Both a duplicate name and a bad glob are present, yet the glob error is reported, so
         // each effect's pattern is checked before duplicate names.
         c.required_effect = {effect("logo"), effect("logo")};
         c.required_effect[1].glob = "[";
       },
       invalid("invalid glob \"[\": error parsing glob '[': unclosed character class; missing ']'")},
      {"field policy", [](RunConfig& c) { c.render_evidence.top = 33; },
       invalid("invalid field top/threshold/repeat count")},
      {"layers policy", [](RunConfig& c) { c.layers = evidence_quality::layers::Policy{{}, "", {}, false}; },
       invalid("manifest must be a plain sidecar filename")},
      {"spatial compression before perf",
       [](RunConfig& c) {
         // Enabling ssimulacra2 together with a changed perf noise_k yields the compression error,
         // not the graphics one.
         c.spatial.emplace();
         c.spatial->ssimulacra2 = true;
         c.perf.perf_noise_k = 4;
       },
       "feature_unavailable: requires feature compression"},
      {"temporal", [](RunConfig& c) { c.temporal_tiles = evidence_quality::temporal::Policy{}; c.temporal_tiles->fixed_camera = false; },
       invalid("invalid fixed-camera temporal policy")},
      {"perf own rule", [](RunConfig& c) { c.perf.perf_name = "a/b"; }, invalid("perf_name must be a plain file name")},
      {"perf changed", [](RunConfig& c) { c.perf.perf_noise_k = 4; }, kGraphics},
      {"perf source entry only", [](RunConfig& c) { c.perf.policy_sources["noise_k"] = "project_config"; }, kGraphics},
      {"perf default name", [](RunConfig& c) { c.perf.perf_name = "quorvex-perf.json"; }, ""},
      {"buffer", [](RunConfig& c) { c.buffer.push_back({}); }, kGraphics},
      {"brand before buffer",
       [](RunConfig& c) {
         // The buffer alone would trip the graphics gate. The capitalized "Protan" is rejected
         // first, so the brand CVD check precedes the gate and kind names must match in lowercase.
         c.buffer.push_back({});
         c.brand.cvd.push_back({{"a", "b"}, "Protan", 0.5, 1});
       },
       invalid("CVD kind must be protan, deutan or tritan")},
      {"hdr after gate", [](RunConfig& c) { c.hdr.num_exposures = 1; },
       invalid("hdr num_exposures must be between 2 and 128")},
      {"diagnostics", [](RunConfig& c) { c.diagnostics.partial_min = 0.9; },
       invalid("diagnostics partial_min (0.9) must not exceed explained_min (0.8)")},
      {"meta checker", [](RunConfig& c) { c.meta.meta_name = "a/b"; },
       invalid("meta name \"a/b\" must be a plain file name")},
      {"arm variables", [](RunConfig& c) { c.arm_variables["x"] = {"ok", "{a"}; },
       invalid("invalid glob \"{a\": error parsing glob '{a': unclosed alternate group; missing '}' (maybe escape '{' "
               "with '[{]'?)")},
      {"ignore", [](RunConfig& c) { c.ignore = {"a\\"}; },
       invalid("invalid glob \"a\\\\\": error parsing glob 'a\\': dangling '\\'")},
      {"entries", [](RunConfig& c) { c.entries = {"[b-a]"}; },
       invalid("invalid glob \"[b-a]\": error parsing glob '[b-a]': invalid range; 'b' > 'a'")},
      {"override pattern before regions",
       [](RunConfig& c) {
         // The empty region name would also fail, but the glob error wins because override
         // patterns are validated before regions.
         c.override.push_back({"[abc", {}, {}});
         c.region.push_back({"", {}, {0, 0, 1, 1}, {}, {}});
       },
       invalid("invalid glob \"[abc\": error parsing glob '[abc': unclosed character class; missing ']'")},
      {"override threshold NaN", [](RunConfig& c) { c.override.push_back({"a\"b", kNaN, {}}); },
       invalid("override \"a\\\"b\": threshold must be finite")},
      {"regions last", [](RunConfig& c) { c.region.push_back({"", {}, {0, 0, 1, 1}, {}, {}}); },
       invalid("region name must not be empty")},
  });
}

// With no overrides the run threshold and metric apply. Both overrides below match "ui/a.png", yet
// the result is (0.01, P99): the first match alone decides, and its empty threshold falls back to
// 0.01 rather than taking 0.2 from the second. Matching ignores case, and "*" does not cross "/",
// so "ui/sub/a.png" gets the defaults.
TEST(RunConfigLookups, EffectiveFor) {
  RunConfig c;
  EXPECT_EQ(c.effective_for("any/name.png"), std::make_pair(0.01, report::Metric::Mean));
  c.override = {{"ui/*", {}, report::Metric::P99}, {"ui/*", 0.2, {}}};
  EXPECT_EQ(c.effective_for("ui/a.png"), std::make_pair(0.01, report::Metric::P99));
  EXPECT_EQ(c.effective_for("UI/A.PNG"), std::make_pair(0.01, report::Metric::P99));
  EXPECT_EQ(c.effective_for("ui/sub/a.png"), std::make_pair(0.01, report::Metric::Mean));
  // The malformed "[abc" is skipped during lookup rather than failing, so "a.png" takes 0.3 from
  // "*.png" with the default Mean. "ui/a.png" falls through because "*" stops at "/".
  c.override = {{"[abc", 0.5, report::Metric::Max}, {"*.png", 0.3, {}}};
  EXPECT_EQ(c.effective_for("a.png"), std::make_pair(0.3, report::Metric::Mean));
  EXPECT_EQ(c.effective_for("ui/a.png"), std::make_pair(0.01, report::Metric::Mean));
}

// buffer_for returns a pointer into c.buffer for the first spec whose glob matches, skips the
// malformed "[", and gives nullptr when nothing matches. "a.png" matches both later specs and gets
// the first, kind normal. "a.exr" matches only the third, and the address equality shows the
// element itself is returned.
TEST(RunConfigLookups, BufferForAndClone) {
  RunConfig c;
  EXPECT_EQ(c.buffer_for("a.png"), nullptr);
  buffer::BufferSpec bad, first, second;
  bad.glob = "[";
  first.glob = "*.png";
  first.kind = buffer::BufferKind::normal;
  second.glob = "a.*";
  c.buffer = {bad, first, second};
  ASSERT_NE(c.buffer_for("a.png"), nullptr);
  EXPECT_EQ(c.buffer_for("a.png")->kind, buffer::BufferKind::normal);
  EXPECT_EQ(c.buffer_for("a.exr"), &c.buffer[2]);
  EXPECT_EQ(c.buffer_for("b.exr"), nullptr);

  // clone is deep: changing the copy's buffer glob, meta.arm_ignore and layer_scope_exclusion
  // leaves the original untouched.
  RunConfig copy = c.clone();
  copy.buffer[1].glob = "changed";
  copy.meta.arm_ignore.push_back("x");
  copy.layer_scope_exclusion = std::vector<uint8_t>{1, 0};
  EXPECT_EQ(c.buffer[1].glob, "*.png");
  EXPECT_TRUE(c.meta.arm_ignore.empty());
  EXPECT_FALSE(c.layer_scope_exclusion);
}

// An unset threshold falls back to a per-kind default: depth 0.01, normal 1.0, motion 0.5, mask
// and id 0.
TEST(BufferSpec, EffectiveThreshold) {
  const std::pair<buffer::BufferKind, double> defaults[] = {
      {buffer::BufferKind::depth, 0.01}, {buffer::BufferKind::normal, 1.0}, {buffer::BufferKind::motion, 0.5},
      {buffer::BufferKind::mask, 0.0},   {buffer::BufferKind::id, 0.0},
  };
  for (auto [kind, t] : defaults) {
    buffer::BufferSpec s;
    s.kind = kind;
    EXPECT_EQ(s.effective_threshold(), t);
    // An explicit 0.0 wins even where the kind's default is nonzero, so an unset threshold is told
    // apart from a zero one.
    s.threshold = 0.0;
    EXPECT_EQ(s.effective_threshold(), 0.0);
  }
}

}  // namespace

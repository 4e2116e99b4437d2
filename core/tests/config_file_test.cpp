// The run configuration file: reading, folding, refusals in their order, and
// the records that its tables hold.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "config.hpp"
#include "config/file.hpp"
#include "support/files.hpp"

using namespace quorvex;
using config::RunConfig;
namespace eq = quorvex::evidence_quality;
namespace fs = std::filesystem;

namespace {

// The exact refusal text for keys the reader accepts but which need the graphics feature. It is
// shared by the text tables and the file-loader test, so both compare the same string and need no
// prefix match.
const std::string kGraphics = "feature_unavailable: requires feature graphics";

// Builds the full text of a validation refusal. With an empty message it becomes a bare prefix, so
// a non-exact case built from it passes for any invalid-configuration refusal at all (see the
// duplicate `threshold` case).
std::string invalid(const std::string& m) { return "invalid configuration: " + m; }

// Folds both outcomes of a text load into one string so one table can hold both refusals and
// successes. A success becomes the marker "<loaded>", so a case expecting that marker asserts that
// the text loads.
std::string load_error(std::string_view text) {
  // Loads from text, not from a file, so no configuration directory is known and relative paths
  // stay as written.
  auto r = RunConfig::from_toml_str(text);
  return r ? std::string("<loaded>") : r.error().to_string();
}

// Refusals. `exact` compares the whole text; otherwise the reader's message
// must begin with the expected text (the reader then names the key and place).
struct Refusal {
  // TOML source handed to the loader as it stands; adjacent string literals in a case are joined
  // into one document.
  const char* toml;
  // Whole expected text when `exact` is set, otherwise only its required beginning.
  std::string expected;
  // Defaults to an exact match; cases whose message goes on with key and position details set this
  // to false.
  bool exact = true;
};

// Runs every case even after a failure, because EXPECT does not return. Each failure prints the
// TOML that caused it, and a prefix failure also prints the text received.
void expect_refusals(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    // A case that unexpectedly loads yields "<loaded>", which then fails the comparison like any
    // wrong message.
    const std::string got = load_error(c.toml);
    // An exact comparison also catches text appended after the expected message, which a prefix
    // check would let through.
    if (c.exact) EXPECT_EQ(got, c.expected) << c.toml;
    else EXPECT_TRUE(got.starts_with(c.expected)) << c.toml << "\n  got: " << got << "\n  expected prefix: " << c.expected;
  }
}

// Text with no keys must give exactly the default configuration, whether it is empty, only
// whitespace and tabs, or only comments.
TEST(ConfigText, EmptyAndCommentOnlyGiveTheDefaults) {
  // Three inputs: the empty string, whitespace with a tab and newlines, and comment lines
  // separated by a blank line.
  for (const char* text : {"", "   \n\t\n", "# only a comment\n\n   # another\n"}) {
    auto r = RunConfig::from_toml_str(text);
    ASSERT_TRUE(r) << r.error().to_string();
    // Whole-record equality with a default-built configuration; the checks after it pin single
    // fields by name as well.
    EXPECT_EQ(*r, RunConfig{}) << text;
    // No tolerance key appears, so the tolerance must not count as declared; compare the threshold
    // and metric cases later, which set it.
    EXPECT_FALSE(r->tolerance_declared);
    // No perf policy keys were read, so the list of their sources stays empty.
    EXPECT_TRUE(r->perf.policy_sources.empty());
    // A text load has no file and therefore no directory; the file-loader tests below show it
    // being set.
    EXPECT_FALSE(r->config_dir);
  }
}

// Text whose first non-whitespace character is `{` is tried as JSON first. A perf-report schema is
// refused as the wrong noise kind, even when the schema is not the first key. Any other
// well-formed object falls through to the TOML reader and fails there. Broken JSON gives a JSON
// error with line and column.
TEST(ConfigText, JsonSniffing) {
  // The truncated object with the perf schema shows that the JSON read must succeed before the
  // schema is looked at; otherwise the refusal is a JSON error.
  expect_refusals({
      {"{ not json", "report JSON error: key must be a string at line 1 column 3"},
      {"{\"schema\": \"quorvex-perf.v2\"}",
       "wrong_noise_kind: expected image noise; generate it with `quorvex noise BASE REPEAT... --kind image`"},
      {"  \n {\"frame\": 1, \"schema\": \"quorvex-perf.v2\"}",
       "wrong_noise_kind: expected image noise; generate it with `quorvex noise BASE REPEAT... --kind image`"},
      {"{\"schema\": \"other\"}", invalid("Error while parsing root table"), false},
      {"{}", invalid("Error while parsing root table"), false},
      {"{\"schema\": \"quorvex-perf.v2\"", "report JSON error: ", false},
  });
}

// Refusals of top-level keys: misspelt or duplicate keys, out-of-range integers per width, wrong
// value types, and value rules. The last three cases fix the order of the loader's checks by
// giving each text two faults and naming only the first.
TEST(ConfigText, TopLevelRefusals) {
  // A negative threshold loads (expected "<loaded>"), so only finiteness is enforced on it here.
  // `fs_timeout_ms = 0` is a type-valid u64 that fails the positivity rule, while -1 never reaches
  // that rule because u64 rejects it first.
  expect_refusals({
      {"thresold = 1", invalid("unknown field `thresold`, expected one of `require_valid_arms`, `allow_unreached`"),
       false},
      {"threshold = 1\nthreshold = 2", invalid(""), false},
      {"fs_timeout_ms = 0", invalid("fs_timeout_ms must be positive")},
      {"fs_timeout_ms = -1", invalid("invalid value: integer `-1`, expected u64"), false},
      {"hotspots = 1.5", invalid("invalid type: floating point `1.5`, expected u64"), false},
      {"hotspot_local_min_pixels = 4294967296", invalid("invalid value: integer `4294967296`, expected u32"), false},
      {"perf_resolution_ticks = -1", invalid("invalid value: integer `-1`, expected u32"), false},
      {"threshold = \"0.1\"", invalid("invalid type: string \"0.1\", expected f64"), false},
      {"fail_on_new = 1", invalid("invalid type: integer `1`, expected a boolean"), false},
      {"ignore = \"*.png\"", invalid("invalid type: string \"*.png\", expected a sequence"), false},
      {"[arm_variables]\nx = \"a\"", invalid("invalid type: string \"a\", expected a sequence"), false},
      {"threshold = inf", invalid("threshold must be finite")},
      {"threshold = -1", "<loaded>"},
      {"ppd = 0", invalid("pixels per degree must be finite and > 0, got 0")},
      {"hotspot_threshold = 1", invalid("hotspot_threshold must be in [0, 1), got 1")},
      {"hotspot_threshold = 0.5\nhotspot_fail = 0.25",
       invalid("hotspot_fail (0.25) must not be below hotspot_threshold (0.5)")},
      {"[[override]]\nglob = \"a\\\"b\"\nthreshold = nan", invalid("override \"a\\\"b\": threshold must be finite")},
      {"ignore = [\"[abc\"]",
       invalid("invalid glob \"[abc\": error parsing glob '[abc': unclosed character class; missing ']'")},
      {"[arm_variables]\nb = [\"ok\"]\na = [\"{x\"]",
       invalid("invalid glob \"{x\": error parsing glob '{x': unclosed alternate group; missing '}' (maybe escape "
               "'{' with '[{]'?)")},
      // Order of the loader's own refusals: capture, then perf_noise, then the
      // timeout, then validation.
      {"perf_noise = \"n.json\"\nperf_noise_file = \"m.json\"\n[capture]\nrequired_keys = []",
       invalid("capture contract requires nonempty required_keys")},
      {"perf_noise = \"n.json\"\nperf_noise_file = \"m.json\"\nfs_timeout_ms = 0",
       invalid("use perf_noise or perf_noise_file, not both file keys")},
      {"fs_timeout_ms = 0\nthreshold = inf", invalid("fs_timeout_ms must be positive")},
  });
}

// Keys that need the graphics feature are refused with kGraphics, but some value rules run before
// the gate. A zero resolution and a negative noise value give validation errors instead. A
// `perf_name` equal to its default loads while any other name is gated, and a CVD kind error in
// the same text as a buffer wins over the buffer's gate.
TEST(ConfigText, FeatureGate) {
  // `perf_noise` takes either a file name or a table of values. Anything matching neither shape,
  // including extra keys or an identity field, fails as an untagged enum mismatch before the gate.
  // An empty buffer list loads because nothing gated is set.
  expect_refusals({
      {"perf_noise_k = 3.0", kGraphics},
      {"perf_resolution_ms = 0.5", kGraphics},
      {"perf_resolution_ms = 0", invalid("perf_resolution_ms must be finite and positive; perf_resolution_ticks must "
                                         "be positive; perf_min_delta_ms and perf_min_delta_pct must be finite and "
                                         "nonnegative")},
      {"perf_name = \"quorvex-perf.json\"", "<loaded>"},
      {"perf_name = \"other.json\"", kGraphics},
      {"perf_name = \"a:b\"", invalid("perf_name must be a plain file name")},
      {"gpu_clock_map = \"clocks.toml\"", kGraphics},
      {"perf_noise = \"n.json\"", kGraphics},
      {"perf_noise = { frame = 1.0 }", kGraphics},
      {"perf_noise = { frame = -1.0 }", invalid("perf_noise values must be finite and nonnegative")},
      {"perf_noise = { frame = 1.0, context_identity = \"sha256:00\" }",
       invalid("data did not match any variant of untagged enum FilePerfNoise"), false},
      {"perf_noise = 3", invalid("data did not match any variant of untagged enum FilePerfNoise"), false},
      {"perf_noise = true", invalid("data did not match any variant of untagged enum FilePerfNoise"), false},
      {"[perf_noise]\nframe = 1\nextra = 2", invalid("data did not match any variant of untagged enum FilePerfNoise"),
       false},
      {"[perf_noise]\nterms = {}", invalid("data did not match any variant of untagged enum FilePerfNoise"), false},
      {"[[buffer]]\nglob = \"*\"\nkind = \"depth\"", kGraphics},
      {"buffer = []", "<loaded>"},
      {"[[buffer]]\nglob = \"*\"\nkind = \"depth\"\n[[brand.cvd]]\nnames = [\"a\", \"b\"]\nkind = \"Protan\"\n"
       "severity = 0.5\nminimum_delta_e2000 = 1",
       invalid("CVD kind must be protan, deutan or tritan")},
      {"[spatial]\nssimulacra2 = true\n", "feature_unavailable: requires feature compression"},
  });
}

// Nested tables accept a table form and a positional array form. Array length mismatches name the
// record's field count: one for capture, four for hdr, eight for diagnostics, three for override.
// Enum variants are lower case. A metric or mask mode may be a string or a map with one key whose
// value is an empty table.
TEST(ConfigText, NestedTableRefusals) {
  // `diagnostics.partial_min = 0.9` is refused against the default explained_min of 0.8, so the
  // order check uses defaults for keys not given. `1e300` is finite as a double yet refused as not
  // finite for start_exposure, consistent with the hdr fields being single-precision floats (the
  // loaded checks compare them with float literals).
  expect_refusals({
      {"[capture]", invalid("missing field `required_keys`"), false},
      {"capture = { required_keys = [\"build\"], extra = 1 }", invalid("unknown field `extra`, expected `required_keys`"),
       false},
      {"capture = \"x\"", invalid("invalid type: string \"x\", expected struct FileCapture"), false},
      {"capture = []", invalid("invalid length 0, expected struct FileCapture with 1 element"), false},
      {"capture = { required_keys = [\" \"] }", invalid("capture required_keys must name nonempty metadata keys")},
      {"hdr = [\"hable\"]", invalid("invalid length 1, expected struct FileHdr with 4 elements"), false},
      {"hdr = \"aces\"", invalid("invalid type: string \"aces\", expected struct FileHdr"), false},
      {"hdr.num_exposures = -1", invalid("invalid value: integer `-1`, expected u32"), false},
      {"hdr.num_exposures = 7.0", invalid("invalid type: floating point `7.0`, expected u32"), false},
      {"hdr.tonemapper = \"ACES\"", invalid("unknown variant `ACES`, expected one of `aces`, `hable`, `reinhard`"),
       false},
      {"hdr.start_exposure = 1e300", invalid("hdr start_exposure must be finite")},
      {"hdr = { start_exposure = -1, stop_exposure = -2 }",
       invalid("hdr start_exposure (-1) must not exceed stop_exposure (-2)")},
      {"hdr.num_exposures = 129", invalid("hdr num_exposures must be between 2 and 128")},
      {"[diagnostics]\ngamma = 1",
       invalid("unknown field `gamma`, expected one of `enabled`, `shift_detection`, `shift_min_px`, "
               "`shift_min_confidence`, `noise_max_flip`, `explained_min`, `partial_min`, `perf_keys`"),
       false},
      {"diagnostics = [true]", invalid("invalid length 1, expected struct FileDiagnostics with 8 elements"), false},
      {"diagnostics = 1", invalid("invalid type: integer `1`, expected struct FileDiagnostics"), false},
      {"diagnostics.partial_min = 0.9", invalid("diagnostics partial_min (0.9) must not exceed explained_min (0.8)")},
      {"diagnostics.shift_min_px = -0.1", invalid("diagnostics shift_min_px must be finite and >= 0, got -0.1")},
      {"diagnostics.perf_keys = [\"[x\"]",
       invalid("invalid glob \"[x\": error parsing glob '[x': unclosed character class; missing ']'")},
      {"[override]\nglob = \"a\"", invalid("invalid type: map, expected a sequence"), false},
      {"override = \"a\"", invalid("invalid type: string \"a\", expected a sequence"), false},
      {"[[override]]\nthreshold = 1", invalid("missing field `glob`"), false},
      {"override = [[\"a\", 0.1]]", invalid("invalid length 2, expected struct FileOverride with 3 elements"), false},
      {"override = [\"a\"]", invalid("invalid type: string \"a\", expected struct FileOverride"), false},
      {"[[override]]\nglob = \"a\"\nmetric = \"Max\"", invalid("unknown variant `Max`"), false},
      {"[decisions]\nx = 1", invalid("unknown field `x`, there are no fields"), false},
      {"decisions = 3", invalid("invalid type: integer `3`, expected struct DecisionsConfig"), false},
      {"metric = \"P95\"", invalid("unknown variant `P95`, expected one of `mean`, `p95`, `p99`, `max`"), false},
      {"metric = 95", invalid("invalid type: integer `95`, expected string or map"), false},
      {"metric = {}", invalid("invalid value: map, expected map with a single key"), false},
      {"metric = { p95 = {}, max = {} }", invalid("invalid value: map, expected map with a single key"), false},
      {"metric = { p95 = 1 }", invalid("invalid type: integer `1`, expected unit"), false},
      {"metric = { p95 = [1] }", invalid("invalid type: sequence, expected unit"), false},
      {"metric = { p96 = {} }", invalid("unknown variant `p96`"), false},
      {"mask_mode = \"Exclude\"", invalid("unknown variant `Exclude`, expected `exclude` or `neutralize`"), false},
      {"mask_mode = 1", invalid("invalid type: integer `1`, expected string or map"), false},
  });
}

// Successful loads and the settings they give.
struct Loaded {
  // TOML source expected to load without error.
  const char* toml;
  // Checks run on the loaded configuration; each case asserts only the fields it cares about.
  std::function<void(const RunConfig&)> check;
};

// Loads each case and hands the result to its check. SCOPED_TRACE tags any failure inside the
// check with the TOML that produced it.
void expect_loaded(const std::vector<Loaded>& cases) {
  for (const Loaded& c : cases) {
    auto r = RunConfig::from_toml_str(c.toml);
    // ASSERT returns from this helper, so a load failure skips the remaining cases of this list
    // while the calling test continues.
    ASSERT_TRUE(r) << c.toml << "\n  " << r.error().to_string();
    SCOPED_TRACE(c.toml);
    c.check(*r);
  }
}

// Setting `threshold` or `metric` marks the tolerance as declared, while other scalar keys such as
// `fail_on_new` leave it unset. A metric given as a single-key map reads the same as the string
// form, and an empty `decisions` table equals no table at all. `capture.required_keys` keeps
// padded and repeated names as written; only blank names are refused.
TEST(ConfigText, ScalarKeysAndDeclaredTolerance) {
  expect_loaded({
      {"threshold = 0.01", [](const RunConfig& c) { EXPECT_TRUE(c.tolerance_declared); }},
      {"metric = \"mean\"", [](const RunConfig& c) { EXPECT_TRUE(c.tolerance_declared); }},
      {"fail_on_new = false", [](const RunConfig& c) { EXPECT_FALSE(c.tolerance_declared || c.fail_on_new); }},
      {"metric = { p95 = {} }", [](const RunConfig& c) { EXPECT_EQ(c.metric, report::Metric::P95); }},
      {"metric = { max = [] }", [](const RunConfig& c) { EXPECT_EQ(c.metric, report::Metric::Max); }},
      {"mask_mode = \"neutralize\"", [](const RunConfig& c) { EXPECT_EQ(c.mask_mode, compare::MaskMode::neutralize); }},
      {"mask_mode = { neutralize = {} }",
       [](const RunConfig& c) { EXPECT_EQ(c.mask_mode, compare::MaskMode::neutralize); }},
      {"threshold = 1\nhotspots = 0\nppd = 30\nhotspot_threshold = 0.25\nhotspot_fail = 0.5\nhotspot_min_share = 1\n"
       "hotspot_local_max = 1\nhotspot_local_min_pixels = 1\nallow_empty = true\nfail_on_nonfinite = false\n"
       "fs_timeout_ms = 1\nignore = [\"a/*\", \"b\"]\n",
       [](const RunConfig& c) {
         // An integer `1` in TOML is read as the double 1.0.
         EXPECT_EQ(c.threshold, 1.0);
         // Zero hotspots is accepted, unlike the zero timeout refused earlier.
         EXPECT_EQ(c.hotspots, 0u);
         // The top-level `ppd` key lands in the hdr record, not in a field of its own.
         EXPECT_EQ(c.hdr.ppd, 30.0f);
         EXPECT_EQ(c.hotspot_threshold, 0.25f);
         // hotspot_fail 0.5 is at least hotspot_threshold 0.25, so the ordering rule that refused
         // 0.25 below 0.5 is met.
         EXPECT_EQ(c.hotspot_fail, 0.5);
         // A share of exactly 1 is accepted, while hotspot_threshold refuses 1 because its range
         // is half-open.
         EXPECT_EQ(c.hotspot_min_share, 1.0);
         EXPECT_EQ(c.hotspot_local_max, 1.0);
         EXPECT_EQ(c.hotspot_local_min_pixels, 1u);
         EXPECT_TRUE(c.allow_empty);
         EXPECT_FALSE(c.fail_on_nonfinite);
         // The smallest positive timeout, 1, passes the positivity rule.
         EXPECT_EQ(c.fs_timeout_ms, 1u);
         // Ignore patterns keep their written order.
         EXPECT_EQ(c.ignore, (std::vector<std::string>{"a/*", "b"}));
       }},
      {"require_valid_arms = true\nallow_unreached = [\"r\"]\narm_ignore = [\"x.y\", \"z\"]\n"
       "fingerprint_map = \"maps/fp.toml\"\nmax_record_bytes = 1024\nintended_variables = [\"build.*\"]\n"
       "meta_name = \"m.json\"\nrequire_matching_meta = true\n",
       [](const RunConfig& c) {
         // These top-level keys fill the nested meta record.
         EXPECT_TRUE(c.meta.require_valid_arms);
         EXPECT_EQ(c.meta.allow_unreached, std::vector<std::string>{"r"});
         EXPECT_EQ(c.meta.arm_ignore, (std::vector<std::string>{"x.y", "z"}));
         // Loaded from text, so the relative map path is not joined to any directory.
         EXPECT_EQ(c.meta.fingerprint_map, fs::path("maps/fp.toml"));
         EXPECT_EQ(c.meta.max_record_bytes, 1024u);
         // The TOML key `intended_variables` is stored under the field `intended`.
         EXPECT_EQ(c.meta.intended, std::vector<std::string>{"build.*"});
         EXPECT_EQ(c.meta.meta_name, "m.json");
         EXPECT_TRUE(c.meta.require_matching_meta);
         // The declared list stays empty when no changes are given.
         EXPECT_TRUE(c.meta.declared.empty());
       }},
      {"symlink_targets = [\"a\", \"/b\"]\n[arm_variables]\nb = [\"x\"]\na = []",
       [](const RunConfig& c) {
         // Symlink targets keep both relative and absolute entries unchanged when no configuration
         // directory is known.
         EXPECT_EQ(c.symlink_targets, (std::vector<fs::path>{"a", "/b"}));
         // An arm with an empty list still counts, so the map holds both keys even though `a`
         // names no values.
         EXPECT_EQ(c.arm_variables.size(), 2u);
         // at() throws if the key is absent, so this also checks that the key exists.
         EXPECT_EQ(c.arm_variables.at("b"), std::vector<std::string>{"x"});
       }},
      {"[capture]\nrequired_keys = [\" build \", \"build\"]",
       [](const RunConfig& c) { EXPECT_EQ(c.meta.required_keys, (std::vector<std::string>{" build ", "build"})); }},
      {"decisions = {}", [](const RunConfig& c) { EXPECT_EQ(c, RunConfig{}); }},
      {"[decisions]", [](const RunConfig& c) { EXPECT_EQ(c, RunConfig{}); }},
  });
}

// Nested tables in table, dotted-key, inline and positional form. A positional record fills fields
// in declaration order, and fields it does not reach keep their defaults.
TEST(ConfigText, NestedTables) {
  using D = diagnostics::DiagnosticsConfig;
  // Each case sets a few fields and compares against a default record changed only in those
  // fields.
  expect_loaded({
      {"diagnostics = {}", [](const RunConfig& c) { EXPECT_EQ(c.diagnostics, D{}); }},
      {"diagnostics = { shift_min_px = 1 }",
       [](const RunConfig& c) {
         // Built from defaults so the comparison shows that one key leaves every other diagnostics
         // field untouched.
         D expected;
         expected.shift_min_px = 1.0;
         EXPECT_EQ(c.diagnostics, expected);
       }},
      {"diagnostics.perf_keys = []", [](const RunConfig& c) { EXPECT_TRUE(c.diagnostics.perf_keys.empty()); }},
      {"diagnostics = [false, false, 1, 0.25, 0.5, 0.75, 0.5, [\"t_*\"]]",
       [](const RunConfig& c) {
         // The eight positional values map, in order, to enabled, shift_detection, shift_min_px,
         // shift_min_confidence, noise_max_flip, explained_min, partial_min and perf_keys.
         const D& d = c.diagnostics;
         EXPECT_FALSE(d.enabled || d.shift_detection);
         EXPECT_EQ(d.shift_min_px, 1.0);
         EXPECT_EQ(d.shift_min_confidence, 0.25);
         EXPECT_EQ(d.noise_max_flip, 0.5);
         EXPECT_EQ(d.explained_min, 0.75);
         // partial_min 0.5 does not exceed explained_min 0.75, so this array passes the ordering
         // rule.
         EXPECT_EQ(d.partial_min, 0.5);
         EXPECT_EQ(d.perf_keys, std::vector<std::string>{"t_*"});
       }},
      {"hdr = [\"hable\", -2.0, 2.0, 7]",
       [](const RunConfig& c) {
         // Positional hdr order is tonemapper, start, stop, count.
         EXPECT_EQ(c.hdr.tonemapper, hdr::Tonemapper::hable);
         EXPECT_EQ(c.hdr.start_exposure, -2.0f);
         EXPECT_EQ(c.hdr.stop_exposure, 2.0f);
         EXPECT_EQ(c.hdr.num_exposures, 7u);
         // ppd is not one of the four positional hdr values, so it keeps the default 67.
         EXPECT_EQ(c.hdr.ppd, 67.0f);
       }},
      {"hdr.start_exposure = -2", [](const RunConfig& c) { EXPECT_EQ(c.hdr.start_exposure, -2.0f); }},
      {"[hdr]\ntonemapper = \"reinhard\"",
       [](const RunConfig& c) {
         EXPECT_EQ(c.hdr.tonemapper, hdr::Tonemapper::reinhard);
         // With only a tonemapper given, the exposure fields stay unset (empty optionals), not
         // zero.
         EXPECT_FALSE(c.hdr.start_exposure || c.hdr.stop_exposure || c.hdr.num_exposures);
       }},
      {"hdr = { tonemapper = { hable = [] } }",
       [](const RunConfig& c) { EXPECT_EQ(c.hdr.tonemapper, hdr::Tonemapper::hable); }},
      {"override = []", [](const RunConfig& c) { EXPECT_TRUE(c.override.empty()); }},
      {"[[override]]\nglob = \"b/*\"\nmetric = \"p99\"\n[[override]]\nglob = \"a/*\"\nthreshold = 2\n"
       "[[override]]\nglob = \"c\"",
       [](const RunConfig& c) {
         // Array-of-tables order is kept, and fields an entry leaves out stay as nullopt instead
         // of taking a default.
         ASSERT_EQ(c.override.size(), 3u);
         EXPECT_EQ(c.override[0], (config::Override{"b/*", std::nullopt, report::Metric::P99}));
         EXPECT_EQ(c.override[1], (config::Override{"a/*", 2.0, std::nullopt}));
         EXPECT_EQ(c.override[2], (config::Override{"c", std::nullopt, std::nullopt}));
       }},
      {"override = [[\"x\", 0.5, { max = {} }], { glob = \"y\" }]",
       [](const RunConfig& c) {
         // One array may mix a positional entry with a table entry.
         ASSERT_EQ(c.override.size(), 2u);
         EXPECT_EQ(c.override[0], (config::Override{"x", 0.5, report::Metric::Max}));
         EXPECT_EQ(c.override[1].glob, "y");
       }},
  });
}

// Region, mask and buffer records in table and positional form. A region rect must hold at least
// four numbers: three are refused, five are accepted. Positional arrays shorter than the required
// fields are refused, while extra trailing values can pass, as the eight-element buffer that
// reaches the graphics gate shows.
TEST(ConfigText, RegionsMasksAndBuffers) {
  // A rect with NaN is reported with every component, and the rule asks for fractions in [0, 1]
  // with positive width and height. A mask needs exactly one of rect or image, and its image path
  // may not climb with `..`.
  expect_refusals({
      {"[[region]]\nname = \"a\"\nrects = [0,0,1,1]",
       invalid("unknown field `rects`, expected one of `name`, `glob`, `rect`, `threshold`, `metric`"), false},
      {"[[region]]\nname = \"a\"", invalid("missing field `rect`"), false},
      {"[[region]]\nrect = [0,0,1,1]", invalid("missing field `name`"), false},
      {"[[region]]\nname = \"a\"\nrect = [0,0,1]", invalid("invalid length 3, expected an array of length 4"), false},
      {"region = [[\"a\", \"*\"]]", invalid("invalid length 2, expected struct RegionSpec with 5 elements"), false},
      {"[region]\nname = \"a\"", invalid("invalid type: map, expected a sequence"), false},
      {"[[region]]\nname = \"\"\nrect = [0,0,1,1]", invalid("region name must not be empty")},
      {"[[region]]\nname = \"r\"\nrect = [0,0,1,nan]",
       invalid("region \"r\": rect [0.0, 0.0, 1.0, NaN] needs finite fractions in [0, 1] with w > 0 and h > 0")},
      {"[[mask]]\nimage = \"../m.png\"", invalid("mask image \"../m.png\" must be a relative path without `..`")},
      {"[[mask]]\nglob = \"x\"", invalid("a mask needs exactly one of `rect` or `image`")},
      {"[[buffer]]\nkind = \"depth\"", invalid("missing field `glob`"), false},
      {"[[buffer]]\nglob = \"*\"\nkind = \"Depth\"", invalid("unknown variant `Depth`"), false},
      {"[[buffer]]\nglob = \"*\"\nkind = \"depth\"\nthreshhold = 1",
       invalid("unknown field `threshhold`, expected one of `capture_layers`, `glob`, `kind`, `encoding`, `scale`, "
               "`metric`, `threshold`"),
       false},
      {"[buffer]\nglob = \"*\"\nkind = \"depth\"", invalid("invalid type: map, expected a sequence"), false},
      {"buffer = [[{}, \"g\", \"depth\", \"\", 1.0, \"mean\"]]",
       invalid("invalid length 6, expected struct BufferSpec with 7 elements"), false},
      {"buffer = [[{}, \"g\", \"depth\", \"\", 1.0, \"mean\", 0.5, \"extra\"]]", kGraphics},
      {"buffer = [\"x\"]", invalid("invalid type: string \"x\", expected struct BufferSpec"), false},
  });
  // Loads that read the rect and optional fields of regions and masks.
  expect_loaded({
      {"[[region]]\nname = \"r\"\nrect = [0, 0.5, 1, 0.5, 9]\nthreshold = 1\nmetric = { p99 = {} }\n"
       "[[region]]\nname = \"s\"\nglob = \"ui/*\"\nrect = [0.1, 0.1, 0.2, 0.2]\n",
       [](const RunConfig& c) {
         ASSERT_EQ(c.region.size(), 2u);
         // The fifth rect value, 9, is dropped, leaving 0, 0.5, 1, 0.5.
         EXPECT_EQ(c.region[0], (regions::RegionSpec{"r", std::nullopt, {0, 0.5, 1, 0.5}, 1.0, report::Metric::P99}));
         EXPECT_EQ(c.region[1].glob, "ui/*");
         // A region that gives no threshold or metric leaves both unset, so the run's own settings
         // apply.
         EXPECT_FALSE(c.region[1].threshold || c.region[1].metric);
       }},
      {"region = [[\"r\", \"*\", [0, 0, 1, 1]]]",
       [](const RunConfig& c) {
         ASSERT_EQ(c.region.size(), 1u);
         // Positional region with three values: name, glob, rect; threshold and metric stay unset.
         EXPECT_EQ(c.region[0], (regions::RegionSpec{"r", "*", {0, 0, 1, 1}, std::nullopt, std::nullopt}));
       }},
      {"[[mask]]\nrect = [0, 0, 0.5, 0.5]\n[[mask]]\nimage = \"./m.png\"\nglob = \"a\"\n",
       [](const RunConfig& c) {
         ASSERT_EQ(c.mask.size(), 2u);
         // MaskSpec fields in order are glob, rect, image; a mask without a glob has no glob, not
         // an empty one.
         EXPECT_EQ(c.mask[0], (regions::MaskSpec{std::nullopt, regions::Rect{0, 0, 0.5, 0.5}, std::nullopt}));
         // "./m.png" passes the path check, which refuses only `..`.
         EXPECT_EQ(c.mask[1], (regions::MaskSpec{"a", std::nullopt, "./m.png"}));
       }},
      {"mask = [[\"*.png\", [0, 0, 1, 1]]]",
       [](const RunConfig& c) {
         ASSERT_EQ(c.mask.size(), 1u);
         // Positional mask: glob then rect.
         EXPECT_EQ(c.mask[0], (regions::MaskSpec{"*.png", regions::Rect{0, 0, 1, 1}, std::nullopt}));
       }},
  });
}

TEST(ConfigText, BufferSpecReading) {
  // Buffers never pass validation, so their records are read directly.
  auto read = [](std::string_view toml) { return json::from_toml<config::FileConfig>(toml); };
  auto only = read("[[buffer]]\nglob = \"*.exr\"\nkind = \"normal\"");
  ASSERT_TRUE(only) << only.error().to_string();
  ASSERT_EQ(only->buffer.size(), 1u);
  const buffer::BufferSpec& b = only->buffer[0];
  EXPECT_EQ(b.glob, "*.exr");
  // Lower-case `normal` is accepted here, while capitalised `Depth` is refused as an unknown
  // variant above.
  EXPECT_EQ(b.kind, buffer::BufferKind::normal);
  EXPECT_EQ(b.encoding, "");
  EXPECT_EQ(b.scale, 1.0);
  EXPECT_EQ(b.metric, report::Metric::Mean);
  // Neither capture layers nor threshold were given, so both stay unset.
  EXPECT_FALSE(b.capture_layers || b.threshold);
  // With no threshold the effective threshold falls back to 1.0.
  EXPECT_EQ(b.effective_threshold(), 1.0);

  // Positional buffer order: capture_layers, glob, kind, encoding, scale, metric, threshold. The
  // eighth value, 99, is ignored, and the kind `mask` is given as a single-key map.
  auto positional = read("buffer = [[{ attribution = true }, \"g\", { mask = {} }, \"rgba\", 2, \"max\", 0, 99]]");
  ASSERT_TRUE(positional) << positional.error().to_string();
  const buffer::BufferSpec& p = positional->buffer[0];
  ASSERT_TRUE(p.capture_layers);
  EXPECT_TRUE(p.capture_layers->attribution);
  EXPECT_EQ(p.kind, buffer::BufferKind::mask);
  EXPECT_EQ(p.encoding, "rgba");
  // The integer 2 is read as scale 2.0.
  EXPECT_EQ(p.scale, 2.0);
  EXPECT_EQ(p.metric, report::Metric::Max);
  // An explicit zero is kept as a set threshold, not treated as absent.
  EXPECT_EQ(p.threshold, 0.0);
  // So the effective threshold is 0.0, not the 1.0 fallback used when the threshold is unset.
  EXPECT_EQ(p.effective_threshold(), 0.0);
}

// The evidence-quality tables: layers, spatial, temporal_tiles and render_evidence. Tagged
// predicates and backgrounds choose their fields by `kind`. The range variant refuses unknown
// keys. Validation rules reject an empty layer, an empty id list, a manifest that is not a plain
// file name, and luminance outside [0,1].
TEST(ConfigText, EvidenceQualityTables) {
  // Some refusals here are exact, from validation, and others are prefixes, from the reader; an
  // rgb of length four gets only the length prefix because the reader adds the expected length.
  expect_refusals({
      {"[layers]\nscopes = 1", invalid("unknown field `scopes`, expected one of `dump`, `manifest`, `scope`, "
                                        "`attribution`"),
       false},
      {"[layers.scope]\nlayer = \"a\"", invalid("missing field `predicate`"), false},
      {"[layers.scope]\npredicate = { kind = \"mask\" }", invalid("missing field `layer`"), false},
      {"[layers.scope]\nlayer = \"a\"\npredicate = { kind = \"range\", min = 1 }", invalid("missing field `max`"),
       false},
      {"[layers.scope]\nlayer = \"a\"\npredicate = { kind = \"range\", min = 1, max = 2, x = 3 }",
       invalid("unknown field `x`, expected `min` or `max`"), false},
      {"[layers.scope]\nlayer = \"a\"\npredicate = { kind = \"Mask\" }",
       invalid("unknown variant `Mask`, expected one of `labels`, `ids`, `range`, `above`, `mask`"), false},
      {"[layers.scope]\nlayer = \"a\"\npredicate = { min = 1 }", invalid("missing field `kind`"), false},
      {"[layers.scope]\nlayer = \"a\"\npredicate = \"mask\"",
       invalid("invalid type: string \"mask\", expected internally tagged enum Predicate"), false},
      {"[layers.scope]\nlayer = \"a\"\npredicate = { kind = \"ids\", values = [1.5] }",
       invalid("invalid type: floating point `1.5`, expected u32"), false},
      {"[layers.scope]\nlayer = \"a\"\npredicate = { kind = \"ids\", values = [-1] }",
       invalid("invalid value: integer `-1`, expected u32"), false},
      {"[layers.scope]\nlayer = \"a\"\npredicate = { kind = \"mask\" }\nmode = \"all\"",
       invalid("unknown variant `all`, expected one of `union`, `intersection`, `baseline`, `candidate`"), false},
      {"[layers.scope]\nlayer = \"\"\npredicate = { kind = \"ids\", values = [] }", invalid("scope layer is empty")},
      {"[layers.scope]\nlayer = \"a\"\npredicate = { kind = \"ids\", values = [] }", invalid("invalid layer predicate")},
      {"[layers]\nmanifest = \"a/b\"", invalid("manifest must be a plain sidecar filename")},
      {"[spatial]\nbackground = { kind = \"colour\", rgb = [1, 2], tolerance = 0 }",
       invalid("invalid length 2, expected an array of length 3"), false},
      {"[spatial]\nbackground = { kind = \"colour\", rgb = [1, 2, 3, 4], tolerance = 0 }", invalid("invalid length 4"),
       false},
      {"[spatial]\nbackground = { kind = \"luminance\", max = 0.5, extra = 1 }", invalid("unknown field `extra`, expected `max`"),
       false},
      {"[spatial]\nbackground = { kind = \"Luminance\", max = 0.5 }",
       invalid("unknown variant `Luminance`, expected one of `luminance`, `colour`, `selection`"), false},
      {"[spatial]\nbackground = { max = 0.5 }", invalid("missing field `kind`"), false},
      {"[spatial]\nbackground = 1", invalid("invalid type: integer `1`, expected internally tagged enum Background"),
       false},
      {"[spatial]\nbackground = { kind = \"luminance\", max = 2 }", invalid("background luminance must be in [0,1]")},
      {"[spatial]\nscale = [2]", invalid("unknown field `scale`"), false},
      {"[spatial]\nscales = [1]", invalid("invalid spatial policy version/grid/scales")},
      {"[spatial]\ntile_size = -4", invalid("invalid value: integer `-4`, expected u32"), false},
      {"[temporal_tiles]\nfps = \"x\"", invalid("invalid type: string \"x\", expected f64"), false},
      {"temporal_tiles = 3", invalid("invalid type: integer `3`, expected struct Policy"), false},
      {"[temporal_tiles]\nframe_rate = 30",
       invalid("unknown field `frame_rate`, expected one of `fixed_camera`, `tile_size`, `fps`, `variance_increase`, "
               "`energy_increase`, `increase_ratio`, `motion_max_px`, `motion_confidence`"),
       false},
      {"[temporal_tiles]\nfixed_camera = false", invalid("invalid fixed-camera temporal policy")},
      {"[render_evidence]\ntop = -1", invalid("invalid value: integer `-1`, expected u64"), false},
      {"[render_evidence]\ntops = 1", invalid("unknown field `tops`, expected one of `require_scope`, `top`, "
                                             "`threshold`, `export_maps`, `noise_from`"),
       false},
      {"[render_evidence]\nnoise_from = [\"a\"]", invalid("invalid field top/threshold/repeat count")},
  });
  // Loads that fill the evidence-quality records, including positional forms and defaults.
  expect_loaded({
      {"[layers]", [](const RunConfig& c) { EXPECT_EQ(c.layers, eq::layers::Policy{}); }},
      {"[layers]\nmanifest = \"...\"\ndump = \"../d.json\"\nattribution = true\n[layers.scope]\nlayer = \"id\"\n"
       "predicate = { values = [3, 7], kind = \"ids\" }",
       [](const RunConfig& c) {
         // Both the layers record and its scope must be present before they are dereferenced
         // below.
         ASSERT_TRUE(c.layers && c.layers->scope);
         // "..." passes the plain-file-name check for manifest, while "a/b" is refused.
         EXPECT_EQ(c.layers->manifest, "...");
         // dump is not checked the way manifest is, so "../d.json" loads.
         EXPECT_EQ(c.layers->dump, "../d.json");
         EXPECT_TRUE(c.layers->attribution);
         // No mode was given, so the scope defaults to union.
         EXPECT_EQ(c.layers->scope->mode, eq::layers::ScopeMode::union_);
         // The predicate's keys may appear in any order in the inline table.
         EXPECT_EQ(c.layers->scope->predicate, eq::layers::Predicate::ids({3, 7}));
       }},
      {"[layers.scope]\nlayer = \"m\"\nmode = \"candidate\"\npredicate = { kind = \"mask\", ignored = 1 }",
       [](const RunConfig& c) {
         EXPECT_EQ(c.layers->scope->mode, eq::layers::ScopeMode::candidate);
         // The mask predicate loads with an extra key `ignored`, while range refuses unknown keys.
         EXPECT_EQ(c.layers->scope->predicate, eq::layers::Predicate::mask());
       }},
      {"layers = [\"d.json\", \"m.json\"]",
       [](const RunConfig& c) {
         // Positional layers order: dump first, then manifest.
         EXPECT_EQ(c.layers->dump, "d.json");
         EXPECT_EQ(c.layers->manifest, "m.json");
         // Scope and attribution take their defaults, none and false.
         EXPECT_FALSE(c.layers->scope || c.layers->attribution);
       }},
      {"[spatial]", [](const RunConfig& c) { EXPECT_EQ(c.spatial, eq::spatial::Policy{}); }},
      {"[spatial]\nscales = [8, 2]\ntile_size = 4096\nci_z = 3\ndecide = true\ngallery_top = 0\n"
       "background = { kind = \"colour\", rgb = [0, 0, 1], tolerance = 0 }",
       [](const RunConfig& c) {
         ASSERT_TRUE(c.spatial);
         // Scales keep the written order, 8 before 2, with no sorting.
         EXPECT_EQ(c.spatial->scales, (std::vector<uint32_t>{8, 2}));
         EXPECT_EQ(c.spatial->tile_size, 4096u);
         // The integer 3 is read as ci_z 3.0.
         EXPECT_EQ(c.spatial->ci_z, 3.0);
         EXPECT_TRUE(c.spatial->decide);
         // gallery_top accepts zero.
         EXPECT_EQ(c.spatial->gallery_top, 0u);
         EXPECT_EQ(c.spatial->background, eq::spatial::Background::colour({0, 0, 1}, 0));
       }},
      {"[spatial.background]\nkind = \"selection\"\nselection = { kind = \"mask\", image = \"bg.png\" }",
       [](const RunConfig& c) {
         // A background may wrap a full selection; here the mask selection names its image.
         EXPECT_EQ(c.spatial->background, eq::spatial::Background::selected(eq::effect::Selection::mask("bg.png")));
       }},
      {"spatial = [\"spatial-1\", [4]]",
       [](const RunConfig& c) {
         // Positional spatial: version string, then scales, with every later field left at its
         // default.
         eq::spatial::Policy expected;
         expected.scales = {4};
         EXPECT_EQ(c.spatial, expected);
       }},
      {"[temporal_tiles]", [](const RunConfig& c) { EXPECT_EQ(c.temporal_tiles, eq::temporal::Policy{}); }},
      {"[temporal_tiles]\nfps = 30", [](const RunConfig& c) { EXPECT_EQ(c.temporal_tiles->fps, 30.0); }},
      {"temporal_tiles = [true, 64]",
       [](const RunConfig& c) {
         // Positional temporal order: fixed_camera, tile_size.
         EXPECT_EQ(c.temporal_tiles->tile_size, 64u);
         // fps was not given, so the default 60 applies.
         EXPECT_EQ(c.temporal_tiles->fps, 60.0);
       }},
      {"[render_evidence]\ntop = 3",
       [](const RunConfig& c) {
         // Only top changes; everything else matches a default policy.
         eq::field::Policy expected;
         expected.top = 3;
         EXPECT_EQ(c.render_evidence, expected);
       }},
      {"render_evidence = [true, 0, 0, true]",
       [](const RunConfig& c) {
         // Positional render_evidence order: require_scope, top, threshold, export_maps.
         EXPECT_TRUE(c.render_evidence.require_scope && c.render_evidence.export_maps);
         EXPECT_EQ(c.render_evidence.top, 0u);
         // A zero threshold and a zero top are accepted.
         EXPECT_EQ(c.render_evidence.threshold, 0.0);
       }},
  });
}

// Required effects must have a name and a selection. Selections are tagged by `kind`: named_layer,
// mask, boxes or layer, each with its own required fields. Validation refuses zero or NaN
// coverage, an empty id predicate, a broken glob, and a repeated name.
TEST(ConfigText, RequiredEffects) {
  // min_pixels is a u64, so 1.0 and -1 fail as a wrong type and a wrong value; a box must hold
  // exactly four u32 values.
  expect_refusals({
      {"[[required_effect]]\nname = \"a\"\nmin_pixel = 3\nselection = {kind = \"boxes\", boxes = []}",
       invalid("unknown field `min_pixel`, expected one of `name`, `glob`, `selection`, `min_pixels`, `min_fraction`, "
               "`sides`"),
       false},
      {"required_effect = [[\"a\"]]", invalid("invalid length 2, expected struct RequiredEffect with 6 elements"),
       false},
      {"required_effect = [[]]", invalid("invalid length 0, expected struct RequiredEffect with 6 elements"), false},
      {"required_effect = [\"a\"]", invalid("invalid type: string \"a\", expected struct RequiredEffect"), false},
      {"[required_effect]\nname = \"a\"", invalid("invalid type: map, expected a sequence"), false},
      {"[[required_effect]]\nselection = {kind = \"mask\", image = \"m.png\"}", invalid("missing field `name`"), false},
      {"[[required_effect]]\nname = \"a\"", invalid("missing field `selection`"), false},
      {"[[required_effect]]\nname = \"a\"\nmin_pixels = 1.0\nselection = {kind = \"mask\", image = \"m\"}",
       invalid("invalid type: floating point `1.0`, expected u64"), false},
      {"[[required_effect]]\nname = \"a\"\nmin_pixels = -1\nselection = {kind = \"mask\", image = \"m\"}",
       invalid("invalid value: integer `-1`, expected u64"), false},
      {"[[required_effect]]\nname = \"a\"\nsides = \"Both\"\nselection = {kind = \"boxes\", boxes = []}",
       invalid("unknown variant `Both`, expected one of `both`, `baseline`, `candidate`"), false},
      {"[[required_effect]]\nname = \"a\"\nselection = {kind = \"boxes\", boxes = [[1,2,3]]}",
       invalid("invalid length 3, expected an array of length 4"), false},
      {"[[required_effect]]\nname = \"a\"\nselection = {kind = \"boxes\", boxes = [[1,2,3,4,5]]}",
       invalid("invalid length 5"), false},
      {"[[required_effect]]\nname = \"a\"\nselection = {kind = \"boxes\", boxes = [[-1,2,3,4]]}",
       invalid("invalid value: integer `-1`, expected u32"), false},
      {"[[required_effect]]\nname = \"a\"\nselection = {kind = \"box\"}",
       invalid("unknown variant `box`, expected one of `named_layer`, `mask`, `boxes`, `layer`"), false},
      {"[[required_effect]]\nname = \"a\"\nselection = {kind = 1, boxes = []}",
       invalid("invalid type: integer `1`, expected variant identifier"), false},
      {"[[required_effect]]\nname = \"a\"\nselection = {boxes = []}", invalid("missing field `kind`"), false},
      {"[[required_effect]]\nname = \"a\"\nselection = \"x\"",
       invalid("invalid type: string \"x\", expected internally tagged enum Selection"), false},
      {"[[required_effect]]\nname = \"a\"\nselection = {kind = \"boxes\", boxes = [], image = \"x\"}",
       invalid("unknown field `image`, expected `boxes`"), false},
      {"[[required_effect]]\nname = \"a\"\nselection = {kind = \"named_layer\", manifest = \"m\"}",
       invalid("missing field `name`"), false},
      {"[[required_effect]]\nname = \"a\"\nselection = {kind = \"layer\"}", invalid("missing field `image`"), false},
      {"[[required_effect]]\nname = \"a\"\nmin_pixels = 0\nselection = {kind = \"mask\", image = \"m\"}",
       invalid("effect needs a name and positive coverage minimum")},
      {"[[required_effect]]\nname = \"a\"\nmin_fraction = nan\nselection = {kind = \"mask\", image = \"m\"}",
       invalid("effect needs a name and positive coverage minimum")},
      {"[[required_effect]]\nname = \"a\"\nselection = {kind = \"layer\", image = \"l\", predicate = {kind = \"ids\", "
       "values = []}}",
       invalid("invalid layer predicate")},
      {"[[required_effect]]\nname = \"a\"\nglob = \"[\"\nselection = {kind = \"mask\", image = \"m\"}",
       invalid("invalid glob \"[\": error parsing glob '[': unclosed character class; missing ']'")},
      {"[[required_effect]]\nname = \"a\"\nselection = {kind = \"mask\", image = \"m\"}\n"
       "[[required_effect]]\nname = \"a\"\nselection = {kind = \"mask\", image = \"n\"}",
       invalid("duplicate required-effect name")},
  });
  // Loads that fill required effects and their defaults.
  expect_loaded({
      {"[[required_effect]]\nname = \"logo\"\nselection = {kind = \"boxes\", boxes = [[0, 0, 4, 4]]}",
       [](const RunConfig& c) {
         ASSERT_EQ(c.required_effect.size(), 1u);
         const auto& e = c.required_effect[0];
         // A missing glob defaults to "**".
         EXPECT_EQ(e.glob, "**");
         // The defaults: min_pixels 1, min_fraction 0 and both sides, so an effect that gives only
         // a name and selection still has a positive coverage minimum.
         EXPECT_EQ(e.min_pixels, 1u);
         EXPECT_EQ(e.min_fraction, 0.0);
         // Sides defaults to both.
         EXPECT_EQ(e.sides, eq::effect::Sides::both);
         EXPECT_EQ(e.selection, eq::effect::Selection::box_list({{0, 0, 4, 4}}));
       }},
      {"[[required_effect]]\nname = \"logo\"\nmin_pixels = 0\nmin_fraction = 0.25\nsides = { baseline = {} }\n"
       "selection = {image = \"m.png\", kind = \"mask\"}\n[[required_effect]]\nname = \"Logo\"\n"
       "selection = {kind = \"named_layer\", name = \"n\", predicate = {kind = \"above\", threshold = 1}}",
       [](const RunConfig& c) {
         // "logo" and "Logo" both load, so the duplicate-name check tells case apart. min_pixels 0
         // passes here because min_fraction 0.25 gives a positive minimum.
         ASSERT_EQ(c.required_effect.size(), 2u);
         // sides given as a single-key map reads like the string form.
         EXPECT_EQ(c.required_effect[0].sides, eq::effect::Sides::baseline);
         EXPECT_EQ(c.required_effect[0].selection, eq::effect::Selection::mask("m.png"));
         // The above predicate's integer threshold 1 equals Predicate::above(1).
         EXPECT_EQ(c.required_effect[1].selection,
                   eq::effect::Selection::named_layer("n", eq::layers::Predicate::above(1)));
       }},
      {"required_effect = [[\"a\", \"ui/*\", {kind = \"mask\", image = \"m\"}, 2, 0.5, \"candidate\"]]",
       [](const RunConfig& c) {
         // Positional order: name, glob, selection, min_pixels, min_fraction, sides.
         const auto& e = c.required_effect.at(0);
         EXPECT_EQ(e.glob, "ui/*");
         EXPECT_EQ(e.min_pixels, 2u);
         EXPECT_EQ(e.min_fraction, 0.5);
         EXPECT_EQ(e.sides, eq::effect::Sides::candidate);
       }},
      {"[[required_effect]]\nname = \"n\"\nselection = {kind = \"named_layer\", name = \"l\", predicate = {kind = "
       "\"labels\", pattern = \"car*\"}}",
       [](const RunConfig& c) {
         // A labels predicate keeps its pattern as written.
         EXPECT_EQ(c.required_effect.at(0).selection,
                   eq::effect::Selection::named_layer("l", eq::layers::Predicate::labels("car*")));
       }},
  });
}

// Declared changes need an exact key and a reason. Their optional before and after values must be
// scalars, so arrays, tables and datetimes are refused. A key holding a wildcard such as "a.*" is
// refused as not exact.
TEST(ConfigText, DeclaredChanges) {
  // Positional form needs four elements; two are refused, while a later load shows five passing.
  expect_refusals({
      {"changes = {key = \"a\"}", invalid("invalid type: map, expected a sequence"), false},
      {"changes = [[\"a\", \"b\"]]", invalid("invalid length 2, expected struct DeclaredChange with 4 elements"),
       false},
      {"[[changes]]\nkey = \"a\"\nreason = \"r\"\nbefor = 1",
       invalid("unknown field `befor`, expected one of `key`, `reason`, `before`, `after`"), false},
      {"[[changes]]\nkey = \"a\"", invalid("missing field `reason`"), false},
      {"changes = [\"a\"]", invalid("invalid type: string \"a\", expected struct DeclaredChange"), false},
      {"[[changes]]\nkey = \"a\"\nreason = \"r\"\nbefore = [1]",
       invalid("changes require an exact key, a reason, and scalar expected values")},
      {"[[changes]]\nkey = \"a\"\nreason = \"r\"\nafter = { x = 1 }",
       invalid("changes require an exact key, a reason, and scalar expected values")},
      {"[[changes]]\nkey = \"a\"\nreason = \"r\"\nafter = 1979-05-27T07:32:00Z",
       invalid("changes require an exact key, a reason, and scalar expected values")},
      {"[[changes]]\nkey = \"a.*\"\nreason = \"r\"", invalid("changes require an exact key, a reason, and scalar expected values")},
  });
  // Loads that show how before and after values are kept.
  expect_loaded({
      {"[[changes]]\nkey = \"a\"\nreason = \"r\"",
       [](const RunConfig& c) {
         ASSERT_EQ(c.meta.changes.size(), 1u);
         // before and after are absent, not null, when omitted.
         EXPECT_FALSE(c.meta.changes[0].before || c.meta.changes[0].after);
       }},
      {"changes = [[\"a\", \"b\", 1, 2, 3]]",
       [](const RunConfig& c) {
         // Five positional values load; the fifth, 3, is dropped.
         const auto& ch = c.meta.changes.at(0);
         EXPECT_EQ(ch.key, "a");
         EXPECT_EQ(ch.reason, "b");
         EXPECT_EQ(ch.before, json::Value(1));
         EXPECT_EQ(ch.after, json::Value(2));
       }},
      {"[[changes]]\nkey = \"a\"\nreason = \"r\"\nbefore = 1\nafter = 1.0",
       [](const RunConfig& c) {
         // An integer and a float keep their JSON kinds, U64 and F64.
         const auto& ch = c.meta.changes.at(0);
         EXPECT_EQ(ch.before->kind(), json::Kind::U64);
         EXPECT_EQ(ch.after->kind(), json::Kind::F64);
         // Because the kinds differ, 1 and 1.0 compare unequal.
         EXPECT_NE(ch.before, ch.after);
       }},
      {"[[changes]]\nkey = \"a\"\nreason = \"r\"\nbefore = nan\nafter = \"x\"",
       [](const RunConfig& c) {
         // NaN is stored as a present JSON null, not left unset.
         const auto& ch = c.meta.changes.at(0);
         ASSERT_TRUE(ch.before);
         EXPECT_TRUE(ch.before->is_null());
         // A string is an accepted scalar.
         EXPECT_EQ(ch.after, json::Value("x"));
       }},
  });
}

// The brand policy: named ICC profiles pinned by digest, colour swatches and CVD pairs. Profile
// names may not reuse a builtin name, and the digest text must match exactly.
TEST(ConfigText, BrandPolicy) {
  // 64 lowercase hex digits, the length the digest rule asks for.
  const std::string digest(64, 'a');
  // A swatch colour is an rgb triple plus a profile; non-finite components fail validation, while
  // wrong lengths and keys fail in the reader.
  expect_refusals({
      {"[brand.profiles.x]\npath = \"p\"\nsha256 = \"sha256:ABC\"",
       invalid("invalid evidence: expected sha256: followed by 64 lowercase hex digits"), false},
      {"[[brand.swatches]]\nname = \"a\"\ncolour = { rgb = [1, 0], profile = \"srgb\" }",
       invalid("invalid length 2, expected an array of length 3"), false},
      {"[[brand.swatches]]\nname = \"a\"\ncolour = { rgb = [1, 0, 0], profile = \"srgb\", x = 1 }",
       invalid("unknown field `x`, expected `rgb` or `profile`"), false},
      {"brand.swatches = [[\"a\", [[0, 0, 0], \"srgb\"], 1.0]]",
       invalid("invalid length 3, expected struct Swatch with 4 elements"), false},
      {"brand.swatches = [[\"a\", [[0, 0, 0], \"srgb\"], 1.0, 1.0]]",
       invalid("invalid swatch name, tolerance or metric encoding")},
      {"[[brand.cvd]]\nnames = [\"a\"]\nkind = \"protan\"\nseverity = 1\nminimum_delta_e2000 = 0",
       invalid("invalid length 1, expected an array of length 2"), false},
      {"[[brand.cvd]]\nnames = [\"a\", \"b\"]\nkind = \"protan\"\nseverity = 1", invalid("missing field `minimum_delta_e2000`"),
       false},
      {"brand = \"x\"", invalid("invalid type: string \"x\", expected struct Policy"), false},
      {"[brand]\nswatch = []", invalid("unknown field `swatch`, expected one of `profiles`, `swatches`, `cvd`"), false},
      {"[[brand.swatches]]\nname = \"a\"\ndelta_e2000 = 1\ncolour = { rgb = [1, 0, nan], profile = \"srgb\" }",
       invalid("colour requires finite normalized RGB and a named profile")},
  });
  // Each builtin name, plus the quoted empty key, is refused as a profile name even with a
  // well-formed digest.
  for (const char* name : {"\"\"", "srgb", "display_p3", "bt2020_pq"}) {
    // The name is spliced into the table header as it stands, so the quoted empty string forms the
    // key "".
    const std::string toml = std::string("[brand.profiles.") + name + "]\npath = \"p.icc\"\nsha256 = \"sha256:" +
                             digest + "\"\n";
    // Exact text, and each failure names the profile that caused it.
    EXPECT_EQ(load_error(toml), invalid("ICC profile name conflicts with a pinned builtin")) << name;
  }
  // Loads that keep the written values.
  expect_loaded({
      {"brand = {}", [](const RunConfig& c) { EXPECT_EQ(c.brand, brand::Policy{}); }},
      {"[[brand.swatches]]\nname = \"red\"\ncolour = { rgb = [1, 0, 0, 7], profile = \"srgb\" }\ndelta_e2000 = 0\n"
       "[[brand.swatches]]\nname = \"pq\"\ncolour = [[0, 0, 0], \"bt2020_pq\"]\ndelta_e_itp = 0\n"
       "[[brand.cvd]]\nnames = [\"red\", \"\", \"extra\"]\nkind = \"deutan\"\nseverity = 1\nminimum_delta_e2000 = 0\n",
       [](const RunConfig& c) {
         ASSERT_EQ(c.brand.swatches.size(), 2u);
         // A four-element rgb loads, and the fourth value, 7, is dropped.
         EXPECT_EQ(c.brand.swatches[0].colour.rgb, (std::array<double, 3>{1, 0, 0}));
         // An explicit zero tolerance is kept.
         EXPECT_EQ(c.brand.swatches[0].delta_e2000, 0.0);
         // delta_e_itp was not given for this swatch and stays unset.
         EXPECT_FALSE(c.brand.swatches[0].delta_e_itp);
         // Positional colour: rgb first, then the profile name.
         EXPECT_EQ(c.brand.swatches[1].colour.profile, "bt2020_pq");
         ASSERT_EQ(c.brand.cvd.size(), 1u);
         // Three names load into a two-element array, so "extra" is dropped, while a single name
         // is refused above; the empty name is kept.
         EXPECT_EQ(c.brand.cvd[0].names, (std::array<std::string, 2>{"red", ""}));
       }},
  });
  // Each bad digest breaks one rule: 63 digits, 65 digits, no prefix, or an uppercase final digit.
  for (const std::string& bad : {"sha256:" + std::string(63, 'a'), "sha256:" + std::string(65, 'a'), std::string(64, 'a'),
                                 "sha256:" + std::string(63, 'a') + "A"}) {
    const std::string toml = "[brand.profiles.mine]\npath = \"p\"\nsha256 = \"" + bad + "\"\n";
    // Prefix match, because the reader adds position details after this text.
    EXPECT_TRUE(load_error(toml).starts_with(
        invalid("invalid evidence: expected sha256: followed by 64 lowercase hex digits")))
        << bad;
  }
  // The profile file does not exist, yet the load succeeds, so profile paths are not opened while
  // the configuration is read.
  auto r = RunConfig::from_toml_str("[brand.profiles.mine]\npath = \"no/such.icc\"\nsha256 = \"sha256:" + digest + "\"\n");
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->brand.profiles.count("mine"), 1u);
  EXPECT_EQ(r->brand.profiles.at("mine").path, fs::path("no/such.icc"));
  // The digest reads back as the text given in the file.
  EXPECT_EQ(r->brand.profiles.at("mine").sha256.text(), "sha256:" + digest);
}

// ---- the file loader -------------------------------------------------------

class ConfigFile : public quorvex::testing::TempDirTest {
 protected:
  // Creates the cfg subdirectory under the fixture's temporary dir so each test can write files
  // into it.
  void SetUp() override { fs::create_directories(dir / "cfg"); }
};

// Loading from a file sets config_dir to the file's own directory; apart from that field the
// result is the default configuration.
TEST_F(ConfigFile, EmptyFileGivesDefaultsWithItsDirectory) {
  const fs::path p = write("cfg/run.toml", "# nothing here\n");
  auto r = RunConfig::from_toml_file(p);
  ASSERT_TRUE(r) << r.error().to_string();
  // The directory is the file's parent as passed in, here dir/cfg.
  EXPECT_EQ(r->config_dir, dir / "cfg");
  RunConfig expected;
  expected.config_dir = dir / "cfg";
  // Whole-record equality, so no other field differs from the defaults.
  EXPECT_EQ(*r, expected);
}

// For invalid-configuration refusals the loader inserts the file path after the prefix, followed
// by ": ". Feature, JSON and noise-kind refusals come back unchanged, without the path.
TEST_F(ConfigFile, PathPrefixOnlyOnInvalidConfiguration) {
  const struct {
    const char* text;
    std::string expected;  // with {P} standing for the path
    bool exact;
  } cases[] = {
      {"fs_timeout_ms = 0", "invalid configuration: {P}: fs_timeout_ms must be positive", true},
      {"threshold = inf", "invalid configuration: {P}: threshold must be finite", true},
      {"[capture]\nrequired_keys = []", "invalid configuration: {P}: capture contract requires nonempty required_keys",
       true},
      {"{\"schema\": \"other\"}", "invalid configuration: {P}: Error while parsing root table", false},
      {"thresold = 1", "invalid configuration: {P}: unknown field `thresold`", false},
      {"perf_noise_k = 3.0", kGraphics, true},
      {"[[buffer]]\nglob = \"*\"\nkind = \"id\"", kGraphics, true},
      {"[spatial]\nssimulacra2 = true", "feature_unavailable: requires feature compression", true},
      {"{ broken", "report JSON error: key must be a string at line 1 column 3", true},
      {"{\"schema\": \"quorvex-perf.v2\"}",
       "wrong_noise_kind: expected image noise; generate it with `quorvex noise BASE REPEAT... --kind image`", true},
  };
  // Every case rewrites the same file, so each load sees only that case's text.
  for (const auto& c : cases) {
    const fs::path p = write("cfg/run.toml", c.text);
    auto r = RunConfig::from_toml_file(p);
    ASSERT_FALSE(r) << c.text;
    std::string expected = c.expected;
    // Puts the actual path in place of the {P} marker; cases without the marker leave the expected
    // text unchanged.
    if (auto at = expected.find("{P}"); at != std::string::npos) expected.replace(at, 3, p.string());
    // Exact only where the loader's message is complete; the reader-level cases use a prefix.
    if (c.exact) EXPECT_EQ(r.error().to_string(), expected);
    else EXPECT_TRUE(r.error().to_string().starts_with(expected)) << r.error().to_string() << "\n" << expected;
  }
}

// Read failures are Io-kind errors. Each message names the path, followed by the system's reason
// or the loader's own.
TEST_F(ConfigFile, ReadFailures) {
  const fs::path missing = dir / "cfg/missing.toml";
  auto r = RunConfig::from_toml_file(missing);
  ASSERT_FALSE(r);
  // A missing file is an Io error, not an invalid-configuration error.
  EXPECT_EQ(r.error().kind(), error::Kind::Io);
  EXPECT_EQ(r.error().to_string(), "reading config " + missing.string() + ": No such file or directory");

  // Written with a raw non-UTF-8 byte so decoding fails before any TOML parsing.
  const fs::path latin1 = write("cfg/latin1.toml", "name = \"caf\xe9\"\n");
  r = RunConfig::from_toml_file(latin1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "reading config " + latin1.string() + ": stream did not contain valid UTF-8");

  // Passing the directory itself gives the system's reason text.
  r = RunConfig::from_toml_file(dir / "cfg");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "reading config " + (dir / "cfg").string() + ": Is a directory");
}

// Neither waited on nor read: a FIFO without a writer and a device are
// refused at once.
TEST_F(ConfigFile, FifoAndDeviceAreRefusedWithoutWaiting) {
  // Created inside the fixture's temporary directory, with owner read and write permission.
  const fs::path fifo = dir / "cfg/fifo.toml";
  // A FIFO opened for reading with no writer would block under default POSIX open, so a load that
  // tried to read it would hang this test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Reading /dev/zero never reaches end of file, so both paths must be rejected by their file type
  // before any read.
  for (const fs::path& p : {fifo, fs::path("/dev/zero")}) {
    auto r = RunConfig::from_toml_file(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().kind(), error::Kind::Io);
    // Both are refused with the same "not a regular file" text.
    EXPECT_EQ(r.error().to_string(), "reading config " + p.string() + ": not a regular file");
  }
}

// The size limit is checked on its own: the file holds 1048577 bytes, one over 1 MiB, all '#'.
// That content would otherwise read as comments and load as defaults.
TEST_F(ConfigFile, FileOverOneMebibyteIsRefused) {
  const fs::path big = write("cfg/big.toml", std::string((1 << 20) + 1, '#'));
  auto r = RunConfig::from_toml_file(big);
  ASSERT_FALSE(r);
  // The refusal names the limit in MiB, not the byte count.
  EXPECT_EQ(r.error().to_string(), "reading config " + big.string() + ": configuration file exceeds 1 MiB");
}

// Top-level path keys such as fingerprint_map, symlink_targets and noise_from are joined to the
// configuration directory unless absolute. Paths inside layer and mask records keep their written
// form.
TEST_F(ConfigFile, RelativePathsResolveAgainstTheFileDirectory) {
  const fs::path p = write("cfg/run.toml",
                           "fingerprint_map = \"maps/fp.toml\"\n"
                           "symlink_targets = [\"t\", \"/abs/t\"]\n"
                           "[render_evidence]\nnoise_from = [\"r1\", \"/abs/r2\"]\n"
                           "[layers]\ndump = \"d.json\"\n"
                           "[[mask]]\nimage = \"m.png\"\n");
  auto r = RunConfig::from_toml_file(p);
  ASSERT_TRUE(r) << r.error().to_string();
  const fs::path cfg = dir / "cfg";
  EXPECT_EQ(r->meta.fingerprint_map, cfg / "maps/fp.toml");
  // Each list entry is resolved separately: "t" is joined and "/abs/t" stays absolute.
  EXPECT_EQ(r->symlink_targets, (std::vector<fs::path>{cfg / "t", "/abs/t"}));
  // noise_from sits in a nested table yet is resolved like the top-level keys.
  EXPECT_EQ(r->render_evidence.noise_from, (std::vector<fs::path>{cfg / "r1", "/abs/r2"}));
  // Paths inside other records stay as written.
  EXPECT_EQ(r->layers->dump, "d.json");
  EXPECT_EQ(r->mask.at(0).image, "m.png");

  // An absolute path is kept unchanged, not joined to the directory.
  const fs::path abs = write("cfg/abs.toml", "fingerprint_map = \"/a/b/maps/fp.toml\"\n");
  r = RunConfig::from_toml_file(abs);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->meta.fingerprint_map, fs::path("/a/b/maps/fp.toml"));
}

// A bare file name has no parent, so the loader uses "." as the directory and prefixes it to
// relative paths.
TEST_F(ConfigFile, BareFileNameUsesTheCurrentDirectoryMark) {
  write("run.toml", "fingerprint_map = \"maps/fp.toml\"\n");
  auto r = [&] {
    // Changes the working directory for the lambda's scope only; the result is returned after the
    // previous directory is restored.
    quorvex::testing::ScopedCwd cwd(dir);
    return RunConfig::from_toml_file("run.toml");
  }();
  ASSERT_TRUE(r) << r.error().to_string();
  // The directory is ".", not an empty path or an absolute one.
  EXPECT_EQ(r->config_dir, fs::path("."));
  // The joined path keeps the "./" prefix.
  EXPECT_EQ(r->meta.fingerprint_map, fs::path("./maps/fp.toml"));
}

// A relative file path gives a relative config_dir; it is not made absolute against the working
// directory.
TEST_F(ConfigFile, RelativeFilePathKeepsItsRelativeDirectory) {
  write("cfg/run.toml", "symlink_targets = [\"x\"]\n");
  auto r = [&] {
    quorvex::testing::ScopedCwd cwd(dir);
    return RunConfig::from_toml_file("cfg/run.toml");
  }();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->config_dir, fs::path("cfg"));
  // The relative target becomes "cfg/x", still relative.
  EXPECT_EQ(r->symlink_targets, std::vector<fs::path>{"cfg/x"});
}

// ---- records on the JSON roads ---------------------------------------------

TEST(SettingsJson, LayersPolicyEcho) {
  // Only attribution is set; every optional field is unset.
  eq::layers::Policy only_attribution;
  only_attribution.attribution = true;
  // Every key is written, in declaration order, with null for unset options.
  EXPECT_EQ(json::to_compact(only_attribution),
            R"({"dump":null,"manifest":null,"scope":null,"attribution":true})");
  // Round trip through text gives back an equal record.
  auto back = json::from_text<eq::layers::Policy>(json::to_compact(only_attribution));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, only_attribution);

  eq::layers::Policy scoped;
  // A scope with a range predicate and intersection mode.
  scoped.scope = eq::layers::LayerScope{"id", eq::layers::Predicate::range(1, 2.5), eq::layers::ScopeMode::intersection};
  // The range bounds are written as floats, so the integer 1 appears as 1.0.
  EXPECT_EQ(json::to_compact(scoped),
            R"({"dump":null,"manifest":null,"scope":{"layer":"id","predicate":{"kind":"range","min":1.0,"max":2.5},)"
            R"("mode":"intersection"},"attribution":false})");
  // The same round trip through a value, without text.
  back = json::from_value<eq::layers::Policy>(json::to_value(scoped));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, scoped);
}

// Predicates and selections write `kind` first and then their own fields; a named_layer selection
// also writes null manifest and dump. Reading accepts `kind` after the other fields.
TEST(SettingsJson, PredicatesAndSelections) {
  EXPECT_EQ(json::to_compact(eq::layers::Predicate::labels("car*")), R"({"kind":"labels","pattern":"car*"})");
  EXPECT_EQ(json::to_compact(eq::layers::Predicate::ids({3, 7})), R"({"kind":"ids","values":[3,7]})");
  EXPECT_EQ(json::to_compact(eq::layers::Predicate::mask()), R"({"kind":"mask"})");
  EXPECT_EQ(json::to_compact(eq::effect::Selection::named_layer("l", eq::layers::Predicate::mask())),
            R"({"kind":"named_layer","name":"l","predicate":{"kind":"mask"},"manifest":null,"dump":null})");
  // Boxes are written as arrays of four integers.
  EXPECT_EQ(json::to_compact(eq::effect::Selection::box_list({{1, 2, 3, 4}})), R"({"kind":"boxes","boxes":[[1,2,3,4]]})");

  // "kind" may come last; a missing manifest and dump read as none.
  auto s = json::from_text<eq::effect::Selection>(R"({"name":"l","predicate":{"kind":"mask"},"kind":"named_layer"})");
  // The message is shown if this read fails.
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(*s, eq::effect::Selection::named_layer("l", eq::layers::Predicate::mask()));

  // A repeated `kind` key is refused, not resolved by taking the last one.
  auto dup = json::from_text<eq::effect::Selection>(R"({"kind":"mask","kind":"mask","image":"m"})");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().to_string().starts_with("duplicate field `kind`")) << dup.error().to_string();
  // A null image is refused as a wrong type; null does not stand for "no image".
  auto null_name = json::from_text<eq::effect::Selection>(R"({"kind":"mask","image":null})");
  ASSERT_FALSE(null_name);
  EXPECT_TRUE(null_name.error().to_string().starts_with("invalid type: null, expected a string"));
}

// A selection tag may be an integer variant index only when nested in a background; index 2 picks
// boxes, the third of named_layer, mask, boxes, layer. Index 7 is out of the range 0 to 3, and a
// standalone selection refuses an integer tag.
TEST(SettingsJson, SelectionTagIndexOnlyInsideABackground) {
  auto in_background = json::from_text<eq::spatial::Background>(
      R"({"kind":"selection","selection":{"kind":2,"boxes":[[0,0,1,1]]}})");
  ASSERT_TRUE(in_background) << in_background.error().to_string();
  EXPECT_EQ(in_background->selection, eq::effect::Selection::box_list({{0, 0, 1, 1}}));
  auto out_of_range = json::from_text<eq::spatial::Background>(R"({"kind":"selection","selection":{"kind":7}})");
  ASSERT_FALSE(out_of_range);
  EXPECT_TRUE(out_of_range.error().to_string().starts_with("invalid value: integer `7`, expected variant index 0 <= i < 4"))
      << out_of_range.error().to_string();
  // The same integer tag on a selection outside a background is refused as a wrong type.
  auto alone = json::from_text<eq::effect::Selection>(R"({"kind":2,"boxes":[]})");
  ASSERT_FALSE(alone);
  EXPECT_TRUE(alone.error().to_string().starts_with("invalid type: integer `2`")) << alone.error().to_string();
}

// A RequiredEffect is always written with all six keys, defaults included, and reads back equal. A
// seven-element array and a null glob are both refused.
TEST(SettingsJson, RequiredEffectWritesAllSixKeys) {
  // Only name and selection are set; the other four keys take their defaults.
  eq::effect::RequiredEffect e;
  e.name = "logo";
  e.selection = eq::effect::Selection::mask("m.png");
  EXPECT_EQ(json::to_compact(e),
            R"({"name":"logo","glob":"**","selection":{"kind":"mask","image":"m.png"},"min_pixels":1,)"
            R"("min_fraction":0.0,"sides":"both"})");
  auto back = json::from_text<eq::effect::RequiredEffect>(json::to_compact(e));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
  // A seven-element positional array is refused in JSON.
  auto long_array = json::from_text<eq::effect::RequiredEffect>(
      R"(["a","**",{"kind":"mask","image":"m"},1,0.0,"both","extra"])");
  EXPECT_FALSE(long_array);
  // A null glob is refused instead of falling back to "**".
  auto null_glob = json::from_text<eq::effect::RequiredEffect>(R"({"name":"a","glob":null,"selection":{"kind":"mask","image":"m"}})");
  EXPECT_FALSE(null_glob);
}

// Missing spatial fields take their defaults, and a null background reads as none. The written
// form starts with version, scales and tile size, and ends with background, decide and
// gallery_top. An unknown field is refused.
TEST(SettingsJson, SpatialPolicyFillsDefaults) {
  // Only tile_size and a null background are given.
  auto p = json::from_text<eq::spatial::Policy>(R"({"tile_size":16,"background":null})");
  ASSERT_TRUE(p) << p.error().to_string();
  eq::spatial::Policy expected;
  expected.tile_size = 16;
  EXPECT_EQ(*p, expected);
  const std::string text = json::to_compact(expected);
  // Defaults as written: version "spatial-1", scales [2,4,8], ssimulacra2 false.
  EXPECT_TRUE(text.starts_with(R"({"version":"spatial-1","scales":[2,4,8],"tile_size":16,"ssimulacra2":false,)"));
  // gallery_top defaults to 5 and is the last key written.
  EXPECT_NE(text.find(R"("background":null,"decide":false,"gallery_top":5})"), std::string::npos);
  // An unknown key such as `tiles` fails the read.
  EXPECT_FALSE(json::from_text<eq::spatial::Policy>(R"({"tiles":1})"));
}

// Missing before and after read as unset and are written as null, and null reads back as unset. A
// positional JSON array must have exactly four elements, while the TOML loader above accepts five.
TEST(SettingsJson, DeclaredChangeRoundTrip) {
  auto c = json::from_text<meta::DeclaredChange>(R"({"key":"a.b","reason":"r"})");
  ASSERT_TRUE(c);
  // Both optionals are unset.
  EXPECT_FALSE(c->before || c->after);
  EXPECT_EQ(json::to_compact(*c), R"({"key":"a.b","reason":"r","before":null,"after":null})");
  auto again = json::from_text<meta::DeclaredChange>(json::to_compact(*c));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *c);
  // Three elements are refused.
  EXPECT_FALSE(json::from_text<meta::DeclaredChange>(R"(["a","r",null])"));
  // Five elements are refused here, unlike the TOML path.
  EXPECT_FALSE(json::from_text<meta::DeclaredChange>(R"(["a","r",null,null,null])"));
  auto arr = json::from_text<meta::DeclaredChange>(R"(["a","r",1,null])");
  ASSERT_TRUE(arr);
  // The third element sets before.
  EXPECT_EQ(arr->before, json::Value(1));
  // A null fourth element leaves after unset.
  EXPECT_FALSE(arr->after);
}

}  // namespace

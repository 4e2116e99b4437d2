// Arm path validation and enforcement: loading arm paths, per-image checks
// of two directories, their merge, identity diagnostics, and the compare run
// that requires valid arms.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "arms/records.hpp"
#include "arms/validate.hpp"
#include "config.hpp"
#include "meta/meta_settings.hpp"
#include "paths.hpp"
#include "run_support.hpp"

namespace quorvex::arms {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// Name of the arm-wide record file, and the suffix of each image's own record: "shot.png" pairs
// with "shot.quorvex-meta.json".
constexpr std::string_view kMeta = "quorvex-meta.json";
// A record with identity keys (producer.build, inputs.identity) and a reached readiness criterion.
// Writing it to both arms gives no difference and no missing-identity diagnostic.
constexpr std::string_view kValidRecord =
    R"({"fingerprint":{"schema":"quorvex-arm-fingerprint.v1"},"producer":{"binary":"qb","build":{"v":"1"}},)"
    R"("inputs":{"identity":"id"},"run":{"mode":"fast","session":"s1","env":{"os":"linux"},)"
    R"("readiness":[{"criterion":{"name":"warm","parameters":{}},"reached":true,"observed":1}]}})";

// Flattens each offending finding to "key:reason" so a whole list is checked in one comparison.
// For directory arms the key carries the image's relative path, as in "sub/b.png:run.mode".
std::vector<std::string> offending_keys(const ArmCheck& c) {
  std::vector<std::string> out;
  for (const auto& f : c.offending) out.push_back(f.key + ":" + f.reason);
  return out;
}

// Turns on require_valid_arms; with plain_config alone, enforce returns success without checking
// anything (see Enforce.OnlyWhenRequired).
config::RunConfig arms_config() {
  config::RunConfig c = testing::plain_config();
  c.meta.require_valid_arms = true;
  return c;
}

// Two sibling arm directories under one temporary folder. both() writes identical text to each, so
// only the one-sided writes in a test can make the arms differ.
struct Arms {
  TempDir tmp;
  fs::path b = tmp / "b";
  fs::path c = tmp / "c";
  Arms() {
    fs::create_directories(b);
    fs::create_directories(c);
  }
  void both(const fs::path& rel, std::string_view text) {
    write_text(b / rel, std::string(text));
    write_text(c / rel, std::string(text));
  }
};

// A record file loads as-is, but a directory or an image loads layered records. A directory layers
// the arm-wide record with the "__arm__." record. An image layers the arm-wide record with its own
// sidecar, and the sidecar's session "shot" replaces any other.
TEST(LoadWithLimit, PathForms) {
  Arms a;
  write_text(a.b / "rec.json", R"({"run":{"mode":"x"}})");
  write_text(a.b / "shot.JSON", "not json at all");
  write_text(a.b / std::string(kMeta), R"({"run":{"mode":"arm"}})");
  write_text(a.b / ("__arm__." + std::string(kMeta)), R"({"run":{"session":"s"}})");
  write_text(a.b / ("shot." + std::string(kMeta)), R"({"run":{"session":"shot"}})");

  struct Case {
    std::string what;
    fs::path path;
    // Keys are flattened to dotted paths, so {"run":{"mode":"x"}} becomes "run.mode":"x".
    std::string fingerprint;  // compact object of the keys
  };
  // A missing record file still loads successfully, as a single empty-keyed entry. "shot.JSON" is
  // treated as an image because the extension check is case-sensitive, so it resolves through the
  // same "shot." sidecar as shot.png.
  const Case cases[] = {
      {"a record file", a.b / "rec.json", R"({"run.mode":"x"})"},
      {"a missing record file", a.b / "none.json", R"({"":{}})"},
      {"a directory", a.b, R"({"run.mode":"arm","run.session":"s"})"},
      {"an image", a.b / "shot.png", R"({"run.mode":"arm","run.session":"shot"})"},
      {"an upper-case JSON extension is an image", a.b / "shot.JSON", R"({"run.mode":"arm","run.session":"shot"})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto fp = load_with_limit(k.path, kMeta, nullptr, kDefaultRecordBytes);
    ASSERT_TRUE(fp) << fp.error().to_string();
    json::Value o = json::Value::object();
    // Rebuilds an object from the loaded key/value pairs so the comparison is one compact string.
    for (const auto& [key, v] : *fp) o.insert(key, v);
    EXPECT_EQ(json::write_compact(o), k.fingerprint);
  }

  // The link points at a valid regular file, yet it is refused: the record path itself must not be
  // a symlink.
  fs::create_symlink(a.b / "rec.json", a.b / "link.json");
  auto link = load_with_limit(a.b / "link.json", kMeta, nullptr, kDefaultRecordBytes);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().to_string(), fmt::format("invalid configuration: fingerprint record {} must be a regular "
                                                  "file without symlinks",
                                                  (a.b / "link.json").string()));
  // A zero limit fails with exactly the error validate_record_limit gives for zero.
  auto limit = load_with_limit(a.b / "rec.json", kMeta, nullptr, 0);
  ASSERT_FALSE(limit);
  EXPECT_EQ(limit.error(), meta::validate_record_limit(0).error());
}

// a.png matches on both sides. sub/b.png differs because c's sidecar sets mode "slow" against
// "fast". only.png exists only in b, and its sidecar's session "s9" differs from c's arm-wide
// "s1". Findings come sorted by image path.
TEST(ValidatePaths, DirectoriesImageByImage) {
  Arms a;
  a.both(kMeta, kValidRecord);
  a.both("a.png", "x");
  a.both("sub/b.png", "x");
  write_text(a.c / "sub" / ("b." + std::string(kMeta)), R"({"run":{"mode":"slow"}})");
  write_text(a.b / "only.png", "x");
  write_text(a.b / ("only." + std::string(kMeta)), R"({"run":{"session":"s9"}})");

  auto check = validate_paths(a.b, a.c, arms_config());
  ASSERT_TRUE(check) << check.error().to_string();
  EXPECT_EQ(offending_keys(*check),
            (std::vector<std::string>{"only.png:run.session:difference", "sub/b.png:run.mode:difference"}));
  // Any uncovered difference yields exit code 3 and an InvalidComparison result. No diagnostics
  // appear because both arms carry identity keys.
  EXPECT_EQ(check->exit_code, 3);
  EXPECT_EQ(check->result, ComparisonResult::InvalidComparison);
  EXPECT_TRUE(check->diagnostics.empty());

  // Ignored and unselected images leave them out; the varied key is covered.
  config::RunConfig cfg = arms_config();
  // Ignoring only.png drops its session finding. The intended name "mode" then moves sub/b.png's
  // run.mode from offending to covered_by_vary, which brings the exit code to 0.
  cfg.ignore = {"only.png"};
  cfg.meta.intended = {"mode"};
  auto covered = validate_paths(a.b, a.c, cfg);
  ASSERT_TRUE(covered) << covered.error().to_string();
  EXPECT_EQ(covered->exit_code, 0);
  ASSERT_EQ(covered->covered_by_vary.size(), 1u);
  EXPECT_EQ(covered->covered_by_vary[0].key, "sub/b.png:run.mode");

  // A selection glob that matches no image compares nothing, so nothing is offending or covered.
  cfg.entries = {"nothing*"};
  auto whole = validate_paths(a.b, a.c, cfg);
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(whole->exit_code, 0);
  EXPECT_TRUE(whole->covered_by_vary.empty());

  // A malformed glob fails the whole validation as a configuration error; it is not treated as
  // matching nothing.
  cfg.entries = {"[bad"};
  auto bad = validate_paths(a.b, a.c, cfg);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("invalid configuration: invalid glob")) << bad.error().to_string();
}

// Both images differ on run.session (c's sidecars say "s2", the shared record "s1"), so the same
// key appears once per image with its prefix. The mapped inputs.model is absent in both arms,
// which the map allows, so it is reported once without an image prefix.
TEST(ValidatePaths, MergedListsAreOrderedAndDeduplicated) {
  Arms a;
  a.both(kMeta, kValidRecord);
  for (const char* name : {"x.png", "y.png"}) a.both(name, "x");
  write_text(a.c / ("x." + std::string(kMeta)), R"({"run":{"session":"s2"}})");
  write_text(a.c / ("y." + std::string(kMeta)), R"({"run":{"session":"s2"}})");
  write_text(a.tmp / "map.toml", "[fields.\"inputs.model\"]\npath = \"model\"\nabsent = \"value\"\n"
                                 "[fields.\"run.session\"]\npath = \"run.session\"\n");
  config::RunConfig cfg = arms_config();
  cfg.meta.fingerprint_map = a.tmp / "map.toml";
  auto check = validate_paths(a.b, a.c, cfg);
  ASSERT_TRUE(check) << check.error().to_string();
  // The same offending key in two images stands twice; equal absent fields once.
  EXPECT_EQ(offending_keys(*check),
            (std::vector<std::string>{"x.png:run.session:difference", "y.png:run.session:difference"}));
  ASSERT_EQ(check->absent_fields.size(), 1u);
  EXPECT_EQ(check->absent_fields[0].key, "inputs.model");
  EXPECT_EQ(check->absent_fields[0].reason, "equal_absent");
  // Keys found in records but not named by the map are counted and listed. The shared record
  // supplies several such keys, for example the producer fields.
  EXPECT_EQ(check->unmapped.count, check->unmapped.keys.size());
  EXPECT_FALSE(check->unmapped.keys.empty());
}

// The record is far longer than the map's 10-byte limit.
TEST(ValidatePaths, RecordLimit) {
  Arms a;
  write_text(a.tmp / "map.toml", "max_record_bytes = 10\n");
  a.both(kMeta, kValidRecord);
  config::RunConfig cfg = arms_config();
  cfg.meta.fingerprint_map = a.tmp / "map.toml";
  // An explicit zero in the configuration is rejected by range before the map's limit is
  // considered.
  cfg.meta.max_record_bytes = 0;
  auto zero = validate_paths(a.b, a.c, cfg);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(),
            "invalid configuration: max_record_bytes must be in 1..=67108864 bytes (hard ceiling)");
  // The map's limit applies when the configuration gives none.
  cfg.meta.max_record_bytes.reset();
  auto small = validate_paths(a.b, a.c, cfg);
  ASSERT_FALSE(small);
  EXPECT_NE(small.error().to_string().find("limit 10 bytes"), std::string::npos) << small.error().to_string();
  // An explicit configuration limit of 1 MiB overrides the map's 10 bytes, so the same record now
  // loads.
  cfg.meta.max_record_bytes = 1 << 20;
  EXPECT_TRUE(validate_paths(a.b, a.c, cfg));
}

// With only run.mode in the records, neither arm has an identity key, so each arm gets one
// diagnostic: b first, then c.
TEST(ValidatePaths, IdentityDiagnostics) {
  Arms a;
  a.both(kMeta, R"({"run":{"mode":"fast"}})");
  a.both("a.png", "x");
  a.both("d/e.png", "x");
  auto check = validate_paths(a.b, a.c, arms_config());
  ASSERT_TRUE(check) << check.error().to_string();
  // The list is sorted. It names each image's sidecar and the arm-wide record of each image's
  // folder, with the root one ("quorvex-meta.json") named once.
  const std::string looked = "a.quorvex-meta.json, d/e.quorvex-meta.json, d/quorvex-meta.json, quorvex-meta.json";
  const std::string tail = R"(. Use --fingerprint-map FILE with record_files = ["capture.json", "cost-card.json"] )"
                           "or --meta-name NAME to select the run record.";
  ASSERT_EQ(check->diagnostics.size(), 2u);
  EXPECT_EQ(check->diagnostics[0],
            fmt::format("No fingerprint identity found in arm {}. Looked at: {}{}", paths::portable(a.b), looked, tail));
  EXPECT_EQ(check->diagnostics[1],
            fmt::format("No fingerprint identity found in arm {}. Looked at: {}{}", paths::portable(a.c), looked, tail));

  // An identity key in any image's records silences the diagnostic of that arm.
  write_text(a.b / "d" / std::string(kMeta), R"({"producer":{"build":{"v":1}}})");
  auto one = validate_paths(a.b, a.c, arms_config());
  ASSERT_TRUE(one);
  ASSERT_EQ(one->diagnostics.size(), 1u);
  EXPECT_TRUE(one->diagnostics[0].find(paths::portable(a.c)) != std::string::npos);

  // A map's record files and referenced files are named as looked at.
  write_text(a.tmp / "map.json", R"({"record_files":["capture.json"],)"
                                 R"("fields":{"run.mode":{"file":"cost-card.json","path":"mode"}}})");
  config::RunConfig mapped = arms_config();
  mapped.meta.fingerprint_map = a.tmp / "map.json";
  auto with_map = validate_paths(a.b, a.c, mapped);
  ASSERT_TRUE(with_map) << with_map.error().to_string();
  ASSERT_EQ(with_map->diagnostics.size(), 1u);
  EXPECT_NE(with_map->diagnostics[0].find("Looked at: a.quorvex-meta.json, capture.json, cost-card.json, d/e."),
            std::string::npos)
      << with_map->diagnostics[0];

  // Two files as arms never get the diagnostic.
  auto files = validate_paths(a.b / "a.png", a.c / "a.png", arms_config());
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->diagnostics.empty());
}

TEST(ValidatePaths, DiagnosticListsAtMost64Names) {
  Arms a;
  // 69 per-image sidecars and the meta name: 70 names.
  for (int i = 0; i < 69; ++i) a.both(fmt::format("i{:02}.png", i), "x");
  auto check = validate_paths(a.b, a.c, arms_config());
  ASSERT_TRUE(check) << check.error().to_string();
  ASSERT_EQ(check->diagnostics.size(), 2u);
  const std::string& d = check->diagnostics[0];
  EXPECT_NE(d.find("i63.quorvex-meta.json, 6 additional files. Use"), std::string::npos) << d;
  EXPECT_EQ(d.find("i64."), std::string::npos);
}

TEST(Enforce, OnlyWhenRequired) {
  Arms a;
  config::RunConfig off = testing::plain_config();
  // Paths that do not exist still pass, since no check runs when validation is not required.
  EXPECT_TRUE(enforce(a.tmp / "nowhere", a.tmp / "nothing", off));

  a.both(kMeta, kValidRecord);
  a.both("a.png", "x");
  EXPECT_TRUE(enforce(a.b / "a.png", a.c / "a.png", arms_config()));

  // c's sidecar changes run.mode. File arms give unprefixed keys, and the refusal carries the full
  // ArmCheck with exit code 3.
  write_text(a.c / ("a." + std::string(kMeta)), R"({"run":{"mode":"slow"}})");
  auto refused = enforce(a.b / "a.png", a.c / "a.png", arms_config());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), error::Kind::ArmIdentityRefused);
  EXPECT_EQ(refused.error().to_string(), "invalid_comparison: arm identity validation refused a verdict");
  ASSERT_NE(refused.error().arm_check(), nullptr);
  EXPECT_EQ(refused.error().arm_check()->exit_code, 3);
  EXPECT_EQ(offending_keys(*refused.error().arm_check()), std::vector<std::string>{"run.mode:difference"});
}

TEST(RunWithValidArms, RefusesAMismatchedPairAndRecordsAValidCheck) {
  Arms a;
  const auto grey = testing::solid_png(4, 4, {90, 90, 90, 255});
  testing::write_bytes(a.b / "shot.png", grey);
  testing::write_bytes(a.c / "shot.png", grey);
  a.both(kMeta, kValidRecord);
  write_text(a.c / ("shot." + std::string(kMeta)), R"({"inputs":{"identity":"other"}})");

  // The refusal happens before any output is written, so the output folder is never created.
  auto refused = testing::run_captured(a.b, a.c, a.tmp / "out", arms_config());
  ASSERT_FALSE(refused.report);
  EXPECT_EQ(refused.report.error().to_string(), "invalid_comparison: arm identity validation refused a verdict");
  ASSERT_NE(refused.report.error().arm_check(), nullptr);
  EXPECT_EQ(offending_keys(*refused.report.error().arm_check()),
            std::vector<std::string>{"shot.png:inputs.identity:difference"});
  EXPECT_FALSE(fs::exists(a.tmp / "out"));

  // Without the conflicting sidecar the run succeeds and stores the check in the report's
  // configuration. It reads back as an ArmCheck with its schema name and exit code 0.
  fs::remove(a.c / ("shot." + std::string(kMeta)));
  auto ok = testing::run_captured(a.b, a.c, a.tmp / "out", arms_config());
  ASSERT_TRUE(ok.report) << ok.report.error().to_string();
  ASSERT_TRUE(ok.report->config.meta.arm_validation);
  auto stored = json::from_value<ArmCheck>(quorvex::json::to_value(*ok.report->config.meta.arm_validation));
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_EQ(stored->exit_code, 0);
  EXPECT_EQ(stored->schema, "quorvex-arms-check.v1");

  // Without require_valid_arms no check is recorded.
  auto plain = testing::run_captured(a.b, a.c, a.tmp / "out2", testing::plain_config());
  ASSERT_TRUE(plain.report);
  EXPECT_FALSE(plain.report->config.meta.arm_validation);
}

}  // namespace
}  // namespace quorvex::arms

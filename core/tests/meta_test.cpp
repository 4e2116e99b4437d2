// Capture metadata: sidecar loading, difference rules, the check of a pair,
// capture evidence and the capture validity record.
#include "meta/meta.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.hpp"

namespace quorvex::meta {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// Name of the folder sidecar; the sidecar of one image is "<stem>.quorvex-meta.json" next to it.
constexpr std::string_view kMeta = "quorvex-meta.json";

// Builds a checker from the options and reports a construction error as a non-fatal test failure.
MetaChecker checker_of(const MetaOptions& options) {
  auto c = options.checker();
  EXPECT_TRUE(c) << c.error().to_string();
  return *c;
}

MetaChecker default_checker() { return checker_of(MetaOptions{}); }

// The parsed value is sorted, so object members compare in a fixed order; text that fails to parse
// gives a default Value.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? json::sorted(*v) : json::Value();
}

// insert_or_assign lets a later member with the same key replace an earlier one.
MetaMap map_of(std::string_view object) {
  MetaMap m;
  const json::Value parsed = parse(object);
  for (const auto& member : parsed.as_object()) m.insert_or_assign(member.key, member.value);
  return m;
}

// Writes the map's members in its own iteration order as one compact JSON object, so loaded
// results compare as plain strings.
std::string text_of(const MetaMap& m) {
  json::Value o = json::Value::object();
  for (const auto& [k, v] : m) o.insert(k, v);
  return json::write_compact(o);
}

// before and after default to no value, which the JSON form writes as null.
DeclaredChange change(std::string key, std::string reason, std::optional<json::Value> before = std::nullopt,
                      std::optional<json::Value> after = std::nullopt) {
  DeclaredChange c;
  c.key = std::move(key);
  c.reason = std::move(reason);
  c.before = std::move(before);
  c.after = std::move(after);
  return c;
}

// The loaded map as text, or "absent", or "error: ...".
std::string loaded(const MetaChecker& c, const fs::path& root, std::string_view image) {
  // load gives an error text, no map when no metadata is found, or the merged map.
  auto r = load(c, root, image);
  if (!r) return "error: " + r.error();
  if (!*r) return "absent";
  return text_of(**r);
}

// ---- settings echo ---------------------------------------------------------------------------

TEST(Settings, SnapshotOfTheChecker) {
  // The default checker echoes the built-in list of ten ignore patterns and turns nothing on.
  const report::MetaSettings defaults = settings(default_checker());
  EXPECT_FALSE(defaults.arm_validation);
  EXPECT_EQ(defaults.name, "quorvex-meta.json");
  EXPECT_FALSE(defaults.required);
  EXPECT_FALSE(defaults.require_valid_arms);
  EXPECT_EQ(defaults.ignored, (std::vector<std::string>{"*timestamp*", "*_ms", "*.ms", "timing.*", "*duration*",
                                                         "*elapsed*", "run.id", "*.started_at", "*.finished_at",
                                                         "generated_at*"}));
  EXPECT_TRUE(defaults.allow_unreached.empty() && defaults.arm_ignore.empty() && defaults.intended.empty() &&
              defaults.required_keys.empty() && defaults.changes.empty() && defaults.declared.empty());

  // With require_valid_arms the built-in list is dropped: ignored is exactly arm_ignore, and
  // required becomes true.
  MetaOptions arms;
  arms.require_valid_arms = true;
  arms.arm_ignore = {"host"};
  arms.allow_unreached = {"warm"};
  const report::MetaSettings with_arms = settings(checker_of(arms));
  EXPECT_TRUE(with_arms.required);
  EXPECT_EQ(with_arms.ignored, std::vector<std::string>{"host"});
  EXPECT_EQ(with_arms.allow_unreached, std::vector<std::string>{"warm"});

  // required_keys switch to a fixed list of capture fields, with arm_ignore appended after it;
  // "timing.gpu_ms" appears twice because duplicates are kept.
  MetaOptions proof;
  proof.required_keys = {"build"};
  proof.arm_ignore = {"timing.gpu_ms"};
  proof.meta_name = "m.json";
  proof.intended = {"gpu"};
  proof.changes = {change("build", "bump", std::nullopt, json::Value("2"))};
  const report::MetaSettings with_proof = settings(checker_of(proof));
  EXPECT_TRUE(with_proof.required);
  EXPECT_EQ(with_proof.ignored, (std::vector<std::string>{"run.id", "generated_at_unix", "capture.timestamp",
                                                           "capture.started_at", "capture.finished_at", "gpu_ms",
                                                           "frame_ms", "timing.gpu_ms", "timing.frame_ms", "elapsed.s",
                                                           "timing.gpu_ms"}));
  EXPECT_EQ(with_proof.name, "m.json");
  EXPECT_EQ(with_proof.intended, std::vector<std::string>{"gpu"});
  EXPECT_EQ(with_proof.required_keys, std::vector<std::string>{"build"});
  // The echoed changes show a missing before as null, and the arm_validation flag does not appear
  // in the text at all.
  const std::string text = json::to_compact(with_proof);
  EXPECT_NE(text.find(R"("changes":[{"key":"build","reason":"bump","before":null,"after":"2"}])"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("arm_validation"), std::string::npos);
}

// ---- sidecar loading ---------------------------------------------------------------------

TEST(LoadSidecars, MergeAlongThePath) {
  // Sidecars merge from the root down the image's directories and end with the image's own
  // sidecar, with the deeper value winning on each key.
  TempDir d;
  const MetaChecker c = default_checker();
  EXPECT_EQ(loaded(c, d.path(), "a/shot.png"), "absent");

  write_text(d / kMeta, R"({"gpu":"A","driver":"1"})");
  write_text(d / "a" / "shot.quorvex-meta.json", R"({"driver":"2"})");
  // The image's own sidecar overrides the root's driver "1" with "2" and keeps gpu "A".
  EXPECT_EQ(loaded(c, d.path(), "a/shot.png"), R"({"driver":"2","gpu":"A"})");

  write_text(d / "a" / kMeta, R"({"level":"a","driver":"from a"})");
  write_text(d / "a" / "b" / kMeta, R"({"level":"b"})");
  write_text(d / "a" / "b" / "x.y.quorvex-meta.json", R"({"own":true})");
  // a/ overrides driver, a/b sets level, and the image's own "x.y.quorvex-meta.json" adds own; the
  // stem of "x.y.png" is "x.y".
  EXPECT_EQ(loaded(c, d.path(), "a/b/x.y.png"), R"({"driver":"from a","gpu":"A","level":"b","own":true})");
  // A name without a directory has the root sidecar and its own.
  write_text(d / "shot.quorvex-meta.json", R"({"own":1})");
  EXPECT_EQ(loaded(c, d.path(), "shot.png"), R"({"driver":"1","gpu":"A","own":1})");
  // The stem of a name without one is the whole name.
  write_text(d / ".hidden.quorvex-meta.json", R"({"hidden":1})");
  EXPECT_EQ(loaded(c, d.path(), ".hidden"), R"({"driver":"1","gpu":"A","hidden":1})");
}

// An empty object is loaded as "{}", not reported as absent.
TEST(LoadSidecars, EmptyFileObjectStillCountsAsMetadata) {
  TempDir d;
  write_text(d / kMeta, "{}");
  EXPECT_EQ(loaded(default_checker(), d.path(), "x.png"), "{}");
}

// The custom name serves both as the folder sidecar and as the suffix of the image's own sidecar,
// "shot.run.json".
TEST(LoadSidecars, CustomMetaName) {
  TempDir d;
  MetaOptions o;
  o.meta_name = "run.json";
  write_text(d / "run.json", R"({"a":1})");
  write_text(d / "shot.run.json", R"({"b":2})");
  EXPECT_EQ(loaded(checker_of(o), d.path(), "shot.exr"), R"({"a":1,"b":2})");
}

// Shows which nested members become dotted keys: readiness arrays are keyed by criterion name, a
// non-array readiness becomes "malformed", and a duplicate key keeps its last value.
TEST(LoadSidecars, FlatteningOfNestedMembers) {
  const struct {
    const char* sidecar;
    const char* result;
  } cases[] = {
      {R"({"producer":{"build":{"commit":"abc"}}})", R"({"producer.build.commit":"abc"})"},
      {R"({"inputs.files":["a","b"],"run.mode":"x"})", R"({"inputs.files":["a","b"],"run.mode":"x"})"},
      {R"({"inputs":{"list":[1],"empty":{}}})", R"({"inputs.empty":{},"inputs.list":[1]})"},
      {R"({"fingerprint":{"schema":"s","run.mode":"m"}})", R"({"fingerprint.schema":"s","run.mode":"m"})"},
      {R"({"fingerprint.schema":"kept"})", R"({"fingerprint.schema":"kept"})"},
      {R"({"run":{"readiness":[{"criterion":{"name":"warm"},"reached":true}]}})",
       R"({"run.readiness.warm.criterion":{"name":"warm"},"run.readiness.warm.reached":true})"},
      {R"({"run":{"readiness":"soon"}})", R"({"run.readiness.malformed":"soon"})"},
      {R"({"a":null,"b":1.5,"c":true})", R"({"a":null,"b":1.5,"c":true})"},
      {R"({"k":1,"k":2})", R"({"k":2})"},
  };
  for (const auto& c : cases) {
    TempDir d;
    write_text(d / kMeta, c.sidecar);
    EXPECT_EQ(loaded(default_checker(), d.path(), "x.png"), c.result) << c.sidecar;
  }
}

TEST(LoadSidecars, Refusals) {
  // 6 bytes of `{"a":1`, then 1048569 spaces, then `}` make exactly 1048576 bytes; one more space
  // goes over the limit.
  const std::string big(1048576 - 7, ' ');  // {"a":1 + big + } is 1 MiB
  const struct {
    const char* what;
    std::string content;
    std::string error;  // after "{path}: "; empty: read
  } cases[] = {
      {"nested object", R"({"settings":{"a":1}})",
       "key \"settings\" has a nested value (sidecars are flat: string, number, bool or null)"},
      {"nested array", R"({"tags":["a"]})", "key \"tags\" has a nested value (sidecars are flat: string, number, bool or null)"},
      {"array document", "[1]", "not a JSON object"},
      {"empty file", "", "invalid JSON: "},
      {"bad bytes", "{\"a\":\"\xff\"}", "stream did not contain valid UTF-8"},
      {"exactly 1 MiB", R"({"a":1)" + big + "}", ""},
      {"one byte more", R"({"a":1)" + big + " }", "larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    TempDir d;
    // A valid folder sidecar one level up, so a successful case must also show earlier:1 merged
    // in.
    write_text(d / "a" / kMeta, R"({"earlier":1})");
    write_text(d / "a" / "shot.quorvex-meta.json", c.content);
    const std::string result = loaded(default_checker(), d.path(), "a/shot.png");
    if (c.error.empty()) {
      EXPECT_EQ(result, R"({"a":1,"earlier":1})") << c.what;
    } else {
      // A refusal names the image's own sidecar path before the reason.
      EXPECT_TRUE(result.starts_with("error: " + (d / "a" / "shot.quorvex-meta.json").string() + ": " + c.error))
          << c.what << ": " << result;
    }
  }
}

// A symlinked sidecar is an error rather than skipped, while a directory that has the sidecar's
// name is passed over.
TEST(LoadSidecars, LinksAndDirectories) {
  TempDir d;
  write_text(d / "real.json", R"({"a":1})");
  fs::create_symlink(d / "real.json", d / kMeta);
  EXPECT_EQ(loaded(default_checker(), d.path(), "x.png"),
            "error: " + (d / kMeta).string() + ": symlinks are not followed");
  TempDir e;
  fs::create_directory(e / kMeta);
  write_text(e / "x.quorvex-meta.json", R"({"b":2})");
  EXPECT_EQ(loaded(default_checker(), e.path(), "x.png"), R"({"b":2})");
}

TEST(LoadSidecars, AnImageWhoseOwnSidecarNameIsTooLong) {
  // 250 bytes of image name: "<stem>.quorvex-meta.json" cannot exist, so it is
  // absent and the folder's own sidecar still applies.
  TempDir d;
  // 246 + 4 = 250 bytes; adding ".quorvex-meta.json" in place of ".png" gives a 264-byte name.
  const std::string image = std::string(246, 'a') + ".png";
  EXPECT_EQ(loaded(default_checker(), d.path(), image), "absent");
  write_text(d / kMeta, R"({"gpu":"A"})");
  EXPECT_EQ(loaded(default_checker(), d.path(), image), R"({"gpu":"A"})");
  MetaOptions o;
  write_text(d / "map.toml", "compare = \"mapped_only\"\n[fields.\"run.mode\"]\npath = \"mode\"\n");
  o.fingerprint_map = d / "map.toml";
  // Under a mapped_only map the folder sidecar lacks "mode", so only the schema marker remains.
  EXPECT_EQ(loaded(checker_of(o), d.path(), image), R"({"fingerprint.schema":"quorvex-arm-fingerprint.v1"})");
}

// The map renames "mode" and "seed"; "inputs.seed" is listed as an outcome and stays out of the
// loaded map, and the unmapped "host" is dropped.
TEST(LoadSidecars, ThroughAFingerprintMap) {
  TempDir d;
  write_text(d / "map.toml",
             "compare = \"mapped_only\"\noutcomes = [\"inputs.seed\"]\n"
             "[fields.\"run.mode\"]\npath = \"mode\"\n[fields.\"inputs.seed\"]\npath = \"seed\"\n");
  write_text(d / "arm" / kMeta, R"({"mode":"fast","seed":4,"host":"h"})");
  MetaOptions o;
  o.fingerprint_map = d / "map.toml";
  const MetaChecker c = checker_of(o);
  EXPECT_EQ(loaded(c, d / "arm", "x.png"), R"({"fingerprint.schema":"quorvex-arm-fingerprint.v1","run.mode":"fast"})");
  // No record, or only empty ones: the side is absent, as without a map.
  EXPECT_EQ(loaded(c, d / "empty", "x.png"), "absent");
  write_text(d / "blank" / kMeta, "{}");
  EXPECT_EQ(loaded(c, d / "blank", "x.png"), "absent");

  // A four-byte record limit is too small for the arm's record and fails as a configuration error.
  o.max_record_bytes = 4;
  EXPECT_TRUE(loaded(checker_of(o), d / "arm", "x.png").starts_with("error: invalid configuration: fingerprint record "));

  // A missing map file is reported when reading it, with the system's error text.
  o.fingerprint_map = d / "none.toml";
  o.max_record_bytes.reset();
  EXPECT_EQ(loaded(checker_of(o), d / "arm", "x.png"),
            "error: reading " + (d / "none.toml").string() + ": No such file or directory");
}

// ---- difference rules ------------------------------------------------------------------------

TEST(Render, DisplayTexts) {
  const struct {
    const char* json;
    const char* text;
  } cases[] = {
      {R"("plain \"q\"")", "plain \"q\""}, {"true", "true"},       {"null", "null"},        {"1.5", "1.5"},
      {"1.0", "1.0"},                      {"[1,2]", "[1,2]"},     {R"(["a"])", R"(["a"])"}, {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {"-3", "-3"},
  };
  // Strings show without quotes, floats keep ".0", and objects appear sorted because parse sorts
  // them.
  for (const auto& c : cases) EXPECT_EQ(render(parse(c.json)), c.text) << c.json;
}

struct Split {
  std::vector<std::string> counted, ignored;
};

// Keeps only the keys of each counted and ignored entry, in the order diff_split gives them.
Split split_keys(const MetaChecker& c, const MetaMap* b, const MetaMap* m) {
  Split s;
  auto d = diff_split(c, b, m);
  for (const auto& e : d.counted) s.counted.push_back(e.key);
  for (const auto& e : d.ignored) s.ignored.push_back(e.key);
  return s;
}

TEST(DiffSplit, EntriesAndAbsentSides) {
  const MetaChecker c = default_checker();
  const MetaMap b = map_of(R"({"a":1,"same":"x","on":"on"})");
  const MetaMap m = map_of(R"({"a":1.0,"same":"x","on":true,"only":"c"})");
  const auto d = diff_split(c, &b, &m);
  // 1 against 1.0 and "on" against true count as differences because their rendered texts differ;
  // a key present on one side only shows "<absent>" on the other.
  EXPECT_EQ(d.counted, (std::vector<report::MetaDiff>{{"a", "1", "1.0"}, {"on", "on", "true"}, {"only", "<absent>", "c"}}));
  EXPECT_TRUE(d.ignored.empty());
  // With no baseline every capture key is counted against "<absent>"; with neither side present
  // nothing is counted.
  const auto no_baseline = diff_split(c, nullptr, &m);
  ASSERT_EQ(no_baseline.counted.size(), 4u);
  EXPECT_EQ(no_baseline.counted[0], (report::MetaDiff{"a", "<absent>", "1.0"}));
  EXPECT_TRUE(diff_split(c, nullptr, nullptr).counted.empty());
}

TEST(DiffSplit, Classification) {
  const auto with = [](auto edit) {
    MetaOptions o;
    edit(o);
    return checker_of(o);
  };
  const MetaChecker defaults = default_checker();
  const MetaChecker proof = with([](MetaOptions& o) { o.required_keys = {"build"}; });
  const MetaChecker producer_ignored = with([](MetaOptions& o) { o.arm_ignore = {"producer.*"}; });
  const MetaChecker arms = with([](MetaOptions& o) {
    o.require_valid_arms = true;
    o.arm_ignore = {"host"};
  });
  const struct {
    const char* what;
    const MetaChecker* checker;
    const char* key;
    bool ignored;
  } cases[] = {
      {"timestamp pattern", &defaults, "capture.timestamp", true},
      {"timing pattern", &defaults, "timing.gpu_ms", true},
      {"protected despite *timestamp*", &defaults, "Producer.Build_Timestamp", false},
      {"patterns ignore case", &defaults, "RUN.ID", true},
      {"run.env protects run.environment", &defaults, "run.environment_ms", false},
      {"other keys count", &defaults, "build", false},
      {"capture proof lists exact fields", &proof, "render_ms", false},
      {"capture proof field", &proof, "gpu_ms", true},
      {"user ignore beats protection", &producer_ignored, "producer.host", true},
      {"arm_ignore by key rule", &arms, "machine.host", true},
      {"no built-in list with valid arms", &arms, "run.id", false},
  };
  for (const auto& c : cases) {
    // Doubled braces are literal braces in fmt, so this yields {"key":1}.
    const MetaMap b = map_of(fmt::format(R"({{"{}":1}})", c.key));
    const MetaMap m = map_of(fmt::format(R"({{"{}":2}})", c.key));
    const Split s = split_keys(*c.checker, &b, &m);
    EXPECT_EQ(s.ignored.size(), c.ignored ? 1u : 0u) << c.what;
    EXPECT_EQ(s.counted.size(), c.ignored ? 0u : 1u) << c.what;
  }
}

TEST(Declared, KeysPatternsIntendedAndChanges) {
  MetaOptions o;
  o.intended = {"gpu"};
  o.declared = {"exact.key", "pat.*"};
  o.changes = {change("build", "bump")};
  const MetaChecker c = checker_of(o);
  const struct {
    const char* key;
    bool declared;
  } cases[] = {
      {"gpu", true},          {"run.gpu", true},     {"gpu.name", true}, {"exact.key", true},
      {"exact.key.x", false}, {"pat.anything", true}, {"build", true},    {"build.x", false},
      {"bui", false},
  };
  for (const auto& k : cases) EXPECT_EQ(is_declared(c, k.key), k.declared) << k.key;
  const std::vector<report::MetaDiff> entries{{"build.x", "", ""}, {"gpu", "", ""}, {"zeta", "", ""}};
  // Violations are the entries whose keys are not declared, kept in their given order.
  EXPECT_EQ(violations(c, entries), (std::vector<std::string>{"build.x", "zeta"}));
}

// ---- the check of a pair ----------------------------------------------------------------------

// Baseline and capture roots with one image "shot.png" each.
struct Pair {
  TempDir dir;
  fs::path base = dir / "base";
  fs::path cap = dir / "cap";
  // An empty string writes no sidecar for that side.
  Pair(std::string_view baseline_sidecar, std::string_view capture_sidecar) {
    fs::create_directories(base);
    fs::create_directories(cap);
    if (!baseline_sidecar.empty()) write_text(base / kMeta, std::string(baseline_sidecar));
    if (!capture_sidecar.empty()) write_text(cap / kMeta, std::string(capture_sidecar));
  }
  // Checks the same image name under both roots.
  std::expected<MetaOutcome, std::string> check(const MetaChecker& c) const {
    return check_named(c, base, "shot.png", cap, "shot.png");
  }
};

// Applies an edit to default options, so each table row states only what it changes.
MetaOptions options(auto edit) {
  MetaOptions o;
  edit(o);
  return o;
}

TEST(CheckNamed, Verdicts) {
  const std::string undeclared_build =
      "metadata differs on undeclared keys: build; use --declare KEY for an intentional change or "
      "--require-matching-meta to reject it";
  const std::string required_build =
      "configuration differs on undeclared keys: build (declare them with --declare to accept)";
  const struct {
    const char* what;
    const char* baseline;
    const char* capture;
    MetaOptions options;
    Validity status;
    std::vector<std::string> reasons;
  } cases[] = {
      {"same single key", R"({"build":"1"})", R"({"build":"1"})", MetaOptions{}, Validity::Valid, {}},
      {"one undeclared difference", R"({"build":"1"})", R"({"build":"2"})", MetaOptions{}, Validity::Unknown,
       {undeclared_build}},
      {"required matching meta", R"({"build":"1"})", R"({"build":"2"})",
       options([](MetaOptions& o) { o.require_matching_meta = true; }), Validity::Invalid, {required_build}},
      {"declared change as expected", R"({"build":"1"})", R"({"build":"2"})",
       options([](MetaOptions& o) { o.changes = {change("build", "bump", json::Value("1"), json::Value("2"))}; }),
       Validity::Valid, {}},
      {"declared change not as expected", R"({"build":"1"})", R"({"build":"2"})",
       options([](MetaOptions& o) { o.changes = {change("build", "bump", json::Value("1"), json::Value("3"))}; }),
       Validity::Invalid, {"capture declared key \"build\" does not match expected 3 (bump)"}},
      {"non-string expectation shown as JSON", R"({"n":1})", R"({"n":2})",
       options([](MetaOptions& o) { o.changes = {change("n", "r", json::Value(1.0), std::nullopt)}; }),
       Validity::Invalid, {"baseline declared key \"n\" does not match expected 1.0 (r)"}},
      {"timing only", R"({"timing.gpu_ms":1})", R"({"timing.gpu_ms":2})", MetaOptions{}, Validity::Valid, {}},
      {"no sidecars", "", "", MetaOptions{}, Validity::Unknown,
       {"baseline metadata is absent or empty; supply --meta-name quorvex-meta.json with a sidecar",
        "capture metadata is absent or empty; supply --meta-name quorvex-meta.json with a sidecar"}},
      {"empty capture and a difference", R"({"build":"1"})", "{}", MetaOptions{}, Validity::Unknown,
       {"capture metadata is absent or empty; supply --meta-name quorvex-meta.json with a sidecar"}},
      {"required blank key", R"({"run.id":"r1"})", R"({"run.id":"   "})",
       options([](MetaOptions& o) { o.required_keys = {"run.id"}; }), Validity::Invalid,
       {"capture required capture key \"run.id\" is absent or empty in --meta-name quorvex-meta.json"}},
      {"required keys of an absent side", "", R"({"k":1,"j":null})",
       options([](MetaOptions& o) { o.required_keys = {"k", "j"}; }), Validity::Invalid,
       {"configuration differs on undeclared keys: j, k (declare them with --declare to accept)",
        "baseline metadata is absent or empty; supply --meta-name quorvex-meta.json with a sidecar",
        "baseline required capture key \"k\" is absent or empty in --meta-name quorvex-meta.json",
        "baseline required capture key \"j\" is absent or empty in --meta-name quorvex-meta.json",
        "capture required capture key \"j\" is absent or empty in --meta-name quorvex-meta.json"}},
  };
  for (const auto& c : cases) {
    const Pair p(c.baseline, c.capture);
    auto r = p.check(checker_of(c.options));
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(r->capture_validity.status, c.status) << c.what;
    EXPECT_EQ(r->capture_validity.reasons, c.reasons) << c.what;
    // For an invalid outcome the error is the reasons joined by "; "; otherwise there is no error.
    if (c.status == Validity::Invalid) {
      std::string joined;
      for (const auto& reason : c.reasons) joined += (joined.empty() ? "" : "; ") + reason;
      EXPECT_EQ(r->error, std::optional<std::string>(joined)) << c.what;
    } else {
      EXPECT_FALSE(r->error) << c.what;
    }
  }
}

TEST(CheckNamed, ListsOfTheOutcome) {
  const Pair p(R"({"build":"1","gpu":"A","same":"s","timing.gpu_ms":3})",
               R"({"build":"2","gpu":"A","same":"s","timing.gpu_ms":4})");
  MetaOptions o;
  o.intended = {"gpu"};
  o.declared = {"same"};
  auto r = p.check(checker_of(o));
  ASSERT_TRUE(r) << r.error();
  // An intended key is listed even when unchanged; declared or intended keys with no difference go
  // to meta_declared_unchanged.
  EXPECT_EQ(r->intended_variables, (std::vector<report::MetaDiff>{{"gpu", "A", "A"}}));
  EXPECT_EQ(r->meta_diff, (std::vector<report::MetaDiff>{{"build", "1", "2"}}));
  EXPECT_EQ(r->meta_ignored_diff, (std::vector<report::MetaDiff>{{"timing.gpu_ms", "3", "4"}}));
  EXPECT_EQ(r->meta_declared_unchanged, (std::vector<std::string>{"gpu", "same"}));
  EXPECT_TRUE(r->covered_by_derivation.empty());
}

// Ten differing keys: the reason names the first eight and adds "and 2 more".
TEST(CheckNamed, CountSuffixAfterEightKeys) {
  std::string b = "{", c = "{";
  for (int i = 0; i < 10; ++i) {
    b += fmt::format("{}\"k{}\":1", i ? "," : "", i);
    c += fmt::format("{}\"k{}\":2", i ? "," : "", i);
  }
  const Pair p(b + "}", c + "}");
  auto r = p.check(default_checker());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->capture_validity.reasons,
            (std::vector<std::string>{"metadata differs on undeclared keys: k0, k1, k2, k3, k4, k5, k6, k7, and 2 more; "
                                      "use --declare KEY for an intentional change or --require-matching-meta to "
                                      "reject it"}));
}

TEST(CheckNamed, SidecarFailuresNameTheSide) {
  // A sidecar that fails to load ends the check with an error prefixed by its side, not with an
  // outcome.
  const Pair bad_baseline(R"({"settings":{"a":1}})", R"({"a":1})");
  auto r = bad_baseline.check(default_checker());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "baseline sidecar: " + (bad_baseline.base / kMeta).string() +
                           ": key \"settings\" has a nested value (sidecars are flat: string, number, bool or null)");
  const Pair bad_capture(R"({"a":1})", "[]");
  auto c = bad_capture.check(default_checker());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "capture sidecar: " + (bad_capture.cap / kMeta).string() + ": not a JSON object");
}

TEST(CheckNamed, DerivationFromIntendedVariables) {
  Pair p(R"({"model":"m1","model_sha":"a","other":"x"})", R"({"model":"m2","model_sha":"b","other":"y"})");
  // inputs.model derives inputs.sha, so with inputs.model intended the sha difference moves to
  // covered_by_derivation and stays out of meta_diff.
  write_text(p.dir / "map.toml",
             "[fields.\"inputs.model\"]\npath = \"model\"\nderives = [\"inputs.sha\"]\n"
             "[fields.\"inputs.sha\"]\npath = \"model_sha\"\n[fields.\"inputs.other\"]\npath = \"other\"\n");
  MetaOptions o;
  o.fingerprint_map = p.dir / "map.toml";
  o.intended = {"inputs.model"};
  auto r = p.check(checker_of(o));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->intended_variables, (std::vector<report::MetaDiff>{{"inputs.model", "m1", "m2"}}));
  EXPECT_EQ(r->covered_by_derivation, (std::vector<report::MetaDiff>{{"inputs.sha", "a", "b"}}));
  EXPECT_EQ(r->meta_diff, (std::vector<report::MetaDiff>{{"inputs.other", "x", "y"}}));

  // Without the map file the check fails while loading the baseline, before the capture is read.
  fs::remove(p.dir / "map.toml");
  auto gone = p.check(checker_of(o));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "baseline sidecar: reading " + (p.dir / "map.toml").string() + ": No such file or directory");
}

// ---- capture evidence ---------------------------------------------------------------------------

TEST(CaptureEvidence, FoldsAliasesIntoCanonicalNames) {
  // Alias keys from the folder's cost-card.json and the sidecar fold into canonical evidence
  // names.
  const struct {
    const char* what;
    const char* cost_card;  // nullptr: none
    const char* sidecar;    // nullptr: none
    CaptureEvidence evidence;
  } cases[] = {
      {"normalised cost card keys", R"({"Git-Head":"abc","Binary SHA256":"f00d"})", nullptr,
       {{"binary_sha256", "f00d"}, {"source_head", "abc"}}},
      {"nested producer member", nullptr, R"({"producer":{"build_commit":"abc"}})", {{"source_head", "abc"}}},
      {"nested cost card member refused whole", R"({"capture":{"id":"x"},"capture_id":"y"})", nullptr, {}},
      {"timestamp integer", nullptr, R"({"capture.timestamp":1700000000})", {{"timestamp", "1700000000"}}},
      {"timestamp negative", nullptr, R"({"capture.timestamp":-5})", {}},
      {"timestamp float", nullptr, R"({"capture.timestamp":1.5})", {}},
      {"timestamp blank", nullptr, R"({"capture.timestamp":"  "})", {}},
      {"timestamp text", nullptr, R"({"capture.timestamp":"2024-01-01"})", {{"timestamp", "2024-01-01"}}},
      {"hash must be text", nullptr, R"({"content_hash":12})", {}},
      {"untrimmed text", nullptr, R"({"capture_id":" id "})", {{"capture_id", " id "}}},
      {"sidecar wins over cost card", R"({"capture_id":"A"})", R"({"capture_uuid":"B"})", {{"capture_id", "B"}}},
      {"later key in byte order wins", R"({"binary_hash":"h","binary_sha256":"s"})", nullptr,
       {{"binary_sha256", "s"}}},
      {"empty key is no alias", nullptr, R"({"":"x"})", {}},
  };
  for (const auto& c : cases) {
    TempDir d;
    if (c.cost_card) write_text(d / "cost-card.json", c.cost_card);
    if (c.sidecar) write_text(d / kMeta, c.sidecar);
    EXPECT_EQ(capture_evidence(d.path(), "shot.png", kMeta), c.evidence) << c.what;
  }
  // The image's own "shot.cost-card.json" under its directory is still read when the meta name is
  // "bad/name".
  TempDir per_image;
  write_text(per_image / "a" / "shot.cost-card.json", R"({"build_commit":"c1"})");
  EXPECT_EQ(capture_evidence(per_image.path(), "a/shot.png", "bad/name"),
            (CaptureEvidence{{"source_head", "c1"}}));
}

TEST(CaptureEvidence, SameCapture) {
  const struct {
    CaptureEvidence b, c;
    bool same;
  } cases[] = {
      {{{"capture_id", "a"}, {"content_hash", "h"}}, {{"capture_id", "b"}, {"content_hash", "h"}}, true},
      {{{"capture_id", "a"}}, {{"capture_id", "a"}}, true},
      {{{"capture_id", "a"}}, {}, false},
      {{}, {}, false},
      {{{"content_hash", "h"}}, {{"content_hash", "H"}}, false},
      {{{"capture_id", "a"}, {"content_hash", "h"}}, {{"capture_id", "b"}, {"content_hash", "g"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_capture(c.b, c.c), c.same);
}

// ---- capture validity ---------------------------------------------------------------------------

TEST(CaptureValidityRecord, ReadingWritingAndText) {
  // An unknown member such as "note" is ignored on reading and not written back.
  auto valid = json::from_text<CaptureValidity>(R"({"status":"valid","reasons":[],"note":1})");
  ASSERT_TRUE(valid) << valid.error().to_string();
  EXPECT_EQ(*valid, (CaptureValidity{Validity::Valid, {}}));
  EXPECT_EQ(json::to_compact(*valid), R"({"status":"valid","reasons":[]})");
  // A default record is unknown, with the single reason "capture context was not checked".
  EXPECT_EQ(json::write_compact(json::to_value(CaptureValidity{})),
            R"({"reasons":["capture context was not checked"],"status":"unknown"})");

  // The status is also read as an object naming the variant, and the whole record as a positional
  // [status, reasons] array.
  auto as_object = json::from_text<CaptureValidity>(R"({"reasons":["r"],"status":{"invalid":null}})");
  ASSERT_TRUE(as_object) << as_object.error().to_string();
  EXPECT_EQ(as_object->status, Validity::Invalid);
  auto positional = json::from_text<CaptureValidity>(R"(["unknown",["capture context was not checked"]])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(*positional, CaptureValidity{});

  // Variant names are case-sensitive, both fields are required, and duplicates are refused.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"status":"valid"})", "missing field `reasons`"},
      {R"({"reasons":[]})", "missing field `status`"},
      {R"({"status":"Valid","reasons":[]})", "unknown variant `Valid`, expected one of `valid`, `invalid`, `unknown`"},
      {R"(["unknown"])", "invalid length 1, expected struct CaptureValidity with 2 elements"},
      {R"({"status":"valid","status":"valid","reasons":[]})", "duplicate field `status`"},
      {R"("valid")", "expected struct CaptureValidity"},
  };
  for (const auto& [text, message] : refused) {
    auto r = json::from_text<CaptureValidity>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().to_string().find(message), std::string::npos) << r.error().to_string();
  }

  // The text form escapes quotes, backslashes, newlines and tabs inside reasons.
  EXPECT_EQ(to_string(CaptureValidity{Validity::Invalid, {"a", "b\"c"}}),
            R"(CaptureValidity { status: Invalid, reasons: ["a", "b\"c"] })");
  EXPECT_EQ(to_string(CaptureValidity{Validity::Valid, {}}), "CaptureValidity { status: Valid, reasons: [] }");
  EXPECT_EQ(to_string(CaptureValidity{Validity::Unknown, {"back\\slash\nline\ttab"}}),
            R"(CaptureValidity { status: Unknown, reasons: ["back\\slash\nline\ttab"] })");
}

// ---- declared changes -------------------------------------------------------------------------

// A table holding only the `changes` key, as the run configuration has it.
struct ChangesTable {
  // Holds the changes list read by the TOML tests below.
  std::vector<DeclaredChange> changes;
};
// Describes the table to the visitor by a name and one "changes" field, which json::from_toml uses
// to read it.
template <class V>
void describe(V& v, ChangesTable& t) {
  v.name("ChangesTable");
  v.field("changes", t.changes);
}

TEST(DeclaredChangeRecord, JsonForms) {
  // before and after may be left out on reading, are written as null, and the written form reads
  // back to the same value.
  auto minimal = json::from_text<DeclaredChange>(R"({"key":"a.b","reason":"r"})");
  ASSERT_TRUE(minimal) << minimal.error().to_string();
  EXPECT_EQ(*minimal, change("a.b", "r"));
  const std::string written = json::to_compact(*minimal);
  EXPECT_EQ(written, R"({"key":"a.b","reason":"r","before":null,"after":null})");
  EXPECT_EQ(json::from_text<DeclaredChange>(written), json::JsonResult<DeclaredChange>(*minimal));
  auto positional = json::from_text<DeclaredChange>(R"(["k","r",1,null])");
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_EQ(*positional, change("k", "r", json::Value(1)));

  const std::pair<const char*, const char*> refused[] = {
      {R"({"key":"a","reason":"r","befor":1})", "unknown field `befor`, expected one of `key`, `reason`, `before`, `after`"},
      {R"({"reason":"r"})", "missing field `key`"},
      {R"({"key":"a"})", "missing field `reason`"},
      {R"(["k","r",1])", "invalid length 3, expected struct DeclaredChange with 4 elements"},
      {R"(["k","r",1,2,3])", ""},
      {R"({"key":"a","key":"a","reason":"r"})", "duplicate field `key`"},
      {"7", "expected struct DeclaredChange"},
  };
  for (const auto& [text, message] : refused) {
    auto r = json::from_text<DeclaredChange>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().to_string().find(message), std::string::npos) << r.error().to_string();
  }
}

// Unlike JSON, a five-element inline array is read here, keeping the first four values; TOML nan
// becomes a given null, and 1 and 1.0 stay different values.
TEST(DeclaredChangeRecord, TomlForms) {
  const struct {
    const char* what;
    const char* toml;
    std::vector<DeclaredChange> changes;
    const char* error;  // substring of the refusal; nullptr when read
  } cases[] = {
      {"array of tables", "[[changes]]\nkey = \"k\"\nreason = \"r\"\n", {change("k", "r")}, nullptr},
      {"inline array of five", "changes = [[\"a\", \"b\", 1, 2, 3]]\n",
       {change("a", "b", json::Value(1), json::Value(2))}, nullptr},
      {"integer and float differ", "changes = [{key = \"k\", reason = \"r\", before = 1, after = 1.0}]\n",
       {change("k", "r", json::Value(1), json::Value(1.0))}, nullptr},
      {"nan is a given null", "changes = [{key = \"k\", reason = \"r\", before = nan}]\n",
       {change("k", "r", json::Value())}, nullptr},
      {"inline array of two", "changes = [[\"a\", \"b\"]]\n", {},
       "invalid length 2, expected struct DeclaredChange with 4 elements"},
      {"a single table", "[changes]\nkey = \"k\"\nreason = \"r\"\n", {}, "invalid type"},
      {"a string element", "changes = [\"k\"]\n", {}, "invalid type"},
      {"misspelt key", "[[changes]]\nkey = \"k\"\nreason = \"r\"\nbefor = 1\n", {}, "unknown field `befor`"},
  };
  for (const auto& c : cases) {
    auto t = json::from_toml<ChangesTable>(c.toml);
    if (!c.error) {
      ASSERT_TRUE(t) << c.what << ": " << t.error().to_string();
      EXPECT_EQ(t->changes, c.changes) << c.what;
    } else {
      ASSERT_FALSE(t) << c.what;
      EXPECT_NE(t.error().to_string().find(c.error), std::string::npos) << c.what << ": " << t.error().to_string();
    }
  }
  // Arrays, tables and date-times read but are refused by the options check.
  for (const char* value : {"[1]", "{a = 1}", "1979-05-27T07:32:00Z"}) {
    // Doubled braces keep the inline table's braces literal around the substituted before value.
    auto t = json::from_toml<ChangesTable>(fmt::format("changes = [{{key = \"k\", reason = \"r\", before = {}}}]\n", value));
    ASSERT_TRUE(t) << value << ": " << t.error().to_string();
    MetaOptions o;
    o.changes = t->changes;
    // The change reads, but building the checker refuses it because its expected value is not a
    // scalar.
    auto c = o.checker();
    ASSERT_FALSE(c) << value;
    EXPECT_EQ(c.error().to_string(),
              "invalid configuration: changes require an exact key, a reason, and scalar expected values");
  }
}

}  // namespace
}  // namespace quorvex::meta

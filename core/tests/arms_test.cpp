// Fingerprint map files and the key rules of arm identity.
#include "arms/arms.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.hpp"

namespace quorvex::arms {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// Every configuration error begins with this prefix; the validation table compares only the part
// that follows it.
constexpr std::string_view kInvalid = "invalid configuration: ";

// Reads `text` as a map file named `name` inside a fresh directory (which is
// also the working directory, the base of sibling checks).
struct MapFiles {
  TempDir dir;
  // Members are constructed in declaration order and destroyed in reverse, so the directory exists
  // before the working directory moves into it and outlives the restore.
  testing::ScopedCwd cwd{dir.path()};
  // Writes the text and then reads it back through the public reader, so extension handling and
  // file checks are exercised too.
  Result<FingerprintMap> read(std::string_view name, std::string_view text) {
    write_text(dir / name, std::string(text));
    return FingerprintMap::read(dir / name);
  }
};

// Builds a Source from the given path, derives and absent policy, with every other member at its
// default.
Source src(std::string path, std::vector<std::string> derives = {}, std::optional<AbsencePolicy> absent = {}) {
  Source s;
  s.path = std::move(path);
  s.derives = std::move(derives);
  s.absent = absent;
  return s;
}

// Builds a readiness mapping with only its name set; its reached and observed sources stay at
// their defaults.
ReadinessMap criterion(std::string name) {
  ReadinessMap r;
  r.name = std::move(name);
  return r;
}

// Returns the marker "<read>" on success, so an expected error that never happens fails the
// message comparison instead of reading the error of a success.
std::string error_of(const Result<FingerprintMap>& r) { return r ? std::string("<read>") : r.error().to_string(); }

// TOML table headers of `n` field mappings "inputs.k{i}".
std::string many_fields(size_t n, size_t first = 0) {
  std::string out;
  // Quoting the table name keeps each dotted destination a single key; `first` shifts the
  // numbering so batches can be combined.
  for (size_t i = first; i < first + n; ++i) out += fmt::format("[fields.\"inputs.k{}\"]\npath = \"p{}\"\n", i, i);
  return out;
}

// ---- reading ---------------------------------------------------------------------

TEST(FingerprintMapRead, EmptyFilesGiveTheDefaults) {
  MapFiles f;
  // An empty TOML text, an empty JSON object, and an empty file without an extension all give the
  // default map. That default has a 16777216-byte record limit and names only
  // "fingerprint.schema", not even readiness keys.
  for (const auto& [name, text] : {std::pair{"map.toml", ""}, std::pair{"map.json", "{}"}, std::pair{"map", ""}}) {
    auto m = f.read(name, text);
    ASSERT_TRUE(m) << name << ": " << error_of(m);
    EXPECT_EQ(*m, FingerprintMap{}) << name;
    EXPECT_EQ(m->max_record_bytes, 16777216u);
    EXPECT_TRUE(m->names("fingerprint.schema"));
    EXPECT_FALSE(m->names("run.mode"));
    EXPECT_FALSE(m->names("run.readiness.warm.reached"));
  }
}

TEST(FingerprintMapRead, FormFollowsTheExactExtension) {
  MapFiles f;
  // "JSON" in capitals and ".json" alone are TOML: "{}" is not a TOML document.
  for (const char* name : {"map.JSON", ".json"}) {
    auto m = f.read(name, "{}");
    ASSERT_FALSE(m) << name;
    EXPECT_EQ(m.error().kind(), error::Kind::InvalidConfiguration) << name;
  }
  // Only a lowercase ".json" suffix after a stem selects JSON, and that form accepts the compare
  // mode "mapped_only".
  auto json = f.read("map.json", R"({"compare":"mapped_only","fields":{"run.mode":{"path":"mode"}}})");
  ASSERT_TRUE(json) << error_of(json);
  EXPECT_EQ(json->compare, CompareMode::MappedOnly);
  // JSON faults of any kind are the JSON error.
  for (const char* text : {"{", R"({"compare":"mapped"})", R"({"schema":"x"})", R"({"fields":{"run.mode":"mode"}})",
                           R"({"outcomes":[],"outcomes":[]})"}) {
    auto m = f.read("bad.json", text);
    ASSERT_FALSE(m) << text;
    EXPECT_EQ(m.error().kind(), error::Kind::ReportJson) << text;
  }
  EXPECT_NE(error_of(f.read("bad.json", R"({"compare":"mapped"})")).find("unknown variant `mapped`"), std::string::npos);
  EXPECT_NE(error_of(f.read("bad.json", R"({"fields":{"run.mode":"mode"}})")).find("struct Source"), std::string::npos);
  EXPECT_NE(error_of(f.read("bad.json", R"({"schema":"x"})")).find("unknown field `schema`"), std::string::npos);
}

TEST(FingerprintMapRead, TomlRefusals) {
  MapFiles f;
  auto schema = f.read("map.toml", "schema = \"x\"\n");
  // TOML also refuses unknown top-level fields, with the field named in the message.
  EXPECT_TRUE(error_of(schema).starts_with("invalid configuration: unknown field `schema`")) << error_of(schema);

  // An unquoted dotted header nests tables and is refused; quoted it is a destination.
  auto dotted = f.read("map.toml", "[fields.inputs.model]\npath = \"m\"\n");
  EXPECT_TRUE(error_of(dotted).starts_with("invalid configuration: unknown field `model`")) << error_of(dotted);
  auto quoted = f.read("map.toml", "[fields.\"inputs.model\"]\npath = \"m\"\n");
  ASSERT_TRUE(quoted) << error_of(quoted);
  EXPECT_EQ(quoted->fields.at("inputs.model").path, "m");

  // The invalid byte inside a TOML string is reported with its byte position in the file.
  auto utf8 = f.read("map.toml", "outcomes = [\"a\xff\"]\n");
  EXPECT_EQ(error_of(utf8), "invalid configuration: invalid utf-8 sequence of 1 bytes from index 14");
  // A one-element array is refused as a Source because the positional form expects six elements.
  auto short_source = f.read("map.toml", "[fields]\n\"run.mode\" = [\"mode\"]\n");
  EXPECT_NE(error_of(short_source).find("invalid length 1, expected struct Source with 6 elements"), std::string::npos)
      << error_of(short_source);
}

TEST(FingerprintMapRead, PositionalRecords) {
  MapFiles f;
  // Sources and readiness mappings may also be given as arrays in member order. The JSON form
  // accepts the two- and four-element Sources shown, with null for skipped members; the omitted
  // members take their defaults.
  auto m = f.read("map.json", R"({"fields":{"inputs.a":["a.json","x.y"],"inputs.b":[null,"z",null,["inputs.c"]]},
    "readiness":[["warm",{"n":1},"matched",[null,"r"],[null,"o"]]]})");
  ASSERT_TRUE(m) << error_of(m);
  EXPECT_EQ(m->fields.at("inputs.a"), (Source{"a.json", "x.y", std::nullopt, {}, {}, false}));
  EXPECT_EQ(m->fields.at("inputs.b").derives, std::vector<std::string>{"inputs.c"});
  ASSERT_EQ(m->readiness.size(), 1u);
  EXPECT_EQ(m->readiness[0].unreached_policy, UnreachedPolicy::Matched);
  EXPECT_EQ(m->readiness[0].observed.path, "o");
  // A whole map may be positional too: the first element fills max_record_bytes and the third
  // fills the map-level absence policy.
  auto whole = f.read("map.json", R"([1024,"all","value"])");
  ASSERT_TRUE(whole) << error_of(whole);
  EXPECT_EQ(whole->max_record_bytes, 1024u);
  EXPECT_EQ(whole->absent, AbsencePolicy::Value);
  // Four elements are refused for a readiness mapping; it needs all five.
  auto short_readiness = f.read("map.json", R"({"readiness":[["warm",{},"refuse",[null,"r"]]]})");
  EXPECT_NE(error_of(short_readiness).find("invalid length 4, expected struct ReadinessMap with 5 elements"),
            std::string::npos)
      << error_of(short_readiness);
  // A repeated destination inside one JSON object keeps its last value.
  auto repeated = f.read("map.json", R"({"fields":{"run.mode":{"path":"a"},"run.mode":{"path":"b"}}})");
  ASSERT_TRUE(repeated) << error_of(repeated);
  EXPECT_EQ(repeated->fields.at("run.mode").path, "b");
}

// Both ends of the range 1..67108864 are accepted, and the values just outside it are refused with
// the same message the record reader uses.
TEST(FingerprintMapRead, RecordLimit) {
  MapFiles f;
  for (uint64_t ok : {uint64_t(1), uint64_t(67108864)}) {
    auto m = f.read("map.toml", fmt::format("max_record_bytes = {}\n", ok));
    ASSERT_TRUE(m) << error_of(m);
    EXPECT_EQ(m->max_record_bytes, ok);
  }
  for (uint64_t bad : {uint64_t(0), uint64_t(67108865)})
    EXPECT_EQ(error_of(f.read("map.toml", fmt::format("max_record_bytes = {}\n", bad))),
              "invalid configuration: max_record_bytes must be in 1..=67108864 bytes (hard ceiling)");
}

TEST(FingerprintMapRead, ValidationRulesAndTheirMessages) {
  const struct {
    const char* what;
    std::string toml;
    std::string error;  // after "invalid configuration: "; empty: accepted
  } cases[] = {
      {"duplicate subtree before any count", "outcomes = [\"\"]\n" + many_fields(130) + "[subtrees.\"inputs.k3\"]\npath = \"g\"\n",
       "duplicate subtree destination \"inputs.k3\""},
      {"128 fields", many_fields(128), ""},
      {"128 fields and one subtree", many_fields(128) + "[subtrees.\"inputs.extra\"]\npath = \"g\"\n",
       "fingerprint map exceeds field, predicate or sibling limit"},
      {"33 record files", "record_files = [" + [] {
         std::string s;
         for (int i = 0; i < 33; ++i) s += fmt::format("{}\"r{}.json\"", i ? "," : "", i);
         return s;
       }() + "]\n",
       "fingerprint map exceeds field, predicate or sibling limit"},
      {"one shared file counts once", "[fields.\"inputs.a\"]\nfile = \"c.json\"\npath = \"a\"\n"
                                      "[fields.\"inputs.b\"]\nfile = \"c.json\"\npath = \"b\"\n",
       ""},
      {"129 outcomes", "outcomes = [" + [] {
         std::string s;
         for (int i = 0; i < 129; ++i) s += fmt::format("{}\"o{}\"", i ? "," : "", i);
         return s;
       }() + "]\n",
       "outcomes requires at most 128 globs"},
      {"blank outcome", "outcomes = [\"  \"]\n", "outcome globs must be nonempty"},
      {"outcome that does not compile", "outcomes = [\"[\"]\n", "invalid glob"},
      {"record file with traversal", "record_files = [\"../x.json\"]\n",
       "mapping files must be sibling relative paths without traversal"},
      {"absolute record file", "record_files = [\"/x.json\"]\n",
       "mapping files must be sibling relative paths without traversal"},
      {"leading dot component", "record_files = [\"./x.json\"]\n",
       "mapping files must be sibling relative paths without traversal"},
      {"inner dot component", "record_files = [\"a/./x.json\"]\n", ""},
      {"prefix destinations", "[fields.\"inputs.\"]\npath = \"a\"\n[fields.\"producer.build.\"]\npath = \"b\"\n", ""},
      {"exact destinations",
       "[fields]\n\"run.env\" = {path = \"a\"}\n\"run.mode\" = {path = \"a\"}\n\"run.session\" = {path = \"a\"}\n"
       "\"producer.build\" = {path = \"a\"}\n\"producer.binary\" = {path = \"a\"}\n\"inputs.identity\" = {path = \"a\"}\n"
       "\"run.readiness[]\" = {path = \"a\"}\n\"run.env.os\" = {path = \"a\"}\n",
       ""},
      {"run.readiness", "[fields.\"run.readiness\"]\npath = \"a\"\n", "unsupported fingerprint destination \"run.readiness\""},
      {"key under run.readiness", "[fields.\"run.readiness.warm\"]\npath = \"a\"\n",
       "unsupported fingerprint destination \"run.readiness.warm\""},
      {"fingerprint.schema", "[fields.\"fingerprint.schema\"]\npath = \"a\"\n",
       "unsupported fingerprint destination \"fingerprint.schema\""},
      {"extension of producer.binary", "[fields.\"producer.binary.sha\"]\npath = \"a\"\n",
       "unsupported fingerprint destination \"producer.binary.sha\""},
      {"run.env without a dot", "[fields.\"run.environment\"]\npath = \"a\"\n",
       "unsupported fingerprint destination \"run.environment\""},
      {"path of one space", "[fields.\"run.mode\"]\npath = \" \"\n", ""},
      {"empty path", "[fields.\"run.mode\"]\npath = \"\"\n", "mapping path must be nonempty"},
      {"bracketed index", "[fields.\"run.mode\"]\npath = \"list[0]\"\n",
       "mapping source path \"list[0]\": wildcards are unsupported; use a dotted path with an explicit numeric array index"},
      {"mapping file with traversal", "[fields.\"run.mode\"]\npath = \"a\"\nfile = \"../c.json\"\n",
       "mapping files must be sibling relative paths without traversal"},
      {"129 exclusions", "[fields.\"inputs.g\"]\npath = \"a\"\nexclude = [" + [] {
         // Exclusions are limited to 128 per field and must compile as globs. Derives must be
         // nonblank after trimming and free of wildcards.
         std::string s;
         for (int i = 0; i < 129; ++i) s += fmt::format("{}\"e{}\"", i ? "," : "", i);
         return s;
       }() + "]\n",
       "too many subtree exclusions"},
      {"exclusion that does not compile", "[fields.\"inputs.g\"]\npath = \"a\"\nexclude = [\"[\"]\n", "invalid glob"},
      {"blank derive", "[fields.\"inputs.g\"]\npath = \"a\"\nderives = [\" \"]\n",
       "derives requires at most 128 exact nonempty keys per field"},
      {"wildcard derive", "[fields.\"inputs.g\"]\npath = \"a\"\nderives = [\"a*\"]\n",
       "derives requires at most 128 exact nonempty keys per field"},
      {"derive on a readiness source",
       "[[readiness]]\nname = \"warm\"\nreached = {path = \"r\", derives = [\"x\"]}\nobserved = {path = \"o\"}\n",
       "derives is supported only in field mappings"},
      {"absent on a readiness source",
       "[[readiness]]\nname = \"warm\"\nreached = {path = \"r\"}\nobserved = {path = \"o\", absent = \"value\"}\n",
       "absent is supported only in field mappings"},
      {"exclude and subtree on a readiness source",
       "[[readiness]]\nname = \"warm\"\nreached = {path = \"r\", exclude = [\"x\"], subtree = true}\n"
       "observed = {path = \"o\"}\n",
       ""},
      {"names differing by white space",
       "[[readiness]]\nname = \"warm\"\nreached = {path = \"r\"}\nobserved = {path = \"o\"}\n"
       "[[readiness]]\nname = \" warm\"\nreached = {path = \"r\"}\nobserved = {path = \"o\"}\n",
       ""},
      {"repeated name",
       "[[readiness]]\nname = \"warm\"\nreached = {path = \"r\"}\nobserved = {path = \"o\"}\n"
       "[[readiness]]\nname = \"warm\"\nreached = {path = \"r\"}\nobserved = {path = \"o\"}\n",
       "readiness mapping names must be nonempty and unique"},
      {"blank name", "[[readiness]]\nname = \"\\t\"\nreached = {path = \"r\"}\nobserved = {path = \"o\"}\n",
       "readiness mapping names must be nonempty and unique"},
      {"blank outcome before bad destination", "outcomes = [\"\"]\n[fields.\"x\"]\npath = \"\"\n",
       "outcome globs must be nonempty"},
      {"bad destination before empty path", "[fields.\"x\"]\npath = \"\"\n", "unsupported fingerprint destination \"x\""},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case keeps earlier files and the working directory from carrying
    // over.
    MapFiles f;
    auto m = f.read("map.toml", c.toml);
    if (c.error.empty()) {
      EXPECT_TRUE(m) << c.what << ": " << error_of(m);
    } else {
      EXPECT_TRUE(error_of(m).starts_with(std::string(kInvalid) + c.error)) << c.what << ": " << error_of(m);
    }
  }
}

TEST(FingerprintMapRead, SubtreesMoveIntoFields) {
  MapFiles f;
  // After reading, subtree mappings live in fields with the subtree flag set, and the subtrees
  // table is left empty.
  auto m = f.read("map.toml", "[subtrees.\"inputs.gpu\"]\npath = \"gpu\"\nexclude = [\"vendor\"]\n");
  ASSERT_TRUE(m) << error_of(m);
  EXPECT_TRUE(m->subtrees.empty());
  EXPECT_TRUE(m->fields.at("inputs.gpu").subtree);
}

TEST(FingerprintMapRead, FileMustBeABoundedRegularFile) {
  MapFiles f;
  // A missing map file reports the operating system's message rather than a configuration error.
  auto missing = FingerprintMap::read(f.dir / "none.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "reading " + (f.dir / "none.toml").string() + ": No such file or directory");
  write_text(f.dir / "real.toml", "");
  fs::create_symlink(f.dir / "real.toml", f.dir / "link.toml");
  fs::create_directory(f.dir / "dir.toml");
  for (const char* name : {"link.toml", "dir.toml"})
    EXPECT_EQ(FingerprintMap::read(f.dir / name).error().to_string(),
              "invalid configuration: evidence input must be a bounded regular file");
  // "# ", 1048576 bytes and a newline come to 1048579 bytes, which is refused, while "#", 1048574
  // bytes and a newline come to exactly 1048576 bytes and are accepted.
  auto big = f.read("big.toml", "# " + std::string(1048576, 'x') + "\n");
  EXPECT_EQ(error_of(big), "invalid configuration: evidence input must be a bounded regular file");
  auto at_limit = f.read("edge.toml", "#" + std::string(1048574, 'x') + "\n");
  EXPECT_TRUE(at_limit) << error_of(at_limit);
}

// ---- mapped names -------------------------------------------------------------------

TEST(FingerprintMapNames, BasesDerivesAndReadiness) {
  FingerprintMap m;
  // The trailing "[]" pairs are stripped to the base "inputs.files", which names itself and keys
  // below a dot but not "inputs.filesx". Derived keys are named with their children, but their
  // parent "inputs.model" is not. Readiness keys stay unnamed here.
  m.fields["inputs.files[][]"] = src("files");
  m.fields["producer.build"] = src("b", {"inputs.model.sha"});
  const struct {
    std::string_view key;
    bool mapped;
  } cases[] = {
      {"fingerprint.schema", true}, {"inputs.files", true},      {"inputs.files.0", true},
      {"inputs.filesx", false},     {"producer.build", true},    {"producer.build.commit", true},
      {"producer.builder", false},  {"inputs.model.sha", true},  {"inputs.model.sha.x", true},
      {"inputs.model", false},      {"run.readiness.a", false},  {"run.readiness", false},
  };
  for (const auto& c : cases) EXPECT_EQ(m.names(c.key), c.mapped) << c.key;

  FingerprintMap with_list;
  // Mapping "run.readiness[]" names the list key and every key beneath it.
  with_list.fields["run.readiness[]"] = src("r");
  EXPECT_TRUE(with_list.names("run.readiness"));
  EXPECT_TRUE(with_list.names("run.readiness.warm.reached"));

  FingerprintMap with_criteria;
  // Readiness criteria name keys beneath run.readiness but not the list key itself.
  with_criteria.readiness.push_back(criterion("warm"));
  EXPECT_TRUE(with_criteria.names("run.readiness.anything"));
  EXPECT_FALSE(with_criteria.names("run.readiness"));
}

// ---- key rules --------------------------------------------------------------------------

TEST(KeyRules, Matches) {
  const struct {
    std::string_view pattern, key;
    bool matched;
  } cases[] = {
      {"run", "run.mode", true},     {"mode", "run.mode", true},     {"run.mo", "run.mode", false},
      {"RUN.*", "run.mode", true},   {"[", "run.mode", false},       {"[", "[", true},
      {"run.mode", "run.mode", true}, {"run", "running", false},     {"gpu", "x.gpu.y", false},
      {"*gpu*", "x.gpu.y", true},
  };
  // A plain pattern matched the leading "run", the final "mode" and the whole key, but not the
  // partial "run.mo", the unseparated "running", or the inner "gpu". Globs match
  // case-insensitively. The uncompilable "[" matches only the literal "[".
  for (const auto& c : cases) EXPECT_EQ(matches(c.pattern, c.key), c.matched) << c.pattern << " / " << c.key;
}

TEST(KeyRules, TokenMatchesThroughSourceNames) {
  FingerprintMap m;
  m.fields["inputs.model"] = src("cfg.model");
  ReadinessMap warm = criterion("warm");
  warm.reached.path = "state.ready";
  warm.observed.path = "state.frames";
  m.readiness.push_back(warm);

  const std::vector<std::string> model{"cfg.model"};
  // A token matching a source path is reported with that source extended by the part of the key
  // beyond the destination: "inputs.model.sha" gives "cfg.model.sha".
  EXPECT_EQ(token_matches(model, "inputs.model.sha", &m),
            (std::vector<TokenMatch>{{"cfg.model", MatchedName::Source, "cfg.model.sha"}}));
  const std::vector<std::string> twice{"run", "run"};
  // A repeated token is reported only once.
  EXPECT_EQ(token_matches(twice, "run.mode", nullptr),
            (std::vector<TokenMatch>{{"run", MatchedName::Destination, "run.mode"}}));
  const std::vector<std::string> state{"state", "ready"};
  // The readiness key resolves to the reached source "state.ready", so both tokens match it.
  EXPECT_EQ(token_matches(state, "run.readiness.warm.reached", &m),
            (std::vector<TokenMatch>{{"state", MatchedName::Source, "state.ready"},
                                     {"ready", MatchedName::Source, "state.ready"}}));
  // Without a map there are no source names, so only destination matches remain.
  EXPECT_TRUE(token_matches(model, "inputs.model.sha", nullptr).empty());
}

TEST(KeyRules, DerivedKeysChain) {
  FingerprintMap m;
  m.fields["inputs.a"] = src("a", {"inputs.b"});
  m.fields["inputs.b"] = src("b", {"inputs.c"});
  m.fields["inputs.c"] = src("c", {"inputs.d"});
  const std::vector<std::string> a{"inputs.a"};
  // Derives are followed transitively, a to b to c to d, and the starting key itself is not in the
  // result.
  EXPECT_EQ(derived_keys(&m, a), (std::set<std::string>{"inputs.b", "inputs.c", "inputs.d"}));
  const std::vector<std::string> none{"other"};
  EXPECT_TRUE(derived_keys(&m, none).empty());
  EXPECT_TRUE(derived_keys(nullptr, a).empty());
  // A token matching a source path derives too.
  const std::vector<std::string> by_source{"b"};
  // Token "b" matches the source path of "inputs.b", so the chain starts from that field's
  // derives.
  EXPECT_EQ(derived_keys(&m, by_source), (std::set<std::string>{"inputs.c", "inputs.d"}));
}

TEST(KeyRules, AbsencePolicy) {
  FingerprintMap m;
  m.absent = AbsencePolicy::Value;
  m.fields["inputs"] = src("i", {}, AbsencePolicy::Value);
  m.fields["inputs.model"] = src("m", {}, AbsencePolicy::Missing);
  m.fields["producer.build"] = src("b");
  const struct {
    std::string_view key;
    AbsencePolicy policy;
  } cases[] = {
      {"inputs.model.sha", AbsencePolicy::Missing},     {"inputs.other", AbsencePolicy::Value},
      {"producer.build.commit", AbsencePolicy::Value},  {"gpu.name", AbsencePolicy::Missing},
      {"run.readiness.warm.reached", AbsencePolicy::Missing}, {"run.readinessx", AbsencePolicy::Missing},
  };
  // The most specific destination decides: "inputs.model" set to Missing overrides "inputs" set to
  // Value. A field with no policy of its own takes the map's Value. Keys under no mapped
  // destination, readiness keys included, get Missing despite the map default.
  for (const auto& c : cases) EXPECT_EQ(absence_policy(&m, c.key), c.policy) << c.key;
  EXPECT_EQ(absence_policy(nullptr, "inputs.other"), AbsencePolicy::Missing);
}

TEST(KeyRules, FieldValueGathersKeysBelow) {
  const Fingerprint fp{{"gpu.name", json::Value("A")}, {"gpu.vendor", json::Value("B")}, {"gpux", json::Value(1)},
                       {"run.mode", json::Value("x")}};
  // An exact key returns its value. Otherwise every key below "<name>." is gathered into an object
  // without the prefix, so "gpux" is left out. When nothing matches, the result is empty.
  auto gpu = field_value(fp, "gpu");
  ASSERT_TRUE(gpu);
  EXPECT_EQ(json::write_compact(*gpu), R"({"name":"A","vendor":"B"})");
  EXPECT_EQ(field_value(fp, "run.mode"), std::optional<json::Value>(json::Value("x")));
  EXPECT_FALSE(field_value(fp, "cpu"));
}

}  // namespace
}  // namespace quorvex::arms

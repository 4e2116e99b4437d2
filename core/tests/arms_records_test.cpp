// Capture records of an arm: bounded reads, sibling paths, merging,
// flattening, map application, readiness expansion, selection and loading.
#include "arms/records.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.hpp"

namespace quorvex::arms {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// Parses the text, records a non-fatal failure naming the text if it does not parse, and returns
// the value passed through json::sorted, or an empty Value on failure, so compact writes of
// expected records compare in a fixed member order.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? json::sorted(*v) : json::Value();
}

// The fingerprint as one JSON object text (keys in byte order).
std::string text_of(const Fingerprint& fp) {
  // Copies every fingerprint entry into one object, so a whole fingerprint can be compared against
  // a single expected string instead of entry by entry.
  json::Value o = json::Value::object();
  for (const auto& [k, v] : fp) o.insert(k, v);
  return json::write_compact(o);
}

// Flattens with an empty prefix into a fresh fingerprint, the same starting point as a whole
// record.
Fingerprint flat(std::string_view record) {
  Fingerprint fp;
  flatten("", parse(record), fp);
  return fp;
}

// Builds a Source with only its path set; every other member keeps its default value.
Source src(std::string path) {
  Source s;
  s.path = std::move(path);
  return s;
}

// ---- reading and paths ---------------------------------------------------------------

TEST(RawRecord, BoundsKindAndShape) {
  TempDir d;
  write_text(d / "exact.json", R"({"a":1})");
  // The record `{"a":1}` is exactly 7 bytes, so a limit of 7 shows that the bound is inclusive.
  auto exact = raw(d / "exact.json", 7);
  ASSERT_TRUE(exact) << exact.error().to_string();
  ASSERT_TRUE(*exact);
  EXPECT_EQ(json::write_compact(**exact), R"({"a":1})");

  // One byte under the size is refused, and the message reports both the actual size and the
  // limit.
  auto over = raw(d / "exact.json", 6);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(),
            fmt::format("invalid configuration: fingerprint record {} is 7 bytes; limit 6 bytes; raise "
                        "--max-record-bytes N or map max_record_bytes (hard ceiling 67108864 bytes)",
                        (d / "exact.json").string()));

  // A missing file is not an error: the outer result succeeds and holds an empty record.
  auto missing = raw(d / "none.json", 10);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // The limit is checked before the file is looked at.
  for (uint64_t bad : {uint64_t(0), uint64_t(67108865)})
    EXPECT_EQ(raw(d / "none.json", bad).error().to_string(),
              "invalid configuration: max_record_bytes must be in 1..=67108864 bytes (hard ceiling)");
  // The hard ceiling itself is an accepted limit, and the file here is far below it.
  EXPECT_TRUE(raw(d / "exact.json", 67108864));

  // A directory and a symlink that points to a valid record are refused with the same message, so
  // the target of a link is never read.
  fs::create_directory(d / "dir.json");
  fs::create_symlink(d / "exact.json", d / "link.json");
  for (const char* name : {"dir.json", "link.json"})
    EXPECT_EQ(raw(d / name, 100).error().to_string(),
              fmt::format("invalid configuration: fingerprint record {} must be a regular file without symlinks",
                          (d / name).string()));

  // Both texts parse as JSON, but any top level other than an object is refused.
  for (const char* text : {"[1]", "3"}) {
    write_text(d / "shape.json", text);
    EXPECT_EQ(raw(d / "shape.json", 100).error().to_string(),
              fmt::format("invalid configuration: capture record {} must be a JSON object", (d / "shape.json").string()));
  }
  // Trailing text after a complete object is a JSON fault and carries the ReportJson kind, not the
  // configuration kind.
  write_text(d / "trail.json", "{} x");
  EXPECT_EQ(raw(d / "trail.json", 100).error().kind(), error::Kind::ReportJson);
}

TEST(SafeSibling, OrdinaryComponentsWithoutLinks) {
  TempDir d;
  fs::create_directory(d / "real");
  fs::create_directory_symlink(d / "real", d / "link");
  const struct {
    std::string_view name;
    std::string error;  // empty: accepted
  } cases[] = {
      {"a.json", ""},
      {"sub/a.json", ""},
      {"sub/./a.json", ""},
      {"missing/deeper/a.json", ""},
      {"", "mapping files must be sibling relative paths without traversal"},
      {"../a.json", "mapping files must be sibling relative paths without traversal"},
      {"/a.json", "mapping files must be sibling relative paths without traversal"},
      {"./a.json", "mapping files must be sibling relative paths without traversal"},
      {"a/../b.json", "mapping files must be sibling relative paths without traversal"},
      {"link/a.json", "mapping files cannot follow symlinks"},
      {"link", "mapping files cannot follow symlinks"},
  };
  // An accepted name resolves to the base joined with its lexically normalized form, so an
  // interior "./" disappears. A missing intermediate directory is still accepted; only existing
  // symlinks are refused, including a link used as the final component.
  for (const auto& c : cases) {
    auto p = safe_sibling(d.path(), c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(p) << c.name << ": " << p.error().to_string();
      EXPECT_EQ(*p, d.path() / fs::path(c.name).lexically_normal()) << c.name;
    } else {
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error().to_string(), "invalid configuration: " + c.error) << c.name;
    }
  }
}

TEST(Merge, ObjectsMemberByMemberArraysReplaced) {
  json::Value target = parse(R"({"a":{"x":1,"y":[1,2]},"b":1})");
  // Member objects merge recursively, so "x" survives and "z" is added. The array "y" is replaced
  // whole, and the scalar "b" becomes the incoming object. A null arrives as an ordinary value.
  merge(target, parse(R"({"a":{"y":[3],"z":true},"b":{"n":null},"c":"new"})"));
  EXPECT_EQ(json::write_compact(target), R"({"a":{"x":1,"y":[3],"z":true},"b":{"n":null},"c":"new"})");
  // A target that is not an object is replaced outright by the incoming object.
  json::Value scalar = json::Value(1);
  merge(scalar, parse(R"({"k":2})"));
  EXPECT_EQ(json::write_compact(scalar), R"({"k":2})");
}

// ---- flattening and lookup ------------------------------------------------------------

TEST(Flatten, RecordShapes) {
  const struct {
    const char* record;
    const char* fingerprint;
  } cases[] = {
      {R"({"run":{"mode":"a","gpu":{"name":"n","cores":[1,2]}}})",
       R"({"run.gpu.cores":[1,2],"run.gpu.name":"n","run.mode":"a"})"},
      {R"({"a":{}})", R"({"a":{}})"},
      {R"({})", R"({"":{}})"},
      {R"({"schema":"quorvex-arm-fingerprint.v1","run.mode":"x"})",
       R"({"fingerprint.schema":"quorvex-arm-fingerprint.v1","run.mode":"x"})"},
      {R"({"schema":"other","a":1})", R"({"a":1,"schema":"other"})"},
      {R"({"fingerprint":{"schema":"s","run.env":{"os":"l"}}})", R"({"fingerprint.schema":"s","run.env.os":"l"})"},
      {R"({"fingerprint":"text"})", R"({"fingerprint":"text"})"},
      {R"({"fingerprint":{}})", R"({})"},
      {R"({"run":{"readiness":[{"criterion":{"name":"w"}}]}})", R"({"run.readiness":[{"criterion":{"name":"w"}}]})"},
      {R"({"run.readiness":{"odd":true}})", R"({"run.readiness":{"odd":true}})"},
  };
  // Nested objects join their keys with dots and arrays stay whole leaves. An empty object is kept
  // as a leaf, and a whole empty record yields the key "". A top-level "schema" becomes
  // "fingerprint.schema" only when its value is the arm schema. Members of a "fingerprint" object
  // are lifted to the top with their own "schema" renamed, whatever its value; an empty
  // "fingerprint" object yields nothing. Values under "run.readiness" are left unflattened.
  for (const auto& c : cases) EXPECT_EQ(text_of(flat(c.record)), c.fingerprint) << c.record;
}

TEST(Lookup, WholeNamesPathsAndIndexes) {
  const json::Value v = parse(R"({"a.b":"whole","a":{"b":"inner"},"list":[5,6],"x":{"y":{"z":1}}})");
  const json::Value nested = parse(R"({"a":{"b":"inner"}})");
  const struct {
    const json::Value* value;
    const char* path;
    const char* found;  // nullptr: absent
  } cases[] = {
      {&v, "a.b", "\"whole\""}, {&nested, "a.b", "\"inner\""}, {&v, "list.1", "6"},     {&v, "list.01", "6"},
      {&v, "list.2", nullptr},  {&v, "list.-1", nullptr},      {&v, "list.x", nullptr}, {&v, "x.y.z", "1"},
      {&v, "x.y", "{\"z\":1}"}, {&v, "x.q", nullptr},          {&v, "list.1.a", nullptr},
      {&v, "list.99999999999999999999999", nullptr},
  };
  // A whole dotted member name wins over a nested path that spells the same key. Decimal indexes
  // may have leading zeros. An index that is past the end, negative, non-numeric or too large to
  // convert is absent, and so is a path that continues into a scalar.
  for (const auto& c : cases) {
    auto found = lookup(*c.value, c.path);
    if (!c.found) {
      EXPECT_FALSE(found) << c.path;
    } else {
      ASSERT_TRUE(found) << c.path;
      EXPECT_EQ(json::write_compact(*found), c.found) << c.path;
    }
  }
}

// ---- readiness and selection ------------------------------------------------------------

TEST(Readiness, ExpandsCriteriaAndCollectsFaults) {
  const struct {
    const char* list;
    const char* fingerprint;
  } cases[] = {
      {R"([{"criterion":{"name":"warm"},"reached":true}])",
       R"({"run.readiness.warm.criterion":{"name":"warm"},"run.readiness.warm.reached":true})"},
      {R"([{"criterion":{}},{"criterion":{"name":" "}},{"criterion":{"name":"a"}},{"criterion":{"name":"a"},"observed":2}])",
       R"({"run.readiness.a.criterion":{"name":"a"},"run.readiness.malformed":{"criterion":{"name":"a"},"observed":2}})"},
      {R"({"odd":1})", R"({"run.readiness.malformed":{"odd":1}})"},
      {R"([])", R"({})"},
  };
  // Each named entry becomes keys "run.readiness.<name>.<member>", and the list key itself is
  // removed. In the second case only the "a" entries leave keys: the first expands, the repeated
  // one lands under "malformed", and the nameless and blank-named entries leave nothing. A
  // non-array value goes whole under "malformed", and an empty list leaves no key.
  for (const auto& c : cases) {
    Fingerprint fp{{"run.readiness", parse(c.list)}};
    readiness(fp);
    EXPECT_EQ(text_of(fp), c.fingerprint) << c.list;
  }
  // Without a run.readiness key the fingerprint is left exactly as it was.
  Fingerprint none{{"a", json::Value(1)}};
  readiness(none);
  EXPECT_EQ(text_of(none), R"({"a":1})");
}

TEST(Select, OutcomesAndMappedOnly) {
  const Fingerprint fp{{"timing.gpu_ms", json::Value(1)}, {"run.mode", json::Value("a")},
                       {"gpu.name", json::Value("n")}, {"fingerprint.schema", json::Value("s")}};
  FingerprintMap all;
  Fingerprint unchanged = fp;
  // A default map neither drops nor alters anything.
  select(unchanged, all);
  EXPECT_EQ(unchanged, fp);

  FingerprintMap outcomes;
  // Keys matching an outcome glob are removed. The uncompilable "[" raises no error and removes
  // nothing here.
  outcomes.outcomes = {"timing.*", "["};
  Fingerprint fewer = fp;
  select(fewer, outcomes);
  EXPECT_EQ(text_of(fewer), R"({"fingerprint.schema":"s","gpu.name":"n","run.mode":"a"})");

  FingerprintMap mapped;
  // MappedOnly keeps only mapped destinations plus "fingerprint.schema", so the unmapped
  // "gpu.name" and "timing.gpu_ms" go.
  mapped.compare = CompareMode::MappedOnly;
  mapped.fields["run.mode"] = src("mode");
  Fingerprint only = fp;
  select(only, mapped);
  EXPECT_EQ(text_of(only), R"({"fingerprint.schema":"s","run.mode":"a"})");
}

// ---- map application ------------------------------------------------------------------------

TEST(MappedWithLimit, FieldAndSubtreeMappings) {
  TempDir d;
  const json::Value record = parse(R"({"env":{"os":"linux"},"run":{"env":{"stale":1}},"gpu.name":"A","gpu.vendor":"B",
                                      "card":"str","old":{"x":1},"schema":"mine"})");
  FingerprintMap m;
  m.fields["run.env"] = src("env");
  m.fields["inputs.missing"] = src("nowhere");
  Source gpu = src("gpu");
  gpu.subtree = true;
  gpu.exclude = {"vendor"};
  m.fields["inputs.gpu"] = gpu;
  // The mapped "run.env" replaces the record's own run.env subtree, so "stale" is gone. The
  // missing source "nowhere" adds no key. The subtree source gathers the dotted top-level members
  // "gpu.*" and drops the excluded "vendor". Consumed sources ("env" and both gpu members) leave
  // the output. The record's own "schema" stays, and "fingerprint.schema" is set to the arm
  // schema.
  auto fp = mapped_with_limit(d.path(), record, &m, 1024);
  ASSERT_TRUE(fp) << fp.error().to_string();
  EXPECT_EQ(text_of(*fp),
            R"({"card":"str","fingerprint.schema":"quorvex-arm-fingerprint.v1","inputs.gpu.name":"A","old.x":1,)"
            R"("run.env.os":"linux","schema":"mine"})");

  // Marking a string source as a subtree is refused rather than copied as a leaf.
  Source bad = src("card");
  bad.subtree = true;
  FingerprintMap refused;
  refused.fields["inputs.card"] = bad;
  auto r = mapped_with_limit(d.path(), record, &refused, 1024);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid configuration: subtree mapping source must be an object");

  // With no map the record is only flattened, so the stale run.env member survives.
  auto unmapped = mapped_with_limit(d.path(), record, nullptr, 1024);
  ASSERT_TRUE(unmapped);
  EXPECT_EQ(unmapped->count("run.env.stale"), 1u);
}

TEST(MappedWithLimit, ReferencedFilesAndReadiness) {
  TempDir d;
  // The sibling file supplies "binary.sha"; its unconsumed members reappear under the
  // "file:cost-card.json." prefix.
  write_text(d / "cost-card.json", R"({"binary":{"sha":"f00d"},"seconds":3})");
  FingerprintMap m;
  Source binary = src("binary.sha");
  binary.file = "cost-card.json";
  m.fields["producer.binary"] = binary;
  // The referenced file does not exist; this adds no key and is not an error. The record's own
  // "producer.build" is still dropped, because that destination is mapped.
  Source absent_file = src("x");
  absent_file.file = "absent.json";
  m.fields["producer.build"] = absent_file;
  m.fields["run.readiness[]"] = src("ignored");
  // With observed pointing at a missing path, the built criterion carries only its name,
  // parameters and reached value. The list is stored whole under run.readiness and not expanded
  // here. The "run.readiness[]" source "ignored" is consumed without appearing.
  ReadinessMap warm;
  warm.name = "warm";
  warm.parameters["frames"] = json::Value(3);
  warm.reached = src("state.ready");
  warm.observed = src("state.none");
  m.readiness.push_back(warm);
  const json::Value record = parse(R"({"state":{"ready":true},"producer":{"build":"old"},"ignored":[1]})");
  auto fp = mapped_with_limit(d.path(), record, &m, 1024);
  ASSERT_TRUE(fp) << fp.error().to_string();
  EXPECT_EQ(text_of(*fp), R"({"file:cost-card.json.seconds":3,)"
                          R"("fingerprint.schema":"quorvex-arm-fingerprint.v1","producer.binary":"f00d",)"
                          R"("run.readiness":[{"criterion":{"name":"warm","parameters":{"frames":3}},"reached":true}]})");
}

// ---- loading ------------------------------------------------------------------------------------

TEST(LoadNamed, MergeOrderAndLaterRecordsWin) {
  TempDir d;
  write_text(d / "map-record.json", R"({"order":["map"],"a":"map","keep":{"x":1}})");
  write_text(d / "m.json", R"({"order":["top"],"b":"top","keep":{"y":2}})");
  write_text(d / "a" / "m.json", R"({"order":["a"],"c":"a"})");
  write_text(d / "a" / "b" / "m.json", R"({"order":["ab"]})");
  write_text(d / "a" / "b" / "shot.m.json", R"({"order":["shot"],"keep":{"x":9}})");
  FingerprintMap m;
  m.record_files = {"map-record.json"};
  m.fields["inputs.keep"] = src("keep");
  // Records merge in this order, with later ones winning: the map's record_files, then m.json at
  // the root, then m.json in each directory down the image path, and last "shot.m.json" beside the
  // image. So "order" ends as ["shot"], while "keep" merges member-wise to x 9 from shot and y 2
  // from the root.
  auto fp = load_named_with_limit(d.path(), "a/b/shot.png", "m.json", &m, 1024);
  ASSERT_TRUE(fp) << fp.error().to_string();
  EXPECT_EQ(text_of(*fp), R"({"a":"map","b":"top","c":"a","fingerprint.schema":"quorvex-arm-fingerprint.v1",)"
                          R"("inputs.keep.x":9,"inputs.keep.y":2,"order":["shot"]})");

  // Without a map the record_files are not read, so "a" never appears.
  auto without_map = load_named_with_limit(d.path(), "a/b/shot.png", "m.json", nullptr, 1024);
  ASSERT_TRUE(without_map);
  EXPECT_EQ(without_map->count("a"), 0u);

  // A base directory that does not exist yields an empty record rather than an error; flattening
  // that record gives the single key "".
  auto empty = load_named_with_limit(d / "nothing", "x.png", "m.json", nullptr, 1024);
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ(text_of(*empty), R"({"":{}})");
}

TEST(LoadNamed, Refusals) {
  TempDir d;
  write_text(d / "real" / "shot.m.json", R"({"a":1})");
  fs::create_directory_symlink(d / "real", d / "a");
  fs::create_symlink(d / "real" / "shot.m.json", d / "shot.m.json");
  const struct {
    std::string_view image, meta;
    uint64_t limit;
    std::string error;
  } cases[] = {
      {"a/shot.png", "m.json", 100, "metadata cannot follow symlinks"},
      {"shot.png", "m.json", 100, "mapping files cannot follow symlinks"},
      {"../x.png", "m.json", 100, "image name must be relative without traversal"},
      {"/x.png", "m.json", 100, "image name must be relative without traversal"},
      {"x.png", "sub/m.json", 100, "meta name \"sub/m.json\" must be a plain file name"},
      {"x.png", "m.json", 0, "max_record_bytes must be in 1..=67108864 bytes (hard ceiling)"},
  };
  for (const auto& c : cases) {
    // "a" is a directory symlink, so reaching the metadata through it is refused. The root
    // "shot.m.json" is itself a symlink and is refused with the mapping-file message. Image names
    // must be relative without "..", meta names must contain no directory, and a zero limit is
    // refused.
    auto fp = load_named_with_limit(d.path(), c.image, c.meta, nullptr, c.limit);
    ASSERT_FALSE(fp) << c.image;
    EXPECT_EQ(fp.error().to_string(), "invalid configuration: " + c.error) << c.image;
  }
}

}  // namespace
}  // namespace quorvex::arms

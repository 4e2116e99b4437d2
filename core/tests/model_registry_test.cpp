// The model registry: the strict document reader on its three roads, the
// built-in registry, the registry rules in their order, the artifact store
// checks, contract selection, and the contract records the rules read.
// GCC 12's libstdc++ reports "text" + std::string as an overlapping copy
// (-Wrestrict): a known false positive of that compiler, silenced at <string>.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#include <string>
#pragma GCC diagnostic pop
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dezu7/models.hpp"
#include "support/files.hpp"
#include "general/embedding/embedding.hpp"
#include "general/ocr.hpp"
#include "localized.hpp"
#include "semantic.hpp"
#include "ui_review.hpp"

namespace quorvex::dezu7::models {
namespace {

using json::Value;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

// A digest of the accepted shape, 64 lower-case hex digits, reused wherever a valid sha256 pin is
// needed.
const std::string kHex(64, 'a');

// A small valid registry document: one model with one artifact, no contracts.
Value base_registry() {
  // One model with one graph artifact. Its sha256 is spliced in from kHex; the 5 bytes and the MIT
  // licences are values the rules accept.
  auto v = json::parse(R"({
    "schema": "quorvex-model-registry.v1",
    "models": [{
      "id": "m1", "task": "face_detection", "version": "v1",
      "code_license": "MIT", "weights_license": "MIT",
      "source_url": "https://example.org/m1", "runtime": "onnx",
      "input": {"adapter": "yunet-v1", "preprocessing": "native", "resolution": [320, 240], "color": "RGB",
                "scale": 1, "mean": [0, 0, 0], "std": [1, 1, 1], "image_input": "input", "output": "boxes"},
      "artifacts": [{"role": "graph", "revision": "r1", "url": "https://example.org/g", "bytes": 5,
                     "sha256": ")" + kHex + R"(", "license": "MIT"}]
    }]
  })");
  // The literal is assumed to parse, so *v is not checked before json::sorted reorders the keys.
  return json::sorted(*v);
}

// Walks a path of keys; on an array the key is read as an index with stoul. Every step must exist,
// because a missing key gives a null pointer that the next step dereferences.
Value* member(Value& v, std::initializer_list<std::string_view> path) {
  Value* at = &v;
  for (std::string_view key : path) {
    if (at->is_array()) at = &at->as_array()[static_cast<std::size_t>(std::stoul(std::string(key)))];
    else at = at->find(key);
  }
  return at;
}

using Edit = std::function<void(Value&)>;

// The edit walks to the parent of the last key as member does, then assigns by index on an array
// or inserts on an object. Tests rely on insert replacing an existing key, as when id or schema is
// changed.
Edit set_path(std::vector<std::string_view> p, Value v) {
  return [p, v](Value& doc) {
    Value* at = &doc;
    for (std::size_t i = 0; i + 1 < p.size(); ++i)
      at = at->is_array() ? &at->as_array()[std::stoul(std::string(p[i]))] : at->find(p[i]);
    if (at->is_array()) at->as_array()[std::stoul(std::string(p.back()))] = v;
    else at->insert(std::string(p.back()), v);
  };
}

Edit set(std::initializer_list<std::string_view> path, Value v) { return set_path(std::vector<std::string_view>(path), v); }

// Reading errors are reported first and validation errors second; "ok" means the document passed
// both.
std::string outcome(const VisionResult<Registry>& r) {
  if (!r) return r.error().to_string();
  if (auto st = r->validate(); !st) return st.error().to_string();
  return "ok";
}

std::string validated(const Value& doc) { return outcome(Registry::from_value(doc)); }

// Reader outcomes without the position suffix.
std::string read_text(std::string_view text) {
  auto r = Registry::from_bytes(text);
  if (r) return "ok";
  std::string m = r.error().to_string();
  // The position text is cut at " at line ", so expectations do not depend on where the reader
  // stopped.
  if (auto at = m.find(" at line "); at != std::string::npos) m.resize(at);
  return m;
}

std::string read_value(std::string_view text) {
  // The value road parses into a generic json::Value first. A parse failure shows with a PARSE
  // prefix and its position, and from_value only sees what the generic parse kept.
  auto v = json::parse(text);
  if (!v) return "PARSE " + v.error().to_string();
  auto r = Registry::from_value(*v);
  return r ? "ok" : r.error().to_string();
}

TEST(ModelRegistryReader, RecordShapesOnBothRoads) {
  struct Case {
    std::string doc;
    std::string text;   // byte road, behind "vision JSON: "
    std::string value;  // value road; "" = same
  } cases[] = {
      {R"({"schema":"s","models":[]})", "ok", ""},
      {R"({"schema":"s","models":[],"contracts":null})", "invalid type: null, expected a map", ""},
      {R"({"Schema":"s"})", "unknown field `Schema`, expected one of `schema`, `models`, `contracts`", ""},
      {R"({"schema":"s","models":[],"models":[]})", "duplicate field `models`", "ok"},
      {R"({"schema":"s"})", "missing field `models`", ""},
      {R"(["s",[]])", "ok", ""},
      {R"(["s"])", "invalid length 1, expected struct Registry with 3 elements", ""},
      {R"(["s",[],{},4])", "trailing characters", "invalid length 4, expected fewer elements in array"},
      {R"("s")", "invalid type: string \"s\", expected struct Registry", ""},
      {R"({"schema":"s","models":[{"id":"x"}]})", "missing field `task`", ""},
      {R"({"schema":"s","models":[]} x)", "trailing characters", "PARSE trailing characters at line 1 column 28"},
      {R"({"schema":"s","models":[],"contracts":{"a":1,"a":{"k":1,"k":2}}})", "ok", ""},
  };
  // Each document is read on both roads. A duplicate models key fails only on the byte road, since
  // the generic parse keeps one key. Registries may also be positional arrays of schema, models
  // and optional contracts. Duplicate keys inside contracts pass on both roads.
  for (const auto& c : cases) {
    const std::string text = c.text == "ok" ? "ok" : "vision JSON: " + c.text;
    EXPECT_EQ(read_text(c.doc), text) << c.doc;
    // An empty value expectation means the same as the byte road. "ok" and PARSE expectations are
    // used as they stand, and the rest get the "vision JSON: " prefix.
    const std::string value = c.value.empty() ? text : (c.value == "ok" || c.value.starts_with("PARSE") ? c.value : "vision JSON: " + c.value);
    EXPECT_EQ(read_value(c.doc), value) << c.doc;
  }
  // Field shapes inside a model.
  struct Field {
    std::vector<std::string_view> path;
    std::string json;
    std::string message;
  } fields[] = {
      {{"input", "mean"}, "[0,0]", "invalid length 2, expected an array of length 3"},
      {{"input", "mean"}, "[0,0,0,0]", "trailing characters"},
      {{"input", "resolution"}, "[4294967296,1]", "invalid value: integer `4294967296`, expected u32"},
      {{"artifacts", "0", "bytes"}, "1.5", "invalid type: floating point `1.5`, expected u64"},
      {{"artifacts", "0", "hash_provenance"}, "null", "ok"},
      {{"input", "scale"}, "\"1\"", "invalid type: string \"1\", expected f32"},
  };
  // Each case replaces one field in a fresh copy of the valid model and reads the result as text,
  // so every message comes from that field. 4294967296 is 2^32, one past the largest u32, and a
  // fourth mean element reports trailing characters rather than a length.
  for (const auto& f : fields) {
    Value doc = base_registry();
    std::vector<std::string_view> path = {"models", "0"};
    path.insert(path.end(), f.path.begin(), f.path.end());
    set_path(path, *json::parse(f.json))(doc);
    const std::string text = json::write_compact(doc);
    EXPECT_EQ(read_text(text), f.message == "ok" ? "ok" : "vision JSON: " + f.message) << text;
  }
}

TEST(ModelRegistryReader, NestingAndBytes) {
  // Builds `levels` nested empty arrays as the value of contract c, inside the registry and
  // contracts objects.
  auto nested = [](int levels) {
    std::string inner;
    for (int i = 0; i < levels; ++i) inner += "[";
    for (int i = 0; i < levels; ++i) inner += "]";
    return R"({"schema":"s","models":[],"contracts":{"c":)" + inner + "}}";
  };
  // The registry object and the contracts object are two of the open levels.
  EXPECT_EQ(read_text(nested(125)), "ok");
  // 125 arrays plus the two objects make 127 open levels, which is accepted; 126 make 128, which
  // is refused.
  EXPECT_EQ(read_text(nested(126)), "vision JSON: recursion limit exceeded");
  // A raw 0xFF byte inside a string is refused as an invalid code point.
  EXPECT_EQ(read_text("{\"schema\":\"\xff\",\"models\":[]}"), "vision JSON: invalid unicode code point");
  // White space alone fails as the end of input before any value.
  EXPECT_EQ(read_text(" \n"), "vision JSON: EOF while parsing a value");
}

TEST(ModelRegistry, BuiltInRegistryReadsAndValidates) {
  auto r = Registry::pinned_dezu7();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(r->models.size(), 6u);
  EXPECT_EQ(r->models[0].id, "grounding-dino-tiny");
  EXPECT_EQ(r->models[0].artifacts.size(), 7u);
  // The expectation is cast to float, so the reader must have narrowed the number to f32.
  EXPECT_EQ(r->models[0].input.scale, static_cast<float>(0.00392156862745098));
  EXPECT_EQ(r->models[4].input.mean[0], 127.0f);
  EXPECT_FALSE(r->models[5].parity_sha256.has_value());
  EXPECT_EQ(r->models[5].artifacts[0].bytes, 47401222u);
  ASSERT_EQ(r->contracts.size(), 1u);
  EXPECT_TRUE(r->contracts.contains("paddle-ocr-v5-latin"));
  // Contracts are kept as raw values in the registry and are read into the OCR contract type only
  // here.
  auto c = json::from_value<general::ocr::Contract>(r->contracts.at("paddle-ocr-v5-latin"));
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(general::ocr::validate(*c).has_value());
}

// Copies model 0 with ids m2..mn, so the document ends with n models; for n of 0 or 1 nothing is
// added. Every copy repeats model 0's artifacts and roles.
Edit add_models(std::size_t n) {
  return [n](Value& doc) {
    Value& models = *doc.find("models");
    const Value first = models.as_array()[0];
    for (std::size_t i = 1; i < n; ++i) {
      Value m = first;
      m.insert("id", Value("m" + std::to_string(i + 1)));
      models.push_back(m);
    }
  };
}

TEST(ModelRegistry, RuleBoundaries) {
  // Model-rule messages end with the failing id, so an empty id leaves the prefix alone.
  const std::string named = "invalid vision input: invalid model contract: ";
  const std::string artifact = "invalid vision input: invalid artifact: m1";
  struct Case {
    std::string what;
    std::vector<Edit> edits;
    std::string result;
  } cases[] = {
      {"no models, no contracts key", {set({"models"}, Value::array())}, "ok"},
      {"64 models", {add_models(64)}, "ok"},
      {"65 models", {add_models(65)}, "invalid vision input: registry schema/count"},
      {"other schema version", {set({"schema"}, "quorvex-model-registry.v2")}, "invalid vision input: registry schema/count"},
      {"id of 100 bytes", {set({"models", "0", "id"}, std::string(100, 'i'))}, "ok"},
      {"id of 101 bytes", {set({"models", "0", "id"}, std::string(101, 'i'))}, named + std::string(101, 'i')},
      {"empty id", {set({"models", "0", "id"}, "")}, named},
      {"id with slash", {set({"models", "0", "id"}, "a/b")}, named + "a/b"},
      {"duplicate id", {add_models(2), set({"models", "1", "id"}, "m1")}, named + "m1"},
      {"licence case", {set({"models", "0", "code_license"}, "mit")}, named + "m1"},
      {"licence blank", {set({"models", "0", "weights_license"}, "Apache 2.0")}, named + "m1"},
      {"BSD-3-Clause", {set({"models", "0", "code_license"}, "BSD-3-Clause")}, "ok"},
      {"plain http", {set({"models", "0", "source_url"}, "http://example.org")}, named + "m1"},
      {"https alone", {set({"models", "0", "source_url"}, "https://")}, "ok"},
      {"lower-case colour", {set({"models", "0", "input", "color"}, "rgb")}, named + "m1"},
      {"std zero", {set({"models", "0", "input", "std", "1"}, 0)}, named + "m1"},
      {"std too large for f32", {set({"models", "0", "input", "std", "1"}, 1e39)}, named + "m1"},
      {"std tiny positive", {set({"models", "0", "input", "std", "1"}, 1e-40)}, "ok"},
      {"scale -1 and mean 0", {set({"models", "0", "input", "scale"}, -1)}, "ok"},
      {"resolution 4096", {set({"models", "0", "input", "resolution"}, Value(json::Array{4096, 4096}))}, "ok"},
      {"resolution 4097", {set({"models", "0", "input", "resolution", "1"}, 4097)}, named + "m1"},
      {"resolution 0", {set({"models", "0", "input", "resolution"}, Value(json::Array{0, 0}))}, "ok"},
      {"bytes 16 GiB", {set({"models", "0", "artifacts", "0", "bytes"}, Value::u64(17179869184ull))}, "ok"},
      {"bytes 0", {set({"models", "0", "artifacts", "0", "bytes"}, 0)}, artifact},
      {"bytes 16 GiB + 1", {set({"models", "0", "artifacts", "0", "bytes"}, Value::u64(17179869185ull))}, artifact},
      {"upper-case digest", {set({"models", "0", "artifacts", "0", "sha256"}, std::string(64, 'A'))}, artifact},
      {"63-digit digest", {set({"models", "0", "artifacts", "0", "sha256"}, std::string(63, 'a'))}, artifact},
      {"parity without artifact", {set({"models", "0", "parity_sha256"}, kHex)},
       "invalid vision input: parity digest requires a separately pinned parity artifact"},
      {"parity upper case", {set({"models", "0", "parity_sha256"}, std::string(64, 'A'))}, named + "m1"},
      {"parity pinned",
       {set({"models", "0", "parity_sha256"}, kHex), set({"models", "0", "artifacts", "0", "role"}, "parity")},
       "ok"},
      {"same role in two models", {add_models(2)}, "ok"},
      {"bad contract beats bad schema",
       {set({"schema"}, "x"), set({"contracts"}, Value(json::Object{{"c", Value("text")}}))},
       "invalid vision input: unknown registry contract schema"},
      {"contract id with blank",
       {set({"contracts"}, Value(json::Object{{"a b", Value(json::Object{{"schema", Value("quorvex-tesseract.v1")}})}}))},
       "invalid vision input: contract id"},
      {"contract of another schema version",
       {set({"contracts"}, Value(json::Object{{"c", Value(json::Object{{"schema", Value("quorvex-tesseract.v2")}})}}))},
       "invalid vision input: unknown registry contract schema"},
  };
  // From these cases: 64 models pass and 65 fail; ids pass up to 100 bytes. Licences must match
  // exactly, case and spacing included. std must be positive and within f32 range, so 1e39 fails
  // while 1e-40 passes. Resolution passes at 0 and 4096 but fails at 4097. bytes runs from 1 to 16
  // GiB (17179869184). The bad-contract case shows contracts are checked before the schema.
  for (const auto& c : cases) {
    Value doc = base_registry();
    for (const auto& e : c.edits) e(doc);
    EXPECT_EQ(validated(doc), c.result) << c.what;
  }
  // Roles may repeat across models but not within one.
  Value doc = base_registry();
  // Duplicating artifact 0 repeats role graph within model 0. That fails as an artifact error
  // naming m1, although the same role passed across two models above.
  Value& arts = *member(doc, {"models", "0", "artifacts"});
  arts.push_back(arts.as_array()[0]);
  EXPECT_EQ(validated(doc), artifact);
}

TEST(ModelRegistry, LoadAndLookup) {
  TempDir dir;
  auto missing = Registry::load(dir / "none.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), VisionError::Kind::Io);
  // 2097153 spaces is one byte over the 2 MiB limit. Spaces alone would not parse, so the size
  // check runs before parsing.
  write_text(dir / "big.json", std::string(2097153, ' '));
  EXPECT_EQ(outcome(Registry::load(dir / "big.json")), "invalid vision input: input exceeds byte limit");
  const std::string small = json::write_compact(base_registry());
  // The valid document is padded with trailing spaces to exactly 2097152 bytes and still reads and
  // validates. The limit is inclusive and trailing white space is allowed.
  write_text(dir / "exact.json", small + std::string(2097152 - small.size(), ' '));
  EXPECT_EQ(outcome(Registry::load(dir / "exact.json")), "ok");
  Value other = base_registry();
  set({"schema"}, "QUORVEX-model-registry.v1")(other);
  write_text(dir / "bad.json", json::write_compact(other));
  // The schema text is compared case-sensitively, and a mismatch fails validation rather than
  // reading.
  EXPECT_EQ(outcome(Registry::load(dir / "bad.json")), "invalid vision input: registry schema/count");

  auto r = Registry::load(dir / "exact.json");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r->model("m1"))->artifacts.size(), 1u);
  auto unknown = r->model("M1");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().to_string(), "vision capability unavailable: M1: reviewed artifact pins/export contract required");
}

TEST(ModelRegistry, BoundedReadRefusesWhatIsNotARegularFile) {
  TempDir dir;
  // The watchdog bounds the test in case opening the FIFO blocks.
  testing::Watchdog watchdog(20);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = read_bounded(dir / "fifo", 16);
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().to_string(), "vision IO: not a regular file");
  auto directory = read_bounded(dir.path(), 16);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().code(), "io_error");
  write_text(dir / "f", "abc");
  fs::create_symlink(dir / "f", dir / "link");
  // read_bounded follows a symbolic link, whereas verify below refuses one.
  EXPECT_EQ(*read_bounded(dir / "link", 3), "abc");
  // The SHA-256 of empty input, written as lower-case hex.
  EXPECT_EQ(digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// ---------------------------------------------------------------------------
// Artifact store

Artifact artifact_of(const std::string& content) {
  // An artifact pinned to the given content, with size and digest taken from it; its store file is
  // named by that digest. Other fields keep their defaults.
  Artifact a;
  a.role = "graph";
  a.bytes = content.size();
  a.sha256 = localized::digest(content);
  return a;
}

TEST(ModelArtifacts, VerifyEachStateOfTheStore) {
  TempDir dir;
  const std::string content = "model bytes";
  const Artifact good = artifact_of(content);
  // The store layout used by verify: one file per artifact, named by its digest, directly in the
  // directory.
  write_text(dir / good.sha256, content);

  const Artifact missing = artifact_of("absent");
  const Artifact truncated = artifact_of("truncated file");
  // One byte short, so the size check fails without the hash being reached.
  write_text(dir / truncated.sha256, "truncated fil");
  const Artifact wrong = artifact_of("wrong digest!");
  // The same length with the last character changed, so only the hash check can catch it.
  write_text(dir / wrong.sha256, "wrong digest?");
  const Artifact linked = artifact_of("linked bytes");
  write_text(dir / "target", "linked bytes");
  // The link target holds the right bytes, yet the link itself fails the size/type check.
  fs::create_symlink(dir / "target", dir / linked.sha256);
  const Artifact folder = artifact_of("a directory");
  fs::create_directory(dir / folder.sha256);
  Artifact upper = good;
  // The upper-cased digest has a file with the right content, but the digest shape is refused as
  // invalid input.
  for (char& ch : upper.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  write_text(dir / upper.sha256, content);

  struct Case {
    std::string what;
    Artifact artifact;
    std::string result;
  } cases[] = {
      {"correct", good, "ok"},
      {"missing", missing, "vision IO: No such file or directory"},
      {"truncated", truncated, "model integrity failure: artifact size/type"},
      {"one byte changed", wrong, "model integrity failure: artifact hash"},
      {"symbolic link to the right bytes", linked, "model integrity failure: artifact size/type"},
      {"directory", folder, "model integrity failure: artifact size/type"},
      {"upper-case digest", upper, "invalid vision input: artifact digest"},
  };
  for (const auto& c : cases) {
    auto r = verify(dir.path(), c.artifact);
    EXPECT_EQ(r ? "ok" : r.error().to_string(), c.result) << c.what;
    if (r) {
      // On success verify returns the store path, the directory joined with the digest.
      EXPECT_EQ(*r, dir / c.artifact.sha256);
    }
  }
  // Nothing in the store was changed or added.
  EXPECT_EQ(testing::read_text(dir / wrong.sha256), "wrong digest?");
  // A directory text holding a NUL is refused rather than cut short.
  auto cut = verify(fs::path(dir.path().string() + std::string("\0/x", 3)), good);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().to_string(), "vision IO: Invalid argument");
  auto nul = read_bounded(fs::path(std::string("a\0b", 3)), 16);
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().to_string(), "vision IO: Invalid argument");
}

TEST(ModelArtifacts, EnsureStopsAtTheFirstFailingArtifactAndNeverDownloads) {
  TempDir dir;
  Model m;
  m.artifacts = {artifact_of("first"), artifact_of("second"), artifact_of("third")};
  // The roles are made distinct, so the model would otherwise be valid.
  m.artifacts[1].role = "b";
  m.artifacts[2].role = "c";
  write_text(dir / m.artifacts[0].sha256, "first");
  write_text(dir / m.artifacts[2].sha256, "third");
  // The second artifact is missing while the third is present, so the failure is an Io error from
  // the second.
  auto r = ensure(m, dir.path(), false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), VisionError::Kind::Io);
  write_text(dir / m.artifacts[1].sha256, "second");
  auto ok = ensure(m, dir.path(), false);
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  // The paths come back in artifact order.
  EXPECT_EQ(*ok, (std::vector<fs::path>{dir / m.artifacts[0].sha256, dir / m.artifacts[1].sha256,
                                        dir / m.artifacts[2].sha256}));
  // Even with every artifact present, asking for a download is refused.
  auto download = ensure(m, dir.path(), true);
  ASSERT_FALSE(download.has_value());
  EXPECT_EQ(download.error().to_string(), "vision capability unavailable: compile local-models to download");
  // A model without artifacts gives an empty list even for a directory that does not exist.
  EXPECT_EQ(ensure(Model{}, dir / "nowhere", false)->size(), 0u);
}

// ---------------------------------------------------------------------------
// Contract selection

Value paddle_contract() { return Registry::pinned_dezu7()->contracts.at("paddle-ocr-v5-latin"); }

TEST(ModelContracts, ContractSelection) {
  auto result = [](const std::string& bytes) {
    auto r = contract(bytes, "quorvex-paddle-ocr.v1");
    return r ? json::write_compact(*r) : r.error().to_string();
  };
  // Documents that are not registries come back unchanged whatever their schema field, and so does
  // a plain array.
  EXPECT_EQ(result(R"({"schema":"anything","x":1})"), R"({"schema":"anything","x":1})");
  EXPECT_EQ(result("[1,2]"), "[1,2]");
  EXPECT_TRUE(result("{} {}").starts_with("vision JSON: trailing characters")) << result("{} {}");

  Value reg = base_registry();
  reg.insert("contracts", Value(json::Object{{"one", paddle_contract()}}));
  // A registry holding one contract of the wanted schema yields that contract alone.
  EXPECT_EQ(result(json::write_compact(reg)), json::write_compact(paddle_contract()));
  reg.find("contracts")->insert("two", paddle_contract());
  // Two matching contracts fail, and the next check shows that none fails the same way.
  EXPECT_EQ(result(json::write_compact(reg)), "invalid vision input: registry needs exactly one matching contract");
  reg.insert("contracts", Value::object());
  EXPECT_EQ(result(json::write_compact(reg)), "invalid vision input: registry needs exactly one matching contract");
  reg.insert("models", Value(json::Array{Value("not a model")}));
  // A bad model entry fails while reading, before any contract is selected.
  EXPECT_EQ(result(json::write_compact(reg)), "vision JSON: invalid type: string \"not a model\", expected struct Model");
  // An invalid registry fails even when the wanted contract in it is sound.
  reg = base_registry();
  reg.insert("contracts", Value(json::Object{{"one", paddle_contract()}}));
  set({"models", "0", "runtime"}, "tensorrt")(reg);
  // The runtime value tensorrt breaks a model rule, and the whole selection fails with it.
  EXPECT_EQ(result(json::write_compact(reg)), "invalid vision input: invalid model contract: m1");
}

TEST(ModelContracts, ContractsInsideTheRegistry) {
  const std::string paddle_bad = "invalid vision input: invalid configuration: invalid PP-OCRv5 graph/dictionary/licence contract";
  const std::string artifact_bad = "invalid vision input: invalid configuration: invalid artifact identity, size, URL or license";
  // A contract of the second schema, whose evidence digests carry a "sha256:" prefix before the 64
  // hex digits.
  const Value tesseract = json::sorted(*json::parse(R"({"schema":"quorvex-tesseract.v1","executable":"/usr/bin/tesseract",
      "executable_sha256":"sha256:)" + kHex + R"(","version":"5.3.0","version_output_sha256":"sha256:)" + kHex +
                                       R"(","tessdata":"/t","models":{},"psm":6,"timeout_ms":1000})"));
  struct Case {
    std::string what;
    Value contract;
    std::vector<Edit> edits;
    std::string result;
  } cases[] = {
      {"built-in PP-OCR", paddle_contract(), {}, "ok"},
      {"upper-case version", paddle_contract(),
       {set({"detection", "version"}, "E6F4FA85F00E168C862BC462AEBCA69EEF9B3D3D"),
        set({"detection", "url"}, "https://x/E6F4FA85F00E168C862BC462AEBCA69EEF9B3D3D")},
       "ok"},
      {"url of another revision", paddle_contract(), {set({"detection", "url"}, "https://x/" + std::string(40, 'b'))}, paddle_bad},
      {"evidence of 4096 bytes", paddle_contract(), {set({"license_evidence"}, std::string(4096, 'e'))}, "ok"},
      {"evidence of 4097 bytes", paddle_contract(), {set({"license_evidence"}, std::string(4097, 'e'))}, paddle_bad},
      {"empty evidence", paddle_contract(), {set({"license_evidence"}, "")}, paddle_bad},
      {"empty cache", paddle_contract(), {set({"cache"}, "")}, paddle_bad},
      {"detection as checkpoint", paddle_contract(), {set({"detection", "format"}, "checkpoint")}, paddle_bad},
      {"roles swapped", paddle_contract(),
       {set({"detection", "role"}, "recognition"), set({"recognition", "role"}, "detection")}, paddle_bad},
      {"licence MPL", paddle_contract(), {set({"dictionary", "license"}, "MPL-2.0")}, artifact_bad},
      {"upper-case sha256", paddle_contract(), {set({"dictionary", "sha256"}, std::string(64, 'A'))}, artifact_bad},
      {"extra key", paddle_contract(), {set({"notes"}, "x")},
       "vision JSON: unknown field `notes`, expected one of `schema`, `cache`, `detection`, `recognition`, "
       "`dictionary`, `license_evidence`, `review_status`"},
      {"artifact with revision key", paddle_contract(), {set({"dictionary", "revision"}, "x")},
       "vision JSON: unknown field `revision`, expected one of `role`, `version`, `format`, `url`, `bytes`, "
       "`sha256`, `license`"},
      {"tesseract", tesseract, {}, "ok"},
      {"tesseract extra key", tesseract, {set({"extra"}, 1)},
       "vision JSON: unknown field `extra`, expected one of `schema`, `executable`, `executable_sha256`, `version`, "
       "`version_output_sha256`, `tessdata`, `models`, `psm`, `timeout_ms`, `review_status`"},
      {"tesseract digest without prefix", tesseract, {set({"executable_sha256"}, kHex)},
       "vision JSON: invalid evidence: expected sha256: followed by 64 lowercase hex digits"},
      {"tesseract psm 256", tesseract, {set({"psm"}, 256)}, "vision JSON: invalid value: integer `256`, expected u8"},
      {"tesseract psm negative", tesseract, {set({"psm"}, -1)}, "vision JSON: invalid value: integer `-1`, expected u8"},
  };
  // Each contract is placed as c in the valid registry, so its errors surface through validate
  // behind "invalid vision input: ". An upper-case version passes when the URL carries the same
  // text, while a URL naming another revision fails. Evidence must be 1..4096 bytes. Unknown keys
  // fail with the reader's full field list, and psm must fit a u8.
  for (const auto& c : cases) {
    Value contract = c.contract;
    for (const auto& e : c.edits) e(contract);
    Value doc = base_registry();
    doc.insert("contracts", Value(json::Object{{"c", contract}}));
    EXPECT_EQ(validated(doc), c.result) << c.what;
  }
  // The array form of a PP-OCR contract may leave off its review status.
  auto six = json::parse(R"(["quorvex-paddle-ocr.v1","models",)" +
                         json::write_compact(*paddle_contract().find("detection")) + "," +
                         json::write_compact(*paddle_contract().find("recognition")) + "," +
                         json::write_compact(*paddle_contract().find("dictionary")) + R"(,"evidence"])");
  auto read = json::from_value<general::ocr::Contract>(*six);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_FALSE(read->review_status.has_value());
}

// ---------------------------------------------------------------------------
// Pinned artifact records and embedding contracts

semantic::ModelArtifact pinned(std::string role, std::string format) {
  // A pinned artifact built positionally as role, version, format, url, bytes, sha256 and license,
  // the order to_compact writes below. Its size of 10, kHex and Apache-2.0 are all accepted.
  return {std::move(role), "v", std::move(format), "https://x", 10, kHex, "Apache-2.0"};
}

TEST(ModelContracts, ManifestAndArtifactRules) {
  const std::string manifest_bad = "invalid configuration: invalid model manifest or unsupported runtime/provider";
  const std::string artifact_bad = "invalid configuration: invalid artifact identity, size, URL or license";
  auto manifest = [](std::vector<semantic::ModelArtifact> artifacts) {
    return semantic::ModelManifest{"quorvex-region-models.v1", "s", "ONNX Runtime 1.22", "src", "CPU f32",
                                   std::move(artifacts), {}};
  };
  // Returns a copy of the valid graph artifact after one change, so each case breaks a single
  // rule.
  auto with = [](std::function<void(semantic::ModelArtifact&)> f) {
    semantic::ModelArtifact a = pinned("graph", "onnx");
    f(a);
    return a;
  };
  struct Case {
    std::string what;
    semantic::ModelManifest manifest;
    std::string result;
  } cases[] = {
      {"one artifact", manifest({pinned("graph", "onnx")}), "ok"},
      {"no artifacts", manifest({}), manifest_bad},
      {"17 artifacts", manifest(std::vector<semantic::ModelArtifact>(17, with([](auto& a) { a.url = "http://"; }))),
       manifest_bad},
      {"licence with blank", manifest({with([](auto& a) { a.license = "Apache-2.0 "; })}), artifact_bad},
      {"licence lower case", manifest({with([](auto& a) { a.license = "apache-2.0"; })}), artifact_bad},
      {"1 GiB", manifest({with([](auto& a) { a.bytes = 1073741824; })}), "ok"},
      {"1 GiB + 1", manifest({with([](auto& a) { a.bytes = 1073741825; })}), artifact_bad},
      {"0 bytes", manifest({with([](auto& a) { a.bytes = 0; })}), artifact_bad},
      {"http", manifest({with([](auto& a) { a.url = "http://x"; })}), artifact_bad},
      {"HTTPS", manifest({with([](auto& a) { a.url = "HTTPS://x"; })}), artifact_bad},
      {"https alone", manifest({with([](auto& a) { a.url = "https://"; })}), "ok"},
      {"repeated role", manifest({pinned("graph", "onnx"), pinned("graph", "parity")}), artifact_bad},
      {"unknown format", manifest({pinned("graph", "safetensors")}), artifact_bad},
  };
  // The 17 artifacts all have a bad URL, yet the manifest error is reported, so the count check
  // comes first. Sizes run from 1 byte to 1 GiB (1073741824). The scheme must be lower-case https,
  // roles may not repeat, and format safetensors is refused.
  for (const auto& c : cases) {
    auto st = semantic::validate(c.manifest);
    EXPECT_EQ(st ? "ok" : st.error().to_string(), c.result) << c.what;
  }
  semantic::ModelArtifact dict = pinned("dictionary", "checkpoint");
  dict.bytes = 6817;
  // to_compact writes the fields in declaration order.
  EXPECT_EQ(json::to_compact(dict),
            R"({"role":"dictionary","version":"v","format":"checkpoint","url":"https://x","bytes":6817,"sha256":")" +
                kHex + R"(","license":"Apache-2.0"})");
  // to_value followed by write_compact gives the same data with sorted keys.
  EXPECT_EQ(json::write_compact(json::to_value(dict)),
            R"({"bytes":6817,"format":"checkpoint","license":"Apache-2.0","role":"dictionary","sha256":")" + kHex +
                R"(","url":"https://x","version":"v"})");
}

// A valid image-only contract: a 224 by 224 input, mean and std of 0.5, 384 dimensions, and no
// text tower or calibration.
general::embedding::Model image_only() {
  general::embedding::Model m;
  m.schema = "quorvex-embedding-model.v1";
  m.family = "dinov2-small";
  m.artifact = pinned("image", "onnx");
  m.input = "pixel_values";
  m.output = "embedding";
  m.size = {224, 224};
  m.mean = {0.5f, 0.5f, 0.5f};
  m.std_dev = {0.5f, 0.5f, 0.5f};
  m.dimensions = 384;
  return m;
}

// A valid joint contract: 768 dimensions and a text tower built from text and tokenizer artifacts
// with pad id 0.
general::embedding::Model joint() {
  general::embedding::Model m = image_only();
  m.family = "siglip2-base";
  m.dimensions = 768;
  m.text = general::embedding::TextModel{pinned("text", "onnx"), pinned("tokenizer", "tokenizer"), "input_ids",
                                         "embedding", 64, 0};
  return m;
}

TEST(ModelContracts, EmbeddingContractRules) {
  using general::embedding::Band;
  using general::embedding::Calibration;
  using Model = general::embedding::Model;
  const std::string prefix = "invalid configuration: ";
  const std::string exported = prefix + "invalid embedding export interface";
  const std::string pins = prefix + "invalid SigLIP 2 joint interface";
  const std::string calib = prefix + "invalid supplied embedding calibration";
  // Works on a copy of the model, so each case starts from a fresh contract.
  auto edit = [](Model m, std::function<void(Model&)> f) {
    f(m);
    return m;
  };
  auto calibrated = [](std::vector<Band> bands) {
    // Sets a calibration with digest kHex, corpus text "corpus" and the given bands.
    return [bands](Model& m) { m.calibration = Calibration{kHex, "corpus", bands}; };
  };
  struct Case {
    std::string what;
    Model model;
    std::string result;
  } cases[] = {
      {"image-only", image_only(), "ok"},
      {"joint", joint(), "ok"},
      {"dimensions 4096", edit(image_only(), [](Model& m) { m.dimensions = 4096; }), "ok"},
      {"dimensions 4097", edit(image_only(), [](Model& m) { m.dimensions = 4097; }), exported},
      {"input of 257 bytes", edit(image_only(), [](Model& m) { m.input = std::string(257, 'i'); }), exported},
      {"size 1025", edit(image_only(), [](Model& m) { m.size[1] = 1025; }), exported},
      {"std -0", edit(image_only(), [](Model& m) { m.std_dev[0] = -0.0f; }), exported},
      {"std subnormal", edit(image_only(), [](Model& m) { m.std_dev[0] = 1e-40f; }), "ok"},
      {"image licence MIT", edit(image_only(), [](Model& m) { m.artifact.license = "MIT"; }), exported},
      {"image over http", edit(image_only(), [](Model& m) { m.artifact.url = "http://x"; }),
       prefix + "invalid artifact identity, size, URL or license"},
      {"joint without text", edit(joint(), [](Model& m) { m.text.reset(); }), prefix + "joint text tower required"},
      {"joint with calibration", edit(joint(), calibrated({{0.1, "x"}})), pins},
      {"joint pad id 1", edit(joint(), [](Model& m) { m.text->pad_id = 1; }), pins},
      {"joint mean off", edit(joint(), [](Model& m) { m.mean[1] = 0.5000001f; }), pins},
      {"joint reusing the image role", edit(joint(), [](Model& m) { m.text->artifact.role = "image"; }),
       prefix + "invalid artifact identity, size, URL or license"},
      {"image-only with text", edit(image_only(), [](Model& m) { m.text = joint().text; }),
       prefix + "image-only family cannot supply text tower"},
      {"bands -1, 0.2, 1", edit(image_only(), calibrated({{-1, "a"}, {0.2, "b"}, {1, "c"}})), "ok"},
      {"equal bands", edit(image_only(), calibrated({{0.2, "a"}, {0.2, "b"}})), calib},
      {"band above 1", edit(image_only(), calibrated({{1.0000001, "a"}})), calib},
      {"17 bands", edit(image_only(), calibrated(std::vector<Band>(17, Band{0, "x"}))), calib},
      {"label of 129 bytes", edit(image_only(), calibrated({{0, std::string(129, 'l')}})), calib},
  };
  // Dimensions pass up to 4096, input names up to 256 bytes and size up to 1024. std must be
  // positive, so -0 fails while a subnormal passes. Joint contracts refuse calibration, a pad id
  // other than 0 and a mean slightly off 0.5. Bands must rise strictly within -1..1, number at
  // most 16 and have labels of at most 128 bytes.
  for (const auto& c : cases) {
    auto st = general::embedding::validate(c.model);
    EXPECT_EQ(st ? "ok" : st.error().to_string(), c.result) << c.what;
  }
  // In a registry, a failing embedding contract fails the registry.
  Value doc = base_registry();
  // Dimensions 0 fail inside a registry, with the embedding error text behind "invalid vision
  // input: ".
  doc.insert("contracts", Value(json::Object{{"e", json::to_value(edit(image_only(), [](Model& m) { m.dimensions = 0; }))}}));
  EXPECT_EQ(validated(doc), "invalid vision input: " + exported);
  // Inserting contracts again replaces the whole object, so only the joint contract remains.
  doc.insert("contracts", Value(json::Object{{"e", json::to_value(joint())}}));
  EXPECT_EQ(validated(doc), "ok");
  // The compact contract text: calibration always written, text only when present.
  const std::string compact = json::to_compact(image_only());
  // The image-only text ends with dimensions followed by calibration as null.
  EXPECT_TRUE(compact.find(R"("dimensions":384,"calibration":null})") != std::string::npos) << compact;
  EXPECT_TRUE(json::to_compact(joint()).find(R"("text":{"artifact")") != std::string::npos);
}

}  // namespace
}  // namespace quorvex::dezu7::models

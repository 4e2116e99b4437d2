// Capture layers: manifest and result records, loading one side, layer
// selections, the comparison scope, the copies written with the report and
// the ID layer of a side.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "evidence_quality/layers.hpp"
#include "image/codec.hpp"
#include "json.hpp"
#include "localized.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
namespace ly = quorvex::evidence_quality::layers;
using quorvex::image::ColorType;
using quorvex::image::Image;

// Renders an error as its full message so cases can compare the whole text, a prefix or a
// substring.
std::string text(const quorvex::Error& e) { return e.to_string(); }
// Every configuration refusal checked in this file starts with this prefix, and each case appends
// its own reason after it.
const std::string kInvalid = "invalid configuration: ";

// Calls value() on the encoder result, which assumes encoding succeeds; the bytes are later
// written as layer files or hashed as captures.
std::vector<uint8_t> png(const Image& img) { return quorvex::image::encode_png(img).value(); }

// Builds an image of the given colour type and size, then swaps in the caller's samples; the
// helper does no count check itself, so callers pass width × height × channels values of the
// matching element type.
template <class T>
Image image_of(ColorType color, uint32_t w, uint32_t h, std::vector<T> samples) {
  Image img = Image::blank(color, w, h);
  img.samples = std::move(samples);
  return img;
}

// ---- records -----------------------------------------------------------------

TEST(LayerRecords, ManifestReader) {
  // Shared manifest keys after the optional labels, left open after `"layers":[` so each case
  // closes the array itself; every accepted case must read back the 640 × 480 dimensions given
  // here.
  const std::string head = R"("schema":"s","image_sha256":"h","dimensions":[640,480],"layers":[)";
  // The table shows the reader's rules. Label keys must be plain unsigned decimal within 32 bits:
  // "-7", "07", "a" and 4294967296 (one past the largest 32-bit value) are refused. Dimensions
  // must have exactly two entries. Unknown keys are refused in both the manifest and the layer
  // objects. Kind and colour space are closed sets, and nothing may follow the closing brace.
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // part of the message when refused
  } cases[] = {
      {"no labels", "{" + head + "]}", ""},
      {"label 7", R"({"labels":{"7":"car"},)" + head + "]}", ""},
      {"signed label key", R"({"labels":{"-7":"car"},)" + head + "]}", "invalid value"},
      {"leading zero key", R"({"labels":{"07":"car"},)" + head + "]}", "invalid value"},
      {"letter key", R"({"labels":{"a":"car"},)" + head + "]}", "invalid value"},
      {"key past 32 bits", R"({"labels":{"4294967296":"car"},)" + head + "]}", "invalid value"},
      {"one dimension", R"({"schema":"s","image_sha256":"h","dimensions":[640],"layers":[]})", "invalid length 1"},
      {"three dimensions", R"({"schema":"s","image_sha256":"h","dimensions":[1,2,3],"layers":[]})", "trailing"},
      {"extra manifest key", "{" + head + R"(],"version":1})", "unknown field `version`"},
      {"extra layer key", "{" + head + R"({"name":"a","image":"a.png","kind":"id","version":1}]})",
       "unknown field `version`"},
      {"unknown kind", "{" + head + R"({"name":"a","image":"a.png","kind":"rgb"}]})",
       "unknown variant `rgb`, expected one of `id`, `depth`, `mask`, `scalar`, `colour`"},
      {"unknown colour space", "{" + head + R"({"name":"a","image":"a.png","kind":"colour","colour_space":"p3"}]})",
       "unknown variant `p3`, expected `linear` or `srgb`"},
      {"missing schema", R"({"image_sha256":"h","dimensions":[1,1],"layers":[]})", "missing field `schema`"},
      {"trailing text", "{" + head + "]} x", "trailing"},
  };
  // An empty error means the text must parse. Otherwise the reader must refuse it, and only the
  // named phrase has to appear somewhere in the message.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto m = ly::parse_manifest(k.text);
    if (!k.error.empty()) {
      ASSERT_FALSE(m);
      EXPECT_NE(m.error().to_string().find(k.error), std::string::npos) << m.error().to_string();
    } else {
      ASSERT_TRUE(m) << m.error().to_string();
      // All accepted cases share `head`, so this confirms the two-element array landed in the
      // fixed pair.
      EXPECT_EQ(m->dimensions, (std::array<uint32_t, 2>{640, 480}));
    }
  }

  // The key "7" appears twice, and labels also come in non-numeric text order. The single depth
  // layer leaves out scale, colour_space and additive, so their defaults are checked below.
  auto labelled = ly::parse_manifest(R"({"labels":{"7":"car","10":"x","7":"bus"},)" + head +
                                     R"({"name":"a","image":"a.png","kind":"depth","sha256":null}]})");
  ASSERT_TRUE(labelled) << labelled.error().to_string();
  // The later "7" replaces the earlier one ("bus", not "car"), and the map orders keys by number,
  // so 7 comes before 10.
  EXPECT_EQ(labelled->labels, (ly::Labels{{7, "bus"}, {10, "x"}}));
  const ly::Layer& layer = labelled->layers.at(0);
  EXPECT_EQ(layer.kind, ly::Kind::depth);
  // An explicit null sha256 reads as an empty optional, the same as leaving the key out.
  EXPECT_FALSE(layer.sha256);
  // The defaults for omitted keys are scale 1.0, linear colour space and not additive.
  EXPECT_EQ(layer.scale, 1.0);
  EXPECT_EQ(layer.colour_space, ly::ColourSpace::linear);
  EXPECT_FALSE(layer.additive);
}

// The writer emits every key, including null and default-valued ones, and this test pins the exact
// compact text.
TEST(LayerRecords, ManifestWriterWritesEveryKey) {
  ly::Manifest m;
  // Labels are given in the order 10 then 2. The expected text has "2" before "10", which is
  // numeric order; in string order "10" would sort first.
  m.labels = {{10, "b"}, {2, "a"}};
  m.schema = "quorvex-capture-layers.v1";
  m.image_sha256 = "ab";
  m.dimensions = {3, 2};
  // Positional fields run name, image, kind, sha256, scale, colour_space, additive, which is the
  // same order the writer emits the keys.
  m.layers.push_back({"ids", "ids.png", ly::Kind::id, std::nullopt, 1.0, ly::ColourSpace::linear, false});
  const std::string text = quorvex::json::to_compact(m);
  EXPECT_EQ(text,
            R"({"labels":{"2":"a","10":"b"},"schema":"quorvex-capture-layers.v1","image_sha256":"ab",)"
            R"("dimensions":[3,2],"layers":[{"name":"ids","image":"ids.png","kind":"id","sha256":null,)"
            R"("scale":1.0,"colour_space":"linear","additive":false}]})");
  // Reading the written text back must give an equal record, so the writer and reader agree on
  // every field.
  auto back = ly::parse_manifest(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, m);
}

// Unlike the manifest reader, the result reader ignores keys it does not know ("extra" in each
// witness and "note" at the top level), but it still demands its required fields.
TEST(LayerRecords, ResultReaderSkipsUnknownKeys) {
  const std::string witness = R"({"manifest_sha256":"m","layers":{"a":"h"},"extra":1})";
  // A policy with every optional part null and attribution off, which is enough for the result to
  // read.
  const std::string policy = R"({"dump":null,"manifest":null,"scope":null,"attribution":false})";
  auto read = [](const std::string& s) { return quorvex::json::from_text<ly::LayerResult>(s); };
  // The doubled braces are fmt escapes for literal JSON braces; the policy and the two witness
  // objects are spliced in as raw text.
  auto r = read(fmt::format(R"({{"policy":{},"baseline":{},"candidate":{},"included_pixels":4,)"
                            R"("baseline_pixels":3,"candidate_pixels":2,"attribution":null,"note":true}})",
                            policy, witness, witness));
  ASSERT_TRUE(r) << r.error().to_string();
  // A missing provenance reads as an empty string and a missing manifest_path as an empty
  // optional.
  EXPECT_EQ(r->baseline.provenance, "");
  EXPECT_FALSE(r->baseline.manifest_path);
  EXPECT_EQ(r->candidate.layers, (std::map<std::string, std::string>{{"a", "h"}}));
  // "attribution":null reads as an empty optional.
  EXPECT_FALSE(r->attribution);
  EXPECT_EQ(r->included_pixels, 4u);

  // The same record without included_pixels must be refused, so that count is required even though
  // the other fields are present.
  auto no_included = read(fmt::format(R"({{"policy":{},"baseline":{},"candidate":{},)"
                                      R"("baseline_pixels":3,"candidate_pixels":2}})",
                                      policy, witness, witness));
  ASSERT_FALSE(no_included);
  EXPECT_NE(no_included.error().to_string().find("missing field `included_pixels`"), std::string::npos);
  // A witness with only layers is refused for lacking manifest_sha256.
  auto no_sha = quorvex::json::from_text<ly::Witness>(R"({"layers":{}})");
  ASSERT_FALSE(no_sha);
  EXPECT_NE(no_sha.error().to_string().find("missing field `manifest_sha256`"), std::string::npos);

  // The generic value form reads back to the same record.
  auto again = quorvex::json::from_value<ly::LayerResult>(quorvex::json::to_value(*r));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, *r);
}

// ---- loading -----------------------------------------------------------------

class LayerFiles : public quorvex::testing::TempDirTest {
 protected:
  // PNG bytes of the 2 × 2 L8 capture written as c.png; sha() digests these, so manifests built by
  // default bind to this exact file.
  std::vector<uint8_t> capture_bytes;
  // The capture size handed to load_inner and written into each manifest's dimensions; layer
  // images of any other size are refused.
  uint32_t w = 2, h = 2;

  void SetUp() override {
    // The base fixture runs first because `dir` and write() depend on it.
    TempDirTest::SetUp();
    capture_bytes = png(image_of<uint8_t>(ColorType::L8, w, h, {10, 20, 30, 40}));
    write("c.png", capture_bytes);
  }
  std::string sha() const { return quorvex::localized::digest(capture_bytes); }
  // A manifest for c.png holding the given layer objects.
  void manifest(const std::string& layers, const std::string& labels = "{}", std::string digest = "",
                const std::string& name = "c.png.layers.json") {
    // An empty digest means the real capture hash. Cases pass another value to break the image
    // identity check.
    if (digest.empty()) digest = sha();
    // The sidecar name is the capture name plus ".layers.json"; the tests below show load finds it
    // beside c.png without the policy naming it.
    write(name, fmt::format(R"({{"labels":{},"schema":"quorvex-capture-layers.v1","image_sha256":"{}",)"
                            R"("dimensions":[{},{}],"layers":[{}]}})",
                            labels, digest, w, h, layers));
  }
  // `extra` is pasted just before the closing brace, so it must start with a comma, for example
  // `,"scale":0`.
  static std::string layer(const std::string& name, const std::string& image, const std::string& kind,
                           const std::string& extra = "") {
    return fmt::format(R"({{"name":"{}","image":"{}","kind":"{}"{}}})", name, image, kind, extra);
  }
  // `compared`, when given, is the image the comparison decoded; load refuses the side if the
  // capture no longer decodes to it.
  quorvex::Result<ly::Loaded> load(const ly::Policy& policy = {}, const Image* compared = nullptr) {
    return ly::load_inner(dir / "c.png", policy, w, h, compared);
  }
};

TEST_F(LayerFiles, LoadsAManifestSide) {
  // An ID layer holding IDs 0, 3, 3 and 5; label 3 is named "car" in the manifest below.
  const auto ids = png(image_of<uint8_t>(ColorType::L8, 2, 2, {0, 3, 3, 5}));
  write("ids.png", ids);
  write("deep.png", png(image_of<uint16_t>(ColorType::L16, 2, 2, {1, 2, 3, 4})));
  // The ID layer declares its true file digest, so the content-hash check passes. The 16-bit depth
  // layer declares none and loads anyway.
  manifest(layer("ids", "ids.png", "id", R"(,"sha256":")" + quorvex::localized::digest(ids) + "\"") + "," +
               layer("z", "deep.png", "depth"),
           R"({"3":"car"})");
  auto loaded = load();
  ASSERT_TRUE(loaded) << text(loaded.error());
  // This provenance string marks a side loaded from a real sidecar, as opposed to one derived from
  // a dump.
  EXPECT_EQ(loaded->witness.provenance, "real id buffer / source-bound capture layers");
  // Manifest and layer copy paths stay empty until bundle() writes the copies.
  EXPECT_FALSE(loaded->witness.manifest_path);
  EXPECT_TRUE(loaded->witness.paths.empty());
  // The witness hashes the raw sidecar bytes kept in manifest_bytes, not a re-serialised manifest.
  EXPECT_EQ(loaded->witness.manifest_sha256, quorvex::localized::digest(loaded->manifest_bytes));
  EXPECT_EQ(loaded->witness.layers.at("ids"), quorvex::localized::digest(ids));
  EXPECT_EQ(loaded->labels, (ly::Labels{{3, "car"}}));
  // retained keeps each layer's raw file bytes so bundle() can copy them out unchanged.
  EXPECT_EQ(loaded->retained.at("ids"), ids);
  EXPECT_EQ(loaded->images.at("z").color, ColorType::L16);  // kept as decoded
  EXPECT_EQ(loaded->images.size(), 2u);
}

// Each case rewrites the one sidecar and reloads it, so the only difference between cases is the
// layer list and the capture digest.
TEST_F(LayerFiles, ManifestRefusals) {
  write("ids.png", png(image_of<uint8_t>(ColorType::L8, 2, 2, {0, 3, 3, 5})));
  write("wide.png", png(image_of<uint8_t>(ColorType::L8, 3, 1, {0, 0, 0})));
  write("rgb.png", png(Image::from_rgb(quorvex::image::RgbImage(2, 2))));
  fs::create_directories(dir / "sub");
  // This file is written one level above `dir` for the traversal case; it is removed at the end of
  // the test.
  write("../outside-ids.png", png(image_of<uint8_t>(ColorType::L8, 2, 2, {0, 0, 0, 0})));
  // Builds n ID layers named l0 onwards, all on ids.png. The table shows 64 layers load and 65 are
  // refused with the identity-mismatch message.
  auto layer_list = [](int n) {
    std::vector<std::string> items;
    for (int i = 0; i < n; ++i) items.push_back(layer(fmt::format("l{}", i), "ids.png", "id"));
    return fmt::format("{}", fmt::join(items, ","));
  };
  const std::string many = layer_list(65), sixty_four = layer_list(64);
  std::string upper = sha();
  // Upper-casing the hex digest is refused below, so the comparison with the capture hash is
  // case-sensitive. The cast to unsigned char keeps toupper's argument in its defined range.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  const std::string mismatch = kInvalid + "capture-layer manifest schema/dimensions/image identity mismatch";
  const std::string bad = kInvalid + "invalid/duplicate capture layer";
  struct Case {
    const char* what;
    std::string layers;
    std::string digest;
    // Refusals are matched by prefix only, because the missing-file message carries detail after
    // "resolving evidence".
    std::string error;  // prefix; empty: loads
  } cases[] = {
      {"no layers", "", "", ""},
      {"upper-case capture hash", "", upper, mismatch},
      {"64 layers", sixty_four, "", ""},
      {"65 layers", many, "", mismatch},
      {"repeated name", layer("a", "ids.png", "id") + "," + layer("a", "ids.png", "id"), "", bad},
      {"empty name", layer("", "ids.png", "id"), "", bad},
      {"scale 0", layer("a", "ids.png", "id", R"(,"scale":0)"), "", bad},
      {"negative scale", layer("a", "ids.png", "id", R"(,"scale":-1)"), "", bad},
      {"additive depth", layer("a", "ids.png", "depth", R"(,"additive":true)"), "", bad},
      {"additive colour", layer("a", "rgb.png", "colour", R"(,"additive":true)"), "", ""},
      {"declared hash differs", layer("a", "ids.png", "id", R"(,"sha256":"00")"), "",
       kInvalid + "capture layer content hash differs"},
      {"layer of another size", layer("a", "wide.png", "id"), "", kInvalid + "capture layer dimensions differ"},
      {"climbs out", layer("a", "../outside-ids.png", "id"), "",
       kInvalid + "evidence path must be relative without traversal"},
      {"missing file", layer("a", "none.png", "id"), "", "resolving evidence"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    manifest(k.layers, "{}", k.digest);
    auto loaded = load();
    if (k.error.empty()) {
      EXPECT_TRUE(loaded) << text(loaded.error());
      continue;
    }
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(text(loaded.error()).starts_with(k.error)) << text(loaded.error());
  }
  // The file lies outside `dir`, so it is removed explicitly.
  fs::remove(dir.parent_path() / "outside-ids.png");
}

TEST_F(LayerFiles, SidecarDumpAndComparedImage) {
  // One instance, ID 4 named "car", whose box covers the left column of the 2 × 2 capture;
  // rasterised row-major this gives IDs {4, 0, 4, 0}.
  write("d.json", R"([{"id":4,"name":"car","boxes":[[0,0,1,2]]}])");
  ly::Policy with_dump;
  with_dump.dump = "d.json";

  // No sidecar: the dump is rasterised into the single derived ID layer.
  auto derived = load(with_dump);
  ASSERT_TRUE(derived) << text(derived.error());
  ASSERT_EQ(derived->manifest.layers.size(), 1u);
  EXPECT_EQ(derived->manifest.layers[0].name, "derived_instances");
  EXPECT_EQ(derived->manifest.image_sha256, sha());
  // The derived layer stores IDs as 16-bit samples, and uncovered pixels are 0.
  EXPECT_EQ(derived->images.at("derived_instances").as<uint16_t>(), (std::vector<uint16_t>{4, 0, 4, 0}));
  EXPECT_EQ(derived->labels, (ly::Labels{{4, "car"}}));
  // The dump's bytes are retained under the key "dump" so bundle() can copy them as the side's
  // dump file.
  EXPECT_TRUE(derived->retained.contains("dump"));
  EXPECT_TRUE(derived->witness.provenance.starts_with("derived from dump; lower confidence than real id buffer; "
                                                      "dump sha256 "));
  // Two hashes are recorded, one of them for derived_instances.
  EXPECT_EQ(derived->witness.layers.size(), 2u);
  // For a derived side, manifest_bytes holds the synthesised manifest, which must parse back to
  // the same record.
  auto reread = ly::parse_manifest(derived->manifest_bytes);
  ASSERT_TRUE(reread);
  EXPECT_EQ(*reread, derived->manifest);
  // The synthesised manifest declares the derived layer's hash, and it equals the hash the witness
  // recorded.
  EXPECT_EQ(derived->manifest.layers[0].sha256, derived->witness.layers.at("derived_instances"));

  // No sidecar and no dump: the sidecar is missing.
  auto none = load();
  ASSERT_FALSE(none);
  EXPECT_NE(text(none.error()).find("resolving evidence"), std::string::npos) << text(none.error());

  // A sidecar path that is a directory takes the manifest branch.
  fs::create_directories(dir / "c.png.layers.json");
  auto directory = load(with_dump);
  ASSERT_FALSE(directory);
  EXPECT_EQ(text(directory.error()), kInvalid + "evidence input must be a bounded regular file");
  // Removed so the next step can write a real sidecar file at the same path.
  fs::remove(dir / "c.png.layers.json");

  // A sidecar present: the dump is ignored.
  manifest("");
  auto real = load(with_dump);
  ASSERT_TRUE(real) << text(real.error());
  EXPECT_TRUE(real->manifest.layers.empty());
  // When a sidecar wins, the dump is neither used nor retained.
  EXPECT_FALSE(real->retained.contains("dump"));

  // The compared image must still be what the capture decodes to.
  const Image same = image_of<uint8_t>(ColorType::L8, 2, 2, {10, 20, 30, 40});
  EXPECT_TRUE(load({}, &same));
  // One sample differs (41 rather than 40), which is enough for the capture to count as changed.
  const Image changed = image_of<uint8_t>(ColorType::L8, 2, 2, {10, 20, 30, 41});
  auto stale = load({}, &changed);
  ASSERT_FALSE(stale);
  EXPECT_EQ(text(stale.error()), kInvalid + "capture-layer final image changed after comparison decode");

  // An invalid policy is refused first.
  ly::Policy bad;
  bad.manifest = "../x.json";
  auto refused = load(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(text(refused.error()), kInvalid + "manifest must be a plain sidecar filename");
}

// ---- selections --------------------------------------------------------------

// A loaded side built in memory: layers of 4 x 1 pixels.
ly::Loaded side(std::vector<std::pair<ly::Layer, Image>> layers, ly::Labels labels = {}) {
  // Fills only the dimensions (4 × 1), the manifest layers, the decoded images and the labels;
  // manifest_bytes, witness and retained stay default.
  ly::Loaded out;
  out.manifest.dimensions = {4, 1};
  for (auto& [layer, img] : layers) {
    out.manifest.layers.push_back(layer);
    // Images are keyed by layer name, which is how selection and definition find a layer's
    // samples.
    out.images.emplace(layer.name, std::move(img));
  }
  out.labels = std::move(labels);
  return out;
}

// The image file is named after the layer plus ".png". Scale defaults to 1, and the remaining
// fields keep the Layer defaults.
ly::Layer def(std::string name, ly::Kind kind, double scale = 1.0) {
  ly::Layer l;
  l.name = std::move(name);
  l.image = l.name + ".png";
  l.kind = kind;
  l.scale = scale;
  return l;
}

TEST(LayerSelection, PredicatesOverSamples) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The 8-bit samples 3, 6, 200 and 128 are reused by several layers of different kinds and
  // scales.
  const Image l8 = image_of<uint8_t>(ColorType::L8, 4, 1, {3, 6, 200, 128});
  // RGBA float samples: the R channels are 3.9, -2.0, -0.0 and 3. The cases read only R.
  const Image f32 = image_of<float>(ColorType::Rgba32F, 4, 1, {3.9f, 9, 9, 9, -2.0f, 0, 0, 0, -0.0f, 0, 0, 0, 3, 0, 0, 0});
  const Image rgba8 = image_of<uint8_t>(ColorType::Rgba8, 4, 1, std::vector<uint8_t>(16, 0));
  const Image with_nan = image_of<float>(ColorType::Rgb32F, 4, 1, {nan, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0});
  const Image l16 = image_of<uint16_t>(ColorType::L16, 4, 1, {65535, 0, 1, 2});
  const ly::Loaded loaded =
      side({{def("id", ly::Kind::id), l8},
            {def("half", ly::Kind::id, 0.5), l8},
            {def("depth", ly::Kind::depth, 1.0 / 255), l8},
            {def("float", ly::Kind::id), f32},
            {def("colour", ly::Kind::colour), l8},
            {def("rgba", ly::Kind::mask), rgba8},
            {def("nan", ly::Kind::mask), with_nan},
            {def("wide", ly::Kind::scalar), l16},
            {def("q\"uote", ly::Kind::id), l8}},
           {{6, "Car_front"}, {3, "tree"}});
  using P = ly::Predicate;
  using M = std::vector<bool>;
  // The table shows these rules. Scale multiplies a sample before an ID or range test (6 × 0.5 = 3
  // matches ID 3 on "half"). Label matching uses the raw sample (6 gives "Car_front") and ignores
  // case ("car*"). Float samples truncate for labels but must equal an ID exactly. Range ends are
  // included, while `above` is strict (128 is not above 128). On "depth", 128/255 ≈ 0.502 is above
  // 0.5 but 6/255 is not. A mask treats -2 as set and -0.0 as unset.
  struct Case {
    const char* what;
    std::string layer;
    P predicate;
    M want;
    std::string error;
  } cases[] = {
      {"ids at scale 1", "id", P::ids({3}), {true, false, false, false}, ""},
      {"ids at scale 0.5", "half", P::ids({3}), {false, true, false, false}, ""},
      {"labels ignore the scale", "half", P::labels("car*"), {false, true, false, false}, ""},
      {"range ends included", "id", P::range(3, 6), {true, true, false, false}, ""},
      {"above is strict", "id", P::above(128), {false, false, true, false}, ""},
      {"above on a scaled scalar", "depth", P::above(0.5), {false, false, true, true}, ""},
      {"range on an id layer", "id", P::range(200, 200), {false, false, true, false}, ""},
      {"float labels truncate", "float", P::labels("tree"), {true, false, false, true}, ""},
      {"float ids are exact", "float", P::ids({3}), {false, false, false, true}, ""},
      {"mask takes negatives, not zeros", "float", P::mask(), {true, true, false, true}, ""},
      {"16-bit samples as stored", "wide", P::ids({65535}), {}, kInvalid + "predicate incompatible with layer kind"},
      {"16-bit range", "wide", P::range(65535, 65535), {true, false, false, false}, ""},
      {"labels on depth", "depth", P::labels("*"), {}, kInvalid + "predicate incompatible with layer kind"},
      {"mask on colour", "colour", P::mask(), {}, kInvalid + "predicate incompatible with layer kind"},
      {"8-bit RGBA", "rgba", P::mask(), {}, kInvalid + "scalar layer requires L8/L16 or float R channel"},
      {"not a number", "nan", P::above(0), {}, kInvalid + "nonfinite scalar layer"},
      {"unknown layer", "none", P::mask(), {}, kInvalid + "layer \"none\" missing"},
      {"quoted name", "q\"x", P::mask(), {}, kInvalid + "layer \"q\\\"x\" missing"},
      {"invalid predicate before the name", "none", P::ids({}), {}, kInvalid + "invalid layer predicate"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Each case evaluates one side's named layer and returns one flag per pixel.
    auto m = ly::selection(loaded, ly::LayerScope{k.layer, k.predicate, ly::ScopeMode::union_});
    if (!k.error.empty()) {
      ASSERT_FALSE(m);
      EXPECT_EQ(text(m.error()), k.error);
      continue;
    }
    ASSERT_TRUE(m) << text(m.error());
    EXPECT_EQ(*m, k.want);
  }

  // The manifest still lists "id" but its decoded image is gone. definition() reports missing
  // samples here, a different message from a layer absent from the manifest.
  ly::Loaded no_samples = loaded;
  no_samples.images.erase("id");
  auto missing = ly::definition(no_samples, "id");
  ASSERT_FALSE(missing);
  EXPECT_EQ(text(missing.error()), kInvalid + "layer samples missing");
}

class ScalarFile : public quorvex::testing::TempDirTest {};

// scalar() reads a layer file at the given size and returns its first-channel samples as doubles.
TEST_F(ScalarFile, SamplesAndRefusals) {
  const float inf = std::numeric_limits<float>::infinity();
  write("l.png", png(image_of<uint8_t>(ColorType::L8, 2, 1, {7, 9})));
  write("rgba.png", png(Image::from_rgba(quorvex::image::RgbaImage(2, 1))));
  write("wide-rgba.png", png(Image::from_rgba(quorvex::image::RgbaImage(3, 1))));
  // An EXR whose first R sample is infinite.
  write("inf.exr", quorvex::image::encode_exr(Image::from_rgb32f(2, 1, {inf, 0, 0, 1, 1, 1})).value());
  auto ok = ly::scalar(dir / "l.png", 2, 1);
  ASSERT_TRUE(ok) << text(ok.error());
  // L8 samples come back as stored (7 and 9), not scaled to 0..1.
  EXPECT_EQ(*ok, (std::vector<double>{7, 9}));
  struct Case {
    const char* file;
    std::string error;
  } cases[] = {
      {"rgba.png", kInvalid + "scalar layer requires L8, L16 or floating R channel"},
      {"wide-rgba.png", kInvalid + "layer dimensions differ"},
      {"inf.exr", kInvalid + "nonfinite layer sample"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.file);
    auto r = ly::scalar(dir / k.file, 2, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(text(r.error()), k.error);
  }
}

// ---- scope, bundle, evidence, ID layer -----------------------------------------

TEST(LayerScope, ModesCombineTheTwoSides) {
  // Baseline mask {1, 0, 1, 0} against candidate {1, 1, 0, 0}: they share pixel 0, and each has
  // two set pixels.
  const ly::Loaded base = side({{def("m", ly::Kind::mask), image_of<uint8_t>(ColorType::L8, 4, 1, {1, 0, 1, 0})}});
  const ly::Loaded cand = side({{def("m", ly::Kind::mask), image_of<uint8_t>(ColorType::L8, 4, 1, {1, 1, 0, 0})}});
  using M = std::vector<bool>;
  struct Case {
    ly::ScopeMode mode;
    M want;
  } cases[] = {
      {ly::ScopeMode::union_, {true, true, true, false}},
      {ly::ScopeMode::intersection, {true, false, false, false}},
      {ly::ScopeMode::baseline, {true, false, true, false}},
      {ly::ScopeMode::candidate, {true, true, false, false}},
  };
  for (const auto& k : cases) {
    // Cast so the trace prints the mode as a number.
    SCOPED_TRACE(int(k.mode));
    ly::Policy p;
    p.scope = ly::LayerScope{"m", ly::Predicate::mask(), k.mode};
    auto s = ly::scope_pair(base, cand, p);
    ASSERT_TRUE(s) << text(s.error());
    EXPECT_EQ(s->mask, k.want);
    // The per-side counts are each side's own selection (two pixels each), whatever the mode
    // combines.
    EXPECT_EQ(s->baseline_pixels, 2u);
    EXPECT_EQ(s->candidate_pixels, 2u);
  }

  ly::Policy disjoint;
  // range(1, 1) selects pixels 0 and 2 on the baseline and 1 and 3 on `other`, so the intersection
  // is empty and is refused rather than returned.
  disjoint.scope = ly::LayerScope{"m", ly::Predicate::range(1, 1), ly::ScopeMode::intersection};
  const ly::Loaded other = side({{def("m", ly::Kind::mask), image_of<uint8_t>(ColorType::L8, 4, 1, {0, 1, 0, 1})}});
  auto empty = ly::scope_pair(base, other, disjoint);
  ASSERT_FALSE(empty);
  EXPECT_EQ(text(empty.error()), kInvalid + "layer comparison scope is empty");

  // Without a scope every baseline pixel is in, and no layer is read.
  ly::Loaded bare;
  // A side with no layers, only a 3 × 2 size; with no scope in the policy, all 6 pixels are in and
  // each side counts 6.
  bare.manifest.dimensions = {3, 2};
  auto all = ly::scope_pair(bare, bare, ly::Policy{});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->mask, M(6, true));
  EXPECT_EQ(all->baseline_pixels, 6u);
  EXPECT_EQ(all->candidate_pixels, 6u);

  // The baseline's selection failing is reported first.
  ly::Policy missing;
  missing.scope = ly::LayerScope{"m", ly::Predicate::mask(), ly::ScopeMode::union_};
  // `bare` is the baseline and lacks "m", so its selection fails even though the candidate has the
  // layer.
  auto first = ly::scope_pair(bare, base, missing);
  ASSERT_FALSE(first);
  EXPECT_EQ(text(first.error()), kInvalid + "layer \"m\" missing");

  ly::Policy baseline_mode;
  baseline_mode.scope = ly::LayerScope{"m", ly::Predicate::mask(), ly::ScopeMode::baseline};
  baseline_mode.attribution = true;
  auto s = ly::scope_pair(base, cand, baseline_mode);
  ASSERT_TRUE(s);
  const Image img = Image::blank(ColorType::L8, 4, 1);
  // Blank 4 × 1 images stand in for both final captures.
  auto r = ly::evidence(base, cand, baseline_mode, *s, img, img);
  ASSERT_TRUE(r);
  // In baseline mode the included count equals the baseline's two pixels, the candidate count
  // stays its own, and the policy is copied into the result.
  EXPECT_EQ(r->included_pixels, r->baseline_pixels);
  EXPECT_EQ(r->candidate_pixels, 2u);
  EXPECT_EQ(r->policy, baseline_mode);
}

class Bundle : public quorvex::testing::TempDirTest {};

TEST_F(Bundle, CopiesAndWitnessPaths) {
  ly::Loaded l;
  l.manifest_bytes = "{manifest}";
  // The image names cover an upper-case extension, a double extension, no extension, an extension
  // containing a hyphen and a name inside a directory.
  const std::vector<std::string> images = {"a.EXR", "b.tar.gz", "noext", "c.e-x", "d/e.png"};
  for (size_t i = 0; i < images.size(); ++i) {
    ly::Layer layer = def(fmt::format("l{}", i), ly::Kind::mask);
    layer.image = images[i];
    l.manifest.layers.push_back(layer);
    // Each layer retains a single byte, '0' plus its index, so the copied files can be told apart.
    l.retained[layer.name] = {uint8_t('0' + i)};
  }
  l.retained["dump"] = {'[', ']'};
  // The copies go under images/<capture path>.d/layers/ below `dir`, each file name prefixed with
  // the side name.
  ASSERT_TRUE(ly::bundle(l, dir, "dir/a.png", "candidate"));
  const std::string base = "images/dir/a.png.d/layers/";
  EXPECT_EQ(l.witness.manifest_path, base + "candidate-manifest.json");
  // Copy names use the layer's position and the image's last extension. Case is kept ("EXR") and
  // "b.tar.gz" keeps only "gz". "noext" and "c.e-x" fall back to "bin". "d/e.png" keeps "png" and
  // drops its directory. The manifest and dump get fixed names.
  EXPECT_EQ(l.witness.paths, (std::map<std::string, std::string>{{"dump", base + "candidate-dump.json"},
                                                                 {"l0", base + "candidate-0.EXR"},
                                                                 {"l1", base + "candidate-1.gz"},
                                                                 {"l2", base + "candidate-2.bin"},
                                                                 {"l3", base + "candidate-3.bin"},
                                                                 {"l4", base + "candidate-4.png"}}));
  auto slurp = [&](const std::string& rel) {
    std::ifstream f(dir / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  EXPECT_EQ(slurp(base + "candidate-manifest.json"), "{manifest}");
  EXPECT_EQ(slurp(base + "candidate-dump.json"), "[]");
  // Copies hold the retained bytes as-is: layer 3's copy is the single byte "3".
  EXPECT_EQ(slurp(base + "candidate-3.bin"), "3");

  ly::Loaded lost = l;
  // Every manifest layer must have retained bytes; dropping l2 makes bundle() refuse the side.
  lost.retained.erase("l2");
  auto r = ly::bundle(lost, dir, "x", "baseline");
  ASSERT_FALSE(r);
  EXPECT_EQ(text(r.error()), kInvalid + "missing retained layer");
}

TEST(IdLayer, FirstIdLayerOfASide) {
  // The depth layer comes first and is skipped. The scaled "later" ID layer comes after the first
  // ID layer and is never checked, otherwise the scaled-ID refusal would fire.
  ly::Loaded l = side({{def("depth", ly::Kind::depth), image_of<uint8_t>(ColorType::L8, 4, 1, {9, 9, 9, 9})},
                       {def("ids", ly::Kind::id), image_of<uint8_t>(ColorType::Rgb8, 4, 1,
                                                                     {1, 2, 3, 0, 0, 0, 0, 0, 7, 0, 1, 0})},
                       {def("later", ly::Kind::id, 0.5), image_of<uint8_t>(ColorType::L8, 4, 1, {0, 0, 0, 0})}},
                      {{7, "car"}});
  l.witness.provenance = "p";
  l.witness.layers["ids"] = "abc";
  auto got = ly::id_layer(l);
  ASSERT_TRUE(got) << text(got.error());
  ASSERT_TRUE(got->has_value());
  // RGB24 IDs are R × 65536 + G × 256 + B: (1, 2, 3) gives 66051, (0, 0, 7) gives 7 and (0, 1, 0)
  // gives 256.
  EXPECT_EQ((*got)->ids, (std::vector<uint32_t>{66051, 0, 7, 256}));
  // Provenance is the side's provenance, then "; layer <name>; sha256 <hash>", with the hash taken
  // from the witness.
  EXPECT_EQ((*got)->provenance, "p; layer ids; sha256 abc");
  EXPECT_EQ((*got)->labels, (ly::Labels{{7, "car"}}));

  l.witness.layers.clear();
  // With no recorded hash for the layer, the provenance says "unknown".
  EXPECT_EQ(ly::id_layer(l).value()->provenance, "p; layer ids; sha256 unknown");

  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    ly::Loaded loaded;
    // A side with no ID layer succeeds with an empty optional. A first ID layer that is scaled,
    // has the wrong format, or holds a fractional or NaN float refuses the side.
    std::string error;  // empty: no ID layer
  } cases[] = {
      {"no id layer", side({{def("m", ly::Kind::mask), image_of<uint8_t>(ColorType::L8, 4, 1, {0, 0, 0, 0})}}), ""},
      {"first id layer scaled",
       side({{def("a", ly::Kind::id, 0.5), image_of<uint8_t>(ColorType::L8, 4, 1, {0, 0, 0, 0})},
             {def("b", ly::Kind::id), image_of<uint8_t>(ColorType::L8, 4, 1, {0, 0, 0, 0})}}),
       kInvalid + "ID attribution requires unscaled integer IDs"},
      {"8-bit RGBA", side({{def("a", ly::Kind::id), image_of<uint8_t>(ColorType::Rgba8, 4, 1, std::vector<uint8_t>(16))}}),
       kInvalid + "ID layer requires L8, L16, RGB24 or float R samples"},
      {"fractional float", side({{def("a", ly::Kind::id), image_of<float>(ColorType::Rgb32F, 4, 1,
                                                                          {7.5f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})}}),
       kInvalid + "ID layer contains invalid integer labels"},
      {"not a number", side({{def("a", ly::Kind::id), image_of<float>(ColorType::Rgb32F, 4, 1,
                                                                      {nan, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})}}),
       kInvalid + "ID layer contains invalid integer labels"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto r = ly::id_layer(k.loaded);
    if (k.error.empty()) {
      ASSERT_TRUE(r) << text(r.error());
      EXPECT_FALSE(r->has_value());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(text(r.error()), k.error);
  }
}

}  // namespace

// ---- additive-colour attribution -------------------------------------------------

namespace {

TEST(LayerColour, SampleDecoding) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    Image img;
    bool srgb;
    double scale;
    // Cases are decoded as L8 in sRGB, L16 linear and float linear, with scale applied after
    // decoding.
    double want;  // the first channel of the first pixel; NaN: refused
  } cases[] = {
      // Channels pass through 32-bit floats before they are decoded.
      {"8-bit linear segment", image_of<uint8_t>(ColorType::L8, 1, 1, {10}), true, 1.0, double(10.0f / 255.0f) / 12.92},
      {"8-bit power law", image_of<uint8_t>(ColorType::L8, 1, 1, {11}), true, 1.0,
       std::pow((double(11.0f / 255.0f) + 0.055) / 1.055, 2.4)},
      {"white", image_of<uint8_t>(ColorType::L8, 1, 1, {255}), true, 1.0, 1.0},
      {"scale doubles", image_of<uint8_t>(ColorType::L8, 1, 1, {255}), true, 2.0, 2.0},
      {"16-bit", image_of<uint16_t>(ColorType::L16, 1, 1, {65535}), false, 1.0, 1.0},
      {"linear float with scale", Image::from_rgb32f(1, 1, {0.25f, 0, 0}), false, 4.0, 1.0},
      {"not a number", Image::from_rgb32f(1, 1, {0, std::numeric_limits<float>::quiet_NaN(), 0}), false, 1.0, nan},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto s = ly::colour(k.img, k.srgb, k.scale);
    if (std::isnan(k.want)) {
      ASSERT_FALSE(s);
      EXPECT_EQ(text(s.error()), kInvalid + "nonfinite colour layer");
      continue;
    }
    ASSERT_TRUE(s) << text(s.error());
    // The result is indexed by pixel, then by channel.
    EXPECT_DOUBLE_EQ((*s)[0][0], k.want);
  }
}

// A colour layer marked additive, the only kind decompose() treats as a component.
ly::Layer additive(std::string name, double scale = 1.0) {
  ly::Layer l = def(std::move(name), ly::Kind::colour, scale);
  l.additive = true;
  return l;
}

// A 4 × 1 RGB float image, so 12 values.
Image rgbf(std::vector<float> values) { return Image::from_rgb32f(4, 1, std::move(values)); }

TEST(LayerAttribution, ComponentsAndResidual) {
  // Float captures: final change (0.3, 0, 0) at every pixel; component "b"
  // explains 0.2 of it (0.1 stored at scale 2), "a" nothing.
  const Image base = rgbf(std::vector<float>(12, 0.0f));
  // The candidate capture adds 0.3 in R at every pixel.
  const Image cand = rgbf({0.3f, 0, 0, 0.3f, 0, 0, 0.3f, 0, 0, 0.3f, 0, 0});
  const ly::Loaded b = side({{additive("b", 2.0), rgbf(std::vector<float>(12, 0.0f))},
                             {additive("a"), rgbf(std::vector<float>(12, 0.5f))}});
  const ly::Loaded c = side({{additive("b", 2.0), rgbf({0.1f, 0, 0, 0.1f, 0, 0, 0.1f, 0, 0, 0.1f, 0, 0})},
                             {additive("a"), rgbf(std::vector<float>(12, 0.5f))}});
  // Only pixels 0 and 1 are in scope, so means divide by two pixels.
  const std::vector<bool> scope = {true, true, false, false};
  // Components come back sorted by name, "a" before "b", although the manifests list "b" first.
  auto got = ly::decompose(b, c, base, cand, scope);
  ASSERT_TRUE(got) << text(got.error());
  ASSERT_TRUE(got->has_value());
  const ly::Attribution& a = **got;
  ASSERT_EQ(a.components.size(), 2u);
  EXPECT_EQ(a.components[0].name, "a");
  EXPECT_EQ(a.components[1].name, "b");
  EXPECT_EQ(a.final_delta.name, "final");
  EXPECT_EQ(a.residual.name, "residual");
  EXPECT_NEAR(a.final_delta.mean_signed_rgb[0], 0.3, 1e-7);
  // Worked: |0.3| at two pixels in R and 0 elsewhere gives 0.6 / (2 × 3) = 0.1.
  EXPECT_NEAR(a.final_delta.mean_absolute, 0.1, 1e-7);  // divided by the scope and three channels
  EXPECT_DOUBLE_EQ(*a.final_delta.projected_share, 1.0);
  EXPECT_NEAR(a.components[1].mean_signed_rgb[0], 0.2, 1e-7);
  // b's change is (0.1 - 0) × 2 = 0.2 against a final change of 0.3, so its share is 2/3. These
  // numbers fit projecting a delta onto the final delta: 0.2 × 0.3 / 0.3² = 2/3.
  EXPECT_NEAR(*a.components[1].projected_share, 2.0 / 3, 1e-6);
  EXPECT_DOUBLE_EQ(*a.components[0].projected_share, 0.0);
  // a's share is 0, leaving the residual 1/3, so residual and components sum to exactly the final
  // share.
  EXPECT_NEAR(*a.residual.projected_share + *a.components[0].projected_share + *a.components[1].projected_share,
              1.0, 1e-12);

  // Identical captures: no final energy, so no shares.
  auto same = ly::decompose(b, c, base, base, scope);
  ASSERT_TRUE(same && same->has_value());
  EXPECT_EQ((*same)->final_delta.mean_signed_rgb, (std::array<double, 3>{0, 0, 0}));
  EXPECT_FALSE((*same)->final_delta.projected_share);
  EXPECT_FALSE((*same)->components[1].projected_share);

  // No additive layer on either side: no attribution.
  const ly::Loaded plain = side({{def("m", ly::Kind::mask), rgbf(std::vector<float>(12, 0.0f))}});
  // With no additive layer on either side the result is an empty optional, not an error.
  auto none = ly::decompose(plain, plain, base, cand, scope);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  ly::Loaded not_additive = c;
  // The candidate's "b" is no longer additive while the baseline's still is, so the two sides
  // disagree and decompose() refuses.
  not_additive.manifest.layers[0].additive = false;
  // The baseline has additive "z" but the candidate has no layer of that name.
  const ly::Loaded only_base = side({{additive("z"), rgbf(std::vector<float>(12, 0.0f))}});
  // A NaN in an additive layer makes decompose() fail with the colour decoder's message.
  const ly::Loaded nan_layer = side({{additive("b"), rgbf({std::numeric_limits<float>::quiet_NaN(), 0, 0, 0, 0, 0,
                                                           0, 0, 0, 0, 0, 0})}});
  struct Case {
    const char* what;
    const ly::Loaded* base;
    const ly::Loaded* cand;
    std::string error;
  } cases[] = {
      {"additive on one side only", &b, &not_additive,
       kInvalid + "additive component absent or incompatible on one side"},
      {"name the candidate lacks", &only_base, &plain, kInvalid + "layer \"z\" missing"},
      {"not a number outside the scope", &nan_layer, &nan_layer, kInvalid + "nonfinite colour layer"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto r = ly::decompose(*k.base, *k.cand, base, cand, scope);
    ASSERT_FALSE(r);
    EXPECT_EQ(text(r.error()), k.error);
  }

  // The policy decides whether the evidence carries it.
  ly::Policy p;
  // A scope made directly: the mask above with two pixels counted on each side.
  ly::Scope s{scope, 2, 2};
  // With attribution off, the evidence carries none even though decompose() would produce one.
  EXPECT_FALSE(ly::evidence(b, c, p, s, base, cand).value().attribution);
  p.attribution = true;
  // With attribution on, the evidence carries exactly the decomposition computed above.
  EXPECT_EQ(ly::evidence(b, c, p, s, base, cand).value().attribution, a);
}

}  // namespace

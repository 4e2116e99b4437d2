// The media analyzer: options, the record and its sections, strict mode,
// the media comparison and the batch's analyze-media section.
#include "media/mod.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "batch/native.hpp"
#include "image/codec.hpp"
#include "support/files.hpp"

namespace {

using namespace quorvex;
using json::Value;
using media::MediaError;

// Dereferences the creation result, so each test assumes that creating an analyzer for the profile
// succeeds.
std::shared_ptr<const media::Analyzer> analyzer(media::Profile p = media::Profile::CpuLite) {
  return *media::Analyzer::create(p, {}, false);
}

std::string png(uint32_t w, uint32_t h, uint8_t seed = 0) {
  image::RgbaImage img(w, h);
  // Alpha bytes are always 255 and the colour bytes mix the index with the seed, so different
  // seeds give different pixels: for i = 1, seed 0 gives 37 and seed 1 gives 48.
  for (size_t i = 0; i < img.data.size(); ++i) img.data[i] = (i % 4 == 3) ? 255 : uint8_t((i * 37 + seed * 11) ^ (i / 97));
  auto bytes = *image::encode_png(image::Image::from_rgba(std::move(img)));
  return std::string(bytes.begin(), bytes.end());
}

// A parse failure is recorded as a test failure, but default options are returned so that the
// calling test keeps running.
media::Options options(std::string_view text) {
  auto o = media::Options::from_text(text);
  EXPECT_TRUE(o) << text << ": " << (o ? "" : o.error().to_string());
  return o ? *o : media::Options{};
}

using media::record_value;

// Follows object keys one level at a time; a missing key throws a runtime_error naming that key,
// which gtest reports as a failure of the test.
const Value& at(const Value& v, std::initializer_list<std::string_view> path) {
  const Value* p = &v;
  for (auto k : path) {
    p = p->find(k);
    if (p == nullptr) throw std::runtime_error(std::string("missing ") + std::string(k));
  }
  return *p;
}

// ---- options ----

TEST(MediaOptions, DefaultsAndForms) {
  const auto d = options("{}");
  EXPECT_FALSE(d.profile);
  EXPECT_FALSE(d.strict);
  EXPECT_TRUE(d.output_sizes.empty() && d.crops.empty());
  EXPECT_FALSE(d.faces || d.text || d.embeddings || d.saliency || d.quality_tile_size);
  EXPECT_FALSE(d.description || d.include_gps);
  EXPECT_FALSE(options(R"({"faces": null})").faces);
  // A zero dimension passes parsing; zero sizes are refused only when an analysis runs.
  EXPECT_EQ(options(R"({"output_sizes": [[0, 10]]})").output_sizes.size(), 1u);
  // The array form fills fields in their declared order: profile, strict, output_sizes.
  const auto positional = options(R"(["gpu", true, [[16, 9]]])");
  EXPECT_EQ(positional.profile, media::Profile::Gpu);
  EXPECT_TRUE(positional.strict);
  EXPECT_EQ(positional.output_sizes.size(), 1u);
  EXPECT_EQ(options(R"({"crops": [["ratio", 4, 3]], "quality_tile_size": 32})").crops.size(), 1u);
}

TEST(MediaOptions, Refusals) {
  struct Case {
    const char* text;
    const char* start;
  };
  // An empty start only checks that parsing fails. The 12-element array has one element more than
  // the 11 fields, [1, 2, 3] is not a pair, and 4294967296 is 2^32, which does not fit in 32 bits.
  const Case cases[] = {
      {R"({"description": null})", "invalid type: null, expected a boolean"},
      {R"({"profile": "CPU-LITE"})", "unknown variant `CPU-LITE`, expected one of `cpu-lite`, `cpu-full`, `gpu`"},
      {R"({"output_sizes": [[1, 2, 3]]})", ""},
      {R"({"colour": 1})",
       "unknown field `colour`, expected one of `profile`, `strict`, `output_sizes`, `crops`, `faces`, `text`, "
       "`embeddings`, `saliency`, `description`, `include_gps`, `quality_tile_size`"},
      {R"({"strict": true, "strict": false})", "duplicate field `strict`"},
      {R"({} x)", "trailing characters"},
      {R"([null, false, [], [], null, null, null, null, false, false, null, 1])", ""},
      {R"({"quality_tile_size": 4294967296})", ""},
  };
  for (const Case& c : cases) {
    auto o = media::Options::from_text(c.text);
    // ASSERT stops the whole test at the first text that parses.
    ASSERT_FALSE(o) << c.text;
    EXPECT_TRUE(o.error().to_string().starts_with(c.start)) << c.text << " -> " << o.error().to_string();
  }
}

// ---- record pieces ----

TEST(MediaRecordPieces, SkippedSectionAndProvenance) {
  // The expected text shows a skipped section with sorted keys, null data and error code, and a
  // single pin built from the id with version 1.
  EXPECT_EQ(json::write_compact(json::to_value(media::skipped("exif-xmp-iptc-c2pa", "why"))),
            R"({"data":null,"error_code":null,"provenance":{"id":"exif-xmp-iptc-c2pa","pins":)"
            R"(["quorvex/exif-xmp-iptc-c2pa/1"],"version":"1"},"reason":"why","status":"skipped","timing_ms":0.0})");
  // A callable that returns an error makes a failed section that carries the error's code as
  // error_code, its message as reason, and null data.
  const auto failed = media::section("x", [] { return std::expected<Value, MediaError>(std::unexpected(MediaError::make("c", "m"))); });
  EXPECT_EQ(failed.status, media::Status::failed);
  EXPECT_EQ(failed.error_code, "c");
  EXPECT_EQ(failed.reason, "m");
  EXPECT_TRUE(failed.data.is_null());
}

TEST(MediaRecordPieces, Fitness) {
  struct Case {
    uint32_t w, h;
    std::array<uint32_t, 2> out;
    bool adequate;
    double upscale, retained;
  };
  // Worked cases: 1000x500 into 2000x1000 needs a 2x upscale and is inadequate; into 500x500 it
  // needs no upscale and keeps 500*500 of 1000*500 pixels, which is 0.5; 1920x1080 into 1080x1080
  // keeps 1080/1920 = 0.5625.
  const Case cases[] = {{1000, 500, {2000, 1000}, false, 2.0, 1.0}, {1000, 500, {500, 500}, true, 1.0, 0.5},
                        {1920, 1080, {3840, 2160}, false, 2.0, 1.0}, {1920, 1080, {1080, 1080}, true, 1.0, 0.5625}};
  for (const Case& c : cases) {
    const Value f = media::fitness(c.w, c.h, c.out);
    EXPECT_EQ(at(f, {"adequate_resolution"}).as_bool(), c.adequate);
    EXPECT_EQ(at(f, {"upscale_factor"}).as_double(), c.upscale);
    EXPECT_EQ(at(f, {"retained_area_fraction"}).as_double(), c.retained);
  }
}

TEST(MediaRecordPieces, CreditCandidates) {
  struct Case {
    const char* metadata;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"exif": {"creator": ["A", "  ", 3, "B"]}})",
       R"([{"kind":"credit","source_field":"/exif/creator","value":"A"},{"kind":"credit","source_field":"/exif/creator","value":"B"}])"},
      {R"({"xmp": {"fields": {"credit": "x"}}})", "[]"},
      {R"({"iptc": {"records": [{"dataset": 116, "text": "(c) Q"}, {"dataset": 80}, {"dataset": 80.0, "text": "no"}, {"dataset": -80}]}})",
       R"([{"kind":"copyright","source_field":"IPTC:2:116","value":"(c) Q"},{"kind":"credit","source_field":"IPTC:2:80","value":null}])"},
      {R"({"exif": {"copyright": "C"}, "xmp": {"fields": {"rights": "C", "Credit": "\u00a0"}}})",
       R"([{"kind":"copyright","source_field":"/exif/copyright","value":"C"},{"kind":"copyright","source_field":"/xmp/fields/rights","value":"C"}])"},
      {"null", "[]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(json::write_compact(media::credit_candidates(*json::parse(c.metadata))), c.expected) << c.metadata;
}

// ---- the analyzer ----

TEST(MediaAnalyzer, DefaultRecordUnderCpuLite) {
  // Default options on a 40x30 PNG, which is large enough for every non-model section to succeed.
  auto r = analyzer()->analyze_bytes(png(40, 30), {});
  ASSERT_TRUE(r) << r.error().to_string();
  const Value v = record_value(*r);
  EXPECT_EQ(at(v, {"schema"}).as_string(), "quorvex-media-record.v1");
  EXPECT_EQ(at(v, {"profile"}).as_string(), "cpu-lite");
  for (auto s : {"identity", "metadata", "quality", "focal", "fingerprints"})
    EXPECT_EQ(at(v, {s, "status"}).as_string(), "ok") << s;
  // Under CpuLite the model-backed sections are skipped rather than failed, and video is skipped
  // for still images.
  for (auto [s, why] : {std::pair{"text", "disabled by preset or options"}, {"embeddings", "disabled by preset or options"},
                        {"description", "off by default"}, {"video", "image input"}}) {
    EXPECT_EQ(at(v, {s, "status"}).as_string(), "skipped") << s;
    EXPECT_EQ(at(v, {s, "reason"}).as_string(), why) << s;
  }
  EXPECT_EQ(at(v, {"identity", "data", "format"}).as_string(), "png");
  EXPECT_EQ(at(v, {"identity", "data", "sha256"}).as_string().size(), 64u);
  EXPECT_EQ(json::write_compact(at(v, {"identity", "data", "dimensions"})), "[40,30]");
  EXPECT_TRUE(at(v, {"focal", "data", "crops"}).is_null());
  EXPECT_EQ(at(v, {"metadata", "data", "c2pa", "status"}).as_string(), "feature_unavailable");
  EXPECT_EQ(at(v, {"quality", "provenance", "pins"}).as_array().size(), 1u);
}

TEST(MediaAnalyzer, ModelSectionsPerProfile) {
  struct Case {
    media::Profile profile;
    const char* focal_code;
    const char* text_code;
    const char* embed_code;
  };
  // Profiles that ask for models fail those sections with a profile-specific code; focal data
  // stays an object with the face failure nested in it, while text data is null.
  const Case cases[] = {{media::Profile::CpuFull, "vision_unavailable", "ocr_unavailable", "embedding_unavailable"},
                        {media::Profile::Gpu, "gpu_unavailable", "gpu_unavailable", "gpu_unavailable"}};
  for (const Case& c : cases) {
    auto r = analyzer(c.profile)->analyze_bytes(png(20, 20), {});
    ASSERT_TRUE(r);
    const Value v = record_value(*r);
    EXPECT_EQ(at(v, {"focal", "error_code"}).as_string(), c.focal_code);
    EXPECT_EQ(at(v, {"focal", "status"}).as_string(), "failed");
    EXPECT_TRUE(at(v, {"focal", "data"}).is_object());
    EXPECT_EQ(at(v, {"focal", "data", "faces", "error_code"}).as_string(), c.focal_code);
    EXPECT_EQ(at(v, {"text", "error_code"}).as_string(), c.text_code);
    EXPECT_EQ(at(v, {"embeddings", "error_code"}).as_string(), c.embed_code);
    EXPECT_TRUE(at(v, {"text", "data"}).is_null());
  }
  auto full = record_value(*analyzer(media::Profile::CpuFull)->analyze_bytes(png(20, 20), {}));
  // The reason is the face failure's text, which shows that the focal section takes its failure
  // from face detection.
  EXPECT_EQ(at(full, {"focal", "reason"}).as_string(), "compile local-models for face inference");
  // The options' profile overrides the analyzer's.
  auto lite = record_value(*analyzer(media::Profile::Gpu)->analyze_bytes(png(20, 20), options(R"({"profile": "cpu-lite"})")));
  EXPECT_EQ(at(lite, {"profile"}).as_string(), "cpu-lite");
  EXPECT_EQ(at(lite, {"text", "status"}).as_string(), "skipped");
}

TEST(MediaAnalyzer, StrictMode) {
  struct Case {
    media::Profile profile;
    const char* opts;
    const char* message_start;
  };
  // Model refusals start with their error code, while the description case and the size case are
  // refused for other reasons.
  const Case cases[] = {
      {media::Profile::CpuFull, R"({"strict": true})", "vision_unavailable: optional face runtime missing; fix: install a local-models build"},
      {media::Profile::CpuLite, R"({"strict": true, "faces": false, "text": true})", "ocr_unavailable: "},
      {media::Profile::CpuLite, R"({"strict": true, "embeddings": true})", "embedding_unavailable: "},
      {media::Profile::CpuLite, R"({"strict": true, "description": true})", "strict analysis rejected a failed section"},
      {media::Profile::CpuLite, R"({"strict": true, "output_sizes": [[10, 0]]})", "declare at most 32"},
  };
  for (const Case& c : cases) {
    // The preflight runs before decoding: undecodable bytes still get the model refusal.
    auto r = analyzer(c.profile)->analyze_bytes(c.message_start[0] == 's' || c.message_start[0] == 'd' ? png(8, 8) : "junk",
                                                options(c.opts));
    ASSERT_FALSE(r) << c.opts;
    // Invalid options are reported under their own code; every other strict refusal is
    // media_section_failed.
    EXPECT_EQ(r.error().code, c.message_start[0] == 'd' ? "invalid_media_options" : "media_section_failed") << c.opts;
    EXPECT_TRUE(r.error().message.starts_with(c.message_start)) << c.opts << " -> " << r.error().message;
  }
  // Strict mode with default options succeeds under CpuLite, because skipped sections are not
  // failures.
  EXPECT_TRUE(analyzer()->analyze_bytes(png(8, 8), options(R"({"strict": true})")));
}

TEST(MediaAnalyzer, InputLimits) {
  const auto a = analyzer();
  // 67108865 bytes is 64 MiB plus one, so the size check refuses it before any decoding.
  std::string big(67108865, '\0');
  auto r = a->analyze_bytes(big, {});
  EXPECT_EQ(r.error().code, "request_too_large");
  EXPECT_EQ(r.error().message, "encoded input exceeds 64 MiB");
  big.pop_back();
  r = a->analyze_bytes(big, {});
  EXPECT_EQ(r.error().code, "invalid_media_input");  // exactly 64 MiB is decoded (and refused as a raster)

  // Twenty output sizes plus twelve crops make 32 entries, exactly the limit; the next call adds a
  // 33rd crop and is refused.
  std::string sizes = R"({"output_sizes": [)";
  for (int i = 0; i < 20; ++i) sizes += std::string(i ? "," : "") + "[16,9]";
  const std::string crops12 = std::string(R"(], "crops": [)") + [] {
    std::string s;
    for (int i = 0; i < 12; ++i) s += std::string(i ? "," : "") + R"(["ratio", 1, 1])";
    return s;
  }();
  EXPECT_TRUE(a->analyze_bytes(png(40, 30), options(sizes + crops12 + "]}")));
  auto over = a->analyze_bytes(png(40, 30), options(sizes + crops12 + R"(, ["ratio", 1, 1]]})"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, "invalid_media_options");
  EXPECT_EQ(over.error().message, "declare at most 32 positive output sizes/crops");
  // A zero height is refused at analysis even without strict mode.
  EXPECT_EQ(a->analyze_bytes(png(40, 30), options(R"({"output_sizes": [[640, 0]]})")).error().code, "invalid_media_options");
  EXPECT_EQ(a->analyze_bytes("not an image", {}).error().code, "invalid_media_input");
}

TEST(MediaAnalyzer, QualityAndFocalSections) {
  const auto a = analyzer();
  // A 2 x 2 image fails only the quality section.
  auto small = record_value(*a->analyze_bytes(png(2, 2), {}));
  EXPECT_EQ(at(small, {"quality", "status"}).as_string(), "failed");
  EXPECT_EQ(at(small, {"quality", "reason"}).as_string(),
            "invalid configuration: assessment needs >=3x3 pixels within raster limits");
  EXPECT_EQ(at(small, {"quality", "error_code"}).as_string(), "invalid_media_input");
  for (auto s : {"identity", "metadata", "focal", "fingerprints"}) EXPECT_EQ(at(small, {s, "status"}).as_string(), "ok");

  // On a 20x10 image a tile size of 3 is refused and 4 and 4096 are accepted; the provenance pins
  // are the same whether the section passes or fails.
  for (auto [tile, ok] : {std::pair{3, false}, {4, true}, {4096, true}}) {
    auto v = record_value(*a->analyze_bytes(png(20, 10), options("{\"quality_tile_size\": " + std::to_string(tile) + "}")));
    EXPECT_EQ(at(v, {"quality", "status"}).as_string(), ok ? "ok" : "failed") << tile;
    EXPECT_EQ(json::write_compact(at(v, {"quality", "provenance", "pins"})),
              R"(["quorvex/assess-output-fitness/1","quorvex/spatial/spatial-1"])");
    if (!ok) { EXPECT_EQ(at(v, {"quality", "reason"}).as_string(), "invalid configuration: invalid capture tile grid or pixel budget"); }
    if (ok) { EXPECT_EQ(at(v, {"quality", "data", "spatial", "luminance_floor"}).as_double(), 0.02); }
  }

  // With saliency off, the focal point falls back to the centre, half of 31x20. A 16:9 crop spans
  // the full width 31 and 31*9/16 = 17.4375 rows, and 17.4375/20 = 0.871875 is the retained
  // fraction, with no upscale because 16x9 is smaller than the image.
  auto centre = record_value(*a->analyze_bytes(png(31, 20), options(R"({"saliency": false, "output_sizes": [[16, 9]]})")));
  EXPECT_TRUE(at(centre, {"focal", "data", "saliency"}).is_null());
  EXPECT_EQ(json::write_compact(at(centre, {"focal", "data", "focal_point"})), "[15.5,10.0]");
  EXPECT_EQ(at(centre, {"focal", "data", "basis"}).as_string(), "centre");
  const auto& crops = at(centre, {"focal", "data", "crops"}).as_array();
  ASSERT_EQ(crops.size(), 1u);
  EXPECT_EQ(json::write_compact(at(crops[0], {"declared"})), R"({"height":9.0,"kind":"ratio","width":16.0})");
  EXPECT_EQ(json::write_compact(at(centre, {"quality", "data", "fitness"})),
            R"([{"adequate_resolution":true,"output_size":[16,9],"retained_area_fraction":0.871875,"upscale_factor":1.0}])");

  // A crop the check refuses fails the focal section with null data; with
  // face detection also failing, the face failure fails the section and the
  // crop's refusal stands in its crop results.
  const std::string bad_crop = R"("crops": [{"kind": "rectangle", "rect": [0, 0, 30, 5]}])";
  // The 30-wide rectangle lies outside the 20x20 image; with faces off, that crop refusal becomes
  // the focal section's failure.
  auto refused = record_value(*a->analyze_bytes(png(20, 20), options("{" + bad_crop + R"(, "faces": false})")));
  EXPECT_EQ(at(refused, {"focal", "status"}).as_string(), "failed");
  EXPECT_EQ(at(refused, {"focal", "error_code"}).as_string(), "invalid_vision_input");
  EXPECT_EQ(at(refused, {"focal", "reason"}).as_string(), "invalid vision input: box outside original image");
  EXPECT_TRUE(at(refused, {"focal", "data"}).is_null());
  // With faces on, the face failure is reported for the section, and the crop refusal is kept
  // under data.crops.
  auto both = record_value(*a->analyze_bytes(png(20, 20), options("{" + bad_crop + R"(, "faces": true})")));
  EXPECT_EQ(at(both, {"focal", "status"}).as_string(), "failed");
  EXPECT_EQ(at(both, {"focal", "error_code"}).as_string(), "vision_unavailable");
  EXPECT_EQ(at(both, {"focal", "reason"}).as_string(), "compile local-models for face inference");
  EXPECT_EQ(json::write_compact(at(both, {"focal", "data", "crops"})),
            R"({"error_code":"invalid_vision_input","reason":"invalid vision input: box outside original image",)"
            R"("status":"failed"})");
}

// A uniform image offers nothing to focus on, so the focal point is the centre of 50x30.
TEST(MediaAnalyzer, UniformImageFocusesOnTheCentre) {
  image::RgbaImage img(50, 30);
  std::fill(img.data.begin(), img.data.end(), 200);
  auto bytes = *image::encode_png(image::Image::from_rgba(std::move(img)));
  auto v = record_value(*analyzer()->analyze_bytes(std::string(bytes.begin(), bytes.end()), {}));
  EXPECT_EQ(at(v, {"focal", "data", "basis"}).as_string(), "centre");
  EXPECT_EQ(json::write_compact(at(v, {"focal", "data", "focal_point"})), "[25.0,15.0]");
}

TEST(MediaAnalyzer, PathEntryAndUrls) {
  const auto a = analyzer();
  // Lower-case http and https inputs get the fetch refusal, both from analyze_media and from read.
  for (auto url : {"http://x/a.png", "https://x/a.png"}) {
    EXPECT_EQ(a->analyze_media(url, {}).error().code, "media_fetch_unavailable");
    EXPECT_EQ(a->read(url).error().message, "compile media-http for URL inputs");
  }
  // An upper-case scheme does not get the URL refusal and is treated as invalid input.
  EXPECT_EQ(a->read("HTTP://x/a.png").error().code, "invalid_media_input");
}

// ---- comparison ----

TEST(MediaCompare, RecordsAndRefusals) {
  const auto a = analyzer();
  const std::string x = png(32, 24, 1), y = png(32, 24, 2);
  // Comparing an input with itself gives equal digests and zero for every metric; the ppd value is
  // echoed back in the record.
  auto same = a->compare(x, x, 67.0f);
  ASSERT_TRUE(same);
  EXPECT_EQ(at(*same, {"capture_sha256"}), at(*same, {"reference_sha256"}));
  for (auto k : {"mean", "max", "p50", "p95", "p99", "frac_above_0_1", "frac_above_0_5"})
    EXPECT_EQ(at(*same, {"metrics", k}).as_double(), 0.0) << k;
  EXPECT_EQ(json::write_compact(at(*same, {"ppd"})), "67.0");
  EXPECT_EQ(at(*same, {"schema"}).as_string(), "quorvex-media-compare.v1");
  auto diff = a->compare(x, y, 67.0f);
  ASSERT_TRUE(diff);
  EXPECT_GT(at(*diff, {"metrics", "mean"}).as_double(), 0.0);
  EXPECT_NE(at(*diff, {"capture_sha256"}), at(*diff, {"reference_sha256"}));

  // Inputs with different dimensions are refused, and the message names both sizes.
  EXPECT_EQ(a->compare(png(100, 100), png(100, 101), 67.0f).error().message,
            "dimensions differ: capture is 100x100, baseline is 100x101");
  auto ppd = a->compare(x, x, 0.0f);
  EXPECT_EQ(ppd.error().code, "invalid_media_input");
  EXPECT_EQ(ppd.error().message, "invalid configuration: pixels per degree must be finite and > 0, got 0");
  // The oversized capture is reported as too large, even though the baseline is junk.
  EXPECT_EQ(a->compare(std::string(67108865, 'x'), "junk", 67.0f).error().code, "request_too_large");
  EXPECT_EQ(a->compare("junk", x, 67.0f).error().code, "invalid_media_input");
}

// ---- the analyze-media section ----

class AnalyzeMediaSection : public quorvex::testing::TempDirTest {
 protected:
  // Writes a 24x16 PNG into the test's temporary directory and runs the batch analyze-media
  // command on it with a Gpu analyzer, the flags following the input path.
  Result<batch::native::Command> run(std::vector<std::string> flags) {
    std::vector<std::string> args = {"analyze-media", write("in.png", png(24, 16)).string()};
    args.insert(args.end(), flags.begin(), flags.end());
    return batch::native::invoke(*analyzer(media::Profile::Gpu), args);
  }
  // Reduces a run to "ok" or its error text so that flag cases can be compared as strings.
  std::string error(std::vector<std::string> flags) {
    auto r = run(std::move(flags));
    return r ? "ok" : r.error().to_string();
  }
};

TEST_F(AnalyzeMediaSection, Flags) {
  const std::string pre = "invalid configuration: ";
  // The strict and model-dir flags are refused in this in-process form of the command.
  EXPECT_EQ(error({"--strict=yes"}),
            pre + "batch analyze-media flag --strict is unavailable in-process; use the shared model configuration");
  EXPECT_EQ(error({"--model-dir", "x"}),
            pre + "batch analyze-media flag --model-dir is unavailable in-process; use the shared model configuration");
  EXPECT_EQ(error({"--output-size"}), pre + "batch flag --output-size needs a value");
  // A missing value is not filled from the next flag, so "--json" is read as the profile name and
  // refused.
  EXPECT_EQ(error({"--profile", "--json"}), pre + "unknown media profile");
  EXPECT_EQ(error({"--output-size", "640X480"}), pre + "output size must be WxH");
  EXPECT_EQ(error({"--output-size", "-1x4"}), pre + "invalid output width");
  // 4294967296 is 2^32, out of range for a 32-bit height.
  EXPECT_EQ(error({"--output-size", "4x4294967296"}), pre + "invalid output height");
  EXPECT_EQ(error({"--output-size=0x0", "--json"}),
            pre + "invalid_media_options: declare at most 32 positive output sizes/crops");
  write("d.json", R"({"description": true})");
  EXPECT_EQ(error({"--options", (dir / "d.json").string()}), pre + "batch cannot dispatch description providers");
  write("o.json", R"({"profile": "cpu-full", "output_sizes": [[8, 8]]})");
  const std::string o = (dir / "o.json").string();
  EXPECT_EQ(error({"--options", o, "--options", o}), pre + "repeated media options file");
  write("bad.json", R"({"profile": 1})");
  EXPECT_TRUE(error({"--options", (dir / "bad.json").string()}).starts_with("report JSON error: "));
  write("big.json", std::string(65537, ' '));
  EXPECT_EQ(error({"--options", (dir / "big.json").string()}), pre + "media options exceed 64 KiB");
  write("edge.json", "{}" + std::string(65534, ' '));
  EXPECT_EQ(error({"--options", (dir / "edge.json").string()}), "ok");

  // The options file's cpu-full profile wins over --profile gpu. Output sizes come from the file
  // first, then from the flags in order, and leading plus signs are accepted, giving [8,8], [4,3],
  // [2,1].
  auto r = run({"--profile", "gpu", "--options", o, "--output-size=+4x+3", "--output-size", "2x1", "--json"});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(at(r->value, {"profile"}).as_string(), "cpu-full");
  const auto& fit = at(r->value, {"quality", "data", "fitness"}).as_array();
  ASSERT_EQ(fit.size(), 3u);
  EXPECT_EQ(json::write_compact(at(fit[0], {"output_size"})), "[8,8]");
  EXPECT_EQ(json::write_compact(at(fit[1], {"output_size"})), "[4,3]");
  EXPECT_EQ(json::write_compact(at(fit[2], {"output_size"})), "[2,1]");
}

// ---- the record written with its tile statistics ----

TEST(MediaRecordText, TilesWrittenInPlaceFromTheirColumns) {
  const auto a = analyzer();
  for (uint32_t t : {4u, 7u, 32u}) {
    // Each tile size gives one deferred entry, whose tiles number ceil(45/t)*ceil(29/t): for t = 7
    // that is 7*5 = 35, and for t = 32 it is 2*1 = 2.
    auto r = a->analyze_bytes(png(45, 29, uint8_t(t)), options(fmt::format(R"({{"quality_tile_size": {}}})", t)));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->deferred.size(), 1u);
    const Value whole = media::record_value(*r);
    EXPECT_EQ(at(whole, {"quality", "data", "spatial", "tiles"}).as_array().size(), size_t((45 + t - 1) / t) * ((29 + t - 1) / t));
    // The streaming text writer must match sorted compact writing of the full value, and its size
    // function must match the text's length.
    EXPECT_EQ(media::record_text(*r), json::write_compact_sorted(whole)) << t;
    EXPECT_EQ(media::record_text_size(*r), media::record_text(*r).size()) << t;
    // The plain value form leaves the place empty; only the record's writers fill it.
    EXPECT_TRUE(at(json::to_value(*r), {"quality", "data", "spatial", "tiles"}).is_null());
  }
  // Without a tile size nothing is deferred, so the record text equals the plain value form
  // written sorted.
  auto plain = a->analyze_bytes(png(8, 8), media::Options{});
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->deferred.empty());
  EXPECT_EQ(media::record_text(*plain), json::write_compact_sorted(json::to_value(*plain)));
}

}  // namespace


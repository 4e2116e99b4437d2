// HDR captures: file kinds, decoding repairs, properties, settings validation,
// the HDR comparison and the tone-mapped display image; 8-bit luminance properties.
#include "hdr.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "image/codec.hpp"
#include "json.hpp"
#include "properties.hpp"
#include "support/files.hpp"

namespace {

using namespace quorvex;
using compare::Tonemapper;

// Special float values shared by the repair, validation, settings and display tables.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Builds an HdrImage field by field without checking that samples holds width*height*3 floats, so
// tests can hand short or empty sample vectors to the refusal paths.
hdr::HdrImage hdr_image(uint32_t w, uint32_t h, std::vector<float> samples) {
  hdr::HdrImage img;
  img.width = w;
  img.height = h;
  img.samples = std::move(samples);
  return img;
}

// A smooth HDR ramp with a brighter patch; `shift` moves the patch.
hdr::HdrImage ramp(uint32_t w, uint32_t h, uint32_t shift) {
  // Samples are interleaved RGB, three floats per pixel in row-major order; the size_t cast keeps
  // w*h*3 from being computed in 32 bits.
  std::vector<float> s(size_t(w) * h * 3);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      // The patch is 8x8, columns 10+shift to 17+shift and rows 8 to 15; for ramp(40,30,3) against
      // ramp(40,30,0) the two patches cover columns 13..20 and 10..17, so the sides differ in six
      // columns. For a 4x4 ramp the patch lies wholly outside the image.
      const bool patch = x >= 10 + shift && x < 18 + shift && y >= 8 && y < 16;
      float* p = s.data() + (size_t(y) * w + x) * 3;
      // Outside the patch red rises with x and green with y, so neighbouring pixels differ; the
      // patch values 12 and 6 lie well above 1, which gives the image a real HDR range.
      p[0] = patch ? 12.0f : 0.05f + 0.1f * float(x);
      p[1] = patch ? 6.0f : 0.02f + 0.05f * float(y);
      p[2] = 0.3f;
    }
  }
  return hdr_image(w, h, std::move(s));
}

// ---- file kinds ----

TEST(HdrPath, ExtensionTable) {
  // Cases cover case-insensitive matching (b.EXR, c.Hdr), only the last extension counting
  // (x.y.hdr true, h.exr.png false), names that are only a suffix (hdr, .hdr), an empty extension,
  // and a directory named like an HDR file.
  struct Case {
    const char* path;
    bool hdr;
  };
  const Case cases[] = {
      {"a.exr", true},        {"dir/b.EXR", true},  {"c.Hdr", true},     {"x.y.hdr", true},
      {"d.hdri", false},      {"e.tiff", false},    {"hdr", false},      {".hdr", false},
      {"f.png", false},       {"g.hd", false},      {"h.exr.png", false}, {"dir.exr/i", false},
      {"j.", false},
  };
  // The path is streamed into the failure message so a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(hdr::is_hdr_path(c.path), c.hdr) << c.path;
  // An extension of raw non-text bytes must be rejected rather than matched or rejected with an
  // error.
  EXPECT_FALSE(hdr::is_hdr_path(std::filesystem::path(std::string("k.\xff\xfe\x01"))));
}

// Same-kind pairs pass in both families; a mixed pair fails, and the message names the first
// argument as the baseline and the second as the capture.
TEST(HdrPath, SameKindCheck) {
  EXPECT_TRUE(hdr::check_same_kind("a.exr", "b.hdr"));
  EXPECT_TRUE(hdr::check_same_kind("a.png", "b.jpg"));
  const auto exr_png = hdr::check_same_kind("base.exr", "cap.png");
  ASSERT_FALSE(exr_png);
  EXPECT_EQ(exr_png.error().to_string(), "cannot compare an HDR image with an LDR image: baseline is HDR, capture is LDR");
  const auto png_exr = hdr::check_same_kind("base.png", "cap.exr");
  ASSERT_FALSE(png_exr);
  EXPECT_EQ(png_exr.error().to_string(), "cannot compare an HDR image with an LDR image: baseline is LDR, capture is HDR");
}

// ---- decoding and repair ----

using HdrFiles = quorvex::testing::TempDirTest;

// Writes a 3x1 float image to EXR, decodes it back and checks which repairs were made and counted.
TEST_F(HdrFiles, ExrRepairsAreCounted) {
  // Trace: NaN becomes 0 and is counted as NaN; +inf becomes 1e15 and -inf becomes 0, both counted
  // as inf; -2.5 becomes 0 and is the only negative counted; -0 and 3e20 are changed without being
  // counted.
  const std::vector<float> s = {kNaN, kInf, -2.5f, 0.5f, -0.0f, 3e20f, -kInf, 1.0f, 2.0f};
  const auto path = write("r.exr", *image::encode_exr(image::Image::from_rgb32f(3, 1, s)));
  const auto img = hdr::decode_hdr(path);
  ASSERT_TRUE(img) << img.error().to_string();
  EXPECT_EQ(img->nan_count, 1u);
  EXPECT_EQ(img->inf_count, 2u);
  EXPECT_EQ(img->negative_count, 1u);  // -0 is not below zero; 3e20 is merely clamped
  const std::vector<float> want = {0.0f, 1e15f, 0.0f, 0.5f, 0.0f, 1e15f, 0.0f, 1.0f, 2.0f};
  EXPECT_EQ(img->samples, want);
  EXPECT_EQ(img->width, 3u);
  EXPECT_EQ(img->height, 1u);
  // validate_hdr carries the decoder's repair counts into its properties unchanged.
  const auto p = hdr::validate_hdr(*img);
  EXPECT_EQ(p.nan_count, 1u);
  EXPECT_EQ(p.inf_count, 2u);
  EXPECT_EQ(p.negative_count, 1u);
}

// Four bytes are not a readable EXR; the error must be DecodeFailed and begin with the file's
// path.
TEST_F(HdrFiles, DecodeFailureNamesThePath) {
  const auto bad = write("bad.exr", {1, 2, 3, 4});
  const auto r = hdr::decode_hdr(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::DecodeFailed);
  EXPECT_TRUE(r.error().to_string().starts_with("failed to decode image " + bad.string() + ": ")) << r.error().to_string();
  // A file that does not exist is refused as well, whatever the error kind.
  EXPECT_FALSE(hdr::decode_hdr(dir / "missing.hdr"));
}

// Trace: La16 grey 65535 gives 1.0 copied to all three channels and alpha 7 is dropped; Rgba8
// divides by 255 and drops alpha 9; float -1 and NaN both become 0, each counted once, and alpha
// 0.5 is dropped.
TEST(FromDecoded, ConvertsEveryColourType) {
  image::Image grey16 = image::Image::blank(image::ColorType::La16, 1, 1);
  grey16.as<uint16_t>() = {65535, 7};
  EXPECT_EQ(hdr::from_decoded(grey16).samples, (std::vector<float>{1.0f, 1.0f, 1.0f}));
  image::Image rgba8 = image::Image::blank(image::ColorType::Rgba8, 1, 1);
  rgba8.as<uint8_t>() = {255, 0, 51, 9};
  EXPECT_EQ(hdr::from_decoded(rgba8).samples, (std::vector<float>{1.0f, 0.0f, 51.0f / 255.0f}));
  const auto f = hdr::from_decoded(image::Image::from_rgba32f(1, 1, {2.0f, -1.0f, kNaN, 0.5f}));
  EXPECT_EQ(f.samples, (std::vector<float>{2.0f, 0.0f, 0.0f}));
  EXPECT_EQ(f.negative_count, 1u);
  EXPECT_EQ(f.nan_count, 1u);
}

// ---- properties ----

TEST(ValidateHdr, Table) {
  // Luminance weights the linear samples by 0.2126, 0.7152 and 0.0722.
  struct Case {
    const char* name;
    std::vector<float> samples;
    bool black, white;
    float mean, min, max;
  };
  const float white_y = 0.2126f * 1.0f + 0.7152f * 1.0f + 0.0722f * 1.0f;
  // The 1x1 size is ignored for luminance: "all zero" and "bright and dark" hold two pixels of
  // samples and are read as two, so pixel lumas 2*white_y and 0 give mean white_y. A trailing
  // sample outside a complete triple is skipped, as in {0,0,1,5}.
  const Case cases[] = {
      {"fewer than three samples", {1.0f, 1.0f}, false, false, 0, 0, 0},
      {"all zero", {0, 0, 0, 0, 0, 0}, true, false, 0, 0, 0},
      {"all one", {1, 1, 1}, false, true, white_y, white_y, white_y},
      {"bright and dark", {2, 2, 2, 0, 0, 0}, false, false, white_y, 0, 2 * white_y},
      {"incomplete pixel ignored for luminance", {0, 0, 1, 5}, false, false, 0.0722f, 0.0722f, 0.0722f},
  };
  for (const auto& c : cases) {
    const auto p = hdr::validate_hdr(hdr_image(1, 1, c.samples));
    EXPECT_EQ(p.is_all_black, c.black) << c.name;
    EXPECT_EQ(p.is_all_white, c.white) << c.name;
    EXPECT_FLOAT_EQ(p.mean_luminance, c.mean) << c.name;
    // Min and max are compared exactly; only the mean, which involves a division, is compared with
    // FLOAT_EQ.
    EXPECT_EQ(p.min_luminance, c.min) << c.name;
    EXPECT_EQ(p.max_luminance, c.max) << c.name;
  }
  // Zero and NaN samples decode to an all-black image.
  const auto repaired = hdr::from_decoded(image::Image::from_rgb32f(1, 2, {0, kNaN, 0, kNaN, -1, 0}));
  EXPECT_TRUE(hdr::validate_hdr(repaired).is_all_black);
}

// The 8-bit path divides each channel by 255 and weights it with no sRGB linearisation; the
// expected constants group (r + g) + b so that exact float equality holds.
TEST(Properties8Bit, Table) {
  struct Case {
    const char* name;
    uint32_t w, h;
    std::vector<uint8_t> px;
    bool black, white;
    float mean, min, max;
  };
  const float red = (255.0f / 255.0f) * 0.2126f;
  const float white = (1.0f * 0.2126f + 1.0f * 0.7152f) + 1.0f * 0.0722f;
  const float grey = (128.0f / 255.0f * 0.2126f + 128.0f / 255.0f * 0.7152f) + 128.0f / 255.0f * 0.0722f;
  // An empty image is neither black nor white, with zero statistics; for black and white the mean
  // is halved in double, then rounded to float.
  const Case cases[] = {
      {"empty", 0, 0, {}, false, false, 0, 0, 0},
      {"all black", 2, 1, {0, 0, 0, 0, 0, 0}, true, false, 0, 0, 0},
      {"all white", 1, 1, {255, 255, 255}, false, true, white, white, white},
      {"one red pixel", 1, 1, {255, 0, 0}, false, false, red, red, red},
      {"black and white", 2, 1, {0, 0, 0, 255, 255, 255}, false, false, float(double(white) / 2), 0, white},
      {"pure grey, no linearisation", 1, 1, {128, 128, 128}, false, false, grey, grey, grey},
  };
  for (const auto& c : cases) {
    image::RgbImage img(c.w, c.h);
    img.data = c.px;
    const auto p = properties::validate(img);
    EXPECT_EQ(p.is_all_black, c.black) << c.name;
    EXPECT_EQ(p.is_all_white, c.white) << c.name;
    EXPECT_EQ(p.mean_luminance, c.mean) << c.name;
    EXPECT_EQ(p.min_luminance, c.min) << c.name;
    EXPECT_EQ(p.max_luminance, c.max) << c.name;
    // 8-bit input cannot carry NaN, infinity or negative values, so every repair count stays zero.
    EXPECT_EQ(p.nan_count + p.inf_count + p.negative_count, 0u) << c.name;
  }
  // A 3x3 RGBA image flattened with argument 0 must validate as all black with a zero mean.
  EXPECT_NEAR(properties::validate(compare::flatten_over(image::RgbaImage(3, 3), 0)).mean_luminance, 0.0f, 0.0f);
  EXPECT_TRUE(properties::validate(compare::flatten_over(image::RgbaImage(3, 3), 0)).is_all_black);
}

// ---- settings ----

TEST(HdrConfigValidate, Table) {
  struct Case {
    const char* name;
    std::optional<float> start, stop;
    std::optional<uint32_t> count;
    std::optional<std::string> message;
  };
  const std::string prefix = "invalid configuration: ";
  // Equal ends pass and start above stop fails, with both values printed in shortest form (0.5,
  // 0.25). Start is checked for finiteness before stop, so NaN start with infinite stop reports
  // start. Count 2 to 128 is inclusive, and an unset field is never an error.
  const Case cases[] = {
      {"defaults", {}, {}, {}, {}},
      {"equal ends", -2.0f, -2.0f, {}, {}},
      {"start above stop", -1.0f, -2.0f, {}, prefix + "hdr start_exposure (-1) must not exceed stop_exposure (-2)"},
      {"fractional ends", 0.5f, 0.25f, {}, prefix + "hdr start_exposure (0.5) must not exceed stop_exposure (0.25)"},
      {"start NaN first", kNaN, kInf, {}, prefix + "hdr start_exposure must be finite"},
      {"stop infinite", 1.0f, kInf, {}, prefix + "hdr stop_exposure must be finite"},
      {"count 1", {}, {}, 1u, prefix + "hdr num_exposures must be between 2 and 128"},
      {"count 129", {}, {}, 129u, prefix + "hdr num_exposures must be between 2 and 128"},
      {"count 2", {}, {}, 2u, {}},
      {"count 128", {}, {}, 128u, {}},
      {"only stop", {}, 5.0f, 3u, {}},
  };
  for (const auto& c : cases) {
    compare::HdrConfig cfg;
    cfg.start_exposure = c.start;
    cfg.stop_exposure = c.stop;
    cfg.num_exposures = c.count;
    const auto r = cfg.validate();
    // A result is expected to be valid exactly when the row carries no message.
    ASSERT_EQ(r.has_value(), !c.message.has_value()) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().to_string(), *c.message) << c.name;
    }
  }
}

// A one-field holder, so the TOML reader can be tried on a Tonemapper on its own.
struct ToneHolder {
  Tonemapper tonemapper = Tonemapper::aces;
};
// Visitor hook that names the struct and its single field; json::from_toml reads ToneHolder
// through it.
template <class V>
void describe(V& v, ToneHolder& r) {
  v.name("ToneHolder");
  v.field("tonemapper", r.tonemapper);
}

// Names are lower case. TOML accepts a bare string or a table whose single key holds an empty
// table; a wrong case ("ACES"), an unknown name, an empty table and a number are all refused.
TEST(TonemapperNames, TextAndTomlReading) {
  EXPECT_EQ(compare::name(Tonemapper::aces), "aces");
  EXPECT_EQ(compare::name(Tonemapper::hable), "hable");
  EXPECT_EQ(compare::name(Tonemapper::reinhard), "reinhard");
  struct Case {
    const char* toml;
    std::optional<Tonemapper> want;
  };
  const Case cases[] = {
      {"tonemapper = \"hable\"", Tonemapper::hable},
      {"tonemapper = { reinhard = {} }", Tonemapper::reinhard},
      {"tonemapper = \"ACES\"", std::nullopt},
      {"tonemapper = \"filmic\"", std::nullopt},
      {"tonemapper = {}", std::nullopt},
      {"tonemapper = 3", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = json::from_toml<ToneHolder>(c.toml);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.toml;
    if (r) {
      EXPECT_EQ(r->tonemapper, *c.want) << c.toml;
    }
  }
}

// ---- HDR comparison ----

TEST(CompareHdr, RefusalsInOrder) {
  struct Case {
    const char* name;
    hdr::HdrImage capture, baseline;
    compare::HdrConfig cfg;
    std::string message;
  };
  // zero_ppd carries two faults, a zero ppd and a count of 1; the expected message shows that ppd
  // is reported first.
  compare::HdrConfig zero_ppd;
  zero_ppd.ppd = 0.0f;
  zero_ppd.num_exposures = 1;
  compare::HdrConfig bad_count;
  bad_count.num_exposures = 1;
  compare::HdrConfig fine;
  // Zero width gives zero pixels with any height, and no samples.
  hdr::HdrImage empty = hdr_image(0, 4, {});
  // Declares 2x2 but holds three floats: it passes the size checks and fails inside the metric
  // instead.
  hdr::HdrImage short_samples = hdr_image(2, 2, {1, 1, 1});
  const Case cases[] = {
      {"ppd before the settings", ramp(4, 4, 0), ramp(4, 4, 0), zero_ppd,
       "invalid configuration: pixels per degree must be finite and > 0, got 0"},
      {"settings before sizes", empty, ramp(4, 4, 0), bad_count,
       "invalid configuration: hdr num_exposures must be between 2 and 128"},
      {"empty image", empty, empty, fine, "image is empty (0 pixels)"},
      {"dimension mismatch, capture first", ramp(5, 4, 0), ramp(4, 4, 0), fine,
       "dimensions differ: capture is 5x4, baseline is 4x4"},
  };
  for (const auto& c : cases) {
    const auto r = hdr::compare_hdr(c.capture, c.baseline, c.cfg);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.message) << c.name;
  }
  const auto short_side = hdr::compare_hdr(short_samples, ramp(2, 2, 0), fine);
  ASSERT_FALSE(short_side);
  EXPECT_TRUE(short_side.error().to_string().starts_with("FLIP comparison failed: ")) << short_side.error().to_string();
  // A black reference gives no automatic range: the metric refuses it.
  const auto black = hdr::compare_hdr(ramp(8, 8, 0), hdr_image(8, 8, std::vector<float>(192, 0.0f)), fine);
  ASSERT_FALSE(black);
  EXPECT_EQ(black.error().kind(), error::Kind::FlipFailed);
}

TEST(CompareHdr, InfoAndRangeSettings) {
  // The capture's patch sits three columns right of the baseline's, so the two sides are known to
  // differ.
  const auto capture = ramp(40, 30, 3), baseline = ramp(40, 30, 0);
  struct Case {
    const char* name;
    std::optional<float> start, stop;
    std::optional<uint32_t> count;
    Tonemapper tm;
    bool auto_range;
  };
  // The range is automatic only when neither end is set; giving one end turns it off, and the
  // reported range still has start <= stop and at least two exposures.
  const Case cases[] = {
      {"automatic", {}, {}, {}, Tonemapper::aces, true},
      {"only stop", {}, 2.0f, {}, Tonemapper::hable, false},
      {"only start", -6.0f, {}, 3u, Tonemapper::reinhard, false},
      {"both ends and count", -2.0f, 1.0f, 4u, Tonemapper::aces, false},
  };
  for (const auto& c : cases) {
    compare::HdrConfig cfg;
    cfg.start_exposure = c.start;
    cfg.stop_exposure = c.stop;
    cfg.num_exposures = c.count;
    cfg.tonemapper = c.tm;
    const auto r = hdr::compare_hdr(capture, baseline, cfg);
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r->info.tonemapper, compare::name(c.tm)) << c.name;
    EXPECT_EQ(r->info.auto_range, c.auto_range) << c.name;
    if (c.start) {
      EXPECT_EQ(r->info.start_exposure, *c.start) << c.name;
    }
    if (c.stop) {
      EXPECT_EQ(r->info.stop_exposure, *c.stop) << c.name;
    }
    if (c.count) {
      EXPECT_EQ(r->info.num_exposures, *c.count) << c.name;
    }
    EXPECT_GE(r->info.num_exposures, 2u) << c.name;
    EXPECT_LE(r->info.start_exposure, r->info.stop_exposure) << c.name;
    // One error value per pixel: 40*30 = 1200.
    EXPECT_EQ(r->comparison.map.size(), 40u * 30u) << c.name;
    EXPECT_EQ(r->comparison.metrics.width, 40u);
    EXPECT_GT(r->comparison.metrics.max, 0.1) << c.name;
    // The stored mean must match metrics_of recomputed over the same map.
    EXPECT_EQ(r->comparison.metrics.mean, compare::metrics_of(r->comparison.map, 40, 30).mean) << c.name;
  }
  // Identical sides differ nowhere.
  const auto same = hdr::compare_hdr(baseline, baseline, compare::HdrConfig{});
  ASSERT_TRUE(same);
  // Identical inputs give a maximum error of exactly zero.
  EXPECT_EQ(same->comparison.metrics.max, 0.0);
}

TEST(CompareHdr, ConfiguredStartAboveTheChosenStopIsRefused) {
  // cfg.validate has nothing to reject because stop is unset; the refusal comes after the stop is
  // chosen, so its kind is FlipFailed, not a configuration error.
  compare::HdrConfig cfg;
  cfg.start_exposure = 40.0f;  // the chosen stop of the ramp lies far below
  const auto r = hdr::compare_hdr(ramp(20, 20, 1), ramp(20, 20, 0), cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::FlipFailed);
}

TEST(CompareHdr, ExposureCountBeyondU32) {
  compare::HdrConfig cfg;
  // A span of 6e9 between the ends yields an exposure count too large for uint32, which is refused
  // as a configuration error.
  cfg.start_exposure = -3e9f;
  cfg.stop_exposure = 3e9f;
  const auto r = hdr::compare_hdr(ramp(4, 4, 0), ramp(4, 4, 0), cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid configuration: HDR-FLIP exposure count exceeds u32");
}

// ---- display image ----

TEST(DisplayImage, Table) {
  // Each pixel is tone mapped, encoded to sRGB and rounded to 8 bits; NaN reads as 0, and a huge
  // input saturates at 255.
  struct Case {
    const char* name;
    std::vector<float> px;
    Tonemapper tm;
    std::array<uint8_t, 3> want;
  };
  const Case cases[] = {
      {"reinhard of white", {1, 1, 1}, Tonemapper::reinhard, {188, 188, 188}},
      {"aces of black", {0, 0, 0}, Tonemapper::aces, {0, 0, 0}},
      {"aces of a very bright pixel", {1e20f, 1e20f, 1e20f}, Tonemapper::aces, {255, 255, 255}},
      {"NaN reads as zero", {kNaN, kNaN, kNaN}, Tonemapper::hable, {0, 0, 0}},
      {"hable of black", {0, 0, 0}, Tonemapper::hable, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    const auto img = hdr::display_image(hdr_image(1, 1, c.px), c.tm);
    ASSERT_EQ(img.data.size(), 3u);
    EXPECT_EQ(img.data, std::vector<uint8_t>(c.want.begin(), c.want.end())) << c.name;
  }
  // The curves as written: aces(1) with the single-precision coefficients.
  const float a = (0.6f * 0.6f) * 2.51f, b = 0.6f * 0.03f, c = (0.6f * 0.6f) * 2.43f, d = 0.6f * 0.59f;
  const float aces1 = (b * 1.0f + a * 1.0f) / ((d * 1.0f + c * 1.0f) + 0.14f);
  // sRGB encoding: linear with slope 12.92 up to 0.0031308, otherwise a power of 1/2.4 with
  // offset.
  const float enc = aces1 <= 0.0031308f ? 12.92f * aces1 : 1.055f * std::pow(aces1, 0.41666666f) - 0.055f;
  const auto img = hdr::display_image(hdr_image(1, 1, {1, 1, 1}), Tonemapper::aces);
  // Rounding adds 0.5, truncates and caps at 255.
  EXPECT_EQ(img.data[0], uint8_t(std::min(255.0f, std::trunc(enc * 255.0f + 0.5f))));
  // Hable at 0.5 uses the same rational form with its own constants; only the green byte is
  // checked.
  const float hable_half = (0.013791f * 0.5f + 0.231683f * 0.25f) / ((0.3f * 0.5f + 0.18f * 0.25f) + 0.018f);
  const float enc2 = 1.055f * std::pow(hable_half, 0.41666666f) - 0.055f;
  EXPECT_EQ(hdr::display_image(hdr_image(1, 1, {0.5f, 0.5f, 0.5f}), Tonemapper::hable).data[1],
            uint8_t(std::trunc(enc2 * 255.0f + 0.5f)));
}

// A 2x1 image needs six samples: with two or three the whole image comes out black rather than
// partly filled, while with six each byte matches the reinhard-of-white 188 from the table.
TEST(DisplayImage, TooFewSamplesGiveBlack) {
  EXPECT_EQ(hdr::display_image(hdr_image(2, 1, {1, 1}), Tonemapper::aces).data, std::vector<uint8_t>(6, 0));
  EXPECT_EQ(hdr::display_image(hdr_image(2, 1, {1, 1, 1}), Tonemapper::aces).data, std::vector<uint8_t>(6, 0));
  const auto ok = hdr::display_image(hdr_image(2, 1, {1, 1, 1, 1, 1, 1}), Tonemapper::reinhard);
  EXPECT_EQ(ok.data, std::vector<uint8_t>(6, 188));
}

}  // namespace

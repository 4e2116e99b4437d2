// Region selection of required effects and the inside/outside measurement.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "evidence_quality/effect.hpp"
#include "image/codec.hpp"
#include "localized.hpp"
#include "support/files.hpp"
#include "support/images.hpp"

namespace {

namespace fs = std::filesystem;
namespace ef = quorvex::evidence_quality::effect;
namespace ly = quorvex::evidence_quality::layers;
using quorvex::image::ColorType;
using quorvex::image::Image;
using quorvex::image::RgbaImage;

// Renders an error through its own display text, so each check below compares the complete message
// a user would see.
std::string text(const quorvex::Error& e) { return e.to_string(); }
// Every refusal in these tests is a configuration error, whose text is this fixed prefix followed
// by the detail given here.
std::string invalid(const std::string& m) { return "invalid configuration: " + m; }

// Counts the selected entries; a box covering a 10 by 10 frame gives 100.
size_t count(const ef::RegionMask& m) { return size_t(std::count(m.begin(), m.end(), true)); }

// Encodes an image as PNG and unwraps the result, so callers get the bytes to write straight away.
std::vector<uint8_t> png(const Image& img) { return quorvex::image::encode_png(img).value(); }

// Builds a single-channel 8-bit image and replaces its samples with the given values in row order,
// so callers pass w times h of them.
Image grey8(uint32_t w, uint32_t h, std::vector<uint8_t> values) {
  Image img = Image::blank(ColorType::L8, w, h);
  img.samples = std::move(values);
  return img;
}

// Each test here gets the temporary directory dir and the write helper; relative mask and layer
// names resolve against the base directory passed to select.
class Select : public quorvex::testing::TempDirTest {};

// Boxes are {x, y, width, height}. {9, 9, 1, 1} is the bottom-right pixel of a 10 by 10 frame, and
// {0, 5, 1, 6} would end at row 11, so it is refused. Overlapping boxes form a union: two 2 by 2
// boxes sharing pixel (1, 1) give 4 + 4 − 1 = 7. A zero side is refused like a box past the edge.
// An x of 4294967295 plus width 1 does not wrap round to 0. One bad box refuses the whole list.
TEST_F(Select, Boxes) {
  using Boxes = std::vector<std::array<uint32_t, 4>>;
  struct Case {
    const char* what;
    Boxes boxes;
    // Expected count when error is null; otherwise unused.
    size_t selected;  // or the failure below
    const char* error;
  } cases[] = {
      {"whole frame", {{0, 0, 10, 10}}, 100, nullptr},
      {"last pixel", {{9, 9, 1, 1}}, 1, nullptr},
      {"overlap is a union", {{0, 0, 2, 2}, {1, 1, 2, 2}}, 7, nullptr},
      {"empty list", {}, 0, nullptr},
      {"past the right edge", {{10, 0, 1, 1}}, 0, "effect box lies outside the image"},
      {"zero width", {{0, 0, 0, 5}}, 0, "effect box lies outside the image"},
      {"zero height", {{0, 0, 5, 0}}, 0, "effect box lies outside the image"},
      {"past the bottom edge", {{0, 5, 1, 6}}, 0, "effect box lies outside the image"},
      {"sum above 32 bits", {{4294967295u, 0, 1, 1}}, 0, "effect box lies outside the image"},
      {"second box invalid", {{0, 0, 2, 2}, {0, 0, 11, 1}}, 0, "effect box lies outside the image"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // The capture c.png is never written in this test, so a box list is selected without reading
    // any file. The last two arguments are the frame's width and height.
    auto m = ef::select(ef::Selection::box_list(k.boxes), dir / "c.png", dir, 10, 10);
    if (k.error) {
      ASSERT_FALSE(m);
      EXPECT_EQ(text(m.error()), invalid(k.error));
      continue;
    }
    ASSERT_TRUE(m) << text(m.error());
    // The mask holds one entry per frame pixel whether or not anything is selected, so an empty
    // box list still gives 100 entries.
    ASSERT_EQ(m->size(), 100u);
    EXPECT_EQ(count(*m), k.selected);
  }
  // In row-major order, pixel (9, 9) of a 10-wide frame is entry 9 × 10 + 9 = 99.
  auto last = ef::select(ef::Selection::box_list({{9, 9, 1, 1}}), dir / "c.png", dir, 10, 10).value();
  EXPECT_TRUE(last[99]);
  // Row-major: a box on row 1 sets entries 10..12 of a 10-wide frame.
  auto row = ef::select(ef::Selection::box_list({{0, 1, 3, 1}}), dir / "c.png", dir, 10, 2).value();
  EXPECT_EQ(row, (ef::RegionMask{false, false, false, false, false, false, false, false, false, false, true, true,
                                 true, false, false, false, false, false, false, false}));
}

// 4096 boxes are taken and 4097 refused, even when every box is the same 1 by 1 pixel. A 4096 by
// 4096 frame is taken, while a zero side, 16777217 by 1 and 4097 by 4096 are refused.
TEST_F(Select, BoxCountAndDimensionLimits) {
  std::vector<std::array<uint32_t, 4>> many(4096, {0, 0, 1, 1});
  EXPECT_TRUE(ef::select(ef::Selection::box_list(many), dir / "c.png", dir, 4, 4));
  many.push_back({0, 0, 1, 1});
  auto too_many = ef::select(ef::Selection::box_list(many), dir / "c.png", dir, 4, 4);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(text(too_many.error()), invalid("too many effect boxes"));

  // An empty list on the largest accepted frame, 4096 × 4096 = 16777216 pixels.
  EXPECT_TRUE(ef::select(ef::Selection::box_list({}), dir / "c.png", dir, 4096, 4096));
  struct Dim {
    uint32_t w, h;
  } bad[] = {{0, 10}, {10, 0}, {16777217, 1}, {4097, 4096}};
  // All three kinds of selection name files that do not exist, yet each reports the dimension
  // error, so the frame size is checked before any mask or layer file is opened.
  const ef::Selection kinds[] = {ef::Selection::box_list({}), ef::Selection::mask("missing.png"),
                                 ef::Selection::layer("missing.png", ly::Predicate::mask())};
  for (const auto& d : bad)
    for (const auto& s : kinds) {
      auto m = ef::select(s, dir / "c.png", dir, d.w, d.h);
      ASSERT_FALSE(m);
      EXPECT_EQ(text(m.error()), invalid("invalid effect dimensions"));
    }
}

// Any nonzero grey value selects, and 1 counts the same as 255, so the 2 by 2 samples {0, 1, 0,
// 255} give {false, true, false, true}.
TEST_F(Select, MaskImage) {
  write("m.png", png(grey8(2, 2, {0, 1, 0, 255})));
  auto m = ef::select(ef::Selection::mask("m.png"), dir / "c.png", dir, 2, 2);
  ASSERT_TRUE(m) << text(m.error());
  EXPECT_EQ(*m, (ef::RegionMask{false, true, false, true}));

  // Colour masks go through grey; a black pixel stays unselected.
  RgbaImage colour(2, 1);
  // Four bytes per pixel, RGBA: pixel 0 is opaque black, and pixel 1 is opaque (200, 10, 10),
  // whose grey value is nonzero.
  colour.data = {0, 0, 0, 255, 200, 10, 10, 255};
  write("c.png", png(Image::from_rgba(colour)));
  // The capture x.png does not exist, and the mask name c.png resolves against the base directory
  // dir, not against the capture path.
  EXPECT_EQ(ef::select(ef::Selection::mask("c.png"), dir / "x.png", dir, 2, 1).value(), (ef::RegionMask{false, true}));

  // A 2 by 2 mask against a 3 by 2 frame is refused, so sizes must match exactly.
  auto size = ef::select(ef::Selection::mask("m.png"), dir / "c.png", dir, 3, 2);
  ASSERT_FALSE(size);
  EXPECT_EQ(text(size.error()), invalid("effect mask dimensions differ"));

  // Mask path failures come wrapped as this prefix followed by the inner configuration error, so
  // the full text carries the configuration prefix twice.
  const std::string prefix =
      "masks must be relative to the config file (or declaring policy file), inside its directory; absolute paths, "
      "traversal and escaping symlinks are forbidden: ";
  // With sub as the base directory, "../m.png" would reach a file that exists, so the refusal
  // comes from the path rule and not from a missing file.
  fs::create_directories(dir / "sub");
  struct Case {
    const char* what;
    std::string path;
    std::string inner;
  } cases[] = {
      {"traversal", "../m.png", invalid("evidence path must be relative without traversal")},
      {"absolute", (dir / "m.png").string(), invalid("evidence path must be relative without traversal")},
      {"empty", "", invalid("evidence path must be relative without traversal")},
      {"leading dot", "./m.png", invalid("evidence path must be relative without traversal")},
  };
  // Every rejected form, the leading "./" and the empty path included, gets the same inner
  // message.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto r = ef::select(ef::Selection::mask(k.path), dir / "c.png", dir / "sub", 2, 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(text(r.error()), invalid(prefix + k.inner));
  }
  // A link that leaves the base directory is refused as escaping.
  fs::create_symlink(dir / "m.png", dir / "sub" / "link.png");
  auto esc = ef::select(ef::Selection::mask("link.png"), dir / "c.png", dir / "sub", 2, 2);
  ASSERT_FALSE(esc);
  EXPECT_EQ(text(esc.error()), invalid(prefix + invalid("evidence path escapes its parent")));
  // A missing file is an input/output failure inside the same wrapper.
  auto missing = ef::select(ef::Selection::mask("none.png"), dir / "c.png", dir, 2, 2);
  ASSERT_FALSE(missing);
  // Only the wrapper prefix and the "resolving evidence" part are checked; the rest of the message
  // is not pinned here.
  EXPECT_TRUE(text(missing.error()).starts_with(invalid(prefix))) << text(missing.error());
  EXPECT_NE(text(missing.error()).find("resolving evidence"), std::string::npos);
}

// The layers file beside the capture, named after it with ".layers.json", ties itself to the
// capture by its sha256 digest and 2 by 2 dimensions, and it declares one id layer. Id 3 carries
// the label "Car_front". In the id image {0, 3, 3, 5}, id 3 selects pixels 1 and 2. The pattern
// "car*" selects the same pixels, so label matching here ignores letter case.
TEST_F(Select, NamedLayerOfTheCaptureLayers) {
  // The same bytes are written and digested, so the digest in the layers file matches the capture.
  const auto capture_bytes = png(grey8(2, 2, {9, 9, 9, 9}));
  write("c.png", capture_bytes);
  write("ids.png", png(grey8(2, 2, {0, 3, 3, 5})));
  write("c.png.layers.json", "{\"labels\":{\"3\":\"Car_front\"},\"schema\":\"quorvex-capture-layers.v1\","
                             "\"image_sha256\":\"" + quorvex::localized::digest(capture_bytes) +
                             "\",\"dimensions\":[2,2],\"layers\":[{\"name\":\"ids\",\"image\":\"ids.png\","
                             "\"kind\":\"id\"}]}");
  // The boxes file holds instance 7, "car", with the box x 1, y 0, width 1, height 2, covering
  // pixels 1 and 3 of the 2 by 2 frame.
  write("boxes.json", R"([{"id":7,"name":"car","boxes":[[1,0,1,2]]}])");
  struct Case {
    const char* what;
    ef::Selection selection;
    ef::RegionMask want;
    // Empty when the selection should succeed.
    std::string error;  // a prefix of the failure, when one is expected
  } cases[] = {
      {"ids", ef::Selection::named_layer("ids", ly::Predicate::ids({3})), {false, true, true, false}, ""},
      {"label pattern", ef::Selection::named_layer("ids", ly::Predicate::labels("car*")), {false, true, true, false},
       ""},
      {"sidecar wins over the dump", ef::Selection::named_layer("ids", ly::Predicate::mask(), std::nullopt, "boxes.json"),
       {false, true, true, true}, ""},
      {"dump without a sidecar",
       ef::Selection::named_layer("derived_instances", ly::Predicate::ids({7}), "none.json", "boxes.json"),
       {false, true, false, true}, ""},
      {"unknown layer", ef::Selection::named_layer("depth", ly::Predicate::mask()), {},
       invalid("layer \"depth\" missing")},
      {"no sidecar, no dump", ef::Selection::named_layer("ids", ly::Predicate::mask(), "none.json"), {},
       "resolving evidence"},
  };
  // While the layers file is present, the mask of layer ids is its nonzero ids {false, true, true,
  // true}, and the boxes file is not consulted. When the third argument names a missing layers
  // file, the boxes file supplies the derived_instances layer, where instance 7 gives pixels 1 and
  // 3. With neither file, the failure comes from resolving evidence.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto m = ef::select(k.selection, dir / "c.png", dir, 2, 2);
    if (!k.error.empty()) {
      ASSERT_FALSE(m);
      EXPECT_TRUE(text(m.error()).starts_with(k.error)) << text(m.error());
      continue;
    }
    ASSERT_TRUE(m) << text(m.error());
    EXPECT_EQ(*m, k.want);
  }
}

// On the 8-bit row {0, 10, 20, 21}: range(10, 20) includes both ends (pixels 1 and 2), above(20)
// is strict (only 21), mask takes every nonzero sample, and a label pattern selects nothing.
// Floating layers use only the red channel: pixel 0 has red 0.5 and green 9, yet it is not above
// 1. 16-bit samples are compared as stored, so 300 is above 299 with no scaling to 8 bits.
TEST_F(Select, ScalarLayer) {
  fs::create_directories(dir / "caps");
  write("caps/l.png", png(grey8(4, 1, {0, 10, 20, 21})));
  Image wide = Image::blank(ColorType::L16, 2, 1);
  wide.samples = std::vector<uint16_t>{300, 0};
  write("caps/w.png", png(wide));
  write("caps/rgb.png", png(Image::from_rgba(RgbaImage(4, 1))));
  write("caps/f.exr", quorvex::image::encode_exr(Image::from_rgb32f(2, 1, {0.5f, 9, 9, 2.5f, 0, 0})).value());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The NaN sits in the red channel of pixel 0, the channel that is read, so this layer is refused
  // as nonfinite.
  write("caps/nan.exr", quorvex::image::encode_exr(Image::from_rgb32f(2, 1, {nan, 0, 0, 1, 1, 1})).value());
  // Layer images are written under caps while the base directory is dir, and the bare names still
  // resolve, so layer images are looked up beside the capture.
  const fs::path capture = dir / "caps" / "c.png";
  struct Case {
    const char* what;
    std::string image;
    ly::Predicate predicate;
    uint32_t w;
    ef::RegionMask want;
    std::string error;
  } cases[] = {
      {"labels select nothing", "l.png", ly::Predicate::labels("*"), 4, {false, false, false, false}, ""},
      {"range ends included", "l.png", ly::Predicate::range(10, 20), 4, {false, true, true, false}, ""},
      {"above is strict", "l.png", ly::Predicate::above(20), 4, {false, false, false, true}, ""},
      {"ids", "l.png", ly::Predicate::ids({0, 21}), 4, {true, false, false, true}, ""},
      {"mask", "l.png", ly::Predicate::mask(), 4, {false, true, true, true}, ""},
      {"float red channel", "f.exr", ly::Predicate::above(1), 2, {false, true}, ""},
      {"float not finite", "nan.exr", ly::Predicate::mask(), 2, {}, invalid("nonfinite layer sample")},
      {"16-bit samples unscaled", "w.png", ly::Predicate::above(299), 2, {true, false}, ""},
      {"empty ids before any read", "none.png", ly::Predicate::ids({}), 4, {}, invalid("invalid layer predicate")},
      {"traversal unwrapped", "../x.png", ly::Predicate::mask(), 4, {},
       invalid("evidence path must be relative without traversal")},
      {"size differs", "l.png", ly::Predicate::mask(), 2, {}, invalid("layer dimensions differ")},
      {"colour layer", "rgb.png", ly::Predicate::mask(), 4, {},
       invalid("scalar layer requires L8, L16 or floating R channel")},
  };
  // Unlike masks, layer path and predicate errors come without the wrapper prefix. An empty id
  // list is refused although none.png does not exist, so the predicate is checked before any read.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto m = ef::select(ef::Selection::layer(k.image, k.predicate), capture, dir, k.w, 1);
    if (!k.error.empty()) {
      ASSERT_FALSE(m);
      EXPECT_EQ(text(m.error()), k.error);
      continue;
    }
    ASSERT_TRUE(m) << text(m.error());
    EXPECT_EQ(*m, k.want);
  }
}

// ---------------------------------------------------------------------------
// Measurement.

using quorvex::testing::grey_rgba;

// Builds a declaration named "logo" with an empty box list; measure is handed the region masks
// directly. With both minimums zero the declaration is refused, so effect(0, 0) serves as the
// invalid one below.
ef::RequiredEffect effect(uint64_t min_pixels, double min_fraction, ef::Sides sides = ef::Sides::both) {
  ef::RequiredEffect e;
  e.name = "logo";
  e.selection = ef::Selection::box_list({});
  e.min_pixels = min_pixels;
  e.min_fraction = min_fraction;
  e.sides = sides;
  return e;
}

// Mask of n entries with the first `selected` set: first(16, 8) selects pixels 0 to 7.
ef::RegionMask first(size_t n, size_t selected) {
  ef::RegionMask m(n, false);
  std::fill_n(m.begin(), selected, true);
  return m;
}

TEST(EffectMeasure, RequiredCoverage) {
  struct Case {
    uint64_t min_pixels;
    double min_fraction;
    uint64_t n;
    uint64_t required;
  } cases[] = {{1, 0.07, 100, 8}, {1, 0.25, 4, 1}, {5, 0.5, 16, 8}, {0, 0.25, 10, 3}, {200, 0, 100, 200},
               {1, 1.0, 7, 7}};
  for (const auto& k : cases)
    EXPECT_EQ(ef::required_coverage(effect(k.min_pixels, k.min_fraction), k.n), k.required)
        << k.min_pixels << " " << k.min_fraction << " " << k.n;
}

// effect(5, 0.5) on 16 pixels requires 8 per side, and exactly 8 passes. Only the sides the
// declaration names are checked. When both fall short, the baseline failure is listed before the
// candidate one.
TEST(EffectMeasure, CoverageFailuresBySide) {
  const RgbaImage img = grey_rgba(4, 4, 50);
  const std::vector<float> flip(16, 0.0f);
  struct Case {
    const char* what;
    ef::Sides sides;
    size_t base, cand;
    std::vector<std::string> failed;
  } cases[] = {
      {"exactly the minimum", ef::Sides::both, 8, 8, {}},
      {"both short", ef::Sides::both, 7, 3, {"baseline", "candidate"}},
      {"baseline only checked", ef::Sides::baseline, 8, 0, {}},
      {"baseline short", ef::Sides::baseline, 7, 16, {"baseline"}},
      {"candidate only checked", ef::Sides::candidate, 0, 8, {}},
      {"candidate short", ef::Sides::candidate, 16, 7, {"candidate"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto r = ef::measure(effect(5, 0.5, k.sides), first(16, k.base), first(16, k.cand), img, img, flip);
    ASSERT_TRUE(r) << text(r.error());
    ASSERT_EQ(r->failures.size(), k.failed.size());
    for (size_t i = 0; i < k.failed.size(); ++i) {
      EXPECT_EQ(r->failures[i].side, k.failed[i]);
      EXPECT_EQ(r->failures[i].required, 8u);
      EXPECT_EQ(r->failures[i].covered, k.failed[i] == "baseline" ? k.base : k.cand);
    }
    // Measurements are filled in whether or not the declaration is met.
    EXPECT_EQ(r->baseline_pixels, k.base);
    EXPECT_EQ(r->candidate_pixels, k.cand);
    EXPECT_EQ(r->baseline_fraction, double(k.base) / 16);
    // The inside region is the union of both masks; with masks filled from the start, the union is
    // the larger of the two counts, and outside holds the remaining pixels.
    EXPECT_EQ(r->inside.pixels, std::max(k.base, k.cand));
    EXPECT_EQ(r->inside.pixels + r->outside.pixels, 16u);
    // The result carries a copy of the declaration it was measured against.
    EXPECT_EQ(r->policy, effect(5, 0.5, k.sides));
    EXPECT_EQ(r->schema, "quorvex-required-effect.v1");
  }
}

// Inside means in either region, here pixels 0 and 1, and a pixel counts as changed when any of
// its four bytes differ. Inside, pixel 0 changed, and flips 0.5 and 0.25 give mean 0.375 and max
// 0.5. Outside (pixels 2 and 3), pixel 2 changed, and flips 0.125 and 0 give mean 0.0625 and max
// 0.125. Stats read {pixels, changed_pixels, mean_flip, max_flip}.
TEST(EffectMeasure, InsideAndOutsideStatistics) {
  // 2 x 2: pixel 0 in the baseline region, pixel 1 in the candidate region only.
  RgbaImage base = grey_rgba(2, 2, 50), cand = grey_rgba(2, 2, 50);
  // In the four-byte layout, byte 3 is pixel 0's alpha and byte 8 is pixel 2's red.
  cand.data[3] = 254;   // pixel 0 differs in alpha only
  cand.data[8] = 51;    // pixel 2 (outside) differs in red
  const std::vector<float> flip = {0.5f, 0.25f, 0.125f, 0.0f};
  auto r = ef::measure(effect(1, 0, ef::Sides::baseline), {true, false, false, false},
                       {false, true, false, false}, base, cand, flip);
  ASSERT_TRUE(r) << text(r.error());
  EXPECT_EQ(r->inside, (ef::Stats{2, 1, 0.375, 0.5}));
  EXPECT_EQ(r->outside, (ef::Stats{2, 1, 0.0625, 0.125}));

  // Both regions empty; all errors zero gives 0, not none.
  auto empty = ef::measure(effect(1, 0), first(4, 0), first(4, 0), base, base, std::vector<float>(4, 0.0f));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->inside, (ef::Stats{0, 0, std::nullopt, std::nullopt}));
  EXPECT_EQ(empty->outside, (ef::Stats{4, 0, 0.0, 0.0}));
  EXPECT_EQ(empty->failures.size(), 2u);

  // A NaN error: the maximum skips it, the mean becomes NaN and is written as null.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Inside holds pixels 0 and 1, with flips 0.2 and NaN.
  auto n = ef::measure(effect(1, 0), first(4, 2), first(4, 2), base, base, std::vector<float>{0.2f, nan, 0, 0});
  ASSERT_TRUE(n);
  EXPECT_TRUE(std::isnan(*n->inside.mean_flip));
  // The float 0.2 widened to double; the text form below shows its exact digits
  // 0.20000000298023224.
  EXPECT_EQ(*n->inside.max_flip, double(0.2f));
  const std::string json = quorvex::json::to_compact(n->inside);
  EXPECT_EQ(json, "{\"pixels\":2,\"changed_pixels\":0,\"mean_flip\":null,\"max_flip\":0.20000000298023224}");
  // Reading the text back gives an absent mean: the NaN was written as null and does not come back
  // as NaN.
  auto back = quorvex::json::from_text<ef::Stats>(json);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->mean_flip);
}

// Every map length and the candidate's size must equal the baseline image's pixel count, and each
// mismatch gives the same message. A declaration with both minimums zero is refused with its own
// message.
TEST(EffectMeasure, RefusedInputs) {
  const RgbaImage img = grey_rgba(2, 2, 0), wider = grey_rgba(3, 2, 0);
  const std::vector<float> flip(4, 0.0f), short_flip(3, 0.0f);
  const std::string dims = invalid("effect map dimensions differ");
  struct Case {
    const char* what;
    ef::RequiredEffect e;
    ef::RegionMask bm, cm;
    const RgbaImage* cand;
    const std::vector<float>* flip;
    std::string error;
  } cases[] = {
      {"flip one short", effect(1, 0), first(4, 1), first(4, 1), &img, &short_flip, dims},
      {"candidate mask length", effect(1, 0), first(4, 1), first(5, 1), &img, &flip, dims},
      {"baseline mask length", effect(1, 0), first(3, 1), first(4, 1), &img, &flip, dims},
      {"candidate wider", effect(1, 0), first(4, 1), first(4, 1), &wider, &flip, dims},
      {"invalid declaration", effect(0, 0), first(4, 1), first(4, 1), &img, &flip,
       invalid("effect needs a name and positive coverage minimum")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto r = ef::measure(k.e, k.bm, k.cm, img, *k.cand, *k.flip);
    ASSERT_FALSE(r);
    EXPECT_EQ(text(r.error()), k.error);
  }
  // A 0 by 0 frame is refused with the dimensions message, although every length agrees.
  auto empty = ef::measure(effect(1, 0), {}, {}, RgbaImage(0, 0), RgbaImage(0, 0), {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(text(empty.error()), dims);
}

// The text form puts schema first, and the policy's glob, never set here, appears as "**". A
// max_flip of 1.0 keeps its decimal point, and absent flips are written as null.
TEST(EffectRecords, ReadAndWrite) {
  ef::EffectResult r;
  r.policy = effect(3, 0.5, ef::Sides::candidate);
  r.policy.selection = ef::Selection::box_list({{0, 0, 1, 1}});
  r.baseline_pixels = 1;
  r.candidate_pixels = 2;
  r.baseline_fraction = 0.25;
  r.candidate_fraction = 0.5;
  r.inside = {2, 1, 0.5, 1.0};
  r.outside = {2, 0, std::nullopt, std::nullopt};
  // Fields run kind, side, covered, required: the candidate covered 2 of the 8 required.
  r.failures = {{ef::FailureKind::insufficient_effect_coverage, "candidate", 2, 8}};
  const std::string text_form = quorvex::json::to_compact(r);
  EXPECT_EQ(text_form,
            "{\"schema\":\"quorvex-required-effect.v1\",\"policy\":{\"name\":\"logo\",\"glob\":\"**\",\"selection\":"
            "{\"kind\":\"boxes\",\"boxes\":[[0,0,1,1]]},\"min_pixels\":3,\"min_fraction\":0.5,\"sides\":"
            "\"candidate\"},\"baseline_pixels\":1,\"candidate_pixels\":2,\"baseline_fraction\":0.25,"
            "\"candidate_fraction\":0.5,\"inside\":{\"pixels\":2,\"changed_pixels\":1,\"mean_flip\":0.5,\"max_flip\":1"
            ".0},\"outside\":{\"pixels\":2,\"changed_pixels\":0,\"mean_flip\":null,\"max_flip\":null},\"failures\":"
            "[{\"kind\":\"insufficient_effect_coverage\",\"side\":\"candidate\",\"covered\":2,\"required\":8}]}");
  auto back = quorvex::json::from_text<ef::EffectResult>(text_form);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, r);
  // Going through a parsed value instead of text must give the same record.
  auto via_value = quorvex::json::from_value<ef::EffectResult>(quorvex::json::to_value(r));
  ASSERT_TRUE(via_value);
  EXPECT_EQ(*via_value, r);

  // The first case fails only on the missing failures member, so the reader took the inside stats
  // as a four-element array and the outside stats without flips. Stats ignore unknown members. A
  // failure's kind is required and must be the one known variant, and a failure may also be read
  // as a positional array.
  struct Case {
    const char* what;
    std::string json;
    std::string error;  // empty: reads
  } cases[] = {
      {"no failures key", R"({"schema":"x","policy":{"name":"a","selection":{"kind":"mask","image":"m"}},)"
                          R"("baseline_pixels":1,"candidate_pixels":1,"baseline_fraction":1,"candidate_fraction":1,)"
                          R"("inside":[1,0,null,null],"outside":{"pixels":0,"changed_pixels":0}})",
       "missing field `failures`"},
      {"stats extra key ignored", R"({"pixels":1,"changed_pixels":0,"extra":true})", ""},
      {"failure other kind", R"({"kind":"other","side":"baseline","covered":1,"required":2})",
       "unknown variant `other`, expected `insufficient_effect_coverage`"},
      {"failure without kind", R"({"side":"baseline","covered":1,"required":2})", "missing field `kind`"},
      {"failure as array", R"(["insufficient_effect_coverage","baseline",1,2])", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::string got;
    // Chooses the type to read from the case: a text starting with the schema member is a whole
    // result, a case named "stats…" is a Stats record, and anything else is a Failure.
    if (k.json.starts_with(R"({"schema")")) {
      auto v = quorvex::json::from_text<ef::EffectResult>(k.json);
      got = v ? "" : v.error().to_string();
    } else if (std::string_view(k.what).starts_with("stats")) {
      auto v = quorvex::json::from_text<ef::Stats>(k.json);
      got = v ? "" : v.error().to_string();
    } else {
      auto v = quorvex::json::from_text<ef::Failure>(k.json);
      got = v ? "" : v.error().to_string();
    }
    // An empty expectation needs a clean read; otherwise only the start of the message is
    // compared.
    if (k.error.empty())
      EXPECT_EQ(got, "");
    else
      EXPECT_TRUE(got.starts_with(k.error)) << got;
  }
}

}  // namespace

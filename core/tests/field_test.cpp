// Per-ID field attribution: ID images to IDs, shift statistics, grouping by
// ID with weights and budgets, the per-ID pictures, and the records' JSON form.
#include <gtest/gtest.h>

#include "record_roads.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "compare.hpp"
#include "evidence_quality/evidence_quality.hpp"
#include "evidence_quality/field.hpp"
#include "evidence_quality/maps.hpp"
#include "image/codec.hpp"
#include "support/files.hpp"

namespace field = quorvex::evidence_quality::field;
namespace fs = std::filesystem;
using quorvex::image::ColorType;
using quorvex::image::Image;
using quorvex::image::RgbaImage;

namespace {

// Error texts are compared in full, so these constants must match the library's wording exactly.
constexpr const char* kLayout = "invalid configuration: ID layer requires L8, L16, RGB24 or float R samples";
constexpr const char* kLabels = "invalid configuration: ID layer contains invalid integer labels";
constexpr const char* kSamples = "invalid configuration: invalid ID attribution samples/policy";
constexpr const char* kBudget = "invalid configuration: ID attribution exceeds label budget";
constexpr const char* kCropSize = "invalid configuration: ID crop dimensions differ";
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A one-pixel float image whose red sample is v.
Image float_pixel(ColorType type, float v) {
  Image img = Image::blank(type, 1, 1);
  img.as<float>()[0] = v;
  return img;
}

// Each case reads an ID image with ids(). A non-null error means the read must fail with exactly
// that text; otherwise the IDs must equal ids in pixel order.
TEST(FieldIds, SamplesByStoredLayout) {
  struct Case {
    const char* what;
    Image img;
    std::vector<uint32_t> ids;  // empty: refused with `error`
    const char* error;
  };
  Image l8 = Image::blank(ColorType::L8, 2, 1);
  l8.as<uint8_t>()[0] = 0, l8.as<uint8_t>()[1] = 255;
  Image l16 = Image::blank(ColorType::L16, 1, 1);
  l16.as<uint16_t>()[0] = 65535;
  Image rgb = Image::blank(ColorType::Rgb8, 1, 1);
  // Packed RGB reads as red << 16 | green << 8 | blue, so 1, 2, 3 gives 65536 + 512 + 3 = 66051.
  rgb.as<uint8_t>()[0] = 1, rgb.as<uint8_t>()[1] = 2, rgb.as<uint8_t>()[2] = 3;
  Image rgba_f = Image::blank(ColorType::Rgba32F, 2, 1);
  // With four floats per pixel only samples 0 and 4 are read. The 9s and the invalid -1, 0.5 and
  // -3 in the other channels therefore never reach the label check.
  rgba_f.as<float>() = std::vector<float>{5, 9, 9, 9, 6, -1, 0.5f, -3};  // only red counts
  Image rgba8 = Image::blank(ColorType::Rgba8, 1, 1);
  rgba8.as<uint8_t>()[3] = 255;
  // Float labels must be whole, non-negative, finite and below 2^24, so 16777215 is the largest
  // and -0.0 reads as 0. Other layouts are refused by layout alone, so even an opaque 8-bit RGBA
  // image fails.
  const Case cases[] = {
      {"grey 8-bit", l8, {0, 255}, nullptr},
      {"grey 16-bit", l16, {65535}, nullptr},
      {"packed RGB", rgb, {66051}, nullptr},
      {"float RGB", float_pixel(ColorType::Rgb32F, 3.0f), {3}, nullptr},
      {"float RGBA ignores green, blue and alpha", rgba_f, {5, 6}, nullptr},
      {"negative zero", float_pixel(ColorType::Rgb32F, -0.0f), {0}, nullptr},
      {"largest ID", float_pixel(ColorType::Rgb32F, 16777215.0f), {16777215}, nullptr},
      {"beyond 24 bits", float_pixel(ColorType::Rgb32F, 16777216.0f), {}, kLabels},
      {"fraction", float_pixel(ColorType::Rgb32F, 2.5f), {}, kLabels},
      {"negative", float_pixel(ColorType::Rgb32F, -1.0f), {}, kLabels},
      {"not a number", float_pixel(ColorType::Rgba32F, std::numeric_limits<float>::quiet_NaN()), {}, kLabels},
      {"infinity", float_pixel(ColorType::Rgb32F, std::numeric_limits<float>::infinity()), {}, kLabels},
      {"8-bit RGBA, even opaque", rgba8, {}, kLayout},
      {"grey with alpha", Image::blank(ColorType::La8, 1, 1), {}, kLayout},
      {"16-bit RGB", Image::blank(ColorType::Rgb16, 1, 1), {}, kLayout},
      {"16-bit RGBA", Image::blank(ColorType::Rgba16, 1, 1), {}, kLayout},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto got = field::ids(k.img);
    if (k.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), k.error);
    } else {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, k.ids);
    }
  }
}

TEST(FieldStatistics, WorkedExample) {
  const std::vector<double> v = {0.1, -0.3, 0.2};
  const field::Statistics s = field::statistics(v, 0.15);
  // The mean is computed as ((0.1 + -0.3) + 0.2) / 3, which rounding leaves close to 0 but not
  // exactly 0.
  EXPECT_EQ(s.signed_mean_shift, ((0.1 + -0.3) + 0.2) / 3);
  EXPECT_NEAR(s.signed_mean_shift, 0.0, 1e-16);
  // mean_absolute is 0.6 / 3 in doubles. p95 works on magnitudes, so -0.3 yields 0.3, and only
  // |-0.3| and |0.2| exceed 0.15, giving a share of 2/3.
  EXPECT_EQ(s.mean_absolute, 0.20000000000000004);
  EXPECT_EQ(s.p95, 0.3);
  EXPECT_EQ(s.threshold, 0.15);
  EXPECT_EQ(s.share_over_threshold, 2.0 / 3);
}

TEST(FieldStatistics, NearestRankAndThreshold) {
  // Values 1..n in reverse order: p95 is the rank k itself.
  const std::pair<size_t, double> ranks[] = {{1, 1}, {2, 2}, {10, 10}, {20, 19}, {21, 20}, {100, 95}, {101, 96}};
  for (const auto& [n, k] : ranks) {
    SCOPED_TRACE(n);
    std::vector<double> v;
    // Builds n down to 1 with even values negated, so the rank must come from sorted magnitudes
    // rather than from input order or sign.
    for (size_t i = n; i >= 1; --i) v.push_back(i % 2 ? double(i) : -double(i));
    EXPECT_EQ(field::statistics(v, 0).p95, k);
  }
  // Threshold 0 counts every non-zero value; equal to the threshold does not count.
  const std::vector<double> v = {0.0, -0.0, 0.5, -0.25};
  // At threshold 0 both zeros are left out, giving 2 of 4. At 0.25, -0.25 only equals the
  // threshold, so just 0.5 counts, giving 1 of 4.
  EXPECT_EQ(field::statistics(v, 0).share_over_threshold, 0.5);
  EXPECT_EQ(field::statistics(v, 0.25).share_over_threshold, 0.25);
}

// Wraps IDs and optional labels into an IdLayer, with "test" as its second field.
field::IdLayer layer(std::vector<uint32_t> ids, std::map<uint32_t, std::string> labels = {}) {
  return field::IdLayer{std::move(ids), "test", std::move(labels)};
}

TEST(FieldAttribute, SplitsDisagreeingPixelsAndOrdersByContribution) {
  // 3 x 1: pixel 0 is 3 on both sides, pixel 1 is 3 vs 7, pixel 2 is 0 on both sides.
  const field::IdLayer b = layer({3, 3, 0}, {{3, "base three"}, {0, "zero"}});
  const field::IdLayer c = layer({3, 7, 0}, {{3, "cand three"}});
  const std::vector<double> shift = {0.1, -0.2, 0.2};
  // The arguments are baseline, candidate, width 3, height 1, one shift per pixel, threshold 0.15,
  // no mask, unit "u" and at most 5 listed IDs.
  auto got = field::attribute(b, c, 3, 1, shift, 0.15, std::nullopt, "u", 5);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->ids_measured, 3u);
  ASSERT_EQ(got->per_id.size(), 3u);
  // A pixel where both layers agree gives its whole |shift| to that ID; where they differ, each
  // side gets half. So 0 gets 0.2, 3 gets 0.1 + 0.1 and 7 gets 0.1, and the total is 0.5.
  const field::IdShift& zero = got->per_id[0];
  const field::IdShift& three = got->per_id[1];
  const field::IdShift& seven = got->per_id[2];
  // 0 and 3 both contribute 0.2; the smaller ID comes first, and ID 0 counts like any other.
  EXPECT_EQ(zero.id, 0u);
  // ID 0 has only a baseline label, so it keeps "zero". ID 7 has no label on either side and falls
  // back to its decimal number.
  EXPECT_EQ(zero.name, "zero");
  EXPECT_EQ(three.id, 3u);
  EXPECT_EQ(three.name, "cand three");  // the candidate's label wins
  EXPECT_EQ(seven.id, 7u);
  EXPECT_EQ(seven.name, "7");
  EXPECT_DOUBLE_EQ(three.contribution, 0.1 + 0.1);
  EXPECT_DOUBLE_EQ(seven.contribution, 0.1);
  // Pixel counts and rect_px ({x, y, width, height}) cover every pixel where the ID appears on
  // either side, so ID 3 covers columns 0 and 1.
  EXPECT_EQ(three.pixels, 2u);
  EXPECT_EQ(seven.pixels, 1u);
  EXPECT_EQ(three.rect_px, (std::array<uint32_t, 4>{0, 0, 2, 1}));
  EXPECT_EQ(seven.rect_px, (std::array<uint32_t, 4>{1, 0, 1, 1}));
  // Statistics use each pixel's full shift, not the half share, so ID 3 sees 0.1 and -0.2 and has
  // a mean of -0.05.
  EXPECT_EQ(seven.shift.signed_mean_shift, -0.2);  // unweighted samples
  EXPECT_EQ(three.shift.signed_mean_shift, (0.1 + -0.2) / 2);
  EXPECT_EQ(three.unit, "u");
  const double total = 0.5;
  EXPECT_DOUBLE_EQ(seven.contribution_share, 0.1 / total);
  EXPECT_NEAR(zero.contribution_share + three.contribution_share + seven.contribution_share, 1.0, 1e-15);
  // attribute leaves both optionals unset; crop is filled in by crops().
  for (const auto& s : got->per_id) EXPECT_FALSE(s.crop || s.relative);
}

TEST(FieldAttribute, MaskTopAndEmptyResults) {
  // 2 x 2; ID 5 in the left column, ID 6 in the right.
  const field::IdLayer ids = layer({5, 6, 5, 6});
  // The left column's shifts of 0.4 and -0.4 give ID 5 a contribution of 0.8, against 0.2 for ID
  // 6.
  const std::vector<double> shift = {0.4, 0.1, -0.4, 0.1};
  // A mask byte of 1 excludes its pixel, so left_out removes every ID 5 pixel.
  const std::vector<uint8_t> left_out = {1, 0, 1, 0}, bottom_right_out = {0, 0, 0, 1}, all_out = {1, 1, 1, 1};
  struct Case {
    const char* what;
    quorvex::MaskView mask;
    uint64_t top;
    uint64_t measured;
    std::vector<uint32_t> listed;
  } cases[] = {
      {"no mask", std::nullopt, 5, 2, {5, 6}},
      {"excluded column", std::span<const uint8_t>(left_out), 5, 1, {6}},
      {"top cuts after sorting", std::nullopt, 1, 2, {5}},
      {"top 0", std::nullopt, 0, 2, {}},
      {"every pixel excluded", std::span<const uint8_t>(all_out), 5, 0, {}},
  };
  // top limits how many sorted IDs are listed but not ids_measured. Excluding every pixel still
  // succeeds, with zero measured.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto got = field::attribute(ids, ids, 2, 2, shift, 0.02, k.mask, "u", k.top);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->ids_measured, k.measured);
    std::vector<uint32_t> listed;
    for (const auto& s : got->per_id) listed.push_back(s.id);
    EXPECT_EQ(listed, k.listed);
  }
  // An excluded pixel is in no ID's pixels, rectangle, statistics or total.
  auto got = field::attribute(ids, ids, 2, 2, shift, 0.02, std::span<const uint8_t>(bottom_right_out), "u", 5);
  ASSERT_TRUE(got);
  const field::IdShift& six = got->per_id[1];
  EXPECT_EQ(six.id, 6u);
  EXPECT_EQ(six.pixels, 1u);
  EXPECT_EQ(six.rect_px, (std::array<uint32_t, 4>{1, 0, 1, 1}));
  EXPECT_EQ(six.shift.mean_absolute, 0.1);
  // The share is 0.1 over the remaining total of 0.4 + 0.4 + 0.1 = 0.9.
  EXPECT_DOUBLE_EQ(six.contribution_share, 0.1 / 0.9);
}

TEST(FieldAttribute, RefusesBadSamplesAndPolicy) {
  const field::IdLayer two = layer({1, 2});
  const std::vector<double> ok = {0.1, 0.2};
  const std::vector<double> nan = {0.1, kNan}, inf = {kInf, 0.1}, three = {0.1, 0.2, 0.3};
  const std::vector<uint8_t> short_mask = {0};
  struct Case {
    const char* what;
    field::IdLayer base, cand;
    uint32_t w, h;
    std::span<const double> shift;
    double threshold;
    quorvex::MaskView mask;
    uint64_t top;
  } cases[] = {
      {"shift longer than the frame", two, two, 2, 1, three, 0.02, std::nullopt, 5},
      {"empty frame", layer({}), layer({}), 0, 0, {}, 0.02, std::nullopt, 5},
      {"baseline IDs short", layer({1}), two, 2, 1, ok, 0.02, std::nullopt, 5},
      {"candidate IDs short", two, layer({1}), 2, 1, ok, 0.02, std::nullopt, 5},
      {"mask short", two, two, 2, 1, ok, 0.02, std::span<const uint8_t>(short_mask), 5},
      {"not-a-number shift", two, two, 2, 1, nan, 0.02, std::nullopt, 5},
      {"infinite shift", two, two, 2, 1, inf, 0.02, std::nullopt, 5},
      {"negative threshold", two, two, 2, 1, ok, -1e-310, std::nullopt, 5},
      {"not-a-number threshold", two, two, 2, 1, ok, kNan, std::nullopt, 5},
      {"infinite threshold", two, two, 2, 1, ok, kInf, std::nullopt, 5},
      {"top 33", two, two, 2, 1, ok, 0.02, std::nullopt, 33},
  };
  // Every bad input gets the same message. The checks are: shift, ID layers and mask each have w *
  // h entries for a non-empty frame; shifts are finite; the threshold is finite and not negative,
  // even at -1e-310; and top is at most 32.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto got = field::attribute(k.base, k.cand, k.w, k.h, k.shift, k.threshold, k.mask, "u", k.top);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), kSamples);
  }
  // -0.0 does not count as negative, and 32 is the largest top allowed.
  EXPECT_TRUE(field::attribute(two, two, 2, 1, ok, -0.0, std::nullopt, "u", 32));
}

TEST(FieldAttribute, LabelBudget) {
  // The budget is 65536 distinct IDs: 65536 passes and one more is refused, whatever the top.
  for (const uint32_t n : {65536u, 65537u}) {
    SCOPED_TRACE(n);
    std::vector<uint32_t> ids(n);
    for (uint32_t i = 0; i < n; ++i) ids[i] = i;
    const std::vector<double> shift(n, 0.01);
    auto got = field::attribute(layer(ids), layer(ids), n, 1, shift, 0.02, std::nullopt, "u", 2);
    if (n == 65536) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(got->ids_measured, 65536u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), kBudget);
    }
  }
  // Two IDs per pixel count towards the budget too: 32769 pixels of distinct pairs.
  const uint32_t n = 32769;
  std::vector<uint32_t> b(n), c(n);
  for (uint32_t i = 0; i < n; ++i) b[i] = 2 * i, c[i] = 2 * i + 1;
  const std::vector<double> shift(n, 0.0);
  auto got = field::attribute(layer(b), layer(c), n, 1, shift, 0.02, std::nullopt, "u", 2);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), kBudget);
}

// Fills an RGBA frame whose red follows x, whose green follows 3y and whose blue is the salt, each
// wrapping at 256. This lets each panel pixel be traced back to its source position.
RgbaImage pattern(uint32_t w, uint32_t h, uint8_t salt) {
  RgbaImage img(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &img.data[(size_t(y) * w + x) * 4];
      p[0] = uint8_t(x + salt);
      p[1] = uint8_t(y * 3 + salt);
      p[2] = salt;
      p[3] = 0;  // transparent: pictures show the stored colour anyway
    }
  return img;
}

// Builds an IdShift with only its id and rectangle set; all other fields keep their defaults.
field::IdShift shifted(uint32_t id, std::array<uint32_t, 4> rect) {
  field::IdShift s;
  s.id = id;
  s.rect_px = rect;
  return s;
}

class FieldCrops : public quorvex::testing::TempDirTest {
 protected:
  // Reads a written picture from the temporary directory. On failure the expectation records the
  // error and an empty Image is returned, so the caller's size asserts fail.
  Image picture(const std::string& rel) {
    auto img = quorvex::evidence_quality::image(dir / rel);
    EXPECT_TRUE(img) << img.error().to_string();
    return img ? *img : Image{};
  }
};

TEST_F(FieldCrops, PanelsSampleTheRectangleSideBySide) {
  const uint32_t W = 1100, H = 320;
  const RgbaImage base = pattern(W, H, 10), cand = pattern(W, H, 50);
  std::vector<float> flip(size_t(W) * H, 0.0f);
  // A single non-zero FLIP value at x 7, y 5, which lies inside the first rectangle.
  flip[size_t(5) * W + 7] = 1.0f;
  std::vector<field::IdShift> per_id = {shifted(4, {2, 3, 1000, 300}), shifted(12, {0, 0, 512, 10}),
                                        shifted(77, {1, 5, 513, 1})};
  ASSERT_TRUE(field::crops(per_id, base, cand, flip, dir, "pair.png"));
  const std::string hash = quorvex::evidence_quality::maps::entry_hash("pair.png");
  // Rebuilds the heatmap from the same FLIP values so the third panel can be compared byte for
  // byte.
  const quorvex::compare::Comparison cmp{flip, quorvex::compare::metrics_of(flip, W, H)};
  const quorvex::image::RgbImage heat = cmp.heatmap_rgb();

  struct Expect {
    uint32_t width, height, step, pw;
  } expected[] = {{1500, 150, 2, 500}, {1536, 10, 1, 512}, {771, 1, 2, 257}};
  for (size_t i = 0; i < per_id.size(); ++i) {
    SCOPED_TRACE(per_id[i].id);
    // Each picture goes under regions/, named from entry_hash of the given file name plus the ID,
    // and that path is stored in the record's crop.
    const std::string rel = "regions/" + hash + "-id-" + std::to_string(per_id[i].id) + ".png";
    EXPECT_EQ(per_id[i].crop, rel);
    const Image img = picture(rel);
    ASSERT_EQ(img.color, ColorType::Rgb8);
    ASSERT_EQ(img.width, expected[i].width);
    ASSERT_EQ(img.height, expected[i].height);
    const auto& px = img.as<uint8_t>();
    const auto [x, y, w, h] = per_id[i].rect_px;
    const uint32_t s = expected[i].step, pw = expected[i].pw;
    for (uint32_t Y : {0u, img.height - 1})
      for (uint32_t lx : {0u, 1u, pw - 1}) {
        // Panel pixel (lx, Y) samples column x + min(lx * step, w - 1) and row y + min(Y * step, h
        // - 1), so sampling never leaves the rectangle.
        const size_t sx = x + std::min(lx * s, w - 1), sy = y + std::min(Y * s, h - 1);
        for (uint32_t panel = 0; panel < 3; ++panel) {
          // The panels sit side by side at offsets 0, pw and 2 * pw within rows of three bytes per
          // pixel.
          const uint8_t* got = &px[(size_t(Y) * img.width + panel * pw + lx) * 3];
          // Source pixels are four bytes in the RGBA frames and three in the heatmap. Alpha is
          // skipped, which the pattern's zero alpha confirms.
          const uint8_t* want = panel == 0   ? &base.data[(sy * W + sx) * 4]
                                : panel == 1 ? &cand.data[(sy * W + sx) * 4]
                                             : &heat.data[(sy * W + sx) * 3];
          EXPECT_TRUE(std::equal(got, got + 3, want)) << "panel " << panel << " column " << lx << " row " << Y;
        }
      }
  }
  // The last column of a 513-wide rectangle samples its column 512.
  const Image narrow = picture(*per_id[2].crop);
  // Column 256 samples 256 * 2 = 512, which is w - 1. Red there is 1 + 512 + 10, cast to uint8_t.
  EXPECT_EQ(narrow.as<uint8_t>()[256 * 3], uint8_t(1 + 512 + 10));
}

TEST_F(FieldCrops, DimensionsDirectoryAndEmptyList) {
  const RgbaImage base = pattern(4, 3, 0), cand = pattern(4, 3, 9), narrow = pattern(3, 3, 9);
  const std::vector<float> flip(12, 0.5f), short_flip(11, 0.5f);
  struct Case {
    const char* what;
    const RgbaImage& cand;
    const std::vector<float>& flip;
    std::array<uint32_t, 4> rect;
  } cases[] = {
      {"candidate size", narrow, flip, {0, 0, 1, 1}},
      {"FLIP size", cand, short_flip, {0, 0, 1, 1}},
      {"rectangle past the frame", cand, flip, {3, 0, 2, 1}},
  };
  // A candidate of another size, a FLIP vector shorter than the frame, or a rectangle ending past
  // x = 4 are all refused before anything is written: no output directory and no crop path.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<field::IdShift> per_id = {shifted(1, k.rect)};
    auto st = field::crops(per_id, base, k.cand, k.flip, dir / "out", "a");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().to_string(), kCropSize);
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_FALSE(per_id[0].crop);
  }
  // An empty list still creates the shared directory, and an existing one is fine.
  std::vector<field::IdShift> none;
  // An empty list still creates regions/, and a second call into the existing directory succeeds.
  ASSERT_TRUE(field::crops(none, base, cand, flip, dir / "out", "a"));
  ASSERT_TRUE(field::crops(none, base, cand, flip, dir / "out", "a"));
  EXPECT_TRUE(fs::is_directory(dir / "out" / "regions"));
  EXPECT_TRUE(fs::is_empty(dir / "out" / "regions"));
  // "regions" taken by a file.
  write("blocked/regions", "x");
  // With a file named regions in the way, the directory cannot be made, and the failure is
  // reported behind a fixed prefix.
  auto st = field::crops(none, base, cand, flip, dir / "blocked", "a");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().to_string().starts_with("creating ID crops: ")) << st.error().to_string();
}

TEST(FieldRecords, JsonForms) {
  field::IdShift s = shifted(9, {1, 2, 3, 4});
  s.name = "floor";
  s.pixels = 12;
  s.unit = "normalized_srgb_luminance";
  s.shift = {0.5, 0.25, 0.75, 0.02, 1.0};
  s.contribution = 3.5;
  s.contribution_share = 0.125;
  field::Report r;
  r.class_ = "systematic_shift";
  r.scope = "id_layer_masked";
  r.per_id = {s};
  r.ids_measured = 4;
  r.provenance = {"a", "b"};

  // Every key written, absent values as null; read back equal.
  EXPECT_EQ(quorvex::json::to_compact(s.shift),
            R"({"signed_mean_shift":0.5,"mean_absolute":0.25,"p95":0.75,"threshold":0.02,"share_over_threshold":1.0})");
  // The report text must read back equal. With maps, crop and relative set, it must also read back
  // equal through a JSON value.
  const std::string text = quorvex::json::to_compact(r);
  EXPECT_TRUE(text.ends_with(R"("crop":null}],"ids_measured":4,"provenance":["a","b"],"maps":null,"noise":null})"))
      << text;
  EXPECT_NE(text.find(R"("relative":null)"), std::string::npos);
  auto back = quorvex::json::from_text<field::Report>(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, r);
  r.maps = "maps/0123456789abcdef/index.json";
  r.per_id[0].crop = "regions/x-id-9.png";
  r.per_id[0].relative = s.shift;
  auto full = quorvex::json::from_value<field::Report>(quorvex::json::to_value(r));
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(*full, r);

  const std::string stats = R"({"signed_mean_shift":0.1,"mean_absolute":0.2,"p95":0.3,"threshold":0.02,"share_over_threshold":0.4})";
  const std::string shift_body = R"("id":9,"name":"n","pixels":1,"rect_px":[0,0,1,1],"unit":"u","shift":)" + stats +
                                 R"(,"contribution":0.1,"contribution_share":1)";
  // Unknown keys such as "note" are ignored when reading an IdShift, and omitted optionals come
  // back unset.
  auto extra = quorvex::json::from_text<field::IdShift>("{" + shift_body + R"(,"note":true})");
  ASSERT_TRUE(extra) << extra.error().to_string();
  EXPECT_FALSE(extra->relative || extra->crop);
  // Statistics can also be read from a positional array of its five numbers, in field order.
  auto positional = quorvex::json::from_text<field::Statistics>("[0.1, 0.2, 0.3, 0.02, 0.4]");
  ASSERT_TRUE(positional);
  EXPECT_EQ(*positional, (field::Statistics{0.1, 0.2, 0.3, 0.02, 0.4}));

  // Replaces the first occurrence of one piece of the valid IdShift body, so each bad case differs
  // from a readable record in one spot only.
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string body = shift_body;
    body.replace(body.find(from), from.size(), to);
    return "{" + body + "}";
  };
  struct Bad {
    const char* what;
    std::function<bool()> refused;
  } bad[] = {
      {"string p95", [] { return !quorvex::json::from_text<field::Statistics>(R"({"signed_mean_shift":0.1,"mean_absolute":0.2,"p95":"x","threshold":0.02,"share_over_threshold":0.4})"); }},
      {"one positional number", [] { return !quorvex::json::from_text<field::Statistics>("[0.1]"); }},
      {"three-number rectangle", [&] { return !quorvex::json::from_text<field::IdShift>(with("[0,0,1,1]", "[0,0,1]")); }},
      {"negative id", [&] { return !quorvex::json::from_text<field::IdShift>(with(R"("id":9)", R"("id":-1)")); }},
      {"fractional pixels", [&] { return !quorvex::json::from_text<field::IdShift>(with(R"("pixels":1)", R"("pixels":2.5)")); }},
  };
  // Each case must be refused: a wrong type, too few positional numbers or rectangle values, a
  // negative ID, and a fractional pixel count.
  for (const auto& k : bad) {
    SCOPED_TRACE(k.what);
    EXPECT_TRUE(k.refused());
  }
  // unit is required even when every other field is present.
  auto no_unit = quorvex::json::from_text<field::IdShift>(
      R"({"id":9,"name":"n","pixels":1,"rect_px":[0,0,1,1],"shift":)" + stats + R"(,"contribution":0.1,"contribution_share":1})");
  ASSERT_FALSE(no_unit);
  EXPECT_NE(no_unit.error().to_string().find("missing field `unit`"), std::string::npos);
  // ids_measured is required in a report. By contrast, class accepts any string, and maps and
  // noise may be left out.
  auto no_count = quorvex::json::from_text<field::Report>(R"({"class":"x","scope":"y","per_id":[],"provenance":[]})");
  ASSERT_FALSE(no_count);
  EXPECT_NE(no_count.error().to_string().find("missing field `ids_measured`"), std::string::npos);
  auto empty = quorvex::json::from_text<field::Report>(R"({"class":"anything","scope":"y","per_id":[],"ids_measured":0,"provenance":[]})");
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_FALSE(empty->maps || empty->noise);
}

}  // namespace

// What the writer makes of a record with non-finite floats reads back on both
// roads, and writes again to the same text.
template <class T>
void expect_nonfinite_round_trip(const T& record) {
  const std::string text = quorvex::json::to_compact(record);
  EXPECT_EQ(quorvex::testing::text_outcome<T>(text), text);
  EXPECT_EQ(quorvex::testing::value_outcome<T>(text), text);
}

TEST(FieldRecords, NonFiniteFloatsReadBack) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // NaN and both infinities fill every statistics field. They are then nested in an IdShift with a
  // non-finite contribution and share, and then in a report, so every level's writer and reader
  // meets them.
  const field::Statistics stats{nan, inf, -inf, nan, inf};
  expect_nonfinite_round_trip(stats);
  field::IdShift s;
  s.id = 3;
  s.name = "n";
  s.unit = "u";
  s.shift = stats;
  s.relative = stats;
  s.contribution = inf;
  s.contribution_share = nan;
  expect_nonfinite_round_trip(s);
  field::Report r;
  r.class_ = "c";
  r.per_id = {s};
  expect_nonfinite_round_trip(r);
}

#include "properties.hpp"

#include <gtest/gtest.h>

#include <bit>

#include "compare.hpp"
#include "support/images.hpp"

namespace quorvex {
namespace {

using quorvex::testing::solid_rgba;

void expect_same(const report::Properties& a, const report::Properties& b) {
  EXPECT_EQ(a.is_all_black, b.is_all_black);
  EXPECT_EQ(a.is_all_white, b.is_all_white);
  EXPECT_EQ(a.mean_luminance, b.mean_luminance);
  EXPECT_EQ(a.min_luminance, b.min_luminance);
  EXPECT_EQ(a.max_luminance, b.max_luminance);
}

// Read in place, an RGBA image's properties are those of its composite over
// black, bit for bit: opaque, translucent, transparent, black and white pixels.
TEST(Properties, OverBlackInPlaceEqualsTheComposite) {
  image::RgbaImage mixed(7, 5);
  for (size_t i = 0; i < mixed.data.size(); ++i) mixed.data[i] = uint8_t((i * 97 + 13) % 256);
  image::RgbaImage opaque = mixed;
  for (size_t i = 0; i < opaque.pixels(); ++i) opaque.data[i * 4 + 3] = 255;
  const image::RgbaImage cases[] = {
      mixed,
      opaque,
      solid_rgba(4, 3, {0, 0, 0, 255}),
      solid_rgba(4, 3, {255, 255, 255, 255}),
      solid_rgba(4, 3, {255, 255, 255, 128}),
      solid_rgba(4, 3, {200, 10, 90, 0}),
      image::RgbaImage(0, 0),
  };
  for (const image::RgbaImage& img : cases) {
    SCOPED_TRACE(::testing::Message() << img.width << "x" << img.height);
    expect_same(properties::validate_over_black(img), properties::validate(compare::flatten_over(img, 0)));
  }
  EXPECT_TRUE(properties::validate_over_black(solid_rgba(2, 2, {255, 255, 255, 255})).is_all_white);
  EXPECT_FALSE(properties::validate_over_black(solid_rgba(2, 2, {255, 255, 255, 254})).is_all_white);
  EXPECT_TRUE(properties::validate_over_black(solid_rgba(2, 2, {90, 40, 200, 0})).is_all_black);
}


// Every vector form of the pass this CPU runs gives the plain loop's bits: the
// lane sum is only taken where it cannot differ from the ordered sum, and very
// dark colours (luminances too fine for that) fall back to the ordered sum.
TEST(Properties, EveryFormEqualsThePlainLoop) {
  const auto pattern = [](uint32_t w, uint32_t h, auto&& px) {
    image::RgbaImage img(w, h);
    for (size_t i = 0; i < img.pixels(); ++i) {
      const std::array<uint8_t, 4> v = px(i);
      std::copy(v.begin(), v.end(), img.data.begin() + i * 4);
    }
    return img;
  };
  const auto hashed = [](size_t i, unsigned salt) { return uint8_t(((i + salt) * 2654435761u) >> 13); };
  // A page: pale background, dark strokes with grey edges, a coloured band.
  const auto page = [](size_t i) -> std::array<uint8_t, 4> {
    const size_t x = i % 1280, y = i / 1280;
    if (y < 60) return {44, 111, 187, 255};
    if ((y / 18) % 2 == 1 && (x / 7) % 3 != 0) {
      const uint8_t g = uint8_t(34 + (x * 13 + y * 7) % 90);
      return {g, g, g, 255};
    }
    return {246, 247, 249, 255};
  };
  image::RgbaImage dark_late = pattern(1280, 800, page);
  // One pixel of a very dark colour far into the image: lanes before it, the
  // ordered sum after it.
  std::copy_n(std::array<uint8_t, 4>{0, 0, 3, 255}.begin(), 4, dark_late.data.begin() + 700000 * 4);
  // Very dark colours all over a bright page: their luminances are finer than
  // the running sum's last place, so each addition rounds.
  image::RgbaImage dark_sprinkled = pattern(1280, 800, page);
  for (size_t i = 5000; i < dark_sprinkled.pixels(); i += 997) {
    const std::array<uint8_t, 4> px = {0, uint8_t(i % 3 == 0), uint8_t(1 + i % 2), 255};
    std::copy(px.begin(), px.end(), dark_sprinkled.data.begin() + i * 4);
  }
  image::RgbaImage short_buffer = pattern(70, 70, page);
  short_buffer.data.resize(short_buffer.data.size() - 4 * 37);  // the last 37 pixels are missing: black
  image::RgbaImage white_short = solid_rgba(40, 40, {255, 255, 255, 255});
  white_short.data.resize(white_short.data.size() - 4);

  const std::pair<const char*, image::RgbaImage> cases[] = {
      {"page", pattern(1280, 800, page)},
      {"page, one dark pixel late", dark_late},
      {"page, dark pixels throughout", dark_sprinkled},
      {"random opaque", pattern(333, 97, [&](size_t i) -> std::array<uint8_t, 4> {
         return {hashed(i, 1), hashed(i, 2), hashed(i, 3), 255};
       })},
      {"random translucent", pattern(1280, 800, [&](size_t i) -> std::array<uint8_t, 4> {
         return {hashed(i, 1), hashed(i, 2), hashed(i, 3), hashed(i, 4)};
       })},
      {"opaque with translucent stripes", pattern(517, 41, [&](size_t i) -> std::array<uint8_t, 4> {
         return {hashed(i, 5), 200, 17, uint8_t(i % 64 < 5 ? hashed(i, 6) : 255)};
       })},
      {"very dark throughout", pattern(1024, 512, [&](size_t i) -> std::array<uint8_t, 4> {
         return {uint8_t(hashed(i, 7) % 4), uint8_t(hashed(i, 8) % 3), uint8_t(hashed(i, 9) % 9), 255};
       })},
      {"grey ramp", pattern(256, 64, [](size_t i) -> std::array<uint8_t, 4> {
         const uint8_t g = uint8_t(i % 256);
         return {g, g, g, 255};
       })},
      {"all white", solid_rgba(64, 32, {255, 255, 255, 255})},
      {"all white, one pixel missing", white_short},
      {"all black", solid_rgba(48, 16, {0, 0, 0, 255})},
      {"transparent", solid_rgba(33, 17, {200, 10, 90, 0})},
      {"nearly opaque white", solid_rgba(31, 16, {255, 255, 255, 254})},
      {"short buffer", short_buffer},
      {"one pixel", solid_rgba(1, 1, {10, 20, 30, 255})},
      {"fifteen pixels", solid_rgba(15, 1, {10, 20, 30, 200})},
      {"seventeen pixels", solid_rgba(17, 1, {10, 20, 30, 200})},
      {"empty", image::RgbaImage(0, 0)},
  };
  for (const properties::Form form : {properties::Form::avx2, properties::Form::avx512}) {
    if (!properties::form_available(form)) continue;
    for (const auto& [name, img] : cases) {
      SCOPED_TRACE(::testing::Message() << name << ", form " << int(form));
      expect_same(properties::validate_over_black(img, form),
                  properties::validate_over_black(img, properties::Form::plain));
      EXPECT_EQ(std::bit_cast<uint64_t>(properties::luminance_sum_over_black(img, form)),
                std::bit_cast<uint64_t>(properties::luminance_sum_over_black(img, properties::Form::plain)));
    }
  }
  // The plain loop itself is the composite's properties.
  for (const auto& [name, img] : cases) {
    SCOPED_TRACE(name);
    expect_same(properties::validate_over_black(img, properties::Form::plain),
                properties::validate(compare::flatten_over(img, 0)));
  }
}

}  // namespace
}  // namespace quorvex

#include "properties.hpp"

#include <gtest/gtest.h>

#include "compare.hpp"

namespace quorvex {
namespace {

image::RgbaImage filled(uint32_t w, uint32_t h, std::array<uint8_t, 4> px) {
  image::RgbaImage img(w, h);
  for (size_t i = 0; i < img.pixels(); ++i) std::copy(px.begin(), px.end(), img.data.begin() + i * 4);
  return img;
}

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
      filled(4, 3, {0, 0, 0, 255}),
      filled(4, 3, {255, 255, 255, 255}),
      filled(4, 3, {255, 255, 255, 128}),
      filled(4, 3, {200, 10, 90, 0}),
      image::RgbaImage(0, 0),
  };
  for (const image::RgbaImage& img : cases) {
    SCOPED_TRACE(testing::Message() << img.width << "x" << img.height);
    expect_same(properties::validate_over_black(img), properties::validate(compare::flatten_over(img, 0)));
  }
  EXPECT_TRUE(properties::validate_over_black(filled(2, 2, {255, 255, 255, 255})).is_all_white);
  EXPECT_FALSE(properties::validate_over_black(filled(2, 2, {255, 255, 255, 254})).is_all_white);
  EXPECT_TRUE(properties::validate_over_black(filled(2, 2, {90, 40, 200, 0})).is_all_black);
}

}  // namespace
}  // namespace quorvex

// The FLIP metric against the reference fixtures, and its numeric building blocks.
#include "flip.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "image/codec.hpp"

namespace {

using namespace quorvex;

const std::string kFixtures = QUORVEX_SHARED_DIR "/reference/flip-fixtures/";

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::vector<float> read_f32(const std::string& name) {
  const auto bytes = read_file(kFixtures + name);
  std::vector<float> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

image::Image read_png(const std::string& name) {
  auto img = image::decode_png(read_file(kFixtures + name), {});
  EXPECT_TRUE(img.has_value()) << name;
  return img ? *img : image::Image{};
}

// The fixture README's bounds.
void expect_matches(const std::vector<float>& got, const std::vector<float>& want, const std::string& name) {
  ASSERT_EQ(got.size(), want.size()) << name;
  double sum = 0.0, worst = 0.0;
  size_t off = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const double d = std::fabs(double(got[i]) - double(want[i]));
    sum += d;
    worst = std::max(worst, d);
    if (want[i] >= 1e-3f && d > 1e-5) ++off;
  }
  EXPECT_EQ(off, 0u) << name << ": pixels off by more than 1e-5";
  EXPECT_LE(worst, 5e-4) << name;
  EXPECT_LE(sum / double(got.size()), 1e-5) << name;
}

struct LdrCase {
  const char* name;
  uint32_t width, height;
  float ppd;
};

constexpr LdrCase kLdrCases[] = {
    {"gradient-block", 96, 64, 67.0f},
    {"gradient-block-ppd40", 96, 64, 40.0f},
    {"stripes-shift", 80, 60, 67.0f},
    {"texture-tone", 64, 64, 67.0f},
};

TEST(FlipFixtures, LdrMapsMatchTheReference) {
  for (const auto& c : kLdrCases) {
    const image::Image ref = read_png(std::string(c.name) + "-ref.png");
    const image::Image test = read_png(std::string(c.name) + "-test.png");
    ASSERT_EQ(ref.color, image::ColorType::Rgb8) << c.name;
    ASSERT_EQ(ref.width, c.width);
    ASSERT_EQ(ref.height, c.height);
    const auto map = flip::ldr_bytes(ref.as<uint8_t>(), test.as<uint8_t>(), c.width, c.height, c.ppd);
    ASSERT_TRUE(map.has_value()) << map.error();
    expect_matches(*map, read_f32(std::string(c.name) + "-flip.f32"), c.name);
  }
}

TEST(FlipFixtures, ByteTablesGiveExactlyTheFloatPath) {
  for (const auto& c : kLdrCases) {
    const image::Image ref = read_png(std::string(c.name) + "-ref.png");
    const image::Image test = read_png(std::string(c.name) + "-test.png");
    auto as_float = [](const image::Image& img) {
      std::vector<float> v;
      for (uint8_t b : img.as<uint8_t>()) v.push_back(float(b) / 255.0f);
      return v;
    };
    const auto from_bytes = flip::ldr_bytes(ref.as<uint8_t>(), test.as<uint8_t>(), c.width, c.height, c.ppd);
    const auto from_floats = flip::ldr(as_float(ref), as_float(test), c.width, c.height, c.ppd);
    ASSERT_TRUE(from_bytes && from_floats);
    EXPECT_EQ(0, std::memcmp(from_bytes->data(), from_floats->data(), from_bytes->size() * 4)) << c.name;
  }
}

struct HdrCase {
  const char* name;
  flip::Tonemapper tonemapper;
  float start, stop;
  uint64_t count;
};

constexpr HdrCase kHdrCases[] = {
    {"hdr-ramp-aces", flip::Tonemapper::aces, -3.56041956f, 0.121332735f, 4},
    {"hdr-ramp-reinhard", flip::Tonemapper::reinhard, -2.14121628f, 1.54053628f, 4},
    {"hdr-ramp-hable", flip::Tonemapper::hable, -2.99859166f, 0.683160722f, 4},
};

TEST(FlipFixtures, HdrAutomaticRangeAndMapsMatchTheReference) {
  constexpr uint32_t w = 64, h = 48;
  for (const auto& c : kHdrCases) {
    const auto ref = read_f32(std::string(c.name) + "-ref.f32");
    const auto test = read_f32(std::string(c.name) + "-test.f32");
    flip::HdrOptions options;
    options.tonemapper = c.tonemapper;
    options.ppd = 67.0f;
    const auto range = flip::exposure_range(ref, test, w, h, options);
    ASSERT_TRUE(range.has_value()) << range.error();
    EXPECT_NEAR(range->start, c.start, 1e-5) << c.name;
    EXPECT_NEAR(range->stop, c.stop, 1e-5) << c.name;
    EXPECT_EQ(range->count, c.count) << c.name;
    EXPECT_EQ(range->tonemapper, c.tonemapper);
    const auto map = flip::hdr(ref, test, w, h, *range, 67.0f);
    ASSERT_TRUE(map.has_value()) << map.error();
    expect_matches(*map, read_f32(std::string(c.name) + "-flip.f32"), c.name);
  }
}

}  // namespace

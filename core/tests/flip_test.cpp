// The FLIP metric against the reference fixtures, and its numeric building blocks.
#include "flip/flip.hpp"

#include <functional>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <span>
#include <string>

#include <algorithm>
#include <optional>

#include "threads.hpp"

#include "image/blocks.hpp"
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

namespace {

std::vector<float> ramp_rgb(uint32_t w, uint32_t h, float scale, uint32_t bump_x) {
  std::vector<float> v(size_t(w) * h * 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        v[(size_t(y) * w + x) * 3 + c] = scale * (float(x + c) / float(w) + (x == bump_x ? 0.5f : 0.0f));
  return v;
}

TEST(FlipInputs, Refusals) {
  const auto a = ramp_rgb(8, 8, 1.0f, 3);
  std::vector<float> with_nan = a;
  with_nan[5] = std::nanf("");
  std::vector<float> with_inf = a;
  with_inf[7] = INFINITY;
  struct Case {
    const char* name;
    std::span<const float> ref, test;
    uint32_t w, h;
    float ppd;
  };
  const Case cases[] = {
      {"reference too short", std::span(a).first(10), a, 8, 8, 67.0f},
      {"test too long", a, a, 8, 7, 67.0f},
      {"no pixels", {}, {}, 0, 8, 67.0f},
      {"NaN in test", a, with_nan, 8, 8, 67.0f},
      {"infinity in reference", with_inf, a, 8, 8, 67.0f},
      {"zero ppd", a, a, 8, 8, 0.0f},
      {"ppd beyond the filter range", a, a, 8, 8, 1e9f},
  };
  for (const auto& c : cases) {
    const auto r = flip::ldr(c.ref, c.test, c.w, c.h, c.ppd);
    ASSERT_FALSE(r) << c.name;
    EXPECT_FALSE(r.error().empty()) << c.name;
  }
  const std::vector<uint8_t> bytes(8 * 8 * 3, 7);
  EXPECT_FALSE(flip::ldr_bytes(std::span(bytes).first(9), bytes, 8, 8, 67.0f));
  EXPECT_FALSE(flip::hdr(a, with_nan, 8, 8, {-1.0f, 1.0f, 2, flip::Tonemapper::aces}, 67.0f));
  EXPECT_FALSE(flip::hdr(a, a, 8, 8, {-1.0f, 1.0f, 1, flip::Tonemapper::aces}, 67.0f));
  EXPECT_FALSE(flip::hdr(a, a, 8, 8, {2.0f, 1.0f, 3, flip::Tonemapper::aces}, 67.0f));
}

TEST(FlipInputs, ValuesStayInRangeAtExtremePpd) {
  const auto a = ramp_rgb(16, 12, 1.0f, 3), b = ramp_rgb(16, 12, 1.0f, 9);
  for (float ppd : {1e-45f, 1e-20f, 0.5f, 2.0f, 67.0f, 400.0f}) {
    const auto r = flip::ldr(a, b, 16, 12, ppd);
    ASSERT_TRUE(r) << ppd << ": " << r.error();
    for (float v : *r) {
      ASSERT_TRUE(std::isfinite(v)) << ppd;
      ASSERT_GE(v, 0.0f) << ppd;
      ASSERT_LE(v, 1.0f) << ppd;
    }
  }
  // Identical images differ nowhere.
  const auto same = flip::ldr(a, a, 16, 12, 67.0f);
  ASSERT_TRUE(same);
  EXPECT_TRUE(std::all_of(same->begin(), same->end(), [](float v) { return v == 0.0f; }));
}

TEST(FlipExposureRange, ChoicesAndRefusals) {
  const uint32_t w = 10, h = 10;
  const auto ref = ramp_rgb(w, h, 4.0f, 2), test = ramp_rgb(w, h, 4.0f, 6);
  flip::HdrOptions automatic;
  const auto a = flip::exposure_range(ref, test, w, h, automatic);
  ASSERT_TRUE(a) << a.error();
  EXPECT_LT(a->start, a->stop);
  EXPECT_EQ(a->count, std::max<uint64_t>(2, uint64_t(std::ceil(a->stop - a->start))));

  flip::HdrOptions only_stop;
  only_stop.stop_exposure = 3.0f;
  const auto s = flip::exposure_range(ref, test, w, h, only_stop);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->start, a->start);  // the start still comes from the reference maximum
  EXPECT_EQ(s->stop, 3.0f);

  flip::HdrOptions fixed;
  fixed.start_exposure = -1.0f;
  fixed.stop_exposure = -1.0f;
  fixed.num_exposures = 5;
  const auto f = flip::exposure_range(ref, test, w, h, fixed);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->count, 5u);
  EXPECT_EQ(f->start, -1.0f);
  const auto map = flip::hdr(ref, test, w, h, *f, 67.0f);
  ASSERT_TRUE(map);  // five equal exposures

  flip::HdrOptions late_start;
  late_start.start_exposure = a->stop + 1.0f;
  EXPECT_FALSE(flip::exposure_range(ref, test, w, h, late_start));

  const std::vector<float> black(size_t(w) * h * 3, 0.0f);
  const auto none = flip::exposure_range(black, test, w, h, automatic);
  ASSERT_FALSE(none);
  // Both ends configured: the reference luminance is not needed.
  EXPECT_TRUE(flip::exposure_range(black, test, w, h, fixed));
}

TEST(FlipHdr, IdenticalImagesDifferNowhereAndEachToneMapperWorks) {
  const auto ref = ramp_rgb(12, 10, 8.0f, 2), test = ramp_rgb(12, 10, 8.0f, 7);
  for (auto tm : {flip::Tonemapper::aces, flip::Tonemapper::hable, flip::Tonemapper::reinhard}) {
    flip::HdrOptions o;
    o.tonemapper = tm;
    const auto range = flip::exposure_range(ref, test, 12, 10, o);
    ASSERT_TRUE(range);
    const auto same = flip::hdr(ref, ref, 12, 10, *range, 67.0f);
    ASSERT_TRUE(same);
    EXPECT_TRUE(std::all_of(same->begin(), same->end(), [](float v) { return v == 0.0f; })) << flip::name(tm);
    const auto diff = flip::hdr(ref, test, 12, 10, *range, 67.0f);
    ASSERT_TRUE(diff);
    EXPECT_GT(*std::max_element(diff->begin(), diff->end()), 0.1f) << flip::name(tm);
  }
}

TEST(Magma, RefusalsAndIndexing) {
  EXPECT_FALSE(flip::magma(std::vector<float>{0.5f}, 2, 1));
  EXPECT_FALSE(flip::magma(std::vector<float>{-0.0001f}, 1, 1));
  EXPECT_FALSE(flip::magma(std::vector<float>{std::nanf("")}, 1, 1));
  const auto c = flip::magma(std::vector<float>{0.0f, 0.5f, 1.0f, 3.0f, 0.998f}, 5, 1);
  ASSERT_TRUE(c);
  const auto& t = flip::magma_table();
  const size_t idx[] = {0, 128, 255, 255, 254};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ((*c)[i * 3 + 1], t[idx[i]][1]) << i;
}

}  // namespace

namespace {

// A textured 8-bit image: every row and column different, so a filtered
// value depends on its whole window.
std::vector<uint8_t> texture(uint32_t w, uint32_t h) {
  std::vector<uint8_t> v(size_t(w) * h * 3);
  for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t((i * 2654435761u) >> 13);
  return v;
}

struct LocalChange {
  const char* name;
  std::vector<std::pair<uint32_t, uint32_t>> pixels;  // (x, y) changed in the test image
};

// Pairs that differ in a few places: the work confined to where a difference
// reaches must give exactly the map of the plain float path, which computes
// every pixel, whatever the bands the rows fall into.
TEST(FlipLocalChanges, BytePathEqualsTheFullFloatPath) {
  constexpr uint32_t w = 150, h = 300;
  const std::vector<LocalChange> cases = {
      {"identical", {}},
      {"one pixel in the middle", {{75, 150}}},
      {"first pixel", {{0, 0}}},
      {"last pixel", {{w - 1, h - 1}}},
      {"two far apart", {{10, 12}, {140, 280}}},
      {"around a band edge", {{60, 47}, {61, 48}, {62, 96}}},
      {"a whole row", [] {
         std::vector<std::pair<uint32_t, uint32_t>> p;
         for (uint32_t x = 0; x < w; ++x) p.push_back({x, 200});
         return p;
       }()},
      {"right edge column", {{w - 1, 30}, {w - 1, 31}, {w - 1, 32}}},
      {"rows just beyond the reach", {{20, 100}, {20, 141}}},
  };
  const std::vector<uint8_t> ref = texture(w, h);
  auto as_float = [](const std::vector<uint8_t>& img) {
    std::vector<float> v;
    for (uint8_t b : img) v.push_back(float(b) / 255.0f);
    return v;
  };
  for (int threads : {1, 3, 8}) {
    ::quorvex::threads::Cap arena{int(threads)};
    for (const auto& c : cases) {
      std::vector<uint8_t> test = ref;
      for (auto [x, y] : c.pixels) {
        test[(size_t(y) * w + x) * 3 + 1] ^= 0x5a;
      }
      for (float ppd : {67.0f, 20.0f}) {
        std::optional<flip::Result<std::vector<float>>> from_bytes, from_floats;
        std::invoke([&] {
          from_bytes = flip::ldr_bytes(ref, test, w, h, ppd);
          from_floats = flip::ldr(as_float(ref), as_float(test), w, h, ppd);
        });
        ASSERT_TRUE(*from_bytes && *from_floats) << c.name;
        EXPECT_EQ(0, std::memcmp((*from_bytes)->data(), (*from_floats)->data(), (*from_bytes)->size() * 4))
            << c.name << " ppd " << ppd << " threads " << threads;
        if (!c.pixels.empty()) {
          EXPECT_GT(*std::max_element((*from_bytes)->begin(), (*from_bytes)->end()), 0.0f);
        }
      }
    }
  }
}

}  // namespace

namespace {

// Changes a test image of a shared reference: `kind` 0 leaves it as it is,
// 1 changes a few pixels (near the first and last column and a band edge),
// 2 brightens every pixel, 3 changes one short run in the middle.
std::vector<uint8_t> variant(const std::vector<uint8_t>& ref, uint32_t w, uint32_t h, int kind) {
  std::vector<uint8_t> t = ref;
  const auto touch = [&](uint32_t x, uint32_t y) {
    if (x < w && y < h) t[(size_t(y) * w + x) * 3 + 2] ^= 0x33;
  };
  switch (kind) {
    case 1:
      touch(0, h / 2);
      touch(w - 1, h - 1);
      touch(w / 3, 47);
      break;
    case 2:
      for (uint8_t& b : t) b = uint8_t(std::min(255, b + 7));
      break;
    case 3:
      for (uint32_t x = w / 2; x < std::min(w, w / 2 + 5); ++x) touch(x, h / 3);
      break;
    default:
      break;
  }
  return t;
}

// Rows of the texture repeated in runs of 1 to 40 rows, some runs ending at
// the first and last row and at band edges.
std::vector<uint8_t> row_runs(uint32_t w, uint32_t h) {
  const std::vector<uint8_t> t = texture(w, h);
  std::vector<uint8_t> v(t.size());
  const size_t row = size_t(w) * 3;
  const uint32_t lengths[] = {1, 23, 2, 40, 5, 1, 1, 30, 3, 22};
  uint32_t y = 0, from = 0;
  for (size_t k = 0; y < h; ++k) {
    const uint32_t n = lengths[k % std::size(lengths)];
    for (uint32_t i = 0; i < n && y < h; ++i, ++y) std::memcpy(v.data() + y * row, t.data() + size_t(from) * row, row);
    ++from;
  }
  return v;
}

std::vector<float> as_float(const std::vector<uint8_t>& img) {
  std::vector<float> v;
  for (uint8_t b : img) v.push_back(float(b) / 255.0f);
  return v;
}

// One reference against several tests at once gives, for each test, exactly
// the map of comparing that test alone (the plain float path, which filters
// every row of every image): whatever the sizes (one pixel, one row, one
// column, rows wider than a column block), the mix of tests (the same as the
// reference, changed locally, changed everywhere), rows repeated or not, and
// the threads.
TEST(FlipSharedReference, EachMapIsTheMapOfItsOwnComparison) {
  struct Case {
    uint32_t w, h;
    std::vector<int> kinds;
    bool runs = false;  // rows repeated in runs, as in page captures
  };
  const std::vector<Case> cases = {
      {150, 300, {2, 1}},    {150, 300, {1, 3}},    {150, 300, {0, 1}},       {150, 300, {0, 0}},
      {1, 1, {2, 0}},        {1, 40, {1, 2}},       {37, 1, {3, 1}},          {1030, 50, {1, 3, 2}},
      {1031, 70, {3, 0, 1}}, {513, 9, {2, 2}},
      {150, 300, {2, 1}, true}, {150, 300, {0, 3}, true}, {1, 60, {2}, true}, {600, 120, {1, 2, 0}, true},
  };
  for (int threads : {1, 3}) {
    ::quorvex::threads::Cap arena{int(threads)};
    for (const auto& c : cases) {
      const std::vector<uint8_t> ref = c.runs ? row_runs(c.w, c.h) : texture(c.w, c.h);
      std::vector<std::vector<uint8_t>> tests;
      for (int k : c.kinds) tests.push_back(variant(ref, c.w, c.h, k));
      const std::vector<std::span<const uint8_t>> views(tests.begin(), tests.end());
      for (float ppd : {67.0f, 20.0f}) {
        const std::string what = std::to_string(c.w) + "x" + std::to_string(c.h) + " ppd " + std::to_string(ppd) +
                                 " threads " + std::to_string(threads);
        std::invoke([&] {
          const auto each = flip::ldr_bytes_each(ref, views, c.w, c.h, ppd);
          ASSERT_TRUE(each) << what;
          ASSERT_EQ(each->size(), tests.size()) << what;
          for (size_t i = 0; i < tests.size(); ++i) {
            // The plain float path: one test, every pixel computed.
            const auto alone = flip::ldr(as_float(ref), as_float(tests[i]), c.w, c.h, ppd);
            ASSERT_TRUE(alone) << what;
            ASSERT_EQ((*each)[i].size(), alone->size()) << what;
            EXPECT_EQ(0, std::memcmp((*each)[i].data(), alone->data(), alone->size() * 4))
                << what << " test " << i << " kind " << c.kinds[i];
            const bool differs = *std::max_element(alone->begin(), alone->end()) > 0.0f;
            EXPECT_EQ(differs, tests[i] != ref) << what << " test " << i;
          }
        });
      }
    }
  }
}

// Opaque RGBA read in place gives the map of its colours as RGB, whatever the
// size and wherever the images differ; sizes are checked as RGBA.
TEST(FlipOpaqueRgba, EqualsTheMapOfItsColours) {
  struct Case {
    uint32_t w, h;
    size_t changes;
  };
  const Case cases[] = {{1, 1, 1}, {1, 9, 2}, {13, 1, 3}, {7, 5, 0}, {61, 47, 6}, {257, 130, 30}, {96, 150, 9000}};
  std::mt19937 rng(17);
  const auto with_alpha = [](const std::vector<uint8_t>& rgb) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < rgb.size(); i += 3) out.insert(out.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
    return out;
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> ref = texture(c.w, c.h);
    std::vector<uint8_t> test = ref;
    for (size_t k = 0; k < c.changes; ++k) test[rng() % test.size()] = uint8_t(rng());
    for (float ppd : {67.0f, 13.0f}) {
      const auto rgb = flip::ldr_bytes(ref, test, c.w, c.h, ppd);
      const auto rgba = flip::ldr_opaque_rgba(with_alpha(ref), with_alpha(test), c.w, c.h, ppd);
      ASSERT_TRUE(rgb && rgba) << c.w << "x" << c.h;
      ASSERT_EQ(rgb->size(), rgba->size());
      EXPECT_EQ(0, std::memcmp(rgb->data(), rgba->data(), rgb->size() * sizeof(float))) << c.w << "x" << c.h;
    }
  }
  const std::vector<uint8_t> four(16, 255);
  const auto refused = flip::ldr_opaque_rgba(std::span(four).first(12), four, 2, 2, 67.0f);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "reference holds 12 values, expected 16 for 2x2 RGBA");
  EXPECT_EQ(flip::ldr_opaque_rgba(four, std::span(four).first(12), 2, 2, 67.0f).error(),
            "test holds 12 values, expected 16 for 2x2 RGBA");
}

TEST(FlipBands, KeptRingsOfAnotherComparisonChangeNoBit) {
  // Wide bands keep their rings in blocks of the block store; inside a scope
  // the next comparison takes them back holding the last one's rows. Each map
  // must equal the map made with fresh rings. The rings of a band grow with
  // the filters' reach: the low ppd needs a wider image for block-sized rings.
  struct Case {
    uint32_t w, h;
    float ppd;
  };
  const Case cases[] = {{1280, 200, 67.0f}, {1500, 97, 67.0f}, {3400, 60, 13.0f}};
  std::mt19937 rng(29);
  for (const auto& c : cases) {
    const std::vector<uint8_t> ref = texture(c.w, c.h);
    std::vector<uint8_t> test = ref;
    for (size_t k = 0; k < 500; ++k) test[rng() % test.size()] = uint8_t(rng());
    std::vector<uint8_t> other(ref.size());
    for (auto& v : other) v = uint8_t(rng());
    ASSERT_EQ(image::kept_blocks().blocks, 0u);
    const auto fresh = flip::ldr_bytes(ref, test, c.w, c.h, c.ppd);
    ASSERT_TRUE(fresh);
    const image::BlockScope scope;
    ASSERT_TRUE(flip::ldr_bytes(other, ref, c.w, c.h, c.ppd));
    EXPECT_GT(image::kept_blocks().blocks, 0u) << c.w;
    const auto again = flip::ldr_bytes(ref, test, c.w, c.h, c.ppd);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->size(), fresh->size());
    EXPECT_EQ(0, std::memcmp(again->data(), fresh->data(), fresh->size() * sizeof(float))) << c.w;
  }
}

TEST(FlipSharedReference, RefusesAsTheSingleComparisonDoes) {
  const std::vector<uint8_t> ref = texture(4, 4), good = texture(4, 4), short_one(40);
  const std::vector<std::span<const uint8_t>> mixed = {good, short_one};
  const auto each = flip::ldr_bytes_each(ref, mixed, 4, 4, 67.0f);
  const auto alone = flip::ldr_bytes(ref, short_one, 4, 4, 67.0f);
  ASSERT_FALSE(each);
  ASSERT_FALSE(alone);
  EXPECT_EQ(each.error(), alone.error());
  EXPECT_FALSE(flip::ldr_bytes_each(ref, {}, 4, 4, 67.0f));
  const std::vector<std::span<const uint8_t>> one = {good};
  EXPECT_EQ(flip::ldr_bytes_each(ref, one, 4, 4, -1.0f).error(), flip::ldr_bytes(ref, good, 4, 4, -1.0f).error());
}

}  // namespace

namespace {

// Every vector form this CPU runs, narrowest first.
std::vector<flip::detail::VectorForm> vector_forms() {
  std::vector<flip::detail::VectorForm> forms;
  for (auto f : {flip::detail::VectorForm::baseline, flip::detail::VectorForm::avx2, flip::detail::VectorForm::avx512})
    if (f <= flip::detail::widest_vector_form()) forms.push_back(f);
  return forms;
}

const char* form_name(flip::detail::VectorForm f) {
  return f == flip::detail::VectorForm::baseline ? "baseline" : f == flip::detail::VectorForm::avx2 ? "avx2" : "avx512";
}

// Filter sums equal bit for bit, except that where two NaNs meet in a sum
// the result only has to be a NaN: x86 keeps the NaN of the first operand, and
// which operand of a commutative add comes first is the register allocator's
// choice, in the plain loop as in the vector forms. (The metric's inputs are
// finite: no NaN reaches its filters.)
bool same_sums(const std::vector<float>& got, const std::vector<float>& want) {
  if (got.size() != want.size()) return false;
  for (size_t i = 0; i < got.size(); ++i) {
    if (std::bit_cast<uint32_t>(got[i]) == std::bit_cast<uint32_t>(want[i])) continue;
    if (std::isnan(got[i]) && std::isnan(want[i])) continue;
    return false;
  }
  return true;
}

// Runs the vector passes in one form for the life of the guard.
struct FormGuard {
  explicit FormGuard(flip::detail::VectorForm f) { flip::detail::use_vector_form(f); }
  ~FormGuard() { flip::detail::use_vector_form(flip::detail::widest_vector_form()); }
};

// The horizontal pass, which fills windows of one value with that value's sum,
// equals the plain weighted sum bit for bit, in every vector form and with one
// to three weight sets summed together: rows of runs (long, short, at both
// ends), +0 beside -0, NaN, infinities, subnormals, odd lengths (every tail of
// every vector width), one output, one tap.
TEST(FlipFilter, HorizontalPassEqualsThePlainSum) {
  std::mt19937 rng(5);
  const float specials[] = {0.0f, -0.0f, 1.0f, std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), 1e-40f};
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  for (auto form : vector_forms())
  for (int trial = 0; trial < 3000; ++trial) {
    const FormGuard guard(form);
    const size_t taps = size_t(1 + 2 * (rng() % 12)) + (trial % 5 == 0 ? 1 : 0);
    const size_t n = 1 + rng() % (trial % 3 == 0 ? 9 : 300);
    const size_t kernels = 1 + size_t(trial) % 3;
    std::vector<std::vector<float>> weights(kernels, std::vector<float>(taps));
    for (auto& set : weights)
      for (float& v : set) v = value(rng);
    std::vector<float> padded;
    while (padded.size() < n + taps - 1) {
      const size_t run = rng() % 4 == 0 ? 1 : 1 + rng() % 80;
      const float v = rng() % 6 == 0 ? specials[rng() % std::size(specials)] : value(rng);
      padded.insert(padded.end(), run, v);
    }
    padded.resize(n + taps - 1);
    std::vector<std::vector<float>> got(kernels, std::vector<float>(n));
    if (kernels == 1) {
      flip::detail::horizontal_pass(padded, weights[0], got[0]);
    } else {
      const std::vector<std::span<const float>> w(weights.begin(), weights.end());
      const std::vector<std::span<float>> out(got.begin(), got.end());
      flip::detail::horizontal_passes(padded, w, out);
    }
    for (size_t j = 0; j < kernels; ++j) {
      std::vector<float> want(n);
      for (size_t x = 0; x < n; ++x) {
        float acc = 0.0f;
        for (size_t k = 0; k < taps; ++k) acc += weights[j][k] * padded[x + k];
        want[x] = acc;
      }
      ASSERT_TRUE(same_sums(got[j], want))
          << form_name(form) << " trial " << trial << " n " << n << " taps " << taps << " kernel " << j;
    }
  }
}

}  // namespace

namespace {

// The vertical pass, which sums columns where every row it reads is flat only
// once, equals the plain weighted sum bit for bit, in every vector form and
// with one to three weight sets summed together, and with two output rows
// made together (one or two weight sets): rows sharing runs, rows whose runs
// overlap only in part, runs too short to count, special values, column
// ranges starting and ending inside runs.
TEST(FlipFilter, VerticalPassEqualsThePlainSum) {
  std::mt19937 rng(9);
  const float specials[] = {0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            1e-40f};
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  for (auto form : vector_forms())
  for (int trial = 0; trial < 2000; ++trial) {
    const FormGuard guard(form);
    const size_t taps = 1 + rng() % 23;
    const size_t len = 1 + rng() % 400;
    const size_t kernels = 1 + size_t(trial) % 3;
    const size_t out_rows = kernels < 3 && trial % 2 == 0 ? 2 : 1;
    std::vector<std::vector<float>> weights(kernels, std::vector<float>(taps));
    for (auto& set : weights)
      for (float& v : set) v = value(rng);
    // A shared layout of runs, each row moving some run edges.
    std::vector<std::vector<float>> rows(taps + out_rows - 1);
    for (auto& r : rows) {
      std::mt19937 layout{unsigned(trial)};
      while (r.size() < len) {
        size_t run = 1 + layout() % 120;
        if (rng() % 4 == 0) run = 1 + rng() % 120;
        const float v = rng() % 8 == 0 ? specials[rng() % std::size(specials)] : value(rng);
        r.insert(r.end(), run, v);
      }
      r.resize(len);
    }
    const std::vector<std::span<const float>> views(rows.begin(), rows.end());
    const size_t from = rng() % len, n = 1 + rng() % (len - from);
    std::vector<std::vector<float>> got(kernels * out_rows, std::vector<float>(n));
    if (kernels == 1 && out_rows == 1) {
      flip::detail::vertical_pass(views, weights[0], from, got[0]);
    } else {
      const std::vector<std::span<const float>> w(weights.begin(), weights.end());
      const std::vector<std::span<float>> out(got.begin(), got.end());
      flip::detail::vertical_passes(views, w, from, out);
    }
    for (size_t r = 0; r < out_rows; ++r)
    for (size_t j = 0; j < kernels; ++j) {
      std::vector<float> want(n);
      for (size_t x = 0; x < n; ++x) {
        float acc = 0.0f;
        for (size_t k = 0; k < taps; ++k) acc += weights[j][k] * rows[k + r][from + x];
        want[x] = acc;
      }
      ASSERT_TRUE(same_sums(got[r * kernels + j], want))
          << form_name(form) << " trial " << trial << " row " << r << " kernel " << j;
    }
  }
}

// The per-pixel end of the metric, powers gathered and raised in blocks,
// equals one std::pow per value bit for bit. Block lengths around the lane
// groups and gather chunks; pixels equal in both images (Cz split
// differently), dark colours on the linear part of CIELab, black, colours
// that differ but clamp to the same Lab (distance +0), equal features,
// feature differences above 1, and colour differences of zero.
TEST(FlipPerPixel, BlockPowersEqualOnePowPerValue) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> luma(-20.0f, 110.0f), chroma(-60.0f, 60.0f), part(-40.0f, 40.0f),
      small(-0.05f, 0.05f), feat(-0.8f, 0.8f);
  for (size_t n : {size_t(1), size_t(7), size_t(8), size_t(15), size_t(16), size_t(17), size_t(31), size_t(255),
                   size_t(256), size_t(257), size_t(512)}) {
    SCOPED_TRACE(n);
    std::vector<std::vector<float>> colour(8, std::vector<float>(n)), feature(8, std::vector<float>(n));
    for (size_t x = 0; x < n; ++x) {
      for (size_t k = 0; k < 4; ++k) {
        colour[k][x] = k == 0 ? luma(rng) : k == 1 ? chroma(rng) : part(rng);
        colour[4 + k][x] = colour[k][x];
      }
      switch (x % 9) {
        case 0:  // equal colours, Cz split differently
          colour[6][x] = colour[2][x] + colour[3][x];
          colour[7][x] = 0.0f;
          break;
        case 1:  // dark colours
          for (size_t k = 0; k < 8; ++k) colour[k][x] = k % 4 == 0 ? 1.0f + small(rng) : small(rng);
          break;
        case 2:  // black against a colour below black: both clamp to zero
          for (size_t k = 0; k < 8; ++k) colour[k][x] = 0.0f;
          colour[4][x] = -30.0f;
          break;
        case 3:  // black against a colour
          for (size_t k = 0; k < 4; ++k) colour[k][x] = 0.0f;
          colour[4][x] = luma(rng);
          break;
        default:
          for (size_t k = 4; k < 8; ++k) colour[k][x] = k == 4 ? luma(rng) : k == 5 ? chroma(rng) : part(rng);
      }
      for (size_t k = 0; k < 8; ++k) feature[k][x] = feat(rng);
      if (x % 5 == 0)  // equal features
        for (size_t k = 0; k < 4; ++k) feature[4 + k][x] = feature[k][x];
      if (x % 7 == 0) feature[4][x] = 3.0f;  // a feature difference above 1
    }
    auto spans = [](const std::vector<std::vector<float>>& v) {
      std::vector<std::span<const float>> s;
      for (const auto& p : v) s.emplace_back(p);
      return s;
    };
    const auto c = spans(colour), f = spans(feature);
    const auto want = flip::detail::block_error(c, f, true);
    size_t zeros = 0;
    for (size_t x = 0; x < n; ++x) zeros += want[x] == 0.0f;
    for (auto form : vector_forms()) {
      const FormGuard guard(form);
      const auto got = flip::detail::block_error(c, f, false);
      ASSERT_EQ(got.size(), n);
      for (size_t x = 0; x < n; ++x)
        EXPECT_EQ(std::bit_cast<uint32_t>(got[x]), std::bit_cast<uint32_t>(want[x])) << form_name(form) << " column " << x;
    }
    if (n >= 256) {
      EXPECT_GT(zeros, 0u);  // the cases reach a zero colour difference
    }
  }
}

// Whole maps are the same in every vector form, from RGB and from opaque RGBA
// bytes: widths around the vector lengths and the column blocks (so every
// tail length is met), noise that differs everywhere and a local change, at
// three viewing distances.
TEST(FlipVectorForms, EveryFormGivesTheSameMap) {
  std::mt19937 rng(17);
  struct Case {
    uint32_t w, h;
    float ppd;
    bool local;
  };
  for (const Case& k : {Case{83, 41, 67.0f, false}, Case{97, 37, 20.0f, true}, Case{600, 24, 67.0f, true},
                        Case{1, 9, 67.0f, false}, Case{17, 20, 67.0f, false}, Case{33, 16, 40.0f, true}}) {
    SCOPED_TRACE(k.w);
    std::vector<uint8_t> ref(size_t(k.w) * k.h * 3), test;
    for (auto& b : ref) b = uint8_t(rng());
    test = ref;
    if (k.local) {
      for (size_t i = 0; i < test.size(); ++i)
        if ((i / 3) % k.w > k.w / 3 && (i / 3) % k.w < k.w / 2 && (i / 3) / k.w > k.h / 4) test[i] ^= uint8_t(rng() & 31);
    } else {
      for (auto& b : test) b = uint8_t(std::clamp(int(b) + int(rng() % 21) - 10, 0, 255));
    }
    // The same colours as opaque RGBA, read four bytes a pixel.
    const auto rgba = [](const std::vector<uint8_t>& rgb) {
      std::vector<uint8_t> out;
      for (size_t i = 0; i < rgb.size(); i += 3) out.insert(out.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
      return out;
    };
    const std::vector<uint8_t> ref4 = rgba(ref), test4 = rgba(test);
    std::optional<std::vector<float>> first;
    for (auto form : vector_forms()) {
      const FormGuard guard(form);
      auto map = flip::ldr_bytes(ref, test, k.w, k.h, k.ppd);
      ASSERT_TRUE(map.has_value()) << map.error();
      auto map4 = flip::ldr_opaque_rgba(ref4, test4, k.w, k.h, k.ppd);
      ASSERT_TRUE(map4.has_value()) << map4.error();
      if (!first) first = *map;
      ASSERT_EQ(0, std::memcmp(first->data(), map->data(), first->size() * sizeof(float))) << form_name(form);
      ASSERT_EQ(0, std::memcmp(first->data(), map4->data(), first->size() * sizeof(float))) << form_name(form);
    }
  }
}

}  // namespace

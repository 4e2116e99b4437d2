/*
 * Tests how masks and regions become pixels. `to_pixels` and `pixel_span` turn fractional
 * rectangles into clipped half-open pixel spans, using a small tolerance. Mask images are read
 * from a configuration directory, reduced to 8-bit grey, set where grey is at least 128, and
 * resampled by nearest neighbour onto the frame. `mask_for` unites the rectangle and image entries
 * whose glob matches the file name, and `effective_mask` joins that with the layer-scope
 * exclusion. `settings_of` copies region settings out of the run configuration. The MaskFiles
 * fixture gives each file test its own temporary folder.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <random>

#include "config.hpp"
#include "image/codec.hpp"
#include "regions/regions_mask.hpp"
#include "support/files.hpp"

namespace quorvex::regions {
namespace {

namespace fs = std::filesystem;

// Used to show that a NaN start yields an empty span.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rectangles are {x, y, width, height} as fractions of the frame. The result is a pixel rectangle,
// or nullopt when either span is empty, which includes a zero-width frame. For {0.25, 0.5, 0.5,
// 0.5} at 4 x 2: x runs from pixel 1 up to 3 and y from 1 up to 2, giving {1, 1, 2, 1}.
TEST(PixelSpan, FractionsToPixels) {
  struct Case {
    Rect rect;
    std::uint32_t w, h;
    std::optional<PixelRect> want;
  };
  const Case cases[] = {
      {{0, 0, 1, 1}, 1, 1, PixelRect{0, 0, 1, 1}},
      {{0, 0, 1, 1}, 1920, 1080, PixelRect{0, 0, 1920, 1080}},
      {{0, 0, 1, 1}, 7, 3, PixelRect{0, 0, 7, 3}},
      // 0.1 and 0.3 are not exact as doubles; the tolerance keeps the decimal reading.
      {{0.1, 0.1, 0.2, 0.2}, 10, 10, PixelRect{1, 1, 2, 2}},
      {{0.7, 0.3, 0.1, 0.4}, 10, 10, PixelRect{7, 3, 1, 4}},
      // Narrower than a pixel: still the pixel it starts in.
      {{0.5, 0, 0.01, 1}, 10, 4, PixelRect{5, 0, 1, 4}},
      // Reaching past the right edge is clipped.
      {{0.9, 0, 0.5, 1}, 10, 4, PixelRect{9, 0, 1, 4}},
      // Starting at the right edge covers nothing.
      {{1.0, 0, 0.5, 1}, 10, 4, std::nullopt},
      {{0, 1.0, 1, 0.5}, 10, 4, std::nullopt},
      // Too thin to reach a pixel boundary past the tolerance.
      {{0.5, 0, 1e-12, 1}, 10, 4, std::nullopt},
      {{0.25, 0.5, 0.5, 0.5}, 4, 2, PixelRect{1, 1, 2, 1}},
      {{0, 0, 1, 1}, 0, 5, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = to_pixels(c.rect, c.w, c.h);
    EXPECT_EQ(got, c.want) << c.rect[0] << "," << c.rect[1] << "," << c.rect[2] << "," << c.rect[3] << " at " << c.w
                           << "x" << c.h;
  }
}

// The cases match first = floor(s * n) and end = ceil((s + l) * n), each snapped within a
// tolerance and clamped to [0, n]. For example, 0.5 and 1.0 at n = 3 give 1 and 4.5, so the end
// rounds up to 5 and is clamped to 3.
TEST(PixelSpan, ToleranceAndClamping) {
  struct Case {
    double s, l;
    std::uint32_t n;
    Span want;
  };
  const Case cases[] = {
      {0.1, 0.2, 10, {1, 3}},
      {0.3, 0.3, 10, {3, 6}},
      {0.0, 1.0, 3, {0, 3}},
      {0.5, 1.0, 3, {1, 3}},     // end clamped to n
      {1.0, 1.0, 3, {3, 3}},     // empty
      {-0.5, 1.0, 4, {0, 2}},    // first clamped to 0
      {0.2, 0.2, 5, {1, 2}},     // 0.2 * 5 = 1 exactly after the tolerance
      {1.0 / 3, 1.0 / 3, 3, {1, 2}},
      {0.5, 0.0, 10, {5, 5}},
  };
  for (const Case& c : cases) EXPECT_EQ(pixel_span(c.s, c.l, c.n), c.want) << c.s << " " << c.l << " " << c.n;
  // Values that differ from an exact boundary by more than the tolerance do move it.
  EXPECT_EQ(pixel_span(0.1 + 1e-8, 0.2, 10).first, 1u);
  EXPECT_EQ(pixel_span(0.1 - 1e-8, 0.2, 10).first, 0u);
  EXPECT_EQ(pixel_span(0.1, 0.2 + 1e-8, 10).end, 4u);
  EXPECT_TRUE(pixel_span(kNaN, 0.5, 10).empty());
}

// A grey of 128 or more sets the bit and 127 does not. The left source column, holding 128 and
// 255, fills output columns 0 and 1 of every row.
TEST(MaskImageBits, NearestNeighbourResampling) {
  // A 2 x 2 mask image on a 4 x 4 frame masks four 2 x 2 blocks.
  const std::uint8_t grey[] = {128, 127, 255, 0};
  auto bits = detail::resample_bits(grey, 2, 2, 4, 4);
  const PixelMask want = {1, 1, 0, 0,  //
                          1, 1, 0, 0,  //
                          1, 1, 0, 0,  //
                          1, 1, 0, 0};
  EXPECT_EQ(bits, want);
  // Shrinking reads rows floor(y * mh / H) and columns floor(x * mw / W).
  const std::uint8_t wide[] = {0, 200, 0, 200, 0, 200};  // 6 x 1
  // At width 3 the columns read are 0, 2 and 4, which all hold 0. At width 2 they are 0 and 3,
  // giving 0 and 200.
  EXPECT_EQ(detail::resample_bits(wide, 6, 1, 3, 2), (PixelMask{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(detail::resample_bits(wide, 6, 1, 2, 1), (PixelMask{0, 1}));
  // 3 columns onto 2: columns 0 and 1 of the image.
  const std::uint8_t three[] = {200, 0, 200};
  EXPECT_EQ(detail::resample_bits(three, 3, 1, 2, 1), (PixelMask{1, 0}));
  // 1 x 1 fills the frame.
  const std::uint8_t one[] = {130};
  EXPECT_EQ(detail::resample_bits(one, 1, 1, 3, 2), PixelMask(6, 1));
}

TEST(MaskImageBits, GreyOfEachColourType) {
  using image::ColorType;
  struct Case {
    const char* what;
    image::Image img;
    std::uint8_t want;
  };
  auto with8 = [](ColorType c, std::vector<std::uint8_t> s) {
    image::Image i = image::Image::blank(c, 1, 1);
    i.as<std::uint8_t>() = std::move(s);
    return i;
  };
  auto with16 = [](ColorType c, std::vector<std::uint16_t> s) {
    image::Image i = image::Image::blank(c, 1, 1);
    i.as<std::uint16_t>() = std::move(s);
    return i;
  };
  const Case cases[] = {
      {"grey", with8(ColorType::L8, {128}), 128},
      {"grey alpha ignores alpha", with8(ColorType::La8, {128, 0}), 128},
      {"white", with8(ColorType::Rgb8, {255, 255, 255}), 255},
      {"pure green", with8(ColorType::Rgb8, {0, 255, 0}), 182},
      {"pure red", with8(ColorType::Rgba8, {255, 0, 0, 0}), 54},
      {"16-bit grey", with16(ColorType::L16, {65535}), 255},
      {"16-bit mid", with16(ColorType::Rgb16, {32896, 32896, 32896}), 128},
      {"float white", image::Image::from_rgb32f(1, 1, {1.0f, 1.0f, 1.0f}), 255},
      {"float above one", image::Image::from_rgb32f(1, 1, {4.0f, 4.0f, 4.0f}), 255},
      {"float negative", image::Image::from_rgba32f(1, 1, {-1.0f, -1.0f, -1.0f, 1.0f}), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::grey8(c.img)[0], c.want) << c.what;
}

// A temporary folder holding a configuration directory and files outside it.
class MaskFiles : public quorvex::testing::TempDirTest {
 protected:
  // `dir` comes from TempDirTest. `cfg` is the configuration directory and `outside` sits beside
  // it, for escape cases.
  void SetUp() override {
    fs::create_directories(dir / "cfg" / "masks");
    fs::create_directories(dir / "outside");
  }

  // An ASSERT here returns only from this helper, so the test carries on and then fails when it
  // reads the image.
  static void write_grey_png(const fs::path& path, std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> grey) {
    image::Image img = image::Image::blank(image::ColorType::L8, w, h);
    img.as<std::uint8_t>() = std::move(grey);
    auto png = image::encode_png(img);
    ASSERT_TRUE(png.has_value()) << png.error();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), png->size());
  }

};

TEST_F(MaskFiles, ReadsAndResamplesAMaskImage) {
  // On a 4 x 2 frame each source pixel covers two columns. Row 0 takes 128 and 127, giving 1 1 0
  // 0, and row 1 takes 0 and 255, giving 0 0 1 1.
  write_grey_png(dir / "cfg" / "masks" / "a.png", 2, 2, {128, 127, 0, 255});
  for (const char* name : {"masks/a.png", "./masks/a.png", "masks/./a.png"}) {
    auto bits = mask_image_bits(name, dir / "cfg", 4, 2);
    ASSERT_TRUE(bits.has_value()) << name << ": " << bits.error().to_string();
    EXPECT_EQ(*bits, (PixelMask{1, 1, 0, 0, 0, 0, 1, 1})) << name;
  }
}

// Symlinks are followed, and the resolved target must lie inside `cfg`. A link to an outside file
// or through an outside directory is refused, while a link to a file inside `cfg` is accepted.
// Paths containing `..`, and the empty path, are refused with a separate message that does not
// depend on what exists on disk.
TEST_F(MaskFiles, ConfinedToTheConfigurationDirectory) {
  write_grey_png(dir / "outside" / "b.png", 1, 1, {255});
  write_grey_png(dir / "cfg" / "masks" / "c.png", 1, 1, {255});
  fs::create_symlink(dir / "outside" / "b.png", dir / "cfg" / "masks" / "link.png");
  fs::create_symlink(dir / "outside", dir / "cfg" / "out");
  fs::create_symlink(dir / "cfg" / "masks" / "c.png", dir / "cfg" / "inner.png");

  struct Case {
    const char* image;
    std::string message;  // empty: accepted
  };
  const std::string outside = " resolves outside the config directory";
  const Case cases[] = {
      {"masks/link.png", "invalid configuration: mask image \"masks/link.png\"" + outside},
      {"out/b.png", "invalid configuration: mask image \"out/b.png\"" + outside},
      {"inner.png", ""},
      {"../outside/b.png", "invalid configuration: mask image \"../outside/b.png\" must be a relative path without `..`"},
      {"", "invalid configuration: mask image \"\" must be a relative path without `..`"},
  };
  for (const Case& c : cases) {
    auto bits = mask_image_bits(c.image, dir / "cfg", 2, 2);
    if (c.message.empty()) {
      ASSERT_TRUE(bits.has_value()) << c.image << ": " << bits.error().to_string();
      EXPECT_EQ(*bits, PixelMask(4, 1));
    } else {
      ASSERT_FALSE(bits.has_value()) << c.image;
      EXPECT_EQ(bits.error().to_string(), c.message);
    }
  }
  // An absolute path names the file outside even through a configured directory.
  auto abs = mask_image_bits((dir / "outside" / "b.png").string(), dir / "cfg", 2, 2);
  ASSERT_FALSE(abs.has_value());
  EXPECT_EQ(abs.error().kind(), error::Kind::InvalidConfiguration);
}

// Only a whole `..` component is refused, so "..a.png" reads. A doubled slash and `.` components
// are accepted.
TEST_F(MaskFiles, PathRuleOfValidation) {
  write_grey_png(dir / "cfg" / "masks" / "a.png", 1, 1, {255});
  write_grey_png(dir / "cfg" / "..a.png", 1, 1, {255});
  struct Case {
    const char* path;
    bool plain;
  };
  for (const Case& c : {Case{"masks/a.png", true}, Case{"./masks/a.png", true}, Case{"masks/./a.png", true},
                        Case{"masks//a.png", true}, Case{"..a.png", true}, Case{"../masks/a.png", false},
                        Case{"masks/../masks/a.png", false}, Case{"/tmp/a.png", false}, Case{"", false},
                        Case{"..", false}, Case{"masks/..", false}}) {
    auto bits = mask_image_bits(c.path, dir / "cfg", 1, 1);
    if (c.plain) {
      EXPECT_TRUE(bits.has_value()) << c.path << ": " << bits.error().to_string();
    } else {
      ASSERT_FALSE(bits.has_value()) << c.path;
      EXPECT_EQ(bits.error().to_string(), "invalid configuration: mask image " + json::text::quoted(c.path) +
                                              " must be a relative path without `..`");
    }
  }
}

// A missing file gives an Io error that quotes the joined path and the system message. An
// undecodable file gives DecodeFailed with the canonical path.
TEST_F(MaskFiles, MissingUndecodableAndEmptyImages) {
  std::ofstream(dir / "cfg" / "bad.png") << "not a png";
  auto missing = mask_image_bits("masks/none.png", dir / "cfg", 2, 2);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), error::Kind::Io);
  EXPECT_EQ(missing.error().to_string(),
            "reading mask image " + (dir / "cfg" / "masks/none.png").string() + ": No such file or directory");

  auto bad = mask_image_bits("bad.png", dir / "cfg", 2, 2);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), error::Kind::DecodeFailed);
  EXPECT_TRUE(bad.error().to_string().starts_with("failed to decode image " +
                                                  fs::canonical(dir / "cfg" / "bad.png").string() + ": "))
      << bad.error().to_string();

  // A missing configuration directory cannot hold the image.
  auto no_dir = mask_image_bits("a.png", dir / "nowhere", 2, 2);
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().kind(), error::Kind::Io);
}

TEST_F(MaskFiles, OversizedMaskImageIsRefusedByTheBoundedDecoder) {
  // A PNG whose header claims 100000 x 100000 pixels.
  write_grey_png(dir / "cfg" / "big.png", 1, 1, {255});
  std::vector<char> bytes;
  {
    std::ifstream in(dir / "cfg" / "big.png", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // IHDR width and height start at byte 16; the CRC is then wrong as well, either refusal will do.
  const unsigned char size[8] = {0x00, 0x01, 0x86, 0xA0, 0x00, 0x01, 0x86, 0xA0};
  // Overwrites the eight bytes of width and height. The file is then written back whole.
  std::copy(size, size + 8, bytes.begin() + 16);
  std::ofstream(dir / "cfg" / "big.png", std::ios::binary).write(bytes.data(), bytes.size());
  auto big = mask_image_bits("big.png", dir / "cfg", 2, 2);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind(), error::Kind::DecodeFailed);
}

// The lambda confines the ScopedCwd, so the working directory is changed only while
// `mask_image_bits` runs. A relative path with no configuration directory resolves against it. The
// 1 x 1 white image fills the 1 x 2 frame.
TEST_F(MaskFiles, WithoutConfigurationDirectoryTheWorkingDirectoryIsTheBase) {
  write_grey_png(dir / "cfg" / "masks" / "a.png", 1, 1, {255});
  auto bits = [&] {
    quorvex::testing::ScopedCwd cwd(dir / "cfg");
    return mask_image_bits("masks/a.png", std::nullopt, 1, 2);
  }();
  ASSERT_TRUE(bits.has_value()) << bits.error().to_string();
  EXPECT_EQ(*bits, PixelMask(2, 1));
}

// ---- masks of the configuration ---------------------------------------------------------

MaskSpec rect_mask(Rect r, std::optional<std::string> glob = std::nullopt) { return MaskSpec{glob, r, std::nullopt}; }
// MaskSpec holds the glob, the rectangle and the image, in that order; only one of the last two is
// set here.
MaskSpec image_mask(std::string image, std::optional<std::string> glob = std::nullopt) {
  return MaskSpec{glob, std::nullopt, image};
}

// The result is nullopt when no entry applies, and a mask when any does, even one with no bits
// set. Globs ignore letter case and `*` does not match a slash. For "image and rectangle":
// right.png sets columns 2 and 3 of both rows, and the rectangle adds pixel 0.
TEST_F(MaskFiles, MaskOfTheEntriesThatApply) {
  write_grey_png(dir / "cfg" / "low.png", 2, 1, {127, 0});
  write_grey_png(dir / "cfg" / "right.png", 2, 1, {0, 200});
  struct Case {
    const char* what;
    std::vector<MaskSpec> masks;
    std::string name;
    std::optional<PixelMask> want;
  };
  const Case cases[] = {
      {"no entries", {}, "a.png", std::nullopt},
      {"pattern does not match", {rect_mask({0, 0, 1, 1}, "*.jpg")}, "a.png", std::nullopt},
      {"pattern matches, letter case ignored", {rect_mask({0, 0, 0.5, 1}, "A.PNG")}, "a.png",
       PixelMask{1, 1, 0, 0, 1, 1, 0, 0}},
      {"pattern never crosses a slash", {rect_mask({0, 0, 1, 1}, "*.png")}, "ui/a.png", std::nullopt},
      {"rectangles unite", {rect_mask({0, 0, 0.25, 0.5}), rect_mask({0.75, 0.5, 0.25, 0.5})}, "a.png",
       PixelMask{1, 0, 0, 0, 0, 0, 0, 1}},
      {"image below 128 everywhere gives a present mask of zeros", {image_mask("low.png")}, "a.png",
       PixelMask(8, 0)},
      {"image and rectangle", {image_mask("right.png"), rect_mask({0, 0, 0.25, 0.5})}, "a.png",
       PixelMask{1, 0, 1, 1, 0, 0, 1, 1}},
      {"only matching entries count", {rect_mask({0, 0, 1, 1}, "b.png"), rect_mask({0, 0.5, 1, 0.5}, "a.*")},
       "a.png", PixelMask{0, 0, 0, 0, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    auto got = mask_for(c.name, 4, 2, c.masks, dir / "cfg");
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

// The rectangle message prints each fraction with one decimal and the frame size. A bad glob fails
// even when the entry before it does not match.
TEST_F(MaskFiles, MaskFailures) {
  struct Case {
    const char* what;
    std::vector<MaskSpec> masks;
    std::string message;
  };
  const Case cases[] = {
      {"rectangle covering no pixel", {rect_mask({1.0, 0, 0.5, 1})},
       "invalid configuration: mask rect [1.0, 0.0, 0.5, 1.0] is empty at 10x4"},
      {"bad pattern", {rect_mask({0, 0, 1, 1}, "[abc")},
       "invalid configuration: invalid glob \"[abc\": error parsing glob '[abc': unclosed character class; missing "
       "']'"},
      {"pattern checked before a later failure", {rect_mask({0, 0, 1, 1}, "*.jpg"), rect_mask({0, 0, 1, 1}, "[abc")},
       "invalid configuration: invalid glob \"[abc\": error parsing glob '[abc': unclosed character class; missing "
       "']'"},
      {"image outside the directory", {image_mask("../x.png")},
       "invalid configuration: mask image \"../x.png\" must be a relative path without `..`"},
  };
  for (const Case& c : cases) {
    auto got = mask_for("a.png", 10, 4, c.masks, dir / "cfg");
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().to_string(), c.message) << c.what;
  }
  // Mask images are read at every build.
  write_grey_png(dir / "cfg" / "m.png", 1, 1, {255});
  const std::vector<MaskSpec> masks = {image_mask("m.png")};
  ASSERT_TRUE(mask_for("a.png", 1, 1, masks, dir / "cfg").has_value());
  fs::remove(dir / "cfg" / "m.png");
  EXPECT_FALSE(mask_for("a.png", 1, 1, masks, dir / "cfg").has_value());
}

// With neither a scope nor entries the result is nullopt. The rectangle {0, 0.5, 0.5, 0.5} on 2 x
// 2 sets pixel 2, and its union with the scope bit gives {0, 1, 1, 0}. The false flag of the
// detail form leaves out the mask entries.
TEST(EffectiveMask, LayerScopeJoinsTheMaskEntries) {
  config::RunConfig cfg;
  auto none = effective_mask("a.png", 2, 2, cfg);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  cfg.layer_scope_exclusion = PixelMask{0, 1, 0, 0};
  auto scope = effective_mask("a.png", 2, 2, cfg);
  ASSERT_TRUE(scope.has_value());
  EXPECT_EQ(*scope, (PixelMask{0, 1, 0, 0}));

  cfg.mask = {rect_mask({0, 0.5, 0.5, 0.5})};
  auto both = effective_mask("a.png", 2, 2, cfg);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(*both, (PixelMask{0, 1, 1, 0}));
  // Without the mask entries only the scope is left.
  auto scope_only = detail::effective_mask("a.png", 2, 2, cfg, false);
  ASSERT_TRUE(scope_only.has_value());
  EXPECT_EQ(*scope_only, (PixelMask{0, 1, 0, 0}));

  // A scope of 3 bits for a 4-pixel frame is refused.
  cfg.layer_scope_exclusion = PixelMask{0, 1, 0};
  auto wrong = effective_mask("a.png", 2, 2, cfg);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().to_string(), "invalid configuration: layer scope dimensions differ");

  cfg.layer_scope_exclusion.reset();
  auto entries_only = detail::effective_mask("a.png", 2, 2, cfg, false);
  ASSERT_TRUE(entries_only.has_value());
  EXPECT_FALSE(entries_only->has_value());
}

// A region without a metric gets -1, and P99 becomes 2. The glob, rectangle, threshold and
// hotspot_fail are copied, and identity is false.
TEST(RegionSettings, ReadFromTheRunConfiguration) {
  config::RunConfig cfg;
  cfg.region = {RegionSpec{"a", std::nullopt, {0, 0, 1, 1}, 0.5, std::nullopt},
                RegionSpec{"b", "*.png", {0.5, 0, 0.5, 1}, std::nullopt, report::Metric::P99}};
  cfg.hotspot_fail = 0.25;
  auto s = detail::settings_of(cfg);
  ASSERT_EQ(s.regions.size(), 2u);
  EXPECT_EQ(s.regions[0].name, "a");
  EXPECT_EQ(s.regions[0].metric, -1);
  EXPECT_EQ(s.regions[0].threshold, 0.5);
  EXPECT_EQ(s.regions[1].glob, "*.png");
  EXPECT_EQ(s.regions[1].metric, 2);
  EXPECT_EQ(s.regions[1].rect, (Rect{0.5, 0, 0.5, 1}));
  EXPECT_EQ(s.hotspot_fail, 0.25);
  EXPECT_FALSE(s.identity);
}

}  // namespace
}  // namespace quorvex::regions

// The noise floor of repeat captures and the decision of a pair against it.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "evidence_quality/repeat_noise.hpp"
#include "image/codec.hpp"
#include "localized.hpp"
#include "support/files.hpp"
#include "support/images.hpp"

namespace {

namespace fs = std::filesystem;
namespace rn = quorvex::evidence_quality::repeat_noise;
using quorvex::image::ColorType;
using quorvex::image::Image;
using quorvex::image::RgbaImage;

// Errors are compared as their full rendered text.
std::string text(const quorvex::Error& e) { return e.to_string(); }
// Builds the full message expected for a configuration refusal.
std::string invalid(const std::string& m) { return "invalid configuration: " + m; }

using quorvex::testing::grey_rgba;

std::vector<uint8_t> png(const RgbaImage& img) { return quorvex::image::encode_png(Image::from_rgba(img)).value(); }

// Fixture with a fresh temporary directory (dir) and a write() helper that returns the written
// path.
class RepeatNoise : public quorvex::testing::TempDirTest {
 protected:
  // Writes the images as name0.png, name1.png, ... and returns their paths.
  std::vector<fs::path> captures(const std::vector<RgbaImage>& images) {
    std::vector<fs::path> out;
    // Files are named r0.png, r1.png, ... by index, so a second call in the same test overwrites
    // the first call's files.
    for (size_t i = 0; i < images.size(); ++i) out.push_back(write(fmt::format("r{}.png", i), png(images[i])));
    return out;
  }
};

TEST_F(RepeatNoise, Paths) {
  fs::create_directories(dir / "d1" / "sub");
  write("d1/sub/frame.png", "x");
  write("file.png", "x");
  // Three kinds of repeat: a directory that holds the frame, a plain file, and a path that does
  // not exist.
  const std::vector<fs::path> repeats = {dir / "d1", dir / "file.png", dir / "absent.png"};
  auto p = rn::paths(repeats, "sub/frame.png");
  ASSERT_TRUE(p) << text(p.error());
  // Only the directory repeat is resolved, joined with the name and made canonical. File and
  // absent repeats come back unchanged, and the name is ignored for them.
  EXPECT_EQ(*p, (std::vector<fs::path>{fs::canonical(dir / "d1" / "sub" / "frame.png"), dir / "file.png",
                                       dir / "absent.png"}));

  // The repeat count must be 2..32, and a name that climbs with ".." is refused before any lookup.
  struct Case {
    const char* what;
    std::vector<fs::path> repeats;
    std::string name;
    std::string error;
  } cases[] = {
      {"one repeat", {dir / "d1"}, "a.png", invalid("noise requires 2..32 repeats of the same arm")},
      {"33 repeats", std::vector<fs::path>(33, dir / "file.png"), "a.png",
       invalid("noise requires 2..32 repeats of the same arm")},
      {"climbing name", {dir / "d1", dir / "d1"}, "../file.png",
       invalid("evidence path must be relative without traversal")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto r = rn::paths(k.repeats, k.name);
    ASSERT_FALSE(r);
    EXPECT_EQ(text(r.error()), k.error);
  }
  // A directory repeat that lacks the name is refused during resolution, unlike an absent file
  // repeat.
  auto missing = rn::paths(std::vector<fs::path>{dir / "d1", dir / "d1"}, "none.png");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(text(missing.error()).find("resolving evidence") != std::string::npos) << text(missing.error());
}

TEST_F(RepeatNoise, TileGrid) {
  auto caps = captures({grey_rgba(100, 50, 10), grey_rgba(100, 50, 10)});
  auto f = rn::build(caps, 32, std::nullopt);
  ASSERT_TRUE(f) << text(f.error());
  std::vector<std::array<uint32_t, 4>> rects;
  for (const auto& t : f->tiles) rects.push_back(t.rect_px);
  // For 100 x 50 with tile 32, columns start at 0, 32, 64 and 96 and rows at 0 and 32. The edge
  // tiles are clipped to width 4 and height 18. Tiles are listed row by row, and each rect is x,
  // y, width, height.
  EXPECT_EQ(rects, (std::vector<std::array<uint32_t, 4>>{{0, 0, 32, 32}, {32, 0, 32, 32}, {64, 0, 32, 32},
                                                          {96, 0, 4, 32}, {0, 32, 32, 18}, {32, 32, 32, 18},
                                                          {64, 32, 32, 18}, {96, 32, 4, 18}}));
  // Tile 3 is 4 x 32 = 128 pixels.
  EXPECT_EQ(f->tiles[3].pixels, 128u);
  // Identical repeats: every limit 0.
  EXPECT_EQ(f->global_mean_limit, 0);
  EXPECT_EQ(f->global_rms_limit, 0);
  for (const auto& t : f->tiles) EXPECT_EQ(t.mean_limit + t.rms_limit, 0);
  // Dimensions are stored as width then height.
  EXPECT_EQ(f->dimensions, (std::array<uint32_t, 2>{100, 50}));
  EXPECT_EQ(f->tile_size, 32u);
  ASSERT_EQ(f->repeat_sha256.size(), 2u);
  // Each entry is the digest of a capture's PNG bytes, in input order.
  EXPECT_EQ(f->repeat_sha256[0], quorvex::localized::digest(png(grey_rgba(100, 50, 10))));
}

TEST_F(RepeatNoise, LimitsAreTheLargestPairwiseDifference) {
  // Three repeats of 8 x 4, tile 4: the left tile differs by 51 levels between r0 and r2.
  RgbaImage a = grey_rgba(8, 4, 100), b = grey_rgba(8, 4, 100), c = grey_rgba(8, 4, 100);
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 4; ++x) {
      b.data[(y * 8 + x) * 4] = 151;  // red only
      c.data[(y * 8 + x) * 4 + 1] = 49;  // green only, darker
    }
  auto f = rn::build(captures({a, b, c}), 4, std::nullopt);
  ASSERT_TRUE(f) << text(f.error());
  ASSERT_EQ(f->tiles.size(), 2u);
  // Pair (b,c) differs by +51 in both red and green, so its luminance mean is (0.2126 + 0.7152) *
  // d. The RMS is taken over the three colour channels: two of three channels differ by d, giving
  // sqrt(2d²/3).
  const double d = 51.0 / 255.0;
  // Pairs (a,b), (a,c), (b,c): the largest |signed mean| is that of (b,c).
  EXPECT_DOUBLE_EQ(f->tiles[0].mean_limit, 0.2126 * d + 0.7152 * d);
  EXPECT_DOUBLE_EQ(f->tiles[0].rms_limit, std::sqrt(2 * d * d / 3));
  EXPECT_EQ(f->tiles[1].mean_limit, 0);
  // The left tile is half of the 32 pixels, so the whole-frame mean is halved and the mean square
  // is halved.
  EXPECT_DOUBLE_EQ(f->global_mean_limit, (0.2126 * d + 0.7152 * d) / 2);
  EXPECT_DOUBLE_EQ(f->global_rms_limit, std::sqrt(2 * d * d / 3 / 2));
}

TEST_F(RepeatNoise, BuildRefusals) {
  auto two = captures({grey_rgba(4, 4, 1), grey_rgba(4, 4, 2)});
  const Image grey16 = Image::blank(ColorType::L16, 4, 4);
  const fs::path grey = write("g.png", quorvex::image::encode_png(grey16).value());
  const fs::path exr = write("f.exr", quorvex::image::encode_exr(Image::from_rgb32f(4, 4, std::vector<float>(48, 0.5f))).value());
  const fs::path other = write("o.png", png(grey_rgba(5, 4, 1)));
  // 17 * 7959 = 135,303 pixels, and 410 * 330 = 135,300. With 32 repeats the two sizes fall on
  // either side of the pairwise pixel budget.
  const fs::path big = write("big.png", png(grey_rgba(17, 7959, 1)));  // 135,303 pixels
  const fs::path fits = write("fits.png", png(grey_rgba(410, 330, 1)));  // 135,300 pixels
  fs::create_symlink(two[0], dir / "link.png");
  // A scope byte of 1 leaves a pixel out. One free pixel is enough, but masking every pixel is
  // refused.
  std::vector<uint8_t> all(16, 1), one_free(16, 1);
  one_free[5] = 0;

  // Only the float EXR case is refused for its sample type. A 16-bit grey PNG is converted and
  // accepted.
  EXPECT_TRUE(rn::build(std::vector<fs::path>{two[0], grey}, 4, std::nullopt)) << "16-bit grey converts";
  EXPECT_TRUE(rn::build(std::vector<fs::path>(32, fits), 4, std::nullopt));
  EXPECT_TRUE(rn::build(two, 4, std::span<const uint8_t>(one_free)));

  struct Case {
    const char* what;
    std::vector<fs::path> caps;
    uint32_t tile;
    std::optional<std::vector<uint8_t>> scope;
    std::string error;
  } cases[] = {
      {"one capture", {two[0]}, 4, {}, invalid("invalid repeat noise count/grid")},
      {"tile 3", two, 3, {}, invalid("invalid repeat noise count/grid")},
      {"tile 4097", two, 4097, {}, invalid("invalid repeat noise count/grid")},
      {"float capture", {two[0], exr}, 4, {},
       invalid("repeat noise requires SDR colour captures; native float/HDR samples need their own noise model")},
      {"other size", {two[0], other}, 4, {}, invalid("repeat noise geometry differs")},
      {"over budget", std::vector<fs::path>(32, big), 4, {}, invalid("repeat pairwise work exceeds pixel budget")},
      {"scope masks all", two, 4, all, invalid("invalid repeat noise scope")},
      {"scope length", two, 4, std::vector<uint8_t>(15, 0), invalid("invalid repeat noise scope")},
      {"symbolic link", {dir / "link.png", two[1]}, 4, {}, invalid("evidence input must be a bounded regular file")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // An empty MaskView means no scope. A span is assigned only when the case has one.
    quorvex::MaskView scope;
    if (k.scope) scope = std::span<const uint8_t>(*k.scope);
    auto r = rn::build(k.caps, k.tile, scope);
    ASSERT_FALSE(r);
    EXPECT_EQ(text(r.error()), k.error);
  }
}

TEST_F(RepeatNoise, ScopeLeavesTilesOut) {
  RgbaImage a = grey_rgba(8, 4, 100), b = grey_rgba(8, 4, 100);
  b.data[0] = 0;  // differs in the masked tile only
  std::vector<uint8_t> scope(32, 0);
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 4; ++x) scope[y * 8 + x] = 1;
  // Scope bytes of 1 cover the whole left tile, and the only changed pixel lies in that tile.
  auto f = rn::build(captures({a, b}), 4, std::span<const uint8_t>(scope));
  ASSERT_TRUE(f) << text(f.error());
  // The masked tile counts no pixels and keeps zero limits. The right tile keeps all 16, and the
  // whole-frame RMS stays 0 because the masked difference is ignored.
  EXPECT_EQ(f->tiles[0].pixels, 0u);
  EXPECT_EQ(f->tiles[0].mean_limit + f->tiles[0].rms_limit, 0);
  EXPECT_EQ(f->tiles[1].pixels, 16u);
  EXPECT_EQ(f->global_rms_limit, 0);
}

// Builds a floor by hand with fixed digest strings and tile size 4. Only the dimensions, tiles and
// whole-frame limits vary between cases.
rn::Floor floor_of(uint32_t w, uint32_t h, std::vector<rn::Tile> tiles, double gmean, double grms) {
  rn::Floor f;
  f.repeat_sha256 = {"a", "b"};
  f.dimensions = {w, h};
  f.tile_size = 4;
  f.global_mean_limit = gmean;
  f.global_rms_limit = grms;
  f.tiles = std::move(tiles);
  return f;
}

TEST(RepeatNoiseDecide, Classes) {
  const RgbaImage base = grey_rgba(8, 4, 100);
  RgbaImage brighter = base, darker = base, left = base;
  for (size_t i = 0; i < 32; ++i) {
    for (int c = 0; c < 3; ++c) {
      brighter.data[i * 4 + c] = 110;
      darker.data[i * 4 + c] = 90;
    }
  }
  left.data[0] = 101;
  // A uniform 10-level change in all three channels gives a luminance mean and an RMS of 10/255.
  const double d = 10.0 / 255.0;
  // Tile fields are rect, pixel count, mean limit and RMS limit, in that order.
  const std::vector<rn::Tile> generous = {{{0, 0, 4, 4}, 16, 1, 1}, {{4, 0, 4, 4}, 16, 1, 1}};
  const std::vector<rn::Tile> zero = {{{0, 0, 4, 4}, 16, 0, 0}, {{4, 0, 4, 4}, 16, 0, 0}};
  struct Case {
    const char* what;
    const RgbaImage& capture;
    rn::Floor floor;
    std::string cls;
    std::vector<uint64_t> beyond;
  } cases[] = {
      {"equal to its baseline", base, floor_of(8, 4, zero, 0, 0), "texture_noise_only", {}},
      {"within the floor", brighter, floor_of(8, 4, generous, d, d), "texture_noise_only", {}},
      {"darker judged alike", darker, floor_of(8, 4, generous, d, d), "texture_noise_only", {}},
      {"zero-limit tile", left, floor_of(8, 4, {{{0, 0, 4, 4}, 16, 0, 0}, {{4, 0, 4, 4}, 16, 0, 0}}, 1, 1),
       "systematic_shift", {0}},
      {"whole-frame limit only", brighter, floor_of(8, 4, generous, d / 2, 1), "systematic_shift", {}},
      {"no tiles", brighter, floor_of(8, 4, {}, d, d), "texture_noise_only", {}},
      {"no tiles over the frame limit", brighter, floor_of(8, 4, {}, 1, d / 2), "systematic_shift", {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto r = rn::decide(base, k.capture, k.floor, std::nullopt);
    ASSERT_TRUE(r) << text(r.error());
    EXPECT_EQ(r->class_, k.cls);
    EXPECT_EQ(r->beyond_tiles, k.beyond);
    // The decision carries the floor it was judged against, unchanged.
    EXPECT_EQ(r->floor, k.floor);
    EXPECT_EQ(r->method.size(), 128u);
  }
  auto up = rn::decide(base, brighter, floor_of(8, 4, generous, 1, 1), std::nullopt).value();
  auto down = rn::decide(base, darker, floor_of(8, 4, generous, 1, 1), std::nullopt).value();
  EXPECT_GT(up.signed_mean, 0);
  // The signed mean follows the direction of the change, and equal and opposite changes give
  // opposite values.
  EXPECT_NEAR(down.signed_mean, -up.signed_mean, 1e-15);
  EXPECT_NEAR(up.rms, d, 1e-15);
}

TEST(RepeatNoiseDecide, Refusals) {
  const RgbaImage base = grey_rgba(8, 4, 100);
  const std::vector<rn::Tile> tiles = {{{0, 0, 4, 4}, 16, 0, 0}, {{4, 0, 4, 4}, 16, 0, 0}};
  std::vector<uint8_t> masked(32, 0), short_scope(31, 0);
  masked[0] = 1;
  const std::string geometry = invalid("noise comparison geometry differs");
  struct Case {
    const char* what;
    RgbaImage capture;
    rn::Floor floor;
    std::optional<std::vector<uint8_t>> scope;
    std::string error;
  } cases[] = {
      {"capture of another size", grey_rgba(8, 5, 100), floor_of(8, 4, tiles, 0, 0), {}, geometry},
      {"floor of another size", base, floor_of(8, 5, tiles, 0, 0), {}, geometry},
      {"scope length", base, floor_of(8, 4, tiles, 0, 0), short_scope, geometry},
      {"tile past the frame", base, floor_of(8, 4, {{{6, 0, 4, 4}, 16, 0, 0}}, 0, 0), {}, geometry},
      {"scope differs", base, floor_of(8, 4, tiles, 0, 0), masked, invalid("repeat/pair scope differs")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    quorvex::MaskView scope;
    if (k.scope) scope = std::span<const uint8_t>(*k.scope);
    auto r = rn::decide(base, k.capture, k.floor, scope);
    ASSERT_FALSE(r);
    EXPECT_EQ(text(r.error()), k.error);
  }
}

TEST(RepeatNoiseRecords, ReadAndWrite) {
  rn::Decision d;
  d.class_ = "systematic_shift";
  d.floor = floor_of(8, 4, {{{0, 0, 4, 4}, 16, 0.5, 0.25}}, 0.125, 1);
  d.signed_mean = -0.5;
  d.rms = 0.5;
  d.beyond_tiles = {0};
  // The member class_ is written under the key "class". Fields keep this order, and the whole
  // number 1 is written as 1.0.
  const std::string json = quorvex::json::to_compact(d);
  EXPECT_EQ(json,
            "{\"class\":\"systematic_shift\",\"floor\":{\"repeat_sha256\":[\"a\",\"b\"],\"dimensions\":[8,4],"
            "\"tile_size\":4,\"global_mean_limit\":0.125,\"global_rms_limit\":1.0,\"tiles\":[{\"rect_px\":[0,0,4,4],"
            "\"pixels\":16,\"mean_limit\":0.5,\"rms_limit\":0.25}]},\"signed_mean\":-0.5,\"rms\":0.5,"
            "\"beyond_tiles\":[0],\"method\":\"" + std::string(rn::kMethod) + "\"}");
  auto back = quorvex::json::from_text<rn::Decision>(json);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, d);
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {R"({"rect_px":[0,0,4],"pixels":1,"mean_limit":0,"rms_limit":0})", "invalid length 3"},
      {R"({"rect_px":[0,0,4,4],"pixels":1,"mean_limit":null,"rms_limit":0})", "invalid type: null"},
      {R"({"rect_px":[0,0,4,4],"pixels":1,"mean_limit":0})", "missing field `rms_limit`"},
      {R"([[0,0,4,4],1,0])", "invalid length 3, expected struct Tile with 4 elements"},
      {R"({"rect_px":[0,0,4,4],"pixels":1,"mean_limit":0,"rms_limit":0,"x":1})", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.json);
    auto r = quorvex::json::from_text<rn::Tile>(k.json);
    if (k.error.empty()) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with(k.error)) << r.error().to_string();
  }
}

}  // namespace

// Region gallery: candidate scores and order, selection, pictures and
// measurements, and the record's JSON form.
#include <gtest/gtest.h>

#include <limits>

#include "record_roads.hpp"

#include <cmath>
#include <fstream>
#include <iterator>

#include "evidence_quality/gallery.hpp"
#include "evidence_quality/maps.hpp"
#include "image/codec.hpp"
#include "support/files.hpp"

namespace gal = quorvex::evidence_quality::gallery;
namespace sp = quorvex::evidence_quality::spatial;
namespace fs = std::filesystem;
using quorvex::image::RgbaImage;

namespace {

// R = 7x + add and G = 11y + add, wrapping mod 256, with B = add. Each pixel's value is therefore
// predictable, and the candidate (add 30) sits 30 levels above the baseline wherever nothing
// wraps.
RgbaImage ramp(uint32_t w, uint32_t h, uint8_t add = 0) {
  RgbaImage img(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &img.data[(size_t(y) * w + x) * 4];
      p[0] = uint8_t(x * 7 + add);
      p[1] = uint8_t(y * 11 + add);
      p[2] = uint8_t(add);
      p[3] = 255;
    }
  return img;
}

quorvex::report::Hotspot hotspot(sp::Rect r, double mean, double max) {
  quorvex::report::Hotspot h;
  h.rect_px = r;
  h.mean_flip = mean;
  h.max_flip = max;
  return h;
}

// Pixel count is width times height, taken in 64-bit before multiplying.
sp::Tile tile(sp::Rect r, double shift, bool shifted, std::optional<double> gap = std::nullopt) {
  sp::Tile t;
  t.rect_px = r;
  t.pixels = uint64_t(r[2]) * r[3];
  t.signed_shift = shift;
  t.absolute_shifted = shifted;
  t.gap_change = gap;
  return t;
}

// Baseline and candidate are 40 x 20, and flip is 0.25 everywhere. go() always uses the entry name
// "pair.png" and writes under the fixture's temporary directory.
class Gallery : public quorvex::testing::TempDirTest {
 protected:
  RgbaImage base = ramp(40, 20), cand = ramp(40, 20, 30);
  std::vector<float> flip = std::vector<float>(40 * 20, 0.25f);

  quorvex::Result<std::vector<gal::GalleryRegion>> go(const sp::SpatialReport& rec,
                                                      std::vector<quorvex::report::Hotspot> hs = {},
                                                      quorvex::MaskView mask = std::nullopt) {
    return gal::generate("pair.png", base, cand, flip, mask, hs, rec, dir);
  }
};

}  // namespace

TEST_F(Gallery, NothingToShow) {
  sp::SpatialReport rec;
  // A top count of 0 returns nothing even with a hotspot present, and creates no regions
  // directory.
  rec.policy.gallery_top = 0;
  auto none = go(rec, {hotspot({0, 0, 4, 4}, 0.1, 0.2)});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(fs::exists(dir / "regions"));
  rec.policy.gallery_top = 5;
  rec.tiles.push_back(tile({0, 0, 8, 8}, 0.5, false, 0.05));  // gap equal to gap_shift: no candidate
  // With a nonzero top count the regions directory is created even though no candidate qualifies.
  auto empty = go(rec);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(fs::is_directory(dir / "regions"));
}

TEST_F(Gallery, ScoresOrderAndSelection) {
  sp::SpatialReport rec;
  // Candidates are ranked by score, highest first. A region and a tile with the same rectangle
  // collapse to the region. Equal scores fall back to smaller x.
  rec.regions.push_back({{10, 0, 8, 4}, {0}, -0.03, {"detail_energy"}});         // 1.03
  rec.regions.push_back({{20, 0, 4, 4}, {1}, 0.0, {"signed_bias"}});             // 1.0, same rect as a tile
  rec.tiles.push_back(tile({20, 0, 4, 4}, 0.02, true));                           // 1.0: region wins
  // The gap one step above 0.05 scores 1.0000000000000002, so this coverage tile ranks above the
  // signed-bias region at exactly 1.0.
  rec.tiles.push_back(tile({0, 10, 4, 4}, 0.0, false, std::nextafter(0.05, 1)));  // just above: coverage
  // No gap and no shift flag give no reason, so this tile never becomes a candidate; that leaves
  // five in all.
  rec.tiles.push_back(tile({4, 10, 4, 4}, 0.0, false));                           // no reason
  std::vector<quorvex::report::Hotspot> hs{hotspot({30, 10, 4, 4}, 0.2, 0.5),    // 0.25
                                           hotspot({2, 2, 3, 3}, 0.2, 0.5)};     // 0.25, smaller x first
  auto r = go(rec, hs);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 5u);
  EXPECT_EQ((*r)[0].rect_px, (sp::Rect{10, 0, 8, 4}));
  EXPECT_EQ((*r)[0].reasons, (std::vector<std::string>{"detail_energy"}));
  EXPECT_EQ((*r)[1].rect_px, (sp::Rect{0, 10, 4, 4}));  // 1.0000000000000002 / 0.05 ~ 1.0
  EXPECT_EQ((*r)[1].reasons, (std::vector<std::string>{"coverage"}));
  EXPECT_EQ((*r)[2].rect_px, (sp::Rect{20, 0, 4, 4}));
  EXPECT_EQ((*r)[2].reasons, (std::vector<std::string>{"signed_bias"}));
  EXPECT_EQ((*r)[3].rect_px, (sp::Rect{2, 2, 3, 3}));
  EXPECT_EQ((*r)[3].reasons, (std::vector<std::string>{"hotspot"}));
  EXPECT_EQ((*r)[4].rect_px, (sp::Rect{30, 10, 4, 4}));
  // Lowering the top count keeps only the first two after ranking.
  rec.policy.gallery_top = 2;
  EXPECT_EQ(go(rec, hs)->size(), 2u);
}

TEST_F(Gallery, PicturesAndNames) {
  sp::SpatialReport rec;
  std::vector<quorvex::report::Hotspot> hs{hotspot({0, 0, 1, 1}, 0.9, 0), hotspot({0, 0, 2, 2}, 0.8, 0),
                                           hotspot({5, 3, 10, 4}, 0.7, 0)};
  auto r = go(rec, hs);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  // Picture names are "regions/<entry hash>-<rank>.png" plus a "-2x" zoom. The rank is the
  // region's position in the returned list.
  const std::string hash = quorvex::evidence_quality::maps::entry_hash("pair.png");
  EXPECT_EQ((*r)[2].strip, "regions/" + hash + "-2.png");
  EXPECT_EQ((*r)[2].zoom_2x, "regions/" + hash + "-2-2x.png");
  auto strip = quorvex::image::open(dir / (*r)[2].strip);
  auto zoom = quorvex::image::open(dir / (*r)[2].zoom_2x);
  ASSERT_TRUE(strip && zoom);
  // The strip is three rectangle-widths wide (3 x 10 = 30) at the rectangle's height. Only the
  // first two panels, baseline then candidate, are checked.
  EXPECT_EQ(strip->width, 30u);
  EXPECT_EQ(strip->height, 4u);
  EXPECT_EQ(zoom->width, 60u);
  EXPECT_EQ(zoom->height, 8u);
  const auto& s = strip->as<uint8_t>();
  const auto& z = zoom->as<uint8_t>();
  // Strip pixel (c, r): baseline; (10 + c, r): candidate.
  EXPECT_EQ(s[0], uint8_t(5 * 7));
  // The strip is RGB, 3 bytes per pixel. Pixel (0, 0) is baseline pixel (5, 3): R = 5 x 7 = 35 and
  // G = 3 x 11 = 33. Strip pixel (10, 0) is candidate (5, 3): R = 35 + 30.
  EXPECT_EQ(s[1], uint8_t(3 * 11));
  EXPECT_EQ(s[10 * 3], uint8_t(5 * 7 + 30));
  // Every strip pixel becomes a 2 x 2 block.
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 60; ++x)
      for (int k = 0; k < 3; ++k)
        ASSERT_EQ(z[(size_t(y) * 60 + x) * 3 + size_t(k)], s[(size_t(y / 2) * 30 + x / 2) * 3 + size_t(k)]);
  // One- and two-pixel rectangles: no detail on either side.
  EXPECT_EQ((*r)[0].detail_energy_ratio, 1.0);
  EXPECT_EQ((*r)[1].detail_energy_ratio, 1.0);
}

TEST_F(Gallery, Measurements) {
  sp::SpatialReport rec;
  // Hotspot {2, 1, 10, 3} spans x 2 to 11, so it overlaps the first two tiles. Their gaps 0.2 and
  // 0.4 average to 0.3.
  rec.tiles.push_back(tile({0, 0, 8, 8}, 0.0, false, 0.2));
  rec.tiles.push_back(tile({8, 0, 8, 8}, 0.0, false, 0.4));
  rec.tiles.push_back(tile({16, 0, 8, 8}, 0.0, false));  // no gap: not averaged
  // Pixel (3, 1) lies inside the first hotspot. Its mean becomes (29 x 0.25 + 0.75) / 30, and its
  // maximum becomes 0.75.
  flip[1 * 40 + 3] = 0.75f;
  // The mask marks exactly the 4 x 4 square of the second hotspot. Marked pixels are left out,
  // leaving zero pixels and zero-valued statistics there.
  std::vector<uint8_t> mask(40 * 20, 0);
  for (uint32_t y = 10; y < 14; ++y)
    for (uint32_t x = 30; x < 34; ++x) mask[y * 40 + x] = 1;
  std::vector<quorvex::report::Hotspot> hs{hotspot({2, 1, 10, 3}, 0.9, 0), hotspot({30, 10, 4, 4}, 0.1, 0),
                                           hotspot({30, 16, 4, 4}, 0.05, 0)};
  auto r = go(rec, hs, std::span<const uint8_t>(mask));
  ASSERT_TRUE(r) << r.error().to_string();
  // The two tiles with gaps above 0.05 enter as coverage candidates beside the three hotspots.
  ASSERT_EQ(r->size(), 5u);  // the three hotspots and two coverage tiles
  const gal::GalleryRegion* a = nullptr;
  const gal::GalleryRegion* masked = nullptr;
  const gal::GalleryRegion* lone = nullptr;
  for (const auto& g : *r) {
    if (g.rect_px == sp::Rect{2, 1, 10, 3}) a = &g;
    if (g.rect_px == sp::Rect{30, 10, 4, 4}) masked = &g;
    if (g.rect_px == sp::Rect{30, 16, 4, 4}) lone = &g;
  }
  ASSERT_TRUE(a && masked && lone);
  EXPECT_EQ(a->pixels, 30u);
  EXPECT_NEAR(a->mean_flip, (29 * 0.25 + 0.75) / 30, 1e-12);
  EXPECT_EQ(a->max_flip, 0.75);
  // Candidate is the baseline plus 30 grey levels in each channel.
  EXPECT_NEAR(a->signed_shift, 30.0 / 255, 1e-12);
  EXPECT_DOUBLE_EQ(*a->gap_change, (0.2 + 0.4) / 2);
  EXPECT_EQ(masked->pixels, 0u);
  EXPECT_EQ(masked->mean_flip, 0.0);
  EXPECT_EQ(masked->max_flip, 0.0);
  EXPECT_EQ(masked->signed_shift, 0.0);
  EXPECT_FALSE(lone->gap_change);
  const std::string text = quorvex::json::to_compact(*lone);
  // An absent gap is still written, as null, in its place before "strip".
  EXPECT_NE(text.find("\"gap_change\":null,\"strip\""), std::string::npos) << text;
}

TEST_F(Gallery, Refusals) {
  sp::SpatialReport rec;
  std::vector<float> short_flip(10, 0.0f);
  // A flip buffer of 10 values against 40 x 20 pixels is refused before any directory is made.
  auto dims = gal::generate("p", base, cand, short_flip, std::nullopt, {}, rec, dir);
  ASSERT_FALSE(dims);
  EXPECT_EQ(dims.error().to_string(), "invalid configuration: gallery dimensions differ");
  EXPECT_FALSE(fs::exists(dir / "regions"));
  auto outside = go(rec, {hotspot({35, 0, 10, 4}, 0.5, 0)});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().to_string(), "invalid configuration: gallery rectangle exceeds image");
  // A zero-width rectangle is refused with the same message as one running past the right edge: 35
  // + 10 > 40.
  auto zero = go(rec, {hotspot({3, 0, 0, 4}, 0.5, 0)});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(), "invalid configuration: gallery rectangle exceeds image");
  write("file", "x");
  // The output path is an existing file, so creating the gallery directory fails and the error
  // carries this prefix.
  auto blocked = gal::generate("p", base, cand, flip, std::nullopt, {}, rec, dir / "file");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().to_string().rfind("creating ROI gallery: ", 0), 0u);
}

TEST(GalleryRecord, Reading) {
  const std::string good =
      "{\"rect_px\":[1,2,3,4],\"reasons\":[\"hotspot\"],\"pixels\":12,\"mean_flip\":1,\"max_flip\":0.5,"
      "\"signed_shift\":-0.1,\"extra\":{},\"strip\":\"regions/a-0.png\",\"zoom_2x\":\"regions/a-0-2x.png\"}";
  // The integer 1 reads as a double, and the unknown "extra" member is accepted. With
  // detail_energy_ratio absent, the optional stays empty.
  auto r = quorvex::json::from_text<gal::GalleryRegion>(good);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->mean_flip, 1.0);
  EXPECT_FALSE(r->detail_energy_ratio);
  std::string null_mean = good;
  // 13 is the length of "\"mean_flip\":1". A null there reads back as NaN.
  null_mean.replace(null_mean.find("\"mean_flip\":1"), 13, "\"mean_flip\":null");
  auto nan_mean = quorvex::json::from_text<gal::GalleryRegion>(null_mean);
  ASSERT_TRUE(nan_mean) << nan_mean.error().to_string();
  EXPECT_TRUE(std::isnan(nan_mean->mean_flip));
  std::string no_strip = good;
  // 26 is the length of ",\"strip\":\"regions/a-0.png\"". Removing it must make reading fail and
  // name the field.
  no_strip.replace(no_strip.find(",\"strip\":\"regions/a-0.png\""), 26, "");
  auto missing = quorvex::json::from_text<gal::GalleryRegion>(no_strip);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string().rfind("missing field `strip`", 0), 0u) << missing.error().to_string();
  const std::string written = quorvex::json::to_compact(*r);
  // Fields are written in declaration order, and a whole double keeps its fraction: 1 becomes 1.0.
  EXPECT_EQ(written.rfind("{\"rect_px\":[1,2,3,4],\"reasons\":[\"hotspot\"],\"pixels\":12,\"mean_flip\":1.0,", 0), 0u);
}

// What the writer makes of a record with non-finite floats reads back on both
// roads, and writes again to the same text.
template <class T>
void expect_nonfinite_round_trip(const T& record) {
  const std::string text = quorvex::json::to_compact(record);
  EXPECT_EQ(quorvex::testing::text_outcome<T>(text), text);
  EXPECT_EQ(quorvex::testing::value_outcome<T>(text), text);
}

// Each floating field holds NaN or an infinity of either sign, so every non-finite form passes
// through the writer and both readers.
TEST(GalleryRecord, NonFiniteFloatsReadBack) {
  gal::GalleryRegion g;
  g.rect_px = {1, 2, 3, 4};
  g.mean_flip = std::numeric_limits<double>::quiet_NaN();
  g.max_flip = std::numeric_limits<double>::infinity();
  g.signed_shift = -std::numeric_limits<double>::infinity();
  g.detail_energy_ratio = std::numeric_limits<double>::quiet_NaN();
  g.gap_change = std::numeric_limits<double>::infinity();
  g.strip = "s.png";
  g.zoom_2x = "z.png";
  expect_nonfinite_round_trip(g);
}

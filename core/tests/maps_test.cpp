// Error maps: collection, NPY bytes, the written export with its index and
// OpenEXR files, and the in-memory export of two encoded images.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>

#include "evidence_quality/evidence_quality.hpp"
#include "evidence_quality/maps.hpp"
#include "image/codec.hpp"
#include "support/files.hpp"
#include "support/images.hpp"

namespace maps = quorvex::evidence_quality::maps;
namespace sp = quorvex::evidence_quality::spatial;
namespace fs = std::filesystem;

namespace {

// Raw bits of a float, so NaN values can be compared exactly; EXPECT_EQ on two NaNs always fails.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds a report with one tile per grid cell for a w x h image at tile size t. Every tile shares
// the same fixed statistics except baseline_mean, which is 0.1 times the tile index, so a test can
// tell which cell a value came from.
sp::SpatialReport record(uint32_t w, uint32_t h, uint32_t t) {
  sp::SpatialReport r;
  r.policy.tile_size = t;
  // Ceiling division: 100 wide at t=32 gives (100+31)/32 = 4 columns and 50 high gives 2 rows, so
  // 8 tiles.
  const uint32_t nx = (w + t - 1) / t, ny = (h + t - 1) / t;
  for (uint32_t i = 0; i < nx * ny; ++i) {
    sp::Tile tile;
    tile.pixels = 10;
    tile.baseline_mean = 0.1 * i;
    tile.candidate_mean = 0.2;
    tile.shift_ci = {-1.5, 2.5};
    tile.variance_ratio = 3.0;
    tile.mean_flip = 0.25;
    tile.coarse_mean_flip = 0.75;
    r.tiles.push_back(tile);
  }
  return r;
}

}  // namespace

// The NPY preamble is fixed at 128 bytes: 8 bytes of magic and version, a 2-byte little-endian
// header length of 118, then the dict text padded with spaces and ended by a newline, so 10 + 118
// = 128. The shape is written height first.
TEST(MapsNpy, HeaderAndBytes) {
  struct Case {
    uint32_t w, h;
    std::string header;
  } cases[] = {
      {1, 1, "{'descr': '<f4', 'fortran_order': False, 'shape': (1, 1), }"},
      {640, 480, "{'descr': '<f4', 'fortran_order': False, 'shape': (480, 640), }"},
      {4096, 4096, "{'descr': '<f4', 'fortran_order': False, 'shape': (4096, 4096), }"},
  };
  for (const auto& c : cases) {
    maps::Map m{"m", "u", c.w, c.h, std::vector<float>(size_t(c.w) * c.h, 0.5f)};
    // The last value differs so data order can be checked; in the 1x1 case it is also the first
    // value.
    m.values.back() = -2.0f;
    auto bytes = maps::npy(m);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 128 + 4 * m.values.size());
    const std::string head(bytes->begin(), bytes->begin() + 128);
    EXPECT_EQ(head.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
    // Bytes 8 and 9 hold the header length little-endian: 118, then 0.
    EXPECT_EQ(uint8_t(head[8]), 118);
    EXPECT_EQ(uint8_t(head[9]), 0);
    EXPECT_EQ(head.substr(10, c.header.size()), c.header);
    // Padding runs from the end of the dict to byte 126: 10 + dict length + (117 - dict length) =
    // 127, leaving byte 127 for the newline.
    EXPECT_EQ(head.substr(10 + c.header.size(), 117 - c.header.size()), std::string(117 - c.header.size(), ' '));
    EXPECT_EQ(head[127], '\n');
    float first, last;
    // Float data starts right after the 128-byte header, four bytes per value, with no further
    // framing.
    std::memcpy(&first, bytes->data() + 128, 4);
    std::memcpy(&last, bytes->data() + bytes->size() - 4, 4);
    EXPECT_EQ(first, m.values.size() == 1 ? -2.0f : 0.5f);
    EXPECT_EQ(last, -2.0f);
  }
}

TEST(MapsNpy, RefusesBadDimensions) {
  // Zero width, zero height, and a value count that is not width times height (3 for a 2x2 map)
  // are each refused with the same message.
  const maps::Map bad[] = {{"a", "u", 0, 1, {}}, {"a", "u", 2, 2, {1, 2, 3}}, {"a", "u", 1, 0, {}}};
  for (const auto& m : bad) {
    auto r = maps::npy(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid configuration: invalid map dimensions");
  }
}

TEST(MapsCollect, FlipAndGrids) {
  std::vector<float> flip(100 * 50, 0.125f);
  std::vector<uint8_t> mask(flip.size(), 0);
  mask[3] = 1;
  sp::SpatialReport rec = record(100, 50, 32);
  // Every grid map must then hold NaN at index 5 in place of the recorded statistics.
  rec.tiles[5].pixels = 0;  // an empty tile
  // Mask value 1 marks pixel 3; its flip value must come out as NaN while unmasked pixels keep
  // 0.125.
  auto maps_ = maps::collect(flip, 100, 50, std::span<const uint8_t>(mask), &rec);
  ASSERT_TRUE(maps_);
  // One full-resolution flip map plus fifteen per-tile grids, in the fixed order listed below.
  ASSERT_EQ(maps_->size(), 16u);
  const char* names[] = {"flip",
                         "tile_baseline_mean",
                         "tile_candidate_mean",
                         "tile_signed_shift",
                         "tile_relative_shift",
                         "tile_shift_ci_low",
                         "tile_shift_ci_high",
                         "tile_baseline_contrast",
                         "tile_candidate_contrast",
                         "tile_variance_ratio",
                         "tile_detail_energy_ratio",
                         "tile_baseline_gap",
                         "tile_candidate_gap",
                         "tile_gap_change",
                         "tile_mean_flip",
                         "tile_coarse_mean_flip"};
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ((*maps_)[i].name, names[i]);
  const maps::Map& f = (*maps_)[0];
  EXPECT_EQ(f.unit, "FLIP [0,1]");
  EXPECT_EQ(f.width, 100u);
  EXPECT_EQ(f.height, 50u);
  // Masked pixel 3 carries the single-precision quiet NaN bit pattern, checked by bits since NaN
  // never compares equal.
  EXPECT_EQ(bits(f.values[3]), 0x7FC00000u);
  EXPECT_EQ(f.values[4], 0.125f);
  for (size_t i = 1; i < 16; ++i) {
    const maps::Map& g = (*maps_)[i];
    EXPECT_EQ(g.unit, "spatial-1 recorded statistic");
    // Grids hold one value per tile: 4 columns by 2 rows for 100x50 at tile size 32.
    EXPECT_EQ(g.width, 4u);
    EXPECT_EQ(g.height, 2u);
    ASSERT_EQ(g.values.size(), 8u);
    EXPECT_EQ(bits(g.values[5]), 0x7FC00000u) << g.name;  // empty tile
  }
  auto at = [&](size_t map, size_t tile) { return (*maps_)[map].values[tile]; };
  // Tile 2's baseline_mean is 0.1*2 as a double; the map stores float, so the expectation narrows
  // the same way.
  EXPECT_EQ(at(1, 2), float(0.1 * 2));
  EXPECT_EQ(at(5, 0), -1.5f);
  EXPECT_EQ(at(6, 0), 2.5f);
  EXPECT_EQ(at(9, 0), 3.0f);
  EXPECT_TRUE(std::isnan(at(10, 0)));  // absent detail ratio
  for (size_t m = 11; m <= 13; ++m) EXPECT_EQ(bits(at(m, 0)), 0x7FC00000u);  // no background masks
  EXPECT_EQ(at(14, 0), 0.25f);
  EXPECT_EQ(at(15, 0), 0.75f);
}

TEST(MapsCollect, GeometryAndNoRecord) {
  std::vector<float> flip(6, 0.0f);
  std::vector<uint8_t> short_mask(5, 0);
  // With no mask and no record, only the flip map is produced.
  auto one = maps::collect(flip, 3, 2, std::nullopt, nullptr);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().name, "flip");
  struct Case {
    uint32_t w, h;
    quorvex::MaskView mask;
  } bad[] = {{3, 3, std::nullopt}, {3, 2, std::span<const uint8_t>(short_mask)}, {2, 2, std::nullopt}};
  // Each case mismatches the 6-value flip buffer: 3x3 wants 9 values, 2x2 wants 4, and the 5-byte
  // mask is one short of 3x2. Larger and smaller mismatches both fail.
  for (const auto& c : bad) {
    auto r = maps::collect(flip, c.w, c.h, c.mask, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid configuration: map geometry differs");
  }
}

class MapsWrite : public quorvex::testing::TempDirTest {};

TEST_F(MapsWrite, WritesFilesAndIndex) {
  std::vector<float> flip(100 * 50, 0.0f);
  flip[7] = 0.5f;
  std::vector<uint8_t> mask(flip.size(), 0);
  mask[1] = 1;
  sp::SpatialReport rec = record(100, 50, 32);
  auto collected = maps::collect(flip, 100, 50, std::span<const uint8_t>(mask), &rec);
  ASSERT_TRUE(collected);
  // The result is a path relative to dir, under maps/<hash>/, naming the index file.
  auto path = maps::write(*collected, dir, "pair/a.png");
  ASSERT_TRUE(path) << path.error().to_string();
  // The directory name is a 16-digit lowercase hex hash of the entry key alone.
  const std::string hash = maps::entry_hash("pair/a.png");
  EXPECT_TRUE(std::regex_match(hash, std::regex("[0-9a-f]{16}")));
  EXPECT_EQ(*path, "maps/" + hash + "/index.json");
  EXPECT_EQ(*maps::write(*collected, dir, "pair/a.png"), *path);  // again: same place, overwritten

  const std::string index = slurp(dir / *path);
  // The index uses two-space indentation with one entry per map. Shape is height then width, and
  // each entry points at its .npy and .exr by a path relative to dir.
  const std::string head = "{\n  \"schema\": \"quorvex-error-maps.v1\",\n  \"layout\": \"" + std::string(maps::kLayout) +
                           "\",\n  \"maps\": [\n    {\n      \"name\": \"flip\",\n      \"shape\": [\n        50,\n"
                           "        100\n      ],\n      \"unit\": \"FLIP [0,1]\",\n      \"npy\": \"maps/" +
                           hash + "/flip.npy\",\n      \"exr\": \"maps/" + hash + "/flip.exr\"\n    },\n";
  EXPECT_EQ(index.substr(0, head.size()), head);
  // The last 12 characters close the final map entry, the array and the root object, with no
  // trailing newline after the brace.
  EXPECT_EQ(index.substr(index.size() - 12), "\n    }\n  ]\n}");
  // kLayout is written verbatim into the index; its length is pinned here, so any edit to that
  // text that changes its length fails the test.
  EXPECT_EQ(maps::kLayout.size(), 157u);
  // Tile grids for 100x50 at tile 32 are listed with shape [2, 4], rows first.
  EXPECT_NE(index.find("\"shape\": [\n        2,\n        4\n      ]"), std::string::npos);

  // NPY file equals the encoder's bytes.
  const std::string npy = slurp(dir / ("maps/" + hash + "/flip.npy"));
  auto want = maps::npy((*collected)[0]);
  EXPECT_EQ(npy, std::string(want->begin(), want->end()));

  // EXR: three equal float channels, NaN kept, tiled with RLE compression.
  const std::string exr = slurp(dir / ("maps/" + hash + "/flip.exr"));
  EXPECT_NE(exr.find("tiledesc"), std::string::npos);
  const size_t comp = exr.find("compression");
  ASSERT_NE(comp, std::string::npos);
  // An OpenEXR header attribute is its name, a NUL, its type name, a NUL, a 4-byte size, then the
  // value. The compression attribute's type is also named compression, so its one-byte value sits
  // at this offset.
  EXPECT_EQ(exr[comp + std::strlen("compression") + 1 + std::strlen("compression") + 1 + 4], 1);  // RLE
  auto img = quorvex::image::decode_exr(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(exr.data()), exr.size()), {});
  ASSERT_TRUE(img) << img.error();
  ASSERT_EQ(img->color, quorvex::image::ColorType::Rgb32F);
  const auto& s = img->as<float>();
  // Masked pixel 1 appears as NaN in all three channels, floats 3 to 5.
  EXPECT_TRUE(std::isnan(s[3]) && std::isnan(s[4]) && std::isnan(s[5]));
  // Pixel 7 holds 0.5, so floats 21 to 23 (7 times 3 channels) all equal 0.5.
  EXPECT_EQ(s[21], 0.5f);
  EXPECT_EQ(s[22], 0.5f);
  EXPECT_EQ(s[23], 0.5f);
}

TEST_F(MapsWrite, OneMapWithoutRecord) {
  std::vector<float> flip(4, 0.0f);
  auto collected = maps::collect(flip, 2, 2, std::nullopt, nullptr);
  auto path = maps::write(*collected, dir, "x");
  ASSERT_TRUE(path);
  const std::string index = slurp(dir / *path);
  // Without a record only the flip entry is written, so no tile map names appear and the index
  // holds exactly two objects: the root and that one entry.
  EXPECT_EQ(index.find("tile_"), std::string::npos);
  EXPECT_EQ(std::count(index.begin(), index.end(), '{'), 2);
}

TEST_F(MapsWrite, RefusalsStopWhereTheyHappen) {
  // The first map is accepted and the second has a name write refuses; maps are written in list
  // order.
  std::vector<maps::Map> list{{"good", "u", 1, 1, {0.0f}}, {"bad-name", "u", 1, 1, {0.0f}}};
  auto r = maps::write(list, dir, "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid configuration: invalid map name");
  const fs::path d = dir / "maps" / maps::entry_hash("k");
  // Files already written for earlier maps stay on disk, and the index is not written once a map
  // fails.
  EXPECT_TRUE(fs::exists(d / "good.npy"));
  EXPECT_TRUE(fs::exists(d / "good.exr"));
  EXPECT_FALSE(fs::exists(d / "index.json"));

  // A 0x0 map fails with the same dimension error that npy gives.
  std::vector<maps::Map> empty{{"e", "u", 0, 0, {}}};
  r = maps::write(empty, dir, "k2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid configuration: invalid map dimensions");

  // A regular file named blocked sits where write must create directories, so directory creation
  // fails and the message starts with the creating maps prefix.
  write("blocked", "file");
  r = maps::write(list, dir / "blocked", "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string().rfind("creating maps: ", 0), 0u);
}

// ---------------------------------------------------------------------------
// Bounded reads and the in-memory export

namespace {
// Encodes a solid grey w x h RGB image as PNG bytes.
std::string png(uint32_t w, uint32_t h, uint8_t v) {
  auto bytes = quorvex::image::encode_png(quorvex::testing::solid_rgb(w, h, v, v, v));
  return std::string(bytes->begin(), bytes->end());
}
// Wraps in-memory encoded bytes as a Source for compare.
maps::Source from_bytes(std::string b) { return maps::Source{false, std::move(b), {}}; }
}  // namespace

class EvidenceRead : public quorvex::testing::TempDirTest {};

TEST_F(EvidenceRead, Limits) {
  namespace eq = quorvex::evidence_quality;
  const fs::path f = write("f.bin", std::string(10, 'x'));
  // A file exactly at the byte limit is read; one byte over is refused.
  EXPECT_EQ(eq::read(f, 10)->size(), 10u);
  auto over = eq::read(f, 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "invalid configuration: evidence input must be a bounded regular file");
  // A symlink is refused even when its target is a regular file within the limit.
  fs::create_symlink(f, dir / "link");
  EXPECT_EQ(eq::read(dir / "link", 100).error().to_string(),
            "invalid configuration: evidence input must be a bounded regular file");
  EXPECT_FALSE(eq::read(dir, 100));
  auto missing = eq::read(dir / "none", 100);
  ASSERT_FALSE(missing);
  // A missing path fails with a message prefixed by reading and the path, not with the
  // bounded-file message.
  EXPECT_EQ(missing.error().to_string().rfind("reading " + (dir / "none").string() + ": ", 0), 0u);

  const std::string text = "plain text";
  // The second argument names the input in the decode error.
  auto bad = eq::decode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                        "reference");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string().rfind("failed to decode image reference: ", 0), 0u);
  // A 4097x4097 PNG is refused for its pixel count.
  const std::string big = png(4097, 4097, 0);
  auto huge = eq::decode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(big.data()), big.size()), "x");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().to_string(), "invalid configuration: evidence image exceeds pixel limit");
}

TEST(MapsCompare, TwoImages) {
  // Two identical 100x50 images give sixteen maps, a flip map of all zeros, and 4x2 grids at tile
  // size 32.
  auto r = maps::compare(from_bytes(png(100, 50, 40)), from_bytes(png(100, 50, 40)), 32);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 16u);
  EXPECT_EQ((*r)[0].width, 100u);
  for (float v : (*r)[0].values) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ((*r)[1].width, 4u);
  EXPECT_EQ((*r)[1].height, 2u);

  struct Case {
    std::string a, b;
    uint32_t tile;
    std::string error;
  } cases[] = {
      {png(64, 64, 0), png(64, 65, 0), 32, "dimensions differ: capture is 64x65, baseline is 64x64"},
      {png(8, 8, 0), png(8, 8, 0), 3, "invalid configuration: invalid spatial policy version/grid/scales"},
      {png(8, 8, 0), png(8, 8, 0), 4097, "invalid configuration: invalid spatial policy version/grid/scales"},
      {"nope", png(8, 8, 0), 32, "failed to decode image reference: "},
      {png(8, 8, 0), "nope", 32, "failed to decode image candidate: "},
  };
  // The first argument is decoded as the reference and the second as the candidate; the dimension
  // error names the second as capture and the first as baseline. Tile sizes 3 and 4097 are refused
  // while 4 and 4096, checked below, are taken. Only message prefixes are compared, since decoder
  // details follow the colon.
  for (const auto& c : cases) {
    auto e = maps::compare(from_bytes(c.a), from_bytes(c.b), c.tile);
    ASSERT_FALSE(e) << c.error;
    EXPECT_EQ(e.error().to_string().rfind(c.error, 0), 0u) << e.error().to_string();
  }
  EXPECT_TRUE(maps::compare(from_bytes(png(8, 8, 0)), from_bytes(png(8, 8, 9)), 4));
  EXPECT_TRUE(maps::compare(from_bytes(png(8, 8, 0)), from_bytes(png(8, 8, 9)), 4096));
}

TEST(EvidenceRgba8, EightBitImagesAsThePlainConversionGivesThem) {
  // Grey replicated, a missing alpha opaque, every byte as it stands: the
  // plain per-pixel conversion against what rgba8 gives, from a borrowed and
  // from a handed-over image, on sizes below and above one parallel chunk.
  using quorvex::image::ColorType;
  using quorvex::image::Image;
  for (const ColorType color : {ColorType::L8, ColorType::La8, ColorType::Rgb8, ColorType::Rgba8}) {
    for (const auto& [w, h] : {std::pair<uint32_t, uint32_t>{1, 1}, {5, 3}, {301, 70}}) {
      Image img = Image::blank(color, w, h);
      // Seeding from the size gives each shape its own bytes.
      uint32_t s = w * 31 + h;
      for (uint8_t& b : img.as<uint8_t>()) {
        // Linear congruential step; bits 16 to 23 of the state become the byte, so every channel,
        // alpha included, gets varied values.
        s = s * 1103515245u + 12345u;
        b = uint8_t(s >> 16);
      }
      const uint32_t ch = quorvex::image::channel_count(color);
      const bool alpha = quorvex::image::has_alpha(color);
      const auto& v = img.as<uint8_t>();
      std::vector<uint8_t> want(size_t(w) * h * 4);
      for (size_t i = 0; i < size_t(w) * h; ++i) {
        // Grey layouts (one or two channels) copy channel 0 into R, G and B; colour layouts copy
        // channels 0 to 2.
        for (uint32_t k = 0; k < 3; ++k) want[i * 4 + k] = v[i * ch + (ch <= 2 ? 0 : k)];
        // Alpha is the last channel when present (index 1 for La8, 3 for Rgba8), else 255.
        want[i * 4 + 3] = alpha ? v[i * ch + ch - 1] : 255;
      }
      const std::string what = std::string(quorvex::image::name(color)) + " " + std::to_string(w) + "x" +
                               std::to_string(h);
      // Calling rgba8 on an lvalue leaves img intact for the second, moving call.
      const auto borrowed = quorvex::evidence_quality::rgba8(img);
      EXPECT_EQ(borrowed.data, want) << what;
      const auto taken = quorvex::evidence_quality::rgba8(std::move(img));
      EXPECT_EQ(taken.data, want) << what;
      EXPECT_EQ(taken.width, w) << what;
      EXPECT_EQ(taken.height, h) << what;
    }
  }
}

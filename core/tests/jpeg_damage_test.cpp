// Damaged JPEG data is refused: files cut anywhere inside or between their
// scans, frames declaring more rows than their scans hold, corrupt
// entropy-coded data, bytes between segments and restart markers out of order
// all fail to decode (one decoder or bands of rows alike), while intact files,
// bytes after the end marker and warnings that say nothing about the pixels
// leave the decoded image as it was.
#include <cstdio>  // jpeglib.h needs FILE and size_t

#include <functional>

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "threads.hpp"

#include "general/input.hpp"
#include "image/codec.hpp"
#include "image/image.hpp"

namespace {

using namespace quorvex;
using Bytes = std::vector<uint8_t>;

struct Encoding {
  const char* name;
  int width, height;
  bool grey = false;
  bool subsampled = true;  // 4:2:0 chroma, else 4:4:4
  bool progressive = false;
  bool arithmetic = false;
  unsigned restart_rows = 0;  // restart markers every so many MCU rows
};

// A textured image encoded with libjpeg itself, so that progressive,
// arithmetic-coded and restart-interval files can be made.
Bytes encode(const Encoding& e) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  const int channels = e.grey ? 1 : 3;
  c.image_width = JDIMENSION(e.width);
  c.image_height = JDIMENSION(e.height);
  c.input_components = channels;
  c.in_color_space = e.grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 85, TRUE);
  if (!e.grey && !e.subsampled) c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 1;
  if (e.progressive) jpeg_simple_progression(&c);
  c.arith_code = e.arithmetic ? TRUE : FALSE;
  c.restart_in_rows = int(e.restart_rows);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(size_t(e.width) * channels);
  while (c.next_scanline < c.image_height) {
    const unsigned y = c.next_scanline;
    for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t((i * 37 + y * 11 + (i * y) % 29) % 251);
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  Bytes out(buf, buf + size);
  jpeg_destroy_compress(&c);
  std::free(buf);
  return out;
}

// Offsets of every marker `code` (FF code) in the file.
std::vector<size_t> markers(const Bytes& b, uint8_t code) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == code) at.push_back(i);
  return at;
}

// Offset of the entropy-coded data of the first scan (after its header).
size_t first_scan_data(const Bytes& b) {
  const size_t sos = markers(b, 0xDA).at(0);
  return sos + 2 + (size_t(b[sos + 2]) << 8 | b[sos + 3]);
}

Bytes first(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + std::ptrdiff_t(n)); }

Bytes inserted(const Bytes& b, size_t at, const Bytes& what) {
  Bytes out = first(b, at);
  out.insert(out.end(), what.begin(), what.end());
  out.insert(out.end(), b.begin() + std::ptrdiff_t(at), b.end());
  return out;
}

// The frame header's height set to `height`.
Bytes with_frame_height(Bytes b, uint16_t height) {
  size_t sof = 0;
  for (uint8_t code : {0xC0, 0xC1, 0xC2, 0xC9, 0xCA})
    if (auto at = markers(b, code); !at.empty()) sof = at[0];
  EXPECT_NE(sof, 0u);
  b[sof + 5] = uint8_t(height >> 8);
  b[sof + 6] = uint8_t(height);
  return b;
}

// libjpeg's texts for data that is missing or corrupt.
bool names_damage(const std::string& message) {
  return message == "Premature end of JPEG file" || message.starts_with("Corrupt JPEG data: ") ||
         message.starts_with("Inconsistent progression sequence");
}

// The failure of both decoding roads, which must agree; empty when either decodes.
std::string refusal(std::span<const uint8_t> bytes) {
  const auto one = image::decode_jpeg(bytes, {});
  const auto rgba = image::decode_jpeg_rgba(bytes, {});
  if (one || rgba) return {};
  EXPECT_EQ(one.error(), rgba.error());
  return one.error();
}

const Encoding kEncodings[] = {
    {"baseline 4:2:0", 72, 56},
    {"baseline 4:4:4", 72, 56, false, false},
    {"grey", 72, 56, true},
    {"restart every MCU row", 72, 56, false, true, false, false, 1},
    {"progressive 4:2:0", 72, 56, false, true, true},
    {"progressive grey", 72, 56, true, true, true},
    {"arithmetic", 72, 56, false, true, false, true},
    {"arithmetic progressive", 72, 56, false, true, true, true},
};

TEST(JpegDamage, IntactFilesDecode) {
  for (const auto& e : kEncodings) {
    const Bytes good = encode(e);
    const auto img = image::decode_jpeg(good, {});
    ASSERT_TRUE(img) << e.name << ": " << img.error();
    EXPECT_EQ(img->width, uint32_t(e.width)) << e.name;
    EXPECT_EQ(img->height, uint32_t(e.height)) << e.name;
  }
}

TEST(JpegDamage, EveryCutFromTheFirstScanToTheEndMarkerIsRefused) {
  for (const auto& e : kEncodings) {
    const Bytes good = encode(e);
    std::set<std::string> seen;
    // Every offset from the first scan's data to the last byte before the
    // end marker's second byte: the file without its end marker, or with
    // only its first byte, is cut too.
    for (size_t cut = first_scan_data(good); cut < good.size(); ++cut) {
      const std::string why = refusal(first(good, cut));
      ASSERT_TRUE(names_damage(why)) << e.name << ", cut at " << cut << " of " << good.size() << ": \"" << why << '"';
      seen.insert(why);
    }
    EXPECT_TRUE(seen.contains("Premature end of JPEG file")) << e.name;
  }
}

TEST(JpegDamage, ProgressiveFilesCutBetweenScansAreRefused) {
  for (const auto& e : kEncodings) {
    if (!e.progressive) continue;
    const Bytes good = encode(e);
    const auto scans = markers(good, 0xDA);
    ASSERT_GT(scans.size(), 3u) << e.name;
    // Before each later scan's marker (only the scans before it are whole),
    // and before the end marker (every scan is there, the marker is not).
    auto cuts = std::vector<size_t>(scans.begin() + 1, scans.end());
    cuts.push_back(good.size() - 2);
    for (size_t cut : cuts)
      EXPECT_EQ(refusal(first(good, cut)), "Premature end of JPEG file") << e.name << ", cut at " << cut;
  }
}

TEST(JpegDamage, FramesDeclaringMoreRowsThanTheScansHoldAreRefused) {
  for (const auto& e : kEncodings) {
    // The arithmetic decoder supplies zeros after a marker, as its encoder
    // may leave trailing zero bytes out: a short scan is not seen there.
    if (e.arithmetic) continue;
    const Bytes good = encode(e);
    // The scan holds whole MCU rows (16 image rows at 4:2:0, 8 else), the
    // last padded: a frame taller than the image but within them is whole.
    const int unit = e.subsampled && !e.grey ? 16 : 8;
    const int coded = (e.height + unit - 1) / unit * unit;
    for (uint16_t height : {uint16_t(coded + 1), uint16_t(coded + unit), uint16_t(e.height * 4)}) {
      const std::string why = refusal(with_frame_height(good, height));
      EXPECT_TRUE(names_damage(why)) << e.name << ", " << height << " rows: \"" << why << '"';
    }
  }
}

TEST(JpegDamage, CorruptDataIsRefusedWithItsOwnText) {
  const Bytes base = encode(kEncodings[0]);
  const Bytes restarts = encode(kEncodings[3]);
  const Bytes progressive = encode(kEncodings[4]);
  const size_t mid_scan = (first_scan_data(base) + base.size()) / 2;
  auto renumbered = restarts;  // the second restart marker says RST3 instead of RST1
  renumbered[markers(restarts, 0xD1).at(0) + 1] = 0xD3;
  const size_t dqt = markers(base, 0xDB).at(0);
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
  };
  const Case cases[] = {
      {"bytes between header segments", inserted(base, dqt, {0}),
       "Corrupt JPEG data: 1 extraneous bytes before marker 0xdb"},
      {"bytes between progressive scans", inserted(progressive, markers(progressive, 0xDA).at(2), {7, 7}),
       "Corrupt JPEG data: 2 extraneous bytes before marker 0xda"},
      {"a marker inside the scan", inserted(base, mid_scan, {0xFF, 0xD4}),
       "Corrupt JPEG data: premature end of data segment"},
      {"restart markers out of order", renumbered, "Corrupt JPEG data: found marker 0xd3 instead of RST1"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.bytes), c.message) << c.name;
  // Bytes between the last scan and the end marker: the entropy decoder
  // reads a few bytes ahead of the data it decodes and takes the first of
  // them as padding, so the count names the rest.
  for (const auto& e : kEncodings) {
    const Bytes good = encode(e);
    const std::string why = refusal(inserted(good, good.size() - 2, Bytes(40, 0x55)));
    EXPECT_TRUE(why.starts_with("Corrupt JPEG data: ") && why.ends_with(" extraneous bytes before marker 0xd9"))
        << e.name << ": \"" << why << '"';
  }
}

TEST(JpegDamage, ScrambledEntropyDataIsRefused) {
  // Bytes of the scan overwritten with values no Huffman table of the file
  // codes: the decoder meets a bad code or runs out of data.
  for (const auto& e : {kEncodings[0], kEncodings[4]}) {
    const Bytes good = encode(e);
    Bytes bad = good;
    const size_t from = first_scan_data(good) + 20;
    for (size_t i = from; i < from + 24; ++i) bad[i] = 0xFE;
    const std::string why = refusal(bad);
    EXPECT_TRUE(names_damage(why)) << e.name << ": \"" << why << '"';
  }
}

std::vector<uint8_t> pixels(std::span<const uint8_t> bytes) {
  const auto img = image::decode_jpeg(bytes, {});
  EXPECT_TRUE(img) << img.error();
  return img ? std::vector<uint8_t>(img->bytes().begin(), img->bytes().end()) : std::vector<uint8_t>{};
}

TEST(JpegDamage, BytesAfterTheEndMarkerAndHarmlessWarningsChangeNothing) {
  for (const auto& e : kEncodings) {
    const Bytes good = encode(e);
    const auto want = pixels(good);
    Bytes other = encode(kEncodings[1]);
    Bytes jfif2 = good;  // JFIF 2.01: libjpeg warns of an unknown revision
    const size_t app0 = markers(good, 0xE0).at(0);
    ASSERT_EQ(std::memcmp(good.data() + app0 + 4, "JFIF", 5), 0);
    jfif2[app0 + 9] = 2;
    // An Adobe segment in place of the JFIF one, with an unknown colour
    // transform (5): libjpeg warns and takes the components as YCbCr.
    const size_t app0_end = app0 + 2 + (size_t(good[app0 + 2]) << 8 | good[app0 + 3]);
    Bytes adobe = first(good, app0);
    const Bytes app14 = {0xFF, 0xEE, 0, 14, 'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 5};
    adobe.insert(adobe.end(), app14.begin(), app14.end());
    adobe.insert(adobe.end(), good.begin() + std::ptrdiff_t(app0_end), good.end());
    // A sequential scan whose header gives a spectral end of 62 (the
    // decoder warns and decodes every coefficient).
    Bytes sloppy_scan = good;
    if (!e.progressive) {
      const size_t sos = markers(good, 0xDA).at(0);
      sloppy_scan[sos + 5 + 2 * size_t(good[sos + 4]) + 1] = 62;
    }
    const Bytes variants[] = {
        inserted(good, good.size(), {0, 0, 0, 0}),
        inserted(good, good.size(), {'t', 'r', 'a', 'i', 'l', 'e', 'r', '\n'}),
        inserted(good, good.size(), {0xFF, 0xD9, 0xFF}),
        inserted(good, good.size(), other),
        jfif2,
        adobe,
        sloppy_scan,
    };
    for (size_t i = 0; i < std::size(variants); ++i)
      EXPECT_EQ(pixels(variants[i]), want) << e.name << ", variant " << i;
  }
}

TEST(JpegDamage, BandsOfRowsRefuseWhatOneDecoderRefuses) {
  // Tall enough for several bands of rows when the arena has threads.
  ::quorvex::threads::Cap arena{int(4)};
  std::invoke([&] {
    const Bytes good = encode({"tall", 48, 2048});
    const auto whole = image::decode_jpeg_rgba(good, {});
    ASSERT_TRUE(whole);
    ASSERT_TRUE(std::holds_alternative<image::RgbaImage>(*whole));
    const auto& rgba = std::get<image::RgbaImage>(*whole);
    const auto one = image::to_rgba8(*image::decode_jpeg(good, {}));
    EXPECT_TRUE(std::equal(rgba.data.begin(), rgba.data.end(), one.data.begin(), one.data.end()));
    const size_t data = first_scan_data(good), end = good.size();
    // Cuts in each band, the end marker missing, a frame taller than its scan.
    std::vector<Bytes> damaged;
    for (size_t k = 1; k < 16; ++k) damaged.push_back(first(good, data + (end - data) * k / 16));
    damaged.push_back(first(good, end - 2));
    damaged.push_back(with_frame_height(good, 2048 + 64));
    damaged.push_back(inserted(good, end - 2, Bytes(40, 9)));
    for (const auto& d : damaged) {
      const std::string why = refusal(d);
      EXPECT_TRUE(names_damage(why)) << d.size() << " bytes: \"" << why << '"';
    }
  });
}

TEST(JpegDamage, TheGeneralInputRefusesWithTheRasterDecodeText) {
  const Bytes good = encode(kEncodings[0]);
  const auto cut = first(good, (first_scan_data(good) + good.size()) / 2);
  const auto r = general::input::decode(cut);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid configuration: raster decode: Premature end of JPEG file");
  EXPECT_TRUE(general::input::decode(good));
}

}  // namespace

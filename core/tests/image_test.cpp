// Image codecs: native colour types, limits checked from headers before any
// large allocation, malformed and truncated files, and a mutation fuzz loop.
#include "image/codec.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

#include "alloc_probe.hpp"
#include "general/input.hpp"
#include "image/image.hpp"
#include "support/png.hpp"

namespace {

using namespace quorvex;
using image::ColorType;

// Sizes in limits and in the allocation checks below are written as multiples of this.
constexpr size_t kMiB = 1 << 20;

// ---- fixture builders ----

struct PngSpec {
  // The cases below fill PngSpec by position, so field order matters: width, height, colour type,
  // bit depth, interlace, then tRNS.
  uint32_t width = 4, height = 3;
  int color_type = PNG_COLOR_TYPE_RGB;
  int bit_depth = 8;
  bool interlace = false;
  bool trns = false;
};

// Writes a PNG with libpng directly, so that palette, low bit depth,
// transparency chunk and interlacing cases can be built. Sample values follow
// a simple pattern of the pixel index.
std::vector<uint8_t> make_png(const PngSpec& s) {
  const quorvex::testing::LibpngLayout layout{s.width, s.height, s.bit_depth, s.color_type, s.interlace};
  const size_t row_bytes = quorvex::testing::libpng_row_bytes(layout);
  // One row_bytes stride per image row, in the packed layout libpng takes for the given depth and
  // colour type.
  std::vector<uint8_t> rows(size_t(s.height) * row_bytes);
  // Palette samples are masked to 0..3 so each index names one of the four palette entries. Other
  // types take the whole byte, which at depths below 8 fills several packed samples at once.
  for (uint32_t y = 0; y < s.height; ++y)
    for (size_t i = 0; i < row_bytes; ++i)
      rows[y * row_bytes + i] = uint8_t((y * 37 + i * 11) & (s.color_type == PNG_COLOR_TYPE_PALETTE ? 0x03 : 0xff));
  // The callback adds the extra chunks through libpng: PLTE for palette images and tRNS where
  // transparency is asked for.
  return quorvex::testing::libpng_write(layout, rows, [&](png_structp png, png_infop info) {
    if (s.color_type == PNG_COLOR_TYPE_PALETTE) {
      png_color palette[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {10, 20, 30}};
      png_set_PLTE(png, info, palette, 4);
      if (s.trns) {
        // Only two alphas are listed: entry 0 fully transparent and entry 1 at 128. Under the PNG
        // rules, entries 2 and 3, past the list, stay opaque.
        png_byte alpha[2] = {0, 128};
        png_set_tRNS(png, info, alpha, 2, nullptr);
      }
    } else if (s.trns) {
      // For grey and RGB, tRNS names one key colour, here black, whose pixels read as transparent.
      // That is why the decoder must add an alpha channel to these types.
      png_color_16 key{};
      key.gray = 0;
      key.red = key.green = key.blue = 0;
      png_set_tRNS(png, info, nullptr, 0, &key);
    }
  });
}

// Bitwise CRC-32 as PNG chunks use it, so a hand-built IHDR passes the decoder's checksum test.
uint32_t crc32(const uint8_t* d, size_t n) {
  uint32_t c = 0xffffffffu;
  for (size_t i = 0; i < n; ++i) {
    c ^= d[i];
    // 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied only on odd values, without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Appends most significant byte first, the byte order PNG uses for lengths, sizes and CRCs.
void put_be32(std::vector<uint8_t>& v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(x >> s));
}

// A PNG signature and IHDR only, claiming any size.
std::vector<uint8_t> png_header(uint32_t w, uint32_t h, uint8_t color_type = 2, uint8_t depth = 8) {
  std::vector<uint8_t> v = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // IHDR data is always 13 bytes long.
  put_be32(v, 13);
  // The CRC covers chunk type and data but not the length field, so its range starts here.
  const size_t start = v.size();
  for (char c : std::string("IHDR")) v.push_back(uint8_t(c));
  put_be32(v, w);
  put_be32(v, h);
  // Bit depth, colour type, then compression, filter and interlace methods, all zero. Colour type
  // 2 is RGB and 6 is RGBA.
  v.insert(v.end(), {depth, color_type, 0, 0, 0});
  // No IDAT follows, so a decoder can only get as far as its header checks.
  put_be32(v, crc32(v.data() + start, v.size() - start));
  return v;
}

std::vector<uint8_t> make_jpeg(int w, int h, int pixel_format, int subsamp, int flags = 0) {
  tjhandle tj = tjInitCompress();
  // tjPixelSize gives bytes per pixel for the format, e.g. 4 for CMYK. A pitch of 0 below means
  // rows are packed at width times that.
  const int channels = tjPixelSize[pixel_format];
  std::vector<uint8_t> px(size_t(w) * h * channels);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i * 7) % 251);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // ASSERT cannot be used in a function that returns a value, so a failed compression is only
  // recorded and the function carries on.
  EXPECT_EQ(tjCompress2(tj, px.data(), w, 0, h, pixel_format, &buf, &size, subsamp, 90, flags), 0) << tjGetErrorStr2(tj);
  // TurboJPEG allocated buf; it is copied out here and then released with tjFree, not delete.
  std::vector<uint8_t> out(buf, buf + size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

// Plain concatenation of text and bytes. The format tests below also use it to build short
// signature-only inputs for other formats.
std::vector<uint8_t> radiance(const std::string& header, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> v(header.begin(), header.end());
  v.insert(v.end(), data.begin(), data.end());
  return v;
}

// Replaces the data window of an encoded EXR.
void patch_exr_window(std::vector<uint8_t>& exr, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  // Attribute name and type name, each NUL-terminated. The explicit length 17 keeps the embedded
  // NULs in the string.
  const std::string key("dataWindow\0box2i\0", 17);
  auto it = std::search(exr.begin(), exr.end(), key.begin(), key.end());
  ASSERT_NE(it, exr.end());
  // Skips the four-byte attribute size to reach xMin, yMin, xMax and yMax, each an int32.
  size_t at = size_t(it - exr.begin()) + key.size() + 4;
  for (int32_t v : {x0, y0, x1, y1}) {
    // Written in host byte order.
    std::memcpy(exr.data() + at, &v, 4);
    at += 4;
  }
}

// ---- PNG ----

TEST(Png, NativeColourTypesAfterExpansion) {
  struct Case {
    const char* name;
    PngSpec spec;
    ColorType want;
  };
  // The interlaced sizes, 7x9 and 13x11, are not multiples of 8, so the partial blocks of the
  // interlace passes get exercised.
  const Case cases[] = {
      {"grey 8", {4, 3, PNG_COLOR_TYPE_GRAY, 8}, ColorType::L8},
      {"grey 1-bit widened to 8", {9, 2, PNG_COLOR_TYPE_GRAY, 1}, ColorType::L8},
      {"grey 4-bit", {5, 2, PNG_COLOR_TYPE_GRAY, 4}, ColorType::L8},
      {"grey with tRNS gains alpha", {4, 3, PNG_COLOR_TYPE_GRAY, 8, false, true}, ColorType::La8},
      {"grey-alpha 8", {4, 3, PNG_COLOR_TYPE_GRAY_ALPHA, 8}, ColorType::La8},
      {"rgb 8", {4, 3, PNG_COLOR_TYPE_RGB, 8}, ColorType::Rgb8},
      {"rgb with tRNS", {4, 3, PNG_COLOR_TYPE_RGB, 8, false, true}, ColorType::Rgba8},
      {"rgba 8", {4, 3, PNG_COLOR_TYPE_RGBA, 8}, ColorType::Rgba8},
      {"palette", {6, 2, PNG_COLOR_TYPE_PALETTE, 8}, ColorType::Rgb8},
      {"palette with tRNS", {6, 2, PNG_COLOR_TYPE_PALETTE, 8, false, true}, ColorType::Rgba8},
      {"grey 16", {4, 3, PNG_COLOR_TYPE_GRAY, 16}, ColorType::L16},
      {"grey-alpha 16", {4, 3, PNG_COLOR_TYPE_GRAY_ALPHA, 16}, ColorType::La16},
      {"rgb 16", {4, 3, PNG_COLOR_TYPE_RGB, 16}, ColorType::Rgb16},
      {"rgba 16 interlaced", {7, 9, PNG_COLOR_TYPE_RGBA, 16, true}, ColorType::Rgba16},
      {"rgb interlaced", {13, 11, PNG_COLOR_TYPE_RGB, 8, true}, ColorType::Rgb8},
  };
  // Besides colour and size, each case checks that the sample buffer is exactly pixels times bytes
  // per pixel. So 1- and 4-bit grey really came back widened to a byte per sample.
  for (const auto& c : cases) {
    const auto img = image::decode_png(make_png(c.spec), {});
    ASSERT_TRUE(img) << c.name << ": " << img.error();
    EXPECT_EQ(img->color, c.want) << c.name;
    EXPECT_EQ(img->width, c.spec.width) << c.name;
    EXPECT_EQ(img->height, c.spec.height) << c.name;
    EXPECT_EQ(img->bytes().size(), img->pixels() * image::bytes_per_pixel(c.want)) << c.name;
  }
}

TEST(Png, SampleValuesAndHostOrder) {
  // 16-bit samples come back as numbers, not as big-endian bytes.
  const auto img = image::decode_png(make_png({2, 1, PNG_COLOR_TYPE_GRAY, 16}), {});
  ASSERT_TRUE(img);
  const auto& s = img->as<uint16_t>();
  // Width 2 at 16 bits gives row bytes 0, 11, 22 and 33, which form two big-endian samples: 11,
  // and 22 * 256 + 33 = 5665.
  EXPECT_EQ(s[0], uint16_t((0 * 37 + 0) << 8 | (0 * 37 + 11)));
  EXPECT_EQ(s[1], uint16_t((22 & 0xff) << 8 | (33 & 0xff)));
  // 1-bit grey: set bits read as 255.
  const auto bits = image::decode_png(make_png({8, 1, PNG_COLOR_TYPE_GRAY, 1}), {});
  ASSERT_TRUE(bits);
  // First row byte is 0 (pattern y * 37 + i * 11 with y = i = 0): eight black pixels.
  EXPECT_EQ(bits->as<uint8_t>(), std::vector<uint8_t>(8, 0));
  // Palette entries expand to their colours and tRNS alphas.
  const auto pal = image::decode_png(make_png({2, 1, PNG_COLOR_TYPE_PALETTE, 8, false, true}), {});
  ASSERT_TRUE(pal);
  // Row bytes 0 and 11 & 3 = 3: entry 0 (alpha 0) and entry 3 (opaque).
  EXPECT_EQ(pal->as<uint8_t>(), (std::vector<uint8_t>{0, 0, 0, 0, 10, 20, 30, 255}));
}

// An image of colour type c whose sample i is i * step + offset (wrapping).
image::Image patterned(ColorType c, uint32_t w, uint32_t h, size_t step, size_t offset) {
  // Visiting the samples variant lets every element type, byte, 16-bit or float, get i * step +
  // offset converted to it. In byte types the value wraps modulo 256: step 4099 with offset 17
  // gives 17, then 4116, which is stored as 20.
  image::Image img = image::Image::blank(c, w, h);
  std::visit(
      [&](auto& v) {
        for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::decay_t<decltype(v[0])>>(i * step + offset);
      },
      img.samples);
  return img;
}

TEST(Png, EncodeRoundTripsEveryIntegerType) {
  for (ColorType c : {ColorType::L8, ColorType::La8, ColorType::Rgb8, ColorType::Rgba8, ColorType::L16, ColorType::La16,
                      ColorType::Rgb16, ColorType::Rgba16}) {
    // With step 4099, byte samples advance by 3 modulo 256 and 16-bit samples by 4099, so both the
    // high and low bytes vary.
    const image::Image img = patterned(c, 5, 3, 4099, 17);
    const auto png = image::encode_png(img);
    ASSERT_TRUE(png) << image::name(c);
    const auto back = image::decode_png(*png, {});
    ASSERT_TRUE(back) << image::name(c);
    EXPECT_TRUE(image::identical(img, *back)) << image::name(c);
  }
  // Float images and zero-width images are both refused by the PNG encoder.
  EXPECT_FALSE(image::encode_png(image::Image::from_rgb32f(1, 1, {0, 0, 0})));
  EXPECT_FALSE(image::encode_png(image::Image::blank(ColorType::Rgb8, 0, 3)));
}

TEST(Png, EncodingBandByBandGivesTheWholeImageBytes) {
  // Bands of one row, a few rows that do not divide the height, exactly the
  // height, more than the height and none asked for (taken as one row).
  for (ColorType c : {ColorType::L8, ColorType::Rgb8, ColorType::Rgba16}) {
    const image::Image img = patterned(c, 7, 10, 7919, 3);
    const auto whole = image::encode_png(img);
    ASSERT_TRUE(whole);
    // Encoding a PixelView over the same bytes must give the identical file to encoding the Image.
    const auto view = image::encode_png(image::PixelView{img.bytes(), img.width, img.height, img.color});
    ASSERT_TRUE(view);
    EXPECT_EQ(*view, *whole) << image::name(c);
    const size_t row_bytes = size_t(img.width) * image::bytes_per_pixel(c);
    // At height 10: band 1 gives ten bands, 3 gives 3, 3, 3 and 1, both 10 and 64 give a single
    // band of ten, and 0 acts as 1.
    for (uint32_t band : {1u, 3u, 10u, 64u, 0u}) {
      // Bands may be drawn on several threads at once.
      std::mutex asked_lock;
      std::vector<std::pair<uint32_t, uint32_t>> asked;
      // The callback copies source rows first..end into out, whose size must be the row count
      // times row_bytes, and records each request under the mutex.
      const auto rows = image::encode_png_rows(img.width, img.height, c, band, [&](uint32_t first, uint32_t end,
                                                                                     std::span<uint8_t> out) {
        ASSERT_EQ(out.size(), size_t(end - first) * row_bytes);
        std::memcpy(out.data(), img.bytes().data() + first * row_bytes, out.size());
        const std::lock_guard lock(asked_lock);
        asked.emplace_back(first, end);
      });
      ASSERT_TRUE(rows) << image::name(c) << " band " << band;
      EXPECT_EQ(*rows, *whole) << image::name(c) << " band " << band;
      // Each band once, all of one height but the last.
      std::sort(asked.begin(), asked.end());
      uint32_t next = 0;
      for (const auto& [first, end] : asked) {
        EXPECT_EQ(first, next);
        // Every band is max(band, 1) rows, except for a shorter final band ending at the height.
        EXPECT_TRUE(end - first == std::max(band, 1u) || (end == img.height && end - first < std::max(band, 1u)))
            << first << ".." << end;
        next = end;
      }
      EXPECT_EQ(next, img.height);
    }
  }
  // Refusals come before any row is asked for.
  bool asked = false;
  // Only records whether any band was requested; the refusals below must come before that.
  const auto fill = [&](uint32_t, uint32_t, std::span<uint8_t>) { asked = true; };
  EXPECT_FALSE(image::encode_png_rows(2, 2, ColorType::Rgb32F, 1, fill));
  EXPECT_FALSE(image::encode_png_rows(0, 2, ColorType::Rgb8, 1, fill));
  EXPECT_FALSE(image::encode_png_rows(2, 0, ColorType::Rgb8, 1, fill));
  EXPECT_FALSE(asked);
  // A 2x2 RGB8 view needs 12 bytes, so a buffer of 11 is one short and the encode is refused.
  const std::vector<uint8_t> short_buffer(11);
  EXPECT_FALSE(image::encode_png(image::PixelView{short_buffer, 2, 2, ColorType::Rgb8}));
}

TEST(Png, HeadersClaimingHugeImagesAreRefusedWithoutAllocating) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    image::Limits limits;
  };
  // Under the default limits, 100000 x 100000 at 3 bytes a pixel needs 3e10 bytes, and 30000 x
  // 30000 16-bit RGBA at 8 bytes a pixel needs 7.2e9. The last two cases fit in 128 MiB but break
  // the 16384 width or height limit.
  const Case cases[] = {
      {"100000 x 100000", png_header(100000, 100000), {}},
      {"16-bit RGBA beyond the allocation limit", png_header(30000, 30000, 6, 16), {}},
      {"wider than the width limit", png_header(20000, 1), {16384, 16384, 128 * kMiB}},
      {"taller than the height limit", png_header(1, 20000), {16384, 16384, 128 * kMiB}},
  };
  for (const auto& c : cases) {
    alloc_probe::reset();
    const auto r = image::decode_png(c.bytes, c.limits);
    ASSERT_FALSE(r) << c.name;
    // A peak under 4 MiB shows that no buffer sized from the claimed dimensions was made before
    // the refusal.
    EXPECT_LT(alloc_probe::largest.load(), 4 * kMiB) << c.name;
    EXPECT_FALSE(r.error().empty()) << c.name;
  }
  // 100000 * 100000 * 3 = 30000000000. As the message reports, 536870912 bytes is the allocation
  // limit of a default Limits.
  const auto r = image::decode_png(png_header(100000, 100000), {});
  EXPECT_EQ(r.error(), "decoding needs 30000000000 bytes, above the allocation limit of 536870912 bytes");
  // Limits are given as width, height, then allocation bytes. Here the width check refuses before
  // any byte count matters.
  const auto w = image::decode_png(png_header(20000, 1), {16384, 16384, 128 * kMiB});
  EXPECT_EQ(w.error(), "image dimensions 20000x1 exceed the decoder limit of 16384x16384");
}

TEST(Png, MalformedAndTruncated) {
  const auto good = make_png({16, 16, PNG_COLOR_TYPE_RGB, 8});
  // Cuts: empty; inside the signature; the signature alone; inside the IHDR data; 33 = 8 + the
  // 25-byte IHDR chunk, so the header with no data; half the file; and size minus 13, which loses
  // the 12-byte IEND and one byte before it.
  for (size_t cut : {size_t(0), size_t(4), size_t(8), size_t(20), size_t(33), good.size() / 2, good.size() - 13}) {
    const auto r = image::decode_png(std::span(good).first(cut), {});
    EXPECT_FALSE(r) << "cut at " << cut;
  }
  auto bad_crc = good;
  // 8 signature bytes + 4 length + 4 type + 13 data put the IHDR CRC at offsets 29 to 32.
  bad_crc[29] ^= 0xff;  // inside the IHDR CRC
  EXPECT_FALSE(image::decode_png(bad_crc, {}));
  // The CRC here is valid, so only the dimension check can refuse a zero width.
  auto zero_width = png_header(0, 5);
  EXPECT_FALSE(image::decode_png(zero_width, {}));
}

// ---- JPEG ----

TEST(Jpeg, ColourTypesAndDecoding) {
  struct Case {
    const char* name;
    int format, subsamp, flags;
    ColorType want;
  };
  // 33x17 is not a multiple of any MCU size, so the right and bottom edges hold partial blocks.
  // CMYK input is expected back as Rgb8.
  const Case cases[] = {
      {"rgb 4:2:0", TJPF_RGB, TJSAMP_420, 0, ColorType::Rgb8},
      {"rgb 4:4:4 progressive", TJPF_RGB, TJSAMP_444, TJFLAG_PROGRESSIVE, ColorType::Rgb8},
      {"grey", TJPF_GRAY, TJSAMP_GRAY, 0, ColorType::L8},
      {"cmyk", TJPF_CMYK, TJSAMP_444, 0, ColorType::Rgb8},
  };
  for (const auto& c : cases) {
    const auto img = image::decode_jpeg(make_jpeg(33, 17, c.format, c.subsamp, c.flags), {});
    ASSERT_TRUE(img) << c.name << ": " << img.error();
    EXPECT_EQ(img->color, c.want) << c.name;
    EXPECT_EQ(img->width, 33u);
    EXPECT_EQ(img->height, 17u);
  }
}

TEST(Jpeg, LibjpegBuffersShareTheAllocationLimit) {
  // 1024 x 1024 progressive 4:4:4: 3 MiB of pixels, about 6 MiB of coefficients.
  const auto progressive = make_jpeg(1024, 1024, TJPF_RGB, TJSAMP_444, TJFLAG_PROGRESSIVE);
  // The same progressive file decodes under an 8 MiB limit but not under 4 MiB, so libjpeg's own
  // buffers count against max_alloc.
  EXPECT_TRUE(image::decode_jpeg(progressive, {4096, 4096, 8 * kMiB}));
  const auto tight = image::decode_jpeg(progressive, {4096, 4096, 4 * kMiB});
  ASSERT_FALSE(tight);
  EXPECT_FALSE(tight.error().empty());
  // A baseline file needs no whole-image buffer.
  EXPECT_TRUE(image::decode_jpeg(make_jpeg(1024, 1024, TJPF_RGB, TJSAMP_444), {4096, 4096, 4 * kMiB}));
}

TEST(Jpeg, CmykWithoutInkIsWhite) {
  tjhandle tj = tjInitCompress();
  std::vector<uint8_t> px(16 * 16 * 4, 255);  // inverted (Adobe) CMYK: 255 means no ink
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  ASSERT_EQ(tjCompress2(tj, px.data(), 16, 0, 16, TJPF_CMYK, &buf, &size, TJSAMP_444, 95, 0), 0);
  const auto img = image::decode_jpeg(std::span<const uint8_t>(buf, size), {});
  tjFree(buf);
  tjDestroy(tj);
  ASSERT_TRUE(img);
  // Compression is lossy, so the check allows a small margin below 255.
  for (uint8_t v : img->as<uint8_t>()) EXPECT_GE(v, 250);
}

TEST(Jpeg, LimitsTruncationAndGarbage) {
  const auto good = make_jpeg(64, 48, TJPF_RGB, TJSAMP_420);
  alloc_probe::reset();
  // Width 64 exceeds 32 even though the height is within 1000.
  const auto small = image::decode_jpeg(good, {32, 1000, 128 * kMiB});
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error(), "image dimensions 64x48 exceed the decoder limit of 32x1000");
  // An allocation limit of 1000 bytes is below the 64 * 48 * 3 = 9216 bytes of pixels.
  EXPECT_FALSE(image::decode_jpeg(good, {1000, 1000, 1000}));
  // A JPEG whose frame header claims 65000 x 65000.
  auto huge = good;
  // i + 8 < size keeps all four patched bytes inside the buffer.
  for (size_t i = 0; i + 8 < huge.size(); ++i) {
    // First SOF0 (baseline) or SOF2 (progressive) marker. After FF Cx come a two-byte length and a
    // precision byte, so bytes i+5..i+6 hold the height and i+7..i+8 the width, both big-endian.
    if (huge[i] == 0xff && (huge[i + 1] == 0xc0 || huge[i + 1] == 0xc2)) {
      huge[i + 5] = 0xfd;
      huge[i + 6] = 0xe8;
      huge[i + 7] = 0xfd;
      huge[i + 8] = 0xe8;
      break;
    }
  }
  alloc_probe::reset();
  EXPECT_FALSE(image::decode_jpeg(huge, {}));
  EXPECT_LT(alloc_probe::largest.load(), 4 * kMiB);
  // Cut in the headers or in the entropy data alike (jpeg_damage_test holds the whole table).
  for (size_t cut : {size_t(0), size_t(2), size_t(100), good.size() / 2, good.size() - 1})
    EXPECT_FALSE(image::decode_jpeg(std::span(good).first(cut), {})) << "cut at " << cut;
  // The SOI marker followed by FF 00, which is not a valid marker, then junk.
  const std::vector<uint8_t> garbage = {0xff, 0xd8, 0xff, 0x00, 1, 2, 3};
  EXPECT_FALSE(image::decode_jpeg(garbage, {}));
}

// ---- OpenEXR ----

TEST(Exr, RoundTripAndAlpha) {
  // The values include a negative, 1e10 and a fraction. Exact equality after the round trip shows
  // the channels are kept as 32-bit floats.
  const std::vector<float> rgb = {0.0f, 1.5f, -2.0f, 1e10f, 0.125f, 3.0f};
  const auto a = image::decode_exr(*image::encode_exr(image::Image::from_rgb32f(2, 1, rgb)), {});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->color, ColorType::Rgb32F);
  EXPECT_EQ(a->as<float>(), rgb);
  const std::vector<float> rgba = {0.1f, 0.2f, 0.3f, 0.5f};
  const auto b = image::decode_exr(*image::encode_exr(image::Image::from_rgba32f(1, 1, rgba)), {});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->color, ColorType::Rgba32F);
  EXPECT_EQ(b->as<float>(), rgba);
  // The EXR encoder takes only float images.
  EXPECT_FALSE(image::encode_exr(image::Image::blank(ColorType::Rgb8, 1, 1)));
}

TEST(Exr, HostileHeadersAreRefusedBeforeTheLibraryReads) {
  const auto good = *image::encode_exr(image::Image::from_rgb32f(4, 4, std::vector<float>(48, 0.5f)));
  struct Case {
    const char* name;
    std::array<int32_t, 4> window;
    std::string message;
  };
  // In the second case xMax - xMin + 1 = 4000000001, beyond int32, yet it must still be reported
  // as a byte need. In the third, max is below min on both axes.
  const Case cases[] = {
      {"100000 x 100000", {0, 0, 99999, 99999}, "decoding needs"},
      {"negative origin, huge extent", {-2000000000, -2000000000, 2000000000, 2000000000}, "decoding needs"},
      {"empty window", {5, 5, 4, 4}, "OpenEXR data window is empty"},
  };
  for (const auto& c : cases) {
    auto bytes = good;
    patch_exr_window(bytes, c.window[0], c.window[1], c.window[2], c.window[3]);
    alloc_probe::reset();
    const auto r = image::decode_exr(bytes, {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.message)) << c.name << ": " << r.error();
    EXPECT_LT(alloc_probe::largest.load(), 4 * kMiB) << c.name;
  }
  // Cuts inside the magic, right after magic and version, inside the header, and in the pixel
  // data.
  for (size_t cut : {size_t(3), size_t(8), size_t(40), good.size() / 2, good.size() - 1}) {
    EXPECT_FALSE(image::decode_exr(std::span(good).first(cut), {})) << cut;
  }
  auto deep = good;
  // The version field is four little-endian bytes from offset 4, so bit 3 of byte 5 is the flag
  // 0x800.
  deep[5] |= 0x08;  // version flag 0x800: deep data
  const auto d = image::decode_exr(deep, {});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "deep OpenEXR images are not supported");
}

// ---- Radiance HDR ----

TEST(Radiance, ScanlineForms) {
  const std::string head = "#?RADIANCE\n# a comment\nFORMAT=32-bit_rle_rgbe\nEXPOSURE=1.0\n\n";
  // Flat: two pixels.
  const auto flat = image::decode_radiance(radiance(head + "-Y 1 +X 2\n", {128, 64, 0, 129, 0, 0, 0, 0}), {});
  ASSERT_TRUE(flat) << flat.error();
  EXPECT_EQ(flat->as<float>(), (std::vector<float>{1.0f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f}));
  // Old run-length: a pixel then (1, 1, 1, 3) repeats it three times.
  const auto old = image::decode_radiance(radiance(head + "-Y 1 +X 4\n", {64, 64, 64, 129, 1, 1, 1, 3}), {});
  ASSERT_TRUE(old) << old.error();
  EXPECT_EQ(old->as<float>(), std::vector<float>(12, 0.5f));
  // Adaptive run-length, width 8: each component as one run of 8.
  std::vector<uint8_t> rle = {2, 2, 0, 8};
  for (uint8_t v : {128, 0, 32, 129}) rle.insert(rle.end(), {136, v});
  const auto adaptive = image::decode_radiance(radiance(head + "-Y 1 +X 8\n", rle), {});
  ASSERT_TRUE(adaptive) << adaptive.error();
  // Blue is 32 * 2^-7 = 0.25.
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(adaptive->as<float>()[i * 3], 1.0f);
    EXPECT_EQ(adaptive->as<float>()[i * 3 + 1], 0.0f);
    EXPECT_EQ(adaptive->as<float>()[i * 3 + 2], 0.25f);
  }
  // Literal spans in the adaptive form.
  std::vector<uint8_t> lit = {2, 2, 0, 8};
  for (int c = 0; c < 4; ++c) {
    // A count byte of 8, at most 128, means eight literal bytes follow. Channel c of pixel i is
    // 16i, and each exponent is 129.
    lit.push_back(8);
    for (int i = 0; i < 8; ++i) lit.push_back(c == 3 ? 129 : uint8_t(i * 16));
  }
  const auto literal = image::decode_radiance(radiance(head + "-Y 1 +X 8\n", lit), {});
  ASSERT_TRUE(literal) << literal.error();
  // Index 3 is red of pixel 1: 16 * 2^-7 = 0.125.
  EXPECT_EQ(literal->as<float>()[3], 16.0f / 128.0f);
}

TEST(Radiance, MalformedInputs) {
  const std::string head = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n";
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  // zero_count has a literal count of 0. long_run is a run of 200 - 128 = 72 in an 8-wide line.
  // wrong_width announces 9 while the resolution line says 8.
  std::vector<uint8_t> zero_count = {2, 2, 0, 8, 0};
  std::vector<uint8_t> long_run = {2, 2, 0, 8, 200, 1};
  std::vector<uint8_t> wrong_width = {2, 2, 0, 9};
  // "repeat with nothing before" opens a line with an old-style repeat but no pixel to copy. The
  // last case's byte count equals 100000² * 12 + 100000 * 4.
  const Case cases[] = {
      {"no magic", radiance("P6\n", {}), "not a Radiance HDR file"},
      {"xyze", radiance("#?RADIANCE\nFORMAT=32-bit_rle_xyze\n\n-Y 1 +X 1\n", {0, 0, 0, 0}),
       "unsupported Radiance HDR pixel format 32-bit_rle_xyze"},
      {"header never ends", radiance("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n", {}), "truncated Radiance HDR header"},
      {"flipped orientation", radiance(head + "+Y 1 +X 1\n", {0, 0, 0, 0}),
       "unsupported or malformed Radiance HDR resolution line"},
      {"junk size", radiance(head + "-Y 1x +X 1\n", {0, 0, 0, 0}), "unsupported or malformed Radiance HDR resolution line"},
      {"truncated flat data", radiance(head + "-Y 2 +X 2\n", {1, 2, 3, 4}), "corrupt or truncated Radiance HDR scan line 0"},
      {"zero-length literal", radiance(head + "-Y 1 +X 8\n", zero_count), "corrupt or truncated Radiance HDR scan line 0"},
      {"run past the line", radiance(head + "-Y 1 +X 8\n", long_run), "corrupt or truncated Radiance HDR scan line 0"},
      {"line width mismatch", radiance(head + "-Y 1 +X 8\n", wrong_width), "corrupt or truncated Radiance HDR scan line 0"},
      {"repeat with nothing before", radiance(head + "-Y 1 +X 2\n", {1, 1, 1, 5, 0, 0, 0, 0}),
       "corrupt or truncated Radiance HDR scan line 0"},
      {"100000 x 100000", radiance(head + "-Y 100000 +X 100000\n", {}), "decoding needs 120000400000 bytes"},
  };
  for (const auto& c : cases) {
    alloc_probe::reset();
    const auto r = image::decode_radiance(c.bytes, {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.message)) << c.name << ": " << r.error();
    // The same under-4-MiB peak bound as the PNG and EXR refusals: nothing is sized from the
    // claimed resolution.
    EXPECT_LT(alloc_probe::largest.load(), 4 * kMiB) << c.name;
  }
}

// ---- format detection ----

TEST(Formats, GuessAndExtension) {
  struct Case {
    std::vector<uint8_t> bytes;
    image::Format want;
  };
  // Only leading signature bytes are given. GIF, WebP and BMP are recognised here even though
  // decode refuses them.
  const Case cases[] = {
      {png_header(1, 1), image::Format::Png},
      {{0xff, 0xd8, 0xff, 0xe0}, image::Format::Jpeg},
      {{0x76, 0x2f, 0x31, 0x01, 2, 0}, image::Format::OpenExr},
      {radiance("#?RADIANCE\n", {}), image::Format::Radiance},
      {radiance("#?RGBE\n", {}), image::Format::Radiance},
      {radiance("GIF89a", {}), image::Format::Gif},
      {radiance("RIFF1234WEBPVP8 ", {}), image::Format::WebP},
      {{'B', 'M', 0}, image::Format::Bmp},
      {{1, 2, 3}, image::Format::Unknown},
      {{}, image::Format::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(image::guess_format(c.bytes), c.want);
  // Extension matching ignores case and any directory part.
  EXPECT_EQ(image::format_from_extension("a/b.JPEG"), image::Format::Jpeg);
  EXPECT_EQ(image::format_from_extension("b.Exr"), image::Format::OpenExr);
  // Unsupported extensions, and names that are only an extension or lack the dot, give no format.
  EXPECT_FALSE(image::format_from_extension("c.gif"));
  EXPECT_FALSE(image::format_from_extension(".png"));
  EXPECT_FALSE(image::format_from_extension("png"));
  // decode tells a recognised but unsupported format apart from bytes it cannot identify at all.
  const auto gif = image::decode(radiance("GIF89a....", {}), {});
  ASSERT_FALSE(gif);
  EXPECT_EQ(gif.error(), "the image format GIF is not supported");
  EXPECT_EQ(image::decode(std::vector<uint8_t>{1, 2, 3}, {}).error(), "the image format could not be determined");
}

TEST(Conversions, ToRgba8EqualsThePlainPixelLoopForEveryByteType) {
  // Grey replicated, missing alpha opaque: checked pixel by pixel on random
  // samples at sizes of one pixel, one row, one column and odd frames.
  std::mt19937 rng(9);
  // 5 and 6 pixels sit at the edge of the four-pixel blocks with their wider load.
  const std::array<uint32_t, 2> sizes[] = {{1, 1}, {5, 1}, {6, 1}, {13, 1}, {1, 17}, {131, 67}};
  for (const ColorType type : {ColorType::L8, ColorType::La8, ColorType::Rgb8, ColorType::Rgba8}) {
    for (const auto [w, h] : sizes) {
      image::Image img = image::Image::blank(type, w, h);
      for (uint8_t& v : img.as<uint8_t>()) v = uint8_t(rng());
      const auto& s = img.as<uint8_t>();
      const uint32_t ch = image::channel_count(type);
      std::vector<uint8_t> want;
      for (size_t i = 0; i < img.pixels(); ++i) {
        const uint8_t* p = s.data() + i * ch;
        // Reference conversion: a grey value is copied to r, g and b; alpha comes from channel 2
        // of La8 or channel 4 of Rgba8, and is 255 otherwise.
        const uint8_t r = p[0], g = ch >= 3 ? p[1] : p[0], b = ch >= 3 ? p[2] : p[0];
        const uint8_t a = ch == 2 ? p[1] : ch == 4 ? p[3] : 255;
        want.insert(want.end(), {r, g, b, a});
      }
      const image::RgbaImage out = image::to_rgba8(img);
      EXPECT_EQ(out.width, w);
      EXPECT_EQ(out.height, h);
      // ASSERT stops at the first mismatching type and size, so one fault is not reported hundreds
      // of times.
      ASSERT_EQ(out.data, want) << int(type) << " " << w << "x" << h;
    }
  }
}

TEST(Conversions, ToRgba8AndToRgb32f) {
  image::Image la = image::Image::blank(ColorType::La8, 2, 1);
  la.as<uint8_t>() = {10, 20, 30, 40};
  // La8 pixel (10, 20) becomes 10, 10, 10, 20.
  EXPECT_EQ(image::to_rgba8(la).data, (std::vector<uint8_t>{10, 10, 10, 20, 30, 30, 30, 40}));
  image::Image l = image::Image::blank(ColorType::L8, 1, 1);
  l.as<uint8_t>() = {77};
  EXPECT_EQ(image::to_rgba8(l).data, (std::vector<uint8_t>{77, 77, 77, 255}));
  // to_rgba8 gives empty data for 16-bit types instead of converting them.
  EXPECT_EQ(image::to_rgba8(image::Image::blank(ColorType::Rgb16, 1, 1)).data.size(), 0u);
  image::Image rgb16 = image::Image::blank(ColorType::Rgba16, 1, 1);
  rgb16.as<uint16_t>() = {65535, 0, 32768, 1};
  // to_rgb32f divides 16-bit samples by 65535 and drops alpha, so four samples give three floats.
  EXPECT_EQ(image::to_rgb32f(rgb16), (std::vector<float>{1.0f, 0.0f, 32768.0f / 65535.0f}));
}

// ---- mutation fuzz ----

TEST(Fuzz, MutatedFilesNeverCrashOrAllocateBeyondTheirLimits) {
  // One seed per decoder path: PNG RGB, interlaced palette with tRNS, 16-bit RGBA, baseline and
  // progressive JPEG, float EXR, and a three-line adaptive Radiance file added below.
  std::vector<std::vector<uint8_t>> seeds = {
      make_png({24, 20, PNG_COLOR_TYPE_RGB, 8}),
      make_png({17, 9, PNG_COLOR_TYPE_PALETTE, 8, true, true}),
      make_png({12, 12, PNG_COLOR_TYPE_RGBA, 16}),
      make_jpeg(40, 24, TJPF_RGB, TJSAMP_420),
      make_jpeg(16, 16, TJPF_RGB, TJSAMP_444, TJFLAG_PROGRESSIVE),
      *image::encode_exr(image::Image::from_rgba32f(9, 7, std::vector<float>(9 * 7 * 4, 0.75f))),
  };
  {
    std::vector<uint8_t> rle = {2, 2, 0, 8};
    for (uint8_t v : {128, 0, 32, 129}) rle.insert(rle.end(), {136, v});
    std::vector<uint8_t> rows;
    for (int i = 0; i < 3; ++i) rows.insert(rows.end(), rle.begin(), rle.end());
    seeds.push_back(radiance("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 3 +X 8\n", rows));
  }
  // Tighter limits than the defaults, with a 64 MiB allocation bound.
  const image::Limits limits{4096, 4096, 64 * kMiB};
  // A fixed seed makes a failing mutant reproducible.
  std::mt19937 rng(20240611);
  size_t decoded = 0;
  for (const auto& seed : seeds) {
    // Each seed must decode unmutated, so a refusal in the loop comes from the mutation.
    ASSERT_TRUE(image::decode(seed, limits)) << "seed must decode";
    for (int round = 0; round < 400; ++round) {
      std::vector<uint8_t> m = seed;
      // Each round starts from a fresh copy of the seed, so m is never empty when the mutations
      // index it.
      switch (rng() % 4) {
        case 0:  // flip a few bytes
          // XOR with 1..255 always changes the chosen byte.
          for (int k = 0, n = 1 + int(rng() % 8); k < n; ++k) m[rng() % m.size()] ^= uint8_t(1 + rng() % 255);
          break;
        case 1:  // truncate
          // May truncate all the way down to zero bytes.
          m.resize(rng() % m.size());
          break;
        case 2: {  // overwrite a run with extreme bytes
          const size_t at = rng() % m.size();
          for (size_t k = at; k < std::min(m.size(), at + 4); ++k) m[k] = (rng() & 1) ? 0xff : 0x00;
          break;
        }
        default: {  // insert random bytes
          const size_t at = rng() % m.size();
          std::vector<uint8_t> junk(1 + rng() % 16);
          for (auto& b : junk) b = uint8_t(rng());
          m.insert(m.begin() + std::ptrdiff_t(at), junk.begin(), junk.end());
          break;
        }
      }
      alloc_probe::reset();
      const auto r = image::decode(m, limits);
      decoded += r.has_value();
      // The bound allows a peak of up to twice max_alloc, not max_alloc itself. The general input
      // decoder's result is discarded: it only has to return.
      EXPECT_LE(alloc_probe::largest.load(), 2 * limits.max_alloc);
      (void)general::input::decode(m);
    }
  }
  // At least one mutant must still decode, so the loop reaches full decoding and not only early
  // refusals.
  EXPECT_GT(decoded, 0u);
}

}  // namespace

// The PNG writer and its deflate encoder: every stream inflates (zlib) to its
// input, every file decodes (libpng) to the pixels written, and the bytes do
// not depend on the number of threads or on how the rows were drawn.
#include <functional>

#include <gtest/gtest.h>
#include "threads.hpp"
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "image/codec.hpp"
#include "image/deflate.hpp"
#include "image/image.hpp"

namespace {

using quorvex::image::ColorType;
namespace image = quorvex::image;
namespace deflate = quorvex::image::deflate;

// Raw deflate data inflated by zlib; nothing when zlib refuses it or finds
// bytes after the final block.
std::optional<std::vector<uint8_t>> inflate_raw(const std::vector<uint8_t>& data, size_t expect) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  std::vector<uint8_t> out(expect + 64);
  z.next_in = const_cast<uint8_t*>(data.data());
  z.avail_in = uInt(data.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  const int rc = inflate(&z, Z_FINISH);
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  out.resize(z.total_out);
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

// The zlib stream of a PNG (its IDAT chunks joined) inflated by zlib, which
// checks the stream's Adler-32 (libpng's reader does not insist on it).
std::optional<std::vector<uint8_t>> inflate_idat(const std::vector<uint8_t>& png, size_t expect) {
  std::vector<uint8_t> stream;
  for (size_t at = 8; at + 12 <= png.size();) {
    const size_t n = size_t(png[at]) << 24 | size_t(png[at + 1]) << 16 | size_t(png[at + 2]) << 8 | png[at + 3];
    if (std::memcmp(png.data() + at + 4, "IDAT", 4) == 0)
      stream.insert(stream.end(), png.begin() + std::ptrdiff_t(at + 8), png.begin() + std::ptrdiff_t(at + 8 + n));
    at += 12 + n;
  }
  std::vector<uint8_t> out(expect + 1);
  uLongf size = uLongf(out.size());
  if (uncompress(out.data(), &size, stream.data(), uLong(stream.size())) != Z_OK) return std::nullopt;
  out.resize(size);
  return out;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed, int alphabet = 256) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng() % unsigned(alphabet));
  return v;
}

// Inputs with what filtered rows hold: long zero runs (beyond one match and
// beyond the window), short repeats, a repeat exactly one window back, noise,
// and the sizes around the minimum match.
std::vector<std::pair<std::string, std::vector<uint8_t>>> deflate_cases() {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
  cases.emplace_back("empty", std::vector<uint8_t>{});
  cases.emplace_back("one byte", std::vector<uint8_t>{7});
  cases.emplace_back("three equal bytes", std::vector<uint8_t>(3, 9));
  cases.emplace_back("four equal bytes", std::vector<uint8_t>(4, 9));
  cases.emplace_back("five equal bytes", std::vector<uint8_t>(5, 9));
  cases.emplace_back("zeros past the window", std::vector<uint8_t>(100000, 0));
  cases.emplace_back("noise", random_bytes(70000, 1));
  cases.emplace_back("small alphabet", random_bytes(50000, 2, 3));
  std::vector<uint8_t> periodic(60000);
  for (size_t i = 0; i < periodic.size(); ++i) periodic[i] = uint8_t((i % 3 == 0 ? 30 : 0) + (i / 997) % 5);
  cases.emplace_back("pixel period", periodic);
  // A block of noise seen again exactly one window (32768 bytes) later, and
  // one byte beyond the window: zeros between, which hash elsewhere.
  for (size_t gap : {32768u, 32769u}) {
    const std::vector<uint8_t> head = random_bytes(300, 3);
    std::vector<uint8_t> far(gap + 300, 0);
    std::copy(head.begin(), head.end(), far.begin());
    std::copy(head.begin(), head.end(), far.begin() + std::ptrdiff_t(gap));
    cases.emplace_back("repeat " + std::to_string(gap) + " back", far);
  }
  // Counts that grow like the Fibonacci numbers: an unlimited Huffman code
  // would be deeper than 15 bits.
  std::vector<uint8_t> skewed;
  uint32_t a = 1, b = 1;
  for (int s = 0; s < 24; ++s) {
    for (uint32_t k = 0; k < a; ++k) skewed.push_back(uint8_t(s * 7 + 1));
    const uint32_t c = a + b;
    a = b;
    b = c;
  }
  std::shuffle(skewed.begin(), skewed.end(), std::mt19937(5));
  cases.emplace_back("skewed counts", skewed);
  return cases;
}

TEST(Deflate, EveryPieceInflatesToItsInput) {
  for (const auto& [name, input] : deflate_cases()) {
    std::vector<uint8_t> out;
    deflate::compress_piece(input, true, out);
    const auto back = inflate_raw(out, input.size());
    ASSERT_TRUE(back) << name;
    EXPECT_EQ(*back, input) << name;
    if (input.size() > 1000) {
      EXPECT_LT(out.size(), input.size() + input.size() / 50 + 64) << name;
    }
  }
}

TEST(Deflate, PiecesJoinByConcatenation) {
  // Pieces made apart (and appended after earlier bytes in the buffer) form
  // one stream: every piece but the last ends byte-aligned and not final.
  const auto cases = deflate_cases();
  std::vector<uint8_t> joined, stream;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& input = cases[i].second;
    joined.insert(joined.end(), input.begin(), input.end());
    std::vector<uint8_t> piece(3, 0xAB);
    deflate::compress_piece(input, i + 1 == cases.size(), piece);
    ASSERT_EQ(std::vector<uint8_t>(piece.begin(), piece.begin() + 3), std::vector<uint8_t>(3, 0xAB));
    stream.insert(stream.end(), piece.begin() + 3, piece.end());
  }
  const auto back = inflate_raw(stream, joined.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, joined);
}

TEST(Deflate, CodeLengthsAreCompleteWithinTheLimit) {
  struct Case {
    std::string name;
    std::vector<uint32_t> counts;
    int limit;
    std::vector<uint8_t> want;  // empty: only the limit and completeness are checked
  };
  std::vector<uint32_t> fib(30);
  fib[0] = fib[1] = 1;
  for (size_t i = 2; i < fib.size(); ++i) fib[i] = fib[i - 1] + fib[i - 2];
  const std::vector<Case> cases = {
      {"textbook", {1, 1, 2, 4}, 15, {3, 3, 2, 1}},
      {"equal counts", {5, 5, 5, 5}, 15, {2, 2, 2, 2}},
      {"unused symbols keep no code", {0, 3, 0, 1, 1, 0}, 15, {0, 1, 0, 2, 2, 0}},
      {"one symbol gets a partner", {0, 0, 9, 0}, 15, {1, 0, 1, 0}},
      {"no symbol", {0, 0, 0}, 15, {1, 1, 0}},
      {"fibonacci at 15", fib, 15, {}},
      {"fibonacci at 7", std::vector<uint32_t>(fib.begin(), fib.begin() + 19), 7, {}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> lens(c.counts.size(), 99);
    deflate::code_lengths(c.counts.data(), int(c.counts.size()), c.limit, lens.data());
    if (!c.want.empty()) {
      EXPECT_EQ(lens, c.want) << c.name;
    }
    // "no symbol" and "one symbol" give two codes of one bit: a complete code.
    uint64_t kraft = 0;
    for (size_t i = 0; i < lens.size(); ++i) {
      EXPECT_LE(lens[i], c.limit) << c.name;
      if (c.counts[i] != 0) {
        EXPECT_GT(lens[i], 0) << c.name << " symbol " << i;
      }
      if (lens[i]) kraft += uint64_t(1) << (c.limit - lens[i]);
    }
    EXPECT_EQ(kraft, uint64_t(1) << c.limit) << c.name;
  }
}

TEST(Deflate, AdlerSumsAgreeWithZlib) {
  // Lengths about the 16-byte blocks and the 5552-byte runs, from several
  // starting sums, bytes of every value (all 255 is the largest sum).
  const auto noise = random_bytes(40000, 9);
  const std::vector<uint8_t> full(40000, 255);
  for (const auto* data : {&noise, &full})
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 5551u, 5552u, 5553u, 5568u, 11104u, 39999u})
      for (uint32_t start : {1u, 0xFFF00010u, 0x0001FFF0u}) {
        const std::span<const uint8_t> bytes(data->data() + 1, n);  // off the vector's alignment
        const auto want = uint32_t(adler32(start, bytes.data(), uInt(n)));
        EXPECT_EQ(deflate::adler32(start, bytes), want) << n << " from " << start;
        EXPECT_EQ(deflate::adler32_plain(start, bytes), want) << n << " from " << start;
      }
  const std::vector<uint8_t> zeros(70000, 0);
  for (size_t n : {0u, 1u, 65520u, 65521u, 70000u})
    for (uint32_t start : {1u, 0xFFF0FFF0u})
      EXPECT_EQ(deflate::adler32_zeros(start, n), uint32_t(adler32(start, zeros.data(), uInt(n)))) << n;
}

// An image of colour type c with flat areas, repeated rows and noise.
image::Image picture(ColorType c, uint32_t w, uint32_t h, uint32_t seed) {
  image::Image img = image::Image::blank(c, w, h);
  std::mt19937 rng(seed);
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v[0])>;
        const size_t row = v.size() / h;
        for (uint32_t y = 0; y < h; ++y)
          for (size_t i = 0; i < row; ++i) {
            T s;
            if (y % 7 == 3 && y > 0) s = v[(y - 1) * row + i];  // the row above again
            else if ((i / 40 + y / 9) % 3 == 0) s = T(rng());   // noise
            else s = T(30 + (i % 3) * 11 + y / 50);            // flat colour
            v[y * row + i] = s;
          }
      },
      img.samples);
  return img;
}

TEST(PngWriter, FilesDecodeToThePixelsWritten) {
  struct Case {
    ColorType color;
    uint32_t w, h;
  };
  const Case cases[] = {
      {ColorType::Rgb8, 1280, 800},  // many pieces
      {ColorType::Rgb8, 1, 1},      {ColorType::Rgb8, 1, 5000},   {ColorType::Rgb8, 70000, 2},
      {ColorType::L8, 333, 257},    {ColorType::La8, 17, 4099},   {ColorType::Rgba8, 640, 97},
      {ColorType::L16, 300, 300},   {ColorType::La16, 31, 1000},  {ColorType::Rgb16, 129, 513},
      {ColorType::Rgba16, 200, 333},
  };
  for (const Case& c : cases) {
    const image::Image img = picture(c.color, c.w, c.h, c.w ^ c.h);
    const auto png = image::encode_png(img);
    ASSERT_TRUE(png) << image::name(c.color) << " " << c.w << "x" << c.h;
    const auto back = image::decode_png(*png, {});
    ASSERT_TRUE(back) << image::name(c.color) << " " << c.w << "x" << c.h << ": " << back.error();
    EXPECT_TRUE(image::identical(img, *back)) << image::name(c.color) << " " << c.w << "x" << c.h;
    // The stream's own checksum holds: one filter byte per row, then the row.
    const size_t row_bytes = size_t(c.w) * image::bytes_per_pixel(c.color);
    const auto filtered = inflate_idat(*png, c.h * (row_bytes + 1));
    ASSERT_TRUE(filtered) << image::name(c.color) << " " << c.w << "x" << c.h;
    EXPECT_EQ(filtered->size(), c.h * (row_bytes + 1));
  }
}

TEST(PngWriter, BytesDoNotDependOnThreadsOrBands) {
  const image::Image img = picture(ColorType::Rgb8, 1280, 800, 11);
  const size_t row_bytes = 1280 * 3;
  const auto fill = [&](uint32_t first, uint32_t end, std::span<uint8_t> out) {
    std::memcpy(out.data(), img.bytes().data() + first * row_bytes, size_t(end - first) * row_bytes);
  };
  std::vector<std::vector<uint8_t>> made;
  for (int threads : {1, 3, 16}) {
    ::quorvex::threads::Cap arena{int(threads)};
    std::invoke([&] {
      made.push_back(*image::encode_png(img));
      for (uint32_t band : {image::band_rows(1280), 1u, 7u, 800u})
        made.push_back(*image::encode_png_rows(1280, 800, ColorType::Rgb8, band, fill));
    });
  }
  for (size_t i = 1; i < made.size(); ++i) EXPECT_EQ(made[i], made[0]) << i;
}

TEST(PngWriter, DamagedFilesStillFailToDecode) {
  // The writer's checksums are real: a flipped byte in the pixel data, in its
  // chunk's checksum or in the stream's trailer is refused by the decoder.
  const image::Image img = picture(ColorType::Rgb8, 300, 200, 3);
  const auto png = image::encode_png(img);
  ASSERT_TRUE(png);
  ASSERT_TRUE(image::decode_png(*png, {}));
  const size_t first_idat = 8 + 25;  // after the signature and IHDR
  ASSERT_EQ(std::string(png->begin() + first_idat + 4, png->begin() + first_idat + 8), "IDAT");
  const size_t iend = png->size() - 12, trailer = iend - 8;  // the last IDAT holds the Adler-32 alone
  for (size_t at : {first_idat + 20, first_idat + 8 + 1, trailer, trailer + 4}) {
    std::vector<uint8_t> damaged = *png;
    damaged[at] ^= 0x10;
    EXPECT_FALSE(image::decode_png(damaged, {})) << "byte " << at;
  }
}

}  // namespace

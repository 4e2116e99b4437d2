#pragma once
// Test support: PNG files written with libpng directly, for the layouts the
// system's own encoder never writes (palettes, low bit depths, transparency
// chunks, interlacing) and for files whose bytes must come from one fixed
// libpng setting; and a temporary-directory fixture that writes PNG files
// with the system's encoder.
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files.hpp"
#include "image/codec.hpp"
#include "image/image.hpp"

namespace quorvex::testing {

struct LibpngLayout {
  uint32_t width = 0, height = 0;
  int bit_depth = 8;
  int color_type = PNG_COLOR_TYPE_RGB;
  bool interlace = false;
  int compression_level = -1;  // negative: libpng's default
  int filter = -1;             // negative: libpng's choice; else a PNG_FILTER_* value
};

// Bytes of one packed row of the layout.
inline size_t libpng_row_bytes(const LibpngLayout& l) {
  int channels = 1;
  if (l.color_type == PNG_COLOR_TYPE_RGB) channels = 3;
  if (l.color_type == PNG_COLOR_TYPE_RGBA) channels = 4;
  if (l.color_type == PNG_COLOR_TYPE_GRAY_ALPHA) channels = 2;
  return (size_t(l.width) * channels * l.bit_depth + 7) / 8;
}

// Writes `rows` (height packed rows, one after the other) as a PNG of the
// layout. `chunks` may set the chunks that go before the image data
// (palette, transparency) on libpng's structures. Empty, with a test
// failure added, when libpng refuses.
inline std::vector<uint8_t> libpng_write(const LibpngLayout& l, std::span<const uint8_t> rows,
                                         const std::function<void(png_structp, png_infop)>& chunks = {}) {
  std::vector<uint8_t> out;
  std::vector<png_bytep> row_pointers;
  const size_t row_bytes = libpng_row_bytes(l);
  if (rows.size() < size_t(l.height) * row_bytes) {
    ADD_FAILURE() << "fewer row bytes than the PNG layout needs";
    return {};
  }
  for (uint32_t y = 0; y < l.height; ++y) row_pointers.push_back(const_cast<png_bytep>(rows.data() + y * row_bytes));
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng failed to write the test image";
    return {};
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, png_size_t n) {
        auto* v = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        v->insert(v->end(), d, d + n);
      },
      nullptr);
  png_set_IHDR(png, info, l.width, l.height, l.bit_depth, l.color_type,
               l.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (l.compression_level >= 0) png_set_compression_level(png, l.compression_level);
  if (l.filter >= 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, l.filter);
  if (chunks) chunks(png, info);
  png_write_info(png, info);
  const int passes = png_set_interlace_handling(png);
  for (int p = 0; p < passes; ++p) png_write_rows(png, row_pointers.data(), l.height);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A fresh temporary directory for each test, with a writer of PNG files.
class PngFilesTest : public TempDirTest {
 protected:
  // Encodes `img` with the system's encoder into dir / name.
  fs::path png(const std::string& name, const image::Image& img) {
    auto bytes = image::encode_png(img);
    EXPECT_TRUE(bytes.has_value());
    return write(name, bytes ? *bytes : std::vector<uint8_t>{});
  }
};

}  // namespace quorvex::testing

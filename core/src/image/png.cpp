// PNG through libpng. libpng reports errors by longjmp: every object that must
// be released lives in a state struct owned by the caller, and the functions
// holding setjmp keep no locals with destructors, so a jump skips nothing.
#include <png.h>

#include <algorithm>
#include <optional>
#include <csetjmp>
#include <cstring>
#include <atomic>
#include <memory>
#include <stdexcept>

#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include "image/codec.hpp"

namespace quorvex::image {

namespace {

constexpr size_t kMessageSize = 256;
// Largest ancillary chunk libpng may allocate (text, ICC profiles, ...).
constexpr png_alloc_size_t kMaxChunkBytes = 8u << 20;

void store_message(char* dst, png_const_charp msg) {
  std::strncpy(dst, msg ? msg : "unknown libpng error", kMessageSize - 1);
  dst[kMessageSize - 1] = '\0';
}

void on_error(png_structp png, png_const_charp msg) {
  store_message(static_cast<char*>(png_get_error_ptr(png)), msg);
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

bool host_is_little_endian() {
  const uint16_t one = 1;
  uint8_t b;
  std::memcpy(&b, &one, 1);
  return b == 1;
}

// ---- Decoding ----

// The size from the IHDR chunk, which a valid PNG holds right after its
// signature, checked before libpng reads further: the pixel bytes are at least
// width * height * channels of the colour type (palettes expand to RGB).
std::optional<std::string> check_header(std::span<const uint8_t> b, const Limits& limits) {
  constexpr size_t kIhdrEnd = 8 + 8 + 13;
  if (b.size() < kIhdrEnd || std::memcmp(b.data() + 12, "IHDR", 4) != 0) return std::nullopt;
  auto be32 = [&](size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]);
  };
  const uint64_t width = be32(16), height = be32(20);
  const int depth = b[24], color_type = b[25];
  const int channels = (color_type & PNG_COLOR_MASK_PALETTE)  ? 3
                       : (color_type & PNG_COLOR_MASK_COLOR) ? 3 + ((color_type & PNG_COLOR_MASK_ALPHA) ? 1 : 0)
                                                             : 1 + ((color_type & PNG_COLOR_MASK_ALPHA) ? 1 : 0);
  return check_limits(width, height, width * height * uint64_t(channels) * (depth == 16 ? 2 : 1), limits);
}

struct PngDecode {
  std::span<const uint8_t> input;
  size_t pos = 0;
  char message[kMessageSize] = {};
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<png_bytep> rows;
  Image image;

  ~PngDecode() { png_destroy_read_struct(&png, &info, nullptr); }
};

void read_input(png_structp png, png_bytep out, png_size_t n) {
  auto* s = static_cast<PngDecode*>(png_get_io_ptr(png));
  if (n > s->input.size() - s->pos) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, s->input.data() + s->pos, n);
  s->pos += n;
}

ColorType color_for(int channels, int bit_depth) {
  static constexpr ColorType k8[] = {ColorType::L8, ColorType::La8, ColorType::Rgb8, ColorType::Rgba8};
  static constexpr ColorType k16[] = {ColorType::L16, ColorType::La16, ColorType::Rgb16, ColorType::Rgba16};
  return bit_depth == 16 ? k16[channels - 1] : k8[channels - 1];
}

// Runs the decode; false with s.message set on failure.
bool run_decode(PngDecode& s, const Limits& limits) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_set_read_fn(s.png, &s, read_input);
  png_set_chunk_malloc_max(s.png, kMaxChunkBytes);
  png_read_info(s.png, s.info);

  const png_uint_32 width = png_get_image_width(s.png, s.info);
  const png_uint_32 height = png_get_image_height(s.png, s.info);
  const int color_type = png_get_color_type(s.png, s.info);
  const int depth = png_get_bit_depth(s.png, s.info);
  const bool trns = png_get_valid(s.png, s.info, PNG_INFO_tRNS) != 0;
  // Channels and depth after expansion: palettes become RGB(A), low bit
  // depths 8 bits, a tRNS chunk an alpha channel.
  int channels = (color_type & PNG_COLOR_MASK_PALETTE)  ? 3
                 : (color_type & PNG_COLOR_MASK_COLOR) ? 3
                                                       : 1;
  if ((color_type & PNG_COLOR_MASK_ALPHA) || trns) ++channels;
  const int out_depth = depth == 16 ? 16 : 8;
  const uint64_t row_bytes = uint64_t(width) * channels * (out_depth / 8);
  if (auto err = check_limits(width, height, row_bytes * height, limits)) {
    store_message(s.message, err->c_str());
    return false;
  }

  png_set_expand(s.png);
  if (out_depth == 16 && host_is_little_endian()) png_set_swap(s.png);
  png_set_interlace_handling(s.png);
  png_read_update_info(s.png, s.info);
  if (png_get_channels(s.png, s.info) != channels || png_get_rowbytes(s.png, s.info) != row_bytes) {
    store_message(s.message, "unexpected PNG layout after expansion");
    return false;
  }

  s.image = Image::blank(color_for(channels, out_depth), width, height);
  auto* base = const_cast<uint8_t*>(s.image.bytes().data());
  s.rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) s.rows[y] = base + size_t(y) * row_bytes;
  png_read_image(s.png, s.rows.data());
  return true;
}

// ---- Encoding ----

struct PngEncode {
  char message[kMessageSize] = {};
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<uint8_t> out;

  ~PngEncode() { png_destroy_write_struct(&png, &info); }
};

void write_output(png_structp png, png_bytep data, png_size_t n) {
  auto* s = static_cast<PngEncode*>(png_get_io_ptr(png));
  bool stored = true;
  try {
    s->out.insert(s->out.end(), data, data + n);
  } catch (const std::bad_alloc&) {
    stored = false;
  }
  if (!stored) png_error(png, "out of memory while encoding PNG");
}

void flush_output(png_structp) {}

// The three steps of an encode, each holding its own setjmp (libpng's errors
// jump back into the step that is running); false with s.message set on
// failure.

bool start_encode(PngEncode& s, uint32_t width, uint32_t height, ColorType color) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  static constexpr int kColorTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                        PNG_COLOR_TYPE_RGB_ALPHA};
  const uint32_t channels = channel_count(color);
  const int depth = int(bytes_per_sample(color)) * 8;
  png_set_write_fn(s.png, &s, write_output, flush_output);
  png_set_IHDR(s.png, s.info, width, height, depth, kColorTypes[channels - 1], PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Heat maps and diagnostic images are written on the hot path of every pair:
  // fast deflate with the cheap Sub filter keeps encoding a small share of the
  // comparison while screenshots still compress well.
  png_set_compression_level(s.png, 1);
  png_set_filter(s.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_write_info(s.png, s.info);
  if (depth == 16 && host_is_little_endian()) png_set_swap(s.png);
  return true;
}

// libpng copies each row before transforming it: the caller's rows stay as they are.
bool write_rows(PngEncode& s, const uint8_t* rows, size_t count, size_t row_bytes) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  for (size_t r = 0; r < count; ++r) png_write_row(s.png, rows + r * row_bytes);
  return true;
}

bool finish_encode(PngEncode& s) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_write_end(s.png, nullptr);
  return true;
}

// The checks of every encode and the libpng objects; nothing when both are
// fine, with `s` ready for start_encode.
std::optional<CodecError> prepare_encode(PngEncode& s, uint32_t width, uint32_t height, ColorType color,
                                         std::optional<size_t> given_bytes) {
  if (color == ColorType::Rgb32F || color == ColorType::Rgba32F) return CodecError("PNG cannot hold float samples");
  if (width == 0 || height == 0) return CodecError("PNG cannot hold an empty image");
  if (given_bytes && *given_bytes != size_t(width) * height * bytes_per_pixel(color))
    return CodecError("sample buffer does not match the image size");
  s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, s.message, on_error, on_warning);
  if (!s.png) return CodecError("libpng could not be initialised");
  s.info = png_create_info_struct(s.png);
  if (!s.info) return CodecError("libpng could not be initialised");
  return std::nullopt;
}

// Rows [first, end) of an image drawn band by band.
struct Band {
  uint32_t first = 0, end = 0;
  std::vector<uint8_t> bytes;
};

}  // namespace

CodecResult<Image> decode_png(std::span<const uint8_t> bytes, const Limits& limits) {
  if (auto over = check_header(bytes, limits)) return std::unexpected(std::move(*over));
  PngDecode s;
  s.input = bytes;
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, s.message, on_error, on_warning);
  if (!s.png) return std::unexpected(std::string("libpng could not be initialised"));
  s.info = png_create_info_struct(s.png);
  if (!s.info) return std::unexpected(std::string("libpng could not be initialised"));
  if (!run_decode(s, limits)) return std::unexpected(std::string(s.message));
  return std::move(s.image);
}

CodecResult<std::vector<uint8_t>> encode_png(PixelView pixels) {
  PngEncode s;
  if (auto refused = prepare_encode(s, pixels.width, pixels.height, pixels.color, pixels.bytes.size()))
    return std::unexpected(std::move(*refused));
  const size_t row_bytes = size_t(pixels.width) * bytes_per_pixel(pixels.color);
  if (!start_encode(s, pixels.width, pixels.height, pixels.color) ||
      !write_rows(s, pixels.bytes.data(), pixels.height, row_bytes) || !finish_encode(s))
    return std::unexpected(std::string(s.message));
  return std::move(s.out);
}

CodecResult<std::vector<uint8_t>> encode_png(const Image& img) {
  return encode_png(PixelView{img.bytes(), img.width, img.height, img.color});
}

CodecResult<std::vector<uint8_t>> encode_png(const RgbImage& img) {
  return encode_png(PixelView{img.data, img.width, img.height, ColorType::Rgb8});
}

CodecResult<std::vector<uint8_t>> encode_png_rows(uint32_t width, uint32_t height, ColorType color,
                                                  uint32_t band_rows, BandFill fill) {
  PngEncode s;
  if (auto refused = prepare_encode(s, width, height, color, std::nullopt)) return std::unexpected(std::move(*refused));
  if (!start_encode(s, width, height, color)) return std::unexpected(std::string(s.message));
  const uint32_t rows_each = std::clamp<uint32_t>(band_rows, 1, height);
  const size_t row_bytes = size_t(width) * bytes_per_pixel(color);
  // Bands are drawn on the pool, a few at a time, while the encoder takes
  // the rows of the finished ones in order.
  const size_t in_flight = 2 * size_t(std::max(1, tbb::this_task_arena::max_concurrency()));
  uint32_t next = 0;
  // Set by the writing stage, read by the first: they may run on different threads.
  std::atomic<bool> written = true;
  tbb::parallel_pipeline(
      in_flight,
      tbb::make_filter<void, std::shared_ptr<Band>>(tbb::filter_mode::serial_in_order,
                                                    [&](tbb::flow_control& flow) -> std::shared_ptr<Band> {
                                                      if (next >= height || !written) {
                                                        flow.stop();
                                                        return nullptr;
                                                      }
                                                      auto band = std::make_shared<Band>();
                                                      band->first = next;
                                                      band->end = next + std::min(rows_each, height - next);
                                                      next = band->end;
                                                      return band;
                                                    }) &
          tbb::make_filter<std::shared_ptr<Band>, std::shared_ptr<Band>>(
              tbb::filter_mode::parallel,
              [&](std::shared_ptr<Band> band) {
                band->bytes.resize(size_t(band->end - band->first) * row_bytes);
                fill(band->first, band->end, band->bytes);
                return band;
              }) &
          tbb::make_filter<std::shared_ptr<Band>, void>(tbb::filter_mode::serial_in_order,
                                                        [&](std::shared_ptr<Band> band) {
                                                          if (written)
                                                            written = write_rows(s, band->bytes.data(),
                                                                                 band->end - band->first, row_bytes);
                                                        }));
  if (!written || !finish_encode(s)) return std::unexpected(std::string(s.message));
  return std::move(s.out);
}

}  // namespace quorvex::image

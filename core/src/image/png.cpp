// PNG: decoding through libpng, encoding by the system's own writer.
// libpng reports errors by longjmp: every object that must be released lives
// in a state struct owned by the caller, and the functions holding setjmp keep
// no locals with destructors, so a jump skips nothing.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <optional>
#include <csetjmp>
#include <cstring>
#include <atomic>
#include <memory>
#include <stdexcept>


#include "image/codec.hpp"
#include "heap.hpp"
#include "image/deflate.hpp"
#include "threads.hpp"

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
//
// The encoder is the system's own: rows are filtered (Up for a row equal to
// the one above, else Sub) and deflated in pieces of piece_rows(width) rows,
// each piece on its own (see deflate.hpp) and in its own IDAT chunk, so the
// pieces are made side by side and the bytes depend only on the pixels.

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Deflate with a 32 KiB window, no dictionary, fastest level named.
constexpr uint8_t kZlibHeader[2] = {0x78, 0x01};
// Rows longer than this are refused: a piece of one row must fit a chunk.
constexpr size_t kMaxRowBytes = size_t(1) << 30;

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Appends a chunk whose body is `body`.
void append_chunk(std::vector<uint8_t>& out, const char (&tag)[5], std::span<const uint8_t> body) {
  const size_t at = out.size();
  out.resize(at + 8 + body.size() + 4);
  put_be32(out.data() + at, uint32_t(body.size()));
  std::memcpy(out.data() + at + 4, tag, 4);
  if (!body.empty()) std::memcpy(out.data() + at + 8, body.data(), body.size());
  const uLong crc = crc32(0, out.data() + at + 4, uInt(4 + body.size()));
  put_be32(out.data() + at + 8 + body.size(), uint32_t(crc));
}

struct Layout {
  uint32_t width = 0, height = 0;
  size_t row_bytes = 0;
  size_t bpp = 0;
  bool swap16 = false;
  uint32_t piece_rows = 1;
};

// Rows per deflate piece: about 2^15 pixels, from the width alone (bands of
// band_rows(width) rows are pieces as they come).
uint32_t piece_rows(uint32_t width) { return uint32_t(std::clamp<size_t>((size_t(1) << 15) / width, 1, UINT32_MAX)); }

// Thread buffers larger than this (made for a very wide image) are given
// back after use rather than kept.
constexpr size_t kKeptScratchBytes = size_t(8) << 20;

// One piece: rows [first, end), the IDAT chunk made of them, and the Adler-32
// of the filtered bytes it covers.
struct Piece {
  uint32_t first = 0, end = 0;
  std::vector<uint8_t> rows;   // the packed rows, when the piece holds its own
  std::vector<uint8_t> above;  // the row above `first`, when there is one
  std::vector<uint8_t> chunk;
  uint32_t adler = 1;
  size_t filtered_bytes = 0;
};


template <size_t Bpp>
void sub_filter(const uint8_t* __restrict src, uint8_t* __restrict out, size_t n) {
  for (size_t i = 0; i < Bpp; ++i) out[i] = src[i];
  for (size_t i = Bpp; i < n; ++i) out[i] = uint8_t(src[i] - src[i - Bpp]);
}

void sub_filter(const uint8_t* src, uint8_t* out, size_t n, size_t bpp) {
  switch (bpp) {
    case 1: return sub_filter<1>(src, out, n);
    case 2: return sub_filter<2>(src, out, n);
    case 3: return sub_filter<3>(src, out, n);
    case 4: return sub_filter<4>(src, out, n);
    case 6: return sub_filter<6>(src, out, n);
    default: return sub_filter<8>(src, out, n);
  }
}

// Filters and deflates rows [first, end) at `rows` (`above`: the row above
// them, or null) into the piece's chunk.
void encode_piece(const Layout& l, const uint8_t* rows, const uint8_t* above, Piece& piece) {
  thread_local std::vector<uint8_t> filtered, swapped;
  const size_t stride = l.row_bytes + 1, count = piece.end - piece.first;
  filtered.resize(count * stride);
  if (l.swap16) swapped.resize(l.row_bytes);
  uint32_t adler = 1;
  for (size_t r = 0; r < count; ++r) {
    const uint8_t* row = rows + r * l.row_bytes;
    uint8_t* dst = filtered.data() + r * stride;
    if (above && std::memcmp(row, above, l.row_bytes) == 0) {
      dst[0] = 2;  // Up: all zeros
      std::memset(dst + 1, 0, l.row_bytes);
      adler = deflate::adler32_zeros(deflate::adler32(adler, {dst, 1}), l.row_bytes);
    } else {
      const uint8_t* src = row;
      if (l.swap16) {
        for (size_t i = 0; i + 1 < l.row_bytes; i += 2) {
          swapped[i] = row[i + 1];
          swapped[i + 1] = row[i];
        }
        src = swapped.data();
      }
      dst[0] = 1;  // Sub
      sub_filter(src, dst + 1, l.row_bytes, l.bpp);
      adler = deflate::adler32(adler, {dst, stride});
    }
    above = row;
  }
  piece.filtered_bytes = filtered.size();
  piece.adler = adler;
  piece.chunk.assign(8, 0);
  if (piece.first == 0) piece.chunk.insert(piece.chunk.end(), kZlibHeader, kZlibHeader + 2);
  deflate::compress_piece(filtered, piece.end == l.height, piece.chunk);
  if (filtered.capacity() > kKeptScratchBytes) std::vector<uint8_t>().swap(filtered);
  if (swapped.capacity() > kKeptScratchBytes) std::vector<uint8_t>().swap(swapped);
  const size_t body = piece.chunk.size() - 8;
  if (body > 0x7FFFFFFF) throw std::length_error("PNG chunk too long");
  put_be32(piece.chunk.data(), uint32_t(body));
  std::memcpy(piece.chunk.data() + 4, "IDAT", 4);
  const uLong crc = crc32(0, piece.chunk.data() + 4, uInt(4 + body));
  piece.chunk.resize(piece.chunk.size() + 4);
  put_be32(piece.chunk.data() + 8 + body, uint32_t(crc));
}

// The checks of every encode; the layout when they pass.
CodecResult<Layout> layout_for(uint32_t width, uint32_t height, ColorType color, std::optional<size_t> given_bytes) {
  if (color == ColorType::Rgb32F || color == ColorType::Rgba32F) return std::unexpected(CodecError("PNG cannot hold float samples"));
  if (width == 0 || height == 0) return std::unexpected(CodecError("PNG cannot hold an empty image"));
  if (given_bytes && *given_bytes != size_t(width) * height * bytes_per_pixel(color))
    return std::unexpected(CodecError("sample buffer does not match the image size"));
  if (width > 0x7FFFFFFF || height > 0x7FFFFFFF) return std::unexpected(CodecError("image too large for PNG"));
  Layout l;
  l.width = width;
  l.height = height;
  l.bpp = bytes_per_pixel(color);
  l.row_bytes = size_t(width) * l.bpp;
  if (l.row_bytes > kMaxRowBytes) return std::unexpected(CodecError("image too large for PNG"));
  l.swap16 = bytes_per_sample(color) == 2 && host_is_little_endian();
  l.piece_rows = piece_rows(width);
  return l;
}

// Rows [first, end) of an image drawn band by band.
struct Band {
  uint32_t first = 0, end = 0;
  std::vector<uint8_t> bytes;
};

// Collects the pieces in order into the file.
class Assembler {
 public:
  Assembler(const Layout& l, ColorType color) {
    static constexpr uint8_t kColorTypes[] = {0, 4, 2, 6};
    out_.assign(kSignature, kSignature + 8);
    uint8_t ihdr[13];
    put_be32(ihdr, l.width);
    put_be32(ihdr + 4, l.height);
    ihdr[8] = uint8_t(bytes_per_sample(color) * 8);
    ihdr[9] = kColorTypes[channel_count(color) - 1];
    ihdr[10] = ihdr[11] = ihdr[12] = 0;
    append_chunk(out_, "IHDR", ihdr);
  }
  void add(Piece& piece) {
    out_.insert(out_.end(), piece.chunk.begin(), piece.chunk.end());
    adler_ = adler32_combine(adler_, piece.adler, z_off_t(piece.filtered_bytes));
    std::vector<uint8_t>().swap(piece.chunk);
  }
  std::vector<uint8_t> finish() {
    uint8_t trailer[4];
    put_be32(trailer, uint32_t(adler_));
    append_chunk(out_, "IDAT", trailer);
    append_chunk(out_, "IEND", {});
    return std::move(out_);
  }

 private:
  std::vector<uint8_t> out_;
  uLong adler_ = 1;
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
  auto l = layout_for(pixels.width, pixels.height, pixels.color, pixels.bytes.size());
  if (!l) return std::unexpected(std::move(l.error()));
  try {
    const size_t count = (size_t(l->height) + l->piece_rows - 1) / l->piece_rows;
    std::vector<Piece> pieces(count);
    const auto make = [&](size_t i) {
      Piece& piece = pieces[i];
      piece.first = uint32_t(i * l->piece_rows);
      piece.end = uint32_t(std::min<size_t>(piece.first + size_t(l->piece_rows), l->height));
      const uint8_t* rows = pixels.bytes.data() + size_t(piece.first) * l->row_bytes;
      encode_piece(*l, rows, piece.first ? rows - l->row_bytes : nullptr, piece);
    };
    if (count == 1) make(0);
    else threads::parallel_for_each(size_t(0), count, make);
    Assembler file(*l, pixels.color);
    for (Piece& piece : pieces) file.add(piece);
    return file.finish();
  } catch (const std::bad_alloc&) {
    heap::note_allocation_failure();
    return std::unexpected(CodecError("out of memory while encoding PNG"));
  } catch (const std::length_error&) {
    return std::unexpected(CodecError("image too large for PNG"));
  }
}

CodecResult<std::vector<uint8_t>> encode_png(const Image& img) {
  return encode_png(PixelView{img.bytes(), img.width, img.height, img.color});
}

CodecResult<std::vector<uint8_t>> encode_png(const RgbImage& img) {
  return encode_png(PixelView{img.data, img.width, img.height, ColorType::Rgb8});
}

CodecResult<std::vector<uint8_t>> encode_png_rows(uint32_t width, uint32_t height, ColorType color,
                                                  uint32_t band_rows, BandFill fill) {
  auto layout = layout_for(width, height, color, std::nullopt);
  if (!layout) return std::unexpected(std::move(layout.error()));
  const Layout& l = *layout;
  const uint32_t rows_each = std::clamp<uint32_t>(band_rows, 1, height);
  using Pieces = std::shared_ptr<std::vector<Piece>>;
  try {
    Assembler file(l, color);
    // Bands are drawn on the pool, a few at a time; drawn bands are cut into
    // pieces in order (a band of exactly one piece is taken as it is).
    const size_t in_flight = 2 * size_t(threads::concurrency());
    uint32_t next = 0;
    Piece pending;
    std::vector<uint8_t> last_row;
    const auto cut = [&](std::shared_ptr<Band> band) {
      auto done = std::make_shared<std::vector<Piece>>();
      const uint32_t piece_end = std::min<uint32_t>(band->first + l.piece_rows, height);
      if (pending.rows.empty() && band->first % l.piece_rows == 0 && band->end == piece_end) {
        Piece& piece = done->emplace_back();
        piece.first = band->first;
        piece.end = band->end;
        piece.above = last_row;
        piece.rows = std::move(band->bytes);
        last_row.assign(piece.rows.end() - std::ptrdiff_t(l.row_bytes), piece.rows.end());
        return done;
      }
      for (uint32_t y = band->first; y < band->end; ++y) {
        const uint8_t* row = band->bytes.data() + size_t(y - band->first) * l.row_bytes;
        if (pending.rows.empty()) {
          pending.first = y;
          pending.end = std::min<uint32_t>(y + l.piece_rows, height);
          pending.above = last_row;
          pending.rows.reserve(size_t(pending.end - y) * l.row_bytes);
        }
        pending.rows.insert(pending.rows.end(), row, row + l.row_bytes);
        if (y + 1 == pending.end) {
          last_row.assign(row, row + l.row_bytes);
          done->push_back(std::move(pending));
          pending = Piece();
        }
      }
      return done;
    };
    // A window of bands at a time: drawn side by side, cut in order, their
    // pieces encoded side by side and joined in order.
    while (next < height) {
      std::vector<std::shared_ptr<Band>> bands;
      while (next < height && bands.size() < in_flight) {
        auto band = std::make_shared<Band>();
        band->first = next;
        band->end = next + std::min(rows_each, height - next);
        next = band->end;
        bands.push_back(std::move(band));
      }
      threads::parallel_for_each(0, bands.size(), [&](size_t i) {
        Band& band = *bands[i];
        band.bytes.resize(size_t(band.end - band.first) * l.row_bytes);
        fill(band.first, band.end, band.bytes);
      });
      std::vector<Pieces> cuts;
      cuts.reserve(bands.size());
      for (std::shared_ptr<Band>& band : bands) cuts.push_back(cut(std::move(band)));
      std::vector<Piece*> todo;
      for (const Pieces& pieces : cuts)
        for (Piece& piece : *pieces) todo.push_back(&piece);
      threads::parallel_for_each(0, todo.size(), [&](size_t i) {
        Piece& piece = *todo[i];
        encode_piece(l, piece.rows.data(), piece.above.empty() ? nullptr : piece.above.data(), piece);
        std::vector<uint8_t>().swap(piece.rows);
      });
      for (const Pieces& pieces : cuts)
        for (Piece& piece : *pieces) file.add(piece);
    }
    return file.finish();
  } catch (const std::bad_alloc&) {
    heap::note_allocation_failure();
    return std::unexpected(CodecError("out of memory while encoding PNG"));
  } catch (const std::length_error&) {
    return std::unexpected(CodecError("image too large for PNG"));
  }
}

}  // namespace quorvex::image

#pragma once
// Image codecs: PNG and JPEG (libpng, libjpeg-turbo), OpenEXR (OpenEXR 3) and
// Radiance HDR (own RGBE reader); PNG (own writer), JPEG and OpenEXR encoding.
//
// Every decoder reads the image size from the header and checks it against
// the `Limits` before it allocates pixel memory, so a header that claims a
// huge image is refused without allocating. Failures carry the decoder's own
// message; callers wrap it in their error form.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <algorithm>
#include <vector>

#include "image/image.hpp"
#include "image/parallel.hpp"

namespace quorvex::image {

enum class Format { Png, Jpeg, OpenExr, Radiance, Gif, Bmp, Tiff, WebP, Unknown };

struct Limits {
  uint32_t max_width = UINT32_MAX;
  uint32_t max_height = UINT32_MAX;
  // Bytes of decoded pixel data (and decoder buffers) the decoder may allocate.
  uint64_t max_alloc = 512ull << 20;
  // When set, the decoder's header check stores here what the header
  // announces, before any pixel memory is allocated.
  struct Announced* announced = nullptr;
};

// Size and pixel memory of an image as its header announces them.
struct Announced {
  uint64_t width = 0, height = 0;
  uint64_t bytes = 0;  // decoded pixel data
};

// What the header of encoded bytes announces, read without decoding any
// pixels; nothing when the bytes are no image the codecs read or the header
// is damaged.
std::optional<Announced> announced_size(std::span<const uint8_t> bytes);

// Encoded files larger than this are not read by `open`.
inline constexpr uint64_t kOpenByteLimit = 1ull << 30;

// A codec's refusal: its text (made valid UTF-8, since it may quote bytes of
// the file), and whether the input uses a format or a feature that the codec
// does not decode (Unsupported) rather than being damaged, truncated or over
// a limit (Malformed). It is the text itself, so it reads wherever a message
// string is expected.
struct CodecError : std::string {
  enum class Kind { Malformed, Unsupported };
  Kind kind = Kind::Malformed;

  CodecError(std::string_view text, Kind k = Kind::Malformed);
  CodecError(const std::string& text) : CodecError(std::string_view(text)) {}
  CodecError(const char* text) : CodecError(std::string_view(text)) {}
  static CodecError unsupported(std::string_view text) { return CodecError(text, Kind::Unsupported); }
  bool is_unsupported() const { return kind == Kind::Unsupported; }
};

template <class T>
using CodecResult = std::expected<T, CodecError>;

// The format of encoded bytes from their signature; Unknown when none matches.
Format guess_format(std::span<const uint8_t> bytes);
// The format named by a file extension (letter case ignored): png, jpg, jpeg,
// exr, hdr; nothing for any other extension.
std::optional<Format> format_from_extension(const std::filesystem::path& path);

// Decodes at the native colour type. With no format given it is guessed from the bytes.
CodecResult<Image> decode(std::span<const uint8_t> bytes, Format format, const Limits& limits);
CodecResult<Image> decode(std::span<const uint8_t> bytes, const Limits& limits);
// Reads a regular file (at most kOpenByteLimit bytes) and decodes it in the
// format its extension names.
CodecResult<Image> open(const std::filesystem::path& path, const Limits& limits = {});
// `open` without following a symbolic link at the path's last component (a
// link there is refused as "not a regular file").
CodecResult<Image> open_nofollow(const std::filesystem::path& path, const Limits& limits = {});
// `open` for bytes already read from the file at `path`: decoded in the
// format its extension names, with `open`'s refusals.
CodecResult<Image> decode_named(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                                const Limits& limits = {});

CodecResult<Image> decode_png(std::span<const uint8_t> bytes, const Limits& limits);
// A JPEG whose data is missing or corrupt (cut short, a scan shorter than its
// frame, corrupt entropy-coded data, bytes between segments) is refused with
// libjpeg's text for the damage; bytes after the end marker are not read.
CodecResult<Image> decode_jpeg(std::span<const uint8_t> bytes, const Limits& limits);
// `decode_jpeg` with an RGB or YCbCr file decoded straight to RGBA (alpha
// 255): the pixels `to_rgba8` makes of `decode_jpeg`'s, one pass and one
// buffer less. Grey and CMYK files come back as `decode_jpeg` gives them.
CodecResult<std::variant<Image, RgbaImage>> decode_jpeg_rgba(std::span<const uint8_t> bytes, const Limits& limits);
CodecResult<Image> decode_exr(std::span<const uint8_t> bytes, const Limits& limits);
CodecResult<Image> decode_radiance(std::span<const uint8_t> bytes, const Limits& limits);

// 8- or 16-bit samples (16-bit ones in host byte order) held by someone else:
// `height` rows of `width` pixels, packed top to bottom.
struct PixelView {
  std::span<const uint8_t> bytes;
  uint32_t width = 0;
  uint32_t height = 0;
  ColorType color = ColorType::Rgb8;
};

// PNG of an 8- or 16-bit image (grey, grey-alpha, RGB, RGBA), by the
// system's own writer: pieces of rows deflated side by side on the shared
// pool. The bytes depend only on the pixels (not on the number of threads or
// the CPU). The encoder reads the rows where they are.
CodecResult<std::vector<uint8_t>> encode_png(PixelView pixels);
CodecResult<std::vector<uint8_t>> encode_png(const Image& img);
CodecResult<std::vector<uint8_t>> encode_png(const RgbImage& img);

// Writes rows [first, end) of an image, packed, into `rows` (exactly
// (end - first) rows of bytes).
using BandFill = FunctionRef<void(uint32_t first, uint32_t end, std::span<uint8_t> rows)>;

// PNG of an 8- or 16-bit image that is drawn while it is encoded: `fill` is
// called once for each band of `band_rows` rows (the last one may be
// shorter), for a few bands at a time on the shared pool, while the encoder
// takes the rows of drawn bands in order; only those few bands are held. The
// bytes are those encode_png gives for the whole image.
CodecResult<std::vector<uint8_t>> encode_png_rows(uint32_t width, uint32_t height, ColorType color,
                                                  uint32_t band_rows, BandFill fill);
// Rows per band for encode_png_rows: about 2^15 pixels (96 KiB of RGB), a few
// bands per thread in flight; bands of this height are the encoder's own
// pieces, taken without a copy.
inline uint32_t band_rows(size_t width) {
  return static_cast<uint32_t>(std::clamp<size_t>((size_t(1) << 15) / std::max<size_t>(width, 1), 1, UINT32_MAX));
}
// Baseline JPEG of an RGB image at a quality of 1 to 100 (4:2:0 chroma).
CodecResult<std::vector<uint8_t>> encode_jpeg(const RgbImage& img, int quality);
// OpenEXR (32-bit float channels R, G, B and A when present, ZIP compression)
// of an Rgb32F or Rgba32F image.
CodecResult<std::vector<uint8_t>> encode_exr(const Image& img);

// The check every decoder makes from the header: the size within the limits
// and `bytes` of pixel data within the allocation limit. Nothing when it passes.
std::optional<std::string> check_limits(uint64_t width, uint64_t height, uint64_t bytes, const Limits& limits);

}  // namespace quorvex::image

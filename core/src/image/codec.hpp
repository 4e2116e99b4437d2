#pragma once
// Image codecs: PNG and JPEG (libpng, libjpeg-turbo), OpenEXR (OpenEXR 3) and
// Radiance HDR (own RGBE reader); PNG and OpenEXR encoding.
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
#include <utility>
#include <vector>

#include "image/image.hpp"

namespace quorvex::image {

enum class Format { Png, Jpeg, OpenExr, Radiance, Gif, Bmp, Tiff, WebP, Unknown };

struct Limits {
  uint32_t max_width = UINT32_MAX;
  uint32_t max_height = UINT32_MAX;
  // Bytes of decoded pixel data (and decoder buffers) the decoder may allocate.
  uint64_t max_alloc = 512ull << 20;
};

// Encoded files larger than this are not read by `open`.
inline constexpr uint64_t kOpenByteLimit = 1ull << 30;

template <class T>
using CodecResult = std::expected<T, std::string>;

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

CodecResult<Image> decode_png(std::span<const uint8_t> bytes, const Limits& limits);
CodecResult<Image> decode_jpeg(std::span<const uint8_t> bytes, const Limits& limits);
CodecResult<Image> decode_exr(std::span<const uint8_t> bytes, const Limits& limits);
CodecResult<Image> decode_radiance(std::span<const uint8_t> bytes, const Limits& limits);

// The width and height that the header of encoded bytes declares, read
// without decoding a pixel: PNG and OpenEXR; nothing for other formats or a
// header that cannot be read (the decoder then reports the fault).
std::optional<std::pair<uint64_t, uint64_t>> header_size(std::span<const uint8_t> bytes, Format format);
std::optional<std::pair<uint64_t, uint64_t>> exr_header_size(std::span<const uint8_t> bytes);

// PNG of an 8- or 16-bit image (grey, grey-alpha, RGB, RGBA).
CodecResult<std::vector<uint8_t>> encode_png(const Image& img);
CodecResult<std::vector<uint8_t>> encode_png(const RgbImage& img);
// OpenEXR (32-bit float channels R, G, B and A when present, ZIP compression)
// of an Rgb32F or Rgba32F image.
CodecResult<std::vector<uint8_t>> encode_exr(const Image& img);

// The check every decoder makes from the header: the size within the limits
// and `bytes` of pixel data within the allocation limit. Nothing when it passes.
std::optional<std::string> check_limits(uint64_t width, uint64_t height, uint64_t bytes, const Limits& limits);

}  // namespace quorvex::image

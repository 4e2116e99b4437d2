/*
 * Chooses an image format from a file's leading bytes or from its extension, sends decoding to the
 * decoder for that format, and wraps file reading with checks on file kind and size. The
 * path-based entry points (open, open_nofollow, decode_named) go by the extension alone, while
 * decode without a format sniffs the bytes. check_limits records the size a header announces and
 * also refuses images over the limits; announced_size relies on this to read only the header. PNG,
 * JPEG, OpenEXR and Radiance are decoded; any other recognized format gets an unsupported error.
 */
#include "image/codec.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "general/input.hpp"
#include "paths.hpp"

namespace quorvex::image {

namespace {

struct Signature {
  std::string_view magic;
  Format format;
};

// Leading bytes of each format, checked in order.
constexpr Signature kSignatures[] = {
    {std::string_view("\x89PNG\r\n\x1a\n", 8), Format::Png},
    {std::string_view("\xff\xd8\xff", 3), Format::Jpeg},
    {std::string_view("\x76\x2f\x31\x01", 4), Format::OpenExr},
    {"#?RADIANCE", Format::Radiance},
    {"#?RGBE", Format::Radiance},
    {"GIF87a", Format::Gif},
    {"GIF89a", Format::Gif},
    {"BM", Format::Bmp},
    {std::string_view("II*\0", 4), Format::Tiff},
    {std::string_view("MM\0*", 4), Format::Tiff},
};

struct Extension {
  std::string_view ext;
  Format format;
};

// Compared after ASCII lowercasing, and it maps to only four formats: a path ending in ".gif" or
// ".tif" gets nullopt, even though guess_format recognizes those bytes.
constexpr Extension kExtensions[] = {
    {"png", Format::Png}, {"jpg", Format::Jpeg}, {"jpeg", Format::Jpeg},
    {"exr", Format::OpenExr}, {"hdr", Format::Radiance},
};

// Used only to name a format in error messages; Unknown falls out of the switch to "unknown".
std::string_view format_name(Format f) {
  switch (f) {
    case Format::Png:
      return "PNG";
    case Format::Jpeg:
      return "JPEG";
    case Format::OpenExr:
      return "OpenEXR";
    case Format::Radiance:
      return "Radiance HDR";
    case Format::Gif:
      return "GIF";
    case Format::Bmp:
      return "BMP";
    case Format::Tiff:
      return "TIFF";
    case Format::WebP:
      return "WebP";
    case Format::Unknown:
      break;
  }
  return "unknown";
}

}  // namespace

CodecError::CodecError(std::string_view text, Kind k) : std::string(paths::lossy_utf8(text)), kind(k) {}

// The first signature that matches wins, and a signature longer than the input is skipped. WebP
// cannot sit in the table: its "RIFF" and "WEBP" markers are four bytes apart, so it needs at
// least 12 bytes and two compares.
Format guess_format(std::span<const uint8_t> bytes) {
  for (const auto& s : kSignatures) {
    if (bytes.size() >= s.magic.size() && std::memcmp(bytes.data(), s.magic.data(), s.magic.size()) == 0)
      return s.format;
  }
  if (bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 && std::memcmp(bytes.data() + 8, "WEBP", 4) == 0)
    return Format::WebP;
  return Format::Unknown;
}

std::optional<Format> format_from_extension(const std::filesystem::path& path) {
  auto found = general::input::extension_of(path);
  if (!found) return std::nullopt;
  std::string ext = std::move(*found);
  // Lowercases ASCII only: 'J' (74) + 32 gives 'j', so "JPG" matches "jpg". Other bytes, non-ASCII
  // ones included, pass through unchanged.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; });
  for (const auto& e : kExtensions)
    if (e.ext == ext) return e.format;
  return std::nullopt;
}

std::optional<std::string> check_limits(uint64_t width, uint64_t height, uint64_t bytes, const Limits& limits) {
  // Recorded before any check, so the caller sees the announced size even when the image is
  // refused.
  if (limits.announced != nullptr) *limits.announced = Announced{width, height, bytes};
  // Dimensions are tested before bytes, so an image over both limits reports its dimensions.
  if (width > limits.max_width || height > limits.max_height)
    return fmt::format("image dimensions {}x{} exceed the decoder limit of {}x{}", width, height, limits.max_width,
                       limits.max_height);
  if (bytes > limits.max_alloc)
    return fmt::format("decoding needs {} bytes, above the allocation limit of {} bytes", bytes, limits.max_alloc);
  return std::nullopt;
}

CodecResult<Image> decode(std::span<const uint8_t> bytes, Format format, const Limits& limits) {
  switch (format) {
    case Format::Png:
      return decode_png(bytes, limits);
    case Format::Jpeg:
      return decode_jpeg(bytes, limits);
    case Format::OpenExr:
      return decode_exr(bytes, limits);
    case Format::Radiance:
      return decode_radiance(bytes, limits);
    case Format::Unknown:
      // Unknown gets a plain message, without the unsupported kind given below to formats that are
      // recognized but not decoded.
      return std::unexpected(std::string("the image format could not be determined"));
    default:
      break;
  }
  return std::unexpected(CodecError::unsupported(fmt::format("the image format {} is not supported", format_name(format))));
}

std::optional<Announced> announced_size(std::span<const uint8_t> bytes) {
  // An allocation limit of zero stops every decoder at its header check.
  Announced seen;
  // Width and height limits at their maximum, so only the zero allocation limit refuses, and the
  // header's size lands in `seen`.
  Limits header_only{UINT32_MAX, UINT32_MAX, 0, &seen};
  auto decoded = decode(bytes, header_only);
  // A successful decode, or a failure before the header was read (size still zero), gives no
  // announced size.
  if (decoded || seen.width == 0 || seen.height == 0) return std::nullopt;
  return seen;
}

CodecResult<Image> decode(std::span<const uint8_t> bytes, const Limits& limits) {
  return decode(bytes, guess_format(bytes), limits);
}

namespace {

// The extension is checked before any read, so a file with an unsupported name is never opened. A
// bare filename reads from ".". Without following, the file is read by name within its parent
// directory, and an ELOOP there is reported like a non-regular file.
CodecResult<Image> decode_read(const std::filesystem::path& path, const Limits& limits, bool follow) {
  const auto format = format_from_extension(path);
  if (!format) return std::unexpected(std::string("the file extension is not that of a supported image format"));
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  auto data = follow ? general::input::read_regular(path, kOpenByteLimit)
                     : general::input::read_regular_in(parent, path.filename().native(), kOpenByteLimit);
  if (!data) {
    using Step = general::input::ReadFailure::Step;
    switch (data.error().step) {
      case Step::NotRegular:
        return std::unexpected(std::string("not a regular file"));
      case Step::TooLarge:
        return std::unexpected(fmt::format("file is larger than {} bytes", kOpenByteLimit));
      default:
        if (!follow && data.error().err == ELOOP) return std::unexpected(std::string("not a regular file"));
        return std::unexpected(std::string(std::strerror(data.error().err)));
    }
  }
  return decode(*data, *format, limits);
}

}  // namespace

CodecResult<Image> open(const std::filesystem::path& path, const Limits& limits) {
  return decode_read(path, limits, true);
}

CodecResult<Image> open_nofollow(const std::filesystem::path& path, const Limits& limits) {
  return decode_read(path, limits, false);
}

CodecResult<Image> decode_named(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                                const Limits& limits) {
  const auto format = format_from_extension(path);
  if (!format) return std::unexpected(std::string("the file extension is not that of a supported image format"));
  // In-memory input is held to the same byte ceiling as files read from disk.
  if (bytes.size() > kOpenByteLimit) return std::unexpected(fmt::format("file is larger than {} bytes", kOpenByteLimit));
  return decode(bytes, *format, limits);
}

}  // namespace quorvex::image

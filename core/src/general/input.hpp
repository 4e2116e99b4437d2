#pragma once
// Bounded input of the single-image tools: whole-file reads under a byte
// limit, image listings of a frame directory, streamed digests, and decoding
// of encoded bytes into one 8-bit RGBA raster under pixel and allocation limits.
//
// Files are opened without blocking and checked to be regular before any read,
// so a FIFO or a device is refused instead of hanging the caller.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "image/image.hpp"

namespace quorvex::general::input {

inline constexpr uint64_t kLoadByteLimit = 67'108'864;
inline constexpr uint64_t kDocumentByteLimit = 67'108'864;
inline constexpr size_t kSniffWindow = 4096;
inline constexpr uint32_t kMaxSide = 16'384;
inline constexpr uint64_t kMaxDecoderAlloc = 134'217'728;
inline constexpr uint64_t kMaxPixels = 16'777'216;
inline constexpr size_t kMaxPathBytes = 4096;
inline constexpr size_t kDigestChunk = 65'536;

// A whole regular file of at most `limit` bytes (symbolic links followed).
Result<std::vector<uint8_t>> bytes(const std::filesystem::path& path, uint64_t limit);
// `bytes` for the entry `name` (one path component) of the directory `dir`,
// opened relative to the directory without following a final symbolic link.
Result<std::vector<uint8_t>> bytes_in(const std::filesystem::path& dir, const std::string& name, uint64_t limit);
// `bytes` for a file found inside a listed directory: the final component of
// `path` is opened without following a symbolic link.
Result<std::vector<uint8_t>> bytes_nofollow(const std::filesystem::path& path, uint64_t limit);
// `bytes(path, 64 MiB)` then `decode`.
Result<image::RgbaImage> load(const std::filesystem::path& path);
// `load` for bytes already read from a file: over 64 MiB they are refused as the file would be.
Result<image::RgbaImage> load_bytes(std::span<const uint8_t> bytes);
// The png/jpg/jpeg/svg/pdf files under a directory, at most `limit`, sorted by path components.
Result<std::vector<std::filesystem::path>> files(const std::filesystem::path& dir, uint64_t limit);
// Encoded PNG or JPEG bytes to an RGBA raster; documents and HDR formats are refused.
Result<image::RgbaImage> decode(std::span<const uint8_t> bytes);
// Lowercase hexadecimal SHA-256 of a file of at most `limit` bytes, read in 64 KiB pieces.
Result<std::string> sha256(const std::filesystem::path& path, uint64_t limit);

// True for a PDF ("%PDF-" start) or an SVG ("<svg" within a valid UTF-8 sniff window).
bool is_pdf(std::span<const uint8_t> bytes);
bool is_document(std::span<const uint8_t> bytes);

// Text helpers of the file rules: UTF-8 validity, and the extension of a file
// name (the text after its last dot; none when the only dot leads the name).
bool valid_utf8(std::span<const uint8_t> bytes);
std::optional<std::string> extension_of(const std::filesystem::path& path);

// The bounded reader under `bytes`, also used by the image codecs' `open`:
// where it failed and the operating system's error number.
struct ReadFailure {
  enum class Step { Open, Metadata, NotRegular, Read, TooLarge };
  Step step;
  int err = 0;
};
std::expected<std::vector<uint8_t>, ReadFailure> read_regular(const std::filesystem::path& path, uint64_t limit);
// The same for an entry of a directory, never following a final symbolic link.
std::expected<std::vector<uint8_t>, ReadFailure> read_regular_in(const std::filesystem::path& dir,
                                                                 const std::string& name, uint64_t limit);

}  // namespace quorvex::general::input

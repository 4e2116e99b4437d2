#pragma once
// Bounded reads of evidence from outside the compared inputs: a byte limit per
// file, checked before and during the read; decoder limits on width, height,
// allocation and pixel count.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "image/image.hpp"

namespace quorvex::evidence_quality {

inline constexpr uint64_t kImageByteLimit = 134'217'728;
inline constexpr uint32_t kMaxSide = 16'384;
inline constexpr uint64_t kMaxDecoderAlloc = 268'435'456;
inline constexpr uint64_t kMaxPixels = 16'777'216;

// The reason text of a failed read, for callers that report it as a decode
// failure of the file: an invalid-input refusal without its prefix.
std::string read_failure(const Error& e);

// Byte limit of an outside record that no rule of its own bounds.
inline constexpr uint64_t kRecordByteLimit = 67'108'864;

// The whole regular file (not a symbolic link) of at most `limit` bytes.
Result<std::vector<uint8_t>> read(const std::filesystem::path& path, uint64_t limit);
// `read` for callers whose refusals must name the file: a file that is not a
// bounded regular file, or that grew past the limit, is refused with the
// message followed by ": " and the path.
Result<std::vector<uint8_t>> read_named(const std::filesystem::path& path, uint64_t limit);

// Decodes by content, at the stored pixel layout; `name` only names the input
// in a failure.
Result<image::Image> decode(std::span<const uint8_t> bytes, std::string_view name);

// `read(path, 128 MiB)` then `decode(bytes, path)`.
Result<image::Image> image(const std::filesystem::path& path);

// Any decoded image as 8-bit RGBA: grey replicated, a missing alpha opaque,
// 16-bit samples scaled from 65535, float samples clamped to [0, 1] (NaN as 0).
image::RgbaImage rgba8(const image::Image& img);
// The same, taking over the samples of an image that is 8-bit RGBA already.
image::RgbaImage rgba8(image::Image&& img);

// A relative evidence path resolved inside `base`: the text must be made of
// plain names only; the joined path and the base are both canonicalised
// (links followed, so the file must exist) and the result must lie within
// the base.
Result<std::filesystem::path> relative(const std::filesystem::path& base, std::string_view text);

}  // namespace quorvex::evidence_quality

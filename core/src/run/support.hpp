#pragma once
// Small pieces shared by the files of the compare run.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "compare.hpp"
#include "error.hpp"
#include "image/codec.hpp"
#include "image/image.hpp"

namespace quorvex::run {

// ASCII letters compared without regard to case; other bytes exactly.
bool iequals_ascii(std::string_view a, std::string_view b);

// A regular file at the path, symbolic links followed.
bool is_regular_followed(const std::filesystem::path& path);

// Writes one warning line to standard error in a single write.
void warn(std::string_view line);

// Writes bytes to a new file at the path (an earlier regular file there is
// replaced). A symbolic link or anything but a regular file at the path is
// refused, and below the run's output directory no link is followed at all,
// so a planted link never redirects the write. Failures carry the operating
// system's reason only.
Result<void, std::string> write_in_place(const std::filesystem::path& path, std::span<const uint8_t> bytes);
Result<void, std::string> write_in_place(const std::filesystem::path& path, std::string_view bytes);

// Creates a directory and its missing parents; below the run's output
// directory without following a link.
Result<void, std::string> make_dirs(const std::filesystem::path& dir);

// `compare::compare_rgba`, except that a byte-identical pair is not run
// through the metric: FLIP of two identical images is zero at every pixel.
Result<compare::Comparison> compare_sdr(const image::RgbaImage& capture, const image::RgbaImage& baseline,
                                        const compare::HdrConfig& settings);

// Encodes an RGB image as PNG and writes it in place; "failed to write image {path}: {reason}".
Status write_png(const std::filesystem::path& path, const image::RgbImage& img);
// An RGB PNG drawn band by band while it is encoded (see image::encode_png_rows).
Status write_png_rows(const std::filesystem::path& path, uint32_t width, uint32_t height, image::BandFill fill);

// Copies a regular file's bytes to `dest` with write_in_place's refusals; the
// source is opened without blocking and must be a regular file.
// The texts of an input read that refuses a link or anything but a regular
// file, and an input over its bound.
inline constexpr const char* kInputNotRegular = "batch reads only regular files, never symlinks";
inline constexpr const char* kInputTooLarge = "input exceeds byte limit";

// A whole input file of at most `limit` bytes, opened without following a
// final symbolic link and without blocking; anything but a regular file is
// refused.
Result<std::vector<uint8_t>, std::string> read_input_nofollow(const std::filesystem::path& path, uint64_t limit);

Result<void, std::string> copy_file_nofollow(const std::filesystem::path& source, const std::filesystem::path& dest);

}  // namespace quorvex::run

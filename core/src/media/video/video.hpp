#pragma once
// The video road of the media analyzer: a video file or a directory of
// pre-extracted frames becomes an ordered run of sampled frames, from which
// shots and their keyframes are selected.
//
// Video files are probed and sampled by the outside programs ffprobe and
// ffmpeg, found on PATH and run as child processes (an argument vector, no
// shell) under a deadline and output caps; nothing here links a video codec.
// The file's SHA-256 is taken before and after sampling, so a file changed
// while it was decoded is refused.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "general/hashing.hpp"
#include "json.hpp"
#include "media/error.hpp"

namespace quorvex::media::video {

// How a run is sampled and how its shots and duplicates are judged.
struct SamplingOptions {
  double fps = 1.0;                 // samples per second, 0.1 .. 10
  double shot_penalty = 0.15;       // penalty per additional shot, 0.001 .. 10
  uint32_t duplicate_hamming = 4;   // Hamming bound of the duplicate test, 0 .. 16
};

// ---------------------------------------------------------------------------
// Keyframe selection.

// One sampled frame, kept only while a selection runs.
struct Frame {
  std::filesystem::path path;
  std::string sha256;             // of the encoded file bytes
  std::array<double, 24> histogram{};  // 8 red, 8 green, 8 blue bins of a 64 x 64 thumbnail
  general::hashing::Hashes hashes;
};

struct Shot {
  uint64_t start_sample = 0;
  uint64_t end_sample = 0;  // exclusive
  double start_seconds = 0.0;
  double end_seconds = 0.0;
  uint64_t keyframe = 0;  // position in Keyframes::keyframes
};

struct Keyframe {
  uint64_t sample = 0;
  double timestamp_seconds = 0.0;
  std::string path;  // the frame's path as text; replaced before a record is published
  std::string sha256;
};

inline constexpr std::string_view kKeyframesSchema = "quorvex-keyframes.v1";

struct Keyframes {
  std::string schema = std::string(kKeyframesSchema);
  double duration_seconds = 0.0;
  std::string duration_basis;
  double sample_fps = 0.0;
  uint64_t samples = 0;
  std::vector<Shot> shots;
  std::vector<Keyframe> keyframes;
  json::Value provenance;  // an object, keys in byte order
};

// The generic JSON form (keys in byte order at every depth).
json::Value to_value(const Keyframes& k);

inline constexpr size_t kMaxSampledFrames = 300;
inline constexpr size_t kMaxKeyframes = 64;
inline constexpr uint32_t kThumbnailSide = 64;

// Shots by colour-histogram segmentation, the middle frame of each shot as its
// keyframe, duplicates merged. `frames` holds the n frame paths in order.
std::expected<Keyframes, MediaError> select(std::span<const std::filesystem::path> frames, size_t n,
                                            std::string_view duration_basis, uint32_t duplicate_hamming,
                                            double sample_fps, double duration_seconds, double shot_penalty);

// The 24-bin histogram of a decoded frame (composited over white, resized to
// 64 x 64 with the triangle filter, each channel value v counted in bin v >> 5).
std::array<double, 24> histogram(const image::RgbaImage& raster);

// The segment cost matrix: entry [i][j] is the sum of squared deviations of
// the histograms of frames i .. j - 1 from their mean.
std::vector<std::vector<double>> segment_costs(std::span<const std::array<double, 24>> histograms);

// ---------------------------------------------------------------------------
// Inputs and outside programs.

// A directory (symbolic links followed), or a file whose extension is mp4,
// mov, mkv, avi, m4v or webm in any ASCII letter case. The content is not read.
bool is_video(const std::filesystem::path& path);

// A program to start: the absolute path of the executable and the argument
// vector handed to it (argv[0] first).
struct Command {
  std::filesystem::path program;
  std::vector<std::string> argv;
};

// Bounds of one child process.
struct RunLimits {
  std::chrono::nanoseconds deadline = std::chrono::seconds(120);
  uint64_t output_cap = 1'048'576;  // each of standard output and standard error
  std::chrono::milliseconds poll = std::chrono::milliseconds(20);
};

// Runs the command with standard input on the null device and its outputs in
// anonymous temporary files, polling until it exits; a child past the
// deadline or the output caps is killed (with anything it started) and
// reaped. Returns what it wrote to standard output; standard error is never
// read.
std::expected<std::string, MediaError> external(Command command, const RunLimits& limits = {});

// The frames of a directory, sampled at `options.fps`.
std::expected<Keyframes, MediaError> from_directory(const std::filesystem::path& dir, const SamplingOptions& options);

// A video file probed by ffprobe and sampled by ffmpeg into PNG frames inside
// `frame_dir` (an existing, empty directory the caller owns and removes; the
// frames are left there). The result carries the decoder record.
std::expected<Keyframes, MediaError> decoded(const std::filesystem::path& path, const std::filesystem::path& frame_dir,
                                             const SamplingOptions& options, const RunLimits& limits = {});

// The fps filter of the ffmpeg sampling run for a rate r: r with nine decimals,
// then the scale that bounds both sides to 640 pixels.
std::string sample_filter(double rate);

}  // namespace quorvex::media::video

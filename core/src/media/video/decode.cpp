// Video inputs: the video test of a path, frame directories, and video files
// probed and sampled by ffprobe and ffmpeg.
#include <sys/stat.h>

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "../../error.hpp"  // the core error (a plain "error.hpp" names media/error.hpp)
#include "general/input.hpp"
#include "media/video/video.hpp"
#include "optional.hpp"

namespace quorvex::media::video {

namespace {

namespace msg {
constexpr std::string_view kOptions = "invalid video fps, penalty or hash threshold";
constexpr std::string_view kPath = "video path unavailable";
constexpr std::string_view kMetadata = "video metadata unavailable";
constexpr std::string_view kNotRegular = "video must be a regular file <=4 GiB";
constexpr std::string_view kNoDuration = "video duration unavailable";
constexpr std::string_view kDurationRange = "video duration must be <=600 seconds";
constexpr std::string_view kNoContainer = "video container format unavailable";
constexpr std::string_view kContainer = "video container format {} is not accepted";
constexpr std::string_view kChanged = "video changed during external decoding";
constexpr std::string_view kDirectoryBasis = "pre-extracted directory sampling grid";
constexpr std::string_view kProbeBasis = "ffprobe format duration";
}  // namespace msg

constexpr std::string_view kVideoExtensions[] = {"mp4", "mov", "mkv", "avi", "m4v", "webm"};
constexpr std::string_view kTools[] = {"ffmpeg", "ffprobe"};
constexpr uint64_t kMaxVideoBytes = 4'294'967'296;
constexpr double kMinDuration = 0.01;
constexpr double kMaxDuration = 600.0;
constexpr uint32_t kMaxFrameSide = 640;

// The containers of the video extensions, as ffprobe names their demuxers,
// and the demuxer that ffmpeg is then held to. Everything else a probe may
// recognise (playlists, concat scripts, image sequences, filter graphs...)
// reads other files or addresses and is refused.
struct Container {
  std::string_view probed;
  std::string_view demuxer;
};
constexpr Container kContainers[] = {
    {"mov,mp4,m4a,3gp,3g2,mj2", "mov"},
    {"matroska,webm", "matroska"},
    {"avi", "avi"},
};
// Both tools read the one input file and nothing else.
constexpr std::string_view kProtocols = "file";
// The longest demuxer name quoted in a refusal.
constexpr size_t kMaxQuotedFormat = 64;

MediaError fail_with(std::string_view code, std::string_view message) {
  return MediaError::make(std::string(code), std::string(message));
}

// Not-a-number fails every bound.
bool valid(const SamplingOptions& o) {
  return std::isfinite(o.fps) && o.fps >= 0.1 && o.fps <= 10.0 && std::isfinite(o.shot_penalty) &&
         o.shot_penalty >= 0.001 && o.shot_penalty <= 10.0 && o.duplicate_hamming <= 16;
}

bool has_nul(const std::filesystem::path& p) { return p.native().find('\0') != std::string::npos; }

// The decoder record added to the keyframes' provenance for a video file.
json::Value decoder_record(std::string source_sha256, json::Value streams) {
  json::Value record = json::Value::object();
  record.insert("binary", "external ffmpeg + ffprobe on PATH");
  record.insert("licence_reasoning",
                "external user-installed executable, neither linked nor distributed by Quorvex; its build licence "
                "belongs to its distributor");
  record.insert("linked", false);
  record.insert("resolution_limit", json::Value(json::Array{json::Value::u64(kMaxFrameSide), json::Value::u64(kMaxFrameSide)}));
  record.insert("source_hash_policy", "before/after content checks; original path passed to external decoder");
  record.insert("source_sha256", std::move(source_sha256));
  record.insert("streams", std::move(streams));
  return record;
}

// The probed duration: "format" -> "duration" as a JSON string holding a float.
std::expected<double, MediaError> probed_duration(const json::Value& probe) {
  const json::Value* format = probe.is_object() ? probe.find("format") : nullptr;
  const json::Value* duration = format && format->is_object() ? format->find("duration") : nullptr;
  if (!duration || duration->kind() != json::Kind::String)
    return std::unexpected(fail_with("invalid_video_input", msg::kNoDuration));
  // A decimal or exponent form with an optional sign ("+" included), or inf,
  // infinity or nan; from_chars takes no "+" and also takes "nan(...)".
  std::string_view text = duration->as_string();
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('+') || text.starts_with('-')) text = {};
  }
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() ||
      text.find('(') != std::string_view::npos)
    return std::unexpected(fail_with("invalid_video_input", msg::kNoDuration));
  if (!std::isfinite(value) || value < kMinDuration || value > kMaxDuration)
    return std::unexpected(fail_with("invalid_video_input", msg::kDurationRange));
  return value;
}

// The demuxer that ffmpeg is held to, from the probe's "format" ->
// "format_name"; a name outside the accepted containers is refused with it
// quoted (printable ASCII only, bounded).
std::expected<std::string_view, MediaError> probed_container(const json::Value& probe) {
  const json::Value* format = probe.is_object() ? probe.find("format") : nullptr;
  const json::Value* name = format && format->is_object() ? format->find("format_name") : nullptr;
  if (!name || name->kind() != json::Kind::String)
    return std::unexpected(fail_with("invalid_video_input", msg::kNoContainer));
  for (const Container& c : kContainers)
    if (name->as_string() == c.probed) return c.demuxer;
  std::string quoted;
  for (char c : std::string_view(name->as_string()).substr(0, kMaxQuotedFormat))
    quoted += c >= 0x20 && c < 0x7f ? c : '?';
  return std::unexpected(fail_with("invalid_video_input", fmt::format(fmt::runtime(msg::kContainer), quoted)));
}

// The input as the tools are given it: the "file:" protocol named, so that
// no part of the name is read as another protocol or an image pattern.
std::string file_input(const std::filesystem::path& canonical) { return "file:" + canonical.string(); }

std::expected<std::vector<std::filesystem::path>, MediaError> list_frames(const std::filesystem::path& dir) {
  auto listed = general::input::files(dir, kMaxSampledFrames);
  if (!listed) return std::unexpected(MediaError::from(listed.error()));
  return std::move(*listed);
}

std::expected<std::string, MediaError> content_hash(const std::filesystem::path& path) {
  auto digest = general::input::sha256(path, kMaxVideoBytes);
  if (!digest) return std::unexpected(MediaError::from(digest.error()));
  return std::move(*digest);
}

// ffmpeg reads "%" in an output name as part of the frame-number pattern: a
// "%" of the directory itself is doubled so that the frames land inside it.
std::string output_pattern(const std::filesystem::path& frame_dir) {
  std::string dir;
  for (char c : frame_dir.string()) {
    if (c == '%') dir += '%';
    dir += c;
  }
  return (std::filesystem::path(dir) / "%06d.png").string();
}

}  // namespace

bool is_video(const std::filesystem::path& path) {
  if (has_nul(path)) return false;
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return true;
  const auto ext = general::input::extension_of(path);
  if (!ext) return false;
  if (!general::input::valid_utf8({reinterpret_cast<const uint8_t*>(ext->data()), ext->size()})) return false;
  std::string lower = *ext;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  for (std::string_view v : kVideoExtensions)
    if (lower == v) return true;
  return false;
}

std::string sample_filter(double rate) {
  return fmt::format("fps={:.9f},scale=w='min(640,iw)':h='min(640,ih)':force_original_aspect_ratio=decrease", rate);
}

std::expected<Keyframes, MediaError> from_directory(const std::filesystem::path& dir, const SamplingOptions& options) {
  if (!valid(options)) return std::unexpected(fail_with("invalid_media_options", msg::kOptions));
  auto frames = list_frames(dir);
  if (!frames) return std::unexpected(std::move(frames.error()));
  const size_t n = frames->size();
  return select(*frames, n, msg::kDirectoryBasis, options.duplicate_hamming, options.fps, double(n) / options.fps,
                options.shot_penalty);
}

std::expected<Keyframes, MediaError> decoded(const std::filesystem::path& path, const std::filesystem::path& frame_dir,
                                             const SamplingOptions& options, const RunLimits& limits) {
  if (!valid(options)) return std::unexpected(fail_with("invalid_media_options", msg::kOptions));
  // The tools are run by the absolute paths found here, never searched again.
  const auto ffmpeg = optional::executable(kTools[0]);
  const auto ffprobe = optional::executable(kTools[1]);
  if (!ffmpeg || !ffprobe) {
    std::vector<std::string_view> missing;
    if (!ffmpeg) missing.push_back(kTools[0]);
    if (!ffprobe) missing.push_back(kTools[1]);
    return std::unexpected(fail_with("video_decode_unavailable", optional::missing_binaries(missing).to_string()));
  }

  // From here on only the canonical path is checked, hashed and decoded.
  if (path.empty() || has_nul(path)) return std::unexpected(fail_with("invalid_video_input", msg::kPath));
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(fail_with("invalid_video_input", msg::kPath));
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) return std::unexpected(fail_with("invalid_video_input", msg::kMetadata));
  if (!S_ISREG(st.st_mode) || uint64_t(st.st_size) > kMaxVideoBytes)
    return std::unexpected(fail_with("invalid_video_input", msg::kNotRegular));

  auto before = content_hash(canonical);
  if (!before) return std::unexpected(std::move(before.error()));

  auto probe_out = external(Command{*ffprobe,
                                    {"ffprobe", "-v", "error", "-protocol_whitelist", std::string(kProtocols),
                                     "-show_entries", "format=duration,format_name:stream=width,height", "-of", "json",
                                     file_input(canonical)}},
                            limits);
  if (!probe_out) return std::unexpected(std::move(probe_out.error()));
  auto probe = json::parse(*probe_out);
  if (!probe) return std::unexpected(fail_with("invalid_json", probe.error().to_string()));
  auto demuxer = probed_container(*probe);
  if (!demuxer) return std::unexpected(std::move(demuxer.error()));
  auto duration = probed_duration(*probe);
  if (!duration) return std::unexpected(std::move(duration.error()));

  const double rate = std::min(options.fps, 299.0 / *duration);
  const std::vector<std::string> sample_args = {
      "ffmpeg", "-nostdin", "-v", "error", "-threads", "4", "-protocol_whitelist", std::string(kProtocols),
      "-f", std::string(*demuxer), "-i", file_input(canonical), "-an", "-sn", "-dn", "-vf", sample_filter(rate), "-frames:v", "300",
      "-threads", "4", "-n", output_pattern(frame_dir)};
  if (auto sampled = external(Command{*ffmpeg, sample_args}, limits); !sampled)
    return std::unexpected(std::move(sampled.error()));

  auto frames = list_frames(frame_dir);
  if (!frames) return std::unexpected(std::move(frames.error()));
  auto keyframes = select(*frames, frames->size(), msg::kProbeBasis, options.duplicate_hamming, rate, *duration,
                          options.shot_penalty);
  if (!keyframes) return keyframes;

  auto after = content_hash(canonical);
  if (!after) return std::unexpected(std::move(after.error()));
  if (*after != *before) return std::unexpected(fail_with("video_decode_failed", msg::kChanged));

  const json::Value* streams = probe->find("streams");
  keyframes->provenance.insert("decoder", decoder_record(std::move(*before), streams ? json::sorted(*streams) : json::Value()));
  return keyframes;
}

}  // namespace quorvex::media::video

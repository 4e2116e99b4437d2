// The video road of the media analyzer: keyframes selected from a video file
// or a frame directory, each analysed as an image by the byte entry, and one
// record about the whole input built from the first keyframe's record.
#include <stdlib.h>

#include <cerrno>
#include <cmath>
#include <chrono>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "dezu7/models.hpp"
#include "general/input.hpp"
#include "localized.hpp"
#include "media/mod.hpp"
#include "media/video/video.hpp"

namespace quorvex::media {

namespace {

namespace msg {
constexpr std::string_view kNoKeyframes = "no decoded keyframes";
constexpr std::string_view kKeyframeChanged = "keyframe content changed";
constexpr std::string_view kPerKeyframe = "per-keyframe-analysis";
constexpr std::string_view kSeeRecords = "see video.keyframe_records";
constexpr std::string_view kSectionId = "RGB-histogram-SSE-onset-DP";
constexpr std::string_view kHashBasis = "ordered sampled encoded hashes plus declared sample rate";
}  // namespace msg

std::unexpected<MediaError> failure(std::string_view code, std::string_view message) {
  return std::unexpected(MediaError::make(std::string(code), std::string(message)));
}

// A fresh directory in the system's temporary location, removed with all it
// holds when the call ends, whichever way it ends.
class TempFrames {
 public:
  static std::expected<TempFrames, MediaError> create() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return failure("io_error", ec.message());
    // An absolute name, so that ffmpeg never reads the output as a URL.
    base = std::filesystem::absolute(base, ec);
    if (ec) return failure("io_error", ec.message());
    std::string name = (base / "quorvex-video-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) return failure("io_error", std::generic_category().message(errno));
    return TempFrames(std::filesystem::path(name));
  }
  TempFrames(TempFrames&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFrames& operator=(TempFrames&&) = delete;
  ~TempFrames() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);  // links inside are removed, never followed
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempFrames(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// The directory digest: SHA-256 of {"sample_fps":r,"sampled_frames_sha256":"..."}.
std::string directory_digest(const video::Keyframes& k) {
  json::Value basis = json::Value::object();
  basis.insert("sample_fps", json::Value(k.sample_fps));
  const json::Value* frames = k.provenance.find("sampled_frames_sha256");
  basis.insert("sampled_frames_sha256", frames ? *frames : json::Value());
  return dezu7::models::digest(json::write_compact(basis));
}

}  // namespace

std::expected<Record, MediaError> Analyzer::analyze_video(std::string_view path_text, const Options& options,
                                                          const video::SamplingOptions& sampling) const {
  auto frames_dir = TempFrames::create();
  if (!frames_dir) return std::unexpected(std::move(frames_dir.error()));
  const auto start = std::chrono::steady_clock::now();

  const std::filesystem::path path{std::string(path_text)};
  std::error_code ec;
  const bool directory = std::filesystem::is_directory(path, ec);
  auto keyframes = directory ? video::from_directory(path, sampling) : video::decoded(path, frames_dir->path(), sampling);
  if (!keyframes) return std::unexpected(std::move(keyframes.error()));
  if (keyframes->keyframes.empty()) return failure("video_decode_failed", msg::kNoKeyframes);

  std::optional<Record> base;
  json::Value entries = json::Value::array();
  // The keyframe records' tile lists stay compact, placed below their entries.
  std::vector<DeferredTiles> deferred;
  for (const video::Keyframe& k : keyframes->keyframes) {
    auto bytes = general::input::bytes_nofollow(std::filesystem::path(k.path), kMediaInputLimit);
    if (!bytes) return std::unexpected(MediaError::from(bytes.error()));
    if (localized::digest(std::span<const uint8_t>(*bytes)) != k.sha256)
      return failure("video_decode_failed", msg::kKeyframeChanged);
    auto record = analyze_bytes(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), options);
    if (!record) return std::unexpected(std::move(record.error()));
    json::Value entry = json::Value::object();
    entry.insert("record", json::to_value(*record));
    entry.insert("timestamp_seconds", json::Value(k.timestamp_seconds));
    for (const DeferredTiles& d : record->deferred) {
      std::vector<std::string> path{"video", "data", "keyframe_records", std::to_string(entries.as_array().size()),
                                    "record"};
      path.insert(path.end(), d.path.begin(), d.path.end());
      deferred.push_back({std::move(path), d.tiles});
    }
    entries.push_back(std::move(entry));
    if (!base) base = std::move(*record);
  }

  // The identity of the whole input. For a file, the digest the decoder
  // proved before and after sampling: a third read of the path could see
  // another file than the one whose frames were analysed.
  json::Value identity = json::Value::object();
  identity.insert("directory_hash_basis", msg::kHashBasis);
  identity.insert("duration_seconds", std::isfinite(keyframes->duration_seconds) ? json::Value(keyframes->duration_seconds) : json::Value());
  identity.insert("kind", "video");
  if (directory) {
    identity.insert("dimensions", json::Value());
    identity.insert("sha256", directory_digest(*keyframes));
  } else {
    const json::Value* decoder = keyframes->provenance.find("decoder");
    const json::Value* streams = decoder ? decoder->find("streams") : nullptr;
    const json::Value* source = decoder ? decoder->find("source_sha256") : nullptr;
    identity.insert("dimensions", streams ? *streams : json::Value());
    identity.insert("sha256", source ? *source : json::Value());
  }
  base->identity.data = std::move(identity);

  for (Section* s : {&base->metadata, &base->quality, &base->focal, &base->text, &base->fingerprints,
                     &base->embeddings, &base->description})
    *s = skipped(msg::kPerKeyframe, msg::kSeeRecords);

  // No temporary or local frame path leaves the call.
  for (video::Keyframe& k : keyframes->keyframes) k.path = fmt::format("keyframe:{}", k.sample);
  json::Value data = json::Value::object();
  data.insert("keyframe_records", std::move(entries));
  data.insert("summary", video::to_value(*keyframes));
  Section section;
  section.status = Status::ok;
  section.provenance = provenance(msg::kSectionId);
  section.timing_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  section.data = std::move(data);
  base->video = std::move(section);
  base->deferred = std::move(deferred);
  return enforce_strict(std::move(*base), options.strict);
}

}  // namespace quorvex::media

// Keyframe selection: colour histograms of the sampled frames, shot
// boundaries by optimal segmentation, the middle frame of each shot, and
// duplicates merged by content hash or by perceptual hashes confirmed by
// histograms.
#include <cmath>
#include <string_view>

#include "../../error.hpp"  // the core error (a plain "error.hpp" names media/error.hpp)
#include "compare.hpp"
#include "general/input.hpp"
#include "image/resample.hpp"
#include "localized.hpp"
#include "media/video/video.hpp"
#include "onset.hpp"

namespace quorvex::media::video {

namespace {

namespace msg {
// The range in this message is the span check in select, assuming kMaxSampledFrames is 300; a
// listing with more paths than n is accepted, and only the first n are read.
constexpr std::string_view kFrameCount = "declare 1..300 sampled frames";
constexpr std::string_view kTooManyKeyframes = "more than 64 unique keyframes; increase shot penalty";
}  // namespace msg

// Each of the thumbnail's channel values adds this weight to one bin, so a 64 x 64 thumbnail's 24
// bins sum to 1, and each channel's eight bins sum to a third.
constexpr double kBinWeight = 1.0 / 12288.0;  // one of 64 x 64 pixels x 3 channels
// Bound on the summed absolute bin differences of two histograms; since each histogram sums to 1,
// that sum can reach 2.
constexpr double kHistogramTolerance = 0.02;

// Frame c duplicates u: same bytes, or near perceptual hashes whose
// histograms also agree.
bool duplicates(const Frame& c, const Frame& u, uint32_t bound) {
  // Identical encoded bytes settle the match before any hash is compared.
  if (c.sha256 == u.sha256) return true;
  // Both the pHash and the dHash distance must be within the bound; either one past it rules the
  // pair out.
  if (uint32_t(general::hashing::distance(c.hashes.phash, u.hashes.phash)) > bound) return false;
  if (uint32_t(general::hashing::distance(c.hashes.dhash, u.hashes.dhash)) > bound) return false;
  double diff = 0.0;
  for (size_t k = 0; k < 24; ++k) diff += std::fabs(c.histogram[k] - u.histogram[k]);
  return diff <= kHistogramTolerance;
}

// The sha256 is taken over the encoded file bytes, so two encodings of the same pixels get
// different digests and can only merge through the hash and histogram path.
std::expected<Frame, MediaError> read_frame(const std::filesystem::path& path) {
  // Frames come from a directory listing that refuses links; one swapped in
  // since is not followed either.
  auto encoded = general::input::bytes_nofollow(path, general::input::kLoadByteLimit);
  if (!encoded) return std::unexpected(MediaError::from(encoded.error()));
  auto raster = general::input::decode(*encoded);
  if (!raster) return std::unexpected(MediaError::from(raster.error()));
  Frame f;
  f.path = path;
  f.sha256 = localized::digest(std::span<const uint8_t>(*encoded));
  f.histogram = histogram(*raster);
  f.hashes = general::hashing::hash(*raster);
  return f;
}

// SHA-256 of the compact JSON array of all frame digests, in frame order.
std::string frames_digest(const std::vector<Frame>& frames) {
  std::string text = "[";
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i) text += ',';
    text += '"';
    text += frames[i].sha256;
    text += '"';
  }
  text += ']';
  return localized::digest(std::string_view(text));
}

json::Value provenance(std::string frames_sha256, uint32_t duplicate_hamming, double shot_penalty) {
  json::Value p = json::Value::object();
  p.insert("algorithm", "RGB-histogram-SSE-onset-DP/1");
  p.insert("duplicate_hamming", json::Value::u64(duplicate_hamming));
  p.insert("duplicates", "pHash+dHash candidate, histogram verification");
  p.insert("limitations",
           json::Value(json::Array{json::Value("fast shots between samples may be missed"),
                                   json::Value("histogram-only shot boundaries are content-dependent and uncalibrated"),
                                   json::Value("same-colour shots can be merged; per-keyframe analysis sees decoded "
                                               "sample resolution")}));
  p.insert("sampled_frames_sha256", std::move(frames_sha256));
  // A non-finite penalty is recorded as null rather than as a number.
  p.insert("shot_penalty", std::isfinite(shot_penalty) ? json::Value(shot_penalty) : json::Value());
  p.insert("timestamp_basis", "normalized fps sampling grid; source timestamps not inferred from filenames");
  return p;
}

json::Value number(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(); }

}  // namespace

// The raster is flattened with 255 and reduced to a square thumbnail, and the histogram is taken
// from that thumbnail.
std::array<double, 24> histogram(const image::RgbaImage& raster) {
  const image::RgbImage flat = compare::flatten_over(raster, 255);
  const std::vector<uint8_t> thumb =
      image::resize_triangle(flat.data, flat.width, flat.height, 3, kThumbnailSide, kThumbnailSide);
  std::array<double, 24> h{};
  for (size_t i = 0; i + 3 <= thumb.size(); i += 3)
    for (size_t c = 0; c < 3; ++c) h[c * 8 + (thumb[i + c] >> 5)] += kBinWeight;
  return h;
}

// cost[i][j] is the squared spread of histograms i..j-1 around their mean, computed as the sum of
// squared norms minus the squared norm of their sum divided by the count. Two identical histograms
// cost 0, and entries with j <= i stay 0.
std::vector<std::vector<double>> segment_costs(std::span<const std::array<double, 24>> histograms) {
  const size_t n = histograms.size();
  std::vector<std::vector<double>> cost(n, std::vector<double>(n + 1, 0.0));
  for (size_t i = 0; i < n; ++i) {
    std::array<double, 24> sum{};
    double squares = 0.0;
    for (size_t j = i + 1; j <= n; ++j) {
      const std::array<double, 24>& h = histograms[j - 1];
      double own = 0.0;
      for (double v : h) own += v * v;
      squares += own;
      for (size_t k = 0; k < 24; ++k) sum[k] += h[k];
      double spread = 0.0;
      for (double v : sum) spread += v * v;
      const double c = squares - spread / double(j - i);
      // Rounding can push the difference slightly below zero, so it is clamped at 0, and NaN is
      // also stored as 0.
      cost[i][j] = std::isnan(c) ? 0.0 : std::max(0.0, c);
    }
  }
  return cost;
}

std::expected<Keyframes, MediaError> select(std::span<const std::filesystem::path> paths, size_t n,
                                            std::string_view duration_basis, uint32_t duplicate_hamming,
                                            double sample_fps, double duration_seconds, double shot_penalty) {
  if (n < 1 || n > kMaxSampledFrames || paths.size() < n)
    return std::unexpected(MediaError::make("invalid_video_input", std::string(msg::kFrameCount)));

  std::vector<Frame> frames;
  frames.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto f = read_frame(paths[i]);
    if (!f) return std::unexpected(std::move(f.error()));
    frames.push_back(std::move(*f));
  }

  std::vector<std::array<double, 24>> histograms;
  histograms.reserve(n);
  for (const Frame& f : frames) histograms.push_back(f.histogram);
  // The loop below reads each end as the exclusive end of a shot that starts where the previous
  // shot ended.
  const auto ends = onset::segment(segment_costs(histograms), n, 1, shot_penalty).ends;

  Keyframes out;
  out.duration_seconds = duration_seconds;
  out.duration_basis = std::string(duration_basis);
  out.sample_fps = sample_fps;
  out.samples = n;
  std::vector<size_t> chosen;
  size_t start = 0;
  for (size_t end : ends) {
    // Takes the middle frame, leaning towards the earlier one: samples 4..8 (end 9) give (4 + 9 -
    // 1) / 2 = 6, and a one-frame shot at 0 gives 0.
    const size_t candidate = (start + end - 1) / 2;
    size_t k = 0;
    while (k < chosen.size() && !duplicates(frames[candidate], frames[chosen[k]], duplicate_hamming)) ++k;
    if (k == chosen.size()) {
      // The limit is checked before the push, so a new keyframe past kMaxKeyframes fails the whole
      // call.
      if (chosen.size() == kMaxKeyframes)
        return std::unexpected(MediaError::make("invalid_video_input", std::string(msg::kTooManyKeyframes)));
      chosen.push_back(candidate);
    }
    // The end time is capped at the duration; with sample_fps 2, end 7 and a duration of 3.2,
    // min(3.5, 3.2) gives 3.2.
    out.shots.push_back(Shot{start, end, double(start) / sample_fps,
                             std::min(double(end) / sample_fps, duration_seconds), k});
    start = end;
  }
  for (size_t c : chosen)
    out.keyframes.push_back(Keyframe{c, double(c) / sample_fps, frames[c].path.string(), frames[c].sha256});
  // The digest covers all n sampled frames in order, including those not chosen as keyframes.
  out.provenance = provenance(frames_digest(frames), duplicate_hamming, shot_penalty);
  return out;
}

// Keys are inserted in alphabetical order and provenance is sorted, and number() writes any
// non-finite time or rate as null.
json::Value to_value(const Keyframes& k) {
  json::Value shots = json::Value::array();
  for (const Shot& s : k.shots) {
    json::Value v = json::Value::object();
    v.insert("end_sample", json::Value::u64(s.end_sample));
    v.insert("end_seconds", number(s.end_seconds));
    v.insert("keyframe", json::Value::u64(s.keyframe));
    v.insert("start_sample", json::Value::u64(s.start_sample));
    v.insert("start_seconds", number(s.start_seconds));
    shots.push_back(std::move(v));
  }
  json::Value keyframes = json::Value::array();
  for (const Keyframe& f : k.keyframes) {
    json::Value v = json::Value::object();
    v.insert("path", f.path);
    v.insert("sample", json::Value::u64(f.sample));
    v.insert("sha256", f.sha256);
    v.insert("timestamp_seconds", number(f.timestamp_seconds));
    keyframes.push_back(std::move(v));
  }
  json::Value out = json::Value::object();
  out.insert("duration_basis", k.duration_basis);
  out.insert("duration_seconds", number(k.duration_seconds));
  out.insert("keyframes", std::move(keyframes));
  out.insert("provenance", json::sorted(k.provenance));
  out.insert("sample_fps", number(k.sample_fps));
  out.insert("samples", json::Value::u64(k.samples));
  out.insert("schema", k.schema);
  out.insert("shots", std::move(shots));
  return out;
}

}  // namespace quorvex::media::video

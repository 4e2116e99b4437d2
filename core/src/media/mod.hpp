#pragma once
// The media analyzer: one reusable, thread-safe handle on a profile, a model
// directory and a validated model registry, and the media record it builds
// for one encoded image: nine independently timed sections (identity,
// metadata, quality, focal, text, fingerprints, embeddings, description,
// video). Model-backed sections answer that they are unavailable.
//
// Every operation borrows the analyzer read-only and keeps no state between
// calls, so one analyzer serves any number of threads at once.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dezu7/faces.hpp"
#include "dezu7/models.hpp"
#include "../error.hpp"  // the core error (a plain "error.hpp" names media/error.hpp)
#include "json.hpp"
#include "media/error.hpp"

namespace quorvex::evidence_quality::spatial {
struct CaptureTileTable;
}

namespace quorvex::media {

namespace video {
struct SamplingOptions;
}

enum class Profile { CpuLite, CpuFull, Gpu };
inline constexpr std::string_view kProfileNames[] = {"cpu-lite", "cpu-full", "gpu"};
constexpr std::span<const std::string_view> enum_names(Profile) { return kProfileNames; }

// "cpu-lite", "cpu-full" or "gpu", byte for byte.
std::optional<Profile> parse_profile(std::string_view text);
std::string_view profile_name(Profile profile);

// Conversions into the media error.
MediaError from_vision(const dezu7::models::VisionError& e);
MediaError from_json(const json::JsonError& e);

// Per-call analysis options; every field may be left out of the JSON object.
struct Options {
  std::optional<Profile> profile;
  bool strict = false;
  std::vector<std::array<uint32_t, 2>> output_sizes;
  std::vector<dezu7::faces::CropSpec> crops;
  std::optional<bool> faces;
  std::optional<bool> text;
  std::optional<bool> embeddings;
  std::optional<bool> saliency;
  bool description = false;
  bool include_gps = false;
  std::optional<uint32_t> quality_tile_size;

  // Reads JSON text (or bytes): one value, keyed or positional.
  static json::JsonResult<Options> from_text(std::string_view text);
  static json::JsonResult<Options> from_bytes(std::span<const uint8_t> bytes);
  // from_text with the reader's message as the error.
  static std::expected<Options, std::string> deserialize(std::string_view text);
};

template <class V>
void describe(V& v, Options& o) {
  v.name("Options");
  v.field("profile", o.profile, json::opt::defaulted);
  v.field("strict", o.strict, json::opt::defaulted);
  v.field("output_sizes", o.output_sizes, json::opt::defaulted);
  v.field("crops", o.crops, json::opt::defaulted);
  v.field("faces", o.faces, json::opt::defaulted);
  v.field("text", o.text, json::opt::defaulted);
  v.field("embeddings", o.embeddings, json::opt::defaulted);
  v.field("saliency", o.saliency, json::opt::defaulted);
  v.field("description", o.description, json::opt::defaulted);
  v.field("include_gps", o.include_gps, json::opt::defaulted);
  v.field("quality_tile_size", o.quality_tile_size, json::opt::defaulted);
}

enum class Status { ok, skipped, failed };
inline constexpr std::string_view kStatusNames[] = {"ok", "skipped", "failed"};
constexpr std::span<const std::string_view> enum_names(Status) { return kStatusNames; }

struct Provenance {
  std::string id;
  std::string version = "1";
  std::vector<std::string> pins;
  friend bool operator==(const Provenance&, const Provenance&) = default;
};

template <class V>
void describe(V& v, Provenance& p) {
  v.name("Provenance");
  v.field("id", p.id);
  v.field("version", p.version);
  v.field("pins", p.pins);
}

struct Section {
  Status status = Status::skipped;
  Provenance provenance;
  double timing_ms = 0.0;
  json::Value data;
  std::optional<std::string> reason;
  std::optional<std::string> error_code;
};

template <class V>
void describe(V& v, Section& s) {
  v.name("Section");
  v.field("status", s.status);
  v.field("provenance", s.provenance);
  v.field("timing_ms", s.timing_ms);
  v.field("data", s.data);
  v.field("reason", s.reason);
  v.field("error_code", s.error_code);
}

inline constexpr std::string_view kRecordSchema = "quorvex-media-record.v1";

// A list of tile statistics held compactly until the record is written. Its
// place in the record's JSON is a path of object keys (array positions as
// decimal text) from the top; the record's value holds null there.
struct DeferredTiles {
  std::vector<std::string> path;
  std::shared_ptr<const evidence_quality::spatial::CaptureTileTable> tiles;
};

struct Record {
  std::string schema = std::string(kRecordSchema);
  Profile profile = Profile::CpuLite;
  Section identity;
  Section metadata;
  Section quality;
  Section focal;
  Section text;
  Section fingerprints;
  Section embeddings;
  Section description;
  Section video;
  // Not a field of its own: written in place by `record_value` and `record_text`.
  std::vector<DeferredTiles> deferred;

  // The nine sections in record order.
  std::array<const Section*, 9> sections() const {
    return {&identity, &metadata, &quality, &focal, &text, &fingerprints, &embeddings, &description, &video};
  }
};

template <class V>
void describe(V& v, Record& r) {
  v.name("Record");
  v.field("schema", r.schema);
  v.field("profile", r.profile);
  v.field("identity", r.identity);
  v.field("metadata", r.metadata);
  v.field("quality", r.quality);
  v.field("focal", r.focal);
  v.field("text", r.text);
  v.field("fingerprints", r.fingerprints);
  v.field("embeddings", r.embeddings);
  v.field("description", r.description);
  v.field("video", r.video);
}

// The record as a generic value (keys in byte order), its deferred tiles in
// place. json::to_value of a record leaves null where they go.
json::Value record_value(const Record& record);
// The compact text of `record_value`, the tiles written straight from their
// columns.
std::string record_text(const Record& record);
// The length of `record_text`, without writing the tile lists.
uint64_t record_text_size(const Record& record);

// Section identifiers (provenance ids), one per record field.
namespace ids {
inline constexpr std::string_view kIdentity = "sha256-raster-container";
inline constexpr std::string_view kMetadata = "exif-xmp-iptc-c2pa";
inline constexpr std::string_view kQuality = "assess-output-fitness";
inline constexpr std::string_view kFocal = "faces-colour-surround-crop";
inline constexpr std::string_view kText = "paddle-ocr-v5-latin";
inline constexpr std::string_view kFingerprints = "perceptual-fast-brief";
inline constexpr std::string_view kEmbeddings = "image-embedding";
inline constexpr std::string_view kDescription = "observation-draft";
inline constexpr std::string_view kVideo = "external-ffmpeg-keyframes";
}  // namespace ids

// { id, "1", ["quorvex/" id "/1"] }
Provenance provenance(std::string_view id);
// A skipped section: no data, no time, the reason.
Section skipped(std::string_view id, std::string_view reason);
// Runs a step on a monotonic clock and wraps its value or its error.
using Step = std::function<std::expected<json::Value, MediaError>()>;
Section section(std::string_view id, const Step& step);
// In strict mode, any failed section fails the call.
std::expected<Record, MediaError> enforce_strict(Record record, bool strict);

// Credit and rights candidates of the header metadata (null when absent).
json::Value credit_candidates(const json::Value& metadata);

// The output-size fitness object of a raster w x h for the output W x H.
json::Value fitness(uint32_t w, uint32_t h, std::array<uint32_t, 2> output);

inline constexpr std::uint64_t kMediaInputLimit = 67108864;  // 64 MiB

class Analyzer {
 public:
  // An analyzer over the built-in pinned registry.
  static std::expected<std::shared_ptr<const Analyzer>, MediaError> create(Profile profile,
                                                                          std::filesystem::path model_dir,
                                                                          bool allow_download);
  static std::expected<std::shared_ptr<const Analyzer>, MediaError> with_registry(Profile profile,
                                                                                 std::filesystem::path model_dir,
                                                                                 bool allow_download,
                                                                                 dezu7::models::Registry registry);

  Profile profile() const { return profile_; }
  const std::filesystem::path& model_dir() const { return model_dir_; }
  const dezu7::models::Registry& registry() const { return registry_; }

  // The bytes of a regular file of at most 64 MiB; remote locations are refused.
  std::expected<std::string, MediaError> read(std::string_view path) const;
  // FLIP comparison of two encoded images: `capture` against `reference`.
  // Python's `Analyzer.compare(a, b)` takes `a` as the reference and `b` as
  // the capture ("reference_sha256" is the digest of `a`).
  std::expected<json::Value, MediaError> compare(std::string_view capture, std::string_view reference,
                                                 float ppd) const;
  // The path entry: a video file or a frame directory takes the video road,
  // any other local path is read and goes to `analyze_bytes`; remote
  // locations are refused.
  std::expected<Record, MediaError> analyze_media(std::string_view path, const Options& options) const;
  // The video road of the path entry: the keyframes of a video file or a
  // frame directory, each analysed as an image, gathered into one record about
  // the whole input (media/video/analysis.cpp).
  std::expected<Record, MediaError> analyze_video(std::string_view path, const Options& options,
                                                  const video::SamplingOptions& sampling) const;
  // One encoded image into its media record.
  std::expected<Record, MediaError> analyze_bytes(std::string_view bytes, const Options& options) const;
  // Strict mode's up-front refusal of requested model sections.
  std::expected<void, MediaError> preflight(const Options& options) const;
  // Face detection: always unavailable in this build.
  std::expected<dezu7::faces::FaceReport, MediaError> faces(const dezu7::vision::VisionImage& image,
                                                            Profile profile) const;
  std::expected<std::vector<float>, MediaError> embed_image(std::string_view bytes) const;
  std::expected<std::vector<float>, MediaError> embed_text() const;
  // The registry's one contract whose "schema" is `schema`, in identifier order.
  std::expected<const json::Value*, MediaError> contract(std::string_view schema) const;
  // The registry's single embedding contract, parsed, validated and written
  // back as a generic value.
  std::expected<json::Value, MediaError> embedding_model() const;
  // The identity digest of that contract (lowercase hex SHA-256 of its
  // compact contract text).
  std::expected<std::string, MediaError> embedding_id() const;

 private:
  Analyzer(Profile profile, std::filesystem::path model_dir, bool allow_download, dezu7::models::Registry registry)
      : profile_(profile),
        model_dir_(std::move(model_dir)),
        allow_download_(allow_download),
        registry_(std::move(registry)) {}

  Profile profile_;
  std::filesystem::path model_dir_;
  bool allow_download_;
  dezu7::models::Registry registry_;
};

}  // namespace quorvex::media

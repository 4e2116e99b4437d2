/*
 * Turns one encoded image into a media record, and builds the Analyzer that does it from a
 * validated model registry. `analyze_bytes` checks the options and then works in a fixed order: it
 * hashes the input on the pool while the image decodes, walks the headers, and composites the
 * raster over white once. After that each section runs through `section`, which times a step and
 * turns its expected value into an ok or failed status. The quality, focal and fingerprint steps
 * run in parallel. The text, embedding and description sections are gated by option switches and
 * the effective profile. Helpers pick credit candidates out of the header metadata and score each
 * declared output size.
 */
#include "media/mod.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "compare.hpp"
#include "general/embedding/parse.hpp"
#include "image/parallel.hpp"
#include "image/resample.hpp"
#include "general/input.hpp"
#include "localized.hpp"
#include "media/bridge.hpp"
#include "media/sections.hpp"
#include "media/video/video.hpp"
#include "threads.hpp"

namespace quorvex::media {

namespace {

// `parse_profile` and `profile_name` both search this table, one from the name and one from the
// value, so each profile needs exactly one entry here.
constexpr std::array<std::pair<std::string_view, Profile>, 3> kProfiles = {
    {{"cpu-lite", Profile::CpuLite}, {"cpu-full", Profile::CpuFull}, {"gpu", Profile::Gpu}}};

constexpr std::string_view kEmbeddingSchema = "quorvex-embedding-model.v1";
// The cap covers output sizes and crops together: 20 output sizes plus 13 crops make 33, which
// `analyze_bytes` refuses.
constexpr size_t kMaxDeclarations = 32;

// Returning `std::unexpected` lets the result convert into any `std::expected<T, MediaError>`, so
// one helper serves every return type in this file.
std::unexpected<MediaError> failure(std::string_view code, std::string_view message) {
  return std::unexpected(MediaError::make(std::string(code), std::string(message)));
}

bool is_url(std::string_view path) { return path.starts_with("http://") || path.starts_with("https://"); }

// Whether a model switch is on for the effective profile: an absent switch
// is on exactly when the profile is not cpu-lite.
bool switched_on(const std::optional<bool>& flag, Profile profile) {
  // An explicit true or false always wins. With no flag set, cpu-lite gives off and cpu-full or
  // gpu gives on.
  return flag.value_or(profile != Profile::CpuLite);
}

// Inner refusals of strict mode, in the order they are examined.
constexpr std::string_view kFacesMissing =
    "optional face runtime missing; fix: install a local-models build, then quorvex models pull yunet-2026may and "
    "quorvex models pull runtime";
constexpr std::string_view kTextMissing =
    "optional OCR runtime missing; fix: install an ocr build, then quorvex models pull runtime and quorvex text A B "
    "--download-model";
constexpr std::string_view kEmbeddingsMissing =
    "optional embedding runtime missing; fix: install an embeddings build and supply a pinned contract; quorvex "
    "models list --json";

// Milliseconds of a monotonic interval: (seconds + nanoseconds / 1e9) * 1000.
double milliseconds(std::chrono::steady_clock::duration d) {
  // The interval is split into whole seconds and leftover nanoseconds before conversion: 1.5 s
  // becomes 1 s plus 500000000 ns, which gives 1500.0 ms.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

// The JSON pointers of credit and rights statements, with their kinds.
struct CandidateSource {
  std::string_view pointer;
  std::string_view kind;
};
// Candidates come out in this order, and the IPTC records are appended after them by
// `credit_candidates`.
constexpr std::array<CandidateSource, 5> kCandidatePointers = {{{"/exif/creator", "credit"},
                                                                {"/exif/copyright", "copyright"},
                                                                {"/xmp/fields/creator", "credit"},
                                                                {"/xmp/fields/Credit", "credit"},
                                                                {"/xmp/fields/rights", "copyright"}}};

// Resolves a pointer of plain object keys.
const json::Value* resolve(const json::Value& root, std::string_view pointer) {
  // Pointer segments are used as literal object keys. An empty pointer returns the root itself,
  // because pos 1 is already past its size of 0.
  const json::Value* at = &root;
  size_t pos = 1;
  while (pos <= pointer.size()) {
    // For "/exif/creator", the first pass takes "exif" (pos 1, next 5), the second takes "creator"
    // (pos 6, next 13), and pos 14 ends the loop.
    const size_t next = std::min(pointer.find('/', pos), pointer.size());
    // Reaching a non-object partway through the path fails the whole lookup instead of indexing
    // into an array.
    if (!at->is_object()) return nullptr;
    at = at->find(pointer.substr(pos, next - pos));
    if (at == nullptr) return nullptr;
    pos = next + 1;
  }
  return at;
}

// True when the text holds a character that is not Unicode white space.
bool has_content(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Only space and tab through carriage return count as white in ASCII; any other ASCII byte,
      // controls included, counts as content.
      if (!(c == ' ' || (c >= 0x09 && c <= 0x0d))) return true;
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence.
    uint32_t cp = 0;
    // The lead byte alone sets the sequence length: 0xf0 and up give 4, 0xe0 and up give 3, and
    // everything else gives 2.
    size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    cp = c & (len == 4 ? 0x07 : len == 3 ? 0x0f : 0x1f);
    // A sequence cut short at the end of the text decodes from the bytes that remain, and the
    // index still moves past the end, which ends the loop.
    for (size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    i += len;
    // For the bytes c2 a0, the lead leaves 0x02, which shifts to 0x80, and adding the 0x20 from a0
    // gives 0xa0, a no-break space, so it is not content.
    const bool space = cp == 0x85 || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 ||
                       cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
    if (!space) return true;
  }
  return false;
}

// `source_field` records where the value came from: a JSON pointer for the EXIF and XMP
// candidates, or "IPTC:2:<dataset>" for IPTC records.
json::Value candidate(std::string_view kind, std::string source, json::Value value) {
  json::Value c = json::Value::object();
  c.insert("kind", json::Value(kind));
  c.insert("source_field", json::Value(std::move(source)));
  c.insert("value", std::move(value));
  return c;
}

}  // namespace

std::optional<Profile> parse_profile(std::string_view text) {
  for (const auto& [name, profile] : kProfiles)
    if (name == text) return profile;
  return std::nullopt;
}

std::string_view profile_name(Profile profile) {
  for (const auto& [name, p] : kProfiles)
    if (p == profile) return name;
  // A value that is not in the table falls back to the cpu-lite name.
  return "cpu-lite";
}

// The vision error keeps its own code, unlike `MediaError::from`, which maps every core error to
// invalid_media_input.
MediaError from_vision(const dezu7::models::VisionError& e) {
  return MediaError::make(std::string(e.code()), e.to_string());
}

MediaError from_json(const json::JsonError& e) { return MediaError::make("invalid_json", e.to_string()); }

json::JsonResult<Options> Options::from_text(std::string_view text) { return json::from_text<Options>(text); }

json::JsonResult<Options> Options::from_bytes(std::span<const uint8_t> bytes) {
  return from_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The JSON error is reduced to its display text for callers that only take a string.
std::expected<Options, std::string> Options::deserialize(std::string_view text) {
  auto options = from_text(text);
  if (!options) return std::unexpected(options.error().to_string());
  return std::move(*options);
}

// Each section gets one pin that names its id: for example "quality" gives "quorvex/quality/1".
Provenance provenance(std::string_view id) {
  Provenance p;
  p.id = std::string(id);
  p.pins.push_back(fmt::format("quorvex/{}/1", id));
  return p;
}

Section skipped(std::string_view id, std::string_view reason) {
  Section s;
  s.status = Status::skipped;
  s.provenance = provenance(id);
  s.reason = std::string(reason);
  return s;
}

// Only the step itself is timed. Callers add time spent outside the step afterwards, such as
// decoding, header and face time.
Section section(std::string_view id, const Step& step) {
  const auto start = std::chrono::steady_clock::now();
  auto value = step();
  const double elapsed = milliseconds(std::chrono::steady_clock::now() - start);
  Section s;
  s.provenance = provenance(id);
  s.timing_ms = elapsed;
  if (value) {
    s.status = Status::ok;
    s.data = std::move(*value);
  } else {
    s.status = Status::failed;
    s.reason = std::move(value.error().message);
    s.error_code = std::move(value.error().code);
  }
  return s;
}

// Only sections with status failed reject the record, and skipped sections pass. Every rejection
// carries the same generic code and does not say which section failed.
std::expected<Record, MediaError> enforce_strict(Record record, bool strict) {
  if (strict) {
    for (const Section* s : record.sections())
      if (s->status == Status::failed)
        return failure("media_section_failed", "strict analysis rejected a failed section");
  }
  return record;
}

json::Value credit_candidates(const json::Value& metadata) {
  json::Value out = json::Value::array();
  for (const CandidateSource& src : kCandidatePointers) {
    const json::Value* found = resolve(metadata, src.pointer);
    if (found == nullptr) continue;
    // Values that are not strings, or that hold only white space, give no candidate. An array
    // source gives one candidate for each element that passes.
    auto take = [&](const json::Value& v) {
      if (v.is_string() && has_content(v.as_string()))
        out.push_back(candidate(src.kind, std::string(src.pointer), v));
    };
    if (found->is_array())
      for (const json::Value& e : found->as_array()) take(e);
    else
      take(*found);
  }
  const json::Value* records = resolve(metadata, "/iptc/records");
  if (records != nullptr && records->is_array()) {
    for (const json::Value& r : records->as_array()) {
      const json::Value* dataset = r.is_object() ? r.find("dataset") : nullptr;
      // A record qualifies only if its dataset number is stored as an unsigned integer. A missing,
      // signed or floating dataset skips the record.
      if (dataset == nullptr || dataset->kind() != json::Kind::U64) continue;
      const uint64_t d = dataset->as_u64();
      const std::string_view kind = (d == 80 || d == 110) ? "credit" : d == 116 ? "copyright" : "";
      if (kind.empty()) continue;
      const json::Value* text = r.find("text");
      // Unlike the pointer sources, the IPTC text is not checked for content, and a record without
      // text still gives a candidate whose value is null.
      out.push_back(candidate(kind, fmt::format("IPTC:2:{}", d), text != nullptr ? *text : json::Value()));
    }
  }
  return out;
}

// Here s is how many source pixels fall on each output pixel along the tighter axis. A 4000x3000
// source for a 1000x1000 output gives s = min(4, 3) = 3, so it is adequate, retained area is
// 1e6·9/1.2e7 = 0.75, and the upscale factor is 1.
json::Value fitness(uint32_t w, uint32_t h, std::array<uint32_t, 2> output) {
  const double W = output[0], H = output[1];
  const double sw = static_cast<double>(w) / W, sh = static_cast<double>(h) / H;
  // The smaller quotient; a quotient that is not a number yields to the other.
  const double s = std::isnan(sw) ? sh : std::isnan(sh) ? sw : std::min(sw, sh);
  json::Value out = json::Value::object();
  out.insert("adequate_resolution", json::Value(s >= 1.0));
  json::Array size;
  size.emplace_back(output[0]);
  size.emplace_back(output[1]);
  out.insert("output_size", json::Value(std::move(size)));
  // With a 500x500 source for a 1000x1000 output, s = 0.5, so retained area is 1e6·0.25/250000 =
  // 1.0 and the upscale factor is 2. A 0x0 source gives 0/0 here, and infinity for the upscale
  // factor, and both are written as null.
  const double retained = ((W * H) * s) * s / (static_cast<double>(w) * static_cast<double>(h));
  out.insert("retained_area_fraction", std::isfinite(retained) ? json::Value(retained) : json::Value());
  const double upscale = std::max(1.0 / s, 1.0);
  out.insert("upscale_factor", std::isfinite(upscale) ? json::Value(upscale) : json::Value());
  return out;
}

std::expected<std::shared_ptr<const Analyzer>, MediaError> Analyzer::create(Profile profile,
                                                                           std::filesystem::path model_dir,
                                                                           bool allow_download) {
  // Loads the pinned registry and hands it to `with_registry`, which does the validation.
  auto registry = dezu7::models::Registry::pinned_dezu7();
  if (!registry) return std::unexpected(from_vision(registry.error()));
  return with_registry(profile, std::move(model_dir), allow_download, std::move(*registry));
}

std::expected<std::shared_ptr<const Analyzer>, MediaError> Analyzer::with_registry(Profile profile,
                                                                                  std::filesystem::path model_dir,
                                                                                  bool allow_download,
                                                                                  dezu7::models::Registry registry) {
  // Validation happens before construction, so a registry that fails validation never produces an
  // Analyzer.
  if (auto valid = registry.validate(); !valid) return std::unexpected(from_vision(valid.error()));
  return std::shared_ptr<const Analyzer>(
      new Analyzer(profile, std::move(model_dir), allow_download, std::move(registry)));
}

std::expected<std::string, MediaError> Analyzer::read(std::string_view path) const {
  // Web addresses are refused before any file access.
  if (is_url(path))
    return std::unexpected(MediaError::make("media_fetch_unavailable", "compile media-http for URL inputs"));
  // The file read is bounded by the same input limit that `analyze_bytes` applies to bytes passed
  // in directly.
  auto bytes = general::input::bytes(std::filesystem::path(std::string(path)), kMediaInputLimit);
  if (!bytes) return std::unexpected(MediaError::from(bytes.error()));
  return std::string(bytes->begin(), bytes->end());
}

std::expected<void, MediaError> Analyzer::preflight(const Options& options) const {
  // Outside strict mode nothing is checked. In strict mode, the first model switch that is on for
  // the effective profile refuses the request, checked in the order faces, text, embeddings,
  // before any decoding.
  if (!options.strict) return {};
  const Profile p = options.profile.value_or(profile_);
  struct Switch {
    const std::optional<bool>& flag;
    std::string_view code;
    std::string_view message;
  };
  const std::array<Switch, 3> switches = {{{options.faces, "vision_unavailable", kFacesMissing},
                                           {options.text, "ocr_unavailable", kTextMissing},
                                           {options.embeddings, "embedding_unavailable", kEmbeddingsMissing}}};
  for (const Switch& s : switches)
    if (switched_on(s.flag, p)) return failure("media_section_failed", fmt::format("{}: {}", s.code, s.message));
  return {};
}

std::expected<dezu7::faces::FaceReport, MediaError> Analyzer::faces(const dezu7::vision::VisionImage&,
                                                                    Profile profile) const {
  // Every path returns an error, and the image is not read: the Gpu profile gets gpu_unavailable,
  // and any other profile gets vision_unavailable.
  if (profile == Profile::Gpu) return failure("gpu_unavailable", "GPU execution provider is not provisioned");
  return failure("vision_unavailable", "compile local-models for face inference");
}

std::expected<Record, MediaError> Analyzer::analyze_media(std::string_view path, const Options& options) const {
  // The preflight runs before the video check, so strict refusals apply to video inputs too.
  if (auto st = preflight(options); !st) return std::unexpected(st.error());
  // Web addresses never take the video road; they fail in `read`.
  if (!is_url(path) && video::is_video(std::filesystem::path(std::string(path))))
    return analyze_video(path, options, video::SamplingOptions{});
  auto bytes = read(path);
  if (!bytes) return std::unexpected(bytes.error());
  return analyze_bytes(*bytes, options);
}

std::expected<Record, MediaError> Analyzer::analyze_bytes(std::string_view bytes, const Options& options) const {
  if (auto st = preflight(options); !st) return std::unexpected(st.error());
  if (bytes.size() > kMediaInputLimit) return failure("request_too_large", "encoded input exceeds 64 MiB");
  // A declared size with a zero width or height is refused together with the count limit, under
  // one message.
  const bool zero_side = std::any_of(options.output_sizes.begin(), options.output_sizes.end(),
                                     [](const auto& s) { return s[0] == 0 || s[1] == 0; });
  if (options.output_sizes.size() + options.crops.size() > kMaxDeclarations || zero_side)
    return failure("invalid_media_options", "declare at most 32 positive output sizes/crops");

  using clock = std::chrono::steady_clock;
  const std::span<const uint8_t> encoded(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  auto start = clock::now();
  // The file's digest is taken on the pool while the decoder runs.
  std::string digest;
  threads::TaskGroup hashing;
  // The lambda holds references to `digest` and `bytes`, so `wait` must come before any return
  // that could leave this scope.
  hashing.run([&] { digest = localized::digest(bytes); });
  Result<image::RgbaImage> decoded = general::input::decode(encoded);
  // Waiting before the decode result is checked ensures `digest` is written before it is copied
  // into the composite and the Prepared record.
  hashing.wait();
  if (!decoded) return std::unexpected(MediaError::from(decoded.error()));
  const image::RgbaImage& raster = *decoded;
  // A profile given in the options overrides the analyzer's own profile for this call only.
  const Profile p = options.profile.value_or(profile_);
  const double decode_ms = milliseconds(clock::now() - start);

  start = clock::now();
  const Result<json::Value> header = bridge::headers(encoded, raster, options.include_gps);
  const double header_ms = milliseconds(clock::now() - start);

  // The raster composited over white (held by the image of the face
  // operations) and its luma serve the quality, focal and fingerprint steps
  // alike: made once, and like that compositing counted in no section. An
  // opaque raster is its own composite: its plane is made only for the face
  // and crop steps that take it.
  dezu7::vision::VisionImage composited;
  composited.width = raster.width;
  composited.height = raster.height;
  composited.sha256 = digest;
  std::vector<uint8_t> luma;
  const bool crops = !options.crops.empty() || !options.output_sizes.empty();
  std::optional<bool> opaque;
  // When faces or crops are requested, the full composite and its luma are always made, and
  // `opaque` stays unset. Otherwise the luma pass reports opacity, and the RGB composite is made
  // only for a non-opaque raster.
  if (switched_on(options.faces, p) || crops) {
    composited.rgb = std::move(image::over_background(raster, 255, luma).data);
  } else {
    opaque = image::luma_over_background(raster, 255, luma);
    if (!*opaque) composited.rgb = std::move(image::over_background(raster, 255).data);
  }

  // Prepared holds views of the planes and the digest, so all of them must stay alive until every
  // section has finished.
  const sections::Prepared prepared{encoded, raster, composited.rgb, luma, digest, header, options, p, opaque};
  Record record;
  record.profile = p;
  record.identity = section(ids::kIdentity, [&] { return sections::identity(prepared); });
  // Decoding is charged to the identity section, and the header walk to the metadata section
  // below.
  record.identity.timing_ms += decode_ms;
  record.metadata = section(ids::kMetadata, [&] { return sections::metadata(prepared); });
  record.metadata.timing_ms += header_ms;

  start = clock::now();
  // A face failure is kept here instead of returned, so that the focal section can still compute
  // its data from it.
  std::optional<MediaError> face_failure;
  if (switched_on(options.faces, p)) {
    auto report = faces(composited, p);
    if (!report) face_failure = std::move(report.error());
  }
  const double face_ms = milliseconds(clock::now() - start);

  // The quality, focal and fingerprint steps share nothing mutable: they run
  // side by side on the pool, each timed on its own.
  threads::TaskGroup steps;
  // The quality step may fill this table. It is deferred into the record only when the quality
  // section ends ok.
  std::shared_ptr<const evidence_quality::spatial::CaptureTileTable> tiles;
  steps.run([&] { record.quality = section(ids::kQuality, [&] { return sections::quality(prepared, tiles); }); });
  steps.run([&] {
    record.focal = section(ids::kFocal, [&] { return sections::focal(prepared, face_failure, composited); });
  });
  steps.run([&] { record.fingerprints = section(ids::kFingerprints, [&] { return sections::fingerprints(prepared); }); });
  steps.wait();
  // The spatial pin is added whenever a tile size was requested, whatever the section's status.
  if (options.quality_tile_size) record.quality.provenance.pins.emplace_back(sections::kSpatialPin);
  if (tiles && record.quality.status == Status::ok)
    record.deferred.push_back({{"quality", "data", "spatial", "tiles"}, std::move(tiles)});
  record.focal.timing_ms += face_ms;

  record.text = switched_on(options.text, p) ? section(ids::kText, [&] { return sections::text(p); })
                                             : skipped(ids::kText, "disabled by preset or options");
  record.embeddings = switched_on(options.embeddings, p)
                          ? section(ids::kEmbeddings, [&] { return sections::embeddings(p); })
                          : skipped(ids::kEmbeddings, "disabled by preset or options");
  // The description section runs only when the option is set. Text and embeddings follow their
  // switches, defaulted by profile.
  record.description = options.description ? section(ids::kDescription, [] { return sections::description(); })
                                           : skipped(ids::kDescription, "off by default");
  record.video = skipped(ids::kVideo, "image input");
  // A failed face detection fails the focal section after the fact, keeping
  // its data, also when a refused crop failed it (the crop's refusal then
  // stands in the section's crop results).
  if (face_failure) {
    // The failure is applied after the focal section ran, so it overrides an ok status while the
    // section's data stays.
    record.focal.status = Status::failed;
    record.focal.reason = face_failure->message;
    record.focal.error_code = face_failure->code;
  }
  // The large planes go back for the next analysis: their pages are touched.
  image::recycle_plane(std::move(decoded->data));
  image::recycle_plane(std::move(luma));
  image::recycle_plane(std::move(composited.rgb));
  // The strict check comes last, so a strict caller gets either a record with no failed section or
  // an error.
  return enforce_strict(std::move(record), options.strict);
}

std::expected<std::vector<float>, MediaError> Analyzer::embed_image(std::string_view bytes) const {
  if (bytes.size() > kMediaInputLimit)
    return std::unexpected(MediaError::make("request_too_large", "encoded input exceeds 64 MiB"));
  // The image is decoded before the profile check, so an undecodable input reports its decode
  // error instead of the unavailability error.
  auto raster = general::input::decode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!raster) return std::unexpected(MediaError::from(raster.error()));
  if (profile_ == Profile::Gpu)
    return std::unexpected(MediaError::make("gpu_unavailable", "embedding GPU provider not provisioned"));
  return std::unexpected(MediaError::make("embedding_unavailable", "compile embeddings and supply a pinned contract"));
}

std::expected<std::vector<float>, MediaError> Analyzer::embed_text() const {
  return std::unexpected(
      MediaError::make("text_embedding_unavailable", "compile embeddings and supply a joint contract"));
}

std::expected<const json::Value*, MediaError> Analyzer::contract(std::string_view schema) const {
  const json::Value* found = nullptr;
  // Exactly one contract may declare the schema. A second match is refused as ambiguous rather
  // than picking either one.
  for (const auto& [id, contract] : registry_.contracts) {
    const json::Value* own = contract.is_object() ? contract.find("schema") : nullptr;
    if (own == nullptr || !own->is_string() || own->as_string() != schema) continue;
    if (found != nullptr)
      return std::unexpected(MediaError::make("invalid_media_options", "registry contract selection is ambiguous"));
    found = &contract;
  }
  if (found == nullptr)
    return std::unexpected(MediaError::make(schema == "quorvex-paddle-ocr.v1" ? "ocr_unavailable" : "embedding_unavailable",
                                            "no matching pinned registry contract"));
  // The pointer refers into the analyzer's own registry and stays valid while the analyzer does.
  return found;
}

namespace {

std::expected<general::embedding::Model, MediaError> validated_embedding(const Analyzer& analyzer) {
  auto contract = analyzer.contract(kEmbeddingSchema);
  if (!contract) return std::unexpected(contract.error());
  // The contract is written back out as compact text and parsed again as a model, so the model
  // parser's checks apply to it.
  auto model = general::embedding::parse_model(json::write_compact(**contract));
  if (!model) return std::unexpected(MediaError::from(model.error()));
  return std::move(*model);
}

}  // namespace

// Each call finds and parses the contract again; nothing is cached between calls.
std::expected<json::Value, MediaError> Analyzer::embedding_model() const {
  auto model = validated_embedding(*this);
  if (!model) return std::unexpected(model.error());
  return json::to_value(*model);
}

std::expected<std::string, MediaError> Analyzer::embedding_id() const {
  auto model = validated_embedding(*this);
  if (!model) return std::unexpected(model.error());
  // The identity is derived from the parsed model, so a contract that fails parsing yields an
  // error rather than an id.
  return general::embedding::identity(*model);
}

}  // namespace quorvex::media

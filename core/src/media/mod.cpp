#include "media/mod.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "general/embedding/parse.hpp"
#include "general/input.hpp"

namespace quorvex::media {

namespace {

constexpr std::array<std::pair<std::string_view, Profile>, 3> kProfiles = {
    {{"cpu-lite", Profile::CpuLite}, {"cpu-full", Profile::CpuFull}, {"gpu", Profile::Gpu}}};

// The keys of the media options record, in declaration order.
constexpr std::array<std::string_view, 11> kOptionKeys = {
    "profile", "strict", "output_sizes", "crops", "faces", "text", "embeddings", "saliency", "description",
    "include_gps", "quality_tile_size"};

MediaError not_built(std::string_view what) {
  return MediaError::make("feature_unavailable", fmt::format("{} is not available in this build", what));
}

constexpr std::string_view kEmbeddingSchema = "quorvex-embedding-model.v1";

}  // namespace

std::optional<Profile> parse_profile(std::string_view text) {
  for (const auto& [name, profile] : kProfiles)
    if (name == text) return profile;
  return std::nullopt;
}

std::string_view profile_name(Profile profile) {
  for (const auto& [name, p] : kProfiles)
    if (p == profile) return name;
  return "cpu-lite";
}

MediaError from_vision(const dezu7::models::VisionError& e) {
  return MediaError::make(std::string(e.code()), e.to_string());
}

std::expected<Options, std::string> Options::deserialize(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error().to_string());
  if (!value->is_object())
    return std::unexpected(json::err::invalid_type(json::Unexpected::of(*value), "struct Options").to_string());
  for (const json::Member& m : value->as_object()) {
    if (std::find(kOptionKeys.begin(), kOptionKeys.end(), m.key) == kOptionKeys.end())
      return std::unexpected(json::err::unknown_field(m.key, kOptionKeys).to_string());
  }
  return Options{std::move(*value)};
}

std::expected<std::shared_ptr<const Analyzer>, MediaError> Analyzer::create(Profile profile,
                                                                           std::filesystem::path model_dir,
                                                                           bool allow_download) {
  auto registry = dezu7::models::Registry::pinned_dezu7();
  if (!registry) return std::unexpected(from_vision(registry.error()));
  return with_registry(profile, std::move(model_dir), allow_download, std::move(*registry));
}

std::expected<std::shared_ptr<const Analyzer>, MediaError> Analyzer::with_registry(Profile profile,
                                                                                  std::filesystem::path model_dir,
                                                                                  bool allow_download,
                                                                                  dezu7::models::Registry registry) {
  if (auto valid = registry.validate(); !valid) return std::unexpected(from_vision(valid.error()));
  return std::shared_ptr<const Analyzer>(
      new Analyzer(profile, std::move(model_dir), allow_download, std::move(registry)));
}

std::expected<std::string, MediaError> Analyzer::read(std::string_view path) const {
  if (path.starts_with("http://") || path.starts_with("https://"))
    return std::unexpected(MediaError::make("media_fetch_unavailable", "compile media-http for URL inputs"));
  auto bytes = general::input::bytes(std::filesystem::path(std::string(path)), kMediaInputLimit);
  if (!bytes) return std::unexpected(MediaError::from(bytes.error()));
  return std::string(bytes->begin(), bytes->end());
}

std::expected<json::Value, MediaError> Analyzer::compare(std::string_view, std::string_view, float) const {
  return std::unexpected(not_built("media comparison"));
}

std::expected<json::Value, MediaError> Analyzer::analyze_media(std::string_view path, const Options&) const {
  if (path.starts_with("http://") || path.starts_with("https://"))
    return std::unexpected(MediaError::make("media_fetch_unavailable", "compile media-http for URL inputs"));
  return std::unexpected(not_built("media analysis"));
}

std::expected<json::Value, MediaError> Analyzer::analyze_bytes(std::string_view, const Options&) const {
  return std::unexpected(not_built("media analysis"));
}

std::expected<std::vector<float>, MediaError> Analyzer::embed_image(std::string_view bytes) const {
  if (bytes.size() > kMediaInputLimit)
    return std::unexpected(MediaError::make("request_too_large", "encoded input exceeds 64 MiB"));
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
  return found;
}

namespace {

std::expected<general::embedding::Model, MediaError> validated_embedding(const Analyzer& analyzer) {
  auto contract = analyzer.contract(kEmbeddingSchema);
  if (!contract) return std::unexpected(contract.error());
  auto model = general::embedding::parse_model(json::write_compact(**contract));
  if (!model) return std::unexpected(MediaError::from(model.error()));
  return std::move(*model);
}

}  // namespace

std::expected<json::Value, MediaError> Analyzer::embedding_model() const {
  auto model = validated_embedding(*this);
  if (!model) return std::unexpected(model.error());
  return json::to_value(*model);
}

std::expected<std::string, MediaError> Analyzer::embedding_id() const {
  auto model = validated_embedding(*this);
  if (!model) return std::unexpected(model.error());
  return general::embedding::identity(*model);
}

}  // namespace quorvex::media

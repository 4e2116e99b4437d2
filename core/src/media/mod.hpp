#pragma once
// The media analyzer: one reusable, thread-safe handle on a profile, a
// model directory and a validated model registry.
//
// First slice: construction, input reads, the embedding contract selection
// and the embeddings' refusals. The analyses themselves answer that they are
// not part of this build yet.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dezu7/models.hpp"
#include "error.hpp"
#include "json.hpp"
#include "media/error.hpp"

namespace quorvex::media {

enum class Profile { CpuLite, CpuFull, Gpu };

// "cpu-lite", "cpu-full" or "gpu", byte for byte.
std::optional<Profile> parse_profile(std::string_view text);
std::string_view profile_name(Profile profile);

// Conversions into the media error.
MediaError from_vision(const dezu7::models::VisionError& e);

// Media options read from JSON; every option unset by default.
struct Options {
  json::Value fields;  // the options object as given

  static std::expected<Options, std::string> deserialize(std::string_view text);
};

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
  std::expected<json::Value, MediaError> compare(std::string_view reference, std::string_view capture,
                                                 float ppd) const;
  std::expected<json::Value, MediaError> analyze_media(std::string_view path, const Options& options) const;
  std::expected<json::Value, MediaError> analyze_bytes(std::string_view bytes, const Options& options) const;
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

#pragma once
// The model registry: the built-in pinned registry, registry files, model
// lookup and artifact provisioning, with the vision error they share.
//
// This is the registry's first slice: documents are read as generic JSON and
// models are found by id; the strict record reader and the registry rules
// build on it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace quorvex::dezu7::models {

class VisionError {
 public:
  enum class Kind { RuntimeIncompatible, InvalidInput, Unavailable, Integrity, Io, Json };

  static VisionError runtime_incompatible(std::string required, std::string message) {
    return VisionError(Kind::RuntimeIncompatible, std::move(message), std::move(required));
  }
  static VisionError invalid_input(std::string m) { return VisionError(Kind::InvalidInput, std::move(m)); }
  static VisionError unavailable(std::string m) { return VisionError(Kind::Unavailable, std::move(m)); }
  static VisionError integrity(std::string m) { return VisionError(Kind::Integrity, std::move(m)); }
  static VisionError io(std::string os_error) { return VisionError(Kind::Io, std::move(os_error)); }
  static VisionError json(std::string reader_error) { return VisionError(Kind::Json, std::move(reader_error)); }

  Kind kind() const { return kind_; }
  // The media error code of the kind.
  std::string_view code() const;
  // The display text: the kind's prefix and its payload.
  std::string to_string() const;
  // The payload text without the kind's prefix.
  const std::string& payload() const { return message_; }

 private:
  VisionError(Kind k, std::string m, std::string r = {}) : kind_(k), message_(std::move(m)), required_(std::move(r)) {}
  Kind kind_;
  std::string message_;
  std::string required_;
};

template <class T>
using VisionResult = std::expected<T, VisionError>;

// A whole file of at most `limit` bytes; never reads past limit + 1.
VisionResult<std::string> read_bounded(const std::filesystem::path& path, std::uint64_t limit);

inline constexpr std::uint64_t kRegistryLimit = 2097152;  // 2 MiB

struct Model {
  std::string id;
  json::Value document;  // the model's object as read
};

class Registry {
 public:
  // The registry built into the library.
  static VisionResult<Registry> pinned_dezu7();
  // A registry file: bounded read, then parse.
  static VisionResult<Registry> load(const std::filesystem::path& path);
  // Parses registry bytes.
  static VisionResult<Registry> from_bytes(std::string_view bytes);

  // The model with exactly this id.
  VisionResult<const Model*> model(std::string_view id) const;

  const std::string& schema() const { return schema_; }
  const std::vector<Model>& models() const { return models_; }
  // Contract documents by id.
  const json::Value& contracts() const { return contracts_; }

 private:
  std::string schema_;
  std::vector<Model> models_;
  json::Value contracts_;
};

// Provisions a model's artifacts in the model directory; downloads are not
// part of this build, so a download request is refused.
VisionResult<std::vector<std::filesystem::path>> ensure(const Model& model, const std::filesystem::path& model_dir,
                                                        bool download);

}  // namespace quorvex::dezu7::models

#pragma once
// The model registry: its document records and strict reader, the built-in
// pinned registry, registry files, the registry rules, model lookup, the
// artifact checks against the model directory and contract selection, with
// the vision error they share.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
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

// A whole file of at most `limit` bytes; never reads past limit + 1. The
// path is opened without blocking (a final symbolic link is followed) and
// must name a regular file.
VisionResult<std::string> read_bounded(const std::filesystem::path& path, std::uint64_t limit);

// Lowercase hexadecimal SHA-256 of the bytes, no prefix.
std::string digest(std::string_view bytes);

inline constexpr std::uint64_t kRegistryLimit = 2097152;  // 2 MiB
inline constexpr std::string_view kRegistrySchema = "quorvex-model-registry.v1";

// ---------------------------------------------------------------------------
// Document records. The reader checks shape and types only; every rule on
// values belongs to Registry::validate.

struct Artifact {
  std::string role;
  std::string revision;
  std::string url;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::optional<std::string> hash_provenance;
  std::string license;
};

template <class V>
void describe(V& v, Artifact& a) {
  v.name("Artifact");
  v.field("role", a.role);
  v.field("revision", a.revision);
  v.field("url", a.url);
  v.field("bytes", a.bytes);
  v.field("sha256", a.sha256);
  v.field("hash_provenance", a.hash_provenance);
  v.field("license", a.license);
}

struct InputContract {
  std::string adapter;
  std::string preprocessing;
  std::array<std::uint32_t, 2> resolution{0, 0};
  std::string color;
  float scale = 0;
  std::array<float, 3> mean{0, 0, 0};
  std::array<float, 3> std_dev{0, 0, 0};  // "std"
  std::string image_input;
  std::optional<std::string> reference_input;
  std::string output;
};

template <class V>
void describe(V& v, InputContract& c) {
  v.name("InputContract");
  v.field("adapter", c.adapter);
  v.field("preprocessing", c.preprocessing);
  v.field("resolution", c.resolution);
  v.field("color", c.color);
  v.field("scale", c.scale);
  v.field("mean", c.mean);
  v.field("std", c.std_dev);
  v.field("image_input", c.image_input);
  v.field("reference_input", c.reference_input);
  v.field("output", c.output);
}

struct Model {
  std::string id;
  std::string task;
  std::string version;
  std::string code_license;
  std::string weights_license;
  std::string source_url;
  std::string runtime;
  InputContract input;
  std::vector<Artifact> artifacts;
  std::optional<std::string> parity_sha256;
};

template <class V>
void describe(V& v, Model& m) {
  v.name("Model");
  v.field("id", m.id);
  v.field("task", m.task);
  v.field("version", m.version);
  v.field("code_license", m.code_license);
  v.field("weights_license", m.weights_license);
  v.field("source_url", m.source_url);
  v.field("runtime", m.runtime);
  v.field("input", m.input);
  v.field("artifacts", m.artifacts);
  v.field("parity_sha256", m.parity_sha256);
}

struct Registry {
  std::string schema;
  std::vector<Model> models;
  // Contract documents by id, in byte order of the ids; each value keeps its
  // object members in byte order of their keys.
  std::map<std::string, json::Value> contracts;

  // The registry built into the library, read and validated anew each call.
  static VisionResult<Registry> pinned_dezu7();
  // A registry file: bounded read (2 MiB), the byte reader, validation.
  static VisionResult<Registry> load(const std::filesystem::path& path);

  // The three reader entry points; none validates. Failures are the JSON
  // reader's error as VisionError::Json.
  static VisionResult<Registry> from_text(std::string_view text);
  static VisionResult<Registry> from_bytes(std::string_view bytes);
  static VisionResult<Registry> from_value(const json::Value& document);

  // The first model whose id equals `id` byte for byte.
  VisionResult<const Model*> model(std::string_view id) const;
  // The registry rules in their order; the first failure is returned.
  VisionResult<void> validate() const;
};

template <class V>
void describe(V& v, Registry& r) {
  v.name("Registry");
  v.field("schema", r.schema);
  v.field("models", r.models);
  v.field("contracts", r.contracts, json::opt::defaulted);
}

// One of the seven accepted licence identifiers.
bool license_ok(std::string_view license);

// ---------------------------------------------------------------------------
// Artifact store: one regular file per artifact, named by its digest.

// Checks that <dir>/<sha256> is a regular file of exactly `bytes` bytes whose
// content has the pinned digest; returns that path.
VisionResult<std::filesystem::path> verify(const std::filesystem::path& dir, const Artifact& artifact);

// Verifies the model's artifacts in order; a download request is refused,
// since no artifact is ever fetched.
VisionResult<std::vector<std::filesystem::path>> ensure(const Model& model, const std::filesystem::path& model_dir,
                                                        bool download);

// The one contract of the wanted schema from bytes holding either that
// contract alone (returned unchanged) or a whole registry.
VisionResult<json::Value> contract(std::string_view bytes, std::string_view schema);

}  // namespace quorvex::dezu7::models

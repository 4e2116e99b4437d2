#pragma once
// Pinned model artifacts and the model-cache manifest that a contract
// implies, with the rules every pinned artifact meets.
#include <cstdint>
#include <string>
#include <vector>

#include "error.hpp"
#include "json.hpp"

namespace quorvex::semantic {

// One file a model contract depends on.
struct ModelArtifact {
  std::string role;
  std::string version;
  std::string format;  // "onnx", "parity", "tokenizer" or "checkpoint"
  std::string url;
  std::uint64_t bytes = 0;
  std::string sha256;  // 64 lowercase hex digits, no prefix
  std::string license;

  friend bool operator==(const ModelArtifact&, const ModelArtifact&) = default;
};

template <class V>
void describe(V& v, ModelArtifact& a) {
  v.name("ModelArtifact");
  v.field("role", a.role);
  v.field("version", a.version);
  v.field("format", a.format);
  v.field("url", a.url);
  v.field("bytes", a.bytes);
  v.field("sha256", a.sha256);
  v.field("license", a.license);
}

// What a model cache holds and under which runtime; built by a contract's
// validation, checked and dropped.
struct ModelManifest {
  std::string schema;
  std::string status;
  std::string runtime;
  std::string source;
  std::string provider;
  std::vector<ModelArtifact> artifacts;
  std::vector<std::string> limitations;
};

// Manifest rules, then each artifact's rules; the first failure decides.
Result<void> validate(const ModelManifest& manifest);

}  // namespace quorvex::semantic

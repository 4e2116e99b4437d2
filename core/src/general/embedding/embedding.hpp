#pragma once
// The embedding model contract: the pinned export of an image-embedding
// model (and the text tower of the joint family), its input interface and
// vector length, an optional supplied score calibration, and the rules that
// make a contract trustworthy.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "semantic.hpp"

namespace quorvex::general::embedding {

inline constexpr std::string_view kSchema = "quorvex-embedding-model.v1";

struct TextModel {
  semantic::ModelArtifact artifact;
  semantic::ModelArtifact tokenizer;
  std::string input;
  std::string output;
  std::uint64_t length = 0;
  std::uint32_t pad_id = 0;
};

template <class V>
void describe(V& v, TextModel& t) {
  v.name("TextModel");
  v.field("artifact", t.artifact);
  v.field("tokenizer", t.tokenizer);
  v.field("input", t.input);
  v.field("output", t.output);
  v.field("length", t.length);
  v.field("pad_id", t.pad_id);
}

struct Band {
  double minimum = 0;
  std::string label;
};

template <class V>
void describe(V& v, Band& b) {
  v.name("Band");
  v.field("minimum", b.minimum);
  v.field("label", b.label);
}

struct Calibration {
  std::string corpus_sha256;
  std::string scope;
  std::vector<Band> bands;
};

template <class V>
void describe(V& v, Calibration& c) {
  v.name("Calibration");
  v.field("corpus_sha256", c.corpus_sha256);
  v.field("scope", c.scope);
  v.field("bands", c.bands);
}

struct Model {
  std::string schema;
  std::string family;
  semantic::ModelArtifact artifact;
  std::string input;
  std::string output;
  std::array<std::uint32_t, 2> size{0, 0};
  std::array<float, 3> mean{0, 0, 0};
  std::array<float, 3> std_dev{0, 0, 0};  // "std"
  std::uint64_t dimensions = 0;
  std::optional<Calibration> calibration;
  std::optional<TextModel> text;
};

template <class V>
void describe(V& v, Model& m) {
  v.name("Model");
  v.field("schema", m.schema);
  v.field("family", m.family);
  v.field("artifact", m.artifact);
  v.field("input", m.input);
  v.field("output", m.output);
  v.field("size", m.size);
  v.field("mean", m.mean);
  v.field("std", m.std_dev);
  v.field("dimensions", m.dimensions);
  v.field("calibration", m.calibration);
  v.field("text", m.text, json::opt::defaulted | json::opt::skip_if_none);
}

// The model-cache manifest the contract implies.
semantic::ModelManifest cache_manifest(const Model& contract);

// Export interface, family rules, the cache manifest, then the calibration.
Result<void> validate(const Model& contract);

}  // namespace quorvex::general::embedding

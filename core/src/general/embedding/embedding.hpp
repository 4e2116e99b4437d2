#pragma once
// The embedding model contract: the pinned export of an image-embedding
// model (and the text tower of the joint family), its input interface and
// vector length, an optional supplied score calibration, and the rules that
// make a contract trustworthy.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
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

// The compact contract text: one JSON object without whitespace, members in
// declaration order, `calibration` always (null when absent), `text` only
// when present. Numbers take the canonical forms of the project's identities:
// integers plain; floats from their shortest round-trip digits (32-bit
// digits for `mean` and `std`, 64-bit for band minimums), whole values with
// ".0", plain notation for decimal exponents -5..15 and otherwise an exponent
// with its sign always written (1e+16, 1e-6).
std::string contract_text(const Model& contract);

// The identity digest: lowercase hex SHA-256 of the compact contract text.
std::string identity(const Model& contract);

// The cosine of two vectors: sums of squares and of products in double
// precision, one term at a time in index order, then ab / sqrt(aa * bb)
// clamped to [-1, 1]. Refuses empty, over-long or unequal vectors ("embedding
// dimension mismatch") and degenerate or non-finite ones ("invalid embedding").
Result<double> cosine(std::span<const float> a, std::span<const float> b);

inline constexpr std::size_t kMaxDimensions = 4096;

// The last steps of the cosine given the three sums, so that a caller that
// keeps `bb` of stored vectors gets bit-identical scores.
Result<double> cosine_of_sums(double aa, double bb, double ab);
// Sum of squares of the values widened to double, in index order.
double sum_of_squares(std::span<const float> v);

}  // namespace quorvex::general::embedding

#pragma once
// The PP-OCRv5 text-recognition contract: its pinned detection and
// recognition networks and dictionary, and the rules that pin them.
#include <optional>
#include <string>

#include "error.hpp"
#include "json.hpp"
#include "semantic.hpp"

namespace quorvex::general::ocr {

inline constexpr std::string_view kSchema = "quorvex-paddle-ocr.v1";

struct Contract {
  std::string schema;
  std::string cache;
  semantic::ModelArtifact detection;
  semantic::ModelArtifact recognition;
  semantic::ModelArtifact dictionary;
  std::string license_evidence;
  std::optional<std::string> review_status;
};

template <class V>
void describe(V& v, Contract& c) {
  v.name("Contract");
  v.field("schema", c.schema);
  v.field("cache", c.cache);
  v.field("detection", c.detection);
  v.field("recognition", c.recognition);
  v.field("dictionary", c.dictionary);
  v.field("license_evidence", c.license_evidence);
  v.field("review_status", c.review_status, json::opt::defaulted);
}

// The model-cache manifest of the contract: fixed fields and the three artifacts.
semantic::ModelManifest manifest(const Contract& contract);

// The contract's own rules, then the manifest's.
Result<void> validate(const Contract& contract);

}  // namespace quorvex::general::ocr

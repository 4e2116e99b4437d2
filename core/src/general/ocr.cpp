/*
 * Builds the model-cache manifest for a PP-OCRv5 contract and checks the contract. validate tests
 * the contract's own fields first: schema, a non-empty cache, artifact roles and formats, licence
 * evidence size, and revision pinning. Only a contract that passes all of them has its manifest
 * built by manifest and handed to semantic::validate.
 */
#include "general/ocr.hpp"

#include <algorithm>
#include <array>

namespace quorvex::general::ocr {

namespace {

// Licence evidence must be 1 to 4096 bytes, so a 4097-byte text fails validate.
constexpr std::size_t kMaxEvidenceBytes = 4096;

// Exactly 40 hex digits of either case; 39 or 41 characters, or any 'g', is rejected.
bool hex40(std::string_view s) {
  return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Pinned to a revision: a 40-digit version that the URL carries.
bool pinned(const semantic::ModelArtifact& a) { return hex40(a.version) && a.url.find(a.version) != std::string::npos; }

}  // namespace

semantic::ModelManifest manifest(const Contract& c) {
  semantic::ModelManifest m;
  m.schema = "quorvex-region-models.v1";
  m.status = "generated_contracts_pending_review";
  m.runtime = "ONNX Runtime 1.22";
  m.source = "ppocr-v5-latin/1";
  m.provider = "CPU f32";
  // Kept in the order detection, recognition, dictionary; the contract's cache and review_status
  // are not carried into the manifest.
  m.artifacts = {c.detection, c.recognition, c.dictionary};
  m.limitations = {"Source/export parity and production accuracy are not established by fixture gates"};
  return m;
}

Result<void> validate(const Contract& c) {
  const bool ok = c.schema == kSchema && !c.cache.empty() && c.detection.role == "detection" &&
                  c.recognition.role == "recognition" && c.dictionary.role == "dictionary" &&
                  c.detection.format == "onnx" && c.recognition.format == "onnx" &&
                  c.dictionary.format == "checkpoint" && !c.license_evidence.empty() &&
                  c.license_evidence.size() <= kMaxEvidenceBytes && pinned(c.detection) && pinned(c.recognition) &&
                  pinned(c.dictionary);
  // Every broken rule gives this same error, which does not say which rule failed.
  if (!ok) return fail(Error::invalid_configuration("invalid PP-OCRv5 graph/dictionary/licence contract"));
  return semantic::validate(manifest(c));
}

}  // namespace quorvex::general::ocr

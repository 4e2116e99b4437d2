#pragma once
// The Tesseract text-recognition contract: the pinned executable, its
// version output, its language data and the settings to run it with. Only
// read; nothing runs it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "evidence/canonical.hpp"
#include "json.hpp"

namespace quorvex::ui_review {

inline constexpr std::string_view kOcrContractSchema = "quorvex-tesseract.v1";

struct OcrContract {
  using Digest = evidence::canonical::Digest;
  std::string schema;
  std::string executable;
  Digest executable_sha256;
  std::string version;
  Digest version_output_sha256;
  std::string tessdata;
  std::map<std::string, Digest> models;
  std::uint8_t psm = 0;
  std::uint64_t timeout_ms = 0;
  std::optional<std::string> review_status;
};

template <class V>
void describe(V& v, OcrContract& c) {
  v.name("OcrContract");
  v.field("schema", c.schema);
  v.field("executable", c.executable);
  v.field("executable_sha256", c.executable_sha256);
  v.field("version", c.version);
  v.field("version_output_sha256", c.version_output_sha256);
  v.field("tessdata", c.tessdata);
  v.field("models", c.models);
  v.field("psm", c.psm);
  v.field("timeout_ms", c.timeout_ms);
  v.field("review_status", c.review_status, json::opt::defaulted);
}

}  // namespace quorvex::ui_review

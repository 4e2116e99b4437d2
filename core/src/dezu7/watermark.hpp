#pragma once
// Watermark inspection of one decoded image: the TrustMark slot, which needs
// a model-backed decoder this build does not provide, and the known-message
// check of the legacy DWT-DCT scheme, with the report and its rules.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dezu7/vision.hpp"
#include "json.hpp"

namespace quorvex::dezu7::watermark {

using models::VisionError;
using models::VisionResult;
using vision::VisionImage;

inline constexpr std::string_view kSchema = "quorvex-watermark.v3";
inline constexpr std::string_view kDwtScheme = "invisible-watermark-dwt-dct";
inline constexpr std::string_view kTrustMarkScheme = "trustmark";
inline constexpr std::string_view kAbsenceLimit =
    "No detected watermark does not establish human origin, absence of AI generation, or authenticity. Decoders "
    "cover only named compatible schemes; cropping, resizing and encoding may destroy markers. Recovered payloads "
    "do not authenticate a generator or signer.";
inline constexpr std::size_t kMaxFindings = 8;

// The declared message of the DWT-DCT check and its thresholds.
struct DwtSettings {
  std::vector<std::uint8_t> expected_payload;  // 1 to 64 bytes
  float quantization_step = 36.0f;              // finite, above 0
  float minimum_agreement = 0.9f;               // 0.75 to 1.0
};

// Error-correction evidence of a TrustMark finding.
struct WatermarkEcc {
  std::string variant;  // "BCH_SUPER", "BCH_5", "BCH_4", "BCH_3"
  std::string status;   // "valid", "corrected", "failed"
  std::optional<std::uint8_t> corrected_bits;
  std::uint8_t max_correctable_bits = 0;
  friend bool operator==(const WatermarkEcc&, const WatermarkEcc&) = default;
};

template <class V>
void describe(V& v, WatermarkEcc& e) {
  v.name("WatermarkEcc");
  v.field("variant", e.variant);
  v.field("status", e.status);
  v.field("corrected_bits", e.corrected_bits);
  v.field("max_correctable_bits", e.max_correctable_bits);
}

// The result for one scheme.
struct WatermarkFinding {
  std::string scheme;
  std::string status;  // "detected", "not_detected", "unavailable"
  std::optional<std::string> payload_hex;
  std::optional<std::string> payload_bits;
  std::optional<std::uint8_t> schema_value;
  std::optional<WatermarkEcc> ecc;
  std::optional<float> confidence;
  std::string interpretation;
  std::optional<vision::Provenance> provenance;
  friend bool operator==(const WatermarkFinding&, const WatermarkFinding&) = default;
};

template <class V>
void describe(V& v, WatermarkFinding& f) {
  using json::opt::skip_if_none;
  v.name("WatermarkFinding");
  v.field("scheme", f.scheme);
  v.field("status", f.status);
  v.field("payload_hex", f.payload_hex);
  v.field("payload_bits", f.payload_bits, skip_if_none);
  v.field("schema_value", f.schema_value, skip_if_none);
  v.field("ecc", f.ecc, skip_if_none);
  v.field("confidence", f.confidence);
  v.field("interpretation", f.interpretation);
  v.field("provenance", f.provenance);
}

struct WatermarkReport {
  std::string schema;
  std::string image_sha256;
  std::vector<WatermarkFinding> findings;
  std::string absence_limit;
  friend bool operator==(const WatermarkReport&, const WatermarkReport&) = default;

  // The report rules against the image, stopping at the first failure.
  static VisionResult<void> validate(const WatermarkReport& report, const VisionImage& image);
};

template <class V>
void describe(V& v, WatermarkReport& r) {
  v.name("WatermarkReport");
  v.field("schema", r.schema);
  v.field("image_sha256", r.image_sha256);
  v.field("findings", r.findings);
  v.field("absence_limit", r.absence_limit);
}

// A model-backed TrustMark decoder; none ships with this build.
using WatermarkDecoder = std::function<VisionResult<WatermarkFinding>(const VisionImage&)>;

// The TrustMark finding first (from the decoder, or the fixed "unavailable"
// one without it), then the DWT-DCT finding when settings are given; the
// report is validated before it is returned.
VisionResult<WatermarkReport> inspect(const VisionImage& image, const WatermarkDecoder* decoder,
                                      const std::optional<DwtSettings>& settings);

// The known-message check of the DWT-DCT scheme.
VisionResult<WatermarkFinding> decode_dwt(const VisionImage& image, const DwtSettings& settings);

// The TrustMark payload and ECC rules of one finding, for a finding that
// carries any of payload_bits, schema_value or ecc.
VisionResult<void> validate_payload(const WatermarkFinding& finding);

}  // namespace quorvex::dezu7::watermark

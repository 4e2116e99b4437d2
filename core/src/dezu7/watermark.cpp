// The watermark report, its rules and the DWT-DCT known-message check.
#include "dezu7/watermark.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "report_links.hpp"

namespace quorvex::dezu7::watermark {

namespace {

// Interpretation text of the fixed TrustMark finding that inspect builds when it gets no decoder
// or an empty one.
constexpr std::string_view kTrustMarkUnavailable =
    "TrustMark decoder not selected. Use --trustmark with an explicitly provisioned model and runtime; quorvex "
    "models pull trustmark; quorvex models pull runtime.";
// decode_dwt reports this when the image has fewer than 24 complete 8x8 blocks per payload byte,
// which is three blocks for each of the byte's eight bits.
constexpr std::string_view kTooFewBlocks = "Too few complete blocks for three repetitions of the declared payload.";
constexpr std::string_view kTrustMarkQ = "trustmark-Q";

// A variant's position in kEccVariants is the schema_value that a consistent finding must carry.
// For example, BCH_4 sits at index 2, so it needs schema_value 2, a 68-character bit string and
// max_correctable_bits 4.
struct EccVariant {
  std::string_view name;
  std::uint32_t payload_bits;
  std::uint8_t max_correctable;
};
constexpr std::array<EccVariant, 4> kEccVariants = {{
    {"BCH_SUPER", 40, 8},
    {"BCH_5", 61, 5},
    {"BCH_4", 68, 4},
    {"BCH_3", 75, 3},
}};

// Wraps the message as an invalid-input VisionError for the VisionResult returns below.
std::unexpected<VisionError> invalid(std::string_view message) {
  return std::unexpected(VisionError::invalid_input(std::string(message)));
}

std::string lower_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Enforces the ranges noted on DwtSettings. The negated comparison `!(step > 0)` rejects zero and
// negative steps, and isfinite rejects NaN and infinities first.
bool valid_settings(const DwtSettings& s) {
  const std::size_t n = s.expected_payload.size();
  if (n < 1 || n > 64) return false;
  if (!std::isfinite(s.quantization_step) || !(s.quantization_step > 0.0f)) return false;
  if (!std::isfinite(s.minimum_agreement) || s.minimum_agreement < 0.75f || s.minimum_agreement > 1.0f) return false;
  return true;
}

// cos(((m * k) * pi) * 0.125) in single precision for m = 2i + 1, i in 0..3.
std::array<std::array<float, 4>, 4> cosine_rows() {
  constexpr float pi = 3.14159265358979323846f;
  // Row k holds the 4-point DCT basis of frequency k at samples 0..3, so row 0 is all ones.
  std::array<std::array<float, 4>, 4> table{};
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 4; ++i) {
      const float m = static_cast<float>(2 * i + 1);
      table[k][i] = std::cos(((m * static_cast<float>(k)) * pi) * 0.125f);
    }
  return table;
}

// BT.601 luma, then U scaled by 0.492 and offset by 128. A grey pixel such as r = g = b = 100
// gives y = 100 and U = 128.
float chroma_u(const std::uint8_t* px) {
  const float r = px[0], g = px[1], b = px[2];
  const float y = (0.299f * r + 0.587f * g) + 0.114f * b;
  return 0.492f * (b - y) + 128.0f;
}

// The AC coefficient of largest magnitude of the block's 4x4 DCT of its
// U-channel Haar LL band.
float block_feature(const VisionImage& image, std::uint32_t bx, std::uint32_t by,
                    const std::array<std::array<float, 4>, 4>& cosines) {
  // Block (bx, by) covers pixels 8*bx..8*bx+7 across and 8*by..8*by+7 down. decode_dwt keeps bx
  // below width/8 and by below height/8, so every read stays inside rgb.
  std::array<std::array<float, 4>, 4> f{};
  const std::size_t stride = std::size_t(image.width) * 3;
  for (std::uint32_t i = 0; i < 4; ++i)
    for (std::uint32_t j = 0; j < 4; ++j) {
      const std::size_t row = std::size_t(8) * by + 2 * i;
      const std::size_t col = std::size_t(8) * bx + 2 * j;
      const std::uint8_t* top = image.rgb.data() + row * stride + col * 3;
      const std::uint8_t* bottom = top + stride;
      // Each sample is the orthonormal Haar LL of a 2x2 pixel square: the sum of the four U values
      // halved. An all-grey block gives 4 * 128 * 0.5 = 256 everywhere.
      f[i][j] = (((chroma_u(top) + chroma_u(top + 3)) + chroma_u(bottom)) + chroma_u(bottom + 3)) * 0.5f;
    }
  float feature = 0.0f;
  for (int u = 0; u < 4; ++u)
    for (int v = 0; v < 4; ++v) {
      // The DC term is skipped, so only the 15 AC coefficients compete.
      if (u == 0 && v == 0) continue;
      float sum = 0.0f;
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) sum += cosines[u][i] * (f[i][j] * cosines[v][j]);
      // Orthonormal scaling is sqrt(2/4) per nonzero frequency and sqrt(1/4) per zero one. When
      // both are nonzero that gives 0.5; when one is zero it gives 0.5 * 0.7071 = 0.35355.
      const float scale = (u != 0 && v != 0) ? 0.5f : 0.35355338f;
      const float c = scale * sum;
      // The strict comparison keeps the earliest coefficient in (u, v) order on ties, and the
      // signed value is returned.
      if (std::fabs(c) > std::fabs(feature)) feature = c;
    }
  return feature;
}

// Returns a pointer into kEccVariants so that validate_payload can turn it into the variant's
// index.
std::optional<const EccVariant*> ecc_variant(std::string_view name) {
  for (const EccVariant& v : kEccVariants)
    if (v.name == name) return &v;
  return std::nullopt;
}

// Payload bits packed eight to a byte, first bit most significant, as
// lowercase hex.
std::string packed_hex(std::string_view bits) {
  // The last byte is zero-padded. For example, "101" packs to 0xa0, giving "a0".
  std::vector<std::uint8_t> bytes((bits.size() + 7) / 8, 0);
  for (std::size_t k = 0; k < bits.size(); ++k)
    if (bits[k] == '1') bytes[k / 8] |= static_cast<std::uint8_t>(0x80u >> (k % 8));
  return lower_hex(bytes);
}

// The ECC status picks the rule. "failed" must pair with a not_detected finding that carries no
// payload, corrected bits or schema value. "valid" needs zero corrected bits, and "corrected"
// needs 1 up to the variant's maximum. For example, BCH_5 "corrected" with 3 bits needs
// schema_value 1, 61 bits, and a 16-digit payload_hex equal to their packing.
bool consistent(const WatermarkFinding& f, const WatermarkEcc& ecc, const EccVariant& variant, std::size_t index) {
  if (f.scheme != kTrustMarkQ || ecc.max_correctable_bits != variant.max_correctable) return false;
  if (ecc.status == "failed")
    return f.status == "not_detected" && !f.payload_bits && !ecc.corrected_bits && !f.payload_hex && !f.schema_value;
  if (ecc.status != "valid" && ecc.status != "corrected") return false;
  if (f.status != "detected") return false;
  if (!f.schema_value || *f.schema_value != index) return false;
  if (!ecc.corrected_bits || *ecc.corrected_bits > variant.max_correctable) return false;
  if (ecc.status == "valid" ? *ecc.corrected_bits != 0 : *ecc.corrected_bits < 1) return false;
  if (!f.payload_bits || f.payload_bits->size() != variant.payload_bits) return false;
  for (char c : *f.payload_bits)
    if (c != '0' && c != '1') return false;
  return f.payload_hex && *f.payload_hex == packed_hex(*f.payload_bits);
}

// Duplicate schemes are found by comparing only with earlier findings, so a repeated scheme fails
// at its second occurrence. payload_hex must be an even number of hex digits, at most 1024 of
// them.
bool well_formed(const WatermarkFinding& f, const std::vector<WatermarkFinding>& findings, std::size_t at) {
  if (f.scheme.empty()) return false;
  for (std::size_t k = 0; k < at; ++k)
    if (findings[k].scheme == f.scheme) return false;
  if (f.status != "not_detected" && f.status != "unavailable" && f.status != "detected") return false;
  if (f.confidence && (!std::isfinite(*f.confidence) || *f.confidence < 0.0f || *f.confidence > 1.0f)) return false;
  if (f.interpretation.empty()) return false;
  if (f.status == "detected" && !f.payload_hex) return false;
  if (f.payload_hex) {
    const std::string& hex = *f.payload_hex;
    if (hex.size() > 1024 || hex.size() % 2 != 0) return false;
    for (char c : hex)
      if (!is_hex_digit(c)) return false;
  }
  return true;
}

}  // namespace

VisionResult<void> validate_payload(const WatermarkFinding& f) {
  if (!f.ecc) return invalid("missing watermark ECC");
  auto variant = ecc_variant(f.ecc->variant);
  if (!variant) return invalid("watermark ECC variant");
  // The index is the variant's offset in kEccVariants, which consistent compares with
  // schema_value.
  const std::size_t index = static_cast<std::size_t>(*variant - kEccVariants.data());
  if (!consistent(f, *f.ecc, **variant, index)) return invalid("watermark payload/ECC consistency");
  return {};
}

VisionResult<void> WatermarkReport::validate(const WatermarkReport& report, const VisionImage& image) {
  const std::string_view schema = report_links::canonical_of(report.schema);
  const bool v1 = schema == "quorvex-watermark.v1";
  const bool v3 = schema == "quorvex-watermark.v3";
  // The report must name the image it was computed on by digest, carry the exact absence text and
  // hold at most kMaxFindings findings.
  if ((!v1 && !v3) || report.image_sha256 != image.sha256 || report.absence_limit != kAbsenceLimit ||
      report.findings.size() > kMaxFindings)
    return invalid("watermark receipt binding");
  for (std::size_t k = 0; k < report.findings.size(); ++k) {
    const WatermarkFinding& f = report.findings[k];
    // A finding counts as a TrustMark payload if it has any one of these three fields; such
    // findings are then held to validate_payload.
    const bool trustmark_fields = f.payload_bits || f.schema_value || f.ecc;
    // Under v3, a TrustMark Q finding that is not "unavailable" must bring ECC evidence, even when
    // it has no payload.
    if (v3 && f.scheme == kTrustMarkQ && f.status != "unavailable" && !f.ecc)
      return invalid("TrustMark Q requires explicit ECC evidence");
    if (v1 && trustmark_fields) return invalid("TrustMark payload fields require watermark v3/v4");
    if (!well_formed(f, report.findings, k)) return invalid("watermark finding");
    if (f.provenance) {
      auto ok = vision::Provenance::validate(*f.provenance);
      // The provenance error is passed on unchanged rather than rewrapped.
      if (!ok) return std::unexpected(ok.error());
    }
    if (trustmark_fields) {
      auto ok = validate_payload(f);
      if (!ok) return ok;
    }
  }
  return {};
}

VisionResult<WatermarkFinding> decode_dwt(const VisionImage& image, const DwtSettings& settings) {
  if (!valid_settings(settings)) return invalid("legacy watermark settings");
  const std::size_t n = settings.expected_payload.size();
  const std::size_t bits = 8 * n;
  WatermarkFinding finding;
  finding.scheme = std::string(kDwtScheme);

  const std::uint32_t columns = image.width / 8;
  const std::uint32_t rows = image.height / 8;
  // For example, a 64x64 image has 64 blocks. n = 2 needs 48, so it is decoded; n = 3 needs 72, so
  // the result is "unavailable" (a finding, not an error).
  if (std::uint64_t(columns) * rows < 24 * n) {
    finding.status = "unavailable";
    finding.interpretation = std::string(kTooFewBlocks);
    return finding;
  }

  const auto cosines = cosine_rows();
  const float step = settings.quantization_step;
  const float half = 0.5f * step;
  std::vector<std::array<std::uint32_t, 2>> votes(bits, {0, 0});
  // t numbers the blocks in raster order, and block t votes for bit t % bits. With 16 bits and 64
  // blocks, each bit gets 4 votes.
  std::size_t t = 0;
  for (std::uint32_t by = 0; by < rows; ++by)
    for (std::uint32_t bx = 0; bx < columns; ++bx, ++t) {
      // The remainder lies in [0, step). The upper half votes 1. With step 36, |feature| = 50
      // gives remainder 14 and a 0 vote; 60 gives 24 and a 1 vote.
      const float r = std::fmod(std::fabs(block_feature(image, bx, by, cosines)), step);
      ++votes[t % bits][r > half ? 1 : 0];
    }

  std::vector<std::uint8_t> decoded(n, 0);
  float agreement = 1.0f;
  for (std::size_t k = 0; k < bits; ++k) {
    // Expected bits are read most significant first, matching packed_hex and lower_hex.
    const unsigned expected = (settings.expected_payload[k / 8] >> (7 - k % 8)) & 1u;
    const auto [zeros, ones] = votes[k];
    // A tie decodes as 0.
    if (ones > zeros) decoded[k / 8] |= static_cast<std::uint8_t>(0x80u >> (k % 8));
    const std::uint64_t total = std::uint64_t(zeros) + ones;
    // Per-bit agreement is the share of votes matching the expected bit, and the report takes the
    // minimum over all bits. The block check above gives every bit at least three votes.
    const float a = total == 0 ? 0.0f
                               : static_cast<float>(expected ? ones : zeros) / static_cast<float>(total);
    agreement = std::min(agreement, a);
  }
  const bool detected = agreement >= settings.minimum_agreement && decoded == settings.expected_payload;
  finding.status = detected ? "detected" : "not_detected";
  if (detected) finding.payload_hex = lower_hex(decoded);
  // Confidence is reported even when the result is not_detected.
  finding.confidence = agreement;
  finding.interpretation = fmt::format(
      "Known-message match only, minimum per-bit block agreement; U-channel Haar LL, 4x4 orthonormal DCT, maximum "
      "AC magnitude, step {}. Not generator authentication. Upstream/export parity remains unqualified.",
      json::text::display_number(step));
  return finding;
}

VisionResult<WatermarkReport> inspect(const VisionImage& image, const WatermarkDecoder* decoder,
                                      const std::optional<DwtSettings>& settings) {
  WatermarkReport report;
  // A null pointer and an empty std::function both lead to the fixed "unavailable" TrustMark
  // finding.
  if (decoder != nullptr && *decoder) {
    auto first = (*decoder)(image);
    // A decoder error aborts the whole inspection rather than becoming a finding.
    if (!first) return std::unexpected(first.error());
    report.findings.push_back(std::move(*first));
  } else {
    WatermarkFinding trustmark;
    trustmark.scheme = std::string(kTrustMarkScheme);
    trustmark.status = "unavailable";
    trustmark.interpretation = std::string(kTrustMarkUnavailable);
    report.findings.push_back(std::move(trustmark));
  }
  if (settings) {
    auto dwt = decode_dwt(image, *settings);
    if (!dwt) return std::unexpected(dwt.error());
    report.findings.push_back(std::move(*dwt));
  }
  report.schema = std::string(kSchema);
  report.image_sha256 = image.sha256;
  report.absence_limit = std::string(kAbsenceLimit);
  // The assembled report goes through the same rules as any stored one, so a malformed decoder
  // finding is rejected here.
  auto ok = WatermarkReport::validate(report, image);
  if (!ok) return std::unexpected(ok.error());
  return report;
}

}  // namespace quorvex::dezu7::watermark

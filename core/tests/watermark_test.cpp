// Watermark inspection: the DWT-DCT known-message check, the report rules,
// vision image loading and the in-process watermark section.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "batch/native.hpp"
#include "dezu7/vision.hpp"
#include "dezu7/watermark.hpp"
#include "image/codec.hpp"
#include "json.hpp"
#include "localized.hpp"
#include "media/mod.hpp"
#include "support/files.hpp"
#include "support/png.hpp"

namespace quorvex {
namespace {

namespace wm = dezu7::watermark;
using dezu7::vision::Provenance;
using dezu7::vision::VisionImage;

// The digest given to every test image. report_of uses the same value, so a report validates
// against these images unless a case changes one side.
const std::string kSha(64, 'a');

VisionImage uniform(std::uint32_t w, std::uint32_t h, std::uint8_t r = 40, std::uint8_t g = 90, std::uint8_t b = 200) {
  // Width, height, interleaved RGB bytes and the image digest, in that order.
  VisionImage img{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 3), kSha};
  for (std::size_t p = 0; p < std::size_t(w) * h; ++p) {
    img.rgb[p * 3] = r;
    img.rgb[p * 3 + 1] = g;
    img.rgb[p * 3 + 2] = b;
  }
  return img;
}

// Block (bx, by) gets a blue left half and a black right half: a strong
// horizontal AC coefficient. Other blocks stay black.
void mark_block(VisionImage& img, std::uint32_t bx, std::uint32_t by) {
  // Only the blue channel of the block's left four columns is raised to 255. In a black image that
  // is the only non-zero part of the block.
  for (std::uint32_t y = 8 * by; y < 8 * by + 8; ++y)
    for (std::uint32_t x = 8 * bx; x < 8 * bx + 4; ++x) img.rgb[(std::size_t(y) * img.width + x) * 3 + 2] = 255;
}

// The feature of a marked block, computed independently in double precision.
double marked_feature() {
  // U of a pure blue pixel, traced: luma is 0.114 * 255 and U = 0.492 * (255 - luma) + 128. Black
  // has U = 128.
  const double u_blue = 0.492 * (255.0 - 0.114 * 255.0) + 128.0;
  const double u_black = 128.0;
  double sum = 0.0;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      // The Haar LL band halves each side, so an 8 x 8 block becomes 4 x 4. Each LL value is twice
      // the mean of its 2 x 2 pixels, and the blue left half fills LL columns 0 and 1.
      const double f = 2.0 * (j < 2 ? u_blue : u_black);
      sum += f * std::cos((2 * j + 1) * std::numbers::pi / 8.0);
    }
  // 0.5 is the orthonormal DCT weight of row frequency 0 and 1 / sqrt(2) that of column frequency
  // 1, giving the horizontal coefficient.
  return 0.5 / std::sqrt(2.0) * sum;
}

// A step at which a marked block leaves a remainder of 3/4 of the step (vote
// 1) while an unmarked block leaves 0 (vote 0).
float one_step() { return static_cast<float>(marked_feature() / 1.75); }

// Black image whose blocks carry `payload` `reps` times, bit t mod 8n in
// block t, most significant bit first; `extra` columns and rows of noise
// outside the block grid.
VisionImage carrying(const std::vector<std::uint8_t>& payload, std::uint32_t columns, std::uint32_t rows,
                     std::uint32_t extra = 0) {
  // Columns and rows past the block grid get a pattern in red and blue that wraps at 256. Partial
  // blocks are therefore noisy, and the decoder must ignore them to get the same answer.
  VisionImage img = uniform(columns * 8 + extra, rows * 8 + extra, 0, 0, 0);
  for (std::size_t p = 0; p < img.rgb.size(); p += 3) {
    const std::size_t x = (p / 3) % img.width, y = (p / 3) / img.width;
    if (x >= columns * 8 || y >= rows * 8) img.rgb[p] = img.rgb[p + 2] = static_cast<std::uint8_t>(37 * x + 91 * y);
  }
  // Block t carries payload bit t mod 8n, most significant bit first. For {0xC1, 0x02} on 8
  // columns, block 17 sits at column 1, row 2 and carries bit 1, which is bit 6 of 0xC1. That bit
  // is 1, so the block is marked.
  const std::size_t bits = payload.size() * 8;
  for (std::uint32_t t = 0; t < columns * rows; ++t) {
    const std::size_t k = t % bits;
    if ((payload[k / 8] >> (7 - k % 8)) & 1) mark_block(img, t % columns, t / columns);
  }
  return img;
}

// Defaults are step 36 and minimum agreement 0.9.
wm::DwtSettings settings(std::vector<std::uint8_t> payload, float step = 36.0f, float agreement = 0.9f) {
  return wm::DwtSettings{std::move(payload), step, agreement};
}

// By these cases the settings need 1 to 64 payload bytes and a positive finite step; the smallest
// denormal passes. Agreement must be 0.75 to 1 inclusive, and NaN fails both step and agreement.
TEST(WatermarkDwt, SettingsAreChecked) {
  const VisionImage img = uniform(48, 32);
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    wm::DwtSettings s;
    bool ok;
  } cases[] = {
      {settings({}), false},
      {settings(std::vector<std::uint8_t>(65, 0)), false},
      {settings(std::vector<std::uint8_t>(64, 0)), true},
      {settings({0}, 0.0f), false},
      {settings({0}, -1.0f), false},
      {settings({0}, inf), false},
      {settings({0}, nan), false},
      {settings({0}, std::numeric_limits<float>::denorm_min()), true},
      {settings({0}, 36.0f, 0.7f), false},
      {settings({0}, 36.0f, 1.1f), false},
      {settings({0}, 36.0f, nan), false},
      {settings({0}, 36.0f, 0.75f), true},
      {settings({0}, 36.0f, 1.0f), true},
  };
  for (const auto& c : cases) {
    auto r = wm::decode_dwt(img, c.s);
    EXPECT_EQ(r.has_value(), c.ok) << c.s.expected_payload.size() << " " << c.s.quantization_step << " "
                                   << c.s.minimum_agreement;
    if (!r) {
      EXPECT_EQ(r.error().to_string(), "invalid vision input: legacy watermark settings");
    }
  }
}

// A payload of n bytes needs 3 * 8n complete 8 x 8 blocks. One byte needs 24, which 6 x 4 blocks
// at 48 x 32 provide. Two bytes need 48, which 64 x 48 (8 x 6) provides and 64 x 47 (8 x 5) does
// not.
TEST(WatermarkDwt, RepetitionsNeedThreeVotesPerBit) {
  struct Case {
    std::uint32_t w, h;
    std::size_t bytes;
    bool enough;
  } cases[] = {
      {48, 32, 1, true},   // 24 blocks
      {40, 32, 1, false},  // 20 blocks
      {47, 39, 1, false},  // partial blocks do not count: 5 x 4 complete blocks
      {7, 500, 1, false},  // no complete block
      {64, 48, 2, true},   // 48 blocks for 16 bits
      {64, 47, 2, false},
  };
  for (const auto& c : cases) {
    // The decoder reads every case: too few blocks gives status unavailable, not an error.
    auto r = wm::decode_dwt(uniform(c.w, c.h), settings(std::vector<std::uint8_t>(c.bytes, 0)));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->scheme, "invisible-watermark-dwt-dct");
    if (c.enough) {
      EXPECT_EQ(r->status, "detected") << c.w << "x" << c.h;
    } else {
      EXPECT_EQ(r->status, "unavailable") << c.w << "x" << c.h;
      EXPECT_EQ(r->interpretation, "Too few complete blocks for three repetitions of the declared payload.");
      EXPECT_FALSE(r->payload_hex);
      EXPECT_FALSE(r->confidence);
    }
  }
}

TEST(WatermarkDwt, UniformImageVotesZeroEverywhere) {
  // A flat image has no AC energy, so every block leaves remainder 0 and votes 0.
  const VisionImage img = uniform(48, 32);
  auto zero = wm::decode_dwt(img, settings({0x00}));
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->status, "detected");
  EXPECT_EQ(zero->payload_hex, "00");
  EXPECT_EQ(zero->confidence, 1.0f);
  EXPECT_EQ(zero->interpretation,
            "Known-message match only, minimum per-bit block agreement; U-channel Haar LL, 4x4 orthonormal DCT, "
            "maximum AC magnitude, step 36. Not generator authentication. Upstream/export parity remains "
            "unqualified.");
  EXPECT_FALSE(zero->payload_bits || zero->schema_value || zero->ecc || zero->provenance);

  // Declared 0x01 has its last bit 1, while that bit's blocks all vote 0. The worst bit's
  // agreement is therefore 0, and no payload is reported.
  auto one = wm::decode_dwt(img, settings({0x01}, 0.5f));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->status, "not_detected");
  EXPECT_FALSE(one->payload_hex);
  EXPECT_EQ(one->confidence, 0.0f);
  // The step appears in the interpretation as given, here 0.5.
  EXPECT_NE(one->interpretation.find("step 0.5. Not"), std::string::npos);
}

TEST(WatermarkDwt, EmbeddedMessageIsFoundBitForBit) {
  const std::vector<std::uint8_t> payload = {0xC1, 0x02};
  // 8 x 6 blocks: three repetitions of 16 bits; extra pixels outside the grid.
  const VisionImage img = carrying(payload, 8, 6, 5);
  auto found = wm::decode_dwt(img, settings(payload, one_step()));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->status, "detected");
  EXPECT_EQ(found->payload_hex, "c102");
  EXPECT_EQ(found->confidence, 1.0f);

  struct Case {
    std::vector<std::uint8_t> declared;
    float confidence;
  } others[] = {
      {{0x83, 0x40}, 0.0f},  // bits reversed within each byte
      {{0x02, 0xC1}, 0.0f},  // bytes swapped
      {{0xC1, 0x03}, 0.0f},  // one bit differs
      {{0xC1}, 0.0f},        // a prefix spreads over other blocks
  };
  // Each declared payload disagrees with the embedded one on some bit in every block that carries
  // it, or in half of them for the prefix. Declared {0xC1} puts real bits 0 and 8 (values 1 and 0)
  // under its bit 0, so that bit agrees in half its blocks.
  for (const auto& c : others) {
    auto r = wm::decode_dwt(img, settings(c.declared, one_step(), 0.75f));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, "not_detected");
    EXPECT_FALSE(r->payload_hex);
    ASSERT_TRUE(r->confidence);
    EXPECT_LE(*r->confidence, 0.5f);
  }
  // At step 36 the marked blocks no longer vote 1.
  auto other_step = wm::decode_dwt(img, settings(payload, 36.0f));
  ASSERT_TRUE(other_step.has_value());
  EXPECT_EQ(other_step->status, "not_detected");
}

TEST(WatermarkDwt, AgreementIsTheWorstBit) {
  const std::vector<std::uint8_t> payload = {0x80};  // bit 0 is 1, the rest 0
  // 8 x 4 blocks: four votes per bit. Bit 0 lives in blocks 0, 8, 16, 24.
  struct Case {
    int unmark;  // how many of bit 0's marked blocks are cleared
    float minimum;
    std::string status;
    float confidence;
  } cases[] = {
      {0, 1.0f, "detected", 1.0f},
      {1, 0.75f, "detected", 0.75f},
      {1, 0.9f, "not_detected", 0.75f},
      {2, 0.75f, "not_detected", 0.5f},  // a tie decodes as 0
      {3, 0.75f, "not_detected", 0.25f},
  };
  for (const auto& c : cases) {
    // With 8 columns, bit 0's blocks 0, 8, 16 and 24 are column 0 of rows 0 to 3. Clearing blue in
    // rows 8k to 8k + 7, columns 0 to 7, unmarks the first c.unmark of them.
    VisionImage img = carrying(payload, 8, 4);
    for (std::uint32_t k = 0; k < std::uint32_t(c.unmark); ++k)
      for (std::uint32_t y = 8u * k; y < 8u * k + 8; ++y)
        for (std::uint32_t x = 0; x < 8; ++x) img.rgb[(std::size_t(y) * img.width + x) * 3 + 2] = 0;
    auto r = wm::decode_dwt(img, settings(payload, one_step(), c.minimum));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << c.unmark << " " << c.minimum;
    // Confidence is the worst bit's agreement whether or not it reaches the minimum. One cleared
    // block leaves bit 0 at 3/4, which passes 0.75 but not 0.9.
    EXPECT_EQ(r->confidence, c.confidence) << c.unmark;
    EXPECT_EQ(r->payload_hex.has_value(), c.status == "detected");
  }
}

// ---------------------------------------------------------------------------
// Report rules

wm::WatermarkFinding finding(std::string scheme, std::string status = "unavailable") {
  // A minimal finding. The interpretation is non-empty because an empty one fails validation.
  wm::WatermarkFinding f;
  f.scheme = std::move(scheme);
  f.status = std::move(status);
  f.interpretation = "meaning";
  return f;
}

wm::WatermarkReport report_of(std::vector<wm::WatermarkFinding> findings) {
  // Schema v3, the test digest and the exact absence text. The rules below check each of these.
  return wm::WatermarkReport{"quorvex-watermark.v3", kSha, std::move(findings), std::string(wm::kAbsenceLimit)};
}

// A TrustMark Q finding with valid BCH_5 evidence: 61 bits, 16 hex digits.
wm::WatermarkFinding trustmark_q() {
  // Bits are 1 at every third position. Packed most significant bit first and padded with zeros to
  // 64 bits, 1001 0010 0100 1001 reads as 9249. The last digit, 8, is bit 60 followed by three
  // zero bits.
  wm::WatermarkFinding f = finding("trustmark-Q", "detected");
  std::string bits;
  for (int k = 0; k < 61; ++k) bits += (k % 3 == 0) ? '1' : '0';
  f.payload_bits = bits;
  f.payload_hex = "9249249249249248";
  f.schema_value = 1;
  // BCH_5 evidence: status valid, no corrected bits and a capacity of 5.
  f.ecc = wm::WatermarkEcc{"BCH_5", "valid", 0, 5};
  f.confidence = 0.5f;
  return f;
}

TEST(WatermarkReport, Rules) {
  using Mutate = std::function<void(wm::WatermarkReport&)>;
  // Wraps each generic lambda in one std::function type so all cases fit in one array.
  auto set = [](auto fn) { return Mutate(fn); };
  struct Case {
    std::string name;
    Mutate mutate;
    std::string error;  // empty: passes
  } cases[] = {
      {"base", set([](auto&) {}), ""},
      {"v4 reads as v3", set([](auto& r) { r.schema = "quorvex-watermark.v4"; }), ""},
      {"v2 reads as v1", set([](auto& r) { r.schema = "quorvex-watermark.v2"; }), ""},
      {"v5", set([](auto& r) { r.schema = "quorvex-watermark.v5"; }), "watermark receipt binding"},
      {"other digest", set([](auto& r) { r.image_sha256 = std::string(64, 'b'); }), "watermark receipt binding"},
      {"absence text", set([](auto& r) { r.absence_limit.push_back('.'); }), "watermark receipt binding"},
      {"nine findings", set([](auto& r) {
         r.findings.clear();
         // Nine distinct one-letter schemes, so only the count breaks a rule; the next case passes
         // with eight.
         for (int k = 0; k < 9; ++k) r.findings.push_back(finding(std::string(1, static_cast<char>('a' + k))));
       }),
       "watermark receipt binding"},
      {"eight findings", set([](auto& r) {
         r.findings.clear();
         for (int k = 0; k < 8; ++k) r.findings.push_back(finding(std::string(1, static_cast<char>('a' + k))));
       }),
       ""},
      {"repeated scheme", set([](auto& r) { r.findings.push_back(finding("trustmark")); }), "watermark finding"},
      {"empty scheme", set([](auto& r) { r.findings[0].scheme.clear(); }), "watermark finding"},
      {"bad status", set([](auto& r) { r.findings[0].status = "maybe"; }), "watermark finding"},
      {"confidence above 1", set([](auto& r) { r.findings[0].confidence = 1.5f; }), "watermark finding"},
      {"confidence NaN",
       set([](auto& r) { r.findings[0].confidence = std::numeric_limits<float>::quiet_NaN(); }), "watermark finding"},
      {"confidence 0", set([](auto& r) { r.findings[0].confidence = 0.0f; }), ""},
      {"empty interpretation", set([](auto& r) { r.findings[0].interpretation.clear(); }), "watermark finding"},
      {"detected without payload", set([](auto& r) { r.findings[0].status = "detected"; }), "watermark finding"},
      {"odd hex", set([](auto& r) { r.findings[0].payload_hex = "abc"; }), "watermark finding"},
      {"non-hex", set([](auto& r) { r.findings[0].payload_hex = "zz"; }), "watermark finding"},
      {"long hex", set([](auto& r) { r.findings[0].payload_hex = std::string(1026, 'a'); }), "watermark finding"},
      {"1024 hex digits", set([](auto& r) { r.findings[0].payload_hex = std::string(1024, 'A'); }), ""},
      {"empty hex", set([](auto& r) { r.findings[0].payload_hex = ""; }), ""},
      {"fixture provenance", set([](auto& r) { r.findings[0].provenance = Provenance::fixture("m"); }), ""},
      {"upper-case artifact digest", set([](auto& r) {
         // An upper-case artifact digest is refused, as is an empty model id in the next case.
         Provenance p = Provenance::fixture("m");
         p.artifact_sha256 = {std::string(64, 'A')};
         r.findings[0].provenance = p;
       }),
       "incomplete model provenance"},
      {"empty model id", set([](auto& r) { r.findings[0].provenance = Provenance::fixture(""); }),
       "incomplete model provenance"},
      {"Q unavailable without ECC", set([](auto& r) { r.findings.push_back(finding("trustmark-Q")); }), ""},
      {"Q not detected without ECC",
       set([](auto& r) { r.findings.push_back(finding("trustmark-Q", "not_detected")); }),
       "TrustMark Q requires explicit ECC evidence"},
      {"Q valid", set([](auto& r) { r.findings.push_back(trustmark_q()); }), ""},
      {"Q in v1", set([](auto& r) {
         // Schema v2, which reads as v1, refuses TrustMark payload fields.
         r.schema = "quorvex-watermark.v2";
         r.findings.push_back(trustmark_q());
       }),
       "TrustMark payload fields require watermark v3/v4"},
      {"bits without ECC", set([](auto& r) { r.findings[0].payload_bits = "1"; }), "missing watermark ECC"},
      {"unknown variant", set([](auto& r) {
         auto f = trustmark_q();
         // An unknown variant name is refused with its own error.
         f.ecc->variant = "BCH_6";
         r.findings.push_back(f);
       }),
       "watermark ECC variant"},
      {"upper-case payload hex", set([](auto& r) {
         auto f = trustmark_q();
         // Changing the first four bits to 1010 makes the first hex digit a. Only the lower-case
         // packing matches.
         f.payload_bits->replace(0, 4, "1010");
         f.payload_hex = "A249249249249248";
         r.findings.push_back(f);
       }),
       "watermark payload/ECC consistency"},
      {"lower-case packing of the same bits", set([](auto& r) {
         auto f = trustmark_q();
         f.payload_bits->replace(0, 4, "1010");
         f.payload_hex = "a249249249249248";
         r.findings.push_back(f);
       }),
       ""},
      {"short payload bits", set([](auto& r) {
         auto f = trustmark_q();
         // Dropping the last bit leaves 60 bits, which fails the consistency check.
         f.payload_bits->pop_back();
         r.findings.push_back(f);
       }),
       "watermark payload/ECC consistency"},
      {"wrong schema value", set([](auto& r) {
         auto f = trustmark_q();
         // Schema value 0 with the same bits fails.
         f.schema_value = 0;
         r.findings.push_back(f);
       }),
       "watermark payload/ECC consistency"},
      {"valid with a correction", set([](auto& r) {
         auto f = trustmark_q();
         // A valid status with a correction count fails; valid goes with 0 corrected bits here.
         f.ecc->corrected_bits = 1;
         r.findings.push_back(f);
       }),
       "watermark payload/ECC consistency"},
      {"corrected within capacity", set([](auto& r) {
         auto f = trustmark_q();
         f.ecc->status = "corrected";
         // Corrected status passes at the capacity, 5, and fails at 6 or with the default 0.
         f.ecc->corrected_bits = 5;
         r.findings.push_back(f);
       }),
       ""},
      {"corrected beyond capacity", set([](auto& r) {
         auto f = trustmark_q();
         f.ecc->status = "corrected";
         f.ecc->corrected_bits = 6;
         r.findings.push_back(f);
       }),
       "watermark payload/ECC consistency"},
      {"corrected with none", set([](auto& r) {
         auto f = trustmark_q();
         f.ecc->status = "corrected";
         r.findings.push_back(f);
       }),
       "watermark payload/ECC consistency"},
      {"wrong capacity", set([](auto& r) {
         auto f = trustmark_q();
         // A capacity other than the variant's, 4 for BCH_5, fails.
         f.ecc->max_correctable_bits = 4;
         r.findings.push_back(f);
       }),
       "watermark payload/ECC consistency"},
      {"plain trustmark scheme", set([](auto& r) {
         auto f = trustmark_q();
         // The same BCH_5 evidence under trustmark-P fails.
         f.scheme = "trustmark-P";
         r.findings.push_back(f);
       }),
       "watermark payload/ECC consistency"},
      {"failed decoding", set([](auto& r) {
         auto f = finding("trustmark-Q", "not_detected");
         // A failed decode with no correction count and no schema value passes as not_detected.
         f.ecc = wm::WatermarkEcc{"BCH_SUPER", "failed", std::nullopt, 8};
         r.findings.push_back(f);
       }),
       ""},
      {"failed with a schema value", set([](auto& r) {
         auto f = finding("trustmark-Q", "not_detected");
         f.ecc = wm::WatermarkEcc{"BCH_SUPER", "failed", std::nullopt, 8};
         // Adding a schema value to a failed decode fails.
         f.schema_value = 0;
         r.findings.push_back(f);
       }),
       "watermark payload/ECC consistency"},
      {"unknown ECC status", set([](auto& r) {
         auto f = trustmark_q();
         // An ECC status other than valid, corrected or failed is refused.
         f.ecc->status = "ok";
         r.findings.push_back(f);
       }),
       "watermark payload/ECC consistency"},
  };
  // An 8 x 8 uniform image carries kSha, matching each report's digest.
  const VisionImage img = uniform(8, 8);
  for (const auto& c : cases) {
    // Every case starts from one unavailable plain trustmark finding and then applies its change.
    wm::WatermarkReport r = report_of({finding("trustmark")});
    c.mutate(r);
    auto ok = wm::WatermarkReport::validate(r, img);
    if (c.error.empty()) {
      EXPECT_TRUE(ok.has_value()) << c.name << ": " << ok.error().to_string();
    } else {
      ASSERT_FALSE(ok.has_value()) << c.name;
      EXPECT_EQ(ok.error().to_string(), "invalid vision input: " + c.error) << c.name;
    }
  }
}

TEST(WatermarkInspect, FindingsAndJson) {
  const VisionImage img = uniform(48, 32);
  // No decoder and no settings leave one unavailable trustmark finding.
  auto plain = wm::inspect(img, nullptr, std::nullopt);
  ASSERT_TRUE(plain.has_value());
  // This finding's absent optional fields are written as null, and keys are sorted.
  const std::string trustmark =
      R"({"confidence":null,"interpretation":"TrustMark decoder not selected. Use --trustmark with an explicitly )"
      R"(provisioned model and runtime; quorvex models pull trustmark; quorvex models pull runtime.",)"
      R"("payload_hex":null,"provenance":null,"scheme":"trustmark","status":"unavailable"})";
  EXPECT_EQ(json::to_compact(json::to_value(*plain)),
            R"({"absence_limit":")" + std::string(wm::kAbsenceLimit) + R"(","findings":[)" + trustmark +
                R"(],"image_sha256":")" + kSha + R"(","schema":"quorvex-watermark.v3"})");
  // Pins the absence text's length so any change to the text shows here.
  EXPECT_EQ(wm::kAbsenceLimit.size(), 258u);

  // DWT settings add their finding after the trustmark one.
  auto both = wm::inspect(img, nullptr, settings({0x00}));
  ASSERT_TRUE(both.has_value());
  ASSERT_EQ(both->findings.size(), 2u);
  EXPECT_EQ(both->findings[0].scheme, "trustmark");
  EXPECT_EQ(both->findings[1].scheme, "invisible-watermark-dwt-dct");
  const json::Value dwt = json::to_value(both->findings[1]);
  EXPECT_EQ(dwt.find("payload_hex")->as_string(), "00");
  EXPECT_EQ(json::to_compact(*dwt.find("confidence")), "1.0");
  // The DWT finding omits payload_bits and ecc altogether rather than writing null.
  EXPECT_EQ(dwt.find("payload_bits"), nullptr);
  EXPECT_EQ(dwt.find("ecc"), nullptr);

  // Invalid DWT settings refuse the whole inspection rather than adding an unavailable finding.
  auto refused = wm::inspect(img, nullptr, settings({0x00}, 0.0f));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "invalid vision input: legacy watermark settings");
}

TEST(WatermarkInspect, Decoder) {
  const VisionImage img = uniform(8, 8);
  const wm::WatermarkDecoder failing = [](const VisionImage&) -> wm::VisionResult<wm::WatermarkFinding> {
    return std::unexpected(wm::VisionError::unavailable("no runtime"));
  };
  // A decoder error is returned unchanged as the inspection error.
  auto r = wm::inspect(img, &failing, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "vision capability unavailable: no runtime");

  const wm::WatermarkDecoder decoding = [](const VisionImage&) -> wm::VisionResult<wm::WatermarkFinding> {
    wm::WatermarkFinding f = trustmark_q();
    f.confidence = 0.9f;
    return f;
  };
  auto ok = wm::inspect(img, &decoding, std::nullopt);
  ASSERT_TRUE(ok.has_value());
  const json::Value f = json::to_value(ok->findings.at(0));
  // 0.9f widened to double prints as 0.8999999761581421, so confidence is written from the float
  // value.
  EXPECT_EQ(json::to_compact(*f.find("confidence")), "0.8999999761581421");
  EXPECT_EQ(json::to_compact(*f.find("ecc")),
            R"({"corrected_bits":0,"max_correctable_bits":5,"status":"valid","variant":"BCH_5"})");
  EXPECT_EQ(f.find("schema_value")->as_u64(), 1u);

  const wm::WatermarkDecoder invalid = [](const VisionImage&) -> wm::VisionResult<wm::WatermarkFinding> {
    return finding("trustmark-Q", "not_detected");
  };
  // A decoder's finding is validated too. This one lacks ECC evidence and is refused.
  auto bad = wm::inspect(img, &invalid, std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "invalid vision input: TrustMark Q requires explicit ECC evidence");
}

// ---------------------------------------------------------------------------
// Vision images and the section

class WatermarkFiles : public quorvex::testing::PngFilesTest {};

TEST_F(WatermarkFiles, LoadDecodesToRgbAndDigestsTheFile) {
  image::Image rgba = image::Image::blank(image::ColorType::Rgba8, 2, 1);
  // Two RGBA pixels; the first is fully transparent.
  rgba.as<std::uint8_t>() = {10, 20, 30, 0, 200, 100, 50, 255};
  const auto path = png("a.png", rgba);
  auto img = VisionImage::load(path);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->width, 2u);
  EXPECT_EQ(img->height, 1u);
  // Alpha is dropped, not blended: the transparent pixel keeps 10, 20, 30.
  EXPECT_EQ(img->rgb, (std::vector<std::uint8_t>{10, 20, 30, 200, 100, 50}));
  // The digest matches localized::file_digest of the PNG file rather than anything computed from
  // the decoded pixels.
  EXPECT_EQ(img->sha256, *localized::file_digest(path));

  image::Image grey16 = image::Image::blank(image::ColorType::L16, 1, 1);
  grey16.as<std::uint16_t>() = {65535};
  auto wide = VisionImage::load(png("g.png", grey16));
  ASSERT_TRUE(wide.has_value());
  // 16-bit grey 65535 becomes 255 in each RGB channel.
  EXPECT_EQ(wide->rgb, (std::vector<std::uint8_t>{255, 255, 255}));

  struct Case {
    std::string name, bytes, error;
  } cases[] = {
      {"empty.png", "", "invalid vision input: image decode/limits"},
      {"text.png", "not an image", "invalid vision input: image decode/limits"},
      {"cut.png", "\x89PNG\r\n\x1a\n", "invalid vision input: image decode/limits"},
  };
  // Empty, non-image and signature-only files all fail with the same decode/limits message.
  for (const auto& c : cases) {
    auto r = VisionImage::load(write(c.name, c.bytes));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
  auto missing = VisionImage::load(dir / "missing.png");
  ASSERT_FALSE(missing.has_value());
  // A missing file fails at I/O, before any decoding, with the vision IO prefix.
  EXPECT_EQ(missing.error().to_string().rfind("vision IO: ", 0), 0u);
}

TEST_F(WatermarkFiles, SectionRunsInProcess) {
  const auto path = png("u.png", image::Image::blank(image::ColorType::Rgb8, 48, 32));
  // A CpuLite analyzer pointed at a nonexistent models directory is enough for the watermark
  // section.
  auto analyzer = media::Analyzer::create(media::Profile::CpuLite, "/nonexistent/models", false);
  ASSERT_TRUE(analyzer.has_value());
  auto run = [&](std::vector<std::string> args) { return batch::native::invoke(**analyzer, args); };

  // Without DWT flags the report has the single trustmark finding and the PNG file's digest.
  auto plain = run({"watermark", path.string(), "--json"});
  ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
  EXPECT_EQ(plain->exit_code, 0);
  EXPECT_EQ(plain->value.find("findings")->as_array().size(), 1u);
  EXPECT_EQ(plain->value.find("image_sha256")->as_string(), *localized::file_digest(path));

  // Both --flag=value and --flag value forms are read. Step 12 with agreement 1 detects payload 00
  // on the blank image.
  auto checked = run({"watermark", path.string(), "--expected-payload=00", "--quantization-step", "12",
                      "--minimum-agreement", "1", "--json"});
  ASSERT_TRUE(checked.has_value()) << checked.error().to_string();
  const auto& dwt = checked->value.find("findings")->as_array().at(1);
  EXPECT_EQ(dwt.find("status")->as_string(), "detected");
  EXPECT_NE(dwt.find("interpretation")->as_string().find("step 12."), std::string::npos);

  // Every refusal below is wrapped with this prefix, including vision errors.
  const std::string kInvalid = "invalid configuration: ";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"watermark", path.string(), "--expected-payload", "abc"}, "payload needs 1..64 hex-encoded bytes"},
      {{"watermark", path.string(), "--expected-payload", "0g"}, "payload needs 1..64 hex-encoded bytes"},
      {{"watermark", path.string(), "--expected-payload", ""}, "payload needs 1..64 hex-encoded bytes"},
      {{"watermark", path.string(), "--expected-payload", std::string(130, 'A')},
       "payload needs 1..64 hex-encoded bytes"},
      {{"watermark", path.string(), "--expected-payload", std::string(128, 'A'), "--minimum-agreement", "0.5"},
       "invalid vision input: legacy watermark settings"},
      {{"watermark", path.string(), "--quantization-step", "x"}, "invalid --quantization-step"},
      {{"watermark", path.string(), "--trustmark", "on"}, "batch flag --trustmark is unavailable in-process (no CLI fallback)"},
      {{"watermark", (dir / "nothing.png").string()}, "vision IO: No such file or directory"},
      {{"watermark", write("t.png", "text").string()}, "invalid vision input: image decode/limits"},
  };
  // Odd, non-hex, empty or 130-digit payloads are refused by the parser. 128 digits pass it and
  // then fail the settings check on agreement 0.5. --trustmark is refused in-process.
  for (const auto& c : cases) {
    auto r = run(c.args);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().to_string(), kInvalid + c.error);
  }
}

}  // namespace
}  // namespace quorvex

#pragma once
// Required effects: the evaluation of a region selection into a per-pixel
// mask, and the measurement of one declaration on one compared pair (coverage
// of the region on each side and the difference inside it against outside).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "evidence_quality/evidence_quality.hpp"
#include "evidence_quality/effect_settings.hpp"
#include "image/image.hpp"
#include "json.hpp"

namespace quorvex::evidence_quality::effect {

inline constexpr const char* kResultSchema = "quorvex-required-effect.v1";
inline constexpr uint64_t kMaxMaskPixels = uint64_t(1) << 24;
inline constexpr size_t kMaxBoxes = 4096;

// One entry per pixel, row-major; true = selected.
using RegionMask = std::vector<bool>;

// Evaluates a selection for one side: `capture` is that side's image file,
// `base_dir` the directory a `mask` image is resolved against, `width` and
// `height` the size of the side's measured 8-bit image.
Result<RegionMask> select(const Selection& selection, const std::filesystem::path& capture,
                          const std::filesystem::path& base_dir, uint32_t width, uint32_t height);

// Statistics of one part of the frame.
struct Stats {
  uint64_t pixels = 0;
  uint64_t changed_pixels = 0;
  std::optional<double> mean_flip;
  std::optional<double> max_flip;
  bool operator==(const Stats&) const = default;
};

template <class V>
void describe(V& v, Stats& s) {
  v.name("Stats");
  v.ignore_unknown_fields();
  v.field("pixels", s.pixels);
  v.field("changed_pixels", s.changed_pixels);
  v.field("mean_flip", s.mean_flip);
  v.field("max_flip", s.max_flip);
}

enum class FailureKind { insufficient_effect_coverage };
inline constexpr std::string_view kFailureKindNames[] = {"insufficient_effect_coverage"};
inline constexpr std::string_view kFailureVariantNames[] = {"InsufficientEffectCoverage"};
constexpr std::span<const std::string_view> enum_names(FailureKind) { return kFailureKindNames; }

// A side whose region is smaller than the declaration requires.
struct Failure {
  FailureKind kind = FailureKind::insufficient_effect_coverage;
  std::string side;
  uint64_t covered = 0;
  uint64_t required = 0;
  bool operator==(const Failure&) const = default;
};

template <class V>
void describe(V& v, Failure& f) {
  v.name("Failure");
  v.ignore_unknown_fields();
  v.tag("kind", f.kind, kFailureVariantNames);
  v.field("side", f.side);
  v.field("covered", f.covered);
  v.field("required", f.required);
}

// The result of one declaration on one pair.
struct EffectResult {
  std::string schema = kResultSchema;
  RequiredEffect policy;
  uint64_t baseline_pixels = 0;
  uint64_t candidate_pixels = 0;
  double baseline_fraction = 0;
  double candidate_fraction = 0;
  Stats inside;
  Stats outside;
  std::vector<Failure> failures;
  bool operator==(const EffectResult&) const = default;
};

template <class V>
void describe(V& v, EffectResult& r) {
  v.name("EffectResult");
  v.ignore_unknown_fields();
  v.field("schema", r.schema);
  v.field("policy", r.policy);
  v.field("baseline_pixels", r.baseline_pixels);
  v.field("candidate_pixels", r.candidate_pixels);
  v.field("baseline_fraction", r.baseline_fraction);
  v.field("candidate_fraction", r.candidate_fraction);
  v.field("inside", r.inside);
  v.field("outside", r.outside);
  v.field("failures", r.failures);
}

// Pixels a checked side must cover: max(min_pixels, ceil(min_fraction * n)).
uint64_t required_coverage(const RequiredEffect& effect, uint64_t n);

// Coverage check and inside/outside statistics of one declaration. The two
// images are 8-bit RGBA of one size; masks and FLIP map hold one entry per pixel.
Result<EffectResult> measure(const RequiredEffect& effect, const RegionMask& baseline_mask,
                             const RegionMask& candidate_mask, const image::RgbaImage& baseline_image,
                             const image::RgbaImage& candidate_image, std::span<const float> flip_map);

}  // namespace quorvex::evidence_quality::effect

template <>
struct quorvex::json::Codec<quorvex::evidence_quality::effect::FailureKind>
    : quorvex::config::UnitEnumCodec<quorvex::evidence_quality::effect::FailureKind> {};

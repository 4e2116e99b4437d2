#pragma once
// Plain settings types of the image comparison that the run configuration
// holds: the mask mode, the tone mapper and the HDR comparison settings.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "config/codecs.hpp"
#include "error.hpp"

namespace quorvex::compare {

// Treatment of masked pixels.
enum class MaskMode { exclude, neutralize };
inline constexpr std::string_view kMaskModeNames[] = {"exclude", "neutralize"};
constexpr std::span<const std::string_view> enum_names(MaskMode) { return kMaskModeNames; }

}  // namespace quorvex::compare

namespace quorvex::hdr {

enum class Tonemapper { aces, hable, reinhard };
inline constexpr std::string_view kTonemapperNames[] = {"aces", "hable", "reinhard"};
constexpr std::span<const std::string_view> enum_names(Tonemapper) { return kTonemapperNames; }

// HDR comparison settings; `ppd` is the pixels per degree of every FLIP
// comparison of a run.
struct HdrConfig {
  std::optional<float> start_exposure;
  std::optional<float> stop_exposure;
  std::optional<uint32_t> num_exposures;
  Tonemapper tonemapper = Tonemapper::aces;
  float ppd = 67.0f;

  // Exposure range and count; the tone mapper and ppd are not examined.
  Status validate() const;

  bool operator==(const HdrConfig&) const = default;
};

}  // namespace quorvex::hdr

template <>
struct quorvex::json::Codec<quorvex::compare::MaskMode> : quorvex::config::UnitEnumCodec<quorvex::compare::MaskMode> {};
template <>
struct quorvex::json::Codec<quorvex::hdr::Tonemapper> : quorvex::config::UnitEnumCodec<quorvex::hdr::Tonemapper> {};

#pragma once
// The class of a difference between a capture and its baseline, shared by the
// difference diagnosis and the spatial evidence. Written as its lower-case name.
#include <cstdint>
#include <span>
#include <string_view>

namespace quorvex::diagnostics {

// The first two are classes of the spatial evidence only; the diagnosis
// produces the other eight.
enum class ChangeClass : uint8_t {
  TextureNoiseOnly,
  SystematicShift,
  Identical,
  ZeroFlipNativeDifference,
  Noise,
  GlobalTone,
  LocalStructure,
  Mixed,
  Misaligned,
  BrokenFrame,
};
inline constexpr std::string_view kChangeClassNames[] = {
    "texture_noise_only", "systematic_shift", "identical",        "zero_flip_native_difference", "noise",
    "global_tone",        "local_structure",  "mixed",            "misaligned",                  "broken_frame"};
constexpr std::span<const std::string_view> enum_names(ChangeClass) { return kChangeClassNames; }

}  // namespace quorvex::diagnostics

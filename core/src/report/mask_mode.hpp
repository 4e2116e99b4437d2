#pragma once
// How masked pixels enter a comparison, as the report's settings echo names it.
#include <span>
#include <string_view>

namespace quorvex::compare {

enum class MaskMode { Exclude, Neutralize };

inline constexpr std::string_view kMaskModeNames[] = {"exclude", "neutralize"};
constexpr std::span<const std::string_view> enum_names(MaskMode) { return kMaskModeNames; }

}  // namespace quorvex::compare

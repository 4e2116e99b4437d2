#pragma once
// Small text tests shared by the settings validators.
#include <string_view>

namespace quorvex::config::text {

// Whether a text is empty after removing leading and trailing Unicode white space.
bool blank(std::string_view s);

// The text without its leading Unicode white space.
std::string_view trim_start(std::string_view s);

}  // namespace quorvex::config::text

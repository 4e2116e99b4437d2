#pragma once
// Small readers over JSON values for the records the page shows as they were
// carried (field evidence, gallery regions, motion analyses, the arm check,
// the evidence case): a missing member, or one of another kind, reads as the
// given default.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace quorvex::render {

// The member, or null.
const json::Value& member_of(const json::Value& object, std::string_view key);
std::string string_of(const json::Value& object, std::string_view key, std::string_view fallback = {});
std::optional<double> number_of(const json::Value& object, std::string_view key);
// The strings of an array member, in order (other elements skipped).
std::vector<std::string> strings_of(const json::Value& object, std::string_view key);
// The elements of an array member (empty for anything else).
const json::Array& array_of(const json::Value& object, std::string_view key);

std::string join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace quorvex::render

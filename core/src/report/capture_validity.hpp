/*
 * Declares the three-way capture validity status with its lowercase serialized names and
 * capitalized display names. It also declares the record that pairs a status with its reasons, and
 * that record is read with unknown keys ignored.
 */
#pragma once
// The capture-context verdict of an entry as the report carries it.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace quorvex::meta {

enum class Validity { Valid, Invalid, Unknown };

inline constexpr std::string_view kValidityNames[] = {"valid", "invalid", "unknown"};
constexpr std::span<const std::string_view> enum_names(Validity) { return kValidityNames; }

// "Valid", "Invalid", "Unknown".
std::string_view display(Validity v);

inline constexpr std::string_view kNotCheckedReason = "capture context was not checked";

struct CaptureValidity {
  Validity status = Validity::Unknown;
  // The default is Unknown with one not-checked reason, so a record that is never set does not
  // read as valid.
  std::vector<std::string> reasons{std::string(kNotCheckedReason)};

  friend bool operator==(const CaptureValidity&, const CaptureValidity&) = default;
};

template <class V>
void describe(V& v, CaptureValidity& c) {
  v.name("CaptureValidity");
  v.ignore_unknown_fields();
  v.field("status", c.status);
  v.field("reasons", c.reasons);
}

}  // namespace quorvex::meta

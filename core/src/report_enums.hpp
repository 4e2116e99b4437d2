#pragma once
// The three closed enumerations of the report records: the verdict of an entry
// or region, the statistic a threshold applies to, and the run's judging mode.
// Written names are lower case and the only written form; a status also has a
// capitalised display form for messages and text lines.
#include <span>
#include <string_view>

namespace quorvex::report {

enum class Status { Pass, Fail, New, Missing, Error };
enum class Metric { Mean, P95, P99, Max };
enum class Mode { Regression, Identity };

inline constexpr std::string_view kStatusNames[] = {"pass", "fail", "new", "missing", "error"};
inline constexpr std::string_view kStatusDisplay[] = {"Pass", "Fail", "New", "Missing", "Error"};
inline constexpr std::string_view kMetricNames[] = {"mean", "p95", "p99", "max"};
inline constexpr std::string_view kModeNames[] = {"regression", "identity"};

// Name tables for the record toolkit (found by argument-dependent lookup).
constexpr std::span<const std::string_view> enum_names(Status) { return kStatusNames; }
constexpr std::span<const std::string_view> enum_names(Metric) { return kMetricNames; }
constexpr std::span<const std::string_view> enum_names(Mode) { return kModeNames; }

constexpr std::string_view name(Status s) { return kStatusNames[static_cast<int>(s)]; }
constexpr std::string_view name(Metric m) { return kMetricNames[static_cast<int>(m)]; }
constexpr std::string_view name(Mode m) { return kModeNames[static_cast<int>(m)]; }
// "Pass", "Fail", "New", "Missing", "Error".
constexpr std::string_view display(Status s) { return kStatusDisplay[static_cast<int>(s)]; }

}  // namespace quorvex::report

#pragma once
// Plain report types that the run configuration holds.
#include <span>
#include <string>
#include <string_view>

#include "config/codecs.hpp"

namespace quorvex::report {

// The statistic of a FLIP error map that a threshold applies to.
enum class Metric { mean, p95, p99, max };
inline constexpr std::string_view kMetricNames[] = {"mean", "p95", "p99", "max"};
constexpr std::span<const std::string_view> enum_names(Metric) { return kMetricNames; }

// The names of the two arms.
struct Labels {
  std::string baseline = "baseline";
  std::string capture = "capture";
  bool operator==(const Labels&) const = default;
};

}  // namespace quorvex::report

template <>
struct quorvex::json::Codec<quorvex::report::Metric> : quorvex::config::UnitEnumCodec<quorvex::report::Metric> {};

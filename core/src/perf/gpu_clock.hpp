#pragma once
// GPU clock records of one side of a performance comparison: per sampling
// window the core and memory clock ranges, the sample and frame counts, the
// failed queries, the throttle reasons and whether the clocks had settled.
// Carried as read; nothing relates their values.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"
#include "perf/numbers.hpp"

namespace quorvex::gpu_clock {

// A clock range in MHz.
struct ClockRange {
  double min = 0;
  double median = 0;
  double max = 0;
  friend bool operator==(const ClockRange&, const ClockRange&) = default;
};

template <class V>
void describe(V& v, ClockRange& c) {
  using perf::numbers::NanIfNull;
  v.name("ClockRange");
  v.template field_with<NanIfNull>("min", c.min);
  v.template field_with<NanIfNull>("median", c.median);
  v.template field_with<NanIfNull>("max", c.max);
}

struct ClockWindow {
  std::string name;
  ClockRange core_mhz;
  std::optional<ClockRange> memory_mhz;
  uint64_t sample_count = 0;
  uint64_t expected_frames = 0;
  uint64_t observed_frames = 0;
  uint64_t query_failures = 0;
  std::vector<std::string> throttle_reasons;
  bool stabilized = false;
  friend bool operator==(const ClockWindow&, const ClockWindow&) = default;
};

template <class V>
void describe(V& v, ClockWindow& w) {
  v.name("ClockWindow");
  v.field("name", w.name);
  v.field("core_mhz", w.core_mhz);
  v.field("memory_mhz", w.memory_mhz);
  v.field("sample_count", w.sample_count);
  v.field("expected_frames", w.expected_frames);
  v.field("observed_frames", w.observed_frames);
  v.field("query_failures", w.query_failures);
  v.field("throttle_reasons", w.throttle_reasons, json::opt::defaulted);
  v.field("stabilized", w.stabilized);
}

// The clock record of one side.
struct GpuClock {
  std::string schema;
  std::string device_id;
  std::optional<std::string> power_state;
  std::vector<ClockWindow> windows;
  friend bool operator==(const GpuClock&, const GpuClock&) = default;
};

template <class V>
void describe(V& v, GpuClock& g) {
  v.name("GpuClock");
  v.field("schema", g.schema);
  v.field("device_id", g.device_id);
  v.field("power_state", g.power_state);
  v.field("windows", g.windows);
}

}  // namespace quorvex::gpu_clock

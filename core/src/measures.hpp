#pragma once
// The measurement records of one comparison as the report carries them:
// summary statistics of an error map, luminance properties of a capture and
// the exposure range of an HDR comparison. Plain values, fields in report order.
#include <cstdint>
#include <string>

namespace quorvex::report {

struct Metrics {
  double mean = 0.0;
  double max = 0.0;
  double p50 = 0.0;
  double p95 = 0.0;
  double p99 = 0.0;
  double frac_above_0_1 = 0.0;
  double frac_above_0_5 = 0.0;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct Properties {
  bool is_all_black = false;
  bool is_all_white = false;
  float mean_luminance = 0.0f;
  float min_luminance = 0.0f;
  float max_luminance = 0.0f;
  uint64_t nan_count = 0;
  uint64_t inf_count = 0;
  uint64_t negative_count = 0;
};

struct HdrInfo {
  std::string tonemapper;
  float start_exposure = 0.0f;
  float stop_exposure = 0.0f;
  uint32_t num_exposures = 0;
  bool auto_range = false;
};

}  // namespace quorvex::report

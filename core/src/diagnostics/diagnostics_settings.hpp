#pragma once
// Settings of the difference diagnosis: the `diagnostics` table of the run
// configuration.
#include <string>
#include <vector>

#include "error.hpp"

namespace quorvex::diagnostics {

struct DiagnosticsConfig {
  bool enabled = true;
  bool shift_detection = true;
  double shift_min_px = 0.25;
  double shift_min_confidence = 0.5;
  double noise_max_flip = 0.05;
  double explained_min = 0.8;
  double partial_min = 0.2;
  // Capture-metadata key patterns that hold timing values.
  std::vector<std::string> perf_keys = {"*_ms", "gpu_ms", "frame_ms", "*.ms", "timing.*"};

  Status validate() const;

  bool operator==(const DiagnosticsConfig&) const = default;
};

}  // namespace quorvex::diagnostics

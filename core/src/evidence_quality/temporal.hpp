#pragma once
// Fixed-camera temporal tile settings (the `temporal_tiles` table). Read,
// defaulted and validated with the run configuration; no analysis uses them.
#include <cstdint>

#include "error.hpp"
#include "json.hpp"

namespace quorvex::evidence_quality::temporal {

struct Policy {
  bool fixed_camera = true;
  uint32_t tile_size = 32;
  double fps = 60.0;
  double variance_increase = 0.00005;
  double energy_increase = 0.00005;
  double increase_ratio = 1.2;
  double motion_max_px = 0.5;
  double motion_confidence = 0.6;

  // "invalid fixed-camera temporal policy" when any setting is out of range.
  Status validate() const;

  bool operator==(const Policy&) const = default;
};

template <class V>
void describe(V& v, Policy& p) {
  using json::opt::defaulted;
  v.name("Policy");
  v.field("fixed_camera", p.fixed_camera, defaulted);
  v.field("tile_size", p.tile_size, defaulted);
  v.field("fps", p.fps, defaulted);
  v.field("variance_increase", p.variance_increase, defaulted);
  v.field("energy_increase", p.energy_increase, defaulted);
  v.field("increase_ratio", p.increase_ratio, defaulted);
  v.field("motion_max_px", p.motion_max_px, defaulted);
  v.field("motion_confidence", p.motion_confidence, defaulted);
}

}  // namespace quorvex::evidence_quality::temporal

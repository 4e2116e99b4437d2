#pragma once
// One area of high error of an entry's error map, as the report carries it.
// Finding the hotspots is hotspots.hpp's.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "json.hpp"

namespace quorvex::report {

// One area of high error of an entry's error map.
struct Hotspot {
  std::vector<std::array<std::uint32_t, 2>> pixel_runs;  // (start, length), row-major indices
  std::array<std::uint32_t, 4> rect_px{};                // x, y, width, height
  std::array<double, 4> rect_frac{};                     // the same box as fractions of the frame
  std::uint64_t area_px = 0;
  double area_frac = 0;
  double mean_flip = 0;
  double max_flip = 0;
  double share_of_total_error = 0;
  std::string position;

  friend bool operator==(const Hotspot&, const Hotspot&) = default;
};

// Keys not listed are skipped; `pixel_runs` is left out when empty and reads as
// empty when absent; a double written as null (not finite) reads back as NaN.
template <class V>
void describe(V& v, Hotspot& h) {
  v.name("Hotspot");
  v.ignore_unknown_fields();
  v.field("pixel_runs", h.pixel_runs, json::opt::defaulted | json::opt::skip_if_empty);
  v.field("rect_px", h.rect_px);
  v.field("rect_frac", h.rect_frac);
  v.field("area_px", h.area_px);
  v.field("area_frac", h.area_frac, json::opt::nan_if_null);
  v.field("mean_flip", h.mean_flip, json::opt::nan_if_null);
  v.field("max_flip", h.max_flip, json::opt::nan_if_null);
  v.field("share_of_total_error", h.share_of_total_error, json::opt::nan_if_null);
  v.field("position", h.position);
}

}  // namespace quorvex::report

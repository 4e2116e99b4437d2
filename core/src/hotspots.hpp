#pragma once
// Where a FLIP error map holds its error: connected areas above a threshold,
// merged when close, ranked by the error they carry; plus the runs of changed
// pixels and the test for a severe local area.
//
// A pixel is usable when its value is finite and it is not masked; masked and
// non-finite pixels are invisible to every function here.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "json.hpp"
#include "pixel_mask.hpp"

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

namespace quorvex::hotspots {

struct Settings {
  std::size_t count = 5;     // keep at most this many hotspots
  double min_share = 0.01;   // drop components carrying less of the total error
  float threshold = 0.1f;    // a usable pixel is hot when its value is above this
};

using Run = std::pair<std::uint32_t, std::uint32_t>;  // (start, length)

// Hotspots of `map` (width * height values), strongest first, at most settings.count.
// Inputs whose sizes disagree give an empty list.
std::vector<report::Hotspot> find_hotspots(std::span<const float> map, MaskView mask, std::uint32_t width,
                                           std::uint32_t height, const Settings& settings);

// Maximal runs of usable pixels whose value is above `threshold`.
std::vector<Run> threshold_runs(std::span<const float> map, MaskView mask, float threshold);

// Whether some 8-connected area of usable pixels with value >= level holds at
// least max(min_pixels, 1) pixels.
bool has_severe_component(std::span<const float> map, MaskView mask, std::uint32_t width, std::uint32_t height,
                          std::uint32_t min_pixels, double level);

// The pieces of find_hotspots, open for tests that hold them against a literal
// rendering of the merge.
namespace detail {

struct Comp {
  std::uint64_t count = 0;
  double error_sum = 0;
  std::uint32_t parent = 0;
  std::uint32_t min_x = 0, min_y = 0, max_x = 0, max_y = 0;
};

// A component during ranking and merging, with the labels merged into it.
struct Ranked {
  Comp comp;
  std::vector<std::uint32_t> labels;
};

struct Labelled {
  // One entry per run of hot pixels (a maximal stretch of them within a row), in
  // index order: the 1-based label of the root component holding the run. The
  // runs themselves are found again from the map. Kept in blocks, not one
  // growing array: at worst (every other pixel hot) an entry per two pixels.
  std::deque<std::uint32_t> run_labels;
  std::vector<Ranked> roots;  // root components in index order
  double total_error = 0;
};

// Steps of the component search: raster labelling by 8-connectivity with a
// union of components, holding the labels of two rows only, then every run
// relabelled by its root.
Labelled label_components(std::span<const float> map, MaskView mask, std::uint32_t width, std::uint32_t height,
                          float threshold);

// Merge gap of a frame: max(2, floor(max(width, height) / 100)).
std::uint32_t merge_gap(std::uint32_t width, std::uint32_t height);

// Whether one box grown by `gap` on every side overlaps the other.
bool close(const Comp& a, const Comp& b, std::uint32_t gap);

// Adds b into a: counts and sums added, boxes combined.
void absorb(Comp& a, const Comp& b);

// Stable sort by error sum, largest first (total order of doubles).
void rank(std::vector<Ranked>& list);

// The merge of close components on a ranked list. Yields the same list, in the
// same order, as repeatedly taking the first close pair (a before b) in list
// order, adding b into a, moving the last element into b's place and starting
// over from the first pair; but without the restarts' cubic cost.
void merge_close(std::vector<Ranked>& list, std::uint32_t gap);

}  // namespace detail

}  // namespace quorvex::hotspots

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
#include "report/hotspot.hpp"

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

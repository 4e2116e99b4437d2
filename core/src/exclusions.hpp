#pragma once
// What the masks of a compared entry left out: the excluded pixels as runs,
// the digest of the resolved mask, the FLIP error they hid and the entry's
// verdict recomputed without the mask entries (the pixel exclusions); and the
// run's exclusion audit with its text lines.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "pixel_mask.hpp"
#include "regions/regions_eval.hpp"
#include "report_enums.hpp"

namespace quorvex::compare {
struct Comparison;
}
namespace quorvex::report {
struct Entry;
}

namespace quorvex::exclusions {

struct PixelExclusions {
  std::array<std::uint32_t, 2> dimensions{};           // width, height of the compared frame
  std::vector<std::array<std::uint64_t, 2>> runs;      // excluded pixels: (start, length), row-major
  std::string mask_sha256;                             // lowercase hex SHA-256 of the resolved mask bytes
  std::uint64_t pixels = 0;                            // excluded pixels
  double error_sum = 0;                                // FLIP error of the excluded pixels
  std::optional<double> error_mean;                    // none when nothing is excluded
  std::optional<double> error_max;                     // none when nothing is excluded
  double full_frame_value = 0;                         // the entry's statistic over every pixel
  report::Status without_masks = report::Status::Pass;  // the verdict with the mask entries removed

  friend bool operator==(const PixelExclusions&, const PixelExclusions&) = default;
};

// Keys not listed are skipped; every key but `error_mean` and `error_max` is
// required; a double written as null (not finite) reads back as NaN.
template <class V>
void describe(V& v, PixelExclusions& p) {
  v.name("PixelExclusions");
  v.ignore_unknown_fields();
  v.field("dimensions", p.dimensions);
  v.field("runs", p.runs);
  v.field("mask_sha256", p.mask_sha256);
  v.field("pixels", p.pixels);
  v.field("error_sum", p.error_sum, json::opt::nan_if_null);
  v.field("error_mean", p.error_mean);
  v.field("error_max", p.error_max);
  v.field("full_frame_value", p.full_frame_value, json::opt::nan_if_null);
  v.field("without_masks", p.without_masks);
}

// The pixel exclusions of a compared entry. `comparison` holds the error of the
// unaltered images; `mask` is the one region evaluation used for the entry.
// Fails only when the region evaluation without the mask entries fails.
Result<PixelExclusions> pixels(const compare::Comparison& comparison, MaskView mask, const report::Entry& entry,
                               const config::RunConfig& config);

namespace detail {

// The resolved mask (lowest bit of each mask byte, 0 without a mask) over the
// map's pixels: its runs, count, error sum and maximum, and its digest.
struct Excluded {
  std::vector<std::array<std::uint64_t, 2>> runs;
  std::uint64_t pixels = 0;
  double error_sum = 0;
  double error_max = 0;  // starts at 0; NaN values are ignored
  std::string mask_sha256;
};
Excluded excluded(std::span<const float> map, MaskView mask);

// What the verdict rule without masks looks at.
struct Verdict {
  bool identity = false;
  std::optional<bool> bit_identical;
  double full_frame_value = 0;
  double threshold = 0;
  std::span<const report::RegionResult> regions;  // recomputed without the mask entries
  std::optional<double> hotspot_fail;
  double comparison_max = 0;
};
report::Status without_masks(const Verdict& v);

// The record from the comparison's parts, the entry's mask, the mask without
// the configuration's mask entries (layer scope only) and the run settings.
Result<PixelExclusions> pixels_with(const regions::detail::Measured& measured, MaskView mask,
                                    const report::Entry& entry, std::optional<PixelMask> scope_only,
                                    const regions::detail::Settings& settings);

}  // namespace detail

}  // namespace quorvex::exclusions

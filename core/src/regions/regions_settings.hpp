#pragma once
// Region and mask tables of the run configuration ([[region]], [[mask]]) and
// their validation.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/settings_report.hpp"
#include "error.hpp"
#include "json.hpp"

namespace quorvex::regions {

// A rectangle as fractions of the frame: x, y, w, h.
using Rect = std::array<double, 4>;

struct RegionSpec {
  std::string name;
  std::optional<std::string> glob;
  Rect rect{};
  std::optional<double> threshold;
  std::optional<report::Metric> metric;

  bool operator==(const RegionSpec&) const = default;
};

template <class V>
void describe(V& v, RegionSpec& r) {
  v.name("RegionSpec");
  v.field("name", r.name);
  v.field("glob", r.glob, json::opt::defaulted);
  v.field("rect", r.rect);
  v.field("threshold", r.threshold, json::opt::defaulted);
  v.field("metric", r.metric, json::opt::defaulted);
}

struct MaskSpec {
  std::optional<std::string> glob;
  std::optional<Rect> rect;
  std::optional<std::string> image;

  bool operator==(const MaskSpec&) const = default;
};

template <class V>
void describe(V& v, MaskSpec& m) {
  v.name("MaskSpec");
  v.field("glob", m.glob, json::opt::defaulted);
  v.field("rect", m.rect, json::opt::defaulted);
  v.field("image", m.image, json::opt::defaulted);
}

// Regions first, then masks, each in list order; the first failure is the error.
Status validate(std::span<const RegionSpec> regions, std::span<const MaskSpec> masks);

// A mask image path must be non-empty, relative, and free of ".." components:
// "mask image {} must be a relative path without `..`".
Status check_mask_image_path(std::string_view image);

// The four fractions in structural form, as messages show them: "[0.0, 0.5, 1.0, 1.0]".
std::string rect_text(const Rect& r);

}  // namespace quorvex::regions

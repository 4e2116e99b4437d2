#pragma once
// Instance dumps: a JSON list of the objects of a frame with their IDs, names,
// boxes and polygons, and their rasterisation into a 16-bit object-ID image.
#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "image/image.hpp"
#include "json.hpp"

namespace quorvex::evidence_quality::dump {

inline constexpr uint64_t kByteBudget = 1'048'576;
inline constexpr uint64_t kMaxPixels = uint64_t(1) << 24;
inline constexpr size_t kMaxInstances = 1024;
inline constexpr size_t kMaxShapes = 1024;
inline constexpr size_t kMaxPoints = 1024;
inline constexpr uint64_t kWorkBudget = uint64_t(1) << 26;

// x, y, width, height in pixels; origin top-left, y down.
using Box = std::array<double, 4>;
using Point = std::array<double, 2>;

struct Instance {
  uint32_t id = 0;
  std::string name;
  std::vector<Box> boxes;
  std::vector<std::vector<Point>> polygons;
  bool operator==(const Instance&) const = default;
};

template <class V>
void describe(V& v, Instance& i) {
  using json::opt::defaulted;
  v.name("Instance");
  v.field("id", i.id);
  v.field("name", i.name);
  v.field("boxes", i.boxes, defaulted | json::opt::alias("bounding_boxes"));
  v.field("polygons", i.polygons, defaulted);
}

// The dump document: a JSON array of instances, whitespace only after it.
json::JsonResult<std::vector<Instance>> parse(std::span<const uint8_t> bytes);

struct Rasterized {
  image::Image ids;  // L16, one sample per pixel, 0 where no shape covers
  std::map<uint32_t, std::string> labels;
};

// Draws the instances in order, later shapes over earlier ones; a shape
// covers a pixel whose centre lies inside it (boxes half-open, polygons by
// the even-odd rule).
Result<Rasterized> rasterize(std::span<const uint8_t> bytes, uint32_t width, uint32_t height);

}  // namespace quorvex::evidence_quality::dump

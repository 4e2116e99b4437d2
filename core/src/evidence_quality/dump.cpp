/*
 * Turns a JSON instance dump into a 16-bit image of object IDs plus an ID-to-name map, under fixed
 * size and work budgets. `rasterize` checks the byte size before parsing, then the image size and
 * instance count, then each instance in order. Boxes and polygons are clipped to the image and
 * charged to one shared work counter before being drawn. Any failure returns an error for the
 * whole dump rather than a partial image.
 */
#include "evidence_quality/dump.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>

namespace quorvex::evidence_quality::dump {
namespace {

namespace msg {
constexpr const char* kBytes = "instance dump exceeds byte budget";
constexpr const char* kBudget = "instance dump exceeds object/pixel budget";
constexpr const char* kInstance = "invalid/duplicate dump id/name/geometry";
constexpr const char* kBox = "invalid dump box";
constexpr const char* kBoxWork = "dump rasterization exceeds work budget";
constexpr const char* kPolygon = "invalid dump polygon";
constexpr const char* kPolygonWork = "dump polygon work budget exceeded";
}  // namespace msg

Error invalid(const char* m) { return Error::invalid_configuration(m); }

// True for empty text and for text made only of space, tab, newline, vertical tab, form feed or
// carriage return.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// floor or ceil of v clamped to [0, limit].
uint32_t clamp_to(double v, uint32_t limit) {
  // NaN and non-positive values give 0; callers floor or ceil first, so floor(3.7) gives 3 and
  // floor(-2.1) gives 0.
  if (!(v > 0)) return 0;
  if (v >= double(limit)) return limit;
  return uint32_t(v);
}

struct Span {
  uint32_t x0, x1, y0, y1;
  // A span whose end lies at or before its start has area 0 instead of wrapping around.
  uint64_t area() const { return uint64_t(x1 - std::min(x0, x1)) * (y1 - std::min(y0, y1)); }
};

// Example: a box at x=1.5 with w=2 in width 10 gives columns floor(1.5)=1 up to ceil(3.5)=4, that
// is columns 1, 2 and 3.
Span span_of(double lx, double ly, double hx, double hy, uint32_t w, uint32_t h) {
  return {clamp_to(std::floor(lx), w), clamp_to(std::ceil(hx), w), clamp_to(std::floor(ly), h),
          clamp_to(std::ceil(hy), h)};
}

// Saturates at UINT64_MAX so the total cannot wrap back under the budget; once the total passes
// kWorkBudget every later charge fails too.
bool charge(uint64_t& total, uint64_t cost) {
  total = cost > UINT64_MAX - total ? UINT64_MAX : total + cost;
  return total <= kWorkBudget;
}

}  // namespace

json::JsonResult<std::vector<Instance>> parse(std::span<const uint8_t> bytes) {
  return json::from_text<std::vector<Instance>>(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<Rasterized> rasterize(std::span<const uint8_t> bytes, uint32_t width, uint32_t height) {
  // The size limit is checked before parsing, so oversized input is never parsed.
  if (bytes.size() > kByteBudget) return fail(invalid(msg::kBytes));
  auto parsed = parse(bytes);
  if (!parsed) return fail(Error::report_json(parsed.error().to_string()));
  const std::vector<Instance>& instances = *parsed;
  // Example: 4096×4096 is exactly kMaxPixels (2^24) and passes, while 4097×4096 fails.
  if (width == 0 || height == 0 || uint64_t(width) * height > kMaxPixels || instances.size() > kMaxInstances)
    return fail(invalid(msg::kBudget));

  Rasterized out;
  out.ids = image::Image::blank(image::ColorType::L16, width, height);
  auto& px = out.ids.as<uint16_t>();
  uint64_t work = 0;
  std::set<uint32_t> seen;
  for (const Instance& inst : instances) {
    // IDs must lie in 1..65535 so they fit an L16 sample with 0 left for uncovered pixels; they
    // must also be unique, with a non-blank name and at most kMaxShapes shapes.
    if (inst.id == 0 || inst.id > 65535 || blank(inst.name) || !seen.insert(inst.id).second ||
        inst.boxes.size() + inst.polygons.size() > kMaxShapes)
      return fail(invalid(msg::kInstance));
    const auto id = uint16_t(inst.id);
    for (const auto& [x, y, w, h] : inst.boxes) {
      if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h) || !(w > 0) || !(h > 0))
        return fail(invalid(msg::kBox));
      const Span s = span_of(x, y, x + w, y + h, width, height);
      // The whole clipped span is charged before drawing, including rows and columns the centre
      // test later skips.
      if (!charge(work, s.area())) return fail(invalid(msg::kBoxWork));
      for (uint32_t r = s.y0; r < s.y1; ++r) {
        const double cy = double(r) + 0.5;
        // Example: y=1.5, h=2 covers rows 1 and 2 (centres 1.5 and 2.5) but not row 3, whose
        // centre 3.5 is not below 3.5.
        if (!(y <= cy && cy < y + h)) continue;
        for (uint32_t c = s.x0; c < s.x1; ++c) {
          const double cx = double(c) + 0.5;
          if (x <= cx && cx < x + w) px[size_t(r) * width + c] = id;
        }
      }
    }
    for (const auto& poly : inst.polygons) {
      if (poly.size() < 3 || poly.size() > kMaxPoints) return fail(invalid(msg::kPolygon));
      double lx = INFINITY, ly = INFINITY, hx = -INFINITY, hy = -INFINITY;
      for (const auto& [x, y] : poly) {
        if (!std::isfinite(x) || !std::isfinite(y)) return fail(invalid(msg::kPolygon));
        lx = std::min(lx, x), ly = std::min(ly, y), hx = std::max(hx, x), hy = std::max(hy, y);
      }
      const Span s = span_of(lx, ly, hx, hy, width, height);
      const uint64_t area = s.area();
      // Costs points times span area, saturating on overflow, because the crossing test visits
      // every edge for every pixel in the span.
      const uint64_t cost = area != 0 && poly.size() > UINT64_MAX / area ? UINT64_MAX : poly.size() * area;
      if (!charge(work, cost)) return fail(invalid(msg::kPolygonWork));
      for (uint32_t r = s.y0; r < s.y1; ++r) {
        const double py = double(r) + 0.5;
        for (uint32_t c = s.x0; c < s.x1; ++c) {
          const double pxc = double(c) + 0.5;
          bool inside = false;
          // j trails i, so each edge (poly[j], poly[i]) is visited once, including the closing
          // edge from last point to first. Inside toggles at each edge crossed by a rightward ray
          // from the pixel centre. The straddle test excludes horizontal edges, so the division
          // never has b[1]==a[1].
          for (size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
            const Point& a = poly[i];
            const Point& b = poly[j];
            if ((a[1] > py) != (b[1] > py) && pxc < a[0] + (py - a[1]) * (b[0] - a[0]) / (b[1] - a[1]))
              inside = !inside;
          }
          if (inside) px[size_t(r) * width + c] = id;
        }
      }
    }
    // Labels are keyed by id; an instance with no shapes still gets a label.
    out.labels[inst.id] = inst.name;
  }
  return out;
}

}  // namespace quorvex::evidence_quality::dump

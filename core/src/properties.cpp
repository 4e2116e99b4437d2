#include "properties.hpp"

#include <algorithm>
#include <array>

namespace quorvex::properties {

namespace {

struct Weighted {
  std::array<float, 256> r, g, b;
};

// (byte / 255) times each channel's weight, for every byte value.
const Weighted& weighted() {
  static const Weighted table = [] {
    Weighted t{};
    for (int i = 0; i < 256; ++i) {
      const float v = float(i) / 255.0f;
      t.r[size_t(i)] = v * 0.2126f;
      t.g[size_t(i)] = v * 0.7152f;
      t.b[size_t(i)] = v * 0.0722f;
    }
    return t;
  }();
  return table;
}

}  // namespace

report::Properties validate(const image::RgbImage& img) {
  report::Properties p;
  const size_t n = std::min(img.pixels(), img.data.size() / 3);
  if (n == 0) return p;
  const Weighted& w = weighted();
  bool black = true, white = true;
  double sum = 0.0;
  float lo = w.r[255] + w.g[255] + w.b[255], hi = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* px = img.data.data() + i * 3;
    const float y = w.r[px[0]] + w.g[px[1]] + w.b[px[2]];
    sum += double(y);
    lo = std::min(lo, y);
    hi = std::max(hi, y);
    black = black && (px[0] | px[1] | px[2]) == 0;
    white = white && (px[0] & px[1] & px[2]) == 255;
  }
  p.is_all_black = black;
  p.is_all_white = white;
  p.mean_luminance = float(sum / double(n));
  p.min_luminance = lo;
  p.max_luminance = hi;
  return p;
}

}  // namespace quorvex::properties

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

// The properties of n pixels, `rgb(i, px)` filling px with pixel i's colour.
template <class Rgb>
report::Properties measure(size_t n, Rgb&& rgb) {
  report::Properties p;
  if (n == 0) return p;
  const Weighted& w = weighted();
  bool black = true, white = true;
  double sum = 0.0;
  float lo = w.r[255] + w.g[255] + w.b[255], hi = 0.0f;
  uint8_t px[3];
  for (size_t i = 0; i < n; ++i) {
    rgb(i, px);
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

}  // namespace

report::Properties validate(const image::RgbImage& img) {
  const uint8_t* data = img.data.data();
  return measure(std::min(img.pixels(), img.data.size() / 3), [data](size_t i, uint8_t* px) {
    px[0] = data[i * 3];
    px[1] = data[i * 3 + 1];
    px[2] = data[i * 3 + 2];
  });
}

report::Properties validate_over_black(const image::RgbaImage& img) {
  const uint8_t* data = img.data.data();
  const size_t stored = img.data.size() / 4;
  // A pixel over black: p * a / 255, rounded (an opaque pixel keeps its
  // colour); a pixel the buffer lacks is black, as in the composite.
  return measure(img.pixels(), [data, stored](size_t i, uint8_t* px) {
    if (i >= stored) {
      px[0] = px[1] = px[2] = 0;
      return;
    }
    const uint8_t* p = data + i * 4;
    const unsigned a = p[3];
    for (int c = 0; c < 3; ++c) px[c] = a == 255 ? p[c] : uint8_t((p[c] * a + 127u) / 255u);
  });
}

}  // namespace quorvex::properties

#pragma once
// Test support for the diagnostics: band-limited textures that can be
// sampled at any sub-pixel offset, and images and planes built from them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "hdr.hpp"
#include "image/image.hpp"
#include "support/images.hpp"

namespace quorvex::testing {

// A sum of sinusoids of random direction, frequency and phase: smooth,
// textured in every direction and without a period inside a test frame.
class Texture {
 public:
  explicit Texture(uint32_t seed = 7, int terms = 14) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> angle(0.0, 2.0 * M_PI), freq(0.08, 0.7), phase(0.0, 2.0 * M_PI);
    for (int k = 0; k < terms; ++k) {
      const double a = angle(rng), f = freq(rng);
      waves_.push_back({f * std::cos(a), f * std::sin(a), phase(rng)});
    }
  }
  // A value in [0.1, 0.9].
  double at(double x, double y) const {
    double s = 0.0;
    for (const auto& w : waves_) s += std::sin(w.fx * x + w.fy * y + w.ph);
    return 0.5 + 0.4 * s / static_cast<double>(waves_.size()) * 2.2;
  }

 private:
  struct Wave {
    double fx, fy, ph;
  };
  std::vector<Wave> waves_;
};

// A plane whose content is the texture moved by (dx, dy): plane(x, y) = t(x - dx, y - dy).
inline std::vector<float> texture_plane(const Texture& t, size_t w, size_t h, double dx = 0, double dy = 0) {
  std::vector<float> p(w * h);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) p[y * w + x] = static_cast<float>(t.at(double(x) - dx, double(y) - dy));
  return p;
}

inline uint8_t to_byte(double v) {
  const double r = std::round(std::clamp(v, 0.0, 1.0) * 255.0);
  return static_cast<uint8_t>(r);
}

// An opaque 8-bit image: grey-ish colours from three views of the texture.
inline image::RgbaImage texture_rgba(const Texture& t, uint32_t w, uint32_t h, double dx = 0, double dy = 0) {
  image::RgbaImage img(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const double v = t.at(double(x) - dx, double(y) - dy);
      uint8_t* px = img.data.data() + (size_t(y) * w + x) * 4;
      px[0] = to_byte(v * 0.9 + 0.05);
      px[1] = to_byte(v);
      px[2] = to_byte(v * 0.8 + 0.1);
      px[3] = 255;
    }
  return img;
}

inline hdr::HdrImage texture_hdr(const Texture& t, uint32_t w, uint32_t h, double scale = 1.0, double dx = 0,
                                 double dy = 0) {
  hdr::HdrImage img;
  img.width = w;
  img.height = h;
  img.samples.resize(size_t(w) * h * 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const float v = static_cast<float>(t.at(double(x) - dx, double(y) - dy) * scale);
      for (int c = 0; c < 3; ++c) img.samples[(size_t(y) * w + x) * 3 + c] = v;
    }
  return img;
}

}  // namespace quorvex::testing

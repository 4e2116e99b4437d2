#pragma once
// Fixtures of the compare run tests: small PNG, OpenEXR and Radiance HDR
// files written by the test, and a run with its standard error captured.
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "image/image.hpp"
#include "image/codec.hpp"
#include "run/run.hpp"

namespace quorvex::testing {

using Rgba = std::array<uint8_t, 4>;

// An 8-bit RGBA PNG whose pixel (x, y) is fill(x, y).
inline std::vector<uint8_t> png_bytes(uint32_t w, uint32_t h, const std::function<Rgba(uint32_t, uint32_t)>& fill) {
  image::RgbaImage img(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const Rgba c = fill(x, y);
      std::copy(c.begin(), c.end(), img.data.begin() + (size_t(y) * w + x) * 4);
    }
  return image::encode_png(image::Image::from_rgba(std::move(img))).value();
}

inline std::vector<uint8_t> solid_png(uint32_t w, uint32_t h, Rgba c) {
  return png_bytes(w, h, [c](uint32_t, uint32_t) { return c; });
}

// A 16-bit RGB PNG of one grey level.
inline std::vector<uint8_t> solid_png16(uint32_t w, uint32_t h, uint16_t level) {
  image::Image img = image::Image::blank(image::ColorType::Rgb16, w, h);
  for (auto& s : img.as<uint16_t>()) s = level;
  return image::encode_png(img).value();
}

// An RGB float OpenEXR whose pixel (x, y) has the samples fill(x, y).
inline std::vector<uint8_t> exr_bytes(uint32_t w, uint32_t h,
                                      const std::function<std::array<float, 3>(uint32_t, uint32_t)>& fill) {
  std::vector<float> s;
  s.reserve(size_t(w) * h * 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (float v : fill(x, y)) s.push_back(v);
  return image::encode_exr(image::Image::from_rgb32f(w, h, std::move(s))).value();
}

// A flat (not run-length encoded) Radiance RGBE file of one colour.
inline std::string solid_radiance(uint32_t w, uint32_t h, std::array<float, 3> rgb) {
  std::string out = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(h) + " +X " + std::to_string(w) + "\n";
  const float m = std::max({rgb[0], rgb[1], rgb[2]});
  uint8_t px[4] = {0, 0, 0, 0};
  if (m > 1e-32f) {
    int e;
    const float scale = std::frexp(m, &e) * 256.0f / m;
    for (int i = 0; i < 3; ++i) px[i] = static_cast<uint8_t>(rgb[size_t(i)] * scale);
    px[3] = static_cast<uint8_t>(e + 128);
  }
  for (size_t i = 0; i < size_t(w) * h; ++i) out.append(reinterpret_cast<const char*>(px), 4);
  return out;
}

// The outcome of a run and what it wrote to standard error.
struct Captured {
  Result<report::Report> report;
  std::string err;
};

inline Captured run_captured(const fs::path& baseline, const fs::path& capture, const fs::path& out,
                             const config::RunConfig& config) {
  ::testing::internal::CaptureStderr();
  auto report = run::run(baseline, capture, out, config);
  std::string err = ::testing::internal::GetCapturedStderr();
  return {std::move(report), std::move(err)};
}

// A configuration without the difference diagnostics, whose warnings and
// timing would only add noise to tests of other rules.
inline config::RunConfig plain_config() {
  config::RunConfig c;
  c.diagnostics.enabled = false;
  return c;
}

// A test with two empty input folders (base, cap) and an output path below a
// temporary directory; both() writes one pair.
class RunDirs : public ::testing::Test {
 protected:
  TempDir t;
  fs::path b = t / "base";
  fs::path c = t / "cap";
  fs::path out = t / "out";

  void SetUp() override {
    fs::create_directories(b);
    fs::create_directories(c);
  }
  void both(const std::string& name, const std::vector<uint8_t>& base, const std::vector<uint8_t>& cap) {
    write_bytes(b / name, base);
    write_bytes(c / name, cap);
  }
};

}  // namespace quorvex::testing

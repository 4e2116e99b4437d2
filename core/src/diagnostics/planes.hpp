#pragma once
// The image views the diagnostics work on, the shared sRGB decoding table and
// the single-channel luma planes of the shift estimate and the alias test,
// with the windowed spectrum of a window's plane made in the grid itself.
//
// Every diagnostics routine takes the decoded baseline and capture as 8-bit
// RGBA or as HDR RGB float; corrected captures come back as `Owned`, an owned
// image of the same kind. Per-pixel code maps (one byte per pixel, row-major:
// 0 finite, 1 not-a-number, 2 infinite, 3 negative) mark the capture's broken
// pixels; bytes 1 and 2 leave a pixel out, any other byte or a pixel beyond
// the end of a short map counts.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "diagnostics/fft.hpp"
#include "hdr.hpp"
#include "image/image.hpp"

namespace quorvex::diagnostics {

// A borrowed image of either kind.
class ImageRef {
 public:
  ImageRef(const image::RgbaImage& img) : rgba_(&img) {}  // NOLINT: implicit by design
  ImageRef(const hdr::HdrImage& img) : hdr_(&img) {}      // NOLINT: implicit by design

  bool is_hdr() const { return hdr_ != nullptr; }
  const image::RgbaImage& rgba() const { return *rgba_; }
  const hdr::HdrImage& hdr() const { return *hdr_; }
  uint32_t width() const { return hdr_ ? hdr_->width : rgba_->width; }
  uint32_t height() const { return hdr_ ? hdr_->height : rgba_->height; }
  size_t pixels() const { return size_t(width()) * height(); }

 private:
  const image::RgbaImage* rgba_ = nullptr;
  const hdr::HdrImage* hdr_ = nullptr;
};

// An owned image of either kind (a corrected capture).
struct Owned {
  std::variant<image::RgbaImage, hdr::HdrImage> image;

  bool is_hdr() const { return std::holds_alternative<hdr::HdrImage>(image); }
  ImageRef view() const {
    if (is_hdr()) return ImageRef(std::get<hdr::HdrImage>(image));
    return ImageRef(std::get<image::RgbaImage>(image));
  }
};

using CodeMap = std::span<const uint8_t>;

// Whether a code map leaves pixel i out (coded not-a-number or infinite).
inline bool masked_out(std::optional<CodeMap> codes, size_t i) {
  return codes && i < codes->size() && ((*codes)[i] == 1 || (*codes)[i] == 2);
}

// sRGB decode of x in [0, 1], single precision.
inline float srgb_decode(float x) {
  return x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f);
}

// Entry i: the sRGB decode of i / 255. Built once, then only read.
const std::array<float, 256>& srgb_lut();

// Linear value of a channel byte of an 8-bit pixel with alpha `a`: the table
// entry when opaque, else the decode of the colour composited over black.
inline float linear_channel(uint8_t v, uint8_t a, const std::array<float, 256>& lut) {
  if (a == 255) return lut[v];
  return srgb_decode((static_cast<float>(a) / 255.0f) * (static_cast<float>(v) / 255.0f));
}

// Encoded luma of an 8-bit RGBA pixel, single precision in this order:
// (A / 65025) * ((0.2126 R + 0.7152 G) + 0.0722 B).
inline float encoded_luma(const uint8_t* px) {
  const float a = static_cast<float>(px[3]) / 65025.0f;
  return a * ((0.2126f * px[0] + 0.7152f * px[1]) + 0.0722f * px[2]);
}

// Luminance of HDR samples.
inline float hdr_luma(const float* px) { return (0.2126f * px[0] + 0.7152f * px[1]) + 0.0722f * px[2]; }

// sqrt(c / (1 + c)), c = max(y, 0): a luminance as a plane's pixel value.
inline float compress_luma(float y) {
  const float c = std::max(y, 0.0f);
  return std::sqrt(c / (1.0f + c));
}

// The ways compressed_luma_row can run: one pixel at a time, or 8 or 16
// pixels at a time with AVX2 or AVX-512 instructions, each lane through the
// same single precision operations (the results are the same bits).
enum class LumaForm { plain, avx2, avx512 };
// Whether this processor runs `form`.
bool luma_form_available(LumaForm form);
// The best form this processor runs.
LumaForm best_luma_form();

// out[i] = compress_luma of the linear luminance of the 8-bit RGBA pixel
// rgba + 4 * i, for i < n: (0.2126 R + 0.7152 G) + 0.0722 B of the channels'
// linear_channel values. `form` must be available.
void compressed_luma_row(const uint8_t* rgba, size_t n, float* out, LumaForm form);

struct Plane {
  std::vector<float> values;
  size_t width = 0;
  size_t height = 0;
};

// A ceil(w/f) x ceil(h/f) plane of the window at (x0, y0): each cell the
// average of sqrt(y / (1 + y)), y = max(linear luminance, 0), over its f x f
// block's counted pixels (0 when none). The caller keeps the window inside
// the image and passes f >= 1.
Plane luma_plane(ImageRef img, size_t x0, size_t y0, size_t w, size_t h, size_t f, std::optional<CodeMap> mask);
// The same plane written row-major into `values` (at least
// ceil(w/f) * ceil(h/f) floats; every one of them is written).
void luma_plane(ImageRef img, size_t x0, size_t y0, size_t w, size_t h, size_t f, std::optional<CodeMap> mask,
                std::span<float> values);

// spectrum(plans, luma_plane(img, x0, y0, w, h, f, mask).values, ...) of the
// plane padded to powers of two, bit for bit, without holding the plane
// beside the grid: the plane is made in the grid's memory and windowed there.
// The grid is made in `storage` when it is large enough.
Grid luma_spectrum(FftPlanCache& plans, ImageRef img, size_t x0, size_t y0, size_t w, size_t h, size_t f,
                   std::optional<CodeMap> mask, Grid storage = {});

}  // namespace quorvex::diagnostics

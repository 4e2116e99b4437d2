#pragma once
// Small-image operations of the single-image tools: 8-bit luma, resizing
// with a triangle filter and a separable Gaussian blur.
//
// All three work on interleaved 8-bit planes (one to four channels per
// pixel, row-major) and return new planes. Their float arithmetic is part of
// the results (hash bits, saliency maps), so the evaluation order below is
// fixed and kept by every caller.
#include <cstdint>
#include <span>
#include <vector>

#include "image/image.hpp"

namespace quorvex::image {

// Rec. 709 luma of encoded 8-bit values, rounded to the nearest level:
// (2126 r + 7152 g + 722 b + 5000) / 10000 in integers.
inline uint8_t luma8(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<uint8_t>((2126u * r + 7152u * g + 722u * b + 5000u) / 10000u);
}

// The raster composited over a grey level: each channel becomes
// (c * a + grey * (255 - a) + 127) / 255, alpha dropped; rows in parallel.
RgbImage over_background(const RgbaImage& img, uint8_t grey);
// The same, with `luma` set to `luma_plane` of the result in the same pass.
RgbImage over_background(const RgbaImage& img, uint8_t grey, std::vector<uint8_t>& luma);

// The luma of over_background(img, grey) alone, without the composited
// plane; true when every pixel is opaque (the luma is then the raster's own).
bool luma_over_background(const RgbaImage& img, uint8_t grey, std::vector<uint8_t>& luma);
// One row of over_background: `n` RGBA pixels at `rgba` into `n` RGB pixels
// at `rgb`, and their luma into `luma` unless it is null.
void over_background_row(const uint8_t* rgba, uint8_t* rgb, size_t n, unsigned grey, uint8_t* luma);

// One luma byte per pixel (alpha ignored for RGBA); rows in parallel.
std::vector<uint8_t> luma_plane(const RgbImage& img);
std::vector<uint8_t> luma_plane(const RgbaImage& img);

// Resizes a `channels`-byte-per-pixel plane of w x h to tw x th with the
// triangle filter: a vertical pass into 32-bit float rows, then a horizontal
// pass that clamps to 0..255 and rounds halves away from zero. Along an axis
// of source length S and target T, ratio r = S / T, widening s = max(r, 1);
// output o has centre c = (o + 0.5) r and taps floor(c - s) .. ceil(c + s)
// (clamped) weighted by 1 - |(i - (c - 0.5)) / s|, normalised. A plane that
// already has the target size is copied.
std::vector<uint8_t> resize_triangle(std::span<const uint8_t> src, uint32_t w, uint32_t h, uint32_t channels,
                                     uint32_t tw, uint32_t th);

namespace detail {
// The vertical pass of resize_triangle in plain code instead of its AVX2
// form (tests compare the two; the results are the same bit for bit).
void use_plain_resize(bool plain);
}  // namespace detail

// Odd kernel length of the Gaussian of standard deviation sigma:
// trunc(max(((sigma - 0.8) / 0.3 + 1) * 2 + 1, 3)) with its lowest bit set.
uint32_t gaussian_kernel_length(float sigma);

// Separable Gaussian blur (vertical, then horizontal) of a `channels`-byte
// plane in 32-bit floats, edge samples repeated past the border, rounded to
// the nearest level. A uniform plane stays unchanged. sigma must be finite
// and positive.
std::vector<uint8_t> gaussian_blur(std::span<const uint8_t> src, uint32_t w, uint32_t h, uint32_t channels,
                                   float sigma);

}  // namespace quorvex::image

#pragma once
// Decoded images.
//
// How image operations work, once for all of them:
// - Images are contiguous row-major buffers, rows top to bottom, pixels left
//   to right, channels interleaved. Pixel (x, y) has index y * width + x.
// - `RgbImage` and `RgbaImage` are the 8-bit working types of the comparison;
//   `Image` is a decoded file at its native colour type, samples kept exactly
//   as stored (16-bit and float samples in host byte order).
// - Operations take their inputs by const reference and return new values;
//   none keeps state. Fallible ones return std::expected; codec failures carry
//   the codec's own message text, which callers wrap in their error form.
// - Per-pixel passes over large images run rows in parallel through
//   `image::parallel_rows` (image/parallel.hpp).
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvex::image {

// 8-bit interleaved image of `Channels` bytes per pixel.
template <uint32_t Channels>
struct Raster8 {
  static constexpr uint32_t kChannels = Channels;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> data;

  Raster8() = default;
  Raster8(uint32_t w, uint32_t h) : width(w), height(h), data(size_t(w) * h * Channels, 0) {}
  size_t pixels() const { return size_t(width) * height; }
  friend bool operator==(const Raster8&, const Raster8&) = default;
};

// 8-bit RGB, three bytes per pixel R, G, B.
using RgbImage = Raster8<3>;
// 8-bit RGBA, four bytes per pixel R, G, B, A; alpha 255 is opaque.
using RgbaImage = Raster8<4>;

// Channel layout and sample width of a decoded image.
enum class ColorType : uint8_t { L8, La8, Rgb8, Rgba8, L16, La16, Rgb16, Rgba16, Rgb32F, Rgba32F };

uint32_t channel_count(ColorType c);
uint32_t bytes_per_sample(ColorType c);
inline uint32_t bytes_per_pixel(ColorType c) { return channel_count(c) * bytes_per_sample(c); }
bool has_alpha(ColorType c);
// "L8", "Rgba16", "Rgb32F", ...
std::string_view name(ColorType c);

// A decoded image at its native colour type. The sample vector's element type
// follows the sample width: uint8_t, uint16_t or float.
struct Image {
  using Samples = std::variant<std::vector<uint8_t>, std::vector<uint16_t>, std::vector<float>>;

  ColorType color = ColorType::Rgb8;
  uint32_t width = 0;
  uint32_t height = 0;
  Samples samples;

  // A zero-filled image of the given type and size.
  static Image blank(ColorType color, uint32_t width, uint32_t height);
  static Image from_rgb(RgbImage img) { return from_raster(ColorType::Rgb8, std::move(img)); }
  static Image from_rgba(RgbaImage img) { return from_raster(ColorType::Rgba8, std::move(img)); }
  // Three or four float samples per pixel.
  static Image from_rgb32f(uint32_t width, uint32_t height, std::vector<float> samples);
  static Image from_rgba32f(uint32_t width, uint32_t height, std::vector<float> samples);

  size_t pixels() const { return size_t(width) * height; }
  // The raw sample bytes in their native in-memory form.
  std::span<const uint8_t> bytes() const;

  template <uint32_t C>
  static Image from_raster(ColorType color, Raster8<C> img) {
    Image out;
    out.color = color;
    out.width = img.width;
    out.height = img.height;
    out.samples = std::move(img.data);
    return out;
  }

  template <class T>
  const std::vector<T>& as() const {
    return std::get<std::vector<T>>(samples);
  }
  template <class T>
  std::vector<T>& as() {
    return std::get<std::vector<T>>(samples);
  }
};

// Same colour type, same size and byte-for-byte equal samples.
bool identical(const Image& a, const Image& b);

// An 8-bit image (grey, grey-alpha, RGB, RGBA) as RGBA: grey is copied into
// R, G and B, a missing alpha is 255. Other colour types give an empty image.
RgbaImage to_rgba8(const Image& img);

// Three linear float samples per pixel: 8-bit samples divided by 255, 16-bit
// by 65535, float samples unchanged; grey replicated, alpha dropped.
std::vector<float> to_rgb32f(const Image& img);

}  // namespace quorvex::image

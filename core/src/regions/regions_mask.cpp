/*
 * Turns fractional rectangles and mask images into pixel terms. pixel_span and to_pixels map a
 * fraction of each axis to whole pixels, widening to take in any partly covered pixel and clamping
 * to the frame. mask_image_bits resolves the image path under the config directory, decodes it
 * within size limits, reduces it to one grey byte per pixel with grey8, and samples it to the
 * frame size with resample_bits, where a grey value of 128 or more marks a pixel masked.
 */
#include "regions/regions_mask.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "general/input.hpp"
#include "image/codec.hpp"
#include "json.hpp"
#include "paths.hpp"

namespace quorvex::regions {

namespace {

// Keeps an exact decimal fraction (0.1 of 10 pixels) from gaining or losing a
// pixel through floating-point error.
constexpr double kSpanTolerance = 1e-9;

// Takes values already floored or ceiled; non-positive values and NaN give 0, values at or past n
// give n, so every span stays within 0 to n.
std::uint32_t clamp_to_axis(double v, std::uint32_t n) {
  if (!(v > 0)) return 0;  // NaN too
  if (v >= static_cast<double>(n)) return n;
  return static_cast<std::uint32_t>(v);
}

template <class T>
std::uint32_t luma(T r, T g, T b) {
  // Rec. 709 weights in integer arithmetic, as 8-bit and 16-bit codecs convert.
  return static_cast<std::uint32_t>((2126u * r + 7152u * g + 722u * b) / 10000u);
}

std::uint8_t unit_to_byte(float v) {
  // NaN and non-positive values give 0, 1 and above give 255, the rest round to nearest: 0.5 gives
  // 127.5, rounded to 128.
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 255;
  return static_cast<std::uint8_t>(std::lround(v * 255.0f));
}

}  // namespace

// For example, start 0.1 and length 0.2 on 10 pixels: first = floor(1 + 1e-9) = 1, and (0.1 + 0.2)
// * 10 is slightly above 3, so end = ceil of it minus 1e-9 = 3, giving pixels 1 and 2; without the
// tolerance end would be 4.
Span pixel_span(double start, double length, std::uint32_t n) {
  const double nd = static_cast<double>(n);
  const double first = std::floor(start * nd + kSpanTolerance);
  const double end = std::ceil((start + length) * nd - kSpanTolerance);
  return Span{clamp_to_axis(first, n), clamp_to_axis(end, n)};
}

// The rect is x, y, width and height as fractions of the frame. For example, start 0.5 and length
// 0 on 10 pixels gives first 5 and end 5, a span with no pixels, so nothing is returned.
std::optional<PixelRect> to_pixels(const Rect& rect, std::uint32_t width, std::uint32_t height) {
  const Span x = pixel_span(rect[0], rect[2], width);
  const Span y = pixel_span(rect[1], rect[3], height);
  if (x.empty() || y.empty()) return std::nullopt;
  return PixelRect{x.first, y.first, x.end - x.first, y.end - y.first};
}

namespace detail {

// One byte per pixel; alpha is ignored and colour is weighted with the Rec. 709 weights, so mask
// images of any supported depth compare against the same 128 cut.
std::vector<std::uint8_t> grey8(const image::Image& img) {
  using image::ColorType;
  const std::size_t n = img.pixels();
  std::vector<std::uint8_t> grey(n);
  const std::uint32_t ch = image::channel_count(img.color);
  switch (img.color) {
    case ColorType::L8:
    case ColorType::La8: {
      const auto& s = img.as<std::uint8_t>();
      for (std::size_t i = 0; i < n; ++i) grey[i] = s[i * ch];
      break;
    }
    case ColorType::Rgb8:
    case ColorType::Rgba8: {
      const auto& s = img.as<std::uint8_t>();
      for (std::size_t i = 0; i < n; ++i)
        grey[i] = static_cast<std::uint8_t>(luma<std::uint32_t>(s[i * ch], s[i * ch + 1], s[i * ch + 2]));
      break;
    }
    case ColorType::L16:
    case ColorType::La16:
    case ColorType::Rgb16:
    case ColorType::Rgba16: {
      const auto& s = img.as<std::uint16_t>();
      const bool colour = ch >= 3;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t v = colour ? luma<std::uint32_t>(s[i * ch], s[i * ch + 1], s[i * ch + 2]) : s[i * ch];
        // Rounds 16-bit to 8-bit: 65535 gives 255 and 32896 gives 33024 / 257, truncated to 128.
        grey[i] = static_cast<std::uint8_t>((v + 128) / 257);
      }
      break;
    }
    case ColorType::Rgb32F:
    case ColorType::Rgba32F: {
      const auto& s = img.as<float>();
      for (std::size_t i = 0; i < n; ++i)
        grey[i] = unit_to_byte(0.2126f * s[i * ch] + 0.7152f * s[i * ch + 1] + 0.0722f * s[i * ch + 2]);
      break;
    }
  }
  return grey;
}

// Nearest sampling by truncation: output row y reads grey row y * grey_height / height, so 100
// grey rows mapped to 50 read rows 0, 2, 4 and so on; columns work the same way. A zero target
// width or height gives an empty mask without any division.
PixelMask resample_bits(std::span<const std::uint8_t> grey, std::uint32_t grey_width, std::uint32_t grey_height,
                        std::uint32_t width, std::uint32_t height) {
  PixelMask bits(std::size_t{width} * height, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint64_t gy = std::uint64_t{y} * grey_height / height;
    const std::uint8_t* row = grey.data() + gy * grey_width;
    std::uint8_t* out = bits.data() + std::size_t{y} * width;
    // The shift by 7 turns 128 to 255 into 1 and 0 to 127 into 0.
    for (std::uint32_t x = 0; x < width; ++x) out[x] = row[std::uint64_t{x} * grey_width / width] >> 7;
  }
  return bits;
}

}  // namespace detail

Result<PixelMask> mask_image_bits(std::string_view image, const std::optional<std::filesystem::path>& config_dir,
                                  std::uint32_t width, std::uint32_t height) {
  namespace fs = std::filesystem;
  if (auto plain = check_mask_image_path(image); !plain) return fail(plain.error());
  const fs::path base = config_dir ? *config_dir : fs::path(".");
  const fs::path joined = base / fs::path(image);

  std::error_code ec;
  // Canonical paths have links and dot segments resolved, so the prefix test compares real
  // locations; a base that cannot be resolved also refuses the image.
  const fs::path real = fs::canonical(joined, ec);
  if (ec) return fail(Error::io(fmt::format("reading mask image {}", paths::display(joined)), ec));
  const fs::path real_base = fs::canonical(base, ec);
  if (ec || !paths::starts_with(real, real_base))
    return fail(Error::invalid_configuration(
        fmt::format("mask image {} resolves outside the config directory", json::text::quoted(image))));

  const image::Limits limits{general::input::kMaxSide, general::input::kMaxSide, general::input::kMaxDecoderAlloc};
  // The canonical path holds no link; one swapped in since is refused.
  auto decoded = image::open_nofollow(real, limits);
  if (!decoded) return fail(Error::decode_failed(real, decoded.error()));
  const image::Image& img = *decoded;
  // An image with no pixels, or more than kMaxPixels, fails before any conversion.
  if (img.width == 0 || img.height == 0) return fail(Error::empty_image());
  if (img.pixels() > general::input::kMaxPixels) return fail(Error::decode_failed(real, "pixel limit exceeded"));
  const auto grey = detail::grey8(img);
  return detail::resample_bits(grey, img.width, img.height, width, height);
}

}  // namespace quorvex::regions

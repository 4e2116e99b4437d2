/*
 * Answers every per-colour-type question from one table indexed by the enumerator's value, and
 * builds, exposes, compares and converts `Image` values on top of it. `to_rgba8` and `to_rgb32f`
 * read the sample variant directly and return an empty result when it holds fewer than width ×
 * height × channels samples. For RGB pixels, an SSSE3 shuffle converts the bulk of them when the
 * running CPU supports it, and a scalar loop finishes whatever it leaves.
 */
#include "image/image.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <tmmintrin.h>
#endif

namespace quorvex::image {

namespace {

struct ColorInfo {
  ColorType color;
  uint8_t channels;
  uint8_t sample_bytes;
  bool alpha;
  std::string_view name;
};

// Entries follow the enum's declared order, because `info` indexes by the enumerator's value;
// reordering either side breaks every lookup.
constexpr std::array<ColorInfo, 10> kColors{{
    {ColorType::L8, 1, 1, false, "L8"},
    {ColorType::La8, 2, 1, true, "La8"},
    {ColorType::Rgb8, 3, 1, false, "Rgb8"},
    {ColorType::Rgba8, 4, 1, true, "Rgba8"},
    {ColorType::L16, 1, 2, false, "L16"},
    {ColorType::La16, 2, 2, true, "La16"},
    {ColorType::Rgb16, 3, 2, false, "Rgb16"},
    {ColorType::Rgba16, 4, 2, true, "Rgba16"},
    {ColorType::Rgb32F, 3, 4, false, "Rgb32F"},
    {ColorType::Rgba32F, 4, 4, true, "Rgba32F"},
}};

const ColorInfo& info(ColorType c) { return kColors[static_cast<size_t>(c)]; }

// Reads sample i of a decoded image as a float scaled to [0, 1] for integer types.
template <class T>
float unit(T v) {
  if constexpr (std::is_same_v<T, uint8_t>) {
    return float(v) / 255.0f;
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    return float(v) / 65535.0f;
  } else {
    return v;
  }
}

}  // namespace

uint32_t channel_count(ColorType c) { return info(c).channels; }
uint32_t bytes_per_sample(ColorType c) { return info(c).sample_bytes; }
bool has_alpha(ColorType c) { return info(c).alpha; }
std::string_view name(ColorType c) { return info(c).name; }

Image Image::blank(ColorType color, uint32_t width, uint32_t height) {
  Image img;
  img.color = color;
  img.width = width;
  img.height = height;
  // `n` counts samples, not bytes, and the `size_t` cast comes before the multiply so it cannot
  // wrap at 32 bits: 4000 × 3000 `Rgb16` gives 36,000,000 `uint16_t` samples.
  const size_t n = size_t(width) * height * channel_count(color);
  switch (bytes_per_sample(color)) {
    case 1:
      img.samples = std::vector<uint8_t>(n, 0);
      break;
    case 2:
      img.samples = std::vector<uint16_t>(n, 0);
      break;
    // Sample width 4, the float types, lands here.
    default:
      img.samples = std::vector<float>(n, 0.0f);
      break;
  }
  return img;
}

Image Image::from_rgb32f(uint32_t width, uint32_t height, std::vector<float> samples) {
  Image img;
  img.color = ColorType::Rgb32F;
  img.width = width;
  img.height = height;
  // The length is not checked: the caller supplies width × height × 3 floats.
  img.samples = std::move(samples);
  return img;
}

Image Image::from_rgba32f(uint32_t width, uint32_t height, std::vector<float> samples) {
  // Reuses the RGB builder and only changes the type, so `samples` must hold four floats per
  // pixel.
  Image img = from_rgb32f(width, height, std::move(samples));
  img.color = ColorType::Rgba32F;
  return img;
}

std::span<const uint8_t> Image::bytes() const {
  return std::visit(
      [](const auto& v) {
        // Length in bytes, not elements: ten `uint16_t` samples give 20 bytes.
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()),
                                        v.size() * sizeof(typename std::decay_t<decltype(v)>::value_type));
      },
      samples);
}

bool identical(const Image& a, const Image& b) {
  if (a.color != b.color || a.width != b.width || a.height != b.height) return false;
  const auto x = a.bytes();
  const auto y = b.bytes();
  // Two empty buffers count as equal without `memcmp` ever seeing their data pointers.
  return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size()) == 0);
}

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
// Four RGB pixels at a time: a 16-byte load of which 12 bytes are read,
// spread to four RGBA pixels with an opaque alpha byte. Returns how many
// pixels were done; the rest are left to the caller.
__attribute__((target("ssse3"))) size_t rgb_to_rgba_ssse3(const uint8_t* p, uint8_t* d, size_t n) {
  // A -1 index zeroes its output byte, so bytes 3, 7, 11 and 15 start at zero; the OR below sets
  // each to 0xff, the top byte of each little-endian 32-bit lane.
  const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xff000000u));
  size_t i = 0;
  // The load reaches 4 bytes past the four pixels: it stays within the source.
  for (; 3 * i + 16 <= 3 * n; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3 * i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * i), _mm_or_si128(_mm_shuffle_epi8(v, spread), opaque));
  }
  return i;
}

size_t rgb_to_rgba_bulk(const uint8_t* p, uint8_t* d, size_t n) {
  // Static, so the CPU check runs once, on the first call.
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  return ssse3 ? rgb_to_rgba_ssse3(p, d, n) : 0;
}
#else
size_t rgb_to_rgba_bulk(const uint8_t*, uint8_t*, size_t) { return 0; }
#endif

}  // namespace

RgbaImage to_rgba8(const Image& img) {
  // Checked before `as<uint8_t>`, which would throw on a 16-bit or float variant.
  if (bytes_per_sample(img.color) != 1) return {};
  const auto& s = img.as<uint8_t>();
  const size_t n = img.pixels();
  const uint32_t ch = channel_count(img.color);
  if (s.size() < n * ch) return {};
  RgbaImage out(img.width, img.height);
  uint8_t* d = out.data.data();
  const uint8_t* p = s.data();
  // One loop per colour type, the type chosen once.
  switch (img.color) {
    case ColorType::L8:
      for (size_t i = 0; i < n; ++i) {
        d[i * 4] = d[i * 4 + 1] = d[i * 4 + 2] = p[i];
        d[i * 4 + 3] = 255;
      }
      break;
    case ColorType::La8:
      for (size_t i = 0; i < n; ++i) {
        d[i * 4] = d[i * 4 + 1] = d[i * 4 + 2] = p[i * 2];
        d[i * 4 + 3] = p[i * 2 + 1];
      }
      break;
    case ColorType::Rgb8:
      // The scalar loop starts at the first pixel the bulk routine left undone.
      for (size_t i = rgb_to_rgba_bulk(p, d, n); i < n; ++i) {
        d[i * 4] = p[i * 3];
        d[i * 4 + 1] = p[i * 3 + 1];
        d[i * 4 + 2] = p[i * 3 + 2];
        d[i * 4 + 3] = 255;
      }
      break;
    default:
      // Only `Rgba8` remains here, already in RGBA layout.
      if (n > 0) std::memcpy(d, p, n * 4);
      break;
  }
  return out;
}

std::vector<float> to_rgb32f(const Image& img) {
  const size_t n = img.pixels();
  const uint32_t ch = channel_count(img.color);
  std::vector<float> out;
  std::visit(
      [&](const auto& s) {
        // A short buffer leaves `out` empty.
        if (s.size() < n * ch) return;
        out.resize(n * 3);
        for (size_t i = 0; i < n; ++i) {
          const auto* p = s.data() + i * ch;
          float* d = out.data() + i * 3;
          // Grey and grey-alpha take their first sample into R, G and B; an alpha sample is never
          // read.
          if (ch <= 2) {
            d[0] = d[1] = d[2] = unit(p[0]);
          } else {
            d[0] = unit(p[0]);
            d[1] = unit(p[1]);
            d[2] = unit(p[2]);
          }
        }
      },
      img.samples);
  return out;
}

}  // namespace quorvex::image

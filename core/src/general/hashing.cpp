/*
 * Computes three 64-bit perceptual hashes of an image. `hash` composites the RGBA raster over
 * white and takes its luma plane. `hash_luma` then shrinks that plane into three thumbnails (8 x
 * 8, 9 x 8 and 32 x 32) and derives one hash from each. The DCT hash uses `basis_rows` for both
 * passes of its separable transform.
 */
#include "general/hashing.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "threads.hpp"

#include "compare.hpp"
#include "image/resample.hpp"

namespace quorvex::general::hashing {

namespace {

// Reads exactly 64 values. Bit i is set only when value i is strictly above the mean, so a flat
// thumbnail gives 0.
uint64_t average_hash(const std::vector<uint8_t>& a) {
  uint64_t sum = 0;
  for (uint8_t v : a) sum += v;
  const double mean = static_cast<double>(sum) / 64.0;
  uint64_t bits = 0;
  for (size_t i = 0; i < 64; ++i)
    if (static_cast<double>(a[i]) > mean) bits |= uint64_t{1} << i;
  return bits;
}

// The thumbnail has rows 9 bytes wide. Bit 8y + x is set when a pixel is brighter than its
// right-hand neighbour.
uint64_t difference_hash(const std::vector<uint8_t>& d) {
  uint64_t bits = 0;
  for (size_t y = 0; y < 8; ++y)
    for (size_t x = 0; x < 8; ++x)
      if (d[y * 9 + x] > d[y * 9 + x + 1]) bits |= uint64_t{1} << (8 * y + x);
  return bits;
}

// Keeps only the 8 x 8 lowest frequencies of the 32 x 32 transform. The DC term f[0] takes no part
// in the median and never sets bit 0.
uint64_t dct_hash(const std::vector<uint8_t>& p) {
  const auto c = basis_rows();
  // Row transform R[y][u], then column transform F[v][u].
  std::array<std::array<double, 8>, 32> r{};
  for (size_t y = 0; y < 32; ++y)
    for (size_t u = 0; u < 8; ++u) {
      double s = 0.0;
      for (size_t x = 0; x < 32; ++x) s += c[u][x] * static_cast<double>(p[y * 32 + x]);
      r[y][u] = s;
    }
  std::array<double, 64> f{};
  for (size_t v = 0; v < 8; ++v)
    for (size_t u = 0; u < 8; ++u) {
      double s = 0.0;
      for (size_t y = 0; y < 32; ++y) s += c[v][y] * r[y][u];
      f[8 * v + u] = s;
    }
  std::array<double, 63> ac{};
  std::copy(f.begin() + 1, f.end(), ac.begin());
  std::sort(ac.begin(), ac.end(), [](double a, double b) {
    // IEEE total order
    auto key = [](double d) {
      int64_t i = std::bit_cast<int64_t>(d);
      // For a negative value, every bit but the sign is flipped, so larger magnitudes sort lower
      // and -0.0 sorts before +0.0.
      return i < 0 ? (i ^ std::numeric_limits<int64_t>::max()) : i;
    };
    return key(a) < key(b);
  });
  // The 32nd of the 63 sorted AC values is their exact middle.
  const double median = ac[31];
  uint64_t bits = 0;
  for (size_t j = 1; j < 64; ++j)
    if (f[j] > median) bits |= uint64_t{1} << j;
  return bits;
}

}  // namespace

std::array<std::array<double, 32>, 8> basis_rows() {
  std::array<std::array<double, 32>, 8> c{};
  for (size_t u = 0; u < 8; ++u)
    for (size_t x = 0; x < 32; ++x)
      c[u][x] = std::cos(((static_cast<double>(u) * static_cast<double>(2 * x + 1)) * std::numbers::pi) * 0.015625);
  return c;
}

Hashes hash_luma(std::span<const uint8_t> luma, uint32_t width, uint32_t height) {
  // The three thumbnails side by side on the pool.
  std::vector<uint8_t> a, d, p;
  threads::TaskGroup thumbnails;
  thumbnails.run([&] { a = image::resize_triangle(luma, width, height, 1, 8, 8); });
  thumbnails.run([&] { d = image::resize_triangle(luma, width, height, 1, 9, 8); });
  p = image::resize_triangle(luma, width, height, 1, 32, 32);
  // Must come before the hashes are taken, since `a` and `d` are written by the pool tasks.
  thumbnails.wait();
  return Hashes{average_hash(a), difference_hash(d), dct_hash(p)};
}

Hashes hash(const image::RgbaImage& raster) {
  const image::RgbImage flat = compare::flatten_over(raster, 255);
  const std::vector<uint8_t> luma = image::luma_plane(flat);
  return hash_luma(luma, raster.width, raster.height);
}

}  // namespace quorvex::general::hashing

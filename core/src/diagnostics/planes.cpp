#include "diagnostics/planes.hpp"

#include <algorithm>
#include <cstring>

#include "image/parallel.hpp"

namespace quorvex::diagnostics {

const std::array<float, 256>& srgb_lut() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = srgb_decode(static_cast<float>(i) / 255.0f);
    return t;
  }();
  return table;
}

namespace {

inline float compress(float y) {
  const float c = std::max(y, 0.0f);
  return std::sqrt(c / (1.0f + c));
}

}  // namespace

Plane luma_plane(ImageRef img, size_t x0, size_t y0, size_t w, size_t h, size_t f, std::optional<CodeMap> mask) {
  Plane p;
  p.width = (w + f - 1) / f;
  p.height = (h + f - 1) / f;
  p.values.assign(p.width * p.height, 0.0f);
  const size_t stride = img.width();
  const auto& lut = srgb_lut();

  // Cell rows are independent; within a cell the pixels are added row by row,
  // left to right.
  image::parallel_rows(p.height, w * f, [&](size_t first, size_t end) {
    std::vector<float> sums(p.width);
    std::vector<uint32_t> counts(p.width);
    // The compressed luma of the last 8-bit pixel seen, reused for a run of
    // equal pixels (it depends on the four bytes alone).
    uint32_t last_px = 0;
    float last_value = 0.0f;
    bool last_known = false, last_finite = false;
    for (size_t cy = first; cy < end; ++cy) {
      std::fill(sums.begin(), sums.end(), 0.0f);
      std::fill(counts.begin(), counts.end(), 0u);
      const size_t r1 = std::min((cy + 1) * f, h);
      for (size_t r = cy * f; r < r1; ++r) {
        const size_t row = (y0 + r) * stride + x0;
        for (size_t c = 0; c < w; ++c) {
          const size_t i = row + c;
          if (masked_out(mask, i)) continue;
          float value;
          if (img.is_hdr()) {
            const float y = hdr_luma(img.hdr().samples.data() + i * 3);
            if (!std::isfinite(y)) continue;
            value = compress(y);
          } else {
            const uint8_t* px = img.rgba().data.data() + i * 4;
            uint32_t bytes;
            std::memcpy(&bytes, px, sizeof bytes);
            if (!last_known || bytes != last_px) {
              const float y =
                  (0.2126f * linear_channel(px[0], px[3], lut) + 0.7152f * linear_channel(px[1], px[3], lut)) +
                  0.0722f * linear_channel(px[2], px[3], lut);
              last_finite = std::isfinite(y);
              last_value = last_finite ? compress(y) : 0.0f;
              last_px = bytes;
              last_known = true;
            }
            if (!last_finite) continue;
            value = last_value;
          }
          sums[c / f] += value;
          counts[c / f] += 1;
        }
      }
      float* out = p.values.data() + cy * p.width;
      for (size_t cx = 0; cx < p.width; ++cx)
        out[cx] = sums[cx] / static_cast<float>(std::max<uint32_t>(counts[cx], 1));
    }
  });
  return p;
}

}  // namespace quorvex::diagnostics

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
  p.values.resize(p.width * p.height);
  luma_plane(img, x0, y0, w, h, f, mask, p.values);
  return p;
}

void luma_plane(ImageRef img, size_t x0, size_t y0, size_t w, size_t h, size_t f, std::optional<CodeMap> mask,
                std::span<float> values) {
  struct {
    size_t width, height;
  } p{(w + f - 1) / f, (h + f - 1) / f};
  float* const cells = values.data();
  const size_t stride = img.width();
  const auto& lut = srgb_lut();

  // Cell rows are independent; within a cell the pixels are added row by row,
  // left to right. The kind of image and the mask are settled once, outside
  // the pixel loop.
  image::parallel_rows(p.height, w * f, [&](size_t first, size_t end) {
    std::vector<float> sums(p.width);
    std::vector<uint32_t> counts(p.width);
    // The compressed luma of the last 8-bit pixel seen, reused for a run of
    // equal pixels (it depends on the four bytes alone).
    uint32_t last_px = 0;
    float last_value = 0.0f;
    bool last_known = false, last_finite = false;
    const auto rgba_value = [&](size_t i, float& value) {
      const uint8_t* px = img.rgba().data.data() + i * 4;
      uint32_t bytes;
      std::memcpy(&bytes, px, sizeof bytes);
      if (!last_known || bytes != last_px) {
        const float y = (0.2126f * linear_channel(px[0], px[3], lut) + 0.7152f * linear_channel(px[1], px[3], lut)) +
                        0.0722f * linear_channel(px[2], px[3], lut);
        last_finite = std::isfinite(y);
        last_value = last_finite ? compress(y) : 0.0f;
        last_px = bytes;
        last_known = true;
      }
      value = last_value;
      return last_finite;
    };
    const auto hdr_value = [&](size_t i, float& value) {
      const float y = hdr_luma(img.hdr().samples.data() + i * 3);
      if (!std::isfinite(y)) return false;
      value = compress(y);
      return true;
    };
    // One source row of the window into the cells' sums: `value` gives a
    // pixel's value and whether it counts.
    // The current cell's sum and count are held while its pixels of the row
    // go in.
    const auto add_row = [&](size_t row, auto&& value) {
      size_t cx = 0, within = 0;
      float sum = sums[0];
      uint32_t count = counts[0];
      for (size_t c = 0; c < w; ++c) {
        float v;
        if (value(row + c, v)) {
          sum += v;
          count += 1;
        }
        if (++within == f) {
          sums[cx] = sum;
          counts[cx] = count;
          within = 0;
          if (++cx < p.width) {
            sum = sums[cx];
            count = counts[cx];
          }
        }
      }
      if (within > 0) {
        sums[cx] = sum;
        counts[cx] = count;
      }
    };
    const auto masked = [&](auto&& value) {
      return [&](size_t i, float& v) { return !masked_out(mask, i) && value(i, v); };
    };
    if (f == 1) {
      // A cell is one pixel: its value is 0 + v over a count of 1, i.e.
      // 0 + v (division by 1 is exact), or 0 when the pixel does not count.
      const auto one_row = [&](size_t row, float* out, auto&& value) {
        for (size_t c = 0; c < w; ++c) {
          float v;
          out[c] = value(row + c, v) ? 0.0f + v : 0.0f;
        }
      };
      for (size_t cy = first; cy < end; ++cy) {
        const size_t row = (y0 + cy) * stride + x0;
        float* out = cells + cy * p.width;
        if (img.is_hdr()) {
          if (mask) one_row(row, out, masked(hdr_value));
          else one_row(row, out, hdr_value);
        } else {
          if (mask) one_row(row, out, masked(rgba_value));
          else one_row(row, out, rgba_value);
        }
      }
      return;
    }
    for (size_t cy = first; cy < end; ++cy) {
      std::fill(sums.begin(), sums.end(), 0.0f);
      std::fill(counts.begin(), counts.end(), 0u);
      const size_t r1 = std::min((cy + 1) * f, h);
      for (size_t r = cy * f; r < r1; ++r) {
        const size_t row = (y0 + r) * stride + x0;
        if (img.is_hdr()) {
          if (mask) add_row(row, masked(hdr_value));
          else add_row(row, hdr_value);
        } else {
          if (mask) add_row(row, masked(rgba_value));
          else add_row(row, rgba_value);
        }
      }
      float* out = cells + cy * p.width;
      for (size_t cx = 0; cx < p.width; ++cx)
        out[cx] = sums[cx] / static_cast<float>(std::max<uint32_t>(counts[cx], 1));
    }
  });
}

Grid luma_spectrum(FftPlanCache& plans, ImageRef img, size_t x0, size_t y0, size_t w, size_t h, size_t f,
                   std::optional<CodeMap> mask, Grid storage) {
  const size_t width = (w + f - 1) / f, height = (h + f - 1) / f;
  const size_t pw = next_pow2(width), ph = next_pow2(height);
  // The plane is made in the grid's own memory (its first width * height
  // floats; a grid holds twice as many floats as the plane has cells), then
  // spread over the grid where it lies.
  Grid grid = grid_storage(std::move(storage), pw * ph);
  luma_plane(img, x0, y0, w, h, f, mask, std::span<float>(reinterpret_cast<float*>(grid.data()), width * height));
  window_in_place(grid, width, height, pw, ph);
  fft2(plans, grid, pw, ph, Direction::Forward, height);
  return grid;
}

}  // namespace quorvex::diagnostics

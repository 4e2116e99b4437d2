// Luma planes, phase correlation, the global shift estimate and the cubic
// resampling that undoes a shift.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <thread>

#include "diagnostics/fft.hpp"
#include "diagnostics/luma_table.hpp"
#include "diagnostics/shift.hpp"
#include "diagnostics_support.hpp"
#include "image/blocks.hpp"

namespace quorvex::diagnostics {
namespace {

using testing::solid_rgba;
using testing::Texture;
using testing::texture_hdr;
using testing::texture_plane;
using testing::texture_rgba;

// ---- sRGB table and luma planes ----------------------------------------------

TEST(SrgbLut, EndsAndLinearSegment) {
  const auto& t = srgb_lut();
  EXPECT_EQ(t[0], 0.0f);
  EXPECT_NEAR(t[255], 1.0f, 1e-6);
  EXPECT_EQ(t[10], (10.0f / 255.0f) / 12.92f);
  EXPECT_NEAR(t[128], std::pow((128.0 / 255.0 + 0.055) / 1.055, 2.4), 1e-6);
  EXPECT_EQ(&srgb_lut(), &t);
}

TEST(LumaPlane, PixelValues) {
  // Each case: one pixel, its cell value.
  const struct {
    uint8_t r, g, b, a;
    float want;
  } cases[] = {
      {0, 0, 0, 255, 0.0f},                       // black
      {255, 255, 255, 255, std::sqrt(0.5f)},      // white: Y = 1
      {255, 255, 255, 0, 0.0f},                   // alpha 0 has luminance 0
      {255, 0, 0, 255, std::sqrt(0.2126f / 1.2126f)},
  };
  for (const auto& c : cases) {
    const auto img = solid_rgba(1, 1, c.r, c.g, c.b, c.a);
    const Plane p = luma_plane(img, 0, 0, 1, 1, 1, std::nullopt);
    ASSERT_EQ(p.values.size(), 1u);
    EXPECT_NEAR(p.values[0], c.want, 1e-6) << int(c.r) << "," << int(c.a);
  }
  hdr::HdrImage h;
  h.width = h.height = 1;
  h.samples = {3.0f, 3.0f, 3.0f};
  EXPECT_NEAR(luma_plane(h, 0, 0, 1, 1, 1, std::nullopt).values[0], std::sqrt(0.75f), 1e-6);
}

TEST(LumaPlane, BlocksAndPartialCells) {
  // A 1025 x 800 window with step 2: 513 x 400 cells; the last column of
  // cells averages one pixel column.
  image::RgbaImage img(1025, 800);
  for (uint32_t y = 0; y < 800; ++y)
    for (uint32_t x = 0; x < 1025; ++x) {
      uint8_t* px = img.data.data() + (size_t(y) * 1025 + x) * 4;
      const uint8_t v = x == 1024 ? 255 : (x % 2 ? 255 : 0);
      px[0] = px[1] = px[2] = v;
      px[3] = 255;
    }
  const Plane p = luma_plane(img, 0, 0, 1025, 800, 2, std::nullopt);
  EXPECT_EQ(p.width, 513u);
  EXPECT_EQ(p.height, 400u);
  EXPECT_NEAR(p.values[0], std::sqrt(0.5f) / 2, 1e-6);  // black and white averaged
  EXPECT_NEAR(p.values[512], std::sqrt(0.5f), 1e-6);   // the lone last column is white
}

TEST(LumaPlane, WindowOffsetSelectsPixels) {
  image::RgbaImage img = solid_rgba(8, 8, 0, 0, 0);
  uint8_t* px = img.data.data() + (size_t(5) * 8 + 6) * 4;
  px[0] = px[1] = px[2] = 255;
  const Plane p = luma_plane(img, 6, 5, 2, 3, 1, std::nullopt);
  ASSERT_EQ(p.width, 2u);
  ASSERT_EQ(p.height, 3u);
  EXPECT_NEAR(p.values[0], std::sqrt(0.5f), 1e-6);
  for (size_t i = 1; i < p.values.size(); ++i) EXPECT_EQ(p.values[i], 0.0f);
}

TEST(LumaPlane, MaskCodesLeavePixelsOut) {
  image::RgbaImage img = solid_rgba(2, 1, 255, 255, 255);
  const float white = std::sqrt(0.5f);
  const struct {
    std::vector<uint8_t> mask;
    float want;
  } cases[] = {
      {{1, 1}, 0.0f},   // every pixel masked: the cell is 0
      {{2, 0}, white},  // infinite masks, the other pixel counts
      {{3, 3}, white},  // negative samples do not mask
      {{1}, white},     // beyond a short mask nothing is masked
  };
  for (const auto& c : cases) {
    const Plane p = luma_plane(img, 0, 0, 2, 1, 2, CodeMap(c.mask));
    EXPECT_NEAR(p.values[0], c.want, 1e-6);
  }
}

TEST(LumaPlane, RunsOfEqualPixelsGiveTheSameBitsAsEachPixelAlone) {
  // Runs of equal pixels, changes of one byte (alpha included) and masked
  // pixels between them, over rows enough for several parallel chunks.
  const uint32_t w = 97, h = 700;
  image::RgbaImage img(w, h);
  std::vector<uint8_t> mask(size_t(w) * h, 0);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const size_t i = size_t(y) * w + x;
      uint8_t* px = img.data.data() + i * 4;
      const uint32_t run = (x / 5 + y / 3) % 4;
      px[0] = uint8_t(40 * run);
      px[1] = uint8_t(x % 11 == 0 ? 200 : 90);
      px[2] = uint8_t(y % 7);
      px[3] = uint8_t(run == 3 ? 128 : 255);
      mask[i] = (x + y) % 13 == 0 ? 1 : 0;
    }
  const auto& lut = srgb_lut();
  for (size_t f : {size_t{1}, size_t{2}, size_t{3}}) {
    for (bool masked : {false, true}) {
      const std::optional<CodeMap> codes = masked ? std::optional<CodeMap>(CodeMap(mask)) : std::nullopt;
      const Plane p = luma_plane(img, 2, 1, w - 2, h - 1, f, codes);
      for (size_t cy = 0; cy < p.height; ++cy)
        for (size_t cx = 0; cx < p.width; ++cx) {
          float sum = 0.0f;
          uint32_t count = 0;
          for (size_t r = cy * f; r < std::min((cy + 1) * f, size_t(h - 1)); ++r)
            for (size_t c = cx * f; c < std::min((cx + 1) * f, size_t(w - 2)); ++c) {
              const size_t i = (r + 1) * w + c + 2;
              if (masked && mask[i] == 1) continue;
              const uint8_t* px = img.data.data() + i * 4;
              const float y = (0.2126f * linear_channel(px[0], px[3], lut) + 0.7152f * linear_channel(px[1], px[3], lut)) +
                              0.0722f * linear_channel(px[2], px[3], lut);
              sum += std::sqrt(std::max(y, 0.0f) / (1.0f + std::max(y, 0.0f)));
              ++count;
            }
          ASSERT_EQ(p.values[cy * p.width + cx], sum / float(std::max<uint32_t>(count, 1)))
              << "f=" << f << " cell " << cx << "," << cy;
        }
    }
  }
}

TEST(LumaPlane, EveryRowFormGivesTheBitsOfEachPixelAlone) {
  // Rows whose groups of 8 and 16 pixels are all equal to the pixel before
  // them, change in their first or last pixel, hold a translucent or
  // transparent pixel, or end in a short tail; every byte value appears.
  const auto& lut = srgb_lut();
  const auto plain = [&](const uint8_t* px) {
    const float y = (0.2126f * linear_channel(px[0], px[3], lut) + 0.7152f * linear_channel(px[1], px[3], lut)) +
                    0.0722f * linear_channel(px[2], px[3], lut);
    return std::sqrt(std::max(y, 0.0f) / (1.0f + std::max(y, 0.0f)));
  };
  using Px = std::array<uint8_t, 4>;
  const auto run = [](std::vector<Px>& row, size_t n, Px px) { row.insert(row.end(), n, px); };
  std::vector<std::vector<Px>> rows;
  rows.push_back({});
  rows.push_back({{0, 0, 0, 255}});
  for (size_t n : {7, 8, 9, 15, 16, 17, 31, 33, 64}) {
    std::vector<Px> row;
    run(row, n, {255, 255, 255, 255});
    rows.push_back(row);
  }
  {
    std::vector<Px> row;  // a run, then a change at a group's first and last pixel
    run(row, 16, {250, 250, 255, 255});
    run(row, 1, {30, 30, 40, 255});
    run(row, 14, {250, 250, 255, 255});
    run(row, 1, {31, 30, 40, 255});
    run(row, 16, {31, 30, 40, 255});
    run(row, 3, {0, 0, 0, 255});
    rows.push_back(row);
  }
  {
    std::vector<Px> row;  // translucent and transparent pixels among opaque ones
    run(row, 20, {200, 100, 50, 128});
    run(row, 5, {200, 100, 50, 255});
    run(row, 1, {200, 100, 50, 0});
    run(row, 26, {200, 100, 50, 255});
    run(row, 1, {255, 255, 255, 254});
    run(row, 9, {0, 0, 0, 1});
    rows.push_back(row);
  }
  {
    std::vector<Px> row;  // every byte in every channel, and random pixels
    for (int v = 0; v < 256; ++v) row.push_back({uint8_t(v), uint8_t(255 - v), uint8_t(v * 7), 255});
    std::mt19937 rng(3);
    for (int k = 0; k < 301; ++k) row.push_back({uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), uint8_t(rng() % 3 ? 255 : rng())});
    rows.push_back(row);
  }
  for (LumaForm form : {LumaForm::plain, LumaForm::avx2, LumaForm::avx512}) {
    if (!luma_form_available(form)) continue;
    for (size_t r = 0; r < rows.size(); ++r) {
      const std::vector<Px>& row = rows[r];
      std::vector<float> out(row.size() + 1, -1.0f);
      compressed_luma_row(row.empty() ? nullptr : row[0].data(), row.size(), out.data(), form);
      for (size_t i = 0; i < row.size(); ++i) {
        const float want = plain(row[i].data());
        ASSERT_EQ(std::bit_cast<uint32_t>(out[i]), std::bit_cast<uint32_t>(want))
            << "form " << int(form) << " row " << r << " pixel " << i;
      }
      EXPECT_EQ(out[row.size()], -1.0f) << "form " << int(form) << " wrote past row " << r;
    }
  }
  EXPECT_TRUE(luma_form_available(LumaForm::plain));
  EXPECT_TRUE(luma_form_available(best_luma_form()));
}

TEST(EncodedLumaRow, EveryFormGivesTheBitsOfEachPixelAlone) {
  // Rows of every length up to 33 and a long one: opaque runs of 16 and
  // more, groups with one translucent or transparent pixel at each position,
  // every byte value in each channel.
  using Form = void (*)(const uint8_t*, size_t, float*);
  std::vector<std::pair<const char*, Form>> forms = {{"sse", encoded_luma_row_sse}, {"widest", encoded_luma_row}};
  if (encoded_luma_row_avx512_available()) forms.emplace_back("avx512", encoded_luma_row_avx512);
  std::mt19937 rng(8);
  std::vector<size_t> lengths(34);
  for (size_t n = 0; n < lengths.size(); ++n) lengths[n] = n;
  lengths.push_back(4099);
  for (const auto& [name, form] : forms)
    for (size_t n : lengths) {
      std::vector<uint8_t> row(n * 4);
      for (size_t i = 0; i < n; ++i) {
        uint8_t* px = row.data() + i * 4;
        px[0] = uint8_t(i);
        px[1] = uint8_t(255 - i * 3);
        px[2] = uint8_t(rng());
        const size_t group = i / 16;
        px[3] = group % 3 == 0 ? 255 : group % 3 == 1 && i % 16 == group % 16 ? uint8_t(rng() % 2 ? 0 : rng()) : 255;
      }
      std::vector<float> got(n + 1, -1.0f);
      form(row.data(), n, got.data());
      for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(encoded_luma(row.data() + i * 4)))
            << name << " " << n << " " << i;
      EXPECT_EQ(got[n], -1.0f) << name << " wrote past the row of " << n;
    }
}

TEST(LumaPlane, HdrCellsGiveTheBitsOfThePlainAverage) {
  // Samples of every sign and size, not-a-number and infinities among them,
  // with and without a mask, cells of 1, 2 and 3 pixels, windows of odd sizes.
  const uint32_t w = 37, h = 23;
  hdr::HdrImage img;
  img.width = w;
  img.height = h;
  std::mt19937 rng(29);
  std::uniform_real_distribution<float> u(-0.5f, 4.0f);
  std::uniform_int_distribution<int> pick(0, 19);
  img.samples.resize(size_t(w) * h * 3);
  for (float& v : img.samples) {
    switch (pick(rng)) {
      case 0: v = std::numeric_limits<float>::quiet_NaN(); break;
      case 1: v = std::numeric_limits<float>::infinity(); break;
      case 2: v = -0.0f; break;
      default: v = u(rng);
    }
  }
  std::vector<uint8_t> mask(size_t(w) * h - 40);  // shorter than the image
  for (auto& m : mask) m = uint8_t(pick(rng) % 4);
  const struct {
    size_t x0, y0, ww, hh, f;
  } windows[] = {{0, 0, 37, 23, 1}, {0, 0, 37, 23, 2}, {3, 2, 31, 19, 3}, {36, 22, 1, 1, 1}, {5, 0, 1, 23, 2}};
  for (const auto& win : windows)
    for (bool masked : {false, true}) {
      const std::optional<CodeMap> codes = masked ? std::optional<CodeMap>(CodeMap(mask)) : std::nullopt;
      const Plane p = luma_plane(img, win.x0, win.y0, win.ww, win.hh, win.f, codes);
      ASSERT_EQ(p.width, (win.ww + win.f - 1) / win.f);
      ASSERT_EQ(p.height, (win.hh + win.f - 1) / win.f);
      for (size_t cy = 0; cy < p.height; ++cy)
        for (size_t cx = 0; cx < p.width; ++cx) {
          float sum = 0.0f;
          uint32_t count = 0;
          for (size_t r = cy * win.f; r < std::min((cy + 1) * win.f, win.hh); ++r)
            for (size_t c = cx * win.f; c < std::min((cx + 1) * win.f, win.ww); ++c) {
              const size_t i = (win.y0 + r) * w + win.x0 + c;
              if (masked && i < mask.size() && (mask[i] == 1 || mask[i] == 2)) continue;
              const float* px = img.samples.data() + i * 3;
              const float y = (0.2126f * px[0] + 0.7152f * px[1]) + 0.0722f * px[2];
              if (!std::isfinite(y)) continue;
              sum += std::sqrt(std::max(y, 0.0f) / (1.0f + std::max(y, 0.0f)));
              ++count;
            }
          const float want = sum / float(std::max<uint32_t>(count, 1));
          const float got = p.values[cy * p.width + cx];
          ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << cx << "," << cy << " f=" << win.f << " masked=" << masked;
        }
    }
}

// ---- phase correlation -------------------------------------------------------

TEST(LumaSpectrum, RepeatsTheSpectrumOfTheSeparatePlaneBitForBit) {
  // The plane made in the grid's memory and windowed there gives the bits
  // of the plane made apart, windowed into a new grid and transformed: odd
  // and even plane sides, sides already powers of two, one row, the
  // smallest correlation side, cells of 1 and 2 pixels, masks (one shorter
  // than the image), HDR sides with broken samples; in fresh storage and in
  // storage left over from a larger grid.
  const Texture t{};
  const image::RgbaImage rgba = texture_rgba(t, 300, 140);
  hdr::HdrImage hdr = texture_hdr(t, 300, 140, 3.0);
  for (size_t i = 0; i < hdr.samples.size(); i += 97) hdr.samples[i] = i % 3 ? -0.0f : std::numeric_limits<float>::infinity();
  std::vector<uint8_t> mask(size_t(300) * 140 - 500, 0);
  for (size_t i = 0; i < mask.size(); ++i) mask[i] = uint8_t(i % 17 == 0 ? 1 : i % 23 == 0 ? 2 : i % 5 == 0 ? 3 : 0);
  const struct {
    bool is_hdr;
    size_t x0, y0, w, h, f;
    bool masked;
  } windows[] = {
      {false, 0, 0, 300, 140, 1, false},  // 300 x 140 in 512 x 256
      {false, 3, 5, 64, 32, 1, false},    // no padding
      {false, 1, 2, 64, 33, 1, true},     // w == pw, h just past a power of two
      {false, 7, 0, 33, 64, 1, true},     // h == ph
      {false, 0, 0, 257, 131, 2, false},  // odd sides halved: 129 x 66
      {false, 2, 1, 256, 128, 2, true},   // 128 x 64, no padding
      {false, 10, 20, 16, 16, 1, false},  // the smallest side
      {false, 4, 9, 17, 32, 2, false},    // 9 x 16
      {false, 0, 70, 300, 1, 1, false},   // one row
      {false, 5, 70, 31, 2, 2, true},     // one row of cells
      {true, 0, 0, 300, 140, 1, false},
      {true, 1, 1, 299, 139, 2, true},
      {true, 9, 3, 64, 17, 1, true},
  };
  for (const auto& win : windows)
    for (bool reused : {false, true}) {
      const ImageRef img = win.is_hdr ? ImageRef(hdr) : ImageRef(rgba);
      const std::optional<CodeMap> codes = win.masked ? std::optional<CodeMap>(CodeMap(mask)) : std::nullopt;
      const Plane p = luma_plane(img, win.x0, win.y0, win.w, win.h, win.f, codes);
      const size_t pw = std::bit_ceil(p.width), ph = std::bit_ceil(p.height);
      FftPlanCache plans;
      const Grid want = spectrum(plans, p.values, p.width, p.height, pw, ph);
      Grid storage;
      if (reused) storage.assign(pw * ph * 2, Cf{5.0f, -1.0f});
      const Grid got = luma_spectrum(plans, img, win.x0, win.y0, win.w, win.h, win.f, codes, std::move(storage));
      ASSERT_EQ(got.size(), want.size());
      EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(Cf)), 0)
          << "window " << win.w << "x" << win.h << " f=" << win.f << " hdr=" << win.is_hdr << " reused=" << reused;
    }
}

TEST(WrapPhase, EqualsThePlainFmodFormBitForBit) {
  // Values either side of every edge of the short path (|v + pi| against
  // 2 pi), signed zeros, far values, infinities, not-a-number and a sweep.
  const auto plain = [](double v) {
    double r = std::fmod(v + std::numbers::pi, 2.0 * std::numbers::pi);
    if (r < 0.0) r += 2.0 * std::numbers::pi;
    return r - std::numbers::pi;
  };
  const double pi = std::numbers::pi, inf = std::numeric_limits<double>::infinity();
  std::vector<double> values{0.0, -0.0, pi, -pi, 3 * pi, -3 * pi, 1e300, -1e300, inf, -inf,
                             std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::denorm_min(),
                             -std::numeric_limits<double>::denorm_min(), 4.9e-324 - pi};
  for (double edge : {pi, -pi, 3 * pi, -3 * pi, 2 * pi, -2 * pi})
    for (int steps = -3; steps <= 3; ++steps) {
      double v = edge;
      for (int i = 0; i < std::abs(steps); ++i) v = std::nextafter(v, steps < 0 ? -inf : inf);
      values.push_back(v);
    }
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-40.0, 40.0);
  for (int i = 0; i < 100000; ++i) values.push_back(u(rng));
  for (double v : values) {
    const double want = plain(v), got = wrap_phase(v);
    ASSERT_TRUE(std::memcmp(&want, &got, sizeof want) == 0 || (std::isnan(want) && std::isnan(got))) << v;
  }
}

TEST(PhaseCorrelate, SizeGateAndFeaturelessPlanes) {
  const Texture t;
  const auto a15 = texture_plane(t, 15, 40), b15 = texture_plane(t, 15, 40, 1, 0);
  EXPECT_FALSE(phase_correlate(a15, b15, 15, 40));
  const auto c15 = texture_plane(t, 40, 15);
  EXPECT_FALSE(phase_correlate(c15, c15, 40, 15));
  const auto a16 = texture_plane(t, 16, 16), b16 = texture_plane(t, 16, 16, 1, 0);
  EXPECT_TRUE(phase_correlate(a16, b16, 16, 16));
  const std::vector<float> flat(64 * 64, 0.4f);
  const auto tex = texture_plane(t, 64, 64);
  EXPECT_FALSE(phase_correlate(flat, tex, 64, 64));
  EXPECT_FALSE(phase_correlate(tex, flat, 64, 64));
}

TEST(PhaseCorrelate, IdenticalPlanes) {
  const auto a = texture_plane(Texture(), 96, 80);
  const auto r = phase_correlate(a, a, 96, 80);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dx, 0.0);
  EXPECT_EQ(r->dy, 0.0);
  EXPECT_NEAR(r->coherence, 1.0, 1e-5);
  EXPECT_GT(r->peak_ratio, 1.0);
}

TEST(PhaseCorrelate, MeasuresKnownShifts) {
  const Texture t(21);
  const struct {
    double dx, dy;
  } shifts[] = {{3, 2}, {-4, 0}, {0, -3}, {1.5, -2.25}, {0.3, 0.4}, {-2.7, 1.2}, {0.05, -0.6}};
  for (const auto& s : shifts) {
    const auto a = texture_plane(t, 128, 96);
    const auto b = texture_plane(t, 128, 96, s.dx, s.dy);
    const auto r = phase_correlate(a, b, 128, 96);
    ASSERT_TRUE(r) << s.dx << "," << s.dy;
    EXPECT_NEAR(r->dx, s.dx, 0.15) << s.dx << "," << s.dy;
    EXPECT_NEAR(r->dy, s.dy, 0.15) << s.dx << "," << s.dy;
    EXPECT_GT(r->coherence, 0.8);
    EXPECT_LE(r->coherence, 1.0);
    EXPECT_GT(r->peak_ratio, 1.2);
  }
}

TEST(PhaseCorrelate, EdgeRepeatedIntegerShift) {
  // The second plane is the first moved 3 right and 2 down, edges filled by repetition.
  const size_t w = 64, h = 48;
  const auto a = texture_plane(Texture(4), w, h);
  std::vector<float> b(w * h);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) b[y * w + x] = a[(y >= 2 ? y - 2 : 0) * w + (x >= 3 ? x - 3 : 0)];
  const auto r = phase_correlate(a, b, w, h);
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->dx, 3.0, 0.15);
  EXPECT_NEAR(r->dy, 2.0, 0.15);
}

// The correlation written plainly, one loop after another, every sum and scan
// serial in index order, every in-band phase computed; the spectra and the
// inverse transform are the library's (checked bit for bit on their own).
std::optional<PhaseCorrelation> plain_phase_correlate(std::span<const float> first, std::span<const float> second,
                                                      size_t w, size_t h) {
  if (w < 16 || h < 16) return std::nullopt;
  const size_t pw = next_pow2(w), ph = next_pow2(h), n = pw * ph;
  FftPlanCache plans;
  const Grid a = spectrum(plans, first, w, h, pw, ph), b = spectrum(plans, second, w, h, pw, ph);
  Grid c(n);
  std::vector<float> mag(n);
  for (size_t k = 0; k < n; ++k) {
    c[k] = Cf{b[k].re * a[k].re + b[k].im * a[k].im, b[k].im * a[k].re - b[k].re * a[k].im};
    mag[k] = std::hypot(c[k].re, c[k].im);
  }
  double mag_sum = 0.0;
  for (size_t k = 0; k < n; ++k) mag_sum += mag[k];
  const double m = mag_sum / double(n);
  if (m < 1e-9) return std::nullopt;
  const float eps = float(m * 0.001);
  for (size_t k = 0; k < n; ++k) c[k] = Cf{c[k].re / (mag[k] + eps), c[k].im / (mag[k] + eps)};
  const auto sf = [](size_t i, size_t size) { return i < size / 2 ? long(i) : long(i) - long(size); };
  const auto in_band = [](long k, size_t size) { return 4 * size_t(std::labs(k)) <= size; };
  std::vector<double> phase(n, 0.0);
  for (size_t y = 0; y < ph; ++y)
    for (size_t x = 0; x < pw; ++x)
      if (in_band(sf(y, ph), ph) && in_band(sf(x, pw), pw))
        phase[y * pw + x] = std::atan2(double(c[y * pw + x].im), double(c[y * pw + x].re));
  fft2(plans, c, pw, ph, Direction::Inverse);
  float peak = -std::numeric_limits<float>::infinity();
  size_t at = n;
  for (size_t k = 0; k < n; ++k)
    if (c[k].re > peak) peak = c[k].re, at = k;
  if (at == n || !(peak > 0.0f)) return std::nullopt;
  const size_t px = at % pw, py = at / pw;
  const auto circ = [](size_t i, size_t j, size_t size) { return std::min(i > j ? i - j : j - i, size - (i > j ? i - j : j - i)); };
  float competing = 0.0f;
  for (size_t y = 0; y < ph; ++y)
    for (size_t x = 0; x < pw; ++x)
      if ((circ(y, py, ph) > 3 || circ(x, px, pw) > 3) && c[y * pw + x].re > competing) competing = c[y * pw + x].re;
  competing = std::max(competing, 1e-9f);
  double mmax = 0.0;
  for (size_t k = 0; k < n; ++k) mmax = std::max(mmax, double(mag[k]));
  mmax = std::max(mmax, 1e-30);
  const long sx = sf(px, pw), sy = sf(py, ph);
  const double pi = std::numbers::pi;
  const auto omega = [&](long k, size_t size) { return 2.0 * pi * double(k) / double(size); };
  struct S {
    double wgt, wx, wy, r;
  };
  std::vector<S> samples;
  double sxx = 0.0, syy = 1e-9, sxy = 0.0, bx = 0.0, by = 0.0;
  for (size_t y = 0; y < ph; ++y)
    for (size_t x = 0; x < pw; ++x) {
      if (!in_band(sf(y, ph), ph) || !in_band(sf(x, pw), pw)) continue;
      const double wgt = double(mag[y * pw + x]) / mmax;
      if (wgt < 1e-4) continue;
      const double wx = omega(sf(x, pw), pw), wy = omega(sf(y, ph), ph);
      double r = std::fmod(phase[y * pw + x] + wx * double(sx) + wy * double(sy) + pi, 2.0 * pi);
      if (r < 0.0) r += 2.0 * pi;
      r -= pi;
      samples.push_back(S{wgt, wx, wy, r});
      sxx += wgt * wx * wx;
      syy += wgt * wy * wy;
      sxy += wgt * wx * wy;
      bx += wgt * wx * r;
      by += wgt * wy * r;
    }
  double ddx = 0.0, ddy = 0.0;
  const double det = sxx * syy - sxy * sxy;
  if (!(std::abs(det) <= 1e-12)) {
    ddx = -(bx * syy - by * sxy) / det;
    ddy = -(by * sxx - bx * sxy) / det;
  }
  ddx = std::clamp(ddx, -1.0, 1.0);
  ddy = std::clamp(ddy, -1.0, 1.0);
  double cw = 0.0, sw = 0.0, wsum = 0.0;
  for (const S& s : samples) {
    const double e = s.r + s.wx * ddx + s.wy * ddy;
    cw += s.wgt * std::cos(e);
    sw += s.wgt * std::sin(e);
    wsum += s.wgt;
  }
  const double coherence = wsum > 0.0 ? std::clamp(std::hypot(cw, sw) / wsum, 0.0, 1.0) : 0.0;
  return PhaseCorrelation{double(sx) + ddx, double(sy) + ddy, coherence, double(peak) / double(competing)};
}

// The transform of real planes rounds otherwise than the plain complex
// correlation: the shift may move by 1e-4 px at most, the coherence by a
// relative 1e-6. The peak ratio divides by a surface value some ten times
// smaller than the peak, which carries the single-precision rounding of the
// whole surface: it may move by a relative 1e-5.
::testing::AssertionResult near_plain(double got_dx, double got_dy, double got_coherence, double got_ratio,
                                      double want_dx, double want_dy, double want_coherence, double want_ratio) {
  const auto relative = [](double a, double b, double bound) { return std::abs(a - b) <= bound * std::abs(b); };
  if (std::abs(got_dx - want_dx) <= 1e-4 && std::abs(got_dy - want_dy) <= 1e-4 &&
      relative(got_coherence, want_coherence, 1e-6) && relative(got_ratio, want_ratio, 1e-5))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << std::setprecision(17) << "got (" << got_dx << ", " << got_dy << ", "
                                       << got_coherence << ", " << got_ratio << "), plain (" << want_dx << ", "
                                       << want_dy << ", " << want_coherence << ", " << want_ratio << ")";
}

TEST(PhaseCorrelate, StaysNearThePlainCorrelation) {
  // Textures, noise, and page-like planes (flat fields with a few edges,
  // whose weak bins fall under the weight floor), at awkward sizes.
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  const auto page = [&](size_t w, size_t h, size_t ox, size_t oy) {
    std::vector<float> p(w * h, 0.9f);
    for (size_t y = 0; y < h; ++y)
      for (size_t x = 0; x < w; ++x)
        if (((x + ox) / 7 % 3 == 0 && (y + oy) % 11 < 3) || (x + ox) % 29 == 5) p[y * w + x] = 0.1f;
    return p;
  };
  const auto noise = [&](size_t w, size_t h) {
    std::vector<float> p(w * h);
    for (auto& v : p) v = u(rng);
    return p;
  };
  const Texture t(9);
  const struct {
    size_t w, h;
  } sizes[] = {{16, 16}, {17, 33}, {100, 37}, {64, 64}, {129, 70}, {300, 200}};
  for (const auto& s : sizes) {
    const std::vector<std::pair<std::vector<float>, std::vector<float>>> pairs = {
        {texture_plane(t, s.w, s.h), texture_plane(t, s.w, s.h, 1.3, -0.7)},
        {noise(s.w, s.h), noise(s.w, s.h)},
        {page(s.w, s.h, 0, 0), page(s.w, s.h, 2, 1)},
    };
    for (size_t i = 0; i < pairs.size(); ++i) {
      const auto want = plain_phase_correlate(pairs[i].first, pairs[i].second, s.w, s.h);
      const auto got = phase_correlate(pairs[i].first, pairs[i].second, s.w, s.h);
      ASSERT_EQ(got.has_value(), want.has_value()) << s.w << "x" << s.h << " pair " << i;
      if (!got) continue;
      EXPECT_TRUE(near_plain(got->dx, got->dy, got->coherence, got->peak_ratio, want->dx, want->dy, want->coherence,
                             want->peak_ratio))
          << s.w << "x" << s.h << " pair " << i;
    }
  }
}

// ---- global shift estimate ---------------------------------------------------

TEST(EstimateShift, SizesAndCoarsePass) {
  const Texture t(9);
  const struct {
    uint32_t w, h;
    bool present;
    uint32_t downsample;
  } cases[] = {
      {1024, 768, true, 1},  // no coarse pass
      {1025, 800, true, 2},  // coarse planes 513 x 400
      {2000, 20, false, 2},  // the coarse plane is 10 high: no estimate
      {31, 100, false, 1},   // overlap below 32
      {40, 40, true, 1},
  };
  for (const auto& c : cases) {
    const auto a = texture_rgba(t, c.w, c.h);
    const auto b = texture_rgba(t, c.w, c.h, 2, -1);
    const auto r = estimate_shift(a, b, std::nullopt);
    ASSERT_EQ(r.has_value(), c.present) << c.w << "x" << c.h;
    if (!r) continue;
    EXPECT_EQ(r->downsample, c.downsample);
    EXPECT_NEAR(r->dx, 2.0, 0.2) << c.w << "x" << c.h;
    EXPECT_NEAR(r->dy, -1.0, 0.2) << c.w << "x" << c.h;
  }
}

TEST(EstimateShift, FineWindowOrigin) {
  const struct {
    size_t side, window;
    long offset, want;
  } cases[] = {
      {2000, 1024, 40, 488},     // centred; the second window starts at 528
      {2000, 1000, -1000, 1000}, // pushed right so that the moved window stays inside
      {2000, 1000, 1000, 0},
      {1024, 1024, 0, 0},
      {768, 768, 0, 0},
      {1500, 1024, 400, 76},     // centre 238 would leave the moved window outside
  };
  for (const auto& c : cases) EXPECT_EQ(fine_window_origin(c.side, c.window, c.offset), c.want) << c.offset;
}

TEST(EstimateShift, IdenticalImages) {
  const auto a = texture_rgba(Texture(2), 200, 150);
  const auto r = estimate_shift(a, a, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dx, 0.0);
  EXPECT_EQ(r->dy, 0.0);
  EXPECT_NEAR(r->coherence, 1.0, 1e-4);
  EXPECT_EQ(r->downsample, 1u);
}

TEST(EstimateShift, LargeShiftFoundByTheCoarsePass) {
  // A shift far beyond the fine window's reach on its own: the coarse pass
  // finds the integer offset, the fine pass the rest.
  const Texture t(13, 18);
  const auto a = texture_rgba(t, 2100, 300);
  const auto b = texture_rgba(t, 2100, 300, 41.3, -6.6);
  const auto r = estimate_shift(a, b, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->downsample, 3u);
  EXPECT_NEAR(r->dx, 41.3, 0.25);
  EXPECT_NEAR(r->dy, -6.6, 0.25);
}

TEST(EstimateShift, HdrPair) {
  const Texture t(3);
  const auto a = texture_hdr(t, 96, 64, 4.0);
  const auto b = texture_hdr(t, 96, 64, 4.0, -2.5, 1.0);
  const auto r = estimate_shift(a, b, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->dx, -2.5, 0.15);
  EXPECT_NEAR(r->dy, 1.0, 0.15);
}

TEST(EstimateShift, FeaturelessImagesHaveNoEstimate) {
  const auto a = solid_rgba(64, 64, 90, 90, 90);
  EXPECT_FALSE(estimate_shift(a, a, std::nullopt));
}

TEST(EstimateShifts, BothDirectionsEqualTheSingleEstimates) {
  // Coarse passes whose offsets move the fine windows apart, windows shared
  // whole, a pair without any estimate, and a mask on the capture.
  const struct {
    uint32_t w, h;
    double dx, dy;
    bool masked;
  } cases[] = {
      {1025, 800, 2, -1, false}, {2100, 300, 41.3, -6.6, false}, {200, 150, 1.5, 0.25, false},
      {2000, 20, 2, -1, false},  {1100, 400, -3.2, 2.7, true},   {96, 64, 0, 0, true},
  };
  const auto same = [](const std::optional<MeasuredShift>& a, const std::optional<MeasuredShift>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->dx == b->dx && a->dy == b->dy && a->coherence == b->coherence &&
                  a->peak_ratio == b->peak_ratio && a->downsample == b->downsample);
  };
  const Texture t(13, 18);
  for (const auto& c : cases) {
    const auto a = texture_rgba(t, c.w, c.h);
    const auto b = texture_rgba(t, c.w, c.h, c.dx, c.dy);
    std::vector<uint8_t> codes(size_t(c.w) * c.h, 0);
    for (size_t i = 0; i < codes.size(); i += 7) codes[i] = uint8_t(1 + i % 3);
    const std::optional<CodeMap> mask = c.masked ? std::optional<CodeMap>(codes) : std::nullopt;
    const auto forward = estimate_shift(a, b, mask);
    const auto reverse = estimate_shift(b, a, std::nullopt);
    if (c.w != 2000) {
      ASSERT_TRUE(forward) << c.w;
      ASSERT_TRUE(reverse) << c.w;
    }
    const auto both = estimate_shifts(a, b, mask, true, true);
    EXPECT_TRUE(same(both.forward, forward)) << c.w << "x" << c.h;
    EXPECT_TRUE(same(both.reverse, reverse)) << c.w << "x" << c.h;
    const auto only_forward = estimate_shifts(a, b, mask, true, false);
    EXPECT_TRUE(same(only_forward.forward, forward));
    EXPECT_FALSE(only_forward.reverse);
    const auto only_reverse = estimate_shifts(a, b, mask, false, true);
    EXPECT_FALSE(only_reverse.forward);
    EXPECT_TRUE(same(only_reverse.reverse, reverse));
  }
}

TEST(EstimateShifts, KeptBlocksOfAnotherPairChangeNoBit) {
  // Inside a block scope the grids, planes and magnitudes of one pair are
  // kept and taken again by the next, holding that pair's samples: every one
  // must be written before it is read. Each pair is estimated fresh (no scope,
  // so no kept block), then again after a different pair of the same size has
  // left its buffers in the store.
  const struct {
    uint32_t w, h;
    double dx, dy;
  } cases[] = {{1025, 800, 2, -1}, {1100, 400, -3.2, 2.7}, {640, 512, 0.5, 7.25}};
  const auto bits_of = [](const ShiftEstimates& e) {
    std::vector<double> out;
    for (const auto& m : {e.forward, e.reverse}) {
      if (!m) {
        out.push_back(-1.0);
        continue;
      }
      out.insert(out.end(), {m->dx, m->dy, m->coherence, m->peak_ratio, double(m->downsample)});
    }
    return out;
  };
  const Texture first(13, 18), second(5, 29);
  for (const auto& c : cases) {
    const auto a = texture_rgba(first, c.w, c.h);
    const auto b = texture_rgba(first, c.w, c.h, c.dx, c.dy);
    const auto other_a = texture_rgba(second, c.w, c.h);
    const auto other_b = texture_rgba(second, c.w, c.h, -c.dy, c.dx);
    ASSERT_EQ(image::kept_blocks().blocks, 0u);
    const auto fresh = bits_of(estimate_shifts(a, b, std::nullopt, true, true));
    const image::BlockScope scope;
    (void)estimate_shifts(other_a, other_b, std::nullopt, true, true);
    EXPECT_GT(image::kept_blocks().blocks, 0u) << c.w;
    EXPECT_EQ(bits_of(estimate_shifts(a, b, std::nullopt, true, true)), fresh) << c.w << "x" << c.h;
  }
}

// The shift estimate written plainly, one direction on its own: the coarse
// pass on downsampled planes when a side exceeds 1024, then the fine pass on
// the moved windows, each correlation the plain one above (a cross-power
// spectrum of its own for every direction).
std::optional<MeasuredShift> plain_estimate(ImageRef first, ImageRef second, std::optional<CodeMap> mask) {
  const size_t W = first.width(), H = first.height(), longest = std::max(W, H);
  size_t F = 1;
  long cx = 0, cy = 0;
  if (longest > 1024) {
    F = (longest + 1023) / 1024;
    const Plane a = luma_plane(first, 0, 0, W, H, F, std::nullopt);
    const Plane b = luma_plane(second, 0, 0, W, H, F, mask);
    const auto c = plain_phase_correlate(a.values, b.values, a.width, a.height);
    if (!c) return std::nullopt;
    cx = long(std::round(c->dx * double(F)));
    cy = long(std::round(c->dy * double(F)));
  }
  const size_t ax = size_t(std::labs(cx)), ay = size_t(std::labs(cy));
  const size_t ox = ax > W ? 0 : W - ax, oy = ay > H ? 0 : H - ay;
  if (ox < 32 || oy < 32) return std::nullopt;
  const size_t fw = std::min<size_t>(ox, 1024), fh = std::min<size_t>(oy, 1024);
  const long xa = fine_window_origin(W, fw, cx), ya = fine_window_origin(H, fh, cy);
  const Plane a = luma_plane(first, size_t(xa), size_t(ya), fw, fh, 1, std::nullopt);
  const Plane b = luma_plane(second, size_t(xa + cx), size_t(ya + cy), fw, fh, 1, mask);
  const auto f = plain_phase_correlate(a.values, b.values, a.width, a.height);
  if (!f) return std::nullopt;
  return MeasuredShift{f->peak_ratio, f->dx + double(cx), f->dy + double(cy), f->coherence, uint32_t(F)};
}

TEST(EstimateShifts, StayNearThePlainEstimates) {
  // Both directions side by side share their spectra (and, without a mask
  // and with coinciding windows, one pass makes both cross-power spectra);
  // each must still give the bits of the direction estimated on its own,
  // and stay near the plain estimate.
  enum Kind { Textured, Flat, FlatCapture };
  const struct {
    uint32_t w, h;
    double dx, dy;
    bool masked;
    Kind kind;
    bool present;
  } cases[] = {
      {200, 150, 1.5, 0.25, false, Textured, true},    // one pass, windows shared whole
      {200, 150, -2.25, 3.5, false, Textured, true},   // the other way
      {200, 150, 1.5, 0.25, true, Textured, true},     // the mask parts the capture's windows
      {1100, 400, -3.2, 2.7, false, Textured, true},   // coarse pass, offsets that move the fine windows
      {1100, 400, -3.2, 2.7, true, Textured, true},
      {2100, 300, 41.3, -6.6, false, Textured, true},  // coarse offset far beyond the fine window
      {1025, 800, 2, -1, false, Textured, true},       // coarse pass whose offsets round to zero
      {2048, 32, 3, 0, false, Textured, true},         // coarse plane of the smallest side
      {2000, 20, 2, -1, false, Textured, false},       // coarse plane below the smallest side
      {32, 32, 1, 1, false, Textured, true},           // the smallest overlap
      {40, 40, 0, 0, false, Textured, true},           // identical images
      {40, 31, 0, 0, false, Textured, false},          // overlap below 32
      {64, 64, 0, 0, false, Flat, false},              // featureless both ways
      {64, 64, 0, 0, false, FlatCapture, false},       // one side featureless
      {1500, 100, 0, 0, true, Flat, false},
  };
  const auto bits = [](const std::optional<MeasuredShift>& m) {
    std::array<uint64_t, 6> out{};
    if (m)
      out = {1, std::bit_cast<uint64_t>(m->dx), std::bit_cast<uint64_t>(m->dy), std::bit_cast<uint64_t>(m->peak_ratio),
             std::bit_cast<uint64_t>(m->coherence), m->downsample};
    return out;
  };
  const Texture t(13, 18);
  for (const auto& c : cases) {
    const auto a = c.kind == Textured ? texture_rgba(t, c.w, c.h) : solid_rgba(c.w, c.h, 90, 90, 90);
    const auto b = c.kind == Flat ? solid_rgba(c.w, c.h, 90, 90, 90) : texture_rgba(t, c.w, c.h, c.dx, c.dy);
    std::vector<uint8_t> codes(size_t(c.w) * c.h, 0);
    for (size_t i = 0; i < codes.size(); i += 7) codes[i] = uint8_t(1 + i % 3);
    const std::optional<CodeMap> mask = c.masked ? std::optional<CodeMap>(codes) : std::nullopt;
    const auto forward = plain_estimate(a, b, mask);
    const auto reverse = plain_estimate(b, a, std::nullopt);
    const std::string name = std::to_string(c.w) + "x" + std::to_string(c.h) + " (" + std::to_string(c.dx) + ", " +
                             std::to_string(c.dy) + ")" + (c.masked ? " masked" : "");
    ASSERT_EQ(forward.has_value(), c.present) << name;
    ASSERT_EQ(reverse.has_value(), c.present) << name;
    const auto both = estimate_shifts(a, b, mask, true, true);
    const auto alone = estimate_shift(a, b, mask);
    const auto alone_reverse = estimate_shift(b, a, std::nullopt);
    EXPECT_EQ(bits(both.forward), bits(alone)) << name;
    EXPECT_EQ(bits(both.reverse), bits(alone_reverse)) << name;
    EXPECT_EQ(bits(estimate_shifts(a, b, mask, false, true).reverse), bits(alone_reverse)) << name;
    for (const auto& [got, want] : {std::pair{alone, forward}, std::pair{alone_reverse, reverse}}) {
      ASSERT_EQ(got.has_value(), want.has_value()) << name;
      if (!got) continue;
      EXPECT_EQ(got->downsample, want->downsample) << name;
      EXPECT_TRUE(near_plain(got->dx, got->dy, got->coherence, got->peak_ratio, want->dx, want->dy, want->coherence,
                             want->peak_ratio))
          << name;
    }
  }
}

// ---- cubic resampling --------------------------------------------------------

TEST(CubicTaps, IndicesAndWeights) {
  const auto zero = cubic_taps(0.0, 5);
  EXPECT_EQ(zero[0].index, (std::array<uint32_t, 4>{0, 0, 1, 2}));
  EXPECT_EQ(zero[0].weight, (std::array<float, 4>{0, 1, 0, 0}));
  const auto half = cubic_taps(0.5, 5);
  EXPECT_EQ(half[2].index, (std::array<uint32_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(half[2].weight, (std::array<float, 4>{-0.0625f, 0.5625f, 0.5625f, -0.0625f}));
  // -0.25: column x reads x - 2 .. x + 1 with t = 0.75.
  const auto back = cubic_taps(-0.25, 6);
  EXPECT_EQ(back[3].index, (std::array<uint32_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(back[0].index, (std::array<uint32_t, 4>{0, 0, 0, 1}));
  const float t = 0.75f;
  EXPECT_FLOAT_EQ(back[3].weight[1], 1.5f * t * t * t - 2.5f * t * t + 1.0f);
  // Beyond the image on either side every tap is the edge sample.
  for (const auto& tp : cubic_taps(100.0, 4)) EXPECT_EQ(tp.index, (std::array<uint32_t, 4>{3, 3, 3, 3}));
  for (const auto& tp : cubic_taps(-100.0, 4)) EXPECT_EQ(tp.index, (std::array<uint32_t, 4>{0, 0, 0, 0}));
  for (double s : {0.1, 0.37, 0.9, -1.6})
    for (const auto& tp : cubic_taps(s, 8)) EXPECT_NEAR(tp.weight[0] + tp.weight[1] + tp.weight[2] + tp.weight[3], 1.0, 1e-6);
}

TEST(ShiftCapture, ZeroShiftIsExact) {
  const Texture t(5);
  const auto img = texture_rgba(t, 37, 23);
  EXPECT_EQ(std::get<image::RgbaImage>(shift_capture(img, 0, 0).image), img);
  auto h = texture_hdr(t, 20, 10, 3.0);
  h.nan_count = 1;
  h.inf_count = 2;
  h.negative_count = 3;
  const auto out = std::get<hdr::HdrImage>(shift_capture(h, 0, 0).image);
  EXPECT_EQ(out.samples, h.samples);
  EXPECT_EQ(out.nan_count, 1u);
  EXPECT_EQ(out.inf_count, 2u);
  EXPECT_EQ(out.negative_count, 3u);
}

TEST(ShiftCapture, IntegerShiftRepeatsTheEdge) {
  const auto img = texture_rgba(Texture(6), 20, 6);
  const auto out = std::get<image::RgbaImage>(shift_capture(img, 3, 0).image);
  ASSERT_EQ(out.width, 20u);
  ASSERT_EQ(out.height, 6u);
  for (uint32_t y = 0; y < 6; ++y)
    for (uint32_t x = 0; x < 20; ++x)
      for (int c = 0; c < 4; ++c)
        ASSERT_EQ(out.data[(y * 20 + x) * 4 + c], img.data[(y * 20 + std::min(x + 3, 19u)) * 4 + c]) << x << "," << y;
}

TEST(ShiftCapture, OvershootIsClampedAndAlphaResampled) {
  // A black-to-white step shifted by half a pixel overshoots on both sides.
  image::RgbaImage img(8, 1);
  for (uint32_t x = 0; x < 8; ++x) {
    const uint8_t v = x < 4 ? 0 : 255;
    img.data[x * 4] = img.data[x * 4 + 1] = img.data[x * 4 + 2] = v;
    img.data[x * 4 + 3] = x < 4 ? 255 : 0;
  }
  const auto out = std::get<image::RgbaImage>(shift_capture(img, 0.5, 0).image);
  EXPECT_EQ(out.data[2 * 4], 0);    // -0.0625 * 255 rounds to -16, clamped
  EXPECT_EQ(out.data[3 * 4], 128);  // the step centre: 127.5 rounds away from zero
  EXPECT_EQ(out.data[4 * 4], 255);  // 255 * 1.0625 clamped
  EXPECT_EQ(out.data[3 * 4 + 3], 128);  // alpha resampled like colour
  EXPECT_EQ(out.data[2 * 4 + 3], 255);
}

TEST(ShiftCapture, HdrClampsToRange) {
  hdr::HdrImage h;
  h.width = 4;
  h.height = 1;
  h.samples = {0, 0, 0, 0, 0, 0, 1e15f, 1e15f, 1e15f, 1e15f, 1e15f, 1e15f};
  const auto out = std::get<hdr::HdrImage>(shift_capture(h, 0.5, 0).image);
  EXPECT_EQ(out.samples[0], 0.0f);             // undershoot
  EXPECT_EQ(out.samples[6], hdr::kMaxSample);  // overshoot capped
}

// The resampling as written per output sample: four horizontal sums over the
// four source rows, then their vertical sum, each term added in tap order.
template <class Sample, size_t C, class Store>
std::vector<Sample> literal_resample(const std::vector<Sample>& in, size_t W, size_t H, double dx, double dy,
                                     Store store) {
  const auto cols = cubic_taps(dx, W);
  const auto rows = cubic_taps(dy, H);
  std::vector<Sample> out(in.size());
  for (size_t y = 0; y < H; ++y)
    for (size_t x = 0; x < W; ++x)
      for (size_t c = 0; c < C; ++c) {
        float s[4];
        for (int j = 0; j < 4; ++j) {
          const Sample* row = in.data() + size_t(rows[y].index[j]) * W * C;
          float acc = 0.0f;
          for (int k = 0; k < 4; ++k) acc = acc + cols[x].weight[k] * static_cast<float>(row[cols[x].index[k] * C + c]);
          s[j] = acc;
        }
        float v = 0.0f;
        for (int j = 0; j < 4; ++j) v = v + rows[y].weight[j] * s[j];
        out[(y * W + x) * C + c] = store(v);
      }
  return out;
}

TEST(ShiftCapture, RoundedBytesEqualTheScalarRoundingForEveryFloat) {
  // Every float bit pattern, in blocks whose length is no multiple of the
  // vector width, against the rounding one value at a time.
  const auto scalar = [](float v) -> uint8_t {
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    const int whole = static_cast<int>(v);
    const int r = whole + (v - static_cast<float>(whole) >= 0.5f ? 1 : 0);
    return static_cast<uint8_t>(std::min(r, 255));
  };
  constexpr size_t kBlock = (1u << 16) - 3;
  constexpr uint64_t kAll = uint64_t{1} << 32;
  constexpr unsigned kThreads = 4;
  std::array<uint64_t, kThreads> mismatched{}, first_bits{};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<float> in(kBlock);
      std::vector<uint8_t> out(kBlock);
      const uint64_t end = kAll / kThreads * (t + 1);
      for (uint64_t start = kAll / kThreads * t; start < end; start += kBlock) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, end - start));
        for (size_t i = 0; i < n; ++i) in[i] = std::bit_cast<float>(static_cast<uint32_t>(start + i));
        rounded_bytes(std::span<const float>(in.data(), n), std::span<uint8_t>(out.data(), n));
        for (size_t i = 0; i < n; ++i) {
          if (out[i] == scalar(in[i])) continue;
          if (mismatched[t]++ == 0) first_bits[t] = start + i;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (unsigned t = 0; t < kThreads; ++t) EXPECT_EQ(mismatched[t], 0u) << "first at bits " << first_bits[t];
  // The scalar rounding is std::round clamped to a byte.
  for (float v : {0.49999997f, 0.5f, 1.5f, 2.5f, 254.49998f, 254.5f, 255.0f, -0.0f, 1e-45f, 3e38f})
    EXPECT_EQ(scalar(v), static_cast<uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f))) << v;
  // Fewer outputs than inputs, and lengths 0 to 9.
  for (size_t n = 0; n < 10; ++n) {
    std::vector<float> v(n + 1, 7.5f);
    std::vector<uint8_t> o(n, 1);
    rounded_bytes(v, o);
    EXPECT_EQ(o, std::vector<uint8_t>(n, 8)) << n;
  }
}

TEST(ShiftCapture, EqualsTheLiteralResampling) {
  // Shifts inside, at and beyond the frame, on frames taller than one band of
  // rows; colour and alpha of every kind of byte, HDR with large samples.
  const double shifts[][2] = {{0.37, -0.81}, {-2.5, 1.25}, {7.49, 3.0}, {0.5, 0.5}, {-40.2, 90.7}, {3.0, -0.125}};
  const size_t sizes[][2] = {{37, 23}, {64, 97}, {5, 70}, {1, 1}, {1, 40}, {2, 3}, {3, 1}};
  uint32_t seed = 12345;
  const auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (const auto& sz : sizes) {
    image::RgbaImage img{uint32_t(sz[0]), uint32_t(sz[1])};
    for (auto& b : img.data) b = uint8_t(next() % 4 == 0 ? (next() % 2) * 255 : next() % 256);
    hdr::HdrImage h;
    h.width = uint32_t(sz[0]);
    h.height = uint32_t(sz[1]);
    for (size_t i = 0; i < sz[0] * sz[1] * 3; ++i) h.samples.push_back(float(next() % 100000) / 997.0f);
    for (const auto& sh : shifts) {
      const auto got = std::get<image::RgbaImage>(shift_capture(img, sh[0], sh[1]).image);
      const auto want = literal_resample<uint8_t, 4>(img.data, sz[0], sz[1], sh[0], sh[1], [](float v) -> uint8_t {
        const float r = std::round(v);
        if (!(r > 0.0f)) return 0;
        if (r > 255.0f) return 255;
        return static_cast<uint8_t>(r);
      });
      EXPECT_EQ(got.data, want) << sz[0] << "x" << sz[1] << " by " << sh[0] << "," << sh[1];
      const auto hgot = std::get<hdr::HdrImage>(shift_capture(h, sh[0], sh[1]).image);
      const auto hwant = literal_resample<float, 3>(h.samples, sz[0], sz[1], sh[0], sh[1], [](float v) {
        return v < 0.0f ? 0.0f : v > hdr::kMaxSample ? hdr::kMaxSample : v;
      });
      EXPECT_EQ(hgot.samples, hwant) << sz[0] << "x" << sz[1] << " by " << sh[0] << "," << sh[1];
    }
  }
}

TEST(ShiftCapture, UndoesAMeasuredShift) {
  // Content moved by (2.5, -1.25): resampling at the measured shift aligns it.
  const Texture t(8);
  const auto a = texture_hdr(t, 64, 48);
  const auto b = texture_hdr(t, 64, 48, 1.0, 2.5, -1.25);
  const auto out = std::get<hdr::HdrImage>(shift_capture(b, 2.5, -1.25).image);
  double err = 0;
  size_t n = 0;
  for (uint32_t y = 8; y < 40; ++y)
    for (uint32_t x = 8; x < 56; ++x, ++n) err += std::abs(out.samples[(y * 64 + x) * 3] - a.samples[(y * 64 + x) * 3]);
  EXPECT_LT(err / double(n), 0.01);
}

}  // namespace
}  // namespace quorvex::diagnostics

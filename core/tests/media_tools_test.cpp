// Single-image tools of the media record: perceptual hashes, output-fitness
// measures, saliency, single-image tile statistics and the resampling they
// share.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "compare.hpp"
#include "evidence_quality/spatial.hpp"
#include "general/assessment.hpp"
#include "general/hashing.hpp"
#include "image/blocks.hpp"
#include "image/parallel.hpp"
#include "image/resample.hpp"
#include "json.hpp"
#include "media/saliency.hpp"

namespace {

using namespace quorvex;
namespace hashing = general::hashing;
namespace assessment = general::assessment;

// Calls `at` once per pixel in row-major order, rows outer and columns inner, and copies its four
// bytes to offset (y * w + x) * 4. Several tests pass a generator that updates its own state on
// each call, so the pixel values depend on this visiting order.
image::RgbaImage filled(uint32_t w, uint32_t h, std::function<std::array<uint8_t, 4>(uint32_t, uint32_t)> at) {
  image::RgbaImage img(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const auto px = at(x, y);
      std::copy(px.begin(), px.end(), img.data.begin() + (size_t(y) * w + x) * 4);
    }
  return img;
}

// Alpha defaults to 255, so a grey image is opaque unless a caller asks otherwise. The tests use
// an alpha of 0 to build fully transparent rasters.
image::RgbaImage grey(uint32_t w, uint32_t h, uint8_t v, uint8_t a = 255) {
  return filled(w, h, [&](uint32_t, uint32_t) { return std::array<uint8_t, 4>{v, v, v, a}; });
}

// Each pixel has equal red, green and blue taken from `at`, and is always opaque.
image::RgbaImage luma_image(uint32_t w, uint32_t h, std::function<uint8_t(uint32_t, uint32_t)> at) {
  return filled(w, h, [&](uint32_t x, uint32_t y) {
    const uint8_t v = at(x, y);
    return std::array<uint8_t, 4>{v, v, v, 255};
  });
}

// ---- resampling ----

TEST(Resample, SameSizeIsCopiedAndUniformStaysUniform) {
  std::vector<uint8_t> plane(5 * 4);
  // The values i * 13 wrap modulo 256 through the uint8_t cast, so the plane is not monotone.
  for (size_t i = 0; i < plane.size(); ++i) plane[i] = uint8_t(i * 13);
  EXPECT_EQ(image::resize_triangle(plane, 5, 4, 1, 5, 4), plane);
  const std::vector<uint8_t> flat(300 * 200 * 3, 77);
  // The sizes cover shrinking to a square, to an odd width, and 700 x 1, which enlarges one side
  // while collapsing the other. A uniform plane must stay exactly 77 at every size.
  for (auto [tw, th] : {std::pair{8u, 8u}, {9u, 8u}, {32u, 32u}, {64u, 64u}, {700u, 1u}}) {
    const auto out = image::resize_triangle(flat, 300, 200, 3, tw, th);
    ASSERT_EQ(out.size(), size_t(tw) * th * 3);
    for (uint8_t v : out) ASSERT_EQ(v, 77);
  }
  // This sigma is the one whose kernel length is checked below as 69 taps. A uniform input must
  // come back unchanged byte for byte.
  EXPECT_EQ(image::gaussian_blur(std::vector<uint8_t>(64 * 64 * 3, 200), 64, 64, 3, 10.666667f),
            std::vector<uint8_t>(64 * 64 * 3, 200));
}

TEST(Resample, CompositingMatchesTheComparisonFlattening) {
  uint32_t s = 12345;
  // Even rows opaque (copied, their luma taken from the raster), odd rows
  // mixed; the form that makes the luma too gives the plain planes.
  auto img = filled(301, 77, [&](uint32_t x, uint32_t y) {
    s = s * 1103515245u + 12345u;
    // Even rows and every column with x % 3 == 0 are opaque. Columns with x % 3 == 1 are fully
    // clear, and the rest take a random alpha from the generator's top byte.
    const uint8_t a = y % 2 == 0 || x % 3 == 0 ? 255 : x % 3 == 1 ? 0 : uint8_t(s >> 24);
    return std::array<uint8_t, 4>{uint8_t(s >> 8), uint8_t(s >> 16), uint8_t(s >> 20), a};
  });
  // Backgrounds 0, 255 and 17 are tried, covering both extremes and one level between them. Inside
  // the loop the name `grey` is the background level, not the helper function.
  for (uint8_t grey : {0, 255, 17}) {
    const image::RgbImage flat = compare::flatten_over(img, grey);
    EXPECT_EQ(image::over_background(img, grey), flat);
    std::vector<uint8_t> luma;
    // The three-argument form returns the same composited plane and fills `luma` on the side.
    EXPECT_EQ(image::over_background(img, grey, luma), flat);
    EXPECT_EQ(luma, image::luma_plane(flat));
    // The luma alone, without the composited plane: the same bytes, and
    // the raster is not opaque.
    std::vector<uint8_t> alone;
    // The result is false because the odd rows hold non-opaque pixels.
    EXPECT_FALSE(image::luma_over_background(img, grey, alone));
    EXPECT_EQ(alone, luma);
  }
  // Only the opaque rows: the raster's own luma, and opaque.
  auto even = filled(301, 39, [&](uint32_t x, uint32_t y) {
    // Row y copies the red byte of the source's row 2y. Green and blue come from x and y * 5,
    // which peaks at 190 for y = 38. Every pixel is opaque, so the function must report true.
    return std::array<uint8_t, 4>{img.data[(size_t(2 * y) * 301 + x) * 4], uint8_t(x), uint8_t(y * 5), 255};
  });
  std::vector<uint8_t> luma;
  EXPECT_TRUE(image::luma_over_background(even, 0, luma));
  EXPECT_EQ(luma, image::luma_plane(even));
}

// Each instruction form this CPU runs, then back to the widest.
void for_each_form(const std::function<void(image::KernelForm)>& run) {
  for (auto form : {image::KernelForm::plain, image::KernelForm::avx2, image::KernelForm::avx512}) {
    if (!image::kernel_form_available(form)) continue;
    image::detail::pin_kernel_form(form);
    run(form);
  }
  image::detail::pin_kernel_form(std::nullopt);
}

TEST(Resample, LumaIsTheSameInEveryForm) {
  // A single generator runs through all widths, so each width gets fresh pixel values.
  uint32_t s = 5;
  // Widths around the vector lengths, a transparent pixel in some rows.
  for (uint32_t w : {1u, 31u, 32u, 33u, 64u, 127u, 1001u}) {
    // Rows are 9 high. Row 4 has one pixel of alpha 7 at column w / 2, which makes every raster
    // non-opaque, including the 1-pixel-wide one.
    const auto img = filled(w, 9, [&](uint32_t x, uint32_t y) {
      s = s * 1103515245u + 12345u;
      return std::array<uint8_t, 4>{uint8_t(s >> 24), uint8_t(s >> 16), uint8_t(s >> 8),
                                    uint8_t(y == 4 && x == w / 2 ? 7 : 255)};
    });
    std::vector<uint8_t> want;
    // The reference is computed before any form is pinned, using whatever form is selected
    // automatically.
    image::over_background(img, 255, want);
    for_each_form([&](image::KernelForm form) {
      std::vector<uint8_t> luma;
      EXPECT_FALSE(image::luma_over_background(img, 255, luma));
      EXPECT_EQ(luma, want) << w << " form " << int(form);
    });
  }
}

TEST(Resample, ZeroedPlanesOfEverySize) {
  // Below and above the size whose pages are touched side by side.
  constexpr size_t mib = size_t(1) << 20;
  // The sizes are 0, 1, and values just below, at and above 8 MiB, plus 21 MiB + 3, an odd size
  // well past it.
  for (size_t n : {size_t(0), size_t(1), 8 * mib - 1, 8 * mib, 8 * mib + 4097, 21 * mib + 3}) {
    const std::vector<uint8_t> plane = image::zeroed_plane(n);
    ASSERT_EQ(plane.size(), n);
    EXPECT_TRUE(std::all_of(plane.begin(), plane.end(), [](uint8_t v) { return v == 0; })) << n;
  }
  // With no scope open, a plane handed back is freed at once.
  image::recycle_plane(std::vector<uint8_t>(12 * mib, 0xab));
  EXPECT_EQ(image::detail::kept_plane_bytes(), 0u);
  // A plane handed back with other bytes in it comes back zeroed, whether
  // taken shorter, as long, or passed over for being too short.
  std::optional<image::BlockScope> scope(std::in_place);
  // Each pass recycles a 12 MiB plane of 0xab and a 1 MiB plane of 0xcd, then asks for 8 MiB
  // (shorter), 12 MiB (as long), 12 MiB + 5 (longer than any kept plane) and 9 MiB + 1. Every
  // request must still come back all zeros.
  for (size_t n : {8 * mib, 12 * mib, 12 * mib + 5, 9 * mib + 1}) {
    image::recycle_plane(std::vector<uint8_t>(12 * mib, 0xab));
    image::recycle_plane(std::vector<uint8_t>(mib, 0xcd));
    const std::vector<uint8_t> plane = image::zeroed_plane(n);
    ASSERT_EQ(plane.size(), n);
    EXPECT_TRUE(std::all_of(plane.begin(), plane.end(), [](uint8_t v) { return v == 0; })) << n;
  }
  // The last scope to close lets the kept planes go.
  EXPECT_GT(image::detail::kept_plane_bytes(), 0u);
  scope.reset();
  EXPECT_EQ(image::detail::kept_plane_bytes(), 0u);
}

TEST(Resample, GaussianKernelLengthFollowsSigma) {
  // Both lengths are odd: 69 taps for sigma 10.666667 and 5 for sigma 1.
  EXPECT_EQ(image::gaussian_kernel_length(10.666667f), 69u);
  EXPECT_EQ(image::gaussian_kernel_length(1.0f), 5u);
}

TEST(Resample, LumaRoundsToTheNearestLevel) {
  EXPECT_EQ(image::luma8(255, 255, 255), 255);
  EXPECT_EQ(image::luma8(0, 0, 0), 0);
  // The trailing figures are 255 times the weights 0.2126, 0.7152 and 0.0722. The three primaries
  // alone give 54 + 182 + 18 = 254, yet white gives 255. So the rounding is applied to the whole
  // weighted sum, not to each channel's share.
  EXPECT_EQ(image::luma8(255, 0, 0), 54);   // 54.213
  EXPECT_EQ(image::luma8(0, 255, 0), 182);  // 182.376
  EXPECT_EQ(image::luma8(0, 0, 255), 18);   // 18.411
}

// ---- perceptual hashes ----

TEST(Hashing, BasisRowsAreTheCosineBasis) {
  // Row 0 is all ones, and row 1 runs from cos(pi/64) at index 0 to cos(63 pi/64) at index 31.
  // This matches cos((2i + 1) k pi / 64) over 32 samples.
  const auto c = hashing::basis_rows();
  for (double v : c[0]) EXPECT_EQ(v, 1.0);
  EXPECT_DOUBLE_EQ(c[1][0], std::cos(M_PI / 64));
  EXPECT_DOUBLE_EQ(c[1][31], std::cos(63 * M_PI / 64));
}

TEST(Hashing, EdgeCases) {
  // A uniform image has no average or difference bits.
  const auto uniform = hashing::hash(grey(50, 40, 90));
  // Every pixel equals the mean and every neighbour pair is equal, so no strict comparison sets a
  // bit.
  EXPECT_EQ(uniform.ahash, 0u);
  EXPECT_EQ(uniform.dhash, 0u);
  // A fully transparent image hashes like a white one.
  EXPECT_EQ(hashing::hash(grey(50, 40, 10, 0)), hashing::hash(grey(50, 40, 255)));
  // A 9 x 8 plane falling along every row sets every difference bit.
  const auto falling = hashing::hash(luma_image(9, 8, [](uint32_t x, uint32_t) { return uint8_t(250 - 20 * x); }));
  EXPECT_EQ(falling.dhash, ~uint64_t{0});
  // The all-ones value must be written as the unsigned integer 2^64 - 1, not as a negative or
  // floating-point number.
  EXPECT_EQ(json::write_compact(json::to_value(falling)).find("\"dhash\":18446744073709551615") != std::string::npos,
            true);
  // An 8 x 8 plane enters the average hash unresampled: bright left half.
  const auto halves = hashing::hash(luma_image(8, 8, [](uint32_t x, uint32_t) { return uint8_t(x < 4 ? 200 : 20); }));
  // The mean is (200 + 20) / 2 = 110. Each row fills one byte, and the four bright left pixels
  // land in its low four bits, giving 0x0f per row.
  EXPECT_EQ(halves.ahash, 0x0f0f0f0f0f0f0f0full);
}

TEST(Hashing, InvariantsOverVariedImages) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    // Multiplying by 2654435761 spreads the seeds apart before the xorshift steps. Image sizes run
    // from 27 x 20 up to 160 x 115.
    uint32_t s = seed * 2654435761u;
    const auto img = luma_image(20 + seed * 7, 15 + seed * 5, [&](uint32_t, uint32_t) {
      s ^= s << 13;
      s ^= s >> 17;
      s ^= s << 5;
      return uint8_t(s);
    });
    const auto h = hashing::hash(img);
    // Not every pixel can exceed the mean, so the average hash can never be all ones.
    EXPECT_NE(h.ahash, ~uint64_t{0}) << seed;
    // Over all 20 images, bit 0 of phash is clear and at most 31 of the 64 bits are set.
    EXPECT_EQ(h.phash & 1u, 0u) << seed;
    EXPECT_LE(__builtin_popcountll(h.phash), 31) << seed;
  }
}

TEST(Hashing, ResizedImageStaysNearADifferentImageIsFar) {
  auto scene = [](uint32_t w, uint32_t h) {
    // The scene is a smooth product of sines and cosines in normalised coordinates, so both sizes
    // show the same picture.
    return luma_image(w, h, [=](uint32_t x, uint32_t y) {
      const double u = double(x) / w, v = double(y) / h;
      return uint8_t(127 + 100 * std::sin(6 * u) * std::cos(4 * v));
    });
  };
  const auto a = hashing::hash(scene(400, 300));
  const auto b = hashing::hash(scene(200, 150));
  // The other image is a checkerboard of 40-pixel squares at levels 230 and 20, unlike the smooth
  // scene.
  const auto other = hashing::hash(luma_image(400, 300, [](uint32_t x, uint32_t y) { return uint8_t((x / 40 + y / 40) % 2 ? 230 : 20); }));
  // Half-size copies must stay within 10 phash bits and 6 dhash bits of the original. The
  // checkerboard must differ by at least 20 bits in both.
  EXPECT_LE(hashing::distance(a.phash, b.phash), 10);
  EXPECT_LE(hashing::distance(a.dhash, b.dhash), 6);
  EXPECT_GE(hashing::distance(a.phash, other.phash), 20);
  EXPECT_GE(hashing::distance(a.dhash, other.dhash), 20);
}

// ---- output-fitness measures ----

std::string assess_error(uint32_t w, uint32_t h) {
  // Returns "accepted" when assessment succeeds, otherwise the error text, so refusals can be
  // compared as strings.
  auto r = assessment::assess(grey(w, h, 100));
  return r ? std::string("accepted") : r.error().to_string();
}

TEST(Assessment, RefusesOutsideItsBounds) {
  const std::string refused = "invalid configuration: assessment needs >=3x3 pixels within raster limits";
  // Either side below 3 is refused. 4096 x 4096 passes while 4097 x 4096 does not.
  EXPECT_EQ(assess_error(2, 100), refused);
  EXPECT_EQ(assess_error(100, 2), refused);
  EXPECT_EQ(assess_error(4097, 4096), refused);
  EXPECT_EQ(assess_error(4096, 4096), "accepted");
}

TEST(Assessment, SmallAndFlatImages) {
  // A 3 x 3 image has a 1 x 1 interior, a single noise candidate, which is too few for a noise
  // estimate.
  const auto tiny = *assessment::assess(grey(3, 3, 100));
  EXPECT_EQ(tiny.laplacian_variance, 0.0);
  EXPECT_FALSE(tiny.edge_width_px);
  EXPECT_FALSE(tiny.noise_sigma);
  EXPECT_FALSE(tiny.block_boundary_excess);
  EXPECT_EQ(tiny.shallow_plateau_step_fraction, 0.0);

  const auto flat = *assessment::assess(grey(64, 64, 100));
  EXPECT_EQ(flat.laplacian_variance, 0.0);
  EXPECT_FALSE(flat.edge_width_px);
  ASSERT_TRUE(flat.noise_sigma);
  EXPECT_EQ(*flat.noise_sigma, 0.0);
  // A uniform level occupies exactly one of the 256 grey levels.
  EXPECT_EQ(flat.occupied_luma_fraction, 1.0 / 256);
  EXPECT_EQ(flat.black_clip_fraction + flat.white_clip_fraction + flat.low_channel_fraction +
                flat.high_channel_fraction + flat.transparent_fraction,
            0.0);

  const auto nine = *assessment::assess(grey(9, 9, 100));
  // Unlike 3 x 3, a 9 x 9 image is large enough for a block-boundary figure.
  EXPECT_TRUE(nine.block_boundary_excess);

  // A clear pixel is flattened over white, so it counts as white-clipped and high-channel as well
  // as transparent.
  const auto clear = *assessment::assess(grey(10, 10, 0, 0));
  EXPECT_EQ(clear.white_clip_fraction, 1.0);
  EXPECT_EQ(clear.high_channel_fraction, 1.0);
  EXPECT_EQ(clear.transparent_fraction, 1.0);

  // Any alpha below 255 counts as transparent. Black at alpha 254 over white flattens to a level
  // near 1, not to white.
  const auto almost = *assessment::assess(grey(10, 10, 0, 254));
  EXPECT_EQ(almost.transparent_fraction, 1.0);
  EXPECT_EQ(almost.white_clip_fraction, 0.0);
}

TEST(Assessment, EdgeWidthOfASharpStep) {
  // Columns 0 to 31 are at 50 and columns 32 to 63 at 150, a single one-pixel step. The measured
  // width is exactly 2.0.
  const auto step = *assessment::assess(luma_image(64, 48, [](uint32_t x, uint32_t) { return uint8_t(x < 32 ? 50 : 150); }));
  ASSERT_TRUE(step.edge_width_px);
  EXPECT_EQ(*step.edge_width_px, 2.0);
}

TEST(Assessment, PlateauStepsCountShallowBandBoundaries) {
  struct Case {
    int delta;
    double per_row;
  };
  // A step of 10 per band counts three boundaries per row. Steps of 2 and 30 fall outside the
  // counted range and give none.
  for (const Case c : {Case{10, 3.0}, Case{2, 0.0}, Case{30, 0.0}}) {
    // 16 x 6: four 4-pixel bands, three boundaries per row.
    const auto img = luma_image(16, 6, [&](uint32_t x, uint32_t) { return uint8_t(60 + c.delta * int(x / 4)); });
    const auto m = *assessment::assess(img);
    // The pairs are 6 rows of 15 horizontal neighbours plus 16 columns of 5 vertical ones, 90 + 80
    // = 170. For delta 10 the fraction is 3 * 6 / 170. Vertical pairs never differ here, so only
    // horizontal steps count.
    const double pairs = 6.0 * 15 + 16.0 * 5;
    EXPECT_EQ(m.shallow_plateau_step_fraction, c.per_row * 6 / pairs) << c.delta;
  }
}

TEST(Assessment, WideCheckerboardKeepsItsLargestSums) {
  // Every interior Laplacian is +-1020, the largest there is, over rows
  // longer than the pieces the row sums are taken in: the variance is
  // exactly 1020^2 and every step is of 255, on the grid or off it.
  const auto img = luma_image(5000, 5, [](uint32_t x, uint32_t y) { return uint8_t((x + y) % 2 == 0 ? 0 : 255); });
  const auto m = *assessment::assess(img);
  EXPECT_EQ(m.laplacian_variance, 1040400.0);
  ASSERT_TRUE(m.block_boundary_excess);
  // Every step is 255 both on the block grid and off it, so the excess is exactly 0.
  EXPECT_EQ(*m.block_boundary_excess, 0.0);
  EXPECT_EQ(m.shallow_plateau_step_fraction, 0.0);
  EXPECT_EQ(m.black_clip_fraction, 0.5);
  EXPECT_EQ(m.white_clip_fraction, 0.5);
}

TEST(Assessment, ClippingCountsOpaqueRowsAndOthersAlike) {
  // Black everywhere but for one clear pixel in row 1, white over white:
  // rows 0, 2 and 3 are counted from the raster, row 1 from the flattening.
  const auto img = filled(9, 4, [](uint32_t x, uint32_t y) {
    return std::array<uint8_t, 4>{0, 0, 0, uint8_t(x == 0 && y == 1 ? 0 : 255)};
  });
  const auto m = *assessment::assess(img);
  // The 36 pixels are 35 opaque black and one clear pixel that flattens to white.
  EXPECT_EQ(m.black_clip_fraction, 35.0 / 36.0);
  EXPECT_EQ(m.white_clip_fraction, 1.0 / 36.0);
  EXPECT_EQ(m.transparent_fraction, 1.0 / 36.0);
}

TEST(Assessment, WithoutTheFlattenedPlaneTheSameMeasures) {
  // Opaque rasters are read as they are, the rows of the others flattened
  // one by one: the measures of the flattened plane either way.
  uint32_t s = 7;
  // Green is forced to 0 below level 20 and blue to 255 above 230, so the low- and high-channel
  // fractions are exercised. Clear pixels alternate between alpha 0 and 90.
  const auto noisy = [&](uint8_t alpha_every) {
    return filled(263, 97, [&, alpha_every](uint32_t x, uint32_t y) {
      s = s * 1103515245u + 12345u;
      const uint8_t v = uint8_t(s >> 24);
      const bool clear = alpha_every != 0 && (x * 7 + y) % alpha_every == 0;
      return std::array<uint8_t, 4>{v, uint8_t(v < 20 ? 0 : v), uint8_t(v > 230 ? 255 : v / 2),
                                    uint8_t(clear ? (x % 2 == 0 ? 0 : 90) : 255)};
    });
  };
  // Braced initialisers run left to right, so the shared generator gives each raster reproducible,
  // distinct contents. An alpha_every of 0 yields a fully opaque raster.
  const image::RgbaImage rasters[] = {noisy(0), noisy(5), noisy(250), grey(40, 30, 255), grey(40, 30, 0, 0)};
  for (const auto& raster : rasters) {
    const image::RgbImage flat = compare::flatten_over(raster, 255);
    const std::vector<uint8_t> luma = image::luma_plane(flat);
    const auto with = assessment::assess(raster, flat.data, luma);
    // An empty colour plane tells assess to work from the raster itself. The measures must match
    // those computed from the explicit flattening.
    const auto without = assessment::assess(raster, {}, luma);
    ASSERT_TRUE(with && without);
    EXPECT_EQ(*without, *with);
  }
}

TEST(Assessment, TheSameMeasuresInEveryForm) {
  // Rows longer than the pieces of the sums, odd widths, extreme values,
  // transparent rows: the plain form's measures in every form.
  uint32_t s = 11;
  const auto picture = [&](uint32_t w, uint32_t h, bool clear_rows) {
    return filled(w, h, [&, clear_rows](uint32_t x, uint32_t y) {
      s = s * 1103515245u + 12345u;
      // Each value is 255 on a diagonal stripe pattern, 0 on a sparser one, and random elsewhere,
      // so both extremes occur in every row.
      const uint8_t v = (x / 5 + y) % 7 == 0 ? 255 : (x + y) % 11 == 0 ? 0 : uint8_t(s >> 24);
      return std::array<uint8_t, 4>{v, uint8_t(v / 2 + (s >> 28)), v, uint8_t(clear_rows && y % 3 == 1 ? x % 256 : 255)};
    });
  };
  // The 4099-column raster passes here although 4097 x 4096 is refused above, so the size bound is
  // not on width alone.
  const image::RgbaImage rasters[] = {picture(4099, 21, false), picture(517, 67, true), picture(33, 17, false)};
  for (const auto& raster : rasters) {
    const image::RgbImage flat = compare::flatten_over(raster, 255);
    const std::vector<uint8_t> luma = image::luma_plane(flat);
    // The reference is computed under the plain form. The later for_each_form call also clears
    // this pin when it finishes.
    image::detail::pin_kernel_form(image::KernelForm::plain);
    const auto want = assessment::assess(raster, flat.data, luma);
    ASSERT_TRUE(want);
    for_each_form([&](image::KernelForm form) {
      EXPECT_EQ(*assessment::assess(raster, flat.data, luma), *want) << raster.width << " form " << int(form);
      EXPECT_EQ(*assessment::assess(raster, {}, luma), *want) << raster.width << " form " << int(form);
    });
  }
}

TEST(Assessment, GreyLevelsInsideTheRangeAlreadySeenCount) {
  // Later rows span the levels the first rows reached: a level new to them
  // inside that span still counts.
  struct Case {
    uint8_t middle;  // the level of row 2's middle pixel
    double occupied;
  };
  // Columns alternate 0 and 255, and x = 4 is an even column normally at 0. A middle of 128 or 1
  // adds a third level inside the 0 to 255 span. A middle of 255 adds none, because row 2 still
  // holds 0 elsewhere.
  for (const Case c : {Case{128, 3.0 / 256}, Case{255, 2.0 / 256}, Case{1, 3.0 / 256}}) {
    const auto img = luma_image(8, 4, [&](uint32_t x, uint32_t y) {
      return uint8_t(y == 2 && x == 4 ? c.middle : x % 2 == 0 ? 0 : 255);
    });
    EXPECT_EQ(assessment::assess(img)->occupied_luma_fraction, c.occupied) << int(c.middle);
  }
}

TEST(Assessment, NoiseNeedsThirtyTwoSamples) {
  // Interior (w - 2) x (h - 2) candidates at step 1: 31 and 32 samples.
  const auto few = *assessment::assess(grey(33, 3, 100));
  EXPECT_FALSE(few.noise_sigma);
  const auto enough = *assessment::assess(grey(34, 3, 100));
  EXPECT_TRUE(enough.noise_sigma);
}

// ---- saliency ----

TEST(Saliency, UniformAndTinyImagesFallBackToTheCentre) {
  const auto uniform = media::saliency::compute(grey(101, 51, 40));
  EXPECT_FALSE(uniform.informative);
  // The fallback focal point is the image centre, (101 / 2, 51 / 2).
  EXPECT_EQ(uniform.focal_point, (std::array<float, 2>{50.5f, 25.5f}));
  // Each side of the map is capped at 64 on its own, without keeping the aspect ratio: 101 x 51
  // becomes 64 x 51. Likewise 30 x 1000 gives 30 x 64.
  EXPECT_EQ(uniform.size, (std::array<uint32_t, 2>{64, 51}));
  for (float v : uniform.map) EXPECT_EQ(v, 0.0f);

  const auto one = media::saliency::compute(grey(1, 1, 40));
  EXPECT_EQ(one.size, (std::array<uint32_t, 2>{1, 1}));
  EXPECT_EQ(one.map, std::vector<float>{0.0f});
  EXPECT_EQ(one.focal_point, (std::array<float, 2>{0.5f, 0.5f}));

  EXPECT_EQ(media::saliency::compute(grey(30, 1000, 9)).size, (std::array<uint32_t, 2>{30, 64}));
  EXPECT_EQ(media::saliency::compute(grey(1000, 500, 9)).size, (std::array<uint32_t, 2>{64, 64}));
}

TEST(Saliency, ABrightSpotDrawsTheFocalPoint) {
  const auto spot = media::saliency::compute(
      luma_image(48, 48, [](uint32_t x, uint32_t y) { return uint8_t((x >= 8 && x < 12 && y >= 30 && y < 34) ? 255 : 10); }));
  EXPECT_TRUE(spot.informative);
  EXPECT_LT(spot.focal_point[0], 24.0f);
  EXPECT_GT(spot.focal_point[1], 24.0f);
  float largest = 0;
  for (float v : spot.map) largest = std::max(largest, v);
  // The largest map value is exactly 1, so the map is scaled to its own peak.
  EXPECT_EQ(largest, 1.0f);
}

TEST(Saliency, FaintContrastIsNotInformative) {
  // One level of difference in one channel: raw values at most 1.
  const auto faint = media::saliency::compute(filled(20, 20, [](uint32_t x, uint32_t y) {
    return std::array<uint8_t, 4>{uint8_t(x == 10 && y == 10 ? 101 : 100), 100, 100, 255};
  }));
  EXPECT_FALSE(faint.informative);
  // Not informative, so the focal point falls back to the centre of the 20 x 20 image, (10, 10).
  EXPECT_EQ(faint.focal_point, (std::array<float, 2>{10.0f, 10.0f}));
}

TEST(Saliency, AnOpaqueRasterNeedsNoFlattenedPlane) {
  uint32_t s = 99;
  const auto noise = [&](uint32_t w, uint32_t h) {
    return filled(w, h, [&](uint32_t x, uint32_t y) {
      s = s * 1103515245u + 12345u;
      // Every pixel is opaque, with noisy red and blue and a horizontal ramp in green. On odd
      // rows, blue is masked to four bits.
      return std::array<uint8_t, 4>{uint8_t(s >> 24), uint8_t(x * 3), uint8_t((s >> 16) & (y % 2 == 0 ? 255 : 15)), 255};
    });
  };
  // Smaller than the map (copied), as large, larger on one side or both.
  for (auto [w, h] : {std::pair{1u, 1u}, {40u, 33u}, {64u, 64u}, {30u, 1000u}, {301u, 203u}}) {
    const auto raster = noise(w, h);
    // Both paths must give identical results, from a size below the 64 map up to one larger on
    // both sides.
    EXPECT_EQ(media::saliency::compute_opaque(raster), media::saliency::compute(raster)) << w << "x" << h;
  }
}

TEST(Saliency, RecordKeys) {
  const std::string text = json::write_compact(json::to_value(media::saliency::compute(grey(2, 2, 5))));
  // Keys come out in alphabetical order, and floats are written with a trailing ".0".
  EXPECT_EQ(text, R"({"focal_point":[1.0,1.0],"informative":false,"map":[0.0,0.0,0.0,0.0],"size":[2,2]})");
}

// ---- single-image tile statistics ----

TEST(CaptureTiles, GridAndRefusals) {
  namespace spatial = evidence_quality::spatial;
  const std::string refused = "invalid configuration: invalid capture tile grid or pixel budget";
  // The refused cases are a tile side of 3, a tile side of 4097, an empty image, and 4097 x 4097.
  // Only width and height are set on these images.
  for (auto [w, h, t] : {std::tuple{10u, 10u, 3u}, {10u, 10u, 4097u}, {0u, 0u, 8u}, {4097u, 4097u, 64u}}) {
    image::RgbaImage img;
    img.width = w;
    img.height = h;
    auto r = spatial::capture_tiles(img, t);
    ASSERT_FALSE(r) << w << "x" << h << " tile " << t;
    EXPECT_EQ(r.error().to_string(), refused);
  }
  const auto one = *spatial::capture_tiles(grey(1, 1, 255), 4);
  ASSERT_EQ(one.size(), 1u);
  // A 4-pixel tile is clipped to the 1 x 1 image. White gives a mean luminance of 1.0, so
  // luminance is measured on a 0 to 1 scale.
  EXPECT_EQ(one[0].rect_px, (spatial::Rect{0, 0, 1, 1}));
  EXPECT_EQ(one[0].pixels, 1u);
  EXPECT_EQ(one[0].mean_luminance, 1.0);
  EXPECT_EQ(one[0].contrast, 0.0);
  EXPECT_EQ(one[0].detail_energy, 0.0);

  const auto grid = *spatial::capture_tiles(grey(100, 50, 0, 0), 32);
  // 100 x 50 in 32-pixel tiles gives 4 columns by 2 rows in row-major order. Edge tiles are
  // clipped to 100 - 96 = 4 wide and 50 - 32 = 18 high.
  ASSERT_EQ(grid.size(), 8u);
  EXPECT_EQ(grid[3].rect_px, (spatial::Rect{96, 0, 4, 32}));
  EXPECT_EQ(grid[7].rect_px, (spatial::Rect{96, 32, 4, 18}));
  // Transparent black reads as luminance 0 here, not as white.
  EXPECT_EQ(grid[0].mean_luminance, 0.0);
  EXPECT_EQ(grid[0].contrast, 0.0);

  auto spot = grey(32, 32, 0);
  // Sets the red, green and blue bytes of pixel (10, 10) to 255. Alpha is already 255.
  std::fill_n(spot.data.begin() + (10 * 32 + 10) * 4, 3, 255);
  const auto tiles = *spatial::capture_tiles(spot, 32);
  ASSERT_EQ(tiles.size(), 1u);
  EXPECT_DOUBLE_EQ(tiles[0].detail_energy, 8.0 / 900.0);
  EXPECT_EQ(json::write_compact(json::to_value(one[0])),
            R"({"contrast":0.0,"detail_energy":0.0,"mean_luminance":1.0,"pixels":1,"rect_px":[0,0,1,1],"variance":0.0})");
}

// The statistics as first defined: one luminance plane of the whole image,
// each tile summed over it.
std::vector<evidence_quality::spatial::CaptureTile> tiles_over_the_whole_plane(const image::RgbaImage& img, uint32_t t) {
  namespace spatial = evidence_quality::spatial;
  const std::vector<spatial::Triple> colours = spatial::rgb(img);
  std::vector<double> lum(colours.size());
  for (size_t i = 0; i < lum.size(); ++i) lum[i] = spatial::luminance(colours[i]);
  std::vector<spatial::CaptureTile> out;
  for (uint32_t y = 0; y < img.height; y += t)
    for (uint32_t x = 0; x < img.width; x += t) {
      spatial::CaptureTile tile;
      // Tiles advance in steps of t, and the last column and row are clipped to what remains of
      // the image.
      tile.rect_px = {x, y, std::min(t, img.width - x), std::min(t, img.height - y)};
      tile.pixels = uint64_t(tile.rect_px[2]) * tile.rect_px[3];
      double sum = 0, squares = 0;
      for (uint32_t yy = y; yy < y + tile.rect_px[3]; ++yy)
        for (uint32_t xx = x; xx < x + tile.rect_px[2]; ++xx) sum += lum[size_t(yy) * img.width + xx];
      const double m = sum / double(tile.pixels);
      for (uint32_t yy = y; yy < y + tile.rect_px[3]; ++yy)
        for (uint32_t xx = x; xx < x + tile.rect_px[2]; ++xx) {
          const double d = lum[size_t(yy) * img.width + xx] - m;
          squares += d * d;
        }
      tile.mean_luminance = m;
      tile.variance = squares / double(tile.pixels);
      tile.contrast = std::sqrt(tile.variance) / std::max(m, spatial::kCaptureLuminanceFloor);
      // Detail is measured on the whole-image plane with an empty mask, so neighbours outside the
      // tile are available to it.
      tile.detail_energy = spatial::detail_scoped(lum, img.width, img.height, tile.rect_px, MaskView{});
      out.push_back(tile);
    }
  return out;
}

TEST(CaptureTiles, ColumnsAndTheirTextMatchTheRecords) {
  namespace spatial = evidence_quality::spatial;
  const auto noisy = [](uint32_t w, uint32_t h) {
    return filled(w, h, [](uint32_t x, uint32_t y) {
      const uint32_t v = (x * 2654435761u) ^ (y * 40503u);
      // Every third column is opaque, and the others take their alpha from the top byte of the
      // hash.
      return std::array<uint8_t, 4>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(x % 3 == 0 ? 255 : v >> 24)};
    });
  };
  for (auto [w, h] : {std::pair{1u, 1u}, {53u, 37u}, {130u, 7u}, {64u, 64u}}) {
    const auto img = noisy(w, h);
    // A tile side of 4096 exceeds every image here, so that case yields a single tile.
    for (uint32_t t : {4u, 5u, 9u, 32u, 4096u}) {
      SCOPED_TRACE(testing::Message() << w << "x" << h << " tile " << t);
      auto table = spatial::capture_tile_table(img, t);
      ASSERT_TRUE(table);
      auto records = spatial::capture_tiles(img, t);
      ASSERT_TRUE(records);
      EXPECT_EQ(*records, tiles_over_the_whole_plane(img, t));
      // Appended after what the text already holds.
      const std::string before = "[1,";
      std::string text = before;
      spatial::append_capture_tiles_json(text, *table);
      const std::string records_text = json::write_compact(json::to_value(*records));
      EXPECT_EQ(text.substr(0, before.size()), before);
      EXPECT_EQ(text.substr(before.size()), records_text);
      // The predicted size must equal the length of the written text exactly, character for
      // character.
      EXPECT_EQ(spatial::capture_tiles_json_size(*table), records_text.size());
      EXPECT_EQ(json::write_compact(spatial::capture_tiles_value(*table)), records_text);
    }
  }
}

}  // namespace


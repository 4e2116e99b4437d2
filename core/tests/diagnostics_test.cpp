// The diagnosis of one compared pair: signed difference, non-finite census,
// diagnostic images, and the driver end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "diagnostics/diagnostics.hpp"
#include "diagnostics/rerun.hpp"
#include "diagnostics/signed.hpp"
#include "diagnostics/shift.hpp"
#include "diagnostics/tone.hpp"
#include "diagnostics_support.hpp"
#include "support/files.hpp"
#include "hdr.hpp"
#include "image/codec.hpp"

namespace quorvex::diagnostics {
namespace {

namespace fs = std::filesystem;
using testing::solid_rgba;
using testing::TempDir;
using testing::Texture;
using testing::texture_rgba;

// Quiet NaN serves two roles here: it is the non-finite sample put into captures, and it marks
// "not measured" pixels in the plain form's delta buffer.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Builds a grey HDR image with every channel of every pixel set to v. The size is computed in
// size_t, so w * h * 3 does not wrap at 32 bits.
hdr::HdrImage flat_hdr(uint32_t w, uint32_t h, float v) {
  hdr::HdrImage img;
  img.width = w;
  img.height = h;
  img.samples.assign(size_t(w) * h * 3, v);
  return img;
}

// Writes all three channels of pixel i so the pixel stays grey. Its luminance is then
// grey_luma(v).
void set_pixel(hdr::HdrImage& img, size_t i, float v) {
  for (int c = 0; c < 3; ++c) img.samples[i * 3 + c] = v;
}

// Builds a comparison whose error map holds `mean` at every pixel and whose metrics report that
// mean and `max`. The diagnosis reads the mean and maximum from here, not from the images, so
// tests can choose the early-result branches directly.
compare::Comparison dummy_comparison(uint32_t w, uint32_t h, double mean = 0.1, double max = 0.5) {
  compare::Comparison c;
  c.map.assign(size_t(w) * h, static_cast<float>(mean));
  c.metrics.mean = mean;
  c.metrics.max = max;
  c.metrics.width = w;
  c.metrics.height = h;
  return c;
}

// Decodes a written PNG and drops its alpha. It also checks that the stored colour type is plain
// 8-bit RGB, so a diagnostic image saved with an alpha channel fails here.
image::RgbImage read_png(const fs::path& path) {
  auto img = image::open(path);
  EXPECT_TRUE(img) << path;
  image::RgbImage out(img->width, img->height);
  const image::RgbaImage rgba = image::to_rgba8(*img);
  for (size_t i = 0; i < out.pixels(); ++i)
    for (int c = 0; c < 3; ++c) out.data[i * 3 + c] = rgba.data[i * 4 + c];
  EXPECT_EQ(img->color, image::ColorType::Rgb8);
  return out;
}

// The three colour bytes of pixel i, compared as one value so a failure prints all three.
std::array<uint8_t, 3> pixel(const image::RgbImage& img, size_t i) {
  return {img.data[i * 3], img.data[i * 3 + 1], img.data[i * 3 + 2]};
}

// The HDR luminance of a grey sample (what the signed difference computes).
float grey_luma(float v) { return (0.2126f * v + 0.7152f * v) + 0.0722f * v; }

// ---- signed difference -------------------------------------------------------

TEST(SignedDifference, EqualLuminanceEverywhere) {
  // Identical sides give zero mean and fractions, and the scale falls to its floor of 0.004. Every
  // pixel gets the neutral colour (30, 30, 34), the start of both ramps.
  TempDir dir;
  const auto base = texture_rgba(Texture(), 12, 9);
  const auto cmp = dummy_comparison(12, 9);
  // Giving output_dir and image_dir is what makes the image get written. The returned path is
  // relative to output_dir: images/<image_dir>/signed_diff.png.
  DiagnoseInput in{.baseline = base, .capture = base, .comparison = cmp, .output_dir = dir.path(), .image_dir = "a.png.d"};
  const auto s = signed_difference(in, std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->summary, (SignedDiff{0.0, 0.0, 0.0, static_cast<double>(0.004f)}));
  EXPECT_FALSE(s->flat_capture);
  ASSERT_EQ(s->image_path, "images/a.png.d/signed_diff.png");
  const auto img = read_png(dir / *s->image_path);
  ASSERT_EQ(img.width, 12u);
  for (size_t i = 0; i < img.pixels(); ++i) ASSERT_EQ(pixel(img, i), (std::array<uint8_t, 3>{30, 30, 34}));
}

// Only differences strictly greater than the threshold count as brighter. So pixel 0 is neither
// brighter nor darker, pixel 1 counts, and the fraction is 1 of 4 = 0.25.
TEST(SignedDifference, ThresholdIsExclusive) {
  // Find a grey whose luminance is exactly half an 8-bit step.
  float v = kDeltaThreshold;
  // Steps v one float ulp at a time toward the grey whose luminance equals the threshold exactly.
  // The direction depends on whether the current luminance is below or above it, and the walk is
  // bounded at 4096 steps.
  for (int i = 0; i < 4096 && grey_luma(v) != kDeltaThreshold; ++i)
    v = std::nextafter(v, grey_luma(v) < kDeltaThreshold ? 1.0f : 0.0f);
  ASSERT_EQ(grey_luma(v), kDeltaThreshold);
  const auto base = flat_hdr(4, 1, 0.0f);
  auto cap = base;
  set_pixel(cap, 0, v);                        // exactly the threshold: neither
  set_pixel(cap, 1, std::nextafter(v, 1.0f));  // just above: brighter
  const auto cmp = dummy_comparison(4, 1);
  // No output_dir is given, so no image is written and image_path stays empty.
  DiagnoseInput in{.baseline = base, .capture = cap, .comparison = cmp};
  const auto s = signed_difference(in, std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->summary.frac_brighter, 0.25);
  EXPECT_EQ(s->summary.frac_darker, 0.0);
  EXPECT_FALSE(s->image_path);
}

TEST(SignedDifference, ScaleIsAboutThe995thPercentile) {
  const float half = grey_luma(0.5f);
  const struct {
    uint32_t pixels;
    double want;
  } cases[] = {
      {200, 0.004f},  // bin 0 already holds ceil(0.995 n)
      {1000, 0.004f},
      {100, half},  // bin 0 holds 99 < 100: the scale reaches the one pixel, M (k = 4095)
  };
  // For n = 100 the target is ceil(99.5) = 100, and bin 0 holds only 99. The cumulative count
  // first reaches 100 at k = 4095, so the scale is half * 4096 / 4096 = half.
  for (const auto& c : cases) {
    const auto base = flat_hdr(c.pixels, 1, 0.0f);
    auto cap = base;
    set_pixel(cap, 0, 0.5f);
    const auto cmp = dummy_comparison(c.pixels, 1);
    DiagnoseInput in{.baseline = base, .capture = cap, .comparison = cmp};
    const auto s = signed_difference(in, std::nullopt);
    ASSERT_TRUE(s);
    // The mean divides the single difference by all pixels, and frac_brighter is 1 / n.
    EXPECT_EQ(s->summary.scale, c.want) << c.pixels;
    EXPECT_NEAR(s->summary.mean_delta, half / c.pixels, 1e-9);
    EXPECT_EQ(s->summary.frac_brighter, 1.0 / c.pixels);
  }
}

// On an HDR side the luminance is clamped to [0, 1] before subtracting. Both 2.0 and 7.0 become
// 1.0, the difference is zero everywhere, and nothing counts as brighter.
TEST(SignedDifference, HdrLuminanceIsClampedToOne) {
  const auto base = flat_hdr(3, 3, 2.0f);
  const auto cap = flat_hdr(3, 3, 7.0f);
  const auto cmp = dummy_comparison(3, 3);
  DiagnoseInput in{.baseline = base, .capture = cap, .comparison = cmp};
  const auto s = signed_difference(in, std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->summary.mean_delta, 0.0);
  EXPECT_EQ(s->summary.frac_brighter, 0.0);
}

// Codes 1 and 2 take their pixels out of the statistics, while code 3 does not. That leaves pixels
// 0, 3 and 4 measured, giving one brighter and one darker out of three.
TEST(SignedDifference, CodedPixelsDoNotCountAndKeepTheirColour) {
  TempDir dir;
  const auto base = flat_hdr(5, 1, 0.2f);
  auto cap = base;
  set_pixel(cap, 0, 0.6f);  // brighter: counts
  set_pixel(cap, 1, 0.9f);  // coded NaN: drawn magenta, not counted
  set_pixel(cap, 2, 0.0f);  // coded infinite: drawn yellow
  set_pixel(cap, 3, 0.0f);  // coded negative: counts (darker)
  // One code per pixel: 0 none, 1 NaN, 2 infinite, 3 negative, in the order that code_map assigns
  // them.
  const std::vector<uint8_t> codes = {0, 1, 2, 3, 0};
  const auto cmp = dummy_comparison(5, 1);
  DiagnoseInput in{.baseline = base, .capture = cap, .comparison = cmp, .output_dir = dir.path(), .image_dir = "x.d"};
  const auto s = signed_difference(in, CodeMap(codes));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->summary.frac_brighter, 1.0 / 3);
  EXPECT_EQ(s->summary.frac_darker, 1.0 / 3);
  const auto img = read_png(dir / "images/x.d/signed_diff.png");
  EXPECT_EQ(pixel(img, 1), (std::array<uint8_t, 3>{255, 0, 255}));
  EXPECT_EQ(pixel(img, 2), (std::array<uint8_t, 3>{255, 220, 0}));
  // Pixel 4 is unchanged, so it is drawn in the neutral colour (30, 30, 34).
  EXPECT_EQ(pixel(img, 4), (std::array<uint8_t, 3>{30, 30, 34}));
  // The largest difference reaches full colour: orange for brighter, blue for darker.
  const float up = grey_luma(0.6f) - grey_luma(0.2f), down = grey_luma(0.2f);
  // With three measured pixels the target is ceil(2.985) = 3, reached only in bin 4095. The scale
  // is therefore the largest absolute difference: about 0.4 up against 0.2 down, so pixel 0 takes
  // full orange (255, 140, 0).
  EXPECT_EQ(s->summary.scale, std::max(up, down));
  EXPECT_EQ(pixel(img, down > up ? 3 : 0), (down > up ? std::array<uint8_t, 3>{0, 120, 255}
                                                       : std::array<uint8_t, 3>{255, 140, 0}));
}

// A capture counts as flat when its luminance standard deviation is below 0.001 while the
// baseline's is above 0.02. Only the textured-baseline, solid-capture case sets the flag.
TEST(SignedDifference, FlatCaptureFlag) {
  const auto base = texture_rgba(Texture(2), 40, 30);
  const auto flat = solid_rgba(40, 30, 100, 100, 100);
  const auto cmp = dummy_comparison(40, 30);
  const struct {
    const image::RgbaImage* base;
    const image::RgbaImage* cap;
    bool want;
  } cases[] = {{&base, &flat, true}, {&flat, &flat, false}, {&base, &base, false}, {&flat, &base, false}};
  for (const auto& c : cases) {
    DiagnoseInput in{.baseline = *c.base, .capture = *c.cap, .comparison = cmp};
    EXPECT_EQ(signed_difference(in, std::nullopt)->flat_capture, c.want);
  }
}

// The signed difference as first written, one pixel at a time: summary and
// image bytes.
struct PlainSigned {
  // Mean delta, brighter and darker fractions, and scale, computed by the reference loop.
  SignedDiff summary;
  // Set by the same standard-deviation rule as the real computation.
  bool flat_capture = false;
  // Three bytes per pixel in raster order, the bytes that the signed-difference PNG must encode.
  std::vector<uint8_t> rgb;
};

// The first byte at which a file and the bytes differ (the shorter length when
// one is a prefix of the other); nothing when they are equal.
std::optional<size_t> first_difference(const fs::path& file, const std::vector<uint8_t>& want) {
  // The file is read as text and compared byte by byte as unsigned values, so bytes at or above
  // 0x80 compare correctly.
  const std::string got = testing::read_text(file);
  const auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end(),
                                [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
  // Both ranges ran out together: the file equals the expected bytes.
  if (at.first == got.end() && at.second == want.end()) return std::nullopt;
  return static_cast<size_t>(at.first - got.begin());
}

// Reference form of the signed difference. It measures each pixel's luminance difference, sums per
// row, builds a 4096-bin histogram of absolute differences for the scale, and then colours each
// pixel. mean_delta and scale are compared bit for bit against it, so its order of additions
// matters.
PlainSigned plain_signed(ImageRef base, ImageRef cap, std::optional<CodeMap> codes) {
  const size_t W = base.width(), H = base.height();
  const auto luminance = [](ImageRef img, size_t i) {
    // An HDR image gives linear luminance from three floats; an 8-bit one gives encoded luminance
    // from the RGBA bytes.
    return img.is_hdr() ? hdr_luma(img.hdr().samples.data() + i * 3) : encoded_luma(img.rgba().data.data() + i * 4);
  };
  // NaN marks pixels skipped below. The histogram and the drawing both treat a NaN delta as not
  // measured.
  std::vector<float> delta(W * H, kNaN);
  // Totals in double: the sum of deltas, and the sums and sums of squares of baseline and capture
  // luminance, used for the flat-capture test.
  double td = 0, tb = 0, tbb = 0, tc = 0, tcc = 0;
  uint64_t n = 0, brighter = 0, darker = 0;
  float max_abs = 0.0f;
  for (size_t y = 0; y < H; ++y) {
    // Each row sums into its own partials, which are then added to the totals. Adding pixel by
    // pixel straight into the totals could round differently.
    double d_ = 0, b_ = 0, bb_ = 0, c_ = 0, cc_ = 0;
    for (size_t i = y * W; i < (y + 1) * W; ++i) {
      const float lb = luminance(base, i), lc = luminance(cap, i);
      // Non-finite luminance on either side, or a code the map masks out, leaves the pixel
      // unmeasured.
      if (!std::isfinite(lb) || !std::isfinite(lc) || masked_out(codes, i)) continue;
      // Only an HDR side is clamped to [0, 1]. The raw, unclamped luminances still feed the
      // deviation sums.
      const float d = (cap.is_hdr() ? std::clamp(lc, 0.0f, 1.0f) : lc) - (base.is_hdr() ? std::clamp(lb, 0.0f, 1.0f) : lb);
      delta[i] = d;
      ++n;
      d_ += d;
      // The comparisons add 0 or 1, so the threshold itself is counted on neither side.
      brighter += d > kDeltaThreshold;
      darker += d < -kDeltaThreshold;
      max_abs = std::max(max_abs, std::abs(d));
      b_ += lb;
      bb_ += double(lb) * double(lb);
      c_ += lc;
      cc_ += double(lc) * double(lc);
    }
    td += d_, tb += b_, tbb += bb_, tc += c_, tcc += cc_;
  }
  // Dividing by at least 1 makes an image with no measured pixel give zero mean and zero fractions
  // instead of NaN.
  const double n1 = double(std::max<uint64_t>(n, 1));
  PlainSigned out;
  // A mean that overflows or is not finite is reported as 0.
  out.summary.mean_delta = std::isfinite(td / n1) ? td / n1 : 0.0;
  out.summary.frac_brighter = double(brighter) / n1;
  out.summary.frac_darker = double(darker) / n1;
  // The scale starts at its floor. With no measured pixel, or no difference at all, it stays
  // there.
  float scale = kMinScale;
  if (n > 0 && max_abs > 0.0f) {
    std::vector<uint64_t> bins(4096, 0);
    for (float d : delta)
      if (!std::isnan(d)) ++bins[std::min<size_t>(size_t(std::floor((std::abs(d) / max_abs) * 4095.0f)), 4095)];
    scale = max_abs;
    uint64_t sum = 0;
    // The first bin where the running count reaches ceil(0.995 n) sets the scale to that bin's
    // upper edge, max_abs * (k + 1) / 4096. This puts about the 99.5th percentile of differences
    // at full colour.
    for (size_t k = 0; k < 4096; ++k) {
      sum += bins[k];
      if (double(sum) >= std::ceil(0.995 * n1)) {
        scale = max_abs * float(k + 1) / 4096.0f;
        break;
      }
    }
    // A scale below the floor is raised to it, so tiny differences are not stretched to full
    // colour.
    scale = std::max(scale, kMinScale);
  }
  out.summary.scale = scale;
  // Population standard deviation from the sum and sum of squares. A slightly negative variance
  // from rounding is clamped to zero before the square root.
  const auto deviation = [&](double s, double ss) { return std::sqrt(std::max(ss / n1 - (s / n1) * (s / n1), 0.0)); };
  out.flat_capture = deviation(tc, tcc) < 0.001 && deviation(tb, tbb) > 0.02;
  // Rounds half away from zero and caps at 255. The ramps below never go below 0 because t is at
  // most 1.
  const auto channel = [](float v) { return uint8_t(std::min(std::round(v), 255.0f)); };
  for (size_t i = 0; i < W * H; ++i) {
    const float d = delta[i];
    if (std::isnan(d)) {
      // An unmeasured pixel with code 1 is magenta and with code 2 yellow. Any other unmeasured
      // pixel, including one skipped only for non-finite luminance, is grey 128.
      const uint8_t code = codes && i < codes->size() ? (*codes)[i] : 0;
      const std::array<uint8_t, 3> c = code == 1 ? std::array<uint8_t, 3>{255, 0, 255}
                                       : code == 2 ? std::array<uint8_t, 3>{255, 220, 0}
                                                   : std::array<uint8_t, 3>{128, 128, 128};
      out.rgb.insert(out.rgb.end(), c.begin(), c.end());
      continue;
    }
    // t is the difference as a fraction of the scale, capped at 1, so anything beyond the scale
    // draws at full colour.
    const float t = std::min(std::abs(d) / scale, 1.0f);
    // Zero, including -0, takes the brighter ramp at t = 0, which is the neutral (30, 30, 34).
    // Larger t moves toward orange (255, 140, 0).
    if (d >= 0.0f) {
      out.rgb.insert(out.rgb.end(), {channel(30.0f + 225.0f * t), channel(30.0f + 110.0f * t), channel(34.0f - 34.0f * t)});
    } else {
      // Darker ramps from the same neutral toward blue (0, 120, 255).
      out.rgb.insert(out.rgb.end(), {channel(30.0f - 30.0f * t), channel(30.0f + 90.0f * t), channel(34.0f + 221.0f * t)});
    }
  }
  return out;
}

TEST(SignedDifference, EqualsThePlainPerPixelForm) {
  // 8-bit and HDR on either side, odd widths and single pixels, translucent
  // pixels, coded pixels, not-a-number and infinite samples, a tiny change,
  // no change at all. The image is drawn in bands of about 2^18 pixels: the
  // last two sizes take several, the last band short.
  TempDir dir;
  // A fixed seed makes every size and pair the same on each run.
  std::mt19937 rng(4);
  // For example, 4099 x 130 = 532870 pixels spans three bands of 262144, the last short, and 1 x
  // 262147 leaves a final band of 3 pixels.
  const uint32_t sizes[][2] = {{1, 1}, {3, 1}, {1, 5}, {7, 3}, {33, 17}, {130, 41}, {4099, 130}, {1, 262147}};
  for (const auto& sz : sizes) {
    const uint32_t w = sz[0], h = sz[1];
    image::RgbaImage b8(w, h), c8(w, h), tiny(w, h);
    for (size_t i = 0; i < b8.data.size(); ++i) {
      b8.data[i] = uint8_t(rng() % 256);
      // The capture's alpha is 255 about two times in three and random otherwise, so translucent
      // pixels appear.
      c8.data[i] = i % 4 == 3 && rng() % 3 ? 255 : uint8_t(rng() % 256);
      // Each colour byte is raised by 0 or 1 and capped at 255, with alpha kept: the smallest
      // change an 8-bit pair can have.
      tiny.data[i] = i % 4 == 3 ? b8.data[i] : uint8_t(std::min(255, b8.data[i] + int(rng() % 2)));
    }
    hdr::HdrImage bh = flat_hdr(w, h, 0.0f), ch = flat_hdr(w, h, 0.0f);
    for (size_t i = 0; i < bh.samples.size(); ++i) {
      // Baseline HDR samples lie in [-0.5, 2.499], covering negatives and values above the clamp
      // at 1.
      bh.samples[i] = float(rng() % 3000) / 1000.0f - 0.5f;
      const uint32_t r = rng() % 40;
      // About one sample in 40 each is NaN, +infinity or -infinity; the rest lie in [0, 2.999].
      ch.samples[i] = r == 0 ? kNaN : r == 1 ? kInf : r == 2 ? -kInf : float(rng() % 3000) / 1000.0f;
    }
    // Mostly equal pairs, as pages give them: runs of zero differences
    // (of -0 for the HDR pair: -0 against +0) broken by sparse changes, and
    // (8-bit) whole rows without a change.
    image::RgbaImage patched = b8;
    // Pixels are visited at random strides of 1 to 40, but only rows whose index is a multiple of
    // 3 get one colour byte's 0x10 bit flipped. The other rows stay identical.
    for (size_t i = 0; i < patched.pixels(); i += 1 + rng() % 40)
      if (i / w % 3 == 0) patched.data[i * 4 + rng() % 3] ^= 0x10;
    const hdr::HdrImage zeros = flat_hdr(w, h, 0.0f);
    hdr::HdrImage negzero = flat_hdr(w, h, -0.0f);
    // Sparse 0.25 values at strides of 1 to 90 break long runs of -0.
    for (size_t i = 0; i < negzero.samples.size(); i += 1 + rng() % 90) negzero.samples[i] = 0.25f;
    std::vector<uint8_t> codes(size_t(w) * h);
    // A code is 0 with probability 4/6 plus 2/6 * 1/4, so about three pixels in four are uncoded.
    // The rest spread over codes 1 to 3.
    for (auto& c : codes) c = uint8_t(rng() % 6 < 4 ? 0 : rng() % 4);
    const std::vector<std::pair<ImageRef, ImageRef>> pairs = {{b8, c8}, {b8, tiny}, {b8, ch},       {bh, c8},
                                                              {bh, ch}, {b8, b8},   {bh, bh},       {b8, patched},
                                                              {zeros, negzero}};
    for (size_t p = 0; p < pairs.size(); ++p) {
      for (const bool coded : {false, true}) {
        // Each pair runs once without a code map and once with one.
        const std::optional<CodeMap> map = coded ? std::optional<CodeMap>(CodeMap(codes)) : std::nullopt;
        const auto cmp = dummy_comparison(w, h);
        DiagnoseInput in{.baseline = pairs[p].first, .capture = pairs[p].second, .comparison = cmp,
                         .output_dir = dir.path(), .image_dir = "eq.d"};
        const auto got = signed_difference(in, map);
        ASSERT_TRUE(got);
        const PlainSigned want = plain_signed(pairs[p].first, pairs[p].second, map);
        const std::string what = std::to_string(w) + "x" + std::to_string(h) + " pair " + std::to_string(p);
        // Comparing bit patterns also catches -0 against +0 and any last-bit rounding difference
        // that EXPECT_EQ on doubles would let through.
        EXPECT_EQ(std::bit_cast<uint64_t>(got->summary.mean_delta), std::bit_cast<uint64_t>(want.summary.mean_delta)) << what;
        EXPECT_EQ(got->summary.frac_brighter, want.summary.frac_brighter) << what;
        EXPECT_EQ(got->summary.frac_darker, want.summary.frac_darker) << what;
        EXPECT_EQ(std::bit_cast<uint64_t>(got->summary.scale), std::bit_cast<uint64_t>(want.summary.scale)) << what;
        EXPECT_EQ(got->flat_capture, want.flat_capture) << what;
        // The expected bytes are encoded the same way, and the written file must match byte for
        // byte. Any change in the drawing or the encoding shows up as the offset of the first
        // differing byte.
        image::RgbImage drawn(w, h);
        drawn.data = want.rgb;
        EXPECT_EQ(first_difference(dir / *got->image_path, image::encode_png(drawn).value()), std::nullopt) << what;
      }
    }
  }
  // A difference of exactly half the scale: red 30 + 225 / 2 = 142.5 rounds up.
  const auto zero = flat_hdr(100, 1, 0.0f);
  auto half = zero;
  // Pixel 0 sets the largest difference. With 100 pixels the target ceil(99.5) = 100 is reached
  // only at bin 4095, so the scale is the luminance of 0.5.
  set_pixel(half, 0, 0.5f);
  // Pixel 1 is then at t = 0.5. Red is 30 + 112.5, green 30 + 55 = 85, blue 34 - 17 = 17.
  set_pixel(half, 1, 0.25f);
  const auto cmp = dummy_comparison(100, 1);
  DiagnoseInput in{.baseline = zero, .capture = half, .comparison = cmp, .output_dir = dir.path(), .image_dir = "h.d"};
  const auto got = signed_difference(in, std::nullopt);
  ASSERT_TRUE(got);
  const auto img = read_png(dir / *got->image_path);
  EXPECT_EQ(pixel(img, 1), (std::array<uint8_t, 3>{143, 85, 17}));
  // The whole decoded image must also equal the reference bytes.
  EXPECT_EQ(img.data, plain_signed(zero, half, std::nullopt).rgb);
}

// ---- census --------------------------------------------------------------------

// Writes an EXR capture whose pixels at the given indices hold `value`.
fs::path write_exr(const fs::path& path, uint32_t w, uint32_t h, const std::vector<std::pair<size_t, float>>& special) {
  // Every pixel starts at 0.25 in all channels, and special values go only into the green channel.
  std::vector<float> samples(size_t(w) * h * 3, 0.25f);
  for (auto [i, v] : special) samples[i * 3 + 1] = v;
  // The samples are encoded as a 32-bit float RGB EXR so the census can read the file back.
  const auto bytes = image::encode_exr(image::Image::from_rgb32f(w, h, samples));
  EXPECT_TRUE(bytes);
  testing::write_text(path, std::string(bytes->begin(), bytes->end()));
  return path;
}

TEST(Census, CodeMapPrecedence) {
  // Five pixels, three floats each. Pixel 1 holds NaN, infinity and a negative and gets code 1, so
  // NaN wins. Pixel 2 holds infinity and a negative and gets 2. Pixel 3 is only negative and gets
  // 3. Pixel 4 holds a large but finite 1e9 and gets no code.
  const std::vector<float> rgb = {0, 0, 0, kNaN, kInf, -1, kInf, -1, 0, -1, 0, 0, 0.5f, 1e9f, 0};
  EXPECT_EQ(code_map(rgb, 5), (std::vector<uint8_t>{0, 1, 2, 3, 0}));
}

TEST(Census, ClustersAreEightConnected) {
  // A diagonal line is one cluster; separate pixels are separate clusters.
  std::vector<uint8_t> diag(6 * 6, 0);
  // Neighbours on the diagonal touch only at corners. Joining them into one cluster shows that
  // corners count as connected.
  for (size_t i = 0; i < 6; ++i) diag[i * 6 + i] = 1;
  const auto one = find_clusters(diag, 6, 6);
  EXPECT_EQ(one.count, 1u);
  ASSERT_EQ(one.listed.size(), 1u);
  // The rectangle is x, y, width, height: six diagonal pixels span {0, 0, 6, 6}.
  EXPECT_EQ(one.listed[0], (NonFiniteCluster{{0, 0, 6, 6}, 6}));

  std::vector<uint8_t> spread(10 * 10, 0);
  // Five pixels per row in rows 0, 2, 4 and 6, each one column and one row apart, so none touch
  // even at a corner.
  for (size_t k = 0; k < 20; ++k) spread[(k / 5) * 2 * 10 + (k % 5) * 2] = 3;
  const auto many = find_clusters(spread, 10, 10);
  EXPECT_EQ(many.count, 20u);
  // count keeps all 20 clusters while the listed ones number 16 here.
  ASSERT_EQ(many.listed.size(), 16u);
  for (const auto& c : many.listed) EXPECT_EQ(c.pixels, 1u);
  // Cluster 1 is the second pixel of row 0 at x = 2. Cluster 5 is the first pixel of row 2.
  EXPECT_EQ(many.listed[1].rect_px, (std::array<uint32_t, 4>{2, 0, 1, 1}));  // raster order
  EXPECT_EQ(many.listed[5].rect_px, (std::array<uint32_t, 4>{0, 2, 1, 1}));

  // An L shape across rows keeps its bounding box.
  std::vector<uint8_t> ell(5 * 4, 0);
  // The pixels at (3,1), (2,2), (1,2) and (1,3) join through the corner between (3,1) and (2,2).
  // Codes 1 and 2 mix within one cluster.
  ell[1 * 5 + 3] = 2;
  ell[2 * 5 + 2] = 1;
  ell[2 * 5 + 1] = 1;
  ell[3 * 5 + 1] = 1;
  const auto l = find_clusters(ell, 5, 4);
  EXPECT_EQ(l.listed, (std::vector<NonFiniteCluster>{{{1, 1, 3, 3}, 4}}));
}

TEST(Census, FromTheCaptureFile) {
  TempDir dir;
  // The NaN sits at (5, 7) in a 12-wide image, and the infinite and negative samples sit at
  // indices 2 and 3 of row 0.
  const fs::path exr = write_exr(dir / "in/cap.exr", 12, 10, {{7 * 12 + 5, kNaN}, {2, kInf}, {3, -0.5f}});
  report::Properties props;
  // The counts come from these properties, while the codes and clusters come from the decoded
  // file.
  props.nan_count = 40;  // taken as given, not recounted
  props.inf_count = 1;
  props.negative_count = 1;
  const auto base = flat_hdr(12, 10, 0.25f);
  const auto cmp = dummy_comparison(12, 10);
  // The census needs capture properties with a non-zero count and a readable capture_path, and it
  // writes its mask under output_dir.
  DiagnoseInput in{.baseline = base, .capture = base, .capture_properties = &props, .comparison = cmp,
                   .capture_path = exr, .output_dir = dir / "out", .image_dir = "sub/cap.exr.d"};
  const auto c = census(in);
  ASSERT_TRUE(c);
  // The outer result reports success; the inner optional reports whether a census was taken.
  ASSERT_TRUE(*c);
  const Census& got = **c;
  EXPECT_EQ(got.map.nan, 40u);
  EXPECT_EQ(got.map.inf, 1u);
  EXPECT_EQ(got.map.negative, 1u);
  EXPECT_EQ(got.map.cluster_count, 2u);  // pixels 2 and 3 touch
  // Clusters are listed in raster order: the pair in row 0 before the NaN in row 7.
  EXPECT_EQ(got.map.clusters,
            (std::vector<NonFiniteCluster>{{{2, 0, 2, 1}, 2}, {{5, 7, 1, 1}, 1}}));
  EXPECT_EQ(got.codes[7 * 12 + 5], 1);
  EXPECT_EQ(got.codes[2], 2);
  EXPECT_EQ(got.codes[3], 3);
  ASSERT_EQ(got.image_path, "images/sub/cap.exr.d/nonfinite_mask.png");
  const auto mask = read_png(dir / "out" / *got.image_path);
  // Mask colours: NaN is magenta, infinite is yellow, negative is (0, 200, 255), and uncoded is
  // black.
  EXPECT_EQ(pixel(mask, 7 * 12 + 5), (std::array<uint8_t, 3>{255, 0, 255}));
  EXPECT_EQ(pixel(mask, 2), (std::array<uint8_t, 3>{255, 220, 0}));
  EXPECT_EQ(pixel(mask, 3), (std::array<uint8_t, 3>{0, 200, 255}));
  EXPECT_EQ(pixel(mask, 0), (std::array<uint8_t, 3>{0, 0, 0}));
}

TEST(Census, MaskIsTheWholeImageEncoded) {
  // The mask is drawn in bands of about 2^15 pixels: one band, several with a
  // short last one, a single column.
  TempDir dir;
  // Seeded so the special pixels land in the same places each run.
  std::mt19937 rng(9);
  // For example, 301 x 250 = 75250 pixels spans three bands of 32768, the last short, and 1 x
  // 40000 spans two.
  const uint32_t sizes[][2] = {{12, 10}, {301, 250}, {1, 40000}};
  for (const auto& sz : sizes) {
    const uint32_t w = sz[0], h = sz[1];
    std::vector<std::pair<size_t, float>> special;
    for (size_t i = 0; i < size_t(w) * h; ++i) {
      const uint32_t r = rng() % 50;
      // About 3 pixels in 50 become special, one each of NaN, infinity and -0.5 among them.
      if (r < 3) special.emplace_back(i, r == 0 ? kNaN : r == 1 ? kInf : -0.5f);
    }
    const std::string name = std::to_string(w) + "x" + std::to_string(h);
    const fs::path exr = write_exr(dir / "in" / (name + ".exr"), w, h, special);
    report::Properties props;
    // A single non-zero count is enough to make the census run. The mask itself follows the file,
    // not this count.
    props.nan_count = 1;
    const auto base = flat_hdr(w, h, 0.25f);
    const auto cmp = dummy_comparison(w, h);
    DiagnoseInput in{.baseline = base, .capture = base, .capture_properties = &props, .comparison = cmp,
                     .capture_path = exr, .output_dir = dir / "out", .image_dir = name + ".d"};
    const auto c = census(in);
    ASSERT_TRUE(c && *c) << name;
    image::RgbImage mask(w, h);
    for (size_t i = 0; i < mask.pixels(); ++i) {
      const uint8_t code = (**c).codes[i];
      // The expected mask is rebuilt from the census's own codes, so only the drawing and encoding
      // are under test here.
      const std::array<uint8_t, 3> colour = code == 1   ? std::array<uint8_t, 3>{255, 0, 255}
                                            : code == 2 ? std::array<uint8_t, 3>{255, 220, 0}
                                            : code == 3 ? std::array<uint8_t, 3>{0, 200, 255}
                                                        : std::array<uint8_t, 3>{0, 0, 0};
      std::copy(colour.begin(), colour.end(), mask.data.begin() + i * 3);
    }
    // The written PNG must equal the encoded expectation byte for byte.
    EXPECT_EQ(first_difference(dir / "out" / *(**c).image_path, image::encode_png(mask).value()), std::nullopt)
        << name;
  }
}

TEST(Census, SkippedWithoutCountsPathOrReadableFile) {
  TempDir dir;
  const fs::path exr = write_exr(dir / "cap.exr", 4, 4, {{0, kNaN}});
  report::Properties clean, nan;
  nan.nan_count = 1;
  const auto base = flat_hdr(4, 4, 0.25f);
  const auto cmp = dummy_comparison(4, 4);
  const struct {
    const report::Properties* props;
    std::optional<fs::path> path;
  } cases[] = {{nullptr, exr}, {&clean, exr}, {&nan, std::nullopt}, {&nan, dir / "missing.exr"}};
  for (const auto& c : cases) {
    DiagnoseInput in{.baseline = base, .capture = base, .capture_properties = c.props, .comparison = cmp,
                     .capture_path = c.path, .output_dir = dir.path(), .image_dir = "a.d"};
    const auto r = census(in);
    ASSERT_TRUE(r);
    // Each case succeeds without a census rather than failing.
    EXPECT_FALSE(*r);
  }
  // No census means nothing was written, not even the images directory.
  EXPECT_FALSE(fs::exists(dir / "images"));
}

// ---- images --------------------------------------------------------------------

TEST(SavePng, WritesUnderTheImageDirectory) {
  TempDir dir;
  image::RgbImage img(2, 1);
  img.data = {1, 2, 3, 4, 5, 6};
  // Intermediate directories under images/ are created, and the returned path is relative to the
  // output directory.
  const auto rel = save_png(dir.path(), "nested/dir/a.png.d", "signed_diff.png", img);
  ASSERT_TRUE(rel);
  EXPECT_EQ(*rel, "images/nested/dir/a.png.d/signed_diff.png");
  EXPECT_EQ(read_png(dir / *rel), img);
  // An existing file is replaced.
  img.data = {9, 9, 9, 8, 8, 8};
  // Saving again to the same name overwrites the earlier file.
  ASSERT_TRUE(save_png(dir.path(), "nested/dir/a.png.d", "signed_diff.png", img));
  EXPECT_EQ(read_png(dir / *rel), img);
}

TEST(SavePng, Failures) {
  TempDir dir;
  // A plain file named images makes the directory creation fail. The error names the directory and
  // the system message.
  testing::write_text(dir / "images", "a file where the directory should be");
  image::RgbImage img(1, 1);
  const auto blocked = save_png(dir.path(), "a.d", "signed_diff.png", img);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().to_string(),
            "creating " + (dir / "images/a.d").string() + ": " + std::make_error_code(std::errc::not_a_directory).message());

  TempDir other;
  // A directory occupying the file's path gives an "Is a directory" error.
  fs::create_directories(other / "images/a.d/signed_diff.png");  // a directory in the file's place
  const auto refused = save_png(other.path(), "a.d", "signed_diff.png", img);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "failed to write image " + (other / "images/a.d/signed_diff.png").string() + ": Is a directory");

  // A symbolic link in the file's place is refused, and its target left alone.
  TempDir linked;
  testing::write_text(linked / "target.txt", "keep");
  fs::create_directories(linked / "images/a.d");
  // The symbolic link points at a file outside the image tree. The save must fail and leave that
  // file unchanged.
  fs::create_symlink(linked / "target.txt", linked / "images/a.d/signed_diff.png");
  const auto through = save_png(linked.path(), "a.d", "signed_diff.png", img);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().to_string(), "failed to write image " + (linked / "images/a.d/signed_diff.png").string() +
                                             ": refusing output symlink");
  EXPECT_EQ(testing::read_text(linked / "target.txt"), "keep");
}

// ---- the driver ----------------------------------------------------------------

struct Pair {
  // Both sides are 8-bit, together with the comparison and hotspots the diagnosis needs.
  image::RgbaImage base, cap;
  compare::Comparison cmp;
  std::vector<report::Hotspot> hotspots;
};

Pair measured(image::RgbaImage base, image::RgbaImage cap) {
  Pair p{std::move(base), std::move(cap), {}, {}};
  // The capture is passed before the baseline. The comparison must exist, since value() throws
  // otherwise.
  p.cmp = compare::compare_rgba(p.cap, p.base, compare::HdrConfig{}).value();
  // Hotspots are found on the comparison's error map, using its own width and height.
  p.hotspots = hotspots::find_hotspots(p.cmp.map, std::nullopt, p.cmp.metrics.width, p.cmp.metrics.height, {});
  return p;
}

// Only the images, comparison and hotspots are set; every other field keeps its default.
DiagnoseInput input_of(const Pair& p) {
  return DiagnoseInput{.baseline = p.base, .capture = p.cap, .comparison = p.cmp, .entry_hotspots = p.hotspots};
}

// True when the record has none of the measured parts: no tone, residual, shift, signed
// difference, non-finite census or timing entries.
bool all_absent(const Diagnostics& d) {
  return !d.tone && !d.residual && !d.shift && !d.signed_diff && !d.nonfinite && d.perf.empty() &&
         d.perf_not_comparable.empty();
}

TEST(Diagnose, EarlyResults) {
  TempDir dir;
  const auto img = texture_rgba(Texture(), 32, 24);
  const auto other = texture_rgba(Texture(2), 32, 24);
  const auto small = texture_rgba(Texture(), 16, 24);
  const auto zero = dummy_comparison(32, 24, 0.0, 0.0);
  const auto usable = dummy_comparison(32, 24, 0.1, 0.5);
  // A NaN mean marks the error map as not usable.
  const auto nan_mean = dummy_comparison(32, 24, std::nan(""), 0.5);
  const struct {
    const image::RgbaImage* cap;
    const compare::Comparison* cmp;
    std::optional<bool> bit_identical;
    bool shift_detection;
    ChangeClass want;
    const char* description;
  } cases[] = {
      {&img, &zero, true, true, ChangeClass::Identical, "Bit-identical."},
      {&img, &usable, true, false, ChangeClass::Identical, "Bit-identical."},
      {&other, &zero, false, true, ChangeClass::ZeroFlipNativeDifference, "FLIP is zero, but native decoded samples differ."},
      {&other, &zero, std::nullopt, true, ChangeClass::ZeroFlipNativeDifference,
       "FLIP is zero, but native decoded samples differ."},
      {&other, &nan_mean, false, true, ChangeClass::Noise, "No analysis: the error map is not usable."},
      {&small, &usable, false, true, ChangeClass::Noise, "No analysis: the error map is not usable."},
  };
  // Bit-identical wins over everything, even a non-zero map. A zero map without proven identity
  // means FLIP is zero while native samples differ. A NaN mean, or a capture narrower than the
  // comparison, ends in Noise.
  for (const auto& c : cases) {
    DiagnoseInput in{.baseline = img, .capture = *c.cap, .comparison = *c.cmp, .output_dir = dir.path(),
                     .image_dir = "a.d", .bit_identical = c.bit_identical};
    in.settings.shift_detection = c.shift_detection;
    const auto r = diagnose(in);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->record.change_class, c.want);
    EXPECT_EQ(r->record.description, c.description);
    EXPECT_TRUE(all_absent(r->record));
    ASSERT_TRUE(r->record.motion);
    // Motion is marked unknown when shift detection is on and excluded when it is off, with the
    // same reason in both cases.
    EXPECT_EQ(r->record.motion->capability,
              c.shift_detection ? motion::Capability::unknown("no_motion_estimation_for_identical_or_unusable_map")
                                : motion::Capability::excluded("no_motion_estimation_for_identical_or_unusable_map"));
    EXPECT_FALSE(r->signed_diff);
    EXPECT_FALSE(r->nonfinite_mask);
    EXPECT_GE(r->record.elapsed_ms, 0.0);
  }
  // No early result writes an image.
  EXPECT_FALSE(fs::exists(dir / "images"));
}

TEST(Diagnose, TinyMeanMeasuresNeitherToneNorShift) {
  TempDir dir;
  const auto base = texture_rgba(Texture(), 40, 30);
  for (double max : {0.05, 0.3}) {
    // A mean of 0.00005 skips tone and shift but still draws the signed difference. The class then
    // depends on the maximum: Noise at 0.05 or below, LocalStructure above.
    auto cmp = dummy_comparison(40, 30, 0.00005, max);
    DiagnoseInput in{.baseline = base, .capture = base, .comparison = cmp, .output_dir = dir.path(), .image_dir = "t.d"};
    const auto r = diagnose(in);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->record.tone);
    EXPECT_FALSE(r->record.residual);
    EXPECT_FALSE(r->record.shift);
    EXPECT_TRUE(r->record.signed_diff);
    EXPECT_EQ(r->signed_diff, "images/t.d/signed_diff.png");
    EXPECT_TRUE(fs::exists(dir / "images/t.d/signed_diff.png"));
    EXPECT_EQ(r->record.change_class, max <= 0.05 ? ChangeClass::Noise : ChangeClass::LocalStructure);
  }
}

TEST(Diagnose, TinyPairGetsNoToneAndNoShift) {
  // Four pixels are too few for a tone fit or a shift estimate, yet the signed difference is still
  // summarised.
  const auto p = measured(solid_rgba(2, 2, 10, 200, 30), solid_rgba(2, 2, 200, 10, 30));
  const auto r = diagnose(input_of(p));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->record.tone);
  EXPECT_FALSE(r->record.shift);
  EXPECT_TRUE(r->record.signed_diff);
}

TEST(Diagnose, ShiftedCaptureIsMisaligned) {
  const Texture t(17);
  // The capture is the same texture moved 3 px to the right.
  auto p = measured(texture_rgba(t, 160, 120), texture_rgba(t, 160, 120, 3, 0));
  const auto r = diagnose(input_of(p));
  ASSERT_TRUE(r);
  const Diagnostics& d = r->record;
  ASSERT_TRUE(d.shift);
  EXPECT_NEAR(d.shift->dx, 3.0, 0.15);
  EXPECT_NEAR(d.shift->dy, 0.0, 0.15);
  EXPECT_TRUE(d.shift->detected);
  // A downsample of 1 means the coarse search ran at full resolution for this 160 x 120 frame.
  EXPECT_EQ(d.shift->coarse_downsample, 1u);
  ASSERT_TRUE(d.shift->shift_explained_fraction);
  EXPECT_GT(*d.shift->shift_explained_fraction, 0.8);
  EXPECT_EQ(d.change_class, ChangeClass::Misaligned);
  EXPECT_TRUE(d.description.starts_with("Capture shifted 3.0 px right (explains ")) << d.description;
  // The estimate time is stored rounded to one decimal place.
  EXPECT_EQ(d.shift->estimate_ms, std::round(d.shift->estimate_ms * 10) / 10);
  ASSERT_TRUE(d.motion);
  EXPECT_EQ(d.motion->capability, motion::Capability::available());
  ASSERT_TRUE(d.motion->evidence);
  EXPECT_EQ(d.motion->evidence->correspondence, motion::Capability::available());
  EXPECT_TRUE(d.perf.empty());

  // Without shift detection there is no estimate and the motion part is excluded.
  DiagnoseInput in = input_of(p);
  // With detection off the motion capability is excluded, and the class must not be Misaligned.
  in.settings.shift_detection = false;
  const auto off = diagnose(in);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->record.shift);
  EXPECT_EQ(off->record.motion->capability, motion::Capability::excluded("shift_detection_disabled"));
  EXPECT_NE(off->record.change_class, ChangeClass::Misaligned);
}

TEST(Diagnose, HeadStartGivesTheSameDiagnosis) {
  // Shifted, toned and tiny-mean pairs: a head start taken for the pair's
  // images and settings gives the record a diagnosis without one gives (the
  // clock readings aside); one taken for other images or settings is not used,
  // and one nobody takes is called off when it goes.
  const Texture t(17);
  // apply_tone returns a variant; an 8-bit input gives back an 8-bit image.
  const auto toned = std::get<image::RgbaImage>(
      apply_tone(texture_rgba(t, 160, 120), {1 / 1.2, 1 / 1.1, 1 / 1.2}, {0.01, 0, 0}).image);
  auto tiny_cap = texture_rgba(t, 160, 120);
  // Flips the lowest bit of pixel 500's red channel: a tiny-mean pair.
  tiny_cap.data[4 * 500] ^= 1;
  const Pair pairs[] = {measured(texture_rgba(t, 160, 120), texture_rgba(t, 160, 120, 3, 0.5)),
                        measured(texture_rgba(t, 160, 120), toned), measured(texture_rgba(t, 160, 120), tiny_cap)};
  // Zeroes the clock readings, which differ between runs.
  const auto without_clock = [](Diagnostics d) {
    d.elapsed_ms = 0;
    if (d.shift) d.shift->estimate_ms = 0;
    return d;
  };
  for (const Pair& p : pairs) {
    const auto plain = diagnose(input_of(p));
    ASSERT_TRUE(plain);
    DiagnoseInput in = input_of(p);
    // Built for the pair's own images, settings and compare options, so serves() accepts it.
    HeadStart ahead(p.base, p.cap, in.settings, in.compare_options);
    EXPECT_TRUE(ahead.serves(in));
    in.head_start = &ahead;
    const auto started = diagnose(in);
    ASSERT_TRUE(started);
    EXPECT_EQ(without_clock(started->record), without_clock(plain->record));

    DiagnoseInput other = input_of(p);
    // Swapping baseline and capture is enough for serves() to refuse.
    HeadStart elsewhere(p.cap, p.base, other.settings, other.compare_options);
    EXPECT_FALSE(elsewhere.serves(other));
    DiagnosticsConfig no_shift = other.settings;
    no_shift.shift_detection = false;
    // Different settings are also refused. Diagnose then falls back to its own work and gives the
    // same record.
    HeadStart unsettled(p.base, p.cap, no_shift, other.compare_options);
    EXPECT_FALSE(unsettled.serves(other));
    other.head_start = &unsettled;
    const auto fallback = diagnose(other);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(without_clock(fallback->record), without_clock(plain->record));
  }
}

TEST(Diagnose, UnchangedShiftedCaptureTakesThePairsOwnComparison) {
  // A recoloured block on a still texture: the translation is qualified but
  // measures a tiny fraction of a pixel, so the shifted capture is the capture
  // itself. With a plain comparison the pair's own stands in for the rerun;
  // the record is the one a rerun gives (as when the comparison is not plain).
  const Texture t(51);
  const auto base = texture_rgba(t, 160, 120);
  auto cap = base;
  // Changes the red channel in a 20 x 20 block at x 50 to 69 and y 40 to 59, leaving the rest
  // still.
  for (uint32_t y = 40; y < 60; ++y)
    for (uint32_t x = 50; x < 70; ++x) cap.data[(size_t(y) * 160 + x) * 4] ^= 30;
  const Pair p = measured(base, cap);
  DiagnoseInput in = input_of(p);
  const Prepared prep = prepare(in, std::nullopt);
  // The estimate qualifies but moves pixels by so little that the shifted capture equals the
  // capture, so no shifted comparison is prepared.
  ASSERT_TRUE(prep.estimate && prep.qualification && prep.qualification->qualified);
  EXPECT_TRUE(prep.shift_unchanged);
  EXPECT_FALSE(prep.shift_cmp);

  const auto without_clock = [](Diagnostics d) {
    d.elapsed_ms = 0;
    if (d.shift) d.shift->estimate_ms = 0;
    return d;
  };
  // A plain comparison lets the pair's own comparison stand in for the rerun, and the record must
  // match the rerun's exactly.
  in.plain_comparison = true;
  const auto reused = diagnose(in);
  in.plain_comparison = false;
  const auto rerun = diagnose(in);
  ASSERT_TRUE(reused && rerun);
  EXPECT_EQ(without_clock(reused->record), without_clock(rerun->record));
  ASSERT_TRUE(reused->record.motion && reused->record.motion->evidence);
  EXPECT_TRUE(reused->record.motion->evidence->aligned_valid_flip_mean);

  // A shift that moves pixels is rerun whatever the comparison.
  const Pair moved = measured(texture_rgba(t, 160, 120), texture_rgba(t, 160, 120, 3, 0.5));
  DiagnoseInput min = input_of(moved);
  min.plain_comparison = true;
  // A 3 by 0.5 px move makes the shifted capture differ, so a shifted comparison is prepared even
  // with a plain comparison.
  const Prepared mprep = prepare(min, std::nullopt);
  EXPECT_FALSE(mprep.shift_unchanged);
  EXPECT_TRUE(mprep.shift_cmp);
}

TEST(Diagnose, BrighterCaptureIsAGlobalTone) {
  const auto base = texture_rgba(Texture(23), 160, 120);
  // The gains of 1 / 1.3 are expected to be measured back as 1.3 in every channel, log2(1.3),
  // about 0.38 stops, printed as 0.4.
  auto cap = std::get<image::RgbaImage>(apply_tone(base, {1 / 1.3, 1 / 1.3, 1 / 1.3}, {0, 0, 0}).image);
  const auto p = measured(base, cap);
  const auto r = diagnose(input_of(p));
  ASSERT_TRUE(r);
  const Diagnostics& d = r->record;
  ASSERT_TRUE(d.tone);
  for (double g : d.tone->gain) EXPECT_NEAR(g, 1.3, 0.02);
  EXPECT_NEAR(d.tone->exposure_stops, std::log2(1.3), 0.02);
  EXPECT_EQ(d.tone->white_balance, "neutral");
  EXPECT_GT(d.tone->tone_explained_fraction, 0.8);
  ASSERT_TRUE(d.residual);
  // The tone-corrected rerun must leave a lower FLIP mean than the raw comparison.
  EXPECT_LT(d.residual->flip_mean, p.cmp.metrics.mean);
  EXPECT_LE(d.residual->hotspots.size(), 3u);
  EXPECT_EQ(d.change_class, ChangeClass::GlobalTone);
  EXPECT_TRUE(d.description.starts_with("Whole frame 0.4 stops brighter (tone shift explains ")) << d.description;
  ASSERT_TRUE(d.signed_diff);
  EXPECT_GT(d.signed_diff->frac_brighter, 0.9);
  EXPECT_GT(d.signed_diff->mean_delta, 0.0);
}

TEST(Diagnose, NearIdentityToneIsNotRerun) {
  // A one-pixel local change: the tone fit finds identity, no corrected rerun.
  const auto base = texture_rgba(Texture(29), 96, 96);
  auto cap = base;
  for (uint32_t y = 40; y < 50; ++y)
    for (uint32_t x = 40; x < 50; ++x) cap.data[(y * 96 + x) * 4] = 255;
  const auto p = measured(base, cap);
  const auto r = diagnose(input_of(p));
  ASSERT_TRUE(r);
  const Diagnostics& d = r->record;
  ASSERT_TRUE(d.tone);
  EXPECT_EQ(d.tone->tone_explained_fraction, 0.0);
  ASSERT_TRUE(d.residual);
  // With an identity fit there is no corrected rerun, so the residual is the original mean with no
  // hotspots.
  EXPECT_EQ(d.residual->flip_mean, p.cmp.metrics.mean);
  EXPECT_TRUE(d.residual->hotspots.empty());
  EXPECT_EQ(d.change_class, ChangeClass::LocalStructure);
  EXPECT_TRUE(d.description.starts_with("Local structural change at center (")) << d.description;
}

TEST(Diagnose, BrokenCaptures) {
  const auto base = texture_rgba(Texture(31), 48, 36);
  const auto black = solid_rgba(48, 36, 0, 0, 0);
  const auto p = measured(base, black);
  report::Properties cap_props, base_props;
  // Only the capture is flagged black at first, so the capture alone is called broken.
  cap_props.is_all_black = true;
  DiagnoseInput in = input_of(p);
  in.capture_properties = &cap_props;
  in.baseline_properties = &base_props;
  auto r = diagnose(in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->record.change_class, ChangeClass::BrokenFrame);
  EXPECT_EQ(r->record.description, "Capture is entirely black.");
  // Against a black baseline the same capture is not broken for that reason.
  base_props.is_all_black = true;
  r = diagnose(in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->record.description, "Capture is a single flat colour.");
}

TEST(Diagnose, NonFiniteCaptureWithAndWithoutItsFile) {
  TempDir dir;
  const uint32_t w = 40, h = 30;
  std::vector<float> samples(size_t(w) * h * 3);
  const Texture t(37);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) samples[(size_t(y) * w + x) * 3 + c] = static_cast<float>(t.at(x, y));
  const auto base_img = image::Image::from_rgb32f(w, h, samples);
  // NaN goes into the red channel at (5,5), (6,5) and (30,20). The first two touch, which makes 2
  // areas.
  for (size_t i : {size_t(5 * w + 5), size_t(5 * w + 6), size_t(20 * w + 30)}) samples[i * 3] = kNaN;
  const auto bytes = image::encode_exr(image::Image::from_rgb32f(w, h, samples));
  ASSERT_TRUE(bytes);
  testing::write_text(dir / "cap.exr", std::string(bytes->begin(), bytes->end()));
  const auto cap_img = image::open(dir / "cap.exr");
  ASSERT_TRUE(cap_img);
  // Both sides pass through the EXR decode path, so the capture's NaN count comes from decoding.
  const hdr::HdrImage base = hdr::from_decoded(base_img);
  const hdr::HdrImage cap = hdr::from_decoded(*cap_img);
  ASSERT_EQ(cap.nan_count, 3u);
  const report::Properties props = hdr::validate_hdr(cap);
  // The capture comes first here too, matching compare_rgba in measured.
  const auto cmp = hdr::compare_hdr(cap, base, compare::HdrConfig{}).value().comparison;

  for (bool with_file : {true, false}) {
    DiagnoseInput in{.baseline = base, .capture = cap, .capture_properties = &props, .comparison = cmp,
                     .output_dir = dir / "out", .image_dir = "cap.exr.d"};
    // Without the file the counts still come from the properties, but no clusters or mask are
    // produced.
    if (with_file) in.capture_path = dir / "cap.exr";
    const auto r = diagnose(in);
    ASSERT_TRUE(r);
    const Diagnostics& d = r->record;
    EXPECT_EQ(d.change_class, ChangeClass::BrokenFrame);
    if (with_file) {
      EXPECT_EQ(d.description, "Capture has non-finite samples (3 NaN, 0 infinite) in 2 areas.");
      ASSERT_TRUE(d.nonfinite);
      EXPECT_EQ(d.nonfinite->cluster_count, 2u);
      EXPECT_EQ(r->nonfinite_mask, "images/cap.exr.d/nonfinite_mask.png");
      // The NaN pixels are magenta in the signed difference too.
      const auto img = read_png(dir / "out" / *r->signed_diff);
      EXPECT_EQ(pixel(img, 5 * w + 5), (std::array<uint8_t, 3>{255, 0, 255}));
    } else {
      EXPECT_EQ(d.description, "Capture has non-finite samples (3 NaN, 0 infinite).");
      EXPECT_FALSE(d.nonfinite);
      EXPECT_FALSE(r->nonfinite_mask);
    }
    // Either way the motion part is unsupported for this HDR pair.
    EXPECT_EQ(d.motion->capability, motion::Capability::unsupported("motion_hotspot_hdr_unqualified"));
  }
}

TEST(Diagnose, ImageWriteFailureIsTheOnlyError) {
  TempDir dir;
  // A file named images blocks every image write. The one-pixel shift makes the diagnosis reach
  // its image writes, which return the error.
  testing::write_text(dir / "images", "not a directory");
  const Texture t(41);
  const auto p = measured(texture_rgba(t, 40, 30), texture_rgba(t, 40, 30, 1, 0));
  DiagnoseInput in = input_of(p);
  in.output_dir = dir.path();
  in.image_dir = "a.d";
  const auto r = diagnose(in);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("creating ")) << r.error().to_string();
}

TEST(Diagnose, RecordRoundTripsThroughBothWrittenForms) {
  const Texture t(43);
  const auto p = measured(texture_rgba(t, 96, 72), texture_rgba(t, 96, 72, 2, 1));
  const auto r = diagnose(input_of(p));
  ASSERT_TRUE(r);
  const Diagnostics& d = r->record;
  // The record must survive both the compact text form and the value tree unchanged.
  EXPECT_EQ(json::from_text<Diagnostics>(json::to_compact(d)).value(), d);
  EXPECT_EQ(json::from_value<Diagnostics>(json::to_value(d)).value(), d);
}

}  // namespace
}  // namespace quorvex::diagnostics

/*
 * Turns decoded HDR captures into three linear float samples per pixel, with NaN, infinite and
 * negative values repaired and counted, summarises their luminance, compares two of them with HDR
 * FLIP over a range of exposures, and tone-maps them to 8-bit sRGB for display. A comparison
 * checks the ppd and HdrConfig::validate before the image sizes, then gets the exposures from
 * flip::exposure_range and passes that range to flip::hdr, so the range reported in the result is
 * the one the map was computed over.
 */
#include "hdr.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "general/input.hpp"
#include "image/codec.hpp"
#include "json.hpp"

namespace quorvex::hdr {

namespace {

namespace msg {
constexpr const char* kNotFinite = "hdr {}_exposure must be finite";
constexpr const char* kStartAboveStop = "hdr start_exposure ({}) must not exceed stop_exposure ({})";
constexpr const char* kExposureCount = "hdr num_exposures must be between 2 and {}";
constexpr const char* kCountOverflow = "HDR-FLIP exposure count exceeds u32";
}  // namespace msg

constexpr std::string_view kHdrExtensions[] = {"hdr", "exr"};

// Only 'A'..'Z' are folded; every other byte, including each byte of a multibyte UTF-8 character,
// must match exactly, so "EXR" equals "exr".
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// Rec. 709 weights of linear RGB; p must point at three samples.
float luminance(const float* p) { return 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2]; }

// Display tone curves, applied to the linear samples as they are.
float aces(float x) {
  // The rational curve's constants with its input scaled by 0.6 folded in; for x = 1 the result is
  // 0.9216 / 1.3688 ≈ 0.673, and large x tends to a / c ≈ 1.033, which srgb_encode then clamps to
  // 1.
  constexpr float a = (0.6f * 0.6f) * 2.51f;
  constexpr float b = 0.6f * 0.03f;
  constexpr float c = (0.6f * 0.6f) * 2.43f;
  constexpr float d = 0.6f * 0.59f;
  const float x2 = x * x;
  return (b * x + a * x2) / ((d * x + c * x2) + 0.14f);
}

// Zero maps to zero and large x tends to about 1.287, clamped later; for x = 1 the result is about
// 0.493.
float hable(float x) {
  const float x2 = x * x;
  return (0.013791f * x + 0.231683f * x2) / ((0.3f * x + 0.18f * x2) + 0.018f);
}

// NaN and negatives become 0 and values above 1 become 1 before the sRGB transfer curve; for
// example 0.5 encodes to about 0.735.
float srgb_encode(float v) {
  if (std::isnan(v) || v < 0.0f) v = 0.0f;
  if (v > 1.0f) v = 1.0f;
  return v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 0.41666666f) - 0.055f;
}

// Rounds half up by adding 0.5 before truncating; 0.735 * 255 + 0.5 ≈ 188.0 gives 188, and the min
// keeps the result at most 255.
uint8_t to_byte(float v) { return uint8_t(std::min(255.0f, std::trunc(v * 255.0f + 0.5f))); }

}  // namespace

}  // namespace quorvex::hdr

namespace quorvex::compare {

Status HdrConfig::validate() const {
  // Each exposure that is given must be finite; the paired word names it in the message.
  for (const auto& [value, which] : {std::pair{start_exposure, "start"}, std::pair{stop_exposure, "stop"}}) {
    if (value && !std::isfinite(*value))
      return fail(Error::invalid_configuration(fmt::format(hdr::msg::kNotFinite, which)));
  }
  // The order is checked only when both ends are given.
  if (start_exposure && stop_exposure && *start_exposure > *stop_exposure)
    return fail(Error::invalid_configuration(
        fmt::format(hdr::msg::kStartAboveStop, json::text::display_number(*start_exposure),
                    json::text::display_number(*stop_exposure))));
  // An absent count passes; a given one must lie in 2..kMaxExposures inclusive.
  if (num_exposures && (*num_exposures < 2 || *num_exposures > kMaxExposures))
    return fail(Error::invalid_configuration(fmt::format(hdr::msg::kExposureCount, kMaxExposures)));
  return {};
}

}  // namespace quorvex::compare

namespace quorvex::hdr {

bool is_hdr_path(const std::filesystem::path& path) {
  const auto ext = general::input::extension_of(path);
  // A path with no extension, or one that is not valid UTF-8, is not HDR.
  if (!ext || !general::input::valid_utf8({reinterpret_cast<const uint8_t*>(ext->data()), ext->size()})) return false;
  return std::any_of(std::begin(kHdrExtensions), std::end(kHdrExtensions),
                     [&](std::string_view e) { return ascii_iequal(*ext, e); });
}

Status check_same_kind(const std::filesystem::path& baseline, const std::filesystem::path& capture) {
  const bool b = is_hdr_path(baseline), c = is_hdr_path(capture);
  if (b == c) return {};
  return fail(Error::hdr_ldr_mismatch(b, c));
}

HdrImage from_decoded(image::Image img) {
  HdrImage out;
  out.width = img.width;
  out.height = img.height;
  out.samples = image::to_rgb32f(img);
  // NaN is counted and set to 0 without the clamp; +inf clamps to kMaxSample and -inf to 0, each
  // counted only as infinite; finite negatives are counted and clamped to 0. Afterwards every
  // sample is finite within [0, kMaxSample].
  for (float& v : out.samples) {
    if (std::isnan(v)) {
      ++out.nan_count;
      v = 0.0f;
      continue;
    }
    if (std::isinf(v)) {
      ++out.inf_count;
    } else if (v < 0.0f) {
      ++out.negative_count;
    }
    v = std::clamp(v, 0.0f, kMaxSample);
  }
  return out;
}

Result<HdrImage> decode_hdr(const std::filesystem::path& path) {
  auto img = image::open(path);
  if (!img) return fail(Error::decode_failed(path, std::move(img.error())));
  return from_decoded(std::move(*img));
}

Result<HdrImage> decode_hdr(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  auto img = image::decode_named(path, bytes);
  if (!img) return fail(Error::decode_failed(path, std::move(img.error())));
  return from_decoded(std::move(*img));
}

report::Properties validate_hdr(const HdrImage& img) {
  report::Properties p;
  const auto& s = img.samples;
  // Fewer than three samples return default properties, without even the repair counts.
  if (s.size() < 3) return p;
  p.is_all_black = std::all_of(s.begin(), s.end(), [](float v) { return v == 0.0f; });
  p.is_all_white = std::all_of(s.begin(), s.end(), [](float v) { return v >= 1.0f; });
  double sum = 0.0;
  uint64_t kept = 0;
  float lo = std::numeric_limits<float>::infinity(), hi = -std::numeric_limits<float>::infinity();
  // The loop steps a whole pixel at a time, so leftover samples that do not make up a full pixel
  // are ignored.
  for (size_t i = 0; i + 3 <= s.size(); i += 3) {
    const float y = luminance(s.data() + i);
    // Pixels with non-finite luminance are left out of the mean, minimum and maximum; the sum is
    // kept in double.
    if (!std::isfinite(y)) continue;
    sum += double(y);
    ++kept;
    lo = std::min(lo, y);
    hi = std::max(hi, y);
  }
  // With no pixel kept, the luminance fields keep their defaults.
  if (kept > 0) {
    p.mean_luminance = float(sum / double(kept));
    p.min_luminance = lo;
    p.max_luminance = hi;
  }
  p.nan_count = img.nan_count;
  p.inf_count = img.inf_count;
  p.negative_count = img.negative_count;
  return p;
}

Result<HdrComparison> compare_hdr(const HdrImage& capture, const HdrImage& baseline,
                                  const compare::HdrConfig& settings) {
  if (auto ok = compare::check_ppd(settings.ppd); !ok) return fail(std::move(ok.error()));
  if (auto ok = settings.validate(); !ok) return fail(std::move(ok.error()));
  if (capture.width == 0 || capture.height == 0 || baseline.width == 0 || baseline.height == 0)
    return fail(Error::empty_image());
  if (capture.width != baseline.width || capture.height != baseline.height)
    return fail(Error::dimensions_differ(capture.width, capture.height, baseline.width, baseline.height));

  const uint32_t w = capture.width, h = capture.height;
  const flip::HdrOptions options{settings.start_exposure, settings.stop_exposure, settings.num_exposures, settings.ppd,
                                 settings.tonemapper};
  auto range = flip::exposure_range(baseline.samples, capture.samples, w, h, options);
  if (!range) return fail(Error::flip_failed(std::move(range.error())));
  // The report stores the count as uint32_t, so a larger range is refused rather than truncated.
  if (range->count > std::numeric_limits<uint32_t>::max())
    return fail(Error::invalid_configuration(msg::kCountOverflow));
  auto map = flip::hdr(baseline.samples, capture.samples, w, h, *range, settings.ppd);
  if (!map) return fail(Error::flip_failed(std::move(map.error())));

  HdrComparison out;
  out.comparison.metrics = compare::metrics_of(*map, w, h);
  out.comparison.map = std::move(*map);
  out.info.tonemapper = std::string(flip::name(range->tonemapper));
  out.info.start_exposure = range->start;
  out.info.stop_exposure = range->stop;
  out.info.num_exposures = uint32_t(range->count);
  // Automatic only when neither end was given; giving just one end reports false.
  out.info.auto_range = !settings.start_exposure && !settings.stop_exposure;
  return out;
}

image::RgbImage display_image(const HdrImage& img, compare::Tonemapper tonemapper) {
  image::RgbImage out(img.width, img.height);
  const size_t pixels = img.samples.size() / 3;
  // Samples for fewer pixels than width * height leave the image as its constructor made it.
  if (img.samples.size() < 3 || pixels < out.pixels()) return out;
  for (size_t i = 0; i < out.pixels(); ++i) {
    float c[3];
    for (int k = 0; k < 3; ++k) {
      const float v = img.samples[i * 3 + size_t(k)];
      // NaN becomes 0 and values are capped at kMaxSample; negatives pass through to be clamped by
      // srgb_encode.
      c[k] = std::isnan(v) ? 0.0f : std::min(v, kMaxSample);
    }
    switch (tonemapper) {
      case compare::Tonemapper::aces:
        for (float& v : c) v = aces(v);
        break;
      case compare::Tonemapper::hable:
        for (float& v : c) v = hable(v);
        break;
      case compare::Tonemapper::reinhard: {
        // One scale for all three channels keeps their ratios; (1, 1, 1) has luminance 1 and
        // becomes (0.5, 0.5, 0.5).
        const float scale = 1.0f / (luminance(c) + 1.0f);
        for (float& v : c) v = v * scale;
        break;
      }
    }
    for (int k = 0; k < 3; ++k) out.data[i * 3 + size_t(k)] = to_byte(srgb_encode(c[k]));
  }
  return out;
}

}  // namespace quorvex::hdr

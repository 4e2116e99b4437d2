// Double-compression, resampling and encoder-signature observations.
#include "general/forensics.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "general/kernels.hpp"

namespace quorvex::general::forensics {

namespace {

constexpr std::string_view kDctCanShow = "low-frequency coefficient histogram gaps after current-table requantization";
constexpr std::string_view kDctCannotShow =
    "content/single compression also cause gaps; equal or misaligned double compression can be missed; no history "
    "verdict";
constexpr std::string_view kEncoderFamily = "conventional_Annex_K_scaling_compatibility";
constexpr std::string_view kEncoderCannotShow = "many encoders share these tables; no exact encoder attribution";
constexpr std::string_view kQualification =
    "constructed positive/negative history discrimination remains pending; raw observations only";
constexpr std::string_view kResamplingCanShow = "periodicity in second-derivative energy at 2..16 pixel lags";
constexpr std::string_view kResamplingCannotShow =
    "textures, JPEG blocks and graphics also repeat; no inferred resize factor or editing verdict";
constexpr std::string_view kObserved = "observed_unqualified";

// (u, v, zig-zag position) of the examined frequencies.
constexpr std::array<std::array<int, 3>, 4> kFrequencies{{{1, 0, 1}, {0, 1, 2}, {1, 1, 4}, {2, 0, 5}}};
constexpr double kEdgeScale = 0.1767766952966369;  // 0.25 * sqrt(0.5)
constexpr double kInnerScale = 0.25;
// One bin per requantized value from -128 to 128, with bin index = value + 128.
constexpr int kBins = 257;
constexpr uint32_t kMinLag = 2, kMaxLag = 16;
// Profiles shorter than this yield no lag records at all.
constexpr size_t kMinProfile = 32;

// The pixel composited over white, as a float luma (not rounded).
struct Luma {
  // Holds a reference, so it must not outlive the raster. Alpha 0 gives 255 (white), and alpha 255
  // gives the Rec. 709 weighting of RGB.
  const image::RgbaImage& img;
  double operator()(uint32_t x, uint32_t y) const {
    const uint8_t* p = img.data.data() + (size_t(y) * img.width + x) * 4;
    const double a = p[3] / 255.0;
    return (1.0 - a) * 255.0 + a * (0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]);
  }
};

// Returns the first object whose "id" is 0, stored as either an unsigned or a signed integer. A
// non-array or no match gives null, which both callers treat as "no table".
const json::Value* table_zero(const json::Value& tables) {
  if (!tables.is_array()) return nullptr;
  for (const json::Value& t : tables.as_array()) {
    if (!t.is_object()) continue;
    const json::Value* id = t.find("id");
    if (id == nullptr) continue;
    const bool zero = (id->kind() == json::Kind::U64 && id->as_u64() == 0) ||
                      (id->kind() == json::Kind::I64 && id->as_i64() == 0);
    if (zero) return &t;
  }
  return nullptr;
}

// For each examined frequency, the current quantizer is taken from its zig-zag position and an
// approximate coefficient is computed on sampled 8 x 8 luma blocks. Each coefficient is divided by
// the quantizer, rounded and counted into a histogram. Partial blocks at the right and bottom
// edges are left out by the integer division.
json::Value coefficient_records(const image::RgbaImage& raster, const json::Value& tables) {
  json::Value records = json::Value::array();
  const json::Value* table = table_zero(tables);
  const json::Value* values = table ? table->find("zigzag_values") : nullptr;
  if (values == nullptr || !values->is_array()) return records;
  const Luma luma{raster};
  const uint64_t bw = raster.width / 8, bh = raster.height / 8, n = bw * bh;
  const uint64_t sampled = std::min<uint64_t>(n, kMaxBlocks);
  // Blocks are spread evenly over the image. With 10000 blocks, 4096 are sampled at stride 10000 /
  // 4096 = 2, that is blocks 0, 2, ..., 8190. With 100 blocks, all are taken at stride 1.
  const uint64_t stride = sampled == 0 ? 1 : std::max<uint64_t>(1, n / sampled);
  for (const auto& [u, v, pos] : kFrequencies) {
    const json::Array& list = values->as_array();
    if (size_t(pos) >= list.size() || !list[size_t(pos)].is_number()) continue;
    const double q = list[size_t(pos)].as_double();
    // Also rejects NaN, since every comparison with NaN is false.
    if (!(q > 0)) continue;
    std::array<double, 8> cu{}, cv{};
    for (int i = 0; i < 8; ++i) {
      cu[size_t(i)] = std::cos(double(u * (2 * i + 1)) * std::numbers::pi / 16.0);
      cv[size_t(i)] = std::cos(double(v * (2 * i + 1)) * std::numbers::pi / 16.0);
    }
    // No examined frequency has both u and v at 0, so the edge scale covers the pairs where
    // exactly one is 0.
    const double c = (u != 0 && v != 0) ? kInnerScale : kEdgeScale;
    std::array<uint64_t, kBins> histogram{};
    for (uint64_t t = 0; t < sampled; ++t) {
      const uint64_t b = t * stride;
      const uint32_t x0 = uint32_t((b % bw) * 8), y0 = uint32_t((b / bw) * 8);
      double s = 0;
      for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) s += cv[y] * cu[x] * (luma(x0 + x, y0 + y) - 128.0);
      // Values beyond the range are clamped into the outermost bins instead of being dropped.
      const double r = std::clamp(std::round(c * s / q), -128.0, 128.0);
      ++histogram[size_t(int(r) + 128)];
    }
    // With no sampled blocks, both stay 0.
    int lo = 0, hi = 0;
    for (int i = 0; i < kBins; ++i)
      if (histogram[size_t(i)]) {
        lo = i;
        break;
      }
    for (int i = kBins - 1; i >= 0; --i)
      if (histogram[size_t(i)]) {
        hi = i;
        break;
      }
    uint64_t empty = 0;
    // Only bins strictly between the lowest and highest non-empty bins can count. These are the
    // gaps the record reports.
    for (int i = lo; i <= hi; ++i) empty += histogram[size_t(i)] == 0;
    json::Value rec = json::Value::object();
    rec.insert("blocks", json::Value(sampled));
    rec.insert("coefficient_range", json::Value(json::Array{json::Value(lo - 128), json::Value(hi - 128)}));
    rec.insert("current_quantizer", json::Value(q));
    rec.insert("empty_bins_between_extrema", json::Value(empty));
    rec.insert("frequency", json::Value(json::Array{json::Value(u), json::Value(v)}));
    json::Array counts;
    counts.reserve(kBins);
    for (uint64_t h : histogram) counts.emplace_back(h);
    rec.insert("histogram", json::Value(std::move(counts)));
    records.push_back(std::move(rec));
  }
  return records;
}

// Returns one value per lag from 2 to 16 (15 values), each the kernels' lag correlation of the
// profile about its mean.
json::Value lag_records(const std::vector<double>& profile) {
  json::Value out = json::Value::array();
  if (profile.size() < kMinProfile) return out;
  double sum = 0;
  for (double p : profile) sum += p;
  const double mean = sum / double(profile.size());
  for (uint32_t k = kMinLag; k <= kMaxLag; ++k) out.push_back(kernels::to_value(kernels::lag_correlation(profile, mean, k)));
  return out;
}

// Examines a window of at most 512 x 512 pixels at the centre of the image. Each profile entry is
// the mean absolute second difference at one position, averaged across the window.
json::Value resampling(const image::RgbaImage& raster) {
  const Luma luma{raster};
  const uint32_t sw = std::min(raster.width, kWindowSide), sh = std::min(raster.height, kWindowSide);
  // A 1000-pixel-wide image gives sw = 512 and x0 = (1000 - 512) / 2 = 244.
  const uint32_t x0 = (raster.width - sw) / 2, y0 = (raster.height - sh) / 2;
  std::vector<double> horizontal, vertical;
  // With 2 or fewer columns there is no second difference, and the empty profile yields no lag
  // records.
  if (sw > 2) {
    horizontal.assign(sw - 2, 0.0);
    for (uint32_t y = 0; y < sh; ++y)
      for (uint32_t i = 0; i + 2 < sw; ++i) {
        const double d = luma(x0 + i, y0 + y) - 2 * luma(x0 + i + 1, y0 + y) + luma(x0 + i + 2, y0 + y);
        horizontal[i] += std::fabs(d) / sh;
      }
  }
  if (sh > 2) {
    vertical.assign(sh - 2, 0.0);
    for (uint32_t x = 0; x < sw; ++x)
      for (uint32_t i = 0; i + 2 < sh; ++i) {
        const double d = luma(x0 + x, y0 + i) - 2 * luma(x0 + x, y0 + i + 1) + luma(x0 + x, y0 + i + 2);
        vertical[i] += std::fabs(d) / sw;
      }
  }
  json::Value out = json::Value::object();
  out.insert("can_show", json::Value(kResamplingCanShow));
  out.insert("cannot_show", json::Value(kResamplingCannotShow));
  out.insert("horizontal", lag_records(horizontal));
  out.insert("sample_rect", json::Value(json::Array{json::Value(x0), json::Value(y0), json::Value(sw), json::Value(sh)}));
  out.insert("status", json::Value(kObserved));
  out.insert("vertical", lag_records(vertical));
  return out;
}

}  // namespace

Result<json::Value> indicators(const image::RgbaImage& raster, const json::Value& tables) {
  // The product is taken in 64 bits, so two large sides cannot wrap below the pixel limit.
  if (raster.width == 0 || raster.height == 0 || uint64_t(raster.width) * raster.height > kMaxPixels)
    return fail(Error::invalid_configuration("forensic raster bounds"));

  json::Value dct = json::Value::object();
  dct.insert("approximate_decoded_dct", coefficient_records(raster, tables));
  dct.insert("can_show", json::Value(kDctCanShow));
  dct.insert("cannot_show", json::Value(kDctCannotShow));
  dct.insert("status", json::Value(kObserved));

  // Stays default-constructed when there is no table 0 or it has no
  // "conventional_luminance_quality".
  json::Value quality;
  if (const json::Value* t = table_zero(tables))
    if (const json::Value* q = t->find("conventional_luminance_quality")) quality = *q;
  json::Value encoder = json::Value::object();
  encoder.insert("cannot_show", json::Value(kEncoderCannotShow));
  encoder.insert("compatible_quality", std::move(quality));
  // The identity is never inferred. Only table-family compatibility is reported.
  encoder.insert("encoder_identity", json::Value("unknown"));
  encoder.insert("family", json::Value(kEncoderFamily));

  json::Value out = json::Value::object();
  out.insert("double_compression", std::move(dct));
  out.insert("encoder_signatures", std::move(encoder));
  out.insert("qualification", json::Value(kQualification));
  out.insert("resampling", resampling(raster));
  return out;
}

}  // namespace quorvex::general::forensics

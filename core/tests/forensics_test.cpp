// Forensic indicators: DCT histogram records, resampling periodicity, the
// encoder signature and the raster bounds; and the content-credentials answer.
#include "general/forensics.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "general/credentials.hpp"
#include "support/images.hpp"

namespace {

using namespace quorvex;
namespace forensics = general::forensics;

// Builds an opaque RGBA image in row-major order, 4 bytes per pixel. Each colour channel follows
// its own mix of x and y, so neighbouring pixels differ and the DCT and profile code has texture
// to measure.
image::RgbaImage pattern(uint32_t w, uint32_t h) {
  image::RgbaImage img(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // The offset is widened to size_t before multiplying, so y * w * 4 cannot wrap in 32-bit
      // arithmetic on the large images used below.
      uint8_t* p = img.data.data() + (size_t(y) * w + x) * 4;
      p[0] = uint8_t((x * 37 + y * 11) % 256);
      p[1] = uint8_t((x * 5 + y * 53) % 256);
      p[2] = uint8_t((x ^ y) % 256);
      p[3] = 255;
    }
  return img;
}

// Builds one quantisation-table object. Quality defaults to 57, and CoefficientRecords expects
// that same 57 back as the compatible quality.
json::Value table(int id, std::vector<double> values, json::Value quality = json::Value(57)) {
  json::Value t = json::Value::object();
  t.insert("id", json::Value(id));
  json::Array v;
  for (double x : values) v.emplace_back(x);
  t.insert("zigzag_values", json::Value(std::move(v)));
  t.insert("conventional_luminance_quality", std::move(quality));
  return t;
}

json::Value tables(std::vector<json::Value> list) { return json::Value(json::Array(std::move(list))); }

// Walks nested object keys one at a time. A missing key throws with its name, so a bad lookup
// fails the test with a message instead of dereferencing null.
const json::Value& at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* cur = &v;
  for (std::string_view k : path) {
    cur = cur->find(k);
    if (cur == nullptr) throw std::runtime_error("missing " + std::string(k));
  }
  return *cur;
}

// Only width and height are set, so the check is judged from the dimensions alone. A zero side and
// 4097 x 4096 are refused, while a 1 x 1 image is accepted.
TEST(Forensics, RasterBounds) {
  for (const auto& [w, h] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 5}, {5, 0}, {4097, 4096}}) {
    image::RgbaImage img;
    img.width = w;
    img.height = h;
    const auto r = forensics::indicators(img, json::Value());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid configuration: forensic raster bounds");
  }
  EXPECT_TRUE(forensics::indicators(pattern(1, 1), json::Value()));
}

TEST(Forensics, TablesThatGiveNoRecords) {
  // A null value, an empty object, a table with only id 1 and an array holding a non-object string
  // each yield no coefficient records and a null compatible quality.
  const std::vector<json::Value> inputs{json::Value(), json::Value::object(), tables({table(1, {16, 11, 12})}),
                                        tables({json::Value("x")})};
  for (const json::Value& t : inputs) {
    const json::Value r = *forensics::indicators(pattern(16, 16), t);
    EXPECT_EQ(json::write_compact(at(r, {"double_compression", "approximate_decoded_dct"})), "[]");
    EXPECT_TRUE(at(r, {"encoder_signatures", "compatible_quality"}).is_null());
    EXPECT_EQ(at(r, {"qualification"}).as_string(),
              "constructed positive/negative history discrimination remains pending; raw observations only");
    EXPECT_EQ(at(r, {"encoder_signatures", "family"}).as_string(), "conventional_Annex_K_scaling_compatibility");
  }
}

TEST(Forensics, CoefficientRecords) {
  // Three zig-zag values: frequencies (1, 0) and (0, 1) only.
  const json::Value r = *forensics::indicators(pattern(100, 100), tables({table(1, {9}), table(0, {16, 11, 12})}));
  // Only the id 0 table feeds records; the id 1 table is ignored. Its first zig-zag value (DC)
  // gives no record, so the two remaining steps give the frequencies below.
  const auto& records = at(r, {"double_compression", "approximate_decoded_dct"}).as_array();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(json::write_compact(at(records[0], {"frequency"})), "[1,0]");
  EXPECT_EQ(json::write_compact(at(records[1], {"frequency"})), "[0,1]");
  // 11 is zig-zag entry 1 of the id 0 table, the step for frequency (1, 0).
  EXPECT_EQ(at(records[0], {"current_quantizer"}).as_double(), 11.0);
  // A 100 x 100 image holds floor(100 / 8) = 12 whole blocks per side, 12 x 12 = 144; the partial
  // 4-pixel edge is not counted.
  EXPECT_EQ(at(records[0], {"blocks"}).as_u64(), 144u);
  EXPECT_EQ(at(r, {"encoder_signatures", "compatible_quality"}).as_u64(), 57u);
  uint64_t total = 0;
  const auto& hist = at(records[0], {"histogram"}).as_array();
  // 257 bins; the counts sum to the block count, so each block adds exactly one coefficient to
  // each record's histogram.
  ASSERT_EQ(hist.size(), 257u);
  for (const auto& h : hist) total += h.as_u64();
  EXPECT_EQ(total, 144u);

  // Non-positive or non-numeric steps are skipped.
  const json::Value s = *forensics::indicators(pattern(16, 16), tables({table(0, {1, 0, -2, 1, 4, 5})}));
  const auto& only = at(s, {"double_compression", "approximate_decoded_dct"}).as_array();
  ASSERT_EQ(only.size(), 2u);
  EXPECT_EQ(json::write_compact(at(only[0], {"frequency"})), "[1,1]");

  const json::Value big = *forensics::indicators(pattern(1024, 1024), tables({table(0, {16, 11, 12, 14, 12, 10})}));
  // 4096 is 64 x 64 blocks, what a 512-pixel square yields, not the 16384 blocks of the full
  // 1024-pixel image.
  EXPECT_EQ(at(big, {"double_compression", "approximate_decoded_dct"}).as_array()[3].find("blocks")->as_u64(), 4096u);

  // A height of 7 holds no whole 8-pixel block row. Every record still appears, with zero blocks,
  // range [-128, -128] and one empty bin.
  const json::Value low = *forensics::indicators(pattern(64, 7), tables({table(0, {16, 11, 12, 14, 12, 10})}));
  for (const auto& rec : at(low, {"double_compression", "approximate_decoded_dct"}).as_array()) {
    EXPECT_EQ(rec.find("blocks")->as_u64(), 0u);
    EXPECT_EQ(json::write_compact(*rec.find("coefficient_range")), "[-128,-128]");
    EXPECT_EQ(rec.find("empty_bins_between_extrema")->as_u64(), 1u);
  }
}

TEST(Forensics, FlatBlockCoefficients) {
  // A flat block has no AC energy: every coefficient is 0, one occupied bin.
  const image::RgbaImage flat = quorvex::testing::grey_rgba(16, 8, 200);
  const json::Value r = *forensics::indicators(flat, tables({table(0, {16, 11, 12})}));
  const auto& rec = at(r, {"double_compression", "approximate_decoded_dct"}).as_array()[0];
  EXPECT_EQ(json::write_compact(*rec.find("coefficient_range")), "[0,0]");
  EXPECT_EQ(rec.find("empty_bins_between_extrema")->as_u64(), 0u);
  // Bin 128 holds coefficient 0: the 16 x 8 image has two blocks and both land there. This fits
  // bins covering -128 to 128.
  EXPECT_EQ(rec.find("histogram")->as_array()[128].as_u64(), 2u);
  // The profiles are flat too: every correlation is null.
  const json::Value wide = *forensics::indicators(pattern(40, 40), json::Value());
  // 15 lags, starting at 2 pixels and rising by one (see the stripes test), cover lags 2 through
  // 16.
  EXPECT_EQ(at(wide, {"resampling", "horizontal"}).as_array().size(), 15u);
  // Every byte is 255, so the profiles have no variance and no correlation can be computed.
  image::RgbaImage blank(40, 40);
  for (auto& b : blank.data) b = 255;
  const json::Value none = *forensics::indicators(blank, json::Value());
  for (const auto& lag : at(none, {"resampling", "vertical"}).as_array()) EXPECT_TRUE(lag.find("correlation")->is_null());
}

TEST(Forensics, SampleWindowAndProfiles) {
  struct Case {
    uint32_t w, h;
    std::string rect;
    size_t horizontal, vertical;
  };
  // A 512 x 512 window is centred on large images: (2000 - 512) / 2 = 744 and (1000 - 512) / 2 =
  // 244. Smaller images use the whole raster. 33 pixels along an axis give no lags there, and 34
  // give all 15.
  const std::vector<Case> cases{
      {2000, 1000, "[744,244,512,512]", 15, 15},
      {33, 40, "[0,0,33,40]", 0, 15},
      {34, 33, "[0,0,34,33]", 15, 0},
      {1, 1, "[0,0,1,1]", 0, 0},
  };
  for (const Case& c : cases) {
    const json::Value r = *forensics::indicators(pattern(c.w, c.h), json::Value());
    EXPECT_EQ(json::write_compact(at(r, {"resampling", "sample_rect"})), c.rect) << c.w;
    EXPECT_EQ(at(r, {"resampling", "horizontal"}).as_array().size(), c.horizontal) << c.w;
    EXPECT_EQ(at(r, {"resampling", "vertical"}).as_array().size(), c.vertical) << c.w;
  }
  // Columns that repeat every 4 pixels correlate at lags 4, 8, 12 and 16.
  image::RgbaImage stripes(64, 40);
  for (uint32_t y = 0; y < 40; ++y)
    for (uint32_t x = 0; x < 64; ++x) {
      uint8_t* p = stripes.data.data() + (size_t(y) * 64 + x) * 4;
      p[0] = p[1] = p[2] = x % 4 == 0 ? 250 : 10;
      p[3] = 255;
    }
  const json::Value r = *forensics::indicators(stripes, json::Value());
  const auto& lags = at(r, {"resampling", "horizontal"}).as_array();
  EXPECT_EQ(lags[0].find("lag_pixels")->as_u64(), 2u);
  EXPECT_NEAR(lags[2].find("correlation")->as_double(), 1.0, 1e-9);  // lag 4
  // Every row of the stripes image is identical, so the vertical profile is constant and its
  // correlation is null.
  EXPECT_TRUE(at(r, {"resampling", "vertical"}).as_array()[0].find("correlation")->is_null());
}

TEST(Credentials, AlwaysUnavailable) {
  const std::vector<uint8_t> empty;
  EXPECT_EQ(json::write_compact(*general::credentials::inspect(empty)),
            R"({"ai_generation":"unknown","required_feature":"credentials","status":"feature_unavailable"})");
  // Sizes are judged by the span alone; the bytes are never read.
  const uint8_t byte = 0;
  // 67,108,864 is 64 x 1024 x 1024; that exact size is accepted and one byte more is refused.
  const std::span<const uint8_t> limit(&byte, 67'108'864), over(&byte, 67'108'865);
  EXPECT_TRUE(general::credentials::inspect(limit));
  const auto refused = general::credentials::inspect(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid configuration: C2PA input exceeds byte limit");
}

}  // namespace

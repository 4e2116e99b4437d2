// Instance dumps: the document reader and the rasterisation into an ID image.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "evidence_quality/dump.hpp"

namespace {

namespace dp = quorvex::evidence_quality::dump;

// A byte view of the string with no copy; the string must outlive the view.
std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(DumpReader, Documents) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<dp::Instance> want;
    // The reader must refuse the text, and its message must contain this part.
    std::string error;  // a part of the reader's message when refused
  } cases[] = {
      {"empty array", "[]", {}, ""},
      {"newline after the array", "[]\n", {}, ""},
      {"other text after the array", "[] x", {}, "trailing"},
      {"object instead of array", "{}", {}, "a sequence"},
      {"only id and name", R"([{"id":3,"name":"car"}])", {{3, "car", {}, {}}}, ""},
      {"bounding_boxes alias", R"([{"id":3,"name":"car","bounding_boxes":[[1,2,3,4.5]]}])",
       {{3, "car", {{1, 2, 3, 4.5}}, {}}}, ""},
      {"both box keys", R"([{"id":3,"name":"car","boxes":[],"bounding_boxes":[]}])", {}, "duplicate field `boxes`"},
      {"extra key", R"([{"id":3,"name":"car","color":1}])", {},
       "unknown field `color`, expected one of `id`, `name`, `bounding_boxes`, `boxes`, `polygons`"},
      {"box of three", R"([{"id":3,"name":"car","boxes":[[1,2,3]]}])", {}, "invalid length 3"},
      {"box of five", R"([{"id":3,"name":"car","boxes":[[1,2,3,4,5]]}])", {}, "trailing characters"},
      {"point of three", R"([{"id":3,"name":"car","polygons":[[[0,0,1]]]}])", {}, "trailing characters"},
      {"point of one", R"([{"id":3,"name":"car","polygons":[[[0]]]}])", {}, "invalid length 1"},
      {"negative id", R"([{"id":-1,"name":"car"}])", {}, "invalid"},
      {"fractional id", R"([{"id":2.5,"name":"car"}])", {}, "invalid"},
      {"missing name", R"([{"id":2}])", {}, "missing field `name`"},
      {"id reported first", R"([{}])", {}, "missing field `id`"},
      {"positional", R"([[7,"car"]])", {{7, "car", {}, {}}}, ""},
      {"positional too short", R"([[7]])", {}, "invalid length 1, expected struct Instance with 4 elements"},
      {"polygon", R"([{"id":1,"name":"a","polygons":[[[0,0],[4,0],[0,4]]]}])",
       {{1, "a", {}, {{{0, 0}, {4, 0}, {0, 4}}}}}, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto got = dp::parse(bytes(k.text));
    if (!k.error.empty()) {
      ASSERT_FALSE(got);
      // Messages are matched by substring, so only the stable part of each needs to be listed.
      EXPECT_NE(got.error().to_string().find(k.error), std::string::npos) << got.error().to_string();
      continue;
    }
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, k.want);
  }
}

// The pixels of an ID image set to a non-zero ID, as (column, row).
std::vector<std::pair<uint32_t, uint32_t>> set_pixels(const dp::Rasterized& r) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  const auto& px = r.ids.as<uint16_t>();
  for (uint32_t y = 0; y < r.ids.height; ++y)
    for (uint32_t x = 0; x < r.ids.width; ++x)
      if (px[size_t(y) * r.ids.width + x] != 0) out.emplace_back(x, y);
  return out;
}

// A pixel is set when its centre (x + 0.5, y + 0.5) lies inside the shape, left and top edges
// inclusive, right and bottom exclusive; the triangle drops (3, 0) and (2, 1), whose centres lie
// on its slanted edge.
TEST(DumpRasterize, ShapesCoverPixelCentres) {
  using Pixels = std::vector<std::pair<uint32_t, uint32_t>>;
  struct Case {
    const char* what;
    std::string shape;
    Pixels want;
  } cases[] = {
      {"unit box", R"("boxes":[[0,0,1,1]])", {{0, 0}}},
      {"box shifted past the centre", R"("boxes":[[0.6,0,1,1]])", {{1, 0}}},
      {"centre on the left and top edges", R"("boxes":[[0.5,0.5,1,1]])", {{0, 0}}},
      {"box between centres", R"("boxes":[[1.2,1.2,0.2,0.2]])", {}},
      {"box clamped at the origin", R"("boxes":[[-1,-1,3,3]])", {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
      {"triangle", R"("polygons":[[[0,0],[4,0],[0,4]]])", {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {0, 2}}},
      {"square", R"("polygons":[[[0,0],[2,0],[2,2],[0,2]]])", {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Doubled braces are literal braces in fmt, so each shape becomes instance 9 in a 4 x 4 image.
    auto r = dp::rasterize(bytes(fmt::format(R"([{{"id":9,"name":"n",{}}}])", k.shape)), 4, 4);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->ids.color, quorvex::image::ColorType::L16);
    EXPECT_EQ(set_pixels(*r), k.want);
  }
}

TEST(DumpRasterize, LaterInstancesWinAndNamesBecomeLabels) {
  auto r = dp::rasterize(
      bytes(R"([{"id":1,"name":"  lead","boxes":[[0,0,2,1]]},{"id":65535,"name":"top","boxes":[[1,0,2,1]]}])"), 3,
      1);
  ASSERT_TRUE(r) << r.error().to_string();
  // The second box covers pixels 1 and 2, overwriting pixel 1 of the first; 65535 is the largest
  // ID a 16-bit image holds.
  EXPECT_EQ(r->ids.as<uint16_t>(), (std::vector<uint16_t>{1, 65535, 65535}));
  // Names become labels as written, leading spaces kept.
  EXPECT_EQ(r->labels, (std::map<uint32_t, std::string>{{1, "  lead"}, {65535, "top"}}));

  auto empty = dp::rasterize(bytes("[]"), 2, 2);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ids.as<uint16_t>(), (std::vector<uint16_t>(4, 0)));
  EXPECT_TRUE(empty->labels.empty());
}

// n instances with IDs 1 to n and no geometry, to probe the instance count limit.
std::string instances(size_t n) {
  std::string s = "[";
  for (size_t i = 1; i <= n; ++i) s += fmt::format("{}{{\"id\":{},\"name\":\"o\"}}", i > 1 ? "," : "", i);
  return s + "]";
}

// One instance with n boxes, each covering a whole 4096 x 4096 image, to probe the rasterization
// work limit.
std::string whole_boxes(size_t n) {
  std::string s = "[{\"id\":1,\"name\":\"o\",\"boxes\":[";
  for (size_t i = 0; i < n; ++i) s += fmt::format("{}[0,0,4096,4096]", i ? "," : "");
  return s + "]}]";
}

TEST(DumpRasterize, Refusals) {
  // One byte over the dump byte budget; the content is only spaces.
  const std::string big(dp::kByteBudget + 1, ' ');
  struct Case {
    const char* what;
    std::string dump;
    uint32_t w, h;
    std::string error;  // empty: accepted
  } cases[] = {
      {"over the byte budget", big, 4, 4, "invalid configuration: instance dump exceeds byte budget"},
      {"not an array", "{}", 4, 4, "report JSON error: "},
      {"zero width", "[]", 0, 4, "invalid configuration: instance dump exceeds object/pixel budget"},
      {"too many pixels", "[]", 4097, 4096, "invalid configuration: instance dump exceeds object/pixel budget"},
      {"1024 instances", instances(1024), 4, 4, ""},
      {"1025 instances", instances(1025), 4, 4, "invalid configuration: instance dump exceeds object/pixel budget"},
      {"id 0", R"([{"id":0,"name":"a"}])", 4, 4, "invalid configuration: invalid/duplicate dump id/name/geometry"},
      {"id 65536", R"([{"id":65536,"name":"a"}])", 4, 4,
       "invalid configuration: invalid/duplicate dump id/name/geometry"},
      {"blank name", R"([{"id":1,"name":" \t "}])", 4, 4,
       "invalid configuration: invalid/duplicate dump id/name/geometry"},
      {"repeated id", R"([{"id":1,"name":"a"},{"id":1,"name":"b"}])", 4, 4,
       "invalid configuration: invalid/duplicate dump id/name/geometry"},
      {"box of width 0", R"([{"id":1,"name":"a","boxes":[[0,0,0,1]]}])", 4, 4,
       "invalid configuration: invalid dump box"},
      {"polygon of two points", R"([{"id":1,"name":"a","polygons":[[[0,0],[1,1]]]}])", 4, 4,
       "invalid configuration: invalid dump polygon"},
      {"four whole-image boxes fill the work budget", whole_boxes(4), 4096, 4096, ""},
      {"a fifth exceeds it", whole_boxes(5), 4096, 4096,
       "invalid configuration: dump rasterization exceeds work budget"},
      {"polygon work", R"([{"id":1,"name":"a","polygons":[[[0,0],[4096,0],[4096,4096],[0,4096],[0,1]]]}])", 4096,
       4096, "invalid configuration: dump polygon work budget exceeded"},
  };
  // Refusals are matched by message prefix; an empty expected message means the dump must be
  // accepted.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto r = dp::rasterize(bytes(k.dump), k.w, k.h);
    if (k.error.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with(k.error)) << r.error().to_string();
  }

  // One polygon of 1025 points, all on row 0 with x cycling through 0, 1 and 2.
  std::string many = "[{\"id\":1,\"name\":\"a\",\"polygons\":[[";
  for (int i = 0; i < 1025; ++i) many += fmt::format("{}[{},0]", i ? "," : "", i % 3);
  many += "]]}]";
  auto r = dp::rasterize(bytes(many), 4, 4);
  ASSERT_FALSE(r);
  // Refused with the plain invalid-polygon message on a small 4 x 4 image.
  EXPECT_EQ(r.error().to_string(), "invalid configuration: invalid dump polygon");
}

}  // namespace

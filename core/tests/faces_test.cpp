// Face records and face-safe crops: crop declarations read from JSON, the
// rectangle rule, ratio crops, safe translations and the crop check.
#include "dezu7/faces.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace quorvex;
namespace faces = dezu7::faces;
using dezu7::vision::Rect;

// One digest is shared by image_of and report_for, so a default report is bound to its image. The
// "digest" validation case swaps in a different 64-character value to break that binding.
const std::string kDigest(64, 'a');

// Builds an all-black RGB image with three bytes per pixel. The size_t cast makes w * h * 3
// compute in 64 bits instead of wrapping in uint32_t.
dezu7::vision::VisionImage image_of(uint32_t w, uint32_t h) {
  dezu7::vision::VisionImage img;
  img.width = w;
  img.height = h;
  img.rgb.assign(size_t(w) * h * 3, 0);
  img.sha256 = kDigest;
  return img;
}

// This is the baseline report that FaceReport::validate accepts against an image_of of the same
// size. Each validation case below edits one field of it.
faces::FaceReport report_for(uint32_t w, uint32_t h, std::vector<faces::Face> list = {}) {
  faces::FaceReport r;
  r.image_sha256 = kDigest;
  r.image_size = {w, h};
  r.faces = std::move(list);
  r.provenance = dezu7::vision::Provenance::fixture("no-face-inference");
  return r;
}

faces::Face face_at(Rect box) {
  faces::Face f;
  f.bbox = box;
  // A score of 0.9 lies inside the accepted score range, so faces built here fail validation only
  // through their box, unless a case changes the score.
  f.score = 0.9f;
  return f;
}

// Collapses any result into one string, "ok" on success or the error text, so success and each
// refusal are checked with a single EXPECT_EQ.
std::string error_of(const auto& result) { return result ? std::string("ok") : result.error().to_string(); }

// ---- reading declarations ----

TEST(CropSpecReading, Forms) {
  const auto ratio = faces::CropSpec::ratio(16, 9);
  // All four spellings must read to the same ratio. Key order does not matter, the positional
  // array puts the variant tag first, and 16.0 is accepted where a whole number is expected.
  for (const char* text : {R"({"kind": "ratio", "width": 16, "height": 9})", R"({"height": 9, "kind": "ratio", "width": 16})",
                           R"(["ratio", 16, 9])", R"({"kind": "ratio", "width": 16.0, "height": 9})"}) {
    auto r = json::from_text<faces::CropSpec>(text);
    ASSERT_TRUE(r) << text << ": " << r.error().to_string();
    EXPECT_EQ(*r, ratio) << text;
  }
  auto rect = json::from_text<faces::CropSpec>(R"({"kind": "rectangle", "rect": [0, 0, 640, 360]})");
  ASSERT_TRUE(rect);
  EXPECT_EQ(*rect, faces::CropSpec::rectangle(Rect{0, 0, 640, 360}));
  // 1e39 is beyond the largest float, so reading stores infinity instead of refusing. evaluate is
  // where a non-finite ratio component is refused.
  auto wide = json::from_text<faces::CropSpec>(R"({"kind": "ratio", "width": 1e39, "height": 9})");
  ASSERT_TRUE(wide) << wide.error().to_string();
  EXPECT_TRUE(std::isinf(wide->width));
}

TEST(CropSpecReading, Refusals) {
  struct Case {
    const char* text;
    const char* message_start;
  };
  // Messages are matched by prefix only, so text after the prefix does not affect a case.
  // Struct-form rectangles need all four fields, and arrays need exactly the element count of the
  // target.
  const Case cases[] = {
      {R"({"width": 16, "height": 9})", "missing field `kind`"},
      {R"({"kind": "square", "width": 16})", "unknown variant `square`, expected `ratio` or `rectangle`"},
      {R"({"kind": "ratio", "width": 16, "height": 9, "depth": 1})", "unknown field `depth`"},
      {R"({"kind": "ratio", "kind": "ratio", "width": 16, "height": 9})", "duplicate field `kind`"},
      {R"({"kind": "ratio", "width": 16})", "missing field `height`"},
      {R"({"kind": "rectangle", "rect": {"x": 0, "y": 0, "width": 1}})", "missing field `height`"},
      {R"({"kind": "rectangle", "rect": [0, 0, 1]})", "invalid length 3, expected struct Rect with 4 elements"},
      {R"(["ratio", 16])", "invalid length 1, expected struct variant CropSpec::Ratio with 2 elements"},
      {R"({"kind": "ratio", "width": "16", "height": 9})", "invalid type: string \"16\""},
  };
  for (const Case& c : cases) {
    auto r = json::from_text<faces::CropSpec>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().to_string().starts_with(c.message_start)) << c.text << " -> " << r.error().to_string();
  }
  // Arrays that are too long are refused as well, without pinning the message.
  EXPECT_FALSE(json::from_text<faces::CropSpec>(R"(["ratio", 16, 9, 1])"));
  EXPECT_FALSE(json::from_text<faces::CropSpec>(R"({"kind": "rectangle", "rect": [0, 0, 1, 1, 1]})"));
}

TEST(CropResultWriting, FloatsWidenAndAbsentSuggestionIsNull) {
  faces::CropResult r;
  // 0.1f widened to double is written as 0.10000000149011612. The expected text also shows keys in
  // alphabetical order, whole floats as 1.0 and an unset suggested_safe_crop as null.
  r.declared = faces::CropSpec::ratio(0.1f, 1);
  r.crop = Rect{0, 0, 1, 1};
  r.faces = {faces::FaceCropStatus::cut};
  r.suggestion_reason = std::string(faces::kNoSafeCrop);
  EXPECT_EQ(json::write_compact(json::to_value(r)),
            R"({"crop":{"height":1.0,"width":1.0,"x":0.0,"y":0.0},"declared":{"height":1.0,"kind":"ratio",)"
            R"("width":0.10000000149011612},"faces":["cut"],"suggested_safe_crop":null,)"
            R"("suggestion_reason":"No crop of these dimensions can retain all detected faces."})");
}

// ---- resolving crops ----

TEST(RatioCrop, Placement) {
  // Worked case: 16:9 in 1000 x 1000 takes the full width and a height of 1000 / (16/9) = 562.5.
  // Centring on y 500 gives y = 500 - 281.25 = 218.75, and x = 500 - 500 = 0.
  auto c = faces::ratio_crop({1000, 1000}, {500, 500}, 16.0f / 9.0f);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->width, 1000.0f);
  EXPECT_EQ(c->height, 562.5f);
  EXPECT_EQ(c->x, 0.0f);
  EXPECT_EQ(c->y, 218.75f);
  // Clamped into the image near a corner.
  auto corner = faces::ratio_crop({1000, 500}, {990, 5}, 1.0f);
  ASSERT_TRUE(corner);
  EXPECT_EQ(*corner, (Rect{500, 0, 500, 500}));
}

TEST(RatioCrop, Refusals) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::array<uint32_t, 2> size;
    float ratio;
    const char* message;
  };
  // A 1:3 crop of a 100 x 7 image yields a box that the rectangle rule refuses, so it carries that
  // rule's message. Ratios far from 1, infinity and NaN share the aspect-ratio message.
  const Case cases[] = {
      {{100, 7}, 1.0f / 3.0f, "invalid vision input: box outside original image"},
      {{100, 100}, 1.0f / 2000.0f, "invalid vision input: crop aspect ratio"},
      {{100, 100}, 1001.0f, "invalid vision input: crop aspect ratio"},
      {{100, 100}, inf, "invalid vision input: crop aspect ratio"},
      {{100, 100}, std::nanf(""), "invalid vision input: crop aspect ratio"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(faces::ratio_crop(c.size, {1, 1}, c.ratio)), c.message) << c.ratio;
}

TEST(RectRule, InsideTheImage) {
  const float nan = std::nanf("");
  struct Case {
    Rect r;
    bool ok;
  };
  // Against 640 x 480, the full frame and the last single pixel pass. One pixel past the right
  // edge, negative x, zero height, NaN, half a pixel past the edge and infinite height all fail.
  const Case cases[] = {{{0, 0, 640, 480}, true},    {{0, 0, 641, 480}, false},  {{-1, 0, 10, 10}, false},
                        {{0, 0, 10, 0}, false},      {{nan, 0, 1, 1}, false},    {{0, 0, 640.5f, 480}, false},
                        {{639, 479, 1, 1}, true},    {{0, 0, 1, std::numeric_limits<float>::infinity()}, false}};
  for (const Case& c : cases) {
    auto st = Rect::validate(c.r, {640, 480});
    EXPECT_EQ(bool(st), c.ok) << c.r.x << "," << c.r.y << "," << c.r.width << "," << c.r.height;
    if (!st) {
      EXPECT_EQ(st.error().to_string(), "invalid vision input: box outside original image");
    }
  }
}

TEST(CropEvaluation, FaceStatusesAndSuggestions) {
  // In the 200 x 100 image, with the crop covering x 0..100, the second face spans 90..110 across
  // x = 100. The third face starts exactly at x = 100, which counts as excluded rather than cut.
  const std::vector<faces::Face> list = {
      face_at({10, 10, 20, 20}),    // inside
      face_at({90, 10, 20, 20}),    // straddles the right edge
      face_at({100, 10, 10, 20}),   // shares only the edge
  };
  auto r = faces::evaluate({200, 100}, {50, 50}, list, faces::CropSpec::rectangle({0, 0, 100, 100}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->faces, (std::vector<faces::FaceCropStatus>{faces::FaceCropStatus::included, faces::FaceCropStatus::cut,
                                                          faces::FaceCropStatus::excluded}));
  // Moving the crop right by 10, to x 10..110, takes in the cut face's right edge at 110, while
  // the first face, starting at x 10, stays inside.
  ASSERT_TRUE(r->suggested_safe_crop);
  EXPECT_EQ(*r->suggested_safe_crop, (Rect{10, 0, 100, 100}));
  EXPECT_EQ(r->suggestion_reason, faces::kTranslationKeeps);

  // Faces at x 0..10 and 180..190 span 190 pixels, wider than the 100-pixel crop, so no
  // translation keeps both and no suggestion is made.
  auto spread = faces::evaluate({200, 100}, {50, 50}, {face_at({0, 0, 10, 10}), face_at({180, 0, 10, 10})},
                                faces::CropSpec::rectangle({0, 0, 100, 100}));
  ASSERT_TRUE(spread);
  EXPECT_FALSE(spread->suggested_safe_crop);
  EXPECT_EQ(spread->suggestion_reason, faces::kNoSafeCrop);

  // With no detections, the declared crop itself comes back as the suggestion.
  auto none = faces::evaluate({200, 100}, {50, 50}, {}, faces::CropSpec::ratio(1, 1));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->faces.empty());
  EXPECT_EQ(none->suggested_safe_crop, none->crop);
  EXPECT_EQ(none->suggestion_reason, faces::kNoDetections);
}

TEST(CropEvaluation, RatioComponents) {
  // Ratio components must be finite and positive. Zero, negative and infinite values share one
  // message, and that includes the infinity produced by reading 1e39.
  for (auto [w, h] : {std::pair{0.0f, 9.0f}, {-16.0f, 9.0f}, {16.0f, std::numeric_limits<float>::infinity()}})
    EXPECT_EQ(error_of(faces::evaluate({100, 100}, {50, 50}, {}, faces::CropSpec::ratio(w, h))),
              "invalid vision input: crop ratio components");
}

// ---- the crop check ----

TEST(CropCheck, CountsFocalPointAndFirstFailure) {
  const auto img = image_of(100, 50);
  const auto rep = report_for(100, 50);
  const auto ok = faces::CropSpec::ratio(1, 1);
  // The declared list must hold 1 to 32 crops: an empty list and 33 are refused, and 32 passes.
  EXPECT_EQ(error_of(faces::crop_check(img, rep, {}, std::nullopt)), "invalid vision input: declare 1..32 crops");
  EXPECT_EQ(error_of(faces::crop_check(img, rep, std::vector<faces::CropSpec>(33, ok), std::nullopt)),
            "invalid vision input: declare 1..32 crops");
  EXPECT_TRUE(faces::crop_check(img, rep, std::vector<faces::CropSpec>(32, ok), std::nullopt));
  // With no focal point given, the centre of the 100 x 50 image, (50, 25), is used.
  auto centred = faces::crop_check(img, rep, {ok}, std::nullopt);
  ASSERT_TRUE(centred);
  EXPECT_EQ(centred->focal_point, (std::array<float, 2>{50, 25}));
  // x = 100 equals the width and so lies outside, while (0, 0) lies inside.
  EXPECT_EQ(error_of(faces::crop_check(img, rep, {ok}, std::array<float, 2>{100, 10})),
            "invalid vision input: focal point outside image");
  EXPECT_TRUE(faces::crop_check(img, rep, {ok}, std::array<float, 2>{0, 0}));
  // Crops are checked in order and the first failure is reported. The 101-wide rectangle fails
  // before the zero ratio component after it is reached.
  auto second_fails = faces::crop_check(
      img, rep, {ok, faces::CropSpec::rectangle({0, 0, 101, 10}), faces::CropSpec::ratio(0, 1)}, std::nullopt);
  EXPECT_EQ(error_of(second_fails), "invalid vision input: box outside original image");
}

TEST(FaceReportRules, Validation) {
  const auto img = image_of(100, 50);
  struct Case {
    const char* name;
    std::function<void(faces::FaceReport&)> edit;
    const char* message;
  };
  // Size, digest and limitations text are bound exactly, so even a trailing space on the
  // limitations fails. A landmark at x 100, equal to the width, is out of range.
  const Case cases[] = {
      {"valid", [](faces::FaceReport&) {}, "ok"},
      {"alias schema", [](faces::FaceReport& r) { r.schema = "quorvex-faces.v2"; }, "ok"},
      {"size", [](faces::FaceReport& r) { r.image_size = {100, 51}; }, "invalid vision input: face receipt binding/count/limits"},
      {"digest", [](faces::FaceReport& r) { r.image_sha256 = std::string(64, 'b'); }, "invalid vision input: face receipt binding/count/limits"},
      {"limitations", [](faces::FaceReport& r) { r.limitations += " "; }, "invalid vision input: face receipt binding/count/limits"},
      {"provenance", [](faces::FaceReport& r) { r.provenance.model_id.clear(); }, "invalid vision input: incomplete model provenance"},
      {"box", [](faces::FaceReport& r) { r.faces = {face_at({90, 0, 20, 10})}; }, "invalid vision input: box outside original image"},
      {"score", [](faces::FaceReport& r) { r.faces = {face_at({0, 0, 10, 10})}; r.faces[0].score = 1.5f; }, "invalid vision input: face score/landmarks"},
      {"four landmarks", [](faces::FaceReport& r) { r.faces = {face_at({0, 0, 10, 10})}; r.faces[0].landmarks.assign(4, {1, 1}); }, "invalid vision input: face score/landmarks"},
      {"landmark at width", [](faces::FaceReport& r) { r.faces = {face_at({0, 0, 10, 10})}; r.faces[0].landmarks.assign(5, {1, 1}); r.faces[0].landmarks[2] = {100, 1}; }, "invalid vision input: face score/landmarks"},
  };
  for (const Case& c : cases) {
    auto rep = report_for(100, 50);
    c.edit(rep);
    EXPECT_EQ(error_of(faces::FaceReport::validate(rep, img)), c.message) << c.name;
  }
  // Pins the length of the limitations text, so any edit to that text fails here.
  EXPECT_EQ(std::string(faces::kLimitations).size(), 171u);
}

}  // namespace

/*
 * Tests the mask-metrics scorer from its building blocks up to the batch section. The blocks are
 * the tolerance disk of pixel offsets, label predicates, parsing of name=kind=args class specs,
 * and checked creation of label maps. On top of them come the policy and size refusals from
 * evaluate, its per-class counts, statuses and summary, the outline and nearness helpers behind
 * boundary F, the compact JSON report, and label images read from PNG and EXR files. The batch
 * section joins flags, files and evaluate. Small helpers build maps, specs and policies and turn
 * unexpected refusals into test failures.
 */
#include "mask_metrics.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "batch/native.hpp"
#include "image/codec.hpp"
#include "support/files.hpp"
#include "support/png.hpp"

namespace {

using namespace quorvex;
using mask_metrics::ClassSelection;
using mask_metrics::ClassSpec;
using mask_metrics::Labels;
using mask_metrics::Offset;
using mask_metrics::Policy;
using mask_metrics::Predicate;

// Prefix that every configuration refusal carries in its to_string form.
const std::string kInvalid = "invalid configuration: ";

// Builds a label map through Labels::create, recording a test failure when the size check refuses
// it.
Labels labels(uint32_t w, uint32_t h, std::vector<uint32_t> v) {
  auto l = Labels::create(w, h, std::move(v));
  EXPECT_TRUE(l.has_value());
  return *l;
}

// A w x h map of `fill` with the rectangle [x0, x1) x [y0, y1) set to `label`.
Labels rect(uint32_t w, uint32_t h, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t label = 1,
            uint32_t fill = 0) {
  // Row-major layout: pixel (x, y) lives at y*w + x, widened to size_t before multiplying.
  std::vector<uint32_t> v(size_t(w) * h, fill);
  for (uint32_t y = y0; y < y1; ++y)
    for (uint32_t x = x0; x < x1; ++x) v[size_t(y) * w + x] = label;
  return labels(w, h, std::move(v));
}

// Parses a class spec such as car=id=3,4, failing the test on a refusal.
ClassSpec spec(const std::string& text) {
  auto s = ClassSpec::parse(text);
  EXPECT_TRUE(s.has_value()) << text;
  return *s;
}

// Defaults to a 2-pixel boundary tolerance and no void class.
Policy policy_of(ClassSelection sel, double tolerance = 2.0, std::optional<ClassSpec> void_class = std::nullopt) {
  Policy p;
  p.classes = std::move(sel);
  p.boundary_tolerance_px = tolerance;
  p.void_class = std::move(void_class);
  return p;
}

// Falls back to an empty Report on refusal, so later checks fail instead of dereferencing an
// error.
mask_metrics::Report eval(const Labels& pred, const Labels& ref, const Policy& policy) {
  auto r = mask_metrics::evaluate(pred, ref, policy);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return r ? *r : mask_metrics::Report{};
}

// Returns the refusal text, or an empty string when evaluate unexpectedly succeeds.
std::string eval_error(const Labels& pred, const Labels& ref, const Policy& policy) {
  auto r = mask_metrics::evaluate(pred, ref, policy);
  EXPECT_FALSE(r.has_value());
  return r ? "" : r.error().to_string();
}

// Offsets are the integer (dx, dy) with dx*dx + dy*dy at most t*t. t=1 gives the centre and four
// neighbours; t=1.5 adds the diagonals (2 <= 2.25) for 9; t=2 adds the four at distance 2 for 13,
// since (1, 2) has 5 > 4. Values below 1 keep only the centre.
TEST(MaskMetricsOffsets, CountsAndOrder) {
  const struct {
    double t;
    size_t count;
  } cases[] = {{0.0, 1}, {0.5, 1}, {1.0, 5}, {1.5, 9}, {2.0, 13}, {64.0, 12853}};
  for (const auto& c : cases) EXPECT_EQ(mask_metrics::tolerance_offsets(c.t).size(), c.count) << c.t;
  // Order is by dy, then dx, so the list reads row by row from the top.
  EXPECT_EQ(mask_metrics::tolerance_offsets(1.0),
            (std::vector<Offset>{{0, -1}, {-1, 0}, {0, 0}, {1, 0}, {0, 1}}));
  EXPECT_EQ(mask_metrics::tolerance_offsets(0.0), (std::vector<Offset>{{0, 0}}));
}

// mask holds for any non-zero label, above is strict, range includes both ends, ids is set
// membership in any order, and a label-glob predicate never matches a numeric label.
TEST(MaskMetricsPredicates, LabelTests) {
  const struct {
    Predicate p;
    uint32_t label;
    bool holds;
  } cases[] = {
      {Predicate::mask(), 0, false},     {Predicate::mask(), 7, true},
      {Predicate::above(3), 3, false},   {Predicate::above(3), 4, true},
      {Predicate::range(3, 5), 2, false}, {Predicate::range(3, 5), 3, true},
      {Predicate::range(3, 5), 5, true}, {Predicate::range(3, 5), 6, false},
      {Predicate::ids({9, 2}), 2, true}, {Predicate::ids({9, 2}), 9, true},
      {Predicate::ids({9, 2}), 3, false}, {Predicate::labels("*"), 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_metrics::matches(c.p, c.label), c.holds) << c.label;
}

TEST(MaskMetricsClassSpec, ParsesAndRefusesGlobs) {
  // The name is the text before the first equals sign; the rest picks the predicate kind and its
  // arguments.
  EXPECT_EQ(spec("car=id=3,4").predicate, Predicate::ids({3, 4}));
  EXPECT_EQ(spec("car=id=3,4").name, "car");
  EXPECT_EQ(spec("bright=above=2.5").predicate, Predicate::above(2.5));
  EXPECT_EQ(spec("band=range=1,5").predicate, Predicate::range(1, 5));
  EXPECT_EQ(spec("any=mask").predicate, Predicate::mask());
  // Label and material glob forms are refused, with a hint listing the accepted kinds.
  for (const char* text : {"car=label=car*", "wood=material=oak"}) {
    auto s = ClassSpec::parse(text);
    ASSERT_FALSE(s.has_value()) << text;
    EXPECT_EQ(s.error().to_string(),
              kInvalid + "label-glob predicates need a dictionary; use id=, range=, above= or mask");
  }
  // The layer-spec form's own refusals pass through unchanged.
  auto raw = evidence_quality::layers::parse_layer_spec("noequals");
  // Text the shared layer-spec parser rejects yields the very same error from ClassSpec::parse.
  auto s = ClassSpec::parse("noequals");
  ASSERT_FALSE(raw.has_value());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), raw.error());
}

TEST(MaskMetricsLabels, CreateChecksSize) {
  EXPECT_TRUE(Labels::create(2, 3, std::vector<uint32_t>(6)).has_value());
  // Value counts one short, one over, or non-zero for a 0x0 map are all refused.
  for (auto [w, h, n] : {std::tuple{2u, 3u, size_t(5)}, {2u, 3u, size_t(7)}, {0u, 0u, size_t(1)}}) {
    auto l = Labels::create(w, h, std::vector<uint32_t>(n));
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error().to_string(), kInvalid + "label image size is inconsistent");
  }
  // A 10001x10000 map is refused; only the failure is checked, not its message.
  auto huge = Labels::create(10001, 10000, {});
  ASSERT_FALSE(huge.has_value());
}

// Tolerance must be finite and lie in [0, 64] inclusive, and there must be 1 to 256 classes. Names
// must be unique across the whole list, not just among neighbours, and the duplicate is quoted
// with inner quotes escaped. A range whose low end exceeds its high end is refused as a class and
// as a void class alike.
TEST(MaskMetricsEvaluate, RefusesBadPolicies) {
  const Labels a = rect(4, 4, 0, 0, 2, 2);
  const std::string tolerance = kInvalid + "boundary tolerance must be finite and between 0 and 64 pixels";
  const std::string count = kInvalid + "declare between 1 and 256 classes";
  std::vector<ClassSpec> many;
  for (int i = 0; i < 257; ++i) many.push_back(spec(fmt::format("c{}=id={}", i, i)));
  std::vector<ClassSpec> max_classes(many.begin(), many.begin() + 256);
  ClassSpec bad_range{"band", Predicate::range(5, 1)};
  const struct {
    Policy policy;
    std::string error;  // empty: accepted
  } cases[] = {
      {policy_of(ClassSelection::foreground(), 64.0), ""},
      {policy_of(ClassSelection::foreground(), 0.0), ""},
      {policy_of(ClassSelection::foreground(), 64.5), tolerance},
      {policy_of(ClassSelection::foreground(), -0.5), tolerance},
      {policy_of(ClassSelection::foreground(), std::nan("")), tolerance},
      {policy_of(ClassSelection::foreground(), std::numeric_limits<double>::infinity()), tolerance},
      {policy_of(ClassSelection::of({})), count},
      {policy_of(ClassSelection::of(many)), count},
      {policy_of(ClassSelection::of(max_classes)), ""},
      {policy_of(ClassSelection::of({spec("a=mask"), spec("b=id=1"), spec("a=id=2")})),
       kInvalid + "duplicate class name \"a\""},
      {policy_of(ClassSelection::of({spec("a\"b=mask"), spec("a\"b=mask")})),
       kInvalid + "duplicate class name \"a\\\"b\""},
      {policy_of(ClassSelection::of({bad_range})), kInvalid + "invalid layer predicate"},
      {policy_of(ClassSelection::foreground(), 2.0, bad_range), kInvalid + "invalid layer predicate"},
  };
  for (const auto& c : cases) {
    auto r = mask_metrics::evaluate(a, a, c.policy);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(MaskMetricsEvaluate, RefusesDifferentSizes) {
  // Sizes are reported width by height, prediction first.
  EXPECT_EQ(eval_error(rect(4, 3, 0, 0, 1, 1), rect(3, 4, 0, 0, 1, 1), policy_of(ClassSelection::foreground())),
            kInvalid + "prediction is 4x3 but reference is 3x4; masks are never resampled");
  // The policy is checked before the sizes.
  EXPECT_EQ(eval_error(rect(4, 3, 0, 0, 1, 1), rect(3, 4, 0, 0, 1, 1), policy_of(ClassSelection::foreground(), 65)),
            kInvalid + "boundary tolerance must be finite and between 0 and 64 pixels");
}

TEST(MaskMetricsEvaluate, RefusesMapsWhoseLabelsDoNotFitTheirSize) {
  // Built directly rather than through create, so the map claims 2x2 but holds 3 labels; evaluate
  // checks this itself for either argument.
  Labels short_map{std::vector<uint32_t>(3, 1), 2, 2};
  const Labels full = labels(2, 2, {1, 1, 1, 1});
  EXPECT_EQ(eval_error(short_map, full, policy_of(ClassSelection::foreground())),
            kInvalid + "label image size is inconsistent");
  EXPECT_EQ(eval_error(full, short_map, policy_of(ClassSelection::each_label())),
            kInvalid + "label image size is inconsistent");
}

TEST(MaskMetricsEvaluate, EqualMapsScorePerfectly) {
  std::vector<uint32_t> v(8 * 8);
  // Label is row/3 + column/4, so row blocks 0-2, 3-5, 6-7 and column blocks 0-3, 4-7 yield labels
  // 0 to 3, each scored as its own class.
  for (size_t i = 0; i < v.size(); ++i) v[i] = uint32_t((i / 8) / 3 + (i % 8) / 4);
  const Labels m = labels(8, 8, v);
  const auto r = eval(m, m, policy_of(ClassSelection::each_label()));
  ASSERT_FALSE(r.classes.empty());
  for (const auto& c : r.classes) {
    EXPECT_EQ(c.status, "scored");
    EXPECT_EQ(c.iou, 1.0);
    EXPECT_EQ(c.dice, 1.0);
    EXPECT_EQ(c.precision, 1.0);
    EXPECT_EQ(c.recall, 1.0);
    ASSERT_TRUE(c.boundary.has_value()) << c.name;
    EXPECT_EQ(c.boundary->f_score, 1.0);
  }
  EXPECT_EQ(r.summary.state, "scored");
  EXPECT_EQ(r.summary.label_agreement, 1.0);
  EXPECT_EQ(r.summary.macro_boundary_f, 1.0);
}

TEST(MaskMetricsEvaluate, CountsAndSummaryOfOverlappingShapes) {
  // Reference square 4x4 at (2,2); prediction 4x4 at (4,2): 8 pixels shared.
  const Labels ref = rect(10, 10, 2, 2, 6, 6);
  const Labels pred = rect(10, 10, 4, 2, 8, 6);
  const auto r = eval(pred, ref, policy_of(ClassSelection::foreground(), 0.0));
  ASSERT_EQ(r.classes.size(), 1u);
  const auto& c = r.classes[0];
  EXPECT_EQ(c.name, "foreground");
  EXPECT_EQ(c.reference_pixels, 16u);
  EXPECT_EQ(c.predicted_pixels, 16u);
  EXPECT_EQ(c.intersection, 8u);
  // Union is 16 + 16 - 8 = 24; dice is 2*8 over 16+16; precision and recall are each 8/16.
  EXPECT_EQ(c.union_, 24u);
  EXPECT_EQ(c.iou, 8.0 / 24.0);
  EXPECT_EQ(c.dice, 16.0 / 32.0);
  EXPECT_EQ(c.precision, 0.5);
  EXPECT_EQ(c.recall, 0.5);
  EXPECT_EQ(r.summary.micro_iou, 8.0 / 24.0);
  EXPECT_EQ(r.summary.min_iou, 8.0 / 24.0);
  // Labels differ on the 8 pixels only in the reference plus the 8 only in the prediction, so 84
  // of 100 agree.
  EXPECT_EQ(r.summary.label_agreement, (100.0 - 16.0) / 100.0);
  EXPECT_EQ(r.void_pixels, 0u);
  EXPECT_EQ(r.evaluated_pixels, 100u);
}

// The prediction is the reference square moved one column right; both 5x5 outlines have 16 pixels.
TEST(MaskMetricsEvaluate, ShiftedShapeMeetsTolerance) {
  const Labels ref = rect(12, 12, 3, 3, 8, 8);
  const Labels pred = rect(12, 12, 4, 3, 9, 8);
  const struct {
    double t;
    bool perfect;
  } cases[] = {{0.0, false}, {0.5, false}, {1.0, true}, {1.5, true}, {5.0, true}};
  // A tolerance of 1 or more includes the (1, 0) offset, so each outline pixel finds a partner one
  // column away. Tolerances 0 and 0.5 keep only the centre, leaving the shifted edges unmatched.
  for (const auto& c : cases) {
    const auto r = eval(pred, ref, policy_of(ClassSelection::foreground(), c.t));
    ASSERT_TRUE(r.classes[0].boundary.has_value());
    const auto& b = *r.classes[0].boundary;
    EXPECT_EQ(b.reference_pixels, 16u);
    EXPECT_EQ(b.predicted_pixels, 16u);
    if (c.perfect) {
      EXPECT_EQ(b.precision, 1.0) << c.t;
      EXPECT_EQ(b.recall, 1.0) << c.t;
      EXPECT_EQ(b.f_score, 1.0) << c.t;
    } else {
      EXPECT_LT(*b.precision, 1.0) << c.t;
      EXPECT_LT(*b.recall, 1.0) << c.t;
      EXPECT_LT(b.f_score, 1.0) << c.t;
    }
  }
}

TEST(MaskMetricsEvaluate, StatusesAndTheirMissingValues) {
  // Labels: 1 in both, 2 only in the reference, 3 only in the prediction.
  const Labels ref = labels(4, 1, {1, 2, 2, 0});
  const Labels pred = labels(4, 1, {1, 3, 0, 0});
  const auto r = eval(pred, ref,
                      policy_of(ClassSelection::of({spec("one=id=1"), spec("two=id=2"), spec("three=id=3"),
                                                    spec("nine=id=9")})));
  ASSERT_EQ(r.classes.size(), 4u);
  const auto& one = r.classes[0];
  const auto& two = r.classes[1];
  const auto& three = r.classes[2];
  const auto& nine = r.classes[3];
  EXPECT_EQ(one.status, "scored");
  // A class only in the reference is missed: nothing was predicted, so precision has no value
  // while recall is 0.
  EXPECT_EQ(two.status, "missed");
  EXPECT_EQ(two.iou, 0.0);
  EXPECT_EQ(two.precision, std::nullopt);
  EXPECT_EQ(two.recall, 0.0);
  // A class only in the prediction is spurious, with recall undefined for lack of reference
  // pixels.
  EXPECT_EQ(three.status, "spurious");
  EXPECT_EQ(three.iou, 0.0);
  EXPECT_EQ(three.dice, 0.0);
  EXPECT_EQ(three.precision, 0.0);
  EXPECT_EQ(three.recall, std::nullopt);
  // A class in neither map is absent_in_both: union 0, every ratio null and no boundary result.
  EXPECT_EQ(nine.status, "absent_in_both");
  EXPECT_EQ(nine.union_, 0u);
  for (auto v : {nine.iou, nine.dice, nine.precision, nine.recall}) EXPECT_EQ(v, std::nullopt);
  EXPECT_FALSE(nine.boundary.has_value());
  // The spurious and missed classes count in the means and the minimum.
  EXPECT_EQ(r.summary.macro_iou, (1.0 + 0.0 + 0.0) / 3.0);
  EXPECT_EQ(r.summary.min_iou, 0.0);
  // Micro IoU pools counts: intersections 1+0+0 over unions 1+2+1 gives 1/4, and the absent class
  // adds nothing.
  EXPECT_EQ(r.summary.micro_iou, 1.0 / 4.0);
  EXPECT_EQ(r.summary.missed_classes, std::vector<std::string>{"two"});
  EXPECT_EQ(r.summary.spurious_classes, std::vector<std::string>{"three"});
  EXPECT_EQ(r.summary.absent_classes, std::vector<std::string>{"nine"});
  // Pixels 0 and 3 carry equal labels in both maps: 2 of 4.
  EXPECT_EQ(r.summary.label_agreement, 2.0 / 4.0);
}

TEST(MaskMetricsEvaluate, VoidPixelsLeftOut) {
  const Labels ref = labels(4, 1, {0, 0, 1, 1});
  const Labels pred = labels(4, 1, {5, 1, 1, 0});
  // Reference label 0 makes pixels 0 and 1 void, so only pixels 2 and 3 are evaluated, with
  // prediction labels 1, 0 against reference 1, 1.
  const auto r = eval(pred, ref, policy_of(ClassSelection::foreground(), 2.0, spec("bg=id=0")));
  EXPECT_EQ(r.void_pixels, 2u);
  EXPECT_EQ(r.evaluated_pixels, 2u);
  EXPECT_EQ(r.policy.void_class, std::optional<std::string>("bg"));
  // Predicted labels at void pixels play no part.
  EXPECT_EQ(r.classes[0].predicted_pixels, 1u);
  EXPECT_EQ(r.classes[0].reference_pixels, 2u);
  // Pixel 2 agrees and pixel 3 does not, giving 0.5 over evaluated pixels only.
  EXPECT_EQ(r.summary.label_agreement, 0.5);

  const auto none = eval(pred, ref, policy_of(ClassSelection::foreground()));
  EXPECT_EQ(none.void_pixels, 0u);
  EXPECT_EQ(none.policy.void_class, std::nullopt);

  // A void class that matches the whole reference leaves nothing to score.
  const auto all = eval(pred, ref, policy_of(ClassSelection::of({spec("a=id=1"), spec("b=mask")}), 2.0,
                                             spec("all=range=0,10")));
  // With no pixel evaluated, the summary state is empty_empty and the summary ratios checked here
  // are null rather than zero.
  EXPECT_EQ(all.evaluated_pixels, 0u);
  for (const auto& c : all.classes) EXPECT_EQ(c.status, "absent_in_both");
  EXPECT_EQ(all.summary.state, "empty_empty");
  EXPECT_EQ(all.summary.label_agreement, std::nullopt);
  EXPECT_EQ(all.summary.macro_iou, std::nullopt);
  EXPECT_EQ(all.summary.absent_classes, (std::vector<std::string>{"a", "b"}));
}

TEST(MaskMetricsEvaluate, FullCoverHasNoOutline) {
  const Labels ones = labels(3, 3, std::vector<uint32_t>(9, 1));
  // The top-left 2x2 is labelled 2 inside a field of 1.
  const Labels ref = rect(3, 3, 0, 0, 2, 2, 2, 1);
  const Labels pred = rect(3, 3, 0, 0, 2, 2, 2, 1);
  // "all" covers every pixel of both maps: no outline, left out of the boundary mean.
  const auto r = eval(ones, ones, policy_of(ClassSelection::of({spec("all=mask")})));
  EXPECT_FALSE(r.classes[0].boundary.has_value());
  EXPECT_EQ(r.summary.macro_boundary_f, std::nullopt);
  EXPECT_EQ(r.summary.macro_iou, 1.0);
  // mask matches labels 1 and 2 alike, so all still covers every pixel and has no outline; the
  // boundary mean then comes from two alone.
  const auto mixed = eval(pred, ref, policy_of(ClassSelection::of({spec("all=mask"), spec("two=id=2")})));
  EXPECT_FALSE(mixed.classes[0].boundary.has_value());
  ASSERT_TRUE(mixed.classes[1].boundary.has_value());
  EXPECT_EQ(mixed.summary.macro_boundary_f, 1.0);
}

TEST(MaskMetricsEvaluate, EachLabelClasses) {
  // Names are id= plus the label, sorted by numeric value, so 255 comes after 3.
  const auto r = eval(labels(3, 1, {255, 0, 3}), labels(3, 1, {3, 0, 0}), policy_of(ClassSelection::each_label()));
  std::vector<std::string> names;
  for (const auto& c : r.classes) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"id=0", "id=3", "id=255"}));
  EXPECT_EQ(r.policy.classes, "each_label");

  // 256 distinct labels are scored; a 257th, even only in the prediction, is refused.
  std::vector<uint32_t> v(256);
  // Labels 0, 1000, ..., 255000 give 256 distinct values, one per pixel.
  for (uint32_t i = 0; i < 256; ++i) v[i] = i * 1000;
  const Labels ref = labels(256, 1, v);
  EXPECT_EQ(eval(ref, ref, policy_of(ClassSelection::each_label())).classes.size(), 256u);
  std::vector<uint32_t> p = v;
  // Replacing 5000 by 7 in the prediction keeps 5000 in the reference, so the labels of both maps
  // together number 257.
  p[5] = 7;
  EXPECT_EQ(eval_error(labels(256, 1, p), ref, policy_of(ClassSelection::each_label())),
            kInvalid + "257 distinct labels exceed the per-label limit of 256; declare classes");
  // Labels at void pixels are not gathered; labels beyond 2^24 are.
  // Pixel 0 is void (reference label 0), so labels 1000 .. 255000 and the
  // large one make 256.
  std::vector<uint32_t> big = v;
  big[0] = 42;
  big[1] = 0xFFFFFFFFu;
  // big[0] = 42 sits on the void pixel and is skipped; big[1] replaces 1000 in the prediction
  // only, so 1000 is still gathered from the reference.
  const auto sparse = eval(labels(256, 1, big), ref, policy_of(ClassSelection::each_label(), 2.0, spec("z=id=0")));
  ASSERT_EQ(sparse.classes.size(), 256u);
  EXPECT_EQ(sparse.classes.front().name, "id=1000");
  EXPECT_EQ(sparse.classes.back().name, "id=4294967295");
}

TEST(MaskMetricsOutline, BoundaryAndNear) {
  // 4x3, mask on the left two columns; the last column void.
  const std::vector<uint8_t> mask = {1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0};
  const std::vector<uint8_t> all(12, 1);
  // A mask pixel is outline when a neighbour is valid and outside the mask. Column 1 qualifies
  // through column 2, while column 0 touches only mask pixels and the image edge, which does not
  // count.
  EXPECT_EQ(mask_metrics::boundary_pixels(mask, all, 4, 3),
            (std::vector<uint8_t>{0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}));
  // With the third column void nothing is open next to the mask.
  const std::vector<uint8_t> part = {1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0, 1};
  EXPECT_EQ(mask_metrics::boundary_pixels(mask, part, 4, 3), std::vector<uint8_t>(12, 0));
  const std::vector<uint8_t> a = {1, 0, 0, 0};
  const std::vector<uint8_t> b = {0, 0, 0, 1};
  const auto far = mask_metrics::tolerance_offsets(3.0);
  // near counts pixels of the first map that have a set pixel of the second at one of the offsets;
  // the pair 3 columns apart is found at radius 3 but not at radius 2.
  EXPECT_EQ(mask_metrics::near(a, b, 4, 1, far), 1u);
  EXPECT_EQ(mask_metrics::near(a, b, 4, 1, mask_metrics::tolerance_offsets(2.0)), 0u);
  // With no offsets nothing is near, even for identical maps.
  EXPECT_EQ(mask_metrics::near(a, a, 4, 1, {}), 0u);
  // Offsets never wrap across a row end.
  const std::vector<uint8_t> row_end = {0, 0, 0, 1, 0, 0, 0, 0};
  const std::vector<uint8_t> next_row = {0, 0, 0, 0, 1, 0, 0, 0};
  // Indices 3 and 4 are adjacent in memory but lie at opposite ends of two rows, so the (1, 0)
  // offset from x=3 leaves the image instead of reaching x=0 on the next row.
  EXPECT_EQ(mask_metrics::near(row_end, next_row, 4, 2, mask_metrics::tolerance_offsets(1.0)), 0u);
}

TEST(MaskMetricsReport, JsonForm) {
  // One predicted foreground pixel against an empty reference gives a spurious class with null
  // recall, and label agreement of 1 in 2.
  const auto r = eval(labels(2, 1, {1, 0}), labels(2, 1, {0, 0}), policy_of(ClassSelection::foreground()));
  // The compact form sorts object keys alphabetically, writes union_ as union, and prints whole
  // doubles with a decimal point.
  const std::string text = json::write_compact(r.to_value());
  EXPECT_EQ(text,
            "{\"classes\":[{\"boundary\":{\"f_score\":0.0,\"precision\":0.0,\"predicted_pixels\":1,\"recall\":null,"
            "\"reference_pixels\":0},\"dice\":0.0,\"intersection\":0,\"iou\":0.0,\"name\":\"foreground\","
            "\"precision\":0.0,\"predicted_pixels\":1,\"recall\":null,\"reference_pixels\":0,\"status\":\"spurious\","
            "\"union\":1}],\"evaluated_pixels\":2,\"height\":1,\"policy\":{\"boundary_tolerance_px\":2.0,"
            "\"classes\":\"foreground\",\"void\":null},\"schema\":\"quorvex-mask-metrics.v1\",\"summary\":{"
            "\"absent_classes\":[],\"label_agreement\":0.5,\"macro_boundary_f\":0.0,\"macro_dice\":0.0,"
            "\"macro_iou\":0.0,\"micro_iou\":0.0,\"min_iou\":0.0,\"missed_classes\":[],\"spurious_classes\":["
            "\"foreground\"],\"state\":\"scored\"},\"void_pixels\":0,\"width\":2}");
}

// ---------------------------------------------------------------------------
// Label images on disk.

class MaskMetricsFiles : public quorvex::testing::PngFilesTest {
 protected:
  // Writes a one-row RGB float EXR whose red channel carries the given values; green and blue are
  // fixed, so only red can account for the labels read back.
  std::filesystem::path exr(const std::string& name, std::vector<float> reds) {
    std::vector<float> rgb;
    for (float r : reds) rgb.insert(rgb.end(), {r, 0.5f, 0.25f});
    auto bytes = image::encode_exr(image::Image::from_rgb32f(uint32_t(reds.size()), 1, rgb));
    EXPECT_TRUE(bytes.has_value());
    return write(name, *bytes);
  }
};

TEST_F(MaskMetricsFiles, PngLayouts) {
  using image::ColorType;
  auto make = [](ColorType c, auto values) {
    // Width is the value count divided by the channel count, in a single row.
    image::Image img = image::Image::blank(c, uint32_t(values.size() / image::channel_count(c)), 1);
    // The element type of the values vector picks the 8- or 16-bit view.
    auto& s = img.as<typename decltype(values)::value_type>();
    std::copy(values.begin(), values.end(), s.begin());
    return img;
  };
  const struct {
    std::string name;
    image::Image img;
    std::vector<uint32_t> labels;
  } cases[] = {
      {"grey.png", make(ColorType::L8, std::vector<uint8_t>{0, 7, 255}), {0, 7, 255}},
      {"greyalpha.png", make(ColorType::La8, std::vector<uint8_t>{9, 0, 200, 255}), {9, 200}},
      {"grey16.png", make(ColorType::L16, std::vector<uint16_t>{300, 65535}), {300, 65535}},
      {"greyalpha16.png", make(ColorType::La16, std::vector<uint16_t>{1000, 0, 2, 7}), {1000, 2}},
      {"rgb.png", make(ColorType::Rgb8, std::vector<uint8_t>{1, 2, 3, 0, 0, 9}), {66051, 9}},
      {"rgba.png", make(ColorType::Rgba8, std::vector<uint8_t>{1, 2, 3, 0}), {66051}},
      {"rgb16.png", make(ColorType::Rgb16, std::vector<uint16_t>{257, 514, 65535}), {1 * 65536 + 2 * 256 + 255}},
  };
  // Grey layouts give the grey value and drop alpha, and 16-bit grey keeps the full value. RGB
  // packs as R*65536 + G*256 + B, so 1, 2, 3 gives 66051, again dropping alpha. The 16-bit RGB
  // values reduce to channels 1, 2 and 255.
  for (const auto& c : cases) {
    auto l = mask_metrics::read_labels(png(c.name, c.img));
    ASSERT_TRUE(l.has_value()) << c.name << ": " << l.error().to_string();
    EXPECT_EQ(l->labels, c.labels) << c.name;
    EXPECT_EQ(l->width, c.img.width);
    EXPECT_EQ(l->height, 1u);
  }
}

TEST_F(MaskMetricsFiles, ExrValues) {
  // Integral floats are accepted; -0.0 reads as 0, and 16777215 is the largest value taken.
  auto ok = mask_metrics::read_labels(exr("ok.exr", {7.0f, -0.0f, 16777215.0f}));
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(ok->labels, (std::vector<uint32_t>{7, 0, 16777215}));
  // An upper-case extension is still read as EXR.
  auto caps = mask_metrics::read_labels(exr("CAPS.EXR", {3.0f}));
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ(caps->labels, std::vector<uint32_t>{3});
  // Fractions, negatives, the next integer up, infinity and NaN are each refused, naming the file.
  for (float bad : {2.5f, -1.0f, 16777216.0f, std::numeric_limits<float>::infinity(), std::nanf("")}) {
    const auto path = exr("bad.exr", {1.0f, bad});
    auto l = mask_metrics::read_labels(path);
    ASSERT_FALSE(l.has_value()) << bad;
    EXPECT_EQ(l.error().to_string(),
              kInvalid + "EXR label image " + path.string() + " has a non-integer or out-of-range value");
  }
}

TEST_F(MaskMetricsFiles, OpenAndDecodeFailures) {
  const auto missing = dir / "missing.png";
  auto l = mask_metrics::read_labels(missing);
  ASSERT_FALSE(l.has_value());
  // A missing file is a decode failure whose message includes the path.
  EXPECT_EQ(l.error().kind(), error::Kind::DecodeFailed);
  EXPECT_NE(l.error().to_string().find(missing.string()), std::string::npos);
  // A header that claims more than 100 megapixels is refused before decoding.
  const std::string header = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) +
                             std::string("\0\0\x27\x10\0\0\x27\x11\x08\0\0\0\0\0\0\0\0", 17);
  auto claims = mask_metrics::read_labels(write("claims.png", std::string_view(header)));
  ASSERT_FALSE(claims.has_value());
  EXPECT_EQ(claims.error().to_string(), kInvalid + "label image exceeds 100 megapixels");
  // A file past the byte bound is refused before it is read, naming the file.
  const auto huge = dir / "huge.png";
  { std::ofstream(huge) << ""; }
  // resize_file makes the file one byte past 64 MiB without writing data; the size alone triggers
  // the refusal.
  std::filesystem::resize_file(huge, (64ull << 20) + 1);
  auto big = mask_metrics::read_labels(huge);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().to_string(),
            "failed to decode image " + huge.string() + ": evidence input must be a bounded regular file");
  auto junk = mask_metrics::read_labels(write("junk.png", std::string_view("not an image")));
  ASSERT_FALSE(junk.has_value());
  // Bytes that are not an image give a decode failure, not a configuration error.
  EXPECT_EQ(junk.error().kind(), error::Kind::DecodeFailed);
}

// ---------------------------------------------------------------------------
// The mask-metrics section.

class MaskMetricsSection : public MaskMetricsFiles {
 protected:
  void SetUp() override {
    MaskMetricsFiles::SetUp();
    // Both images start as 6x6 of label 0. The reference gets a 3x3 square of 2 at rows and
    // columns 1 to 3; the prediction gets the same square one column right.
    image::Image ref = image::Image::blank(image::ColorType::L8, 6, 6);
    image::Image pred = ref;
    for (uint32_t y = 1; y < 4; ++y)
      for (uint32_t x = 1; x < 4; ++x) {
        ref.as<uint8_t>()[y * 6 + x] = 2;
        pred.as<uint8_t>()[y * 6 + x + 1] = 2;
      }
    // Paths are kept as strings for the argument list that run builds.
    pred_path = png("pred.png", pred).string();
    ref_path = png("ref.png", ref).string();
  }
  Result<batch::native::Command> run(std::vector<std::string> flags) {
    // Arguments mirror a command line: section name, prediction path, reference path, then flags.
    std::vector<std::string> args{"mask-metrics", pred_path, ref_path};
    args.insert(args.end(), flags.begin(), flags.end());
    return batch::native::run_mask_metrics_section(args);
  }
  std::string pred_path, ref_path;
};

TEST_F(MaskMetricsSection, FlagErrors) {
  const struct {
    std::vector<std::string> flags;
    std::string error;
  } cases[] = {
      {{"--each-label", "--class", "a=mask"}, "each-label conflicts with class"},
      {{"--each-label", "--each-label"}, "repeated batch flag --each-label"},
      {{"--each-label=yes"}, "boolean flag --each-label takes no value"},
      {{"--class", "a=label=x*"}, "label-glob predicates need a dictionary; use id=, range=, above= or mask"},
      {{"--void", "a=id=0", "--void", "b=id=1"}, "repeated batch flag --void"},
      {{"--boundary-px", "x"}, "invalid --boundary-px"},
      {{"--boundary-px", "65"}, "boundary tolerance must be finite and between 0 and 64 pixels"},
      {{"--boundary-px", "nan"}, "boundary tolerance must be finite and between 0 and 64 pixels"},
      {{"--zeta", "1", "--alpha", "2"}, "batch flag --alpha is unavailable in-process (no CLI fallback)"},
      {{"--class", "a=mask", "--class", "a=id=2"}, "duplicate class name \"a\""},
  };
  // Every refusal carries the configuration prefix. Repeats, a value on a boolean flag, and the
  // class and tolerance rules of evaluate all surface here. In the --zeta/--alpha case the
  // reported flag is --alpha, though --zeta comes first.
  for (const auto& c : cases) {
    auto r = run(c.flags);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().to_string(), kInvalid + c.error);
  }
}

TEST_F(MaskMetricsSection, ScoresTheTwoImages) {
  // Flags may be separate tokens or written as --name=value.
  auto r = run({"--class", "two=id=2", "--class", "zero=id=0", "--boundary-px=1", "--json"});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->exit_code, 0);
  const json::Value& v = r->value;
  EXPECT_EQ(v.find("schema")->as_string(), "quorvex-mask-metrics.v1");
  EXPECT_EQ(v.find("policy")->find("classes")->as_string(), "named");
  EXPECT_EQ(v.find("policy")->find("boundary_tolerance_px")->as_double(), 1.0);
  const auto& classes = v.find("classes")->as_array();
  ASSERT_EQ(classes.size(), 2u);
  EXPECT_EQ(classes[0].find("name")->as_string(), "two");
  EXPECT_EQ(classes[1].find("name")->as_string(), "zero");
  // The two squares share columns 2 and 3 over 3 rows, so 6 pixels; at tolerance 1 the one-column
  // shift matches every outline pixel.
  EXPECT_EQ(classes[0].find("intersection")->as_u64(), 6u);
  EXPECT_EQ(classes[0].find("boundary")->find("f_score")->as_double(), 1.0);

  // Without --class the selection is foreground with the default tolerance of 2; the 27 reference
  // pixels outside the 9-pixel square are void.
  auto fg = run({"--void", "bg=id=0"});
  ASSERT_TRUE(fg.has_value()) << fg.error().to_string();
  EXPECT_EQ(fg->value.find("policy")->find("classes")->as_string(), "foreground");
  EXPECT_EQ(fg->value.find("policy")->find("void")->as_string(), "bg");
  EXPECT_EQ(fg->value.find("policy")->find("boundary_tolerance_px")->as_double(), 2.0);
  EXPECT_EQ(fg->value.find("void_pixels")->as_u64(), 27u);

  // --each-label finds labels 0 and 2.
  auto each = run({"--each-label"});
  ASSERT_TRUE(each.has_value());
  EXPECT_EQ(each->value.find("classes")->as_array().size(), 2u);
}

TEST_F(MaskMetricsSection, ImageErrorsPassThrough) {
  image::Image small = image::Image::blank(image::ColorType::L8, 2, 2);
  // A 2x2 reference against the 6x6 prediction is refused with the size message, prediction first.
  ref_path = png("small.png", small).string();
  auto r = run({});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), kInvalid + "prediction is 6x6 but reference is 2x2; masks are never resampled");
  // A missing reference file surfaces as a decode failure.
  ref_path = (dir / "absent.png").string();
  auto missing = run({});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), error::Kind::DecodeFailed);
}

}  // namespace

// JSON forms of the diagnostics records: members, null and omission rules,
// number forms, and the refusals of both reading roads.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "diagnostics/diagnostics.hpp"
#include "record_roads.hpp"

namespace quorvex::diagnostics {
namespace {

// A case of both roads; `value` empty when the value road gives the same outcome.
struct Case {
  // `input` is the JSON given to both roads. `text` is the text road's expected outcome: either
  // the compact rewrite of the record read, or "ERR " plus the message. A filled `value` replaces
  // `text` for the value road. In the cases, value-road messages have no "at line … column …"
  // tail, and an extra positional element is reported there as a length, not as trailing
  // characters.
  std::string input, text, value = {};
};

// Copies each Case into a RoadCase, member for member and in list order, then runs the shared
// check for record type T. An empty `value` is passed on unchanged.
template <class T>
void check_roads(const std::vector<Case>& cases) {
  std::vector<quorvex::testing::RoadCase> roads;
  for (const Case& c : cases) roads.push_back({c.input, c.text, c.value});
  quorvex::testing::check_roads<T>(roads);
}

// Written tail of a record whose optional members are unset: each optional sub-record is null and
// `perf` is an empty list. No expected output ever holds `motion` or an empty
// `perf_not_comparable`, so those two are left out rather than written as null.
const std::string kNulls = R"("tone":null,"residual":null,"shift":null,"signed":null,"nonfinite":null,"perf":[])";
// The unknown-variant message lists the ten class names in this order. Spellings are exact, so
// `Noise` is refused.
const std::string kClassNames =
    "one of `texture_noise_only`, `systematic_shift`, `identical`, `zero_flip_native_difference`, `noise`, "
    "`global_tone`, `local_structure`, `mixed`, `misaligned`, `broken_frame`";

// Text-road columns point at the last character read. A missing member is reported at the closing
// brace: `{}` gives column 2 and `{"description":"x"}` gives column 19. A wrong value is reported
// at its last character: `{"class":null` ends at column 13.
TEST(DiagnosticsRecord, Reading) {
  // Any input that reads to class noise with description "x" rewrites to this, whatever form the
  // class took and whatever unknown or null optional members it held.
  const std::string noise_x = R"({"class":"noise","description":"x",)" + kNulls + R"(,"elapsed_ms":0.0})";
  // A repeated `class` splits the roads. The text road refuses at the second key's closing quote
  // (column 24), while the value road yields the later value, `mixed`. Positional order is motion,
  // class, description, then eight more members, 11 in all. A twelfth element (the `7` at column
  // 54) is trailing characters on the text road.
  check_roads<Diagnostics>({
      // Only class and description are required; the rest take their defaults.
      {R"({"class":"noise","description":""})", R"({"class":"noise","description":"",)" + kNulls + R"(,"elapsed_ms":0.0})"},
      {R"({})", "ERR missing field `class` at line 1 column 2", "ERR missing field `class`"},
      {R"({"description":"x"})", "ERR missing field `class` at line 1 column 19", "ERR missing field `class`"},
      {R"({"class":"noise"})", "ERR missing field `description` at line 1 column 17", "ERR missing field `description`"},
      // Class names are exact; the one-member object form with null reads too.
      {R"({"class":"Noise","description":""})",
       "ERR unknown variant `Noise`, expected " + kClassNames + " at line 1 column 16",
       "ERR unknown variant `Noise`, expected " + kClassNames},
      {R"({"class":{"noise":null},"description":"x"})", noise_x},
      {R"({"class":null,"description":"x"})", "ERR invalid type: null, expected string or map at line 1 column 13",
       "ERR invalid type: null, expected string or map"},
      {R"({"class":{"noise":1},"description":"x"})", "ERR invalid type: integer `1`, expected unit at line 1 column 19",
       "ERR invalid type: integer `1`, expected unit"},
      {R"({"class":{},"description":"x"})",
       "ERR invalid value: map, expected map with a single key at line 1 column 11",
       "ERR invalid value: map, expected map with a single key"},
      // Null only where a member is optional.
      {R"({"class":"noise","description":"x","perf":null})",
       "ERR invalid type: null, expected a sequence at line 1 column 46", "ERR invalid type: null, expected a sequence"},
      {R"({"class":"noise","description":"x","elapsed_ms":null})",
       "ERR invalid type: null, expected f64 at line 1 column 52", "ERR invalid type: null, expected f64"},
      {R"({"class":"noise","description":null})", "ERR invalid type: null, expected a string at line 1 column 35",
       "ERR invalid type: null, expected a string"},
      {R"({"class":"noise","description":"x","tone":null,"motion":null,"shift":null})", noise_x},
      // Unknown members are skipped (and may repeat); a defined one may not.
      {R"({"note":[1,{"a":2}],"class":"noise","note":3,"description":"x"})", noise_x},
      {R"({"class":"noise","class":"mixed","description":"x"})", "ERR duplicate field `class` at line 1 column 24",
       R"({"class":"mixed","description":"x",)" + kNulls + R"(,"elapsed_ms":0.0})"},
      // Positional form: motion may be left off with everything after description.
      {R"([null,"mixed","s"])", R"({"class":"mixed","description":"s",)" + kNulls + R"(,"elapsed_ms":0.0})"},
      {R"([null,"mixed","s",null,null,null,null,null,[],[],2.5])",
       R"({"class":"mixed","description":"s",)" + kNulls + R"(,"elapsed_ms":2.5})"},
      {R"([null,"mixed"])", "ERR invalid length 2, expected struct Diagnostics with 11 elements at line 1 column 14",
       "ERR invalid length 2, expected struct Diagnostics with 11 elements"},
      {R"([])", "ERR invalid length 1, expected struct Diagnostics with 11 elements at line 1 column 2",
       "ERR invalid length 1, expected struct Diagnostics with 11 elements"},
      {R"([null,"mixed","s",null,null,null,null,null,[],[],1.5,7])", "ERR trailing characters at line 1 column 54",
       "ERR invalid length 12, expected fewer elements in array"},
      {R"(5)", "ERR invalid type: integer `5`, expected struct Diagnostics at line 1 column 1",
       "ERR invalid type: integer `5`, expected struct Diagnostics"},
      {R"("noise")", R"(ERR invalid type: string "noise", expected struct Diagnostics at line 1 column 7)",
       R"(ERR invalid type: string "noise", expected struct Diagnostics)"},
      // Timing lists are carried whole.
      {R"({"class":"noise","description":"x","perf_not_comparable":[{"key":"k","side":"capture"}],"perf":[{"key":"a","baseline":1,"capture":2.5,"delta":1.5}]})",
       R"({"class":"noise","description":"x",)"
       R"("tone":null,"residual":null,"shift":null,"signed":null,"nonfinite":null,)"
       R"("perf":[{"key":"a","baseline":1.0,"capture":2.5,"delta":1.5,"delta_pct":null}],)"
       R"("perf_not_comparable":[{"key":"k","side":"capture"}],"elapsed_ms":0.0})"},
      {R"({"class":"noise","description":"x","perf_not_comparable":[{"key":"k","side":"Capture"}]})",
       "ERR unknown variant `Capture`, expected `baseline` or `capture` at line 1 column 85",
       "ERR unknown variant `Capture`, expected `baseline` or `capture`"},
  });
}

// Integers are accepted for f64 members and written back with ".0". `delta_pct` may be left out of
// the object form and is then written as null. The positional form still needs all five elements.
TEST(DiagnosticsRecord, TimingRecords) {
  check_roads<PerfDelta>({
      {R"({"key":"a","baseline":1,"capture":2.5,"delta":1.5})",
       R"({"key":"a","baseline":1.0,"capture":2.5,"delta":1.5,"delta_pct":null})"},
      {R"({"key":"a","baseline":1,"capture":2.5,"delta":1.5,"delta_pct":150})",
       R"({"key":"a","baseline":1.0,"capture":2.5,"delta":1.5,"delta_pct":150.0})"},
      {R"({"key":"a","baseline":1,"capture":2.5})", "ERR missing field `delta` at line 1 column 38",
       "ERR missing field `delta`"},
      {R"(["a",1,2,1,null])", R"({"key":"a","baseline":1.0,"capture":2.0,"delta":1.0,"delta_pct":null})"},
      {R"(["a",1,2,1])", "ERR invalid length 4, expected struct PerfDelta with 5 elements at line 1 column 11",
       "ERR invalid length 4, expected struct PerfDelta with 5 elements"},
  });
  // `side` reads from the one-member map form with a null value as well as from a plain string. It
  // is written as the plain lowercase string.
  check_roads<PerfNotComparable>({
      {R"({"key":"k","side":{"baseline":null}})", R"({"key":"k","side":"baseline"})"},
      {R"(["k"])", "ERR invalid length 1, expected struct PerfNotComparable with 2 elements at line 1 column 5",
       "ERR invalid length 1, expected struct PerfNotComparable with 2 elements"},
  });
}

// Shared record for the written-form tests. Per the expected text, `motion::unavailable` gives
// capability state "unknown" with this reason, null provenance and evidence, and one fixed
// limitation.
Diagnostics identical_record() {
  Diagnostics d;
  d.motion = motion::unavailable("no_motion_estimation_for_identical_or_unusable_map", false);
  d.change_class = ChangeClass::Identical;
  d.description = "Bit-identical.";
  d.elapsed_ms = 0.1;
  return d;
}

// The compact writer keeps member order, so `motion` comes first when set. The value form sorts
// keys by bytes, putting `elapsed_ms` before `motion`. Both leave out the empty
// `perf_not_comparable`.
TEST(DiagnosticsRecord, WrittenForms) {
  const Diagnostics d = identical_record();
  const std::string motion =
      R"({"capability":{"state":"unknown","reason":"no_motion_estimation_for_identical_or_unusable_map"},)"
      R"("provenance":null,"evidence":null,"limitations":["Raw unaligned FLIP remains authoritative."]})";
  EXPECT_EQ(json::to_compact(d), R"({"motion":)" + motion +
                                     R"(,"class":"identical","description":"Bit-identical.",)" + kNulls +
                                     R"(,"elapsed_ms":0.1})");
  // The value form: keys in byte order at every depth; left-out keys missing.
  EXPECT_EQ(json::write_compact(json::to_value(d)),
            R"({"class":"identical","description":"Bit-identical.","elapsed_ms":0.1,"motion":{"capability":)"
            R"({"reason":"no_motion_estimation_for_identical_or_unusable_map","state":"unknown"},"evidence":null,)"
            R"("limitations":["Raw unaligned FLIP remains authoritative."],"provenance":null},"nonfinite":null,)"
            R"("perf":[],"residual":null,"shift":null,"signed":null,"tone":null})");
  // Both written forms read back to the same record.
  EXPECT_EQ(json::from_text<Diagnostics>(json::to_compact(d)).value(), d);
  // Both written forms must read back equal to the original, so neither may drop or alter any
  // member of this record.
  EXPECT_EQ(json::from_value<Diagnostics>(json::to_value(d)).value(), d);

  // A non-empty `perf_not_comparable` is written between `perf` and `elapsed_ms`, with
  // PerfSide::Capture as "capture". Only its placement is checked.
  Diagnostics with_list = d;
  with_list.perf_not_comparable.push_back({"gpu_ms", PerfSide::Capture});
  EXPECT_NE(json::to_compact(with_list).find(R"("perf":[],"perf_not_comparable":[{"key":"gpu_ms","side":"capture"}],"elapsed_ms")"),
            std::string::npos);
}

// An infinite `elapsed_ms` is written as null instead of failing the write. Because that member is
// not optional, the text then fails to read, so the record cannot make a text round trip.
TEST(DiagnosticsRecord, NonFiniteRealsAreWrittenAsNullAndRefusedOnReading) {
  Diagnostics d = identical_record();
  d.elapsed_ms = std::numeric_limits<double>::infinity();
  const std::string text = json::to_compact(d);
  EXPECT_NE(text.find(R"("elapsed_ms":null)"), std::string::npos);
  EXPECT_FALSE(json::from_text<Diagnostics>(text));

  // Only these members are set. The expected text shows the rest at zero: bias, explained fraction
  // and samples.
  ToneShift t;
  t.model = "gain";
  t.white_balance = "neutral";
  t.summary = "no global tone change";
  t.gain = {1.0, std::nan(""), 1.0};
  t.exposure_stops = std::nan("");
  EXPECT_EQ(json::to_compact(t),
            R"({"gain":[1.0,null,1.0],"bias":[0.0,0.0,0.0],"model":"gain","exposure_stops":null,)"
            R"("white_balance":"neutral","summary":"no global tone change","tone_explained_fraction":0.0,"samples":0})");
  // Reading stops at the first null, the one in `gain`: `{"gain":[1.0,null` ends at column 17. The
  // later null `exposure_stops` is never reported.
  const auto back = json::from_text<ToneShift>(json::to_compact(t));
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().to_string(), "invalid type: null, expected f64 at line 1 column 17");
}

// Integer members (`samples`, `rect_px`, `pixels`, `coarse_downsample`) are written without a
// decimal point, and whole reals get ".0". A nullopt optional is written as null in place, not
// left out.
TEST(SubRecords, WrittenForms) {
  // Aggregate order is gain, bias, model, exposure_stops, white_balance, summary,
  // tone_explained_fraction, samples. The expected string needs the `j` delimiter because the
  // summary ends in `)"`, which would close a plain raw string.
  ToneShift t{{1.2, 1.2, 1.2}, {0, 0, 0}, "affine", 0.263, "neutral", "20.0% brighter (+0.26 stops)", 0.5, 1234};
  EXPECT_EQ(json::write_compact(json::to_value(t)),
            R"({"bias":[0.0,0.0,0.0],"exposure_stops":0.263,"gain":[1.2,1.2,1.2],"model":"affine","samples":1234,)"
            R"j("summary":"20.0% brighter (+0.26 stops)","tone_explained_fraction":0.5,"white_balance":"neutral"})j");
  // Widening 0.004f to double keeps the float's rounding error. The writer prints enough digits to
  // give back that same double, so the text is 0.004000000189989805 and not 0.004.
  const SignedDiff s{0.0, 0.0, 0.0, static_cast<double>(0.004f)};
  EXPECT_EQ(json::to_compact(s), R"({"mean_delta":0.0,"frac_brighter":0.0,"frac_darker":0.0,"scale":0.004000000189989805})");
  EXPECT_EQ(json::write_compact(json::to_value(s)),
            R"({"frac_brighter":0.0,"frac_darker":0.0,"mean_delta":0.0,"scale":0.004000000189989805})");
  const NonFiniteCluster cluster{{12, 40, 3, 2}, 5};
  EXPECT_EQ(json::to_compact(cluster), R"({"rect_px":[12,40,3,2],"pixels":5})");
  ShiftEstimate e{1.5, -2.0, 0.9, true, std::nullopt, 2, 3.4};
  EXPECT_EQ(json::to_compact(e),
            R"({"dx":1.5,"dy":-2.0,"confidence":0.9,"detected":true,"shift_explained_fraction":null,)"
            R"("coarse_downsample":2,"estimate_ms":3.4})");
  // Only `rect_px` and `position` are set. Every other hotspot member is written as zero, and the
  // Residual must still read back equal.
  report::Hotspot h;
  h.rect_px = {1, 2, 3, 4};
  h.position = "center";
  Residual r{0.01, 0.2, {h}};
  EXPECT_EQ(json::to_compact(r),
            R"({"flip_mean":0.01,"flip_max":0.2,"hotspots":[{"rect_px":[1,2,3,4],"rect_frac":[0.0,0.0,0.0,0.0],)"
            R"("area_px":0,"area_frac":0.0,"mean_flip":0.0,"max_flip":0.0,"share_of_total_error":0.0,"position":"center"}]})");
  EXPECT_EQ(json::from_text<Residual>(json::to_compact(r)).value(), r);
}

// In these cases, each positional form one element short gets a length error naming the count
// needed. Object forms take members in any order and skip unknown ones.
TEST(SubRecords, Reading) {
  check_roads<Residual>({
      {R"([0.01,0.2])", "ERR invalid length 2, expected struct Residual with 3 elements at line 1 column 10",
       "ERR invalid length 2, expected struct Residual with 3 elements"},
      {R"([0.01,0.2,[]])", R"({"flip_mean":0.01,"flip_max":0.2,"hotspots":[]})"},
      {R"([0.01,0.2,[],1])", "ERR trailing characters at line 1 column 14",
       "ERR invalid length 4, expected fewer elements in array"},
      {R"({"flip_mean":0,"flip_max":1})", "ERR missing field `hotspots` at line 1 column 28",
       "ERR missing field `hotspots`"},
      {R"({"flip_mean":null,"flip_max":1,"hotspots":[]})", "ERR invalid type: null, expected f64 at line 1 column 17",
       "ERR invalid type: null, expected f64"},
      {R"(true)", "ERR invalid type: boolean `true`, expected struct Residual at line 1 column 4",
       "ERR invalid type: boolean `true`, expected struct Residual"},
  });
  // Integer input 1 comes back as the real 1.0 in `estimate_ms`, while `coarse_downsample` stays
  // the integer 1.
  const std::string shift_tail = R"("coarse_downsample":1,"estimate_ms":1.0})";
  // 4294967296 is 2^32, one past the largest u32, so it is refused as a value. `detected` takes
  // only a boolean, so the integer 1 is a type error.
  check_roads<ShiftEstimate>({
      {R"({"dx":1,"dy":2,"confidence":0.5,"detected":true,"coarse_downsample":1,"estimate_ms":1})",
       R"({"dx":1.0,"dy":2.0,"confidence":0.5,"detected":true,"shift_explained_fraction":null,)" + shift_tail},
      {R"({"dx":1,"dy":2,"confidence":0.5,"detected":true,"shift_explained_fraction":0.25,"coarse_downsample":1,"estimate_ms":1})",
       R"({"dx":1.0,"dy":2.0,"confidence":0.5,"detected":true,"shift_explained_fraction":0.25,)" + shift_tail},
      {R"({"dx":1,"dy":2,"confidence":0.5,"detected":true,"coarse_downsample":4294967296,"estimate_ms":1})",
       "ERR invalid value: integer `4294967296`, expected u32 at line 1 column 78",
       "ERR invalid value: integer `4294967296`, expected u32"},
      {R"({"dx":1,"dy":2,"confidence":0.5,"detected":1,"coarse_downsample":1,"estimate_ms":1})",
       "ERR invalid type: integer `1`, expected a boolean at line 1 column 44",
       "ERR invalid type: integer `1`, expected a boolean"},
      // The optional member must still be given in the positional form.
      {R"([1,2,0.5,true,1,3])", "ERR invalid length 6, expected struct ShiftEstimate with 7 elements at line 1 column 18",
       "ERR invalid length 6, expected struct ShiftEstimate with 7 elements"},
      {R"([1,2,0.5,true,null,1,3])",
       R"({"dx":1.0,"dy":2.0,"confidence":0.5,"detected":true,"shift_explained_fraction":null,"coarse_downsample":1,"estimate_ms":3.0})"},
  });
  // Real members are given as integers here so each expected output shows them widened to ".0".
  const std::string tone_head = R"({"gain":[1,1,1],"bias":[0,0,0],"model":"gain","exposure_stops":0,"white_balance":"neutral","summary":"s","tone_explained_fraction":0,)";
  // `samples` is a u64: the whole real 12.0 is still refused as a type, and -1 is refused as a
  // value. `gain` needs exactly three elements.
  check_roads<ToneShift>({
      {tone_head + R"("samples":12})",
       R"({"gain":[1.0,1.0,1.0],"bias":[0.0,0.0,0.0],"model":"gain","exposure_stops":0.0,"white_balance":"neutral",)"
       R"("summary":"s","tone_explained_fraction":0.0,"samples":12})"},
      {tone_head + R"("samples":12.0})", "ERR invalid type: floating point `12.0`, expected u64 at line 1 column 147",
       "ERR invalid type: floating point `12.0`, expected u64"},
      {tone_head + R"("samples":-1})", "ERR invalid value: integer `-1`, expected u64 at line 1 column 145",
       "ERR invalid value: integer `-1`, expected u64"},
      {R"({"gain":[1,1],"bias":[0,0,0]})", "ERR invalid length 2, expected an array of length 3 at line 1 column 13",
       "ERR invalid length 2, expected an array of length 3"},
      {R"([[1,1,1],[0,0,0],"gain",0,"neutral","s",0])",
       "ERR invalid length 7, expected struct ToneShift with 8 elements at line 1 column 42",
       "ERR invalid length 7, expected struct ToneShift with 8 elements"},
  });
  // The rewrite puts members back in the order mean_delta, frac_brighter, frac_darker, scale,
  // dropping `extra`.
  check_roads<SignedDiff>({
      {R"({"scale":0.5,"frac_darker":0,"frac_brighter":1,"mean_delta":-0.25,"extra":{}})",
       R"({"mean_delta":-0.25,"frac_brighter":1.0,"frac_darker":0.0,"scale":0.5})"},
      {R"({"mean_delta":0,"frac_brighter":0,"frac_darker":0})", "ERR missing field `scale` at line 1 column 50",
       "ERR missing field `scale`"},
      {R"([0,0,0])", "ERR invalid length 3, expected struct SignedDiff with 4 elements at line 1 column 7",
       "ERR invalid length 3, expected struct SignedDiff with 4 elements"},
  });
  // An unknown member inside a cluster is dropped. `cluster_count` is read as given and is not
  // compared with the length of `clusters`: 20 with an empty list reads.
  check_roads<NonFiniteMap>({
      {R"({"nan":1,"inf":0,"negative":0,"cluster_count":1,"clusters":[{"rect_px":[5,7,1,1],"pixels":1,"note":3}]})",
       R"({"nan":1,"inf":0,"negative":0,"cluster_count":1,"clusters":[{"rect_px":[5,7,1,1],"pixels":1}]})"},
      {R"([1,0,0,20,[]])", R"({"nan":1,"inf":0,"negative":0,"cluster_count":20,"clusters":[]})"},
      {R"([1,0,0,20])", "ERR invalid length 4, expected struct NonFiniteMap with 5 elements at line 1 column 10",
       "ERR invalid length 4, expected struct NonFiniteMap with 5 elements"},
      {R"("x")", R"(ERR invalid type: string "x", expected struct NonFiniteMap at line 1 column 3)",
       R"(ERR invalid type: string "x", expected struct NonFiniteMap)"},
  });
  check_roads<NonFiniteCluster>({
      {R"({"rect_px":[5,7,1],"pixels":1})", "ERR invalid length 3, expected an array of length 4 at line 1 column 18",
       "ERR invalid length 3, expected an array of length 4"},
      {R"({"rect_px":[5,7,1,4294967296],"pixels":1})",
       "ERR invalid value: integer `4294967296`, expected u32 at line 1 column 28",
       "ERR invalid value: integer `4294967296`, expected u32"},
      {R"([[5,7,1,1]])", "ERR invalid length 1, expected struct NonFiniteCluster with 2 elements at line 1 column 11",
       "ERR invalid length 1, expected struct NonFiniteCluster with 2 elements"},
  });
}

// Only the text road is checked. Column 28 is the closing quote of the second `mean_delta`.
TEST(SubRecords, DuplicateMembersAreRefusedInText) {
  const struct {
    std::string text, error;
  } cases[] = {
      {R"({"mean_delta":0,"mean_delta":1,"frac_brighter":0,"frac_darker":0,"scale":1})",
       "duplicate field `mean_delta` at line 1 column 28"},
  };
  for (const auto& c : cases) {
    const auto r = json::from_text<SignedDiff>(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

// ---- motion records ----------------------------------------------------------

const std::string kHotspotNulls =
    R"("raw_flip_mean":null,"aligned_flip_mean":null,"aligned_flip_max":null,"explained_fraction":null)";
const std::string kMotionClassNames = "one of `stable`, `moved`, `changed`, `moved_and_changed`, `unknown`";

// The four flip members may be left out and are written as null. The class also reads from
// `{"moved":null}`. `hotspot` is a u64, so -1 is refused. The positional form needs all ten
// elements.
TEST(MotionRecords, Hotspot) {
  const std::string unknown_h = R"({"hotspot":0,"class":"unknown","valid_pixels":0,"valid_fraction":0.0,)" + kHotspotNulls +
                                R"(,"texture_std":0.0,"reasons":[]})";
  check_roads<MotionHotspot>({
      {R"({"hotspot":0,"class":"unknown","valid_pixels":0,"valid_fraction":0,"texture_std":0,"reasons":[]})", unknown_h},
      {R"({"hotspot":0,"class":"Moved","valid_pixels":0,"valid_fraction":0,"texture_std":0,"reasons":[]})",
       "ERR unknown variant `Moved`, expected " + kMotionClassNames + " at line 1 column 28",
       "ERR unknown variant `Moved`, expected " + kMotionClassNames},
      {R"({"hotspot":2,"class":{"moved":null},"valid_pixels":9,"valid_fraction":1,"raw_flip_mean":0.3,"aligned_flip_mean":0.03,"aligned_flip_max":0.04,"explained_fraction":0.9,"texture_std":0.1,"reasons":[]})",
       R"({"hotspot":2,"class":"moved","valid_pixels":9,"valid_fraction":1.0,"raw_flip_mean":0.3,"aligned_flip_mean":0.03,)"
       R"("aligned_flip_max":0.04,"explained_fraction":0.9,"texture_std":0.1,"reasons":[]})"},
      {R"({"hotspot":0,"class":"unknown","valid_pixels":0,"valid_fraction":null,"texture_std":0,"reasons":[]})",
       "ERR invalid type: null, expected f64 at line 1 column 69", "ERR invalid type: null, expected f64"},
      {R"({"hotspot":-1,"class":"unknown","valid_pixels":0,"valid_fraction":0,"texture_std":0,"reasons":[]})",
       "ERR invalid value: integer `-1`, expected u64 at line 1 column 13", "ERR invalid value: integer `-1`, expected u64"},
      {R"([0,"unknown",0,0,null,null,null,null,0])",
       "ERR invalid length 9, expected struct MotionHotspot with 10 elements at line 1 column 39",
       "ERR invalid length 9, expected struct MotionHotspot with 10 elements"},
      {R"([0,"unknown",0,0,null,null,null,null,0,[]])", unknown_h},
      {R"(7)", "ERR invalid type: integer `7`, expected struct MotionHotspot at line 1 column 1",
       "ERR invalid type: integer `7`, expected struct MotionHotspot"},
  });
  // Defaults give class unknown, zero counts and null flip members. Only `reasons` is set, to show
  // a list in the byte-sorted value form.
  MotionHotspot h;
  h.reasons = {"global_correspondence_unqualified"};
  EXPECT_EQ(json::write_compact(json::to_value(h)),
            R"({"aligned_flip_max":null,"aligned_flip_mean":null,"class":"unknown","explained_fraction":null,"hotspot":0,)"
            R"("raw_flip_mean":null,"reasons":["global_correspondence_unqualified"],"texture_std":0.0,"valid_fraction":0.0,)"
            R"("valid_pixels":0})");
}

// `translation`, `phase_coherence`, `peak_ratio`, `forward_backward_error` and
// `aligned_valid_flip_mean` may be left out and are then written as null. `hotspots` may not be
// left out, and `raw_full_frame_flip_mean` may not be null.
TEST(MotionRecords, Evidence) {
  const std::string tail = R"("hotspots":[],"dense_flow":{"state":"unsupported","reason":"r"}})";
  const std::string unmeasured =
      R"({"correspondence":{"state":"unknown","reason":"q"},"translation":null,"phase_coherence":null,"peak_ratio":null,)"
      R"("forward_backward_error":null,"raw_full_frame_flip_mean":0.1,"aligned_valid_flip_mean":null,"border_margin_px":12,)"
      R"("invalid_border_runs":[[0,5]],)" + tail;
  // `translation` is a pair of reals: a third element is refused (text road at column 60, the
  // `3`), and so is a null inside it. Each border run must also be a pair. The unknown `future`
  // member is skipped.
  check_roads<MotionEvidence>({
      {unmeasured, unmeasured},
      {R"({"correspondence":{"state":"unknown","reason":"q"},"raw_full_frame_flip_mean":0.1,"border_margin_px":12,"invalid_border_runs":[[0,5]],"future":1,)" + tail,
       unmeasured},
      {R"({"correspondence":{"state":"available"},"raw_full_frame_flip_mean":0.1,"border_margin_px":12,"invalid_border_runs":[]})",
       "ERR missing field `hotspots` at line 1 column 118", "ERR missing field `hotspots`"},
      {R"({"correspondence":{"state":"available"},"translation":[1,2,3],"raw_full_frame_flip_mean":0.1,"border_margin_px":12,"invalid_border_runs":[],)" + tail,
       "ERR trailing characters at line 1 column 60", "ERR invalid length 3, expected fewer elements in array"},
      {R"({"correspondence":{"state":"available"},"translation":[1,null],"raw_full_frame_flip_mean":0.1,"border_margin_px":12,"invalid_border_runs":[],)" + tail,
       "ERR invalid type: null, expected f64 at line 1 column 61", "ERR invalid type: null, expected f64"},
      {R"({"correspondence":{"state":"available"},"raw_full_frame_flip_mean":0.1,"border_margin_px":12,"invalid_border_runs":[[0]],)" + tail,
       "ERR invalid length 1, expected an array of length 2 at line 1 column 119",
       "ERR invalid length 1, expected an array of length 2"},
      {R"({"correspondence":{"state":"available"},"raw_full_frame_flip_mean":null,"border_margin_px":12,"invalid_border_runs":[],)" + tail,
       "ERR invalid type: null, expected f64 at line 1 column 71", "ERR invalid type: null, expected f64"},
      {R"([{"state":"available"},null,null,null,null,0.1,null,12,[[0,5]],[]])",
       "ERR invalid length 10, expected struct MotionEvidence with 11 elements at line 1 column 66",
       "ERR invalid length 10, expected struct MotionEvidence with 11 elements"},
  });
}

// A NaN in `translation` is written as null inside the pair, so the text no longer reads back.
TEST(MotionRecords, NonFiniteTranslationIsNull) {
  MotionEvidence e;
  e.translation = std::array<double, 2>{std::nan(""), 1.0};
  e.dense_flow = motion::Capability::unsupported("dense_flow_requires_explicit_review_motion");
  const std::string text = json::to_compact(e);
  EXPECT_NE(text.find(R"("translation":[null,1.0])"), std::string::npos) << text;
  EXPECT_FALSE(json::from_text<MotionEvidence>(text));
}

}  // namespace
}  // namespace quorvex::diagnostics

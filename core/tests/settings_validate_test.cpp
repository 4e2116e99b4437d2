// Validation rules of the settings records that the run configuration holds.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "brand.hpp"
#include "config/settings_image.hpp"
#include "diagnostics/diagnostics_settings.hpp"
#include "evidence_quality/effect_settings.hpp"
#include "evidence_quality/field_settings.hpp"
#include "evidence_quality/layers_settings.hpp"
#include "evidence_quality/spatial_settings.hpp"
#include "evidence_quality/temporal.hpp"
#include "meta/meta_settings.hpp"
#include "perf/perf_settings.hpp"
#include "regions/regions_settings.hpp"

using namespace quorvex;
namespace eq = quorvex::evidence_quality;

namespace {

// Cases use these to reach the finiteness checks. NaN compares false with every number, and
// infinity passes any lower bound, so neither one alone proves that a range check rejects it.
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every expected rejection in this file goes through this prefix, except the spatial
// feature_unavailable case. The tests therefore compare whole error texts, not fragments, and a
// change to the prefix wording only needs editing here.
std::string invalid(const std::string& m) { return "invalid configuration: " + m; }

template <class T>
std::string outcome(const Result<T>& r) {
  // Reduces a Result to the one string that run compares. Success becomes the empty string and
  // failure becomes the error's to_string text, so an expected value of "" always means "must
  // validate".
  return r ? std::string() : r.error().to_string();
}
// This overload does the same for validators that return Status. With both overloads, run can
// compare outcomes without knowing which of the two types a validator returns.
std::string outcome(const Status& s) { return s ? std::string() : s.error().to_string(); }

template <class R>
struct Case {
  const char* what;
  std::function<void(R&)> change;
  std::string expected;
};

template <class R, class V>
void run(const std::vector<Case<R>>& cases, V validate, R base = R{}) {
  for (const auto& c : cases) {
    R r = base;
    c.change(r);
    // Streaming `what` names the failing row, because the error texts alone often repeat across
    // rows.
    EXPECT_EQ(outcome(validate(r)), c.expected) << c.what;
  }
}

// From the rows below: start_exposure may equal stop_exposure but may not exceed it. The finite
// check on start runs before the check on stop, so a NaN start with an infinite stop reports only
// start. num_exposures is accepted from 2 to 128 inclusive, and ppd is not checked at all, so 0
// passes.
TEST(HdrConfig, Validate) {
  run<hdr::HdrConfig>(
      {
          {"defaults", [](auto&) {}, ""},
          {"equal exposures", [](auto& h) { h.start_exposure = -2; h.stop_exposure = -2; }, ""},
          {"start above stop", [](auto& h) { h.start_exposure = -1; h.stop_exposure = -2; },
           invalid("hdr start_exposure (-1) must not exceed stop_exposure (-2)")},
          {"start NaN and stop infinite", [](auto& h) { h.start_exposure = NAN; h.stop_exposure = INFINITY; },
           invalid("hdr start_exposure must be finite")},
          {"stop infinite", [](auto& h) { h.stop_exposure = -INFINITY; }, invalid("hdr stop_exposure must be finite")},
          {"one exposure", [](auto& h) { h.num_exposures = 1; }, invalid("hdr num_exposures must be between 2 and 128")},
          {"129 exposures", [](auto& h) { h.num_exposures = 129; }, invalid("hdr num_exposures must be between 2 and 128")},
          {"2 exposures", [](auto& h) { h.num_exposures = 2; }, ""},
          {"128 exposures", [](auto& h) { h.num_exposures = 128; }, ""},
          {"ppd not examined", [](auto& h) { h.ppd = 0; }, ""},
      },
      [](const hdr::HdrConfig& h) { return h.validate(); });
}

// From the rows below: each field's range check runs before the ordering check. So explained_min
// 1.5 reports its range, not the ordering against partial_min, and the default explained_min of
// 0.8 shows up in the ordering message. NaN prints as "NaN" and infinity as "inf". shift_min_px
// -0.0 passes because -0.0 >= 0 holds. enabled=false does not skip validation.
TEST(DiagnosticsConfig, Validate) {
  run<diagnostics::DiagnosticsConfig>(
      {
          {"defaults", [](auto&) {}, ""},
          {"partial above explained", [](auto& d) { d.partial_min = 0.9; },
           invalid("diagnostics partial_min (0.9) must not exceed explained_min (0.8)")},
          {"explained out of range first", [](auto& d) { d.explained_min = 1.5; },
           invalid("diagnostics explained_min must be in [0, 1], got 1.5")},
          {"confidence NaN", [](auto& d) { d.shift_min_confidence = kNaN; },
           invalid("diagnostics shift_min_confidence must be in [0, 1], got NaN")},
          {"noise negative", [](auto& d) { d.noise_max_flip = -0.5; },
           invalid("diagnostics noise_max_flip must be in [0, 1], got -0.5")},
          {"shift -0", [](auto& d) { d.shift_min_px = -0.0; }, ""},
          {"shift negative", [](auto& d) { d.shift_min_px = -0.1; },
           invalid("diagnostics shift_min_px must be finite and >= 0, got -0.1")},
          {"shift infinite", [](auto& d) { d.shift_min_px = kInf; },
           invalid("diagnostics shift_min_px must be finite and >= 0, got inf")},
          {"empty perf keys", [](auto& d) { d.perf_keys.clear(); }, ""},
          {"bad perf key", [](auto& d) { d.perf_keys = {"ok", "[x"}; },
           invalid("invalid glob \"[x\": error parsing glob '[x': unclosed character class; missing ']'")},
          {"disabled still validates", [](auto& d) { d.enabled = false; d.partial_min = 2; },
           invalid("diagnostics partial_min must be in [0, 1], got 2")},
      },
      [](const diagnostics::DiagnosticsConfig& d) { return d.validate(); });
}

// regions::validate takes both lists at once. This record lets run treat them as one value, and
// its default (both lists empty) is the "empty" row.
struct RegionLists {
  std::vector<regions::RegionSpec> regions;
  std::vector<regions::MaskSpec> masks;
};

TEST(Regions, Validate) {
  using regions::Rect;
  // Sets only the name and rect. The other members stay value-initialized, so a row that needs a
  // glob or threshold assigns it afterwards through regions[0].
  auto region = [](std::string name, Rect r) { return regions::RegionSpec{std::move(name), {}, r, {}, {}}; };
  // The two mask helpers each fill exactly one of rect or image, which is the shape the "exactly
  // one of `rect` or `image`" rule accepts.
  auto rect_mask = [](Rect r) { return regions::MaskSpec{{}, r, {}}; };
  auto image_mask = [](std::string p) { return regions::MaskSpec{{}, {}, std::move(p)}; };
  // Rect rows show the rule: each fraction must be finite and in [0, 1], with w and h strictly
  // positive. x + w may pass the frame edge, e.g. 0.9 + 0.5 = 1.4 is accepted. Region names are
  // quoted with inner quotes escaped, and rect values print with one decimal.
  run<RegionLists>(
      {
          {"empty", [](auto&) {}, ""},
          {"whole frame", [&](auto& l) { l.regions.push_back(region("r", {0, 0, 1, 1})); }, ""},
          {"empty name", [&](auto& l) { l.regions.push_back(region("", {0, 0, 2, 1})); },
           invalid("region name must not be empty")},
          {"zero width", [&](auto& l) { l.regions.push_back(region("a\"b", {0, 0, 0, 1})); },
           invalid("region \"a\\\"b\": rect [0.0, 0.0, 0.0, 1.0] needs finite fractions in [0, 1] with w > 0 and h > 0")},
          {"NaN fraction", [&](auto& l) { l.regions.push_back(region("r", {kNaN, 0, 0.5, 1})); },
           invalid("region \"r\": rect [NaN, 0.0, 0.5, 1.0] needs finite fractions in [0, 1] with w > 0 and h > 0")},
          {"past the edge is allowed", [&](auto& l) { l.regions.push_back(region("r", {0.9, 0, 0.5, 1})); }, ""},
          {"bad pattern", [&](auto& l) { l.regions.push_back(region("r", {0, 0, 1, 1})); l.regions[0].glob = "{"; },
           invalid("invalid glob \"{\": error parsing glob '{': unclosed alternate group; missing '}' (maybe escape '{' "
                   "with '[{]'?)")},
          {"threshold infinite",
           [&](auto& l) { l.regions.push_back(region("r", {0, 0, 1, 1})); l.regions[0].threshold = kInf; },
           invalid("region \"r\": threshold must be finite")},
          {"regions before masks",
           [&](auto& l) {
             // The mask fault is added before the region fault, yet the region error is the one
             // reported. This shows regions are checked before masks, whatever order the lists
             // were filled in.
             l.masks.push_back(regions::MaskSpec{});
             l.regions.push_back(region("", {0, 0, 1, 1}));
           },
           invalid("region name must not be empty")},
          {"mask with neither", [&](auto& l) { l.masks.push_back(regions::MaskSpec{}); },
           invalid("a mask needs exactly one of `rect` or `image`")},
          {"mask with both", [&](auto& l) { l.masks.push_back({{}, Rect{0, 0, 1, 1}, "m.png"}); },
           invalid("a mask needs exactly one of `rect` or `image`")},
          {"mask pattern first", [&](auto& l) { l.masks.push_back({"[", {}, {}}); },
           invalid("invalid glob \"[\": error parsing glob '[': unclosed character class; missing ']'")},
          {"mask rect", [&](auto& l) { l.masks.push_back(rect_mask({0, 0, 1, 1.5})); },
           invalid("mask: rect [0.0, 0.0, 1.0, 1.5] needs finite fractions in [0, 1] with w > 0 and h > 0")},
          {"mask image with dot", [&](auto& l) { l.masks.push_back(image_mask("./masks/a.png")); }, ""},
          {"mask image climbing", [&](auto& l) { l.masks.push_back(image_mask("../masks/a.png")); },
           invalid("mask image \"../masks/a.png\" must be a relative path without `..`")},
          {"mask image inner climb", [&](auto& l) { l.masks.push_back(image_mask("a/../b.png")); },
           invalid("mask image \"a/../b.png\" must be a relative path without `..`")},
          {"mask image absolute", [&](auto& l) { l.masks.push_back(image_mask("/tmp/a.png")); },
           invalid("mask image \"/tmp/a.png\" must be a relative path without `..`")},
          {"mask image empty", [&](auto& l) { l.masks.push_back(image_mask("")); },
           invalid("mask image \"\" must be a relative path without `..`")},
          {"mask image with dots in a name", [&](auto& l) { l.masks.push_back(image_mask("a..b/...png")); }, ""},
      },
      [](const RegionLists& l) { return regions::validate(l.regions, l.masks); });
}

// Several distinct faults share one message in this policy. Most rows therefore pin which category
// of fault is reported first, not the exact field that failed.
TEST(BrandPolicy, Validate) {
  // Gives each swatch a delta_e2000 of 1.0, so a swatch fails only on the field a row changes.
  auto swatch = [](std::string name, std::string profile, std::array<double, 3> rgb) {
    brand::Swatch s;
    s.name = std::move(name);
    s.colour = {rgb, std::move(profile)};
    s.delta_e2000 = 1.0;
    return s;
  };
  // From the rows below: each RGB component must be finite and in [0, 1]. -0.0 passes, 1.0000001
  // fails, and an empty profile also gets this colour message. A row with both an empty profile
  // and an empty name reports colour, so colour is checked before the name.
  const std::string colour = invalid("colour requires finite normalized RGB and a named profile");
  const std::string swatch_msg = invalid("invalid swatch name, tolerance or metric encoding");
  const std::string builtin = invalid("ICC profile name conflicts with a pinned builtin");
  const std::string kind = invalid("CVD kind must be protan, deutan or tritan");
  const std::string pair = invalid("invalid CVD severity, pair or tolerance");
  run<brand::Policy>(
      {
          {"empty", [](auto&) {}, ""},
          {"edges", [&](auto& p) { p.swatches.push_back(swatch("a", "srgb", {0, 1, -0.0})); }, ""},
          {"above one", [&](auto& p) { p.swatches.push_back(swatch("a", "srgb", {1.0000001, 0, 0})); }, colour},
          {"negative", [&](auto& p) { p.swatches.push_back(swatch("a", "srgb", {-0.5, 0, 0})); }, colour},
          {"NaN", [&](auto& p) { p.swatches.push_back(swatch("a", "srgb", {0, kNaN, 0})); }, colour},
          {"inf", [&](auto& p) { p.swatches.push_back(swatch("a", "srgb", {0, 0, kInf})); }, colour},
          {"empty profile before empty name", [&](auto& p) { p.swatches.push_back(swatch("", "", {0, 0, 0})); }, colour},
          {"empty name", [&](auto& p) { p.swatches.push_back(swatch("", "srgb", {0, 0, 0})); }, swatch_msg},
          {"duplicate name",
           [&](auto& p) { p.swatches = {swatch("a", "srgb", {0, 0, 0}), swatch("a", "srgb", {0, 0, 0})}; }, swatch_msg},
          {"names differing in case",
           [&](auto& p) { p.swatches = {swatch("a", "srgb", {0, 0, 0}), swatch("A", "srgb", {0, 0, 0})}; }, ""},
          {"list order", [&](auto& p) { p.swatches = {swatch("", "srgb", {0, 0, 0}), swatch("b", "srgb", {2, 0, 0})}; },
           swatch_msg},
          {"pq with itp",
           [&](auto& p) {
             // With profile bt2020_pq, the tolerance must be delta_e_itp alone. Here delta_e2000
             // is cleared and an ITP tolerance of 0.0 is accepted, while the next two rows reject
             // delta_e2000 alone and both tolerances set.
             auto s = swatch("a", "bt2020_pq", {0, 0, 0});
             s.delta_e2000.reset();
             s.delta_e_itp = 0.0;
             p.swatches.push_back(s);
           },
           ""},
          {"pq with 2000", [&](auto& p) { p.swatches.push_back(swatch("a", "bt2020_pq", {0, 0, 0})); }, swatch_msg},
          {"pq with both",
           [&](auto& p) {
             auto s = swatch("a", "bt2020_pq", {0, 0, 0});
             s.delta_e_itp = 1.0;
             p.swatches.push_back(s);
           },
           swatch_msg},
          {"upper-case pq with itp",
           [&](auto& p) {
             // The same ITP-only setup fails under "BT2020_PQ". The profile match is
             // case-sensitive, and this spelling falls under the non-pq rule, which wants
             // delta_e2000.
             auto s = swatch("a", "BT2020_PQ", {0, 0, 0});
             s.delta_e2000.reset();
             s.delta_e_itp = 0.0;
             p.swatches.push_back(s);
           },
           swatch_msg},
          {"no tolerance",
           [&](auto& p) {
             // A swatch with no tolerance at all is rejected, and so is a negative delta_e2000 in
             // the next row. A swatch may name a profile that appears nowhere in `profiles`
             // ("mine" passes).
             auto s = swatch("a", "srgb", {0, 0, 0});
             s.delta_e2000.reset();
             p.swatches.push_back(s);
           },
           swatch_msg},
          {"negative tolerance",
           [&](auto& p) {
             auto s = swatch("a", "srgb", {0, 0, 0});
             s.delta_e2000 = -1;
             p.swatches.push_back(s);
           },
           swatch_msg},
          {"unknown profile name", [&](auto& p) { p.swatches.push_back(swatch("a", "mine", {0, 0, 0})); }, ""},
          {"builtin profile key", [](auto& p) { p.profiles["display_p3"] = {}; }, builtin},
          {"empty profile key", [](auto& p) { p.profiles[""] = {}; }, builtin},
          {"upper-case builtin key", [](auto& p) { p.profiles["SRGB"] = {}; }, ""},
          {"kind case", [](auto& p) { p.cvd.push_back({{"a", "b"}, "Protan", 1.5, 0}); }, kind},
          {"pair ok", [](auto& p) { p.cvd.push_back({{"a", "b"}, "tritan", 1, 0}); }, ""},
          {"severity above", [](auto& p) { p.cvd.push_back({{"a", "b"}, "deutan", 1.5, 0}); }, pair},
          {"negative minimum", [](auto& p) { p.cvd.push_back({{"a", "b"}, "deutan", 0.5, -1}); }, pair},
          {"equal names", [](auto& p) { p.cvd.push_back({{"a", "a"}, "deutan", 0.5, 1}); }, pair},
          {"one empty name", [](auto& p) { p.cvd.push_back({{"a", ""}, "deutan", 0.5, 1}); }, ""},
          {"swatch first of three faults",
           [&](auto& p) {
             // All three faults (CVD pair, builtin profile key, swatch name) are present, and only
             // the swatch error is reported. Swatches are therefore checked before profiles and
             // CVD pairs.
             p.cvd.push_back({{"a", "a"}, "x", 5, -1});
             p.profiles["srgb"] = {};
             p.swatches.push_back(swatch("", "srgb", {0, 0, 0}));
           },
           swatch_msg},
      },
      [](const brand::Policy& p) { return p.validate(); });
  // kind() matches the text exactly; even a leading space makes it fail.
  EXPECT_EQ(brand::kind("deutan").value(), brand::CvdKind::deutan);
  EXPECT_FALSE(brand::kind(" protan"));
}

// Three messages cover several fields each. Noise rows first set perf_noise to a default PerfNoise
// and then break one member, so the optional block itself is what gets validated.
TEST(PerfOptions, Validate) {
  const std::string name = invalid("perf_name must be a plain file name");
  const std::string values = invalid("perf_noise values must be finite and nonnegative");
  const std::string resolution = invalid(
      "perf_resolution_ms must be finite and positive; perf_resolution_ticks must be positive; perf_min_delta_ms and "
      "perf_min_delta_pct must be finite and nonnegative");
  run<perf::PerfOptions>(
      {
          {"defaults", [](auto&) {}, ""},
          {"three dots", [](auto& o) { o.perf_name = "..."; }, ""},
          {"with extension", [](auto& o) { o.perf_name = "timing.json"; }, ""},
          {"empty", [](auto& o) { o.perf_name = ""; }, name},
          {"dot", [](auto& o) { o.perf_name = "."; }, name},
          {"dot dot", [](auto& o) { o.perf_name = ".."; }, name},
          {"slash", [](auto& o) { o.perf_name = "a/b"; }, name},
          {"colon", [](auto& o) { o.perf_name = "a:b"; }, name},
          {"backslash", [](auto& o) { o.perf_name = "a\\b"; }, name},
          {"nul", [](auto& o) { o.perf_name = std::string("a\0b", 3); }, name},
          {"k zero", [](auto& o) { o.perf_noise_k = 0.0; }, invalid("perf_noise_k must be finite and positive")},
          {"k subnormal", [](auto& o) { o.perf_noise_k = std::numeric_limits<double>::denorm_min(); }, ""},
          {"frame -0", [](auto& o) { o.perf_noise = perf::PerfNoise{}; o.perf_noise->frame = -0.0; }, ""},
          {"frame negative", [](auto& o) { o.perf_noise = perf::PerfNoise{}; o.perf_noise->frame = -1.0; }, values},
          {"blank term", [](auto& o) { o.perf_noise = perf::PerfNoise{}; o.perf_noise->terms[" \t\u3000"] = 1.0; },
           values},
          {"ticks zero", [](auto& o) { o.perf_noise = perf::PerfNoise{}; o.perf_noise->resolution_ticks = 0; },
           resolution},
          {"product infinite",
           [](auto& o) {
             // 1e308 is finite and positive by itself, yet the row expects the resolution message.
             // Per the row's name, the rejection follows from a product involving this value.
             o.perf_noise = perf::PerfNoise{};
             o.perf_noise->resolution_ms = 1e308;
           },
           resolution},
          {"scalar resolution zero", [](auto& o) { o.perf_resolution_ms = 0.0; }, resolution},
          {"scalar ticks zero", [](auto& o) { o.perf_resolution_ticks = 0; }, resolution},
          {"scalar delta NaN", [](auto& o) { o.perf_min_delta_pct = kNaN; }, resolution},
      },
      [](const perf::PerfOptions& o) { return o.validate(); });
  // Equality covers policy_sources as well as the settings: two default objects compare equal, and
  // one added source entry makes them differ.
  perf::PerfOptions a, b;
  EXPECT_EQ(a, b);
  b.policy_sources["noise_k"] = "project_config";
  EXPECT_NE(a, b);
}

// threshold must be finite and at least zero. -0.0 passes, but -1e-310 fails, so there is no
// tolerance for tiny negatives. top is accepted from 0 to 32.
TEST(FieldPolicy, Validate) {
  const std::string msg = invalid("invalid field top/threshold/repeat count");
  // All n paths are the same "r". The rows show that duplicates pass and only the count matters: 1
  // and 33 fail, while 2 and 32 pass.
  auto paths = [](size_t n) { return std::vector<std::filesystem::path>(n, "r"); };
  run<eq::field::Policy>(
      {
          {"defaults", [](auto&) {}, ""},
          {"threshold 0", [](auto& p) { p.threshold = 0; }, ""},
          {"threshold -0", [](auto& p) { p.threshold = -0.0; }, ""},
          {"threshold subnormal negative", [](auto& p) { p.threshold = -1e-310; }, msg},
          {"threshold -1", [](auto& p) { p.threshold = -1; }, msg},
          {"threshold NaN", [](auto& p) { p.threshold = kNaN; }, msg},
          {"threshold inf", [](auto& p) { p.threshold = kInf; }, msg},
          {"top 0", [](auto& p) { p.top = 0; }, ""},
          {"top 32", [](auto& p) { p.top = 32; }, ""},
          {"top 33", [](auto& p) { p.top = 33; }, msg},
          {"two repeats", [&](auto& p) { p.noise_from = paths(2); }, ""},
          {"32 repeats", [&](auto& p) { p.noise_from = paths(32); }, ""},
          {"one repeat", [&](auto& p) { p.noise_from = paths(1); }, msg},
          {"33 repeats", [&](auto& p) { p.noise_from = paths(33); }, msg},
      },
      [](const eq::field::Policy& p) { return p.validate(); });
}

// The policy requires fixed_camera. tile_size is accepted from 4 to 4096. fps must be strictly
// positive, so -0.0 fails. increase_ratio must be strictly above 1. motion_max_px must be
// positive. motion_confidence must lie in (0, 1].
TEST(TemporalPolicy, Validate) {
  const std::string msg = invalid("invalid fixed-camera temporal policy");
  run<eq::temporal::Policy>(
      {
          {"defaults", [](auto&) {}, ""},
          {"moving camera", [](auto& p) { p.fixed_camera = false; }, msg},
          {"tile 4", [](auto& p) { p.tile_size = 4; }, ""},
          {"tile 4096", [](auto& p) { p.tile_size = 4096; }, ""},
          {"tile 3", [](auto& p) { p.tile_size = 3; }, msg},
          {"tile 4097", [](auto& p) { p.tile_size = 4097; }, msg},
          {"fps zero", [](auto& p) { p.fps = 0; }, msg},
          {"fps -0", [](auto& p) { p.fps = -0.0; }, msg},
          {"variance NaN", [](auto& p) { p.variance_increase = kNaN; }, msg},
          {"energy inf", [](auto& p) { p.energy_increase = kInf; }, msg},
          {"ratio 1", [](auto& p) { p.increase_ratio = 1.0; }, msg},
          {"ratio just above", [](auto& p) { p.increase_ratio = 1.0000001; }, ""},
          {"motion zero", [](auto& p) { p.motion_max_px = 0; }, msg},
          {"confidence 1", [](auto& p) { p.motion_confidence = 1.0; }, ""},
          {"confidence above", [](auto& p) { p.motion_confidence = 1.0000001; }, msg},
          {"confidence 0", [](auto& p) { p.motion_confidence = 0; }, msg},
      },
      [](const eq::temporal::Policy& p) { return p.validate(); });
}

// From the rows below: version is compared exactly, so case and spaces matter. scales must be
// non-empty, at most eight entries, each unique and in 2..64, in any order. tile_size runs from 4
// to 4096, min_cluster_tiles must be at least 1, and gallery_top at most 32. gallery_top and
// sparse_tiles may both be 0.
TEST(SpatialPolicy, Validate) {
  const std::string grid = invalid("invalid spatial policy version/grid/scales");
  const std::string thresholds = invalid("spatial thresholds must be finite and positive");
  const std::string shares = invalid("spatial shares must be <=1");
  run<eq::spatial::Policy>(
      {
          {"defaults", [](auto&) {}, ""},
          {"version", [](auto& p) { p.version = "Spatial-1"; }, grid},
          {"version spaces", [](auto& p) { p.version = " spatial-1"; }, grid},
          {"no scales", [](auto& p) { p.scales.clear(); }, grid},
          {"scale 1", [](auto& p) { p.scales = {1}; }, grid},
          {"scale 65", [](auto& p) { p.scales = {2, 65}; }, grid},
          {"repeated scale", [](auto& p) { p.scales = {2, 4, 2}; }, grid},
          {"nine scales", [](auto& p) { p.scales = {2, 3, 4, 5, 6, 7, 8, 9, 10}; }, grid},
          {"unordered scales", [](auto& p) { p.scales = {8, 2}; }, ""},
          {"one scale", [](auto& p) { p.scales = {64}; }, ""},
          {"tile 4", [](auto& p) { p.tile_size = 4; }, ""},
          {"tile 4096", [](auto& p) { p.tile_size = 4096; }, ""},
          {"tile 3", [](auto& p) { p.tile_size = 3; }, grid},
          {"tile 4097", [](auto& p) { p.tile_size = 4097; }, grid},
          {"no cluster", [](auto& p) { p.min_cluster_tiles = 0; }, grid},
          {"gallery 33", [](auto& p) { p.gallery_top = 33; }, grid},
          {"gallery 0 and sparse 0", [](auto& p) { p.gallery_top = 0; p.sparse_tiles = 0; }, ""},
          {"ci zero", [](auto& p) { p.ci_z = 0; }, thresholds},
          {"negative shift", [](auto& p) { p.absolute_shift = -0.01; }, thresholds},
          {"floor NaN", [](auto& p) { p.luminance_floor = kNaN; }, thresholds},
          {"share 1", [](auto& p) { p.shifted_share_max = 1; }, ""},
          {"share above", [](auto& p) { p.shifted_share_max = 1.01; }, shares},
          {"gap 2", [](auto& p) { p.gap_shift = 2; }, shares},
          {"detail 2", [](auto& p) { p.detail_ratio_tolerance = 2; }, ""},
          {"luminance 0", [](auto& p) { p.background = eq::spatial::Background::luminance(0); }, ""},
          {"luminance 1", [](auto& p) { p.background = eq::spatial::Background::luminance(1); }, ""},
          {"luminance negative",
           [](auto& p) { p.background = eq::spatial::Background::luminance(-0.1); },
           invalid("background luminance must be in [0,1]")},
          {"luminance above",
           [](auto& p) { p.background = eq::spatial::Background::luminance(1.5); },
           invalid("background luminance must be in [0,1]")},
          {"colour ok",
           [](auto& p) { p.background = eq::spatial::Background::colour({0, 0.5, 1}, 0); }, ""},
          {"colour component",
           [](auto& p) { p.background = eq::spatial::Background::colour({0, 1.2, 1}, 0); },
           invalid("invalid background colour")},
          {"colour tolerance",
           [](auto& p) { p.background = eq::spatial::Background::colour({0, 0, 0}, -1); },
           invalid("invalid background colour")},
          {"selection not examined",
           [](auto& p) {
             // The selection's mask path contains "..", and spatial validation still accepts it,
             // because a selected background's selection is not examined here.
             p.background = eq::spatial::Background::selected(eq::effect::Selection::mask("../x.png"));
           },
           ""},
          {"compression", [](auto& p) { p.ssimulacra2 = true; }, "feature_unavailable: requires feature compression"},
          {"compression after version", [](auto& p) { p.ssimulacra2 = true; p.version = "2"; }, grid},
      },
      [](const eq::spatial::Policy& p) { return p.validate(); });
}

// Every row starts from this named effect with an empty box-list selection. The EXPECT lines pin
// the defaults the rows rely on: glob "**", min_pixels 1 and sides both.
TEST(RequiredEffect, Validate) {
  const std::string coverage = invalid("effect needs a name and positive coverage minimum");
  eq::effect::RequiredEffect base;
  base.name = "logo";
  base.selection = eq::effect::Selection::box_list({});
  EXPECT_EQ(base.glob, "**");
  EXPECT_EQ(base.min_pixels, 1u);
  EXPECT_EQ(base.sides, eq::effect::Sides::both);
  // Coverage needs min_pixels > 0 or min_fraction > 0. A fraction of -0.0 does not count as
  // positive. min_fraction must also be finite and at most 1 (1.0001 fails). An empty name shares
  // the coverage message, but an invalid glob is reported before it.
  run<eq::effect::RequiredEffect>(
      {
          {"defaults", [](auto&) {}, ""},
          {"no minimum", [](auto& e) { e.min_pixels = 0; }, coverage},
          {"fraction only", [](auto& e) { e.min_pixels = 0; e.min_fraction = 0.25; }, ""},
          {"negative zero fraction", [](auto& e) { e.min_pixels = 0; e.min_fraction = -0.0; }, coverage},
          {"fraction 1", [](auto& e) { e.min_fraction = 1; }, ""},
          {"fraction above", [](auto& e) { e.min_fraction = 1.0001; }, coverage},
          {"fraction negative", [](auto& e) { e.min_fraction = -0.1; }, coverage},
          {"fraction NaN", [](auto& e) { e.min_fraction = kNaN; }, coverage},
          {"fraction inf", [](auto& e) { e.min_fraction = kInf; }, coverage},
          {"empty name", [](auto& e) { e.name.clear(); }, coverage},
          {"pattern first", [](auto& e) { e.name.clear(); e.glob = "["; },
           invalid("invalid glob \"[\": error parsing glob '[': unclosed character class; missing ']'")},
          {"layer predicate",
           [](auto& e) { e.selection = eq::effect::Selection::layer("l.exr", eq::layers::Predicate::ids({})); },
           invalid("invalid layer predicate")},
          {"named layer predicate",
           [](auto& e) {
             e.selection = eq::effect::Selection::named_layer("n", eq::layers::Predicate::range(2, 1));
           },
           invalid("invalid layer predicate")},
          {"mask not examined", [](auto& e) { e.selection = eq::effect::Selection::mask(""); }, ""},
      },
      [](const eq::effect::RequiredEffect& e) { return e.validate(); }, base);
}

TEST(LayersPolicy, Validate) {
  const std::string manifest = invalid("manifest must be a plain sidecar filename");
  auto scope = [](std::string layer, eq::layers::Predicate p) {
    // Fixes the mode to union_, so the rows vary only the layer name and the predicate.
    return eq::layers::LayerScope{std::move(layer), std::move(p), eq::layers::ScopeMode::union_};
  };
  // manifest follows the same plain-name rules as perf_name: "..." passes, while empty, ".", "..",
  // "/" and "\\" fail. The manifest is checked before the scope, and the scope's empty layer
  // before its predicate. A whitespace-only layer passes, and dump is not checked.
  run<eq::layers::Policy>(
      {
          {"empty", [](auto&) {}, ""},
          {"three dots", [](auto& p) { p.manifest = "..."; }, ""},
          {"empty manifest", [](auto& p) { p.manifest = ""; }, manifest},
          {"dot", [](auto& p) { p.manifest = "."; }, manifest},
          {"dot dot", [](auto& p) { p.manifest = ".."; }, manifest},
          {"slash", [](auto& p) { p.manifest = "a/b.json"; }, manifest},
          {"backslash", [](auto& p) { p.manifest = "a\\b.json"; }, manifest},
          {"empty layer before predicate",
           [&](auto& p) { p.scope = scope("", eq::layers::Predicate::ids({})); }, invalid("scope layer is empty")},
          {"spaces layer", [&](auto& p) { p.scope = scope("  ", eq::layers::Predicate::mask()); }, ""},
          {"manifest before scope",
           [&](auto& p) {
             p.manifest = "";
             p.scope = scope("", eq::layers::Predicate::mask());
           },
           manifest},
          {"scope predicate", [&](auto& p) { p.scope = scope("l", eq::layers::Predicate::above(kNaN)); },
           invalid("invalid layer predicate")},
          {"dump not examined", [](auto& p) { p.dump = "../../x"; }, ""},
      },
      [](const eq::layers::Policy& p) { return p.validate(); });
}

// Predicate rules: labels must be a non-empty valid glob, though whitespace alone passes. ids
// needs 1 to 65536 entries and may repeat values. range needs finite bounds with min <= max. above
// needs a finite threshold. mask always passes.
TEST(LayerPredicate, ValidateRules) {
  using namespace eq::layers;
  const struct {
    Predicate p;
    bool ok;
  } cases[] = {
      {Predicate::labels("car*"), true},
      {Predicate::labels("  "), true},
      {Predicate::labels(""), false},
      {Predicate::labels("["), false},
      {Predicate::ids({0, 0}), true},
      {Predicate::ids(std::vector<uint32_t>(65536, 1)), true},
      {Predicate::ids(std::vector<uint32_t>(65537, 1)), false},
      {Predicate::ids({}), false},
      {Predicate::range(1, 1), true},
      {Predicate::range(2, 1), false},
      {Predicate::range(-kInf, 1), false},
      {Predicate::above(-5), true},
      {Predicate::above(kInf), false},
      {Predicate::mask(), true},
  };
  // Only success or failure is compared here; the error texts of these predicates are covered
  // through the policies above.
  for (const auto& c : cases) EXPECT_EQ(c.p.validate().has_value(), c.ok);
}

TEST(LayerPredicate, ParseLayerSpec) {
  using namespace eq::layers;
  // name and pred default to empty, so rows that expect an error give only the text and the
  // message.
  struct Case {
    std::string text;
    std::string error;  // empty: parses
    std::string name = {};
    Predicate pred = {};
  };
  const std::string keyword = invalid("predicate must be id=, label=, material=, mask, above= or range=");
  const std::string bad_id = invalid("ID must be a native unsigned integer");
  const std::string bad_pred = invalid("invalid layer predicate");
  const std::string bad_above = invalid("above requires a numeric threshold");
  // Builds "1,1,...,1" with 65536 ones: the ones sit at even indices and the commas at odd ones.
  // For example, a size of 3 gives "1,1". Appending ",1" makes 65537 IDs, which still parse but
  // then fail predicate validation with bad_pred, not bad_id.
  std::string many(65536 * 2 - 1, ',');
  for (size_t i = 0; i < many.size(); i += 2) many[i] = '1';
  // The rows show the spec is split at the first '=': "x=label=a=b" keeps "a=b" as the label.
  // Names may contain spaces, and keywords are exact lower-case. material= yields a labels
  // predicate. IDs accept a leading '+' but reject spaces, signs, empty items and values above
  // 4294967295. above= rejects spaces, hex and incomplete exponents, while inf and NaN parse and
  // then fail validation. range= needs exactly two numbers.
  const std::vector<Case> cases = {
      {"car=id=3,7", "", "car", Predicate::ids({3, 7})},
      {"car=id=+3", "", "car", Predicate::ids({3})},
      {"car=id=3, 7", bad_id},
      {"car=id=-3", bad_id},
      {"car=id=3,,7", bad_id},
      {"car=id=3,", bad_id},
      {"car=id=", bad_id},
      {"car=id=4294967296", bad_id},
      {"car=id=4294967295", "", "car", Predicate::ids({4294967295u})},
      {"car=id=" + many, "", "car", Predicate::ids(std::vector<uint32_t>(65536, 1))},
      {"car=id=" + many + ",1", bad_pred},
      {"a b=mask", "", "a b", Predicate::mask()},
      {"=mask", invalid("layer name is empty")},
      {"mask", invalid("mask layer requires NAME=PREDICATE")},
      {"x=MASK", keyword},
      {"x=masks", keyword},
      {"x=ids=1", keyword},
      {"x=id", keyword},
      {"x=", keyword},
      {"x=label=", bad_pred},
      {"x=label=[", bad_pred},
      {"x=material=metal", "", "x", Predicate::labels("metal")},
      {"x=label=a=b", "", "x", Predicate::labels("a=b")},
      {"x=above=1e-3", "", "x", Predicate::above(0.001)},
      {"x=above=.5", "", "x", Predicate::above(0.5)},
      {"x=above=-2.", "", "x", Predicate::above(-2.0)},
      {"x=above=inf", bad_pred},
      {"x=above=NaN", bad_pred},
      {"x=above=", bad_above},
      {"x=above= 1", bad_above},
      {"x=above=0.5=1", bad_above},
      {"x=above=0x10", bad_above},
      {"x=above=1e", bad_above},
      {"x=range=0,1", "", "x", Predicate::range(0, 1)},
      {"x=range=1,1", "", "x", Predicate::range(1, 1)},
      {"x=range=2,1", bad_pred},
      {"x=range=0;1", invalid("range=min,max")},
      {"x=range=0,1,2", invalid("invalid range")},
      {"x=range=,1", invalid("invalid range")},
  };
  for (const Case& c : cases) {
    auto r = parse_layer_spec(c.text);
    if (c.error.empty()) {
      // ASSERT ends the whole test at the first row whose parse result is wrong. substr keeps the
      // 131 KB ID row from flooding the log.
      ASSERT_TRUE(r) << c.text.substr(0, 40) << ": " << r.error().to_string();
      EXPECT_EQ(r->first, c.name);
      EXPECT_EQ(r->second, c.pred) << c.text.substr(0, 40);
    } else {
      ASSERT_FALSE(r) << c.text.substr(0, 40);
      EXPECT_EQ(r.error().to_string(), c.error) << c.text.substr(0, 40);
    }
  }
}

// By default the checker ignores ten timing and run-identity glob patterns, does not require
// metadata, and uses its default meta file name.
TEST(MetaOptions, Checker) {
  meta::MetaOptions defaults;
  auto ch = defaults.checker();
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->ignored, (std::vector<std::string>{"*timestamp*", "*_ms", "*.ms", "timing.*", "*duration*",
                                                    "*elapsed*", "run.id", "*.started_at", "*.finished_at",
                                                    "generated_at*"}));
  EXPECT_FALSE(ch->required);
  EXPECT_EQ(ch->meta_name, "quorvex-meta.json");

  // With require_valid_arms set, the ignore list is exactly arm_ignore; the defaults are dropped.
  meta::MetaOptions arms;
  arms.require_valid_arms = true;
  arms.required_keys = {"build"};
  arms.arm_ignore = {"x.y"};
  ch = arms.checker();
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->ignored, std::vector<std::string>{"x.y"});
  EXPECT_TRUE(ch->required);

  // With required_keys alone, the checker holds 11 ignores. The list starts with "run.id" and ends
  // with the arm_ignore entry, so it matches neither the default list nor the arms case above.
  meta::MetaOptions proof;
  proof.required_keys = {"build"};
  proof.arm_ignore = {"timing.gpu_ms"};
  ch = proof.checker();
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->ignored.size(), 11u);
  EXPECT_EQ(ch->ignored.front(), "run.id");
  EXPECT_EQ(ch->ignored.back(), "timing.gpu_ms");
  EXPECT_TRUE(ch->required);

  // require_matching_meta on its own is enough to make the checker required.
  meta::MetaOptions matching;
  matching.require_matching_meta = true;
  EXPECT_TRUE(matching.checker()->required);

  const std::string changes = invalid("changes require an exact key, a reason, and scalar expected values");
  // Leaves before and after value-initialized; rows that test value kinds assign them through
  // changes[0].
  auto change = [](std::string key, std::string reason) { return meta::DeclaredChange{std::move(key), std::move(reason), {}, {}}; };
  // Validation here is building the checker, starting from default options. When required_keys is
  // non-empty, arm_ignore entries must be explicit fields: "timing.*" fails, while "a]" passes.
  // Without required_keys, the same entries are compiled as globs, so "[x" reports a glob error.
  run<meta::MetaOptions>(
      {
          {"slash name", [](auto& o) { o.meta_name = "a/b"; }, invalid("meta name \"a/b\" must be a plain file name")},
          {"backslash name", [](auto& o) { o.meta_name = "a\\b"; },
           invalid("meta name \"a\\\\b\" must be a plain file name")},
          {"empty name", [](auto& o) { o.meta_name = ""; }, invalid("meta name \"\" must be a plain file name")},
          {"proof glob ignore",
           [](auto& o) {
             o.required_keys = {"k"};
             o.arm_ignore = {"timing.*"};
           },
           invalid("capture proof ignores must name explicit fields, not globs")},
          {"proof closing bracket", [](auto& o) { o.required_keys = {"k"}; o.arm_ignore = {"a]"}; }, ""},
          {"blank required key", [](auto& o) { o.required_keys = {"  "}; },
           invalid("capture required_keys must name nonempty metadata keys")},
          {"change ok", [&](auto& o) { o.changes = {change("a.b", "r")}; }, ""},
          {"change empty reason", [&](auto& o) { o.changes = {change("a.b", "")}; }, changes},
          {"change blank key", [&](auto& o) { o.changes = {change(" ", "r")}; }, changes},
          {"change glob key", [&](auto& o) { o.changes = {change("a.*", "r")}; }, changes},
          {"change array value",
           [&](auto& o) {
             o.changes = {change("a", "r")};
             o.changes[0].before = json::Value::array();
           },
           changes},
          {"change object value",
           [&](auto& o) {
             o.changes = {change("a", "r")};
             o.changes[0].after = json::Value::object();
           },
           changes},
          {"change null value",
           [&](auto& o) {
             o.changes = {change("a", "r")};
             o.changes[0].after = json::Value();
           },
           ""},
          {"bad ignore pattern without proof mode", [](auto& o) { o.arm_ignore = {"[x"}; },
           invalid("invalid glob \"[x\": error parsing glob '[x': unclosed character class; missing ']'")},
          {"bad declared pattern", [](auto& o) { o.declared = {"{"}; },
           invalid("invalid glob \"{\": error parsing glob '{': unclosed alternate group; missing '}' (maybe escape '{' "
                   "with '[{]'?)")},
          {"record limit 0", [](auto& o) { o.max_record_bytes = 0; },
           invalid("max_record_bytes must be in 1..=67108864 bytes (hard ceiling)")},
          {"record limit above", [](auto& o) { o.max_record_bytes = 67108865; },
           invalid("max_record_bytes must be in 1..=67108864 bytes (hard ceiling)")},
          {"record limit ceiling", [](auto& o) { o.max_record_bytes = 67108864; }, ""},
          {"record limit 1", [](auto& o) { o.max_record_bytes = 1; }, ""},
          {"bad intended pattern", [](auto& o) { o.intended = {"\\"}; },
           invalid("invalid glob \"\\\\\": error parsing glob '\\': dangling '\\'")},
      },
      [](const meta::MetaOptions& o) { return o.checker(); });
}

}  // namespace

// The class rules and the sentences of the diagnosis.
#include <gtest/gtest.h>

#include <cmath>

#include "diagnostics/sentences.hpp"

namespace quorvex::diagnostics {
namespace {

// Hotspot at the origin with w×h pixels, fractional size frac_w×frac_h, and the given share and
// max FLIP. The default fractions cover 0.04 × 0.03 = 0.0012 of the frame.
report::Hotspot hotspot(std::string position, uint32_t w, uint32_t h, double share, double frac_w = 0.04,
                        double frac_h = 0.03, double max_flip = 0.5) {
  report::Hotspot s;
  s.position = std::move(position);
  s.rect_px = {0, 0, w, h};
  s.rect_frac = {0, 0, frac_w, frac_h};
  s.share_of_total_error = share;
  s.max_flip = max_flip;
  return s;
}

// Positive dx is right and positive dy is down. A component that rounds to 0.0 at one decimal is
// left out (3.24, -0.02 gives "3.2 px right"). Magnitudes from 10 up print whole (-12.6 gives 13);
// smaller ones print with one decimal (9.94 gives 9.9).
TEST(Sentences, ShiftText) {
  const struct {
    double dx, dy;
    const char* want;
  } cases[] = {
      {3.24, -0.02, "3.2 px right"},
      {0.01, 0.0, ""},
      {-12.6, 40.0, "13 px left and 40 px down"},
      {0.0, -0.05, "0.1 px up"},
      {-0.049, 0.049, ""},
      {9.94, 10.0, "9.9 px right and 10 px down"},
      {-2.0, -3.5, "2.0 px left and 3.5 px up"},
  };
  for (const auto& c : cases) EXPECT_EQ(shift_text(c.dx, c.dy), c.want) << c.dx << "," << c.dy;
}

// Red and blue are judged against green, so an even 1.2 gain is neutral. Red up with blue down is
// warmer, the reverse is cooler, and any other mix is tint. A 1% deviation is dropped while 2% is
// named.
TEST(Sentences, WhiteBalance) {
  const struct {
    std::array<double, 3> gain;
    const char* want;
  } cases[] = {
      {{1.2, 1.2, 1.2}, "neutral"},
      {{1.05, 1.0, 0.97}, "warmer (red +5.0%, blue -3.0% vs green)"},
      {{0.95, 1.0, 1.03}, "cooler (red -5.0%, blue +3.0% vs green)"},
      {{1.05, 1.0, 1.05}, "tint (red +5.0%, blue +5.0% vs green)"},
      {{1.0, 1.0, 1.02}, "tint (blue +2.0% vs green)"},
      {{1.01, 1.0, 0.99}, "neutral"},
      {{1.5, 0.0, 1.0}, "neutral"},  // green gain not positive
  };
  for (const auto& c : cases) EXPECT_EQ(white_balance_text(c.gain), c.want);
}

TEST(Sentences, ToneSummary) {
  const struct {
    std::array<double, 3> gain, bias;
    const char* want;
  } cases[] = {
      {{1.2, 1.2, 1.2}, {0, 0, 0}, "20.0% brighter (+0.26 stops)"},
      {{1, 1, 1}, {0, 0, 0}, "no global tone change"},
      {{1, 1, 1}, {0.004, -0.0049, 0}, "no global tone change"},
      {{0.5, 0.5, 0.5}, {0.01, 0, -0.006}, "50.0% darker (-1.00 stops), +0.01 red offset, -0.01 blue offset"},
      {{1.05, 1.0, 0.97}, {0, 0, 0}, "0.8% brighter (+0.01 stops), warmer (red +5.0%, blue -3.0% vs green)"},
  };
  for (const auto& c : cases) {
    const double y = 0.2126 * c.gain[0] + 0.7152 * c.gain[1] + 0.0722 * c.gain[2];
    EXPECT_EQ(tone_summary(c.gain, c.bias, std::log2(y)), c.want);
  }
}

TEST(Sentences, TonePhrase) {
  const auto tone = [](double stops, std::string wb, std::array<double, 3> bias) {
    ToneShift t;
    t.exposure_stops = stops;
    t.white_balance = std::move(wb);
    t.bias = bias;
    return t;
  };
  const struct {
    ToneShift tone;
    const char* want;
  } cases[] = {
      {tone(-0.05, "neutral", {0.01, 0, -0.006}), "0.05 stops darker, black-level offset +0.01 red -0.01 blue"},
      {tone(0.02, "neutral", {0.004, 0, 0}), "small tone offsets"},
      {tone(0.263, "warmer (red +5.0%, blue -3.0% vs green)", {0, 0, 0}),
       "0.3 stops brighter, tint warmer (red +5.0%, blue -3.0% vs green)"},
      {tone(-1.0, "neutral", {0, 0.02, 0}), "1.0 stops darker, black-level offset +0.02 green"},
      {tone(0.03, "neutral", {0, 0, 0}), "0.03 stops brighter"},
  };
  for (const auto& c : cases) EXPECT_EQ(tone_phrase(c.tone), c.want);
}

// Arguments are mean, max (0.5612 prints 0.56), hotspots, label, mean again, and area A. In the
// four-region case the first three in list order share 0.6 over 1325 px, so the rest carries 0.2 ×
// 1e6 × 0.4 / 998675 ≈ 0.080 and the sentence says "2 more regions". In the third case the shares
// sum to 0.99, leaving about 0.0001, which reads "unchanged".
TEST(Sentences, LocalSentence) {
  const std::string L = "Local structural change";
  const double A = 1e6;
  struct Case {
    std::vector<report::Hotspot> hotspots;
    double mean;
    const char* want;
  };
  const Case cases[] = {
      {{}, 0.0123,
       "Local structural change below the hotspot threshold and spread across the frame (mean FLIP 0.0123, max 0.56)"},
      // S = 0.9, P = 1300, r = 0.01 * 1e6 * 0.1 / 998700 ~ 0.0010 > 0.001.
      {{hotspot("top-left", 40, 30, 0.7), hotspot("center", 10, 10, 0.2)}, 0.01,
       "Local structural change at top-left (40×30, 70% of error) and 1 more region; rest of frame within noise"},
      {{hotspot("top-left", 40, 30, 0.7), hotspot("center", 10, 10, 0.29)}, 0.01,
       "Local structural change at top-left (40×30, 70% of error) and 1 more region; rest of frame unchanged"},
      {{hotspot("bottom", 40, 30, 0.5), hotspot("left", 10, 10, 0.05), hotspot("right", 5, 5, 0.05),
        hotspot("top", 5, 5, 0.3)},
       0.2,
       "Local structural change at bottom (40×30, 50% of error) and 2 more regions; the rest of the frame also differs "
       "(mean FLIP 0.080)"},
      // Less than half the error in the top regions: nothing about the rest.
      {{hotspot("center", 40, 30, 0.3)}, 0.05, "Local structural change at center (40×30, 30% of error)"},
      // A first region of at least half the frame: nothing more is added.
      {{hotspot("center", 800, 700, 0.9, 0.8, 0.7), hotspot("top", 5, 5, 0.05)}, 0.2,
       "Local structural change across most of the frame (largest region center, 800×700, 90% of error)"},
  };
  for (const auto& c : cases) EXPECT_EQ(local_sentence(c.mean, 0.5612, c.hotspots, L, c.mean, A), c.want);
  // Regions covering 90 % of the frame say nothing about the rest.
  const std::vector<report::Hotspot> wide = {hotspot("center", 1000, 900, 0.9, 0.7, 0.7)};
  EXPECT_EQ(local_sentence(0.1, 0.5, wide, L, 0.1, A).find("rest"), std::string::npos);
}

// Counts and areas come from the map when one is given: `many` prints 2 infinite although the
// capture properties hold none. Otherwise they come from the capture properties. A black capture
// over a black baseline gives no reason. The flat flag still names a white capture over a white
// baseline.
TEST(Sentences, BrokenReasons) {
  report::Properties clean, black, white, nan, inf, negative;
  black.is_all_black = true;
  white.is_all_white = true;
  nan.nan_count = 3;
  inf.inf_count = 2;
  negative.negative_count = 9;
  NonFiniteMap one{3, 0, 0, 1, {}}, many{3, 2, 0, 4, {}}, only_negative{0, 0, 5, 2, {}};
  const struct {
    std::optional<NonFiniteMap> map;
    const report::Properties* cap;
    const report::Properties* base;
    bool flat;
    const char* want;
  } cases[] = {
      {one, &nan, &clean, false, "Capture has non-finite samples (3 NaN, 0 infinite) in 1 area"},
      {many, &nan, &clean, false, "Capture has non-finite samples (3 NaN, 2 infinite) in 4 areas"},
      {std::nullopt, &nan, &clean, false, "Capture has non-finite samples (3 NaN, 0 infinite)"},
      {std::nullopt, &inf, nullptr, false, "Capture has non-finite samples (0 NaN, 2 infinite)"},
      {only_negative, &negative, &clean, false, ""},  // negative samples alone never break a frame
      {std::nullopt, nullptr, nullptr, true, ""},     // no capture properties: no reason
      {std::nullopt, &black, &clean, false, "Capture is entirely black"},
      {std::nullopt, &black, nullptr, false, "Capture is entirely black"},
      {std::nullopt, &black, &black, false, ""},
      {std::nullopt, &white, &clean, false, "Capture is entirely white"},
      {std::nullopt, &white, &white, true, "Capture is a single flat colour"},
      {std::nullopt, &clean, &clean, true, "Capture is a single flat colour"},
      {std::nullopt, &clean, &clean, false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(broken_reason(c.map, c.cap, c.base, c.flat), c.want);
}

TEST(Sentences, ClassRules) {
  DiagnosticsConfig cfg;
  DiagnosticsConfig zero = cfg;
  zero.explained_min = 0.0;
  zero.partial_min = 0.0;
  const struct {
    bool broken;
    double t, s, max;
    const DiagnosticsConfig* cfg;
    ChangeClass want;
  } cases[] = {
      {true, 0.9, 0.9, 0.9, &cfg, ChangeClass::BrokenFrame},
      {false, 0.8, 0.8, 0.9, &cfg, ChangeClass::Misaligned},  // s >= t wins a tie
      {false, 0.85, 0.8, 0.9, &cfg, ChangeClass::GlobalTone},
      {false, 0.1, 0.79, 0.9, &cfg, ChangeClass::Mixed},
      {false, 0.2, 0.0, 0.9, &cfg, ChangeClass::Mixed},
      {false, 0.19, 0.19, 0.05, &cfg, ChangeClass::Noise},
      {false, 0.19, 0.19, 0.0501, &cfg, ChangeClass::LocalStructure},
      {false, 0.0, 0.0, std::nan(""), &cfg, ChangeClass::LocalStructure},
      {false, 0.0, 0.0, 0.9, &zero, ChangeClass::Misaligned},  // 0 >= 0
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.broken, c.t, c.s, c.max, *c.cfg), c.want) << c.t << "," << c.s;
}

// Percentages round to whole numbers: 0.876 gives 88% and 0.954 gives 95%. Noise prints the peak
// with three decimals and the mean with four.
TEST(Sentences, Descriptions) {
  ToneShift tone;
  tone.exposure_stops = 0.263;
  tone.white_balance = "neutral";
  tone.tone_explained_fraction = 0.954;
  Residual quiet{0.001, 0.05, {}};
  Residual spot{0.01, 0.62, {hotspot("top-left", 40, 30, 0.8, 0.04, 0.03, 0.62)}};
  Residual spread{0.01, 0.45, {}};
  ShiftEstimate shift;
  shift.dx = 3.24;
  shift.dy = -0.02;
  shift.shift_explained_fraction = 0.876;
  ToneShift weak_tone = tone;
  weak_tone.tone_explained_fraction = 0.4;
  ShiftEstimate weak_shift;
  weak_shift.dy = 2.0;
  weak_shift.shift_explained_fraction = 0.3;
  const std::vector<report::Hotspot> two = {hotspot("top-left", 40, 30, 0.7), hotspot("center", 10, 10, 0.2)};
  const std::vector<report::Hotspot> big = {hotspot("center", 800, 700, 0.9, 0.8, 0.7)};
  SignedDiff bright{0.1, 0.6, 0.1, 0.02}, mild{0.01, 0.3, 0.12, 0.02};
  Residual big_residual{0.02, 0.6, big};

  const auto in = [&](ChangeClass c) {
    SentenceInputs s;
    s.change_class = c;
    s.mean = 0.01;
    s.max = 0.5612;
    s.area = 1e6;
    s.entry_hotspots = two;
    return s;
  };
  std::vector<std::pair<SentenceInputs, std::string>> cases;
  {
    auto s = in(ChangeClass::Noise);
    s.mean = 0.0012;
    s.max = 0.04;
    cases.push_back({s, "Noise-level difference only (peak FLIP 0.040, mean 0.0012)."});
  }
  {
    auto s = in(ChangeClass::BrokenFrame);
    s.broken_reason = "Capture is entirely black";
    cases.push_back({s, "Capture is entirely black."});
  }
  cases.push_back({in(ChangeClass::Misaligned), "Capture shifted  (explains 0%)."});
  {
    auto s = in(ChangeClass::Misaligned);
    s.shift = &shift;
    cases.push_back({s, "Capture shifted 3.2 px right (explains 88%)."});
  }
  cases.push_back({in(ChangeClass::GlobalTone), "Global tone change."});
  {
    auto s = in(ChangeClass::GlobalTone);
    s.tone = &tone;
    cases.push_back({s, "Whole frame 0.3 stops brighter (tone shift explains 95% of the difference)."});
    // `quiet` has no hotspots and a 0.05 max, giving "no structural change". `spot` names its
    // first hotspot with its max FLIP. `spread` has no hotspots but a 0.45 max, so only the max is
    // printed.
    s.residual = &quiet;
    cases.push_back({s, "Whole frame 0.3 stops brighter (tone shift explains 95% of the difference); no structural change."});
    s.residual = &spot;
    cases.push_back({s, "Whole frame 0.3 stops brighter (tone shift explains 95% of the difference); residual local error "
                        "at top-left (40×30, max FLIP 0.62)."});
    s.residual = &spread;
    cases.push_back({s, "Whole frame 0.3 stops brighter (tone shift explains 95% of the difference); residual FLIP max 0.45."});
  }
  {
    auto s = in(ChangeClass::Mixed);
    s.tone = &weak_tone;
    s.shift = &weak_shift;
    // Clauses for tone, shift and the lower-cased local sentence are joined by semicolons, each
    // with its own explained share.
    cases.push_back({s, "Mixed change: tone shift (0.3 stops brighter) explains 40%; capture shifted 2.0 px down explains "
                        "30%; remaining local structural change at top-left (40×30, 70% of error) and 1 more region; rest "
                        "of frame within noise."});
    // A residual below the pair's mean supplies the hotspots and mean of the clause.
    s.shift = nullptr;
    s.residual = &big_residual;
    // Here the residual's flip_mean 0.02 is below 0.05. At 0.02 against 0.02 below, it is not
    // below.
    s.mean = 0.05;
    s.signed_diff = &bright;
    cases.push_back({s, "Mixed change: tone shift (0.3 stops brighter) explains 40%; remaining structural change across "
                        "most of the frame (largest region center, 800×700, 90% of error); capture mostly brighter (60% "
                        "of pixels brighter, 10% darker)."});
    // A residual not below the mean: the entry's hotspots.
    s.mean = 0.02;
    cases.push_back({s, "Mixed change: tone shift (0.3 stops brighter) explains 40%; remaining local structural change at "
                        "top-left (40×30, 70% of error) and 1 more region; rest of frame within noise."});
  }
  {
    auto s = in(ChangeClass::LocalStructure);
    cases.push_back({s, "Local structural change at top-left (40×30, 70% of error) and 1 more region; rest of frame within noise."});
    // One region at least half the frame drops "Local". For `bright`, 60% brighter against 10%
    // darker gives 60 ≥ 3 × 10, so the polarity clause is added.
    s.entry_hotspots = big;
    s.signed_diff = &bright;
    cases.push_back({s, "Structural change across most of the frame (largest region center, 800×700, 90% of error); "
                        "capture mostly brighter (60% of pixels brighter, 10% darker)."});
    s.signed_diff = &mild;  // 30 < 3 * 12: no polarity
    cases.push_back({s, "Structural change across most of the frame (largest region center, 800×700, 90% of error)."});
    s.entry_hotspots = {};
    s.signed_diff = &bright;  // polarity only with the "across" form
    s.mean = 0.0123;
    cases.push_back({s, "Local structural change below the hotspot threshold and spread across the frame (mean FLIP "
                        "0.0123, max 0.56)."});
  }
  for (const auto& [s, want] : cases) EXPECT_EQ(describe_change(s), want);
}

// 45% darker against 5% brighter: 45 ≥ 3 × 5, so the capture is called darker and the darker share
// is named first.
TEST(Sentences, DarkerPolarity) {
  const std::vector<report::Hotspot> big = {hotspot("center", 800, 700, 0.9, 0.8, 0.7)};
  SignedDiff dark{-0.1, 0.05, 0.45, 0.02};
  SentenceInputs s;
  s.change_class = ChangeClass::LocalStructure;
  s.mean = 0.1;
  s.max = 0.9;
  s.area = 1e6;
  s.entry_hotspots = big;
  s.signed_diff = &dark;
  EXPECT_EQ(describe_change(s), "Structural change across most of the frame (largest region center, 800×700, 90% of "
                                "error); capture mostly darker (45% of pixels darker, 5% brighter).");
}

}  // namespace
}  // namespace quorvex::diagnostics

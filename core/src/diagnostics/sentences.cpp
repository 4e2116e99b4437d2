/*
 * Turns diagnosis numbers into report sentences. classify chooses a ChangeClass from the broken
 * flag and the tone and shift explained fractions in a fixed priority order, and describe_change
 * then builds one sentence for that class from shift_text, tone_phrase and local_sentence, which
 * local_clause extends with the brightness polarity. broken_reason supplies the sentence for a
 * broken frame, and tone_summary and white_balance_text produce the tone record's text. The small
 * helpers format magnitudes, percentages and plurals in one shared way.
 */
#include "diagnostics/sentences.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace quorvex::diagnostics {

namespace {

// Indexed by the channel loop variable 0 to 2, matching the gain and bias order.
constexpr std::string_view kChannelNames[3] = {"red", "green", "blue"};
// In percent of the red or blue gain relative to green; smaller deviations count as neutral.
constexpr double kWhiteBalanceMinPct = 1.5;
constexpr double kBiasMin = 0.005;
// Below this many pixels an axis is left out of the text; when both axes fall below it, shift_text
// returns an empty string.
constexpr double kShiftTextMin = 0.05;
constexpr double kStopsMin = 0.03;
// Only the first three hotspots are summed into the error share and covered area, and counted as
// further regions.
constexpr size_t kTopHotspots = 3;
// local_clause looks for this label followed by " across" to find the most-of-frame form and
// capitalises through the replacement argument.
constexpr std::string_view kLocalLabel = "Local structural change";
constexpr std::string_view kLocalLabelLower = "local structural change";

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The sign is dropped and direction words carry it: -3.27 gives "3.3" and 12.6 gives "13".
std::string magnitude(double v) {
  const double a = std::abs(v);
  return a < 10.0 ? fmt::format("{:.1f}", a) : fmt::format("{:.0f}", a);
}

// The same luma weights the planes use, so a gain of 1 in every channel gives exactly 1.
double luma_gain(const std::array<double, 3>& g) { return 0.2126 * g[0] + 0.7152 * g[1] + 0.0722 * g[2]; }

const char* plural(size_t k) { return k == 1 ? "" : "s"; }

// The local clause: where the error lies, with the polarity of a frame-wide change.
std::string local_clause(std::string_view label, std::string_view replacement, const SentenceInputs& in,
                         std::span<const report::Hotspot> hotspots, double mean) {
  // Only the most-of-frame form starts with "label across"; the empty-hotspot and located forms
  // are returned unchanged.
  std::string s = local_sentence(in.mean, in.max, hotspots, label, mean, in.area);
  const std::string across = std::string(label) + " across";
  if (s.size() < 30 || !s.starts_with(across)) return s;
  s.replace(0, label.size(), replacement);
  if (const SignedDiff* sd = in.signed_diff) {
    const double fb = sd->frac_brighter, fd = sd->frac_darker;
    const double hi = std::max(fb, fd), lo = std::min(fb, fd);
    // Polarity is reported only when one side is at least 20% and three times the other: 0.6
    // brighter and 0.1 darker appends "; capture mostly brighter (60% of pixels brighter, 10%
    // darker)".
    if (hi >= 0.2 && hi >= 3.0 * lo) {
      const bool brighter = fb > fd;
      s += fmt::format("; capture mostly {0} ({1}% of pixels {0}, {2}% {3})", brighter ? "brighter" : "darker",
                       whole_percent(hi), whole_percent(lo), brighter ? "darker" : "brighter");
    }
  }
  return s;
}

}  // namespace

// std::lround rounds halves away from zero, so 0.125 gives 13.
long whole_percent(double x) { return std::lround(x * 100.0); }

// Checks run in priority order and the first match wins; an empty string means no reason was
// found.
std::string broken_reason(const std::optional<NonFiniteMap>& nonfinite, const report::Properties* capture,
                          const report::Properties* baseline, bool flat_capture) {
  if (nonfinite && (nonfinite->nan > 0 || nonfinite->inf > 0))
    return fmt::format("Capture has non-finite samples ({} NaN, {} infinite) in {} area{}", nonfinite->nan,
                       nonfinite->inf, nonfinite->cluster_count, nonfinite->cluster_count == 1 ? "" : "s");
  // Without capture properties the function returns here, so a flat capture goes unreported.
  if (!capture) return {};
  if (capture->nan_count > 0 || capture->inf_count > 0)
    return fmt::format("Capture has non-finite samples ({} NaN, {} infinite)", capture->nan_count, capture->inf_count);
  // An all-black or all-white capture counts as broken only when the baseline is not the same.
  if (capture->is_all_black && !(baseline && baseline->is_all_black)) return "Capture is entirely black";
  if (capture->is_all_white && !(baseline && baseline->is_all_white)) return "Capture is entirely white";
  if (flat_capture) return "Capture is a single flat colour";
  return {};
}

// A tie between shift and tone favours Misaligned: with t = s = 0.8 and explained_min 0.7 the
// result is Misaligned. Noise is chosen only when neither fraction reaches partial_min and the
// peak FLIP is within noise_max_flip.
ChangeClass classify(bool broken, double t, double s, double max_flip, const DiagnosticsConfig& settings) {
  if (broken) return ChangeClass::BrokenFrame;
  if (s >= t && s >= settings.explained_min) return ChangeClass::Misaligned;
  if (t >= settings.explained_min) return ChangeClass::GlobalTone;
  if (std::max(t, s) >= settings.partial_min) return ChangeClass::Mixed;
  if (max_flip <= settings.noise_max_flip) return ChangeClass::Noise;
  return ChangeClass::LocalStructure;
}

std::string shift_text(double dx, double dy) {
  std::vector<std::string> parts;
  // For example, dx 2.4 and dy -0.01 give "2.4 px right"; positive dy reads as down.
  if (std::abs(dx) >= kShiftTextMin) parts.push_back(fmt::format("{} px {}", magnitude(dx), dx > 0 ? "right" : "left"));
  if (std::abs(dy) >= kShiftTextMin) parts.push_back(fmt::format("{} px {}", magnitude(dy), dy > 0 ? "down" : "up"));
  return join(parts, " and ");
}

std::string white_balance_text(const std::array<double, 3>& gain) {
  // A non-positive green gain is reported as neutral before any division by it.
  if (gain[1] <= 0.0) return "neutral";
  const double r = (gain[0] / gain[1] - 1.0) * 100.0;
  const double b = (gain[2] / gain[1] - 1.0) * 100.0;
  std::vector<std::string> parts;
  if (std::abs(r) >= kWhiteBalanceMinPct) parts.push_back(fmt::format("red {:+.1f}%", r));
  // Gains of (1.03, 1, 0.97) give r = +3.0 and b = -3.0, labelled "warmer (red +3.0%, blue -3.0%
  // vs green)".
  if (std::abs(b) >= kWhiteBalanceMinPct) parts.push_back(fmt::format("blue {:+.1f}%", b));
  if (parts.empty()) return "neutral";
  const char* label = "tint";
  if (r >= kWhiteBalanceMinPct && b <= -kWhiteBalanceMinPct) label = "warmer";
  else if (r <= -kWhiteBalanceMinPct && b >= kWhiteBalanceMinPct) label = "cooler";
  return fmt::format("{} ({} vs green)", label, join(parts, ", "));
}

std::string tone_summary(const std::array<double, 3>& gain, const std::array<double, 3>& bias, double exposure_stops) {
  std::vector<std::string> parts;
  const double y = luma_gain(gain);
  // The percentage comes from the luma-weighted gain: gains of 0.9 in every channel give y = 0.9
  // and "10.0% darker".
  const double pct = std::abs(1.0 - y) * 100.0;
  if (pct >= 0.05)
    parts.push_back(fmt::format("{:.1f}% {} ({:+.2f} stops)", pct, y < 1.0 ? "darker" : "brighter", exposure_stops));
  if (std::string wb = white_balance_text(gain); wb != "neutral") parts.push_back(std::move(wb));
  for (int c = 0; c < 3; ++c)
    if (std::abs(bias[c]) >= kBiasMin) parts.push_back(fmt::format("{:+.2f} {} offset", bias[c], kChannelNames[c]));
  return parts.empty() ? std::string("no global tone change") : join(parts, ", ");
}

std::string tone_phrase(const ToneShift& tone) {
  std::vector<std::string> parts;
  const double s = tone.exposure_stops;
  if (std::abs(s) >= kStopsMin) {
    const char* dir = s < 0 ? "darker" : "brighter";
    // Under 0.1 stop two decimals are kept, so 0.05 shows as "0.05 stops" rather than being
    // rounded to 0.1.
    parts.push_back(std::abs(s) < 0.1 ? fmt::format("{:.2f} stops {}", std::abs(s), dir)
                                      : fmt::format("{:.1f} stops {}", std::abs(s), dir));
  }
  // Compares against the exact "neutral" string that white_balance_text produces.
  if (tone.white_balance != "neutral") parts.push_back(fmt::format("tint {}", tone.white_balance));
  std::vector<std::string> offsets;
  for (int c = 0; c < 3; ++c)
    if (std::abs(tone.bias[c]) >= kBiasMin) offsets.push_back(fmt::format("{:+.2f} {}", tone.bias[c], kChannelNames[c]));
  if (!offsets.empty()) parts.push_back(fmt::format("black-level offset {}", join(offsets, " ")));
  return parts.empty() ? std::string("small tone offsets") : join(parts, ", ");
}

std::string local_sentence(double comparison_mean, double comparison_max, std::span<const report::Hotspot> hotspots,
                           std::string_view label, double mean, double area) {
  if (hotspots.empty())
    return fmt::format("{} below the hotspot threshold and spread across the frame (mean FLIP {:.4f}, max {:.2f})",
                       label, comparison_mean, comparison_max);
  const report::Hotspot& h1 = hotspots[0];
  const size_t top = std::min(kTopHotspots, hotspots.size());
  double share = 0.0, covered = 0.0;
  for (size_t i = 0; i < top; ++i) {
    share += hotspots[i].share_of_total_error;
    covered += double(hotspots[i].rect_px[2]) * double(hotspots[i].rect_px[3]);
  }
  // When the first hotspot covers at least half the frame by fractional area, the sentence takes
  // the "across" form that local_clause recognises.
  if (h1.rect_frac[2] * h1.rect_frac[3] >= 0.5)
    return fmt::format("{} across most of the frame (largest region {}, {}×{}, {}% of error)", label, h1.position,
                       h1.rect_px[2], h1.rect_px[3], whole_percent(h1.share_of_total_error));
  std::string s = fmt::format("{} at {} ({}×{}, {}% of error)", label, h1.position, h1.rect_px[2], h1.rect_px[3],
                              whole_percent(h1.share_of_total_error));
  // k counts only the other regions among the top three, so ten hotspots still give "and 2 more
  // regions".
  if (const size_t k = top - 1; k >= 1) s += fmt::format(" and {} more region{}", k, plural(k));
  if (share >= 0.5 && covered < 0.9 * area) {
    // Estimates the mean FLIP outside the top regions: mean 0.02, area 1000, share 0.8 and covered
    // 200 give 0.02*1000*0.2/800 = 0.005, which is within noise. The 0.9 area guard keeps the
    // denominator at least a tenth of the frame.
    const double rest = mean * area * std::max(1.0 - share, 0.0) / (area - covered);
    if (rest <= 0.001) s += "; rest of frame unchanged";
    else if (rest <= 0.01) s += "; rest of frame within noise";
    else s += fmt::format("; the rest of the frame also differs (mean FLIP {:.3f})", rest);
  }
  return s;
}

std::string describe_change(const SentenceInputs& in) {
  switch (in.change_class) {
    case ChangeClass::BrokenFrame:
      return fmt::format("{}.", in.broken_reason);
    case ChangeClass::Misaligned: {
      // When no shift record is present, dx and dy are 0, so shift_text yields an empty direction.
      const double dx = in.shift ? in.shift->dx : 0.0, dy = in.shift ? in.shift->dy : 0.0;
      const double s = in.shift && in.shift->shift_explained_fraction ? *in.shift->shift_explained_fraction : 0.0;
      return fmt::format("Capture shifted {} (explains {}%).", shift_text(dx, dy), whole_percent(s));
    }
    case ChangeClass::GlobalTone: {
      if (!in.tone) return "Global tone change.";
      std::string suffix;
      if (const Residual* r = in.residual) {
        // A residual peak at or below the larger of the noise limit and 0.1 counts as no
        // structural change.
        if (r->flip_max <= std::max(in.noise_max_flip, 0.1)) {
          suffix = "; no structural change";
        } else if (!r->hotspots.empty()) {
          const report::Hotspot& h = r->hotspots[0];
          suffix = fmt::format("; residual local error at {} ({}×{}, max FLIP {:.2f})", h.position, h.rect_px[2],
                               h.rect_px[3], h.max_flip);
        } else {
          suffix = fmt::format("; residual FLIP max {:.2f}", r->flip_max);
        }
      }
      return fmt::format("Whole frame {} (tone shift explains {}% of the difference){}.", tone_phrase(*in.tone),
                         whole_percent(in.tone->tone_explained_fraction), suffix);
    }
    case ChangeClass::Mixed: {
      std::vector<std::string> parts;
      if (in.tone && in.tone->tone_explained_fraction >= in.partial_min)
        parts.push_back(fmt::format("tone shift ({}) explains {}%", tone_phrase(*in.tone),
                                    whole_percent(in.tone->tone_explained_fraction)));
      if (in.shift && in.shift->shift_explained_fraction && *in.shift->shift_explained_fraction >= in.partial_min)
        parts.push_back(fmt::format("capture shifted {} explains {}%", shift_text(in.shift->dx, in.shift->dy),
                                    whole_percent(*in.shift->shift_explained_fraction)));
      // The residual replaces the entry's own hotspots only when its mean FLIP is lower than the
      // entry's.
      const bool use_residual = in.residual && in.residual->flip_mean < in.mean;
      const std::string local =
          use_residual ? local_clause(kLocalLabelLower, "structural change", in, in.residual->hotspots, in.residual->flip_mean)
                       : local_clause(kLocalLabelLower, "structural change", in, in.entry_hotspots, in.mean);
      return fmt::format("Mixed change: {}; remaining {}.", join(parts, "; "), local);
    }
    case ChangeClass::Noise:
      return fmt::format("Noise-level difference only (peak FLIP {:.3f}, mean {:.4f}).", in.max, in.mean);
    // This branch covers LocalStructure and any other class.
    default:
      return fmt::format("{}.", local_clause(kLocalLabel, "Structural change", in, in.entry_hotspots, in.mean));
  }
}

}  // namespace quorvex::diagnostics

/*
 * Checks a brand Policy and stops at the first broken rule, returning that rule group's fixed
 * message. Each swatch needs RGB parts within 0..1, a non-empty profile, a unique non-empty name
 * and exactly one tolerance, which is ΔE ITP only for the bt2020_pq profile. Profile names must be
 * non-empty and must not reuse a builtin name. Each CVD pair needs a known kind, a severity within
 * 0..1, a finite non-negative minimum and two different names.
 */
#include "brand.hpp"

#include <cmath>
#include <set>

namespace quorvex::brand {

namespace msg {
constexpr const char* kColour = "colour requires finite normalized RGB and a named profile";
constexpr const char* kSwatch = "invalid swatch name, tolerance or metric encoding";
constexpr const char* kBuiltin = "ICC profile name conflicts with a pinned builtin";
constexpr const char* kKind = "CVD kind must be protan, deutan or tritan";
constexpr const char* kPair = "invalid CVD severity, pair or tolerance";
}  // namespace msg

namespace {

// Names kept for the builtin profiles; validate rejects a policy profile that uses one of them.
constexpr std::string_view kBuiltins[] = {"srgb", "display_p3", "bt2020_pq"};
constexpr std::string_view kItpProfile = "bt2020_pq";

Error invalid(const char* m) { return Error::invalid_configuration(m); }
// 0 <= x <= 1 under IEEE comparison: NaN fails, negative zero passes.
bool unit(double x) { return x >= 0.0 && x <= 1.0; }
// An absent tolerance passes; a present one must be finite and at least zero, so NaN and infinity
// fail.
bool tolerance_ok(const std::optional<double>& t) { return !t || (std::isfinite(*t) && *t >= 0.0); }

}  // namespace

Result<CvdKind> kind(std::string_view text) {
  if (text == "protan") return CvdKind::protan;
  if (text == "deutan") return CvdKind::deutan;
  if (text == "tritan") return CvdKind::tritan;
  return fail(invalid(msg::kKind));
}

Status Policy::validate() const {
  // Views into the swatch names, which stay alive because the policy is const for the whole call.
  std::set<std::string_view> seen;
  for (const Swatch& s : swatches) {
    const Colour& c = s.colour;
    if (!unit(c.rgb[0]) || !unit(c.rgb[1]) || !unit(c.rgb[2])) return fail(invalid(msg::kColour));
    if (c.profile.empty()) return fail(invalid(msg::kColour));
    if (s.name.empty() || !seen.insert(s.name).second) return fail(invalid(msg::kSwatch));
    // For example, srgb with delta_e2000 2.0 and no ITP value passes; setting both fails the
    // exclusive test; bt2020_pq with only delta_e2000 fails the last clause.
    const bool encoding_ok = tolerance_ok(s.delta_e2000) && tolerance_ok(s.delta_e_itp) &&
                             s.delta_e2000.has_value() != s.delta_e_itp.has_value() &&
                             s.delta_e_itp.has_value() == (c.profile == kItpProfile);
    if (!encoding_ok) return fail(invalid(msg::kSwatch));
  }
  for (const auto& [name, profile] : profiles) {
    if (name.empty()) return fail(invalid(msg::kBuiltin));
    for (std::string_view b : kBuiltins)
      if (name == b) return fail(invalid(msg::kBuiltin));
  }
  for (const CvdPair& p : cvd) {
    // A bad kind returns kind's own message rather than the pair message.
    if (auto k = kind(p.kind); !k) return fail(k.error());
    // The two names are compared byte for byte only; they are not checked against the swatch
    // names.
    const bool ok = unit(p.severity) && std::isfinite(p.minimum_delta_e2000) && p.minimum_delta_e2000 >= 0.0 &&
                    p.names[0] != p.names[1];
    if (!ok) return fail(invalid(msg::kPair));
  }
  return {};
}

}  // namespace quorvex::brand

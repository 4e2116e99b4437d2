/*
 * Builds the run's exclusion audit from an assembled report and writes it out as text. audit walks
 * the entries once: each becomes an EntryAudit through audit_entry, its baseline, capture and
 * resolved-mask digests become provenance resources, and unfinished entries are collected. The
 * performance capability and the run's selection and ignore lists come from the report as a whole.
 * text reads the envelope the report already stores, not a fresh audit, and writes one line per
 * entry, followed by that entry's masked-pixel line when one was recorded.
 */
#include "exclusions_audit/exclusions_audit.hpp"

#include <cmath>

#include <fmt/format.h>

namespace quorvex::exclusions {

namespace {

using evidence::analysis::Capability;
using report::Status;

constexpr std::string_view kImplementation = "exclusion-audit/1";
constexpr std::string_view kMaskEncodingKey = "mask_encoding";
constexpr std::string_view kMaskEncoding = "row-major 0/1 bytes";

constexpr std::string_view kEntryScope = "entry";
constexpr std::string_view kRegionScopePrefix = "region:";
constexpr std::string_view kHotspotScope = "hotspot (fails at equality)";

// The envelope's limitations, in order.
constexpr std::string_view kEnvelopeLimitations[] = {
    "Only supplied capture names are known; no expected-capture manifest was provided.",
    "Excluded FLIP error is measured on the original full-map neighbourhoods; removing masks is a diagnostic "
    "counterfactual, not approval.",
};

// An entry's limitation sentences.
namespace sentence {
constexpr std::string_view kBuffer = "Numeric buffer channels only; colour FLIP and rendered appearance are not checked.";
constexpr std::string_view kHdr =
    "HDR-FLIP covers the recorded exposure range; spectral channels, display output and physical luminance "
    "calibration are not checked.";
constexpr std::string_view kSdr =
    "SDR colour/alpha appearance only; HDR radiance, spectral channels and physical display output are not checked.";
constexpr std::string_view kNativeUnknown =
    "Native channel and precision losses were not recorded; decoder scope is unknown.";
constexpr std::string_view kMaskUnknown =
    "Resolved mask and excluded error were not recorded; exclusion coverage is unknown.";
constexpr std::string_view kIdentity = "Thresholds are diagnostic; exact native sample identity determines this verdict.";
}  // namespace sentence

constexpr std::string_view kNoAudit = "Exclusion audit unavailable (historical or non-comparison producer).";
constexpr std::string_view kNoEvidence = "Exclusion audit unavailable.";

// ---- performance capability -------------------------------------------------

Capability performance(const report::Report& r) {
  // Rejection is checked before unknown, and the main comparability before noise. So a rejected
  // comparability with unknown noise gives performance_comparability_rejected.
  if (!r.perf_diff) return Capability::unknown("performance_missing_or_unqualified");
  using perf::Comparability;
  const Comparability c = r.perf_diff->comparability;
  const Comparability noise = r.perf_diff->noise_comparability;
  if (c == Comparability::rejected) return Capability::rejected("performance_comparability_rejected");
  if (noise == Comparability::rejected) return Capability::rejected("performance_repeat_noise_rejected");
  if (c == Comparability::unknown) return Capability::unknown("performance_missing_or_unqualified");
  if (noise == Comparability::unknown) return Capability::unknown("performance_repeat_noise_unqualified");
  // Reached only when both comparabilities are known and neither is rejected.
  return Capability::available();
}

// ---- one entry ----------------------------------------------------------------

EntryAudit audit_entry(const report::Entry& e, const report::ReportConfig& config) {
  EntryAudit a;
  a.name = e.name;
  a.configured_status = e.status;
  // The entry's own limit always comes first, even when it has no value.
  a.thresholds.push_back(threshold(std::string(kEntryScope), e.metric_used, e.threshold, e.value));
  // Only regions with both a threshold and a status become limits; regions without a status are
  // listed as informational further down.
  for (const auto& r : e.regions)
    if (r.threshold && r.status)
      a.thresholds.push_back(threshold(fmt::format("{}{}", kRegionScopePrefix, r.name), r.metric_used, *r.threshold,
                                       r.value));
  // The hotspot limit is added only when it is configured, and it is measured against the entry's
  // metric maximum. It has no value when the entry has no metrics.
  if (config.hotspot_fail) {
    std::optional<double> max;
    if (e.metrics) max = e.metrics->max;
    a.thresholds.push_back(threshold(std::string(kHotspotScope), report::Metric::Max, *config.hotspot_fail, max));
  }
  for (const auto& r : e.regions)
    if (!r.status) a.informational_regions.push_back(r.name);
  a.ignored_metadata = e.meta_ignored_diff;
  a.validity = e.capture_validity;

  auto& lim = a.limitations;
  const bool buffer = e.buffer.has_value();
  // The first limitation names the measurement kind: a buffer entry takes precedence over HDR, and
  // HDR over SDR.
  lim.emplace_back(buffer ? sentence::kBuffer : e.hdr ? sentence::kHdr : sentence::kSdr);
  // Recorded sample exclusions replace the native-unknown sentence. A buffer entry without them
  // gets neither.
  if (e.sample_exclusions)
    lim.insert(lim.end(), e.sample_exclusions->begin(), e.sample_exclusions->end());
  else if (!buffer)
    lim.emplace_back(sentence::kNativeUnknown);
  if (!e.pixel_exclusions) lim.emplace_back(sentence::kMaskUnknown);
  if (config.mode == report::Mode::Identity) lim.emplace_back(sentence::kIdentity);
  return a;
}

void add_resource(evidence::analysis::Provenance& p, const std::string& entry, std::string_view role,
                  const std::string& sha256) {
  // The resource id joins the entry and the role with a colon, as in hero:baseline.
  p.resources.push_back(evidence::analysis::Resource{fmt::format("{}:{}", entry, role), std::string(role), sha256,
                                                     std::nullopt});
}

// ---- structural text forms -------------------------------------------------------

std::string number(double v) { return json::text::structural_number(v); }

// Optional numbers are written as Some(x) or None.
std::string optional_number(const std::optional<double>& v) {
  return v ? fmt::format("Some({})", number(*v)) : std::string("None");
}

// Writes items as "[a, b]", or "[]" when there are none.
template <class T, class F>
std::string list(const std::vector<T>& items, F&& form) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += form(items[i]);
  }
  return out + "]";
}

std::string text_list(const std::vector<std::string>& items) {
  return list(items, [](const std::string& s) { return json::text::quoted(s); });
}

std::string threshold_form(const Threshold& t) {
  // The doubled braces print literal braces through fmt.
  return fmt::format("Threshold {{ scope: {}, metric: {}, limit: {}, value: {}, headroom: {} }}",
                     json::text::quoted(t.scope), json::text::quoted(t.metric), number(t.limit),
                     optional_number(t.value), optional_number(t.headroom));
}

std::string validity_form(const meta::CaptureValidity& v) {
  return fmt::format("CaptureValidity {{ status: {}, reasons: {} }}", meta::display(v.status), text_list(v.reasons));
}

// The limitation sentences are joined by single spaces and form the line's tail.
std::string entry_line(const EntryAudit& a) {
  std::string limitations;
  for (std::size_t i = 0; i < a.limitations.size(); ++i) {
    if (i) limitations += ' ';
    limitations += a.limitations[i];
  }
  return fmt::format("{}: {}; thresholds {}; informational regions {}; ignored metadata {}; validity {}; {}", a.name,
                     report::display(a.configured_status), list(a.thresholds, threshold_form),
                     text_list(a.informational_regions), report::text_form(a.ignored_metadata),
                     validity_form(a.validity), limitations);
}

std::string masked_line(const PixelExclusions& p) {
  return fmt::format("Masked pixels: {}; excluded error mean {}, max {}; without masks: {}.", p.pixels,
                     optional_number(p.error_mean), optional_number(p.error_max), report::display(p.without_masks));
}

}  // namespace

// A missing or non-finite value drops both value and headroom. Headroom goes negative past the
// limit: a limit of 0.05 with a value of 0.08 gives about -0.03.
Threshold threshold(std::string scope, report::Metric metric, double limit, std::optional<double> value) {
  Threshold t;
  t.scope = std::move(scope);
  t.metric = std::string(report::name(metric));
  t.limit = limit;
  if (value && std::isfinite(*value)) {
    t.value = *value;
    t.headroom = limit - *value;
  }
  return t;
}

AuditEnvelope audit(const report::Report& report, std::vector<std::string> excluded) {
  ExclusionAudit a;
  auto provenance = evidence::analysis::Provenance::native(std::string(kImplementation));
  for (const auto& e : report.entries) {
    a.entries.push_back(audit_entry(e, report.config));
    if (e.baseline_sha256) add_resource(provenance, e.name, "baseline", *e.baseline_sha256);
    if (e.capture_sha256) add_resource(provenance, e.name, "capture", *e.capture_sha256);
    if (e.pixel_exclusions) add_resource(provenance, e.name, "resolved_mask", e.pixel_exclusions->mask_sha256);
    // New, Missing and Error entries count as incomplete, in report order.
    if (e.status == Status::New || e.status == Status::Missing || e.status == Status::Error)
      a.incomplete_captures.push_back(e.name);
  }
  // Records how the resolved-mask bytes behind the resolved_mask digests are laid out.
  provenance.set(std::string(kMaskEncodingKey), std::string(kMaskEncoding));
  a.performance = performance(report);
  a.selection = report.config.entries;
  a.ignore = report.config.ignore;
  a.metadata_ignore = report.config.meta.ignored;
  // The excluded names are kept as the caller gives them and are not checked against the entries.
  a.excluded_captures = std::move(excluded);

  AuditEnvelope envelope;
  // audit always reports the capability as available.
  envelope.capability = Capability::available();
  envelope.provenance = std::move(provenance);
  envelope.evidence = std::move(a);
  for (auto s : kEnvelopeLimitations) envelope.limitations.emplace_back(s);
  return envelope;
}

std::string text(const report::Report& report) {
  // Two fallback texts: no audit at all, or an audit that carries no evidence.
  if (!report.exclusion_audit) return std::string(kNoAudit);
  if (!report.exclusion_audit->evidence) return std::string(kNoEvidence);
  const ExclusionAudit& a = *report.exclusion_audit->evidence;

  std::vector<std::string> lines;
  lines.push_back(fmt::format("Selection: {}; ignore: {}; metadata ignore: {}.", text_list(a.selection),
                              text_list(a.ignore), text_list(a.metadata_ignore)));
  lines.push_back(fmt::format("Excluded captures: {}. Incomplete captures: {}. Performance: {}.",
                              text_list(a.excluded_captures), text_list(a.incomplete_captures),
                              a.performance.diagnostic()));
  for (const EntryAudit& ea : a.entries) {
    lines.push_back(entry_line(ea));
    // The masked line comes from the first report entry with the same name. The search stops there
    // even if that entry has no pixel exclusions.
    for (const auto& e : report.entries) {
      if (e.name != ea.name) continue;
      if (e.pixel_exclusions) lines.push_back(masked_line(*e.pixel_exclusions));
      break;
    }
  }
  // The envelope's limitations come last, one line each.
  for (const auto& l : report.exclusion_audit->limitations) lines.push_back(l);

  std::string out;
  // Lines are joined by line feeds with none at the end; an audit with no entries still gives its
  // two summary lines.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace quorvex::exclusions

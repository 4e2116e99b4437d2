// The per-pair wrapper: the entry of one pair with what needs both sides'
// capture records: provenance, the same-capture test, the metadata check, the
// timing and sanity warnings, the non-finite consequences and the rewriting
// of the inputs' absolute paths in the entry's texts.
#include <algorithm>

#include <fmt/format.h>

#include "paths.hpp"
#include "run/run.hpp"

namespace fs = std::filesystem;

namespace quorvex::run {
namespace {

namespace msg {
// Filled in order with the side, the missing key twice, and the meta name.
constexpr std::string_view kProvenanceAbsent =
    "{} {} provenance is absent; supply {} in --meta-name {} (cost-card.json with binary.sha and build.commit)";
constexpr std::string_view kSameCapture = "same capture, not a repeat";
constexpr std::string_view kTiming =
    "per-image timing pairing is unavailable for differently named file inputs; use same-named directory entries "
    "for timing comparisons";
constexpr std::string_view kAllBlack = "{} is all black";
constexpr std::string_view kAllWhite = "{} is all white";
constexpr std::string_view kNonFinite = "{} has non-finite samples ({} NaN, {} infinite)";
}  // namespace msg

// Only the required keys decide whether a side's provenance counts as present. The optional keys
// are copied into the entry when found and are otherwise passed over without a warning.
constexpr std::string_view kRequiredProvenance[] = {"binary_sha256", "source_head"};
constexpr std::string_view kOptionalProvenance[] = {"capture_id", "content_hash", "timestamp"};

void add_reason(report::Entry& e, std::string reason) { e.capture_validity.reasons.push_back(std::move(reason)); }

// The entry's error, or the earlier error and the new message joined by "; ".
void join_error(report::Entry& e, const std::string& message) {
  e.error = e.error ? fmt::format("{}; {}", *e.error, message) : message;
}

// True only when every required key is present. A false result on either side downgrades a Valid
// status to Unknown in check_captures.
bool has_provenance(const meta::CaptureEvidence& evidence) {
  return std::all_of(std::begin(kRequiredProvenance), std::end(kRequiredProvenance),
                     [&](std::string_view k) { return evidence.contains(std::string(k)); });
}

// Keys are stored as side and key joined by a dot, for example "baseline.binary_sha256". Each
// missing required key yields one text, used both as a warning and as a validity reason.
void record_provenance(report::Entry& e, std::string_view side, const meta::CaptureEvidence& evidence,
                       std::string_view meta_name) {
  for (std::string_view key : kRequiredProvenance) {
    if (auto it = evidence.find(std::string(key)); it != evidence.end()) {
      e.capture_provenance[fmt::format("{}.{}", side, key)] = it->second;
    } else {
      std::string text = fmt::format(fmt::runtime(msg::kProvenanceAbsent), side, key, key, meta_name);
      e.warnings.push_back(text);
      add_reason(e, std::move(text));
    }
  }
  for (std::string_view key : kOptionalProvenance)
    if (auto it = evidence.find(std::string(key)); it != evidence.end())
      e.capture_provenance[fmt::format("{}.{}", side, key)] = it->second;
}

// For a capture with 3 NaN and no infinite samples, this gives "capture has non-finite samples (3
// NaN, 0 infinite)".
std::string nonfinite_text(std::string_view side, const report::Properties& p) {
  return fmt::format(fmt::runtime(msg::kNonFinite), side, p.nan_count, p.inf_count);
}

// The directory a file input's records sit in: its parent, "." when it has none.
fs::path parent_root(const fs::path& file) {
  auto parent = paths::parent(file);
  // A bare file name such as shot.exr has an empty parent, so "." is returned instead of an empty
  // path.
  if (!parent || parent->empty()) return ".";
  return *parent;
}

// Both sides measured: provenance, same capture, metadata check and timing.
void check_captures(const PairContext& ctx, std::string_view name, report::Entry& e) {
  const config::RunConfig& config = *ctx.config;
  fs::path baseline_root = ctx.baseline_input;
  fs::path capture_root = ctx.capture_input;
  std::string baseline_image(name);
  std::string capture_image(name);
  // In file mode the inputs are files, so records are looked up in their parent directories. The
  // baseline image takes the input's own file name only if the name is non-empty and survives the
  // lossy UTF-8 conversion unchanged; otherwise it keeps the pair name. The capture image uses the
  // entry's name.
  if (ctx.file_mode) {
    baseline_root = parent_root(ctx.baseline_input);
    capture_root = parent_root(ctx.capture_input);
    const std::string file = ctx.baseline_input.filename().string();
    if (!file.empty() && paths::lossy_utf8(file) == file) baseline_image = file;
    capture_image = e.name;
  }
  const std::string& meta_name = ctx.checker->meta_name;
  const meta::CaptureEvidence baseline_evidence = meta::capture_evidence(baseline_root, baseline_image, meta_name);
  const meta::CaptureEvidence capture_evidence = meta::capture_evidence(capture_root, capture_image, meta_name);
  record_provenance(e, "baseline", baseline_evidence, meta_name);
  record_provenance(e, "capture", capture_evidence, meta_name);
  const bool same = meta::same_capture(baseline_evidence, capture_evidence);

  // Earlier reasons, such as the provenance warnings just added, are kept except the not-checked
  // placeholder. apply_meta appends them after the outcome's reasons when it replaces the
  // validity.
  std::vector<std::string> carried;
  for (const auto& r : e.capture_validity.reasons)
    if (r != meta::kNotCheckedReason) carried.push_back(r);
  auto checked = meta::check_named(*ctx.checker, baseline_root, baseline_image, capture_root, capture_image);
  std::optional<std::string> failure;
  if (checked) {
    apply_meta(e, *checked, std::move(carried));
    // A Valid result from the metadata check becomes Unknown when either side lacks a required
    // provenance key.
    if (e.capture_validity.status == meta::Validity::Valid &&
        (!has_provenance(baseline_evidence) || !has_provenance(capture_evidence)))
      e.capture_validity.status = meta::Validity::Unknown;
    // A successful check can still carry an error, so both branches feed the single failure path
    // below.
    failure = checked->error;
  } else {
    failure = checked.error();
  }

  // A same-capture pair is always warned about, and a Valid status becomes Unknown. Under identity
  // the pair becomes Invalid and Error, and the error is set to the message itself rather than
  // joined.
  if (same) {
    e.warnings.emplace_back(msg::kSameCapture);
    add_reason(e, std::string(msg::kSameCapture));
    if (e.capture_validity.status == meta::Validity::Valid) e.capture_validity.status = meta::Validity::Unknown;
    if (config.identity) {
      e.capture_validity.status = meta::Validity::Invalid;
      e.status = report::Status::Error;
      e.error = std::string(msg::kSameCapture);
    }
  }
  if (failure) {
    e.capture_validity.status = meta::Validity::Invalid;
    auto& reasons = e.capture_validity.reasons;
    // The failure is added as a reason only if it is not already listed. The error is joined, so a
    // same-capture error set above reads "same capture, not a repeat; " followed by the failure.
    if (std::find(reasons.begin(), reasons.end(), *failure) == reasons.end()) reasons.push_back(*failure);
    e.status = report::Status::Error;
    join_error(e, *failure);
  }
  if (ctx.file_mode) {
    const auto b = paths::file_name(ctx.baseline_input);
    const auto c = paths::file_name(ctx.capture_input);
    // The timing warning is given when either file name cannot be taken or the two names differ.
    if (!b || !c || *b != *c) e.warnings.emplace_back(msg::kTiming);
  }
}

}  // namespace

// If the entry is already Invalid, its status and reasons stay, the outcome's reasons are
// appended, and `carried` is dropped. Otherwise the outcome's validity replaces the entry's, and
// `carried` is appended to it.
void apply_meta(report::Entry& e, const meta::MetaOutcome& outcome, std::vector<std::string> carried) {
  e.intended_variables = outcome.intended_variables;
  e.covered_by_derivation = outcome.covered_by_derivation;
  e.meta_diff = outcome.meta_diff;
  e.meta_ignored_diff = outcome.meta_ignored_diff;
  e.meta_declared_unchanged = outcome.meta_declared_unchanged;
  auto& validity = e.capture_validity;
  if (validity.status == meta::Validity::Invalid) {
    validity.reasons.insert(validity.reasons.end(), outcome.capture_validity.reasons.begin(),
                            outcome.capture_validity.reasons.end());
  } else {
    validity = outcome.capture_validity;
    validity.reasons.insert(validity.reasons.end(), std::make_move_iterator(carried.begin()),
                            std::make_move_iterator(carried.end()));
  }
}

report::Entry evaluate_pair(const PairContext& ctx, std::string_view name, const Sides& sides) {
  const config::RunConfig& config = *ctx.config;
  report::Entry e = build_entry(name, sides.baseline, sides.capture, ctx.out, ctx.settings, config, ctx.kept,
                                 ctx.kept_baseline);
  // Capture records are checked only when both sides exist and both are images.
  const bool measured = sides.baseline && sides.capture && sides.baseline->is_image() && sides.capture->is_image();
  if (measured) check_captures(ctx, name, e);

  // Sanity warnings and the consequences of non-finite samples, capture side first.
  const bool nonfinite_fails = config.identity || config.fail_on_nonfinite;
  // The capture side comes first, so its texts precede the baseline's in warnings, reasons and the
  // joined error.
  const std::pair<std::string_view, const std::optional<report::Properties>*> sides_props[] = {
      {"capture", &e.properties}, {"baseline", &e.baseline_properties}};
  for (const auto& [side, props] : sides_props) {
    if (!*props) continue;
    const report::Properties& p = **props;
    if (p.is_all_black) e.warnings.push_back(fmt::format(fmt::runtime(msg::kAllBlack), side));
    if (p.is_all_white) e.warnings.push_back(fmt::format(fmt::runtime(msg::kAllWhite), side));
    if (!nonfinite_fails && (p.nan_count != 0 || p.inf_count != 0)) e.warnings.push_back(nonfinite_text(side, p));
  }
  for (const auto& [side, props] : sides_props) {
    if (!*props) continue;
    const report::Properties& p = **props;
    // Any side with non-finite samples makes the validity Invalid, whatever the configuration.
    // With both sides affected and nonfinite_fails set, the error joins the capture text, then the
    // baseline text.
    if (p.nan_count == 0 && p.inf_count == 0) continue;
    const std::string text = nonfinite_text(side, p);
    e.capture_validity.status = meta::Validity::Invalid;
    add_reason(e, text);
    if (nonfinite_fails) {
      e.status = report::Status::Error;
      join_error(e, text);
    }
  }

  // Rewriting comes last so that every text added above is covered. The returned callable is
  // applied in place to the error, each warning and each validity reason.
  if (!config.absolute_paths) {
    const auto rewrite = paths::redact_entry({ctx.baseline_input, ctx.capture_input}, ctx.out);
    if (e.error) rewrite(*e.error);
    for (auto& w : e.warnings) rewrite(w);
    for (auto& r : e.capture_validity.reasons) rewrite(r);
  }
  return e;
}

}  // namespace quorvex::run

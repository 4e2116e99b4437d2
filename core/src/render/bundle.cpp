/*
 * Builds and keeps up to date the evidence bundle of a compare run's output directory. prepare
 * creates the assets directory and the marker file, then keeps the stored evidence.json unchanged,
 * keeps it with a refreshed report reference, or replaces it with a case from measured_case;
 * whenever the stored case is replaced, decisions.json is reset to an empty list. measured_case
 * proves every recorded baseline and capture file, plus the capture side's sidecars, against their
 * recorded SHA-256 digests on the thread pool while the measurement is read from the report file.
 * It then fills, stamps and validates the case.
 */
#include "render/bundle.hpp"

#include <fmt/format.h>

#include <system_error>

#include "threads.hpp"

#include "evidence/document.hpp"
#include "evidence_quality/evidence_quality.hpp"
#include "paths.hpp"
#include "render/html.hpp"
#include "report/report.hpp"
#include "root_policy/io.hpp"

namespace quorvex::render::bundle {

namespace fs = std::filesystem;
using evidence::case_::ArtifactRef;
using evidence::case_::Availability;
using evidence::case_::Digest;
using evidence::case_::EvidenceCase;
using evidence::case_::Input;
using evidence::case_::JsonMap;
using evidence::case_::NativeSamples;
using OptionalCase = std::optional<EvidenceCase>;

namespace text {
constexpr std::string_view kNotACase = "bundle evidence must be a case";
constexpr std::string_view kMetricVersion = "quorvex-report.v1";
constexpr std::string_view kConfigVersion = "quorvex-config.v1";
constexpr std::string_view kNoCalibration = "no decision calibration supplied";
constexpr std::string_view kNoIntent = "no structured intent supplied with this measured report";
constexpr std::string_view kNativeSamples = "native samples are described by the measured report";
constexpr std::string_view kCapture = "capture context was not independently verified";
constexpr std::string_view kBuild = "build identity was not independently verified";
// Appended to every built case's limits in this order.
constexpr std::string_view kLimits[] = {
    "Native sample equality does not establish capture validity or qualified performance.",
    "Threshold passes do not establish perceptual invisibility or renderer correctness.",
};
}  // namespace text

namespace {

// Wraps contract() so contract errors can be returned directly from functions that yield a Result.
std::unexpected<Error> contract_fail(const evidence::ContractError& e) { return std::unexpected(contract(e)); }

// A filesystem error reads as "not a regular file", so an unreadable path is treated like a
// missing one.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A recorded hash of 64 hex digits as a Digest.
evidence::ContractResult<Digest> expected_digest(std::string_view hex) {
  // The report records bare hex; the "sha256:" prefix is added so Digest::parse accepts it, and
  // malformed hex comes back as a contract error.
  return Digest::parse(fmt::format("sha256:{}", hex));
}

// The candidate files of one side: the recorded copy, then the side's
// ".orig." files in the entry's image directory.
Result<std::vector<fs::path>> candidates(const fs::path& out, const std::string& entry,
                                         const std::optional<std::string>& recorded, std::string_view side) {
  // The recorded copy is pushed first, so proven() tries it before any directory file; a missing
  // image directory is not an error and yields only the recorded path, or nothing.
  std::vector<fs::path> found;
  if (recorded) found.push_back(out / *recorded);
  const fs::path dir = out / "images" / paths::image_dir(entry);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return found;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(Error::io("reading bundled originals", ec));
  // With side "capture" this matches "capture.orig.png" but not "baseline.orig.png".
  const std::string prefix = fmt::format("{}.orig.", side);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(Error::io("reading bundled original", ec));
    if (paths::display(it->path().filename()).starts_with(prefix)) found.push_back(it->path());
  }
  // Catches an error set by the last increment, which ends the loop before the check at its top
  // can run.
  if (ec) return std::unexpected(Error::io("reading bundled original", ec));
  return found;
}

// The first candidate whose content has the expected digest, or none.
Result<std::optional<ArtifactRef>> proven(const std::vector<fs::path>& files, const Digest& expected,
                                          const fs::path& anchor) {
  // Non-regular files are skipped, but a file that cannot be hashed stops the search with an
  // error; the first digest match wins, so candidate order decides.
  for (const auto& file : files) {
    if (!is_regular(file)) continue;
    auto ref = ArtifactRef::from_file(file, anchor, false);
    if (!ref) return contract_fail(ref.error());
    if (ref->sha256 == expected) return std::optional<ArtifactRef>(std::move(*ref));
  }
  return std::optional<ArtifactRef>();
}

// Only id, content and sidecars come from the caller; native samples, capture context and build
// identity are always recorded as missing with fixed reasons.
Input input_of(std::string id, ArtifactRef content, std::vector<ArtifactRef> sidecars) {
  Input in;
  in.id = std::move(id);
  in.content = std::move(content);
  in.sidecars = std::move(sidecars);
  in.native_samples = Availability<NativeSamples>::missing(std::string(text::kNativeSamples));
  in.capture = Availability<JsonMap>::missing(std::string(text::kCapture));
  in.build = Availability<JsonMap>::missing(std::string(text::kBuild));
  return in;
}

// Unknown falls through to the return after the switch.
evidence::case_::ValidityStatus status_of(meta::Validity v) {
  switch (v) {
    case meta::Validity::Valid: return evidence::case_::ValidityStatus::Valid;
    case meta::Validity::Invalid: return evidence::case_::ValidityStatus::Invalid;
    case meta::Validity::Unknown: break;
  }
  return evidence::case_::ValidityStatus::Unknown;
}

}  // namespace

Error contract(const evidence::ContractError& error) { return Error::invalid_configuration(error.to_string()); }

std::string escape(std::string_view text) { return html::escape(text); }

// Only the io layer's message text is kept, prefixed with the displayed path.
Status write(const fs::path& path, std::string_view bytes) {
  if (auto w = root_policy::io::write(path, bytes); !w)
    return std::unexpected(Error::io(fmt::format("writing {}", paths::display(path)), w.error().message()));
  return {};
}

namespace {

// What one side of one entry brings to the case: its input, no case at all
// (an unproven file), or an error.
struct SideOutcome {
  // Both empty means the side was not proven, which makes measured_case return no case; a set
  // error stops it with that error.
  std::optional<Input> input;
  std::optional<Error> error;
};

SideOutcome side_outcome(const fs::path& out, const fs::path& anchor, const report::Entry& entry, std::string_view side,
                         const std::string& sha256, const std::optional<std::string>& path) {
  // Shorthand for an outcome that carries only an error.
  const auto error = [](Error e) { return SideOutcome{std::nullopt, std::move(e)}; };
  auto files = candidates(out, entry.name, path, side);
  if (!files) return error(std::move(files.error()));
  auto expected = expected_digest(sha256);
  if (!expected) return error(contract(expected.error()));
  auto content = proven(*files, *expected, anchor);
  if (!content) return error(std::move(content.error()));
  // No candidate matched the recorded digest: neither input nor error.
  if (!*content) return {};

  std::vector<ArtifactRef> sidecars;
  // Only the capture side takes sidecars: each object-attribution record brings its image then its
  // legend file. A missing file or a digest mismatch makes the whole side unproven; a hashing or
  // digest-parse failure is an error.
  if (side == "capture") {
    for (const auto& record : entry.object_attribution) {
      for (const auto& [rel, sha] : {std::pair{&record.image_path, &record.image_sha256},
                                     std::pair{&record.legend_path, &record.legend_sha256}}) {
        const fs::path file = out / *rel;
        if (!is_regular(file)) return {};
        auto ref = ArtifactRef::from_file(file, anchor, false);
        if (!ref) return error(contract(ref.error()));
        auto want = expected_digest(*sha);
        if (!want) return error(contract(want.error()));
        if (ref->sha256 != *want) return {};
        sidecars.push_back(std::move(*ref));
      }
    }
  }
  // The input id joins side and entry name, e.g. side "baseline" and entry "hall" give
  // "baseline:hall".
  return {input_of(fmt::format("{}:{}", side, entry.name), std::move(**content), std::move(sidecars)), std::nullopt};
}

}  // namespace

Result<OptionalCase> measured_case(const report::Report& report, const fs::path& out) {
  const fs::path report_path = out / kReportFile;
  // Without entries, or without the report file on disk, there is nothing to measure and no case.
  if (report.entries.empty() || !is_regular(report_path)) return OptionalCase();
  // The evidence file's path is the anchor passed to every artifact reference and to the
  // measurement.
  const fs::path anchor = out / kEvidenceFile;

  struct Side {
    const report::Entry* entry;
    std::string_view name;
    const std::string* sha256;
    const std::optional<std::string>* path;
  };
  std::vector<Side> sides;
  // Sides are listed entry by entry, baseline before capture, and only for hashes the report
  // recorded; an entry without hashes adds no side but still joins the scope below.
  for (const report::Entry& entry : report.entries) {
    if (entry.baseline_sha256) sides.push_back({&entry, "baseline", &*entry.baseline_sha256, &entry.paths.baseline});
    if (entry.capture_sha256) sides.push_back({&entry, "capture", &*entry.capture_sha256, &entry.paths.capture});
  }
  std::vector<std::string> scope_entries;
  for (const auto& entry : report.entries) scope_entries.push_back(entry.name);

  // Every side is hashed on the shared pool while the measured report is
  // read back; all of it only reads files, and the outcomes are taken in
  // entry order, so the first unproven side or error still decides.
  // The caller's file policy goes with the reads to the pool's threads.
  std::vector<SideOutcome> outcomes(sides.size());
  std::optional<evidence::ContractResult<evidence::case_::Measurement>> measurement;
  const auto policy = root_policy::io::current_policy();
  // Each branch installs the caller's file policy in its own thread through PolicyScope before
  // reading; outcomes[i] is written only by the chunk that owns index i.
  threads::parallel_invoke(
      [&] {
        threads::parallel_for(0, sides.size(), 1, [&](size_t first, size_t end) {
          const root_policy::io::PolicyScope scope(policy);
          for (size_t i = first; i != end; ++i)
            outcomes[i] = side_outcome(out, anchor, *sides[i].entry, sides[i].name, *sides[i].sha256, *sides[i].path);
        });
      },
      [&] {
        // With no sides the measurement is never read and stays empty; inputs is then empty too,
        // so the return before assembly comes before measurement is dereferenced.
        if (sides.empty()) return;
        const root_policy::io::PolicyScope scope(policy);
        measurement.emplace(evidence::case_::Measurement::from_report(report_path, anchor, scope_entries,
                                                                      std::string(text::kMetricVersion),
                                                                      std::string(text::kConfigVersion)));
      });

  std::vector<Input> inputs;
  // Outcomes are taken in side order: an error or unproven side decides, and later sides are not
  // looked at.
  for (SideOutcome& outcome : outcomes) {
    if (outcome.error) return std::unexpected(std::move(*outcome.error));
    if (!outcome.input) return OptionalCase();
    inputs.push_back(std::move(*outcome.input));
  }
  if (inputs.empty()) return OptionalCase();

  EvidenceCase c;
  // A digest of no bytes fills case_id until refresh_id runs, after every other field is set.
  c.case_id = Digest::of_bytes(std::string_view());
  c.inputs = std::move(inputs);
  c.scope.entries = std::move(scope_entries);
  c.scope.exclusions = report.config.ignore;
  const meta::CaptureValidity validity = report.capture_validity();
  c.validity.status = status_of(validity.status);
  c.validity.reasons = validity.reasons;
  // A failed measurement is reported only once every side is proven; an unproven side returns no
  // case even if the measurement failed.
  if (!*measurement) return contract_fail(measurement->error());
  c.measurement = std::move(**measurement);
  c.effective_config.emplace("report_config", json::to_value(report.config));
  c.calibration = Availability<Digest>::missing(std::string(text::kNoCalibration));
  c.intent = Availability<evidence::case_::Intent>::missing(std::string(text::kNoIntent));
  for (auto limit : text::kLimits) c.limits.emplace_back(limit);
  // The identity is stamped before validation, and a failure of either becomes a contract error.
  if (auto r = c.refresh_id(); !r) return contract_fail(r.error());
  if (auto v = c.validate(); !v) return contract_fail(v.error());
  return OptionalCase(std::move(c));
}

Result<OptionalCase> prepare(const report::Report& report, const fs::path& out) {
  // The assets directory and the marker come before any evidence work, so a later failure leaves
  // both in place.
  if (auto made = root_policy::io::make_output_dirs(out / "assets"); !made)
    return std::unexpected(Error::io("creating report assets", made.error().message()));
  if (auto m = write(out / kMarkerFile, kMarkerBundle); !m) return std::unexpected(std::move(m.error()));

  const fs::path evidence_path = out / kEvidenceFile;
  const fs::path decisions_path = out / kDecisionsFile;
  OptionalCase current;
  // Stays true until a stored or already built case is chosen; if still true below, the case is
  // built from scratch.
  bool build = true;
  if (is_regular(evidence_path)) {
    // The report's identity is worked out on the pool while the recorded
    // case and the report file are read and digested.
    std::optional<evidence::ContractResult<Digest>> identity;
    // The identity task writes `identity` by reference, so it must be waited for before any return
    // below.
    threads::TaskGroup identity_task;
    identity_task.run([&] { identity.emplace(evidence::case_::Measurement::report_identity(report)); });
    auto doc = evidence::Document::read(evidence_path);
    std::optional<Result<std::vector<uint8_t>>> bytes;
    std::optional<Digest> on_disk;
    if (doc && doc->artifact.is_case()) {
      // The report file is read, under the record byte limit, only when the stored document is a
      // case; otherwise `bytes` stays empty and the not-a-case return comes first.
      bytes.emplace(evidence_quality::read_named(out / kReportFile, evidence_quality::kRecordByteLimit));
      if (*bytes) on_disk.emplace(Digest::of_bytes(std::span<const uint8_t>((*bytes)->data(), (*bytes)->size())));
    }
    identity_task.wait();
    // Checks run in this order: document read, case kind, report read, identity; so `bytes` is set
    // whenever it is dereferenced.
    if (!doc) return contract_fail(doc.error());
    if (!doc->artifact.is_case()) return std::unexpected(Error::invalid_configuration(std::string(text::kNotACase)));
    if (!*bytes) return std::unexpected(std::move(bytes->error()));
    if (!*identity) return contract_fail(identity->error());
    EvidenceCase& stored = doc->artifact.case_;
    // Identity and on-disk report digest both matching keeps the stored case, and its decisions
    // file, untouched.
    const bool same_meaning = stored.measurement.semantic_sha256 == **identity;
    if (same_meaning && stored.measurement.report.sha256 == *on_disk) {
      current = std::move(stored);
      build = false;
    } else {
      // A rerun that changes nothing writes other report bytes (generation
      // time, measured durations) with the same report identity. The case
      // then stays, with its review records, when the case built now has the
      // stored identity: only the report's path and digest are brought up to
      // date, and the records are checked against the updated case before it
      // is written.
      std::optional<Result<OptionalCase>> built;
      // A fresh case is built only when the identity matches; a build error or no case leaves
      // `fresh` null and the stored case is replaced.
      if (same_meaning) {
        built.emplace(measured_case(report, out));
        const OptionalCase* fresh = *built ? &**built : nullptr;
        if (fresh && *fresh && (*fresh)->case_id == stored.case_id) {
          // Only the report reference is replaced; the rest of the stored case is kept and
          // validated again with it.
          stored.measurement.report = (*fresh)->measurement.report;
          if (auto v = stored.validate(); !v) return contract_fail(v.error());
          current = std::move(stored);
          build = false;
        }
      }
      if (build) {
        // The stored case is being replaced, so decisions.json is reset to an empty list before
        // the new case is taken.
        if (auto w = write(decisions_path, kEmptyDecisions); !w) return std::unexpected(std::move(w.error()));
        // A case already built above, with a different case id, is used instead of building again;
        // its error becomes the result.
        if (built) {
          if (!*built) return std::unexpected(std::move(built->error()));
          current = std::move(**built);
          build = false;
        }
      }
    }
  }
  // Reached when there was no evidence file, or when the stored identity differed from the
  // report's.
  if (build) {
    auto built = measured_case(report, out);
    if (!built) return std::unexpected(std::move(built.error()));
    current = std::move(*built);
  }
  // With no case, evidence.json is not written.
  if (current) {
    const std::string bytes = evidence::Document::of_case(*current).to_pretty();
    if (auto w = write(evidence_path, bytes); !w) return std::unexpected(std::move(w.error()));
  }
  std::error_code ec;
  // An existing decisions file is kept; a missing one, or one whose existence cannot be checked,
  // gets an empty list.
  if (!fs::exists(decisions_path, ec) || ec)
    if (auto w = write(decisions_path, kEmptyDecisions); !w) return std::unexpected(std::move(w.error()));
  return current;
}

}  // namespace quorvex::render::bundle

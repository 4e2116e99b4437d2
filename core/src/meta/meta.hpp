#pragma once
// Capture metadata of a compare run: loading the flat metadata sidecars of one
// side of a pair, the key-level difference rules, the metadata check of a pair
// with its capture validity, and the capture evidence with the same-capture
// rule.
//
// The options, the declared changes and the compiled checker live in
// meta_settings.hpp, the capture validity record in report/capture_validity.hpp.
// Everything here is a plain function of a checker and the files it reads,
// safe to call from many threads at once.
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "meta/meta_settings.hpp"
#include "report/report.hpp"
#include "report/capture_validity.hpp"

namespace quorvex::meta {

// One line: CaptureValidity { status: Invalid, reasons: ["a", "b\"c"] }.
std::string to_string(const CaptureValidity& validity);

// The metadata settings echoed in the report: the checker's lists, flags,
// declared changes and sidecar name, without an arm check (the compare run
// puts the arm validation result there when it made one).
report::MetaSettings settings(const MetaChecker& checker);

// ---- sidecar metadata -----------------------------------------------------------

// The flat metadata of one side: dotted key -> JSON value, byte order of keys.
using MetaMap = std::map<std::string, json::Value>;

// Largest sidecar file read.
inline constexpr uint64_t kSidecarBytes = 1048576;

// The merged sidecar metadata of one image (its root directory and its
// "/"-separated name below it): nothing when no sidecar exists, or the
// loader's refusal as text.
std::expected<std::optional<MetaMap>, std::string> load(const MetaChecker& checker, const std::filesystem::path& root,
                                                        std::string_view image_name);

// ---- difference rules -----------------------------------------------------------

// Marker of a side that does not hold a key.
inline constexpr std::string_view kAbsent = "<absent>";

// Display text of a value: a string as it is, anything else as compact JSON.
std::string render(const json::Value& value);

// Whether a key's difference is declared: an intended variable, a declared
// key or pattern, or the key of a declared change.
bool is_declared(const MetaChecker& checker, std::string_view key);

struct DiffSplit {
  std::vector<report::MetaDiff> counted;
  std::vector<report::MetaDiff> ignored;
};

// The differing keys of the two maps (a missing map holds nothing), split into
// counted and ignored differences, each in byte order of keys.
DiffSplit diff_split(const MetaChecker& checker, const MetaMap* baseline, const MetaMap* capture);

// Keys of the entries that are not declared, in entry order.
std::vector<std::string> violations(const MetaChecker& checker, std::span<const report::MetaDiff> entries);

// ---- the check of a pair -------------------------------------------------------------

struct MetaOutcome {
  std::vector<report::MetaDiff> intended_variables;
  std::vector<report::MetaDiff> covered_by_derivation;
  std::vector<report::MetaDiff> meta_diff;
  std::vector<report::MetaDiff> meta_ignored_diff;
  std::vector<std::string> meta_declared_unchanged;
  CaptureValidity capture_validity;
  std::optional<std::string> error;  // present exactly when the status is invalid
};

// Loads both sides' metadata and judges the pair. A sidecar that cannot be
// loaded (or a fingerprint map that cannot be read) gives the failure text.
std::expected<MetaOutcome, std::string> check_named(const MetaChecker& checker,
                                                    const std::filesystem::path& baseline_root,
                                                    std::string_view baseline_image,
                                                    const std::filesystem::path& capture_root,
                                                    std::string_view capture_image);

// ---- capture evidence ----------------------------------------------------------------

// Canonical provenance name -> text: "binary_sha256", "capture_id",
// "content_hash", "source_head", "timestamp".
using CaptureEvidence = std::map<std::string, std::string>;

// The provenance facts of one image from its "cost-card.json" chain and then
// its metadata sidecar chain. Unreadable files contribute nothing; never fails.
CaptureEvidence capture_evidence(const std::filesystem::path& root, std::string_view image_name,
                                 std::string_view meta_name);

// Equal capture identifiers, else equal content hashes.
bool same_capture(const CaptureEvidence& baseline, const CaptureEvidence& capture);

}  // namespace quorvex::meta

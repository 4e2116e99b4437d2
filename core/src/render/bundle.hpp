#pragma once
// The evidence bundle of a compare run's output directory: the assets
// directory, the marker's bundle stage, the evidence document of the measured
// report (`evidence.json`, reused while it still describes the report on
// disk) and the initial decisions list.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "evidence/case.hpp"
#include "evidence/error.hpp"

namespace quorvex::report {
struct Report;
}

namespace quorvex::render::bundle {

inline constexpr std::string_view kEvidenceFile = "evidence.json";
inline constexpr std::string_view kDecisionsFile = "decisions.json";
inline constexpr std::string_view kReportFile = "quorvex-report.v1.json";
inline constexpr std::string_view kMarkerFile = ".quorvex-run";
inline constexpr std::string_view kMarkerBundle = "quorvex report bundle\n";
inline constexpr std::string_view kEmptyDecisions = "[]\n";

// Prepares the bundle for the final in-memory report (the one written to
// `quorvex-report.v1.json` in `out_dir`) and returns the case that now stands
// in `evidence.json`, or none when no case could be built.
Result<std::optional<evidence::case_::EvidenceCase>> prepare(const report::Report& report,
                                                             const std::filesystem::path& out_dir);

// The case of the measured report, built from the report and the proven files
// of the output directory, identity stamped and validated; none when the
// report has no entries, no report file exists, or a hashed side or an
// object-ID sidecar cannot be found with its recorded digest.
Result<std::optional<evidence::case_::EvidenceCase>> measured_case(const report::Report& report,
                                                                   const std::filesystem::path& out_dir);

// Writes the bytes to the path through the io layer; failure: the I/O error
// with context "writing {path}".
Status write(const std::filesystem::path& path, std::string_view bytes);

// A contract error as the core's invalid-configuration error carrying the
// contract error's text.
Error contract(const evidence::ContractError& error);

// HTML escaping, the same as render::html::escape.
std::string escape(std::string_view text);

}  // namespace quorvex::render::bundle

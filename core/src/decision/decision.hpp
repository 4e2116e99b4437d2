#pragma once
// The decisions sidecar script of a report directory: the page reads
// `window.__quorvexDecisions` from it; outside review tools may replace it.
#include <filesystem>
#include <string_view>

namespace quorvex::decision {

inline constexpr std::string_view sidecar_name = "quorvex-decisions.v1.js";
inline constexpr std::string_view null_sidecar = "window.__quorvexDecisions=null;\n";

// Writes the null sidecar into `out_dir` unless a file is already there.
// Failures are ignored: the page works without decisions.
void ensure_sidecar(const std::filesystem::path& out_dir);

}  // namespace quorvex::decision

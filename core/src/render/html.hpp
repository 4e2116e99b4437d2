#pragma once
// The HTML review page of a compare run: `index.html` built from the
// embedded template (styles, scripts, header metadata, summary block and the
// report JSON inlined), the pixel-data script `report-pixels.js`, and the
// decisions sidecar.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json.hpp"

namespace quorvex::report {
struct Report;
struct Entry;
}  // namespace quorvex::report

namespace quorvex::render::html {

// "&" to "&amp;" first, then "<", ">", '"' and "'" to "&lt;", "&gt;",
// "&quot;" and "&#39;".
std::string escape(std::string_view text);

// JSON text made safe inside a script element: every "</" becomes "<\/",
// then every "<!--" becomes "<\u0021--". The result parses as the same JSON.
std::string script_json(std::string_view json_text);

// The header's definition-list items: version, mode, and threshold, metric
// and ppd (regression) or proof and scope (identity).
std::string header_metadata(const report::Report& report);

// The page text. `evidence_case` is the case record in its declaration-order
// JSON form (json::parse of the case's compact text), or null when the run
// has none.
Result<std::string> build_html(const report::Report& report, const json::Value* evidence_case);
// The same from a given template (the embedded one is used above).
Result<std::string> build_html_from(std::string_view page_template, const report::Report& report,
                                    const json::Value* evidence_case);

// The summary block that fills the template's summary slot: field-evidence
// scope lines, the arm check, the review summary, the exclusion audit, the
// motion diagnostics, per-ID shifts and the regions of interest.
Result<std::string> summary_block(const report::Report& report, const json::Value* evidence_case);

// Writes `report-pixels.js`: per entry name the recorded baseline, capture
// and heat-map paths that name regular files below `out_dir`, else null.
Status write_pixel_data(std::span<const report::Entry> entries, const std::filesystem::path& out_dir);

// Writes the page of an already prepared evidence bundle: `index.html` and
// `report-pixels.js` (both replaced atomically, never through a symbolic
// link), then the decisions sidecar if it is missing. Returns the page path.
Result<std::filesystem::path> write_page(const report::Report& report, const json::Value* evidence_case,
                                         const std::filesystem::path& out_dir);

}  // namespace quorvex::render::html

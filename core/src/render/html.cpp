/*
 * Renders the report's HTML page. build_html_from fills the template's CSS and script slots,
 * splits the page at the summary and data slots and splices in the escaped header metadata, the
 * summary block and the report's JSON made safe for a script element. summary_block appends to
 * bundle::summary's review HTML sections read from each entry's field evidence, diagnostics and
 * gallery as JSON values, where a missing number shows as "NaN". write_page builds the page in
 * memory, writes report-pixels.js listing each entry's existing image files, then index.html, then
 * calls decision::ensure_sidecar.
 */
#include "render/html.hpp"

#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "decision/decision.hpp"
#include "exclusions_audit/exclusions_audit.hpp"
#include "paths.hpp"
#include "render/format.hpp"
#include "render/json_view.hpp"
#include "render/shared.hpp"
#include "render/summary.hpp"
#include "report/report.hpp"
#include "root_policy/io.hpp"

namespace quorvex::render::html {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kCssSlot = "/*__QUORVEX_CSS__*/";
constexpr std::string_view kJsSlot = "/*__QUORVEX_JS__*/";
constexpr std::string_view kMetaSlot = "__QUORVEX_META__";
constexpr std::string_view kSummarySlot = "__QUORVEX_SUMMARY__";
constexpr std::string_view kDataSlot = "__QUORVEX_DATA__";

constexpr std::string_view kProof = "Exact native decoded samples, dimensions, channel interpretation and sample type";
constexpr std::string_view kPerIdHeader[] = {"ID / name", "Pixels", "Unit", "Signed mean", "Mean absolute", "p95",
                                             "Threshold", "% over", "Contribution %", "Relative depth mean / p95"};
constexpr std::string_view kPixelsPrefix = "window.__quorvexReportPixels=";

// Scans left to right and resumes after each match, so inserted text is never rescanned: replacing
// "aa" with "a" in "aaaa" gives "aa".
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  size_t at = 0;
  for (size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(text, at, hit - at);
    out += to;
  }
  out.append(text, at);
  return out;
}

// A recorded image path that the page may show: below "regions/", no "..".
bool region_path(const json::Value& v) {
  if (!v.is_string()) return false;
  const std::string& p = v.as_string();
  // Any ".." substring is refused, not only a ".." component, so "regions/a..png" is also kept off
  // the page.
  return p.starts_with("regions/") && p.find("..") == std::string::npos;
}

// A missing or non-numeric member gives NaN, which format::fixed prints as "NaN".
double num(const json::Value& object, std::string_view key) {
  return number_of(object, key).value_or(std::numeric_limits<double>::quiet_NaN());
}

// An integer or any other value as its compact JSON text.
std::string plain(const json::Value& v) { return json::write_compact(v); }

// Matches the optional's debug form: 0.5 prints as "Some(0.5)", a non-number as "None".
std::string optional_debug(const json::Value& v) {
  if (!v.is_number()) return "None";
  return "Some(" + json::text::structural_number(v.as_double()) + ")";
}

std::string field_scope_lines(const report::Report& report) {
  std::string out;
  for (const auto& e : report.entries) {
    if (!e.field_evidence) continue;
    const json::Value fe = json::to_value(*e.field_evidence);
    out += fmt::format("<p><strong>Scope: {}</strong> — {} ({})</p>", escape(string_of(fe, "scope")), escape(e.name),
                       escape(string_of(fe, "class")));
  }
  return out;
}

std::string arm_lines(const report::Report& report) {
  // Without arm validation settings this contributes nothing to the summary.
  if (!report.config.meta.arm_validation) return {};
  const json::Value arm = json::to_value(*report.config.meta.arm_validation);
  // The JSON counts are inserted unescaped; the compare mode and allowed-unreached texts are
  // escaped.
  return fmt::format(
      "<p><strong>Arm comparison mode:</strong> {}. Unmapped: {} keys; outcomes: {} keys.</p>"
      "<p><strong>Allowed unreached (intentionally unconverged):</strong> {}</p>",
      escape(plain(member_of(arm, "compare"))), plain(member_of(member_of(arm, "unmapped"), "count")),
      plain(member_of(member_of(arm, "outcomes"), "count")), escape(plain(member_of(arm, "allowed_unreached"))));
}

std::string motion_details(const report::Report& report) {
  std::string rows;
  for (const auto& e : report.entries) {
    if (!e.diagnostics) continue;
    const json::Value diagnostics = json::to_value(*e.diagnostics);
    const json::Value& motion = member_of(diagnostics, "motion");
    if (!motion.is_object()) continue;
    rows += fmt::format("<h3>{}</h3><pre>{}</pre>", escape(e.name), escape(json::write_pretty(motion)));
  }
  // The details wrapper is emitted even when no entry has motion diagnostics.
  return "<details><summary>Motion diagnostics (raw FLIP remains authoritative)</summary>" + rows + "</details>";
}

std::string per_id_row(const json::Value& s) {
  const json::Value& shift = member_of(s, "shift");
  const json::Value& rel = member_of(s, "relative");
  // Shows an em dash when the relative measures are absent.
  const std::string relative = rel.is_object() ? format::fixed(num(rel, "mean_absolute"), 6) + " / " +
                                                     format::fixed(num(rel, "p95"), 6)
                                               : std::string("—");
  const std::string cells[] = {
      plain(member_of(s, "id")) + ": " + escape(string_of(s, "name")),
      plain(member_of(s, "pixels")),
      escape(string_of(s, "unit")),
      format::fixed(num(shift, "signed_mean_shift"), 6, true),
      format::fixed(num(shift, "mean_absolute"), 6),
      format::fixed(num(shift, "p95"), 6),
      format::fixed(num(shift, "threshold"), 6),
      format::fixed(num(shift, "share_over_threshold") * 100, 2),
      format::fixed(num(s, "contribution_share") * 100, 2),
      relative,
  };
  std::string out = "<tr>";
  for (const auto& c : cells) out += "<td>" + c + "</td>";
  return out + "</tr>";
}

std::string per_id_details(const report::Report& report) {
  std::string out;
  for (const auto& e : report.entries) {
    if (!e.field_evidence) continue;
    const json::Value fe = json::to_value(*e.field_evidence);
    const json::Array& per_id = array_of(fe, "per_id");
    // The "top N" count is the length of the per_id array, while the measured count comes from the
    // evidence.
    if (!per_id.empty()) {
      out += fmt::format("<h3>Per-ID shifts: {}</h3><p>{} IDs measured; top {} shown. {}</p>", escape(e.name),
                         plain(member_of(fe, "ids_measured")), per_id.size(),
                         escape(join(strings_of(fe, "provenance"), "; ")));
      out += "<table><thead><tr>";
      for (auto h : kPerIdHeader) out += fmt::format("<th>{}</th>", h);
      out += "</tr></thead><tbody>";
      for (const auto& s : per_id) out += per_id_row(s);
      out += "</tbody></table>";
      // A row is always shown, but its crop figure only when the crop path passes region_path.
      for (const auto& s : per_id) {
        const json::Value& crop = member_of(s, "crop");
        if (!region_path(crop)) continue;
        out += fmt::format(
            "<figure><figcaption>Top ID {}: {} — base | candidate | error (crops downsampled to at most 512 px per "
            "panel)</figcaption><img src=\"{}\" loading=\"lazy\" style=\"width:100%\" alt=\"ID comparison "
            "crop\"></figure>",
            plain(member_of(s, "id")), escape(string_of(s, "name")), escape(crop.as_string()));
      }
    }
    // The noise line is independent of the per-ID table and appears even when per_id is empty.
    const json::Value& noise = member_of(fe, "noise");
    if (noise.is_object()) {
      out += fmt::format("<p>Repeat noise: {}; signed mean {}; RMS {}; beyond-envelope tiles {}. {}</p>",
                         escape(string_of(noise, "class")), format::fixed(num(noise, "signed_mean"), 6, true),
                         format::fixed(num(noise, "rms"), 6), plain(member_of(noise, "beyond_tiles")),
                         escape(string_of(noise, "method")));
    }
  }
  return out;
}

std::string gallery_details(const report::Report& report) {
  std::string body;
  for (const auto& e : report.entries) {
    if (e.gallery.empty()) continue;
    body += fmt::format("<h3>{}</h3>", escape(e.name));
    for (const auto& region : e.gallery) {
      const json::Value r = json::to_value(region);
      const json::Value& strip = member_of(r, "strip");
      const json::Value& zoom = member_of(r, "zoom_2x");
      // Both strip and zoom must pass region_path, or the whole region's figure is skipped.
      if (!region_path(strip) || !region_path(zoom)) continue;
      std::vector<std::string> rect;
      for (const auto& x : array_of(r, "rect_px")) rect.push_back(plain(x));
      body += fmt::format(
          "<figure><figcaption>[{}]: {} | FLIP mean {}, max {}; signed luminance {}; detail {}; gap {}. Base | "
          "candidate | heatmap</figcaption><img src=\"{}\" loading=\"lazy\" style=\"width:100%\" alt=\"Region "
          "comparison strip\"><details><summary>2× nearest-neighbour zoom</summary><img src=\"{}\" loading=\"lazy\" "
          "class=\"pixelated\" style=\"image-rendering:pixelated\" alt=\"Two times crop zoom\"></details></figure>",
          join(rect, ", "), escape(join(strings_of(r, "reasons"), ", ")), format::fixed(num(r, "mean_flip"), 5),
          format::fixed(num(r, "max_flip"), 5), format::fixed(num(r, "signed_shift"), 5, true),
          optional_debug(member_of(r, "detail_energy_ratio")), optional_debug(member_of(r, "gap_change")),
          escape(strip.as_string()), escape(zoom.as_string()));
    }
  }
  return "<details><summary>Automatic regions of interest</summary>" + body + "</details>";
}

Status write_file(const fs::path& path, std::string_view bytes) {
  auto done = root_policy::io::write(path, bytes);
  // Wraps the io error with the displayed path as context.
  if (!done) return fail(done.error().wrap(fmt::format("writing {}", paths::display(path))));
  return {};
}

}  // namespace

// Escapes the five HTML-special characters; every other byte, non-ASCII included, passes through
// unchanged.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string script_json(std::string_view json_text) {
  // One pass: "</" becomes "<\/" and "<!--" becomes "<\u0021--".
  std::string out;
  out.reserve(json_text.size() + json_text.size() / 64);
  size_t at = 0;
  for (size_t lt; (lt = json_text.find('<', at)) != std::string_view::npos;) {
    out.append(json_text, at, lt - at);
    const std::string_view rest = json_text.substr(lt);
    if (rest.starts_with("</")) {
      out += "<\\/";
      at = lt + 2;
    } else if (rest.starts_with("<!--")) {
      out += "<\\u0021--";
      at = lt + 4;
    } else {
      out += '<';
      at = lt + 1;
    }
  }
  out.append(json_text, at);
  return out;
}

std::string header_metadata(const report::Report& report) {
  const report::ReportConfig& config = report.config;
  // Identity mode shows the proof and the comparison scope instead of threshold, metric and ppd.
  const bool identity = config.mode == report::Mode::Identity;
  std::vector<std::pair<std::string_view, std::string>> items;
  items.emplace_back("version", "v" + report.tool_version);
  items.emplace_back("mode", fmt::format("{} ({} vs {})", report::display(config.mode), config.labels.baseline,
                                         config.labels.capture));
  if (!identity) {
    items.emplace_back("threshold", json::text::display_number(config.default_threshold));
    items.emplace_back("metric", std::string(report::display(config.default_metric)));
    items.emplace_back("ppd", json::text::display_number(config.pixels_per_degree));
  } else {
    std::vector<std::string> names;
    for (const auto& e : report.entries) names.push_back(e.name);
    items.emplace_back("proof", std::string(kProof));
    items.emplace_back(
        "scope", fmt::format("Supplied captures: {}; selection: {}; exclusions: {}. Capture comparability and "
                             "performance remain separate.",
                             join(names, ", "), config.entries.empty() ? "all names" : join(config.entries, ", "),
                             config.ignore.empty() ? "none" : join(config.ignore, ", ")));
  }
  std::string out;
  // Labels are fixed literals and inserted as they are; every value is escaped.
  for (const auto& [label, value] : items) out += fmt::format("<div><dt>{}</dt><dd>{}</dd></div>", label, escape(value));
  return out;
}

Result<std::string> summary_block(const report::Report& report, const json::Value* evidence_case) {
  auto review = bundle::summary(report, evidence_case);
  if (!review) return fail(review.error());
  std::string out = field_scope_lines(report);
  out += arm_lines(report);
  out += *review;
  out += fmt::format("<details><summary>Exclusion audit</summary><pre>{}</pre></details>",
                     escape(exclusions::text(report)));
  out += motion_details(report);
  out += per_id_details(report);
  out += gallery_details(report);
  return out;
}

Result<std::string> build_html_from(std::string_view page_template, const report::Report& report,
                                    const json::Value* evidence_case) {
  // The data text is built first so the output's reserve can count its size.
  const std::string data = script_json(report.to_compact());
  std::string text = replace_all(std::string(page_template), kCssSlot,
                                 shared::page_css({shared::proposals_css(), shared::report_css()}));
  text = replace_all(std::move(text), kJsSlot, shared::page_js({shared::view_state_js(), shared::report_js()}));

  // The data slot is searched only after the summary slot, so a template whose data slot comes
  // first fails as lacking it.
  const size_t s = text.find(kSummarySlot);
  if (s == std::string::npos) return fail(Error::invalid_configuration("report template lacks summary slot"));
  const size_t d = text.find(kDataSlot, s + kSummarySlot.size());
  if (d == std::string::npos) return fail(Error::invalid_configuration("report template lacks data slot"));
  const std::string_view all(text);
  const std::string_view prefix = all.substr(0, s);
  const std::string_view middle = all.substr(s + kSummarySlot.size(), d - s - kSummarySlot.size());
  const std::string_view suffix = all.substr(d + kDataSlot.size());

  auto block = summary_block(report, evidence_case);
  if (!block) return fail(block.error());

  // The metadata slot is searched only in the text before the summary slot; one placed after it
  // counts as missing.
  const size_t m = prefix.find(kMetaSlot);
  if (m == std::string_view::npos) return fail(Error::invalid_configuration("report template lacks metadata slot"));
  std::string out;
  out.reserve(text.size() + block->size() + data.size());
  out += prefix.substr(0, m);
  out += header_metadata(report);
  out += prefix.substr(m + kMetaSlot.size());
  out += *block;
  out += middle;
  out += data;
  out += suffix;
  return out;
}

Result<std::string> build_html(const report::Report& report, const json::Value* evidence_case) {
  return build_html_from(shared::report_template(), report, evidence_case);
}

Status write_pixel_data(std::span<const report::Entry> entries, const fs::path& out_dir) {
  json::Value map = json::Value::object();
  for (const auto& e : entries) {
    json::Array urls;
    // Three URLs per entry, in baseline, capture, heatmap order; each is null when not recorded or
    // not a regular file in the output directory.
    for (const auto* recorded : {&e.paths.baseline, &e.paths.capture, &e.paths.heatmap}) {
      std::error_code ec;
      const bool file = *recorded && fs::is_regular_file(out_dir / **recorded, ec);
      urls.push_back(file ? json::Value(**recorded) : json::Value());
    }
    map.insert(e.name, json::Value(std::move(urls)));
  }
  std::string text(kPixelsPrefix);
  // Only "</" is escaped here, which is enough to keep the data from closing a script element.
  text += replace_all(json::write_compact(map), "</", "<\\/");
  text += ";\n";
  return write_file(out_dir / "report-pixels.js", text);
}

Result<fs::path> write_page(const report::Report& report, const json::Value* evidence_case, const fs::path& out_dir) {
  // The page is built in memory first, so a build failure writes no file.
  auto page = build_html(report, evidence_case);
  if (!page) return fail(page.error());
  if (auto done = write_pixel_data(report.entries, out_dir); !done) return fail(done.error());
  const fs::path index = out_dir / "index.html";
  if (auto done = write_file(index, *page); !done) return fail(done.error());
  decision::ensure_sidecar(out_dir);
  return index;
}

}  // namespace quorvex::render::html

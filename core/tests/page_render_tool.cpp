// Renders the review page of a report for the browser tests:
//   page_render_tool REPORT.json OUT_DIR [CASE.json]
// REPORT.json holds a report document (either written form); CASE.json, when
// given, the evidence case record.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "json.hpp"
#include "render/html.hpp"
#include "report/report.hpp"

namespace {

// Reads the whole file as raw bytes, since binary mode leaves line endings untouched; returns
// nullopt only when the file cannot be opened.
std::optional<std::string> slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Exit status 2 marks a wrong argument count, apart from the status 1 that read, parse and render
// failures return.
int usage() {
  std::fprintf(stderr, "usage: page_render_tool REPORT.json OUT_DIR [CASE.json]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return usage();
  auto text = slurp(argv[1]);
  if (!text) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  auto report = quorvex::report::Report::deserialize(*text);
  if (!report) {
    std::fprintf(stderr, "report JSON error: %s\n", report.error().to_string().c_str());
    return 1;
  }
  std::optional<quorvex::json::Value> evidence_case;
  if (argc == 4) {
    auto case_text = slurp(argv[3]);
    // When the case file cannot be read, parsing is skipped and the default result is never
    // examined, because the check below tests case_text first.
    auto parsed = case_text ? quorvex::json::parse(*case_text) : quorvex::json::JsonResult<quorvex::json::Value>();
    if (!case_text || !parsed) {
      std::fprintf(stderr, "cannot read the case %s\n", argv[3]);
      return 1;
    }
    evidence_case = std::move(*parsed);
  }
  // The case is optional: without a fourth argument write_page gets a null pointer.
  auto page = quorvex::render::html::write_page(*report, evidence_case ? &*evidence_case : nullptr, argv[2]);
  if (!page) {
    std::fprintf(stderr, "%s\n", page.error().to_string().c_str());
    return 1;
  }
  // On success the result of write_page is printed on stdout as one line.
  std::printf("%s\n", page->c_str());
  return 0;
}

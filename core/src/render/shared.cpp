/*
 * Assembles page style sheets and scripts from embedded assets found by path through asset, which
 * stops the process when a path is absent. page_css and page_js join the shared parts before the
 * caller's parts, and the other accessors return single assets unchanged.
 */
#include "render/shared.hpp"

#include <cstdlib>
#include <cstdio>

#include "assets.hpp"

namespace quorvex::render::shared {
namespace {

// A missing asset is a build fault, not a run-time condition.
std::string_view asset(std::string_view name) {
  auto a = assets::find(name);
  if (!a) {
    std::fprintf(stderr, "quorvex: embedded asset %.*s is missing\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
  return *a;
}

// Head parts are concatenated directly and each tail part gets a line feed before it: head {a,b}
// with tail {c,d} gives "ab\nc\nd".
std::string joined(std::initializer_list<std::string_view> head, std::initializer_list<std::string_view> tail) {
  std::string out;
  for (auto part : head) out += part;
  for (auto part : tail) {
    out += '\n';
    out += part;
  }
  return out;
}

}  // namespace

std::string page_css(std::initializer_list<std::string_view> page_sheets) {
  // The tokens are copied into a string so a line feed can be added after them; joined would
  // otherwise run the tokens straight into the components.
  std::string tokens(asset("page/css/tokens.css"));
  tokens += '\n';
  return joined({tokens, asset("page/css/components.css"), asset("page/css/evidence.css")}, page_sheets);
}

std::string page_js(std::initializer_list<std::string_view> page_scripts) {
  return joined({asset("page/js/shared.js"), asset("page/js/cvd.js"), asset("page/js/perf.js")}, page_scripts);
}

std::string_view proposals_css() { return asset("page/css/proposals.css"); }
std::string_view report_css() { return asset("page/css/report.css"); }
std::string_view view_state_js() { return asset("page/js/view-state.js"); }
std::string_view report_js() { return asset("page/js/report.js"); }
std::string_view report_template() { return asset("page/report.html"); }

}  // namespace quorvex::render::shared

#pragma once
// Style sheets and scripts shared by the rendered pages, from the embedded
// assets: the shared parts first, then each page-specific part after a line
// feed.
#include <initializer_list>
#include <string>
#include <string_view>

namespace quorvex::render::shared {

// Design tokens, a line feed, the shared components directly followed by the
// run-level evidence styles, then "\n" and each given sheet.
std::string page_css(std::initializer_list<std::string_view> page_sheets);
// The shared page script directly followed by the colour-vision simulation
// and the performance panels, then "\n" and each given script.
std::string page_js(std::initializer_list<std::string_view> page_scripts);

// The report page's own parts, in the order the page passes them.
std::string_view proposals_css();
std::string_view report_css();
std::string_view view_state_js();
std::string_view report_js();
// The page template with its five slots.
std::string_view report_template();

}  // namespace quorvex::render::shared

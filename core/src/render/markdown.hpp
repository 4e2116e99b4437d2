#pragma once
// Light Markdown texts of the review summary: the identity headline and
// entry names as code spans.
#include <optional>
#include <string>
#include <string_view>

namespace quorvex::render::markdown {

// Control characters (below 32, and 127 to 159) become spaces.
std::string md_text(std::string_view text);
// md_text, then backquotes become U+02CB and "|" becomes "\|", wrapped in
// backquotes.
std::string code_name(std::string_view name);

}  // namespace quorvex::render::markdown

namespace quorvex::report {
struct Report;
}

namespace quorvex::render::markdown {

// "identity: " and the identity verdict of an identity-mode report (the
// differing entries with the worst one named, the gaps, or the count of
// bit-identical entries); none for other reports. The marker is "❌"
// whenever the report is a regression.
std::optional<std::string> identity_headline(const report::Report& report);

}  // namespace quorvex::render::markdown

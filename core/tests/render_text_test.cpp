// Number texts, Markdown code spans and the assembled page styles and scripts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "assets.hpp"
#include "render/format.hpp"
#include "render/markdown.hpp"
#include "render/shared.hpp"

namespace fmtx = quorvex::render::format;
namespace md = quorvex::render::markdown;
namespace shared = quorvex::render::shared;

namespace {
// Non-finite inputs check that fixed() writes NaN with no sign even when a sign is asked for, and
// writes infinities with one.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
}  // namespace

TEST(Format, FixedDecimalsWithAndWithoutSign) {
  struct Case {
    double x;
    int decimals;
    bool sign;
    const char* text;
  };
  // Each case is value, decimals, sign flag, expected text. 0.125 is exact in binary and gives
  // "0.12", so an exact half goes to the even digit. 12.3456 gives "12.35". Zero with the sign
  // flag gets "+".
  const Case cases[] = {
      {0.25, 3, false, "0.250"},  {0.1, 6, true, "+0.100000"}, {-0.5, 5, true, "-0.50000"},
      {0.0, 2, true, "+0.00"},    {0.125, 2, false, "0.12"},   {1.0 / 3, 6, false, "0.333333"},
      {kNaN, 6, true, "NaN"},     {kInf, 5, true, "+inf"},     {-kInf, 5, false, "-inf"},
      {12.3456, 2, false, "12.35"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmtx::fixed(c.x, c.decimals, c.sign), c.text) << c.text;
}

TEST(Markdown, CodeNameReplacesControlsBackquotesAndBars) {
  struct Case {
    std::string name;
    std::string text;
  };
  // Control characters, including DEL and the two-byte C1 control U+0085, each become one space.
  // The bar is escaped as "\|" and the backquote becomes a two-byte UTF-8 sequence. Other valid
  // UTF-8 passes through, and an empty name still gets both backquotes.
  const Case cases[] = {
      {"plain.png", "`plain.png`"},
      {"a`b|c.png", "`a\xCB\x8B" "b\\|c.png`"},
      {"line\nbreak\tand\rcr", "`line break and cr`"},
      {std::string("del\x7f", 4), "`del `"},
      {"c1\xC2\x85x", "`c1 x`"},  // U+0085, a C1 control
      {"\xC3\xA9t\xC3\xA9", "`\xC3\xA9t\xC3\xA9`"},
      {"", "``"},
  };
  for (const auto& c : cases) EXPECT_EQ(md::code_name(c.name), c.text) << c.name;
}

TEST(Shared, PageStylesAndScriptsJoinTheirPartsInOrder) {
  // Dereferences the result of find() directly, so every asset named below must exist.
  auto part = [](const char* name) { return std::string(*quorvex::assets::find(name)); };
  const std::string css = shared::page_css({shared::proposals_css(), shared::report_css()});
  // The fixed prefix is tokens, a newline, then components and evidence with no separator between
  // them. Each extra part follows after its own "\n", in list order.
  EXPECT_EQ(css, part("page/css/tokens.css") + "\n" + part("page/css/components.css") + part("page/css/evidence.css") +
                     "\n" + part("page/css/proposals.css") + "\n" + part("page/css/report.css"));
  const std::string js = shared::page_js({shared::view_state_js(), shared::report_js()});
  // Scripts follow the same rule: shared, cvd and perf are joined with nothing between them, then
  // "\n" comes before each extra part.
  EXPECT_EQ(js, part("page/js/shared.js") + part("page/js/cvd.js") + part("page/js/perf.js") + "\n" +
                    part("page/js/view-state.js") + "\n" + part("page/js/report.js"));
  // An empty list gives exactly the fixed prefix, with no trailing newline.
  EXPECT_EQ(shared::page_css({}), part("page/css/tokens.css") + "\n" + part("page/css/components.css") +
                                      part("page/css/evidence.css"));
}

TEST(Shared, EmbeddedPartsCannotCloseTheirElementsOrFillSlots) {
  const std::string css = shared::page_css({shared::proposals_css(), shared::report_css()});
  const std::string js = shared::page_js({shared::view_state_js(), shared::report_js()});
  // A closing tag would end the embedding style or script element early, "<!--" opens an HTML
  // comment, and "__QUORVEX_" is the slot prefix the page fills. None may appear in either
  // assembled text.
  for (const char* bad : {"</style", "</script", "<!--", "__QUORVEX_"}) {
    EXPECT_EQ(css.find(bad), std::string::npos) << bad;
    EXPECT_EQ(js.find(bad), std::string::npos) << bad;
  }
}

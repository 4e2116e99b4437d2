// The report page: data slot, header metadata, review summary, summary block,
// template slots, pixel data and the files the page writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "decision/decision.hpp"
#include "diagnostics/motion.hpp"
#include "support/files.hpp"
#include "json.hpp"
#include "render/html.hpp"
#include "render/markdown.hpp"
#include "exclusions_audit/exclusions_audit.hpp"
#include "render/summary.hpp"
#include "report/report.hpp"

// Fixtures are written with designated initializers that leave the other
// members at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;
namespace html = quorvex::render::html;
namespace bundle = quorvex::render::bundle;
namespace md = quorvex::render::markdown;
using quorvex::report::Report;
using quorvex::testing::read_text;
using quorvex::testing::TempDir;
using quorvex::testing::write_text;

// ---- fixtures: reports in their declaration-order compact form -------------

struct EntrySpec {
  // Every field except name and status is a raw JSON fragment spliced verbatim by entry_json, so
  // it must be valid JSON text. Status goes inside quotes, so it is a bare word.
  std::string name;
  std::string status = "pass";
  std::string value = "0.001";
  std::string metrics = "null";
  std::string bit_identical = "null";
  // When set, it must end with a comma, because entry_json places it right after the opening brace
  // and before "name".
  std::string extra_front;  // optional keys that precede "name"
  std::string paths = R"({"baseline":null,"capture":null,"heatmap":null,"signed_diff":null,"nonfinite_mask":null})";
  std::string validity = R"({"status":"valid","reasons":[]})";
  std::string hotspots = "[]";
};

// Only the name goes through append_quoted_json, so names holding quotes, markup, backticks or
// newlines still give valid JSON. The doubled braces in the format are fmt escapes for literal
// braces.
std::string entry_json(const EntrySpec& e) {
  std::string name;
  quorvex::json::append_quoted_json(name, e.name);
  return fmt::format(
      R"({{{}"name":{},"status":"{}","metric_used":"mean","threshold":0.01,"value":{},"metrics":{},"properties":null,)"
      R"("paths":{},"error":null,"regions":[],"masked_fraction":null,"bit_identical":{},"file_bytes_identical":null,)"
      R"("capture_validity":{},"meta_declared_unchanged":[],"hdr":null,"meta_diff":[],"meta_ignored_diff":[],)"
      R"("baseline_properties":null,"warnings":[],"baseline_sha256":null,"capture_sha256":null,"hotspots":{},)"
      R"("pass_with_local_change":false}})",
      e.extra_front, name, e.status, e.value, e.metrics, e.paths, e.bit_identical, e.validity, e.hotspots);
}

struct ReportSpec {
  std::string mode = "regression";
  std::vector<EntrySpec> entries;
  // When this is left empty, report_json counts the entries by status; an unlisted status raises
  // only the total.
  std::string totals;  // computed from the entries when empty
  bool fail_on_new = true;
  std::string labels = R"({"baseline":"baseline","capture":"capture"})";
  std::string ppd = "67.0";
  std::string selection = "[]";
  std::string ignore = "[]";
  std::string arm;  // arm_validation object, or empty
};

std::string report_json(const ReportSpec& r) {
  std::string entries;
  // counts[i] tallies statuses[i]. For example, passing(8) plus one fail and one missing gives
  // total 10, pass 8, fail 1 and missing 1.
  uint64_t counts[5] = {0, 0, 0, 0, 0};
  const char* statuses[] = {"pass", "fail", "new", "missing", "error"};
  for (const auto& e : r.entries) {
    if (!entries.empty()) entries += ",";
    entries += entry_json(e);
    for (int i = 0; i < 5; ++i)
      if (e.status == statuses[i]) ++counts[i];
  }
  const std::string totals =
      r.totals.empty() ? fmt::format(R"({{"total":{},"pass":{},"fail":{},"new":{},"missing":{},"error":{}}})",
                                     r.entries.size(), counts[0], counts[1], counts[2], counts[3], counts[4])
                       : r.totals;
  // The text is spliced into the config's meta object ahead of "allow_unreached", so the key needs
  // its trailing comma.
  const std::string arm = r.arm.empty() ? "" : R"("arm_validation":)" + r.arm + ",";
  return fmt::format(
      R"({{"schema":"quorvex-report.v1","tool_version":"0.3.0","generated_at_unix":1700000000,"baseline_dir":"base",)"
      R"("capture_dir":"cap","config":{{"mask_mode":"exclude","entries":{},"ignore":{},"default_threshold":0.01,)"
      R"("default_metric":"mean","pixels_per_degree":{},"fail_on_new":{},"mode":"{}","labels":{},"meta":{{{})"
      R"("allow_unreached":[],"require_valid_arms":false,"arm_ignore":[],"intended":[],"required_keys":[],"changes":[],)"
      R"("name":"quorvex-meta.json","required":false,"declared":[],"ignored":[]}},"allow_empty":false,)"
      R"("fail_on_nonfinite":true,"hotspot_fail":null,"hotspot_local_max":0.5,"hotspot_local_min_pixels":16}},)"
      R"("totals":{},"entries":[{}]}})",
      r.selection, r.ignore, r.ppd, r.fail_on_new ? "true" : "false", r.mode, r.labels, arm, totals, entries);
}

// A parse failure is recorded as a non-fatal test failure carrying the error text. A default
// Report is returned so the test can go on.
Report read_report(const std::string& text) {
  auto d = Report::deserialize(text);
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().to_string());
  return d ? std::move(*d) : Report{};
}

Report doc(const ReportSpec& r) { return read_report(report_json(r)); }

// Complete statistics with the given mean and maximum.
std::string metrics(double mean, double max) {
  // p95 and p99 are set to the maximum, p50 to zero and the size to 4 x 4. The verdict and
  // headline cases use only the mean and the maximum.
  return fmt::format(R"({{"mean":{},"max":{},"p50":0,"p95":{},"p99":{},"frac_above_0_1":0,"frac_above_0_5":0,)"
                     R"("width":4,"height":4}})",
                     mean, max, max, max);
}

std::vector<EntrySpec> passing(int n) {
  std::vector<EntrySpec> out;
  // The names are p0.png, p1.png and so on, and every other field keeps its passing default.
  for (int i = 0; i < n; ++i) out.push_back({.name = fmt::format("p{}.png", i)});
  return out;
}

// ---- escaping ---------------------------------------------------------------

TEST(Escape, FiveCharactersOnceEach) {
  struct Case {
    std::string in, out;
  };
  // "&amp;" gains a second "amp;", so escape does not recognise existing entities; each text must
  // be escaped exactly once.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a&b", "a&amp;b"},
      {"<b>\"x\" 'y'</b>", "&lt;b&gt;&quot;x&quot; &#39;y&#39;&lt;/b&gt;"},
      {"&amp;", "&amp;amp;"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(html::escape(c.in), c.out) << c.in;
}

TEST(DataSlot, NamesCannotCloseTheScriptOrOpenAComment) {
  struct Case {
    std::string name, escaped_part;
  };
  const Case cases[] = {
      {"</script><script>alert(1)</script>", R"(<\/script><script>alert(1)<\/script>)"},
      {"<!-- hidden", R"(<\u0021-- hidden)"},
      {"</<!--", R"(<\/<\u0021--)"},
      {"<!--</script>", R"(<\u0021--<\/script>)"},
      {"a</b", R"(a<\/b)"},
  };
  for (const auto& c : cases) {
    ReportSpec r;
    r.entries = {{.name = c.name}};
    const Report d = doc(r);
    const std::string slot = html::script_json(d.to_compact());
    EXPECT_NE(slot.find(c.escaped_part), std::string::npos) << c.name;
    // Once escaped, the slot contains neither opening anywhere, so no entry name can end the
    // surrounding script element early.
    EXPECT_EQ(slot.find("</"), std::string::npos) << c.name;
    EXPECT_EQ(slot.find("<!--"), std::string::npos) << c.name;
    // The escaped slot parses back to the same value as the unescaped compact report, and the
    // hostile name survives intact.
    auto back = quorvex::json::parse(slot);
    ASSERT_TRUE(back.has_value()) << c.name;
    EXPECT_EQ(*back, *quorvex::json::parse(d.to_compact())) << c.name;
    EXPECT_EQ(back->find("entries")->as_array()[0].find("name")->as_string(), c.name);
  }
  // The whole text: only those two openings change, wherever they start.
  const std::pair<std::string_view, std::string_view> texts[] = {
      {"", ""},           {"<", "<"},
      {"x<", "x<"},       {"<!-", "<!-"},
      {"<</", R"(<<\/)"},  {"<<!--", R"(<<\u0021--)"},
      {"<!---->", R"(<\u0021---->)"},
      {"</!--", R"(<\/!--)"},
      {"</script><!--<!-- -->", R"(<\/script><\u0021--<\u0021-- -->)"},
  };
  // A lone "<" and "<!-" without its second dash stay unchanged. In "<</" and "<<!--" only the "<"
  // that starts the opening is escaped. In "</!--" the "</" is rewritten, and the "!--" left over
  // no longer forms an opening.
  for (const auto& [in, out] : texts) EXPECT_EQ(html::script_json(in), out) << in;
}

// ---- header metadata ------------------------------------------------------------

TEST(HeaderMetadata, RegressionAndIdentityItems) {
  // The labels pass through html::escape, so "<v1>" shows as entities inside the mode line.
  ReportSpec reg;
  reg.entries = passing(1);
  reg.ppd = "42.1";
  reg.labels = R"({"baseline":"old <v1>","capture":"new"})";
  EXPECT_EQ(html::header_metadata(doc(reg)),
            "<div><dt>version</dt><dd>v0.3.0</dd></div>"
            "<div><dt>mode</dt><dd>Regression (old &lt;v1&gt; vs new)</dd></div>"
            "<div><dt>threshold</dt><dd>0.01</dd></div>"
            "<div><dt>metric</dt><dd>Mean</dd></div>"
            "<div><dt>ppd</dt><dd>42.1</dd></div>");
  reg.ppd = "67.0";
  // A ppd of "67.0" renders as "67", dropping a zero fraction, while "42.1" keeps its digit.
  EXPECT_NE(html::header_metadata(doc(reg)).find("<dt>ppd</dt><dd>67</dd>"), std::string::npos);

  ReportSpec id;
  id.mode = "identity";
  id.entries = {{.name = "a.png", .bit_identical = "true"}, {.name = "b.png", .bit_identical = "true"}};
  // Identity mode drops the threshold, metric and ppd items in favour of proof and scope. The
  // scope lists every entry name, says "all names" when the selection is empty and says "none"
  // when nothing is ignored.
  EXPECT_EQ(html::header_metadata(doc(id)),
            "<div><dt>version</dt><dd>v0.3.0</dd></div>"
            "<div><dt>mode</dt><dd>Identity (baseline vs capture)</dd></div>"
            "<div><dt>proof</dt><dd>Exact native decoded samples, dimensions, channel interpretation and sample "
            "type</dd></div>"
            "<div><dt>scope</dt><dd>Supplied captures: a.png, b.png; selection: all names; exclusions: none. Capture "
            "comparability and performance remain separate.</dd></div>");
  id.selection = R"(["a*","b*"])";
  id.ignore = R"(["*.tmp.png"])";
  // Selection and ignore patterns are joined with ", ", and the clause ends with a period.
  EXPECT_NE(html::header_metadata(doc(id)).find("selection: a*, b*; exclusions: *.tmp.png."), std::string::npos);
}

// ---- verdicts and the identity headline --------------------------------------------

TEST(Verdict, ClassAndSentence) {
  // fail_on_new defaults to true, the setting under which new entries fail the run.
  auto with = [](std::vector<EntrySpec> entries, bool fail_on_new = true) {
    ReportSpec r;
    r.entries = std::move(entries);
    r.fail_on_new = fail_on_new;
    return r;
  };
  std::vector<EntrySpec> ten = passing(8);
  ten.push_back({.name = "f.png", .status = "fail", .value = "0.5"});
  ten.push_back({.name = "m.png", .status = "missing", .value = "null"});
  std::vector<EntrySpec> five_two = passing(5);
  five_two.push_back({.name = "n1.png", .status = "new", .value = "null"});
  five_two.push_back({.name = "n2.png", .status = "new", .value = "null"});
  std::vector<EntrySpec> unpaired = {{.name = "a.png", .status = "new", .value = "null"},
                                     {.name = "b.png", .status = "new", .value = "null"},
                                     {.name = "c.png", .status = "missing", .value = "null"}};
  struct Case {
    ReportSpec report;
    std::string cls, sentence;
  };
  // ten is 8 passes, one fail and one missing, totalling 10. With fail_on_new off, the two new
  // entries are reported as not gated and only the 5 passes are counted. With it on, they fail the
  // run out of 7. Entries that are only new or missing compare nothing, and their count still
  // appears.
  const Case cases[] = {
      {with(ten), "v-fail", "Regression: 1 fail, 1 missing of 10 images"},
      {with(five_two, false), "v-pass", "No regression: 5 passed; 2 new not gated"},
      {with(five_two, true), "v-fail", "Regression: 2 new of 7 images"},
      {with(passing(1)), "v-pass", "No regression: 1 of 1 image passed"},
      {with(unpaired, false), "v-empty", "Nothing compared: no image exists in both directories (3 images found)"},
      {with({}), "v-empty", "Nothing compared: no image exists in both directories (0 images found)"},
      // Metrics without a value still count as measured.
      {with({{.name = "m.png", .value = "null", .metrics = metrics(0, 0)}}), "v-pass",
       "No regression: 1 of 1 image passed"},
  };
  for (const auto& c : cases) {
    const Report d = doc(c.report);
    EXPECT_EQ(bundle::verdict_class(d), c.cls) << c.sentence;
    EXPECT_EQ(bundle::verdict_sentence(d), c.sentence);
  }
}

TEST(IdentityHeadline, Cases) {
  auto identity = [](std::vector<EntrySpec> entries) {
    ReportSpec r;
    r.mode = "identity";
    r.fail_on_new = false;
    r.entries = std::move(entries);
    return r;
  };
  auto same = [](std::string name) { return EntrySpec{.name = std::move(name), .bit_identical = "true"}; };
  // The worst entry's name holds a backtick, a pipe and a newline, to exercise how names are
  // sanitised inside the Markdown code span.
  const std::string worst = "w`o|r\nst.png";
  struct Case {
    ReportSpec report;
    std::string headline;
  };
  // In the headline the backtick is replaced by a two-byte sequence, the pipe gains a backslash
  // and the newline becomes a space. The maximum FLIP is printed with three decimals, 0.25 giving
  // 0.250, and the missing count follows the differing one.
  const Case cases[] = {
      {identity({same("a"), same("b"), same("c"), same("d")}), "identity: \u2705 4/4 bit-identical"},
      {identity({{.name = "a", .status = "fail", .metrics = metrics(0.01, 0.1), .bit_identical = "false"},
                 {.name = worst, .status = "fail", .metrics = metrics(0.01, 0.25), .bit_identical = "false"},
                 {.name = "m", .status = "missing", .value = "null"}}),
       "identity: \u274C 2 differ (max FLIP 0.250 on `w\xCB\x8Bo\\|r st.png`), 1 missing"},
      // Of equal maxima the later entry is named.
      {identity({{.name = "x", .status = "fail", .metrics = metrics(0.01, 0.5), .bit_identical = "false"},
                 {.name = "y", .status = "fail", .metrics = metrics(0.01, 0.5), .bit_identical = "false"}}),
       "identity: \u274C 2 differ (max FLIP 0.500 on `y`)"},
      // Differing entries without metrics name no worst entry.
      {identity({{.name = "x", .status = "fail", .value = "null", .bit_identical = "false"}}),
       "identity: \u274C 1 differ"},
      {identity({same("a"), {.name = "b", .bit_identical = "false"}}),
       "identity: \u274C 1/2 bit-identical, 1 within threshold"},
      {identity({same("a"), {.name = "n", .status = "new", .value = "null"}}), "identity: \u274C 1 new"},
      // An empty identity run is a regression and never reads as success.
      {identity({}), "identity: \u274C 0/0 bit-identical"},
  };
  for (const auto& c : cases) {
    const Report d = doc(c.report);
    EXPECT_EQ(md::identity_headline(d).value_or("<none>"), c.headline);
    // In identity mode, verdict_sentence returns the same text as the headline.
    EXPECT_EQ(bundle::verdict_sentence(d), c.headline);
  }
  ReportSpec reg;
  reg.entries = passing(1);
  // A regression-mode report has no identity headline.
  EXPECT_FALSE(md::identity_headline(doc(reg)).has_value());
}

// ---- review summary --------------------------------------------------------------------

std::string finding(const std::string& label, const std::string& value) {
  // The label and value are inserted without escaping, so expected values must already carry
  // entities where the page escapes.
  return "<div><dt>" + label + "</dt><dd>" + value + "</dd></div>";
}

TEST(ReviewSummary, RegressionWithoutCase) {
  ReportSpec r;
  r.entries = passing(1);
  // A markup-bearing name with two validity reasons checks that the name is escaped both in the
  // first-reason sentence and in the full list of findings.
  r.entries.push_back({.name = "<b>.png", .status = "fail", .value = "0.5",
                       .validity = R"({"status":"invalid","reasons":["clock skew","lens"]})"});
  r.labels = R"({"baseline":"a&b","capture":"c"})";
  auto s = bundle::summary(doc(r), nullptr);
  ASSERT_TRUE(s.has_value());
  // Without an evidence case, proposals and human disposition fall back to fixed "none" texts, and
  // the configuration row is built from the report's own labels, mode, metric, threshold and ppd.
  const std::string expected =
      "<section class=\"review-summary\" aria-label=\"Evidence and review\">"
      "<p class=\"verdict v-fail\" role=\"status\">Regression: 1 fail of 2 images</p>"
      "<h2>Evidence and review</h2><dl>" +
      finding("Claim", "Image change against the declared numerical thresholds") +
      finding("Next action",
              "Inspect the failing entries and numbered hotspots; resolve missing evidence before approval.") +
      finding("Comparison validity", "Invalid: 2 recorded validity findings. &lt;b&gt;.png: clock skew") +
      finding("What changed", "1 passing; 1 failing; 0 errors; 0 missing; 0 new") +
      "</dl><details><summary>Configuration, criteria, scope and review records</summary><dl>" +
      finding("Captures and configuration",
              "a&amp;b vs c; mode Regression; metric Mean; threshold 0.01; 67 pixels per degree") +
      finding("Acceptance criteria",
              "Per-entry numerical criteria appear below. Missing/error entries are unresolved evidence.") +
      finding("Model proposals", "None recorded.") +
      finding("Human disposition", "No attested human decision recorded.") +
      finding("What remains unproven",
              "Missing repeat noise stays unknown. Image equality does not qualify performance. No model or "
              "threshold result authenticates a human or proves renderer correctness.") +
      finding("Validity findings", "&lt;b&gt;.png: clock skew; &lt;b&gt;.png: lens") +
      "</dl></details><p><a href=\"quorvex-report.v1.json\">Measurement</a> · <a href=\"evidence.json\">Evidence "
      "case</a> · <a href=\"decisions.json\">Recorded decisions</a></p></section>";
  EXPECT_EQ(*s, expected);
}

TEST(ReviewSummary, IdentityWithCase) {
  ReportSpec r;
  r.mode = "identity";
  r.entries = {{.name = "a.png", .bit_identical = "true"}};
  // The case supplies inputs with hashes, a scope, an available intent, one proposal and limits.
  // The summary reads each of these into its own row.
  auto c = quorvex::json::parse(R"({
    "case_id":"sha256:00","inputs":[
      {"id":"baseline:a.png","content":{"path":"base/a.png","sha256":"sha256:aa"}},
      {"id":"capture:a.png","content":{"path":"cap/a.png","sha256":"sha256:bb"}}],
    "scope":{"entries":["a.png","b.png"],"exclusions":["*.tmp"]},
    "intent":{"availability":"available","value":{"id":"i1","objective":"Keep <it>",
      "criteria":[{"id":"c1","fact":"f","unit":"px","expected":{"kind":"number","value":1.0}}]}},
    "proposals":[{"question":"q1","answer":"accept","prob":0.5}],
    "human_decisions":[],
    "limits":["No repeat noise.","No performance."]})");
  ASSERT_TRUE(c.has_value());
  auto s = bundle::summary(doc(r), &*c);
  ASSERT_TRUE(s.has_value());
  const std::string headline = "identity: \u2705 1/1 bit-identical";
  EXPECT_NE(s->find("<p class=\"verdict v-pass\" role=\"status\">" + headline + "</p>"), std::string::npos);
  // Objects from the case are shown as compact JSON, then escaped. The criteria keep their input
  // key order. Limits are joined by a space, and each input gives "id: sha256".
  const std::string collapsed =
      finding("Captures and configuration",
              "baseline vs capture; exact native decoded-sample equality for supplied captures: a.png. Capture "
              "comparability and performance are separate findings.") +
      finding("Acceptance criteria",
              "All selected pairs must exist and decode with equal native samples, dimensions, channel "
              "interpretation and sample type. No tolerance or mask establishes identity.") +
      finding("Declared intent",
              "Keep &lt;it&gt;; criteria: "
              "[{&quot;id&quot;:&quot;c1&quot;,&quot;fact&quot;:&quot;f&quot;,&quot;unit&quot;:&quot;px&quot;,"
              "&quot;expected&quot;:{&quot;kind&quot;:&quot;number&quot;,&quot;value&quot;:1.0}}]") +
      finding("Scope", "a.png, b.png; exclusions: *.tmp") +
      finding("Model proposals",
              "[{&quot;question&quot;:&quot;q1&quot;,&quot;answer&quot;:&quot;accept&quot;,&quot;prob&quot;:0.5}]") +
      finding("Human disposition",
              "No human decision recorded. Offline controls export proposals; workbench attestation requires a live "
              "scoped session.") +
      finding("Exact input hashes", "baseline:a.png: sha256:aa; capture:a.png: sha256:bb") +
      finding("What remains unproven", "No repeat noise. No performance.") + finding("Validity findings", "");
  EXPECT_NE(s->find("<dl>" + collapsed + "</dl>"), std::string::npos) << *s;
  // In identity mode the "What changed" row repeats the headline.
  EXPECT_NE(s->find(finding("What changed", headline)), std::string::npos);
  EXPECT_NE(s->find(finding("Claim", "Exact native decoded-sample equality across the selected scope")),
            std::string::npos);

  // A missing intent has no row; recorded human decisions are listed.
  auto c2 = quorvex::json::parse(R"({"inputs":[],"scope":{"entries":[],"exclusions":[]},
    "intent":{"availability":"missing","reason":"none"},"proposals":[],"human_decisions":[{"decision":"accept"}],
    "limits":[]})");
  auto s2 = bundle::summary(doc(r), &*c2);
  ASSERT_TRUE(s2.has_value());
  EXPECT_EQ(s2->find("Declared intent"), std::string::npos);
  EXPECT_NE(s2->find(finding("Human disposition", "[{&quot;decision&quot;:&quot;accept&quot;}]")), std::string::npos);
  EXPECT_NE(s2->find(finding("Model proposals", "None recorded.")), std::string::npos);
  EXPECT_NE(s2->find(finding("Scope", "; exclusions: ")), std::string::npos);
}

TEST(ReviewSummary, EmptyRunValidity) {
  ReportSpec r;
  // A run with no entries is reported as of unknown validity, with one finding, and gets a
  // different next action from a failing run.
  auto s = bundle::summary(doc(r), nullptr);
  ASSERT_TRUE(s.has_value());
  EXPECT_NE(s->find(finding("Comparison validity", "Unknown: 1 recorded validity findings. selected scope is empty")),
            std::string::npos);
  EXPECT_NE(s->find(finding("Next action", "Review capture validity and performance qualification before making a "
                                           "broader claim.")),
            std::string::npos);
}

// ---- summary block ------------------------------------------------------------------------

TEST(SummaryBlock, EmptySectionsAreStillShown) {
  ReportSpec r;
  r.entries = passing(1);
  Report d = doc(r);
  // The exclusion audit names a left-out capture whose name holds markup.
  d.exclusion_audit = quorvex::exclusions::audit(d, {"<hidden>.png"});
  // The audit text is checked to carry the raw name, so the later check proves that the block
  // escapes it.
  const std::string audit = quorvex::exclusions::text(d);
  ASSERT_NE(audit.find("<hidden>.png"), std::string::npos);
  auto block = html::summary_block(d, nullptr);
  ASSERT_TRUE(block.has_value());
  auto review = bundle::summary(d, nullptr);
  // The block is the review summary followed by three details sections in a fixed order: exclusion
  // audit, motion diagnostics and regions of interest. The last two appear even with no content.
  EXPECT_EQ(*block, *review + "<details><summary>Exclusion audit</summary><pre>" + html::escape(audit) +
                        "</pre></details>"
                        "<details><summary>Motion diagnostics (raw FLIP remains authoritative)</summary></details>"
                        "<details><summary>Automatic regions of interest</summary></details>");
  EXPECT_EQ(block->find("<hidden>"), std::string::npos);
}

TEST(SummaryBlock, FieldEvidenceArmCheckMotionAndGallery) {
  // The field evidence on car.png has two per-ID rows, one with relative values and one without.
  // One row's crop path leads outside with "..". The gallery has a normal item and one whose strip
  // is an absolute path. The text ends in a comma because it goes in through extra_front.
  const std::string field =
      R"("field_evidence":{"class":"tone","scope":"id_layer","per_id":[)"
      R"({"id":7,"name":"<car>","pixels":120,"rect_px":[0,0,2,2],"unit":"normalized_srgb_luminance",)"
      R"("shift":{"signed_mean_shift":-0.0123456,"mean_absolute":0.02,"p95":0.05,"threshold":0.02,"share_over_threshold":0.25},)"
      R"("relative":null,"contribution":1.5,"contribution_share":0.75,"crop":"regions/abcd-id-7.png"},)"
      R"({"id":9,"name":"sky","pixels":3,"rect_px":[0,0,1,1],"unit":"u",)"
      R"("shift":{"signed_mean_shift":0.5,"mean_absolute":0.5,"p95":0.5,"threshold":0.02,"share_over_threshold":1},)"
      R"("relative":{"signed_mean_shift":0,"mean_absolute":0.1,"p95":0.2,"threshold":0.02,"share_over_threshold":0},)"
      R"("contribution":0.5,"contribution_share":0.25,"crop":"../escape.png"}],)"
      R"("ids_measured":12,"provenance":["capture id layer","sha <x>"],"maps":null,)"
      R"("noise":{"class":"texture_noise_only","floor":)" +
      quorvex::json::to_compact(quorvex::evidence_quality::repeat_noise::Floor{}) +
      R"(,"signed_mean":0.001,"rms":0.02,"beyond_tiles":[3],"method":"pairwise"}},)"
      R"("gallery":[)"
      R"({"rect_px":[1,2,30,40],"reasons":["hotspot","edge"],"pixels":5,"mean_flip":0.123456,"max_flip":0.5,)"
      R"("signed_shift":-0.25,"detail_energy_ratio":1.0,"strip":"regions/k-1.png","zoom_2x":"regions/k-1-2x.png"},)"
      R"({"rect_px":[0,0,1,1],"reasons":[],"pixels":1,"mean_flip":0,"max_flip":0,"signed_shift":0,)"
      R"("strip":"/abs/k-2.png","zoom_2x":"regions/k-2-2x.png"}],)";
  ReportSpec r;
  // only-outside.png carries only a gallery item whose strip climbs with "..".
  r.entries = {{.name = "car.png", .extra_front = field},
               {.name = "only-outside.png",
                .extra_front = R"("gallery":[{"rect_px":[0,0,1,1],"reasons":[],"pixels":1,"mean_flip":0,)"
                               R"("max_flip":0,"signed_shift":0,"strip":"regions/../x.png","zoom_2x":"regions/y.png"}],)"}};
  // The arm check uses the mapped_only mode, with counts for unmapped keys and outcomes and one
  // allowed-unreached criterion.
  r.arm = R"({"schema":"quorvex-arms-check.v1","result":"valid_comparison","exit_code":0,"offending":[],)"
          R"("ignore":[],"ignored":[],"compare":"mapped_only","unmapped":{"count":3,"keys":[],"truncated":false},)"
          R"("outcomes":{"count":4,"keys":[],"truncated":false},"vary":[],)"
          R"("allowed_unreached":[{"criterion":"fps","baseline_observed":null,"capture_observed":null}]})";
  // Motion analysis inside the diagnostics of the second entry.
  std::string compact = report_json(r);
  // The tail is the closing text of the last entry. Replacing its last occurrence splices a
  // "diagnostics" key into only-outside.png, since EntrySpec has no field for it.
  const std::string tail = R"("pass_with_local_change":false}]})";
  quorvex::diagnostics::Diagnostics diagnosis;
  // The motion diagnosis carries markup text, so the block must show it escaped.
  diagnosis.motion = quorvex::diagnostics::motion::unavailable("<m>", false);
  compact.replace(compact.rfind(tail), tail.size(),
                  R"("pass_with_local_change":false,"diagnostics":)" + quorvex::json::to_compact(diagnosis) + "}]}");
  auto d = Report::deserialize(compact);
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  auto block = html::summary_block(*d, nullptr);
  ASSERT_TRUE(block.has_value());
  const std::string& b = *block;

  // The field-evidence scope line opens the block, at position 0, ahead of everything else.
  EXPECT_EQ(b.find("<p><strong>Scope: id_layer</strong> — car.png (tone)</p>"), 0u);
  // The arm paragraphs come right before the review summary. allowed_unreached is printed as
  // escaped JSON with its keys sorted.
  EXPECT_NE(b.find("<p><strong>Arm comparison mode:</strong> &quot;mapped_only&quot;. Unmapped: 3 keys; outcomes: 4 "
                   "keys.</p><p><strong>Allowed unreached (intentionally unconverged):</strong> "
                   "[{&quot;baseline_observed&quot;:null,&quot;capture_observed&quot;:null,&quot;criterion&quot;:&quot;fps&quot;}]"
                   "</p><section class=\"review-summary\""),
            std::string::npos);
  // Only only-outside.png has diagnostics, so the motion section holds a single heading with the
  // pretty-printed motion JSON.
  EXPECT_NE(b.find("<details><summary>Motion diagnostics (raw FLIP remains authoritative)</summary>"
                   "<h3>only-outside.png</h3><pre>" +
                   html::escape(quorvex::json::write_pretty(quorvex::json::to_value(*diagnosis.motion))) +
                   "</pre></details>"),
            std::string::npos);
  EXPECT_NE(b.find("&lt;m&gt;"), std::string::npos);
  // Shifts have six decimals, and the signed mean carries an explicit sign: -0.0123456 gives
  // -0.012346, and 0.5 gives +0.500000. Shares become percentages with two decimals, 0.25 giving
  // 25.00. A null relative shows a dash; otherwise it shows "mean / p95". The figure uses the crop
  // of the top row, ID 7.
  const std::string table =
      "<h3>Per-ID shifts: car.png</h3><p>12 IDs measured; top 2 shown. capture id layer; sha &lt;x&gt;</p>"
      "<table><thead><tr><th>ID / name</th><th>Pixels</th><th>Unit</th><th>Signed mean</th><th>Mean absolute</th>"
      "<th>p95</th><th>Threshold</th><th>% over</th><th>Contribution %</th><th>Relative depth mean / p95</th></tr>"
      "</thead><tbody>"
      "<tr><td>7: &lt;car&gt;</td><td>120</td><td>normalized_srgb_luminance</td><td>-0.012346</td><td>0.020000</td>"
      "<td>0.050000</td><td>0.020000</td><td>25.00</td><td>75.00</td><td>—</td></tr>"
      "<tr><td>9: sky</td><td>3</td><td>u</td><td>+0.500000</td><td>0.500000</td><td>0.500000</td><td>0.020000</td>"
      "<td>100.00</td><td>25.00</td><td>0.100000 / 0.200000</td></tr></tbody></table>"
      "<figure><figcaption>Top ID 7: &lt;car&gt; — base | candidate | error (crops downsampled to at most 512 px per "
      "panel)</figcaption><img src=\"regions/abcd-id-7.png\" loading=\"lazy\" style=\"width:100%\" alt=\"ID "
      "comparison crop\"></figure>"
      "<p>Repeat noise: texture_noise_only; signed mean +0.001000; RMS 0.020000; beyond-envelope tiles [3]. "
      "pairwise</p>";
  // The per-ID table sits between the motion section and the regions section.
  EXPECT_NE(b.find("</details>" + table + "<details><summary>Automatic regions"), std::string::npos) << b;
  // The crop path containing ".." is referenced nowhere on the page.
  EXPECT_EQ(b.find("escape.png"), std::string::npos);

  // Only the first car.png item produces a figure. The items with strips "/abs/k-2.png" and
  // "regions/../x.png" produce none, though only-outside.png keeps its heading. The rectangle is
  // listed with ", ", and FLIP values have five decimals.
  const std::string gallery =
      "<details><summary>Automatic regions of interest</summary><h3>car.png</h3>"
      "<figure><figcaption>[1, 2, 30, 40]: hotspot, edge | FLIP mean 0.12346, max 0.50000; signed luminance "
      "-0.25000; detail Some(1.0); gap None. Base | candidate | heatmap</figcaption>"
      "<img src=\"regions/k-1.png\" loading=\"lazy\" style=\"width:100%\" alt=\"Region comparison strip\">"
      "<details><summary>2× nearest-neighbour zoom</summary><img src=\"regions/k-1-2x.png\" loading=\"lazy\" "
      "class=\"pixelated\" style=\"image-rendering:pixelated\" alt=\"Two times crop zoom\"></details></figure>"
      "<h3>only-outside.png</h3></details>";
  EXPECT_NE(b.find(gallery), std::string::npos) << b;
  // The regions section closes the block.
  EXPECT_EQ(b.rfind(gallery), b.size() - gallery.size());
}

// ---- the page -------------------------------------------------------------------------------

TEST(Page, TemplateSlotsAreFilledInPlace) {
  ReportSpec r;
  r.entries = {{.name = "x</script>.png"}};
  Report d = doc(r);
  auto page = html::build_html(d, nullptr);
  ASSERT_TRUE(page.has_value());
  auto block = html::summary_block(d, nullptr);
  // Every template slot has been replaced; no marker of either form remains.
  for (const char* slot : {"__QUORVEX_", "/*__QUORVEX"}) EXPECT_EQ(page->find(slot), std::string::npos) << slot;
  EXPECT_NE(page->find("<dl id=\"meta\" class=\"meta\">" + html::header_metadata(d) + "</dl>"), std::string::npos);
  // The summary block is placed inside main, just before the exposure panel.
  EXPECT_NE(page->find("<main>\n" + *block + "\n<details class=\"exposure panel\">"), std::string::npos);
  EXPECT_NE(page->find("<script type=\"application/json\" id=\"quorvex-data\">" + html::script_json(d.to_compact()) +
                       "</script>"),
            std::string::npos);
  EXPECT_NE(page->find("<title>quorvex report</title>"), std::string::npos);
  EXPECT_NE(page->find("<meta name=\"color-scheme\" content=\"light dark\">"), std::string::npos);
  // The only closing script tags are the page's own three.
  size_t closing = 0;
  // Counts every occurrence of "</script". Three means the entry name "x</script>.png" added none,
  // because the data slot escapes it.
  for (size_t at = 0; (at = page->find("</script", at)) != std::string::npos; ++at) ++closing;
  EXPECT_EQ(closing, 3u);
}

TEST(Page, MissingTemplateSlotsAreRefused) {
  ReportSpec r;
  const Report d = doc(r);
  struct Case {
    std::string tpl, message;
  };
  // Each template lacks or misplaces one slot, and the error names it. The second and third
  // contain all three markers, yet are refused in those orders.
  const Case cases[] = {
      {"<p>__QUORVEX_META__ __QUORVEX_DATA__</p>", "invalid configuration: report template lacks summary slot"},
      {"__QUORVEX_META__ __QUORVEX_DATA__ __QUORVEX_SUMMARY__", "invalid configuration: report template lacks data slot"},
      {"__QUORVEX_SUMMARY__ __QUORVEX_META__ __QUORVEX_DATA__",
       "invalid configuration: report template lacks metadata slot"},
  };
  for (const auto& c : cases) {
    auto page = html::build_html_from(c.tpl, d, nullptr);
    ASSERT_FALSE(page.has_value()) << c.tpl;
    EXPECT_EQ(page.error().to_string(), c.message);
  }
  // Only one occurrence of each slot is filled, so the repeated data marker stays literal in the
  // output.
  auto ok = html::build_html_from("[__QUORVEX_META__|__QUORVEX_SUMMARY__|__QUORVEX_DATA__|__QUORVEX_DATA__]", d, nullptr);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "[" + html::header_metadata(d) + "|" + *html::summary_block(d, nullptr) + "|" +
                     html::script_json(d.to_compact()) + "|__QUORVEX_DATA__]");
}

TEST(PixelData, OneKeyPerEntryWithRegularFilesOnly) {
  TempDir out;
  // The fixture tree holds two regular files, a directory named like an image and a link to a file
  // outside the images folder.
  write_text(out / "images/a.d/base.png", "b");
  write_text(out / "images/a.d/cap.png", "c");
  write_text(out / "elsewhere.png", "e");
  fs::create_directories(out / "images/a.d/heat.png");  // a directory, not a file
  fs::create_symlink(out / "elsewhere.png", out / "images/b-link.png");
  ReportSpec r;
  r.entries = {
      {.name = "z</x.png",
       .paths = R"({"baseline":"images/b-link.png","capture":"images/nope.png","heatmap":null,"signed_diff":null,)"
                R"("nonfinite_mask":null})"},
      {.name = "a.png",
       .paths = R"({"baseline":"images/a.d/base.png","capture":"images/a.d/cap.png","heatmap":"images/a.d/heat.png",)"
                R"("signed_diff":null,"nonfinite_mask":null})"},
      {.name = "empty.png"},
  };
  const Report d = doc(r);
  ASSERT_TRUE(html::write_pixel_data(d.entries, out.path()).has_value());
  // Keys come out ordered by name, not entry order, each with [baseline, capture, heatmap]. The
  // missing nope.png and the heat.png directory become null, while the b-link.png link is kept.
  // The name's "</" is escaped here too.
  EXPECT_EQ(read_text(out / "report-pixels.js"),
            "window.__quorvexReportPixels={\"a.png\":[\"images/a.d/base.png\",\"images/a.d/cap.png\",null],"
            "\"empty.png\":[null,null,null],\"z<\\/x.png\":[\"images/b-link.png\",null,null]};\n");
}

TEST(Page, WritesPageScriptsAndSidecar) {
  TempDir out;
  ReportSpec r;
  r.entries = passing(2);
  const Report d = doc(r);
  auto index = html::write_page(d, nullptr, out.path());
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  EXPECT_EQ(*index, out / "index.html");
  // index.html holds exactly what build_html produces for the same report.
  EXPECT_EQ(read_text(out / "index.html"), *html::build_html(d, nullptr));
  EXPECT_TRUE(fs::is_regular_file(out / "report-pixels.js"));
  EXPECT_EQ(read_text(out / "quorvex-decisions.v1.js"), "window.__quorvexDecisions=null;\n");
  // No dot-prefixed name remains in the output directory after writing.
  for (const auto& e : fs::directory_iterator(out.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();

  // An existing sidecar is kept; a page written again replaces the old one.
  write_text(out / "quorvex-decisions.v1.js", "window.__quorvexDecisions={\"sets\":[]};\n");
  write_text(out / "index.html", "old");
  ASSERT_TRUE(html::write_page(d, nullptr, out.path()).has_value());
  EXPECT_EQ(read_text(out / "quorvex-decisions.v1.js"), "window.__quorvexDecisions={\"sets\":[]};\n");
  EXPECT_NE(read_text(out / "index.html"), "old");
}

TEST(Page, NeverWritesThroughAPlantedLink) {
  TempDir out;
  TempDir elsewhere;
  write_text(elsewhere / "victim.html", "keep");
  fs::create_symlink(elsewhere / "victim.html", out / "index.html");
  ReportSpec r;
  auto index = html::write_page(doc(r), nullptr, out.path());
  ASSERT_FALSE(index.has_value());
  // The write fails with this message, the link's target keeps its text and the link itself is
  // left in place.
  EXPECT_EQ(index.error().to_string(), "writing " + (out / "index.html").string() + ": refusing output symlink");
  EXPECT_EQ(read_text(elsewhere / "victim.html"), "keep");
  EXPECT_TRUE(fs::is_symlink(out / "index.html"));
}

TEST(DecisionsSidecar, CreatedOnceAndNeverThroughALink) {
  TempDir out;
  quorvex::decision::ensure_sidecar(out.path());
  EXPECT_EQ(read_text(out / "quorvex-decisions.v1.js"), "window.__quorvexDecisions=null;\n");
  // The sidecar's default text is exactly 32 bytes, newline included.
  EXPECT_EQ(fs::file_size(out / "quorvex-decisions.v1.js"), 32u);

  write_text(out / "quorvex-decisions.v1.js", "window.__quorvexDecisions={};\n");
  // A second call leaves existing content unchanged.
  quorvex::decision::ensure_sidecar(out.path());
  EXPECT_EQ(read_text(out / "quorvex-decisions.v1.js"), "window.__quorvexDecisions={};\n");

  // A dangling link at the name is not followed to create its target.
  TempDir other;
  fs::remove(out / "quorvex-decisions.v1.js");
  fs::create_symlink(other / "planted.js", out / "quorvex-decisions.v1.js");
  quorvex::decision::ensure_sidecar(out.path());
  EXPECT_FALSE(fs::exists(other / "planted.js"));

  // A place that cannot be written is not an error.
  write_text(out / "plain", "x");
  // Pointing at a regular file instead of a directory neither throws nor alters that file.
  quorvex::decision::ensure_sidecar(out / "plain");
  EXPECT_EQ(read_text(out / "plain"), "x");
}

}  // namespace

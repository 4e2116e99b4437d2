// The verdict rules over a finished report: regression, empty run and the
// capture validity of the whole run.
#include <gtest/gtest.h>

#include "report/report.hpp"
#include "report_support.hpp"

namespace quorvex::report {
namespace {

// An entry of a given status; `measured` gives it a value, `identical` its
// sample identity.
Entry entry(std::string name, Status status, bool measured, std::optional<bool> identical = std::nullopt,
            std::optional<meta::CaptureValidity> validity = std::nullopt) {
  // Every entry uses the mean metric with a threshold of 0.01. Only status, value, identity and
  // validity vary between entries.
  Entry e = Entry::start(std::move(name), Metric::Mean, 0.01);
  e.status = status;
  // Being measured is modelled as holding a value of 0.0. Without it, the entry has no value at
  // all.
  if (measured) e.value = 0.0;
  e.bit_identical = identical;
  if (validity) e.capture_validity = *validity;
  return e;
}

// The totals are counted from the entries, so the verdict rules that read the totals agree with
// the entries unless a test overwrites them.
Report report_of(std::vector<Entry> entries, Mode mode = Mode::Regression, bool fail_on_new = true) {
  Report r;
  r.config.mode = mode;
  r.config.fail_on_new = fail_on_new;
  r.entries = std::move(entries);
  r.totals = Totals::count(r.entries);
  return r;
}

TEST(ReportVerdict, RegressionAndEmptyRun) {
  struct Case {
    const char* label;
    Report report;
    bool regression;
    bool empty;
  };
  // This entry has metrics but no value. The case below shows that it still counts as measured.
  Entry metrics_only = entry("m.png", Status::Pass, false);
  metrics_only.metrics = testing::metrics(0.001);
  Entry nan_value = entry("n.png", Status::Pass, false);
  nan_value.value = testing::kNaN;

  // For example, "every entry new, new allowed" is both empty and a regression: no entry is
  // measured, so the run is empty even though new captures are allowed. Likewise, "nothing
  // measured" is a regression although its entry passes and is bit-identical.
  const std::vector<Case> cases = {
      {"no entries", report_of({}), true, true},
      {"one measured pass", report_of({entry("a", Status::Pass, true)}), false, false},
      {"a failure", report_of({entry("a", Status::Pass, true), entry("b", Status::Fail, true)}), true, false},
      {"an error", report_of({entry("a", Status::Pass, true), entry("b", Status::Error, false)}), true, false},
      {"a missing capture", report_of({entry("a", Status::Pass, true), entry("b", Status::Missing, false)}), true,
       false},
      {"a new capture failing on new", report_of({entry("a", Status::Pass, true), entry("b", Status::New, false)}),
       true, false},
      {"a new capture allowed", report_of({entry("a", Status::Pass, true), entry("b", Status::New, false)},
                                          Mode::Regression, false),
       false, false},
      {"every entry new, new allowed", report_of({entry("a", Status::New, false), entry("b", Status::New, false)},
                                                 Mode::Regression, false),
       true, true},
      {"metrics without a value count as measured", report_of({metrics_only}), false, false},
      {"a NaN value held in memory counts as measured", report_of({nan_value}), false, false},
      {"nothing measured", report_of({entry("a", Status::Pass, false, true)}), true, true},
      {"identity: new fails even when allowed",
       report_of({entry("a", Status::Pass, false, true), entry("b", Status::New, false)}, Mode::Identity, false),
       true, false},
      {"identity: every entry identical", report_of({entry("a", Status::Pass, false, true),
                                                     entry("b", Status::Pass, false, true)},
                                                    Mode::Identity),
       false, false},
      {"identity: one entry differs", report_of({entry("a", Status::Pass, false, true),
                                                 entry("b", Status::Pass, false, false)},
                                                Mode::Identity),
       true, false},
      {"identity: identity unknown despite a value", report_of({entry("a", Status::Pass, false, true),
                                                                entry("b", Status::Pass, true)},
                                                               Mode::Identity),
       true, false},
      {"identity: nothing measured", report_of({entry("a", Status::Pass, false)}, Mode::Identity), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case checks both rules, because a run can be empty and a regression at once.
    EXPECT_EQ(c.report.is_regression(), c.regression);
    EXPECT_EQ(c.report.is_empty_run(), c.empty);
  }
}

// Only the totals are changed here, while the single entry stays measured and passing.
TEST(ReportVerdict, RulesReadTheTotals) {
  // Counts that disagree with the entries decide the first two rules.
  Report r = report_of({entry("a", Status::Pass, true)});
  // One counted failure is enough for a regression, even though no entry failed.
  r.totals.fail = 1;
  EXPECT_TRUE(r.is_regression());
  r.totals = {};
  // With all other counts zeroed, a single counted new capture is a regression while fail_on_new
  // holds.
  r.totals.new_ = 1;
  EXPECT_TRUE(r.is_regression());
  r.config.fail_on_new = false;
  // With fail_on_new off, zeroed counts do not make a regression. The measured entry still keeps
  // the run from being judged empty.
  EXPECT_FALSE(r.is_regression());
}

TEST(ReportVerdict, CaptureValidity) {
  using meta::CaptureValidity;
  using meta::Validity;
  struct Case {
    const char* label;
    std::vector<Entry> entries;
    Validity status;
    std::vector<std::string> reasons;
  };
  // A valid validity with no reasons, shared by several cases.
  const CaptureValidity valid{Validity::Valid, {}};
  // Entries without a given validity add "name: capture context was not checked". Invalid outranks
  // unknown, which outranks valid. Reasons are prefixed "name: ", kept in entry order, and never
  // trimmed, even when the status stays valid.
  const std::vector<Case> cases = {
      {"no entries", {}, Validity::Unknown, {"selected scope is empty"}},
      {"all valid without reasons",
       {entry("a", Status::Pass, true, {}, valid), entry("b", Status::Pass, true, {}, valid)},
       Validity::Valid,
       {}},
      {"valid and unknown", {entry("a", Status::Pass, true, {}, valid), entry("b.png", Status::Pass, true)},
       Validity::Unknown,
       {"b.png: capture context was not checked"}},
      {"unknown and valid", {entry("b.png", Status::Pass, true), entry("a", Status::Pass, true, {}, valid)},
       Validity::Unknown,
       {"b.png: capture context was not checked"}},
      {"one invalid among the others",
       {entry("a.png", Status::Pass, true),
        entry("x", Status::Fail, true, {}, CaptureValidity{Validity::Invalid, {"sidecar missing", "key differs"}}),
        entry("v", Status::Pass, true, {}, valid)},
       Validity::Invalid,
       {"a.png: capture context was not checked", "x: sidecar missing", "x: key differs"}},
      {"reasons in entry order, none trimmed",
       {entry(" one ", Status::Error, false, {}, CaptureValidity{Validity::Valid, {"r1 ", "r2"}}),
        entry("two", Status::Pass, true, {}, valid),
        entry("three", Status::New, false, {}, CaptureValidity{Validity::Valid, {"r3"}})},
       Validity::Valid,
       {" one : r1 ", " one : r2", "three: r3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Report r = report_of(c.entries);
    const CaptureValidity v = r.capture_validity();
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.reasons, c.reasons);
    // The empty case is skipped here, because its only reason comes from the report's empty scope.
    if (!c.entries.empty()) {
      EXPECT_EQ(validity_reasons(c.entries), c.reasons);
    }
  }
}

TEST(ReportVerdict, TotalsCountStatuses) {
  const std::vector<Entry> entries = {entry("a", Status::Pass, true), entry("b", Status::Fail, true),
                                      entry("c", Status::Fail, true), entry("d", Status::New, false),
                                      entry("e", Status::Missing, false), entry("f", Status::Error, false)};
  // Six entries: one pass and two fails, then one each of the three remaining statuses. Those
  // three trailing counts are equal, so this case does not fix their order.
  EXPECT_EQ(Totals::count(entries), (Totals{6, 1, 2, 1, 1, 1}));
}

}  // namespace
}  // namespace quorvex::report

// The evidence bundle of a compare run's output directory: the measured case,
// its reuse while it matches the report on disk, the decisions list, and the
// whole compare run writing a case that reads back.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "evidence/document.hpp"
#include "evidence_support.hpp"
#include "json.hpp"
#include "render/bundle.hpp"
#include "render/html.hpp"
#include "report/report.hpp"
#include "run_support.hpp"

namespace quorvex::render::bundle {
namespace {

namespace fs = std::filesystem;
using evidence::Document;
using evidence::case_::Digest;
using evidence::case_::EvidenceCase;
using testing::read_text;
using testing::write_text;

// Digest text starts with the 7 characters "sha256:", so substr(7) keeps only the 64 hex digits,
// the bare form that the report's *_sha256 fields hold.
std::string hex_of(std::string_view bytes) { return Digest::of_bytes(bytes).text().substr(7); }

// An output directory as a compare run leaves it before the bundle: the
// report file and the recorded copies of one entry "a.png".
struct OutDir {
  // Declared before out so that it is constructed first; out is initialized from it in member
  // order.
  testing::TempDir t;
  fs::path out = t / "out";
  // Kept in memory and mirrored to disk by write_report; a change to it counts for prepare only
  // after write_report runs.
  report::Report report;

  // Builds one passing entry whose recorded hashes match the bytes written to its copies ("base"
  // and "cap"), so the inputs are proven and a case can be built.
  void setup() {
    report::Entry e = report::Entry::start("a.png", report::Metric::Mean, 0.01);
    e.status = report::Status::Pass;
    e.value = 0.0;
    e.paths.baseline = "images/a.png.d/baseline.png";
    e.paths.capture = "images/a.png.d/capture.png";
    e.baseline_sha256 = hex_of("base");
    e.capture_sha256 = hex_of("cap");
    // The invalid capture with reason "r1" becomes the case's validity, reported as "a.png: r1"
    // with the entry name in front.
    e.capture_validity = {meta::Validity::Invalid, {"r1"}};
    // The ignore pattern becomes the case's scope exclusions.
    report.config.ignore = {"skip*.png"};
    report.entries.push_back(e);
    write_text(out / "images/a.png.d/baseline.png", "base");
    write_text(out / "images/a.png.d/capture.png", "cap");
    write_report();
  }
  // The case records the digest of these exact bytes, so any rewrite changes
  // measurement.report.sha256 even when the report's meaning stays the same.
  void write_report() { write_text(out / kReportFile, json::write_pretty(report.to_value())); }
  // The outer Result carries errors that stop the run; an empty optional means no case could be
  // proven, and a value is the case now in the bundle.
  Result<std::optional<EvidenceCase>> prepare_now() { return prepare(report, out); }
  // Writes an ids image and its legend beside the entry's copies and records both digests on entry
  // 0, then rewrites the report; a matching pair becomes two sidecars of the capture input, image
  // first.
  void add_attribution(const std::string& image, const std::string& legend) {
    write_text(out / "images/a.png.d/ids.png", image);
    write_text(out / "images/a.png.d/ids.json", legend);
    object_ids::Attribution record;
    record.kind = "object";
    record.image_path = "images/a.png.d/ids.png";
    record.image_sha256 = hex_of(image);
    record.legend_path = "images/a.png.d/ids.json";
    record.legend_sha256 = hex_of(legend);
    report.entries[0].object_attribution.push_back(record);
    write_report();
  }
};

// Uses OutDir as a fixture: SetUp builds the same directory before each case.
class Bundle : public ::testing::Test, public OutDir {
 protected:
  void SetUp() override { setup(); }
};

// A first run on a fresh directory creates an empty assets folder, the marker text, an empty
// decisions list "[]\n" and an evidence file whose bytes equal the case's pretty form and read
// back to the same case.
TEST_F(Bundle, FirstPreparationWritesTheBundle) {
  auto prepared = prepare_now();
  ASSERT_TRUE(prepared.has_value()) << prepared.error().to_string();
  ASSERT_TRUE(prepared->has_value());
  const EvidenceCase& c = **prepared;

  EXPECT_TRUE(fs::is_directory(out / "assets"));
  EXPECT_TRUE(fs::is_empty(out / "assets"));
  EXPECT_EQ(read_text(out / kMarkerFile), "quorvex report bundle\n");
  EXPECT_EQ(read_text(out / kDecisionsFile), "[]\n");
  const std::string written = read_text(out / kEvidenceFile);
  EXPECT_EQ(written, Document::of_case(c).to_pretty());
  auto back = Document::read(out / kEvidenceFile);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->artifact.case_, c);

  // One entry gives two inputs, baseline before capture, each with the ID "<role>:<entry>".
  ASSERT_EQ(c.inputs.size(), 2u);
  EXPECT_EQ(c.inputs[0].id, "baseline:a.png");
  EXPECT_EQ(c.inputs[0].content.path, "images/a.png.d/baseline.png");
  EXPECT_EQ(c.inputs[0].content.sha256, Digest::of_bytes(std::string_view("base")));
  EXPECT_EQ(c.inputs[1].id, "capture:a.png");
  // Evidence not checked by the bundle is recorded as missing with these fixed reasons.
  EXPECT_EQ(c.inputs[1].native_samples.reason, "native samples are described by the measured report");
  EXPECT_EQ(c.inputs[1].capture.reason, "capture context was not independently verified");
  EXPECT_EQ(c.inputs[1].build.reason, "build identity was not independently verified");
  EXPECT_EQ(c.measurement.report.path, "quorvex-report.v1.json");
  // Two digests are kept apart: report.sha256 covers the bytes on disk, semantic_sha256 covers the
  // report's meaning; later cases change the first without the second.
  EXPECT_EQ(c.measurement.report.sha256, Digest::of_bytes(std::string_view(read_text(out / kReportFile))));
  EXPECT_EQ(c.measurement.semantic_sha256, evidence::case_::Measurement::report_identity(report).value());
  EXPECT_EQ(c.measurement.metric_version, "quorvex-report.v1");
  EXPECT_EQ(c.measurement.config_version, "quorvex-config.v1");
  EXPECT_EQ(c.scope.entries, std::vector<std::string>{"a.png"});
  EXPECT_EQ(c.scope.exclusions, std::vector<std::string>{"skip*.png"});
  EXPECT_EQ(c.validity.status, evidence::case_::ValidityStatus::Invalid);
  EXPECT_EQ(c.validity.reasons, report.capture_validity().reasons);
  EXPECT_EQ(c.validity.reasons, std::vector<std::string>{"a.png: r1"});
  // The only member of effective_config is the report's configuration as a JSON value.
  ASSERT_EQ(c.effective_config.size(), 1u);
  EXPECT_EQ(c.effective_config.at("report_config"), json::to_value(report.config));
  EXPECT_EQ(c.calibration.reason, "no decision calibration supplied");
  EXPECT_EQ(c.intent.reason, "no structured intent supplied with this measured report");
  EXPECT_EQ(c.limits, (std::vector<std::string>{
                          "Native sample equality does not establish capture validity or qualified performance.",
                          "Threshold passes do not establish perceptual invisibility or renderer correctness."}));
  // The stored case_id must equal the identity computed from the case; validation checks this
  // before anything else.
  EXPECT_EQ(c.case_id, c.identity().value());
}

// With the report bytes unchanged, a second prepare keeps a stored case that carries workflow
// records, and leaves both the evidence file and the decisions list "[1]\n" untouched.
TEST_F(Bundle, MatchingCaseIsReusedWithItsReviewRecords) {
  ASSERT_TRUE(prepare_now());
  auto doc = Document::read(out / kEvidenceFile).value();
  // filled() adds one request and one human decision to the case; with the default second argument
  // the helper also adds a fact that changes the identity, as the next test but one notes.
  doc.artifact.case_ = evidence::testing::workflow(doc.artifact.case_).filled();
  write_text(out / kEvidenceFile, doc.to_pretty());
  write_text(out / kDecisionsFile, "[1]\n");

  auto again = prepare_now();
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ((*again)->requests.size(), 1u);
  EXPECT_EQ((*again)->human_decisions.size(), 1u);
  EXPECT_EQ(read_text(out / kDecisionsFile), "[1]\n");
  EXPECT_EQ(read_text(out / kEvidenceFile), doc.to_pretty());
}

// Other report bytes with the same report identity keep the case only while
// the case built now has the stored case identity.
TEST_F(Bundle, SameReportIdentityKeepsTheCaseWithItsIdentity) {
  ASSERT_TRUE(prepare_now());
  auto doc = Document::read(out / kEvidenceFile).value();
  // With false as the second argument, the case's identity stays that of the rebuilt case, which
  // is why it survives here.
  doc.artifact.case_ = evidence::testing::workflow(doc.artifact.case_, false).filled();
  write_text(out / kEvidenceFile, doc.to_pretty());
  write_text(out / kDecisionsFile, "[1]\n");
  // Changes the report's bytes but not its report identity.
  report.generated_at_unix += 1;
  write_report();

  auto again = prepare_now();
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  ASSERT_TRUE(again->has_value());
  // The kept case differs from the stored one only in the digest of the new report bytes, and that
  // updated case is written back.
  EvidenceCase expected = doc.artifact.case_;
  expected.measurement.report.sha256 = Digest::of_bytes(std::string_view(read_text(out / kReportFile)));
  EXPECT_EQ(**again, expected);
  EXPECT_EQ(read_text(out / kEvidenceFile), Document::of_case(expected).to_pretty());
  // Decisions survive when the case is kept, even though the report's bytes changed.
  EXPECT_EQ(read_text(out / kDecisionsFile), "[1]\n");
}

TEST_F(Bundle, StaleCaseIsReplacedAndDecisionsReset) {
  ASSERT_TRUE(prepare_now());
  auto doc = Document::read(out / kEvidenceFile).value();
  // The added fact gives the stored case an identity that the case built
  // from the report cannot have.
  doc.artifact.case_ = evidence::testing::workflow(doc.artifact.case_).filled();
  write_text(out / kEvidenceFile, doc.to_pretty());
  write_text(out / kDecisionsFile, "[1]\n");
  report.generated_at_unix += 1;  // other report bytes, same report identity
  write_report();

  auto again = prepare_now();
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  ASSERT_TRUE(again->has_value());
  // The rebuilt case has no request records, and the decisions list goes back to "[]\n".
  EXPECT_TRUE((*again)->requests.empty());
  EXPECT_EQ(read_text(out / kDecisionsFile), "[]\n");
  EXPECT_EQ(Document::read(out / kEvidenceFile)->artifact.case_, **again);
}

// Once the capture copy no longer matches its hash, no case can be proven: prepare succeeds with
// nothing, the old evidence file is left as it was, but decisions are still reset.
TEST_F(Bundle, StaleCaseWithoutANewOneStaysOnDisk) {
  ASSERT_TRUE(prepare_now());
  const std::string first = read_text(out / kEvidenceFile);
  write_text(out / kDecisionsFile, "[1]\n");
  write_text(out / "images/a.png.d/capture.png", "changed");
  report.generated_at_unix += 1;
  write_report();
  auto again = prepare_now();
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(read_text(out / kEvidenceFile), first);
  EXPECT_EQ(read_text(out / kDecisionsFile), "[]\n");
}

// Used to check that the page carries the escaped form of the whole proposal list.
std::string proposal_list(const EvidenceCase& c) { return evidence::proposal::compact_list(c.proposals); }

// Takes the document by value, so the caller's copy keeps its schema.
std::string other_schema(Document d) {
  d.schema = "quorvex-evidence.v2";
  return d.to_pretty();
}

// Unlike a stale case, unusable evidence fails the run and leaves both the evidence file and the
// decisions list byte for byte as they were.
TEST_F(Bundle, EvidenceThatCannotBeUsedStopsTheRun) {
  struct Case {
    std::string label;
    std::string evidence;
    std::string error;  // the start of the display text
  };
  const std::vector<Case> cases = {
      {"a decision request", Document::of(evidence::testing::workflow().request).to_pretty(),
       "invalid configuration: bundle evidence must be a case"},
      {"not JSON", "{", "invalid configuration: evidence JSON: "},
      {"repeated key", R"({"schema":"a","schema":"b"})", "invalid configuration: evidence JSON: duplicate JSON key"},
      {"other schema", other_schema(Document::of(evidence::testing::workflow().action)),
       "invalid configuration: invalid evidence: unsupported evidence schema"},
  };
  // The shared fixture's files are overwritten on each pass, so no case depends on the one before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_text(out / kEvidenceFile, c.evidence);
    write_text(out / kDecisionsFile, "[1]\n");
    auto r = prepare_now();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
    EXPECT_EQ(read_text(out / kEvidenceFile), c.evidence);
    EXPECT_EQ(read_text(out / kDecisionsFile), "[1]\n");
  }
}

// Each setup takes away the proof for the case: no entries, no report, a changed capture, no
// recorded hashes, or a sidecar that was edited or removed. Each must give an empty result with no
// evidence file and decisions "[]\n".
TEST_F(Bundle, NoCaseWithoutProof) {
  struct Case {
    std::string label;
    std::function<void(OutDir&)> setup;
  };
  const std::vector<Case> cases = {
      {"no entries",
       [](OutDir& b) {
         b.report.entries.clear();
         b.write_report();
       }},
      {"no report file", [](OutDir& b) { fs::remove(b.out / kReportFile); }},
      {"capture replaced", [](OutDir& b) { write_text(b.out / "images/a.png.d/capture.png", "other"); }},
      {"no hashes",
       [](OutDir& b) {
         b.report.entries[0].baseline_sha256.reset();
         b.report.entries[0].capture_sha256.reset();
         b.write_report();
       }},
      {"legend edited",
       [](OutDir& b) {
         b.add_attribution("ids", "legend");
         write_text(b.out / "images/a.png.d/ids.json", "edited");
       }},
      {"image removed",
       [](OutDir& b) {
         b.add_attribution("ids", "legend");
         fs::remove(b.out / "images/a.png.d/ids.png");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case needs a fresh OutDir because its setup changes files on disk; the fixture's own
    // directory is not used here.
    OutDir fresh;
    fresh.setup();
    c.setup(fresh);
    auto r = fresh.prepare_now();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_FALSE(r->has_value());
    EXPECT_FALSE(fs::exists(fresh.out / kEvidenceFile));
    EXPECT_EQ(read_text(fresh.out / kDecisionsFile), "[]\n");
  }
}

TEST_F(Bundle, ProvenFilesAndSidecars) {
  // A missing baseline gives only the capture input; the entry stays in scope.
  report.entries[0].baseline_sha256.reset();
  // Without a recorded hash and path the baseline gives no input, yet the entry stays in scope and
  // in the measurement.
  report.entries[0].paths.baseline.reset();
  // The recorded copy no longer matches, the original kept beside it does.
  write_text(out / "images/a.png.d/capture.png", "display copy");
  // The ".orig.exr" file holds "cap", the bytes whose hash is recorded, so it, not the display
  // copy, becomes the capture input's content path.
  write_text(out / "images/a.png.d/capture.orig.exr", "cap");
  // The baseline original also holds "cap", but with no baseline recorded it yields no input.
  write_text(out / "images/a.png.d/baseline.orig.exr", "cap");
  add_attribution("ids", "legend");
  auto r = prepare_now();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_TRUE(r->has_value());
  const EvidenceCase& c = **r;
  ASSERT_EQ(c.inputs.size(), 1u);
  EXPECT_EQ(c.inputs[0].id, "capture:a.png");
  EXPECT_EQ(c.inputs[0].content.path, "images/a.png.d/capture.orig.exr");
  // The sidecars keep the order in which the attribution records them: ids image, then legend.
  ASSERT_EQ(c.inputs[0].sidecars.size(), 2u);
  EXPECT_EQ(c.inputs[0].sidecars[0].path, "images/a.png.d/ids.png");
  EXPECT_EQ(c.inputs[0].sidecars[1].path, "images/a.png.d/ids.json");
  EXPECT_EQ(c.inputs[0].sidecars[1].sha256, Digest::of_bytes(std::string_view("legend")));
  EXPECT_EQ(c.scope.entries, std::vector<std::string>{"a.png"});
  EXPECT_EQ(c.measurement.entry_ids, std::vector<std::string>{"a.png"});
}

// A hash of the right length with non-hex digits is an error, not a missing proof, so the run
// stops instead of leaving the case out.
TEST_F(Bundle, RecordedHashOfTheWrongFormIsAnError) {
  report.entries[0].capture_sha256 = std::string(64, 'G');
  write_report();
  auto r = prepare_now();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "invalid configuration: invalid evidence: expected sha256: followed by 64 lowercase hex digits");
}

// A directory at the evidence path counts as no stored case; the later write fails, and the error
// names the file as "writing <path>: ".
TEST_F(Bundle, WriteFailuresNameTheFile) {
  fs::create_directories(out / kEvidenceFile);  // a directory counts as absent
  auto r = prepare_now();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().to_string().starts_with(fmt::format("writing {}: ", (out / kEvidenceFile).string())))
      << r.error().to_string();
}

// escape maps & < > " ' to entities in one pass, so "&amp;" becomes "&amp;amp;": input is never
// treated as already escaped. Empty input stays empty.
TEST(BundleEscape, FiveCharactersOnce) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&#39;f"},
      {"&amp;", "&amp;amp;"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escape(in), want);
}

// ---- the whole compare run ------------------------------------------------------------

class RunBundle : public ::testing::Test {
 protected:
  // Baseline, capture and output folders live in one temporary directory, and each case runs the
  // whole compare.
  testing::TempDir t;
  fs::path b = t / "base";
  fs::path c = t / "cap";
  fs::path out = t / "out";
};

// new.png exists only in the capture folder, so it yields only a capture input. Scope entries are
// sorted ("new.png" before "x.png") and inputs follow entry order, baseline before capture.
TEST_F(RunBundle, RunWritesACaseThatReadsBack) {
  const auto grey = testing::solid_png(8, 8, {128, 128, 128, 255});
  testing::write_bytes(b / "x.png", grey);
  testing::write_bytes(c / "x.png", grey);
  testing::write_bytes(c / "new.png", grey);
  auto r = testing::run_captured(b, c, out, testing::plain_config());
  ASSERT_TRUE(r.report) << r.report.error().to_string();

  auto doc = Document::read(out / kEvidenceFile);
  ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
  ASSERT_TRUE(doc->artifact.is_case());
  const EvidenceCase& k = doc->artifact.case_;
  EXPECT_TRUE(k.validate());
  EXPECT_EQ(k.scope.entries, (std::vector<std::string>{"new.png", "x.png"}));
  std::vector<std::string> ids;
  for (const auto& in : k.inputs) ids.push_back(in.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"capture:new.png", "baseline:x.png", "capture:x.png"}));
  EXPECT_EQ(k.measurement.report.sha256, Digest::of_bytes(std::string_view(read_text(out / kReportFile))));
  EXPECT_EQ(k.measurement.semantic_sha256, evidence::case_::Measurement::report_identity(*r.report).value());
  // A finished run leaves ".quorvex-run" reading "complete quorvex run";
  // PageFailureLeavesTheBundleStage shows it stays at the bundle text when the page fails.
  EXPECT_EQ(read_text(out / ".quorvex-run"), "complete quorvex run\n");
  EXPECT_EQ(read_text(out / kDecisionsFile), "[]\n");
  // The page's summary lists the case's input hashes.
  EXPECT_NE(read_text(out / "index.html").find(fmt::format("baseline:x.png: {}", k.inputs[1].content.sha256.text())),
            std::string::npos);
}

// Review records written for the case of one run validate against it, and
// fail against the case of another run; a stale human decision is refused.
TEST_F(RunBundle, ReviewRecordsBindToTheCaseOfTheirRun) {
  // The captures differ by 2 in red, so the two runs measure different pairs and get different
  // cases.
  testing::write_bytes(b / "x.png", testing::solid_png(8, 8, {128, 128, 128, 255}));
  testing::write_bytes(c / "x.png", testing::solid_png(8, 8, {130, 128, 128, 255}));
  ASSERT_TRUE(testing::run_captured(b, c, out, testing::plain_config()).report);
  const fs::path b2 = t / "base2", c2 = t / "cap2", out2 = t / "out2";
  testing::write_bytes(b2 / "x.png", testing::solid_png(8, 8, {10, 20, 30, 255}));
  testing::write_bytes(c2 / "x.png", testing::solid_png(8, 8, {10, 20, 30, 255}));
  ASSERT_TRUE(testing::run_captured(b2, c2, out2, testing::plain_config()).report);

  const EvidenceCase mine = Document::read(out / kEvidenceFile).value().artifact.case_;
  const EvidenceCase other = Document::read(out2 / kEvidenceFile).value().artifact.case_;
  // With false, the records are bound to mine without adding a fact, so mine's case_id stays
  // valid.
  const auto w = evidence::testing::workflow(mine, false);
  const EvidenceCase filled = w.filled();

  // Against their own case: the case document with its review records reads,
  // the receipt reads as its own document, and the next run accepts the case.
  write_text(out / kEvidenceFile, Document::of_case(filled).to_pretty());
  auto doc = Document::read(out / kEvidenceFile);
  ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
  EXPECT_EQ(doc->artifact.case_, filled);
  write_text(out / "receipt.json", Document::of(w.receipt).to_pretty());
  auto receipt = Document::read(out / "receipt.json");
  ASSERT_TRUE(receipt.has_value()) << receipt.error().to_string();
  // The receipt's binding validates against the filled case, and the rerun on the same pair
  // accepts the case that carries the records.
  EXPECT_TRUE(w.receipt.binding.validate_for(filled));
  auto again = testing::run_captured(b, c, out, testing::plain_config());
  ASSERT_TRUE(again.report) << again.report.error().to_string();

  // Against the other run's case: each record fails with its binding message.
  EvidenceCase foreign = other;
  // Each record checked against the other run's case fails with its own binding message; the
  // action is checked against the bare case_id.
  foreign.requests = {w.request};
  evidence::testing::expect_rule(w.request.validate_for(foreign), "request refers to a stale or different case");
  evidence::testing::expect_rule(w.human.validate_for(foreign), "stale review case");
  evidence::testing::expect_rule(w.receipt.binding.validate_for(foreign), "stale review case");
  evidence::testing::expect_rule(w.action.validate_for(foreign.case_id), "stale expected_case_id");
  foreign.requests.clear();
  foreign.proposals = {w.proposal};
  // A proposal with no request in the same case fails case validation.
  evidence::testing::expect_rule(foreign.validate(), "proposal has no matching request");
  // Written into the other run's case, they stop that run.
  EvidenceCase polluted = other;
  // When records from one case are copied into another, the request check is reported before the
  // human decision check: only after requests and proposals are cleared does "stale review case"
  // show.
  polluted.requests = filled.requests;
  polluted.proposals = filled.proposals;
  polluted.human_decisions = filled.human_decisions;
  write_text(out2 / kEvidenceFile, Document::of_case(polluted).to_pretty());
  auto refused = testing::run_captured(b2, c2, out2, testing::plain_config());
  ASSERT_FALSE(refused.report);
  // The run wraps the evidence error in "invalid configuration: ", while Document::read reports it
  // bare.
  EXPECT_EQ(refused.report.error().to_string(),
            "invalid configuration: invalid evidence: request refers to a stale or different case");
  polluted.requests.clear();
  polluted.proposals.clear();
  write_text(out2 / kEvidenceFile, Document::of_case(polluted).to_pretty());
  refused = testing::run_captured(b2, c2, out2, testing::plain_config());
  ASSERT_FALSE(refused.report);
  EXPECT_EQ(refused.report.error().to_string(), "invalid configuration: invalid evidence: stale review case");

  // A human decision edited after it was made is stale, in its own case too.
  EvidenceCase edited = Document::read(out / kEvidenceFile).value().artifact.case_;
  auto stale = evidence::testing::workflow(edited, false);
  // The note is edited after the helper built the decision, so reading the case refuses it, and so
  // does the next run.
  stale.human.note = "changed after the decision";
  write_text(out / kEvidenceFile, Document::of_case(stale.filled()).to_pretty());
  auto read = Document::read(out / kEvidenceFile);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().to_string(), "invalid evidence: stale human decision");
  refused = testing::run_captured(b, c, out, testing::plain_config());
  ASSERT_FALSE(refused.report);
  EXPECT_EQ(refused.report.error().to_string(), "invalid configuration: invalid evidence: stale human decision");
}

// A rerun of the same pair writes other report bytes (generation time,
// measured durations, input folders) with the same report identity: the case
// stays with its review records and its report digest brought up to date,
// and the recorded decisions stay. A changed capture rebuilds the case and
// resets them.
TEST_F(RunBundle, ReviewRecordsSurviveARerunThatChangesNothing) {
  const auto base = testing::solid_png(8, 8, {128, 128, 128, 255});
  const auto capture = testing::solid_png(8, 8, {130, 128, 128, 255});
  testing::write_bytes(b / "x.png", base);
  testing::write_bytes(c / "x.png", capture);
  // A default RunConfig records diagnostics with durations, so report bytes can vary between runs
  // of the same pair.
  const config::RunConfig config;  // with the diagnostics and their durations
  ASSERT_TRUE(testing::run_captured(b, c, out, config).report);

  const EvidenceCase mine = Document::read(out / kEvidenceFile).value().artifact.case_;
  const EvidenceCase filled = evidence::testing::workflow(mine, false).filled();
  // Guards that all three kinds of record are present, so keeping them is actually shown.
  ASSERT_FALSE(filled.requests.empty() || filled.proposals.empty() || filled.human_decisions.empty());
  write_text(out / kEvidenceFile, Document::of_case(filled).to_pretty());
  ASSERT_TRUE(Document::read(out / kEvidenceFile).has_value());
  // The decisions text is arbitrary JSON; it must survive byte for byte.
  const std::string decisions = "[{\"decision\":\"accept\"}]\n";
  write_text(out / kDecisionsFile, decisions);

  // The same pair again, then the same pair from other folders (so that the
  // report's bytes surely differ while its identity does not).
  const fs::path b2 = t / "base2", c2 = t / "cap2";
  testing::write_bytes(b2 / "x.png", base);
  testing::write_bytes(c2 / "x.png", capture);
  std::string previous_report = read_text(out / kReportFile);
  // Only the run from other folders is asserted to change the report bytes; a rerun from the same
  // folders may or may not.
  for (const auto& [bd, cd] : {std::pair{b, c}, std::pair{b2, c2}}) {
    SCOPED_TRACE(bd.string());
    auto again = testing::run_captured(bd, cd, out, config);
    ASSERT_TRUE(again.report) << again.report.error().to_string();
    const std::string report_bytes = read_text(out / kReportFile);
    if (bd == b2) {
      ASSERT_NE(report_bytes, previous_report);
    }
    previous_report = report_bytes;
    auto kept = Document::read(out / kEvidenceFile);
    ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
    const EvidenceCase& k = kept->artifact.case_;
    EXPECT_TRUE(k.validate());
    EXPECT_EQ(k.case_id, mine.case_id);
    EXPECT_EQ(k.measurement.report.sha256, Digest::of_bytes(std::string_view(report_bytes)));
    EvidenceCase expected = filled;
    // The only difference allowed from the filled case is the report reference; comparing pretty
    // text checks every field at once.
    expected.measurement.report = k.measurement.report;
    EXPECT_EQ(Document::of_case(k).to_pretty(), Document::of_case(expected).to_pretty());
    EXPECT_EQ(read_text(out / kDecisionsFile), decisions);
    // The page's summary shows the kept human decision.
    EXPECT_NE(read_text(out / "index.html").find("Looks intended."), std::string::npos);
  }

  // One pixel of the capture changed: another report identity, a new case.
  testing::write_bytes(c / "x.png", testing::png_bytes(8, 8, [](uint32_t x, uint32_t y) {
                        return x == 3 && y == 5 ? testing::Rgba{131, 128, 128, 255} : testing::Rgba{130, 128, 128, 255};
                      }));
  auto changed = testing::run_captured(b, c, out, config);
  ASSERT_TRUE(changed.report) << changed.report.error().to_string();
  auto rebuilt = Document::read(out / kEvidenceFile);
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().to_string();
  const EvidenceCase& n = rebuilt->artifact.case_;
  EXPECT_NE(n.case_id, mine.case_id);
  EXPECT_NE(n.measurement.semantic_sha256, mine.measurement.semantic_sha256);
  EXPECT_TRUE(n.requests.empty() && n.proposals.empty() && n.human_decisions.empty() && n.next_actions.empty());
  EXPECT_EQ(read_text(out / kDecisionsFile), "[]\n");
}

// Texts of review records reach the page's summary escaped.
TEST_F(RunBundle, HostileReviewTextsAreEscapedOnThePage) {
  testing::write_bytes(b / "x.png", testing::solid_png(4, 4, {1, 2, 3, 255}));
  testing::write_bytes(c / "x.png", testing::solid_png(4, 4, {1, 2, 3, 255}));
  auto r = testing::run_captured(b, c, out, testing::plain_config());
  ASSERT_TRUE(r.report);
  const EvidenceCase k = Document::read(out / kEvidenceFile).value().artifact.case_;
  auto w = evidence::testing::workflow(k, false);
  const std::string hostile = "</script><script>alert('x')</script><img src=x onerror=\"y\">&amp;";
  w.human.note = hostile;
  w.proposal.response.note = hostile;
  // The constraint is raised and restamp is called after the edits, so the filled case still
  // validates, as the next assertion requires.
  w.request.constraints.max_reason_chars = 200;
  w.restamp();
  const EvidenceCase filled = w.filled();
  ASSERT_TRUE(filled.validate()) << filled.validate().error().to_string();
  // The case is round-tripped through compact JSON into a json::Value, the form build_html takes
  // for its evidence.
  auto value = json::parse(json::to_compact(filled));
  ASSERT_TRUE(value.has_value());
  auto page = html::build_html(*r.report, &*value);
  ASSERT_TRUE(page.has_value()) << page.error().to_string();
  EXPECT_EQ(page->find("<script>alert"), std::string::npos);
  EXPECT_EQ(page->find("onerror=\""), std::string::npos);
  // JSON escaping runs first, so each quote in the note appears as \" and then as \&quot; on the
  // page; "&amp;" becomes "&amp;amp;".
  const std::string escaped =
      "&lt;/script&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&lt;img src=x onerror=\\&quot;y\\&quot;&gt;"
      "&amp;amp;";
  // Once in the proposals, once in the human decisions.
  const size_t first = page->find(escaped);
  ASSERT_NE(first, std::string::npos);
  // The second search starts past the first match, so two separate occurrences are required.
  EXPECT_NE(page->find(escaped, first + 1), std::string::npos);
  // The proposal list as a whole also appears only in escaped form.
  EXPECT_NE(page->find(html::escape(proposal_list(filled))), std::string::npos);
}

TEST_F(RunBundle, PageFailureLeavesTheBundleStage) {
  const auto grey = testing::solid_png(4, 4, {1, 2, 3, 255});
  testing::write_bytes(b / "x.png", grey);
  testing::write_bytes(c / "x.png", grey);
  ASSERT_TRUE(testing::run_captured(b, c, out, testing::plain_config()).report);
  // A directory where the page's pixel data goes makes the page fail.
  fs::remove(out / "report-pixels.js");
  // A directory with a child now sits where the pixel data file goes, so writing the page fails.
  fs::create_directories(out / "report-pixels.js/blocked");
  auto r = testing::run_captured(b, c, out, testing::plain_config());
  ASSERT_FALSE(r.report);
  // The marker still reads the bundle stage and the evidence still reads, so the bundle is written
  // before the page.
  EXPECT_EQ(read_text(out / ".quorvex-run"), "quorvex report bundle\n");
  EXPECT_TRUE(Document::read(out / kEvidenceFile).has_value());
}

}  // namespace
}  // namespace quorvex::render::bundle

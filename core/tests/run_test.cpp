// The compare run end to end on small generated captures: statuses, errors,
// warnings and capture-validity reasons of the entries, the files of the
// output directory, the marker, reruns, refusals and standard-error warnings.
#include <algorithm>
#include <filesystem>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "evidence_quality/evidence_quality.hpp"
#include "evidence_quality/field.hpp"
#include "evidence_quality/maps.hpp"
#include "batch/native.hpp"
#include "image/codec.hpp"
#include "localized.hpp"
#include "run_support.hpp"

namespace {

namespace fs = std::filesystem;
using quorvex::config::RunConfig;
using quorvex::meta::Validity;
using quorvex::report::Entry;
using quorvex::report::Report;
using quorvex::report::Status;
using namespace quorvex::testing;

// The expected validity reasons when neither side has a metadata file. Both sides point to the
// same sidecar option, so the two texts differ only in their first word.
constexpr const char* kNoMetaBaseline = "baseline metadata is absent or empty; supply --meta-name quorvex-meta.json with a sidecar";
constexpr const char* kNoMetaCapture = "capture metadata is absent or empty; supply --meta-name quorvex-meta.json with a sidecar";

// Builds the warning for one side and one provenance key. For example, ("baseline", "source_head")
// gives "baseline source_head provenance is absent; supply source_head in --meta-name
// quorvex-meta.json (cost-card.json ...)".
std::string provenance_absent(const std::string& side, const std::string& key) {
  return side + " " + key + " provenance is absent; supply " + key +
         " in --meta-name quorvex-meta.json (cost-card.json with binary.sha and build.commit)";
}

// The four warnings a pair gets when neither side records provenance, in the order the tests
// expect: baseline before capture and, within a side, binary_sha256 before source_head.
const std::vector<std::string> kFourProvenance = {
    provenance_absent("baseline", "binary_sha256"), provenance_absent("baseline", "source_head"),
    provenance_absent("capture", "binary_sha256"), provenance_absent("capture", "source_head")};

// Finds an entry by name. On a miss it records a non-fatal failure and returns a
// default-constructed static Entry, so the caller's later field checks still run and fail instead
// of dereferencing the end iterator.
const Entry& entry(const Report& r, std::string_view name) {
  auto it = std::find_if(r.entries.begin(), r.entries.end(), [&](const Entry& e) { return e.name == name; });
  if (it == r.entries.end()) {
    ADD_FAILURE() << "no entry " << name;
    static const Entry none;
    return none;
  }
  return *it;
}

// Entry names in report order, so a test can check both which pairs exist and the order the run
// sorts them in.
std::vector<std::string> names(const Report& r) {
  std::vector<std::string> out;
  for (const auto& e : r.entries) out.push_back(e.name);
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A striped capture that differs clearly from a flat grey baseline.
std::vector<uint8_t> striped(uint32_t w, uint32_t h) {
  // Odd columns are red and even columns blue. Against a grey baseline both colours differ
  // strongly in luminance and from each other, so the pair's error is clearly above zero.
  return png_bytes(w, h, [](uint32_t x, uint32_t) { return x % 2 ? Rgba{250, 20, 20, 255} : Rgba{20, 20, 250, 255}; });
}

// Identity mode admits no tolerance: threshold 0 on the max.
RunConfig identity_config() {
  // Starts from the configuration without diagnostics, so identity tests see only identity rules.
  // Threshold 0 with the Max metric fails a pair on a single differing pixel.
  RunConfig c = plain_config();
  c.identity = true;
  c.threshold = 0;
  c.metric = quorvex::report::Metric::Max;
  return c;
}

class Run : public RunDirs {
 protected:
  // Runs the fixture's base and cap folders into out and expects success, printing the run's error
  // text only when it failed. The captured standard error goes to *err when the caller asks for
  // it.
  Report run_ok(const RunConfig& config, std::string* err = nullptr) {
    auto r = run_captured(b, c, out, config);
    EXPECT_TRUE(r.report) << (r.report ? "" : r.report.error().to_string());
    if (err) *err = r.err;
    // An empty Report on failure lets the test continue; its later entry lookups then report each
    // missing name.
    return r.report ? *r.report : Report{};
  }
};

// The two sides are decoded side by side; when both fail, the capture's failure
// is the one recorded, as when the capture is decoded first.
TEST_F(Run, BothSidesFailingToDecodeRecordTheCapturesFailure) {
  // The two texts differ, so the recorded error can be told apart by path: the checks below find
  // the capture path in it and no baseline path.
  write_text(b / "twice.png", "not a png either");
  write_text(c / "twice.png", "not a png");
  const Report r = run_ok(plain_config());
  const Entry& twice = entry(r, "twice.png");
  EXPECT_EQ(twice.status, Status::Error);
  ASSERT_TRUE(twice.error);
  EXPECT_TRUE(twice.error->starts_with("failed to decode image ../cap/twice.png: ")) << *twice.error;
  EXPECT_EQ(twice.error->find("../base/"), std::string::npos) << *twice.error;
  // With decoding failed on both sides, neither side's properties nor the sample exclusions are
  // recorded.
  EXPECT_FALSE(twice.properties);
  EXPECT_FALSE(twice.baseline_properties);
  EXPECT_FALSE(twice.sample_exclusions);
}

// Names of 250 to 255 bytes: their per-image sidecar and ID sidecar names are
// too long to exist, so those are absent; the longest ones keep their images in
// a shortened folder of their own.
TEST_F(Run, CaptureNamesUpToTheLongestFileNameAreCompared) {
  const auto grey = solid_png(16, 16, {128, 128, 128, 255});
  // The same provenance on both sides keeps provenance warnings out of these entries, so the loop
  // tests only the length of the names.
  write_text(b / "quorvex-meta.json", R"({"binary_sha256":"b1","source_head":"h1"})");
  write_text(c / "quorvex-meta.json", R"({"binary_sha256":"b1","source_head":"h1"})");
  std::vector<std::string> long_names;
  for (size_t bytes : {250u, 253u, 254u, 255u}) {
    // bytes - 4 'n' characters plus ".png" make a name of exactly that many bytes; for example,
    // 250 gives 246 n's and ".png".
    long_names.push_back(std::string(bytes - 4, 'n') + ".png");
    both(long_names.back(), grey, grey);
  }
  // Two 255-byte names that differ only after the part their folder keeps.
  long_names.push_back(std::string(250, 'n') + "x.png");
  // 250 n's plus "x.png" is 255 bytes, as is the 255-byte name above (251 n's plus ".png"). The
  // two first differ at byte 251, so a shortened folder that kept only a common prefix would
  // collide.
  both(long_names.back(), grey, grey);
  const Report r = run_ok(plain_config());
  std::set<std::string> folders;
  for (const std::string& name : long_names) {
    const Entry& e = entry(r, name);
    EXPECT_EQ(e.status, Status::Pass) << name.size() << ": " << e.error.value_or("");
    EXPECT_FALSE(e.error) << *e.error;
    ASSERT_TRUE(e.paths.capture && e.paths.heatmap) << name.size();
    // The capture copy and the heat map sit in the same per-entry folder, and the next checks
    // inspect that folder's name.
    const fs::path folder = fs::path(*e.paths.capture).parent_path();
    EXPECT_EQ(fs::path(*e.paths.heatmap).parent_path(), folder);
    EXPECT_TRUE(fs::is_regular_file(out / *e.paths.capture)) << *e.paths.capture;
    // The folder is the name plus ".d" only while that fits in one file name. A 253-byte name
    // gives 255 bytes and a 254-byte name would give 256, so the 254- and 255-byte names take a
    // shortened folder.
    EXPECT_EQ(folder.filename() == fs::path(name + ".d"), name.size() <= 253) << folder;
    folders.insert(folder.string());
  }
  // Five names and five distinct folders: the shortened folders did not collide.
  EXPECT_EQ(folders.size(), long_names.size());
}

// Covers each way a name can appear: in both folders, only in the capture (new), only in the
// baseline (missing), undecodable on one side, and as names that differ only in case.
TEST_F(Run, DirectoryModeStatusesAndOutputs) {
  const auto grey = solid_png(16, 16, {128, 128, 128, 255});
  both("same.png", grey, grey);
  both("diff.png", grey, striped(16, 16));
  write_bytes(c / "new.png", grey);
  write_bytes(b / "gone.png", grey);
  write_bytes(b / "broken.png", grey);
  write_text(c / "broken.png", "not a png");
  write_text(b / "unbased.png", "not a png");
  write_bytes(c / "unbased.png", grey);
  both("Upper.PNG", grey, grey);
  write_bytes(b / "A.png", grey);
  write_bytes(c / "a.png", grey);

  std::string err;
  const Report r = run_ok(plain_config(), &err);
  // No warning is expected. Diagnostics are off and several names exist in both folders, so the
  // "nothing compared" warning does not apply.
  EXPECT_EQ(err, "");
  // Names sort by bytes, so upper-case names ("A.png", "Upper.PNG") come before lower-case ones,
  // and A.png and a.png stay two entries.
  EXPECT_EQ(names(r), (std::vector<std::string>{"A.png", "Upper.PNG", "a.png", "broken.png", "diff.png", "gone.png",
                                                "new.png", "same.png", "unbased.png"}));
  EXPECT_EQ(r.schema, "quorvex-report.v2");
  ASSERT_TRUE(r.report_id);
  EXPECT_TRUE(r.report_id->starts_with("sha256:"));
  // Input folders are recorded relative to the output directory. out and base are siblings below
  // the temporary directory, hence "../base".
  EXPECT_EQ(r.baseline_dir, "../base");
  EXPECT_EQ(r.capture_dir, "../cap");
  // Nine entries. Pass: same and Upper. Fail: diff. New: new and a. Missing: gone and A. Error:
  // broken and unbased.
  EXPECT_EQ(r.totals.total, 9u);
  EXPECT_EQ(r.totals.pass, 2u);
  EXPECT_EQ(r.totals.fail, 1u);
  EXPECT_EQ(r.totals.new_, 2u);
  EXPECT_EQ(r.totals.missing, 2u);
  EXPECT_EQ(r.totals.error, 2u);

  const Entry& same = entry(r, "same.png");
  EXPECT_EQ(same.status, Status::Pass);
  EXPECT_EQ(same.value, 0.0);
  // Both bit identity and file-byte identity hold, because the two files are the same encoded
  // bytes.
  EXPECT_EQ(same.bit_identical, true);
  EXPECT_EQ(same.file_bytes_identical, true);
  EXPECT_EQ(same.sample_exclusions, std::vector<std::string>{});
  // Each entry's images live in its own "<name>.d" folder below images, with fixed baseline,
  // capture and heatmap file names.
  EXPECT_EQ(same.paths.baseline, "images/same.png.d/baseline.png");
  EXPECT_EQ(same.paths.capture, "images/same.png.d/capture.png");
  EXPECT_EQ(same.paths.heatmap, "images/same.png.d/heatmap.png");
  for (const char* f : {"baseline.png", "capture.png", "heatmap.png"})
    EXPECT_TRUE(fs::is_regular_file(out / "images/same.png.d" / f)) << f;
  // This test writes no metadata files, so every compared pair carries the four provenance
  // warnings.
  EXPECT_EQ(same.warnings, kFourProvenance);
  EXPECT_EQ(same.capture_validity.status, Validity::Unknown);
  // The reasons list the two absent-metadata texts first, then the same four provenance texts as
  // the warnings, and the status stays Unknown rather than Invalid.
  std::vector<std::string> reasons = {kNoMetaBaseline, kNoMetaCapture};
  reasons.insert(reasons.end(), kFourProvenance.begin(), kFourProvenance.end());
  EXPECT_EQ(same.capture_validity.reasons, reasons);
  ASSERT_TRUE(same.field_evidence);
  // With diagnostics off, the field record holds only empty defaults: unclassified, no IDs, no
  // maps or noise, and the whole frame without a mask.
  EXPECT_EQ(quorvex::json::write_compact(quorvex::json::to_value(*same.field_evidence)),
            R"({"class":"unclassified","ids_measured":0,"maps":null,"noise":null,"per_id":[],"provenance":[],"scope":"whole_frame_unmasked"})");

  const Entry& diff = entry(r, "diff.png");
  EXPECT_EQ(diff.status, Status::Fail);
  ASSERT_TRUE(diff.value);
  EXPECT_GT(*diff.value, 0.01);
  EXPECT_EQ(diff.bit_identical, false);
  EXPECT_EQ(diff.file_bytes_identical, false);
  EXPECT_FALSE(diff.hotspots.empty());
  EXPECT_FALSE(diff.changed_pixel_runs.empty());
  // A failing pair records its hotspots and its runs of changed pixels; pixel_exclusions is
  // present even without a mask.
  EXPECT_TRUE(diff.pixel_exclusions.has_value());

  const Entry& fresh = entry(r, "new.png");
  EXPECT_EQ(fresh.status, Status::New);
  EXPECT_TRUE(fresh.properties);
  // A new capture is decoded for its properties but has no counterpart, so it has no identity
  // flag, no value and no baseline copy.
  EXPECT_FALSE(fresh.bit_identical);
  EXPECT_FALSE(fresh.value);
  EXPECT_EQ(fresh.paths.capture, "images/new.png.d/capture.png");
  EXPECT_FALSE(fresh.paths.baseline);
  // An incomplete pairing makes the capture Invalid with one reason naming the status, and the
  // provenance warnings of paired entries are absent.
  EXPECT_EQ(fresh.capture_validity.status, Validity::Invalid);
  EXPECT_EQ(fresh.capture_validity.reasons, std::vector<std::string>{"incomplete pairing: New"});
  EXPECT_EQ(fresh.warnings, std::vector<std::string>{});
  EXPECT_FALSE(fresh.field_evidence);

  const Entry& gone = entry(r, "gone.png");
  EXPECT_EQ(gone.status, Status::Missing);
  EXPECT_FALSE(gone.properties);
  EXPECT_EQ(gone.capture_validity.reasons, std::vector<std::string>{"incomplete pairing: Missing"});

  // A capture that fails to decode: digests and copies recorded, no properties.
  const Entry& broken = entry(r, "broken.png");
  // The capture fails to decode, and the error names it by its path relative to the output
  // directory.
  EXPECT_EQ(broken.status, Status::Error);
  ASSERT_TRUE(broken.error);
  EXPECT_TRUE(broken.error->starts_with("failed to decode image ../cap/broken.png: ")) << *broken.error;
  EXPECT_FALSE(broken.properties);
  EXPECT_FALSE(broken.sample_exclusions);
  EXPECT_FALSE(broken.bit_identical);
  // Digests come from the bytes read, so both exist even though the capture is not an image. The
  // bytes differ, so file_bytes_identical is false.
  EXPECT_TRUE(broken.baseline_sha256 && broken.capture_sha256);
  EXPECT_EQ(broken.file_bytes_identical, false);
  EXPECT_EQ(broken.paths.capture, "images/broken.png.d/capture.png");
  EXPECT_EQ(broken.capture_validity.status, Validity::Invalid);
  // The decode error becomes the first validity reason of the capture.
  EXPECT_EQ(broken.capture_validity.reasons.front(), *broken.error);

  // A baseline that fails to decode: the capture's properties are kept.
  const Entry& unbased = entry(r, "unbased.png");
  // Here only the baseline fails. The capture still decoded, so its properties remain while the
  // baseline's are absent, and both originals are still copied.
  EXPECT_EQ(unbased.status, Status::Error);
  EXPECT_TRUE(unbased.error->starts_with("failed to decode image ../base/unbased.png: ")) << *unbased.error;
  EXPECT_TRUE(unbased.properties);
  EXPECT_FALSE(unbased.baseline_properties);
  EXPECT_FALSE(unbased.sample_exclusions);
  EXPECT_FALSE(unbased.bit_identical);
  EXPECT_EQ(unbased.paths.baseline, "images/unbased.png.d/baseline.png");
  EXPECT_EQ(unbased.paths.capture, "images/unbased.png.d/capture.png");
  EXPECT_EQ(unbased.capture_validity.reasons.front(), *unbased.error);

  // Upper-case extensions are copied in lower case; names differing in case do not pair.
  EXPECT_EQ(entry(r, "Upper.PNG").paths.capture, "images/Upper.PNG.d/capture.png");
  EXPECT_EQ(entry(r, "A.png").status, Status::Missing);
  EXPECT_EQ(entry(r, "a.png").status, Status::New);

  // A finished run leaves this marker text. Runs that stop after creating the directory leave
  // "incomplete quorvex run\n" instead, as RunFailuresAndWhatTheyLeave expects.
  EXPECT_EQ(read_text(out / ".quorvex-run"), "complete quorvex run\n");
  // A first run starts an empty decisions list and a decisions script that sets the global value
  // to null.
  EXPECT_EQ(read_text(out / "decisions.json"), "[]\n");
  EXPECT_EQ(read_text(out / "quorvex-decisions.v1.js"), "window.__quorvexDecisions=null;\n");
  EXPECT_TRUE(fs::is_directory(out / "assets"));
  EXPECT_TRUE(fs::is_regular_file(out / "index.html"));
  EXPECT_TRUE(fs::is_regular_file(out / "report-pixels.js"));
  const std::string written = read_text(out / "quorvex-report.v1.json");
  // The written report must read back as a Report with the same ID, and the reports index must
  // mention that ID.
  auto reread = Report::deserialize(written);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->report_id, r.report_id);
  EXPECT_EQ(read_text(out / "reports/index.jsonl").find(*r.report_id) != std::string::npos, true);
}

// one.png has a real baseline file and a linked capture; two.png has links on both sides. Every
// link points to the same file outside both folders.
TEST_F(Run, UnreadableSides) {
  const auto grey = solid_png(8, 8, {90, 90, 90, 255});
  write_bytes(b / "one.png", grey);
  write_bytes(t / "elsewhere.png", grey);
  fs::create_symlink(t / "elsewhere.png", c / "one.png");
  fs::create_symlink(t / "elsewhere.png", b / "two.png");
  fs::create_symlink(t / "elsewhere.png", c / "two.png");

  const Report r = run_ok(plain_config());
  const Entry& one = entry(r, "one.png");
  EXPECT_EQ(one.status, Status::Error);
  // Only the capture side is refused. The real baseline is still hashed and copied, and the
  // refusal becomes the only validity reason.
  EXPECT_EQ(one.error, "capture: symlinks are not followed");
  EXPECT_TRUE(one.baseline_sha256);
  EXPECT_EQ(one.paths.baseline, "images/one.png.d/baseline.png");
  EXPECT_EQ(one.capture_validity.reasons, std::vector<std::string>{"capture: symlinks are not followed"});

  const Entry& two = entry(r, "two.png");
  // With both sides refused, the two messages are joined with "; " in baseline-then-capture order.
  // No baseline digest exists and no image folder is created for the entry.
  EXPECT_EQ(two.error, "baseline: symlinks are not followed; capture: symlinks are not followed");
  EXPECT_FALSE(two.baseline_sha256);
  EXPECT_FALSE(fs::exists(out / "images/two.png.d"));
}

// Pairs single files by path rather than folders, one run per case. The entry takes the capture's
// file name, and errors also make the capture Invalid.
TEST_F(Run, FileModePairs) {
  const auto grey = solid_png(8, 8, {90, 90, 90, 255});
  // One file-mode pair per case. error holds the exact expected text, empty when there is none,
  // and timing says whether the warning about differently named inputs is expected.
  struct Case {
    std::string what, base, cap;
    std::vector<uint8_t> base_bytes, cap_bytes;
    Status status;
    std::string error;  // prefix; empty: none
    bool timing;
  };
  // An EXR of the same flat grey, used only to give the format-mismatch case an HDR side.
  const auto exr = exr_bytes(8, 8, [](uint32_t, uint32_t) { return std::array<float, 3>{0.5f, 0.5f, 0.5f}; });
  const Case cases[] = {
      {"different names", "a/left.png", "z/right.png", grey, grey, Status::Pass, "", true},
      {"same names", "a/shot.png", "z/shot.png", grey, grey, Status::Pass, "", false},
      {"HDR against LDR", "a/shot.exr", "z/shot.png", exr, grey, Status::Error,
       "cannot compare an HDR image with an LDR image: baseline is HDR, capture is LDR", true},
      {"dimensions differ", "a/shot.png", "z/shot.png", solid_png(8, 6, {90, 90, 90, 255}), solid_png(4, 4, {90, 90, 90, 255}),
       Status::Error, "dimensions differ: capture is 4x4, baseline is 8x6", false},
  };
  // Each case writes into its own caseN folder, so no run meets another case's inputs or output.
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const fs::path dir = t / ("case" + std::to_string(n++));
    write_bytes(dir / k.base, k.base_bytes);
    write_bytes(dir / k.cap, k.cap_bytes);
    auto r = run_captured(dir / k.base, dir / k.cap, dir / "out", plain_config());
    ASSERT_TRUE(r.report) << r.report.error().to_string();
    ASSERT_EQ(r.report->entries.size(), 1u);
    const Entry& e = r.report->entries[0];
    // In file mode the entry takes the capture's file name, so the "different names" case produces
    // an entry named right.png.
    EXPECT_EQ(e.name, fs::path(k.cap).filename().string());
    EXPECT_EQ(e.status, k.status);
    EXPECT_EQ(e.error.value_or(""), k.error);
    // The timing warning follows the file names, not the outcome. The HDR case warns because
    // shot.exr and shot.png differ, while the dimensions case does not because both sides are
    // shot.png.
    EXPECT_EQ(contains(e.warnings,
                       "per-image timing pairing is unavailable for differently named file inputs; use same-named "
                       "directory entries for timing comparisons"),
              k.timing);
    // Any pair error is also a validity reason that makes the capture Invalid.
    if (!k.error.empty()) {
      EXPECT_EQ(e.capture_validity.status, Validity::Invalid);
      EXPECT_TRUE(contains(e.capture_validity.reasons, k.error));
    }
    // In file mode the recorded folders are the two file paths, relative to the output directory
    // dir/out, hence "../" plus the case's relative path.
    EXPECT_EQ(r.report->baseline_dir, "../" + k.base);
    EXPECT_EQ(r.report->capture_dir, "../" + k.cap);
  }
}

// Runs that fail as a whole. The cases check the exact error text and whether the output directory
// exists and which marker it holds.
TEST_F(Run, RunFailuresAndWhatTheyLeave) {
  const auto grey = solid_png(4, 4, {90, 90, 90, 255});
  write_bytes(t / "file.png", grey);
  write_bytes(b / "x.png", grey);
  // "[bad" is an unclosed bracket, which the run rejects as an invalid glob.
  RunConfig bad_ignore = plain_config();
  bad_ignore.ignore = {"[bad"};
  RunConfig arms = plain_config();
  // With require_valid_arms set, these inputs make the run refuse a verdict, and it fails without
  // creating its output directory.
  arms.meta.require_valid_arms = true;

  struct Case {
    std::string what;
    fs::path base, cap;
    RunConfig config;
    std::string error;
    std::optional<std::string> marker;  // none: the output directory is not created
  };
  // Missing inputs, the bad glob and the arm requirement fail before the output directory exists.
  // Mismatched input kinds and missing folders fail after it has been created and marked
  // incomplete.
  const Case cases[] = {
      {"capture missing beside a file", t / "file.png", t / "nothing.png", plain_config(),
       "invalid configuration: input does not exist: " + (t / "nothing.png").string(), std::nullopt},
      {"baseline missing beside a file", t / "nothing.png", t / "file.png", plain_config(),
       "invalid configuration: input does not exist: " + (t / "nothing.png").string(), std::nullopt},
      {"file against directory", t / "file.png", c, plain_config(),
       "invalid configuration: inputs must both be files or both be directories", "incomplete quorvex run\n"},
      {"directory against file", b, t / "file.png", plain_config(),
       "invalid configuration: inputs must both be files or both be directories", "incomplete quorvex run\n"},
      {"two missing directories", t / "nob", t / "noc", plain_config(), (t / "nob").string() + ": no such directory",
       "incomplete quorvex run\n"},
      {"bad ignore pattern", b, c, bad_ignore, "", std::nullopt},
      {"arm identity required", b, c, arms, "invalid_comparison: arm identity validation refused a verdict", std::nullopt},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const fs::path o = t / ("out" + std::to_string(n++));
    auto r = run_captured(k.base, k.cap, o, k.config);
    ASSERT_FALSE(r.report);
    // The glob error text carries parser detail after its prefix, so only the prefix is compared.
    if (k.error.empty())
      EXPECT_TRUE(r.report.error().to_string().starts_with("invalid configuration: invalid glob")) << r.report.error().to_string();
    else
      EXPECT_EQ(r.report.error().to_string(), k.error);
    if (k.marker)
      EXPECT_EQ(read_text(o / ".quorvex-run"), *k.marker);
    else
      EXPECT_FALSE(fs::exists(o));
  }
}

// A non-empty directory without a report file or marker is refused. Every entry and its contents
// stay as they were, including a file with the same name as the report page.
TEST_F(Run, GuardRefusalLeavesTheDirectoryUntouched) {
  both("x.png", solid_png(4, 4, {1, 2, 3, 255}), solid_png(4, 4, {1, 2, 3, 255}));
  write_text(out / "notes.txt", "mine");
  write_text(out / "index.html", "my page");
  fs::create_directories(out / "images");
  auto r = run_captured(b, c, out, plain_config());
  ASSERT_FALSE(r.report);
  EXPECT_EQ(r.report.error().to_string(),
            "the output directory " + out.string() +
                " is not empty and is not a previous quorvex output (no quorvex-report.v1.json or .quorvex-run); "
                "refusing to clear or overwrite it. Use an empty or new directory");
  EXPECT_EQ(entries(out), (std::set<std::string>{"images", "index.html", "notes.txt"}));
  EXPECT_EQ(read_text(out / "index.html"), "my page");

  // An output directory inside the baseline folder is refused as invalid configuration, and the
  // directory is not created.
  auto inside = run_captured(b, c, b / "out", plain_config());
  ASSERT_FALSE(inside.report);
  EXPECT_EQ(inside.report.error().to_string(), "invalid configuration: the output directory " + (b / "out").string() +
                                                   " must not be inside an input directory (" + b.string() + ")");
  EXPECT_FALSE(fs::exists(b / "out"));
}

// The first run turns out into a previous output, so the guard lets the second run clear it.
TEST_F(Run, RerunClearsThePreviousReportOnly) {
  both("x.png", solid_png(4, 4, {1, 2, 3, 255}), solid_png(4, 4, {1, 2, 3, 255}));
  run_ok(plain_config());
  // Without the first case the rerun cannot find it stale (which would reset
  // the decisions list whenever the report's second changes).
  fs::remove(out / "evidence.json");
  // The test plants user files and files the run itself owns before the rerun, to show which of
  // them survive it.
  write_text(out / "keep.txt", "mine");
  write_text(out / "decisions.json", "[1]\n");
  // These two files are missing from the expected listing below, so the rerun removes them.
  write_text(out / "quorvex-pipeline-choice.v1.json", "{}");
  write_text(out / "quorvex-decisions.v1.json", "{}");
  write_text(out / "quorvex-decisions.v1.js", "window.__quorvexDecisions={};\n");
  // A stale entry folder that the new report does not contain. After the rerun, only x.png.d
  // remains below images.
  write_text(out / "images/stale.png.d/heatmap.png", "old");
  write_text(out / "index.html", "old page");

  const Report r = run_ok(plain_config());
  // keep.txt and the existing decisions.json survive as written. The decisions script is rewritten
  // to null, the page is regenerated and evidence.json is written again.
  EXPECT_EQ(entries(out), (std::set<std::string>{".quorvex-run", "assets", "decisions.json", "evidence.json", "images",
                                                 "index.html", "keep.txt", "quorvex-decisions.v1.js",
                                                 "quorvex-report.v1.json", "report-pixels.js", "reports"}));
  EXPECT_EQ(entries(out / "images"), std::set<std::string>{"x.png.d"});
  EXPECT_EQ(read_text(out / "keep.txt"), "mine");
  EXPECT_EQ(read_text(out / "decisions.json"), "[1]\n");
  EXPECT_EQ(read_text(out / "quorvex-decisions.v1.js"), "window.__quorvexDecisions=null;\n");
  EXPECT_NE(read_text(out / "index.html"), "old page");
  const std::string index = read_text(out / "reports/index.jsonl");
  // The reports index gains one line per run, so two runs leave two lines.
  EXPECT_EQ(std::count(index.begin(), index.end(), '\n'), 2);
  EXPECT_EQ(read_text(out / ".quorvex-run"), "complete quorvex run\n");
  EXPECT_EQ(r.totals.pass, 1u);
}

// Each case checks the exact text the run writes to standard error and that the run still
// completes.
TEST_F(Run, StandardErrorWarnings) {
  const auto grey = solid_png(4, 4, {1, 2, 3, 255});
  // A region whose glob matches no image of the run, which triggers its own warning.
  RunConfig region = plain_config();
  quorvex::regions::RegionSpec spec;
  spec.name = "hdr only";
  spec.glob = "*.exr";
  spec.rect = {0, 0, 0.5, 0.5};
  region.region = {spec};
  RunConfig ignore_all = plain_config();
  ignore_all.ignore = {"*"};

  struct Case {
    std::string what;
    std::vector<std::string> base, cap;
    RunConfig config;
    std::string err;  // "{b}" stands for the baseline directory
  };
  // Every "nothing compared" warning shares this prefix and suffix; only the middle part names the
  // cause.
  const std::string nothing = "quorvex: warning: nothing compared: ";
  const std::string tail = "; empty comparisons are not evidence\n";
  // A run with images on both sides is silent. An empty baseline, no shared name and every name
  // ignored each give one "nothing compared" warning, and an unmatched region glob gives its own.
  const Case cases[] = {
      {"a measured run", {"x.png"}, {"x.png"}, plain_config(), ""},
      {"empty baseline", {}, {"x.png", "y.png"}, plain_config(),
       nothing + "the baseline directory {b} has no images, so every capture is new" + tail},
      {"no common image", {"x.png"}, {"y.png"}, plain_config(), nothing + "no image exists in both directories" + tail},
      {"everything ignored", {"x.png"}, {"x.png"}, ignore_all, nothing + "no image exists in both directories" + tail},
      {"unmatched region pattern", {"x.png"}, {"x.png"}, region,
       "quorvex: warning: region glob \"*.exr\" matches no image in this run\n"},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const fs::path dir = t / ("case" + std::to_string(n++));
    fs::create_directories(dir / "b");
    fs::create_directories(dir / "c");
    for (const auto& f : k.base) write_bytes(dir / "b" / f, grey);
    for (const auto& f : k.cap) write_bytes(dir / "c" / f, grey);
    auto r = run_captured(dir / "b", dir / "c", dir / "out", k.config);
    ASSERT_TRUE(r.report) << r.report.error().to_string();
    std::string expected = k.err;
    // Only the first "{b}" is replaced, which is enough because each expected text holds at most
    // one.
    if (auto at = expected.find("{b}"); at != std::string::npos) expected.replace(at, 3, (dir / "b").string());
    EXPECT_EQ(r.err, expected);
    // Warnings do not fail the run: each case still completes and writes the complete marker.
    EXPECT_EQ(read_text(dir / "out/.quorvex-run"), "complete quorvex run\n");
  }

  // Everything ignored: no entries, every name handed to the audit.
  fs::create_directories(t / "ib");
  fs::create_directories(t / "ic");
  write_bytes(t / "ib/x.png", grey);
  write_bytes(t / "ic/y.png", grey);
  // Each side holds a name the other lacks, and the "*" pattern excludes both. The audit lists
  // them as x.png then y.png.
  auto r = run_captured(t / "ib", t / "ic", t / "iout", ignore_all);
  ASSERT_TRUE(r.report);
  EXPECT_TRUE(r.report->entries.empty());
  ASSERT_TRUE(r.report->exclusion_audit);
  const std::string audit = quorvex::json::write_compact(quorvex::json::to_value(*r.report->exclusion_audit));
  EXPECT_NE(audit.find(R"("excluded_captures":["x.png","y.png"])"), std::string::npos) << audit;

  // Without warnings nothing reaches standard error.
  ::testing::internal::CaptureStderr();
  // Called directly with false as its last argument, the same ignore-all run is expected to
  // succeed while leaving standard error empty.
  auto quiet = quorvex::run::run_inner(t / "ib", t / "ic", t / "qout", ignore_all, false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(quiet);
}

// The mask covers the whole frame in neutralize mode, so neither the PNG pair nor the EXR pair has
// a pixel left to compare.
TEST_F(Run, NeutralizeWithEveryPixelMasked) {
  both("a.png", solid_png(8, 8, {10, 10, 10, 255}), striped(8, 8));
  const auto exr = [](float v) {
    return exr_bytes(8, 8, [v](uint32_t, uint32_t) { return std::array<float, 3>{v, v, v}; });
  };
  both("b.exr", exr(0.2f), exr(0.9f));
  RunConfig config = plain_config();
  config.mask_mode = quorvex::compare::MaskMode::neutralize;
  quorvex::regions::MaskSpec all;
  // Rect fields are fractions of the image, so {0, 0, 1, 1} is the full frame.
  all.rect = quorvex::regions::Rect{0, 0, 1, 1};
  config.mask = {all};

  const Report r = run_ok(config);
  for (const char* name : {"a.png", "b.exr"}) {
    SCOPED_TRACE(name);
    const Entry& e = entry(r, name);
    EXPECT_EQ(e.status, Status::Error);
    EXPECT_EQ(e.error, "invalid configuration: every pixel is masked");
    // No metrics, value or heat map are recorded, but the decoded properties are kept.
    EXPECT_FALSE(e.metrics);
    EXPECT_FALSE(e.value);
    EXPECT_FALSE(e.paths.heatmap);
    EXPECT_TRUE(e.properties);
    EXPECT_EQ(e.capture_validity.status, Validity::Invalid);
  }
  // The HDR pair fails only after its comparison.
  EXPECT_TRUE(entry(r, "b.exr").hdr);
  EXPECT_FALSE(entry(r, "a.png").hdr);
}

// Identity mode across a same pair, a differing pair, a size mismatch, a NaN capture and an
// unpaired capture. The config flags show which settings the mode overrides.
TEST_F(Run, IdentityMode) {
  const auto grey = solid_png(8, 8, {90, 90, 90, 255});
  both("same.png", grey, grey);
  both("diff.png", grey, striped(8, 8));
  both("size.png", grey, solid_png(4, 4, {90, 90, 90, 255}));
  // A 4x4 black EXR whose pixel (1, 1) has a NaN red sample, paired with an all-black baseline.
  const auto nan_exr = exr_bytes(4, 4, [](uint32_t x, uint32_t y) {
    return x == 1 && y == 1 ? std::array<float, 3>{NAN, 0, 0} : std::array<float, 3>{0, 0, 0};
  });
  const auto zero_exr = exr_bytes(4, 4, [](uint32_t, uint32_t) { return std::array<float, 3>{0, 0, 0}; });
  both("nan.exr", zero_exr, nan_exr);
  write_bytes(c / "new.png", grey);
  RunConfig config = identity_config();
  // Both flags are turned off to show that identity mode ignores them: the report's config records
  // them as true.
  config.fail_on_nonfinite = false;
  config.fail_on_new = false;

  const Report r = run_ok(config);
  EXPECT_EQ(r.config.mode, quorvex::report::Mode::Identity);
  EXPECT_TRUE(r.config.fail_on_new);
  EXPECT_TRUE(r.config.fail_on_nonfinite);

  const Entry& same = entry(r, "same.png");
  EXPECT_EQ(same.status, Status::Pass);
  EXPECT_EQ(same.bit_identical, true);
  EXPECT_TRUE(same.metrics);

  const Entry& diff = entry(r, "diff.png");
  EXPECT_EQ(diff.status, Status::Fail);
  EXPECT_EQ(diff.bit_identical, false);
  EXPECT_TRUE(diff.metrics);

  // In identity mode a size mismatch is a Fail, not an Error. It records no metrics, and its first
  // validity reason is "native dimensions differ".
  const Entry& size = entry(r, "size.png");
  EXPECT_EQ(size.status, Status::Fail);
  EXPECT_FALSE(size.metrics);
  EXPECT_EQ(size.capture_validity.status, Validity::Invalid);
  EXPECT_EQ(size.capture_validity.reasons.front(), "native dimensions differ");

  // A float sample that is not a number ends the pair after the identity
  // check; identity mode makes it an error whatever fail_on_nonfinite says.
  const Entry& nan = entry(r, "nan.exr");
  EXPECT_EQ(nan.status, Status::Error);
  EXPECT_EQ(nan.error, "capture has non-finite samples (1 NaN, 0 infinite)");
  EXPECT_FALSE(nan.metrics);
  EXPECT_EQ(nan.bit_identical, false);
  // The non-finite text appears as the error itself and is not added again as a warning.
  EXPECT_FALSE(contains(nan.warnings, "capture has non-finite samples (1 NaN, 0 infinite)"));

  EXPECT_EQ(entry(r, "new.png").status, Status::New);
}

// Checks how fail_on_nonfinite decides the status of a pair whose capture holds NaN samples, while
// validity and metrics stay the same.
TEST_F(Run, NonFiniteHdrSamples) {
  // Repaired to 0, the capture's not-a-number samples equal the baseline's.
  const auto hole = [](float v) {
    return [v](uint32_t x, uint32_t y) {
      // hole(v) is a uniform 0.5 grey except at pixel (2, 3), whose red and blue samples are v.
      // hole(NAN) therefore holds two NaN samples, hence "2 NaN".
      return x == 2 && y == 3 ? std::array<float, 3>{v, 0, v} : std::array<float, 3>{0.5f, 0.5f, 0.5f};
    };
  };
  both("shot.exr", exr_bytes(4, 4, hole(0)), exr_bytes(4, 4, hole(NAN)));
  const std::string text = "capture has non-finite samples (2 NaN, 0 infinite)";

  // The capture is Invalid either way. The flag decides between an Error carrying the text and a
  // Pass carrying it as a warning, and metrics exist in both cases.
  for (bool fail_on : {true, false}) {
    SCOPED_TRACE(fail_on ? "fail_on_nonfinite on" : "fail_on_nonfinite off");
    RunConfig config = plain_config();
    config.fail_on_nonfinite = fail_on;
    const Report r = run_ok(config);
    const Entry& e = entry(r, "shot.exr");
    EXPECT_EQ(e.capture_validity.status, Validity::Invalid);
    EXPECT_TRUE(contains(e.capture_validity.reasons, text));
    EXPECT_EQ(contains(e.warnings, text), !fail_on);
    EXPECT_TRUE(e.metrics);
    if (fail_on) {
      EXPECT_EQ(e.status, Status::Error);
      EXPECT_EQ(e.error, text);
    } else {
      EXPECT_EQ(e.status, Status::Pass);
      EXPECT_FALSE(e.error);
    }
  }
}

// HDR pairs from OpenEXR and Radiance files, an HDR side that fails to decode, and a 16-bit PNG,
// each with the sample notes the run attaches.
TEST_F(Run, HdrPairsAndSampleNotes) {
  const auto exr = [](float v) {
    return exr_bytes(6, 6, [v](uint32_t, uint32_t) { return std::array<float, 3>{v, v, v}; });
  };
  both("scene.exr", exr(0.25f), exr(0.25f));
  // A flat Radiance file of one colour; both sides get the same text.
  const std::string hdr = solid_radiance(6, 6, {0.5f, 0.25f, 1.0f});
  write_text(b / "sky.hdr", hdr);
  write_text(c / "sky.hdr", hdr);
  // The baseline is not an EXR while the capture is, so the pair fails on the baseline side.
  write_text(b / "bad.exr", "not exr");
  write_bytes(c / "bad.exr", exr(0.1f));
  // A 16-bit PNG pair, to show the note about reducing samples to 8 bits.
  both("deep.png", solid_png16(6, 6, 40000), solid_png16(6, 6, 40000));

  const Report r = run_ok(plain_config());
  for (const char* name : {"scene.exr", "sky.hdr"}) {
    SCOPED_TRACE(name);
    const Entry& e = entry(r, name);
    EXPECT_EQ(e.status, Status::Pass);
    EXPECT_TRUE(e.hdr);
    EXPECT_EQ(e.bit_identical, true);
    // HDR entries get PNG display images, and the original file is copied beside them as
    // baseline.orig with the source extension.
    const std::string stem = std::string("images/") + name + ".d/";
    EXPECT_EQ(e.paths.baseline, stem + "baseline.png");
    EXPECT_EQ(e.paths.capture, stem + "capture.png");
    const std::string ext = fs::path(name).extension().string();
    EXPECT_TRUE(fs::is_regular_file(out / (stem + "baseline.orig" + ext)));
    EXPECT_TRUE(fs::is_regular_file(out / (stem + "capture.png")));
    // One note per side, capture first, stating that the 8-bit previews do not enter the HDR
    // comparison.
    EXPECT_EQ(e.sample_exclusions,
              (std::vector<std::string>{
                  "capture: HDR to SDR tone mapping and 8-bit quantization affect display previews only; HDR-FLIP "
                  "uses linear f32 RGB.",
                  "baseline: HDR to SDR tone mapping and 8-bit quantization affect display previews only; HDR-FLIP "
                  "uses linear f32 RGB."}));
  }
  // An HDR side that does not decode has its original copied and no display image.
  const Entry& bad = entry(r, "bad.exr");
  EXPECT_EQ(bad.status, Status::Error);
  // The undecodable baseline has its original copied but no display path. The capture, which
  // decoded, keeps its properties.
  EXPECT_FALSE(bad.paths.baseline);
  EXPECT_EQ(bad.paths.capture, "images/bad.exr.d/capture.png");
  EXPECT_TRUE(fs::is_regular_file(out / "images/bad.exr.d/baseline.orig.exr"));
  EXPECT_TRUE(bad.error->starts_with("failed to decode image ../base/bad.exr: ")) << *bad.error;
  EXPECT_TRUE(bad.properties);

  const Entry& deep = entry(r, "deep.png");
  EXPECT_EQ(deep.status, Status::Pass);
  EXPECT_EQ(deep.sample_exclusions,
            (std::vector<std::string>{
                "capture: 16-bit to 8-bit sample reduction for SDR-FLIP; native precision differences may be omitted.",
                "baseline: 16-bit to 8-bit sample reduction for SDR-FLIP; native precision differences may be "
                "omitted."}));
}

// Capture metadata through per-image sidecars: a shared capture ID, full provenance, an unreadable
// sidecar and the all-black and all-white checks, then the shared ID again in identity mode.
TEST_F(Run, CaptureRecordsAndSanityWarnings) {
  const auto grey = solid_png(4, 4, {90, 90, 90, 255});
  both("twin.png", grey, grey);
  // Both sides name the same capture_id, which the run reports as the same capture rather than a
  // repeat.
  write_text(b / "twin.quorvex-meta.json", R"({"capture_id": "shot-1"})");
  write_text(c / "twin.quorvex-meta.json", R"({"capture_id": "shot-1"})");
  both("full.png", grey, grey);
  // Every provenance and capture key differs between the sides. The ten recorded fields keep each
  // side's value; for example, "capture.timestamp" holds the capture's 12 as text.
  write_text(b / "full.quorvex-meta.json",
             R"({"binary_sha256": "b1", "source_head": "h1", "capture_id": "c1", "content_hash": "x1", "capture_timestamp": 11})");
  write_text(c / "full.quorvex-meta.json",
             R"({"binary_sha256": "b2", "source_head": "h2", "capture_id": "c2", "content_hash": "x2", "capture_timestamp": 12})");
  both("sidecar.png", grey, grey);
  // Only the capture has a sidecar, and its text is not valid JSON.
  write_text(c / "sidecar.quorvex-meta.json", "{not json");
  both("bw.png", solid_png(4, 4, {0, 0, 0, 255}), solid_png(4, 4, {255, 255, 255, 255}));

  RunConfig config = plain_config();
  // Threshold 1.0 keeps the black-against-white pair from failing, so only its warnings are under
  // test.
  config.threshold = 1.0;
  const Report r = run_ok(config);

  const Entry& twin = entry(r, "twin.png");
  EXPECT_TRUE(contains(twin.warnings, "same capture, not a repeat"));
  EXPECT_TRUE(contains(twin.capture_validity.reasons, "same capture, not a repeat"));
  EXPECT_EQ(twin.status, Status::Pass);

  const Entry& full = entry(r, "full.png");
  EXPECT_EQ(full.capture_provenance.size(), 10u);
  EXPECT_EQ(full.capture_provenance.at("baseline.binary_sha256"), "b1");
  EXPECT_EQ(full.capture_provenance.at("capture.timestamp"), "12");
  for (const auto& w : full.warnings) EXPECT_EQ(w.find("provenance is absent"), std::string::npos) << w;

  const Entry& sidecar = entry(r, "sidecar.png");
  EXPECT_EQ(sidecar.status, Status::Error);
  ASSERT_TRUE(sidecar.error);
  EXPECT_TRUE(sidecar.error->starts_with("capture sidecar: ")) << *sidecar.error;
  EXPECT_EQ(sidecar.capture_validity.status, Validity::Invalid);
  // The sidecar error appears exactly once among the validity reasons.
  EXPECT_EQ(std::count(sidecar.capture_validity.reasons.begin(), sidecar.capture_validity.reasons.end(),
                       *sidecar.error),
            1);

  const Entry& bw = entry(r, "bw.png");
  std::vector<std::string> sanity;
  for (const auto& w : bw.warnings)
    if (w.ends_with(" is all black") || w.ends_with(" is all white")) sanity.push_back(w);
  // The sanity warnings come capture first, then baseline.
  EXPECT_EQ(sanity, (std::vector<std::string>{"capture is all white", "baseline is all black"}));

  // In identity mode the same capture is an error with exactly that text.
  RunConfig identity = identity_config();
  // The same inputs in identity mode, written to a separate output directory.
  auto again = run_captured(b, c, t / "identity", identity);
  ASSERT_TRUE(again.report);
  const Entry& same = entry(*again.report, "twin.png");
  EXPECT_EQ(same.status, Status::Error);
  EXPECT_EQ(same.error, "same capture, not a repeat");
  EXPECT_EQ(same.capture_validity.status, Validity::Invalid);
}

// With absolute_paths set, errors and the recorded baseline folder keep the paths as given instead
// of making them relative to the output directory.
TEST_F(Run, RecordedPathsRelativeUnlessKeptAbsolute) {
  write_text(c / "x.png", "garbage");
  write_bytes(b / "x.png", solid_png(4, 4, {1, 2, 3, 255}));
  RunConfig config = plain_config();
  config.absolute_paths = true;
  const Report r = run_ok(config);
  const Entry& e = entry(r, "x.png");
  ASSERT_TRUE(e.error);
  EXPECT_TRUE(e.error->starts_with("failed to decode image " + (c / "x.png").string() + ": ")) << *e.error;
  EXPECT_EQ(r.baseline_dir, b.string());
}

// A small local change passes under a loose threshold and is flagged as a local change.
// hotspot_fail then fails the pair exactly when its peak error reaches the limit.
TEST_F(Run, HotspotFailAndLocalChange) {
  const auto grey = solid_png(32, 32, {128, 128, 128, 255});
  // A 6x6 red square from (10, 10) to (15, 15) in a 32x32 grey image, a change too local to fail
  // under threshold 1.0.
  const auto spot = png_bytes(32, 32, [](uint32_t x, uint32_t y) {
    return x >= 10 && x < 16 && y >= 10 && y < 16 ? Rgba{255, 0, 0, 255} : Rgba{128, 128, 128, 255};
  });
  both("spot.png", grey, spot);
  RunConfig config = plain_config();
  config.threshold = 1.0;
  const Report loose = run_ok(config);
  const Entry& plain = entry(loose, "spot.png");
  EXPECT_EQ(plain.status, Status::Pass);
  EXPECT_TRUE(plain.pass_with_local_change);
  ASSERT_TRUE(plain.metrics);
  // The pair's maximum error is read back and used below as the exact hotspot limit.
  const double peak = plain.metrics->max;

  // At the peak the rule fails the entry; just above it nothing changes.
  config.hotspot_fail = peak;
  // With the limit equal to the peak, the pair fails, as peak >= limit. The warning prints the
  // peak with four decimals and the limit in the report's number form.
  const Report at = run_ok(config);
  const Entry& hit = entry(at, "spot.png");
  EXPECT_EQ(hit.status, Status::Fail);
  EXPECT_FALSE(hit.pass_with_local_change);
  EXPECT_TRUE(contains(hit.warnings, fmt::format("hotspot_fail: local peak error {:.4f} reaches {}", peak,
                                                 quorvex::json::text::display_number(peak))));
  // The next double above the peak is the smallest limit the peak does not reach.
  config.hotspot_fail = std::nextafter(peak, 2.0);
  const Report above = run_ok(config);
  EXPECT_EQ(entry(above, "spot.png").status, Status::Pass);
  for (const auto& w : entry(above, "spot.png").warnings) EXPECT_FALSE(w.starts_with("hotspot_fail")) << w;
}

// Analyses that these runs cannot perform fail each paired entry with a stated error while the run
// as a whole succeeds.
TEST_F(Run, AnalysesThisBuildDoesNotContainFailThePair) {
  const auto grey = solid_png(8, 8, {90, 90, 90, 255});
  both("x.png", grey, grey);
  write_bytes(c / "new.png", grey);
  const auto exr = exr_bytes(8, 8, [](uint32_t, uint32_t) { return std::array<float, 3>{0.5f, 0.5f, 0.5f}; });
  both("h.exr", exr, exr);

  struct Case {
    std::string what;
    std::function<void(RunConfig&)> set;
    std::string png_error, exr_error;
  };
  // The error expected for both pairs when scope is required and no ID layer, mask or instance
  // dump is given.
  const std::string scope = "invalid configuration: render evidence requires scope: supply an ID layer, mask or generic instance dump";
  const Case cases[] = {
      {"repeat noise from missing captures",
       [&](RunConfig& k) {
         // Neither folder exists, so the PNG pair fails on reading the first one. The EXR pair
         // fails with the SDR-only repeat noise message instead.
         k.render_evidence.noise_from = {t / "r1", t / "r2"};
       },
       "reading " + (t / "r1").string() + ": No such file or directory",
       "invalid configuration: repeat noise currently requires SDR captures; HDR noise must retain native radiance"},
      {"scope required", [](RunConfig& k) { k.render_evidence.require_scope = true; }, scope, scope},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    RunConfig config = plain_config();
    k.set(config);
    const Report r = run_ok(config);
    EXPECT_EQ(entry(r, "x.png").status, Status::Error);
    EXPECT_EQ(entry(r, "x.png").error, k.png_error);
    EXPECT_FALSE(entry(r, "x.png").field_evidence);
    EXPECT_EQ(entry(r, "h.exr").error, k.exr_error);
    // The new capture has no pair, so these analysis errors leave its status New.
    EXPECT_EQ(entry(r, "new.png").status, Status::New);
  }

  // A mask satisfies the scope requirement.
  RunConfig masked = plain_config();
  masked.render_evidence.require_scope = true;
  quorvex::regions::MaskSpec corner;
  // A corner mask a quarter wide and a quarter tall meets the scope requirement, and the field
  // record then reports "masked".
  corner.rect = quorvex::regions::Rect{0, 0, 0.25, 0.25};
  masked.mask = {corner};
  const Report r = run_ok(masked);
  ASSERT_TRUE(entry(r, "x.png").field_evidence);
  EXPECT_EQ(quorvex::json::to_value(*entry(r, "x.png").field_evidence).find("scope")->as_string(), "masked");
}

// Reads a file as text and copies its characters into bytes for the PNG decoder.
std::vector<uint8_t> file_bytes(const fs::path& path) {
  const std::string text = read_text(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

TEST_F(Run, HeatMapStripesMaskedPixelsAcrossBands) {
  // Wide enough that the heat map is drawn in several bands of rows (15 rows
  // each), the last one short; the mask, a quarter of the width by 90% of the
  // height, reaches into every band.
  const uint32_t w = 2100, h = 37;
  const auto grey = solid_png(w, h, {128, 128, 128, 255});
  // The capture's colour varies with x and y, so the heat map has varied values that the stripe
  // colours must replace.
  const auto wavy = png_bytes(w, h, [](uint32_t x, uint32_t y) {
    return Rgba{uint8_t((x * 7 + y * 3) % 256), uint8_t((x + y * 11) % 256), 90, 255};
  });
  both("m.png", grey, wavy);
  const Report plain = run_ok(plain_config());
  const auto unmasked = quorvex::image::decode_png(file_bytes(out / "images/m.png.d/heatmap.png"), {});
  ASSERT_TRUE(unmasked);
  // The masked run reuses out, so the first run's output is removed before it.
  fs::remove_all(out);
  RunConfig masked = plain_config();
  quorvex::regions::MaskSpec corner;
  corner.rect = quorvex::regions::Rect{0, 0, 0.25, 0.9};
  masked.mask = {corner};
  const Report r = run_ok(masked);
  const auto heat = quorvex::image::decode_png(file_bytes(out / "images/m.png.d/heatmap.png"), {});
  ASSERT_TRUE(heat);
  ASSERT_EQ(heat->width, w);
  ASSERT_EQ(heat->height, h);
  const auto rgb = heat->bytes();
  const auto plain_rgb = unmasked->bytes();
  size_t striped_pixels = 0;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const size_t i = (size_t(y) * w + x) * 3;
      // The checked region reaches one pixel past the mask's edges: x up to 2100 / 4 + 1 = 526 and
      // y up to 37 * 9 / 10 + 1 = 34 in integer division.
      const bool in_mask = x <= w / 4 + 1 && y <= h * 9 / 10 + 1;
      // A striped pixel is grey: 150 where (x + y) % 8 is 0, 1 or 2, otherwise 96, which gives
      // diagonal stripes. Every other pixel must equal the unmasked heat map.
      if (in_mask && rgb[i] == rgb[i + 1] && rgb[i + 1] == rgb[i + 2] && rgb[i] == ((x + y) % 8 < 3 ? 150 : 96))
        ++striped_pixels;
      else
        ASSERT_TRUE(std::equal(rgb.begin() + i, rgb.begin() + i + 3, plain_rgb.begin() + i)) << x << "," << y;
    }
  // At least (525 - 2) * 32 = 16736 striped pixels, so the stripes span the mask's width over at
  // least 32 of its rows.
  EXPECT_GT(striped_pixels, size_t(w / 4 - 2) * 32);
}

TEST_F(Run, DocumentPathsGoThroughTheBoundedLoader) {
  // A valid, empty SVG document. Without the documents feature the pair fails, yet the capture is
  // still copied under its own extension.
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"></svg>)";
  write_text(b / "doc.svg", svg);
  write_text(c / "doc.svg", svg);
  const auto grey = solid_png(4, 4, {90, 90, 90, 255});
  // PNG bytes under an .svg name.
  both("raster.svg", grey, grey);
  const Report r = run_ok(plain_config());

  const Entry& doc = entry(r, "doc.svg");
  EXPECT_EQ(doc.status, Status::Error);
  EXPECT_EQ(doc.error, "feature_unavailable: requires feature documents");
  EXPECT_EQ(doc.paths.capture, "images/doc.svg.d/capture.svg");

  // Raster bytes under a document name load; native identity covers no document.
  const Entry& raster = entry(r, "raster.svg");
  EXPECT_EQ(raster.status, Status::Pass);
  // An image loaded through a document name does not count as bit identical, even though the file
  // bytes match.
  EXPECT_EQ(raster.bit_identical, false);
  EXPECT_EQ(raster.file_bytes_identical, true);
  const std::string note =
      ": document rasterized at 96 DPI using the optional bounded document adapter; native sample identity covers "
      "this raster only.";
  EXPECT_EQ(raster.sample_exclusions, (std::vector<std::string>{"capture" + note, "baseline" + note}));
}

TEST_F(Run, PlantedLinksAreNotWrittenThrough) {
  both("x.png", solid_png(4, 4, {1, 2, 3, 255}), solid_png(4, 4, {1, 2, 3, 255}));
  // A file outside the output directory that a followed link would overwrite.
  write_text(t / "victim", "precious");
  fs::create_directories(out);
  // The run marker is a link to the victim, so the run must refuse to write the marker rather than
  // follow it.
  fs::create_symlink(t / "victim", out / ".quorvex-run");
  auto marker = run_captured(b, c, out, plain_config());
  ASSERT_FALSE(marker.report);
  EXPECT_EQ(marker.report.error().to_string(),
            "writing " + (out / ".quorvex-run").string() + ": refusing output symlink");
  EXPECT_EQ(read_text(t / "victim"), "precious");

  const fs::path out2 = t / "out2";
  fs::create_directories(out2);
  // A dangling link counts as an absent decisions list; writing it must not create the target.
  fs::create_symlink(t / "planted", out2 / "decisions.json");
  // An empty marker file lets the guard treat out2 as an earlier output, so the run gets as far as
  // the decisions file.
  write_text(out2 / ".quorvex-run", "");
  auto decisions = run_captured(b, c, out2, plain_config());
  ASSERT_FALSE(decisions.report);
  EXPECT_EQ(decisions.report.error().to_string(),
            "writing " + (out2 / "decisions.json").string() + ": refusing output symlink");
  EXPECT_FALSE(fs::exists(t / "planted"));
  // After the refused run, the marker holds "quorvex report bundle\n", neither the empty text
  // written above nor the complete-run text.
  EXPECT_EQ(read_text(out2 / ".quorvex-run"), "quorvex report bundle\n");
}

// An object ID image and its JSON beside the capture attribute the luminance change to each
// object. A mask over one object's pixels leaves it unmeasured.
TEST_F(Run, ObjectIdSidecarsGiveThePerIdFieldAttribution) {
  const auto grey = solid_png(4, 4, {90, 90, 90, 255});
  both("ids.png", grey, striped(4, 4));
  // Column 0 shows object 7, the other columns object 9.
  quorvex::image::RgbImage ids(4, 4);
  // The ID goes in the blue channel of an RGB image; i % 4 == 0 selects column 0 of a 4-wide
  // image.
  for (size_t i = 0; i < ids.pixels(); ++i) ids.data[i * 3 + 2] = i % 4 == 0 ? 7 : 9;
  write_bytes(c / "ids.object-id.png", quorvex::image::encode_png(ids).value());
  write_text(c / "ids.object-id.json", R"({"schema": "quorvex-object-ids.v1", "kind": "object", "ids": {"7": "cube", "9": "floor"}})");
  const Report r = run_ok(plain_config());
  ASSERT_EQ(names(r), std::vector<std::string>{"ids.png"});
  const Entry& e = entry(r, "ids.png");
  ASSERT_NE(e.status, Status::Error) << e.error.value_or("");
  ASSERT_EQ(e.object_attribution.size(), 1u);
  ASSERT_TRUE(e.field_evidence);
  namespace field = quorvex::evidence_quality::field;
  // The field record is round-tripped through JSON so that it can be read as the evidence_quality
  // field Report type.
  auto record = quorvex::json::from_value<field::Report>(quorvex::json::to_value(*e.field_evidence));
  ASSERT_TRUE(record) << record.error().to_string();
  EXPECT_EQ(record->scope, "id_layer");
  EXPECT_EQ(record->ids_measured, 2u);
  const std::string sha = quorvex::json::to_value(e.object_attribution[0]).find("image_sha256")->as_string();
  // One provenance line per arm, both naming the digest of the same ID buffer.
  const std::string provenance = "candidate object ID buffer, sha256 " + sha + "; candidate footprint used on both arms";
  EXPECT_EQ(record->provenance, (std::vector<std::string>{provenance, provenance}));

  // Luminance with the Rec. 709 weights on values scaled to 0..1. base = 90/255 ≈ 0.3529, blue
  // (20, 20, 250) ≈ 0.1436 and red (250, 20, 20) ≈ 0.2702, so even ≈ -0.2094 and odd ≈ -0.0828.
  const auto lum = [](double r, double g, double b) { return (0.2126 * (r / 255) + 0.7152 * (g / 255)) + 0.0722 * (b / 255); };
  const double base = lum(90, 90, 90);
  const double even = lum(20, 20, 250) - base, odd = lum(250, 20, 20) - base;
  const std::string hash = quorvex::evidence_quality::maps::entry_hash("ids.png");
  // Object 9 covers columns 1 to 3 (odd, even, odd): 12 pixels, rect x 1, width 3, height 4,
  // contribution ≈ 8 * 0.0828 + 4 * 0.2094 ≈ 1.500. Object 7 is column 0 alone, ≈ 4 * 0.2094 ≈
  // 0.838, and is expected second.
  struct Expect {
    uint32_t id;
    uint64_t pixels;
    std::array<uint32_t, 4> rect;
    double contribution;
  } expected[] = {
      {9, 12, {1, 0, 3, 4}, 4 * std::fabs(odd) + 4 * std::fabs(even) + 4 * std::fabs(odd)},
      {7, 4, {0, 0, 1, 4}, 4 * std::fabs(even)},
  };
  ASSERT_EQ(record->per_id.size(), 2u);
  double shares = 0;
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const field::IdShift& s = record->per_id[i];
    EXPECT_EQ(s.id, expected[i].id);
    EXPECT_EQ(s.name, std::to_string(expected[i].id));  // the fallback carries no labels
    EXPECT_EQ(s.pixels, expected[i].pixels);
    EXPECT_EQ(s.rect_px, expected[i].rect);
    EXPECT_EQ(s.unit, "normalized_srgb_luminance");
    EXPECT_NEAR(s.contribution, expected[i].contribution, 1e-12);
    EXPECT_FALSE(s.relative);
    shares += s.contribution_share;
    // Each ID's crop is written below regions, named from the entry's hash and the ID.
    const std::string crop = "regions/" + hash + "-id-" + std::to_string(s.id) + ".png";
    EXPECT_EQ(s.crop, crop);
    auto picture = quorvex::evidence_quality::image(out / crop);
    ASSERT_TRUE(picture) << picture.error().to_string();
    // The crop is three times the rect's width and exactly its height.
    EXPECT_EQ(picture->width, 3 * expected[i].rect[2]);
    EXPECT_EQ(picture->height, expected[i].rect[3]);
  }
  // The shares of all measured IDs add up to 1.
  EXPECT_NEAR(shares, 1.0, 1e-12);
  // Every pixel of object 7 changed from grey to blue, so its signed mean shift equals even
  // exactly.
  EXPECT_DOUBLE_EQ(record->per_id[1].shift.signed_mean_shift, even);

  // Masking column 0 leaves object 7 unmeasured; ID buffers satisfy the scope requirement.
  RunConfig masked = plain_config();
  masked.render_evidence.require_scope = true;
  masked.render_evidence.top = 0;
  quorvex::regions::MaskSpec column;
  // Masks column 0, the only column of object 7, which leaves object 9 as the one measured ID.
  column.rect = quorvex::regions::Rect{0, 0, 0.25, 1};
  masked.mask = {column};
  const Report again = run_ok(masked);
  const Entry& m = entry(again, "ids.png");
  ASSERT_TRUE(m.field_evidence) << m.error.value_or("");
  EXPECT_EQ(quorvex::json::to_value(*m.field_evidence).find("scope")->as_string(), "id_layer_masked");
  EXPECT_EQ(quorvex::json::to_value(*m.field_evidence).find("ids_measured")->as_u64(), 1u);
  // With top set to 0, the per-ID list is empty although one ID was measured.
  EXPECT_TRUE(quorvex::json::to_value(*m.field_evidence).find("per_id")->as_array().empty());
  EXPECT_TRUE(fs::is_directory(out / "regions"));
}

// ID buffers of a sample layout the field analysis does not accept fail the pair and leave no
// field record.
TEST_F(Run, UnusableObjectIdBuffersEndThePair) {
  struct Case {
    const char* what;
    std::vector<uint8_t> sidecar;
    std::string error;
  } cases[] = {
      // Hotspot attribution accepts it, but an ID buffer must not carry alpha.
      {"8-bit RGBA sidecar", solid_png(4, 4, {0, 0, 7, 255}),
       "invalid configuration: ID layer requires L8, L16, RGB24 or float R samples"},
      {"16-bit RGB sidecar", solid_png16(4, 4, 7),
       "invalid configuration: ID layer requires L8, L16, RGB24 or float R samples"},
  };
  const auto grey = solid_png(4, 4, {90, 90, 90, 255});
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // The capture folder is recreated so that each case sees only its own sidecar.
    fs::remove_all(c);
    fs::create_directories(c);
    both("ids.png", grey, striped(4, 4));
    write_bytes(c / "ids.object-id.png", k.sidecar);
    write_text(c / "ids.object-id.json", R"({"schema": "quorvex-object-ids.v1", "kind": "object", "ids": {"0": "bg", "7": "cube"}})");
    const Report r = run_ok(plain_config());
    const Entry& e = entry(r, "ids.png");
    EXPECT_EQ(e.status, Status::Error);
    EXPECT_EQ(e.error, k.error);
    EXPECT_FALSE(e.field_evidence);
  }
}

// With diagnostics on, each entry's field class follows its diagnostics class. The timing keys the
// run adds to the ignored metadata keys depend on the settings.
TEST_F(Run, DiagnosticsAndTheMetadataTimingKeys) {
  const auto grey = solid_png(16, 16, {90, 90, 90, 255});
  both("same.png", grey, grey);
  both("diff.png", grey, striped(16, 16));
  // A default RunConfig keeps diagnostics on, unlike plain_config.
  RunConfig config;  // diagnostics on
  const Report r = run_ok(config);
  for (const char* name : {"same.png", "diff.png"}) {
    SCOPED_TRACE(name);
    const Entry& e = entry(r, name);
    ASSERT_TRUE(e.diagnostics);
    ASSERT_TRUE(e.field_evidence);
    const std::string cls = quorvex::json::to_value(*e.diagnostics).find("class")->as_string();
    // The field record's class is expected to equal the diagnostics class.
    EXPECT_EQ(quorvex::json::to_value(*e.field_evidence).find("class")->as_string(), cls);
    for (const auto& w : e.warnings) EXPECT_FALSE(w.starts_with("diagnostics failed")) << w;
  }
  EXPECT_EQ(quorvex::json::to_value(*entry(r, "same.png").diagnostics).find("class")->as_string(), "identical");

  const auto count = [](const std::vector<std::string>& list, const char* item) {
    return std::count(list.begin(), list.end(), item);
  };
  struct Case {
    std::string what;
    std::function<void(RunConfig&)> set;
    long gpu, frame;
  };
  // gpu_ms and frame_ms each appear once in the report's ignored keys by default, are not doubled
  // when gpu_ms is already ignored, and are absent when diagnostics are off.
  const Case cases[] = {
      {"defaults", [](RunConfig&) {}, 1, 1},
      {"already ignored", [](RunConfig& k) { k.meta.arm_ignore = {"gpu_ms"}; }, 1, 1},
      {"diagnostics off", [](RunConfig& k) { k.diagnostics.enabled = false; }, 0, 0},
      {"required capture keys", [](RunConfig& k) { k.meta.required_keys = {"scene"}; }, 1, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    RunConfig c2;
    k.set(c2);
    auto run = run_captured(b, c, t / ("o-" + k.what), c2);
    ASSERT_TRUE(run.report) << run.report.error().to_string();
    const auto& ignored = run.report->config.meta.ignored;
    EXPECT_EQ(count(ignored, "gpu_ms"), k.gpu);
    EXPECT_EQ(count(ignored, "frame_ms"), k.frame);
    // "*_ms" is listed once, except when required capture keys are set, where it is absent.
    EXPECT_EQ(count(ignored, "*_ms"), k.what == "required capture keys" ? 0 : 1);
  }
}


// ---- files the run reads and writes ------------------------------------------------

// Decoding uses the bytes read once from the checked file: the path only
// names the format (and the error text), it is never opened again.
TEST(RunDecode, DecodesTheBytesItIsGivenNotThePath) {
  TempDir dir;
  // The path names a file in a folder that does not exist, yet decoding succeeds from the given
  // bytes.
  const fs::path absent = dir / "gone/side.png";
  const auto png = solid_png(3, 2, {10, 20, 30, 255});
  std::vector<std::string> notes;
  // decode_audited returns the native image. decode below returns RGBA, whose first sample is the
  // red 10.
  auto native = quorvex::run::decode_audited(absent, png, false, "capture", notes);
  ASSERT_TRUE(native) << native.error().to_string();
  EXPECT_EQ(native->width, 3u);
  EXPECT_EQ(native->height, 2u);
  auto rgba = quorvex::run::decode(absent, png);
  ASSERT_TRUE(rgba) << rgba.error().to_string();
  EXPECT_EQ(rgba->data[0], 10);

  // A file at the path whose bytes differ is not what is decoded.
  write_text(dir / "other.png", "not a png");
  // The file at this path is not a PNG, yet decoding the given PNG bytes succeeds.
  EXPECT_TRUE(quorvex::run::decode(dir / "other.png", png));
  // A one-byte buffer fails, and the error names the given path.
  auto garbage = quorvex::run::decode(dir / "good.png", std::vector<uint8_t>{'x'});
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().to_string().starts_with("failed to decode image " + (dir / "good.png").string()))
      << garbage.error().to_string();
}

// An image handed over for the capture stands in for the run's own decode
// only when it is that decode: the bytes the run read have its digest, their
// extension names its format and its limits are no narrower than the run's.
TEST(RunKeptDecode, TakenOnlyForTheSameBytesAndTheSameDecode) {
  using quorvex::run::KeptDecode;
  namespace image = quorvex::image;
  const auto png = solid_png(3, 2, {10, 20, 30, 255});
  const auto other = solid_png(3, 2, {10, 20, 31, 255});
  const std::string digest = quorvex::localized::digest(std::span<const uint8_t>(png));
  // The limits of the kept decode in most cases; each case passes its own limits to show which are
  // accepted.
  const image::Limits probe_limits{32768, 32768, 268435456};
  struct Case {
    const char* what;
    const char* path;
    const std::vector<uint8_t>* bytes;
    image::Limits limits;
    bool taken;
  };
  const Case cases[] = {
      {"same bytes and decode", "d/shot.png", &png, probe_limits, true},
      {"extension in upper case", "d/SHOT.PNG", &png, probe_limits, true},
      {"the run's own limits", "d/shot.png", &png, image::Limits{}, true},
      {"other bytes", "d/shot.png", &other, probe_limits, false},
      {"extension names another format", "d/shot.jpg", &png, probe_limits, false},
      {"no extension", "d/shot", &png, probe_limits, false},
      {"document path", "d/shot.svg", &png, probe_limits, false},
      {"kept decode allowed more memory than the run", "d/shot.png", &png, image::Limits{32768, 32768, 1ull << 40},
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A fresh decode per case, because take_kept empties the optional it is given.
    auto decoded = image::decode(png, image::Format::Png, probe_limits);
    ASSERT_TRUE(decoded);
    std::optional<KeptDecode> kept(KeptDecode{std::move(*decoded), digest, image::Format::Png, k.limits});
    const std::string read_digest = quorvex::localized::digest(std::span<const uint8_t>(*k.bytes));
    // read_digest is the digest of the bytes the run read. Taking needs it to equal the kept
    // digest and the extension, in any case, to name PNG. A document path, another format, no
    // extension or a larger memory bound each refuse the kept image.
    auto taken = quorvex::run::take_kept(kept, k.path, *k.bytes, read_digest);
    EXPECT_FALSE(kept.has_value());  // let go either way
    ASSERT_EQ(taken.has_value(), k.taken);
    if (taken) { EXPECT_EQ(taken->width, 3u); }
  }
  // An empty optional yields nothing.
  std::optional<KeptDecode> none;
  EXPECT_FALSE(quorvex::run::take_kept(none, "d/shot.png", png, digest));
}

// The run of two files uses a handed-over capture image only for the bytes
// it read itself; the kept image here is the baseline's picture, so a pair
// that passes shows it was used, one that fails that it was not. The run
// hands back the report document it wrote.
TEST_F(Run, HandedOverCaptureImageIsUsedOnlyForTheBytesTheRunRead) {
  namespace image = quorvex::image;
  // The kept image is the decode of grey, the baseline, while the capture file on disk holds the
  // stripes.
  const auto grey = solid_png(6, 4, {90, 90, 90, 255});
  const auto stripes = striped(6, 4);
  both("a.png", grey, stripes);
  const auto digest_of = [](const std::vector<uint8_t>& b) { return quorvex::localized::digest(std::span<const uint8_t>(b)); };
  struct Case {
    const char* what;
    std::string digest;
    image::Limits limits;
    Status status;
  };
  // With the capture's digest and the narrower limits, the kept grey image is used and the pair
  // passes. A grey digest or a larger memory bound makes the run decode the striped bytes itself,
  // so the pair fails.
  const Case cases[] = {
      {"digest of the capture's bytes", digest_of(stripes), image::Limits{32768, 32768, 268435456}, Status::Pass},
      {"capture replaced since the decode", digest_of(grey), image::Limits{32768, 32768, 268435456}, Status::Fail},
      {"decode the run's limits would refuse", digest_of(stripes), image::Limits{32768, 32768, 1ull << 40},
       Status::Fail},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const fs::path o = t / ("handoff" + std::to_string(n++));
    quorvex::run::Handoff handoff;
    handoff.capture = quorvex::run::KeptDecode{image::decode(grey, image::Format::Png, image::Limits{}).value(),
                                               k.digest, image::Format::Png, k.limits};
    ::testing::internal::CaptureStderr();
    auto r = quorvex::run::run(b / "a.png", c / "a.png", o, plain_config(), &handoff);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_FALSE(handoff.capture.has_value());
    ASSERT_EQ(r->entries.size(), 1u);
    EXPECT_EQ(r->entries[0].status, k.status);
    // The recorded capture digest is always that of the striped file actually read.
    EXPECT_EQ(r->entries[0].capture_sha256, digest_of(stripes));
    ASSERT_TRUE(handoff.written.has_value());
    auto file = quorvex::json::parse(read_text(o / "quorvex-report.v1.json"));
    ASSERT_TRUE(file);
    // handoff.written holds the same JSON value as the report file on disk.
    EXPECT_EQ(*handoff.written, *file);
  }
  // Folders are not file inputs: whatever is kept goes unused.
  quorvex::run::Handoff handoff;
  handoff.capture = quorvex::run::KeptDecode{image::decode(grey, image::Format::Png, image::Limits{}).value(),
                                             digest_of(stripes), image::Format::Png, image::Limits{}};
  // With folder inputs the kept image goes unused, a.png is decoded from disk and the pair fails.
  const Report dirs = [&] {
    ::testing::internal::CaptureStderr();
    auto r = quorvex::run::run(b, c, t / "handoff-dirs", plain_config(), &handoff);
    ::testing::internal::GetCapturedStderr();
    return r ? *r : Report{};
  }();
  EXPECT_FALSE(handoff.capture.has_value());
  EXPECT_EQ(entry(dirs, "a.png").status, Status::Fail);
}

// A link planted below the output directory where the run will write (an
// assets directory the previous run's clean-up leaves alone, the run marker)
// fails the run with "refusing output symlink" and nothing reaches its target.
TEST_F(Run, PlantedOutputLinksAreRefused) {
  both("a.png", solid_png(4, 4, {90, 90, 90, 255}), solid_png(4, 4, {90, 90, 90, 255}));
  struct Case {
    const char* what;
    const char* name;
    bool directory;
    std::string error;
  };
  const Case cases[] = {
      {"assets directory", "assets", true, "report assets"},
      {"run marker", ".quorvex-run", false, ".quorvex-run"},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // n is raised only after both paths are built, so each case gets its own output and outside
    // folders.
    const fs::path o = t / ("planted" + std::to_string(n)), outside = t / ("outside" + std::to_string(n));
    ++n;
    fs::create_directories(o);
    fs::create_directories(outside);
    write_text(outside / "victim", "keep");
    // A marker makes the directory an earlier run's output for the guard.
    if (!k.directory) {
      fs::create_symlink(outside / "victim", o / k.name);
    } else {
      write_text(o / ".quorvex-run", "complete quorvex run\n");
      fs::create_symlink(outside, o / k.name);
    }
    auto r = run_captured(b, c, o, plain_config());
    ASSERT_FALSE(r.report);
    const std::string text = r.report.error().to_string();
    EXPECT_NE(text.find(k.error), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("refusing output symlink")) << text;
    // The outside folder still holds only the victim, with its text unchanged, so nothing was
    // written through either link.
    EXPECT_EQ(entries(outside), std::set<std::string>{"victim"});
    EXPECT_EQ(read_text(outside / "victim"), "keep");
  }
}

// The batch's compare section holds its output directory open for the run: a
// link planted in the directory's place is refused, never written through.
TEST_F(Run, CompareSectionRefusesALinkAsItsOutputDirectory) {
  both("a.png", solid_png(4, 4, {90, 90, 90, 255}), solid_png(4, 4, {90, 90, 90, 255}));
  // section-0 is a link to outside, standing where the compare section's output directory goes.
  const fs::path outside = t / "outside", section = t / "section-0";
  fs::create_directories(outside);
  fs::create_symlink(outside, section);
  auto command = quorvex::batch::native::run_compare_section(
      {"compare", (b / "a.png").string(), (c / "a.png").string(), "--out", section.string()});
  ASSERT_FALSE(command);
  // The section is refused, and the outside folder stays empty.
  EXPECT_EQ(command.error().to_string(), "batch IO: refusing output symlink");
  EXPECT_TRUE(entries(outside).empty());

  // With the link removed, the same command creates the directory and writes a report.
  fs::remove(section);
  ::testing::internal::CaptureStderr();
  command = quorvex::batch::native::run_compare_section(
      {"compare", (b / "a.png").string(), (c / "a.png").string(), "--out", section.string()});
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(command) << command.error().to_string();
  EXPECT_TRUE(fs::is_regular_file(section / "quorvex-report.v1.json"));
}

}  // namespace

// An evidence document above the size bound in a previous output fails the rerun as invalid
// configuration, with its path in the error.
TEST_F(Run, OversizedEvidenceDocumentIsRefusedUnread) {
  // A differing pair, so the first run writes an evidence document.
  both("a.png", striped(8, 8), png_bytes(8, 8, [](uint32_t, uint32_t) { return Rgba{128, 128, 128, 255}; }));
  run_ok(plain_config());
  const fs::path evidence = out / "evidence.json";
  ASSERT_TRUE(fs::is_regular_file(evidence));
  // The file is extended to 64 MiB plus one byte (67,108,865 bytes). The rerun refuses it unread
  // and fails the whole run.
  fs::resize_file(evidence, (64ull << 20) + 1);
  auto again = run_captured(b, c, out, plain_config());
  ASSERT_FALSE(again.report);
  EXPECT_EQ(again.report.error().to_string(),
            "invalid configuration: evidence IO: evidence input must be a bounded regular file: " + evidence.string());
}

// The directory manifest and the owned-file writer.
#include "manifest.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include "threads.hpp"

#include "support/files.hpp"
#include "general/sha256_lanes.hpp"
#include "json.hpp"
#include "localized.hpp"

namespace {

namespace fs = std::filesystem;
namespace manifest = quorvex::manifest;
namespace json = quorvex::json;
using quorvex::testing::entries;
using quorvex::testing::read_text;
using quorvex::testing::TempDir;
using quorvex::testing::write_text;

// Runs manifest::build and returns its document, or an empty json::Value after recording a
// non-fatal failure with the error text, so the calling test keeps going. The ternary calls
// error() only when there is no value.
json::Value built(const fs::path& dir) {
  auto doc = manifest::build(dir);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().to_string());
  return doc ? std::move(*doc) : json::Value();
}

// Looks up a member only when v is an object. Otherwise, or when the key is absent, it returns a
// reference to one function-local static null value. Chained lookups such as at(at(doc, "counts"),
// key) therefore never dereference a null pointer.
const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value null;
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  return m ? *m : null;
}

// Reads the named entry of the document's "counts" object as an unsigned number.
uint64_t count(const json::Value& doc, std::string_view key) { return at(at(doc, "counts"), key).as_u64(); }

// Collects the "path" of each artifact in the order the document lists them. The tests compare
// this order, so it must not be re-sorted here.
std::vector<std::string> listed(const json::Value& doc) {
  std::vector<std::string> out;
  for (const auto& a : at(doc, "artifacts").as_array()) out.push_back(at(a, "path").as_string());
  return out;
}

// Searches the artifacts by their main "path" only, so a file that appears only under "also_at" is
// not found. The returned pointer points into doc and stays valid only while doc is alive and
// unchanged.
const json::Value* artifact(const json::Value& doc, std::string_view path) {
  for (const auto& a : at(doc, "artifacts").as_array())
    if (at(a, "path").as_string() == path) return &a;
  return nullptr;
}

// Expected sha256 text for in-memory bytes, compared against the digests that build and hash_file
// report for files.
std::string hex(std::string_view bytes) { return quorvex::localized::digest(bytes); }

TEST(Manifest, EmptyDirectoryDocument) {
  TempDir dir;
  auto written = manifest::write(dir.path());
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  // write returns the written path and the document. The test checks that document against the
  // file's bytes below.
  EXPECT_EQ(written->first, dir / "quorvex-manifest.json");
  const std::string expected = R"({
  "approval": {
    "approved_anchor": null,
    "last_good": null,
    "note": "Completion and passing verdicts are never approval. Only a declared approved_anchor records one, and last_good is a different role.",
    "state": "none"
  },
  "artifacts": [],
  "completion": "recorded",
  "counts": {
    "duplicate_files": 0,
    "duplicate_rows": 0,
    "files": 0,
    "indexed_rows": 0,
    "reports": 0,
    "skipped_symlinks": 0,
    "unique_artifacts": 0
  },
  "kind": "report_directory",
  "reports": [],
  "schema": "quorvex-manifest.v1"
})";
  EXPECT_EQ(read_text(dir / "quorvex-manifest.json"), expected);
  // Pretty-printing the returned document reproduces the file byte for byte, so the file holds
  // exactly that document.
  EXPECT_EQ(json::write_pretty(written->second), expected);
  // The manifest itself is never listed, and an earlier one is replaced.
  auto again = manifest::write(dir.path());
  // The second write succeeds even though the file exists, because the existing file carries the
  // manifest's own schema.
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(read_text(dir / "quorvex-manifest.json"), expected);
  // Only the manifest remains afterwards, so no temporary file is left beside it.
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"quorvex-manifest.json"});
}

TEST(Manifest, IdenticalFilesShareOneArtifact) {
  TempDir dir;
  write_text(dir / "a.png", "same");
  write_text(dir / "b/a.png", "same");
  write_text(dir / "c.txt", "other");
  const json::Value doc = built(dir.path());
  // Both "same" files collapse into one artifact, and the first path in listing order becomes the
  // main "path".
  ASSERT_EQ(listed(doc), (std::vector<std::string>{"a.png", "c.txt"}));
  const json::Value& a = *artifact(doc, "a.png");
  // Copies with identical bytes are listed under "also_at" rather than as separate artifacts. The
  // compact text shows members in key order.
  EXPECT_EQ(json::write_compact(a), R"({"also_at":["b/a.png"],"bytes":4,"media_type":"image/png","path":"a.png",)"
                                    R"("role":"image","sha256":")" + hex("same") + R"("})");
  EXPECT_EQ(count(doc, "files"), 3u);
  EXPECT_EQ(count(doc, "unique_artifacts"), 2u);
  // duplicate_files equals files minus unique_artifacts: 3 - 2 = 1.
  EXPECT_EQ(count(doc, "duplicate_files"), 1u);
}

// Paths are compared as plain byte text. 'B' (0x42) sorts before 'a' (0x61), and "a-z.txt"
// precedes "a.txt" because '-' (0x2d) is below '.' (0x2e).
TEST(Manifest, ArtifactsAreOrderedByPathText) {
  TempDir dir;
  write_text(dir / "a/b.txt", "1");
  write_text(dir / "a.txt", "2");
  write_text(dir / "B.txt", "3");
  write_text(dir / "a-z.txt", "4");
  // Walk order is a/ (a-z.txt, a.txt, a/b.txt by name), but "." sorts before "/".
  EXPECT_EQ(listed(built(dir.path())), (std::vector<std::string>{"B.txt", "a-z.txt", "a.txt", "a/b.txt"}));
}

TEST(Manifest, LinksAreCountedNeverFollowed) {
  TempDir dir;
  write_text(dir / "real.png", "x");
  fs::create_symlink(dir / "real.png", dir / "link.png");
  fs::create_directories(dir / "sub");
  fs::create_directory_symlink(dir / "sub", dir / "sublink");
  write_text(dir / "sub/inner.png", "y");
  const json::Value doc = built(dir.path());
  // inner.png is reached through the real "sub" directory only. Nothing is listed under "sublink"
  // or "link.png".
  EXPECT_EQ(listed(doc), (std::vector<std::string>{"real.png", "sub/inner.png"}));
  // One file link plus one directory link gives 2 skipped symlinks.
  EXPECT_EQ(count(doc, "skipped_symlinks"), 2u);
}

// A file six path components deep is listed, and one seven deep is not.
TEST(Manifest, DepthIsLimitedToSix) {
  TempDir dir;
  write_text(dir / "1/2/3/4/5/f.png", "six");
  write_text(dir / "1/2/3/4/5/6/f.png", "seven");
  fs::create_symlink(dir / "1/2/3/4/5/f.png", dir / "1/2/3/4/5/6/link.png");
  const json::Value doc = built(dir.path());
  EXPECT_EQ(listed(doc), (std::vector<std::string>{"1/2/3/4/5/f.png"}));
  // The link inside directory "6" is not even counted as skipped, so entries below the depth limit
  // are never examined.
  EXPECT_EQ(count(doc, "skipped_symlinks"), 0u);
}

TEST(Manifest, LockAndManifestFilesAreLeftOut) {
  TempDir dir;
  for (const char* name : {".batch-lock", "quorvex-manifest.json", ".quorvex-index.lock", "sub/.batch-lock",
                           "sub/quorvex-manifest.json", "reports/.quorvex-index.lock", "keep.txt"})
    write_text(dir / name, name);
  // ".batch-lock" and "quorvex-manifest.json" are left out only at the top level.
  // ".quorvex-index.lock" is left out at the top and under "reports/". The copies under "sub/" are
  // ordinary artifacts.
  EXPECT_EQ(listed(built(dir.path())),
            (std::vector<std::string>{"keep.txt", "sub/.batch-lock", "sub/quorvex-manifest.json"}));
}

TEST(Manifest, FileCountLimit) {
  EXPECT_EQ(manifest::kMaxFiles, 100000u);
  TempDir dir;
  for (const char* name : {"f0", "f1", "f2"}) write_text(dir / name, name);
  // The second argument caps the file count. Exactly 3 files against a cap of 3 still succeeds.
  EXPECT_TRUE(manifest::build(dir.path(), 3).has_value());
  // Left-out files do not count.
  write_text(dir / ".batch-lock", "");
  EXPECT_TRUE(manifest::build(dir.path(), 3).has_value());
  write_text(dir / "f3", "3");
  // A fourth counted file exceeds the cap, and the whole build fails rather than listing a partial
  // set.
  auto doc = manifest::build(dir.path(), 3);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().to_string(),
            "invalid configuration: output directory holds more than 3 files; point the manifest at a report "
            "directory");
}

TEST(Manifest, MediaTypesAndRoles) {
  struct Case {
    std::string path, media_type, role;
  };
  // The cases show that extension matching ignores case ("PHOTO.JPG"). Only the last suffix counts
  // ("data.tar.gz" is octet-stream). A dot in a directory name gives no type ("dir.d/README"). A
  // ".jsonl" file takes the "index" role only as "reports/index.jsonl".
  const Case cases[] = {
      {"PHOTO.JPG", "image/jpeg", "image"},
      {"x.jpeg", "image/jpeg", "image"},
      {"x.png", "image/png", "image"},
      {"x.webp", "image/webp", "image"},
      {"x.avif", "image/avif", "image"},
      {"x.exr", "image/x-exr", "image"},
      {"rows.csv", "text/csv", "table"},
      {"data.json", "application/json", "document"},
      {"index.html", "text/html", "page"},
      {"notes.md", "text/markdown", "document"},
      {"reports/index.jsonl", "application/x-ndjson", "index"},
      {"other.jsonl", "application/x-ndjson", "document"},
      {"data.tar.gz", "application/octet-stream", "other"},
      {"README", "application/octet-stream", "other"},
      {"dir.d/README", "application/octet-stream", "other"},
  };
  TempDir dir;
  int i = 0;
  // Each file gets distinct JSON content through the counter, so no two cases merge into one
  // artifact. None of the contents has a "schema" member.
  for (const auto& c : cases) write_text(dir / c.path, "{\"n\":" + std::to_string(i++) + "}\n");
  const json::Value doc = built(dir.path());
  for (const auto& c : cases) {
    const json::Value* a = artifact(doc, c.path);
    ASSERT_NE(a, nullptr) << c.path;
    EXPECT_EQ(at(*a, "media_type").as_string(), c.media_type) << c.path;
    EXPECT_EQ(at(*a, "role").as_string(), c.role) << c.path;
    // None of these documents declares a schema, so no artifact may carry one.
    EXPECT_EQ(a->find("schema"), nullptr) << c.path;
  }
}

TEST(Manifest, SchemasOfDocuments) {
  TempDir dir;
  write_text(dir / "rows.jsonl", "{}\n");
  write_text(dir / "sub/rows.jsonl", "{}\n{}\n");
  write_text(dir / "doc.json", R"({"schema":"quorvex-thing.v3","n":1})");
  write_text(dir / "evidence.json", R"({"schema":"quorvex-evidence.v1","report_id":"sha256:x"})");
  write_text(dir / "bad.json", R"({"schema":"quorvex-thing.v3")");
  write_text(dir / "trailing.json", R"({"schema":"quorvex-thing.v3"} x)");
  write_text(dir / "number.json", R"({"schema":5})");
  // A fault anywhere in the document, not only in its naming members, leaves it unnamed.
  write_text(dir / "deep_number.json", R"({"schema":"quorvex-thing.v3","n":{"m":[1e400]}})");
  write_text(dir / "deep_text.json", "{\"schema\":\"quorvex-thing.v3\",\"t\":[\"\xff\"]}");
  write_text(dir / "deep_comma.json", R"({"schema":"quorvex-thing.v3","t":[1,]})");
  // With a repeated "schema" key the last one wins, and twice.json is named v4.
  write_text(dir / "twice.json", R"({"schema":"quorvex-thing.v3","x":[],"schema":"quorvex-thing.v4"})");
  write_text(dir / "nested.json", R"({"inner":{"schema":"quorvex-thing.v3"}})");
  json::Value doc = built(dir.path());
  EXPECT_EQ(artifact(doc, "rows.jsonl")->find("schema"), nullptr);
  EXPECT_EQ(at(*artifact(doc, "doc.json"), "schema").as_string(), "quorvex-thing.v3");
  // A non-report schema keeps the "document" role, and its report_id is not copied onto the
  // artifact.
  const json::Value& ev = *artifact(doc, "evidence.json");
  EXPECT_EQ(at(ev, "schema").as_string(), "quorvex-evidence.v1");
  EXPECT_EQ(at(ev, "role").as_string(), "document");
  EXPECT_EQ(ev.find("report_id"), nullptr);
  for (const char* p : {"bad.json", "trailing.json", "number.json", "deep_number.json", "deep_text.json",
                        "deep_comma.json", "nested.json"})
    EXPECT_EQ(artifact(doc, p)->find("schema"), nullptr) << p;
  EXPECT_EQ(at(*artifact(doc, "twice.json"), "schema").as_string(), "quorvex-thing.v4");
  // No document here has a report schema, so the reports count stays zero.
  EXPECT_EQ(count(doc, "reports"), 0u);

  // rows.jsonl is a batch row document only beside batch-run.json.
  write_text(dir / "batch-run.json", R"({"schema":"quorvex-batch-run.v1"})");
  doc = built(dir.path());
  // Only the top-level rows.jsonl, which sits beside batch-run.json, is named. The one in "sub/"
  // has no batch-run.json beside it and stays unnamed.
  EXPECT_EQ(at(*artifact(doc, "rows.jsonl"), "schema").as_string(), "quorvex-batch-row.v1");
  EXPECT_EQ(artifact(doc, "sub/rows.jsonl")->find("schema"), nullptr);
}

TEST(Manifest, OversizedJsonIsListedWithoutSchema) {
  TempDir dir;
  const std::string head = R"({"schema":"quorvex-thing.v3"})";
  write_text(dir / "big.json", head);
  // A sparse file just past the 64 MiB bound: only the bound keeps it unparsed.
  fs::resize_file(dir / "big.json", manifest::kJsonReadLimit + 1);
  write_text(dir / "edge.json", head);
  fs::resize_file(dir / "edge.json", 4096);
  const json::Value doc = built(dir.path());
  EXPECT_EQ(artifact(doc, "big.json")->find("schema"), nullptr);
  // The file is still listed, and "bytes" reports its full size even though it was never parsed.
  EXPECT_EQ(at(*artifact(doc, "big.json"), "bytes").as_u64(), manifest::kJsonReadLimit + 1);
  // Zero bytes after the value are not JSON whitespace: not a document either.
  EXPECT_EQ(artifact(doc, "edge.json")->find("schema"), nullptr);
  // read_json rejects the same file directly by its size.
  EXPECT_FALSE(manifest::read_json(dir / "big.json").has_value());
  write_text(dir / "ok.json", head + " \n");
  // Trailing spaces and newlines are JSON whitespace and are accepted, unlike the zero padding in
  // edge.json.
  EXPECT_TRUE(manifest::read_json(dir / "ok.json").has_value());
}

std::string report_doc(const std::string& id, const std::string& verdict, const std::string& refs = "") {
  // A source_refs member is added only when refs is non-empty. The schema written is report v2,
  // whatever name the file is later given.
  return R"({"schema":"quorvex-report.v2","report_id":")" + id + R"(","verdict":")" + verdict + "\"" +
         (refs.empty() ? "" : R"(,"source_refs":)" + refs) + "}";
}

TEST(Manifest, ReportsAreReconciledWithTheIndex) {
  TempDir dir;
  write_text(dir / "run1/quorvex-report.v1.json", report_doc("r-local", "fail", R"(["git:1"])"));
  write_text(dir / "run2/quorvex-report.v1.json", report_doc("r-local", "pass"));
  // Of the six index rows, the 7 and no_id rows have no text report_id. The remaining four make
  // indexed_rows 4, and the second "r-local" row is the one duplicate.
  write_text(dir / "reports/index.jsonl",
             R"({"report_id":"r-local","report_schema":"quorvex-report.v2","verdict_class":"other","report_path":"x"})"
             "\n"
             R"({"report_id":"r-remote","report_schema":"quorvex-report.v1","verdict_class":"fail","report_path":"/abs/r.json","source_refs":["s"]})"
             "\n"
             R"({"report_id":"r-local"})"
             "\n"
             R"({"report_id":"r-bare"})"
             "\n"
             R"({"report_id":7})"
             "\n"
             R"({"no_id":true})"
             "\n");
  const json::Value doc = built(dir.path());
  const std::string local_sha = hex(report_doc("r-local", "fail", R"(["git:1"])"));
  // Three report ids remain, sorted by id text: "r-bare" < "r-local" < "r-remote".
  ASSERT_EQ(at(doc, "reports").as_array().size(), 3u);
  // For r-local, the index row's report_path "x" and verdict_class "other" are not used, because
  // local files carry the report. run2 appears under also_at although its bytes differ from run1,
  // so also_at groups by report id here. Rows without local files take their values from the index
  // or stay null.
  EXPECT_EQ(json::write_compact(at(doc, "reports")),
            R"([{"also_at":[],"indexed_rows":1,"local":false,"path":null,"report_id":"r-bare","schema":null,)"
            R"("sha256":null,"source_refs":[],"verdict_class":null},)"
            R"({"also_at":["run2/quorvex-report.v1.json"],"indexed_rows":2,"local":true,)"
            R"("path":"run1/quorvex-report.v1.json","report_id":"r-local","schema":"quorvex-report.v2","sha256":")" +
                local_sha + R"(","source_refs":[],"verdict_class":"pass"},)"
                            R"({"also_at":[],"indexed_rows":1,"local":false,"path":"/abs/r.json","report_id":"r-remote",)"
                            R"("schema":"quorvex-report.v1","sha256":null,"source_refs":["s"],"verdict_class":"fail"}])");
  EXPECT_EQ(count(doc, "indexed_rows"), 4u);
  EXPECT_EQ(count(doc, "duplicate_rows"), 1u);
  EXPECT_EQ(count(doc, "reports"), 3u);
  // The local report file also carries its role, report_id and schema as an artifact.
  const json::Value& a = *artifact(doc, "run1/quorvex-report.v1.json");
  EXPECT_EQ(at(a, "role").as_string(), "report");
  EXPECT_EQ(at(a, "report_id").as_string(), "r-local");
  EXPECT_EQ(at(a, "schema").as_string(), "quorvex-report.v2");
  EXPECT_EQ(at(*artifact(doc, "reports/index.jsonl"), "role").as_string(), "index");
}

// A file named as a report is read the same way as any other document: its
// schema, role and report id depend on its content alone.
TEST(Manifest, ReportNameDoesNotChangeHowADocumentIsRead) {
  // Reading any duplicate key as last-wins, cases 0, 2 and 3 parse as reports. The other cases
  // lack a report schema, have a non-text id, are malformed or trailed, or are not an object.
  const std::string cases[] = {
      report_doc("r-1", "fail", R"(["git:1"])"),
      R"({"schema":"quorvex-evidence.v1","report_id":"sha256:x"})",
      R"({"schema":"quorvex-report.v2","report_id":"a","report_id":"b","verdict":"pass"})",
      R"({"schema":"quorvex-thing.v3","schema":"quorvex-report.v2","report_id":"c"})",
      R"({"schema":"quorvex-report.v2","report_id":7})",
      R"({"schema":"quorvex-report.v2","report_id":"d","n":[1,]})",
      "{\"schema\":\"quorvex-report.v2\",\"report_id\":\"e\",\"t\":[\"\xff\"]}",
      R"({"schema":"quorvex-report.v2"} x)",
      R"([{"schema":"quorvex-report.v2","report_id":"f"}])",
  };
  TempDir dir;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    write_text(dir / fmt::format("plain/{}.json", i), cases[i]);
    // A trailing space keeps the two files apart as artifacts.
    write_text(dir / fmt::format("named/{}/quorvex-report.v1.json", i), cases[i] + " ");
  }
  const json::Value doc = built(dir.path());
  std::size_t reports = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const json::Value* plain = artifact(doc, fmt::format("plain/{}.json", i));
    const json::Value* named = artifact(doc, fmt::format("named/{}/quorvex-report.v1.json", i));
    ASSERT_TRUE(plain && named) << i;
    for (const char* key : {"schema", "role", "report_id"}) {
      const json::Value* a = plain->find(key);
      const json::Value* b = named->find(key);
      // Each key must be present on both artifacts or absent from both, and equal when present.
      EXPECT_EQ(a == nullptr, b == nullptr) << i << " " << key;
      if (a && b) {
        EXPECT_TRUE(*a == *b) << i << " " << key;
      }
    }
    if (at(*plain, "role").as_string() == "report") ++reports;
  }
  EXPECT_EQ(reports, 3u);
  // Six files (three plain, three named) carry report roles, yet the count is 3, so reports are
  // counted per distinct report id rather than per file.
  EXPECT_EQ(count(doc, "reports"), 3u);
}

TEST(Manifest, BuildFailures) {
  TempDir dir;
  write_text(dir / "file.txt", "x");
  struct Case {
    fs::path dir;
    std::string message;
  };
  const Case cases[] = {
      {dir / "file.txt", "invalid configuration: " + (dir / "file.txt").string() + " is not a directory"},
      {dir / "missing", "invalid configuration: " + (dir / "missing").string() + " is not a directory"},
  };
  for (const auto& c : cases) {
    // A regular file and a missing path give the same "is not a directory" error.
    auto doc = manifest::build(c.dir);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().to_string(), c.message);
  }
  // A malformed index line fails the manifest.
  write_text(dir / "reports/index.jsonl", "{\"report_id\":\"a\"}\nnot json\n");
  // A malformed index line fails the whole build, unlike a malformed .json artifact, which is only
  // listed without a schema.
  auto doc = manifest::build(dir.path());
  ASSERT_FALSE(doc.has_value());
  EXPECT_TRUE(doc.error().to_string().starts_with("report JSON error: ")) << doc.error().to_string();
}

TEST(Manifest, UnreadableFilesAndDirectoriesFail) {
  // Root bypasses the permission bits that this test relies on to make reads fail.
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not bind the superuser";
  TempDir dir;
  write_text(dir / "locked.png", "x");
  ::chmod((dir / "locked.png").c_str(), 0);
  auto doc = manifest::build(dir.path());
  ASSERT_FALSE(doc.has_value());
  // The error names the unreadable file together with the system's error text.
  EXPECT_EQ(doc.error().to_string(), "reading " + (dir / "locked.png").string() + ": Permission denied");
  fs::remove(dir / "locked.png");
  fs::create_directories(dir / "closed");
  ::chmod((dir / "closed").c_str(), 0);
  doc = manifest::build(dir.path());
  ::chmod((dir / "closed").c_str(), 0700);
  // Permissions were restored just above, before this assertion, so a failing ASSERT that returns
  // early still leaves the directory removable when the test cleans up.
  ASSERT_FALSE(doc.has_value());
  EXPECT_TRUE(doc.error().to_string().starts_with("invalid configuration: walking output directory: ")) << doc.error().to_string();
}

TEST(HashFile, DigestAndSize) {
  TempDir dir;
  const std::string block(64 * 1024, 'q');
  struct Case {
    std::string name, content;
  };
  // The sizes cover empty, tiny, exactly two 64 KiB blocks, and a block plus a short tail.
  const Case cases[] = {{"empty", ""}, {"small", "abc"}, {"exact", block + block}, {"odd", block + "tail"}};
  for (const auto& c : cases) {
    write_text(dir / c.name, c.content);
    // hash_file returns the hex digest and the byte count.
    auto h = manifest::hash_file(dir / c.name);
    ASSERT_TRUE(h.has_value()) << c.name;
    EXPECT_EQ(h->first, hex(c.content)) << c.name;
    EXPECT_EQ(h->second, c.content.size()) << c.name;
  }
  auto missing = manifest::hash_file(dir / "nope");
  ASSERT_FALSE(missing.has_value());
  // A missing file reports the system error text after "reading <path>: ".
  EXPECT_EQ(missing.error().to_string(), "reading " + (dir / "nope").string() + ": No such file or directory");
}

// Many files of many sizes: hashed side by side in lanes whatever the
// thread count and vector form, or one by one when there are too few per
// thread; every artifact carries its own file's digest and size.
TEST(HashFile, ManyFilesSideBySide) {
  TempDir dir;
  const std::size_t piece = quorvex::localized::kFilePieceBytes;
  // 55 is the last length whose SHA-256 padding fits in one 64-byte block (55 + 1 + 8 = 64), and
  // 56 needs a second block. The piece sizes test the boundaries of file reads.
  std::vector<std::size_t> sizes = {0, 1, 55, 56, 63, 64, 65, 127, 128, 4095, piece - 1, piece, piece + 1,
                                    2 * piece + 7, 300000};
  // Fills the list to 150 sizes. Every fourth i may reach 3 pieces, and the rest stay under 2000
  // bytes. For example, i = 1 gives 7919 % 2000 = 1919.
  for (std::size_t i = 0; sizes.size() < 150; ++i) sizes.push_back((i * 7919) % (i % 4 == 0 ? 3 * piece : 2000));
  std::map<std::string, std::string> content;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::string text(sizes[i], '\0');
    for (std::size_t k = 0; k < text.size(); ++k) text[k] = static_cast<char>((k * 131 + i * 17 + (k >> 9)) & 0xff);
    // A few files share their content with another.
    const std::string name = fmt::format("d{}/f{:03}.bin", i % 3, i);
    // content.begin() is "d0/f000.bin", the smallest name, whose size is 0. Every i ending in 9
    // therefore becomes an empty copy of it and shares its artifact.
    content[name] = i % 10 == 9 ? content.begin()->second : text;
    write_text(dir / name, content[name]);
  }
  namespace lanes = quorvex::general::sha256_lanes;
  std::optional<json::Value> first;
  for (int threads : {1, 2, 64}) {
    for (auto form : {lanes::Form::Plain, lanes::Form::Avx2, lanes::Form::Avx512}) {
      SCOPED_TRACE(fmt::format("{} threads, form {}", threads, static_cast<int>(form)));
      // Forces a vector form for this build and restores the best form right after, so later tests
      // are not affected.
      lanes::use_form(form);
      json::Value doc;
      ::quorvex::threads::Cap cap_threads(threads);
      std::invoke([&] { doc = built(dir.path()); });
      lanes::use_form(lanes::best_form());
      std::size_t listed = 0;
      for (const auto& a : at(doc, "artifacts").as_array()) {
        std::vector<std::string> names = {at(a, "path").as_string()};
        for (const auto& also : at(a, "also_at").as_array()) names.push_back(also.as_string());
        for (const auto& name : names) {
          ASSERT_TRUE(content.contains(name)) << name;
          EXPECT_EQ(at(a, "sha256").as_string(), hex(content[name])) << name;
          EXPECT_EQ(at(a, "bytes").as_u64(), content[name].size()) << name;
          ++listed;
        }
      }
      // Summing main paths and also_at entries counts every written file exactly once.
      EXPECT_EQ(listed, content.size());
      if (!first) first = doc;
      // Every thread count and form must yield the same document as the first combination.
      EXPECT_TRUE(doc == *first);
    }
  }
}

TEST(WriteOwned, RefusesWhatItDoesNotOwn) {
  TempDir dir;
  const fs::path target = dir / "quorvex-manifest.json";
  const json::Value doc = *json::parse(R"({"schema":"quorvex-manifest.v1","n":1})");
  const std::string not_doc = target.string() + " exists and is not a quorvex-manifest.v1 document; refusing to overwrite it";
  const std::string not_file = target.string() + " exists and is not a quorvex file; refusing to overwrite it";
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string message;
  };
  const Case cases[] = {
      {"empty", [&] { write_text(target, ""); }, not_doc},
      {"malformed", [&] { write_text(target, "{\"schema\":"); }, not_doc},
      {"other schema", [&] { write_text(target, R"({"schema":"quorvex-batch-run.v1"})"); }, not_doc},
      {"schema not a string", [&] { write_text(target, R"({"schema":1})"); }, not_doc},
      {"directory", [&] { fs::create_directories(target); }, not_file},
      {"link to an owned document",
       [&] {
         write_text(dir / "owned.json", R"({"schema":"quorvex-manifest.v1"})");
         fs::create_symlink(dir / "owned.json", target);
       },
       not_file},
      {"dangling link", [&] { fs::create_symlink(dir / "nowhere.json", target); }, not_file},
  };
  for (const auto& c : cases) {
    fs::remove_all(target);
    fs::remove_all(dir / "owned.json");
    c.plant();
    // symlink_status does not follow links, so only a real regular file at the target has content
    // worth snapshotting.
    const std::string before = fs::is_regular_file(fs::symlink_status(target)) ? read_text(target) : "";
    auto done = manifest::write_owned(target, "quorvex-manifest.v1", doc);
    ASSERT_FALSE(done.has_value()) << c.name;
    EXPECT_EQ(done.error().to_string(), c.message) << c.name;
    // A refused write leaves an existing regular file at the target unchanged.
    if (fs::is_regular_file(fs::symlink_status(target))) {
      EXPECT_EQ(read_text(target), before) << c.name;
    }
    // A link is refused without writing through it, even when it points at a file that carries the
    // wanted schema.
    if (fs::exists(dir / "owned.json")) {
      EXPECT_EQ(read_text(dir / "owned.json"), R"({"schema":"quorvex-manifest.v1"})") << c.name;
    }
    // No temporary file may remain after a refusal.
    for (const auto& name : entries(dir.path())) EXPECT_FALSE(name.starts_with(".tmp")) << c.name;
  }
  // A dangling link is not followed to create its target.
  EXPECT_FALSE(fs::exists(dir / "nowhere.json"));
}

TEST(WriteOwned, ReplacesItsOwnDocumentAtomically) {
  TempDir dir;
  const fs::path target = dir / "batch-run.json";
  const json::Value first = *json::parse(R"({"schema":"quorvex-batch-run.v1","n":1})");
  const json::Value second = *json::parse(R"({"schema":"quorvex-batch-run.v1","n":2,"list":[]})");
  ASSERT_TRUE(manifest::write_owned(target, "quorvex-batch-run.v1", first).has_value());
  // write_owned writes the pretty form of the document.
  EXPECT_EQ(read_text(target), json::write_pretty(first));
  ASSERT_TRUE(manifest::write_owned(target, "quorvex-batch-run.v1", second).has_value());
  // Member order follows the parsed document (schema, n, list) rather than being sorted.
  EXPECT_EQ(read_text(target), "{\n  \"schema\": \"quorvex-batch-run.v1\",\n  \"n\": 2,\n  \"list\": []\n}");
  // The replacement leaves only the target behind, with no temporary file.
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"batch-run.json"});
  // A document of another schema is not overwritten by this writer.
  auto refused = manifest::write_owned(target, "quorvex-manifest.v1", first);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(read_text(target), json::write_pretty(second));
}

TEST(WriteOwned, RelativePathAndFailedWrites) {
  TempDir dir;
  // The working directory is the temporary directory, so relative paths resolve inside it.
  quorvex::testing::ScopedCwd cwd(dir.path());
  const json::Value doc = *json::parse(R"({"schema":"s.v1"})");
  ASSERT_TRUE(manifest::write_owned("plain.json", "s.v1", doc).has_value());
  EXPECT_EQ(read_text(dir / "plain.json"), json::write_pretty(doc));
  // No directory to create the temporary file in.
  auto done = manifest::write_owned("missing/doc.json", "s.v1", doc);
  ASSERT_FALSE(done.has_value());
  // A missing parent directory fails at the writing step.
  EXPECT_EQ(done.error().to_string(), "writing missing/doc.json: No such file or directory");
  write_text(dir / "file", "x");
  done = manifest::write_owned("file/doc.json", "s.v1", doc);
  ASSERT_FALSE(done.has_value());
  // A regular file used as a parent directory fails earlier, at the inspecting step, and the error
  // names that stage.
  EXPECT_EQ(done.error().to_string(), "inspecting file/doc.json: Not a directory");
}

}  // namespace

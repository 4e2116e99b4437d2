// Segmented snapshots: the manifest checks on opening, the row and file-name
// rules, queries over segments (rank order, row indexes, the overlap rule)
// and the verification of every segment file at query time.
// GCC 12's libstdc++ reports "text" + std::string as an overlapping copy
// (-Wrestrict): a known false positive of that compiler, silenced at <string>.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#include <string>
#pragma GCC diagnostic pop
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <bit>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "threads.hpp"

#include "embedding_support.hpp"
#include "support/files.hpp"
#include "general/embedding_index.hpp"
#include "general/sha256_lanes.hpp"

namespace quorvex::general::embedding_index {
namespace {

using namespace quorvex::embedding_support;
using json::Value;
namespace fs = std::filesystem;

// Four values per vector for the small hand-made snapshots.
constexpr std::uint64_t kDims = 4;

// Gives "ok" or the error text, so a test can compare success and failure as one string; the
// template serves query and row results.
std::string outcome(const Result<Index>& r) { return r ? std::string("ok") : r.error().to_string(); }
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? std::string("ok") : r.error().to_string();
}

// Pairs row paths with their vectors by position, and names the two files name.json for metadata
// and name.bin for vectors.
SegmentSpec segment(std::uint8_t shard, std::vector<std::string> paths, std::vector<std::vector<float>> vectors,
                    std::string name) {
  return SegmentSpec{shard, std::move(paths), std::move(vectors), name + ".json", name + ".bin"};
}

// Two segments: shard 1 with three rows, shard 7 with two.
struct Snapshot {
  // Declared before dir, whose initializer uses it; members are set up in declaration order.
  quorvex::testing::TempDir tmp;
  fs::path dir = tmp / "snap";
  std::vector<std::string> first = paths_in_shard(1, 3);
  std::vector<std::string> second = paths_in_shard(7, 2);
  // The manifest as written; tests edit it in memory and write it back with write_manifest before
  // loading.
  Value manifest;
  // Rows 0 to 2 live in s0 and rows 3 and 4 in s1, since row indexes run on across segments in
  // manifest order.
  Snapshot() {
    manifest = write_snapshot(dir, contract_json(kDims), kDims,
                              {segment(1, first, {unit({1, 0, 0, 0}), unit({0, 1, 0, 0}), unit({1, 1, 0, 0})}, "s0"),
                               segment(7, second, {unit({0, 0, 1, 0}), unit({1, 0, 1, 0})}, "s1")});
  }
  // Member key of segment i, returned as a pointer so a test can overwrite it in place.
  Value* seg(std::size_t i, std::string_view key) { return manifest.find("segments")->as_array()[i].find(key); }
  // Opens the snapshot afresh on each call, so any change on disk since the last call is seen;
  // gives the compact hits text or the error text.
  std::string query(std::vector<float> q, std::uint64_t top = 10) {
    auto index = Index::load(dir);
    if (!index) return index.error().to_string();
    auto r = index->query(identity_of(contract_json(kDims)), q, top);
    return r ? json::write_compact(*r) : r.error().to_string();
  }
};

const std::string kInvalid = "invalid configuration: ";

// Two lower-case hex digits of a byte, high nibble first: 0x6a gives "6a".
std::string fmt_hex(unsigned char c) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  return {kHexDigits[c >> 4], kHexDigits[c & 15]};
}

// Each case starts from a fresh snapshot, edits one thing and reloads. Faults inside a segment
// entry give the segment message. Top-level totals, dimensions, the contract digest, schema and
// encoding give the count message. The reader's own errors pass through with their text.
TEST(SnapshotLoad, ManifestChecks) {
  using Edit = std::function<void(Snapshot&)>;
  auto set = [](std::size_t i, std::string_view key, Value v) {
    return [=](Snapshot& s) { *s.seg(i, key) = v; };
  };
  auto top = [](std::string_view key, Value v) { return [=](Snapshot& s) { *s.manifest.find(key) = v; }; };
  struct Case {
    std::string name;
    Edit edit;
    std::string want;
  };
  const std::string segments = kInvalid + "invalid segment manifest";
  const std::string counts = kInvalid + "index contract/count/size mismatch";
  // File names must be distinct across the whole manifest and within one segment, and each must be
  // one plain component. A digest must be 64 lower-case hex digits, and a segment holds 1 to 4096
  // rows. The row-count cases also set the total (0 + 2 = 2, 4097 + 2 = 4099), so only the
  // per-segment limit is broken.
  const Case cases[] = {
      {"as written", [](Snapshot&) {}, "ok"},
      {"shard below the previous", set(1, "shard", Value(0)), segments},  // 1 then 0
      {"metadata reuses a vectors name", set(1, "metadata", Value("s0.bin")), segments},
      {"one segment's two names equal", set(0, "vectors", Value("s0.json")), segments},
      {"upper-case digest", set(0, "metadata_sha256", Value(std::string(64, 'A'))), segments},
      {"short digest", set(1, "vectors_sha256", Value(std::string(63, 'a'))), segments},
      {"dot-slash name", set(0, "vectors", Value("./x.bin")), segments},
      {"parent name", set(0, "vectors", Value("../x.bin")), segments},
      {"sub-directory name", set(0, "metadata", Value("sub/x.json")), segments},
      {"empty name", set(0, "metadata", Value("")), segments},
      {"backslash name", set(0, "metadata", Value("a\\b")), segments},
      {"zero rows in a segment",
       [](Snapshot& s) {
         *s.seg(0, "rows") = Value(0);
         *s.manifest.find("rows") = Value(2);
       },
       segments},
      {"4097 rows in a segment",
       [](Snapshot& s) {
         *s.seg(0, "rows") = Value(4097);
         *s.manifest.find("rows") = Value(4099);
       },
       segments},
      {"segment rows add up to one more", top("rows", Value(4)), counts},
      {"dimensions differ from the contract", top("dimensions", Value(5)), counts},
      {"digest in upper case",
       [](Snapshot& s) {
         std::string d = s.manifest.find("model_contract_sha256")->as_string();
         // Upper-casing every letter leaves the digest's value intact, yet it is refused, since
         // only lower case is taken.
         for (char& c : d) c = char(std::toupper(static_cast<unsigned char>(c)));
         *s.manifest.find("model_contract_sha256") = Value(d);
       },
       counts},
      {"schema", top("schema", Value("quorvex-embedding-index.v1")), counts},
      {"encoding", top("vector_encoding", Value("f32")), counts},
      {"a million and one rows", top("rows", Value(1000001)), counts},
      {"unknown member", [](Snapshot& s) { s.manifest.push("extra", Value(1)); },
       kInvalid + "unknown field `extra`, expected one of `schema`, `model`, `model_contract_sha256`, `dimensions`, "
                  "`vector_encoding`, `rows`, `segments`"},
      {"shard above 255", set(0, "shard", Value(256)),
       kInvalid + "invalid value: integer `256`, expected u8"},
      {"contract rule", [](Snapshot& s) { *s.manifest.find("model")->find("family") = Value("clip"); },
       kInvalid + "invalid embedding export interface"},
  };
  for (const Case& c : cases) {
    Snapshot s;
    c.edit(s);
    write_manifest(s.dir, s.manifest);
    // Reader messages are compared without their position.
    const std::string got = outcome(Index::load(s.dir));
    // For messages without a position, find gives npos, and substr then keeps the whole text.
    EXPECT_EQ(got.substr(0, got.find(" at line")), c.want) << c.name;
  }
}

// Shards may repeat but never go down. Each entry is a copy of segment 0 with its own file names
// and one row. Loading succeeds although these files do not exist, so opening reads only the
// manifest.
TEST(SnapshotLoad, ShardOrderDuplicateKeysAndSize) {
  // Shards 0, 0, 3, 3, 200 pass; 0, 0, 3, 2 fail.
  for (const auto& [shards, want] : std::vector<std::pair<std::vector<int>, std::string>>{
           {{0, 0, 3, 3, 200}, "ok"}, {{0, 0, 3, 2}, kInvalid + "invalid segment manifest"}}) {
    Snapshot s;
    Value one = s.manifest.find("segments")->as_array()[0];
    Value list = Value::array();
    for (std::size_t i = 0; i < shards.size(); ++i) {
      Value seg = one;
      *seg.find("shard") = Value(shards[i]);
      *seg.find("rows") = Value(1);
      *seg.find("metadata") = Value("m" + std::to_string(i));
      *seg.find("vectors") = Value("v" + std::to_string(i));
      list.push_back(seg);
    }
    *s.manifest.find("segments") = list;
    *s.manifest.find("rows") = Value(shards.size());
    write_manifest(s.dir, s.manifest);
    EXPECT_EQ(outcome(Index::load(s.dir)), want);
  }
  // A repeated key inside the manifest's contract is refused.
  Snapshot s;
  std::string text = json::write_compact(s.manifest);
  // Inserts a second "family" member ahead of the existing one, so the contract object names it
  // twice.
  text.replace(text.find("\"family\""), 0, R"("family":"dinov2-small",)");
  write_file(s.dir / "quorvex-embedding-index.v2.json", text);
  const std::string duplicate = outcome(Index::load(s.dir));
  EXPECT_EQ(duplicate.substr(0, duplicate.find(" at line")), kInvalid + "duplicate field `family`");
  // 4 MiB exactly is read; one byte more is refused by the bounded reader.
  text = json::write_compact(s.manifest);
  // Pads with spaces to exactly kManifestLimit bytes, which still loads; the next write adds one
  // byte more.
  text.append(kManifestLimit - text.size(), ' ');
  write_file(s.dir / "quorvex-embedding-index.v2.json", text);
  EXPECT_EQ(outcome(Index::load(s.dir)), "ok");
  write_file(s.dir / "quorvex-embedding-index.v2.json", text + " ");
  EXPECT_EQ(outcome(Index::load(s.dir)), kInvalid + "input exceeds byte limit");
}

// A file name is a single component. "..x" and ".hidden" are names, and a trailing slash is taken.
// ".", "..", inner separators, a leading "./" or "/", backslashes, the empty name and 4097
// characters are not.
TEST(SnapshotRules, FileNamesAndRowPaths) {
  for (const char* ok : {"x.bin", "x.bin/", "..x", ".hidden"}) EXPECT_TRUE(file_name(ok)) << ok;
  for (const char* bad : {"", "./x.bin", "../x.bin", "sub/x.bin", "/x.bin", ".", "..", "a\\b"})
    EXPECT_FALSE(file_name(bad)) << bad;
  EXPECT_FALSE(file_name(std::string(4097, 'x')));
  // Two dots count only as a whole component; inside or beside a name they are part of it.
  for (const char* ok : {"b.png", "a/./b.png", "a//b.png", "a/b/c.png", "a..b/c", "a/..b", "a/b..", "...", "a/...",
                         "a/.", "a/"})
    EXPECT_TRUE(row_path(ok)) << ok;
  // Row paths refuse a leading "./", a lone ".", any ".." component, a leading slash and
  // backslashes. A "." component inside the path and empty components are taken. 4096 bytes is the
  // longest accepted.
  for (const char* bad : {"", "./b.png", "a/../b.png", "/b.png", "a\\b.png", "..", ".", "../a", "a/..", "a/../",
                          "a//../b", "a/b/..", "a/.../../b"})
    EXPECT_FALSE(row_path(bad)) << bad;
  EXPECT_TRUE(row_path(std::string(4096, 'p')));
  EXPECT_FALSE(row_path(std::string(4097, 'p')));
  // path_less compares bytes as unsigned values, with a prefix first: "B" (0x42) comes before "a"
  // (0x61), and "z" (0x7a) before the byte 0xc3 that starts "é".
  EXPECT_TRUE(path_less("a", "ab"));
  EXPECT_TRUE(path_less("B", "a"));
  EXPECT_TRUE(path_less("z", "\xc3\xa9"));
  EXPECT_FALSE(path_less("ab", "ab"));
}

TEST(SnapshotQuery, RankOrderRowIndexesAndChecks) {
  Snapshot s;
  // Scores against (1,0.5,0,0): row 2 (0.95), row 0 (0.89), row 4 (0.63), row 1 (0.45), row 3 (0).
  const std::string got = s.query({1.0f, 0.5f, 0.0f, 0.0f}, 3);
  // Top 3 keeps rows 2, 0 and 4.
  Value hits = *json::parse(got)->find("hits");
  ASSERT_EQ(hits.as_array().size(), 3u);
  EXPECT_EQ(hits.as_array()[0].find("row_index")->as_u64(), 2u);
  EXPECT_EQ(hits.as_array()[0].find("row")->find("path")->as_string(), s.first[2]);
  EXPECT_EQ(hits.as_array()[1].find("row_index")->as_u64(), 0u);
  EXPECT_EQ(hits.as_array()[2].find("row_index")->as_u64(), 4u);
  const auto expected = *embedding::cosine(std::vector<float>{1.0f, 0.5f, 0, 0}, unit({1, 1, 0, 0}));
  // The reported cosine equals, bit for bit, what embedding::cosine gives for the query and the
  // stored vector.
  EXPECT_EQ(hits.as_array()[0].find("cosine")->as_f64(), expected);
  // Members in byte order, the row as its two members.
  EXPECT_EQ(got.substr(0, 19), R"({"hits":[{"cosine":)");
  // The row's encoded_sha256 is the digest of its path, as the snapshot helper writes it.
  EXPECT_NE(got.find(R"("row":{"encoded_sha256":")" + localized::digest(s.first[2]) + R"(","path":")" + s.first[2] +
                     R"("},"row_index":2})"),
            std::string::npos);
  // The second segment's rows continue the count: (0,0,1,0) is row 3.
  EXPECT_NE(s.query({0, 0, 1, 0}, 1).find(R"("row_index":3})"), std::string::npos);
  // Fewer rows than top: all five.
  EXPECT_EQ(json::parse(s.query({0, 0, 1, 0}, 100))->find("hits")->as_array().size(), 5u);

  // top must lie in 1 to 100, and the query must have the contract's four dimensions. The contract
  // identity must match exactly, so its upper-case spelling is refused.
  const std::string mismatch = kInvalid + "query/index contract, dimensions, count or top mismatch";
  auto index = Index::load(s.dir);
  ASSERT_TRUE(index);
  const std::string id = identity_of(contract_json(kDims));
  std::string upper = id;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(outcome(index->query(id, std::vector<float>{1, 0, 0, 0}, 0)), mismatch);
  EXPECT_EQ(outcome(index->query(id, std::vector<float>{1, 0, 0, 0}, 101)), mismatch);
  EXPECT_EQ(outcome(index->query(id, std::vector<float>{1, 0, 0, 0, 0}, 1)), mismatch);
  EXPECT_EQ(outcome(index->query(upper, std::vector<float>{1, 0, 0, 0}, 1)), mismatch);
  EXPECT_EQ(outcome(index->query(id, std::vector<float>{1, 0, 0, 0}, 100)), "ok");
  // A zero query is refused before any segment file is read.
  fs::remove(s.dir / "s0.json");
  fs::remove(s.dir / "s0.bin");
  EXPECT_EQ(outcome(index->query(id, std::vector<float>{0, 0, 0, 0}, 1)), kInvalid + "invalid embedding");

  // No segments and no rows: opens, and every query is refused.
  quorvex::testing::TempDir tmp;
  // An empty snapshot opens, but even a well-formed query is refused with the mismatch message.
  write_snapshot(tmp / "empty", contract_json(kDims), kDims, {});
  auto empty = Index::load(tmp / "empty");
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ(outcome(empty->query(id, std::vector<float>{1, 0, 0, 0}, 1)), mismatch);
}

// Equal scores rank by the smaller path, not by segment order. The later segment's path sorts
// first and leads the hits while keeping its row index 1.
TEST(SnapshotQuery, EqualScoresRankBySmallerPathAcrossSegments) {
  quorvex::testing::TempDir tmp;
  // The later segment (shard 9) holds the smaller path; equal vectors score equal.
  const std::string late = paths_in_shard(9, 1, "a")[0];
  const std::string early = paths_in_shard(2, 1, "z")[0];
  write_snapshot(tmp / "s", contract_json(kDims), kDims,
                 {segment(2, {early}, {unit({1, 2, 3, 4})}, "first"), segment(9, {late}, {unit({1, 2, 3, 4})}, "second")});
  auto index = Index::load(tmp / "s");
  ASSERT_TRUE(index);
  auto r = index->query(identity_of(contract_json(kDims)), std::vector<float>{1, 2, 3, 4}, 2);
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& hits = r->find("hits")->as_array();
  EXPECT_EQ(hits[0].find("row")->find("path")->as_string(), late);
  EXPECT_EQ(hits[0].find("row_index")->as_u64(), 1u);
  EXPECT_EQ(hits[1].find("row")->find("path")->as_string(), early);
}

// For two segments of one shard, the second must begin after the last path of the first. Sharing
// paths[1], or starting below the first's last path, is refused only when a query reads the rows;
// loading succeeds in every case.
TEST(SnapshotQuery, OverlappingSegmentsOfOneShard) {
  const auto paths = paths_in_shard(4, 3);
  const std::vector<float> v = unit({1, 0, 0, 0});
  struct Case {
    std::vector<std::string> a, b;
    std::string want;
  };
  const Case cases[] = {
      {{paths[0], paths[1]}, {paths[2]}, "ok"},
      {{paths[0], paths[1]}, {paths[1], paths[2]}, kInvalid + "overlapping segment rows"},
      {{paths[1], paths[2]}, {paths[0]}, kInvalid + "overlapping segment rows"},
  };
  for (const Case& c : cases) {
    quorvex::testing::TempDir tmp;
    write_snapshot(tmp / "s", contract_json(kDims), kDims,
                   {segment(4, c.a, std::vector<std::vector<float>>(c.a.size(), v), "a"),
                    segment(4, c.b, std::vector<std::vector<float>>(c.b.size(), v), "b")});
    auto index = Index::load(tmp / "s");
    ASSERT_TRUE(index);
    EXPECT_EQ(outcome(index->query(identity_of(contract_json(kDims)), v, 10)), c.want);
  }
}

// Damage made after opening shows at query time. A flipped bit or a cut byte gives a hash or size
// message, and a missing file gives the opener's error. A symbolic link is refused rather than
// followed. Rewritten contents with fresh digests reach the vector norm and row rules.
TEST(SnapshotQuery, SegmentFilesAreVerifiedAtQueryTime) {
  using Damage = std::function<void(Snapshot&)>;
  // Flips the lowest bit of the byte at `at` and writes the file back, leaving the manifest's
  // digest stale.
  auto replace_byte = [](const char* name, std::size_t at) {
    return [=](Snapshot& s) {
      std::string bytes = quorvex::testing::read_text(s.dir / name);
      bytes[at] = char(bytes[at] ^ 0x01);
      write_file(s.dir / name, bytes);
    };
  };
  // Rewrites segment 1 with the given vectors and metadata rows, digests updated.
  auto rewrite = [](std::vector<std::vector<float>> vectors, std::vector<std::string> paths = {}) {
    return [=](Snapshot& s) {
      std::vector<std::string> p = paths.empty() ? s.second : paths;
      s.manifest = write_snapshot(s.dir, contract_json(kDims), kDims,
                                  {segment(1, s.first, {unit({1, 0, 0, 0}), unit({0, 1, 0, 0}), unit({1, 1, 0, 0})}, "s0"),
                                   segment(7, p, vectors, "s1")});
    };
  };
  struct Case {
    std::string name;
    Damage damage;
    std::string want;
  };
  // A stored vector's norm must stay near 1: 0.9995 passes and 1.0011 is refused. Row paths must
  // belong to the segment's shard and be in order, so the plain names "a.png" and "b.png" are
  // refused as rows of shard 7.
  const Case cases[] = {
      {"last segment's vectors changed", replace_byte("s1.bin", 5), kInvalid + "segment vector hash mismatch"},
      {"metadata changed", replace_byte("s0.json", 3), kInvalid + "segment metadata hash mismatch"},
      {"vectors one byte short",
       [](Snapshot& s) {
         std::string b = quorvex::testing::read_text(s.dir / "s1.bin");
         write_file(s.dir / "s1.bin", b.substr(1));
       },
       kInvalid + "segment vector size mismatch"},
      {"metadata missing", [](Snapshot& s) { fs::remove(s.dir / "s1.json"); },
       "opening image input: No such file or directory"},
      {"vectors missing", [](Snapshot& s) { fs::remove(s.dir / "s1.bin"); },
       kInvalid + "embedding index IO: No such file or directory"},
      {"vectors as a directory",
       [](Snapshot& s) {
         fs::remove(s.dir / "s1.bin");
         fs::create_directory(s.dir / "s1.bin");
       },
       kInvalid + "segment vector size mismatch"},
      {"vectors through a symbolic link",
       [](Snapshot& s) {
         fs::rename(s.dir / "s1.bin", s.tmp / "elsewhere.bin");
         fs::create_symlink(s.tmp / "elsewhere.bin", s.dir / "s1.bin");
       },
       kInvalid + "embedding index IO: Too many levels of symbolic links"},
      {"metadata through a symbolic link",
       [](Snapshot& s) {
         fs::rename(s.dir / "s1.json", s.tmp / "elsewhere.json");
         fs::create_symlink(s.tmp / "elsewhere.json", s.dir / "s1.json");
       },
       "opening image input: Too many levels of symbolic links"},
      {"norm 1.0011", rewrite({unit({0, 0, 1, 0}), {0, 0, 0, 1.0011f}}), kInvalid + "non-unit/nonfinite index vector"},
      {"norm 0.9995", rewrite({unit({0, 0, 1, 0}), {0, 0, 0, 0.9995f}}), "ok"},
      {"row out of its shard", rewrite({unit({0, 0, 1, 0}), unit({0, 0, 0, 1})}, {"a.png", "b.png"}),
       kInvalid + "segment rows invalid"},
      {"rows out of order",
       [&](Snapshot& s) {
         rewrite({unit({0, 0, 1, 0}), unit({0, 0, 0, 1})}, {s.second[1], s.second[0]})(s);
       },
       kInvalid + "segment rows invalid"},
  };
  for (const Case& c : cases) {
    Snapshot s;
    auto index = Index::load(s.dir);
    ASSERT_TRUE(index) << c.name;
    c.damage(s);
    // The manifest was read at opening; the damage shows when a query reaches the segment.
    auto r = (c.name.starts_with("norm") || c.name.starts_with("row")) ? Index::load(s.dir) : std::move(index);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(outcome(r->query(identity_of(contract_json(kDims)), std::vector<float>{0, 0, 0, 1}, 5)), c.want)
        << c.name;
  }
}

// The query as the steps of one segment at a time give it: rows, the
// verified reader, each vector and its cosine in row order, a stable insert
// into the hits kept. The parallel query must return the same text.
std::string reference_query(const Index& index, std::span<const float> query, std::uint64_t top) {
  // A legacy manifest ranks equal scores by row index and skips the overlap rule; otherwise ties
  // go to the smaller path.
  const bool legacy = index.legacy_manifest.has_value();
  struct Hit {
    std::uint64_t row_index;
    Row row;
    double score;
  };
  // Maps a double's bits to an integer that orders like the value. Positive bit patterns stay as
  // they are, while negative ones have every bit but the sign flipped, so larger magnitudes sort
  // lower. This gives a total order, in which −0.0 maps to −1, just below +0.0 at 0.
  const auto key = [](double d) {
    const auto b = std::bit_cast<std::int64_t>(d);
    return b ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(b >> 63) >> 1);
  };
  // True when a ranks before b: the higher key comes first.
  const auto before = [&](const Hit& a, const Hit& b) {
    if (key(a.score) != key(b.score)) return key(a.score) > key(b.score);
    return legacy ? a.row_index < b.row_index : path_less(a.row.path, b.row.path);
  };
  std::vector<Hit> hits;
  // Global row index, running on across segments in manifest order.
  std::uint64_t counter = 0;
  // Shard and last path of the segment before, for the overlap rule.
  std::optional<std::pair<std::uint8_t, std::string>> previous;
  for (std::size_t seg = 0; seg < index.manifest.segments.size(); ++seg) {
    auto rows = index.rows(seg);
    if (!rows) return rows.error().to_string();
    const std::uint8_t shard = index.manifest.segments[seg].shard;
    // Only neighbouring segments of the same shard are compared, and the new first path must sort
    // strictly after the previous last one.
    if (!legacy && previous && previous->first == shard && !path_less(previous->second, rows->front().path))
      return invalid("overlapping segment rows").to_string();
    previous.emplace(shard, rows->back().path);
    // The reader is opened after the rows are read, so a segment's metadata failure is returned
    // before its vector failure.
    auto reader = index.reader(seg);
    if (!reader) return reader.error().to_string();
    for (Row& row : *rows) {
      auto v = read_vector(*reader, index.manifest.dimensions);
      if (!v) return v.error().to_string();
      auto score = embedding::cosine(query, *v);
      if (!score) return score.error().to_string();
      Hit hit{counter++, std::move(row), *score};
      // upper_bound places the hit after every equal one, keeping arrival order among ties;
      // trimming back to top after each insert keeps the list short.
      hits.insert(std::upper_bound(hits.begin(), hits.end(), hit, before), std::move(hit));
      if (hits.size() > top) hits.pop_back();
    }
  }
  // Members are inserted in name order, the order the query writes them.
  Value list = Value::array();
  for (const Hit& h : hits) {
    Value row = Value::object();
    row.insert("encoded_sha256", h.row.encoded_sha256);
    row.insert("path", h.row.path);
    Value hit = Value::object();
    hit.insert("cosine", h.score);
    hit.insert("row", std::move(row));
    hit.insert("row_index", h.row_index);
    list.push_back(std::move(hit));
  }
  Value out = Value::object();
  out.insert("hits", std::move(list));
  return json::write_compact(out);
}

// "<prefix><n><suffix>" (snprintf: GCC 12 warns wrongly on the string
// concatenation here).
std::string numbered(const char* prefix, std::size_t n, const char* suffix) {
  // A 64-byte buffer that snprintf cuts longer text to fit; numbered("m", 3, ".json") gives
  // "m3.json".
  char text[64];
  std::snprintf(text, sizeof text, "%s%zu%s", prefix, n, suffix);
  return text;
}

// A snapshot of many segments over a few shards (runs of one shard split
// into consecutive segments), rows of random unit vectors with some
// repeated so that equal scores meet across segments.
std::vector<SegmentSpec> random_segments(std::mt19937& rng, std::size_t dims) {
  std::vector<SegmentSpec> out;
  std::vector<std::vector<float>> shared;
  // Three vectors that about one row in five reuses, so equal scores meet across segments.
  for (int i = 0; i < 3; ++i) shared.push_back(unit(random_vector(rng, dims)));
  // Shard 17 appears twice, so two runs of one shard follow each other.
  for (std::uint8_t shard : {std::uint8_t{3}, std::uint8_t{17}, std::uint8_t{17}, std::uint8_t{90}, std::uint8_t{200}}) {
    // One to four segments per run, sharing pieces × 30 paths split unevenly.
    const std::size_t pieces = 1 + rng() % 4;
    auto paths = paths_in_shard(shard, pieces * 30, numbered("p", shard, ""));
    std::size_t at = 0;
    for (std::size_t k = 0; k < pieces; ++k) {
      SegmentSpec s;
      s.shard = shard;
      // The last piece takes the rest. Any other piece takes 1 plus a random amount, leaving at
      // least one path for each piece after it. With 90 paths and three pieces, the first takes
      // between 1 and 88.
      const std::size_t n = k + 1 == pieces ? paths.size() - at : 1 + rng() % (paths.size() - at - (pieces - k - 1));
      for (std::size_t i = 0; i < n; ++i) {
        s.paths.push_back(paths[at + i]);
        s.vectors.push_back(rng() % 5 == 0 ? shared[rng() % shared.size()] : unit(random_vector(rng, dims)));
      }
      at += n;
      // Names count all segments so far, so they are unique across runs.
      s.metadata = numbered("m", out.size(), ".json");
      s.vectors_file = numbered("v", out.size(), ".f32");
      out.push_back(std::move(s));
    }
  }
  // Paths of one shard taken twice continue after the first run.
  for (std::size_t i = 1; i < out.size(); ++i)
    if (out[i].shard == out[i - 1].shard && !path_less(out[i - 1].paths.back(), out[i].paths.front())) {
      // Both runs of shard 17 use the stem "p17", so the second run may not sort after the first.
      // Its paths are then replaced by ones with the stem "q<i>" when those sort after.
      const std::string stem = numbered("q", i, "");
      auto later = paths_in_shard(out[i].shard, out[i].paths.size(), stem);
      if (path_less(out[i - 1].paths.back(), later.front())) out[i].paths = later;
    }
  return out;
}

// Every combination of sums form and thread count must give exactly the reference text, for two
// row widths, four queries and three tops.
TEST(SnapshotQuery, SameHitsAsTheSegmentBySegmentSteps) {
  std::mt19937 rng(5);
  // 300 values: rows of 1,200 bytes, so the chunks read hold whole rows but
  // end inside a hash block; 5 values: many rows per chunk.
  for (std::size_t dims : {std::size_t{300}, std::size_t{5}}) {
    quorvex::testing::TempDir tmp;
    const auto segments = random_segments(rng, dims);
    write_snapshot(tmp / "s", contract_json(dims), dims, segments);
    auto index = Index::load(tmp / "s");
    ASSERT_TRUE(index) << index.error().to_string();
    const std::string id = identity_of(contract_json(dims));
    for (int q = 0; q < 4; ++q) {
      // A stored vector as the query makes equal top scores.
      std::vector<float> query = q == 0 ? segments[1].vectors[0] : random_vector(rng, dims);
      for (std::uint64_t top : {1, 10, 100}) {
        const std::string want = reference_query(*index, query, top);
        ASSERT_EQ(want.substr(0, 8), R"({"hits":)");
        for (SumsForm form : {SumsForm::Avx512, SumsForm::Avx2, SumsForm::Plain}) {
          // Each form runs with one thread and with eight; the cap holds for the loop body.
          for (std::size_t threads : {1, 8}) {
            // The form is switched back before the assertion, so a failing ASSERT does not leave
            // the next query on another form.
            use_sums_form(form);
            ::quorvex::threads::Cap limit{int(threads)};
            auto got = index->query(id, query, top);
            use_sums_form(SumsForm::Avx512);
            ASSERT_TRUE(got) << got.error().to_string();
            EXPECT_EQ(json::write_compact(*got), want) << dims << " " << top << " " << int(form) << " " << threads;
          }
        }
        // Every way of taking the digests: one message at a time, plain, each vector form.
        for (auto form : {sha256_lanes::Form::Library, sha256_lanes::Form::Plain, sha256_lanes::Form::Avx2}) {
          sha256_lanes::use_form(form);
          auto got = index->query(id, query, top);
          // Back to the best form, as before the loop.
          sha256_lanes::use_form(sha256_lanes::best_form());
          ASSERT_TRUE(got) << got.error().to_string();
          EXPECT_EQ(json::write_compact(*got), want) << dims << " " << top << " form " << int(form);
        }
      }
    }
  }
}

// Row sums at the edges of the float range: subnormal and tiny stored
// values, a query with values near the largest float. Every form of the
// scoring code gives the reference scores bit for bit (a product of two
// floats is exact in double precision, so fused and separate multiply-adds
// round alike).
TEST(SnapshotQuery, ScoresAtTheEdgesOfTheFloatRangeInEveryForm) {
  std::mt19937 rng(21);
  constexpr std::size_t dims = 37;  // rows of 16 and 8 lanes and a remainder
  SegmentSpec s;
  s.shard = 9;
  s.paths = paths_in_shard(9, 40);
  for (std::size_t r = 0; r < s.paths.size(); ++r) {
    std::vector<float> v = random_vector(rng, dims);
    // Each row gets a subnormal, the smallest normal value times 3, and 1e-30, at positions that
    // move with the row, before scaling to unit length.
    v[r % dims] = std::numeric_limits<float>::denorm_min() * float(1 + r);
    v[(r + 5) % dims] = std::numeric_limits<float>::min() * 3;
    v[(r + 11) % dims] = 1e-30f;
    s.vectors.push_back(unit(v));
  }
  s.metadata = "e.json";
  s.vectors_file = "e.f32";
  quorvex::testing::TempDir tmp;
  write_snapshot(tmp / "s", contract_json(dims), dims, {s});
  auto index = Index::load(tmp / "s");
  ASSERT_TRUE(index);
  std::vector<float> query = random_vector(rng, dims);
  // Query values near ±3e38 are left unnormalized; their products with unit values stay far inside
  // the double range.
  query[3] = 3.0e38f;
  query[7] = -2.5e38f;
  query[20] = std::numeric_limits<float>::denorm_min();
  const std::string want = reference_query(*index, query, 100);
  ASSERT_EQ(want.substr(0, 8), R"({"hits":)");
  for (SumsForm form : {SumsForm::Avx512, SumsForm::Avx2, SumsForm::Plain}) {
    use_sums_form(form);
    auto got = index->query(identity_of(contract_json(dims)), query, 100);
    use_sums_form(SumsForm::Avx512);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(json::write_compact(*got), want) << int(form);
  }
}

// With several damaged segments, the answer is the failure of the segment first in manifest order,
// whatever its kind. The vectors of segment 2 beat the metadata of 4, and the metadata of 1 beats
// the vectors of 5. Within one segment, a changed byte is reported as a hash mismatch ahead of the
// long vector it also holds.
TEST(SnapshotQuery, FirstFailingSegmentInManifestOrder) {
  std::mt19937 rng(6);
  constexpr std::size_t dims = 300;
  const auto segments = random_segments(rng, dims);
  ASSERT_GE(segments.size(), 6u);
  // XOR with 0x40 at an offset wrapped to the file size.
  auto flip = [](const fs::path& p, std::size_t at) {
    std::string bytes = quorvex::testing::read_text(p);
    bytes[at % bytes.size()] = char(bytes[at % bytes.size()] ^ 0x40);
    write_file(p, bytes);
  };
  // A vector of segment k stretched to norm 2 (its digest rewritten).
  auto stretch = [&](quorvex::testing::TempDir& tmp, std::size_t k) {
    auto specs = segments;
    // Doubling every value of the segment's last vector gives norm 2, and write_snapshot writes
    // fresh digests, so only the norm rule trips.
    for (float& x : specs[k].vectors.back()) x *= 2;
    write_snapshot(tmp / "s", contract_json(dims), dims, specs);
  };
  struct Case {
    std::string name;
    std::function<void(quorvex::testing::TempDir&)> damage;
    std::string want;
  };
  const std::string hash = kInvalid + "segment vector hash mismatch";
  const Case cases[] = {
      {"one byte of the last segment's vectors",
       [&](auto& t) { flip(t / "s" / segments.back().vectors_file, 1234); }, hash},
      {"a later segment's metadata and an earlier one's vectors",
       [&](auto& t) {
         flip(t / "s" / segments[4].metadata, 10);
         flip(t / "s" / segments[2].vectors_file, 77);
       },
       hash},
      {"an earlier segment's metadata and a later one's vectors",
       [&](auto& t) {
         flip(t / "s" / segments[1].metadata, 10);
         flip(t / "s" / segments[5].vectors_file, 77);
       },
       kInvalid + "segment metadata hash mismatch"},
      {"a long vector", [&](auto& t) { stretch(t, 3); }, kInvalid + "non-unit/nonfinite index vector"},
      {"a long vector in a segment whose bytes also changed",
       [&](auto& t) {
         stretch(t, 3);
         flip(t / "s" / segments[3].vectors_file, 5);
       },
       hash},
      {"a vectors file cut short after opening",
       [&](auto& t) {
         const fs::path p = t / "s" / segments[2].vectors_file;
         // Dropping 8 bytes, two float values, leaves the file short of rows × dimensions values.
         fs::resize_file(p, fs::file_size(p) - 8);
       },
       kInvalid + "segment vector size mismatch"},
  };
  for (const Case& c : cases) {
    quorvex::testing::TempDir tmp;
    write_snapshot(tmp / "s", contract_json(dims), dims, segments);
    c.damage(tmp);
    auto index = Index::load(tmp / "s");
    ASSERT_TRUE(index) << c.name;
    const std::vector<float> query = random_vector(rng, dims);
    // The reference and the threaded query, with 1 and 8 threads, must report the same first
    // failure.
    EXPECT_EQ(reference_query(*index, query, 10), c.want) << c.name;
    for (std::size_t threads : {1, 8}) {
      ::quorvex::threads::Cap limit{int(threads)};
      EXPECT_EQ(outcome(index->query(identity_of(contract_json(dims)), query, 10)), c.want) << c.name;
    }
  }
}

// More segments than a worker reads side by side, of uneven sizes (one to
// several chunks, rows that end inside a hash block): a stream whose
// segment is done takes the next one while the others are half read, and
// every segment before the first failure is read whatever the order.
TEST(SnapshotQuery, StreamsTakeNewSegmentsBesideHalfReadOnes) {
  std::mt19937 rng(8);
  constexpr std::size_t dims = 300;
  std::vector<SegmentSpec> segments;
  for (std::size_t k = 0; k < 40; ++k) {
    // Shards 0, 3, …, 117 rise strictly, so the overlap rule never applies.
    const auto shard = static_cast<std::uint8_t>(3 * k);
    SegmentSpec s;
    s.shard = shard;
    // Segments 0, 7, 14, 21, 28 and 35 hold up to 90 rows, and the rest up to 12.
    s.paths = paths_in_shard(shard, 1 + rng() % (k % 7 == 0 ? 90 : 12));
    for (std::size_t i = 0; i < s.paths.size(); ++i) s.vectors.push_back(unit(random_vector(rng, dims)));
    s.metadata = numbered("m", k, ".json");
    s.vectors_file = numbered("v", k, ".f32");
    segments.push_back(std::move(s));
  }
  auto flip = [](const fs::path& p, std::size_t at) {
    std::string bytes = quorvex::testing::read_text(p);
    bytes[at % bytes.size()] = char(bytes[at % bytes.size()] ^ 0x40);
    write_file(p, bytes);
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
  };
  const Case cases[] = {
      {"as written", [](const fs::path&) {}},
      {"the vectors of a late segment", [&](const fs::path& d) { flip(d / segments[33].vectors_file, 999); }},
      {"a metadata file, then later vectors",
       [&](const fs::path& d) {
         flip(d / segments[20].metadata, 3);
         flip(d / segments[30].vectors_file, 5);
       }},
      // Large segments are read first: the later, larger one fails before
      // the earlier, small one is reached, whose failure is still the answer.
      {"a small segment's metadata, then a large later one's vectors",
       [&](const fs::path& d) {
         flip(d / segments[30].metadata, 5);
         flip(d / segments[35].vectors_file, 7);
       }},
  };
  for (const Case& c : cases) {
    quorvex::testing::TempDir tmp;
    write_snapshot(tmp / "s", contract_json(dims), dims, segments);
    c.damage(tmp / "s");
    auto index = Index::load(tmp / "s");
    ASSERT_TRUE(index) << c.name;
    const std::vector<float> query = random_vector(rng, dims);
    // The reference gives either the hits or the first failure in manifest order, and every thread
    // count must match it.
    const std::string want = reference_query(*index, query, 10);
    for (std::size_t threads : {1, 3, 8}) {
      ::quorvex::threads::Cap limit{int(threads)};
      auto got = index->query(identity_of(contract_json(dims)), query, 10);
      EXPECT_EQ(got ? json::write_compact(*got) : got.error().to_string(), want) << c.name << " " << threads;
    }
  }
}

TEST(SnapshotRows, MetadataTextsReadAsTheJsonReaderReadsThem) {
  const auto paths = paths_in_shard(6, 2);
  const std::string h0 = localized::digest(paths[0]), h1 = localized::digest(paths[1]);
  // The second path with its last character written as a \u escape.
  std::string escaped = paths[1];
  const char last = escaped.back();
  escaped.pop_back();
  escaped += "\\u00" + fmt_hex(static_cast<unsigned char>(last));
  const std::string texts[] = {
      "[{\"path\":\"" + paths[0] + "\",\"encoded_sha256\":\"" + h0 + "\"},{\"path\":\"" + paths[1] +
          "\",\"encoded_sha256\":\"" + h1 + "\"}]",
      " [\n {\"path\" : \"" + paths[0] + "\" ,\t\"encoded_sha256\":\"" + h0 + "\"} ,\r\n{\"encoded_sha256\":\"" + h1 +
          "\",\"path\":\"" + paths[1] + "\"}\n] \n",
      "[{\"path\":\"" + paths[0] + "\",\"encoded_sha256\":\"" + h0 + "\"},{\"path\":\"" + escaped +
          "\",\"encoded_sha256\":\"" + h1 + "\"}]",
      "[[\"" + paths[0] + "\",\"" + h0 + "\"],[\"" + paths[1] + "\",\"" + h1 + "\"]]",
      "[{\"path\":\"" + paths[0] + "\",\"path\":\"" + paths[0] + "\",\"encoded_sha256\":\"" + h0 + "\"}]",
      "[{\"path\":\"" + paths[0] + "\",\"encoded_sha256\":\"" + h0 + "\",\"size\":1}]",
      "[{\"path\":\"" + paths[0] + "\"}]",
      "[{\"path\":\"" + paths[0] + "\",\"encoded_sha256\":\"" + h0 + "\"}] x",
      "[{\"path\":\"" + paths[0] + "\",\"encoded_sha256\":\"" + h0 + "\"},]",
      "[{\"path\":\"" + paths[0] + "\",\"encoded_sha256\":\"" + h0 + "\"}",
      "[{\"path\":\"" + paths[0] + "\t\",\"encoded_sha256\":\"" + h0 + "\"}]",
      "[]",
  };
  for (const std::string& text : texts) {
    quorvex::testing::TempDir tmp;
    Value m = write_snapshot(tmp / "s", contract_json(kDims), kDims,
                             {segment(6, paths, {unit({1, 0, 0, 0}), unit({0, 1, 0, 0})}, "a")});
    write_file(tmp / "s" / "a.json", text);
    *m.find("segments")->as_array()[0].find("metadata_sha256") = Value(localized::digest(text));
    write_manifest(tmp / "s", m);
    auto index = Index::load(tmp / "s");
    ASSERT_TRUE(index) << text;
    const auto want = json::from_text<std::vector<Row>>(text);
    std::string expected;
    // A reader error comes back as a configuration error carrying the reader's message. A list of
    // anything but two rows, "[]" among them, is refused as invalid rows.
    if (!want) expected = invalid(want.error().to_string()).to_string();
    else if (want->size() != 2) expected = kInvalid + "segment rows invalid";
    else expected = "ok";
    auto got = index->rows(0);
    EXPECT_EQ(outcome(got), expected) << text;
    if (got && want) {
      EXPECT_EQ(*got, *want) << text;
    }
    const std::vector<float> q = {1, 0, 0, 0};
    // The query reports the same outcome as reading the rows on their own.
    EXPECT_EQ(outcome(index->query(identity_of(contract_json(kDims)), q, 2)), expected) << text;
  }
}

// A stored vector of norm 0.9995 is scored as stored: the cosine equals embedding::cosine on those
// exact values.
TEST(SnapshotQuery, StoredVectorsAreUsedAsStored) {
  quorvex::testing::TempDir tmp;
  const auto paths = paths_in_shard(0, 1);
  write_snapshot(tmp / "s", contract_json(kDims), kDims, {segment(0, paths, {{0, 0.9995f, 0, 0}}, "s")});
  auto index = Index::load(tmp / "s");
  ASSERT_TRUE(index);
  const std::vector<float> q = {0.5f, 1, 0, 0};
  auto r = index->query(identity_of(contract_json(kDims)), q, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->find("hits")->as_array()[0].find("cosine")->as_f64(),
            *embedding::cosine(q, std::vector<float>{0, 0.9995f, 0, 0}));
}

}  // namespace
}  // namespace quorvex::general::embedding_index

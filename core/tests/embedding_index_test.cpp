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
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "embedding_support.hpp"
#include "fs_fixture.hpp"
#include "general/embedding_index.hpp"

namespace quorvex::general::embedding_index {
namespace {

using namespace quorvex::embedding_support;
using json::Value;
namespace fs = std::filesystem;

constexpr std::uint64_t kDims = 4;

std::string outcome(const Result<Index>& r) { return r ? std::string("ok") : r.error().to_string(); }
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? std::string("ok") : r.error().to_string();
}

SegmentSpec segment(std::uint8_t shard, std::vector<std::string> paths, std::vector<std::vector<float>> vectors,
                    std::string name) {
  return SegmentSpec{shard, std::move(paths), std::move(vectors), name + ".json", name + ".bin"};
}

// Two segments: shard 1 with three rows, shard 7 with two.
struct Snapshot {
  quorvex::testing::TempDir tmp;
  fs::path dir = tmp / "snap";
  std::vector<std::string> first = paths_in_shard(1, 3);
  std::vector<std::string> second = paths_in_shard(7, 2);
  Value manifest;
  Snapshot() {
    manifest = write_snapshot(dir, contract_json(kDims), kDims,
                              {segment(1, first, {unit({1, 0, 0, 0}), unit({0, 1, 0, 0}), unit({1, 1, 0, 0})}, "s0"),
                               segment(7, second, {unit({0, 0, 1, 0}), unit({1, 0, 1, 0})}, "s1")});
  }
  Value* seg(std::size_t i, std::string_view key) { return manifest.find("segments")->as_array()[i].find(key); }
  std::string query(std::vector<float> q, std::uint64_t top = 10) {
    auto index = Index::load(dir);
    if (!index) return index.error().to_string();
    auto r = index->query(identity_of(contract_json(kDims)), q, top);
    return r ? json::write_compact(*r) : r.error().to_string();
  }
};

const std::string kInvalid = "invalid configuration: ";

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
    EXPECT_EQ(got.substr(0, got.find(" at line")), c.want) << c.name;
  }
}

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
  text.replace(text.find("\"family\""), 0, R"("family":"dinov2-small",)");
  write_file(s.dir / "quorvex-embedding-index.v2.json", text);
  const std::string duplicate = outcome(Index::load(s.dir));
  EXPECT_EQ(duplicate.substr(0, duplicate.find(" at line")), kInvalid + "duplicate field `family`");
  // 4 MiB exactly is read; one byte more is refused by the bounded reader.
  text = json::write_compact(s.manifest);
  text.append(kManifestLimit - text.size(), ' ');
  write_file(s.dir / "quorvex-embedding-index.v2.json", text);
  EXPECT_EQ(outcome(Index::load(s.dir)), "ok");
  write_file(s.dir / "quorvex-embedding-index.v2.json", text + " ");
  EXPECT_EQ(outcome(Index::load(s.dir)), kInvalid + "input exceeds byte limit");
}

TEST(SnapshotRules, FileNamesAndRowPaths) {
  for (const char* ok : {"x.bin", "x.bin/", "..x", ".hidden"}) EXPECT_TRUE(file_name(ok)) << ok;
  for (const char* bad : {"", "./x.bin", "../x.bin", "sub/x.bin", "/x.bin", ".", "..", "a\\b"})
    EXPECT_FALSE(file_name(bad)) << bad;
  EXPECT_FALSE(file_name(std::string(4097, 'x')));
  for (const char* ok : {"b.png", "a/./b.png", "a//b.png", "a/b/c.png"}) EXPECT_TRUE(row_path(ok)) << ok;
  for (const char* bad : {"", "./b.png", "a/../b.png", "/b.png", "a\\b.png", "..", "."}) EXPECT_FALSE(row_path(bad)) << bad;
  EXPECT_TRUE(row_path(std::string(4096, 'p')));
  EXPECT_FALSE(row_path(std::string(4097, 'p')));
  EXPECT_TRUE(path_less("a", "ab"));
  EXPECT_TRUE(path_less("B", "a"));
  EXPECT_TRUE(path_less("z", "\xc3\xa9"));
  EXPECT_FALSE(path_less("ab", "ab"));
}

TEST(SnapshotQuery, RankOrderRowIndexesAndChecks) {
  Snapshot s;
  // Scores against (1,0.5,0,0): row 2 (0.95), row 0 (0.89), row 4 (0.63), row 1 (0.45), row 3 (0).
  const std::string got = s.query({1.0f, 0.5f, 0.0f, 0.0f}, 3);
  Value hits = *json::parse(got)->find("hits");
  ASSERT_EQ(hits.as_array().size(), 3u);
  EXPECT_EQ(hits.as_array()[0].find("row_index")->as_u64(), 2u);
  EXPECT_EQ(hits.as_array()[0].find("row")->find("path")->as_string(), s.first[2]);
  EXPECT_EQ(hits.as_array()[1].find("row_index")->as_u64(), 0u);
  EXPECT_EQ(hits.as_array()[2].find("row_index")->as_u64(), 4u);
  const auto expected = *embedding::cosine(std::vector<float>{1.0f, 0.5f, 0, 0}, unit({1, 1, 0, 0}));
  EXPECT_EQ(hits.as_array()[0].find("cosine")->as_f64(), expected);
  // Members in byte order, the row as its two members.
  EXPECT_EQ(got.substr(0, 19), R"({"hits":[{"cosine":)");
  EXPECT_NE(got.find(R"("row":{"encoded_sha256":")" + localized::digest(s.first[2]) + R"(","path":")" + s.first[2] +
                     R"("},"row_index":2})"),
            std::string::npos);
  // The second segment's rows continue the count: (0,0,1,0) is row 3.
  EXPECT_NE(s.query({0, 0, 1, 0}, 1).find(R"("row_index":3})"), std::string::npos);
  // Fewer rows than top: all five.
  EXPECT_EQ(json::parse(s.query({0, 0, 1, 0}, 100))->find("hits")->as_array().size(), 5u);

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
  write_snapshot(tmp / "empty", contract_json(kDims), kDims, {});
  auto empty = Index::load(tmp / "empty");
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ(outcome(empty->query(id, std::vector<float>{1, 0, 0, 0}, 1)), mismatch);
}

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

TEST(SnapshotQuery, SegmentFilesAreVerifiedAtQueryTime) {
  using Damage = std::function<void(Snapshot&)>;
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

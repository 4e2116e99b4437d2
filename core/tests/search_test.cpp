// The search index: vector additions and their limits, in-memory queries and
// the parallel scan against the row-by-row cosine, index directories (save,
// load, refusals, nothing left behind), snapshot-backed indexes, and the
// analyzer's embedding entry points that additions and queries go through.
// GCC 12's libstdc++ reports "text" + std::string as an overlapping copy
// (-Wrestrict): a known false positive of that compiler, silenced at <string>.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#include <string>
#pragma GCC diagnostic pop
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "embedding_support.hpp"
#include "support/files.hpp"
#include "general/embedding_index.hpp"
#include "image/codec.hpp"
#include "media/mod.hpp"
#include "media/search/scan.hpp"
#include "media/search/search.hpp"

namespace quorvex::media::search {
namespace {

using namespace quorvex::embedding_support;
using json::Value;
namespace fs = std::filesystem;

template <class T>
std::string outcome(const MediaResult<T>& r) {
  return r ? std::string("ok") : r.error().code + ": " + r.error().message;
}

// Builds an empty in-memory index whose contract comes from contract_value(dims), four dimensions
// unless a count is given; if creation fails, the error text is printed with the failed
// expectation.
Index fresh(std::uint64_t dims = 4) {
  auto index = Index::create(contract_value(dims));
  EXPECT_TRUE(index) << outcome(index);
  return std::move(*index);
}

// Gives row i the digest localized::digest of the decimal text of i, so rows can be told apart by
// their encoded_sha256; the tests use these values as digests that add_vector accepts.
std::string hex_of(int i) { return localized::digest(std::to_string(i)); }

// An index of `rows` random vectors of `dims` values, labelled r0, r1, ...
Index random_index(std::mt19937& rng, std::size_t rows, std::uint64_t dims) {
  Index index = fresh(dims);
  for (std::size_t i = 0; i < rows; ++i)
    EXPECT_TRUE(index.add_vector("r" + std::to_string(i), hex_of(int(i)), random_vector(rng, dims)));
  return index;
}

// Every index_mismatch error starts with this prefix; the expected messages below append their
// text to it.
const std::string kMismatch = "index_mismatch: ";

// Adding (3,4) stores it divided by its norm 5. The case table then checks each refusal and
// confirms that a refused addition leaves the row count as it was.
TEST(SearchAdd, NormalisesAndRefusesBeforeChanging) {
  Index index = fresh(2);
  ASSERT_TRUE(index.add_vector("a", kHex, {3, 4}));
  // 3/5 and 4/5 are compared for exact float equality, so the division must give these exact
  // values.
  EXPECT_EQ(index.vector(0)[0], 0.6f);
  EXPECT_EQ(index.vector(0)[1], 0.8f);

  // Infinity and NaN are refused with the same message as an all-zero vector.
  const float inf = std::numeric_limits<float>::infinity();
  const std::string zero = "invalid_media_input: invalid configuration: nonfinite or zero embedding";
  const std::string invalid = kMismatch + "index row size, label, digest or dimensions invalid";
  struct Case {
    std::string name, label, digest;
    std::vector<float> v;
    std::string want;
  };
  // Sixty-four characters, the same length as an accepted digest, but upper case, so it is refused
  // for its case alone.
  std::string upper(64, 'A');
  // Limits as traced by the cases: a digest needs exactly 64 lower-case hex characters, a label
  // may have up to 4096 bytes, and the vector length must equal the dimensions. An empty label is
  // allowed.
  const Case cases[] = {
      {"zero", "z", kHex, {0, 0}, zero},
      {"infinity", "i", kHex, {inf, 1}, zero},
      {"not a number", "n", kHex, {std::nanf(""), 1}, zero},
      {"upper-case digest", "u", upper, {1, 0}, invalid},
      {"63-character digest", "s", std::string(63, 'a'), {1, 0}, invalid},
      {"non-hex digest", "g", std::string(64, 'g'), {1, 0}, invalid},
      {"4097-byte label", std::string(4097, 'l'), kHex, {1, 0}, invalid},
      {"one value short", "o", kHex, {1}, invalid},
      {"4096-byte label", std::string(4096, 'l'), kHex, {1, 0}, "ok"},
      {"empty label", "", kHex, {0, 2}, "ok"},
  };
  // Each case checks both the outcome string and that the row count grows by exactly one only when
  // the outcome is "ok".
  for (const Case& c : cases) {
    const std::size_t before = index.rows().size();
    EXPECT_EQ(outcome(index.add_vector(c.label, c.digest, c.v)), c.want) << c.name;
    EXPECT_EQ(index.rows().size(), before + (c.want == "ok" ? 1 : 0)) << c.name;
  }
  // The last accepted case, the empty label, is the newest row and is kept as path "".
  EXPECT_EQ(index.rows().back().path, "");
  // Rows are (3,4), the 4096-byte label (1,0), then the empty label (0,2). (0,2) divided by its
  // norm 2 gives (0,1), so its second value is 1.
  EXPECT_EQ(index.vector(2)[1], 1.0f);
}

// Adds 100000 one-dimensional rows, the values 1 to 100000, none of them zero. The next addition
// is refused with the row-size message, and the count stays at 100000.
TEST(SearchAdd, RowLimit) {
  Index index = fresh(1);
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(index.add_vector("", kHex, {float(i + 1)}));
  EXPECT_EQ(outcome(index.add_vector("", kHex, {1})), kMismatch + "index row size, label, digest or dimensions invalid");
  EXPECT_EQ(index.rows().size(), 100000u);
}

// A query against an empty index is already refused with the top/dimensions message. Top 0, top
// 101 and a three-value query on a two-dimension index get the same text. A zero query gets the
// invalid-embedding message.
TEST(SearchQuery, InMemoryRecordTopAndTies) {
  Index index = fresh(2);
  const std::string top_error = kMismatch + "top must be 1..100 and query/index dimensions nonempty";
  EXPECT_EQ(outcome(index.query_vector(std::vector<float>{1, 0}, 1, "image")), top_error);
  // Cosines against (1,0) are 1, 0, about 0.707, 1 and -1. Sorted by descending cosine, with the
  // lower row index first on ties, this gives the order 0, 3, 2, 1, 4 checked below.
  const std::vector<std::vector<float>> vs = {{1, 0}, {0, 1}, {1, 1}, {1, 0}, {-1, 0}};
  for (std::size_t i = 0; i < vs.size(); ++i) ASSERT_TRUE(index.add_vector("p" + std::to_string(i), hex_of(int(i)), vs[i]));

  for (std::uint64_t bad : {0ull, 101ull}) EXPECT_EQ(outcome(index.query_vector(std::vector<float>{1, 0}, bad, "image")), top_error);
  EXPECT_EQ(outcome(index.query_vector(std::vector<float>{1, 0, 0}, 1, "image")), top_error);
  EXPECT_EQ(outcome(index.query_vector(std::vector<float>{0, 0}, 1, "image")),
            "invalid_media_input: invalid configuration: invalid embedding");

  // Top 100 exceeds the five stored rows, so every row comes back and none is padded.
  auto r = index.query_vector(std::vector<float>{1, 0}, 100, "image");
  ASSERT_TRUE(r);
  const auto& hits = r->find("hits")->as_array();
  ASSERT_EQ(hits.size(), 5u);
  // Rows 0 and 3 are identical: the lower row index first.
  std::vector<std::uint64_t> order;
  // Collects the row_index of each hit in ranked order.
  for (const Value& h : hits) order.push_back(h.find("row_index")->as_u64());
  EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 3, 2, 1, 4}));
  // A hit serialises with its keys in alphabetical order: band (null while uncalibrated), cosine,
  // the row's digest and path, then row_index.
  EXPECT_EQ(json::write_compact(hits[0]),
            R"({"band":null,"cosine":1.0,"row":{"encoded_sha256":")" + hex_of(0) + R"(","path":"p0"},"row_index":0})");
  // The whole record starts with calibration and hits. It ends with the contract digest of the
  // two-dimension contract, the query kind passed in, and the schema name.
  const std::string record = json::write_compact(*r);
  EXPECT_EQ(record.substr(0, 39), R"({"calibration":"uncalibrated","hits":[{)");
  EXPECT_NE(record.find(R"(],"model_contract_sha256":")" + identity_of(contract_json(2)) +
                        R"(","query_kind":"image","schema":"quorvex-media-index-query.v1"})"),
            std::string::npos);
  // +0.0 ranks above -0.0: row 1 (0,1) scores +0 against (1,0); against (-1,0) too.
  EXPECT_TRUE(std::signbit(hits[3].find("cosine")->as_f64()) == false);

  // Against (0.2,1), with norm about 1.0198, row 1 scores about 0.981, row 2 about 0.832 and row 0
  // about 0.196. Top 1 therefore keeps only row 1, and the record echoes "text" as the query kind.
  auto one = index.query_vector(std::vector<float>{0.2f, 1}, 1, "text");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->find("hits")->as_array().size(), 1u);
  EXPECT_EQ(one->find("hits")->as_array()[0].find("row_index")->as_u64(), 1u);
  EXPECT_EQ(one->find("query_kind")->as_string(), "text");
  // Scaling the query by two changes nothing.
  EXPECT_EQ(json::write_compact(*index.query_vector(std::vector<float>{0.3f, 0.7f}, 5, "image")),
            json::write_compact(*index.query_vector(std::vector<float>{0.6f, 1.4f}, 5, "image")));
}

// Compares scan::top_k, which also takes precomputed per-row sums of squares, with
// top_k_reference. The comparison runs over dimension and row counts just below, at and above 16
// and 2048, plus odd sizes, and requires identical results, tie order included.
TEST(SearchScan, EqualsTheRowByRowCosine) {
  std::mt19937 rng(7);
  for (std::size_t dims : {1u, 3u, 4u, 5u, 16u, 17u, 64u, 384u, 515u}) {
    for (std::size_t rows : {1u, 15u, 16u, 17u, 2047u, 2049u, 4500u}) {
      // Skips shapes with more than 600000 stored floats. For example, 384 dimensions by 4500 rows
      // is skipped, while 64 by 4500 runs.
      if (dims * rows > 600000) continue;
      std::vector<float> values;
      std::vector<double> squares;
      for (std::size_t r = 0; r < rows; ++r) {
        // Every third row repeats an earlier one, so equal scores occur.
        std::vector<float> v = (r % 3 == 2) ? std::vector<float>(values.begin() + (r / 2) * dims,
                                                                 values.begin() + (r / 2 + 1) * dims)
                                            : unit(random_vector(rng, dims));
        // Row r with r % 3 == 2 copies row r/2, which is always an earlier row. For example, row 2
        // copies row 1 and row 8 copies row 4. Rows are appended flat, dims floats each.
        values.insert(values.end(), v.begin(), v.end());
        // top_k receives each row's sum of squares in double, computed by the same function the
        // index uses.
        squares.push_back(general::embedding::sum_of_squares(v));
      }
      for (std::size_t top : {1u, 10u, 100u}) {
        // The query is left unnormalised, so both scans must handle its norm themselves.
        const std::vector<float> q = random_vector(rng, dims);
        auto fast = scan::top_k(values, squares, dims, q, top);
        auto slow = scan::top_k_reference(values, dims, q, top);
        ASSERT_TRUE(fast && slow);
        ASSERT_EQ(*fast, *slow) << dims << "x" << rows << " top " << top;
      }
      // A query equal to a stored row ties with its repeat.
      const std::vector<float> q(values.begin(), values.begin() + dims);
      // Uses stored row 0 as the query with top 100, which exercises a cosine of exactly one.
      EXPECT_EQ(*scan::top_k(values, squares, dims, q, 100), *scan::top_k_reference(values, dims, q, 100));
    }
  }
}

// ---------------------------------------------------------------------------
// Index directories

struct Saved {
  // The TempDir owns the temporary tree. dir is only a path beneath it until save creates it.
  quorvex::testing::TempDir tmp;
  fs::path dir = tmp / "idx";
  Index index;
  // Seed 3 gives every Saved the same six rows, so each load case starts from identical files.
  // With zero rows the index is empty, and nothing is saved because an empty index cannot be
  // saved.
  explicit Saved(std::size_t rows = 6) {
    std::mt19937 rng(3);
    index = random_index(rng, rows, 4);
    if (rows == 0) return;
    auto st = index.save(dir);
    EXPECT_TRUE(st) << outcome(st);
  }
  // The load cases edit the manifest through these two helpers: parse it, change the Value, and
  // write it back pretty-printed.
  Value manifest() { return *json::parse(quorvex::testing::read_text(dir / "quorvex-embedding-index.v1.json")); }
  void write_manifest(const Value& m) { write_file(dir / "quorvex-embedding-index.v1.json", json::write_pretty(m)); }
};

// Saving writes a pretty-printed manifest with two-space indentation, keys in sorted order, an
// empty errors array and no trailing newline. The vector file holds 6 rows × 4 dimensions × 4
// bytes = 96 bytes.
TEST(SearchDirectory, SaveLoadSaveKeepsEverything) {
  Saved s;
  const std::string text = quorvex::testing::read_text(s.dir / "quorvex-embedding-index.v1.json");
  EXPECT_EQ(text.substr(0, 36), "{\n  \"calibration\": \"uncalibrated\",\n ");
  EXPECT_NE(text.find("\n  \"errors\": [],\n"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(json::write_compact(s.manifest()), json::write_compact(json::sorted(s.manifest())));
  EXPECT_EQ(fs::file_size(s.dir / "vectors.bin"), 6u * 4 * 4);

  auto loaded = Index::load(s.dir);
  ASSERT_TRUE(loaded) << outcome(loaded);
  EXPECT_EQ(loaded->rows(), s.index.rows());
  EXPECT_EQ(loaded->model_contract_sha256(), s.index.model_contract_sha256());
  EXPECT_EQ(loaded->dimensions(), 4u);
  EXPECT_TRUE(json::identical(loaded->model(), s.index.model()));
  // Each loaded vector equals the unit() of the saved one, which is what load's renormalisation
  // produces.
  for (std::size_t i = 0; i < 6; ++i) {
    const auto a = s.index.vector(i), b = loaded->vector(i);
    const std::vector<float> again = unit(std::vector<float>(a.begin(), a.end()));
    EXPECT_EQ(std::vector<float>(b.begin(), b.end()), again);
  }
  // Saving the loaded index into a fresh directory reproduces the manifest text byte for byte, and
  // that copy loads with the same rows.
  ASSERT_TRUE(loaded->save(s.tmp / "again"));
  EXPECT_EQ(quorvex::testing::read_text(s.tmp / "again" / "quorvex-embedding-index.v1.json"), text);
  auto third = Index::load(s.tmp / "again");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->rows(), s.index.rows());
  // The same queries give the same rows in both.
  const std::vector<float> q = {0.1f, -0.4f, 0.9f, 0.2f};
  // Returns the row indices of a six-hit query in ranked order. Comparing them for the original
  // and loaded index checks that the ranking survived the round trip.
  const auto rows_of = [&](const Index& i) {
    std::vector<std::uint64_t> out;
    const Value record = *i.query_vector(q, 6, "image");
    for (const Value& h : record.find("hits")->as_array()) out.push_back(h.find("row_index")->as_u64());
    return out;
  };
  EXPECT_EQ(rows_of(*loaded), rows_of(s.index));
}

TEST(SearchDirectory, SaveRefusals) {
  quorvex::testing::TempDir tmp;
  Index empty = fresh();
  // An empty index is refused before any directory is made.
  EXPECT_EQ(outcome(empty.save(tmp / "e")), kMismatch + "cannot save an empty index");
  EXPECT_FALSE(fs::exists(tmp / "e"));

  Saved s;
  // Save only creates a new directory. An existing directory, even an empty one, and a path whose
  // parent is missing are all refused with this message, and nothing already there is touched.
  const std::string cannot = "io_error: new index directory cannot be created";
  fs::create_directory(tmp / "existing");
  write_file(tmp / "existing" / "keep.txt", "mine");
  EXPECT_EQ(outcome(s.index.save(tmp / "existing")), cannot);
  EXPECT_EQ(quorvex::testing::read_text(tmp / "existing" / "keep.txt"), "mine");
  fs::create_directory(tmp / "empty-existing");
  EXPECT_EQ(outcome(s.index.save(tmp / "empty-existing")), cannot);
  EXPECT_TRUE(fs::is_empty(tmp / "empty-existing"));
  EXPECT_EQ(outcome(s.index.save(tmp / "missing" / "idx")), cannot);
  EXPECT_FALSE(fs::exists(tmp / "missing"));
  // The five-byte string contains an embedded NUL byte, and such a path is refused with the same
  // message.
  EXPECT_EQ(outcome(s.index.save(std::string("nul\0x", 5))), cannot);
}

TEST(SearchDirectory, FailedWriteLeavesNothing) {
  quorvex::testing::TempDir tmp;
  std::mt19937 rng(5);
  // 64 rows × 64 dimensions × 4 bytes = 16384 bytes, far above the 1000-byte limit set below.
  Index index = random_index(rng, 64, 64);  // 16 KiB of vectors
  // A file-size limit below the vector file makes its write fail part way.
  struct rlimit old {};
  // Keeps the old limits so they can be restored. SIGXFSZ is ignored so that exceeding the limit
  // makes the write fail with an error instead of ending the test process.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, which lets the setrlimit call below raise it back.
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = index.save(tmp / "idx");
  ::setrlimit(RLIMIT_FSIZE, &old);
  // The signal handler is restored only after the limit, and the outcome is checked only then.
  std::signal(SIGXFSZ, previous);
  // The message is the system's text for EFBIG, and the partly written directory must be gone.
  EXPECT_EQ(outcome(st), "io_error: File too large");
  EXPECT_FALSE(fs::exists(tmp / "idx"));
  // Succeeds once the limit is restored, showing that the failed save left the in-memory index
  // usable.
  EXPECT_TRUE(index.save(tmp / "idx"));  // the index is still whole
}

TEST(SearchDirectory, LoadRefusals) {
  using Edit = std::function<void(Saved&)>;
  // Returns an edit that sets a top-level manifest member, adding it if absent.
  auto set = [](std::string key, Value v) {
    return [=](Saved& s) {
      Value m = s.manifest();
      m.insert(key, v);
      s.write_manifest(m);
    };
  };
  // Returns an edit that removes every top-level member with the given key.
  auto drop = [](std::string key) {
    return [=](Saved& s) {
      Value m = s.manifest();
      auto& o = m.as_object();
      o.erase(std::remove_if(o.begin(), o.end(), [&](const json::Member& x) { return x.key == key; }), o.end());
      s.write_manifest(m);
    };
  };
  // Returns an edit that sets a member inside the i-th row object of the manifest.
  auto row = [](std::size_t i, std::string key, Value v) {
    return [=](Saved& s) {
      Value m = s.manifest();
      m.find("rows")->as_array()[i].insert(key, v);
      s.write_manifest(m);
    };
  };
  // Replaces the first vector by `v` (not normalised) and records the new digest.
  auto first_vector = [](std::vector<float> v) {
    // The first 16 bytes are row 0's four float32 values. Because vectors_sha256 is updated to
    // match, only the norm check can refuse the result.
    return [=](Saved& s) {
      std::string bytes = quorvex::testing::read_text(s.dir / "vectors.bin");
      bytes.replace(0, 16, f32_bytes(v));
      write_file(s.dir / "vectors.bin", bytes);
      Value m = s.manifest();
      m.insert("vectors_sha256", localized::digest(bytes));
      s.write_manifest(m);
    };
  };
  // Removes or appends one byte of the vector file without updating its digest. One byte short is
  // reported as a bytes/hash mismatch, and one byte long as exceeding the byte limit.
  auto vectors_bytes = [](int delta) {
    return [=](Saved& s) {
      std::string bytes = quorvex::testing::read_text(s.dir / "vectors.bin");
      if (delta < 0) bytes.pop_back();
      else bytes.push_back('\0');
      write_file(s.dir / "vectors.bin", bytes);
    };
  };
  std::string upper_digest;
  struct Case {
    std::string name;
    Edit edit;
    std::string want;
  };
  const std::string schema = kMismatch + "index schema/encoding mismatch";
  const std::string model = kMismatch + "index model/dimensions mismatch";
  // Traced rules include the following. Dimensions must be the integer 4, so 4.0 is refused. The
  // contract digest must stay lower case. Row norms within about 0.001 of one pass, so 1.0009
  // passes and 1.0011 fails. A path that is not a string, or a null digest, counts as missing.
  // Unknown row members are ignored.
  const Case cases[] = {
      {"as saved", [](Saved&) {}, "ok"},
      {"dimensions 4.0", set("dimensions", Value(4.0)), model},
      {"dimensions 5", set("dimensions", Value(5)), model},
      {"upper-case contract digest",
       [](Saved& s) {
         Value m = s.manifest();
         std::string d = m.find("model_contract_sha256")->as_string();
         for (char& c : d) c = char(std::toupper(static_cast<unsigned char>(c)));
         m.insert("model_contract_sha256", d);
         s.write_manifest(m);
       },
       model},
      {"rows empty", set("rows", Value::array()), kMismatch + "index row count invalid"},
      {"rows missing", drop("rows"), kMismatch + "missing index rows"},
      {"rows an object", set("rows", Value::object()), kMismatch + "missing index rows"},
      {"other vector file", set("vector_file", Value("v.bin")), schema},
      {"no vector encoding", drop("vector_encoding"), schema},
      {"schema v2", set("schema", Value("quorvex-embedding-index.v2")), schema},
      {"contract rule", [](Saved& s) {
         Value m = s.manifest();
         m.find("model")->insert("dimensions", Value(0));
         s.write_manifest(m);
       }, "invalid_media_input: invalid configuration: invalid embedding export interface"},
      {"vectors one byte short", vectors_bytes(-1), kMismatch + "retained vector bytes/hash mismatch"},
      {"vectors one byte long", vectors_bytes(1), "invalid_media_input: invalid configuration: input exceeds byte limit"},
      {"vectors missing", [](Saved& s) { fs::remove(s.dir / "vectors.bin"); },
       "invalid_media_input: opening image input: No such file or directory"},
      {"vectors digest", set("vectors_sha256", Value(kHex)), kMismatch + "retained vector bytes/hash mismatch"},
      {"norm 1.0011", first_vector({1.0011f, 0, 0, 0}), kMismatch + "index contains non-unit/nonfinite vector"},
      {"norm 1.0009", first_vector({1.0009f, 0, 0, 0}), "ok"},
      {"path missing", row(2, "path", Value(7)), kMismatch + "index path missing"},
      {"digest missing", row(2, "encoded_sha256", Value()), kMismatch + "row digest missing"},
      {"upper-case row digest", row(2, "encoded_sha256", Value(std::string(64, 'A'))),
       kMismatch + "index row size, label, digest or dimensions invalid"},
      {"extra members are ignored", row(1, "note", Value("x")), "ok"},
      {"manifest not JSON", [](Saved& s) { write_file(s.dir / "quorvex-embedding-index.v1.json", "{"); },
       "invalid_json: EOF while parsing an object at line 1 column 1"},
      {"manifest through a symbolic link",
       [](Saved& s) {
         fs::rename(s.dir / "quorvex-embedding-index.v1.json", s.tmp / "m.json");
         fs::create_symlink(s.tmp / "m.json", s.dir / "quorvex-embedding-index.v1.json");
       },
       "invalid_media_input: opening image input: Too many levels of symbolic links"},
      {"manifest a FIFO",
       [](Saved& s) {
         fs::remove(s.dir / "quorvex-embedding-index.v1.json");
         ::mkfifo((s.dir / "quorvex-embedding-index.v1.json").c_str(), 0600);
       },
       "invalid_media_input: invalid configuration: input must be a regular file"},
  };
  // Each case gets its own freshly saved directory, so one case's edit cannot leak into the next.
  for (const Case& c : cases) {
    Saved s;
    c.edit(s);
    EXPECT_EQ(outcome(Index::load(s.dir)), c.want) << c.name;
  }
  // A loaded 1.0009 vector is normalised again.
  Saved s;
  // The 1.0009 row passes the norm check and is divided by its norm on load, giving exactly 1.0f.
  first_vector({1.0009f, 0, 0, 0})(s);
  EXPECT_EQ(Index::load(s.dir)->vector(0)[0], 1.0f);
}

TEST(SearchDirectory, SnapshotBackedIndex) {
  quorvex::testing::TempDir tmp;
  // Two paths are written as one segment with two unit vectors: (1,0,0,0) and (1,1,0,0)/√2.
  const auto paths = paths_in_shard(3, 2);
  const fs::path dir = tmp / "snap";
  write_snapshot(dir, contract_json(4), 4, {SegmentSpec{3, paths, {unit({1, 0, 0, 0}), unit({1, 1, 0, 0})}, "m", "v"}});
  // A v1 manifest beside it is not read.
  write_file(dir / "quorvex-embedding-index.v1.json", "not json");
  // The v1 manifest beside the snapshot holds "not json", yet load succeeds, so the snapshot is
  // read instead of it.
  auto index = Index::load(dir);
  ASSERT_TRUE(index) << outcome(index);
  ASSERT_TRUE(index->snapshot().has_value());
  // A snapshot-backed index keeps no in-memory rows. Adding and saving are refused with the
  // read-only message, and the refused save makes no directory.
  EXPECT_TRUE(index->rows().empty());
  const std::string read_only = kMismatch + "segmented snapshots are read-only; use embedding_index::Update";
  EXPECT_EQ(outcome(index->add_vector("x", kHex, {1, 0, 0, 0})), read_only);
  EXPECT_EQ(outcome(index->save(tmp / "copy")), read_only);
  EXPECT_FALSE(fs::exists(tmp / "copy"));

  // Top 5 exceeds the two stored rows, so two hits come back. paths[0] ranks first with cosine 1
  // against about 0.707 for the second.
  auto r = index->query_vector(std::vector<float>{1, 0, 0, 0}, 5, "image");
  ASSERT_TRUE(r) << outcome(r);
  const std::string text = json::write_compact(*r);
  EXPECT_EQ(text.substr(0, 48), R"({"calibration":"uncalibrated","hits":[{"band":nu)");
  EXPECT_EQ(r->find("hits")->as_array().size(), 2u);
  EXPECT_EQ(r->find("hits")->as_array()[0].find("row")->find("path")->as_string(), paths[0]);
  // Top 0 is refused through the snapshot's own message, not the in-memory index's top message.
  EXPECT_EQ(outcome(index->query_vector(std::vector<float>{1, 0, 0, 0}, 0, "image")),
            "invalid_media_input: invalid configuration: query/index contract, dimensions, count or top mismatch");
  // A contract that no longer matches the manifest's digest.
  Value m = *json::parse(quorvex::testing::read_text(dir / "quorvex-embedding-index.v2.json"));
  // Changing the model's dimensions makes the v2 manifest's contract disagree with its recorded
  // digest, so loading fails.
  m.find("model")->insert("dimensions", Value(5));
  write_file(dir / "quorvex-embedding-index.v2.json", json::write_compact(m));
  EXPECT_EQ(outcome(Index::load(dir)).substr(0, 20), "invalid_media_input:");
}

TEST(SearchDirectory, SavedDirectoryOpensAsLegacySnapshot) {
  // Zero rows means nothing is saved, so Saved only supplies the temporary directory here.
  Saved s(0);
  Index index = fresh();
  // Equal vectors at rows 0 and 2: the legacy order is by row index.
  ASSERT_TRUE(index.add_vector("z", hex_of(0), {1, 2, 3, 4}));
  // Against the query (1,2,3,4), rows 0 and 2 score 1, and row 1 (4,3,2,1) scores 20/30, about
  // 0.667. The expected order is therefore z, a, then row 1.
  ASSERT_TRUE(index.add_vector("m", hex_of(1), {4, 3, 2, 1}));
  ASSERT_TRUE(index.add_vector("a", hex_of(2), {1, 2, 3, 4}));
  ASSERT_TRUE(index.save(s.tmp / "v1"));
  // The snapshot loader opens a directory saved by Index::save and marks it as a legacy manifest.
  auto snap = general::embedding_index::Index::load(s.tmp / "v1");
  ASSERT_TRUE(snap) << snap.error().to_string();
  EXPECT_TRUE(snap->legacy_manifest.has_value());
  auto r = snap->query(index.model_contract_sha256(), std::vector<float>{1, 2, 3, 4}, 3);
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& hits = r->find("hits")->as_array();
  EXPECT_EQ(hits[0].find("row")->find("path")->as_string(), "z");
  EXPECT_EQ(hits[1].find("row")->find("path")->as_string(), "a");
  EXPECT_EQ(hits[2].find("row_index")->as_u64(), 1u);
  // A legacy directory with "dimensions": 4.0 is refused when opened as a snapshot.
  Value m = *json::parse(quorvex::testing::read_text(s.tmp / "v1" / "quorvex-embedding-index.v1.json"));
  // The snapshot loader also refuses dimensions given as 4.0, with its own message.
  m.insert("dimensions", Value(4.0));
  write_file(s.tmp / "v1" / "quorvex-embedding-index.v1.json", json::write_pretty(m));
  EXPECT_EQ(general::embedding_index::Index::load(s.tmp / "v1").error().to_string(),
            "invalid configuration: index contract/count/size mismatch");
  // With the rows emptied and dimensions set back to the integer 4, the snapshot loader refuses
  // the manifest as an invalid segment manifest. The intermediate write is overwritten before the
  // load.
  m.insert("rows", Value::array());
  write_file(s.tmp / "v1" / "quorvex-embedding-index.v1.json", json::write_pretty(m));
  m.insert("dimensions", Value(4));
  write_file(s.tmp / "v1" / "quorvex-embedding-index.v1.json", json::write_pretty(m));
  EXPECT_EQ(general::embedding_index::Index::load(s.tmp / "v1").error().to_string(),
            "invalid configuration: invalid segment manifest");
}

// ---------------------------------------------------------------------------
// The analyzer's embedding entry points

std::shared_ptr<const Analyzer> analyzer_from(const std::string& registry_text, Profile profile = Profile::CpuLite) {
  // Parses registry text and builds an analyzer for the given profile. Either failure is printed,
  // and the shared analyzer is returned.
  auto registry = dezu7::models::Registry::from_text(registry_text);
  EXPECT_TRUE(registry) << registry.error().to_string();
  auto a = Analyzer::with_registry(profile, "/nonexistent", false, std::move(*registry));
  EXPECT_TRUE(a) << a.error().to_string();
  return *a;
}

std::shared_ptr<const Analyzer> analyzer_with(const std::vector<std::string>& contracts,
                                              Profile profile = Profile::CpuLite) {
  // Wraps the given contract JSON strings into registry text with registry_json.
  return analyzer_from(registry_json(contracts), profile);
}

std::string png_bytes() {
  // A 2×2 RGB image encoded as PNG, returned as a byte string to use as valid image input.
  image::RgbImage img(2, 2);
  auto png = image::encode_png(img);
  return std::string(png->begin(), png->end());
}

TEST(SearchAnalyzer, ContractSelectionAndIdentity) {
  // The built-in registry has no embedding contract. The embedding model, embedding id, the
  // tesseract contract and building an index all fail with the same no-match error, while the
  // paddle OCR contract is found.
  auto builtin = Analyzer::create(Profile::CpuLite, "/nonexistent", false);
  ASSERT_TRUE(builtin);
  const std::string none = "embedding_unavailable: no matching pinned registry contract";
  EXPECT_EQ(outcome((*builtin)->embedding_model()), none);
  EXPECT_EQ(outcome((*builtin)->embedding_id()), none);
  EXPECT_EQ(outcome((*builtin)->contract("quorvex-tesseract.v1")), none);
  auto ocr = (*builtin)->contract("quorvex-paddle-ocr.v1");
  ASSERT_TRUE(ocr) << outcome(ocr);
  EXPECT_EQ(outcome(Index::build(**builtin, std::vector<std::string>{"/nonexistent.png"})), none);

  // Two registry entries that each match leave the choice ambiguous, which is refused.
  EXPECT_EQ(outcome(analyzer_with({contract_json(), contract_json()})->embedding_model()),
            "invalid_media_options: registry contract selection is ambiguous");

  // The embedding id is the identity of the contract JSON. An index created from the analyzer's
  // model carries that id as its contract digest, and the model equals the parsed contract.
  auto a = analyzer_with({contract_json()});
  const std::string id = *a->embedding_id();
  EXPECT_EQ(id, identity_of(contract_json()));
  EXPECT_EQ(Index::create(*a->embedding_model())->model_contract_sha256(), id);
  EXPECT_TRUE(json::identical(*a->embedding_model(), json::to_value(*general::embedding::parse_model(contract_json()))));
  // The same contract under another identifier with its keys in another order: same identity.
  std::string other = registry_json({json::write_compact(json::sorted(contract_value()))});
  // Replaces the first quoted c0, four characters with quotes, by "zz". Since the contract keys
  // are also sorted, the unchanged id shows that identity depends on neither the entry's
  // identifier nor key order.
  other.replace(other.find("\"c0\""), 4, "\"zz\"");
  EXPECT_EQ(*analyzer_from(other)->embedding_id(), id);
}

TEST(SearchAnalyzer, AdditionsAndQueriesEndUnavailable) {
  quorvex::testing::TempDir tmp;
  auto a = analyzer_with({contract_json()});
  auto gpu = analyzer_with({contract_json()}, Profile::Gpu);
  auto other = analyzer_with({contract_json(8)});
  // Building from an empty input list succeeds with an empty in-memory index, which the cases
  // below try to change.
  auto built = Index::build(*a, std::vector<std::string>{});
  ASSERT_TRUE(built);
  Index& index = *built;
  EXPECT_TRUE(index.rows().empty());

  const std::string png = png_bytes();
  write_file(tmp / "img.png", png);
  struct Case {
    std::string name;
    std::function<std::string()> call;
    std::string want;
  };
  const std::string differs = kMismatch + "query model contract differs from index";
  // Each case returns an outcome string. Additions and queries end unavailable on the CPU profile
  // and GPU-unavailable on the GPU profile. Non-image bytes are refused as invalid input, and
  // 67108865 bytes (64 MiB plus one) are refused as too large. The eight-dimension contract is
  // refused as differing from the index.
  const Case cases[] = {
      {"add png", [&] { return outcome(index.add_image(*a, "x", png)); },
       "embedding_unavailable: compile embeddings and supply a pinned contract"},
      {"add png, gpu", [&] { return outcome(index.add_image(*gpu, "x", png)); },
       "gpu_unavailable: embedding GPU provider not provisioned"},
      {"add bytes that are no image", [&] { return outcome(index.add_image(*a, "x", "not an image")).substr(0, 20); },
       "invalid_media_input:"},
      {"add too large", [&] { return outcome(index.add_image(*a, "x", std::string(67108865, '\0'))); },
       "request_too_large: encoded input exceeds 64 MiB"},
      {"add, other contract", [&] { return outcome(index.add_image(*other, "x", png)); }, differs},
      {"query png", [&] { return outcome(index.query_image(*a, png, 5)); },
       "embedding_unavailable: compile embeddings and supply a pinned contract"},
      {"query text", [&] { return outcome(index.query_text(*a, "", 5)); },
       "text_embedding_unavailable: compile embeddings and supply a joint contract"},
      {"query text, other contract", [&] { return outcome(index.query_text(*other, "t", 5)); }, differs},
      {"build from a file", [&] { return outcome(Index::build(*a, std::vector<std::string>{(tmp / "img.png").string()})); },
       "embedding_unavailable: compile embeddings and supply a pinned contract"},
      {"build from a URL", [&] { return outcome(Index::build(*a, std::vector<std::string>{"https://x/y.png"})); },
       "media_fetch_unavailable: compile media-http for URL inputs"},
      {"build from a directory", [&] { return outcome(Index::build(*a, std::vector<std::string>{tmp.path().string()})); },
       "invalid_media_input: invalid configuration: input must be a regular file"},
  };
  // After every case, no row has been added, because every call ended in an error.
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.want) << c.name;
  EXPECT_TRUE(index.rows().empty());
}

}  // namespace
}  // namespace quorvex::media::search

#pragma once
// Read-only segmented snapshots of an exact cosine-similarity index: a
// manifest checked on opening, and per segment a metadata file (row labels and
// content digests) and a vectors file (little-endian f32 unit vectors), both
// verified by size and SHA-256 every time they are read. A directory holding
// only the v1 manifest of a saved index opens as a one-segment legacy snapshot.
//
// Every file is opened inside the snapshot directory without following a
// final symbolic link. Every refusal is Error::invalid_configuration.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "general/embedding/embedding.hpp"
#include "json.hpp"

namespace quorvex::general::embedding_index {

inline constexpr std::string_view kManifestName = "quorvex-embedding-index.v2.json";
inline constexpr std::string_view kLegacyManifestName = "quorvex-embedding-index.v1.json";
inline constexpr std::string_view kLegacyVectorsName = "vectors.bin";
inline constexpr std::string_view kSchema = "quorvex-embedding-index.v2";
inline constexpr std::string_view kLegacySchema = "quorvex-embedding-index.v1";
inline constexpr std::string_view kVectorEncoding = "f32-little-endian-row-major-l2-normalized";

inline constexpr std::uint64_t kManifestLimit = 4194304;       // 4 MiB
inline constexpr std::uint64_t kMetadataLimit = 33554432;      // 32 MiB
inline constexpr std::uint64_t kLegacyManifestLimit = 134217728;  // 128 MiB
inline constexpr std::uint64_t kMaxRows = 1000000;
inline constexpr std::uint64_t kMaxVectorBytes = 17179869184ull;  // 16 GiB
inline constexpr std::uint64_t kMaxSegments = 4096;
inline constexpr std::uint64_t kMaxSegmentRows = 4096;
inline constexpr std::uint64_t kMaxLegacyRows = 100000;
inline constexpr std::uint64_t kMaxLegacyVectorBytes = 536870912;  // 512 MiB
inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kHashChunk = 65536;
inline constexpr std::size_t kReaderBuffer = 8192;

// One indexed item: its label and the SHA-256 hex of its encoded bytes.
struct Row {
  std::string path;
  std::string encoded_sha256;
  friend bool operator==(const Row&, const Row&) = default;
};

template <class V>
void describe(V& v, Row& r) {
  v.name("Row");
  v.field("path", r.path);
  v.field("encoded_sha256", r.encoded_sha256);
}

struct Segment {
  std::uint8_t shard = 0;
  std::uint64_t rows = 0;
  std::string metadata;
  std::string metadata_sha256;
  std::string vectors;
  std::string vectors_sha256;
};

template <class V>
void describe(V& v, Segment& s) {
  v.name("Segment");
  v.field("shard", s.shard);
  v.field("rows", s.rows);
  v.field("metadata", s.metadata);
  v.field("metadata_sha256", s.metadata_sha256);
  v.field("vectors", s.vectors);
  v.field("vectors_sha256", s.vectors_sha256);
}

struct Manifest {
  std::string schema;
  embedding::Model model;
  std::string model_contract_sha256;
  std::uint64_t dimensions = 0;
  std::string vector_encoding;
  std::uint64_t rows = 0;
  std::vector<Segment> segments;
};

template <class V>
void describe(V& v, Manifest& m) {
  v.name("Manifest");
  v.field("schema", m.schema);
  v.field("model", m.model);
  v.field("model_contract_sha256", m.model_contract_sha256);
  v.field("dimensions", m.dimensions);
  v.field("vector_encoding", m.vector_encoding);
  v.field("rows", m.rows);
  v.field("segments", m.segments);
}

// A vectors file opened and verified by Index::reader, read through an
// 8 KiB buffer. Owns its file descriptor.
class VectorReader {
 public:
  VectorReader() = default;
  explicit VectorReader(int fd) : fd_(fd), buffer_(kReaderBuffer) {}
  VectorReader(VectorReader&& o) noexcept;
  VectorReader& operator=(VectorReader&& o) noexcept;
  VectorReader(const VectorReader&) = delete;
  VectorReader& operator=(const VectorReader&) = delete;
  ~VectorReader();

  // Fills `out` completely; the end of the file is a failure.
  Status read_exact(std::span<std::uint8_t> out);

 private:
  int fd_ = -1;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// An opened snapshot. Holds no open file: segment files are opened and
// verified anew by every rows / reader call.
struct Index {
  std::filesystem::path dir;
  Manifest manifest;
  // The parsed v1 manifest of a legacy snapshot; its presence selects the
  // legacy rules (rows from the manifest, ties by row index).
  std::optional<json::Value> legacy_manifest;

  // Reads and verifies the manifest only.
  static Result<Index> load(const std::filesystem::path& dir);
  // One segment's rows, verified, in file order.
  Result<std::vector<Row>> rows(std::size_t segment) const;
  // One segment's vectors file, verified by size and SHA-256, positioned at its start.
  Result<VectorReader> reader(std::size_t segment) const;
  // Exact top-`top` cosine query over every row of every segment:
  // {"hits": [{"cosine", "row", "row_index"}...]} in rank order. Segments
  // are read side by side on the pool; each vectors file is read once,
  // every chunk hashed and scored from the same buffer, and a segment's
  // rows count only once its digest matched.
  Result<json::Value> query(std::string_view model_contract_sha256, std::span<const float> query,
                            std::uint64_t top) const;
};

// The next vector of a reader: `dimensions` little-endian f32 values whose
// norm lies within 0.001 of 1, returned as stored.
Result<std::vector<float>> read_vector(VectorReader& reader, std::uint64_t dimensions);

// The segment file name rule: one ordinary path component.
bool file_name(std::string_view name);
// The row path rule: a relative path of ordinary components, 1 to 4096 bytes.
bool row_path(std::string_view path);
// 64 characters of 0-9 and a-f.
bool digest_text(std::string_view text);
// Byte order of paths: unsigned bytes left to right, a proper prefix first.
bool path_less(std::string_view a, std::string_view b);

Error invalid(std::string_view message);

// The code that scores rows in queries: plain, AVX2 or AVX-512 (the widest
// this CPU has, by default; a form it lacks falls back to a narrower one).
// Tests compare them: all give the same sums bit for bit.
enum class SumsForm { Plain, Avx2, Avx512 };
void use_sums_form(SumsForm form);
// "embedding index IO: {}" with the operating system's text of `err`.
Error io(int err);

}  // namespace quorvex::general::embedding_index

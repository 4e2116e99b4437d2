#pragma once
// The exact cosine-similarity search index: unit f32 vectors, one per row,
// each with a label and the SHA-256 of the encoded bytes it came from, bound
// to one embedding model contract by the contract's identity digest. Backed
// by in-memory rows (made empty, or read from a v1 index directory) or by a
// read-only segmented snapshot (a v2 directory).
//
// Embeddings are not computed here: additions and queries by image or text
// end in the analyzer's "_unavailable" failures after their checks; vector
// additions and queries and the directory operations are complete.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "general/embedding_index.hpp"
#include "json.hpp"
#include "media/error.hpp"
#include "media/mod.hpp"

namespace quorvex::media::search {

using general::embedding_index::Row;

inline constexpr std::uint64_t kMaxRows = 100000;
inline constexpr std::uint64_t kMaxValues = 134217728;  // 2^27 stored values
inline constexpr std::size_t kMaxLabelBytes = 4096;
inline constexpr std::uint64_t kMaxTop = 100;
inline constexpr std::string_view kQuerySchema = "quorvex-media-index-query.v1";
inline constexpr std::string_view kManifestName = "quorvex-embedding-index.v1.json";
inline constexpr std::string_view kVectorsName = "vectors.bin";

template <class T>
using MediaResult = std::expected<T, MediaError>;

class Index {
 public:
  // `new`: an empty in-memory index for a contract given as a JSON value.
  static MediaResult<Index> create(const json::Value& contract);
  // The empty index of the analyzer's contract, then each path read and
  // added as an image (labelled with the path), in order.
  static MediaResult<Index> build(const Analyzer& analyzer, std::span<const std::string> paths);
  // A v2 directory opens as a snapshot-backed index, anything else as a v1
  // directory read into memory.
  static MediaResult<Index> load(const std::filesystem::path& dir);

  // Fails unless the analyzer's embedding identity equals this index's.
  MediaResult<void> check_model(const Analyzer& analyzer) const;
  // Checks, then normalises the vector (double precision, rounded to f32) and
  // appends the row; a failure leaves the index unchanged.
  MediaResult<void> add_vector(std::string label, std::string encoded_sha256, std::vector<float> vector);
  MediaResult<void> add_image(const Analyzer& analyzer, std::string label, std::string_view bytes);
  // The query record "quorvex-media-index-query.v1".
  MediaResult<json::Value> query_vector(std::span<const float> query, std::uint64_t top, std::string_view kind) const;
  MediaResult<json::Value> query_image(const Analyzer& analyzer, std::string_view bytes, std::uint64_t top) const;
  MediaResult<json::Value> query_text(const Analyzer& analyzer, std::string_view text, std::uint64_t top) const;
  // Writes a new v1 index directory; `dir` must not exist. A failure after the
  // directory was made removes what this call created in it, then the directory.
  MediaResult<void> save(const std::filesystem::path& dir) const;

  const json::Value& model() const { return model_; }
  const std::string& model_contract_sha256() const { return model_contract_sha256_; }
  std::uint64_t dimensions() const { return dimensions_; }
  const std::vector<Row>& rows() const { return rows_; }
  // The stored (normalised) vector of row i.
  std::span<const float> vector(std::size_t i) const {
    return std::span<const float>(values_).subspan(i * dimensions_, dimensions_);
  }
  const std::optional<general::embedding_index::Index>& snapshot() const { return snapshot_; }

 private:
  json::Value model_;
  std::string model_contract_sha256_;
  std::uint64_t dimensions_ = 0;
  std::vector<Row> rows_;
  std::vector<float> values_;    // rows x dimensions, row-major
  std::vector<double> squares_;  // each stored vector's sum of squares, for the scan
  std::optional<general::embedding_index::Index> snapshot_;
};

}  // namespace quorvex::media::search

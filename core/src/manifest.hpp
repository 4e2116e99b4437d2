#pragma once
// The directory manifest "quorvex-manifest.json": every file below an output
// directory with its digest, size, media type and role, files of identical
// content grouped, report files reconciled with the rows of the report index,
// counts, and an approval block saying that a recorded run is no approval.
// Also the owned-file writer, which replaces a JSON document atomically and
// refuses to overwrite anything that is not already a document of its schema.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"
#include "json.hpp"

namespace quorvex::manifest {

inline constexpr std::string_view kSchema = "quorvex-manifest.v1";
inline constexpr std::string_view kFileName = "quorvex-manifest.json";
// The largest valid batch (1000 inputs, several sections each) stays below
// this; larger trees are refused rather than inventoried.
inline constexpr std::uint64_t kMaxFiles = 100000;
// The directory itself is depth 0; files at depth 6 are listed, deeper ones not.
inline constexpr int kMaxDepth = 6;
// JSON files are parsed when they hold at most this many bytes.
inline constexpr std::uint64_t kJsonReadLimit = 64ull * 1024 * 1024;

// One listed file.
struct File {
  std::string path;  // relative to the manifest's directory, portable text
  std::string sha256;
  std::uint64_t bytes = 0;
  std::string_view media_type;
  std::string_view role;
  std::optional<std::string> schema;
  // (report id, the document's "schema" and "source_refs") of a
  // recognised report file.
  std::optional<std::pair<std::string, json::Value>> report;
};

// Builds the manifest of `dir` and writes it to `dir`/quorvex-manifest.json
// with write_owned.
Result<std::pair<std::filesystem::path, json::Value>> write(const std::filesystem::path& dir);

// The manifest document of `dir`; writes nothing.
Result<json::Value> build(const std::filesystem::path& dir);
// The same with another file-count limit.
Result<json::Value> build(const std::filesystem::path& dir, std::uint64_t max_files);

// Replaces `path` with the pretty form of `document` through a synced
// temporary sibling. An existing regular file is replaced only when it is a
// JSON document whose "schema" is `schema`; anything else at the path (a
// symbolic link included) is refused.
Status write_owned(const std::filesystem::path& path, std::string_view schema, const json::Value& document);

// Lowercase hex SHA-256 and byte count of a file (links followed; only
// regular files are read).
Result<std::pair<std::string, std::uint64_t>> hash_file(const std::filesystem::path& path);

// The JSON value of a regular file of at most 64 MiB; none when it cannot be
// read, is larger, or is not exactly one JSON value.
std::optional<json::Value> read_json(const std::filesystem::path& path);

}  // namespace quorvex::manifest

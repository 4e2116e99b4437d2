/*
 * Fixture builders for the embedding tests. Contract and registry documents are built by joining
 * fixed JSON text, and vectors are turned into the byte form the snapshot declares. write_snapshot
 * writes each segment's metadata and vector files first, then a manifest that records digests of
 * those exact bytes. A test usually picks labels with paths_in_shard, fills SegmentSpec values and
 * calls write_snapshot. It can then edit the returned manifest and write it again with
 * write_manifest to see how a reader handles a damaged one.
 */
#pragma once
// Fixtures of the embedding tests: contract and registry documents, vectors
// as little-endian f32 bytes, and segmented snapshot directories written the
// way an outside producer writes them.
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "general/embedding/parse.hpp"
#include "json.hpp"
#include "localized.hpp"

namespace quorvex::embedding_support {

// Sixty-four hex characters, the length of a SHA-256 hex digest, used as every artifact and
// registry sha256 and as a calibration corpus digest.
inline const std::string kHex(64, 'a');

// The url ends in the role, so an image, text and tokenizer artifact of one contract differ in url
// as well as in role and format; bytes is always 10.
inline std::string artifact_json(std::string_view role, std::string_view format) {
  return std::string(R"({"role":")") + std::string(role) + R"(","version":"v1","format":")" + std::string(format) +
         R"(","url":"https://example.org/)" + std::string(role) + R"(","bytes":10,"sha256":")" + kHex +
         R"(","license":"Apache-2.0"})";
}

// An image-only contract of `dims` dimensions.
inline std::string contract_json(std::uint64_t dims = 4) {
  // The result has no calibration and no text member; `dims` is written in decimal with no range
  // check.
  return R"({"schema":"quorvex-embedding-model.v1","family":"dinov2-small","artifact":)" +
         artifact_json("image", "onnx") +
         R"(,"input":"pixel_values","output":"embedding","size":[224,224],"mean":[0.485,0.456,0.406],)"
         R"("std":[0.229,0.224,0.225],"dimensions":)" +
         std::to_string(dims) + "}";
}

inline json::Value contract_value(std::uint64_t dims = 4) { return *json::parse(contract_json(dims)); }

// The digest is taken over the parsed model, not over the raw text, so any accepted form of the
// same contract yields one identity.
inline std::string identity_of(const std::string& contract_text) {
  return general::embedding::identity(*general::embedding::parse_model(contract_text));
}

// A registry document with one model and the given contracts under ids c0, c1, ...
inline std::string registry_json(const std::vector<std::string>& contracts) {
  // Only the contracts map varies between calls; the single face_detection model is fixed text.
  std::string out = R"({"schema":"quorvex-model-registry.v1","models":[{"id":"m1","task":"face_detection",)"
                    R"("version":"v1","code_license":"MIT","weights_license":"MIT",)"
                    R"("source_url":"https://example.org/m1","runtime":"onnx",)"
                    R"("input":{"adapter":"yunet-v1","preprocessing":"native","resolution":[320,240],"color":"RGB",)"
                    R"("scale":1,"mean":[0,0,0],"std":[1,1,1],"image_input":"input","output":"boxes"},)"
                    R"("artifacts":[{"role":"graph","revision":"r1","url":"https://example.org/g","bytes":5,)"
                    R"("sha256":")" + kHex + R"(","license":"MIT"}]}],"contracts":{)";
  // An empty list gives "contracts":{}, which the parse tests use as the case with no contract.
  for (std::size_t i = 0; i < contracts.size(); ++i) {
    if (i > 0) out += ',';
    out += "\"c" + std::to_string(i) + "\":" + contracts[i];
  }
  return out + "}}";
}

inline std::string f32_bytes(const std::vector<float>& values) {
  // Four bytes per float, in row order with no header or padding.
  std::string out(values.size() * 4, '\0');
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Bytes are written least significant first whatever the host order is; for example 1.0f has
    // bits 0x3f800000 and is written as 00 00 80 3f.
    const auto bits = std::bit_cast<std::uint32_t>(values[i]);
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<char>((bits >> (8 * k)) & 0xff);
  }
  return out;
}

// Sums and divides in double before narrowing. An all-zero vector gives 0/0, so every component
// becomes NaN.
inline std::vector<float> unit(std::vector<float> v) {
  double s = 0;
  for (float x : v) s += double(x) * double(x);
  const double n = std::sqrt(s);
  for (float& x : v) x = float(double(x) / n);
  return v;
}

// Components are standard normal, so the result is only reproducible for a seeded rng.
inline std::vector<float> random_vector(std::mt19937& rng, std::size_t dims) {
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(dims);
  for (float& x : v) x = d(rng);
  return v;
}

// The shard is the first byte of the SHA-256 of the path text, so there are 256 shards.
inline std::uint8_t shard_of(std::string_view path) {
  localized::Sha256 h;
  h.update(path);
  return h.finish()[0];
}

// `n` distinct labels "<stem>-<k>.png" whose digests start with `shard`, ascending in byte order.
inline std::vector<std::string> paths_in_shard(std::uint8_t shard, std::size_t n, std::string_view stem = "img") {
  std::vector<std::string> found;
  // About one candidate in 256 matches, so roughly 256·n names are hashed before n are found.
  for (std::uint64_t k = 0; found.size() < n; ++k) {
    std::string p = std::string(stem) + "-" + std::to_string(k) + ".png";
    if (shard_of(p) == shard) found.push_back(p);
  }
  // Sorting compares std::string bytes, so "img-10.png" comes before "img-2.png".
  std::sort(found.begin(), found.end());
  return found;
}

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  // Existing files are truncated, so a test can overwrite a segment file to damage it.
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

// paths and vectors are parallel: vectors[i] is needed for each path. metadata and vectors_file
// are names relative to the snapshot directory.
struct SegmentSpec {
  std::uint8_t shard = 0;
  std::vector<std::string> paths;
  std::vector<std::vector<float>> vectors;
  std::string metadata;  // file names
  std::string vectors_file;
};

// Writes a v2 snapshot into `dir` and returns its manifest as a value (so a
// test can damage it and write it again with write_manifest).
inline json::Value write_snapshot(const std::filesystem::path& dir, const std::string& contract,
                                  std::uint64_t dims, const std::vector<SegmentSpec>& segments) {
  json::Value list = json::Value::array();
  std::uint64_t total = 0;
  for (const SegmentSpec& s : segments) {
    json::Value rows = json::Value::array();
    // Rows are concatenated into one row-major buffer. Neither `dims` nor unit length is checked,
    // so the caller must pass vectors that match the manifest it wants.
    std::vector<float> flat;
    for (std::size_t i = 0; i < s.paths.size(); ++i) {
      json::Value row = json::Value::object();
      row.push("path", s.paths[i]);
      // The encoded digest is over the path string itself.
      row.push("encoded_sha256", localized::digest(s.paths[i]));
      rows.push_back(std::move(row));
      flat.insert(flat.end(), s.vectors[i].begin(), s.vectors[i].end());
    }
    const std::string metadata = json::write_compact(rows);
    const std::string vectors = f32_bytes(flat);
    write_file(dir / s.metadata, metadata);
    write_file(dir / s.vectors_file, vectors);
    json::Value seg = json::Value::object();
    seg.push("shard", std::uint64_t{s.shard});
    seg.push("rows", std::uint64_t{s.paths.size()});
    seg.push("metadata", s.metadata);
    // Digests are taken over the same strings that were written, so the manifest matches the files
    // until a test changes one.
    seg.push("metadata_sha256", localized::digest(metadata));
    seg.push("vectors", s.vectors_file);
    seg.push("vectors_sha256", localized::digest(vectors));
    list.push_back(std::move(seg));
    total += s.paths.size();
  }
  json::Value m = json::Value::object();
  m.push("schema", "quorvex-embedding-index.v2");
  m.push("model", *json::parse(contract));
  // The manifest carries both the contract document and its identity, so a reader can check one
  // against the other.
  m.push("model_contract_sha256", identity_of(contract));
  m.push("dimensions", dims);
  m.push("vector_encoding", "f32-little-endian-row-major-l2-normalized");
  // The row count is the sum over all segments.
  m.push("rows", total);
  m.push("segments", std::move(list));
  write_file(dir / "quorvex-embedding-index.v2.json", json::write_compact(m));
  return m;
}

inline void write_manifest(const std::filesystem::path& dir, const json::Value& m) {
  write_file(dir / "quorvex-embedding-index.v2.json", json::write_compact(m));
}

}  // namespace quorvex::embedding_support

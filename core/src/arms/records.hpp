#pragma once
// Capture records of an arm: bounded reading of one record file, the sibling
// path rule, merging, flattening into an arm fingerprint (with or without a
// fingerprint map), the readiness expansion and key selection, and the loader
// of the records that stand for one image of an arm.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "arms/arms.hpp"
#include "error.hpp"
#include "json.hpp"

namespace quorvex::arms {

// The record limit itself is checked by meta::validate_record_limit
// (meta_settings.hpp): 1..=kRecordCeiling.

// "fingerprint record {} is {} bytes; limit {} bytes; raise --max-record-bytes N
// or map max_record_bytes (hard ceiling {} bytes)".
Error record_size_error(const std::filesystem::path& path, uint64_t size, uint64_t limit);

// One record file as a JSON object (objects in byte order of keys, the last of
// repeated keys kept); nothing when the file does not exist.
Result<std::optional<json::Value>> raw(const std::filesystem::path& path, uint64_t limit);

// `base` joined with a relative name made only of ordinary components, no
// existing prefix of which is a symbolic link.
Result<std::filesystem::path> safe_sibling(const std::filesystem::path& base, std::string_view name);

// Objects merge member by member (the source wins); anything else is replaced.
void merge(json::Value& target, json::Value source);

// Adds the dotted keys of `value` under `prefix` to the fingerprint.
void flatten(std::string_view prefix, const json::Value& value, Fingerprint& out);

// The value at a dotted source path (numeric components index arrays).
std::optional<json::Value> lookup(const json::Value& value, std::string_view path);

// The arm fingerprint of a merged record, through the map when one is given.
// `read_any`, when given, is set when one of the map's referenced files holds a key.
Result<Fingerprint> mapped_with_limit(const std::filesystem::path& base, const json::Value& record,
                                      const FingerprintMap* map, uint64_t limit, bool* read_any = nullptr);

// Expands "run.readiness" into per-criterion keys; faulty entries become
// "run.readiness.malformed".
void readiness(Fingerprint& fingerprint);

// Removes outcome keys and, under "mapped_only", keys that are not mapped names.
void select(Fingerprint& fingerprint, const FingerprintMap& map);

// The fingerprint of one image of an arm directory: the map's record files,
// the meta sidecar of each directory level and the image's own sidecar, merged
// in that order. `read_any`, when given, tells whether any record file at
// all (sidecar, record file or referenced file) was found holding a key.
Result<Fingerprint> load_named_with_limit(const std::filesystem::path& dir, std::string_view image_name,
                                          std::string_view meta_name, const FingerprintMap* map, uint64_t limit,
                                          bool* read_any = nullptr);

// The pseudo image name that stands for a whole arm directory.
inline constexpr std::string_view kWholeArm = "__arm__";

// The fingerprint of an arm path: a record file (extension exactly "json"),
// a directory (the whole arm) or one image of an arm.
Result<Fingerprint> load_with_limit(const std::filesystem::path& path, std::string_view meta_name,
                                    const FingerprintMap* map, uint64_t limit);

}  // namespace quorvex::arms

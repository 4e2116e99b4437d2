#pragma once
// Readers of embedded metadata blocks: XMP packets (a fixed list of
// properties from known namespaces) and IPTC IIM datasets inside a JPEG
// APP13 payload. Both are bounded, never fail as calls, and report problems
// as a "status" inside their result.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "json.hpp"

namespace quorvex::general::metadata {

inline constexpr uint64_t kXmpByteLimit = 1'048'576;
inline constexpr uint64_t kXmlNodeLimit = 10'000;
inline constexpr uint64_t kValueByteLimit = 4096;
inline constexpr uint64_t kListItemLimit = 256;
inline constexpr uint64_t kApp13ByteLimit = 1'048'576;
inline constexpr uint64_t kIptcRecordLimit = 256;

// {"status": s} on a problem; otherwise {"assurance", "fields", "gps_policy",
// "sha256", "status": "parsed_known_properties"}.
json::Value xmp(std::span<const uint8_t> packet, bool include_gps);

// {"status": s} on a problem; otherwise {"assurance", "location_fields",
// "records", "sha256", "status": "parsed_known_datasets"}.
json::Value iptc(std::span<const uint8_t> payload);

// One kept IPTC dataset as {"dataset", "encoding", "text"}: the value as
// UTF-8 (invalid sequences replaced) when the payload declared UTF-8,
// otherwise every byte taken as the Latin-1 character of the same value.
json::Value iptc_record(uint8_t dataset, std::span<const uint8_t> value, bool utf8);

}  // namespace quorvex::general::metadata

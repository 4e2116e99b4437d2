#pragma once
// Header integrity of one encoded image: the JPEG or PNG container walk and
// what its headers carry (EXIF, XMP, IPTC, colour profile, quantisation
// tables, a JUMBF container), two consistency indicators and fixed
// statements of what the record can and cannot show. Pixels are not decoded
// here; the caller passes the raster it decoded for the thumbnail check.
//
// Every read of the untrusted bytes is bounds-checked: no offset, count or
// length taken from the data is trusted before it is compared with the
// remaining length.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "image/image.hpp"
#include "json.hpp"

namespace quorvex::general::integrity {

inline constexpr uint64_t kHeaderByteLimit = 67'108'864;
inline constexpr uint32_t kMarkerLimit = 10'000;
inline constexpr uint32_t kChunkLimit = 10'000;
inline constexpr size_t kTableLimit = 16;
inline constexpr uint32_t kTiffEntryLimit = 256;
inline constexpr uint64_t kTiffValueLimit = 4096;
inline constexpr size_t kPngTextLimit = 4096;
inline constexpr uint32_t kThumbnailMismatchBits = 24;

// The general invalid-input error ("invalid configuration: {}") of a refusal text.
Error invalid(std::string_view text);

// One directory entry: its TIFF field type and exactly count * size value bytes.
struct TiffEntry {
  uint16_t type = 0;
  std::vector<uint8_t> value;
};
using TiffDirectory = std::map<uint16_t, TiffEntry>;

// A view of one TIFF stream; every offset counts from its first byte.
class Tiff {
 public:
  Tiff(std::span<const uint8_t> bytes, bool little_endian) : bytes_(bytes), little_(little_endian) {}

  // The directory at `offset` and the next directory's offset (0 for none),
  // or nothing when it cannot be read. At most 256 entries; entries of
  // types other than 1, 2, 3, 4, 5, 7, 9, 10 and values above 4096 bytes are
  // left out; a repeated tag keeps its last entry.
  std::optional<std::pair<TiffDirectory, uint32_t>> entries(uint32_t offset) const;
  // The first value of a LONG (>= 4 bytes) or SHORT (>= 2 bytes) entry.
  std::optional<uint32_t> scalar(const TiffEntry& entry) const;
  // The text of an ASCII entry: lossy UTF-8, trailing NULs removed, white
  // space trimmed at both ends.
  static std::optional<std::string> ascii(const TiffEntry& entry);

  uint16_t u16(size_t at) const;
  uint32_t u32(size_t at) const;
  std::span<const uint8_t> bytes() const { return bytes_; }
  bool little_endian() const { return little_; }

 private:
  std::span<const uint8_t> bytes_;
  bool little_;
};

// Signed decimal degrees of one GPS coordinate, or nothing when any part is
// malformed: the value tag must be three non-zero-denominator RATIONALs with
// minutes and seconds below 60, the reference one ASCII letter of its pair,
// and the value at most `limit`.
std::optional<double> gps_coordinate(const Tiff& tiff, const TiffDirectory& gps, uint16_t tag, uint16_t ref_tag,
                                     char positive, char negative, double limit);

// The EXIF object of a TIFF stream (the bytes after "Exif\0\0" in JPEG, the
// eXIf chunk data in PNG), or nothing when it cannot be read.
std::optional<json::Value> exif(std::span<const uint8_t> tiff_bytes, bool include_gps, const image::RgbaImage& main);

// The quality 1..100 whose conventionally scaled Annex K luminance table
// equals the 64 zig-zag values, or nothing.
std::optional<uint32_t> conventional_quality(std::span<const uint16_t> values);

// The header record of an encoded image, or the refusal of a structural fault.
Result<json::Value> headers(std::span<const uint8_t> bytes, const image::RgbaImage& raster, bool include_gps);

}  // namespace quorvex::general::integrity

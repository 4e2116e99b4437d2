// The JPEG and PNG header walk, the EXIF reader and its TIFF directories.
#include "general/integrity.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "general/hashing.hpp"
#include "general/input.hpp"
#include "general/metadata.hpp"
#include "localized.hpp"
#include "paths.hpp"

namespace quorvex::general::integrity {

namespace {

// ---- fixed texts ----
constexpr std::string_view kTableIdentity = "unknown; quantisation compatibility does not identify an encoder";
// Attached to every thumbnail report that `exif` builds, whether or not the thumbnail decoded.
constexpr std::string_view kThumbnailLimits =
    "unsigned thumbnail may legitimately be cropped, differently processed or outdated; hash disagreement is not "
    "tampering proof";
// Copied in this order into the "limits" array of every `headers` result.
constexpr std::array<std::string_view, 4> kLimits{
    "EXIF is unsigned data; only listed camera/time/lens/orientation/GPS tags are decoded",
    "XMP/IPTC known fields parsed; extended/compressed packets and unknown properties remain unavailable",
    "ICC presence/hash does not validate colour profile contents",
    "metadata cannot establish authenticity or image age",
};
// Matched as substrings of the lowercased software text in `consistency`; for example "My Editor
// 3" becomes "my editor 3", which contains "editor".
constexpr std::array<std::string_view, 5> kEditorWords{"editor", "photoshop", "gimp", "paint", "affinity"};

// ---- TIFF ----
enum : uint16_t { kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kUndefined = 7, kSlong = 9, kSrational = 10 };

// Size in bytes of a kept field type, 0 for types that are not kept.
uint64_t type_size(uint16_t type) {
  // `entries` multiplies this unit by the item count to get a value's length and to decide whether
  // the value sits inline (4 bytes or less) or at an offset; a 0 makes it skip the entry.
  switch (type) {
    case kByte: case kAscii: case kUndefined: return 1;
    case kShort: return 2;
    case kLong: case kSlong: return 4;
    case kRational: case kSrational: return 8;
    default: return 0;
  }
}

// Orientation and the two pointers are looked up only in the first directory; the thumbnail offset
// and length are looked up only in the directory that follows it.
constexpr uint16_t kTagOrientation = 0x0112;
constexpr uint16_t kTagExifPointer = 0x8769;
constexpr uint16_t kTagGpsPointer = 0x8825;
constexpr uint16_t kTagThumbnailOffset = 0x0201;
constexpr uint16_t kTagThumbnailLength = 0x0202;

// `key` is the member name written to the EXIF JSON object, and `tag` is the TIFF tag searched
// for.
struct TextTag {
  std::string_view key;
  uint16_t tag;
};
// `exif` searches for each of these in the first directory and then in the Exif directory, in that
// order.
constexpr std::array<TextTag, 13> kTextTags{{
    {"creator", 0x013B},          {"copyright", 0x8298},          {"caption", 0x010E},
    {"camera_make", 0x010F},      {"camera_model", 0x0110},       {"software", 0x0131},
    {"metadata_time", 0x0132},    {"capture_time", 0x9003},       {"digitized_time", 0x9004},
    {"metadata_timezone", 0x9010}, {"capture_timezone", 0x9011},  {"digitized_timezone", 0x9012},
    {"lens_model", 0xA434},
}};

// Does no bounds check, so callers must make sure that `at + 4` is within `b`; for example, bytes
// 01 02 03 04 read little-endian give 0x04030201.
uint32_t read32(std::span<const uint8_t> b, size_t at, bool little) {
  if (little) return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | uint32_t(b[at + 3]);
}
// Same precondition as `read32`, for two bytes at `at`.
uint16_t read16(std::span<const uint8_t> b, size_t at, bool little) {
  if (little) return uint16_t(b[at] | (b[at + 1] << 8));
  return uint16_t((b[at] << 8) | b[at + 1]);
}

// Fails when `b` is shorter than the prefix; the comparison uses the view's length, so zero bytes
// inside the prefix are compared too.
bool starts_with(std::span<const uint8_t> b, std::string_view prefix) {
  return b.size() >= prefix.size() && std::memcmp(b.data(), prefix.data(), prefix.size()) == 0;
}

// Members are inserted in the order the pairs are written.
json::Value object_of(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Value out = json::Value::object();
  for (const auto& [k, v] : members) out.insert(std::string(k), v);
  return out;
}

// The default for the colour profile, IPTC and XMP entries when the walk found no such block.
json::Value absent() { return object_of({{"status", json::Value("absent")}}); }

// Returns null for a null or non-object value, a missing key or a non-string member; otherwise it
// returns a pointer into `object` that stays valid only while `object` lives.
const std::string* text_member(const json::Value* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  const json::Value* v = object->find(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

// ---- JPEG quantisation tables ----
constexpr std::array<uint16_t, 64> kAnnexKLuminance{
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24, 40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35, 55, 64,
    81, 104, 113, 92, 49, 64,  78,  87,  103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

// Natural (row-major) index of each zig-zag position.
constexpr std::array<uint8_t, 64> zigzag_order() {
  // Walks the 15 anti-diagonals d = row + column of an 8×8 block, going up on even diagonals and
  // down on odd ones, which gives the sequence 0, 1, 8, 16, 9, 2, and so on; the 64 writes fill
  // `out` exactly.
  std::array<uint8_t, 64> out{};
  size_t k = 0;
  for (int d = 0; d <= 14; ++d) {
    const int lo = std::max(0, d - 7), hi = std::min(7, d);
    if (d % 2 == 0)
      for (int i = hi; i >= lo; --i) out[k++] = uint8_t(8 * i + (d - i));
    else
      for (int i = lo; i <= hi; ++i) out[k++] = uint8_t(8 * i + (d - i));
  }
  return out;
}
// Computed at compile time; `kZigzag[k]` is the row-major index of zig-zag position k, which lets
// `conventional_quality` compare zig-zag values against the row-major table.
constexpr std::array<uint8_t, 64> kZigzag = zigzag_order();

// What the walk found. A later block of a kind replaces an earlier one, so
// the metadata blocks are only located during the walk and read once after
// it: repeated blocks cannot multiply the parsing (or thumbnail decoding) work.
struct Walk {
  // These spans point into the caller's buffer: the TIFF data after the EXIF header, the XMP
  // packet and the whole IPTC payload. They are read only inside `headers`, while that buffer is
  // alive.
  std::optional<std::span<const uint8_t>> exif;
  std::optional<std::span<const uint8_t>> xmp;
  bool xmp_compressed = false;  // the last XMP block was a compressed PNG packet
  std::optional<std::span<const uint8_t>> iptc;
  json::Value colour_profile = absent();
  std::optional<std::string> png_software;
  json::Value tables = json::Value::array();
  bool jumbf = false;
};

// A quantisation segment can hold several tables, one after another. Each has a byte with the
// precision in its high nibble and the id in its low nibble, followed by 64 values of one byte
// (precision 0) or two big-endian bytes (precision 1); for example, a first byte of 0x11 needs 128
// more bytes.
Status read_tables(std::span<const uint8_t> payload, Walk& w) {
  size_t o = 0;
  while (o < payload.size()) {
    const uint8_t pq = payload[o] >> 4, tq = payload[o] & 0x0F;
    if (pq > 1 || tq > 3) return fail(invalid("invalid JPEG quantisation table"));
    const size_t need = pq == 0 ? 64 : 128;
    // `o < payload.size()` holds here, so the subtraction cannot wrap.
    if (payload.size() - (o + 1) < need) return fail(invalid("truncated JPEG quantisation table"));
    std::array<uint16_t, 64> values{};
    for (size_t k = 0; k < 64; ++k)
      values[k] = pq == 0 ? payload[o + 1 + k] : uint16_t((payload[o + 1 + 2 * k] << 8) | payload[o + 2 + 2 * k]);
    if (std::find(values.begin(), values.end(), 0) != values.end())
      return fail(invalid("zero JPEG quantisation coefficient"));
    // `w.tables` accumulates across every quantisation segment of the walk, so the limit counts
    // tables from all segments together.
    if (w.tables.as_array().size() >= kTableLimit) return fail(invalid("too many JPEG quantisation definitions"));
    json::Array zigzag;
    for (uint16_t v : values) zigzag.emplace_back(v);
    json::Value quality;
    // Only id 0 is compared against the luminance scaling; for other ids `quality` stays
    // default-constructed.
    if (tq == 0)
      if (auto q = conventional_quality(values)) quality = json::Value(*q);
    w.tables.push_back(object_of({{"conventional_luminance_quality", quality},
                                  {"encoder_identity", json::Value(kTableIdentity)},
                                  {"id", json::Value(tq)},
                                  {"precision_bits", json::Value(pq == 0 ? 8 : 16)},
                                  {"zigzag_values", json::Value(std::move(zigzag))}}));
    o += 1 + need;
  }
  return {};
}

// A TIFF block that `exif` rejects becomes a "malformed_or_unsupported" status instead of failing
// the whole header read.
json::Value exif_or_malformed(std::span<const uint8_t> tiff, bool include_gps, const image::RgbaImage& raster) {
  if (auto e = exif(tiff, include_gps, raster)) return std::move(*e);
  return object_of({{"status", json::Value("malformed_or_unsupported")}});
}

// Clearing the flag lets a later uncompressed packet replace an earlier compressed one; `walk_png`
// does the reverse for a later compressed packet, so the last XMP block decides.
void set_xmp(Walk& w, std::span<const uint8_t> packet) {
  w.xmp = packet;
  w.xmp_compressed = false;
}

// Records the size and digest of the payload as found, without parsing it; a later segment of the
// same kind replaces this, so only the last one is described.
json::Value profile(std::string_view status, std::span<const uint8_t> bytes) {
  return object_of({{"bytes", json::Value(uint64_t(bytes.size()))},
                    {"sha256", json::Value(localized::digest(bytes))},
                    {"status", json::Value(status)}});
}

// The explicit lengths keep the trailing zero bytes in the views; a plain literal would stop at
// the first zero, and the prefix check would then accept headers without them.
constexpr std::string_view kXmpApp1{"http://ns.adobe.com/xap/1.0/\0", 29};
constexpr std::string_view kExifApp1{"Exif\0\0", 6};
constexpr std::string_view kIccApp2{"ICC_PROFILE\0", 12};

// Starts after the two start bytes that `headers` already checked. It succeeds at the scan start
// (0xDA), at the end marker (0xD9) or when the data ends exactly after a segment, so scan data is
// never read.
Status walk_jpeg(std::span<const uint8_t> b, Walk& w) {
  const size_t n = b.size();
  size_t p = 2;
  uint32_t markers = 0;
  for (;;) {
    // Each marker counts once, including ones without a length; a run of 0xFF fill bytes before a
    // code counts as one marker.
    if (markers == kMarkerLimit) return fail(invalid("JPEG marker limit exceeded"));
    // A marker must follow at once; the end of the data here is not one.
    if (p >= n || b[p] != 0xFF) return fail(invalid("invalid JPEG header marker"));
    ++markers;
    while (p < n && b[p] == 0xFF) ++p;
    if (p >= n) return fail(invalid("truncated JPEG marker"));
    const uint8_t code = b[p];
    if (code == 0xD9 || code == 0xDA) return {};
    // These codes have no length field, so the walk moves straight to the next byte.
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) {
      ++p;
      continue;
    }
    // Both length bytes, at p + 1 and p + 2, must be present.
    if (n - (p + 1) < 2) return fail(invalid("truncated JPEG length"));
    // The big-endian length counts its own two bytes; for example, 00 43 gives 67, so the payload
    // is 65 bytes from p + 3, which is one 8-bit table, and `end` is p + 68.
    const size_t length = (size_t(b[p + 1]) << 8) | b[p + 2];
    if (length < 2) return fail(invalid("invalid JPEG segment length"));
    // Guarantees `end <= n`, so the payload subspan and the next iteration stay inside the data.
    if (n - (p + 1) < length) return fail(invalid("truncated JPEG segment"));
    const size_t end = p + 1 + length;
    const std::span<const uint8_t> payload = b.subspan(p + 3, length - 2);
    switch (code) {
      case 0xDB:
        // An empty quantisation segment is accepted and nothing is read.
        if (length > 2)
          if (auto ok = read_tables(payload, w); !ok) return ok;
        break;
      case 0xE1:
        // APP1 is kept only when it starts with the EXIF header (the rest is TIFF data) or the
        // 29-byte XMP namespace; any other APP1 is ignored.
        if (payload.size() >= 6 && starts_with(payload, kExifApp1))
          w.exif = payload.subspan(6);
        else if (payload.size() >= 29 && starts_with(payload, kXmpApp1))
          set_xmp(w, payload.subspan(29));
        break;
      case 0xE2:
        if (payload.size() >= 12 && starts_with(payload, kIccApp2))
          w.colour_profile = profile("icc_segment_present_unvalidated", payload);
        break;
      case 0xEB:
        // Only the presence of an APP11 payload starting with "JP" is recorded; its content is not
        // read.
        if (payload.size() >= 2 && starts_with(payload, "JP")) w.jumbf = true;
        break;
      // The whole APP13 payload is handed to `metadata::iptc` after the walk.
      case 0xED: w.iptc = payload; break;
      default: break;
    }
    p = end;
    // Any other position must start a new marker, which the check at the top of the loop enforces.
    if (p == n) return {};
  }
}

constexpr std::array<uint8_t, 8> kPngSignature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::string_view kXmpKeyword = "XML:com.adobe.xmp";
// The zero byte is part of the match, so only a keyword that is exactly "Software" is accepted,
// and the text starts at byte 9.
constexpr std::string_view kSoftwareKeyword{"Software\0", 9};

// Each chunk is a 4-byte big-endian length, a 4-byte type, the data and 4 more bytes that are
// skipped unread. The walk ends at IEND, when fewer than 12 bytes remain, or when the last chunk's
// trailing bytes run past the end.
Status walk_png(std::span<const uint8_t> b, Walk& w) {
  const uint64_t n = b.size();
  uint64_t offset = 8;
  uint32_t chunks = 0;
  // `offset` never exceeds `n` here because of the check after each step, so `n - offset` cannot
  // wrap.
  while (n - offset >= 12) {
    if (chunks == kChunkLimit) return fail(invalid("PNG chunk limit exceeded"));
    ++chunks;
    // Held in 64 bits so that `offset + 8 + length` cannot overflow even for a length near 2^32.
    const uint64_t length = read32(b, size_t(offset), false);
    const std::string_view type(reinterpret_cast<const char*>(b.data() + offset + 4), 4);
    if (offset + 8 + length > n) return fail(invalid("truncated PNG chunk"));
    const std::span<const uint8_t> data = b.subspan(size_t(offset + 8), size_t(length));
    if (type == "IEND") return {};
    // The whole chunk data is hashed as found, without decompressing it.
    if (type == "iCCP") {
      w.colour_profile = profile("compressed_icc_present_unvalidated", data);
    } else if (type == "eXIf") {
      w.exif = data;
    } else if (type == "tEXt") {
      if (data.size() >= 9 && starts_with(data, kSoftwareKeyword)) {
        // The text is capped at `kPngTextLimit` bytes and made valid UTF-8; a later Software chunk
        // replaces an earlier one.
        const auto text = data.subspan(9, std::min(data.size() - 9, kPngTextLimit));
        w.png_software = paths::lossy_utf8(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
      }
    } else if (type == "iTXt") {
      // The keyword is 17 bytes, so its terminating zero must be at index 17.
      if (data.size() > kXmpKeyword.size() && starts_with(data, kXmpKeyword) && data[kXmpKeyword.size()] == 0) {
        // Bytes 18 and 19 hold the compression flag and method; any nonzero value, or a packet too
        // short to have them, counts as compressed and drops an XMP packet found earlier.
        if (data.size() < 20 || data[18] != 0 || data[19] != 0) {
          w.xmp.reset();
          w.xmp_compressed = true;
        } else {
          // Language tag and translated keyword, each ended by a zero byte.
          size_t at = 20;
          // Skips two zero-ended fields; for example, "en\0\0" starting at 20 puts the packet at
          // 24. A missing zero moves `at` to the end, which leaves an empty packet.
          for (int field = 0; field < 2; ++field) {
            const auto zero = std::find(data.begin() + long(at), data.end(), uint8_t{0});
            at = zero == data.end() ? data.size() : size_t(zero - data.begin()) + 1;
          }
          set_xmp(w, data.subspan(at));
        }
      }
    }
    // 12 covers the length, type and trailing four bytes; a last chunk without its trailing bytes
    // makes `offset` exceed `n`, which ends the walk.
    offset += 12 + length;
    if (offset > n) break;
  }
  return {};
}

// Software from EXIF is preferred over the PNG text; only ASCII A–Z is lowercased before the
// editor words are searched.
json::Array consistency(const json::Value& exif_value, const std::optional<std::string>& png_software) {
  json::Array out;
  const json::Value* exif = exif_value.is_object() ? &exif_value : nullptr;
  const std::string* software = text_member(exif, "software");
  if (software == nullptr && png_software) software = &*png_software;
  if (software != nullptr) {
    std::string lower = *software;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    const bool editor = std::any_of(kEditorWords.begin(), kEditorWords.end(),
                                    [&](std::string_view word) { return lower.find(word) != std::string::npos; });
    if (editor)
      out.push_back(object_of({{"can_show", json::Value("unsigned metadata names editing software")},
                               {"cannot_show", json::Value("does not prove the image is misleading; tags may be absent or forged")},
                               {"indicator", json::Value("editor_software_tag")},
                               {"observed", json::Value(*software)}}));
  }
  const std::string* capture_zone = text_member(exif, "capture_timezone");
  const std::string* digitized_zone = text_member(exif, "digitized_timezone");
  const std::string* capture = text_member(exif, "capture_time");
  const std::string* digitized = text_member(exif, "digitized_time");
  // Both times must be 19 characters and both timezone tags must be equal; strings of equal length
  // are then compared byte by byte, and a digitized time that sorts below the capture time is
  // reported.
  if (capture_zone && digitized_zone && *capture_zone == *digitized_zone && capture && digitized &&
      capture->size() == 19 && digitized->size() == 19 && *digitized < *capture)
    out.push_back(object_of({{"can_show", json::Value("metadata chronology conflict under identical declared timezones")},
                             {"cannot_show", json::Value("tags and clocks may be wrong; no manipulation conclusion")},
                             {"capture", json::Value(*capture)},
                             {"digitized", json::Value(*digitized)},
                             {"indicator", json::Value("digitization_precedes_capture")},
                             {"timezone", json::Value(*capture_zone)}}));
  return out;
}

}  // namespace

// Every structural failure of the walks is reported as an invalid-configuration error carrying
// this text.
Error invalid(std::string_view text) { return Error::invalid_configuration(std::string(text)); }

// ---- Tiff ----

uint16_t Tiff::u16(size_t at) const { return read16(bytes_, at, little_); }
// Uses the byte order chosen from the TIFF header and does no bounds check, so callers check `at +
// 4` first.
uint32_t Tiff::u32(size_t at) const { return read32(bytes_, at, little_); }

// A directory is a 2-byte count, then 12-byte entries, then a 4-byte offset to the next directory,
// which is returned alongside the tag map. Entries of unknown type or with oversized values are
// skipped, while any truncation fails the whole directory. A repeated tag keeps the last entry.
std::optional<std::pair<TiffDirectory, uint32_t>> Tiff::entries(uint32_t offset) const {
  const uint64_t n = bytes_.size();
  // The sum is done in 64 bits so that an offset near 2^32 cannot wrap past the check.
  if (uint64_t(offset) + 2 > n) return std::nullopt;
  const uint32_t count = u16(offset);
  if (count > kTiffEntryLimit) return std::nullopt;
  TiffDirectory dir;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t at = uint64_t(offset) + 2 + 12 * uint64_t(i);
    if (at + 12 > n) return std::nullopt;
    const uint16_t tag = u16(size_t(at)), type = u16(size_t(at + 2));
    const uint32_t items = u32(size_t(at + 4));
    const uint64_t unit = type_size(type);
    if (unit == 0) continue;
    // The unit is at most 8 and the item count is below 2^32, so the product fits in 64 bits.
    const uint64_t size = unit * items;
    if (size > kTiffValueLimit) continue;
    uint64_t from = at + 8;
    // Values of 4 bytes or less sit inline at `at + 8`; for example, one LONG is inline, while
    // three SHORTs (6 bytes) are read from the offset stored there.
    if (size > 4) {
      from = u32(size_t(at + 8));
      // Testing `from > n` first keeps `n - from` from wrapping.
      if (from > n || n - from < size) return std::nullopt;
    }
    TiffEntry entry{type, std::vector<uint8_t>(bytes_.begin() + long(from), bytes_.begin() + long(from + size))};
    dir.insert_or_assign(tag, std::move(entry));
  }
  const uint64_t next_at = uint64_t(offset) + 2 + 12 * uint64_t(count);
  // A directory whose next-offset field is cut off is refused, even when all its entries were
  // read.
  if (next_at + 4 > n) return std::nullopt;
  return std::make_pair(std::move(dir), u32(size_t(next_at)));
}

// Only the first item of a LONG or SHORT entry is read; every other type gives no value.
std::optional<uint32_t> Tiff::scalar(const TiffEntry& entry) const {
  if (entry.type == kLong && entry.value.size() >= 4) return read32(entry.value, 0, little_);
  if (entry.type == kShort && entry.value.size() >= 2) return read16(entry.value, 0, little_);
  return std::nullopt;
}

// Text is made valid UTF-8, trailing zero bytes are removed, and ASCII whitespace is trimmed at
// both ends; for example, "Cam \0\0" gives "Cam". An all-blank value gives an empty string, not
// nullopt.
std::optional<std::string> Tiff::ascii(const TiffEntry& entry) {
  if (entry.type != kAscii) return std::nullopt;
  std::string text = paths::lossy_utf8(std::string_view(reinterpret_cast<const char*>(entry.value.data()), entry.value.size()));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// Needs exactly three RATIONALs (24 bytes) for degrees, minutes and seconds, plus a one-letter
// reference. For example, 40/1, 30/1, 36/1 with 'S' gives 40 + 0.5 + 0.01 = -40.51.
std::optional<double> gps_coordinate(const Tiff& tiff, const TiffDirectory& gps, uint16_t tag, uint16_t ref_tag,
                                     char positive, char negative, double limit) {
  const auto value = gps.find(tag);
  if (value == gps.end() || value->second.type != kRational || value->second.value.size() != 24) return std::nullopt;
  std::array<double, 3> parts{};
  for (size_t i = 0; i < 3; ++i) {
    const uint32_t num = read32(value->second.value, 8 * i, tiff.little_endian());
    const uint32_t den = read32(value->second.value, 8 * i + 4, tiff.little_endian());
    if (den == 0) return std::nullopt;
    parts[i] = double(num) / double(den);
  }
  const auto [degrees, minutes, seconds] = parts;
  // Degrees are not bounded here; the total is checked against `limit` below.
  if (!(minutes < 60) || !(seconds < 60)) return std::nullopt;
  const double v = seconds / 3600 + (degrees + minutes / 60);
  const auto ref = gps.find(ref_tag);
  if (ref == gps.end()) return std::nullopt;
  const auto letter = Tiff::ascii(ref->second);
  if (!letter || letter->size() != 1 || ((*letter)[0] != positive && (*letter)[0] != negative)) return std::nullopt;
  if (!(v <= limit)) return std::nullopt;
  return (*letter)[0] == negative ? -v : v;
}

// The TIFF header is "II" (little-endian) or "MM", then 42, then the offset of the first
// directory. A broken first directory or Exif directory rejects the block, while a broken GPS
// directory or thumbnail directory is only left out.
std::optional<json::Value> exif(std::span<const uint8_t> bytes, bool include_gps, const image::RgbaImage& main) {
  if (bytes.size() < 8 || bytes[0] != bytes[1] || (bytes[0] != 'I' && bytes[0] != 'M')) return std::nullopt;
  const Tiff tiff(bytes, bytes[0] == 'I');
  if (tiff.u16(2) != 42) return std::nullopt;
  const auto ifd0 = tiff.entries(tiff.u32(4));
  if (!ifd0) return std::nullopt;
  const TiffDirectory& zero = ifd0->first;
  std::vector<const TiffDirectory*> dirs{&zero};
  std::optional<std::pair<TiffDirectory, uint32_t>> exif_ifd;
  if (const auto ptr = zero.find(kTagExifPointer); ptr != zero.end())
    if (const auto at = tiff.scalar(ptr->second)) {
      exif_ifd = tiff.entries(*at);
      if (!exif_ifd) return std::nullopt;
      dirs.push_back(&exif_ifd->first);
    }

  json::Value out = json::Value::object();
  for (const TiffDirectory* dir : dirs)
    for (const TextTag& t : kTextTags)
      if (const auto e = dir->find(t.tag); e != dir->end())
        if (auto text = Tiff::ascii(e->second)) out.insert(std::string(t.key), json::Value(std::move(*text)));
  if (const auto o = zero.find(kTagOrientation); o != zero.end())
    if (const auto v = tiff.scalar(o->second)) out.insert("orientation", json::Value(*v));

  std::optional<uint32_t> gps_at;
  if (const auto g = zero.find(kTagGpsPointer); g != zero.end()) gps_at = tiff.scalar(g->second);
  // "absent" also covers a GPS pointer that is not a SHORT or LONG; "withheld" means a pointer
  // exists but GPS was not requested.
  out.insert("gps_status", json::Value(!gps_at ? "absent" : include_gps ? "requested" : "withheld"));
  if (gps_at && include_gps)
    if (const auto gps = tiff.entries(*gps_at)) {
      // In the GPS directory, tag 2 with reference tag 1 gives latitude and tag 4 with reference
      // tag 3 gives longitude; both must decode for "gps" to be written.
      const auto lat = gps_coordinate(tiff, gps->first, 2, 1, 'N', 'S', 90);
      const auto lon = gps_coordinate(tiff, gps->first, 4, 3, 'E', 'W', 180);
      if (lat && lon)
        out.insert("gps", object_of({{"authority", json::Value("unsigned metadata")},
                                     {"latitude", json::Value(*lat)},
                                     {"longitude", json::Value(*lon)}}));
    }

  // The first directory's next offset is read as the directory that holds the thumbnail's offset
  // and length, both relative to the TIFF start.
  if (ifd0->second != 0)
    if (const auto ifd1 = tiff.entries(ifd0->second)) {
      const auto off = ifd1->first.find(kTagThumbnailOffset), len = ifd1->first.find(kTagThumbnailLength);
      std::optional<uint32_t> o, l;
      if (off != ifd1->first.end()) o = tiff.scalar(off->second);
      if (len != ifd1->first.end()) l = tiff.scalar(len->second);
      // The sum is done in 64 bits so that a large offset plus a large length cannot wrap past the
      // bounds check.
      if (o && l && uint64_t(*o) + *l <= bytes.size()) {
        const auto thumb = bytes.subspan(*o, *l);
        json::Value hamming, mismatch;
        // When the thumbnail does not decode, `hamming` and `mismatch` stay default-constructed,
        // while its size and digest are still reported.
        if (auto decoded = input::decode(thumb)) {
          const int d = hashing::distance(hashing::hash(*decoded).phash, hashing::hash(main).phash);
          hamming = json::Value(d);
          mismatch = json::Value(d > int(kThumbnailMismatchBits));
        }
        out.insert("thumbnail", object_of({{"bytes", json::Value(uint64_t(thumb.size()))},
                                           {"limits", json::Value(kThumbnailLimits)},
                                           {"phash_hamming", hamming},
                                           {"possible_mismatch", mismatch},
                                           {"sha256", json::Value(localized::digest(thumb))}}));
      }
    }
  return out;
}

// Tries each quality from 1 to 99 and returns the first match. The scale is 5000/q below 50 and
// 200 − 2q from 50 up; each expected value is (scale × base + 50) / 100, clamped to 1..255. For
// example, q = 75 gives scale 50, so a base of 16 becomes 8, and q = 50 reproduces the base table.
std::optional<uint32_t> conventional_quality(std::span<const uint16_t> values) {
  if (values.size() != 64) return std::nullopt;
  for (uint32_t q = 1; q <= 99; ++q) {
    const uint32_t scale = q < 50 ? 5000 / q : 200 - 2 * q;
    bool all = true;
    for (size_t k = 0; k < 64 && all; ++k) {
      const uint32_t expected = std::clamp<uint32_t>((scale * kAnnexKLuminance[kZigzag[k]] + 50) / 100, 1, 255);
      all = values[k] == expected;
    }
    if (all) return q;
  }
  // The scaling at 100 would give scale 0, which clamps to all ones, so that table is matched here
  // after the loop ends at 99.
  if (std::all_of(values.begin(), values.end(), [](uint16_t v) { return v == 1; })) return 100;
  return std::nullopt;
}

// Picks the container from the leading bytes, walks it to locate blocks and tables, then reads
// each located block once and assembles the report. Bytes that are neither JPEG nor PNG give
// "other" with nothing walked.
Result<json::Value> headers(std::span<const uint8_t> bytes, const image::RgbaImage& raster, bool include_gps) {
  if (bytes.size() > kHeaderByteLimit) return fail(invalid("metadata byte limit exceeded"));
  Walk w;
  std::string_view container = "other";
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8) {
    container = "jpeg";
    // Two bytes hold only the start marker, so there is nothing to walk.
    if (bytes.size() != 2)
      if (auto ok = walk_jpeg(bytes, w); !ok) return fail(ok.error());
  } else if (bytes.size() > 7 && std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin())) {
    container = "png";
    // A PNG needs more than 19 bytes, which is the 8-byte signature plus one 12-byte chunk frame,
    // before any chunk can be walked.
    if (bytes.size() > 19)
      if (auto ok = walk_png(bytes, w); !ok) return fail(ok.error());
  }

  // With no EXIF block the entry stays default-constructed; the same value feeds `consistency`
  // below.
  const json::Value exif_value = w.exif ? exif_or_malformed(*w.exif, include_gps, raster) : json::Value();
  json::Value found = json::Value::object();
  found.insert("colour_profile", w.colour_profile);
  found.insert("exif", exif_value);
  found.insert("iptc", w.iptc ? metadata::iptc(*w.iptc) : absent());
  if (w.png_software) found.insert("png_software", json::Value(*w.png_software));
  // A compressed XMP packet seen last outranks any packet kept from earlier chunks.
  found.insert("xmp", w.xmp_compressed ? object_of({{"status", json::Value("compressed_xmp_unsupported")}})
                         : w.xmp        ? metadata::xmp(*w.xmp, include_gps)
                                        : absent());

  json::Value compression = object_of({
      {"can_show", json::Value("current JPEG tables and exact conventional luminance scaling compatibility")},
      {"cannot_show", json::Value("cannot establish original encoder, number of encodes, authenticity or generation source")},
      {"double_compression", object_of({{"reason", json::Value("DCT history detector and constructed qualification not implemented")},
                                        {"status", json::Value("unavailable")}})},
      {"quantisation_tables", w.tables},
      {"resampling", object_of({{"reason", json::Value("frequency/resampling detector and constructed qualification not implemented")},
                                {"status", json::Value("unavailable")}})},
      {"scope", json::Value("header before first JPEG scan")},
  });
  json::Array limits;
  for (std::string_view l : kLimits) limits.emplace_back(l);

  json::Value out = json::Value::object();
  out.insert("compression", std::move(compression));
  out.insert("consistency", json::Value(consistency(exif_value, w.png_software)));
  out.insert("container", json::Value(container));
  out.insert("credentials", object_of({{"ai_generation", json::Value("unknown")},
                                       {"can_show", json::Value("only header-level JUMBF container presence")},
                                       {"cannot_show", json::Value("container presence does not validate a credential; see top-level credentials")},
                                       {"jumbf_app11_present", json::Value(w.jumbf)},
                                       {"status", json::Value("header_container_observation")}}));
  out.insert("limits", json::Value(std::move(limits)));
  out.insert("metadata", std::move(found));
  return out;
}

}  // namespace quorvex::general::integrity

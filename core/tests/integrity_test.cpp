// Header integrity: TIFF directories, ASCII and scalar values, GPS
// coordinates, conventional JPEG quality, the JPEG and PNG walks with their
// refusals, the EXIF object and the consistency indicators.
#include "general/integrity.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "header_bytes.hpp"
#include "image/codec.hpp"
#include "support/images.hpp"

namespace {

using namespace quorvex;
using namespace header_bytes;
namespace integrity = general::integrity;

using quorvex::testing::grey_rgba;

// The raster is a fixed 16 x 16 mid-grey image shared by every call. On failure the error is
// recorded and a null value is returned, so the caller's checks run on and fail instead of
// stopping.
json::Value headers_of(const Bytes& b, bool gps = false) {
  static const image::RgbaImage raster = grey_rgba(16, 16, 128);
  auto h = integrity::headers(b, raster, gps);
  EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().to_string());
  return h ? *h : json::Value();
}

// A missing key records a failure and returns a shared "<missing>" string value. Later lookups and
// comparisons then fail on mismatched values instead of dereferencing null.
const json::Value& at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* cur = &v;
  for (std::string_view k : path) {
    cur = cur->find(k);
    if (cur == nullptr) {
      static const json::Value missing("<missing>");
      ADD_FAILURE() << "missing key " << k;
      return missing;
    }
  }
  return *cur;
}

std::string compact(const json::Value& v) { return json::write_compact(v); }

// ---- TIFF directories ----

TEST(Tiff, DirectoryEntriesFollowTheReadingRules) {
  Tiff t;
  // Signed byte (type 6) and signed short (type 8) entries are dropped from the directory, as the
  // count checks below show.
  Entry sbyte{0x10, 6, 1, {1}}, sshort{0x11, 8, 1, {1, 0}};
  Entry big{0x12, 7, 4097, {0xEE, 0xEE, 0xEE, 0xEE}};  // bogus offset: never followed, the entry is skipped
  // With its terminating NUL, "abc" takes 4 bytes and fits in the entry itself, while "abcd" takes
  // 5 and is stored at an offset.
  Entry four = ascii(0x13, "abc"), five = ascii(0x14, "abcd");
  Entry first = t.short_(0x15, 1), second = t.short_(0x15, 2);
  const uint32_t d = t.dir({sbyte, sshort, big, four, five, first, second}, 0);
  const integrity::Tiff view(t.b, true);
  const auto dir = view.entries(d);
  ASSERT_TRUE(dir);
  // The second member of the result is the next-directory offset, 0 here because the chain ends.
  EXPECT_EQ(dir->second, 0u);
  EXPECT_EQ(dir->first.count(0x10), 0u);
  EXPECT_EQ(dir->first.count(0x11), 0u);
  EXPECT_EQ(dir->first.count(0x12), 0u);
  EXPECT_EQ(integrity::Tiff::ascii(dir->first.at(0x13)), "abc");   // held in the entry itself
  EXPECT_EQ(integrity::Tiff::ascii(dir->first.at(0x14)), "abcd");  // read at its offset
  EXPECT_EQ(view.scalar(dir->first.at(0x15)), 2u);                  // the later entry wins
}

TEST(Tiff, UnreadableDirectories) {
  struct Case {
    const char* name;
    Bytes bytes;
    uint32_t offset;
  };
  std::vector<Case> cases;
  {
    Tiff t;
    std::vector<Entry> many;
    // 257 entries is one more than a directory may hold; the 256-entry directory built below is
    // accepted.
    for (uint16_t i = 0; i < 257; ++i) many.push_back(t.short_(i, i));
    t.dir(many);
    cases.push_back({"257 entries", t.b, 8});
  }
  {
    Tiff t;
    t.b.push_back(0);  // the count's first byte is the last byte of the data
    cases.push_back({"count at the end", t.b, uint32_t(t.b.size() - 1)});
  }
  {
    Tiff t;
    t.dir({t.short_(1, 1)});
    t.b.erase(t.b.end() - 2, t.b.end());  // next-directory offset cut short
    cases.push_back({"next offset outside", t.b, 8});
  }
  {
    Tiff t;
    t.dir({ascii(1, "hello world")});
    Bytes b = t.b;
    b.resize(b.size() - 1);  // the value ends one byte past the data
    cases.push_back({"value one byte short", b, 8});
  }
  {
    Tiff t;
    const uint32_t d = t.dir({ascii(1, "hello world")});
    // An offset of 0xFFFFFFF0 plus the value's length goes past 32 bits. The entry must be
    // refused, not wrapped around to a small offset inside the data.
    t.patch(d, 0, 0xFFFFFFF0u);
    cases.push_back({"value offset far outside", t.b, 8});
  }
  {
    Tiff t;
    t.dir({});
    cases.push_back({"directory offset outside", t.b, 0xFFFFFFFFu});
  }
  for (const Case& c : cases) {
    const integrity::Tiff view(c.bytes, true);
    EXPECT_FALSE(view.entries(c.offset)) << c.name;
  }
  Tiff t;
  std::vector<Entry> exact;
  for (uint16_t i = 0; i < 256; ++i) exact.push_back(t.short_(i, i));
  t.dir(exact);
  const auto dir = integrity::Tiff(t.b, true).entries(8);
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->first.size(), 256u);
  Tiff empty;
  // The empty directory names offset 8, its own position, as its next directory. entries returns
  // that offset unchanged, so detecting the loop is left to the caller.
  empty.dir({}, 8);
  const auto e = integrity::Tiff(empty.b, true).entries(8);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->first.empty());
  EXPECT_EQ(e->second, 8u);
}

TEST(Tiff, AsciiValues) {
  struct Case {
    Bytes value;
    std::string expected;
  };
  const std::vector<Case> cases{
      {text(std::string("Hello\0\0", 7)), "Hello"},
      {text(std::string("  x  \0", 6)), "x"},
      {Bytes{0}, ""},
      {Bytes{0xE9, 'a'}, "\xEF\xBF\xBD" "a"},
      {text(std::string("a\0b", 3)), std::string("a\0b", 3)},
  };
  // Trailing NULs and surrounding spaces are removed, a byte that is not valid UTF-8 becomes
  // U+FFFD, and a NUL inside the text is kept.
  for (const Case& c : cases) EXPECT_EQ(integrity::Tiff::ascii({2, c.value}), c.expected);
  // Only type 2 (ASCII) is read as text: the same bytes as type 7 give no value.
  EXPECT_FALSE(integrity::Tiff::ascii({7, text("text")}));
}

TEST(Tiff, ScalarValues) {
  const Bytes mm{0x01, 0x02};
  // With the flag false, bytes 0x01 and 0x02 read most significant first: 1 * 256 + 2 = 258. With
  // true they read the other way: 2 * 256 + 1 = 513.
  EXPECT_EQ(integrity::Tiff(mm, false).scalar({3, {0x01, 0x02}}), 258u);
  EXPECT_EQ(integrity::Tiff(mm, true).scalar({3, {0x01, 0x02}}), 513u);
  EXPECT_EQ(integrity::Tiff(mm, false).scalar({4, {0, 0, 1, 0}}), 256u);
  // Only SHORT (3) and LONG (4) are scalars. A BYTE entry and values shorter than their type are
  // refused.
  EXPECT_FALSE(integrity::Tiff(mm, false).scalar({1, {5}}));
  EXPECT_FALSE(integrity::Tiff(mm, false).scalar({4, {0, 0, 1}}));
  EXPECT_FALSE(integrity::Tiff(mm, false).scalar({3, {1}}));
}

// ---- GPS ----

TEST(Gps, CoordinateDecoding) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> value;
    std::string ref;
    bool latitude;
    std::optional<double> expected;
  };
  // The value is degrees + minutes / 60 + seconds / 3600, negated for S or W. For example, 51° 30'
  // 0" N gives 51 + 0.5 = 51.5. Minutes or seconds of 60, a zero denominator, a reference other
  // than the two exact upper-case letters, and fewer than three rationals give no value. A
  // magnitude above the limit is refused, while exactly 90 or 180 is accepted.
  const std::vector<Case> cases{
      {"north", {{51, 1}, {30, 1}, {0, 1}}, "N", true, 51.5},
      {"south", {{51, 1}, {30, 1}, {0, 1}}, "S", true, -51.5},
      {"west", {{10, 1}, {15, 1}, {36, 1}}, "W", false, -(36.0 / 3600 + (10 + 15.0 / 60))},
      {"fractional", {{1, 2}, {3, 4}, {5, 8}}, "E", false, 5.0 / 8 / 3600 + (0.5 + 0.75 / 60)},
      {"minutes of 60", {{51, 1}, {60, 1}, {0, 1}}, "N", true, std::nullopt},
      {"seconds of 60", {{51, 1}, {0, 1}, {60, 1}}, "N", true, std::nullopt},
      {"zero denominator", {{51, 0}, {30, 1}, {0, 1}}, "N", true, std::nullopt},
      {"other letter", {{51, 1}, {30, 1}, {0, 1}}, "E", true, std::nullopt},
      {"lower case", {{51, 1}, {30, 1}, {0, 1}}, "n", true, std::nullopt},
      {"two letters", {{51, 1}, {30, 1}, {0, 1}}, "NN", true, std::nullopt},
      {"above the limit", {{90, 1}, {0, 1}, {1, 1}}, "N", true, std::nullopt},
      {"at the limit", {{90, 1}, {0, 1}, {0, 1}}, "N", true, 90.0},
      {"south pole", {{90, 1}, {0, 1}, {0, 1}}, "S", true, -90.0},
      {"longitude limit", {{180, 1}, {0, 1}, {0, 1}}, "W", false, -180.0},
      {"two rationals", {{51, 1}, {30, 1}}, "N", true, std::nullopt},
  };
  // Every case is built in both byte orders, so the result must not depend on the TIFF's
  // endianness.
  for (const bool le : {true, false}) {
    for (const Case& c : cases) {
      Tiff t(le);
      // The entry is emptied and refilled by hand so that zero denominators and short counts can
      // be written.
      Entry value = t.rationals(c.latitude ? 2 : 4, {});
      value.value.clear();
      for (auto [n, d] : c.value) {
        put32(value.value, n, le);
        put32(value.value, d, le);
      }
      value.count = uint32_t(c.value.size());
      Entry ref = ascii(c.latitude ? 1 : 3, c.ref);
      const uint32_t d = t.dir({ref, value});
      const integrity::Tiff view(t.b, le);
      const auto dir = view.entries(d);
      ASSERT_TRUE(dir) << c.name;
      const auto got = c.latitude ? integrity::gps_coordinate(view, dir->first, 2, 1, 'N', 'S', 90)
                                  : integrity::gps_coordinate(view, dir->first, 4, 3, 'E', 'W', 180);
      EXPECT_EQ(got, c.expected) << c.name << (le ? " II" : " MM");
    }
  }
}

// ---- conventional quality ----

TEST(ConventionalQuality, ScaledAnnexKTables) {
  // Each quality from 1 to 99 must be recovered exactly from its scaled table.
  for (int q = 1; q <= 99; ++q) EXPECT_EQ(integrity::conventional_quality(scaled_table(q)), uint32_t(q)) << q;
  std::vector<uint16_t> annex;
  for (int k = 0; k < 64; ++k) annex.push_back(kAnnexK[kZigzag[k]]);
  EXPECT_EQ(integrity::conventional_quality(annex), 50u);
  // A table of all ones maps to 100, and a table of 63 values is refused.
  EXPECT_EQ(integrity::conventional_quality(std::vector<uint16_t>(64, 1)), 100u);
  EXPECT_FALSE(integrity::conventional_quality(std::vector<uint16_t>(63, 1)));
  std::vector<uint16_t> odd = scaled_table(75);
  odd[10] += 1;
  // Changing a single step of the quality-75 table means it no longer matches any quality.
  EXPECT_FALSE(integrity::conventional_quality(odd));
  annex[0] = 2;  // natural order of the base table: not zig-zag, so it matches nothing
  EXPECT_FALSE(integrity::conventional_quality(annex));
}

// ---- JPEG walk ----

TEST(JpegWalk, StructuralRefusals) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
  };
  // The 17 definitions reuse only four slots (i % 4), so the refusal counts definitions, not
  // distinct tables.
  Bytes seventeen{0xFF, 0xD8};
  for (int i = 0; i < 17; ++i) {
    const Bytes s = segment(0xDB, dqt(uint8_t(i % 4), scaled_table(80)));
    seventeen.insert(seventeen.end(), s.begin(), s.end());
  }
  Bytes markers{0xFF, 0xD8};
  // As the case names count, these 10,000 restart markers and the end marker make 10,001 markers
  // after the start of the image.
  for (int i = 0; i < 10000; ++i) markers.insert(markers.end(), {0xFF, 0xD0});
  markers.insert(markers.end(), {0xFF, 0xD9});
  std::vector<uint16_t> zero = scaled_table(50);
  zero[7] = 0;
  const std::vector<Case> cases{
      {"garbage after the start", {0xFF, 0xD8, 0x00, 0xFF, 0xD9}, "invalid JPEG header marker"},
      {"standalone marker at the end", {0xFF, 0xD8, 0xFF, 0xD0}, "invalid JPEG header marker"},
      {"one stray byte", {0xFF, 0xD8, 0x12}, "invalid JPEG header marker"},
      {"fill to the end", {0xFF, 0xD8, 0xFF, 0xFF, 0xFF}, "truncated JPEG marker"},
      {"no length", {0xFF, 0xD8, 0xFF, 0xE0, 0x00}, "truncated JPEG length"},
      {"length below 2", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01}, "invalid JPEG segment length"},
      {"segment past the end", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 1, 2, 3}, "truncated JPEG segment"},
      {"table byte 0x20", jpeg({segment(0xDB, dqt(0x20, scaled_table(50)))}), "invalid JPEG quantisation table"},
      {"slot 4", jpeg({segment(0xDB, dqt(0x04, scaled_table(50)))}), "invalid JPEG quantisation table"},
      {"short table", jpeg({segment(0xDB, Bytes{0x00, 1, 2, 3})}), "truncated JPEG quantisation table"},
      {"short 16-bit table", jpeg({segment(0xDB, dqt(0x10, scaled_table(50)))}), "truncated JPEG quantisation table"},
      {"zero step", jpeg({segment(0xDB, dqt(0, zero))}), "zero JPEG quantisation coefficient"},
      {"17 tables", seventeen, "too many JPEG quantisation definitions"},
      {"10,001 markers", markers, "JPEG marker limit exceeded"},
  };
  const image::RgbaImage raster = grey_rgba(4, 4, 128);
  for (const Case& c : cases) {
    auto h = integrity::headers(c.bytes, raster, false);
    ASSERT_FALSE(h) << c.name;
    // Every refusal is a configuration error whose text is the case's message after the common
    // prefix.
    EXPECT_EQ(h.error().to_string(), "invalid configuration: " + c.message) << c.name;
  }
  markers.erase(markers.end() - 4, markers.end() - 2);  // 9,999 restart markers and the end marker
  // Dropping one restart marker leaves 10,000, which is still accepted, so the marker limit is
  // inclusive.
  EXPECT_TRUE(integrity::headers(markers, raster, false)) << "10,000 markers are handled";
}

TEST(JpegWalk, OversizedInputIsRefused) {
  Bytes big(integrity::kHeaderByteLimit + 1, 0);
  // The size check comes before any parsing: the all-zero content is never examined.
  auto h = integrity::headers(big, grey_rgba(1, 1, 128), false);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().to_string(), "invalid configuration: metadata byte limit exceeded");
}

TEST(JpegWalk, BareStartOfImage) {
  const json::Value h = headers_of({0xFF, 0xD8});
  EXPECT_EQ(at(h, {"container"}).as_string(), "jpeg");
  EXPECT_TRUE(at(h, {"metadata", "exif"}).is_null());
  EXPECT_EQ(compact(at(h, {"metadata", "xmp"})), R"({"status":"absent"})");
  EXPECT_EQ(compact(at(h, {"metadata", "iptc"})), R"({"status":"absent"})");
  EXPECT_EQ(compact(at(h, {"metadata", "colour_profile"})), R"({"status":"absent"})");
  EXPECT_EQ(compact(at(h, {"compression", "quantisation_tables"})), "[]");
  EXPECT_EQ(compact(at(h, {"consistency"})), "[]");
  EXPECT_EQ(at(h, {"credentials", "jumbf_app11_present"}).as_bool(), false);
  // Even a bare start-of-image yields every section, with absent statuses, empty lists and the
  // four limits.
  EXPECT_EQ(at(h, {"limits"}).as_array().size(), 4u);
}

TEST(JpegWalk, ContainerClassification) {
  EXPECT_EQ(at(headers_of({}), {"container"}).as_string(), "other");
  EXPECT_EQ(at(headers_of({0xFF}), {"container"}).as_string(), "other");
  EXPECT_EQ(at(headers_of(text("GIF89a....")), {"container"}).as_string(), "other");
  const Bytes short_png{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 99};
  // A PNG signature is enough for the container to be classified as PNG.
  EXPECT_EQ(at(headers_of(short_png), {"container"}).as_string(), "png");  // 8..19 bytes: not walked
}

TEST(JpegWalk, QuantisationTables) {
  std::vector<uint16_t> wide = scaled_table(90);
  Bytes p16{0x11};
  // Each 16-bit value is raised by 256 so that it cannot fit in a byte. The leading 0x11 gives
  // precision 16 and table id 1.
  for (uint16_t v : wide) put16(p16, uint16_t(v + 256), false);
  const Bytes b = jpeg({segment(0xDB, {}),  // length 2: skipped
                        segment(0xDB, concat({dqt(0, scaled_table(75)), dqt(1, scaled_table(75))})), segment(0xDB, p16)});
  const json::Value h = headers_of(b);
  const auto& tables = at(h, {"compression", "quantisation_tables"}).as_array();
  ASSERT_EQ(tables.size(), 3u);
  EXPECT_EQ(at(tables[0], {"id"}).as_u64(), 0u);
  EXPECT_EQ(at(tables[0], {"precision_bits"}).as_u64(), 8u);
  EXPECT_EQ(at(tables[0], {"conventional_luminance_quality"}).as_u64(), 75u);
  // Table 1 has the same quality-75 values as table 0 yet gets no quality: only table 0 is rated,
  // as the luminance field name says.
  EXPECT_TRUE(at(tables[1], {"conventional_luminance_quality"}).is_null());
  EXPECT_EQ(at(tables[1], {"id"}).as_u64(), 1u);
  EXPECT_EQ(at(tables[2], {"precision_bits"}).as_u64(), 16u);
  EXPECT_EQ(at(tables[2], {"zigzag_values"}).as_array()[0].as_u64(), wide[0] + 256u);
  EXPECT_EQ(at(tables[0], {"encoder_identity"}).as_string(),
            "unknown; quantisation compatibility does not identify an encoder");
  EXPECT_EQ(at(tables[0], {"zigzag_values"}).as_array().size(), 64u);
}

// An Exif APP1 segment is the six-byte "Exif\0\0" header followed by the TIFF stream.
Bytes exif_app1(const Bytes& tiff) { return segment(0xE1, concat({text(std::string("Exif\0\0", 6)), tiff})); }

TEST(JpegWalk, SegmentsOfEachKind) {
  Tiff a;
  a.dir({ascii(0x010F, "First")});
  Tiff b;
  b.dir({ascii(0x010F, "Second")});
  const Bytes icc = concat({text(std::string("ICC_PROFILE\0", 12)), Bytes{1, 1, 0, 0, 0, 0}});
  const Bytes bytes = concat({jpeg({exif_app1(a.b), exif_app1(b.b), segment(0xE2, icc), segment(0xEB, text("JP..")),
                                    segment(0xE0, text("JFIF"))}),
                              Bytes{0xFF, 0x00, 0x12}});  // after the scan marker nothing is examined
  const json::Value h = headers_of(bytes);
  // Of the two Exif segments, the later one wins.
  EXPECT_EQ(at(h, {"metadata", "exif", "camera_make"}).as_string(), "Second");
  EXPECT_EQ(at(h, {"metadata", "colour_profile", "status"}).as_string(), "icc_segment_present_unvalidated");
  // The byte count covers the whole APP2 payload, ICC_PROFILE header included.
  EXPECT_EQ(at(h, {"metadata", "colour_profile", "bytes"}).as_u64(), icc.size());
  EXPECT_EQ(at(h, {"metadata", "colour_profile", "sha256"}).as_string().size(), 64u);
  // An APP11 segment sets the JUMBF flag.
  EXPECT_TRUE(at(h, {"credentials", "jumbf_app11_present"}).as_bool());

  const json::Value bad = headers_of(jpeg({exif_app1(text("XX*\0garbage"))}));
  // An Exif segment that is not a TIFF stream leaves the EXIF section with a status, rather than
  // failing the whole header walk.
  EXPECT_EQ(compact(at(bad, {"metadata", "exif"})), R"({"status":"malformed_or_unsupported"})");
  // A segment ending exactly at the end of the data ends the walk.
  const json::Value tail = headers_of(concat({Bytes{0xFF, 0xD8}, segment(0xE0, text("JFIF"))}));
  EXPECT_EQ(at(tail, {"container"}).as_string(), "jpeg");
}

// ---- EXIF ----

struct ExifFixture {
  Tiff t;
  // The Exif and GPS pointer entries start at 0 and are patched afterwards, since the directories
  // they point to are written later. With a thumbnail, IFD1's offset entry is set one byte late
  // when thumbnail_ok is false, which puts offset + length one byte past the stream.
  explicit ExifFixture(bool le, bool thumbnail_ok = true, Bytes thumbnail = {}) : t(le) {
    const uint32_t ifd0 = t.dir({ascii(0x010F, "Maker"), ascii(0x0110, "Model X"), ascii(0x0131, "GIMP 2.10"),
                                 t.short_(0x0112, 6), t.long_(0x8769, 0), t.long_(0x8825, 0), ascii(0x013B, "IFD0 Artist")});
    const uint32_t exif_ifd = t.dir({ascii(0x9003, "2024:05:01 10:00:00"), ascii(0x9004, "2024:05:01 09:59:59"),
                                     ascii(0x9011, "+02:00"), ascii(0x9012, "+02:00"), ascii(0x013B, "Exif Artist"),
                                     ascii(0xA434, "Lens 50mm")});
    const uint32_t gps = t.dir({ascii(1, "N"), t.rationals(2, {{51, 1}, {30, 1}, {0, 1}}), ascii(3, "W"),
                                t.rationals(4, {{0, 1}, {7, 1}, {39, 1}})});
    t.patch(ifd0, 4, exif_ifd);
    t.patch(ifd0, 5, gps);
    if (!thumbnail.empty()) {
      const uint32_t ifd1 = t.dir({t.long_(0x0201, 0), t.long_(0x0202, uint32_t(thumbnail.size()))});
      const uint32_t data = uint32_t(t.b.size());
      t.b.insert(t.b.end(), thumbnail.begin(), thumbnail.end());
      t.patch(ifd1, 0, thumbnail_ok ? data : data + 1);
      // This links IFD1 as IFD0's next directory, which is how the thumbnail is found.
      t.patch_next(ifd0, 7, ifd1);
    }
  }
};

TEST(Exif, FieldsAndGpsPolicy) {
  for (const bool le : {true, false}) {
    ExifFixture f(le);
    const image::RgbaImage main = grey_rgba(8, 8, 128);
    // With GPS not requested, the coordinates are left out but their presence is still reported as
    // withheld.
    const auto withheld = integrity::exif(f.t.b, false, main);
    ASSERT_TRUE(withheld);
    EXPECT_EQ(at(*withheld, {"camera_make"}).as_string(), "Maker");
    EXPECT_EQ(at(*withheld, {"camera_model"}).as_string(), "Model X");
    EXPECT_EQ(at(*withheld, {"creator"}).as_string(), "Exif Artist");  // the Exif directory overwrites IFD0
    // The capture time comes from tag 0x9003, not from the digitized time in 0x9004.
    EXPECT_EQ(at(*withheld, {"capture_time"}).as_string(), "2024:05:01 10:00:00");
    EXPECT_EQ(at(*withheld, {"lens_model"}).as_string(), "Lens 50mm");
    EXPECT_EQ(at(*withheld, {"orientation"}).as_u64(), 6u);
    EXPECT_EQ(at(*withheld, {"gps_status"}).as_string(), "withheld");
    EXPECT_EQ(withheld->find("gps"), nullptr);
    EXPECT_EQ(withheld->find("thumbnail"), nullptr);
    EXPECT_EQ(withheld->find("copyright"), nullptr);

    const auto requested = integrity::exif(f.t.b, true, main);
    ASSERT_TRUE(requested);
    EXPECT_EQ(at(*requested, {"gps_status"}).as_string(), "requested");
    EXPECT_EQ(at(*requested, {"gps", "latitude"}).as_double(), 51.5);
    // 0° 7' 39" W gives -(7 / 60 + 39 / 3600).
    EXPECT_EQ(at(*requested, {"gps", "longitude"}).as_double(), -(39.0 / 3600 + (0 + 7.0 / 60)));
    EXPECT_EQ(at(*requested, {"gps", "authority"}).as_string(), "unsigned metadata");
  }
  Tiff none;
  none.dir({ascii(0x010F, "M")});
  // Requesting GPS from a stream with no GPS directory reports it as absent.
  const auto absent = integrity::exif(none.b, true, grey_rgba(1, 1, 128));
  ASSERT_TRUE(absent);
  EXPECT_EQ(at(*absent, {"gps_status"}).as_string(), "absent");
}

TEST(Exif, BrokenPartsAndHeaders) {
  const image::RgbaImage main = grey_rgba(2, 2, 128);
  // An unreadable Exif directory makes the whole block unreadable.
  Tiff t;
  const uint32_t ifd0 = t.dir({t.long_(0x8769, 0)});
  // The Exif pointer is set to 0xFFFF, far past the stream's end.
  t.patch(ifd0, 0, 0xFFFF);
  EXPECT_FALSE(integrity::exif(t.b, false, main));
  // An unreadable GPS directory only leaves out the coordinates.
  Tiff g;
  const uint32_t d = g.dir({g.long_(0x8825, 0)});
  g.patch(d, 0, 0xFFFF);
  const auto gps = integrity::exif(g.b, true, main);
  ASSERT_TRUE(gps);
  EXPECT_EQ(at(*gps, {"gps_status"}).as_string(), "requested");
  EXPECT_EQ(gps->find("gps"), nullptr);
  // Headers that are not a TIFF stream.
  for (const Bytes& b : {text("IM*\0\x08\0\0\0"), text("II+\0\x08\0\0\0"), text("II*\0"), text("MM\0*\0\0\0\x08")})
    EXPECT_FALSE(integrity::exif(b, false, main));
  // A directory chain that points back at itself is read once.
  Tiff loop;
  const uint32_t self = loop.dir({ascii(0x010F, "Loop")});
  // IFD0's next pointer names IFD0 itself, so an unchecked walk would loop forever. The single
  // visit also means no IFD1 and so no thumbnail.
  loop.patch_next(self, 1, self);
  const auto looped = integrity::exif(loop.b, false, main);
  ASSERT_TRUE(looped);
  EXPECT_EQ(looped->find("thumbnail"), nullptr);
}

TEST(Exif, Thumbnail) {
  image::RgbImage small(16, 16);
  for (size_t i = 0; i < small.data.size(); ++i) small.data[i] = uint8_t((i * 7) % 256);
  const Bytes jpeg_thumb = *image::encode_jpeg(small, 90);
  const image::RgbaImage main = grey_rgba(32, 32, 128);

  ExifFixture good(true, true, jpeg_thumb);
  const auto e = integrity::exif(good.t.b, false, main);
  ASSERT_TRUE(e);
  const json::Value& thumb = at(*e, {"thumbnail"});
  EXPECT_EQ(at(thumb, {"bytes"}).as_u64(), jpeg_thumb.size());
  EXPECT_TRUE(at(thumb, {"phash_hamming"}).is_number());
  // The mismatch flag is set exactly when the perceptual hash distance between thumbnail and main
  // image exceeds 24.
  EXPECT_EQ(at(thumb, {"possible_mismatch"}).as_bool(), at(thumb, {"phash_hamming"}).as_u64() > 24);
  EXPECT_EQ(at(thumb, {"sha256"}).as_string().size(), 64u);

  ExifFixture junk(false, true, text("not an image at all"));
  const auto j = integrity::exif(junk.t.b, false, main);
  ASSERT_TRUE(j);
  // A thumbnail that cannot be decoded is still reported with its size and digest, but its hash
  // distance and mismatch flag are null.
  EXPECT_EQ(at(*j, {"thumbnail", "bytes"}).as_u64(), 19u);
  EXPECT_TRUE(at(*j, {"thumbnail", "phash_hamming"}).is_null());
  EXPECT_TRUE(at(*j, {"thumbnail", "possible_mismatch"}).is_null());

  ExifFixture outside(true, false, jpeg_thumb);  // offset + length one past the stream
  const auto o = integrity::exif(outside.t.b, false, main);
  ASSERT_TRUE(o);
  // A thumbnail whose data runs past the stream is left out entirely.
  EXPECT_EQ(o->find("thumbnail"), nullptr);
}

// ---- consistency ----

TEST(Consistency, EditorSoftware) {
  struct Case {
    std::string software;
    bool fires;
  };
  // Editors named in the list fire, and so does "My Editor". The camera firmware string does not
  // fire, and the reported value is the software text as written.
  const std::vector<Case> cases{{"Adobe PhotoShop 25", true}, {"Paintshop Pro", true}, {"GIMP", true},
                                {"Affinity Photo", true},    {"My Editor", true},      {"Camera firmware 1.2", false}};
  for (const Case& c : cases) {
    Tiff t;
    t.dir({ascii(0x0131, c.software)});
    const json::Value h = headers_of(jpeg({exif_app1(t.b)}));
    const auto& list = at(h, {"consistency"}).as_array();
    ASSERT_EQ(list.size(), c.fires ? 1u : 0u) << c.software;
    if (c.fires) {
      EXPECT_EQ(at(list[0], {"indicator"}).as_string(), "editor_software_tag");
      EXPECT_EQ(at(list[0], {"observed"}).as_string(), c.software);
    }
  }
  // PNG software text counts when EXIF names none.
  const Bytes p = png({chunk("IHDR", Bytes(13, 0)), chunk("tEXt", text(std::string("Software\0GIMP 2.10", 18))),
                       chunk("IEND", {})});
  const json::Value h = headers_of(p);
  // With no EXIF software tag, the PNG tEXt Software entry is reported and triggers the same
  // indicator.
  EXPECT_EQ(at(h, {"metadata", "png_software"}).as_string(), "GIMP 2.10");
  EXPECT_EQ(at(h, {"consistency"}).as_array().size(), 1u);
}

TEST(Consistency, Chronology) {
  struct Case {
    std::optional<std::string> capture_zone, digitized_zone;
    std::string capture, digitized;
    bool fires;
  };
  // The indicator fires only when both time zones are present and equal and the digitized time is
  // earlier than the capture time. Differing or missing zones, equal times and a malformed
  // digitized time all stay silent.
  const std::vector<Case> cases{
      {"+02:00", "+02:00", "2024:05:01 10:00:00", "2024:05:01 09:59:59", true},
      {"+02:00", "+01:00", "2024:05:01 10:00:00", "2024:05:01 09:59:59", false},
      {std::nullopt, std::nullopt, "2024:05:01 10:00:00", "2024:05:01 09:59:59", false},
      {"+02:00", "+02:00", "2024:05:01 10:00:00", "2024:05:01 10:00:00", false},
      {"+02:00", "+02:00", "2024:05:01 10:00:00", "2024:05:01 09:59", false},
  };
  for (const Case& c : cases) {
    Tiff t;
    std::vector<Entry> es{ascii(0x9003, c.capture), ascii(0x9004, c.digitized)};
    if (c.capture_zone) es.push_back(ascii(0x9011, *c.capture_zone));
    if (c.digitized_zone) es.push_back(ascii(0x9012, *c.digitized_zone));
    t.dir(es);
    const json::Value h = headers_of(jpeg({exif_app1(t.b)}));
    const auto& list = at(h, {"consistency"}).as_array();
    ASSERT_EQ(list.size(), c.fires ? 1u : 0u) << c.capture << " / " << c.digitized;
    if (c.fires) {
      EXPECT_EQ(at(list[0], {"indicator"}).as_string(), "digitization_precedes_capture");
      EXPECT_EQ(at(list[0], {"timezone"}).as_string(), "+02:00");
    }
  }
}

// ---- PNG walk ----

TEST(PngWalk, ChunksOfEachKind) {
  Tiff t;
  t.dir({ascii(0x0110, "PNG cam")});
  const std::string packet =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
      "<rdf:Description xmlns:tiff='http://ns.adobe.com/tiff/1.0/' tiff:Make='Acme'/></rdf:RDF></x:xmpmeta>";
  const Bytes itxt = concat({text(std::string("XML:com.adobe.xmp\0\0\0en\0\0", 24)), text(packet)});
  const Bytes p = png({chunk("IHDR", Bytes(13, 0)), chunk("iCCP", text(std::string("icc\0\0zzz", 8))), chunk("eXIf", t.b),
                       chunk("iTXt", itxt), chunk("IEND", {}), text("trailing junk that is never read")});
  const json::Value h = headers_of(p);
  EXPECT_EQ(at(h, {"container"}).as_string(), "png");
  EXPECT_EQ(at(h, {"metadata", "colour_profile", "status"}).as_string(), "compressed_icc_present_unvalidated");
  // The 8 bytes are the whole iCCP chunk data, not an inflated profile.
  EXPECT_EQ(at(h, {"metadata", "colour_profile", "bytes"}).as_u64(), 8u);
  EXPECT_EQ(at(h, {"metadata", "exif", "camera_model"}).as_string(), "PNG cam");
  EXPECT_EQ(at(h, {"metadata", "xmp", "fields", "Make"}).as_string(), "Acme");
  EXPECT_FALSE(at(h, {"credentials", "jumbf_app11_present"}).as_bool());
  // Without a tEXt Software entry the key is absent, not null.
  EXPECT_EQ(h.find("metadata")->find("png_software"), nullptr);

  // The byte after the keyword's NUL is the compression flag. Set to 1, it gives the
  // compressed-XMP status without any attempt to inflate.
  const Bytes compressed = concat({text(std::string("XML:com.adobe.xmp\0\1\0\0\0", 22)), text("x")});
  const json::Value c = headers_of(png({chunk("iTXt", compressed), chunk("IEND", {})}));
  EXPECT_EQ(compact(at(c, {"metadata", "xmp"})), R"({"status":"compressed_xmp_unsupported"})");
  // A language tag without its zero byte leaves an empty packet.
  const json::Value e = headers_of(png({chunk("iTXt", text(std::string("XML:com.adobe.xmp\0\0\0en", 22))), chunk("IEND", {})}));
  EXPECT_EQ(compact(at(e, {"metadata", "xmp"})), R"({"status":"malformed"})");
  // Software text is cut at 4096 bytes.
  const json::Value s = headers_of(png({chunk("tEXt", concat({text(std::string("Software\0", 9)), Bytes(5000, 'a')}))}));
  // 5000 bytes of software text are reported as their first 4096.
  EXPECT_EQ(at(s, {"metadata", "png_software"}).as_string().size(), 4096u);
}

// The XMP packet is judged alike in a JPEG APP1 segment and a PNG iTXt
// chunk: wrappers, comments and white space may surround the root, a CDATA
// section may not, whatever it holds.
TEST(HeaderWalk, XmpAroundTheRootInBothContainers) {
  const std::string root =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
      "<rdf:Description xmlns:tiff='http://ns.adobe.com/tiff/1.0/' tiff:Make='Acme'/></rdf:RDF></x:xmpmeta>";
  const std::string begin = "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>";
  const std::string end = "<?xpacket end='w'?>";
  struct Case {
    const char* name;
    std::string packet;
    bool parsed;
  };
  const std::vector<Case> cases = {
      {"wrapped root", begin + root + end, true},
      {"comments and padding", begin + "<!-- x -->\n" + root + std::string(100, ' ') + "\n" + end, true},
      {"empty CDATA section after the root", begin + root + "<![CDATA[]]>" + end, false},
      {"blank CDATA section before the root", begin + "<![CDATA[ \n]]>" + root + end, false},
      {"blank CDATA section after the wrapper", begin + root + end + "<![CDATA[\t]]>", false},
      {"CDATA section with text after the root", root + "<![CDATA[x]]>", false},
  };
  // Each packet is wrapped once as a JPEG APP1 segment and once as a PNG iTXt chunk. Both must
  // give the same verdict.
  for (const Case& c : cases) {
    const Bytes app1 = segment(0xE1, concat({text(std::string("http://ns.adobe.com/xap/1.0/\0", 29)), text(c.packet)}));
    const Bytes itxt = concat({text(std::string("XML:com.adobe.xmp\0\0\0en\0\0", 24)), text(c.packet)});
    const std::vector<std::pair<const char*, Bytes>> files = {
        {"jpeg", jpeg({app1})}, {"png", png({chunk("iTXt", itxt), chunk("IEND", {})})}};
    for (const auto& [container, bytes] : files) {
      const json::Value h = headers_of(bytes);
      const json::Value& xmp = at(h, {"metadata", "xmp"});
      if (c.parsed) {
        EXPECT_EQ(compact(at(xmp, {"fields"})), R"({"Make":"Acme"})") << c.name << " in " << container;
      } else {
        EXPECT_EQ(compact(xmp), R"({"status":"malformed"})") << c.name << " in " << container;
      }
    }
  }
}

TEST(PngWalk, Refusals) {
  Bytes truncated = png({chunk("IHDR", Bytes(13, 0))});
  // The declared length is 100, but only the type and 8 more bytes follow, so the chunk is
  // truncated.
  put32(truncated, 100, false);
  truncated.insert(truncated.end(), {'t', 'E', 'X', 't', 1, 2, 3, 4, 5, 6, 7, 8});
  auto h = integrity::headers(truncated, grey_rgba(1, 1, 128), false);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().to_string(), "invalid configuration: truncated PNG chunk");

  Bytes huge = png({});
  // A length of 0xFFFFFFFF must be refused as truncated, not wrapped around when added to the
  // position.
  put32(huge, 0xFFFFFFFFu, false);
  huge.insert(huge.end(), {'I', 'D', 'A', 'T', 0, 0, 0, 0, 0, 0, 0, 0});
  h = integrity::headers(huge, grey_rgba(1, 1, 128), false);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().to_string(), "invalid configuration: truncated PNG chunk");

  std::vector<Bytes> many(10001, chunk("zzZz", {}));
  h = integrity::headers(png(many), grey_rgba(1, 1, 128), false);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().to_string(), "invalid configuration: PNG chunk limit exceeded");
  // 10,000 chunks are accepted and 10,001 refused, so the chunk limit is inclusive. The chunks
  // need no IEND to be walked.
  many.resize(10000);
  EXPECT_TRUE(integrity::headers(png(many), grey_rgba(1, 1, 128), false));
}

}  // namespace

// Seeded mutation fuzzing of the header readers: JPEG and PNG walks, EXIF
// and TIFF directories, XMP and IPTC. Every mutated input must give a record
// or one of the fixed refusals, never a read outside the data. The count is
// fixed, so the run is bounded; the sanitizer build runs this same program.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "general/integrity.hpp"
#include "general/metadata.hpp"
#include "header_bytes.hpp"
#include "image/codec.hpp"

namespace {

using namespace quorvex;
using namespace header_bytes;
namespace integrity = general::integrity;
namespace metadata = general::metadata;

// Each test multiplies this count: the container test reads 2 seeds x 1500 rounds x 2 location
// flags = 6000 times.
constexpr int kRoundsPerSeed = 1500;

// Small damage of the kinds that break length and offset arithmetic.
Bytes mutate(const Bytes& seed, std::mt19937& rng) {
  // Works on a copy, so every round starts again from the unchanged seed, with 1 to 4 edits.
  Bytes b = seed;
  const int edits = 1 + int(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    // A truncation to length zero is refilled with one byte so that rng() % b.size() never divides
    // by zero.
    if (b.empty()) b.push_back(uint8_t(rng()));
    const size_t at = rng() % b.size();
    switch (rng() % 7) {
      case 0: b[at] = uint8_t(rng()); break;
      case 1: b[at] ^= uint8_t(1u << (rng() % 8)); break;
      // Truncation at position 0 empties the buffer, which the refill above then handles.
      case 2: b.resize(at); break;
      case 3: b.insert(b.begin() + long(at), uint8_t(rng())); break;
      case 4: b.erase(b.begin() + long(at)); break;
      case 5: {  // an extreme 16- or 32-bit value
        static const uint32_t extremes[] = {0, 1, 2, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF, 0xFFFFFFFF, 0x80000000};
        const uint32_t v = extremes[rng() % std::size(extremes)];
        // The value is written low byte first from at, and stops at the buffer's end instead of
        // growing it.
        for (size_t k = 0; k < 4 && at + k < b.size(); ++k) b[at + k] = uint8_t(v >> (8 * k));
        break;
      }
      default: {  // repeat a slice
        // The slice is 1 to 16 bytes, capped at what remains after at, and is inserted at any of
        // size+1 positions, the end included.
        const size_t len = std::min<size_t>(b.size() - at, 1 + rng() % 16);
        const Bytes slice(b.begin() + long(at), b.begin() + long(at + len));
        b.insert(b.begin() + long(rng() % (b.size() + 1)), slice.begin(), slice.end());
      }
    }
  }
  return b;
}

Bytes exif_tiff(bool le) {
  // Entries 3 and 4 of the first directory start at 0 and are patched below with the offsets of
  // the sub-directory and the location directory.
  Tiff t(le);
  const uint32_t ifd0 = t.dir({ascii(0x010F, "Maker"), ascii(0x0131, "Photoshop"), t.short_(0x0112, 3), t.long_(0x8769, 0),
                               t.long_(0x8825, 0)});
  const uint32_t sub = t.dir({ascii(0x9003, "2024:05:01 10:00:00"), ascii(0x9004, "2024:05:01 09:00:00"),
                              ascii(0x9011, "+01:00"), ascii(0x9012, "+01:00")});
  const uint32_t gps = t.dir({ascii(1, "S"), t.rationals(2, {{10, 1}, {20, 1}, {30, 1}}), ascii(3, "E"),
                              t.rationals(4, {{100, 1}, {0, 1}, {1, 2}})});
  t.patch(ifd0, 3, sub);
  t.patch(ifd0, 4, gps);
  // An 8x8 thumbnail with a wrapping i*13 byte pattern, encoded as JPEG at quality 75.
  image::RgbImage small(8, 8);
  for (size_t i = 0; i < small.data.size(); ++i) small.data[i] = uint8_t(i * 13);
  const Bytes thumb = *image::encode_jpeg(small, 75);
  // The first entry is patched to the current end of the stream, where the thumbnail is appended
  // next; the second holds its length.
  const uint32_t ifd1 = t.dir({t.long_(0x0201, 0), t.long_(0x0202, uint32_t(thumb.size()))});
  t.patch(ifd1, 0, uint32_t(t.b.size()));
  t.b.insert(t.b.end(), thumb.begin(), thumb.end());
  // Links the first directory to ifd1 through its next-directory field; the 5 must equal that
  // directory's entry count, or other bytes are overwritten.
  t.patch_next(ifd0, 5, ifd1);
  return t.b;
}

// A packet with one attribute property and a two-item ordered list, so both shapes get parsed.
const std::string kPacket =
    "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
    "<rdf:Description xmlns:dc='http://purl.org/dc/elements/1.1/' xmlns:tiff='http://ns.adobe.com/tiff/1.0/' "
    "tiff:Make='Acme'><dc:creator><rdf:Seq><rdf:li>A</rdf:li><rdf:li>B</rdf:li></rdf:Seq></dc:creator>"
    "</rdf:Description></rdf:RDF></x:xmpmeta>";

Bytes iptc_payload() {
  Bytes block{0x1C, 1, 90, 0, 3, 0x1B, 0x25, 0x47, 0x1C, 2, 80, 0, 3, 'a', 'b', 'c', 0x1C, 2, 116, 0, 1, 'c'};
  // The explicit length of 22 keeps the embedded zero bytes that a plain literal would cut off; a
  // big-endian block length follows.
  Bytes p = text(std::string("Photoshop 3.0\0" "8BIM\x04\x04\0\0", 22));
  put32(p, uint32_t(block.size()), false);
  p.insert(p.end(), block.begin(), block.end());
  return p;
}

Bytes jpeg_seed() {
  // The EXIF stream here is big-endian, while the PNG seed carries a little-endian one, so both
  // byte orders are mutated.
  return jpeg({segment(0xE1, concat({text(std::string("Exif\0\0", 6)), exif_tiff(false)})),
               segment(0xE1, concat({text(std::string("http://ns.adobe.com/xap/1.0/\0", 29)), text(kPacket)})),
               segment(0xE2, text(std::string("ICC_PROFILE\0\1\1abc", 17))), segment(0xED, iptc_payload()),
               segment(0xEB, text("JPxx")), segment(0xDB, concat({dqt(0, scaled_table(75)), dqt(1, scaled_table(60))}))});
}

Bytes png_seed() {
  return png({chunk("IHDR", Bytes(13, 1)), chunk("eXIf", exif_tiff(true)), chunk("iCCP", text("p\0\0zz")),
              chunk("tEXt", text(std::string("Software\0GIMP", 13))),
              chunk("iTXt", concat({text(std::string("XML:com.adobe.xmp\0\0\0\0\0", 22)), text(kPacket)})),
              chunk("IEND", {})});
}

// The only error allowed is a configuration refusal; any other error kind fails the test.
bool fixed_refusal(const Error& e) { return e.to_string().rfind("invalid configuration: ", 0) == 0; }

TEST(HeaderFuzz, MutatedContainersNeverReadOutside) {
  image::RgbaImage raster(8, 8);
  std::mt19937 rng(20240501);
  for (const Bytes& seed : {jpeg_seed(), png_seed()}) {
    // The unmutated seed must read cleanly, so a refusal during the rounds comes from the
    // mutation.
    ASSERT_TRUE(integrity::headers(seed, raster, true));
    for (int i = 0; i < kRoundsPerSeed; ++i) {
      const Bytes b = mutate(seed, rng);
      for (const bool gps : {false, true}) {
        const auto h = integrity::headers(b, raster, gps);
        if (!h) EXPECT_TRUE(fixed_refusal(h.error())) << h.error().to_string();
        else EXPECT_TRUE(h->find("metadata") != nullptr);
      }
    }
  }
}

TEST(HeaderFuzz, MutatedTiffStreams) {
  image::RgbaImage raster(4, 4);
  std::mt19937 rng(42);
  for (const bool le : {true, false}) {
    const Bytes seed = exif_tiff(le);
    for (int i = 0; i < kRoundsPerSeed; ++i) {
      const Bytes b = mutate(seed, rng);
      (void)integrity::exif(b, true, raster);
      // At least two bytes are needed, since b.size() - 1 below would wrap for an empty buffer.
      if (b.size() >= 2) {
        const integrity::Tiff view(b, le);
        // Directory reads at arbitrary offsets, the ends of the data included.
        for (uint32_t off : {uint32_t(rng() % (b.size() + 8)), uint32_t(b.size() - 1), uint32_t(b.size()), 0xFFFFFFFFu}) {
          if (const auto d = view.entries(off))
            for (const auto& [tag, entry] : d->first) {
              (void)view.scalar(entry);
              (void)integrity::Tiff::ascii(entry);
            }
        }
      }
    }
  }
}

// Whatever the damage, the XMP and IPTC readers must return a value that carries a status.
TEST(HeaderFuzz, MutatedMetadataBlocks) {
  std::mt19937 rng(7);
  const Bytes packet = text(kPacket), payload = iptc_payload();
  for (int i = 0; i < kRoundsPerSeed; ++i) {
    const json::Value x = metadata::xmp(mutate(packet, rng), true);
    EXPECT_TRUE(x.find("status") != nullptr);
    const json::Value p = metadata::iptc(mutate(payload, rng));
    EXPECT_TRUE(p.find("status") != nullptr);
  }
}

}  // namespace

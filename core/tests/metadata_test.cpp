// XMP packets and IPTC IIM datasets: known properties by namespace, list
// values, the GPS policy, statuses of damaged blocks and their limits.
#include "general/metadata.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "header_bytes.hpp"

namespace {

using namespace quorvex;
using header_bytes::Bytes;
using header_bytes::text;
namespace metadata = general::metadata;

// Head of every packet that xmp_of builds. It leaves the Description start tag open, so the
// caller's attributes land inside it and xmp_of closes the tag with ">". It binds other: to a URI
// outside the known namespaces, so the tests can use properties that must be dropped even though
// their local names match kept ones.
constexpr std::string_view kOpen =
    "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>"
    "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
    "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/' "
    "xmlns:tiff='http://ns.adobe.com/tiff/1.0/' xmlns:exif='http://ns.adobe.com/exif/1.0/' "
    "xmlns:photoshop='http://ns.adobe.com/photoshop/1.0/' xmlns:other='http://example.com/other/' ";
// Closes the Description, RDF and meta elements that kOpen opened, then adds the end wrapper.
// kOpen and kClose only form a document when used as a pair.
constexpr std::string_view kClose = "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";

// A packet whose Description carries `attributes` and holds `body`.
json::Value xmp_of(std::string_view attributes, std::string_view body, bool gps = false) {
  const std::string packet = std::string(kOpen) + std::string(attributes) + ">" + std::string(body) + std::string(kClose);
  // The gps flag is passed straight through. With false, GPS properties are withheld from fields
  // even when the packet holds them.
  return metadata::xmp(text(packet), gps);
}

// Results are compared as compact text, so key order and escaping are part of every expectation.
// The expected strings list keys in byte order, with capitals before lower case.
std::string compact(const json::Value& v) { return json::write_compact(v); }

TEST(Xmp, KnownPropertiesAndLists) {
  // Make appears under two prefixes and only the one bound to a known namespace may survive.
  // Properties come both from Description attributes (Make, GPSLatitude) and from child elements
  // (Credit, GPSLongitude, Model), so both readers are exercised.
  const json::Value r = xmp_of("tiff:Make='Acme' other:Make='Elsewhere' exif:GPSLatitude='51,30N'",
                               "<dc:creator><rdf:Seq><rdf:li>Ann</rdf:li><rdf:li>Bo</rdf:li><rdf:li>Cy</rdf:li></rdf:Seq></dc:creator>"
                               "<dc:rights><rdf:Alt><rdf:li xml:lang='x-default'>All rights</rdf:li></rdf:Alt></dc:rights>"
                               "<photoshop:Credit>Agency &amp; Co</photoshop:Credit>"
                               "<other:Credit>not kept</other:Credit>"
                               "<exif:GPSLongitude>0,7W</exif:GPSLongitude>"
                               "<tiff:Model><![CDATA[Model <X>]]></tiff:Model>");
  EXPECT_EQ(r.find("status")->as_string(), "parsed_known_properties");
  // The policy says withheld although two GPS properties sit in the packet, one as an attribute
  // and one as an element.
  EXPECT_EQ(r.find("gps_policy")->as_string(), "withheld");
  EXPECT_EQ(r.find("assurance")->as_string(), "unsigned metadata; namespace-checked whitelist; unknown fields omitted");
  // Only the length is pinned: 64 characters, two hex digits for each of the 32 bytes of a SHA-256
  // value. The digest value itself is not checked here.
  EXPECT_EQ(r.find("sha256")->as_string().size(), 64u);
  // Worked result: the Seq of three li gives a three-item list, and the Alt with one x-default li
  // gives a one-item list. &amp; decodes to &, and the CDATA text keeps its angle brackets.
  // other:Credit, other:Make and both GPS entries are absent.
  EXPECT_EQ(compact(*r.find("fields")),
            R"({"Credit":"Agency & Co","Make":"Acme","Model":"Model <X>","creator":["Ann","Bo","Cy"],"rights":["All rights"]})");

  // The same GPS properties with gps true are reported under their local names, one read from an
  // attribute and one from an element.
  const json::Value g = xmp_of("exif:GPSLatitude='51,30N'", "<exif:GPSLongitude>0,7W</exif:GPSLongitude>", true);
  EXPECT_EQ(g.find("gps_policy")->as_string(), "included_if_present");
  EXPECT_EQ(compact(*g.find("fields")), R"({"GPSLatitude":"51,30N","GPSLongitude":"0,7W"})");

  // Character and entity references resolve in text, attribute values and
  // namespace declarations alike.
  const json::Value refs = xmp_of("tiff:Model='a&#10;b' xmlns:aux='http://ns.adobe.com/exif/1.0/aux&#x2F;' aux:Lens='L&#233;'",
                                  "<tiff:Make>A&#x20;&#66;&lt;&amp;&gt;&quot;&apos;&#x1F600;</tiff:Make>");
  EXPECT_EQ(compact(*refs.find("fields")), R"({"Lens":"Lé","Make":"A B<&>\"'😀","Model":"a\nb"})");
}

TEST(Xmp, ValueAndListLimits) {
  std::string items;
  items += "<rdf:li>" + std::string(4097, 'x') + "</rdf:li>";  // too long: skipped, the next still taken
  // After the skipped long item come items 0 through 256, which is 257 entries. The list keeps the
  // first 256, so it runs 0..255 and item 256 is dropped.
  for (int i = 0; i < 257; ++i) items += "<rdf:li>" + std::to_string(i) + "</rdf:li>";
  // Source is 4097 bytes and Headline is 4096 bytes; together they pin the single-value limit at
  // 4096 bytes inclusive.
  const json::Value r = xmp_of("", "<dc:subject><rdf:Bag>" + items + "</rdf:Bag></dc:subject>" +
                                       "<photoshop:Source>" + std::string(4097, 's') + "</photoshop:Source>" +
                                       "<photoshop:Headline>" + std::string(4096, 'h') + "</photoshop:Headline>");
  const auto& subject = r.find("fields")->find("subject")->as_array();
  ASSERT_EQ(subject.size(), 256u);
  EXPECT_EQ(subject.front().as_string(), "0");
  EXPECT_EQ(subject.back().as_string(), "255");
  // An over-long single value is omitted entirely, not cut down to 4096 bytes.
  EXPECT_EQ(r.find("fields")->find("Source"), nullptr);
  EXPECT_EQ(r.find("fields")->find("Headline")->as_string().size(), 4096u);
}

TEST(Xmp, Statuses) {
  struct Case {
    const char* name;
    Bytes packet;
    std::string status;
  };
  // kOpen plus ">" closes the Description start tag. The 10001 nested a elements then sit under
  // the three wrapper elements, past the node count the reader accepts, while the document stays
  // well formed.
  std::string deep = std::string(kOpen) + ">";
  for (int i = 0; i < 10001; ++i) deep += "<a>";
  for (int i = 0; i < 10001; ++i) deep += "</a>";
  deep += kClose;
  // The leading bytes 0xFF 0xFE cannot start any UTF-8 sequence, so this is refused by the UTF-8
  // check before any XML is read.
  const std::string utf16 = "\xFF\xFE<\0x\0/\0>\0";
  // The order of checks shows in these cases. A packet of spaces only is not XML, yet it reports
  // limit_exceeded, so the size check comes first. A document type declaration is refused even
  // though its entity is declared.
  const std::vector<Case> cases{
      {"over the byte limit", Bytes(metadata::kXmpByteLimit + 1, ' '), "limit_exceeded"},
      {"UTF-16", text(utf16), "invalid_utf8"},
      {"empty", {}, "malformed"},
      {"document type", text("<!DOCTYPE x [<!ENTITY e 'boom'>]><x>&e;</x>"), "malformed"},
      {"unclosed", text("<x:xmpmeta xmlns:x='adobe:ns:meta/'>"), "malformed"},
      {"unbound prefix", text("<q:x>1</q:x>"), "malformed"},
      {"two roots", text("<a/><b/>"), "malformed"},
      {"too many nodes", text(deep), "node_limit_exceeded"},
      // Not XML, although the XML reader alone would let them through.
      {"reference to a surrogate", text("<a>&#xD800;</a>"), "malformed"},
      {"reference beyond Unicode", text("<a>&#x110000;</a>"), "malformed"},
      {"reference to NUL in an attribute", text("<a b='x&#0;y'/>"), "malformed"},
      {"reference to a control character", text("<a>&#1;</a>"), "malformed"},
      {"reference without digits", text("<a>&#x;</a>"), "malformed"},
      {"undeclared entity", text("<a>&bogus;</a>"), "malformed"},
      {"bare ampersand", text("<a>fish & chips</a>"), "malformed"},
      {"NUL byte before trailing junk", text(std::string("<a/>\0<b", 7)), "malformed"},
      {"raw control character", text("<a>\x01</a>"), "malformed"},
      {"repeated attribute", text("<a b='1' b='2'/>"), "malformed"},
      {"one attribute under two prefixes", text("<a xmlns:p='urn:u' xmlns:q='urn:u' p:b='1' q:b='2'/>"), "malformed"},
  };
  // Each failure yields an object holding only the status: no fields, digest, GPS policy or
  // assurance text.
  for (const Case& c : cases) EXPECT_EQ(compact(metadata::xmp(c.packet, false)), R"({"status":")" + c.status + "\"}") << c.name;
}

// Outside the root element a packet may hold its xpacket wrappers and other
// processing instructions, comments and white space; text there, a reference
// included, is not XML.
TEST(Xmp, OnlyMarkupAndWhiteSpaceAroundTheRoot) {
  // The root carries one known property as an attribute of a self-closing Description, so every
  // parsed case must give exactly {"Make":"Acme"}.
  const std::string root =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
      "<rdf:Description rdf:about='' xmlns:tiff='http://ns.adobe.com/tiff/1.0/' tiff:Make='Acme'/>"
      "</rdf:RDF></x:xmpmeta>";
  const std::string begin = "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>";
  const std::string end = "<?xpacket end='w'?>";
  const std::string parsed = "parsed_known_properties";
  struct Case {
    const char* name;
    std::string before, after, status;
  };
  // The same root is wrapped in different before and after text. Only processing instructions,
  // comments and white space may parse there. Any CDATA section, even empty or blank, fails, while
  // the same text inside a comment passes.
  const std::vector<Case> cases{
      {"bare root", "", "", parsed},
      {"xpacket wrappers", begin, end, parsed},
      {"padding and comments", begin + "\n <!-- made by hand -->\t", "\r\n" + std::string(2048, ' ') + "\n" + end + "\n",
       parsed},
      {"text before", "junk", "", "malformed"},
      {"text after the wrapper", begin, end + "x", "malformed"},
      {"text between root and wrapper", begin, " tail " + end, "malformed"},
      {"entity reference after", "", "&amp;", "malformed"},
      {"character reference to a space before", "&#32;", "", "malformed"},
      {"character reference to a letter after", begin, "&#x41;" + end, "malformed"},
      {"stray end tag after", "", "</x:xmpmeta>", "malformed"},
      {"second root after", "", "<a/>", "malformed"},
      {"CDATA section after", "", "<![CDATA[x]]>", "malformed"},
      // A CDATA section is character data whatever it holds: none outside the root.
      {"empty CDATA section after", "", "<![CDATA[]]>", "malformed"},
      {"empty CDATA section before", "<![CDATA[]]>", "", "malformed"},
      {"blank CDATA section after the wrapper", begin, end + "<![CDATA[ ]]>", "malformed"},
      {"blank CDATA section before the wrapper", "<![CDATA[\t\r\n ]]>" + begin, end, "malformed"},
      {"blank CDATA section between wrapper and root", begin + "<![CDATA[\n]]>", end, "malformed"},
      {"empty CDATA section between root and wrapper", begin, "\n<![CDATA[]]>\n" + end, "malformed"},
      {"CDATA section holding markup after", begin, end + "<![CDATA[<a/>]]>", "malformed"},
      {"CDATA-like text inside a comment", begin + "<!-- <![CDATA[]]> -->", end, parsed},
  };
  for (const Case& c : cases) {
    const json::Value r = metadata::xmp(text(c.before + root + c.after), false);
    EXPECT_EQ(r.find("status")->as_string(), c.status) << c.name;
    // Fields are checked only for parsed cases, because a failed result holds nothing but its
    // status.
    if (c.status == parsed) {
      EXPECT_EQ(compact(*r.find("fields")), R"({"Make":"Acme"})") << c.name;
    }
  }
}

// ---- IPTC ----

Bytes dataset(uint8_t record, uint8_t number, const Bytes& value) {
  // The dataset built here is tag byte 0x1C, record number, dataset number, a 16-bit length and
  // the value. The "no tag byte" case below, which uses 0x1D, shows that the reader insists on
  // 0x1C.
  Bytes d{0x1C, record, number};
  // The size is cast to 16 bits; every value in these tests stays far below 65536 bytes.
  header_bytes::put16(d, uint16_t(value.size()), false);
  d.insert(d.end(), value.begin(), value.end());
  return d;
}

// The resource built here is the 8BIM signature, a 16-bit id, a length-prefixed name and a 32-bit
// data size, followed by the data.
Bytes resource(uint16_t id, const Bytes& data, std::string_view name = "") {
  Bytes r = text("8BIM");
  header_bytes::put16(r, id, false);
  r.push_back(uint8_t(name.size()));
  r.insert(r.end(), name.begin(), name.end());
  // The prefix byte plus the name must be even in length. An empty name gives 1 byte and gets one
  // pad byte; name "x" gives 2 bytes and gets none.
  if ((1 + name.size()) % 2) r.push_back(0);
  header_bytes::put32(r, uint32_t(data.size()), false);
  r.insert(r.end(), data.begin(), data.end());
  // The data is padded to an even length, but the padding is not counted in the size written
  // above. "digest" is 6 bytes and needs no pad.
  if (data.size() % 2) r.push_back(0);
  return r;
}

Bytes app13(const std::vector<Bytes>& resources) {
  // The 14-byte header includes its NUL, so it is built with an explicit length because a C string
  // would stop at the NUL. Resources follow it directly.
  Bytes p = text(std::string("Photoshop 3.0\0", 14));
  for (const Bytes& r : resources) p.insert(p.end(), r.begin(), r.end());
  return p;
}

TEST(Iptc, KeptDatasetsAndEncodings) {
  // The byte 0xC9 followed by "lo". As Latin-1 this shows as "Élo". Under UTF-8 the lone 0xC9 is
  // invalid and becomes U+FFFD.
  const Bytes byline{0xC9, 0x6C, 0x6F};
  // Of the four datasets only 2:80 and 2:116 come back. 2:92 and every dataset in record 3 are
  // left out.
  const Bytes block = header_bytes::concat({dataset(2, 80, byline), dataset(2, 116, text("(c) Someone")),
                                            dataset(2, 92, text("location: withheld")), dataset(3, 80, text("other record"))});
  // Resource 0x0425 is passed over and the 0x0404 block carries the IIM data. Its one-byte name
  // "x" exercises the name padding.
  const json::Value legacy = metadata::iptc(app13({resource(0x0425, text("digest")), resource(0x0404, block, "x")}));
  EXPECT_EQ(legacy.find("status")->as_string(), "parsed_known_datasets");
  EXPECT_EQ(compact(*legacy.find("records")),
            R"([{"dataset":80,"encoding":"legacy bytes displayed as Latin-1; charset unqualified","text":"Élo"},)"
            R"({"dataset":116,"encoding":"legacy bytes displayed as Latin-1; charset unqualified","text":"(c) Someone"}])");
  EXPECT_EQ(legacy.find("location_fields")->as_string(), "withheld; unknown/free-form/location datasets not exposed");
  EXPECT_EQ(legacy.find("assurance")->as_string(), "unsigned IPTC IIM metadata; dates/byline/copyright only");

  // A UTF-8 declaration anywhere in the payload applies to every record.
  const Bytes declared = header_bytes::concat({dataset(2, 80, byline), dataset(1, 90, Bytes{0x1B, 0x25, 0x47})});
  // The declaration is in record 1 and comes after the byline dataset, yet it still governs the
  // record that precedes it.
  const json::Value utf8 = metadata::iptc(app13({resource(0x0404, declared)}));
  const json::Value& only = utf8.find("records")->as_array().at(0);
  EXPECT_EQ(only.find("encoding")->as_string(), "UTF-8");
  EXPECT_EQ(only.find("text")->as_string(), "\xEF\xBF\xBDlo");
  // The last declaration decides.
  const Bytes undeclared = header_bytes::concat({declared, dataset(1, 90, Bytes{0x1B, 0x25})});
  EXPECT_EQ(metadata::iptc(app13({resource(0x0404, undeclared)})).find("records")->as_array()[0].find("encoding")->as_string(),
            "legacy bytes displayed as Latin-1; charset unqualified");
  // A single byte 0xE9.
  EXPECT_EQ(metadata::iptc_record(120, Bytes{0xE9}, false).find("text")->as_string(), "\xC3\xA9");
  EXPECT_EQ(metadata::iptc_record(120, Bytes{0xE9}, true).find("text")->as_string(), "\xEF\xBF\xBD");
  // Values over 4096 bytes are skipped; an empty block is fine.
  const json::Value skipped = metadata::iptc(app13({resource(0x0404, dataset(2, 120, Bytes(4097, 'a'))), resource(0x0404, {})}));
  EXPECT_EQ(compact(*skipped.find("records")), "[]");
}

TEST(Iptc, Statuses) {
  struct Case {
    const char* name;
    Bytes payload;
    std::string status;
  };
  // The 14-byte header fills indices 0..13, so index 14 is the first signature byte and "8BIM"
  // becomes "9BIM".
  Bytes bad_signature = app13({resource(0x0404, {})});
  bad_signature[14] = '9';
  // The dataset of "abc" is 3+2+3 = 8 bytes, so the resource is 4+2+2+4+8 = 20 bytes. Cutting 4
  // bytes leaves a declared size of 8 with only 4 bytes present.
  Bytes size_outside = app13({resource(0x0404, dataset(2, 80, text("abc")))});
  size_outside.resize(size_outside.size() - 4);
  // A dataset header whose length bytes are 0x80 0x04, with the top bit set. The expected status
  // shows such a length is refused rather than read as a byte count.
  Bytes extended{0x1C, 2, 80, 0x80, 0x04, 0, 0, 0, 1};
  Bytes records;
  // Each dataset(2, 25, "k") is 3+2+1 = 6 bytes, so 257 of them make 1542 bytes, one record over
  // the limit.
  for (int i = 0; i < 257; ++i) records = header_bytes::concat({records, dataset(2, 25, text("k"))});
  // "too short" is the header text without its NUL, 13 bytes. "block of 4 bytes" lacks the fifth
  // header byte. "value past the block" declares 9 value bytes with 1 present. Three trailing
  // bytes are too few for another 5-byte header.
  const std::vector<Case> cases{
      {"over the byte limit", Bytes(metadata::kApp13ByteLimit + 1, 0), "limit_exceeded"},
      {"no Photoshop header", text("Photoshop 2.5\0....."), "unsupported_app13"},
      {"too short", text("Photoshop 3.0"), "unsupported_app13"},
      {"wrong signature", bad_signature, "malformed_resources"},
      {"data outside", size_outside, "malformed_resources"},
      {"extended length", app13({resource(0x0404, extended)}), "extended_iim_lengths_unsupported"},
      {"three trailing bytes", app13({resource(0x0404, header_bytes::concat({dataset(2, 80, text("a")), Bytes{1, 2, 3}}))}),
       "malformed_iim"},
      {"block of 4 bytes", app13({resource(0x0404, Bytes{0x1C, 2, 80, 0})}), "malformed_iim"},
      {"no tag byte", app13({resource(0x0404, Bytes{0x1D, 2, 80, 0, 0})}), "malformed_iim"},
      {"value past the block", app13({resource(0x0404, Bytes{0x1C, 2, 80, 0, 9, 1})}), "malformed_iim"},
      {"257 records", app13({resource(0x0404, records)}), "record_limit"},
  };
  for (const Case& c : cases) EXPECT_EQ(compact(metadata::iptc(c.payload)), R"({"status":")" + c.status + "\"}") << c.name;
  // Removing the last 6 bytes removes exactly one dataset, leaving 256, which is accepted in full.
  records.resize(records.size() - 6);  // 256 records
  EXPECT_EQ(metadata::iptc(app13({resource(0x0404, records)})).find("records")->as_array().size(), 256u);
}

}  // namespace

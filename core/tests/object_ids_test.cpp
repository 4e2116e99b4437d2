// Object and material ID sidecars: names, presence, decoding, legends, the
// attribution of hot error to IDs, and the attribution records.
#include "object_ids.hpp"

#include <cmath>
#include <fstream>
#include <cstring>
#include <limits>
#include <numeric>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "image/codec.hpp"
#include "json.hpp"
#include "localized.hpp"

namespace quorvex::object_ids {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_text;
using testing::write_bytes;
using testing::write_text;

// ---- fixtures ------------------------------------------------------------------

// An RGB PNG whose pixel i has the 24-bit ID ids[i].
void write_png_ids(const fs::path& p, uint32_t w, uint32_t h, const std::vector<uint32_t>& ids) {
  image::RgbImage img(w, h);
  for (size_t i = 0; i < ids.size(); ++i) {
    // Splits the ID big-endian over R, G and B: 66051 becomes bytes 1, 2, 3 (1*65536 + 2*256 + 3),
    // the packing decode_ids is expected to reverse.
    img.data[i * 3] = static_cast<uint8_t>(ids[i] >> 16);
    img.data[i * 3 + 1] = static_cast<uint8_t>(ids[i] >> 8);
    img.data[i * 3 + 2] = static_cast<uint8_t>(ids[i]);
  }
  auto png = image::encode_png(img);
  // A failing ASSERT inside this void helper returns from the helper only, not from the calling
  // test.
  ASSERT_TRUE(png) << png.error();
  write_bytes(p, *png);
}

// A float EXR whose red channel holds `red`; green and blue hold noise.
void write_exr_red(const fs::path& p, uint32_t w, uint32_t h, const std::vector<float>& red) {
  // Interleaved RGB floats, three per pixel; the size_t cast keeps w * h from being computed in 32
  // bits.
  std::vector<float> samples(size_t(w) * h * 3);
  for (size_t i = 0; i < red.size(); ++i) {
    samples[i * 3] = red[i];
    // Green and blue get values that break the ID rules (0.5 is fractional, -3.25 negative), so a
    // decode that succeeds shows that only red is read.
    samples[i * 3 + 1] = 0.5f;
    samples[i * 3 + 2] = -3.25f;
  }
  auto exr = image::encode_exr(image::Image::from_rgb32f(w, h, std::move(samples)));
  ASSERT_TRUE(exr) << exr.error();
  write_bytes(p, *exr);
}

// Builds legend text by plain concatenation with no escaping, so keys and names must not contain
// quotes or backslashes; pairs go out in the given order, so duplicate keys such as "7" and "07"
// reach the parser as written.
std::string legend_json(std::string_view kind, const std::vector<std::pair<std::string, std::string>>& ids) {
  std::string body;
  for (const auto& [k, v] : ids) {
    if (!body.empty()) body += ",";
    body += "\"" + k + "\":\"" + v + "\"";
  }
  return "{\"schema\":\"quorvex-object-ids.v1\",\"kind\":\"" + std::string(kind) + "\",\"ids\":{" + body + "}}";
}

// Hotspot with rectangle {x, y, w, h}; runs default to empty, and the tests below then count every
// pixel of the rectangle.
report::Hotspot spot(uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                     std::vector<std::array<uint32_t, 2>> runs = {}) {
  report::Hotspot s;
  s.rect_px = {x, y, w, h};
  s.pixel_runs = std::move(runs);
  return s;
}

// A capture with its output directory prepared as the compare run leaves it.
struct Scene {
  // Declared first so it is initialised before capture and out, whose initialisers build paths
  // under it.
  TempDir dir;
  fs::path capture = dir / "in" / "hero.png";
  fs::path out = dir / "out";
  std::string entry = "hero.png";
  Scene() {
    // Placeholder content: attribute succeeds with this non-image text, so only the capture's path
    // matters here.
    write_text(capture, "not read");
    // The per-entry directory images/<entry>.d under out, which is where attribute puts its copies
    // of the sidecars.
    fs::create_directories(out / "images" / "hero.png.d");
  }
  Place place() const { return {capture, out, entry}; }
  // A path beside the capture; sidecars are looked up there as <stem>.<kind>-id.<ext>.
  fs::path side(std::string_view name) const { return capture.parent_path() / name; }
};

// Digest of a file's text, used to compare the recorded sha256 with both the source sidecar and
// its copy.
std::string sha_of(const fs::path& p) { return localized::digest(read_text(p)); }

// ---- names and paths -------------------------------------------------------------

TEST(SidecarNames, ImageNamesAreRecognisedIgnoringAsciiCase) {
  // Recognised only when the name ends in .object-id or .material-id followed by .png or .exr, in
  // any ASCII case, after a non-empty stem; directory parts are allowed, while JSON legends,
  // trailing suffixes, underscores and other image extensions are not.
  const struct {
    std::string_view name;
    bool sidecar;
  } cases[] = {
      {"HERO.OBJECT-ID.PNG", true},   {"a/b/x.Material-Id.Exr", true}, {"x.object-id.exr", true},
      {"x.material-id.png", true},    {"x.object-id.json", false},     {"x.object-id.png.bak", false},
      {"object-id.png", false},       {"x.object_id.png", false},      {"", false},
      {"x.object-id.jpg", false},     {"hero.png", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sidecar_image_name(c.name), c.sidecar) << c.name;
}

TEST(SidecarPaths, ReplaceTheFileNameByStemKindAndExtension) {
  // The capture's last extension is dropped and ".<kind>-id.<ext>" appended: "hero.final.png"
  // keeps "hero.final", while ".hidden" and "plain" have no extension to drop and keep their whole
  // names.
  const struct {
    fs::path capture;
    std::string_view kind, ext;
    fs::path expected;
  } cases[] = {
      {"frames/hero.png", "object", "png", "frames/hero.object-id.png"},
      {"frames/hero.final.png", "material", "json", "frames/hero.final.material-id.json"},
      {"shots/.hidden", "object", "png", "shots/.hidden.object-id.png"},
      {"shots/plain", "object", "exr", "shots/plain.object-id.exr"},
      {"hero.exr", "object", "png", "hero.object-id.png"},
  };
  for (const auto& c : cases) {
    auto p = sidecar(c.capture, c.kind, c.ext);
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_EQ(*p, c.expected);
  }
}

TEST(SidecarPaths, CaptureWithoutUtf8StemIsRefused) {
  // Paths in messages are shown as lossy UTF-8.
  const std::pair<fs::path, std::string> cases[] = {{"shots/\xff\xfe.png", "shots/\uFFFD\uFFFD.png"},
                                                     {"shots/..", "shots/.."}};
  // A stem that is not valid UTF-8, or ".." with no usable stem, is refused as invalid
  // configuration; in the message each invalid byte shows as U+FFFD.
  for (const auto& [bad, shown] : cases) {
    auto p = sidecar(bad, "object", "png");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().to_string(), "invalid configuration: non-UTF8 capture stem: " + shown);
  }
}

TEST(Presence, RegularFileAbsentPathAndRefusals) {
  TempDir d;
  write_text(d / "file", "x");
  fs::create_directory(d / "dir");
  // The link points at a regular file, so refusing it shows that present checks the link itself
  // rather than following it.
  fs::create_symlink(d / "file", d / "link");
  EXPECT_EQ(present(d / "file"), Result<bool>(true));
  EXPECT_EQ(present(d / "none"), Result<bool>(false));
  auto dir = present(d / "dir");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().to_string(), "invalid configuration: ID sidecar is not a regular file: " + (d / "dir").string());
  auto link = present(d / "link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().to_string(), "invalid configuration: ID sidecar is a symlink: " + (d / "link").string());
  // A regular file used as a directory is neither present nor absent: the lookup failure comes
  // back as an Io error with a "checking <path>: " prefix instead of false.
  auto below_file = present(d / "file" / "x");
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error().kind(), error::Kind::Io);
  EXPECT_TRUE(below_file.error().to_string().starts_with("checking " + (d / "file" / "x").string() + ": "));
  // A name longer than a file name may be names no file: absent, not an error.
  EXPECT_EQ(present(d / (std::string(246, 'a') + ".object-id.png")), Result<bool>(false));
}

// ---- decoding ---------------------------------------------------------------------

TEST(DecodeIds, PngPacksRgbAndReadsGreyAsTheSample) {
  TempDir d;
  // 66051 packs bytes 1, 2, 3 and 16777215 is the largest 24-bit ID, so both ends of the packing
  // are exercised.
  write_png_ids(d / "a.png", 3, 1, {66051, 16777215, 0});
  EXPECT_EQ(decode_ids(d / "a.png", 3, 1), (Result<std::vector<uint32_t>>(std::vector<uint32_t>{66051, 16777215, 0})));

  image::RgbaImage rgba(2, 1);
  // Both pixels are RGB 1, 2, 3, one with alpha 0 and one with alpha 255; both decode to 66051, so
  // alpha is ignored.
  rgba.data = {1, 2, 3, 0, 1, 2, 3, 255};
  auto png = image::encode_png(image::Image::from_rgba(rgba));
  ASSERT_TRUE(png);
  write_bytes(d / "alpha.png", *png);
  EXPECT_EQ(decode_ids(d / "alpha.png", 2, 1), (Result<std::vector<uint32_t>>(std::vector<uint32_t>{66051, 66051})));

  auto grey = image::Image::blank(image::ColorType::L8, 1, 1);
  // Greyscale: the single 8-bit sample is the ID itself, with no packing.
  grey.as<uint8_t>()[0] = 7;
  auto gpng = image::encode_png(grey);
  ASSERT_TRUE(gpng);
  write_bytes(d / "grey.png", *gpng);
  EXPECT_EQ(decode_ids(d / "grey.png", 1, 1), (Result<std::vector<uint32_t>>(std::vector<uint32_t>{7})));

  auto deep = image::Image::blank(image::ColorType::La16, 2, 1);
  // Luminance-alpha pairs: pixel 0 is L 300 with A 0, pixel 1 is L 65535 with A 65535, and only
  // the 16-bit luminance becomes the ID.
  deep.as<uint16_t>() = {300, 0, 65535, 65535};
  auto dpng = image::encode_png(deep);
  ASSERT_TRUE(dpng);
  write_bytes(d / "deep.png", *dpng);
  EXPECT_EQ(decode_ids(d / "deep.png", 2, 1), (Result<std::vector<uint32_t>>(std::vector<uint32_t>{300, 65535})));
}

TEST(DecodeIds, ExrTakesWholeRedValuesInRange) {
  TempDir d;
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // -0.0 reads as 0, and 16777215 is exactly representable in float, so the full 24-bit range
  // comes through.
  write_exr_red(d / "ok.exr", 4, 1, {0.0f, -0.0f, 7.0f, 16777215.0f});
  EXPECT_EQ(decode_ids(d / "ok.exr", 4, 1), (Result<std::vector<uint32_t>>(std::vector<uint32_t>{0, 0, 7, 16777215})));
  // An upper-case extension is still decoded as EXR.
  write_exr_red(d / "UP.EXR", 1, 1, {9.0f});
  EXPECT_EQ(decode_ids(d / "UP.EXR", 1, 1), (Result<std::vector<uint32_t>>(std::vector<uint32_t>{9})));

  // 16777216 is one past 24 bits, 2.5 is fractional, -1 is negative; infinity and NaN fail the
  // same check, and all give one message.
  for (float bad : {16777216.0f, 2.5f, -1.0f, inf, nan}) {
    const fs::path p = d / "bad.exr";
    // Each pass overwrites the same file, so every refusal comes from this pass's value alone.
    write_exr_red(p, 2, 1, {3.0f, bad});
    auto ids = decode_ids(p, 2, 1);
    ASSERT_FALSE(ids) << bad;
    EXPECT_EQ(ids.error().to_string(),
              "invalid configuration: EXR ID image " + p.string() + " contains a non-integer or out-of-range red value");
  }
}

TEST(DecodeIds, DimensionsAndDecodeFailures) {
  TempDir d;
  write_png_ids(d / "a.png", 640, 480, std::vector<uint32_t>(640 * 480, 1));
  // Height 481 against a 480-row image; the message gives the actual size first, then the expected
  // one.
  auto wrong = decode_ids(d / "a.png", 640, 481);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(),
            "invalid configuration: ID image " + (d / "a.png").string() + " has dimensions 640x480, expected 640x481");

  // A header that claims another size is refused before any pixel is decoded
  // (the file holds nothing but the header).
  std::vector<uint8_t> header = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                 0, 0, 0x80, 0, 0, 0, 0x80, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  // The file holds only a header, so the refusal shows that dimensions come from the header before
  // any pixel data is needed.
  write_bytes(d / "claims.png", header);
  auto claims = decode_ids(d / "claims.png", 640, 480);
  ASSERT_FALSE(claims);
  EXPECT_EQ(claims.error().to_string(), "invalid configuration: ID image " + (d / "claims.png").string() +
                                            " has dimensions 32768x32768, expected 640x480");
  // A file past the byte bound is refused before it is read, naming the file.
  { std::ofstream(d / "huge.png") << ""; }
  // An empty file grown to one byte past 128 MiB; it is refused by size, not content, with a
  // decode-failure message naming the file.
  fs::resize_file(d / "huge.png", (128ull << 20) + 1);
  auto huge = decode_ids(d / "huge.png", 1, 1);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().to_string(),
            "failed to decode image " + (d / "huge.png").string() + ": evidence input must be a bounded regular file");

  write_text(d / "junk.png", "not a png");
  auto junk = decode_ids(d / "junk.png", 1, 1);
  ASSERT_FALSE(junk);
  // Content that is not an image is a DecodeFailed error whose message starts with the path; the
  // decoder's own detail follows.
  EXPECT_EQ(junk.error().kind(), error::Kind::DecodeFailed);
  EXPECT_TRUE(junk.error().to_string().starts_with("failed to decode image " + (d / "junk.png").string() + ": "));
}

// ---- legends ------------------------------------------------------------------------

TEST(Legend, IdKeysParseAsUnsigned24BitDecimals) {
  const fs::path lp = "caps/hero.object-id.json";
  // Keys are plain decimals with an optional '+' and leading zeros; text that fails to parse as an
  // unsigned 32-bit number is "invalid ID", while a parsed value of 2^24 or more gets the separate
  // "exceeds 24 bits" message, so 4294967296 and 4294967295 fail differently.
  const struct {
    std::string key;
    std::string error;  // empty: accepted as ID 7 or the given number
    // Default 7, so the first three accepted cases all expect ID 7.
    uint32_t id = 7;
  } cases[] = {
      {"7", ""},
      {"007", ""},
      {"+7", ""},
      {"0", "", 0},
      {"16777215", "", 16777215},
      {"-7", "invalid ID \"-7\" in caps/hero.object-id.json"},
      {" 7", "invalid ID \" 7\" in caps/hero.object-id.json"},
      {"7.0", "invalid ID \"7.0\" in caps/hero.object-id.json"},
      {"0x7", "invalid ID \"0x7\" in caps/hero.object-id.json"},
      {"", "invalid ID \"\" in caps/hero.object-id.json"},
      {"+", "invalid ID \"+\" in caps/hero.object-id.json"},
      {"4294967296", "invalid ID \"4294967296\" in caps/hero.object-id.json"},
      {"16777216", "ID 16777216 in caps/hero.object-id.json exceeds 24 bits"},
      {"4294967295", "ID 4294967295 in caps/hero.object-id.json exceeds 24 bits"},
  };
  for (const auto& c : cases) {
    // validate_legend works on text; lp only appears in the messages and is never opened.
    auto names = validate_legend(legend_json("object", {{c.key, "lamp"}}), lp, "object");
    if (c.error.empty()) {
      ASSERT_TRUE(names) << c.key << ": " << names.error().to_string();
      EXPECT_EQ(*names, (std::map<uint32_t, std::string>{{c.id, "lamp"}})) << c.key;
    } else {
      ASSERT_FALSE(names) << c.key;
      EXPECT_EQ(names.error().to_string(), "invalid configuration: " + c.error) << c.key;
    }
  }
}

TEST(Legend, NamesSchemaKindAndShape) {
  const fs::path lp = "l.json";
  // Names keep surrounding spaces; a later key of the same number wins ("7" sorts after "07").
  auto names = validate_legend(legend_json("material", {{"7", "first"}, {"07", "second"}, {"1", " padded "}}), lp,
                               "material");
  ASSERT_TRUE(names) << names.error().to_string();
  // " padded " is kept as-is, although names of only spaces are refused below.
  EXPECT_EQ(*names, (std::map<uint32_t, std::string>{{1, " padded "}, {7, "first"}}));

  // The positional form of the whole legend.
  auto positional = validate_legend(R"(["quorvex-object-ids.v1","object",{"3":"cup"}])", lp, "object");
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_EQ(*positional, (std::map<uint32_t, std::string>{{3, "cup"}}));

  // Kind and schema must match exactly, case included; empty or blank names are refused with their
  // own message, while an unknown or duplicate field, missing ids, a non-string name, trailing
  // text or a malformed array fail in the JSON reader.
  const struct {
    std::string text;
    std::string_view kind;
    std::string error;  // exact message, or a prefix for JSON errors
    bool json = false;
  } refused[] = {
      {legend_json("Object", {}), "object", "invalid configuration: ID legend l.json needs schema quorvex-object-ids.v1 and kind object"},
      {legend_json("object", {}), "material", "invalid configuration: ID legend l.json needs schema quorvex-object-ids.v1 and kind material"},
      {R"({"schema":"quorvex-object-ids.v2","kind":"object","ids":{}})", "object",
       "invalid configuration: ID legend l.json needs schema quorvex-object-ids.v1 and kind object"},
      {legend_json("object", {{"4", "   "}}), "object", "invalid configuration: empty name for ID 4 in l.json"},
      {legend_json("object", {{"4", ""}}), "object", "invalid configuration: empty name for ID 4 in l.json"},
      {R"({"schema":"quorvex-object-ids.v1","kind":"object","ids":{},"extra":1})", "object", "report JSON error: ", true},
      {R"({"schema":"quorvex-object-ids.v1","schema":"quorvex-object-ids.v1","kind":"object","ids":{}})", "object",
       "report JSON error: ", true},
      {R"({"schema":"quorvex-object-ids.v1","kind":"object"})", "object", "report JSON error: ", true},
      {R"({"schema":"quorvex-object-ids.v1","kind":"object","ids":{"1":2}})", "object", "report JSON error: ", true},
      {legend_json("object", {}) + " x", "object", "report JSON error: ", true},
      {"[1]", "object", "report JSON error: ", true},
  };
  for (const auto& c : refused) {
    auto r = validate_legend(c.text, lp, c.kind);
    ASSERT_FALSE(r) << c.text;
    // JSON refusals are checked by kind and prefix only, since the reader's detail text follows
    // the prefix.
    if (c.json) {
      EXPECT_EQ(r.error().kind(), error::Kind::ReportJson) << c.text;
      EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
    } else {
      EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    }
  }
}

// ---- attribution --------------------------------------------------------------------

// A 4x2 frame:
//   FLIP   0.9 0.3 0.05 0.6      IDs  5 5 0 9
//          0.2 NaN 0.7  0.1           5 9 0 9
struct Frame {
  uint32_t w = 4, h = 2;
  // Row-major 4x2: index 5 (x 1, y 1) is NaN under ID 9, and index 7 equals the default threshold,
  // so it is cold under a strict comparison.
  std::vector<float> map{0.9f, 0.3f, 0.05f, 0.6f, 0.2f, std::numeric_limits<float>::quiet_NaN(), 0.7f, 0.1f};
  std::vector<uint32_t> ids{5, 5, 0, 9, 5, 9, 0, 9};
  std::vector<report::Hotspot> spots;
  // One byte per pixel; a set lowest bit masks the pixel out (see the mask cases below).
  std::optional<std::vector<uint8_t>> mask;
  float threshold = 0.1f;
  Measured measured() const {
    Measured m;
    m.map = map;
    m.hotspots = spots;
    // The span views this Frame's mask storage, so the returned Measured is valid only while the
    // Frame lives; map and hotspots are copied.
    if (mask) m.mask = std::span<const uint8_t>(*mask);
    m.width = w;
    m.height = h;
    m.threshold = threshold;
    return m;
  }
};

TEST(Attribute, NoSidecarsGiveNothingAndCopyNothing) {
  Scene s;
  Frame f;
  f.spots = {spot(0, 0, 4, 2)};
  // With no sidecar beside the capture, attribute yields no records and puts nothing in the entry
  // directory.
  auto r = attribute(s.place(), f.measured());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(testing::entries(s.out / "images" / "hero.png.d").empty());
}

TEST(Attribute, WholeFrameHotspotSharesAndOrder) {
  Scene s;
  Frame f;
  write_png_ids(s.side("hero.object-id.png"), f.w, f.h, f.ids);
  // ID 12 names no pixel; extra legend entries are allowed.
  write_text(s.side("hero.object-id.json"), legend_json("object", {{"5", "lamp"}, {"9", "table"}, {"12", "unused"}}));
  f.spots = {spot(0, 0, 4, 2)};
  auto r = attribute(s.place(), f.measured());
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 1u);
  const Attribution& a = r->front();
  EXPECT_EQ(a.kind, "object");
  // Copies are renamed to <kind>-id.<ext> inside images/<entry>.d, and paths are recorded relative
  // to out.
  EXPECT_EQ(a.image_path, "images/hero.png.d/object-id.png");
  EXPECT_EQ(a.legend_path, "images/hero.png.d/object-id.json");
  EXPECT_EQ(a.image_sha256, sha_of(s.side("hero.object-id.png")));
  EXPECT_EQ(a.legend_sha256, sha_of(s.side("hero.object-id.json")));
  // The recorded digest is the source's, and the copy hashes the same, so the copy is
  // byte-identical.
  EXPECT_EQ(sha_of(s.out / a.image_path), a.image_sha256);
  EXPECT_EQ(sha_of(s.out / a.legend_path), a.legend_sha256);

  // Hot pixels (> 0.1, finite): 0.9 (5), 0.3 (5), 0.6 (9), 0.2 (5), 0.7 (0).
  const double hot = double(0.9f) + double(0.3f) + double(0.6f) + double(0.2f) + double(0.7f);
  ASSERT_EQ(a.hotspots.size(), 1u);
  const HotspotAttribution& h = a.hotspots[0];
  // Hotspot numbers start at 1 and follow the order of Measured::hotspots.
  EXPECT_EQ(h.hotspot, 1u);
  EXPECT_EQ(h.measured_hot_pixels, 5u);
  ASSERT_EQ(h.contributions.size(), 3u);
  // Contributions sort by share, largest first: 1.4/2.7 for ID 5 (three pixels), then 0.7/2.7 for
  // ID 0, which the legend does not name and so shows as "<unlabeled>", then 0.6/2.7 for ID 9.
  EXPECT_EQ(h.contributions[0], (IdContribution{5, "lamp", (double(0.9f) + double(0.3f) + double(0.2f)) / hot, 3}));
  EXPECT_EQ(h.contributions[1], (IdContribution{0, "<unlabeled>", double(0.7f) / hot, 1}));
  EXPECT_EQ(h.contributions[2], (IdContribution{9, "table", double(0.6f) / hot, 1}));
  const double total = std::accumulate(h.contributions.begin(), h.contributions.end(), 0.0,
                                       [](double acc, const IdContribution& c) { return acc + c.error_share; });
  EXPECT_NEAR(total, 1.0, 1e-12);
}

TEST(Attribute, HotPixelSelectionPerHotspot) {
  // Each case is traced on Frame's map and IDs: the saturating rectangle starts at column 3 and
  // its overflowing x + w is clipped to the frame rather than wrapped, giving pixels 3 (0.6) and 7
  // (0.1), both ID 9; the runs {3,1} and {6,1} pick indices 3 and 6 (0.6 under ID 9, 0.7 under ID
  // 0), so ID 0 leads with the larger share.
  const struct {
    const char* what;
    report::Hotspot spot;
    std::optional<std::vector<uint8_t>> mask;
    float threshold;
    uint64_t hot;
    std::vector<uint32_t> ids;  // contribution IDs in order
  } cases[] = {
      {"cold rectangle", spot(2, 0, 1, 1), std::nullopt, 0.1f, 0, {}},
      {"non-finite only", spot(1, 1, 1, 1), std::nullopt, 0.1f, 0, {}},
      {"masked only", spot(0, 0, 1, 1), std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}, 0.1f, 0, {}},
      {"mask tests the lowest bit", spot(0, 0, 1, 1), std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0}, 0.1f, 1, {5}},
      {"value equal to threshold is cold", spot(3, 0, 1, 1), std::nullopt, 0.6f, 0, {}},
      {"rectangle past the edge is cut", spot(3, 1, 100, 100), std::nullopt, 0.0f, 1, {9}},
      {"saturating rectangle", spot(3, 0, UINT32_MAX, UINT32_MAX), std::nullopt, 0.0f, 2, {9}},
      {"runs cover part of the rectangle", spot(0, 0, 4, 2, {{3, 1}, {6, 1}}), std::nullopt, 0.1f, 2, {0, 9}},
      {"empty rectangle", spot(1, 1, 0, 5), std::nullopt, 0.0f, 0, {}},
  };
  for (const auto& c : cases) {
    // A fresh Scene for each case keeps copies from earlier cases out of the way.
    Scene s;
    Frame f;
    write_png_ids(s.side("hero.object-id.png"), f.w, f.h, f.ids);
    write_text(s.side("hero.object-id.json"), legend_json("object", {{"5", "lamp"}, {"9", "table"}}));
    f.spots = {c.spot};
    f.mask = c.mask;
    f.threshold = c.threshold;
    auto r = attribute(s.place(), f.measured());
    ASSERT_TRUE(r) << c.what << ": " << r.error().to_string();
    // at() throws instead of reading past the end if a record is missing.
    const HotspotAttribution& h = r->at(0).hotspots.at(0);
    EXPECT_EQ(h.measured_hot_pixels, c.hot) << c.what;
    std::vector<uint32_t> ids;
    for (const auto& contribution : h.contributions) ids.push_back(contribution.id);
    EXPECT_EQ(ids, c.ids) << c.what;
  }
}

TEST(Attribute, ThresholdZeroCountsOnlyPositiveValues) {
  Scene s;
  Frame f;
  // Only pixels 0 and 1 lie in the hotspot: exactly 0.0 stays cold at threshold 0, while the
  // smallest positive float is hot, so the comparison stays strict at zero.
  f.map = {0.0f, std::nextafter(0.0f, 1.0f), 0, 0, 0, 0, 0, 0};
  f.threshold = 0.0f;
  f.spots = {spot(0, 0, 2, 1)};
  write_png_ids(s.side("hero.object-id.png"), f.w, f.h, f.ids);
  write_text(s.side("hero.object-id.json"), legend_json("object", {{"5", "lamp"}}));
  auto r = attribute(s.place(), f.measured());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->at(0).hotspots.at(0).measured_hot_pixels, 1u);
}

TEST(Attribute, EqualSharesOrderByIdAndZeroCanBeNamed) {
  Scene s;
  Frame f;
  // Three pixels of 0.5 give equal shares of 1/3, so ties are broken by ascending ID: 0, 3, 9.
  f.map = {0.5f, 0.5f, 0.5f, 0, 0, 0, 0, 0};
  f.ids = {9, 0, 3, 0, 0, 0, 0, 0};
  f.spots = {spot(0, 0, 3, 1), spot(3, 1, 1, 1)};
  write_png_ids(s.side("hero.object-id.png"), f.w, f.h, f.ids);
  // When the legend names ID 0, that name replaces "<unlabeled>".
  write_text(s.side("hero.object-id.json"), legend_json("object", {{"0", "background"}, {"3", "c"}, {"9", "n"}}));
  auto r = attribute(s.place(), f.measured());
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& spots = r->at(0).hotspots;
  ASSERT_EQ(spots.size(), 2u);
  ASSERT_EQ(spots[0].contributions.size(), 3u);
  EXPECT_EQ(spots[0].contributions[0].id, 0u);
  EXPECT_EQ(spots[0].contributions[0].name, "background");
  EXPECT_EQ(spots[0].contributions[1].id, 3u);
  EXPECT_EQ(spots[0].contributions[2].id, 9u);
  // A hotspot without hot pixels still gets its record.
  EXPECT_EQ(spots[1], (HotspotAttribution{2, 0, {}}));
}

TEST(Attribute, UnnamedIdFailsOnlyUnderHotPixels) {
  Frame f;
  f.ids = {5, 5, 0, 9, 5, 9, 0, 9};
  for (const bool hot : {true, false}) {
    Scene s;
    write_png_ids(s.side("hero.object-id.png"), f.w, f.h, f.ids);
    write_text(s.side("hero.object-id.json"), legend_json("object", {{"5", "lamp"}}));  // 9 unnamed
    // Copied per pass so the map edit below does not carry into the next pass.
    Frame g = f;
    // In the hot pass the hotspot holds pixel 3 (0.6, ID 9); in the other it holds pixels 0 and 1,
    // both ID 5.
    g.spots = {hot ? spot(3, 0, 1, 1) : spot(0, 0, 2, 1)};
    if (!hot) g.map[7] = 0.9f;  // hot 9 outside the hotspot
    auto r = attribute(s.place(), g.measured());
    if (hot) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(),
                "invalid configuration: ID 9 in " + s.side("hero.object-id.png").string() + " has no legend name");
    } else {
      // ID 9 (index 7, now 0.9) and unnamed ID 0 (index 6, 0.7) are hot outside the hotspot and do
      // not fail the call, so names are checked only for pixels counted in a hotspot.
      EXPECT_TRUE(r) << r.error().to_string();
    }
  }
}

TEST(Attribute, KindsAreIndependentAndOrdered) {
  Scene s;
  Frame f;
  f.spots = {spot(0, 0, 1, 1)};
  // Every red value is 4.0, so every pixel is material 4; the hotspot's one pixel (0.9) gives a
  // share of exactly 1.0.
  write_exr_red(s.side("hero.material-id.exr"), f.w, f.h, std::vector<float>(8, 4.0f));
  write_text(s.side("hero.material-id.json"), legend_json("material", {{"4", "steel"}}));
  auto only_material = attribute(s.place(), f.measured());
  ASSERT_TRUE(only_material) << only_material.error().to_string();
  ASSERT_EQ(only_material->size(), 1u);
  EXPECT_EQ(only_material->at(0).kind, "material");
  EXPECT_EQ(only_material->at(0).image_path, "images/hero.png.d/material-id.exr");
  EXPECT_EQ(only_material->at(0).hotspots.at(0).contributions,
            (std::vector<IdContribution>{{4, "steel", 1.0, 1}}));

  write_png_ids(s.side("hero.object-id.png"), f.w, f.h, f.ids);
  write_text(s.side("hero.object-id.json"), legend_json("object", {{"5", "lamp"}, {"9", "t"}}));
  auto both = attribute(s.place(), f.measured());
  ASSERT_TRUE(both) << both.error().to_string();
  ASSERT_EQ(both->size(), 2u);
  // Records come out object first, then material, whatever order the sidecars were written in.
  EXPECT_EQ(both->at(0).kind, "object");
  EXPECT_EQ(both->at(1).kind, "material");
}

TEST(Attribute, IncompleteOrDoubledSidecarsFailTheCall) {
  // Each kind needs exactly one image (PNG or EXR) and one legend; a missing part or two images
  // for the same kind fails the whole call.
  const struct {
    const char* what;
    bool png, exr, legend;
  } cases[] = {
      {"legend without image", false, false, true},
      {"image without legend", true, false, false},
      {"both images", true, true, true},
  };
  for (const auto& c : cases) {
    Scene s;
    Frame f;
    if (c.png) write_png_ids(s.side("hero.object-id.png"), f.w, f.h, f.ids);
    if (c.exr) write_exr_red(s.side("hero.object-id.exr"), f.w, f.h, std::vector<float>(8, 1.0f));
    if (c.legend) write_text(s.side("hero.object-id.json"), legend_json("object", {{"5", "a"}, {"9", "b"}}));
    // A complete material kind does not rescue the call.
    write_png_ids(s.side("hero.material-id.png"), f.w, f.h, f.ids);
    write_text(s.side("hero.material-id.json"), legend_json("material", {{"5", "a"}, {"9", "b"}}));
    auto r = attribute(s.place(), f.measured());
    ASSERT_FALSE(r) << c.what;
    // The message names the kind at fault and the capture whose directory was searched.
    EXPECT_EQ(r.error().to_string(), "invalid configuration: object ID sidecar needs exactly one PNG or EXR image and "
                                     "one JSON legend next to " + s.capture.string())
        << c.what;
  }
}

TEST(Attribute, SidecarsWithoutHotspotsAreStillCheckedAndCopied) {
  Scene s;
  Frame f;
  write_png_ids(s.side("hero.object-id.png"), f.w, f.h, f.ids);
  // A legend with no IDs is accepted when no hotspot needs a name.
  write_text(s.side("hero.object-id.json"), legend_json("object", {}));
  auto r = attribute(s.place(), f.measured());
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_TRUE(r->at(0).hotspots.empty());
  EXPECT_TRUE(fs::is_regular_file(s.out / "images/hero.png.d/object-id.png"));

  // A legend fault fails the call even without hotspots.
  write_text(s.side("hero.object-id.json"), legend_json("object", {{"x", "bad"}}));
  auto bad = attribute(s.place(), f.measured());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "invalid configuration: invalid ID \"x\" in " + s.side("hero.object-id.json").string());

  // So does an ID image of other dimensions.
  write_text(s.side("hero.object-id.json"), legend_json("object", {}));
  // Dimensions are checked against the measured 4x2 frame even when no pixel is examined.
  write_png_ids(s.side("hero.object-id.png"), 2, 2, {0, 0, 0, 0});
  auto dims = attribute(s.place(), f.measured());
  ASSERT_FALSE(dims);
  EXPECT_TRUE(dims.error().to_string().ends_with("has dimensions 2x2, expected 4x2"));
}

TEST(Attribute, ExistingCopiesAreReplacedAndLinksRefused) {
  Scene s;
  Frame f;
  write_png_ids(s.side("hero.object-id.png"), f.w, f.h, f.ids);
  write_text(s.side("hero.object-id.json"), legend_json("object", {{"5", "a"}, {"9", "b"}}));
  const fs::path image_copy = s.out / "images/hero.png.d/object-id.png";
  const fs::path legend_copy = s.out / "images/hero.png.d/object-id.json";
  // Stale files at the copy paths are overwritten with the source bytes, not kept or merged.
  write_text(image_copy, "stale");
  write_text(legend_copy, "stale");
  auto r = attribute(s.place(), f.measured());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(read_text(image_copy), read_text(s.side("hero.object-id.png")));
  EXPECT_EQ(read_text(legend_copy), read_text(s.side("hero.object-id.json")));

  fs::remove(legend_copy);
  write_text(s.dir / "elsewhere.json", "keep");
  // A symlink at a copy destination is refused with the same message as a symlinked source, and
  // its target is left unchanged.
  fs::create_symlink(s.dir / "elsewhere.json", legend_copy);
  auto linked = attribute(s.place(), f.measured());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().to_string(), "invalid configuration: ID sidecar is a symlink: " + legend_copy.string());
  EXPECT_EQ(read_text(s.dir / "elsewhere.json"), "keep");
}

// ---- records ---------------------------------------------------------------------------

TEST(Records, WrittenWithEveryKeyAndReadBackExactly) {
  // Fields in aggregate order: kind, image digest, legend digest, image path, legend path,
  // hotspots; the JSON keys follow the same order.
  Attribution a{"object", std::string(64, 'a'), std::string(64, 'b'), "images/x.d/object-id.png",
                "images/x.d/object-id.json",
                {{1, 3, {{5, "lamp", 0.1 + 0.2, 2}, {0, "<unlabeled>", 1.0 / 3.0, 1}}}, {2, 0, {}}}};
  const std::string text = json::to_compact(a);
  // 0.1 + 0.2 is written as 0.30000000000000004, the shortest text that reads back to the same
  // double, which lets the exact equality after reading hold.
  EXPECT_EQ(text,
            "{\"kind\":\"object\",\"image_sha256\":\"" + std::string(64, 'a') + "\",\"legend_sha256\":\"" +
                std::string(64, 'b') +
                "\",\"image_path\":\"images/x.d/object-id.png\",\"legend_path\":\"images/x.d/object-id.json\","
                "\"hotspots\":[{\"hotspot\":1,\"measured_hot_pixels\":3,\"contributions\":[{\"id\":5,\"name\":\"lamp\","
                "\"error_share\":0.30000000000000004,\"pixels\":2},{\"id\":0,\"name\":\"<unlabeled>\",\"error_share\":"
                "0.3333333333333333,\"pixels\":1}]},{\"hotspot\":2,\"measured_hot_pixels\":0,\"contributions\":[]}]}");
  auto back = json::from_text<Attribution>(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, a);
  // The value route must agree with the text route.
  auto from_value = json::from_value<Attribution>(json::to_value(a));
  ASSERT_TRUE(from_value) << from_value.error().to_string();
  EXPECT_EQ(*from_value, a);
}

TEST(Records, ReadingRules) {
  // Array form: id, name, error_share, pixels.
  auto positional = json::from_text<IdContribution>(R"([7,"lamp",0.25,12])");
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_EQ(*positional, (IdContribution{7, "lamp", 0.25, 12}));
  // An integer share is accepted and read as a double.
  auto integer_share = json::from_text<IdContribution>(R"({"id":1,"name":"a","error_share":1,"pixels":2})");
  ASSERT_TRUE(integer_share) << integer_share.error().to_string();
  EXPECT_EQ(integer_share->error_share, 1.0);
  // Unknown fields are ignored in records, unlike legends, where "extra" is refused.
  auto extra = json::from_text<HotspotAttribution>(R"({"hotspot":1,"measured_hot_pixels":0,"contributions":[],"note":"x"})");
  ASSERT_TRUE(extra) << extra.error().to_string();
  EXPECT_EQ(*extra, (HotspotAttribution{1, 0, {}}));

  // Each refusal as a substring of the reader's message.
  const auto refuses = [](auto result, std::string_view message, std::string_view text) {
    ASSERT_FALSE(result) << text;
    EXPECT_NE(result.error().to_string().find(message), std::string::npos) << result.error().to_string();
  };
  refuses(json::from_text<HotspotAttribution>(R"({"hotspot":1,"measured_hot_pixels":0})"),
          "missing field `contributions`", "no contributions");
  // Null share, negative ID, ID past 32 bits, duplicate field, a three-element array and a
  // non-object are each refused, with the reader's message checked by substring.
  const std::pair<const char*, const char*> contributions[] = {
      {R"({"id":1,"name":"a","error_share":null,"pixels":2})", "invalid type: null"},
      {R"({"id":-1,"name":"a","error_share":0.5,"pixels":2})", "invalid value"},
      {R"({"id":4294967296,"name":"a","error_share":0.5,"pixels":2})", "invalid value"},
      {R"({"id":1,"id":1,"name":"a","error_share":0.5,"pixels":2})", "duplicate field `id`"},
      {R"([7,"lamp",0.25])", "invalid length 3"},
      {R"("x")", "expected struct IdContribution"},
  };
  for (const auto& [text, message] : contributions) refuses(json::from_text<IdContribution>(text), message, text);
  // A bare number is refused, and the message names the expected struct.
  auto not_attribution = json::from_text<Attribution>("3");
  ASSERT_FALSE(not_attribution);
  EXPECT_NE(not_attribution.error().to_string().find("struct Attribution"), std::string::npos);
}

}  // namespace
}  // namespace quorvex::object_ids

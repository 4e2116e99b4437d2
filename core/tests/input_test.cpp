// Bounded media input: file reads, directory listings, digests, raster
// decoding with its refusals, document requests and the output budget.
#include "general/input.hpp"

#include <functional>

#include <gtest/gtest.h>
#include "threads.hpp"
#include <turbojpeg.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include "alloc_probe.hpp"
#include "support/files.hpp"
#include "general/documents/documents.hpp"
#include "general/documents/worker.hpp"
#include "image/codec.hpp"

namespace {

using namespace quorvex;
namespace fs = std::filesystem;
namespace input = general::input;
using InputFiles = quorvex::testing::TempDirTest;

const std::string kPrefix = "invalid configuration: ";

std::vector<uint8_t> png_of(image::Image img) { return *image::encode_png(img); }

image::Image rgb_image(uint32_t w, uint32_t h) { return image::Image::blank(image::ColorType::Rgb8, w, h); }

// ---- bytes ----

TEST_F(InputFiles, BytesReadsUpToTheLimit) {
  // The byte limit is inclusive: a 100-byte file passes at 100 and fails at 99, UINT64_MAX is
  // accepted as a limit, and an empty file passes at a limit of 0.
  const auto p = write("f.bin", std::string(100, 'x'));
  const auto exact = input::bytes(p, 100);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 100u);
  const auto over = input::bytes(p, 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), kPrefix + "input exceeds byte limit");
  EXPECT_TRUE(input::bytes(p, UINT64_MAX));
  EXPECT_TRUE(input::bytes(write("empty", ""), 0));
}

// A symlink to a regular file is followed here and yields the target's 3 bytes. input::files, by
// contrast, refuses every symlink.
TEST_F(InputFiles, BytesFileKinds) {
  const auto target = write("real.png", "abc");
  fs::create_symlink(target, dir / "link.png");
  const auto linked = input::bytes(dir / "link.png", 10);
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->size(), 3u);

  // A directory, a FIFO and /dev/zero all fail the regular-file check with the same configuration
  // message. A missing path instead reports the system error text without kPrefix.
  const auto d = input::bytes(dir, 10);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().to_string(), kPrefix + "input must be a regular file");

  const auto missing = input::bytes(dir / "nope", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "opening image input: No such file or directory");

  // A FIFO with no writer is refused at once instead of blocking the reader.
  const fs::path fifo = dir / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The read runs on its own thread so that a blocking open only makes the 10-second wait fail
  // rather than hang the test at once.
  auto pending = std::async(std::launch::async, [&] { return input::bytes(fifo, 10); });
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "reading a FIFO blocked";
  const auto f = pending.get();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().to_string(), kPrefix + "input must be a regular file");

  // /dev/zero is a character device that never ends, so only the file-kind check keeps the byte
  // limit from being the sole stop.
  const auto dev = input::bytes("/dev/zero", 10);
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().to_string(), kPrefix + "input must be a regular file");

  // A NUL would end the path early at the system call: "real.png\0x" must
  // not read real.png.
  const auto nul = input::bytes(fs::path(target.native() + std::string("\0x", 2)), 10);
  ASSERT_FALSE(nul);
  // The embedded NUL reaches the open call and comes back as EINVAL, reported with the system
  // message rather than kPrefix.
  EXPECT_EQ(nul.error().to_string(), "opening image input: Invalid argument");
}

// ---- files ----

TEST_F(InputFiles, FilesListsImagesSortedByComponents) {
  // Only names whose extension is png, jpg, jpeg, svg or pdf, in any letter case, are listed. The
  // names c.gif, d.png.bak, noext and .png, which has nothing before its dot, are all left out.
  for (const char* name : {"A.PNG", "b.JpEg", "c.gif", ".png", "d.png.bak", "e.svg", "f.pdf", "noext",
                           "d/a.png", "d/a/b.png", "z/y/x.jpg"})
    write(name, "x");
  const auto r = input::files(dir, 100);
  ASSERT_TRUE(r) << r.error().to_string();
  std::vector<std::string> rel;
  for (const auto& p : *r) rel.push_back(p.lexically_relative(dir).string());
  // The sort compares path components, not whole strings. For d/a/b.png against d/a.png, the
  // second components are "a" and "a.png", and "a" is shorter, so the nested file comes first. A
  // plain string compare would put '.' (0x2E) before '/' (0x2F) and reverse them.
  const std::vector<std::string> want = {"A.PNG", "b.JpEg", "d/a/b.png", "d/a.png", "e.svg", "f.pdf", "z/y/x.jpg"};
  EXPECT_EQ(rel, want);
  // Each returned path still begins with the root directory, so callers get full paths rather than
  // relative ones.
  for (const auto& p : *r) EXPECT_EQ(p.parent_path().string().rfind(dir.string(), 0), 0u);
}

TEST_F(InputFiles, FilesRefusals) {
  const auto empty = input::files(dir, 10);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  write("one.png", "x");
  // A limit of 0 allows 4 * 0 + 1 visits: the root only, so the walk stops at the image.
  const auto zero = input::files(dir, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(), kPrefix + "directory traversal limit exceeded");
  // With two images and a limit of 1, the walk has 4 * 1 + 1 = 5 visits for the root and two
  // entries, so the image count trips first.
  write("two.jpg", "x");
  const auto one = input::files(dir, 1);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().to_string(), kPrefix + "image count limit exceeded");
  fs::remove(dir / "two.jpg");

  // A regular file given as the root is refused before any walk.
  const auto not_dir = input::files(dir / "one.png", 10);
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().to_string(), kPrefix + "input must be a directory");

  // The root itself being a directory symlink is refused too, not only links met during the walk.
  // The link is removed before the assertions so that a failure does not leave it behind.
  fs::create_directory_symlink(dir, dir.parent_path() / (dir.filename().string() + "-link"));
  const fs::path root_link = dir.parent_path() / (dir.filename().string() + "-link");
  const auto via_link = input::files(root_link, 10);
  fs::remove(root_link);
  ASSERT_FALSE(via_link);
  EXPECT_EQ(via_link.error().to_string(), kPrefix + "symlinks are not followed");

  // A symlink inside the tree is refused even though it points at an image in the same tree.
  fs::create_symlink(dir / "one.png", dir / "two.png");
  const auto inner_link = input::files(dir, 10);
  ASSERT_FALSE(inner_link);
  EXPECT_EQ(inner_link.error().to_string(), kPrefix + "symlinks are not followed");
}

TEST_F(InputFiles, FilesCountAndTraversalLimits) {
  for (int i = 0; i < 5; ++i) write("img" + std::to_string(i) + ".png", "x");
  const auto r = input::files(dir, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), kPrefix + "image count limit exceeded");
  // A limit equal to the image count passes, so the count limit is inclusive.
  EXPECT_TRUE(input::files(dir, 5));

  // Many entries that are not images: the walk stops after 4 * limit + 1 visits.
  for (int i = 0; i < 10; ++i) write("other" + std::to_string(i) + ".txt", "x");
  // Five images and ten other files under a limit of 2 can trip either limit first, depending on
  // the order the walk meets entries, so both messages are accepted.
  const auto walk = input::files(dir, 2);
  ASSERT_FALSE(walk);
  const std::string msg = walk.error().to_string();
  EXPECT_TRUE(msg == kPrefix + "directory traversal limit exceeded" || msg == kPrefix + "image count limit exceeded")
      << msg;
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (int i = 0; i < 9; ++i) write("other" + std::to_string(i) + ".txt", "x");
  const auto only_others = input::files(dir, 2);  // root + 9 entries > 8 visits
  ASSERT_FALSE(only_others);
  EXPECT_EQ(only_others.error().to_string(), kPrefix + "directory traversal limit exceeded");
  // With a limit of 3 the walk may make 4 * 3 + 1 = 13 visits, and the root plus nine files is 10.
  EXPECT_TRUE(input::files(dir, 3));  // 10 entries <= 12
}

TEST_F(InputFiles, FilesPathLengthAndWalkErrors) {
  // A directory path just under 4096 bytes holding a file whose full path is longer.
  fs::path deep = dir / "p";
  while (deep.string().size() < 3800) deep /= std::string(200, 'd');
  // The file is created with openat relative to the deep directory, so no call needs the over-long
  // full path.
  fs::create_directories(deep);
  const int dfd = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dfd, 0);
  const std::string name = std::string(250, 'n') + ".png";
  const int fd = ::openat(dfd, name.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ::close(dfd);
  ASSERT_GT((deep / name).string().size(), 4096u);
  const auto r = input::files(dir, 10);
  ASSERT_FALSE(r);
  // The walk refuses the path by length, rather than failing later in a system call.
  EXPECT_EQ(r.error().to_string(), kPrefix + "path length limit exceeded");
  fs::remove_all(dir / "p");
  // Root ignores directory permissions, so the unreadable-directory case only runs as another
  // user.
  if (::geteuid() != 0) {
    fs::create_directory(dir / "locked");
    write("locked/x.png", "x");
    fs::permissions(dir / "locked", fs::perms::none);
    const auto r = input::files(dir, 10);
    ASSERT_FALSE(r);
    // Only the prefix is checked, because the rest of the message carries the system error text.
    EXPECT_TRUE(r.error().to_string().starts_with(kPrefix + "directory traversal: ")) << r.error().to_string();
  }
}

// ---- decode ----

TEST(Decode, DocumentsAndHdrAreRefused) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  // This input is 4096 bytes long. The "\xa9<svg>" that follows completes the character and places
  // the tag past the window, so no document is detected and decoding falls through to the raster
  // path.
  const std::string utf8_cut = std::string(4095, ' ') + "\xc3";  // window ends inside a two-byte character
  const Case cases[] = {
      {"pdf", "%PDF-1.7 ...", "feature_unavailable: requires feature documents"},
      {"svg tag alone", "<svg", "feature_unavailable: requires feature documents"},
      {"svg inside text", "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>",
       "feature_unavailable: requires feature documents"},
      {"svg after a cut character", utf8_cut + "\xa9<svg>", kPrefix + "raster decode: "},
      {"radiance", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 1\n\x01\x01\x01\x80",
       kPrefix + "general-image tools require SDR input; use HDR-FLIP for HDR"},
      {"openexr", std::string("\x76\x2f\x31\x01\x02\x00\x00\x00", 8),
       kPrefix + "general-image tools require SDR input; use HDR-FLIP for HDR"},
      {"garbage", "hello", kPrefix + "raster decode: the image format could not be determined"},
      {"empty", "", kPrefix + "raster decode: the image format could not be determined"},
  };
  for (const auto& c : cases) {
    const auto r = input::decode(std::span(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().to_string().starts_with(c.message)) << c.name << ": " << r.error().to_string();
  }
  // A %PDF- input one byte over kDocumentByteLimit gets the document limit error, not the
  // feature_unavailable refusal that small PDFs get.
  std::vector<uint8_t> big(input::kDocumentByteLimit + 1, ' ');
  std::memcpy(big.data(), "%PDF-", 5);
  const auto r = input::decode(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "document_encoded_limit: document operation refused");
}

TEST(Decode, PixelAndDepthLimits) {
  // 4096 x 4096 is 16,777,216 pixels and is accepted, while one more row is refused. The pixel
  // limit therefore lies between those two counts.
  const auto ok = input::decode(png_of(rgb_image(4096, 4096)));
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->width, 4096u);

  const auto tall = input::decode(png_of(rgb_image(4096, 4097)));
  ASSERT_FALSE(tall);
  EXPECT_EQ(tall.error().to_string(), kPrefix + "empty raster or pixel limit exceeded");

  alloc_probe::reset();
  // The image 16385 x 1 is only 16,385 pixels, yet it is refused inside the raster decoder, so
  // width is bounded on its own apart from the pixel count.
  const auto wide = input::decode(png_of(rgb_image(16385, 1)));
  ASSERT_FALSE(wide);
  EXPECT_TRUE(wide.error().to_string().starts_with(kPrefix + "raster decode: ")) << wide.error().to_string();

  // 16-bit samples are refused after decoding with a message pointing to native-depth comparison.
  const auto deep = input::decode(png_of(image::Image::blank(image::ColorType::Rgb16, 2, 2)));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().to_string(),
            kPrefix + "general-image tools require 8-bit input; native-depth comparison remains available");
}

TEST(Decode, LargeProgressiveJpegFitsTheDecoderBudget) {
  // 4096 x 4096 at 4:4:4: 48 MiB of pixels plus about 96 MiB of coefficients
  // that libjpeg holds while decoding a progressive file.
  tjhandle tj = tjInitCompress();
  std::vector<uint8_t> px(size_t(4096) * 4096 * 3);
  // The varying pattern keeps the progressive file from compressing to a trivial size. This
  // matters because the test is about decoder memory.
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 13 / 7);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  ASSERT_EQ(tjCompress2(tj, px.data(), 4096, 0, 4096, TJPF_RGB, &buf, &size, TJSAMP_444, 80, TJFLAG_PROGRESSIVE), 0);
  const auto r = input::decode(std::span<const uint8_t>(buf, size));
  tjFree(buf);
  tjDestroy(tj);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->width, 4096u);
}

TEST(Decode, HugeHeaderIsRefusedWithoutAllocating) {
  // Signature and an IHDR claiming 100000 x 100000 (CRC not checked before the size).
  std::vector<uint8_t> v = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                            0, 1, 0x86, 0xa0, 0, 1, 0x86, 0xa0, 8, 6, 0, 0, 0, 0, 0, 0, 0};
  alloc_probe::reset();
  const auto r = input::decode(v);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with(kPrefix + "raster decode: image dimensions 100000x100000"))
      << r.error().to_string();
  // The refusal comes from the header alone: no allocation reaches 1 MiB, far below the 100000 x
  // 100000 x 4 bytes a decode would need.
  EXPECT_LT(alloc_probe::largest.load(), size_t(1) << 20);
}

TEST(Decode, ColourTypesBecomeRgba) {
  image::Image grey = image::Image::blank(image::ColorType::L8, 2, 1);
  grey.as<uint8_t>() = {9, 200};
  const auto g = input::decode(png_of(grey));
  ASSERT_TRUE(g);
  // Grey samples are copied into R, G and B with opaque alpha. For example, 9 becomes 9, 9, 9,
  // 255.
  EXPECT_EQ(g->data, (std::vector<uint8_t>{9, 9, 9, 255, 200, 200, 200, 255}));
  image::Image rgba = image::Image::blank(image::ColorType::Rgba8, 1, 1);
  rgba.as<uint8_t>() = {1, 2, 3, 4};
  EXPECT_EQ(input::decode(png_of(rgba))->data, (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(Decode, JpegsGiveThePixelsOfTheirSamplesMadeRgba) {
  // Colour files are decoded straight to RGBA, grey and CMYK ones through
  // their native samples: either way the pixels of `to_rgba8` of the plain decode.
  // Tall one-scan colour files are decoded in bands of rows side by side
  // (here on a pool of five), each band's decoder skipping the rows above;
  // a cut file is refused with the same text either way.
  struct Case {
    int width, height, format, subsampling, flags;
    size_t cut = 0;
  };
  // The cases over a thousand rows tall are the ones that can be split into bands. They cover
  // every chroma subsampling, a progressive file that must not be banded, grey, CMYK and a file
  // cut at 40,000 bytes.
  const Case cases[] = {{333, 171, TJPF_RGB, TJSAMP_420, 0},
                        {64, 64, TJPF_RGB, TJSAMP_444, 0},
                        {97, 45, TJPF_RGB, TJSAMP_422, TJFLAG_PROGRESSIVE},
                        {1, 1, TJPF_RGB, TJSAMP_420, 0},
                        {75, 31, TJPF_GRAY, TJSAMP_GRAY, 0},
                        {40, 23, TJPF_CMYK, TJSAMP_444, 0},
                        {641, 1037, TJPF_RGB, TJSAMP_420, 0},
                        {333, 1500, TJPF_RGB, TJSAMP_422, 0},
                        {200, 1283, TJPF_RGB, TJSAMP_440, 0},
                        {157, 1301, TJPF_RGB, TJSAMP_411, 0},
                        {120, 1111, TJPF_RGB, TJSAMP_444, 0},
                        {300, 1400, TJPF_RGB, TJSAMP_420, TJFLAG_PROGRESSIVE},
                        {600, 1200, TJPF_RGB, TJSAMP_420, 0, 40000}};
  ::quorvex::threads::Cap pool{int(5)};
  for (const Case& c : cases) {
    const size_t channels = size_t(tjPixelSize[c.format]);
    std::vector<uint8_t> px(size_t(c.width) * size_t(c.height) * channels);
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i * 37 + i / 101 * 11) % 251);
    tjhandle tj = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(tjCompress2(tj, px.data(), c.width, 0, c.height, c.format, &buf, &size, c.subsampling, 85, c.flags), 0);
    // A cut of 0 keeps the whole file. Otherwise the file is cut to min(cut, size).
    const std::vector<uint8_t> bytes(buf, buf + (c.cut != 0 ? std::min<size_t>(c.cut, size) : size));
    tjFree(buf);
    tjDestroy(tj);
    // The plain libjpeg decode with default limits is the reference: its pixels, or its error
    // text, are what input::decode must match.
    const auto plain = image::decode_jpeg(bytes, image::Limits{});
    if (c.cut != 0) {
      ASSERT_FALSE(plain);
      const auto banded = std::invoke([&] { return input::decode(bytes); });
      ASSERT_FALSE(banded);
      // A failed banded decode must report exactly the plain decoder's message after the
      // configuration and raster decode prefixes.
      EXPECT_EQ(banded.error().to_string(), "invalid configuration: raster decode: " + plain.error());
      ::quorvex::threads::Cap one{1};
      const auto single = input::decode(bytes);
      ASSERT_FALSE(single);
      EXPECT_EQ(single.error().to_string(), banded.error().to_string());
      continue;
    }
    ASSERT_TRUE(plain) << plain.error();
    const auto r = std::invoke([&] { return input::decode(bytes); });
    ASSERT_TRUE(r) << r.error().to_string();
    // The printed size and format identify which case differs when the pixels do not match.
    EXPECT_EQ(*r, image::to_rgba8(*plain)) << c.width << "x" << c.height << " format " << c.format;
    // One thread allowed: one decoder over all rows.
    ::quorvex::threads::Cap one{1};
    // Decoding under a one-thread cap must give the same pixels as the banded decode above.
    EXPECT_EQ(*input::decode(bytes), *r);
  }
}

TEST_F(InputFiles, LoadReadsAndDecodes) {
  const auto p = write("x.png", png_of(rgb_image(3, 2)));
  const auto r = input::load(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->width, 3u);
  // 3 x 2 pixels at four bytes each give 24 bytes, so load returns RGBA like decode.
  EXPECT_EQ(r->data.size(), 24u);
  EXPECT_FALSE(input::load(dir));
}

// ---- sha256 ----

TEST_F(InputFiles, Sha256StreamsUnderALimit) {
  const auto abc = write("abc", "abc");
  EXPECT_EQ(*input::sha256(abc, 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // As with bytes, the digest limit is inclusive: 3 bytes pass at 3, 2 refuses, and 200,000 passes
  // exactly at its limit.
  const auto over = input::sha256(abc, 2);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), kPrefix + "digest input exceeds byte limit");
  const auto big = write("big", std::string(200000, 'q'));
  EXPECT_TRUE(input::sha256(big, 200000));
  EXPECT_FALSE(input::sha256(big, 199999));
  EXPECT_EQ(*input::sha256(write("empty", ""), 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const auto missing = input::sha256(dir / "missing", 10);
  ASSERT_FALSE(missing);
  // The error texts here name the digest input, which tells them apart from the failures of
  // input::bytes.
  EXPECT_EQ(missing.error().to_string(), "opening bounded digest input: No such file or directory");
  const auto d = input::sha256(dir, 10);
  ASSERT_FALSE(d);
  // A directory opens but cannot be read, so it fails while hashing rather than while opening.
  EXPECT_TRUE(d.error().to_string().starts_with("hashing bounded input: ")) << d.error().to_string();
  const auto nul = input::sha256(fs::path(abc.native() + std::string("\0x", 2)), 10);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().to_string(), "opening bounded digest input: Invalid argument");
}

// ---- documents ----

TEST(Documents, PageRequests) {
  const std::string pdf = "%PDF-1.4";
  const std::string svg = "<svg></svg>";
  struct Case {
    const char* name;
    const std::string& bytes;
    uint64_t page;
    double dpi;
    std::string message;
  };
  const std::string unavailable = "feature_unavailable: requires feature documents";
  const std::string invalid = kPrefix + "invalid document byte/DPI/page request";
  const std::string plain = "just text";
  // Pages 0 to 499 and 36 to 600 DPI are allowed, and NaN is refused. An SVG has only page 0.
  // Requests that pass these checks still fail here with feature_unavailable.
  const Case cases[] = {
      {"pdf last page, lowest dpi", pdf, 499, 36.0, unavailable},
      {"pdf highest dpi", pdf, 0, 600.0, unavailable},
      {"page 500", pdf, 500, 96.0, invalid},
      {"35 dpi", pdf, 0, 35.0, invalid},
      {"601 dpi", pdf, 0, 601.0, invalid},
      {"NaN dpi", pdf, 0, std::nan(""), invalid},
      {"svg page 0", svg, 0, 96.0, unavailable},
      {"svg page 1", svg, 1, 96.0, invalid},
      {"not a document", plain, 0, 96.0, kPrefix + "not a supported document"},
  };
  for (const auto& c : cases) {
    const auto e = general::documents::page(std::span(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()),
                                            c.page, c.dpi);
    EXPECT_EQ(e.to_string(), c.message) << c.name;
  }
}

TEST(Documents, OutputBudget) {
  namespace worker = general::documents::worker;
  EXPECT_FALSE(worker::budget());
  // With no budget set, even a charge of UINT64_MAX succeeds.
  EXPECT_TRUE(worker::charge_output(UINT64_MAX));  // absent budget: every charge succeeds
  worker::set_budget(10);
  EXPECT_TRUE(worker::charge_output(4));
  EXPECT_EQ(worker::budget(), 6u);
  // A refused charge takes nothing: the remaining 6 is unchanged, and a charge of exactly 6 then
  // brings it to 0.
  const auto refused = worker::charge_output(7);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "document_output_byte_limit: document operation refused");
  EXPECT_EQ(worker::budget(), 6u);
  EXPECT_TRUE(worker::charge_output(6));
  EXPECT_EQ(worker::budget(), 0u);
  // Another thread has its own, absent budget.
  std::async(std::launch::async, [] { EXPECT_FALSE(worker::budget()); }).get();
  // The budget is reset on this thread so that later tests on the same thread start with none.
  worker::set_budget(std::nullopt);
}

}  // namespace

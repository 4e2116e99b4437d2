// The media record of photograph-like images stays the same record: digests
// of whole records (timings set to zero) taken from the analyzer as it was
// before its keypoint and hash passes were made parallel, and the same
// records with the pool limited to one thread and to many.
#include <gtest/gtest.h>
#include <png.h>
#include "threads.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "general/registration.hpp"
#include "image/codec.hpp"
#include "image/parallel.hpp"
#include "localized.hpp"
#include "image/resample.hpp"
#include "media/mod.hpp"
#include "support/png.hpp"

namespace {

using namespace quorvex;

// Integer-only xorshift, so the pictures are the same on every machine.
struct Noise {
  uint64_t s;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return uint32_t(s >> 32);
  }
  // Roughly bell-shaped, -2 * spread .. 2 * spread.
  int bell(int spread) {
    int sum = 0;
    for (int i = 0; i < 4; ++i) sum += int(next() % uint32_t(spread + 1));
    return sum - 2 * spread;
  }
};

// Smooth gradients, discs, boxes and slanted strokes under sensor noise;
// with `alpha`, a soft transparent wedge.
image::RgbaImage photo(uint32_t w, uint32_t h, uint64_t seed, bool alpha = false) {
  image::RgbaImage img(w, h);
  Noise rng{seed * 0x9e3779b97f4a7c15ull + 1};
  struct Shape {
    int kind, x, y, r, c0, c1, c2;
  };
  std::vector<Shape> shapes;
  for (int i = 0; i < 24; ++i)
    shapes.push_back({int(rng.next() % 3), int(rng.next() % w), int(rng.next() % h), int(8 + rng.next() % (w / 6 + 1)),
                      int(rng.next() % 256), int(rng.next() % 256), int(rng.next() % 256)});
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      int rgb[3] = {int(40 + 150 * x / w), int(60 + 120 * y / h), int(200 - 120 * (x + y) / (w + h))};
      for (const Shape& s : shapes) {
        const int dx = int(x) - s.x, dy = int(y) - s.y;
        bool in = false;
        if (s.kind == 0) in = dx * dx + dy * dy < s.r * s.r;
        if (s.kind == 1) in = std::abs(dx) < s.r && std::abs(dy) < s.r / 2;
        if (s.kind == 2) in = std::abs(dx - dy / 2) < 3 && std::abs(dy) < s.r;
        if (in) {
          rgb[0] = (rgb[0] + 3 * s.c0) / 4;
          rgb[1] = (rgb[1] + 3 * s.c1) / 4;
          rgb[2] = (rgb[2] + 3 * s.c2) / 4;
        }
      }
      uint8_t* p = &img.data[(size_t(y) * w + x) * 4];
      for (int c = 0; c < 3; ++c) p[c] = uint8_t(std::clamp(rgb[c] + rng.bell(3), 0, 255));
      p[3] = alpha ? uint8_t(std::clamp(int(x + y) * 255 / int(w + h) * 2 - 60, 0, 255)) : 255;
    }
  return img;
}

std::string jpeg(const image::RgbaImage& img, int quality) {
  image::RgbImage rgb(img.width, img.height);
  for (size_t i = 0, n = size_t(img.width) * img.height; i < n; ++i)
    for (int c = 0; c < 3; ++c) rgb.data[3 * i + size_t(c)] = img.data[4 * i + size_t(c)];
  auto bytes = *image::encode_jpeg(rgb, quality);
  return std::string(bytes.begin(), bytes.end());
}

// The PNG files the records were taken from: written by libpng at level 1
// with the Sub filter, as the system's encoder once wrote them (the record
// covers the file's bytes, not only its pixels).
std::string png(const image::RgbaImage& img) {
  const auto bytes = quorvex::testing::libpng_write(
      {img.width, img.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, false, 1, PNG_FILTER_SUB}, img.data);
  return std::string(bytes.begin(), bytes.end());
}

struct Case {
  const char* name;
  std::string bytes;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = [] {
    std::vector<Case> c;
    c.push_back({"jpeg 4000x3000", jpeg(photo(4000, 3000, 1), 90)});
    c.push_back({"jpeg 1600x1200", jpeg(photo(1600, 1200, 2), 85)});
    c.push_back({"jpeg 900x2500", jpeg(photo(900, 2500, 3), 80)});
    c.push_back({"png 701x499 alpha", png(photo(701, 499, 4, true))});
    c.push_back({"png 120x90", png(photo(120, 90, 5))});
    return c;
  }();
  return all;
}

// The whole record with every section's time set to zero, as compact JSON.
std::string record_text(const std::string& bytes) {
  const auto analyzer = *media::Analyzer::create(media::Profile::CpuLite, {}, false);
  auto record = analyzer->analyze_bytes(bytes, media::Options{});
  EXPECT_TRUE(record) << record.error().to_string();
  if (!record) return {};
  for (media::Section* s : {&record->identity, &record->metadata, &record->quality, &record->focal, &record->text,
                            &record->fingerprints, &record->embeddings, &record->description, &record->video})
    s->timing_ms = 0;
  return json::write_compact(json::to_value(*record));
}

TEST(MediaRecord, SameRecordsAsBefore) {
  // SHA-256 of record_text for each case, in the order of cases().
  const std::vector<std::string> want = {
      "51f2a6f5366baed52ae496dca5128318b33355997147ca13633591643c56c9b8",
      "fed9b8de9859634fe7ad969f0ba9b74881d39539ea0f88f41c45634d4f94638e",
      "4b53c101547fa1714cb1c426929662fe4a2e4e216d918dc7d49324aedc6791b6",
      "883efdb03c42467e021ca8cc96ad0c9fa49f443f8aa15a7054d026dfa1075aa2",
      "3bea207693969d7f08243da25e92c17144469f5ac1283b0d1e4c420818ebdd2c",
  };
  for (size_t i = 0; i < cases().size(); ++i)
    EXPECT_EQ(localized::digest(record_text(cases()[i].bytes)), want[i]) << cases()[i].name;
}

TEST(MediaRecord, SameRecordOnOneThreadAndOnMany) {
  for (const Case& c : cases()) {
    std::string one, many;
    {
      ::quorvex::threads::Cap limit{1};
      one = record_text(c.bytes);
    }
    {
      ::quorvex::threads::Cap limit{int(16)};
      many = record_text(c.bytes);
    }
    EXPECT_EQ(one, many) << c.name;
    EXPECT_EQ(record_text(c.bytes), many) << c.name;
  }
}

TEST(MediaRecord, ResizeFormsAgree) {
  Noise rng{99};
  struct Size {
    uint32_t w, h, channels, tw, th;
  };
  // Odd widths leave columns after the last full vector; upscaling, one
  // channel and three, thumbnails of very many taps.
  const Size sizes[] = {{4000, 3000, 1, 1024, 768}, {1001, 777, 1, 8, 8},  {1001, 777, 1, 32, 32},
                        {333, 250, 3, 100, 61},     {37, 29, 1, 80, 70},   {1500, 9, 1, 9, 8},
                        {130, 300, 1, 40, 50},      {72, 300, 1, 20, 100}, {50, 40, 4, 64, 33},
                        // Weights in eighths: many sums end in exactly one half.
                        {4, 3, 1, 16, 12},          {8, 2, 1, 32, 8}};
  for (const Size& z : sizes) {
    std::vector<uint8_t> plane(size_t(z.w) * z.h * z.channels);
    for (auto& v : plane) v = uint8_t(rng.next());
    image::detail::use_plain_resize(true);
    const auto plain = image::resize_triangle(plane, z.w, z.h, z.channels, z.tw, z.th);
    image::detail::use_plain_resize(false);
    // Every vector form this CPU runs.
    for (auto form : {image::KernelForm::avx2, image::KernelForm::avx512}) {
      if (!image::kernel_form_available(form)) continue;
      image::detail::pin_kernel_form(form);
      EXPECT_EQ(image::resize_triangle(plane, z.w, z.h, z.channels, z.tw, z.th), plain)
          << z.w << "x" << z.h << " form " << int(form);
    }
    image::detail::pin_kernel_form(std::nullopt);
  }
  // And the whole record of the largest case with the plain form.
  image::detail::use_plain_resize(true);
  const std::string plain_record = record_text(cases()[0].bytes);
  image::detail::use_plain_resize(false);
  EXPECT_EQ(plain_record, record_text(cases()[0].bytes));
}

TEST(MediaRecord, SameRecordInEveryKernelForm) {
  // The passes compiled once per instruction form (luma, quality sums).
  for (size_t i : {size_t(1), size_t(3)}) {
    image::detail::pin_kernel_form(image::KernelForm::plain);
    const std::string plain = record_text(cases()[i].bytes);
    for (auto form : {image::KernelForm::avx2, image::KernelForm::avx512}) {
      if (!image::kernel_form_available(form)) continue;
      image::detail::pin_kernel_form(form);
      EXPECT_EQ(record_text(cases()[i].bytes), plain) << cases()[i].name << " form " << int(form);
    }
    image::detail::pin_kernel_form(std::nullopt);
  }
}

}  // namespace

/*
 * Runs a 40x20 capture with a bright 4x4 patch against its grey baseline through the whole
 * measuring path: pixel comparison, region evaluation under a PNG mask, pixel exclusions, hotspot
 * search and a report round trip. Mask paths are resolved against the run's config directory, so
 * the mask file is written into a temporary directory first. Later steps reuse the comparison and
 * the mask that evaluation returned.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <fstream>
#include "compare.hpp"
#include "config.hpp"
#include "exclusions.hpp"
#include "exclusions_audit/exclusions_audit.hpp"
#include "hotspots.hpp"
#include "image/codec.hpp"
#include "regions/regions_eval.hpp"
#include "report/report.hpp"
#include "support/files.hpp"
#include "support/images.hpp"

namespace quorvex {
namespace {
namespace fs = std::filesystem;

using quorvex::testing::grey_rgba;

TEST(Integration, EvaluateAndExclusions) {
  auto base = grey_rgba(40, 20, 100);
  auto cap = base;
  // Sets the first channel of pixels with x and y in 2..5 to 250, a patch that lies in the left
  // half, which the mask covers.
  for (uint32_t y = 2; y < 6; ++y) for (uint32_t x = 2; x < 6; ++x) { cap.data[(y*40+x)*4] = 250; }
  auto cmp = compare::compare_rgba(cap, base, compare::HdrConfig{});
  ASSERT_TRUE(cmp.has_value());
  const quorvex::testing::TempDir tmp;
  const fs::path& dir = tmp.path();
  // A 2x1 mask whose left pixel is 255 covers the left half of the image, which is why
  // masked_fraction is expected to be 0.5.
  image::Image m = image::Image::blank(image::ColorType::L8, 2, 1);
  m.as<uint8_t>() = {255, 0};
  auto png = image::encode_png(m);
  std::ofstream(dir / "left.png", std::ios::binary).write((const char*)png->data(), png->size());

  config::RunConfig cfg;
  cfg.config_dir = dir;
  cfg.mask = {regions::MaskSpec{std::nullopt, std::nullopt, "left.png"}};
  cfg.region = {regions::RegionSpec{"corner", std::nullopt, {0, 0, 0.25, 0.5}, 0.05, report::Metric::Max},
                regions::RegionSpec{"right", "*.png", {0.5, 0, 0.5, 1}, 0.05, std::nullopt}};
  cfg.hotspot_fail = 0.9;
  ASSERT_TRUE(cfg.validate().has_value()) << cfg.validate().error().to_string();
  report::Entry e = report::Entry::start("a.png", report::Metric::Mean, 0.01);
  auto ev = regions::evaluate(e, *cmp, cfg);
  ASSERT_TRUE(ev.has_value()) << ev.error().to_string();
  ASSERT_TRUE(ev->mask.has_value());
  EXPECT_EQ(e.masked_fraction, 0.5);
  ASSERT_EQ(e.regions.size(), 2u);
  EXPECT_FALSE(e.regions[0].status.has_value());  // fully masked
  EXPECT_EQ(e.regions[1].status, report::Status::Pass);
  e.value = ev->summary.mean;
  e.status = report::Status::Pass;
  // Counted over all 40*20 = 400 pixels; with the mask ignored the entry fails, because the
  // patch's error exceeds 0.5.
  auto px = exclusions::pixels(*cmp, view(ev->mask), e, cfg);
  ASSERT_TRUE(px.has_value()) << px.error().to_string();
  EXPECT_EQ(px->pixels, 400u);
  EXPECT_EQ(px->without_masks, report::Status::Fail);
  EXPECT_GT(*px->error_max, 0.5);
  e.pixel_exclusions = *px;
  // The mask hides the patch, so no hotspot is found; the same search without the mask finds at
  // least one.
  auto hs = hotspots::find_hotspots(cmp->map, view(ev->mask), 40, 20, {5, 0.01, 0.1f});
  EXPECT_TRUE(hs.empty());
  auto hs2 = hotspots::find_hotspots(cmp->map, std::nullopt, 40, 20, {5, 0.01, 0.1f});
  ASSERT_FALSE(hs2.empty());
  e.hotspots = hs2;
  report::Report r;
  r.entries = {e};
  r.exclusion_audit = exclusions::audit(r, {});
  // The round trip through the value form must keep the hotspots and pixel exclusions equal to
  // what was stored.
  auto back = report::Report::deserialize(r.to_value());
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->entries[0].hotspots, hs2);
  EXPECT_EQ(back->entries[0].pixel_exclusions, px);
  std::cout << exclusions::text(*back) << "\n";
  fs::remove_all(dir);
}
}
}

/*
 * Pins the display text of every error kind: a table pairs each quorvex::Error factory with the
 * exact string to_string must give, and the arguments show how they are spliced into fixed
 * templates. A second case checks that an errno-based IO error reads its context, a colon and the
 * OS message, and reports Kind::Io.
 */
#include "error.hpp"

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

using quorvex::Error;

TEST(ErrorDisplay, EveryKindReadsItsFixedForm) {
  struct Case {
    Error e;
    std::string text;
  };
  // Argument order is fixed by these strings: dimensions_differ(640, 480, 320, 240) reads as
  // capture 640x480 and baseline 320x240, so the first pair is the capture's, while
  // hdr_ldr_mismatch(true, false) names the baseline first. Any change of wording or punctuation
  // fails here.
  const Case cases[] = {
      {Error::approval_content_mismatch(), "approval_content_mismatch: baseline changed before measurement"},
      {Error::operation_refused("document_output_byte_limit"), "document_output_byte_limit: document operation refused"},
      {Error::arm_identity_refused(nullptr), "invalid_comparison: arm identity validation refused a verdict"},
      {Error::flip_failed("bad ppd"), "FLIP comparison failed: bad ppd"},
      {Error::decode_failed("shots/a.png", "truncated"), "failed to decode image shots/a.png: truncated"},
      {Error::dimensions_differ(640, 480, 320, 240), "dimensions differ: capture is 640x480, baseline is 320x240"},
      {Error::hdr_ldr_mismatch(true, false),
       "cannot compare an HDR image with an LDR image: baseline is HDR, capture is LDR"},
      {Error::empty_image(), "image is empty (0 pixels)"},
      {Error::write_image_failed("out/h.png", "disk full"), "failed to write image out/h.png: disk full"},
      {Error::invalid_configuration("threshold must be finite"), "invalid configuration: threshold must be finite"},
      {Error::wrong_noise_kind("image", "noise BASE REPEAT... --kind image"),
       "wrong_noise_kind: expected image noise; generate it with `quorvex noise BASE REPEAT... --kind image`"},
      {Error::message("refusing to clear /"), "refusing to clear /"},
      {Error::feature_unavailable("graphics"), "feature_unavailable: requires feature graphics"},
      {Error::report_json("EOF while parsing"), "report JSON error: EOF while parsing"},
  };
  // EXPECT_EQ rather than ASSERT_EQ keeps the loop going, so one run reports every kind whose text
  // drifted.
  for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
}

TEST(ErrorDisplay, IoCarriesContextThenOsText) {
  auto e = Error::io_errno("reading config cfg.toml", ENOENT);
  // The expected text is built with std::strerror, so it holds on any platform whatever its ENOENT
  // message says.
  EXPECT_EQ(e.to_string(), std::string("reading config cfg.toml: ") + std::strerror(ENOENT));
  EXPECT_EQ(e.kind(), quorvex::error::Kind::Io);
}

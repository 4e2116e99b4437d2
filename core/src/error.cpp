/*
 * Builds Error values for particular failures and turns any Error into a one-line message. Each
 * factory picks a Kind and fills only the fields that kind's message reads: a path and codec text
 * in a_ and b_, four sizes in dims_, or an arm check in arm_. to_string then switches on the kind
 * and formats those fields.
 */
#include "error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace quorvex::error {

// arm_ is set only here, and the message that to_string gives for this kind reads none of its
// contents.
Error Error::arm_identity_refused(std::shared_ptr<const arms::ArmCheck> check) {
  Error e(Kind::ArmIdentityRefused);
  e.arm_ = std::move(check);
  return e;
}

Error Error::decode_failed(const std::filesystem::path& path, std::string codec_error) {
  return Error(Kind::DecodeFailed, path.string(), std::move(codec_error));
}

Error Error::write_image_failed(const std::filesystem::path& path, std::string codec_error) {
  return Error(Kind::WriteImageFailed, path.string(), std::move(codec_error));
}

// dims_ holds capture width and height, then baseline width and height, in the order to_string
// prints them: (640, 480, 800, 600) reads "capture is 640x480, baseline is 800x600".
Error Error::dimensions_differ(uint32_t cw, uint32_t ch, uint32_t bw, uint32_t bh) {
  Error e(Kind::DimensionsDiffer);
  e.dims_[0] = cw;
  e.dims_[1] = ch;
  e.dims_[2] = bw;
  e.dims_[3] = bh;
  return e;
}

// Example: (true, false) stores a_ as "baseline is HDR, capture is LDR".
Error Error::hdr_ldr_mismatch(bool baseline_hdr, bool capture_hdr) {
  return Error(Kind::HdrLdrMismatch,
               fmt::format("baseline is {}, capture is {}", baseline_hdr ? "HDR" : "LDR", capture_hdr ? "HDR" : "LDR"));
}

// The system text for err from std::strerror goes to io as its second string, and err itself is
// passed along beside it.
Error Error::io_errno(std::string context, int err) {
  return io(std::move(context), std::string(std::strerror(err)), err);
}

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::ApprovalContentMismatch:
      return "approval_content_mismatch: baseline changed before measurement";
    case Kind::OperationRefused:
      return fmt::format("{}: document operation refused", a_);
    case Kind::ArmIdentityRefused:
      return "invalid_comparison: arm identity validation refused a verdict";
    case Kind::FlipFailed:
      return fmt::format("FLIP comparison failed: {}", a_);
    case Kind::DecodeFailed:
      return fmt::format("failed to decode image {}: {}", a_, b_);
    case Kind::DimensionsDiffer:
      return fmt::format("dimensions differ: capture is {}x{}, baseline is {}x{}", dims_[0], dims_[1], dims_[2],
                         dims_[3]);
    case Kind::HdrLdrMismatch:
      return fmt::format("cannot compare an HDR image with an LDR image: {}", a_);
    case Kind::EmptyImage:
      return "image is empty (0 pixels)";
    case Kind::Io:
      return fmt::format("{}: {}", a_, b_);
    case Kind::WriteImageFailed:
      return fmt::format("failed to write image {}: {}", a_, b_);
    case Kind::InvalidConfiguration:
      return fmt::format("invalid configuration: {}", a_);
    case Kind::WrongNoiseKind:
      return fmt::format("wrong_noise_kind: expected {} noise; generate it with `quorvex {}`", a_, b_);
    // The stored text is the whole message, with no prefix added.
    case Kind::Message:
      return a_;
    case Kind::FeatureUnavailable:
      return fmt::format("feature_unavailable: requires feature {}", a_);
    case Kind::ReportJson:
      return fmt::format("report JSON error: {}", a_);
  }
  // Reached only for a kind value that no case handles, giving the first text field as it is.
  return a_;
}

}  // namespace quorvex::error

#pragma once
// The error value of the core's fallible operations. Each kind has one fixed
// message form; what leaves the library is the display text.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvex::arms {
struct ArmCheck;
}

namespace quorvex::error {

enum class Kind {
  ApprovalContentMismatch,
  OperationRefused,
  ArmIdentityRefused,
  FlipFailed,
  DecodeFailed,
  DimensionsDiffer,
  HdrLdrMismatch,
  EmptyImage,
  Io,
  WriteImageFailed,
  InvalidConfiguration,
  WrongNoiseKind,
  Message,
  FeatureUnavailable,
  ReportJson,
};

class Error {
 public:
  static Error approval_content_mismatch() { return Error(Kind::ApprovalContentMismatch); }
  // code: "document_output_byte_limit" or "document_encoded_limit"
  static Error operation_refused(std::string_view code) { return Error(Kind::OperationRefused, std::string(code)); }
  static Error arm_identity_refused(std::shared_ptr<const arms::ArmCheck> check);
  static Error flip_failed(std::string flip_error) { return Error(Kind::FlipFailed, std::move(flip_error)); }
  static Error decode_failed(const std::filesystem::path& path, std::string codec_error);
  static Error dimensions_differ(uint32_t capture_w, uint32_t capture_h, uint32_t baseline_w, uint32_t baseline_h);
  // Sides are named "HDR" or "LDR".
  static Error hdr_ldr_mismatch(bool baseline_hdr, bool capture_hdr);
  static Error empty_image() { return Error(Kind::EmptyImage); }
  static Error io(std::string context, std::string os_error) {
    return Error(Kind::Io, std::move(context), std::move(os_error));
  }
  static Error io(std::string context, std::error_code ec) { return io(std::move(context), ec.message()); }
  // The same with the errno of the failed call kept beside the text.
  static Error io(std::string context, std::string text, int os_error) {
    Error e = io(std::move(context), std::move(text));
    e.os_error_ = os_error;
    return e;
  }
  // errno of the failed call, shown with the operating system's text.
  static Error io_errno(std::string context, int err);
  static Error write_image_failed(const std::filesystem::path& path, std::string codec_error);
  static Error invalid_configuration(std::string message) {
    return Error(Kind::InvalidConfiguration, std::move(message));
  }
  static Error wrong_noise_kind(std::string_view expected, std::string_view command) {
    return Error(Kind::WrongNoiseKind, std::string(expected), std::string(command));
  }
  static Error message(std::string text) { return Error(Kind::Message, std::move(text)); }
  // feature: "graphics", "compression" or "documents"
  static Error feature_unavailable(std::string_view feature) {
    return Error(Kind::FeatureUnavailable, std::string(feature));
  }
  static Error report_json(std::string json_error) { return Error(Kind::ReportJson, std::move(json_error)); }

  Kind kind() const { return kind_; }
  // The display text of the error.
  std::string to_string() const;
  std::string message() const { return to_string(); }
  // The payload text of kinds that carry one message (InvalidConfiguration, Message, ...).
  const std::string& detail() const { return a_; }
  const arms::ArmCheck* arm_check() const { return arm_.get(); }
  // The errno of the system call an I/O error comes from; 0 when unknown.
  int os_error() const { return os_error_; }

  friend bool operator==(const Error& l, const Error& r) {
    return l.kind_ == r.kind_ && l.to_string() == r.to_string();
  }

 private:
  explicit Error(Kind k, std::string a = {}, std::string b = {}) : kind_(k), a_(std::move(a)), b_(std::move(b)) {}
  Kind kind_;
  std::string a_, b_;
  uint32_t dims_[4] = {0, 0, 0, 0};
  std::shared_ptr<const arms::ArmCheck> arm_;
  int os_error_ = 0;
};

}  // namespace quorvex::error

namespace quorvex {
using error::Error;
template <class T, class E = Error>
using Result = std::expected<T, E>;
using Status = std::expected<void, Error>;
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
}  // namespace quorvex

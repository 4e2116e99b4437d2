#pragma once
// The error of media analysis, the search index and model provisioning: a
// machine-readable code (lower snake case) and a message.
#include <string>

namespace quorvex::error {
class Error;
}

namespace quorvex::media {

struct MediaError {
  std::string code;
  std::string message;

  static MediaError make(std::string code, std::string message) { return {std::move(code), std::move(message)}; }
  // A core error becomes "invalid_media_input" carrying the error's display text.
  static MediaError from(const error::Error& e);

  // "{code}: {message}"
  std::string to_string() const;

  friend bool operator==(const MediaError&, const MediaError&) = default;
};

}  // namespace quorvex::media

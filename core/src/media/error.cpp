#include "media/error.hpp"

#include <fmt/format.h>

// The core error header (a plain "error.hpp" here would name this directory's own).
#include "../error.hpp"

namespace quorvex::media {

MediaError MediaError::from(const error::Error& e) { return {"invalid_media_input", e.to_string()}; }

std::string MediaError::to_string() const { return fmt::format("{}: {}", code, message); }

}  // namespace quorvex::media

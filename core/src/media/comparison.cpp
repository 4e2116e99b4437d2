// The media comparison: FLIP statistics of a capture against a reference,
// with the digests of both encoded inputs. The first argument of Python's
// `Analyzer.compare(a, b)` is the reference, the second the capture.
#include <fmt/format.h>

#include "compare.hpp"
#include "general/input.hpp"
#include "localized.hpp"
#include "media/mod.hpp"
#include "report/report.hpp"

namespace quorvex::media {

namespace {

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::expected<json::Value, MediaError> Analyzer::compare(std::string_view capture, std::string_view reference,
                                                         float ppd) const {
  if (capture.size() > kMediaInputLimit || reference.size() > kMediaInputLimit)
    return std::unexpected(MediaError::make("request_too_large", "encoded input exceeds 64 MiB"));
  auto cap = general::input::decode(as_bytes(capture));
  if (!cap) return std::unexpected(MediaError::from(cap.error()));
  auto ref = general::input::decode(as_bytes(reference));
  if (!ref) return std::unexpected(MediaError::from(ref.error()));
  compare::HdrConfig settings;
  settings.ppd = ppd;
  auto result = compare::compare_rgba(*cap, *ref, settings);
  if (!result) return std::unexpected(MediaError::from(result.error()));
  const std::string reference_sha = localized::digest(reference);
  const std::string capture_sha = localized::digest(capture);
  json::Value out = json::Value::object();
  out.insert("capture_sha256", json::Value(capture_sha));
  out.insert("metrics", json::to_value(result->metrics));
  out.insert("ppd", json::Value(ppd));
  out.insert("reference_sha256", json::Value(reference_sha));
  out.insert("schema", json::Value("quorvex-media-compare.v1"));
  return out;
}

}  // namespace quorvex::media

// Vision images and the provenance rules.
#include "dezu7/vision.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <variant>

#include "image/codec.hpp"
#include "localized.hpp"

namespace quorvex::dezu7::vision {

namespace {

// Maps 0..65535 onto 0..255, rounding to nearest: 65535 gives (65535 + 128) / 257 = 255, and 32896
// gives 33024 / 257 = 128.
std::uint8_t from16(std::uint16_t v) { return static_cast<std::uint8_t>((static_cast<std::uint32_t>(v) + 128) / 257); }

std::uint8_t from_float(float v) {
  if (!(v > 0.0f)) return 0;  // NaN and non-positive values
  // Values at or above 1 clamp to 255; between 0 and 1 they round, so 0.5 gives lround(127.5) =
  // 128.
  if (v >= 1.0f) return 255;
  return static_cast<std::uint8_t>(std::lround(v * 255.0f));
}

// Any decoded colour type as 8-bit RGB: grey replicated, alpha dropped,
// wider samples scaled to 8 bits.
std::vector<std::uint8_t> to_rgb8(const image::Image& img) {
  const std::uint32_t channels = image::channel_count(img.color);
  // One or two channels count as grey, with or without alpha, so channel 0 fills R, G and B; with
  // three or more, channels 0 to 2 are copied and the stride skips any fourth. Example: grey with
  // alpha, pixel 3 reads samples[6] for all three outputs.
  const bool grey = channels <= 2;
  std::vector<std::uint8_t> out(img.pixels() * 3);
  auto convert = [&](const auto& samples, auto to8) {
    for (std::size_t p = 0; p < img.pixels(); ++p) {
      const std::size_t s = p * channels;
      for (std::size_t c = 0; c < 3; ++c) out[p * 3 + c] = to8(samples[s + (grey ? 0 : c)]);
    }
  };
  // The element type of the sample vector picks the conversion at compile time; any type that is
  // neither 8 nor 16 bit goes through from_float.
  std::visit(
      [&](const auto& samples) {
        using T = typename std::decay_t<decltype(samples)>::value_type;
        if constexpr (std::is_same_v<T, std::uint8_t>)
          convert(samples, [](std::uint8_t v) { return v; });
        else if constexpr (std::is_same_v<T, std::uint16_t>)
          convert(samples, from16);
        else
          convert(samples, from_float);
      },
      img.samples);
  return out;
}

bool lower_hex64(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

VisionResult<VisionImage> decode_image(std::span<const std::uint8_t> bytes) {
  const image::Format format = image::guess_format(bytes);
  // Every other guessed format fails with the same message as a decode failure.
  if (format != image::Format::Png && format != image::Format::Jpeg && format != image::Format::OpenExr &&
      format != image::Format::Radiance)
    return std::unexpected(VisionError::invalid_input("image decode/limits"));
  const image::Limits limits{kMaxSide, kMaxSide, kDecoderAllocLimit};
  auto decoded = image::decode(bytes, format, limits);
  if (!decoded) return std::unexpected(VisionError::invalid_input("image decode/limits"));
  // Widened to 64 bits before multiplying so the product of two sides cannot wrap.
  if (std::uint64_t(decoded->width) * decoded->height > kMaxPixels)
    return std::unexpected(VisionError::invalid_input("image pixel limit"));
  VisionImage out;
  out.width = decoded->width;
  out.height = decoded->height;
  out.rgb = to_rgb8(*decoded);
  // The digest is of the encoded file bytes, not of the converted pixels.
  out.sha256 = localized::digest(bytes);
  return out;
}

}  // namespace

VisionResult<VisionImage> VisionImage::load(const std::filesystem::path& path) {
  auto bytes = models::read_bounded(path, kImageByteLimit);
  if (!bytes) return std::unexpected(bytes.error());
  return decode_image(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
}

// artifact_sha256 stays empty, which validate accepts because an empty digest list passes both its
// size and hex checks.
Provenance Provenance::fixture(std::string model_id) {
  Provenance p;
  p.model_id = std::move(model_id);
  p.version = "generated-v1";
  p.runtime = "replay";
  p.input_resolution = {0, 0};
  p.resolution_handling = "original-pixels";
  p.source_parity = false;
  return p;
}

VisionResult<void> Provenance::validate(const Provenance& p) {
  // Up to 32 artifact digests, each 64 lowercase hex characters; an empty list passes.
  const bool complete = !p.model_id.empty() && !p.version.empty() && !p.runtime.empty() &&
                        !p.resolution_handling.empty() && p.artifact_sha256.size() <= 32 &&
                        std::all_of(p.artifact_sha256.begin(), p.artifact_sha256.end(), lower_hex64);
  if (!complete) return std::unexpected(VisionError::invalid_input("incomplete model provenance"));
  return {};
}

VisionResult<void> Rect::validate(const Rect& r, std::array<std::uint32_t, 2> size) {
  const float w = static_cast<float>(size[0]), h = static_cast<float>(size[1]);
  const bool finite = std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
  // Touching the far edge is allowed: for size {100, 50}, x 60 with width 40 ends at 100 and
  // passes, while width 41 fails.
  if (!finite || !(r.x >= 0.0f) || !(r.y >= 0.0f) || !(r.width > 0.0f) || !(r.height > 0.0f) ||
      !(r.x + r.width <= w) || !(r.y + r.height <= h))
    return std::unexpected(VisionError::invalid_input("box outside original image"));
  return {};
}

}  // namespace quorvex::dezu7::vision

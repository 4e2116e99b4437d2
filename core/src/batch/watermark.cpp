// The watermark section: checks an image for a known watermark message.
#include <optional>
#include <string_view>

#include "batch/batch.hpp"
#include "batch/native.hpp"
#include "dezu7/watermark.hpp"

namespace quorvex::batch::native {

namespace {

// Maps one hex digit of either case to 0..15 and any other character to -1, which payload_bytes
// treats as a rejection.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 2 to 128 hex digits, an even number, one byte per pair.
std::optional<std::vector<std::uint8_t>> payload_bytes(std::string_view text) {
  // An odd length would make text[i + 1] read past the end, so it is refused before the loop.
  if (text.size() < 2 || text.size() > 128 || text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For example, the pair "a1" gives hi 10 and lo 1, so the byte is 161.
    bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return bytes;
}

}  // namespace

Result<Command> run_watermark_section(const std::vector<std::string>& arguments) {
  // arguments[1] is the image path, so flag parsing starts at index 2.
  if (arguments.size() < 2) return fail(invalid("watermark needs an image path"));
  auto flags = Flags::parse(arguments, 2, {});
  if (!flags) return fail(std::move(flags.error()));
  auto payload = flags->one("--expected-payload");
  if (!payload) return fail(std::move(payload.error()));
  // The defaults 36 and 0.9 are read even without a payload, but they are only used when a payload
  // builds the settings.
  auto step = flags->number("--quantization-step", 36.0f);
  if (!step) return fail(std::move(step.error()));
  auto agreement = flags->number("--minimum-agreement", 0.9f);
  if (!agreement) return fail(std::move(agreement.error()));
  if (auto done = flags->finish(); !done) return fail(std::move(done.error()));

  std::optional<dezu7::watermark::DwtSettings> settings;
  // With no expected payload, settings stays empty and inspect runs without DWT settings.
  if (*payload) {
    auto bytes = payload_bytes(**payload);
    // 1..64 bytes is the same limit as the 2..128 hex digits that payload_bytes accepts.
    if (!bytes) return fail(invalid("payload needs 1..64 hex-encoded bytes"));
    settings = dezu7::watermark::DwtSettings{std::move(*bytes), *step, *agreement};
  }

  auto image = dezu7::vision::VisionImage::load(arguments[1]);
  if (!image) return fail(invalid(image.error().to_string()));
  auto report = dezu7::watermark::inspect(*image, nullptr, settings);
  if (!report) return fail(invalid(report.error().to_string()));
  json::Value value = json::to_value(*report);
  // The exit code comes from the report after it has been turned into JSON, and that same value is
  // returned.
  const std::int32_t code = exit_code_of(value);
  return Command{code, std::move(value)};
}

}  // namespace quorvex::batch::native

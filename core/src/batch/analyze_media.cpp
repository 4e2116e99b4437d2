// The analyze-media section: runs the shared media analyzer over one encoded
// file, a video file or a frame directory with the options its flags and
// options file give.
#include <array>
#include <charconv>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "batch/batch.hpp"
#include "batch/native.hpp"
#include "media/mod.hpp"
#include "media/video/video.hpp"

namespace quorvex::batch::native {

namespace {

constexpr std::uint64_t kOptionsLimit = 65536;

// An unsigned 32-bit decimal integer with an optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

Error unavailable_flag(std::string_view name) {
  return invalid(fmt::format(
      "batch analyze-media flag {} is unavailable in-process; use the shared model configuration", name));
}

}  // namespace

Result<media::Options> analyze_media_options(const std::vector<std::string>& arguments) {
  bool strict_flag = false;
  std::optional<media::Profile> flag_profile;
  std::optional<media::Options> file_options;
  std::vector<std::array<std::uint32_t, 2>> flag_sizes;
  for (std::size_t i = 2; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    const std::size_t eq = arg.find('=');
    const std::string_view name = std::string_view(arg).substr(0, eq);
    const bool inline_value = eq != std::string::npos;
    if (!inline_value && (name == "--json" || name == "--strict")) {
      if (name == "--strict") strict_flag = true;
      continue;
    }
    if (name != "--profile" && name != "--options" && name != "--output-size") return fail(unavailable_flag(name));
    std::string value;
    if (inline_value) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < arguments.size()) {
      value = arguments[++i];
    } else {
      return fail(invalid(fmt::format("batch flag {} needs a value", name)));
    }
    if (name == "--profile") {
      auto profile = media::parse_profile(value);
      if (!profile) return fail(invalid("unknown media profile"));
      flag_profile = *profile;
    } else if (name == "--options") {
      if (file_options) return fail(invalid("repeated media options file"));
      auto bytes = read(value);
      if (!bytes) return fail(std::move(bytes.error()));
      if (bytes->size() > kOptionsLimit) return fail(invalid("media options exceed 64 KiB"));
      auto parsed = media::Options::from_text(*bytes);
      if (!parsed) return fail(Error::report_json(parsed.error().to_string()));
      file_options = std::move(*parsed);
    } else {
      const std::size_t x = value.find('x');
      if (x == std::string::npos) return fail(invalid("output size must be WxH"));
      auto width = parse_u32(std::string_view(value).substr(0, x));
      if (!width) return fail(invalid("invalid output width"));
      auto height = parse_u32(std::string_view(value).substr(x + 1));
      if (!height) return fail(invalid("invalid output height"));
      flag_sizes.push_back({*width, *height});
    }
  }
  media::Options options = file_options.value_or(media::Options{});
  if (options.description) return fail(invalid("batch cannot dispatch description providers"));
  options.strict = options.strict || strict_flag;
  options.output_sizes.insert(options.output_sizes.end(), flag_sizes.begin(), flag_sizes.end());
  if (!options.profile) options.profile = flag_profile;
  return options;
}

Result<Command> run_analyze_media_section(const media::Analyzer& analyzer, const std::vector<std::string>& arguments) {
  if (arguments.size() < 2) return fail(invalid("analyze-media needs a media path"));
  auto options = analyze_media_options(arguments);
  if (!options) return fail(std::move(options.error()));

  // A video file or a frame directory takes the analyzer's video road; an
  // image is read here like every other batch input.
  const std::string& path = arguments[1];
  std::expected<media::Record, media::MediaError> record;
  if (media::video::is_video(path)) {
    record = analyzer.analyze_media(path, *options);
  } else {
    auto bytes = read(path);
    if (!bytes) return fail(std::move(bytes.error()));
    record = analyzer.analyze_bytes(*bytes, *options);
  }
  if (!record) return fail(invalid(record.error().to_string()));
  // A record over the section output bound is refused before its value is
  // built: its tile statistics would take a value per tile only to be dropped.
  if (media::record_text_size(*record) > kByteLimit) return fail(invalid("section output exceeds 64 MiB"));
  json::Value value = media::record_value(*record);
  const std::int32_t code = exit_code_of(value);
  return Command{code, std::move(value)};
}

}  // namespace quorvex::batch::native

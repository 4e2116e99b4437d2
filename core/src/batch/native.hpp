#pragma once
// In-process section commands: the flag set shared by every driver and the
// dispatcher that runs one argument vector.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "batch/batch.hpp"
#include "json.hpp"

namespace quorvex::media {
class Analyzer;
struct Options;
}

namespace quorvex::batch::native {

// The flags of one argument vector, by name in byte order, each with its
// values in the order given.
class Flags {
 public:
  // `skip` leading elements (the command and its positional arguments) are
  // not flags; `switches` take no value.
  static Result<Flags> parse(std::span<const std::string> arguments, std::size_t skip,
                             std::span<const std::string_view> switches);
  // Removes the flag: none, its single value, or "repeated batch flag {}".
  Result<std::optional<std::string>> one(std::string_view name);
  // Removes the flag with all its values.
  std::vector<std::string> all(std::string_view name);
  Result<float> number(std::string_view name, float fallback);
  Result<double> number64(std::string_view name, double fallback);
  // Refuses the first flag left, in byte order.
  Status finish() const;

 private:
  template <class T>
  Result<T> read_number(std::string_view name, T fallback);

  std::map<std::string, std::vector<std::string>, std::less<>> flags_;
};

// A 64-bit float in the flag grammar: optional sign, decimal digits with an
// optional fraction and exponent, or inf / infinity / nan in any letter case.
std::optional<double> parse_f64(std::string_view text);

// Runs one argument vector; element 0 names the command.
Result<Command> invoke(const media::Analyzer& analyzer, const std::vector<std::string>& arguments);

// The compare section: ["compare", baseline, capture, flags...].
Result<Command> run_compare_section(const std::vector<std::string>& arguments);

// The media options of an analyze-media argument vector (its flags and
// options file), as the section runs with them.
Result<media::Options> analyze_media_options(const std::vector<std::string>& arguments);

// The analyze-media section: ["analyze-media", media path, flags...].
Result<Command> run_analyze_media_section(const media::Analyzer& analyzer, const std::vector<std::string>& arguments);

// The image-inspection section: ["inspect-image", image path, flags...].
Result<Command> run_inspect_section(const std::vector<std::string>& arguments);

// The watermark section: ["watermark", image path, flags...].
Result<Command> run_watermark_section(const std::vector<std::string>& arguments);
// The mask-metrics section: ["mask-metrics", prediction, reference, flags...].
Result<Command> run_mask_metrics_section(const std::vector<std::string>& arguments);

// Exit code of a non-compare command from its result's top-level "state".
std::int32_t exit_code_of(const json::Value& value);

}  // namespace quorvex::batch::native

// The in-process section dispatcher and the flag syntax of its commands.
#include "batch/native.hpp"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "batch/batch.hpp"

namespace quorvex::batch::native {

namespace {

// Reads a decimal float the way the flag grammar defines it: an optional
// sign, digits with an optional fraction and exponent, or inf / infinity /
// nan in any letter case; nothing else around it.
template <class T>
std::optional<T> parse_float(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  // The sign is removed first, so that "-inf" and "+NaN" match the word checks below, and
  // from_chars, which refuses a leading '+', sees only the unsigned body.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  std::string lower(body);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // "-Infinity" lowers to "infinity" with negative set, giving negative infinity; a sign before
  // "nan" is dropped.
  if (lower == "inf" || lower == "infinity") return negative ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
  if (lower == "nan") return std::numeric_limits<T>::quiet_NaN();
  // The body must start with a digit or '.', which refuses an empty body (input "-"), a second
  // sign ("--1") and other spellings that from_chars would take, such as "nan(1)".
  if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.')) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // Trailing text such as "1.5x" or "1 " stops from_chars before the body's end, so a partial read
  // is refused.
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Out of range rounds to infinity or to zero, as strtod decides.
    const std::string copy(body);
    // strtod needs a NUL-terminated string, hence the copy; for float, "1e40" is out of float's
    // range, strtod returns 1e40 as a double, and the cast gives infinity.
    value = static_cast<T>(std::strtod(copy.c_str(), nullptr));
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  // Negation comes after parsing, so "-0" yields negative zero.
  return negative ? -value : value;
}

constexpr std::string_view kTextQuality = "requires text-quality";

}  // namespace

std::optional<double> parse_f64(std::string_view text) { return parse_float<double>(text); }

Result<Flags> Flags::parse(std::span<const std::string> arguments, std::size_t skip,
                           std::span<const std::string_view> switches) {
  Flags flags;
  for (std::size_t i = skip; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    // "--json" is skipped wherever it appears and is never stored, so it needs no value and finish
    // never refuses it.
    if (arg == "--json") continue;
    // Only the first '=' splits: "--a=b=c" gives the name "--a" and the value "b=c".
    const auto eq = arg.find('=');
    std::string name = eq == std::string::npos ? arg : arg.substr(0, eq);
    std::optional<std::string> inline_value;
    if (eq != std::string::npos) inline_value = arg.substr(eq + 1);
    if (name.size() < 2 || !name.starts_with("--"))
      return fail(invalid("batch flags must use --name value or --name=value"));
    std::string value;
    if (std::find(switches.begin(), switches.end(), name) != switches.end()) {
      if (inline_value) return fail(invalid(fmt::format("boolean flag {} takes no value", name)));
      value = "true";
    } else if (inline_value) {
      value = std::move(*inline_value);
    } else if (i + 1 < arguments.size()) {
      // The next element is taken even when it looks like a flag: "--a --b" gives --a the value
      // "--b".
      value = arguments[++i];
    } else {
      return fail(invalid(fmt::format("{} needs a value", name)));
    }
    // Repeats accumulate here; one() refuses them, while all() returns them all.
    flags.flags_[name].push_back(std::move(value));
  }
  return flags;
}

Result<std::optional<std::string>> Flags::one(std::string_view name) {
  auto it = flags_.find(name);
  if (it == flags_.end()) return std::optional<std::string>{};
  // The entry is moved out and erased before the count is checked, so a refused repeat does not
  // stay behind for finish to report again.
  std::vector<std::string> values = std::move(it->second);
  flags_.erase(it);
  if (values.size() > 1) return fail(invalid(fmt::format("repeated batch flag {}", name)));
  // An entry exists only after a push_back, so front() always has a value here.
  return std::optional<std::string>(std::move(values.front()));
}

std::vector<std::string> Flags::all(std::string_view name) {
  auto it = flags_.find(name);
  if (it == flags_.end()) return {};
  std::vector<std::string> values = std::move(it->second);
  flags_.erase(it);
  return values;
}

template <class T>
Result<T> Flags::read_number(std::string_view name, T fallback) {
  // Goes through one(), so reading a number also removes the flag and refuses a repeat.
  auto value = one(name);
  if (!value) return fail(value.error());
  if (!*value) return fallback;
  auto parsed = parse_float<T>(**value);
  // "--boundary-px abc" fails as "invalid --boundary-px".
  if (!parsed) return fail(invalid(fmt::format("invalid {}", name)));
  return *parsed;
}

Result<float> Flags::number(std::string_view name, float fallback) { return read_number(name, fallback); }
Result<double> Flags::number64(std::string_view name, double fallback) { return read_number(name, fallback); }

Status Flags::finish() const {
  if (flags_.empty()) return {};
  // The map is in byte order, so with "--zeta" and "--alpha" left over, "--alpha" is named.
  return fail(invalid(fmt::format("batch flag {} is unavailable in-process (no CLI fallback)", flags_.begin()->first)));
}

std::int32_t exit_code_of(const json::Value& value) {
  // A non-object result, or one without a string "state", counts as success, code 0.
  const json::Value* state = value.is_object() ? value.find("state") : nullptr;
  if (state == nullptr || !state->is_string()) return 0;
  const std::string& s = state->as_string();
  if (s == "illegible" || s == "candidates") return 1;
  if (s == "unavailable" || s == "insufficient_evidence") return 4;
  return 0;
}

Result<Command> invoke(const media::Analyzer& analyzer, const std::vector<std::string>& arguments) {
  if (arguments.empty()) return fail(invalid("empty batch worker command"));
  const std::string& command = arguments.front();
  // Compare returns its own Command; its exit code is not derived from exit_code_of here.
  if (command == "compare") return run_compare_section(arguments);
  if (command == "batch-probe") {
    // Elements 1 and 2 are the input and thumbnail paths; later elements are ignored, and no flags
    // are parsed.
    if (arguments.size() < 3) return fail(invalid("batch-probe needs an input path and a thumbnail path"));
    auto record = probe(arguments[1], arguments[2]);
    if (!record) return fail(record.error());
    return Command{exit_code_of(*record), std::move(*record)};
  }
  if (command == "mask-metrics") return run_mask_metrics_section(arguments);
  // The text-quality commands are recognised but always refused with kTextQuality instead of the
  // generic message below.
  if (command == "text-legibility" || command == "tofu") return fail(invalid(kTextQuality));
  if (command == "watermark") return run_watermark_section(arguments);
  if (command == "analyze-media") return run_analyze_media_section(analyzer, arguments);
  if (command == "inspect-image") return run_inspect_section(arguments);
  return fail(invalid(fmt::format("batch section {} is unavailable in-process; no CLI fallback", command)));
}

}  // namespace quorvex::batch::native

// Batch options, their limits, and the intake of a folder or intake file.
#include "batch.hpp"

#include <algorithm>
#include <array>
#include <functional>

#include <fmt/format.h>

namespace quorvex::batch {

namespace {

// The section commands that validate accepts. Any other command name is refused, and so is a
// second section with the same command.
constexpr std::array<std::string_view, 7> kSectionNames = {"tofu",         "inspect",      "compare",      "watermark",
                                                           "text-quality", "mask-metrics", "analyze-media"};

// One shared refusal text for every range failure in validate: concurrency outside 1–16, timeout
// outside 1–300000 ms, and a section count of 0 or over 16.
constexpr std::string_view kLimits = "batch limits: 1\u201316 workers/sections, timeout 1\u2013300000 ms";
constexpr std::string_view kArgsRefused = "batch section cannot select output, dispatch providers or download";
constexpr std::string_view kNeedsInputs = "batch needs 1\u20131000 inputs";

// Exact matches and prefix matches are treated differently. "--out" must match exactly, so
// "--outline" passes, while "--out=x" is caught by the "--out=" prefix. "--run" and "--json" are
// prefixes, so "--run-id" and "--json=1" are refused as well.
bool refused_argument(std::string_view arg) {
  if (arg.size() > 8192 || arg == "--" || arg == "--out") return true;
  constexpr std::array<std::string_view, 5> prefixes = {"--out=", "--json", "--run", "--allow-download",
                                                        "--description"};
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return arg.starts_with(p); });
}

// Depth-first walk in byte order of file names; links below the start are
// listed, never followed.
class FolderWalk {
 public:
  FolderWalk(const fs::path& source, const std::optional<fs::path>& reference)
      : source_(source), reference_(reference) {}

  // Directories never become inputs themselves. A tree holding only empty folders therefore yields
  // nothing and is refused with kNeedsInputs.
  Result<std::vector<Input>> run() {
    if (auto s = visit(source_, fs::path()); !s) return fail(s.error());
    if (inputs_.empty()) return fail(invalid(kNeedsInputs));
    return std::move(inputs_);
  }

 private:
  // Every entry of a folder is gathered before any is examined, so the sort can order the whole
  // folder. Recursion happens at a subfolder's sorted position, which makes the walk depth-first
  // in name order.
  Status visit(const fs::path& dir, const fs::path& rel) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(invalid(fmt::format("{}: {}", dir.string(), ec.message())));
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(invalid(fmt::format("{}: {}", dir.string(), ec.message())));
      entries.push_back(*it);
    }
    // An increment error is also checked after the loop, because it can end the loop before the
    // check inside the loop runs.
    if (ec) return fail(invalid(fmt::format("{}: {}", dir.string(), ec.message())));
    std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
      return a.path().filename().native() < b.path().filename().native();
    });
    for (const auto& entry : entries) {
      const fs::path child_rel = rel / entry.path().filename();
      // symlink_status reads the link itself, not its target. A link to a folder is therefore not
      // descended into; it is listed as a skipped input.
      const fs::file_status st = entry.symlink_status(ec);
      if (ec) return fail(invalid(fmt::format("{}: {}", entry.path().string(), ec.message())));
      if (fs::is_directory(st)) {
        if (auto s = visit(entry.path(), child_rel); !s) return s;
        continue;
      }
      // The limit is checked before the push, so exactly 1000 entries pass and the 1001st refuses
      // the whole walk.
      if (inputs_.size() == kMaxInputs) return fail(invalid("batch intake exceeds 1000 items"));
      Input input;
      input.path = source_ / child_rel;
      // The reference path mirrors the input's relative path under the reference folder; its
      // existence is not checked here.
      if (reference_) input.reference = *reference_ / child_rel;
      input.skip = !fs::is_regular_file(st);
      inputs_.push_back(std::move(input));
    }
    return {};
  }

  // These are references to the caller's values. The walk must be built and run while those values
  // live, as intake does in one expression.
  const fs::path& source_;
  const std::optional<fs::path>& reference_;
  std::vector<Input> inputs_;
};

}  // namespace

Error invalid(std::string_view text) { return Error::invalid_configuration(std::string(text)); }

Options Options::default_options() {
  Options o;
  o.sections.push_back(Section{"analyze-media", {}});
  o.concurrency = 2;
  o.timeout_ms = 30000;
  return o;
}

Status validate(const Options& options) {
  if (options.concurrency < 1 || options.concurrency > 16 || options.timeout_ms < 1 || options.timeout_ms > 300000 ||
      options.sections.empty() || options.sections.size() > 16)
    return fail(invalid(kLimits));
  std::vector<std::string_view> seen;
  for (const Section& section : options.sections) {
    const bool known =
        std::find(kSectionNames.begin(), kSectionNames.end(), std::string_view(section.command)) != kSectionNames.end();
    if (!known || std::find(seen.begin(), seen.end(), section.command) != seen.end())
      return fail(invalid("unsupported or repeated batch section"));
    seen.push_back(section.command);
    if (section.args.size() > 128) return fail(invalid(kArgsRefused));
    for (const std::string& arg : section.args)
      if (refused_argument(arg)) return fail(invalid(kArgsRefused));
  }
  return {};
}

// A relative source is resolved against the working directory. Anything that is not a directory,
// including a path whose status cannot be read, is handed to intake_file. That function is only
// told whether a reference folder was given.
Result<std::vector<Input>> intake(const fs::path& source, const std::optional<fs::path>& reference_dir) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return fail(io(ec));
  const fs::path src = source.is_absolute() ? source : cwd / source;
  if (fs::is_directory(src, ec)) {
    std::optional<fs::path> reference;
    if (reference_dir) reference = reference_dir->is_absolute() ? *reference_dir : cwd / *reference_dir;
    return FolderWalk(src, reference).run();
  }
  return intake_file(src, reference_dir.has_value());
}

}  // namespace quorvex::batch

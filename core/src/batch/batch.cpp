// Batch options, their limits, and the intake of a folder or intake file.
#include "batch/batch.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>

#include <fmt/format.h>

#include "root_policy/io.hpp"

namespace quorvex::batch {

namespace {

// Command names that validate accepts for a section. A name outside this list, or one used twice,
// refuses the options.
constexpr std::array<std::string_view, 7> kSectionNames = {"tofu",         "inspect",      "compare",      "watermark",
                                                           "text-quality", "mask-metrics", "analyze-media"};

constexpr std::string_view kLimits = "batch limits: 1\u201316 workers/sections, timeout 1\u2013300000 ms";
constexpr std::string_view kArgsRefused = "batch section cannot select output, dispatch providers or download";
constexpr std::string_view kNeedsInputs = "batch needs 1\u20131000 inputs";

// A bare "--" and exact "--out" are refused, as is any argument longer than 8192 bytes. The rest
// are prefix matches, so "--run-id" and "--json=1" are refused while "--outline" is not.
bool refused_argument(std::string_view arg) {
  if (arg.size() > 8192 || arg == "--" || arg == "--out") return true;
  constexpr std::array<std::string_view, 5> prefixes = {"--out=", "--json", "--run", "--allow-download",
                                                        "--description"};
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return arg.starts_with(p); });
}

// Depth-first walk in byte order of file names; links below the start are
// listed, never followed. Every folder is opened from the one that listed it
// without following a link, so a folder swapped for a link during the walk is
// listed like a link, never descended into.
class FolderWalk {
 public:
  FolderWalk(const fs::path& source, const std::optional<fs::path>& reference)
      : source_(source), reference_(reference) {}

  // The roots are made before any folder is opened, and each input shares them. The start folder
  // is then opened through its root, and the walk proceeds from that open handle.
  Result<std::vector<Input>> run() {
    root_ = root_policy::inputs::Root::named(source_);
    if (reference_) reference_root_ = root_policy::inputs::Root::named(*reference_);
    auto dir = root_->dir();
    if (!dir) return fail(walk_failure(source_, dir.error()));
    if (auto s = visit(**dir, source_, fs::path()); !s) return fail(s.error());
    if (inputs_.empty()) return fail(invalid(kNeedsInputs));
    return std::move(inputs_);
  }

 private:
  static Error walk_failure(const fs::path& path, const root_policy::io::IoError& e) {
    return invalid(fmt::format("{}: {}", path.string(), e.message()));
  }

  // Names are read from the open folder handle, and each entry is examined with fstatat relative
  // to that handle without following a link. A path that changes while the walk runs therefore
  // cannot redirect it.
  Status visit(const root_policy::io::File& dir, const fs::path& dir_path, const fs::path& rel) {
    auto names = root_policy::inputs::list(dir);
    if (!names) return fail(walk_failure(dir_path, names.error()));
    for (const std::string& name : *names) {
      const fs::path child_rel = rel / name;
      struct stat st {};
      if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(walk_failure(dir_path / name, root_policy::io::IoError::os(errno)));
      if (S_ISDIR(st.st_mode)) {
        // If this open fails with ELOOP, the entry was replaced by a link after fstatat saw a
        // folder. It is then recorded as a link and marked skip. Any other failure ends the walk.
        auto child = root_policy::inputs::open_below(dir, name, O_RDONLY | O_DIRECTORY);
        if (child) {
          if (auto s = visit(*child, dir_path / name, child_rel); !s) return s;
          continue;
        }
        // Swapped for a link since it was listed: listed as the link it is now.
        if (child.error().os_error() != ELOOP) return fail(walk_failure(dir_path / name, child.error()));
        st.st_mode = S_IFLNK;
      }
      // Checked before the push: exactly 1000 entries pass, and the 1001st fails the intake.
      if (inputs_.size() == kMaxInputs) return fail(invalid("batch intake exceeds 1000 items"));
      Input input;
      input.path = source_ / child_rel;
      if (reference_) input.reference = *reference_ / child_rel;
      input.skip = !S_ISREG(st.st_mode);
      // Every input of the walk holds the same roots, which keeps them open as long as any input
      // lives.
      input.root = root_;
      input.reference_root = reference_root_;
      inputs_.push_back(std::move(input));
    }
    return {};
  }

  const fs::path& source_;
  const std::optional<fs::path>& reference_;
  std::shared_ptr<const root_policy::inputs::Root> root_;
  std::shared_ptr<const root_policy::inputs::Root> reference_root_;
  std::vector<Input> inputs_;
};

}  // namespace

Error invalid(std::string_view text) { return Error::invalid_configuration(std::string(text)); }

// Record descriptions of the options text and the intake file.

template <class V>
void describe(V& v, Section& s) {
  v.name("Section");
  v.field("command", s.command);
  // "args" may be absent from the options text and then defaults to empty. Every key of Options is
  // required.
  v.field("args", s.args, json::opt::defaulted);
}

template <class V>
void describe(V& v, Options& o) {
  v.name("Options");
  v.field("sections", o.sections);
  v.field("concurrency", o.concurrency);
  v.field("timeout_ms", o.timeout_ms);
}

namespace {

// The paths stay as text until intake_file resolves them against the folder of the intake file.
struct IntakeInput {
  std::string path;
  std::optional<std::string> reference;
  bool skip = false;
  std::optional<std::uint64_t> timeout_ms;
};

template <class V>
void describe(V& v, IntakeInput& i) {
  v.name("Input");
  v.field("path", i.path);
  v.field("reference", i.reference);
  // "skip" may be omitted and then defaults to false. "reference" and "timeout_ms" are optional
  // and stay empty when absent.
  v.field("skip", i.skip, json::opt::defaulted);
  v.field("timeout_ms", i.timeout_ms);
}

struct Intake {
  std::string schema;
  std::vector<IntakeInput> inputs;
};

template <class V>
void describe(V& v, Intake& i) {
  v.name("Intake");
  v.field("schema", i.schema);
  v.field("inputs", i.inputs);
}

// The file is read through read, so it must be a regular file of at most 64 MiB. After that the
// file is parsed, its schema is checked and its entries are resolved, in that order.
Result<std::vector<Input>> intake_file(const fs::path& file, bool with_reference_dir) {
  auto bytes = read(file);
  if (!bytes) return fail(bytes.error());
  auto parsed = json::from_text<Intake>(*bytes);
  // The reader's message, and which file it is about.
  if (!parsed) return fail(Error::report_json(fmt::format("{} in {}", parsed.error().to_string(), root_policy::io::quoted(file))));
  if (parsed->schema != "quorvex-batch-input.v1")
    return fail(invalid("unsupported batch intake schema; upgrade for newer versions"));
  // This check comes after parsing, so a malformed intake file reports its parse error even when a
  // reference folder was also given.
  if (with_reference_dir) return fail(invalid("reference-dir applies only to folders"));
  const fs::path base = file.parent_path();
  // Relative entries lie below the folder of the intake file: a root like the
  // folder of a walk, held open while the inputs live.
  const auto root = root_policy::inputs::Root::named(base.empty() ? fs::path(".") : base);
  // Example: in /x/list.json, the entry "a/b.png" becomes /x/a/b.png, while "/y/c.png" stays as
  // written.
  auto resolve = [&](const std::string& p) {
    const fs::path path(p);
    return path.is_absolute() ? path : base / path;
  };
  std::vector<Input> inputs;
  inputs.reserve(parsed->inputs.size());
  for (const IntakeInput& in : parsed->inputs) {
    Input input;
    input.path = resolve(in.path);
    if (in.reference) input.reference = resolve(*in.reference);
    input.skip = in.skip;
    input.timeout_ms = in.timeout_ms;
    // Each input gets the root of the intake file's folder; reference_root is left unset.
    input.root = root;
    inputs.push_back(std::move(input));
  }
  // The count is checked only after every entry is built. An empty list and a list of more than
  // 1000 entries are both refused.
  if (inputs.empty() || inputs.size() > kMaxInputs) return fail(invalid(kNeedsInputs));
  return inputs;
}

}  // namespace

std::expected<Options, std::string> Options::deserialize(std::string_view text) {
  auto parsed = json::from_text<Options>(text);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  return std::move(*parsed);
}

json::Value Options::to_json() const { return json::to_value(*this); }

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

// A directory is walked. Anything else, including a path whose status cannot be read, is read as
// an intake file, which refuses a given reference folder.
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

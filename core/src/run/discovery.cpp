// Output-directory guard, clearing of the previous report, image discovery,
// pairing, pair selection and the unmatched-pattern warning.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "json.hpp"
#include "object_ids.hpp"
#include "paths.hpp"
#include "root_policy/inputs.hpp"
#include "root_policy/io.hpp"
#include "run/run.hpp"
#include "run/support.hpp"

namespace fs = std::filesystem;

namespace quorvex::run {
namespace {

// Removed before every run, in this order.
constexpr std::string_view kPreviousReportFiles[] = {
    "quorvex-pipeline-choice.v1.json", "quorvex-report.v1.json",  "index.html", "images",
    "quorvex-decisions.v1.json",       "quorvex-decisions.v1.js",
};

// Compared case-insensitively in ASCII with the text after a file name's last dot, so "shot.PNG"
// counts and "shot.png.bak" does not.
constexpr std::string_view kImageExtensions[] = {"png", "jpg", "jpeg", "exr", "hdr", "pdf", "svg"};

namespace msg {
constexpr std::string_view kInsideInput = "the output directory {} must not be inside an input directory ({})";
// The second placeholder takes every marker name joined with " or ".
constexpr std::string_view kForeign =
    "the output directory {} is not empty and is not a previous quorvex output (no {}); refusing to clear or "
    "overwrite it. Use an empty or new directory";
constexpr std::string_view kNoDirectory = "no such directory";
constexpr std::string_view kIsFile = "this is a file; pass the directory that contains the images";
constexpr std::string_view kSymlink = "symlinks are not followed";
constexpr std::string_view kCannotRead = "cannot read: {}";
// Filled with "region" or "mask" and the quoted pattern.
constexpr std::string_view kUnmatched = "quorvex: warning: {} glob {} matches no image in this run\n";
}  // namespace msg

// The walker's own text for a failed step: the path and the system's reason.
std::string walk_failure(const fs::path& p, const std::string& reason) {
  return fmt::format(fmt::runtime(msg::kCannotRead), fmt::format("{}: {}", paths::display(p), reason));
}

// Records the images below the open directory `at` (the path `cur` below the
// collected `dir`), descending into its folders.
Status collect_below(const root_policy::io::File& at, const fs::path& dir, const fs::path& cur, Collected& out) {
  auto names = root_policy::inputs::list(at);
  if (!names) {
    const std::error_code ec(names.error().os_error(), std::system_category());
    // The start folder itself has no relative name, so failing to list it aborts the walk; a
    // subfolder that cannot be listed is recorded under its name and its siblings are still
    // walked.
    auto name = relative_name(dir, cur);
    if (!name) return fail(Error::io(fmt::format("walking {}", paths::display(dir)), ec));
    out.unreadable[*name] = walk_failure(cur, ec.message());
    return {};
  }
  for (const std::string& entry : *names) {
    const fs::path p = cur / entry;
    auto name = relative_name(dir, p);
    // An entry whose path cannot be made relative to the collected folder is skipped.
    if (!name) continue;
    if (object_ids::is_sidecar_image_name(*name)) continue;
    struct stat est;
    // Examined relative to the open folder's descriptor without following a link, so a link is
    // seen as itself.
    if (::fstatat(at.fd(), entry.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) {
      out.unreadable[*name] = walk_failure(p, std::strerror(errno));
      continue;
    }
    if (S_ISLNK(est.st_mode)) {
      out.unreadable[*name] = std::string(msg::kSymlink);
    } else if (S_ISDIR(est.st_mode)) {
      auto sub = root_policy::inputs::open_below(at, entry, O_RDONLY | O_DIRECTORY);
      if (!sub) {
        // A folder swapped for a link since it was listed is the link it is now.
        out.unreadable[*name] = sub.error().os_error() == ELOOP ? std::string(msg::kSymlink)
                                                                 : walk_failure(p, sub.error().message());
        continue;
      }
      // A fatal error at any depth ends the whole walk, while recorded failures do not.
      if (auto s = collect_below(*sub, dir, p, out); !s) return s;
    } else if (S_ISREG(est.st_mode) && has_image_extension(p)) {
      // Keys are '/'-joined relative names, the same on both sides, and pairing matches on them.
      out.images[*name] = p;
    }
  }
  return {};
}

}  // namespace

bool has_image_extension(const fs::path& path) {
  const std::string file = path.filename().string();
  const auto dot = file.rfind('.');
  // No dot, or only a leading dot, means no extension: ".png" gives false.
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext(file.data() + dot + 1, file.size() - dot - 1);
  // An extension that is not valid UTF-8 is changed by the lossy conversion and is rejected.
  if (paths::lossy_utf8(ext) != ext) return false;
  return std::any_of(std::begin(kImageExtensions), std::end(kImageExtensions),
                     [&](std::string_view e) { return iequals_ascii(e, ext); });
}

// Root /b and path /b/x/./y.png give "x/y.png"; a path outside the root, or the root itself, gives
// no name.
std::optional<std::string> relative_name(const fs::path& root, const fs::path& path) {
  auto rest = paths::strip_prefix(path, root);
  if (!rest) return std::nullopt;
  std::string name;
  for (const auto& c : paths::components(*rest)) {
    if (c.kind == paths::ComponentKind::CurDir) continue;
    if (!name.empty()) name += '/';
    name += paths::lossy_utf8(c.text);
  }
  if (name.empty()) return std::nullopt;
  return name;
}

Status guard_output_dir(const fs::path& out, std::span<const fs::path> inputs,
                        std::span<const std::string_view> markers) {
  // Both sides are normalised so that links and ".." cannot hide one lying inside the other.
  const fs::path norm_out = normalise_path(out);
  const fs::path images = norm_out / "images";
  for (const auto& input : inputs) {
    const fs::path norm_in = normalise_path(input);
    // Refused when the output is an input or lies below one, or when an input lies below the
    // output's images folder, which is removed before every run.
    if (paths::starts_with(norm_out, norm_in) || paths::starts_with(norm_in, images))
      return fail(Error::invalid_configuration(
          fmt::format(fmt::runtime(msg::kInsideInput), paths::display(out), paths::display(norm_in))));
  }
  DIR* d = ::opendir(out.c_str());
  if (d == nullptr) {
    const int err = errno;
    // A missing output directory passes; it is created later.
    if (err == ENOENT) return {};
    return fail(Error::io_errno(fmt::format("reading output directory {}", paths::display(out)), err));
  }
  bool empty = true;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) empty = false;  // an entry that cannot be read is content too
      break;
    }
    // Only "." and ".." are skipped; the first other entry makes the folder non-empty and ends the
    // scan.
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    empty = false;
    break;
  }
  ::closedir(d);
  if (empty) return {};
  // A non-empty folder passes only when one of the markers is a regular file directly inside it,
  // with links followed.
  for (auto m : markers)
    if (is_regular_followed(out / m)) return {};
  std::string joined;
  for (size_t i = 0; i < markers.size(); ++i) {
    if (i) joined += " or ";
    joined += markers[i];
  }
  return fail(Error::message(fmt::format(fmt::runtime(msg::kForeign), paths::display(out), joined)));
}

Status clear_previous_report(const fs::path& out) {
  // The first removal that fails stops the loop and leaves the later names in place.
  for (auto name : kPreviousReportFiles) {
    // Removed from the output's own handle, never through a link below it.
    const fs::path p = out / name;
    if (auto removed = root_policy::io::remove_output(p); !removed)
      return fail(removed.error().wrap(fmt::format("removing stale {}", paths::display(p))));
  }
  return {};
}

Result<Collected> collect_images(const fs::path& dir) {
  struct stat st;
  // Missing and non-directory starts get distinct messages; any stat failure counts as missing.
  if (::stat(dir.c_str(), &st) != 0) return fail(Error::io(paths::display(dir), std::string(msg::kNoDirectory)));
  if (!S_ISDIR(st.st_mode)) return fail(Error::io(paths::display(dir), std::string(msg::kIsFile)));

  // The start itself may be a link (the caller named it); below it every
  // folder is opened from the one that listed it without following a link,
  // links are recorded and never followed, and a directory that cannot be
  // read is recorded while the rest of the tree is still collected.
  const auto root = root_policy::inputs::Root::open(dir);
  auto top = root->dir();
  // Failing to open the start folder is fatal, unlike any failure below it.
  if (!top) return fail(Error::io(fmt::format("walking {}", paths::display(dir)),
                                  std::error_code(top.error().os_error(), std::system_category())));
  Collected out;
  // The start is passed as both the collected folder and the current one, so names begin below it.
  if (auto s = collect_below(**top, dir, dir, out); !s) return fail(s.error());
  return out;
}

PairMap pair_sides(const Collected& baseline, const Collected& capture) {
  PairMap pairs;
  // A name found on one side only leaves the other side unset; on each side an unreadable record
  // is assigned after an image of the same name and replaces it.
  for (const auto& [n, p] : baseline.images) pairs[n].baseline = Source::image(p);
  for (const auto& [n, m] : baseline.unreadable) pairs[n].baseline = Source::unreadable(m);
  for (const auto& [n, p] : capture.images) pairs[n].capture = Source::image(p);
  for (const auto& [n, m] : capture.unreadable) pairs[n].capture = Source::unreadable(m);
  return pairs;
}

Selection select_pairs(const PairMap& pairs, std::span<const config::Glob> ignore,
                       std::span<const std::string> entries) {
  Selection s;
  for (const auto& [name, sides] : pairs) {
    // The ignore globs are checked first, so an ignored name is excluded whatever the entries
    // filter says.
    const bool ignored = std::any_of(ignore.begin(), ignore.end(), [&](const config::Glob& g) { return g.matches(name); });
    if (ignored || !paths::matches_entries(entries, name))
      s.excluded.push_back(name);
    else
      s.pairs.emplace_back(name, sides);
  }
  return s;
}

// Only region and mask patterns are checked, each against the names of the entries actually
// evaluated in this run.
void warn_unmatched_globs(const config::RunConfig& config, std::span<const report::Entry> entries) {
  const auto check = [&](std::string_view kind, const std::optional<std::string>& pattern) {
    if (!pattern) return;
    auto glob = config::compile_glob(*pattern);
    if (!glob) return;  // validation reports a bad pattern
    const bool matched =
        std::any_of(entries.begin(), entries.end(), [&](const report::Entry& e) { return glob->matches(e.name); });
    if (!matched) warn(fmt::format(fmt::runtime(msg::kUnmatched), kind, json::text::quoted(*pattern)));
  };
  for (const auto& r : config.region) check("region", r.glob);
  for (const auto& m : config.mask) check("mask", m.glob);
}

}  // namespace quorvex::run

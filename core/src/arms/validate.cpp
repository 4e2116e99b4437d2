/*
 * Validates a baseline and a capture arm. When both paths are directories, links followed, each
 * image found in either arm that passes the ignore and entries globs is loaded from both, compared
 * with check_mapped and its finding keys prefixed with the image name; otherwise, or when no image
 * remains, one whole-arm check_loaded comparison is used. The checks are merged and ordered, and a
 * diagnostic is added for any directory arm that holds no producer or inputs keys at all, before
 * finish(). enforce turns a nonzero exit code into an error only when valid arms are required.
 */
#include "arms/validate.hpp"

#include <algorithm>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "arms/records.hpp"
#include "config.hpp"
#include "config/glob.hpp"
#include "meta/text.hpp"
#include "meta/meta_settings.hpp"
#include "paths.hpp"
#include "run/run.hpp"

namespace quorvex::arms {

namespace fs = std::filesystem;

namespace {

namespace msg {
// Arguments: the arm's portable path and the list of record names looked at.
constexpr std::string_view kNoIdentity =
    "No fingerprint identity found in arm {}. Looked at: {}. Use --fingerprint-map FILE with record_files = "
    "[\"capture.json\", \"cost-card.json\"] or --meta-name NAME to select the run record.";
constexpr std::string_view kAdditional = "{} additional files";
}  // namespace msg

// Record names listed in one identity diagnostic.
constexpr size_t kListedNames = 64;

// Follows links; any error counts as not a directory.
bool is_dir_followed(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// An arm has identity when any key starts with "producer." or "inputs.".
bool has_identity_key(const Fingerprint& fp) {
  return std::ranges::any_of(fp, [](const auto& e) {
    return e.first.starts_with("producer.") || e.first.starts_with("inputs.");
  });
}

// The first pattern that does not compile fails the whole list.
Result<std::vector<config::Glob>> compile_all(std::span<const std::string> patterns) {
  std::vector<config::Glob> out;
  for (const auto& p : patterns) {
    auto g = config::compile_glob(p);
    if (!g) return fail(g.error());
    out.push_back(std::move(*g));
  }
  return out;
}

bool any_match(const std::vector<config::Glob>& globs, std::string_view name) {
  return std::ranges::any_of(globs, [&](const config::Glob& g) { return g.matches(name); });
}

// The sidecar names, relative to the arm directory, consulted for one image.
void add_record_names(std::set<std::string>& names, std::string_view image, std::string_view meta_name) {
  const fs::path path(image);
  std::string dirs;
  for (const auto& c : paths::components(path.parent_path())) {
    dirs += c.text + "/";
    names.insert(dirs + std::string(meta_name));
  }
  std::string stem = path.stem().string();
  if (!meta::text::valid_utf8(stem)) stem.clear();
  names.insert(fmt::format("{}{}.{}", dirs, stem, meta_name));
}

void prefix_keys(std::vector<Finding>& list, std::string_view image) {
  for (Finding& f : list) f.key = fmt::format("{}:{}", image, f.key);
}

template <class T>
void append(std::vector<T>& to, std::vector<T>& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// Needs at least one check. The first check's settings (ignore, vary, compare, record limit) are
// kept; lists are concatenated and the highest exit code wins, so 4 outranks 3.
ArmCheck merge_checks(std::vector<ArmCheck>& checks) {
  ArmCheck result = std::move(checks.front());
  for (size_t i = 1; i < checks.size(); ++i) {
    ArmCheck& c = checks[i];
    append(result.offending, c.offending);
    append(result.ignored, c.ignored);
    append(result.covered_by_vary, c.covered_by_vary);
    append(result.covered_by_derivation, c.covered_by_derivation);
    append(result.allowed_unreached, c.allowed_unreached);
    append(result.diagnostics, c.diagnostics);
    append(result.unmapped.keys, c.unmapped.keys);
    append(result.outcomes.keys, c.outcomes.keys);
    append(result.absent_fields, c.absent_fields);
    append(result.mapped_keys, c.mapped_keys);
    result.exit_code = std::max(result.exit_code, c.exit_code);
  }
  if (result.exit_code != 0) result.result = ComparisonResult::InvalidComparison;
  return result;
}

// Stable sort by key keeps the original order within one key; std::unique then drops only adjacent
// elements equal in every field, so different findings for one key all stay.
template <class T, class Key>
void sort_unique(std::vector<T>& list, Key key) {
  std::ranges::stable_sort(list, [&](const T& l, const T& r) { return key(l) < key(r); });
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

void order(ArmCheck& check) {
  const auto by_key = [](const Finding& f) -> const std::string& { return f.key; };
  for (auto* list : {&check.absent_fields, &check.offending, &check.ignored, &check.covered_by_vary,
                     &check.covered_by_derivation})
    sort_unique(*list, by_key);
  sort_unique(check.allowed_unreached, [](const AllowedUnreached& a) -> const std::string& { return a.criterion; });
}

// The set keeps names sorted and distinct; at most 64 are listed, then a count of the rest.
std::string identity_diagnostic(const fs::path& arm, std::set<std::string> names, const FingerprintMap* map) {
  if (map) {
    names.insert(map->record_files.begin(), map->record_files.end());
    for (const auto& [dest, src] : map->fields)
      if (src.file) names.insert(*src.file);
    for (const auto& r : map->readiness) {
      if (r.reached.file) names.insert(*r.reached.file);
      if (r.observed.file) names.insert(*r.observed.file);
    }
  }
  std::vector<std::string> items;
  for (const auto& n : names) {
    if (items.size() == kListedNames) break;
    items.push_back(n);
  }
  if (names.size() > kListedNames) items.push_back(fmt::format(msg::kAdditional, names.size() - kListedNames));
  return fmt::format(msg::kNoIdentity, paths::portable(arm), fmt::join(items, ", "));
}

}  // namespace

Result<ArmCheck> validate_paths(const fs::path& baseline, const fs::path& capture, const config::RunConfig& config) {
  const meta::MetaOptions& options = config.meta;
  std::optional<FingerprintMap> map_value;
  if (options.fingerprint_map) {
    auto m = FingerprintMap::read(*options.fingerprint_map);
    if (!m) return fail(m.error());
    map_value = std::move(*m);
  }
  const FingerprintMap* map = map_value ? &*map_value : nullptr;

  // Precedence: the option (validated here), then the map's limit, then the default.
  uint64_t limit = kDefaultRecordBytes;
  if (options.max_record_bytes) {
    if (auto s = meta::validate_record_limit(*options.max_record_bytes); !s) return fail(s.error());
    limit = *options.max_record_bytes;
  } else if (map) {
    limit = map->max_record_bytes;
  }

  const std::string& meta_name = options.meta_name;
  std::vector<ArmCheck> checks;
  std::set<std::string> record_names{meta_name};
  const bool directories = is_dir_followed(baseline) && is_dir_followed(capture);
  bool identity[2] = {false, false};

  if (directories) {
    auto b = run::collect_images(baseline);
    if (!b) return fail(b.error());
    auto c = run::collect_images(capture);
    if (!c) return fail(c.error());
    std::set<std::string> images;
    for (const auto& [name, path] : b->images) images.insert(name);
    for (const auto& [name, path] : c->images) images.insert(name);
    auto ignore = compile_all(config.ignore);
    if (!ignore) return fail(ignore.error());
    auto entries = compile_all(config.entries);
    if (!entries) return fail(entries.error());

    // The union of both arms' images is compared, so an image present in one arm only still yields
    // a check against absent records.
    for (const std::string& image : images) {
      // An empty entries list admits every image that is not ignored.
      if (any_match(*ignore, image) || (!entries->empty() && !any_match(*entries, image))) continue;
      auto fb = load_named_with_limit(baseline, image, meta_name, map, limit);
      if (!fb) return fail(fb.error());
      auto fc = load_named_with_limit(capture, image, meta_name, map, limit);
      if (!fc) return fail(fc.error());
      identity[0] = identity[0] || has_identity_key(*fb);
      identity[1] = identity[1] || has_identity_key(*fc);
      add_record_names(record_names, image, meta_name);
      ArmCheck check = check_mapped(*fb, *fc, options.intended, options.arm_ignore, map, options.allow_unreached);
      for (auto* list : {&check.offending, &check.ignored, &check.covered_by_vary, &check.covered_by_derivation})
        prefix_keys(*list, image);
      checks.push_back(std::move(check));
    }
  }
  // Reached when the arms are not both directories or every image was filtered out.
  if (checks.empty()) {
    auto whole = check_loaded(baseline, capture, options, map, limit);
    if (!whole) return fail(whole.error());
    checks.push_back(std::move(*whole));
  }

  ArmCheck result = merge_checks(checks);
  order(result);

  // The arm's own records are loaded as a whole arm, and the diagnostic is added only when neither
  // an image nor those records held an identity key.
  if (directories) {
    const fs::path* arms[2] = {&baseline, &capture};
    for (int i = 0; i < 2; ++i) {
      auto own = load_with_limit(*arms[i], meta_name, map, limit);
      if (!own) return fail(own.error());
      if (!identity[i] && !has_identity_key(*own))
        result.diagnostics.push_back(identity_diagnostic(*arms[i], record_names, map));
    }
  }
  // finish() runs after every list, diagnostics included, is complete.
  result.finish();
  return result;
}

// A load failure passes through; a nonzero exit code becomes a refusal that carries the full
// check.
Status enforce(const fs::path& baseline, const fs::path& capture, const config::RunConfig& config) {
  if (!config.meta.require_valid_arms) return {};
  auto check = validate_paths(baseline, capture, config);
  if (!check) return fail(check.error());
  if (check->exit_code != 0) return fail(Error::arm_identity_refused(std::make_shared<const ArmCheck>(std::move(*check))));
  return {};
}

}  // namespace quorvex::arms

/*
 * Reads a fingerprint map from a size-bounded regular file, parses it as JSON or as TOML, and
 * validates it. Validation first folds subtree entries into the field mappings, then checks
 * counts, globs, sibling file names, destinations, source paths and readiness criteria. The free
 * functions then answer questions about dotted keys against a loaded map: which keys it names,
 * which tokens match a key or its source name, which keys are derived, which absence policy
 * applies, and what value a flattened fingerprint holds at a key. Keys are compared on dot
 * boundaries throughout, and a destination's trailing "[]" suffixes are stripped before
 * comparison.
 */
#include "arms/arms.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "arms/records.hpp"
#include "config/glob.hpp"
#include "config/text.hpp"
#include "meta/text.hpp"
#include "meta/meta_settings.hpp"
#include "paths.hpp"
#include "root_policy/inputs.hpp"
#include "root_policy/io.hpp"

namespace quorvex::arms {

namespace fs = std::filesystem;
namespace io = root_policy::io;

namespace {

namespace msg {
constexpr std::string_view kEvidenceBound = "evidence input must be a bounded regular file";
constexpr std::string_view kEvidenceLimit = "evidence exceeds byte limit";
constexpr std::string_view kDuplicateSubtree = "duplicate subtree destination {}";
constexpr std::string_view kLimits = "fingerprint map exceeds field, predicate or sibling limit";
constexpr std::string_view kOutcomeCount = "outcomes requires at most 128 globs";
constexpr std::string_view kOutcomeBlank = "outcome globs must be nonempty";
constexpr std::string_view kDestination = "unsupported fingerprint destination {}";
constexpr std::string_view kEmptyPath = "mapping path must be nonempty";
constexpr std::string_view kWildPath =
    "mapping source path {}: wildcards are unsupported; use a dotted path with an explicit numeric array index";
constexpr std::string_view kExclusions = "too many subtree exclusions";
constexpr std::string_view kDerives = "derives requires at most 128 exact nonempty keys per field";
constexpr std::string_view kReadinessAbsent = "absent is supported only in field mappings";
constexpr std::string_view kReadinessDerives = "derives is supported only in field mappings";
constexpr std::string_view kReadinessNames = "readiness mapping names must be nonempty and unique";
}  // namespace msg

// Bounds of one map.
constexpr uint64_t kMapBytes = 1048576;
// Counted after subtrees are merged, so subtree entries count toward the field limit.
constexpr size_t kMaxFields = 128;
constexpr size_t kMaxReadiness = 32;
// Applies separately to the distinct source file names and to the record files.
constexpr size_t kMaxFiles = 32;
// Bounds the outcomes, and also each field's exclusions and derives.
constexpr size_t kMaxPatterns = 128;

// Destinations accepted exactly, and prefixes under which any key is accepted.
constexpr std::string_view kExactDestinations[] = {"run.env",         "run.mode",        "run.session",
                                                   "producer.build",  "producer.binary", "inputs.identity",
                                                   "run.readiness[]"};
// Any key below these is accepted. For example, run.env.HOME is accepted, but run.envX and a bare
// inputs are not.
constexpr std::string_view kDestinationPrefixes[] = {"inputs.", "run.env.", "producer.build."};

// Readiness keys have the form run.readiness.<name>.reached or run.readiness.<name>.observed.
constexpr std::string_view kReadinessKey = "run.readiness";

Error invalid(std::string text) { return Error::invalid_configuration(std::move(text)); }

// The '[' character also counts as a wildcard, so an array index must be a dotted segment such as
// items.0, never items[0].
bool has_wildcard(std::string_view s) { return s.find_first_of("*?[{") != std::string_view::npos; }

bool under(std::string_view key, std::string_view base) {
  // The key must equal base or continue it after a dot. For base run.env, run.env.HOME is under it
  // but run.envX is not.
  return key == base || (key.size() > base.size() && key.starts_with(base) && key[base.size()] == '.');
}

// The whole content of a regular file of at most `limit` bytes, read without
// following a symbolic link at the path.
Result<std::string> read_evidence(const fs::path& path, uint64_t limit) {
  // Below an input root no link is followed on the way to the file either.
  auto inspected = root_policy::inputs::lstat(path);
  if (!inspected) {
    const int err = inspected.error().os_error();
    // ELOOP, a link met at the path or on the way, is reported as a configuration fault. Any other
    // error is reported as I/O with its errno.
    if (err == ELOOP) return fail(invalid(std::string(msg::kEvidenceBound)));
    return fail(Error::io_errno(fmt::format("reading {}", paths::display(path)), err));
  }
  const struct stat st = *inspected;
  // A non-regular file, or one larger than the limit by its stat, is rejected before it is opened.
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit) return fail(invalid(std::string(msg::kEvidenceBound)));
  auto file = root_policy::inputs::open_file(path);
  if (!file) {
    if (file.error().os_error() == ELOOP) return fail(invalid(std::string(msg::kEvidenceBound)));
    return fail(file.error().wrap("opening evidence"));
  }
  io::Bytes bytes;
  // Reading one byte past the limit catches a file that grew after the stat. With a limit of
  // 1,048,576, reading 1,048,577 bytes fails.
  if (auto r = file->read_up_to(bytes, limit + 1); !r) return fail(r.error().wrap("reading evidence"));
  if (bytes.size() > limit) return fail(invalid(std::string(msg::kEvidenceLimit)));
  return std::string(bytes.begin(), bytes.end());
}

// For example, run.readiness[] matches exactly and producer.build.os matches by prefix.
bool accepted_destination(std::string_view d) {
  return std::ranges::find(kExactDestinations, d) != std::end(kExactDestinations) ||
         std::ranges::any_of(kDestinationPrefixes, [&](std::string_view p) { return d.starts_with(p); });
}

// Every source of the map: field mappings in key order, then each readiness
// criterion's reached and observed.
template <class F>
void for_each_source(const FingerprintMap& m, F&& f) {
  for (const auto& [dest, src] : m.fields) f(src);
  for (const auto& r : m.readiness) {
    f(r.reached);
    f(r.observed);
  }
}

// `base` is the map's own directory: the names it lists are checked there,
// never against the process's working directory.
Status validate(FingerprintMap& m, const fs::path& base) {
  // The record byte limit is checked first, before the map is changed.
  if (auto s = meta::validate_record_limit(m.max_record_bytes); !s) return s;

  while (!m.subtrees.empty()) {
    // Moves each subtree entry node into the fields, marked as a subtree, without copying it. A
    // destination already among the fields is rejected. The loop ends with subtrees empty.
    auto node = m.subtrees.extract(m.subtrees.begin());
    node.mapped().subtree = true;
    if (m.fields.contains(node.key()))
      return fail(invalid(fmt::format(msg::kDuplicateSubtree, json::text::quoted(node.key()))));
    m.fields.insert(std::move(node));
  }

  // Collects distinct file names, so several sources naming one file count once against kMaxFiles.
  std::set<std::string> files;
  for_each_source(m, [&](const Source& s) {
    if (s.file) files.insert(*s.file);
  });
  if (m.fields.size() > kMaxFields || m.readiness.size() > kMaxReadiness || files.size() > kMaxFiles ||
      m.record_files.size() > kMaxFiles)
    return fail(invalid(std::string(msg::kLimits)));

  if (m.outcomes.size() > kMaxPatterns) return fail(invalid(std::string(msg::kOutcomeCount)));
  for (const auto& o : m.outcomes) {
    if (config::text::blank(o)) return fail(invalid(std::string(msg::kOutcomeBlank)));
    // Each outcome must compile as a glob, and the compile error is returned unchanged.
    if (auto g = config::compile_glob(o); !g) return fail(g.error());
  }

  for (const auto& f : m.record_files)
    if (auto p = safe_sibling(base, f); !p) return fail(p.error());

  for (const auto& [dest, src] : m.fields)
    if (!accepted_destination(dest)) return fail(invalid(fmt::format(msg::kDestination, json::text::quoted(dest))));

  // Starts as success and keeps only the first failure. for_each_source cannot stop early, so
  // later sources return at once.
  Status sources;
  for_each_source(m, [&](const Source& s) {
    if (!sources) return;
    if (s.path.empty()) sources = fail(invalid(std::string(msg::kEmptyPath)));
    else if (has_wildcard(s.path)) sources = fail(invalid(fmt::format(msg::kWildPath, json::text::quoted(s.path))));
    else if (s.file) {
      if (auto p = safe_sibling(base, *s.file); !p) sources = fail(p.error());
    }
  });
  if (!sources) return sources;

  // Per field, the exclusions must be at most 128 and each must compile as a glob. Derives must be
  // at most 128 keys, each nonempty and without wildcards.
  for (const auto& [dest, src] : m.fields) {
    if (src.exclude.size() > kMaxPatterns) return fail(invalid(std::string(msg::kExclusions)));
    for (const auto& e : src.exclude)
      if (auto g = config::compile_glob(e); !g) return fail(g.error());
    if (src.derives.size() > kMaxPatterns ||
        std::ranges::any_of(src.derives, [](const std::string& d) { return config::text::blank(d) || has_wildcard(d); }))
      return fail(invalid(std::string(msg::kDerives)));
  }

  std::set<std::string> names;
  for (const auto& r : m.readiness) {
    if (r.reached.absent || r.observed.absent) return fail(invalid(std::string(msg::kReadinessAbsent)));
    if (!r.reached.derives.empty() || !r.observed.derives.empty())
      return fail(invalid(std::string(msg::kReadinessDerives)));
    // Names must be unique because each becomes part of the key run.readiness.<name>.
    if (config::text::blank(r.name) || !names.insert(r.name).second)
      return fail(invalid(std::string(msg::kReadinessNames)));
  }
  return {};
}

// The source name of `key` under a mapping with base `base` and source path `path`.
std::optional<std::string> source_name(std::string_view key, std::string_view base, std::string_view path) {
  // For base inputs.a and path x.y, the key inputs.a gives x.y and inputs.a.b gives x.y.b. A key
  // outside the base gives nothing.
  if (key == base) return std::string(path);
  if (key.size() > base.size() && key.starts_with(base) && key[base.size()] == '.')
    return std::string(path) + std::string(key.substr(base.size()));
  return std::nullopt;
}

}  // namespace

// Strips every trailing "[]": run.readiness[] becomes run.readiness, and a[][] becomes a.
std::string_view destination_base(std::string_view destination) {
  while (destination.ends_with("[]")) destination.remove_suffix(2);
  return destination;
}

Result<FingerprintMap> FingerprintMap::read(const fs::path& path) {
  auto text = read_evidence(path, kMapBytes);
  if (!text) return fail(text.error());
  FingerprintMap map;
  // A .json extension selects JSON, and any other extension is read as TOML after a UTF-8 check.
  // JSON faults are reported as report JSON errors and TOML faults as invalid configuration.
  if (path.extension() == ".json") {
    auto parsed = json::from_text<FingerprintMap>(*text);
    if (!parsed) return fail(Error::report_json(parsed.error().to_string()));
    map = std::move(*parsed);
  } else {
    if (auto fault = meta::text::utf8_fault(*text)) return fail(invalid(meta::text::describe(*fault)));
    auto parsed = json::from_toml<FingerprintMap>(*text);
    if (!parsed) return fail(invalid(parsed.error().to_string()));
    map = std::move(*parsed);
  }
  const fs::path dir = path.parent_path();
  // A bare file name has an empty parent, so sibling names are checked against "." instead.
  if (auto s = validate(map, dir.empty() ? fs::path(".") : dir); !s) return fail(s.error());
  return map;
}

// True for fingerprint.schema, for a key under any destination base or any derived key, and for
// any run.readiness. key once readiness criteria exist.
bool FingerprintMap::names(std::string_view key) const {
  if (key == "fingerprint.schema") return true;
  for (const auto& [dest, src] : fields) {
    if (under(key, destination_base(dest))) return true;
    for (const auto& d : src.derives)
      if (under(key, d)) return true;
  }
  return !readiness.empty() && key.starts_with("run.readiness.");
}

bool matches(std::string_view pattern, std::string_view key) {
  // A pattern matches a key it equals, a dotted prefix of it (run matches run.env.A) or a dotted
  // suffix of it (env matches run.env). Otherwise the pattern is compiled as a glob, and a pattern
  // that does not compile matches nothing.
  if (key == pattern) return true;
  if (key.size() > pattern.size() && key.starts_with(pattern) && key[pattern.size()] == '.') return true;
  if (key.size() > pattern.size() && key.ends_with(pattern) && key[key.size() - pattern.size() - 1] == '.')
    return true;
  auto glob = config::compile_glob(pattern);
  return glob && glob->matches(key);
}

std::vector<TokenMatch> token_matches(std::span<const std::string> tokens, std::string_view key,
                                      const FingerprintMap* map) {
  // Gathers the source names this key maps from through fields and readiness criteria, without
  // duplicates.
  std::set<std::string> sources;
  if (map) {
    for (const auto& [dest, src] : map->fields)
      if (auto n = source_name(key, destination_base(dest), src.path)) sources.insert(std::move(*n));
    for (const auto& r : map->readiness) {
      const std::string stem = std::string(kReadinessKey) + "." + r.name;
      if (auto n = source_name(key, stem + ".reached", r.reached.path)) sources.insert(std::move(*n));
      if (auto n = source_name(key, stem + ".observed", r.observed.path)) sources.insert(std::move(*n));
    }
  }
  std::vector<TokenMatch> out;
  const auto add = [&](TokenMatch m) {
    // Adds a match only if an equal one is not already present.
    if (std::ranges::find(out, m) == out.end()) out.push_back(std::move(m));
  };
  for (const auto& token : tokens) {
    if (matches(token, key)) add({token, MatchedName::Destination, std::string(key)});
    for (const auto& s : sources)
      if (matches(token, s)) add({token, MatchedName::Source, s});
  }
  return out;
}

std::set<std::string> derived_keys(const FingerprintMap* map, std::span<const std::string> tokens) {
  std::set<std::string> derived;
  if (!map) return derived;
  // Repeats until no pass adds a key. For example, if a token matches field A, which derives B,
  // and field B derives C, the second pass adds C.
  for (bool grew = true; grew;) {
    const size_t before = derived.size();
    for (const auto& [dest, src] : map->fields)
      if (derived.contains(dest) || !token_matches(tokens, dest, map).empty())
        derived.insert(src.derives.begin(), src.derives.end());
    grew = derived.size() > before;
  }
  return derived;
}

AbsencePolicy absence_policy(const FingerprintMap* map, std::string_view key) {
  // Readiness keys always count as missing.
  if (!map || key.starts_with(kReadinessKey)) return AbsencePolicy::Missing;
  const std::string* best = nullptr;
  const Source* chosen = nullptr;
  for (const auto& [dest, src] : map->fields) {
    if (!under(key, destination_base(dest))) continue;
    // The longest covering destination wins, and with >= a later one of equal length replaces an
    // earlier one. For key inputs.a.b with destinations inputs.a and inputs.a.b, the latter is
    // chosen.
    if (!best || dest.size() >= best->size()) {
      best = &dest;
      chosen = &src;
    }
  }
  if (!chosen) return AbsencePolicy::Missing;
  // The chosen field's own policy wins; otherwise the map's default applies.
  return chosen->absent.value_or(map->absent);
}

std::optional<json::Value> field_value(const Fingerprint& fingerprint, std::string_view key) {
  // An exact entry is returned as it stands.
  if (auto it = fingerprint.find(std::string(key)); it != fingerprint.end()) return it->second;
  const std::string prefix = std::string(key) + ".";
  json::Value object = json::Value::object();
  // The fingerprint is ordered, so lower_bound finds the first key with the prefix and the loop
  // stops at the first key without it. For run.env.A = 1 and run.env.B = 2, the key run.env gives
  // {"A": 1, "B": 2}.
  for (auto it = fingerprint.lower_bound(prefix); it != fingerprint.end() && it->first.starts_with(prefix); ++it)
    object.insert(it->first.substr(prefix.size()), it->second);
  // No exact entry and no key below it gives no value.
  if (object.as_object().empty()) return std::nullopt;
  return object;
}

}  // namespace quorvex::arms

/*
 * Loads the flat metadata sidecars of one image and judges a baseline/capture pair by them. Plain
 * loading walks candidate sidecar paths from the root down to the image and merges them, so more
 * specific files override general ones; with a fingerprint map the arms loader is used instead.
 * check_named loads both sides and sorts each key into intended variables, differences covered by
 * derivation, and counted or ignored differences. It then gathers reasons from undeclared
 * differences, absent sides, missing required keys and mismatched declared changes, and sets the
 * validity to Valid, Unknown or Invalid. capture_evidence folds alias keys of two sidecar chains
 * into canonical provenance names, and same_capture compares two such sets.
 */
#include "meta/meta.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "arms/arms.hpp"
#include "arms/records.hpp"
#include "config/text.hpp"
#include "meta/text.hpp"
#include "paths.hpp"
#include "root_policy/inputs.hpp"
#include "root_policy/io.hpp"

namespace quorvex::meta {

namespace fs = std::filesystem;
namespace io = root_policy::io;

namespace {

namespace msg {
// Each message is a fmt pattern; the number of {} slots must match the arguments passed where it
// is used.
constexpr std::string_view kSymlink = "{}: symlinks are not followed";
constexpr std::string_view kTooLarge = "{}: larger than {} bytes";
constexpr std::string_view kInvalidJson = "{}: invalid JSON: {}";
constexpr std::string_view kNotObject = "{}: not a JSON object";
constexpr std::string_view kNested = "{}: key {} has a nested value (sidecars are flat: string, number, bool or null)";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
constexpr std::string_view kBaselineSidecar = "baseline sidecar: {}";
constexpr std::string_view kCaptureSidecar = "capture sidecar: {}";
// Used only when the checker is in required mode, where undeclared differences make the pair
// invalid.
constexpr std::string_view kRequiredUndeclared =
    "configuration differs on undeclared keys: {} (declare them with --declare to accept)";
constexpr std::string_view kAbsentOrEmpty = "{} metadata is absent or empty; supply --meta-name {} with a sidecar";
constexpr std::string_view kRequiredKey = "{} required capture key {} is absent or empty in --meta-name {}";
constexpr std::string_view kDeclaredMismatch = "{} declared key {} does not match expected {} ({})";
// The first slot takes up to kNamedUndeclared keys, the second the kMore suffix or nothing.
constexpr std::string_view kUndeclared =
    "metadata differs on undeclared keys: {}{}; use --declare KEY for an intentional change or "
    "--require-matching-meta to reject it";
constexpr std::string_view kMore = ", and {} more";
}  // namespace msg

constexpr std::string_view kBaselineSide = "baseline";
constexpr std::string_view kCaptureSide = "capture";

// Undeclared keys named in the reason of an unrequired check.
constexpr size_t kNamedUndeclared = 8;

// Sidecar members that may hold nested objects (flattened into dotted keys).
constexpr std::array<std::string_view, 4> kNestedMembers = {"run", "inputs", "producer", "fingerprint"};
// "fingerprint" has no prefix entry, so only a member named exactly "fingerprint" is flattened; a
// top-level "fingerprint.x" must hold a scalar.
constexpr std::array<std::string_view, 3> kNestedPrefixes = {"run.", "inputs.", "producer."};

// Keys whose differences the built-in ignore list never hides (ASCII-lowered prefix test).
constexpr std::array<std::string_view, 8> kProtectedPrefixes = {
    "qualification.", "producer.", "inputs.", "run.mode", "run.env", "run.readiness", "run.session", "fingerprint."};

// Capture evidence: the files read, and the normalised keys folded into each canonical name.
constexpr std::string_view kCostCard = "cost-card.json";
// One canonical provenance name and up to five normalised source keys that fold into it.
struct Alias {
  std::string_view canonical;
  std::array<std::string_view, 5> sources;  // unused places stay empty
  bool folds(std::string_view key) const {
    // The emptiness test matters because the padding slots are empty, so an empty key would
    // otherwise fold into every alias that has padding.
    return !key.empty() && std::ranges::find(sources, key) != sources.end();
  }
};
// Keys are compared after normalise_key, so "Git-Head" becomes "git_head" and folds into
// source_head; when several sources are present, the one met last overwrites the earlier ones.
constexpr std::array<Alias, 5> kAliases = {{
    {"source_head", {"git_head", "source_head", "build_commit", "source_git_head", "producer_build_commit"}},
    {"binary_sha256", {"binary_sha", "binary_hash", "binary_sha256", "producer_binary", "build_binary_sha256"}},
    {"capture_id", {"capture_id", "capture_uuid"}},
    {"content_hash", {"content_hash", "capture_hash", "capture_sha256"}},
    {"timestamp", {"capture_timestamp"}},
}};

std::string shown(const fs::path& p) { return paths::display(p); }

// Only A to Z change; every other byte, UTF-8 included, is copied as it is.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool any_glob(const std::vector<config::Glob>& globs, std::string_view key) {
  return std::ranges::any_of(globs, [&](const config::Glob& g) { return g.matches(key); });
}

bool any_matches(const std::vector<std::string>& entries, std::string_view key) {
  return std::ranges::any_of(entries, [&](const std::string& e) { return arms::matches(e, key); });
}

bool intended_match(const MetaChecker& c, std::string_view key) {
  return any_glob(c.intended_globs, key) || any_matches(c.intended, key);
}

// Both the lowering and the prefix test widen the protection: "Run.Mode" and "run.modes" are both
// protected by "run.mode".
bool is_protected(std::string_view key) {
  const std::string lower = ascii_lower(key);
  return std::ranges::any_of(kProtectedPrefixes, [&](std::string_view p) { return lower.starts_with(p); });
}

// Keys named here are never counted as covered by derivation, so their differences stay in the
// counted or ignored lists.
bool derivation_exempt(std::string_view key) {
  return key == "fingerprint.schema" ||
         (key.starts_with("run.readiness.") && (key.ends_with(".criterion") || key.ends_with(".reached")));
}

bool flattened_member(std::string_view name) {
  return std::ranges::find(kNestedMembers, name) != kNestedMembers.end() ||
         std::ranges::any_of(kNestedPrefixes, [&](std::string_view p) { return name.starts_with(p); });
}

// A null map and a missing key both give null; the pointer stays valid only while the map lives.
const json::Value* lookup(const MetaMap* map, const std::string& key) {
  if (!map) return nullptr;
  auto it = map->find(key);
  return it == map->end() ? nullptr : &it->second;
}

// A missing side shows as kAbsent, so present-versus-absent is visible in the report.
report::MetaDiff diff_entry(const std::string& key, const json::Value* b, const json::Value* c) {
  return {key, b ? render(*b) : std::string(kAbsent), c ? render(*c) : std::string(kAbsent)};
}

// The set gives each key once and in byte order; a null map contributes nothing.
std::vector<std::string> union_keys(const MetaMap* b, const MetaMap* c) {
  std::set<std::string> keys;
  for (const MetaMap* m : {b, c})
    if (m)
      for (const auto& [k, v] : *m) keys.insert(k);
  return {keys.begin(), keys.end()};
}

std::string join(std::span<const std::string> items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// The candidate sidecar paths of an image, most general first.
std::vector<fs::path> candidates(const fs::path& root, std::string_view image_name, const std::string& meta_name) {
  // Splits on every "/": "a/b/c.png" gives a, b, c.png, and "a//b" gives an empty middle part. At
  // least one part is always pushed, so parts.back() below is defined.
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t slash = image_name.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(image_name.substr(start));
      break;
    }
    parts.push_back(image_name.substr(start, slash - start));
    start = slash + 1;
  }
  std::vector<fs::path> out;
  fs::path dir = root;
  // For root R, image "a/b/c.png" and name "meta.json" the list is R/meta.json, R/a/meta.json,
  // R/a/b/meta.json, R/a/b/c.meta.json.
  out.push_back(dir / meta_name);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    dir /= parts[i];
    out.push_back(dir / meta_name);
  }
  const std::string_view last = parts.back();
  const fs::path last_path(last);
  std::string stem = last_path.stem().string();
  // When the stem cannot be used, the last part is kept whole as the prefix.
  if (last == "." || last == ".." || stem.empty() || !text::valid_utf8(stem)) stem = std::string(last);
  out.push_back(dir / fmt::format("{}.{}", stem, meta_name));
  return out;
}

// One sidecar file's map; nothing when the candidate is passed over.
std::expected<std::optional<MetaMap>, std::string> read_sidecar(const fs::path& path) {
  // Below an input root no link is followed on the way to the sidecar either.
  auto inspected = root_policy::inputs::lstat(path);
  // lstat does not follow a final link, so a symlinked sidecar is seen as a link and refused
  // below.
  if (!inspected) {
    const int err = inspected.error().os_error();
    // A name too long for the file system names no file: that sidecar is absent.
    if (err == ENOENT || err == ENAMETOOLONG) return std::optional<MetaMap>{};
    // ELOOP is reported with the symlink message rather than the system text.
    if (err == ELOOP) return std::unexpected(fmt::format(msg::kSymlink, shown(path)));
    return std::unexpected(fmt::format("{}: {}", shown(path), std::system_category().message(err)));
  }
  const struct stat& st = *inspected;
  if (S_ISLNK(st.st_mode)) return std::unexpected(fmt::format(msg::kSymlink, shown(path)));
  // A directory, FIFO or other non-regular entry is passed over like a missing file.
  if (!S_ISREG(st.st_mode)) return std::optional<MetaMap>{};
  // The size test runs before opening so an oversized file is refused without reading; it can
  // still grow before the read, hence the second test.
  if (static_cast<uint64_t>(st.st_size) > kSidecarBytes)
    return std::unexpected(fmt::format(msg::kTooLarge, shown(path), kSidecarBytes));

  // A link swapped in since the inspection is refused like one found by it.
  auto file = root_policy::inputs::open_file(path);
  if (!file) {
    if (file.error().os_error() == ELOOP) return std::unexpected(fmt::format(msg::kSymlink, shown(path)));
    return std::unexpected(fmt::format("{}: {}", shown(path), file.error().message()));
  }
  io::Bytes bytes;
  // Reading one byte past the limit detects a file that grew since the stat: kSidecarBytes + 1
  // bytes means too large.
  if (auto r = file->read_up_to(bytes, kSidecarBytes + 1); !r)
    return std::unexpected(fmt::format("{}: {}", shown(path), r.error().message()));
  if (bytes.size() > kSidecarBytes) return std::unexpected(fmt::format(msg::kTooLarge, shown(path), kSidecarBytes));
  const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // UTF-8 is checked before parsing so bad encoding gets its own message instead of a parser
  // error.
  if (!text::valid_utf8(content)) return std::unexpected(fmt::format("{}: {}", shown(path), msg::kNotUtf8));

  auto parsed = json::parse(content);
  if (!parsed) return std::unexpected(fmt::format(msg::kInvalidJson, shown(path), parsed.error().to_string()));
  if (!parsed->is_object()) return std::unexpected(fmt::format(msg::kNotObject, shown(path)));

  MetaMap out;
  // Members are taken in byte order, and scalars go in with insert_or_assign, so a repeated key
  // keeps the last value written.
  const json::Value members = json::sorted(*parsed);
  for (const auto& m : members.as_object()) {
    if (flattened_member(m.key)) {
      arms::flatten(m.key, m.value, out);
    } else if (m.value.is_array() || m.value.is_object()) {
      return std::unexpected(fmt::format(msg::kNested, shown(path), json::text::quoted(m.key)));
    } else {
      out.insert_or_assign(m.key, m.value);
    }
  }
  // A file holding {} still yields a present, empty map, which check_named reports as absent or
  // empty.
  return std::optional<MetaMap>(std::move(out));
}

std::expected<std::optional<MetaMap>, std::string> load_plain(const MetaChecker& checker, const fs::path& root,
                                                              std::string_view image_name) {
  // The map is created by the first sidecar found; because candidates run from general to
  // specific, a later file overrides shared keys: R/meta.json {"gpu":"a"} and R/a/c.meta.json
  // {"gpu":"b"} give "b".
  std::optional<MetaMap> side;
  for (const fs::path& candidate : candidates(root, image_name, checker.meta_name)) {
    auto file = read_sidecar(candidate);
    // Any refused candidate fails the whole load, even when others read fine.
    if (!file) return std::unexpected(std::move(file.error()));
    if (!*file) continue;
    if (!side) side.emplace();
    for (auto& [k, v] : **file) side->insert_or_assign(k, std::move(v));
  }
  // Readiness is applied only when at least one sidecar was found.
  if (side) arms::readiness(*side);
  return side;
}

std::expected<std::optional<MetaMap>, std::string> load_mapped(const MetaChecker& checker, const fs::path& root,
                                                               std::string_view image_name) {
  // The map file is read on every call; check_named reads it once more for derived keys.
  auto map = arms::FingerprintMap::read(*checker.fingerprint_map);
  if (!map) return std::unexpected(map.error().to_string());
  // A limit set on the checker wins over the map's own.
  const uint64_t limit = checker.max_record_bytes.value_or(map->max_record_bytes);
  bool read_any = false;
  auto fp = arms::load_named_with_limit(root, image_name, checker.meta_name, &*map, limit, &read_any);
  if (!fp) return std::unexpected(fp.error().to_string());
  // A side without a single record is absent, as in the plain form: the keys
  // that the map itself supplies are no metadata of the capture.
  if (!read_any) return std::optional<MetaMap>{};
  arms::readiness(*fp);
  // readiness runs before select, on the loaded map.
  arms::select(*fp, *map);
  return std::optional<MetaMap>(std::move(*fp));
}

// A required key holds a value that is not null and, as a string, not blank.
bool holds_required(const MetaMap* map, const std::string& key) {
  // Numbers, booleans and non-blank strings count as held; null, a blank string, a missing key or
  // a missing map do not.
  const json::Value* v = lookup(map, key);
  if (!v || v->is_null()) return false;
  return !v->is_string() || !config::text::blank(v->as_string());
}

// "Producer Build.Commit" becomes "producer_build_commit": letters lowered, and space, dash and
// dot turned into underscores.
std::string normalise_key(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    else if (c == ' ' || c == '-' || c == '.') c = '_';
  }
  return out;
}

// The text of an accepted evidence value for a canonical name.
std::optional<std::string> evidence_text(std::string_view canonical, const json::Value& v) {
  if (v.is_string()) {
    if (config::text::blank(v.as_string())) return std::nullopt;
    return v.as_string();
  }
  // Only timestamp accepts a number, and only an unsigned 64-bit one, written in decimal; other
  // kinds give nothing.
  if (canonical == "timestamp" && v.kind() == json::Kind::U64) return std::to_string(v.as_u64());
  return std::nullopt;
}

}  // namespace

// Reasons are JSON-quoted, so an embedded quote is escaped; no reasons gives "reasons: []".
std::string to_string(const CaptureValidity& validity) {
  std::string list;
  for (size_t i = 0; i < validity.reasons.size(); ++i) {
    if (i) list += ", ";
    list += json::text::quoted(validity.reasons[i]);
  }
  return fmt::format("CaptureValidity {{ status: {}, reasons: [{}] }}", display(validity.status), list);
}

// A field-by-field copy; the arm validation result is left for the compare run to set.
report::MetaSettings settings(const MetaChecker& checker) {
  report::MetaSettings out;
  out.allow_unreached = checker.allow_unreached;
  out.require_valid_arms = checker.require_valid_arms;
  out.arm_ignore = checker.arm_ignore;
  out.intended = checker.intended;
  out.required_keys = checker.required_keys;
  out.changes = checker.changes;
  out.name = checker.meta_name;
  out.required = checker.required;
  out.declared = checker.declared;
  out.ignored = checker.ignored;
  return out;
}

std::expected<std::optional<MetaMap>, std::string> load(const MetaChecker& checker, const fs::path& root,
                                                        std::string_view image_name) {
  // With a fingerprint map the plain candidate walk is not used at all.
  if (checker.fingerprint_map) return load_mapped(checker, root, image_name);
  return load_plain(checker, root, image_name);
}

// Strings render unquoted, so the string "1" and the number 1 display alike though they compare
// unequal.
std::string render(const json::Value& value) {
  if (value.is_string()) return value.as_string();
  return json::write_compact(json::sorted(value));
}

// Any one match is enough; the checks differ only in cost, not in outcome.
bool is_declared(const MetaChecker& checker, std::string_view key) {
  if (intended_match(checker, key)) return true;
  if (std::ranges::find(checker.declared, key) != checker.declared.end()) return true;
  if (any_glob(checker.declared_globs, key)) return true;
  return std::ranges::any_of(checker.changes, [&](const DeclaredChange& c) { return c.key == key; });
}

DiffSplit diff_split(const MetaChecker& checker, const MetaMap* baseline, const MetaMap* capture) {
  DiffSplit out;
  // Keys come in byte order, so both lists come out sorted.
  for (const std::string& key : union_keys(baseline, capture)) {
    const json::Value* b = lookup(baseline, key);
    const json::Value* c = lookup(capture, key);
    // Only equal values present on both sides are skipped; absent against present counts,
    // including absent against null.
    if (b && c && *b == *c) continue;
    // arm_ignore entries hide only when require_valid_arms is set, arm_ignore_globs always hide,
    // and ignore_globs never hide protected keys: "run.mode" under ignore glob "run.*" stays
    // counted.
    const bool ignored = (checker.require_valid_arms && any_matches(checker.arm_ignore, key)) ||
                         any_glob(checker.arm_ignore_globs, key) ||
                         (!is_protected(key) && any_glob(checker.ignore_globs, key));
    (ignored ? out.ignored : out.counted).push_back(diff_entry(key, b, c));
  }
  return out;
}

std::vector<std::string> violations(const MetaChecker& checker, std::span<const report::MetaDiff> entries) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    if (!is_declared(checker, e.key)) out.push_back(e.key);
  return out;
}

std::expected<MetaOutcome, std::string> check_named(const MetaChecker& checker, const fs::path& baseline_root,
                                                    std::string_view baseline_image, const fs::path& capture_root,
                                                    std::string_view capture_image) {
  // The baseline is loaded first; its failure returns before the capture is read, prefixed with
  // its side.
  auto loaded_b = load(checker, baseline_root, baseline_image);
  if (!loaded_b) return std::unexpected(fmt::format(msg::kBaselineSidecar, loaded_b.error()));
  auto loaded_c = load(checker, capture_root, capture_image);
  if (!loaded_c) return std::unexpected(fmt::format(msg::kCaptureSidecar, loaded_c.error()));
  // A null pointer stands for an absent side; B and C point into loaded_b and loaded_c, which
  // outlive every use below.
  const MetaMap* B = *loaded_b ? &**loaded_b : nullptr;
  const MetaMap* C = *loaded_c ? &**loaded_c : nullptr;

  MetaOutcome out;
  const std::vector<std::string> keys = union_keys(B, C);
  // Every key matching an intended rule is listed, whether or not its values differ.
  for (const std::string& key : keys)
    if (intended_match(checker, key)) out.intended_variables.push_back(diff_entry(key, lookup(B, key), lookup(C, key)));

  std::set<std::string> derived;
  // Derived keys exist only with a fingerprint map; otherwise nothing is covered.
  if (checker.fingerprint_map) {
    auto map = arms::FingerprintMap::read(*checker.fingerprint_map);
    if (!map) return std::unexpected(map.error().to_string());
    derived = arms::derived_keys(&*map, checker.intended);
  }
  // A key is covered when derived, not intended, not exempt, and non-null on both sides; only the
  // covered keys that differ are listed.
  const auto covered = [&](const std::string& key) {
    if (!derived.contains(key) || intended_match(checker, key) || derivation_exempt(key)) return false;
    const json::Value* b = lookup(B, key);
    const json::Value* c = lookup(C, key);
    return b && c && !b->is_null() && !c->is_null();
  };
  for (const std::string& key : keys) {
    if (!covered(key)) continue;
    const json::Value* b = lookup(B, key);
    const json::Value* c = lookup(C, key);
    if (!(*b == *c)) out.covered_by_derivation.push_back(diff_entry(key, b, c));
  }

  DiffSplit split = diff_split(checker, B, C);
  // Covered and intended keys are removed so each difference is reported in one list only.
  const auto keep = [&](std::vector<report::MetaDiff>& list) {
    std::erase_if(list, [&](const report::MetaDiff& d) { return covered(d.key) || intended_match(checker, d.key); });
  };
  keep(split.counted);
  keep(split.ignored);
  out.meta_diff = std::move(split.counted);
  out.meta_ignored_diff = std::move(split.ignored);

  std::vector<std::string> reasons;
  bool mismatch = false;
  // In required mode undeclared differences become a reason at once, which later makes the pair
  // invalid.
  if (checker.required) {
    const auto undeclared = violations(checker, out.meta_diff);
    if (!undeclared.empty()) reasons.push_back(fmt::format(msg::kRequiredUndeclared, join(undeclared, ", ")));
  }

  // Each side adds one reason when absent or empty, and one per required key it does not hold.
  const std::pair<std::string_view, const MetaMap*> sides[] = {{kBaselineSide, B}, {kCaptureSide, C}};
  for (const auto& [word, map] : sides) {
    if (!map || map->empty()) reasons.push_back(fmt::format(msg::kAbsentOrEmpty, word, checker.meta_name));
    for (const std::string& key : checker.required_keys)
      if (!holds_required(map, key))
        reasons.push_back(fmt::format(msg::kRequiredKey, word, json::text::quoted(key), checker.meta_name));
  }

  // before is checked against the baseline and after against the capture; an unset expectation is
  // skipped, and any mismatch forces Invalid even outside required mode.
  for (const DeclaredChange& change : checker.changes) {
    const std::pair<std::string_view, std::pair<const std::optional<json::Value>*, const MetaMap*>> expectations[] = {
        {kBaselineSide, {&change.before, B}}, {kCaptureSide, {&change.after, C}}};
    for (const auto& [word, expected] : expectations) {
      const auto& [value, map] = expected;
      if (!*value) continue;
      const json::Value* held = lookup(map, change.key);
      if (held && *held == **value) continue;
      reasons.push_back(fmt::format(msg::kDeclaredMismatch, word, json::text::quoted(change.key), render(**value),
                                    change.reason));
      mismatch = true;
    }
  }

  // Declared keys present in the baseline with an equal capture value, in the baseline's key
  // order.
  if (B) {
    for (const auto& [key, value] : *B) {
      if (!is_declared(checker, key)) continue;
      const json::Value* c = lookup(C, key);
      if (c && *c == value) out.meta_declared_unchanged.push_back(key);
    }
  }

  // Computed in every mode, since the decision below needs it even when not required.
  const std::vector<std::string> undeclared = violations(checker, out.meta_diff);
  // Not required and no mismatch gives Unknown; if undeclared keys are the only problem, one
  // reason names up to 8 of them, so 10 keys read "…; and 2 more". Otherwise the existing reasons
  // are kept and the undeclared keys go unnamed.
  if (reasons.empty() && undeclared.empty()) {
    out.capture_validity = {Validity::Valid, {}};
  } else if (!checker.required && !mismatch) {
    if (reasons.empty()) {
      const size_t named = std::min(undeclared.size(), kNamedUndeclared);
      const std::string more =
          undeclared.size() > named ? fmt::format(msg::kMore, undeclared.size() - named) : std::string();
      reasons.push_back(fmt::format(msg::kUndeclared,
                                    join(std::span<const std::string>(undeclared.data(), named), ", "), more));
    }
    out.capture_validity = {Validity::Unknown, std::move(reasons)};
  } else {
    // Invalid sets error to the reasons joined with "; ", keeping error present exactly for this
    // status.
    out.error = join(reasons, "; ");
    out.capture_validity = {Validity::Invalid, std::move(reasons)};
  }
  return out;
}

// The cost card is read before the metadata sidecar, so the sidecar's values overwrite shared
// canonical names; a name the options refuse, or a failed or absent load, just contributes
// nothing.
CaptureEvidence capture_evidence(const fs::path& root, std::string_view image_name, std::string_view meta_name) {
  CaptureEvidence out;
  for (std::string_view name : {kCostCard, meta_name}) {
    MetaOptions options;
    options.meta_name = std::string(name);
    auto checker = options.checker();
    if (!checker) continue;
    auto loaded = load(*checker, root, image_name);
    if (!loaded || !*loaded) continue;
    for (const auto& [key, value] : **loaded) {
      const std::string normal = normalise_key(key);
      for (const Alias& alias : kAliases) {
        // A key is tried against every alias, and a rejected value leaves any earlier text for
        // that name in place.
        if (!alias.folds(normal)) continue;
        if (auto t = evidence_text(alias.canonical, value)) out.insert_or_assign(std::string(alias.canonical), *t);
      }
    }
  }
  return out;
}

// capture_id is tried before content_hash, and either one matching suffices; differing capture ids
// do not stop equal content hashes from returning true, and a name missing on either side is
// skipped.
bool same_capture(const CaptureEvidence& baseline, const CaptureEvidence& capture) {
  for (std::string_view name : {"capture_id", "content_hash"}) {
    auto b = baseline.find(std::string(name));
    auto c = capture.find(std::string(name));
    if (b != baseline.end() && c != capture.end() && b->second == c->second) return true;
  }
  return false;
}

}  // namespace quorvex::meta

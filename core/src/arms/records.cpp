/*
 * Reads capture record files under a byte limit, refusing links and anything but regular files,
 * merges them member by member and flattens them into a fingerprint of dotted keys. Given a
 * fingerprint map, mapped_with_limit also reads the map's referenced sibling files, drops the keys
 * its sources consume, writes each mapped destination from its resolved source and gathers
 * readiness criteria into one "run.readiness" list, which readiness() later expands.
 * load_named_with_limit builds one image's record from the map's record files, the top sidecar,
 * each directory level's sidecar and the image's own sidecar, later files winning. load_with_limit
 * picks that loader, or a single record file, by the kind of path.
 */
#include "arms/records.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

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
// Arguments in order: shown path, observed size, limit, kRecordCeiling.
constexpr std::string_view kRecordSize =
    "fingerprint record {} is {} bytes; limit {} bytes; raise --max-record-bytes N or map max_record_bytes (hard "
    "ceiling {} bytes)";
constexpr std::string_view kNotRegular = "fingerprint record {} must be a regular file without symlinks";
constexpr std::string_view kNotObject = "capture record {} must be a JSON object";
constexpr std::string_view kTraversal = "mapping files must be sibling relative paths without traversal";
constexpr std::string_view kSymlink = "mapping files cannot follow symlinks";
constexpr std::string_view kSubtreeObject = "subtree mapping source must be an object";
constexpr std::string_view kImageName = "image name must be relative without traversal";
constexpr std::string_view kMetaSymlink = "metadata cannot follow symlinks";
}  // namespace msg

// This key keeps the whole readiness list as one value; flatten never expands it.
constexpr std::string_view kReadiness = "run.readiness";
// Faulty readiness entries land here; with insert_or_assign the last fault wins.
constexpr std::string_view kMalformed = "run.readiness.malformed";

Error invalid(std::string text) { return Error::invalid_configuration(std::move(text)); }

std::string shown(const fs::path& p) { return paths::display(p); }

// lstat result: nothing when the path does not exist, else its mode.
std::expected<std::optional<mode_t>, int> lstat_mode(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<mode_t>{};
    return std::unexpected(errno);
  }
  return std::optional<mode_t>(st.st_mode);
}

// Reads one record file and merges it into the accumulated record when
// present; `found` is set when it held at least one key.
Status merge_record(json::Value& acc, const fs::path& path, uint64_t limit, bool& found) {
  // An absent file leaves `acc` untouched; an empty object is still merged but does not set
  // `found`.
  auto rec = raw(path, limit);
  if (!rec) return fail(rec.error());
  if (*rec) {
    if (!(*rec)->as_object().empty()) found = true;
    merge(acc, std::move(**rec));
  }
  return {};
}

// Every component an ordinary name (no root, no leading ".", no "..").
bool ordinary_components(const fs::path& p) {
  // An empty path has no components and passes, so safe_sibling checks for an empty name on its
  // own.
  for (const auto& c : paths::components(p))
    if (c.kind != paths::ComponentKind::Normal) return false;
  return true;
}

// Resolves a mapping's source against the merged record and the referenced files.
std::optional<json::Value> resolve(const Source& src, const json::Value& record,
                                   const std::map<std::string, std::optional<json::Value>>& files) {
  // With `src.file` the lookup runs inside that referenced file, and a missing or absent file
  // resolves to nothing. When the path itself is missing and `subtree` is set, top-level members
  // named "path.x" are gathered under "x". Example: path "gpu" over
  // {"gpu.model":"a","gpu.count":2} gives {"model":"a","count":2}.
  const json::Value* root = &record;
  if (src.file) {
    auto it = files.find(*src.file);
    if (it == files.end() || !it->second) return std::nullopt;
    root = &*it->second;
  }
  if (auto v = lookup(*root, src.path)) return v;
  if (!src.subtree || !root->is_object()) return std::nullopt;
  const std::string prefix = src.path + ".";
  json::Value collected = json::Value::object();
  for (const auto& m : root->as_object())
    if (m.key.starts_with(prefix)) collected.insert(m.key.substr(prefix.size()), m.value);
  if (collected.as_object().empty()) return std::nullopt;
  return collected;
}

// The fingerprint is ordered, so every key under "key." sits in one run starting at lower_bound.
// Example: "run" removes "run", "run.a" and "run.b.c" but keeps "runner".
void erase_under(Fingerprint& fp, const std::string& key) {
  fp.erase(key);
  const std::string prefix = key + ".";
  auto it = fp.lower_bound(prefix);
  while (it != fp.end() && it->first.starts_with(prefix)) it = fp.erase(it);
}

// The distinct referenced files of a map, in the order they are read.
std::vector<std::string> referenced_files(const FingerprintMap& map) {
  // Field sources come first, then each readiness entry's reached and observed sources; `seen`
  // keeps only the first of each name.
  std::vector<std::string> out;
  std::set<std::string> seen;
  const auto add = [&](const Source& s) {
    if (s.file && seen.insert(*s.file).second) out.push_back(*s.file);
  };
  for (const auto& [dest, src] : map.fields) add(src);
  for (const auto& r : map.readiness) {
    add(r.reached);
    add(r.observed);
  }
  return out;
}

}  // namespace

Error record_size_error(const fs::path& path, uint64_t size, uint64_t limit) {
  return invalid(fmt::format(msg::kRecordSize, shown(path), size, limit, kRecordCeiling));
}

// The limit is checked before any file access, so a bad limit fails even for a missing record.
Result<std::optional<json::Value>> raw(const fs::path& path, uint64_t limit) {
  if (auto s = meta::validate_record_limit(limit); !s) return fail(s.error());
  const auto reading = [&] { return fmt::format("reading {}", shown(path)); };
  // Below an input root no link is followed on the way to the record either.
  auto inspected = root_policy::inputs::lstat(path);
  if (!inspected) {
    const int err = inspected.error().os_error();
    // A name too long for the file system names no file: that record is absent.
    if (err == ENOENT || err == ENAMETOOLONG) return std::optional<json::Value>{};
    // A link met on the way is reported like any other file that is not regular.
    if (err == ELOOP) return fail(invalid(fmt::format(msg::kNotRegular, shown(path))));
    return fail(Error::io_errno(reading(), err));
  }
  const struct stat st = *inspected;
  if (!S_ISREG(st.st_mode)) return fail(invalid(fmt::format(msg::kNotRegular, shown(path))));
  // The size from lstat is checked first so an oversized file is refused without opening it.
  if (static_cast<uint64_t>(st.st_size) > limit) return fail(record_size_error(path, st.st_size, limit));
  auto file = root_policy::inputs::open_file(path);
  if (!file) {
    if (file.error().os_error() == ELOOP) return fail(invalid(fmt::format(msg::kNotRegular, shown(path))));
    return fail(file.error().wrap(fmt::format("opening {}", shown(path))));
  }
  struct stat fst{};
  if (::fstat(file->fd(), &fst) != 0) {
    const int err = errno;
    return fail(Error::io_errno(reading(), err));
  }
  // The file opened must be the one examined: a link swapped in between is refused.
  if (fst.st_dev != st.st_dev || fst.st_ino != st.st_ino || !S_ISREG(fst.st_mode))
    return fail(invalid(fmt::format(msg::kNotRegular, shown(path))));
  // The opened file's size is checked again, since it may differ from the examined one.
  if (static_cast<uint64_t>(fst.st_size) > limit) return fail(record_size_error(path, fst.st_size, limit));
  io::Bytes bytes;
  // Reading one byte past the limit shows growth after fstat: with limit 100, a 101-byte read is
  // refused as 101 bytes.
  if (auto r = file->read_up_to(bytes, limit + 1); !r) return fail(r.error().wrap(reading()));
  if (bytes.size() > limit) return fail(record_size_error(path, bytes.size(), limit));
  auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!parsed) return fail(Error::report_json(parsed.error().to_string()));
  if (!parsed->is_object()) return fail(invalid(fmt::format(msg::kNotObject, shown(path))));
  // Keys are sorted here so later flattening and merging see members in byte order.
  return std::optional<json::Value>(json::sorted(*parsed));
}

// Only the prefixes below `base` are examined; `base` itself is not. A component that does not
// exist is accepted, so a missing record reaches raw() and reads as absent.
Result<fs::path> safe_sibling(const fs::path& base, std::string_view name) {
  const fs::path rel(name);
  if (name.empty() || !ordinary_components(rel)) return fail(invalid(std::string(msg::kTraversal)));
  fs::path joined = base;
  for (const auto& c : paths::components(rel)) {
    joined /= c.text;
    auto mode = lstat_mode(joined);
    if (mode && *mode && S_ISLNK(**mode)) return fail(invalid(std::string(msg::kSymlink)));
  }
  return joined;
}

// Example: target {"a":{"x":1,"y":2}} and source {"a":{"y":3},"b":4} give
// {"a":{"x":1,"y":3},"b":4}. A target or source that is not an object is replaced outright, arrays
// included.
void merge(json::Value& target, json::Value source) {
  if (!target.is_object() || !source.is_object()) {
    target = std::move(source);
    return;
  }
  for (auto& m : source.as_object()) {
    if (json::Value* t = target.find(m.key)) merge(*t, std::move(m.value));
    else target.insert(std::move(m.key), std::move(m.value));
  }
}

// Example: {"run":{"a":1,"b":{"c":2}}} gives "run.a" = 1 and "run.b.c" = 2. A top-level
// fingerprint document and a "fingerprint" object both contribute their members as top-level keys,
// with "schema" stored as "fingerprint.schema".
void flatten(std::string_view prefix, const json::Value& value, Fingerprint& out) {
  const json::Value* schema = value.is_object() ? value.find("schema") : nullptr;
  const bool document = prefix.empty() && schema && schema->is_string() && schema->as_string() == kFingerprintSchema;
  if (document || (prefix == "fingerprint" && value.is_object())) {
    const json::Value members = json::sorted(value);
    for (const auto& m : members.as_object())
      flatten(m.key == "schema" ? std::string_view("fingerprint.schema") : std::string_view(m.key), m.value, out);
    return;
  }
  // Scalars and arrays are leaves; the readiness list stays whole even when it is an object.
  if (prefix == kReadiness || !value.is_object()) {
    out.insert_or_assign(std::string(prefix), value);
    return;
  }
  // An empty object is kept as a leaf so its key does not vanish from the comparison.
  if (value.as_object().empty()) {
    out.insert_or_assign(std::string(prefix), json::Value::object());
    return;
  }
  const json::Value members = json::sorted(value);
  for (const auto& m : members.as_object())
    flatten(prefix.empty() ? m.key : fmt::format("{}.{}", prefix, m.key), m.value, out);
}

// A member whose literal name is the whole dotted path wins over walking segments, so a flattened
// record such as {"a.b":1} answers "a.b". Example walk: "items.1.name" enters object member
// "items", array element 1, then member "name".
std::optional<json::Value> lookup(const json::Value& value, std::string_view path) {
  if (value.is_object())
    if (const json::Value* whole = value.find(path)) return *whole;
  const json::Value* cur = &value;
  size_t start = 0;
  for (;;) {
    const size_t dot = path.find('.', start);
    const std::string_view seg = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (cur->is_object()) {
      cur = cur->find(seg);
      if (!cur) return std::nullopt;
    } else if (cur->is_array()) {
      if (seg.empty() || seg.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
      size_t index = 0;
      for (char c : seg) {
        // Refuses an index whose next digit could overflow size_t: index * 10 + 9 must still fit.
        if (index > (SIZE_MAX - 9) / 10) return std::nullopt;
        index = index * 10 + static_cast<size_t>(c - '0');
      }
      if (index >= cur->as_array().size()) return std::nullopt;
      cur = &cur->as_array()[index];
    } else {
      return std::nullopt;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return *cur;
}

// Without a map the flattened record is the whole fingerprint. With one, the schema key is forced,
// consumed source keys are removed, and each destination is rebuilt only from its resolved source.
Result<Fingerprint> mapped_with_limit(const fs::path& base, const json::Value& record, const FingerprintMap* map,
                                      uint64_t limit, bool* read_any) {
  Fingerprint fp;
  flatten("", record, fp);
  if (!map) return fp;

  std::map<std::string, std::optional<json::Value>> files;
  for (const auto& name : referenced_files(*map)) {
    auto path = safe_sibling(base, name);
    if (!path) return fail(path.error());
    auto rec = raw(*path, limit);
    if (!rec) return fail(rec.error());
    // `read_any` is only ever set to true here, never cleared.
    if (*rec && !(*rec)->as_object().empty() && read_any) *read_any = true;
    files.emplace(name, std::move(*rec));
  }
  // Referenced files are flattened under "file:<name>", so their keys never collide with the
  // record's own.
  for (const auto& [name, rec] : files)
    if (rec) flatten("file:" + name, *rec, fp);

  // Removing consumed keys keeps a mapped value from also being compared under its raw source
  // name.
  const auto consume = [&](const Source& s) {
    erase_under(fp, s.file ? fmt::format("file:{}.{}", *s.file, s.path) : s.path);
  };
  for (const auto& [dest, src] : map->fields) consume(src);
  for (const auto& r : map->readiness) {
    consume(r.reached);
    consume(r.observed);
  }

  fp.insert_or_assign("fingerprint.schema", json::Value(std::string(kFingerprintSchema)));

  // Each destination is cleared first, so a value left in the record under that name never
  // survives when its source is missing.
  for (const auto& [dest, src] : map->fields) {
    const std::string base_key(destination_base(dest));
    erase_under(fp, base_key);
    auto value = resolve(src, record, files);
    if (!value) continue;
    // A subtree source must yield an object; anything else fails the whole load.
    if (src.subtree && !value->is_object()) return fail(invalid(std::string(msg::kSubtreeObject)));
    Fingerprint part;
    flatten(base_key, *value, part);
    std::vector<config::Glob> excludes;
    for (const auto& e : src.exclude) {
      auto g = config::compile_glob(e);
      if (!g) return fail(g.error());
      excludes.push_back(std::move(*g));
    }
    const std::string prefix = base_key + ".";
    for (auto& [key, v] : part) {
      // Empty-object leaves of a subtree are skipped, so an empty subtree adds no keys.
      if (src.subtree && v.is_object() && v.as_object().empty()) continue;
      // Excludes match the key relative to the destination: base "gpu" and key
      // "gpu.driver.version" give "driver.version".
      const std::string_view rest = key.starts_with(prefix) ? std::string_view(key).substr(prefix.size()) : key;
      if (std::ranges::any_of(excludes, [&](const config::Glob& g) { return g.matches(rest); })) continue;
      fp.insert_or_assign(key, std::move(v));
    }
  }

  // Each entry is {"criterion":{"name","parameters"},"reached","observed"}; an unresolved source
  // leaves its member out.
  if (!map->readiness.empty()) {
    json::Value list = json::Value::array();
    for (const auto& r : map->readiness) {
      json::Value criterion = json::Value::object();
      criterion.insert("name", json::Value(r.name));
      json::Value params = json::Value::object();
      for (const auto& [k, v] : r.parameters) params.insert(k, v);
      criterion.insert("parameters", std::move(params));
      json::Value entry = json::Value::object();
      entry.insert("criterion", std::move(criterion));
      if (auto v = resolve(r.reached, record, files)) entry.insert("reached", std::move(*v));
      if (auto v = resolve(r.observed, record, files)) entry.insert("observed", std::move(*v));
      list.push_back(std::move(entry));
    }
    fp.insert_or_assign(std::string(kReadiness), std::move(list));
  }
  return fp;
}

// Example: an entry named "warm" becomes "run.readiness.warm.criterion", ".reached" and
// ".observed". A list that is not an array, or an entry with a blank, non-string or repeated name,
// is stored under the malformed key instead.
void readiness(Fingerprint& fp) {
  auto node = fp.extract(std::string(kReadiness));
  if (!node) return;
  json::Value value = std::move(node.mapped());
  if (!value.is_array()) {
    fp.insert_or_assign(std::string(kMalformed), std::move(value));
    return;
  }
  std::set<std::string> accepted;
  for (auto& element : value.as_array()) {
    const json::Value* criterion = element.is_object() ? element.find("criterion") : nullptr;
    const json::Value* name = criterion && criterion->is_object() ? criterion->find("name") : nullptr;
    if (!name || !name->is_string() || config::text::blank(name->as_string()) ||
        accepted.contains(name->as_string())) {
      fp.insert_or_assign(std::string(kMalformed), element);
      continue;
    }
    const std::string n = name->as_string();
    accepted.insert(n);
    for (std::string_view part : {"criterion", "reached", "observed"})
      if (const json::Value* v = element.find(part))
        fp.insert_or_assign(fmt::format("{}.{}.{}", kReadiness, n, part), *v);
  }
}

// Outcome patterns that do not compile are left out here rather than failing.
void select(Fingerprint& fp, const FingerprintMap& map) {
  std::vector<config::Glob> outcomes;
  for (const auto& o : map.outcomes)
    if (auto g = config::compile_glob(o)) outcomes.push_back(std::move(*g));
  for (auto it = fp.begin(); it != fp.end();) {
    const bool outcome = std::ranges::any_of(outcomes, [&](const config::Glob& g) { return g.matches(it->first); });
    const bool unmapped = map.compare == CompareMode::MappedOnly && !map.names(it->first);
    it = outcome || unmapped ? fp.erase(it) : std::next(it);
  }
}

// Example: image "cam/a.png" with meta name "meta.json" merges the map's record files, then
// "meta.json", "cam/meta.json" and "cam/a.meta.json", each later one overriding earlier members.
Result<Fingerprint> load_named_with_limit(const fs::path& dir, std::string_view image_name, std::string_view meta_name,
                                          const FingerprintMap* map, uint64_t limit, bool* read_any) {
  bool found = false;
  if (auto s = meta::validate_record_limit(limit); !s) return fail(s.error());
  meta::MetaOptions name_rule;
  name_rule.meta_name = std::string(meta_name);
  // The meta name is checked through MetaOptions before it is used to build any path.
  if (auto c = name_rule.checker(); !c) return fail(c.error());
  const fs::path image(image_name);
  if (!ordinary_components(image)) return fail(invalid(std::string(msg::kImageName)));

  json::Value acc = json::Value::object();
  if (map) {
    for (const auto& f : map->record_files) {
      auto p = safe_sibling(dir, f);
      if (!p) return fail(p.error());
      if (auto s = merge_record(acc, *p, limit, found); !s) return fail(s.error());
    }
  }
  auto top = safe_sibling(dir, meta_name);
  if (!top) return fail(top.error());
  if (auto s = merge_record(acc, *top, limit, found); !s) return fail(s.error());

  // Each directory level on the image's path is refused when it is a link before its sidecar is
  // read.
  fs::path current = dir;
  for (const auto& c : paths::components(image.parent_path())) {
    current /= c.text;
    auto mode = lstat_mode(current);
    if (mode && *mode && S_ISLNK(**mode)) return fail(invalid(std::string(msg::kMetaSymlink)));
    auto p = safe_sibling(current, meta_name);
    if (!p) return fail(p.error());
    if (auto s = merge_record(acc, *p, limit, found); !s) return fail(s.error());
  }

  std::string stem = image.stem().string();
  if (image.filename() == "." || image.filename() == ".." || !meta::text::valid_utf8(stem)) stem.clear();
  auto own = safe_sibling(current, fmt::format("{}.{}", stem, meta_name));
  if (!own) return fail(own.error());
  if (auto s = merge_record(acc, *own, limit, found); !s) return fail(s.error());

  // `found` covers the sidecars and record files; mapped_with_limit may then also set it for
  // referenced files.
  if (read_any) *read_any = found;
  return mapped_with_limit(dir, acc, map, limit, read_any);
}

// A ".json" path is one record whose absence reads as an empty object; a directory (links
// followed) is the whole arm under kWholeArm; anything else is one image named by its file name in
// its parent.
Result<Fingerprint> load_with_limit(const fs::path& path, std::string_view meta_name, const FingerprintMap* map,
                                    uint64_t limit) {
  if (auto s = meta::validate_record_limit(limit); !s) return fail(s.error());
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (path.extension() == ".json") {
    auto rec = raw(path, limit);
    if (!rec) return fail(rec.error());
    const json::Value record = *rec ? std::move(**rec) : json::Value::object();
    return mapped_with_limit(parent, record, map, limit);
  }
  std::error_code ec;
  if (fs::is_directory(path, ec)) return load_named_with_limit(path, kWholeArm, meta_name, map, limit);
  std::string name = paths::file_name(path).value_or(std::string());
  if (!meta::text::valid_utf8(name)) name.clear();
  return load_named_with_limit(parent, name, meta_name, map, limit);
}

}  // namespace quorvex::arms

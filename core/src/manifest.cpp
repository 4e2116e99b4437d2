#include "manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "general/sha256_lanes.hpp"
#include "localized.hpp"
#include "paths.hpp"
#include "report_links.hpp"
#include "root_policy/io.hpp"
#include "threads.hpp"

namespace quorvex::manifest {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kBatchRowSchema = "quorvex-batch-row.v1";
constexpr std::string_view kIndexPath = "reports/index.jsonl";
constexpr std::string_view kApprovalNote =
    "Completion and passing verdicts are never approval. Only a declared approved_anchor records one, and last_good "
    "is a different role.";

struct KindRow {
  std::string_view extension;
  std::string_view media_type;
  std::string_view role;
};

constexpr std::array<KindRow, 11> kKinds = {{
    {"csv", "text/csv", "table"},
    {"json", "application/json", "document"},
    {"jsonl", "application/x-ndjson", "document"},
    {"jpg", "image/jpeg", "image"},
    {"jpeg", "image/jpeg", "image"},
    {"png", "image/png", "image"},
    {"webp", "image/webp", "image"},
    {"avif", "image/avif", "image"},
    {"exr", "image/x-exr", "image"},
    {"html", "text/html", "page"},
    {"md", "text/markdown", "document"},
}};

// The text after the last "." of the relative path (all of it without one),
// in ASCII lower case.
std::string extension_of(std::string_view relative) {
  const size_t dot = relative.rfind('.');
  std::string ext(dot == std::string_view::npos ? relative : relative.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

void classify(File& f) {
  const std::string ext = extension_of(f.path);
  f.media_type = "application/octet-stream";
  f.role = "other";
  for (const auto& k : kKinds) {
    if (k.extension != ext) continue;
    f.media_type = k.media_type;
    f.role = k.extension == "jsonl" && f.path == kIndexPath ? "index" : k.role;
  }
}

// ---- walk ---------------------------------------------------------------------

struct Walked {
  fs::path path;
  fs::path relative;
  bool symlink = false;
  bool regular = false;
  bool directory = false;
};

std::string walk_failure(const fs::path& path, const std::error_code& ec) {
  return fmt::format("{}: {}", paths::display(path), ec.message());
}

// Depth first, names in ascending byte order, a directory's contents right
// after it, links never followed, nothing below `max_depth`.
Status walk(const fs::path& dir, const fs::path& relative, int depth, int max_depth,
            const std::function<Status(const Walked&)>& visit) {
  std::error_code ec;
  std::vector<fs::path> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename());
  if (ec) return fail(Error::invalid_configuration("walking output directory: " + walk_failure(dir, ec)));
  std::sort(names.begin(), names.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  for (const auto& name : names) {
    Walked w{dir / name, relative / name};
    const fs::file_status st = fs::symlink_status(w.path, ec);
    if (ec) return fail(Error::invalid_configuration("walking output directory: " + walk_failure(w.path, ec)));
    w.symlink = fs::is_symlink(st);
    w.regular = fs::is_regular_file(st);
    w.directory = fs::is_directory(st);
    if (auto done = visit(w); !done) return done;
    if (w.directory && depth + 1 < max_depth) {
      if (auto done = walk(w.path, w.relative, depth + 1, max_depth, visit); !done) return done;
    }
  }
  return {};
}

bool excluded(const fs::path& relative, std::string_view text) {
  return text == ".batch-lock" || text == kFileName || relative.filename() == ".quorvex-index.lock";
}

// ---- document pieces --------------------------------------------------------------

json::Value strings(const std::vector<std::string>& items) {
  json::Array out;
  for (const auto& s : items) out.emplace_back(s);
  return json::Value(std::move(out));
}

json::Value artifact(const File& first, const std::vector<std::string>& also_at) {
  json::Value a = json::Value::object();
  a.insert("also_at", strings(also_at));
  a.insert("bytes", json::Value(first.bytes));
  a.insert("media_type", json::Value(first.media_type));
  a.insert("path", json::Value(first.path));
  if (first.report) a.insert("report_id", json::Value(first.report->first));
  a.insert("role", json::Value(first.role));
  if (first.schema) a.insert("schema", json::Value(*first.schema));
  a.insert("sha256", json::Value(first.sha256));
  return a;
}

// The reconciliation record of one report id.
struct Acc {
  std::vector<std::pair<std::string, std::string>> files;  // (path, sha256) in walk order
  std::optional<std::string> report_path;
  json::Value schema;
  json::Value verdict_class;
  json::Value source_refs = json::Value::array();
  std::uint64_t indexed_rows = 0;
};

const json::Value* member(const json::Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

json::Value member_or(const json::Value& v, std::string_view key, json::Value fallback) {
  const json::Value* m = member(v, key);
  return m ? *m : fallback;
}

json::Value report_object(const std::string& id, const Acc& acc) {
  json::Value r = json::Value::object();
  std::vector<std::string> also_at;
  for (size_t i = 1; i < acc.files.size(); ++i) also_at.push_back(acc.files[i].first);
  r.insert("also_at", strings(also_at));
  r.insert("indexed_rows", json::Value(acc.indexed_rows));
  r.insert("local", json::Value(!acc.files.empty()));
  if (!acc.files.empty())
    r.insert("path", json::Value(acc.files.front().first));
  else
    r.insert("path", acc.report_path ? json::Value(*acc.report_path) : json::Value());
  r.insert("report_id", json::Value(id));
  r.insert("schema", acc.schema);
  r.insert("sha256", acc.files.empty() ? json::Value() : json::Value(acc.files.front().second));
  r.insert("source_refs", acc.source_refs);
  r.insert("verdict_class", acc.verdict_class);
  return r;
}

// ---- owned writes -------------------------------------------------------------------

std::string temp_name() {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name += kChars[rng() % kChars.size()];
  return name;
}


}  // namespace

namespace {

// What a failed read of a listed file says first.
std::string reading(const fs::path& path) { return fmt::format("reading {}", paths::display(path)); }

// Lanes side by side in the vector form of this CPU; one where the CPU
// hashes one message at a time faster (or has no vector form).
std::size_t lanes_per_group() {
  switch (general::sha256_lanes::best_form()) {
    case general::sha256_lanes::Form::Avx512: return 16;
    case general::sha256_lanes::Form::Avx2: return 8;
    default: return 1;
  }
}

}  // namespace

Result<std::pair<std::string, std::uint64_t>> hash_file(const fs::path& path) {
  const auto context = [&] { return reading(path); };
  auto file = root_policy::io::open_file(path);
  if (!file) return fail(file.error().wrap(context()));
  localized::Sha256 sha;
  std::vector<std::uint8_t> buf(localized::kFilePieceBytes);
  std::uint64_t total = 0;
  for (;;) {
    auto n = file->read_some(buf);
    if (!n) return fail(n.error().wrap(context()));
    if (*n == 0) break;
    sha.update(std::span<const std::uint8_t>(buf.data(), *n));
    total += *n;
  }
  const auto digest = sha.finish();
  return std::pair{localized::hex_text(digest), total};
}

namespace {

using Hashed = Result<std::pair<std::string, std::uint64_t>>;

// Fewer files than this side by side are hashed one at a time: the lanes
// then cost more than the library's single-message code.
constexpr std::size_t kFewestLanes = 4;
// Files for each lane of a thread that hashes in lanes: with fewer, the
// lanes would run emptier than the threads gain.
constexpr std::size_t kFilesPerLane = 4;
// Files open at once in lanes, across threads: far below the usual limit
// of open descriptors, however many cores.
constexpr std::size_t kMostOpenFiles = 256;

// Bytes read into a lane at a time; a lane holds up to two pieces.
constexpr std::size_t kLanePiece = 16 * 1024;

// One file being hashed in a lane: bytes read but not yet hashed sit at
// [start, start + held) of `bytes`; `total` counts every byte read.
struct Lane {
  std::size_t index = 0;
  root_policy::io::File file;
  general::sha256_lanes::State state;
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(2 * kLanePiece);
  std::size_t start = 0;
  std::size_t held = 0;
  std::uint64_t total = 0;
  bool ended = false;  // the file has nothing more to read

  std::span<const std::uint8_t> pending() const { return {bytes.data() + start, held}; }
  // Reads the next piece behind what is held; false (with `out` set) on a
  // failed read.
  bool read(std::span<const fs::path> at, std::span<Hashed> out) {
    std::memmove(bytes.data(), bytes.data() + start, held);
    start = 0;
    auto got = file.read_some(std::span<std::uint8_t>(bytes.data() + held, bytes.size() - held));
    if (!got) {
      out[index] = fail(got.error().wrap(reading(at[index])));
      return false;
    }
    if (*got == 0) ended = true;
    held += *got;
    total += *got;
    return true;
  }
};

// The rest of a lane's file hashed on its own from the lane's chaining value.
void finish_alone(std::span<const fs::path> at, std::span<Hashed> out, Lane& lane) {
  localized::ResumedSha256 rest(lane.state.h, lane.total - lane.held);
  for (;;) {
    rest.update(lane.pending());
    lane.start = lane.held = 0;
    if (lane.ended) break;
    if (!lane.read(at, out)) return;
  }
  out[lane.index] = std::pair{localized::hex_text(rest.finish()), lane.total};
}

// Hashes files side by side, `width` at a time, until `next` gives no more.
// Every lane advances by the same number of blocks at each step (what the
// emptiest lane holds), so that the vector groups stay full; a lane is
// refilled with the next file as soon as its file ends, and the last few
// files end one by one.
void hash_in_lanes(std::span<const fs::path> at, std::span<Hashed> out, std::size_t width,
                   const std::function<std::optional<std::size_t>()>& next) {
  namespace lanes = general::sha256_lanes;
  std::vector<Lane> active;
  active.reserve(width);
  std::vector<lanes::State> states;
  std::vector<const std::uint8_t*> data;
  std::vector<std::size_t> counts;
  bool more = true;
  for (;;) {
    while (more && active.size() < width) {
      const std::optional<std::size_t> i = next();
      if (!i) {
        more = false;
        break;
      }
      auto file = root_policy::io::open_file(at[*i]);
      if (!file) {
        out[*i] = fail(file.error().wrap(reading(at[*i])));
        continue;
      }
      Lane& lane = active.emplace_back();
      lane.index = *i;
      lane.file = std::move(*file);
    }
    // Lanes low on bytes read a piece; a lane whose file ended with less
    // than a block left (or whose read failed) leaves.
    for (std::size_t k = 0; k < active.size();) {
      Lane& lane = active[k];
      bool stays = lane.ended || lane.held >= kLanePiece || lane.read(at, out);
      if (stays && lane.ended && lane.held < lanes::kBlock) {
        out[lane.index] = std::pair{localized::hex_text(lanes::finish(lane.state, lane.pending(), lane.total)),
                                    lane.total};
        stays = false;
      }
      if (stays) {
        ++k;
        continue;
      }
      if (k + 1 != active.size()) std::swap(lane, active.back());
      active.pop_back();
    }
    if (active.empty()) {
      if (!more) return;
      continue;
    }
    if (!more && active.size() < kFewestLanes) {
      // The last few files go on one by one, side by side on the threads:
      // lanes this empty would cost more per block than the one-message code.
      threads::parallel_for_each(size_t(0), active.size(), [&](size_t k) { finish_alone(at, out, active[k]); });
      return;
    }
    std::size_t step = SIZE_MAX;
    for (const Lane& lane : active)
      if (lane.held >= lanes::kBlock) step = std::min(step, lane.held / lanes::kBlock);
    if (step == SIZE_MAX) continue;  // short reads: nothing whole yet
    states.clear();
    data.clear();
    counts.clear();
    for (const Lane& lane : active) {
      states.push_back(lane.state);
      data.push_back(lane.pending().data());
      counts.push_back(std::min(step, lane.held / lanes::kBlock));
    }
    lanes::compress(states, data, counts);
    for (std::size_t k = 0; k < active.size(); ++k) {
      Lane& lane = active[k];
      lane.state = states[k];
      lane.start += counts[k] * lanes::kBlock;
      lane.held -= counts[k] * lanes::kBlock;
    }
  }
}

// The digest and byte count of every file of `at`, out[i] of at[i]. With
// enough files per thread they go side by side in lanes, largest first (the
// lanes then end close together), on as many threads as leave every lane
// several files; fewer files are hashed one by one in parallel.
std::vector<Hashed> hash_files(std::span<const fs::path> at) {
  const std::size_t n = at.size();
  std::vector<Hashed> out(n);
  const std::size_t threads = static_cast<std::size_t>(threads::concurrency());
  const std::size_t width = lanes_per_group();
  if (width < kFewestLanes || (n + threads - 1) / threads < kFewestLanes) {
    threads::parallel_for_each(size_t(0), n, [&](size_t i) { out[i] = hash_file(at[i]); });
    return out;
  }
  std::vector<std::uint64_t> sizes(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(at[i], ec);
    if (!ec) sizes[i] = size;
  }
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
  std::atomic<std::size_t> taken{0};
  const std::function<std::optional<std::size_t>()> next = [&]() -> std::optional<std::size_t> {
    const std::size_t k = taken.fetch_add(1, std::memory_order_relaxed);
    return k < n ? std::optional<std::size_t>(order[k]) : std::nullopt;
  };
  const std::size_t runners =
      std::clamp<std::size_t>(n / (width * kFilesPerLane), 1, std::min(threads, kMostOpenFiles / width));
  threads::TaskGroup work;
  for (std::size_t r = 0; r < runners; ++r) work.run([&] { hash_in_lanes(at, out, width, next); });
  work.wait();
  return out;
}

// The bytes of a JSON file, bounded; nullopt when unreadable or too large.
std::optional<root_policy::io::Bytes> read_json_bytes(const fs::path& path) {
  auto bytes = root_policy::io::read_bounded(path, kJsonReadLimit);
  if (!bytes || bytes->size() > kJsonReadLimit) return std::nullopt;
  return std::move(*bytes);
}

std::string_view text_of(const root_policy::io::Bytes& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The members that name a document.
constexpr std::string_view kHeadKeys[] = {"schema", "report_id"};

// Whether a file's name is that of a written report ("quorvex-report.v1.json").
bool is_report_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.starts_with("quorvex-report.");
}

// The regular files of a directory in walk order, with their paths, the
// links skipped and the walk's failure, if any.
struct Listed {
  std::vector<File> files;
  std::vector<fs::path> at;
  std::uint64_t symlinks = 0;
  std::optional<Error> walk_error;
};

// Lists the files the manifest covers (links counted, never followed; the
// lock files and the manifest itself left out), at most `max_files`.
Listed list_files(const fs::path& dir, std::uint64_t max_files) {
  Listed listed;
  auto visit = [&](const Walked& w) -> Status {
    if (w.symlink) {
      ++listed.symlinks;
      return {};
    }
    if (!w.regular) return {};
    File f;
    f.path = paths::portable(w.relative);
    if (excluded(w.relative, f.path)) return {};
    if (listed.files.size() >= max_files)
      return fail(Error::invalid_configuration(fmt::format(
          "output directory holds more than {} files; point the manifest at a report directory", max_files)));
    listed.files.push_back(std::move(f));
    listed.at.push_back(w.path);
    return {};
  };
  if (auto done = walk(dir, fs::path(), 0, kMaxDepth, visit); !done) listed.walk_error = done.error();
  return listed;
}

// The schema of a JSON file at `path`, and when it is a report, its id and
// document (its role then "report") with its verdict class in `verdict`.
// Only a report is kept whole; of any other document the two members that
// name it are enough (the rest is checked, not built).
void identify_document(File& f, const fs::path& path, std::string& verdict) {
  auto bytes = read_json_bytes(path);
  if (!bytes) return;
  // A file named as a report is parsed whole at once (its head is then the
  // same members the partial parse keeps); any other document is parsed
  // whole only when its head shows a report.
  const bool whole = is_report_name(f.path);
  auto head = whole ? json::parse(text_of(*bytes)) : json::parse_members(text_of(*bytes), kHeadKeys);
  if (!head) return;
  const json::Value* schema = member(*head, "schema");
  if (!schema || !schema->is_string()) return;
  f.schema = schema->as_string();
  const json::Value* id = member(*head, "report_id");
  if (!id || !id->is_string() || !report_links::is_report_schema(*f.schema)) return;
  std::string report_id = id->as_string();
  auto doc = whole ? std::move(head) : json::parse(text_of(*bytes));
  if (!doc) return;
  f.role = "report";
  verdict = report_links::verdict_class(*doc);
  // Of the document, only the members the reconciliation reads are kept: an
  // output's reports held whole at once are many times their text.
  json::Value kept = json::Value::object();
  for (std::string_view key : {"schema", "source_refs"}) {
    if (json::Value* m = doc->find(key)) kept.insert(std::string(key), std::move(*m));
  }
  f.report.emplace(std::move(report_id), std::move(kept));
}

// Hashes the listed files and reads what they are, side by side; the first
// failure in walk order is the one reported, as if they had been read one
// after the other, and the walk's own failure after theirs. `verdicts`
// receives the verdict class of each report file.
Status describe_files(Listed& listed, bool batch_run, std::vector<std::string>& verdicts) {
  std::vector<File>& files = listed.files;
  std::vector<std::optional<Error>> failed(files.size());
  verdicts.assign(files.size(), std::string());
  std::vector<Hashed> digests = hash_files(listed.at);
  threads::parallel_for_each(size_t(0), files.size(), [&](size_t i) {
    File& f = files[i];
    Hashed& hashed = digests[i];
    if (!hashed) {
      failed[i] = hashed.error();
      return;
    }
    f.sha256 = std::move(hashed->first);
    f.bytes = hashed->second;
    classify(f);
    if (f.path == "rows.jsonl" && batch_run) f.schema = std::string(kBatchRowSchema);
    if (extension_of(f.path) == "json") identify_document(f, listed.at[i], verdicts[i]);
  });
  for (auto& e : failed)
    if (e) return fail(std::move(*e));
  if (listed.walk_error) return fail(std::move(*listed.walk_error));
  return {};
}

// Artifacts: one per digest, from its first file in walk order, sorted by
// that file's path; `unique` receives their count.
json::Array artifacts_of(const std::vector<File>& files, std::size_t& unique) {
  std::vector<std::vector<size_t>> groups;
  std::unordered_map<std::string, size_t> group_of;
  for (size_t i = 0; i < files.size(); ++i) {
    auto [it, fresh] = group_of.try_emplace(files[i].sha256, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [&](const auto& a, const auto& b) { return files[a.front()].path < files[b.front()].path; });
  json::Array artifacts;
  for (const auto& g : groups) {
    std::vector<std::string> also_at;
    for (size_t k = 1; k < g.size(); ++k) also_at.push_back(files[g[k]].path);
    artifacts.push_back(artifact(files[g.front()], also_at));
  }
  unique = groups.size();
  return artifacts;
}

// The reconciliation of the reports: each report id with what is known of
// it, and the rows of the report index that name one.
struct Reconciled {
  std::map<std::string, Acc> accs;
  std::uint64_t indexed_rows = 0;
};

// Local report files first, then the rows of the report index; a row adds
// to a report held locally only its count.
Result<Reconciled> reconcile_reports(const fs::path& dir, const std::vector<File>& files,
                                     std::vector<std::string>& verdicts) {
  Reconciled r;
  for (size_t i = 0; i < files.size(); ++i) {
    const File& f = files[i];
    if (!f.report) continue;
    Acc& acc = r.accs[f.report->first];
    const json::Value& doc = f.report->second;
    acc.schema = member_or(doc, "schema", json::Value());
    acc.verdict_class = json::Value(std::move(verdicts[i]));
    acc.source_refs = member_or(doc, "source_refs", json::Value::array());
    acc.files.emplace_back(f.path, f.sha256);
  }
  std::error_code ec;
  if (!fs::is_regular_file(dir / kIndexPath, ec)) return r;
  auto rows = report_links::export_(dir / kIndexPath);
  if (!rows) return fail(rows.error());
  for (const auto& row : *rows) {
    const json::Value* id = member(row, "report_id");
    if (!id || !id->is_string()) continue;
    ++r.indexed_rows;
    Acc& acc = r.accs[id->as_string()];
    ++acc.indexed_rows;
    if (!acc.files.empty()) continue;
    acc.schema = member_or(row, "report_schema", json::Value());
    acc.verdict_class = member_or(row, "verdict_class", json::Value());
    acc.source_refs = member_or(row, "source_refs", json::Value::array());
    const json::Value* report_path = member(row, "report_path");
    acc.report_path = report_path && report_path->is_string() ? std::optional(report_path->as_string()) : std::nullopt;
  }
  return r;
}

// No approval is ever recorded by the manifest itself.
json::Value approval_object() {
  json::Value approval = json::Value::object();
  approval.insert("approved_anchor", json::Value());
  approval.insert("last_good", json::Value());
  approval.insert("note", json::Value(kApprovalNote));
  approval.insert("state", json::Value("none"));
  return approval;
}

}  // namespace

std::optional<json::Value> read_json(const fs::path& path) {
  auto bytes = read_json_bytes(path);
  if (!bytes) return std::nullopt;
  auto value = json::parse(text_of(*bytes));
  if (!value) return std::nullopt;
  return std::move(*value);
}

Result<json::Value> build(const fs::path& dir) { return build(dir, kMaxFiles); }

Result<json::Value> build(const fs::path& dir, std::uint64_t max_files) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec))
    return fail(Error::invalid_configuration(fmt::format("{} is not a directory", paths::display(dir))));
  std::error_code batch_ec;
  const bool batch_run = fs::is_regular_file(dir / "batch-run.json", batch_ec);

  Listed listed = list_files(dir, max_files);
  std::vector<std::string> verdicts;
  if (auto d = describe_files(listed, batch_run, verdicts); !d) return fail(d.error());
  std::vector<fs::path>().swap(listed.at);
  const std::vector<File>& files = listed.files;

  std::size_t unique = 0;
  json::Array artifacts = artifacts_of(files, unique);
  auto reconciled = reconcile_reports(dir, files, verdicts);
  if (!reconciled) return fail(reconciled.error());
  json::Array reports;
  std::uint64_t duplicate_rows = 0;
  for (const auto& [id, acc] : reconciled->accs) {
    reports.push_back(report_object(id, acc));
    if (acc.indexed_rows > 0) duplicate_rows += acc.indexed_rows - 1;
  }

  json::Value counts = json::Value::object();
  counts.insert("duplicate_files", json::Value(static_cast<std::uint64_t>(files.size() - unique)));
  counts.insert("duplicate_rows", json::Value(duplicate_rows));
  counts.insert("files", json::Value(static_cast<std::uint64_t>(files.size())));
  counts.insert("indexed_rows", json::Value(reconciled->indexed_rows));
  counts.insert("reports", json::Value(static_cast<std::uint64_t>(reports.size())));
  counts.insert("skipped_symlinks", json::Value(listed.symlinks));
  counts.insert("unique_artifacts", json::Value(static_cast<std::uint64_t>(unique)));

  json::Value doc = json::Value::object();
  doc.insert("approval", approval_object());
  doc.insert("artifacts", json::Value(std::move(artifacts)));
  doc.insert("completion", json::Value("recorded"));
  doc.insert("counts", std::move(counts));
  doc.insert("kind", json::Value("report_directory"));
  doc.insert("reports", json::Value(std::move(reports)));
  doc.insert("schema", json::Value(kSchema));
  return doc;
}

Status write_owned(const fs::path& path, std::string_view schema, const json::Value& document) {
  const std::string shown = paths::display(path);
  // Every step is made relative to the opened parent folder: inside an output
  // scope that folder is reached without following a link.
  auto parent = root_policy::io::open_output_parent(path);
  if (!parent) {
    // A missing folder fails where the temporary file would be made; any
    // other failure where the target is examined.
    const bool missing = parent.error().os_error() == ENOENT;
    return fail(parent.error().wrap(fmt::format("{} {}", missing ? "writing" : "inspecting", shown)));
  }
  const int dir = parent->first.fd();
  const std::string& name = parent->second;
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode))
      return fail(Error::message(fmt::format("{} exists and is not a quorvex file; refusing to overwrite it", shown)));
    auto bytes = root_policy::io::read_at(parent->first, name, kJsonReadLimit);
    std::optional<json::Value> existing;
    if (bytes && bytes->size() <= kJsonReadLimit) {
      if (auto value = json::parse(text_of(*bytes))) existing = std::move(*value);
    }
    const json::Value* s = existing ? member(*existing, "schema") : nullptr;
    if (!s || !s->is_string() || s->as_string() != schema)
      return fail(Error::message(
          fmt::format("{} exists and is not a {} document; refusing to overwrite it", shown, schema)));
  } else if (errno != ENOENT) {
    return fail(Error::io_errno(fmt::format("inspecting {}", shown), errno));
  }

  const std::string context = fmt::format("writing {}", shown);
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 128; ++attempt) {
    temp = temp_name();
    fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return fail(Error::io_errno(context, errno));
  }
  if (fd < 0) return fail(Error::io_errno(context, EEXIST));

  const std::string text = json::write_pretty(document);
  // The temporary file is synced before the rename, so that a crash leaves
  // either the old document or the complete new one.
  if (!root_policy::io::write_all(fd, text) || ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlinkat(dir, temp.c_str(), 0);
    return fail(Error::io_errno(context, err));
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlinkat(dir, temp.c_str(), 0);
    return fail(Error::io_errno(context, err));
  }
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir, temp.c_str(), 0);
    return fail(Error::invalid_configuration(fmt::format("writing {}: {}", shown, std::strerror(err))));
  }
  return {};
}

Result<std::pair<fs::path, json::Value>> write(const fs::path& dir) {
  auto doc = build(dir);
  if (!doc) return fail(doc.error());
  const fs::path path = dir / kFileName;
  if (auto done = write_owned(path, kSchema, *doc); !done) return fail(done.error());
  return std::pair{path, std::move(*doc)};
}

}  // namespace quorvex::manifest

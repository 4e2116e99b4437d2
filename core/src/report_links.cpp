/*
 * Decides which schema identifiers count as reports, gives a document its verdict class, and
 * writes report-like JSON in linked form (alias schema, `report_id`, `source_refs`), then appends
 * a row for it to a JSONL index. The write path is `write` → `decorate` → `write_decorated` →
 * `write_decorated_as` → `index_row`: the verdict is worked out on the thread pool while the
 * pretty text goes to disk, and the index row is appended only once that write has succeeded.
 * `export_` and `index_lines` read an index back. The thread-local `CONTEXT` is the only shared
 * state, read by `decorate`, `decorates_to` and `index_row` on the calling thread.
 */
#include "report_links.hpp"

#include <sys/file.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "threads.hpp"

#include "evidence/case.hpp"
#include "paths.hpp"
#include "report/report.hpp"
#include "root_policy/io.hpp"

namespace quorvex::report_links {

namespace fs = std::filesystem;

namespace {

// ---- tables ------------------------------------------------------------------

constexpr SchemaAlias kSchemaAliases[] = {
    {"quorvex-review-board.v1", "quorvex-review-board.v2"},
    {"quorvex-a11y.v1", "quorvex-a11y.v2"},
    {"quorvex-api-health.v1", "quorvex-api-health.v2"},
    {"quorvex-approve.v1", "quorvex-approve.v2"},
    {"quorvex-assess.v1", "quorvex-assess.v2"},
    {"quorvex-assist-gates.v1", "quorvex-assist-gates.v2"},
    {"quorvex-assist-mask-audit.v1", "quorvex-assist-mask-audit.v2"},
    {"quorvex-assist-masks.v1", "quorvex-assist-masks.v2"},
    {"quorvex-assist-observations.v1", "quorvex-assist-observations.v2"},
    {"quorvex-assist-vision-provider.v1", "quorvex-assist-vision-provider.v2"},
    {"quorvex-assist.v1", "quorvex-assist.v2"},
    {"quorvex-capabilities.v1", "quorvex-capabilities.v2"},
    {"quorvex-crop-check.v1", "quorvex-crop-check.v2"},
    {"quorvex-decide-result.v1", "quorvex-decide-result.v2"},
    {"quorvex-dedupe.v1", "quorvex-dedupe.v2"},
    {"quorvex-split-review.v1", "quorvex-split-review.v2"},
    {"quorvex-sensitivity.v1", "quorvex-sensitivity.v2"},
    {"quorvex-design-pull.v1", "quorvex-design-pull.v2"},
    {"quorvex-design-report.v1", "quorvex-design-report.v2"},
    {"quorvex-document-ocr.v1", "quorvex-document-ocr.v2"},
    {"quorvex-document-text.v1", "quorvex-document-text.v2"},
    {"quorvex-documents.v1", "quorvex-documents.v2"},
    {"quorvex-embedding-export-receipt.v1", "quorvex-embedding-export-receipt.v2"},
    {"quorvex-embedding-qualification.v1", "quorvex-embedding-qualification.v2"},
    {"quorvex-embedding-query.v1", "quorvex-embedding-query.v2"},
    {"quorvex-error.v1", "quorvex-error.v2"},
    {"quorvex-explain-result.v1", "quorvex-explain-result.v2"},
    {"quorvex-faces.v1", "quorvex-faces.v2"},
    {"quorvex-general-result.v1", "quorvex-general-result.v2"},
    {"quorvex-grounded.v1", "quorvex-grounded.v2"},
    {"quorvex-hash.v1", "quorvex-hash.v2"},
    {"quorvex-imgtune-audit.v1", "quorvex-imgtune-audit.v2"},
    {"quorvex-imgtune-search.v1", "quorvex-imgtune-search.v2"},
    {"quorvex-imgtune.v1", "quorvex-imgtune.v2"},
    {"quorvex-inspect-image.v1", "quorvex-inspect-image.v2"},
    {"quorvex-keyframes.v1", "quorvex-keyframes.v2"},
    {"quorvex-learned-quality.v1", "quorvex-learned-quality.v2"},
    {"quorvex-localized.v1", "quorvex-localized.v2"},
    {"quorvex-locate.v1", "quorvex-locate.v2"},
    {"quorvex-media-compare.v1", "quorvex-media-compare.v2"},
    {"quorvex-media-error.v1", "quorvex-media-error.v2"},
    {"quorvex-media-index-query.v1", "quorvex-media-index-query.v2"},
    {"quorvex-media-record.v1", "quorvex-media-record.v2"},
    {"quorvex-model-status.v1", "quorvex-model-status.v2"},
    {"quorvex-near-duplicate.v1", "quorvex-near-duplicate.v2"},
    {"quorvex-notification.v1", "quorvex-notification.v2"},
    {"quorvex-notify-result.v1", "quorvex-notify-result.v2"},
    {"quorvex-onset.v1", "quorvex-onset.v2"},
    {"quorvex-perf-validation.v1", "quorvex-perf-validation.v2"},
    {"quorvex-pipeline-choice.v1", "quorvex-pipeline-choice.v2"},
    {"quorvex-playwright-matcher.v1", "quorvex-playwright-matcher.v2"},
    {"quorvex-question-report.v1", "quorvex-question-report.v2"},
    {"quorvex-registration.v1", "quorvex-registration.v2"},
    {"quorvex-report.v1", "quorvex-report.v2"},
    {"quorvex-result.v1", "quorvex-result.v3"},
    {"quorvex-result.v2", "quorvex-result.v4"},
    {"quorvex-runs.v1", "quorvex-runs.v2"},
    {"quorvex-safety.v1", "quorvex-safety.v2"},
    {"quorvex-schema-list.v1", "quorvex-schema-list.v2"},
    {"quorvex-schema-path.v1", "quorvex-schema-path.v2"},
    {"quorvex-similar.v1", "quorvex-similar.v2"},
    {"quorvex-summary.v1", "quorvex-summary.v2"},
    {"quorvex-sweep-report.v1", "quorvex-sweep-report.v2"},
    {"quorvex-text.v1", "quorvex-text.v2"},
    {"quorvex-usage.v1", "quorvex-usage.v2"},
    {"quorvex-view-summary.v1", "quorvex-view-summary.v2"},
    {"quorvex-vision-observation.v1", "quorvex-vision-observation.v2"},
    {"quorvex-watermark.v1", "quorvex-watermark.v2"},
    {"quorvex-watermark.v3", "quorvex-watermark.v4"},
    {"quorvex-ui-review.v1", "quorvex-ui-review.v2"},
};
// Pins the row count that the header promises. Aliases are not always one version up:
// "quorvex-result.v1" maps to "quorvex-result.v3" and "quorvex-result.v2" to "quorvex-result.v4".
static_assert(std::size(kSchemaAliases) == 70);

// Schema identifiers of documents that are not report-like.
constexpr std::string_view kAuxiliaryIds[] = {
    "quorvex-ocrs.v1",
    "quorvex-perf.v1",
    "quorvex-perf.v2",
    "quorvex-cases.v1",
    "quorvex-sweep.v1",
    "quorvex-config.v1",
    "quorvex-labels.v1",
    "quorvex-labels.v2",
    "quorvex-evidence.v1",
    "quorvex-tesseract.v1",
    "quorvex-inventory.v1",
    "quorvex-api-search.v1",
    "quorvex-inbox-item.v1",
    "quorvex-paddle-ocr.v1",
    "quorvex-object-ids.v1",
    "quorvex-perf-pairs.v1",
    "quorvex-derivatives.v1",
    "quorvex-api-analyze.v1",
    "quorvex-api-compare.v1",
    "quorvex-asset-views.v1",
    "quorvex-assist-batch.v1",
    "quorvex-visual-intent.v1",
    "quorvex-quality-sweep.v1",
    "quorvex-report-index-row.v1",
    "quorvex-review-board-trial.v1",
    "quorvex-review-board-packet.v1",
    "quorvex-review-board-ballot.v1",
    "quorvex-critical-text-policy.v1",
    "quorvex-sensitivity-catalogue.v1",
};
// Matched by whole-text equality only. "quorvex-report-index-row.v1" is listed here, so the
// index's own rows never count as reports; the "-index." infix would not catch it, because it
// reads "-index-row.".
static_assert(std::size(kAuxiliaryIds) == 29);

// Any of these inside an identifier marks it as auxiliary.
constexpr std::string_view kAuxiliaryInfixes[] = {
    "-source.",          "-map.",           "-mapping.",         "-authority.",          "-requests.",
    "-decisions.",       "-request.",       "-captures.",        "-capture-record.",     "-clock.",
    "-buffer.",          "-models.",        "-registry.",        "-corpus.",             "-fixture.",
    "-constructed-",     "-motion-vectors.", "-motion-degradations.", "-motion-scores.", "-frozen.",
    "-trial-",           "-index.",         "-plan.",            "-frozen-",             "-blind-key.",
    "-manifest.",        "-link.",          "-region-export.",   "-model.",              "-export-inputs.",
    "-fingerprint.",     "-dom-regions.",   "-renderdoc-extract.", "-capture-layers.",   "-timing-session.",
};
// Matched as substrings anywhere in the identifier. For example, "quorvex-design-map.v1" holds
// "-map." and is auxiliary.
static_assert(std::size(kAuxiliaryInfixes) == 35);

// ---- texts -------------------------------------------------------------------

namespace text {
constexpr std::string_view kIndexDirSymlink = "report index directory cannot be a symlink";
constexpr std::string_view kIndexSymlink = "report index cannot be a symlink";
// Kept in step with `kIndexExportLimit` (16 × 1024 × 1024 bytes).
constexpr std::string_view kIndexTooLarge = "report index exceeds 16 MiB";
constexpr std::string_view kClockBeforeEpoch = "second time provided was later than self";
// Returned when the index bytes change under lossy UTF-8 conversion.
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
constexpr std::string_view kWritingReport = "writing linked report";
constexpr std::string_view kAppendingIndex = "appending report index";
constexpr std::string_view kOpeningIndex = "opening report index";
constexpr std::string_view kLockingIndex = "locking report index";
constexpr std::string_view kReadingIndex = "reading report index";
}  // namespace text

namespace verdict {
constexpr std::string_view kPass = "pass";
constexpr std::string_view kFail = "fail";
// Given to a report that is not a regression but whose performance comparison is not qualified.
constexpr std::string_view kPerformance = "diagnostic_performance";
constexpr std::string_view kAblation = "ablation_table";
// The fallback class, used when no other rule picks a verdict.
constexpr std::string_view kRecorded = "recorded";
}  // namespace verdict

// Each thread gets its own default-constructed copy, so a value set on one thread is not seen by
// tasks that run on other threads.
thread_local LinkContext CONTEXT;

// Empty for a non-object or for a missing or non-string `schema`. The view borrows from `v` and
// must not outlive it.
std::string_view schema_text(const json::Value& v) {
  if (!v.is_object()) return {};
  const json::Value* s = v.find("schema");
  return s && s->is_string() ? std::string_view(s->as_string()) : std::string_view{};
}

// Regression is tested first, so a regressing report is "fail" even when its performance
// comparison is also unqualified.
std::string report_verdict(const report::Report& report) {
  if (report.is_regression()) return std::string(verdict::kFail);
  // A performance comparison that is not qualified makes a passing report a
  // performance diagnostic; a malformed one has already failed the read.
  if (report.perf_diff && report.perf_diff->comparability != perf::Comparability::qualified)
    return std::string(verdict::kPerformance);
  return std::string(verdict::kPass);
}

std::string report_verdict(const json::Value& document) {
  // A document that does not deserialise as a Report is classed "recorded", even under the report
  // schema.
  auto report = report::Report::deserialize(document);
  if (!report) return std::string(verdict::kRecorded);
  return report_verdict(*report);
}

// The verdict class; `read_back`, when given, is the report read from the document.
std::string verdict_class_of(const json::Value& document, const report::Report* read_back) {
  // A string `verdict` wins, then a string `result`. `result` is consulted only when `verdict` is
  // absent: {"verdict": 3, "result": "ok"} skips both and falls through to the schema rules.
  if (document.is_object()) {
    const json::Value* member = document.find("verdict");
    if (!member) member = document.find("result");
    if (member && member->is_string()) return member->as_string();
  }
  // The schema is mapped back to its canonical form first, so a decorated document, which carries
  // the alias, is still recognised.
  if (canonical_of(schema_text(document)) == report::kReportSchema)
    return read_back ? report_verdict(*read_back) : report_verdict(document);
  if (document.is_object()) {
    // Any `arms` member, whatever its type, makes the document an ablation table before `coverage`
    // is looked at.
    if (document.find("arms")) return std::string(verdict::kAblation);
    if (const json::Value* c = document.find("coverage"); c && c->is_string()) return c->as_string();
  }
  return std::string(verdict::kRecorded);
}

// ---- index text ----------------------------------------------------------------

// Decodes one UTF-8 code point of valid text at `i`, advancing `i`.
char32_t next_code_point(std::string_view s, size_t& i) {
  // The sequence length comes from the lead byte alone. For "é" (C3 A9): length 2, start with 0xC3
  // & 0x1F = 3, then (3 << 6) | 0x29 = 0xE9.
  const auto c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  // The loop stops at the end of the view, so a truncated sequence reads nothing past it. `i`
  // still advances by the full length and may pass `size()`, which ends the caller's loop.
  for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Unicode White_Space.
bool is_unicode_space(char32_t c) {
  // Includes NEL (0x85), no-break space (0xA0) and the line and paragraph separators, not just
  // ASCII blanks.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// True for the empty line, so `index_lines` skips empty and all-whitespace lines alike.
bool is_blank(std::string_view line) {
  size_t i = 0;
  while (i < line.size())
    if (!is_unicode_space(next_code_point(line, i))) return false;
  return true;
}

Result<std::uint64_t> unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Refuses a negative time since the epoch, which keeps the unsigned cast below from wrapping.
  if (since.count() < 0) return fail(Error::invalid_configuration(std::string(text::kClockBeforeEpoch)));
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

bool is_link(const fs::path& p) {
  std::error_code ec;
  // With the error_code form, a missing path gives a status that is not a link. An index or index
  // directory that does not exist yet therefore passes the symlink checks.
  return fs::is_symlink(fs::symlink_status(p, ec));
}

}  // namespace

// ---- schema identifiers ------------------------------------------------------

std::span<const SchemaAlias> schema_aliases() { return kSchemaAliases; }

// Linear search; the first matching row wins. An unknown identifier, or one that is only ever an
// alias, comes back unchanged.
std::string_view alias_of(std::string_view id) {
  for (const auto& row : kSchemaAliases)
    if (row.canonical == id) return row.alias;
  return id;
}

// The inverse lookup. canonical_of("quorvex-watermark.v4") gives "quorvex-watermark.v3", while
// "quorvex-watermark.v3" itself is returned as is.
std::string_view canonical_of(std::string_view id) {
  for (const auto& row : kSchemaAliases)
    if (row.alias == id) return row.canonical;
  return id;
}

bool is_report_schema(std::string_view id) {
  for (auto aux : kAuxiliaryIds)
    if (id == aux) return false;
  for (auto infix : kAuxiliaryInfixes)
    if (id.find(infix) != std::string_view::npos) return false;
  return true;
}

// With no report already read, a report-schema document is deserialised again inside
// `report_verdict`.
std::string verdict_class(const json::Value& document) { return verdict_class_of(document, nullptr); }

// ---- link context ------------------------------------------------------------

const LinkContext& context() { return CONTEXT; }

// Returns a copy, so the caller keeps the path even if the context changes later.
std::optional<fs::path> context_index_path() { return CONTEXT.index_path; }

// ---- linked writing ----------------------------------------------------------

Result<json::Value> decorate(json::Value value) {
  const json::Value* schema_member = value.is_object() ? value.find("schema") : nullptr;
  // A non-object, a missing or non-string schema, or an auxiliary schema returns the value
  // untouched, with no identity taken.
  if (!schema_member || !schema_member->is_string() || !is_report_schema(schema_member->as_string())) return value;
  // Copied before the move on the next line, because `schema_member` points into `value`.
  const std::string schema = schema_member->as_string();
  // Sorting changes no canonical byte: the sorted value has the identity of the value.
  json::Value linked = json::sorted(std::move(value));
  // The identity is taken from the sorted value before the alias, `report_id` and `source_refs` go
  // in. It is therefore the identity of the document as given, under its original schema.
  auto identity = evidence::case_::Measurement::report_identity_value(linked);
  if (!identity) return fail(Error::invalid_configuration(identity.error().to_string()));
  linked.insert("schema", json::Value(std::string(alias_of(schema))));
  linked.insert("report_id", json::Value(identity->text()));
  // Non-empty context references replace any `source_refs` the document had. Context ["a"] over a
  // document with ["b"] gives ["a"]. With an empty context, existing references are kept, or [] is
  // added.
  const auto& refs = context().source_refs;
  if (!refs.empty()) {
    json::Array list;
    for (const auto& r : refs) list.emplace_back(r);
    linked.insert("source_refs", json::Value(std::move(list)));
  } else if (!linked.find("source_refs")) {
    linked.insert("source_refs", json::Value::array());
  }
  return linked;
}

bool decorates_to(json::Value& candidate, const json::Value& linked) {
  const json::Value* schema = linked.is_object() ? linked.find("schema") : nullptr;
  // Only a decorated report can be the target: report schema plus `report_id`.
  if (!schema || !schema->is_string() || !is_report_schema(schema->as_string()) || !linked.find("report_id")) return false;
  if (!candidate.is_object()) return false;
  const auto& refs = context().source_refs;
  // Mirrors decorate's empty-context branch, so a candidate lacking references can still compare
  // equal. When the context is not empty, the candidate must already hold those references.
  if (refs.empty() && !candidate.find("source_refs")) candidate.insert("source_refs", json::Value::array());
  // Identical to a decorated document, the candidate carries its schema
  // alias, references and identity, and sorting it changes nothing.
  return json::identical(candidate, linked);
}

Result<json::Value> write(const fs::path& path, const report::Report& report) {
  // Goes through the report's JSON form, so the verdict class is read again from the document
  // rather than from `report`.
  return write(path, report.to_value());
}

Result<json::Value> write(const fs::path& path, json::Value record) {
  auto linked = decorate(std::move(record));
  // A decoration failure returns before anything is written.
  if (!linked) return linked;
  return write_decorated(path, std::move(*linked));
}

namespace {

// The index row of a linked document, with its verdict class when known already.
Status index_row(const fs::path& report_path, const json::Value& document, const std::string* verdict);
Result<json::Value> write_decorated_as(const fs::path& path, json::Value linked, const report::Report* read_back);

}  // namespace

Result<json::Value> write_decorated(const fs::path& path, json::Value linked) {
  // The pointer is null, so the verdict is deserialised again from the document when it has the
  // report schema.
  return write_decorated_as(path, std::move(linked), nullptr);
}

Result<json::Value> write_decorated(const fs::path& path, json::Value linked, const report::Report& read_back) {
  return write_decorated_as(path, std::move(linked), &read_back);
}

namespace {

// If the report write succeeds but the index append fails, the error is returned while the report
// file stays on disk.
Result<json::Value> write_decorated_as(const fs::path& path, json::Value linked, const report::Report* read_back) {
  // The verdict class of the index row is read from the document on the pool
  // while the document is written out.
  std::string verdict;
  threads::TaskGroup verdict_task;
  // The task captures `verdict` and `linked` by reference; it and `write_pretty` only read
  // `linked`.
  verdict_task.run([&] { verdict = verdict_class_of(linked, read_back); });
  const std::string bytes = json::write_pretty(linked);
  auto written = root_policy::io::write(path, bytes);
  // Waits before any return, so the task never outlives the locals it captures and `linked` is not
  // moved while the task still reads it.
  verdict_task.wait();
  if (!written) return fail(written.error().wrap(std::string(text::kWritingReport)));
  if (auto st = index_row(path, linked, &verdict); !st) return fail(st.error());
  return linked;
}

}  // namespace

Status index(const fs::path& report_path, const json::Value& document) {
  // The verdict class is worked out here, on the calling thread.
  return index_row(report_path, document, nullptr);
}

namespace {

Status index_row(const fs::path& report_path, const json::Value& document, const std::string* verdict) {
  // A document without `report_id` or without a report schema is skipped as a success, with
  // nothing appended.
  if (!document.is_object() || !document.find("report_id")) return {};
  const json::Value* schema = document.find("schema");
  if (!schema || !schema->is_string() || !is_report_schema(schema->as_string())) return {};

  fs::path index_path;
  if (auto p = context_index_path()) {
    index_path = *p;
  } else {
    fs::path dir = report_path.parent_path();
    if (dir.empty()) dir = ".";
    index_path = dir / "reports" / "index.jsonl";
  }
  // Both the directory and the file are checked before appending. Paths that do not exist yet
  // pass.
  if (is_link(index_path.parent_path()))
    return fail(Error::invalid_configuration(std::string(text::kIndexDirSymlink)));
  if (is_link(index_path)) return fail(Error::invalid_configuration(std::string(text::kIndexSymlink)));

  auto now = unix_seconds_now();
  if (!now) return fail(now.error());

  json::Value row = json::Value::object();
  row.insert("report_id", *document.find("report_id"));
  // The report path is stored normalised and in portable form.
  row.insert("report_path", json::Value(paths::portable(paths::normalise_path(report_path))));
  row.insert("report_schema", *schema);
  row.insert("schema", json::Value(std::string(kIndexRowSchema)));
  const json::Value* refs = document.find("source_refs");
  row.insert("source_refs", refs ? *refs : json::Value());
  row.insert("timestamp_unix", json::Value(*now));
  row.insert("verdict_class", json::Value(verdict ? *verdict : verdict_class(document)));
  // Keys are sorted, and the row is written compact as one newline-terminated line.
  std::string line = json::write_compact(json::sorted(row));
  line += '\n';
  if (auto st = root_policy::io::append(index_path, line); !st)
    return fail(st.error().wrap(std::string(text::kAppendingIndex)));
  return {};
}

}  // namespace

// Reads the whole index and returns the parsed rows in file order.
Result<std::vector<json::Value>> export_(const fs::path& index_path) {
  auto file = root_policy::io::open_file(index_path);
  if (!file) return fail(file.error().wrap(std::string(text::kOpeningIndex)));
  int rc;
  // A shared lock, retried when a signal interrupts the wait; it stays held while `file` is open.
  do rc = ::flock(file->fd(), LOCK_SH);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Error::io_errno(std::string(text::kLockingIndex), errno));
  root_policy::io::Bytes bytes;
  // Asks for one byte past the limit to detect overflow. Exactly 16777216 bytes pass; 16777217
  // fail.
  if (auto st = file->read_up_to(bytes, kIndexExportLimit + 1); !st)
    return fail(st.error().wrap(std::string(text::kReadingIndex)));
  if (bytes.size() > kIndexExportLimit) return fail(Error::invalid_configuration(std::string(text::kIndexTooLarge)));
  const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The lossy form equals the original only when every byte sequence was valid UTF-8.
  if (paths::lossy_utf8(content) != content)
    return fail(Error::io(std::string(text::kReadingIndex), std::string(text::kNotUtf8)));
  return index_lines(content);
}

// Splits the text into lines, skips blank ones and parses each of the rest as one JSON value.
Result<std::vector<json::Value>> index_lines(std::string_view text) {
  std::vector<json::Value> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // A "\r" is stripped only from lines ended by "\n". An unterminated last line keeps its "\r".
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A trailing "\n" ends the loop without an extra empty line: "{}\n\n  \n{}" gives two values.
    start = last ? text.size() : end + 1;
    if (is_blank(line)) continue;
    auto value = json::parse(line);
    // The first unparsable line fails the whole read, and no rows are returned.
    if (!value) return fail(Error::report_json(value.error().to_string()));
    // Each row is stored key-sorted.
    out.push_back(json::sorted(*value));
  }
  return out;
}

}  // namespace quorvex::report_links

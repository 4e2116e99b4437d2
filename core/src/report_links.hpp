#pragma once
// Linking of report-like documents: the schema alias table, which schema
// identifiers count as reports, the verdict class of a document, the linked
// writer (identity, alias schema, source references) and the report index
// `reports/index.jsonl` beside each report.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json.hpp"

namespace quorvex::report {
struct Report;
}

namespace quorvex::report {
struct Report;
}

namespace quorvex::report_links {

// ---- schema identifiers ------------------------------------------------------

struct SchemaAlias {
  std::string_view canonical;
  std::string_view alias;
};

// The 70 (canonical, alias) rows, in their fixed order.
std::span<const SchemaAlias> schema_aliases();

// The alias of a canonical identifier (first matching row), else `id` itself.
std::string_view alias_of(std::string_view id);
// The canonical identifier of an alias (first matching row), else `id` itself.
std::string_view canonical_of(std::string_view id);

// False for the 29 auxiliary identifiers and for any identifier holding one of
// the 35 auxiliary infixes; true for every other text, the empty text included.
bool is_report_schema(std::string_view id);

// "pass", "fail", "diagnostic_performance", "ablation_table", "recorded", or
// the document's own `verdict`, `result` or `coverage` text.
std::string verdict_class(const json::Value& document);

// ---- link context ------------------------------------------------------------

// Per-thread context: source references stamped by `decorate` when not empty,
// and the index file that `index` appends to when set. Created empty on a
// thread's first use; nothing in the system writes it.
struct LinkContext {
  std::vector<std::string> source_refs;
  std::optional<std::filesystem::path> index_path;
};

const LinkContext& context();

// A copy of the calling thread's index path, or none.
std::optional<std::filesystem::path> context_index_path();

// ---- linked writing ----------------------------------------------------------

inline constexpr std::string_view kIndexRowSchema = "quorvex-report-index-row.v1";
inline constexpr std::string_view kIndexLockName = ".quorvex-index.lock";
inline constexpr std::uint64_t kIndexExportLimit = 16ull * 1024 * 1024;

// A report-like object gets its alias schema, its `report_id` (the identity of
// the value as given) and `source_refs` ([] when absent); anything else is
// returned unchanged.
Result<json::Value> decorate(json::Value value);

// Converts, decorates, writes the pretty text atomically to `path` and appends
// the index row; returns the linked document.
Result<json::Value> write(const std::filesystem::path& path, const report::Report& report);
Result<json::Value> write(const std::filesystem::path& path, json::Value record);
// True when decorate(candidate) is known to give `linked` exactly, judged
// without working out the identity again: `linked` is a decorated report and
// the candidate is identical to it, but for the source_refs decorate adds.
// The candidate may gain the empty source_refs that decorate would add.
bool decorates_to(json::Value& candidate, const json::Value& linked);

// The same for a document that `decorate` already returned (decorating it
// again would change nothing): writes it as given and indexes it.
Result<json::Value> write_decorated(const std::filesystem::path& path, json::Value linked);
// The same, given the report already read from `linked` (its verdict is then
// not read again).
Result<json::Value> write_decorated(const std::filesystem::path& path, json::Value linked,
                                    const report::Report& read_back);

// Appends the row of a linked document to the index beside `report_path`.
// Nothing happens for a document without `report_id` or report schema.
Status index(const std::filesystem::path& report_path, const json::Value& document);

// The rows of an index file in file order (read under a shared lock, at most 16 MiB).
Result<std::vector<json::Value>> export_(const std::filesystem::path& index_path);

// The values of an index text, one per non-blank line, or "report JSON error: {}"
// for the first line that is not one JSON value.
Result<std::vector<json::Value>> index_lines(std::string_view text);

}  // namespace quorvex::report_links

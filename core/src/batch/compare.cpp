// The compare section: ["compare", baseline, capture, flags...]. It reads
// its flags, builds the run configuration and runs the compare run into the
// section's output directory.
#include <algorithm>
#include <array>

#include "batch/batch.hpp"
#include "batch/kept.hpp"
#include "batch/native.hpp"
#include "config.hpp"
#include "report/report.hpp"
#include "report_links.hpp"
#include "root_policy/io.hpp"
#include "run/run.hpp"

namespace quorvex::batch::native {

namespace {
constexpr std::string_view kSwitches[] = {"--allow-empty", "--fail-on-new", "--require-matching-meta"};
constexpr std::array<std::pair<std::string_view, report::Metric>, 4> kMetrics = {{
    {"mean", report::Metric::Mean},
    {"p95", report::Metric::P95},
    {"p99", report::Metric::P99},
    {"max", report::Metric::Max},
}};
}  // namespace

Result<Command> run_compare_section(const std::vector<std::string>& arguments) {
  auto flags = Flags::parse(arguments, 3, kSwitches);
  if (!flags) return fail(std::move(flags.error()));

  auto config_path = flags->one("--config");
  if (!config_path) return fail(std::move(config_path.error()));
  config::RunConfig config;
  if (*config_path) {
    auto loaded = config::RunConfig::from_toml_file(**config_path);
    if (!loaded) return fail(std::move(loaded.error()));
    config = std::move(*loaded);
  }

  auto threshold = flags->one("--threshold");
  if (!threshold) return fail(std::move(threshold.error()));
  if (*threshold) {
    auto value = parse_f64(**threshold);
    if (!value) return fail(invalid("invalid threshold"));
    config.threshold = *value;
    config.tolerance_declared = true;
  }

  auto ppd = flags->number("--ppd", config.hdr.ppd);
  if (!ppd) return fail(std::move(ppd.error()));
  config.hdr.ppd = *ppd;

  auto metric = flags->one("--metric");
  if (!metric) return fail(std::move(metric.error()));
  if (*metric) {
    const auto* hit = std::find_if(kMetrics.begin(), kMetrics.end(), [&](const auto& m) { return m.first == **metric; });
    if (hit == kMetrics.end()) return fail(invalid("metric must be mean, p95, p99 or max"));
    config.metric = hit->second;
    config.tolerance_declared = true;
  }

  if (!flags->all("--allow-empty").empty()) config.allow_empty = true;
  if (!flags->all("--fail-on-new").empty()) config.fail_on_new = true;
  if (!flags->all("--require-matching-meta").empty()) config.meta.require_matching_meta = true;

  auto out = flags->one("--out");
  if (!out) return fail(std::move(out.error()));
  if (!*out) return fail(invalid("missing comparison output"));
  if (auto st = flags->finish(); !st) return fail(std::move(st.error()));

  // Both sides under the batch's own input rules: no link is followed and
  // nothing larger than a batch input is read or copied.
  for (const std::string* side : {&arguments[1], &arguments[2]}) {
    if (auto checked = check_input(*side); !checked) return fail(std::move(checked.error()));
  }
  // The section's output directory is made here and held open for the run: a
  // link planted in its place, or anywhere below it while the run writes,
  // fails the section ("refusing output symlink") instead of being followed.
  const fs::path out_dir(**out);
  if (auto made = root_policy::io::make_output_dirs(out_dir); !made) return fail(made.error().wrap("batch IO"));
  auto out_handle = root_policy::io::open_output_root(out_dir);
  if (!out_handle) return fail(out_handle.error().wrap("batch IO"));
  const root_policy::io::OutputScope out_scope(out_dir, std::move(*out_handle));
  // The item's probe may have kept its decode of the input: the run uses it
  // for the capture only when the bytes it reads itself are the same.
  run::Handoff handoff;
  if (std::optional<run::KeptDecode>* slot = kept_slot(); slot && *slot) {
    handoff.capture = std::move(*slot);
    slot->reset();
  }
  if (std::optional<run::KeptDecode>* slot = kept_reference_slot(); slot && *slot) {
    handoff.baseline = std::move(*slot);
    slot->reset();
  }
  auto report = run::run(arguments[1], arguments[2], out_dir, config, &handoff);
  if (!report) return fail(std::move(report.error()));
  // The result is the report as written: the very document of the file, so
  // that it carries the same members (`source_refs` included).
  if (handoff.written) return Command{report->is_regression() ? 1 : 0, std::move(*handoff.written)};
  auto written = report_links::decorate(report->to_value());
  if (!written) return fail(std::move(written.error()));
  return Command{report->is_regression() ? 1 : 0, std::move(*written)};
}

}  // namespace quorvex::batch::native

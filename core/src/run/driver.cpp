// The compare run driver: input checks, the output directory, discovery and
// pairing, parallel evaluation of the pairs, report assembly, the linked
// report, the review page and the run marker.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>
#include "threads.hpp"

#include "arms/validate.hpp"
#include "exclusions_audit/exclusions_audit.hpp"
#include "paths.hpp"
#include "render/bundle.hpp"
#include "render/html.hpp"
#include "image/blocks.hpp"
#include "report_links.hpp"
#include "root_policy/inputs.hpp"
#include "root_policy/io.hpp"
#include "run/run.hpp"
#include "run/support.hpp"

namespace fs = std::filesystem;

namespace quorvex::run {
namespace {

namespace msg {
constexpr std::string_view kInputMissing = "input does not exist: {}";
constexpr std::string_view kMixedInputs = "inputs must both be files or both be directories";
constexpr std::string_view kCaptureName = "capture file needs a name";
constexpr std::string_view kNothingCompared = "quorvex: warning: nothing compared: {}; empty comparisons are not evidence\n";
constexpr std::string_view kEmptyBaseline = "the baseline directory {} has no images, so every capture is new";
constexpr std::string_view kNoCommonImage = "no image exists in both directories";
constexpr std::string_view kPairsFailed = "{} {} in both directories ended in an error (first, {}: {})";
}  // namespace msg

// The metadata ignore patterns that are in place without any configuration.
constexpr std::string_view kDefaultMetaIgnores[] = {
    "*timestamp*", "*_ms", "*.ms", "timing.*", "*duration*", "*elapsed*", "run.id", "*.started_at", "*.finished_at",
    "generated_at*",
};

bool can_query(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// The marker is replaced through a temporary sibling and a rename: a run
// stopped at any moment leaves the previous stage or the new one, never a
// folder without its marker.
Status write_marker(const fs::path& out, std::string_view stage) {
  const fs::path marker = out / kMarkerFile;
  if (auto w = root_policy::io::write(marker, stage); !w)
    return fail(Error::io(fmt::format("writing {}", paths::display(marker)), w.error().message()));
  return {};
}

// The run's copy of the metadata options: with diagnostics on, no required
// capture keys and no arm check, the diagnostics' timing keys are ignored too.
meta::MetaOptions run_meta_options(const config::RunConfig& config) {
  meta::MetaOptions options = config.meta;
  if (!config.diagnostics.enabled || !options.required_keys.empty() || options.require_valid_arms) return options;
  for (const std::string& key : config.diagnostics.perf_keys) {
    const bool known = std::find(options.arm_ignore.begin(), options.arm_ignore.end(), key) != options.arm_ignore.end() ||
                       std::find(std::begin(kDefaultMetaIgnores), std::end(kDefaultMetaIgnores), key) !=
                           std::end(kDefaultMetaIgnores);
    if (!known) options.arm_ignore.push_back(key);
  }
  return options;
}

uint64_t unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

report::ReportConfig echo(const config::RunConfig& config, const meta::MetaChecker& checker) {
  report::ReportConfig c;
  c.mask_mode = config.mask_mode;
  c.entries = config.entries;
  c.ignore = config.ignore;
  c.default_threshold = config.threshold;
  c.default_metric = config.metric;
  c.pixels_per_degree = config.hdr.ppd;
  c.fail_on_new = config.fail_on_new || config.identity;
  c.mode = config.identity ? report::Mode::Identity : report::Mode::Regression;
  c.labels = config.labels;
  c.meta = meta::settings(checker);
  c.meta.arm_validation.reset();
  c.allow_empty = false;
  c.fail_on_nonfinite = config.fail_on_nonfinite || config.identity;
  c.hotspot_fail = config.hotspot_fail;
  c.hotspot_local_max = config.hotspot_local_max;
  c.hotspot_local_min_pixels = config.hotspot_local_min_pixels;
  return c;
}

// The evidence bundle (assets, marker stage, evidence case, decisions list),
// then the page with the case in its declaration-order JSON form.
Status render_page(const report::Report& report, const fs::path& out) {
  auto evidence_case = render::bundle::prepare(report, out);
  if (!evidence_case) return fail(evidence_case.error());
  std::optional<json::Value> case_json;
  if (*evidence_case) {
    auto parsed = json::parse(json::to_compact(**evidence_case));
    if (!parsed) return fail(Error::report_json(parsed.error().to_string()));
    case_json = std::move(*parsed);
  }
  if (auto page = render::html::write_page(report, case_json ? &*case_json : nullptr, out); !page)
    return fail(page.error());
  return {};
}

// The folders of both sides, held open until the run ends: every read below
// them (images, sidecars, capture records, layers) walks from these handles
// and follows no link, not even one swapped in after discovery. A file input
// holds its folder.
struct InputRoots {
  std::shared_ptr<const root_policy::inputs::Root> baseline;
  std::shared_ptr<const root_policy::inputs::Root> capture;
};

InputRoots hold_input_roots(const fs::path& baseline, const fs::path& capture) {
  const auto folder_of = [](const fs::path& side) {
    if (!is_regular_followed(side)) return side;
    return side.has_parent_path() ? side.parent_path() : fs::path(".");
  };
  InputRoots roots;
  roots.baseline = root_policy::inputs::Root::open(folder_of(baseline));
  roots.capture = root_policy::inputs::Root::open(folder_of(capture));
  return roots;
}

// What the input checks settle before the output directory is touched: the
// arm check (when the configuration requires valid arms) and the compiled
// ignore patterns.
struct CheckedInputs {
  std::optional<arms::ArmCheck> arm_check;
  std::vector<config::Glob> ignore;
};

// A file input needs the other side to exist; the arms must pass their check
// when required; every ignore pattern must compile.
Result<CheckedInputs> check_inputs(const fs::path& baseline, const fs::path& capture,
                                   const config::RunConfig& config) {
  if (is_regular_followed(baseline) && !can_query(capture))
    return fail(Error::invalid_configuration(fmt::format(fmt::runtime(msg::kInputMissing), paths::display(capture))));
  if (is_regular_followed(capture) && !can_query(baseline))
    return fail(Error::invalid_configuration(fmt::format(fmt::runtime(msg::kInputMissing), paths::display(baseline))));
  CheckedInputs checked;
  if (config.meta.require_valid_arms) {
    auto check = arms::validate_paths(baseline, capture, config);
    if (!check) return fail(check.error());
    if (check->exit_code != 0) return fail(Error::arm_identity_refused(std::make_shared<const arms::ArmCheck>(*check)));
    checked.arm_check = std::move(*check);
  }
  for (const std::string& pattern : config.ignore) {
    auto g = config::compile_glob(pattern);
    if (!g) return fail(g.error());
    checked.ignore.push_back(std::move(*g));
  }
  return checked;
}

// Guards and creates the output directory, opens it as the scope of every
// later write below it (no link planted below it is ever followed), clears
// the previous report and marks the run incomplete.
Status prepare_output(const fs::path& out, const fs::path& baseline, const fs::path& capture,
                      std::optional<root_policy::io::OutputScope>& scope) {
  const fs::path inputs[] = {baseline, capture};
  if (auto g = guard_output_dir(out, inputs, kOutputMarkers); !g) return fail(g.error());
  {
    std::error_code ec;
    fs::create_directories(out, ec);
    if (ec) return fail(Error::io(fmt::format("creating {}", paths::display(out)), ec));
  }
  auto out_handle = root_policy::io::open_directory(out);
  if (!out_handle) return fail(out_handle.error().wrap(fmt::format("opening {}", paths::display(out))));
  scope.emplace(out, std::move(*out_handle));
  if (auto c = clear_previous_report(out); !c) return fail(c.error());
  return write_marker(out, kMarkerIncomplete);
}

// Both sides by relative name: two files make one pair under the capture's
// name, two directories are walked and paired by name.
struct PairedInputs {
  bool file_mode = false;
  size_t baseline_images = 0;
  PairMap pairs;
};

Result<PairedInputs> pair_inputs(const fs::path& baseline, const fs::path& capture) {
  const bool baseline_file = is_regular_followed(baseline);
  const bool capture_file = is_regular_followed(capture);
  if (baseline_file != capture_file) return fail(Error::invalid_configuration(std::string(msg::kMixedInputs)));
  PairedInputs paired;
  paired.file_mode = baseline_file;
  Collected base_side;
  Collected cap_side;
  if (paired.file_mode) {
    auto name = paths::file_name(capture);
    if (!name) return fail(Error::invalid_configuration(std::string(msg::kCaptureName)));
    const std::string shown = paths::lossy_utf8(*name);
    base_side.images[shown] = baseline;
    cap_side.images[shown] = capture;
  } else {
    auto b = collect_images(baseline);
    if (!b) return fail(b.error());
    auto c = collect_images(capture);
    if (!c) return fail(c.error());
    base_side = std::move(*b);
    cap_side = std::move(*c);
  }
  paired.baseline_images = base_side.images.size();
  paired.pairs = pair_sides(base_side, cap_side);
  return paired;
}

// Every selected pair on the shared pool, entries kept in name order. Kept
// images are offered only to the one pair of file inputs, and the handoff's
// images are let go once the pairs are done.
std::vector<report::Entry> evaluate_pairs(PairContext ctx, const Selection& selection, Handoff* handoff) {
  if (handoff && ctx.file_mode) {
    ctx.kept = &handoff->capture;
    ctx.kept_baseline = &handoff->baseline;
  }
  std::vector<report::Entry> entries(selection.pairs.size());
  threads::parallel_for_each(0, selection.pairs.size(), [&](size_t i) {
    entries[i] = evaluate_pair(ctx, selection.pairs[i].first, selection.pairs[i].second);
  });
  if (handoff) {
    handoff->capture.reset();
    handoff->baseline.reset();
  }
  return entries;
}

// The report as assembled from the entries, with its exclusion audit.
report::Report assemble_report(const fs::path& baseline, const fs::path& capture, const fs::path& out,
                               const config::RunConfig& config, const meta::MetaChecker& checker,
                               const std::optional<arms::ArmCheck>& arm_check, std::vector<report::Entry> entries,
                               const Selection& selection) {
  report::Report assembled;
  assembled.generated_at_unix = unix_seconds();
  assembled.baseline_dir = paths::record(baseline, out, config.absolute_paths);
  assembled.capture_dir = paths::record(capture, out, config.absolute_paths);
  assembled.config = echo(config, checker);
  if (arm_check) assembled.config.meta.arm_validation = *arm_check;
  assembled.totals = report::Totals::count(entries);
  assembled.entries = std::move(entries);
  assembled.exclusion_audit = exclusions::audit(assembled, selection.excluded);
  return assembled;
}

// A run that compared nothing says so on standard error, and why: an empty
// baseline directory, pairs that all ended in an error, or no common name.
void warn_if_nothing_compared(const report::Report& assembled, const Selection& selection, const fs::path& baseline,
                              size_t baseline_images) {
  if (!assembled.is_empty_run()) return;
  const bool all_new = baseline_images == 0 && std::any_of(assembled.entries.begin(), assembled.entries.end(),
                                                           [](const report::Entry& e) { return e.status == report::Status::New; });
  // Pairs present on both sides whose entries ended in an error are named
  // as such: the images do exist in both directories.
  size_t failed = 0;
  const report::Entry* first_failed = nullptr;
  for (size_t i = 0; i < selection.pairs.size(); ++i) {
    const Sides& sides = selection.pairs[i].second;
    const report::Entry& e = assembled.entries[i];
    if (!sides.baseline || !sides.capture || e.status != report::Status::Error) continue;
    if (!first_failed) first_failed = &e;
    ++failed;
  }
  std::string reason;
  if (all_new)
    reason = fmt::format(fmt::runtime(msg::kEmptyBaseline), paths::display(baseline));
  else if (first_failed)
    reason = fmt::format(fmt::runtime(msg::kPairsFailed), failed, failed == 1 ? "image" : "images",
                         first_failed->name, first_failed->error.value_or(std::string()));
  else
    reason = std::string(msg::kNoCommonImage);
  warn(fmt::format(fmt::runtime(msg::kNothingCompared), reason));
}

// Links the assembled report, reads it back and writes it with its index
// row; the read-back report is the run's result, and the handoff receives
// the document as written.
Result<report::Report> write_linked_report(const report::Report& assembled, const fs::path& out, Handoff* handoff) {
  auto decorated = report_links::decorate(assembled.to_value());
  if (!decorated) return fail(decorated.error());
  auto linked = report::Report::deserialize(*decorated);
  if (!linked) return fail(Error::report_json(linked.error().to_string()));
  // The read-back report normally converts to the very value it was read
  // from, which is decorated already; only a differing value is decorated anew.
  json::Value again = linked->to_value();
  auto w = report_links::decorates_to(again, *decorated)
               ? report_links::write_decorated(out / kReportFile, std::move(*decorated), *linked)
               : report_links::write(out / kReportFile, std::move(again));
  if (!w) return fail(w.error());
  if (handoff) handoff->written = std::move(*w);
  return std::move(*linked);
}

}  // namespace

Result<report::Report> run(const fs::path& baseline, const fs::path& capture, const fs::path& out,
                           const config::RunConfig& config, Handoff* handoff) {
  return run_inner(baseline, capture, out, config, true, handoff);
}

Result<report::Report> run_inner(const fs::path& baseline, const fs::path& capture, const fs::path& out,
                                 const config::RunConfig& config, bool warn_on, Handoff* handoff) {
  // The pairs' large buffers serve the next pair; they go back when the run is done.
  const image::BlockScope blocks;
  if (auto v = config.validate(); !v) return fail(v.error());
  const InputRoots roots = hold_input_roots(baseline, capture);
  auto checked = check_inputs(baseline, capture, config);
  if (!checked) return fail(checked.error());

  std::optional<root_policy::io::OutputScope> out_scope;
  if (auto o = prepare_output(out, baseline, capture, out_scope); !o) return fail(o.error());

  auto paired = pair_inputs(baseline, capture);
  if (!paired) return fail(paired.error());
  auto checker = run_meta_options(config).checker();
  if (!checker) return fail(checker.error());
  const Selection selection = select_pairs(paired->pairs, checked->ignore, config.entries);

  PairContext ctx;
  ctx.out = out;
  ctx.config = &config;
  ctx.settings = config.hdr;
  ctx.checker = &*checker;
  ctx.baseline_input = baseline;
  ctx.capture_input = capture;
  ctx.file_mode = paired->file_mode;
  std::vector<report::Entry> entries = evaluate_pairs(std::move(ctx), selection, handoff);
  if (warn_on) warn_unmatched_globs(config, entries);

  const report::Report assembled =
      assemble_report(baseline, capture, out, config, *checker, checked->arm_check, std::move(entries), selection);
  if (warn_on) warn_if_nothing_compared(assembled, selection, baseline, paired->baseline_images);

  auto linked = write_linked_report(assembled, out, handoff);
  if (!linked) return fail(linked.error());
  if (auto p = render_page(*linked, out); !p) return fail(p.error());
  if (auto m = write_marker(out, kMarkerComplete); !m) return fail(m.error());
  return std::move(*linked);
}

}  // namespace quorvex::run

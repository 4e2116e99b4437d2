// The mask-metrics section: ["mask-metrics", prediction, reference, flags...].
// It reads the class selection, void class and outline tolerance from its
// flags, scores the predicted label image against the reference one and
// returns the report.
#include "batch/native.hpp"
#include "mask_metrics.hpp"

namespace quorvex::batch::native {

namespace {
// A switch takes no value: Flags::parse stores "true" for it, so one() returns a set optional when
// --each-label is present, and refuses "--each-label=x".
constexpr std::string_view kSwitches[] = {"--each-label"};
constexpr double kDefaultBoundaryPx = 2.0;
}  // namespace

Result<Command> run_mask_metrics_section(const std::vector<std::string>& arguments) {
  // Elements 0 to 2 are the command, the prediction path and the reference path, so flag parsing
  // starts at index 3.
  if (arguments.size() < 3) return fail(invalid("mask-metrics needs a prediction path and a reference path"));
  auto flags = Flags::parse(arguments, 3, kSwitches);
  if (!flags) return fail(std::move(flags.error()));

  const std::vector<std::string> declared = flags->all("--class");
  auto each_label = flags->one("--each-label");
  if (!each_label) return fail(std::move(each_label.error()));
  // Each-label and --class exclude each other; with neither, the policy keeps its default class
  // selection.
  if (*each_label && !declared.empty()) return fail(invalid("each-label conflicts with class"));

  mask_metrics::Policy policy;
  if (*each_label) {
    policy.classes = mask_metrics::ClassSelection::each_label();
  } else if (!declared.empty()) {
    std::vector<mask_metrics::ClassSpec> classes;
    for (const auto& text : declared) {
      auto spec = mask_metrics::ClassSpec::parse(text);
      if (!spec) return fail(std::move(spec.error()));
      classes.push_back(std::move(*spec));
    }
    policy.classes = mask_metrics::ClassSelection::of(std::move(classes));
  }

  auto void_text = flags->one("--void");
  if (!void_text) return fail(std::move(void_text.error()));
  if (*void_text) {
    auto spec = mask_metrics::ClassSpec::parse(**void_text);
    if (!spec) return fail(std::move(spec.error()));
    policy.void_class = std::move(*spec);
  }

  // Without --boundary-px the tolerance is 2.0; "1.5" gives 1.5, and the flag grammar also accepts
  // "inf" or "nan".
  auto tolerance = flags->number64("--boundary-px", kDefaultBoundaryPx);
  if (!tolerance) return fail(std::move(tolerance.error()));
  policy.boundary_tolerance_px = *tolerance;

  // Runs after every known flag has been taken, so a leftover flag, such as a misspelt one, fails
  // before either label file is read.
  if (auto done = flags->finish(); !done) return fail(std::move(done.error()));

  auto prediction = mask_metrics::read_labels(arguments[1]);
  if (!prediction) return fail(std::move(prediction.error()));
  auto reference = mask_metrics::read_labels(arguments[2]);
  if (!reference) return fail(std::move(reference.error()));
  auto report = mask_metrics::evaluate(*prediction, *reference, policy);
  if (!report) return fail(std::move(report.error()));

  json::Value value = report->to_value();
  // The exit code follows the report's "state": "insufficient_evidence" gives 4, and a report
  // without a state gives 0.
  const std::int32_t code = exit_code_of(value);
  return Command{code, std::move(value)};
}

}  // namespace quorvex::batch::native

#pragma once
// Scores of a predicted label map against a reference label map: per-class
// overlap (IoU, Dice, precision, recall), outline agreement within a pixel
// tolerance, and a summary over the classes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "evidence_quality/layers_settings.hpp"
#include "json.hpp"

namespace quorvex::mask_metrics {

using evidence_quality::layers::Predicate;
using evidence_quality::layers::PredicateKind;

inline constexpr std::string_view kSchema = "quorvex-mask-metrics.v1";
inline constexpr uint64_t kMaxLabels = 100'000'000;
inline constexpr std::size_t kMaxClasses = 256;
inline constexpr double kMaxTolerancePx = 64.0;

// One unsigned label per pixel, row-major.
struct Labels {
  std::vector<uint32_t> labels;
  uint32_t width = 0;
  uint32_t height = 0;

  // "label image size is inconsistent" unless width x height labels, at most
  // 100,000,000 of them.
  static Result<Labels> create(uint32_t width, uint32_t height, std::vector<uint32_t> labels);
};

struct ClassSpec {
  std::string name;
  Predicate predicate;

  // NAME=PREDICATE; label-glob predicates are refused.
  static Result<ClassSpec> parse(std::string_view text);
};

enum class SelectionKind { foreground, each_label, named };
inline constexpr std::string_view kSelectionNames[] = {"foreground", "each_label", "named"};

struct ClassSelection {
  SelectionKind kind = SelectionKind::foreground;
  std::vector<ClassSpec> named;  // for `named` only

  static ClassSelection foreground() { return {}; }
  static ClassSelection each_label() { return {SelectionKind::each_label, {}}; }
  static ClassSelection of(std::vector<ClassSpec> classes) { return {SelectionKind::named, std::move(classes)}; }
};

struct Policy {
  std::optional<ClassSpec> void_class;
  ClassSelection classes;
  double boundary_tolerance_px = 2.0;
};

struct PolicyRecord {
  std::string classes;
  std::optional<std::string> void_class;
  double boundary_tolerance_px = 0.0;
};

struct Boundary {
  uint64_t reference_pixels = 0;
  uint64_t predicted_pixels = 0;
  std::optional<double> precision;
  std::optional<double> recall;
  double f_score = 0.0;
};

struct ClassResult {
  std::string name;
  std::string status;  // "scored", "missed", "spurious" or "absent_in_both"
  uint64_t reference_pixels = 0;
  uint64_t predicted_pixels = 0;
  uint64_t intersection = 0;
  uint64_t union_ = 0;
  std::optional<double> iou;
  std::optional<double> dice;
  std::optional<double> precision;
  std::optional<double> recall;
  std::optional<Boundary> boundary;
};

struct Summary {
  std::string state;  // "scored" or "empty_empty"
  std::optional<double> macro_iou;
  std::optional<double> macro_dice;
  std::optional<double> macro_boundary_f;
  std::optional<double> micro_iou;
  std::optional<double> min_iou;
  std::optional<double> label_agreement;
  std::vector<std::string> missed_classes;
  std::vector<std::string> spurious_classes;
  std::vector<std::string> absent_classes;
};

struct Report {
  std::string schema{kSchema};
  uint32_t width = 0;
  uint32_t height = 0;
  PolicyRecord policy;
  uint64_t void_pixels = 0;
  uint64_t evaluated_pixels = 0;
  std::vector<ClassResult> classes;
  Summary summary;

  // The record as a JSON value, keys in byte order at every depth; absent
  // values are null.
  json::Value to_value() const;
};

// A pixel offset (dx, dy) of the outline tolerance.
struct Offset {
  int64_t dx = 0;
  int64_t dy = 0;
  friend bool operator==(const Offset&, const Offset&) = default;
};

// Whether a label satisfies the predicate (a label-glob predicate never does).
bool matches(const Predicate& predicate, uint32_t label);

// Decodes a label image: EXR by its red float channel, grey (with or without
// alpha) by its grey value, anything else as packed 8-bit R, G, B.
Result<Labels> read_labels(const std::filesystem::path& path);

Result<Report> evaluate(const Labels& prediction, const Labels& reference, const Policy& policy);

// Pixels of `mask` (and evaluated) with a 4-neighbour inside the image that is
// evaluated and not in `mask`. Masks hold one 0/1 byte per pixel.
std::vector<uint8_t> boundary_pixels(std::span<const uint8_t> mask, std::span<const uint8_t> evaluated,
                                     uint32_t width, uint32_t height);

// Pixels of `a` with a pixel of `b` at one of the offsets.
uint64_t near(std::span<const uint8_t> a, std::span<const uint8_t> b, uint32_t width, uint32_t height,
              std::span<const Offset> offsets);

// Every (dx, dy) within the disc of radius `tolerance`, by dy then dx.
std::vector<Offset> tolerance_offsets(double tolerance);

}  // namespace quorvex::mask_metrics

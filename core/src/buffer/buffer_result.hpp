#pragma once
// The result record of an auxiliary render-buffer comparison, as a report
// entry carries it under `buffer`, and its statistics. No buffer comparison is
// computed here; the records are read from and written to report documents.
#include <cstdint>
#include <optional>
#include <string>

#include "buffer/buffer_settings.hpp"
#include "json.hpp"

namespace quorvex::buffer {

struct BufferStats {
  double mean = 0;
  double max = 0;
  double p95 = 0;
  double p99 = 0;
  std::optional<double> mean_relative;
  std::optional<double> max_relative;
  std::optional<double> exact_match_fraction;
  std::optional<std::uint64_t> changed_pixels;

  friend bool operator==(const BufferStats&, const BufferStats&) = default;
};

// Keys not listed are skipped; the optional statistics read none from null
// or absence and are always written (null when none); a required double
// written as null (not finite) reads back as NaN.
template <class V>
void describe(V& v, BufferStats& s) {
  v.name("BufferStats");
  v.ignore_unknown_fields();
  v.field("mean", s.mean, json::opt::nan_if_null);
  v.field("max", s.max, json::opt::nan_if_null);
  v.field("p95", s.p95, json::opt::nan_if_null);
  v.field("p99", s.p99, json::opt::nan_if_null);
  v.field("mean_relative", s.mean_relative);
  v.field("max_relative", s.max_relative);
  v.field("exact_match_fraction", s.exact_match_fraction);
  v.field("changed_pixels", s.changed_pixels);
}

struct BufferResult {
  BufferKind kind = BufferKind::depth;
  std::string encoding;
  std::string unit;
  double scale = 1.0;
  report::Metric metric = report::Metric{};
  double value = 0;      // the statistic `metric` names, judged against `threshold`
  double threshold = 0;  // the buffer rule's effective threshold
  BufferStats stats;
  double heatmap_max = 0;  // the value the top of the heat-map scale stands for, in `unit`

  friend bool operator==(const BufferResult&, const BufferResult&) = default;
};

// Every key required; keys not listed are skipped.
template <class V>
void describe(V& v, BufferResult& r) {
  v.name("BufferResult");
  v.ignore_unknown_fields();
  v.field("kind", r.kind);
  v.field("encoding", r.encoding);
  v.field("unit", r.unit);
  v.field("scale", r.scale, json::opt::nan_if_null);
  v.field("metric", r.metric);
  v.field("value", r.value, json::opt::nan_if_null);
  v.field("threshold", r.threshold, json::opt::nan_if_null);
  v.field("stats", r.stats);
  v.field("heatmap_max", r.heatmap_max, json::opt::nan_if_null);
}

}  // namespace quorvex::buffer

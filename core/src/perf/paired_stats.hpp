/*
 * Samples embed the Plan they were taken under beside its digest, and Effect embeds the Samples
 * beside their digest, so one Effect carries the whole experiment. Each record is read and written
 * only through its describe function, which lists its keys in order.
 */
#pragma once
// Records of a paired timing experiment between the baseline and the
// candidate: the plan with its pairs, the observations, the samples bound to
// their inputs by digest, and the robust effect with its interval. Carried as
// read; no digest is checked against what it names.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "evidence/canonical.hpp"
#include "json.hpp"
#include "perf/numbers.hpp"

namespace quorvex::paired_stats {

using evidence::canonical::Digest;

// A pair of the plan: an `id` with its `order`, both free text read as given.
struct Assignment {
  std::string id;
  std::string order;
  friend bool operator==(const Assignment&, const Assignment&) = default;
};

template <class V>
void describe(V& v, Assignment& a) {
  v.name("Assignment");
  v.field("id", a.id);
  v.field("order", a.order);
}

// Only `confidence` goes through NanIfNull, so a NaN written as null reads back. The other keys
// use the default codecs of their types.
struct Plan {
  std::string schema;
  std::string independent_unit;
  std::string stopping_rule;
  std::vector<Assignment> pairs;
  double confidence = 0;
  uint32_t resamples = 0;
  uint64_t seed = 0;
  friend bool operator==(const Plan&, const Plan&) = default;
};

template <class V>
void describe(V& v, Plan& p) {
  v.name("Plan");
  v.field("schema", p.schema);
  v.field("independent_unit", p.independent_unit);
  v.field("stopping_rule", p.stopping_rule);
  v.field("pairs", p.pairs);
  v.template field_with<perf::numbers::NanIfNull>("confidence", p.confidence);
  v.field("resamples", p.resamples);
  v.field("seed", p.seed);
}

// Both timings of one pair are required. Either may be null, which reads as NaN.
struct Observation {
  std::string pair_id;
  std::string order;
  double before_ms = 0;
  double after_ms = 0;
  friend bool operator==(const Observation&, const Observation&) = default;
};

template <class V>
void describe(V& v, Observation& o) {
  v.name("Observation");
  v.field("pair_id", o.pair_id);
  v.field("order", o.order);
  v.template field_with<perf::numbers::NanIfNull>("before_ms", o.before_ms);
  v.template field_with<perf::numbers::NanIfNull>("after_ms", o.after_ms);
}

// Binds the observations to both performance inputs and to the plan by digest. `plan_sha256` sits
// beside the embedded `plan` and is not recomputed from it.
struct Samples {
  std::string schema;
  Digest before_perf_sha256;
  Digest after_perf_sha256;
  Plan plan;
  Digest plan_sha256;
  std::vector<Observation> observations;
  friend bool operator==(const Samples&, const Samples&) = default;
};

template <class V>
void describe(V& v, Samples& s) {
  v.name("Samples");
  v.field("schema", s.schema);
  v.field("before_perf_sha256", s.before_perf_sha256);
  v.field("after_perf_sha256", s.after_perf_sha256);
  v.field("plan", s.plan);
  v.field("plan_sha256", s.plan_sha256);
  v.field("observations", s.observations);
}

// Keys it does not define are skipped (and not kept).
struct Effect {
  std::string estimator;
  std::string interval_method;
  // `confidence`, `resamples` and `seed` repeat the fields of the plan held in `samples`; no code
  // here compares them.
  double delta_ms = 0;
  std::array<double, 2> interval_ms{};
  double delta_pct = 0;
  std::array<double, 2> interval_pct{};
  double confidence = 0;
  uint64_t pairs = 0;
  uint32_t resamples = 0;
  uint64_t seed = 0;
  Digest plan_sha256;
  Digest samples_sha256;
  Samples samples;
  bool degenerate = false;
  std::vector<std::string> limits;
  friend bool operator==(const Effect&, const Effect&) = default;
};

template <class V>
void describe(V& v, Effect& e) {
  using perf::numbers::NanIfNull;
  using perf::numbers::PairNanIfNull;
  v.name("Effect");
  // Unknown keys are dropped, but none of the fifteen fields is marked defaulted, so each must be
  // present.
  v.ignore_unknown_fields();
  v.field("estimator", e.estimator);
  v.field("interval_method", e.interval_method);
  v.template field_with<NanIfNull>("delta_ms", e.delta_ms);
  // Each interval must be an array of exactly two entries. A null entry reads as NaN, and any
  // other length fails with "an array of length 2".
  v.template field_with<PairNanIfNull>("interval_ms", e.interval_ms);
  v.template field_with<NanIfNull>("delta_pct", e.delta_pct);
  v.template field_with<PairNanIfNull>("interval_pct", e.interval_pct);
  v.template field_with<NanIfNull>("confidence", e.confidence);
  // Read through Usize, so its errors name "usize" and any value from 0 to the uint64 maximum is
  // accepted.
  v.template field_with<perf::numbers::Usize>("pairs", e.pairs);
  v.field("resamples", e.resamples);
  v.field("seed", e.seed);
  v.field("plan_sha256", e.plan_sha256);
  v.field("samples_sha256", e.samples_sha256);
  v.field("samples", e.samples);
  v.field("degenerate", e.degenerate);
  v.field("limits", e.limits);
}

}  // namespace quorvex::paired_stats

#pragma once
// Measurement context of one side of a performance comparison: where the
// measurement and its samples come from (hashed source references), the timer,
// the hardware, the aggregation, the digests of capture and configuration,
// the producer, the qualification and the terms without timing. Carried as
// read; nothing qualifies or checks a measurement.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "evidence/canonical.hpp"
#include "json.hpp"
#include "perf/delta.hpp"
#include "perf/perf_settings.hpp"
#include "perf/warmup.hpp"

namespace quorvex::perf {

using evidence::canonical::Digest;

// A source text with the digest of its content. Refuses keys it does not define.
struct SourceRef {
  std::string source;
  Digest hash;
  friend bool operator==(const SourceRef&, const SourceRef&) = default;
};

template <class V>
void describe(V& v, SourceRef& s) {
  v.name("SourceRef");
  v.field("source", s.source);
  v.field("hash", s.hash);
}

// Whether one side's measurement qualifies. Refuses keys it does not define;
// `status` has no default.
struct Qualification {
  Comparability status = Comparability::unknown;
  std::string rule;
  std::string version;
  std::map<std::string, std::optional<bool>> checks;  // null: the check has no outcome
  std::vector<std::string> reasons;
  std::optional<warmup::Evidence> warmup;
  friend bool operator==(const Qualification&, const Qualification&) = default;
};

template <class V>
void describe(V& v, Qualification& q) {
  v.name("Qualification");
  v.field("status", q.status);
  v.field("rule", q.rule);
  v.field("version", q.version);
  v.field("checks", q.checks);
  v.field("reasons", q.reasons);
  v.field("warmup", q.warmup, json::opt::defaulted);
}

// Refuses keys it does not define. In the positional form only
// `unavailable_terms` may be left off the end.
struct PerfContext {
  std::optional<SourceRef> measurement;
  std::optional<std::string> timer;
  std::optional<double> quantum_ms;
  std::optional<SourceRef> sample_window;
  std::vector<SourceRef> raw_samples;
  std::map<std::string, std::string> hardware;
  std::string aggregation;
  std::optional<double> attribution_coverage;
  std::optional<double> unresolved_remainder_ms;
  std::optional<Digest> capture_hash;
  std::optional<Digest> configuration_hash;
  std::string producer;
  std::string producer_version;
  Qualification qualification;
  std::vector<UnavailableTerm> unavailable_terms;
  friend bool operator==(const PerfContext&, const PerfContext&) = default;
};

template <class V>
void describe(V& v, PerfContext& c) {
  v.name("PerfContext");
  v.field("measurement", c.measurement);
  v.field("timer", c.timer);
  v.field("quantum_ms", c.quantum_ms);
  v.field("sample_window", c.sample_window);
  v.field("raw_samples", c.raw_samples);
  v.field("hardware", c.hardware);
  v.field("aggregation", c.aggregation);
  v.field("attribution_coverage", c.attribution_coverage);
  v.field("unresolved_remainder_ms", c.unresolved_remainder_ms);
  v.field("capture_hash", c.capture_hash);
  v.field("configuration_hash", c.configuration_hash);
  v.field("producer", c.producer);
  v.field("producer_version", c.producer_version);
  v.field("qualification", c.qualification);
  v.field("unavailable_terms", c.unavailable_terms, json::opt::defaulted);
}

}  // namespace quorvex::perf

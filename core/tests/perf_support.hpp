/*
 * Builds one populated performance comparison for tests, filling the robust effect, frame delta,
 * one term, warm-up convergence, measurement context and GPU clock records. A single digest fills
 * every hash field, and each before/after pair of context, warm-up and clock members gets the same
 * value.
 */
#pragma once
// Test support: a performance comparison record with every member filled.
#include <string>

#include "perf/diff.hpp"

namespace quorvex::testing {

// A performance comparison with every member filled and finite.
inline perf::PerfDiff full_perf_diff() {
  using namespace perf;
  using evidence::canonical::Digest;
  // Sixty-four hex digits after the algorithm prefix make a well-formed digest to dereference, and
  // every hash field below reuses it.
  const Digest sha = *Digest::parse("sha256:" + std::string(64, 'a'));
  PerfDiff d;
  paired_stats::Effect e;
  e.estimator = "hodges-lehmann";
  e.interval_method = "bootstrap";
  e.delta_ms = -0.25;
  // Each interval brackets its point estimate: -0.5 ≤ -0.25 ≤ 0.125 here, and -3 ≤ -1.5 ≤ 0.5 for
  // the percentages.
  e.interval_ms = {-0.5, 0.125};
  e.delta_pct = -1.5;
  e.interval_pct = {-3, 0.5};
  e.confidence = 0.95;
  // Two pairs, matching the two plan entries and the two observations below.
  e.pairs = 2;
  e.resamples = 1000;
  e.seed = 42;
  e.plan_sha256 = sha;
  e.samples_sha256 = sha;
  e.samples.schema = "samples.v1";
  e.samples.before_perf_sha256 = sha;
  e.samples.after_perf_sha256 = sha;
  // The plan repeats the effect's confidence, resample count and seed (0.95, 1000, 42), so the two
  // stay consistent.
  e.samples.plan = {"plan.v1", "frame", "fixed", {{"p1", "ab"}, {"p2", "ba"}}, 0.95, 1000, 42};
  e.samples.plan_sha256 = sha;
  e.samples.observations = {{"p1", "ab", 16.5, 16.25}, {"p2", "ba", 16.75, 16.5}};
  e.degenerate = false;
  e.limits = {"two pairs only"};
  d.robust_effect = e;
  d.history_identity = sha;
  d.schema = "quorvex-perf-diff.v1";
  d.unit = "ms";
  d.noise_k = 3;
  d.resolution_ms = 0.001;
  d.resolution_ticks = 4;
  d.min_delta_ms = 0.1;
  d.min_delta_pct = 1;
  d.minimum_delta_ms = 0.2;
  // Before 16.5 ms and after 16.25 ms give a delta of -0.25 ms, and -0.25/16.5 ≈ -1.5 %, the same
  // figures as the robust effect.
  d.frame = {16.5, 16.25, -0.25, -1.5, 0.05, 0.15, true, "paired"};
  d.unattributed_before = 0.5;
  d.unattributed_after = 0.25;
  TermDiff t;
  t.id = "shadow";
  t.label = "Shadow pass";
  t.kind = Kind::scope;
  t.parent = "frame";
  t.before_kind = Kind::pass;
  t.after_kind = Kind::gap;
  t.before_parent = "a";
  t.after_parent = "b";
  // From 2 to 3 is a delta of 1, which is 50 % of 2.
  t.delta = {2, 3, 1, 50, 0.1, std::nullopt, false, "paired"};
  t.share_before = 0.125;
  t.share_after = 0.25;
  // From 10 to 12 draws is a delta of 2, which is 20 %.
  t.counters = {{"draws", {10, 12, 2, 20, std::nullopt, std::nullopt, std::nullopt, "paired"}}};
  d.terms = {t};
  d.warnings = {"clock unstable"};
  d.comparability = Comparability::qualified;
  d.noise_comparability = Comparability::rejected;
  d.qualification_reasons = {"noise too high"};
  d.qualification_reason_codes = {warmup::Reason::noise_unqualified, warmup::Reason::condition_mismatch};
  warmup::Convergence c;
  c.policy.window = 8;
  c.samples = 40;
  // The range spans from the first full window of 8 up to all 40 samples.
  c.evaluated_range = {8, 40};
  // The window means reuse the frame's before and after values.
  c.window_means_ms = {16.5, 16.25};
  c.relative_mean_change = 0.015;
  c.coefficient_of_variation = 0.02;
  c.relative_slope_per_iteration = 0.0005;
  c.converged = true;
  d.warmup_before = c;
  d.warmup_after = c;
  d.frame_change = FrameChange::within_measured_noise;
  d.attribution = Attribution::partial;
  d.materiality = {0.5, 0.25, true, {"unexplained"}};
  d.policy_sources = {{"noise_k", "project_config"}, {"min_delta_ms", "project_config"}};
  PerfContext ctx;
  ctx.measurement = SourceRef{"run.json", sha};
  ctx.timer = "gpu";
  ctx.quantum_ms = 0.001;
  ctx.sample_window = SourceRef{"window.json", sha};
  ctx.raw_samples = {SourceRef{"raw.bin", sha}};
  ctx.hardware = {{"gpu", "x"}, {"cpu", "y"}};
  ctx.aggregation = "median";
  ctx.attribution_coverage = 0.9;
  ctx.unresolved_remainder_ms = 0.1;
  ctx.capture_hash = sha;
  ctx.configuration_hash = sha;
  ctx.producer = "bench";
  ctx.producer_version = "2";
  ctx.qualification = {Comparability::qualified, "rule", "1", {{"clock", true}, {"noise", std::nullopt}}, {"ok"},
                       warmup::Evidence{warmup::Policy{}, {17, 16.5, 16.25}}};
  // An unavailable term names its id, its parent and the milliseconds it leaves unattributed.
  ctx.unavailable_terms = {{"ui", "frame", 0.5}};
  d.context_before = ctx;
  d.context_after = ctx;
  gpu_clock::GpuClock g{"gpu-clock.v1", "dev0", "p0",
                        {{"steady", {1500, 1600, 1700}, gpu_clock::ClockRange{5000, 5000, 5001}, 120, 60, 60, 0,
                          {"thermal"}, true}}};
  d.gpu_clock_before = g;
  d.gpu_clock_after = g;
  return d;
}

}  // namespace quorvex::testing

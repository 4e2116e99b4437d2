/*
 * Checks that the performance comparison records read the same way from JSON text and from an
 * already parsed json::Value, and that they write back to one fixed compact form. Most tests hand
 * check_roads a list of cases. Each case gives the input and the outcome through text, which is
 * either the written form or ERR and a message ending in a line and column. A third entry, where
 * present, is a different outcome through a value, which carries no position. The cases pin down
 * required and defaulted fields, dropped or refused unknown keys, the positional array form,
 * enumerations given as a string or a one-key map, and digest checks. Later tests round-trip a
 * full record, write non-finite numbers as null, compare options by value, and corrupt each
 * enumeration in place.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "perf/diff.hpp"
#include "perf_support.hpp"
#include "record_roads.hpp"

namespace quorvex::perf {
namespace {

using testing::check_roads;
using testing::RoadCase;

// A well-formed digest: the prefix and 64 lowercase hex digits, which every hash field below
// accepts.
const std::string kSha = "sha256:" + std::string(64, 'a');
// Right length but uppercase hex, refused with the invalid evidence message.
const std::string kShaUpper = "sha256:" + std::string(64, 'A');
// One digit short, refused the same way.
const std::string kSha63 = "sha256:" + std::string(63, 'a');
// The written Delta fields when all are absent, in written order and ending in a comma so that
// status, written last, can follow; records that flatten a Delta embed this run unchanged.
const std::string kNullDelta =
    R"("before":null,"after":null,"delta":null,"delta_pct":null,"noise_floor":null,"noise_threshold":null,)"
    R"("beyond_noise":null,)";
// The written form of the default warmup policy; an empty object or an empty array reads back as
// exactly this text.
const std::string kDefaultPolicy =
    R"({"version":"warmup-1","window":16,"mean_relative_tolerance":0.02,"coefficient_of_variation_max":0.03,)"
    R"("slope_relative_max":0.001})";

TEST(PerfDelta, ReadingAndFlattening) {
  // Delta: integers are read as doubles and written with a fraction (12 becomes 12.0), an unknown
  // key such as extra is dropped, and absent optionals are written as null. The eight-slot array
  // form reads positionally, so seven nulls and a string fill every slot, while seven values alone
  // are refused because status, the last slot, has no default.
  check_roads<Delta>({
      {R"({"status":"paired","before":12,"extra":[1]})",
       R"({"before":12.0,"after":null,"delta":null,"delta_pct":null,"noise_floor":null,"noise_threshold":null,)"
       R"("beyond_noise":null,"status":"paired"})"},
      {R"({"before":1})", "ERR missing field `status` at line 1 column 12", "ERR missing field `status`"},
      {R"({"status":null})", "ERR invalid type: null, expected a string at line 1 column 14",
       "ERR invalid type: null, expected a string"},
      {R"({"status":"","before":"x"})", "ERR invalid type: string \"x\", expected f64 at line 1 column 25",
       "ERR invalid type: string \"x\", expected f64"},
      {R"([null,null,null,null,null,null,null,"s"])", "{" + kNullDelta + R"("status":"s"})"},
      {R"([null,null,null,null,null,null,null])",
       "ERR invalid length 7, expected struct Delta with 8 elements at line 1 column 36",
       "ERR invalid length 7, expected struct Delta with 8 elements"},
      // A missing noise threshold defaults in the positional form: five values report 6.
      {R"([1,2,3,4,5])", "ERR invalid length 6, expected struct Delta with 8 elements at line 1 column 11",
       "ERR invalid length 6, expected struct Delta with 8 elements"},
  });
  // TermDiff: kind may be a one-key map such as {"pass":null} and is written as the plain string.
  // The Delta fields are written between after_parent and share_before, with status among them, so
  // the two key sets interleave in the output. Unlike Delta, TermDiff refuses the array form
  // outright.
  check_roads<TermDiff>({
      {R"({"id":"a","label":"A","kind":{"pass":null},"status":"paired","note":{"x":1},"counters":[]})",
       R"({"id":"a","label":"A","kind":"pass","parent":null,"before_kind":null,"after_kind":null,)"
       R"("before_parent":null,"after_parent":null,)" + kNullDelta +
           R"("status":"paired","share_before":null,"share_after":null,"counters":[]})"},
      // The own keys are checked before the flattened Delta.
      {R"({"kind":"gap","counters":[]})", "ERR missing field `id` at line 1 column 28", "ERR missing field `id`"},
      {R"({"id":"a","kind":"gap","counters":[]})", "ERR missing field `label` at line 1 column 37",
       "ERR missing field `label`"},
      {R"({"id":"a","label":"A","kind":"gap","status":"p"})", "ERR missing field `counters` at line 1 column 48",
       "ERR missing field `counters`"},
      {R"({"id":"a","label":"A","kind":"gap","counters":[]})", "ERR missing field `status` at line 1 column 49",
       "ERR missing field `status`"},
      {R"({"id":"a","label":"A","kind":"Pass","status":"p","counters":[]})",
       "ERR unknown variant `Pass`, expected one of `pass`, `gap`, `scope` at line 1 column 35",
       "ERR unknown variant `Pass`, expected one of `pass`, `gap`, `scope`"},
      {R"({"id":"a","label":"A","kind":"gap","before":1,"before":2,"status":"p","counters":[]})",
       "ERR duplicate field `before` at line 1 column 84",
       // A parsed value keeps the last of a repeated key.
       R"({"id":"a","label":"A","kind":"gap","parent":null,"before_kind":null,"after_kind":null,)"
       R"("before_parent":null,"after_parent":null,"before":2.0,"after":null,"delta":null,"delta_pct":null,)"
       R"("noise_floor":null,"noise_threshold":null,"beyond_noise":null,"status":"p","share_before":null,)"
       R"("share_after":null,"counters":[]})"},
      {R"(["a","A","pass"])", "ERR invalid type: sequence, expected struct TermDiff at line 1 column 0",
       "ERR invalid type: sequence, expected struct TermDiff"},
  });
  // CounterDiff: name, then the flattened Delta; status is given first here but written last, so
  // the output order follows the fields, not the input.
  check_roads<CounterDiff>({
      {R"({"status":"x","name":"draws","after":3})",
       R"({"name":"draws","before":null,"after":3.0,"delta":null,"delta_pct":null,"noise_floor":null,)"
       R"("noise_threshold":null,"beyond_noise":null,"status":"x"})"},
      {R"({"before":1})", "ERR missing field `name` at line 1 column 12", "ERR missing field `name`"},
  });
  // UnavailableTerm refuses unknown keys, listing the three it knows. Its array form needs all
  // three values, even though parent and upper_bound_ms may be left out of an object.
  check_roads<UnavailableTerm>({
      {R"({"id":"t"})", R"({"id":"t","parent":null,"upper_bound_ms":null})"},
      {R"({"id":"t","note":1})",
       "ERR unknown field `note`, expected one of `id`, `parent`, `upper_bound_ms` at line 1 column 16",
       "ERR unknown field `note`, expected one of `id`, `parent`, `upper_bound_ms`"},
      {R"(["t",null])", "ERR invalid length 2, expected struct UnavailableTerm with 3 elements at line 1 column 10",
       "ERR invalid length 2, expected struct UnavailableTerm with 3 elements"},
  });
}

TEST(PerfContextRecords, ReadingRules) {
  // The checks map repeats b: inside a map the later value wins without error on either road,
  // unlike a repeated record field, so written_qual keeps b as false.
  const std::string qual = R"({"status":"qualified","rule":"r","version":"1","checks":{"b":true,"a":null,"b":false},"reasons":[]})";
  // Only the required PerfContext fields; hardware lists z before a, and the expected output shows
  // map keys written sorted.
  const std::string minimal = R"({"raw_samples":[],"hardware":{"z":"1","a":"2"},"aggregation":"median",)"
                              R"("producer":"p","producer_version":"1","qualification":)" + qual + "}";
  // How qual is written back: checks sorted and deduplicated, and warmup added as null.
  const std::string written_qual =
      R"({"status":"qualified","rule":"r","version":"1","checks":{"a":null,"b":false},"reasons":[],"warmup":null})";
  // PerfContext: omitted optional fields are written as null and unavailable_terms as an empty
  // list. The positional form has 15 slots; fourteen values read because unavailable_terms
  // defaults, while thirteen stop at the missing qualification.
  check_roads<PerfContext>({
      {minimal,
       R"({"measurement":null,"timer":null,"quantum_ms":null,"sample_window":null,"raw_samples":[],)"
       R"("hardware":{"a":"2","z":"1"},"aggregation":"median","attribution_coverage":null,)"
       R"("unresolved_remainder_ms":null,"capture_hash":null,"configuration_hash":null,"producer":"p",)"
       R"("producer_version":"1","qualification":)" + written_qual + R"(,"unavailable_terms":[]})"},
      {R"({"raw_samples":[],"aggregation":"a","producer":"p","producer_version":"1","qualification":)" + qual + "}",
       "ERR missing field `hardware` at line 1 column 190", "ERR missing field `hardware`"},
      {R"({"hardware":{},"aggregation":"a"})", "ERR missing field `raw_samples` at line 1 column 33",
       "ERR missing field `raw_samples`"},
      {R"({"note":1})",
       "ERR unknown field `note`, expected one of `measurement`, `timer`, `quantum_ms`, `sample_window`, "
       "`raw_samples`, `hardware`, `aggregation`, `attribution_coverage`, `unresolved_remainder_ms`, "
       "`capture_hash`, `configuration_hash`, `producer`, `producer_version`, `qualification`, "
       "`unavailable_terms` at line 1 column 7",
       "ERR unknown field `note`, expected one of `measurement`, `timer`, `quantum_ms`, `sample_window`, "
       "`raw_samples`, `hardware`, `aggregation`, `attribution_coverage`, `unresolved_remainder_ms`, "
       "`capture_hash`, `configuration_hash`, `producer`, `producer_version`, `qualification`, "
       "`unavailable_terms`"},
      {R"({"capture_hash":")" + kShaUpper + R"("})",
       "ERR invalid evidence: expected sha256: followed by 64 lowercase hex digits at line 1 column 89",
       "ERR invalid evidence: expected sha256: followed by 64 lowercase hex digits"},
      {R"({"hardware":[]})", "ERR invalid type: sequence, expected a map at line 1 column 12",
       "ERR invalid type: sequence, expected a map"},
      {R"([null,null,null,null,[],{},"a",null,null,null,null,"p","1",)" + qual + "]",
       R"({"measurement":null,"timer":null,"quantum_ms":null,"sample_window":null,"raw_samples":[],)"
       R"("hardware":{},"aggregation":"a","attribution_coverage":null,"unresolved_remainder_ms":null,)"
       R"("capture_hash":null,"configuration_hash":null,"producer":"p","producer_version":"1","qualification":)" +
           written_qual + R"(,"unavailable_terms":[]})"},
      {R"([null,null,null,null,[],{},"a",null,null,null,null,"p","1"])",
       "ERR invalid length 13, expected struct PerfContext with 15 elements at line 1 column 59",
       "ERR invalid length 13, expected struct PerfContext with 15 elements"},
  });
  // SourceRef: hash must be a string and pass the digest check; unknown keys are refused.
  check_roads<SourceRef>({
      {R"({"source":"s","hash":")" + kSha + R"("})", R"({"source":"s","hash":")" + kSha + R"("})"},
      {R"({"source":"s","hash":")" + kSha63 + R"("})",
       "ERR invalid evidence: expected sha256: followed by 64 lowercase hex digits at line 1 column 93",
       "ERR invalid evidence: expected sha256: followed by 64 lowercase hex digits"},
      {R"({"source":"s","hash":1})", "ERR invalid type: integer `1`, expected a string at line 1 column 22",
       "ERR invalid type: integer `1`, expected a string"},
      {R"({"source":"s","other":1})", "ERR unknown field `other`, expected `source` or `hash` at line 1 column 21",
       "ERR unknown field `other`, expected `source` or `hash`"},
  });
  // Qualification: status is required, matched case-sensitively, and may be a one-key map; check
  // values must be booleans or null. Five positional values read, with warmup defaulting to null,
  // while four stop at the missing reasons.
  check_roads<Qualification>({
      {R"({"rule":"r","version":"1","checks":{},"reasons":[]})", "ERR missing field `status` at line 1 column 51",
       "ERR missing field `status`"},
      {R"({"status":{"rejected":null},"rule":"r","version":"1","checks":{},"reasons":[],"warmup":null})",
       R"({"status":"rejected","rule":"r","version":"1","checks":{},"reasons":[],"warmup":null})"},
      {R"({"status":"Rejected"})",
       "ERR unknown variant `Rejected`, expected one of `qualified`, `rejected`, `unknown` at line 1 column 20",
       "ERR unknown variant `Rejected`, expected one of `qualified`, `rejected`, `unknown`"},
      {R"({"checks":{"a":"yes"}})", "ERR invalid type: string \"yes\", expected a boolean at line 1 column 20",
       "ERR invalid type: string \"yes\", expected a boolean"},
      {R"(["unknown","r","1",{},[]])",
       R"({"status":"unknown","rule":"r","version":"1","checks":{},"reasons":[],"warmup":null})"},
      {R"(["unknown","r","1",{}])",
       "ERR invalid length 4, expected struct Qualification with 6 elements at line 1 column 22",
       "ERR invalid length 4, expected struct Qualification with 6 elements"},
  });
}

TEST(PerfWarmupRecords, ReadingRules) {
  // Every Policy field has a default, so {} and [] both give kDefaultPolicy. window is a u64: 16.0
  // is refused as the wrong type, -1 as the wrong value. A key that is present must still have the
  // right type, so version may be absent but not null.
  check_roads<warmup::Policy>({
      {"{}", kDefaultPolicy},
      {"[]", kDefaultPolicy},
      {R"({"window":4})",
       R"({"version":"warmup-1","window":4,"mean_relative_tolerance":0.02,"coefficient_of_variation_max":0.03,)"
       R"("slope_relative_max":0.001})"},
      {R"({"window":16.0})", "ERR invalid type: floating point `16.0`, expected u64 at line 1 column 14",
       "ERR invalid type: floating point `16.0`, expected u64"},
      {R"({"window":-1})", "ERR invalid value: integer `-1`, expected u64 at line 1 column 12",
       "ERR invalid value: integer `-1`, expected u64"},
      {R"({"version":null})", "ERR invalid type: null, expected a string at line 1 column 15",
       "ERR invalid type: null, expected a string"},
  });
  // The Convergence fields after policy; the numbers 2 and 1 come back as 2.0 and 1.0 in
  // written_conv.
  const std::string conv_tail = R"(,"samples":3,"evaluated_range":[3,9],"window_means_ms":[1.5,2],)"
                                R"("relative_mean_change":1,"coefficient_of_variation":0.5,)"
                                R"("relative_slope_per_iteration":0.25,"converged":true)";
  const std::string written_conv = R"({"policy":)" + kDefaultPolicy +
                                   R"(,"samples":3,"evaluated_range":[3,9],"window_means_ms":[1.5,2.0],)"
                                   R"("relative_mean_change":1.0,"coefficient_of_variation":0.5,)"
                                   R"("relative_slope_per_iteration":0.25,"converged":true})";
  // Convergence: policy may be {} or [] and expands to the defaults, and the unknown note is
  // dropped. Three elements in evaluated_range are refused with different wording on each road,
  // while one element in window_means_ms gets the same wording on both.
  check_roads<warmup::Convergence>({
      {R"({"policy":{},"note":[1])" + conv_tail + "}", written_conv},
      {R"({"policy":[])" + conv_tail + "}", written_conv},
      {R"({"policy":{},"evaluated_range":[3,9,12]})", "ERR trailing characters at line 1 column 37",
       "ERR invalid length 3, expected fewer elements in array"},
      {R"({"policy":{},"window_means_ms":[1.5]})",
       "ERR invalid length 1, expected an array of length 2 at line 1 column 36",
       "ERR invalid length 1, expected an array of length 2"},
      {R"({"policy":{},"samples":16.0})", "ERR invalid type: floating point `16.0`, expected u64 at line 1 column 27",
       "ERR invalid type: floating point `16.0`, expected u64"},
  });
  // Evidence fills policy defaults and refuses any key besides its two.
  check_roads<warmup::Evidence>({
      {R"({"policy":{},"iterations_ms":[1,2.5]})", R"({"policy":)" + kDefaultPolicy + R"(,"iterations_ms":[1.0,2.5]})"},
      {R"({"policy":{},"iterations_ms":[],"x":1})",
       "ERR unknown field `x`, expected `policy` or `iterations_ms` at line 1 column 35",
       "ERR unknown field `x`, expected `policy` or `iterations_ms`"},
  });
  // Reason lists: a one-key map is written as its plain string, names match case-sensitively, and
  // null is not an empty list.
  check_roads<std::vector<warmup::Reason>>({
      {R"(["clock_unqualified",{"condition_mismatch":null}])", R"(["clock_unqualified","condition_mismatch"])"},
      {R"(["WARMUP_NOT_CONVERGED"])",
       "ERR unknown variant `WARMUP_NOT_CONVERGED`, expected one of `warmup_not_converged`, "
       "`warmup_evidence_unavailable`, `warmup_data_invalid`, `clock_unqualified`, `noise_unqualified`, "
       "`qualification_unavailable`, `producer_rejected`, `condition_mismatch` at line 1 column 23",
       "ERR unknown variant `WARMUP_NOT_CONVERGED`, expected one of `warmup_not_converged`, "
       "`warmup_evidence_unavailable`, `warmup_data_invalid`, `clock_unqualified`, `noise_unqualified`, "
       "`qualification_unavailable`, `producer_rejected`, `condition_mismatch`"},
      {"null", "ERR invalid type: null, expected a sequence at line 1 column 4",
       "ERR invalid type: null, expected a sequence"},
  });
}

TEST(GpuClockRecords, ReadingRules) {
  // Integer clock values are written back as doubles.
  const std::string range = R"({"min":100,"median":200.5,"max":300})";
  // A complete window without memory_mhz or throttle_reasons; a sample_count of 0 is accepted.
  const std::string window_keys =
      R"("name":"w","core_mhz":)" + range + R"(,"sample_count":0,"expected_frames":2,"observed_frames":9,)"
      R"("query_failures":1,"stabilized":false)";
  // GpuClock: when absent, power_state and memory_mhz are written as null and throttle_reasons as
  // an empty list, yet an explicit null throttle list is refused. An empty schema string is
  // accepted, and window keys outside the known nine are refused.
  check_roads<gpu_clock::GpuClock>({
      {R"({"schema":"","device_id":"d","windows":[{)" + window_keys + "}]}",
       R"({"schema":"","device_id":"d","power_state":null,"windows":[{"name":"w","core_mhz":{"min":100.0,)"
       R"("median":200.5,"max":300.0},"memory_mhz":null,"sample_count":0,"expected_frames":2,"observed_frames":9,)"
       R"("query_failures":1,"throttle_reasons":[],"stabilized":false}]})"},
      {R"({"schema":"s","device_id":"d","windows":[{)" + window_keys + R"(,"throttle_reasons":null}]})",
       "ERR invalid type: null, expected a sequence at line 1 column 219", "ERR invalid type: null, expected a sequence"},
      {R"({"schema":"s","device_id":"d","windows":[{)" + window_keys + R"(,"extra":1}]})",
       "ERR unknown field `extra`, expected one of `name`, `core_mhz`, `memory_mhz`, `sample_count`, "
       "`expected_frames`, `observed_frames`, `query_failures`, `throttle_reasons`, `stabilized` at line 1 column 203",
       "ERR unknown field `extra`, expected one of `name`, `core_mhz`, `memory_mhz`, `sample_count`, "
       "`expected_frames`, `observed_frames`, `query_failures`, `throttle_reasons`, `stabilized`"},
  });
  // ClockRange needs all three values but does not check their order: min 3 over max 1 reads as
  // given.
  check_roads<gpu_clock::ClockRange>({
      {R"({"min":1,"max":2})", "ERR missing field `median` at line 1 column 17", "ERR missing field `median`"},
      {R"({"median":1})", "ERR missing field `min` at line 1 column 12", "ERR missing field `min`"},
      {R"({"min":3,"median":2,"max":1})", R"({"min":3.0,"median":2.0,"max":1.0})"},
  });
  // ClockWindow counts are u64, so 3.0 written with a fraction and a negative value are both
  // refused.
  check_roads<gpu_clock::ClockWindow>({
      {R"({"sample_count":3.0})", "ERR invalid type: floating point `3.0`, expected u64 at line 1 column 19",
       "ERR invalid type: floating point `3.0`, expected u64"},
      {R"({"sample_count":-1})", "ERR invalid value: integer `-1`, expected u64 at line 1 column 18",
       "ERR invalid value: integer `-1`, expected u64"},
      // A missing throttle list defaults in the positional form: seven values report 8.
      {R"(["w",[1,2,3],null,0,0,0,0])",
       "ERR invalid length 8, expected struct ClockWindow with 9 elements at line 1 column 26",
       "ERR invalid length 8, expected struct ClockWindow with 9 elements"},
  });
}

TEST(PairedStatsRecords, ReadingRules) {
  // resamples is the largest u32, 4294967295, and pairs are given as two-element arrays.
  const std::string plan = R"({"schema":"p","independent_unit":"frame","stopping_rule":"fixed",)"
                           R"("pairs":[["a","ab"]],"confidence":95,"resamples":4294967295,"seed":7})";
  // The pairs come back as objects with id and order, and confidence 95 comes back as 95.0.
  const std::string written_plan = R"({"schema":"p","independent_unit":"frame","stopping_rule":"fixed",)"
                                   R"("pairs":[{"id":"a","order":"ab"}],"confidence":95.0,"resamples":4294967295,"seed":7})";
  // Plan: resamples one past the u32 range, 4294967296, is refused as a value, and seed takes only
  // integers.
  check_roads<paired_stats::Plan>({
      {plan, written_plan},
      {R"({"schema":"p","x":1})",
       "ERR unknown field `x`, expected one of `schema`, `independent_unit`, `stopping_rule`, `pairs`, "
       "`confidence`, `resamples`, `seed` at line 1 column 17",
       "ERR unknown field `x`, expected one of `schema`, `independent_unit`, `stopping_rule`, `pairs`, "
       "`confidence`, `resamples`, `seed`"},
      {R"({"resamples":4294967296})", "ERR invalid value: integer `4294967296`, expected u32 at line 1 column 23",
       "ERR invalid value: integer `4294967296`, expected u32"},
      {R"({"seed":1.5})", "ERR invalid type: floating point `1.5`, expected u64 at line 1 column 11",
       "ERR invalid type: floating point `1.5`, expected u64"},
      {R"({"schema":"p","independent_unit":"u","stopping_rule":"s","pairs":[],"resamples":1})",
       "ERR missing field `confidence` at line 1 column 82", "ERR missing field `confidence`"},
  });
  // Assignment reads from a two-element array or from an object holding only id and order.
  check_roads<paired_stats::Assignment>({
      {R"(["a"])", "ERR invalid length 1, expected struct Assignment with 2 elements at line 1 column 5",
       "ERR invalid length 1, expected struct Assignment with 2 elements"},
      {R"({"id":"a","order":"ab","x":1})", "ERR unknown field `x`, expected `id` or `order` at line 1 column 26",
       "ERR unknown field `x`, expected `id` or `order`"},
  });
  // Observation cannot do without before_ms.
  check_roads<paired_stats::Observation>({
      {R"({"pair_id":"a","order":"ab"})", "ERR missing field `before_ms` at line 1 column 28",
       "ERR missing field `before_ms`"},
  });
  // A complete Samples record with valid digests and the plan above, reused inside the Effect
  // cases.
  const std::string samples = R"({"schema":"s","before_perf_sha256":")" + kSha + R"(","after_perf_sha256":")" + kSha +
                              R"(","plan":)" + plan + R"(,"plan_sha256":")" + kSha + R"(","observations":[]})";
  // Samples checks each digest, and it still refuses an unknown key appended after an otherwise
  // valid record.
  check_roads<paired_stats::Samples>({
      {R"({"schema":"s","before_perf_sha256":")" + kShaUpper + R"("})",
       "ERR invalid evidence: expected sha256: followed by 64 lowercase hex digits at line 1 column 108",
       "ERR invalid evidence: expected sha256: followed by 64 lowercase hex digits"},
      {samples.substr(0, samples.size() - 1) + R"(,"x":1})",
       "ERR unknown field `x`, expected one of `schema`, `before_perf_sha256`, `after_perf_sha256`, `plan`, "
       "`plan_sha256`, `observations` at line 1 column 454",
       "ERR unknown field `x`, expected one of `schema`, `before_perf_sha256`, `after_perf_sha256`, `plan`, "
       "`plan_sha256`, `observations`"},
  });
  // Effect is split around interval_ms so the cases can vary just that pair.
  const std::string effect_head = R"({"estimator":"hl","interval_method":"bca","delta_ms":-0.5,"interval_ms":)";
  const std::string effect_tail = R"(,"delta_pct":-1,"interval_pct":[-2,0],"confidence":0.95,"pairs":1,)"
                                  R"("resamples":1000,"seed":7,"plan_sha256":")" + kSha + R"(","samples_sha256":")" +
                                  kSha + R"(","samples":)" + samples + R"(,"degenerate":false,"limits":[]})";
  // Unknown keys are dropped before any duplicate check: note given twice reads without error and
  // is not written back.
  auto effect = json::from_text<paired_stats::Effect>(effect_head + R"([-1,0],"note":1,"note":2)" + effect_tail);
  ASSERT_TRUE(effect.has_value()) << effect.error().to_string();
  EXPECT_EQ(json::to_compact(*effect).find("note"), std::string::npos);
  // interval_ms must hold exactly two values, and three get different wording on the two roads;
  // pairs is a usize, so -1 is refused.
  check_roads<paired_stats::Effect>({
      {effect_head + "[-1]" + effect_tail, "ERR invalid length 1, expected an array of length 2 at line 1 column 76",
       "ERR invalid length 1, expected an array of length 2"},
      {effect_head + "[-1,0,1]" + effect_tail, "ERR trailing characters at line 1 column 79",
       "ERR invalid length 3, expected fewer elements in array"},
      {R"({"pairs":-1})", "ERR invalid value: integer `-1`, expected usize at line 1 column 11",
       "ERR invalid value: integer `-1`, expected usize"},
  });
}

// The full record must survive both roads: text read back equals the record and writes the same
// bytes.
TEST(PerfDiffRecord, FullRecordReadsBackOnBothRoads) {
  const PerfDiff d = testing::full_perf_diff();
  const std::string text = json::to_compact(d);
  auto from_text = json::from_text<PerfDiff>(text);
  ASSERT_TRUE(from_text.has_value()) << from_text.error().to_string();
  EXPECT_EQ(*from_text, d);
  EXPECT_EQ(json::to_compact(*from_text), text);
  const json::Value value = json::to_value(d);
  // A full record fills all 29 fields, the count the positional form also expects.
  EXPECT_EQ(value.as_object().size(), 29u);
  EXPECT_EQ(value.as_object().front().key, "attribution");  // byte order through the value
  // Reading from the value must give the same record, even though its keys come in byte order
  // rather than field order.
  auto from_value = json::from_value<PerfDiff>(value);
  ASSERT_TRUE(from_value.has_value()) << from_value.error().to_string();
  EXPECT_EQ(*from_value, d);
  EXPECT_TRUE(json::identical(json::to_value(*from_value), value));
}

// Non-finite numbers are placed in required and optional fields, including inside nested records
// and arrays.
TEST(PerfDiffRecord, NonFiniteNumbersAreWrittenAsNullAndRead) {
  PerfDiff d = testing::full_perf_diff();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  d.noise_k = nan;
  d.min_delta_ms = inf;
  d.minimum_delta_ms = -inf;
  d.resolution_ms = nan;
  d.frame.delta_pct = inf;
  d.terms[0].delta.before = nan;
  d.robust_effect->interval_ms[1] = inf;
  d.robust_effect->samples.observations[0].after_ms = nan;
  d.warmup_before->window_means_ms[0] = nan;
  d.warmup_before->coefficient_of_variation = inf;
  d.context_before->qualification.warmup->iterations_ms[1] = nan;
  d.gpu_clock_before->windows[0].core_mhz.median = nan;
  // Writing keeps the output valid JSON: noise_k appears as null and no NaN token is emitted.
  const std::string text = json::to_compact(d);
  EXPECT_NE(text.find(R"("noise_k":null)"), std::string::npos);
  EXPECT_EQ(text.find("NaN"), std::string::npos);
  // Road 0 parses the written text; road 1 converts the record straight to a value, so the value
  // road is checked without passing through text.
  for (int road = 0; road < 2; ++road) {
    auto back = road == 0 ? json::from_text<PerfDiff>(text) : json::from_value<PerfDiff>(json::to_value(d));
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    // Required numbers come back as NaN, optional ones as none.
    EXPECT_TRUE(std::isnan(back->noise_k));
    EXPECT_TRUE(std::isnan(back->min_delta_ms));
    EXPECT_TRUE(std::isnan(back->minimum_delta_ms));
    EXPECT_FALSE(back->resolution_ms.has_value());
    EXPECT_FALSE(back->frame.delta_pct.has_value());
    EXPECT_FALSE(back->terms[0].delta.before.has_value());
    EXPECT_TRUE(std::isnan(back->robust_effect->interval_ms[1]));
    EXPECT_TRUE(std::isnan(back->robust_effect->samples.observations[0].after_ms));
    EXPECT_TRUE(std::isnan(back->warmup_before->window_means_ms[0]));
    EXPECT_TRUE(std::isnan(back->warmup_before->coefficient_of_variation));
    EXPECT_TRUE(std::isnan(back->context_before->qualification.warmup->iterations_ms[1]));
    EXPECT_TRUE(std::isnan(back->gpu_clock_before->windows[0].core_mhz.median));
    // Writing the read-back record gives the same text, since NaN and none are both written as
    // null.
    EXPECT_EQ(json::to_compact(*back), text);
  }
}

// Where a document has several faults, the roads can name different ones. In the first bad-keys
// case, the text meets the repeated unit at column 97 first, while the value, holding a single
// unit and walking keys in byte order, reaches attribution before unit. In the second case,
// attribution sorts before warmup_after, so the value names the bad variant while the text names
// warmup_after.
TEST(PerfDiffRecord, ReadingRules) {
  // Only the required PerfDiff fields: schema, unit, noise_k, frame, terms and warnings.
  const std::string base = R"("schema":"s","unit":"ms","noise_k":3,"frame":{"status":"paired"},"terms":[],"warnings":[])";
  // The written form of base lists every defaulted field: resolution_ticks 2, min_delta_ms 0.05,
  // min_delta_pct 0.5, the enumerations at unknown or unavailable, and an empty materiality.
  // robust_effect, history_identity and gpu_clock_before are left out when absent.
  const std::string defaults =
      R"({"schema":"s","unit":"ms","noise_k":3.0,"resolution_ms":null,"resolution_ticks":2,"min_delta_ms":0.05,)"
      R"("min_delta_pct":0.5,"minimum_delta_ms":0.0,"frame":{)" + kNullDelta + R"("status":"paired"},)"
      R"("unattributed_before":null,"unattributed_after":null,"terms":[],"warnings":[],"comparability":"unknown",)"
      R"("noise_comparability":"unknown","qualification_reasons":[],"qualification_reason_codes":[],)"
      R"("warmup_before":null,"warmup_after":null,"frame_change":"unknown","attribution":"unavailable",)"
      R"("materiality":{"floor_ms":null,"unexplained_upper_bound_ms":null,"blocks_no_effect":false,"reasons":[]},)"
      R"("policy_sources":{},"context_before":null,"context_after":null})";
  // Giving robust_effect, history_identity and gpu_clock_before as null writes the same text as
  // leaving them out, and extra is dropped. comparability has a default but no null value, so an
  // explicit null is refused. In the positional form the reported length counts defaulted slots:
  // seven values reach resolution_ticks, the three thresholds after it default to make 10, and
  // frame, which has no default, ends the read. An empty array stops at 2, before schema.
  check_roads<PerfDiff>({
      {"{" + base + "}", defaults},
      {"{" + base + R"(,"extra":{"a":[1]},"robust_effect":null,"history_identity":null,"gpu_clock_before":null})",
       defaults},
      {R"({"schema":"s","noise_k":3,"frame":{"status":"p"},"warnings":[]})", "ERR missing field `unit` at line 1 column 63",
       "ERR missing field `unit`"},
      {R"({"schema":"s","unit":"ms","noise_k":3,"frame":{"status":"p"},"terms":[]})",
       "ERR missing field `warnings` at line 1 column 72", "ERR missing field `warnings`"},
      {"{" + base + R"(,"comparability":null})", "ERR invalid type: null, expected string or map at line 1 column 111",
       "ERR invalid type: null, expected string or map"},
      {"{" + base + R"(,"frame_change":"Faster"})",
       "ERR unknown variant `Faster`, expected one of `faster`, `slower`, `within_measured_noise`, `unknown` at line 1 column 114",
       "ERR unknown variant `Faster`, expected one of `faster`, `slower`, `within_measured_noise`, `unknown`"},
      {"{" + base + R"(,"resolution_ticks":2.5})", "ERR invalid type: floating point `2.5`, expected u32 at line 1 column 113",
       "ERR invalid type: floating point `2.5`, expected u32"},
      {"{" + base + R"(,"resolution_ticks":-1})", "ERR invalid value: integer `-1`, expected u32 at line 1 column 112",
       "ERR invalid value: integer `-1`, expected u32"},
      {"{" + base + R"(,"history_identity":")" + kSha63 + R"("})",
       "ERR invalid evidence: expected sha256: followed by 64 lowercase hex digits at line 1 column 182",
       "ERR invalid evidence: expected sha256: followed by 64 lowercase hex digits"},
      {"{" + base + R"(,"materiality":{"blocks_no_effect":true}})", "ERR missing field `reasons` at line 1 column 130",
       "ERR missing field `reasons`"},
      {"{" + base + R"(,"materiality":{}})", "ERR missing field `blocks_no_effect` at line 1 column 107",
       "ERR missing field `blocks_no_effect`"},
      // Positional: through `warnings` (15 values) at least, at most 29.
      {R"([null,null,"s","ms",3,null,2,0.05,0.5,0.0,{"status":"paired"},null,null,[],[]])", defaults},
      {R"([null,null,"s","ms",3,null,2])", "ERR invalid length 10, expected struct PerfDiff with 29 elements at line 1 column 29",
       "ERR invalid length 10, expected struct PerfDiff with 29 elements"},
      {"[]", "ERR invalid length 2, expected struct PerfDiff with 29 elements at line 1 column 2",
       "ERR invalid length 2, expected struct PerfDiff with 29 elements"},
  });
  // Several bad keys: text reports the first in document order, a value the first in byte order.
  check_roads<PerfDiff>({
      {"{" + base + R"(,"unit":"again","attribution":"none"})", "ERR duplicate field `unit` at line 1 column 97",
       "ERR unknown variant `none`, expected one of `complete`, `partial`, `inconsistent`, `unavailable`"},
      {"{" + base + R"(,"warmup_after":1,"attribution":"none"})",
       "ERR invalid type: integer `1`, expected struct Convergence at line 1 column 107",
       "ERR unknown variant `none`, expected one of `complete`, `partial`, `inconsistent`, `unavailable`"},
  });
  // PerfError lists: unknown keys are dropped, a two-element array reads as path and message, a
  // single element is refused, and null is not an empty list.
  check_roads<std::vector<PerfError>>({
      {R"([{"path":"a.json","message":"bad","x":1},["b","c"]])",
       R"([{"path":"a.json","message":"bad"},{"path":"b","message":"c"}])"},
      {R"([["b"]])", "ERR invalid length 1, expected struct PerfError with 2 elements at line 1 column 6",
       "ERR invalid length 1, expected struct PerfError with 2 elements"},
      {"null", "ERR invalid type: null, expected a sequence at line 1 column 4", "ERR invalid type: null, expected a sequence"},
  });
}

}  // namespace
}  // namespace quorvex::perf

namespace quorvex::perf {
namespace {

// PerfNoise compares field by field as values: numeric equality lets -0.0 match the base frame,
// and a term map differs after one changed value or one extra key.
TEST(PerfOptionsEquality, ComparesEveryFieldAsValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    void (*change)(PerfNoise&);
    bool equal;
  } noise_cases[] = {
      {"same", [](PerfNoise&) {}, true},
      {"negative zero frame", [](PerfNoise& n) { n.frame = -0.0; }, true},
      {"other term value", [](PerfNoise& n) { n.terms["shadow"] = 0.25; }, false},
      {"extra term", [](PerfNoise& n) { n.terms["ui"] = 0.5; }, false},
      {"timer", [](PerfNoise& n) { n.timer = "gpu"; }, false},
      {"context identity",
       [](PerfNoise& n) { n.context_identity = *evidence::canonical::Digest::parse("sha256:" + std::string(64, 'b')); },
       false},
      {"comparability", [](PerfNoise& n) { n.comparability = Comparability::qualified; }, false},
  };
  PerfNoise base;
  base.terms = {{"shadow", 0.5}};
  for (const Case& c : noise_cases) {
    // Each case changes a fresh copy, so the changes do not accumulate.
    PerfNoise other = base;
    c.change(other);
    EXPECT_EQ(other == base, c.equal) << c.what;
  }
  PerfNoise a = base, b = base;
  a.frame = b.frame = nan;
  EXPECT_FALSE(a == b);  // NaN equals nothing, itself included

  EXPECT_TRUE(PerfOptions{} == PerfOptions{});
  struct OptionCase {
    const char* what;
    void (*change)(PerfOptions&);
  } option_cases[] = {
      {"resolution", [](PerfOptions& o) { o.perf_resolution_ms = 0.001; }},
      {"source map", [](PerfOptions& o) { o.policy_sources["noise_k"] = "project_config"; }},
      {"noise thresholds", [](PerfOptions& o) { o.perf_noise = PerfNoise{}; }},
      {"clock map", [](PerfOptions& o) { o.gpu_clock_map = "clocks.json"; }},
      {"name", [](PerfOptions& o) { o.perf_name = "other.json"; }},
  };
  // Each option field changed on its own makes PerfOptions unequal to the default.
  for (const OptionCase& c : option_cases) {
    PerfOptions o;
    c.change(o);
    EXPECT_FALSE(o == PerfOptions{}) << c.what;
  }
  PerfOptions same_path, other_spelling;
  same_path.gpu_clock_map = "a/b.json";
  other_spelling.gpu_clock_map = "a//b.json";
  EXPECT_TRUE(same_path == other_spelling);  // paths compare component by component
}

// Every enumeration of the performance records refuses every wrong shape
// with the same message whether the record is read from text or from a
// parsed value (the text adding its position).
TEST(PerfEnums, WrongShapesAreRefusedAlikeOnBothRoads) {
  // A complete record as a value; it is copied for each corruption, so every case starts from a
  // valid document.
  const json::Value full = json::to_value(testing::full_perf_diff());
  const std::string comparability = "one of `qualified`, `rejected`, `unknown`";
  const std::string kind = "one of `pass`, `gap`, `scope`";
  // Where each enumeration stands in a comparison record (numbers index
  // arrays), its names, and whether null is a value there.
  struct Place {
    // Keys and array indexes leading from the root to the enumeration.
    std::vector<std::string> path;
    // The expected list of names, spliced after kUnknown.
    std::string names;
    // True where the field admits null, so the null case is skipped there.
    bool optional = false;
  };
  const std::vector<Place> places = {
      {{"comparability"}, comparability},
      {{"noise_comparability"}, comparability},
      {{"frame_change"}, "one of `faster`, `slower`, `within_measured_noise`, `unknown`"},
      {{"attribution"}, "one of `complete`, `partial`, `inconsistent`, `unavailable`"},
      {{"qualification_reason_codes", "1"},
       "one of `warmup_not_converged`, `warmup_evidence_unavailable`, `warmup_data_invalid`, `clock_unqualified`, "
       "`noise_unqualified`, `qualification_unavailable`, `producer_rejected`, `condition_mismatch`"},
      {{"terms", "0", "kind"}, kind},
      {{"terms", "0", "before_kind"}, kind, true},
      {{"terms", "0", "after_kind"}, kind, true},
      {{"context_before", "qualification", "status"}, comparability},
      {{"context_after", "qualification", "status"}, comparability},
  };
  // A map must have exactly one key: an empty map gets this message, and so does a two-key map
  // even when one key is a valid name.
  const std::string kSingleKey = "invalid value: map, expected map with a single key";
  // Marks a case whose message needs the place's own names appended; it is recognised by comparing
  // strings below.
  const std::string kUnknown = "unknown variant `zz`, expected ";  // then the place's names
  struct Wrong {
    std::string json, message;
  };
  // Each wrong shape with its message. A string or one-key map with an unknown name lists the
  // variants; the other shapes here are refused by their type.
  const std::vector<Wrong> wrongs = {
      {"{}", kSingleKey},
      {R"({"zz":null})", kUnknown},
      {R"({"zz":null,"unknown":null})", kSingleKey},
      {R"({"unknown":null,"zz":null})", kSingleKey},
      {R"(["pass"])", "invalid type: sequence, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
      {"7", "invalid type: integer `7`, expected string or map"},
      {"-7", "invalid type: integer `-7`, expected string or map"},
      {"2.5", "invalid type: floating point `2.5`, expected string or map"},
      {"true", "invalid type: boolean `true`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {R"("zz")", kUnknown},
  };
  for (const auto& place : places) {
    for (const auto& wrong : wrongs) {
      // null is a valid value at an optional place, so there it is not a wrong shape.
      if (place.optional && wrong.json == "null") continue;
      json::Value doc = full;
      json::Value* at = &doc;
      for (const auto& step : place.path) {
        // Array steps are indexes parsed from text and object steps are looked up by key; a null
        // from find stops the test at the missing step.
        at = at->is_array() ? &at->as_array().at(std::stoul(step)) : at->find(step);
        ASSERT_NE(at, nullptr) << step;
      }
      *at = json::parse(wrong.json).value();
      // The text road reads the same corrupted document once it is written out.
      const std::string text = json::write_compact(doc);
      // Either the fixed message or kUnknown followed by this place's names, for terms kind:
      // unknown variant `zz`, expected one of `pass`, `gap`, `scope`.
      const std::string want = wrong.message == kUnknown ? kUnknown + place.names : wrong.message;
      SCOPED_TRACE(place.path.back() + " = " + wrong.json);
      auto from_value = json::from_value<PerfDiff>(doc);
      ASSERT_FALSE(from_value.has_value());
      EXPECT_EQ(from_value.error().to_string(), want);
      auto from_text = json::from_text<PerfDiff>(text);
      ASSERT_FALSE(from_text.has_value());
      // The text message must be the value message plus a position; the column is not checked,
      // since it changes with the place.
      EXPECT_TRUE(from_text.error().to_string().starts_with(want + " at line 1 column ")) << from_text.error().to_string();
    }
  }
}

}  // namespace
}  // namespace quorvex::perf

/*
 * Compares two arm fingerprints, a baseline and a capture, and sorts every finding into lists of
 * an ArmCheck: offending, ignored, covered by vary tokens, covered by derivation, absent value
 * fields and allowed unreached criteria. check_loaded loads both fingerprint files under a byte
 * limit and hands them to check_mapped. check_mapped builds one Comparison over copies of both
 * arms with nulls folded, runs its stages in a fixed order and settles the verdict. The stages
 * share the folded arms, the allowed criterion names and the check being filled, so a later stage
 * depends on what an earlier one recorded.
 */
#include "arms/check.hpp"

#include <algorithm>
#include <set>

#include "arms/records.hpp"
#include "config/glob.hpp"
#include "config/text.hpp"
#include "meta/meta_settings.hpp"

namespace quorvex::arms {

namespace {

namespace key {
// Key texts tested directly by the check, independent of what the map names.
constexpr std::string_view kSchema = "fingerprint.schema";
constexpr std::string_view kSession = "run.session";
constexpr std::string_view kEnv = "run.env";
constexpr std::string_view kReadiness = "run.readiness";
constexpr std::string_view kReadinessPrefix = "run.readiness.";
constexpr std::string_view kMalformed = "run.readiness.malformed";
constexpr std::string_view kCriterion = ".criterion";
constexpr std::string_view kReached = ".reached";
constexpr std::string_view kObserved = ".observed";
// These strings must be present and non-blank in both arms unless the map excludes them; the
// schema must also equal kFingerprintSchema.
constexpr std::string_view kRequiredStrings[] = {"fingerprint.schema", "producer.binary", "inputs.identity",
                                                 "run.mode", "run.session"};
// These objects must be present in both arms, either as a non-empty object value or as flattened
// keys below them.
constexpr std::string_view kRequiredObjects[] = {"producer.build", "run.env"};
}  // namespace key

namespace reason {
// Texts stored in Finding::reason; settle reads only "missing" to choose exit code 4 over 3.
constexpr std::string_view kMissing = "missing";
constexpr std::string_view kDifference = "difference";
constexpr std::string_view kMalformed = "malformed";
constexpr std::string_view kEqualAbsent = "equal_absent";
constexpr std::string_view kEqualNull = "equal_null";
constexpr std::string_view kCriteriaMismatch = "readiness_criteria_mismatch";
constexpr std::string_view kNotReached = "readiness_not_reached";
constexpr std::string_view kObservationMismatch = "unreached_observation_mismatch";
constexpr std::string_view kDerivation = "covered_by_derivation";
}  // namespace reason

namespace state {
// Value states of a finding: "missing" is the default for an absent key, and "absent" replaces it
// under the "value" absence policy.
constexpr std::string_view kMissing = "missing";
constexpr std::string_view kAbsent = "absent";
constexpr std::string_view kNull = "null";
constexpr std::string_view kValue = "value";
}  // namespace state

// True for the base itself or a key below it on a dot boundary: base "run.env" matches
// "run.env.PATH" but not "run.environment".
bool under(std::string_view k, std::string_view base) {
  return k == base || (k.size() > base.size() && k.starts_with(base) && k[base.size()] == '.');
}

// Exact-key lookup only; unlike field_value it never gathers keys below into an object.
const json::Value* value_of(const Fingerprint& fp, std::string_view k) {
  auto it = fp.find(std::string(k));
  return it == fp.end() ? nullptr : &it->second;
}

// The fingerprint holds the key or a key below it.
bool key_present(std::string_view k, const Fingerprint& fp) {
  // Linear scan over the whole fingerprint, so a key counts as present when only its descendants
  // exist.
  return std::ranges::any_of(fp, [&](const auto& e) { return under(e.first, k); });
}

// An object value counts only when non-empty, except run.env, which may be {}; otherwise any key
// under the dotted prefix counts. So {"producer.build": {}} alone is not present.
bool object_present(std::string_view k, const Fingerprint& fp) {
  if (const json::Value* v = value_of(fp, k); v && v->is_object() && (!v->as_object().empty() || k == key::kEnv))
    return true;
  const std::string prefix = std::string(k) + ".";
  return std::ranges::any_of(fp, [&](const auto& e) { return e.first.starts_with(prefix); });
}

// Criterion key example: "run.readiness.db.criterion".
bool is_readiness_key(std::string_view k) { return k.starts_with(key::kReadinessPrefix); }
bool is_criterion_key(std::string_view k) { return is_readiness_key(k) && k.ends_with(key::kCriterion); }

// Strips repeatedly, so "run.readiness.run.readiness.x" yields "x".
std::string_view strip_prefix_all(std::string_view s, std::string_view p) {
  while (s.starts_with(p)) s.remove_prefix(p.size());
  return s;
}
std::string_view strip_suffix_all(std::string_view s, std::string_view p) {
  while (s.ends_with(p)) s.remove_suffix(p.size());
  return s;
}

// The key with every ".observed" replaced by ".reached".
std::string observed_to_reached(std::string_view k) {
  std::string out;
  for (size_t i = 0; i < k.size();) {
    if (k.substr(i).starts_with(key::kObserved)) {
      out += key::kReached;
      i += key::kObserved.size();
    } else {
      out += k[i++];
    }
  }
  return out;
}

// A null pointer or a non-bool value satisfies neither test, so a missing or string "reached" is
// neither true nor false.
bool is_false(const json::Value* v) { return v && v->is_bool() && !v->as_bool(); }
bool is_true(const json::Value* v) { return v && v->is_bool() && v->as_bool(); }

// The caller picks the text for an absent value: finding passes "missing", absent_value_fields
// passes "absent".
std::string_view state_of(const std::optional<json::Value>& v, std::string_view none) {
  if (!v) return none;
  return v->is_null() ? state::kNull : state::kValue;
}

// A key with its value folded in from the keys below it, where the other arm
// holds null there.
void fold_nulls(Fingerprint& b, Fingerprint& c) {
  // Keys that are null in either arm; each arm lacking that exact key gets its sub-keys gathered
  // into one object under it. Example: baseline {"x": null}, capture {"x.a": 1, "x.b": 2} turns
  // the capture into {"x": {"a": 1, "b": 2}}, so one key is compared instead of three.
  std::set<std::string> nulls;
  for (const Fingerprint* fp : {&b, &c})
    for (const auto& [k, v] : *fp)
      if (v.is_null()) nulls.insert(k);
  for (const std::string& k : nulls) {
    for (Fingerprint* fp : {&b, &c}) {
      if (fp->contains(k)) continue;
      const std::string prefix = k + ".";
      // Keys starting with the prefix are contiguous in byte order, so lower_bound plus a forward
      // walk finds all of them.
      auto first = fp->lower_bound(prefix);
      auto last = first;
      json::Value object = json::Value::object();
      for (; last != fp->end() && last->first.starts_with(prefix); ++last)
        object.insert(last->first.substr(prefix.size()), last->second);
      // With no sub-keys the arm is left untouched and the key stays absent there.
      if (first == last) continue;
      fp->erase(first, last);
      fp->emplace(k, std::move(object));
    }
  }
}

// What the map says about keys: outcome patterns and the compare mode.
struct Selection {
  // The outcome globs are filled by the Comparison constructor; patterns that fail to compile are
  // left out.
  const FingerprintMap* map = nullptr;
  std::vector<config::Glob> outcomes;

  bool outcome(std::string_view k) const {
    return std::ranges::any_of(outcomes, [&](const config::Glob& g) { return g.matches(k); });
  }
  bool mapped_only() const { return map && map->compare == CompareMode::MappedOnly; }
  // Only a map excludes anything: outcome keys always, and unmapped keys under "mapped_only".
  bool excluded(std::string_view k) const { return map && (outcome(k) || (mapped_only() && !map->names(k))); }
};

// Whether a finding left in `offending` may still be moved to `ignored`.
bool may_be_ignored(const Finding& f) {
  // Missing findings may always be ignored; malformed ones only when an arm holds null;
  // differences except the schema, session and criterion keys. Every other reason stays offending.
  if (f.reason == reason::kMissing) return true;
  if (f.reason == reason::kMalformed) return f.baseline_state == state::kNull || f.capture_state == state::kNull;
  if (f.reason == reason::kDifference)
    return f.key != key::kSchema && f.key != key::kSession && !is_criterion_key(f.key);
  return false;
}

// A criterion must be an object with an object "parameters" and a string "name" equal to the key's
// middle: "run.readiness.db.criterion" needs name "db".
bool criterion_well_formed(const json::Value* v, std::string_view k) {
  if (!v || !v->is_object()) return false;
  const json::Value* params = v->find("parameters");
  const json::Value* name = v->find("name");
  const std::string_view expected = strip_suffix_all(strip_prefix_all(k, key::kReadinessPrefix), key::kCriterion);
  return params && params->is_object() && name && name->is_string() && name->as_string() == expected;
}

// One comparison of two fingerprints: both arms with their nulls folded,
// what the map selects, and the check being filled. Each stage files its
// findings in the order the check reads them; the stages run in the order of
// check_mapped, since a later stage reads what an earlier one settled (the
// readiness expansion, the allowed unreached criteria, the offending list).
class Comparison {
 public:
  // The fingerprints are copied into b_ and c_ so folding never changes the caller's; derived_
  // holds the keys derived from the mappings the vary tokens name.
  Comparison(const Fingerprint& baseline, const Fingerprint& capture, std::span<const std::string> vary,
             std::span<const std::string> ignore, const FingerprintMap* map)
      : b_(baseline), c_(capture), vary_(vary), ignore_(ignore), map_(map), sel_{map, {}},
        derived_(derived_keys(map, vary)) {
    fold_nulls(b_, c_);
    if (map)
      for (const auto& o : map->outcomes)
        if (auto g = config::compile_glob(o)) sel_.outcomes.push_back(std::move(*g));
  }

  // Mapped fields with the "value" policy that an arm lacks.
  void absent_value_fields() {
    // Only value-policy fields are checked here; the findings go to absent_fields, which settle
    // does not read. Their reason is equal_absent when both arms lack the field and difference
    // when one does.
    if (!map_) return;
    for (const auto& [dest, src] : map_->fields) {
      const std::string_view base = destination_base(dest);
      if (sel_.outcome(base) || policy(base) == AbsencePolicy::Missing) continue;
      auto vb = field_value(b_, base);
      auto vc = field_value(c_, base);
      if (vb && vc) continue;
      Finding f = finding(base, b_, c_, !vb && !vc ? reason::kEqualAbsent : reason::kDifference);
      f.baseline = std::move(vb);
      f.capture = std::move(vc);
      f.baseline_state = std::string(state_of(f.baseline, state::kAbsent));
      f.capture_state = std::string(state_of(f.capture, state::kAbsent));
      check_.absent_fields.push_back(std::move(f));
    }
  }

  // Mapped fields missing from an arm under "mapped_only".
  void missing_mapped_fields() {
    // mapped_only implies a map, so map_ is non-null below; a field passes when it, or a key below
    // it, exists in both arms.
    if (!sel_.mapped_only()) return;
    for (const auto& [dest, src] : map_->fields) {
      const std::string_view base = destination_base(dest);
      if (sel_.outcome(base) || policy(base) == AbsencePolicy::Value) continue;
      if (key_present(base, b_) && key_present(base, c_)) continue;
      offend(base, reason::kMissing);
    }
  }

  // The required strings: present in both arms, not blank, the schema the
  // one this system reads.
  void required_strings() {
    // An absent required string offends only under the "missing" policy; under "value" its absence
    // passes this stage.
    for (std::string_view k : key::kRequiredStrings) {
      if (sel_.excluded(k)) continue;
      const json::Value* vb = value_of(b_, k);
      const json::Value* vc = value_of(c_, k);
      if (!vb || !vc) {
        if (policy(k) == AbsencePolicy::Missing) offend(k, reason::kMissing);
        continue;
      }
      const auto good = [&](const json::Value* v) {
        if (!v->is_string() || config::text::blank(v->as_string())) return false;
        return k != key::kSchema || v->as_string() == kFingerprintSchema;
      };
      if (!good(vb) || !good(vc)) offend(k, reason::kMalformed);
    }
  }

  // The required objects, tested unless excluded with no mapped field below
  // them that must be present.
  void required_objects() {
    // An excluded object is still tested when the map has a non-excluded field below it whose
    // absence policy is "missing".
    for (std::string_view k : key::kRequiredObjects) {
      bool tested = !sel_.excluded(k);
      if (!tested && map_) {
        const std::string prefix = std::string(k) + ".";
        tested = std::ranges::any_of(map_->fields, [&](const auto& e) {
          return e.first.starts_with(prefix) && !sel_.excluded(e.first) && policy(e.first) == AbsencePolicy::Missing;
        });
      }
      if (!tested) continue;
      // Null in either arm makes the finding malformed rather than missing.
      if ((object_present(k, b_) && object_present(k, c_)) || policy(k) == AbsencePolicy::Value) continue;
      const json::Value* vb = value_of(b_, k);
      const json::Value* vc = value_of(c_, k);
      const bool null = (vb && vb->is_null()) || (vc && vc->is_null());
      offend(k, null ? reason::kMalformed : reason::kMissing);
    }
  }

  // Expands both arms' readiness into per-criterion keys, then checks its
  // shape: present in both arms (unless a "mapped_only" map leaves it out),
  // every criterion with its reached and observed keys, and at least one
  // criterion wherever readiness is given.
  void readiness_shape() {
    readiness(b_);
    readiness(c_);
    const auto any_readiness = [](const Fingerprint& fp) {
      return std::ranges::any_of(fp, [](const auto& e) { return is_readiness_key(e.first); });
    };
    const auto any_criterion = [](const Fingerprint& fp) {
      return std::ranges::any_of(fp, [](const auto& e) { return is_criterion_key(e.first); });
    };

    // Under "mapped_only" with no readiness criteria in the map, readiness is required only when
    // the map has the destination "run.readiness[]".
    bool presence_rule = true;
    if (sel_.mapped_only() && map_->readiness.empty())
      presence_rule = map_->fields.contains(std::string(key::kReadiness) + "[]");
    if (presence_rule && (!any_readiness(b_) || !any_readiness(c_))) offend(key::kReadiness, reason::kMissing);

    std::set<std::string> criteria;
    for (const Fingerprint* fp : {&b_, &c_})
      for (const auto& [k, v] : *fp)
        if (is_criterion_key(k)) criteria.insert(k);
    // Each arm holding a criterion must hold its reached and observed keys; an arm lacking the
    // criterion is left to reason_for's criteria-mismatch rule.
    for (const std::string& ck : criteria) {
      for (const Fingerprint* fp : {&b_, &c_}) {
        if (!fp->contains(ck)) continue;
        const std::string_view prefix = strip_suffix_all(ck, key::kCriterion);
        for (std::string_view suffix : {key::kReached, key::kObserved}) {
          const std::string k = std::string(prefix) + std::string(suffix);
          if (!fp->contains(k)) offend(k, reason::kMissing);
        }
      }
    }

    // Readiness keys without any criterion key make the whole readiness malformed.
    for (const Fingerprint* fp : {&b_, &c_})
      if (any_readiness(*fp) && !any_criterion(*fp)) offend(key::kReadiness, reason::kMalformed);
  }

  // The criteria allowed to stay unreached (those the caller names and those
  // the map matches): each one that both arms left unreached under the same
  // criterion with the same observation is recorded as allowed.
  void allow_unreached(std::span<const std::string> allowed) {
    // allowed_names_ keeps every named criterion, even ones not recorded as allowed; reason_for
    // later reads it when judging observations.
    allowed_names_.insert(allowed.begin(), allowed.end());
    if (map_)
      for (const auto& r : map_->readiness)
        if (r.unreached_policy == UnreachedPolicy::Matched) allowed_names_.insert(r.name);
    for (const std::string& n : allowed_names_) {
      const std::string stem = std::string(key::kReadinessPrefix) + n;
      const std::string reached = stem + std::string(key::kReached);
      const std::string criterion = stem + std::string(key::kCriterion);
      const std::string observed = stem + std::string(key::kObserved);
      // Both reached values must be exactly false; true, missing or non-bool skips the name.
      if (!is_false(value_of(b_, reached)) || !is_false(value_of(c_, reached))) continue;
      const json::Value* cb = value_of(b_, criterion);
      const json::Value* cc = value_of(c_, criterion);
      // Criteria must be absent in both arms or present and equal.
      if (bool(cb) != bool(cc) || (cb && !(*cb == *cc))) continue;
      const json::Value* ob = value_of(b_, observed);
      const json::Value* oc = value_of(c_, observed);
      if (!ob || !oc || !(*ob == *oc)) continue;
      check_.allowed_unreached.push_back({n, *ob, *oc});
    }
  }

  // Every key of either arm in byte order: the map's outcome and unmapped
  // keys are listed, the rest compared and filed.
  void compare_keys() {
    // The union of both arms' keys, byte ordered; mapped_keys lists every one the map names.
    std::set<std::string> keys;
    for (const Fingerprint* fp : {&b_, &c_})
      for (const auto& [k, v] : *fp) keys.insert(k);
    if (map_)
      for (const std::string& k : keys)
        if (map_->names(k)) check_.mapped_keys.push_back(k);

    for (const std::string& k : keys) {
      if (map_) {
        // Outcome keys are listed and never compared.
        if (sel_.outcome(k)) {
          check_.outcomes.keys.push_back(k);
          continue;
        }
        // Unmapped keys are listed; they are still compared unless the mode is "mapped_only".
        // Without a map every key is compared.
        if (!map_->names(k)) {
          check_.unmapped.keys.push_back(k);
          if (sel_.mapped_only()) continue;
        }
      }
      file_key(k);
    }
  }

  // Late ignoring: a finding left in `offending` that may still be ignored
  // moves to `ignored` when an ignore token matches its key; excluded keys
  // are dropped.
  void ignore_late() {
    // Runs after compare_keys so it also reaches findings from the shape stages, which file_key
    // never offers to ignore tokens.
    std::vector<Finding> kept;
    for (Finding& f : check_.offending) {
      if (sel_.excluded(f.key)) continue;
      if (may_be_ignored(f)) {
        auto matches = token_matches(ignore_, f.key, map_);
        if (!matches.empty()) {
          f.token_matches = std::move(matches);
          check_.ignored.push_back(std::move(f));
          continue;
        }
      }
      kept.push_back(std::move(f));
    }
    check_.offending = std::move(kept);
  }

  // Sorted lists without repeats, the verdict and exit code (4 for a
  // missing key, 3 for any other offence), and the settings that produced
  // them.
  ArmCheck settle() && {
    // The stable sort keeps stage order among findings with one key, so dedup keeps the first
    // filed.
    const auto by_key = [](const Finding& l, const Finding& r) { return l.key < r.key; };
    std::ranges::stable_sort(check_.ignored, by_key);
    // Ignored findings are deduplicated only when wholly equal; offending ones by key and reason
    // alone.
    check_.ignored.erase(std::unique(check_.ignored.begin(), check_.ignored.end()), check_.ignored.end());
    std::ranges::stable_sort(check_.offending, by_key);
    check_.offending.erase(std::unique(check_.offending.begin(), check_.offending.end(),
                                       [](const Finding& l, const Finding& r) {
                                         return l.key == r.key && l.reason == r.reason;
                                       }),
                           check_.offending.end());

    const bool missing =
        std::ranges::any_of(check_.offending, [](const Finding& f) { return f.reason == reason::kMissing; });
    // Without offences the result is left as the check already holds it.
    if (missing || !check_.offending.empty()) check_.result = ComparisonResult::InvalidComparison;
    // Example: offences {missing, difference} give 4, {malformed} gives 3, none gives 0.
    check_.exit_code = missing ? 4 : check_.offending.empty() ? 0 : 3;

    check_.ignore.assign(ignore_.begin(), ignore_.end());
    check_.vary.assign(vary_.begin(), vary_.end());
    // Compare mode and record limit are copied only when a map exists.
    if (map_) {
      check_.compare = map_->compare;
      check_.max_record_bytes = map_->max_record_bytes;
    }
    return std::move(check_);
  }

 private:
  AbsencePolicy policy(std::string_view k) const { return absence_policy(map_, k); }
  void offend(std::string_view k, std::string_view why) { check_.offending.push_back(finding(k, b_, c_, why)); }

  // Example: allowed criterion "db" matches only the key "run.readiness.db.reached".
  bool allowed_reached(std::string_view k) const {
    return std::ranges::any_of(check_.allowed_unreached, [&](const AllowedUnreached& a) {
      return k == std::string(key::kReadinessPrefix) + a.criterion + std::string(key::kReached);
    });
  }

  // Why the two arms' values of a key offend, if they do: the readiness
  // rules first, then absence, malformed criteria, unreached criteria,
  // observations of allowed unreached criteria, and any other difference.
  std::optional<std::string_view> reason_for(const std::string& k, const json::Value* vb,
                                             const json::Value* vc) const {
    // A key missing from either arm counts as differing.
    const bool differ = !vb || !vc || !(*vb == *vc);
    if (is_readiness_key(k)) {
      if (k == key::kMalformed) return reason::kMalformed;
      // Replaces the last component with ".criterion": "run.readiness.db.reached" gives
      // "run.readiness.db.criterion". One arm having the criterion and the other not wins over
      // every later rule.
      const std::string sibling = k.substr(0, k.rfind('.')) + std::string(key::kCriterion);
      if (b_.contains(sibling) != c_.contains(sibling)) return reason::kCriteriaMismatch;
    }
    // Absence is "missing" under that policy, otherwise a plain difference that tokens may still
    // cover.
    if (!vb || !vc) return policy(k) == AbsencePolicy::Missing ? reason::kMissing : reason::kDifference;
    if (is_criterion_key(k) && (!criterion_well_formed(vb, k) || !criterion_well_formed(vc, k)))
      return reason::kMalformed;
    // A reached key offends unless true in both arms or recorded as allowed unreached.
    if (is_readiness_key(k) && k.ends_with(key::kReached) && !(is_true(vb) && is_true(vc)) && !allowed_reached(k))
      return reason::kNotReached;
    // For an allowed name unreached in either arm, its observation offends only when the arms
    // differ; equal ones pass.
    if (is_readiness_key(k) && k.ends_with(key::kObserved)) {
      const std::string name(strip_suffix_all(strip_prefix_all(k, key::kReadinessPrefix), key::kObserved));
      const std::string reached = observed_to_reached(k);
      if (allowed_names_.contains(name) && (is_false(value_of(b_, reached)) || is_false(value_of(c_, reached)))) {
        if (differ) return reason::kObservationMismatch;
        return std::nullopt;
      }
    }
    if (differ) return reason::kDifference;
    return std::nullopt;
  }

  // Files one compared key: an equal null the ignore tokens name is
  // ignored; a difference is covered by derivation, by the vary tokens or
  // ignored by the ignore tokens where they apply; anything else offends.
  void file_key(const std::string& k) {
    // Equal keys are filed nowhere except equal nulls that an ignore token names.
    const json::Value* vb = value_of(b_, k);
    const json::Value* vc = value_of(c_, k);
    const std::optional<std::string_view> why = reason_for(k, vb, vc);
    std::vector<TokenMatch> vary_matches = token_matches(vary_, k, map_);
    std::vector<TokenMatch> ignore_matches = token_matches(ignore_, k, map_);

    if (!why) {
      if (vb && vb->is_null() && !ignore_matches.empty()) {
        Finding f = finding(k, b_, c_, reason::kEqualNull);
        f.token_matches = std::move(ignore_matches);
        check_.ignored.push_back(std::move(f));
      }
      return;
    }
    Finding f = finding(k, b_, c_, *why);
    // Under the "value" policy an absent side is reported as "absent" rather than "missing".
    if (policy(k) == AbsencePolicy::Value) {
      if (f.baseline_state == state::kMissing) f.baseline_state = state::kAbsent;
      if (f.capture_state == state::kMissing) f.capture_state = state::kAbsent;
    }
    // Non-difference reasons, the schema and criteria always offend; no token excuses them.
    if (*why != reason::kDifference || k == key::kSchema || is_criterion_key(k)) {
      check_.offending.push_back(std::move(f));
    } else if (vary_matches.empty() && derived_.contains(k)) {
      f.reason = std::string(reason::kDerivation);
      check_.covered_by_derivation.push_back(std::move(f));
    } else if (k == key::kSession) {
      if (vary_matches.empty()) {
        check_.offending.push_back(std::move(f));
      } else {
        f.token_matches = std::move(vary_matches);
        check_.covered_by_vary.push_back(std::move(f));
      }
    } else if (!ignore_matches.empty()) {
      f.token_matches = std::move(ignore_matches);
      check_.ignored.push_back(std::move(f));
    } else if (!vary_matches.empty()) {
      f.token_matches = std::move(vary_matches);
      check_.covered_by_vary.push_back(std::move(f));
    } else {
      check_.offending.push_back(std::move(f));
    }
  }

  // Folded copies of the two arms; readiness_shape adds expanded criterion keys to them.
  Fingerprint b_;
  Fingerprint c_;
  // Non-owning views of the caller's token lists, which must outlive the Comparison.
  std::span<const std::string> vary_;
  std::span<const std::string> ignore_;
  const FingerprintMap* map_;
  Selection sel_;
  std::set<std::string> derived_;
  // Filled by allow_unreached before compare_keys reads it through reason_for.
  std::set<std::string> allowed_names_;
  ArmCheck check_;
};

}  // namespace

// Each summary's count is the deduplicated total before its keys are cut to kSummaryKeys, and
// truncated records that cut.
void ArmCheck::finish() {
  for (KeySummary* s : {&unmapped, &outcomes}) {
    std::ranges::sort(s->keys);
    s->keys.erase(std::unique(s->keys.begin(), s->keys.end()), s->keys.end());
    s->count = s->keys.size();
    s->truncated = s->count > kSummaryKeys;
    if (s->keys.size() > kSummaryKeys) s->keys.resize(kSummaryKeys);
  }
  std::ranges::sort(mapped_keys);
  mapped_keys.erase(std::unique(mapped_keys.begin(), mapped_keys.end()), mapped_keys.end());
}

std::string allowed_unreached_json(std::span<const AllowedUnreached> list) {
  return json::to_compact(std::vector<AllowedUnreached>(list.begin(), list.end()));
}

std::string compare_mode_json(CompareMode mode) { return json::to_compact(mode); }

// Absent sides get state "missing"; callers may override states and reason afterwards.
Finding finding(std::string_view k, const Fingerprint& baseline, const Fingerprint& capture, std::string_view why) {
  Finding f;
  f.key = std::string(k);
  if (const json::Value* v = value_of(baseline, k)) f.baseline = *v;
  if (const json::Value* v = value_of(capture, k)) f.capture = *v;
  f.baseline_state = std::string(state_of(f.baseline, state::kMissing));
  f.capture_state = std::string(state_of(f.capture, state::kMissing));
  f.reason = std::string(why);
  return f;
}

// The stage order is required: allow_unreached must precede compare_keys, and ignore_late must
// follow every stage that offends.
ArmCheck check_mapped(const Fingerprint& baseline, const Fingerprint& capture, std::span<const std::string> vary,
                      std::span<const std::string> ignore, const FingerprintMap* map,
                      std::span<const std::string> allowed) {
  Comparison comparison(baseline, capture, vary, ignore, map);
  comparison.absent_value_fields();
  comparison.missing_mapped_fields();
  comparison.required_strings();
  comparison.required_objects();
  comparison.readiness_shape();
  comparison.allow_unreached(allowed);
  comparison.compare_keys();
  comparison.ignore_late();
  return std::move(comparison).settle();
}

// The baseline is loaded first; its failure returns before the capture is read. The options'
// intended list becomes the vary tokens.
Result<ArmCheck> check_loaded(const std::filesystem::path& baseline, const std::filesystem::path& capture,
                              const meta::MetaOptions& options, const FingerprintMap* map, uint64_t limit) {
  auto b = load_with_limit(baseline, options.meta_name, map, limit);
  if (!b) return fail(b.error());
  auto c = load_with_limit(capture, options.meta_name, map, limit);
  if (!c) return fail(c.error());
  return check_mapped(*b, *c, options.intended, options.arm_ignore, map, options.allow_unreached);
}

}  // namespace quorvex::arms

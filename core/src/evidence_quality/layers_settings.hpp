#pragma once
// Capture-layer settings (the `layers` table of the run configuration) and
// layer predicates.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/codecs.hpp"
#include "error.hpp"
#include "json.hpp"

namespace quorvex::evidence_quality::layers {

enum class PredicateKind { labels, ids, range, above, mask };
inline constexpr std::string_view kPredicateKindNames[] = {"labels", "ids", "range", "above", "mask"};
inline constexpr std::string_view kPredicateVariantNames[] = {"Labels", "Ids", "Range", "Above", "Mask"};
constexpr std::span<const std::string_view> enum_names(PredicateKind) { return kPredicateKindNames; }

// Which samples of one capture layer are selected. Only the fields of the
// kind are meaningful: labels `pattern` (a capture-name pattern over label
// names), ids `values`, range `min` and `max`, above `threshold`, mask none.
struct Predicate {
  PredicateKind kind = PredicateKind::mask;
  std::string pattern;
  std::vector<uint32_t> values;
  double min = 0.0;
  double max = 0.0;
  double threshold = 0.0;

  static Predicate labels(std::string pattern);
  static Predicate ids(std::vector<uint32_t> values);
  static Predicate range(double min, double max);
  static Predicate above(double threshold);
  static Predicate mask();

  // "invalid layer predicate" unless the kind's one rule holds.
  Status validate() const;

  bool operator==(const Predicate&) const = default;
};

template <class V>
void describe(V& v, Predicate& p) {
  v.name("Predicate");
  v.tag("kind", p.kind, kPredicateVariantNames);
  switch (p.kind) {
    case PredicateKind::labels: v.field("pattern", p.pattern); break;
    case PredicateKind::ids: v.field("values", p.values); break;
    case PredicateKind::range:
      v.field("min", p.min);
      v.field("max", p.max);
      break;
    case PredicateKind::above: v.field("threshold", p.threshold); break;
    case PredicateKind::mask: break;
  }
}

// The text form NAME=PREDICATE of mask-metrics classes; the predicate is validated.
Result<std::pair<std::string, Predicate>> parse_layer_spec(std::string_view text);

enum class ScopeMode { union_, intersection, baseline, candidate };
inline constexpr std::string_view kScopeModeNames[] = {"union", "intersection", "baseline", "candidate"};
constexpr std::span<const std::string_view> enum_names(ScopeMode) { return kScopeModeNames; }

struct LayerScope {
  std::string layer;
  Predicate predicate;
  ScopeMode mode = ScopeMode::union_;
  bool operator==(const LayerScope&) const = default;
};

template <class V>
void describe(V& v, LayerScope& s) {
  v.name("LayerScope");
  v.field("layer", s.layer);
  v.field("predicate", s.predicate);
  v.field("mode", s.mode, json::opt::defaulted);
}

struct Policy {
  std::optional<std::string> dump;
  std::optional<std::string> manifest;
  std::optional<LayerScope> scope;
  bool attribution = false;

  Status validate() const;

  bool operator==(const Policy&) const = default;
};

template <class V>
void describe(V& v, Policy& p) {
  v.name("Policy");
  v.field("dump", p.dump, json::opt::defaulted);
  v.field("manifest", p.manifest, json::opt::defaulted);
  v.field("scope", p.scope, json::opt::defaulted);
  v.field("attribution", p.attribution, json::opt::defaulted);
}

}  // namespace quorvex::evidence_quality::layers

template <>
struct quorvex::json::Codec<quorvex::evidence_quality::layers::ScopeMode>
    : quorvex::config::UnitEnumCodec<quorvex::evidence_quality::layers::ScopeMode> {};
template <>
struct quorvex::json::Codec<quorvex::evidence_quality::layers::PredicateKind>
    : quorvex::config::UnitEnumCodec<quorvex::evidence_quality::layers::PredicateKind> {};

/*
 * Builds region selections through factories that set the kind tag and only the fields that kind
 * uses, and checks a required-effect declaration before use. validate compiles the glob first,
 * then requires a name and a coverage minimum in range, and for the two layer-based kinds defers
 * to the predicate's own check.
 */
#include "evidence_quality/effect_settings.hpp"

#include <cmath>

#include "config/glob.hpp"

namespace quorvex::evidence_quality::effect {

const char* all() { return "**"; }

Selection Selection::named_layer(std::string name, layers::Predicate predicate, std::optional<std::string> manifest,
                                 std::optional<std::string> dump) {
  Selection s;
  s.kind = SelectionKind::named_layer;
  s.name = std::move(name);
  s.predicate = std::move(predicate);
  s.manifest = std::move(manifest);
  s.dump = std::move(dump);
  return s;
}

Selection Selection::mask(std::string image) {
  Selection s;
  s.kind = SelectionKind::mask;
  s.image = std::move(image);
  return s;
}

Selection Selection::box_list(std::vector<std::array<uint32_t, 4>> boxes) {
  Selection s;
  s.kind = SelectionKind::boxes;
  s.boxes = std::move(boxes);
  return s;
}

Selection Selection::layer(std::string image, layers::Predicate predicate) {
  Selection s;
  s.kind = SelectionKind::layer;
  s.image = std::move(image);
  s.predicate = std::move(predicate);
  return s;
}

// A bad pattern is reported before a missing name. min_fraction must lie in [0, 1], and only both
// minima at zero is refused: min_pixels 0 with min_fraction 0.25 passes, as do the defaults 1 and
// 0.0.
Status RequiredEffect::validate() const {
  if (auto g = config::compile_glob(glob); !g) return fail(g.error());
  const bool coverage_ok = !name.empty() && std::isfinite(min_fraction) && min_fraction >= 0.0 &&
                           min_fraction <= 1.0 && !(min_fraction == 0.0 && min_pixels == 0);
  if (!coverage_ok) return fail(Error::invalid_configuration("effect needs a name and positive coverage minimum"));
  if (selection.kind == SelectionKind::named_layer || selection.kind == SelectionKind::layer)
    return selection.predicate.validate();
  return {};
}

}  // namespace quorvex::evidence_quality::effect

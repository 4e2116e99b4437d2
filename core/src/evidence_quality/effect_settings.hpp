#pragma once
// Required-effect declarations (the `required_effect` array of tables) and
// the region selections they hold.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/codecs.hpp"
#include "error.hpp"
#include "evidence_quality/layers_settings.hpp"
#include "json.hpp"

namespace quorvex::evidence_quality::effect {

enum class SelectionKind { named_layer, mask, boxes, layer };
inline constexpr std::string_view kSelectionKindNames[] = {"named_layer", "mask", "boxes", "layer"};
inline constexpr std::string_view kSelectionVariantNames[] = {"NamedLayer", "Mask", "Boxes", "Layer"};
constexpr std::span<const std::string_view> enum_names(SelectionKind) { return kSelectionKindNames; }

// The pixels of one side that a region check is about. Only the fields of
// the kind are meaningful:
//   named_layer: `name` of a capture layer, `predicate`, optional `manifest` and `dump`;
//   mask: `image`, relative to the base directory of the declaration;
//   boxes: `boxes`, pixel rectangles [x, y, width, height];
//   layer: `image` of a scalar layer, relative to the capture's directory, and `predicate`.
struct Selection {
  SelectionKind kind = SelectionKind::boxes;
  std::string name;
  layers::Predicate predicate;
  std::optional<std::string> manifest;
  std::optional<std::string> dump;
  std::string image;
  std::vector<std::array<uint32_t, 4>> boxes;

  static Selection named_layer(std::string name, layers::Predicate predicate,
                               std::optional<std::string> manifest = std::nullopt,
                               std::optional<std::string> dump = std::nullopt);
  static Selection mask(std::string image);
  static Selection box_list(std::vector<std::array<uint32_t, 4>> boxes);
  static Selection layer(std::string image, layers::Predicate predicate);

  bool operator==(const Selection&) const = default;
};

template <class V>
void describe(V& v, Selection& s) {
  v.name("Selection");
  v.tag("kind", s.kind, kSelectionVariantNames);
  switch (s.kind) {
    case SelectionKind::named_layer:
      v.field("name", s.name);
      v.field("predicate", s.predicate);
      v.field("manifest", s.manifest, json::opt::defaulted);
      v.field("dump", s.dump, json::opt::defaulted);
      break;
    case SelectionKind::mask: v.field("image", s.image); break;
    case SelectionKind::boxes: v.field("boxes", s.boxes); break;
    case SelectionKind::layer:
      v.field("image", s.image);
      v.field("predicate", s.predicate);
      break;
  }
}

enum class Sides { both, baseline, candidate };
inline constexpr std::string_view kSidesNames[] = {"both", "baseline", "candidate"};
constexpr std::span<const std::string_view> enum_names(Sides) { return kSidesNames; }

// The default pattern of a declaration: every pair.
const char* all();

struct RequiredEffect {
  std::string name;
  std::string glob = all();
  Selection selection;
  uint64_t min_pixels = 1;
  double min_fraction = 0.0;
  Sides sides = Sides::both;

  // The pattern compiles; a name and a positive coverage minimum; the
  // predicate of a layer selection is valid.
  Status validate() const;

  bool operator==(const RequiredEffect&) const = default;
};

template <class V>
void describe(V& v, RequiredEffect& e) {
  v.name("RequiredEffect");
  v.field("name", e.name);
  v.field("glob", e.glob, json::opt::defaulted);
  v.field("selection", e.selection);
  v.field("min_pixels", e.min_pixels, json::opt::defaulted);
  v.field("min_fraction", e.min_fraction, json::opt::defaulted);
  v.field("sides", e.sides, json::opt::defaulted);
}

}  // namespace quorvex::evidence_quality::effect

template <>
struct quorvex::json::Codec<quorvex::evidence_quality::effect::SelectionKind>
    : quorvex::config::UnitEnumCodec<quorvex::evidence_quality::effect::SelectionKind> {};
template <>
struct quorvex::json::Codec<quorvex::evidence_quality::effect::Sides>
    : quorvex::config::UnitEnumCodec<quorvex::evidence_quality::effect::Sides> {};

// The per-pair quality analyses, in their fixed order: spatial evidence with
// its region gallery, required effects, and the render evidence of the pair
// (per-ID attribution, exported error maps, the repeat-capture noise floor).
//
// The analyses themselves belong to other parts of the system. An analysis
// that the configuration asks for but that this build does not contain ends
// the pair with an error naming it; nothing is skipped silently.
#include <algorithm>

#include "config/glob.hpp"
#include "json.hpp"
#include "regions_mask.hpp"
#include "run.hpp"
#include "run/support.hpp"

namespace fs = std::filesystem;

namespace quorvex::run {
namespace {

namespace msg {
constexpr std::string_view kRequireScope = "render evidence requires scope: supply an ID layer, mask or generic instance dump";
constexpr std::string_view kHdrNoise = "repeat noise currently requires SDR captures; HDR noise must retain native radiance";
constexpr std::string_view kUnclassified = "unclassified";
}  // namespace msg

Error unavailable_analysis(std::string_view text) { return Error::message(std::string(text)); }

// Which pixels the render evidence covers.
std::string_view scope_label(bool id_layers, bool masked) {
  if (id_layers) return masked ? "id_layer_masked" : "id_layer";
  return masked ? "masked" : "whole_frame_unmasked";
}

// The "class" text of a carried record, when it has one.
template <class Tag>
std::optional<std::string> class_of(const std::optional<report::Carried<Tag>>& record) {
  if (!record) return std::nullopt;
  const json::Value* c = record->value.find("class");
  if (c == nullptr || !c->is_string()) return std::nullopt;
  return c->as_string();
}

uint32_t side_width(const SideImage& s) {
  return std::visit([](const auto& img) { return img.width; }, s);
}
uint32_t side_height(const SideImage& s) {
  return std::visit([](const auto& img) { return img.height; }, s);
}

}  // namespace

Status apply_quality(report::Entry& entry, std::span<const float>, uint32_t, uint32_t, const Compared& images,
                     const fs::path&, const config::RunConfig& config) {
  // The analyses measure on the baseline's frame.
  const uint32_t width = side_width(images.baseline);
  const uint32_t height = side_height(images.baseline);

  // Spatial evidence and its gallery.
  if (config.spatial) {
    auto mask = regions::effective_mask(entry.name, width, height, config);
    if (!mask) return fail(mask.error());
    return fail(unavailable_analysis(unavailable::kSpatial));
  }

  // Required effects whose pattern names this pair.
  for (const auto& effect : config.required_effect) {
    auto glob = config::compile_glob(effect.glob);
    if (!glob) return fail(glob.error());
    if (glob->matches(entry.name)) return fail(unavailable_analysis(unavailable::kEffects));
  }

  // Render evidence, built for every measured pair.
  auto mask = regions::effective_mask(entry.name, width, height, config);
  if (!mask) return fail(mask.error());
  const bool masked = *mask && std::any_of((*mask)->begin(), (*mask)->end(), [](uint8_t m) { return m != 0; });
  // ID layers come from the capture layers or from an object-ID sidecar.
  const bool id_layers = config.id_layers.has_value() || !entry.object_attribution.empty();
  const std::string_view scope = scope_label(id_layers, masked);
  if (config.render_evidence.require_scope && scope == "whole_frame_unmasked")
    return fail(Error::invalid_configuration(std::string(msg::kRequireScope)));

  std::string cls(msg::kUnclassified);
  if (auto c = class_of(entry.spatial))
    cls = *c;
  else if (auto d = class_of(entry.diagnostics))
    cls = *d;

  if (id_layers) return fail(unavailable_analysis(unavailable::kFieldAttribution));
  if (config.render_evidence.export_maps) return fail(unavailable_analysis(unavailable::kErrorMaps));
  if (!config.render_evidence.noise_from.empty()) {
    if (entry.hdr) return fail(Error::invalid_configuration(std::string(msg::kHdrNoise)));
    return fail(unavailable_analysis(unavailable::kRepeatNoise));
  }

  json::Value record = json::Value::object();
  record.insert("class", json::Value(cls));
  record.insert("scope", json::Value(std::string(scope)));
  record.insert("per_id", json::Value(json::Array{}));
  record.insert("ids_measured", json::Value(0));
  record.insert("provenance", json::Value(json::Array{}));
  record.insert("maps", json::Value());
  record.insert("noise", json::Value());
  entry.field_evidence = report::Carried<report::tag::FieldEvidence>(std::move(record));
  return {};
}

}  // namespace quorvex::run

// The per-pair quality analyses, in their fixed order: spatial evidence with
// its region gallery, required effects, and the render evidence of the pair
// (per-ID attribution, exported error maps, the repeat-capture noise floor).
//
// The analyses themselves belong to other parts of the system. An analysis
// that the configuration asks for but that this build does not contain ends
// the pair with an error naming it; nothing is skipped silently.
#include <algorithm>

#include <fmt/format.h>

#include "arms/validate.hpp"
#include "config/glob.hpp"
#include "evidence_quality/evidence_quality.hpp"
#include "evidence_quality/effect.hpp"
#include "evidence_quality/field.hpp"
#include "evidence_quality/gallery.hpp"
#include "evidence_quality/maps.hpp"
#include "evidence_quality/repeat_noise.hpp"
#include "evidence_quality/spatial.hpp"
#include "hdr.hpp"
#include "json.hpp"
#include "object_ids.hpp"
#include "regions/regions_mask.hpp"
#include "run/run.hpp"
#include "run/support.hpp"

namespace fs = std::filesystem;

namespace quorvex::run {
namespace {

namespace msg {
constexpr std::string_view kRequireScope = "render evidence requires scope: supply an ID layer, mask or generic instance dump";
constexpr std::string_view kHdrNoise = "repeat noise currently requires SDR captures; HDR noise must retain native radiance";
constexpr std::string_view kUnclassified = "unclassified";
}  // namespace msg

// Tile edge of the noise floor when the run has no spatial section.
constexpr uint32_t kDefaultNoiseTile = 32;

using IdLayerPair = std::pair<evidence_quality::field::IdLayer, evidence_quality::field::IdLayer>;

// The pair's ID buffers: those of the capture layers; else the first object-ID
// sidecar's copied image, its candidate IDs used for both arms; else none.
Result<std::optional<IdLayerPair>> pair_id_layers(const report::Entry& entry, const fs::path& out,
                                                  const config::RunConfig& config) {
  if (config.id_layers) return std::optional<IdLayerPair>(*config.id_layers);
  if (entry.object_attribution.empty()) return std::optional<IdLayerPair>();
  const object_ids::Attribution* sidecar = &entry.object_attribution.front();
  auto img = evidence_quality::image(out / sidecar->image_path);
  if (!img) return fail(img.error());
  auto ids = evidence_quality::field::ids(*img);
  if (!ids) return fail(ids.error());
  evidence_quality::field::IdLayer layer;
  layer.ids = std::move(*ids);
  layer.provenance = fmt::format("candidate {} ID buffer, sha256 {}; candidate footprint used on both arms",
                                 sidecar->kind, sidecar->image_sha256);
  return std::optional<IdLayerPair>(IdLayerPair(layer, layer));
}

// Which pixels the render evidence covers.
std::string_view scope_label(bool id_layers, bool masked) {
  if (id_layers) return masked ? "id_layer_masked" : "id_layer";
  return masked ? "masked" : "whole_frame_unmasked";
}

// The change class text of a record that holds one.
template <class Record>
std::optional<std::string> class_of(const std::optional<Record>& record) {
  if (!record) return std::nullopt;
  return std::string(diagnostics::kChangeClassNames[size_t(record->change_class)]);
}

// A side as the analyses see it: 8-bit RGBA, an HDR side tone-mapped.
image::RgbaImage display_of(const SideImage& side, const config::RunConfig& config) {
  if (const auto* rgba = std::get_if<image::RgbaImage>(&side)) return *rgba;
  const image::RgbImage rgb = hdr::display_image(std::get<hdr::HdrImage>(side), config.hdr.tonemapper);
  image::RgbaImage out(rgb.width, rgb.height);
  for (size_t i = 0; i < rgb.pixels(); ++i) {
    std::copy_n(&rgb.data[i * 3], 3, &out.data[i * 4]);
    out.data[i * 4 + 3] = 255;
  }
  return out;
}

// The class named by a text, or none.
std::optional<diagnostics::ChangeClass> change_class(std::string_view text) {
  for (size_t i = 0; i < std::size(diagnostics::kChangeClassNames); ++i)
    if (diagnostics::kChangeClassNames[i] == text) return diagnostics::ChangeClass(i);
  return std::nullopt;
}

// Spatial evidence and its gallery of one pair; the entry's `spatial` and
// `gallery` are set only when both succeed. Returns the record.
Result<evidence_quality::spatial::SpatialReport> apply_spatial(report::Entry& entry, std::span<const float> flip, const image::RgbaImage& base,
                     const image::RgbaImage& cand, const Compared& images, const fs::path& out,
                     const config::RunConfig& config) {
  namespace sp = evidence_quality::spatial;
  const sp::Policy& policy = *config.spatial;
  auto mask = regions::effective_mask(entry.name, base.width, base.height, config);
  if (!mask) return fail(mask.error());
  const fs::path base_dir = config.config_dir.value_or(fs::path("."));
  std::optional<PixelMask> bg_base, bg_cand;
  if (policy.background) {
    auto b = sp::background(*policy.background, base, images.baseline_path, base_dir);
    if (!b) return fail(b.error());
    auto c = sp::background(*policy.background, cand, images.capture_path, base_dir);
    if (!c) return fail(c.error());
    bg_base = std::move(*b);
    bg_cand = std::move(*c);
  }
  sp::BackgroundMasks backgrounds;
  if (bg_base) backgrounds.emplace(std::span<const uint8_t>(*bg_base), std::span<const uint8_t>(*bg_cand));
  diagnostics::ChangeClass hint = diagnostics::ChangeClass::LocalStructure;
  if (entry.diagnostics) hint = entry.diagnostics->change_class;
  auto spatial = sp::analyze(base, cand, flip, view(*mask), backgrounds, policy, images.settings, hint);
  if (!spatial) return fail(spatial.error());
  const std::string_view cls = diagnostics::kChangeClassNames[size_t(spatial->change_class)];

  if (policy.decide && !config.identity) {
    const bool region_failed = std::any_of(entry.regions.begin(), entry.regions.end(), [](const auto& r) {
      return r.status == report::Status::Fail;
    });
    const bool quiet = spatial->change_class == diagnostics::ChangeClass::TextureNoiseOnly ||
                       spatial->change_class == diagnostics::ChangeClass::Identical;
    entry.status = quiet && !region_failed ? report::Status::Pass : report::Status::Fail;
  }
  if (entry.diagnostics) {
    entry.diagnostics->change_class = spatial->change_class;
    entry.diagnostics->description =
        fmt::format("{} under {}; {} systematic regions", cls, policy.version, spatial->regions.size());
  }

  auto gallery = evidence_quality::gallery::generate(entry.name, base, cand, flip, view(*mask), entry.hotspots,
                                                     *spatial, out);
  if (!gallery) return fail(gallery.error());
  entry.gallery = std::move(*gallery);
  entry.spatial = *spatial;
  return std::move(*spatial);
}

uint32_t side_width(const SideImage& s) {
  return std::visit([](const auto& img) { return img.width; }, s);
}
uint32_t side_height(const SideImage& s) {
  return std::visit([](const auto& img) { return img.height; }, s);
}

// The pair judged against the noise floor of its repeat captures. When the
// spatial evidence decides the verdict, the decision settles the status and
// the class of the spatial and diagnostics records. Noise may turn back a
// fail of the FLIP metric alone (`metric_fail`), never one that an earlier
// step set (regions, hotspots, required effects, the spatial decision).
Result<evidence_quality::repeat_noise::Decision> decide_noise(
    report::Entry& entry, const std::optional<PixelMask>& mask, const Compared& images,
    const config::RunConfig& config, const std::pair<image::RgbaImage, image::RgbaImage>& displays,
    bool metric_fail) {
  namespace rn = evidence_quality::repeat_noise;
  auto repeats = rn::paths(config.render_evidence.noise_from, entry.name);
  if (!repeats) return fail(repeats.error());
  for (const fs::path& repeat : *repeats)
    if (auto ok = arms::enforce(images.baseline_path, repeat, config); !ok) return fail(ok.error());
  const uint32_t tile = config.spatial ? config.spatial->tile_size : kDefaultNoiseTile;
  auto floor = rn::build(*repeats, tile, view(mask));
  if (!floor) return fail(floor.error());
  auto decision = rn::decide(displays.first, displays.second, *floor, view(mask));
  if (!decision) return fail(decision.error());
  if (config.spatial && config.spatial->decide && !config.identity) {
    if (decision->class_ == rn::kSystematicShift) {
      entry.status = report::Status::Fail;
    } else {
      const bool hotspot = config.hotspot_fail && entry.metrics && entry.metrics->max >= *config.hotspot_fail;
      const bool effect_failed = std::any_of(entry.required_effects.begin(), entry.required_effects.end(),
                                             [](const auto& r) { return !r.failures.empty(); });
      const bool region_failed = std::any_of(entry.regions.begin(), entry.regions.end(), [](const auto& r) {
        return r.status == report::Status::Fail;
      });
      const bool held = entry.status == report::Status::Fail && !metric_fail;
      entry.status =
          held || hotspot || effect_failed || region_failed ? report::Status::Fail : report::Status::Pass;
    }
    if (auto cls = change_class(decision->class_)) {
      if (entry.spatial) entry.spatial->change_class = *cls;
      if (entry.diagnostics) entry.diagnostics->change_class = *cls;
    }
  }
  return decision;
}

using DisplayPair = std::pair<image::RgbaImage, image::RgbaImage>;

// The display images of both sides, made at their first use and kept for
// the later analyses of the pair.
class LazyDisplays {
 public:
  LazyDisplays(const Compared& images, const config::RunConfig& config) : images_(images), config_(config) {}
  const DisplayPair& get() {
    if (!displays_) displays_.emplace(display_of(images_.baseline, config_), display_of(images_.capture, config_));
    return *displays_;
  }

 private:
  const Compared& images_;
  const config::RunConfig& config_;
  std::optional<DisplayPair> displays_;
};

// Required effects whose pattern names this pair, in declaration order. A
// failed effect fails the pair and takes the verdict from the metric alone
// (`metric_fail` is cleared).
Status apply_required_effects(report::Entry& entry, std::span<const float> flip, const Compared& images,
                              const config::RunConfig& config, LazyDisplays& displays, bool& metric_fail) {
  namespace ef = evidence_quality::effect;
  const fs::path default_base = config.config_dir.value_or(fs::path("."));
  for (const auto& effect : config.required_effect) {
    auto glob = config::compile_glob(effect.glob);
    if (!glob) return fail(glob.error());
    if (!glob->matches(entry.name)) continue;
    const auto dir = config.effect_dirs.find(effect.name);
    const fs::path& base_dir = dir != config.effect_dirs.end() ? dir->second : default_base;
    const auto& [base, cand] = displays.get();
    auto bsel = ef::select(effect.selection, images.baseline_path, base_dir, base.width, base.height);
    if (!bsel) return fail(bsel.error());
    auto csel = ef::select(effect.selection, images.capture_path, base_dir, cand.width, cand.height);
    if (!csel) return fail(csel.error());
    auto result = ef::measure(effect, *bsel, *csel, base, cand, flip);
    if (!result) return fail(result.error());
    if (!result->failures.empty()) {
      entry.status = report::Status::Fail;
      metric_fail = false;
    }
    entry.required_effects.push_back(std::move(*result));
  }
  return {};
}

// The render evidence attributed to the IDs of both sides' ID layers, with
// the crops of the attributed IDs. The luminance shift per pixel is measured
// only when both display images have the same size.
Status attribute_ids(evidence_quality::field::Report& record, const IdLayerPair& id_layers, const DisplayPair& displays,
                     std::span<const float> flip, const std::optional<PixelMask>& mask, const fs::path& out,
                     const std::string& name, const config::RunConfig& config) {
  namespace field = evidence_quality::field;
  namespace sp = evidence_quality::spatial;
  const auto& [base_ids, cand_ids] = id_layers;
  const auto& [base, cand] = displays;
  std::vector<double> shift;
  if (cand.width == base.width && cand.height == base.height) {
    const std::vector<sp::Triple> lb = sp::rgb(base);
    const std::vector<sp::Triple> lc = sp::rgb(cand);
    shift.resize(lb.size());
    for (size_t i = 0; i < lb.size(); ++i) shift[i] = sp::luminance(lc[i]) - sp::luminance(lb[i]);
  }
  auto attributed = field::attribute(base_ids, cand_ids, base.width, base.height, shift,
                                     config.render_evidence.threshold, view(mask), field::kLuminanceUnit,
                                     config.render_evidence.top);
  if (!attributed) return fail(attributed.error());
  record.per_id = std::move(attributed->per_id);
  record.ids_measured = attributed->ids_measured;
  record.provenance = {base_ids.provenance, cand_ids.provenance};
  return field::crops(record.per_id, base, cand, flip, out, name);
}

// The exported error maps of the pair and the report-relative path of their
// index.
Result<std::string> export_maps(std::span<const float> flip, uint32_t flip_width, uint32_t flip_height,
                                const std::optional<PixelMask>& mask,
                                const std::optional<evidence_quality::spatial::SpatialReport>& spatial,
                                const fs::path& out, const std::string& name) {
  namespace maps = evidence_quality::maps;
  auto collected = maps::collect(flip, flip_width, flip_height, view(mask), spatial ? &*spatial : nullptr);
  if (!collected) return fail(collected.error());
  return maps::write(*collected, out, name);
}

}  // namespace

Status apply_quality(report::Entry& entry, std::span<const float> flip, uint32_t flip_width, uint32_t flip_height,
                     const Compared& images, const fs::path& out, const config::RunConfig& config,
                     bool metric_fail) {
  // The analyses measure on the baseline's frame.
  const uint32_t width = side_width(images.baseline);
  const uint32_t height = side_height(images.baseline);

  // Spatial evidence and its gallery.
  std::optional<evidence_quality::spatial::SpatialReport> spatial;
  if (config.spatial) {
    const image::RgbaImage base = display_of(images.baseline, config);
    const image::RgbaImage cand = display_of(images.capture, config);
    auto record = apply_spatial(entry, flip, base, cand, images, out, config);
    if (!record) return fail(record.error());
    spatial = std::move(*record);
    // A deciding spatial evidence owns the verdict from here on.
    if (config.spatial->decide && !config.identity) metric_fail = false;
  }

  LazyDisplays displays(images, config);
  if (auto e = apply_required_effects(entry, flip, images, config, displays, metric_fail); !e) return fail(e.error());

  // Render evidence, built for every measured pair.
  auto mask = regions::effective_mask(entry.name, width, height, config);
  if (!mask) return fail(mask.error());
  const bool masked = *mask && std::any_of((*mask)->begin(), (*mask)->end(), [](uint8_t m) { return m != 0; });
  // ID layers come from the capture layers or from an object-ID sidecar.
  auto id_layers = pair_id_layers(entry, out, config);
  if (!id_layers) return fail(id_layers.error());
  const std::string_view scope = scope_label(id_layers->has_value(), masked);
  if (config.render_evidence.require_scope && scope == "whole_frame_unmasked")
    return fail(Error::invalid_configuration(std::string(msg::kRequireScope)));

  evidence_quality::field::Report record;
  record.class_ = std::string(msg::kUnclassified);
  if (auto c = class_of(entry.spatial))
    record.class_ = *c;
  else if (auto d = class_of(entry.diagnostics))
    record.class_ = *d;
  record.scope = std::string(scope);
  if (*id_layers) {
    if (auto a = attribute_ids(record, **id_layers, displays.get(), flip, *mask, out, entry.name, config); !a)
      return fail(a.error());
  }
  if (config.render_evidence.export_maps) {
    auto index = export_maps(flip, flip_width, flip_height, *mask, spatial, out, entry.name);
    if (!index) return fail(index.error());
    record.maps = std::move(*index);
  }
  if (!config.render_evidence.noise_from.empty()) {
    if (entry.hdr) return fail(Error::invalid_configuration(std::string(msg::kHdrNoise)));
    auto decision = decide_noise(entry, *mask, images, config, displays.get(), metric_fail);
    if (!decision) return fail(decision.error());
    record.class_ = decision->class_;
    record.noise = std::move(*decision);
  }
  entry.field_evidence = std::move(record);
  return {};
}

}  // namespace quorvex::run

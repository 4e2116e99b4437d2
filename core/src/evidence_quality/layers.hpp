#pragma once
// Capture layers: the sidecar manifest of a capture and its layer images,
// loaded under byte and decoder budgets and bound to the exact capture file;
// per-pixel selections over a layer, the comparison scope of a pair, the
// copies written with the report and the result record an entry carries.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "config/codecs.hpp"
#include "error.hpp"
#include "evidence_quality/field_settings.hpp"
#include "evidence_quality/layers_settings.hpp"
#include "evidence_quality/records.hpp"
#include "image/image.hpp"
#include "json.hpp"

namespace quorvex::evidence_quality::layers {

inline constexpr std::string_view kManifestSchema = "quorvex-capture-layers.v1";
inline constexpr uint64_t kManifestByteLimit = 1'048'576;
inline constexpr uint64_t kLayerByteLimit = 134'217'728;
inline constexpr size_t kMaxLayers = 64;
inline constexpr uint64_t kTotalLimit = 536'870'912;
inline constexpr std::string_view kManifestProvenance = "real id buffer / source-bound capture layers";
inline constexpr std::string_view kDerivedLayer = "derived_instances";

enum class Kind { id, depth, mask, scalar, colour };
inline constexpr std::string_view kKindNames[] = {"id", "depth", "mask", "scalar", "colour"};
constexpr std::span<const std::string_view> enum_names(Kind) { return kKindNames; }

enum class ColourSpace { linear, srgb };
inline constexpr std::string_view kColourSpaceNames[] = {"linear", "srgb"};
constexpr std::span<const std::string_view> enum_names(ColourSpace) { return kColourSpaceNames; }

// Object ID to label text; in JSON an object keyed by the decimal ID.
using Labels = std::map<uint32_t, std::string>;

struct LabelsCodec {
  static json::JsonStatus read(json::Reader& r, Labels& out);
  static void write(json::Writer& w, const Labels& v);
  static json::Value to_value(const Labels& v);
};

struct Layer {
  std::string name;
  std::string image;
  Kind kind = Kind::id;
  std::optional<std::string> sha256;
  double scale = 1.0;
  ColourSpace colour_space = ColourSpace::linear;
  bool additive = false;
  bool operator==(const Layer&) const = default;
};

template <class V>
void describe(V& v, Layer& l) {
  using json::opt::defaulted;
  v.name("Layer");
  v.field("name", l.name);
  v.field("image", l.image);
  v.field("kind", l.kind);
  v.field("sha256", l.sha256, defaulted);
  v.field("scale", l.scale, defaulted);
  v.field("colour_space", l.colour_space, defaulted);
  v.field("additive", l.additive, defaulted);
}

struct Manifest {
  Labels labels;
  std::string schema;
  std::string image_sha256;
  std::array<uint32_t, 2> dimensions{};
  std::vector<Layer> layers;
  bool operator==(const Manifest&) const = default;
};

template <class V>
void describe(V& v, Manifest& m) {
  v.name("Manifest");
  v.template field_with<LabelsCodec>("labels", m.labels, json::opt::defaulted);
  v.field("schema", m.schema);
  v.field("image_sha256", m.image_sha256);
  v.field("dimensions", m.dimensions);
  v.field("layers", m.layers);
}

// The manifest document: one object, whitespace only after it.
json::JsonResult<Manifest> parse_manifest(std::string_view bytes);

// One side's loaded layers, in memory only.
struct Loaded {
  std::string manifest_bytes;
  Manifest manifest;
  Witness witness;
  Labels labels;
  std::map<std::string, std::vector<uint8_t>> retained;  // file bytes by layer name (and "dump")
  std::map<std::string, image::Image> images;            // decoded layers by name, as decoded
};

// Loads the layers of one capture. `compared`, when given, is the image the
// comparison decoded from `capture`; the file must still decode to it.
Result<Loaded> load_inner(const std::filesystem::path& capture, const Policy& policy, uint32_t width,
                          uint32_t height, const image::Image* compared);

// The first layer of that name and its decoded image, borrowed from `loaded`.
Result<std::pair<const Layer*, const image::Image*>> definition(const Loaded& loaded, std::string_view name);

// One boolean per pixel: the scope's predicate over the scope's layer.
Result<std::vector<bool>> selection(const Loaded& loaded, const LayerScope& scope);

// The per-pixel samples of a standalone scalar layer image of the given size.
Result<std::vector<double>> scalar(const std::filesystem::path& path, uint32_t width, uint32_t height);

struct Scope {
  std::vector<bool> mask;
  uint64_t baseline_pixels = 0;
  uint64_t candidate_pixels = 0;
};

// The combined comparison scope of a pair; refuses an empty scope.
Result<Scope> scope_pair(const Loaded& baseline, const Loaded& candidate, const Policy& policy);

// Copies the side's manifest, dump and layer files under
// "images/{key}.d/layers" of `out` and records them in its witness.
Status bundle(Loaded& loaded, const std::filesystem::path& out, std::string_view key, std::string_view side);

// Linear RGB per pixel: float RGB of the image (integers divided by their
// maximum, grey replicated, alpha dropped), sRGB-decoded when `srgb`, times `scale`.
using ColourSamples = std::vector<std::array<double, 3>>;
Result<ColourSamples> colour(const image::Image& img, bool srgb, double scale);

// One per-pixel change summarised over the scope, with its projection onto
// the final change.
ComponentDelta summarize(std::string name, const ColourSamples& change, const ColourSamples& final_change,
                         const std::vector<bool>& mask);

// The change of the captures split into the changes of the additive colour
// layers and a residual; none when neither side declares an additive layer.
Result<std::optional<Attribution>> decompose(const Loaded& baseline, const Loaded& candidate,
                                             const image::Image& baseline_capture,
                                             const image::Image& candidate_capture, const std::vector<bool>& mask);

// The result record of a pair; the additive-colour attribution only when
// the policy asks for it.
Result<LayerResult> evidence(const Loaded& baseline, const Loaded& candidate, const Policy& policy,
                             const Scope& scope, const image::Image& baseline_capture,
                             const image::Image& candidate_capture);

// The first `id` layer of a side as object IDs, or none when it has none.
Result<std::optional<field::IdLayer>> id_layer(const Loaded& loaded);

}  // namespace quorvex::evidence_quality::layers

template <>
struct quorvex::json::Codec<quorvex::evidence_quality::layers::Kind>
    : quorvex::config::UnitEnumCodec<quorvex::evidence_quality::layers::Kind> {};
template <>
struct quorvex::json::Codec<quorvex::evidence_quality::layers::ColourSpace>
    : quorvex::config::UnitEnumCodec<quorvex::evidence_quality::layers::ColourSpace> {};

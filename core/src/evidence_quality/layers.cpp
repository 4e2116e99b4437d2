/*
 * Loads the layer data that accompanies a capture and turns it into pixel scopes, bundled copies
 * and colour attribution. load_inner reads either a JSON sidecar manifest with its layer images
 * or, when no sidecar is reachable and a dump is configured, a dump rasterized into one derived ID
 * layer. Either path fills a Loaded with the manifest, decoded images, retained raw bytes and a
 * witness of hashes. selection and scope_pair build pixel masks, bundle copies retained files and
 * records their paths, and decompose splits the colour change into additive components and a
 * residual.
 */
#include "evidence_quality/layers.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "config/glob.hpp"
#include "evidence_quality/evidence_quality.hpp"
#include "evidence_quality/dump.hpp"
#include "evidence_quality/field.hpp"
#include "image/codec.hpp"
#include "localized.hpp"
#include "paths.hpp"
#include "root_policy/io.hpp"

namespace fs = std::filesystem;

namespace quorvex::evidence_quality::layers {
namespace {

namespace msg {
constexpr const char* kChanged = "capture-layer final image changed after comparison decode";
constexpr const char* kMismatch = "capture-layer manifest schema/dimensions/image identity mismatch";
constexpr const char* kBadLayer = "invalid/duplicate capture layer";
constexpr const char* kHash = "capture layer content hash differs";
constexpr const char* kLayerDimensions = "capture layer dimensions differ";
constexpr const char* kTotal = "capture layers exceed total allocation limit";
constexpr const char* kMissing = "layer {} missing";
constexpr const char* kSamplesMissing = "layer samples missing";
constexpr const char* kIncompatible = "predicate incompatible with layer kind";
constexpr const char* kSelectionLayout = "scalar layer requires L8/L16 or float R channel";
constexpr const char* kSelectionNonfinite = "nonfinite scalar layer";
constexpr const char* kScalarDimensions = "layer dimensions differ";
constexpr const char* kScalarLayout = "scalar layer requires L8, L16 or floating R channel";
constexpr const char* kScalarNonfinite = "nonfinite layer sample";
constexpr const char* kEmptyScope = "layer comparison scope is empty";
constexpr const char* kRetained = "missing retained layer";
constexpr const char* kScaledIds = "ID attribution requires unscaled integer IDs";
constexpr const char* kNonfiniteColour = "nonfinite colour layer";
constexpr const char* kComponent = "additive component absent or incompatible on one side";
constexpr const char* kDumpProvenance = "derived from dump; lower confidence than real id buffer; dump sha256 {}";
}  // namespace msg

Error invalid(std::string m) { return Error::invalid_configuration(std::move(m)); }

// A view of the same bytes without a copy; the span's storage must outlive it.
std::string_view as_text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// An unsigned 32-bit decimal without sign, spaces or leading zeros.
std::optional<uint32_t> decimal_id(std::string_view s) {
  // Accepts "0" but rejects "07". The bound is checked after every digit, so v never exceeds
  // 4294967295 * 10 + 9 and cannot overflow; "4294967296" fails on its last digit.
  if (s.empty() || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return uint32_t(v);
}

// Any decoded image as float RGBA: integer samples divided by their maximum,
// grey replicated, a missing alpha 1.
std::vector<float> rgba32f(const image::Image& img) {
  // Up to two channels counts as grey: the first sample fills R, G and B, and with alpha the last
  // channel supplies A.
  const uint32_t ch = image::channel_count(img.color);
  const bool grey = ch <= 2, alpha = image::has_alpha(img.color);
  std::vector<float> out(img.pixels() * 4);
  auto fill = [&](auto&& sample) {
    for (size_t i = 0; i < img.pixels(); ++i) {
      const size_t s = i * ch;
      for (uint32_t k = 0; k < 3; ++k) out[i * 4 + k] = sample(s + (grey ? 0 : k));
      out[i * 4 + 3] = alpha ? sample(s + ch - 1) : 1.0f;
    }
  };
  // One-byte samples divide by 255 and two-byte samples by 65535, so 16-bit 32768 becomes about
  // 0.500008. Any other width is read as float and kept unscaled.
  switch (image::bytes_per_sample(img.color)) {
    case 1: {
      const auto& v = img.as<uint8_t>();
      fill([&](size_t i) { return float(v[i]) / 255.0f; });
      break;
    }
    case 2: {
      const auto& v = img.as<uint16_t>();
      fill([&](size_t i) { return float(v[i]) / 65535.0f; });
      break;
    }
    default: {
      const auto& v = img.as<float>();
      fill([&](size_t i) { return v[i]; });
      break;
    }
  }
  return out;
}

// Equal size and samples; two NaN samples at one place count as equal.
bool same_image(const image::Image& decoded, const image::Image& compared) {
  if (decoded.width != compared.width || decoded.height != compared.height) return false;
  // An Rgba8 compared image is matched byte for byte against the decoded one converted to Rgba8.
  // Other layouts compare as float RGBA, where +0 and -0 also count as equal.
  if (compared.color == image::ColorType::Rgba8) return rgba8(decoded).data == rgba8(compared).data;
  const auto a = rgba32f(decoded), b = rgba32f(compared);
  for (size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
  return true;
}

// Clamps at UINT64_MAX so a running byte total cannot wrap back under a limit.
uint64_t saturating_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// One 64-bit sample per pixel of a grey 8/16-bit image, or the red channel of
// a float RGB(A) image; none for any other layout.
std::optional<std::vector<double>> samples_of(const image::Image& img) {
  // Integer samples keep their raw value, so L8 200 gives 200.0, unlike rgba32f. Float layouts
  // take channel 0 at a stride of the channel count.
  std::vector<double> out(img.pixels());
  switch (img.color) {
    case image::ColorType::L8: {
      const auto& s = img.as<uint8_t>();
      for (size_t i = 0; i < out.size(); ++i) out[i] = s[i];
      return out;
    }
    case image::ColorType::L16: {
      const auto& s = img.as<uint16_t>();
      for (size_t i = 0; i < out.size(); ++i) out[i] = s[i];
      return out;
    }
    case image::ColorType::Rgb32F:
    case image::ColorType::Rgba32F: {
      const auto& s = img.as<float>();
      const size_t c = image::channel_count(img.color);
      for (size_t i = 0; i < out.size(); ++i) out[i] = s[i * c];
      return out;
    }
    default: return std::nullopt;
  }
}

bool all_finite(const std::vector<double>& v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

// Zero, negatives and NaN give 0 and values at or above UINT32_MAX saturate. The rest truncate
// toward zero, so 7.9 gives 7.
uint32_t truncate_id(double s) {
  if (!(s > 0)) return 0;
  if (s >= 4294967295.0) return UINT32_MAX;
  return uint32_t(s);
}

// Builds a one-layer manifest around an ID image rasterized from the dump at the capture's size.
// The witness records both the PNG and the dump hash. Both byte sequences are retained so bundle
// can copy them, while the rasterized ids image is stored directly rather than decoded back from
// the PNG.
Result<Loaded> load_dump(const fs::path& dir, const std::string& dump_name, std::span<const uint8_t> capture,
                         uint32_t width, uint32_t height) {
  auto path = evidence_quality::relative(dir, dump_name);
  if (!path) return fail(path.error());
  auto bytes = evidence_quality::read(*path, dump::kByteBudget);
  if (!bytes) return fail(bytes.error());
  auto raster = dump::rasterize(*bytes, width, height);
  if (!raster) return fail(raster.error());
  auto png = image::encode_png(raster->ids);
  if (!png) return fail(Error::write_image_failed(dir / "derived-id.png", std::move(png.error())));

  Loaded out;
  const std::string png_sha = localized::digest(*png);
  const std::string dump_sha = localized::digest(*bytes);
  out.manifest.schema = std::string(kManifestSchema);
  out.manifest.image_sha256 = localized::digest(capture);
  out.manifest.dimensions = {width, height};
  Layer layer;
  layer.name = std::string(kDerivedLayer);
  layer.image = "derived-id.png";
  layer.kind = Kind::id;
  layer.sha256 = png_sha;
  out.manifest.layers.push_back(std::move(layer));
  // The manifest bytes are the compact serialisation of this synthesized manifest, so the witness
  // hash covers exactly this text.
  out.manifest_bytes = json::to_compact(out.manifest);
  out.witness.provenance = fmt::format(fmt::runtime(msg::kDumpProvenance), dump_sha);
  out.witness.manifest_sha256 = localized::digest(out.manifest_bytes);
  out.witness.layers[std::string(kDerivedLayer)] = png_sha;
  out.witness.layers["dump"] = dump_sha;
  out.labels = std::move(raster->labels);
  out.retained[std::string(kDerivedLayer)] = std::move(*png);
  out.retained["dump"] = std::move(*bytes);
  out.images.emplace(std::string(kDerivedLayer), std::move(raster->ids));
  return out;
}

Result<Loaded> load_manifest(const fs::path& dir, const std::string& sidecar, std::span<const uint8_t> capture,
                             uint32_t width, uint32_t height) {
  auto path = evidence_quality::relative(dir, sidecar);
  if (!path) return fail(path.error());
  auto bytes = evidence_quality::read(*path, kManifestByteLimit);
  if (!bytes) return fail(bytes.error());
  auto manifest = parse_manifest(as_text(*bytes));
  if (!manifest) return fail(Error::report_json(manifest.error().to_string()));
  const std::array<uint32_t, 2> dims{width, height};
  // Rejects a sidecar that names another image by schema, size, layer count or capture digest.
  if (manifest->schema != kManifestSchema || manifest->dimensions != dims || manifest->layers.size() > kMaxLayers ||
      manifest->image_sha256 != localized::digest(capture))
    return fail(invalid(msg::kMismatch));

  Loaded out;
  out.witness.provenance = std::string(kManifestProvenance);
  // The total starts with the capture and manifest sizes. Each layer adds its file size and
  // decoded size, and loading fails as soon as the total passes kTotalLimit.
  uint64_t total = saturating_add(capture.size(), bytes->size());
  for (const Layer& layer : manifest->layers) {
    // Uniqueness is checked against images, which holds only the earlier layers. Scale must be
    // finite and positive, and only colour layers may be additive.
    if (layer.name.empty() || out.images.contains(layer.name) || !std::isfinite(layer.scale) || !(layer.scale > 0) ||
        (layer.additive && layer.kind != Kind::colour))
      return fail(invalid(msg::kBadLayer));
    auto file = evidence_quality::relative(dir, layer.image);
    if (!file) return fail(file.error());
    auto data = evidence_quality::read(*file, kLayerByteLimit);
    if (!data) return fail(data.error());
    std::string sha = localized::digest(*data);
    // A stated hash must match the file; a layer without one is accepted on decoding alone.
    if (layer.sha256 && *layer.sha256 != sha) return fail(invalid(msg::kHash));
    const image::Limits limits{kMaxSide, kMaxSide, kMaxDecoderAlloc};
    auto img = image::decode(*data, limits);
    if (!img) return fail(Error::decode_failed(*file, std::move(img.error())));
    if (img->width != width || img->height != height) return fail(invalid(msg::kLayerDimensions));
    total = saturating_add(total, data->size());
    total = saturating_add(total, img->bytes().size());
    if (total > kTotalLimit) return fail(invalid(msg::kTotal));
    out.witness.layers[layer.name] = std::move(sha);
    out.retained[layer.name] = std::move(*data);
    out.images.emplace(layer.name, std::move(*img));
  }
  // The manifest text is kept verbatim, so the bundled copy hashes to the witness digest.
  out.manifest_bytes.assign(as_text(*bytes));
  out.witness.manifest_sha256 = localized::digest(*bytes);
  out.labels = manifest->labels;
  out.manifest = std::move(*manifest);
  return out;
}

// The extension of a layer's image path kept for its copy: ASCII letters and
// digits only, else "bin".
std::string copy_extension(const std::string& image) {
  // "a/b.PNG" gives "PNG" and "x.tar.gz" gives "gz". ".hidden", "x." and "x.p-g" all give "bin".
  const fs::path p(image);
  const std::string file = p.filename().string();
  const size_t dot = file.rfind('.');
  if (dot == std::string::npos || dot == 0) return "bin";
  const std::string ext = file.substr(dot + 1);
  const bool plain = !ext.empty() && std::all_of(ext.begin(), ext.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  return plain ? ext : "bin";
}

// Outside the case below, the underlying OS detail is dropped and a generic io_error is reported
// under context.
Status write_file(const fs::path& path, std::span<const uint8_t> bytes, const char* context) {
  if (auto w = root_policy::io::write_output(path, bytes); !w) {
    // A planted link is named as such; any other failure keeps its plain form.
    if (w.error().kind() == std::errc::permission_denied && w.error().os_error() == 0)
      return fail(Error::io(context, w.error().message()));
    return fail(Error::io(context, std::make_error_code(std::errc::io_error)));
  }
  return {};
}

}  // namespace

json::JsonStatus LabelsCodec::read(json::Reader& r, Labels& out) {
  // Keys must pass decimal_id, so "07", "-1" and "4294967296" are rejected, and values must be
  // strings. A repeated key overwrites the earlier entry.
  out.clear();
  return r.read_map("a map", [&](json::MapAccess& map) -> json::JsonStatus {
    std::string key;
    for (;;) {
      auto more = map.next_key(key);
      if (!more) return json::fail(std::move(more.error()));
      // No key left: the map is complete.
      if (!*more) return {};
      auto id = decimal_id(key);
      if (!id) return json::fail(json::err::invalid_value(json::Unexpected::str(key), "a decimal u32 object ID"));
      if (auto st = map.value(); !st) return st;
      std::string name;
      if (auto st = json::Codec<std::string>::read(r, name); !st) return st;
      out.insert_or_assign(*id, std::move(name));
    }
  });
}

void LabelsCodec::write(json::Writer& w, const Labels& v) {
  w.begin_object();
  for (const auto& [k, name] : v) {
    w.key(std::to_string(k));
    w.string(name);
  }
  w.end_object();
}

json::Value LabelsCodec::to_value(const Labels& v) {
  json::Object o;
  for (const auto& [k, name] : v) o.push_back(json::Member{std::to_string(k), json::Value(name)});
  // Sorted by key text, not by number, so "10" precedes "9".
  std::sort(o.begin(), o.end(), [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  return json::Value(std::move(o));
}

json::JsonResult<Manifest> parse_manifest(std::string_view bytes) { return json::from_text<Manifest>(bytes); }

Result<Loaded> load_inner(const fs::path& capture, const Policy& policy, uint32_t width, uint32_t height,
                          const image::Image* compared) {
  // The policy is validated before any file is read.
  if (auto ok = policy.validate(); !ok) return fail(ok.error());
  auto bytes = evidence_quality::read(capture, kImageByteLimit);
  if (!bytes) return fail(bytes.error());
  // The capture is decoded again and must equal the compared image, so layers are never attached
  // to a file that changed after comparison.
  if (compared) {
    auto decoded = evidence_quality::decode(*bytes, capture.string());
    if (!decoded) return fail(decoded.error());
    if (!same_image(*decoded, *compared)) return fail(invalid(msg::kChanged));
  }
  // A bare filename resolves against the current directory. The default sidecar for shots/a.png is
  // shots/a.png.layers.json.
  const fs::path dir = capture.has_parent_path() ? capture.parent_path() : fs::path(".");
  const std::string sidecar =
      policy.manifest ? *policy.manifest : capture.filename().string() + ".layers.json";
  // The dump is used only when configured and the sidecar is missing or its status fails; an
  // existing sidecar always wins.
  if (policy.dump) {
    std::error_code ec;
    const bool reachable = fs::exists(fs::status(dir / sidecar, ec)) && !ec;
    if (!reachable) return load_dump(dir, *policy.dump, *bytes, width, height);
  }
  return load_manifest(dir, sidecar, *bytes, width, height);
}

// Needs both the first manifest entry with the name and its decoded image. The returned pointers
// borrow from loaded and stay valid only while it is unchanged.
Result<std::pair<const Layer*, const image::Image*>> definition(const Loaded& loaded, std::string_view name) {
  auto layer = std::find_if(loaded.manifest.layers.begin(), loaded.manifest.layers.end(),
                            [&](const Layer& l) { return l.name == name; });
  if (layer == loaded.manifest.layers.end())
    return fail(invalid(fmt::format(fmt::runtime(msg::kMissing), json::text::quoted(name))));
  auto img = loaded.images.find(std::string(name));
  if (img == loaded.images.end()) return fail(invalid(msg::kSamplesMissing));
  return std::pair<const Layer*, const image::Image*>(&*layer, &img->second);
}

Result<std::vector<bool>> selection(const Loaded& loaded, const LayerScope& scope) {
  const Predicate& p = scope.predicate;
  if (auto ok = p.validate(); !ok) return fail(ok.error());
  auto def = definition(loaded, scope.layer);
  if (!def) return fail(def.error());
  const auto [layer, img] = *def;
  const bool by_id = p.kind == PredicateKind::labels || p.kind == PredicateKind::ids;
  // Colour layers never select, and label or ID predicates require an ID layer.
  if (layer->kind == Kind::colour || (by_id && layer->kind != Kind::id)) return fail(invalid(msg::kIncompatible));
  auto samples = samples_of(*img);
  if (!samples) return fail(invalid(msg::kSelectionLayout));
  if (!all_finite(*samples)) return fail(invalid(msg::kSelectionNonfinite));
  std::optional<config::Glob> glob;
  if (p.kind == PredicateKind::labels) {
    auto compiled = config::compile_glob(p.pattern);
    if (!compiled) return fail(compiled.error());
    glob = std::move(*compiled);
  }
  const double k = layer->scale;
  std::vector<bool> mask(samples->size());
  // Labels look up the raw sample truncated to an ID, while the other predicates test the sample
  // times the scale: with scale 0.5, a sample of 4 gives 2 and matches ids [2]. ids needs exact
  // equality, range is inclusive, above is strict, and mask takes any nonzero value.
  for (size_t i = 0; i < mask.size(); ++i) {
    const double s = (*samples)[i];
    const double v = s * k;
    bool on = false;
    switch (p.kind) {
      case PredicateKind::labels: {
        auto name = loaded.labels.find(truncate_id(s));
        on = name != loaded.labels.end() && glob->matches(name->second);
        break;
      }
      case PredicateKind::ids:
        on = std::any_of(p.values.begin(), p.values.end(), [&](uint32_t id) { return double(id) == v; });
        break;
      case PredicateKind::range: on = p.min <= v && v <= p.max; break;
      case PredicateKind::above: on = v > p.threshold; break;
      case PredicateKind::mask: on = v != 0; break;
    }
    mask[i] = on;
  }
  return mask;
}

// Loads a standalone scalar image that must have the given size, a single-sample layout and only
// finite values.
Result<std::vector<double>> scalar(const fs::path& path, uint32_t width, uint32_t height) {
  auto img = evidence_quality::image(path);
  if (!img) return fail(img.error());
  if (img->width != width || img->height != height) return fail(invalid(msg::kScalarDimensions));
  auto samples = samples_of(*img);
  if (!samples) return fail(invalid(msg::kScalarLayout));
  if (!all_finite(*samples)) return fail(invalid(msg::kScalarNonfinite));
  return std::move(*samples);
}

Result<Scope> scope_pair(const Loaded& baseline, const Loaded& candidate, const Policy& policy) {
  Scope out;
  // Without a scope, every pixel of the baseline's manifest size is included and counted for both
  // sides.
  if (!policy.scope) {
    const uint64_t n = uint64_t(baseline.manifest.dimensions[0]) * baseline.manifest.dimensions[1];
    out.mask.assign(n, true);
    out.baseline_pixels = out.candidate_pixels = n;
    return out;
  }
  auto b = selection(baseline, *policy.scope);
  if (!b) return fail(b.error());
  auto c = selection(candidate, *policy.scope);
  if (!c) return fail(c.error());
  // Per-side counts cover each side's whole selection, before the masks are combined.
  out.baseline_pixels = uint64_t(std::count(b->begin(), b->end(), true));
  out.candidate_pixels = uint64_t(std::count(c->begin(), c->end(), true));
  // Combined over the shorter mask. An empty result, such as the intersection of disjoint
  // selections, is an error.
  const size_t n = std::min(b->size(), c->size());
  out.mask.resize(n);
  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    const bool x = (*b)[i], y = (*c)[i];
    bool in = false;
    switch (policy.scope->mode) {
      case ScopeMode::union_: in = x || y; break;
      case ScopeMode::intersection: in = x && y; break;
      case ScopeMode::baseline: in = x; break;
      case ScopeMode::candidate: in = y; break;
    }
    out.mask[i] = in;
    any |= in;
  }
  if (!any) return fail(invalid(msg::kEmptyScope));
  return out;
}

// Writes the manifest text, any retained dump and each layer under images/<dir>/layers. Layers are
// named by side and index, so layer names never enter a path. Relative paths are recorded in
// loaded.witness. A missing retained layer or a failed write stops there and leaves earlier files
// in place.
Status bundle(Loaded& loaded, const fs::path& out, std::string_view key, std::string_view side) {
  const std::string dir = fmt::format("images/{}/layers", paths::image_dir(key));
  if (auto made = root_policy::io::make_output_dirs(out / dir); !made)
    return fail(Error::io("creating bundled layers", made.error().message()));
  const std::string manifest = fmt::format("{}/{}-manifest.json", dir, side);
  const auto* mb = reinterpret_cast<const uint8_t*>(loaded.manifest_bytes.data());
  if (auto w = write_file(out / manifest, {mb, loaded.manifest_bytes.size()}, "writing bundled manifest"); !w)
    return w;
  loaded.witness.manifest_path = manifest;
  if (auto d = loaded.retained.find("dump"); d != loaded.retained.end()) {
    const std::string rel = fmt::format("{}/{}-dump.json", dir, side);
    if (auto w = write_file(out / rel, d->second, "writing bundled dump"); !w) return w;
    loaded.witness.paths["dump"] = rel;
  }
  for (size_t i = 0; i < loaded.manifest.layers.size(); ++i) {
    const Layer& layer = loaded.manifest.layers[i];
    const std::string rel = fmt::format("{}/{}-{}.{}", dir, side, i, copy_extension(layer.image));
    auto data = loaded.retained.find(layer.name);
    if (data == loaded.retained.end()) return fail(invalid(msg::kRetained));
    if (auto w = write_file(out / rel, data->second, "writing bundled layer"); !w) return w;
    loaded.witness.paths[layer.name] = rel;
  }
  return {};
}

// Optionally decodes sRGB to linear before scaling: 0.5 becomes about 0.214, and values at or
// below 0.04045 are divided by 12.92. Any non-finite result fails.
Result<ColourSamples> colour(const image::Image& img, bool srgb, double scale) {
  const std::vector<float> rgb = image::to_rgb32f(img);
  ColourSamples out(img.pixels());
  for (size_t i = 0; i < out.size(); ++i)
    for (size_t k = 0; k < 3; ++k) {
      double c = rgb[i * 3 + k];
      if (srgb) c = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
      c *= scale;
      if (!std::isfinite(c)) return fail(invalid(msg::kNonfiniteColour));
      out[i][k] = c;
    }
  return out;
}

// Means divide by the selected count, or by 1 when nothing is selected, giving 0. projected_share
// is the summed dot product with final_change over its energy, the part of the final change along
// this component. It stays unset at energy of 1e-20 or less. mask must be at least as long as
// change.
ComponentDelta summarize(std::string name, const ColourSamples& change, const ColourSamples& final_change,
                         const std::vector<bool>& mask) {
  const uint64_t n = uint64_t(std::count(mask.begin(), mask.end(), true));
  const double divisor = n == 0 ? 1.0 : double(n);
  std::array<double, 3> sum{};
  double absolute = 0, projection = 0, energy = 0;
  for (size_t i = 0; i < change.size(); ++i) {
    if (!mask[i]) continue;
    const auto& d = change[i];
    const auto& f = final_change[i];
    for (size_t k = 0; k < 3; ++k) sum[k] += d[k];
    absolute += std::fabs(d[0]) + std::fabs(d[1]) + std::fabs(d[2]);
    projection += f[0] * d[0] + f[1] * d[1] + f[2] * d[2];
    energy += f[0] * f[0] + f[1] * f[1] + f[2] * f[2];
  }
  ComponentDelta out;
  out.name = std::move(name);
  for (size_t k = 0; k < 3; ++k) out.mean_signed_rgb[k] = sum[k] / divisor;
  out.mean_absolute = absolute / (3.0 * divisor);
  if (energy > 1e-20) out.projected_share = projection / energy;
  return out;
}

namespace {

// Samples of one or two bytes are treated as sRGB-encoded in decompose; float captures are taken
// as linear.
bool integer_samples(const image::Image& img) { return image::bytes_per_sample(img.color) <= 2; }

// candidate - baseline over the shorter sequence.
ColourSamples difference(const ColourSamples& baseline, const ColourSamples& candidate) {
  // A sample past the end of the shorter input is dropped.
  ColourSamples out(std::min(baseline.size(), candidate.size()));
  for (size_t i = 0; i < out.size(); ++i)
    for (size_t k = 0; k < 3; ++k) out[i][k] = candidate[i][k] - baseline[i][k];
  return out;
}

// Sets layer to this side's definition, then converts with that layer's colour space and scale.
Result<ColourSamples> layer_colour(const Loaded& side, const std::string& name, const Layer*& layer) {
  auto def = definition(side, name);
  if (!def) return fail(def.error());
  layer = def->first;
  return colour(*def->second, layer->colour_space == ColourSpace::srgb, layer->scale);
}

}  // namespace

Result<std::optional<Attribution>> decompose(const Loaded& baseline, const Loaded& candidate,
                                             const image::Image& baseline_capture,
                                             const image::Image& candidate_capture, const std::vector<bool>& mask) {
  // Additive layer names from both sides, in sorted order; with none there is no attribution.
  std::set<std::string> names;
  for (const Loaded* side : {&baseline, &candidate})
    for (const Layer& l : side->manifest.layers)
      if (l.additive) names.insert(l.name);
  if (names.empty()) return std::optional<Attribution>();
  // Captures use scale 1, with sRGB decoding only for integer samples.
  auto b = colour(baseline_capture, integer_samples(baseline_capture), 1.0);
  if (!b) return fail(b.error());
  auto c = colour(candidate_capture, integer_samples(candidate_capture), 1.0);
  if (!c) return fail(c.error());
  const ColourSamples final_change = difference(*b, *c);
  ColourSamples residual = final_change;
  // Every summary is limited to the first covered pixels, where both the final change and the mask
  // exist.
  const size_t covered = std::min(final_change.size(), mask.size());
  Attribution out;
  for (const std::string& name : names) {
    // Both sides are looked up before either is checked, the baseline first.
    auto base_def = definition(baseline, name);
    if (!base_def) return fail(base_def.error());
    auto cand_def = definition(candidate, name);
    if (!cand_def) return fail(cand_def.error());
    // Both sides must declare the layer additive and colour, so a layer additive on only one side
    // fails here.
    for (const Layer* l : {base_def->first, cand_def->first})
      if (!l->additive || l->kind != Kind::colour) return fail(invalid(msg::kComponent));
    const Layer* layer = nullptr;
    auto bl = layer_colour(baseline, name, layer);
    if (!bl) return fail(bl.error());
    auto cl = layer_colour(candidate, name, layer);
    if (!cl) return fail(cl.error());
    ColourSamples change = difference(*bl, *cl);
    change.resize(std::min(change.size(), covered));
    // Subtracting each component leaves the residual as the final change not explained by any of
    // them.
    for (size_t i = 0; i < std::min(change.size(), residual.size()); ++i)
      for (size_t k = 0; k < 3; ++k) residual[i][k] -= change[i][k];
    out.components.push_back(summarize(name, change, final_change, mask));
  }
  ColourSamples final_view = final_change;
  final_view.resize(covered);
  residual.resize(covered);
  // The final summary's projected share is 1 whenever its energy passes the threshold, since it is
  // projected onto itself.
  out.final_delta = summarize("final", final_view, final_change, mask);
  out.residual = summarize("residual", residual, final_change, mask);
  return std::optional<Attribution>(std::move(out));
}

Result<LayerResult> evidence(const Loaded& baseline, const Loaded& candidate, const Policy& policy,
                             const Scope& scope, const image::Image& baseline_capture,
                             const image::Image& candidate_capture) {
  LayerResult r;
  r.policy = policy;
  // The witnesses are copied now, so paths that bundle records later are absent from the result.
  r.baseline = baseline.witness;
  r.candidate = candidate.witness;
  // Included pixels come from the combined mask; the per-side counts come from each side's own
  // selection.
  r.included_pixels = uint64_t(std::count(scope.mask.begin(), scope.mask.end(), true));
  r.baseline_pixels = scope.baseline_pixels;
  r.candidate_pixels = scope.candidate_pixels;
  // Runs only when the policy asks, and decompose may still return no attribution.
  if (policy.attribution) {
    auto attribution = decompose(baseline, candidate, baseline_capture, candidate_capture, scope.mask);
    if (!attribution) return fail(attribution.error());
    r.attribution = std::move(*attribution);
  }
  return r;
}

Result<std::optional<field::IdLayer>> id_layer(const Loaded& loaded) {
  // Only the first ID-kind layer is used.
  auto layer = std::find_if(loaded.manifest.layers.begin(), loaded.manifest.layers.end(),
                            [](const Layer& l) { return l.kind == Kind::id; });
  if (layer == loaded.manifest.layers.end()) return std::optional<field::IdLayer>();
  // Samples are used as literal IDs only at a scale of exactly 1; the negated test also rejects
  // NaN.
  if (!(layer->scale == 1.0)) return fail(invalid(msg::kScaledIds));
  auto def = definition(loaded, layer->name);
  if (!def) return fail(def.error());
  auto ids = field::ids(*def->second);
  if (!ids) return fail(ids.error());
  field::IdLayer out;
  out.ids = std::move(*ids);
  out.labels = loaded.labels;
  auto sha = loaded.witness.layers.find(layer->name);
  // Extends the side's provenance with the layer name and its hash, or "unknown" when the witness
  // has none.
  out.provenance = fmt::format("{}; layer {}; sha256 {}", loaded.witness.provenance, layer->name,
                               sha == loaded.witness.layers.end() ? std::string("unknown") : sha->second);
  return std::optional<field::IdLayer>(std::move(out));
}

}  // namespace quorvex::evidence_quality::layers

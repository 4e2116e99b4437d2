// One pair of the compare run into one report entry: digests, copies of both
// sides, bounded decoding, the choice of comparison road and the comparison.
#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/format.h>
#include "threads.hpp"

#include "diagnostics/diagnostics.hpp"
#include "evidence_quality/layers.hpp"
#include "general/input.hpp"
#include "image/codec.hpp"
#include "localized.hpp"
#include "paths.hpp"
#include "properties.hpp"
#include "regions/regions_mask.hpp"
#include "run/run.hpp"
#include "run/support.hpp"

namespace fs = std::filesystem;

namespace quorvex::run {
namespace {

namespace msg {
constexpr std::string_view kDocument =
    "{}: document rasterized at 96 DPI using the optional bounded document adapter; native sample identity covers "
    "this raster only.";
constexpr std::string_view kReduction =
    "{}: {}-bit to 8-bit sample reduction for SDR-FLIP; native precision differences may be omitted.";
constexpr std::string_view kClip = "{}: HDR to SDR conversion clips float samples outside [0,1].";
constexpr std::string_view kAlphaDropped = "{}: alpha dropped by HDR RGB decoding; alpha differences do not affect HDR-FLIP.";
constexpr std::string_view kToneMapped =
    "{}: HDR to SDR tone mapping and 8-bit quantization affect display previews only; HDR-FLIP uses linear f32 RGB.";
constexpr std::string_view kEveryPixelMasked = "every pixel is masked";
constexpr std::string_view kDimensionsDiffer = "native dimensions differ";
constexpr std::string_view kIncomplete = "incomplete pairing: {}";
}  // namespace msg

bool is_document_path(const fs::path& path) {
  const auto ext = general::input::extension_of(path);
  return ext && (iequals_ascii(*ext, "pdf") || iequals_ascii(*ext, "svg"));
}

// The extension of a copy: the source's in ASCII lower case, or "png" when it
// has none or it is not valid UTF-8.
std::string copy_extension(const fs::path& path) {
  auto ext = general::input::extension_of(path);
  if (!ext || ext->empty() || paths::lossy_utf8(*ext) != *ext) return "png";
  std::string out = *ext;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

uint32_t bits_per_sample(image::ColorType c) { return image::bytes_per_sample(c) * 8; }

// 16-bit samples to 8 bits with rounding, float samples clipped to [0, 1]
// and rounded; not-a-number becomes 0.
uint8_t to_u8(uint8_t v) { return v; }
uint8_t to_u8(uint16_t v) { return static_cast<uint8_t>((uint32_t(v) + 128) / 257); }
uint8_t to_u8(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 255;
  return static_cast<uint8_t>(std::lround(v * 255.0f));
}

// A decoded image at any colour type as RGBA8: grey replicated, missing alpha opaque.
image::RgbaImage rgba8_of(const image::Image& img) {
  if (image::bytes_per_sample(img.color) == 1) return image::to_rgba8(img);
  image::RgbaImage out(img.width, img.height);
  const uint32_t ch = image::channel_count(img.color);
  const size_t n = img.pixels();
  std::visit(
      [&](const auto& s) {
        if (s.size() < n * ch) {
          out = {};
          return;
        }
        for (size_t i = 0; i < n; ++i) {
          const auto* p = s.data() + i * ch;
          uint8_t* d = out.data.data() + i * 4;
          if (ch <= 2) {
            d[0] = d[1] = d[2] = to_u8(p[0]);
            d[3] = ch == 2 ? to_u8(p[1]) : 255;
          } else {
            d[0] = to_u8(p[0]);
            d[1] = to_u8(p[1]);
            d[2] = to_u8(p[2]);
            d[3] = ch == 4 ? to_u8(p[3]) : 255;
          }
        }
      },
      img.samples);
  return out;
}

report::Properties rgba_properties(const image::RgbaImage& img) {
  return properties::validate_over_black(img);
}

// Properties of a natively decoded image for the identity road: the 8-bit
// properties of its RGBA8 form over black, with the not-a-number and infinity
// counts of a float image taken over all its samples, alpha included.
report::Properties identity_properties(const image::Image& img) {
  report::Properties p = rgba_properties(rgba8_of(img));
  if (const auto* f = std::get_if<std::vector<float>>(&img.samples)) {
    p.nan_count = static_cast<uint64_t>(std::count_if(f->begin(), f->end(), [](float v) { return std::isnan(v); }));
    p.inf_count = static_cast<uint64_t>(std::count_if(f->begin(), f->end(), [](float v) { return std::isinf(v); }));
  }
  return p;
}

// Clears what a failed pair must not show, keeping digests, side copies,
// properties and the rest; the error's display text becomes the entry's error.
void fold(report::Entry& e, const Error& error) {
  e.status = report::Status::Error;
  e.value.reset();
  e.metrics.reset();
  e.masked_fraction.reset();
  e.diagnostics.reset();
  e.buffer.reset();
  e.regions.clear();
  e.hotspots.clear();
  e.object_attribution.clear();
  e.paths.heatmap.reset();
  e.paths.signed_diff.reset();
  e.paths.nonfinite_mask.reset();
  e.error = error.to_string();
}

// Where the pair is measured: the pair configuration (the run's own unless
// capture layers gave a copy).
struct PairConfig {
  std::optional<config::RunConfig> owned;
  const config::RunConfig* run = nullptr;
  const config::RunConfig& get() const { return owned ? *owned : *run; }
};

// `images` gives the two images (baseline, capture) the capture layers are
// read against; it is called only when the run configures capture layers.
template <class Images>
Result<PairConfig> pair_config(report::Entry& e, const fs::path& baseline, const fs::path& capture,
                               const fs::path& out, const config::RunConfig& config, Images&& images) {
  PairConfig pc;
  pc.run = &config;
  if (!config.layers) return pc;
  const auto [b, c] = images();
  auto layered = layered_config(e, baseline, capture, out, e.name, b, c, config);
  if (!layered) return fail(layered.error());
  if (layered->has_value()) pc.owned = std::move(**layered);
  return pc;
}

bool all_set(const PixelMask& mask) {
  return std::all_of(mask.begin(), mask.end(), [](uint8_t m) { return m != 0; });
}

// One side's file: its path and the bytes read once from the checked
// descriptor. Every decode of the side uses these bytes, never the path.
// `kept`, when set, is the side's image decoded already from these very
// bytes, taken by the side's first native decode in place of decoding them.
struct SideFile {
  const fs::path& path;
  std::span<const uint8_t> bytes;
  image::Image* kept = nullptr;
};

// The side's native decode: its kept image when it has one (moved out), else
// the codec its extension names.
image::CodecResult<image::Image> decode_native(const SideFile& side) {
  if (side.kept) return std::move(*side.kept);
  return image::decode_named(side.path, side.bytes);
}

Result<image::Image> decode_audited_side(const SideFile& side, bool hdr, std::string_view label,
                                         std::vector<std::string>& notes);

// Both sides of a measured pair at their native colour types and converted
// for their road.
template <class Side>
struct DecodedPair {
  image::Image base_native;
  image::Image cap_native;
  Side base;
  Side cap;
};

// Decodes the two sides side by side, converts each for its road and
// measures its properties into the entry; records the sample notes (the
// capture's first) and the native identity of the two files (both are already
// decoded natively by the codec their extensions name, so no second decode is
// needed). A decode failure becomes the entry's error, the capture's first,
// and gives none.
template <class Convert, class Measure>
auto decode_measured(report::Entry& e, const SideFile& baseline, const SideFile& capture, bool hdr, Convert convert,
                     Measure measure) -> std::optional<DecodedPair<decltype(convert(std::declval<image::Image&>()))>> {
  using Side = decltype(convert(std::declval<image::Image&>()));
  struct Decoded {
    Result<image::Image> native = fail(Error::empty_image());
    std::optional<Side> side;
    std::optional<report::Properties> properties;
    std::vector<std::string> notes;
  };
  const auto decode_side = [&](const SideFile& side, std::string_view label, Decoded& d) {
    d.native = decode_audited_side(side, hdr, label, d.notes);
    if (!d.native) return;
    d.side.emplace(convert(*d.native));
    d.properties = measure(*d.side);
  };
  Decoded cap, base;
  threads::parallel_invoke([&] { decode_side(capture, "capture", cap); }, [&] { decode_side(baseline, "baseline", base); });
  if (!cap.native) {
    e.error = cap.native.error().to_string();
    return std::nullopt;
  }
  e.properties = std::move(cap.properties);
  if (!base.native) {
    e.error = base.native.error().to_string();
    return std::nullopt;
  }
  e.baseline_properties = std::move(base.properties);
  std::vector<std::string> notes = std::move(cap.notes);
  notes.insert(notes.end(), std::make_move_iterator(base.notes.begin()), std::make_move_iterator(base.notes.end()));
  e.sample_exclusions = std::move(notes);
  e.bit_identical = !is_document_path(baseline.path) && !is_document_path(capture.path) &&
                    compare::native_images_identical(*base.native, *cap.native);
  return DecodedPair<Side>{std::move(*base.native), std::move(*cap.native), std::move(*base.side),
                           std::move(*cap.side)};
}

// The 8-bit road of a measured pair.
Status fill_sdr_pair(report::Entry& e, const SideFile& base_file, const SideFile& cap_file, const fs::path& out,
                     const hdr::HdrConfig& settings, const config::RunConfig& config) {
  const fs::path& baseline = base_file.path;
  const fs::path& capture = cap_file.path;
  auto decoded = decode_measured(e, base_file, cap_file, false, rgba8_of, rgba_properties);
  if (!decoded) return {};
  // The images stay in place from here on: the diagnosis's head start reads them.
  Compared images{std::move(decoded->base), std::move(decoded->cap), baseline, capture, settings};
  decoded.reset();
  const image::RgbaImage& base = std::get<image::RgbaImage>(images.baseline);
  const image::RgbaImage& cap = std::get<image::RgbaImage>(images.capture);

  auto pc = pair_config(e, baseline, capture, out, config, [&] {
    return std::pair(image::Image::from_rgba(base), image::Image::from_rgba(cap));
  });
  if (!pc) return fail(pc.error());
  const config::RunConfig& cfg = pc->get();

  // What the diagnosis measures of the images alone starts now, beside the
  // comparison; it is waited for (or called off) before the images go.
  std::optional<diagnostics::HeadStart> head_start;
  if (cfg.diagnostics.enabled && e.bit_identical != std::optional<bool>(true) && cap.width == base.width &&
      cap.height == base.height && base.pixels() > 0)
    head_start.emplace(base, cap, cfg.diagnostics, settings);

  Result<compare::Comparison> cmp = fail(Error::empty_image());
  if (cfg.mask_mode == compare::MaskMode::neutralize && cap.width == base.width && cap.height == base.height) {
    auto mask = regions::effective_mask(e.name, base.width, base.height, cfg);
    if (!mask) return fail(mask.error());
    if (!*mask) {
      cmp = compare::compare_rgba_masked(cap, base, settings, std::nullopt, compare::MaskMode::neutralize);
      images.plain_comparison = true;
    } else {
      if (all_set(**mask)) return fail(Error::invalid_configuration(std::string(msg::kEveryPixelMasked)));
      cmp = compare::compare_rgba_masked(cap, base, settings, compare::Mask(**mask), compare::MaskMode::neutralize);
    }
  } else {
    cmp = compare_sdr(cap, base, settings);
    images.plain_comparison = true;
  }
  if (!cmp) {
    e.error = cmp.error().to_string();
    return {};
  }
  images.capture_bytes = cap_file.bytes;
  images.head_start = head_start ? &*head_start : nullptr;
  return finish_entry(e, std::move(*cmp), images, out, cfg);
}

}  // namespace

// ---- files and decoding ---------------------------------------------------------

Result<image::RgbaImage> decode(const fs::path& path, std::span<const uint8_t> bytes) {
  if (is_document_path(path)) return general::input::load_bytes(bytes);
  auto img = image::decode_named(path, bytes);
  if (!img) return fail(Error::decode_failed(path, img.error()));
  return rgba8_of(*img);
}

Result<image::Image> decode_audited(const fs::path& path, std::span<const uint8_t> bytes, bool hdr,
                                    std::string_view label, std::vector<std::string>& notes) {
  return decode_audited_side(SideFile{path, bytes}, hdr, label, notes);
}

std::optional<image::Image> take_kept(std::optional<KeptDecode>& kept, const fs::path& path,
                                      std::span<const uint8_t> bytes, std::string_view sha256) {
  if (!kept) return std::nullopt;
  KeptDecode k = std::move(*kept);
  kept.reset();
  // The run's own decode of these bytes: decode_named with the default limits.
  const image::Limits run_limits;
  if (is_document_path(path) || bytes.size() > image::kOpenByteLimit) return std::nullopt;
  if (image::format_from_extension(path) != std::optional<image::Format>(k.format)) return std::nullopt;
  if (k.sha256 != sha256) return std::nullopt;
  // Anything decoded within the kept limits decodes alike within wider ones;
  // narrower ones could refuse it, so the image is then decoded anew.
  if (k.limits.max_width > run_limits.max_width || k.limits.max_height > run_limits.max_height ||
      k.limits.max_alloc > run_limits.max_alloc)
    return std::nullopt;
  const image::Image& img = k.image;
  const uint64_t pixel_bytes = uint64_t(img.width) * img.height * image::channel_count(img.color) *
                               image::bytes_per_sample(img.color);
  if (image::check_limits(img.width, img.height, pixel_bytes, run_limits)) return std::nullopt;
  return std::move(k.image);
}

namespace {

Result<image::Image> decode_audited_side(const SideFile& side, bool hdr, std::string_view label,
                                         std::vector<std::string>& notes) {
  const fs::path& path = side.path;
  if (is_document_path(path)) {
    auto raster = general::input::load_bytes(side.bytes);
    if (!raster) return fail(raster.error());
    notes.push_back(fmt::format(fmt::runtime(msg::kDocument), label));
    return image::Image::from_rgba(std::move(*raster));
  }
  auto img = decode_native(side);
  if (!img) return fail(Error::decode_failed(path, img.error()));
  const uint32_t bits = bits_per_sample(img->color);
  if (!hdr) {
    if (bits == 16 || bits == 32) notes.push_back(fmt::format(fmt::runtime(msg::kReduction), label, bits));
    if (bits == 32) notes.push_back(fmt::format(fmt::runtime(msg::kClip), label));
  } else {
    if (image::has_alpha(img->color)) notes.push_back(fmt::format(fmt::runtime(msg::kAlphaDropped), label));
    notes.push_back(fmt::format(fmt::runtime(msg::kToneMapped), label));
  }
  return std::move(*img);
}

}  // namespace

Result<std::string> copy_into_report(const fs::path& path, std::span<const uint8_t> bytes, const fs::path& out,
                                     std::string_view name, std::string_view stem) {
  const std::string relative = fmt::format("images/{}/{}.{}", paths::image_dir(name), stem, copy_extension(path));
  const fs::path dest = out / relative;
  const fs::path dir = dest.parent_path();
  if (auto made = make_dirs(dir); !made)
    return fail(Error::io(fmt::format("creating {}", paths::display(dir)), made.error()));
  if (auto c = write_in_place(dest, bytes); !c)
    return fail(Error::io(fmt::format("copying {} to {}", paths::display(path), paths::display(dest)), c.error()));
  return relative;
}

Result<std::optional<std::string>> copy_entry_side(const fs::path& path, std::span<const uint8_t> bytes,
                                                   const fs::path& out, std::string_view name, std::string_view side,
                                                   const config::RunConfig& config) {
  if (!hdr::is_hdr_path(path)) {
    auto rel = copy_into_report(path, bytes, out, name, side);
    if (!rel) return fail(rel.error());
    return std::optional<std::string>(std::move(*rel));
  }
  if (auto rel = copy_into_report(path, bytes, out, name, fmt::format("{}.orig", side)); !rel) return fail(rel.error());
  auto samples = hdr::decode_hdr(path, bytes);
  if (!samples) return std::optional<std::string>();
  const std::string relative = fmt::format("images/{}/{}.png", paths::image_dir(name), side);
  if (auto w = write_png(out / relative, hdr::display_image(*samples, config.hdr.tonemapper)); !w)
    return fail(w.error());
  return std::optional<std::string>(relative);
}

Result<std::optional<config::RunConfig>> layered_config(report::Entry& entry, const fs::path& baseline,
                                                        const fs::path& capture, const fs::path& out,
                                                        std::string_view name, const image::Image& baseline_image,
                                                        const image::Image& capture_image,
                                                        const config::RunConfig& config) {
  namespace layers = evidence_quality::layers;
  if (!config.layers) return std::optional<config::RunConfig>();
  const layers::Policy& policy = *config.layers;
  auto base = layers::load_inner(baseline, policy, baseline_image.width, baseline_image.height, &baseline_image);
  if (!base) return fail(base.error());
  auto cand = layers::load_inner(capture, policy, capture_image.width, capture_image.height, &capture_image);
  if (!cand) return fail(cand.error());
  if (auto st = layers::bundle(*base, out, name, "baseline"); !st) return fail(st.error());
  if (auto st = layers::bundle(*cand, out, name, "candidate"); !st) return fail(st.error());
  auto scope = layers::scope_pair(*base, *cand, policy);
  if (!scope) return fail(scope.error());
  auto result = layers::evidence(*base, *cand, policy, *scope, baseline_image, capture_image);
  if (!result) return fail(result.error());
  entry.layers = std::move(*result);
  auto base_ids = layers::id_layer(*base);
  if (!base_ids) return fail(base_ids.error());
  auto cand_ids = layers::id_layer(*cand);
  if (!cand_ids) return fail(cand_ids.error());
  if (base_ids->has_value() != cand_ids->has_value())
    return fail(Error::invalid_configuration("ID layer missing on one comparison arm"));

  config::RunConfig pair = config.clone();
  std::vector<uint8_t> outside(scope->mask.size());
  for (size_t i = 0; i < outside.size(); ++i) outside[i] = scope->mask[i] ? 0 : 1;
  pair.layer_scope_exclusion = std::move(outside);
  if (base_ids->has_value()) pair.id_layers.emplace(std::move(**base_ids), std::move(**cand_ids));
  return std::optional<config::RunConfig>(std::move(pair));
}

// ---- the HDR and identity roads ----------------------------------------------------

namespace {

// The measured HDR pair: decode and comparison failures are recorded in the
// entry and return success; other failures are returned for the fold.
Status fill_hdr_pair(report::Entry& e, const SideFile& base_file, const SideFile& cap_file, const fs::path& out,
                     const hdr::HdrConfig& settings, const config::RunConfig& config) {
  const fs::path& baseline = base_file.path;
  const fs::path& capture = cap_file.path;
  auto decoded = decode_measured(
      e, base_file, cap_file, true, [](const image::Image& img) { return hdr::from_decoded(img); }, hdr::validate_hdr);
  if (!decoded) return {};
  // The capture layers are read against the natively decoded files.
  auto pc = pair_config(e, baseline, capture, out, config,
                        [&] { return std::pair(decoded->base_native, decoded->cap_native); });
  if (!pc) return fail(pc.error());
  hdr::HdrImage base = std::move(decoded->base);
  hdr::HdrImage cap = std::move(decoded->cap);
  decoded.reset();
  const config::RunConfig& cfg = pc->get();

  hdr::HdrImage candidate = cap;
  if (cfg.mask_mode == compare::MaskMode::neutralize && cap.width == base.width && cap.height == base.height) {
    auto mask = regions::effective_mask(e.name, base.width, base.height, cfg);
    if (!mask) return fail(mask.error());
    if (*mask) {
      const size_t n = std::min({cap.samples.size() / 3, base.samples.size() / 3, (*mask)->size()});
      for (size_t i = 0; i < n; ++i)
        if ((**mask)[i]) std::copy_n(base.samples.begin() + i * 3, 3, candidate.samples.begin() + i * 3);
    }
  }
  auto cmp = hdr::compare_hdr(candidate, base, settings);
  if (!cmp) {
    e.error = cmp.error().to_string();
    return {};
  }
  e.hdr = cmp->info;
  candidate = {};
  Compared images{std::move(base), std::move(cap), baseline, capture, settings, cap_file.bytes};
  return finish_entry(e, std::move(cmp->comparison), images, out, cfg);
}

Status fill_identity_pair(report::Entry& e, const SideFile& base_file, const SideFile& cap_file, const fs::path& out,
                          const hdr::HdrConfig& settings, const config::RunConfig& config) {
  const fs::path& baseline = base_file.path;
  const fs::path& capture = cap_file.path;
  auto b = decode_native(base_file);
  if (!b) return fail(Error::decode_failed(baseline, b.error()));
  auto c = decode_native(cap_file);
  if (!c) return fail(Error::decode_failed(capture, c.error()));
  auto pc = pair_config(e, baseline, capture, out, config, [&] { return std::pair(*b, *c); });
  if (!pc) return fail(pc.error());
  const config::RunConfig& cfg = pc->get();

  const bool identical = compare::native_images_identical(*b, *c);
  e.bit_identical = identical;
  e.baseline_properties = identity_properties(*b);
  e.properties = identity_properties(*c);
  e.status = identical ? report::Status::Pass : report::Status::Fail;
  if (b->width == 0 || b->height == 0 || c->width == 0 || c->height == 0) return fail(Error::empty_image());
  if (b->width != c->width || b->height != c->height) {
    e.capture_validity.status = meta::Validity::Invalid;
    e.capture_validity.reasons = {std::string(msg::kDimensionsDiffer)};
    return {};
  }
  const auto nonfinite = [](const report::Properties& p) { return p.nan_count > 0 || p.inf_count > 0; };
  if (nonfinite(*e.properties) || nonfinite(*e.baseline_properties)) return {};

  if (hdr::is_hdr_path(baseline) && hdr::is_hdr_path(capture)) {
    b = {};
    c = {};
    auto bh = hdr::decode_hdr(baseline, base_file.bytes);
    if (!bh) return fail(bh.error());
    auto ch = hdr::decode_hdr(capture, cap_file.bytes);
    if (!ch) return fail(ch.error());
    auto cmp = hdr::compare_hdr(*ch, *bh, settings);
    if (!cmp) return fail(cmp.error());
    e.hdr = cmp->info;
    Compared images{std::move(*bh), std::move(*ch), baseline, capture, settings, cap_file.bytes};
    return finish_entry(e, std::move(cmp->comparison), images, out, cfg);
  }
  image::RgbaImage base = rgba8_of(*b);
  image::RgbaImage cap = rgba8_of(*c);
  b = {};
  c = {};
  auto cmp = compare_sdr(cap, base, settings);
  if (!cmp) return fail(cmp.error());
  Compared images{std::move(base), std::move(cap), baseline, capture, settings, cap_file.bytes};
  images.plain_comparison = true;
  return finish_entry(e, std::move(*cmp), images, out, cfg);
}

// Everything of build_entry up to the closing step; a returned error is folded.
Status fill_entry(report::Entry& e, const std::optional<Source>& baseline, const std::optional<Source>& capture,
                  const fs::path& out, const hdr::HdrConfig& settings, const config::RunConfig& config,
                  std::optional<KeptDecode>* kept, std::optional<KeptDecode>* kept_baseline) {
  std::vector<std::string> notes;
  if (baseline && !baseline->is_image()) notes.push_back(fmt::format("baseline: {}", baseline->message));
  if (capture && !capture->is_image()) notes.push_back(fmt::format("capture: {}", capture->message));

  // One checked read of each side gives its digest, its copy and every
  // decode: the file is never reopened by its path, so a link swapped in is
  // neither copied nor decoded.
  std::vector<uint8_t> base_bytes, cap_bytes;
  const auto record_side = [&](const Source& side, std::string_view label, std::optional<std::string>& digest,
                               std::optional<std::string>& recorded, std::vector<uint8_t>& kept) -> Status {
    auto bytes = read_input_nofollow(side.path, image::kOpenByteLimit);
    if (!bytes) return fail(Error::io(fmt::format("reading {}", paths::display(side.path)), bytes.error()));
    digest = localized::digest(std::span<const uint8_t>(*bytes));
    auto copy = copy_entry_side(side.path, *bytes, out, e.name, label, config);
    if (!copy) return fail(copy.error());
    recorded = std::move(*copy);
    kept = std::move(*bytes);
    return {};
  };
  if (baseline && baseline->is_image())
    if (auto s = record_side(*baseline, "baseline", e.baseline_sha256, e.paths.baseline, base_bytes); !s) return s;
  if (capture && capture->is_image())
    if (auto s = record_side(*capture, "capture", e.capture_sha256, e.paths.capture, cap_bytes); !s) return s;
  // An image decoded already from the capture's bytes stands in for decoding
  // them once more; it is let go with this pair at the latest.
  std::optional<image::Image> cap_kept;
  if (kept && capture && capture->is_image())
    cap_kept = take_kept(*kept, capture->path, cap_bytes, *e.capture_sha256);
  image::Image* const cap_image = cap_kept ? &*cap_kept : nullptr;
  std::optional<image::Image> base_kept;
  if (kept_baseline && baseline && baseline->is_image())
    base_kept = take_kept(*kept_baseline, baseline->path, base_bytes, *e.baseline_sha256);
  image::Image* const base_image = base_kept ? &*base_kept : nullptr;

  if (!notes.empty()) {
    std::string joined;
    for (const auto& n : notes) joined += (joined.empty() ? "" : "; ") + n;
    e.error = std::move(joined);
    return {};
  }
  if (config.identity && baseline && capture)
    return fill_identity_pair(e, {baseline->path, base_bytes, base_image}, {capture->path, cap_bytes, cap_image}, out,
                              settings, config);
  if (baseline && !capture) {
    e.status = report::Status::Missing;
    return {};
  }
  if (!baseline) {
    const fs::path& path = capture->path;
    if (hdr::is_hdr_path(path)) {
      auto img = hdr::decode_hdr(path, cap_bytes);
      if (!img) {
        e.error = img.error().to_string();
        return {};
      }
      e.status = report::Status::New;
      e.properties = hdr::validate_hdr(*img);
    } else {
      auto img = cap_image ? Result<image::RgbaImage>(rgba8_of(*cap_image)) : decode(path, cap_bytes);
      if (!img) {
        e.error = img.error().to_string();
        return {};
      }
      e.status = report::Status::New;
      e.properties = rgba_properties(*img);
    }
    return {};
  }
  if (auto kind = hdr::check_same_kind(baseline->path, capture->path); !kind) return kind;
  const SideFile base_file{baseline->path, base_bytes, base_image};
  const SideFile cap_file{capture->path, cap_bytes, cap_image};
  if (hdr::is_hdr_path(baseline->path)) return fill_hdr_pair(e, base_file, cap_file, out, settings, config);
  return fill_sdr_pair(e, base_file, cap_file, out, settings, config);
}

}  // namespace

report::Entry build_entry(std::string_view name, const std::optional<Source>& baseline,
                          const std::optional<Source>& capture, const fs::path& out, const hdr::HdrConfig& settings,
                          const config::RunConfig& config, std::optional<KeptDecode>* kept,
                          std::optional<KeptDecode>* kept_baseline) {
  const auto [threshold, metric] = config.effective_for(name);
  report::Entry e = report::Entry::start(std::string(name), metric, threshold);
  if (auto s = fill_entry(e, baseline, capture, out, settings, config, kept, kept_baseline); !s) fold(e, s.error());

  if (e.baseline_sha256 && e.capture_sha256) e.file_bytes_identical = *e.baseline_sha256 == *e.capture_sha256;
  if (e.status == report::Status::New || e.status == report::Status::Missing || e.status == report::Status::Error) {
    e.capture_validity.status = meta::Validity::Invalid;
    if (e.error)
      e.capture_validity.reasons = {*e.error};
    else
      e.capture_validity.reasons = {fmt::format(fmt::runtime(msg::kIncomplete), report::display(e.status))};
  }
  return e;
}

}  // namespace quorvex::run

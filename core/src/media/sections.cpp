/*
 * Builds the data of each section of one image's media record from a Prepared bundle the caller
 * fills once, and reports a failure as a MediaError for the section runner. identity, metadata,
 * quality, focal and fingerprints read the shared raster, planes, header walk and options without
 * changing them. quality alone also hands back a tile table through its out parameter, leaving a
 * null in the data. text, embeddings and description always fail; text and embeddings choose their
 * code from the profile.
 */
#include "media/sections.hpp"

#include <cmath>

#include "threads.hpp"

#include "evidence_quality/spatial.hpp"
#include "general/assessment.hpp"
#include "general/credentials.hpp"
#include "general/hashing.hpp"
#include "image/codec.hpp"
#include "media/bridge.hpp"
#include "media/saliency.hpp"

namespace quorvex::media::sections {

namespace {

using json::Value;

std::unexpected<MediaError> failure(std::string_view code, std::string_view message) {
  return std::unexpected(MediaError::make(std::string(code), std::string(message)));
}

// A two-element JSON array such as [640, 480], used for image dimensions.
Value pair(uint32_t a, uint32_t b) {
  json::Array arr;
  arr.emplace_back(a);
  arr.emplace_back(b);
  return Value(std::move(arr));
}

// The "metadata" object of the header walk, or null.
const Value* header_metadata(const Result<Value>& header) {
  if (!header || !header->is_object()) return nullptr;
  return header->find("metadata");
}

// Only PNG and JPEG get a name; any other guessed format gives null in the identity.
std::optional<std::string_view> format_name(std::span<const uint8_t> bytes) {
  switch (image::guess_format(bytes)) {
    case image::Format::Png: return "png";
    case image::Format::Jpeg: return "jpeg";
    default: return std::nullopt;
  }
}

}  // namespace

dezu7::faces::FaceReport empty_face_report(const std::string& digest, uint32_t width, uint32_t height) {
  dezu7::faces::FaceReport r;
  r.image_sha256 = digest;
  r.image_size = {width, height};
  r.provenance = dezu7::vision::Provenance::fixture(std::string(kNoFaceInference));
  return r;
}

// identity never fails: a failed header walk only leaves "colour_profile" null, and a profile that
// is present is copied with sorted keys.
std::expected<Value, MediaError> identity(const Prepared& p) {
  Value out = Value::object();
  const Value* meta = header_metadata(p.header);
  const Value* profile = (meta != nullptr && meta->is_object()) ? meta->find("colour_profile") : nullptr;
  out.insert("colour_profile", profile != nullptr ? json::sorted(*profile) : Value());
  out.insert("dimensions", pair(p.raster.width, p.raster.height));
  const auto format = format_name(p.bytes);
  out.insert("format", format ? Value(*format) : Value());
  out.insert("pixel_policy", Value(kPixelPolicy));
  out.insert("sha256", Value(p.digest));
  return out;
}

std::expected<Value, MediaError> metadata(const Prepared& p) {
  // Unlike identity, this section fails when the header walk failed, and also when the credentials
  // inspection fails.
  if (!p.header) return std::unexpected(MediaError::from(p.header.error()));
  const Value* meta = header_metadata(p.header);
  // fields is null when the walk has no metadata member, and credit_candidates receives that same
  // value.
  const Value fields = meta != nullptr ? json::sorted(*meta) : Value();
  auto c2pa = general::credentials::inspect(p.bytes);
  if (!c2pa) return std::unexpected(MediaError::from(c2pa.error()));
  Value out = Value::object();
  out.insert("assurance", Value(kAssurance));
  out.insert("c2pa", std::move(*c2pa));
  out.insert("candidates", credit_candidates(fields));
  out.insert("fields", fields);
  return out;
}

std::expected<Value, MediaError> quality(const Prepared& p,
                                         std::shared_ptr<const evidence_quality::spatial::CaptureTileTable>& tiles_out) {
  auto measures = general::assessment::assess(p.raster, p.flat, p.luma);
  if (!measures) return std::unexpected(MediaError::from(measures.error()));
  Value out = Value::object();
  // The tile table is built only when the options set a tile size. Its data goes to tiles_out and
  // "tiles" holds null in its place; without the option, no "spatial" member is written and
  // tiles_out is left unchanged.
  if (p.options.quality_tile_size) {
    const uint32_t t = *p.options.quality_tile_size;
    auto tiles = evidence_quality::spatial::capture_tile_table(p.raster, t);
    if (!tiles) return std::unexpected(MediaError::from(tiles.error()));
    Value spatial = Value::object();
    spatial.insert("limits", Value(kSpatialLimits));
    spatial.insert("luminance_floor", Value(evidence_quality::spatial::kCaptureLuminanceFloor));
    spatial.insert("policy_version", Value("spatial-1"));
    spatial.insert("tile_size", Value(t));
    spatial.insert("tiles", Value());
    out.insert("spatial", std::move(spatial));
    tiles_out = std::make_shared<const evidence_quality::spatial::CaptureTileTable>(std::move(*tiles));
  }
  Value fit = Value::array();
  // One fitness entry per requested output size, in the options' order.
  for (const auto& size : p.options.output_sizes) fit.push_back(fitness(p.raster.width, p.raster.height, size));
  out.insert("fitness", std::move(fit));
  out.insert("measures", json::to_value(*measures));
  out.insert("thresholds", Value(kThresholds));
  return out;
}

namespace {
// {"error_code", "reason", "status": "failed"} of a step inside a section.
Value failed_outcome(const MediaError& e) {
  Value out = Value::object();
  out.insert("error_code", Value(e.code));
  out.insert("reason", Value(e.message));
  out.insert("status", Value("failed"));
  return out;
}
}  // namespace

std::expected<Value, MediaError> focal(const Prepared& p, const std::optional<MediaError>& face_failure,
                                       const dezu7::vision::VisionImage& composited) {
  const uint32_t w = p.raster.width, h = p.raster.height;
  std::optional<saliency::Saliency> sal;
  // Saliency runs unless the options turn it off. It uses the white-composited RGB plane when
  // present, otherwise the raster itself, whose plane is empty only when it is opaque.
  if (p.options.saliency.value_or(true))
    sal = p.flat.empty() ? saliency::compute_opaque(p.raster) : saliency::compute_flat(p.flat, w, h);
  // Without saliency the focal point is the image centre, for example (320, 240) for 640 × 480. An
  // uninformative saliency still supplies its point, but the basis stays "centre".
  std::array<float, 2> focal_point{static_cast<float>(w) * 0.5f, static_cast<float>(h) * 0.5f};
  std::string_view basis = "centre";
  if (sal) {
    focal_point = sal->focal_point;
    if (sal->informative) basis = "saliency";
  }
  std::vector<dezu7::faces::CropSpec> declared = p.options.crops;
  // Each output size adds a crop of its aspect ratio after the declared crops; for example, 1200 ×
  // 630 adds ratio(1200, 630).
  for (const auto& size : p.options.output_sizes)
    declared.push_back(
        dezu7::faces::CropSpec::ratio(static_cast<float>(size[0]), static_cast<float>(size[1])));
  Value crops;
  if (!declared.empty()) {
    const auto report = empty_face_report(p.digest, w, h);
    // The crop check receives a report with no faces, bound to this image's digest and size.
    auto checked = dezu7::faces::crop_check(composited, report, declared, focal_point);
    if (checked) {
      crops = json::to_value(checked->crops);
    } else if (face_failure) {
      // The section is failed with the face error afterwards; the refused
      // crop stays visible in its crop results.
      crops = failed_outcome(from_vision(checked.error()));
    } else {
      // Without a face failure, a crop check error fails the whole focal section.
      return std::unexpected(from_vision(checked.error()));
    }
  }
  Value faces;
  if (face_failure) {
    faces = failed_outcome(*face_failure);
  } else {
    faces = Value::object();
    faces.insert("reason", Value("disabled by preset or options"));
    faces.insert("status", Value("skipped"));
  }
  Value out = Value::object();
  out.insert("basis", Value(basis));
  out.insert("crops", std::move(crops));
  out.insert("face_crop_checks_available", Value(false));
  out.insert("faces", std::move(faces));
  out.insert("focal_point", json::to_value(focal_point));
  out.insert("saliency", sal ? json::to_value(*sal) : Value());
  return out;
}

std::expected<Value, MediaError> text(Profile profile) {
  // Every profile fails here; only the error code differs for Gpu.
  if (profile == Profile::Gpu) return failure("gpu_unavailable", "OCR supports CPU only");
  return failure("ocr_unavailable", "compile ocr and supply its pinned contract");
}

std::expected<Value, MediaError> fingerprints(const Prepared& p) {
  // The hashes and the keypoints side by side on the pool.
  general::hashing::Hashes hashes;
  threads::TaskGroup hashing;
  // The hashes are computed on the task group while this thread finds the keypoints. wait() must
  // come before hashes is read, or the insert below would race the task.
  hashing.run([&] { hashes = general::hashing::hash_luma(p.luma, p.raster.width, p.raster.height); });
  // The opacity-aware keypoint call is used only when opacity is known.
  Value keypoints = p.opaque ? bridge::keypoints(p.raster, p.luma, *p.opaque) : bridge::keypoints(p.raster, p.luma);
  hashing.wait();
  Value out = Value::object();
  out.insert("hashes", json::to_value(hashes));
  out.insert("keypoint_algorithm", Value(kKeypointAlgorithm));
  out.insert("keypoints", std::move(keypoints));
  out.insert("size", pair(p.raster.width, p.raster.height));
  return out;
}

std::expected<Value, MediaError> embeddings(Profile profile) {
  if (profile == Profile::Gpu) return failure("gpu_unavailable", "embedding GPU provider not provisioned");
  return failure("embedding_unavailable", "compile embeddings and supply a pinned contract");
}

std::expected<Value, MediaError> description() {
  return failure("description_unavailable", "supply an observation provider via analyze_with_provider");
}

}  // namespace quorvex::media::sections

/*
 * Checks a face-detection receipt against its image and reports, for each declared crop, which
 * faces it keeps, cuts or drops, along with a shifted crop that keeps every face when one exists.
 * crop_check validates the receipt, the crop count and the focal point, then runs evaluate on each
 * crop. evaluate turns a rectangle or an aspect ratio into a box, classifies faces with status_of
 * and asks safe_crop for a suggestion. The first refusal stops the whole check.
 */
#include "dezu7/faces.hpp"

#include <algorithm>
#include <cmath>

#include "report_links.hpp"

namespace quorvex::dezu7::faces {

namespace {

VisionError refuse(std::string_view message) { return VisionError::invalid_input(std::string(message)); }

bool finite(float v) { return std::isfinite(v); }

// A box inside the crop, edges included, is included. Otherwise a positive overlap area makes it
// cut. A box touching the crop only along an edge has zero overlap area and is excluded.
FaceCropStatus status_of(const Rect& box, const Rect& crop) {
  if (crop.x <= box.x && crop.y <= box.y && box.x + box.width <= crop.x + crop.width &&
      box.y + box.height <= crop.y + crop.height)
    return FaceCropStatus::included;
  const float ow = std::max(0.0f, std::min(crop.x + crop.width, box.x + box.width) - std::max(crop.x, box.x));
  const float oh = std::max(0.0f, std::min(crop.y + crop.height, box.y + box.height) - std::max(crop.y, box.y));
  return ow * oh > 0.0f ? FaceCropStatus::cut : FaceCropStatus::excluded;
}

// Minimum and maximum that pass over NaN values.
float min_skip_nan(float a, float b) { return std::isnan(b) ? a : (std::isnan(a) ? b : std::min(a, b)); }
float max_skip_nan(float a, float b) { return std::isnan(b) ? a : (std::isnan(a) ? b : std::max(a, b)); }

}  // namespace

// The schema is canonicalized before comparison. Hash, size, face count and limitations must all
// match before provenance and each face are examined.
VisionResult<void> FaceReport::validate(const FaceReport& report, const vision::VisionImage& image) {
  const std::string_view schema = report_links::canonical_of(report.schema);
  if (schema != kFacesSchema || report.image_sha256 != image.sha256 ||
      report.image_size != std::array<uint32_t, 2>{image.width, image.height} || report.faces.size() > kMaxFaces ||
      report.limitations != kLimitations)
    return std::unexpected(refuse("face receipt binding/count/limits"));
  if (auto st = vision::Provenance::validate(report.provenance); !st) return st;
  const std::array<uint32_t, 2> size{image.width, image.height};
  const float w = static_cast<float>(image.width), h = static_cast<float>(image.height);
  for (const Face& f : report.faces) {
    if (auto st = Rect::validate(f.bbox, size); !st) return st;
    // Landmarks are optional, but when present there must be exactly five, each lying inside the
    // image with the right and bottom edges excluded.
    bool ok = finite(f.score) && f.score >= 0.0f && f.score <= 1.0f &&
              (f.landmarks.empty() || f.landmarks.size() == 5);
    for (const auto& p : f.landmarks)
      ok = ok && finite(p[0]) && finite(p[1]) && p[0] >= 0.0f && p[0] < w && p[1] >= 0.0f && p[1] < h;
    if (!ok) return std::unexpected(refuse("face score/landmarks"));
  }
  return {};
}

VisionResult<Rect> ratio_crop(std::array<uint32_t, 2> size, std::array<float, 2> focal_point, float ratio) {
  if (!finite(ratio) || ratio < 0.001f || ratio > 1000.0f) return std::unexpected(refuse("crop aspect ratio"));
  const float W = static_cast<float>(size[0]), H = static_cast<float>(size[1]);
  // Takes the widest crop of the ratio that fits. For a 200x100 image and ratio 1, cw = min(100,
  // 200) = 100 and ch = 100; for ratio 4, cw = 200 and ch = 50.
  const float cw = std::min(ratio * H, W);
  const float ch = cw / ratio;
  // Centres the crop on the focal point, then clamps it inside the image: with W 200, cw 100 and
  // focal x 150, x = clamp(100, 0, 100) = 100.
  const float x = std::clamp(focal_point[0] - 0.5f * cw, 0.0f, std::max(W - cw, 0.0f));
  const float y = std::clamp(focal_point[1] - 0.5f * ch, 0.0f, std::max(H - ch, 0.0f));
  // A box that the float arithmetic leaves past an image edge, empty or non-finite is refused
  // instead of returned.
  if (ch > H || !finite(x) || !finite(y) || !finite(cw) || !finite(ch) || !(cw > 0.0f) || !(ch > 0.0f) ||
      cw + x > W || ch + y > H)
    return std::unexpected(refuse("box outside original image"));
  return Rect{x, y, cw, ch};
}

std::optional<Rect> safe_crop(std::array<uint32_t, 2> size, const Rect& crop, const std::vector<Face>& faces,
                              std::array<float, 2> focal_point) {
  if (faces.empty()) return crop;
  // Starting from infinity and zero lets the first face set the bounds, and the loop ends with the
  // box enclosing all faces.
  float left = INFINITY, top = INFINITY, right = 0.0f, bottom = 0.0f;
  for (const Face& f : faces) {
    left = min_skip_nan(left, f.bbox.x);
    top = min_skip_nan(top, f.bbox.y);
    right = max_skip_nan(right, f.bbox.x + f.bbox.width);
    bottom = max_skip_nan(bottom, f.bbox.y + f.bbox.height);
  }
  const float W = static_cast<float>(size[0]), H = static_cast<float>(size[1]);
  // The crop must start at or before the leftmost face edge and end at or after the rightmost one,
  // while staying inside the image. With W 100, crop width 50 and faces spanning x 30 to 60, x can
  // run from 10 to 30.
  const float x_lo = std::max(right - crop.width, 0.0f), x_hi = std::min(left, W - crop.width);
  const float y_lo = std::max(bottom - crop.height, 0.0f), y_hi = std::min(top, H - crop.height);
  // An empty range means the faces are wider or taller than the crop, or an image edge stops the
  // crop from covering them, so no translation can keep every face.
  if (x_hi < x_lo || y_hi < y_lo) return std::nullopt;
  // The focal-centred position is kept wherever the range allows it; in the example above, focal x
  // 50 gives 25, which lies inside [10, 30].
  const float x = std::clamp(focal_point[0] - 0.5f * crop.width, x_lo, x_hi);
  const float y = std::clamp(focal_point[1] - 0.5f * crop.height, y_lo, y_hi);
  return Rect{x, y, crop.width, crop.height};
}

VisionResult<CropResult> evaluate(std::array<uint32_t, 2> size, std::array<float, 2> focal_point,
                                  const std::vector<Face>& faces, const CropSpec& declared) {
  CropResult r;
  r.declared = declared;
  if (declared.kind == CropKind::rectangle) {
    if (auto st = Rect::validate(declared.rect, size); !st) return std::unexpected(st.error());
    r.crop = declared.rect;
  } else {
    if (!finite(declared.width) || !finite(declared.height) || !(declared.width > 0.0f) ||
        !(declared.height > 0.0f))
      return std::unexpected(refuse("crop ratio components"));
    auto crop = ratio_crop(size, focal_point, declared.width / declared.height);
    if (!crop) return std::unexpected(crop.error());
    r.crop = *crop;
  }
  r.faces.reserve(faces.size());
  for (const Face& f : faces) r.faces.push_back(status_of(f.bbox, r.crop));
  r.suggested_safe_crop = safe_crop(size, r.crop, faces, focal_point);
  r.suggestion_reason = std::string(faces.empty()               ? kNoDetections
                                    : r.suggested_safe_crop ? kTranslationKeeps
                                                            : kNoSafeCrop);
  return r;
}

VisionResult<CropReport> crop_check(const vision::VisionImage& image, const FaceReport& report,
                                    const std::vector<CropSpec>& crops,
                                    std::optional<std::array<float, 2>> focal_point) {
  if (auto st = FaceReport::validate(report, image); !st) return std::unexpected(st.error());
  if (crops.empty() || crops.size() > kMaxCrops) return std::unexpected(refuse("declare 1..32 crops"));
  const std::array<uint32_t, 2> size{image.width, image.height};
  const float W = static_cast<float>(image.width), H = static_cast<float>(image.height);
  // Without a focal point the image centre is used. Either way the point must lie inside the
  // image, with the right and bottom edges excluded.
  const std::array<float, 2> focal = focal_point.value_or(std::array<float, 2>{W * 0.5f, H * 0.5f});
  if (!finite(focal[0]) || !finite(focal[1]) || !(focal[0] >= 0.0f) || !(focal[0] < W) || !(focal[1] >= 0.0f) ||
      !(focal[1] < H))
    return std::unexpected(refuse("focal point outside image"));
  CropReport out;
  out.report = report;
  out.focal_point = focal;
  out.crops.reserve(crops.size());
  for (const CropSpec& c : crops) {
    auto r = evaluate(size, focal, report.faces, c);
    if (!r) return std::unexpected(r.error());
    out.crops.push_back(std::move(*r));
  }
  return out;
}

}  // namespace quorvex::dezu7::faces

#pragma once
// Face records and face-safe crops: the face report bound to one image, the
// crops an analysis declares (aspect ratios or fixed rectangles), and the
// check that says for each crop which faces it keeps whole, cuts or leaves
// out, and whether a translation of it could keep every face.
//
// Face detection needs a model that is not part of this library; reports
// made here carry no faces, and the rules still hold for any report.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dezu7/vision.hpp"
#include "json.hpp"

namespace quorvex::dezu7::faces {

using vision::Rect;
using models::VisionError;
using models::VisionResult;

inline constexpr std::string_view kFacesSchema = "quorvex-faces.v1";
inline constexpr std::string_view kCropCheckSchema = "quorvex-crop-check.v1";
inline constexpr std::string_view kLimitations =
    "Protect detected faces only. No detection does not certify that no face is present; small, occluded or "
    "out-of-domain faces may be missed. This is not identity recognition.";
inline constexpr size_t kMaxFaces = 256;
inline constexpr size_t kMaxCrops = 32;

struct Face {
  Rect bbox;
  float score = 0.0f;
  std::vector<std::array<float, 2>> landmarks;
  friend bool operator==(const Face&, const Face&) = default;
};

template <class V>
void describe(V& v, Face& f) {
  v.name("Face");
  v.field("bbox", f.bbox);
  v.field("score", f.score);
  v.field("landmarks", f.landmarks);
}

struct FaceReport {
  std::string schema = std::string(kFacesSchema);
  std::string image_sha256;
  std::array<uint32_t, 2> image_size{0, 0};
  std::vector<Face> faces;
  vision::Provenance provenance;
  std::string limitations = std::string(kLimitations);

  // Binding to the image, face count, limitations text, provenance and each face.
  static VisionResult<void> validate(const FaceReport& report, const vision::VisionImage& image);
  friend bool operator==(const FaceReport&, const FaceReport&) = default;
};

template <class V>
void describe(V& v, FaceReport& r) {
  v.name("FaceReport");
  v.field("schema", r.schema);
  v.field("image_sha256", r.image_sha256);
  v.field("image_size", r.image_size);
  v.field("faces", r.faces);
  v.field("provenance", r.provenance);
  v.field("limitations", r.limitations);
}

enum class CropKind { ratio, rectangle };
inline constexpr std::string_view kCropKindNames[] = {"ratio", "rectangle"};
inline constexpr std::string_view kCropVariantNames[] = {"Ratio", "Rectangle"};
constexpr std::span<const std::string_view> enum_names(CropKind) { return kCropKindNames; }

// One declared crop: an aspect ratio width : height placed at the focal
// point, or a fixed rectangle. Only the fields of the kind are meaningful.
struct CropSpec {
  CropKind kind = CropKind::ratio;
  float width = 0.0f;
  float height = 0.0f;
  Rect rect;

  static CropSpec ratio(float width, float height) { return CropSpec{CropKind::ratio, width, height, {}}; }
  static CropSpec rectangle(Rect r) { return CropSpec{CropKind::rectangle, 0.0f, 0.0f, r}; }
  friend bool operator==(const CropSpec&, const CropSpec&) = default;
};

template <class V>
void describe(V& v, CropSpec& c) {
  v.name("CropSpec");
  v.tag("kind", c.kind, kCropVariantNames);
  switch (c.kind) {
    case CropKind::ratio:
      v.field("width", c.width);
      v.field("height", c.height);
      break;
    case CropKind::rectangle: v.field("rect", c.rect); break;
  }
}

enum class FaceCropStatus { included, cut, excluded };
inline constexpr std::string_view kFaceCropStatusNames[] = {"included", "cut", "excluded"};
constexpr std::span<const std::string_view> enum_names(FaceCropStatus) { return kFaceCropStatusNames; }

inline constexpr std::string_view kNoDetections = "No detections; this is not a certificate of face absence.";
inline constexpr std::string_view kTranslationKeeps = "Translation of this crop retains all detected face boxes.";
inline constexpr std::string_view kNoSafeCrop = "No crop of these dimensions can retain all detected faces.";

struct CropResult {
  CropSpec declared;
  Rect crop;
  std::vector<FaceCropStatus> faces;
  std::optional<Rect> suggested_safe_crop;
  std::string suggestion_reason;
  friend bool operator==(const CropResult&, const CropResult&) = default;
};

template <class V>
void describe(V& v, CropResult& r) {
  v.name("CropResult");
  v.field("declared", r.declared);
  v.field("crop", r.crop);
  v.field("faces", r.faces);
  v.field("suggested_safe_crop", r.suggested_safe_crop);
  v.field("suggestion_reason", r.suggestion_reason);
}

// The outcome of a crop check; held in memory, not written as a document.
struct CropReport {
  std::string schema = std::string(kCropCheckSchema);
  FaceReport report;
  std::vector<CropResult> crops;
  std::array<float, 2> focal_point{0.0f, 0.0f};
};

// The largest crop of aspect `ratio` (width / height) inside a W x H image,
// centred on the focal point where the image allows; 32-bit arithmetic.
VisionResult<Rect> ratio_crop(std::array<uint32_t, 2> size, std::array<float, 2> focal_point, float ratio);

// A translation of `crop` that holds every face box and stays inside the
// image, nearest to centring on the focal point; the crop itself when there
// are no faces.
std::optional<Rect> safe_crop(std::array<uint32_t, 2> size, const Rect& crop, const std::vector<Face>& faces,
                              std::array<float, 2> focal_point);

// Resolves one declaration against the image size, focal point and faces.
VisionResult<CropResult> evaluate(std::array<uint32_t, 2> size, std::array<float, 2> focal_point,
                                  const std::vector<Face>& faces, const CropSpec& declared);

// Validates the report against the image, then resolves 1 to 32 crops in
// order (the first failure ends the check). Without a focal point the image
// centre is used.
VisionResult<CropReport> crop_check(const vision::VisionImage& image, const FaceReport& report,
                                    const std::vector<CropSpec>& crops,
                                    std::optional<std::array<float, 2>> focal_point);

}  // namespace quorvex::dezu7::faces

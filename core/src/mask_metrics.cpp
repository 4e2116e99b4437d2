/*
 * Scores a predicted label map against a reference label map, class by class. read_labels turns an
 * image into a Labels grid: the grey sample, the first channel of an EXR file as a whole number,
 * or the RGB bytes packed into one number. evaluate checks the policy and the map sizes and
 * excludes pixels whose reference label is void. It then picks the classes: one foreground class,
 * the named list, or one class per distinct label. For each class, score_class fills two shared
 * scratch masks and derives overlap and tolerance-based boundary metrics, summarise folds the
 * class results into macro and micro figures, and Report::to_value serialises everything.
 */
#include "mask_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <set>
#include <unordered_set>

#include "evidence_quality/evidence_quality.hpp"
#include "image/codec.hpp"
#include "image/parallel.hpp"

namespace fs = std::filesystem;

namespace quorvex::mask_metrics {
namespace {

namespace msg {
// ClassSpec::parse refuses the labels kind with this message, and Matcher treats that kind as
// matching no pixel.
constexpr const char* kLabelGlob = "label-glob predicates need a dictionary; use id=, range=, above= or mask";
constexpr const char* kTooLarge = "label image exceeds 100 megapixels";
constexpr const char* kExrValue = "EXR label image {} has a non-integer or out-of-range value";
constexpr const char* kInconsistent = "label image size is inconsistent";
constexpr const char* kTolerance = "boundary tolerance must be finite and between 0 and 64 pixels";
constexpr const char* kClassCount = "declare between 1 and 256 classes";
constexpr const char* kDuplicate = "duplicate class name {}";
constexpr const char* kSizes = "prediction is {}x{} but reference is {}x{}; masks are never resampled";
constexpr const char* kTooManyLabels = "{} distinct labels exceed the per-label limit of {}; declare classes";
}  // namespace msg

// This is 2^24 − 1, so every accepted EXR label also lands in the dense bit set of
// distinct_labels.
constexpr double kMaxExrLabel = 16'777'215.0;

Error invalid(std::string message) { return Error::invalid_configuration(std::move(message)); }

// Sum of `row(y)` over the rows, computed in parallel and added in row order.
template <class F>
uint64_t sum_rows(uint32_t width, uint32_t height, F&& row) {
  // Each row writes only its own slot, so threads share no counter. Adding the slots afterwards in
  // row order makes the total independent of how parallel_rows splits the rows.
  std::vector<uint64_t> counts(height, 0);
  image::parallel_rows(height, width, [&](size_t first, size_t end) {
    for (size_t y = first; y < end; ++y) counts[y] = row(uint32_t(y));
  });
  uint64_t total = 0;
  for (uint64_t c : counts) total += c;
  return total;
}

bool exr_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  // ASCII-only lowercasing of the final extension, so "scan.EXR" is treated as EXR while
  // "scan.exr.png" is not.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; });
  return ext == ".exr";
}

// Grey value of every pixel of a grey image with `channels` samples a pixel.
template <class T>
std::vector<uint32_t> grey_labels(const std::vector<T>& samples, size_t pixels, uint32_t channels) {
  std::vector<uint32_t> out(pixels);
  // Only the first sample of each pixel is kept, so the alpha sample of La images is skipped; with
  // two channels, pixel i reads samples[2i].
  for (size_t i = 0; i < pixels; ++i) out[i] = uint32_t(samples[i * channels]);
  return out;
}

// A predicate ready for the per-pixel test: ID lists sorted once.
struct Matcher {
  // Held by reference, so a Matcher must not outlive the predicate it was built from.
  const Predicate& predicate;
  std::vector<uint32_t> ids;

  explicit Matcher(const Predicate& p) : predicate(p) {
    if (p.kind == PredicateKind::ids) {
      ids = p.values;
      // A sorted copy is made once so that each pixel test is a binary search rather than a linear
      // scan.
      std::sort(ids.begin(), ids.end());
    }
  }
  bool operator()(uint32_t label) const {
    // Range and threshold bounds are doubles, so the label is compared as a double; with
    // above=0.5, label 1 matches and label 0 does not.
    const double v = double(label);
    switch (predicate.kind) {
      case PredicateKind::labels: return false;
      case PredicateKind::ids: return std::binary_search(ids.begin(), ids.end(), label);
      case PredicateKind::range: return predicate.min <= v && v <= predicate.max;
      case PredicateKind::above: return v > predicate.threshold;
      case PredicateKind::mask: return label != 0;
    }
    return false;
  }
};

// The class mask over one map: evaluated pixels whose label matches.
uint64_t class_mask(const Matcher& match, const Labels& map, const std::vector<uint8_t>& evaluated,
                    std::vector<uint8_t>& mask) {
  // The mask is resized and zeroed on every call because the caller reuses one buffer for every
  // class. Rows are disjoint, so the parallel writes never touch the same byte.
  mask.assign(evaluated.size(), 0);
  return sum_rows(map.width, map.height, [&](uint32_t y) {
    uint64_t count = 0;
    const size_t begin = size_t(y) * map.width, end = begin + map.width;
    for (size_t i = begin; i < end; ++i) {
      const uint8_t in = evaluated[i] && match(map.labels[i]) ? 1 : 0;
      mask[i] = in;
      count += in;
    }
    return count;
  });
}

uint64_t count_set(const std::vector<uint8_t>& mask) {
  uint64_t n = 0;
  for (uint8_t b : mask) n += b;
  return n;
}

// Distinct labels at evaluated pixels of both maps, ascending.
std::vector<uint32_t> distinct_labels(const Labels& prediction, const Labels& reference,
                                      const std::vector<uint8_t>& evaluated) {
  // Labels below 2^24 (every decoded label image) go to a bit set; any others
  // to a hash set.
  constexpr uint32_t kDense = 1u << 24;
  // The bit set always takes 2^24/64 = 262,144 words, whatever the number of labels. Reading it
  // word by word yields ascending labels, and the sparse values, all at least 2^24, are appended
  // after them in sorted order.
  std::vector<uint64_t> bits(kDense / 64, 0);
  std::unordered_set<uint32_t> sparse;
  auto add = [&](uint32_t v) {
    if (v < kDense) bits[v >> 6] |= uint64_t(1) << (v & 63);
    else sparse.insert(v);
  };
  for (size_t i = 0; i < evaluated.size(); ++i) {
    if (!evaluated[i]) continue;
    add(prediction.labels[i]);
    add(reference.labels[i]);
  }
  std::vector<uint32_t> out;
  for (size_t w = 0; w < bits.size(); ++w) {
    uint64_t word = bits[w];
    while (word != 0) {
      // The count of trailing zeros gives the lowest set bit, and word &= word − 1 clears it; word
      // 0b1010 at w = 1 yields labels 65 and then 67.
      out.push_back(uint32_t(w * 64 + size_t(__builtin_ctzll(word))));
      word &= word - 1;
    }
  }
  std::vector<uint32_t> rest(sparse.begin(), sparse.end());
  std::sort(rest.begin(), rest.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

std::optional<double> ratio(uint64_t num, uint64_t den) {
  // A zero denominator gives no value instead of a division by zero, which is how empty classes
  // and empty evaluation areas end up without metrics.
  if (den == 0) return std::nullopt;
  return double(num) / double(den);
}

std::optional<double> mean(const std::vector<double>& values) {
  if (values.empty()) return std::nullopt;
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum / double(values.size());
}

// An absent metric becomes a default json::Value rather than a number.
json::Value optional_number(const std::optional<double>& v) { return v ? json::Value(*v) : json::Value(); }

json::Value names(const std::vector<std::string>& list) {
  json::Value out = json::Value::array();
  for (const auto& s : list) out.push_back(json::Value(s));
  return out;
}

// p_mask and r_mask are caller-owned scratch buffers; after the call they hold this class's masks,
// which the boundary step reads.
ClassResult score_class(const ClassSpec& spec, const Labels& prediction, const Labels& reference,
                        const std::vector<uint8_t>& evaluated, std::span<const Offset> offsets,
                        std::vector<uint8_t>& p_mask, std::vector<uint8_t>& r_mask) {
  const Matcher match(spec.predicate);
  ClassResult r;
  r.name = spec.name;
  r.predicted_pixels = class_mask(match, prediction, evaluated, p_mask);
  r.reference_pixels = class_mask(match, reference, evaluated, r_mask);
  // Both masks hold only 0 or 1, so the bitwise AND counts the pixels present in both.
  for (size_t i = 0; i < p_mask.size(); ++i) r.intersection += p_mask[i] & r_mask[i];
  // With reference 10, predicted 8 and intersection 6: union 12, IoU 0.5, Dice 12/18 ≈ 0.667,
  // precision 0.75, recall 0.6.
  r.union_ = r.reference_pixels + r.predicted_pixels - r.intersection;
  const bool p_empty = r.predicted_pixels == 0, r_empty = r.reference_pixels == 0;
  r.status = p_empty && r_empty ? "absent_in_both" : r_empty ? "spurious" : p_empty ? "missed" : "scored";
  // A class absent from both maps keeps every metric unset and gets no boundary block.
  if (p_empty && r_empty) return r;

  r.iou = ratio(r.intersection, r.union_);
  r.dice = ratio(2 * r.intersection, r.reference_pixels + r.predicted_pixels);
  r.precision = ratio(r.intersection, r.predicted_pixels);
  r.recall = ratio(r.intersection, r.reference_pixels);

  // The reference dimensions serve both masks because evaluate has already required equal sizes.
  const uint32_t w = reference.width, h = reference.height;
  const std::vector<uint8_t> bp = boundary_pixels(p_mask, evaluated, w, h);
  const std::vector<uint8_t> br = boundary_pixels(r_mask, evaluated, w, h);
  const uint64_t nbp = count_set(bp), nbr = count_set(br);
  // A mask with no boundary, such as one covering every evaluated pixel, leaves the boundary block
  // unset.
  if (nbp == 0 && nbr == 0) return r;
  Boundary b;
  b.predicted_pixels = nbp;
  b.reference_pixels = nbr;
  // Boundary precision is the share of predicted boundary pixels lying within tolerance of a
  // reference boundary pixel; recall is the reverse. When one side has no boundary pixels, its
  // figure stays unset and f_score is not assigned here.
  if (nbp > 0) b.precision = double(near(bp, br, w, h, offsets)) / double(nbp);
  if (nbr > 0) b.recall = double(near(br, bp, w, h, offsets)) / double(nbr);
  // Harmonic mean: precision 0.8 and recall 0.6 give 0.96 / 1.4 ≈ 0.686.
  if (b.precision && b.recall && *b.precision + *b.recall > 0.0)
    b.f_score = 2.0 * *b.precision * *b.recall / (*b.precision + *b.recall);
  r.boundary = b;
  return r;
}

Summary summarise(const std::vector<ClassResult>& classes, const Labels& prediction, const Labels& reference,
                  const std::vector<uint8_t>& evaluated, uint64_t evaluated_pixels) {
  Summary s;
  std::vector<double> ious, dices, fs;
  uint64_t inter = 0, uni = 0;
  for (const auto& c : classes) {
    if (c.status == "missed") s.missed_classes.push_back(c.name);
    if (c.status == "spurious") s.spurious_classes.push_back(c.name);
    if (c.status == "absent_in_both") s.absent_classes.push_back(c.name);
    // Classes with an empty union are listed by status but left out of the means and the micro
    // sums.
    if (c.union_ == 0) continue;
    if (c.iou) ious.push_back(*c.iou);
    if (c.dice) dices.push_back(*c.dice);
    if (c.boundary) fs.push_back(c.boundary->f_score);
    inter += c.intersection;
    // Micro IoU pools the pixels of all classes: class A (6 of 12) and class B (1 of 4) give 7/16
    // = 0.4375, while the macro mean gives (0.5 + 0.25)/2 = 0.375.
    uni += c.union_;
  }
  // The state is "empty_empty" whenever no class has a non-empty union, which includes an empty
  // class list.
  s.state = uni > 0 ? "scored" : "empty_empty";
  s.macro_iou = mean(ious);
  s.macro_dice = mean(dices);
  s.macro_boundary_f = mean(fs);
  s.micro_iou = ratio(inter, uni);
  if (!ious.empty()) s.min_iou = *std::min_element(ious.begin(), ious.end());
  uint64_t agree = 0;
  for (size_t i = 0; i < evaluated.size(); ++i)
    agree += evaluated[i] && prediction.labels[i] == reference.labels[i] ? 1 : 0;
  s.label_agreement = ratio(agree, evaluated_pixels);
  return s;
}

}  // namespace

Result<Labels> Labels::create(uint32_t width, uint32_t height, std::vector<uint32_t> labels) {
  // The product is formed in 64 bits so that two 32-bit dimensions cannot overflow before the
  // limit check.
  const uint64_t n = uint64_t(width) * height;
  if (n > kMaxLabels || n != labels.size()) return fail(invalid(msg::kInconsistent));
  return Labels{std::move(labels), width, height};
}

Result<ClassSpec> ClassSpec::parse(std::string_view text) {
  // The layer-spec grammar of evidence_quality is reused, and any parse error is passed through
  // unchanged.
  auto spec = evidence_quality::layers::parse_layer_spec(text);
  if (!spec) return fail(std::move(spec.error()));
  if (spec->second.kind == PredicateKind::labels) return fail(invalid(msg::kLabelGlob));
  return ClassSpec{std::move(spec->first), std::move(spec->second)};
}

// A Matcher is built, and any id list sorted, on every call, so this suits single tests rather
// than per-pixel loops.
bool matches(const Predicate& predicate, uint32_t label) { return Matcher(predicate)(label); }

Result<Labels> read_labels(const fs::path& path) {
  using image::ColorType;
  const auto format = image::format_from_extension(path);
  if (!format)
    return fail(Error::decode_failed(path, "the file extension is not that of a supported image format"));
  auto bytes = evidence_quality::read(path, evidence_quality::kRecordByteLimit);
  if (!bytes) return fail(Error::decode_failed(path, evidence_quality::read_failure(bytes.error())));
  // The size rule is applied to the header before any pixel is decoded.
  if (auto size = image::announced_size(*bytes); size && size->width * size->height > kMaxLabels)
    return fail(invalid(msg::kTooLarge));
  auto img = image::decode(*bytes, *format, image::Limits{});
  if (!img) return fail(Error::decode_failed(path, std::move(img.error())));
  // The encoded bytes are released before the label array is built, so the file, the decoded
  // pixels and the labels are never all held at once.
  bytes->clear();
  bytes->shrink_to_fit();
  const uint64_t pixels = uint64_t(img->width) * img->height;
  if (pixels > kMaxLabels) return fail(invalid(msg::kTooLarge));

  std::vector<uint32_t> labels;
  // EXR labels come from the first channel of the float RGB conversion. Each must be a finite,
  // non-negative whole number no greater than 2^24 − 1; 3.0 becomes 3, while 2.5 or −1 fail the
  // whole read.
  if (exr_extension(path)) {
    const std::vector<float> rgb = image::to_rgb32f(*img);
    labels.resize(pixels);
    for (size_t i = 0; i < pixels; ++i) {
      const float v = rgb[i * 3];
      if (!std::isfinite(v) || v < 0.0f || double(v) > kMaxExrLabel || std::floor(v) != v)
        return fail(invalid(fmt::format(fmt::runtime(msg::kExrValue), path.string())));
      labels[i] = uint32_t(v);
    }
  } else {
    switch (img->color) {
      case ColorType::L8: labels = grey_labels(img->as<uint8_t>(), pixels, 1); break;
      case ColorType::La8: labels = grey_labels(img->as<uint8_t>(), pixels, 2); break;
      case ColorType::L16: labels = grey_labels(img->as<uint16_t>(), pixels, 1); break;
      case ColorType::La16: labels = grey_labels(img->as<uint16_t>(), pixels, 2); break;
      default: {
        // Any other colour layout goes through RGBA8 with alpha ignored, and RGB is packed into
        // one label: (1, 2, 3) becomes 65536 + 512 + 3 = 66051.
        const image::RgbaImage rgba = evidence_quality::rgba8(*img);
        labels.resize(pixels);
        for (size_t i = 0; i < pixels; ++i) {
          const uint8_t* p = &rgba.data[i * 4];
          labels[i] = uint32_t(p[0]) * 65536 + uint32_t(p[1]) * 256 + uint32_t(p[2]);
        }
      }
    }
  }
  // create repeats the size and count checks, which also rejects a decoder that returns too few
  // pixels.
  return Labels::create(img->width, img->height, std::move(labels));
}

std::vector<Offset> tolerance_offsets(double tolerance) {
  std::vector<Offset> out;
  // The result holds every integer offset inside a disc of radius tolerance, centre included.
  // Tolerance 0 gives only (0, 0), 1 gives 5 offsets, and 1.5 gives 9 because the diagonals (2 ≤
  // 2.25) join.
  const int64_t r = int64_t(std::floor(tolerance));
  for (int64_t b = -r; b <= r; ++b)
    for (int64_t a = -r; a <= r; ++a)
      if (double(a * a + b * b) <= tolerance * tolerance) out.push_back({a, b});
  return out;
}

std::vector<uint8_t> boundary_pixels(std::span<const uint8_t> mask, std::span<const uint8_t> evaluated,
                                     uint32_t width, uint32_t height) {
  const size_t n = size_t(width) * height;
  std::vector<uint8_t> out(n, 0);
  // Buffers shorter than the grid yield an all-zero result rather than reading past their end.
  if (mask.size() < n || evaluated.size() < n) return out;
  // A neighbour marks a boundary only when it is evaluated and outside the mask, so void pixels
  // and the image edge never create boundary pixels.
  auto open = [&](size_t j) { return evaluated[j] && !mask[j]; };
  image::parallel_rows(height, width, [&](size_t first, size_t end) {
    for (size_t y = first; y < end; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        const size_t i = y * width + x;
        if (!mask[i] || !evaluated[i]) continue;
        out[i] = (x > 0 && open(i - 1)) || (x + 1 < width && open(i + 1)) || (y > 0 && open(i - width)) ||
                         (y + 1 < height && open(i + width))
                     ? 1
                     : 0;
      }
    }
  });
  return out;
}

uint64_t near(std::span<const uint8_t> a, std::span<const uint8_t> b, uint32_t width, uint32_t height,
              std::span<const Offset> offsets) {
  const size_t n = size_t(width) * height;
  // With no offsets, or buffers shorter than the grid, the count is zero.
  if (a.size() < n || b.size() < n || offsets.empty()) return 0;
  return sum_rows(width, height, [&](uint32_t y) {
    uint64_t count = 0;
    for (uint32_t x = 0; x < width; ++x) {
      if (!a[size_t(y) * width + x]) continue;
      // The scan stops at the first matching offset, so each pixel of a counts at most once
      // however many b pixels lie near it; offsets that leave the image are skipped.
      for (const Offset& o : offsets) {
        const int64_t nx = int64_t(x) + o.dx, ny = int64_t(y) + o.dy;
        if (nx < 0 || ny < 0 || nx >= int64_t(width) || ny >= int64_t(height)) continue;
        if (b[size_t(ny) * width + size_t(nx)]) {
          ++count;
          break;
        }
      }
    }
    return count;
  });
}

Result<Report> evaluate(const Labels& prediction, const Labels& reference, const Policy& policy) {
  const double t = policy.boundary_tolerance_px;
  // The checks run in this order: tolerance, class count, predicate validity, unique names, void
  // predicate, equal sizes, then label-array lengths. The first failure is the one reported.
  if (!std::isfinite(t) || t < 0.0 || t > kMaxTolerancePx) return fail(invalid(msg::kTolerance));

  if (policy.classes.kind == SelectionKind::named) {
    const auto& named = policy.classes.named;
    if (named.empty() || named.size() > kMaxClasses) return fail(invalid(msg::kClassCount));
    std::set<std::string, std::less<>> seen;
    for (const auto& c : named) {
      if (auto s = c.predicate.validate(); !s) return fail(std::move(s.error()));
      if (!seen.insert(c.name).second)
        return fail(invalid(fmt::format(fmt::runtime(msg::kDuplicate), json::text::quoted(c.name))));
    }
  }
  if (policy.void_class)
    if (auto s = policy.void_class->predicate.validate(); !s) return fail(std::move(s.error()));

  if (prediction.width != reference.width || prediction.height != reference.height)
    return fail(invalid(fmt::format(fmt::runtime(msg::kSizes), prediction.width, prediction.height, reference.width,
                                    reference.height)));
  for (const Labels* map : {&prediction, &reference})
    if (map->labels.size() != size_t(map->width) * map->height) return fail(invalid(msg::kInconsistent));

  const size_t n = reference.labels.size();
  // Only reference labels decide what is void; a prediction's label at a void pixel affects no
  // count.
  std::vector<uint8_t> evaluated(n, 1);
  uint64_t void_pixels = 0;
  if (policy.void_class) {
    const Matcher is_void(policy.void_class->predicate);
    for (size_t i = 0; i < n; ++i)
      if (is_void(reference.labels[i])) {
        evaluated[i] = 0;
        ++void_pixels;
      }
  }
  const uint64_t evaluated_pixels = uint64_t(n) - void_pixels;

  std::vector<ClassSpec> classes;
  switch (policy.classes.kind) {
    case SelectionKind::foreground: classes.push_back({"foreground", Predicate::mask()}); break;
    case SelectionKind::named: classes = policy.classes.named; break;
    case SelectionKind::each_label: {
      // Pixels void in the reference are not evaluated, so their labels do not become classes
      // unless they also appear at evaluated pixels. Each class found is named "id=N".
      const std::vector<uint32_t> found = distinct_labels(prediction, reference, evaluated);
      if (found.size() > kMaxClasses)
        return fail(invalid(fmt::format(fmt::runtime(msg::kTooManyLabels), found.size(), kMaxClasses)));
      for (uint32_t label : found) classes.push_back({fmt::format("id={}", label), Predicate::ids({label})});
      break;
    }
  }

  // The tolerance disc is built once and shared by every class.
  const std::vector<Offset> offsets = tolerance_offsets(t);
  Report report;
  report.width = reference.width;
  report.height = reference.height;
  // The selection kind's numeric value indexes the name table, so the table's order must follow
  // the enum.
  report.policy.classes = std::string(kSelectionNames[size_t(policy.classes.kind)]);
  if (policy.void_class) report.policy.void_class = policy.void_class->name;
  report.policy.boundary_tolerance_px = t;
  report.void_pixels = void_pixels;
  report.evaluated_pixels = evaluated_pixels;
  // One pair of mask buffers serves every class; score_class reassigns them each time, so their
  // contents after the loop belong to the last class.
  std::vector<uint8_t> p_mask, r_mask;
  for (const auto& c : classes)
    report.classes.push_back(score_class(c, prediction, reference, evaluated, offsets, p_mask, r_mask));
  report.summary = summarise(report.classes, prediction, reference, evaluated, evaluated_pixels);
  return report;
}

json::Value Report::to_value() const {
  json::Value pol = json::Value::object();
  pol.push("classes", json::Value(policy.classes));
  pol.push("void", policy.void_class ? json::Value(*policy.void_class) : json::Value());
  pol.push("boundary_tolerance_px", json::Value(policy.boundary_tolerance_px));

  json::Value list = json::Value::array();
  for (const auto& c : classes) {
    json::Value v = json::Value::object();
    v.push("name", json::Value(c.name));
    v.push("status", json::Value(c.status));
    v.push("reference_pixels", json::Value::u64(c.reference_pixels));
    v.push("predicted_pixels", json::Value::u64(c.predicted_pixels));
    v.push("intersection", json::Value::u64(c.intersection));
    v.push("union", json::Value::u64(c.union_));
    v.push("iou", optional_number(c.iou));
    v.push("dice", optional_number(c.dice));
    v.push("precision", optional_number(c.precision));
    v.push("recall", optional_number(c.recall));
    // A class without a boundary block keeps this default-constructed value under "boundary".
    json::Value b;
    if (c.boundary) {
      b = json::Value::object();
      b.push("reference_pixels", json::Value::u64(c.boundary->reference_pixels));
      b.push("predicted_pixels", json::Value::u64(c.boundary->predicted_pixels));
      b.push("precision", optional_number(c.boundary->precision));
      b.push("recall", optional_number(c.boundary->recall));
      b.push("f_score", json::Value(c.boundary->f_score));
    }
    v.push("boundary", std::move(b));
    list.push_back(std::move(v));
  }

  json::Value sum = json::Value::object();
  sum.push("state", json::Value(summary.state));
  sum.push("macro_iou", optional_number(summary.macro_iou));
  sum.push("macro_dice", optional_number(summary.macro_dice));
  sum.push("macro_boundary_f", optional_number(summary.macro_boundary_f));
  sum.push("micro_iou", optional_number(summary.micro_iou));
  sum.push("min_iou", optional_number(summary.min_iou));
  sum.push("label_agreement", optional_number(summary.label_agreement));
  sum.push("missed_classes", names(summary.missed_classes));
  sum.push("spurious_classes", names(summary.spurious_classes));
  sum.push("absent_classes", names(summary.absent_classes));

  json::Value out = json::Value::object();
  out.push("schema", json::Value(schema));
  out.push("width", json::Value::u64(width));
  out.push("height", json::Value::u64(height));
  out.push("policy", std::move(pol));
  out.push("void_pixels", json::Value::u64(void_pixels));
  out.push("evaluated_pixels", json::Value::u64(evaluated_pixels));
  out.push("classes", std::move(list));
  out.push("summary", std::move(sum));
  // Every key of the report, including the nested policy, class and summary objects, is pushed
  // before json::sorted is applied to the whole document.
  return json::sorted(out);
}

}  // namespace quorvex::mask_metrics

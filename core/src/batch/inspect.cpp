// The image-inspection section: headers and metadata, forensic indicators,
// copy-move candidates, an error-level-analysis picture, output-fitness
// measures and content credentials of one image, written as a linked
// inspection record beside the picture. The record never judges
// authenticity: its verdict is always "unknown".
#include <array>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string_view>

#include "batch/batch.hpp"
#include "batch/native.hpp"
#include "compare.hpp"
#include "general/assessment.hpp"
#include "general/credentials.hpp"
#include "general/forensics.hpp"
#include "general/input.hpp"
#include "general/integrity.hpp"
#include "general/registration.hpp"
#include "image/codec.hpp"
#include "localized.hpp"
#include "manifest.hpp"
#include "report_links.hpp"
#include "root_policy/io.hpp"

namespace quorvex::batch::native {

namespace {

// The schema name stored in the record's "schema" member; the record itself is saved under
// kRecordFile and the picture under kPicture inside the output directory.
constexpr std::string_view kSchema = "quorvex-inspect-image.v1";
constexpr std::string_view kRecordFile = "quorvex-inspect-image.v1.json";
constexpr std::string_view kPicture = "error-level-analysis.png";
// The JPEG quality of the single recompression in error_level; the record repeats it as
// error_level_analysis.quality.
constexpr int kElaQuality = 90;
// The gain for each channel difference. For example, a difference of 10 becomes 160, and any
// difference of 16 or more reaches the 255 cap.
constexpr unsigned kElaGain = 16;
// These caveats are copied in this order into the record's "limitations" array.
constexpr std::array<std::string_view, 3> kLimitations{
    "heuristics never produce real/fake or AI-generation verdicts",
    "GPS is unsigned metadata and only emitted with include-gps",
    "optional source/OCR/archive flags are unavailable in-process",
};

// Inserts the members in the order given, so the record's member order follows the literal below.
json::Value object_of(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Value out = json::Value::object();
  for (const auto& [k, v] : members) out.insert(std::string(k), v);
  return out;
}

// min(255, 16 * |A - B|) per channel, A the raster over white and B the same
// after one JPEG round trip at quality 90.
Result<image::RgbImage> error_level(const image::RgbaImage& raster) {
  // Both sides are flattened over white (255), so transparent pixels get the same background on
  // each side and only the recompression changes them.
  const image::RgbImage a = compare::flatten_over(raster, 255);
  auto encoded = image::encode_jpeg(a, kElaQuality);
  if (!encoded) return fail(invalid(encoded.error()));
  auto decoded = general::input::decode(*encoded);
  if (!decoded) return fail(std::move(decoded.error()));
  const image::RgbImage b = compare::flatten_over(*decoded, 255);
  // The loop pairs the two buffers byte by byte, so a decode of a different size is refused rather
  // than compared.
  if (b.width != a.width || b.height != a.height) return fail(invalid("recompressed image size differs"));
  image::RgbImage out(a.width, a.height);
  for (size_t i = 0; i < out.data.size(); ++i) {
    // For example, a = 200 and b = 190 give d = 10 and 160 out; a = 10 and b = 40 give d = 30, and
    // 480 is clamped to 255.
    const unsigned d = unsigned(std::abs(int(a.data[i]) - int(b.data[i])));
    out.data[i] = uint8_t(std::min(255u, kElaGain * d));
  }
  return out;
}

}  // namespace

Result<Command> run_inspect_section(const std::vector<std::string>& arguments) {
  // arguments[0] names the section and arguments[1] is the image; flags are parsed from index 2
  // onward.
  if (arguments.size() < 2) return fail(invalid("inspect-image needs an image path"));
  constexpr std::array<std::string_view, 1> kSwitches{"--include-gps"};
  auto flags = Flags::parse(arguments, 2, kSwitches);
  if (!flags) return fail(std::move(flags.error()));
  auto gps = flags->one("--include-gps");
  if (!gps) return fail(std::move(gps.error()));
  auto out_flag = flags->one("--out");
  if (!out_flag) return fail(std::move(out_flag.error()));
  // one() gives an optional. A missing --out passes the error check above but is refused here, so
  // the section always has an output directory.
  if (!*out_flag) return fail(invalid("missing inspection output"));
  if (auto done = flags->finish(); !done) return fail(std::move(done.error()));
  // GPS output depends only on whether the switch was given, not on any value.
  const bool include_gps = gps->has_value();
  const fs::path out_dir(**out_flag);

  auto text = read(arguments[1]);
  if (!text) return fail(std::move(text.error()));
  // The text read from the file is viewed as raw bytes. The same view feeds the decode, the
  // headers, the credentials and the input digest.
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text->data()), text->size());
  auto raster = general::input::decode(bytes);
  if (!raster) return fail(std::move(raster.error()));

  auto headers = general::integrity::headers(bytes, *raster, include_gps);
  if (!headers) return fail(std::move(headers.error()));
  json::Value* compression = headers->find("compression");
  // Quantisation tables are looked up only when the headers hold a "compression" object; otherwise
  // the indicators get a null value instead.
  const json::Value* tables = compression != nullptr && compression->is_object() ? compression->find("quantisation_tables") : nullptr;
  auto history = general::forensics::indicators(*raster, tables != nullptr ? *tables : json::Value());
  if (!history) return fail(std::move(history.error()));
  // A missing or non-object "compression" member is replaced by an empty object, so the indicators
  // are always stored under compression.history_indicators.
  if (compression == nullptr || !compression->is_object()) {
    headers->insert("compression", json::Value::object());
    // The pointer is fetched again after the insert, because the earlier one was null or pointed
    // at the replaced value.
    compression = headers->find("compression");
  }
  compression->insert("history_indicators", std::move(*history));

  auto copies = general::registration::copy_move(*raster);
  // A failure here is passed on as an invalid-input error that carries its message.
  if (!copies) return fail(invalid(copies.error().message()));
  auto credentials = general::credentials::inspect(bytes);
  if (!credentials) return fail(std::move(credentials.error()));

  // The section's output directory is made and opened once: every file and
  // folder below it is created from this handle, and a link planted in its
  // place or below it fails the section ("refusing output symlink").
  if (auto made = root_policy::io::make_output_dirs(out_dir); !made) return fail(made.error().wrap("batch IO"));
  auto out_handle = root_policy::io::open_output_root(out_dir);
  if (!out_handle) return fail(out_handle.error().wrap("batch IO"));
  // This scope stays alive until the function returns, so it spans the picture, record and
  // manifest writes below.
  const root_policy::io::OutputScope out_scope(out_dir, std::move(*out_handle));

  auto picture = error_level(*raster);
  if (!picture) return fail(std::move(picture.error()));
  auto png = image::encode_png(*picture);
  if (!png) return fail(invalid(png.error()));
  // The picture is written before the record, so the artifact name in the record refers to a file
  // that already exists.
  if (auto written = root_policy::io::write(out_dir / kPicture, std::span<const uint8_t>(*png)); !written)
    return fail(invalid(written.error().message()));

  auto quality = general::assessment::assess(*raster);
  if (!quality) return fail(std::move(quality.error()));

  const json::Value* ai = credentials->find("ai_generation");
  json::Array limitations;
  for (std::string_view l : kLimitations) limitations.emplace_back(l);
  // The count is taken before the candidates are converted. It appears as
  // counts.copy_move_candidates, next to a fixed publication_outputs count of 0.
  const uint64_t candidates = copies->size();
  // The members are listed in alphabetical order. "near_duplicates" is always null,
  // publication.outputs is always empty, and the verdict is fixed.
  json::Value record = object_of({
      {"ai_generation", ai != nullptr ? *ai : json::Value()},
      {"copy_move", object_of({{"can_show", json::Value("reciprocal FAST/oriented BRIEF self-matches clustered by translation")},
                               {"candidates", general::registration::copy_moves_to_value(*copies)},
                               {"cannot_show", json::Value("natural repetition can match; rotated/projective copies and "
                                                           "textureless edits may be missed; candidates do not establish "
                                                           "manipulation")}})},
      {"counts", object_of({{"copy_move_candidates", json::Value(candidates)}, {"publication_outputs", json::Value(0)}})},
      {"credentials", *credentials},
      {"error_level_analysis",
       object_of({{"artifact", json::Value(kPicture)},
                  {"assurance", json::Value("weak visual layer only")},
                  {"can_show", json::Value("local difference left by one recompression with this system's own JPEG "
                                           "encoder at quality 90, amplified 16 times")},
                  {"cannot_show", json::Value("does not identify edited regions, authenticity or AI generation; depends "
                                              "on content and compression")},
                  {"display_gain", json::Value(kElaGain)},
                  {"quality", json::Value(kElaQuality)}})},
      {"headers", std::move(*headers)},
      {"input", object_of({{"dimensions", json::Value(json::Array{json::Value(raster->width), json::Value(raster->height)})},
                           {"orientation_policy", json::Value("raw raster dimensions; EXIF orientation not applied")},
                           {"sha256", json::Value(localized::digest(bytes))}})},
      {"limitations", json::Value(std::move(limitations))},
      {"near_duplicates", json::Value()},
      {"operation", json::Value("inspect_image")},
      {"publication", object_of({{"can_show", json::Value("raw pixel adequacy for declared output/crop and content-dependent quality measures")},
                                 {"cannot_show", json::Value("no publication approval; no human readability or provenance proof")},
                                 {"outputs", json::Value::array()},
                                 {"quality", json::to_value(*quality)},
                                 {"text_legibility", object_of({{"reason", json::Value("no image-bound OCR/source observations supplied")},
                                                                {"status", json::Value("unavailable")}})}})},
      {"schema", json::Value(kSchema)},
      {"verdict", json::Value("unknown")},
  });

  // The record goes through report_links rather than a plain write, and a failure returns its
  // error unchanged.
  if (auto linked = report_links::write(out_dir / kRecordFile, record); !linked) return fail(std::move(linked.error()));
  // The manifest is written last, once both the picture and the record exist in out_dir.
  if (auto manifest = manifest::write(out_dir); !manifest) return fail(std::move(manifest.error()));
  // Success exits with code 0 and also hands the record back as the command's value.
  return Command{0, std::move(record)};
}

}  // namespace quorvex::batch::native

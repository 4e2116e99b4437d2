#pragma once
// The compare run: one comparison of a baseline and a capture end to end.
//
// The driver (`run`) checks its inputs, guards and clears the output
// directory, pairs the images of both sides by relative name, evaluates each
// pair on the shared data-parallel pool and writes the linked report, its
// review page and the run marker. Everything that goes wrong inside one pair
// ends up in that pair's entry; only configuration, input, output-directory
// and report-writing failures end the run.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "compare.hpp"
#include "config.hpp"
#include "error.hpp"
#include "hdr.hpp"
#include "image/codec.hpp"
#include "image/image.hpp"
#include "json.hpp"
#include "meta/meta.hpp"
#include "report/report.hpp"
#include "paths.hpp"

namespace quorvex::diagnostics {
class HeadStart;
}  // namespace quorvex::diagnostics

namespace quorvex::run {

// ---- file names -------------------------------------------------------------

inline constexpr std::string_view kReportFile = "quorvex-report.v1.json";
inline constexpr std::string_view kMarkerFile = ".quorvex-run";
// The three stages of the run marker.
inline constexpr std::string_view kMarkerIncomplete = "incomplete quorvex run\n";
inline constexpr std::string_view kMarkerBundle = "quorvex report bundle\n";
inline constexpr std::string_view kMarkerComplete = "complete quorvex run\n";
// The files whose presence as a regular file marks an earlier run's output.
inline constexpr std::string_view kOutputMarkers[] = {kReportFile, kMarkerFile};

// Path normalisation lives with the other path helpers.
using paths::normalise_path;

// ---- discovery and pairing ----------------------------------------------------

// One side of a pair: an image file, or an entry that was found but cannot be
// used (a symbolic link, an unreadable directory) with the reason.
struct Source {
  enum class Kind { Image, Unreadable };
  Kind kind = Kind::Image;
  std::filesystem::path path;  // Image
  std::string message;         // Unreadable

  static Source image(std::filesystem::path p) { return {Kind::Image, std::move(p), {}}; }
  static Source unreadable(std::string m) { return {Kind::Unreadable, {}, std::move(m)}; }
  bool is_image() const { return kind == Kind::Image; }
  friend bool operator==(const Source&, const Source&) = default;
};

// The images of one input directory by "/"-separated relative name, and the
// entries that cannot be used; both in byte order of names.
struct Collected {
  std::map<std::string, std::filesystem::path> images;
  std::map<std::string, std::string> unreadable;
};

struct Sides {
  std::optional<Source> baseline;
  std::optional<Source> capture;
  friend bool operator==(const Sides&, const Sides&) = default;
};

// Relative name -> both sides, in byte order of names.
using PairMap = std::map<std::string, Sides>;

// Refuses an output directory that lies inside an input (or is one), one that
// holds an input inside its `images` directory, and a non-empty directory
// without any of the marker files. Touches nothing.
Status guard_output_dir(const std::filesystem::path& out, std::span<const std::filesystem::path> inputs,
                        std::span<const std::string_view> markers);

// Removes the previous report's files that exist, in a fixed order; a link is
// removed as itself, a directory with its contents.
Status clear_previous_report(const std::filesystem::path& out);

// Walks an input directory (links below it are recorded, never followed).
Result<Collected> collect_images(const std::filesystem::path& dir);

// The "/"-joined components of `path` below `root`; none outside it or for root itself.
std::optional<std::string> relative_name(const std::filesystem::path& root, const std::filesystem::path& path);

// png, jpg, jpeg, exr, hdr, pdf or svg after the last "." of the file name
// (ASCII case ignored); a name whose only "." leads it has no extension.
bool has_image_extension(const std::filesystem::path& path);

// Baseline images, baseline unreadable entries, capture images, capture
// unreadable entries, each into its slot; a later insertion replaces.
PairMap pair_sides(const Collected& baseline, const Collected& capture);

struct Selection {
  std::vector<std::string> excluded;                     // name order
  std::vector<std::pair<std::string, Sides>> pairs;      // name order
};

// A name is excluded when an ignore pattern matches it or the entry patterns
// do not select it (an empty entry list selects every name).
Selection select_pairs(const PairMap& pairs, std::span<const config::Glob> ignore,
                       std::span<const std::string> entries);

// One standard-error warning per region or mask pattern that names no entry.
void warn_unmatched_globs(const config::RunConfig& config, std::span<const report::Entry> entries);

// ---- what a caller hands over ------------------------------------------------------

// An image the caller decoded already from bytes of the capture file, and how:
// the digest of those bytes, the format and the limits of its decode. The run
// still reads, digests and copies the capture itself; it uses this image in
// place of decoding what it read only when its bytes have the same digest and
// its own decode would be the same call on them (the same format, limits at
// least as wide, the image's size within the run's own limits). Any other
// image is dropped unused.
struct KeptDecode {
  image::Image image;
  std::string sha256;  // lowercase hex SHA-256 of the bytes decoded
  image::Format format = image::Format::Unknown;
  image::Limits limits;
};

struct Handoff {
  // In: taken (and emptied) by the run's one pair when the inputs are files.
  std::optional<KeptDecode> capture;
  // In: the same for the baseline side.
  std::optional<KeptDecode> baseline;
  // Out: the linked report document as written to the report file.
  std::optional<json::Value> written;
};

// The kept image when it stands for the run's own decode of `bytes` (read
// from `path`, with digest `sha256`); `kept` is emptied either way.
std::optional<image::Image> take_kept(std::optional<KeptDecode>& kept, const std::filesystem::path& path,
                                      std::span<const uint8_t> bytes, std::string_view sha256);

// ---- one pair -------------------------------------------------------------------

// A decoded side as the comparison saw it.
using SideImage = std::variant<image::RgbaImage, hdr::HdrImage>;

// The compared images of one pair and the comparison settings.
struct Compared {
  SideImage baseline;
  SideImage capture;
  std::filesystem::path baseline_path;
  std::filesystem::path capture_path;
  hdr::HdrConfig settings;
  // The capture file's bytes as read once for its digest and copy.
  std::span<const uint8_t> capture_bytes{};
  diagnostics::HeadStart* head_start = nullptr;  // the diagnosis's measurements started ahead, when any
  // The comparison is the 8-bit capture's own FLIP against the baseline, unmasked.
  bool plain_comparison = false;
};

// An image file as RGBA8 from the bytes read from it: pdf and svg through the
// bounded input loader, any other file by the codec its extension names.
Result<image::RgbaImage> decode(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// The same two roads at the native colour type; appends the side's sample
// exclusion notes (8-bit or HDR comparison as `hdr` says) to `notes`.
Result<image::Image> decode_audited(const std::filesystem::path& path, std::span<const uint8_t> bytes, bool hdr,
                                    std::string_view label, std::vector<std::string>& notes);

// Writes a side's bytes (read once from the checked file) to
// `images/<name>.d/<stem>.<ext>`; the report-relative path.
Result<std::string> copy_into_report(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                                     const std::filesystem::path& out, std::string_view name, std::string_view stem);

// The copy of one side (and the display image of an HDR side, decoded from
// `bytes`); none when an HDR side does not decode.
Result<std::optional<std::string>> copy_entry_side(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                                                   const std::filesystem::path& out, std::string_view name,
                                                   std::string_view side, const config::RunConfig& config);

// The run configuration of one pair: none when the run's own applies
// unchanged, else a copy with the capture-layer scope and ID layers (when the
// run configures capture layers).
Result<std::optional<config::RunConfig>> layered_config(report::Entry& entry, const std::filesystem::path& baseline,
                                         const std::filesystem::path& capture, const std::filesystem::path& out,
                                         std::string_view name, const image::Image& baseline_image,
                                         const image::Image& capture_image, const config::RunConfig& config);

// One pair into one entry: decode, compare and finish; never fails. `kept`,
// when given, is offered for the capture side, `kept_baseline` for the
// baseline side (see take_kept).
report::Entry build_entry(std::string_view name, const std::optional<Source>& baseline,
                          const std::optional<Source>& capture, const std::filesystem::path& out,
                          const hdr::HdrConfig& settings, const config::RunConfig& config,
                          std::optional<KeptDecode>* kept = nullptr,
                          std::optional<KeptDecode>* kept_baseline = nullptr);

// Regions, exclusions, heat map, hotspots, object IDs, status, diagnostics and
// the quality analyses of a compared pair.
Status finish_entry(report::Entry& entry, compare::Comparison comparison, const Compared& images,
                    const std::filesystem::path& out, const config::RunConfig& config);

// The difference diagnostics when enabled; a failure becomes a warning.
void run_diagnostics(report::Entry& entry, const compare::Comparison& comparison, const Compared& images,
                     const std::filesystem::path& out, const config::RunConfig& config);

// The configured quality analyses and the render evidence record.
// `metric_fail` says that the entry's fail so far comes from its FLIP metric
// alone: the only fail that the repeat-noise decision may turn back.
Status apply_quality(report::Entry& entry, std::span<const float> flip, uint32_t width, uint32_t height,
                     const Compared& images, const std::filesystem::path& out, const config::RunConfig& config,
                     bool metric_fail);

// What every pair of a run shares, read only.
struct PairContext {
  std::filesystem::path out;
  const config::RunConfig* config = nullptr;
  hdr::HdrConfig settings;
  const meta::MetaChecker* checker = nullptr;
  std::filesystem::path baseline_input;
  std::filesystem::path capture_input;
  bool file_mode = false;
  // Offered to the capture side of the one pair of file inputs.
  std::optional<KeptDecode>* kept = nullptr;
  // Offered to its baseline side.
  std::optional<KeptDecode>* kept_baseline = nullptr;
};

// The per-pair wrapper: the entry plus capture provenance, the metadata check,
// the sanity warnings and the non-finite consequences; never fails.
report::Entry evaluate_pair(const PairContext& context, std::string_view name, const Sides& sides);

// Applies a successful named metadata check to an entry. `carried` are the
// entry's reasons from before the check, without the not-checked placeholder.
void apply_meta(report::Entry& entry, const meta::MetaOutcome& outcome, std::vector<std::string> carried);

// ---- the run ----------------------------------------------------------------------

// The whole run with the standard-error warnings on; returns the linked report.
Result<report::Report> run(const std::filesystem::path& baseline, const std::filesystem::path& capture,
                           const std::filesystem::path& out, const config::RunConfig& config,
                           Handoff* handoff = nullptr);

// The pipeline; `warn` switches the two standard-error warnings.
Result<report::Report> run_inner(const std::filesystem::path& baseline, const std::filesystem::path& capture,
                                 const std::filesystem::path& out, const config::RunConfig& config, bool warn,
                                 Handoff* handoff = nullptr);

}  // namespace quorvex::run

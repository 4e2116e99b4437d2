#pragma once
// Object and material ID sidecars of a capture, and the attribution of the hot
// FLIP error inside each hotspot to the IDs under it.
//
// A capture frames/hero.png may carry, per ID kind ("object", "material"), one
// ID image (frames/hero.object-id.png or .exr) and one legend
// (frames/hero.object-id.json) that names the IDs. The attribution reads them,
// copies them into the entry's output directory and proves by SHA-256 that
// what it measured is what it copied.
//
// A grey PNG ID image (8 or 16 bit) holds each ID as its sample value (a
// 16-bit sample 513 is ID 513, not a value scaled to 8 bits); a colour PNG
// packs its 8-bit R, G and B into one ID; an EXR holds the ID as its red value.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "hotspots.hpp"
#include "object_ids/records.hpp"
#include "pixel_mask.hpp"

namespace quorvex::object_ids {

// The ID kinds in the order in which they are attributed.
inline constexpr std::array<std::string_view, 2> kKinds = {"object", "material"};

// The legend schema identifier.
inline constexpr std::string_view kLegendSchema = "quorvex-object-ids.v1";

// Largest ID (24 bits).
inline constexpr uint32_t kMaxId = 16777215;

// Name of hot pixels whose ID 0 has no legend entry.
inline constexpr std::string_view kUnlabeled = "<unlabeled>";

// ---- records ---------------------------------------------------------------

// The legend file as written beside the ID image.
struct Legend {
  std::string schema;
  std::string kind;
  std::map<std::string, std::string> ids;  // decimal ID text -> name
};

template <class V>
void describe(V& v, Legend& r) {
  v.name("Legend");
  v.field("schema", r.schema);
  v.field("kind", r.kind);
  v.field("ids", r.ids);
}

// ---- sidecar files ----------------------------------------------------------

// Whether a "/"-separated file name is that of an ID image (ends, ASCII letters
// lowered, in ".object-id.png", ".object-id.exr", ".material-id.png" or
// ".material-id.exr"). Image discovery leaves such files out.
bool is_sidecar_image_name(std::string_view name);

// The sibling of the capture named "{stem}.{kind}-id.{ext}". Fails with
// "non-UTF8 capture stem: {capture}" when the capture has no UTF-8 file stem.
Result<std::filesystem::path> sidecar(const std::filesystem::path& capture, std::string_view kind,
                                      std::string_view ext);

// True for a regular file, false when nothing exists at the path; a symbolic
// link, any other kind of file or an unreadable entry fails.
Result<bool> present(const std::filesystem::path& path);

// The width * height IDs of an ID image, row-major. A path whose extension is
// "exr" (any letter case) takes the integer red value of each pixel; any other
// packs its 8-bit RGB as r << 16 | g << 8 | b.
Result<std::vector<uint32_t>> decode_ids(const std::filesystem::path& path, uint32_t width, uint32_t height);

// Reads and validates the legend bytes for the kind: ID to name, by ID.
Result<std::map<uint32_t, std::string>> validate_legend(std::string_view bytes,
                                                        const std::filesystem::path& legend_path,
                                                        std::string_view kind);

// ---- attribution ------------------------------------------------------------

// What one call attributes: the pair's FLIP map and its hotspots.
struct Measured {
  std::span<const float> map;                  // width * height FLIP values, row-major
  std::span<const report::Hotspot> hotspots;   // the entry's hotspots in report order
  MaskView mask;                               // lowest bit set: pixel excluded
  uint32_t width = 0;
  uint32_t height = 0;
  float threshold = 0.1f;                      // a pixel is hot when its value is above this
};

// Where the sidecars come from and go to.
struct Place {
  std::filesystem::path capture;   // the capture side's input image
  std::filesystem::path out_dir;   // the run's output directory
  std::string entry;               // the entry name; its directory is images/{entry}.d
};

// The attribution of one kind: nothing when the kind has no sidecar at all.
Result<std::optional<Attribution>> one_kind(std::string_view kind, const Place& place, const Measured& measured);

// "object" then "material"; the first failure ends the call.
Result<std::vector<Attribution>> attribute(const Place& place, const Measured& measured);

}  // namespace quorvex::object_ids

#pragma once
// Float error maps of a compared pair: the per-pixel FLIP map and fifteen grids
// of tile statistics from its spatial evidence, in memory, as NPY bytes, and
// written as NPY and OpenEXR files with a JSON index.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "evidence_quality/spatial.hpp"
#include "json.hpp"
#include "pixel_mask.hpp"

namespace quorvex::evidence_quality::maps {

inline constexpr std::string_view kSchema = "quorvex-error-maps.v1";
inline constexpr std::string_view kLayout =
    "row-major float32; shape [height,width]; NaN=excluded/unavailable; EXR R/G/B replicate scalar, no display "
    "scaling; tile grids are not per-pixel interpolation";

// One float map, row-major; NaN marks an excluded or unavailable value.
struct Map {
  std::string name;
  std::string unit;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<float> values;
};

// One written map: its shape [height, width] and the files relative to the
// output directory.
struct Artifact {
  std::string name;
  std::array<uint32_t, 2> shape{};
  std::string unit;
  std::string npy;
  std::string exr;
};

struct Index {
  std::string schema{kSchema};
  std::string layout{kLayout};
  std::vector<Artifact> maps;
};

template <class V>
void describe(V& v, Artifact& a) {
  v.name("Artifact");
  v.field("name", a.name);
  v.field("shape", a.shape);
  v.field("unit", a.unit);
  v.field("npy", a.npy);
  v.field("exr", a.exr);
}

template <class V>
void describe(V& v, Index& i) {
  v.name("Index");
  v.field("schema", i.schema);
  v.field("layout", i.layout);
  v.field("maps", i.maps);
}

// The first 16 lowercase hexadecimal digits of the SHA-256 of `name`.
std::string entry_hash(std::string_view name);

// "flip" (NaN where `mask` excludes), then with a spatial record its fifteen
// tile grids.
Result<std::vector<Map>> collect(std::span<const float> flip, uint32_t width, uint32_t height, MaskView mask,
                                 const spatial::SpatialReport* spatial);

// The tiles of a spatial record and their size.
struct TileGrid {
  uint32_t tile_size = 0;
  std::span<const spatial::Tile> tiles;
};

// The same maps from the tiles alone.
Result<std::vector<Map>> collect(std::span<const float> flip, uint32_t width, uint32_t height, MaskView mask,
                                 std::optional<TileGrid> grid);

// Writes every map as "maps/{hash}/{name}.npy" and ".exr" under `base` with
// an "index.json"; returns the index path relative to `base`.
Result<std::string> write(std::span<const Map> maps, const std::filesystem::path& base, std::string_view key);

// One image input of the in-memory export: encoded bytes, or a file path.
struct Source {
  bool is_path = false;
  std::string bytes;
  std::filesystem::path path;
};

// The FLIP map (67 pixels per degree) and the tile grids of two images, with
// the default spatial settings at `tile_size`; nothing is written.
Result<std::vector<Map>> compare(const Source& reference, const Source& candidate, uint32_t tile_size);

// NPY version 1.0 bytes of one map: little-endian float32, shape (height, width).
Result<std::vector<uint8_t>> npy(const Map& map);

}  // namespace quorvex::evidence_quality::maps

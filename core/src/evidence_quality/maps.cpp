/*
 * Builds and writes float error maps for a compared pair. collect turns a FLIP buffer into the
 * "flip" map and, when tile statistics are given, adds one coarse grid for each entry of
 * kStatistics. compare decodes two sources, computes FLIP and the tiles itself, and passes them to
 * collect. npy encodes one map, and write stores each map as NPY and as tiled OpenEXR under a
 * directory named from the entry key, followed by a JSON index of what it wrote.
 */
#include "evidence_quality/maps.hpp"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfTileDescription.h>
#include <ImfIO.h>
#include <ImfTiledOutputFile.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <system_error>

#include "threads.hpp"

#include "compare.hpp"
#include "evidence_quality/evidence_quality.hpp"
#include "image/exr_memory.hpp"
#include "localized.hpp"
#include "root_policy/io.hpp"

namespace fs = std::filesystem;

namespace quorvex::evidence_quality::maps {
namespace {

namespace msg {
constexpr const char* kGeometry = "map geometry differs";
constexpr const char* kName = "invalid map name";
constexpr const char* kDimensions = "invalid map dimensions";
constexpr const char* kCreating = "creating maps";
constexpr const char* kWritingNpy = "writing NPY";
constexpr const char* kWritingIndex = "writing map index";
constexpr const char* kUnit = "spatial-1 recorded statistic";
}  // namespace msg

// NaN value written where a pixel is masked out or a tile has no value, matching the layout's
// "NaN=excluded/unavailable".
const float kNan = std::bit_cast<float>(uint32_t(0x7FC00000));

using Reader = std::optional<double> (*)(const spatial::Tile&);

// Pairs a map-name suffix with the tile field it reads; read returns none when the tile has no
// value for that field.
struct Statistic {
  const char* name;
  Reader read;
};

// The tile grids, in map order: a name and the tile field it reads.
constexpr Statistic kStatistics[] = {
    {"baseline_mean", [](const spatial::Tile& t) -> std::optional<double> { return t.baseline_mean; }},
    {"candidate_mean", [](const spatial::Tile& t) -> std::optional<double> { return t.candidate_mean; }},
    {"signed_shift", [](const spatial::Tile& t) -> std::optional<double> { return t.signed_shift; }},
    {"relative_shift", [](const spatial::Tile& t) -> std::optional<double> { return t.relative_shift; }},
    {"shift_ci_low", [](const spatial::Tile& t) -> std::optional<double> { return t.shift_ci[0]; }},
    {"shift_ci_high", [](const spatial::Tile& t) -> std::optional<double> { return t.shift_ci[1]; }},
    {"baseline_contrast", [](const spatial::Tile& t) -> std::optional<double> { return t.baseline_contrast; }},
    {"candidate_contrast", [](const spatial::Tile& t) -> std::optional<double> { return t.candidate_contrast; }},
    {"variance_ratio", [](const spatial::Tile& t) { return t.variance_ratio; }},
    {"detail_energy_ratio", [](const spatial::Tile& t) { return t.detail_energy_ratio; }},
    {"baseline_gap", [](const spatial::Tile& t) { return t.baseline_gap; }},
    {"candidate_gap", [](const spatial::Tile& t) { return t.candidate_gap; }},
    {"gap_change", [](const spatial::Tile& t) { return t.gap_change; }},
    {"mean_flip", [](const spatial::Tile& t) -> std::optional<double> { return t.mean_flip; }},
    {"coarse_mean_flip", [](const spatial::Tile& t) -> std::optional<double> { return t.coarse_mean_flip; }},
};

Error invalid(std::string text) { return Error::invalid_configuration(std::move(text)); }

// Limits names to ASCII letters, digits and underscore, since each name becomes a file name inside
// the maps directory; separators and dots are refused.
bool valid_name(std::string_view name) {
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// Writes `bytes` whole to a new file at `path`, never through a link; the
// reason of a failure.
std::optional<std::string> write_file(const fs::path& path, std::span<const uint8_t> bytes) {
  if (auto w = root_policy::io::write_output(path, bytes); !w) return w.error().message();
  return std::nullopt;
}


// A tiled (64 x 64, RLE) float RGB OpenEXR file whose three channels all hold
// the map value; a partly written file is removed.
Status write_exr(const Map& map, const fs::path& path) {
  std::string failure;
  try {
    Imf::Header header(int(map.width), int(map.height));
    header.compression() = Imf::RLE_COMPRESSION;
    header.setTileDescription(Imf::TileDescription(64, 64, Imf::ONE_LEVEL));
    for (const char* c : {"R", "G", "B"}) header.channels().insert(c, Imf::Channel(Imf::FLOAT));
    image::MemoryOStream stream;
    {
      // The file is encoded into memory, and its lifetime ends with this block, before stream.out
      // is handed to write_file.
      Imf::TiledOutputFile file(stream, header);
      Imf::FrameBuffer fb;
      // Slice takes a non-const pointer, but writing only reads through it. All three slices share
      // one base, with an x stride of one float and a y stride of one row, so R, G and B each
      // carry the same value.
      char* base = const_cast<char*>(reinterpret_cast<const char*>(map.values.data()));
      for (const char* c : {"R", "G", "B"})
        fb.insert(c, Imf::Slice(Imf::FLOAT, base, sizeof(float), sizeof(float) * size_t(map.width)));
      file.setFrameBuffer(fb);
      file.writeTiles(0, file.numXTiles() - 1, 0, file.numYTiles() - 1);
    }
    // Only a fully encoded file reaches the disk; an encoder exception goes to the catch below
    // before anything is written.
    if (auto e = write_file(path, stream.out)) {
      failure = *e;
    } else {
      return {};
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  return fail(invalid(fmt::format("writing float EXR: {}", failure)));
}

}  // namespace

std::string entry_hash(std::string_view name) { return localized::digest(name).substr(0, 16); }

Result<std::vector<Map>> collect(std::span<const float> flip, uint32_t width, uint32_t height, MaskView mask,
                                 const spatial::SpatialReport* spatial) {
  if (spatial == nullptr) return collect(flip, width, height, mask, std::nullopt);
  return collect(flip, width, height, mask, TileGrid{spatial->policy.tile_size, spatial->tiles});
}

Result<std::vector<Map>> collect(std::span<const float> flip, uint32_t width, uint32_t height, MaskView mask,
                                 std::optional<TileGrid> grid) {
  const uint64_t n = flip.size();
  // The buffer must hold exactly width*height samples, and a mask, when given, must have one entry
  // per sample.
  if (n != uint64_t(width) * height || (mask && mask->size() != n)) return fail(invalid(msg::kGeometry));
  std::vector<Map> out;
  Map f{"flip", "FLIP [0,1]", width, height, std::vector<float>(flip.begin(), flip.end())};
  if (mask)
    for (size_t i = 0; i < n; ++i)
      if ((*mask)[i] != 0) f.values[i] = kNan;
  out.push_back(std::move(f));
  if (!grid) return out;
  const uint32_t t = grid->tile_size;
  // The grid size rounds up so that a partial last tile counts: width 100 with tile size 64 gives
  // 2 columns. Values follow the order of grid->tiles, one per tile.
  const uint32_t gw = width / t + (width % t != 0), gh = height / t + (height % t != 0);
  for (const Statistic& s : kStatistics) {
    Map m{fmt::format("tile_{}", s.name), msg::kUnit, gw, gh, {}};
    m.values.reserve(grid->tiles.size());
    for (const spatial::Tile& tile : grid->tiles) {
      std::optional<double> v;
      // A tile with no pixels becomes NaN even if its fields hold values.
      if (tile.pixels > 0) v = s.read(tile);
      m.values.push_back(v ? float(*v) : kNan);
    }
    out.push_back(std::move(m));
  }
  return out;
}

namespace {

constexpr uint64_t kSourceByteLimit = 67'108'864;

Result<image::RgbaImage> load(const Source& source, std::string_view name) {
  Result<image::Image> img = fail(Error::message(""));
  if (source.is_path) {
    // A path source is read under a 64 MiB cap before decoding; a byte source is decoded straight
    // from the string's bytes.
    auto bytes = read(source.path, kSourceByteLimit);
    if (!bytes) return fail(bytes.error());
    img = decode(*bytes, name);
  } else {
    img = decode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(source.bytes.data()), source.bytes.size()),
                 name);
  }
  if (!img) return fail(img.error());
  // Both sides are converted to 8-bit RGBA, the form compare_rgba_map takes.
  return rgba8(std::move(*img));
}

}  // namespace

Result<std::vector<Map>> compare(const Source& reference, const Source& candidate, uint32_t tile_size) {
  // Both sides decoded at once; the reference's failure is reported first.
  Result<image::RgbaImage> base = fail(Error::message("")), cand = fail(Error::message(""));
  threads::parallel_invoke([&] { base = load(reference, "reference"); }, [&] { cand = load(candidate, "candidate"); });
  if (!base) return fail(base.error());
  if (!cand) return fail(cand.error());
  const compare::HdrConfig options{};
  // The candidate is passed first and the reference second.
  auto flip = compare::compare_rgba_map(*cand, *base, options);
  if (!flip) return fail(flip.error());
  spatial::Policy policy;
  policy.tile_size = tile_size;
  // Only the report's tiles are collected: they are made without the rest.
  auto tiles = spatial::analyze_tiles(*base, *cand, *flip, std::nullopt, std::nullopt, policy, options);
  if (!tiles) return fail(tiles.error());
  // The maps take the candidate's size; collect refuses the result if the FLIP buffer does not
  // match it.
  return collect(*flip, cand->width, cand->height, std::nullopt, TileGrid{tile_size, *tiles});
}

Result<std::vector<uint8_t>> npy(const Map& map) {
  if (map.width == 0 || map.height == 0 || map.values.size() != uint64_t(map.width) * map.height)
    return fail(invalid(msg::kDimensions));
  std::string header =
      fmt::format("{{'descr': '<f4', 'fortran_order': False, 'shape': ({}, {}), }}", map.height, map.width);
  // Pads so that the 10-byte preamble, the header, the padding and the closing newline fill a
  // multiple of 64 bytes. A 70-byte header gets (117-6)%64 = 47 spaces, for a total of 10+70+47+1
  // = 128.
  const size_t pad = (64 + 53 - header.size() % 64) % 64;
  header.append(pad, ' ');
  header.push_back('\n');
  std::vector<uint8_t> out;
  out.reserve(10 + header.size() + 4 * map.values.size());
  for (uint8_t b : {uint8_t(0x93), uint8_t('N'), uint8_t('U'), uint8_t('M'), uint8_t('P'), uint8_t('Y'),
                    uint8_t(1), uint8_t(0)})
    out.push_back(b);
  // Header length as a little-endian 16-bit value, counting the padding and the newline.
  out.push_back(uint8_t(header.size() & 0xff));
  out.push_back(uint8_t(header.size() >> 8));
  out.insert(out.end(), header.begin(), header.end());
  for (float v : map.values) {
    // Bytes are emitted least significant first, so the data is little-endian, matching '<f4', on
    // any host.
    const uint32_t bits = std::bit_cast<uint32_t>(v);
    for (int b = 0; b < 4; ++b) out.push_back(uint8_t(bits >> (8 * b)));
  }
  return out;
}

Result<std::string> write(std::span<const Map> maps, const fs::path& base, std::string_view key) {
  // Each key gets its own directory named by a fixed-length hash of the key, so map names only
  // need to be unique within one entry.
  const std::string dir = fmt::format("maps/{}", entry_hash(key));
  if (auto made = root_policy::io::make_output_dirs(base / dir); !made)
    return fail(Error::io(msg::kCreating, made.error().message()));
  Index index;
  // Maps are written in turn and the first failure returns at once; files already written for
  // earlier maps stay, and no index is written.
  for (const Map& m : maps) {
    if (!valid_name(m.name)) return fail(invalid(msg::kName));
    auto bytes = npy(m);
    if (!bytes) return fail(bytes.error());
    const std::string npy_rel = fmt::format("{}/{}.npy", dir, m.name);
    const std::string exr_rel = fmt::format("{}/{}.exr", dir, m.name);
    if (auto e = write_file(base / npy_rel, *bytes)) return fail(Error::io(msg::kWritingNpy, *e));
    if (auto st = write_exr(m, base / exr_rel); !st) return fail(st.error());
    index.maps.push_back(Artifact{m.name, {m.height, m.width}, m.unit, npy_rel, exr_rel});
  }
  // The index is written last, so it lists only maps whose NPY and EXR files were both written.
  const std::string index_rel = dir + "/index.json";
  const std::string text = json::to_pretty(index);
  if (auto e = write_file(base / index_rel, std::span<const uint8_t>(
                                                reinterpret_cast<const uint8_t*>(text.data()), text.size())))
    return fail(Error::io(msg::kWritingIndex, *e));
  // Returned relative to base, like every path recorded in the index.
  return index_rel;
}

}  // namespace quorvex::evidence_quality::maps

#pragma once
// The noise floor of repeat captures of one arm, per tile and for the whole
// frame, and the decision of a compared pair against it.
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "evidence_quality/spatial.hpp"
#include "image/image.hpp"
#include "json.hpp"
#include "pixel_mask.hpp"

namespace quorvex::evidence_quality::repeat_noise {

inline constexpr size_t kMinRepeats = 2;
inline constexpr size_t kMaxRepeats = 32;
inline constexpr uint32_t kMinTile = 4;
inline constexpr uint32_t kMaxTile = 4096;
// K (K - 1) W H, twice the pairwise pixel work.
inline constexpr uint64_t kPairwiseBudget = 134'217'728;
inline constexpr double kEpsilon = 1e-12;
inline constexpr const char* kMethod =
    "max_pairwise_rgb_luminance_envelope_v1; numeric epsilon=1e-12; finite repeats are an empirical envelope, not "
    "population coverage";
inline constexpr const char* kTextureNoiseOnly = "texture_noise_only";
inline constexpr const char* kSystematicShift = "systematic_shift";

struct Tile {
  std::array<uint32_t, 4> rect_px{};
  uint64_t pixels = 0;
  double mean_limit = 0;
  double rms_limit = 0;
  bool operator==(const Tile&) const = default;
};

template <class V>
void describe(V& v, Tile& t) {
  v.name("Tile");
  v.ignore_unknown_fields();
  v.field("rect_px", t.rect_px);
  v.field("pixels", t.pixels);
  v.field("mean_limit", t.mean_limit);
  v.field("rms_limit", t.rms_limit);
}

struct Floor {
  std::vector<std::string> repeat_sha256;
  std::array<uint32_t, 2> dimensions{};
  uint32_t tile_size = 0;
  double global_mean_limit = 0;
  double global_rms_limit = 0;
  std::vector<Tile> tiles;
  bool operator==(const Floor&) const = default;
};

template <class V>
void describe(V& v, Floor& f) {
  v.name("Floor");
  v.ignore_unknown_fields();
  v.field("repeat_sha256", f.repeat_sha256);
  v.field("dimensions", f.dimensions);
  v.field("tile_size", f.tile_size);
  v.field("global_mean_limit", f.global_mean_limit);
  v.field("global_rms_limit", f.global_rms_limit);
  v.field("tiles", f.tiles);
}

struct Decision {
  std::string class_;
  Floor floor;
  double signed_mean = 0;
  double rms = 0;
  std::vector<uint64_t> beyond_tiles;
  std::string method = kMethod;
  bool operator==(const Decision&) const = default;
};

template <class V>
void describe(V& v, Decision& d) {
  v.name("Decision");
  v.ignore_unknown_fields();
  v.field("class", d.class_);
  v.field("floor", d.floor);
  v.field("signed_mean", d.signed_mean);
  v.field("rms", d.rms);
  v.field("beyond_tiles", d.beyond_tiles);
  v.field("method", d.method);
}

struct Moments {
  double signed_mean = 0;
  double rms = 0;
  uint64_t pixels = 0;
};

// The repeat capture files of one pair: a repeat naming a directory gives the
// pair's name resolved inside it; any other repeat is the capture itself.
Result<std::vector<std::filesystem::path>> paths(std::span<const std::filesystem::path> repeats,
                                                 std::string_view name);

// The floor of the captures with square tiles of `tile_size`; `scope` true =
// pixel left out.
Result<Floor> build(std::span<const std::filesystem::path> captures, uint32_t tile_size, MaskView scope);

// Signed Rec. 709 luma mean, RGB root-mean-square difference (second minus
// first) and measured pixel count over `rect` [x, y, w, h] of two working images.
Moments moments(std::span<const spatial::Triple> first, std::span<const spatial::Triple> second, uint32_t width,
                std::array<uint32_t, 4> rect, MaskView scope);

// The pair judged against the floor: baseline first, capture second.
Result<Decision> decide(const image::RgbaImage& baseline, const image::RgbaImage& capture, const Floor& floor,
                        MaskView scope);

}  // namespace quorvex::evidence_quality::repeat_noise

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
#include "evidence_quality/records.hpp"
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

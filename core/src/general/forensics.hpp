#pragma once
// Raw, unqualified observations about an image's history: low-frequency DCT
// histogram gaps after requantisation with the current table, periodicity of
// second-derivative energy, and the quantisation table family. Every
// observation carries what it can and cannot show; no verdict is drawn.
#include "error.hpp"
#include "image/image.hpp"
#include "json.hpp"

namespace quorvex::general::forensics {

inline constexpr uint64_t kMaxPixels = 16'777'216;
inline constexpr uint32_t kMaxBlocks = 4096;
inline constexpr uint32_t kWindowSide = 512;

// `tables` is the "quantisation_tables" list of the header record (anything
// else yields no coefficient records). Refuses an empty raster or one above
// 16,777,216 pixels with "forensic raster bounds".
Result<json::Value> indicators(const image::RgbaImage& raster, const json::Value& tables);

}  // namespace quorvex::general::forensics

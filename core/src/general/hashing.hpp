#pragma once
// Perceptual hashes of one decoded image: average hash (8 x 8 thumbnail
// against its mean), difference hash (9 x 8 thumbnail, left-to-right
// gradient signs) and DCT hash (low 8 x 8 band of a 32 x 32 cosine transform
// against its median). Compared by Hamming distance, by each caller.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "image/image.hpp"
#include "json.hpp"

namespace quorvex::general::hashing {

struct Hashes {
  uint64_t ahash = 0;
  uint64_t dhash = 0;
  uint64_t phash = 0;

  friend bool operator==(const Hashes&, const Hashes&) = default;
};

template <class V>
void describe(V& v, Hashes& h) {
  v.name("Hashes");
  v.field("ahash", h.ahash);
  v.field("dhash", h.dhash);
  v.field("phash", h.phash);
}

// Rows u = 0..7 of the DCT-II basis for 32 samples:
// cos(((u * (2x + 1)) * pi) * (1 / 64)).
std::array<std::array<double, 32>, 8> basis_rows();

// The three hashes of a non-empty raster, flattened over white first.
Hashes hash(const image::RgbaImage& raster);

// The hashes of an 8-bit luma plane (the steps after flattening).
Hashes hash_luma(std::span<const uint8_t> luma, uint32_t width, uint32_t height);

// Set bits of a ^ b.
inline int distance(uint64_t a, uint64_t b) { return __builtin_popcountll(a ^ b); }

}  // namespace quorvex::general::hashing

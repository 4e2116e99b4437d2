#pragma once
// A small deflate encoder for filtered image rows: greedy matches found by a
// one-entry hash of four bytes, one block of dynamic Huffman codes (optimal
// lengths within the format's limits) per piece. A piece is compressed on its
// own, with no reference to earlier pieces, so the pieces of one stream can be
// made side by side; a piece that is not the last ends byte-aligned (an empty
// stored block after its block), so pieces join by plain concatenation. The
// bytes depend only on the input and the piece boundaries.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvex::image::deflate {

// Appends the raw deflate data of `input` to `out`: one block, final when
// `last`, else followed by an empty stored block.
void compress_piece(std::span<const uint8_t> input, bool last, std::vector<uint8_t>& out);

// Optimal code lengths for the `n` (at most 286) symbols, none longer than
// `limit` (at most 15, 2^limit >= n), for the symbols with a non-zero count, 0 for the
// others; when fewer than two counts are non-zero, the first unused symbols
// are given a count of one, so that the code is always complete.
void code_lengths(const uint32_t* counts, int n, int limit, uint8_t* lengths);

}  // namespace quorvex::image::deflate

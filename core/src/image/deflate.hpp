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

// The Adler-32 checksum of a zlib stream, continued over `data` from
// `adler` (1 to begin): SSE2 where the target has it, the same integers by
// plain code (adler32_plain) elsewhere.
uint32_t adler32(uint32_t adler, std::span<const uint8_t> data);
uint32_t adler32_plain(uint32_t adler, std::span<const uint8_t> data);
// The same continued over n zero bytes.
uint32_t adler32_zeros(uint32_t adler, size_t n);

// Optimal code lengths for the `n` (at most 286) symbols, none longer than
// `limit` (at most 15, 2^limit >= n), for the symbols with a non-zero count, 0 for the
// others; when fewer than two counts are non-zero, the first unused symbols
// are given a count of one, so that the code is always complete.
void code_lengths(const uint32_t* counts, int n, int limit, uint8_t* lengths);

}  // namespace quorvex::image::deflate

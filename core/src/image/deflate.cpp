#include "image/deflate.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvex::image::deflate {

namespace {

constexpr size_t kWindow = 32768;
constexpr size_t kMinMatch = 4;
constexpr size_t kMaxMatch = 258;
constexpr int kHashBits = 15;
constexpr int kLitLenSymbols = 286;
constexpr int kDistSymbols = 30;
constexpr int kCodeLenSymbols = 19;
constexpr int kEndOfBlock = 256;
constexpr int kMaxBits = 15;
constexpr int kMaxCodeLenBits = 7;

constexpr std::array<uint16_t, 29> kLenBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<uint8_t, 29> kLenExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<uint16_t, 30> kDistBase = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,
                                                33,  49,  65,  97,  129, 193,  257,  385,  513,  769,
                                                1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<uint8_t, 30> kDistExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which the lengths of the code-length code are stored.
constexpr std::array<uint8_t, 19> kCodeLenOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

struct Tables {
  // Length code (0..28) by length - 3.
  std::array<uint8_t, 256> length_code{};
  // Distance code by distance - 1 below 256, then by 256 + ((distance - 1) >> 7).
  std::array<uint8_t, 512> dist_code{};
};

constexpr Tables make_tables() {
  Tables t;
  // In order, so that length 258 ends with its own code 28, not code 27's top value.
  for (size_t c = 0; c < kLenBase.size(); ++c)
    for (size_t i = 0; i < (size_t(1) << kLenExtra[c]) && kLenBase[c] - 3 + i < 256; ++i)
      t.length_code[kLenBase[c] - 3 + i] = uint8_t(c);
  for (size_t c = 0; c < kDistBase.size(); ++c)
    for (size_t i = 0; i < (size_t(1) << kDistExtra[c]); ++i) {
      const size_t d = kDistBase[c] - 1 + i;
      t.dist_code[d < 256 ? d : 256 + (d >> 7)] = uint8_t(c);
    }
  return t;
}

constexpr Tables kTables = make_tables();

inline uint8_t dist_code(uint32_t d) { return kTables.dist_code[d < 256 ? d : 256 + (d >> 7)]; }

// A token: a literal byte, or a match with kMatch set, (length - 3) in bits
// 16..23 and (distance - 1) in bits 0..14.
constexpr uint32_t kMatch = 1u << 31;

inline uint32_t load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// How many bytes at a and b agree, from `from` up to `limit`.
inline size_t match_length(const uint8_t* a, const uint8_t* b, size_t from, size_t limit) {
  size_t len = from;
  while (len + 8 <= limit) {
    const uint64_t x = load64(a + len) ^ load64(b + len);
    if (x != 0) {
      // The first differing byte in memory order.
      if constexpr (std::endian::native == std::endian::little) return len + size_t(std::countr_zero(x) >> 3);
      else return len + size_t(std::countl_zero(x) >> 3);
    }
    len += 8;
  }
  while (len < limit && a[len] == b[len]) ++len;
  return len;
}

// Canonical codes of the lengths, bit-reversed for a writer that fills bytes
// from their low bit.
void canonical_codes(const uint8_t* lens, int n, uint16_t* codes) {
  std::array<uint16_t, kMaxBits + 1> count{}, next{};
  for (int i = 0; i < n; ++i) ++count[lens[i]];
  count[0] = 0;
  uint16_t code = 0;
  for (int bits = 1; bits <= kMaxBits; ++bits) {
    code = uint16_t((code + count[size_t(bits - 1)]) << 1);
    next[size_t(bits)] = code;
  }
  for (int i = 0; i < n; ++i) {
    if (lens[i] == 0) continue;
    uint16_t c = next[lens[i]]++, r = 0;
    for (int b = 0; b < lens[i]; ++b, c >>= 1) r = uint16_t(r << 1 | (c & 1));
    codes[i] = r;
  }
}

// Bits written from the low bit of each byte up; room is reserved by the caller.
struct BitWriter {
  uint8_t* p;
  uint64_t acc = 0;
  int n = 0;

  void put(uint32_t value, int bits) {
    acc |= uint64_t(value) << n;
    n += bits;
    if (n >= 32) {
      for (int i = 0; i < 4; ++i) p[i] = uint8_t(acc >> (8 * i));
      p += 4;
      acc >>= 32;
      n -= 32;
    }
  }
  // Pads with zero bits to a whole byte.
  void align() {
    while (n > 0) {
      *p++ = uint8_t(acc);
      acc >>= 8;
      n -= 8;
    }
    acc = 0;
    n = 0;
  }
};

// A thread's buffers, kept from piece to piece. The hash table is not
// cleared between pieces: a piece's positions are stored as `base` + 1-based
// position, and an entry at or below `base` belongs to an earlier piece, so
// it is never taken (the table reads as if cleared).
struct Scratch {
  std::vector<uint32_t> head;
  uint32_t base = 0;
  std::vector<uint32_t> tokens;
  std::vector<uint8_t> bits;
};

constexpr uint32_t kAdlerMod = 65521;

// Runs of at most 5552 bytes (the longest whose sums cannot overflow 32 bits)
// are summed in blocks of 16: for blocks j with byte sums S_j and sums W_j
// weighted 16 down to 1, b grows by 16 * blocks * a + 16 * (S_0 + (S_0 + S_1)
// + ...) + sum W_j, then both are reduced.
template <bool Sse2>
uint32_t adler32_blocks(uint32_t adler, std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  uint64_t a = adler & 0xFFFF, b = adler >> 16;
  while (n >= 16) {
    size_t blocks = std::min<size_t>(n, 5552) / 16;
    const size_t bytes = blocks * 16;
    n -= bytes;
    uint32_t sum = 0, prefix = 0, weighted = 0;
#if defined(__SSE2__)
    if constexpr (Sse2) {
      const __m128i zero = _mm_setzero_si128();
      const __m128i w_lo = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
      const __m128i w_hi = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
      __m128i vs = zero, vprefix = zero, vw = zero;
      for (; blocks > 0; --blocks, p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        vprefix = _mm_add_epi32(vprefix, vs);
        vs = _mm_add_epi32(vs, _mm_sad_epu8(v, zero));
        vw = _mm_add_epi32(vw, _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), w_lo));
        vw = _mm_add_epi32(vw, _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), w_hi));
      }
      const auto lanes = [](__m128i v) {
        alignas(16) uint32_t x[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(x), v);
        return x[0] + x[1] + x[2] + x[3];
      };
      sum = lanes(vs);
      prefix = lanes(vprefix);
      weighted = lanes(vw);
    }
#endif
    if constexpr (!Sse2) {
      for (; blocks > 0; --blocks, p += 16) {
        prefix += sum;
        for (uint32_t i = 0; i < 16; ++i) {
          sum += p[i];
          weighted += (16 - i) * p[i];
        }
      }
    }
    b = (b + a * bytes + 16 * uint64_t(prefix) + weighted) % kAdlerMod;
    a = (a + sum) % kAdlerMod;
  }
  for (; n > 0; --n) {
    a += *p++;
    b += a;
  }
  return uint32_t(b % kAdlerMod) << 16 | uint32_t(a % kAdlerMod);
}

}  // namespace

uint32_t adler32(uint32_t adler, std::span<const uint8_t> data) {
#if defined(__SSE2__)
  return adler32_blocks<true>(adler, data);
#else
  return adler32_blocks<false>(adler, data);
#endif
}

uint32_t adler32_plain(uint32_t adler, std::span<const uint8_t> data) { return adler32_blocks<false>(adler, data); }

uint32_t adler32_zeros(uint32_t adler, size_t n) {
  const uint64_t a = adler & 0xFFFF, b = adler >> 16;
  return uint32_t((b + a * (n % kAdlerMod)) % kAdlerMod) << 16 | uint32_t(a);
}

// Package-merge: each level's list holds the leaves merged with the pairs of
// the level below; the cheapest 2m - 2 items of the top level give each leaf
// its depth.
void code_lengths(const uint32_t* freq, int n, int limit, uint8_t* lens) {
  struct Leaf {
    uint32_t freq;
    uint16_t symbol;
  };
  struct Item {
    uint64_t weight;
    int leaf;  // index into the leaves; -1 for a package
  };
  std::array<Leaf, kLitLenSymbols> leaves;
  int m = 0;
  for (int i = 0; i < n; ++i)
    if (freq[i] != 0) leaves[m++] = {freq[i], uint16_t(i)};
  for (int i = 0; m < 2 && i < n; ++i)
    if (freq[i] == 0) leaves[m++] = {1, uint16_t(i)};
  std::sort(leaves.begin(), leaves.begin() + m,
            [](const Leaf& a, const Leaf& b) { return a.freq != b.freq ? a.freq < b.freq : a.symbol < b.symbol; });
  std::fill(lens, lens + n, uint8_t{0});

  // Huffman's construction first (two queues: the sorted leaves and the
  // inner nodes, made in order of weight); package-merge only when a code
  // comes out longer than the limit.
  {
    std::array<uint64_t, kLitLenSymbols> inner_weight;
    std::array<int, 2 * kLitLenSymbols> parent;  // leaves 0..m-1, inner nodes m..2m-2
    int a = 0, b = 0, made = 0;
    const auto take = [&]() -> std::pair<uint64_t, int> {
      if (a < m && (b >= made || leaves[size_t(a)].freq <= inner_weight[size_t(b)])) {
        const int i = a++;
        return {leaves[size_t(i)].freq, i};
      }
      const int i = b++;
      return {inner_weight[size_t(i)], m + i};
    };
    for (int k = 0; k < m - 1; ++k) {
      const auto [w1, n1] = take();
      const auto [w2, n2] = take();
      inner_weight[size_t(made)] = w1 + w2;
      parent[size_t(n1)] = parent[size_t(n2)] = m + made;
      ++made;
    }
    // Depths from the root (the last inner node) down; parents come later.
    std::array<uint8_t, 2 * kLitLenSymbols> depth;
    depth[size_t(2 * m - 2)] = 0;
    int deepest = 0;
    for (int node = 2 * m - 3; node >= 0; --node) {
      depth[size_t(node)] = uint8_t(std::min(depth[size_t(parent[size_t(node)])] + 1, 255));
      if (node < m) deepest = std::max<int>(deepest, depth[size_t(node)]);
    }
    if (deepest <= limit) {
      for (int i = 0; i < m; ++i) lens[leaves[size_t(i)].symbol] = depth[size_t(i)];
      return;
    }
  }

  // lists[l]: the leaves merged with the packages of lists[l - 1], in order
  // of weight (a leaf before a package of equal weight), the first 2m - 2 kept.
  const size_t keep = size_t(2 * m - 2);
  std::array<std::array<Item, 2 * kLitLenSymbols>, kMaxBits> lists;
  std::array<size_t, kMaxBits> sizes{};
  for (int i = 0; i < m; ++i) lists[0][size_t(i)] = {leaves[size_t(i)].freq, i};
  sizes[0] = size_t(m);
  for (int l = 1; l < limit; ++l) {
    const auto& prev = lists[size_t(l - 1)];
    const size_t packages = sizes[size_t(l - 1)] / 2;
    auto& cur = lists[size_t(l)];
    size_t a = 0, b = 0, k = 0;
    while (k < keep && (a < size_t(m) || b < packages)) {
      const uint64_t pw = b < packages ? prev[2 * b].weight + prev[2 * b + 1].weight : UINT64_MAX;
      if (a < size_t(m) && leaves[a].freq <= pw) {
        cur[k++] = {leaves[a].freq, int(a)};
        ++a;
      } else {
        cur[k++] = {pw, -1};
        ++b;
      }
    }
    sizes[size_t(l)] = k;
  }
  // The first 2m - 2 items of the last list: each leaf in them is one bit
  // deeper; its packages name the first items of the list below.
  size_t take = keep;
  for (int l = limit - 1; l >= 0; --l) {
    size_t packages = 0;
    for (size_t i = 0; i < take; ++i) {
      const Item& it = lists[size_t(l)][i];
      if (it.leaf >= 0) ++lens[leaves[size_t(it.leaf)].symbol];
      else ++packages;
    }
    take = 2 * packages;
  }
}

void compress_piece(std::span<const uint8_t> input, bool last, std::vector<uint8_t>& out) {
  thread_local Scratch s;
  const uint8_t* in = input.data();
  const size_t n = input.size();
  if (s.head.empty() || uint64_t(s.base) + n + 1 > UINT32_MAX) {
    s.head.assign(size_t(1) << kHashBits, 0);
    s.base = 0;
  }
  if (n + 1 > UINT32_MAX) throw std::length_error("deflate piece too long");
  const uint32_t base = s.base;
  s.base += uint32_t(n + 1);
  if (s.tokens.size() < n) s.tokens.resize(n);
  uint32_t* tokens = s.tokens.data();
  std::array<uint32_t, kLitLenSymbols> lit_freq{};
  std::array<uint32_t, kDistSymbols> dist_freq{};

  // Greedy matching against the last position of each hashed four bytes,
  // within the window.
  uint32_t* head = s.head.data();
  size_t p = 0, t = 0;
  while (n >= kMinMatch && p <= n - kMinMatch) {
    const uint32_t v = load32(in + p);
    const uint32_t h = (v * 0x9E3779B1u) >> (32 - kHashBits);
    const uint32_t entry = head[h];
    head[h] = base + uint32_t(p + 1);
    const size_t from = size_t(entry - base) - 1;  // meaningful when entry > base
    if (entry > base && p - from <= kWindow && load32(in + from) == v) {
      const size_t len = match_length(in + p, in + from, kMinMatch, std::min(kMaxMatch, n - p));
      const uint32_t d = uint32_t(p - from - 1);
      tokens[t++] = kMatch | uint32_t(len - 3) << 16 | d;
      ++lit_freq[size_t(257 + kTables.length_code[len - 3])];
      ++dist_freq[dist_code(d)];
      p += len;
    } else {
      tokens[t++] = in[p];
      ++lit_freq[in[p]];
      ++p;
    }
  }
  for (; p < n; ++p) {
    tokens[t++] = in[p];
    ++lit_freq[in[p]];
  }
  lit_freq[kEndOfBlock] = 1;

  std::array<uint8_t, kLitLenSymbols + kDistSymbols> lens{};
  uint8_t* lit_lens = lens.data();
  uint8_t* dist_lens = lens.data() + kLitLenSymbols;
  code_lengths(lit_freq.data(), kLitLenSymbols, kMaxBits, lit_lens);
  code_lengths(dist_freq.data(), kDistSymbols, kMaxBits, dist_lens);
  std::array<uint16_t, kLitLenSymbols> lit_codes{};
  std::array<uint16_t, kDistSymbols> dist_codes{};
  canonical_codes(lit_lens, kLitLenSymbols, lit_codes.data());
  canonical_codes(dist_lens, kDistSymbols, dist_codes.data());
  int n_lit = kLitLenSymbols, n_dist = kDistSymbols;
  while (n_lit > 257 && lit_lens[n_lit - 1] == 0) --n_lit;
  while (n_dist > 1 && dist_lens[n_dist - 1] == 0) --n_dist;

  // The lengths of both codes as one sequence, runs coded by 16 (repeat the
  // previous 3..6 times), 17 (3..10 zeros) and 18 (11..138 zeros).
  std::array<uint8_t, kLitLenSymbols + kDistSymbols> all{};
  std::copy_n(lit_lens, n_lit, all.begin());
  std::copy_n(dist_lens, n_dist, all.begin() + n_lit);
  const size_t total = size_t(n_lit + n_dist);
  struct Rle {
    uint8_t symbol, extra;
  };
  std::array<Rle, kLitLenSymbols + kDistSymbols> rle{};
  size_t r = 0;
  std::array<uint32_t, kCodeLenSymbols> clen_freq{};
  auto emit = [&](uint8_t symbol, uint8_t extra) {
    rle[r++] = {symbol, extra};
    ++clen_freq[symbol];
  };
  for (size_t i = 0; i < total;) {
    const uint8_t v = all[i];
    size_t run = 1;
    while (i + run < total && all[i + run] == v) ++run;
    i += run;
    if (v == 0) {
      while (run >= 11) {
        const size_t k = std::min<size_t>(run, 138);
        emit(18, uint8_t(k - 11));
        run -= k;
      }
      if (run >= 3) {
        emit(17, uint8_t(run - 3));
        run = 0;
      }
    } else {
      emit(v, 0);
      --run;
      while (run >= 3) {
        const size_t k = std::min<size_t>(run, 6);
        emit(16, uint8_t(k - 3));
        run -= k;
      }
    }
    for (; run > 0; --run) emit(v, 0);
  }
  std::array<uint8_t, kCodeLenSymbols> clen_lens{};
  std::array<uint16_t, kCodeLenSymbols> clen_codes{};
  code_lengths(clen_freq.data(), kCodeLenSymbols, kMaxCodeLenBits, clen_lens.data());
  canonical_codes(clen_lens.data(), kCodeLenSymbols, clen_codes.data());
  int n_clen = kCodeLenSymbols;
  while (n_clen > 4 && clen_lens[kCodeLenOrder[size_t(n_clen - 1)]] == 0) --n_clen;

  // Room: the tokens' exact bits, the header (at most 17 + 19 * 3 + 316 * 14
  // bits), the stored block and a word of slack for the writer.
  uint64_t bits = 0;
  for (int i = 0; i < kLitLenSymbols; ++i) {
    bits += uint64_t(lit_freq[size_t(i)]) * lit_lens[i];
    if (i > 256) bits += uint64_t(lit_freq[size_t(i)]) * kLenExtra[size_t(i - 257)];
  }
  for (int i = 0; i < kDistSymbols; ++i)
    bits += uint64_t(dist_freq[size_t(i)]) * (dist_lens[i] + kDistExtra[size_t(i)]);
  const size_t room = size_t(bits / 8) + 640 + 16;
  if (s.bits.size() < room) s.bits.resize(room);

  BitWriter w{s.bits.data()};
  w.put(last ? 1 : 0, 1);
  w.put(2, 2);
  w.put(uint32_t(n_lit - 257), 5);
  w.put(uint32_t(n_dist - 1), 5);
  w.put(uint32_t(n_clen - 4), 4);
  for (int i = 0; i < n_clen; ++i) w.put(clen_lens[kCodeLenOrder[size_t(i)]], 3);
  for (size_t i = 0; i < r; ++i) {
    const Rle e = rle[i];
    w.put(clen_codes[e.symbol], clen_lens[e.symbol]);
    if (e.symbol == 16) w.put(e.extra, 2);
    else if (e.symbol == 17) w.put(e.extra, 3);
    else if (e.symbol == 18) w.put(e.extra, 7);
  }
  for (size_t i = 0; i < t; ++i) {
    const uint32_t tok = tokens[i];
    if (!(tok & kMatch)) {
      w.put(lit_codes[tok], lit_lens[tok]);
      continue;
    }
    const uint32_t len3 = (tok >> 16) & 0xFF, d = tok & 0x7FFF;
    const uint8_t lc = kTables.length_code[len3];
    w.put(lit_codes[size_t(257 + lc)], lit_lens[257 + lc]);
    if (kLenExtra[lc]) w.put(len3 + 3 - kLenBase[lc], kLenExtra[lc]);
    const uint8_t dc = dist_code(d);
    w.put(dist_codes[dc], dist_lens[dc]);
    if (kDistExtra[dc]) w.put(d + 1 - kDistBase[dc], kDistExtra[dc]);
  }
  w.put(lit_codes[kEndOfBlock], lit_lens[kEndOfBlock]);
  if (!last) {
    // An empty stored block: three header bits, padding, then LEN 0 and NLEN.
    w.put(0, 3);
    w.align();
    for (uint8_t b : {0x00, 0x00, 0xFF, 0xFF}) *w.p++ = b;
  } else {
    w.align();
  }
  out.insert(out.end(), s.bits.data(), w.p);
  // Buffers made for a very long piece are not kept.
  if (s.tokens.capacity() * sizeof(uint32_t) > (size_t(8) << 20)) std::vector<uint32_t>().swap(s.tokens);
  if (s.bits.capacity() > (size_t(8) << 20)) std::vector<uint8_t>().swap(s.bits);
}

}  // namespace quorvex::image::deflate

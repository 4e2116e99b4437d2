// SHA-256 (FIPS 180-4) over several messages at once, one per vector lane.
#include "general/sha256_lanes.hpp"

#include <cpuid.h>

// GCC 12's AVX-512 intrinsics start from an undefined vector
// (_mm512_undefined_*(), a self-initialised register that the instruction
// overwrites whole), which -Wmaybe-uninitialized reports inside the
// compiler's header at each use: a false positive, silenced for that header
// only. Included before any header that could bring it in unsilenced
// (oneTBB's headers do).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "localized.hpp"

namespace quorvex::general::sha256_lanes {

namespace {

alignas(64) constexpr std::uint32_t kRound[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u};

// Big-endian words are read and written by swapping the bytes of native ones.
static_assert(std::endian::native == std::endian::little);

inline std::uint32_t load_be(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

inline std::uint32_t ror(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// One message, one block at a time.
void compress_plain(State& state, const std::uint8_t* p, std::size_t blocks) {
  std::uint32_t w[64];
  for (std::size_t b = 0; b < blocks; ++b, p += kBlock) {
    for (int t = 0; t < 16; ++t) w[t] = load_be(p + 4 * t);
    for (int t = 16; t < 64; ++t) {
      const std::uint32_t s0 = ror(w[t - 15], 7) ^ ror(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const std::uint32_t s1 = ror(w[t - 2], 17) ^ ror(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = state.h[0], bb = state.h[1], c = state.h[2], d = state.h[3], e = state.h[4], f = state.h[5],
                  g = state.h[6], h = state.h[7];
    for (int t = 0; t < 64; ++t) {
      const std::uint32_t t1 = h + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + ((e & f) ^ (~e & g)) + kRound[t] + w[t];
      const std::uint32_t t2 = (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & bb) ^ (a & c) ^ (bb & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = bb;
      bb = a;
      a = t1 + t2;
    }
    state.h[0] += a;
    state.h[1] += bb;
    state.h[2] += c;
    state.h[3] += d;
    state.h[4] += e;
    state.h[5] += f;
    state.h[6] += g;
    state.h[7] += h;
  }
}

// The message words of one block of every lane, word-major: w[t][lane].
template <std::size_t Lanes>
inline void load_words(std::uint32_t (*w)[Lanes], const std::uint8_t* const* p, std::size_t offset) {
  for (int t = 0; t < 16; ++t)
    for (std::size_t l = 0; l < Lanes; ++l) w[t][l] = load_be(p[l] + offset + 4 * std::size_t(t));
}

template <int N>
__attribute__((target("avx2"), always_inline)) inline __m256i rot(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, N), _mm256_slli_epi32(x, 32 - N));
}

// Eight lanes with AVX2. `s` holds the chaining values word-major: s[i][lane].
__attribute__((target("avx2"))) void compress_avx2(std::uint32_t (*s)[8], const std::uint8_t* const* p,
                                                   std::size_t blocks) {
  alignas(32) std::uint32_t words[16][8];
  __m256i st[8];
  for (int i = 0; i < 8; ++i) st[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(s[i]));
  for (std::size_t b = 0; b < blocks; ++b) {
    load_words<8>(words, p, b * kBlock);
    __m256i w[16];
    for (int t = 0; t < 16; ++t) w[t] = _mm256_load_si256(reinterpret_cast<const __m256i*>(words[t]));
    __m256i a = st[0], bb = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
#pragma GCC unroll 64
    for (int t = 0; t < 64; ++t) {
      __m256i wt;
      if (t < 16) {
        wt = w[t];
      } else {
        const __m256i x = w[(t - 15) & 15], y = w[(t - 2) & 15];
        const __m256i s0 = _mm256_xor_si256(_mm256_xor_si256(rot<7>(x), rot<18>(x)), _mm256_srli_epi32(x, 3));
        const __m256i s1 = _mm256_xor_si256(_mm256_xor_si256(rot<17>(y), rot<19>(y)), _mm256_srli_epi32(y, 10));
        wt = _mm256_add_epi32(_mm256_add_epi32(w[t & 15], s0), _mm256_add_epi32(w[(t - 7) & 15], s1));
        w[t & 15] = wt;
      }
      const __m256i big1 = _mm256_xor_si256(_mm256_xor_si256(rot<6>(e), rot<11>(e)), rot<25>(e));
      const __m256i ch = _mm256_xor_si256(_mm256_and_si256(e, f), _mm256_andnot_si256(e, g));
      const __m256i kw = _mm256_add_epi32(wt, _mm256_set1_epi32(int(kRound[t])));
      const __m256i t1 = _mm256_add_epi32(_mm256_add_epi32(h, big1), _mm256_add_epi32(ch, kw));
      const __m256i big0 = _mm256_xor_si256(_mm256_xor_si256(rot<2>(a), rot<13>(a)), rot<22>(a));
      const __m256i maj = _mm256_or_si256(_mm256_and_si256(a, bb), _mm256_and_si256(c, _mm256_or_si256(a, bb)));
      const __m256i t2 = _mm256_add_epi32(big0, maj);
      h = g;
      g = f;
      f = e;
      e = _mm256_add_epi32(d, t1);
      d = c;
      c = bb;
      bb = a;
      a = _mm256_add_epi32(t1, t2);
    }
    st[0] = _mm256_add_epi32(st[0], a);
    st[1] = _mm256_add_epi32(st[1], bb);
    st[2] = _mm256_add_epi32(st[2], c);
    st[3] = _mm256_add_epi32(st[3], d);
    st[4] = _mm256_add_epi32(st[4], e);
    st[5] = _mm256_add_epi32(st[5], f);
    st[6] = _mm256_add_epi32(st[6], g);
    st[7] = _mm256_add_epi32(st[7], h);
  }
  for (int i = 0; i < 8; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(s[i]), st[i]);
}

// The sixteen message words of one block of each of sixteen lanes, word t
// of every lane in w[t]: each lane's block loaded whole, its words turned
// big-endian, then the 16 x 16 words transposed (words, pairs of words,
// then 128-bit quarters).
__attribute__((target("avx512f,avx512bw"), always_inline)) inline void load_words_avx512(
    __m512i* w, const std::uint8_t* const* p, std::size_t offset) {
  const __m512i swap = _mm512_set4_epi32(0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203);
  __m512i r[16], a[16], b[16];
  for (int i = 0; i < 16; ++i) r[i] = _mm512_shuffle_epi8(_mm512_loadu_si512(p[i] + offset), swap);
  for (int i = 0; i < 8; ++i) {
    a[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
    a[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
  }
  for (int i = 0; i < 4; ++i) {
    b[4 * i] = _mm512_unpacklo_epi64(a[4 * i], a[4 * i + 2]);
    b[4 * i + 1] = _mm512_unpackhi_epi64(a[4 * i], a[4 * i + 2]);
    b[4 * i + 2] = _mm512_unpacklo_epi64(a[4 * i + 1], a[4 * i + 3]);
    b[4 * i + 3] = _mm512_unpackhi_epi64(a[4 * i + 1], a[4 * i + 3]);
  }
  // b[4i + j], quarter q: word 4q + j of lanes 4i .. 4i + 3.
  for (int j = 0; j < 4; ++j) {
    const __m512i c0 = _mm512_shuffle_i32x4(b[j], b[4 + j], 0x44);
    const __m512i c1 = _mm512_shuffle_i32x4(b[j], b[4 + j], 0xee);
    const __m512i c2 = _mm512_shuffle_i32x4(b[8 + j], b[12 + j], 0x44);
    const __m512i c3 = _mm512_shuffle_i32x4(b[8 + j], b[12 + j], 0xee);
    w[j] = _mm512_shuffle_i32x4(c0, c2, 0x88);
    w[4 + j] = _mm512_shuffle_i32x4(c0, c2, 0xdd);
    w[8 + j] = _mm512_shuffle_i32x4(c1, c3, 0x88);
    w[12 + j] = _mm512_shuffle_i32x4(c1, c3, 0xdd);
  }
}

// Sixteen lanes with AVX-512: rotations and the three-input functions are
// single instructions.
__attribute__((target("avx512f,avx512bw"))) void compress_avx512(std::uint32_t (*s)[16],
                                                                 const std::uint8_t* const* p, std::size_t blocks) {
  __m512i st[8];
  for (int i = 0; i < 8; ++i) st[i] = _mm512_load_si512(s[i]);
  for (std::size_t b = 0; b < blocks; ++b) {
    __m512i w[16];
    load_words_avx512(w, p, b * kBlock);
    __m512i a = st[0], bb = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
#pragma GCC unroll 64
    for (int t = 0; t < 64; ++t) {
      __m512i wt;
      if (t < 16) {
        wt = w[t];
      } else {
        const __m512i x = w[(t - 15) & 15], y = w[(t - 2) & 15];
        const __m512i s0 =
            _mm512_ternarylogic_epi32(_mm512_ror_epi32(x, 7), _mm512_ror_epi32(x, 18), _mm512_srli_epi32(x, 3), 0x96);
        const __m512i s1 = _mm512_ternarylogic_epi32(_mm512_ror_epi32(y, 17), _mm512_ror_epi32(y, 19),
                                                     _mm512_srli_epi32(y, 10), 0x96);
        wt = _mm512_add_epi32(_mm512_add_epi32(w[t & 15], s0), _mm512_add_epi32(w[(t - 7) & 15], s1));
        w[t & 15] = wt;
      }
      const __m512i big1 =
          _mm512_ternarylogic_epi32(_mm512_ror_epi32(e, 6), _mm512_ror_epi32(e, 11), _mm512_ror_epi32(e, 25), 0x96);
      const __m512i ch = _mm512_ternarylogic_epi32(e, f, g, 0xca);
      const __m512i kw = _mm512_add_epi32(wt, _mm512_set1_epi32(int(kRound[t])));
      const __m512i t1 = _mm512_add_epi32(_mm512_add_epi32(h, big1), _mm512_add_epi32(ch, kw));
      const __m512i big0 =
          _mm512_ternarylogic_epi32(_mm512_ror_epi32(a, 2), _mm512_ror_epi32(a, 13), _mm512_ror_epi32(a, 22), 0x96);
      const __m512i maj = _mm512_ternarylogic_epi32(a, bb, c, 0xe8);
      const __m512i t2 = _mm512_add_epi32(big0, maj);
      h = g;
      g = f;
      f = e;
      e = _mm512_add_epi32(d, t1);
      d = c;
      c = bb;
      bb = a;
      a = _mm512_add_epi32(t1, t2);
    }
    st[0] = _mm512_add_epi32(st[0], a);
    st[1] = _mm512_add_epi32(st[1], bb);
    st[2] = _mm512_add_epi32(st[2], c);
    st[3] = _mm512_add_epi32(st[3], d);
    st[4] = _mm512_add_epi32(st[4], e);
    st[5] = _mm512_add_epi32(st[5], f);
    st[6] = _mm512_add_epi32(st[6], g);
    st[7] = _mm512_add_epi32(st[7], h);
  }
  for (int i = 0; i < 8; ++i) _mm512_store_si512(s[i], st[i]);
}

// The padded last one or two blocks of a message of `length` bytes whose
// final `tail` bytes (fewer than a block) are not yet compressed.
std::size_t pad(std::span<const std::uint8_t> tail, std::uint64_t length, std::uint8_t* last) {
  const std::size_t blocks = tail.size() + 9 <= kBlock ? 1 : 2;
  // Sizes known here, so that the clearing is a few vector stores.
  if (blocks == 1) std::memset(last, 0, kBlock);
  else std::memset(last, 0, 2 * kBlock);
  if (!tail.empty()) std::memcpy(last, tail.data(), tail.size());
  last[tail.size()] = 0x80;
  const std::uint64_t bits = __builtin_bswap64(length * 8);
  std::memcpy(last + blocks * kBlock - 8, &bits, 8);
  return blocks;
}

Digest bytes_of(const State& state) {
  Digest out;
  for (std::size_t w = 0; w < 8; ++w) {
    const std::uint32_t big = __builtin_bswap32(state.h[w]);
    std::memcpy(out.data() + 4 * w, &big, 4);
  }
  return out;
}

// The widest vector form of this CPU.
Form vector_form() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return Form::Avx512;
  if (__builtin_cpu_supports("avx2")) return Form::Avx2;
  return Form::Plain;
}

// A CPU with the SHA instructions hashes one message faster than the lanes
// hash sixteen.
bool sha_instructions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & (1u << 29)) != 0;
}

Form cpu_form() { return sha_instructions() ? Form::Library : vector_form(); }

std::atomic<Form>& chosen() {
  static std::atomic<Form> form{cpu_form()};
  return form;
}

// `blocks` blocks of every lane listed in `lanes` (at most `Lanes` of them);
// unused vector lanes repeat the first lane and are dropped.
template <std::size_t Lanes, class Kernel>
void run_group(std::span<State> states, std::span<const std::uint8_t* const> data, const std::size_t* lanes,
               std::size_t n, const std::size_t* done, std::size_t blocks, Kernel kernel) {
  alignas(64) std::uint32_t s[8][Lanes];
  const std::uint8_t* p[Lanes];
  for (std::size_t l = 0; l < Lanes; ++l) {
    const std::size_t lane = lanes[l < n ? l : 0];
    for (int i = 0; i < 8; ++i) s[i][l] = states[lane].h[std::size_t(i)];
    p[l] = data[lane] + done[lane] * kBlock;
  }
  kernel(s, p, blocks);
  for (std::size_t l = 0; l < n; ++l)
    for (int i = 0; i < 8; ++i) states[lanes[l]].h[std::size_t(i)] = s[i][l];
}

// The digests of whole messages in lanes.
void digests_in_lanes(std::span<const std::span<const std::uint8_t>> messages, std::span<Digest> out);

// Messages from this size go through the library under the library form.
constexpr std::size_t kLibraryMessage = 4096;

}  // namespace

void use_form(Form form) { chosen().store(form == Form::Library ? form : std::min(form, vector_form())); }
Form best_form() { return cpu_form(); }

void compress(std::span<State> states, std::span<const std::uint8_t* const> data, std::span<const std::size_t> counts) {
  Form form = chosen().load(std::memory_order_relaxed);
  if (form == Form::Library) form = vector_form();
  const std::size_t n = states.size();
  if (form == Form::Plain) {
    for (std::size_t i = 0; i < n; ++i) compress_plain(states[i], data[i], counts[i]);
    return;
  }
  // Lanes advance together by the smallest count left among those with
  // blocks to go, in groups as wide as the vector form.
  std::vector<std::size_t> done(n, 0), active;
  active.reserve(n);
  for (;;) {
    active.clear();
    std::size_t step = SIZE_MAX;
    for (std::size_t i = 0; i < n; ++i)
      if (done[i] < counts[i]) {
        active.push_back(i);
        step = std::min(step, counts[i] - done[i]);
      }
    if (active.empty()) break;
    for (std::size_t first = 0; first < active.size();) {
      const std::size_t left = active.size() - first;
      const std::size_t* group = active.data() + first;
      std::size_t take;
      // The sixteen-lane kernel costs each lane less than the eight-lane one
      // costs each of its lanes, so it runs any group of two lanes or more;
      // a lone lane goes fastest in plain code.
      if (form == Form::Avx512 && left > 1) {
        take = std::min<std::size_t>(left, 16);
        run_group<16>(states, data, group, take, done.data(), step, compress_avx512);
      } else if (left > 1) {
        take = std::min<std::size_t>(left, 8);
        run_group<8>(states, data, group, take, done.data(), step, compress_avx2);
      } else {
        take = left;
        for (std::size_t l = 0; l < take; ++l)
          compress_plain(states[group[l]], data[group[l]] + done[group[l]] * kBlock, step);
      }
      first += take;
    }
    for (std::size_t i : active) done[i] += step;
  }
}

Digest finish(State state, std::span<const std::uint8_t> tail, std::uint64_t length) {
  std::uint8_t last[2 * kBlock];
  compress_plain(state, last, pad(tail, length, last));
  return bytes_of(state);
}

namespace {

void digests_in_lanes(std::span<const std::span<const std::uint8_t>> messages, std::span<Digest> out) {
  const std::size_t n = messages.size();
  // The whole blocks of every message side by side, then each message's
  // padded last one or two blocks side by side as well.
  std::vector<State> states(n);
  std::vector<const std::uint8_t*> data(n);
  std::vector<std::size_t> counts(n);
  for (std::size_t i = 0; i < n; ++i) {
    data[i] = messages[i].data();
    counts[i] = messages[i].size() / kBlock;
  }
  if (std::any_of(counts.begin(), counts.end(), [](std::size_t c) { return c != 0; })) compress(states, data, counts);
  // Room for two blocks a message, each padded in place (not cleared first).
  const std::unique_ptr<std::uint8_t[]> padded(new std::uint8_t[n * 2 * kBlock]);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t whole = counts[i] * kBlock;
    std::uint8_t* last = padded.get() + i * 2 * kBlock;
    counts[i] = pad(messages[i].subspan(whole), messages[i].size(), last);
    data[i] = last;
  }
  compress(states, data, counts);
  for (std::size_t i = 0; i < n; ++i) out[i] = bytes_of(states[i]);
}

}  // namespace

void digests(std::span<const std::span<const std::uint8_t>> messages, std::span<Digest> out) {
  // With the library form, long messages go one at a time through the
  // library; short ones (a block or two, where setting up the library's
  // hasher costs more than the hashing) still go side by side in lanes.
  if (chosen().load(std::memory_order_relaxed) == Form::Library) {
    std::vector<std::span<const std::uint8_t>> short_ones;
    std::vector<std::size_t> where;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (messages[i].size() < kLibraryMessage) {
        short_ones.push_back(messages[i]);
        where.push_back(i);
        continue;
      }
      localized::Sha256 h;
      h.update(messages[i]);
      out[i] = h.finish();
    }
    std::vector<Digest> got(short_ones.size());
    digests_in_lanes(short_ones, got);
    for (std::size_t k = 0; k < where.size(); ++k) out[where[k]] = got[k];
    return;
  }
  digests_in_lanes(messages, out);
}

Streams::Streams(std::size_t n)
    : library_(chosen().load(std::memory_order_relaxed) == Form::Library),
      states_(n),
      carry_(n),
      carried_(n, 0),
      length_(n, 0) {
  if (library_) hashers_.resize(n);
}

Streams::~Streams() = default;

void Streams::update(std::span<const std::span<const std::uint8_t>> pieces) {
  const std::size_t n = states_.size();
  if (library_) {
    for (std::size_t i = 0; i < n; ++i) hashers_[i].update(pieces[i]);
    return;
  }
  // First the blocks completed from what was carried, one per stream; then
  // the whole blocks of each piece; what is left is carried.
  std::vector<const std::uint8_t*> data(n);
  std::vector<std::size_t> counts(n, 0), used(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    length_[i] += pieces[i].size();
    if (carried_[i] == 0) continue;
    used[i] = std::min(kBlock - carried_[i], pieces[i].size());
    // An empty piece (a stream with nothing new this round) may have no data pointer.
    if (used[i] != 0) std::memcpy(carry_[i].data() + carried_[i], pieces[i].data(), used[i]);
    carried_[i] += used[i];
    data[i] = carry_[i].data();
    if (carried_[i] == kBlock) {
      counts[i] = 1;
      carried_[i] = 0;
    }
  }
  compress(states_, data, counts);
  for (std::size_t i = 0; i < n; ++i) {
    const std::span<const std::uint8_t> rest = pieces[i].subspan(used[i]);
    data[i] = rest.data();
    counts[i] = rest.size() / kBlock;
  }
  compress(states_, data, counts);
  for (std::size_t i = 0; i < n; ++i) {
    const std::span<const std::uint8_t> rest = pieces[i].subspan(used[i] + counts[i] * kBlock);
    if (rest.empty()) continue;
    std::memcpy(carry_[i].data() + carried_[i], rest.data(), rest.size());
    carried_[i] += rest.size();
  }
}

Digest Streams::finish(std::size_t i) {
  if (library_) {
    const Digest out = hashers_[i].finish();
    hashers_[i] = localized::Sha256();
    return out;
  }
  const Digest out =
      sha256_lanes::finish(states_[i], std::span<const std::uint8_t>(carry_[i].data(), carried_[i]), length_[i]);
  states_[i] = State{};
  carried_[i] = 0;
  length_[i] = 0;
  return out;
}

}  // namespace quorvex::general::sha256_lanes

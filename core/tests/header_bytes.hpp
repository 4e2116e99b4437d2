#pragma once
// Builders of the byte streams that header tests feed to the readers: TIFF
// streams with directories, JPEG marker segments and PNG chunks.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// GCC 12 misreads the growth of these small vectors inside libstdc++'s
// insert as reads and writes past their end (-Warray-bounds,
// -Wstringop-overflow, -Wstringop-overread): a known false positive of that
// compiler, silenced for these test builders only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
namespace header_bytes {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, uint16_t v, bool le) {
  if (le) b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)});
  else b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)});
}
inline void put32(Bytes& b, uint32_t v, bool le) {
  if (le) b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
  else b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}
inline void set32(Bytes& b, size_t at, uint32_t v, bool le) {
  Bytes t;
  put32(t, v, le);
  std::memcpy(b.data() + at, t.data(), 4);
}
inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One directory entry; `value` holds the value bytes in stream order.
struct Entry {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  Bytes value;
};

inline Entry ascii(uint16_t tag, std::string_view s) {
  Bytes v = text(s);
  v.push_back(0);
  return {tag, 2, uint32_t(v.size()), v};
}

// A TIFF stream: header, then directories appended one after the other,
// each followed by its out-of-line values.
struct Tiff {
  bool le = true;
  Bytes b;

  explicit Tiff(bool little = true, uint32_t first = 8) : le(little) {
    b = text(little ? "II" : "MM");
    put16(b, 42, le);
    put32(b, first, le);
  }
  Entry short_(uint16_t tag, uint16_t v) const {
    Bytes x;
    put16(x, v, le);
    return {tag, 3, 1, x};
  }
  Entry long_(uint16_t tag, uint32_t v) const {
    Bytes x;
    put32(x, v, le);
    return {tag, 4, 1, x};
  }
  // Three rationals: degrees, minutes, seconds as (numerator, denominator).
  Entry rationals(uint16_t tag, std::initializer_list<std::pair<uint32_t, uint32_t>> parts) const {
    Bytes x;
    for (auto [n, d] : parts) {
      put32(x, n, le);
      put32(x, d, le);
    }
    return {tag, 5, uint32_t(parts.size()), x};
  }
  // Appends a directory at the current end; returns its offset.
  uint32_t dir(const std::vector<Entry>& entries, uint32_t next = 0) {
    const uint32_t at = uint32_t(b.size());
    put16(b, uint16_t(entries.size()), le);
    const size_t data_at = b.size() + 12 * entries.size() + 4;
    Bytes data;
    for (const Entry& e : entries) {
      put16(b, e.tag, le);
      put16(b, e.type, le);
      put32(b, e.count, le);
      if (e.value.size() <= 4) {
        Bytes v = e.value;
        v.resize(4, 0);
        b.insert(b.end(), v.begin(), v.end());
      } else {
        put32(b, uint32_t(data_at + data.size()), le);
        data.insert(data.end(), e.value.begin(), e.value.end());
        if (data.size() % 2) data.push_back(0);
      }
    }
    put32(b, next, le);
    b.insert(b.end(), data.begin(), data.end());
    return at;
  }
  // Overwrites the value field of entry `index` of the directory at `dir_at`.
  void patch(uint32_t dir_at, size_t index, uint32_t v) { set32(b, dir_at + 2 + 12 * index + 8, v, le); }
  // Overwrites the next-directory offset of a directory with `count` entries.
  void patch_next(uint32_t dir_at, size_t count, uint32_t v) { set32(b, dir_at + 2 + 12 * count, v, le); }
};

// A JPEG segment: FF, the code, the big-endian length and the payload.
inline Bytes segment(uint8_t code, const Bytes& payload) {
  Bytes s{0xFF, code};
  put16(s, uint16_t(payload.size() + 2), false);
  s.insert(s.end(), payload.begin(), payload.end());
  return s;
}
// Start of image, the segments, then a start-of-scan marker.
inline Bytes jpeg(const std::vector<Bytes>& segments, bool scan = true) {
  Bytes out{0xFF, 0xD8};
  for (const Bytes& s : segments) out.insert(out.end(), s.begin(), s.end());
  if (scan) out.insert(out.end(), {0xFF, 0xDA});
  return out;
}
inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A PNG chunk with a zero CRC (the header walk does not check it).
inline Bytes chunk(std::string_view type, const Bytes& data) {
  Bytes c;
  put32(c, uint32_t(data.size()), false);
  c.insert(c.end(), type.begin(), type.end());
  c.insert(c.end(), data.begin(), data.end());
  put32(c, 0, false);
  return c;
}
inline Bytes png(const std::vector<Bytes>& chunks) {
  Bytes out{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  for (const Bytes& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

// The Annex K luminance table in natural order.
inline constexpr uint16_t kAnnexK[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24, 40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35, 55, 64,
    81, 104, 113, 92, 49, 64,  78,  87,  103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
// Natural index of each zig-zag position (the standard JPEG sequence).
inline constexpr uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                        12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                        35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                        58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The Annex K table scaled to a quality the conventional way, in zig-zag order.
inline std::vector<uint16_t> scaled_table(int quality) {
  const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  std::vector<uint16_t> out;
  for (int k = 0; k < 64; ++k) {
    int v = (scale * kAnnexK[kZigzag[k]] + 50) / 100;
    out.push_back(uint16_t(v < 1 ? 1 : v > 255 ? 255 : v));
  }
  return out;
}
// A DQT payload of one 8-bit table.
inline Bytes dqt(uint8_t slot, const std::vector<uint16_t>& values) {
  Bytes p{slot};
  for (uint16_t v : values) p.push_back(uint8_t(v));
  return p;
}

}  // namespace header_bytes
#pragma GCC diagnostic pop

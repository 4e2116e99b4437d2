// Radiance HDR (RGBE) reader: text header, resolution line, then scan lines
// stored flat, in the old run-length form or in the adaptive run-length form.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "image/codec.hpp"

namespace quorvex::image {

namespace {

// A header line must end within this many bytes of its start; a longer line fails as if the data
// had ended.
constexpr size_t kMaxHeaderBytes = 1 << 16;
// The adaptive run-length form is tried only for widths in [8, 32767], since its scan-line head
// stores the width in 15 bits.
constexpr uint32_t kMinRleWidth = 8;
constexpr uint32_t kMaxRleWidth = 0x7fff;

using Rgbe = std::array<uint8_t, 4>;

std::unexpected<CodecError> bad(std::string_view why) { return std::unexpected(CodecError(why)); }

// A cursor over the input: each read checks the bytes left first, and a failed read leaves the
// position where it was.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  // One header line without its line feed; false at the end of the data.
  bool line(std::string_view& out) {
    const auto* start = b_.data() + pos_;
    const size_t left = b_.size() - pos_;
    // At the end of the data `left` is 0, so nothing is searched and the call fails.
    const auto* nl = static_cast<const uint8_t*>(std::memchr(start, '\n', std::min(left, kMaxHeaderBytes)));
    if (!nl) return false;
    out = std::string_view(reinterpret_cast<const char*>(start), size_t(nl - start));
    pos_ += size_t(nl - start) + 1;
    return true;
  }
  bool byte(uint8_t& v) {
    if (pos_ >= b_.size()) return false;
    v = b_[pos_++];
    return true;
  }
  bool bytes(uint8_t* dst, size_t n) {
    if (b_.size() - pos_ < n) return false;
    std::memcpy(dst, b_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  bool peek4(Rgbe& v) const {
    if (b_.size() - pos_ < 4) return false;
    std::memcpy(v.data(), b_.data() + pos_, 4);
    return true;
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

// The whole text must be digits: an empty string, a sign, a space or trailing text fails.
bool parse_u32(std::string_view s, uint32_t& v) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// "-Y <height> +X <width>": rows top to bottom, pixels left to right.
bool parse_resolution(std::string_view line, uint32_t& width, uint32_t& height) {
  // Only this orientation, with single spaces, is accepted; any other resolution line is refused.
  if (!line.starts_with("-Y ")) return false;
  line.remove_prefix(3);
  const auto sp = line.find(' ');
  if (sp == std::string_view::npos || !parse_u32(line.substr(0, sp), height)) return false;
  line.remove_prefix(sp + 1);
  if (!line.starts_with("+X ")) return false;
  return parse_u32(line.substr(3), width);
}

// Old form: flat pixels, where (1, 1, 1, n) repeats the previous pixel.
bool read_old_scanline(Reader& r, Rgbe* row, uint32_t width) {
  uint32_t x = 0;
  // Consecutive run markers scale by 256 each: (1,1,1,3) then (1,1,1,2) repeat the previous pixel
  // 3 + 2 * 256 = 515 times; a run in the first column or a fifth marker in a row fails.
  int shift = 0;
  while (x < width) {
    Rgbe px;
    if (!r.bytes(px.data(), 4)) return false;
    if (px[0] == 1 && px[1] == 1 && px[2] == 1) {
      if (x == 0 || shift > 24) return false;
      const uint64_t count = uint64_t(px[3]) << shift;
      // The count is checked against the pixels left, so the row is never overrun.
      if (count > width - x) return false;
      for (uint64_t i = 0; i < count; ++i, ++x) row[x] = row[x - 1];
      shift += 8;
    } else {
      row[x++] = px;
      shift = 0;
    }
  }
  return true;
}

// Adaptive form: each of the four components as runs and literals.
bool read_rle_scanline(Reader& r, Rgbe* row, uint32_t width) {
  Rgbe head;
  // The head's last two bytes hold the width big-endian and must match; the caller has already
  // checked the 2, 2 and the clear high bit by peeking.
  if (!r.bytes(head.data(), 4) || ((uint32_t(head[2]) << 8) | head[3]) != width) return false;
  for (int c = 0; c < 4; ++c) {
    uint32_t x = 0;
    while (x < width) {
      uint8_t code;
      if (!r.byte(code)) return false;
      // Codes 129 to 255 repeat the next byte code - 128 times; codes 1 to 128 are that many
      // literal bytes; 0 is refused.
      if (code > 128) {
        const uint32_t run = code - 128u;
        uint8_t v;
        if (run > width - x || !r.byte(v)) return false;
        for (uint32_t i = 0; i < run; ++i) row[x++][c] = v;
      } else {
        if (code == 0 || code > width - x) return false;
        for (uint32_t i = 0; i < code; ++i) {
          if (!r.byte(row[x++][c])) return false;
        }
      }
    }
  }
  return true;
}

float component(uint8_t mantissa, uint8_t exponent) {
  // The value is mantissa * 2^(exponent - 136): mantissa 128 with exponent 129 gives 1.0; exponent
  // 0 gives 0 whatever the mantissa.
  return exponent == 0 ? 0.0f : float(mantissa) * std::ldexp(1.0f, int(exponent) - (128 + 8));
}

}  // namespace

CodecResult<Image> decode_radiance(std::span<const uint8_t> bytes, const Limits& limits) {
  Reader r(bytes);
  std::string_view line;
  if (!r.line(line) || !line.starts_with("#?")) return bad("not a Radiance HDR file");
  while (true) {
    if (!r.line(line)) return bad("truncated Radiance HDR header");
    // The header ends at its first empty line; lines other than a FORMAT line are skipped, and a
    // missing FORMAT is accepted.
    if (line.empty()) break;
    if (line.starts_with("FORMAT=") && line != "FORMAT=32-bit_rle_rgbe")
      return std::unexpected(CodecError::unsupported(fmt::format("unsupported Radiance HDR pixel format {}", line.substr(7))));
  }
  uint32_t width = 0, height = 0;
  if (!r.line(line) || !parse_resolution(line, width, height))
    return bad("unsupported or malformed Radiance HDR resolution line");
  // The bound counts the float output plus the one row of RGBE pixels the decode reuses.
  if (auto over = check_limits(width, height, uint64_t(width) * height * 3 * sizeof(float) + uint64_t(width) * 4,
                               limits))
    return std::unexpected(std::move(*over));

  std::vector<Rgbe> row(width);
  std::vector<float> samples(size_t(width) * height * 3);
  for (uint32_t y = 0; y < height; ++y) {
    Rgbe head{};
    // The form is chosen per scan line by peeking at its first four bytes, which are not consumed.
    const bool rle = width >= kMinRleWidth && width <= kMaxRleWidth && r.peek4(head) && head[0] == 2 &&
                     head[1] == 2 && (head[2] & 0x80) == 0;
    const bool ok = rle ? read_rle_scanline(r, row.data(), width) : read_old_scanline(r, row.data(), width);
    if (!ok) return bad(fmt::format("corrupt or truncated Radiance HDR scan line {}", y));
    float* out = samples.data() + size_t(y) * width * 3;
    for (uint32_t x = 0; x < width; ++x) {
      const Rgbe& p = row[x];
      out[x * 3 + 0] = component(p[0], p[3]);
      out[x * 3 + 1] = component(p[1], p[3]);
      out[x * 3 + 2] = component(p[2], p[3]);
    }
  }
  return Image::from_rgb32f(width, height, std::move(samples));
}

}  // namespace quorvex::image

/*
 * Reads evidence files under a byte limit, decodes them under side, allocation and pixel limits,
 * converts any decoded layout to 8-bit RGBA, and resolves relative evidence paths under a base
 * directory. The byte limit is enforced twice, by the size seen before opening and by counting
 * bytes during the read. image chains read and decode, read_named only rewrites the refusal text
 * of read, and the rvalue rgba8 skips conversion when the samples are already 8-bit RGBA.
 * Inspection and opening go through the root_policy inputs helpers, so a link below an input root
 * is refused, not followed.
 */
#include "evidence_quality/evidence_quality.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <system_error>

#include "image/codec.hpp"
#include "image/parallel.hpp"
#include "paths.hpp"
#include "root_policy/inputs.hpp"

namespace fs = std::filesystem;

namespace quorvex::evidence_quality {
namespace {

namespace msg {
constexpr const char* kNotBounded = "evidence input must be a bounded regular file";
constexpr const char* kGrew = "evidence exceeds byte limit";
constexpr const char* kPixels = "evidence image exceeds pixel limit";
constexpr const char* kTraversal = "evidence path must be relative without traversal";
constexpr const char* kEscapes = "evidence path escapes its parent";
}  // namespace msg

// Scales by 255/65535 with half the divisor added for rounding: 65535 gives 255, 128 gives (32640
// + 32767) / 65535 = 0, and 129 gives 1.
uint8_t from16(uint16_t v) { return uint8_t((uint32_t(v) * 255 + 32767) / 65535); }
// !(v > 0) sends NaN as well as zero and negatives to 0; 0.5 becomes lround(127.5) = 128.
uint8_t from_float(float v) {
  if (!(v > 0)) return 0;
  if (v >= 1) return 255;
  return uint8_t(std::lround(double(v) * 255.0));
}

}  // namespace

Result<std::vector<uint8_t>> read(const fs::path& path, uint64_t limit) {
  // Below an input root no link is followed on the way to the file either.
  auto st = root_policy::inputs::lstat(path);
  if (!st) {
    if (st.error().os_error() == ELOOP) return fail(Error::invalid_configuration(msg::kNotBounded));
    return fail(Error::io_errno(fmt::format("reading {}", path.string()), st.error().os_error()));
  }
  // An oversize file is refused before opening; the read loop checks again, since the file can
  // grow after this inspection.
  if (!S_ISREG(st->st_mode) || uint64_t(st->st_size) > limit)
    return fail(Error::invalid_configuration(msg::kNotBounded));
  auto file = root_policy::inputs::open_file(path);
  if (!file) {
    // A link swapped in since the inspection is refused like one found by it.
    if (root_policy::inputs::refused(file.error())) return fail(Error::invalid_configuration(msg::kNotBounded));
    return fail(Error::io_errno("opening evidence", file.error().os_error()));
  }
  // The descriptor is taken over from the handle, so every exit below closes it by hand.
  const int fd = file->release();
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  for (;;) {
    // Reads at most limit + 1 bytes in total, one byte past the limit being enough to prove
    // growth. With limit 10 and 10 bytes held, want is 1; once 11 are held, want is 0 and the loop
    // stops.
    const uint64_t want = std::min<uint64_t>(sizeof buf, limit + 1 - out.size());
    if (want == 0) break;
    const ssize_t got = ::read(fd, buf, want);
    if (got < 0) {
      // A read interrupted by a signal is retried, not reported.
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(Error::io_errno("reading evidence", err));
    }
    if (got == 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  ::close(fd);
  // Reached only when the file grew between the inspection and the read.
  if (out.size() > limit) return fail(Error::invalid_configuration(msg::kGrew));
  return out;
}

std::string read_failure(const Error& e) {
  // Invalid-configuration errors give their detail alone, without the kind's prefix; other kinds
  // keep the full text.
  return e.kind() == error::Kind::InvalidConfiguration ? e.detail() : e.to_string();
}

Result<std::vector<uint8_t>> read_named(const fs::path& path, uint64_t limit) {
  auto bytes = read(path, limit);
  if (!bytes && bytes.error().kind() == error::Kind::InvalidConfiguration)
    return fail(Error::invalid_configuration(fmt::format("{}: {}", bytes.error().detail(), paths::display(path))));
  return bytes;
}

Result<image::Image> decode(std::span<const uint8_t> bytes, std::string_view name) {
  const image::Limits limits{kMaxSide, kMaxSide, kMaxDecoderAlloc};
  auto img = image::decode(bytes, limits);
  if (!img) return fail(Error::decode_failed(fs::path(name), std::move(img.error())));
  // Checked after decoding: 16384 by 16384 passes the side limits but holds 268,435,456 pixels,
  // above the 16,777,216 allowed.
  if (uint64_t(img->width) * img->height > kMaxPixels) return fail(Error::invalid_configuration(msg::kPixels));
  return std::move(*img);
}

Result<image::Image> image(const fs::path& path) {
  auto bytes = read(path, kImageByteLimit);
  if (!bytes) return fail(bytes.error());
  return decode(*bytes, path.string());
}

image::RgbaImage rgba8(const image::Image& img) {
  using image::ColorType;
  image::RgbaImage out(img.width, img.height);
  const uint32_t ch = image::channel_count(img.color);
  // One- or two-channel layouts count as grey; when the layout has alpha, it is taken from the
  // last channel.
  const bool grey = ch <= 2, alpha = image::has_alpha(img.color);
  auto fill = [&](auto&& sample) {
    for (size_t i = 0; i < out.pixels(); ++i) {
      uint8_t* p = &out.data[i * 4];
      const size_t s = i * ch;
      // s is the pixel's first sample; grey layouts read offset 0 for all three colour bytes.
      for (uint32_t k = 0; k < 3; ++k) p[k] = sample(s + (grey ? 0 : k));
      p[3] = alpha ? sample(s + ch - 1) : 255;
    }
  };
  switch (image::bytes_per_sample(img.color)) {
    case 1: {
      const auto& v = img.as<uint8_t>();
      if (img.color == ColorType::Rgba8) {
        // Copies exactly width * height * 4 bytes, the size of the output.
        std::copy(v.begin(), v.begin() + std::ptrdiff_t(out.data.size()), out.data.begin());
      } else if (img.color == ColorType::Rgb8) {
        // Rows side by side: each pixel's three bytes and an opaque alpha.
        image::parallel_rows(img.height, img.width, [&](size_t first, size_t end) {
          const uint8_t* s = v.data() + first * img.width * 3;
          uint8_t* o = out.data.data() + first * img.width * 4;
          for (size_t i = first * img.width; i < end * img.width; ++i, s += 3, o += 4) {
            o[0] = s[0];
            o[1] = s[1];
            o[2] = s[2];
            o[3] = 255;
          }
        });
      } else {
        fill([&](size_t i) { return v[i]; });
      }
      break;
    }
    case 2: {
      const auto& v = img.as<uint16_t>();
      fill([&](size_t i) { return from16(v[i]); });
      break;
    }
    // Any other sample width is read as float samples.
    default: {
      const auto& v = img.as<float>();
      fill([&](size_t i) { return from_float(v[i]); });
      break;
    }
  }
  return out;
}

image::RgbaImage rgba8(image::Image&& img) {
  // Other layouts go through the converting overload.
  if (img.color != image::ColorType::Rgba8) return rgba8(img);
  image::RgbaImage out;
  out.width = img.width;
  out.height = img.height;
  out.data = std::move(std::get<std::vector<uint8_t>>(img.samples));
  // Sets the taken-over buffer to exactly four bytes per pixel.
  out.data.resize(out.pixels() * 4);
  return out;
}

Result<fs::path> relative(const fs::path& base, std::string_view text) {
  const fs::path rel(text);
  // Empty text, root names and absolute paths are refused before any filesystem access.
  if (text.empty() || rel.has_root_name() || rel.has_root_directory())
    return fail(Error::invalid_configuration(msg::kTraversal));
  bool first = true;
  for (const auto& part : rel) {
    // '..' is refused anywhere, '.' only as the first component: 'a/./b' passes, './a' does not.
    if (part == ".." || (first && part == ".")) return fail(Error::invalid_configuration(msg::kTraversal));
    first = false;
  }
  std::error_code ec;
  const fs::path root = fs::canonical(base, ec);
  if (ec) return fail(Error::io("resolving evidence root", ec));
  // Canonicalising needs the file to exist, so a missing file fails here as an I/O error.
  const fs::path joined = fs::canonical(base / rel, ec);
  if (ec) return fail(Error::io("resolving evidence", ec));
  // Inside means the root's components are a prefix of the joined path's.
  auto r = root.begin();
  auto j = joined.begin();
  // Root /data and joined /data/x pass; a link that resolves to /etc/x differs at the second
  // component and is refused.
  for (; r != root.end(); ++r, ++j)
    if (j == joined.end() || *r != *j) return fail(Error::invalid_configuration(msg::kEscapes));
  // The path as named, so that its read walks from the input root it lies
  // below and follows no link on the way.
  return base / rel;
}

}  // namespace quorvex::evidence_quality

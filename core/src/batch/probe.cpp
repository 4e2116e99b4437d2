// The batch probe: is the input a decodable image, how large is it, and a
// thumbnail of at most 160 x 160 pixels for the batch index.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include "threads.hpp"

#include "batch/batch.hpp"
#include "batch/kept.hpp"
#include "image/codec.hpp"
#include "image/parallel.hpp"
#include "localized.hpp"
#include "root_policy/io.hpp"

namespace quorvex::batch {

namespace {

constexpr std::uint32_t kThumbnail = 160;

constexpr std::array<std::string_view, 7> kImageExtensions = {"png", "jpg", "jpeg", "exr", "hdr", "webp", "avif"};

json::Value answer(std::string_view status, std::string error) {
  auto out = json::Value::object();
  out.insert("error", json::Value(std::move(error)));
  out.insert("status", json::Value(std::string(status)));
  return out;
}

bool known_extension(const fs::path& path) {
  const fs::path ext = path.filename().extension();
  if (ext.empty()) return false;
  auto text = path_string(ext);
  if (!text) return false;
  std::string lower = text->substr(1);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(kImageExtensions.begin(), kImageExtensions.end(), lower) != kImageExtensions.end();
}

// One sample in [0, 1]: v / 255.0 for bytes (from a table), v / 65535.0
// for 16-bit samples, a float clamped with non-finite values as 0.
struct ByteSample {
  std::array<double, 256> table{};
  ByteSample() {
    for (int v = 0; v < 256; ++v) table[static_cast<std::size_t>(v)] = v / 255.0;
  }
  double operator()(std::uint8_t v) const { return table[v]; }
};
struct WordSample {
  double operator()(std::uint16_t v) const { return v / 65535.0; }
};
struct FloatSample {
  double operator()(float f) const { return std::isfinite(f) ? std::clamp(static_cast<double>(f), 0.0, 1.0) : 0.0; }
};

// Area average over the source box of each thumbnail pixel (one source
// pixel per box when enlarging), converted to 8-bit RGB; rows of the
// thumbnail side by side. A grey image gives its one sample to all three
// channels; alpha is dropped. Each channel sums its box row by row, left to
// right.
template <class T, class Sample>
void thumbnail_rows(const image::Image& img, const std::vector<T>& samples, const Sample& sample, ThumbnailSize size,
                    image::RgbImage& out) {
  const std::size_t channels = image::channel_count(img.color);
  const std::size_t step = channels <= 2 ? 0 : 1;  // offset of G and B from R
  const std::uint64_t w = img.width, h = img.height;
  const std::size_t source_rows = std::max<std::size_t>(1, h / size.height);
  image::parallel_rows(size.height, static_cast<std::size_t>(w) * source_rows, [&](std::size_t first, std::size_t end) {
    for (std::uint32_t ty = static_cast<std::uint32_t>(first); ty < end; ++ty) {
      std::uint64_t y0 = ty * h / size.height, y1 = (ty + 1ull) * h / size.height;
      if (y1 <= y0) y1 = y0 + 1;
      for (std::uint32_t tx = 0; tx < size.width; ++tx) {
        std::uint64_t x0 = tx * w / size.width, x1 = (tx + 1ull) * w / size.width;
        if (x1 <= x0) x1 = x0 + 1;
        double sum[3] = {0, 0, 0};
        for (std::uint64_t y = y0; y < y1; ++y) {
          const T* px = samples.data() + static_cast<std::size_t>(y * w + x0) * channels;
          for (std::uint64_t x = x0; x < x1; ++x, px += channels) {
            sum[0] += sample(px[0]);
            sum[1] += sample(px[step]);
            sum[2] += sample(px[2 * step]);
          }
        }
        const double n = static_cast<double>((y1 - y0) * (x1 - x0));
        for (int c = 0; c < 3; ++c)
          out.data[(static_cast<std::size_t>(ty) * size.width + tx) * 3 + static_cast<std::size_t>(c)] =
              static_cast<std::uint8_t>(std::lround(sum[c] / n * 255.0));
      }
    }
  });
}

image::RgbImage thumbnail(const image::Image& img, ThumbnailSize size) {
  image::RgbImage out(size.width, size.height);
  switch (image::bytes_per_sample(img.color)) {
    case 1: thumbnail_rows(img, std::get<std::vector<std::uint8_t>>(img.samples), ByteSample(), size, out); break;
    case 2: thumbnail_rows(img, std::get<std::vector<std::uint16_t>>(img.samples), WordSample(), size, out); break;
    default: thumbnail_rows(img, std::get<std::vector<float>>(img.samples), FloatSample(), size, out); break;
  }
  return out;
}

// Creates the thumbnail file: a new file, never written through a symbolic
// link planted at its path or at a folder above it in the batch's output.
Status write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  auto file = root_policy::io::create_new_output(path);
  if (!file) return fail(invalid(file.error().message()));
  if (auto w = file->write_all(bytes); !w) return fail(invalid(w.error().message()));
  if (auto c = file->close(); !c) return fail(invalid(c.error().message()));
  return {};
}

}  // namespace

ThumbnailSize thumbnail_size(std::uint32_t width, std::uint32_t height) {
  const double r = std::min(static_cast<double>(kThumbnail) / width, static_cast<double>(kThumbnail) / height);
  auto side = [&](std::uint32_t v) {
    const double s = std::round(v * r);  // halves away from zero
    return static_cast<std::uint32_t>(std::max(1.0, std::min(s, static_cast<double>(kThumbnail))));
  };
  return {side(width), side(height)};
}

Result<json::Value> probe(const fs::path& input, const fs::path& thumbnail_path) {
  auto bytes = read(input);
  if (!bytes) return answer("corrupt", bytes.error().to_string());
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());

  const image::Format format = image::guess_format(data);
  if (format == image::Format::Unknown)
    return answer(known_extension(input) ? "corrupt" : "unsupported", "unrecognized image bytes");
  const image::Limits limits{32768, 32768, 268435456};
  auto decoded = image::decode(data, format, limits);
  if (!decoded) {
    // A format or feature the codec does not decode is "unsupported"; every
    // other refusal is a damaged or oversized file.
    return answer(decoded.error().is_unsupported() ? "unsupported" : "corrupt", decoded.error());
  }
  if (decoded->width == 0 || decoded->height == 0) return answer("corrupt", "image has no pixels");

  const auto target = image::format_from_extension(thumbnail_path);
  if (!target || *target != image::Format::Png)
    return fail(invalid(fmt::format("the thumbnail format of {} cannot be written", thumbnail_path.string())));
  // When the item keeps its input's decode, the digest of the decoded bytes
  // is taken beside the thumbnail.
  std::optional<run::KeptDecode>* const slot = kept_slot();
  std::string digest;
  image::RgbImage small;
  const auto make_thumbnail = [&] { small = thumbnail(*decoded, thumbnail_size(decoded->width, decoded->height)); };
  if (slot)
    threads::parallel_invoke(make_thumbnail, [&] { digest = localized::digest(data); });
  else
    make_thumbnail();
  auto png = image::encode_png(small);
  if (!png) return fail(invalid(png.error()));
  if (auto s = write_file(thumbnail_path, *png); !s) return fail(s.error());

  auto out = json::Value::object();
  auto dims = json::Value::array();
  dims.push_back(json::Value(static_cast<std::uint64_t>(decoded->width)));
  dims.push_back(json::Value(static_cast<std::uint64_t>(decoded->height)));
  out.insert("dimensions", std::move(dims));
  out.insert("status", json::Value("ok"));
  if (slot) slot->emplace(run::KeptDecode{std::move(*decoded), std::move(digest), format, limits});
  return out;
}

}  // namespace quorvex::batch

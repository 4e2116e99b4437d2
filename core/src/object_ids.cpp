/*
 * Attributes the error in each measured hotspot to object or material IDs taken from sidecar files
 * next to a capture, then copies those sidecars into the output. For each kind, one_kind looks for
 * a PNG or EXR ID image plus a JSON legend and requires a complete set or none. It hashes the
 * image and legend, validates the legend, decodes one ID per pixel at the measured size, and sums
 * the above-threshold error per ID in each hotspot. Finally it copies both files into the output
 * directory and re-hashes originals and copies against the first hashes, refusing if anything
 * changed. Symbolic links are refused on every path that opens or inspects a sidecar.
 */
#include "object_ids.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "config/text.hpp"
#include "evidence_quality/evidence_quality.hpp"
#include "image/codec.hpp"
#include "json.hpp"
#include "localized.hpp"
#include "meta/text.hpp"
#include "paths.hpp"
#include "root_policy/inputs.hpp"
#include "root_policy/io.hpp"

namespace quorvex::object_ids {

namespace fs = std::filesystem;
namespace io = root_policy::io;

namespace {

// Texts of this module's refusals.
namespace msg {
// Refusal texts formatted with fmt; each placeholder takes the values listed at its use.
constexpr std::string_view kStem = "non-UTF8 capture stem: {}";
constexpr std::string_view kSymlink = "ID sidecar is a symlink: {}";
constexpr std::string_view kNotRegular = "ID sidecar is not a regular file: {}";
constexpr std::string_view kDimensions = "ID image {} has dimensions {}x{}, expected {}x{}";
constexpr std::string_view kExrValue = "EXR ID image {} contains a non-integer or out-of-range red value";
constexpr std::string_view kLegendSchema = "ID legend {} needs schema quorvex-object-ids.v1 and kind {}";
constexpr std::string_view kInvalidId = "invalid ID {} in {}";
constexpr std::string_view kWideId = "ID {} in {} exceeds 24 bits";
constexpr std::string_view kEmptyName = "empty name for ID {} in {}";
constexpr std::string_view kIncomplete =
    "{} ID sidecar needs exactly one PNG or EXR image and one JSON legend next to {}";
constexpr std::string_view kUnnamed = "ID {} in {} has no legend name";
constexpr std::string_view kChanged = "{} ID sidecars changed while reading or copying";
}  // namespace msg

// A name ending in any of these, compared with ASCII capitals lowered, names a sidecar image.
constexpr std::array<std::string_view, 4> kSidecarSuffixes = {".object-id.png", ".object-id.exr", ".material-id.png",
                                                              ".material-id.exr"};

Error invalid(std::string text) { return Error::invalid_configuration(std::move(text)); }

std::string shown(const fs::path& p) { return paths::display(p); }

// SHA-256 hex of a file read in 64 KiB pieces through the input-file opener.
Result<std::string> sha256_file(const fs::path& path) {
  // The context text is only formatted on error paths.
  const auto context = [&] { return fmt::format("hashing {}", shown(path)); };
  auto file = root_policy::inputs::open_file(path);
  if (!file) {
    // ELOOP from the input-file opener means the path is a link, so it is reported as a symlink
    // refusal rather than an I/O error.
    if (file.error().os_error() == ELOOP) return fail(invalid(fmt::format(msg::kSymlink, shown(path))));
    return fail(file.error().wrap(context()));
  }
  localized::Sha256 hasher;
  std::vector<uint8_t> piece(localized::kFilePieceBytes);
  for (;;) {
    // A read of zero bytes ends the loop.
    auto n = file->read_some(piece);
    if (!n) return fail(n.error().wrap(context()));
    if (*n == 0) break;
    hasher.update(std::span<const uint8_t>(piece.data(), *n));
  }
  const auto digest = hasher.finish();
  return localized::hex_text(digest);
}

// Only the name's ASCII capitals are lowered; the suffix must already be lowercase.
// "Shot.Object-ID.PNG" matches ".object-id.png".
bool ends_with_lowered(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - suffix.size());
  for (size_t i = 0; i < tail.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// The extension must be exactly four bytes including the dot: ".EXR" and ".exr" match, ".exrx" and
// ".ex" do not.
bool is_exr_extension(const fs::path& path) {
  const std::string ext = path.extension().string();  // ".exr" or ""
  if (ext.size() != 4) return false;
  const std::string_view e = std::string_view(ext).substr(1);
  if (!meta::text::valid_utf8(e)) return false;
  return ends_with_lowered(e, "exr");
}

// The red value of an EXR ID pixel as an ID, when it is a whole number in 0..=kMaxId.
std::optional<uint32_t> exr_id(float red) {
  // Rejects NaN, infinities, negatives, values above kMaxId and fractions: 3.0 gives 3, while 3.5
  // and -1.0 give nothing.
  if (!std::isfinite(red) || red < 0.0f || red > static_cast<float>(kMaxId) || std::floor(red) != red)
    return std::nullopt;
  return static_cast<uint32_t>(red);
}

// Rounds a 16-bit sample to 8 bits: 0 gives 0, 65535 gives 255, and 32768 gives (8355840 + 32767)
// / 65535 = 128.
uint8_t to_u8(uint16_t v) { return static_cast<uint8_t>((static_cast<uint32_t>(v) * 255u + 32767u) / 65535u); }
uint8_t to_u8(float v) {
  // NaN fails the comparison and maps to 0 like any value not above zero; values from 1 up map to
  // 255, and 0.5 rounds 127.5 to 128.
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 255;
  return static_cast<uint8_t>(std::lround(v * 255.0f));
}

// The 8-bit R, G, B of pixel i of a decoded image (grey replicated, alpha dropped).
template <class T>
std::array<uint8_t, 3> rgb8_at(const std::vector<T>& s, uint32_t channels, size_t i) {
  // Samples are interleaved, so pixel i starts at i * channels.
  const size_t base = i * channels;
  auto conv = [](T v) -> uint8_t {
    if constexpr (std::is_same_v<T, uint8_t>) return v;
    else return to_u8(v);
  };
  // One or two channels mean grey, with or without alpha, and the grey value fills all three
  // components.
  if (channels <= 2) {
    const uint8_t g = conv(s[base]);
    return {g, g, g};
  }
  return {conv(s[base]), conv(s[base + 1]), conv(s[base + 2])};
}

// IDs of a PNG: a grey image (8 or 16 bit, alpha ignored) holds the ID as its
// sample value, as the field attribution reads it; a colour image packs its
// 8-bit R, G, B.
std::vector<uint32_t> png_ids(const image::Image& img) {
  // The vector has one ID per pixel, row-major, the same indexing as the measured map.
  const uint32_t channels = image::channel_count(img.color);
  const size_t n = img.pixels();
  std::vector<uint32_t> ids(n);
  std::visit(
      [&](const auto& samples) {
        using T = typename std::decay_t<decltype(samples)>::value_type;
        // Integer grey samples are taken raw, so a 16-bit grey ID up to 65535 keeps its value
        // unscaled. Float samples and colour images go through the 8-bit packing below.
        if constexpr (!std::is_floating_point_v<T>) {
          if (channels <= 2) {
            for (size_t i = 0; i < n; ++i) ids[i] = uint32_t(samples[i * channels]);
            return;
          }
        }
        for (size_t i = 0; i < n; ++i) {
          const auto p = rgb8_at(samples, channels, i);
          // Packs 8-bit R, G and B: R=1, G=2, B=3 gives 0x010203 = 66051.
          ids[i] = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | uint32_t(p[2]);
        }
      },
      img.samples);
  return ids;
}

// An ID key of a legend: optional "+", then decimal digits, at most 2^32 - 1.
std::optional<uint32_t> parse_id_key(std::string_view key) {
  // A leading "+" is allowed, but "+" alone is refused; leading zeros are accepted, and "-1" fails
  // the digit check.
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  for (char c : key)
    if (c < '0' || c > '9') return std::nullopt;
  uint32_t v = 0;
  // from_chars fails on overflow, so "4294967296" is refused.
  const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), v);
  if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return v;
}

// Sorting key of a share: larger first by the IEEE-754 total order.
int64_t total_order_key(double v) {
  // Negative doubles have the sign bit set; xor with the maximum flips their other bits so that
  // more negative values get smaller keys. Non-negative bit patterns keep their order, so -0.0
  // sorts below +0.0, and NaN sorts by its sign.
  const int64_t bits = std::bit_cast<int64_t>(v);
  return bits < 0 ? bits ^ std::numeric_limits<int64_t>::max() : bits;
}

// Error sum and pixel count of one ID within one hotspot.
struct IdSum {
  double error = 0;
  uint64_t pixels = 0;
};

// Membership of ascending pixel indices in a hotspot's pixel runs: the runs
// sorted by start and walked once, so a hotspot costs one pass over its
// rectangle whatever the number of runs.
class RunCursor {
 public:
  // Zero-length runs are dropped. Each run becomes a [start, end) pair computed in 64 bits so
  // start + length cannot wrap, and the pairs are sorted by start, then end.
  explicit RunCursor(const std::vector<std::array<uint32_t, 2>>& runs) {
    runs_.reserve(runs.size());
    for (const auto& r : runs)
      if (r[1] != 0) runs_.push_back({r[0], uint64_t(r[0]) + r[1]});
    std::ranges::sort(runs_);
  }
  // `idx` must not be smaller than the index of the previous call.
  bool contains(uint64_t idx) {
    while (next_ < runs_.size() && runs_[next_].second <= idx) ++next_;
    // Runs that end at or before idx are passed for good because later queries are not smaller.
    // idx is inside when the next remaining run starts at or before it.
    return next_ < runs_.size() && runs_[next_].first <= idx;
  }

 private:
  // The runs as [start, end) pairs sorted by start.
  std::vector<std::pair<uint64_t, uint64_t>> runs_;  // [start, end)
  // Index of the first run not yet passed; it only moves forward.
  size_t next_ = 0;
};

Result<HotspotAttribution> attribute_hotspot(uint64_t number, const report::Hotspot& spot, const Measured& m,
                                             const std::vector<uint32_t>& ids,
                                             const std::map<uint32_t, std::string>& names, const fs::path& image) {
  // Saturating add so a rectangle whose origin plus size passes the uint32 range clamps before the
  // min with the image size.
  const auto sat_add = [](uint32_t a, uint32_t b) -> uint32_t {
    const uint64_t s = uint64_t(a) + b;
    return s > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(s);
  };
  const uint32_t x0 = spot.rect_px[0], y0 = spot.rect_px[1];
  // The rectangle is clipped to the measured image: x0 = 90 with width 20 on a 100-wide image
  // gives x1 = 100.
  const uint32_t x1 = std::min(sat_add(x0, spot.rect_px[2]), m.width);
  const uint32_t y1 = std::min(sat_add(y0, spot.rect_px[3]), m.height);

  // A hotspot without pixel runs counts every pixel of its rectangle.
  const bool whole_rect = spot.pixel_runs.empty();
  RunCursor runs(spot.pixel_runs);
  std::map<uint32_t, IdSum> sums;
  double hot_error = 0;
  for (uint32_t y = y0; y < y1; ++y) {
    for (uint32_t x = x0; x < x1; ++x) {
      // Row-major index computed in 64 bits.
      const uint64_t idx = uint64_t(y) * m.width + x;
      if (!whole_rect && !runs.contains(idx)) continue;
      // Pixels past the end of the error map or the ID vector are skipped.
      if (idx >= m.map.size() || idx >= ids.size()) continue;
      const float v = m.map[idx];
      // Only finite values strictly above the threshold count; NaN fails both tests.
      if (!std::isfinite(v) || !(v > m.threshold)) continue;
      // A pixel whose mask entry has bit 0 set is excluded.
      if (m.mask && idx < m.mask->size() && ((*m.mask)[idx] & 1u) != 0) continue;
      const uint32_t id = ids[idx];
      // ID 0 needs no legend name; any other ID absent from the legend fails the whole
      // attribution.
      if (id != 0 && !names.contains(id)) return fail(invalid(fmt::format(msg::kUnnamed, id, shown(image))));
      // The map keeps IDs ascending, so contributions start out in ID order before sorting.
      IdSum& s = sums[id];
      s.error += static_cast<double>(v);
      s.pixels += 1;
      hot_error += static_cast<double>(v);
    }
  }

  HotspotAttribution out;
  out.hotspot = number;
  for (const auto& [id, s] : sums) {
    IdContribution c;
    c.id = id;
    const auto named = names.find(id);
    // Only ID 0 can lack a name here; it gets the kUnlabeled name.
    c.name = named != names.end() ? named->second : std::string(kUnlabeled);
    // Share of the hotspot's summed error: ID 5 with error 3.0 out of 4.0 gets 0.75. When the
    // total is not positive, every share is 0.
    c.error_share = hot_error > 0 ? s.error / hot_error : 0.0;
    c.pixels = s.pixels;
    out.measured_hot_pixels += s.pixels;
    out.contributions.push_back(std::move(c));
  }
  // Larger share first by total order, ties broken by ascending ID.
  std::stable_sort(out.contributions.begin(), out.contributions.end(),
                   [](const IdContribution& a, const IdContribution& b) {
                     const int64_t ka = total_order_key(a.error_share), kb = total_order_key(b.error_share);
                     if (ka != kb) return ka > kb;
                     return a.id < b.id;
                   });
  return out;
}

// Replaces the file at `dest` by a copy of `source`, read without following a
// link and at most `limit` bytes (what the sidecar was read within before).
Status copy_sidecar(const fs::path& source, const fs::path& dest, uint64_t limit, std::string_view kind) {
  // The rename of the write replaces an earlier file; a link or anything
  // else there is refused first.
  if (auto exists = present(dest); !exists) return fail(exists.error());
  // Context added to I/O errors from opening and reading the source.
  const auto context = [&] { return fmt::format("copying {}", shown(source)); };
  // The opener refuses to follow a link at the source, reported as a symlink refusal.
  auto file = root_policy::inputs::open_file(source);
  if (!file) {
    if (file.error().os_error() == ELOOP) return fail(invalid(fmt::format(msg::kSymlink, shown(source))));
    return fail(file.error().wrap(context()));
  }
  io::Bytes bytes;
  // Reading one byte past the limit shows whether the file has grown beyond the size it was first
  // read within; such growth is reported as a change.
  if (auto r = file->read_up_to(bytes, limit + 1); !r) return fail(r.error().wrap(context()));
  if (bytes.size() > limit) return fail(invalid(fmt::format(msg::kChanged, kind)));
  if (auto w = io::write(dest, std::span<const uint8_t>(bytes)); !w) return fail(w.error().wrap(context()));
  return {};
}

}  // namespace

// An empty name never names a sidecar image.
bool is_sidecar_image_name(std::string_view name) {
  if (name.empty()) return false;
  return std::ranges::any_of(kSidecarSuffixes, [&](std::string_view s) { return ends_with_lowered(name, s); });
}

Result<fs::path> sidecar(const fs::path& capture, std::string_view kind, std::string_view ext) {
  const fs::path name = capture.filename();
  // "." and ".." give an empty stem and are refused below. Example: "shot.png" with kind "object"
  // and ext "png" gives "shot.object-id.png" in the same directory.
  const std::string stem = name == "." || name == ".." ? std::string() : capture.stem().string();
  // The stem must be nonempty UTF-8 because it is written into the sidecar name.
  if (stem.empty() || !meta::text::valid_utf8(stem)) return fail(invalid(fmt::format(msg::kStem, shown(capture))));
  return capture.parent_path() / fmt::format("{}.{}-id.{}", stem, kind, ext);
}

Result<bool> present(const fs::path& path) {
  // Below an input root no link is followed on the way to the sidecar either.
  auto inspected = root_policy::inputs::lstat(path);
  if (!inspected) {
    const int err = inspected.error().os_error();
    // A name too long for the file system names no file: that sidecar is absent.
    if (err == ENOENT || err == ENAMETOOLONG) return false;
    if (err == ELOOP) return fail(invalid(fmt::format(msg::kSymlink, shown(path))));
    return fail(Error::io_errno(fmt::format("checking {}", shown(path)), err));
  }
  const struct stat& st = *inspected;
  // Only a regular file counts as present; a link, directory, FIFO or device is refused.
  if (S_ISLNK(st.st_mode)) return fail(invalid(fmt::format(msg::kSymlink, shown(path))));
  if (S_ISREG(st.st_mode)) return true;
  return fail(invalid(fmt::format(msg::kNotRegular, shown(path))));
}

Result<std::vector<uint32_t>> decode_ids(const fs::path& path, uint32_t width, uint32_t height) {
  // The format is chosen by the extension before any byte is read.
  const auto format = image::format_from_extension(path);
  if (!format)
    return fail(Error::decode_failed(path, "the file extension is not that of a supported image format"));
  // The read is capped at the image byte limit; failures become decode errors naming the path.
  auto bytes = evidence_quality::read(path, evidence_quality::kImageByteLimit);
  if (!bytes) return fail(Error::decode_failed(path, evidence_quality::read_failure(bytes.error())));
  // The size the header declares is checked before any pixel is decoded.
  if (auto size = image::announced_size(*bytes); size && (size->width != width || size->height != height))
    return fail(invalid(fmt::format(msg::kDimensions, shown(path), size->width, size->height, width, height)));
  // The decoder's limits are the expected size, so a larger image is refused during decoding.
  auto img = image::decode(*bytes, *format, image::Limits{.max_width = width, .max_height = height});
  if (!img) return fail(Error::decode_failed(path, img.error()));
  // The encoded bytes are released before the ID vector is built, lowering peak memory.
  bytes->clear();
  bytes->shrink_to_fit();
  // Checked again after decoding, since the header check runs only when a size could be read from
  // the header.
  if (img->width != width || img->height != height)
    return fail(invalid(fmt::format(msg::kDimensions, shown(path), img->width, img->height, width, height)));
  // Any extension other than EXR takes the PNG path; the extension itself was already accepted
  // above.
  if (!is_exr_extension(path)) return png_ids(*img);

  // to_rgb32f yields three floats per pixel; the ID is read from the red component of each.
  const std::vector<float> rgb = image::to_rgb32f(*img);
  const size_t n = img->pixels();
  std::vector<uint32_t> ids(n);
  for (size_t i = 0; i < n; ++i) {
    const auto id = exr_id(rgb[i * 3]);
    // A single invalid pixel refuses the whole image.
    if (!id) return fail(invalid(fmt::format(msg::kExrValue, shown(path))));
    ids[i] = *id;
  }
  return ids;
}

Result<std::map<uint32_t, std::string>> validate_legend(std::string_view bytes, const fs::path& legend_path,
                                                        std::string_view kind) {
  // A parse failure is reported as a report JSON error.
  auto legend = json::from_text<Legend>(bytes);
  if (!legend) return fail(Error::report_json(legend.error().to_string()));
  // The legend's schema must equal kLegendSchema and its kind must match the requested one.
  if (legend->schema != kLegendSchema || legend->kind != kind)
    return fail(invalid(fmt::format(msg::kLegendSchema, shown(legend_path), kind)));
  std::map<uint32_t, std::string> names;
  for (const auto& [key, name] : legend->ids) {
    const auto id = parse_id_key(key);
    if (!id) return fail(invalid(fmt::format(msg::kInvalidId, json::text::quoted(key), shown(legend_path))));
    // IDs above kMaxId are refused. Different keys such as "7" and "+07" parse to the same ID, and
    // insert_or_assign keeps the one seen later.
    if (*id > kMaxId) return fail(invalid(fmt::format(msg::kWideId, *id, shown(legend_path))));
    // Blank names are refused.
    if (config::text::blank(name)) return fail(invalid(fmt::format(msg::kEmptyName, *id, shown(legend_path))));
    names.insert_or_assign(*id, name);
  }
  return names;
}

Result<std::optional<Attribution>> one_kind(std::string_view kind, const Place& place, const Measured& measured) {
  // The three candidate paths for this kind; a capture with an unusable stem fails here.
  auto png = sidecar(place.capture, kind, "png");
  if (!png) return fail(png.error());
  auto exr = sidecar(place.capture, kind, "exr");
  if (!exr) return fail(exr.error());
  auto legend = sidecar(place.capture, kind, "json");
  if (!legend) return fail(legend.error());

  bool has[3] = {};
  const fs::path* files[3] = {&*png, &*exr, &*legend};
  for (int i = 0; i < 3; ++i) {
    auto p = present(*files[i]);
    if (!p) return fail(p.error());
    has[i] = *p;
  }
  // No sidecar at all means no attribution for this kind, not an error.
  if (!has[0] && !has[1] && !has[2]) return std::optional<Attribution>{};
  // Refused when both PNG and EXR exist, when neither image exists, or when the legend is missing.
  if (has[0] == has[1] || !has[2])
    return fail(invalid(fmt::format(msg::kIncomplete, kind, shown(place.capture))));
  const fs::path& image = has[0] ? *png : *exr;
  const std::string_view ext = has[0] ? "png" : "exr";

  // These hashes are taken before the files are read, so re-hashing at the end detects any change
  // made during processing.
  auto image_sha = sha256_file(image);
  if (!image_sha) return fail(image_sha.error());
  auto legend_sha = sha256_file(*legend);
  if (!legend_sha) return fail(legend_sha.error());

  // The legend is read under the record byte limit, the same limit used when copying it.
  auto legend_bytes = evidence_quality::read_named(*legend, evidence_quality::kRecordByteLimit);
  if (!legend_bytes) return fail(legend_bytes.error());
  auto names = validate_legend(
      std::string_view(reinterpret_cast<const char*>(legend_bytes->data()), legend_bytes->size()), *legend, kind);
  if (!names) return fail(names.error());

  // IDs are decoded at the measured size, so indices line up with the error map.
  auto ids = decode_ids(image, measured.width, measured.height);
  if (!ids) return fail(ids.error());

  Attribution out;
  out.kind = std::string(kind);
  // Hotspots are numbered from 1 in measured order.
  for (size_t i = 0; i < measured.hotspots.size(); ++i) {
    auto h = attribute_hotspot(i + 1, measured.hotspots[i], measured, *ids, *names, image);
    if (!h) return fail(h.error());
    out.hotspots.push_back(std::move(*h));
  }

  // Output paths are relative, under images/ and the capture entry's image directory.
  out.image_path = fmt::format("images/{}/{}-id.{}", paths::image_dir(place.entry), kind, ext);
  out.legend_path = fmt::format("images/{}/{}-id.json", paths::image_dir(place.entry), kind);
  const fs::path image_copy = place.out_dir / out.image_path;
  const fs::path legend_copy = place.out_dir / out.legend_path;
  // Each copy uses the limit its file was read within.
  if (auto c = copy_sidecar(image, image_copy, evidence_quality::kImageByteLimit, kind); !c) return fail(c.error());
  if (auto c = copy_sidecar(*legend, legend_copy, evidence_quality::kRecordByteLimit, kind); !c)
    return fail(c.error());

  // Both originals and both copies are re-hashed against the first hashes; any mismatch is refused
  // as a change.
  const std::pair<const fs::path*, const std::string*> checks[] = {
      {&image, &*image_sha}, {&*legend, &*legend_sha}, {&image_copy, &*image_sha}, {&legend_copy, &*legend_sha}};
  for (const auto& [path, expected] : checks) {
    auto again = sha256_file(*path);
    if (!again) return fail(again.error());
    if (*again != *expected) return fail(invalid(fmt::format(msg::kChanged, kind)));
  }

  // The recorded hashes are the ones every later check matched.
  out.image_sha256 = std::move(*image_sha);
  out.legend_sha256 = std::move(*legend_sha);
  return std::optional<Attribution>(std::move(out));
}

// Kinds are tried in kKinds order; kinds without sidecars are left out, and the first error aborts
// the rest.
Result<std::vector<Attribution>> attribute(const Place& place, const Measured& measured) {
  std::vector<Attribution> out;
  for (std::string_view kind : kKinds) {
    auto one = one_kind(kind, place, measured);
    if (!one) return fail(one.error());
    if (*one) out.push_back(std::move(**one));
  }
  return out;
}

}  // namespace quorvex::object_ids

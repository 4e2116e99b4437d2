/*
 * Loads bounded image inputs and turns them into 8-bit RGBA rasters, lists the image files of a
 * directory tree, and computes the SHA-256 of a bounded file. Every read runs through
 * `read_opened`, which refuses files that are not regular and reads at most one byte past the
 * limit, so that an oversized file is caught without being read whole. Failures are recorded as a
 * `ReadFailure` step, which `bytes_of` maps to an I/O error carrying errno or to a refusal.
 * `decode` rejects documents, HDR formats, rasters outside the pixel bounds and anything that is
 * not 8-bit before it converts to RGBA.
 */
#include "general/input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "image/codec.hpp"
#include "localized.hpp"

namespace quorvex::general::input {

namespace {

namespace msg {
constexpr const char* kOpen = "opening image input";
constexpr const char* kMetadata = "image metadata";
constexpr const char* kRead = "reading bounded image input";
constexpr const char* kOpenDigest = "opening bounded digest input";
constexpr const char* kHashing = "hashing bounded input";
constexpr const char* kNotRegular = "input must be a regular file";
constexpr const char* kTooLarge = "input exceeds byte limit";
constexpr const char* kNotDirectory = "input must be a directory";
constexpr const char* kTraversalLimit = "directory traversal limit exceeded";
constexpr const char* kSymlink = "symlinks are not followed";
constexpr const char* kCountLimit = "image count limit exceeded";
constexpr const char* kPathLimit = "path length limit exceeded";
constexpr const char* kDigestTooLarge = "digest input exceeds byte limit";
constexpr const char* kHdrInput = "general-image tools require SDR input; use HDR-FLIP for HDR";
constexpr const char* kPixelLimit = "empty raster or pixel limit exceeded";
constexpr const char* kEightBit = "general-image tools require 8-bit input; native-depth comparison remains available";
}  // namespace msg

// Matched after ASCII lowercasing, so "PNG" and "Jpeg" are listed too.
constexpr std::string_view kListedExtensions[] = {"png", "jpg", "jpeg", "svg", "pdf"};

// Closes a file descriptor on scope exit.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// O_NONBLOCK keeps an open from waiting on a FIFO that has no writer. The call is retried on
// EINTR, and -1 is returned with errno set.
int open_nonblocking(const std::filesystem::path& path) {
  // A NUL would cut the path short at the system call and open another file.
  if (path.native().find('\0') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads at most `cap` bytes from fd into out; false with errno set on a read failure.
bool read_capped(int fd, uint64_t cap, std::vector<uint8_t>& out) {
  // Each round grows `out` by up to 64 KiB, then shrinks it back to the bytes actually read. The
  // loop ends at end of file or once `cap` bytes are held.
  constexpr size_t kChunk = 1 << 16;
  while (out.size() < cap) {
    const size_t want = size_t(std::min<uint64_t>(kChunk, cap - out.size()));
    const size_t at = out.size();
    out.resize(at + want);
    ssize_t n;
    do {
      n = ::read(fd, out.data() + at, want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      out.resize(at);
      return false;
    }
    out.resize(at + size_t(n));
    if (n == 0) break;
  }
  return true;
}

uint64_t cap_of(uint64_t limit) {
  // One byte more than the limit, so a longer file shows itself by reaching limit + 1. The maximum
  // value stays as it is, because adding 1 would wrap it to 0.
  return limit == std::numeric_limits<uint64_t>::max() ? limit : limit + 1;
}

}  // namespace

// Each lead byte fixes the sequence length. Continuation bytes must be 10xxxxxx. Stray
// continuation bytes and leads from 0xF8 up fall into the final branch.
bool valid_utf8(std::span<const uint8_t> s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = s[i];
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, values above U+10FFFF and surrogates. For example, C0 80 decodes to
    // 0, which is below kMin[2] = 0x80, so it is refused.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

namespace {

bool contains(std::span<const uint8_t> hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// A file with no extension, or with an extension that is not valid UTF-8, is never listed.
bool listed_extension(const std::filesystem::path& p) {
  const auto ext = extension_of(p);
  if (!ext) return false;
  const auto* d = reinterpret_cast<const uint8_t*>(ext->data());
  if (!valid_utf8({d, ext->size()})) return false;
  std::string lower = *ext;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return std::find(std::begin(kListedExtensions), std::end(kListedExtensions), lower) != std::end(kListedExtensions);
}

// Path order by components, each compared byte for byte.
bool component_less(const std::filesystem::path& a, const std::filesystem::path& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const std::filesystem::path& x, const std::filesystem::path& y) {
                                        const std::string& s = x.native();
                                        const std::string& t = y.native();
                                        const int c = std::memcmp(s.data(), t.data(), std::min(s.size(), t.size()));
                                        return c < 0 || (c == 0 && s.size() < t.size());
                                      });
}

Error refuse(std::string_view text) { return Error::invalid_configuration(std::string(text)); }

}  // namespace

// Takes the text after the last dot of the file name. A name starting with its only dot, such as
// ".png", has no extension. "photo.JPG" gives "JPG", and "a." gives an empty string.
std::optional<std::string> extension_of(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

namespace {

// The bounded read of an opened file descriptor (the descriptor is closed).
std::expected<std::vector<uint8_t>, ReadFailure> read_opened(int fd, uint64_t limit) {
  // `fd` may be -1 from a failed open, with that open's errno still set. It is read before any
  // other call can change it.
  Fd f{fd};
  if (f.fd < 0) return std::unexpected(ReadFailure{ReadFailure::Step::Open, errno});
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(ReadFailure{ReadFailure::Step::Metadata, errno});
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadFailure{ReadFailure::Step::NotRegular, 0});
  const uint64_t cap = cap_of(limit);
  std::vector<uint8_t> out;
  // The fstat size is only a capacity hint. The read itself stops at end of file or at `cap`,
  // whichever comes first.
  out.reserve(size_t(std::min<uint64_t>(cap, uint64_t(st.st_size) + 1)));
  if (!read_capped(f.fd, cap, out)) return std::unexpected(ReadFailure{ReadFailure::Step::Read, errno});
  if (out.size() > limit) return std::unexpected(ReadFailure{ReadFailure::Step::TooLarge, 0});
  return out;
}

Result<std::vector<uint8_t>> bytes_of(std::expected<std::vector<uint8_t>, ReadFailure> r) {
  if (r) return std::move(*r);
  switch (r.error().step) {
    case ReadFailure::Step::Open:
      return fail(Error::io_errno(msg::kOpen, r.error().err));
    case ReadFailure::Step::Metadata:
      return fail(Error::io_errno(msg::kMetadata, r.error().err));
    case ReadFailure::Step::NotRegular:
      return fail(refuse(msg::kNotRegular));
    case ReadFailure::Step::Read:
      return fail(Error::io_errno(msg::kRead, r.error().err));
    case ReadFailure::Step::TooLarge:
      break;
  }
  // Reached only by TooLarge, the one case that breaks out of the switch.
  return fail(refuse(msg::kTooLarge));
}

}  // namespace

std::expected<std::vector<uint8_t>, ReadFailure> read_regular(const std::filesystem::path& path, uint64_t limit) {
  // A plain open, so a symbolic link at any point of `path` is followed.
  return read_opened(open_nonblocking(path), limit);
}

std::expected<std::vector<uint8_t>, ReadFailure> read_regular_in(const std::filesystem::path& dir,
                                                                 const std::string& name, uint64_t limit) {
  // A NUL would cut the name short and open another file.
  if (name.find('\0') != std::string::npos || dir.native().find('\0') != std::string::npos)
    return std::unexpected(ReadFailure{ReadFailure::Step::Open, EINVAL});
  // The directory descriptor only anchors `openat` and is closed on return. The file descriptor
  // stays valid after that.
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) return std::unexpected(ReadFailure{ReadFailure::Step::Open, errno});
  int fd;
  do {
    // O_NOFOLLOW makes the open fail when `name` is itself a symbolic link. That failure is
    // reported as the Open step.
    fd = ::openat(d.fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return read_opened(fd, limit);
}

Result<std::vector<uint8_t>> bytes(const std::filesystem::path& path, uint64_t limit) {
  return bytes_of(read_regular(path, limit));
}

Result<std::vector<uint8_t>> bytes_in(const std::filesystem::path& dir, const std::string& name, uint64_t limit) {
  return bytes_of(read_regular_in(dir, name, limit));
}

Result<std::vector<uint8_t>> bytes_nofollow(const std::filesystem::path& path, uint64_t limit) {
  // A bare file name is opened relative to the current directory.
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  return bytes_in(parent, path.filename().string(), limit);
}

Result<image::RgbaImage> load(const std::filesystem::path& path) {
  auto encoded = bytes(path, kLoadByteLimit);
  if (!encoded) return fail(std::move(encoded.error()));
  return decode(*encoded);
}

Result<image::RgbaImage> load_bytes(std::span<const uint8_t> bytes) {
  // In-memory bytes get the same limit and the same message as a file load.
  if (bytes.size() > kLoadByteLimit) return fail(refuse(msg::kTooLarge));
  return decode(bytes);
}

Result<std::vector<std::filesystem::path>> files(const std::filesystem::path& dir, uint64_t limit) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return fail(refuse(msg::kNotDirectory));

  // A limit above a quarter of the range would overflow `limit * 4`, so the visit count is then
  // left unbounded.
  const bool bounded = limit <= std::numeric_limits<uint64_t>::max() / 4;
  const uint64_t max_visits = bounded ? limit * 4 : 0;
  std::vector<fs::path> found;

  // Applies the per-entry rules in order; returns an error to stop the walk.
  auto visit = [&](const fs::path& p, bool symlink, bool regular) -> std::optional<Error> {
    // Any symbolic link stops the whole walk, even one that would not be listed.
    if (symlink) return refuse(msg::kSymlink);
    if (!regular || !listed_extension(p)) return std::nullopt;
    // Checked only when another listed file turns up, so exactly `limit` files are allowed, and a
    // limit of 0 refuses the first one.
    if (found.size() >= limit) return refuse(msg::kCountLimit);
    if (p.native().size() > kMaxPathBytes) return refuse(msg::kPathLimit);
    found.push_back(p);
    return std::nullopt;
  };

  uint64_t visited = 0;
  auto walk_error = [](const fs::path& p, const std::error_code& e) {
    return refuse(fmt::format("directory traversal: {}: {}", p.string(), e.message()));
  };
  // The root entry itself comes first.
  const fs::file_status root_status = fs::symlink_status(dir, ec);
  if (ec) return fail(walk_error(dir, ec));
  if (auto e = visit(dir, fs::is_symlink(root_status), fs::is_regular_file(root_status))) return fail(std::move(*e));
  ++visited;

  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  // The loop also runs when `ec` is set, so a failure of the constructor or of `increment` is
  // reported inside the loop. With limit 100, the walk is refused when another entry remains after
  // 401 have been counted: the root and 400 below it.
  while (ec || it != fs::recursive_directory_iterator()) {
    if (bounded && visited > max_visits) return fail(refuse(msg::kTraversalLimit));
    if (ec) return fail(walk_error(dir, ec));
    const fs::path p = it->path();
    // The entry's type as the directory listing gave it (no further lookup by path).
    const bool symlink = it->is_symlink(ec);
    const bool regular = !ec && !symlink && it->is_regular_file(ec);
    if (ec) return fail(walk_error(p, ec));
    if (auto e = visit(p, symlink, regular)) return fail(std::move(*e));
    ++visited;
    it.increment(ec);
  }
  // Sorting makes the result independent of the order in which the directory yields its entries.
  std::sort(found.begin(), found.end(), component_less);
  return found;
}

bool is_pdf(std::span<const uint8_t> bytes) { return bytes.size() >= 5 && std::memcmp(bytes.data(), "%PDF-", 5) == 0; }

bool is_document(std::span<const uint8_t> bytes) {
  if (is_pdf(bytes)) return true;
  const auto window = bytes.first(std::min(bytes.size(), kSniffWindow));
  // Text that is valid UTF-8 and contains "<svg" within the sniff window counts as an SVG
  // document.
  return valid_utf8(window) && contains(window, "<svg");
}

Result<image::RgbaImage> decode(std::span<const uint8_t> encoded) {
  // Documents are never decoded here. An oversized one is refused, and any other reports the
  // feature as unavailable.
  if (is_document(encoded)) {
    if (encoded.size() > kDocumentByteLimit) return fail(Error::operation_refused("document_encoded_limit"));
    return fail(Error::feature_unavailable("documents"));
  }
  const image::Format format = image::guess_format(encoded);
  if (format == image::Format::OpenExr || format == image::Format::Radiance) return fail(refuse(msg::kHdrInput));

  const image::Limits limits{kMaxSide, kMaxSide, kMaxDecoderAlloc};
  const auto refused = [](const image::CodecError& e) { return fail(refuse(fmt::format("raster decode: {}", e))); };
  const auto outside = [](uint32_t width, uint32_t height) {
    // The product is taken in 64 bits, so 65536 x 65536 cannot wrap to a small value.
    return width == 0 || height == 0 || uint64_t(width) * height > kMaxPixels;
  };
  image::CodecResult<image::Image> decoded;
  if (format == image::Format::Jpeg) {
    // Colour JPEGs come out of the decoder as RGBA already.
    auto jpeg = image::decode_jpeg_rgba(encoded, limits);
    if (!jpeg) return refused(jpeg.error());
    // A colour JPEG returns here without the 8-bit check. Any other JPEG result goes through the
    // general checks below.
    if (auto* rgba = std::get_if<image::RgbaImage>(&*jpeg)) {
      if (outside(rgba->width, rgba->height)) return fail(refuse(msg::kPixelLimit));
      return std::move(*rgba);
    }
    decoded = std::move(std::get<image::Image>(*jpeg));
  } else {
    decoded = image::decode(encoded, format, limits);
    if (!decoded) return refused(decoded.error());
  }
  const image::Image& img = *decoded;
  if (outside(img.width, img.height)) return fail(refuse(msg::kPixelLimit));
  if (image::bytes_per_sample(img.color) != 1) return fail(refuse(msg::kEightBit));
  return image::to_rgba8(img);
}

Result<std::string> sha256(const std::filesystem::path& path, uint64_t limit) {
  Fd f{open_nonblocking(path)};
  if (f.fd < 0) return fail(Error::io_errno(msg::kOpenDigest, errno));
  // A pipe or a device has no content to digest: it is refused instead of
  // being read as empty (a directory fails at its first read).
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(Error::io_errno(msg::kOpenDigest, errno));
  // A directory passes this check on purpose. Its first read then fails with the OS error.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return fail(refuse(msg::kNotRegular));
  localized::Sha256 hasher;
  const uint64_t cap = cap_of(limit);
  std::vector<uint8_t> chunk(kDigestChunk);
  uint64_t total = 0;
  while (total < cap) {
    const size_t want = size_t(std::min<uint64_t>(kDigestChunk, cap - total));
    ssize_t n;
    do {
      n = ::read(f.fd, chunk.data(), want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(Error::io_errno(msg::kHashing, errno));
    if (n == 0) break;
    total += uint64_t(n);
    // Refused before the chunk is hashed. With limit 10, an 11-byte file gives a total of 11 and
    // is refused.
    if (total > limit) return fail(refuse(msg::kDigestTooLarge));
    hasher.update(std::span<const uint8_t>(chunk.data(), size_t(n)));
  }
  const auto digest = hasher.finish();
  return localized::hex_text(digest);
}

}  // namespace quorvex::general::input

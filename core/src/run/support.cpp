/*
 * Helpers the compare run shares: ASCII case comparison, standard-error warnings, PNG writing
 * (whole or band by band), and output writes and directory creation that go through the root
 * policy's output layer with its error cut down to a message. Inputs are read through the root
 * policy's input opener within a byte bound. copy_file_nofollow chains the two halves, so a copy
 * meets both the read and the write refusals.
 */
#include "run/support.hpp"

#include "image/codec.hpp"
#include "root_policy/inputs.hpp"
#include "root_policy/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace quorvex::run {

// Sizes are compared first, so std::equal's three-iterator form never reads past b; only A-Z fold,
// so other bytes must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool is_regular_followed(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Retries after EINTR and continues after a partial write; any other error or a zero-byte write
// drops the rest of the line silently, so a warning never fails the run.
void warn(std::string_view line) {
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

namespace {

using Outcome = Result<void, std::string>;

std::unexpected<std::string> os_error(int err) { return std::unexpected(std::string(std::strerror(err))); }

// Closes a descriptor on scope exit.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

}  // namespace

Outcome write_in_place(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  // The structured error is flattened to its message, the form every Outcome caller receives.
  if (auto w = root_policy::io::write_output(path, bytes); !w) return std::unexpected(w.error().message());
  return {};
}

Outcome make_dirs(const std::filesystem::path& dir) {
  if (auto made = root_policy::io::make_output_dirs(dir); !made) return std::unexpected(made.error().message());
  return {};
}

Result<compare::Comparison> compare_sdr(const image::RgbaImage& capture, const image::RgbaImage& baseline,
                                        const compare::HdrConfig& settings) {
  // The shortcut applies only to a non-empty, byte-equal pair whose ppd passes check_ppd; anything
  // else, an invalid ppd included, takes the full comparison. Example: two identical 4x2 images
  // give a map of 8 zeros and the metrics of that map.
  if (capture.width == 0 || capture.height == 0 || !(capture == baseline) || !compare::check_ppd(settings.ppd))
    return compare::compare_rgba(capture, baseline, settings);
  compare::Comparison c;
  c.map.assign(capture.pixels(), 0.0f);
  c.metrics = compare::metrics_of(c.map, capture.width, capture.height);
  return c;
}

Status write_png(const std::filesystem::path& path, const image::RgbImage& img) {
  auto encoded = image::encode_png(img);
  if (!encoded) return fail(Error::write_image_failed(path, encoded.error()));
  if (auto w = write_in_place(path, *encoded); !w) return fail(Error::write_image_failed(path, w.error()));
  return {};
}

Status write_png_rows(const std::filesystem::path& path, uint32_t width, uint32_t height, image::BandFill fill) {
  auto encoded = image::encode_png_rows(width, height, image::ColorType::Rgb8, image::band_rows(width), fill);
  if (!encoded) return fail(Error::write_image_failed(path, encoded.error()));
  if (auto w = write_in_place(path, *encoded); !w) return fail(Error::write_image_failed(path, w.error()));
  return {};
}

Result<std::vector<uint8_t>, std::string> read_input_nofollow(const std::filesystem::path& path, uint64_t limit) {
  // Below an input root no link is followed on the way either.
  auto file = root_policy::inputs::open_file(path);
  if (!file) {
    if (root_policy::inputs::refused(file.error())) return std::unexpected(std::string(kInputNotRegular));
    return std::unexpected(file.error().message());
  }
  // Ownership moves into Fd, so every early return below closes the descriptor.
  Fd in{file->release()};
  struct stat st;
  if (::fstat(in.fd, &st) != 0) return os_error(errno);
  std::vector<uint8_t> bytes;
  // One byte beyond min(size, limit) is reserved, so a file that overruns the limit by exactly one
  // byte is caught without the vector regrowing.
  bytes.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), limit) + 1));
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf.begin(), buf.begin() + n);
    // Checked after each chunk, so a file of exactly limit bytes passes; with limit 10, an 11-byte
    // file fails once its bytes arrive.
    if (bytes.size() > limit) return std::unexpected(std::string(kInputTooLarge));
  }
  return bytes;
}

Outcome copy_file_nofollow(const std::filesystem::path& source, const std::filesystem::path& dest) {
  auto bytes = read_input_nofollow(source, image::kOpenByteLimit);
  if (!bytes) return std::unexpected(bytes.error());
  return write_in_place(dest, *bytes);
}

Result<void, std::string> write_in_place(const std::filesystem::path& path, std::string_view bytes) {
  return write_in_place(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace quorvex::run

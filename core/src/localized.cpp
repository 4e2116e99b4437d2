// SHA-256 through the library's block-level interface, the only one that
// takes a chaining value; it is still provided, though no longer advertised.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "localized.hpp"

#include <cerrno>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>

namespace quorvex::localized {

// The library's block-level interface: the same assembly as its digest
// interface, with no state of the library's own behind it. The digest
// interface goes through the library's default context, which the first
// user in the process (a host's hashlib, say) has freed at exit, while a
// host's threads may still be hashing.
struct Sha256::Impl {
  SHA256_CTX ctx{};
  Impl() { SHA256_Init(&ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const uint8_t> bytes) {
  if (!bytes.empty()) SHA256_Update(&impl_->ctx, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) {
  update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::array<uint8_t, 32> Sha256::finish() {
  std::array<uint8_t, 32> out{};
  SHA256_Final(out.data(), &impl_->ctx);
  return out;
}

struct ResumedSha256::Impl {
  SHA256_CTX ctx{};
};

ResumedSha256::ResumedSha256(const std::array<std::uint32_t, 8>& h, std::uint64_t hashed)
    : impl_(std::make_unique<Impl>()) {
  SHA256_Init(&impl_->ctx);
  for (std::size_t i = 0; i < 8; ++i) impl_->ctx.h[i] = h[i];
  // The message length so far in bits, low and high words.
  const std::uint64_t bits = hashed * 8;
  impl_->ctx.Nl = static_cast<SHA_LONG>(bits & 0xffffffffu);
  impl_->ctx.Nh = static_cast<SHA_LONG>(bits >> 32);
}

ResumedSha256::~ResumedSha256() = default;

void ResumedSha256::update(std::span<const uint8_t> bytes) {
  if (!bytes.empty()) SHA256_Update(&impl_->ctx, bytes.data(), bytes.size());
}

std::array<uint8_t, 32> ResumedSha256::finish() {
  std::array<uint8_t, 32> out{};
  SHA256_Final(out.data(), &impl_->ctx);
  return out;
}

std::string hex_text(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return out;
}

std::string digest(std::span<const uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  const auto d = h.finish();
  return hex_text(d);
}

std::string digest(std::string_view bytes) {
  return digest(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::string, std::error_code> file_digest(const std::filesystem::path& path) {
  // Non-blocking and regular files only: a named pipe is refused, never
  // waited on or taken for an empty file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  struct stat st {};
  const int err = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (err != 0) {
    ::close(fd);
    return std::unexpected(std::error_code(err, std::generic_category()));
  }
  Sha256 h;
  std::vector<uint8_t> piece(kFilePieceBytes);
  for (;;) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::error_code(err, std::generic_category()));
    }
    if (n == 0) break;
    h.update(std::span<const uint8_t>(piece.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  const auto d = h.finish();
  return hex_text(d);
}

}  // namespace quorvex::localized

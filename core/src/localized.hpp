#pragma once
// Lowercase hexadecimal SHA-256 digests of bytes and files.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvex::localized {

// The 64-character lowercase hex SHA-256 of the bytes.
std::string digest(std::span<const uint8_t> bytes);
std::string digest(std::string_view bytes);

// Each byte as two lowercase hex digits; empty input gives "".
std::string hex_text(std::span<const uint8_t> bytes);

// Incremental SHA-256 for callers that read their input piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const uint8_t> bytes);
  void update(std::string_view bytes);
  // The 32 digest bytes; the hasher is spent afterwards.
  std::array<uint8_t, 32> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// SHA-256 of a message whose first bytes were hashed elsewhere (in vector
// lanes, say): it goes on from their chaining value with the library's own
// one-message code, which is the faster where one message is left.
class ResumedSha256 {
 public:
  // `h` is the chaining value after the first `hashed` bytes, a whole
  // number of 64-byte blocks.
  ResumedSha256(const std::array<std::uint32_t, 8>& h, std::uint64_t hashed);
  ~ResumedSha256();
  ResumedSha256(const ResumedSha256&) = delete;
  ResumedSha256& operator=(const ResumedSha256&) = delete;
  void update(std::span<const uint8_t> bytes);
  // The 32 digest bytes of the whole message; the hasher is spent afterwards.
  std::array<uint8_t, 32> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Size of the pieces in which a file is fed to SHA-256.
inline constexpr size_t kFilePieceBytes = 64 * 1024;

// Hex digest of a file's content, read in 64 KiB pieces; the operating
// system's error when the file cannot be opened or read.
std::expected<std::string, std::error_code> file_digest(const std::filesystem::path& path);

}  // namespace quorvex::localized

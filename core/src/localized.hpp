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

// Size of the pieces in which a file is fed to SHA-256.
inline constexpr size_t kFilePieceBytes = 64 * 1024;

// Hex digest of a file's content, read in 64 KiB pieces; the operating
// system's error when the file cannot be opened or read.
std::expected<std::string, std::error_code> file_digest(const std::filesystem::path& path);

}  // namespace quorvex::localized

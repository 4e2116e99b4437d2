#pragma once
// Canonical JSON bytes, the Digest text that content-addresses records, and
// the duplicate-key check of JSON input.
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "evidence/error.hpp"
#include "json.hpp"

namespace quorvex::evidence::canonical {

// "sha256:" followed by 64 lowercase hex digits (71 bytes). A default
// Digest holds 64 zeros, so every Digest satisfies the form.
class Digest {
 public:
  Digest();
  // Accepts exactly the form; refuses anything else with Invalid
  // "expected sha256: followed by 64 lowercase hex digits".
  static ContractResult<Digest> parse(std::string text);
  static Digest of_bytes(std::span<const uint8_t> bytes);
  static Digest of_bytes(std::string_view bytes);
  // "sha256:" + the given 64-digit lowercase hex text (checked like parse).
  static ContractResult<Digest> from_hex(std::string_view hex);

  const std::string& text() const { return text_; }
  friend bool operator==(const Digest&, const Digest&) = default;
  friend std::strong_ordering operator<=>(const Digest& a, const Digest& b) { return a.text_ <=> b.text_; }

 private:
  explicit Digest(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

inline constexpr std::string_view kDigestFormMessage = "expected sha256: followed by 64 lowercase hex digits";

// The value rebuilt with object members in byte order of keys at every depth.
json::Value sorted(const json::Value& v);
// Canonical bytes: compact, sorted keys, the canonical escapes and float form.
ContractResult<std::string> bytes(const json::Value& v);
// SHA-256 of the canonical bytes.
ContractResult<Digest> digest(const json::Value& v);

namespace decode {
// The duplicate-key check: a value with no fields, only ever read from JSON
// text. Refuses malformed text, nesting of 128 levels, trailing text, and an
// object holding a key twice ("duplicate JSON key" at line L column C).
struct Unique {
  static json::JsonStatus check(std::string_view text);
};
}  // namespace decode

}  // namespace quorvex::evidence::canonical

namespace quorvex::json {
// A digest is a plain string in every form; reading checks it with
// Digest::parse and refuses with the contract error's text.
template <>
struct Codec<evidence::canonical::Digest> {
  static JsonStatus read(Reader& r, evidence::canonical::Digest& out);
  static void write(Writer& w, const evidence::canonical::Digest& v) { w.string(v.text()); }
  static Value to_value(const evidence::canonical::Digest& v) { return Value(v.text()); }
};
}  // namespace quorvex::json

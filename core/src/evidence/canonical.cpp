/*
 * Builds and checks Digest texts and forwards canonical JSON bytes, hashing and the duplicate-key
 * check to the json and localized helpers. parse is the one check of the form: from_hex and the
 * JSON reader both go through it, so every way of turning text into a Digest enforces the same
 * rule.
 */
#include "evidence/canonical.hpp"

#include "localized.hpp"

namespace quorvex::evidence::canonical {

namespace {
constexpr std::string_view kPrefix = "sha256:";

bool lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}
}  // namespace

Digest::Digest() : text_(std::string(kPrefix) + std::string(64, '0')) {}

ContractResult<Digest> Digest::parse(std::string text) {
  // The length is tested first, so substr(7), which skips the 7-byte prefix, always sees exactly
  // 64 characters. Uppercase hex fails lower_hex.
  if (text.size() == kPrefix.size() + 64 && text.starts_with(kPrefix) && lower_hex(std::string_view(text).substr(7)))
    return Digest(std::move(text));
  return std::unexpected(ContractError::invalid(std::string(kDigestFormMessage)));
}

ContractResult<Digest> Digest::from_hex(std::string_view hex) { return parse(std::string(kPrefix) + std::string(hex)); }

// of_bytes does not go through parse. Its text is the prefix followed by whatever
// localized::digest returns.
Digest Digest::of_bytes(std::span<const uint8_t> bytes) { return Digest(std::string(kPrefix) + localized::digest(bytes)); }

Digest Digest::of_bytes(std::string_view bytes) { return Digest(std::string(kPrefix) + localized::digest(bytes)); }

json::Value sorted(const json::Value& v) { return json::sorted(v); }

ContractResult<std::string> bytes(const json::Value& v) { return json::write_canonical(v); }

ContractResult<Digest> digest(const json::Value& v) {
  auto b = bytes(v);
  // When the canonical writer refuses the value, its error is passed on unchanged and nothing is
  // hashed.
  if (!b) return std::unexpected(std::move(b.error()));
  return Digest::of_bytes(std::string_view(*b));
}

json::JsonStatus decode::Unique::check(std::string_view text) { return json::check_unique_keys(text); }

}  // namespace quorvex::evidence::canonical

namespace quorvex::json {

JsonStatus Codec<evidence::canonical::Digest>::read(Reader& r, evidence::canonical::Digest& out) {
  using evidence::canonical::Digest;
  return r.read_string("a string", [&](std::string_view s) -> JsonStatus {
    auto d = Digest::parse(std::string(s));
    if (!d) return fail(d.error().to_reader_error());
    out = std::move(*d);
    return {};
  });
}

}  // namespace quorvex::json

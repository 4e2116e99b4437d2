/*
 * Builds the contract's three error kinds, formats their display text by kind, and turns a boolean
 * rule into a status. A Json error also keeps the original JsonError.
 */
#include "evidence/error.hpp"

#include <fmt/format.h>

namespace quorvex::evidence {

ContractError ContractError::json(json::JsonError e) {
  ContractError c(Kind::Json, e.to_string());
  // The reader error is kept alongside its text so that callers can still inspect it through
  // json_error().
  c.json_ = std::move(e);
  return c;
}

ContractError ContractError::invalid(std::string message) { return ContractError(Kind::Invalid, std::move(message)); }

ContractError ContractError::io(std::string io_error_text) { return ContractError(Kind::Io, std::move(io_error_text)); }

std::string ContractError::to_string() const {
  switch (kind_) {
    case Kind::Json: return fmt::format("evidence JSON: {}", message_);
    case Kind::Invalid: return fmt::format("invalid evidence: {}", message_);
    case Kind::Io: return fmt::format("evidence IO: {}", message_);
  }
  // Reached only for a kind value outside the enum. In that case the bare message is returned
  // without a prefix.
  return message_;
}

ContractStatus require(bool condition, std::string_view message) {
  if (condition) return {};
  return std::unexpected(ContractError::invalid(std::string(message)));
}

}  // namespace quorvex::evidence

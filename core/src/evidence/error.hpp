#pragma once
// The error of the evidence contract and the rule builder of its validations.
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "json.hpp"

namespace quorvex::evidence {

class ContractError {
 public:
  enum class Kind { Json, Invalid, Io };

  // A JSON reader or writer error: "evidence JSON: {}".
  static ContractError json(json::JsonError e);
  // A failed rule: "invalid evidence: {}".
  static ContractError invalid(std::string message);
  // An input or output error: "evidence IO: {}".
  static ContractError io(std::string io_error_text);
  static ContractError io(std::error_code ec) { return io(ec.message()); }

  Kind kind() const { return kind_; }
  // The carried text: the rule message, the JSON error's text or the I/O text.
  const std::string& message() const { return message_; }
  // The JSON error of the Json kind (default-constructed for other kinds).
  const json::JsonError& json_error() const { return json_; }
  // The display text.
  std::string to_string() const;
  // The error a JSON or TOML reader raises when a contract rule refuses a
  // value: a custom reader error whose message is the display text (the
  // reader adds its position).
  json::JsonError to_reader_error() const { return json::JsonError::custom(to_string()); }

  friend bool operator==(const ContractError& a, const ContractError& b) {
    return a.kind_ == b.kind_ && a.to_string() == b.to_string();
  }

 private:
  ContractError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
  json::JsonError json_;
};

template <class T>
using ContractResult = std::expected<T, ContractError>;
using ContractStatus = std::expected<void, ContractError>;

// Success when the condition holds, else Invalid carrying the message.
ContractStatus require(bool condition, std::string_view message);

}  // namespace quorvex::evidence

#pragma once
// Turns the bytes of a contract document, or of a model registry holding
// exactly one embedding contract, into a validated embedding contract.
#include <string_view>

#include "error.hpp"
#include "general/embedding/embedding.hpp"

namespace quorvex::general::embedding {

// Extraction failures read "invalid configuration: {vision error}", a value
// that does not read as a Model "report JSON error: {reader}", and the rules
// of validate fail with their own sentences.
Result<Model> parse_model(std::string_view bytes);

}  // namespace quorvex::general::embedding

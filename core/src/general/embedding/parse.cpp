/*
 * Parses contract bytes in three stages: extraction, record reading, then validation. Each failure
 * keeps its own error kind.
 */
#include "general/embedding/parse.hpp"

#include "dezu7/models.hpp"

namespace quorvex::general::embedding {

Result<Model> parse_model(std::string_view bytes) {
  auto value = dezu7::models::contract(bytes, kSchema);
  if (!value) return fail(Error::invalid_configuration(value.error().to_string()));
  auto model = json::from_value<Model>(*value);
  if (!model) return fail(Error::report_json(model.error().to_string()));
  // The validation error passes through unchanged.
  if (auto st = validate(*model); !st) return fail(std::move(st.error()));
  return std::move(*model);
}

}  // namespace quorvex::general::embedding

#include "evidence/case.hpp"

#include <array>
#include <string_view>

#include "report.hpp"
#include "report_links.hpp"

namespace quorvex::evidence::case_ {

namespace {

constexpr std::array<std::string_view, 5> kVolatileMembers = {"generated_at_unix", "generated_at",
                                                              "generated_at_utc", "report_id", "source_refs"};
constexpr std::array<std::string_view, 2> kPairReportDirs = {"baseline_dir", "capture_dir"};

void remove_member(json::Value& object, std::string_view key) {
  auto& members = object.as_object();
  std::erase_if(members, [&](const json::Member& m) { return m.key == key; });
}

}  // namespace

ContractResult<canonical::Digest> Measurement::report_identity(const report::Report& report) {
  return report_identity_value(report.to_value());
}

ContractResult<canonical::Digest> Measurement::report_identity_value(const json::Value& value) {
  json::Value copy = value;
  const json::Value* schema = value.is_object() ? value.find("schema") : nullptr;
  const std::string_view schema_text = schema && schema->is_string() ? std::string_view(schema->as_string()) : "";
  const std::string_view canonical = report_links::canonical_of(schema_text);
  const bool pair_report = canonical == report::kReportSchema;
  if (copy.is_object()) {
    if (json::Value* s = copy.find("schema")) *s = json::Value(std::string(canonical));
    for (auto key : kVolatileMembers) remove_member(copy, key);
    if (pair_report) {
      for (auto key : kPairReportDirs) remove_member(copy, key);
      if (json::Value* entries = copy.find("entries"); entries && entries->is_array())
        for (auto& entry : entries->as_array())
          if (entry.is_object()) remove_member(entry, "paths");
    }
  }
  return canonical::digest(copy);
}

}  // namespace quorvex::evidence::case_

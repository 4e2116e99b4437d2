// The section worker: runs one argument vector in process under an item's
// deadline and folds every outcome into a section outcome object.
#include <array>

#include "batch.hpp"
#include "batch/native.hpp"
#include "media/mod.hpp"

namespace quorvex::batch {

namespace {

json::Value timed_out() {
  auto out = json::Value::object();
  out.set("status", json::Value("timed-out"));
  return out;
}

json::Value outcome(std::string_view status, std::int64_t exit_code, json::Value result, json::Value error) {
  auto out = json::Value::object();
  out.set("error", std::move(error));
  out.set("exit_code", json::Value(exit_code));
  out.set("result", std::move(result));
  out.set("status", json::Value(std::string(status)));
  return out;
}

constexpr std::array<std::string_view, 7> kFailureWords = {"error",   "failed",       "partial",     "unknown",
                                                           "unavailable", "inconclusive", "unmeasurable"};

}  // namespace

Worker::Worker(json::Value identity, std::shared_ptr<const media::Analyzer> analyzer)
    : identity_(std::move(identity)), analyzer_(std::move(analyzer)) {}

bool has_failure(const json::Value& value) {
  if (value.is_array()) {
    for (const json::Value& item : value.as_array())
      if (has_failure(item)) return true;
    return false;
  }
  if (!value.is_object()) return false;
  for (const auto& [key, member] : value.sorted_members()) {
    if ((key == "status" || key == "state") && member->is_string()) {
      const std::string& s = member->as_string();
      if (std::find(kFailureWords.begin(), kFailureWords.end(), s) != kFailureWords.end()) return true;
    }
    if (has_failure(*member)) return true;
  }
  return false;
}

json::Value Worker::invoke(const std::vector<std::string>& arguments, const fs::path&, Deadline deadline) const {
  if (Clock::now() >= deadline) return timed_out();
  Result<native::Command> command = native::invoke(*analyzer_, arguments);
  if (command) {
    auto size = json::compact_size(command->value);
    if (!size)
      command = fail(Error::report_json(size.error()));
    else if (*size > kByteLimit)
      command = fail(invalid("section output exceeds 64 MiB"));
  }
  if (Clock::now() >= deadline) return timed_out();
  if (!command) return outcome("partial", 2, json::Value(), json::Value(command.error().to_string()));
  const std::int32_t code = command->exit_code;
  const bool partial = (code != 0 && code != 1) || has_failure(command->value);
  return outcome(partial ? "partial" : "ok", code, std::move(command->value), json::Value());
}

}  // namespace quorvex::batch

// The section worker: runs one argument vector in process under an item's
// deadline and folds every outcome into a section outcome object.
#include <algorithm>
#include <array>
#include <cerrno>
#include <new>
#include <optional>

#include "batch/batch.hpp"
#include "batch/native.hpp"
#include "heap.hpp"
#include "media/mod.hpp"
#include "root_policy/io.hpp"

namespace quorvex::batch {

namespace {

json::Value timed_out() {
  auto out = json::Value::object();
  out.insert("status", json::Value("timed-out"));
  return out;
}

json::Value outcome(std::string_view status, std::int64_t exit_code, json::Value result, json::Value error) {
  auto out = json::Value::object();
  out.insert("error", std::move(error));
  out.insert("exit_code", json::Value(exit_code));
  out.insert("result", std::move(result));
  out.insert("status", json::Value(std::string(status)));
  return out;
}

// The item's attempt folder, and the section's own output folder when it has
// one, must still be reached without a link: one planted in their place or
// above them (by another process, while the item runs) fails the command
// before it starts and after it ends. A folder not made yet passes.
std::optional<std::string> output_swapped(const std::vector<std::string>& arguments, const fs::path& attempt) {
  const auto linked = [](const fs::path& dir) -> std::optional<std::string> {
    if (dir.empty()) return std::nullopt;
    auto opened = root_policy::io::open_output_root(dir);
    if (opened || opened.error().os_error() == ENOENT) return std::nullopt;
    return opened.error().wrap("batch IO").to_string();
  };
  if (auto e = linked(attempt)) return e;
  const auto out = std::find(arguments.begin(), arguments.end(), "--out");
  if (out != arguments.end() && out + 1 != arguments.end()) return linked(*(out + 1));
  return std::nullopt;
}

constexpr std::array<std::string_view, 7> kFailureWords = {"error",   "failed",       "partial",     "unknown",
                                                           "unavailable", "inconclusive", "unmeasurable"};

}  // namespace

Worker::Worker(json::Value identity, std::shared_ptr<const media::Analyzer> analyzer)
    : identity_(std::move(identity)),
      runner_([analyzer = std::move(analyzer)](const std::vector<std::string>& arguments) {
        return native::invoke(*analyzer, arguments);
      }) {}

Worker::Worker(json::Value identity, Runner runner) : identity_(std::move(identity)), runner_(std::move(runner)) {}

bool has_failure(const json::Value& value) {
  if (value.is_array()) {
    for (const json::Value& item : value.as_array())
      if (has_failure(item)) return true;
    return false;
  }
  if (!value.is_object()) return false;
  for (const json::Member& m : value.as_object()) {
    if ((m.key == "status" || m.key == "state") && m.value.is_string()) {
      const std::string& s = m.value.as_string();
      if (std::find(kFailureWords.begin(), kFailureWords.end(), s) != kFailureWords.end()) return true;
    }
    if (has_failure(m.value)) return true;
  }
  return false;
}

SectionOutcome Worker::run(const std::vector<std::string>& arguments, const fs::path& attempt, Deadline deadline) const {
  if (Clock::now() >= deadline) return {timed_out(), Cause::Input, std::nullopt};
  if (auto swapped = output_swapped(arguments, attempt))
    return {outcome("partial", 2, json::Value(), json::Value(std::move(*swapped))), Cause::Input, std::nullopt};
  // Every write the command makes below the attempt folder is watched: one the
  // machine refused is no outcome of the input, whatever the command made of it.
  std::optional<root_policy::io::WriteWatch> watch;
  if (!attempt.empty()) watch.emplace(attempt);
  const std::uint64_t noted_before = heap::allocation_failures();
  // An allocation failure anywhere in the command fails this command alone.
  bool threw_bad_alloc = false;
  Result<native::Command> command = fail(Error::message("out of memory"));
  try {
    command = runner_(arguments);
    if (command) {
      if (json::write_compact(command->value).size() > kByteLimit)
        command = fail(invalid("section output exceeds 64 MiB"));
    }
  } catch (const std::bad_alloc&) {
    threw_bad_alloc = true;
    command = fail(Error::message("out of memory"));
  }
  const bool noted = heap::allocation_failures() != noted_before;
  SectionOutcome result;
  if (watch) result.failure = watch->first();
  // A failed command whose own error is a write the machine refused, made
  // where no watch sees it, is the machine's too.
  if (!result.failure && !command && root_policy::io::is_machine_error(command.error().os_error()))
    result.failure = root_policy::io::WriteFailure{fs::path(), command.error().os_error()};
  if (result.failure) {
    result.cause = Cause::Machine;
    if (result.failure->path.empty()) result.failure->path = attempt;
  }
  if (Clock::now() >= deadline) {
    result.value = timed_out();
    if (result.cause == Cause::Input && threw_bad_alloc) result.cause = Cause::OutOfMemory;
    return result;
  }
  if (auto swapped = command ? output_swapped(arguments, attempt) : std::nullopt) {
    result.value = outcome("partial", 2, json::Value(), json::Value(std::move(*swapped)));
    return result;
  }
  if (!command) {
    result.value = outcome("partial", 2, json::Value(), json::Value(command.error().to_string()));
  } else {
    const std::int32_t code = command->exit_code;
    const bool partial = (code != 0 && code != 1) || has_failure(command->value);
    result.value = outcome(partial ? "partial" : "ok", code, std::move(command->value), json::Value());
  }
  // A failure a step noted counts when the outcome shows one: another item's
  // shortage meanwhile leaves a command that succeeded as it is.
  if (result.cause == Cause::Input &&
      (threw_bad_alloc || (noted && result.value.find("status")->as_string() != "ok")))
    result.cause = Cause::OutOfMemory;
  return result;
}

}  // namespace quorvex::batch

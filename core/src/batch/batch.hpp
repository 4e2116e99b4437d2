#pragma once
// The batch runner: options and intake, the run driver with its output lock,
// per-item receipts, the section worker and the thumbnail probe.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "root_policy/inputs.hpp"
#include "root_policy/io.hpp"

namespace quorvex::media {
class Analyzer;
}

namespace quorvex::batch {

namespace fs = std::filesystem;

// Bound of every file the batch reads whole, and of a section's result.
inline constexpr std::uint64_t kByteLimit = 67108864;  // 64 MiB
inline constexpr std::size_t kMaxInputs = 1000;

// ---------------------------------------------------------------------------
// Options and intake

struct Section {
  std::string command;
  std::vector<std::string> args;
};

struct Options {
  std::vector<Section> sections;
  std::size_t concurrency = 2;
  std::uint64_t timeout_ms = 30000;

  // One "analyze-media" section without arguments, two workers, 30000 ms.
  static Options default_options();
  // Reads the options text; every key is required, no range checks. The
  // error is the JSON reader's message.
  static std::expected<Options, std::string> deserialize(std::string_view text);
  // The written form (keys in byte order).
  json::Value to_json() const;
};

struct Input {
  fs::path path;
  std::optional<fs::path> reference;
  bool skip = false;
  std::optional<std::uint64_t> timeout_ms;
  // The folders the intake found the input and its reference below, held
  // open while the input lives: every read of either walks from them and
  // follows no link below them.
  std::shared_ptr<const root_policy::inputs::Root> root = nullptr;
  std::shared_ptr<const root_policy::inputs::Root> reference_root = nullptr;
};

// Refusal of the batch with a fixed text ("invalid configuration: {}").
Error invalid(std::string_view text);

// Limits of the options: worker and section counts, deadline, section names
// and their arguments.
Status validate(const Options& options);

// The inputs of a folder (walked in byte order of file names) or of an
// intake file "quorvex-batch-input.v1".
Result<std::vector<Input>> intake(const fs::path& source, const std::optional<fs::path>& reference_dir);

// ---------------------------------------------------------------------------
// File operations

// "batch IO" error of a system failure.
Error io(std::error_code ec);
Error io_errno(int err);
// "batch IO" error of a write of `path` that failed with `err`, naming the
// path: "batch IO: No space left on device at path \"...\"".
Error write_failed(const fs::path& path, int err);
// A regular file (never a symbolic link) of at most 64 MiB, read whole.
Result<std::string> read(const fs::path& path);
// The checks of `read` without reading: a regular file (never a symbolic
// link) of at most 64 MiB.
Status check_input(const fs::path& path);
// The path as UTF-8 text.
Result<std::string> path_string(const fs::path& path);
// Atomic replacement through a synced temporary sibling.
Status replace(const fs::path& path, std::string_view bytes);
// HTML escaping of & < > " '.
std::string escaped(std::string_view text);
// Streamed SHA-256 of a file, 64 lowercase hex digits.
Result<std::string> executable_hash(const fs::path& path);
// Compact JSON text with object keys in byte order at every depth.
std::string compact(const json::Value& value);
// The compact text of an array holding `items`, equal to compact() of that
// array; the items are written side by side.
std::string compact_list(const std::vector<json::Value>& items);

// ---------------------------------------------------------------------------
// Output lock: a non-blocking exclusive flock on <dir>/.batch-lock, held
// while the value lives.

class OutputLock {
 public:
  static Result<OutputLock> acquire(const fs::path& dir);
  OutputLock(OutputLock&& other) noexcept;
  OutputLock& operator=(OutputLock&& other) noexcept;
  OutputLock(const OutputLock&) = delete;
  OutputLock& operator=(const OutputLock&) = delete;
  ~OutputLock();

  // The open lock file.
  int fd() const { return fd_; }

 private:
  explicit OutputLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// ---------------------------------------------------------------------------
// Section worker

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

namespace native {
// A command's exit code and JSON result.
struct Command {
  std::int32_t exit_code = 0;
  json::Value value;
};
}  // namespace native

// Runs one argument vector into a command result.
using Runner = std::function<Result<native::Command>(const std::vector<std::string>&)>;

// Why an outcome is what it is, as far as keeping it goes. A receipt is
// reused by every later run, so it holds only outcomes of the input itself.
enum class Cause : std::uint8_t {
  Input,        // what the input (and the options) made: kept, success or failure
  OutOfMemory,  // an allocation failed while it ran: kept only when its item ran alone
  Machine,      // a write of the batch's output failed for want of the machine: never kept
};

// A section outcome with its cause; `failure` names the write of a Machine cause.
struct SectionOutcome {
  json::Value value;
  Cause cause = Cause::Input;
  std::optional<root_policy::io::WriteFailure> failure;
};

// Runs section commands. Immutable once built; shared by every worker thread
// of one batch.
class Worker {
 public:
  // The in-process worker: commands run through the dispatcher with the
  // shared media analyzer.
  Worker(json::Value identity, std::shared_ptr<const media::Analyzer> analyzer);
  // A worker whose commands run through `runner`.
  Worker(json::Value identity, Runner runner);

  // The section outcome of one argument vector under the deadline; never fails.
  json::Value invoke(const std::vector<std::string>& arguments, const fs::path& temporary, Deadline deadline) const {
    return run(arguments, temporary, deadline).value;
  }
  // The same with its cause. An allocation failure is the command's when it
  // threw std::bad_alloc, or when a step noted one (heap::note_allocation_failure)
  // while the command ran and the outcome shows a failure. A write below
  // `attempt` that the machine refused (root_policy::io::WriteWatch) makes the
  // cause Machine, whatever the command made of it.
  SectionOutcome run(const std::vector<std::string>& arguments, const fs::path& attempt, Deadline deadline) const;
  json::Value identity() const { return identity_; }

 private:
  json::Value identity_;
  Runner runner_;
};

// Whether a section result reports a failure under a "status" or "state" key.
bool has_failure(const json::Value& value);

// ---------------------------------------------------------------------------
// Items and the run

// Processes one input into its receipt rows/<id>.json, or returns the
// receipt stored by an earlier run.
Result<json::Value> item(const Worker& worker, const Input& input, const Options& options, const fs::path& out,
                         bool duplicate, std::uint64_t occurrence);

// How the caller steers a running batch.
struct RunControl {
  // Asked now and then while the workers run, and before each few receipts
  // as they are read back and made into values, on the calling thread; true
  // stops the run: no new item starts, items waiting for memory give up,
  // running items finish, and the run fails with "batch interrupted" leaving
  // its output resumable.
  std::function<bool()> interrupted;
  // Bytes of the memory budget the items share; when not given, what the
  // process may still take as the run starts, less what its threads need
  // (MemoryBudget::total_for).
  std::optional<std::uint64_t> memory_budget;
  // Given the receipts once they are final, as their compact texts (keys in
  // byte order, the lines of rows.jsonl) in index order, while the output's
  // manifest is written on another thread (or after it was written, when no
  // thread can be had); the run then waits for the manifest, whose failure
  // still fails the run. The callee may take the texts (a large run's are
  // tens of megabytes, their parsed values many times that): the run
  // returns the values of what it leaves.
  std::function<void(std::vector<std::string>&)> collected;
  // A member of the run record still being computed as the run starts (the
  // module's own digest): the items start beside it. The record is written,
  // or checked against the stored one, once the member is in, and no receipt
  // is written before; its failure fails the run, leaving no receipt.
  struct PendingMember {
    std::string key;
    std::shared_future<Result<std::string>> value;
  };
  std::optional<PendingMember> pending;
};

Result<std::vector<json::Value>> run_with_worker(const Worker& worker, const std::vector<Input>& inputs,
                                                 const Options& options, const fs::path& out,
                                                 const RunControl& control = {});

// The values of receipts' compact texts, parsed side by side.
std::vector<json::JsonResult<json::Value>> parse_receipts(std::span<const std::string> texts);

// Validates the options, resolves the model configuration, builds the
// analyzer and the run identity, then runs the batch on its own threads.
Result<std::vector<json::Value>> run_in_process(const fs::path& library, const std::vector<Input>& inputs,
                                                const Options& options, const fs::path& out,
                                                const RunControl& control = {});

// ---------------------------------------------------------------------------
// Probe

struct ThumbnailSize {
  std::uint32_t width = 0, height = 0;
};
// At most 160 x 160, the longer side 160, each side at least 1.
ThumbnailSize thumbnail_size(std::uint32_t width, std::uint32_t height);

// The probe record {status, dimensions | error}; fails only when the
// thumbnail cannot be written.
Result<json::Value> probe(const fs::path& input, const fs::path& thumbnail);

}  // namespace quorvex::batch

// One batch item: read and hash the input, reuse a stored receipt or run the
// probe and the sections, then write the receipt rows/<id>.json.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <fmt/format.h>
#include "threads.hpp"

#include "batch/batch.hpp"
#include "batch/item.hpp"
#include "batch/kept.hpp"
#include "image/codec.hpp"
#include "localized.hpp"
#include "paths.hpp"
#include "root_policy/io.hpp"

namespace quorvex::batch {

namespace {

thread_local std::optional<run::KeptDecode>* current_slot = nullptr;
thread_local std::optional<run::KeptDecode>* current_reference_slot = nullptr;

struct Read {
  std::optional<std::string> bytes;
  json::Value sha256;  // hex text, or null when the file was not read
};

// The file's bytes and digest; a file that cannot be read has neither. So
// has one that memory does not suffice for while the item holds the budget
// alone; beside other items the allocation failure is thrown on, and the
// item runs again alone.
Read read_hashed(const fs::path& path, const MemoryBudget::Share& share) {
  Read r;
  try {
    if (auto bytes = read(path)) {
      r.sha256 = json::Value(localized::digest(*bytes));
      r.bytes = std::move(*bytes);
    }
  } catch (const std::bad_alloc&) {
    if (!share.alone()) throw;
    r = Read{};
  }
  return r;
}

json::Value hash_again(const std::optional<fs::path>& path, const MemoryBudget::Share& share) {
  if (!path) return json::Value();
  return read_hashed(*path, share).sha256;
}

// The extension of a file name for its copy: the path's own, else "bin".
std::string copy_extension(const fs::path& path) {
  const fs::path ext = path.filename().extension();
  if (ext.empty()) return "bin";
  auto text = path_string(ext);
  if (!text) return "bin";
  return text->substr(1);
}

bool is_paired(std::string_view name) { return name == "compare" || name == "text-quality" || name == "mask-metrics"; }

std::string passed_name(const std::string& name) {
  if (name == "inspect") return "inspect-image";
  if (name == "text-quality") return "text-legibility";
  return name;
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The reference's image as the comparison's own decode of these bytes would
// give it (the codec its extension names, the default limits); none when
// that decode refuses them or memory runs out, and the comparison decodes.
std::optional<run::KeptDecode> decode_reference(const fs::path& path, const std::string& bytes,
                                                const json::Value& sha256) {
  const auto format = image::format_from_extension(path);
  if (!sha256.is_string() || !format) return std::nullopt;
  const std::string& digest = sha256.as_string();
  try {
    const image::Limits limits;
    auto decoded = image::decode_named(path, as_bytes(bytes), limits);
    if (!decoded) return std::nullopt;
    return run::KeptDecode{std::move(*decoded), digest, *format, limits};
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

struct Attempt {
  std::string name;
  File dir;
};

Error own_write_failed(const ItemContext& context, const fs::path& path, Error error);

Result<Attempt> create_attempt(const ItemContext& context, const fs::path& out) {
  for (int i = 0; i < 128; ++i) {
    std::string name = "item-" + random_suffix();
    if (::mkdirat(context.attempts.fd(), name.c_str(), 0777) == 0) {
      auto dir = open_dir_at(context.attempts, name);
      if (!dir) return fail(dir.error() == ELOOP || dir.error() == ENOTDIR
                                ? Error::io("batch IO", "refusing output symlink")
                                : io_errno(dir.error()));
      return Attempt{std::move(name), std::move(*dir)};
    }
    if (errno != EEXIST) return fail(own_write_failed(context, out / "attempts" / name, io_errno(errno)));
  }
  return fail(io_errno(EEXIST));
}

const std::string* status_text(const json::Value& v) {
  const json::Value* s = v.is_object() ? v.find("status") : nullptr;
  return s != nullptr && s->is_string() ? &s->as_string() : nullptr;
}

// The probe's record when the probe answered, else its outcome itself.
json::Value probe_member(json::Value outcome) {
  if (json::Value* result = outcome.find("result"); result != nullptr && result->is_object()) {
    if (const std::string* s = status_text(*result); s != nullptr && (*s == "ok" || *s == "unsupported" || *s == "corrupt"))
      return std::move(*result);
  }
  return outcome;
}

// True when a string is valid UTF-8 as the parser takes it: all ASCII, or
// unchanged by the lossy repair (which accepts the same sequences).
bool strict_utf8(const std::string& s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return true;
  return paths::lossy_utf8(s) == s;
}

// Whether the compact text of `v` is sure to read back: the writer escapes
// every string and writes finite numbers only (others as null), so the
// parser can refuse its text only for a string that is not valid UTF-8 or
// for nesting at its depth limit. Nesting is capped well below that limit.
bool reads_back(const json::Value& v, unsigned depth = 0) {
  if (v.is_string()) return strict_utf8(v.as_string());
  if (v.is_array()) {
    if (++depth > 64) return false;
    return std::all_of(v.as_array().begin(), v.as_array().end(),
                       [&](const json::Value& e) { return reads_back(e, depth); });
  }
  if (v.is_object()) {
    if (++depth > 64) return false;
    return std::all_of(v.as_object().begin(), v.as_object().end(), [&](const json::Member& m) {
      return strict_utf8(m.key) && reads_back(m.value, depth);
    });
  }
  return true;
}

// Replaces, in place, the invalid UTF-8 sequences of every string and key.
void make_valid(json::Value& value) {
  if (value.is_string()) {
    std::string& text = value.as_string();
    if (!strict_utf8(text)) text = paths::lossy_utf8(text);
  } else if (value.is_array()) {
    for (json::Value& element : value.as_array()) make_valid(element);
  } else if (value.is_object()) {
    for (json::Member& member : value.as_object()) {
      if (!strict_utf8(member.key)) member.key = paths::lossy_utf8(member.key);
      make_valid(member.value);
    }
  }
}

// A failure of the item's own writing at `path`. One the machine refused
// names the path and stops the run; the item keeps no receipt.
Error own_write_failed(const ItemContext& context, const fs::path& path, Error error) {
  if (!root_policy::io::is_machine_error(error.os_error())) return error;
  Error named = write_failed(path, error.os_error());
  if (context.stop != nullptr) context.stop->machine_failed(named);
  return named;
}

bool stopping(const ItemContext& context) { return context.stop != nullptr && context.stop->abandoned(); }

// Writes rows/<id>.json through a synced temporary file and a rename that
// refuses an existing receipt. A receipt that could not be read back would
// break every later run of the batch: its text is parsed again (without
// building it) unless the value shows that it reads back.
Status write_receipt(const ItemContext& context, const fs::path& out, const std::string& id,
                     const json::Value& receipt) {
  const std::string text = compact(receipt);
  if (!reads_back(receipt)) {
    if (auto back = json::parse_members(text, {}); !back) return fail(Error::report_json(back.error().to_string()));
  }
  const fs::path target = out / "rows" / (id + ".json");
  auto temp = TempFile::create_in(context.rows);
  if (!temp) return fail(own_write_failed(context, target, io_errno(temp.error())));
  if (auto s = temp->write(text, true); !s) return fail(own_write_failed(context, target, io_errno(s.error())));
  if (auto s = temp->persist(id + ".json", false); !s)
    return fail(own_write_failed(context, target, io_errno(s.error())));
  return {};
}

json::Value out_of_memory_outcome() {
  auto out = json::Value::object();
  out.insert("error", json::Value("out of memory"));
  out.insert("exit_code", json::Value(std::int64_t{2}));
  out.insert("result", json::Value());
  out.insert("status", json::Value("partial"));
  return out;
}

// ---------------------------------------------------------------------------
// The stages of one item

// The input's and its reference's paths as the receipt names them.
struct PathTexts {
  std::string path;
  std::optional<std::string> reference;
};

Result<PathTexts> path_texts(const Input& input) {
  auto path = path_string(input.path);
  if (!path) return fail(path.error());
  PathTexts texts{std::move(*path), std::nullopt};
  if (input.reference) {
    auto reference = path_string(*input.reference);
    if (!reference) return fail(reference.error());
    texts.reference = std::move(*reference);
  }
  return texts;
}

// The receipt id: the digest of what makes an item this item (its paths,
// the digests of what was read, the skip flag, its occurrence and its
// deadline), so that a resume finds the receipt of the same work.
std::string receipt_id(const PathTexts& texts, const Read& in, const Read& ref, const Input& input,
                       std::uint64_t occurrence, std::uint64_t timeout) {
  auto identity = json::Value::array();
  identity.push_back(json::Value(texts.path));
  identity.push_back(in.sha256);
  identity.push_back(texts.reference ? json::Value(*texts.reference) : json::Value());
  identity.push_back(ref.sha256);
  identity.push_back(json::Value(input.skip));
  identity.push_back(json::Value(occurrence));
  identity.push_back(json::Value(timeout));
  return localized::digest(compact(identity));
}

// The receipt an earlier run stored under `id`, if any.
Result<std::optional<json::Value>> stored_receipt(const fs::path& out, const std::string& id) {
  const fs::path stored = out / "rows" / (id + ".json");
  if (!is_file(stored)) return std::optional<json::Value>();
  auto bytes = read(stored);
  if (!bytes) return fail(bytes.error());
  auto parsed = json::parse(*bytes);
  if (!parsed) return fail(Error::report_json(parsed.error().to_string()));
  return std::optional<json::Value>(std::move(*parsed));
}

// The item's share of the memory budget: what decoding the input and the
// reference takes, and what its sections add on the input.
std::uint64_t item_estimate(const Input& input, const Options& options, const Read& in, const Read& ref) {
  std::uint64_t estimate = 0;
  if (in.bytes) estimate += estimated_item_bytes(as_bytes(*in.bytes));
  if (ref.bytes) estimate += estimated_item_bytes(as_bytes(*ref.bytes));
  if (!input.skip && in.bytes) {
    const std::uint64_t sections = estimated_sections_bytes(options.sections, input.path, as_bytes(*in.bytes));
    estimate = estimate > UINT64_MAX - sections ? UINT64_MAX : estimate + sections;
  }
  return estimate;
}

// The item's attempt folder and the copies of its input and reference.
struct Copies {
  Attempt attempt;
  fs::path dir;  // <out>/attempts/<name>
  fs::path input;
  bool input_copied = false;
  fs::path reference;  // empty without a reference
  bool reference_copied = false;
};

// Creates the attempt folder and copies what was read into it. The input's
// bytes go once copied; the reference's stay only for the decode beside the
// probe of an item that compares.
Result<Copies> make_copies(const ItemContext& context, const fs::path& out, const Input& input, Read& in, Read& ref,
                           bool compares) {
  auto made = create_attempt(context, out);
  if (!made) return fail(made.error());
  Copies copies{std::move(*made), {}, {}, false, {}, false};
  copies.dir = out / "attempts" / copies.attempt.name;
  const std::string input_name = "input." + copy_extension(input.path);
  copies.input = copies.dir / input_name;
  copies.input_copied = in.bytes.has_value();
  if (in.bytes) {
    if (auto s = create_file_at(copies.attempt.dir, input_name, *in.bytes); !s)
      return fail(own_write_failed(context, copies.input, s.error()));
    in.bytes.reset();
  }
  if (input.reference) {
    const std::string reference_name = "reference." + copy_extension(*input.reference);
    copies.reference = copies.dir / reference_name;
    if (ref.bytes) {
      if (auto s = create_file_at(copies.attempt.dir, reference_name, *ref.bytes); !s)
        return fail(own_write_failed(context, copies.reference, s.error()));
      if (!compares) ref.bytes.reset();
      copies.reference_copied = true;
    }
  }
  return copies;
}

// The receipt as it stands before the probe: a skipped item's whole receipt.
json::Value receipt_head(const std::string& id, std::uint64_t occurrence, std::uint64_t timeout, const PathTexts& texts,
                         const Read& in, const Read& ref, bool duplicate) {
  auto receipt = json::Value::object();
  receipt.insert("schema", json::Value("quorvex-batch-row.v1"));
  receipt.insert("id", json::Value(id));
  receipt.insert("occurrence", json::Value(occurrence));
  receipt.insert("timeout_ms", json::Value(timeout));
  receipt.insert("path", json::Value(texts.path));
  receipt.insert("content_sha256", in.sha256);
  receipt.insert("reference", texts.reference ? json::Value(*texts.reference) : json::Value());
  receipt.insert("reference_sha256", ref.sha256);
  receipt.insert("duplicate_basename", json::Value(duplicate));
  receipt.insert("status", json::Value("skipped"));
  receipt.insert("sections", json::Value::array());
  receipt.insert("thumbnail", json::Value());
  return receipt;
}

// What the probe and the sections of one item share.
struct ItemWork {
  const ItemContext& context;
  const Worker& worker;
  const Input& input;
  const Options& options;
  Deadline deadline;
  const MemoryBudget::Share& share;
  const Copies& copies;
  Read& in;
  Read& ref;
  bool compares;
  // The decodes an item that compares keeps for its comparison.
  std::optional<run::KeptDecode>& kept;
  std::optional<run::KeptDecode>& kept_reference;
  // An allocation failure met by one of its commands.
  bool out_of_memory = false;
};

// The run's error for a command's write that the machine refused: the path
// that failed when it is known, else the command's own error text with its
// attempt folder.
Error machine_error(const SectionOutcome& outcome, const fs::path& attempt) {
  const root_policy::io::WriteFailure& failure = *outcome.failure;
  if (failure.path != attempt) return write_failed(failure.path, failure.error);
  const json::Value* error = outcome.value.find("error");
  const std::string text = error != nullptr && error->is_string() ? error->as_string() : std::strerror(failure.error);
  return Error::io("batch IO", fmt::format("{} in {}", text, root_policy::io::quoted(attempt)), failure.error);
}

// Runs one command of the item: its section outcome, unless the run stops or
// the machine refused one of its writes (which stops the run).
Result<json::Value> invoke(ItemWork& work, const std::vector<std::string>& arguments) {
  if (stopping(work.context)) return fail(interrupted_error());
  SectionOutcome outcome = work.worker.run(arguments, work.copies.dir, work.deadline);
  if (outcome.cause == Cause::Machine) {
    Error error = machine_error(outcome, work.copies.dir);
    if (work.context.stop != nullptr) work.context.stop->machine_failed(error);
    return fail(std::move(error));
  }
  if (outcome.cause == Cause::OutOfMemory) work.out_of_memory = true;
  return std::move(outcome.value);
}

// Runs the probe (with the reference's decode beside it, for an item that
// compares) and returns its member of the receipt.
Result<json::Value> run_probe(ItemWork& work) {
  auto probe_input = path_string(work.copies.input_copied ? work.copies.input : work.input.path);
  if (!probe_input) return fail(probe_input.error());
  auto thumbnail = path_string(work.copies.dir / "thumbnail.png");
  if (!thumbnail) return fail(thumbnail.error());
  threads::TaskGroup beside;
  if (work.compares && work.ref.bytes)
    beside.run([&] { work.kept_reference = decode_reference(*work.input.reference, *work.ref.bytes, work.ref.sha256); });
  auto outcome = invoke(work, {"batch-probe", *probe_input, *thumbnail, "--json"});
  beside.wait();
  work.ref.bytes.reset();
  if (!outcome) return fail(outcome.error());
  return probe_member(std::move(*outcome));
}

// The argument vector of the section at position `n`.
Result<std::vector<std::string>> section_arguments(const ItemWork& work, const Section& section, std::size_t n) {
  const bool compare = section.command == "compare";
  const fs::path reference = compare || !work.copies.reference_copied ? work.input.reference.value_or(fs::path())
                                                                       : work.copies.reference;
  std::vector<std::string> args{passed_name(section.command)};
  auto push = [&](const fs::path& p) -> Status {
    auto t = path_string(p);
    if (!t) return fail(t.error());
    args.push_back(std::move(*t));
    return {};
  };
  if (compare || section.command == "text-quality") {
    if (auto s = push(reference); !s) return fail(s.error());
  }
  if (auto s = push(compare ? work.input.path : work.copies.input); !s) return fail(s.error());
  if (section.command == "mask-metrics") {
    if (auto s = push(reference); !s) return fail(s.error());
  }
  args.insert(args.end(), section.args.begin(), section.args.end());
  if (compare || section.command == "inspect") {
    args.emplace_back("--out");
    if (auto s = push(work.copies.dir / fmt::format("section-{}", n)); !s) return fail(s.error());
  }
  args.emplace_back("--json");
  return args;
}

// After a comparison the input and reference are read again: a comparison
// of files that changed meanwhile is not taken for one of what was hashed.
void check_unchanged(const ItemWork& work, json::Value& entry) {
  json::Value in_again, ref_again;
  threads::parallel_invoke([&] { in_again = read_hashed(work.input.path, work.share).sha256; },
                       [&] { ref_again = hash_again(work.input.reference, work.share); });
  if (!(in_again == work.in.sha256) || !(ref_again == work.ref.sha256)) {
    entry.insert("status", json::Value("partial"));
    entry.insert("error", json::Value("input changed during comparison"));
  }
}

// The receipt's entry of the section at position `n`.
Result<json::Value> run_section(ItemWork& work, const Section& section, std::size_t n) {
  json::Value entry;
  if (is_paired(section.command) && !work.input.reference) {
    entry = json::Value::object();
    entry.insert("command", json::Value(section.command));
    entry.insert("error", json::Value("paired reference required"));
    entry.insert("status", json::Value("skipped"));
    return entry;
  }
  auto args = section_arguments(work, section, n);
  if (!args) return fail(args.error());
  auto outcome = invoke(work, *args);
  if (!outcome) return fail(outcome.error());
  entry = std::move(*outcome);
  if (section.command == "compare") {
    work.kept.reset();
    work.kept_reference.reset();
    check_unchanged(work, entry);
  }
  entry.insert("command", json::Value(section.command));
  return entry;
}

// Runs the probe and, when it answers "ok", every section, filling the
// receipt's status, probe, thumbnail and sections.
Status probe_and_sections(ItemWork& work, json::Value& receipt, bool duplicate) {
  auto member = run_probe(work);
  if (!member) return fail(member.error());
  const std::string* probe_status = status_text(*member);
  receipt.insert("status", probe_status ? json::Value(*probe_status) : json::Value());
  const bool ok = probe_status != nullptr && *probe_status == "ok";
  if (!ok) work.kept_reference.reset();
  receipt.insert("probe", std::move(*member));
  if (!ok) return {};

  receipt.insert("thumbnail", json::Value("attempts/" + work.copies.attempt.name + "/thumbnail.png"));
  auto sections = json::Value::array();
  bool any_timed_out = false, any_not_ok = false;
  for (std::size_t n = 0; n < work.options.sections.size(); ++n) {
    auto entry = run_section(work, work.options.sections[n], n);
    if (!entry) return fail(entry.error());
    const std::string* s = status_text(*entry);
    if (s != nullptr && *s == "timed-out") any_timed_out = true;
    if (s == nullptr || *s != "ok") any_not_ok = true;
    sections.push_back(std::move(*entry));
  }
  const char* status = any_timed_out ? "timed-out" : any_not_ok ? "partial" : duplicate ? "duplicate-basename" : "ok";
  receipt.insert("status", json::Value(status));
  receipt.insert("sections", std::move(sections));
  return {};
}

// The arguments of one item, as every pass over it sees them.
struct ItemCall {
  const Worker& worker;
  const Input& input;
  const Options& options;
  const fs::path& out;
  bool duplicate;
  std::uint64_t occurrence;
  const ItemContext& context;
  const PathTexts& texts;
  std::uint64_t timeout;
};

// What an item keeps from one pass to the next: what it read and its
// receipt id, then its attempt folder with the copies.
struct ItemState {
  Read in, ref;
  std::optional<std::string> id;
  std::uint64_t estimate = 0;
  bool compares = false;
  std::optional<Copies> copies;
  bool ran = false;  // the probe ran in the attempt folder
};

// Removes what an earlier pass's probe and sections wrote into the attempt
// folder (the thumbnail and the sections' folders, without following a
// link); the copies stay.
Status clear_outputs(const Copies& copies, std::size_t sections) {
  std::vector<std::string> names{"thumbnail.png"};
  for (std::size_t n = 0; n < sections; ++n) names.push_back(fmt::format("section-{}", n));
  for (const std::string& name : names) {
    if (auto s = root_policy::io::remove_tree_at(copies.attempt.dir, name); !s && s.error().os_error() != ENOENT)
      return fail(io_errno(s.error().os_error()));
  }
  return {};
}

// One pass over an item under `share`. It gives no receipt when it met an
// allocation failure while another item held a share: nothing is written
// then, and the caller runs the item again alone.
Result<std::optional<json::Value>> item_pass(const ItemCall& call, ItemState& state, MemoryBudget::Share& share) {
  using Outcome = std::optional<json::Value>;
  const Input& input = call.input;
  if (!state.id) {
    // The input and its reference are read and hashed side by side.
    threads::parallel_invoke(
        [&] {
          if (!input.skip) state.in = read_hashed(input.path, share);
        },
        [&] {
          if (input.reference) state.ref = read_hashed(*input.reference, share);
        });
    std::string id = receipt_id(call.texts, state.in, state.ref, input, call.occurrence, call.timeout);
    auto stored = stored_receipt(call.out, id);
    if (!stored) return fail(stored.error());
    if (*stored) return Outcome(std::move(**stored));
    state.id = std::move(id);
  }
  if (!state.copies) {
    // The share is reckoned before anything is decoded and held until the
    // receipt is written.
    state.estimate = item_estimate(input, call.options, state.in, state.ref);
    // An item that compares its input keeps the probe's decode of it for
    // the comparison, and its reference's decode made beside the probe (its
    // bytes are held until then); what is kept goes with the comparison or
    // with the item.
    state.compares = !input.skip && input.reference &&
                     std::any_of(call.options.sections.begin(), call.options.sections.end(),
                                 [](const Section& s) { return s.command == "compare"; });
    auto copies = make_copies(call.context, call.out, input, state.in, state.ref, state.compares);
    if (!copies) return fail(copies.error());
    state.copies.emplace(std::move(*copies));
  } else if (state.ran) {
    if (auto s = clear_outputs(*state.copies, call.options.sections.size()); !s) return fail(s.error());
  }
  if (!call.context.budget.grow(share, state.estimate) || stopping(call.context)) return fail(interrupted_error());
  // The deadline bounds the item's work, not its wait for memory.
  const Deadline deadline = Clock::now() + std::chrono::milliseconds(call.timeout);

  json::Value receipt =
      receipt_head(*state.id, call.occurrence, call.timeout, call.texts, state.in, state.ref, call.duplicate);
  std::optional<run::KeptDecode> kept, kept_reference;
  std::optional<KeptScope> keeping;
  if (state.compares) keeping.emplace(kept, &kept_reference);
  if (!input.skip) {
    ItemWork work{call.context, call.worker, input, call.options, deadline, share, *state.copies, state.in, state.ref,
                  state.compares, kept, kept_reference};
    state.ran = true;
    try {
      if (auto s = probe_and_sections(work, receipt, call.duplicate); !s) return fail(s.error());
    } catch (const std::bad_alloc&) {
      if (!share.alone()) return Outcome();
      // An allocation failure outside the section worker, with the budget
      // held alone, ends this item with a failed receipt; the rest of the
      // batch goes on.
      receipt.insert("status", json::Value("partial"));
      receipt.insert("probe", out_of_memory_outcome());
      receipt.insert("sections", json::Value::array());
      receipt.insert("thumbnail", json::Value());
    }
    // A command's allocation failure beside other items is not stored.
    if (!share.alone() && work.out_of_memory) return Outcome();
  }

  make_valid(receipt);
  if (call.context.before_receipt) {
    if (auto s = call.context.before_receipt(); !s) return fail(s.error());
  }
  if (stopping(call.context)) return fail(interrupted_error());
  if (auto s = write_receipt(call.context, call.out, *state.id, receipt); !s) return fail(s.error());
  return Outcome(std::move(receipt));
}

}  // namespace

void RunStop::interrupt() {
  {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
  }
  requested_.store(true);
  budget_.cancel();
}

void RunStop::machine_failed(const Error& error) {
  {
    std::lock_guard lock(mutex_);
    if (!machine_) machine_ = error;
  }
  abandoned_.store(true);
  requested_.store(true);
  budget_.cancel();
}

bool RunStop::interrupted() const {
  std::lock_guard lock(mutex_);
  return interrupted_;
}

std::optional<Error> RunStop::machine_error() const {
  std::lock_guard lock(mutex_);
  return machine_;
}

Error interrupted_error() { return Error::message("batch interrupted"); }

std::optional<run::KeptDecode>* kept_slot() { return current_slot; }

std::optional<run::KeptDecode>* kept_reference_slot() { return current_reference_slot; }

KeptScope::KeptScope(std::optional<run::KeptDecode>& slot, std::optional<run::KeptDecode>* reference)
    : previous_(current_slot), previous_reference_(current_reference_slot) {
  current_slot = &slot;
  current_reference_slot = reference;
}
KeptScope::~KeptScope() {
  current_slot = previous_;
  current_reference_slot = previous_reference_;
}

Result<json::Value> item(const Worker& worker, const Input& input, const Options& options, const fs::path& out,
                         bool duplicate, std::uint64_t occurrence, const ItemContext& context) {
  const std::uint64_t timeout = input.timeout_ms.value_or(options.timeout_ms);
  auto texts = path_texts(input);
  if (!texts) return fail(texts.error());
  const ItemCall call{worker, input, options, out, duplicate, occurrence, context, *texts, timeout};
  ItemState state;
  // The item holds its place in the budget from its start: an item that
  // runs alone waits until this one has ended.
  std::optional<MemoryBudget::Share> share(context.budget.enter());
  for (;;) {
    if (stopping(context) || context.budget.cancelled()) return fail(interrupted_error());
    try {
      auto done = item_pass(call, state, *share);
      if (!done) return fail(done.error());
      if (*done) return std::move(**done);
    } catch (const std::bad_alloc&) {
      if (share->alone()) throw;
    }
    // An allocation failure met beside other items may be their doing: the
    // item runs again once it holds the budget alone, and only a failure
    // then is recorded as its own.
    share.reset();
    auto alone = context.budget.take_alone();
    if (!alone) return fail(interrupted_error());
    share.emplace(std::move(*alone));
  }
}

Result<json::Value> item(const Worker& worker, const Input& input, const Options& options, const fs::path& out,
                         bool duplicate, std::uint64_t occurrence) {
  auto rows = open_dir(out / "rows");
  if (!rows) return fail(io_errno(rows.error()));
  auto attempts = open_dir(out / "attempts");
  if (!attempts) return fail(io_errno(attempts.error()));
  MemoryBudget budget(MemoryBudget::total_for(0, MemoryRoom::now()));
  return item(worker, input, options, out, duplicate, occurrence, ItemContext{*rows, *attempts, budget, {}});
}

json::Value valid_text(json::Value value) {
  make_valid(value);
  return value;
}

}  // namespace quorvex::batch

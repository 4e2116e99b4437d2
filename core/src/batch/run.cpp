// The batch run driver: identity and run record, output checks and lock,
// the worker threads, and the batch index in three forms.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <new>
#include <cerrno>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "batch/batch.hpp"
#include "batch/item.hpp"
#include "batch/ownership.hpp"
#include "dezu7/models.hpp"
#include "heap.hpp"
#include "image/blocks.hpp"
#include "localized.hpp"
#include "manifest.hpp"
#include "paths.hpp"
#include "media/mod.hpp"
#include "model_config.hpp"
#include "root_policy/io.hpp"
#include "threads.hpp"

namespace quorvex::batch {

namespace {

constexpr std::string_view kIndexHead =
    "<!doctype html><meta charset=\"utf-8\"><title>Batch index</title><style>body{font:16px "
    "system-ui}article{display:inline-block;vertical-align:top;width:240px;padding:12px;overflow-wrap:anywhere}img{"
    "width:160px;height:160px;object-fit:contain}</style><h1>Batch index</h1>";

// Receipts, their identities and the section arguments name every path as
// text. A path that is not UTF-8 would fail its item only after the others
// ran, and every resume the same way: it is refused before anything is
// written, by name.
Status check_path_text(const fs::path& path) {
  if (path_string(path)) return {};
  return fail(invalid(fmt::format("batch paths must be UTF-8: {}", root_policy::io::quoted(path))));
}

Status check_path_texts(const std::vector<Input>& inputs) {
  for (const Input& input : inputs) {
    if (auto s = check_path_text(input.path); !s) return s;
    if (input.reference) {
      if (auto s = check_path_text(*input.reference); !s) return s;
    }
  }
  return {};
}

// Text of a member for sorting; nullopt when absent or not a string.
const std::string* member_text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->is_string() ? &m->as_string() : nullptr;
}

bool text_less(const std::string* a, const std::string* b) {
  if (a == nullptr) return b != nullptr;
  if (b == nullptr) return false;
  return *a < *b;
}

// The members the index shows, in the order of its CSV columns.
constexpr std::string_view kIndexColumns[] = {"id", "path", "content_sha256", "status", "duplicate_basename",
                                              "thumbnail"};
enum IndexColumn : std::size_t {
  kIndexId,
  kIndexPath,
  kIndexContentSha256,
  kIndexStatus,
  kIndexDuplicateBasename,
  kIndexThumbnail
};

// One index member of a receipt: a string's own text, another value's
// compact text, or nothing when the receipt lacks the member.
struct Cell {
  enum class Kind : std::uint8_t { Absent, String, Other } kind = Kind::Absent;
  std::string text;
  const std::string* string() const { return kind == Kind::String ? &text : nullptr; }
};

// What the end of a run keeps of a receipt: its compact text, which is its
// line of rows.jsonl and what the caller is handed, and the members the index
// and the ordering read. The parsed receipt is not kept.
struct Receipt {
  std::string text;
  std::array<Cell, std::size(kIndexColumns)> cells;
};

Receipt receipt_of(const json::Value& value) {
  Receipt receipt;
  receipt.text = compact(value);
  for (std::size_t i = 0; i < std::size(kIndexColumns); ++i) {
    const json::Value* m = value.find(kIndexColumns[i]);
    if (m == nullptr) continue;
    Cell& cell = receipt.cells[i];
    cell.kind = m->is_string() ? Cell::Kind::String : Cell::Kind::Other;
    cell.text = m->is_string() ? m->as_string() : compact(*m);
  }
  return receipt;
}

std::string csv_cell(const Cell& cell) {
  const std::string_view text = cell.kind == Cell::Kind::Absent ? std::string_view("null") : cell.text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

struct Index {
  std::string jsonl, csv, html;
};

Index build_index(const std::vector<Receipt>& receipts) {
  Index index;
  index.csv = "id,path,content_sha256,status,duplicate_basename,thumbnail\n";
  index.html = std::string(kIndexHead);
  std::size_t total = 0;
  for (const Receipt& r : receipts) total += r.text.size() + 1;
  index.jsonl.reserve(total);
  for (const Receipt& r : receipts) {
    index.jsonl += r.text;
    index.jsonl += '\n';
    for (std::size_t i = 0; i < std::size(kIndexColumns); ++i) {
      if (i > 0) index.csv += ',';
      index.csv += csv_cell(r.cells[i]);
    }
    index.csv += '\n';
    auto text = [&](IndexColumn column) {
      const std::string* s = r.cells[column].string();
      return s == nullptr ? std::string() : escaped(*s);
    };
    index.html += "<article>";
    if (const std::string* thumb = r.cells[kIndexThumbnail].string())
      index.html += fmt::format("<img src=\"{}\" alt=\"\">", escaped(*thumb));
    index.html += fmt::format("<p>{}</p><p>{}</p><a href=\"rows/{}.json\">Receipt</a></article>", text(kIndexPath),
                              text(kIndexStatus), text(kIndexId));
  }
  return index;
}

// Receipts read back, or made into values, between two asks of the caller's
// `interrupted`: a large run's last phase answers an interrupt within a few.
constexpr std::size_t kReceiptsBetweenAsks = 16;

// Whether the caller wants the run stopped; asked on the calling thread.
bool asked_to_stop(const std::function<bool()>& interrupted) { return interrupted && interrupted(); }

// Every receipt of `rows`, ordered by path, then id. Each is parsed, checked,
// turned into its compact text and index members, and dropped: the parsed
// values of a large run are many times the size of their texts. `interrupted`
// is asked before each few receipts and after the last; true ends the reading
// with "batch interrupted".
Result<std::vector<Receipt>> collect_receipts(const fs::path& rows, const std::function<bool()>& interrupted) {
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(rows, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".json") files.push_back(it->path());
  }
  if (ec) return fail(io(ec));
  // Read and parsed side by side; the first failure in listing order is the
  // one reported, as if they had been read one after the other.
  std::vector<Result<Receipt>> read_back(files.size(), fail(Error::message("")));
  for (std::size_t start = 0; start < files.size(); start += kReceiptsBetweenAsks) {
    if (asked_to_stop(interrupted)) return fail(interrupted_error());
    const std::size_t end = std::min(files.size(), start + kReceiptsBetweenAsks);
    threads::parallel_for_each(start, end, [&](std::size_t i) {
      read_back[i] = [&]() -> Result<Receipt> {
        const std::string name = files[i].filename().string();
        if (auto s = ownership::check_receipt_entry(rows, name); !s) return fail(s.error());
        auto bytes = read(files[i]);
        if (!bytes) return fail(bytes.error());
        auto parsed = json::parse(*bytes);
        if (!parsed) return fail(ownership::receipt_not_json(name, parsed.error().to_string()));
        std::string().swap(*bytes);
        const std::string* schema = member_text(*parsed, "schema");
        if (schema == nullptr || *schema != "quorvex-batch-row.v1") return fail(ownership::not_a_receipt(name));
        return receipt_of(*parsed);
      }();
    });
  }
  if (asked_to_stop(interrupted)) return fail(interrupted_error());
  std::vector<Receipt> receipts;
  receipts.reserve(files.size());
  for (auto& r : read_back) {
    if (!r) return fail(r.error());
    receipts.push_back(std::move(*r));
  }
  std::vector<Result<Receipt>>().swap(read_back);
  std::stable_sort(receipts.begin(), receipts.end(), [](const Receipt& a, const Receipt& b) {
    const std::string *pa = a.cells[kIndexPath].string(), *pb = b.cells[kIndexPath].string();
    if (text_less(pa, pb)) return true;
    if (text_less(pb, pa)) return false;
    return text_less(a.cells[kIndexId].string(), b.cells[kIndexId].string());
  });
  return receipts;
}

// The values of the texts the caller left, each text dropped once parsed;
// `interrupted` is asked as in `collect_receipts`.
Result<std::vector<json::Value>> receipt_values(std::vector<std::string>& texts,
                                                const std::function<bool()>& interrupted) {
  std::vector<json::Value> values;
  values.reserve(texts.size());
  for (std::size_t start = 0; start < texts.size(); start += kReceiptsBetweenAsks) {
    if (asked_to_stop(interrupted)) return fail(interrupted_error());
    const std::size_t count = std::min(kReceiptsBetweenAsks, texts.size() - start);
    auto parsed = parse_receipts(std::span(texts).subspan(start, count));
    for (std::size_t k = 0; k < count; ++k) {
      if (!parsed[k]) return fail(Error::report_json(parsed[k].error().to_string()));
      values.push_back(std::move(*parsed[k]));
      std::string().swap(texts[start + k]);
    }
  }
  std::vector<std::string>().swap(texts);
  if (asked_to_stop(interrupted)) return fail(interrupted_error());
  return values;
}

// ---------------------------------------------------------------------------
// The stages of a run

// The checks of the inputs that need no output folder.
Status check_inputs(const std::vector<Input>& inputs, const Options& options) {
  if (inputs.empty() || inputs.size() > kMaxInputs) return fail(invalid("batch needs 1\u20131000 inputs"));
  for (const Input& input : inputs) {
    if (input.timeout_ms && (*input.timeout_ms < 1 || *input.timeout_ms > options.timeout_ms))
      return fail(invalid("item timeout must be positive and at most the run timeout"));
  }
  return check_path_texts(inputs);
}

// Creates the output folder and returns its canonical path, once it is known
// to be nameable as text, to lie apart from every input and reference, and
// to hold no symbolic link.
Result<fs::path> prepare_output(const fs::path& out_arg, const std::vector<Input>& inputs) {
  std::error_code ec;
  // A folder that could not be named as text is refused before it is made.
  if (const fs::path planned = fs::weakly_canonical(out_arg, ec); !ec) {
    if (auto s = check_path_text(planned); !s) return fail(s.error());
  }
  ec.clear();
  fs::create_directories(out_arg, ec);
  if (ec) return fail(io(ec));
  fs::path out = fs::canonical(out_arg, ec);
  if (ec) return fail(io(ec));
  if (auto s = check_path_text(out); !s) return fail(s.error());
  for (const Input& input : inputs) {
    for (const fs::path* p : {&input.path, input.reference ? &*input.reference : nullptr}) {
      if (p == nullptr) continue;
      std::error_code cec;
      fs::path resolved = fs::canonical(*p, cec);
      if (cec) resolved = *p;
      if (paths::starts_with(resolved, out))
        return fail(invalid("batch output must be separate from input directories"));
    }
  }
  if (auto s = ownership::refuse_symlinks(out); !s) return fail(s.error());
  return out;
}

// The run record "batch-run.json": written into a fresh output folder, or
// checked against the stored one on resume. A member still being computed
// as the run starts (RunControl::pending) defers the write or the whole
// check until it is in; every other member is checked at once.
class RunRecord {
 public:
  RunRecord(fs::path out, json::Value record, const std::optional<RunControl::PendingMember>& pending,
            const OutputLock& lock)
      : out_(std::move(out)), record_(std::move(record)), pending_(pending), lock_(lock) {}

  // Reads the stored record (`out_dir` is the output folder's handle; a
  // folder taken as fresh is marked in the lock file) and writes or checks
  // what is known now.
  Status begin(const File& out_dir) {
    auto stored = ownership::stored_record(out_, out_dir, lock_.fd());
    if (!stored) return fail(stored.error());
    stored_ = std::move(*stored);
    if (!pending_) return write_or_check();
    if (stored_) {
      json::Value probe = record_;
      if (const json::Value* member = stored_->find(pending_->key)) probe.insert(pending_->key, *member);
      if (!(probe == *stored_)) return fail(invalid(ownership::kResumeDiffers));
    }
    return {};
  }

  // With a member pending: waits for it, then writes or checks the whole
  // record. The first answer is every later caller's.
  Status settle() {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (!settled_) {
      const Result<std::string>& value = pending_->value.get();
      if (!value) {
        settled_ = fail(value.error());
      } else {
        record_.insert(pending_->key, json::Value(*value));
        settled_ = write_or_check();
      }
    }
    return *settled_;
  }

  bool pending() const { return pending_.has_value(); }
  bool fresh() const { return !stored_.has_value(); }

  // A fresh folder that holds nothing but its lock again loses the mark.
  void unmark_if_alone(const File& out_dir) const {
    auto names = root_policy::io::entry_names(out_dir);
    if (names && *names == std::vector<std::string>{std::string(ownership::kLockFile)})
      ownership::clear_mark(lock_.fd());
  }

 private:
  // Writes or checks the whole record; once it is in place the folder is
  // owned and the lock's mark has served.
  Status write_or_check() {
    Status s = ownership::own_or_resume(out_, stored_, record_);
    if (s) ownership::clear_mark(lock_.fd());
    return s;
  }

  fs::path out_;
  json::Value record_;
  const std::optional<RunControl::PendingMember>& pending_;
  const OutputLock& lock_;
  std::optional<json::Value> stored_;
  std::mutex mutex_;
  std::optional<Status> settled_;
};

struct ItemDirs {
  File rows, attempts;
};

// Makes rows/ and attempts/ and opens them once: every later write of an
// item goes through these handles, never through a link planted in their
// place during the run. What runs that were killed or failed left is
// removed; this run holds the lock.
Result<ItemDirs> prepare_item_dirs(const fs::path& out, const File& out_dir) {
  for (const char* sub : {"rows", "attempts"}) {
    if (auto made = root_policy::io::make_output_dirs(out / sub); !made) return fail(made.error().wrap("batch IO"));
  }
  auto rows = open_dir(out / "rows");
  if (!rows) return fail(io_errno(rows.error()));
  auto attempts = open_dir(out / "attempts");
  if (!attempts) return fail(io_errno(attempts.error()));
  ownership::remove_litter(out_dir, *rows, *attempts);
  return ItemDirs{std::move(*rows), std::move(*attempts)};
}

// One item of the run. Its occurrence is the number of earlier inputs with
// the same path, reference and skip flag: a file listed twice is two items
// with two receipts. It is a duplicate when another input has its file name.
struct Job {
  const Input* input;
  std::uint64_t occurrence;
  bool duplicate;
};

std::deque<Job> build_queue(const std::vector<Input>& inputs) {
  const auto basename_of = [](const Input& input) -> std::optional<std::string> {
    if (!input.path.has_filename()) return std::nullopt;
    return input.path.filename().native();
  };
  std::map<std::optional<std::string>, std::size_t> basenames;
  for (const Input& input : inputs) ++basenames[basename_of(input)];
  std::map<std::tuple<fs::path, std::optional<fs::path>, bool>, std::uint64_t> seen;
  std::deque<Job> queue;
  for (const Input& input : inputs) {
    const std::uint64_t occurrence = seen[{input.path, input.reference, input.skip}]++;
    queue.push_back(Job{&input, occurrence, basenames.at(basename_of(input)) > 1});
  }
  return queue;
}

// The batch's own worker threads, taking items from the queue in order. The
// calling thread waits for them, asking now and then whether the caller
// wants the run stopped: no new item then starts, items waiting for memory
// give up, running items end after their current command (or reach their
// deadline) and the output stays resumable. A write the machine refused
// stops the run the same way.
class Workers {
 public:
  using RunItem = std::function<Status(const Job&)>;

  Workers(std::deque<Job> queue, std::size_t threads, RunStop& stop)
      : queue_(std::move(queue)), threads_(threads), stop_(stop) {}

  // Runs every item with `run_item`; `started`, when given, is asked on the
  // calling thread once the workers run, and its failure starts no new item.
  // Rethrows what a worker threw outside an item.
  //
  // When the system gives fewer threads than asked for, the run goes on with
  // those it gave; with none, the calling thread runs the items itself and
  // asks `interrupted` before each.
  void run(const RunItem& run_item, const std::function<bool()>& interrupted, const std::function<Status()>& started) {
    {
      std::lock_guard<std::mutex> guard(result_mutex_);
      running_ = threads_;
    }
    {
      std::vector<threads::Thread> workers;
      try {
        workers.reserve(threads_);
      } catch (const std::bad_alloc&) {
      }
      for (std::size_t w = 0; w < threads_ && workers.size() < workers.capacity(); ++w) {
        threads::Thread worker = threads::Thread::start([&] { work(run_item, nullptr); });
        if (!worker.started()) break;
        workers.push_back(std::move(worker));
      }
      {
        std::lock_guard<std::mutex> guard(result_mutex_);
        // Those that never started count as ended; with none started the
        // calling thread stands in for one.
        running_ -= threads_ - workers.size() - (workers.empty() ? 1 : 0);
      }
      if (started && !started()) no_more_.store(true);
      if (workers.empty()) work(run_item, &interrupted);
      wait(interrupted);
      for (threads::Thread& worker : workers) worker.join();
    }
    if (fault_) std::rethrow_exception(fault_);
  }

  // The items' outcomes in the order they finished.
  const std::vector<Status>& results() const { return results_; }

 private:
  // `interrupted` is given when the calling thread runs the items itself.
  void work(const RunItem& run_item, const std::function<bool()>* interrupted) {
    try {
      for (;;) {
        if (interrupted != nullptr && *interrupted && !stop_.requested() && (*interrupted)()) stop_.interrupt();
        Job job{};
        {
          std::lock_guard<std::mutex> guard(queue_mutex_);
          // After an interrupt no new item starts.
          if (queue_.empty() || stop_.requested() || no_more_.load()) break;
          job = queue_.front();
          queue_.pop_front();
        }
        Status status;
        try {
          status = run_item(job);
        } catch (const std::bad_alloc&) {
          status = fail(Error::message("out of memory"));
        }
        // What the item freed goes back to the system: each thread's heap
        // (the workers' and the pool's) would otherwise keep its largest
        // pair's buffers beside those of every other heap.
        heap::give_back_freed();
        std::lock_guard<std::mutex> guard(result_mutex_);
        results_.push_back(std::move(status));
      }
    } catch (const threads::ForcedUnwind&) {
      // The host ends this thread (the calling one, asked about an
      // interrupt): the unwind goes on, once it no longer counts as running.
      std::lock_guard<std::mutex> guard(result_mutex_);
      --running_;
      finished_.notify_all();
      throw;
    } catch (...) {
      std::lock_guard<std::mutex> guard(result_mutex_);
      if (!fault_) fault_ = std::current_exception();
    }
    std::lock_guard<std::mutex> guard(result_mutex_);
    --running_;
    finished_.notify_all();
  }

  // Waits for the workers, asking `interrupted` every 50 ms until it answers
  // true (or the run stopped otherwise), then every 50 ms whether they ended.
  void wait(const std::function<bool()>& interrupted) {
    std::unique_lock<std::mutex> lock(result_mutex_);
    while (running_ > 0) {
      finished_.wait_for(lock, std::chrono::milliseconds(50), [&] { return running_ == 0; });
      if (running_ == 0 || !interrupted || stop_.interrupted()) continue;
      lock.unlock();
      const bool stop_now = interrupted();
      lock.lock();
      if (stop_now) stop_.interrupt();
    }
  }

  std::deque<Job> queue_;
  std::size_t threads_;
  RunStop& stop_;
  std::mutex queue_mutex_, result_mutex_;
  std::condition_variable finished_;
  std::size_t running_ = 0;
  // The run record's pending member failed: no new item starts.
  std::atomic<bool> no_more_{false};
  std::vector<Status> results_;
  std::exception_ptr fault_;
};

// Reads every receipt back and writes the batch index in its three forms;
// returns the receipts' compact texts in index order. `interrupted` is asked
// as the receipts are read.
Result<std::vector<std::string>> write_index(const fs::path& out, const std::function<bool()>& interrupted) {
  auto receipts = collect_receipts(out / "rows", interrupted);
  if (!receipts) return fail(receipts.error());
  {
    const Index index = build_index(*receipts);
    if (auto s = replace(out / "rows.jsonl", index.jsonl); !s) return fail(s.error());
    if (auto s = replace(out / "rows.csv", index.csv); !s) return fail(s.error());
    if (auto s = replace(out / "index.html", index.html); !s) return fail(s.error());
  }
  std::vector<std::string> texts;
  texts.reserve(receipts->size());
  for (Receipt& r : *receipts) texts.push_back(std::move(r.text));
  return texts;
}

// Writes the output's manifest. It reads only the output directory: it is
// written while the caller takes the receipts.
Status write_manifest_beside(const fs::path& out, std::vector<std::string>& receipts, const RunControl& control) {
  Status manifest_status;
  std::exception_ptr manifest_fault;
  const auto write = [&] {
    try {
      if (auto m = manifest::write(out); !m) manifest_status = fail(m.error());
    } catch (...) {
      manifest_fault = std::current_exception();
    }
  };
  {
    // With no thread to be had, the manifest is written here first.
    threads::Thread manifest_thread = threads::Thread::start(write);
    if (!manifest_thread.started()) write();
    if (control.collected) control.collected(receipts);
  }
  if (manifest_fault) std::rethrow_exception(manifest_fault);
  return manifest_status;
}

// The run's outcome once its workers have ended: the record's pending
// member, a write the machine refused, an interrupt, the first failed item,
// a link planted meanwhile.
Status settle_outcome(RunRecord& record, const Workers& workers, const RunStop& stop, const fs::path& out,
                      const File& out_dir, const ItemDirs& dirs) {
  if (record.pending()) {
    if (auto settled = record.settle(); !settled) {
      // No receipt was written: what the items made is litter, and a fresh
      // directory is left as it was found but for the lock.
      ownership::remove_litter(out_dir, dirs.rows, dirs.attempts);
      if (record.fresh()) {
        ::unlinkat(out_dir.fd(), "rows", AT_REMOVEDIR);
        ::unlinkat(out_dir.fd(), "attempts", AT_REMOVEDIR);
        record.unmark_if_alone(out_dir);
      }
      return fail(settled.error());
    }
  }
  if (auto machine = stop.machine_error()) return fail(std::move(*machine));
  if (stop.interrupted()) return fail(interrupted_error());
  for (const Status& r : workers.results())
    if (!r) return fail(r.error());
  // A link planted while the run wrote ends it as one planted before it does:
  // nothing was written through it, but the index would point there.
  return ownership::refuse_symlinks(out);
}

}  // namespace

std::vector<json::JsonResult<json::Value>> parse_receipts(std::span<const std::string> texts) {
  std::vector<json::JsonResult<json::Value>> parsed(texts.size());
  threads::parallel_for_each(std::size_t{0}, texts.size(), [&](std::size_t i) { parsed[i] = json::parse(texts[i]); });
  return parsed;
}

Result<OutputLock> OutputLock::acquire(const fs::path& dir) {
  const fs::path file = dir / ".batch-lock";
  // Never through a link planted at its name after the output was checked.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    if (err == EACCES || err == EPERM || root_policy::io::is_machine_error(err)) {
      if (auto out_dir = open_dir(dir)) return fail(ownership::lock_refused(*out_dir, dir, err));
    }
    return fail(io_errno(err));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return fail(invalid("batch output is already in use"));
    return fail(io_errno(err));
  }
  return OutputLock(fd);
}

OutputLock::OutputLock(OutputLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OutputLock& OutputLock::operator=(OutputLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OutputLock::~OutputLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::vector<json::Value>> run_with_worker(const Worker& worker, const std::vector<Input>& inputs,
                                                 const Options& options, const fs::path& out_arg,
                                                 const RunControl& control) {
  if (auto s = check_inputs(inputs, options); !s) return fail(s.error());
  // The data-parallel pool starts its workers before the run's own threads
  // take their share of what the system gives.
  threads::prepare();
  // The items' large buffers serve the next item; they go back when the batch is done.
  const image::BlockScope blocks;
  auto prepared = prepare_output(out_arg, inputs);
  if (!prepared) return fail(prepared.error());
  const fs::path& out = *prepared;
  auto lock = OutputLock::acquire(out);
  if (!lock) return fail(lock.error());
  // Opened once: every write below the output directory, by this driver, the
  // items and their sections, is made from this handle and never follows a
  // link planted below it while the run goes on.
  auto root = root_policy::io::open_output_root(out);
  if (!root) return fail(root.error().wrap("batch IO"));
  const root_policy::io::OutputScope out_scope(out, std::move(*root));
  auto out_dir = open_dir(out);
  if (!out_dir) return fail(io_errno(out_dir.error()));
  // What this process could not go on with is refused before anything in the
  // folder changes.
  if (auto s = ownership::check_access(*out_dir); !s) return fail(s.error());

  json::Value identity = worker.identity();
  identity.insert("options", options.to_json());
  identity.insert("schema", json::Value("quorvex-batch-run.v1"));
  RunRecord record(out, std::move(identity), control.pending, *lock);
  if (auto s = record.begin(*out_dir); !s) return fail(s.error());
  auto dirs = prepare_item_dirs(out, *out_dir);
  if (!dirs) return fail(dirs.error());

  // What the process may still take now, less what the workers about to
  // start will need.
  MemoryBudget budget(control.memory_budget ? *control.memory_budget
                                            : MemoryBudget::total_for(options.concurrency, MemoryRoom::now()));
  // With a member pending, the record is settled the first time an item is
  // about to write its receipt or once the workers run, whichever comes first.
  std::function<Status()> settle;
  if (record.pending()) settle = [&record] { return record.settle(); };
  RunStop stop(budget);
  const ItemContext context{dirs->rows, dirs->attempts, budget, settle, &stop};
  Workers workers(build_queue(inputs), options.concurrency, stop);
  workers.run(
      [&](const Job& job) -> Status {
        auto receipt = item(worker, *job.input, options, out, job.duplicate, job.occurrence, context);
        if (!receipt) return fail(receipt.error());
        return {};
      },
      control.interrupted, settle);
  if (auto s = settle_outcome(record, workers, stop, out, *out_dir, *dirs); !s) return fail(s.error());

  auto receipts = write_index(out, control.interrupted);
  if (!receipts) return fail(receipts.error());
  if (auto s = write_manifest_beside(out, *receipts, control); !s) return fail(s.error());
  return receipt_values(*receipts, control.interrupted);
}

namespace {

// The library's digest, taken on a thread of its own (joined when this is
// destroyed); on this one when the system gives no thread.
struct DigestBeside {
  std::shared_future<Result<std::string>> value;
  threads::Thread thread;
};

DigestBeside digest_beside(const fs::path& library) {
  auto taken = std::make_shared<std::promise<Result<std::string>>>();
  DigestBeside beside{taken->get_future().share(), {}};
  beside.thread = threads::Thread::start([taken, library] {
    try {
      taken->set_value(executable_hash(library));
    } catch (...) {
      taken->set_exception(std::current_exception());
    }
  });
  if (!beside.thread.started()) taken->set_value(executable_hash(library));
  return beside;
}

}  // namespace

Result<std::vector<json::Value>> run_in_process(const fs::path& library, const std::vector<Input>& inputs,
                                                const Options& options, const fs::path& out,
                                                const RunControl& control) {
  namespace models = dezu7::models;
  if (auto s = validate(options); !s) return fail(s.error());
  auto config = model_config::ModelConfig::resolve();
  if (!config) return fail(config.error());

  json::Value registry_sha256;
  std::expected<std::shared_ptr<const media::Analyzer>, media::MediaError> analyzer =
      std::unexpected(media::MediaError{});
  if (config->registry) {
    auto bytes = models::read_bounded(*config->registry, models::kRegistryLimit);
    if (!bytes) return fail(invalid(bytes.error().to_string()));
    auto registry = models::Registry::from_bytes(*bytes);
    if (!registry) {
      if (registry.error().kind() == models::VisionError::Kind::Json)
        return fail(Error::report_json(registry.error().payload()));
      return fail(invalid(registry.error().to_string()));
    }
    if (auto valid = registry->validate(); !valid) return fail(invalid(valid.error().to_string()));
    registry_sha256 = json::Value(localized::digest(*bytes));
    analyzer = media::Analyzer::with_registry(media::Profile::CpuLite, config->dir, false, std::move(*registry));
  } else {
    analyzer = media::Analyzer::create(media::Profile::CpuLite, config->dir, false);
  }
  if (!analyzer) return fail(invalid(fmt::format("{}: {}", analyzer.error().code, analyzer.error().message)));

  std::error_code ec;
  const fs::path canonical_library = fs::canonical(library, ec);
  if (ec) return fail(io(ec));

  auto identity = json::Value::object();
  identity.insert("backend", json::Value("in-process"));
  identity.insert("deadline", json::Value("cooperative-before-and-after-operation"));
  identity.insert("library", json::Value(canonical_library.string()));
  identity.insert("model_config", config->to_json());
  identity.insert("registry_sha256", std::move(registry_sha256));

  // The module's own digest is taken beside the first items; the run record
  // carries it as "library_sha256".
  RunControl with_digest = control;
  const DigestBeside digest_taken = digest_beside(library);
  with_digest.pending = RunControl::PendingMember{"library_sha256", digest_taken.value};
  const Worker worker(std::move(identity), std::move(*analyzer));
  auto receipts = run_with_worker(worker, inputs, options, out, with_digest);
  // The digest's failure is the run's before any other, as when it was
  // taken before the run began.
  if (const Result<std::string>& digest = with_digest.pending->value.get(); !digest) return fail(digest.error());
  return receipts;
}

}  // namespace quorvex::batch

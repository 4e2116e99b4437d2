// What in a batch output folder is the batch's own: the lock's mark, the
// checks of a folder without a run record, the names each section writes and
// the removal of what interrupted runs left. The rules are in the header.
#include "batch/ownership.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "batch/batch.hpp"
#include "localized.hpp"
#include "manifest.hpp"

namespace quorvex::batch::ownership {

namespace io = root_policy::io;

namespace {

bool letters_or_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

bool digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool lower_hex(std::string_view text, std::size_t size) {
  return text.size() == size &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ---- the names each section writes ----------------------------------------------
//
// A listing is what one folder of a section's output may hold: regular files
// and folders by name or by a pattern of names, and, in every folder, the
// temporaries of the atomic writers (".tmp" and six letters or digits; in an
// index's folder also the index's own replacement ".quorvex-tmp-{pid}-{n}").

struct Rule;

struct Listing {
  std::span<const Rule> rules;
  bool index_temporaries = false;
  // For a section's output folder: the files that show the section wrote
  // there (its first file, or what the compare run's own guard accepts as
  // its output). Removed last, so that a removal cut short leaves a folder
  // still known as the section's.
  std::span<const std::string_view> proof{};
};

struct Rule {
  std::string_view literal;
  bool (*pattern)(std::string_view) = nullptr;
  const Listing* inside = nullptr;  // a folder holding what this lists; a regular file when null

  bool names(std::string_view name) const { return pattern != nullptr ? pattern(name) : name == literal; }
};

// "baseline" or "capture" followed by `rest`.
template <class Rest>
bool side_then(std::string_view name, Rest rest) {
  for (std::string_view side : {std::string_view("baseline"), std::string_view("capture")})
    if (name.starts_with(side)) return rest(name.substr(side.size()));
  return false;
}

// "." and an extension: no further dot, not empty.
bool extension(std::string_view rest) {
  return rest.size() > 1 && rest.front() == '.' && rest.find('.', 1) == std::string_view::npos;
}

// The copies of a pair's two sides: "<side>.<ext>", "<side>.orig.<ext>".
bool side_copy(std::string_view name) {
  return side_then(name, [](std::string_view rest) {
    if (rest.starts_with(".orig.")) rest.remove_prefix(5);
    return extension(rest);
  });
}

// A side's bundled capture layers: "<side>-manifest.json", "<side>-dump.json",
// "<side>-<n>.<ext>".
bool layer_file(std::string_view name) {
  return side_then(name, [](std::string_view rest) {
    if (rest == "-manifest.json" || rest == "-dump.json") return true;
    if (!rest.starts_with('-')) return false;
    rest.remove_prefix(1);
    const std::size_t dot = rest.find('.');
    return dot != std::string_view::npos && digits(rest.substr(0, dot)) && extension(rest.substr(dot));
  });
}

// A pair's image folder "<name>.d" (the name is the pair's).
bool image_folder(std::string_view name) { return name.size() > 2 && name.ends_with(".d"); }

// An export folder of error maps: the pair's 16-digit entry hash.
bool entry_hash(std::string_view name) { return lower_hex(name, 16); }

// An exported map: "<map name>.npy" or "<map name>.exr".
bool map_file(std::string_view name) {
  for (std::string_view ext : {std::string_view(".npy"), std::string_view(".exr")}) {
    if (name.size() > ext.size() && name.ends_with(ext)) {
      const std::string_view stem = name.substr(0, name.size() - ext.size());
      return std::all_of(stem.begin(), stem.end(), [](char c) { return c == '_' || letters_or_digits({&c, 1}); });
    }
  }
  return false;
}

// The gallery's and the ID attribution's pictures: "<hash>-<n>.png",
// "<hash>-<n>-2x.png", "<hash>-id-<n>.png".
bool region_picture(std::string_view name) {
  if (name.size() < 17 || !lower_hex(name.substr(0, 16), 16) || name[16] != '-' || !name.ends_with(".png")) return false;
  std::string_view rest = name.substr(17, name.size() - 17 - 4);
  if (rest.starts_with("id-")) return digits(rest.substr(3));
  if (rest.ends_with("-2x")) rest.remove_suffix(3);
  return digits(rest);
}

constexpr Listing kNothing{};

constexpr Rule kIndexRules[] = {{"index.jsonl"}, {".quorvex-index.lock"}};
constexpr Listing kIndexFolder{kIndexRules, true};

constexpr Rule kLayerRules[] = {{{}, layer_file}};
constexpr Listing kLayerFolder{kLayerRules};

constexpr Rule kImageDirRules[] = {
    {{}, side_copy},        {"heatmap.png"},      {"signed_diff.png"},    {"nonfinite_mask.png"},
    {"object-id.png"},      {"object-id.exr"},    {"object-id.json"},     {"material-id.png"},
    {"material-id.exr"},    {"material-id.json"}, {"layers", nullptr, &kLayerFolder},
};
constexpr Listing kImageDir{kImageDirRules};

constexpr Rule kImagesRules[] = {{{}, image_folder, &kImageDir}};
constexpr Listing kImagesFolder{kImagesRules};

constexpr Rule kMapRules[] = {{"index.json"}, {{}, map_file}};
constexpr Listing kMapFolder{kMapRules};
constexpr Rule kMapsRules[] = {{{}, entry_hash, &kMapFolder}};
constexpr Listing kMapsFolder{kMapsRules};

constexpr Rule kRegionsRules[] = {{{}, region_picture}};
constexpr Listing kRegionsFolder{kRegionsRules};

// The compare run's output folder.
constexpr Rule kCompareRules[] = {
    {".quorvex-run"},
    {"quorvex-report.v1.json"},
    {"index.html"},
    {"report-pixels.js"},
    {"quorvex-decisions.v1.js"},
    {"quorvex-decisions.v1.json"},
    {"quorvex-pipeline-choice.v1.json"},
    {"evidence.json"},
    {"decisions.json"},
    {"assets", nullptr, &kNothing},
    {"reports", nullptr, &kIndexFolder},
    {"images", nullptr, &kImagesFolder},
    {"maps", nullptr, &kMapsFolder},
    {"regions", nullptr, &kRegionsFolder},
};
constexpr std::string_view kCompareProof[] = {".quorvex-run", "quorvex-report.v1.json"};
constexpr Listing kCompareOutput{kCompareRules, false, kCompareProof};

// The image inspection's output folder.
constexpr Rule kInspectRules[] = {
    {"error-level-analysis.png"},
    {"quorvex-inspect-image.v1.json"},
    {"quorvex-manifest.json"},
    {"reports", nullptr, &kIndexFolder},
};
constexpr std::string_view kInspectProof[] = {"error-level-analysis.png"};
constexpr Listing kInspectOutput{kInspectRules, false, kInspectProof};

constexpr const Listing* kSectionOutputs[] = {&kCompareOutput, &kInspectOutput};

// Folders deeper than this below a section folder are never the batch's.
constexpr int kDepth = 16;

const Rule* rule_for(const Listing& listing, std::string_view name) {
  for (const Rule& rule : listing.rules)
    if (rule.names(name)) return &rule;
  return nullptr;
}

bool is_listed_temporary(const Listing& listing, std::string_view name) {
  return is_batch_temporary(name) || (listing.index_temporaries && io::is_temporary_name(name));
}

// Whether every entry of `dir`, at every depth, is one that `listing` names,
// of the kind it names. An entry that vanished meanwhile counts for nothing;
// one that cannot be examined is not named.
bool holds_only(const File& dir, const Listing& listing, int depth) {
  auto names = io::entry_names(dir);
  if (!names) return false;
  for (const std::string& name : *names) {
    const Entry entry = entry_at(dir, name);
    if (entry.kind == Kind::Missing) continue;
    if (entry.kind == Kind::File && is_listed_temporary(listing, name)) continue;
    const Rule* rule = rule_for(listing, name);
    if (rule == nullptr) return false;
    if (rule->inside == nullptr) {
      if (entry.kind != Kind::File) return false;
      continue;
    }
    if (entry.kind != Kind::Folder || depth >= kDepth) return false;
    auto sub = io::open_subdirectory(dir, name);
    if (!sub || !holds_only(*sub, *rule->inside, depth + 1)) return false;
  }
  return true;
}

// Whether `dir` holds nothing but the batch's temporaries.
bool holds_only_temporaries(const File& dir) {
  auto names = io::entry_names(dir);
  if (!names) return false;
  return std::all_of(names->begin(), names->end(), [&](const std::string& name) {
    const Entry entry = entry_at(dir, name);
    return entry.kind == Kind::Missing || (entry.kind == Kind::File && is_batch_temporary(name));
  });
}

bool holds_proof(const File& dir, const Listing& listing) {
  return std::any_of(listing.proof.begin(), listing.proof.end(),
                     [&](std::string_view name) { return entry_at(dir, std::string(name)).kind == Kind::File; });
}

// The table a section folder holds the names of: the folder is a section's
// output when it is empty or holds only temporaries (the section had not
// written its first file yet), or when it holds a file that shows which
// section wrote there and every entry in it is a name that section writes.
// None when it holds anything else.
const Listing* section_listing(const File& section) {
  if (holds_only_temporaries(section)) return kSectionOutputs[0];
  for (const Listing* listing : kSectionOutputs)
    if (holds_proof(section, *listing) && holds_only(section, *listing, 0)) return listing;
  return nullptr;
}

// Removes every entry of `dir` that `listing` names (folders once emptied);
// with `only_temporaries`, only the temporaries where the listing places them.
void remove_named(const File& dir, const Listing& listing, int depth, bool only_temporaries) {
  auto names = io::entry_names(dir);
  if (!names) return;
  const auto is_proof = [&](std::string_view name) {
    return std::find(listing.proof.begin(), listing.proof.end(), name) != listing.proof.end();
  };
  for (const std::string& name : *names) {
    if (!only_temporaries && is_proof(name)) continue;
    const Entry entry = entry_at(dir, name);
    if (entry.kind == Kind::File && is_listed_temporary(listing, name)) {
      ::unlinkat(dir.fd(), name.c_str(), 0);
      continue;
    }
    const Rule* rule = rule_for(listing, name);
    if (rule == nullptr) continue;
    if (rule->inside == nullptr) {
      if (!only_temporaries && entry.kind == Kind::File) ::unlinkat(dir.fd(), name.c_str(), 0);
      continue;
    }
    if (entry.kind != Kind::Folder || depth >= kDepth) continue;
    if (auto sub = io::open_subdirectory(dir, name)) {
      remove_named(*sub, *rule->inside, depth + 1, only_temporaries);
      // Fails, and the folder stays, when it holds anything else.
      if (!only_temporaries) ::unlinkat(dir.fd(), name.c_str(), AT_REMOVEDIR);
    }
  }
  if (only_temporaries) return;
  for (std::string_view name : listing.proof) {
    const std::string file(name);
    if (entry_at(dir, file).kind == Kind::File) ::unlinkat(dir.fd(), file.c_str(), 0);
  }
}

// What an item writes first into its attempt folder: its copies and the
// probe's thumbnail.
enum class ItemFile { None, Input, Reference, Thumbnail };

ItemFile item_file(std::string_view name) {
  if (name.starts_with("input.")) return ItemFile::Input;
  if (name.starts_with("reference.")) return ItemFile::Reference;
  if (name == "thumbnail.png") return ItemFile::Thumbnail;
  return ItemFile::None;
}

const std::string* member_text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->is_string() ? &m->as_string() : nullptr;
}

// The digests of the input and reference copies that an attempt folder holds
// ("" for a copy it lacks), as a receipt records them.
std::pair<std::string, std::string> copy_digests(const File& attempt) {
  std::pair<std::string, std::string> out;
  auto names = io::entry_names(attempt);
  if (!names) return out;
  for (const std::string& name : *names) {
    const ItemFile file = item_file(name);
    std::string* digest = file == ItemFile::Input ? &out.first : file == ItemFile::Reference ? &out.second : nullptr;
    if (digest == nullptr) continue;
    if (auto bytes = io::read_at(attempt, name, kByteLimit); bytes && bytes->size() <= kByteLimit)
      *digest = localized::digest(std::span<const std::uint8_t>(*bytes));
  }
  return out;
}

std::string quoted_path(const std::string& path) { return io::quoted(std::filesystem::path(path)); }

// "{leading}: {what the entry is}; {what to do}".
std::string entry_note(const std::string& path, const Entry& entry) {
  if (entry.kind == Kind::Unexamined)
    return fmt::format("{} cannot be examined ({}), so it is not the batch's; move it out or choose another output folder",
                       quoted_path(path), std::system_category().message(entry.error));
  return fmt::format("{} is {} the batch did not write; move it out or choose another output folder", quoted_path(path),
                     kind_text(entry));
}

}  // namespace

// ---- names ------------------------------------------------------------------

bool is_attempt_name(std::string_view name) {
  constexpr std::string_view kPrefix = "item-";
  return name.size() == kPrefix.size() + 6 && name.starts_with(kPrefix) && letters_or_digits(name.substr(kPrefix.size()));
}

bool is_batch_temporary(std::string_view name) {
  return name.size() == 10 && name.starts_with(".tmp") && letters_or_digits(name.substr(4));
}

bool is_section_name(std::string_view name) {
  constexpr std::string_view kPrefix = "section-";
  if (!name.starts_with(kPrefix)) return false;
  const std::string_view number = name.substr(kPrefix.size());
  unsigned position = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), position);
  return ec == std::errc() && end == number.data() + number.size() && position < 16 &&
         number == std::to_string(position);
}

// ---- entries ----------------------------------------------------------------

Entry entry_from(int failed_errno, mode_t mode) {
  if (failed_errno == ENOENT) return {Kind::Missing, 0};
  if (failed_errno != 0) return {Kind::Unexamined, failed_errno};
  switch (mode & S_IFMT) {
    case S_IFREG: return {Kind::File, 0};
    case S_IFDIR: return {Kind::Folder, 0};
    case S_IFLNK: return {Kind::Link, 0};
    case S_IFIFO: return {Kind::Fifo, 0};
    case S_IFSOCK: return {Kind::Socket, 0};
    case S_IFCHR: return {Kind::CharDevice, 0};
    case S_IFBLK: return {Kind::BlockDevice, 0};
    default: return {Kind::Other, 0};
  }
}

Entry entry_at(const File& dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return entry_from(errno, 0);
  return entry_from(0, st.st_mode);
}

std::string kind_text(const Entry& entry) {
  switch (entry.kind) {
    case Kind::Missing: return "an entry that vanished";
    case Kind::File: return "a file";
    case Kind::Folder: return "a folder";
    case Kind::Link: return "a symbolic link";
    case Kind::Fifo: return "a FIFO";
    case Kind::Socket: return "a socket";
    case Kind::CharDevice: return "a character device";
    case Kind::BlockDevice: return "a block device";
    case Kind::Other: return "an entry of an unknown type";
    case Kind::Unexamined: return fmt::format("an entry that cannot be examined ({})", std::system_category().message(entry.error));
  }
  return "an entry";
}

Error refusal(std::string_view leading, const std::string& path, const Entry& entry) {
  return invalid(fmt::format("{}: {}", leading, entry_note(path, entry)));
}

// ---- the lock's mark --------------------------------------------------------

Result<LockMark> lock_mark(int lock_fd) {
  char buffer[kRunMark.size() + 1];
  std::size_t got = 0;
  while (got < sizeof buffer) {
    const ssize_t n = ::pread(lock_fd, buffer + got, sizeof buffer - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(io_errno(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  const std::string_view text(buffer, got);
  if (!kRunMark.starts_with(text)) return LockMark::Foreign;
  return text.size() == kRunMark.size() ? LockMark::Marked : LockMark::Unmarked;
}

Status write_mark(int lock_fd) {
  for (std::size_t done = 0; done < kRunMark.size();) {
    const ssize_t n = ::pwrite(lock_fd, kRunMark.data() + done, kRunMark.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(io_errno(errno));
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(lock_fd) != 0) return fail(io_errno(errno));
  return {};
}

void clear_mark(int lock_fd) {
  auto mark = lock_mark(lock_fd);
  if (mark && *mark == LockMark::Marked) (void)::ftruncate(lock_fd, 0);
}

// ---- a folder without a run record --------------------------------------------

Result<std::optional<Foreign>> first_foreign(const File& out, LockMark mark) {
  if (mark == LockMark::Foreign) return std::optional<Foreign>(Foreign{std::string(kLockFile), {Kind::File, 0}});
  auto names = io::entry_names(out);
  if (!names) return fail(io_errno(names.error().os_error()));
  for (const std::string& name : *names) {
    const Entry entry = entry_at(out, name);
    if (entry.kind == Kind::Missing || (entry.kind == Kind::File && name == kLockFile)) continue;
    if (mark != LockMark::Marked) return std::optional<Foreign>(Foreign{name, entry});
    if (entry.kind == Kind::File && is_batch_temporary(name)) continue;
    if (entry.kind != Kind::Folder || (name != "rows" && name != "attempts"))
      return std::optional<Foreign>(Foreign{name, entry});
    // rows/ holds at most temporaries (no receipt is written before the
    // record), attempts/ only attempt folders (whatever they hold).
    auto sub = io::open_subdirectory(out, name);
    if (!sub) return fail(io_errno(sub.error().os_error()));
    auto inside = io::entry_names(*sub);
    if (!inside) return fail(io_errno(inside.error().os_error()));
    const bool rows = name == "rows";
    for (const std::string& n : *inside) {
      const Entry e = entry_at(*sub, n);
      if (e.kind == Kind::Missing) continue;
      const bool own = rows ? e.kind == Kind::File && is_batch_temporary(n) : e.kind == Kind::Folder && is_attempt_name(n);
      if (!own) return std::optional<Foreign>(Foreign{name + "/" + n, e});
    }
  }
  return std::optional<Foreign>();
}

Status take_as_fresh(const File& out, int lock_fd) {
  auto mark = lock_mark(lock_fd);
  if (!mark) return fail(mark.error());
  if (*mark == LockMark::Foreign)
    return fail(invalid(fmt::format("{}: {} holds bytes that no batch run writes; empty it if no run uses this folder, or "
                                    "choose another output folder",
                                    kNotOwned, quoted_path(std::string(kLockFile)))));
  auto foreign = first_foreign(out, *mark);
  if (!foreign) return fail(foreign.error());
  if (!*foreign) {
    if (*mark != LockMark::Marked) return write_mark(lock_fd);
    return {};
  }
  if (*mark == LockMark::Unmarked) {
    // What would be taken under the mark, with a lock that has none: a run
    // of an earlier version, which wrote no mark, was killed here before its
    // run record.
    auto even_marked = first_foreign(out, LockMark::Marked);
    if (!even_marked) return fail(even_marked.error());
    if (!*even_marked)
      return fail(invalid(fmt::format(
          "{}: {} is {} such as a batch run of an earlier version left when killed before its run record (the "
          "lock carries no mark); remove it or choose another output folder",
          kNotOwned, quoted_path((*foreign)->path), kind_text((*foreign)->entry))));
    return fail(refusal(kNotOwned, (*even_marked)->path, (*even_marked)->entry));
  }
  return fail(refusal(kNotOwned, (*foreign)->path, (*foreign)->entry));
}

Result<std::optional<json::Value>> stored_record(const std::filesystem::path& out, const File& out_dir, int lock_fd) {
  const std::filesystem::path run_file = out / kRunRecordFile;
  std::error_code ec;
  const auto st = std::filesystem::status(run_file, ec);
  if (ec || !std::filesystem::exists(st)) {
    if (auto s = take_as_fresh(out_dir, lock_fd); !s) return fail(s.error());
    return std::optional<json::Value>();
  }
  auto bytes = read(run_file);
  if (!bytes) return fail(bytes.error());
  auto stored = json::parse(*bytes);
  if (!stored) return fail(Error::report_json(stored.error().to_string()));
  return std::optional<json::Value>(std::move(*stored));
}

Status own_or_resume(const std::filesystem::path& out, const std::optional<json::Value>& stored,
                     const json::Value& record) {
  if (!stored) return manifest::write_owned(out / kRunRecordFile, "quorvex-batch-run.v1", record);
  if (!(*stored == record)) return fail(invalid(kResumeDiffers));
  return {};
}

namespace {

// The descriptor walk of refuse_symlinks below the folder `dir`, which is at
// `rel` inside the output folder ("" for the folder itself).
Status refuse_symlinks_in(const File& dir, const std::string& rel) {
  auto names = io::entry_names(dir);
  if (!names) return fail(refusal(kNotChecked, rel.empty() ? "." : rel, {Kind::Unexamined, names.error().os_error()}));
  for (const std::string& name : *names) {
    const std::string path = rel.empty() ? name : rel + "/" + name;
    const Entry entry = entry_at(dir, name);
    if (entry.kind == Kind::Link) return fail(refusal(kSymlink, path, entry));
    if (entry.kind == Kind::Unexamined) return fail(refusal(kNotChecked, path, entry));
    if (entry.kind != Kind::Folder) continue;
    // Listed and searched both: a folder that can be listed but not searched
    // would make each of its entries look unexaminable instead of itself.
    if (::faccessat(dir.fd(), name.c_str(), R_OK | X_OK, AT_EACCESS) != 0) {
      // The batch's own folders are refused by check_access, which says what
      // they are, once the lock is held.
      if (rel.empty() && (name == "rows" || name == "attempts")) continue;
      return fail(refusal(kNotChecked, path, {Kind::Unexamined, errno}));
    }
    auto sub = io::open_subdirectory(dir, name);
    if (!sub) {
      const int err = sub.error().os_error();
      if (err == ENOENT) continue;  // renamed away meanwhile
      if (err == ELOOP || err == ENOTDIR) return fail(refusal(kSymlink, path, entry_at(dir, name)));
      return fail(refusal(kNotChecked, path, {Kind::Unexamined, err != 0 ? err : EACCES}));
    }
    if (auto s = refuse_symlinks_in(*sub, path); !s) return s;
  }
  return {};
}

// The name of the account `uid`, or its number.
std::string account_name(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->pw_name;
  return fmt::format("user {}", uid);
}

// "owned by {account}" and what to do about an entry of `uid` that this
// process may not use as it needs: `own_fix` when it is the process's own.
std::string whose_and_fix(uid_t uid, std::string_view own_fix) {
  if (uid != ::geteuid()) return fmt::format("owned by {}; {}", account_name(uid), kOtherUser);
  return fmt::format("owned by {}; {}", account_name(uid), own_fix);
}

}  // namespace

Status refuse_symlinks(const std::filesystem::path& dir) {
  auto root = io::open_directory(dir);
  if (!root) return fail(invalid(fmt::format("{}: {} cannot be examined ({})", kNotChecked, io::quoted(dir),
                                             root.error().message())));
  return refuse_symlinks_in(*root, "");
}

Error lock_refused(const File& out_dir, const std::filesystem::path& out, int err) {
  if (io::is_machine_error(err)) return write_failed(out / kLockFile, err);
  const std::string reason = std::system_category().message(err);
  struct stat st {};
  if (::fstatat(out_dir.fd(), std::string(kLockFile).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return invalid(fmt::format("{}: {} is the batch's lock file and cannot be opened for reading and writing ({}), {}",
                               kNotLocked, quoted_path(std::string(kLockFile)), reason,
                               whose_and_fix(st.st_uid, "give this user read and write permission on it, or choose "
                                                        "another output folder")));
  }
  uid_t owner = ::geteuid();
  if (::fstat(out_dir.fd(), &st) == 0) owner = st.st_uid;
  return invalid(fmt::format("{}: {} cannot be created in the output folder ({}), which is {}", kNotLocked,
                             quoted_path(std::string(kLockFile)), reason,
                             whose_and_fix(owner, "give this user write permission on it, or choose another output "
                                                  "folder")));
}

Status check_access(const File& out_dir) {
  // "{path} is {what} and cannot be {used} ({reason}), owned by {account}; {fix}"
  const auto refuse = [](const std::string& path, std::string_view what, std::string_view used, int err, uid_t uid,
                         std::string_view fix) {
    return fail(invalid(fmt::format("{}: {} is {} and cannot be {} ({}), {}", kNoAccess, quoted_path(path), what, used,
                                    std::system_category().message(err), whose_and_fix(uid, fix))));
  };
  constexpr std::string_view kFolderFix =
      "give this user read, write and search permission on it, or choose another output folder";
  constexpr std::string_view kReadFix = "give this user read permission on it, or choose another output folder";
  struct stat st {};
  if (::fstat(out_dir.fd(), &st) == 0 && ::faccessat(out_dir.fd(), ".", W_OK | X_OK, AT_EACCESS) != 0)
    return refuse(".", "the output folder", "written", errno, st.st_uid, kFolderFix);
  const std::string record(kRunRecordFile);
  if (::fstatat(out_dir.fd(), record.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      ::faccessat(out_dir.fd(), record.c_str(), R_OK, AT_EACCESS) != 0)
    return refuse(record, "the run record", "read", errno, st.st_uid, kReadFix);
  for (const char* name : {"attempts", "rows"}) {
    if (::fstatat(out_dir.fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::string_view what = std::string_view(name) == "rows" ? "the receipts folder" : "the attempts folder";
    if (::faccessat(out_dir.fd(), name, R_OK | W_OK | X_OK, AT_EACCESS) != 0)
      return refuse(name, what, "listed, searched and written", errno, st.st_uid, kFolderFix);
  }
  auto rows = io::open_subdirectory(out_dir, "rows");
  if (!rows) return {};
  auto names = io::entry_names(*rows);
  if (!names) return {};
  for (const std::string& name : *names) {
    if (!name.ends_with(".json")) continue;
    if (::fstatat(rows->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::faccessat(rows->fd(), name.c_str(), R_OK, AT_EACCESS) != 0)
      return refuse("rows/" + name, "a receipt", "read", errno, st.st_uid, kReadFix);
  }
  return {};
}

Error not_a_receipt(const std::string& name, const Entry& entry) { return refusal(kRowSchema, "rows/" + name, entry); }

Error receipt_not_json(const std::string& name, const std::string& parser_text) {
  return Error::report_json(fmt::format("{}: {}", parser_text, entry_note("rows/" + name, {Kind::File, 0})));
}

Status check_receipt_entry(const std::filesystem::path& rows, const std::string& name) {
  struct stat st {};
  const Entry entry = ::lstat((rows / name).c_str(), &st) != 0 ? entry_from(errno, 0) : entry_from(0, st.st_mode);
  if (entry.kind == Kind::File || entry.kind == Kind::Missing) return {};
  return fail(not_a_receipt(name, entry));
}

// ---- what the batch writes and removes ----------------------------------------

bool is_section_output(const File& section) { return section_listing(section) != nullptr; }

bool is_attempt_output(const File& attempt) {
  auto names = io::entry_names(attempt);
  if (!names) return false;
  bool input = false, reference = false;
  for (const std::string& name : *names) {
    const Entry entry = entry_at(attempt, name);
    if (entry.kind == Kind::Missing) continue;
    if (entry.kind == Kind::Folder && is_section_name(name)) {
      auto section = io::open_subdirectory(attempt, name);
      if (!section || !is_section_output(*section)) return false;
      continue;
    }
    if (entry.kind != Kind::File) return false;
    const ItemFile file = item_file(name);
    bool* seen = file == ItemFile::Input ? &input : file == ItemFile::Reference ? &reference : nullptr;
    if (seen != nullptr && !*seen) {
      *seen = true;
    } else if (file != ItemFile::Thumbnail) {
      return false;
    }
  }
  return true;
}

void remove_attempt(const File& attempts, const std::string& name) {
  auto attempt = io::open_subdirectory(attempts, name);
  if (!attempt) return;
  auto names = io::entry_names(*attempt);
  if (!names) return;
  for (const std::string& entry : *names) {
    const Entry found = entry_at(*attempt, entry);
    if (found.kind == Kind::Folder && is_section_name(entry)) {
      auto section = io::open_subdirectory(*attempt, entry);
      if (!section) return;
      // Read again: a folder that holds anything else now stays, with the attempt.
      const Listing* listing = section_listing(*section);
      if (listing == nullptr) return;
      remove_named(*section, *listing, 0, false);
      if (::unlinkat(attempt->fd(), entry.c_str(), AT_REMOVEDIR) != 0) return;
    } else if (found.kind == Kind::File && item_file(entry) != ItemFile::None) {
      ::unlinkat(attempt->fd(), entry.c_str(), 0);
    }
  }
  ::unlinkat(attempts.fd(), name.c_str(), AT_REMOVEDIR);
}

void remove_batch_temporaries(const File& dir) {
  auto names = io::entry_names(dir);
  if (!names) return;
  for (const std::string& name : *names)
    if (is_batch_temporary(name) && entry_at(dir, name).kind == Kind::File) ::unlinkat(dir.fd(), name.c_str(), 0);
}

void remove_section_temporaries(const File& attempt) {
  // Every place where either section writes, for a folder that holds the
  // names of one of them and perhaps more.
  static constexpr Rule kAnySectionRules[] = {
      {"assets", nullptr, &kNothing},        {"reports", nullptr, &kIndexFolder}, {"images", nullptr, &kImagesFolder},
      {"maps", nullptr, &kMapsFolder},       {"regions", nullptr, &kRegionsFolder},
  };
  static constexpr Listing kAnySection{kAnySectionRules};
  auto entries = io::entry_names(attempt);
  if (!entries) return;
  for (const std::string& entry : *entries) {
    if (!is_section_name(entry)) continue;
    if (auto section = io::open_subdirectory(attempt, entry)) remove_named(*section, kAnySection, 0, true);
  }
}

void remove_litter(const File& out_dir, const File& rows, const File& attempts) {
  remove_batch_temporaries(out_dir);
  remove_batch_temporaries(rows);
  auto row_names = io::entry_names(rows);
  auto attempt_names = io::entry_names(attempts);
  if (!row_names || !attempt_names) return;

  constexpr std::string_view kMembers[] = {"thumbnail", "content_sha256", "reference_sha256"};
  std::set<std::string> named;
  std::set<std::pair<std::string, std::string>> by_copies;
  bool unreadable = false;
  for (const std::string& name : *row_names) {
    if (!name.ends_with(".json")) continue;
    auto bytes = io::read_at(rows, name, kByteLimit);
    if (!bytes) {
      unreadable = true;
      continue;
    }
    auto receipt = json::parse_members(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), kMembers);
    if (!receipt || !receipt->is_object()) {
      unreadable = true;
      continue;
    }
    const auto text = [&](std::string_view key) {
      const std::string* t = member_text(*receipt, key);
      return t != nullptr ? *t : std::string();
    };
    const std::string thumbnail = text("thumbnail");
    constexpr std::string_view kAttempts = "attempts/";
    if (thumbnail.starts_with(kAttempts)) {
      named.insert(thumbnail.substr(kAttempts.size(), thumbnail.find('/', kAttempts.size()) - kAttempts.size()));
    } else {
      by_copies.emplace(text("content_sha256"), text("reference_sha256"));
    }
  }
  for (const std::string& name : *attempt_names) {
    if (!is_attempt_name(name) || entry_at(attempts, name).kind != Kind::Folder) continue;
    auto attempt = io::open_subdirectory(attempts, name);
    if (!attempt) continue;
    const bool kept = unreadable || named.contains(name) || (!by_copies.empty() && by_copies.contains(copy_digests(*attempt)));
    if (kept) {
      remove_section_temporaries(*attempt);
    } else if (is_attempt_output(*attempt)) {
      remove_attempt(attempts, name);
    }
  }
}

}  // namespace quorvex::batch::ownership

#pragma once
// What in a batch output folder is the batch's own, when a folder may be
// taken, and what a run may remove there.
//
// The rules:
//
// 1. Owned. A folder holding the run record "batch-run.json" is owned; a run
//    resumes into it when its record is equal.
// 2. Taken as fresh. A folder without a run record is taken when it holds
//    nothing but its lock ".batch-lock" (empty, or the mark cut short), or
//    when its lock carries the mark "quorvex-batch-run.v1 pending\n" and it
//    holds only what a run leaves before its record: the batch's temporaries
//    (".tmp" and six letters or digits, regular files), "rows/" holding at
//    most such temporaries and "attempts/" holding "item-" folders. The mark
//    is written (and synced) before anything else is written in the folder,
//    and the lock is emptied again once the record is in place.
// 3. Refused. Any other folder is refused and left as it was found (but for
//    its lock file, created empty by the lock step). The refusal names the
//    entry that makes the folder not the batch's, by its path inside the
//    folder and what it is (a file, a folder, a symbolic link, a FIFO, ...),
//    and what to do; a folder that holds only what a run leaves before its
//    record but has an unmarked lock was left by a run of an earlier version
//    and the refusal says so. An entry that cannot be examined is never the
//    batch's.
// 4. Removed. Under the lock, in a folder that is owned or carries the mark,
//    a run removes only its own leftovers: the batch's temporaries at the
//    top and in "rows/" (never ".quorvex-tmp-{pid}-{n}" there), and the
//    attempt folders that no receipt names (by its thumbnail, or by the
//    digests of the copies it holds) and that hold nothing but what an item
//    writes: one "input.*", one "reference.*", "thumbnail.png" and
//    "section-N" folders that are empty or hold only temporaries, or that
//    hold the file showing which section wrote there (the compare run's
//    ".quorvex-run" or "quorvex-report.v1.json", the inspection's
//    "error-level-analysis.png") and nothing but names that section writes
//    there, at every depth (the two tables are in ownership.cpp; names that
//    depend on the input, such as the pair's "images/<name>.d/", are
//    patterns). An attempt folder with any other entry stays whole. In
//    the attempt folders that receipts name, only temporaries where the
//    tables place them go. Removal unlinks the files the tables name (the
//    files showing a section's output last) and then the folders that held
//    them, so a kill at any point leaves a folder the next run recognises;
//    no link is ever followed.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json.hpp"
#include "root_policy/io.hpp"

namespace quorvex::batch::ownership {

using root_policy::io::File;

inline constexpr std::string_view kLockFile = ".batch-lock";
inline constexpr std::string_view kRunRecordFile = "batch-run.json";
// What a run writes into its lock file before it writes anything else in an
// output folder that has no run record yet.
inline constexpr std::string_view kRunMark = "quorvex-batch-run.v1 pending\n";

inline constexpr std::string_view kNotOwned = "batch output must be empty or an owned batch directory";
inline constexpr std::string_view kResumeDiffers = "resume configuration differs; choose a new output directory";
inline constexpr std::string_view kRowSchema = "unsupported batch row schema";
inline constexpr std::string_view kSymlink = "batch output contains a symlink";
inline constexpr std::string_view kNotChecked = "batch output cannot be checked for symlinks";
inline constexpr std::string_view kNotLocked = "batch output cannot be locked";
inline constexpr std::string_view kNoAccess = "batch output cannot be used";
// What to do about an entry of another account.
inline constexpr std::string_view kOtherUser =
    "the folder was written by another user; run as that user or choose another output folder";

// ---- names ------------------------------------------------------------------

// "item-" and six letters or digits: an attempt folder.
bool is_attempt_name(std::string_view name);
// ".tmp" and six letters or digits: a temporary file of the batch's writers.
bool is_batch_temporary(std::string_view name);
// "section-" and a position from 0 to 15, without sign or leading zero.
bool is_section_name(std::string_view name);

// ---- entries ----------------------------------------------------------------

enum class Kind : std::uint8_t { Missing, File, Folder, Link, Fifo, Socket, CharDevice, BlockDevice, Other, Unexamined };

// An entry as fstatat (never following a link) finds it; `error` is the
// system's error of an entry that cannot be examined.
struct Entry {
  Kind kind = Kind::Missing;
  int error = 0;
};

Entry entry_at(const File& dir, const std::string& name);
// The entry for fstatat's outcome: `failed_errno` 0 when it succeeded.
Entry entry_from(int failed_errno, mode_t mode);
// "a file", "a folder", "a symbolic link", "a FIFO", ...
std::string kind_text(const Entry& entry);

// The refusal "{leading}: "{path}" is a file the batch did not write; move it
// out or choose another output folder" (the path inside the output folder).
Error refusal(std::string_view leading, const std::string& path, const Entry& entry);

// ---- the lock's mark --------------------------------------------------------

enum class LockMark {
  Unmarked,  // empty, or the start of the mark (a run killed as it wrote it)
  Marked,    // a run wrote the mark, and perhaps more, before it was stopped
  Foreign,   // anything else: not this system's lock
};

Result<LockMark> lock_mark(int lock_fd);
// Writes the mark and makes it durable.
Status write_mark(int lock_fd);
// Empties a lock that holds the mark; any other content is left alone.
void clear_mark(int lock_fd);

// ---- a folder without a run record --------------------------------------------

// An entry that keeps a folder from being taken: its path inside the folder.
struct Foreign {
  std::string path;
  Entry entry;
};

// The first entry (in name order, depth first) that keeps a folder without a
// run record from being taken as fresh under `mark` (not Foreign); none when
// it may be taken. Nothing is changed.
Result<std::optional<Foreign>> first_foreign(const File& out, LockMark mark);

// Takes a folder without a run record as fresh, writing the mark into its
// lock when it lacks it, or refuses it ("batch output must be empty or an
// owned batch directory: ..." naming the entry) and leaves it as it is.
Status take_as_fresh(const File& out, int lock_fd);

// The stored run record, or none for a folder taken as fresh (its lock then
// carries the mark).
Result<std::optional<json::Value>> stored_record(const std::filesystem::path& out, const File& out_dir, int lock_fd);
// Writes the run record of a fresh folder, or checks the stored one.
Status own_or_resume(const std::filesystem::path& out, const std::optional<json::Value>& stored,
                     const json::Value& record);

// The first symbolic link below `dir` (links are not followed, entries in
// name order, depth first), refused with "batch output contains a symlink:
// ..." naming it. A folder that cannot be listed and searched, or an entry
// that cannot be examined, is refused with "batch output cannot be checked
// for symlinks: ..." naming it in the words of rule 3.
Status refuse_symlinks(const std::filesystem::path& dir);

// The refusal of a lock file that cannot be opened (`err`) in the output
// folder `out_dir`: it names ".batch-lock" (or the folder it cannot be made
// in), its owner, and what to do; a lock of another account says
// kOtherUser. A read-only file system is the "batch IO" error naming it.
Error lock_refused(const File& out_dir, const std::filesystem::path& out, int err);

// Refuses, before anything in the folder changes, what this process could
// not go on with: a run record it cannot read, "rows/" or "attempts/" it
// cannot list, search and write, a receipt it cannot read, an output folder
// it cannot write. The refusal "batch output cannot be used: ..." names the
// entry by its path inside the folder, what it is, and what to do.
Status check_access(const File& out_dir);

// A receipt file in "rows/" that is not one: `name` is its name there. A
// regular file gives "unsupported batch row schema: ..." naming it; any other
// entry says what it is.
Error not_a_receipt(const std::string& name, const Entry& entry = {Kind::File, 0});
// A receipt file that is not JSON: the report-JSON error with the parser's
// text, naming it.
Error receipt_not_json(const std::string& name, const std::string& parser_text);
// The entry of "rows/`name`", refused as not_a_receipt says when it is not a
// regular file.
Status check_receipt_entry(const std::filesystem::path& rows, const std::string& name);

// ---- what the batch writes and removes ----------------------------------------

// Whether a section's output folder is one a section of an item made (rule 4).
bool is_section_output(const File& section);
// Whether an attempt folder holds nothing but what an item writes.
bool is_attempt_output(const File& attempt);
// Removes an attempt folder that is_attempt_output accepted: the files the
// rules name, then each folder once it is empty. A folder that meanwhile
// holds anything else stays with it.
void remove_attempt(const File& attempts, const std::string& name);
// Removes the batch's temporaries in `dir` (not below it).
void remove_batch_temporaries(const File& dir);
// Removes the temporaries where the section tables place them, in the
// section folders of an attempt folder that a receipt names.
void remove_section_temporaries(const File& attempt);
// Removes what interrupted runs left in an owned or marked folder (rule 4).
// When a receipt cannot be read no attempt folder is removed.
void remove_litter(const File& out_dir, const File& rows, const File& attempts);

}  // namespace quorvex::batch::ownership

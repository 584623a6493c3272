// Commit of a configuration plan as one transaction over whole files.
#include "core/clients/edit/config_commit.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/atomic_file_batch.hpp"
#include "core/base/fs/background_removal.hpp"
#include "core/base/fs/file_moves.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/process/process_identity.hpp"
#include "core/clients/edit/change_writes.hpp"
#include "core/clients/edit/created_folders.hpp"
#include "core/clients/edit/kept_file_modes.hpp"
#include "core/clients/edit/text_digest.hpp"

namespace qm {

namespace {

std::atomic<std::uint32_t> g_temp_counter{0};

// The open commit group of this process: how deep it is nested, and the
// journals and kept originals its commits handed over at their own commit
// points.
struct GroupState {
  std::mutex mutex;
  int depth = 0;
  std::vector<std::string> journals;
  std::vector<std::string> kept;
};

// The files an armed snapshot covers, for commits that need no journal, and
// the record of kept modes as those commits left it: written once, when the
// change is done (the snapshot puts the one on disk back with the files).
struct CoveredFiles {
  std::mutex mutex;
  std::vector<std::string> paths;
  // The snapshot's journal of written files: every covered file's digest
  // goes there before the file is put in place.
  std::string written_log;
  std::string record_path;
  std::optional<KeptFileModeRecord> record;
  // The record as it was on disk when the first covered commit read it.
  std::optional<KeptFileModeRecord> record_at_start;
  bool record_changed = false;
};

CoveredFiles& covered_files() {
  static CoveredFiles* const covered = new CoveredFiles();
  return *covered;
}

bool is_covered(const CoveredFiles& covered, std::string_view path) {
  for (const std::string& known_path : covered.paths) {
    if (same_path_lexically(known_path, path)) return true;
  }
  return false;
}

// Whether the armed snapshot puts back every file of `changes` and the
// record of kept modes at `modes_record`; `written_log` gets its journal of
// written files then.
bool covered_by_snapshot(std::span<const PlannedFileChange> changes, const std::string& modes_record,
                         std::string& written_log) {
  CoveredFiles& covered = covered_files();
  const std::lock_guard lock(covered.mutex);
  if (covered.paths.empty() || covered.written_log.empty()) return false;
  if (!modes_record.empty() && !is_covered(covered, modes_record)) return false;
  for (const PlannedFileChange& change : changes) {
    if (!is_covered(covered, change.path)) return false;
  }
  written_log = covered.written_log;
  return true;
}

// A covered file written straight by the atomic writer (the session hooks,
// say) has its digest noted as a commit's are.
void note_covered_write(const std::string& path, const std::string& staged, std::string_view bytes) {
  CoveredFiles& covered = covered_files();
  const std::lock_guard lock(covered.mutex);
  if (covered.written_log.empty() || !is_covered(covered, path)) return;
  const WrittenFile file{.path = path, .digest = sha256_digest(bytes), .staged = staged};
  (void)append_change_writes(covered.written_log, std::span(&file, 1), {});
}

GroupState& group_state() {
  // Never destroyed: the signal guard may end a group while statics go.
  static GroupState* const state = new GroupState();
  return *state;
}

// The group's commit point: the journals go first, then what they would put back.
void end_group(GroupState& state) {
  for (const std::string& journal : state.journals) (void)::unlink(journal.c_str());
  for (const std::string& kept : state.kept) (void)::unlink(kept.c_str());
  state.journals.clear();
  state.kept.clear();
}

// The markers of the names a commit gives beside a target: staged contents
// are temporaries of the atomic writer (which sweeps those of gone writers);
// a kept original has a marker of its own, which a sweep takes only once
// its commit's process is gone (it is then an older copy of the file, which
// can hold an old credential); a kept original whose rollback failed moves
// to a name that no sweep takes.
constexpr std::string_view kKeptMarker = ".qm.keep.";
constexpr std::string_view kRescuedMarker = ".qm.original.";

// The target's name as the names beside it carry it.
std::string_view stem_of(const std::string& path) {
  const std::string_view name = file_name(path);
  return name.empty() || !json::is_valid_utf8(name) ? "config" : name;
}

// A fresh name beside `path` with `marker`: ".<name><marker><pid>.<n>".
std::string name_beside(const std::string& path, std::string_view marker) {
  const std::string_view name = stem_of(path);
  const std::uint32_t n = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
  const std::string temp_name = fmt::format(".{}{}{}.{}", name, marker, ::getpid(), n);
  const std::string parent = parent_path(path);
  return parent.empty() ? temp_name : join_path(parent, temp_name);
}

std::string kept_path_beside(const std::string& path) { return name_beside(path, kKeptMarker); }

// The pid of a kept original's name ".<stem>.qm.keep.<pid>.<n>", or 0 when
// `entry_name` is not one; `counter` gets its <n>.
pid_t kept_original_writer(std::string_view entry_name, std::string_view stem, long& counter) {
  const std::string prefix = "." + std::string(stem) + std::string(kKeptMarker);
  if (!entry_name.starts_with(prefix)) return 0;
  const std::string_view rest = entry_name.substr(prefix.size());
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return 0;
  const auto number = [](std::string_view t, long& value) {
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    return !t.empty() && ec == std::errc() && end == t.data() + t.size() && value >= 0;
  };
  long pid = 0;
  counter = 0;
  if (!number(rest.substr(0, dot), pid) || !number(rest.substr(dot + 1), counter) || pid <= 0) return 0;
  return static_cast<pid_t>(pid);
}

pid_t kept_original_writer(std::string_view entry_name, std::string_view stem) {
  long counter = 0;
  return kept_original_writer(entry_name, stem, counter);
}

// Where the original of `path`, kept as `kept`, stays for the user when it
// could not be put back: moved to a name that no sweep takes, or left under
// `kept` when even that move fails.
std::string keep_for_user(const std::string& kept, const std::string& path) {
  const std::string rescued = name_beside(path, kRescuedMarker);
  if (!rename_file(kept, rescued)) return kept;
  return rescued;
}

// Whether a failed link means that the file system cannot link at all, so
// that another way of keeping the original is needed.
bool linking_unsupported(const IoError& error) {
  const int code = error.code;
  return code == EPERM || code == EOPNOTSUPP || code == EXDEV || code == EMLINK || code == ENOSYS;
}

// Gives the file at `path` a second name beside it; an existing name is
// never taken.
IoResult<std::string> link_aside(const std::string& path) {
  for (int attempt = 0;; ++attempt) {
    const std::string kept = kept_path_beside(path);
    auto linked = link_file(path, kept);
    if (linked) return kept;
    if (linked.error().code != EEXIST || attempt >= 100) return std::unexpected(std::move(linked).error());
  }
}

std::optional<IoError> injected(const CommitFaultHook& hook, CommitStep step, const std::string& path) {
  if (!hook) return std::nullopt;
  return hook(step, path);
}

// Every file must still hold what the plan saw.
ClientConfigResult<void> verify(std::span<const PlannedFileChange> changes) {
  for (const PlannedFileChange& change : changes) {
    if (change.link) {
      // The link itself must still be there, leading where it did.
      struct stat st {};
      const bool same = ::lstat(change.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
                        read_link_text(change.path).value_or(std::string()) == change.before.value_or(std::string());
      if (!same) return std::unexpected(ClientConfigError::stale_plan(change.path));
      continue;
    }
    if (change.before && change.before_stamp && stamp_shows_content(*change.before_stamp) &&
        file_stamp_at(change.path) == change.before_stamp) {
      continue;
    }
    if (change.before) {
      if (const std::optional<bool> same = regular_file_holds(change.path, *change.before)) {
        if (!*same) return std::unexpected(ClientConfigError::stale_plan(change.path));
        continue;
      }
    }
    std::optional<std::string> actual;
    if (auto bytes = read_file(change.path)) {
      actual = std::move(*bytes);
    } else if (!bytes.error().is_not_found()) {
      return std::unexpected(ClientConfigError::from_io(std::move(bytes).error()));
    }
    const bool same = actual.has_value() == change.before.has_value() && (!actual || *actual == *change.before);
    if (!same) return std::unexpected(ClientConfigError::stale_plan(change.path));
  }
  return {};
}

// Keeps the original of `change` aside. A hard link costs no space. Where
// the file system cannot link, a removal is moved aside when it is applied
// (nothing now), and a replaced file is copied with its mode: that takes
// space, but before any target is touched.
IoResult<OriginalFileState> keep_original(const PlannedFileChange& change) {
  OriginalFileState state;
  if (!change.before) return state;
  auto kept = link_aside(change.path);
  if (kept) {
    state.kept_path = std::move(*kept);
    return state;
  }
  if (!linking_unsupported(kept.error())) return std::unexpected(std::move(kept).error());
  if (!change.after) return state;
  struct stat st {};
  if (::stat(change.path.c_str(), &st) != 0) {
    return std::unexpected(IoError::from_errno(errno, "could not read the status of " + change.path));
  }
  const std::string copy = kept_path_beside(change.path);
  AtomicWriteOptions options;
  options.mode = st.st_mode & 07777;
  options.create_parent = false;
  QM_TRY(write_file_atomic(copy, *change.before, options));
  state.kept_path = copy;
  return state;
}

void unlink_quietly(std::optional<std::string>& path) {
  if (path) (void)::unlink(path->c_str());
  path.reset();
}

// Removes the staged files and the kept originals of `staged` and `originals`.
void discard(std::span<std::optional<std::string>> staged, std::span<OriginalFileState> originals) {
  for (auto& temp : staged) unlink_quietly(temp);
  for (auto& original : originals) unlink_quietly(original.kept_path);
}

// Applies one change: the staged file renamed over the target, or the target
// removed (moved to `original` when no second name could be made for it).
IoResult<void> apply_change(const PlannedFileChange& change, std::optional<std::string>& staged,
                            OriginalFileState& original) {
  if (staged) {
    auto renamed = rename_file(*staged, change.path);
    if (!renamed) {
      unlink_quietly(staged);
      return renamed;
    }
    staged.reset();
    return {};
  }
  if (original.kept_path) return remove_file_allow_missing(change.path);
  const std::string aside = kept_path_beside(change.path);
  QM_TRY(rename_file(change.path, aside));
  original.kept_path = aside;
  return {};
}

// Takes away the folders a failed commit made, innermost first; one that
// holds anything now stays.
void remove_created_folders(const std::vector<std::string>& created) {
  for (auto it = created.rbegin(); it != created.rend(); ++it) (void)::rmdir(it->c_str());
}

// The journal of a commit in progress, in the state directory
// (".commit.<pid>.<n>.json"): its writer (pid and start time) and command,
// which files it changes, whether each existed, the digest of what it puts
// in place, the modes it keeps and gives back, the folders it made, and the
// record of kept modes as it was. It is written once every original is kept
// aside and every new content staged, before the record of kept modes and
// the first target change, and goes once every target is in place, before
// the originals kept aside go: while it is there, a commit whose process is
// gone can be undone from the names it left beside its targets, for each
// file only while the file still holds what the commit put there.
constexpr std::string_view kJournalPrefix = ".commit.";
constexpr std::string_view kJournalSuffix = ".json";
constexpr std::size_t kJournalMaxBytes = std::size_t{4} << 20;

// Puts the record of kept modes at `record_path` back to `before` (absent:
// no record).
IoResult<void> put_back_modes_record(const std::string& record_path, const std::optional<std::string>& before) {
  if (!before) return remove_file_allow_missing(record_path);
  if (regular_file_holds(record_path, *before) == std::optional<bool>(true)) return {};
  AtomicWriteOptions options;
  options.mode = 0600;
  return write_file_atomic(record_path, *before, options);
}

// The state directory that holds the journals of commits that write the
// record of kept modes at `modes_record`; empty when there is none.
std::string journal_dir(const std::string& modes_record) {
  if (modes_record.empty()) return {};
  const std::string state = parent_path(modes_record);
  if (state.empty() || !create_directories(state, 0700)) return {};
  return state;
}

// Writes the journal numbered `counter` of `changes`, whose writes are
// `written` (in the same order) and which made `folders`, into `state`;
// `modes_before` gets the record of kept modes at `modes_record` as it is
// now. Nothing when it could not be written: the commit then goes on
// without one, as it can.
std::optional<std::string> write_commit_journal(const std::string& state, std::uint32_t counter,
                                                std::span<const PlannedFileChange> changes,
                                                std::span<const WrittenFile> written,
                                                std::span<const std::string> folders, const std::string& modes_record,
                                                std::optional<std::string>& modes_before) {
  modes_before.reset();
  if (state.empty()) return std::nullopt;
  json::Array listed;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    json::Object item = written_file_members(written[i]);
    item["path"] = json::Value(changes[i].path);
    item["existed"] = json::Value(changes[i].before.has_value());
    listed.push_back(json::Value(std::move(item)));
  }
  json::Array made;
  for (const std::string& folder : folders) made.push_back(json::Value(folder));
  json::Object journal;
  journal["schema"] = json::Value(2);
  journal["process"] = json::Value(process_identity_line(::getpid()));
  journal["command"] = json::Value(own_command());
  journal["changes"] = json::Value(std::move(listed));
  journal["folders"] = json::Value(std::move(made));
  journal["modes_record"] = json::Value(modes_record);
  if (auto before = read_file(modes_record, kJournalMaxBytes)) {
    journal["modes_before"] = json::Value(*before);
    modes_before = std::move(*before);
  } else {
    journal["modes_before"] = json::Value(nullptr);
  }
  const std::string path =
      join_path(state, fmt::format("{}{}.{}{}", kJournalPrefix, ::getpid(), counter, kJournalSuffix));
  AtomicWriteOptions options;
  options.mode = 0600;
  options.create_parent = false;
  // Its content is synced before its name is linked in; the name is durable
  // with the next sync on the file system, which the first rename of the
  // commit makes (it syncs its directory) before its change is durable.
  if (!create_file_exclusive_unsynced(path, json::write_compact(json::Value(std::move(journal))) + "\n", options)) {
    return std::nullopt;
  }
  return path;
}

// Removes the journal at the commit point or after an orderly end.
void end_commit_journal(std::optional<std::string>& journal) {
  if (journal) (void)::unlink(journal->c_str());
  journal.reset();
}

// What became of one change of a gone process's commit at its undo.
enum class ChangeFate : std::uint8_t {
  untouched,  // the file is as it was before the commit (never replaced, or put back already)
  undone,     // it held what the commit wrote and is back as it was
  left,       // it changed since the commit wrote it and is kept as it is
};

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Whether `path` holds what `written` says the commit put there: the bytes
// of its digest, or (a removal) nothing at all. Never, without a record of
// the write (a journal of an older writer).
bool holds_written(const std::string& path, const std::optional<WrittenFile>& written) {
  if (!written) return false;
  if (!written->digest) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
  }
  return file_sha256(path) == written->digest;
}

// Undoes the change to `path` of the gone process `pid` whose journal is
// numbered `journal_counter`: its staged file, not yet renamed, goes; while
// the file still holds what the commit wrote (`written`), the original it
// kept aside (the first it kept after its journal) is renamed back, or a
// file it created goes; a file changed since is kept as it is, and the
// original kept aside goes.
IoResult<ChangeFate> undo_change_of(pid_t pid, long journal_counter, const std::string& path, bool existed,
                                    const std::optional<WrittenFile>& written) {
  const std::string dir = parent_path(path);
  const std::string_view stem = stem_of(path);
  const std::string_view name = file_name(path);
  std::vector<std::pair<long, std::string>> kept;
  bool staged = false;
  {
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) {
      if (errno == ENOENT) return ChangeFate::untouched;
      return std::unexpected(IoError::from_errno(errno, "could not list " + dir));
    }
    while (const dirent* entry = ::readdir(d)) {
      long counter = 0;
      pid_t writer = 0;
      if (kept_original_writer(entry->d_name, stem, counter) == pid && counter > journal_counter) {
        kept.emplace_back(counter, entry->d_name);
      } else if (is_temporary_of(entry->d_name, name, writer) && writer == pid) {
        staged = true;
        (void)::unlinkat(::dirfd(d), entry->d_name, 0);
      }
    }
    ::closedir(d);
  }
  const auto beside = [&dir](const std::string& entry) { return dir.empty() ? entry : join_path(dir, entry); };
  if (!kept.empty()) {
    // This commit's own original is the first kept after its journal (a
    // later commit of the group that kept one of the same file was undone
    // first, which took its own).
    std::sort(kept.begin(), kept.end());
    const std::string own = beside(kept.front().second);
    // A staged file still there was never renamed over the target: whatever
    // the target holds now is not the commit's.
    if (staged || same_file(own, path)) {
      (void)::unlink(own.c_str());
      return ChangeFate::untouched;
    }
    if (holds_written(path, written)) {
      QM_TRY(rename_file(own, path));
      // A second name of the very file the target still is stays after the rename.
      (void)::unlink(own.c_str());
      return ChangeFate::undone;
    }
    // The older copy goes: it can hold an older credential, and the file's
    // own newer content is what stays.
    (void)::unlink(own.c_str());
    return ChangeFate::left;
  }
  if (existed || staged) return ChangeFate::untouched;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return ChangeFate::untouched;
  if (!holds_written(path, written)) return ChangeFate::left;
  QM_TRY(remove_file_allow_missing(path));
  return ChangeFate::undone;
}

}  // namespace

namespace {

// The pid and counter of a journal's name ".commit.<pid>.<n>.json"; a pid
// of 0 for any other name.
pid_t journal_name_parts(std::string_view name, long& counter) {
  counter = 0;
  if (!name.starts_with(kJournalPrefix) || !name.ends_with(kJournalSuffix)) return 0;
  std::string_view rest = name.substr(kJournalPrefix.size());
  rest.remove_suffix(kJournalSuffix.size());
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0) return 0;
  const auto number = [](std::string_view t, long& value) {
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    return !t.empty() && ec == std::errc() && end == t.data() + t.size() && value >= 0;
  };
  long pid = 0;
  if (!number(rest.substr(0, dot), pid) || !number(rest.substr(dot + 1), counter) || pid <= 0) return 0;
  return static_cast<pid_t>(pid);
}

}  // namespace

pid_t commit_journal_writer(std::string_view name) {
  long counter = 0;
  return journal_name_parts(name, counter);
}

CommitGroup::CommitGroup() {
  GroupState& state = group_state();
  const std::lock_guard lock(state.mutex);
  ++state.depth;
}

CommitGroup::~CommitGroup() {
  GroupState& state = group_state();
  const std::lock_guard lock(state.mutex);
  if (state.depth > 0 && --state.depth == 0) end_group(state);
}

void set_files_covered_by_snapshot(std::vector<std::string> paths, std::string written_log) {
  CoveredFiles& covered = covered_files();
  const std::lock_guard lock(covered.mutex);
  covered.paths = std::move(paths);
  covered.written_log = std::move(written_log);
  set_put_in_place_notice(covered.paths.empty() || covered.written_log.empty() ? nullptr : &note_covered_write);
  covered.record_path.clear();
  covered.record.reset();
  covered.record_at_start.reset();
  covered.record_changed = false;
}

void end_snapshot_cover(bool completed) {
  // First: the record's own write below must not be noted under the lock.
  set_put_in_place_notice(nullptr);
  CoveredFiles& covered = covered_files();
  const std::lock_guard lock(covered.mutex);
  // A record that cannot be written leaves the files private, as they were
  // before the record.
  // A mode given back and kept again within the change leaves the record
  // as it was: nothing to write.
  if (completed && covered.record_changed && covered.record && covered.record != covered.record_at_start) {
    (void)save_kept_file_modes(covered.record_path, *covered.record);
  }
  covered.paths.clear();
  covered.written_log.clear();
  covered.record_path.clear();
  covered.record.reset();
  covered.record_at_start.reset();
  covered.record_changed = false;
}

void end_commit_groups_for_exit() {
  GroupState& state = group_state();
  const std::lock_guard lock(state.mutex);
  state.depth = 0;
  end_group(state);
}

IoResult<InterruptedCommitUndo> undo_interrupted_commit(const std::string& journal_path) {
  InterruptedCommitUndo undo;
  long journal_counter = 0;
  const pid_t pid = journal_name_parts(file_name(journal_path), journal_counter);
  if (pid <= 0) return std::unexpected(IoError::with_message(EINVAL, "not a commit journal: " + journal_path));
  auto text = read_file(journal_path, kJournalMaxBytes);
  if (!text) {
    if (text.error().is_not_found()) return undo;
    return std::unexpected(std::move(text).error());
  }
  const auto parsed = json::parse(*text);
  const json::Value* changes = parsed && parsed->is_object() ? parsed->as_object().find("changes") : nullptr;
  if (changes == nullptr || !changes->is_array()) {
    // A journal cut short by a power loss was written before any target
    // was touched: there is nothing to undo.
    (void)::unlink(journal_path.c_str());
    return undo;
  }
  const json::Object& journal = parsed->as_object();
  if (const json::Value* command = journal.find("command"); command != nullptr && command->is_string()) {
    undo.command = std::string(command->as_string());
  }
  // A journal of an older writer says nothing of what it wrote: none of its
  // files can be shown to be the commit's, and none is overwritten.
  const json::Value* schema = journal.find("schema");
  const bool knows_writes = schema != nullptr && schema->to_i64().value_or(1) >= 2;
  const json::Array& items = changes->as_array();
  std::vector<std::string> reverted;
  for (std::size_t k = items.size(); k-- > 0;) {
    const json::Value& item = items[k];
    if (!item.is_object()) continue;
    const json::Value* path = item.as_object().find("path");
    const json::Value* existed = item.as_object().find("existed");
    if (path == nullptr || !path->is_string() || existed == nullptr || !existed->is_bool()) continue;
    const std::string target(path->as_string());
    const std::optional<WrittenFile> written = knows_writes ? written_file_from(item) : std::nullopt;
    QM_TRY_ASSIGN(const ChangeFate fate, undo_change_of(pid, journal_counter, target, existed->as_bool(), written));
    if (fate != ChangeFate::untouched) undo.changed = true;
    if (fate == ChangeFate::left) {
      if (std::find(undo.left.begin(), undo.left.end(), target) == undo.left.end()) undo.left.push_back(target);
    } else {
      reverted.push_back(target);
    }
  }
  // The record of kept modes: every file that is as it was before the
  // commit has its entry as it was; a file kept as another program left it
  // keeps the entry the commit gave it, which is true of it still.
  const json::Value* record = journal.find("modes_record");
  const json::Value* before = journal.find("modes_before");
  if (record != nullptr && record->is_string() && !record->as_string().empty() && before != nullptr) {
    const std::string record_path(record->as_string());
    std::optional<std::string> record_before;
    if (before->is_string()) record_before = std::string(before->as_string());
    if (!knows_writes) {
      QM_TRY(put_back_modes_record(record_path, record_before));
    } else {
      const KeptFileModeRecord was = record_before ? kept_file_modes_from_text(*record_before) : KeptFileModeRecord{};
      QM_TRY(restore_kept_file_modes_of(record_path, was, reverted));
    }
  }
  // The folders the commit made go again when it left nothing in them; one
  // that holds a file kept as another program left it stays, recorded as
  // made by client setup.
  if (const json::Value* folders = journal.find("folders"); folders != nullptr && folders->is_array()) {
    std::vector<std::string> made;
    for (const json::Value& folder : folders->as_array()) {
      if (folder.is_string() && !folder.as_string().empty()) made.emplace_back(folder.as_string());
    }
    for (auto it = made.rbegin(); it != made.rend(); ++it) (void)::rmdir(it->c_str());
    std::vector<std::string> staying;
    for (const std::string& folder : made) {
      struct stat st {};
      if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) staying.push_back(folder);
    }
    if (!staying.empty()) (void)record_created_folders(staying);
    (void)forget_removed_folders(created_folder_record_path());
  }
  if (::unlink(journal_path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(IoError::from_errno(errno, "could not remove " + journal_path));
  }
  return undo;
}

// A kept original whose writer is gone is the file as it was before a
// commit that went on after it (it can hold an older credential); the file
// itself is what that commit or a later one left.
void remove_commit_leftovers(const std::string& path) {
  (void)remove_stale_temporaries(path);
  const std::string_view stem = stem_of(path);
  const std::string dir = parent_path(path);
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(d)) {
    const pid_t pid = kept_original_writer(entry->d_name, stem);
    if (pid <= 0 || pid == self) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    // A process that exists (EPERM: someone else's) may still be committing.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    (void)::unlinkat(::dirfd(d), entry->d_name, 0);
  }
  ::closedir(d);
}

namespace {

IoResult<std::string> stage_with_mode(const std::string& path, std::string_view content, std::optional<mode_t> mode,
                                      std::vector<std::string>* created) {
  const std::string parent = parent_path(path);
  QM_TRY(create_directories_noting(parent.empty() ? "." : parent, created));
  AtomicWriteOptions options;
  if (mode) options.mode = *mode;
  options.create_parent = false;
  return write_temporary_beside(path, content, options);
}

}  // namespace

IoResult<std::string> stage_file_change(const std::string& path, std::string_view content, bool is_private,
                                        std::vector<std::string>* created) {
  const std::string parent = parent_path(path);
  QM_TRY(create_directories_noting(parent.empty() ? "." : parent, created));
  AtomicWriteOptions options;
  if (is_private) {
    options.mode = 0600;
  } else {
    // The replacement keeps the mode of the file it replaces.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) options.mode = st.st_mode & 07777;
  }
  options.create_parent = false;
  // The staged file is the writer's own temporary, synced; the apply step
  // renames it over the target, which syncs the directory once.
  return write_temporary_beside(path, content, options);
}

// A file whose holding cannot be told is read the usual way by the caller,
// which reports why.
std::optional<bool> regular_file_holds(const std::string& path, std::string_view expected) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Non-blocking in case another file took the name since the check.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<bool> same;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[65536];
    std::size_t offset = 0;
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        same = offset == expected.size();
        break;
      }
      const auto count = static_cast<std::size_t>(n);
      if (count > expected.size() - offset || std::memcmp(buf, expected.data() + offset, count) != 0) {
        same = false;
        break;
      }
      offset += count;
    }
  }
  ::close(fd);
  return same;
}

IoResult<void> remove_file_allow_missing(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(IoError::from_errno(errno, "could not remove " + path));
  }
  return {};
}

std::optional<IoError> rollback_file_changes(std::span<const PlannedFileChange> applied,
                                             std::span<const OriginalFileState> originals,
                                             const CommitFaultHook& hook) {
  std::optional<IoError> first;
  for (std::size_t k = applied.size(); k-- > 0;) {
    const PlannedFileChange& change = applied[k];
    const std::optional<std::string> kept = k < originals.size() ? originals[k].kept_path : std::nullopt;
    IoResult<void> undone;
    if (auto fault = injected(hook, CommitStep::rollback, change.path)) {
      undone = std::unexpected(std::move(*fault));
    } else if (kept) {
      undone = rename_file(*kept, change.path);
    } else if (!change.before && !change.link) {
      undone = remove_file_allow_missing(change.path);
    } else {
      undone = std::unexpected(IoError::with_message(EINVAL, "the original of " + change.path + " was not kept"));
    }
    if (!undone && kept) {
      // The user's original must survive under a name the error gives.
      const std::string where = keep_for_user(*kept, change.path);
      undone = std::unexpected(IoError::with_message(
          undone.error().code, fmt::format("could not put back {}; its original is kept as {}: {}", change.path, where,
                                           undone.error().to_string())));
    }
    if (!undone && !first) first = std::move(undone).error();
  }
  return first;
}

namespace {

// Texts from this size on are hashed on a thread of their own while the
// commit stages its files.
constexpr std::size_t kBackgroundDigestBytes = std::size_t{1} << 20;

// The SHA-256 of each change's new text (none for a removal), hashed on a
// thread beside the caller when the texts are large. The changes outlive it.
class DigestsOfAfter {
 public:
  explicit DigestsOfAfter(std::span<const PlannedFileChange> changes) : m_changes(changes), m_digests(changes.size()) {
    std::size_t bytes = 0;
    for (const PlannedFileChange& change : changes) bytes += change.after ? change.after->size() : 0;
    if (bytes < kBackgroundDigestBytes) return;
    try {
      m_thread = std::thread([this] { hash(); });
    } catch (const std::system_error&) {
      // Without a thread they are hashed when asked for.
    }
  }
  DigestsOfAfter(const DigestsOfAfter&) = delete;
  DigestsOfAfter& operator=(const DigestsOfAfter&) = delete;
  ~DigestsOfAfter() {
    if (m_thread.joinable()) m_thread.join();
  }

  // The digests, in the order of the changes.
  std::vector<std::optional<Sha256Digest>> take() {
    if (m_thread.joinable()) {
      m_thread.join();
    } else {
      hash();
    }
    return std::move(m_digests);
  }

 private:
  void hash() {
    for (std::size_t i = 0; i < m_changes.size(); ++i) {
      if (m_changes[i].after) m_digests[i] = sha256_digest(*m_changes[i].after);
    }
  }

  std::span<const PlannedFileChange> m_changes;
  std::vector<std::optional<Sha256Digest>> m_digests;
  std::thread m_thread;
};

// The modes a commit keeps and gives back, recorded in one write before its
// first rename: the record is part of what the commit changes.
struct ModeChanges {
  std::string path = kept_file_mode_record_path();
  // Read once, when a file first asks for its kept mode.
  std::optional<KeptFileModeRecord> record;
  std::vector<std::pair<std::string, mode_t>> kept;
  std::vector<std::string> forgotten;

  std::optional<mode_t> kept_mode(const std::string& file) {
    if (path.empty()) return std::nullopt;
    if (!record) record = held_record(path).value_or(load_kept_file_modes(path));
    return kept_mode_in(*record, file);
  }

  // What each change of `changes` writes, with `digests` of their texts.
  std::vector<WrittenFile> written_files(std::span<const PlannedFileChange> changes,
                                         std::vector<std::optional<Sha256Digest>> digests,
                                         std::span<const std::optional<std::string>> staged) const {
    std::vector<WrittenFile> out(changes.size());
    for (std::size_t i = 0; i < changes.size(); ++i) {
      out[i].path = changes[i].path;
      out[i].digest = i < digests.size() ? digests[i] : std::nullopt;
      if (i < staged.size() && staged[i]) out[i].staged = *staged[i];
      for (const auto& [file, mode] : kept) {
        if (file == changes[i].path) out[i].kept_mode = mode;
      }
      out[i].mode_given_back = std::find(forgotten.begin(), forgotten.end(), changes[i].path) != forgotten.end();
    }
    return out;
  }

  // The record as the covered commits before this one left it, when they did.
  static std::optional<KeptFileModeRecord> held_record(const std::string& record_path) {
    CoveredFiles& covered = covered_files();
    const std::lock_guard lock(covered.mutex);
    if (covered.record && covered.record_path == record_path) return covered.record;
    return std::nullopt;
  }
};

// Inside a covered change, the record's changes are held until it is done;
// the record held before them, to go back to after a failed commit.
std::optional<KeptFileModeRecord> hold_kept_mode_changes(ModeChanges& modes) {
  CoveredFiles& covered = covered_files();
  const std::lock_guard lock(covered.mutex);
  if (!covered.record || covered.record_path != modes.path) {
    covered.record_path = modes.path;
    covered.record = modes.record ? *modes.record : load_kept_file_modes(modes.path);
    covered.record_at_start = covered.record;
  }
  std::optional<KeptFileModeRecord> before = covered.record;
  if (apply_kept_file_mode_changes(*covered.record, modes.kept, modes.forgotten)) covered.record_changed = true;
  return before;
}

void restore_held_kept_modes(const std::string& record_path, KeptFileModeRecord before) {
  CoveredFiles& covered = covered_files();
  const std::lock_guard lock(covered.mutex);
  if (covered.record && covered.record_path == record_path) covered.record = std::move(before);
}

// Stages `change` (a write). A private write over a file of another mode
// keeps that mode; a write that leaves no credential of ours in a file a
// private write made 0600 gives it its kept mode back.
IoResult<std::string> stage_file_change_keeping_modes(const PlannedFileChange& change, ModeChanges& modes,
                                                      std::vector<std::string>* created) {
  struct stat st {};
  const bool exists = ::stat(change.path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  const mode_t mode = st.st_mode & 07777;
  if (change.is_private) {
    if (exists && mode != 0600) modes.kept.emplace_back(change.path, mode);
    return stage_file_change(change.path, *change.after, true, created);
  }
  if (exists && mode == 0600) {
    if (const auto kept = modes.kept_mode(change.path); kept && !may_hold_a_credential(*change.after)) {
      modes.forgotten.push_back(change.path);
      return stage_with_mode(change.path, *change.after, *kept, created);
    }
  }
  return stage_file_change(change.path, *change.after, false, created);
}

ClientConfigResult<void> commit_changes(std::span<const PlannedFileChange> changes, const CommitFaultHook& hook,
                                        std::vector<std::optional<FileIdentity>>* written) {
  if (written != nullptr) written->assign(changes.size(), std::nullopt);
  if (changes.empty()) return {};
  QM_TRY(verify(changes));
  for (const PlannedFileChange& change : changes) remove_commit_leftovers(change.path);

  // Every original is kept aside and every new content staged before any
  // target is touched; then the journal says what is about to be put in
  // place, so that a commit whose process dies at any point is undone by the
  // next command, where its files still hold what it wrote.
  std::vector<OriginalFileState> originals(changes.size());
  std::vector<std::optional<std::string>> staged(changes.size());
  std::vector<std::string> created_folders;
  ModeChanges modes;
  std::optional<std::string> modes_before;
  // Inside an armed snapshot of the whole change, its journal covers these
  // files: a kill has the next command restore them all.
  std::optional<std::string> journal;
  std::string written_log;
  const bool covered = covered_by_snapshot(changes, modes.path, written_log);
  // The journal's number comes before those of the originals kept aside:
  // its undo takes the first original kept after it.
  const std::string journal_state = covered ? std::string() : journal_dir(modes.path);
  const std::uint32_t journal_counter = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
  // The texts are hashed while the files are staged: a long-used tool file
  // of megabytes takes milliseconds, which its write and sync hide.
  DigestsOfAfter digests(changes);
  std::optional<KeptFileModeRecord> held_before;
  struct JournalEnd {
    std::optional<std::string>& journal;
    ~JournalEnd() { end_commit_journal(journal); }
  } const journal_end{journal};
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const PlannedFileChange& change = changes[i];
    IoResult<void> ready;
    if (auto fault = injected(hook, CommitStep::stage, change.path)) {
      ready = std::unexpected(std::move(*fault));
    } else if (auto kept = keep_original(change); !kept) {
      ready = std::unexpected(std::move(kept).error());
    } else {
      originals[i] = std::move(*kept);
      if (change.after) {
        auto temp = stage_file_change_keeping_modes(change, modes, &created_folders);
        if (temp) {
          // The staged file is the one the rename puts in place, with its
          // inode, size and modification time.
          if (written != nullptr) (*written)[i] = file_identity_at(*temp);
          staged[i] = std::move(*temp);
        } else {
          ready = std::unexpected(std::move(temp).error());
        }
      } else if (!change.link && modes.kept_mode(change.path)) {
        // A file that goes takes its kept mode with it.
        modes.forgotten.push_back(change.path);
      }
    }
    if (!ready) {
      discard(staged, originals);
      remove_created_folders(created_folders);
      return std::unexpected(ClientConfigError::from_io(std::move(ready).error()));
    }
  }

  const std::vector<WrittenFile> writes = modes.written_files(changes, digests.take(), staged);
  if (covered) {
    // The snapshot's journal learns what each file is about to hold; without
    // that a recovery could not tell the commit's files from another
    // program's, so nothing is put in place.
    if (auto noted = append_change_writes(written_log, writes, created_folders); !noted) {
      discard(staged, originals);
      remove_created_folders(created_folders);
      return std::unexpected(ClientConfigError::from_io(std::move(noted).error()));
    }
  } else {
    journal = write_commit_journal(journal_state, journal_counter, changes, writes, created_folders, modes.path,
                                   modes_before);
  }

  // The record of kept modes changes with the files, in one write: a kill
  // from here on leaves the journal, whose undo puts the record back too. A
  // record that cannot be written leaves the files private, as they were
  // before the record.
  if (covered && (!modes.kept.empty() || !modes.forgotten.empty())) {
    held_before = hold_kept_mode_changes(modes);
  } else if (!modes.kept.empty() || !modes.forgotten.empty()) {
    if (!journal) {
      if (auto before = read_file(modes.path, kJournalMaxBytes)) modes_before = std::move(*before);
    }
    (void)change_kept_file_modes(modes.path, modes.kept, modes.forgotten);
  }
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const PlannedFileChange& change = changes[i];
    IoResult<void> applied;
    if (auto fault = injected(hook, CommitStep::apply, change.path)) {
      unlink_quietly(staged[i]);
      applied = std::unexpected(std::move(*fault));
    } else {
      applied = apply_change(change, staged[i], originals[i]);
    }
    if (!applied) {
      if (written != nullptr) written->assign(changes.size(), std::nullopt);
      discard(std::span(staged).subspan(i), std::span(originals).subspan(i));
      // An original that cannot be put back stays under its kept name, which
      // the rollback error gives.
      auto rollback = rollback_file_changes(changes.first(i), std::span(originals).first(i), hook);
      remove_created_folders(created_folders);
      // The record of kept modes goes back with the files.
      if (held_before) {
        restore_held_kept_modes(modes.path, std::move(*held_before));
      } else if (!modes.kept.empty() || !modes.forgotten.empty()) {
        (void)put_back_modes_record(modes.path, modes_before);
      }
      return std::unexpected(ClientConfigError::apply(std::move(applied).error(), std::move(rollback)));
    }
  }

  // The commit point: every target is in place. The journal goes before
  // the originals it would put back; inside a group both wait for its end.
  bool grouped = false;
  {
    GroupState& group = group_state();
    const std::lock_guard lock(group.mutex);
    if (group.depth > 0) {
      grouped = true;
      if (journal) group.journals.push_back(*std::exchange(journal, std::nullopt));
      for (OriginalFileState& original : originals) {
        if (original.kept_path) group.kept.push_back(*std::exchange(original.kept_path, std::nullopt));
      }
    }
  }
  if (!grouped) end_commit_journal(journal);
  // The originals kept aside go, and the removals are made durable (the
  // renames synced their directories already).
  std::vector<std::string> synced;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const bool removed = !changes[i].after;
    if (originals[i].kept_path) {
      // The last name of a large original goes on the worker: freeing its
      // blocks need not hold up what the caller does next.
      if (changes[i].before && changes[i].before->size() >= kBackgroundRemovalSize) {
        unlink_in_background(*originals[i].kept_path);
      } else {
        (void)::unlink(originals[i].kept_path->c_str());
      }
    }
    if (!removed) continue;
    std::string parent = parent_path(changes[i].path);
    if (parent.empty()) parent = ".";
    bool seen = false;
    for (const auto& dir : synced) seen = seen || same_path_lexically(dir, parent);
    if (seen) continue;
    (void)sync_directory(parent);
    synced.push_back(std::move(parent));
  }
  // The commit stands even when the record cannot be written: the folders
  // then stay as folders of unknown origin, as they did before the record.
  if (!created_folders.empty()) (void)record_created_folders(created_folders);
  return {};
}

}  // namespace

ClientConfigResult<void> commit_with_fault_hook(std::span<const PlannedFileChange> changes,
                                                const CommitFaultHook& hook) {
  return commit_changes(changes, hook, nullptr);
}

ClientConfigResult<void> commit_planned_file_changes(std::span<const PlannedFileChange> changes) {
  return commit_with_fault_hook(changes, {});
}

ClientConfigResult<void> commit_planned_file_changes(std::span<const PlannedFileChange> changes,
                                                     std::vector<std::optional<FileIdentity>>& written) {
  return commit_changes(changes, {}, &written);
}

ClientConfigResult<void> commit_client_surface_changes(std::span<const PlannedFileChange> changes,
                                                       std::optional<std::string_view> fail_path) {
  if (!fail_path) return commit_with_fault_hook(changes, {});
  const std::string fail(*fail_path);
  return commit_with_fault_hook(changes, [fail](CommitStep step, const std::string& path) -> std::optional<IoError> {
    if (step == CommitStep::apply && same_path_lexically(path, fail)) {
      return IoError::with_message(EIO, "injected client surface failure");
    }
    return std::nullopt;
  });
}

}  // namespace qm

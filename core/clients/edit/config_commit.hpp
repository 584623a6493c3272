// Commit of a configuration plan as one transaction over whole files: refuse
// a plan whose files changed since planning, keep every original aside under
// a second name and stage every new content beside its target, then replace
// or remove the targets in order, and on a failure put back the targets
// already changed by renaming their originals back, so that a rollback never
// needs to write a byte (it works on a full disk).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/fs/file_text_reuse.hpp"
#include "core/clients/edit/config_plan.hpp"

namespace qm {

// Where a target's original is kept until the commit ends.
struct OriginalFileState {
  // A second name of the original file (or link) beside it,
  // ".<name>.qm.keep.<pid>.<n>", which the atomic writer's sweep takes only
  // once this process is gone; absent when the
  // file did not exist, or (for a removal on a file system without hard
  // links) until the removal moves it there.
  std::optional<std::string> kept_path;
};

// The steps of a commit at which a test can inject a failure.
enum class CommitStep : std::uint8_t { stage, apply, rollback };

// Asked before each step with the change's path; an error makes that step
// fail with it. Used by tests only.
using CommitFaultHook = std::function<std::optional<IoError>(CommitStep step, const std::string& path)>;

// Removes what killed commits of `path` left beside it: staged contents
// (the atomic writer's temporaries) and kept originals whose writer process
// is gone. Never touches `path` itself or an original that a failed rollback
// kept for the user. Errors are ignored.
void remove_commit_leftovers(const std::string& path);

// The writer's pid of the name of a commit journal in the state directory
// (".commit.<pid>.<n>.json"); 0 for any other name.
[[nodiscard]] pid_t commit_journal_writer(std::string_view name);

// What the undo of a gone process's commit did.
struct InterruptedCommitUndo {
  // The command whose commit it was ("quillmesh setup apply"), as its
  // journal names it; empty when it names none.
  std::string command;
  // The commit had put a file in place (now put back, or left).
  bool changed = false;
  // The files it had written that another program changed since: kept as
  // they are.
  std::vector<std::string> left;
};

// Undoes the commit whose process is gone and whose journal is at
// `journal_path`: staged files go; every file that still holds what the
// commit wrote gets back the original it kept aside (or goes, when the
// commit created it), and its entry in the record of kept modes is as it
// was; a file changed since is left as it is, with the entry the commit
// gave it, and named in the answer; the folders it made go when empty and
// are recorded when a left file keeps them; then the journal goes, last, so
// that an undo cut short is done again by the next command. An error when a
// file could not be put back (the journal then stays, for another try).
[[nodiscard]] IoResult<InterruptedCommitUndo> undo_interrupted_commit(const std::string& journal_path);

// While a group lives, the commits of this process are one transaction:
// each keeps its journal and the originals it kept aside past its own commit
// point, until the group ends, so that a kill anywhere inside the group has
// every commit of it undone by the next command. Groups nest; the outermost
// one's end is the commit point. For a command that writes several tools'
// files one commit after another.
class CommitGroup {
 public:
  CommitGroup();
  ~CommitGroup();
  CommitGroup(const CommitGroup&) = delete;
  CommitGroup& operator=(const CommitGroup&) = delete;
};

// The files an armed snapshot of a whole change covers (its journal puts
// them back after a kill); empty when none is armed. A commit whose files
// and record of kept modes are all covered writes no journal of its own: it
// appends what it is about to put in place to `written_log`, the snapshot's
// journal of written files, as does every atomic write of a covered file
// while the cover lasts. Set by the change's recovery when it arms and
// cleared when it disarms.
void set_files_covered_by_snapshot(std::vector<std::string> paths, std::string written_log);

// The armed snapshot's change ended: `completed`, the record of kept modes
// as its commits left it is written now, in one write, before the snapshot's
// journal goes; else (the snapshot was put back, the record with it) those
// changes are dropped.
void end_snapshot_cover(bool completed);

// Ends every group of this process now, keeping what its commits did: for
// the signal guard, which ends the process with what the command wrote in
// place.
void end_commit_groups_for_exit();

// Writes `changes` to disk as one transaction. First it removes what killed
// commits of the same files left beside them (staged contents and kept
// originals whose writer process is gone). The folders it has to make for
// new files are recorded as client setup's (`record_created_folders`) once
// the commit is done, and removed again when it fails. Errors: `Io` (a file could not
// be read while verifying, or keeping an original aside or staging failed;
// no target was touched), `StalePlan` (a file changed since planning),
// `Apply` (a replacement or removal failed; the targets already changed were
// put back, and the first rollback error is attached).
[[nodiscard]] ClientConfigResult<void> commit_planned_file_changes(std::span<const PlannedFileChange> changes);

// As `commit_planned_file_changes`; `written` gets one entry per change: the
// identity of the file the change put in place (taken from the staged file
// before its rename), absent for a removal. A later reader can tell from it
// that the file still holds the committed text without reading it.
[[nodiscard]] ClientConfigResult<void> commit_planned_file_changes(std::span<const PlannedFileChange> changes,
                                                                   std::vector<std::optional<FileIdentity>>& written);

// As `commit_planned_file_changes`; when `fail_path` names a change's path,
// that change fails with "injected client surface failure" as it is applied.
[[nodiscard]] ClientConfigResult<void> commit_client_surface_changes(std::span<const PlannedFileChange> changes,
                                                                     std::optional<std::string_view> fail_path);

// As `commit_planned_file_changes`, asking `hook` before every stage, apply
// and rollback step.
[[nodiscard]] ClientConfigResult<void> commit_with_fault_hook(std::span<const PlannedFileChange> changes,
                                                              const CommitFaultHook& hook);

// Writes `content` with the atomic writer into a new temporary file beside
// `path` (".<name>.qm.tmp.<pid>.<n>"), synced, with mode 0600 when
// `is_private`, else with the permission bits of the file at `path` when it
// exists. Creates the parent directories; with `created`, the folders it made
// itself are appended to it, outermost first. Returns the temporary file's
// path.
[[nodiscard]] IoResult<std::string> stage_file_change(const std::string& path, std::string_view content,
                                                      bool is_private, std::vector<std::string>* created = nullptr);

// Whether the regular file at `path` holds exactly `expected`, compared as
// it is read (no copy of a large file); absent when that cannot be told (the
// file is missing or not a regular file, or a read failed).
[[nodiscard]] std::optional<bool> regular_file_holds(const std::string& path, std::string_view expected);

// Removes the file or link at `path`; an absent file counts as removed.
[[nodiscard]] IoResult<void> remove_file_allow_missing(const std::string& path);

// Puts back `applied` (a prefix of a plan) from the last to the first: created
// files are removed, others are renamed back from the original kept aside in
// `originals` (same order), so that they return with their bytes, mode and
// owner, and a removed link as the same link. Writes no byte. Returns the
// first error met; later undos still run, and an original that could not be
// put back moves to ".<name>.qm.original.<pid>.<n>", a name no sweep takes
// (or stays under its kept name when it cannot move); the error names it.
[[nodiscard]] std::optional<IoError> rollback_file_changes(std::span<const PlannedFileChange> applied,
                                                           std::span<const OriginalFileState> originals,
                                                           const CommitFaultHook& hook = {});

}  // namespace qm

// The snapshot an environment change takes of every file it may rewrite (the
// connection manifest and pointer, the environment profiles, the coding
// tools' configuration and guidance files) and the restore that puts all of
// them back. Snapshots live in `<state>/.tx.<pid>.<n>`; those of processes
// that are gone are swept, those marked PRESERVED are kept for a person.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/environment_switch/switch_state.hpp"
#include "core/state/environment_snapshot.hpp"
#include "core/tray_install/process.hpp"

namespace qm {

// The sixteen standard file surfaces for `state_dir`, in capture order.
[[nodiscard]] std::vector<std::string> standard_surface_paths(const std::string& state_dir);

// The legacy profile name for the connection manifest URL `url`: "production"
// for the production MCP URL or an empty URL, "staging" for the staging one,
// else "legacy".
[[nodiscard]] std::string legacy_profile_name(std::string_view url);

// Removes every `.tx.<pid>...` directory of `state_dir` whose process no
// longer exists and that holds no PRESERVED file; errors are ignored.
void sweep_stale_snapshots(const std::string& state_dir);

// Removes this process's own `.tx.<pid>...` directories of the state
// directory that hold no PRESERVED file: what a signal leaves when it ends
// the process while no change is armed (a snapshot half made, say), which
// nothing will restore from.
void remove_own_unarmed_snapshots();

// The session hooks files of the tools that take hooks (Claude Code's
// `settings.json`, Codex's `hooks.json`), which the hook repair of a switch
// may write.
[[nodiscard]] std::vector<std::string> agent_hook_surface_paths();

// Copies every surface a change may touch: the standard files, the
// `extra_files` (owned files too, captured right after them), the current
// environment's profile, the `target_profile`'s profile, the attachment
// record of `attachment`, when named, and last the record of the folders
// client setup made. The error text on failure; no snapshot
// directory is left behind then.
[[nodiscard]] std::expected<EnvironmentSurfaceSnapshot, std::string> snapshot_environment_surfaces(
    const std::optional<std::string>& target_profile, const std::optional<std::string>& attachment,
    const std::vector<std::string>& extra_files = {});

// Removes what killed writers left beside the surfaces (staged files and the
// originals that configuration commits kept aside, whose writer process is
// gone): in the folder of every standard file, of every coding tool's files
// and of `extra_files`, the state directory and the current and
// `target_profile`'s profiles. Every snapshot runs it first. Errors are
// ignored.
void remove_surface_leftovers(const std::optional<std::string>& target_profile,
                              const std::vector<std::string>& extra_files = {});

// Puts every surface of `snapshot` back, removes directories the change
// created, restarts the tray with `tray` when given, and removes the snapshot.
// Nothing on success; the snapshot directory's path when the restore failed
// and the snapshot was kept with a PRESERVED marker.
[[nodiscard]] std::optional<std::string> restore_surface_snapshot(const EnvironmentSurfaceSnapshot& snapshot,
                                                                  const std::optional<TrayProcessTarget>& tray);

// Removes the snapshot's directory after a completed change; errors are ignored.
void discard_surface_snapshot(const EnvironmentSurfaceSnapshot& snapshot);

// The name of the journal in a snapshot directory: what the snapshot holds
// and, for an environment switch, the switch it belongs to.
inline constexpr std::string_view kSnapshotJournalName = "JOURNAL";

// Writes (and syncs) the journal of `snapshot` into its directory, once the
// change is armed and before it writes: while it is there, the snapshot of a
// process that is gone is put back by the next command
// (`recover_dead_snapshot`). False when it could not be written.
bool write_snapshot_journal(const EnvironmentSurfaceSnapshot& snapshot,
                            const std::optional<SwitchStateHandle>& switch_state);

// Removes the journal of `snapshot`: the change it guards is complete (or
// put back), and nothing may restore it any more.
void remove_snapshot_journal(const EnvironmentSurfaceSnapshot& snapshot);

// The name of the journal of written files in a snapshot directory: the
// digest of every file the armed change is about to put in place, appended
// before it does (`set_files_covered_by_snapshot`).
inline constexpr std::string_view kSnapshotWrittenName = "WRITTEN";

// The name of the file in a snapshot directory that says which process took
// it: "process <pid> started <ticks>".
inline constexpr std::string_view kSnapshotProcessName = "PROCESS";

// What the recovery of a gone process's snapshot did.
struct DeadSnapshotRecovery {
  // The command that took it ("quillmesh env use"), as its journal names it.
  std::string command;
  // Some surface no longer held what it held when the snapshot was taken
  // (and is now put back, or left).
  bool changed = false;
  // The coding tools' files that the change wrote and another program
  // changed since: kept as they are.
  std::vector<std::string> left;
  // Why not every surface could be put back; the directory is then kept,
  // PRESERVED, with its journal, for another try.
  std::optional<std::string> refusal;
};

// Undoes the change of the snapshot directory `dir`, whose process is gone,
// surface by surface: one that still holds what it held is left alone;
// Quillmesh's records in the state directory and the profile directories
// are put back; a coding tool's file is put back only while it holds what
// the change wrote (by its journal of written files), and one that another
// program changed since is kept as it is, with its entry in the record of
// kept modes as the change made it. The folders the change made go once
// empty (one that a kept file holds is recorded); the switch's record is
// finished as rolled back; then the journal goes, and the directory. A
// directory without a journal (the change never armed, or completed) is
// removed, unless it is PRESERVED. Cut short, it is done again by the next
// command from where it ended.
[[nodiscard]] DeadSnapshotRecovery recover_dead_snapshot(const std::string& dir);

}  // namespace qm

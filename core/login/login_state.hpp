// The transaction around a sign-in: the snapshot of every surface a login may
// change for the target environment, what the run creates beside those
// surfaces, and the rollback that puts everything back.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/environment_switch/switch_recovery.hpp"
#include "core/state/environment_snapshot.hpp"

namespace qm {

// The environment profile a login to `mcp_url` touches: "production" for the
// production MCP URL, "staging" for the staging one (exact comparison), else
// the custom server's own profile (`custom_environment_name`).
[[nodiscard]] std::string login_profile_for_url(std::string_view mcp_url);

// The state directory's records: the names of its top-level regular files
// ending in ".json", other than the retained revocation markers and the
// record of the bearers Quillmesh issued (which a rollback must never take
// away: a tool's file kept as another program changed it may hold one of
// them) and hidden files.
[[nodiscard]] std::vector<std::string> state_record_names(const std::string& state_dir);

// Copies every surface a login to `mcp_url` may change (pointer, manifests,
// the session, the coding tools' files, the profile of the URL's kind), the
// `extra_files` the run plans to write (the tools' skill, picker and hook
// files) and every record of the state directory. Any failure gives "could
// not snapshot login state".
[[nodiscard]] std::expected<EnvironmentSurfaceSnapshot, std::string> snapshot_login_state(
    std::string_view mcp_url, const std::vector<std::string>& extra_files = {});

// What a rollback takes away besides the snapshot's surfaces: the files that
// did not exist when the snapshot was taken, the records the state directory
// gains meanwhile, and the folders that were missing for the planned files.
struct LoginCreations {
  std::string state_dir;
  std::vector<std::string> new_files;
  std::vector<std::string> records_before;
  std::vector<std::string> missing_dirs;  // deepest first
};

// Notes, right after `snapshot` was taken, what a rollback has to remove for
// a run that writes `files`.
[[nodiscard]] LoginCreations note_login_creations(const EnvironmentSurfaceSnapshot& snapshot,
                                                  const std::vector<std::string>& files);

// Removes the new files and records of `creations`, then each missing folder
// that is empty. Safe to call more than once; errors are ignored.
void remove_login_creations(const LoginCreations& creations);

// Rolls the armed login back after the failure `message`: takes the recovery
// of `handle`, which restores the snapshot. Returns `message`, with the line
// "error: login rollback failed; recovery snapshot preserved at {path}"
// appended when the restore failed and kept the snapshot.
[[nodiscard]] std::string restore_login_state(std::string message, SwitchRecoveryHandle handle);

}  // namespace qm

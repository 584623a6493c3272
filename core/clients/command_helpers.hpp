// Small routines that single command families share: directory scans with
// name rules, filters over service replies and ledgers, the search for
// running tray processes, the first error line of a child's output, and the
// JSON rows of `skills list` and `setup apply`. The "next_" functions are
// step functions over a cursor, so a caller can stop early or take all.
#pragma once

#include <dirent.h>

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/clients/client_setup_state.hpp"

namespace qm {

// Entries of one directory, read one at a time; "." and ".." are skipped.
class DirectoryListing {
 public:
  explicit DirectoryListing(std::string dir);
  DirectoryListing(const DirectoryListing&) = delete;
  DirectoryListing& operator=(const DirectoryListing&) = delete;
  ~DirectoryListing();
  // False when the directory could not be opened.
  [[nodiscard]] bool is_open() const { return m_dir != nullptr; }
  [[nodiscard]] const std::string& dir() const { return m_path; }
  // The next entry's name, or nothing at the end (or on a read error).
  [[nodiscard]] std::optional<std::string> next_name();

 private:
  std::string m_path;
  DIR* m_dir = nullptr;
};

// A retained grant-family revocation marker.
struct PendingRevocationEntry {
  std::string family_id;
  std::string path;
  friend bool operator==(const PendingRevocationEntry&, const PendingRevocationEntry&) = default;
};

// The entry for `family_id` and the marker `name` listed in `dir`.
[[nodiscard]] PendingRevocationEntry make_pending_revocation_entry(std::string_view family_id, std::string_view dir,
                                                                   std::string_view name);

// One workspace of a service reply.
struct WorkspaceEntry {
  std::string id;
  std::string slug;
  std::string name;
  friend bool operator==(const WorkspaceEntry&, const WorkspaceEntry&) = default;
};

// A planned action of a setup plan.
struct SetupPlanAction {
  std::string path;
  std::string description;
  std::string action;
  std::string scope;
  std::optional<std::string> tool;
  friend bool operator==(const SetupPlanAction&, const SetupPlanAction&) = default;
};

// Whether any object anywhere in `value` has the key "linear" or "github".
[[nodiscard]] bool config_mentions_linear_or_github(const json::Value& value);

// Appends every directory below `dir` (not entering links), each after the
// ones beneath it, and `dir` itself last, even when it cannot be listed.
void collect_directories_bottom_up(const std::string& dir, std::vector<std::string>& out);

// The next "<stem>.codex.provenance" name's stem in `listing`.
[[nodiscard]] std::optional<std::string> next_codex_provenance_stem(DirectoryListing& listing);

// The next regular file "pending-revoke-<family id>.json" in `listing`.
[[nodiscard]] std::optional<PendingRevocationEntry> next_pending_revocation_file(DirectoryListing& listing);

// The next valid workspace entry of `values` from `cursor` on.
[[nodiscard]] std::optional<WorkspaceEntry> collect_workspace_entries(std::span<const json::Value> values,
                                                                      std::size_t& cursor);

// The room id of the next room-session binding from `cursor` on whose
// runtime label is `runtime_label` and one of whose session ids (created,
// joined, last interaction) is `session_id`.
template <typename Binding>
[[nodiscard]] std::optional<std::string> next_bound_room_id(std::span<const Binding> bindings,
                                                            std::string_view runtime_label, std::string_view session_id,
                                                            std::size_t& cursor) {
  while (cursor < bindings.size()) {
    const Binding& b = bindings[cursor++];
    if (b.runtime_label != runtime_label) continue;
    if (b.created_session_id == session_id || b.joined_session_id == session_id ||
        b.last_interaction_session_id == session_id) {
      return b.room_id;
    }
  }
  return std::nullopt;
}

// The next process id of `search_output` (ids separated by white space, from
// `cursor` on) whose command is `expected_executable`: exactly on "linux"
// (read from /proc), else exactly or followed by a space (from ps).
[[nodiscard]] std::optional<std::string> next_tray_pid(std::string_view search_output, std::size_t& cursor,
                                                       std::string_view os_name, std::string_view expected_executable);

// The next object of `folders` from `cursor` on whose name folds to `key`.
[[nodiscard]] const json::Value* find_folder_by_name(std::span<const json::Value> folders, std::string_view key,
                                                     std::size_t& cursor);

// The first "error: ..." piece of a line of `text`, trimmed; nothing when no line has one.
[[nodiscard]] std::optional<std::string> first_error_line(std::string_view text);

// Each value as compact JSON text, in order.
[[nodiscard]] std::vector<std::string> skills_to_json_values(std::span<const json::Value> values);

// One {"tool", "state", "changed", "credential"?} object per client, in
// order; `inspect` gives each client's surface report.
[[nodiscard]] json::Array setup_tool_results_json(std::span<const std::string> clients,
                                                  const std::function<ClientSurfaceReport(const std::string&)>& inspect,
                                                  std::string_view server_origin,
                                                  std::span<const std::string> changed_tools,
                                                  const std::map<std::string, std::string>& credential_states);

// One {"action", "scope", "tool", "path", "description"} object per action.
[[nodiscard]] json::Array setup_actions_json(std::span<const SetupPlanAction> actions);

// The next action from `cursor` on whose scope is "migration".
[[nodiscard]] std::optional<SetupPlanAction> next_migration_action(std::span<const SetupPlanAction> actions,
                                                                   std::size_t& cursor);

}  // namespace qm

// Environment profiles and workspace state: the names and paths of the
// environment profile directories, the active-environment pointer, the
// attachment records and the per-workspace state directories under the state
// directory, and which workspace the active environment is bound to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The workspace of the connection manifest: the selector recorded there
// (empty when absent) and the workspace id (empty when none is known).
struct WorkspaceIdentity {
  std::string workspace;
  std::string workspace_id;
  friend bool operator==(const WorkspaceIdentity&, const WorkspaceIdentity&) = default;
};

// 1 to 64 bytes of ASCII letters, digits, "-", "." and "_", starting with a
// letter or digit ("." and ".." are refused by that too).
[[nodiscard]] bool is_valid_environment_name(std::string_view name);

// 1 to 64 bytes of ASCII letters, digits, "-" and "_", starting with a letter or digit.
[[nodiscard]] bool is_valid_attachment_name(std::string_view name);

// 1 to 128 bytes of ASCII letters, digits, "-", "." and "_".
[[nodiscard]] bool is_valid_workspace_part(std::string_view value);

// `state_dir`/envs/`name`, when `name` is a valid environment name.
[[nodiscard]] std::optional<std::string> environment_profile_dir(std::string_view state_dir, std::string_view name);

// The profile directory's manifest.json, when `name` is valid.
[[nodiscard]] std::optional<std::string> environment_manifest_path(std::string_view state_dir, std::string_view name);

// The profile directory's oauth.json, when `name` is valid.
[[nodiscard]] std::optional<std::string> environment_oauth_path(std::string_view state_dir, std::string_view name);

// The server environment `name` was signed in to, when its manifest cannot
// say: the `url` of its session file, else the connection manifest's when
// that names `name` as its environment; empty when neither does.
[[nodiscard]] std::string environment_session_url(std::string_view state_dir, std::string_view name);

// The server to sign in to for environment `name` as a command line shows
// it: `environment_session_url` when it can be pasted into a shell as it
// stands, else the placeholder "https://<host>/mcp".
[[nodiscard]] std::string environment_login_server(std::string_view state_dir, std::string_view name);

// `state_dir`/attachments/`name`.json, when `name` is a valid attachment name.
[[nodiscard]] std::optional<std::string> attachment_record_path(std::string_view state_dir, std::string_view name);

// The environment named by the first line of `state_dir`/active, trimmed,
// when it is a valid environment name.
[[nodiscard]] std::optional<std::string> read_active_environment_raw(std::string_view state_dir);

// `base`/workspaces/`environment`--`workspace` (the workspace part replaced by
// "default" when it breaks the rule), or `base` itself without a valid environment.
[[nodiscard]] std::string workspace_state_dir(std::string_view base, const std::optional<std::string>& environment,
                                              std::string_view workspace);

// The per-workspace state directory of the active environment and the
// connection manifest's workspace.
[[nodiscard]] std::string active_workspace_state_dir(std::string_view state_dir);

// The string member `key` of `dir`/manifest.json; empty in every other case.
[[nodiscard]] std::string read_manifest_text_field(std::string_view dir, std::string_view key);

// The workspace of the connection manifest in `state_dir`, with its id from
// the manifest, the selector when it is a UUID, or the workspace identity file.
[[nodiscard]] WorkspaceIdentity resolve_workspace_id(std::string_view state_dir);

}  // namespace qm

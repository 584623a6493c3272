// The named environments: the built-in production and staging MCP URLs, the
// user's registry `environments.json` of custom environments, the active
// pointer `active`, the workspace selection of the connection manifest, and
// the small helpers that every environment command shares.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state/origin.hpp"

namespace qm {

// One custom environment of the registry: its name and MCP URL.
struct RegistryEntry {
  std::string name;
  std::string mcp_url;
  friend bool operator==(const RegistryEntry&, const RegistryEntry&) = default;
};

// The registry file is malformed: its path, and what is wrong in it ("it is
// not valid JSON (line 1, column 24: …)", "environment 'team' has no mcpUrl
// text"); empty for a name that is not an environment's.
struct MalformedRegistry {
  std::string path;
  std::string problem;
  // "<path>: <problem>; fix or remove it (the environments signed in to
  // keep their own settings)" as one sentence for a report.
  [[nodiscard]] std::string describe() const;
};

// What `read_workspace_selection` reads: the connection manifest's `workspace`
// (empty when missing) and the active environment (lenient reader).
struct WorkspaceSelection {
  std::string workspace;
  std::optional<std::string> active_environment;
  friend bool operator==(const WorkspaceSelection&, const WorkspaceSelection&) = default;
};

// The production and staging URLs as the login stores take them: the variable
// when set and valid UTF-8 (even empty), else the built-in URL.
[[nodiscard]] std::string production_mcp_url_as_set();
[[nodiscard]] std::string staging_mcp_url_as_set();

// The URL rule of the registry and the profile lookup: no `"` or `\`, no
// control byte, space or DEL, and "https://" or "http://" followed by at least
// one byte.
[[nodiscard]] bool is_plain_http_url(std::string_view url);

// The MCP URL of environment `name` for credential and status code: a
// built-in's variable as set (even empty), else a registry entry's `mcpUrl`
// (or `url` when it has no `mcpUrl`) unchecked, else the `url` of
// `fallback_manifest`. Never fails; may be empty.
[[nodiscard]] std::string environment_mcp_url(std::string_view name, const std::string& fallback_manifest);

// The strict reader of `environments.json`: every entry in file order, an
// empty list when there is no such file, or `MalformedRegistry` when it
// cannot be read, is not UTF-8 or anything in it breaks the rules.
[[nodiscard]] std::expected<std::vector<RegistryEntry>, MalformedRegistry> read_environment_registry();

// The MCP URL of a named environment as the environment commands see it:
// built-in, registry entry, or a plain URL in the profile manifest; absent for
// an unknown environment; `MalformedRegistry` for an invalid name or registry.
[[nodiscard]] std::expected<std::optional<std::string>, MalformedRegistry> profile_manifest_mcp_url(
    std::string_view name);

// The path of `environments.json` in the state directory.
[[nodiscard]] std::string environment_registry_path();

// The path of `active` in the state directory.
[[nodiscard]] std::string active_pointer_path();

// The lenient pointer reader: the first line of `active` when the file reads
// as UTF-8 and the line is a valid environment name; absent otherwise.
[[nodiscard]] std::optional<std::string> read_active_environment_name();

// The strict pointer reader: no name for a file that cannot be read as UTF-8
// text; the invalid-pointer message for an empty file or an invalid first line.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> load_active_environment_pointer();

// Writes `name` and a line feed to `active` through `active.qm.tmp.<pid>` and a
// rename; the state directory is not created. False on failure.
[[nodiscard]] bool write_active_pointer(std::string_view name);

// The connection manifest's workspace and the active environment.
[[nodiscard]] WorkspaceSelection read_workspace_selection();

// Whether QM_QUIET is exactly "1"; the three line helpers then append nothing.
[[nodiscard]] bool is_quiet();

// Appends "  ok   ", `text` and a line feed to `out` unless quiet.
void push_quiet_ok_line(std::string& out, std::string_view text);
// Appends `text` and a line feed to `out` unless quiet.
void push_quiet_line(std::string& out, std::string_view text);
// Appends two spaces, `text` and a line feed to `out` unless quiet.
void push_quiet_detail_line(std::string& out, std::string_view text);

// Appends "error: ", `message` and a line feed to `err`.
void push_error_line(std::string& err, std::string_view message);
// Appends "  warn ", `message` and a line feed to `err`.
void push_warn_line(std::string& err, std::string_view message);

// Copies the regular file `source` with its permission bits to `destination`
// through its "qm.tmp.<pid>" sibling and a rename, creating the parent first.
// A source that is not a regular file, or a dry run, succeeds doing nothing.
[[nodiscard]] bool copy_file_atomically(const std::string& source, const std::string& destination);

// `manifest.json` in the state directory.
[[nodiscard]] std::string legacy_manifest_path();

// The state directory, or "." when none resolves.
[[nodiscard]] std::string state_dir_or_current();

// `.grok/config.toml` in the home directory.
[[nodiscard]] std::string grok_config_path();

// `opencode.json` in OpenCode's configuration directory: OPENCODE_CONFIG_DIR,
// else `opencode` in XDG_CONFIG_HOME, else `.config/opencode` in the home.
[[nodiscard]] std::string opencode_config_path();

// The known client keys among `keys`, each once, in the order claude, codex,
// grok, opencode, hermes, openclaw, joined with ",".
[[nodiscard]] std::string canonical_client_list(const std::vector<std::string>& keys);

}  // namespace qm

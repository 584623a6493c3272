// The product's MCP entry in a coding tool's configuration over its life:
// pointing the tool at a server, its workspace header, and the harness bearer
// credential (set, cleared, or stripped when revoked or stale). Everything here
// only adds changes to a plan or reads files; the caller commits the plan.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clients/client_files.hpp"
#include "core/clients/edit/config_plan.hpp"
#include "core/clients/surfaces/client_file_map.hpp"

namespace qm {

inline constexpr std::string_view kAuthorizationHeader = "Authorization";
inline constexpr std::string_view kWorkspaceHeader = "X-Quillmesh-Workspace";
// The Authorization value of a Hermes entry, whose token lives in `.env`.
inline constexpr std::string_view kHermesBearerReference = "Bearer ${MCP_QUILL_MESH_API_KEY}";

// What a credential step does to a client's bearer.
struct BearerKeep {};
struct BearerSet {
  std::string token;
};
struct BearerClear {};
using BearerAction = std::variant<BearerKeep, BearerSet, BearerClear>;

// Text errors of the operations below.
template <typename T>
using SurfaceResult = std::expected<T, std::string>;

// Marks private every change of `plan` whose new content holds an
// Authorization value, so that a file carrying a bearer is written 0600
// whatever edit touched it.
void keep_bearer_files_private(ConfigPlan& plan);

// The URL of the client's `quill-mesh` entry; absent when the file or the entry is.
[[nodiscard]] ClientConfigResult<std::optional<std::string>> read_client_mcp_url(const ClientFiles& client);

// Reads `path` and checks that it parses in the format of `kind`.
[[nodiscard]] ClientConfigResult<void> check_client_config_parses(ClientKind kind, const std::string& path);

// The `.env` file beside the Hermes configuration `config_path`.
[[nodiscard]] std::string hermes_env_path(const std::string& config_path);

// The token of the first `MCP_QUILL_MESH_API_KEY=` line of the Hermes `.env`;
// absent when the file or the line is missing.
[[nodiscard]] SurfaceResult<std::optional<std::string>> read_hermes_env_bearer(const std::string& config_path);

// The token a header value carries: "Bearer " dropped, trimmed; the env
// reference stands for `env_token`. Absent when nothing is left.
[[nodiscard]] std::optional<std::string> resolve_bearer_token(std::string_view header_value,
                                                              std::optional<std::string_view> env_token);

// The first 16 lower-case hex digits of the SHA-256 of `token`.
[[nodiscard]] std::string bearer_fingerprint(std::string_view token);

// Whether `fingerprint` is exactly the 16-digit fingerprint of `token`.
[[nodiscard]] bool bearer_fingerprint_matches(std::string_view token, std::string_view fingerprint);

// Plans the workspace header (cleared when `workspace` is empty) on every
// entry connected to `server_url` of each selected client, in map order.
[[nodiscard]] ClientConfigResult<void> plan_workspace_header_edits(ConfigPlan& plan,
                                                                   std::span<const std::string> selected,
                                                                   std::string_view server_url,
                                                                   std::string_view workspace);

// Points the selected clients at `server_url` and sets (or, absent, clears)
// the workspace header on every entry connected to it, selected or not.
// Returns the entries it planned for. A selected client whose only
// `quill-mesh` entry is the user's own is left as it is,
// and its key is added to `kept_by_user` when given.
[[nodiscard]] SurfaceResult<std::vector<McpEntryTarget>> apply_workspace_header(
    ConfigPlan& plan, std::span<const std::string> selected, std::string_view server_url,
    std::optional<std::string_view> workspace, std::vector<std::string>* kept_by_user = nullptr);

// Plans `action` on the client's entries connected to `server_url`.
[[nodiscard]] SurfaceResult<void> plan_harness_bearer_edits(ConfigPlan& plan, const ClientFiles& client,
                                                            std::string_view server_url, const BearerAction& action);

// As above; `known`, when not null, holds the client's entries connected to
// `server_url` as `find_connected_mcp_entries` gives them for the text of its
// configuration file as `plan` has it now, so that the text (megabytes, for
// a long-used Claude Code home) is not searched again.
[[nodiscard]] SurfaceResult<void> plan_harness_bearer_edits(ConfigPlan& plan, const ClientFiles& client,
                                                            std::string_view server_url, const BearerAction& action,
                                                            const std::vector<ConnectedMcpEntry>* known);

// After sign-in: the workspace header, then `action`, on the client's
// connected entries but those named in `left_alone` (the entries `env
// attach` wrote, which carry no credential of the sign-in's). Absent when the
// client is not set up for this server.
[[nodiscard]] SurfaceResult<std::optional<std::vector<ConnectedMcpEntry>>> plan_client_credential_edits(
    ConfigPlan& plan, const ClientFiles& client, std::string_view server_url, std::optional<std::string_view> workspace,
    const BearerAction& action, std::span<const std::string> left_alone = {});

// Clears the Authorization header of one entry of the client (and, for
// Hermes, returns the entry to OAuth).
[[nodiscard]] SurfaceResult<void> plan_bearer_header_edit(ConfigPlan& plan, const ClientFiles& client,
                                                          const ConnectedMcpEntry& entry);

// Clears every connected entry's bearer whose token has `fingerprint` (and a
// matching Hermes `.env` line); returns how many entries were cleared.
[[nodiscard]] SurfaceResult<std::size_t> strip_matching_client_bearer(ConfigPlan& plan, const ClientFiles& client,
                                                                      std::string_view server_url,
                                                                      std::string_view fingerprint);

// Clears the bearers of `targets` that the plan newly pointed at
// `server_url` (entries already connected on disk keep theirs).
[[nodiscard]] SurfaceResult<void> strip_stale_entry_bearers(ConfigPlan& plan, std::span<const McpEntryTarget> targets,
                                                            std::string_view server_url);

// Clears the key of the Hermes `.env` beside `client`'s configuration when no
// entry connected to `server_url` refers to it: the key then is the bearer
// of another origin, left by an earlier switch that did not finish, whether
// or not this run changes an entry. Other clients have no such file.
[[nodiscard]] SurfaceResult<void> strip_unreferenced_env_bearer(ConfigPlan& plan, const ClientFiles& client,
                                                                std::string_view server_url);

}  // namespace qm

// The workspaces the signed-in account may use in the active environment: the
// service's workspace-info tool asked over the MCP URL, its answer read
// leniently (plain JSON, an event stream, the tool's text content or the
// error data of a refusal), the fingerprint of the local session files that
// proves nothing changed while the service was asked, and the workspace
// identity record that maps the selected selector to its workspace id.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/environments/workspace_entries.hpp"

namespace qm {

// The failure texts of discovery.
inline constexpr std::string_view kWorkspaceDiscoveryUnavailable =
    "could not discover workspaces authorized for the current CLI session.";
inline constexpr std::string_view kWorkspaceDiscoveryInvalid =
    "the active environment returned an invalid workspace discovery response.";

// The failure text of a refused credential, with "{}" for the HTTP status.
inline constexpr std::string_view kWorkspaceDiscoveryRefused =
    "the service refused the session's credentials (HTTP {}); run 'quillmesh login' to sign in again.";

// The service's tool that lists the account's workspaces.
inline constexpr std::string_view kWorkspaceInfoTool = "quillmesh_get_workspace_info";

// The name of the identity record in a per-workspace state directory.
inline constexpr std::string_view kWorkspaceIdentityFile = "workspace-identity.json";

// 1 to 128 ASCII letters, digits, "-", "." or "_": the rule of workspace ids and slugs.
[[nodiscard]] bool is_workspace_selector_text(std::string_view text);

// In a build with the test switches, QM_WORKSPACE_DISCOVERY_JSON when set
// and valid UTF-8: an answer that replaces the service's, for tests. Never
// in a shipped build.
[[nodiscard]] std::optional<std::string> workspace_discovery_override();

// The status and body text of one workspace-info answer.
struct WorkspaceInfoReply {
  std::uint16_t status = 0;
  std::string body;
};

// Calls the workspace-info tool at `mcp_url` itself over the negotiated
// connection (either era), with the X-Quillmesh-Workspace header only when
// `selector` is given. Every status is returned (discovery refused with a
// 401, a 403 or a redirect as that status with an empty body; redirects are
// never followed); a transport failure or an oversized or unreadable body is
// the unavailable text.
[[nodiscard]] std::expected<WorkspaceInfoReply, std::string> fetch_workspace_info(
    std::string_view mcp_url, std::string_view token, std::optional<std::string_view> selector);

// The workspaces of an answer body with its HTTP status; nothing when the body
// holds no recognisable list. Invalid entries are dropped silently.
[[nodiscard]] std::optional<std::vector<WorkspaceEntry>> parse_workspace_discovery(std::string_view text,
                                                                                   std::uint16_t status);

// The override when set, else the service's answer for `mcp_url` and `token`;
// the error is a discovery failure text.
[[nodiscard]] std::expected<std::vector<WorkspaceEntry>, std::string> discover_workspaces_response(
    std::string_view mcp_url, std::string_view token);

// One fingerprinted file as it was read.
struct FingerprintFileState {
  enum class Kind : std::uint8_t { absent, unreadable, content };
  Kind kind = Kind::absent;
  std::string bytes;  // the file's bytes for `content`
  friend bool operator==(const FingerprintFileState&, const FingerprintFileState&) = default;
};

// The session files (the active pointer, the connection manifest, the active
// session and the active profile manifest), sorted by path without duplicates.
using SessionFingerprint = std::vector<std::pair<std::string, FingerprintFileState>>;

// The fingerprint of the session files as they are now.
[[nodiscard]] SessionFingerprint session_fingerprint();

// Records `id` as the workspace of `selection`: the identity record in the
// selection's per-workspace state directory (when the selector follows the
// rule) and the connection manifest's `workspace_id` (only while the current
// selection is still `selection`). Without an id, or with an empty one, the
// active record and `workspace_id` are removed instead, again only while the
// selection is unchanged. The error is the failing write's text.
[[nodiscard]] std::expected<void, std::string> record_workspace_identity(const std::optional<std::string>& id,
                                                                         const WorkspaceSelection& selection);

// `record_workspace_identity` for the selection as it is now.
[[nodiscard]] std::expected<void, std::string> refresh_workspace_identity(const std::optional<std::string>& id);

// Brings the identity up to date with a discovery value ({"workspaces": [...]}
// and/or {"workspace": {...}}) under the session lock, while the selection is
// still `selection`. Never reports: every failure leaves things as they are.
void reconcile_workspace_identity(const json::Value& discovery, const WorkspaceSelection& selection);

// The identity record that `record_workspace_identity(id, selection)`
// writes: its path and the text it writes there (none: the record is
// removed). None when it writes no record.
struct WorkspaceIdentityWrite {
  std::string path;
  std::optional<std::string> text;
};
[[nodiscard]] std::optional<WorkspaceIdentityWrite> planned_workspace_identity(const std::optional<std::string>& id,
                                                                               const WorkspaceSelection& selection);

// The name part of the journals of workspace selections.
inline constexpr std::string_view kWorkspaceChangeKind = "workspace-change";

// The journal of a workspace selection (".workspace-change.<pid>.json" in
// the state directory): the identity record the selection writes, as it was
// and a digest of what the selection writes, and the manifest's selection
// before and after. The selection's snapshot puts back the manifest and the
// tools' files after a kill; the next command then puts the identity record
// back to match, or keeps it when the manifest shows the selection made.
class WorkspaceChangeJournal {
 public:
  // Journals the selection of `selector` with the workspace `id` (both
  // none: the clear) in the active environment. The error is the write's.
  [[nodiscard]] static IoResult<WorkspaceChangeJournal> begin(const std::optional<std::string>& selector,
                                                              const std::optional<std::string>& id);
  WorkspaceChangeJournal(WorkspaceChangeJournal&& other) noexcept;
  WorkspaceChangeJournal& operator=(WorkspaceChangeJournal&&) = delete;
  // Leaves the journal for the next command when neither end ran.
  ~WorkspaceChangeJournal() = default;

  // The selection is made: the journal goes.
  void end();
  // The selection was rolled back: the identity record goes back as it
  // was (unless another program changed it since), then the journal goes.
  void roll_back();

 private:
  WorkspaceChangeJournal(std::string path, json::Object body);
  std::string m_path;
  json::Object m_body;
};

// Whether the entry `name` of `state_dir` is the journal of a workspace
// selection whose process is gone.
[[nodiscard]] bool is_interrupted_workspace_change(const std::string& state_dir, std::string_view name);

// Finishes or undoes every workspace selection a gone process left
// journaled in `state_dir`, after the recovery of its snapshot: the identity
// record is kept when the manifest holds the selection, else put back as it
// was unless another program changed it since (named once on standard
// error); the writer's temporaries beside it go. Nothing when all went;
// else what could not be put back (the journal then stays).
[[nodiscard]] std::optional<std::string> recover_interrupted_workspace_changes(const std::string& state_dir);

// `entries` as {"workspaces": [{"id", "slug", "name"}, ...]}.
[[nodiscard]] json::Object workspace_entries_value(const std::vector<WorkspaceEntry>& entries);

}  // namespace qm

// The shell's permission catalogue (which module commands each permission
// identifier allows or denies, and each module's default set) and the command
// tables resolved from the tray's one capability, which cover the window
// "main" on the application's own pages. Both are constant data built once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"

namespace qm::tray::bridge {

// One permission: the commands of its module it allows and denies.
struct Permission {
  std::string identifier;
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
};

// A set of references: a permission of the same module ("allow-enable") or a
// set of another module ("core:window:default").
struct PermissionSet {
  std::string identifier;
  std::vector<std::string> members;
};

struct ModulePermissions {
  std::vector<std::string> commands;  // in byte order
  PermissionSet default_set;
  std::map<std::string, Permission> permissions;  // by identifier, in byte order
};

// The sixteen modules by name, in byte order.
using PermissionCatalog = std::map<std::string, ModulePermissions>;

// Builds the catalogue: for every command an "allow-" and a "deny-"
// permission (the dialog module's ask and confirm pairs name `message`).
[[nodiscard]] PermissionCatalog build_permission_catalog();

// A command of a module together with whether a reference allows or denies it.
struct ExpandedCommand {
  std::string module;
  std::string command;
  bool denied = false;
};

// The commands that `reference` ("module:identifier", or a bare identifier of
// `module`) names, sets expanded member by member; empty for an unknown name.
[[nodiscard]] std::vector<ExpandedCommand> expand_reference(const PermissionCatalog& catalog, std::string_view module,
                                                            std::string_view reference);

// The key of a module command in the resolved tables: "plugin:" + the module
// without a leading "core:" + "|" + the command ("plugin:window|set_focus").
[[nodiscard]] std::string command_key(std::string_view module, std::string_view command);

enum class GrantOrigin : std::uint8_t { local, remote };

// One grant of a command: the windows it covers, its origin and its scope.
struct CommandGrant {
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  GrantOrigin origin = GrantOrigin::local;
  std::optional<std::uint64_t> scope_id;
  bool operator==(const CommandGrant&) const = default;
};

// A scope: allow and deny entries (JSON-like values).
struct CommandScope {
  std::vector<json::Value> allow;
  std::vector<json::Value> deny;
};

// The capability of the tray, resolved.
struct ResolvedCommandTables {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::uint64_t, CommandScope> command_scopes;
  std::map<std::string, CommandScope> global_scopes;
};

// The scope ids of the two named-command modes.
inline constexpr std::uint64_t kExecuteScopeId = 1;
inline constexpr std::uint64_t kSpawnScopeId = 2;

// Expands the tray's grants for the window "main" over `catalog`, with the
// named-command scopes as scopes 1 and 2.
[[nodiscard]] ResolvedCommandTables resolve_main_capability(const PermissionCatalog& catalog);

// Where a module-command call comes from.
struct CallOrigin {
  std::string window_label;
  std::string webview_label;
  bool local = false;  // one of the application's own pages
};

// The scope entries a call may use, when `key` is allowed for `origin`;
// none when it is refused.
[[nodiscard]] std::optional<std::vector<json::Value>> check_module_call(const ResolvedCommandTables& tables,
                                                                        std::string_view key, const CallOrigin& origin);

}  // namespace qm::tray::bridge

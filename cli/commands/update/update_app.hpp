// The desktop application's update commands: `update status`, `update
// preference`, `update apply`, `update restart` and `update package`.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/output.hpp"
#include "core/base/json.hpp"

namespace qm::cli {

// The keys of the update status document, in order; the tray reads them.
inline constexpr std::string_view kApplicationUpdateStatusKeys[] = {
    "schema",
    "running_version",
    "running_build_sha",
    "installed_version",
    "installed_build_sha",
    "latest_version",
    "latest_build_sha",
    "version_relationship",
    "restart_required",
    "update_available",
    "channel",
    "packaging_format",
    "checked_at",
    "freshness",
    "health",
    "package_health",
    "diagnostic",
    "application_updates_enabled",
    "application_updates_recorded",
    "application_updates_consent_source",
    "default_enabled_notice",
    "last_apply",
    "last_restart",
    "last_package_handoff",
    "known",
    "installed",
    "provenance",
    "version",
    "build_sha",
    "latest",
    "latest_known",
    "format",
    "asset_kind",
    "path",
    "executable",
    "repair_available",
    "native_migration_available",
    "unmanaged_launchers",
    "installation_owner",
    "update_mechanism",
    "check_supported",
    "automatic_apply_supported",
    "automatic_apply_default",
    "automatic_apply_setting_visible",
    "automatic_apply_unsupported_reason",
    "update_action_kind",
};

// The update status document of `update status --json` (with
// `initialize_default`, the run that settles a restart, recovers an
// interrupted update and records the default preference), or the error
// result of a consent that cannot be read or written. Doctor reports it too.
[[nodiscard]] std::expected<json::Object, CommandOutput> application_update_status_document(bool initialize_default);

// The commands, each with the words after its phrase.
[[nodiscard]] CommandOutput cmd_update_status(const std::vector<std::string_view>& args);
[[nodiscard]] CommandOutput cmd_update_preference(const std::vector<std::string_view>& args);
[[nodiscard]] CommandOutput cmd_update_apply(const std::vector<std::string_view>& args);
[[nodiscard]] CommandOutput cmd_update_restart(const std::vector<std::string_view>& args);
[[nodiscard]] CommandOutput cmd_update_package(const std::vector<std::string_view>& args);

// The rows.
[[nodiscard]] std::optional<CommandOutput> handle_update_status(const CommandCall& call);
[[nodiscard]] std::optional<CommandOutput> handle_update_preference(const CommandCall& call);
[[nodiscard]] std::optional<CommandOutput> handle_update_apply(const CommandCall& call);
[[nodiscard]] std::optional<CommandOutput> handle_update_restart(const CommandCall& call);
[[nodiscard]] std::optional<CommandOutput> handle_update_package(const CommandCall& call);

}  // namespace qm::cli

namespace qm::cli {

// A failed install's captured lines trimmed, the empty ones dropped, joined
// with spaces and cut to 600 characters followed by "..."; without any, the
// no-reason sentence with `exit_code`.
[[nodiscard]] std::string application_update_failure_summary(const std::vector<std::string>& lines, int exit_code);

}  // namespace qm::cli

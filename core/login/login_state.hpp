// The transaction around a sign-in: the snapshot of every surface a login may
// change for the target environment, and the rollback that puts it back.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/environment_switch/switch_recovery.hpp"
#include "core/state/environment_snapshot.hpp"

namespace qm {

// The environment profile a login to `mcp_url` touches: "production" for the
// production MCP URL, "staging" for the staging one (exact comparison), else
// "legacy".
[[nodiscard]] std::string login_profile_for_url(std::string_view mcp_url);

// Copies every surface a login to `mcp_url` may change (pointer, manifests,
// the session, the coding tools' files, the profile of the URL's kind). Any
// failure gives "could not snapshot login state".
[[nodiscard]] std::expected<EnvironmentSurfaceSnapshot, std::string> snapshot_login_state(std::string_view mcp_url);

// Rolls the armed login back after the failure `message`: takes the recovery
// of `handle`, which restores the snapshot. Returns `message`, with the line
// "error: login rollback failed; recovery snapshot preserved at {path}"
// appended when the restore failed and kept the snapshot.
[[nodiscard]] std::string restore_login_state(std::string message, SwitchRecoveryHandle handle);

}  // namespace qm

// Snapshot and rollback of a sign-in's surfaces.
#include "core/login/login_state.hpp"

#include <optional>
#include <utility>

#include "core/environment_switch/surface_snapshot.hpp"
#include "core/environments/environment_registry.hpp"

namespace qm {

std::string login_profile_for_url(std::string_view mcp_url) {
  if (mcp_url == production_mcp_url()) {
    return "production";
  }
  if (mcp_url == staging_mcp_url()) {
    return "staging";
  }
  return "legacy";
}

std::expected<EnvironmentSurfaceSnapshot, std::string> snapshot_login_state(std::string_view mcp_url) {
  auto snapshot = snapshot_environment_surfaces(login_profile_for_url(mcp_url), std::nullopt);
  if (!snapshot) {
    // The underlying text may name private paths; the caller reports one fixed line.
    return std::unexpected(std::string("could not snapshot login state"));
  }
  return std::move(*snapshot);
}

std::string restore_login_state(std::string message, SwitchRecoveryHandle handle) {
  auto preserved = take_switch_recovery(std::move(handle));
  if (preserved) {
    message += "\nerror: login rollback failed; recovery snapshot preserved at ";
    message += *preserved;
  }
  return message;
}

}  // namespace qm

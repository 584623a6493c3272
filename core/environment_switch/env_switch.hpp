// The pieces of `env use` around its convergence: the installed tray to
// restart, the guard that keeps a coding tool's custom MCP URL unless forced,
// and the rollback that restores every surface and records the outcome.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/environment_switch/switch_recovery.hpp"
#include "core/environment_switch/switch_state.hpp"
#include "core/tray_install/process.hpp"

namespace qm {

// The managed tray of this machine (the executable `quillmesh-tray` in the
// managed install root) with its running processes; none when it is not
// installed or the platform is not Linux.
[[nodiscard]] std::optional<TrayProcessTarget> locate_installed_tray();

// What `guard_custom_mcp_urls` found: nothing to refuse, a refusal text, or a
// configuration that could not be read.
struct CustomUrlGuard {
  enum class Kind : std::uint8_t { pass, refused, config_error };
  Kind kind = Kind::pass;
  std::string message;
};

// The MCP URLs this program itself writes into the tools' entries:
// `target_url`, production's and staging's, every registry environment's,
// the URL of every environment profile of the state directory and the
// connection manifest's.
[[nodiscard]] std::vector<std::string> program_written_mcp_urls(std::string_view target_url);

// Refuses, unless `force`, to move a selected tool whose `quill-mesh` entry
// is Quillmesh's but names a URL the program did not write
// (`program_written_mcp_urls`), as after a hand edit of the URL. A tool that
// keeps the user's own entry passes: the switch leaves it as it is.
[[nodiscard]] CustomUrlGuard guard_custom_mcp_urls(const std::vector<std::string>& clients, std::string_view target_url,
                                                   bool force);

// The rollback of a failed switch: takes the recovery (restoring every
// surface and the tray), reports a failed restore on `err`, and finishes the
// switch-state record as "rolled-back" (with the first error line of `err`)
// or "failed".
void restore_environment_surfaces(std::string& err, SwitchRecoveryHandle recovery, const SwitchStateHandle& state);

}  // namespace qm

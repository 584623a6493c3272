// The tray's setup sequence: installs the shared state the commands and
// handlers look up, starts the background threads, decides whether the main
// window opens and publishes the first state, in a fixed order.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/agents/tool_environment.hpp"
#include "desktop/common/subsystems.hpp"
#include "desktop/shell/application.hpp"

namespace qm::tray {

// What setup resolves from the process: the state directory and the usable home.
struct SetupInputs {
  std::optional<std::string> state_dir;
  std::optional<std::string> home;
};

// Runs setup on the main thread; the subsystems are the managed `Subsystems`.
// An error ends start-up.
[[nodiscard]] std::expected<void, std::string> setup_tray(shell::Application& app);
// The same with the state directory and home given.
[[nodiscard]] std::expected<void, std::string> setup_tray(shell::Application& app, const SetupInputs& inputs);

// The coding-agent tools' environment for this process's usable home; none
// without a home.
[[nodiscard]] std::optional<ToolEnvironment> agent_tool_environment(AgentRuntimes& runtimes);
// The same for the home directory `home`.
[[nodiscard]] ToolEnvironment tool_environment_for_home(const std::string& home, AgentRuntimes& runtimes);

// Writes `application-updates/completed-restart.json` in `state_dir` when the
// pending restart record there names this `version` and `build_sha`; true
// when it wrote the record.
bool confirm_restart_handshake(const std::string& state_dir, const std::string& version, const std::string& build_sha);

// The supervisor and application-update timings of this build.
[[nodiscard]] SupervisorTiming supervisor_timing();
[[nodiscard]] ApplicationUpdateTiming application_update_timing();

}  // namespace qm::tray

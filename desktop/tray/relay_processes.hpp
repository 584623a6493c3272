// The telemetry relay's child processes as the job supervisor runs them:
// bare `quillmesh` looked up on the children's PATH, the relay leading its
// own process group and ended as a group, after its own clean stop.
#pragma once

#include <functional>
#include <string>

#include "desktop/diagnostics/telemetry_relay.hpp"

namespace qm::tray {

// `path` gives the children's PATH; the tray's is `resolve_cli_environment`.
[[nodiscard]] diagnostics::TelemetryRelayProcesses supervisor_relay_processes(std::function<std::string()> path);

// The same with the PATH every child of the tray gets.
[[nodiscard]] diagnostics::TelemetryRelayProcesses supervisor_relay_processes();

}  // namespace qm::tray

// The tray's telemetry relay child: when the command-line program says the
// relay is enabled, the tray starts `quillmesh agent telemetry relay` in a
// process group of its own and holds it in the relay slot until it stops it.
// The decision is taken only when a start runs; the child is not watched.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/common/subsystems.hpp"

namespace qm::diagnostics {

// The `enabled` of the status command's output: nothing when the output is
// not one object with exactly one boolean `enabled` (other keys ignored),
// with only JSON white space around it.
[[nodiscard]] std::optional<bool> parse_telemetry_relay_status(std::string_view output);

// The child processes the relay supervision runs; the tray gives the job
// supervisor's, tests give their own.
struct TelemetryRelayProcesses {
  // Runs `quillmesh telemetry status --json` to its end: its standard
  // output (whatever its exit code), or nothing when it could not start.
  std::function<std::optional<std::string>()> run_status;
  // Starts `quillmesh agent telemetry relay` leading its own process group,
  // its streams on the null device: its pid, or nothing.
  std::function<std::optional<pid_t>()> start_relay;
  // Ends the child's process group (SIGTERM, the relay's stop grace, SIGKILL) and reaps it.
  std::function<void(pid_t)> terminate;
  // Reaps the child when it has already ended: true then.
  std::function<bool(pid_t)> reap_if_ended;
};

[[nodiscard]] std::shared_ptr<tray::TelemetryRelay> make_telemetry_relay(TelemetryRelayProcesses processes);

}  // namespace qm::diagnostics

#include "desktop/tray/relay_processes.hpp"

#include <chrono>
#include <utility>
#include <variant>

#include "desktop/supervisor/cli_location.hpp"
#include "desktop/supervisor/process.hpp"

namespace qm::tray {

namespace {

// The status command is waited for on the caller's thread, at start-up the
// main thread: a hung one must not keep the tray from opening for ever.
constexpr std::chrono::seconds kStatusTimeout{30};
// The relay's own stop answers what it has taken and ends within 5 s, the
// service hung or not; it is waited for with room for a loaded machine,
// since a kill in the middle of it would leave exporters unanswered for
// records already queued, which they would send again under a new key. Only
// a relay that overruns this is killed.
constexpr std::chrono::milliseconds kRelayGrace{8000};

}  // namespace

diagnostics::TelemetryRelayProcesses supervisor_relay_processes(std::function<std::string()> path) {
  auto shared_path = std::make_shared<std::function<std::string()>>(std::move(path));
  diagnostics::TelemetryRelayProcesses processes;
  processes.run_status = [shared_path]() -> std::optional<std::string> {
    supervisor::PreparedCommand command;
    command.program = "quillmesh";
    command.args = {"telemetry", "status", "--json"};
    command.inherit_stdin = false;
    auto child = supervisor::spawn_in_own_process_group(command, (*shared_path)());
    if (!child) return std::nullopt;
    auto output = supervisor::wait_for_job_child(std::move(*child), kStatusTimeout, nullptr);
    if (auto* exited = std::get_if<supervisor::JobExited>(&output)) return std::move(exited->stdout_text);
    return std::nullopt;
  };
  processes.start_relay = [shared_path]() -> std::optional<pid_t> {
    supervisor::PreparedCommand command;
    command.program = "quillmesh";
    command.args = {"agent", "telemetry", "relay"};
    command.capture = false;
    command.inherit_stdin = false;
    auto child = supervisor::spawn_in_own_process_group(command, (*shared_path)());
    if (!child) return std::nullopt;
    return child->pid;
  };
  processes.terminate = [](pid_t pid) {
    supervisor::JobChild child;
    child.pid = pid;
    (void)supervisor::terminate_process_group(child, pid, kRelayGrace);
  };
  processes.reap_if_ended = [](pid_t pid) {
    supervisor::JobChild child;
    child.pid = pid;
    const auto polled = supervisor::poll_child(child);
    // A pid that can no longer be waited for is no child of ours any more.
    return !polled || polled->has_value();
  };
  return processes;
}

diagnostics::TelemetryRelayProcesses supervisor_relay_processes() {
  return supervisor_relay_processes([] { return supervisor::resolve_cli_environment(); });
}

}  // namespace qm::tray

#include "desktop/diagnostics/telemetry_relay.hpp"

#include <mutex>
#include <utility>

#include "core/base/json.hpp"

namespace qm::diagnostics {

std::optional<bool> parse_telemetry_relay_status(std::string_view output) {
  json::Span spans;
  const auto parsed = json::parse(output, spans);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  for (const auto& repeated : spans.duplicates) {
    if (repeated.key == "enabled") return std::nullopt;
  }
  const json::Value* enabled = parsed->find("enabled");
  if (enabled == nullptr || !enabled->is_bool()) return std::nullopt;
  return enabled->as_bool();
}

namespace {

class SupervisedTelemetryRelay final : public tray::TelemetryRelay {
 public:
  explicit SupervisedTelemetryRelay(TelemetryRelayProcesses processes) : m_processes(std::move(processes)) {}

  void start(tray::RelayChildSlot& slot) override {
    // The status command and the relay start run before the slot is locked,
    // so a stop never waits for them.
    const auto output = m_processes.run_status();
    if (!output) return;
    const auto enabled = parse_telemetry_relay_status(*output);
    if (!enabled || !*enabled) return;
    const auto child = m_processes.start_relay();
    if (!child) return;
    std::lock_guard lock(slot.mutex);
    if (slot.child && !m_processes.reap_if_ended(*slot.child)) {
      // The held relay still runs: it stays, the new one goes.
      m_processes.terminate(*child);
      return;
    }
    // An empty slot, or one holding a relay that has ended since: the new
    // child takes its place, so a start always leaves a running relay.
    slot.child = *child;
  }

  void stop(tray::RelayChildSlot& slot) override {
    std::lock_guard lock(slot.mutex);
    if (!slot.child) return;
    const pid_t child = *slot.child;
    slot.child.reset();
    m_processes.terminate(child);
  }

 private:
  TelemetryRelayProcesses m_processes;
};

}  // namespace

std::shared_ptr<tray::TelemetryRelay> make_telemetry_relay(TelemetryRelayProcesses processes) {
  return std::make_shared<SupervisedTelemetryRelay>(std::move(processes));
}

}  // namespace qm::diagnostics
